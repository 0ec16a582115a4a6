// The key operations on real files: round trips that keep everything,
// refusals that change nothing, and the file's identity (link, mode, owner).
#include "testplatform.h"
#include "format/keys.h"
#include "platform/platform.h"
#include "testutil.h"

#include <QFileInfo>
#include <QTemporaryDir>
#include <QThread>

using namespace testutil;

namespace {

const QString kRichContent = QStringLiteral(R"(
PRAGMA user_version=42; PRAGMA application_id=1234567;
CREATE TABLE t(a, b);
INSERT INTO t(rowid, a, b) VALUES (1, 'one', x'00ff'), (3, 'три', 3.5), (5, NULL, -7),
  (1000, 'big', randomblob(20000));
CREATE TABLE w(k TEXT PRIMARY KEY, v) WITHOUT ROWID;
INSERT INTO w VALUES ('a', 1), ('b', zeroblob(5000));
CREATE TABLE s(id INTEGER PRIMARY KEY AUTOINCREMENT, v);
INSERT INTO s(v) VALUES ('x'), ('y'); DELETE FROM s WHERE id = 2;
CREATE INDEX ti ON t(a);
CREATE VIEW vw AS SELECT a FROM t;
CREATE TRIGGER tr AFTER INSERT ON s BEGIN SELECT 1; END;
)") + fillRows(300, QStringLiteral("INSERT INTO t(a, b) SELECT 'r' || n, randomblob(100) FROM c;")) + QStringLiteral(R"(
DELETE FROM t WHERE a LIKE 'r1%';
ANALYZE;
)");

// Everything a key operation must keep: header values, journal mode,
// schema, and every row with its rowid.
QStringList fingerprint(const Db &db)
{
    QStringList fp;
    for (const char *pragma : {"user_version", "application_id", "encoding", "auto_vacuum", "journal_mode"})
        fp << QString::fromLatin1(pragma) + '=' + db.one(QStringLiteral("PRAGMA %1").arg(QLatin1String(pragma)));
    fp << db.run(QStringLiteral("SELECT type, name, tbl_name, sql FROM sqlite_schema ORDER BY type, name"));
    for (const QString &table : db.run(QStringLiteral("SELECT name FROM sqlite_schema WHERE type = 'table' ORDER BY name"))) {
        QString error;
        QStringList rows = db.run(QStringLiteral("SELECT rowid, * FROM \"%1\" ORDER BY rowid").arg(table), &error);
        if (!error.isEmpty())
            rows = db.run(QStringLiteral("SELECT * FROM \"%1\" ORDER BY 1").arg(table));
        fp << table << rows;
    }
    return fp;
}

tarnel::Secret secret(const QString &key)
{
    const QByteArray bytes = key.toUtf8();
    return tarnel::Secret(bytes.constData(), size_t(bytes.size()));
}

tarnel::Error encrypt(const QString &path, const QString &key)
{
    return tarnel::encryptFile(str(path), secret(key));
}

tarnel::Error decrypt(const QString &path, const QString &key)
{
    return tarnel::decryptFile(str(path), secret(key));
}

tarnel::Error rekey(const QString &path, const QString &from, const QString &to)
{
    return tarnel::rekeyFile(str(path), secret(from), secret(to));
}

// Raw keys wherever the subject is not the password: no key derivations.
const QString kKey = rawKey(1);
const QString kKey2 = rawKey(2);

} // namespace

class TestKeyOps : public QObject {
    Q_OBJECT

private slots:
    void roundTripKeepsEverything_data();
    void roundTripKeepsEverything();
    void walDataIsCarriedOver();
    void refusalsChangeNothing_data();
    void refusalsChangeNothing();
    void fullDiskChangesNothing();
    void filesBesideAreLeftAlone();
    void directoryFlushFailureIsReported();
    void ownerAndGroupAreKeptOrNothingChanges();
    void fileIdentityIsKept();
    void linkedPaths_data();
    void linkedPaths();
    void derivesOnlyWhatItNeeds();
    void renamedOverWhileRunning_data();
    void renamedOverWhileRunning();
    void longNames_data();
    void longNames();
};

