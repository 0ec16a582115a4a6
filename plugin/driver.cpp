#include "driver.h"

#include "fieldtype.h"
#include "functions.h"
#include "identifiers.h"
#include "qtfilevfs.h"
#include "qtversion.h"
#include "texts.h"

#include <tarnel/texts.h>

#include <QFileInfo>
#include <QLoggingCategory>
#include <QSqlError>
#include <QSqlField>
#include <QSqlIndex>
#include <QSqlRecord>
#include <QStringList>

#include <cctype>
#include <cstring>

namespace tarnelsql {

namespace {

// How long to wait for locks held by other connections, in ms, unless
// QSQLITE_BUSY_TIMEOUT says: QSQLITE's default (SQLite itself waits not at all).
constexpr int kDefaultBusyTimeoutMs = 5000;

// The password as the engine takes it: its UTF-8 bytes. The temporary copy
// is wiped; the Secret wipes its own.
std::unique_ptr<tarnel::Secret> secretOf(const QString &password)
{
    QByteArray utf8 = password.toUtf8();
    auto secret = std::make_unique<tarnel::Secret>(utf8.constData(), size_t(utf8.size()));
    tarnel::secureWipe(utf8.data(), size_t(utf8.size()));
    return secret;
}

// Runs a query of the driver's own, with text parameters, calling onRow for
// each row. False if it cannot be compiled or fails.
template <typename OnRow>
bool forEachRow(sqlite3 *db, const char *sql, const QStringList &parameters, OnRow onRow)
{
    sqlite3_stmt *stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK) {
        sqlite3_finalize(stmt);
        return false;
    }
    for (int i = 0; i < parameters.size(); ++i) {
        const QByteArray text = parameters.at(i).toUtf8();
        sqlite3_bind_text64(stmt, i + 1, text.constData(), sqlite3_uint64(text.size()), SQLITE_TRANSIENT,
                            SQLITE_UTF8);
    }
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW)
        onRow(stmt);
    sqlite3_finalize(stmt);
    return rc == SQLITE_DONE;
}

QString columnText(sqlite3_stmt *stmt, int column)
{
    const auto *text = reinterpret_cast<const char *>(sqlite3_column_text(stmt, column));
    return text ? QString::fromUtf8(text, sqlite3_column_bytes(stmt, column)) : QString();
}

// The warnings of the notification calls, as Qt's SQLite driver writes
// them: in 6.8 in its logging category, the function named first.
Q_LOGGING_CATEGORY(lcSqlite, "qt.sql.sqlite")

void warn(const char *function, const char *text, const QString &name = QString())
{
    QString message = QString::fromLatin1(text);
    if (!name.isNull())
        message = message.arg(name);
    if constexpr (qtversion::kWarningCategory)
        qCWarning(lcSqlite).noquote() << QLatin1String(function) + message;
    else
        qWarning().noquote() << message;
}

} // namespace

QSqlError engineError(const tarnel::Error &error, QSqlError::ErrorType type)
{
    return QSqlError(QString(), engineText(error.text), type, QString::number(error.code));
}

QSqlError driverError(const QString &text, QSqlError::ErrorType type)
{
    return QSqlError(text, QString(), type);
}

QSqlError openError(const tarnel::Error &error, const std::string &path, const QString &cause)
{
    // The engine's text is "cannot open <path>: <reason>". The reason (most
    // often SQLite's own text) goes into the database text and Qt's SQLite
    // driver's words into the driver text, as that driver has them.
    const std::vector<tarnel::Text> &parts = error.text.args();
    if (parts.size() != 2 || !parts[0].isVerbatim() || parts[0].verbatim() != path)
        return engineError(error, QSqlError::ConnectionError);
    const tarnel::Text reason =
        cause.isEmpty() ? parts[1] : tarnel::texts::withDetail(parts[1], tarnel::Text(cause.toStdString()));
    return QSqlError(qsqliteDriverText("Error opening database"), engineText(reason), QSqlError::ConnectionError,
                     QString::number(error.code));
}

