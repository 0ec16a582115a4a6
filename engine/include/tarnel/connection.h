// Connections of the engine: open(), the keys of a connection, and what a
// program that runs SQL through them needs (tarnel.h tells how they work).
#pragma once

#include "error.h"
#include "secret.h"
#include "settings.h"
#include "text.h"

#include <sqlite3.h>

#include <string>

namespace tarnel {

struct OpenOptions {
    int flags = SQLITE_OPEN_READWRITE;  // SQLITE_OPEN_* flags for sqlite3_open_v2
    CipherOptions cipher; // settings told; the rest is found, or for a new file defaulted
    int busyTimeoutMs = 0;
    // The registered SQLite VFS that the file is read and written through,
    // below the cipher; empty for SQLite's default. (The key operations
    // below always use the default.)
    std::string vfs;
};

// Opens path: encrypted under secret, or plain when secret is null. With a
// secret the open proves the key by reading the database; without one it
// reads nothing (as sqlite3_open_v2), so that PRAGMA key (hexkey, textkey)
// may key the connection before its first access, with the settings told
// in options and by the setting pragmas given after it. On success *db is the connection
// and *keys (if asked for) the keys derived for it; on failure *db is null
// and the error reads "cannot open <path>: <reason>".
Error open(const std::string &path, const Secret *secret, const OpenOptions &options, sqlite3 **db,
           KeysPtr *keys = nullptr);
// Same with keys already derived for this file (no key derivation).
Error open(const std::string &path, const KeysPtr &keys, const OpenOptions &options, sqlite3 **db);

// The keys of an open connection's main database; null if it is plain (or
// if a new file's keys cannot be derived). For a file that was empty when
// it was opened, they are derived here if they are not yet, and change
// once if another connection then writes its first page.
KeysPtr keysOf(sqlite3 *db);

// After a statement that sets a cipher setting of a new, empty database
// (PRAGMA cipher_page_size, kdf_iter, cipher_compatibility, ...) has been
// compiled, where SQLite hands the pragma to the engine: gives SQLite the page
// size and reserve the new settings need, before the first page is written.
void settleNewFile(sqlite3 *db);

// Compiles one statement of sql as sqlite3_prepare_v3 does; a cipher pragma
// that answers with several rows (PRAGMA cipher_settings,
// cipher_default_settings, cipher_integrity_check) is compiled as the query
// of its rows, the columns named as SQLCipher names them. Compiled through
// sqlite3_prepare_v3, those pragmas are refused with a text that names the
// table of their rows (SELECT * FROM pragma_cipher_settings, ...).
int prepare(sqlite3 *db, const char *sql, int bytes, unsigned flags, sqlite3_stmt **stmt, const char **tail);

// The connection's last error in parts (text.h): SQLite's message, with
// the codec's detail when it has one (which page failed, a wrong
// password); english() is the whole text.
Text errorText(sqlite3 *db);

// Whether an SQL text may carry a key or password: a word or quoted name
// in it holds "key" (KEY, rekey, hexkey, and PRIMARY KEY too), or is
// ATTACH. SQLite's compile errors quote the statement; for such a text,
// show them in general terms only (generalTerms).
bool mayCarryKey(const char *sql);
// SQLite's error message without the part of a statement it quotes: "syntax
// error" for near "...": syntax error, the words before the first colon
// ("unrecognized token", "no such column"), or else the text of the
// result code. The cipher pragmas' texts (which never quote a value) stay.
std::string generalTerms(const std::string &message, int code);

} // namespace tarnel
