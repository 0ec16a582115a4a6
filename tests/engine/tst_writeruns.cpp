// The runs of page writes that the engine encrypts on its worker threads
// (a commit, a cache spill, a checkpoint, VACUUM, CREATE INDEX) are never
// seen pending: a transaction reads its own writes as plain SQLite does,
// another process reads every committed row the moment the commit returns
// (and a kill then keeps it), and a write that fails on a worker fails the
// statement, which SQLite rolls back, as a failing write of its own would.
#include "testutil.h"

#include <QTemporaryDir>

using namespace testutil;

namespace {

const QString kKey = QStringLiteral("x'3f1c0e5a7b2d4c6e8f0a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f60'");
// Every byte of every row counts, so that a page lost or written stale shows.
const QString kDigest = QStringLiteral(
    "SELECT count(*), total(g), total(length(pad)), total(unicode(substr(pad, 1 + id % 800, 1)) * id) FROM t");

// Rows of about 800 bytes: a page holds four.
QString insertRows(int from, int to, int salt)
{
    return "WITH RECURSIVE c(i) AS (SELECT " + QString::number(from) + " UNION ALL SELECT i + 1 FROM c WHERE i < "
           + QString::number(to) + ") INSERT INTO t SELECT i, i % 7, printf('%0800d', i * " + QString::number(salt)
           + ") FROM c";
}

// The first value of each statement's result, as the reference engine
// reads it from path.
QStringList referenceReads(const QString &path, const QStringList &sql)
{
    QStringList values;
    for (const QJsonValue &result : oracle(path, kKey, sql, nullptr, {QStringLiteral("--arrays")}))
        values << result.toArray().at(0).toArray().at(0).toVariant().toString();
    return values;
}

// tnsql with the file size limited to limitBytes; a write past it fails
// (EFBIG, the signal ignored) as it would on a full disk.
Run limitedTnsql(qint64 limitBytes, const QStringList &args)
{
    QStringList command{QStringLiteral("trap '' XFSZ; exec prlimit --fsize=%1 \"$0\" \"$@\"").arg(limitBytes),
                        QStringLiteral(TARNEL_TNSQL)};
    return runProcess(QStringLiteral("sh"), QStringList{QStringLiteral("-c")} + command + args);
}

// tnsql with the writes over byte offset of the file at path failing with
// EIO, as on a failing disk.
Run tnsqlFailingAt(const QString &path, qint64 offset, const QStringList &args)
{
    return runProcess(QStringLiteral(TARNEL_TNSQL), args,
                      {QStringLiteral("LD_PRELOAD=") + QStringLiteral(TARNEL_REFUSEWRITES),
                       QStringLiteral("TARNEL_REFUSE_AT=%1:%2").arg(QFileInfo(path).canonicalFilePath()).arg(offset)});
}

} // namespace

class TestWriteRuns : public QObject {
    Q_OBJECT

private slots:
    void ownWrites_data();
    void ownWrites();
    void otherProcess_data();
    void otherProcess();
    void failedWrites_data();
    void failedWrites();
    void failedWriteOfAShortCheckpoint();
};

void TestWriteRuns::ownWrites_data()
{
    QTest::addColumn<QString>("journalMode");
    QTest::newRow("rollback journal") << QStringLiteral("delete");
    QTest::newRow("wal") << QStringLiteral("wal");
}

