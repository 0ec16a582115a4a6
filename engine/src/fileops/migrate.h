// Moving a database to version 4's defaults (PRAGMA cipher_migrate), and
// copying one into another (sqlcipher_export): the SQL of SQLCipher's
// route between profiles, on every connection of the engine.
#pragma once

#include <tarnel/tarnel.h>

#include <functional>

namespace tarnel {
namespace detail {

// The connection that has the file open while it is migrated.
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

// Makes sqlcipher_export() known to the connection.
int registerExport(sqlite3 *db);

} // namespace detail
} // namespace tarnel
