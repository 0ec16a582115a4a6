// The SQLITECIPHER driver through Qt SQL, loaded as a plug-in from the
// build's sqldrivers/ directory. What it writes is read back with the
// reference engine (encrypted files) or Debian's sqlite3 shell (plain ones);
// files the reference engine made are read by the driver.

#include "support.h"

#include "qtversion.h"
#include "testplatform.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <QSqlDatabase>
#include <QSqlDriver>
#include <QSqlError>
#include <QSqlField>
#include <QSqlIndex>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QSqlResult>
#include <QTemporaryDir>
#include <QtTest>

#include <sqlite3.h>

#include <atomic>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

using support::hasPlainHeader;
using support::readFile;
using support::reference;

namespace {

// The one driver name of these tests: initTestCase() checks that Qt can load it and connection()
// registers connections with it.
const QString kDriver = QStringLiteral("SQLITECIPHER");
// The password of the tests whose subject is the password or the key
// derivation's settings; the others use a raw key, which derives nothing.
const QString kPassword = QStringLiteral("Geheim-7");
// Goes to the driver and to the reference engine alike, so a file made by one opens in the other.
// connectOptions() also searches error texts for it, since a refusal must not repeat the password.
const QString kKey = testutil::rawKey(0x47);

// The message without the step that failed: the database text, or the
// driver's own refusal.
QString message(const QSqlError &error)
{
    // SQLite's own text wins when there is one: a mistyped SELECT gives "near "SELEC": syntax
    // error", not "Unable to execute statement". For a missing bind value the database text is
    // empty, so the driver's "Parameter count mismatch" comes back. Tests that check both halves
    // or the error type compare the QSqlError itself.
    return error.databaseText().isEmpty() ? error.driverText() : error.databaseText();
}

QString failure(const QSqlError &error)
{
    // For failure output, not for comparison: the whole text, then the native code in brackets, so
    // that a busy database ends in "[5]". The EXEC macro below and the worker threads of
    // connectionsShareANewFile() report through it.
    return error.text() + QStringLiteral(" [") + error.nativeErrorCode() + QLatin1Char(']');
}

// Runs sql on the query; fails the test with the driver's text otherwise.
#define EXEC(query, sql) QVERIFY2((query).exec(sql), qPrintable(failure((query).lastError())))

// Takes its list by value, so the caller's stays as it was. It is used where a test cares which
// names come back and not in which order.
QStringList sorted(QStringList list)
{
    list.sort();
    return list;
}

} // namespace

// Qt Test runs the private slots in their order here; a slot ending in _data fills the rows for
// the slot of the same name, which then runs once per row. The tests share m_dir and Qt's global
// table of connections, so each test function uses file names of its own, and cleanup() empties
// the table after each run. Most follow one path: make a file, work on it through the driver, drop
// the connection, then read the file with another program.
class DriverTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();

    void queriesOnEncryptedDatabase();
    void metadataAndFormatting();
    void statementErrors();
    void closeFinalizesLiveQueries();
    void connectOptions_data();
    void connectOptions();
    void caseFolding();
    void toldSettings_data();
    void toldSettings();
    void settingsOfANewFile();
    void readOnlyAndBusyTimeout();
    void connectionsShareANewFile_data();
    void connectionsShareANewFile();
    void cipherPragma();
    void cipherMigrate();
    void rekey_data();
    void rekey();
    void rekeyRefused_data();
    void rekeyRefused();
    void rekeyFailureKeepsConnection();
    void rekeyKeepsConnectionSettings();

private:
    QString file(const QString &name) const { return m_dir.filePath(name); }
    // Sets a connection up without opening it. Many tests expect open() to fail, so that call and
    // its check stay with the caller.
    QSqlDatabase connection(const QString &path, const QString &password, const QString &options = QString(),
                            const QString &name = QStringLiteral("main"));
    // The two makers give the same content, one table t with one row, so that a count of 1 proves
    // access to either kind of file.
    void makeReferenceFile(const QString &path, const QString &key);
    void makePlainFile(const QString &path);

    // Lives as long as the test object and takes its files along when it is destroyed. Rows of one
    // data-driven test reuse a file name here, so such a test has to remove or remake its file at
    // the start.
    QTemporaryDir m_dir;
};

// Runs once, ahead of the tests. When a check in here fails, Qt Test runs none of the test
// functions, which is wanted: without the directory, the plug-in or the reference script they
// would fail for reasons that have nothing to do with the driver.
void DriverTest::initTestCase()
{
    QVERIFY(m_dir.isValid());
    // Before anything else: this copy of the plug-in, not an installed one.
    QCoreApplication::addLibraryPath(support::pluginParent());
    // On failure the message lists the drivers Qt did find, which tells a wrong plug-in path from
    // a plug-in that is there under another name.
    QVERIFY2(QSqlDatabase::isDriverAvailable(kDriver), qPrintable(QSqlDatabase::drivers().join(QLatin1Char(' '))));
    QVERIFY2(QFileInfo::exists(QStringLiteral(TARNEL_ORACLE)), "the reference engine's script is missing");
}

// Files in settings that no password finds, made by the reference engine
// (its settings pragmas after the key): opened with the connect options
// that tell them, written, re-keyed and decrypted with them, the pragmas
// answering the file's settings, and read back there. Bad values and
// combinations are refused by the option's name.
void DriverTest::toldSettings_data()
{
    // These go in front of the SQL in each call to the reference engine, both when it makes the
    // file and when it reads it after the re-key. A re-key that fell back to default settings
    // would therefore show as a failed read.
    QTest::addColumn<QStringList>("settings");   // the reference's pragmas
    QTest::addColumn<QString>("options");        // ours
    QTest::addColumn<QString>("mode");
    QTest::addColumn<QStringList>("answers");    // kdf_iter, cipher_hmac_algorithm, cipher_kdf_algorithm,
                                                 // cipher_use_hmac, cipher_page_size, cipher_plaintext_header_size
    const QString salt = QStringLiteral("x'00112233445566778899aabbccddeeff'");
    // Only the iteration count differs from the defaults, so the other five answers show what a
    // file with default settings reports: SHA512 for both digests, HMAC on, pages of 4096 bytes
    // and no plaintext header.
    QTest::newRow("10,000 iterations")
        << QStringList{QStringLiteral("PRAGMA kdf_iter = 10000")} << QStringLiteral("QSQLITE_KDF_ITER=10000") << "DELETE"
        << QStringList{"10000", "HMAC_SHA512", "PBKDF2_HMAC_SHA512", "1", "4096", "0"};
    // (The reference engine of the tests fails to derive keys with SHA256.)
    QTest::newRow("SHA1 digests at version 4's iterations, page size 8192, WAL")
        << QStringList{QStringLiteral("PRAGMA cipher_hmac_algorithm = HMAC_SHA1"),
                       QStringLiteral("PRAGMA cipher_kdf_algorithm = PBKDF2_HMAC_SHA1"),
                       QStringLiteral("PRAGMA cipher_page_size = 8192")}
        << QStringLiteral("QSQLITE_CIPHER_HMAC_ALGORITHM=HMAC_SHA1; QSQLITE_CIPHER_KDF_ALGORITHM=pbkdf2_hmac_sha1")
        << "WAL" << QStringList{"256000", "HMAC_SHA1", "PBKDF2_HMAC_SHA1", "1", "8192", "0"};
    // With the HMAC off the algorithm still answers HMAC_SHA512; only the fourth answer turns to
    // 0. The row above leaves the page size out of its options yet expects 8192 in the answers, so
    // the driver has to find that value from the file. It also gives one algorithm in lower case,
    // which must be accepted.
    QTest::newRow("no HMAC, one iteration")
        << QStringList{QStringLiteral("PRAGMA cipher_use_hmac = OFF"), QStringLiteral("PRAGMA kdf_iter = 1")}
        << QStringLiteral("QSQLITE_CIPHER_USE_HMAC=OFF;QSQLITE_KDF_ITER=1") << "DELETE"
        << QStringList{"1", "HMAC_SHA512", "PBKDF2_HMAC_SHA512", "0", "4096", "0"};
    QTest::newRow("compatibility 3, 1,000,000 iterations")
        << QStringList{QStringLiteral("PRAGMA cipher_compatibility = 3"), QStringLiteral("PRAGMA kdf_iter = 1000000")}
        << QStringLiteral("QSQLITE_CIPHER_COMPATIBILITY=3;QSQLITE_KDF_ITER=1000000") << "DELETE"
        << QStringList{"1000000", "HMAC_SHA1", "PBKDF2_HMAC_SHA1", "1", "1024", "0"};
    // iOS keeps the header in the clear and the salt outside the file.
    QTest::newRow("plaintext header, WAL")
        << QStringList{QStringLiteral("PRAGMA cipher_plaintext_header_size = 32"),
                       QStringLiteral("PRAGMA cipher_salt = \"%1\"").arg(salt)}
        << QStringLiteral("QSQLITE_CIPHER_PLAINTEXT_HEADER_SIZE=32;QSQLITE_CIPHER_SALT=%1").arg(salt) << "WAL"
        << QStringList{"256000", "HMAC_SHA512", "PBKDF2_HMAC_SHA512", "1", "4096", "32"};
    // The options give the salt and say nothing of a plaintext header, but the last answer is
    // still 32: a salt told by itself has to imply the header size.
    QTest::newRow("plaintext header, salt alone told")
        << QStringList{QStringLiteral("PRAGMA cipher_plaintext_header_size = 32"),
                       QStringLiteral("PRAGMA cipher_salt = \"%1\"").arg(salt)}
        << QStringLiteral("QSQLITE_CIPHER_SALT=%1").arg(salt) << "DELETE"
        << QStringList{"256000", "HMAC_SHA512", "PBKDF2_HMAC_SHA512", "1", "4096", "32"};
}

