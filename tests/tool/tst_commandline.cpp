// The command-line contract of tarnelTool: argument list in, exact standard
// error bytes, empty standard output and exit status out, the built program
// run as a child process.

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSqlDatabase>
#include <QSqlError>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// What this platform's build of the tool is called, the plug-in file its
// usage text names, the bytes it writes for a line, and the environment it
// runs in here. Linux: UTF-8 in a UTF-8 locale, LF, a clean environment.
// Windows: the ANSI code page as toLocal8Bit() gives it (936, GBK, in the
// zh_CN locale the tests run wine in), text-mode stderr's CRLF, and the
// inherited environment, whose path holds the DLLs.
#ifdef Q_OS_WIN
const QString kProgramName = QStringLiteral("tarnelTool.exe");
#define PLUGIN_FILE "sqldrivers/sqlitecipher.dll"

QByteArray line(const QString &text)
{
    QString withEnd = text + QLatin1Char('\n');
    return withEnd.replace(QLatin1String("\n"), QLatin1String("\r\n")).toLocal8Bit();
}

QProcessEnvironment childEnvironment()
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove(QStringLiteral("QT_PLUGIN_PATH"));
    return environment;
}
#else
const QString kProgramName = QStringLiteral("tarnelTool");
#define PLUGIN_FILE "sqldrivers/libsqlitecipher.so"

QByteArray line(const QString &text)
{
    return (text + QLatin1Char('\n')).toUtf8();
}

QProcessEnvironment childEnvironment()
{
    QProcessEnvironment environment;
    environment.insert(QStringLiteral("LC_ALL"), QStringLiteral("C.UTF-8"));
    environment.insert(QStringLiteral("LANG"), QStringLiteral("C.UTF-8"));
    return environment;
}
#endif

const QByteArray usage = line(QStringLiteral("用法:\n"
                                             "  tarnelTool encrypt <db绝对路径> <密码>\n"
                                             "  tarnelTool decrypt <db绝对路径> <密码>\n"
                                             "  tarnelTool mod_psd <db绝对路径> <旧密码> <新密码>\n"
                                             "\n"
                                             "退出码: 0 成功, 非 0 失败\n"
                                             "依赖: 同目录下 " PLUGIN_FILE));

QByteArray qtWarnings;

void collectWarning(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (type == QtWarningMsg)
        qtWarnings += line(qFormatLogMessage(type, context, message));
}

} // namespace

class CommandLineTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void contract_data();
    void contract();

private:
    // Working directory of every run. It holds a copy of the program, so that
    // no driver plug-in built beside the original is found, a qt.conf that
    // points its plug-in search at an empty folder, so that none installed
    // on the machine is found either, and an empty file.
    QTemporaryDir m_dir;
    QString m_program;
    QByteArray m_noDriverWarnings; // what Qt writes itself when it finds no driver
    QString m_noDriverText;        // the failed open's error text then
};

