// Programs written for SQLCipher that key their connection with PRAGMA key
// after an open without a password: the same SQL through SQLITECIPHER and
// through the reference engine on the same file gives the same answers;
// a wrong key changes nothing; the cipher settings' small cases.
#include "support.h"

#include <QCoreApplication>
#include <QFile>
#include <QJsonArray>
#include <QSqlDatabase>
#include <QSqlDriver>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QTemporaryDir>
#include <QtTest>

using support::readFile;

namespace {

const QString kDriver = QStringLiteral("SQLITECIPHER");
const QString kRawKey = QStringLiteral("x'") + QString(64, QLatin1Char('7')) + QLatin1Char('\'');

QString message(const QSqlError &error)
{
    return error.databaseText().isEmpty() ? error.driverText() : error.databaseText();
}

// The answers of one statement: each row its values as text, joined by tabs.
using Answers = QList<QStringList>;

QString textOf(const QJsonValue &v)
{
    if (v.isNull())
        return QStringLiteral("NULL");
    if (v.isDouble())
        return QString::number(v.toDouble(), 'g', 17);
    return v.toString();
}

// The reference engine's answers for each SQL text, run in order on one
// connection opened without a key (the first ones key it).
Answers theirs(const QString &path, const QStringList &sqls, QString *error = nullptr)
{
    const QJsonArray results = testutil::oracle(path, QString(), sqls, error, {QStringLiteral("--arrays")});
    Answers out;
    for (const QJsonValue &rows : results) {
        QStringList lines;
        for (const QJsonValue &row : rows.toArray()) {
            QStringList cells;
            for (const QJsonValue &v : row.toArray())
                cells << textOf(v);
            lines << cells.join(QLatin1Char('\t'));
        }
        out << lines;
    }
    return out;
}

// The same through a Qt connection of the driver named, opened without a
// password as a program written for SQLCipher opens it: each statement by
// QSqlQuery::exec; the first failure ends the run (its text in *error).
Answers ours(const QString &driver, const QString &path, const QStringList &sqls, QString *error = nullptr,
             const QString &options = QString())
{
    Answers out;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(driver, QStringLiteral("program"));
        db.setDatabaseName(path);
        db.setConnectOptions(options);
        if (!db.open()) {
            if (error)
                *error = db.lastError().text();
            else
                QTest::qFail(qPrintable(db.lastError().text()), __FILE__, __LINE__);
        }
        QSqlQuery q(db);
        for (const QString &sql : sqls) {
            if (!db.isOpen())
                break;
            if (!q.exec(sql)) {
                if (error)
                    *error = message(q.lastError());
                else
                    QTest::qFail(qPrintable(sql + QLatin1String(": ") + q.lastError().text()), __FILE__, __LINE__);
                break;
            }
            QStringList lines;
            while (q.next()) {
                QStringList cells;
                for (int i = 0; i < q.record().count(); ++i)
                    cells << (q.value(i).isNull() ? QStringLiteral("NULL") : q.value(i).toString());
                lines << cells.join(QLatin1Char('\t'));
            }
            out << lines;
        }
    }
    QSqlDatabase::removeDatabase(QStringLiteral("program"));
    return out;
}

// Compares the answers statement by statement, naming the statement.
bool sameAnswers(const QStringList &sqls, const Answers &a, const Answers &b, QString *why)
{
    for (int i = 0; i < sqls.size(); ++i) {
        const QStringList x = a.value(i), y = b.value(i);
        if (i >= a.size() || i >= b.size() || x != y) {
            *why = QStringLiteral("%1: ours %2, the reference's %3")
                       .arg(sqls[i], x.join(QLatin1Char('|')), y.join(QLatin1Char('|')));
            return false;
        }
    }
    return true;
}