// Each row goes through the file's whole life: made by the reference engine, refused with the
// password alone, opened with the options, written, re-keyed, read by the reference engine,
// decrypted and read by the plain shell. The row values 1, 2 and 3 mark who wrote when, so the
// final "1,2,3" shows that no stage lost a write.
void DriverTest::toldSettings()
{
#ifdef Q_OS_WIN
    QSKIP("the reference engine writes these files on Linux only");
#endif
    QFETCH(QStringList, settings);
    QFETCH(QString, options);
    QFETCH(QString, mode);
    QFETCH(QStringList, answers);
    const QString path = m_dir.filePath(QStringLiteral("told.db"));
    // The rows share one path, and the previous row leaves its file decrypted at the end.
    QFile::remove(path);
    // Runs the settings and then sql in the reference engine and flattens the values of all result
    // rows into one list of strings, numbers written as integers. An error becomes a list with
    // just its text, so a comparison with the expected values fails and shows the reason.
    auto there = [&](const QString &key, const QStringList &sql) {
        QString error;
        const QJsonArray r = testutil::oracle(path, key, settings + sql, &error);
        QStringList out;
        for (const QJsonValue &rows : r)
            for (const QJsonValue &row : rows.toArray())
                for (const QJsonValue &v : row.toObject())
                    out << (v.isDouble() ? QString::number(v.toInt()) : v.toString());
        return error.isEmpty() ? out : QStringList{error};
    };
    // The mode is set before the table is made. WAL is recorded in the file, so the driver's
    // connection finds the database in WAL mode without asking for it.
    there(kPassword, {QStringLiteral("PRAGMA journal_mode = %1").arg(mode), QStringLiteral("CREATE TABLE t(a)"),
                      QStringLiteral("INSERT INTO t VALUES (1)")});
    // The result of the call above is not looked at, so this is where a failed creation shows,
    // rather than later as a puzzling refusal to open.
    QVERIFY(QFileInfo(path).size() > 0);
    {
        // The password alone does not find them.
        QSqlDatabase db = connection(path, kPassword, QString());
        // With a password set, open() itself must find that the file cannot be read, instead of
        // leaving it to the first query.
        QVERIFY(!db.open());
        QVERIFY2(message(db.lastError()).contains(QLatin1String("file is not a database")), qPrintable(failure(db.lastError())));
    }
    {
        // This reuses the name "main"; addDatabase() drops the refused connection of that name and
        // puts the new one in its place.
        QSqlDatabase db = connection(path, kPassword, options);
        QVERIFY2(db.open(), qPrintable(failure(db.lastError())));
        QSqlQuery q(db);
        QStringList got;
        for (const char *pragma : {"kdf_iter", "cipher_hmac_algorithm", "cipher_kdf_algorithm", "cipher_use_hmac",
                                   "cipher_page_size", "cipher_plaintext_header_size"}) {
            EXEC(q, QStringLiteral("PRAGMA %1").arg(QLatin1String(pragma)));
            QVERIFY(q.next());
            got << q.value(0).toString();
        }
        // A difference here means that the file opened but the driver reports settings other than
        // those it was made with.
        QCOMPARE(got, answers);
        EXEC(q, QStringLiteral("INSERT INTO t VALUES (2)"));
        if (mode == QLatin1String("WAL")) {
            // Moves the row just inserted from the log into the database file before the re-key.
            // The first column of the answer is SQLite's busy flag, so 0 means that nothing kept
            // the checkpoint from finishing.
            EXEC(q, QStringLiteral("PRAGMA wal_checkpoint(TRUNCATE)"));
            QVERIFY(q.next());
            QCOMPARE(q.value(0).toInt(), 0);
        }
        // The insert after the re-key runs on the same connection, which therefore must already
        // write pages under the new key and the file's unusual settings.
        EXEC(q, QStringLiteral("PRAGMA rekey = 'second'"));
        EXEC(q, QStringLiteral("INSERT INTO t VALUES (3)"));
    }
    // The block above dropped its handles, but "main" is still registered, so the reference engine
    // reads beside an idle connection. It is given the same settings with the new password: both
    // must fit for the file to open.
    QCOMPARE(there(QStringLiteral("second"), {QStringLiteral("SELECT group_concat(a) FROM t")}),
             QStringList{QStringLiteral("1,2,3")});
    // The literal has 15 characters and the count of 16 takes in its terminating zero byte, which
    // belongs to SQLite's header string.
    if (answers.at(5) != QLatin1String("0"))
        QCOMPARE(readFile(path).left(16), QByteArray("SQLite format 3", 16)); // the header stays in the clear
    {
        // The decryption happens inside open(), so no query is needed. The options that tell the
        // settings come along, because the file has to be read with them before it can be written
        // in the clear.
        QSqlDatabase db = connection(path, QStringLiteral("second"), options + QStringLiteral(";QSQLITE_REMOVE_KEY"));
        QVERIFY2(db.open(), qPrintable(failure(db.lastError())));
    }
    const support::Rows plain = support::plainSqlite(path, {QStringLiteral("SELECT group_concat(a) FROM t")});
    QVERIFY2(plain.ok, qPrintable(plain.error));
    // value(0) gives an empty list when the shell returned no result, so the comparison fails with
    // a message instead of stopping the program on a bad index.
    QCOMPARE(plain.results.value(0), QStringList{QStringLiteral("1,2,3")});
}

// A new file takes the settings told, in the options or by the pragmas
// before its first write, so that a peer that speaks only version 3 reads
// it; on a file with content the pragmas stay refused.
void DriverTest::settingsOfANewFile()
{
#ifdef Q_OS_WIN
    QSKIP("Debian's 3.x shell reads these files on Linux only");
#endif
    const QString byOption = m_dir.filePath(QStringLiteral("option3.db"));
    const QString byPragma = m_dir.filePath(QStringLiteral("pragma3.db"));
    for (const QString &path : {byOption, byPragma}) {
        QFile::remove(path);
        const bool pragma = path == byPragma;
        QSqlDatabase db = connection(path, kPassword, pragma ? QString() : QStringLiteral("QSQLITE_CIPHER_COMPATIBILITY=3"));
        QVERIFY2(db.open(), qPrintable(failure(db.lastError())));
        QSqlQuery q(db);
        if (pragma) {
            // The profile comes first because it sets a page size itself, 1024. In the other order
            // it would overwrite the 4096.
            EXEC(q, QStringLiteral("PRAGMA cipher_compatibility = 3"));
            EXEC(q, QStringLiteral("PRAGMA cipher_page_size = 4096"));
        }
        EXEC(q, QStringLiteral("CREATE TABLE t(a)"));
        EXEC(q, QStringLiteral("INSERT INTO t VALUES ('for a 3.x peer')"));
        EXEC(q, QStringLiteral("PRAGMA cipher_page_size"));
        QVERIFY(q.next());
        QCOMPARE(q.value(0).toString(), pragma ? QStringLiteral("4096") : QStringLiteral("1024"));
        QVERIFY(!q.exec(QStringLiteral("PRAGMA kdf_iter = 4000")));
        QVERIFY2(message(q.lastError()).contains(QLatin1String("cannot be changed")), qPrintable(failure(q.lastError())));
        // Closes the connection before another process opens the file.
        db.close();
        const testutil::Run r = testutil::runProcess(
            QStringLiteral("sqlcipher"),
            {path, QStringLiteral("PRAGMA key='%1'; %2 SELECT a FROM t;")
                       .arg(kPassword, pragma ? QStringLiteral("PRAGMA cipher_page_size = 4096;") : QString())});
        QCOMPARE(QString::fromUtf8(r.out), QStringLiteral("for a 3.x peer\n"));
    }
}

// Qt Test calls this after each test function and each data row, failed ones too. Some tests also
// call it themselves, to close their connections before another program reads the file.
// QSqlDatabase and QSqlQuery objects should be gone by then, which is why those tests keep them in
// an inner block: Qt warns when a connection is removed while still in use.
void DriverTest::cleanup()
{
    for (const QString &name : QSqlDatabase::connectionNames())
        QSqlDatabase::removeDatabase(name);
}

// A name already registered is taken over: addDatabase() removes the old connection first. Tests
// that need several connections at once must therefore pass different names, as "holder" and
// "other" in readOnlyAndBusyTimeout().
QSqlDatabase DriverTest::connection(const QString &path, const QString &password, const QString &options,
                                    const QString &name)
{
    QSqlDatabase db = QSqlDatabase::addDatabase(kDriver, name);
    db.setDatabaseName(path);
    db.setPassword(password);
    db.setConnectOptions(options);
    return db;
}

// A database of the reference engine: table t(a) with one row, 1.
void DriverTest::makeReferenceFile(const QString &path, const QString &key)
{
    // The reference engine would otherwise open the file of an earlier row, and CREATE TABLE would
    // fail on the table already there.
    QFile::remove(path);
    const support::Rows made = reference(path, key, {QStringLiteral("CREATE TABLE t(a)"),
                                                     QStringLiteral("INSERT INTO t VALUES(1)")});
    // A failed check is recorded against the running test; the return it makes leaves this helper.
    QVERIFY2(made.ok, qPrintable(made.error));
}

// Made by the plain sqlite3 shell, so neither the driver nor the reference engine has had a hand
// in the file it is tested on.
void DriverTest::makePlainFile(const QString &path)
{
    QFile::remove(path);
    const support::Rows made = support::plainSqlite(path, {QStringLiteral("CREATE TABLE t(a); INSERT INTO t VALUES(1)")});
    QVERIFY2(made.ok, qPrintable(made.error));
}

