// The keys in use on a main database file and on its side files: a new
// file's keys settled by whichever connection writes its first page, the
// salt adopted that another connection wrote, and the journal and WAL
// following their database's keys.
#include "vfs/vfs_file.h"

#include <tarnel/texts.h>

#include <cstring>
#include <memory>

namespace tarnel {
namespace vfs {

// A new file whose keys are still being derived gets its codec when it is
// first needed to encrypt or decrypt on this thread.
bool ensureCodec(MainFile &f)
{
    if (!f.codec && f.keysLater.valid()) {
        KeysPtr keys = f.keysLater.get();
        f.keysLater = std::shared_future<KeysPtr>();
        if (keys)
            f.codec = std::make_unique<PageCodec>(keys);
    }
    return f.codec && f.codec->ok();
}

int authFailure(MainFile &f, uint32_t pgno)
{
    if (pgno == 1 && f.state != KeyState::Proven) {
        if (f.state != KeyState::NotEncrypted && f.state != KeyState::SaltNeeded)
            f.state = KeyState::WrongKey;
        // What the connection's error adds to SQLite's "file is not a database".
        // A file shorter than the smallest page holds no page at all, under
        // any password.
        const int64_t size = f.rawSize();
        f.lastError = f.state == KeyState::NotEncrypted ? texts::kNotEncrypted
                      : f.state == KeyState::SaltNeeded ? texts::kSaltNeeded
                      : size > 0 && size < kMinPageSize
                          ? Text(TARNEL_TEXT("tarnel", "the file is too short to be a database (%1 bytes)"),
                                 {std::to_string(size)})
                      : f.otherSalt ? Text(TARNEL_TEXT("tarnel", "the file starts with another salt than the one "
                                                                 "given"))
                                    : texts::kWrongPassword;
        return SQLITE_NOTADB;
    }
    f.lastError = Text(texts::kPageFailed, {std::to_string(pgno)});
    sqlite3_log(SQLITE_IOERR_DATA, "tarnel: %s", f.lastError.english().c_str());
    return SQLITE_IOERR_DATA;
}

void forgetPage1(MainFile &f)
{
    f.page1Known = false;
}

int useKeys(MainFile &f, const KeysPtr &keys)
{
    if (!keys)
        return SQLITE_NOMEM;
    auto codec = std::make_unique<PageCodec>(keys);
    if (!codec->ok())
        return SQLITE_NOMEM;
    // Pages handed to the workers are encrypted under the keys they came with.
    if (const int rc = f.dropRuns())
        return rc;
    f.codec = std::move(codec);
    f.profile = keys->profile();
    f.plain.resize(size_t(f.pageSize()));
    // Pages decrypted under the old keys go with them.
    f.readAhead.reset();
    f.forward.reset();
    return SQLITE_OK;
}

// The keys a new file's connection settles on (derive: the derivation), in
// place of the stand-in ones it had; the copy of page 1 goes with the old.
template <typename Derive>
static int useDerivedKeys(MainFile &f, Derive &&derive)
{
    try {
        if (const int rc = useKeys(f, derive()))
            return rc;
        f.keysPending = false;
        forgetPage1(f);
    } catch (...) {
        return SQLITE_NOMEM;
    }
    return SQLITE_OK;
}

// The salt of a file that had none when it was opened, now that the file
// holds one (salt: its first bytes on disk, read under a lock): keys are
// derived from it once, unless they are derived from it already. A plain
// page 1, written by a connection without a key, is reported as such.
int adoptSalt(MainFile &f, const uint8_t *salt)
{
    if (!f.unsalted || std::memcmp(salt, f.codec->keys()->salt(), kSaltSize) == 0)
        return SQLITE_OK;
    // A file with a plaintext header keeps its salt outside: there is
    // nothing in it to adopt.
    if (f.profile.plaintextHeaderSize > 0)
        return SQLITE_OK;
    if (std::memcmp(salt, kSqliteHeader, kSaltSize) == 0) {
        f.state = KeyState::NotEncrypted;
        f.unsalted.reset();
        return SQLITE_OK;
    }
    return useDerivedKeys(f, [&] { return Keys::derive(*f.unsalted, f.codec->keys()->profile(), salt); });
}

// The keys of a file that was empty when it was opened, for the connection
// that writes its first page (or asks for its keys) before any other has:
// a fresh salt.
int deriveOwnKeys(MainFile &f)
{
    if (!f.keysPending || !f.unsalted)
        return SQLITE_OK;
    const int rc = useDerivedKeys(f, [&] { return Keys::deriveNew(*f.unsalted, f.codec->keys()->profile()); });
    // The salt of a file with a plaintext header is not written into it
    // (PRAGMA cipher_salt tells it): it is fixed now.
    if (rc == SQLITE_OK && f.profile.plaintextHeaderSize > 0)
        f.unsalted.reset();
    return rc;
}

// Journal and WAL pages are under their database's keys, which change when
// it adopts the salt another connection wrote. A WAL exists only for a
// database whose page 1 is in its file (SQLite writes it there, through a
// rollback journal, when it turns WAL mode on), so the salt is always read
// from the database file.

// The side file's codec, under the keys its database now has.
static int useDatabaseKeys(SideFile &f, const MainFile &db)
{
    if (f.codec->keys() == db.codec->keys())
        return SQLITE_OK;
    try {
        auto codec = std::make_unique<PageCodec>(db.codec->keys());
        if (!codec->ok())
            return SQLITE_NOMEM;
        f.codec = std::move(codec);
    } catch (...) {
        return SQLITE_NOMEM;
    }
    return SQLITE_OK;
}

// Before a read: the database adopts the salt its file holds, if it has
// none yet.
int followDatabaseToRead(SideFile &f)
{
    MainFile *db = f.database;
    if (!db || !db->codec)
        return SQLITE_OK;
    if (db->unsalted && db->lock != SQLITE_LOCK_NONE && db->rawSize() >= db->pageSize()) {
        uint8_t salt[kSaltSize];
        int rc = db->rawRead(salt, kSaltSize, 0);
        if (rc == SQLITE_OK)
            rc = adoptSalt(*db, salt);
        if (rc != SQLITE_OK)
            return rc;
        // Under a shared lock alone the database file holds committed pages.
        if (db->lock == SQLITE_LOCK_SHARED)
            db->unsalted.reset();
    }
    return useDatabaseKeys(f, *db);
}

// Before a write: the database's own keys, derived now if it is a new file
// still waiting for them.
int followDatabaseToWrite(SideFile &f)
{
    MainFile *db = f.database;
    if (!db || !db->codec)
        return SQLITE_OK;
    if (int rc = deriveOwnKeys(*db))
        return rc;
    return useDatabaseKeys(f, *db);
}

} // namespace vfs
} // namespace tarnel
