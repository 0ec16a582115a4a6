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
// A raw key (no key derivation): the texts are the subject, not the key.
const QString kPassword = testutil::rawKey(0x7e);

// A case: prepares the files in dir and returns the error the driver gives;
// the texts expected for it, "%P" standing for the database's path and
// "%D" for dir.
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

// The error of a statement on an encrypted database with one table.
QSqlError statementError(const QString &dir, const QString &sql)
{
    const QString path = databasePath(dir);
    if (!makeEncrypted(path))
        return QSqlError(QStringLiteral("set-up failed"));
    QSqlDatabase db = connection(path, kPassword);
    if (!db.open())
        return db.lastError();
    QSqlQuery q(db);
    return q.exec(sql) ? QSqlError(QStringLiteral("done")) : q.lastError();
}

// Flips a byte inside page pgno (of 4096 bytes) of the file.
bool damagePage(const QString &path, int pgno)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadWrite) || !file.seek(qint64(pgno - 1) * 4096 + 100))
        return false;
    char byte = 0;
    if (!file.getChar(&byte) || !file.seek(qint64(pgno - 1) * 4096 + 100))
        return false;
    return file.putChar(char(byte ^ 0x55));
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

    // A wrong password, or a right one with settings of the file's own: the
    // driver names the options that tell them.
    const QString wrong = QStringLiteral("wrong password, or the file uses settings other than SQLCipher's defaults; if so, tell them with the connect options QSQLITE_CIPHER_COMPATIBILITY, QSQLITE_CIPHER_PAGE_SIZE, QSQLITE_KDF_ITER, QSQLITE_CIPHER_HMAC_ALGORITHM, QSQLITE_CIPHER_KDF_ALGORITHM, QSQLITE_CIPHER_USE_HMAC, QSQLITE_CIPHER_PLAINTEXT_HEADER_SIZE, QSQLITE_CIPHER_SALT");
    const QString wrongZh = QStringLiteral("密码错误, 或者该文件使用的不是 SQLCipher 的默认设置; 如果是后者, 请用连接选项 QSQLITE_CIPHER_COMPATIBILITY, QSQLITE_CIPHER_PAGE_SIZE, QSQLITE_KDF_ITER, QSQLITE_CIPHER_HMAC_ALGORITHM, QSQLITE_CIPHER_KDF_ALGORITHM, QSQLITE_CIPHER_USE_HMAC, QSQLITE_CIPHER_PLAINTEXT_HEADER_SIZE, QSQLITE_CIPHER_SALT 指定这些设置");
    const QList<std::tuple<const char *, Case, QString, QString>> cases = {
        // The engine's texts: the frame, and the reason inside it.
        {"decrypt, wrong password",
         [](const QString &dir) {
             const QString path = databasePath(dir);
             if (!makeEncrypted(path))
                 return QSqlError(QStringLiteral("set-up failed"));
             return openError(path, QStringLiteral("wrong"), QStringLiteral("QSQLITE_REMOVE_KEY"));
         },
         QStringLiteral("cannot decrypt %P: ") + wrong, QStringLiteral("无法解密 %P: ") + wrongZh},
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
        // Qt's own SQLite driver's texts, in Qt's words, with the reason
        // before them: SQLite's text for the result code and the engine's
        // detail, each translated.
        {"open, wrong password",
         [](const QString &dir) {
             const QString path = databasePath(dir);
             if (!makeEncrypted(path))
                 return QSqlError(QStringLiteral("set-up failed"));
             return openError(path, QStringLiteral("wrong"));
         },
         QStringLiteral("file is not a database (") + wrong + QStringLiteral(") Error opening database"),
         QStringLiteral("文件不是数据库 (") + wrongZh + QStringLiteral(") 打开数据库时出错")},
        {"open a plain file with a password",
         [](const QString &dir) {
             const QString path = databasePath(dir);
             if (!makePlain(path))
                 return QSqlError(QStringLiteral("set-up failed"));
             return openError(path, kPassword);
         },
         QStringLiteral("file is not a database (the database is not encrypted) Error opening database"),
         QStringLiteral("文件不是数据库 (数据库未加密) 打开数据库时出错")},
        // Refusals that SQLite words only as "unable to open database file"
        // say their cause, translated with the rest.
        {"open an encrypted database by a file: URI",
         [](const QString &dir) {
             const QString path = databasePath(dir);
             if (!makeEncrypted(path))
                 return QSqlError(QStringLiteral("set-up failed"));
             return openError(QStringLiteral("file:") + path, kPassword, QStringLiteral("QSQLITE_OPEN_URI"));
         },
         QStringLiteral("unable to open database file (an encrypted database cannot be named by a file: URI; give "
                        "its path) Error opening database"),
         QStringLiteral("无法打开数据库文件 (加密数据库不能用 file: URI 指定; 请给出其路径) 打开数据库时出错")},
        {"PRAGMA key",
         [](const QString &dir) { return statementError(dir, QStringLiteral("PRAGMA key='other'")); },
         QStringLiteral("PRAGMA key: the database has its key already; to give another, open it again Unable to "
                        "execute statement"),
         QStringLiteral("PRAGMA key: 数据库已有密钥; 要使用其他密钥, 请重新打开它 无法执行语句")},
        {"a page that fails authentication",
         [](const QString &dir) {
             const QString path = databasePath(dir);
             if (!makeEncrypted(path) || !damagePage(path, 2))
                 return QSqlError(QStringLiteral("set-up failed"));
             QSqlDatabase db = connection(path, kPassword);
             if (!db.open())
                 return db.lastError();
             QSqlQuery q(db);
             q.exec(QStringLiteral("SELECT * FROM t"));
             return q.lastError();
         },
         QStringLiteral("disk I/O error (page 2 failed authentication: the file is damaged or was altered) Unable to fetch row"),
         QStringLiteral("磁盘 I/O 错误 (第 2 页未通过认证: 文件已损坏或被篡改) 无法获取行")},
        // The engine's texts that reach SQLite as the message of a
        // statement: a cipher pragma's, an ATTACH's KEY.
        {"a cipher setting of a file with content",
         [](const QString &dir) { return statementError(dir, QStringLiteral("PRAGMA cipher_page_size=8192")); },
         QStringLiteral("PRAGMA cipher_page_size cannot be changed on this database: it is 4096, fixed by the file's "
                        "format Unable to execute statement"),
         QStringLiteral("此数据库的 PRAGMA cipher_page_size 不能更改: 它是 4096, 由文件格式决定 无法执行语句")},
        {"a KEY that is an expression",
         [](const QString &dir) {
             return statementError(dir, QStringLiteral("ATTACH '%1/other.db' AS a KEY 1+1").arg(dir));
         },
         QStringLiteral("cannot attach the database (the KEY of an ATTACH must be a string or blob literal, "
                        "NULL, or a bound text or blob value) Unable to fetch row"),
         QStringLiteral("无法附加数据库 (ATTACH 的 KEY 必须是字符串或 blob 字面量, NULL, "
                        "或者绑定的文本或 blob 值) 无法获取行")},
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
        const QString expected = QString(translated ? chinese : english)
                                     .replace(QLatin1String("%P"), databasePath(dir))
                                     .replace(QLatin1String("%D"), dir);
        QCOMPARE(run(dir).text(), expected);
        cleanup();
    }
}

QTEST_GUILESS_MAIN(TranslationsTest)
#include "tst_translations.moc"
