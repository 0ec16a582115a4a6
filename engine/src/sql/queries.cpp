// The engine's own SQL on an open connection, and the interface's functions
// on one (errorText, keysOf, settleNewFile).
#include "sql/queries.h"

#include "format/keys.h"
#include "vfs/controls.h"
#include "vfs/handover.h"

#include <tarnel/connection.h>
#include <tarnel/texts.h>

#include <string>

namespace tarnel {
namespace detail {

// Runs the engine's small statements on an open connection and asks the cipher VFS about the main
// file through one file control. Failures of exec and the query functions pass through errorOf to
// errorText, which adds the reason that the VFS kept to SQLite's message. Reading that reason
// clears it, as does reading a pending layout, so a second call no longer finds either.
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
    // errorText reads the connection's latest error, not rc, so this must run before another call
    // on db replaces that error.
    return Error{rc, db ? errorText(db) : Text(std::string(sqlite3_errstr(rc)))};
}

// A new database takes its settings' page size and reserve before its first
// page is written.
void layOutNewFile(sqlite3 *db, const vfs::FileInfo &info, const CipherSettings &profile)
{
    // Only a length of exactly 0 goes on; a file that already has pages keeps its layout.
    sqlite3_int64 size = -1;
    if (!info.raw || info.raw->pMethods->xFileSize(info.raw, &size) != SQLITE_OK || size != 0)
        return;
    // A local copy, because SQLite writes the former reserve back through the pointer.
    int reserve = profile.reserve;
    sqlite3_file_control(db, "main", SQLITE_FCNTL_RESERVE_BYTES, &reserve);
    const std::string sql = "PRAGMA page_size=" + std::to_string(profile.pageSize);
    sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
}

Error exec(sqlite3 *db, const char *sql)
{
    const int rc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
    return rc == SQLITE_OK ? Error{} : errorOf(db, rc);
}

namespace {

// Either output may be null. A NULL value gives 0 or an empty text, and rows after the first are
// not read.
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
            // No row is success too: the output keeps what the caller put there.
            rc = SQLITE_OK;
        }
    }
    // The error is built before stmt goes out of scope and is finalized.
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
    // The count is dropped; only whether the read succeeds matters, so an empty schema passes with
    // 0.
    int64_t count = 0;
    return queryInt(db, "SELECT count(*) FROM sqlite_schema", &count);
}

} // namespace detail

Text errorText(sqlite3 *db)
{
    Text text = vfs::messageInParts(sqlite3_errmsg(db));
    const int code = sqlite3_extended_errcode(db);
    // The low byte is the primary code: SQLITE_IOERR_READ, 266, gives 10, SQLITE_IOERR.
    // SQLITE_READONLY_DBMOVED is compared whole, since its primary code covers other read-only
    // errors.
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
    // Asked whatever the code is, and taken only once.
    if (!refusal.empty())
        return refusal;
    return text;
}

void settleNewFile(sqlite3 *db)
{
    vfs::FileInfo info;
    // Has the VFS clear its pending mark, so the layout is done at most once for each mark.
    info.takeLayout = true;
    if (db && sqlite3_file_control(db, "main", vfs::kFileControlInfo, &info) == SQLITE_OK && info.layoutPending
        && info.keys)
        detail::layOutNewFile(db, info, info.keys->profile());
}

KeysPtr keysOf(sqlite3 *db)
{
    vfs::FileInfo info;
    // Has the VFS derive the keys first; if that fails, the control fails and the caller gets
    // null.
    info.needKeys = true;
    if (!db || sqlite3_file_control(db, "main", vfs::kFileControlInfo, &info) != SQLITE_OK)
        return nullptr;
    return info.keys;
}

} // namespace tarnel
