// The file a key operation replaces is freed off the operation's path: its
// last close, in which the file system frees its blocks (ext4 with discard
// waits for that), is made by a process of its own, which the operation
// does not wait for and which leaves nothing behind. A preloaded stand-in
// (closegate) holds that last close up until the test lets it go.
#include "testutil.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QThread>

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
    void freedOffThePath_data();
    void freedOffThePath();
};

void TestOldFile::freedOffThePath_data()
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

void TestOldFile::freedOffThePath()
{
    QFETCH(QString, setup);
    QFETCH(QString, oldKey);
    QFETCH(QStringList, args);
    QFETCH(QString, newKey);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("f.db"));
    const QString gate = dir.filePath(QStringLiteral("gate"));
    QString digest;
    {
        Db db;
        QVERIFY(Db::open(path, QString(), &db).ok());
        db.run(setup + QStringLiteral("CREATE TABLE t(b); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 "
                                      "FROM n WHERE i < 300) INSERT INTO t SELECT randomblob(900) FROM n;"));
        digest = db.one(kDigest);
    }
    if (!oldKey.isNull()) {
        const QByteArray key = oldKey.toUtf8();
        QVERIFY(tarnel::encryptFile(str(path), tarnel::Secret(key.constData(), size_t(key.size()))).ok());
    }
    struct stat old {};
    QCOMPARE(stat(qPrintable(path), &old), 0);
    const QString oldDir = QFileInfo(path).canonicalPath();

    QProcess op;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("LD_PRELOAD"), QStringLiteral(TARNEL_CLOSEGATE));
    env.insert(QStringLiteral("TARNEL_CLOSE_GATE"), gate);
    env.insert(QStringLiteral("TARNEL_CLOSE_GATE_INODE"), QString::number(qulonglong(old.st_ino)));
    op.setProcessEnvironment(env);
    op.start(QStringLiteral(TARNEL_TNSQL), args + QStringList{path});
    QVERIFY(op.waitForStarted());
    // The freeing is held up for as long as the gate is shut: an operation
    // that waits for it does not finish until the gate opens.
    const bool finished = op.waitForFinished(120000);
    if (!finished) {
        QFile(gate).open(QIODevice::WriteOnly);
        op.waitForFinished(-1);
        QFAIL("the operation waited for the old file to be freed");
    }
    QCOMPARE(op.exitStatus(), QProcess::NormalExit);
    QVERIFY2(op.exitCode() == 0, op.readAllStandardError().constData());
    {
        Db db;
        QVERIFY(Db::open(path, newKey, &db).ok());
        QCOMPARE(db.one(kDigest), digest);
    }
    // Someone still holds the old file, shut out at the gate; once it
    // opens, that process closes it and is gone.
    QVERIFY(heldAnywhere(oldDir, old.st_dev, old.st_ino));
    QVERIFY(QFile(gate).open(QIODevice::WriteOnly));
    QDeadlineTimer patience(120000);
    bool held = true;
    while ((held = heldAnywhere(oldDir, old.st_dev, old.st_ino)) && !patience.hasExpired())
        QThread::msleep(20);
    QVERIFY2(!held, "the old file is still open somewhere");
    QCOMPARE(listing(dir.path()), QStringList({QStringLiteral("f.db"), QStringLiteral("gate")}));
}

QTEST_GUILESS_MAIN(TestOldFile)
#include "tst_oldfile.moc"