// A writer of the engine killed in the middle of a transaction, leaving a
// hot journal or WAL beside the file.
void killWriter(const QString &path, const QString &key, const QString &mode)
{
    testutil::runProcess(QStringLiteral(TARNEL_TNSQL),
                         {QStringLiteral("-k"), key, path, QStringLiteral("PRAGMA cache_size=2"), QStringLiteral("BEGIN"),
                          QStringLiteral("UPDATE t SET a = randomblob(50000)"),
                          mode == QLatin1String("wal") ? QStringLiteral("COMMIT") : QStringLiteral("SELECT 1"),
                          QStringLiteral("!crash")});
}

} // namespace

class PragmaKeyTest : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void portedProgram_data();
    void portedProgram();
    void wrongKeyChangesNothing_data();
    void wrongKeyChangesNothing();
    void encryptedFileWithoutKey();
    void migrateAfterKey();
    void keyRefusals();
    void plaintextHeaderOfANewFile_data();
    void plaintextHeaderOfANewFile();
    void saltOfANewFile();
    void wrongSaltTold();
    void alteredPageOneWithRawKey();

private:
    QString file(const QString &name) const { return m_dir.filePath(name); }
    QTemporaryDir m_dir;
};

void PragmaKeyTest::initTestCase()
{
    QVERIFY(m_dir.isValid());
    QCoreApplication::addLibraryPath(support::pluginParent());
    QVERIFY(QSqlDatabase::drivers().contains(kDriver));
}

void PragmaKeyTest::portedProgram_data()
{
    QTest::addColumn<QStringList>("keying"); // the key and the settings before the first access
    QTest::addColumn<QStringList>("rekeyed"); // the same for the file once re-keyed
    const QString hexOfPass = QString::fromLatin1(QByteArray("pass phrase").toHex());
    QTest::newRow("raw key, version 4")
        << QStringList{"PRAGMA key = \"" + kRawKey + "\""} << QStringList{"PRAGMA key = 'new key'"};
    QTest::newRow("passphrase, version 3")
        << QStringList{QStringLiteral("PRAGMA key = 'pass phrase'"), QStringLiteral("PRAGMA cipher_compatibility = 3")}
        << QStringList{QStringLiteral("PRAGMA key = 'new key'"), QStringLiteral("PRAGMA cipher_compatibility = 3")};
    const QStringList own = {QStringLiteral("PRAGMA cipher_page_size = 1024"), QStringLiteral("PRAGMA kdf_iter = 4000"),
                             QStringLiteral("PRAGMA cipher_hmac_algorithm = HMAC_SHA1"),
                             QStringLiteral("PRAGMA cipher_kdf_algorithm = PBKDF2_HMAC_SHA1")};
    QTest::newRow("hexkey, settings of its own")
        << QStringList{"PRAGMA hexkey = '" + hexOfPass + "'"} + own << QStringList{"PRAGMA textkey = 'new key'"} + own;
    QTest::newRow("key given twice, no HMAC")
        << QStringList{QStringLiteral("PRAGMA key = 'not this one'"), QStringLiteral("PRAGMA key = 'pass phrase'"),
                       QStringLiteral("PRAGMA kdf_iter = 4000"), QStringLiteral("PRAGMA cipher_use_hmac = OFF")}
        << QStringList{QStringLiteral("PRAGMA key = 'new key'"), QStringLiteral("PRAGMA kdf_iter = 4000"),
                       QStringLiteral("PRAGMA cipher_use_hmac = OFF")};
}