void TestKeyOps::roundTripKeepsEverything_data()
{
    QTest::addColumn<QString>("setup");
    QTest::addColumn<int>("reserve");
    QTest::newRow("rollback journal: rebuilt") << QString() << 0;
    QTest::newRow("WAL") << QStringLiteral("PRAGMA journal_mode=WAL;") << 0;
    QTest::newRow("UTF-16, page 1024, incremental vacuum")
        << QStringLiteral("PRAGMA page_size=1024; PRAGMA encoding='UTF-16le'; PRAGMA auto_vacuum=INCREMENTAL;") << 0;
    QTest::newRow("page 4096, reserve 80: page by page") << QStringLiteral("PRAGMA page_size=4096;") << 80;
}

void TestKeyOps::roundTripKeepsEverything()
{
    QFETCH(QString, setup);
    QFETCH(int, reserve);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("rich.db"));
    QStringList before;
    {
        Db db;
        QVERIFY(Db::open(path, QString(), &db).ok());
        if (reserve)
            sqlite3_file_control(db.handle(), "main", SQLITE_FCNTL_RESERVE_BYTES, &reserve);
        db.run(setup + kRichContent);
        before = fingerprint(db);
    }
    QVERIFY(before.size() > 150);

    QVERIFY(encrypt(path, kKey).ok());
    {
        Db db;
        QVERIFY(Db::open(path, kKey, &db).ok());
        QCOMPARE(fingerprint(db), before);
        QCOMPARE(db.one(QStringLiteral("PRAGMA page_size")), QStringLiteral("4096"));
        QCOMPARE(db.one(QStringLiteral("PRAGMA integrity_check")), QStringLiteral("ok"));
    }
    QVERIFY(rekey(path, kKey, kKey2).ok());
    {
        Db db;
        QVERIFY(Db::open(path, kKey, &db).failed());
        QVERIFY(Db::open(path, kKey2, &db).ok());
        QCOMPARE(fingerprint(db), before);
    }
    QVERIFY(decrypt(path, kKey2).ok());
    {
        Db db;
        QVERIFY(Db::open(path, QString(), &db).ok());
        QCOMPARE(fingerprint(db), before);
    }
    // Any SQLite reads the result, and nothing is left beside it.
    QCOMPARE(testplatform::plainIntegrityCheck(path), QStringLiteral("ok"));
    QCOMPARE(listing(dir.path()), QStringList{QStringLiteral("rich.db")});
}

// Committed data still in the WAL belongs to the database: a writer that
// was killed leaves it there, and every operation carries it over.
void TestKeyOps::walDataIsCarriedOver()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("wal.db"));
    const QString tnsql = QStringLiteral(TARNEL_TNSQL);
    runProcess(tnsql, {path, QStringLiteral("PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0;"
                                            "CREATE TABLE t(x); INSERT INTO t VALUES (1), (2), (3);"),
                       QStringLiteral("!crash")});
    QVERIFY(QFileInfo(path + "-wal").size() > 0);

    QVERIFY(encrypt(path, kKey).ok());
    QCOMPARE(listing(dir.path()), QStringList{QStringLiteral("wal.db")});
    runProcess(tnsql, {QStringLiteral("-k"), kKey, path,
                       QStringLiteral("PRAGMA wal_autocheckpoint=0; INSERT INTO t VALUES (4);"),
                       QStringLiteral("!crash")});
    QVERIFY(QFileInfo(path + "-wal").size() > 0);
    QVERIFY(rekey(path, kKey, kKey2).ok());
    QCOMPARE(listing(dir.path()), QStringList{QStringLiteral("wal.db")});
    QVERIFY(decrypt(path, kKey2).ok());
    QCOMPARE(listing(dir.path()), QStringList{QStringLiteral("wal.db")});
    Db db;
    QVERIFY(Db::open(path, QString(), &db).ok());
    QCOMPARE(db.run(QStringLiteral("SELECT x FROM t")), (QStringList{"1", "2", "3", "4"}));
    QCOMPARE(db.one(QStringLiteral("PRAGMA journal_mode")), QStringLiteral("wal"));
}