void CommandLineTest::initTestCase()
{
    QVERIFY(m_dir.isValid());
#ifdef Q_OS_WIN
    // The texts are checked as a Chinese Windows writes them: code page 936.
    QCOMPARE(QStringLiteral("缺少命令").toLocal8Bit().toHex(), QByteArray("c8b1c9d9c3fcc1ee"));
#endif
    m_program = m_dir.filePath(kProgramName);
    QVERIFY(QFile::copy(QStringLiteral(TARNELTOOL_PATH), m_program));
    QVERIFY(QFile::setPermissions(m_program, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    QFile file(m_dir.filePath(QStringLiteral("plain.db")));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.close();

    // Qt reads qt.conf beside the program: the child's plug-in directory is
    // an empty one, whatever is installed in Qt's own.
    const QString noPlugins = m_dir.filePath(QStringLiteral("no-plugins"));
    QVERIFY(QDir().mkpath(noPlugins));
    QFile conf(m_dir.filePath(QStringLiteral("qt.conf")));
    QVERIFY(conf.open(QIODevice::WriteOnly));
    conf.write("[Paths]\nPlugins = " + noPlugins.toUtf8() + "\n");
    conf.close();

    // The child searches that directory and its own (holding no sqldrivers/)
    // for a SQLITECIPHER driver. Search the same here, and record what Qt SQL
    // writes and reports when adding and opening a connection finds none.
    QCoreApplication::setLibraryPaths({noPlugins, m_dir.path()});
    QVERIFY(!QSqlDatabase::isDriverAvailable(QStringLiteral("SQLITECIPHER")));
    const QtMessageHandler previous = qInstallMessageHandler(collectWarning);
    {
        QSqlDatabase probe = QSqlDatabase::addDatabase(QStringLiteral("SQLITECIPHER"),
                                                       QStringLiteral("probe"));
        QVERIFY(!probe.open());
        m_noDriverText = probe.lastError().text();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("probe"));
    qInstallMessageHandler(previous);
    m_noDriverWarnings = qtWarnings;
}

void CommandLineTest::contract_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QByteArray>("standardError");
    QTest::addColumn<int>("exitCode");

    const QByteArray missingCommand = line(QStringLiteral("缺少命令")) + usage;
    const auto unknown = [](const QString &word) { return line(QStringLiteral("未知命令: ") + word) + usage; };
    const auto noFile = [](const QString &path) { return line(QStringLiteral("数据库文件不存在: ") + path); };
    const QByteArray noPassword = line(QStringLiteral("密码不能为空"));
    const QByteArray noNewPassword = line(QStringLiteral("新密码不能为空"));
    const QByteArray operation = line(QStringLiteral("operation 命令尚未实现"));
    const QByteArray keyFailed = m_noDriverWarnings + line(QStringLiteral("操作失败: ") + m_noDriverText);
    const QByteArray changeFailed = m_noDriverWarnings + line(QStringLiteral("改密码失败: ") + m_noDriverText);

    const QString db = QStringLiteral("plain.db"); // exists, relative to the working directory
    const QString missing = QStringLiteral("missing.db");
    const QString absentAbsolute = m_dir.filePath(QStringLiteral("缺失 目录/无.DB"));
    const QString pw = QStringLiteral("secret");

    const auto row = [](const char *name, const QStringList &arguments, const QByteArray &standardError,
                        int exitCode = 1) {
        QTest::newRow(name) << arguments << standardError << exitCode;
    };

    // No command word, or one that matches no row: a line, then the usage text.
    row("no arguments", {}, missingCommand);
    row("empty command word", {QString(), db, pw}, missingCommand);
    row("unknown word", {QStringLiteral("frobnicate")}, unknown(QStringLiteral("frobnicate")));
    row("unknown word as typed", {QStringLiteral("FroBnicate"), db}, unknown(QStringLiteral("FroBnicate")));
    row("word with a suffix", {QStringLiteral("encrypts"), db, pw}, unknown(QStringLiteral("encrypts")));
    row("leading blank", {QStringLiteral(" encrypt"), db, pw}, unknown(QStringLiteral(" encrypt")));
    row("trailing blank", {QStringLiteral("operation ")}, unknown(QStringLiteral("operation ")));
    row("place marker in word", {QStringLiteral("%1")}, unknown(QStringLiteral("%1")));
    row("format sequences in word", {QStringLiteral("%s%n%d")}, unknown(QStringLiteral("%s%n%d")));

    // Letter case is ignored; each spelling below chooses its row.
    row("ENCRYPT", {QStringLiteral("ENCRYPT"), missing, pw}, noFile(missing));
    row("Encrypt", {QStringLiteral("Encrypt"), db, QString()}, noPassword);
    row("DECRYPT", {QStringLiteral("DECRYPT"), db, QString()}, noPassword);
    row("Decrypt", {QStringLiteral("Decrypt"), missing, pw}, noFile(missing));
    row("MOD_PSD", {QStringLiteral("MOD_PSD"), db, pw, QString()}, noNewPassword);
    row("Mod_psd", {QStringLiteral("Mod_psd"), db, pw}, usage);
    row("OPERATION", {QStringLiteral("OPERATION")}, operation);
    row("Operation", {QStringLiteral("Operation"), db}, operation);

    // Too few arguments for a matched row: the usage text alone, no checks.
    row("encrypt alone", {QStringLiteral("encrypt")}, usage);
    row("encrypt with a path only", {QStringLiteral("encrypt"), missing}, usage);
    row("decrypt alone", {QStringLiteral("decrypt")}, usage);
    row("decrypt with a path only", {QStringLiteral("decrypt"), missing}, usage);
    row("mod_psd alone", {QStringLiteral("mod_psd")}, usage);
    row("mod_psd with a path only", {QStringLiteral("mod_psd"), missing}, usage);
    row("mod_psd without a new password", {QStringLiteral("mod_psd"), missing, QString()}, usage);

    // The placeholder word never prints the usage text.
    row("operation", {QStringLiteral("operation")}, operation);
    row("operation with operands", {QStringLiteral("operation"), db, pw, pw}, operation);

    // Input checks: file first, then the password; surplus operands ignored.
    row("missing file, relative path", {QStringLiteral("encrypt"), missing, pw}, noFile(missing));
    row("missing file shown as typed", {QStringLiteral("encrypt"), QStringLiteral("./x/../Missing.DB"), pw},
        noFile(QStringLiteral("./x/../Missing.DB")));
    row("missing file, absolute path, surplus operand",
        {QStringLiteral("decrypt"), absentAbsolute, pw, pw}, noFile(absentAbsolute));
    row("empty path", {QStringLiteral("encrypt"), QString(), pw}, noFile(QString()));
    row("missing file and empty password", {QStringLiteral("decrypt"), missing, QString()}, noFile(missing));
    row("empty password", {QStringLiteral("encrypt"), db, QString()}, noPassword);
    row("mod_psd missing file, empty passwords", {QStringLiteral("mod_psd"), missing, QString(), QString()},
        noFile(missing));
    row("mod_psd missing file, surplus operand", {QStringLiteral("mod_psd"), missing, pw, pw, pw},
        noFile(missing));
    row("mod_psd empty old password", {QStringLiteral("mod_psd"), db, QString(), pw}, noPassword);
    row("mod_psd empty passwords", {QStringLiteral("mod_psd"), db, QString(), QString()}, noPassword);
    row("mod_psd empty new password", {QStringLiteral("mod_psd"), db, pw, QString()}, noNewPassword);

    // Past the checks, with no driver to be found: the open fails.
    row("encrypt without a driver", {QStringLiteral("encrypt"), db, pw}, keyFailed);
    row("decrypt without a driver, blank password", {QStringLiteral("decrypt"), db, QStringLiteral("   ")},
        keyFailed);
    row("encrypt on a directory without a driver", {QStringLiteral("encrypt"), m_dir.path(), pw}, keyFailed);
    row("mod_psd without a driver", {QStringLiteral("mod_psd"), db, pw, QStringLiteral("n'ew")}, changeFailed);
}

void CommandLineTest::contract()
{
    QFETCH(QStringList, arguments);
    QFETCH(QByteArray, standardError);
    QFETCH(int, exitCode);

    // No plug-in path, the locale above, and Qt's own warnings on standard
    // error whatever it is connected to.
    QProcessEnvironment environment = childEnvironment();
    environment.insert(QStringLiteral("QT_FORCE_STDERR_LOGGING"), QStringLiteral("1"));

    QProcess process;
    process.setProcessEnvironment(environment);
    process.setWorkingDirectory(m_dir.path());
    process.start(m_program, arguments);
    QVERIFY2(process.waitForStarted(), qPrintable(process.errorString()));
    QVERIFY(process.waitForFinished(-1));

    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(process.readAllStandardOutput(), QByteArray());
    QCOMPARE(process.readAllStandardError(), standardError);
    QCOMPARE(process.exitCode(), exitCode);
}

QTEST_GUILESS_MAIN(CommandLineTest)
#include "tst_commandline.moc"