// A small program written for SQLCipher (open without a password, PRAGMA
// key, settings, queries, PRAGMA rekey) with only the driver's name
// changed: every answer is the reference engine's on a file of its own;
// each engine then reads the other's file with the new key.
void PragmaKeyTest::portedProgram()
{
    QFETCH(QStringList, keying);
    QFETCH(QStringList, rekeyed);
    const QStringList queries = {
        QStringLiteral("PRAGMA cipher_page_size"),
        QStringLiteral("PRAGMA kdf_iter"),
        QStringLiteral("PRAGMA cipher_hmac_algorithm"),
        QStringLiteral("PRAGMA cipher_kdf_algorithm"),
        QStringLiteral("PRAGMA cipher_use_hmac"),
        QStringLiteral("PRAGMA cipher_plaintext_header_size"),
        QStringLiteral("SELECT id, title, hex(body), length(body) FROM notes ORDER BY id"),
        QStringLiteral("SELECT count(*) FROM sqlite_master"),
        QStringLiteral("PRAGMA user_version"),
    };
    const QStringList program = keying + QStringList{
        QStringLiteral("CREATE TABLE notes(id INTEGER PRIMARY KEY, title TEXT, body BLOB)"),
        QStringLiteral("INSERT INTO notes(title, body) VALUES ('first', x'00ff'), ('zweite ü 密', NULL), "
                       "('third', zeroblob(3000))"),
        QStringLiteral("CREATE INDEX byTitle ON notes(title)"),
        QStringLiteral("PRAGMA user_version = 7"),
        QStringLiteral("UPDATE notes SET title = title || '!' WHERE id = 2"),
    } + queries;
    const QString mine = file(QStringLiteral("ported-ours.db"));
    const QString reference = file(QStringLiteral("ported-reference.db"));
    QFile::remove(mine);
    QFile::remove(reference);
    QString why;
    const Answers a = ours(kDriver, mine, program);
    const Answers b = theirs(reference, program);
    QVERIFY2(sameAnswers(program, a, b, &why), qPrintable(why));
    {
        // PRAGMA key answers in SQLCipher's column, "ok".
        QSqlDatabase db = QSqlDatabase::addDatabase(kDriver, QStringLiteral("column"));
        db.setDatabaseName(file(QStringLiteral("column.db")));
        QVERIFY(db.open());
        QSqlQuery q(db);
        QVERIFY(q.exec(keying.first()) && q.next());
        QCOMPARE(q.record().fieldName(0), QStringLiteral("ok"));
    }
    QSqlDatabase::removeDatabase(QStringLiteral("column"));
    QVERIFY(!support::hasPlainHeader(mine));

    // Re-keyed by the program, each file opens in the other engine with the new key.
    // PRAGMA rekey, or hexrekey where the program keyed by hexkey.
    const QString newKey = rekeyed.first().section(QLatin1Char('\''), 1, 1);
    const bool hex = keying.first().contains(QLatin1String("hexkey"));
    const QStringList rekey =
        keying
        + QStringList{hex ? "PRAGMA hexrekey = '" + QString::fromLatin1(newKey.toUtf8().toHex()) + "'"
                          : "PRAGMA rekey = '" + newKey + "'"}
        + queries;
    QVERIFY(ours(kDriver, mine, rekey).size() == rekey.size());
    QVERIFY(theirs(reference, rekey).size() == rekey.size());
    const QStringList after = rekeyed + queries;
    const Answers fromOurs = theirs(mine, after);
    const Answers fromTheirs = ours(kDriver, reference, after);
    QVERIFY2(sameAnswers(after, fromTheirs, fromOurs, &why), qPrintable(why));
    // and says what it said before the re-key.
    for (int i = 0; i < queries.size(); ++i)
        QCOMPARE(fromOurs.value(rekeyed.size() + i), b.value(program.size() - queries.size() + i));
    // The old key opens neither any more.
    QString error;
    ours(kDriver, mine, keying + queries.mid(6, 1), &error);
    QVERIFY2(error.contains(QLatin1String("wrong password")), qPrintable(error));
}

void PragmaKeyTest::wrongKeyChangesNothing_data()
{
    QTest::addColumn<QString>("mode"); // what the killed writer leaves: nothing, a hot journal, a WAL
    QTest::newRow("file alone") << QStringLiteral("none");
    QTest::newRow("hot journal") << QStringLiteral("journal");
    QTest::newRow("WAL") << QStringLiteral("wal");
}