void TestKeyOps::refusalsChangeNothing_data()
{
    QTest::addColumn<QString>("fixture");
    QTest::addColumn<QString>("op");
    QTest::addColumn<QString>("message");
    const QString wrong = QStringLiteral("wrong password, or the file uses settings other than SQLCipher's defaults");
    QTest::newRow("encrypt an encrypted file") << "encrypted" << "encrypt"
                                               << "not a plain SQLite database (it may be encrypted already)";
    QTest::newRow("encrypt junk") << "junk" << "encrypt" << "not a plain SQLite database (it may be encrypted already)";
    QTest::newRow("decrypt a plain file") << "plain" << "decrypt" << "the database is not encrypted";
    QTest::newRow("re-key a plain file") << "plain" << "rekey" << "the database is not encrypted";
    QTest::newRow("decrypt, wrong password") << "encrypted" << "decrypt-wrong" << wrong;
    QTest::newRow("re-key, wrong password") << "encrypted" << "rekey-wrong" << wrong;
    QTest::newRow("decrypt junk") << "junk" << "decrypt" << wrong;
    QTest::newRow("decrypt an empty file") << "empty" << "decrypt" << "the file is empty, not an encrypted database";
    // Shorter than the smallest page: SQLite would take it for an empty
    // database and write one over it.
    for (const char *op : {"encrypt", "decrypt", "rekey"}) {
        for (const int size : {1, 511}) {
            QTest::newRow(qPrintable(QStringLiteral("%1 a file of %2 bytes").arg(QLatin1String(op)).arg(size)))
                << QStringLiteral("short %1").arg(size) << QString::fromLatin1(op)
                << QStringLiteral("the file is too short to be a database (%1 bytes)").arg(size);
        }
    }
    QTest::newRow("a directory") << "directory" << "decrypt" << "it is a directory";
    QTest::newRow("a missing file") << "missing" << "encrypt" << "no such file";
    QTest::newRow("a read-only file") << "read-only file" << "encrypt" << "the file is read-only";
    QTest::newRow("a read-only directory") << "read-only directory" << "decrypt"
                                           << "its directory is read-only (the new file is written beside the old one)";
    const QString shorter = QStringLiteral("the file is shorter than its header says");
    QTest::newRow("encrypt a file cut short") << "plain, cut short" << "encrypt" << shorter;
    QTest::newRow("decrypt a file cut short") << "encrypted, cut short" << "decrypt" << shorter;
    QTest::newRow("locked by another connection") << "locked" << "rekey"
                                                  << "the database is locked by another connection";
    // Windows cannot replace a file that another program holds open.
    const QString inUse = QStringLiteral("the database is in use by another program");
    QTest::newRow("re-key, held open for writing") << "held" << "rekey" << inUse;
    QTest::newRow("decrypt, held open for writing") << "held" << "decrypt" << inUse;
    QTest::newRow("encrypt, held open for writing") << "plain, held" << "encrypt" << inUse;
    // Another name of the same file would keep the old contents (the plain
    // text, or a copy that opens with the old password).
    const QString links = QStringLiteral("the file has 2 hard links, and the other name would keep its old contents");
    QTest::newRow("encrypt a file with a second name") << "hard link" << "encrypt" << links;
    QTest::newRow("decrypt a file with a second name") << "encrypted, hard link" << "decrypt" << links;
    QTest::newRow("re-key a file with a second name") << "encrypted, hard link" << "rekey" << links;
}

void TestKeyOps::refusalsChangeNothing()
{
    QFETCH(QString, fixture);
    QFETCH(QString, op);
    QFETCH(QString, message);
    QTemporaryDir dir;
    const QString sub = dir.filePath(QStringLiteral("d"));
    QDir().mkpath(sub);
    const QString path = sub + QStringLiteral("/f.db");
    Db holder;
    if (fixture == "junk") {
        QVERIFY(writeFile(path, QByteArray(9000, 'j')));
    } else if (fixture == "empty") {
        QVERIFY(writeFile(path, QByteArray()));
    } else if (fixture.startsWith("short ")) {
        QVERIFY(writeFile(path, QByteArray(fixture.mid(6).toInt(), 's')));
    } else if (fixture == "directory") {
        QVERIFY(QDir().mkpath(path));
    } else if (fixture != "missing") {
        Db db;
        const bool plain = fixture == "plain" || fixture == "read-only file" || fixture == "hard link"
                           || fixture == "plain, cut short" || fixture == "plain, held";
        QVERIFY(Db::open(path, plain ? QString() : kKey, &db).ok());
        db.run(QStringLiteral("CREATE TABLE t(x); INSERT INTO t VALUES (1), (randomblob(3000));"));
    }
    // Damaged: the last page lost its end, where its cells are.
    if (fixture.endsWith("cut short"))
        QVERIFY(QFile::resize(path, QFileInfo(path).size() - 1000));
    if (fixture == "read-only file")
        QVERIFY(testplatform::makeReadOnly(path));
    if (fixture.endsWith("hard link"))
        QVERIFY(testplatform::makeHardLink(path, sub + QStringLiteral("/other.db")));
    if (fixture == "locked") {
        QVERIFY(Db::open(path, kKey, &holder).ok());
        holder.run(QStringLiteral("BEGIN IMMEDIATE; INSERT INTO t VALUES (2);"));
    }
    QString whyNot;
    if (fixture == "read-only directory" && !testplatform::makeDirectoryReadOnly(sub, &whyNot))
        QSKIP(qPrintable(whyNot));
    std::unique_ptr<testplatform::Holder> held;
    if (fixture.endsWith("held") && !(held = testplatform::holdOpenForWriting(path, &whyNot)))
        QSKIP(qPrintable(whyNot));
    const QByteArray hash = fileHash(path);
    const QStringList files = listing(sub);

    tarnel::Error e;
    if (op == "encrypt")
        e = encrypt(path, kKey);
    else if (op == "decrypt")
        e = decrypt(path, kKey);
    else if (op == "decrypt-wrong")
        e = decrypt(path, "nope");
    else if (op == "rekey")
        e = rekey(path, kKey, kKey2);
    else
        e = rekey(path, "nope", kKey2);
    testplatform::makeDirectoryWritable(sub);

    QVERIFY(e.failed());
    const QString verb = op.startsWith("rekey") ? QStringLiteral("re-key") : op.section('-', 0, 0);
    QCOMPARE(QString::fromStdString(e.message), QStringLiteral("cannot %1 %2: %3").arg(verb, path, message));
    QCOMPARE(fileHash(path), hash);
    QCOMPARE(listing(sub), files);
}