// Values of every kind both ways, transactions, placeholders, insert ids,
// rows affected, forward-only and scrollable results; then the reference
// engine reads the file.
void DriverTest::queriesOnEncryptedDatabase()
{
    const QString path = file(QStringLiteral("features.db"));
    {
        // The inner block ends before removeDatabase() below, so that the handle and its queries
        // are gone when the connection is removed and the file can be read by the reference
        // engine.
        QSqlDatabase db = connection(path, kKey);
        QVERIFY2(db.open(), qPrintable(failure(db.lastError())));
        QSqlQuery q(db);
        EXEC(q, QStringLiteral("CREATE TABLE items(id INTEGER PRIMARY KEY, label TEXT, amount REAL, data BLOB, n INTEGER)"));

        // Characters outside Latin-1, both kinds of quotes, and a "%1" that would be replaced if
        // the text passed through QString::arg() on its way.
        const QString awkward = QStringLiteral("中文 ' \"q\" %1");
        // The edges of each type: a BLOB with a zero byte inside, one that is empty but not NULL,
        // nulls with a type and without, and the largest and smallest 64-bit integers, which a
        // detour through double would change.
        const QList<QVariantList> rows = {
            {QStringLiteral("plain"), 1.5, QByteArray("\x00\x01\xff", 3), 42},
            {awkward, -0.25, QByteArray("", 0), std::numeric_limits<qlonglong>::max()},
            {QVariant(QMetaType::fromType<QString>()), QVariant(), QVariant(QMetaType::fromType<QByteArray>()),
             std::numeric_limits<qlonglong>::min()},
        };
        QVERIFY(db.transaction());
        QVERIFY(q.prepare(QStringLiteral("INSERT INTO items(label, amount, data, n) VALUES(?, ?, ?, ?)")));
        // The table starts empty and no id is given, so SQLite hands out 1, 2 and 3, which is i +
        // 1. The statement is prepared once and bound afresh for each row.
        for (int i = 0; i < rows.size(); ++i) {
            for (const QVariant &value : rows.at(i))
                q.addBindValue(value);
            QVERIFY2(q.exec(), qPrintable(failure(q.lastError())));
            QCOMPARE(q.lastInsertId(), QVariant(qlonglong(i + 1)));
            QCOMPARE(q.numRowsAffected(), 1);
        }
        QVERIFY(db.commit());

        // This row must not come back: the count further down expects 4 rows, with ids 1, 2, 3 and
        // 10.
        QVERIFY(db.transaction());
        EXEC(q, QStringLiteral("INSERT INTO items(label) VALUES('rolled back')"));
        QVERIFY(db.rollback());

        // A name used twice takes one value.
        QVERIFY(q.prepare(QStringLiteral("INSERT INTO items(id, label, n) VALUES(:id, :label, :id)")));
        // Bound in the reverse of their order in the statement, so the values must be matched by
        // name. Row 10 therefore ends with 10 in both id and n.
        q.bindValue(QStringLiteral(":label"), QStringLiteral("ten"));
        q.bindValue(QStringLiteral(":id"), 10);
        QVERIFY2(q.exec(), qPrintable(failure(q.lastError())));
        QCOMPARE(q.lastInsertId(), QVariant(qlonglong(10)));

        // Gives rows 3 and 10 the amount 2.0. Row 3 was inserted with NULL there, so the expected
        // rows below differ from the inserted ones in that place.
        EXEC(q, QStringLiteral("UPDATE items SET amount = 2.0 WHERE id IN (3, 10)"));
        QCOMPARE(q.numRowsAffected(), 2);
        QCOMPARE(q.lastInsertId(), QVariant(qlonglong(10))); // the connection's last rowid, as QSQLITE has it
        // A statement that runs but matches nothing must report 0, not the 2 left from the update
        // before it.
        EXEC(q, QStringLiteral("DELETE FROM items WHERE id = 999"));
        QCOMPARE(q.numRowsAffected(), 0);

        const QString select = QStringLiteral("SELECT id, label, amount, data, n FROM items ORDER BY id");
        // What the driver returns, not what was bound: integers come back as 64-bit values, so the
        // 42 bound as an int is expected as a qlonglong.
        const QList<QVariantList> expected = {
            {qlonglong(1), QStringLiteral("plain"), 1.5, QByteArray("\x00\x01\xff", 3), qlonglong(42)},
            // An empty BLOB reads as a null QByteArray, NULL as a null QString
            // variant, as with Qt's SQLite driver.
            {qlonglong(2), awkward, -0.25, QByteArray(), std::numeric_limits<qlonglong>::max()},
            {qlonglong(3), QVariant(QMetaType::fromType<QString>()), 2.0, QVariant(QMetaType::fromType<QString>()),
             std::numeric_limits<qlonglong>::min()},
            {qlonglong(10), QStringLiteral("ten"), 2.0, QVariant(QMetaType::fromType<QString>()), qlonglong(10)},
        };
        // Compares nullness and type for each column, and the value where there is one. A failed
        // comparison returns from the lambda, is recorded, and lets the walk through the rows go
        // on.
        auto checkRow = [&](const QSqlQuery &query, int row) {
            for (int c = 0; c < 5; ++c) {
                const QVariant want = expected.at(row).at(c);
                const QVariant got = query.value(c);
                QCOMPARE(query.isNull(c), want.isNull());
                QCOMPARE(got.metaType(), want.metaType());
                if (!want.isNull())
                    QCOMPARE(got, want);
            }
        };

        // Forward-only results are read in a single pass. The position is checked at each step and
        // once past the end, where at() must turn into the special value AfterLastRow and not
        // count on to 4.
        QSqlQuery forward(db);
        forward.setForwardOnly(true);
        EXEC(forward, select);
        QVERIFY(forward.isSelect());
        for (int row = 0; row < expected.size(); ++row) {
            QVERIFY(forward.next());
            QCOMPARE(forward.at(), row);
            checkRow(forward, row);
        }
        QVERIFY(!forward.next());
        QCOMPARE(forward.at(), int(QSql::AfterLastRow));

        // Four rows have the positions 0 to 3. The moves jump to the end before the rows between
        // have been asked for, then go back, so rows passed over must still be available.
        QSqlQuery scroll(db);
        scroll.setForwardOnly(false);
        EXEC(scroll, select);
        QVERIFY(scroll.last());
        QCOMPARE(scroll.at(), 3);
        checkRow(scroll, 3);
        QVERIFY(scroll.first());
        checkRow(scroll, 0);
        QVERIFY(scroll.seek(2));
        checkRow(scroll, 2);
        QVERIFY(scroll.previous());
        checkRow(scroll, 1);
        // A relative move: previous() left the query on row 1, and 1 + 2 is row 3.
        QVERIFY(scroll.seek(2, true));
        checkRow(scroll, 3);
        // Stepping past the end leaves a position from which previous() must return to the last
        // row, not to the one before it.
        QVERIFY(!scroll.next());
        QCOMPARE(scroll.at(), int(QSql::AfterLastRow));
        QVERIFY(scroll.previous());
        checkRow(scroll, 3);
        // A position beyond the four rows is refused.
        QVERIFY(!scroll.seek(7));

        // Fresh results fetched straight to the end and to a row further on.
        QSqlQuery last(db);
        // last() has to reach row 3 by stepping through the rows, with no way back in this mode,
        // and still hold that row's values.
        last.setForwardOnly(true);
        EXEC(last, select);
        QVERIFY(last.last());
        checkRow(last, 3);
        // Runs the query again after it was moved past its end: the new result must start from
        // nothing, and seek(1) must pass over row 0 by itself.
        EXEC(scroll, select);
        QVERIFY(scroll.seek(1));
        checkRow(scroll, 1);

        const QSqlRecord record = scroll.record();
        QCOMPARE(record.count(), 5);
        const QStringList names = {QStringLiteral("id"), QStringLiteral("label"), QStringLiteral("amount"),
                                   QStringLiteral("data"), QStringLiteral("n")};
        // A field's type follows the declared column type, so INTEGER gives int here, although the
        // values read from such a column are 64-bit.
        const QList<QMetaType> types = {QMetaType::fromType<int>(), QMetaType::fromType<QString>(),
                                        QMetaType::fromType<double>(), QMetaType::fromType<QByteArray>(),
                                        QMetaType::fromType<int>()};
        for (int c = 0; c < 5; ++c) {
            QCOMPARE(record.fieldName(c), names.at(c));
            QCOMPARE(record.field(c).metaType(), types.at(c));
            QCOMPARE(record.field(c).tableName(), QStringLiteral("items"));
        }

        // Columns without a declared type take the type of their first value.
        EXEC(q, QStringLiteral("SELECT count(*) AS c, 'x' || 1 AS t, 0.5 AS r FROM items"));
        // Taken before the first next(): the type of a computed column must be known as soon as
        // the statement has run, without using up its first row. next() then still delivers that
        // row.
        QCOMPARE(q.record().field(0).metaType(), QMetaType::fromType<int>());
        QCOMPARE(q.record().field(1).metaType(), QMetaType::fromType<QString>());
        QCOMPARE(q.record().field(2).metaType(), QMetaType::fromType<double>());
        QVERIFY(q.next());
        QCOMPARE(q.value(0), QVariant(qlonglong(4)));

        // A SELECT that finds nothing is still an active query with column names; next() alone
        // tells that it is empty.
        EXEC(q, QStringLiteral("SELECT id FROM items WHERE id < 0"));
        QVERIFY(q.isActive());
        QVERIFY(q.isSelect());
        QCOMPARE(q.record().fieldName(0), QStringLiteral("id"));
        QVERIFY(!q.next());

        // Low precision numbers: a REAL as an integer.
        QSqlQuery low(db);
        // The policy is set before the query runs. Row 1 holds 1.5, which comes back as the int 1,
        // so both the conversion and the type are checked.
        low.setNumericalPrecisionPolicy(QSql::LowPrecisionInt32);
        EXEC(low, QStringLiteral("SELECT amount FROM items WHERE id = 1"));
        QVERIFY(low.next());
        QCOMPARE(low.value(0), QVariant(1));
    }
    // Removes the connection here and not in cleanup(), so that the file is closed before the
    // reference engine opens it.
    QSqlDatabase::removeDatabase(QStringLiteral("main"));

    QVERIFY(!hasPlainHeader(path));
    const support::Rows read = reference(
        path, kKey,
        {QStringLiteral("PRAGMA cipher_integrity_check"),
         QStringLiteral("SELECT id || ':' || quote(label) || ':' || quote(amount) || ':' || quote(data) || ':' || quote(n)"
                        " FROM items ORDER BY id")});
    QVERIFY2(read.ok, qPrintable(read.error));
    // The integrity check gives one row per problem, so an empty list is the good result.
    QCOMPARE(read.results.at(0), QStringList());
    // quote() writes the stored types out. In row 2 the inner single quote is doubled and X''
    // shows that the empty BLOB was stored as a BLOB and not as NULL. The second expected line is
    // also the proof that "%1" got through untouched.
    QCOMPARE(read.results.at(1), (QStringList{
                                     QStringLiteral("1:'plain':1.5:X'0001FF':42"),
                                     QStringLiteral("2:'中文 '' \"q\" %1':-0.25:X'':9223372036854775807"),
                                     QStringLiteral("3:NULL:2.0:NULL:-9223372036854775808"),
                                     QStringLiteral("10:'ten':2.0:NULL:10"),
                                 }));
}

// tables(), record(), primaryIndex(), identifiers, formatValue() and the
// handle, checked against statements that use them.
void DriverTest::metadataAndFormatting()
{
    const QString path = file(QStringLiteral("metadata.db"));
    QSqlDatabase db = connection(path, kKey);
    QVERIFY(db.open());
    QSqlDriver *driver = db.driver();
    QSqlQuery q(db);

    // A double quote within a name must be doubled when it is escaped: we"ird becomes "we""ird"
    // with quotes around it. Escaping that again must change nothing, since callers may pass
    // either form.
    const QString weird = QStringLiteral("we\"ird");
    const QString escaped = driver->escapeIdentifier(weird, QSqlDriver::TableName);
    QCOMPARE(escaped, QStringLiteral("\"we\"\"ird\""));
    QCOMPARE(driver->escapeIdentifier(escaped, QSqlDriver::TableName), escaped);
    QVERIFY(driver->isIdentifierEscaped(escaped, QSqlDriver::TableName));
    // Qt's own test: a double quote at each end.
    QVERIFY(driver->isIdentifierEscaped(QStringLiteral("\"a\"b\""), QSqlDriver::TableName));
    // Only the outer quotes go; the doubled one inside stays, so stripping does not give back the
    // original name.
    QCOMPARE(driver->stripDelimiters(escaped, QSqlDriver::TableName), QStringLiteral("we\"\"ird"));

    // The key names k2 before k1, the reverse of the column order, so that the test of
    // primaryIndex() below can tell the two orders apart.
    EXEC(q, QStringLiteral("CREATE TABLE %1(k1 TEXT NOT NULL, k2 INTEGER DEFAULT 5, v BLOB, PRIMARY KEY(k2, k1))")
                .arg(escaped));
    EXEC(q, QStringLiteral("CREATE TABLE people(id INTEGER PRIMARY KEY, name VARCHAR(20) DEFAULT 'x', ok BOOLEAN)"));
    // AUTOINCREMENT makes SQLite create its own table sqlite_sequence, which the list of tables is
    // expected to show.
    EXEC(q, QStringLiteral("CREATE TABLE counter(id INTEGER PRIMARY KEY AUTOINCREMENT)"));
    EXEC(q, QStringLiteral("CREATE VIEW names AS SELECT name FROM people"));

    // As Qt's SQLite driver lists them: sqlite_sequence is a table.
    QCOMPARE(sorted(db.tables(QSql::Tables)),
             (QStringList{QStringLiteral("counter"), QStringLiteral("people"), QStringLiteral("sqlite_sequence"), weird}));
    QCOMPARE(db.tables(QSql::Views), QStringList{QStringLiteral("names")});
    QCOMPARE(db.tables(QSql::SystemTables), QStringList{QStringLiteral("sqlite_master")});
    // Four tables, one view and sqlite_master: 4 + 1 + 1 = 6.
    QCOMPARE(db.tables(QSql::AllTables).size(), 6);

    for (const QString &name : {weird}) {
        const QSqlRecord record = db.record(name);
        QCOMPARE(record.count(), 3);
        // k1 is declared NOT NULL and so is required. k2 belongs to the key as well but has no NOT
        // NULL, which leaves it optional. Its default arrives as the text "5", although the column
        // is an INTEGER.
        QCOMPARE(record.field(0).name(), QStringLiteral("k1"));
        QCOMPARE(record.field(0).metaType(), QMetaType::fromType<QString>());
        QCOMPARE(record.field(0).requiredStatus(), QSqlField::Required);
        QCOMPARE(record.field(1).metaType(), QMetaType::fromType<int>());
        QCOMPARE(record.field(1).requiredStatus(), QSqlField::Optional);
        QCOMPARE(record.field(1).defaultValue(), QVariant(QStringLiteral("5")));
        QVERIFY(record.field(1).isAutoValue()); // as Qt's SQLite driver marks every INTEGER key column
        QCOMPARE(record.field(2).metaType(), QMetaType::fromType<QByteArray>());
        const QSqlIndex primary = db.primaryIndex(name);
        QCOMPARE(primary.count(), 2);
        // In column order, as Qt's SQLite driver gives them.
        QCOMPARE(primary.fieldName(0), QStringLiteral("k1"));
        QCOMPARE(primary.fieldName(1), QStringLiteral("k2"));
    }
    // A schema: "main.people" names it up to Qt 6.4; from 6.8 that is one
    // name (as Qt's SQLite driver reads it), and the schema is written escaped.
    QStringList peopleNames = {QStringLiteral("people"), QStringLiteral("\"main\".people"),
                               QStringLiteral("[main].[people]")};
    // The expectation turns with the Qt version: where names are taken part by part, the unescaped
    // "main.people" is looked up as one table name and finds nothing. The spellings with the
    // schema or both parts escaped must work on either side.
    if (tarnelsql::qtversion::kIdentifiersByPart)
        QVERIFY(db.record(QStringLiteral("main.people")).isEmpty());
    else
        peopleNames << QStringLiteral("main.people");
    // Every spelling must lead to the same table. The default 'x' comes back without its SQL
    // quotes, and BOOLEAN maps to bool.
    for (const QString &name : peopleNames) {
        const QSqlRecord people = db.record(name);
        QCOMPARE(people.count(), 3);
        QVERIFY(people.field(0).isAutoValue());
        QCOMPARE(people.field(1).defaultValue(), QVariant(QStringLiteral("x")));
        QCOMPARE(people.field(2).metaType(), QMetaType::fromType<bool>());
        QCOMPARE(db.primaryIndex(name).fieldName(0), QStringLiteral("id"));
    }
    // A table that does not exist gives an empty record, and a view gives an empty index since it
    // has no primary key; neither counts as an error.
    QVERIFY(db.record(QStringLiteral("nosuch")).isEmpty());
    QVERIFY(db.primaryIndex(QStringLiteral("names")).isEmpty());

    // formatValue() as Qt's statement builder uses it, on values that need care.
    QSqlRecord row = db.record(weird);
    // An apostrophe inside a text, and a BLOB that begins with a zero byte.
    row.setValue(0, QStringLiteral("it's"));
    row.setValue(1, 7);
    row.setValue(2, QByteArray("\x00\xff", 2));
    // The last argument asks for a statement that is not prepared, so the values are written into
    // the text by formatValue(). Running it shows that SQLite accepts those literals.
    const QString insert = driver->sqlStatement(QSqlDriver::InsertStatement, escaped, row, false);
    EXEC(q, insert);
    QSqlField field(QStringLiteral("f"), QMetaType::fromType<QString>());
    // A field that was never given a value is written as the word NULL, without quotes.
    QCOMPARE(driver->formatValue(field), QStringLiteral("NULL"));
    field.setValue(QStringLiteral("a'b"));
    QCOMPARE(driver->formatValue(field), QStringLiteral("'a''b'"));
    // A BLOB as Qt's SQLite driver formats it: its hex digits as a string
    // literal (a prepared statement binds it as a BLOB).
    QSqlField blob(QStringLiteral("b"), QMetaType::fromType<QByteArray>());
    blob.setValue(QByteArray("\x00\xff", 2));
    QCOMPARE(driver->formatValue(blob), QStringLiteral("'00ff'"));
    QSqlField flag(QStringLiteral("t"), QMetaType::fromType<bool>());
    flag.setValue(true);
    QCOMPARE(driver->formatValue(flag), QStringLiteral("1"));
    QSqlField number(QStringLiteral("r"), QMetaType::fromType<double>());
    number.setValue(0.1);
    QCOMPARE(driver->formatValue(number), QStringLiteral("0.1"));
    EXEC(q, QStringLiteral("SELECT quote(k1) || quote(k2) || quote(v) FROM %1").arg(escaped));
    QVERIFY(q.next());
    // The three quoted values joined: 'it''s' for k1, 7 for k2 and '00ff' for v. The last is a
    // text of four digits, not X'00FF', because the statement carried it as a string literal.
    QCOMPARE(q.value(0).toString(), QStringLiteral("'it''s'7'00ff'"));

    // The variant holds the pointer itself, so constData() is the address of a sqlite3* and has to
    // be read once more. Code that uses the handle relies on the exact type names checked here.
    const QVariant handle = driver->handle();
    QCOMPARE(handle.typeName(), "sqlite3*");
    sqlite3 *raw = *static_cast<sqlite3 *const *>(handle.constData());
    // SQLite gives the full path in the platform's form (backslashes on Windows).
    QCOMPARE(QDir::fromNativeSeparators(QString::fromUtf8(sqlite3_db_filename(raw, "main"))),
             QFileInfo(path).canonicalFilePath());
    QCOMPARE(QByteArray(q.result()->handle().typeName()), QByteArray("sqlite3_stmt*"));

    // Applications and Qt's models ask hasFeature() before they rely on something. QuerySize, for
    // example, is false since SQLite does not tell a result's size in advance, so size() cannot be
    // used.
    const QList<QPair<QSqlDriver::DriverFeature, bool>> features = {
        {QSqlDriver::Transactions, true},        {QSqlDriver::QuerySize, false},
        {QSqlDriver::BLOB, true},                {QSqlDriver::Unicode, true},
        {QSqlDriver::PreparedQueries, true},     {QSqlDriver::NamedPlaceholders, true},
        {QSqlDriver::PositionalPlaceholders, true}, {QSqlDriver::LastInsertId, true},
        {QSqlDriver::BatchOperations, false},    {QSqlDriver::LowPrecisionNumbers, true},
        {QSqlDriver::EventNotifications, true}, {QSqlDriver::FinishQuery, true},
        {QSqlDriver::MultipleResultSets, false}, {QSqlDriver::CancelQuery, false},
    };
    for (const auto &feature : features)
        QVERIFY2(driver->hasFeature(feature.first) == feature.second, qPrintable(QString::number(feature.first)));
}

