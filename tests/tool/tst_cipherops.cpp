// The cipher operations against a scripted stand-in for the SQLITECIPHER
// driver. A real driver cannot be told to refuse one particular step, nor show
// exactly what reached it; this one records every call in order and refuses
// the step it is told to.

#include "cipherops.h"

#include <QFile>
#include <QSqlDatabase>
#include <QSqlDriver>
#include <QSqlError>
#include <QSqlResult>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QtTest>

#include <cstdio>
#include <unistd.h>

namespace {

// What the scripted driver is told to do, and what reached it.
struct Script
{
    QString refusedStep; // "open", a statement's text, or empty to accept all
    QString refusalText;

    QStringList events;  // "open", "exec <statement>", "close", ... in order
    QString databaseName;
    QString userName;
    QString password;
    QString hostName;
    int port = 0;
    QString connectOptions;
};

Script script;

class ScriptedResult : public QSqlResult
{
public:
    explicit ScriptedResult(const QSqlDriver *driver) : QSqlResult(driver) {}
    ~ScriptedResult() override { script.events << QStringLiteral("query destroyed"); }

protected:
    bool reset(const QString &statement) override
    {
        script.events << QStringLiteral("exec ") + statement;
        if (statement == script.refusedStep) {
            setLastError(QSqlError(script.refusalText, QString(), QSqlError::StatementError));
            return false;
        }
        setActive(true);
        return true;
    }
    QVariant data(int) override { return QVariant(); }
    bool isNull(int) override { return true; }
    bool fetch(int) override { return false; }
    bool fetchFirst() override { return false; }
    bool fetchLast() override { return false; }
    int size() override { return -1; }
    int numRowsAffected() override { return 0; }
};

class ScriptedDriver : public QSqlDriver
{
public:
    ~ScriptedDriver() override { script.events << QStringLiteral("driver destroyed"); }

    bool hasFeature(DriverFeature) const override { return false; }

    bool open(const QString &databaseName, const QString &userName, const QString &password,
              const QString &hostName, int port, const QString &connectOptions) override
    {
        script.events << QStringLiteral("open");
        script.databaseName = databaseName;
        script.userName = userName;
        script.password = password;
        script.hostName = hostName;
        script.port = port;
        script.connectOptions = connectOptions;
        if (script.refusedStep == QLatin1String("open")) {
            setLastError(QSqlError(script.refusalText, QString(), QSqlError::ConnectionError));
            setOpenError(true);
            return false;
        }
        setOpen(true);
        setOpenError(false);
        return true;
    }

    void close() override
    {
        script.events << QStringLiteral("close");
        setOpen(false);
        setOpenError(false);
    }

    QSqlResult *createResult() const override { return new ScriptedResult(this); }
};

// Sends everything written to standard error (file descriptor 2) into a
// temporary file while it lives; bytes() ends the capture and returns them.
class StderrCapture
{
public:
    StderrCapture()
    {
        m_file.open();
        std::fflush(stderr);
        m_saved = ::dup(STDERR_FILENO);
        ::dup2(m_file.handle(), STDERR_FILENO);
    }
    ~StderrCapture() { restore(); }

    QByteArray bytes()
    {
        restore();
        m_file.seek(0);
        return m_file.readAll();
    }

private:
    void restore()
    {
        if (m_saved < 0)
            return;
        std::fflush(stderr);
        ::dup2(m_saved, STDERR_FILENO);
        ::close(m_saved);
        m_saved = -1;
    }

    QTemporaryFile m_file;
    int m_saved = -1;
};

const QString createKeyOptions = QStringLiteral("QSQLITE_USE_CIPHER=sqlcipher; QSQLITE_CREATE_KEY");
const QString removeKeyOptions = QStringLiteral("QSQLITE_USE_CIPHER=sqlcipher; QSQLITE_REMOVE_KEY");
const QString baseOptions = QStringLiteral("QSQLITE_USE_CIPHER=sqlcipher");
const QString cipherStatement = QStringLiteral("PRAGMA cipher='sqlcipher'");
// Place markers, a format sequence, a quote and Chinese: printed unchanged.
const QString refusal = QStringLiteral("磁盘 I/O 错误 %1 %s 'x'");

} // namespace

class CipherOpsTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void operations_data();
    void operations();

private:
    QTemporaryDir m_dir;
    QString m_database;   // an existing (empty) file
    QStringList m_teardown; // what Qt itself does to a driver when its connection is removed
};

void CipherOpsTest::initTestCase()
{
    QVERIFY(m_dir.isValid());
    m_database = m_dir.filePath(QStringLiteral("plain.db"));
    QFile file(m_database);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.close();

    // Registered drivers are found before plug-ins, whatever has been built.
    QSqlDatabase::registerSqlDriver(QStringLiteral("SQLITECIPHER"),
                                    new QSqlDriverCreator<ScriptedDriver>);

    // When the last handle of a removed connection goes, Qt closes the driver
    // once more itself and destroys it. Record that tail here, so that what
    // precedes it in each case below is exactly what the tool did.
    {
        QSqlDatabase::addDatabase(QStringLiteral("SQLITECIPHER"), QStringLiteral("teardown"));
    }
    QSqlDatabase::removeDatabase(QStringLiteral("teardown"));
    m_teardown = script.events;
    QVERIFY(!m_teardown.isEmpty());
    QCOMPARE(m_teardown.last(), QStringLiteral("driver destroyed"));
}

void CipherOpsTest::operations_data()
{
    QTest::addColumn<QStringList>("arguments"); // the whole argument list
    QTest::addColumn<QString>("refusedStep");
    QTest::addColumn<bool>("result");
    QTest::addColumn<QString>("message");       // the one line on standard error, if any
    QTest::addColumn<QString>("password");      // as the driver received it
    QTest::addColumn<QString>("options");       // as the driver received them
    QTest::addColumn<QStringList>("events");    // the tool's calls, in order

    const QString db = m_database;
    const QString missing = m_dir.filePath(QStringLiteral("missing.db"));
    const QString tool = QStringLiteral("tarnelTool");
    const QString open = QStringLiteral("open");
    const QString close = QStringLiteral("close");
    const QString queryGone = QStringLiteral("query destroyed");
    const QString exec = QStringLiteral("exec ");

    QTest::newRow("encrypt: create-key options, password unchanged, silent success")
        << QStringList{tool, QStringLiteral("encrypt"), db, QStringLiteral("it's %1 密码 ")}
        << QString() << true << QString()
        << QStringLiteral("it's %1 密码 ") << createKeyOptions << QStringList{open, close};
    QTest::newRow("decrypt: remove-key options, blank password, surplus ignored")
        << QStringList{tool, QStringLiteral("decrypt"), db, QStringLiteral("  "), QStringLiteral("surplus")}
        << QString() << true << QString()
        << QStringLiteral("  ") << removeKeyOptions << QStringList{open, close};
    QTest::newRow("encrypt: refused open")
        << QStringList{tool, QStringLiteral("encrypt"), db, QStringLiteral("secret")}
        << open << false << QStringLiteral("操作失败: ") + refusal
        << QStringLiteral("secret") << createKeyOptions << QStringList{open, close};
    QTest::newRow("decrypt: refused open")
        << QStringList{tool, QStringLiteral("decrypt"), db, QStringLiteral("secret")}
        << open << false << QStringLiteral("操作失败: ") + refusal
        << QStringLiteral("secret") << removeKeyOptions << QStringList{open, close};
    QTest::newRow("encrypt: missing file reaches no driver")
        << QStringList{tool, QStringLiteral("encrypt"), missing, QStringLiteral("secret")}
        << QString() << false << QStringLiteral("数据库文件不存在: ") + missing
        << QString() << QString() << QStringList();

    QTest::newRow("mod_psd: quotes doubled in the re-key statement only")
        << QStringList{tool, QStringLiteral("mod_psd"), db, QStringLiteral("o'ld %1"),
                       QStringLiteral("n'e''w %1 \"\\; 密")}
        << QString() << true << QString()
        << QStringLiteral("o'ld %1") << baseOptions
        << QStringList{open, exec + cipherStatement,
                       exec + QStringLiteral("PRAGMA rekey='n''e''''w %1 \"\\; 密'"), queryGone, close};
    QTest::newRow("mod_psd: new password equal to the old, blanks only, surplus ignored")
        << QStringList{tool, QStringLiteral("mod_psd"), db, QStringLiteral("  "), QStringLiteral("  "),
                       QStringLiteral("surplus")}
        << QString() << true << QString()
        << QStringLiteral("  ") << baseOptions
        << QStringList{open, exec + cipherStatement, exec + QStringLiteral("PRAGMA rekey='  '"), queryGone,
                       close};
    QTest::newRow("mod_psd: refused open sends no statement")
        << QStringList{tool, QStringLiteral("mod_psd"), db, QStringLiteral("old"), QStringLiteral("new")}
        << open << false << QStringLiteral("改密码失败: ") + refusal
        << QStringLiteral("old") << baseOptions << QStringList{open, close};
    QTest::newRow("mod_psd: refused cipher statement, no re-key statement")
        << QStringList{tool, QStringLiteral("mod_psd"), db, QStringLiteral("old"), QStringLiteral("new")}
        << cipherStatement << false << QStringLiteral("改密码失败: ") + refusal
        << QStringLiteral("old") << baseOptions
        << QStringList{open, exec + cipherStatement, queryGone, close};
    QTest::newRow("mod_psd: refused re-key statement")
        << QStringList{tool, QStringLiteral("mod_psd"), db, QStringLiteral("old"), QStringLiteral("new")}
        << QStringLiteral("PRAGMA rekey='new'") << false << QStringLiteral("改密码失败: ") + refusal
        << QStringLiteral("old") << baseOptions
        << QStringList{open, exec + cipherStatement, exec + QStringLiteral("PRAGMA rekey='new'"), queryGone,
                       close};
    QTest::newRow("mod_psd: empty new password reaches no driver")
        << QStringList{tool, QStringLiteral("mod_psd"), db, QStringLiteral("old"), QString()}
        << QString() << false << QStringLiteral("新密码不能为空")
        << QString() << QString() << QStringList();
}

