// Interoperability with the reference engine (and, for the older profile,
// Debian's sqlcipher shell): files written here open there and back, with
// the same content; raw keys, hot journals and WALs cross over too; wrong
// keys fail everywhere.
#include "format/codec.h"
#include "testutil.h"

#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

using namespace testutil;

namespace {

// Content that uses many parts of the file format. The 5000-character text and the 9000-byte blob
// are longer than a 4096-byte page and need overflow pages, w is a table without rowid, and ri is
// an index. w is filled before the bulk rows, which leaves it with just k1, k2 and k3. The DELETE
// at the end frees pages. randomblob makes each new file different, so a test has to read its
// expected rows back from a file and cannot hold them as constants.
const QString kContent = QStringLiteral(R"(
CREATE TABLE r(a INTEGER, b TEXT, c BLOB);
INSERT INTO r VALUES (1, 'plain', x'00'), (2, 'ünï©ødé 密码 🙂', randomblob(100)),
  (3, printf('%.5000c', 'x'), zeroblob(9000));
CREATE TABLE w(k TEXT PRIMARY KEY, v) WITHOUT ROWID;
INSERT INTO w SELECT 'k' || a, b FROM r;
CREATE INDEX ri ON r(b);
)") + fillRows(600, QStringLiteral("INSERT INTO r SELECT n + 10, 'row ' || n, randomblob(200) FROM c;")) + QStringLiteral(R"(
DELETE FROM r WHERE a BETWEEN 100 AND 400;
)");

// The same rows, as both engines print them.
const QStringList kChecks = {
    QStringLiteral("SELECT rowid, a, hex(b), hex(c) FROM r ORDER BY rowid"),
    QStringLiteral("SELECT k, hex(v) FROM w ORDER BY k"),
    QStringLiteral("SELECT name, sql FROM sqlite_schema ORDER BY name"),
    QStringLiteral("PRAGMA journal_mode"),
};

// Rows of the reference engine (arrays of values, in column order) as
// tab-joined lines, the way Db::run gives ours.
QStringList flatten(const QJsonArray &rows)
{
    // Rows become lines that can be compared as strings with what Db::run gives. A JSON null
    // becomes the word NULL, which keeps it apart from an empty string.
    QStringList out;
    for (const QJsonValue &row : rows) {
        QStringList cells;
        // JSON has one number type, so integers arrive here as doubles too. The 17 digits matter:
        // with the default of six, an application_id of 1234567 would print as 1.23457e+06 and no
        // longer match the other engine's text.
        for (const QJsonValue &v : row.toArray())
            cells << (v.isNull() ? QStringLiteral("NULL")
                      : v.isDouble() ? QString::number(v.toDouble(), 'g', 17)
                                     : v.toString());
        out << cells.join('\t');
    }
    return out;
}

// Adds --arrays, which flatten relies on: the answer holds one entry for each statement, each
// entry an array of rows, each row an array of values in column order. Tests that need column
// names call oracle directly without that option. The options are taken by value because the
// append changes them.
QJsonArray reference(const QString &path, const QString &key, const QStringList &sql, QString *error = nullptr,
                     QStringList options = {})
{
    return oracle(path, key, sql, error, options << QStringLiteral("--arrays"));
}

// Each statement's text goes in front of its rows. That keeps the rows of neighbouring checks
// apart and shows in a failed comparison which check the differing line belongs to. theirsOf must
// build the same layout, or nothing would ever match.
QStringList oursOf(const Db &db, const QStringList &checks)
{
    QStringList out;
    for (const QString &sql : checks)
        out << sql << db.run(sql);
    return out;
}

// All checks run in one call of the reference engine, and result i belongs to checks[i]. A result
// missing at the end reads as an empty array, which shows up in the comparison as a check without
// rows.
QStringList theirsOf(const QString &path, const QString &key, const QStringList &checks,
                     const QStringList &options = {})
{
    const QJsonArray results = reference(path, key, checks, nullptr, options);
    QStringList out;
    for (int i = 0; i < checks.size(); ++i)
        out << checks[i] << flatten(results.at(i).toArray());
    return out;
}

QStringList ours(const Db &db)
{
    return oursOf(db, kChecks);
}

QStringList theirs(const QString &path, const QString &key)
{
    return theirsOf(path, key, kChecks);
}

// 32 hex digits repeated twice give the 64 digits of a raw key inside x'...'.
// rawKeyWithSaltSetsTheSalt cuts the closing quote off this text to append a salt, so the quote
// has to stay the last character.
QString rawKey()
{
    return QStringLiteral("x'%1'").arg(QStringLiteral("0f1e2d3c4b5a69788796a5b4c3d2e1f0").repeated(2));
}

} // namespace

class TestInterop : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void writtenHereReadThere_data();
    void writtenHereReadThere();
    void writtenThereReadHere_data();
    void writtenThereReadHere();
    void rawKeyWithSaltSetsTheSalt();
    void olderProfileWithDebianShell_data();
    void olderProfileWithDebianShell();
    void wrongKeysFailEverywhere();
    void hotJournalsCrossOver_data();
    void hotJournalsCrossOver();
    void pagesOfAReferenceFile();
    void keyOperationsOnReferenceFiles();
    void migrateMovesOlderFilesToVersion4_data();
    void migrateMovesOlderFilesToVersion4();
    void migrateRefusesWithTheFileUntouched();
    void exportCopiesIntoAttachedDatabase();
    void exportRefusesAsTheReferenceDoes_data();
    void exportRefusesAsTheReferenceDoes();
    void pragmasAnswerAsTheReference_data();
    void pragmasAnswerAsTheReference();
    void pragmasWhereWeDiffer();
    void integrityCheckFindsEveryBadPage();
    void defaultsShapeNewConnections();
    void filesOfOtherSettings_data();
    void filesOfOtherSettings();
    void pragmaKeyOnAnOpenWithoutSecret();
    void pragmaRekeyInTheEngine_data();
    void pragmaRekeyInTheEngine();
};

// When a check fails in initTestCase, Qt Test skips all the test functions, so a missing reference
// program gives one clear failure. The sqlcipher and sqlite3 shells are not looked for here; a
// test that needs one fails by itself.
void TestInterop::initTestCase()
{
    // One SQL statement per text keeps the reference's output line-aligned.
    QVERIFY(QFileInfo::exists(QStringLiteral(TARNEL_ORACLE)));
}

// setup is put directly in front of kContent, so a setup that is not empty has to end with a
// semicolon. The last key has quotes and characters outside ASCII in it: it only works in both
// directions if both sides turn the text into the same key bytes.
void TestInterop::writtenHereReadThere_data()
{
    QTest::addColumn<QString>("setup");
    QTest::addColumn<QString>("key");
    QTest::newRow("passphrase") << QString() << QStringLiteral("secret");
    QTest::newRow("WAL mode") << QStringLiteral("PRAGMA journal_mode=WAL;") << QStringLiteral("secret");
    QTest::newRow("raw key") << QString() << rawKey();
    QTest::newRow("quotes and Chinese") << QString() << QStringLiteral("it's '密码'");
}

void TestInterop::writtenHereReadThere()
{
    QFETCH(QString, setup);
    QFETCH(QString, key);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("here.db"));
    // Declared outside the block because it has to outlive the connection: the rows are read
    // through the open connection, and the reference engine comes to the file only after the block
    // has ended.
    QStringList mine;
    {
        Db db;
        QVERIFY(Db::open(path, key, &db).ok());
        db.run(setup + kContent);
        // Makes sure of the precondition that the DELETE, which covers 301 values of a, really
        // left free pages in the file. Without them the checks below would say nothing about how
        // such pages are written.
        QVERIFY(db.one(QStringLiteral("PRAGMA freelist_count")).toInt() > 0);
        mine = ours(db);
    }
    QCOMPARE(theirs(path, key), mine);
    // The two checks look at different things. cipher_integrity_check verifies the HMAC of the
    // pages and gives no row when all pass; integrity_check reads the decrypted structure and
    // gives the single row ok.
    const QJsonArray checks = reference(path, key, {QStringLiteral("PRAGMA cipher_integrity_check"),
                                                 QStringLiteral("PRAGMA integrity_check")});
    QCOMPARE(checks.at(0).toArray().size(), 0);
    QCOMPARE(flatten(checks.at(1).toArray()), QStringList{QStringLiteral("ok")});
}

void TestInterop::writtenThereReadHere_data()
{
    // Both directions run over the same rows, so a key or setup added there is tried with either
    // engine as the writer.
    writtenHereReadThere_data();
}

void TestInterop::writtenThereReadHere()
{
    QFETCH(QString, setup);
    QFETCH(QString, key);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("there.db"));
    QStringList statements;
    // The reference engine takes one statement per text, so the script is cut at every semicolon
    // and blank pieces are dropped. This works only while no literal and no trigger body in
    // kContent or setup holds a semicolon; one inside would be cut into two broken statements.
    for (const QString &s : (setup + kContent).split(';'))
        if (!s.trimmed().isEmpty())
            statements << s;
    reference(path, key, statements);
    // What the reference engine reads back from its own file is the expectation, since the random
    // blobs are not known beforehand.
    const QStringList expected = theirs(path, key);
    Db db;
    QVERIFY(Db::open(path, key, &db).ok());
    QCOMPARE(db.one(QStringLiteral("PRAGMA integrity_check")), QStringLiteral("ok"));
    QCOMPARE(ours(db), expected);
    // And the other way again: a write here, read there.
    db.run(QStringLiteral("INSERT INTO w VALUES ('added here', 1)"));
    // The connection ends before the other engine reads. In the WAL row this matters most: the
    // last connection to close normally moves the WAL's content into the main file.
    db.close();
    QCOMPARE(flatten(reference(path, key, {QStringLiteral("SELECT v FROM w WHERE k = 'added here'")}).at(0).toArray()),
             QStringList{"1"});
}