namespace {

// Why an open with a password failed, where SQLite's "unable to open
// database file" does not say: what the connect options asked for.
QString openCause(const ConnectOptions &options, const QString &db, int code)
{
    if ((code & 0xff) == SQLITE_CANTOPEN && options.noFollow && QFileInfo(db).isSymLink())
        return driverText(QT_TRANSLATE_NOOP("TarnelDriver", "the file is a symbolic link, which "
                                                            "QSQLITE_OPEN_NOFOLLOW refuses"));
    if ((code & 0xff) == SQLITE_CANTOPEN && options.qtVfs && !options.readOnly && !QFileInfo(db).isNativePath()
        && QFileInfo::exists(db))
        return driverText(QT_TRANSLATE_NOOP("TarnelDriver", "a Qt resource can only be opened with "
                                                            "QSQLITE_OPEN_READONLY"));
    return QString();
}

// The engine's open error for db: "cannot open <db>: <SQLite's text>".
tarnel::Error cannotOpen(const QString &db, int code)
{
    return tarnel::Error{code, tarnel::Text(TARNEL_TEXT("tarnel", "cannot open %1: %2"),
                                            {db.toStdString(), tarnel::texts::sqliteText(sqlite3_errstr(code))})};
}

} // namespace

TarnelDriver::TarnelDriver(QObject *parent)
    : QSqlDriver(parent)
{
}

TarnelDriver::~TarnelDriver()
{
    close();
}

bool TarnelDriver::hasFeature(DriverFeature feature) const
{
    switch (feature) {
    case Transactions:
    case BLOB:
    case Unicode:
    case PreparedQueries:
    case PositionalPlaceholders:
    case NamedPlaceholders:
    case LastInsertId:
    case SimpleLocking:
    case LowPrecisionNumbers:
    case FinishQuery:
    case EventNotifications:
        return true;
    case QuerySize:
    case BatchOperations:
    case MultipleResultSets:
    case CancelQuery:
        return false;
    }
    return false;
}

bool TarnelDriver::failOpen(const QSqlError &error)
{
    setOpen(false);
    setOpenError(true);
    setLastError(error);
    return false;
}

void TarnelDriver::adopt(sqlite3 *db)
{
    m_db = db;
    sqlite3_set_authorizer(m_db, &TarnelDriver::authorize, this);
    sqlite3_extended_result_codes(m_db, m_options.noExtendedCodes ? 0 : 1);
    addSqlFunctions(m_db, m_options);
    if (!m_subscribed.isEmpty())
        sqlite3_update_hook(m_db, &TarnelDriver::changed, this);
}

