// Command dispatch: the command word picks the first row whose word matches it
// regardless of letter case; a row with too few arguments prints the usage
// text alone, otherwise its action's result becomes the exit status.

#include "frontend.h"

#include "cipherops.h"
#include "console.h"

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

// One command row: the word it answers to, the least size of the argument
// list it needs (program and command word included; 0 for none), how many
// passwords it takes (they follow the path, from element 3 on) and its action.
struct CommandRow {
    const char *word;
    qsizetype minimumSize;
    int passwords;
    RowAction action;
};

// The placeholder row: recognised, but it does nothing yet.
bool operationCommand(const QStringList &)
{
    printMessage(QStringLiteral("operation 命令尚未实现"));
    return false;
}

// The first row whose word matches regardless of letter case, or null.
template <size_t N>
const CommandRow *findRow(const CommandRow (&rows)[N], const QString &word)
{
    for (const CommandRow &row : rows) {
        if (QString::compare(word, QLatin1String(row.word), Qt::CaseInsensitive) == 0)
            return &row;
    }
    return nullptr;
}

// Runs a matched row. Surplus elements are left to the action to ignore.
int runRow(const QStringList &arguments, const CommandRow &row)
{
    if (arguments.size() < row.minimumSize) {
        printUsage();
        return 1;
    }
    return row.action(arguments) ? 0 : 1;
}

// Any user of the machine can read a process's arguments (ps,
// /proc/<pid>/cmdline) for as long as it runs. Once Qt has handed out its
// copy, the password arguments of a command are blanked in the process's
// own argument area, so that they were visible for an instant only. Windows
// keeps its command line elsewhere; there this changes nothing.
void hidePasswords(const CommandRow *row, int argc, char **argv)
{
#ifdef Q_OS_UNIX
    constexpr int kFirstPassword = 3;
    const int end = row ? kFirstPassword + row->passwords : 0;
    for (int i = kFirstPassword; i < end && i < argc; ++i)
        std::memset(argv[i], 0, std::strlen(argv[i]));
#else
    Q_UNUSED(row);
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

    // The rows in the order they are tried.
    const CommandRow rows[] = {
        {"encrypt", 4, 1, encryptCommand},
        {"decrypt", 4, 1, decryptCommand},
        {"mod_psd", 5, 2, changePassword},
        {"operation", 0, 0, operationCommand},
    };
    const CommandRow *row = findRow(rows, word);
    hidePasswords(row, argc, argv);

    if (row)
        return runRow(arguments, *row);
    if (word.isEmpty())
        printMessage(QStringLiteral("缺少命令"));
    else
        printMessage(QStringLiteral("未知命令: %1").arg(word));
    printUsage();
    return 1;
}