// A raw key with its salt makes the file's salt, in both engines.
void TestInterop::rawKeyWithSaltSetsTheSalt()
{
    QTemporaryDir dir;
    const QString salt = QStringLiteral("00112233445566778899aabbccddeeff");
    // Dropping the closing quote from the raw key and adding 32 salt digits and a new quote gives
    // x'...' with 64 + 32 = 96 digits, the form that carries key and salt together.
    const QString key = rawKey().chopped(1) + salt + "'";
    const QString here = dir.filePath(QStringLiteral("here.db"));
    const QString there = dir.filePath(QStringLiteral("there.db"));
    {
        Db db;
        QVERIFY(Db::open(here, key, &db).ok());
        db.run(QStringLiteral("CREATE TABLE t(x); INSERT INTO t VALUES ('salted');"));
    }
    reference(there, key, {QStringLiteral("CREATE TABLE t(x)"), QStringLiteral("INSERT INTO t VALUES ('salted')")});
    // The salt lies unencrypted in the first 16 bytes of the file, where a plain database has its
    // header text. Its 16 bytes print as the same 32 hex digits that the key named, whichever
    // engine made the file.
    for (const QString &path : {here, there})
        QCOMPARE(readFile(path).left(16).toHex(), salt.toLatin1());
    QCOMPARE(flatten(reference(here, key, {QStringLiteral("SELECT x FROM t")}).at(0).toArray()), QStringList{"salted"});
    Db db;
    QVERIFY(Db::open(there, key, &db).ok());
    QCOMPARE(db.one(QStringLiteral("SELECT x FROM t")), QStringLiteral("salted"));
    // The raw key alone opens the file too: its salt is in the file.
    db.close();
    QVERIFY(Db::open(there, rawKey(), &db).ok());
}

void TestInterop::olderProfileWithDebianShell_data()
{
    QTest::addColumn<QString>("encoding");
    QTest::newRow("UTF-8") << QStringLiteral("UTF-8");
    // The reference engine is built without UTF-16 databases; the shell
    // reads and writes them.
    QTest::newRow("UTF-16") << QStringLiteral("UTF-16le");
}

// Debian's sqlcipher 3.4.1 writes the older profile; it is found without
// being named, and files written here in that profile open there.
void TestInterop::olderProfileWithDebianShell()
{
    QFETCH(QString, encoding);
    QTemporaryDir dir;
    // From here to the end of the test this path hides the helper function theirs.
    const QString theirs = dir.filePath(QStringLiteral("old.db"));
    const QString mine = dir.filePath(QStringLiteral("mine.db"));
    // The encoding comes before CREATE TABLE because SQLite fixes it once the database has
    // content. Both placeholders are filled by one call of arg, so text put in for the first is
    // not searched for the second.
    const QString create = QStringLiteral("PRAGMA encoding='%1'; CREATE TABLE t(x); INSERT INTO t VALUES ('%2');");
    Run r = runProcess(QStringLiteral("sqlcipher"),
                       {theirs, "PRAGMA key='old key'; " + create.arg(encoding, QStringLiteral("from 3.4 ✓"))});
    QCOMPARE(r.exitCode, 0);
    {
        Db db;
        QVERIFY(Db::open(theirs, QStringLiteral("old key"), &db).ok());
        QCOMPARE(db.one(QStringLiteral("SELECT x FROM t")), QStringLiteral("from 3.4 ✓"));
        QCOMPARE(db.one(QStringLiteral("PRAGMA encoding")), encoding);
        // The open above named no profile. 1024 is the page size of the older one, against 4096 in
        // version 4, so this answer shows which profile was found.
        QCOMPARE(db.one(QStringLiteral("PRAGMA page_size")), QStringLiteral("1024"));
        db.run(QStringLiteral("INSERT INTO t VALUES ('from here ✓')"));
    }
    {
        Db db;
        // For a new file there is nothing to recognise a profile from, so the older one has to be
        // named.
        QVERIFY(Db::open(mine, QStringLiteral("old key"), &db, tarnel::ProfileId::V3).ok());
        db.run(create.arg(encoding, QStringLiteral("written here ✓")));
    }
    // The shell must read both its own row and the one added by our connection, in that order.
    r = runProcess(QStringLiteral("sqlcipher"), {theirs, QStringLiteral("PRAGMA key='old key'; SELECT x FROM t;")});
    QCOMPARE(QString::fromUtf8(r.out), QStringLiteral("from 3.4 ✓\nfrom here ✓\n"));
    // The whole output is compared. A line printed by cipher_integrity_check would come before the
    // encoding and make the comparison fail.
    r = runProcess(QStringLiteral("sqlcipher"), {mine, QStringLiteral("PRAGMA key='old key'; PRAGMA cipher_integrity_check;"
                                                                     " PRAGMA encoding; SELECT x FROM t;")});
    QCOMPARE(QString::fromUtf8(r.out), encoding + QStringLiteral("\nwritten here ✓\n"));
    if (encoding == QLatin1String("UTF-8")) {
        // The reference engine reads it in its compatibility mode.
        QCOMPARE(flatten(reference(mine, QStringLiteral("old key"), {QStringLiteral("SELECT x FROM t")}, nullptr,
                                   {QStringLiteral("--compat"), QStringLiteral("3")}).at(0).toArray()),
                 QStringList{QStringLiteral("written here ✓")});
    }
}

void TestInterop::wrongKeysFailEverywhere()
{
    // Three files are tried: one of our own in version 4, one of the reference engine, and one of
    // the 3.4.1 shell. Each gets a table, because a database that was never written to has no page
    // that a wrong key could fail on.
    QTemporaryDir dir;
    const QString here = dir.filePath(QStringLiteral("here.db"));
    const QString there = dir.filePath(QStringLiteral("there.db"));
    const QString old = dir.filePath(QStringLiteral("old.db"));
    {
        Db db;
        QVERIFY(Db::open(here, QStringLiteral("right"), &db).ok());
        db.run(QStringLiteral("CREATE TABLE t(x)"));
    }
    reference(there, QStringLiteral("right"), {QStringLiteral("CREATE TABLE t(x)")});
    runProcess(QStringLiteral("sqlcipher"), {old, QStringLiteral("PRAGMA key='right'; CREATE TABLE t(x);")});

    QString error;
    reference(here, QStringLiteral("wrong"), {QStringLiteral("SELECT * FROM t")}, &error);
    QVERIFY2(error.contains(QLatin1String("file is not a database")), qPrintable(error));
    reference(here, rawKey(), {QStringLiteral("SELECT * FROM t")}, &error);
    QVERIFY(error.contains(QLatin1String("file is not a database")));
    for (const QString &path : {there, old}) {
        // The second key is the right one without its last letter, which a comparison that stops
        // early would accept. The third has the raw form, which is used without the derivation
        // that a password goes through.
        for (const QString &key : {QStringLiteral("wrong"), QStringLiteral("righ"), rawKey()}) {
            Db db;
            const tarnel::Error e = Db::open(path, key, &db);
            // Code and message are the same for both profiles, since with a wrong key nothing
            // tells which profile the file has. The text names the path and possible causes and
            // does not contain the key that was tried.
            QCOMPARE(e.code, SQLITE_NOTADB);
            QCOMPARE(QString::fromStdString(e.message),
                     "cannot open " + path + ": file is not a database (wrong password, or the file uses settings other than SQLCipher's defaults)");
        }
    }
    const QString here3 = dir.filePath(QStringLiteral("here3.db"));
    {
        Db db;
        QVERIFY(Db::open(here3, QStringLiteral("right"), &db, tarnel::ProfileId::V3).ok());
        db.run(QStringLiteral("CREATE TABLE t(x)"));
    }
    const Run r = runProcess(QStringLiteral("sqlcipher"), {here3, QStringLiteral("PRAGMA key='wrong'; SELECT * FROM t;")});
    // The SQLite inside the 3.4.1 shell words SQLITE_NOTADB differently from the newer reference
    // engine, hence another text than above. The rejected file is one written here in the older
    // profile.
    QVERIFY2(r.err.contains("file is encrypted or is not a database"), r.err.constData());
}

void TestInterop::hotJournalsCrossOver_data()
{
    QTest::addColumn<QString>("mode");
    QTest::addColumn<bool>("writtenThere");
    // Decides which state recovery must give. In the rollback journal rows nothing was committed
    // after the setup, so the rows from before the crash must come back. In the WAL rows an update
    // was committed first and must survive, while the open transaction behind it must not.
    QTest::addColumn<bool>("commitsFirst");
    QTest::newRow("their journal, recovered here") << "DELETE" << true << false;
    QTest::newRow("their WAL, recovered here") << "WAL" << true << true;
    QTest::newRow("our journal, recovered there") << "DELETE" << false << false;
    QTest::newRow("our WAL, recovered there") << "WAL" << false << true;
}

// A writer killed in the middle of a transaction leaves a hot journal (or a
// WAL with committed frames): the other engine recovers the same state.
void TestInterop::hotJournalsCrossOver()
{
    QFETCH(QString, mode);
    QFETCH(bool, writtenThere);
    QFETCH(bool, commitsFirst);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("hot.db"));
    const QString key = rawKey();
    // This part runs to its end in a connection of its own, so the file is complete before the
    // writer that gets killed opens it.
    QStringList setup{QStringLiteral("PRAGMA journal_mode=%1").arg(mode),
                      QStringLiteral("CREATE TABLE t(id INTEGER PRIMARY KEY, v)"),
                      fillRows(1500, QStringLiteral("INSERT INTO t SELECT n, randomblob(300) FROM c"))};
    // With a cache of five pages, the update of 1500 rows of 300 bytes, some 450,000 bytes, does
    // not fit in memory. SQLite has to write changed pages out before the commit, and that leaves
    // something to roll back. Turning automatic checkpoints off keeps the committed frames in the
    // WAL. cache_size and wal_autocheckpoint belong to a connection, so they have to be set in the
    // writer and not in the setup.
    QStringList writer{QStringLiteral("PRAGMA cache_size=5"), QStringLiteral("PRAGMA wal_autocheckpoint=0")};
    if (commitsFirst)
        writer << QStringLiteral("UPDATE t SET v = 'committed ' || id WHERE id % 7 = 0");
    // The list ends inside the transaction: !crash is not SQL but the word on which the program
    // running the statements dies. A COMMIT or an orderly close before it would clear the journal
    // away and leave nothing to recover.
    writer << QStringLiteral("BEGIN") << QStringLiteral("UPDATE t SET v = randomblob(300)") << QStringLiteral("!crash");

    // Only every seventh row counts here, the ones that the committed update changes. Both the
    // number and length of the values and their full content go in. The order inside group_concat
    // is that of the scan, which goes up by id; the expected list further down is built in the
    // same order.
    const QString digest = QStringLiteral("SELECT count(*), sum(length(v)), group_concat(hex(v)) FROM t WHERE id % 7 = 0");
    QString expected;
    if (writtenThere) {
        reference(path, key, setup);
        // Read before the writer starts, so this is the state a rolled back journal must lead to.
        // For the WAL rows it is replaced below.
        expected = flatten(reference(path, key, {digest}).at(0).toArray()).join('\n');
        // The writer is meant to die, so its error text is collected here and not looked at.
        QString killed;
        reference(path, key, writer, &killed);
    } else {
        Db db;
        QVERIFY(Db::open(path, key, &db).ok());
        db.run(setup.join(';'));
        expected = db.one(digest);
        // Our connection ends before the writer starts, so that the killed process is the only one
        // that had the file open and nobody tidies up its journal.
        db.close();
        // The exit code is not looked at, as the process does not end normally. Whether it left
        // what the test needs is checked next.
        runProcess(QStringLiteral(TARNEL_TNSQL), QStringList{QStringLiteral("-k"), key, path} + writer);
    }
    // Without this check the test could pass with nothing to recover, for example if the writer
    // had never started or had closed the file properly.
    QVERIFY(QFileInfo::exists(path + (mode == "WAL" ? "-wal" : "-journal")));
    if (commitsFirst) {
        // The committed update is what recovery must bring back.
        QStringList rows;
        int length = 0;
        // Computes what the digest gives after the committed update. The ids 7, 14 and so on up to
        // 1498 are 214 rows. Each value is 10 characters and the digits of its id, as in committed
        // 7 with 11, which makes 2140 + 699 = 2839 characters in all. The hex is in upper case
        // because SQLite's hex() prints it so.
        for (int id = 7; id <= 1500; id += 7) {
            const QString value = QStringLiteral("committed %1").arg(id);
            rows << QString::fromLatin1(value.toUtf8().toHex().toUpper());
            length += value.size();
        }
        expected = QStringLiteral("%1\t%2\t%3").arg(rows.size()).arg(length).arg(rows.join(','));
    }
    if (writtenThere) {
        Db db;
        // Recovery is not asked for by name: SQLite does it when the first read finds the journal
        // or WAL that was left. The integrity check comes before the digest, so a half restored
        // file is reported as damage and not as a difference in a long line.
        QVERIFY(Db::open(path, key, &db).ok());
        QCOMPARE(db.one(QStringLiteral("PRAGMA integrity_check")), QStringLiteral("ok"));
        QCOMPARE(db.one(digest), expected);
    } else {
        const QJsonArray r = reference(path, key, {QStringLiteral("PRAGMA integrity_check"), digest});
        QCOMPARE(flatten(r.at(0).toArray()), QStringList{"ok"});
        QCOMPARE(flatten(r.at(1).toArray()).join('\n'), expected);
    }
}