bool TarnelDriver::open(const QString &db, const QString &, const QString &password, const QString &, int,
                        const QString &connectOptions)
{
    if (isOpen())
        close();

    ConnectOptions options;
    QString problem = parseConnectOptions(connectOptions, &options);
    if (problem.isEmpty())
        problem = checkConnectOptions(options, !password.isEmpty());
    if (!problem.isEmpty())
        return failOpen(driverError(problem, QSqlError::ConnectionError));

    const bool keyOperation = options.createKey || options.removeKey;
    m_options = options;
    m_path = db.toUtf8().toStdString();
    m_openOptions = tarnel::OpenOptions{};
    if (options.readOnly)
        m_openOptions.flags = SQLITE_OPEN_READONLY;
    else if (keyOperation) // the key operations need the file: none is made up
        m_openOptions.flags = SQLITE_OPEN_READWRITE;
    else
        m_openOptions.flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
    // A shared cache is shared only between plain connections: the keys
    // belong to the connection, and another one must not read through them.
    m_openOptions.flags |= options.sharedCache && password.isEmpty() ? SQLITE_OPEN_SHAREDCACHE : SQLITE_OPEN_PRIVATECACHE;
    if (options.openUri)
        m_openOptions.flags |= SQLITE_OPEN_URI;
    if (options.noFollow)
        m_openOptions.flags |= SQLITE_OPEN_NOFOLLOW;
    m_openOptions.flags |= SQLITE_OPEN_NOMUTEX;
    if (options.qtVfs) {
        m_openOptions.vfs = qtFileVfs();
        if (m_openOptions.vfs.empty())
            return failOpen(driverError(qsqliteDriverText("Error opening database"), QSqlError::ConnectionError));
    }
    m_openOptions.busyTimeoutMs = options.busyTimeout.value_or(kDefaultBusyTimeoutMs);
    m_openOptions.cipher = options.cipher;
    // A key operation needs the file to itself: waiting long for another
    // connection to let go helps nobody unless asked for.
    m_keyOptions = tarnel::OperationOptions{};
    m_keyOptions.busyTimeoutMs = options.busyTimeout.value_or(0);
    m_keyOptions.cipher = options.cipher;

    const std::unique_ptr<tarnel::Secret> secret = password.isEmpty() ? nullptr : secretOf(password);
    sqlite3 *handle = nullptr;
    tarnel::Error error;
    // After a key operation the file has changed even if the open then
    // fails: done is the text that says so, its %1 the reason.
    auto openChanged = [&](const tarnel::KeysPtr &keys, const char *done) {
        const tarnel::Error e = keys ? tarnel::open(m_path, keys, m_openOptions, &handle)
                                     : tarnel::open(m_path, nullptr, m_openOptions, &handle);
        if (e.failed())
            failOpen(QSqlError(QString(), driverText(done).arg(engineText(e.text)), QSqlError::ConnectionError,
                               QString::number(e.code)));
        return e.ok();
    };
    // Refused as SQLite refuses them on an open: a key operation does not
    // open the file through SQLite; an encrypted database given by a file:
    // URI would not be matched to its keys.
    if (keyOperation && options.noFollow && QFileInfo(db).isSymLink())
        return failOpen(openError(cannotOpen(db, SQLITE_CANTOPEN_SYMLINK), m_path,
                                  openCause(options, db, SQLITE_CANTOPEN_SYMLINK)));
    if (secret && options.openUri && db.startsWith(QLatin1String("file:"), Qt::CaseInsensitive))
        return failOpen(openError(cannotOpen(db, SQLITE_CANTOPEN), m_path,
                                  driverText(QT_TRANSLATE_NOOP("TarnelDriver", "an encrypted database cannot be "
                                                                               "named by a file: URI; give its "
                                                                               "path"))));
    if (options.createKey) {
        tarnel::KeysPtr keys;
        error = tarnel::encryptFile(m_path, *secret, m_keyOptions, &keys);
        if (error.ok() && !openChanged(keys, QT_TRANSLATE_NOOP("TarnelDriver",
                                                           "the database was encrypted, but cannot be opened: %1")))
            return false;
    } else if (options.removeKey) {
        error = tarnel::decryptFile(m_path, *secret, m_keyOptions);
        if (error.ok() && !openChanged(nullptr, QT_TRANSLATE_NOOP("TarnelDriver",
                                                              "the database was decrypted, but cannot be opened: %1")))
            return false;
    } else {
        error = tarnel::open(m_path, secret.get(), m_openOptions, &handle);
        if (error.failed())
            return failOpen(openError(error, m_path, secret ? openCause(options, db, error.code) : QString()));
    }
    if (error.failed())
        return failOpen(engineError(error, QSqlError::ConnectionError));

    adopt(handle);
    m_openOptions.flags &= ~SQLITE_OPEN_CREATE; // opened again only as it is now
    setOpen(true);
    setOpenError(false);
    setLastError(QSqlError());
    return true;
}

void TarnelDriver::attach(TarnelResult *result) const
{
    m_results.insert(result);
}

void TarnelDriver::detach(TarnelResult *result) const
{
    m_results.remove(result);
}

void TarnelDriver::closeConnection()
{
    if (!m_db)
        return;
    // Statements prepared through handle() may still be open: the
    // connection then goes once they are finalized.
    if (sqlite3_close(m_db) != SQLITE_OK)
        sqlite3_close_v2(m_db);
    m_db = nullptr;
}

void TarnelDriver::close()
{
    dropStatements(false);
    if (m_db && !m_subscribed.isEmpty())
        sqlite3_update_hook(m_db, nullptr, nullptr);
    m_subscribed.clear();
    closeConnection();
    if (isOpen())
        setOpen(false);
    setOpenError(false);
}

