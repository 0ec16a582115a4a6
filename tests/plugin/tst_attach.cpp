// The files that a connection of the SQLITECIPHER driver makes or attaches
// besides its own: ATTACH with and without KEY, with literal and bound
// values, VACUUM INTO, on encrypted and plain connections; and the pragmas
// that report or try to set the cipher's settings. What each leaves on disk
// is read with the reference engine (encrypted files) or Debian's sqlite3
// shell (plain ones), and behaves as the reference engine has it.

#include "support.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QtTest>

#include <mutex>
#include <thread>
#include <vector>

using support::hasPlainHeader;
using support::readFile;
using support::reference;

namespace {

const QString kDriver = QStringLiteral("SQLITECIPHER");
// SQLite's own VFS of the platform, which a file: URI can name.
#ifdef Q_OS_WIN
const QString kSystemVfs = QStringLiteral("win32");
#else
// Rows write @vfs-none for the variant without locks, which becomes unix-none here and win32-none
// on Windows, both names that SQLite registers.
const QString kSystemVfs = QStringLiteral("unix");
#endif
// Has three uses in the rows: the password of the main connection, the key of a target file, and
// the key expected to open the result.
const QString kMainKey = QStringLiteral("main pw");

QString failure(const QSqlError &error)
{
    return error.text() + QStringLiteral(" [") + error.nativeErrorCode() + QLatin1Char(']');
}

// A macro, since a failing QVERIFY2 returns from the function it stands in; from a helper function
// it would return to a test that goes on. It fits only functions that return void, and it names
// query twice, so pass a plain variable.
#define EXEC(query, sql) QVERIFY2((query).exec(sql), qPrintable(failure((query).lastError())))

} // namespace

// Qt Test runs initTestCase once, then each test, once per row where it has a _data function, with
// cleanup after each run. The folder is shared by all of them, so a test must pick new file names,
// remove the old file or be able to reopen it.
class AttachTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();
    void attachedFiles_data();
    void attachedFiles();
    void cipherSettings_data();
    void cipherSettings();
    void cipherSettingsOnPlainConnection();
    void threadsEndWithAPlanLeft();
    void noKeyInErrorTexts_data();
    void noKeyInErrorTexts();

private:
    QSqlDatabase open(const QString &path, const QString &password);

    QTemporaryDir m_dir;
};

void AttachTest::initTestCase()
{
    QVERIFY(m_dir.isValid());
    // Goes before the first question about drivers, so that the plug-in under test is on Qt's
    // search path when drivers are looked up. A check that fails in this slot makes Qt Test skip
    // the tests.
    QCoreApplication::addLibraryPath(support::pluginParent());
    QVERIFY(QSqlDatabase::isDriverAvailable(kDriver));
    QVERIFY2(QFileInfo::exists(QStringLiteral(TARNEL_ORACLE)), "the reference engine's script is missing");
}

// Runs after each data row, also when a check has returned early and left its connection open. By
// then the test's local QSqlDatabase and QSqlQuery objects are gone, so removal finds no handle in
// use, and open() can take the name main again.
void AttachTest::cleanup()
{
    for (const QString &name : QSqlDatabase::connectionNames())
        QSqlDatabase::removeDatabase(name);
}

// Gives back the connection even when it did not open, since a QVERIFY cannot stand in a function
// that returns a value: callers check isOpen() themselves, and the warning tells why it failed.
// The connection name is fixed, so a test can hold one such connection at a time.
QSqlDatabase AttachTest::open(const QString &path, const QString &password)
{
    QSqlDatabase db = QSqlDatabase::addDatabase(kDriver, QStringLiteral("main"));
    db.setDatabaseName(path);
    db.setPassword(password);
    if (!db.open())
        qWarning("%s", qPrintable(db.lastError().text()));
    return db;
}