// A disk too small for the new copy: the error says so, the old file stays.
void TestKeyOps::fullDiskChangesNothing()
{
    QTemporaryDir dir;
    QString whyNot;
    const std::unique_ptr<testplatform::Mount> mount = testplatform::mountSmall(dir.path(), &whyNot);
    if (!mount)
        QSKIP(qPrintable(whyNot));

    const QString path = dir.filePath(QStringLiteral("big.db"));
    {
        Db db;
        QVERIFY(Db::open(path, kKey, &db).ok());
        db.run(QStringLiteral("CREATE TABLE t(x); ") + fillRows(150, QStringLiteral("INSERT INTO t SELECT randomblob(4000) FROM c;")));
    }
    QVERIFY(QFileInfo(path).size() > 600 * 1024);
    const QByteArray hash = fileHash(path);
    for (const char *op : {"decrypt", "rekey"}) {
        const tarnel::Error e = QByteArray(op) == "decrypt" ? decrypt(path, kKey) : rekey(path, kKey, kKey2);
        QCOMPARE(e.code & 0xff, SQLITE_FULL);
        QVERIFY2(QString::fromStdString(e.message).endsWith("no space left on the device for the new copy of the database"),
                 e.message.c_str());
        QCOMPARE(fileHash(path), hash);
        QCOMPARE(listing(dir.path()), QStringList{QStringLiteral("big.db")});
    }
}

// The new file is written under a fresh name of this run's own: files of
// the user's beside the database, whatever their names, are never touched.
void TestKeyOps::filesBesideAreLeftAlone()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("f.db"));
    {
        Db db;
        QVERIFY(Db::open(path, QString(), &db).ok());
        db.run(QStringLiteral("CREATE TABLE t(x); INSERT INTO t VALUES ('row');"));
    }
    const QStringList names{"f.db.tarnel-tmp", "f.db.tarnel-tmp-journal", "f.db.tarnel-tmp-wal",
                            "f.db.tarnel-tmp-shm", "f.db.tarnel-tmp-0", "f.db-journal.tarnel-tmp"};
    for (const QString &name : names)
        QVERIFY(writeFile(dir.filePath(name), "the user's own " + name.toUtf8()));
    const QStringList files = listing(dir.path());

    QVERIFY(encrypt(path, kKey).ok());
    QVERIFY(rekey(path, kKey, kKey2).ok());
    QVERIFY(decrypt(path, kKey2).ok());
    QVERIFY(decrypt(path, kKey2).failed()); // refused: the file is plain now
    QCOMPARE(listing(dir.path()), files);
    for (const QString &name : names)
        QCOMPARE(readFile(dir.filePath(name)), "the user's own " + name.toUtf8());
    Db db;
    QVERIFY(Db::open(path, QString(), &db).ok());
    QCOMPARE(db.one(QStringLiteral("SELECT x FROM t")), QStringLiteral("row"));
}

