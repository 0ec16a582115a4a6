// The "tarnel" VFS: a shim over SQLite's default VFS that encrypts and
// authenticates every page on its way to and from the disk.
//
// What each file opened through it becomes:
//
//   main database   keyed when the thread has asked for it (KeyRequest, in a
//                   RequestScope) just before SQLite opens it, or as the
//                   thread's AttachPlan says for a file that a statement
//                   attaches; refused when neither asked for it. Pages go
//                   through the page codec; reads of any range are served
//                   from whole decrypted pages.
//   rollback journal, WAL
//                   keyed when their database is, which they find through
//                   a file control that only the database files of this VFS
//                   answer; refused when their database does not answer.
//                   Page images are encrypted like database pages (HMAC
//                   over the database page number), and the checksums
//                   SQLite keeps in these files are translated so that on
//                   disk they cover the ciphertext, as SQLCipher's format
//                   has it: a hot journal or WAL left by either engine is
//                   recovered by the other.
//   temporary files (temp database, statement journals, sorter files, the
//                   copy an in-place VACUUM builds)
//                   always encrypted, with a random key kept in memory.
//
// Files and keys belong to one connection; nothing here is global but the
// registration itself and what each thread hands over for its opens.
#pragma once

#include "format/keys.h"

#include <tarnel/texts.h>

#include <sqlite3.h>

#include <future>
#include <memory>
#include <string>

namespace tarnel {
namespace vfs {

extern const char kName[]; // "tarnel"

// Registers the VFS once per process (not as the default) over SQLite's
// default VFS, or over the VFS named below, registered already (another
// cipher VFS of its own); *name (if asked for) is the name to open with.
// SQLITE_OK or an error.
int ensureRegistered(const std::string &below = std::string(), const char **name = nullptr);

// Full pathname as SQLite hands it to xOpen for the given path (through
// the VFS named below, or the default).
std::string fullPathname(const std::string &path, const std::string &below = std::string());
// The same through the VFS that connection db opened its main database with.
std::string fullPathname(sqlite3 *db, const std::string &path);

// How the next main database file that this thread opens with the path is
// keyed, while a RequestScope hands it to the VFS.
struct KeyRequest {
    std::string path;              // fullPathname() of the file
    const Secret *secret = nullptr; // derive from the file's salt (or a fresh one)
    KeysPtr keys;                  // or use these, when their salt is the file's
    std::shared_future<KeysPtr> keysLater; // or, for a new empty file, these once they
                                   // are derived: work that needs no key goes on meanwhile
    CipherOptions cipher;          // the settings told (the rest is found, or defaulted)
    bool writeBehind = false;      // encrypt page writes on worker threads (a new file
                                   // that only this connection uses, flushed later)
    bool matched = false;          // set when the file was opened under this request

    explicit KeyRequest(std::string fullPath);
    bool keyed() const { return secret || keys || keysLater.valid(); }
    KeyRequest(const KeyRequest &) = delete;
    KeyRequest &operator=(const KeyRequest &) = delete;
};

// Hands the request to the VFS for the opens of this thread within the
// scope (the one before it comes back at the end). std::bad_alloc when the
// thread's slot cannot be made.
class RequestScope {
public:
    explicit RequestScope(KeyRequest &request);
    ~RequestScope();
    RequestScope(const RequestScope &) = delete;
    RequestScope &operator=(const RequestScope &) = delete;

private:
    KeyRequest *m_previous = nullptr;
};

// How the main database file that a statement attaches (an ATTACH, or the
// ATTACH inside VACUUM INTO) is keyed, when this thread opens it outside a
// request. Each connection's statement inspection makes the plan as the
// statement starts; it keys one file, the one it names, and ends with its
// statement. A database file opened with neither a request nor a plan is
// refused, so that no file is left plain by a path nobody checked.
struct AttachPlan {
    enum class Mode { Plain, Keys, Secret, Refuse };
    Mode mode = Mode::Refuse;
    sqlite3 *db = nullptr;          // the connection running the statement
    sqlite3_stmt *stmt = nullptr;   // the statement
    bool vacuum = false;            // a VACUUM INTO (else an ATTACH)
    std::string path;               // fullPathname() of the file; empty: the first the
                                    // statement opens (a name only an expression gives)
    bool used = false;              // a file was opened under it
    KeysPtr keys;                   // Keys: these (a new file takes their salt)
    std::unique_ptr<Secret> secret; // Secret: derive from it
    bool announceFormat = false;    // a new file learns the format's page size and
                                    // reserve when SQLite reads its (empty) header
    Text refusal;                   // Refuse: why
};

// Replaces the thread's plan (null: none). A plan that refuses fails its
// statement before SQLite opens a file through any VFS: until the statement
// ends, its connection allows no attached database; the reason is kept for
// errorText().
void planAttach(std::unique_ptr<AttachPlan> plan);
// The end of a statement, success or not: its plan ends, and its
// connection's limit of attached databases is as before.
void endStatement(sqlite3_stmt *stmt);
// The text for the failure of the last statement of db that a plan
// refused, once; empty if there is none.
Text takeAttachRefusal(sqlite3 *db);

// A text the VFS gives SQLite as the message of an error (a cipher
// pragma's refusal), in English as SQLite takes it (sqlite3_mprintf's
// memory); the thread keeps the text in parts until the next one.
char *tellSqlite(const Text &text);
// The message SQLite shows, in parts: the text the thread last told it if
// that is the message, else SQLite's own words, verbatim.
Text messageInParts(const char *message);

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
