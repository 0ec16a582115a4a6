#include "result.h"

#include <QDate>
#include <QDateTime>
#include <QSqlError>
#include <QSqlField>
#include <QTime>

#include <openssl/crypto.h>

#include <cstring>
#include <limits>

namespace tarnelsql {

namespace {

// Case-insensitive search for an ASCII word, without a copy of the text
// (which may hold a password).
bool contains(const QByteArray &text, const char *word)
{
    const qsizetype size = qsizetype(qstrlen(word));
    for (qsizetype i = 0; i + size <= text.size(); ++i) {
        if (qstrnicmp(text.constData() + i, word, size_t(size)) == 0)
            return true;
    }
    return false;
}

// Past the statement SQLite compiled: blanks, semicolons and comments are
// fine; anything else is a second statement, which would be ignored.
bool onlyTrivia(const char *p)
{
    while (p && *p) {
        if (*p == ';' || *p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\f' || *p == '\v') {
            ++p;
        } else if (p[0] == '-' && p[1] == '-') {
            while (*p && *p != '\n')
                ++p;
        } else if (p[0] == '/' && p[1] == '*') {
            const char *end = std::strstr(p + 2, "*/");
            if (!end)
                return true; // an unterminated comment runs to the end
            p = end + 2;
        } else {
            return false;
        }
    }
    return true;
}

// A statement that may hold a password: its compile errors are not shown,
// as SQLite quotes the offending token (a string literal cut short, say).
bool mayHoldPassword(const QByteArray &sql)
{
    return contains(sql, "PRAGMA") && contains(sql, "KEY");
}

} // namespace

QMetaType metaTypeOfDeclaration(const char *declaredType)
{
    const QByteArray type = QByteArray(declaredType).trimmed();
    if (type.isEmpty())
        return QMetaType();
    if (contains(type, "BOOL"))
        return QMetaType::fromType<bool>();
    if (contains(type, "INT"))
        return QMetaType::fromType<qlonglong>();
    if (contains(type, "CHAR") || contains(type, "CLOB") || contains(type, "TEXT"))
        return QMetaType::fromType<QString>();
    if (contains(type, "BLOB"))
        return QMetaType::fromType<QByteArray>();
    if (contains(type, "REAL") || contains(type, "FLOA") || contains(type, "DOUB"))
        return QMetaType::fromType<double>();
    // Numeric affinity. Dates and times are held as text in practice.
    if (contains(type, "DATE") || contains(type, "TIME"))
        return QMetaType::fromType<QString>();
    return QMetaType::fromType<double>();
}

TarnelResult::TarnelResult(const TarnelDriver *driver)
    : QSqlResult(driver)
{
    driver->attach(this);
}

TarnelResult::~TarnelResult()
{
    if (m_stmt)
        sqlite3_finalize(m_stmt);
    if (const TarnelDriver *driver = tarnelDriver())
        driver->detach(this);
}

const TarnelDriver *TarnelResult::tarnelDriver() const
{
    return static_cast<const TarnelDriver *>(driver());
}

QVariant TarnelResult::handle() const
{
    return QVariant::fromValue(m_stmt);
}

void TarnelResult::fail(const QSqlError &error)
{
    setLastError(error);
}

void TarnelResult::endResultSet()
{
    m_rows.clear();
    m_pending = false;
    m_done = true;
    m_stepped = 0;
    if (m_stmt)
        sqlite3_reset(m_stmt);
}

void TarnelResult::dropStatement()
{
    endResultSet();
    if (m_stmt)
        sqlite3_finalize(m_stmt);
    m_stmt = nullptr;
    m_rekey = RekeyRequest{};
    setActive(false);
    setAt(QSql::BeforeFirstRow);
}

bool TarnelResult::compile(const QString &sql)
{
    if (m_stmt)
        sqlite3_finalize(m_stmt);
    m_stmt = nullptr;
    m_rekey = RekeyRequest{};
    const TarnelDriver *driver = tarnelDriver();
    sqlite3 *db = driver ? driver->connection() : nullptr;
    if (!db) {
        fail(driverError(QStringLiteral("the database is not open"), QSqlError::ConnectionError));
        return false;
    }
    QByteArray utf8 = sql.toUtf8();
    const bool secretive = mayHoldPassword(utf8);
    const char *tail = nullptr;
    RekeyRequest rekey;
    const int rc = driver->compile(utf8, &m_stmt, &tail, &rekey);
    bool ok = true;
    if (rc != SQLITE_OK) {
        QSqlError error = connectionError(db, rc, QSqlError::StatementError);
        // SQLite quotes the token it stumbled on, in double quotes.
        if (secretive && error.databaseText().contains(QLatin1Char('"')))
            error = QSqlError(QString(), QStringLiteral("the statement cannot be compiled (its text is not shown: it may hold a password)"),
                              QSqlError::StatementError, QString::number(rc));
        fail(error);
        ok = false;
    } else if (!m_stmt) {
        fail(driverError(QStringLiteral("the query holds no SQL statement"), QSqlError::StatementError));
        ok = false;
    } else if (!onlyTrivia(tail)) {
        fail(driverError(QStringLiteral("only one statement can be run at a time"), QSqlError::StatementError));
        ok = false;
    }
    if (!ok) {
        sqlite3_finalize(m_stmt);
        m_stmt = nullptr;
    } else if (rekey.seen && !sqlite3_stmt_isexplain(m_stmt)) {
        m_rekey = std::move(rekey);
    }
    if (secretive)
        OPENSSL_cleanse(utf8.data(), size_t(utf8.size()));
    return ok;
}

bool TarnelResult::reset(const QString &query)
{
    m_prepared = false;
    m_preparedSql.clear();
    if (!compile(query))
        return false;
    return run(false);
}

bool TarnelResult::prepare(const QString &query)
{
    m_prepared = false;
    m_preparedSql.clear();
    setActive(false);
    setAt(QSql::BeforeFirstRow);
    if (!compile(query))
        return false;
    m_prepared = true;
    m_preparedSql = query;
    return true;
}

bool TarnelResult::exec()
{
    return run(true);
}

bool TarnelResult::bind()
{
    const QList<QVariant> &values = boundValues();
    const int count = sqlite3_bind_parameter_count(m_stmt);
    const bool named = bindingSyntax() == NamedBinding;
    if (!named && values.size() != count) {
        fail(driverError(QStringLiteral("parameter count mismatch: %1 placeholders, %2 values bound")
                             .arg(count)
                             .arg(values.size()),
                         QSqlError::StatementError));
        return false;
    }
    for (int p = 1; p <= count; ++p) {
        const char *name = sqlite3_bind_parameter_name(m_stmt, p);
        const bool byName = named && name && name[0] != '?';
        const QVariant value = byName ? boundValue(QString::fromUtf8(name)) : values.value(p - 1);
        int rc = SQLITE_OK;
        if (value.isNull()) {
            rc = sqlite3_bind_null(m_stmt, p);
        } else {
            switch (value.typeId()) {
            case QMetaType::QByteArray: {
                const QByteArray bytes = value.toByteArray();
                rc = bytes.isEmpty() ? sqlite3_bind_zeroblob(m_stmt, p, 0)
                                     : sqlite3_bind_blob64(m_stmt, p, bytes.constData(),
                                                           sqlite3_uint64(bytes.size()), SQLITE_TRANSIENT);
                break;
            }
            case QMetaType::Bool:
                rc = sqlite3_bind_int(m_stmt, p, value.toBool() ? 1 : 0);
                break;
            case QMetaType::Int:
            case QMetaType::UInt:
            case QMetaType::Short:
            case QMetaType::UShort:
            case QMetaType::Char:
            case QMetaType::SChar:
            case QMetaType::UChar:
            case QMetaType::Long:
            case QMetaType::LongLong:
                rc = sqlite3_bind_int64(m_stmt, p, value.toLongLong());
                break;
            case QMetaType::ULong:
            case QMetaType::ULongLong: {
                const qulonglong number = value.toULongLong();
                if (number <= qulonglong(std::numeric_limits<sqlite3_int64>::max())) {
                    rc = sqlite3_bind_int64(m_stmt, p, sqlite3_int64(number));
                } else { // beyond SQLite's integers: exact as text
                    const QByteArray text = QByteArray::number(number);
                    rc = sqlite3_bind_text64(m_stmt, p, text.constData(), sqlite3_uint64(text.size()),
                                             SQLITE_TRANSIENT, SQLITE_UTF8);
                }
                break;
            }
            case QMetaType::Double:
            case QMetaType::Float:
                rc = sqlite3_bind_double(m_stmt, p, value.toDouble());
                break;
            default: {
                QString text;
                if (value.typeId() == QMetaType::QDateTime)
                    text = value.toDateTime().toString(Qt::ISODateWithMs);
                else if (value.typeId() == QMetaType::QDate)
                    text = value.toDate().toString(Qt::ISODate);
                else if (value.typeId() == QMetaType::QTime)
                    text = value.toTime().toString(Qt::ISODateWithMs);
                else if (value.canConvert<QString>())
                    text = value.toString();
                else {
                    fail(driverError(QStringLiteral("cannot bind a value of type %1 to parameter %2")
                                         .arg(QString::fromLatin1(value.typeName()))
                                         .arg(p),
                                     QSqlError::StatementError));
                    return false;
                }
                const QByteArray utf8 = text.toUtf8();
                rc = sqlite3_bind_text64(m_stmt, p, utf8.constData(), sqlite3_uint64(utf8.size()),
                                         SQLITE_TRANSIENT, SQLITE_UTF8);
                break;
            }
            }
        }
        if (rc != SQLITE_OK) {
            fail(connectionError(tarnelDriver()->connection(), rc, QSqlError::StatementError));
            return false;
        }
    }
    return true;
}

QVariantList TarnelResult::readRow() const
{
    const int columns = sqlite3_column_count(m_stmt);
    QVariantList row;
    row.reserve(columns);
    for (int c = 0; c < columns; ++c) {
        switch (sqlite3_column_type(m_stmt, c)) {
        case SQLITE_INTEGER:
            row.append(qlonglong(sqlite3_column_int64(m_stmt, c)));
            break;
        case SQLITE_FLOAT: {
            const double number = sqlite3_column_double(m_stmt, c);
            switch (numericalPrecisionPolicy()) {
            case QSql::LowPrecisionInt32: row.append(int(number)); break;
            case QSql::LowPrecisionInt64: row.append(qlonglong(number)); break;
            default: row.append(number); break;
            }
            break;
        }
        case SQLITE_TEXT: {
            const auto *text = reinterpret_cast<const char *>(sqlite3_column_text(m_stmt, c));
            row.append(QString::fromUtf8(text, sqlite3_column_bytes(m_stmt, c)));
            break;
        }
        case SQLITE_BLOB: {
            const auto *bytes = static_cast<const char *>(sqlite3_column_blob(m_stmt, c));
            const int size = sqlite3_column_bytes(m_stmt, c);
            // An empty BLOB is an empty, not a null, byte array.
            row.append(size > 0 ? QByteArray(bytes, size) : QByteArray("", 0));
            break;
        }
        default:
            row.append(QVariant(m_types.value(c)));
            break;
        }
    }
    return row;
}

// One step: 1 with a row, 0 at the end, -1 on an error (then lastError()).
int TarnelResult::step()
{
    if (m_done)
        return 0;
    const int rc = sqlite3_step(m_stmt);
    if (rc == SQLITE_ROW) {
        if (m_forwardOnly)
            m_rows = {readRow()};
        else
            m_rows.append(readRow());
        ++m_stepped;
        return 1;
    }
    m_done = true;
    if (rc == SQLITE_DONE) {
        sqlite3_reset(m_stmt); // ends the read transaction at once
        return 0;
    }
    fail(connectionError(tarnelDriver()->connection(), rc, QSqlError::StatementError));
    sqlite3_reset(m_stmt);
    return -1;
}

void TarnelResult::buildRecord(const QVariantList *firstRow)
{
    m_record.clear();
    const int columns = sqlite3_column_count(m_stmt);
    for (int c = 0; c < columns; ++c) {
        QMetaType type = m_types.value(c);
        if (!type.isValid() && firstRow && !firstRow->at(c).isNull())
            type = firstRow->at(c).metaType();
        m_types[c] = type;
#ifdef TARNEL_SQLITE_COLUMN_METADATA
        const char *table = sqlite3_column_table_name(m_stmt, c);
#else
        const char *table = nullptr;
#endif
        QSqlField field(QString::fromUtf8(sqlite3_column_name(m_stmt, c)), type,
                        table ? QString::fromUtf8(table) : QString());
        m_record.append(field);
    }
}

bool TarnelResult::run(bool bindValues)
{
    endResultSet();
    m_rowsAffected = -1;
    m_lastInsertId = QVariant();
    setActive(false);
    setAt(QSql::BeforeFirstRow);
    const TarnelDriver *driver = tarnelDriver();
    sqlite3 *db = driver ? driver->connection() : nullptr;
    if (!db) {
        fail(driverError(QStringLiteral("the database is not open"), QSqlError::ConnectionError));
        return false;
    }
    if (!m_stmt) {
        // Finalized when the driver closed or re-keyed the database.
        if (!m_prepared) {
            fail(driverError(QStringLiteral("no statement is prepared"), QSqlError::StatementError));
            return false;
        }
        if (!compile(m_preparedSql))
            return false;
    }
    if (m_rekey.seen)
        return runRekey();

    sqlite3_clear_bindings(m_stmt);
    if (bindValues) {
        if (!bind())
            return false;
    } else if (const int count = sqlite3_bind_parameter_count(m_stmt)) {
        fail(driverError(QStringLiteral("the statement has placeholders (%1): prepare it and bind their values")
                             .arg(count),
                         QSqlError::StatementError));
        return false;
    }

    m_forwardOnly = isForwardOnly();
    m_types.clear();
    for (int c = 0; c < sqlite3_column_count(m_stmt); ++c)
        m_types.append(metaTypeOfDeclaration(sqlite3_column_decltype(m_stmt, c)));

    // The connection's last rowid is cleared for the statement, so that a
    // statement that inserts nothing reports no id, and is restored then.
    const bool writes = !sqlite3_stmt_readonly(m_stmt);
    const sqlite3_int64 rowidBefore = sqlite3_last_insert_rowid(db);
    if (writes)
        sqlite3_set_last_insert_rowid(db, 0);
    const sqlite3_int64 changesBefore = sqlite3_total_changes64(db);
    m_done = false;
    const int first = step();
    if (writes) {
        const sqlite3_int64 rowid = sqlite3_last_insert_rowid(db);
        if (first >= 0 && rowid != 0)
            m_lastInsertId = qlonglong(rowid);
        else
            sqlite3_set_last_insert_rowid(db, rowidBefore);
    }
    if (first < 0)
        return false;
    const bool rows = sqlite3_column_count(m_stmt) > 0;
    if (!writes)
        m_rowsAffected = rows ? -1 : 0;
    else
        m_rowsAffected = sqlite3_total_changes64(db) != changesBefore ? sqlite3_changes64(db) : 0;
    m_pending = first > 0 && m_forwardOnly;
    buildRecord(first > 0 ? &m_rows.first() : nullptr);
    setSelect(rows);
    setActive(true);
    return true;
}

bool TarnelResult::runRekey()
{
    // Taken out first: the re-key finalizes every statement, this one too.
    std::unique_ptr<tarnel::Secret> secret = std::move(m_rekey.secret);
    const bool hasValue = m_rekey.hasValue;
    const bool otherSchema = m_rekey.otherSchema;
    QSqlError error;
    bool ok = false;
    if (!hasValue || !secret)
        error = driverError(QStringLiteral("PRAGMA rekey needs the new password as its value"),
                            QSqlError::StatementError);
    else if (otherSchema)
        error = driverError(QStringLiteral("only the main database can be re-keyed"), QSqlError::StatementError);
    else
        ok = const_cast<TarnelDriver *>(tarnelDriver())->rekey(*secret, &error);
    secret.reset();
    // Compiled again, password and all, if the query is executed again.
    dropStatement();
    if (!ok) {
        fail(error);
        return false;
    }
    m_rowsAffected = 0;
    setSelect(false);
    setActive(true);
    return true;
}

const QVariantList *TarnelResult::currentRow() const
{
    const int row = at();
    if (row < 0 || m_rows.isEmpty())
        return nullptr;
    if (m_forwardOnly)
        return &m_rows.first();
    return row < m_rows.size() ? &m_rows.at(row) : nullptr;
}

QVariant TarnelResult::data(int column)
{
    const QVariantList *row = currentRow();
    return row ? row->value(column) : QVariant();
}

bool TarnelResult::isNull(int column)
{
    const QVariantList *row = currentRow();
    return !row || column < 0 || column >= row->size() || row->at(column).isNull();
}

bool TarnelResult::fetch(int row)
{
    if (!isActive() || !isSelect() || row < 0)
        return false;
    if (!m_forwardOnly) {
        while (m_rows.size() <= row && !m_done) {
            if (step() < 0)
                return false;
        }
        if (row >= m_rows.size()) {
            setAt(QSql::AfterLastRow);
            return false;
        }
        setAt(row);
        return true;
    }
    int position = at();
    if (position == QSql::AfterLastRow || row < position)
        return false; // a forward-only result does not go back
    while (position < row) {
        if (m_pending) {
            m_pending = false;
        } else {
            const int stepped = step();
            if (stepped <= 0) {
                if (stepped == 0)
                    setAt(QSql::AfterLastRow);
                return false;
            }
        }
        ++position;
    }
    setAt(row);
    return true;
}

bool TarnelResult::fetchNext()
{
    return at() != QSql::AfterLastRow && fetch(at() + 1);
}

bool TarnelResult::fetchFirst()
{
    return fetch(0);
}

bool TarnelResult::fetchLast()
{
    if (!isActive() || !isSelect())
        return false;
    // Past the end, a forward-only result still holds the last row.
    m_pending = false; // the first row, if not yet fetched, may be the last
    while (!m_done) {
        if (step() < 0)
            return false;
    }
    if (m_stepped == 0)
        return false;
    setAt(m_stepped - 1);
    return true;
}

int TarnelResult::size()
{
    return -1; // known only once every row is stepped
}

int TarnelResult::numRowsAffected()
{
    if (m_rowsAffected > std::numeric_limits<int>::max())
        return std::numeric_limits<int>::max();
    return int(m_rowsAffected);
}

QSqlRecord TarnelResult::record() const
{
    return isActive() ? m_record : QSqlRecord();
}

QVariant TarnelResult::lastInsertId() const
{
    return m_lastInsertId;
}

void TarnelResult::detachFromResultSet()
{
    endResultSet();
}

bool TarnelResult::nextResult()
{
    return false;
}

} // namespace tarnelsql
