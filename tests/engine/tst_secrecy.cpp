// What reaches the disk: no plaintext of an encrypted database in any file
// SQLite keeps (main file, journal, WAL, statement journals, temporary
// files), while a killed writer's journal or WAL still recovers, and
// connections in several threads each work under their own key.
#include "format/keys.h"
#include "testutil.h"
#include "vfs/handover.h"
#include "vfs/vfs.h"

#include <QDirIterator>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QUuid>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <unistd.h>
#include <thread>

using namespace testutil;

namespace {

// The key of the files here: a raw key, since what these tests look at is
// what reaches the disk, not the key derivation.
const QString kKey = rawKey(0x3c);

// Every regular file the directory holds and every file this process has
// open (temporary files are unlinked as soon as SQLite creates them).
QStringList filesHolding(const QString &dir, const QByteArray &marker)
{
    QStringList paths;
    for (const QString &name : listing(dir))
        paths << dir + '/' + name;
    for (const QString &fd : QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::AllEntries | QDir::System)) {
        const QByteArray link = "/proc/self/fd/" + fd.toLatin1();
        char target[4096];
        const ssize_t n = readlink(link.constData(), target, sizeof target - 1);
        if (n > 0 && target[0] == '/' && std::strncmp(target, "/dev/", 5) != 0
            && std::strncmp(target, "/proc/", 6) != 0)
            paths << QString::fromLatin1(link);
    }
    QStringList found;
    for (const QString &path : paths) {
        // The descriptors' links name deleted files too; opening them works.
        QFile f(path);
        if (f.open(QIODevice::ReadOnly) && f.readAll().contains(marker)) {
            char target[4096] = {};
            found << QString::fromLocal8Bit(readlink(qPrintable(path), target, sizeof target - 1) > 0 ? target
                                                                                                   : qPrintable(path));
        }
    }
    return found;
}

struct Scan {
    QString dir;
    QByteArray marker;
    QStringList found;
    int calls = 0;
    void now()
    {
        for (const QString &f : filesHolding(dir, marker))
            if (!found.contains(f))
                found << f;
    }
};

// Scans while SQLite works, every few thousand virtual machine steps.
int scanDuring(void *arg)
{
    auto *scan = static_cast<Scan *>(arg);
    if (++scan->calls % 10 == 0)
        scan->now();
    return 0;
}

// A VFS stacked over the cipher VFS, as a program may stack one of its own
// (to count or log what SQLite does): every call goes to the file below,
// file controls too, or (hiding) only SQLite's own ones.
struct StackedFile {
    sqlite3_file base;
    sqlite3_file *below;
    bool hides;
};

constexpr size_t kStackedHeader = (sizeof(StackedFile) + 7) & ~size_t(7);

sqlite3_file *belowOf(sqlite3_file *f)
{
    return reinterpret_cast<StackedFile *>(f)->below;
}

sqlite3_vfs *belowOf(sqlite3_vfs *vfs)
{
    return static_cast<sqlite3_vfs *>(vfs->pAppData);
}

constexpr int kLastOwnFileControl = 99; // SQLite's own opcodes are below

const sqlite3_io_methods kStackedMethods = {
    3,
    [](sqlite3_file *f) { return belowOf(f)->pMethods->xClose(belowOf(f)); },
    [](sqlite3_file *f, void *p, int n, sqlite3_int64 o) { return belowOf(f)->pMethods->xRead(belowOf(f), p, n, o); },
    [](sqlite3_file *f, const void *p, int n, sqlite3_int64 o) {
        return belowOf(f)->pMethods->xWrite(belowOf(f), p, n, o);
    },
    [](sqlite3_file *f, sqlite3_int64 size) { return belowOf(f)->pMethods->xTruncate(belowOf(f), size); },
    [](sqlite3_file *f, int flags) { return belowOf(f)->pMethods->xSync(belowOf(f), flags); },
    [](sqlite3_file *f, sqlite3_int64 *size) { return belowOf(f)->pMethods->xFileSize(belowOf(f), size); },
    [](sqlite3_file *f, int level) { return belowOf(f)->pMethods->xLock(belowOf(f), level); },
    [](sqlite3_file *f, int level) { return belowOf(f)->pMethods->xUnlock(belowOf(f), level); },
    [](sqlite3_file *f, int *out) { return belowOf(f)->pMethods->xCheckReservedLock(belowOf(f), out); },
    [](sqlite3_file *f, int op, void *arg) {
        if (reinterpret_cast<StackedFile *>(f)->hides && op > kLastOwnFileControl)
            return SQLITE_NOTFOUND;
        return belowOf(f)->pMethods->xFileControl(belowOf(f), op, arg);
    },
    [](sqlite3_file *f) { return belowOf(f)->pMethods->xSectorSize(belowOf(f)); },
    [](sqlite3_file *f) { return belowOf(f)->pMethods->xDeviceCharacteristics(belowOf(f)); },
    [](sqlite3_file *f, int page, int size, int extend, void volatile **out) {
        return belowOf(f)->pMethods->xShmMap(belowOf(f), page, size, extend, out);
    },
    [](sqlite3_file *f, int offset, int n, int flags) {
        return belowOf(f)->pMethods->xShmLock(belowOf(f), offset, n, flags);
    },
    [](sqlite3_file *f) { belowOf(f)->pMethods->xShmBarrier(belowOf(f)); },
    [](sqlite3_file *f, int deleteFlag) { return belowOf(f)->pMethods->xShmUnmap(belowOf(f), deleteFlag); },
    [](sqlite3_file *f, sqlite3_int64 off, int amt, void **pp) {
        *pp = nullptr;
        return belowOf(f)->pMethods->iVersion < 3 ? SQLITE_OK : belowOf(f)->pMethods->xFetch(belowOf(f), off, amt, pp);
    },
    [](sqlite3_file *f, sqlite3_int64 off, void *p) {
        return belowOf(f)->pMethods->iVersion < 3 ? SQLITE_OK : belowOf(f)->pMethods->xUnfetch(belowOf(f), off, p);
    },
};