void CipherOpsTest::operations()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, refusedStep);
    QFETCH(bool, result);
    QFETCH(QString, message);
    QFETCH(QString, password);
    QFETCH(QString, options);
    QFETCH(QStringList, events);

    // Any Qt warning, such as a connection removed while still in use or a
    // statement sent on a closed connection, fails the case.
    QTest::failOnWarning(QRegularExpression(QStringLiteral(".*")));

    script = Script();
    script.refusedStep = refusedStep;
    script.refusalText = refusal;

    const QString word = arguments.at(1).toLower();
    bool (*command)(const QStringList &) = word == QLatin1String("encrypt") ? encryptCommand
                                           : word == QLatin1String("decrypt") ? decryptCommand
                                                                               : changePassword;
    StderrCapture capture;
    const bool actual = command(arguments);
    const QByteArray written = capture.bytes();

    QCOMPARE(actual, result);
    // In the local 8-bit encoding (UTF-8 on Linux, the ANSI code page on
    // Windows); the capture file has no text-mode CRLF.
    QCOMPARE(written, message.isEmpty() ? QByteArray() : (message + QLatin1Char('\n')).toLocal8Bit());
    QVERIFY(!QSqlDatabase::contains(QStringLiteral("tarnelTool_conn")));
    if (events.isEmpty()) {
        QCOMPARE(script.events, QStringList()); // no driver was ever made
        return;
    }
    QCOMPARE(script.events, events + m_teardown);
    QCOMPARE(script.databaseName, arguments.at(2));
    QCOMPARE(script.password, password);
    QCOMPARE(script.connectOptions, options);
    QCOMPARE(script.userName, QString());
    QCOMPARE(script.hostName, QString());
    QCOMPARE(script.port, -1);
}

QTEST_GUILESS_MAIN(CipherOpsTest)
#include "tst_cipherops.moc"