// A wrong PRAGMA key fails at the first access with the wrong-password
// text, and leaves the file and what lies beside it as they were; the
// right key then reads every committed row.
void PragmaKeyTest::wrongKeyChangesNothing()
{
    QFETCH(QString, mode);
    const QString path = file(QStringLiteral("wrong-") + mode + QStringLiteral(".db"));
    for (const QString &suffix : {QString(), QStringLiteral("-journal"), QStringLiteral("-wal"), QStringLiteral("-shm")})
        QFile::remove(path + suffix);
    const QStringList make = {QStringLiteral("PRAGMA key = \"") + kRawKey + QStringLiteral("\""),
                              mode == QLatin1String("wal") ? QStringLiteral("PRAGMA journal_mode = WAL")
                                                           : QStringLiteral("PRAGMA journal_mode = DELETE"),
                              QStringLiteral("CREATE TABLE t(a)"),
                              QStringLiteral("INSERT INTO t SELECT randomblob(50000) FROM (SELECT 1 UNION SELECT 2)")};
    QVERIFY(theirs(path, make).size() == make.size());
    if (mode != QLatin1String("none"))
        killWriter(path, kRawKey, mode);
    const QString side = path + (mode == QLatin1String("wal") ? QStringLiteral("-wal") : QStringLiteral("-journal"));
    if (mode != QLatin1String("none"))
        QVERIFY(QFile::exists(side));
    const QByteArray before = readFile(path);
    const QByteArray sideBefore = readFile(side);

    const QString wrong = QStringLiteral("x'") + QString(64, QLatin1Char('8')) + QLatin1Char('\'');
    for (const QString &key : {QStringLiteral("PRAGMA key = \"") + wrong + QStringLiteral("\""),
                               QStringLiteral("PRAGMA key = 'wrong'")}) {
        QString error;
        ours(kDriver, path, {key, QStringLiteral("SELECT count(*) FROM t")}, &error);
        QVERIFY(!error.contains(wrong) && !error.contains(QLatin1String("'wrong'")));
        QCOMPARE(readFile(path), before);
        QCOMPARE(readFile(side), sideBefore);
        QVERIFY2(error.startsWith(QLatin1String("file is not a database (wrong password")), qPrintable(error));
    }
    {
        // The wrong key, then the right one, on one connection.
        QSqlDatabase db = QSqlDatabase::addDatabase(kDriver, QStringLiteral("retry"));
        db.setDatabaseName(path);
        QVERIFY(db.open());
        QSqlQuery q(db);
        QVERIFY(q.exec("PRAGMA key = \"" + wrong + "\""));
        QVERIFY(!q.exec(QStringLiteral("SELECT count(*) FROM t")));
        QVERIFY(q.exec("PRAGMA key = \"" + kRawKey + "\""));
        QVERIFY2(q.exec(QStringLiteral("SELECT count(*) FROM t")) && q.next(), qPrintable(q.lastError().text()));
        QCOMPARE(q.value(0).toInt(), 2);
    }
    QSqlDatabase::removeDatabase(QStringLiteral("retry"));
    const QStringList check = {QStringLiteral("PRAGMA key = \"") + kRawKey + QStringLiteral("\""),
                               QStringLiteral("SELECT count(*), sum(length(a)) FROM t"), QStringLiteral("PRAGMA quick_check")};
    const Answers a = ours(kDriver, path, check);
    QCOMPARE(a.value(1), QStringList{QStringLiteral("2\t100000")});
    QCOMPARE(a.value(2), QStringList{QStringLiteral("ok")});
    QString why;
    QVERIFY2(sameAnswers(check, a, theirs(path, check), &why), qPrintable(why));
}