// Registers the stacked VFS of that name over the cipher VFS, once.
const char *stackedVfs(bool hides)
{
    static sqlite3_vfs vfses[2];
    static const bool registered = [] {
        if (tarnel::vfs::ensureRegistered() != SQLITE_OK)
            return false;
        sqlite3_vfs *cipher = sqlite3_vfs_find(tarnel::vfs::kName);
        for (int i = 0; i < 2; ++i) {
            sqlite3_vfs &v = vfses[i];
            v.iVersion = 2;
            v.szOsFile = int(kStackedHeader) + cipher->szOsFile;
            v.mxPathname = cipher->mxPathname;
            v.zName = i ? "stacked-hiding" : "stacked";
            v.pAppData = cipher;
            v.xOpen = [](sqlite3_vfs *vfs, sqlite3_filename name, sqlite3_file *file, int flags, int *out) {
                auto *f = reinterpret_cast<StackedFile *>(file);
                f->base.pMethods = nullptr;
                f->below = reinterpret_cast<sqlite3_file *>(reinterpret_cast<char *>(file) + kStackedHeader);
                f->hides = vfs->zName[7] != '\0';
                std::memset(f->below, 0, size_t(belowOf(vfs)->szOsFile));
                const int rc = belowOf(vfs)->xOpen(belowOf(vfs), name, f->below, flags, out);
                if (rc == SQLITE_OK)
                    f->base.pMethods = &kStackedMethods;
                return rc;
            };
            v.xDelete = [](sqlite3_vfs *vfs, const char *name, int sync) {
                return belowOf(vfs)->xDelete(belowOf(vfs), name, sync);
            };
            v.xAccess = [](sqlite3_vfs *vfs, const char *name, int flags, int *out) {
                return belowOf(vfs)->xAccess(belowOf(vfs), name, flags, out);
            };
            v.xFullPathname = [](sqlite3_vfs *vfs, const char *name, int size, char *out) {
                return belowOf(vfs)->xFullPathname(belowOf(vfs), name, size, out);
            };
            v.xRandomness = [](sqlite3_vfs *vfs, int size, char *out) {
                return belowOf(vfs)->xRandomness(belowOf(vfs), size, out);
            };
            v.xSleep = [](sqlite3_vfs *vfs, int micros) { return belowOf(vfs)->xSleep(belowOf(vfs), micros); };
            v.xCurrentTime = [](sqlite3_vfs *vfs, double *out) {
                return belowOf(vfs)->xCurrentTime(belowOf(vfs), out);
            };
            v.xCurrentTimeInt64 = [](sqlite3_vfs *vfs, sqlite3_int64 *out) {
                return belowOf(vfs)->xCurrentTimeInt64(belowOf(vfs), out);
            };
            if (sqlite3_vfs_register(&v, 0) != SQLITE_OK)
                return false;
        }
        return true;
    }();
    return registered ? vfses[hides ? 1 : 0].zName : nullptr;
}

} // namespace

class TestSecrecy : public QObject {
    Q_OBJECT

private slots:
    void noPlaintextOnDisk_data();
    void noPlaintextOnDisk();
    void attachedFilesStayEncrypted_data();
    void attachedFilesStayEncrypted();
    void killedWriterRecovers_data();
    void killedWriterRecovers();
    void threadsWithTheirOwnKeys();
    void connectionsShareANewFile_data();
    void connectionsShareANewFile();
    void connectionsAttachANewFile();
    void failedAttachLeavesNoPlan_data();
    void failedAttachLeavesNoPlan();
    void firstTransactionRolledBack();
    void damagedFilesFailClearly_data();
    void damagedFilesFailClearly();
    void sideFilesUnderAStackedVfs_data();
    void sideFilesUnderAStackedVfs();
};

void TestSecrecy::noPlaintextOnDisk_data()
{
    QTest::addColumn<QString>("mode");
    QTest::addColumn<bool>("encrypted");
    QTest::newRow("rollback journal") << "DELETE" << true;
    QTest::newRow("persistent journal") << "PERSIST" << true;
    QTest::newRow("WAL") << "WAL" << true;
    // The scan's own check: SQLite's own VFS, on a plain database, leaves
    // the marker everywhere.
    QTest::newRow("plain, for contrast") << "DELETE" << false;
}