int TarnelDriver::authorize(void *self, int action, const char *arg1, const char *arg2, const char *dbName,
                            const char *)
{
    if (action == SQLITE_PRAGMA && arg1 && arg2
        && (sqlite3_strnicmp(arg1, "cipher_", 7) == 0 || sqlite3_strnicmp(arg1, "kdf_", 4) == 0
            || sqlite3_stricmp(arg1, "key") == 0 || sqlite3_stricmp(arg1, "hexkey") == 0
            || sqlite3_stricmp(arg1, "textkey") == 0))
        static_cast<TarnelDriver *>(self)->m_settingSet = true;
    const bool hex = arg1 && sqlite3_stricmp(arg1, "hexrekey") == 0;
    if (action != SQLITE_PRAGMA || !arg1 || (sqlite3_stricmp(arg1, "rekey") != 0 && !hex))
        return SQLITE_OK;
    // Compiled by a result, the statement becomes a no-op and the driver
    // does the re-key when it is executed. SQLite has already undone the
    // quoting of the value. Compiled otherwise (through handle()), it goes
    // on to the cipher VFS, which re-keys the file in place.
    auto *driver = static_cast<TarnelDriver *>(self);
    RekeyRequest *request = driver->m_capture;
    if (!request)
        return SQLITE_OK;
    try {
        request->seen = true;
        request->hasValue = arg2 != nullptr;
        request->otherSchema = dbName && sqlite3_stricmp(dbName, "main") != 0;
        if (hex && arg2) {
            // PRAGMA hexrekey: the new key's bytes in hexadecimal.
            const size_t length = std::strlen(arg2);
            bool valid = length > 0 && length % 2 == 0;
            for (size_t i = 0; valid && i < length; ++i)
                valid = std::isxdigit(static_cast<unsigned char>(arg2[i])) != 0;
            QByteArray bytes = QByteArray::fromHex(QByteArray::fromRawData(arg2, int(length)));
            request->secret = valid ? std::make_unique<tarnel::Secret>(bytes.constData(), size_t(bytes.size()))
                                    : nullptr;
            tarnel::secureWipe(bytes.data(), size_t(bytes.size()));
        } else {
            request->secret = arg2 ? std::make_unique<tarnel::Secret>(arg2, std::strlen(arg2)) : nullptr;
        }
    } catch (...) {
        return SQLITE_DENY;
    }
    return SQLITE_IGNORE;
}

int TarnelDriver::compile(const QByteArray &sql, sqlite3_stmt **stmt, const char **tail, RekeyRequest *rekey) const
{
    m_capture = rekey;
    m_settingSet = false;
    const int rc = tarnel::prepare(m_db, sql.constData(), int(sql.size()), 0, stmt, tail);
    m_capture = nullptr;
    // A cipher setting given to a new file by its pragma (which the engine
    // took while the statement compiled) shapes its pages: SQLite learns
    // their size and reserve now, before the first is written.
    if (m_settingSet)
        tarnel::settleNewFile(m_db);
    return rc;
}

bool TarnelDriver::rekey(const tarnel::Secret &newSecret, QSqlError *error)
{
    if (!m_db) {
        *error = driverError(driverText(QT_TRANSLATE_NOOP("TarnelDriver", "the database is not open")),
                             QSqlError::ConnectionError);
        return false;
    }
    if (!sqlite3_get_autocommit(m_db)) {
        *error = driverError(driverText(QT_TRANSLATE_NOOP("TarnelDriver",
                                                          "the password cannot be changed inside a transaction")),
                             QSqlError::TransactionError);
        return false;
    }
    if (sqlite3_db_readonly(m_db, "main") == 1) {
        *error = driverError(driverText(QT_TRANSLATE_NOOP("TarnelDriver", "the database is open read-only")),
                             QSqlError::StatementError);
        return false;
    }
    const tarnel::KeysPtr oldKeys = tarnel::keysOf(m_db);
    if (!oldKeys) {
        *error = driverError(engineText(tarnel::texts::kNotEncrypted), QSqlError::StatementError);
        return false;
    }
    if (newSecret.size() == 0) {
        *error = driverError(driverText(QT_TRANSLATE_NOOP("TarnelDriver", "the new password is empty")),
                             QSqlError::StatementError);
        return false;
    }
    dropStatements(true);
    if (sqlite3_next_stmt(m_db, nullptr)) {
        *error = driverError(driverText(QT_TRANSLATE_NOOP("TarnelDriver",
                                                          "the password cannot be changed while statements "
                                                          "prepared outside the driver are open")),
                             QSqlError::StatementError);
        return false;
    }
    sqlite3_close(m_db);
    m_db = nullptr;

    tarnel::KeysPtr newKeys;
    const tarnel::Error rekeyed = tarnel::rekeyFile(m_path, oldKeys, newSecret, m_keyOptions, &newKeys);
    sqlite3 *handle = nullptr;
    // Keys come back when the file was re-keyed, even with an error.
    const tarnel::Error reopened = tarnel::open(m_path, newKeys ? newKeys : oldKeys, m_openOptions, &handle);
    if (reopened.failed()) {
        const QString text =
            rekeyed.failed() ? driverText(QT_TRANSLATE_NOOP("TarnelDriver", "%1; the database cannot be opened again: %2"))
                          .arg(engineText(rekeyed.text), engineText(reopened.text))
                    : driverText(QT_TRANSLATE_NOOP("TarnelDriver",
                                                   "the password was changed, but the database cannot be opened "
                                                   "again: %1"))
                          .arg(engineText(reopened.text));
        *error = QSqlError(QString(), text, QSqlError::ConnectionError, QString::number(reopened.code));
        setOpen(false);
        setLastError(*error);
        return false;
    }
    adopt(handle);
    if (rekeyed.failed()) {
        *error = engineError(rekeyed, QSqlError::StatementError);
        return false;
    }
    return true;
}

