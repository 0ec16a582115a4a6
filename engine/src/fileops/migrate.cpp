// PRAGMA cipher_migrate: moves the main database of a connection, in
// place, from an older profile to version 4's defaults.
//
// The file is rebuilt by the key operations (keyops.cpp: a sibling file
// written through the codec, checked, and renamed over the old one), so
// the path holds the old database or the new one at every instant, and
// rowids, header values (user_version, application_id) and the journal
// mode are kept. The connection then opens the new file under the same
// name and goes on with it: SQLite finds the new page size and schema on
// its next statement, as after another connection's VACUUM.
//
// The rebuild holds the file exclusively, so the connection lets go of it
// first: it must be outside a transaction, and a WAL (which keeps the file
// locked for as long as it is open) is closed by leaving WAL mode; the new
// file is in WAL mode again, and on a failure the old one is put back in
// it. A crash in between leaves the old file whole, in rollback mode.
#include "fileops/migrate.h"

#include "fileops/keyops.h"
#include "sql/queries.h"
#include "vfs/vfs_file.h"

#include <functional>

namespace tarnel {
namespace vfs {

namespace {

// What replaces the file under the connection: its log's words, and the
// key operation (old keys, the connection, the new file's keys out).
struct InPlace {
    const char *what; // "migrate the database to version 4", ...
    std::function<Error(const KeysPtr &, const detail::LiveFile &, KeysPtr *)> replace;
    Text *why = nullptr; // the operation's error, when asked for
};

int failing(const InPlace &how, int code, const char *why)
{
    sqlite3_log(code, "tarnel: cannot %s: %s", how.what, why);
    return code;
}

// The connection's file under the keys of the new file.
int useNewKeys(MainFile &f, const KeysPtr &keys)
{
    if (const int rc = useKeys(f, keys))
        return rc;
    forgetPage1(f);
    f.state = KeyState::Unproven;
    f.migrateSecret.reset();
    f.lastError = Text();
    return SQLITE_OK;
}

// A key given by PRAGMA key meets the file here first: a wrong one
// answers SQLite's code for it, as in SQLCipher.
int proveFirst(MainFile &f, const InPlace &how)
{
    if (f.state != KeyState::Proven && f.owner) {
        if (const Error e = detail::prove(f.owner); e.failed()) {
            if (how.why)
                *how.why = e.text;
            return failing(how, e.code, e.message.c_str());
        }
    }
    return SQLITE_OK;
}

// Replaces the connection's main database by the key operation, and goes
// on with the new file in its place.
int replaceInPlace(MainFile &f, const InPlace &how)
{
    sqlite3 *db = f.owner;
    if (!db || !f.openName)
        return failing(how, SQLITE_MISUSE, "only the main database of a connection can be replaced in place");
    if (!sqlite3_get_autocommit(db))
        return failing(how, SQLITE_MISUSE, "a transaction is open");

    std::string mode;
    if (const Error e = detail::queryText(db, "PRAGMA main.journal_mode", &mode); e.failed())
        return failing(how, e.code, e.message.c_str());
    detail::LiveFile live;
    live.wal = mode == "wal";
    if (live.wal) {
        Error e = detail::queryText(db, "PRAGMA main.journal_mode=DELETE", &mode);
        if (e.ok() && mode != "delete")
            e = Error{SQLITE_BUSY, std::string("another connection has the WAL open")};
        if (e.failed())
            return failing(how, e.code, e.message.c_str());
    }
    bool released = false;
    live.release = [&] {
        releaseReal(f);
        released = true;
    };
    KeysPtr keys;
    const KeysPtr oldKeys = f.codec->keys();
    const Error e = how.replace(oldKeys, live, &keys);
    if (e.failed() && how.why)
        *how.why = e.text;
    int rc = e.code;
    bool usable = true;
    if (released || keys) {
        // The new file in place of the old one (or the old one again, where
        // it had to be closed and was not replaced after all).
        if (const int opened = openRealAgain(f, released)) {
            usable = !released;
            rc = failing(how, opened, "the new file cannot be opened (open the database again)");
        } else if (keys && useNewKeys(f, keys) != SQLITE_OK) {
            rc = failing(how, SQLITE_NOMEM, "out of memory (open the database again)");
        }
        // No page of the old file may be taken for one of the new.
        sqlite3_db_release_memory(db);
    }
    if (e.failed())
        sqlite3_log(e.code, "tarnel: %s", e.message.c_str());
    // The connection back in WAL mode: on the new file, which is in it
    // already, or on the old one, as it was.
    if (live.wal && usable)
        detail::exec(db, "PRAGMA main.journal_mode=WAL");
    // A first read takes the new file's page size and schema, so that
    // what the connection reports (PRAGMA page_size) is the new file's.
    if (keys && usable && rc == SQLITE_OK) {
        if (const Error read = detail::prove(db); read.failed())
            rc = failing(how, read.code, read.message.c_str());
    }
    return rc;
}

int migrateUnguarded(MainFile &f)
{
    InPlace how;
    how.what = "migrate the database to version 4";
    how.replace = [&f](const KeysPtr &oldKeys, const detail::LiveFile &live, KeysPtr *keys) {
        return detail::migrateFile(f.openName, oldKeys, *f.migrateSecret, live, keys);
    };
    if (!ensureCodec(f))
        return SQLITE_NOMEM;
    if (const int rc = proveFirst(f, how))
        return rc;
    if (isCurrentDefaults(f.codec->keys()->profile()))
        return SQLITE_OK;
    if (!f.owner || !f.openName)
        return failing(how, SQLITE_MISUSE, "only the main database of a connection migrates");
    if (!f.migrateSecret)
        return failing(how, SQLITE_MISUSE, "the connection was opened with derived keys, not with the password");
    return replaceInPlace(f, how);
}

int rekeyUnguarded(MainFile &f, const Secret &secret, Text *why)
{
    InPlace how;
    how.what = "re-key the database";
    how.why = why;
    how.replace = [&](const KeysPtr &oldKeys, const detail::LiveFile &live, KeysPtr *keys) {
        return detail::rekeyLiveFile(f.openName, oldKeys, secret, live, keys);
    };
    if (!ensureCodec(f))
        return SQLITE_NOMEM;
    if (const int rc = proveFirst(f, how))
        return rc;
    if (f.state != KeyState::Proven && f.rawSize() == 0) {
        // A new file: it is not written yet, and takes the new key.
        *why = TARNEL_TEXT("tarnel", "the database is empty: give its key with PRAGMA key");
        return SQLITE_MISUSE;
    }
    return replaceInPlace(f, how);
}

} // namespace
} // namespace vfs

namespace detail {

// The pragma answers its result code as a row, out of memory too: caught
// here rather than by xFileControl's wall, which would fail the statement.
int migrateInPlace(vfs::MainFile &f)
{
    try {
        return vfs::migrateUnguarded(f);
    } catch (...) {
        return SQLITE_NOMEM;
    }
}

int rekeyInPlace(vfs::MainFile &f, const Secret &secret, Text *why)
{
    try {
        return vfs::rekeyUnguarded(f, secret, why);
    } catch (...) {
        return SQLITE_NOMEM;
    }
}

} // namespace detail
} // namespace tarnel