// Each row is one statement run on a new main database against one target file. For example,
// target k, KEY 'k' and after k mean: the reference engine makes the file under k, the driver
// attaches it and adds a row, and the reference engine must then read the old and the new row
// under k.
void AttachTest::attachedFiles_data()
{
    QTest::addColumn<QString>("mainKey");     // empty: a plain connection
    QTest::addColumn<QString>("target");      // missing, plain, or the key the reference encrypted it with
    QTest::addColumn<QString>("statement");   // @f: the target's path, @vfs: SQLite's VFS of the platform
    QTest::addColumn<QVariantList>("bound");  // positional values; @f as a value: the path
    QTest::addColumn<QString>("error");       // empty: succeeds; else the end of the error text
    QTest::addColumn<QString>("after");       // plain, absent, unchanged, or the key that opens it
    QTest::addColumn<bool>("mainSalt");       // the file starts with the main database's salt

    // Stands for two things by column: as mainKey a plain connection, as error a statement that
    // must succeed.
    const QString none;
    const QVariantList unbound;
    const QString notADb = QStringLiteral("file is not a database");
    const QString badKey = QStringLiteral("(the KEY of an ATTACH must be a string or blob literal, NULL, or a bound "
                                          "text or blob value)");
    const QString plain = QStringLiteral("plain");
    const QVariant f = QStringLiteral("@f");

    // The connection has a password of its own, so a result that opens under k shows that KEY goes
    // before the main key.
    QTest::newRow("KEY, new file") << kMainKey << "missing" << "ATTACH '@f' AS a KEY 'k'" << unbound << none << "k" << false;
    QTest::newRow("KEY, its own key") << kMainKey << "k" << "ATTACH '@f' AS a KEY 'k'" << unbound << none << "k" << false;
    // Differs from the file's key in case alone: keys are compared as bytes, and a failed attach
    // must leave the file as it was.
    QTest::newRow("KEY, wrong key") << kMainKey << "k" << "ATTACH '@f' AS a KEY 'K'" << unbound << notADb << "unchanged"
                                    << false;
    // The word KEY appears twice, first as the schema's name. The key is what follows the second
    // one, here in double quotes.
    QTest::newRow("KEY, a schema named key") << kMainKey << "missing" << "ATTACH DATABASE '@f' AS key KEY \"k\""
                                             << unbound << none << "k" << false;
    // The KEY 'z' in the trailing comment must not count: the file has to open under k.
    QTest::newRow("KEY as a bare name, comments") << kMainKey << "missing" << "/* x */ ATTACH '@f' AS a KEY k -- KEY 'z'"
                                                  << unbound << none << "k" << false;
    QTest::newRow("KEY, lower case after blanks") << kMainKey << "missing" << "\n\t attach '@f' as a key 'k'" << unbound
                                                  << none << "k" << false;
    // The blob's two bytes are the UTF-8 text kk, so the reference engine opens the file with that
    // as its password.
    QTest::newRow("KEY as a blob") << kMainKey << "missing" << "ATTACH '@f' AS a KEY x'6b6b'" << unbound << none << "kk"
                                   << false;
    // Without a KEY a new file takes over the main database's key and its salt with it, hence the
    // true in the last column.
    QTest::newRow("no KEY, new file") << kMainKey << "missing" << "ATTACH '@f' AS a" << unbound << none << kMainKey << true;
    // NULL counts as no KEY at all, unlike the empty string further down, which asks for a plain
    // file.
    QTest::newRow("KEY NULL, new file") << kMainKey << "missing" << "ATTACH '@f' AS a KEY NULL" << unbound << none
                                        << kMainKey << true;
    // The reference engine made this file apart from the main database, with another salt. The
    // same password therefore derives another key, and the one taken over from the main database
    // does not fit.
    QTest::newRow("no KEY, the main password but its own salt") << kMainKey << kMainKey << "ATTACH '@f' AS a" << unbound
                                                                << notADb << "unchanged" << false;
    // The main key applies here as well, so a plain file is refused rather than quietly attached
    // beside encrypted data.
    QTest::newRow("no KEY, plain file") << kMainKey << "plain" << "ATTACH '@f' AS a" << unbound << notADb << "unchanged"
                                        << false;
    // An empty KEY turns encryption off for this file alone, even though the main database is
    // encrypted.
    QTest::newRow("empty KEY, new file") << kMainKey << "missing" << "ATTACH '@f' AS a KEY ''" << unbound << none << plain
                                         << false;
    QTest::newRow("empty KEY, plain file") << kMainKey << "plain" << "ATTACH '@f' AS a KEY ''" << unbound << none << plain
                                           << false;
    QTest::newRow("empty KEY, encrypted file") << kMainKey << "k" << "ATTACH '@f' AS a KEY ''" << unbound << notADb
                                               << "unchanged" << false;
    // The apostrophe would end a literal in the statement's text; a bound value reaches the engine
    // without any quoting.
    QTest::newRow("bound file and key") << kMainKey << "missing" << "ATTACH ? AS a KEY ?" << QVariantList{f, "it's k"}
                                        << none << "it's k" << false;
    QTest::newRow("bound key, existing file") << kMainKey << "k" << "ATTACH '@f' AS a KEY :key" << QVariantList{"k"}
                                              << none << "k" << false;
    QTest::newRow("bound blob key") << kMainKey << "missing" << "ATTACH ? AS a KEY ?"
                                    << QVariantList{f, QByteArray("kk")} << none << "kk" << false;
    // This row and the next differ only in NULL against an empty string, yet the first gives an
    // encrypted file and the second a plain one. The test must keep that difference when it binds
    // the values.
    QTest::newRow("bound NULL key") << kMainKey << "missing" << "ATTACH ? AS a KEY ?"
                                    << QVariantList{f, QVariant(QMetaType(QMetaType::QString))} << none << kMainKey << true;
    QTest::newRow("bound empty key") << kMainKey << "missing" << "ATTACH ? AS a KEY ?" << QVariantList{f, QString("")}
                                     << none << plain << false;
    // A bound key is used whole, NUL and all, as the reference engine uses
    // it (a text as its UTF-8 bytes, the same as a blob of them).
    const QString nulInside = QString::fromUtf8("ab\0s3cr3t", 9);
    // The length is given because the conversion would otherwise stop at the NUL and yield an
    // empty key: 1 NUL and 6 characters make 7, as 2, 1 and 6 make 9 above.
    const QString nulFirst = QString::fromUtf8("\0s3cr3t", 7);
    QTest::newRow("bound text key holding a NUL") << kMainKey << "missing" << "ATTACH ? AS a KEY ?"
                                                   << QVariantList{f, nulInside} << none << nulInside << false;
    QTest::newRow("bound text key starting with a NUL") << kMainKey << "missing" << "ATTACH ? AS a KEY ?"
                                                         << QVariantList{f, nulFirst} << none << nulFirst << false;
    // The key goes in as a blob and the file is read back under the text: both must lead to the
    // same key.
    QTest::newRow("bound blob key holding a NUL") << kMainKey << "missing" << "ATTACH ? AS a KEY ?"
                                                   << QVariantList{f, nulInside.toUtf8()} << none << nulInside << false;
    QTest::newRow("bound blob key starting with a NUL") << kMainKey << "missing" << "ATTACH ? AS a KEY :k"
                                                         << QVariantList{f, nulFirst.toUtf8()} << none << nulFirst
                                                         << false;
    // The target's key is ab, just what would be left if the bound key were cut at its NUL.
    // Opening the file would prove such a cut, so the attach has to fail.
    QTest::newRow("bound key holding a NUL, file under the part before it")
        << kMainKey << "ab" << "ATTACH ? AS a KEY ?" << QVariantList{f, nulInside} << notADb << "unchanged" << false;
    // Cut at its leading NUL this key would be empty, and the result a plain file; reading it
    // under the whole key rules that out.
    QTest::newRow("bound key holding a NUL, on a plain connection") << none << "missing" << "ATTACH ? AS a KEY ?"
                                                                    << QVariantList{f, nulFirst} << none << nulFirst
                                                                    << false;
    // The integer is not turned into the text 12 but refused, and before the target file is made.
    QTest::newRow("bound number as key") << kMainKey << "missing" << "ATTACH ? AS a KEY ?" << QVariantList{f, 12} << badKey
                                         << "absent" << false;
    // Would come to kk if it were evaluated. An expression is refused for its form, whatever its
    // value.
    QTest::newRow("KEY as an expression") << kMainKey << "missing" << "ATTACH '@f' AS a KEY 'k' || 'k'" << unbound
                                          << badKey << "absent" << false;
    // Looks like the bare name k that is accepted above, but SQL gives this word a value of its
    // own, so it counts as an expression.
    QTest::newRow("KEY as the current date") << kMainKey << "missing" << "ATTACH '@f' AS a KEY CURRENT_DATE" << unbound
                                             << badKey << "absent" << false;
    // The statement has no place for a KEY, so the copy takes the key and the salt of the main
    // database.
    QTest::newRow("VACUUM INTO") << kMainKey << "missing" << "VACUUM INTO '@f'" << unbound << none << kMainKey << true;
    QTest::newRow("VACUUM INTO, lower case after blanks") << kMainKey << "missing" << "\r\n  vacuum into '@f'" << unbound
                                                          << none << kMainKey << true;
    QTest::newRow("VACUUM INTO, bound") << kMainKey << "missing" << "VACUUM INTO ?" << QVariantList{f} << none << kMainKey
                                        << true;

    // A file: URI that names another VFS would open the file past the
    // cipher: refused on an encrypted connection and with a KEY, before any
    // file is made; the cipher's own VFS is honoured.
    const QString otherVfs = QStringLiteral("(a file: URI that names another VFS would bypass the cipher)");
    // Expected where the file name is itself an expression: what it names cannot be told from the
    // statement, so its form is refused.
    const QString fileForms = QStringLiteral("(the file name must be a string literal, a name or a bound value "
                                             "where the file is encrypted)");
    QTest::newRow("URI naming the system VFS") << kMainKey << "missing" << "ATTACH 'file:@f?vfs=@vfs' AS a KEY 'k'"
                                             << unbound << otherVfs << "absent" << false;
    // Expands to unix-none on Linux: the refusal must cover other VFS names than the platform's
    // default. With mode=rwc the file would be created if the URI got through.
    QTest::newRow("URI naming the system VFS without locks, no KEY") << kMainKey << "missing" << "ATTACH 'file:@f?mode=rwc&vfs=@vfs-none' AS a"
                                                  << unbound << otherVfs << "absent" << false;
    // Refused although an empty KEY asks for a plain file: on an encrypted connection another VFS
    // is not accepted for any KEY tried here.
    QTest::newRow("URI naming the system VFS, empty KEY") << kMainKey << "missing" << "ATTACH 'file:@f?vfs=@vfs' AS a KEY ''"
                                                        << unbound << otherVfs << "absent" << false;
    // The comment stands before the first keyword, so the statement must still be recognised as an
    // ATTACH behind it.
    QTest::newRow("URI naming the system VFS, after a comment") << kMainKey << "missing"
                                                              << "-- x\nATTACH 'file:@f?vfs=@vfs' AS a KEY 'k'"
                                                              << unbound << otherVfs << "absent" << false;
    // SQLite decodes escapes in a URI's parameters, and %76 is the letter v: the name reads vfs
    // only after decoding.
    QTest::newRow("URI naming the system VFS in escapes") << kMainKey << "missing" << "ATTACH 'file:@f?%76fs=@vfs' AS a"
                                                        << unbound << otherVfs << "absent" << false;
    QTest::newRow("bound URI naming the system VFS") << kMainKey << "missing" << "ATTACH ? AS a KEY ?"
                                                   << QVariantList{"file:@f?vfs=@vfs", "k"} << otherVfs << "absent"
                                                   << false;
    // SQLite reads a blob as text where it needs a file name, so the URI must be examined in this
    // type too.
    QTest::newRow("URI naming the system VFS as a blob") << kMainKey << "missing" << "ATTACH ? AS a KEY 'k'"
                                                       << QVariantList{QByteArray("file:@f?vfs=@vfs")} << otherVfs
                                                       << "absent" << false;
    // Neither half is a URI with a full vfs parameter; they become one only when the expression is
    // evaluated.
    QTest::newRow("URI built by an expression") << kMainKey << "missing" << "ATTACH 'file:@f?vfs=' || '@vfs' AS a"
                                                << unbound << fileForms << "absent" << false;
    // The counterpart to the refusals above: a vfs parameter is allowed as such when it names the
    // VFS that encrypts.
    QTest::newRow("URI naming the cipher's VFS") << kMainKey << "missing" << "ATTACH 'file:@f?vfs=tarnel' AS a KEY 'k'"
                                                 << unbound << none << "k" << false;
    QTest::newRow("VACUUM INTO a URI naming the system VFS") << kMainKey << "missing" << "VACUUM INTO 'file:@f?vfs=@vfs'"
                                                           << unbound << otherVfs << "absent" << false;
    // Names the schema between VACUUM and INTO, so the file name is not at the same place as in
    // the row before.
    QTest::newRow("VACUUM INTO a bound URI naming the system VFS without locks") << kMainKey << "missing" << "VACUUM main INTO ?"
                                                              << QVariantList{"file:@f?vfs=@vfs-none"} << otherVfs
                                                              << "absent" << false;
    QTest::newRow("VACUUM INTO an expression") << kMainKey << "missing" << "VACUUM INTO 'file:@f?vfs=' || '@vfs'"
                                               << unbound << fileForms << "absent" << false;
    // Neither the connection nor the statement has a key, so there is no encryption to go around
    // and the URI is accepted.
    QTest::newRow("plain connection, URI naming the system VFS") << none << "missing" << "ATTACH 'file:@f?vfs=@vfs' AS a"
                                                               << unbound << none << plain << false;
    QTest::newRow("plain connection, VACUUM INTO a URI naming the system VFS")
        << none << "missing" << "VACUUM INTO 'file:@f?vfs=@vfs'" << unbound << none << plain << false;
    // Here the KEY alone brings the refusal: the file is meant to be encrypted, though the
    // connection is plain.
    QTest::newRow("plain connection, URI naming the system VFS, KEY") << none << "missing"
                                                                    << "ATTACH 'file:@f?vfs=@vfs' AS a KEY 'k'"
                                                                    << unbound << otherVfs << "absent" << false;

    QTest::newRow("plain connection, no KEY") << none << "missing" << "ATTACH '@f' AS a" << unbound << none << plain << false;
    // A key belongs to the file and not to the connection: a plain main database can have an
    // encrypted one attached.
    QTest::newRow("plain connection, KEY") << none << "missing" << "ATTACH '@f' AS a KEY 'k'" << unbound << none << "k"
                                           << false;
    QTest::newRow("plain connection, empty KEY") << none << "plain" << "ATTACH '@f' AS a KEY ''" << unbound << none << plain
                                                 << false;
    QTest::newRow("plain connection, VACUUM INTO") << none << "missing" << "VACUUM INTO '@f'" << unbound << none << plain
                                                   << false;
}

