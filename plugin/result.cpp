#include "result.h"

#include "fieldtype.h"
#include "qtversion.h"
#include "texts.h"

#include <QCoreApplication>
#include <QDate>
#include <QDateTime>
#include <QSqlError>
#include <QSqlField>
#include <QUuid>
#include <QTime>

#include <cstring>

namespace tarnelsql {

namespace {

QString utf16Text(const void *text)
{
    return text ? QString(reinterpret_cast<const QChar *>(text)) : QString();
}

// Null as Qt SQL takes it for a bound value: also a null string, byte
// array, date or UUID, and an invalid time or date-time.
bool isNullValue(const QVariant &value)
{
    // In Qt 6 QVariant::isNull() does not ask the value inside, so a variant holding a null
    // QString passes this test and needs the switch.
    if (value.isNull())
        return true;
    switch (value.typeId()) {
    case QMetaType::QString:
        return static_cast<const QString *>(value.constData())->isNull();
    case QMetaType::QByteArray:
        return static_cast<const QByteArray *>(value.constData())->isNull();
    case QMetaType::QDateTime:
        return !static_cast<const QDateTime *>(value.constData())->isValid();
    case QMetaType::QDate:
        return static_cast<const QDate *>(value.constData())->isNull();
    case QMetaType::QTime:
        return !static_cast<const QTime *>(value.constData())->isValid();
    case QMetaType::QUuid:
        return static_cast<const QUuid *>(value.constData())->isNull();
    default:
        return false;
    }
}

int bindText(sqlite3_stmt *stmt, int p, const QString &text)
{
    const QByteArray utf8 = text.toUtf8();
    // SQLITE_TRANSIENT makes SQLite copy the bytes, which is needed as utf8 ends with this
    // function.
    return sqlite3_bind_text64(stmt, p, utf8.constData(), sqlite3_uint64(utf8.size()), SQLITE_TRANSIENT, SQLITE_UTF8);
}

} // namespace

// The driver's part that makes and reaches its results: here, so that the
// driver's own file needs nothing of the result's.
QSqlResult *TarnelDriver::createResult() const
{
    return new TarnelResult(this);
}

void TarnelDriver::dropStatements(bool compileAgain)
{
    // A copy of the set, so that the loop stays valid even if a result is attached or detached
    // meanwhile.
    const QSet<TarnelResult *> results = m_results;
    for (TarnelResult *result : results)
        result->dropStatement(compileAgain);
}

TarnelResult::TarnelResult(const TarnelDriver *driver)
    : QSqlResult(driver)
{
    // Being attached is what lets dropStatements() reach this result; the destructor must take it
    // out again, or the driver would keep a dangling pointer.
    driver->attach(this);
}

TarnelResult::~TarnelResult()
{
    // The driver may be gone before its results, in which case there is nothing to detach from.
    if (const TarnelDriver *driver = tarnelDriver())
        driver->detach(this);
    finalize();
}

const TarnelDriver *TarnelResult::tarnelDriver() const
{
    return static_cast<const TarnelDriver *>(driver());
}

sqlite3 *TarnelResult::connection() const
{
    const TarnelDriver *driver = tarnelDriver();
    return driver ? driver->connection() : nullptr;
}

QVariant TarnelResult::handle() const
{
    // The pointer is good only until the statement is finalized, by a new prepare(), a close or a
    // re-key.
    return QVariant::fromValue(m_stmt);
}

void TarnelResult::fail(const QSqlError &error)
{
    setLastError(error);
}

// May be called at any time and repeatedly. It also drops the re-key request with the password it
// holds, so runRekey() moves the password out before the statement goes.
void TarnelResult::finalize()
{
    if (m_stmt)
        sqlite3_finalize(m_stmt);
    m_stmt = nullptr;
    m_rekey = RekeyRequest{};
}

void TarnelResult::dropStatement(bool compileAgain)
{
    finalize();
    // m_sql is empty after a failed prepare(), and then there is nothing to compile again.
    m_compileAgain = compileAgain && !m_sql.isEmpty();
    if (compileAgain) {
        // A re-key: rows in the middle of being read are gone with the
        // connection. (A close leaves the result as it is, as Qt's SQLite
        // driver does; its next step fails.)
        m_firstHeld = false;
        setAt(QSql::BeforeFirstRow);
        setActive(false);
        clearRows();
    }
}

// Ends the cached rows only: m_record, the position and the statement are left to the caller.
void TarnelResult::clearRows()
{
    m_cache.clear();
    m_columns = 0;
    m_cacheEnd = 0;
    m_atEnd = false;
}

void TarnelResult::clearAll()
{
    finalize();
    m_compileAgain = false;
    m_record.clear();
    m_firstHeld = false;
    m_firstStatus = false;
    setAt(QSql::BeforeFirstRow);
    setActive(false);
    clearRows();
}

bool TarnelResult::compile(const QString &sql)
{
    finalize();
    const TarnelDriver *driver = tarnelDriver();
    sqlite3 *db = connection();
    QByteArray utf8 = sql.toUtf8();
    // Decides two things below: whether SQLite's message is reduced to general terms, and whether
    // the UTF-8 copy is wiped.
    const bool secretive = tarnel::mayCarryKey(utf8.constData());
    const char *tail = nullptr;
    RekeyRequest rekey;
    const int rc = driver->compile(utf8, &m_stmt, &tail, &rekey);
    bool ok = true;
    if (rc != SQLITE_OK) {
        QString text = connectionText(db);
        // SQLite quotes the statement where it stumbled (a literal cut
        // short, a word it does not know): only what is wrong is said.
        const std::string message = sqlite3_errmsg(db);
        const std::string general = secretive ? tarnel::generalTerms(message, rc) : message;
        // Only a message that was really changed gets the longer text; otherwise the connection's
        // own text stays.
        if (general != message)
            text = driverText(QT_TRANSLATE_NOOP("TarnelDriver", "the statement cannot be compiled: %1 (its text is not "
                                                                "shown: it may hold a password)"))
                       .arg(QString::fromStdString(general));
        fail(QSqlError(qsqliteResultText("Unable to execute statement"), text, QSqlError::StatementError,
                       QString::number(rc)));
        // SQLite compiles just the first statement and tail points behind it. "SELECT 1; " leaves
        // a blank and passes; "SELECT 1; SELECT 2" leaves the second statement and fails, and so
        // does a comment after the semicolon.
        ok = false;
    } else if (tail && !QString::fromUtf8(tail).trimmed().isEmpty()) {
        fail(QSqlError(qsqliteResultText("Unable to execute multiple statements at a time"),
                       connectionText(db),
                       QSqlError::StatementError, QString::number(SQLITE_MISUSE)));
        ok = false;
    }
    // With text left over the first statement did compile, so it has to be finalized here. EXPLAIN
    // of a rekey only describes it and must not run one, hence the last condition below.
    if (!ok)
        finalize();
    else if (m_stmt && rekey.seen && !sqlite3_stmt_isexplain(m_stmt))
        m_rekey = std::move(rekey);
    // Last, because tail, as SQLite gives it, points into the text compiled, and is still read
    // above.
    if (secretive)
        tarnel::secureWipe(utf8.data(), size_t(utf8.size()));
    return ok;
}

bool TarnelResult::reset(const QString &query)
{
    if (!prepare(query))
        return false;
    return exec();
}

bool TarnelResult::prepare(const QString &query)
{
    if (!driver() || !driver()->isOpen() || driver()->isOpenError())
        return false;
    clearAll();
    setSelect(false);
    m_sql.clear();
    if (!compile(query))
        return false;
    // Stored only after success, so that exec() after a re-key never compiles a text that had
    // failed.
    m_sql = query;
    return true;
}

bool TarnelResult::bind(const QVariantList &boundList)
{
    QVariantList values = boundList;
    const int count = sqlite3_bind_parameter_count(m_stmt);
    // SQLite counts distinct parameters, while Qt's list has a value for each place in the text.
    // Equal counts are bound in order.
    bool fits = count == values.size();
    // A named placeholder used more than once is one parameter of SQLite's
    // and takes one value.
    if (count >= 1 && count < values.size()) {
        // Reduces the list to one value for each parameter. For ":a, :b, :a" with 1, 2, 1 the
        // count is 2: parameter 1 is ":a" at positions 0 and 2 and takes 1, parameter 2 is ":b" at
        // position 1 and takes 2, and position 2 is already done. That leaves 1, 2.
        fits = true;
        QVariantList once;
        QList<int> done;
        for (int i = 0, parameter = 1; i < values.size(); ++i) {
            if (done.contains(i))
                continue;
            const char *name = sqlite3_bind_parameter_name(m_stmt, parameter);
            // A nameless "?" cannot stand for several values, so surplus values are a mismatch.
            if (!name) {
                fits = false;
                continue;
            }
            const QString placeholder = QString::fromUtf8(name);
            QList<int> positions;
            for (int j = 0; j < values.size(); ++j) {
                if (boundValueName(j) == placeholder)
                    positions << j;
            }
            if (positions.isEmpty()) {
                fits = false;
                break;
            }
            done << positions;
            once << values.at(positions.first());
            ++parameter;
        }
        fits = fits && once.size() == count;
        values = once;
    }
    if (!fits) {
        fail(QSqlError(qsqliteResultText("Parameter count mismatch"), QString(), QSqlError::StatementError));
        return false;
    }
    for (int i = 0; i < count; ++i) {
        const QVariant &value = values.at(i);
        // SQLite numbers parameters from 1, the list from 0.
        const int p = i + 1;
        int rc = SQLITE_OK;
        if (isNullValue(value)) {
            rc = sqlite3_bind_null(m_stmt, p);
        } else {
            switch (value.userType()) {
            case QMetaType::QByteArray: {
                const QByteArray *bytes = static_cast<const QByteArray *>(value.constData());
                rc = sqlite3_bind_blob64(m_stmt, p, bytes->constData(), sqlite3_uint64(bytes->size()), SQLITE_TRANSIENT);
                break;
            }
            case QMetaType::Int:
            case QMetaType::Bool:
                rc = sqlite3_bind_int(m_stmt, p, value.toInt());
                break;
            case QMetaType::Double:
                rc = sqlite3_bind_double(m_stmt, p, value.toDouble());
                break;
            case QMetaType::UInt:
            case QMetaType::LongLong:
                // UInt goes as 64 bits because its upper half does not fit a signed int:
                // 3000000000 would turn negative.
                rc = sqlite3_bind_int64(m_stmt, p, value.toLongLong());
                break;
            case QMetaType::QDateTime:
                rc = bindText(m_stmt, p, value.toDateTime().toString(Qt::ISODateWithMs));
                break;
            case QMetaType::QTime:
                rc = bindText(m_stmt, p, value.toTime().toString(QStringLiteral("hh:mm:ss.zzz")));
                break;
            case QMetaType::QString:
                rc = bindText(m_stmt, p, *static_cast<const QString *>(value.constData()));
                break;
            default:
                // Every other type goes as its text (dates as ISO 8601).
                rc = bindText(m_stmt, p, value.toString());
                break;
            }
        }
        if (rc != SQLITE_OK) {
            fail(QSqlError(qsqliteResultText("Unable to bind parameters"),
                           connectionText(connection()),
                           QSqlError::StatementError, QString::number(rc)));
            // The statement is gone after this, so the query must be prepared again before it can
            // run.
            finalize();
            return false;
        }
    }
    return true;
}

// Describes the columns in m_record and sets up the cache, at the first step after exec() cleared
// the record. Without columns it returns early, and the record left empty is how exec() knows that
// the statement is no SELECT.
void TarnelResult::initColumns(bool empty)
{
    const int columns = sqlite3_column_count(m_stmt);
    if (columns <= 0)
        return;
    // Taken over once for the whole result set, so that a later change of the query's setting
    // cannot mix the two layouts of m_cache.
    m_forwardOnly = isForwardOnly();
    clearRows();
    m_columns = columns;
    if (m_forwardOnly) {
        m_cache.resize(columns);
        m_cacheEnd = columns;
    }
    for (int c = 0; c < columns; ++c) {
        QString name = utf16Text(sqlite3_column_name16(m_stmt, c));
        name.remove(QLatin1Char('"'));
#ifdef TARNEL_SQLITE_COLUMN_METADATA
        QString table = utf16Text(sqlite3_column_table_name16(m_stmt, c));
        table.remove(QLatin1Char('"'));
#else
        const QString table;
#endif
        const QString declared = utf16Text(sqlite3_column_decltype16(m_stmt, c));
        // Before any row (an empty result) SQLite tells no column type.
        const int stored = empty ? -1 : sqlite3_column_type(m_stmt, c);
        QMetaType type;
        // A declared type wins over what the first row holds. An expression such as count(*) has
        // none and takes the storage class of that row; with a NULL there, or no row, the type
        // stays invalid.
        if (!declared.isEmpty()) {
            type = metaTypeOfDeclaration(declared);
        } else {
            switch (stored) {
            case SQLITE_INTEGER: type = QMetaType::fromType<int>(); break;
            case SQLITE_FLOAT: type = QMetaType::fromType<double>(); break;
            case SQLITE_BLOB: type = QMetaType::fromType<QByteArray>(); break;
            case SQLITE_TEXT: type = QMetaType::fromType<QString>(); break;
            default: break;
            }
        }
        QSqlField field(name, type, table);
        if constexpr (qtversion::kFieldStorageClass) {
            // (Deprecated in the Qts that no longer use it.)
            QT_WARNING_PUSH
            QT_WARNING_DISABLE_DEPRECATED
            field.setSqlType(stored);
            QT_WARNING_POP
        }
        m_record.append(field);
    }
}

// Moves to the next row and writes its values from values[offset] on; the list must already be
// large enough. A negative offset skips the row without storing it. False means the end or an
// error, and only lastError() tells which.
bool TarnelResult::step(QVariantList &values, int offset, bool initial)
{
    // The first call after exec() gets the row or the end that exec() met, without stepping, or
    // the first row would be lost. The cache is still empty then, so the values belong at index 0.
    if (m_firstHeld) {
        // The row exec() stepped to.
        m_firstHeld = false;
        for (int i = 0; i < m_firstRow.size(); ++i)
            values[i] = m_firstRow.at(i);
        return m_firstStatus;
    }
    m_firstHeld = initial;
    if (initial) {
        const int columns = m_stmt ? sqlite3_column_count(m_stmt) : 0;
        m_firstRow.clear();
        if (columns) // (a statement without columns allocates nothing here)
            m_firstRow.resize(columns);
    }
    sqlite3 *db = connection();
    if (!m_stmt || !db) {
        fail(QSqlError(qsqliteResultText("Unable to fetch row"), qsqliteResultText("No query"),
                       QSqlError::ConnectionError));
        setAt(QSql::AfterLastRow);
        return false;
    }
    int rc = sqlite3_step(m_stmt);
    switch (rc) {
    case SQLITE_ROW:
        // The record is empty only at the first step after exec(), so the columns are described
        // once for a run.
        if (m_record.isEmpty())
            initColumns(false);
        if (offset < 0 && !initial)
            return true;
        for (int c = 0; c < m_record.count(); ++c) {
            QVariant &value = values[c + offset];
            switch (sqlite3_column_type(m_stmt, c)) {
            case SQLITE_BLOB:
                // The bytes are copied, as SQLite's pointer is valid only until the next step.
                value = QByteArray(static_cast<const char *>(sqlite3_column_blob(m_stmt, c)),
                                   sqlite3_column_bytes(m_stmt, c));
                break;
            case SQLITE_INTEGER:
                value = qlonglong(sqlite3_column_int64(m_stmt, c));
                break;
            case SQLITE_FLOAT:
                // Under the two integer policies the fraction is cut off, 3.7 giving 3; the other
                // policies give the double.
                switch (numericalPrecisionPolicy()) {
                case QSql::LowPrecisionInt32: value = sqlite3_column_int(m_stmt, c); break;
                case QSql::LowPrecisionInt64: value = qlonglong(sqlite3_column_int64(m_stmt, c)); break;
                default: value = sqlite3_column_double(m_stmt, c); break;
                }
                break;
            case SQLITE_NULL:
                // A null that still carries a type, so isNull() is true and toString() gives an
                // empty string.
                value = QVariant(QMetaType::fromType<QString>());
                break;
            default:
                // The size comes in bytes and is halved for the count of QChars: "abc" is 6 bytes,
                // so 3. Giving the length keeps a zero character inside the text.
                value = QString(reinterpret_cast<const QChar *>(sqlite3_column_text16(m_stmt, c)),
                                sqlite3_column_bytes16(m_stmt, c) / int(sizeof(QChar)));
                break;
            }
        }
        return true;
    case SQLITE_DONE:
        // A SELECT without rows still needs its columns, or exec() would take it for a statement
        // that is no query.
        if (m_record.isEmpty())
            initColumns(true);
        setAt(QSql::AfterLastRow);
        // The reset ends the read, so that SQLite can give up its lock without waiting for the
        // query to be destroyed.
        sqlite3_reset(m_stmt);
        return false;
    case SQLITE_CONSTRAINT:
    case SQLITE_ERROR:
        // The specific code and text come with the reset.
        rc = sqlite3_reset(m_stmt);
        fail(QSqlError(qsqliteResultText("Unable to fetch row"), connectionText(db),
                       QSqlError::ConnectionError, QString::number(rc)));
        setAt(QSql::AfterLastRow);
        return false;
    default:
        // For other failures, such as a busy database, the code of the step is reported, and the
        // text is read before the reset.
        fail(QSqlError(qsqliteResultText("Unable to fetch row"), connectionText(db),
                       QSqlError::ConnectionError, QString::number(rc)));
        sqlite3_reset(m_stmt);
        setAt(QSql::AfterLastRow);
        return false;
    }
}

bool TarnelResult::exec()
{
    // Copied at the start, before a second compile or the binding can change the state of the
    // result.
    const QVariantList values = boundValues();
    m_firstStatus = false;
    m_firstHeld = false;
    m_record.clear();
    setAt(QSql::BeforeFirstRow);
    m_cacheEnd = 0;
    m_atEnd = false;
    setLastError(QSqlError());

    if (!m_stmt && m_compileAgain) {
        // Finalized when the database was re-keyed: compiled again on the
        // reopened connection.
        m_compileAgain = false;
        if (!connection() || !compile(m_sql)) {
            if (!lastError().isValid())
                fail(QSqlError(qsqliteResultText("Unable to fetch row"), qsqliteResultText("No query"),
                       QSqlError::ConnectionError));
            return false;
        }
    }
    if (m_stmt) {
        // A statement must be reset before new values can be bound. step() has already reset it
        // after the end or an error, so an old failure does not show up again here.
        const int rc = sqlite3_reset(m_stmt);
        if (rc != SQLITE_OK) {
            fail(QSqlError(qsqliteResultText("Unable to reset statement"),
                           connectionText(connection()),
                           QSqlError::StatementError, QString::number(rc)));
            finalize();
            return false;
        }
        // The rekey statement itself is never stepped: the driver does the work, and bound values
        // are not looked at.
        if (m_rekey.seen)
            return runRekey();
        if (!bind(values))
            return false;
    } else if (!values.isEmpty()) {
        fail(QSqlError(qsqliteResultText("Parameter count mismatch"), QString(), QSqlError::StatementError));
        return false;
    }
    // Without a statement and without values this is still reached, and step() then reports that
    // there is no query.
    m_firstStatus = step(m_firstRow, 0, true);
    // The error is asked, not m_firstStatus, which is also false for a statement that merely gives
    // no row.
    if (lastError().isValid()) {
        setSelect(false);
        setActive(false);
        return false;
    }
    // By the columns and not by the rows: an empty SELECT counts as one, an INSERT without
    // RETURNING does not.
    setSelect(!m_record.isEmpty());
    setActive(true);
    return true;
}

bool TarnelResult::execBatch(bool)
{
    // One run for each row of the bound lists, the rows taken from the
    // first list's length; the lists are bound again afterwards.
    const QVariantList lists = boundValues();
    // With nothing bound there is no list to take a row count from.
    if (lists.isEmpty())
        return false;
    const qsizetype rows = lists.at(0).toList().size();
    bool ok = true;
    for (qsizetype r = 0; r < rows && ok; ++r) {
        // A list shorter than the first yields an invalid QVariant for the missing rows, which is
        // bound as NULL: with 1, 2, 3 and "a", "b" the third run binds 3 and NULL. The loop ends
        // at the first run that fails; no transaction is opened here, so that is up to the caller.
        for (int p = 0; p < lists.size(); ++p)
            bindValue(p, lists.at(p).toList().value(r), QSql::In);
        ok = exec();
    }
    for (int p = 0; p < lists.size(); ++p)
        bindValue(p, lists.at(p), QSql::In);
    return ok;
}

// Runs the re-key kept by compile(). However it ends, the statement is dropped and marked for
// compiling again, so executing the query once more repeats the request.
bool TarnelResult::runRekey()
{
    // Taken out first: the re-key finalizes every statement, this one too.
    std::unique_ptr<tarnel::Secret> secret = std::move(m_rekey.secret);
    const bool hasValue = m_rekey.hasValue;
    const bool otherSchema = m_rekey.otherSchema;
    QSqlError error;
    bool ok = false;
    if (!hasValue || !secret)
        error = driverError(
            driverText(QT_TRANSLATE_NOOP("TarnelDriver", "PRAGMA rekey needs the new password as its value")),
                            QSqlError::StatementError);
    else if (otherSchema)
        error = driverError(driverText(QT_TRANSLATE_NOOP("TarnelDriver", "only the main database can be re-keyed")),
                            QSqlError::StatementError);
    else
        ok = const_cast<TarnelDriver *>(tarnelDriver())->rekey(*secret, &error);
    // The password is let go as soon as the driver is done with it.
    secret.reset();
    // Compiled again, password and all, if the query is executed again.
    dropStatement(true);
    if (!ok) {
        fail(error);
        return false;
    }
    // Active but no SELECT, and past the last row, so there is nothing to fetch.
    setAt(QSql::AfterLastRow);
    setSelect(false);
    setActive(true);
    return true;
}

void TarnelResult::setNumericalPrecisionPolicy(QSql::NumericalPrecisionPolicy policy)
{
    // The rows held were read under the old policy: the result set ends.
    QSqlResult::setNumericalPrecisionPolicy(policy);
    setAt(QSql::BeforeFirstRow);
    setActive(false);
    clearRows();
}

bool TarnelResult::canSeek(int row) const
{
    if (m_forwardOnly || row < 0)
        return false;
    // m_cacheEnd counts values, not rows: with 3 columns, row 1 is there once 6 values are.
    return m_cacheEnd >= (row + 1) * m_columns;
}

int TarnelResult::cachedRows() const
{
    return m_columns ? m_cacheEnd / m_columns : 0;
}

// Appends the next row to the cache, or overwrites the single row of a forward-only result, and
// moves on to it. The position must stand on the last row read, as it is just counted up by one.
bool TarnelResult::stepIntoCache()
{
    if (m_atEnd)
        return false;
    int offset = 0;
    if (m_forwardOnly) {
        m_cache.resize(m_columns);
    } else {
        // The room is claimed before the step and given back if no row comes: with 2 rows of 3
        // columns, offset is 6, m_cacheEnd goes to 9 and back to 6. m_cache itself stays larger,
        // so only m_cacheEnd tells what is valid.
        offset = m_cacheEnd;
        if (m_cache.size() < offset + m_columns)
            m_cache.resize(offset + m_columns);
        m_cacheEnd += m_columns;
    }
    if (!step(m_cache, offset, false)) {
        if (!m_forwardOnly)
            m_cacheEnd -= m_columns;
        // Set after an error as well, so that no further step is tried until the next exec().
        m_atEnd = true;
        return false;
    }
    setAt(at() + 1);
    return true;
}

bool TarnelResult::fetch(int row)
{
    if (!isActive() || row < 0)
        return false;
    if (at() == row)
        return true;
    if (m_forwardOnly) {
        // AfterLastRow is a negative number and so below any row; without its own test it would
        // look like a position from which to go forward.
        if (at() > row || at() == QSql::AfterLastRow)
            return false;
        // Rows on the way are stepped over without being stored: from row 0 to row 3 it skips 1
        // and 2, and then stores 3.
        while (at() < row - 1) {
            if (!step(m_cache, -1, false))
                return false;
            setAt(at() + 1);
        }
        if (!step(m_cache, 0, false))
            return false;
        setAt(at() + 1);
        return true;
    }
    if (canSeek(row)) {
        setAt(row);
        return true;
    }
    // Starts behind the cached rows. With 4 of them and row 5 wanted, the position goes from 4 to
    // 5 and 6 as rows 4 and 5 are read, and is then set to 5.
    if (m_cacheEnd > 0)
        setAt(cachedRows());
    while (at() < row + 1) {
        if (!stepIntoCache()) {
            // With an empty cache the count starts at -1 and the loop tries one row more than
            // asked. If that one does not exist, the wanted row is cached all the same.
            if (canSeek(row))
                break;
            return false;
        }
    }
    setAt(row);
    return true;
}

bool TarnelResult::fetchNext()
{
    if (canSeek(at() + 1)) {
        setAt(at() + 1);
        return true;
    }
    return stepIntoCache();
}

bool TarnelResult::fetchPrevious()
{
    // From row 0 this asks for row -1, which fetch() refuses without moving; a forward-only result
    // refuses every step back.
    return fetch(at() - 1);
}

bool TarnelResult::fetchFirst()
{
    // A forward-only result can reach its first row only once, as the first thing fetched.
    if (m_forwardOnly && at() != QSql::BeforeFirstRow)
        return false;
    if (canSeek(0)) {
        setAt(0);
        return true;
    }
    return stepIntoCache();
}

bool TarnelResult::fetchLast()
{
    // With the end already met the cache is complete, and the last row is found by counting: 12
    // values in 3 columns are 4 rows, so row 3.
    if (m_atEnd)
        return m_forwardOnly ? false : fetch(cachedRows() - 1);
    int row = at();
    while (fetchNext())
        ++row;
    // The step that met the end wrote nothing, so m_cache still holds the last row and only the
    // position has to be put back.
    if (m_forwardOnly && at() == QSql::AfterLastRow) {
        setAt(row);
        return true;
    }
    return fetch(row);
}

QVariant TarnelResult::data(int column)
{
    // The cache is one flat list: with 3 columns, column 1 of row 2 is at index 2 * 3 + 1 = 7. A
    // forward-only result has just the current row, so the column is the index.
    const int index = m_forwardOnly ? column : at() * m_columns + column;
    if (column >= m_columns || column < 0 || at() < 0 || index >= m_cacheEnd)
        return QVariant();
    return m_cache.at(index);
}

bool TarnelResult::isNull(int column)
{
    const int index = m_forwardOnly ? column : at() * m_columns + column;
    // A place outside the result counts as null, in line with the empty QVariant that data()
    // gives.
    if (column >= m_columns || column < 0 || at() < 0 || index >= m_cacheEnd)
        return true;
    return m_cache.at(index).isNull();
}

int TarnelResult::size()
{
    return -1; // known only once every row is stepped
}

int TarnelResult::numRowsAffected()
{
    // SQLite's count of the rows the connection's last write changed, as
    // Qt's SQLite driver answers after every kind of statement.
    sqlite3 *db = connection();
    return db ? sqlite3_changes(db) : -1;
}

QSqlRecord TarnelResult::record() const
{
    if (!isActive() || !isSelect())
        return QSqlRecord();
    return m_record;
}

QVariant TarnelResult::lastInsertId() const
{
    sqlite3 *db = connection();
    if (isActive() && db) {
        const qint64 id = sqlite3_last_insert_rowid(db);
        // SQLite answers 0 when the connection has not inserted a row yet, which becomes an
        // invalid QVariant. The number belongs to the connection, so an insert by another query
        // shows here too.
        if (id)
            return id;
    }
    return QVariant();
}

void TarnelResult::detachFromResultSet()
{
    // Ends the read and its lock but keeps the statement compiled, so that exec() can run it
    // again.
    if (m_stmt)
        sqlite3_reset(m_stmt);
}

bool TarnelResult::nextResult()
{
    // compile() refuses a text with more than one statement, so no second result can follow.
    return false;
}

} // namespace tarnelsql