void TestSecrecy::noPlaintextOnDisk()
{
    QFETCH(QString, mode);
    QFETCH(bool, encrypted);
    QTemporaryDir dir;
    Scan scan{dir.path(), QUuid::createUuid().toByteArray(QUuid::WithoutBraces), {}, 0};
    const QString marker = QString::fromLatin1(scan.marker);
    Db db;
    const QString path = dir.filePath(QStringLiteral("s.db"));
    if (encrypted) {
        QVERIFY(Db::open(path, kKey, &db).ok());
    } else {
        sqlite3 *plain = nullptr;
        QCOMPARE(sqlite3_open(qPrintable(path), &plain), SQLITE_OK);
        db = Db(plain);
    }
    sqlite3_progress_handler(db.handle(), 500, scanDuring, &scan);
    // A tiny cache makes SQLite spill pages, sorts and statement journals
    // to files in the middle of transactions.
    const QStringList steps = {
        QStringLiteral("PRAGMA journal_mode=%1; PRAGMA cache_size=2; PRAGMA wal_autocheckpoint=0;").arg(mode),
        QStringLiteral("CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT UNIQUE);")
            + fillRows(4000, QStringLiteral("INSERT INTO t SELECT n, '%1' || n || printf('%.300c', '.') FROM c;").arg(marker)),
        QStringLiteral("BEGIN; UPDATE t SET v = v || '+'; SAVEPOINT s; UPDATE t SET v = '%1' || v;"
                       " RELEASE s; COMMIT;").arg(marker),
        QStringLiteral("PRAGMA temp.cache_size=2; CREATE TEMP TABLE tt AS SELECT * FROM t;"
                       " UPDATE tt SET v = v || '-';"),
        QStringLiteral("SELECT v FROM t ORDER BY substr(v, 40) DESC LIMIT 1;"),
        QStringLiteral("VACUUM;"),
        QStringLiteral("PRAGMA wal_checkpoint(TRUNCATE);"),
    };
    for (const QString &step : steps) {
        db.run(step);
        scan.now();
    }
    db.close();
    scan.now();
    if (encrypted) {
        // A re-key writes only the new ciphertext.
        const std::string oldKey = str(kKey), newKey = str(rawKey(0xc3));
        QVERIFY(tarnel::rekeyFile(str(path), tarnel::Secret(oldKey.data(), oldKey.size()),
                                  tarnel::Secret(newKey.data(), newKey.size()))
                    .ok());
        scan.now();
    }
    QVERIFY(scan.calls > 100);
    if (encrypted) {
        QVERIFY2(scan.found.isEmpty(), qPrintable(scan.found.join(", ")));
    } else {
        // The scan reaches the journal and the unlinked temporary files too.
        QVERIFY(scan.found.contains(path + "-journal"));
        QVERIFY(std::any_of(scan.found.begin(), scan.found.end(),
                            [](const QString &f) { return f.endsWith(QLatin1String(" (deleted)")); }));
    }
}

void TestSecrecy::attachedFilesStayEncrypted_data()
{
    QTest::addColumn<QString>("mode");
    QTest::addColumn<QString>("attach"); // @f: the attached file
    QTest::addColumn<QString>("key");    // that opens it afterwards
    QTest::newRow("KEY, rollback journal") << "DELETE" << "ATTACH '@f' AS a KEY 'other'" << "other";
    QTest::newRow("KEY, WAL") << "WAL" << "ATTACH '@f' AS a KEY 'other'" << "other";
    QTest::newRow("no KEY, rollback journal") << "DELETE" << "ATTACH '@f' AS a" << kKey;
    QTest::newRow("no KEY, WAL") << "WAL" << "ATTACH '@f' AS a" << kKey;
}

// A database that an encrypted connection attaches is encrypted with all
// that SQLite writes for it, in either journal mode, and a copy that
// VACUUM INTO makes of it is encrypted too.
void TestSecrecy::attachedFilesStayEncrypted()
{
    QFETCH(QString, mode);
    QFETCH(QString, attach);
    QFETCH(QString, key);
    QTemporaryDir dir;
    Scan scan{dir.path(), QUuid::createUuid().toByteArray(QUuid::WithoutBraces), {}, 0};
    const QString marker = QString::fromLatin1(scan.marker);
    const QString other = dir.filePath(QStringLiteral("a.db"));
    const QString copy = dir.filePath(QStringLiteral("copy.db"));
    {
        Db db;
        QVERIFY(Db::open(dir.filePath(QStringLiteral("m.db")), kKey, &db).ok());
        sqlite3_progress_handler(db.handle(), 500, scanDuring, &scan);
        const QStringList steps = {
            QString(attach).replace(QLatin1String("@f"), other),
            QStringLiteral("PRAGMA a.journal_mode=%1; PRAGMA a.cache_size=2; PRAGMA wal_autocheckpoint=0;").arg(mode),
            QStringLiteral("CREATE TABLE a.t(id INTEGER PRIMARY KEY, v TEXT UNIQUE);")
                + fillRows(3000, QStringLiteral("INSERT INTO a.t SELECT n, '%1' || n || printf('%.300c', '.') FROM c;").arg(marker)),
            QStringLiteral("BEGIN; UPDATE a.t SET v = v || '+'; SAVEPOINT s; UPDATE a.t SET v = '%1' || v;"
                           " RELEASE s; COMMIT;").arg(marker),
            QStringLiteral("VACUUM a INTO '%1';").arg(copy),
            QStringLiteral("PRAGMA a.wal_checkpoint(TRUNCATE);"),
        };
        for (const QString &step : steps) {
            db.run(step);
            scan.now();
        }
    }
    scan.now();
    QVERIFY2(scan.found.isEmpty(), qPrintable(scan.found.join(", ")));
    for (const auto &[path, secret] : {std::pair{other, key}, std::pair{copy, kKey}}) {
        Db db;
        const tarnel::Error e = Db::open(path, secret, &db);
        QVERIFY2(e.ok(), e.message.c_str());
        QCOMPARE(db.one(QStringLiteral("SELECT count(*) FROM t WHERE v LIKE '%1%%'").arg(marker)), QStringLiteral("3000"));
    }
}

