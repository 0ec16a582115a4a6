// The file a key operation replaces is freed in the operation's own
// process: no process is made for it (a child of a host application would
// run its fork handlers, hold its secrets and keep the file system busy),
// and once the operation has returned nothing holds the old file.
#include "testutil.h"

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QRegularExpression>
#include <QStandardPaths>

#include <sys/stat.h>

using namespace testutil;

namespace {

const QString kDigest = QStringLiteral("SELECT count(*), sum(length(b)) FROM t");

// Whether any process's descriptor refers to the file (dev, ino) that was
// in the directory dir: nameless now (its last name, the database's or the
// scratch file's it was exchanged with, shown as deleted), so that a file
// that takes the freed inode number (the machine is shared) is not taken
// for it.
bool heldAnywhere(const QString &dir, dev_t dev, ino_t ino)
{
    const QStringList pids = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &pid : pids) {
        bool number = false;
        pid.toLong(&number);
        if (!number)
            continue;
        const QString fdDir = QStringLiteral("/proc/%1/fd").arg(pid);
        for (const QString &fd : QDir(fdDir).entryList(QDir::System | QDir::Files | QDir::NoDotAndDotDot)) {
            const QString link = fdDir + QLatin1Char('/') + fd;
            struct stat st {};
            if (stat(qPrintable(link), &st) != 0 || st.st_dev != dev || st.st_ino != ino || st.st_nlink != 0)
                continue;
            const QString target = QFile::symLinkTarget(link);
            if (target.startsWith(dir + QLatin1Char('/')) && target.endsWith(QStringLiteral(" (deleted)")))
                return true;
        }
    }
    return false;
}

} // namespace

class TestOldFile : public QObject {
    Q_OBJECT

private slots:
    void freedInItsOwnProcess_data();
    void freedInItsOwnProcess();
};

void TestOldFile::freedInItsOwnProcess_data()
{
    QTest::addColumn<QString>("setup");   // SQL run on the plain file first
    QTest::addColumn<QString>("oldKey");  // null: the input stays plain
    QTest::addColumn<QStringList>("args"); // tnsql's, before the path
    QTest::addColumn<QString>("newKey");  // null: plain result
    QTest::newRow("encrypt (rebuilt)") << QString() << QString()
                                       << QStringList{"-k", "a", "--encrypt"} << QStringLiteral("a");
    QTest::newRow("decrypt") << QString() << QStringLiteral("a") << QStringList{"-k", "a", "--decrypt"} << QString();
    QTest::newRow("re-key") << QString() << QStringLiteral("a") << QStringList{"-k", "a", "--rekey", "b"}
                            << QStringLiteral("b");
    QTest::newRow("re-key, WAL") << QStringLiteral("PRAGMA journal_mode=WAL;") << QStringLiteral("a")
                                 << QStringList{"-k", "a", "--rekey", "b"} << QStringLiteral("b");
}

void TestOldFile::freedInItsOwnProcess()
{
    QFETCH(QString, setup);
    QFETCH(QString, oldKey);
    QFETCH(QStringList, args);
    QFETCH(QString, newKey);
    const QString strace = QStandardPaths::findExecutable(QStringLiteral("strace"));
    if (strace.isEmpty())
        QSKIP("strace is not installed");
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("f.db"));
    const QString log = dir.filePath(QStringLiteral("trace"));
    QString digest;
    {
        Db db;
        QVERIFY(Db::open(path, QString(), &db).ok());
        db.run(setup + QStringLiteral("CREATE TABLE t(b); ") + fillRows(300, QStringLiteral("INSERT INTO t SELECT randomblob(900) FROM c;")));
        digest = db.one(kDigest);
    }
    if (!oldKey.isNull()) {
        const QByteArray key = oldKey.toUtf8();
        QVERIFY(tarnel::encryptFile(str(path), tarnel::Secret(key.constData(), size_t(key.size()))).ok());
    }
    struct stat old {};
    QCOMPARE(stat(qPrintable(path), &old), 0);
    const QString oldDir = QFileInfo(path).canonicalPath();

    // Every process and thread the operation makes shows in the trace.
    const Run run = runProcess(strace, straceOptions() + QStringList{QStringLiteral("-f"), QStringLiteral("-qq"), QStringLiteral("-o"), log,
                                                   QStringLiteral("-e"), QStringLiteral("trace=process"),
                                                   QStringLiteral(TARNEL_TNSQL)}
                                           + args + QStringList{path});
    QVERIFY2(run.exitCode == 0, run.err.constData());
    QFile trace(log);
    QVERIFY(trace.open(QIODevice::ReadOnly));
    const QStringList calls = QString::fromUtf8(trace.readAll()).split(QLatin1Char('\n'));
    static const QRegularExpression creates(QStringLiteral("^\\d+ +(fork|vfork|clone|clone3)\\("));
    for (const QString &call : calls) {
        if (creates.match(call).hasMatch())
            QVERIFY2(call.contains(QLatin1String("CLONE_THREAD")), qPrintable("a process was made: " + call));
    }
    QVERIFY(QFile::remove(log));
    {
        Db db;
        QVERIFY(Db::open(path, newKey, &db).ok());
        QCOMPARE(db.one(kDigest), digest);
    }
    QVERIFY2(!heldAnywhere(oldDir, old.st_dev, old.st_ino), "the old file is still open somewhere");
    QCOMPARE(listing(dir.path()), QStringList({QStringLiteral("f.db")}));
}

QTEST_GUILESS_MAIN(TestOldFile)
#include "tst_oldfile.moc"