// An encrypted file opened without a password opens, as with Qt's own
// SQLite driver; its first access fails with a text that says what it
// needs, and PRAGMA key on the same connection then reads it (after a
// wrong one too), as in SQLCipher.
void PragmaKeyTest::encryptedFileWithoutKey()
{
    const QString path = file(QStringLiteral("nokey.db"));
    QFile::remove(path);
    const QStringList make = {QStringLiteral("PRAGMA key = 'pass'"), QStringLiteral("CREATE TABLE t(a)"),
                              QStringLiteral("INSERT INTO t VALUES(42)")};
    QVERIFY(theirs(path, make).size() == make.size());
    const QByteArray before = readFile(path);
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(kDriver, QStringLiteral("nokey"));
        db.setDatabaseName(path);
        QVERIFY2(db.open(), qPrintable(db.lastError().text()));
        QSqlQuery q(db);
        QVERIFY(!q.exec(QStringLiteral("SELECT a FROM t")));
        QCOMPARE(message(q.lastError()), QStringLiteral("file is not a database (the file is not a plain SQLite "
                                                        "database: if it is encrypted, give its password or PRAGMA "
                                                        "key)"));
        QCOMPARE(q.lastError().nativeErrorCode(), QStringLiteral("26"));
        // A wrong key, and then the right one, on the same connection.
        QVERIFY(q.exec(QStringLiteral("PRAGMA key = 'bad'")));
        QVERIFY(!q.exec(QStringLiteral("SELECT a FROM t")));
        QVERIFY2(message(q.lastError()).startsWith(QLatin1String("file is not a database (wrong password")),
                 qPrintable(message(q.lastError())));
        QVERIFY(q.exec(QStringLiteral("PRAGMA key = 'pass'")));
        QVERIFY(q.exec(QStringLiteral("SELECT a FROM t")) && q.next());
        QCOMPARE(q.value(0).toInt(), 42);
    }
    QSqlDatabase::removeDatabase(QStringLiteral("nokey"));
    QCOMPARE(readFile(path), before);
}

// PRAGMA key and then PRAGMA cipher_migrate, as SQLCipher's documentation
// has it for a file of SQLCipher 3: the same answers as the reference's on
// a copy of the same file; a wrong key answers SQLite's code for it and
// leaves the file as it was.
void PragmaKeyTest::migrateAfterKey()
{
    const QString mine = file(QStringLiteral("migrate-ours.db"));
    const QString reference = file(QStringLiteral("migrate-reference.db"));
    QFile::remove(mine);
    QFile::remove(reference);
    QVERIFY(testutil::oracle(mine, QStringLiteral("pass"),
                             {QStringLiteral("CREATE TABLE t(a)"), QStringLiteral("INSERT INTO t VALUES('three')")},
                             nullptr, {QStringLiteral("--default-compat"), QStringLiteral("3")})
                .size() == 2);
    QVERIFY(QFile::copy(mine, reference));
    const QByteArray before = readFile(mine);
    const QStringList wrong = {QStringLiteral("PRAGMA key = 'wrong'"), QStringLiteral("PRAGMA cipher_migrate")};
    const Answers refused = ours(kDriver, mine, wrong);
    QCOMPARE(refused, theirs(reference, wrong));
    QCOMPARE(refused.value(1), QStringList{QStringLiteral("26")});
    QCOMPARE(readFile(mine), before);
    const QStringList program = {QStringLiteral("PRAGMA key = 'pass'"), QStringLiteral("PRAGMA cipher_migrate"),
                                 QStringLiteral("SELECT a FROM t"), QStringLiteral("PRAGMA kdf_iter"),
                                 QStringLiteral("PRAGMA cipher_page_size")};
    const Answers a = ours(kDriver, mine, program);
    QString why;
    QVERIFY2(sameAnswers(program, a, theirs(reference, program), &why), qPrintable(why));
    QCOMPARE(a.value(1), QStringList{QStringLiteral("0")});
    QCOMPARE(theirs(mine, {QStringLiteral("PRAGMA key = 'pass'"), QStringLiteral("SELECT a FROM t")}).value(1),
             QStringList{QStringLiteral("three")});
}