// Known answers: pages the reference engine wrote decrypt with the codec
// alone, into the SQLite pages they must be.
void TestInterop::pagesOfAReferenceFile()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("kat.db"));
    reference(path, QStringLiteral("kat"), {QStringLiteral("CREATE TABLE t(x)"),
                                         QStringLiteral("INSERT INTO t VALUES ('known answer')")});
    const QByteArray file = readFile(path);
    // Two whole pages: the first has the header and schema, the second is the table's only page.
    // The offsets used below depend on this size.
    QCOMPARE(file.size(), 8192);
    const tarnel::Secret secret("kat", 3);
    // Keys::derive takes the salt from the start of the file, so the pointer has to lead to at
    // least its 16 bytes. Only the codec and the key derivation take part in this test; neither
    // the VFS nor SQLite opens the file on our side.
    tarnel::KeysPtr keys = tarnel::Keys::derive(secret, tarnel::CipherSettings::get(tarnel::ProfileId::V4),
                                               reinterpret_cast<const uint8_t *>(file.constData()));
    tarnel::PageCodec codec(keys);
    QByteArray page(4096, 0);
    auto *out = reinterpret_cast<uint8_t *>(page.data());
    QVERIFY(codec.decrypt(1, reinterpret_cast<const uint8_t *>(file.constData()), out));
    // The length of 16 takes in the zero byte after the 15 characters, which is part of SQLite's
    // header. On disk the salt stands in this place, so the codec has to put the header back.
    QCOMPARE(page.left(16), QByteArray("SQLite format 3", 16));
    QCOMPARE(page.mid(16, 2).toHex(), QByteArray("1000")); // page size 4096
    QCOMPARE(int(uchar(page.at(20))), 80);                  // reserved bytes
    QCOMPARE(page.mid(28, 4).toHex(), QByteArray("00000002")); // two pages
    QVERIFY(codec.decrypt(2, reinterpret_cast<const uint8_t *>(file.constData()) + 4096, out));
    QVERIFY(page.contains("known answer"));
    // The bytes of page 2 are sound, but the HMAC also covers the page number. Offered as page 1
    // they must be refused; otherwise pages could change places in the file unnoticed.
    QVERIFY(!codec.decrypt(1, reinterpret_cast<const uint8_t *>(file.constData()) + 4096, out));
}

// Files the reference engine made decrypt and re-key here; what the key
// operations write opens there.
void TestInterop::keyOperationsOnReferenceFiles()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("ops.db"));
    // The rowids 5 and 9 leave gaps, and user_version lies in the file header. Both would change
    // if a key operation copied rows into a fresh database without taking care of them.
    reference(path, QStringLiteral("one"), {QStringLiteral("PRAGMA user_version = 77"), QStringLiteral("CREATE TABLE t(x)"),
                                         QStringLiteral("INSERT INTO t(rowid, x) VALUES (5, 'a'), (9, 'b')")});
    const QString rows = QStringLiteral("SELECT rowid, x FROM t ORDER BY rowid");
    // The second argument of Secret is the length in bytes without the closing zero: 3 for one and
    // two, 5 for three below. The three operations work on the same file one after another, so
    // each starts from what the one before it wrote.
    QVERIFY(tarnel::rekeyFile(str(path), tarnel::Secret("one", 3), tarnel::Secret("two", 3)).ok());
    QCOMPARE(flatten(reference(path, QStringLiteral("two"), {rows}).at(0).toArray()), (QStringList{"5\ta", "9\tb"}));
    QVERIFY(tarnel::decryptFile(str(path), tarnel::Secret("two", 3)).ok());
    // The sqlite3 shell knows nothing of encryption, so its reading the file shows that decryption
    // left an ordinary database. It separates columns with a bar where the helpers use a tab.
    QCOMPARE(runProcess(QStringLiteral("sqlite3"), {path, rows + "; PRAGMA user_version;"}).out,
             QByteArray("5|a\n9|b\n77\n"));
    QVERIFY(tarnel::encryptFile(str(path), tarnel::Secret("three", 5)).ok());
    // Encrypting the plain file gives one the reference engine opens with the password alone. The
    // empty answer to cipher_integrity_check says that no page fails its HMAC.
    const QJsonArray r = reference(path, QStringLiteral("three"),
                                {rows, QStringLiteral("PRAGMA user_version"), QStringLiteral("PRAGMA cipher_integrity_check")});
    QCOMPARE(flatten(r.at(0).toArray()), (QStringList{"5\ta", "9\tb"}));
    QCOMPARE(flatten(r.at(1).toArray()), QStringList{"77"});
    QCOMPARE(r.at(2).toArray().size(), 0);
}

namespace {

// What a move between profiles must keep: rowids with gaps, an index, a
// table without rowid, and the header values.
const QStringList kOldContent = {
    QStringLiteral("PRAGMA user_version = 41"),
    QStringLiteral("PRAGMA application_id = 1234567"),
    QStringLiteral("CREATE TABLE t(x)"),
    QStringLiteral("INSERT INTO t(rowid, x) VALUES (1, 'one'), (3, 'three'), (7, 'seven ✓')"),
    QStringLiteral("CREATE INDEX tx ON t(x)"),
    QStringLiteral("CREATE TABLE w(k TEXT PRIMARY KEY, v) WITHOUT ROWID"),
    QStringLiteral("INSERT INTO w VALUES ('a', randomblob(3000)), ('b', 2)"),
};
// These run before and after a move, on either engine, and must give the same lines. journal_mode
// is among them because a file in WAL mode has to be in WAL mode afterwards too. The blobs go
// through hex() so that they can be compared as text.
const QStringList kOldChecks = {
    QStringLiteral("SELECT rowid, x FROM t ORDER BY rowid"),
    QStringLiteral("SELECT k, hex(v) FROM w ORDER BY k"),
    QStringLiteral("SELECT type, name FROM sqlite_schema ORDER BY name"),
    QStringLiteral("PRAGMA user_version"),
    QStringLiteral("PRAGMA application_id"),
    QStringLiteral("PRAGMA journal_mode"),
};

// Writes kOldContent (after setup) into a new file in SQLCipher 3's
// profile, as the writer named makes it.
void writeOldFile(const QString &writer, const QString &path, const QString &key, const QString &setup)
{
    // The setup goes to the front because it chooses the journal mode, which has to be in force
    // when the tables are written.
    QStringList statements = kOldContent;
    if (!setup.isEmpty())
        statements.prepend(setup);
    if (writer == QLatin1String("sqlcipher 3.4.1")) {
        // The key is put into the SQL text as it is, so a key given with this writer must not
        // contain a single quote.
        const QString script = "PRAGMA key='" + key + "'; " + statements.join(QStringLiteral("; ")) + ";";
        const Run r = runProcess(QStringLiteral("sqlcipher"), {path, script});
        // QVERIFY2 returns from this helper only. The test is marked as failed, but its caller
        // goes on with the next line.
        QVERIFY2(r.exitCode == 0, r.err.constData());
    } else {
        // A 4.x library told version 3 before the key writes as 3.x does;
        // told it after the key, it keeps version 4's larger reserve.
        const QString option = writer.endsWith(QLatin1String("after the key")) ? QStringLiteral("--compat")
                                                                               : QStringLiteral("--default-compat");
        QString error;
        reference(path, key, statements, &error, {option, QStringLiteral("3")});
        QVERIFY2(error.isEmpty(), qPrintable(error));
    }
    QCOMPARE(readFile(path).size() % 1024, 0);
}

} // namespace

void TestInterop::migrateMovesOlderFilesToVersion4_data()
{
    // writeOldFile goes by this text: exactly sqlcipher 3.4.1 chooses the shell, an ending of
    // after the key chooses --compat, and anything else --default-compat. A writer added here
    // under a new name falls into the last group unless the helper is changed as well.
    QTest::addColumn<QString>("writer");
    QTest::addColumn<QString>("setup");
    QTest::addColumn<QString>("key");
    for (const QString &writer : {QStringLiteral("sqlcipher 3.4.1"), QStringLiteral("npm, compatibility 3")}) {
        QTest::addRow("%s, rollback journal", qPrintable(writer)) << writer << QString() << QStringLiteral("old pw");
        QTest::addRow("%s, WAL", qPrintable(writer)) << writer << QStringLiteral("PRAGMA journal_mode=WAL")
                                                     << QStringLiteral("old pw");
    }
    QTest::newRow("raw key") << QStringLiteral("npm, compatibility 3") << QString() << rawKey();
    QTest::newRow("npm, compatibility 3 after the key") << QStringLiteral("npm, compatibility 3 after the key")
                                                        << QString() << QStringLiteral("old pw");
}