// The rename is durable only once the directory is flushed. When that
// flush fails the operation has replaced the file, and says that a crash
// may still bring back the old one.
void TestKeyOps::directoryFlushFailureIsReported()
{
    QString whyNot;
    const QStringList faults = testplatform::failingDirectoryFlushes(&whyNot);
    if (faults.isEmpty())
        QSKIP(qPrintable(whyNot));
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("f.db"));
    {
        Db db;
        QVERIFY(Db::open(path, QString(), &db).ok());
        db.run(QStringLiteral("CREATE TABLE t(x); INSERT INTO t VALUES ('row');"));
    }
    struct Step {
        QStringList args;
        const char *verb, *done;
        QString key;
    };
    const QList<Step> steps{{{"-k", kKey, "--encrypt"}, "encrypt", "encrypted", kKey},
                            {{"-k", kKey, "--rekey", kKey2}, "re-key", "re-keyed", kKey2},
                            {{"-k", kKey2, "--decrypt"}, "decrypt", "decrypted", QString()}};
    for (const Step &step : steps) {
        const Run r = runProcess(QStringLiteral(TARNEL_TNSQL), step.args + QStringList{path},
                                 faults + QStringList{QStringLiteral("PATH=/usr/bin:/bin")});
        QCOMPARE(r.exitCode, 1);
        QCOMPARE(QString::fromUtf8(r.err),
                 QStringLiteral("cannot %1 %2: the file was %3, but flushing its directory failed (Input/output "
                                "error), so a crash may still bring back the old file\n")
                     .arg(QLatin1String(step.verb), path, QLatin1String(step.done)));
        Db db;
        QVERIFY(Db::open(path, step.key, &db).ok());
        QCOMPARE(db.one(QStringLiteral("SELECT x FROM t")), QStringLiteral("row"));
        QCOMPARE(listing(dir.path()), QStringList{QStringLiteral("f.db")});
    }
}

// A user who may write a file of someone else's: the new file would be
// the user's own, so the operation is refused and nothing changes. The
// owner's own run keeps owner and group.
void TestKeyOps::ownerAndGroupAreKeptOrNothingChanges()
{
    QString whyNot;
    if (!testplatform::hasLinksModesOwners(&whyNot))
        QSKIP(qPrintable(whyNot));
    if (!testplatform::isSuperUser())
        QSKIP("files of other users need root to make");
    QTemporaryDir dir;
    QVERIFY(testplatform::setMode(dir.path(), 0755));
    const QString sub = dir.filePath(QStringLiteral("shared"));
    QVERIFY(QDir().mkpath(sub));
    QVERIFY(testplatform::setMode(sub, 0777));
    const QStringList asNobody{QStringLiteral("--reuid=65534"), QStringLiteral("--regid=65534"),
                               QStringLiteral("--clear-groups"), QStringLiteral(TARNEL_TNSQL)};
    if (runProcess(QStringLiteral("setpriv"), asNobody + QStringList{QStringLiteral(":memory:")}).exitCode != 0)
        QSKIP("the test helper cannot run as another user here");

    for (const int owner : {1234, 65534}) {
        const QString path = sub + QStringLiteral("/f%1.db").arg(owner);
        {
            Db db;
            QVERIFY(Db::open(path, QString(), &db).ok());
            db.run(QStringLiteral("CREATE TABLE t(x); INSERT INTO t VALUES ('row');"));
        }
        QVERIFY(testplatform::setOwner(path, owner, owner == 1234 ? 5678 : 65534));
        QVERIFY(testplatform::setMode(path, 0666));
        const QByteArray hash = fileHash(path);
        const QStringList files = listing(sub);

        const Run r = runProcess(QStringLiteral("setpriv"),
                                 asNobody + QStringList{QStringLiteral("-k"), kKey,
                                                        QStringLiteral("--encrypt"), path});
        int uid = -1, gid = -1;
        QVERIFY(testplatform::owner(path, &uid, &gid));
        if (owner == 1234) {
            QCOMPARE(r.exitCode, 1);
            QCOMPARE(QString::fromUtf8(r.err),
                     QStringLiteral("cannot encrypt %1: the new file cannot be given the owner and group of the "
                                    "old one (Operation not permitted)\n").arg(path));
            QCOMPARE(fileHash(path), hash);
            QCOMPARE(uid, 1234);
            QCOMPARE(gid, 5678);
        } else {
            QCOMPARE(r.exitCode, 0);
            QCOMPARE(uid, 65534);
            QCOMPARE(gid, 65534);
            Db db;
            QVERIFY(Db::open(path, kKey, &db).ok());
        }
        QCOMPARE(testplatform::mode(path), 0666);
        QCOMPARE(listing(sub), files);
    }
}