// The same steps on an encrypted file and on a plain one show the same
// results at every step. A cache of a few pages spills the transaction's
// pages into the file in runs while it reads them back and writes them
// again; the rollback, VACUUM and CREATE INDEX write runs of their own.
void TestWriteRuns::ownWrites()
{
    QFETCH(QString, journalMode);
    QTemporaryDir dir;
    const QStringList steps{
        "PRAGMA journal_mode=" + journalMode,
        QStringLiteral("PRAGMA cache_size=10"),
        QStringLiteral("CREATE TABLE t(id INTEGER PRIMARY KEY, g INTEGER, pad TEXT)"),
        QStringLiteral("BEGIN"),
        insertRows(1, 6000, 3),
        kDigest,
        QStringLiteral("UPDATE t SET g = g + id, pad = printf('%0800d', id * 11)"),
        kDigest,
        QStringLiteral("ROLLBACK"),
        kDigest,
        QStringLiteral("BEGIN"),
        insertRows(1, 6000, 5),
        QStringLiteral("UPDATE t SET g = g * 2 WHERE id % 3 = 0"),
        QStringLiteral("COMMIT"),
        kDigest,
        QStringLiteral("PRAGMA wal_checkpoint(TRUNCATE)"),
        QStringLiteral("DELETE FROM t WHERE id % 2 = 0"),
        QStringLiteral("VACUUM"),
        kDigest,
        QStringLiteral("CREATE INDEX tpad ON t(pad)"),
        QStringLiteral("SELECT count(*), min(pad) = (SELECT pad FROM t ORDER BY pad LIMIT 1) FROM t INDEXED BY tpad"),
        QStringLiteral("PRAGMA integrity_check"),
    };
    Db encrypted, plain;
    QVERIFY(Db::open(dir.filePath(QStringLiteral("encrypted.db")), kKey, &encrypted).ok());
    QVERIFY(Db::open(dir.filePath(QStringLiteral("plain.db")), QString(), &plain).ok());
    for (const QString &sql : steps) {
        QString error, plainError;
        const QStringList got = encrypted.run(sql, &error);
        const QStringList want = plain.run(sql, &plainError);
        QVERIFY2(error.isEmpty() && plainError.isEmpty(), qPrintable(sql + ": " + error + plainError));
        QVERIFY2(got == want, qPrintable(sql + ": " + got.join('|') + " against " + want.join('|')));
    }
    // The reference engine reads the file as well.
    const QString count = plain.one(QStringLiteral("SELECT count(*) FROM t"));
    encrypted = Db();
    QCOMPARE(referenceReads(dir.filePath(QStringLiteral("encrypted.db")),
                            {QStringLiteral("SELECT count(*) FROM t"), QStringLiteral("PRAGMA integrity_check")}),
             (QStringList{count, QStringLiteral("ok")}));
}

void TestWriteRuns::otherProcess_data()
{
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<int>("rows");
    const QString create = QStringLiteral("CREATE TABLE t(id INTEGER PRIMARY KEY, g INTEGER, pad TEXT)");
    // At synchronous=OFF nothing is flushed to the disk: the writes must
    // still be in the file before the journal goes (the commit) or the WAL
    // is emptied (a checkpoint), or the kill loses them.
    QTest::newRow("rollback journal, commit")
        << QStringList{"PRAGMA synchronous=OFF", create, "BEGIN", insertRows(1, 5000, 3), "COMMIT"} << 5000;
    QTest::newRow("truncated journal, spilled commit")
        << QStringList{"PRAGMA journal_mode=TRUNCATE", "PRAGMA synchronous=OFF", "PRAGMA cache_size=20", create,
                       "BEGIN", insertRows(1, 5000, 3), "UPDATE t SET g = -id", "COMMIT"}
        << 5000;
    QTest::newRow("persisted journal, exclusive")
        << QStringList{"PRAGMA journal_mode=PERSIST", "PRAGMA locking_mode=EXCLUSIVE", "PRAGMA synchronous=OFF",
                       create, "BEGIN", insertRows(1, 5000, 3), "COMMIT"}
        << 5000;
    QTest::newRow("wal, checkpoint")
        << QStringList{"PRAGMA journal_mode=WAL", "PRAGMA synchronous=OFF", "PRAGMA wal_autocheckpoint=0", create,
                       insertRows(1, 5000, 3), "PRAGMA wal_checkpoint(TRUNCATE)"}
        << 5000;
}