// SQLite's own texts and codes; the driver's refusals.
void DriverTest::statementErrors()
{
    QSqlDatabase db = connection(file(QStringLiteral("errors.db")), kKey);
    QVERIFY(db.open());
    QSqlQuery q(db);
    // UNIQUE gives a statement that compiles and fails only when it runs; the cases need errors
    // from both stages.
    EXEC(q, QStringLiteral("CREATE TABLE u(id INTEGER PRIMARY KEY, name TEXT UNIQUE)"));
    EXEC(q, QStringLiteral("INSERT INTO u(name) VALUES('a')"));

    // As Qt's SQLite driver reports them: SQLite's text as the database
    // text, the step that failed as the driver text.
    struct Case {
        QString sql;
        QString databaseText;
        QString driverText;
        QSqlError::ErrorType type;
        // Empty for the two cases that the driver finds itself, without an error code from SQLite:
        // the missing bind value and the text without a statement.
        QString code;
    };
    // A statement that SQLite cannot compile is a StatementError at "execute". The broken
    // constraint and the lone comment fail when the first row is fetched, and the driver reports
    // those as ConnectionError. Programs written for Qt's SQLite driver may depend on this split.
    const QList<Case> cases = {
        {QStringLiteral("INSERT INTO u(name) VALUES('a')"), QStringLiteral("UNIQUE constraint failed: u.name"),
         QStringLiteral("Unable to fetch row"), QSqlError::ConnectionError, QString::number(SQLITE_CONSTRAINT_UNIQUE)},
        {QStringLiteral("SELEC 1"), QStringLiteral("near \"SELEC\": syntax error"), QStringLiteral("Unable to execute statement"),
         QSqlError::StatementError, QString::number(SQLITE_ERROR)},
        {QStringLiteral("SELECT * FROM nosuch"), QStringLiteral("no such table: nosuch"),
         QStringLiteral("Unable to execute statement"), QSqlError::StatementError, QString::number(SQLITE_ERROR)},
        {QStringLiteral("INSERT INTO u(name) VALUES('b'); INSERT INTO u(name) VALUES('c')"), QStringLiteral("not an error"),
         QStringLiteral("Unable to execute multiple statements at a time"), QSqlError::StatementError,
         QString::number(SQLITE_MISUSE)},
        {QStringLiteral("SELECT ?"), QString(), QStringLiteral("Parameter count mismatch"), QSqlError::StatementError, QString()},
        {QStringLiteral("-- nothing but a comment"), QStringLiteral("No query"), QStringLiteral("Unable to fetch row"),
         QSqlError::ConnectionError, QString()},
    };
    // The same query object runs all the cases, so an error left from one of them would show up in
    // the next.
    for (const Case &c : cases) {
        QVERIFY2(!q.exec(c.sql), qPrintable(c.sql));
        const QSqlError error = q.lastError();
        QCOMPARE(error.databaseText(), c.databaseText);
        QCOMPARE(error.driverText(), c.driverText);
        QCOMPARE(error.type(), c.type);
        QCOMPARE(error.nativeErrorCode(), c.code);
    }
    // Just the row inserted at the start: the duplicate was refused, and two statements in one
    // text are turned down before the first of them runs.
    EXEC(q, QStringLiteral("SELECT count(*) FROM u"));
    QVERIFY(q.next());
    QCOMPARE(q.value(0).toInt(), 1); // neither statement of the pair ran

    // Preparing succeeds, since the text is valid; the one value for two markers is noticed at
    // exec(). The case list above reaches the same refusal with no value bound.
    QVERIFY(q.prepare(QStringLiteral("SELECT ?, ?")));
    q.addBindValue(1);
    QVERIFY(!q.exec());
    QCOMPARE(message(q.lastError()), QStringLiteral("Parameter count mismatch"));

    QVERIFY(!db.commit());
    // QSqlError::text() puts the database text first and the driver text after it, with a blank
    // between.
    QCOMPARE(db.lastError().text(), QStringLiteral("cannot commit - no transaction is active Unable to commit transaction"));
    QCOMPARE(db.lastError().type(), QSqlError::TransactionError);
}

// close() with a query in the middle of its rows still closes the
// connection: in exclusive locking mode only that releases the file.
void DriverTest::closeFinalizesLiveQueries()
{
    const QString path = file(QStringLiteral("live.db"));
    QSqlDatabase db = connection(path, kKey);
    QVERIFY(db.open());
    QSqlQuery write(db);
    // In this mode SQLite keeps its lock after a write instead of dropping it at the end of the
    // transaction. Whether the file can be opened from outside therefore shows whether the
    // connection has really been closed.
    EXEC(write, QStringLiteral("PRAGMA locking_mode=EXCLUSIVE"));
    EXEC(write, QStringLiteral("CREATE TABLE t(a)"));
    EXEC(write, QStringLiteral("INSERT INTO t VALUES(1), (2), (3)"));
    QSqlQuery live(db);
    // Stands on the first of three rows when close() comes, so its statement is still in the
    // middle of its work. The prepared query after it covers a statement that has not run yet.
    EXEC(live, QStringLiteral("SELECT a FROM t"));
    QVERIFY(live.next());
    QSqlQuery prepared(db);
    QVERIFY(prepared.prepare(QStringLiteral("SELECT count(*) FROM t")));

    QVERIFY(!reference(path, kKey, {QStringLiteral("SELECT count(*) FROM t")}).ok); // held
    db.close();
    QVERIFY(!live.next()); // its statement is gone
    QCOMPARE(live.lastError().driverText(), QStringLiteral("Unable to fetch row"));
    // The reference engine was refused a read a moment ago and can write now, so the lock is gone.
    // Its row makes the count 4 at the end of the test.
    const support::Rows read = reference(path, kKey, {QStringLiteral("INSERT INTO t VALUES(4)")});
    QVERIFY2(read.ok, qPrintable(read.error));

    // A prepared query does not outlive the close (as with Qt's SQLite
    // driver); prepared again, it runs on the reopened database.
    QVERIFY(db.open());
    QVERIFY(!prepared.exec());
    QVERIFY(prepared.prepare(QStringLiteral("SELECT count(*) FROM t")));
    QVERIFY2(prepared.exec(), qPrintable(failure(prepared.lastError())));
    QVERIFY(prepared.next());
    QCOMPARE(prepared.value(0).toInt(), 4);
}