void TestSecrecy::killedWriterRecovers_data()
{
    QTest::addColumn<QString>("mode");
    QTest::addColumn<bool>("commitsFirst");
    QTest::newRow("rollback journal, killed mid-transaction") << "DELETE" << false;
    QTest::newRow("WAL, killed mid-transaction") << "WAL" << false;
    QTest::newRow("WAL, killed after committing") << "WAL" << true;
}

// The killed writer's journal or WAL is encrypted too, and SQLite still
// recovers the last committed state from it.
void TestSecrecy::killedWriterRecovers()
{
    QFETCH(QString, mode);
    QFETCH(bool, commitsFirst);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("c.db"));
    const QString tnsql = QStringLiteral(TARNEL_TNSQL);
    const QStringList key{QStringLiteral("-k"), kKey};
    QCOMPARE(runProcess(tnsql, key + QStringList{path,
             QStringLiteral("PRAGMA journal_mode=%1; CREATE TABLE t(id INTEGER PRIMARY KEY, v);").arg(mode)
                 + fillRows(2000, QStringLiteral("INSERT INTO t SELECT n, randomblob(300) FROM c;"))}).exitCode, 0);
    QStringList expected;
    {
        Db db;
        QVERIFY(Db::open(path, kKey, &db).ok());
        expected = db.run(QStringLiteral("SELECT id, hex(v) FROM t WHERE id % 97 = 0"));
    }
    QStringList writer{path, QStringLiteral("PRAGMA cache_size=5; PRAGMA wal_autocheckpoint=0;")};
    if (commitsFirst) {
        writer << QStringLiteral("UPDATE t SET v = zeroblob(300) WHERE id % 97 = 0;");
        expected.replaceInStrings(QRegularExpression(QStringLiteral("\t.*")), QStringLiteral("\t") + QString(600, '0'));
    }
    writer << QStringLiteral("BEGIN; UPDATE t SET v = randomblob(300);") << QStringLiteral("!crash");
    runProcess(tnsql, key + writer);
    QVERIFY(QFileInfo::exists(path + (mode == "WAL" ? "-wal" : "-journal")));

    Db db;
    QVERIFY(Db::open(path, kKey, &db).ok());
    QCOMPARE(db.one(QStringLiteral("PRAGMA integrity_check")), QStringLiteral("ok"));
    QCOMPARE(db.run(QStringLiteral("SELECT id, hex(v) FROM t WHERE id % 97 = 0")), expected);
}

void TestSecrecy::threadsWithTheirOwnKeys()
{
    QTemporaryDir dir;
    constexpr int kThreads = 6;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            const QString path = dir.filePath(QStringLiteral("t%1.db").arg(i));
            const QString key = QStringLiteral("key %1").arg(i);
            Db db;
            QString error;
            if (Db::open(path, key, &db).failed()) {
                ++failures;
                return;
            }
            db.run(QStringLiteral("CREATE TABLE t(x)"), &error);
            for (int n = 0; n < 50 && error.isEmpty(); ++n)
                db.run(QStringLiteral("INSERT INTO t VALUES ('%1-%2')").arg(i).arg(n), &error);
            if (!error.isEmpty() || db.one(QStringLiteral("SELECT count(*) FROM t")) != QLatin1String("50"))
                ++failures;
        });
    }
    for (auto &t : threads)
        t.join();
    QCOMPARE(failures.load(), 0);
    for (int i = 0; i < kThreads; ++i) {
        const QString path = dir.filePath(QStringLiteral("t%1.db").arg(i));
        Db db;
        QVERIFY(Db::open(path, QStringLiteral("key %1").arg((i + 1) % kThreads), &db).failed());
        QVERIFY(Db::open(path, QStringLiteral("key %1").arg(i), &db).ok());
        QCOMPARE(db.one(QStringLiteral("SELECT x FROM t WHERE rowid = 50")), QStringLiteral("%1-49").arg(i));
    }
}

namespace {
const QString kRawKey = QStringLiteral("x'") + QString(64, 'a') + '\'';
const QString kRawKeyWithSalt = QStringLiteral("x'") + QString(64, 'a') + QString(32, '5') + '\'';
} // namespace

