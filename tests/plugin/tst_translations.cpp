// The driver's texts in English and in Chinese: each case makes the driver
// fail in one way and compares the error's text, once with no translation
// loaded and once with Qt's own (qtbase_zh_CN.qm, which holds the texts of
// Qt's SQLite driver) and the driver's (sqlitecipher_zh_CN.qm) installed,
// as a Qt program does for a Chinese user. The file's name holds "%1" and
// "%2", which must come out as they are however the text is filled in.

#include "support.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QtTest>

#include <functional>
#include <memory>

#ifndef Q_OS_WIN
#include <unistd.h>
#endif

namespace {

const QString kDriver = QStringLiteral("SQLITECIPHER");
const QString kPassword = QStringLiteral("translated-Pass1");

// A case: prepares the files in dir and returns the error the driver gives;
// the texts expected for it, "%P" standing for the database's path.
using Case = std::function<QSqlError(const QString &dir)>;

int g_connections = 0;

QSqlDatabase connection(const QString &path, const QString &password, const QString &options = QString())
{
    QSqlDatabase db = QSqlDatabase::addDatabase(kDriver, QStringLiteral("c%1").arg(++g_connections));
    db.setDatabaseName(path);
    db.setPassword(password);
    db.setConnectOptions(options);
    return db;
}

QString databasePath(const QString &dir)
{
    return dir + QStringLiteral("/notes %1%2.db");
}

// An encrypted database with one table.
bool makeEncrypted(const QString &path)
{
    QSqlDatabase db = connection(path, kPassword);
    if (!db.open())
        return false;
    QSqlQuery q(db);
    return q.exec(QStringLiteral("CREATE TABLE t(x)")) && q.exec(QStringLiteral("INSERT INTO t VALUES (1)"));
}

bool makePlain(const QString &path)
{
    QSqlDatabase db = connection(path, QString());
    return db.open() && QSqlQuery(db).exec(QStringLiteral("CREATE TABLE t(x)"));
}

QSqlError openError(const QString &path, const QString &password, const QString &options = QString())
{
    QSqlDatabase db = connection(path, password, options);
    return db.open() ? QSqlError(QStringLiteral("opened")) : db.lastError();
}

} // namespace

Q_DECLARE_METATYPE(Case)

class TranslationsTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();
    void texts_data();
    void texts();

private:
    bool translate(bool on);

    QTemporaryDir m_dir;
    std::unique_ptr<support::ChineseTranslations> m_translations;
    int m_round = 0;
};

void TranslationsTest::initTestCase()
{
    QVERIFY(m_dir.isValid());
    QCoreApplication::addLibraryPath(support::pluginParent());
    QVERIFY(QSqlDatabase::isDriverAvailable(kDriver));
}

void TranslationsTest::cleanup()
{
    for (const QString &name : QSqlDatabase::connectionNames())
        QSqlDatabase::removeDatabase(name);
    QVERIFY(translate(false));
}

bool TranslationsTest::translate(bool on)
{
    m_translations.reset();
    if (on)
        m_translations = support::installChineseTranslations();
    return !on || m_translations;
}