// The path keeps being what it was: a link stays a link, and the file
// keeps its mode and owner.
void TestKeyOps::fileIdentityIsKept()
{
    QString whyNot;
    if (!testplatform::hasLinksModesOwners(&whyNot))
        QSKIP(qPrintable(whyNot));
    QTemporaryDir dir;
    const QString real = dir.filePath(QStringLiteral("real.db"));
    const QString link = dir.filePath(QStringLiteral("link.db"));
    {
        Db db;
        QVERIFY(Db::open(real, QString(), &db).ok());
        db.run(QStringLiteral("CREATE TABLE t(x); INSERT INTO t VALUES ('kept');"));
    }
    QVERIFY(testplatform::makeSymlink(real, link));
    QVERIFY(testplatform::setMode(real, 0640));
    const bool root = testplatform::isSuperUser();
    if (root)
        QVERIFY(testplatform::setOwner(real, 1234, 5678));

    QVERIFY(encrypt(link, kKey).ok());
    QVERIFY(QFileInfo(link).isSymLink());
    QCOMPARE(testplatform::mode(real), 0640);
    if (root) {
        int uid = -1, gid = -1;
        QVERIFY(testplatform::owner(real, &uid, &gid));
        QCOMPARE(uid, 1234);
        QCOMPARE(gid, 5678);
    }
    Db db;
    QVERIFY(Db::open(real, kKey, &db).ok());
    QCOMPARE(db.one(QStringLiteral("SELECT x FROM t")), QStringLiteral("kept"));
    QCOMPARE(listing(dir.path()), (QStringList{"link.db", "real.db"}));
}

// Every way into the file works through a symbolic link, whether it names
// the file or a directory on the way: opening with a key (writing in
// rollback and WAL mode), encrypt, re-key and decrypt. The link stays a
// link and the file it points to is the one that changes.
void TestKeyOps::linkedPaths_data()
{
    QTest::addColumn<bool>("linkedDirectory");
    QTest::addColumn<QString>("journal");
    QTest::newRow("link to the file") << false << QStringLiteral("DELETE");
    QTest::newRow("link to the file, WAL") << false << QStringLiteral("WAL");
    QTest::newRow("linked directory") << true << QStringLiteral("DELETE");
    QTest::newRow("linked directory, WAL") << true << QStringLiteral("WAL");
}

void TestKeyOps::linkedPaths()
{
    QFETCH(bool, linkedDirectory);
    QFETCH(QString, journal);
    QString whyNot;
    if (!testplatform::hasLinksModesOwners(&whyNot))
        QSKIP(qPrintable(whyNot));
    QTemporaryDir dir;
    QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("data")));
    const QString real = dir.filePath(QStringLiteral("data/real.db"));
    const QString viaLink = linkedDirectory ? dir.filePath(QStringLiteral("ln/real.db")) : dir.filePath(QStringLiteral("link.db"));
    const QString linkName = linkedDirectory ? dir.filePath(QStringLiteral("ln")) : viaLink;
    QVERIFY(QFile::link(linkedDirectory ? dir.filePath(QStringLiteral("data")) : real, linkName));
    {
        Db db;
        QVERIFY(Db::open(real, QString(), &db).ok());
        db.run(QStringLiteral("PRAGMA journal_mode=%1; CREATE TABLE t(x); INSERT INTO t VALUES ('kept');").arg(journal));
    }
    auto rows = [&](const QString &path, const QString &key) {
        Db db;
        const tarnel::Error e = Db::open(path, key, &db);
        if (e.failed())
            return QStringList{QString::fromStdString(e.message)};
        return db.run(QStringLiteral("SELECT x FROM t ORDER BY rowid"));
    };

    tarnel::Error e = encrypt(viaLink, kKey);
    QVERIFY2(e.ok(), e.message.c_str());
    {
        Db db;
        e = Db::open(viaLink, kKey, &db);
        QVERIFY2(e.ok(), e.message.c_str());
        db.run(QStringLiteral("INSERT INTO t VALUES ('through the link')"));
    }
    e = rekey(viaLink, kKey, kKey2);
    QVERIFY2(e.ok(), e.message.c_str());
    QCOMPARE(rows(real, kKey2), (QStringList{"kept", "through the link"}));
    e = decrypt(viaLink, kKey2);
    QVERIFY2(e.ok(), e.message.c_str());
    QCOMPARE(rows(viaLink, QString()), (QStringList{"kept", "through the link"}));

    QVERIFY(QFileInfo(linkName).isSymLink());
    QCOMPARE(listing(dir.filePath(QStringLiteral("data"))), QStringList{QStringLiteral("real.db")});
    QCOMPARE(listing(dir.path()), (QStringList{"data", linkedDirectory ? "ln" : "link.db"}));
}