// PRAGMA cipher_migrate on a file in SQLCipher 3's profile answers 0 and
// leaves a file in version 4's defaults with everything in it; the
// connection goes on with it, and the reference engine reads it without
// being told any setting.
void TestInterop::migrateMovesOlderFilesToVersion4()
{
    QFETCH(QString, writer);
    QFETCH(QString, setup);
    QFETCH(QString, key);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("old.db"));
    writeOldFile(writer, path, key, setup);
    // The reference engine reads the old file and has to be told the version for it. After the
    // move the same checks run without that option, which is what shows that the file is now in
    // the defaults.
    const QStringList before = theirsOf(path, key, kOldChecks, {QStringLiteral("--compat"), QStringLiteral("3")});
    QStringList after;
    {
        Db db;
        QVERIFY(Db::open(path, key, &db).ok());
        // The open found the old profile by itself. The same question after the move must give
        // 4096, asked of the same connection without opening the file again.
        QCOMPARE(db.one(QStringLiteral("PRAGMA cipher_page_size")), QStringLiteral("1024"));
        QCOMPARE(db.run(QStringLiteral("PRAGMA cipher_migrate")), QStringList{QStringLiteral("0")});
        QCOMPARE(db.one(QStringLiteral("PRAGMA cipher_page_size")), QStringLiteral("4096"));
        QCOMPARE(db.one(QStringLiteral("PRAGMA kdf_iter")), QStringLiteral("256000"));
        QCOMPARE(db.one(QStringLiteral("PRAGMA cipher_hmac_algorithm")), QStringLiteral("HMAC_SHA512"));
        // cipher_page_size above is the answer of the encryption layer, page_size that of SQLite.
        // Both have to follow the move, as the two must agree on where a page starts.
        QCOMPARE(db.one(QStringLiteral("PRAGMA page_size")), QStringLiteral("4096"));
        QCOMPARE(oursOf(db, kOldChecks), before);
        // The highest rowid is 7, so this row gets 8, which is looked for below as 8, a tab and
        // after. That only works if the rowids 1, 3 and 7 were kept and not numbered again.
        db.run(QStringLiteral("INSERT INTO t VALUES ('after')"));
        QCOMPARE(db.one(QStringLiteral("PRAGMA integrity_check")), QStringLiteral("ok"));
        // Already in version 4's defaults: nothing to do.
        QCOMPARE(db.run(QStringLiteral("PRAGMA cipher_migrate")), QStringList{QStringLiteral("0")});
        after = oursOf(db, kOldChecks);
    }
    QVERIFY(after.contains(QStringLiteral("8\tafter")));
    QCOMPARE(theirsOf(path, key, kOldChecks), after);
    const QJsonArray checks = reference(path, key, {QStringLiteral("PRAGMA cipher_integrity_check"),
                                                 QStringLiteral("PRAGMA integrity_check")});
    QCOMPARE(checks.at(0).toArray().size(), 0);
    QCOMPARE(flatten(checks.at(1).toArray()), QStringList{QStringLiteral("ok")});
    // Just the database may be left in the directory: no WAL, journal or working copy from the
    // move.
    QCOMPARE(listing(dir.path()), QStringList{QStringLiteral("old.db")});
    // And a new connection finds the version 4 profile first.
    Db db;
    QVERIFY(Db::open(path, key, &db, tarnel::ProfileId::V4).ok());
    // Answering 0 is not enough for a file that is in version 4 already: the equal hash shows that
    // it was not written again either.
    const QByteArray unchanged = fileHash(path);
    QCOMPARE(db.run(QStringLiteral("PRAGMA cipher_migrate")), QStringList{QStringLiteral("0")});
    QCOMPARE(fileHash(path), unchanged);
}

// Where the file cannot be replaced now, the pragma answers SQLite's code
// (as the reference does) and nothing changes: inside a transaction, and
// while another process holds the file.
void TestInterop::migrateRefusesWithTheFileUntouched()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("old.db"));
    const QString key = QStringLiteral("pw");
    writeOldFile(QStringLiteral("sqlcipher 3.4.1"), path, key, QString());
    // The refusals below are measured against this hash. The empty transaction that follows
    // changes no page, so one comparison after both refusals is enough.
    const QByteArray original = fileHash(path);
    Db db;
    QVERIFY(Db::open(path, key, &db).ok());
    db.run(QStringLiteral("BEGIN"));
    // The refusal comes as a row with SQLite's code, not as an error of the statement, so a caller
    // has to look at the value.
    QCOMPARE(db.run(QStringLiteral("PRAGMA cipher_migrate")), QStringList{QString::number(SQLITE_MISUSE)});
    db.run(QStringLiteral("COMMIT"));

    QProcess holder;
    holder.start(QStringLiteral("sqlcipher"), {path});
    QVERIFY(holder.waitForStarted());
    // BEGIN IMMEDIATE takes the write lock at once, and the word holding is printed only after the
    // INSERT. Once the test sees it, the other process surely has its lock, and no waiting time
    // has to be guessed.
    holder.write("PRAGMA key='pw';\nBEGIN IMMEDIATE;\nINSERT INTO t VALUES ('theirs');\nSELECT 'holding';\n");
    // waitForReadyRead gives false after its time limit or when the process ends, so a shell that
    // fails stops the test here and does not leave it looping.
    while (!holder.readAllStandardOutput().contains("holding"))
        QVERIFY(holder.waitForReadyRead());
    QCOMPARE(db.run(QStringLiteral("PRAGMA cipher_migrate")), QStringList{QString::number(SQLITE_BUSY)});
    // The other process's row is not committed yet and is small enough to stay in its cache, so
    // the file still has the bytes it began with.
    QCOMPARE(fileHash(path), original);
    holder.write("COMMIT;\n.quit\n");
    holder.closeWriteChannel();
    QVERIFY(holder.waitForFinished());
    QCOMPARE(holder.exitCode(), 0);

    // Once the file is free, the same connection moves it, the other
    // process's row included.
    QCOMPARE(db.run(QStringLiteral("PRAGMA cipher_migrate")), QStringList{QStringLiteral("0")});
    // The connection was open before the other process wrote its row. Finding the row here shows
    // that the move worked from the current file and not from pages this connection had in its
    // cache.
    QCOMPARE(db.one(QStringLiteral("SELECT count(*) FROM t WHERE x = 'theirs'")), QStringLiteral("1"));
    db.close();
    QCOMPARE(flatten(reference(path, key, {QStringLiteral("SELECT x FROM t WHERE x = 'theirs'")}).at(0).toArray()),
             QStringList{QStringLiteral("theirs")});
}

// sqlcipher_export copies the main database of an older profile into an
// attached file under its own key, in version 4's defaults: everything,
// user_version and application_id too (the reference itself loses both).
void TestInterop::exportCopiesIntoAttachedDatabase()
{
    QTemporaryDir dir;
    const QString old = dir.filePath(QStringLiteral("old.db"));
    const QString fresh = dir.filePath(QStringLiteral("new.db"));
    const QString plain = dir.filePath(QStringLiteral("plain.db"));
    writeOldFile(QStringLiteral("npm, compatibility 3"), old, QStringLiteral("old pw"), QString());
    // The additions cover what is easily lost in a copy: a generated column, the AUTOINCREMENT
    // counter, a full-text table, a view and the statistics of ANALYZE.
    const QStringList checks = kOldChecks + QStringList{
        QStringLiteral("SELECT id, g FROM s"),
        QStringLiteral("SELECT * FROM sqlite_sequence"),
        QStringLiteral("SELECT rowid, body FROM f WHERE f MATCH 'world'"),
        QStringLiteral("SELECT x FROM v ORDER BY x"),
        QStringLiteral("SELECT count(*) FROM sqlite_stat1"),
    };
    Db db;
    QVERIFY(Db::open(old, QStringLiteral("old pw"), &db).ok());
    // Row 50 is inserted and deleted again, so sqlite_sequence must say 50 although the highest id
    // left is 40; a copy that only inserted the rows would end at 40. The full-text table brings
    // tables of its own along, and the trigger and the foreign key are things that act while rows
    // are being inserted.
    db.run(QStringLiteral("PRAGMA foreign_keys=ON;"
                          "CREATE TABLE p(id INTEGER PRIMARY KEY);"
                          "CREATE TABLE c(pid REFERENCES p(id));"
                          "INSERT INTO p VALUES (1); INSERT INTO c VALUES (1);"
                          "CREATE TABLE s(id INTEGER PRIMARY KEY AUTOINCREMENT, g AS (id * 2));"
                          "INSERT INTO s(id) VALUES (40), (50); DELETE FROM s WHERE id = 50;"
                          "CREATE VIRTUAL TABLE f USING fts5(body);"
                          "INSERT INTO f(rowid, body) VALUES (5, 'hello world');"
                          "CREATE VIEW v AS SELECT x FROM t;"
                          "CREATE TRIGGER tr AFTER INSERT ON t BEGIN INSERT INTO c VALUES (NULL); END;"
                          "ANALYZE;"));
    // Taken from the source through our engine before the export. It is the measure for both
    // copies, one read by the reference engine and one read here.
    const QStringList expected = oursOf(db, checks);
    db.run("ATTACH '" + fresh + "' AS fresh KEY 'new pw'");
    QCOMPARE(db.run(QStringLiteral("SELECT sqlcipher_export('fresh')")), QStringList{QStringLiteral("NULL")});
    db.run("ATTACH '" + plain + "' AS plain KEY ''");
    // With a second argument the function copies from that database instead of main, so plain is a
    // copy of the copy. Success is one row with NULL, in both forms.
    QCOMPARE(db.run(QStringLiteral("SELECT sqlcipher_export('plain', 'fresh')")), QStringList{QStringLiteral("NULL")});
    // Both copies are detached and the connection closed before another engine or connection opens
    // them.
    db.run(QStringLiteral("DETACH fresh; DETACH plain"));
    db.close();

    QCOMPARE(theirsOf(fresh, QStringLiteral("new pw"), checks), expected);
    const QJsonArray r = reference(fresh, QStringLiteral("new pw"),
                                {QStringLiteral("PRAGMA cipher_integrity_check"), QStringLiteral("PRAGMA integrity_check"),
                                 QStringLiteral("PRAGMA foreign_key_check"), QStringLiteral("PRAGMA page_size")});
    QCOMPARE(r.at(0).toArray().size(), 0);
    QCOMPARE(flatten(r.at(1).toArray()), QStringList{QStringLiteral("ok")});
    QCOMPARE(r.at(2).toArray().size(), 0);
    QCOMPARE(flatten(r.at(3).toArray()), QStringList{QStringLiteral("4096")});
    QVERIFY(Db::open(plain, QString(), &db).ok());
    QCOMPARE(oursOf(db, checks), expected);
}

