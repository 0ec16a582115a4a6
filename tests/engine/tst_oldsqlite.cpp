// The engine refuses to run on an SQLite older than the one its VFS is
// written against. This program stands in an older library's version for
// the real one: its own sqlite3_libversion_number() and sqlite3_libversion()
// are the ones the engine, linked into it, calls.
#include "testutil.h"

#include <QTemporaryDir>

using namespace testutil;

constexpr int kOldNumber = 3039004;
static_assert(kOldNumber < TARNEL_MIN_SQLITE_VERSION_NUMBER, "the stand-in version must be too old");

extern "C" int sqlite3_libversion_number(void)
{
    return kOldNumber;
}

extern "C" const char *sqlite3_libversion(void)
{
    return "3.39.4";
}

namespace {

QStringList g_log;

void logged(void *, int, const char *text)
{
    g_log << QString::fromUtf8(text);
}

} // namespace

class TestOldSqlite : public QObject {
    Q_OBJECT
private slots:
    void refused();
};

void TestOldSqlite::refused()
{
    QCOMPARE(sqlite3_config(SQLITE_CONFIG_LOG, logged, nullptr), SQLITE_OK);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("o.db"));
    for (const QString &password : {QStringLiteral("pw"), QString()}) {
        Db db;
        const tarnel::Error e = Db::open(path, password, &db);
        QVERIFY(e.failed());
        QVERIFY(!db.handle());
        QCOMPARE(QString::fromStdString(e.message), QStringLiteral("cannot open %1: the cipher VFS cannot be registered").arg(path));
    }
    QVERIFY(!QFileInfo::exists(path));
    QCOMPARE(g_log, QStringList{QStringLiteral("tarnel: SQLite 3.39.4 is older than the %1 the cipher VFS needs")
                                    .arg(QStringLiteral(TARNEL_MIN_SQLITE_VERSION))});
}

QTEST_GUILESS_MAIN(TestOldSqlite)
#include "tst_oldsqlite.moc"
