// The key operations short of memory or threads, as real processes under
// real limits: `ulimit -v` for the address space (which thread stacks take
// from too), and a thread stack size so large that few or no threads can
// start. Each run either succeeds, or exits 1 with a one-line reason, the
// database unchanged and nothing left beside it; never an abort.
#include "testutil.h"

#include <QFileInfo>
#include <QTemporaryDir>

using namespace testutil;

namespace {

const QString kDigest = QStringLiteral("SELECT count(*), sum(id), sum(length(b)) FROM t");

struct Op {
    const char *name;
    QStringList args;   // tnsql's, before the path
    const char *source; // "plain", "reserved" (plain with the format's reserve) or "encrypted"
    QString newKey;     // null: plain result
};

// Raw keys: the memory and threads in question are the file's work's, and
// each size runs the operation anew.
const QString kKey = rawKey(0x4d);
const QString kNewKey = rawKey(0xd4);

const Op kOps[] = {
    {"encrypt (rebuilt)", {"-k", kKey, "--encrypt"}, "plain", kKey},
    {"encrypt (page by page)", {"-k", kKey, "--encrypt"}, "reserved", kKey},
    {"decrypt", {"-k", kKey, "--decrypt"}, "encrypted", QString()},
    {"re-key", {"-k", kKey, "--rekey", kNewKey}, "encrypted", kNewKey},
};

// Runs program under the limits (KiB) with sh's ulimit.
Run limited(const QString &program, const QStringList &args, int addressKiB, int stackKiB = 0)
{
    QString limits = QStringLiteral("ulimit -v %1;").arg(addressKiB);
    if (stackKiB)
        limits += QStringLiteral(" ulimit -s %1;").arg(stackKiB);
    return runProcess(QStringLiteral("/bin/sh"),
                      QStringList{QStringLiteral("-c"), limits + QStringLiteral(" exec \"$0\" \"$@\""), program} + args);
}

} // namespace

class TestLimits : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void fewerThreads_data();
    void fewerThreads();
    void lessMemory_data();
    void lessMemory();
    void toolWithLessMemory_data();
    void toolWithLessMemory();

private:
    // Runs op on a fresh copy under the limits and checks the outcome; the
    // exit status, or -2 when the program could not even be loaded.
    int check(const Op &op, int addressKiB, int stackKiB);

    QTemporaryDir m_dir;
    QMap<QString, QString> m_sources;
    QString m_digest;
};

void TestLimits::initTestCase()
{
    const QString plain = m_dir.filePath(QStringLiteral("plain.db"));
    {
        Db db;
        QVERIFY(Db::open(plain, QString(), &db).ok());
        db.run(QStringLiteral("CREATE TABLE t(id INTEGER PRIMARY KEY, a TEXT, b BLOB); CREATE INDEX ta ON t(a);")
               + fillRows(8000, QStringLiteral("INSERT INTO t SELECT n, hex(randomblob(16)), randomblob(300) FROM c;")));
        m_digest = db.one(kDigest);
    }
    const QString encrypted = m_dir.filePath(QStringLiteral("encrypted.db"));
    const QString reserved = m_dir.filePath(QStringLiteral("reserved.db"));
    QVERIFY(QFile::copy(plain, encrypted));
    const std::string key = str(kKey);
    QVERIFY(tarnel::encryptFile(str(encrypted), tarnel::Secret(key.data(), key.size())).ok());
    QVERIFY(QFile::copy(encrypted, reserved));
    QVERIFY(tarnel::decryptFile(str(reserved), tarnel::Secret(key.data(), key.size())).ok());
    m_sources.insert(QStringLiteral("plain"), plain);
    m_sources.insert(QStringLiteral("encrypted"), encrypted);
    m_sources.insert(QStringLiteral("reserved"), reserved);
}

int TestLimits::check(const Op &op, int addressKiB, int stackKiB)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("db"));
    const QString source = m_sources.value(QLatin1String(op.source));
    if (!QFile::copy(source, path))
        return -3;
    const QByteArray before = fileHash(path);
    const Run r = limited(QStringLiteral(TARNEL_TNSQL), op.args + QStringList{path}, addressKiB, stackKiB);
    const QString context = QStringLiteral("%1 under %2 KiB (stack %3 KiB): exit %4, %5")
                                .arg(QLatin1String(op.name))
                                .arg(addressKiB)
                                .arg(stackKiB)
                                .arg(r.exitCode)
                                .arg(QString::fromUtf8(r.err).trimmed());
    if (r.exitCode == 127 && r.err.contains("error while loading shared libraries"))
        return -2; // too little for the dynamic loader: nothing of ours ran
    [&] {
        QVERIFY2(r.exitCode == 0 || r.exitCode == 1, qPrintable(context));
        QVERIFY2(listing(dir.path()) == QStringList{QStringLiteral("db")},
                 qPrintable(context + "; left: " + listing(dir.path()).join(' ')));
        if (r.exitCode == 1) {
            const QList<QByteArray> lines = r.err.trimmed().split('\n');
            QVERIFY2(lines.size() == 1 && lines.first().startsWith("cannot "), qPrintable(context));
            QVERIFY2(fileHash(path) == before, qPrintable(context + "; the database changed"));
            return;
        }
        Db db;
        QVERIFY2(Db::open(path, op.newKey, &db).ok(), qPrintable(context));
        QCOMPARE(db.one(kDigest), m_digest);
    }();
    return r.exitCode;
}