void TestInterop::exportRefusesAsTheReferenceDoes_data()
{
    QTest::addColumn<QString>("call");
    QTest::newRow("no such target") << QStringLiteral("sqlcipher_export('nowhere')");
    QTest::newRow("no such source") << QStringLiteral("sqlcipher_export('a', 'nowhere')");
    QTest::newRow("NULL target") << QStringLiteral("sqlcipher_export(NULL)");
    QTest::newRow("no argument") << QStringLiteral("sqlcipher_export()");
    QTest::newRow("three arguments") << QStringLiteral("sqlcipher_export('a', 'main', 'x')");
    // This call is well formed, and both databases exist. It is refused only because u is in the
    // target already, and so it gets as far as the copying.
    QTest::newRow("a table the target has") << QStringLiteral("sqlcipher_export('a')");
}

// The same refusal, in the same words, from both engines; the target is
// left as it was.
void TestInterop::exportRefusesAsTheReferenceDoes()
{
    QFETCH(QString, call);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("main.db"));
    const QString target = dir.filePath(QStringLiteral("a.db"));
    // The source has t and u, the target just a table u. An export therefore meets a table it
    // could create and one it could not.
    const QStringList setup = {QStringLiteral("CREATE TABLE t(x)"), QStringLiteral("CREATE TABLE u(y)"),
                               QStringLiteral("INSERT INTO t VALUES (1)"),
                               "ATTACH '" + target + "' AS a KEY 'k'",
                               QStringLiteral("CREATE TABLE a.u(z)")};
    const QString select = "SELECT " + call;
    QString theirs;
    reference(path, rawKey(), setup + QStringList{select}, &theirs);
    QVERIFY(!theirs.isEmpty());
    // Both files go so that our engine starts from the same empty state; the setup would otherwise
    // fail on tables that exist.
    QFile::remove(path);
    QFile::remove(target);

    Db db;
    QVERIFY(Db::open(path, rawKey(), &db).ok());
    db.run(setup.join(';'));
    QString mine;
    db.run(select, &mine);
    // The reference's message may have text of its program in front of SQLite's words, so just its
    // end has to agree with ours.
    QVERIFY2(theirs.endsWith(mine), qPrintable(theirs + " / " + mine));
    // Only u may be there. A t in the target would mean that an export refused at u had kept the
    // part it had copied before.
    QCOMPARE(db.run(QStringLiteral("SELECT name FROM a.sqlite_schema")), QStringList{QStringLiteral("u")});
}

// The engines that write files in settings other than version 4's: the
// reference engine told them after the key, Debian's 3.x shell told them
// after its key. Settings and SQL go to them as one list of statements;
// rows come back as tab-joined lines.
static QStringList there(const QString &writer, const QString &path, const QString &key, const QStringList &settings,
                  const QStringList &sql, QString *error = nullptr)
{
    if (writer == QLatin1String("shell")) {
        // .bail stops the script at the first error, so later statements do not run on a half made
        // file. The tab as separator makes the shell's rows look like those of flatten. The key
        // stands inside quotes in the script and must not contain a single quote.
        QString script = QStringLiteral(".bail on\n.separator \"\\t\"\nPRAGMA key='%1';\n").arg(key);
        for (const QString &s : settings + sql)
            script += s + QStringLiteral(";\n");
        QProcess p;
        p.start(QStringLiteral("sqlcipher"), {QStringLiteral("-batch"), path});
        p.write(script.toUtf8());
        p.closeWriteChannel();
        p.waitForFinished(120000);
        const QString err = QString::fromUtf8(p.readAllStandardError()).trimmed();
        // A caller that passes error gets the text and judges it. Without it, output on stderr
        // fails the running test, though this function still goes on and returns the rows it has.
        if (error)
            *error = err;
        else if (!err.isEmpty())
            QTest::qFail(qPrintable("sqlcipher shell: " + err), __FILE__, __LINE__);
        // Empty lines are dropped along with the one after the last line break, so a row made of a
        // single empty value does not show up in the result.
        return QString::fromUtf8(p.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
    }
    const QJsonArray results = reference(path, key, settings + sql, error);
    QStringList out;
    for (const QJsonValue &r : results)
        out << flatten(r.toArray());
    return out;
}

// Rows of one statement as "column=value" lines, ours through the engine's
// prepare (as the driver compiles), theirs from the reference's objects.
static QStringList oursNamed(const Db &db, const QString &sql, QString *error)
{
    // error must not be null. It is written only on failure and not cleared on success, so the
    // caller has to pass an empty string for each statement to tell the two apart.
    QStringList out;
    const QByteArray text = sql.toUtf8();
    sqlite3_stmt *stmt = nullptr;
    if (tarnel::prepare(db.handle(), text.constData(), -1, 0, &stmt, nullptr) != SQLITE_OK) {
        *error = QString::fromUtf8(sqlite3_errmsg(db.handle()));
        return out;
    }
    int rc;
    // A text without a statement compiles to a null pointer. rc then never gets a value, which is
    // why both the loop and the check after it ask for stmt first.
    while (stmt && (rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        QStringList cells;
        for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
            const char *value = reinterpret_cast<const char *>(sqlite3_column_text(stmt, i));
            cells << QStringLiteral("%1=%2").arg(QString::fromUtf8(sqlite3_column_name(stmt, i)),
                                                 value ? QString::fromUtf8(value) : QStringLiteral("NULL"));
        }
        out << cells.join('\t');
    }
    if (stmt && rc != SQLITE_DONE)
        *error = QString::fromUtf8(sqlite3_errmsg(db.handle()));
    sqlite3_finalize(stmt);
    return out;
}

static QStringList theirsNamed(const QJsonArray &rows)
{
    QStringList out;
    for (const QJsonValue &row : rows) {
        QStringList cells;
        const QJsonObject object = row.toObject();
        // QJsonObject goes through its names in sorted order, not in the order of the columns. A
        // row with several columns therefore matches oursNamed only if the engine returns them in
        // that order too.
        for (auto it = object.begin(); it != object.end(); ++it)
            cells << QStringLiteral("%1=%2").arg(it.key(), it.value().isDouble()
                                                                ? QString::number(it.value().toDouble(), 'g', 17)
                                                                : it.value().toString());
        out << cells.join('\t');
    }
    return out;
}

// The same rows with the values left out: for answers that name the
// engine itself.
static QStringList shapeOf(const QStringList &rows)
{
    // Cuts each cell at its first equals sign: a row a=1, tab, b=2 becomes a, tab, b. The number
    // of rows and the names and order of the columns stay comparable.
    QStringList out;
    for (const QString &row : rows) {
        QStringList names;
        for (const QString &cell : row.split('\t'))
            names << cell.section('=', 0, 0);
        out << names.join('\t');
    }
    return out;
}

void TestInterop::pragmasAnswerAsTheReference_data()
{
    QTest::addColumn<bool>("keyed");
    QTest::addColumn<QStringList>("statements");
    QTest::addColumn<bool>("valuesToo"); // false: same rows and columns, values of our own
    const auto rows = [](const char *name, bool keyed, QStringList statements, bool valuesToo = true) {
        QTest::newRow(name) << keyed << statements << valuesToo;
    };
    // The six groups run once on an encrypted and once on a plain file; with the two rows after
    // the loop that makes 14. Each group is a connection of its own, in which the order of the
    // statements counts, as later answers depend on earlier settings.
    for (bool keyed : {true, false}) {
        const char *suffix = keyed ? ", encrypted" : ", plain";
        // The QByteArray is a temporary whose text is valid until the call of rows ends. That is
        // long enough because QTest::newRow copies the name.
        auto named = [&](const char *what) { return QByteArray(what) + suffix; };
        rows(named("settings of the file"), keyed,
             {"PRAGMA cipher", "PRAGMA cipher_page_size", "PRAGMA kdf_iter", "PRAGMA cipher_use_hmac",
              "PRAGMA cipher_plaintext_header_size", "PRAGMA cipher_hmac_algorithm", "PRAGMA cipher_kdf_algorithm",
              "PRAGMA cipher_salt", "PRAGMA cipher_compatibility", "PRAGMA cipher_settings", "PRAGMA cipher_status",
              "PRAGMA cipher_fips_status", "PRAGMA cipher_fips_status = 1", "PRAGMA cipher_status = 0",
              "PRAGMA cipher_settings = 1", "PRAGMA cipher_integrity_check"});
        // Here cipher_migrate is the first statement after the open, before anything else has read
        // the file. The count behind it shows that the connection can still be used.
        rows(named("migrate, first"), keyed, {"PRAGMA cipher_migrate", "SELECT count(*) FROM t"});
        // Values are read, changed and read again. The statements at the end set the plaintext
        // header size to 0 and the compatibility to 4, because these defaults hold for the whole
        // process: without that, later rows and tests would create their files with 1000
        // iterations or a page size of 8192.
        rows(named("defaults of new connections"), keyed,
             {"PRAGMA cipher_default_compatibility", "PRAGMA cipher_default_kdf_iter",
              "PRAGMA cipher_default_page_size", "PRAGMA cipher_default_use_hmac",
              "PRAGMA cipher_default_plaintext_header_size", "PRAGMA cipher_default_hmac_algorithm",
              "PRAGMA cipher_default_kdf_algorithm", "PRAGMA cipher_default_settings",
              "PRAGMA cipher_default_kdf_iter = 1000", "PRAGMA cipher_default_kdf_iter",
              "PRAGMA cipher_default_page_size = 8192", "PRAGMA cipher_default_hmac_algorithm = HMAC_SHA256",
              "PRAGMA cipher_default_kdf_algorithm = PBKDF2_HMAC_SHA1", "PRAGMA cipher_default_use_hmac = OFF",
              "PRAGMA cipher_default_plaintext_header_size = 32", "PRAGMA cipher_default_settings",
              "PRAGMA cipher_default_compatibility = 3", "PRAGMA cipher_default_settings",
              "PRAGMA cipher_default_plaintext_header_size = 0", "PRAGMA cipher_default_compatibility = 4",
              "PRAGMA cipher_default_settings"});
        // The read that follows the made-up level bogus shows which level is in force after it,
        // and that has to be the same in both engines.
        rows(named("log, profile and randomness"), keyed,
             {"PRAGMA cipher_log_level", "PRAGMA cipher_log_level = INFO", "PRAGMA cipher_log_level",
              "PRAGMA cipher_log_level = bogus", "PRAGMA cipher_log_level", "PRAGMA cipher_log_level = warn",
              "PRAGMA cipher_log_source", "PRAGMA cipher_log_source = NONE", "PRAGMA cipher_log_source",
              "PRAGMA cipher_log_source = CORE", "PRAGMA cipher_log_source = memory", "PRAGMA cipher_log_source = x",
              "PRAGMA cipher_log_source = ANY", "PRAGMA cipher_log_source = CORE", "PRAGMA cipher_log",
              "PRAGMA cipher_log = stderr", "PRAGMA cipher_log = off", "PRAGMA cipher_profile",
              "PRAGMA cipher_profile = off",
              "PRAGMA cipher_add_random", "PRAGMA cipher_add_random = \"x'00112233'\"",
              "PRAGMA cipher_add_random = 'abc'"});
        rows(named("deprecated and dropped"), keyed,
             {"PRAGMA fast_kdf_iter", "PRAGMA fast_kdf_iter = 2", "PRAGMA cipher_hmac_pgno",
              "PRAGMA cipher_hmac_pgno = le", "PRAGMA cipher_hmac_salt_mask", "PRAGMA cipher_hmac_salt_mask = 0",
              "PRAGMA cipher_store_pass", "PRAGMA cipher_store_pass = 1", "PRAGMA cipher_store_pass",
              "PRAGMA cipher_store_pass = off", "PRAGMA cipher_store_pass",
              "PRAGMA rekey_cipher", "PRAGMA rekey_cipher = 'aes-128-cbc'", "PRAGMA rekey_kdf_iter",
              "PRAGMA rekey_kdf_iter = 1000"});
        rows(named("names of the engine"), keyed,
             {"PRAGMA cipher_version", "PRAGMA cipher_version = 5", "PRAGMA cipher_provider",
              "PRAGMA cipher_provider_version", "PRAGMA cipher_provider = x"},
             false);
    }
    // Once on, memory security stays on in the process: the last row, as
    // it stays on for the rows after it.
    rows("cipher named", true, {"PRAGMA cipher = 'aes-256-cbc'", "PRAGMA cipher = 'sqlcipher'", "PRAGMA cipher"});
    rows("memory security", true,
         {"PRAGMA cipher_memory_security", "PRAGMA cipher_memory_security = OFF", "PRAGMA cipher_memory_security",
          "PRAGMA cipher_memory_security = ON", "PRAGMA cipher_memory_security", "PRAGMA cipher_memory_security = OFF",
          "PRAGMA cipher_memory_security"});
}

// Every pragma of SQLCipher 4 answers with the reference engine's rows and
// columns on the same file (a file it wrote, encrypted under a raw key, or
// a plain one), statement after statement in one connection, and leaves the
// file as it was.
void TestInterop::pragmasAnswerAsTheReference()
{
    QFETCH(bool, keyed);
    QFETCH(QStringList, statements);
    QFETCH(bool, valuesToo);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("p.db"));
    const QString key = keyed ? rawKey() : QString();
    const QStringList content{QStringLiteral("CREATE TABLE t(x)"), QStringLiteral("INSERT INTO t VALUES (1)")};
    if (keyed) {
        QString error;
        reference(path, key, content, &error);
        QVERIFY2(error.isEmpty(), qPrintable(error));
    } else {
        QCOMPARE(runProcess(QStringLiteral("sqlite3"), {path, content.join(';')}).exitCode, 0);
    }
    // Taken before either engine runs the statements, and compared at the end after both have, so
    // it holds each of them to leaving the file alone.
    const QByteArray before = fileHash(path);
    QString error;
    // oracle is called without --arrays, so the rows come as objects with column names, the form
    // theirsNamed needs. In this test the variable hides the helper function of that name.
    const QJsonArray theirs = oracle(path, key, statements, &error);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    // Result i is compared with statement i below, which is only right if the reference engine
    // answered every statement.
    QCOMPARE(theirs.size(), statements.size());
    {
        Db db;
        const tarnel::Error e = Db::open(path, keyed ? key : QString(), &db);
        QVERIFY2(e.ok(), e.message.c_str());
        for (int i = 0; i < statements.size(); ++i) {
            // A fresh string for each statement, since oursNamed leaves it alone on success.
            QString ourError;
            QStringList ours = oursNamed(db, statements.at(i), &ourError);
            QVERIFY2(ourError.isEmpty(), qPrintable(statements.at(i) + ": " + ourError));
            QStringList expected = theirsNamed(theirs.at(i).toArray());
            if (!valuesToo) {
                ours = shapeOf(ours);
                expected = shapeOf(expected);
            }
            QVERIFY2(ours == expected, qPrintable(statements.at(i) + "\n  ours:   " + ours.join(" | ")
                                                  + "\n  theirs: " + expected.join(" | ")));
        }
        QCOMPARE(db.one(QStringLiteral("SELECT count(*) FROM t")), QStringLiteral("1"));
    }
    QCOMPARE(fileHash(path), before);
}

