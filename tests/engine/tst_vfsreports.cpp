// What the VFS tells SQLite about itself and about damage: its name through
// SQLITE_FCNTL_VFSNAME, and a page that fails authentication through
// SQLite's error log (sqlite3_log), never with a secret in it.
#include "testutil.h"

#include <QTemporaryDir>

using namespace testutil;

namespace {

struct LogEntry {
    int code;
    QString text;
};
QList<LogEntry> g_log;

void logged(void *, int code, const char *text)
{
    g_log.append({code, QString::fromUtf8(text)});
}

// An encrypted database of seven pages, as tst_secrecy makes it.
void makeDatabase(const QString &path, const QString &password)
{
    Db db;
    QVERIFY(Db::open(path, password, &db).ok());
    db.run(QStringLiteral("CREATE TABLE t(x); ") + fillRows(30, QStringLiteral("INSERT INTO t SELECT randomblob(500) FROM c;")));
}

} // namespace

class TestVfsReports : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void vfsName_data();
    void vfsName();
    void damageIsLogged_data();
    void damageIsLogged();
};

void TestVfsReports::initTestCase()
{
    // Only before SQLite is initialised, which the first open does.
    QCOMPARE(sqlite3_config(SQLITE_CONFIG_LOG, logged, nullptr), SQLITE_OK);
}

void TestVfsReports::vfsName_data()
{
    QTest::addColumn<QString>("password");
    QTest::newRow("encrypted") << QStringLiteral("pw");
    QTest::newRow("plain") << QString();
}

void TestVfsReports::vfsName()
{
    QFETCH(QString, password);
    QTemporaryDir dir;
    Db db;
    QVERIFY(Db::open(dir.filePath(QStringLiteral("n.db")), password, &db).ok());
    db.run(QStringLiteral("CREATE TABLE t(x)"));
    char *name = nullptr;
    QCOMPARE(sqlite3_file_control(db.handle(), "main", SQLITE_FCNTL_VFSNAME, &name), SQLITE_OK);
    QVERIFY(name);
    const QString got = QString::fromUtf8(name);
    sqlite3_free(name);
    // Ours, then that of SQLite's default VFS below it, as stacked VFSes
    // name themselves.
    QCOMPARE(got, QStringLiteral("tarnel/%1").arg(QString::fromUtf8(sqlite3_vfs_find(nullptr)->zName)));
}

void TestVfsReports::damageIsLogged_data()
{
    QTest::addColumn<QString>("damage");
    QTest::addColumn<QString>("expected"); // our log entry, or empty for none
    QTest::newRow("a byte of page 3 flipped")
        << "flip" << "tarnel: page 3 failed authentication: the file is damaged or was altered";
    QTest::newRow("page 2 copied over page 3")
        << "swap" << "tarnel: page 3 failed authentication: the file is damaged or was altered";
    // A wrong password is the user's mistake, not damage: no entry.
    QTest::newRow("wrong password") << "wrong key" << QString();
}

void TestVfsReports::damageIsLogged()
{
    QFETCH(QString, damage);
    QFETCH(QString, expected);
    const QString password = QStringLiteral("secret-marker-7f3a");
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("d.db"));
    makeDatabase(path, password);
    QByteArray bytes = readFile(path);
    QCOMPARE(bytes.size(), 7 * 4096);
    if (damage == QLatin1String("flip"))
        bytes[2 * 4096 + 100] ^= 1;
    else if (damage == QLatin1String("swap"))
        bytes.replace(2 * 4096, 4096, bytes.mid(4096, 4096));
    QVERIFY(writeFile(path, bytes));

    g_log.clear();
    Db db;
    QString error;
    if (tarnel::Error e = Db::open(path, damage == QLatin1String("wrong key") ? QStringLiteral("other") : password, &db); e.failed())
        error = QString::fromStdString(e.message);
    else
        db.run(QStringLiteral("SELECT length(x) FROM t"), &error);
    QVERIFY2(!error.isEmpty(), "the damaged file read without an error");

    QStringList ours;
    for (const LogEntry &entry : g_log) {
        QVERIFY2(!entry.text.contains(password) && !entry.text.contains(QLatin1String("other")),
                 qPrintable("a password in the log: " + entry.text));
        if (entry.text.startsWith(QLatin1String("tarnel: ")))
            ours << QStringLiteral("%1 %2").arg(entry.code).arg(entry.text);
    }
    const QStringList want = expected.isEmpty() ? QStringList()
                                                : QStringList{QStringLiteral("%1 %2").arg(SQLITE_IOERR_DATA).arg(expected)};
    QCOMPARE(ours, want);
}

QTEST_GUILESS_MAIN(TestVfsReports)
#include "tst_vfsreports.moc"