// What PRAGMA key refuses, in words that never hold the key.
void PragmaKeyTest::keyRefusals()
{
    const QString path = file(QStringLiteral("refusals.db"));
    QFile::remove(path);
    const struct {
        QStringList sql;
        QString error; // of the last statement
        QString options = QString();
    } cases[] = {
        {{QStringLiteral("PRAGMA key = 'secret-1'")},
         QStringLiteral("PRAGMA key needs a connection with a cache of its own, not a shared cache"),
         QStringLiteral("QSQLITE_ENABLE_SHARED_CACHE")},
        {{QStringLiteral("BEGIN"), QStringLiteral("SELECT count(*) FROM sqlite_master"),
          QStringLiteral("PRAGMA key = 'secret-1'")},
         QStringLiteral("PRAGMA key cannot be used while the database is in use (in a transaction, or in WAL "
                        "mode once read)")},
        {{QStringLiteral("ATTACH '") + file(QStringLiteral("refusals-aux.db")) + QStringLiteral("' AS aux"),
          QStringLiteral("PRAGMA aux.key = 'secret-1'")},
         QStringLiteral("PRAGMA key keys only the main database of a connection")},
        {{QStringLiteral("PRAGMA hexkey = 'abc'")}, QStringLiteral("PRAGMA hexkey needs an even number of "
                                                                   "hexadecimal digits")},
        {{QStringLiteral("PRAGMA hexkey = 'zz'")}, QStringLiteral("PRAGMA hexkey needs an even number of "
                                                                  "hexadecimal digits")},
        {{QStringLiteral("PRAGMA key = ''")}, QStringLiteral("PRAGMA key needs a key of one or more characters")},
        {{QStringLiteral("PRAGMA key = 'secret-1'"), QStringLiteral("CREATE TABLE t(a)"),
          QStringLiteral("PRAGMA key = 'secret-2'")},
         QStringLiteral("PRAGMA key: the database has its key already; to give another, open it again")},
        {{QStringLiteral("PRAGMA key = 'secret-1'"), QStringLiteral("PRAGMA cipher_hmac_algorithm = HMAC_MD5")},
         QStringLiteral("PRAGMA cipher_hmac_algorithm: invalid value")},
        {{QStringLiteral("PRAGMA key = 'secret-1'"), QStringLiteral("PRAGMA cipher_page_size = 1000")},
         QStringLiteral("PRAGMA cipher_page_size: the page size must be a power of two from 512 to 65536")},
    };
    for (const auto &c : cases) {
        QString error;
        ours(kDriver, path, c.sql, &error, c.options);
        QCOMPARE(error.left(c.error.size()), c.error);
        QVERIFY(!error.contains(QLatin1String("secret")));
    }
}

void PragmaKeyTest::plaintextHeaderOfANewFile_data()
{
    QTest::addColumn<bool>("byPragma"); // else by the connect option
    QTest::newRow("connect option") << false;
    QTest::newRow("PRAGMA after PRAGMA key") << true;
}