void TestSecrecy::connectionsShareANewFile_data()
{
    QTest::addColumn<QString>("mode");
    QTest::addColumn<bool>("fileExists"); // empty, or missing
    QTest::addColumn<QString>("writer");  // who writes the first page: "a", "engine" (another
                                          // process of this engine), "killed" (the same, killed
                                          // in its next transaction), "plain" (a plain
                                          // connection of this engine) or "reference"
    QTest::addColumn<QString>("keyA");
    QTest::addColumn<QString>("keyB");
    QTest::addColumn<QString>("error"); // of b's first read after the write, if any
    QTest::addColumn<int>("derivations"); // by a and b together
    const QString pw = QStringLiteral("pw");
    const QString wrong = QStringLiteral("file is not a database (wrong password, or the file uses settings other than SQLCipher's defaults)");
    // Each connection derives its keys once: from a fresh salt when it
    // writes the first page, or from the salt it finds there.
    QTest::newRow("rollback journal, missing file") << "DELETE" << false << "a" << pw << pw << "" << 2;
    QTest::newRow("rollback journal, empty file") << "DELETE" << true << "a" << pw << pw << "" << 2;
    QTest::newRow("WAL, missing file") << "WAL" << false << "a" << pw << pw << "" << 2;
    QTest::newRow("WAL, empty file") << "WAL" << true << "a" << pw << pw << "" << 2;
    QTest::newRow("raw key without salt, WAL") << "WAL" << false << "a" << kRawKey << kRawKey << "" << 0;
    QTest::newRow("raw key with its salt") << "DELETE" << false << "a" << kRawKeyWithSalt << kRawKeyWithSalt << "" << 0;
    QTest::newRow("another process writes first, rollback journal") << "DELETE" << false << "engine" << pw << pw << "" << 2;
    QTest::newRow("another process writes first, WAL") << "WAL" << false << "engine" << pw << pw << "" << 2;
    // b first reads the killed writer's journal, to roll its pages back.
    QTest::newRow("another process killed mid-transaction, rollback journal") << "DELETE" << false << "killed" << pw << pw << "" << 2;
    QTest::newRow("the reference engine writes first, rollback journal") << "DELETE" << false << "reference" << pw << pw << "" << 2;
    QTest::newRow("the reference engine writes first, WAL") << "WAL" << true << "reference" << pw << pw << "" << 2;
    QTest::newRow("another password") << "DELETE" << false << "a" << pw << "other" << wrong << 2;
    QTest::newRow("another password, WAL") << "WAL" << false << "a" << pw << "other" << wrong << 2;
    QTest::newRow("a plain connection writes first") << "DELETE" << false << "plain" << pw << pw
                                                     << "file is not a database (the database is not encrypted)" << 0;
    // A raw key with its own salt keeps it: another salt in the file is a wrong key.
    QTest::newRow("raw key with another salt than the file's") << "DELETE" << false << "a" << pw << kRawKeyWithSalt << wrong << 1;
}

