/*
 * Lets SQLite evaluate regular expressions and case mapping with Qt's string classes.
 * addSqlFunctions registers the callbacks that the options ask for, and SQLite then runs them for
 * each call in a statement. The pattern cache made there travels as the function's user data, so
 * it is shared by all calls on that connection.
 */
#include "functions.h"

#include <QByteArray>
#include <QCache>
#include <QRegularExpression>
#include <QString>

namespace tarnelsql {

namespace {

// The REGEXP operator of QSQLITE_ENABLE_REGEXP: "subject REGEXP pattern"
// calls regexp(pattern, subject); compiled patterns are kept in a cache.
using RegexpCache = QCache<QString, QRegularExpression>;

void regexpFunction(sqlite3_context *context, int argc, sqlite3_value **argv)
{
    if (argc != 2) {
        sqlite3_result_int(context, 0);
        return;
    }
    // A NULL argument reads as an empty string here, so NULL REGEXP '^$' gives 1 rather than NULL.
    const QString pattern = QString::fromUtf8(reinterpret_cast<const char *>(sqlite3_value_text(argv[0])));
    const QString subject = QString::fromUtf8(reinterpret_cast<const char *>(sqlite3_value_text(argv[1])));
    auto *cache = static_cast<RegexpCache *>(sqlite3_user_data(context));
    QRegularExpression *re = cache->object(pattern);
    bool found;
    if (re) {
        found = subject.contains(*re);
    } else {
        re = new QRegularExpression(pattern, QRegularExpression::DontCaptureOption);
        // Matching comes before the insert because QCache takes ownership and deletes at once an
        // object that exceeds its limit, for example when the size is 0; re must not be used
        // afterwards.
        found = subject.contains(*re);
        cache->insert(pattern, re);
    }
    sqlite3_result_int(context, found ? 1 : 0);
}

// SQLite calls this when the function is replaced or the connection closes, so nothing else may
// delete the cache.
void dropRegexpCache(void *cache)
{
    delete static_cast<RegexpCache *>(cache);
}

// lower() and upper() of QSQLITE_ENABLE_NON_ASCII_CASE_FOLDING: Qt's case
// mapping, which knows more than ASCII. A NULL stays NULL, as with SQLite's
// own functions (Qt 6.8's driver makes it '').
template <QString (QString::*map)() const &>
void caseFunction(sqlite3_context *context, int argc, sqlite3_value **argv)
{
    if (argc != 1 || sqlite3_value_type(argv[0]) == SQLITE_NULL) {
        sqlite3_result_null(context);
        return;
    }
    // The text is fetched before its byte count, since this call may convert the value and so
    // change its length.
    const auto *text = reinterpret_cast<const char *>(sqlite3_value_text(argv[0]));
    const QString value = QString::fromUtf8(text, sqlite3_value_bytes(argv[0]));
    const QByteArray mapped = (value.*map)().toUtf8();
    // SQLITE_TRANSIENT makes SQLite copy the bytes, because mapped dies on return.
    sqlite3_result_text64(context, mapped.constData(), sqlite3_uint64(mapped.size()), SQLITE_TRANSIENT, SQLITE_UTF8);
}

} // namespace

void addSqlFunctions(sqlite3 *db, const ConnectOptions &options)
{
    if (options.regexp) {
        // Each pattern is inserted at the default cost of 1, so the size is a number of patterns.
        auto *cache = new RegexpCache(options.regexpCacheSize);
        sqlite3_create_function_v2(db, "regexp", 2, SQLITE_UTF8, cache, &regexpFunction, nullptr, nullptr,
                                   &dropRegexpCache);
    }
    if (options.caseFolding) {
        sqlite3_create_function_v2(db, "lower", 1, SQLITE_UTF8, nullptr, &caseFunction<&QString::toLower>,
                                   nullptr, nullptr, nullptr);
        sqlite3_create_function_v2(db, "upper", 1, SQLITE_UTF8, nullptr, &caseFunction<&QString::toUpper>,
                                   nullptr, nullptr, nullptr);
    }
}

} // namespace tarnelsql