// A new file with a plaintext header and no salt told: created with a
// fresh salt that the file does not hold (PRAGMA cipher_salt tells it), and
// the connection goes on working on it, as in SQLCipher.
void PragmaKeyTest::plaintextHeaderOfANewFile()
{
    QFETCH(bool, byPragma);
    const QString path = file(QStringLiteral("header.db"));
    QFile::remove(path);
    QString salt;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(kDriver, QStringLiteral("header"));
        db.setDatabaseName(path);
        if (!byPragma) {
            db.setPassword(kRawKey);
            db.setConnectOptions(QStringLiteral("QSQLITE_CIPHER_PLAINTEXT_HEADER_SIZE=32"));
        }
        QVERIFY2(db.open(), qPrintable(db.lastError().text()));
        QSqlQuery q(db);
        if (byPragma) {
            QVERIFY(q.exec("PRAGMA key = \"" + kRawKey + "\""));
            QVERIFY(q.exec(QStringLiteral("PRAGMA cipher_plaintext_header_size = 32")));
        }
        for (const char *sql : {"CREATE TABLE t(a)", "INSERT INTO t VALUES(1)", "INSERT INTO t VALUES(2)",
                                "SELECT count(*) FROM t"})
            QVERIFY2(q.exec(QString::fromLatin1(sql)), qPrintable(QString::fromLatin1(sql) + ": " + q.lastError().text()));
        QVERIFY(q.next());
        QCOMPARE(q.value(0).toInt(), 2);
        QVERIFY(q.exec(QStringLiteral("PRAGMA cipher_salt")) && q.next());
        salt = q.value(0).toString();
        QCOMPARE(salt.size(), 32);
    }
    QSqlDatabase::removeDatabase(QStringLiteral("header"));
    QVERIFY(support::hasPlainHeader(path));
    const QStringList read = {"PRAGMA key = \"" + kRawKey + "\"", QStringLiteral("PRAGMA cipher_plaintext_header_size = 32"),
                              "PRAGMA cipher_salt = \"x'" + salt + "'\"", QStringLiteral("SELECT sum(a) FROM t")};
    QCOMPARE(theirs(path, read).value(3), QStringList{QStringLiteral("3")});
    QCOMPARE(ours(kDriver, path, read).value(3), QStringList{QStringLiteral("3")});
}

// A salt told for a new file without a plaintext header: an ordinary file
// whose first 16 bytes are that salt, as SQLCipher writes it.
void PragmaKeyTest::saltOfANewFile()
{
    const QString salt = QStringLiteral("00112233445566778899aabbccddeeff");
    const QString mine = file(QStringLiteral("salt-ours.db"));
    const QString reference = file(QStringLiteral("salt-reference.db"));
    QFile::remove(mine);
    QFile::remove(reference);
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(kDriver, QStringLiteral("salt"));
        db.setDatabaseName(mine);
        db.setPassword(kRawKey);
        db.setConnectOptions("QSQLITE_CIPHER_SALT=x'" + salt + "'");
        QVERIFY2(db.open(), qPrintable(db.lastError().text()));
        QSqlQuery q(db);
        QVERIFY(q.exec(QStringLiteral("CREATE TABLE t(a)")) && q.exec(QStringLiteral("INSERT INTO t VALUES(5)")));
    }
    QSqlDatabase::removeDatabase(QStringLiteral("salt"));
    const QStringList made = {"PRAGMA key = \"" + kRawKey + "\"", "PRAGMA cipher_salt = \"x'" + salt + "'\"",
                              QStringLiteral("CREATE TABLE t(a)"), QStringLiteral("INSERT INTO t VALUES(5)")};
    QVERIFY(theirs(reference, made).size() == made.size());
    for (const QString &path : {mine, reference})
        QCOMPARE(readFile(path).left(16).toHex(), salt.toLatin1());
    const QStringList read = {"PRAGMA key = \"" + kRawKey + "\"", QStringLiteral("SELECT a FROM t"),
                              QStringLiteral("PRAGMA cipher_salt")};
    QCOMPARE(theirs(mine, read), ours(kDriver, reference, read));
}

