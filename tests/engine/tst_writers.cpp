// A second process that writes while a key operation runs. It opens the
// database at a sweep of moments during the operation and waits on the lock
// with a long busy timeout. Whatever the moment, it either fails with a clear
// error, or its row is in the final file, which opens with the final key,
// passes quick_check and holds every row; nothing is left beside the file,
// and no file of an encrypted result holds the row in the clear.
//
// Writers of three kinds: this engine (tnsql), and a client on SQLite's own
// file layer: Debian's sqlite3 shell for a plain source, the reference
// engine for an encrypted one.
#include "testutil.h"

#include <QDirIterator>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QThread>

#include <cstdio>

using namespace testutil;

namespace {

// Each row carries a 300-byte blob and 32 hex digits, and the index on a repeats the digits: 60000
// rows give the size named here.
constexpr int kRows = 60000; // about 22 MB: the operation takes a while
constexpr int kMoments = 10;
// Kept well under the 60000 ms that trial() waits for each process, so a writer that gives up on
// the lock still exits in time to be judged by its error.
constexpr int kWriterBusyMs = 20000;
// Stored in column a, where the other rows hold hex digits, so it picks out the writer's row in
// SQL and can be searched for as raw bytes in a file. It stays above kDigest, which is built from
// it when the program starts.
const QByteArray kMarker = "writer-row-7f3a9c";
// Raw keys: neither the operation nor the writer spends time on a key
// derivation before it reaches the lock.
const QString kOldKey = QStringLiteral("x'2b7e151628aed2a6abf7158809cf4f3c762e7160f38b4da56a784d9045190cfe'");
const QString kNewKey = rawKey(0x3c);

// A fingerprint of the rows that were there at first: for the 60000-row source the count is 60000
// and the lengths add up to 18000000. Leaving out the marker row makes it the same whether or not
// the writer committed. IS NOT, unlike <>, would still count a row whose a is NULL.
const QString kDigest = QStringLiteral("SELECT count(*), sum(id), sum(length(b)) FROM t WHERE a IS NOT '%1'")
                            .arg(QString::fromLatin1(kMarker));

enum class Writer { Engine, Stock };

// A template database that trials copy and don't change. An empty path or digest means that
// building it failed.
struct Source {
    QString path;
    QString digest;
};

} // namespace

class TestWriters : public QObject {
    Q_OBJECT

private slots:
    // The three operations share one table of moments and one body; the name passed to trial()
    // also becomes the tnsql option, as in "--rekey".
    void initTestCase();
    void writerDuringEncrypt_data() { moments(); }
    void writerDuringEncrypt() { trial(QStringLiteral("encrypt")); }
    void writerDuringDecrypt_data() { moments(); }
    void writerDuringDecrypt() { trial(QStringLiteral("decrypt")); }
    void writerDuringRekey_data() { moments(); }
    void writerDuringRekey() { trial(QStringLiteral("rekey")); }
    void idleConnection_data();
    void idleConnection();
    void renamedOverFile_data();
    void renamedOverFile();

private:
    void moments();
    void trial(const QString &op);
    const Source &source(bool encrypted, bool wal);
    qint64 duration(const QString &op, bool wal);

    QTemporaryDir m_dir;
    // Filled on first use and kept for the whole run, since building a source and timing an
    // operation are the slow parts. Sources are keyed by encryption and journal mode, durations by
    // operation and journal mode.
    QMap<QString, Source> m_sources;
    QMap<QString, qint64> m_durations;
};

void TestWriters::initTestCase()
{
    QVERIFY(m_dir.isValid());
}