bool TarnelDriver::runTransactionStatement(const char *sql, const char *failure)
{
    if (!isOpen() || isOpenError() || !m_db)
        return false;
    const int rc = sqlite3_exec(m_db, sql, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) {
        setLastError(QSqlError(qsqliteDriverText(failure), connectionText(m_db),
                               QSqlError::TransactionError));
        return false;
    }
    return true;
}

bool TarnelDriver::beginTransaction()
{
    return runTransactionStatement("BEGIN", "Unable to begin transaction");
}

bool TarnelDriver::commitTransaction()
{
    return runTransactionStatement("COMMIT", "Unable to commit transaction");
}

bool TarnelDriver::rollbackTransaction()
{
    return runTransactionStatement("ROLLBACK", "Unable to rollback transaction");
}

QStringList TarnelDriver::tables(QSql::TableType type) const
{
    QStringList names;
    if (!isOpen() || !m_db)
        return names;
    const char *kinds = nullptr;
    if ((type & QSql::Tables) && (type & QSql::Views))
        kinds = "type='table' OR type='view'";
    else if (type & QSql::Tables)
        kinds = "type='table'";
    else if (type & QSql::Views)
        kinds = "type='view'";
    if (kinds) {
        const QByteArray sql = QByteArray("SELECT name FROM sqlite_master WHERE ") + kinds
                               + " UNION ALL SELECT name FROM sqlite_temp_master WHERE " + kinds;
        forEachRow(m_db, sql.constData(), {}, [&](sqlite3_stmt *stmt) { names << columnText(stmt, 0); });
    }
    if (type & QSql::SystemTables)
        names << QStringLiteral("sqlite_master");
    return names;
}

QSqlIndex TarnelDriver::tableInfo(const QString &tableName, bool keysOnly) const
{
    QSqlIndex index;
    if (!isOpen() || !m_db)
        return index;
    // The name of the table in the fields, the schema prefix ("main." or
    // none) and the table as it goes into the statement.
    QString name = tableName;
    QString schema;
    QString table;
    if constexpr (qtversion::kIdentifiersByPart) {
        // 6.8: the name escaped, a schema only where both sides are.
        table = identifiers::escaped(tableName, TableName);
        QStringView left, right;
        if (identifiers::splitAtDot(table, &left, &right) && identifiers::enclosed(left)
            && identifiers::enclosed(right)) {
            schema = left.toString() + QLatin1Char('.');
            table = right.toString();
        }
    } else {
        // 6.4: "schema.table", "schema.[table]" or a table alone, its
        // delimiters stripped first.
        if (isIdentifierEscaped(name, TableName))
            name = stripDelimiters(name, TableName);
        table = name;
        const qsizetype dot = name.indexOf(QLatin1Char('.'));
        if (dot >= 0) {
            const qsizetype close = name.indexOf(QLatin1Char(']'));
            if (close != name.size() - 1) {
                schema = name.left(dot + 1);
                table = name.mid(dot + 1);
            } else {
                const qsizetype open = name.lastIndexOf(QLatin1Char('['), close);
                if (open > 0) {
                    schema = name.left(open);
                    table = name.mid(open);
                }
            }
        }
        table = identifiers::escaped(table, TableName);
    }
    // The schema goes into the statement as it is written: only a single
    // identifier is taken, so that a name cannot make it another statement.
    if (!schema.isEmpty() && !identifiers::isSchemaPrefix(schema))
        return index;
    const QString pragma = qtversion::tableColumnsWithHidden() ? QStringLiteral("table_xinfo (")
                                                               : QStringLiteral("table_info (");
    const QByteArray sql = (QStringLiteral("PRAGMA ") + schema + pragma + table + QLatin1Char(')')).toUtf8();
    sqlite3_stmt *stmt = nullptr;
    const char *tail = nullptr;
    if (sqlite3_prepare_v2(m_db, sql.constData(), int(sql.size()), &stmt, &tail) != SQLITE_OK || !stmt
        || (tail && !QString::fromUtf8(tail).trimmed().isEmpty()) || !sqlite3_stmt_readonly(stmt)
        || sqlite3_column_count(stmt) < 6) {
        sqlite3_finalize(stmt);
        return index;
    }
    while (sqlite3_step(stmt) == SQLITE_ROW) {
        const bool key = sqlite3_column_int(stmt, 5) != 0;
        if (keysOnly && !key)
            continue;
        const QString declared = columnText(stmt, 2).toLower();
        QString defaultValue = columnText(stmt, 4);
        if (!defaultValue.isEmpty() && defaultValue.at(0) == QLatin1Char('\'')) {
            const qsizetype end = defaultValue.lastIndexOf(QLatin1Char('\''));
            if (end > 0)
                defaultValue = defaultValue.mid(1, end - 1);
        }
        QSqlField field(columnText(stmt, 1), metaTypeOfDeclaration(declared), name);
        // An INTEGER PRIMARY KEY column is the rowid, which SQLite fills in.
        if (key && declared == QLatin1String("integer"))
            field.setAutoValue(true);
        field.setRequired(sqlite3_column_int(stmt, 3) != 0);
        field.setDefaultValue(defaultValue);
        index.append(field);
    }
    sqlite3_finalize(stmt);
    return index;
}

