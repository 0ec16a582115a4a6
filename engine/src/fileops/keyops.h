// The key operations' entries for replacing a file that a connection has
// open (PRAGMA cipher_migrate and rekey, migrate.cpp).
#pragma once

#include <tarnel/error.h>
#include <tarnel/secret.h>

#include <functional>
#include <string>

namespace tarnel {
namespace detail {

// The connection that has the file open while it is replaced.
struct LiveFile {
    bool wal = false;              // the file was in WAL mode: so is the new one
    std::function<void()> release; // closes its file, where an open file cannot be replaced
};

// Replaces the database at path (under oldKeys) with its copy in version
// 4's defaults, keyed from secret, as the key operations replace a file.
// *keys are the new file's keys once it is in place.
Error migrateFile(const std::string &path, const KeysPtr &oldKeys, const Secret &secret, const LiveFile &live,
                  KeysPtr *keys);

// Replaces the database at path (under oldKeys) with its copy under
// secret and a fresh salt, its settings kept, as rekeyFile does, while
// the connection live has it open (PRAGMA rekey).
Error rekeyLiveFile(const std::string &path, const KeysPtr &oldKeys, const Secret &secret, const LiveFile &live,
                    KeysPtr *keys);

} // namespace detail
} // namespace tarnel
