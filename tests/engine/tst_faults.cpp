// Key operations killed at random moments: afterwards the file opens with
// the old key or with the new one, with all its rows. What a killed run may
// leave beside it is its own scratch file, named as such, which the next
// run of the operation does not touch.
#include "testutil.h"

#include <QElapsedTimer>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>

#include <csignal>

using namespace testutil;

namespace {

constexpr int kTrials = 8;

// Raw keys: no derivation, so that the moments fall on the file's work.
const QString kOld = rawKey(0x11);
const QString kNew = rawKey(0x22);

const QString kDigest = QStringLiteral(
    "SELECT count(*), sum(id), sum(length(b)), min(a), max(a), (SELECT user_version FROM pragma_user_version) FROM t");

// The key the file opens with (a null key: plain), or "none".
QString openingKey(const QString &path, const QStringList &keys, QString *digest)
{
    for (const QString &key : keys) {
        Db db;
        if (Db::open(path, key, &db).ok()) {
            QString error;
            const QStringList rows = db.run(kDigest, &error);
            if (error.isEmpty()) {
                *digest = rows.value(0);
                return key.isNull() ? QStringLiteral("plain") : key;
            }
        }
    }
    return QStringLiteral("none");
}

} // namespace

class TestFaults : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void killedAtRandomMoments_data();
    void killedAtRandomMoments();

private:
    QTemporaryDir m_dir;
    QString m_plain, m_encrypted, m_digest;
};

void TestFaults::initTestCase()
{
    m_plain = m_dir.filePath(QStringLiteral("plain.db"));
    m_encrypted = m_dir.filePath(QStringLiteral("encrypted.db"));
    {
        Db db;
        QVERIFY(Db::open(m_plain, QString(), &db).ok());
        db.run(QStringLiteral("PRAGMA user_version=3; CREATE TABLE t(id INTEGER PRIMARY KEY, a TEXT, b BLOB);"
                              "CREATE INDEX ta ON t(a);")
               + fillRows(100000, QStringLiteral("INSERT INTO t SELECT n, hex(randomblob(16)), randomblob(300) FROM c;")));
        m_digest = db.one(kDigest);
    }
    QVERIFY(QFileInfo(m_plain).size() > 30 * 1024 * 1024);
    QVERIFY(QFile::copy(m_plain, m_encrypted));
    QVERIFY(tarnel::encryptFile(str(m_encrypted), tarnel::Secret(str(kOld).data(), size_t(kOld.size()))).ok());
}

void TestFaults::killedAtRandomMoments_data()
{
    QTest::addColumn<QString>("op");
    QTest::addColumn<QString>("oldKey");
    QTest::addColumn<QString>("newKey");
    QTest::newRow("encrypt") << "--encrypt" << QString() << kOld;
    QTest::newRow("re-key") << "--rekey" << kOld << kNew;
    QTest::newRow("decrypt") << "--decrypt" << kOld << QString();
}

void TestFaults::killedAtRandomMoments()
{
    QFETCH(QString, op);
    QFETCH(QString, oldKey);
    QFETCH(QString, newKey);
    const QString source = oldKey.isNull() ? m_plain : m_encrypted;
    QStringList args{QStringLiteral("-k"), kOld, op};
    if (op == QLatin1String("--rekey"))
        args << kNew;
    const QString tnsql = QStringLiteral(TARNEL_TNSQL);

    // How long an undisturbed run takes: the moments are picked in it.
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("db"));
    QVERIFY(QFile::copy(source, path));
    QElapsedTimer clock;
    clock.start();
    QCOMPARE(runProcess(tnsql, args + QStringList{path}).exitCode, 0);
    const qint64 duration = clock.elapsed();

    const quint32 seed = QRandomGenerator::global()->generate();
    QRandomGenerator random(seed);
    QStringList seen, leftBehind;
    for (int trial = 0; trial < kTrials; ++trial) {
        QFile::remove(path);
        QVERIFY(QFile::copy(source, path));
        // Most moments anywhere in the run, some near its end, where the
        // new file replaces the old.
        const qint64 delay = trial % 3 == 2 ? duration * 8 / 10 + random.bounded(duration / 4 + 1)
                                            : random.bounded(duration + 1);
        QProcess child;
        child.start(tnsql, args + QStringList{path});
        QVERIFY(child.waitForStarted());
        QThread::msleep(quint64(delay));
        ::kill(pid_t(child.processId()), SIGKILL);
        child.waitForFinished();

        QString digest;
        const QString key = openingKey(path, {oldKey, newKey}, &digest);
        const QString context = QStringLiteral("seed %1, killed after %2 ms").arg(seed).arg(delay);
        QVERIFY2(key != QLatin1String("none"), qPrintable(context));
        QVERIFY2(digest == m_digest, qPrintable(context + ": " + digest));
        seen << key;

        // A killed run may leave its scratch file (and SQLite's side files
        // of it) beside the database, recognisable by its name. The next
        // run takes a fresh name and leaves that one alone.
        static const QRegularExpression scratch(QStringLiteral("^db\\.tarnel-tmp-[0-9a-f]{8}(-journal|-wal|-shm)?$"));
        QStringList left = listing(dir.path());
        QVERIFY2(left.removeAll(QStringLiteral("db")) == 1, qPrintable(context));
        for (const QString &name : left)
            QVERIFY2(scratch.match(name).hasMatch(), qPrintable(context + ": " + name));
        const QString keyNow = key == QLatin1String("plain") ? QString() : key;
        if (keyNow == oldKey) {
            QCOMPARE(runProcess(tnsql, args + QStringList{path}).exitCode, 0);
            QCOMPARE(openingKey(path, {newKey}, &digest), newKey.isNull() ? QStringLiteral("plain") : newKey);
            QCOMPARE(listing(dir.path()), QStringList{QStringLiteral("db")} + left);
        } else {
            // Past the rename the new file has its own name, and the old
            // one's side files are gone.
            QVERIFY2(left.isEmpty(), qPrintable(context + ": " + left.join(' ')));
        }
        if (!left.isEmpty())
            leftBehind << left.first();
        for (const QString &name : left)
            QVERIFY(QFile::remove(dir.filePath(name)));
    }
    qInfo() << "seed" << seed << "states after the kills:" << seen << "scratch files left:" << leftBehind;
}

QTEST_GUILESS_MAIN(TestFaults)
#include "tst_faults.moc"