// Makes the target with an outside engine, runs the row's statement through the driver, closes the
// connection and only then judges the file. The early returns at the end matter: after absent or
// unchanged there is no new content to read.
void AttachTest::attachedFiles()
{
    QFETCH(QString, mainKey);
    QFETCH(QString, target);
    QFETCH(QString, statement);
    QFETCH(QVariantList, bound);
    QFETCH(QString, error);
    QFETCH(QString, after);
    QFETCH(bool, mainSalt);

    // Lives on from row to row, so that each row gets its own pair, main1.db with other1.db, then
    // main2.db with other2.db, and does not meet files of earlier rows in the shared folder.
    static int serial = 0;
    const QString mainPath = m_dir.filePath(QStringLiteral("main%1.db").arg(++serial));
    const QString path = m_dir.filePath(QStringLiteral("other%1.db").arg(serial));
    const QStringList content = {QStringLiteral("CREATE TABLE t(a)"), QStringLiteral("INSERT INTO t VALUES('old')")};
    if (target == QLatin1String("plain")) {
        const support::Rows made = support::plainSqlite(path, {content.join(QLatin1Char(';'))});
        QVERIFY2(made.ok, qPrintable(made.error));
    } else if (target != QLatin1String("missing")) {
        const support::Rows made = reference(path, target, content);
        QVERIFY2(made.ok, qPrintable(made.error));
    }
    // Taken before the driver touches anything. The rows that end in unchanged all start with an
    // existing target, so the later comparison is between real contents.
    const QByteArray before = readFile(path);

    // Trimmed and without regard to case, since one row starts with blank lines and writes vacuum
    // in lower case. The flag decides which table is read back: a copy holds m, an attached file
    // t.
    const bool vacuum = statement.trimmed().startsWith(QLatin1String("VACUUM"), Qt::CaseInsensitive);
    {
        // The block ends the life of the query and the connection before the files are read below.
        QSqlDatabase db = open(mainPath, mainKey);
        QVERIFY(db.isOpen());
        QSqlQuery q(db);
        // Writes to the main file, which puts its salt on disk for the comparison at the end and
        // gives VACUUM INTO a row to copy.
        EXEC(q, QStringLiteral("CREATE TABLE m(v)"));
        EXEC(q, QStringLiteral("INSERT INTO m VALUES('from main')"));
        QString sql = statement;
        sql.replace(QLatin1String("@f"), path).replace(QLatin1String("@vfs"), kSystemVfs);
        // Has to succeed for the refused rows as well: their statements compile, and the refusal
        // comes when they are executed.
        QVERIFY(q.prepare(sql));
        for (QVariant value : bound) {
            // A null is left alone: made into a string and back, the variant would no longer be
            // null, and the row for a bound NULL would bind an empty key, which means a plain
            // file.
            if (value.typeId() == QMetaType::QString && !value.isNull())
                value = value.toString().replace(QLatin1String("@f"), path).replace(QLatin1String("@vfs"), kSystemVfs);
            else if (value.typeId() == QMetaType::QByteArray)
                value = value.toByteArray().replace("@f", path.toUtf8()).replace("@vfs", kSystemVfs.toUtf8());
            // Values of other types arrive here untouched, so the 12 of the number row is bound as
            // an integer.
            q.addBindValue(value);
        }
        const bool ok = q.exec();
        if (!error.isEmpty()) {
            QVERIFY(!ok);
            // Compares the end alone, which leaves room for a general text in front of the reason,
            // such as the one about the database that cannot be attached.
            QVERIFY2(q.lastError().databaseText().endsWith(error), qPrintable(q.lastError().databaseText()));
        } else {
            QVERIFY2(ok, qPrintable(failure(q.lastError())));
            if (!vacuum) {
                // One row attaches under the name key. The search minds case and the blanks around
                // it, so the lower-case row, with its schema a, does not match. The name is quoted
                // below because key is also a word of the grammar.
                const QString schema = statement.contains(QLatin1String(" AS key ")) ? QStringLiteral("key")
                                                                                       : QStringLiteral("a");
                // A target made beforehand already has t and a new one does not. The insert then
                // makes the driver write to the file in both cases, so writing under the key is
                // tested and not just opening.
                EXEC(q, QStringLiteral("CREATE TABLE IF NOT EXISTS \"%1\".t(a)").arg(schema));
                EXEC(q, QStringLiteral("INSERT INTO \"%1\".t VALUES('new')").arg(schema));
            }
        }
        // Lets go of the statement first, since one that is still active could keep the database
        // busy when the connection is closed.
        q.finish();
        db.close();
    }

    // Holds for refused statements: not even an empty file may be left behind.
    if (after == QLatin1String("absent")) {
        QVERIFY(!QFileInfo::exists(path));
        return;
    }
    if (after == QLatin1String("unchanged")) {
        QCOMPARE(readFile(path), before);
        return;
    }
    // Folds the rows into one value, because the readers give back one text per row: old and new
    // come out as old,new.
    const QString query = vacuum ? QStringLiteral("SELECT group_concat(v) FROM m")
                                 : QStringLiteral("SELECT group_concat(a) FROM t");
    const QString expected = vacuum ? QStringLiteral("from main")
                                    : (target == QLatin1String("missing") ? QStringLiteral("new") : QStringLiteral("old,new"));
    if (after == QLatin1String("plain")) {
        QVERIFY(hasPlainHeader(path));
        const support::Rows read = support::plainSqlite(path, {query});
        QVERIFY2(read.ok, qPrintable(read.error));
        QCOMPARE(read.results.at(0), QStringList{expected});
    } else {
        QVERIFY(!hasPlainHeader(path));
        // The schema's text stands in every plain copy; three bytes of a row
        // could turn up in cipher text by chance.
        QVERIFY(!readFile(path).contains("CREATE TABLE"));
        // The check goes first and the query second, so results 0 and 1 belong to them in that
        // order. The first must be an empty list, as the check reports failures only.
        const support::Rows read = reference(path, after, {QStringLiteral("PRAGMA cipher_integrity_check"), query});
        QVERIFY2(read.ok, qPrintable(read.error));
        QCOMPARE(read.results.at(0), QStringList());
        QCOMPARE(read.results.at(1), QStringList{expected});
        // The first 16 bytes of an encrypted file are its salt. Comparing the outcome with
        // mainSalt tests both ways: a file without a KEY must share the main salt, one with its
        // own KEY must not.
        QCOMPARE(readFile(path).left(16) == readFile(mainPath).left(16), mainSalt);
    }
}

