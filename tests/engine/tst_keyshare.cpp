// Keys shared between the connections of a process: connections opened on
// threads with the password of keys another connection holds derive
// nothing, while wrong passwords opened beside them cost every derivation
// they cost alone and fail; other settings told derive; nothing is kept once
// the last connection closes; and a re-key by a connection that took its
// keys from the share ends the sharing of the old keys, though another
// connection still holds them.
#include "format/keys.h"
#include "format/keyshare.h"
#include "testutil.h"

#include <QTemporaryDir>

#include <atomic>
#include <thread>
#include <vector>

using namespace testutil;

namespace {

const QString kPassword = QStringLiteral("shared keys, right");
const QString kWrong = QStringLiteral("shared keys, wrong");
const QString kCount = QStringLiteral("SELECT count(*) FROM t");

uint64_t derivations()
{
    return tarnel::Keys::derivationCount();
}

void makeFile(const QString &path)
{
    Db db;
    QVERIFY(Db::open(path, kPassword, &db).ok());
    db.run(QStringLiteral("CREATE TABLE t(x); INSERT INTO t VALUES (1), (2), (3)"));
}

// What one open on a thread saw: the row count, or the error.
struct Outcome {
    QString secret;
    QString result;
};

// Opens path with each secret at once, one thread each, and reads the rows;
// every connection stays open until all have read.
std::vector<Outcome> openAtOnce(const QString &path, const QStringList &secrets)
{
    std::vector<Outcome> outcomes(size_t(secrets.size()));
    std::vector<Db> dbs(size_t(secrets.size()));
    std::vector<std::thread> threads;
    std::atomic<int> ready{0};
    for (int i = 0; i < secrets.size(); ++i) {
        threads.emplace_back([&, i] {
            ++ready;
            while (ready < secrets.size())
                std::this_thread::yield();
            outcomes[size_t(i)].secret = secrets[i];
            // On Windows a reader takes its shared lock by way of a lock
            // on one byte that only one can hold: readers starting at once
            // may have to wait for each other.
            tarnel::Error e = Db::open(path, secrets[i], &dbs[size_t(i)], tarnel::ProfileId::Auto, 10000);
            if (e.failed()) {
                outcomes[size_t(i)].result = QString::fromStdString(e.message);
                return;
            }
            QString error;
            const QStringList rows = dbs[size_t(i)].run(kCount, &error);
            outcomes[size_t(i)].result = error.isEmpty() ? rows.value(0) : error;
        });
    }
    for (std::thread &t : threads)
        t.join();
    return outcomes;
}

} // namespace

class TestKeyShare : public QObject {
    Q_OBJECT

private slots:
    void threads();
    void settingsTold_data();
    void settingsTold();
    void rekeyEndsSharing();
};

void TestKeyShare::threads()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("shared.db"));
    makeFile(path);
    // What a wrong password costs alone: every profile's derivation.
    uint64_t before = derivations();
    {
        Db db;
        QVERIFY(Db::open(path, kWrong, &db).failed());
    }
    const uint64_t wrongCost = derivations() - before;
    QVERIFY(wrongCost >= 1);

    before = derivations();
    Db first;
    QVERIFY(Db::open(path, kPassword, &first).ok());
    QCOMPARE(derivations() - before, uint64_t(1));
    QCOMPARE(first.one(kCount), QStringLiteral("3"));

    // Right passwords alone, then with wrong ones among them.
    const struct {
        int right;
        int wrong;
    } batches[] = {{7, 0}, {5, 3}};
    for (const auto &batch : batches) {
        QStringList secrets;
        for (int i = 0; i < batch.right + batch.wrong; ++i)
            secrets << (i % 2 && i / 2 < batch.wrong ? kWrong : kPassword);
        before = derivations();
        const uint64_t foundBefore = tarnel::keyshare::foundCount();
        for (const Outcome &o : openAtOnce(path, secrets)) {
            if (o.secret == kPassword)
                QCOMPARE(o.result, QStringLiteral("3"));
            else
                QVERIFY2(o.result.contains(QStringLiteral("wrong password")), qPrintable(o.result));
        }
        QCOMPARE(derivations() - before, uint64_t(batch.wrong) * wrongCost);
        QCOMPARE(tarnel::keyshare::foundCount() - foundBefore, uint64_t(batch.right));
    }

    // Once the last connection has closed, nothing is left to share.
    first.close();
    before = derivations();
    Db again;
    QVERIFY(Db::open(path, kPassword, &again).ok());
    QCOMPARE(derivations() - before, uint64_t(1));
}