// Where SQLCipher would act on a value this engine cannot take, the value is
// refused: a log file named by the statement (no file is made), a
// deprecated setting other than the one the format has, a default that
// would make every new file fail. cipher_version names this engine.
void TestInterop::pragmasWhereWeDiffer()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("d.db"));
    QString error;
    reference(path, rawKey(), {QStringLiteral("CREATE TABLE t(x)")}, &error);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    Db db;
    QVERIFY(Db::open(path, rawKey(), &db).ok());
    const QString log = dir.filePath(QStringLiteral("log.txt"));
    struct Case {
        QString statement;
        QString error;
    };
    const Case cases[] = {
        {QStringLiteral("PRAGMA cipher_log = '%1'").arg(log),
         QStringLiteral("PRAGMA cipher_log writes to stderr or stdout only, not to a file named by a statement")},
        {QStringLiteral("PRAGMA fast_kdf_iter = 5"),
         QStringLiteral("PRAGMA fast_kdf_iter is deprecated and cannot be changed: this engine always uses 2")},
        {QStringLiteral("PRAGMA cipher_hmac_pgno = be"),
         QStringLiteral("PRAGMA cipher_hmac_pgno is deprecated and cannot be changed: this engine always uses le")},
        {QStringLiteral("PRAGMA cipher_default_page_size = 1000"),
         QStringLiteral("PRAGMA cipher_default_page_size: invalid value")},
        {QStringLiteral("PRAGMA cipher_default_compatibility = 7"),
         QStringLiteral("PRAGMA cipher_default_compatibility: invalid value")},
        {QStringLiteral("PRAGMA cipher = 'aes-128-cbc'"), QStringLiteral("unsupported cipher scheme: aes-128-cbc")},
    };
    // All cases run in one connection. A refused statement must not harm it, since the next case
    // and the questions after the loop use it too.
    for (const Case &c : cases) {
        QString ourError;
        db.run(c.statement, &ourError);
        QCOMPARE(ourError, c.error);
    }
    QVERIFY(!QFileInfo::exists(log));
    // The refused values must not have stuck: the default page size is still 4096 after 1000 and
    // after compatibility 7, and fast_kdf_iter is still 2 after 5.
    QCOMPARE(db.one(QStringLiteral("PRAGMA cipher_default_page_size")), QStringLiteral("4096"));
    QCOMPARE(db.one(QStringLiteral("PRAGMA fast_kdf_iter")), QStringLiteral("2"));
    QVERIFY(QRegularExpression(QStringLiteral("^4\\.\\d+\\.\\d+ tarnel$"))
                .match(db.one(QStringLiteral("PRAGMA cipher_version")))
                .hasMatch());
    // Compiled by plain SQLite, a pragma of several rows says where they are.
    sqlite3_stmt *stmt = nullptr;
    // SQLite's own prepare reports the error while compiling, and stmt stays null, so there is
    // nothing to finalize.
    QCOMPARE(sqlite3_prepare_v2(db.handle(), "PRAGMA cipher_settings", -1, &stmt, nullptr), SQLITE_ERROR);
    QCOMPARE(QString::fromUtf8(sqlite3_errmsg(db.handle())),
             QStringLiteral("PRAGMA cipher_settings answers with several rows: read them with SELECT * FROM "
                            "pragma_cipher_settings"));
    // The way that the message recommends gives all six rows.
    QCOMPARE(db.run(QStringLiteral("SELECT * FROM pragma_cipher_settings")).size(), 6);
}

