// The main database file of the cipher VFS: every page through the page
// codec, reads of any range served from whole decrypted pages, and the keys
// of a new file settled by whichever connection writes its first page.
#include "vfs/vfs_file.h"

#include "base/boundary.h"
#include "format/keyshare.h"
#include "format/layout.h"
#include "format/probe.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

namespace tarnel {
namespace vfs {

namespace {
// The plaintext header that files which keep one use (iOS's), when only
// the salt is told.
constexpr int kCommonPlaintextHeader = 32;
} // namespace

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

static int authFailure(MainFile &f, uint32_t pgno)
{
    if (pgno == 1 && f.state != KeyState::Proven) {
        if (f.state != KeyState::NotEncrypted && f.state != KeyState::SaltNeeded)
            f.state = KeyState::WrongKey;
        // What the connection's error adds to SQLite's "file is not a database".
        f.lastError = f.state == KeyState::NotEncrypted ? texts::kNotEncrypted
                      : f.state == KeyState::SaltNeeded ? texts::kSaltNeeded
                      : f.otherSalt ? Text(TARNEL_TEXT("tarnel", "the file starts with another salt than the one "
                                                                 "given"))
                                    : texts::kWrongPassword;
        return SQLITE_NOTADB;
    }
    f.lastError = Text(texts::kPageFailed, {std::to_string(pgno)});
    sqlite3_log(SQLITE_IOERR_DATA, "tarnel: %s", f.lastError.english().c_str());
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
static void rememberPage1(MainFile &f, const uint8_t *cipher, const uint8_t *plain)
{
    const int P = f.pageSize();
    const int R = f.profile.usedReserve();
    // Short of memory there is no copy, and the next slice is read again.
    f.page1Known = detail::attempt([&] {
        f.page1.assign(plain, plain + P);
        f.page1Tag.assign(cipher + ivOffset(P, R), cipher + P);
    });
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
static int adoptSalt(MainFile &f, const uint8_t *salt)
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

// At the end of a transaction: a page 1 in the file under this connection's
// own salt is one it wrote and committed (a first transaction that rolled
// back leaves the file empty again), so the salt is fixed.
static void keepSaltIfOwn(MainFile &f)
{
    uint8_t salt[kSaltSize];
    if (f.rawSize() >= f.pageSize() && f.rawRead(salt, kSaltSize, 0) == SQLITE_OK
        && std::memcmp(salt, f.codec->keys()->salt(), kSaltSize) == 0)
        f.unsalted.reset();
}

// Reads and decrypts page pgno into out. SQLITE_IOERR_SHORT_READ with out
// zeroed when the page lies wholly past the end of the file.
static int readPage(MainFile &f, uint32_t pgno, uint8_t *out)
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
        if (f.lock == SQLITE_LOCK_NONE) {
            std::memset(out, 0, size_t(P));
            return SQLITE_OK;
        }
        // A file shorter than one page is no database of this profile.
        if (pgno == 1)
            return authFailure(f, pgno);
        f.lastError = Text(TARNEL_TEXT("tarnel", "page %1 is incomplete: the file was cut short"),
                           {std::to_string(pgno)});
        return SQLITE_IOERR_DATA;
    }
    if (rc != SQLITE_OK)
        return rc;
    if (f.state != KeyState::NotEncrypted && !ensureCodec(f))
        return SQLITE_NOMEM;
    if (pgno == 1 && f.unsalted && f.lock != SQLITE_LOCK_NONE) {
        if ((rc = adoptSalt(f, cipher)) != SQLITE_OK)
            return rc;
    }
    if (f.state == KeyState::NotEncrypted || !f.codec->decrypt(pgno, cipher, out)) {
        if (f.lock == SQLITE_LOCK_NONE) {
            // SQLite peeks at the header before it locks or recovers the
            // file; a page 1 that does not read yet is shown as empty.
            std::memset(out, 0, size_t(P));
            return SQLITE_OK;
        }
        return authFailure(f, pgno);
    }
    if (pgno == 1) {
        f.state = KeyState::Proven;
        // A committed page 1 (read under a shared lock alone) fixes the salt.
        if (f.lock == SQLITE_LOCK_SHARED)
            f.unsalted.reset();
        rememberPage1(f, cipher, out);
    }
    return SQLITE_OK;
}

// Copies [pos, pos + size) of page 1 into out from the copy kept, when the
// page on disk still carries its IV and HMAC; false if it must be read.
static bool readPage1Slice(MainFile &f, uint8_t *out, int64_t pos, int64_t size)
{
    if (!f.page1Known || f.writeBehind)
        return false;
    const int P = f.pageSize();
    const int R = int(f.page1Tag.size());
    uint8_t tag[256];
    if (R > int(sizeof tag) || f.rawRead(tag, R, ivOffset(P, R)) != SQLITE_OK
        || std::memcmp(tag, f.page1Tag.data(), size_t(R)) != 0) {
        forgetPage1(f);
        return false;
    }
    std::memcpy(out, f.page1.data() + pos, size_t(size));
    return true;
}

// Whether SQLite's reads of pages of this file may be served decrypted
// ahead: an existing encrypted file whose keys are proven and fixed, read
// under a lock.
static bool readsAhead(const MainFile &f)
{
    return f.state == KeyState::Proven && f.lock != SQLITE_LOCK_NONE && !f.writeBehind && !f.unsalted
           && !f.keysPending && !f.readAheadFailed && f.codec;
}

// A whole page (not page 1) through the window of a forward scan: served
// from it when it holds the page, and counted, so that the window reads on.
static int readAhead(MainFile &f, uint32_t pgno, uint8_t *out)
{
    if (f.readAhead && f.readAhead->keys() != f.codec->keys())
        f.readAhead.reset();
    const bool served = f.readAhead && f.readAhead->take(pgno, out);
    const int rc = served ? SQLITE_OK : readPage(f, pgno, out);
    const int run = f.forward.note(pgno);
    if (rc != SQLITE_OK || run < ForwardRun::kToStart)
        return rc;
    if (!f.readAhead) {
        try {
            f.readAhead = std::make_unique<ReadAhead>(f.codec->keys(), f.pageSize());
        } catch (...) {
            f.readAheadFailed = true;
            return rc;
        }
    }
    f.readAhead->advance(pgno, run, f.real);
    return rc;
}

static int readPages(MainFile &f, uint8_t *out, int amt, int64_t off)
{
    const int P = f.pageSize();
    if (amt == P && off % P == 0 && off > 0 && readsAhead(f))
        return readAhead(f, uint32_t(off / P + 1), out);
    if (f.writeBehind) {
        if (int rc = f.writeBehind->settle(off, amt))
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
        if (!whole && pgno == 1 && readPage1Slice(f, out + (pos - off), pos, sliceEnd - pos)) {
            pos = sliceEnd;
            continue;
        }
        uint8_t *dst = whole ? out + (pos - off) : f.plain.data();
        const int rc = readPage(f, pgno, dst);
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

int MainFile::write(const uint8_t *in, int amt, int64_t off)
{
    MainFile &f = *this;
    dropReadAhead();
    if (f.state == KeyState::NotEncrypted || f.state == KeyState::WrongKey
        || f.state == KeyState::SaltNeeded)
        return authFailure(f, 1);
    if (int rc = deriveOwnKeys(f))
        return rc;
    const int P = f.pageSize();
    if (off % P != 0 || amt % P != 0) {
        f.lastError = TARNEL_TEXT("tarnel", "write not aligned to the page size of an encrypted database");
        return SQLITE_IOERR_WRITE;
    }
    uint8_t *cipher = f.scratchFor(size_t(P));
    for (int done = 0; done < amt; done += P) {
        const uint32_t pgno = uint32_t((off + done) / P + 1);
        const uint8_t *page = in + done;
        if (pgno == 1) {
            forgetPage1(f);
            // The page size is part of the file's settings, and the codec
            // needs its part of the reserve: a page 1 that names another
            // page size or less room would make the file unreadable. A
            // larger reserve is SQLite's own, and kept as the file has it.
            if (headerPageSize(page) != P || headerReserve(page) < f.profile.usedReserve()) {
                f.lastError = Text(TARNEL_TEXT("tarnel", "an encrypted database needs page size %1 and at least %2 "
                                                         "reserved bytes per page"),
                                   {std::to_string(P), std::to_string(f.profile.usedReserve())});
                return SQLITE_IOERR_WRITE;
            }
        }
        if (f.writeBehind) {
            if (int rc = f.writeBehind->submit(pgno, page, off + done))
                return rc;
            continue;
        }
        if (!ensureCodec(f) || !f.codec->encrypt(pgno, page, cipher))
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
static void announceLayout(MainFile &f, uint8_t *out, int amt, int64_t off, int rc)
{
    if (rc != SQLITE_IOERR_SHORT_READ || off != 0 || amt < kHeaderReserveEnd || f.rawSize() != 0) {
        f.announceFormat = f.rawSize() == 0;
        return;
    }
    setHeaderLayout(out, f.profile.pageSize, f.profile.reserve);
}

int MainFile::read(uint8_t *out, int amt, int64_t off)
{
    const int rc = readPages(*this, out, amt, off);
    if (announceFormat)
        announceLayout(*this, out, amt, off, rc);
    return rc;
}

// At the end of a transaction a new file's salt may be fixed.
void MainFile::unlocked(int level)
{
    lock = level;
    dropReadAhead();
    if (unsalted && level <= SQLITE_LOCK_SHARED)
        keepSaltIfOwn(*this);
}

bool MainFile::control(int op, void *arg, int *rc)
{
    switch (op) {
    case kFileControlInfo: {
        auto *info = static_cast<FileInfo *>(arg);
        if (info->needKeys && (*rc = deriveOwnKeys(*this)) != SQLITE_OK)
            return true;
        info->state = state;
        ensureCodec(*this);
        info->keys = codec ? codec->keys() : nullptr;
        info->raw = real;
        if (info->takeLayout) {
            info->layoutPending = layoutPending;
            layoutPending = false;
        }
        info->lastError = lastError;
        if (info->takeError)
            lastError = Text();
        *rc = SQLITE_OK;
        return true;
    }
    case kFileControlOwner:
        owner = static_cast<sqlite3 *>(arg);
        *rc = SQLITE_OK;
        return true;
    case kFileControlDatabase:
        *rc = answerDatabase(arg, real, this);
        return true;
    case SQLITE_FCNTL_PRAGMA:
        *rc = cipherPragma(*this, static_cast<char **>(arg));
        return true;
    default:
        return false;
    }
}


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
    if (req.writeBehind) {
        std::promise<KeysPtr> ready;
        ready.set_value(keys);
        f.writeBehind = std::make_unique<WriteBehind>(ready.get_future().share(), f.profile, f.real);
    }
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