// Builds the template on the first call for a combination and returns the cached one afterwards.
// QVERIFY can't be used in a function that returns a value, so a failure shows as an empty path or
// digest, which trial() checks.
const Source &TestWriters::source(bool encrypted, bool wal)
{
    const QString name = QStringLiteral("%1-%2.db").arg(encrypted ? "encrypted" : "plain", wal ? "wal" : "delete");
    auto it = m_sources.find(name);
    if (it != m_sources.end())
        return *it;
    Source s;
    s.path = m_dir.filePath(name);
    {
        // The scope ends the connection before encryptFile() runs, which an open WAL connection
        // would block. Closing the last connection also checkpoints the WAL into the main file, so
        // that copying this one file later takes every row along.
        Db db;
        if (Db::open(s.path, QString(), &db).ok()) {
            db.run(QStringLiteral("PRAGMA journal_mode=%1;"
                                  "CREATE TABLE t(id INTEGER PRIMARY KEY, a TEXT, b BLOB); CREATE INDEX ta ON t(a);")
                       .arg(wal ? "WAL" : "DELETE")
                   + fillRows(kRows, QStringLiteral("INSERT INTO t SELECT n, hex(randomblob(16)), randomblob(300) FROM c;")));
            // Taken while the file is still plain, so an encrypted source is later held to what
            // went in before its encryption.
            s.digest = db.one(kDigest);
        }
    }
    const std::string key = str(kOldKey);
    if (encrypted && tarnel::encryptFile(str(s.path), tarnel::Secret(key.data(), key.size())).failed())
        s.path.clear();
    return *m_sources.insert(name, s);
}

// How long an undisturbed run of the operation takes.
qint64 TestWriters::duration(const QString &op, bool wal)
{
    const QString name = op + (wal ? "-wal" : "-delete");
    if (m_durations.contains(name))
        return m_durations.value(name);
    const Source &src = source(op != QLatin1String("encrypt"), wal);
    const QString path = m_dir.filePath(QStringLiteral("timing.db"));
    // QFile::copy() doesn't overwrite an existing file, so a leftover from an earlier timing has
    // to go first.
    QFile::remove(path);
    QFile::copy(src.path, path);
    // After -k comes the key the file has now, except for encrypt, where it is the key to be
    // given. Rekey takes its new key right after the option.
    QStringList args{QStringLiteral("-k"), op == QLatin1String("encrypt") ? kNewKey : kOldKey, QStringLiteral("--") + op};
    if (op == QLatin1String("rekey"))
        args << kNewKey;
    QElapsedTimer clock;
    clock.start();
    // The time includes starting the process, and the exit code isn't looked at: the result only
    // spreads the delays in trial().
    runProcess(QStringLiteral(TARNEL_TNSQL), args + QStringList{path});
    const qint64 ms = clock.elapsed();
    QFile::remove(path);
    m_durations.insert(name, ms);
    return ms;
}

void TestWriters::moments()
{
    QTest::addColumn<bool>("wal");
    QTest::addColumn<int>("moment");
    QTest::addColumn<int>("writer");
    for (bool wal : {true, false}) {
        // Even moments go to this engine and odd ones to the stock client, so with ten moments the
        // engine starts at 0, 20, 40, 60 and 80 percent of the run and the other at 10, 30, 50, 70
        // and 90.
        for (int m = 0; m < kMoments; ++m) {
            const Writer w = m % 2 ? Writer::Stock : Writer::Engine;
            QTest::addRow("%s, moment %d, %s", wal ? "WAL" : "rollback journal", m,
                          w == Writer::Engine ? "this engine" : "stock SQLite")
                << wal << m << int(w);
        }
    }
}

