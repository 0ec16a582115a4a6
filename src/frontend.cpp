// Command dispatch: the command word picks the first row whose word matches it
// regardless of letter case; a row with too few arguments prints the usage
// text alone, otherwise its action's result becomes the exit status.

#include "frontend.h"

#include "cipherops.h"

#include <QCoreApplication>
#include <QLatin1String>
#include <QStringList>

#include <cstring>

// The driver plug-in's file name as this platform's build of it is called.
#ifdef Q_OS_WIN
#  define TARNEL_PLUGIN_FILE "sqldrivers/sqlitecipher.dll"
#else
#  define TARNEL_PLUGIN_FILE "sqldrivers/libsqlitecipher.so"
#endif

void printUsage()
{
    printMessage(QStringLiteral("用法:\n"
                                "  tarnelTool encrypt <db绝对路径> <密码>\n"
                                "  tarnelTool decrypt <db绝对路径> <密码>\n"
                                "  tarnelTool mod_psd <db绝对路径> <旧密码> <新密码>\n"
                                "\n"
                                "退出码: 0 成功, 非 0 失败\n"
                                "依赖: 同目录下 " TARNEL_PLUGIN_FILE));
}

namespace {

using RowAction = bool (*)(const QStringList &arguments);

// The placeholder row: recognised, but it does nothing yet.
bool operationCommand(const QStringList &)
{
    printMessage(QStringLiteral("operation 命令尚未实现"));
    return false;
}

bool isRowWord(const QString &word, const char *rowWord)
{
    return QString::compare(word, QLatin1String(rowWord), Qt::CaseInsensitive) == 0;
}

// Runs a matched row. The minimum counts the whole argument list, program and
// command word included; surplus elements are left to the action to ignore.
int runRow(const QStringList &arguments, qsizetype minimumSize, RowAction action)
{
    if (arguments.size() < minimumSize) {
        printUsage();
        return 1;
    }
    return action(arguments) ? 0 : 1;
}

// Any user of the machine can read a process's arguments (ps,
// /proc/<pid>/cmdline) for as long as it runs. Once Qt has handed out its
// copy, the password arguments of a command are blanked in the process's
// own argument area, so that they were visible for an instant only. Windows
// keeps its command line elsewhere; there this changes nothing.
void hidePasswords(const QString &word, int argc, char **argv)
{
#ifdef Q_OS_UNIX
    int last = 0;
    if (isRowWord(word, "encrypt") || isRowWord(word, "decrypt"))
        last = 3;
    else if (isRowWord(word, "mod_psd"))
        last = 4;
    for (int i = 3; i <= last && i < argc; ++i)
        std::memset(argv[i], 0, std::strlen(argv[i]));
#else
    Q_UNUSED(word);
    Q_UNUSED(argc);
    Q_UNUSED(argv);
#endif
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    const QStringList arguments = QCoreApplication::arguments();
    const QString word = arguments.size() >= 2 ? arguments.at(1) : QString();
    hidePasswords(word, argc, argv);

    int status = 1;
    if (isRowWord(word, "encrypt")) {
        status = runRow(arguments, 4, encryptCommand);
    } else if (isRowWord(word, "decrypt")) {
        status = runRow(arguments, 4, decryptCommand);
    } else if (isRowWord(word, "mod_psd")) {
        status = runRow(arguments, 5, changePassword);
    } else if (isRowWord(word, "operation")) {
        status = runRow(arguments, 0, operationCommand);
    } else {
        if (word.isEmpty())
            printMessage(QStringLiteral("缺少命令"));
        else
            printMessage(QStringLiteral("未知命令: %1").arg(word));
        printUsage();
    }
    return status;
}
