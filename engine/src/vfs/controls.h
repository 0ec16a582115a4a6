// The engine's own file controls on a database file of the cipher VFS, and
// what they answer: how a connection, or a side file, learns the state of
// its main database.
#pragma once

#include <tarnel/secret.h>
#include <tarnel/text.h>

#include <sqlite3.h>

namespace tarnel {
namespace vfs {

enum class KeyState {
    Plain,        // not keyed: bytes pass unchanged
    Unproven,     // keyed, page 1 not yet read with the key
    Proven,       // page 1 authenticated
    NotEncrypted, // keyed, but the file is a plain SQLite database
    WrongKey,     // keyed, page 1 does not authenticate
    SaltNeeded,   // keyed, but the file keeps a plaintext header and its salt elsewhere
};

// What the VFS knows of a main database file, through sqlite3_file_control
// with kFileControlInfo on an open connection.
struct FileInfo {
    KeyState state = KeyState::Plain;
    KeysPtr keys;
    sqlite3_file *raw = nullptr; // the file below the codec, for whole-file transforms
    Text lastError;              // detail of the last failure the codec saw
    bool takeError = false;      // in: clear the detail once read
    bool needKeys = false;       // in: the keys are used (a new file's are derived now)
    bool takeLayout = false;     // in: ask whether a new file's settings were changed
    bool layoutPending = false;  // out: they were, by a pragma, since last asked
};

// The engine's own file controls (sqlite3_file_control op codes), all of
// them: far above SQLite's SQLITE_FCNTL_* numbers, "tn" in the high half.
//   kFileControlInfo      what the VFS knows of a main database file.
//                         arg: FileInfo*
//   kFileControlOwner     tells a main database file the connection it
//                         belongs to, for the cipher pragmas that work on
//                         the connection (cipher_migrate). arg: sqlite3*
//   kFileControlDatabase  a side file asks the file of its database whether
//                         it is one of this VFS, and how it is keyed.
//                         arg: DatabaseAnswer* (vfs_file.h)
constexpr int kFileControlInfo = 0x746e0001;
constexpr int kFileControlOwner = 0x746e0002;
constexpr int kFileControlDatabase = 0x746e0003;

} // namespace vfs
} // namespace tarnel