// The settings answer one row each, as the reference engine answers for
// the same file (cipher_version names this engine instead); setting one to
// its own value is accepted, any other value refused.
void AttachTest::cipherSettings_data()
{
    QTest::addColumn<QString>("statement");
    QTest::addColumn<QString>("error"); // empty: accepted

    const QString none;
    // Builds the whole expected text, as the test compares it in full. The second argument is the
    // value in force and not the refused one: for kdf_iter = 1000 the text says that it is 256000.
    auto fixed = [](const char *name, const char *value) {
        return QStringLiteral("PRAGMA %1 cannot be changed on this database: it is %2, fixed by the file's format")
            .arg(QLatin1String(name), QLatin1String(value));
    };
    QTest::newRow("page size, same") << "PRAGMA cipher_page_size = 4096" << none;
    QTest::newRow("page size, other") << "PRAGMA cipher_page_size = 1024" << fixed("cipher_page_size", "4096");
    // The number is given as a string and must be accepted like the bare number.
    QTest::newRow("iterations, same") << "PRAGMA kdf_iter = '256000'" << none;
    QTest::newRow("iterations, other") << "PRAGMA kdf_iter = 1000" << fixed("kdf_iter", "256000");
    QTest::newRow("compatibility, same") << "PRAGMA cipher_compatibility = 4" << none;
    QTest::newRow("compatibility, other") << "PRAGMA cipher_compatibility = 3" << fixed("cipher_compatibility", "4");
    QTest::newRow("HMAC, on") << "PRAGMA cipher_use_hmac = ON" << none;
    // The row sets OFF, yet the text shows 1: the setting is reported as a number, and ON above
    // counts as the same value.
    QTest::newRow("HMAC, off") << "PRAGMA cipher_use_hmac = OFF" << fixed("cipher_use_hmac", "1");
    QTest::newRow("HMAC algorithm, other") << "PRAGMA cipher_hmac_algorithm = HMAC_SHA1"
                                           << fixed("cipher_hmac_algorithm", "HMAC_SHA512");
    // Written in lower case, so the name of an algorithm must be matched without regard to case.
    QTest::newRow("KDF algorithm, same") << "PRAGMA cipher_kdf_algorithm = pbkdf2_hmac_sha512" << none;
    QTest::newRow("plaintext header") << "PRAGMA cipher_plaintext_header_size = 32"
                                      << fixed("cipher_plaintext_header_size", "0");
    // SQLCipher ignores a value given to cipher_version.
    QTest::newRow("version") << "PRAGMA cipher_version = '5'" << none;
    QTest::newRow("deprecated, other") << "PRAGMA fast_kdf_iter = 5"
                                       << "PRAGMA fast_kdf_iter is deprecated and cannot be changed: this engine "
                                          "always uses 2";
    QTest::newRow("a name SQLCipher does not have") << "PRAGMA cipher_trace = OFF"
                                                    << "PRAGMA cipher_trace is not supported by this engine";
}