// A writer in another process, killed the moment its last statement
// returns: the reference engine (and this one) read every row it wrote.
void TestWriteRuns::otherProcess()
{
    QFETCH(QStringList, steps);
    QFETCH(int, rows);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("killed.db"));
    const Run writer = runProcess(QStringLiteral(TARNEL_TNSQL),
                                  QStringList{QStringLiteral("-k"), kKey, path} + steps + QStringList{"!crash"});
    QVERIFY2(writer.exitCode == -1 && writer.err.isEmpty(), writer.err.constData());
    QCOMPARE(referenceReads(path, {QStringLiteral("SELECT count(*) FROM t"), QStringLiteral("PRAGMA integrity_check")}),
             (QStringList{QString::number(rows), QStringLiteral("ok")}));
    Db db;
    QVERIFY(Db::open(path, kKey, &db).ok());
    QCOMPARE(db.one(QStringLiteral("SELECT count(*) FROM t")), QString::number(rows));
    QCOMPARE(db.one(QStringLiteral("PRAGMA integrity_check")), QStringLiteral("ok"));
}

void TestWriteRuns::failedWrites_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QString>("journalMode");
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<bool>("committed");
    const QString bulk = insertRows(100001, 106000, 5);
    const QString checkpoint = QStringLiteral("PRAGMA wal_checkpoint(TRUNCATE)");
    // A full disk: the pages past the limit fail in the workers, in the
    // cache's spills and at the commit; in WAL mode the WAL holds the
    // commit and the checkpoint's writes into the file fail.
    QTest::newRow("disk full, rollback journal, bulk insert")
        << "full" << "delete" << QStringList{"PRAGMA cache_size=50", "BEGIN", bulk, "COMMIT"} << false;
    QTest::newRow("disk full, wal, checkpoint")
        << "full" << "wal" << QStringList{"PRAGMA wal_autocheckpoint=0", bulk, checkpoint} << true;
    // A failing disk: one page in the middle of the file does not write,
    // where nothing else (the file's size) shows it.
    const QString update = QStringLiteral("UPDATE t SET g = g + 1, pad = printf('%0800d', id * 13)");
    QTest::newRow("failing disk, rollback journal, update")
        << "eio" << "delete" << QStringList{"PRAGMA cache_size=50", "BEGIN", update, "COMMIT"} << false;
    QTest::newRow("failing disk, wal, checkpoint")
        << "eio" << "wal" << QStringList{"PRAGMA wal_autocheckpoint=0", update, checkpoint} << true;
}

// The statement that meets the fault fails with SQLite's error, and the
// file keeps exactly the rows that were committed: as the same steps left
// them on a plain file, or as they were before.
void TestWriteRuns::failedWrites()
{
    QFETCH(QString, fault);
    QFETCH(QString, journalMode);
    QFETCH(QStringList, steps);
    QFETCH(bool, committed);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("faulty.db"));
    const QString setup = QStringLiteral("CREATE TABLE t(id INTEGER PRIMARY KEY, g INTEGER, pad TEXT);")
                          + insertRows(1, 12000, 3) + QStringLiteral("; PRAGMA journal_mode=") + journalMode;
    QString before, after;
    {
        Db db;
        QVERIFY(Db::open(path, kKey, &db).ok());
        db.run(setup);
        before = db.one(kDigest);
    }
    {
        Db db;
        QVERIFY(Db::open(dir.filePath(QStringLiteral("plain.db")), QString(), &db).ok());
        db.run(setup);
        for (const QString &sql : steps)
            db.run(sql);
        after = db.one(kDigest);
    }
    const qint64 size = QFileInfo(path).size();
    QVERIFY(size > 9 * 1024 * 1024);
    const QStringList args = QStringList{QStringLiteral("-k"), kKey, path} + steps;
    Run writer;
    if (fault == QLatin1String("full")) {
        // Room for the WAL (the new rows, about 6 MiB) and the journal, not
        // for the file with the new rows in it.
        writer = limitedTnsql(size + 5 * 1024 * 1024, args);
    } else {
        writer = tnsqlFailingAt(path, qint64(1500 - 1) * 4096 + 100, args);
    }
    QVERIFY2(writer.exitCode == 1, writer.err.constData());
    QVERIFY2(writer.err.contains("disk I/O error"), writer.err.constData());
    Db db;
    QVERIFY(Db::open(path, kKey, &db).ok());
    QCOMPARE(db.one(QStringLiteral("PRAGMA integrity_check")), QStringLiteral("ok"));
    QCOMPARE(db.one(kDigest), committed ? after : before);
    // Without the fault the file takes the rows, or the checkpoint moves
    // the WAL's into it.
    db = Db();
    const Run again =
        runProcess(QStringLiteral(TARNEL_TNSQL), committed ? QStringList{"-k", kKey, path, steps.last()} : args);
    QVERIFY2(again.exitCode == 0, again.err.constData());
    QVERIFY(Db::open(path, kKey, &db).ok());
    QCOMPARE(db.one(QStringLiteral("PRAGMA integrity_check")), QStringLiteral("ok"));
    QCOMPARE(db.one(kDigest), after);
    if (committed)
        QCOMPARE(QFileInfo(path + "-wal").size(), 0);
}