// One row for each way the options can be accepted or refused. The last column says what must have
// become of the file, and for refusals that is "unchanged", down to its bytes.
void DriverTest::connectOptions_data()
{
    QTest::addColumn<QString>("fixture");  // plain, encrypted (by the reference engine), junk, missing
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("options");
    QTest::addColumn<QString>("error");    // empty: open() succeeds; "@db" stands for the path
    QTest::addColumn<QString>("after");    // unchanged, plain, encrypted, created

    const QString pw = kKey;
    const QString none;
    QTest::newRow("password opens an encrypted file") << "encrypted" << pw << none << none << "encrypted";
    QTest::newRow("scheme named") << "encrypted" << pw << "QSQLITE_USE_CIPHER=sqlcipher" << none << "encrypted";
    // Blanks around names and values and empty parts between semicolons are passed over, and the
    // scheme's name may be written in other letter cases. Option names are stricter, as a row
    // below shows.
    QTest::newRow("blanks, letter case of the scheme, timeout, empty parts")
        << "encrypted" << pw << "  QSQLITE_USE_CIPHER = SQLCipher ;;QSQLITE_BUSY_TIMEOUT=250;  " << none << "encrypted";
    QTest::newRow("no password opens a plain file") << "plain" << none << none << none << "plain";
    QTest::newRow("create key") << "plain" << pw << "QSQLITE_USE_CIPHER=sqlcipher; QSQLITE_CREATE_KEY" << none
                                << "encrypted";
    QTest::newRow("remove key") << "encrypted" << pw << "QSQLITE_USE_CIPHER=sqlcipher; QSQLITE_REMOVE_KEY" << none
                                << "plain";
    // "created" makes the test write the table itself, since a file that did not exist brings no
    // rows to count.
    QTest::newRow("missing file is created encrypted") << "missing" << pw << none << none << "created";

    QTest::newRow("other scheme") << "encrypted" << pw << "QSQLITE_USE_CIPHER=aes256"
                                  << "unsupported cipher scheme: aes256" << "unchanged";
    QTest::newRow("scheme without value") << "encrypted" << pw << "QSQLITE_USE_CIPHER"
                                          << "connect option QSQLITE_USE_CIPHER needs a value" << "unchanged";
    // A misspelt option has to stop open(). Passed over in silence, it would leave the user
    // believing that the file had been encrypted.
    QTest::newRow("mistyped key option") << "plain" << pw << "QSQLITE_USE_CIPHER=sqlcipher; QSQLITE_CREATE_KEYS"
                                         << "unknown connect option: QSQLITE_CREATE_KEYS" << "unchanged";
    QTest::newRow("option names are case-sensitive") << "plain" << pw << "qsqlite_create_key"
                                                     << "unknown connect option: qsqlite_create_key" << "unchanged";
    // The message names the option and leaves the value out, as the value may be a password put in
    // the wrong place. connectOptions() checks that "hunter" appears in no error text.
    QTest::newRow("unknown option's value not shown") << "encrypted" << pw << "QSQLITE_KEY=hunter2"
                                                      << "unknown connect option: QSQLITE_KEY" << "unchanged";
    // The cipher settings: values out of range, and combinations the format
    // cannot hold, refused by the option's name (a value is not repeated).
    const struct {
        // error is just the end of the message; the loop below puts the common beginning before
        // it. For "compatibility 5" that makes "invalid value for connect option
        // QSQLITE_CIPHER_COMPATIBILITY (1, 2, 3 or 4 expected)".
        const char *name, *options, *error;
    } badSettings[] = {
        {"compatibility 5", "QSQLITE_CIPHER_COMPATIBILITY=5", "QSQLITE_CIPHER_COMPATIBILITY (1, 2, 3 or 4 expected)"},
        {"page size not a power of two", "QSQLITE_CIPHER_PAGE_SIZE=1000",
         "QSQLITE_CIPHER_PAGE_SIZE (a power of two from 512 to 65536 expected)"},
        {"no iterations", "QSQLITE_KDF_ITER=0", "QSQLITE_KDF_ITER (a number of iterations, at least 1 expected)"},
        {"unknown HMAC", "QSQLITE_CIPHER_HMAC_ALGORITHM=HMAC_MD5",
         "QSQLITE_CIPHER_HMAC_ALGORITHM (HMAC_SHA1, HMAC_SHA256 or HMAC_SHA512 expected)"},
        {"unknown KDF", "QSQLITE_CIPHER_KDF_ALGORITHM=SHA512",
         "QSQLITE_CIPHER_KDF_ALGORITHM (PBKDF2_HMAC_SHA1, PBKDF2_HMAC_SHA256 or PBKDF2_HMAC_SHA512 expected)"},
        {"HMAC neither on nor off", "QSQLITE_CIPHER_USE_HMAC=maybe", "QSQLITE_CIPHER_USE_HMAC (ON or OFF expected)"},
        {"plaintext header not a block", "QSQLITE_CIPHER_PLAINTEXT_HEADER_SIZE=20",
         "QSQLITE_CIPHER_PLAINTEXT_HEADER_SIZE (a multiple of 16 from 0 to 96 expected)"},
        {"salt of the wrong length, not shown", "QSQLITE_CIPHER_SALT=x'0011'",
         "QSQLITE_CIPHER_SALT (x'<32 hexadecimal digits>' expected)"},
    };
    // Each of these runs on an encrypted file with the right password, so the bad setting is the
    // one reason for open() to fail.
    for (const auto &bad : badSettings)
        QTest::newRow(bad.name) << "encrypted" << pw << bad.options
                                << QStringLiteral("invalid value for connect option ") + QLatin1String(bad.error)
                                << "unchanged";
    QTest::newRow("unknown cipher option") << "encrypted" << pw << "QSQLITE_CIPHER_MODE=ecb"
                                           << "unknown connect option: QSQLITE_CIPHER_MODE" << "unchanged";
    // 512 is a valid page size by itself. Version 4 reserves 80 bytes at the end of a page, which
    // leaves 512 - 80 = 432, and SQLite needs at least 480. The refusal must come before a file is
    // created.
    QTest::newRow("page size too small for version 4's reserve")
        << "missing" << pw << "QSQLITE_CIPHER_PAGE_SIZE=512"
        << "the cipher settings of the connect options do not fit together: the page size leaves SQLite too "
           "little of a page beside the reserve"
        << "unchanged";
    // Without a password there is no key to derive, so the setting could have no effect; it is
    // refused rather than passed over.
    QTest::newRow("cipher settings without a password")
        << "plain" << none << "QSQLITE_KDF_ITER=4000"
        << "the QSQLITE_CIPHER_... and QSQLITE_KDF_ITER options need a password" << "unchanged";
    // Neither word is repeated in the message, because text in the wrong place may be a password.
    QTest::newRow("not an option name") << "encrypted" << pw << "hunter2 hunter3"
                                        << "malformed connect option (not an option name)" << "unchanged";
    QTest::newRow("flag with a value") << "plain" << pw << "QSQLITE_CREATE_KEY=1"
                                       << "connect option QSQLITE_CREATE_KEY takes no value" << "unchanged";
    QTest::newRow("timeout not a number")
        << "encrypted" << pw << "QSQLITE_BUSY_TIMEOUT=soon"
        << "invalid value for connect option QSQLITE_BUSY_TIMEOUT: soon (milliseconds expected)" << "unchanged";
    // Negative is accepted, since SQLite takes a timeout of zero or less as not waiting.
    QTest::newRow("negative timeout: no waiting") << "encrypted" << pw << "QSQLITE_BUSY_TIMEOUT=-1" << none << "encrypted";
    // Options that programs may already pass to Qt's SQLite driver, given together; they must
    // neither be refused nor get in the way of the cipher.
    QTest::newRow("Qt's SQLite options") << "encrypted" << pw
        << "QSQLITE_ENABLE_REGEXP=10; QSQLITE_ENABLE_SHARED_CACHE; QSQLITE_OPEN_URI; QSQLITE_NO_USE_EXTENDED_RESULT_CODES; "
           "QSQLITE_OPEN_NOFOLLOW" << none << "encrypted";
    QTest::newRow("regexp cache size not a number")
        << "encrypted" << pw << "QSQLITE_ENABLE_REGEXP=many"
        << "invalid value for connect option QSQLITE_ENABLE_REGEXP: many (a cache size expected)" << "unchanged";
    QTest::newRow("key option with a URI") << "plain" << pw << "QSQLITE_CREATE_KEY; QSQLITE_OPEN_URI"
                                           << "QSQLITE_CREATE_KEY cannot be used with QSQLITE_OPEN_URI" << "unchanged";
    QTest::newRow("timeout without value") << "encrypted" << pw << "QSQLITE_BUSY_TIMEOUT="
                                           << "connect option QSQLITE_BUSY_TIMEOUT needs a value" << "unchanged";
    // The two ask for opposite changes to the file, so there is no order in which both could be
    // carried out.
    QTest::newRow("both key options") << "plain" << pw << "QSQLITE_CREATE_KEY; QSQLITE_REMOVE_KEY"
                                      << "QSQLITE_CREATE_KEY and QSQLITE_REMOVE_KEY cannot be used together"
                                      << "unchanged";
    // Removing the key rewrites the file, which a read-only connection must not do.
    QTest::newRow("key option read-only") << "encrypted" << pw << "QSQLITE_REMOVE_KEY;QSQLITE_OPEN_READONLY"
                                          << "QSQLITE_REMOVE_KEY cannot be used with QSQLITE_OPEN_READONLY"
                                          << "unchanged";
    QTest::newRow("create key without password") << "plain" << none << "QSQLITE_CREATE_KEY"
                                                 << "QSQLITE_CREATE_KEY needs a password" << "unchanged";
    QTest::newRow("scheme without password") << "plain" << none << "QSQLITE_USE_CIPHER=sqlcipher"
                                             << "QSQLITE_USE_CIPHER=sqlcipher needs a password" << "unchanged";

    // A key operation needs a file to work on. It must not fall back to creating one, as an
    // ordinary open with a password does, so the path has to be still empty afterwards.
    QTest::newRow("create key, missing file") << "missing" << pw << "QSQLITE_CREATE_KEY"
                                              << "cannot encrypt @db: no such file" << "unchanged";
    QTest::newRow("remove key, missing file") << "missing" << pw << "QSQLITE_REMOVE_KEY"
                                              << "cannot decrypt @db: no such file" << "unchanged";
    // Encrypting a file a second time would leave it unreadable with one password, so a file
    // without the plain SQLite header is refused.
    QTest::newRow("create key, encrypted file")
        << "encrypted" << pw << "QSQLITE_CREATE_KEY"
        << "cannot encrypt @db: not a plain SQLite database (it may be encrypted already)" << "unchanged";
    // A right password with other settings looks the same: the text says
    // both, and names the options that tell the settings.
    const QString wrong = QStringLiteral("wrong password, or the file uses settings other than SQLCipher's defaults; if so, tell them with the connect options QSQLITE_CIPHER_COMPATIBILITY, QSQLITE_CIPHER_PAGE_SIZE, QSQLITE_KDF_ITER, QSQLITE_CIPHER_HMAC_ALGORITHM, QSQLITE_CIPHER_KDF_ALGORITHM, QSQLITE_CIPHER_USE_HMAC, QSQLITE_CIPHER_PLAINTEXT_HEADER_SIZE, QSQLITE_CIPHER_SALT");
    // The path in the message stands for the "@db" here, and the password that was tried must not
    // appear in it.
    QTest::newRow("remove key, wrong password")
        << "encrypted" << "Falsch-3" << "QSQLITE_REMOVE_KEY" << "cannot decrypt @db: " + wrong << "unchanged";
    QTest::newRow("remove key, plain file") << "plain" << pw << "QSQLITE_REMOVE_KEY"
                                            << "cannot decrypt @db: the database is not encrypted" << "unchanged";
    // SQLite's text, the driver's explanation in parentheses, then the step that failed. In the
    // next row the file has a plain header, so the explanation can say outright that it is not
    // encrypted.
    QTest::newRow("wrong password") << "encrypted" << "Falsch-3" << none
                                    << "file is not a database (" + wrong + ") Error opening database"
                                    << "unchanged";
    QTest::newRow("plain file opened as encrypted") << "plain" << pw << none
                                                    << "file is not a database (the database is not encrypted) Error opening database"
                                                    << "unchanged";
    // An encrypted file opened without a password opens, and fails at its
    // first access (tst_pragmakey).
    QTest::newRow("junk opened as encrypted")
        << "junk" << pw << none << "file is not a database (" + wrong + ") Error opening database"
        << "unchanged";
    // Reading alone does not create a file, so this is SQLite's usual refusal, and the path must
    // stay empty.
    QTest::newRow("read-only, missing file") << "missing" << pw << "QSQLITE_OPEN_READONLY"
                                             << "unable to open database file Error opening database" << "unchanged";

    // Qt 6.8's options: the cipher over Qt's file engine, a file the
    // reference engine reads; unknown options on a Qt whose driver lacks them.
    if (tarnelsql::qtversion::kQtVfsOption) {
        QTest::newRow("Qt's file engine") << "encrypted" << pw << "QSQLITE_USE_QT_VFS" << none << "encrypted";
        QTest::newRow("Qt's file engine, missing file is created encrypted")
            << "missing" << pw << "QSQLITE_USE_QT_VFS" << none << "created";
        QTest::newRow("Qt's file engine, plain file") << "plain" << none << "QSQLITE_USE_QT_VFS" << none << "plain";
        QTest::newRow("key option through Qt's file engine")
            << "plain" << pw << "QSQLITE_CREATE_KEY; QSQLITE_USE_QT_VFS"
            << "QSQLITE_CREATE_KEY cannot be used with QSQLITE_USE_QT_VFS" << "unchanged";
        QTest::newRow("Qt's file engine, read-only, missing file")
            << "missing" << pw << "QSQLITE_USE_QT_VFS; QSQLITE_OPEN_READONLY"
            << "unable to open database file Error opening database" << "unchanged";
    } else {
        QTest::newRow("Qt's file engine unknown") << "encrypted" << pw << "QSQLITE_USE_QT_VFS"
                                                  << "unknown connect option: QSQLITE_USE_QT_VFS" << "unchanged";
    }
    if (tarnelsql::qtversion::kCaseFoldingOption) {
        QTest::newRow("case folding") << "encrypted" << pw << "QSQLITE_ENABLE_NON_ASCII_CASE_FOLDING" << none
                                      << "encrypted";
    } else {
        QTest::newRow("case folding unknown") << "encrypted" << pw << "QSQLITE_ENABLE_NON_ASCII_CASE_FOLDING"
                                              << "unknown connect option: QSQLITE_ENABLE_NON_ASCII_CASE_FOLDING"
                                              << "unchanged";
    }
}

