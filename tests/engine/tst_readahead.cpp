// Pages decrypted ahead of a forward scan are never served stale: scans
// that meet a writer in another thread or process (every round rewrites
// every page of the table; in WAL mode a checkpoint writes them into the
// file while the reader reads), the connection's own writes, rollbacks and
// a VACUUM that shrinks the file, and a page damaged on disk in the middle
// of a scan's window. Every scan must show one committed state.
#include "vfs/readahead.h"
#include "testutil.h"

#include <QTemporaryDir>

#include <atomic>
#include <thread>

using namespace testutil;

namespace {

const QString kKey = QStringLiteral("x'00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff'");
constexpr int kRows = 3000; // about 800 pages: the window grows to its full size
// A page a row, about 20 MiB: long enough a run for the worker threads to start.
constexpr int kLongRows = 5000;
constexpr int kLongPad = 3500;
// One committed state: every row in the same round, all rows there.
const QString kScan = QStringLiteral("SELECT min(g) || '|' || max(g) || '|' || count(*) FROM t");
constexpr int kRounds = 12;
const QString kRound = QStringLiteral("UPDATE t SET g = g + 1");

QString state(int round, int rows = kRows)
{
    return QStringLiteral("%1|%1|%2").arg(round).arg(rows);
}

void makeTable(const Db &db, const QString &journalMode, int rows = kRows, int pad = 900)
{
    db.run(QStringLiteral("PRAGMA journal_mode=%1; CREATE TABLE t(id INTEGER PRIMARY KEY, g INTEGER, pad BLOB);")
               .arg(journalMode)
           + fillRows(rows, QStringLiteral("INSERT INTO t SELECT n, 0, randomblob(%1) FROM c;").arg(pad)));
}

enum class Writer { Thread, Process };

} // namespace

class TestReadAhead : public QObject {
    Q_OBJECT

private slots:
    void scanMeetsWriter_data();
    void scanMeetsWriter();
    void ownWrites_data();
    void ownWrites();
    void damagedPage();
};

void TestReadAhead::scanMeetsWriter_data()
{
    QTest::addColumn<int>("writer");
    QTest::addColumn<QString>("journalMode");
    for (const char *mode : {"delete", "wal"}) {
        QTest::addRow("thread, %s", mode) << int(Writer::Thread) << QString::fromLatin1(mode);
        QTest::addRow("process, %s", mode) << int(Writer::Process) << QString::fromLatin1(mode);
    }
}

void TestReadAhead::scanMeetsWriter()
{
    QFETCH(int, writer);
    QFETCH(QString, journalMode);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("scan.db"));
    Db reader;
    QVERIFY(Db::open(path, kKey, &reader).ok());
    sqlite3_busy_timeout(reader.handle(), 20000);
    makeTable(reader, journalMode, kLongRows, kLongPad);
    // A small cache: each scan reads the table from the file.
    reader.run(QStringLiteral("PRAGMA cache_size=20"));
    QCOMPARE(reader.one(kScan), state(0, kLongRows));
    const uint64_t servedBefore = tarnel::ReadAhead::servedCount();

    // In WAL mode each round is checkpointed: pages written into the file
    // while the reader's snapshot still reads some of them from the WAL.
    QStringList round{kRound};
    if (journalMode == QLatin1String("wal"))
        round << QStringLiteral("PRAGMA wal_checkpoint(PASSIVE)");
    QStringList rounds;
    for (int i = 0; i < kRounds; ++i)
        rounds << round;

    std::atomic<bool> done{false};
    QString writerError;
    std::thread thread;
    QProcess process;
    if (Writer(writer) == Writer::Thread) {
        thread = std::thread([&] {
            Db db;
            if (tarnel::Error e = Db::open(path, kKey, &db); e.failed()) {
                writerError = QString::fromStdString(e.message);
            } else {
                sqlite3_busy_timeout(db.handle(), 20000);
                for (int i = 0; i < rounds.size() && writerError.isEmpty(); ++i) {
                    db.run(rounds[i], &writerError);
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                }
            }
            done = true;
        });
    } else {
        process.start(QStringLiteral(TARNEL_TNSQL),
                      QStringList{QStringLiteral("-k"), kKey, QStringLiteral("-b"), QStringLiteral("20000"), path} + rounds);
        QVERIFY(process.waitForStarted());
    }
    auto writerDone = [&] {
        return Writer(writer) == Writer::Thread ? done.load()
                                                : process.state() == QProcess::NotRunning || process.waitForFinished(0);
    };
    int scans = 0;
    QString last, readerError;
    while (!writerDone() && readerError.isEmpty()) {
        const QStringList rows = reader.run(kScan, &readerError);
        const QStringList parts = rows.value(0).split(QLatin1Char('|'));
        if (readerError.isEmpty() && !(parts.size() == 3 && parts[0] == parts[1] && parts[2].toInt() == kLongRows))
            readerError = QStringLiteral("scan %1 saw %2 after %3").arg(scans).arg(rows.value(0), last);
        last = rows.value(0);
        ++scans;
    }
    // The writer ends before anything fails.
    if (thread.joinable())
        thread.join();
    if (Writer(writer) == Writer::Process) {
        process.waitForFinished();
        QVERIFY2(process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0,
                 process.readAllStandardError().constData());
    }
    QVERIFY2(readerError.isEmpty(), qPrintable(readerError));
    QVERIFY2(writerError.isEmpty(), qPrintable(writerError));
    QVERIFY2(scans > 1, "the reader scanned while the writer wrote");
    // With every page in the WAL, none comes from the file: the last scan
    // reads them all there.
    reader.run(QStringLiteral("PRAGMA wal_checkpoint(TRUNCATE)"));
    QCOMPARE(reader.one(kScan), state(kRounds, kLongRows));
    QVERIFY(tarnel::ReadAhead::servedCount() > servedBefore);
    QCOMPARE(reader.one(QStringLiteral("PRAGMA integrity_check")), QStringLiteral("ok"));
}