// cipher_integrity_check reports every page of the main file whose HMAC
// fails, as the reference does, and every frame of the WAL that fails (the
// reference looks at the main file only); nothing on a sound file.
void TestInterop::integrityCheckFindsEveryBadPage()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("i.db"));
    // Only one blob of 3000 bytes fits on a page of 4096, so ten rows make the file longer than
    // the five pages that the damage below needs.
    const QString fill = fillRows(10, QStringLiteral("INSERT INTO t SELECT randomblob(3000) FROM c"));
    QString error;
    reference(path, rawKey(), {QStringLiteral("CREATE TABLE t(x)"), fill}, &error);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    const QString check = QStringLiteral("PRAGMA cipher_integrity_check");
    {
        Db db;
        QVERIFY(Db::open(path, rawKey(), &db).ok());
        QCOMPARE(db.run(check), QStringList());
    }
    // Changes the lowest bit of one byte, counted from 0, and writes the whole file again. The
    // check of the offset keeps a file that came out too short from being written past its end.
    // Doing it twice at the same place would undo the damage.
    auto flip = [](const QString &file, qint64 offset) {
        QByteArray bytes = readFile(file);
        QVERIFY2(offset < bytes.size(), qPrintable(file));
        bytes[offset] = char(bytes[offset] ^ 1);
        QFile f(file);
        QVERIFY(f.open(QIODevice::WriteOnly));
        QCOMPARE(f.write(bytes), bytes.size());
    };
    // Page n begins at (n - 1) * 4096, so offset 8292 is byte 100 of page 3. Page 1 is left whole:
    // if it failed, the file could not be opened at all and there would be no connection to run
    // the check in.
    flip(path, 2 * 4096 + 100);  // page 3, its cipher text
    // The last 80 bytes of a page are its reserve, and the 64 bytes of HMAC_SHA512 end it, from
    // byte 4032 on. Byte 4090 is therefore in the HMAC itself. The content of page 5 is sound, and
    // the page must be reported all the same.
    flip(path, 4 * 4096 + 4090); // page 5, its HMAC
    const QJsonArray theirs = oracle(path, rawKey(), {check}, &error, {QStringLiteral("--arrays")});
    QVERIFY2(error.isEmpty(), qPrintable(error));
    const QStringList expected{QStringLiteral("HMAC verification failed for page 3"),
                               QStringLiteral("HMAC verification failed for page 5")};
    QCOMPARE(flatten(theirs.at(0).toArray()), expected);
    {
        Db db;
        QVERIFY(Db::open(path, rawKey(), &db).ok());
        // The check must go on after the first bad page and give both, in the order of the pages.
        QCOMPARE(db.run(check), expected);
    }

    // A file without HMAC has nothing to check, and says so.
    const QString v1 = dir.filePath(QStringLiteral("v1.db"));
    reference(v1, QStringLiteral("pw"), {QStringLiteral("CREATE TABLE t(x)")}, &error, {QStringLiteral("--compat"), QStringLiteral("1")});
    QVERIFY2(error.isEmpty(), qPrintable(error));
    const QStringList v1Checks{check, QStringLiteral("PRAGMA cipher_settings")};
    // The reference engine has to be told again that the file is in version 1's settings, while
    // our open below finds them from the password. cipher_settings is compared as well, to show
    // that the right ones were found.
    const QJsonArray theirsV1 = oracle(v1, QStringLiteral("pw"), v1Checks, &error,
                                       {QStringLiteral("--arrays"), QStringLiteral("--compat"), QStringLiteral("1")});
    QVERIFY2(error.isEmpty(), qPrintable(error));
    {
        Db db;
        QVERIFY(Db::open(v1, QStringLiteral("pw"), &db).ok());
        QCOMPARE(db.run(check), QStringList{QStringLiteral("HMAC is not enabled, unable to integrity check")});
        QCOMPARE(db.run(check), flatten(theirsV1.at(0).toArray()));
        QCOMPARE(db.run(v1Checks.at(1)), flatten(theirsV1.at(1).toArray()));
    }

    // A WAL left by a killed writer: sound, and a copy with one frame
    // damaged (our connection checkpoints the WAL when it closes).
    const QString walPath = dir.filePath(QStringLiteral("w.db"));
    const QString damaged = dir.filePath(QStringLiteral("d.db"));
    // The ten pages are far from the 1000 at which SQLite checkpoints by itself, so after the
    // crash the content is still in the WAL.
    reference(walPath, rawKey(), {QStringLiteral("PRAGMA journal_mode = WAL"), QStringLiteral("CREATE TABLE t(x)"), fill,
                                  QStringLiteral("!crash")}, &error);
    // A WAL has a header of 32 bytes, then for each frame a header of 24 bytes and a page image.
    // More than 32 + 4 * 4120 = 16512 bytes means that the fourth frame, which is damaged below,
    // is there in full.
    QVERIFY(QFileInfo(walPath + "-wal").size() > 32 + 4 * (24 + 4096));
    QVERIFY(QFile::copy(walPath, damaged));
    QVERIFY(QFile::copy(walPath + "-wal", damaged + "-wal"));
    // Read now, before our connection opens the file and empties the WAL on closing. frame4 below
    // points into this array, which has to live as long as the pointer is used.
    const QByteArray wal = readFile(walPath + "-wal");
    // The page number a frame holds: the first four bytes of its header.
    const auto *frame4 = reinterpret_cast<const uchar *>(wal.constData()) + 32 + 3 * (24 + 4096);
    // The number is stored with its highest byte first, so it is put together by hand and does not
    // depend on the byte order of the machine.
    const quint32 page = quint32(frame4[0]) << 24 | quint32(frame4[1]) << 16 | quint32(frame4[2]) << 8 | frame4[3];
    {
        Db db;
        QVERIFY(Db::open(walPath, rawKey(), &db).ok());
        QCOMPARE(db.run(check), QStringList());
    }
    // Frame 4 starts at 32 + 3 * 4120 = 12392; another 24 bytes skip its header. The header stays
    // as it was, so the page number that the report names can still be read from it.
    flip(damaged + "-wal", 32 + 3 * (24 + 4096) + 24 + 200); // frame 4's image
    {
        Db db;
        QVERIFY(Db::open(damaged, rawKey(), &db).ok());
        QCOMPARE(db.run(check),
                 QStringList{QStringLiteral("HMAC verification failed for frame 4 (page %1) of the WAL").arg(page)});
    }
}

// cipher_default_* set what new connections of the process use, as in
// SQLCipher: a file made after cipher_default_kdf_iter = 1000 is read by
// the reference told that setting.
void TestInterop::defaultsShapeNewConnections()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("n.db"));
    {
        Db first;
        QVERIFY(Db::open(dir.filePath(QStringLiteral("other.db")), QStringLiteral("pw"), &first).ok());
        first.run(QStringLiteral("PRAGMA cipher_default_kdf_iter = 1000; PRAGMA cipher_default_page_size = 8192"));
        Db db;
        QVERIFY(Db::open(path, QStringLiteral("pw"), &db).ok());
        db.run(QStringLiteral("CREATE TABLE t(x); INSERT INTO t VALUES (42)"));
        QCOMPARE(db.one(QStringLiteral("PRAGMA kdf_iter")), QStringLiteral("1000"));
        // Puts the process back to version 4's defaults for the tests that follow. The connection
        // db keeps the settings it was opened with.
        first.run(QStringLiteral("PRAGMA cipher_default_compatibility = 4"));
    }
    QString error;
    // The settings have to come before the first statement that reads the file, because the key is
    // derived and page 1 is read at that point. The SELECT is the third statement, hence at(2).
    const QJsonArray theirs = reference(path, QStringLiteral("pw"),
                                        {QStringLiteral("PRAGMA kdf_iter = 1000"),
                                         QStringLiteral("PRAGMA cipher_page_size = 8192"),
                                         QStringLiteral("SELECT x FROM t")},
                                        &error);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    QCOMPARE(flatten(theirs.at(2).toArray()), QStringList{QStringLiteral("42")});
    // Back to version 4's defaults, a new file is in those again.
    Db db;
    QVERIFY(Db::open(dir.filePath(QStringLiteral("v4.db")), QStringLiteral("pw"), &db).ok());
    db.run(QStringLiteral("CREATE TABLE t(x)"));
    QCOMPARE(db.run(QStringLiteral("PRAGMA kdf_iter; PRAGMA cipher_page_size")),
             (QStringList{QStringLiteral("256000"), QStringLiteral("4096")}));
}

void TestInterop::filesOfOtherSettings_data()
{
    QTest::addColumn<QString>("writer");
    QTest::addColumn<QStringList>("settings");
    QTest::addColumn<QString>("mode");
    QTest::addColumn<int>("pageSize");
    // The bytes at the end of each page that SQLite leaves to the encryption. In version 4 they
    // are 16 for the IV and 64 for HMAC_SHA512, together 80. In version 3, IV and the 20 bytes of
    // HMAC_SHA1 make 36, rounded up to the cipher's block to give 48. Without HMAC the IV alone
    // takes 16.
    QTest::addColumn<int>("reserve");
    const QStringList compat3{QStringLiteral("PRAGMA cipher_compatibility = 3")};
    // A 4.x library switched to version 3's settings after the key keeps the
    // 80 reserved bytes of version 4 in the header, and uses 48 of them.
    for (const char *mode : {"DELETE", "WAL"})
        QTest::addRow("4.x in compatibility 3, %s", mode) << "reference" << compat3 << mode << 1024 << 80;
    // Every default profile at its own and at other page sizes, found from
    // the password alone (version 4's reserve leaves SQLite too little of a
    // page of 512 bytes).
    for (int size : {1024, 8192, 65536})
        QTest::addRow("version 4, page size %d", size)
            << "reference" << QStringList{QStringLiteral("PRAGMA cipher_page_size = %1").arg(size)} << "DELETE" << size << 80;
    QTest::newRow("version 4, page size 8192, WAL")
        << "reference" << QStringList{QStringLiteral("PRAGMA cipher_page_size = 8192")} << "WAL" << 8192 << 80;
    for (int level : {1, 2})
        QTest::addRow("4.x in compatibility %d", level)
            << "reference" << QStringList{QStringLiteral("PRAGMA cipher_compatibility = %1").arg(level)} << "DELETE"
            << 1024 << 80;
    const QString size4096 = QStringLiteral("PRAGMA cipher_page_size = 4096");
    // Version 2 differs from version 3 in its 4000 iterations, and version 1 also has no HMAC. The
    // 3.x shell is told these differences one by one.
    const QString v2 = QStringLiteral("PRAGMA kdf_iter = 4000");
    const QString noHmac = QStringLiteral("PRAGMA cipher_use_hmac = OFF");
    QTest::newRow("3.x, page size 4096") << "shell" << QStringList{size4096} << "DELETE" << 4096 << 48;
    QTest::newRow("3.x, page size 4096, WAL") << "shell" << QStringList{size4096} << "WAL" << 4096 << 48;
    QTest::newRow("3.x in version 2's settings") << "shell" << QStringList{v2} << "DELETE" << 1024 << 48;
    QTest::newRow("3.x in version 1's settings") << "shell" << QStringList{v2, noHmac} << "DELETE" << 1024 << 16;
    // A page of 512 bytes works here because 512 - 16 = 496 bytes remain, and SQLite needs at
    // least 480. With version 4's reserve only 432 would remain.
    QTest::newRow("3.x in version 1's settings, page size 512, WAL")
        << "shell" << QStringList{v2, noHmac, QStringLiteral("PRAGMA cipher_page_size = 512")} << "WAL" << 512 << 16;
}

