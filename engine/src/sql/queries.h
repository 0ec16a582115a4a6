// The engine's own SQL on an open connection: handles that close and
// finalize on every way out, statements run for one value, the first read
// that proves a key, and the engine's file controls asked through SQLite.
#pragma once

#include "vfs/controls.h"

#include <tarnel/error.h>
#include <tarnel/settings.h>

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <string>

namespace tarnel {
namespace detail {

// Connections and statements that are closed on every way out of a scope.
struct CloseDb {
    void operator()(sqlite3 *db) const noexcept { sqlite3_close(db); }
};
struct FinalizeStmt {
    void operator()(sqlite3_stmt *stmt) const noexcept { sqlite3_finalize(stmt); }
};
using DbHandle = std::unique_ptr<sqlite3, CloseDb>;
using StmtHandle = std::unique_ptr<sqlite3_stmt, FinalizeStmt>;

// Reads the schema: the first read proves the key and recovers a hot
// journal or WAL.
Error prove(sqlite3 *db);

// Whether the statement's text is a PRAGMA (after blanks).
bool isPragma(sqlite3_stmt *stmt);

vfs::FileInfo fileInfo(sqlite3 *db, bool takeError = false);

// A new (empty) database takes its settings' page size and reserve before
// its first page is written.
void layOutNewFile(sqlite3 *db, const vfs::FileInfo &info, const CipherSettings &settings);

// Runs SQL without results; an Error with SQLite's text on failure.
Error exec(sqlite3 *db, const char *sql);

// The first column of the first row of a query, as an integer or text.
Error queryInt(sqlite3 *db, const char *sql, int64_t *out);
Error queryText(sqlite3 *db, const char *sql, std::string *out);

// The connection's error for result code rc, in its words (errorText).
Error errorOf(sqlite3 *db, int rc);

} // namespace detail
} // namespace tarnel