void TestLimits::fewerThreads_data()
{
    QTest::addColumn<int>("op");
    QTest::addColumn<int>("stackKiB");
    for (int i = 0; i < int(std::size(kOps)); ++i) {
        // In 1500 MiB, stacks of 400 MiB leave room for a few threads, of
        // 1500 MiB for none.
        QTest::addRow("%s, room for a few threads", kOps[i].name) << i << 400 * 1024;
        QTest::addRow("%s, room for no thread", kOps[i].name) << i << 1500 * 1024;
    }
}

void TestLimits::fewerThreads()
{
    QFETCH(int, op);
    QFETCH(int, stackKiB);
    // Memory to spare, threads scarce: the work is done with fewer threads.
    QCOMPARE(check(kOps[op], 1500 * 1024, stackKiB), 0);
}

void TestLimits::lessMemory_data()
{
    QTest::addColumn<int>("op");
    for (int i = 0; i < int(std::size(kOps)); ++i)
        QTest::addRow("%s", kOps[i].name) << i;
}

void TestLimits::lessMemory()
{
    QFETCH(int, op);
    QStringList outcomes;
    for (int mib = 12; mib <= 132; mib += 8) {
        const int status = check(kOps[op], mib * 1024, 0);
        if (QTest::currentTestFailed())
            return;
        outcomes << QStringLiteral("%1 MiB: %2").arg(mib).arg(status);
    }
    qInfo().noquote() << outcomes.join(QLatin1String(", "));
    // With enough memory it works.
    QCOMPARE(check(kOps[op], 512 * 1024, 0), 0);
}

void TestLimits::toolWithLessMemory_data()
{
    QTest::addColumn<QString>("command");
    QTest::addRow("decrypt") << QStringLiteral("decrypt");
    QTest::addRow("encrypt") << QStringLiteral("encrypt");
    QTest::addRow("mod_psd") << QStringLiteral("mod_psd");
}

void TestLimits::toolWithLessMemory()
{
    QFETCH(QString, command);
    // The driver beside the tool, not one installed in Qt's own plug-in
    // folder, which Qt would search first.
    qputenv("QT_PLUGIN_PATH", QFileInfo(QStringLiteral(TARNELTOOL_PATH)).absolutePath().toLocal8Bit());
    const bool encrypt = command == QLatin1String("encrypt");
    QStringList reached; // the sizes at which the tool itself ran
    for (int mib = 40; mib <= 160; mib += 10) {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("db"));
        QVERIFY(QFile::copy(m_sources.value(encrypt ? QStringLiteral("plain") : QStringLiteral("encrypted")), path));
        const QByteArray before = fileHash(path);
        QStringList args{command, path, kKey};
        if (command == QLatin1String("mod_psd"))
            args << kNewKey;
        const Run r = limited(QStringLiteral(TARNELTOOL_PATH), args, mib * 1024);
        const QString context = QStringLiteral("%1 MiB: exit %2, %3").arg(mib).arg(r.exitCode).arg(QString::fromUtf8(r.err));
        if (r.exitCode == 127 && r.err.contains("error while loading shared libraries"))
            continue;
        QVERIFY2(r.exitCode == 0 || r.exitCode == 1, qPrintable(context));
        QVERIFY2(r.out.isEmpty(), qPrintable(context));
        QVERIFY2(listing(dir.path()) == QStringList{QStringLiteral("db")}, qPrintable(context));
        if (r.exitCode == 1)
            QVERIFY2(!r.err.isEmpty() && fileHash(path) == before, qPrintable(context));
        reached << QStringLiteral("%1 MiB: %2").arg(mib).arg(r.exitCode);
    }
    // Sizes the dynamic loader alone fails at check nothing of ours.
    QVERIFY2(!reached.isEmpty(), "at no size from 40 to 160 MiB did the tool get past the dynamic loader");
    qInfo().noquote() << reached.join(QLatin1String(", "));
}

QTEST_GUILESS_MAIN(TestLimits)
#include "tst_limits.moc"