// Files in settings other than version 4's defaults, made by the engines
// that write them: found from the password alone, written here (rows,
// checkpoints), re-keyed and decrypted with their page size, reserve and
// settings kept, and read there again with their own settings.
void TestInterop::filesOfOtherSettings()
{
    QFETCH(QString, writer);
    QFETCH(QStringList, settings);
    QFETCH(QString, mode);
    QFETCH(int, pageSize);
    QFETCH(int, reserve);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("other.db"));
    // The %1 stays open and is filled each time with the name of the side that writes. The pattern
    // here% matches only values that begin with it, so it does not count those that begin with
    // there.
    const QString rows = fillRows(100, QStringLiteral("INSERT INTO t(v) SELECT printf('%s %d', '%1', n) || randomblob(50) FROM c"));
    there(writer, path, QStringLiteral("k1"), settings,
          {QStringLiteral("PRAGMA journal_mode = %1").arg(mode), QStringLiteral("PRAGMA user_version = 7"),
           QStringLiteral("CREATE TABLE t(id INTEGER PRIMARY KEY, v)"), rows.arg(QStringLiteral("there"))});
    const QString count = QStringLiteral("SELECT count(*), sum(v LIKE 'here%') FROM t");
    {
        Db db;
        // The wrong key is tried first, on the same object. A failed open must leave it fit for
        // the right one, and none of the settings tried may accept the wrong password.
        QCOMPARE(Db::open(path, QStringLiteral("k2"), &db).code, SQLITE_NOTADB);
        QVERIFY(Db::open(path, QStringLiteral("k1"), &db).ok());
        QCOMPARE(db.one(QStringLiteral("PRAGMA cipher_page_size")), QString::number(pageSize));
        for (int i = 0; i < 3; ++i)
            db.run(rows.arg(QStringLiteral("here")));
        if (mode == QLatin1String("WAL")) {
            // The first column of the answer is 0 when no other connection was in the way.
            // TRUNCATE then cuts the WAL to no bytes, which the next line checks while the
            // connection is still open.
            QCOMPARE(db.one(QStringLiteral("PRAGMA wal_checkpoint(TRUNCATE)")).section('\t', 0, 0), QStringLiteral("0"));
            QCOMPARE(QFileInfo(path + "-wal").size(), 0);
        }
        // 100 rows from the other engine and three times 100 from here make 400, of which 300
        // begin with here.
        QCOMPARE(db.one(count), QStringLiteral("400\t300"));
    }
    const QStringList checks{QStringLiteral("PRAGMA integrity_check"), count, QStringLiteral("PRAGMA user_version")};
    // The other engine is given its own settings again. If our writes had changed page size,
    // reserve or iterations, it could not read the file with them.
    QCOMPARE(there(writer, path, QStringLiteral("k1"), settings, checks),
             (QStringList{QStringLiteral("ok"), QStringLiteral("400\t300"), QStringLiteral("7")}));

    // The same settings and checks as before, only with the new password: that shows the new key
    // did not bring version 4's defaults with it.
    QVERIFY(tarnel::rekeyFile(str(path), tarnel::Secret("k1", 2), tarnel::Secret("k2", 2)).ok());
    QCOMPARE(there(writer, path, QStringLiteral("k2"), settings, checks),
             (QStringList{QStringLiteral("ok"), QStringLiteral("400\t300"), QStringLiteral("7")}));
    {
        Db db;
        QVERIFY(Db::open(path, QStringLiteral("k2"), &db).ok());
        QCOMPARE(db.one(QStringLiteral("PRAGMA journal_mode")), mode.toLower());
    }

    QVERIFY(tarnel::decryptFile(str(path), tarnel::Secret("k2", 2)).ok());
    const QByteArray header = readFile(path).left(100);
    QCOMPARE(header.left(16), QByteArray("SQLite format 3", 16));
    // SQLite stores the page size in bytes 16 and 17, highest byte first, and writes 65536 as 1.
    // Shifting byte 16 by 8 and byte 17 by 16 covers both: 0x10 0x00 gives 4096, and 0x00 0x01
    // gives 65536. Real sizes from 512 up have no low byte, so the two cases cannot mix.
    QCOMPARE(int(uchar(header.at(16))) << 8 | int(uchar(header.at(17))) << 16, pageSize);
    // Byte 20 has the reserve. It stays in the plain file, as the layout of every page depends on
    // it.
    QCOMPARE(int(uchar(header.at(20))), reserve);
    QCOMPARE(runProcess(QStringLiteral("sqlite3"), {path, count + "; PRAGMA integrity_check;"}).out,
             QByteArray("400|300\nok\n"));
}

// tarnel::open without a secret, then PRAGMA key with settings, in one SQL
// text of several statements as a program written for SQLCipher runs it:
// the new file is the reference engine's to read with the same pragmas,
// and one of the reference engine's in SQLCipher 3's settings reads here
// so; a wrong key fails at the first access; an encrypted file read
// without a key says what it needs.
void TestInterop::pragmaKeyOnAnOpenWithoutSecret()
{
    QTemporaryDir dir;
    const QString made = dir.filePath(QStringLiteral("made.db"));
    const QString settings = QStringLiteral("PRAGMA cipher_page_size = 2048; PRAGMA kdf_iter = 8000;");
    {
        Db db;
        QVERIFY(Db::open(made, QString(), &db).ok());
        // The key has to come first and the settings before CREATE TABLE: the first page written
        // needs the derived key and the page size, and after that they can no longer change.
        db.run("PRAGMA key = 'k1';" + settings + "CREATE TABLE t(a); INSERT INTO t VALUES('engine');");
        QCOMPARE(db.one(QStringLiteral("PRAGMA cipher_page_size")), QStringLiteral("2048"));
        QCOMPARE(db.one(QStringLiteral("SELECT a FROM t")), QStringLiteral("engine"));
    }
    // A plain SQLite file starts with this text. Its absence shows that the key came in time for
    // the first page.
    QVERIFY(!readFile(made).startsWith("SQLite format 3"));
    QCOMPARE(reference(made, QStringLiteral("k1"),
                       {QStringLiteral("PRAGMA cipher_page_size = 2048"), QStringLiteral("PRAGMA kdf_iter = 8000"),
                        QStringLiteral("SELECT a FROM t")})
                 .at(2)
                 .toArray(),
             QJsonArray{QJsonArray{QStringLiteral("engine")}});

    const QString three = dir.filePath(QStringLiteral("three.db"));
    there(QStringLiteral("reference"), three, QStringLiteral("k3"), {QStringLiteral("PRAGMA cipher_compatibility = 3")},
          {QStringLiteral("CREATE TABLE t(a)"), QStringLiteral("INSERT INTO t VALUES('there')")});
    // Every case below only reads, and most of them get something wrong on purpose. The bytes
    // compared at the end show that none of them wrote to the file.
    const QByteArray before = readFile(three);
    const struct {
        QString sql;
        QString answer; // or the error's start
    } cases[] = {
        {QStringLiteral("PRAGMA key = 'k3'; PRAGMA cipher_compatibility = 3; SELECT a FROM t;"), QStringLiteral("there")},
        {QStringLiteral("PRAGMA hexkey = '6b33'; SELECT a FROM t;"), QStringLiteral("there")},
        {QStringLiteral("PRAGMA key = 'k4'; SELECT a FROM t;"),
         QStringLiteral("file is not a database (wrong password")},
        {QStringLiteral("SELECT a FROM t;"),
         QStringLiteral("file is not a database (the file is not a plain SQLite database: if it is encrypted, give "
                        "its password or PRAGMA key)")},
    };
    for (const auto &c : cases) {
        Db db;
        QVERIFY(Db::open(three, QString(), &db).ok());
        QString error;
        const QStringList rows = db.run(c.sql, &error);
        QCOMPARE(error.isEmpty() ? rows.value(1) : error.left(c.answer.size()), c.answer);
        QVERIFY(!error.contains(QLatin1String("k4")));
    }
    {
        // Settings told at the open are those PRAGMA key reads with.
        Db db;
        QVERIFY(Db::open(three, QString(), &db, tarnel::ProfileId::V3).ok());
        // 64000 is the iteration count of version 3. No statement here asks for it, so it can only
        // come from the profile given to the open.
        QCOMPARE(db.run(QStringLiteral("PRAGMA key = 'k3'; SELECT a FROM t; PRAGMA kdf_iter;")),
                 (QStringList{QStringLiteral("ok"), QStringLiteral("there"), QStringLiteral("64000")}));
    }
    QCOMPARE(readFile(three), before);
}

void TestInterop::pragmaRekeyInTheEngine_data()
{
    QTest::addColumn<QString>("mode");
    QTest::addColumn<QString>("rekey");
    // The hex form in the second row spells the same password: 6b is k and 32 is 2. The reference
    // engine can therefore be given k2 for both rows.
    QTest::addColumn<QString>("newKey"); // as the reference engine is told it
    QTest::newRow("rollback journal") << QStringLiteral("DELETE") << QStringLiteral("PRAGMA rekey = 'k2'")
                                      << QStringLiteral("k2");
    QTest::newRow("WAL, hexrekey") << QStringLiteral("WAL") << QStringLiteral("PRAGMA hexrekey = '6b32'")
                                   << QStringLiteral("k2");
}

// PRAGMA rekey on a connection of the engine keyed by PRAGMA key (without
// the driver): the file is re-keyed in place, as SQLCipher does it, and
// the connection goes on with it; a wrong key changes nothing.
void TestInterop::pragmaRekeyInTheEngine()
{
    QFETCH(QString, mode);
    QFETCH(QString, rekey);
    QFETCH(QString, newKey);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("rekey.db"));
    {
        Db db;
        QVERIFY(Db::open(path, QString(), &db).ok());
        db.run("PRAGMA key = 'k1'; PRAGMA journal_mode = " + mode + "; CREATE TABLE t(a);"
               " INSERT INTO t VALUES('before');");
    }
    const QByteArray before = readFile(path);
    {
        Db db;
        QVERIFY(Db::open(path, QString(), &db).ok());
        QString error;
        db.run(QStringLiteral("PRAGMA key = 'k9'; ") + rekey, &error);
        QVERIFY2(error.startsWith(QLatin1String("file is not a database (wrong password")), qPrintable(error));
    }
    // Equal bytes show that the refused rekey did not get as far as writing.
    QCOMPARE(readFile(path), before);
    {
        Db db;
        QVERIFY(Db::open(path, QString(), &db).ok());
        // The two ok rows come from key and rekey, and the INSERT gives none. Counting 2 shows
        // that the connection both reads the old row and writes a new one under the new key, and
        // the last row that the journal mode was kept.
        QCOMPARE(db.run("PRAGMA key = 'k1'; " + rekey + "; INSERT INTO t VALUES('after'); SELECT count(*) FROM t;"
                        " PRAGMA journal_mode;"),
                 (QStringList{QStringLiteral("ok"), QStringLiteral("ok"), QStringLiteral("2"), mode.toLower()}));
    }
    // The reference engine gets only the new key and no settings, so the file must still be in
    // version 4's defaults.
    QCOMPARE(flatten(reference(path, newKey, {QStringLiteral("SELECT a FROM t ORDER BY rowid")}).at(0).toArray()),
             (QStringList{QStringLiteral("before"), QStringLiteral("after")}));
    // The old password must stop working. Otherwise a rekey that did nothing but answer ok could
    // go unnoticed on this side.
    QString error;
    reference(path, QStringLiteral("k1"), {QStringLiteral("SELECT count(*) FROM t")}, &error);
    QVERIFY(!error.isEmpty());
}

// Makes a main function with a core application only, so the tests need no display. QProcess and
// QTemporaryDir work without one.
QTEST_GUILESS_MAIN(TestInterop)
#include "tst_interop.moc"
