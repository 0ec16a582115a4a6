#include "driver.h"

#include "result.h"

#include <QDate>
#include <QDateTime>
#include <QSqlError>
#include <QSqlField>
#include <QSqlIndex>
#include <QSqlRecord>
#include <QStringList>
#include <QTime>

#include <openssl/crypto.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>
#include <vector>

namespace tarnelsql {

namespace {

// SQLite's own default wait for locks held by other connections, in ms.
constexpr int kDefaultBusyTimeoutMs = 5000;

// The password as the engine takes it: its UTF-8 bytes. The temporary copy
// is wiped; the Secret wipes its own.
std::unique_ptr<tarnel::Secret> secretOf(const QString &password)
{
    QByteArray utf8 = password.toUtf8();
    auto secret = std::make_unique<tarnel::Secret>(utf8.constData(), size_t(utf8.size()));
    OPENSSL_cleanse(utf8.data(), size_t(utf8.size()));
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

QString quoted(const QString &text)
{
    QString r = text;
    r.replace(QLatin1Char('\''), QLatin1String("''"));
    return QLatin1Char('\'') + r + QLatin1Char('\'');
}

} // namespace

QSqlError engineError(const tarnel::Error &error, QSqlError::ErrorType type)
{
    return QSqlError(QString(), QString::fromStdString(error.message), type, QString::number(error.code));
}

QSqlError connectionError(sqlite3 *db, int code, QSqlError::ErrorType type)
{
    const QString text = db ? QString::fromStdString(tarnel::errorText(db)) : QString::fromUtf8(sqlite3_errstr(code));
    return QSqlError(QString(), text, type, QString::number(code));
}

QSqlError driverError(const QString &text, QSqlError::ErrorType type)
{
    return QSqlError(text, QString(), type);
}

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
        return true;
    case QuerySize:
    case BatchOperations:
    case EventNotifications:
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
    m_path = db.toUtf8().toStdString();
    m_openOptions = tarnel::OpenOptions{};
    if (options.readOnly)
        m_openOptions.flags = SQLITE_OPEN_READONLY;
    else if (keyOperation) // the key operations need the file: none is made up
        m_openOptions.flags = SQLITE_OPEN_READWRITE;
    else
        m_openOptions.flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
    m_openOptions.busyTimeoutMs = options.busyTimeout.value_or(kDefaultBusyTimeoutMs);
    // A key operation needs the file to itself: waiting long for another
    // connection to let go helps nobody unless asked for.
    m_keyOptions = tarnel::OperationOptions{};
    m_keyOptions.busyTimeoutMs = options.busyTimeout.value_or(0);

