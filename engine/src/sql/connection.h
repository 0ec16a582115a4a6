// Opening connections through the cipher VFS: shared by open() and the key
// operations, which need the connection before anything is read from it.
#pragma once

#include "platform/platform.h"

#include <tarnel/connection.h>

#include <string>

namespace tarnel {
namespace detail {

// What a connection's main database is keyed with: a secret, or keys
// derived already; neither for a plain one.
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

// Opens path as the interface's open() does, the key proven by a first
// read (none without a key); errors read "cannot open <path>: <reason>".
Error openProven(const std::string &path, const KeySource &key, const OpenOptions &options, sqlite3 **db,
                 KeysPtr *keys);
// "cannot open <path>: <why>"
Text cannotOpen(const std::string &path, Text why);

// Why this user may not read and write the file, if so: a permission it
// lacks, or a file that nobody may write. Empty when it may do both.
Text accessRefusal(const platform::FileFacts &facts);

} // namespace detail
} // namespace tarnel
