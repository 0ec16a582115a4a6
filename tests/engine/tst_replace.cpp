// The replace of a key operation, as another program and an unlucky user
// would try it: a file swapped in at the path around SQLite's open, a kill
// at each system call from the new file's creation to the end, and an
// export into a new file that runs out of room. strace(1) delays and kills
// the operation at chosen system calls.
#include "testutil.h"

#include <QElapsedTimer>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <map>

using namespace testutil;

namespace {

const QString kOld = QStringLiteral("x'%1'").arg(QString(64, QLatin1Char('1')));
const QString kNew = QStringLiteral("x'%1'").arg(QString(64, QLatin1Char('2')));
const QString kDigest = QStringLiteral("SELECT count(*), sum(length(b)), sum(a) FROM t");

// The system calls a kill is tried at: those of files and of the replace.
const QString kFileCalls = QStringLiteral(
    "openat,close,read,pread64,write,pwrite64,fsync,fdatasync,rename,renameat,renameat2,unlink,unlinkat,"
    "newfstatat,fstat,lstat,stat,statx,fchmod,fchown,fallocate,ftruncate,fcntl,sync_file_range,lseek,access,"
    "faccessat,faccessat2,readlink,getcwd");

QString strace()
{
    return QStandardPaths::findExecutable(QStringLiteral("strace"));
}

// A database of rows, encrypted with key unless that is null; its digest.
QString makeDatabase(const QString &path, const QString &key, int rows)
{
    Db db;
    if (!Db::open(path, key, &db).ok())
        return QString();
    db.run(QStringLiteral("CREATE TABLE t(a, b); ") + fillRows(rows, QStringLiteral("INSERT INTO t SELECT n, randomblob(700) FROM c;")));
    return db.one(kDigest);
}

// The file's digest when it opens with key (null: plain), else empty.
QString digestWith(const QString &path, const QString &key)
{
    Db db;
    if (!Db::open(path, key, &db).ok())
        return QString();
    QString error;
    const QStringList rows = db.run(kDigest, &error);
    return error.isEmpty() ? rows.value(0) : QString();
}

QByteArray contents(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("(unreadable)");
}

QStringList operationArgs(const QString &op, const QString &path)
{
    QStringList args{QStringLiteral("-k"), op == QLatin1String("--encrypt") ? kNew : kOld, op};
    if (op == QLatin1String("--rekey"))
        args << kNew;
    return args << path;
}

} // namespace

class TestReplace : public QObject {
    Q_OBJECT

private slots:
    void swappedAroundTheOpen_data();
    void swappedAroundTheOpen();
    void killedAtEverySystemCall_data();
    void killedAtEverySystemCall();
    void failedExportRemovesWhatItMade();
};

void TestReplace::swappedAroundTheOpen_data()
{
    QTest::addColumn<QString>("op");
    QTest::newRow("re-key") << QStringLiteral("--rekey");
    QTest::newRow("decrypt") << QStringLiteral("--decrypt");
    QTest::newRow("encrypt") << QStringLiteral("--encrypt");
}