// QSQLITE_ENABLE_NON_ASCII_CASE_FOLDING: lower() and upper() by Qt's case
// mapping; a NULL stays NULL as with SQLite's own functions.
void DriverTest::caseFolding()
{
    // On an older Qt the option is unknown and open() would refuse it; connectOptions_data() has a
    // row for that.
    if (!tarnelsql::qtversion::kCaseFoldingOption)
        QSKIP("this Qt's SQLite driver has no QSQLITE_ENABLE_NON_ASCII_CASE_FOLDING");
    // SQLite's own functions change ASCII letters alone, so "ÄÖÜ" stays as it is and "straße"
    // becomes "STRAßE". Qt's mapping covers the other letters too and may change the length: the ß
    // becomes SS. The ASCII case must give the same under both.
    const struct {
        const char *sql;
        QVariant plain;  // SQLite's own functions
        QVariant folded; // with the option
    } cases[] = {
        {"SELECT lower('ÄÖÜ')", QStringLiteral("ÄÖÜ"), QStringLiteral("äöü")},
        {"SELECT upper('straße')", QStringLiteral("STRAßE"), QStringLiteral("STRASSE")},
        {"SELECT lower('ABC')", QStringLiteral("abc"), QStringLiteral("abc")},
        {"SELECT lower(NULL) IS NULL", 1, 1},
        {"SELECT upper(NULL) IS NULL", 1, 1},
    };
    const QString path = file(QStringLiteral("folding.db"));
    for (const QString &options : {QString(), QStringLiteral("QSQLITE_ENABLE_NON_ASCII_CASE_FOLDING")}) {
        {
            QSqlDatabase db = connection(path, kKey, options);
            QVERIFY2(db.open(), qPrintable(failure(db.lastError())));
            QSqlQuery q(db);
            for (const auto &c : cases) {
                EXEC(q, QString::fromUtf8(c.sql));
                QVERIFY(q.next());
                // Compared as strings, because the NULL cases hold an int while SQLite returns a
                // 64-bit integer.
                QCOMPARE(q.value(0).toString(), (options.isEmpty() ? c.plain : c.folded).toString());
            }
        }
        // The option takes effect when a connection is opened, so the second pass needs a new one
        // on the same file.
        QSqlDatabase::removeDatabase(QStringLiteral("main"));
    }
}

// Builds the file the row asks for, opens it with the row's options and compares the outcome
// twice: by what open() reports, and by what is on the disk afterwards.
void DriverTest::connectOptions()
{
    QFETCH(QString, fixture);
    QFETCH(QString, password);
    QFETCH(QString, options);
    QFETCH(QString, error);
    QFETCH(QString, after);

    const QString path = file(QStringLiteral("options.db"));
    // For "missing" nothing follows this, so the removal is what makes the row true.
    QFile::remove(path);
    if (fixture == QLatin1String("plain"))
        makePlainFile(path);
    else if (fixture == QLatin1String("encrypted"))
        makeReferenceFile(path, kKey);
    else if (fixture == QLatin1String("junk"))
        QVERIFY(support::writeFile(path, QByteArray(8192, '\x5a')));
    // Taken before the driver touches the file. The flag is needed as well as the bytes, since a
    // file that is missing and one created empty could not be told apart by content.
    const QByteArray before = readFile(path);
    const bool existed = QFileInfo::exists(path);

    {
        QSqlDatabase db = connection(path, password, options);
        const bool opened = db.open();
        if (error.isEmpty()) {
            QVERIFY2(opened, qPrintable(failure(db.lastError())));
            QSqlQuery q(db);
            // A new file has no table yet. With this one it holds the same single row as the other
            // fixtures, and the checks that follow fit all of them.
            if (after == QLatin1String("created")) {
                EXEC(q, QStringLiteral("CREATE TABLE t(a)"));
                EXEC(q, QStringLiteral("INSERT INTO t VALUES(1)"));
            }
            EXEC(q, QStringLiteral("SELECT count(*) FROM t"));
            QVERIFY(q.next());
            QCOMPARE(q.value(0).toInt(), 1);
        } else {
            QVERIFY(!opened);
            // isOpenError() has to agree with the failed open(), as programs may ask for either.
            QVERIFY(db.isOpenError());
            const QSqlError e = db.lastError();
            // The whole text is compared, so a change in the driver's wording has to be made in
            // the rows too.
            QCOMPARE(e.text(), QString(error).replace(QLatin1String("@db"), path));
            QCOMPARE(e.type(), QSqlError::ConnectionError);
            QVERIFY(!e.text().contains(QLatin1String("hunter")));
            // An empty string is contained in any text, so the check makes sense only with a
            // password.
            if (!password.isEmpty())
                QVERIFY(!e.text().contains(password));
        }
        db.close();
    }
    // The file is read from outside next, so the connection must be gone first.
    QSqlDatabase::removeDatabase(QStringLiteral("main"));

    if (after == QLatin1String("unchanged")) {
        QCOMPARE(QFileInfo::exists(path), existed);
        // Compared with QVERIFY and not QCOMPARE, which would try to print the binary content.
        QVERIFY(readFile(path) == before);
    } else if (after == QLatin1String("plain")) {
        // The header shows that the key is gone, and a shell without any cipher then confirms that
        // the content is whole.
        QVERIFY(hasPlainHeader(path));
        const support::Rows read = support::plainSqlite(path, {QStringLiteral("PRAGMA integrity_check"),
                                                               QStringLiteral("SELECT count(*) FROM t")});
        QVERIFY2(read.ok, qPrintable(read.error));
        QCOMPARE(read.results, (QList<QStringList>{{QStringLiteral("ok")}, {QStringLiteral("1")}}));
    } else {
        // Covers both "encrypted" and "created": the file must not start with the plain header and
        // must open in the reference engine with the same key.
        QVERIFY(!hasPlainHeader(path));
        const support::Rows read = reference(path, kKey, {QStringLiteral("PRAGMA cipher_integrity_check"),
                                                               QStringLiteral("SELECT count(*) FROM t")});
        QVERIFY2(read.ok, qPrintable(read.error));
        QCOMPARE(read.results, (QList<QStringList>{{}, {QStringLiteral("1")}}));
    }
    // Nothing left beside the database.
    const QStringList left = QDir(m_dir.path()).entryList({QStringLiteral("options.db*")}, QDir::Files);
    QCOMPARE(left, QFileInfo::exists(path) ? QStringList{QStringLiteral("options.db")} : QStringList());
}

// QSQLITE_OPEN_READONLY refuses writes; QSQLITE_BUSY_TIMEOUT=0 fails at
// once on a lock, and the key operations do not wait either.
void DriverTest::readOnlyAndBusyTimeout()
{
    const QString path = file(QStringLiteral("locks.db"));
    makeReferenceFile(path, kKey);
    {
        // Three connections to one file are alive at once here, so each needs a name of its own.
        QSqlDatabase reader = connection(path, kKey, QStringLiteral("QSQLITE_OPEN_READONLY"), QStringLiteral("ro"));
        QVERIFY(reader.open());
        QSqlQuery q(reader);
        EXEC(q, QStringLiteral("SELECT count(*) FROM t"));
        QVERIFY(!q.exec(QStringLiteral("INSERT INTO t VALUES(2)")));
        QCOMPARE(message(q.lastError()), QStringLiteral("attempt to write a readonly database"));
        QCOMPARE(q.lastError().nativeErrorCode(), QString::number(SQLITE_READONLY));

        QSqlDatabase holder = connection(path, kKey, QString(), QStringLiteral("holder"));
        QSqlDatabase other = connection(path, kKey, QStringLiteral("QSQLITE_BUSY_TIMEOUT=0"), QStringLiteral("other"));
        QVERIFY(holder.open());
        QVERIFY(other.open());
        QSqlQuery hold(holder);
        // BEGIN by itself takes no lock in SQLite; the insert that follows does, and from then on
        // another writer is refused.
        QVERIFY(holder.transaction());
        EXEC(hold, QStringLiteral("INSERT INTO t VALUES(2)"));
        QSqlQuery o(other);
        // With a timeout of 0 the refusal comes at once. A longer timeout would only delay it,
        // since the holder commits later in this same thread.
        QVERIFY(!o.exec(QStringLiteral("INSERT INTO t VALUES(3)")));
        QCOMPARE(message(o.lastError()), QStringLiteral("database is locked"));
        QCOMPARE(o.lastError().nativeErrorCode(), QString::number(SQLITE_BUSY));
        // The re-key needs the file for itself and reports the lock in its own words, with the
        // path, instead of SQLite's "database is locked".
        QVERIFY(!o.exec(QStringLiteral("PRAGMA rekey='Zebra-9'")));
        QCOMPARE(message(o.lastError()),
                 QStringLiteral("cannot re-key %1: the database is locked by another connection").arg(path));
        QVERIFY(holder.commit());
        // The same query works once the holder has committed, so neither refusal left the
        // connection in a bad state.
        EXEC(o, QStringLiteral("INSERT INTO t VALUES(3)"));
    }
    cleanup();
    const support::Rows read = reference(path, kKey, {QStringLiteral("SELECT group_concat(a) FROM t")});
    QVERIFY2(read.ok, qPrintable(read.error));
    // 1 from the fixture, 2 from the holder and 3 from the last insert. Had a refused insert got
    // through, 2 or 3 would appear twice.
    QCOMPARE(read.results.at(0), QStringList{QStringLiteral("1,2,3")});
}

void DriverTest::connectionsShareANewFile_data()
{
    QTest::addColumn<QString>("mode");
    QTest::addColumn<int>("threads"); // 0: two connections in this thread
    QTest::newRow("two connections, rollback journal") << "DELETE" << 0;
    QTest::newRow("two connections, WAL") << "WAL" << 0;
    QTest::newRow("four threads, rollback journal") << "DELETE" << 4;
    QTest::newRow("four threads, WAL") << "WAL" << 4;
}