// Key derivations are the slow part of every operation: one for encrypt
// and decrypt, two for a re-key. Finding a file's settings from the
// password derives the key of each of SQLCipher's profiles (version 4, 3,
// and the one 1 and 2 share), not one for each page size: on several cores
// side by side, the cost of one, right password or wrong; on one core one
// after the other, the cheapest first, so version 4's comes last.
void TestKeyOps::derivesOnlyWhatItNeeds()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("k.db"));
    {
        Db db;
        QVERIFY(Db::open(path, QString(), &db).ok());
        db.run(QStringLiteral("CREATE TABLE t(x); INSERT INTO t VALUES (1);"));
    }
    const uint64_t finding = tarnel::platform::usableCores() > 1 ? 1 : 3;
    auto count = [] { return tarnel::Keys::derivationCount(); };
    uint64_t start = count();
    QVERIFY(encrypt(path, "a").ok());
    QCOMPARE(count() - start, uint64_t(1));
    start = count();
    QVERIFY(rekey(path, "a", "b").ok());
    QCOMPARE(count() - start, finding + 1);
    start = count();
    {
        Db db;
        QVERIFY(Db::open(path, QStringLiteral("b"), &db).ok());
        QCOMPARE(count() - start, finding);
        start = count();
        QCOMPARE(Db::open(path, QStringLiteral("c"), &db).code, SQLITE_NOTADB);
        QCOMPARE(count() - start, finding);
    }
    start = count();
    QVERIFY(decrypt(path, "b").ok());
    QCOMPARE(count() - start, finding);
}

void TestKeyOps::renamedOverWhileRunning_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<bool>("encrypted");
    // The old key is a raw key: the operation spends no time deriving it.
    const QString raw = QStringLiteral("x'2b7e151628aed2a6abf7158809cf4f3c762e7160f38b4da56a784d9045190cfe'");
    QTest::newRow("encrypt") << QStringList{"-k", kKey2, "--encrypt"} << false;
    QTest::newRow("decrypt") << QStringList{"-k", raw, "--decrypt"} << true;
    QTest::newRow("re-key") << QStringList{"-k", raw, "--rekey", kKey2} << true;
}

