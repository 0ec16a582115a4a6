#include "sql/connection.h"
#include "sql/pragma_rows.h"

#include "base/boundary.h"
#include "fileops/migrate.h"
#include "fileops/replace.h"

#include <memory>

namespace tarnel {
namespace detail {

vfs::FileInfo fileInfo(sqlite3 *db, bool takeError)
{
    vfs::FileInfo info;
    info.takeError = takeError;
    if (!db || sqlite3_file_control(db, "main", vfs::kFileControlInfo, &info) != SQLITE_OK)
        info = vfs::FileInfo{};
    return info;
}

Error errorOf(sqlite3 *db, int rc)
{
    return Error{rc, db ? errorText(db) : Text(std::string(sqlite3_errstr(rc)))};
}

namespace {

// A new database takes its settings' page size and reserve before its first
// page is written.
void layOutNewFile(sqlite3 *db, const vfs::FileInfo &info, const Profile &profile)
{
    sqlite3_int64 size = -1;
    if (!info.raw || info.raw->pMethods->xFileSize(info.raw, &size) != SQLITE_OK || size != 0)
        return;
    int reserve = profile.reserve;
    sqlite3_file_control(db, "main", SQLITE_FCNTL_RESERVE_BYTES, &reserve);
    const std::string sql = "PRAGMA page_size=" + std::to_string(profile.pageSize);
    sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
}

} // namespace

Error openConnection(const std::string &path, const KeySource &key, int flags, int busyTimeoutMs,
                     sqlite3 **db, KeysPtr *keys, const std::string &below)
{
    *db = nullptr;
    const char *vfsName = nullptr;
    if (int rc = vfs::ensureRegistered(below, &vfsName))
        return Error{rc, texts::kCannotRegister};
    // The VFS opens no database file that nobody asked for: a plain
    // connection asks for its file too.
    const auto request = std::make_unique<vfs::KeyRequest>(key.keyed() ? vfs::fullPathname(path, below) : path);
    const vfs::RequestScope handedOver(*request);
    request->secret = key.secret;
    request->keys = key.keys;
    request->cipher = key.cipher;
    sqlite3 *opened = nullptr;
    const int rc = sqlite3_open_v2(path.c_str(), &opened, flags, vfsName);
    DbHandle handle(opened);
    if (rc != SQLITE_OK) {
        Error e = errorOf(opened, rc);
        // SQLite says only that it could not open the file; for a file this
        // user may not read, say so, in the words the key operations use.
        platform::FileFacts facts;
        if (key.keyed() && (rc & 0xff) == SQLITE_CANTOPEN && platform::resolve(path, &facts).ok()
            && facts.type == platform::FileType::Regular && !facts.readable)
            e.text = texts::withDetail(std::move(e.text), accessRefusal(facts));
        return e;
    }
    sqlite3_extended_result_codes(opened, 1);
    sqlite3_busy_timeout(opened, busyTimeoutMs);
    watchStatements(opened);
    if (int failed = registerExport(opened))
        return errorOf(opened, failed);
    if (int failed = vfs::registerPragmaRows(opened))
        return errorOf(opened, failed);
    if (request->keyed() && !request->matched)
        return Error{SQLITE_CANTOPEN, TARNEL_TEXT("tarnel", "an encrypted database needs a file on disk")};
    if (request->keyed()) {
        layOutNewFile(opened, fileInfo(opened), request->keys->profile());
        if (keys)
            *keys = request->keys;
    }
    // A plain connection's file may be keyed later, by PRAGMA key, unless
    // its cache is shared: the keys belong to one connection.
    const char *cache = sqlite3_uri_parameter(sqlite3_db_filename(opened, "main"), "cache");
    if (request->keyed() || !((flags & SQLITE_OPEN_SHAREDCACHE) || (cache && sqlite3_stricmp(cache, "shared") == 0)))
        sqlite3_file_control(opened, "main", vfs::kFileControlOwner, opened);
    *db = handle.release();
    return Error{};
}

Error exec(sqlite3 *db, const char *sql)
{
    const int rc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
    return rc == SQLITE_OK ? Error{} : errorOf(db, rc);
}

namespace {

Error queryFirst(sqlite3 *db, const char *sql, int64_t *number, std::string *text)
{
    sqlite3_stmt *prepared = nullptr;
    int rc = sqlite3_prepare_v2(db, sql, -1, &prepared, nullptr);
    const StmtHandle stmt(prepared);
    if (rc == SQLITE_OK) {
        rc = sqlite3_step(stmt.get());
        if (rc == SQLITE_ROW) {
            if (number)
                *number = sqlite3_column_int64(stmt.get(), 0);
            if (text) {
                const auto *value = sqlite3_column_text(stmt.get(), 0);
                *text = value ? reinterpret_cast<const char *>(value) : "";
            }
            rc = SQLITE_OK;
        } else if (rc == SQLITE_DONE) {
            rc = SQLITE_OK;
        }
    }
    return rc == SQLITE_OK ? Error{} : errorOf(db, rc);
}

} // namespace

Error queryInt(sqlite3 *db, const char *sql, int64_t *out)
{
    return queryFirst(db, sql, out, nullptr);
}

Error queryText(sqlite3 *db, const char *sql, std::string *out)
{
    return queryFirst(db, sql, nullptr, out);
}

bool isPragma(sqlite3_stmt *stmt)
{
    const char *sql = stmt ? sqlite3_sql(stmt) : nullptr;
    while (sql && (*sql == ' ' || *sql == '\t' || *sql == '\n' || *sql == '\r'))
        ++sql;
    return sql && sqlite3_strnicmp(sql, "PRAGMA", 6) == 0;
}

Error prove(sqlite3 *db)
{
    int64_t count = 0;
    return queryInt(db, "SELECT count(*) FROM sqlite_schema", &count);
}

} // namespace detail

Text errorText(sqlite3 *db)
{
    Text text = vfs::messageInParts(sqlite3_errmsg(db));
    const int code = sqlite3_extended_errcode(db);
    const int primary = code & 0xff;
    if (primary == SQLITE_NOTADB || primary == SQLITE_IOERR || primary == SQLITE_CORRUPT
        || code == SQLITE_READONLY_DBMOVED) {
        const vfs::FileInfo info = detail::fileInfo(db, true);
        int moved = 0;
        if (sqlite3_file_control(db, "main", SQLITE_FCNTL_HAS_MOVED, &moved) == SQLITE_OK && moved)
            // A connection that waited for the lock of a file that a key
            // operation then replaced finds the old file emptied.
            text = texts::withDetail(std::move(text),
                                     TARNEL_TEXT("tarnel", "the database file was replaced while this connection had "
                                                           "it open: open it again"));
        else if (!info.lastError.empty())
            text = texts::withDetail(std::move(text), info.lastError);
    }
    // A statement refused before SQLite opened its file: the reason stands
    // for SQLite's text, which may quote what the statement computed.
    Text refusal = vfs::takeAttachRefusal(db);
    if (!refusal.empty())
        return refusal;
    return text;
}

void settleNewFile(sqlite3 *db)
{
    vfs::FileInfo info;
    info.takeLayout = true;
    if (db && sqlite3_file_control(db, "main", vfs::kFileControlInfo, &info) == SQLITE_OK && info.layoutPending
        && info.keys)
        detail::layOutNewFile(db, info, info.keys->profile());
}

KeysPtr keysOf(sqlite3 *db)
{
    vfs::FileInfo info;
    info.needKeys = true;
    if (!db || sqlite3_file_control(db, "main", vfs::kFileControlInfo, &info) != SQLITE_OK)
        return nullptr;
    return info.keys;
}

namespace {

// Open errors say which file could not be opened.
Text cannotOpen(const std::string &path, Text why)
{
    return Text(TARNEL_TEXT("tarnel", "cannot open %1: %2"), {path, std::move(why)});
}

Error naming(const std::string &path, const Error &e)
{
    return Error{e.code, cannotOpen(path, e.text)};
}

} // namespace

namespace {

Error openProven(const std::string &path, const detail::KeySource &key, const OpenOptions &options, sqlite3 **db,
                 KeysPtr *keys)
{
    *db = nullptr;
    sqlite3 *opened = nullptr;
    if (Error error = detail::openConnection(path, key, options.flags, options.busyTimeoutMs, &opened, nullptr,
                                             options.vfs); error.failed())
        return naming(path, error);
    detail::DbHandle handle(opened);
    // A connection without a key reads nothing yet, as SQLite's own open:
    // its first statement may be PRAGMA key.
    if (Error error = key.keyed() ? detail::prove(opened) : Error{}; error.failed()) {
        // A keyed open's lock is told in the words the key operations use.
        const int primary = error.code & 0xff;
        if (primary == SQLITE_BUSY || primary == SQLITE_LOCKED)
            error.text = texts::kLocked;
        return naming(path, error);
    }
    if (keys)
        *keys = keysOf(opened);
    *db = handle.release();
    return Error{};
}

} // namespace

Error open(const std::string &path, const Secret *secret, const OpenOptions &options, sqlite3 **db,
           KeysPtr *keys)
{
    *db = nullptr;
    return detail::errorWall(
        [&] {
            detail::KeySource key;
            key.secret = secret;
            // As in SQLCipher, a connection keyed by a password takes the
            // process's cipher_default_* where nothing is told.
            key.cipher = secret ? vfs::withProcessDefaults(options.cipher) : options.cipher;
            return openProven(path, key, options, db, keys);
        },
        [&](Text why) { return cannotOpen(path, std::move(why)); });
}

Error open(const std::string &path, const KeysPtr &keys, const OpenOptions &options, sqlite3 **db)
{
    *db = nullptr;
    return detail::errorWall(
        [&] {
            detail::KeySource key;
            key.keys = keys;
            return openProven(path, key, options, db, nullptr);
        },
        [&](Text why) { return cannotOpen(path, std::move(why)); });
}

} // namespace tarnel