// Connections opened with the same password on a file that does not exist
// yet all work on it, whichever writes first, as with Qt's own driver on a
// plain file.
void DriverTest::connectionsShareANewFile()
{
    QFETCH(QString, mode);
    QFETCH(int, threads);
    // The name carries both parameters, as in "shared-WAL-4.db", so the rows do not share a file.
    const QString path = file(QStringLiteral("shared-%1-%2.db").arg(mode).arg(threads));
    QFile::remove(path);
    const QString journalMode = QStringLiteral("PRAGMA journal_mode=%1").arg(mode);
    const QString create = QStringLiteral("CREATE TABLE IF NOT EXISTS t(id INTEGER PRIMARY KEY, who TEXT)");
    int rows = 0;
    QString password = kPassword; // that opens the file at the end
    if (threads == 0) {
        // Both are open before there is any content. The file's salt is settled by the first
        // write, so b must take up a's salt when it first reads, although the two began
        // independently.
        QSqlDatabase a = connection(path, kPassword, QString(), QStringLiteral("a"));
        QSqlDatabase b = connection(path, kPassword, QString(), QStringLiteral("b"));
        QVERIFY2(a.open(), qPrintable(failure(a.lastError())));
        QVERIFY2(b.open(), qPrintable(failure(b.lastError())));
        QSqlQuery qa(a), qb(b);
        EXEC(qa, journalMode);
        EXEC(qa, create);
        EXEC(qa, QStringLiteral("INSERT INTO t(who) VALUES('a')"));
        // b sees a's table and row without being opened again.
        EXEC(qb, QStringLiteral("SELECT who FROM t"));
        QVERIFY(qb.next());
        QCOMPARE(qb.value(0).toString(), QStringLiteral("a"));
        EXEC(qb, QStringLiteral("INSERT INTO t(who) VALUES('b')"));
        EXEC(qa, QStringLiteral("SELECT group_concat(who) FROM t"));
        QVERIFY(qa.next());
        QCOMPARE(qa.value(0).toString(), QStringLiteral("a,b"));
        rows = 2;
        // The connection that took the other's salt re-keys under it.
        qa.finish();
        // a gives up the file before b re-keys it, since the re-key needs it alone.
        a.close();
        EXEC(qb, QStringLiteral("PRAGMA rekey='Other-8'"));
        EXEC(qb, QStringLiteral("SELECT count(*) FROM t"));
        QVERIFY(qb.next());
        QCOMPARE(qb.value(0).toInt(), rows);
        // The check at the end of the test must open the file with the new password.
        password = QStringLiteral("Other-8");
    } else {
        // Every thread opens its connection before any of them writes; then
        // all of them race to make the table, and insert at once. In WAL
        // mode the first alone turns WAL on and makes the table before the
        // others go on: SQLite refuses a change of journal mode while
        // another connection writes, without waiting, with Qt's own driver
        // too.
        const bool race = mode != QLatin1String("WAL");
        constexpr int kRowsEach = 20;
        // Counts the threads that have tried to open, and holds them all back until the last has
        // done so. This makes sure that every connection is opened on the file before it has
        // content.
        std::atomic<int> opened{0};
        // Opens the way to the inserts. When the threads race, each of them sets it itself and so
        // passes at once; in WAL mode the others wait here for thread 0.
        std::atomic<bool> created{false};
        std::mutex mutex;
        QStringList errors;
        std::vector<std::thread> workers;
        for (int i = 0; i < threads; ++i) {
            // i is captured by value, because the loop changes it while the threads run;
            // everything else is shared by reference and outlives them, as they are joined below.
            workers.emplace_back([&, i] {
                const QString name = QStringLiteral("thread%1").arg(i);
                // The workers collect their failures as text under the mutex, and the main thread
                // checks the list after the join. This keeps Qt Test's checks, which return from
                // the function they stand in, out of the threads.
                auto fail = [&](const QString &what, const QSqlError &error) {
                    std::lock_guard<std::mutex> lock(mutex);
                    errors << name + QStringLiteral(": ") + what + QStringLiteral(": ") + failure(error);
                };
                {
                    // Qt ties a connection to the thread that made it, so each thread adds, uses
                    // and removes its own, under its own name.
                    QSqlDatabase db = connection(path, kPassword, QString(), name);
                    const bool ok = db.open();
                    // Counted even when open() failed; otherwise the other threads would wait for
                    // this one for ever. The same holds for created below, which is set whether or
                    // not the table could be made.
                    ++opened;
                    while (opened.load() < threads)
                        std::this_thread::yield();
                    QSqlQuery q(db);
                    bool good = ok;
                    if (!ok)
                        fail(QStringLiteral("open"), db.lastError());
                    else if ((race || i == 0) && (!q.exec(journalMode) || !q.exec(create)))
                        fail(q.lastQuery(), q.lastError());
                    if (race || i == 0)
                        created = true;
                    while (!created.load())
                        std::this_thread::yield();
                    // Each insert is a transaction of its own, so the threads compete for the lock
                    // 20 times each. The first failure ends the loop.
                    for (int n = 0; good && n < kRowsEach; ++n) {
                        good = q.exec(QStringLiteral("INSERT INTO t(who) VALUES('%1')").arg(name));
                        if (!good)
                            fail(q.lastQuery(), q.lastError());
                    }
                    // Rows written under a wrong salt or lost in the race would show here, while
                    // the connection that wrote them is still open.
                    if (good && (!q.exec(QStringLiteral("SELECT count(*) FROM t WHERE who = '%1'").arg(name)) || !q.next()
                                 || q.value(0).toInt() != kRowsEach))
                        fail(QStringLiteral("own rows"), q.lastError());
                }
                // After the inner block, when the handle and the query are gone, and still in the
                // thread that added the connection.
                QSqlDatabase::removeDatabase(name);
            });
        }
        // Once all are joined, errors can be read without the mutex.
        for (std::thread &worker : workers)
            worker.join();
        QVERIFY2(errors.isEmpty(), qPrintable(errors.join(QLatin1Char('\n'))));
        // Four threads with 20 rows each make 80.
        rows = threads * kRowsEach;
    }
    cleanup();
    const support::Rows read = reference(path, password, {QStringLiteral("SELECT count(*) FROM t"),
                                                          QStringLiteral("PRAGMA journal_mode")});
    QVERIFY2(read.ok, qPrintable(read.error));
    QCOMPARE(read.results.at(0), QStringList{QString::number(rows)});
    // Journal mode is answered in lower case. WAL is recorded in the file, so the reference engine
    // sees the mode that the driver set.
    QCOMPARE(read.results.at(1), QStringList{mode.toLower()});
}

void DriverTest::cipherPragma()
{
    const QString path = file(QStringLiteral("pragma.db"));
    makeReferenceFile(path, kKey);
    QSqlDatabase db = connection(path, kKey, QStringLiteral("QSQLITE_USE_CIPHER=sqlcipher"));
    QVERIFY(db.open());
    QSqlQuery q(db);
    // Accepted because it names the scheme in use; the line after it differs in blanks and letter
    // case.
    EXEC(q, QStringLiteral("PRAGMA cipher='sqlcipher'"));
    EXEC(q, QStringLiteral("PRAGMA cipher = 'SQLCipher'"));
    // SQLCipher's own name of its cipher is taken too, with SQLCipher's
    // answer; any other is refused.
    EXEC(q, QStringLiteral("PRAGMA cipher='aes-256-cbc'"));
    QVERIFY(q.next());
    QCOMPARE(q.value(0).toString(), QStringLiteral("PRAGMA cipher is no longer supported."));
    EXEC(q, QStringLiteral("PRAGMA cipher"));
    QVERIFY(q.next());
    QCOMPARE(q.value(0).toString(), QStringLiteral("aes-256-cbc"));
    // A cipher that the engine does not offer is refused. Accepting it would let a program believe
    // that its data is encrypted in another way.
    QVERIFY(!q.exec(QStringLiteral("PRAGMA cipher='aes-128-cbc'")));
    QCOMPARE(message(q.lastError()), QStringLiteral("unsupported cipher scheme: aes-128-cbc"));
    // SQLCipher's columns, and its rows where it gives several.
    EXEC(q, QStringLiteral("PRAGMA cipher_version"));
    QVERIFY(q.next());
    QCOMPARE(q.record().fieldName(0), QStringLiteral("cipher_version"));
    EXEC(q, QStringLiteral("PRAGMA main.cipher_settings"));
    QCOMPARE(q.record().fieldName(0), QStringLiteral("pragma"));
    QStringList settings;
    while (q.next())
        settings << q.value(0).toString();
    QCOMPARE(settings.size(), 6);
    QCOMPARE(settings.first(), QStringLiteral("PRAGMA kdf_iter = 256000;"));
    // The file is sound, so no row comes, but the column's name must be there all the same.
    EXEC(q, QStringLiteral("PRAGMA cipher_integrity_check"));
    QCOMPARE(q.record().fieldName(0), QStringLiteral("cipher_integrity_check"));
    QVERIFY(!q.next());
    // A second key on an open connection is refused, and the count after it shows that the first
    // one still works.
    QVERIFY(!q.exec(QStringLiteral("PRAGMA key='other'")));
    QCOMPARE(message(q.lastError()),
             QStringLiteral("PRAGMA key: the database has its key already; to give another, open it again"));
    EXEC(q, QStringLiteral("SELECT count(*) FROM t"));

    // On a plain database no scheme is accepted.
    const QString plainPath = file(QStringLiteral("pragma-plain.db"));
    makePlainFile(plainPath);
    // Has its own name, so that the encrypted connection "main" stays as it is.
    QSqlDatabase plain = connection(plainPath, QString(), QString(), QStringLiteral("plain"));
    QVERIFY(plain.open());
    QSqlQuery p(plain);
    QVERIFY(!p.exec(QStringLiteral("PRAGMA cipher='sqlcipher'")));
    QCOMPARE(message(p.lastError()), QStringLiteral("the database is not encrypted"));
}

// PRAGMA cipher_migrate through the driver: a file in SQLCipher 3's
// profile (in WAL mode) moves to version 4's defaults, and the connection
// and its prepared queries go on with it. (The interoperability tests make
// such files with SQLCipher 3.4.1 itself.)
void DriverTest::cipherMigrate()
{
    const QString path = file(QStringLiteral("migrate.db"));
    QFile::remove(path);
    // Written by the engine in another process: this one's engine is the
    // plug-in's.
    const testutil::Run made = testutil::runProcess(
        QStringLiteral(TARNEL_TNSQL),
        {QStringLiteral("-k"), kPassword, QStringLiteral("-p"), QStringLiteral("3"), path,
         QStringLiteral("PRAGMA journal_mode=WAL; PRAGMA user_version=9;"
                        " CREATE TABLE t(a); INSERT INTO t(rowid, a) VALUES (4, 'old');")});
    // The tool's own error output becomes the failure message.
    QVERIFY2(made.exitCode == 0, made.err.constData());
    {
        QSqlDatabase db = connection(path, kPassword, QStringLiteral("QSQLITE_USE_CIPHER=sqlcipher"));
        QVERIFY2(db.open(), qPrintable(failure(db.lastError())));
        QSqlQuery prepared(db);
        // Prepared before the migration and run after it, so the statement has to survive the
        // change of the file beneath it.
        QVERIFY(prepared.prepare(QStringLiteral("SELECT group_concat(rowid || a) FROM t")));
        QSqlQuery q(db);
        EXEC(q, QStringLiteral("PRAGMA cipher_migrate"));
        QVERIFY(q.next());
        QCOMPARE(q.value(0).toString(), QStringLiteral("0"));
        q.finish();
        // The only row was given rowid 4 on purpose, so the new one gets 5. "4old,5new" then shows
        // that the migration kept the row's number instead of counting from 1 again.
        EXEC(q, QStringLiteral("INSERT INTO t VALUES ('new')"));
        QVERIFY2(prepared.exec(), qPrintable(failure(prepared.lastError())));
        QVERIFY(prepared.next());
        QCOMPARE(prepared.value(0).toString(), QStringLiteral("4old,5new"));
    }
    cleanup();
    // The reference engine gets the password and no settings, so it can open the file only if it
    // now uses the defaults. user_version and WAL mode were set before the migration and must have
    // come through it.
    const support::Rows read = reference(path, kPassword, {QStringLiteral("PRAGMA cipher_integrity_check"),
                                                           QStringLiteral("SELECT group_concat(rowid || a) FROM t"),
                                                           QStringLiteral("PRAGMA user_version"),
                                                           QStringLiteral("PRAGMA journal_mode")});
    QVERIFY2(read.ok, qPrintable(read.error));
    QCOMPARE(read.results, (QList<QStringList>{{}, {QStringLiteral("4old,5new")}, {QStringLiteral("9")},
                                               {QStringLiteral("wal")}}));
}

