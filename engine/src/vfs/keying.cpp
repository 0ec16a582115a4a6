// Keying a main database file as it opens: from the thread's request or a
// statement's attach plan, by the file's salt, the settings told or found,
// or keys another connection holds; again after a failed PRAGMA key; and the
// side files it admits only once its keys are proven.
#include "vfs/vfs_file.h"

#include "format/keyshare.h"
#include "format/layout.h"
#include "format/probe.h"

#include <tarnel/texts.h>

#include <algorithm>
#include <cstring>
#include <future>
#include <memory>
#include <vector>

namespace tarnel {
namespace vfs {

namespace {
// The plaintext header that files which keep one use (iOS's), when only
// the salt is told.
constexpr int kCommonPlaintextHeader = 32;
} // namespace

static bool sameBytes(const uint8_t *a, const char *b, size_t n)
{
    return std::memcmp(a, b, n) == 0;
}

// A new file's keys: from the salt told, or the raw key's own, or a fresh one.
static KeysPtr newFileKeys(const Secret &secret, const CipherOptions &told, const CipherSettings &profile)
{
    return told.salt && !secret.hasSalt() ? Keys::derive(secret, profile, told.salt->data())
                                          : Keys::deriveNew(secret, profile);
}

// Whether page 1 (head, headSize bytes of it) starts as a plain SQLite
// database but its b-tree page does not: a file that keeps its header in the
// clear (a plaintext header) and encrypts the rest. The b-tree page header
// of a plain page 1 is checked whole (type, first freeblock, cell count,
// start of the cell content, fragmented bytes), so that cipher text passes
// for it only by a rare chance.
static bool headerInClear(const uint8_t *head, int64_t headSize)
{
    constexpr int kBtreeHeader = 100, kInteriorHeaderSize = 12;
    if (headSize < kBtreeHeader + kInteriorHeaderSize || std::memcmp(head, kSqliteHeader, kSaltSize) != 0)
        return false;
    const int pageSize = headerPageSize(head);
    return !isPageSize(pageSize) || !plausibleBtreeHeader(head, pageSize, headerReserve(head));
}

// Keys that another connection holds for this password, settings told and
// salt, when page 1 (in head) authenticates under them; else null, and the
// password goes the way of any other.
static KeysPtr sharedKeys(const Secret &secret, const CipherOptions &told, const uint8_t *salt,
                          const std::vector<uint8_t> &head)
{
    KeysPtr keys = keyshare::find(secret, told, salt);
    if (!keys || int(head.size()) < keys->profile().pageSize)
        return nullptr;
    PageCodec codec(keys);
    std::vector<uint8_t> page(size_t(keys->profile().pageSize));
    return codec.ok() && codec.decrypt(1, head.data(), page.data()) ? keys : nullptr;
}

// Keys a main database file as the thread's request says.
int keyMainFile(MainFile &f, KeyRequest &req)
{
    f.state = KeyState::Unproven;
    const int64_t size = f.rawSize();
    if (size < 0)
        return SQLITE_IOERR_FSTAT;
    const CipherOptions &told = req.cipher;
    const CipherSettings newProfile = told.forNewFile();
    // The start of the file: the salt, or the header of a plain file or of
    // one that keeps it in the clear.
    std::vector<uint8_t> head(size_t(std::min<int64_t>(size, kMaxPageSize)));
    uint8_t salt[kSaltSize] = {};
    if (size > 0) {
        const int rc = f.rawRead(head.data(), int(head.size()), 0);
        if (rc != SQLITE_OK && rc != SQLITE_IOERR_SHORT_READ)
            return rc;
        std::memcpy(salt, head.data(), std::min<size_t>(kSaltSize, head.size()));
        if (sameBytes(salt, kSqliteHeader, kSaltSize))
            f.state = KeyState::NotEncrypted;
    }
    // A plaintext header: the salt is not in the file, and must be told
    // (or come with a raw key). Keys made for such a file are its own.
    const bool inClear = f.state == KeyState::NotEncrypted
                         && (told.plaintextHeaderSize.value_or(0) > 0 || told.salt || headerInClear(head.data(), size)
                             || (req.keys && req.keys->profile().plaintextHeaderSize > 0));
    if (inClear) {
        const bool saltKnown = told.salt || (req.secret && req.secret->hasSalt()) || req.keys;
        f.state = saltKnown ? KeyState::Unproven : KeyState::SaltNeeded;
        if (told.salt)
            std::memcpy(salt, told.salt->data(), kSaltSize);
    }
    CipherOptions probing = told;
    if (inClear && !probing.plaintextHeaderSize)
        probing.plaintextHeaderSize = kCommonPlaintextHeader;
    if (!req.keys && req.keysLater.valid() && size > 0)
        req.keys = req.keysLater.get();
    KeysPtr keys;
    if (!req.keys && req.keysLater.valid() && f.state != KeyState::NotEncrypted) {
        // A new file: its pages can be gathered before the keys are there.
        f.keysLater = req.keysLater;
        f.profile = newProfile;
        f.plain.resize(size_t(f.pageSize()));
        if (req.writeBehind)
            f.writeBehind = std::make_unique<WriteBehind>(req.keysLater, f.profile, f.real);
        req.matched = true;
        return SQLITE_OK;
    } else if (req.keys && (size == 0 || (inClear && f.state == KeyState::Unproven)
                            || std::memcmp(req.keys->salt(), salt, kSaltSize) == 0)) {
        keys = req.keys;
    } else if (f.state == KeyState::NotEncrypted || f.state == KeyState::SaltNeeded) {
        keys = Keys::inert(newProfile);
    } else if (told.salt && size > 0 && std::memcmp(told.salt->data(), salt, kSaltSize) != 0) {
        // As in SQLCipher, a salt given is the salt: a file that holds
        // another does not open with it.
        keys = Keys::inert(newProfile);
        f.state = KeyState::WrongKey;
        f.otherSalt = true;
    } else if (req.secret && size == 0 && !req.secret->hasSalt() && !told.salt && !req.writeBehind) {
        // The salt stays open until page 1 is written (see MainFile::unsalted).
        keys = Keys::inert(newProfile);
        f.unsalted = req.secret->clone();
        f.keysPending = true;
    } else if (req.secret && size == 0) {
        keys = newFileKeys(*req.secret, told, newProfile);
    } else if (req.secret && (keys = sharedKeys(*req.secret, probing, salt, head))) {
        // Held by another connection: nothing derived.
    } else if (req.secret) {
        ProbeResult found = probeSettings(*req.secret, probing, head.data(), int(head.size()), salt);
        if (!found.keys && !found.noMemory) {
            // Page 1 may be torn beside the hot journal or the WAL that
            // holds its image (the salt at its start, unless the file keeps
            // its header in the clear).
            std::vector<uint8_t> page1 = journalPage1(f.realVfs, f.openName);
            if (page1.empty())
                page1 = walPage1(f.realVfs, f.openName);
            if (page1.size() >= kSaltSize) {
                ProbeResult fromJournal = probeSettings(*req.secret, probing, page1.data(), int(page1.size()),
                                                        inClear ? salt : page1.data());
                if (fromJournal.keys || fromJournal.noMemory)
                    found = fromJournal;
            }
        }
        if (found.noMemory)
            return SQLITE_NOMEM;
        keys = found.keys ? keyshare::share(found.keys, *req.secret, probing) : found.firstTry;
    } else {
        keys = req.keys; // keys of another salt: the file will not read
        f.state = f.state == KeyState::NotEncrypted ? f.state : KeyState::WrongKey;
    }
    if (const int rc = useKeys(f, keys))
        return rc;
    if (req.writeBehind)
        f.writeBehind = std::make_unique<WriteBehind>(keysNow(keys), f.profile, f.real);
    if (req.secret && f.state != KeyState::NotEncrypted && !isCurrentDefaults(keys->profile()))
        f.migrateSecret = req.secret->clone();
    req.matched = true;
    req.keys = keys;
    return SQLITE_OK;
}

int keyAgain(MainFile &f, const Secret &secret)
{
    KeyRequest req(f.openName ? f.openName : "");
    req.secret = &secret;
    req.cipher = *f.keyedByPragma;
    f.otherSalt = false;
    f.lastError = Text();
    f.unsalted.reset();
    f.keysPending = false;
    f.migrateSecret.reset();
    f.keysLater = std::shared_future<KeysPtr>();
    forgetPage1(f);
    return keyMainFile(f, req);
}

// Whether page 1 on disk authenticates under the file's keys; *rc an error
// of the read. It proves the keys as a read of page 1 would.
static bool page1Opens(MainFile &f, int *rc)
{
    const int P = f.pageSize();
    uint8_t *cipher = f.scratchFor(size_t(P));
    *rc = f.rawRead(cipher, P, 0);
    if (*rc == SQLITE_IOERR_SHORT_READ)
        *rc = SQLITE_OK;
    else if (*rc == SQLITE_OK && f.unsalted)
        *rc = adoptSalt(f, cipher);
    if (*rc != SQLITE_OK || f.state == KeyState::NotEncrypted || f.rawSize() < P)
        return false;
    if (!ensureCodec(f)) {
        *rc = SQLITE_NOMEM;
        return false;
    }
    if (!f.codec->decrypt(1, cipher, f.plain.data()))
        return false;
    f.state = KeyState::Proven;
    return true;
}

int admitSideFile(MainFile &db, SideFile &side, int flags)
{
    const bool wal = (flags & SQLITE_OPEN_WAL) != 0;
    const int64_t size = db.state == KeyState::Unproven ? db.rawSize() : 0;
    if (size < 0)
        return SQLITE_IOERR_FSTAT;
    // A new file has nothing to prove. A page 1 that does not authenticate
    // may be torn: the side file then holds its image, and its first record
    // proves the keys as well.
    if (size > 0) {
        int rc = SQLITE_OK;
        bool proven = page1Opens(db, &rc);
        if (rc != SQLITE_OK)
            return rc;
        if (!proven && db.state == KeyState::Unproven) {
            if (!ensureCodec(db))
                return SQLITE_NOMEM;
            proven = wal ? walProvesKeys(static_cast<WalFile &>(side), *db.codec)
                         : journalProvesKeys(static_cast<JournalFile &>(side), *db.codec);
        }
        if (!proven)
            return authFailure(db, 1);
    } else if (db.state != KeyState::Proven && db.state != KeyState::Unproven) {
        return authFailure(db, 1);
    }
    // The pager opens a hot journal for its playback read-write, without
    // creating it; every other journal it opens is new, or read only to see
    // whether it is hot.
    if (wal || (flags & (SQLITE_OPEN_CREATE | SQLITE_OPEN_READONLY)))
        return SQLITE_OK;
    if (!ensureCodec(db))
        return SQLITE_NOMEM;
    Text why;
    const int rc = checkHotJournal(static_cast<JournalFile &>(side), *db.codec, &why);
    if (rc != SQLITE_OK) {
        db.lastError = why;
        sqlite3_log(rc, "tarnel: %s", why.english().c_str());
    }
    return rc;
}

bool plainDatabaseFile(sqlite3_file *lower)
{
    constexpr int kHeadBytes = 112; // SQLite's header and the largest b-tree page header
    sqlite3_int64 size = 0;
    uint8_t head[kHeadBytes] = {};
    if (lower->pMethods->xFileSize(lower, &size) != SQLITE_OK || size < kSaltSize)
        return true;
    const int n = int(std::min<sqlite3_int64>(size, kHeadBytes));
    if (lower->pMethods->xRead(lower, head, n, 0) != SQLITE_OK)
        return true;
    return sameBytes(head, kSqliteHeader, kSaltSize) && !headerInClear(head, n);
}

// Keys a database file that a statement attaches, as its plan says.
int openAttached(MainFile &f, AttachPlan &plan, const char *name)
{
    int rc = SQLITE_NOMEM;
    try {
        KeyRequest req(name ? name : "");
        req.secret = plan.secret.get();
        req.keys = plan.keys;
        rc = keyMainFile(f, req);
        f.migrateSecret.reset(); // cipher_migrate moves the main database only
    } catch (...) {
    }
    if (rc == SQLITE_OK && plan.announceFormat && f.rawSize() == 0)
        f.announceFormat = true;
    return rc;
}

} // namespace vfs
} // namespace tarnel