// Runs the operation and the writer as two processes on a fresh copy, then lets their exit codes
// decide what the file must hold: the operation's code picks the key that opens it, the writer's
// whether its row is there.
void TestWriters::trial(const QString &op)
{
    QFETCH(bool, wal);
    QFETCH(int, moment);
    QFETCH(int, writer);
    const bool encrypted = op != QLatin1String("encrypt");
    const Source &src = source(encrypted, wal);
    QVERIFY(!src.path.isEmpty() && !src.digest.isEmpty());
    const QString oldKey = encrypted ? kOldKey : QString();
    const QString newKey = op == QLatin1String("decrypt") ? QString() : kNewKey;
    // Moments spread over the run.
    const qint64 delay = duration(op, wal) * moment / kMoments;

    // A directory for this trial alone, so that the listing at the end shows just what these two
    // processes left.
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("db"));
    QVERIFY(QFile::copy(src.path, path));

    QStringList opArgs{QStringLiteral("-k"), encrypted ? kOldKey : kNewKey, QStringLiteral("--") + op};
    if (op == QLatin1String("rekey"))
        opArgs << kNewKey;
    QProcess operation;
    operation.start(QStringLiteral(TARNEL_TNSQL), opArgs + QStringList{path});
    QVERIFY(operation.waitForStarted());
    // Only aims at a moment: this run may be faster or slower than the timed one, so the checks
    // below accept either process winning the lock.
    QThread::msleep(quint64(delay));

    const QString insert = QStringLiteral("INSERT INTO t(a, b) VALUES('%1', randomblob(200))")
                               .arg(QString::fromLatin1(kMarker));
    QProcess other;
    if (Writer(writer) == Writer::Engine) {
        QStringList args{QStringLiteral("-b"), QString::number(kWriterBusyMs)};
        if (encrypted)
            args << QStringLiteral("-k") << oldKey;
        other.start(QStringLiteral(TARNEL_TNSQL), args << path << insert);
    } else if (!encrypted) {
        // With -bail the shell stops at an error, and -cmd sets the timeout before the insert is
        // run.
        other.start(QStringLiteral(TARNEL_SQLITE3),
                    {QStringLiteral("-bail"), QStringLiteral("-cmd"),
                     QStringLiteral(".timeout %1").arg(kWriterBusyMs), path, insert});
    } else {
        // The timeout is a statement of its own ahead of the insert, as the reference engine gets
        // one statement per argument.
        other.start(QStringLiteral("node"), {QStringLiteral(TARNEL_ORACLE), path, oldKey,
                                             QStringLiteral("PRAGMA busy_timeout=%1").arg(kWriterBusyMs), insert});
    }
    QVERIFY(other.waitForStarted());
    QVERIFY(operation.waitForFinished(60000));
    QVERIFY(other.waitForFinished(60000));
    const QString opErr = QString::fromUtf8(operation.readAllStandardError()).trimmed();
    const QString otherErr = QString::fromUtf8(other.readAllStandardError()).trimmed();
    QCOMPARE(operation.exitStatus(), QProcess::NormalExit);
    QCOMPARE(other.exitStatus(), QProcess::NormalExit);
    const bool opDone = operation.exitCode() == 0;
    const bool committed = other.exitCode() == 0;
    const QString context = QStringLiteral("after %1 ms; operation: %2 %3; writer: %4 %5")
                                .arg(delay)
                                .arg(operation.exitCode())
                                .arg(opErr)
                                .arg(other.exitCode())
                                .arg(otherErr);
    qInfo().noquote() << context;
    // The operation either ran or found the database locked by the writer.
    QVERIFY2(opDone || opErr.contains(QLatin1String("locked")), qPrintable(context));
    // A writer may lose, but not silently: a failing exit code needs a message with it.
    QVERIFY2(committed || !otherErr.isEmpty(), qPrintable(context));

    {
        Db db;
        // A refused operation must leave the file as it was, so the old key has to open it then. A
        // null key opens a plain file.
        const QString key = opDone ? newKey : oldKey;
        tarnel::Error e = Db::open(path, key, &db);
        QVERIFY2(e.ok(), qPrintable(context + "; final file: " + QString::fromStdString(e.message)));
        QString error;
        const QStringList check = db.run(QStringLiteral("PRAGMA quick_check"), &error);
        QVERIFY2(error.isEmpty() && check == QStringList{QStringLiteral("ok")},
                 qPrintable(context + "; quick_check: " + error + check.join(' ')));
        QCOMPARE(db.one(kDigest), src.digest);
        const QString rows = db.one(QStringLiteral("SELECT count(*) FROM t WHERE a = '%1'")
                                        .arg(QString::fromLatin1(kMarker)));
        // This ties the writer's exit code to the file: a reported commit missing from the result
        // fails here, and so does a row whose writer reported an error.
        QVERIFY2(rows == (committed ? "1" : "0"), qPrintable(context + "; writer's rows: " + rows));
        // The operation has to carry the journal mode over to the file it leaves.
        QCOMPARE(db.one(QStringLiteral("PRAGMA journal_mode")), wal ? "wal" : "delete");
    }
    // Checked after the scope above has closed the connection, because an open WAL connection
    // keeps its own side files next to the database.
    QVERIFY2(listing(dir.path()) == QStringList{QStringLiteral("db")},
             qPrintable(context + "; left: " + listing(dir.path()).join(' ')));
    // The key is null when the file ends up plain, after a finished decrypt or a refused encrypt;
    // the marker may then be readable. After a refused decrypt the old key still applies and the
    // search is made.
    if (!(opDone ? newKey : oldKey).isNull()) {
        QDirIterator files(dir.path(), QDir::Files | QDir::Hidden);
        while (files.hasNext()) {
            const QString file = files.next();
            QVERIFY2(!readFile(file).contains(kMarker), qPrintable(context + "; in the clear in " + file));
        }
    }
}