void DriverTest::rekey_data()
{
    // Passwords that break careless quoting or formatting, and one in the form of a raw key, which
    // both engines must understand in the same way.
    QTest::addColumn<QString>("newPassword");
    QTest::newRow("simple") << "new password";
    QTest::newRow("single quote") << "it's";
    QTest::newRow("only quotes") << "''";
    QTest::newRow("place marker") << "%1";
    QTest::newRow("blanks around") << "  spaced out  ";
    QTest::newRow("Chinese") << "新的密码";
    QTest::newRow("double quote, semicolon, comment") << "a\"b;c--d";
    QTest::newRow("raw key") << "x'00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff'";
}

// The re-key through the statement the tool sends; the connection goes on
// under the new password, and the reference engine reads the file with it.
void DriverTest::rekey()
{
    QFETCH(QString, newPassword);
    const QString path = file(QStringLiteral("rekey.db"));
    const QString oldPassword = kKey;
    makeReferenceFile(path, oldPassword);
    {
        QSqlDatabase db = connection(path, oldPassword, QStringLiteral("QSQLITE_USE_CIPHER=sqlcipher"));
        QVERIFY(db.open());
        QSqlQuery prepared(db);
        // Prepared under the old key and run after the change, with the row inserted in between,
        // so it must read pages written under the new one.
        QVERIFY(prepared.prepare(QStringLiteral("SELECT group_concat(a) FROM t")));
        QSqlQuery q(db);
        EXEC(q, QStringLiteral("PRAGMA cipher='sqlcipher'"));
        QString escaped = newPassword;
        // Inside an SQL literal a quote is written twice: it's goes out as 'it''s', and the
        // password of two quotes as six in a row. The reference engine is later given the plain
        // form, so an error in either direction shows.
        escaped.replace(QLatin1Char('\''), QLatin1String("''"));
        // A single arg() call does not look into the text that it inserts, so the password "%1"
        // goes through as it is.
        EXEC(q, QStringLiteral("PRAGMA rekey='%1'").arg(escaped));
        EXEC(q, QStringLiteral("INSERT INTO t VALUES(2)"));
        QVERIFY2(prepared.exec(), qPrintable(failure(prepared.lastError())));
        QVERIFY(prepared.next());
        QCOMPARE(prepared.value(0).toString(), QStringLiteral("1,2"));
    }
    cleanup();

    const support::Rows read = reference(path, newPassword, {QStringLiteral("PRAGMA cipher_integrity_check"),
                                                             QStringLiteral("SELECT group_concat(a) FROM t")});
    QVERIFY2(read.ok, qPrintable(read.error));
    QCOMPARE(read.results, (QList<QStringList>{{}, {QStringLiteral("1,2")}}));
    // The old key must no longer open the file; without this check a re-key that did nothing but
    // report success could pass for raw copies of the data.
    QVERIFY(!reference(path, oldPassword, {QStringLiteral("SELECT count(*) FROM t")}).ok);
    // The new file is written beside the old one, so a leftover copy or journal would show in this
    // listing.
    QCOMPARE(QDir(m_dir.path()).entryList({QStringLiteral("rekey.db*")}, QDir::Files),
             QStringList{QStringLiteral("rekey.db")});
}

void DriverTest::rekeyRefused_data()
{
    QTest::addColumn<QString>("fixture");    // encrypted or plain
    // rekeyRefused() handles the two words "transaction" and "read-only" itself; any other text
    // that is not empty is run as SQL.
    QTest::addColumn<QString>("setup");      // a statement run first, "transaction" or "read-only"
    QTest::addColumn<QString>("statement");
    QTest::addColumn<QString>("error");      // empty: accepted (and nothing changed)
    // The error's type as an int, which needs no registration with Qt Test; the test converts its
    // side in the same way.
    QTest::addColumn<int>("type");

    const QString none;
    QTest::newRow("inside a transaction") << "encrypted" << "transaction" << "PRAGMA rekey='Zebra-9'"
                                          << "the password cannot be changed inside a transaction"
                                          << int(QSqlError::TransactionError);
    QTest::newRow("plain connection") << "plain" << none << "PRAGMA rekey='Zebra-9'"
                                      << "the database is not encrypted" << int(QSqlError::StatementError);
    QTest::newRow("read-only connection") << "encrypted" << "read-only" << "PRAGMA rekey='Zebra-9'"
                                          << "the database is open read-only" << int(QSqlError::StatementError);
    QTest::newRow("empty new password") << "encrypted" << none << "PRAGMA rekey=''" << "the new password is empty"
                                        << int(QSqlError::StatementError);
    QTest::newRow("no value") << "encrypted" << none << "PRAGMA rekey"
                              << "PRAGMA rekey needs the new password as its value" << int(QSqlError::StatementError);
    // The attached database is in memory, so the statement run first leaves the file's bytes
    // alone.
    QTest::newRow("attached database") << "encrypted" << "ATTACH ':memory:' AS aux" << "PRAGMA aux.rekey='Zebra-9'"
                                       << "only the main database can be re-keyed" << int(QSqlError::StatementError);
    // SQLite's message for a literal without its end would quote the text, password included. The
    // driver therefore gives the kind of error and withholds the rest.
    QTest::newRow("literal cut short") << "encrypted" << none << "PRAGMA rekey='Zebra-9"
                                       << "the statement cannot be compiled: unrecognized token (its text is not "
                                          "shown: it may hold a password)"
                                       << int(QSqlError::StatementError);
    // EXPLAIN lists what a statement would do without doing it, so the driver must not take the
    // text for a re-key merely because it contains one.
    QTest::newRow("explained only") << "encrypted" << none << "EXPLAIN PRAGMA rekey='Zebra-9'" << none
                                    << int(QSqlError::NoError);
}

// Refused or only explained: the file keeps its key and bytes, and the
// connection stays usable.
void DriverTest::rekeyRefused()
{
    QFETCH(QString, fixture);
    QFETCH(QString, setup);
    QFETCH(QString, statement);
    QFETCH(QString, error);
    QFETCH(int, type);

    const QString path = file(QStringLiteral("refused.db"));
    const bool encrypted = fixture == QLatin1String("encrypted");
    if (encrypted)
        makeReferenceFile(path, kKey);
    else
        makePlainFile(path);
    // Read after the fixture is made and before the connection opens; the comparison at the end
    // covers the whole run.
    const QByteArray before = readFile(path);
    {
        const bool readOnly = setup == QLatin1String("read-only");
        QSqlDatabase db = connection(path, encrypted ? kKey : QString(),
                                     readOnly ? QStringLiteral("QSQLITE_OPEN_READONLY") : QString());
        QVERIFY(db.open());
        QSqlQuery q(db);
        // The transaction is begun through the driver's own call. The read-only setup was already
        // dealt with in the connect options, so it must not reach the line that runs setup as SQL.
        if (setup == QLatin1String("transaction"))
            QVERIFY(db.transaction());
        else if (!setup.isEmpty() && !readOnly)
            EXEC(q, setup);
        const bool accepted = q.exec(statement);
        if (error.isEmpty()) {
            QVERIFY2(accepted, qPrintable(failure(q.lastError())));
        } else {
            QVERIFY(!accepted);
            QCOMPARE(message(q.lastError()), error);
            QCOMPARE(int(q.lastError().type()), type);
            // All the passwords in these statements that are not empty begin with "Zebra", so this
            // one search covers the rows.
            QVERIFY(!q.lastError().text().contains(QLatin1String("Zebra")));
        }
        // That the rollback succeeds shows that the refused re-key left the transaction open and
        // untouched.
        if (setup == QLatin1String("transaction"))
            QVERIFY(db.rollback());
        EXEC(q, QStringLiteral("SELECT count(*) FROM t"));
        QVERIFY(q.next());
        QCOMPARE(q.value(0).toInt(), 1);
    }
    cleanup();
    QVERIFY(readFile(path) == before);
}

// A re-key the engine refuses leaves the connection open under the old key.
void DriverTest::rekeyFailureKeepsConnection()
{
    // A directory of its own, because taking away the right to write in m_dir would disturb the
    // files of the other tests.
    QTemporaryDir locked;
    QVERIFY(locked.isValid());
    const QString path = locked.filePath(QStringLiteral("kept.db"));
    makeReferenceFile(path, kKey);
    // Where the directory cannot be made read-only, the re-key would have no reason to fail, so
    // the test is skipped and gives the reason.
    QString whyNot;
    if (!testplatform::makeDirectoryReadOnly(locked.path(), &whyNot))
        QSKIP(qPrintable(whyNot));
    {
        QSqlDatabase db = connection(path, kKey);
        QVERIFY(db.open());
        QSqlQuery q(db);
        // The file itself can be written; it is the new file beside it that cannot be created, so
        // the driver must notice this before it gives up the old one.
        QVERIFY(!q.exec(QStringLiteral("PRAGMA rekey='Zebra-9'")));
        QCOMPARE(message(q.lastError()),
                 QStringLiteral("cannot re-key %1: its directory is read-only (the new file is written beside the old one)")
                     .arg(path));
        QVERIFY(db.isOpen());
        EXEC(q, QStringLiteral("SELECT count(*) FROM t"));
        QVERIFY(q.next());
        QCOMPARE(q.value(0).toInt(), 1);
    }
    cleanup();
    // Writable again, so that the reference engine can work there and QTemporaryDir can delete the
    // directory.
    testplatform::makeDirectoryWritable(locked.path());
    QVERIFY(reference(path, kKey, {QStringLiteral("SELECT count(*) FROM t")}).ok);
}

// The re-key opens the connection again: subscriptions, the REGEXP
// operator and the choice of result codes carry over to the new one.
void DriverTest::rekeyKeepsConnectionSettings()
{
    const QString path = file(QStringLiteral("settings.db"));
    QFile::remove(path);
    // Two options whose effect belongs to the open SQLite connection and would be lost if the
    // driver did not apply them again after the re-key.
    QSqlDatabase db = connection(path, kKey,
                                 QStringLiteral("QSQLITE_ENABLE_REGEXP; QSQLITE_NO_USE_EXTENDED_RESULT_CODES"));
    QVERIFY(db.open());
    QSqlQuery q(db);
    // UNIQUE is there for the second insert below, whose error code shows which kind of result
    // codes is in use.
    EXEC(q, QStringLiteral("CREATE TABLE t(a UNIQUE)"));
    QStringList seen;
    // Notes table and rowid of each notification, "t=1" for the first row.
    QObject::connect(db.driver(), &QSqlDriver::notification, db.driver(),
                     [&](const QString &name, QSqlDriver::NotificationSource, const QVariant &rowid) {
                         seen << name + QLatin1Char('=') + rowid.toString();
                     });
    // Subscribed before the re-key, so a notification for the insert after it must come through
    // the new connection.
    QVERIFY(db.driver()->subscribeToNotification(QStringLiteral("t")));
    EXEC(q, QStringLiteral("PRAGMA rekey='Neu-5'"));
    EXEC(q, QStringLiteral("INSERT INTO t VALUES('abc')"));
    // The notification reaches the receiver through the event loop, which does not run by itself
    // in a test.
    QCoreApplication::processEvents();
    // Exactly one entry: the insert is announced once, and the re-key, although it rewrites the
    // table, is not announced at all.
    QCOMPARE(seen, QStringList{QStringLiteral("t=1")});
    EXEC(q, QStringLiteral("SELECT count(*) FROM t WHERE a REGEXP '^a.c$'"));
    QVERIFY(q.next());
    QCOMPARE(q.value(0).toInt(), 1);
    QVERIFY(!q.exec(QStringLiteral("INSERT INTO t VALUES('abc')")));
    // The plain code 19, not the extended 2067 (19 + 8 * 256) that statementErrors() expects for
    // the same kind of failure without the option.
    QCOMPARE(q.lastError().nativeErrorCode(), QString::number(SQLITE_CONSTRAINT));
    QCOMPARE(db.driver()->subscribedToNotifications(), QStringList{QStringLiteral("t")});
    db.close();
    // close() ends the subscriptions, while the re-key before it had to keep them.
    QVERIFY(db.driver()->subscribedToNotifications().isEmpty());
}

// Provides main() with a QCoreApplication, which the library paths and the event processing above
// need, and no GUI. The .moc file is included below because the class with Q_OBJECT is defined in
// this source file and not in a header.
QTEST_GUILESS_MAIN(DriverTest)
#include "tst_driver.moc"