void AttachTest::cipherSettings()
{
    QFETCH(QString, statement);
    QFETCH(QString, error);
    const QString path = m_dir.filePath(QStringLiteral("settings.db"));
    // The settings are the file's, whatever its key: a raw key derives none.
    const QString key = testutil::rawKey(0x5e);
    // The path is the same for each row, and the CREATE TABLE below would fail on a file that
    // already has t.
    QFile::remove(path);
    const support::Rows made = reference(path, key, {QStringLiteral("CREATE TABLE t(a)")});
    QVERIFY2(made.ok, qPrintable(made.error));

    const QStringList reads = {QStringLiteral("cipher_page_size"), QStringLiteral("kdf_iter"),
                               QStringLiteral("cipher_hmac_algorithm"), QStringLiteral("cipher_kdf_algorithm"),
                               QStringLiteral("cipher_use_hmac"), QStringLiteral("cipher_plaintext_header_size")};
    QStringList sqls;
    for (const QString &name : reads)
        sqls << QStringLiteral("PRAGMA ") + name;
    // Asked before the driver opens the file, so the two engines do not have it open together. Its
    // results keep the order of reads, which lets one index serve both lists in the loop.
    const support::Rows theirs = reference(path, key, sqls);
    QVERIFY2(theirs.ok, qPrintable(theirs.error));

    QSqlDatabase db = open(path, key);
    QVERIFY(db.isOpen());
    QSqlQuery q(db);
    for (int i = 0; i < reads.size(); ++i) {
        EXEC(q, sqls.at(i));
        QStringList ours;
        while (q.next())
            ours << q.value(0).toString();
        QCOMPARE(ours, theirs.results.at(i));
        // Needed beside the comparison: two empty lists would be equal as well.
        QCOMPARE(ours.size(), 1);
    }
    EXEC(q, QStringLiteral("PRAGMA cipher_version"));
    QVERIFY(q.next());
    QCOMPARE(q.value(0).toString(), QStringLiteral("4.0.0 tarnel"));

    const bool ok = q.exec(statement);
    // Checks both directions at once: a row with a text must fail and a row without one must
    // succeed.
    QCOMPARE(ok, error.isEmpty());
    if (!ok)
        QCOMPARE(q.lastError().databaseText(), error);
    // Nothing changed: the file still opens as it did.
    EXEC(q, QStringLiteral("SELECT count(*) FROM t"));
}