// Another program moves the database aside and puts another version of it
// (same salt, other rows: a backup, a synced copy) at the path just before
// SQLite opens it, and puts the database back before the replace. Each
// open of the path is held up for two seconds; the swaps fall in the
// middle of the first two. The operation must refuse, both files as they
// were.
void TestReplace::swappedAroundTheOpen()
{
    QFETCH(QString, op);
    if (strace().isEmpty())
        QSKIP("strace is not installed");
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("f.db"));
    const QString other = dir.filePath(QStringLiteral("other.db"));
    const QString key = op == QLatin1String("--encrypt") ? QString() : kOld;
    QVERIFY(!makeDatabase(path, key, 40).isEmpty());
    QVERIFY(QFile::copy(path, other));
    {
        Db db;
        QVERIFY(Db::open(other, key, &db).ok());
        db.run(QStringLiteral("INSERT INTO t VALUES (1000, x'00')"));
    }
    const QByteArray pathBefore = contents(path), otherBefore = contents(other);

    QProcess swapper;
    swapper.setWorkingDirectory(dir.path());
    swapper.start(QStringLiteral("sh"),
                  {QStringLiteral("-c"),
                   QStringLiteral("sleep 1; mv f.db f.aside && mv other.db f.db; sleep 2; mv f.db other.db && mv f.aside f.db")});
    const Run run = runProcess(strace(), straceOptions() + QStringList{QStringLiteral("-f"), QStringLiteral("-qq"), QStringLiteral("-o"),
                                                     QStringLiteral("/dev/null"), QStringLiteral("-P"), path,
                                                     QStringLiteral("-e"), QStringLiteral("trace=openat"),
                                                     QStringLiteral("-e"),
                                                     QStringLiteral("inject=openat:delay_enter=2000000"),
                                                     QStringLiteral(TARNEL_TNSQL)}
                                             + operationArgs(op, path));
    QVERIFY(swapper.waitForFinished(30000));
    QCOMPARE(swapper.exitCode(), 0);
    QVERIFY2(run.exitCode == 1, run.err.constData());
    QVERIFY2(run.err.contains("another program put a different file at its name"), run.err.constData());
    QVERIFY(contents(path) == pathBefore);
    QVERIFY(contents(other) == otherBefore);
    QCOMPARE(listing(dir.path()), QStringList({QStringLiteral("f.db"), QStringLiteral("other.db")}));
}

void TestReplace::killedAtEverySystemCall_data()
{
    QTest::addColumn<QString>("op");
    QTest::addColumn<QString>("setup"); // SQL run on the database first
    QTest::newRow("encrypt") << QStringLiteral("--encrypt") << QString();
    QTest::newRow("re-key") << QStringLiteral("--rekey") << QString();
    QTest::newRow("re-key, WAL") << QStringLiteral("--rekey") << QStringLiteral("PRAGMA journal_mode=WAL");
    QTest::newRow("decrypt") << QStringLiteral("--decrypt") << QString();
}

