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
//     if (const tarnel::Error e = tarnel::open(path, &secret, {}, &db); e.failed())
//         ... e.message ...
//     ... sqlite3_exec(db, ...) ...
//     sqlite3_close(db);
//
// Attached files. A connection's ATTACH keys the file as its KEY says (a
// secret; '' for a plain file; none or NULL for the main database's keys),
// and VACUUM INTO writes its copy under the main database's keys; see
// src/sql/attach.cpp.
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
// Errors come as an Error (error.h): SQLite's result code and a one-line English text
// that says what happened and to which file, also in parts (text.h) for a
// program that translates it. No function prints. What SQLite's error log
// (sqlite3_log, SQLITE_CONFIG_LOG) receives from the engine: a page that
// fails authentication, an SQLite older than the engine needs, a
// cipher_migrate or PRAGMA rekey that fails. No text holds a secret.
#pragma once

// The interface in one: each part has a header of its own.
#include "connection.h" // open(), keysOf(), prepare(), errorText(), ...
#include "error.h"      // Error
#include "keyops.h"     // encryptFile(), decryptFile(), rekeyFile()
#include "secret.h"     // Secret, KeysPtr, secureWipe()
#include "settings.h"   // CipherSettings, CipherOptions, the profiles
#include "text.h"       // Text: a text in parts, for translation
#include "texts.h"      // the texts a program tells apart
