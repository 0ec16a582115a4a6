// The main database file of the cipher VFS: every page through the page
// codec, reads of any range served from whole decrypted pages, and the keys
// of a new file settled by whichever connection writes its first page.
#include "vfs_file.h"

#include "layout.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

namespace tarnel {
namespace vfs {

// A new file whose keys are still being derived gets its codec when it is
// first needed to encrypt or decrypt on this thread.
bool haveCodec(FileState &f)
{
    if (!f.codec && f.main.keysLater.valid()) {
        KeysPtr keys = f.main.keysLater.get();
        f.main.keysLater = std::shared_future<KeysPtr>();
        if (keys)
            f.codec = std::make_unique<PageCodec>(keys);
    }
    return f.codec && f.codec->ok();
}

static int authFailure(FileState &f, uint32_t pgno)
{
    if (pgno == 1 && f.main.state != KeyState::Proven) {
        if (f.main.state != KeyState::NotEncrypted)
            f.main.state = KeyState::WrongKey;
        f.lastError = f.main.state == KeyState::NotEncrypted
                          ? "the database is not encrypted"
                          : "wrong key, or the file is not an encrypted database";
        return SQLITE_NOTADB;
    }
    f.lastError = "page " + std::to_string(pgno) + " failed authentication: the file is damaged or was altered";
    sqlite3_log(SQLITE_IOERR_DATA, "tarnel: %s", f.lastError.c_str());
    return SQLITE_IOERR_DATA;
}

// SQLite reads a slice of page 1 at the start of every read transaction
// (the change counter, to learn whether its cache still holds) and the
// header when it opens the file. Decrypting and authenticating the whole
// page for that is most of the cost of a small query, so such slices are
// served from the last page 1 that authenticated while the reserve bytes
// of page 1 on disk, its IV and HMAC, are the ones that page had.
//
// Why this is sound: every write of a page, by this engine or another
// one, in this process or another, draws a fresh random IV, so the bytes
// compared change with every write of page 1. If they are unchanged but
// the rest of the page was altered, the page on disk would no longer
// authenticate under that HMAC; what we return is still the plain text of
// the one page that does authenticate with it. Unauthenticated bytes are
// never returned. Someone who can write the file could put back an older
// authentic page 1 with or without this (the format does not bind a page
// to a version), so nothing is lost there. Writes and truncation through
// this file drop the copy; a read that fails, or a short one, decrypts
// the whole page again.
static void rememberPage1(FileState &f, const uint8_t *cipher, const uint8_t *plain)
{
    const int P = f.pageSize();
    const int R = f.profile->reserve;
    // Short of memory there is no copy, and the next slice is read again.
    f.main.page1Known = detail::attempt([&] {
        f.main.page1.assign(plain, plain + P);
        f.main.page1Tag.assign(cipher + ivOffset(P, R), cipher + P);
    });
}

void forgetPage1(FileState &f)
{
    f.main.page1Known = false;
}

// The keys a new file's connection settles on (derive: the derivation), in
// place of the stand-in ones it had; the copy of page 1 goes with the old.
template <typename Derive>
static int useDerivedKeys(FileState &f, Derive &&derive)
{
    try {
        KeysPtr keys = derive();
        if (!keys)
            return SQLITE_NOMEM;
        auto codec = std::make_unique<PageCodec>(keys);
        if (!codec->ok())
            return SQLITE_NOMEM;
        f.codec = std::move(codec);
        f.main.keysPending = false;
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
static int adoptSalt(FileState &f, const uint8_t *salt)
{
    if (!f.main.unsalted || std::memcmp(salt, f.codec->keys()->salt(), kSaltSize) == 0)
        return SQLITE_OK;
    if (std::memcmp(salt, kSqliteHeader, kSaltSize) == 0) {
        f.main.state = KeyState::NotEncrypted;
        f.main.unsalted.reset();
        return SQLITE_OK;
    }
    return useDerivedKeys(f, [&] { return Keys::derive(*f.main.unsalted, f.codec->keys()->profile(), salt); });
}

// The keys of a file that was empty when it was opened, for the connection
// that writes its first page (or asks for its keys) before any other has:
// a fresh salt.
int deriveOwnKeys(FileState &f)
{
    if (!f.main.keysPending || !f.main.unsalted)
        return SQLITE_OK;
    return useDerivedKeys(f, [&] { return Keys::deriveNew(*f.main.unsalted, f.codec->keys()->profile()); });
}

// Journal and WAL pages are under their database's keys, which change when
// it adopts the salt another connection wrote. A WAL exists only for a
// database whose page 1 is in its file (SQLite writes it there, through a
// rollback journal, when it turns WAL mode on), so the salt is always read
// from the database file. check: look at the database's salt first (a
// read); otherwise (a write) the database's own keys are needed.
int followDatabase(FileState &f, bool check)
{
    FileState *db = f.database;
    if (!db || !db->codec)
        return SQLITE_OK;
    if (check && db->main.unsalted && db->main.lock != SQLITE_LOCK_NONE && db->rawSize() >= db->pageSize()) {
        uint8_t salt[kSaltSize];
        int rc = db->rawRead(salt, kSaltSize, 0);
        if (rc == SQLITE_OK)
            rc = adoptSalt(*db, salt);
        if (rc != SQLITE_OK)
            return rc;
        // Under a shared lock alone the database file holds committed pages.
        if (db->main.lock == SQLITE_LOCK_SHARED)
            db->main.unsalted.reset();
    }
    if (!check) {
        if (int rc = deriveOwnKeys(*db))
            return rc;
    }
    if (f.codec->keys() != db->codec->keys()) {
        try {
            auto codec = std::make_unique<PageCodec>(db->codec->keys());
            if (!codec->ok())
                return SQLITE_NOMEM;
            f.codec = std::move(codec);
        } catch (...) {
            return SQLITE_NOMEM;
        }
    }
    return SQLITE_OK;
}

// At the end of a transaction: a page 1 in the file under this connection's
// own salt is one it wrote and committed (a first transaction that rolled
// back leaves the file empty again), so the salt is fixed.
void keepSaltIfOwn(FileState &f)
{
    uint8_t salt[kSaltSize];
    if (f.rawSize() >= f.pageSize() && f.rawRead(salt, kSaltSize, 0) == SQLITE_OK
        && std::memcmp(salt, f.codec->keys()->salt(), kSaltSize) == 0)
        f.main.unsalted.reset();
}

// Reads and decrypts page pgno into out. SQLITE_IOERR_SHORT_READ with out
// zeroed when the page lies wholly past the end of the file.
static int mainReadPage(FileState &f, uint32_t pgno, uint8_t *out)
{
    const int P = f.pageSize();
    const int64_t off = int64_t(pgno - 1) * P;
    uint8_t *cipher = f.scratchFor(size_t(P));
    int rc = f.rawRead(cipher, P, off);
    if (rc == SQLITE_IOERR_SHORT_READ) {
        const int64_t size = f.rawSize();
        if (size >= 0 && size <= off) {
            std::memset(out, 0, size_t(P));
            return SQLITE_IOERR_SHORT_READ;
        }
        if (f.main.lock == SQLITE_LOCK_NONE) {
            std::memset(out, 0, size_t(P));
            return SQLITE_OK;
        }
        // A file shorter than one page is no database of this profile.
        if (pgno == 1)
            return authFailure(f, pgno);
        f.lastError = "page " + std::to_string(pgno) + " is incomplete: the file was cut short";
        return SQLITE_IOERR_DATA;
    }
    if (rc != SQLITE_OK)
        return rc;
    if (f.main.state != KeyState::NotEncrypted && !haveCodec(f))
        return SQLITE_NOMEM;
    if (pgno == 1 && f.main.unsalted && f.main.lock != SQLITE_LOCK_NONE) {
        if ((rc = adoptSalt(f, cipher)) != SQLITE_OK)
            return rc;
    }
    if (f.main.state == KeyState::NotEncrypted || !f.codec->decrypt(pgno, cipher, out)) {
        if (f.main.lock == SQLITE_LOCK_NONE) {
            // SQLite peeks at the header before it locks or recovers the
            // file; a page 1 that does not read yet is shown as empty.
            std::memset(out, 0, size_t(P));
            return SQLITE_OK;
        }
        return authFailure(f, pgno);
    }
    if (pgno == 1) {
        f.main.state = KeyState::Proven;
        // A committed page 1 (read under a shared lock alone) fixes the salt.
        if (f.main.lock == SQLITE_LOCK_SHARED)
            f.main.unsalted.reset();
        rememberPage1(f, cipher, out);
    }
    return SQLITE_OK;
}

// Copies [pos, pos + size) of page 1 into out from the copy kept, when the
// page on disk still carries its IV and HMAC; false if it must be read.
static bool mainReadPage1Slice(FileState &f, uint8_t *out, int64_t pos, int64_t size)
{
    if (!f.main.page1Known || f.main.writeBehind)
        return false;
    const int P = f.pageSize();
    const int R = int(f.main.page1Tag.size());
    uint8_t tag[256];
    if (R > int(sizeof tag) || f.rawRead(tag, R, ivOffset(P, R)) != SQLITE_OK
        || std::memcmp(tag, f.main.page1Tag.data(), size_t(R)) != 0) {
        forgetPage1(f);
        return false;
    }
    std::memcpy(out, f.main.page1.data() + pos, size_t(size));
    return true;
}

int mainRead(FileState &f, uint8_t *out, int amt, int64_t off)
{
    const int P = f.pageSize();
    if (f.main.writeBehind) {
        if (int rc = f.main.writeBehind->settle(off, amt))
            return rc;
    }
    int result = SQLITE_OK;
    int64_t pos = off;
    const int64_t end = off + amt;
    while (pos < end) {
        const int64_t pageStart = pos - pos % P;
        const uint32_t pgno = uint32_t(pageStart / P + 1);
        const int64_t sliceEnd = std::min(end, pageStart + P);
        const bool whole = pos == pageStart && sliceEnd == pageStart + P;
        if (!whole && pgno == 1 && mainReadPage1Slice(f, out + (pos - off), pos, sliceEnd - pos)) {
            pos = sliceEnd;
            continue;
        }
        uint8_t *dst = whole ? out + (pos - off) : f.plain.data();
        const int rc = mainReadPage(f, pgno, dst);
        if (rc == SQLITE_IOERR_SHORT_READ)
            result = rc;
        else if (rc != SQLITE_OK)
            return rc;
        if (!whole)
            std::memcpy(out + (pos - off), dst + (pos - pageStart), size_t(sliceEnd - pos));
        pos = sliceEnd;
    }
    return result;
}

int mainWrite(FileState &f, const uint8_t *in, int amt, int64_t off)
{
    if (f.main.state == KeyState::NotEncrypted || f.main.state == KeyState::WrongKey)
        return authFailure(f, 1);
    if (int rc = deriveOwnKeys(f))
        return rc;
    const int P = f.pageSize();
    if (off % P != 0 || amt % P != 0) {
        f.lastError = "write not aligned to the page size of an encrypted database";
        return SQLITE_IOERR_WRITE;
    }
    uint8_t *cipher = f.scratchFor(size_t(P));
    for (int done = 0; done < amt; done += P) {
        const uint32_t pgno = uint32_t((off + done) / P + 1);
        const uint8_t *page = in + done;
        if (pgno == 1) {
            forgetPage1(f);
            // The page size and reserve are part of the format: a page 1
            // that names others would make the file unreadable.
            const int size = page[16] << 8 | page[17] << 16;
            if (size != P || page[20] != f.profile->reserve) {
                f.lastError = "an encrypted database needs page size " + std::to_string(P)
                              + " and " + std::to_string(f.profile->reserve)
                              + " reserved bytes per page";
                return SQLITE_IOERR_WRITE;
            }
        }
        if (f.main.writeBehind) {
            if (int rc = f.main.writeBehind->submit(pgno, page, off + done))
                return rc;
            continue;
        }
        if (!haveCodec(f) || !f.codec->encrypt(pgno, page, cipher))
            return SQLITE_IOERR_WRITE;
        const int rc = f.rawWrite(cipher, P, off + done);
        if (rc != SQLITE_OK)
            return rc;
    }
    return SQLITE_OK;
}

// SQLite takes a new database's page size and reserve from the header it
// reads when it opens the file, zeros for an empty one. A file that ATTACH
// creates on an encrypted connection is told the format's values there, as
// nobody else can set them before its first page is written.
void announceFormat(FileState &f, uint8_t *out, int amt, int64_t off, int rc)
{
    if (rc != SQLITE_IOERR_SHORT_READ || off != 0 || amt < 21 || f.rawSize() != 0) {
        f.main.announceFormat = f.rawSize() == 0;
        return;
    }
    const Profile &profile = f.codec->keys()->profile();
    out[16] = uint8_t(profile.pageSize >> 8);
    out[17] = uint8_t(profile.pageSize >> 16);
    out[20] = uint8_t(profile.reserve);
}


static bool sameBytes(const uint8_t *a, const char *b, size_t n)
{
    return std::memcmp(a, b, n) == 0;
}

// Keys a main database file as the thread's request says.
int keyMainFile(FileState &f, KeyRequest &req)
{
    f.kind = Kind::Main;
    f.main.state = KeyState::Unproven;
    const int64_t size = f.rawSize();
    if (size < 0)
        return SQLITE_IOERR_FSTAT;
    uint8_t salt[kSaltSize] = {};
    if (size > 0) {
        const int rc = f.rawRead(salt, kSaltSize, 0);
        if (rc != SQLITE_OK && rc != SQLITE_IOERR_SHORT_READ)
            return rc;
        if (sameBytes(salt, kSqliteHeader, kSaltSize))
            f.main.state = KeyState::NotEncrypted;
    }
    if (!req.keys && req.keysLater.valid() && size > 0)
        req.keys = req.keysLater.get();
    KeysPtr keys;
    if (!req.keys && req.keysLater.valid() && f.main.state != KeyState::NotEncrypted) {
        // A new file: its pages can be gathered before the keys are there.
        f.main.keysLater = req.keysLater;
        f.profile = &Profile::get(req.profile);
        f.plain.resize(size_t(f.pageSize()));
        if (req.writeBehind)
            f.main.writeBehind = std::make_unique<WriteBehind>(req.keysLater, *f.profile, f.real);
        req.matched = true;
        return SQLITE_OK;
    } else if (req.keys && (size == 0 || std::memcmp(req.keys->salt(), salt, kSaltSize) == 0)) {
        keys = req.keys;
    } else if (f.main.state == KeyState::NotEncrypted) {
        keys = Keys::inert(Profile::get(req.profile));
    } else if (req.secret && size == 0 && !req.secret->hasSalt() && !req.writeBehind) {
        // The salt stays open until page 1 is written (see MainState).
        keys = Keys::inert(Profile::get(req.profile));
        f.main.unsalted = req.secret->clone();
        f.main.keysPending = true;
    } else if (req.secret && size == 0) {
        keys = Keys::deriveNew(*req.secret, Profile::get(req.profile));
    } else if (req.secret) {
        // Profiles to try in order; the first whose HMAC opens page 1 wins.
        const ProfileId order[2] = {req.profile == ProfileId::Auto ? ProfileId::V4 : req.profile,
                                    ProfileId::V3};
        const int tries = req.profile == ProfileId::Auto ? 2 : 1;
        for (int i = 0; i < tries; ++i) {
            KeysPtr candidate = Keys::derive(*req.secret, Profile::get(order[i]), salt);
            if (!candidate)
                return SQLITE_NOMEM;
            if (!keys)
                keys = candidate;
            const int P = candidate->profile().pageSize;
            if (size < P)
                continue;
            std::vector<uint8_t> cipher(static_cast<size_t>(P)), plain(static_cast<size_t>(P));
            PageCodec probe(candidate);
            if (f.rawRead(cipher.data(), P, 0) == SQLITE_OK && probe.ok()
                && probe.decrypt(1, cipher.data(), plain.data())) {
                keys = candidate;
                break;
            }
        }
    } else {
        keys = req.keys; // keys of another salt: the file will not read
        f.main.state = f.main.state == KeyState::NotEncrypted ? f.main.state : KeyState::WrongKey;
    }
    if (!keys)
        return SQLITE_NOMEM;
    f.codec = std::make_unique<PageCodec>(keys);
    if (!f.codec->ok())
        return SQLITE_NOMEM;
    f.profile = &keys->profile();
    f.plain.resize(size_t(f.pageSize()));
    if (req.writeBehind) {
        std::promise<KeysPtr> ready;
        ready.set_value(keys);
        f.main.writeBehind = std::make_unique<WriteBehind>(ready.get_future().share(), *f.profile, f.real);
    }
    if (req.secret && f.main.state != KeyState::NotEncrypted && !keys->profile().isCurrentDefaults())
        f.main.migrateSecret = req.secret->clone();
    req.matched = true;
    req.keys = keys;
    return SQLITE_OK;
}

// Keys a database file that a statement attaches, as its plan says.
int openAttached(FileState &f, AttachPlan &plan, const char *name)
{
    if (plan.mode == AttachPlan::Mode::Plain || plan.mode == AttachPlan::Mode::Refuse)
        return SQLITE_OK; // (a refusal never gets here)
    int rc = SQLITE_NOMEM;
    try {
        KeyRequest req(name ? name : "", false);
        req.secret = plan.secret.get();
        req.keys = plan.keys;
        rc = keyMainFile(f, req);
        f.main.migrateSecret.reset(); // cipher_migrate moves the main database only
    } catch (...) {
    }
    if (rc == SQLITE_OK && plan.announceFormat && f.rawSize() == 0)
        f.main.announceFormat = true;
    return rc;
}

} // namespace vfs
} // namespace tarnel