// Connections opened on the same new (missing or empty) file with the same
// secret all work on it, whichever of them (or which other process) writes
// first: the salt is the one in the file's first page.
void TestSecrecy::connectionsShareANewFile()
{
    QFETCH(QString, mode);
    QFETCH(bool, fileExists);
    QFETCH(QString, writer);
    QFETCH(QString, keyA);
    QFETCH(QString, keyB);
    QFETCH(QString, error);
    QFETCH(int, derivations);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("n.db"));
    if (fileExists)
        QVERIFY(writeFile(path, QByteArray()));
    const uint64_t start = tarnel::Keys::derivationCount();
    Db a, b;
    QVERIFY(Db::open(path, keyA, &a).ok());
    QVERIFY(Db::open(path, keyB, &b).ok());
    QCOMPARE(b.one(QStringLiteral("SELECT count(*) FROM sqlite_schema")), QStringLiteral("0"));

    const QString create = QStringLiteral("PRAGMA journal_mode=%1").arg(mode);
    const QString table = QStringLiteral("CREATE TABLE t(x); INSERT INTO t VALUES ('first')");
    if (writer == QLatin1String("a")) {
        a.run(create);
        a.run(table);
    } else if (writer == QLatin1String("engine")) {
        const Run r = runProcess(QStringLiteral(TARNEL_TNSQL), {QStringLiteral("-k"), keyA, path, create, table});
        QVERIFY2(r.exitCode == 0, r.err.constData());
    } else if (writer == QLatin1String("plain")) {
        const Run r = runProcess(QStringLiteral(TARNEL_TNSQL), {path, create, table});
        QVERIFY2(r.exitCode == 0, r.err.constData());
    } else if (writer == QLatin1String("killed")) {
        // A tiny cache spills changed pages to the file before the kill,
        // so that only the journal's images restore them.
        runProcess(QStringLiteral(TARNEL_TNSQL),
                   {QStringLiteral("-k"), keyA, path, create, table,
                    QStringLiteral("CREATE TABLE u(v); ") + fillRows(300, QStringLiteral("INSERT INTO u SELECT randomblob(2000) FROM c;")),
                    QStringLiteral("PRAGMA cache_size=2; BEGIN; UPDATE t SET x = 'changed';"
                                   " UPDATE u SET v = randomblob(2000);"),
                    QStringLiteral("!crash")});
        QVERIFY(QFileInfo::exists(path + QStringLiteral("-journal")));
    } else {
        QString failed;
        oracle(path, keyA, {create, QStringLiteral("CREATE TABLE t(x)"), QStringLiteral("INSERT INTO t VALUES ('first')")},
               &failed);
        QVERIFY2(failed.isEmpty(), qPrintable(failed));
    }

    // (With a schema it read before, SQLite answers "no such table" when it
    // cannot read the new one; the count asks the file itself.)
    QString got;
    const QStringList count = b.run(QStringLiteral("SELECT count(*) FROM sqlite_schema WHERE name = 't'"), &got);
    QCOMPARE(got, error);
    if (!error.isEmpty()) {
        if (writer == QLatin1String("a"))
            QCOMPARE(a.run(QStringLiteral("SELECT x FROM t")), QStringList{QStringLiteral("first")});
        QCOMPARE(tarnel::Keys::derivationCount() - start, uint64_t(derivations));
        return;
    }
    QCOMPARE(count, QStringList{QStringLiteral("1")});
    QCOMPARE(b.run(QStringLiteral("SELECT x FROM t")), QStringList{QStringLiteral("first")});
    // And the other way round: b writes, a reads.
    b.run(QStringLiteral("INSERT INTO t VALUES ('second')"));
    QCOMPARE(a.run(QStringLiteral("SELECT x FROM t ORDER BY rowid")), (QStringList{"first", "second"}));
    a.run(QStringLiteral("INSERT INTO t VALUES ('third')"));
    QCOMPARE(b.run(QStringLiteral("SELECT x FROM t ORDER BY rowid")), (QStringList{"first", "second", "third"}));
    QCOMPARE(b.one(QStringLiteral("PRAGMA journal_mode")), mode.toLower());
    QCOMPARE(tarnel::Keys::derivationCount() - start, uint64_t(derivations));
    a.close();
    b.close();

    // The file is one database under one salt, as a fresh connection and
    // the reference engine read it.
    Db fresh;
    QVERIFY(Db::open(path, keyA, &fresh).ok());
    QCOMPARE(fresh.one(QStringLiteral("PRAGMA integrity_check")), QStringLiteral("ok"));
    QCOMPARE(fresh.run(QStringLiteral("SELECT x FROM t ORDER BY rowid")), (QStringList{"first", "second", "third"}));
    fresh.close();
    QString failed;
    const QJsonArray seen = oracle(path, keyA, {QStringLiteral("SELECT count(*) AS n FROM t")}, &failed);
    QVERIFY2(failed.isEmpty(), qPrintable(failed));
    QCOMPARE(seen.at(0).toArray().at(0).toObject().value(QStringLiteral("n")).toInt(), 3);
}

// The same for a new file that two connections attach with one KEY.
void TestSecrecy::connectionsAttachANewFile()
{
    QTemporaryDir dir;
    const QString shared = dir.filePath(QStringLiteral("shared.db"));
    Db a, b;
    QVERIFY(Db::open(dir.filePath(QStringLiteral("a.db")), QStringLiteral("pw a"), &a).ok());
    QVERIFY(Db::open(dir.filePath(QStringLiteral("b.db")), QStringLiteral("pw b"), &b).ok());
    const QString attach = QStringLiteral("ATTACH '%1' AS s KEY 'k'").arg(shared);
    a.run(attach);
    b.run(attach);
    a.run(QStringLiteral("CREATE TABLE s.t(x); INSERT INTO s.t VALUES ('first')"));
    QCOMPARE(b.run(QStringLiteral("SELECT count(*) FROM s.sqlite_schema")), QStringList{QStringLiteral("1")});
    b.run(QStringLiteral("INSERT INTO s.t VALUES ('second')"));
    QCOMPARE(a.run(QStringLiteral("SELECT x FROM s.t ORDER BY rowid")), (QStringList{"first", "second"}));
    a.close();
    b.close();
    Db db;
    QVERIFY(Db::open(shared, QStringLiteral("k"), &db).ok());
    QCOMPARE(db.run(QStringLiteral("SELECT x FROM t ORDER BY rowid")), (QStringList{"first", "second"}));
}