// A connection that is open, idle, when an operation runs: in WAL mode it
// holds a lock, and the operation is refused; in rollback journal mode it
// holds none, and its next statement fails with a text that says why.
void TestWriters::idleConnection_data()
{
    QTest::addColumn<QString>("op");
    QTest::addColumn<bool>("wal");
    for (const char *op : {"encrypt", "decrypt", "rekey"}) {
        QTest::addRow("%s, WAL", op) << op << true;
        QTest::addRow("%s, rollback journal", op) << op << false;
    }
}

void TestWriters::idleConnection()
{
    QFETCH(QString, op);
    QFETCH(bool, wal);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("db"));
    const std::string key = str(kOldKey), newKey = str(kNewKey);
    const tarnel::Secret oldSecret(key.data(), key.size()), newSecret(newKey.data(), newKey.size());
    const bool encrypted = op != QLatin1String("encrypt");
    QString digest;
    {
        Db db;
        QVERIFY(Db::open(path, QString(), &db).ok());
        db.run(QStringLiteral("PRAGMA journal_mode=%1; CREATE TABLE t(id INTEGER PRIMARY KEY, a TEXT, b BLOB);")
                   .arg(wal ? "WAL" : "DELETE")
               + fillRows(2000, QStringLiteral("INSERT INTO t SELECT n, hex(randomblob(16)), randomblob(300) FROM c;")));
        digest = db.one(kDigest);
    }
    if (encrypted)
        QVERIFY(tarnel::encryptFile(str(path), oldSecret).ok());

    Db idle;
    QVERIFY(Db::open(path, encrypted ? kOldKey : QString(), &idle).ok());
    // Opening alone doesn't read the file in SQLite. This query does, and in WAL mode it leaves
    // the connection holding its shared lock after the statement ends.
    QCOMPARE(idle.one(kDigest), digest);
    const QByteArray before = fileHash(path);
    tarnel::Error e = op == QLatin1String("encrypt")   ? tarnel::encryptFile(str(path), newSecret)
                      : op == QLatin1String("decrypt") ? tarnel::decryptFile(str(path), oldSecret)
                                                       : tarnel::rekeyFile(str(path), oldSecret, newSecret);
    // The key the file should have now: unchanged if the operation was refused, otherwise the new
    // one, or none after decrypt.
    const QString finalKey = e.ok() ? (op == QLatin1String("decrypt") ? QString() : kNewKey)
                                : (encrypted ? kOldKey : QString());
    if (wal) {
        QVERIFY(e.failed());
        QVERIFY2(e.message.find("locked by another connection") != std::string::npos, e.message.c_str());
        // Refused means untouched: the file is the same byte for byte, and the idle connection
        // goes on reading it.
        QCOMPARE(fileHash(path), before);
        QCOMPARE(idle.one(kDigest), digest);
    } else {
        QVERIFY2(e.ok(), e.message.c_str());
        // A read and a write, because the connection still holds the replaced file: the one would
        // return old rows, the other would put its row where nobody finds it.
        for (const QString &sql : {kDigest, QStringLiteral("INSERT INTO t(a) VALUES('%1')").arg(QString::fromLatin1(kMarker))}) {
            QString error;
            idle.run(sql, &error);
            QVERIFY2(error.contains(QLatin1String("the database file was replaced")), qPrintable(sql + ": " + error));
        }
    }
    idle.close();
    Db db;
    QVERIFY(Db::open(path, finalKey, &db).ok());
    QCOMPARE(db.one(kDigest), digest);
    // The insert refused above must not have reached the new file either.
    QCOMPARE(db.one(QStringLiteral("SELECT count(*) FROM t WHERE a = '%1'").arg(QString::fromLatin1(kMarker))),
             QStringLiteral("0"));
    db.close();
    QCOMPARE(listing(dir.path()), QStringList{QStringLiteral("db")});
}