// The operation's calls on its main thread, from the new file's creation
// on, are found in one traced run; then each is the moment of a kill in a
// run of its own. After every kill the database opens with the old or the
// new key with all its rows, and no other name holds a whole copy that
// opens with the old key (the plain text after an encrypt).
void TestReplace::killedAtEverySystemCall()
{
    QFETCH(QString, op);
    QFETCH(QString, setup);
    if (strace().isEmpty())
        QSKIP("strace is not installed");
    QTemporaryDir dir;
    const QString source = dir.filePath(QStringLiteral("source.db"));
    const QString oldKey = op == QLatin1String("--encrypt") ? QString() : kOld;
    const QString newKey = op == QLatin1String("--decrypt") ? QString() : kNew;
    const QString digest = makeDatabase(source, oldKey, 30);
    QVERIFY(!digest.isEmpty());
    if (!setup.isEmpty()) {
        Db db;
        QVERIFY(Db::open(source, oldKey, &db).ok());
        db.run(setup);
    }
    QDir work(dir.filePath(QStringLiteral("work")));
    QVERIFY(QDir().mkpath(work.path()));
    const QString path = work.filePath(QStringLiteral("f.db"));
    const QString tnsql = QStringLiteral(TARNEL_TNSQL);

    // The traced run: "<pid> <call>(..." a line, the main thread's pid first.
    QVERIFY(QFile::copy(source, path));
    const QString log = dir.filePath(QStringLiteral("trace"));
    Run traced = runProcess(strace(), straceOptions() + QStringList{QStringLiteral("-f"), QStringLiteral("-qq"), QStringLiteral("-o"), log,
                                                  QStringLiteral("-e"), QStringLiteral("trace=") + kFileCalls, tnsql}
                                          + operationArgs(op, path));
    QVERIFY2(traced.exitCode == 0, traced.err.constData());
    QCOMPARE(digestWith(path, newKey), digest);
    static const QRegularExpression call(QStringLiteral("^(\\d+) +([a-z0-9_]+)\\("));
    const QStringList lines = QString::fromUtf8(contents(log)).split(QLatin1Char('\n'));
    QString mainPid;
    std::map<QString, int> seen;
    QList<QPair<QString, int>> moments; // the call and its count on the main thread
    bool created = false;
    for (const QString &line : lines) {
        const QRegularExpressionMatch m = call.match(line);
        if (!m.hasMatch())
            continue;
        if (mainPid.isEmpty())
            mainPid = m.captured(1);
        if (m.captured(1) != mainPid)
            continue;
        const int count = ++seen[m.captured(2)];
        if (!created && line.contains(QLatin1String(".tarnel-tmp-")) && line.contains(QLatin1String("O_CREAT")))
            created = true;
        if (created)
            moments << qMakePair(m.captured(2), count);
    }
    QVERIFY2(moments.size() > 10, "the new file's creation was not found in the trace");

    int killed = 0;
    for (const auto &moment : moments) {
        const QString where = QStringLiteral("killed at %1 #%2").arg(moment.first).arg(moment.second);
        for (const QString &name : listing(work.path()))
            QVERIFY(QFile::remove(work.filePath(name)));
        QVERIFY(QFile::copy(source, path));
        const Run run = runProcess(
            strace(), straceOptions() + QStringList{QStringLiteral("-f"), QStringLiteral("-qq"), QStringLiteral("-o"), QStringLiteral("/dev/null"),
                                  QStringLiteral("-e"), QStringLiteral("trace=") + moment.first, QStringLiteral("-e"),
                                  QStringLiteral("inject=%1:signal=KILL:when=%2").arg(moment.first).arg(moment.second),
                                  tnsql}
                          + operationArgs(op, path));
        if (run.exitCode != 0)
            ++killed;
        const QString now = digestWith(path, oldKey).isEmpty() ? digestWith(path, newKey) : digestWith(path, oldKey);
        QVERIFY2(now == digest, qPrintable(where + ": the database lost its rows"));
        for (const QString &name : listing(work.path())) {
            if (name == QLatin1String("f.db") || name.startsWith(QLatin1String("f.db-")))
                continue;
            QVERIFY2(digestWith(work.filePath(name), oldKey).isEmpty(),
                     qPrintable(where + ": " + name + " holds the old file"));
        }
    }
    qInfo() << op << setup << moments.size() << "moments," << killed << "runs killed";
    QVERIFY2(killed > moments.size() / 2, qPrintable(QStringLiteral("%1 of %2 runs killed").arg(killed).arg(moments.size())));
}

// An export into a file that did not exist, which runs out of room (the
// file size limit stands in for a full disk): the pages and the journal it
// wrote are gone again, the file empty as the ATTACH made it.
void TestReplace::failedExportRemovesWhatItMade()
{
    QTemporaryDir dir;
    const QString source = dir.filePath(QStringLiteral("source.db"));
    QVERIFY(!makeDatabase(source, kOld, 3000).isEmpty());
    const QByteArray before = contents(source);
    const QString sql = QStringLiteral("ATTACH 'new.db' AS new KEY '%1'; SELECT sqlcipher_export('new');")
                            .arg(QString(kNew).replace(QLatin1String("'"), QLatin1String("''")));
    const QString script = QStringLiteral("trap '' XFSZ; ulimit -f 512; exec \"$0\" \"$@\"");
    const Run run = runProcess(QStringLiteral("sh"), {QStringLiteral("-c"), script, QStringLiteral(TARNEL_TNSQL),
                                                      QStringLiteral("-k"), kOld, source, sql},
                               {}, dir.path());
    QCOMPARE(run.exitCode, 1);
    QVERIFY2(!run.err.isEmpty(), "no error told");
    QCOMPARE(listing(dir.path()), QStringList({QStringLiteral("new.db"), QStringLiteral("source.db")}));
    QCOMPARE(QFileInfo(dir.filePath(QStringLiteral("new.db"))).size(), qint64(0));
    QVERIFY(contents(source) == before);
}

QTEST_GUILESS_MAIN(TestReplace)
#include "tst_replace.moc"
