// Opening connections through the cipher VFS: shared by open() and the key
// operations, which need the connection before anything is read from it.
#pragma once

#include <tarnel/tarnel.h>
#include "vfs/vfs.h"

#include <memory>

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

struct KeySource {
    const Secret *secret = nullptr;
    KeysPtr keys;
    CipherOptions cipher;
    bool keyed() const { return secret || keys; }
};

// Opens path without reading it, through the cipher VFS over the VFS named
// below (SQLite's default when empty). *keys receives the keys the file got.
Error openConnection(const std::string &path, const KeySource &key, int flags, int busyTimeoutMs,
                     sqlite3 **db, KeysPtr *keys, const std::string &below = std::string());

// Watches the connection's statements, so that the files they attach are
// keyed as their ATTACH says (attach.cpp).
void watchStatements(sqlite3 *db);

// Reads the schema: the first read proves the key and recovers a hot
// journal or WAL.
Error prove(sqlite3 *db);

// Whether the statement's text is a PRAGMA (after blanks).
bool isPragma(sqlite3_stmt *stmt);

vfs::FileInfo fileInfo(sqlite3 *db, bool takeError = false);

// Runs SQL without results; an Error with SQLite's text on failure.
Error exec(sqlite3 *db, const char *sql);

// The first column of the first row of a query, as an integer or text.
Error queryInt(sqlite3 *db, const char *sql, int64_t *out);
Error queryText(sqlite3 *db, const char *sql, std::string *out);

Error errorOf(sqlite3 *db, int rc);

} // namespace detail
} // namespace tarnel