// A checkpoint that a reader's older snapshot stops short of the WAL's end
// moves the mark of the frames the file holds with nothing after its last
// write whose failure SQLite heeds: a write that fails fails it, and the
// mark stays, so that the next reader takes those pages from the WAL, not
// the stale ones from the file.
void TestWriteRuns::failedWriteOfAShortCheckpoint()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("short.db"));
    const QString setup = QStringLiteral("CREATE TABLE t(id INTEGER PRIMARY KEY, g INTEGER, pad TEXT);")
                          + insertRows(1, 12000, 3) + QStringLiteral("; PRAGMA journal_mode=wal");
    const QString update = QStringLiteral("UPDATE t SET g = g + 1, pad = printf('%0800d', id * 13)");
    const QString touch = QStringLiteral("UPDATE t SET g = g + 1 WHERE id = 1");
    QString after;
    {
        Db plain;
        QVERIFY(Db::open(dir.filePath(QStringLiteral("plain.db")), QString(), &plain).ok());
        for (const QString &sql : {setup, update, touch})
            plain.run(sql);
        after = plain.one(kDigest);
    }
    Db held;
    QVERIFY(Db::open(path, kKey, &held).ok());
    held.run(setup);
    // Every page in the WAL, and a reader's snapshot with them.
    const QStringList noCheckpoint{QStringLiteral("PRAGMA wal_autocheckpoint=0")};
    held.run(noCheckpoint.at(0));
    held.run(update);
    held.run(QStringLiteral("BEGIN"));
    QCOMPARE(held.one(QStringLiteral("SELECT count(*) FROM t")), QStringLiteral("12000"));
    // A commit after the reader's snapshot, then a checkpoint that can copy
    // only the frames up to that snapshot, one page of which fails: one of
    // the last, which no later write of the checkpoint follows.
    const qint64 offset = QFileInfo(path).size() - 2 * 4096 + 100;
    const Run checkpoint = tnsqlFailingAt(
        path, offset,
        QStringList{"-k", kKey, path} + noCheckpoint + QStringList{touch, QStringLiteral("PRAGMA wal_checkpoint")});
    QVERIFY2(checkpoint.exitCode == 1, (checkpoint.out + checkpoint.err).constData());
    QVERIFY2(checkpoint.err.contains("disk I/O error"), checkpoint.err.constData());
    held.run(QStringLiteral("COMMIT"));
    QCOMPARE(held.one(QStringLiteral("PRAGMA integrity_check")), QStringLiteral("ok"));
    QCOMPARE(held.one(kDigest), after);
    // Without the fault the checkpoint copies every frame.
    const Run again = runProcess(QStringLiteral(TARNEL_TNSQL),
                                 QStringList{"-k", kKey, path, QStringLiteral("PRAGMA wal_checkpoint(TRUNCATE)")});
    QVERIFY2(again.exitCode == 0, again.err.constData());
    QCOMPARE(held.one(kDigest), after);
    held = Db();
    QCOMPARE(referenceReads(path, {kDigest, QStringLiteral("PRAGMA integrity_check")}).at(1), QStringLiteral("ok"));
}

QTEST_GUILESS_MAIN(TestWriteRuns)
#include "tst_writeruns.moc"