// A first transaction that rolls back (after its pages went to the file)
// leaves the file empty: its salt is still open, and the connection takes
// the salt of the one that writes next.
void TestSecrecy::firstTransactionRolledBack()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("r.db"));
    Db a, b;
    QVERIFY(Db::open(path, kKey, &a).ok());
    QVERIFY(Db::open(path, kKey, &b).ok());
    a.run(QStringLiteral("PRAGMA cache_size=2; BEGIN; CREATE TABLE big(v);")
          + fillRows(300, QStringLiteral("INSERT INTO big SELECT randomblob(2000) FROM c;")));
    QVERIFY(QFileInfo(path).size() > 4096);
    QCOMPARE(a.one(QStringLiteral("SELECT count(*) FROM sqlite_schema")), QStringLiteral("1"));
    a.run(QStringLiteral("ROLLBACK"));
    QCOMPARE(QFileInfo(path).size(), qint64(0));
    QCOMPARE(a.one(QStringLiteral("SELECT count(*) FROM sqlite_schema")), QStringLiteral("0"));
    b.run(QStringLiteral("CREATE TABLE t(x); INSERT INTO t VALUES ('b')"));
    QCOMPARE(a.run(QStringLiteral("SELECT x FROM t")), QStringList{QStringLiteral("b")});
    a.run(QStringLiteral("INSERT INTO t VALUES ('a')"));
    QCOMPARE(b.run(QStringLiteral("SELECT x FROM t ORDER BY rowid")), (QStringList{"b", "a"}));
}

void TestSecrecy::failedAttachLeavesNoPlan_data()
{
    QTest::addColumn<QString>("key"); // the KEY clause of the ATTACH that fails
    QTest::addColumn<QString>("use"); // what a plain sqlite3 connection does next on the thread:
                                      // "read" the encrypted database, make a "new" file, or
                                      // "attach" one with a KEY, all through the cipher VFS
    for (const char *use : {"read", "new", "attach"}) {
        QTest::addRow("no KEY, %s", use) << "" << use;
        QTest::addRow("KEY '', %s", use) << "KEY ''" << use;
        QTest::addRow("KEY 'k', %s", use) << "KEY 'k'" << use;
    }
}

// An ATTACH that fails before SQLite opens its file ends with its plan: on
// the same thread, a connection that no statement of the engine watches (a
// plain sqlite3 connection naming the cipher VFS) neither reads the
// encrypted database with its keys nor makes a file as the plan said.
void TestSecrecy::failedAttachLeavesNoPlan()
{
    QFETCH(QString, key);
    QFETCH(QString, use);
    QTemporaryDir dir;
    const QString mainPath = dir.filePath(QStringLiteral("m.db"));
    const QString other = dir.filePath(QStringLiteral("other.db"));
    Db db;
    QVERIFY(Db::open(mainPath, kKey, &db).ok());
    db.run(QStringLiteral("CREATE TABLE m(v); INSERT INTO m VALUES ('from main')"));
    const QByteArray before = readFile(mainPath);
    QString error;
    db.run(QStringLiteral("ATTACH '%1' AS main %2").arg(dir.filePath(QStringLiteral("a.db")), key), &error);
    QCOMPARE(error, QStringLiteral("database main is already in use"));

    const QString target = use == QLatin1String("read") ? mainPath : other;
    const QString uri = QStringLiteral("file:%1?vfs=tarnel").arg(target);
    sqlite3 *handle = nullptr;
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI;
    int rc = sqlite3_open_v2(use == QLatin1String("attach") ? ":memory:" : qPrintable(uri), &handle, flags, nullptr);
    Db raw(handle);
    QString failed = rc == SQLITE_OK ? QString() : QString::fromUtf8(sqlite3_errmsg(handle));
    if (use == QLatin1String("read") && failed.isEmpty())
        raw.run(QStringLiteral("SELECT v FROM m"), &failed);
    else if (use == QLatin1String("new") && failed.isEmpty())
        raw.run(QStringLiteral("CREATE TABLE t(x); INSERT INTO t VALUES ('new')"), &failed);
    else if (use == QLatin1String("attach"))
        raw.run(QStringLiteral("ATTACH '%1' AS o KEY 'k'; CREATE TABLE o.t(x); INSERT INTO o.t VALUES ('new')")
                    .arg(uri), &failed);
    QVERIFY2(!failed.isEmpty(), "the cipher VFS opened a database file that no statement of the engine planned");
    raw.close();
    QCOMPARE(readFile(mainPath), before);
    QVERIFY2(readFile(other).isEmpty(), "a file was written");
    // The connection whose ATTACH failed goes on as before.
    QCOMPARE(db.one(QStringLiteral("SELECT v FROM m")), QStringLiteral("from main"));
}

void TestSecrecy::damagedFilesFailClearly_data()
{
    QTest::addColumn<QString>("damage");
    QTest::addColumn<QString>("error");
    const QString page3 = QStringLiteral("disk I/O error (page 3 failed authentication: the file is damaged or was altered)");
    QTest::newRow("a byte of page 3 flipped") << "flip 3" << page3;
    QTest::newRow("page 2 copied over page 3") << "swap" << page3;
    QTest::newRow("a byte of page 1 flipped") << "flip 1"
                                              << "cannot open @db: file is not a database (wrong password, or the file uses settings other than SQLCipher's defaults)";
    QTest::newRow("cut inside the last page") << "cut 100"
                                              << "disk I/O error (page 7 is incomplete: the file was cut short)";
    QTest::newRow("last page cut off") << "cut 4096" << "cannot open @db: database disk image is malformed";
}

