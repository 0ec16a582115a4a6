// What a thread hands the cipher VFS for the database files it opens: the
// key request of a connection's open, the plan of a statement that attaches
// a file, and the texts told to SQLite; xOpen reads them (handover.cpp).
#pragma once

#include <tarnel/secret.h>
#include <tarnel/settings.h>
#include <tarnel/text.h>

#include <sqlite3.h>

#include <future>
#include <memory>
#include <string>

namespace tarnel {
namespace vfs {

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

// The request of the connection this thread opens, within its
// RequestScope; null outside one.
KeyRequest *handedRequest();
// The plan of the statement that attaches a file on this thread; null
// when there is none.
AttachPlan *handedPlan();

} // namespace vfs
} // namespace tarnel