QSqlRecord TarnelDriver::record(const QString &tableName) const
{
    return tableInfo(tableName, false);
}

QSqlIndex TarnelDriver::primaryIndex(const QString &tableName) const
{
    return tableInfo(tableName, true);
}

QString TarnelDriver::escapeIdentifier(const QString &identifier, IdentifierType type) const
{
    return identifiers::escaped(identifier, type);
}

bool TarnelDriver::isIdentifierEscaped(const QString &identifier, IdentifierType type) const
{
    if constexpr (qtversion::kIdentifiersByPart)
        return identifiers::enclosed(identifier);
    return QSqlDriver::isIdentifierEscaped(identifier, type);
}

QString TarnelDriver::stripDelimiters(const QString &identifier, IdentifierType type) const
{
    if constexpr (qtversion::kIdentifiersByPart)
        return identifiers::stripped(identifier);
    return QSqlDriver::stripDelimiters(identifier, type);
}

void TarnelDriver::changed(void *self, int, const char *, const char *table, sqlite3_int64 rowid)
{
    auto *driver = static_cast<TarnelDriver *>(self);
    const QString name = QString::fromUtf8(table);
    const qint64 id = rowid;
    // Signalled once the statement is done, from the driver's thread.
    QMetaObject::invokeMethod(
        driver,
        [driver, name, id] {
            if (driver->m_subscribed.contains(name))
                emit driver->notification(name, QSqlDriver::UnknownSource, QVariant(id));
        },
        Qt::QueuedConnection);
}

bool TarnelDriver::subscribeToNotification(const QString &name)
{
    if (!isOpen() || !m_db) {
        warn("QSQLiteDriver::subscribeToNotification: ", "Database not open.");
        return false;
    }
    if (m_subscribed.contains(name)) {
        warn("QSQLiteDriver::subscribeToNotification: ", "Already subscribing to '%1'.", name);
        return false;
    }
    m_subscribed << name;
    if (m_subscribed.size() == 1)
        sqlite3_update_hook(m_db, &TarnelDriver::changed, this);
    return true;
}

bool TarnelDriver::unsubscribeFromNotification(const QString &name)
{
    if (!isOpen() || !m_db) {
        warn("QSQLiteDriver::unsubscribeFromNotification: ", "Database not open.");
        return false;
    }
    if (!m_subscribed.contains(name)) {
        warn("QSQLiteDriver::unsubscribeFromNotification: ", "Not subscribed to '%1'.", name);
        return false;
    }
    m_subscribed.removeAll(name);
    if (m_subscribed.isEmpty())
        sqlite3_update_hook(m_db, nullptr, nullptr);
    return true;
}

QStringList TarnelDriver::subscribedToNotifications() const
{
    return m_subscribed;
}

QVariant TarnelDriver::handle() const
{
    return QVariant::fromValue(m_db);
}

} // namespace tarnelsql
