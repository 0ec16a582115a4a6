// The SQLITECIPHER driver: Qt SQL over the tarnel engine. Databases in the
// "sqlcipher" format are opened with the connection's password; plain ones
// with none. Connect options (see options.h) encrypt or decrypt the file
// during open(); "PRAGMA rekey='new'" changes the password of the open
// database (see TarnelDriver::rekey). Everything else behaves as Qt's own
// SQLite driver (QSQLITE) does: features, metadata, errors, notifications.
//
// handle() gives the connection as a QVariant of type "sqlite3*":
//
//     QVariant v = db.driver()->handle();
//     if (qstrcmp(v.typeName(), "sqlite3*") == 0)
//         sqlite3 *handle = *static_cast<sqlite3 *const *>(v.constData());
//
// The handle changes when the password is changed (the database is closed
// and opened again), so take it afresh after a re-key.
#pragma once

#include "options.h"

#include <QSet>
#include <QSqlDriver>
#include <QSqlError>

#include <memory>
#include <string>

#include <sqlite3.h>

#include <tarnel/tarnel.h>

Q_DECLARE_OPAQUE_POINTER(sqlite3 *)
Q_DECLARE_METATYPE(sqlite3 *)

namespace tarnelsql {

class TarnelResult;

// What the authorizer saw of a "PRAGMA rekey" while a statement was being
// compiled; the statement itself compiles to nothing.
struct RekeyRequest {
    bool seen = false;
    bool hasValue = false;
    bool otherSchema = false;           // "PRAGMA aux.rekey": not the main database
    std::unique_ptr<tarnel::Secret> secret; // the new password, wiped when dropped
};

// Errors: SQLite's or the engine's text as the database text (so that
// QSqlError::text() is exactly that line) with the result code as native
// code; the driver's own refusals as the driver text.
QSqlError engineError(const tarnel::Error &error, QSqlError::ErrorType type);
QSqlError driverError(const QString &text, QSqlError::ErrorType type);
// A failed open, as Qt's SQLite driver has it: the reason (SQLite's text,
// with cause as its detail when there is one) as the database text and
// "Error opening database" as the driver text.
QSqlError openError(const tarnel::Error &error, const std::string &path, const QString &cause = QString());

class TarnelDriver : public QSqlDriver {
    Q_OBJECT
public:
    explicit TarnelDriver(QObject *parent = nullptr);
    ~TarnelDriver() override;

    bool hasFeature(DriverFeature feature) const override;
    bool open(const QString &db, const QString &user, const QString &password, const QString &host,
              int port, const QString &connectOptions) override;
    void close() override;
    QSqlResult *createResult() const override;

    bool beginTransaction() override;
    bool commitTransaction() override;
    bool rollbackTransaction() override;

    QStringList tables(QSql::TableType type) const override;
    QSqlRecord record(const QString &tableName) const override;
    QSqlIndex primaryIndex(const QString &tableName) const override;

    QString escapeIdentifier(const QString &identifier, IdentifierType type) const override;
    bool isIdentifierEscaped(const QString &identifier, IdentifierType type) const override;
    QString stripDelimiters(const QString &identifier, IdentifierType type) const override;

    QVariant handle() const override;

    // Notifications: a change (insert, update, delete) that this connection
    // makes to a subscribed table is signalled by notification(), after
    // the statement, from the event loop, with the rowid as payload.
    bool subscribeToNotification(const QString &name) override;
    bool unsubscribeFromNotification(const QString &name) override;
    QStringList subscribedToNotifications() const override;

    // For results.
    sqlite3 *connection() const { return m_db; }
    void attach(TarnelResult *result) const;
    void detach(TarnelResult *result) const;
    // Compiles sql on the connection, recording a re-key request in *rekey.
    int compile(const QByteArray &sql, sqlite3_stmt **stmt, const char **tail, RekeyRequest *rekey) const;
    // Re-keys the open database to newSecret: the statements of all results
    // are finalized, the connection closed, the file re-keyed and opened
    // again (under the old keys if the re-key failed). False with *error.
    bool rekey(const tarnel::Secret &newSecret, QSqlError *error);

private:
    static int authorize(void *self, int action, const char *arg1, const char *arg2, const char *dbName,
                         const char *trigger);
    bool failOpen(const QSqlError &error);
    bool runTransactionStatement(const char *sql, const char *failure);
    void dropStatements(bool compileAgain);
    void closeConnection();
    void adopt(sqlite3 *db);
    QSqlIndex tableInfo(const QString &tableName, bool keysOnly) const;
    static void changed(void *self, int operation, const char *dbName, const char *table, sqlite3_int64 rowid);

    sqlite3 *m_db = nullptr;
    std::string m_path;
    tarnel::OpenOptions m_openOptions;
    tarnel::OperationOptions m_keyOptions;
    ConnectOptions m_options;
    QStringList m_subscribed;
    // Results made by this driver, whose statements must be finalized
    // before the connection closes. createResult() is const in Qt's API.
    mutable QSet<TarnelResult *> m_results;
    mutable RekeyRequest *m_capture = nullptr; // set while compile() runs
    mutable bool m_settingSet = false;         // compile() saw a cipher setting's pragma
};

} // namespace tarnelsql