void TestKeyShare::settingsTold_data()
{
    QTest::addColumn<int>("compatibility");
    QTest::addColumn<int>("kdfIterations"); // 0: not told
    QTest::addColumn<bool>("derives");
    QTest::addColumn<bool>("opens");
    QTest::newRow("the same settings") << 0 << 0 << false << true;
    QTest::newRow("the file's own iterations, told") << 0 << 256000 << true << true;
    QTest::newRow("version 4, told") << 4 << 0 << true << true;
    QTest::newRow("version 3, told") << 3 << 0 << true << false;
}

void TestKeyShare::settingsTold()
{
    QFETCH(int, compatibility);
    QFETCH(int, kdfIterations);
    QFETCH(bool, derives);
    QFETCH(bool, opens);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("told.db"));
    makeFile(path);
    Db first;
    QVERIFY(Db::open(path, kPassword, &first).ok());

    tarnel::OpenOptions options;
    options.cipher.compatibility = tarnel::ProfileId(compatibility);
    if (kdfIterations)
        options.cipher.kdfIterations = kdfIterations;
    const QByteArray bytes = kPassword.toUtf8();
    tarnel::Secret secret(bytes.constData(), size_t(bytes.size()));
    const uint64_t before = derivations();
    sqlite3 *db = nullptr;
    const tarnel::Error e = tarnel::open(str(path), &secret, options, &db);
    Db second(db);
    QCOMPARE(derivations() > before, derives);
    QCOMPARE(e.ok(), opens);
    if (opens)
        QCOMPARE(second.one(kCount), QStringLiteral("3"));
}

// A connection that took its keys from the share re-keys the file, while
// the first connection still holds the old keys: a copy of the old file
// (the same salt, the same password) no longer finds them, the old password
// fails on the file after its derivations, the new one opens it.
void TestKeyShare::rekeyEndsSharing()
{
#ifdef Q_OS_WIN
    QSKIP("on Windows a file that another connection holds open is not replaced: the re-key is refused");
#endif
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("rekeyed.db"));
    const QString copy = dir.filePath(QStringLiteral("copy.db"));
    makeFile(path);
    QVERIFY(QFile::copy(path, copy));
    Db first;
    QVERIFY(Db::open(path, kPassword, &first).ok());
    QCOMPARE(first.one(kCount), QStringLiteral("3"));

    uint64_t before = derivations();
    Db sharing;
    QVERIFY(Db::open(path, kPassword, &sharing).ok());
    QCOMPARE(sharing.one(kCount), QStringLiteral("3"));
    QCOMPARE(derivations(), before);
    {
        // Before the re-key the copy finds them too.
        Db db;
        QVERIFY(Db::open(copy, kPassword, &db).ok());
        QCOMPARE(derivations(), before);
    }

    const QByteArray newBytes = QByteArrayLiteral("shared keys, new");
    const tarnel::Secret newSecret(newBytes.constData(), size_t(newBytes.size()));
    const tarnel::KeysPtr oldKeys = tarnel::keysOf(sharing.handle());
    QVERIFY(oldKeys);
    const tarnel::Error e = tarnel::rekeyFile(str(path), oldKeys, newSecret);
    QVERIFY2(e.ok(), e.message.c_str());
    QVERIFY(tarnel::keysOf(first.handle()) == oldKeys); // still held

    before = derivations();
    {
        Db db;
        QVERIFY(Db::open(copy, kPassword, &db).ok());
        QCOMPARE(db.one(kCount), QStringLiteral("3"));
    }
    QCOMPARE(derivations() - before, uint64_t(1));
    before = derivations();
    {
        Db db;
        QVERIFY(Db::open(path, kPassword, &db).failed());
    }
    QVERIFY(derivations() > before);
    Db renewed;
    QVERIFY(Db::open(path, QString::fromUtf8(newBytes), &renewed).ok());
    QCOMPARE(renewed.one(kCount), QStringLiteral("3"));
}

QTEST_GUILESS_MAIN(TestKeyShare)
#include "tst_keyshare.moc"