// Another program renames a database of its own onto the path while an
// operation runs on it (at a sweep of moments, from the new file's
// appearance to past the operation's end). Whatever the moment, that file
// is what the path holds afterwards, byte for byte: the operation either
// finished before the rename, or fails saying so; nothing is left beside.
void TestKeyOps::renamedOverWhileRunning()
{
    QFETCH(QStringList, args);
    QFETCH(bool, encrypted);
    QTemporaryDir dir;
    const QString source = dir.filePath(QStringLiteral("source"));
    {
        Db db;
        QVERIFY(Db::open(source, QString(), &db).ok());
        // About 20 MB: the operation takes a while after the new file appears.
        db.run(QStringLiteral("CREATE TABLE t(id INTEGER PRIMARY KEY, b BLOB);")
               + fillRows(60000, QStringLiteral("INSERT INTO t SELECT n, randomblob(320) FROM c;")));
    }
    if (encrypted) {
        const std::string key = str(args.at(1));
        QVERIFY(tarnel::encryptFile(str(source), tarnel::Secret(key.data(), key.size())).ok());
    }
    const QString path = dir.filePath(QStringLiteral("t.db"));
    const QString other = dir.filePath(QStringLiteral("other.db"));
    {
        Db db;
        QVERIFY(Db::open(other, QString(), &db).ok());
        db.run(QStringLiteral("CREATE TABLE mine(x); INSERT INTO mine VALUES ('the other program''s');"));
    }
    const QByteArray otherHash = fileHash(other);
    const QString scratch = QStringLiteral("t.db.tarnel-tmp-");
    const QString refusal = QStringLiteral(": another program put a different file at its name while the operation "
                                           "ran; that file is left as it is\n");

    // Delays that double until the operation is over before the rename.
    bool over = false;
    for (int delayMs = 0; !over; delayMs = delayMs ? 2 * delayMs : 1) {
        const QString moment = QStringLiteral("%1 ms after the new file appeared").arg(delayMs);
        QVERIFY(QFile::copy(source, path));
        const QByteArray otherCopy = readFile(other);
        QVERIFY(writeFile(dir.filePath(QStringLiteral("o.db")), otherCopy));
        QProcess op;
        op.start(QStringLiteral(TARNEL_TNSQL), args + QStringList{path});
        QVERIFY(op.waitForStarted());
        bool ended = false;
        while (!(ended = op.waitForFinished(1))) {
            if (listing(dir.path()).filter(scratch).size() > 0)
                break;
        }
        QThread::msleep(delayMs);
        over = ended = ended || op.waitForFinished(0);
        const bool renamed = testplatform::renameOver(dir.filePath(QStringLiteral("o.db")), path);
        QVERIFY(ended || op.waitForFinished(120000));
        const QString err = QString::fromUtf8(op.readAllStandardError());
        QVERIFY2(op.exitStatus() == QProcess::NormalExit, qPrintable(moment));
        if (renamed) {
            // The operation ended before the rename, or it left the file alone.
            QVERIFY2(op.exitCode() == 0 || err.endsWith(refusal), qPrintable(moment + ": " + err));
            QVERIFY2(fileHash(path) == otherHash, qPrintable(moment + ": the other program's file is gone; " + err));
            QCOMPARE(listing(dir.path()), (QStringList{"other.db", "source", "t.db"}));
        } else {
            // Windows: the other program cannot rename over a file in use.
            QVERIFY2(op.exitCode() == 0, qPrintable(moment + ": " + err));
            QCOMPARE(fileHash(dir.filePath(QStringLiteral("o.db"))), otherHash);
            QCOMPARE(listing(dir.path()), (QStringList{"o.db", "other.db", "source", "t.db"}));
            QVERIFY(QFile::remove(dir.filePath(QStringLiteral("o.db"))));
        }
        QVERIFY(QFile::remove(path));
    }
}

void TestKeyOps::longNames_data()
{
    QTest::addColumn<int>("length");
    // A name takes 255 bytes, and SQLite's "-journal" of it 8 more: 247 is
    // the longest a database can have. From 228 the new file's "-journal"
    // would pass 255 with the whole name in front of it.
    for (const int length : {227, 228, 234, 235, 247})
        QTest::addRow("%d bytes", length) << length;
    QTest::addRow("multi-byte characters cut") << -1;
}

// A database with a long name is encrypted, re-keyed and decrypted like
// any other, under a new file's name that fits with its side files.
void TestKeyOps::longNames()
{
    QFETCH(int, length);
#ifdef Q_OS_WIN
    QSKIP("whole paths past 260 characters are not every Windows program's");
#endif
    QTemporaryDir dir;
    // 113 "é" (2 bytes each) and a 4-byte character, 233 bytes: the name is
    // cut where the 4-byte one begins.
    const QString name = length > 0 ? QString(length - 3, QLatin1Char('n')) + QStringLiteral(".db")
                                    : QString(113, QChar(0xe9)) + QString::fromUcs4(U"\U0001F600") + ".db";
    QVERIFY(name.toUtf8().size() <= 255);
    const QString path = dir.filePath(name);
    {
        Db db;
        QVERIFY(Db::open(path, QString(), &db).ok());
        db.run(QStringLiteral("PRAGMA journal_mode=WAL; CREATE TABLE t(x); INSERT INTO t VALUES ('row');"));
    }
    const tarnel::Error encrypted = encrypt(path, kKey);
    QVERIFY2(encrypted.ok(), encrypted.message.c_str());
    QVERIFY(rekey(path, kKey, kKey2).ok());
    QVERIFY(decrypt(path, kKey2).ok());
    Db db;
    QVERIFY(Db::open(path, QString(), &db).ok());
    QCOMPARE(db.one(QStringLiteral("SELECT x FROM t")), QStringLiteral("row"));
    db.close();
    QCOMPARE(listing(dir.path()), QStringList{name});
}

QTEST_GUILESS_MAIN(TestKeyOps)
#include "tst_keyops.moc"