// A plain connection has no cipher settings to report or to change.
void AttachTest::cipherSettingsOnPlainConnection()
{
    const QString path = m_dir.filePath(QStringLiteral("plain-settings.db"));
    QSqlDatabase db = open(path, QString());
    QVERIFY(db.isOpen());
    QSqlQuery q(db);
    EXEC(q, QStringLiteral("PRAGMA cipher_page_size"));
    // Reading a setting is no error here; the statement runs and gives no row.
    QVERIFY(!q.next());
    EXEC(q, QStringLiteral("PRAGMA kdf_iter"));
    QVERIFY(!q.next());
    EXEC(q, QStringLiteral("PRAGMA cipher_version"));
    // The version describes the engine and not the file, so it answers on a plain connection too.
    QVERIFY(q.next());
    QVERIFY(!q.exec(QStringLiteral("PRAGMA cipher_page_size = 1024")));
    QCOMPARE(q.lastError().databaseText(), QStringLiteral("the database is not encrypted"));
}

// Threads whose last statement was an ATTACH that failed before it opened
// its file, many at once, end cleanly (on Windows an emulated thread_local
// once freed the thread's plan before it was wiped, crashing another
// thread).
void AttachTest::threadsEndWithAPlanLeft()
{
    // Makes 32 threads in all, of which eight at a time may be ending together.
    constexpr int kRounds = 4;
    constexpr int kThreads = 8;
    QStringList errors;
    // Guards errors, which the workers share. They collect texts rather than use QVERIFY, which
    // would only leave the lambda and not the test.
    std::mutex mutex;
    for (int round = 0; round < kRounds; ++round) {
        std::vector<std::thread> workers;
        for (int i = 0; i < kThreads; ++i) {
            // The numbers are captured by value because the loops move on while the threads run.
            // The rest goes by reference, which holds as the threads are joined before those
            // variables end.
            workers.emplace_back([&, round, i] {
                // Connection names are shared by the whole process, and each connection must be
                // used in the thread that made it. So each worker adds, uses and removes one of
                // its own, such as plan-1-3.
                const QString name = QStringLiteral("plan-%1-%2").arg(round).arg(i);
                QString problem;
                {
                    QSqlDatabase db = QSqlDatabase::addDatabase(kDriver, name);
                    db.setDatabaseName(m_dir.filePath(name + QStringLiteral(".db")));
                    db.setPassword(kMainKey);
                    QSqlQuery q(db);
                    // The chain stops at the first step that goes wrong. Its last step must fail,
                    // and for the right reason: the name main is taken on any connection, so
                    // another error would mean that the case was not reached.
                    if (!db.open())
                        problem = QStringLiteral("open: ") + failure(db.lastError());
                    else if (!q.exec(QStringLiteral("CREATE TABLE t(x)")))
                        problem = QStringLiteral("create: ") + failure(q.lastError());
                    else if (q.exec(QStringLiteral("ATTACH '%1' AS main KEY 'other pw'")
                                        .arg(m_dir.filePath(name + QStringLiteral("-a.db")))))
                        problem = QStringLiteral("an ATTACH under the name main succeeded");
                    else if (!q.lastError().text().contains(QStringLiteral("already in use")))
                        problem = QStringLiteral("attach: ") + failure(q.lastError());
                }
                // Comes after the inner block, since a connection must have no QSqlDatabase or
                // QSqlQuery left when it is removed.
                QSqlDatabase::removeDatabase(name);
                if (!problem.isEmpty()) {
                    std::lock_guard<std::mutex> lock(mutex);
                    errors << name + QStringLiteral(": ") + problem;
                }
            });
        }
        // Each round ends before the next begins, and the list of errors can be read without the
        // lock afterwards.
        for (std::thread &worker : workers)
            worker.join();
    }
    QVERIFY2(errors.isEmpty(), qPrintable(errors.join(QLatin1Char('\n'))));
}

