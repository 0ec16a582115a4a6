// tarnel: encrypted SQLite databases in the "sqlcipher" file format, on the
// system's own SQLite and OpenSSL. No Qt, no global key state.
//
// Opening. open() gives an ordinary sqlite3 connection; with a secret or
// derived keys its main database is encrypted, and everything SQLite writes
// for it (journal, WAL, temporary files) is encrypted too. The secret is a
// passphrase, or a raw key written x'<64 hex>' or x'<96 hex>' (key, salt).
// A new or empty file is created with the settings told (settings.h; the
// current format unless told otherwise); an existing one is read with the
// settings told, the rest found: SQLCipher's default profiles at any page
// size, current format first. A new file
// gets its salt when its first page is written: connections that opened it
// empty with the same secret (a passphrase, or a raw key without salt) all
// take the salt of the one that writes first, and keep the secret until
// then; each derives its keys once, when it writes first or finds the salt.
// A raw key with its salt keeps that salt.
//
//     tarnel::Secret secret(pass.data(), pass.size());
//     sqlite3 *db = nullptr;
//     if (tarnel::Error e = tarnel::open(path, &secret, {}, &db)) ... e.message
//     ... sqlite3_exec(db, ...) ...
//     sqlite3_close(db);
//
// Attached files. A connection's ATTACH keys the file as its KEY says (a
// secret; '' for a plain file; none or NULL for the main database's keys),
// and VACUUM INTO writes its copy under the main database's keys; see
// attach.cpp.
//
// Key operations. encryptFile, decryptFile and rekeyFile replace the file
// at a path with its encrypted, decrypted or re-keyed form. They are
// atomic (the path holds the old database or the new one at every instant,
// crash or not), keep everything (rows and rowids, header values, journal
// mode, data still in a WAL), leave nothing beside the file, and refuse
// with the file untouched when they cannot do their work. They refuse a
// database another connection holds; a connection that waits for the old
// file meanwhile fails on it afterwards, and has to open the file again.
//
// One error comes after the work is done: SQLITE_IOERR_DIR_FSYNC says that
// the file was replaced (and *keys set), but that its directory could not
// be flushed, so that a crash may still bring back the old file.
//
// Errors come as an Error: SQLite's result code and a one-line English text
// that says what happened and to which file, also in parts (text.h) for a
// program that translates it. No function prints. What SQLite's error log
// (sqlite3_log, SQLITE_CONFIG_LOG) receives from the engine: a page that
// fails authentication, an SQLite older than the engine needs, a
// cipher_migrate or PRAGMA rekey that fails. No text holds a secret.
#pragma once

#include "secret.h"
#include "text.h"
#include "texts.h"

#include <sqlite3.h>

#include <string>

namespace tarnel {

struct Error {
    Error() = default;
    Error(int code, Text text) : code(code), message(text.english()), text(std::move(text)) {}

    int code = SQLITE_OK;
    std::string message; // text in English
    Text text;
    bool failed() const { return code != SQLITE_OK; }
    bool ok() const { return code == SQLITE_OK; }
};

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

struct OperationOptions {
    int busyTimeoutMs = 0; // how long to wait for other connections' locks
    // Settings told: of the new file for an encrypt (version 4's defaults
    // unless told), of the file for a decrypt or a re-key (the rest is found).
    CipherOptions cipher;
};

// Encrypts the plain database (or empty file) at path under secret, in the
// settings told (the current format unless told). *keys (if asked for) are
// the new file's keys.
Error encryptFile(const std::string &path, const Secret &secret, const OperationOptions &options = {},
                  KeysPtr *keys = nullptr);
// Removes the encryption of the database at path.
Error decryptFile(const std::string &path, const Secret &secret, const OperationOptions &options = {});
// Gives the encrypted database at path a new secret and a fresh salt; its
// settings stay, page size and reserve included (and the salt of a file
// that keeps it outside). The old key comes as a secret or as keys derived already.
Error rekeyFile(const std::string &path, const Secret &oldSecret, const Secret &newSecret,
                const OperationOptions &options = {}, KeysPtr *keys = nullptr);
Error rekeyFile(const std::string &path, const KeysPtr &oldKeys, const Secret &newSecret,
                const OperationOptions &options = {}, KeysPtr *keys = nullptr);

} // namespace tarnel
