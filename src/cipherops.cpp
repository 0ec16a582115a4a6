#include "cipherops.h"

#include "console.h"

#include <QFileInfo>
#include <QLatin1String>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>

namespace {

// The tool's one connection, and the option that selects the cipher scheme on
// it; encrypt and decrypt append their key option, mod_psd uses it alone.
constexpr QLatin1String connectionName("tarnelTool_conn");
constexpr QLatin1String baseOption("QSQLITE_USE_CIPHER=sqlcipher");

// Adds the cipher connection and configures it, ready to be opened.
QSqlDatabase addCipherConnection(const QString &path, const QString &password,
                                 const QString &connectOptions)
{
    QSqlDatabase database = QSqlDatabase::addDatabase(QString(QLatin1String("SQLITECIPHER")),
                                                      QString(connectionName));
    database.setDatabaseName(path);
    database.setPassword(password);
    database.setConnectOptions(connectOptions);
    return database;
}

// Removes the cipher connection. Every handle to it must be gone by now, or Qt
// reports the connection as still in use.
void removeCipherConnection()
{
    QSqlDatabase::removeDatabase(QString(connectionName));
}

bool keyCommand(const QStringList &arguments, QLatin1String keyOption)
{
    const QString path = arguments.at(2);
    const QString password = arguments.at(3);
    if (!checkInputs(path, password))
        return false;

    QString connectOptions(baseOption);
    connectOptions.append(QString(keyOption));
    return runKeyCommand(path, password, connectOptions);
}

} // namespace

bool checkInputs(const QString &path, const QString &password)
{
    if (!QFileInfo::exists(path)) {
        printMessage(QStringLiteral("数据库文件不存在: %1").arg(path));
        return false;
    }
    if (password.isEmpty()) {
        printMessage(QStringLiteral("密码不能为空"));
        return false;
    }
    return true;
}

bool runKeyCommand(const QString &path, const QString &password, const QString &connectOptions)
{
    bool opened = false;
    {
        QSqlDatabase database = addCipherConnection(path, password, connectOptions);
        opened = database.open();
        if (!opened)
            printMessage(QStringLiteral("操作失败: %1").arg(database.lastError().text()));
        database.close();
    } // the handle is released here, before the connection is removed
    removeCipherConnection();
    return opened;
}

bool encryptCommand(const QStringList &arguments)
{
    return keyCommand(arguments, QLatin1String("; QSQLITE_CREATE_KEY"));
}

bool decryptCommand(const QStringList &arguments)
{
    return keyCommand(arguments, QLatin1String("; QSQLITE_REMOVE_KEY"));
}

bool changePassword(const QStringList &arguments)
{
    const QString path = arguments.at(2);
    const QString oldPassword = arguments.at(3);
    const QString newPassword = arguments.at(4);
    if (!checkInputs(path, oldPassword))
        return false;
    if (newPassword.isEmpty()) {
        printMessage(QStringLiteral("新密码不能为空"));
        return false;
    }

    bool changed = false;
    {
        QSqlDatabase database = addCipherConnection(path, oldPassword, QString(baseOption));
        if (!database.open()) {
            printMessage(QStringLiteral("改密码失败: %1").arg(database.lastError().text()));
        } else {
            // The new password goes into an SQL string literal: doubling its
            // single quotes makes the literal denote exactly the password.
            QString escapedPassword = newPassword;
            escapedPassword.replace(QLatin1Char('\''), QLatin1String("''"), Qt::CaseSensitive);
            QSqlQuery query(database);
            changed = query.exec(QStringLiteral("PRAGMA cipher='sqlcipher'"))
                      && query.exec(QStringLiteral("PRAGMA rekey='%1'").arg(escapedPassword));
            if (!changed)
                printMessage(QStringLiteral("改密码失败: %1").arg(query.lastError().text()));
        }
        // The query is gone before the close, the handle before the removal.
        database.close();
    }
    removeCipherConnection();
    return changed;
}