// No error text holds a key, whatever shape the statement that carries it
// has; the text still says what is wrong in general terms.
void AttachTest::noKeyInErrorTexts_data()
{
    QTest::addColumn<QString>("statement"); // @f: a file in the test's folder
    QTest::addColumn<QVariantList>("bound");
    QTest::addColumn<QString>("error"); // the database text

    const QVariantList unbound;
    // Only the kind of the error is filled in. SQLite's own message would quote the piece of the
    // statement it stumbled over, which in these rows is the key.
    const QString hidden = QStringLiteral("the statement cannot be compiled: %1 (its text is not shown: it may hold "
                                          "a password)");
    const QString token = hidden.arg(QLatin1String("unrecognized token"));
    const QString syntax = hidden.arg(QLatin1String("syntax error"));
    QTest::newRow("ATTACH, string cut short") << "ATTACH '@f' AS a KEY 'TopSecret42" << unbound << token;
    QTest::newRow("ATTACH, blob of no hex digits") << "ATTACH '@f' AS a KEY x'TopSecret42'" << unbound << token;
    // Holds no readable word, which is why the test also looks for the digits themselves.
    QTest::newRow("ATTACH, blob cut short") << "ATTACH '@f' AS a KEY X'546f70536563726574" << unbound << token;
    QTest::newRow("ATTACH, quoted name cut short") << "ATTACH '@f' AS a KEY \"TopSecret42" << unbound << token;
    QTest::newRow("ATTACH, bracketed name cut short") << "ATTACH '@f' AS a KEY [TopSecret42" << unbound << token;
    QTest::newRow("ATTACH, backquoted name cut short") << "ATTACH '@f' AS a KEY `TopSecret42" << unbound << token;
    // The comments hold a k on either side of KEY, and the line break ends the second one: the
    // token cut short starts on the next line.
    QTest::newRow("ATTACH, comments around the key") << "ATTACH '@f' AS a /* k */ KEY -- k\n'TopSecret42" << unbound
                                                     << token;
    QTest::newRow("ATTACH, no KEY before the key") << "ATTACH '@f' AS a 'TopSecret42" << unbound << token;
    // The key itself is well formed here; the word after it is what the parser would quote as the
    // place of the error.
    QTest::newRow("ATTACH, a word after the key") << "ATTACH '@f' AS a KEY 'TopSecret42' TopSecret42" << unbound
                                                  << syntax;
    QTest::newRow("ATTACH, the key as a column") << "ATTACH '@f' AS a KEY 'k' || TopSecret42" << unbound
                                                 << hidden.arg(QLatin1String("no such column"));
    QTest::newRow("ATTACH, the key in a function") << "ATTACH '@f' AS a KEY TopSecret42('x')" << unbound
                                                   << hidden.arg(QLatin1String("no such function"));
    // The input ends too early, and the text for that quotes nothing, so it is passed on as it is.
    QTest::newRow("ATTACH, no key after KEY") << "ATTACH '@f' AS a KEY" << unbound
                                              << QStringLiteral("incomplete input");
    // If the function ran, its own error would quote the bad path, which is the key. The expected
    // text speaks of the form of the KEY alone.
    QTest::newRow("ATTACH, the key in an expression that fails")
        << "ATTACH '@f' AS a KEY json_extract('{}', 'TopSecret42')" << unbound
        << "cannot attach the database (the KEY of an ATTACH must be a string or blob literal, NULL, or a bound text "
           "or blob value)";
    // Compiles and then fails on execution, unlike the rows cut short, so it takes the other way
    // through the test.
    QTest::newRow("ATTACH, bound key, the name in use") << "ATTACH '@f' AS main KEY ?" << QVariantList{"TopSecret42"}
                                                        << "database main is already in use";
    QTest::newRow("PRAGMA key, string cut short") << "PRAGMA key = 'TopSecret42" << unbound << token;
    QTest::newRow("PRAGMA rekey, a word after the key") << "PRAGMA rekey = 'TopSecret42' TopSecret42" << unbound
                                                        << syntax;
    QTest::newRow("PRAGMA \"hexkey\", quoted name cut short") << "PRAGMA \"hexkey\" = \"TopSecret42" << unbound << token;
    QTest::newRow("PRAGMA key, a bare key and a word") << "PRAGMA key = TopSecret42 TopSecret42" << unbound << syntax;
    // The string is closed and only the bracket is missing, so this ends as incomplete input and
    // not as a bad token.
    QTest::newRow("PRAGMA key, in parentheses cut short") << "PRAGMA key('TopSecret42'" << unbound
                                                          << QStringLiteral("incomplete input");
}