void TranslationsTest::texts_data()
{
    QTest::addColumn<Case>("run");
    QTest::addColumn<QString>("english");
    QTest::addColumn<QString>("chinese");

    const QList<std::tuple<const char *, Case, QString, QString>> cases = {
        // The engine's texts: the frame, and the reason inside it.
        {"decrypt, wrong password",
         [](const QString &dir) {
             const QString path = databasePath(dir);
             if (!makeEncrypted(path))
                 return QSqlError(QStringLiteral("set-up failed"));
             return openError(path, QStringLiteral("wrong"), QStringLiteral("QSQLITE_REMOVE_KEY"));
         },
         QStringLiteral("cannot decrypt %P: wrong password, or the file uses settings other than SQLCipher's defaults"),
         QStringLiteral("无法解密 %P: 密码错误, 或者该文件使用的不是 SQLCipher 的默认设置")},
        {"encrypt, no such file",
         [](const QString &dir) { return openError(databasePath(dir), kPassword, QStringLiteral("QSQLITE_CREATE_KEY")); },
         QStringLiteral("cannot encrypt %P: no such file"), QStringLiteral("无法加密 %P: 文件不存在")},
        {"encrypt, encrypted already",
         [](const QString &dir) {
             const QString path = databasePath(dir);
             if (!makeEncrypted(path))
                 return QSqlError(QStringLiteral("set-up failed"));
             return openError(path, kPassword, QStringLiteral("QSQLITE_CREATE_KEY"));
         },
         QStringLiteral("cannot encrypt %P: not a plain SQLite database (it may be encrypted already)"),
         QStringLiteral("无法加密 %P: 不是未加密的 SQLite 数据库 (可能已经加密)")},
#ifndef Q_OS_WIN
        // A reason with a number in it.
        {"encrypt, three names",
         [](const QString &dir) {
             const QString path = databasePath(dir);
             if (!makePlain(path))
                 return QSqlError(QStringLiteral("set-up failed"));
             for (const char *other : {"/second.db", "/third.db"}) {
                 if (::link(QFile::encodeName(path).constData(), QFile::encodeName(dir + QLatin1String(other)).constData()) != 0)
                     return QSqlError(QStringLiteral("link failed"));
             }
             return openError(path, kPassword, QStringLiteral("QSQLITE_CREATE_KEY"));
         },
         QStringLiteral("cannot encrypt %P: the file has 3 hard links, and the other names would keep its old contents"),
         QStringLiteral("无法加密 %P: 该文件有 3 个硬链接, 其他名称会保留旧内容")},
#endif
        // The driver's own texts.
        {"unknown connect option",
         [](const QString &dir) { return openError(databasePath(dir), kPassword, QStringLiteral("QSQLITE_BOGUS")); },
         QStringLiteral("unknown connect option: QSQLITE_BOGUS"), QStringLiteral("未知的连接选项: QSQLITE_BOGUS")},
        {"re-key a plain database",
         [](const QString &dir) {
             const QString path = databasePath(dir);
             QSqlDatabase db = connection(path, QString());
             if (!db.open())
                 return QSqlError(QStringLiteral("set-up failed"));
             QSqlQuery q(db);
             q.exec(QStringLiteral("PRAGMA rekey='new'"));
             return q.lastError();
         },
         QStringLiteral("the database is not encrypted"), QStringLiteral("数据库未加密")},
        // Qt's own SQLite driver's texts, in Qt's words, with SQLite's
        // (never translated) before them.
        {"open, wrong password",
         [](const QString &dir) {
             const QString path = databasePath(dir);
             if (!makeEncrypted(path))
                 return QSqlError(QStringLiteral("set-up failed"));
             return openError(path, QStringLiteral("wrong"));
         },
         QStringLiteral("file is not a database (wrong key, or the file uses settings other than SQLCipher's defaults) Error opening database %P"),
         QStringLiteral("file is not a database (wrong key, or the file uses settings other than SQLCipher's defaults) 打开数据库时出错 %P")},
        {"a transaction in a transaction",
         [](const QString &dir) {
             QSqlDatabase db = connection(databasePath(dir), kPassword);
             if (!db.open() || !db.transaction())
                 return QSqlError(QStringLiteral("set-up failed"));
             db.transaction();
             return db.lastError();
         },
         QStringLiteral("cannot start a transaction within a transaction Unable to begin transaction"),
         QStringLiteral("cannot start a transaction within a transaction 无法开始事务")},
    };
    for (const auto &[name, run, english, chinese] : cases)
        QTest::newRow(name) << run << english << chinese;
}

void TranslationsTest::texts()
{
    QFETCH(Case, run);
    QFETCH(QString, english);
    QFETCH(QString, chinese);
    for (bool translated : {false, true}) {
        const QString dir = m_dir.filePath(QString::number(++m_round));
        QVERIFY(QDir().mkpath(dir));
        QVERIFY(translate(translated));
        const QString expected = QString(translated ? chinese : english).replace(QLatin1String("%P"), databasePath(dir));
        QCOMPARE(run(dir).text(), expected);
        cleanup();
    }
}

QTEST_GUILESS_MAIN(TranslationsTest)
#include "tst_translations.moc"