// A connection whose database file was renamed over, while a connection of
// the new file keeps its WAL: the side files it would find by name are the
// new file's, and the VFS does not open them for it. Its statements fail;
// the new file keeps every row.
void TestWriters::renamedOverFile_data()
{
    QTest::addColumn<QString>("key");
    QTest::addRow("plain") << QString();
    QTest::addRow("encrypted") << kOldKey;
}

void TestWriters::renamedOverFile()
{
    QFETCH(QString, key);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("db"));
    const QString other = dir.filePath(QStringLiteral("other"));
    {
        Db db;
        QVERIFY(Db::open(path, key, &db).ok());
        db.run(QStringLiteral("CREATE TABLE t(id INTEGER PRIMARY KEY, a TEXT, b BLOB);")
               + fillRows(500, QStringLiteral("INSERT INTO t SELECT n, hex(randomblob(16)), randomblob(300) FROM c;")));
    }
    // Both files start with the same 500 rows, so the counts at the end show which writes reached
    // the one now at path.
    QVERIFY(QFile::copy(path, other));
    Db old;
    QVERIFY(Db::open(path, key, &old).ok());
    QCOMPARE(old.one(QStringLiteral("SELECT count(*) FROM t")), QStringLiteral("500"));
    // The C function replaces an existing target, which QFile::rename() refuses to do. The
    // connection named old keeps the former file open, though path now leads to another.
    QCOMPARE(::rename(QFile::encodeName(other).constData(), QFile::encodeName(path).constData()), 0);

    Db current;
    QVERIFY(Db::open(path, key, &current).ok());
    // With automatic checkpoints off and this connection left open, the new row stays in the WAL.
    // That gives old a side file under the name it would look for, and the next check makes sure
    // it isn't empty.
    current.run(QStringLiteral("PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0;"
                               "INSERT INTO t(a) VALUES('in the WAL')"));
    QVERIFY(QFileInfo(path + "-wal").size() > 0);

    for (const QString &sql : {QStringLiteral("SELECT count(*) FROM t"),
                               QStringLiteral("INSERT INTO t(a) VALUES('%1')").arg(QString::fromLatin1(kMarker))}) {
        QString error;
        const QStringList rows = old.run(sql, &error);
        QVERIFY2(error.contains(QLatin1String("the database file was replaced")),
                 qPrintable(sql + ": " + error + " " + rows.join(' ')));
    }
    // Nor can it checkpoint the new file's WAL into the old file.
    QString error;
    const QStringList rows = old.run(QStringLiteral("PRAGMA wal_checkpoint(TRUNCATE)"), &error);
    // SQLite answers 0, -1, -1 to a checkpoint on a database that isn't in WAL mode, which is how
    // old last saw its file. Either answer means that no WAL frames were moved.
    QVERIFY2(error.contains(QLatin1String("the database file was replaced")) || rows == QStringList{"0\t-1\t-1"},
             qPrintable(error + " " + rows.join(' ')));
    old.close();
    // The 500 copied rows and the one in the WAL; asked after old has closed, so its closing is
    // covered too.
    QCOMPARE(current.one(QStringLiteral("SELECT count(*) FROM t")), QStringLiteral("501"));
    current.close();
    Db db;
    QVERIFY(Db::open(path, key, &db).ok());
    QCOMPARE(db.one(QStringLiteral("PRAGMA integrity_check")), QStringLiteral("ok"));
    // Read again through a new connection once the WAL's owner has closed: 501 rows, one of them
    // from the WAL and none from the refused insert.
    QCOMPARE(db.one(QStringLiteral("SELECT count(*), sum(a = 'in the WAL'), sum(a = '%1') FROM t")
                        .arg(QString::fromLatin1(kMarker))),
             QStringLiteral("501\t1\t0"));
}

QTEST_GUILESS_MAIN(TestWriters)
#include "tst_writers.moc"