void AttachTest::noKeyInErrorTexts()
{
    QFETCH(QString, statement);
    QFETCH(QVariantList, bound);
    QFETCH(QString, error);
    // Named after the row, so the check below that no file was made is about this row's statement.
    // Blanks in the tag become hyphens.
    const QString path = m_dir.filePath(QStringLiteral("secret-%1.db").arg(QTest::currentDataTag()).replace(' ', '-'));
    // All rows reopen this one file under the same key; the first creates it.
    QSqlDatabase db = open(m_dir.filePath(QStringLiteral("texts.db")), kMainKey);
    QVERIFY(db.isOpen());
    QSqlQuery q(db);
    // Passes when either step fails. If prepare fails, the right side is not run; if it succeeds,
    // the lambda binds the values and executes, which must fail. The statement is copied first
    // because replace changes the string it is called on.
    QVERIFY(!q.prepare(QString(statement).replace(QLatin1String("@f"), path)) || [&] {
        for (const QVariant &value : bound)
            q.addBindValue(value);
        return !q.exec();
    }());
    const QSqlError e = q.lastError();
    QCOMPARE(e.databaseText(), error);
    // Goes through each text an application could show or log, not only the one compared above.
    for (const QString &text : {e.text(), e.databaseText(), e.driverText(), e.nativeErrorCode()}) {
        // Looks for the word without its number and in any case, so that a shortened or changed
        // copy of the key is found too.
        QVERIFY2(!text.contains(QLatin1String("TopSecret"), Qt::CaseInsensitive), qPrintable(text));
        QVERIFY2(!text.contains(QLatin1String("546f70536563726574"), Qt::CaseInsensitive), qPrintable(text));
    }
    QVERIFY(!QFileInfo::exists(path));
    // The connection goes on.
    QVERIFY2(q.exec(QStringLiteral("SELECT count(*) FROM sqlite_schema")), qPrintable(failure(q.lastError())));
}

// Supplies a main() with a QCoreApplication and no GUI. The moc file is included below because the
// Q_OBJECT class is declared in this source file and not in a header.
QTEST_GUILESS_MAIN(AttachTest)
#include "tst_attach.moc"