void TestReadAhead::ownWrites_data()
{
    QTest::addColumn<QString>("journalMode");
    QTest::newRow("rollback journal") << QStringLiteral("delete");
    QTest::newRow("wal") << QStringLiteral("wal");
}

// A cache of a few pages: the updates spill into the file in the middle of
// the transaction, between scans that read the same pages ahead.
void TestReadAhead::ownWrites()
{
    QFETCH(QString, journalMode);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("own.db"));
    Db db;
    QVERIFY(Db::open(path, kKey, &db).ok());
    makeTable(db, journalMode);
    db.run(QStringLiteral("PRAGMA cache_size=10"));
    const struct {
        QString sql;
        int round;
        int rows;
    } steps[] = {
        {"BEGIN", 0, kRows},
        {"UPDATE t SET g = g + 1", 1, kRows},
        {"UPDATE t SET g = g + 1", 2, kRows},
        {"ROLLBACK", 0, kRows},
        {"UPDATE t SET g = g + 3", 3, kRows},
        {"BEGIN; UPDATE t SET g = g + 1; COMMIT", 4, kRows},
        // The file shrinks and grows again.
        {"DELETE FROM t WHERE id > 1000; VACUUM", 4, 1000},
        {fillRows(3000, QStringLiteral("INSERT INTO t SELECT n, 4, randomblob(900) FROM c"), 1001), 4, kRows},
        {"PRAGMA wal_checkpoint(TRUNCATE); UPDATE t SET g = 5", 5, kRows},
    };
    const uint64_t servedBefore = tarnel::ReadAhead::servedCount();
    for (const auto &step : steps) {
        db.run(step.sql);
        QCOMPARE(db.one(kScan), state(step.round, step.rows));
        QCOMPARE(db.one(kScan), state(step.round, step.rows));
    }
    QVERIFY(tarnel::ReadAhead::servedCount() > servedBefore);
    QCOMPARE(db.one(QStringLiteral("PRAGMA integrity_check")), QStringLiteral("ok"));
}

// A page near the end of a long table, damaged on disk, fails the scan that
// reaches it (with the page's number in the error) though the workers read
// it ahead; the pages before it still read.
void TestReadAhead::damagedPage()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("damaged.db"));
    {
        Db db;
        QVERIFY(Db::open(path, kKey, &db).ok());
        makeTable(db, QStringLiteral("delete"), kLongRows, kLongPad);
    }
    constexpr int kPage = 4800; // read by the workers
    {
        QFile f(path);
        QVERIFY(f.open(QIODevice::ReadWrite));
        QVERIFY(f.seek(qint64(kPage - 1) * 4096 + 100));
        char byte = 0;
        QVERIFY(f.getChar(&byte));
        QVERIFY(f.seek(qint64(kPage - 1) * 4096 + 100));
        QVERIFY(f.putChar(char(byte ^ 1)));
    }
    Db db;
    QVERIFY(Db::open(path, kKey, &db).ok());
    db.run(QStringLiteral("PRAGMA cache_size=10"));
    QString error;
    const uint64_t servedBefore = tarnel::ReadAhead::servedCount();
    db.run(kScan, &error);
    QVERIFY2(error.contains(QStringLiteral("page %1").arg(kPage)), qPrintable(error));
    QVERIFY(tarnel::ReadAhead::servedCount() - servedBefore > 4000);
    QCOMPARE(db.one(QStringLiteral("SELECT count(*) FROM t WHERE id < 100")), QStringLiteral("99"));
}

QTEST_GUILESS_MAIN(TestReadAhead)
#include "tst_readahead.moc"