// Every page is authenticated before SQLite sees it: damage shows as an
// error that says what happened, never as rows.
void TestSecrecy::damagedFilesFailClearly()
{
    QFETCH(QString, damage);
    QFETCH(QString, error);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("d.db"));
    {
        Db db;
        QVERIFY(Db::open(path, kKey, &db).ok());
        db.run(QStringLiteral("CREATE TABLE t(x); ") + fillRows(30, QStringLiteral("INSERT INTO t SELECT randomblob(500) FROM c;")));
    }
    QByteArray bytes = readFile(path);
    QCOMPARE(bytes.size(), 7 * 4096);
    if (damage.startsWith(QLatin1String("flip")))
        bytes[(damage.back().digitValue() - 1) * 4096 + 100] ^= 1;
    else if (damage == QLatin1String("swap"))
        bytes.replace(2 * 4096, 4096, bytes.mid(4096, 4096));
    else
        bytes.chop(damage.section(' ', 1).toInt());
    QVERIFY(writeFile(path, bytes));

    Db db;
    QString got;
    error.replace(QLatin1String("@db"), path);
    if (tarnel::Error e = Db::open(path, kKey, &db); e.failed()) {
        got = QString::fromStdString(e.message);
    } else {
        const QStringList rows = db.run(QStringLiteral("SELECT length(x) FROM t"), &got);
        Q_UNUSED(rows);
    }
    QCOMPARE(got, error);
}

void TestSecrecy::sideFilesUnderAStackedVfs_data()
{
    QTest::addColumn<bool>("hiding");   // the stacked VFS keeps other file controls to itself
    QTest::addColumn<QString>("mode");
    QTest::addColumn<bool>("encrypted");
    QTest::addColumn<bool>("written");  // the change is made (else refused, nothing changed)
    QTest::newRow("encrypted, rollback journal") << false << "PERSIST" << true << true;
    QTest::newRow("encrypted, WAL") << false << "WAL" << true << true;
    QTest::newRow("encrypted, database that does not answer") << true << "PERSIST" << true << false;
    QTest::newRow("plain") << false << "PERSIST" << false << true;
    QTest::newRow("plain, database that does not answer") << true << "PERSIST" << false << false;
}

// A program's VFS stacked over the cipher VFS: the journal and WAL of an
// encrypted database still hold its pages encrypted, and a journal whose
// database cannot be told (the VFS above does not pass on the cipher's
// file control) is not opened at all, rather than written in the clear.
void TestSecrecy::sideFilesUnderAStackedVfs()
{
    QFETCH(bool, hiding);
    QFETCH(QString, mode);
    QFETCH(bool, encrypted);
    QFETCH(bool, written);
    QTemporaryDir dir;
    Scan scan{dir.path(), QUuid::createUuid().toByteArray(QUuid::WithoutBraces), {}, 0};
    const QString marker = QString::fromLatin1(scan.marker);
    const QString path = dir.filePath(QStringLiteral("s.db"));
    const QString password = encrypted ? kKey : QString();
    {
        Db db;
        QVERIFY(Db::open(path, password, &db).ok());
        db.run(QStringLiteral("CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT);")
               + fillRows(200, QStringLiteral("INSERT INTO t SELECT n, '%1' || n FROM c;").arg(marker)));
    }
    scan.now();
    QVERIFY2(!encrypted || scan.found.isEmpty(), qPrintable(scan.found.join(", ")));
    const QByteArray before = fileHash(path);

    const char *stacked = stackedVfs(hiding);
    QVERIFY(stacked);
    const std::string key = str(kKey);
    const tarnel::Secret secret(key.data(), key.size());
    tarnel::vfs::KeyRequest request(encrypted ? tarnel::vfs::fullPathname(str(path)) : str(path));
    request.secret = encrypted ? &secret : nullptr;
    QString error;
    {
        const tarnel::vfs::RequestScope handedOver(request);
        sqlite3 *opened = nullptr;
        QCOMPARE(sqlite3_open_v2(qPrintable(path), &opened, SQLITE_OPEN_READWRITE, stacked), SQLITE_OK);
        Db db(opened);
        QVERIFY(request.matched);
        sqlite3_progress_handler(db.handle(), 100, scanDuring, &scan);
        db.run(QStringLiteral("PRAGMA journal_mode=%1; PRAGMA wal_autocheckpoint=0").arg(mode), &error);
        if (error.isEmpty())
            db.run(QStringLiteral("UPDATE t SET v = v || '+'; UPDATE t SET v = v || '%1'").arg(marker), &error);
        scan.now();
        QCOMPARE(db.one(QStringLiteral("SELECT count(*) FROM t WHERE v LIKE '%1%%'").arg(marker)),
                 QStringLiteral("200"));
    }
    scan.now();
    QCOMPARE(error.isEmpty(), written);
    if (encrypted)
        QVERIFY2(scan.found.isEmpty(), qPrintable(scan.found.join(", ")));
    if (!written)
        QCOMPARE(fileHash(path), before);
    // The file reads back through the cipher VFS itself, with its rows.
    Db db;
    QVERIFY(Db::open(path, password, &db).ok());
    QCOMPARE(db.one(QStringLiteral("SELECT count(*) FROM t WHERE v LIKE '%%+%1'").arg(marker)),
             written ? QStringLiteral("200") : QStringLiteral("0"));
}

QTEST_GUILESS_MAIN(TestSecrecy)
#include "tst_secrecy.moc"