// A salt told that is not the file's: the file does not open with it (as
// in SQLCipher), with a text that says so, and is left as it was.
void PragmaKeyTest::wrongSaltTold()
{
    const QString other = QStringLiteral("ffeeddccbbaa99887766554433221100");
    const QString ordinary = file(QStringLiteral("wrongsalt.db"));
    const QString header = file(QStringLiteral("wrongsalt-header.db"));
    QFile::remove(ordinary);
    QFile::remove(header);
    QVERIFY(theirs(ordinary, {"PRAGMA key = \"" + kRawKey + "\"", QStringLiteral("CREATE TABLE t(a)")}).size() == 2);
    QVERIFY(theirs(header, {"PRAGMA key = \"" + kRawKey + "\"", QStringLiteral("PRAGMA cipher_plaintext_header_size = 32"),
                            QStringLiteral("CREATE TABLE t(a)")})
                .size() == 3);
    const struct {
        QString path;
        QString options;
        QString error;
    } cases[] = {
        {ordinary, "QSQLITE_CIPHER_SALT=x'" + other + "'", QStringLiteral("the file starts with another salt than the one given")},
        {header, "QSQLITE_CIPHER_PLAINTEXT_HEADER_SIZE=32; QSQLITE_CIPHER_SALT=x'" + other + "'",
         QStringLiteral("wrong password")},
        {header, "QSQLITE_CIPHER_SALT=x'" + other + "'", QStringLiteral("wrong password")},
    };
    for (const auto &c : cases) {
        const QByteArray before = readFile(c.path);
        {
            QSqlDatabase db = QSqlDatabase::addDatabase(kDriver, QStringLiteral("wrongsalt"));
            db.setDatabaseName(c.path);
            db.setPassword(kRawKey);
            db.setConnectOptions(c.options);
            QVERIFY(!db.open());
            QVERIFY2(db.lastError().databaseText().startsWith(QLatin1String("file is not a database (") + c.error),
                     qPrintable(c.options + ": " + db.lastError().databaseText()));
        }
        QSqlDatabase::removeDatabase(QStringLiteral("wrongsalt"));
        // The same by the pragmas, at the first access.
        QString error;
        ours(kDriver, c.path,
             {"PRAGMA key = \"" + kRawKey + "\"",
              c.options.contains(QLatin1String("HEADER")) ? QStringLiteral("PRAGMA cipher_plaintext_header_size = 32")
                                                          : QStringLiteral("PRAGMA cipher_use_hmac = ON"),
              "PRAGMA cipher_salt = \"x'" + other + "'\"", QStringLiteral("SELECT count(*) FROM t")},
             &error);
        QVERIFY2(error.startsWith(QLatin1String("file is not a database (") + c.error), qPrintable(error));
        QCOMPARE(readFile(c.path), before);
    }
}

// A file of version 4 with a plaintext header whose page 1 was altered
// where its HMAC lies: a raw key (whose encryption key no profile changes)
// must not read it under a profile without HMAC, which would leave every
// page unauthenticated (the header in the clear passes any check of it).
void PragmaKeyTest::alteredPageOneWithRawKey()
{
    const QString path = file(QStringLiteral("altered.db"));
    QFile::remove(path);
    const Answers made = theirs(path, {"PRAGMA key = \"" + kRawKey + "\"",
                                       QStringLiteral("PRAGMA cipher_plaintext_header_size = 32"),
                                       QStringLiteral("CREATE TABLE t(a)"), QStringLiteral("INSERT INTO t VALUES('x')"),
                                       QStringLiteral("PRAGMA cipher_salt")});
    QCOMPARE(made.size(), 5);
    const QString salt = made.at(4).value(0);
    QByteArray bytes = readFile(path);
    bytes[4095] = char(bytes[4095] ^ 1);
    QVERIFY(support::writeFile(path, bytes));
    const QString told = "QSQLITE_CIPHER_PLAINTEXT_HEADER_SIZE=32; QSQLITE_CIPHER_SALT=x'" + salt + "'";
    for (const QString &options : {told, told + QStringLiteral("; QSQLITE_CIPHER_PAGE_SIZE=4096")}) {
        {
            QSqlDatabase db = QSqlDatabase::addDatabase(kDriver, QStringLiteral("altered"));
            db.setDatabaseName(path);
            db.setPassword(kRawKey);
            db.setConnectOptions(options);
            QVERIFY(!db.open());
            QVERIFY2(db.lastError().databaseText().startsWith(QLatin1String("file is not a database (wrong password")),
                     qPrintable(db.lastError().databaseText()));
        }
        QSqlDatabase::removeDatabase(QStringLiteral("altered"));
    }
    QCOMPARE(readFile(path), bytes);
}

QTEST_GUILESS_MAIN(PragmaKeyTest)
#include "tst_pragmakey.moc"
