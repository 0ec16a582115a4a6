// The main database file of the cipher VFS: every page through the page
// codec, reads of any range served from whole decrypted pages, writes, and
// the file controls it answers. Its keys: main_keys.cpp; how it is keyed
// when it opens: keying.cpp.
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
    // (A window reads pages on: none may be in flight.)
    return f.state == KeyState::Proven && f.lock != SQLITE_LOCK_NONE && !f.writeBehind && !f.unsalted
           && !f.keysPending && !f.readAheadFailed && f.codec && (!f.runs || f.runs->idle());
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
    // A read waits for the pages it reads that are in flight (page 1,
    // whose reserve readPage1Slice compares, never is). An error a worker
    // met fails it, and is kept for the next write or sync: SQLite takes a
    // failed read for no failed write.
    if (f.runs) {
        if (const int rc = f.runs->settle(off, amt))
            return rc;
    }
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

namespace {
// Pages of a run that are encrypted on SQLite's thread before the rest go
// to the workers: a small transaction's few pages never wait for a thread.
constexpr int kInlineRun = 16;
// A page at most this far after the last one written continues its run
// (a b-tree's parent pages sit between its leaves).
constexpr uint32_t kRunStep = 8;
// The plain pages gathered and in flight at most; beyond it SQLite waits.
constexpr size_t kRunPendingBytes = 8 * 1024 * 1024;
} // namespace

// Where page pgno goes: into a run on the workers (true), or encrypted
// here; false too when the runs cannot be had (short of memory).
static bool writeRuns(MainFile &f, uint32_t pgno)
{
    const bool continues = pgno > f.runLast && pgno - f.runLast <= kRunStep;
    f.runLength = continues ? f.runLength + 1 : 1;
    f.runLast = pgno;
    if (f.runLength <= kInlineRun || f.runsFailed || pgno == 1 || f.checkpointInPlace)
        return false;
    if (f.runs)
        return true;
    try {
        f.runs = std::make_unique<WriteBehind>(keysNow(f.codec->keys()), f.profile, f.real, kRunPendingBytes);
    } catch (...) {
        f.runsFailed = true;
        return false;
    }
    return true;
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
        if (!ensureCodec(f))
            return SQLITE_IOERR_WRITE;
        if (writeRuns(f, pgno)) {
            if (int rc = f.runs->submit(pgno, page, off + done))
                return rc;
            continue;
        }
        // Written here: after an earlier image of the page still in flight.
        if (f.runs && f.runs->settle(off + done, P) != SQLITE_OK)
            return f.runs->drain();
        if (!f.codec->encrypt(pgno, page, cipher))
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

namespace {
// The checkpoint's words in SQLite's WAL index (its first region, in the
// machine's byte order): the header's frame count, then, after the
// header's two copies, the frames the file holds and those the running
// checkpoint copies.
constexpr size_t kIndexMaxFrame = 16;
constexpr size_t kIndexBackfill = 96;
constexpr size_t kIndexBackfillAttempted = 128;
constexpr int kCheckpointReaderLock = 3; // WAL_READ_LOCK(0), held by a checkpoint as it copies

volatile uint32_t &indexWord(void volatile *region, size_t offset)
{
    return *reinterpret_cast<volatile uint32_t *>(static_cast<volatile char *>(region) + offset);
}
} // namespace

void MainFile::shmLocking(int offset, int n, int flags)
{
    // The checkpoint lets readers in by releasing this lock, right after it
    // moved the mark.
    if (restoreBackfill && walIndex && offset == kCheckpointReaderLock && n == 1
        && flags == (SQLITE_SHM_UNLOCK | SQLITE_SHM_EXCLUSIVE)) {
        restoreBackfill = false;
        indexWord(walIndex, kIndexBackfill) = backfillAtStart;
    }
}

bool MainFile::control(int op, void *arg, int *rc)
{
    // The engine's controls and the pragmas look at the file.
    if (op == kFileControlInfo || op == kFileControlDatabase || op == SQLITE_FCNTL_PRAGMA) {
        if ((*rc = settleKeeping()) != SQLITE_OK)
            return true;
    }
    switch (op) {
    case SQLITE_FCNTL_CKPT_START:
        // SQLite set the frames it copies before this. (Its index in heap
        // memory, in exclusive locking mode, has no other reader.)
        restoreBackfill = false;
        checkpointStarted = walIndex != nullptr;
        checkpointInPlace = checkpointStarted
                            && indexWord(walIndex, kIndexBackfillAttempted) < indexWord(walIndex, kIndexMaxFrame);
        if (checkpointStarted)
            backfillAtStart = indexWord(walIndex, kIndexBackfill);
        return false;
    case SQLITE_FCNTL_CKPT_DONE:
        // (Also where the checkpoint stopped before it started copying.)
        // A write of the runs failed: the mark must not move past it.
        restoreBackfill = checkpointStarted && settleKeeping() != SQLITE_OK;
        checkpointInPlace = checkpointStarted = false;
        return false;
    case SQLITE_FCNTL_CHUNK_SIZE:
        chunkSize = *static_cast<int *>(arg);
        return false;
    case SQLITE_FCNTL_SIZE_HINT:
        // Without a chunk size the file below only grows the file, or its
        // mapping, to the size given, past every page in flight: the runs
        // go on. With one it may write into the part it adds (the unix VFS
        // without fallocate), so it waits for them.
        if (chunkSize > 0)
            return false;
        *rc = real->pMethods->xFileControl(real, op, arg);
        return true;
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


} // namespace vfs
} // namespace tarnel