    const std::unique_ptr<tarnel::Secret> secret = password.isEmpty() ? nullptr : secretOf(password);
    sqlite3 *handle = nullptr;
    tarnel::Error error;
    // After a key operation the file has changed even if the open then fails.
    auto openChanged = [&](const tarnel::KeysPtr &keys, const char *done) {
        tarnel::Error e = keys ? tarnel::open(m_path, keys, m_openOptions, &handle)
                               : tarnel::open(m_path, nullptr, m_openOptions, &handle);
        if (e)
            e.message = std::string("the database was ") + done + ", but cannot be opened: " + e.message;
        return e;
    };
    if (options.createKey) {
        tarnel::KeysPtr keys;
        error = tarnel::encryptFile(m_path, *secret, m_keyOptions, &keys);
        if (!error)
            error = openChanged(keys, "encrypted");
    } else if (options.removeKey) {
        error = tarnel::decryptFile(m_path, *secret, m_keyOptions);
        if (!error)
            error = openChanged(nullptr, "decrypted");
    } else {
        error = tarnel::open(m_path, secret.get(), m_openOptions, &handle);
    }
    if (error)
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

void TarnelDriver::dropStatements()
{
    const QSet<TarnelResult *> results = m_results;
    for (TarnelResult *result : results)
        result->dropStatement();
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
    dropStatements();
    closeConnection();
    if (isOpen())
        setOpen(false);
    setOpenError(false);
}

QSqlResult *TarnelDriver::createResult() const
{
    return new TarnelResult(this);
}

int TarnelDriver::authorize(void *self, int action, const char *arg1, const char *arg2, const char *dbName,
                            const char *)
{
    if (action != SQLITE_PRAGMA || !arg1 || sqlite3_stricmp(arg1, "rekey") != 0)
        return SQLITE_OK;
    // Compiled by a result, the statement becomes a no-op and the driver
    // does the re-key when it is executed. SQLite has already undone the
    // quoting of the value. Compiled otherwise (through handle()), it goes
    // on to the cipher VFS, which refuses it with its reason.
    auto *driver = static_cast<TarnelDriver *>(self);
    RekeyRequest *request = driver->m_capture;
    if (!request)
        return SQLITE_OK;
    try {
        request->seen = true;
        request->hasValue = arg2 != nullptr;
        request->otherSchema = dbName && sqlite3_stricmp(dbName, "main") != 0;
        request->secret = arg2 ? std::make_unique<tarnel::Secret>(arg2, std::strlen(arg2)) : nullptr;
    } catch (...) {
        return SQLITE_DENY;
    }
    return SQLITE_IGNORE;
}

int TarnelDriver::compile(const QByteArray &sql, sqlite3_stmt **stmt, const char **tail, RekeyRequest *rekey) const
{
    m_capture = rekey;
    const int rc = sqlite3_prepare_v3(m_db, sql.constData(), int(sql.size()), 0, stmt, tail);
    m_capture = nullptr;
    return rc;
}

bool TarnelDriver::rekey(const tarnel::Secret &newSecret, QSqlError *error)
{
    if (!m_db) {
        *error = driverError(QStringLiteral("the database is not open"), QSqlError::ConnectionError);
        return false;
    }
    if (!sqlite3_get_autocommit(m_db)) {
        *error = driverError(QStringLiteral("the password cannot be changed inside a transaction"),
                             QSqlError::TransactionError);
        return false;
    }
    if (sqlite3_db_readonly(m_db, "main") == 1) {
        *error = driverError(QStringLiteral("the database is open read-only"), QSqlError::StatementError);
        return false;
    }
    const tarnel::KeysPtr oldKeys = tarnel::keysOf(m_db);
    if (!oldKeys) {
        *error = driverError(QStringLiteral("the database is not encrypted"), QSqlError::StatementError);
        return false;
    }
    if (newSecret.size() == 0) {
        *error = driverError(QStringLiteral("the new password is empty"), QSqlError::StatementError);
        return false;
    }
    dropStatements();
    if (sqlite3_next_stmt(m_db, nullptr)) {
        *error = driverError(QStringLiteral("the password cannot be changed while statements prepared "
                                            "outside the driver are open"),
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
    if (reopened) {
        QString text = QString::fromStdString(reopened.message);
        if (rekeyed)
            text = QString::fromStdString(rekeyed.message) + QStringLiteral("; the database cannot be opened again: ") + text;
        else
            text = QStringLiteral("the password was changed, but the database cannot be opened again: ") + text;
        *error = QSqlError(QString(), text, QSqlError::ConnectionError, QString::number(reopened.code));
        setOpen(false);
        setLastError(*error);
        return false;
    }
    adopt(handle);
    if (rekeyed) {
        *error = engineError(rekeyed, QSqlError::StatementError);
        return false;
    }
    return true;
}

bool TarnelDriver::runTransactionStatement(const char *sql)
{
    if (!m_db) {
        setLastError(driverError(QStringLiteral("the database is not open"), QSqlError::TransactionError));
        return false;
    }
    const int rc = sqlite3_exec(m_db, sql, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) {
        setLastError(connectionError(m_db, rc, QSqlError::TransactionError));
        return false;
    }
    return true;
}

bool TarnelDriver::beginTransaction()
{
    return runTransactionStatement("BEGIN");
}

bool TarnelDriver::commitTransaction()
{
    return runTransactionStatement("COMMIT");
}

bool TarnelDriver::rollbackTransaction()
{
    return runTransactionStatement("ROLLBACK");
}

QStringList TarnelDriver::tables(QSql::TableType type) const
{
    QStringList names;
    if (!m_db)
        return names;
    QStringList kinds;
    if (type & QSql::Tables)
        kinds << QStringLiteral("(type = 'table' AND substr(name, 1, 7) <> 'sqlite_')");
    if (type & QSql::Views)
        kinds << QStringLiteral("type = 'view'");
    if (type & QSql::SystemTables) {
        names << QStringLiteral("sqlite_master");
        kinds << QStringLiteral("(type = 'table' AND substr(name, 1, 7) = 'sqlite_')");
    }
    if (kinds.isEmpty())
        return names;
    const QByteArray sql = "SELECT name FROM main.sqlite_schema WHERE " + kinds.join(QLatin1String(" OR ")).toUtf8()
                           + " ORDER BY rowid";
    forEachRow(m_db, sql.constData(), {}, [&](sqlite3_stmt *stmt) { names << columnText(stmt, 0); });
    return names;
}

QSqlRecord TarnelDriver::tableRecord(const QString &tableName, QSqlIndex *primary) const
{
    QSqlRecord record;
    if (!m_db)
        return record;
    struct Column {
        QSqlField field;
        int pk;
        QString declared;
    };
    auto load = [&](const QString &schema, const QString &table, const QString &shownName) {
        std::vector<Column> columns;
        const char *sql = schema.isEmpty()
                              ? "SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info(?1) ORDER BY cid"
                              : "SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info(?1, ?2) ORDER BY cid";
        QStringList parameters{table};
        if (!schema.isEmpty())
            parameters << schema;
        forEachRow(m_db, sql, parameters, [&](sqlite3_stmt *stmt) {
            const QString declared = columnText(stmt, 1);
            QSqlField field(columnText(stmt, 0), metaTypeOfDeclaration(declared.toUtf8().constData()), shownName);
            field.setRequiredStatus(sqlite3_column_int(stmt, 2) ? QSqlField::Required : QSqlField::Optional);
            if (sqlite3_column_type(stmt, 3) != SQLITE_NULL)
                field.setDefaultValue(columnText(stmt, 3));
            columns.push_back({field, sqlite3_column_int(stmt, 4), declared});
        });
        return columns;
    };

    QString name = tableName;
    const bool escaped = isIdentifierEscaped(name, TableName);
    if (escaped)
        name = stripDelimiters(name, TableName);
    std::vector<Column> columns = load(QString(), name, name);
    if (columns.empty() && !escaped && name.contains(QLatin1Char('.'))) {
        // schema.table, each part possibly quoted
        const qsizetype dot = name.indexOf(QLatin1Char('.'));
        const QString schema = stripDelimiters(name.left(dot), TableName);
        const QString table = stripDelimiters(name.mid(dot + 1), TableName);
        columns = load(schema, table, table);
    }

    // The one INTEGER PRIMARY KEY column of a rowid table is the rowid:
    // SQLite fills it in.
    const auto keyCount = std::count_if(columns.begin(), columns.end(), [](const Column &c) { return c.pk > 0; });
    for (Column &c : columns) {
        if (keyCount == 1 && c.pk == 1 && c.declared.compare(QLatin1String("INTEGER"), Qt::CaseInsensitive) == 0)
            c.field.setAutoValue(true);
        record.append(c.field);
    }
    if (primary) {
        std::vector<Column> keys;
        std::copy_if(columns.begin(), columns.end(), std::back_inserter(keys), [](const Column &c) { return c.pk > 0; });
        std::sort(keys.begin(), keys.end(), [](const Column &a, const Column &b) { return a.pk < b.pk; });
        for (const Column &c : keys)
            primary->append(c.field);
    }
    return record;
}

QSqlRecord TarnelDriver::record(const QString &tableName) const
{
    return tableRecord(tableName, nullptr);
}

QSqlIndex TarnelDriver::primaryIndex(const QString &tableName) const
{
    QSqlIndex index(tableName);
    tableRecord(tableName, &index);
    return index;
}

QString TarnelDriver::formatValue(const QSqlField &field, bool trimStrings) const
{
    if (field.isNull())
        return QStringLiteral("NULL");
    const QVariant value = field.value();
    switch (value.typeId()) {
    case QMetaType::QByteArray:
        return QLatin1String("X'") + QString::fromLatin1(value.toByteArray().toHex()) + QLatin1Char('\'');
    case QMetaType::Bool:
        return value.toBool() ? QStringLiteral("1") : QStringLiteral("0");
    case QMetaType::Double:
    case QMetaType::Float: {
        const double number = value.toDouble();
        if (std::isnan(number))
            return QStringLiteral("NULL"); // SQLite stores NaN as NULL
        if (std::isinf(number))
            return number > 0 ? QStringLiteral("9e999") : QStringLiteral("-9e999");
        return QString::number(number, 'g', QLocale::FloatingPointShortest);
    }
    case QMetaType::QDateTime:
        return quoted(value.toDateTime().toString(Qt::ISODateWithMs));
    case QMetaType::QDate:
        return quoted(value.toDate().toString(Qt::ISODate));
    case QMetaType::QTime:
        return quoted(value.toTime().toString(Qt::ISODateWithMs));
    default:
        return QSqlDriver::formatValue(field, trimStrings);
    }
}

bool TarnelDriver::isIdentifierEscaped(const QString &identifier, IdentifierType) const
{
    if (identifier.size() < 2 || !identifier.startsWith(QLatin1Char('"')) || !identifier.endsWith(QLatin1Char('"')))
        return false;
    // Inside, every double quote is doubled.
    for (qsizetype i = 1; i < identifier.size() - 1; ++i) {
        if (identifier.at(i) == QLatin1Char('"')) {
            if (i + 1 >= identifier.size() - 1 || identifier.at(i + 1) != QLatin1Char('"'))
                return false;
            ++i;
        }
    }
    return true;
}

QString TarnelDriver::escapeIdentifier(const QString &identifier, IdentifierType type) const
{
    if (identifier.isEmpty() || isIdentifierEscaped(identifier, type))
        return identifier;
    QString escaped = identifier;
    escaped.replace(QLatin1Char('"'), QLatin1String("\"\""));
    return QLatin1Char('"') + escaped + QLatin1Char('"');
}

QString TarnelDriver::stripDelimiters(const QString &identifier, IdentifierType type) const
{
    if (!isIdentifierEscaped(identifier, type))
        return identifier;
    QString inner = identifier.mid(1, identifier.size() - 2);
    inner.replace(QLatin1String("\"\""), QLatin1String("\""));
    return inner;
}

QVariant TarnelDriver::handle() const
{
    return QVariant::fromValue(m_db);
}

} // namespace tarnelsql
