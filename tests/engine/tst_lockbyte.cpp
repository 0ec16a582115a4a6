// The page that holds SQLite's lock bytes (1 GiB into the file) is one that
// SQLite never writes: zeros in a file past that size. Decrypt and re-key
// copy it as SQLite treats it. The lock bytes are moved to 256 KiB here
// (SQLite's test control, process-wide) so that small files have the page.
#include "testutil.h"

#include <QTemporaryDir>

using namespace testutil;

namespace {

constexpr int kLockBytes = 0x40000;

const QString kDigest = QStringLiteral("SELECT count(*), sum(id), sum(length(b)), max(a) FROM t");

// The bytes of the page that holds the lock bytes.
QByteArray lockPage(const QString &path, int pageSize)
{
    return readFile(path).mid(kLockBytes, pageSize);
}

} // namespace

class TestLockByte : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void lockPageIsCopied_data();
    void lockPageIsCopied();
};

void TestLockByte::initTestCase()
{
    sqlite3_test_control(SQLITE_TESTCTRL_PENDING_BYTE, unsigned(kLockBytes));
    if (sqlite3_test_control(SQLITE_TESTCTRL_PENDING_BYTE, 0) != kLockBytes)
        QSKIP("this SQLite cannot move its lock bytes");
}

void TestLockByte::lockPageIsCopied_data()
{
    QTest::addColumn<QString>("journalMode");
    QTest::addColumn<int>("profile");
    QTest::addColumn<int>("pageSize");
    for (const char *mode : {"delete", "wal"}) {
        QTest::addRow("%s, current format", mode) << mode << int(tarnel::ProfileId::V4) << 4096;
        QTest::addRow("%s, older profile", mode) << mode << int(tarnel::ProfileId::V3) << 1024;
    }
}

void TestLockByte::lockPageIsCopied()
{
    QFETCH(QString, journalMode);
    QFETCH(int, profile);
    QFETCH(int, pageSize);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("db"));
    QString digest;
    {
        Db db;
        QVERIFY(Db::open(path, rawKey(1), &db, tarnel::ProfileId(profile)).ok());
        db.run(QStringLiteral("PRAGMA journal_mode=%1; CREATE TABLE t(id INTEGER PRIMARY KEY, a TEXT, b BLOB);")
                   .arg(journalMode)
               + fillRows(3000, QStringLiteral("INSERT INTO t SELECT n, hex(randomblob(8)), randomblob(400) FROM c;")));
        digest = db.one(kDigest);
        QCOMPARE(db.one(QStringLiteral("PRAGMA integrity_check")), QStringLiteral("ok"));
    }
    QVERIFY(QFileInfo(path).size() > 4 * kLockBytes);
    // SQLite left the page unwritten.
    QCOMPARE(lockPage(path, pageSize), QByteArray(pageSize, '\0'));

    struct Step {
        const char *what;
        QString key;
    };
    // Raw keys: the subject is the page the operations copy, not the key.
    for (const Step &step : {Step{"re-key", rawKey(2)}, Step{"decrypt", QString()}, Step{"encrypt", rawKey(3)}}) {
        const QString from = step.key == rawKey(2) ? rawKey(1) : rawKey(2);
        const QByteArray fromBytes = from.toUtf8(), toBytes = step.key.toUtf8();
        const tarnel::Secret oldSecret(fromBytes.constData(), size_t(fromBytes.size()));
        const tarnel::Secret newSecret(toBytes.constData(), size_t(toBytes.size()));
        tarnel::Error e;
        if (qstrcmp(step.what, "re-key") == 0)
            e = tarnel::rekeyFile(str(path), oldSecret, newSecret);
        else if (qstrcmp(step.what, "decrypt") == 0)
            e = tarnel::decryptFile(str(path), oldSecret);
        else
            e = tarnel::encryptFile(str(path), newSecret);
        QVERIFY2(e.ok(), qPrintable(QString::fromLatin1(step.what) + ": " + QString::fromStdString(e.message)));
        Db db;
        QVERIFY(Db::open(path, step.key, &db).ok());
        QCOMPARE(db.one(QStringLiteral("PRAGMA integrity_check")), QStringLiteral("ok"));
        QCOMPARE(db.one(kDigest), digest);
        QCOMPARE(db.one(QStringLiteral("PRAGMA journal_mode")), journalMode);
        const int size = db.one(QStringLiteral("PRAGMA page_size")).toInt();
        db.close();
        QCOMPARE(lockPage(path, size), QByteArray(size, '\0'));
        QCOMPARE(listing(dir.path()), QStringList{QStringLiteral("db")});
    }
}

QTEST_GUILESS_MAIN(TestLockByte)
#include "tst_lockbyte.moc"
