#include "vfs.h"

#include "boundary.h"
#include "codec.h"
#include "writebehind.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

namespace tarnel {
namespace vfs {

const char kName[] = "tarnel";

namespace {
// What PRAGMA cipher_version answers: the major version of the file format
// this engine writes, and the engine's own name.
constexpr char kCipherVersion[] = "4.0.0 tarnel";
} // namespace

namespace {

using detail::Wall;

constexpr int kWalHeaderSize = 32;
constexpr int kWalFrameHeaderSize = 24;
constexpr int kWalChecksumOffset = 16; // in a frame header; 24 in the WAL header
constexpr int kJournalPgnoSize = 4;
constexpr int kJournalChecksumStride = 200;

thread_local KeyRequest *t_request = nullptr;
thread_local std::unique_ptr<AttachPlan> t_plan;

struct Refusal {
    sqlite3 *db = nullptr;
    std::string why;
};
thread_local Refusal t_refusal;

sqlite3_vfs *g_real = nullptr;

uint32_t get4(const uint8_t *p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

void put4(uint8_t *p, uint32_t v)
{
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

enum class Kind { Plain, Main, Journal, Wal, Temp };

// The running checksum of a WAL file: pairs of 32-bit words, in the byte
// order the WAL header's magic number names.
void walChecksum(bool bigEndian, const uint8_t *data, int size, uint32_t s[2])
{
    uint32_t s1 = s[0], s2 = s[1];
    for (int i = 0; i + 8 <= size; i += 8) {
        uint32_t a, b;
        if (bigEndian) {
            a = get4(data + i);
            b = get4(data + i + 4);
        } else {
            a = uint32_t(data[i]) | uint32_t(data[i + 1]) << 8 | uint32_t(data[i + 2]) << 16
                | uint32_t(data[i + 3]) << 24;
            b = uint32_t(data[i + 4]) | uint32_t(data[i + 5]) << 8 | uint32_t(data[i + 6]) << 16
                | uint32_t(data[i + 7]) << 24;
        }
        s1 += a + s2;
        s2 += b + s1;
    }
    s[0] = s1;
    s[1] = s2;
}

// The bytes a rollback journal's record checksum samples, summed.
uint32_t journalSample(const uint8_t *page, int pageSize)
{
    uint32_t sum = 0;
    for (int i = pageSize - kJournalChecksumStride; i > 0; i -= kJournalChecksumStride)
        sum += page[i];
    return sum;
}

struct FileState {
    Kind kind = Kind::Plain;
    sqlite3_file *real = nullptr;
    std::unique_ptr<PageCodec> codec;
    const Profile *profile = nullptr;        // of a keyed file
    std::shared_future<KeysPtr> keysLater;   // the codec's keys, while they are being derived
    std::unique_ptr<WriteBehind> writeBehind;
    std::unique_ptr<StreamCipher> stream;
    std::vector<uint8_t> scratch; // cipher text of one frame or page
    std::vector<uint8_t> plain;   // one plain page or frame, for partial reads
    std::string lastError;

    // main database
    KeyState state = KeyState::Plain;
    int lock = SQLITE_LOCK_NONE;
    bool announceFormat = false; // see AttachPlan
    // A file that was empty when it was opened has no salt yet: whichever
    // connection writes page 1 first fixes it. Until this connection has
    // seen a committed page 1, it keeps the secret (wiped when it goes) to
    // derive its keys from the salt another connection wrote. Its keys are
    // derived once: from that salt, or from a fresh one when it is the
    // first to write; until then the codec holds stand-in keys.
    std::unique_ptr<Secret> unsalted;
    bool keysPending = false;

    // rollback journal, WAL: the state of their database, whose keys they use
    FileState *database = nullptr;
    // The last page 1 that authenticated, and the reserve bytes (IV and
    // HMAC) of its cipher text; see mainReadPage1Slice.
    bool page1Known = false;
    std::vector<uint8_t> page1;
    std::vector<uint8_t> page1Tag;

    // rollback journal: the record whose checksum comes next
    int64_t lastPgnoOffset = -1;
    uint32_t lastPgno = 0;
    int64_t recordEnd = -1;
    uint32_t checksumDelta = 0;
    bool breakChecksum = false;

    // WAL
    bool walHeaderKnown = false;
    bool walBigEndian = false;
    uint32_t walHeaderChecksum[2] = {0, 0};
    bool pendingHeader = false;
    int64_t pendingFrame = 0;
    uint8_t pendingBytes[kWalFrameHeaderSize];
    bool recovering = false;
    int64_t seqFrame = 0;      // last frame read in sequence during recovery
    uint32_t seqDisk[2] = {0, 0};   // its checksum as the disk has it
    uint32_t seqShown[2] = {0, 0};  // and as it was shown to SQLite

    int pageSize() const { return profile->pageSize; }
    int64_t frameSize() const { return kWalFrameHeaderSize + int64_t(pageSize()); }
    int64_t frameOffset(int64_t frame) const { return kWalHeaderSize + (frame - 1) * frameSize(); }

    int rawRead(void *buf, int amt, int64_t off) { return real->pMethods->xRead(real, buf, amt, off); }
    int rawWrite(const void *buf, int amt, int64_t off) { return real->pMethods->xWrite(real, buf, amt, off); }
    int64_t rawSize()
    {
        sqlite3_int64 size = 0;
        return real->pMethods->xFileSize(real, &size) == SQLITE_OK ? size : -1;
    }
    uint8_t *scratchFor(size_t size)
    {
        if (scratch.size() < size)
            scratch.resize(size);
        return scratch.data();
    }
};

struct TnFile {
    sqlite3_file base;
    FileState *st;
};

sqlite3_file *realOf(sqlite3_file *file)
{
    // The real file follows ours, aligned as SQLite aligns its own.
    constexpr size_t offset = (sizeof(TnFile) + 7) & ~size_t(7);
    return reinterpret_cast<sqlite3_file *>(reinterpret_cast<char *>(file) + offset);
}

FileState &state(sqlite3_file *file)
{
    return *reinterpret_cast<TnFile *>(file)->st;
}

// ---- main database -------------------------------------------------------

// A new file whose keys are still being derived gets its codec when it is
// first needed to encrypt or decrypt on this thread.
bool haveCodec(FileState &f)
{
    if (!f.codec && f.keysLater.valid()) {
        KeysPtr keys = f.keysLater.get();
        f.keysLater = std::shared_future<KeysPtr>();
        if (keys)
            f.codec = std::make_unique<PageCodec>(keys);
    }
    return f.codec && f.codec->ok();
}

int authFailure(FileState &f, uint32_t pgno)
{
    if (pgno == 1 && f.state != KeyState::Proven) {
        if (f.state != KeyState::NotEncrypted)
            f.state = KeyState::WrongKey;
        f.lastError = f.state == KeyState::NotEncrypted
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
void rememberPage1(FileState &f, const uint8_t *cipher, const uint8_t *plain)
{
    const int P = f.pageSize();
    const int R = f.profile->reserve;
    // Short of memory there is no copy, and the next slice is read again.
    f.page1Known = detail::attempt([&] {
        f.page1.assign(plain, plain + P);
        f.page1Tag.assign(cipher + P - R, cipher + P);
    });
}

void forgetPage1(FileState &f)
{
    f.page1Known = false;
}

// The salt of a file that had none when it was opened, now that the file
// holds one (salt: its first bytes on disk, read under a lock): keys are
// derived from it once, unless they are derived from it already. A plain
// page 1, written by a connection without a key, is reported as such.
int adoptSalt(FileState &f, const uint8_t *salt)
{
    if (!f.unsalted || std::memcmp(salt, f.codec->keys()->salt(), kSaltSize) == 0)
        return SQLITE_OK;
    if (std::memcmp(salt, kSqliteHeader, kSaltSize) == 0) {
        f.state = KeyState::NotEncrypted;
        f.unsalted.reset();
        return SQLITE_OK;
    }
    try {
        KeysPtr keys = Keys::derive(*f.unsalted, f.codec->keys()->profile(), salt);
        if (!keys)
            return SQLITE_NOMEM;
        auto codec = std::make_unique<PageCodec>(keys);
        if (!codec->ok())
            return SQLITE_NOMEM;
        f.codec = std::move(codec);
        f.keysPending = false;
        forgetPage1(f);
    } catch (...) {
        return SQLITE_NOMEM;
    }
    return SQLITE_OK;
}

// The keys of a file that was empty when it was opened, for the connection
// that writes its first page (or asks for its keys) before any other has:
// a fresh salt.
int deriveOwnKeys(FileState &f)
{
    if (!f.keysPending || !f.unsalted)
        return SQLITE_OK;
    try {
        KeysPtr keys = Keys::deriveNew(*f.unsalted, f.codec->keys()->profile());
        if (!keys)
            return SQLITE_NOMEM;
        auto codec = std::make_unique<PageCodec>(keys);
        if (!codec->ok())
            return SQLITE_NOMEM;
        f.codec = std::move(codec);
        f.keysPending = false;
        forgetPage1(f);
    } catch (...) {
        return SQLITE_NOMEM;
    }
    return SQLITE_OK;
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
    if (check && db->unsalted && db->lock != SQLITE_LOCK_NONE && db->rawSize() >= db->pageSize()) {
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
        f.unsalted.reset();
}

// Reads and decrypts page pgno into out. SQLITE_IOERR_SHORT_READ with out
// zeroed when the page lies wholly past the end of the file.
int mainReadPage(FileState &f, uint32_t pgno, uint8_t *out)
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
        f.lastError = "page " + std::to_string(pgno) + " is incomplete: the file was cut short";
        return SQLITE_IOERR_DATA;
    }
    if (rc != SQLITE_OK)
        return rc;
    if (f.state != KeyState::NotEncrypted && !haveCodec(f))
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
bool mainReadPage1Slice(FileState &f, uint8_t *out, int64_t pos, int64_t size)
{
    if (!f.page1Known || f.writeBehind)
        return false;
    const int P = f.pageSize();
    const int R = int(f.page1Tag.size());
    uint8_t tag[256];
    if (R > int(sizeof tag) || f.rawRead(tag, R, P - R) != SQLITE_OK
        || std::memcmp(tag, f.page1Tag.data(), size_t(R)) != 0) {
        forgetPage1(f);
        return false;
    }
    std::memcpy(out, f.page1.data() + pos, size_t(size));
    return true;
}

int mainRead(FileState &f, uint8_t *out, int amt, int64_t off)
{
    const int P = f.pageSize();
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
    if (f.state == KeyState::NotEncrypted || f.state == KeyState::WrongKey)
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
        if (f.writeBehind) {
            if (int rc = f.writeBehind->submit(pgno, page, off + done))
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

// ---- rollback journal ----------------------------------------------------
//
// A record is a 4-byte page number, the page image and a 4-byte checksum,
// written and read in that order; images start 4 bytes past a multiple of 8
// (headers start on sector boundaries). The checksum samples bytes of the
// image: SQLite computes it on the plain image, the disk holds it for the
// encrypted one, and the difference is the same either way.

int journalRead(FileState &f, uint8_t *out, int amt, int64_t off)
{
    const int P = f.pageSize();
    if (amt == P && off % 8 == 4 && off >= kJournalPgnoSize) {
        if (int rc = followDatabase(f, true))
            return rc;
        uint8_t *rec = f.scratchFor(size_t(P + kJournalPgnoSize));
        f.recordEnd = -1;
        const int rc = f.rawRead(rec, P + kJournalPgnoSize, off - kJournalPgnoSize);
        if (rc != SQLITE_OK) {
            std::memcpy(out, rec + kJournalPgnoSize, size_t(P));
            return rc;
        }
        const uint8_t *cipher = rec + kJournalPgnoSize;
        if (f.codec->decrypt(get4(rec), cipher, out)) {
            f.checksumDelta = journalSample(out, P) - journalSample(cipher, P);
            f.breakChecksum = false;
        } else {
            // An image that does not authenticate is treated as SQLite treats
            // a torn record: its checksum will not match, ending the playback.
            std::memcpy(out, cipher, size_t(P));
            f.breakChecksum = true;
        }
        f.recordEnd = off + P;
        return SQLITE_OK;
    }
    if (amt == 4 && off == f.recordEnd) {
        f.recordEnd = -1;
        const int rc = f.rawRead(out, amt, off);
        if (rc == SQLITE_OK)
            put4(out, get4(out) + (f.breakChecksum ? 1 : f.checksumDelta));
        return rc;
    }
    return f.rawRead(out, amt, off);
}

int journalWrite(FileState &f, const uint8_t *in, int amt, int64_t off)
{
    const int P = f.pageSize();
    if (amt == kJournalPgnoSize && off % 8 == 0) {
        f.lastPgnoOffset = off;
        f.lastPgno = get4(in);
        return f.rawWrite(in, amt, off);
    }
    if (amt == P && off % 8 == 4 && off >= kJournalPgnoSize) {
        uint32_t pgno = f.lastPgno;
        if (f.lastPgnoOffset != off - kJournalPgnoSize) {
            uint8_t number[4];
            const int rc = f.rawRead(number, 4, off - kJournalPgnoSize);
            if (rc != SQLITE_OK)
                return rc;
            pgno = get4(number);
        }
        if (int rc = followDatabase(f, false))
            return rc;
        uint8_t *cipher = f.scratchFor(size_t(P));
        if (!f.codec->encrypt(pgno, in, cipher))
            return SQLITE_IOERR_WRITE;
        f.checksumDelta = journalSample(cipher, P) - journalSample(in, P);
        f.recordEnd = off + P;
        return f.rawWrite(cipher, P, off);
    }
    if (amt == 4 && off == f.recordEnd) {
        f.recordEnd = -1;
        uint8_t sum[4];
        put4(sum, get4(in) + f.checksumDelta);
        return f.rawWrite(sum, 4, off);
    }
    return f.rawWrite(in, amt, off);
}

// ---- WAL -----------------------------------------------------------------
//
// Frames are a 24-byte header (page number, commit size, salts, checksum)
// and the page image. The checksum runs over every frame from the start of
// the WAL. On disk it covers the encrypted images; SQLite computes it over
// the plain ones. SQLite only checks it while it recovers the WAL, reading
// the header and then every frame in order: those reads are shown a
// checksum that runs over the plain images. Everything SQLite writes gets the
// disk's checksum, computed from the frame before it on disk.

int walLoadHeader(FileState &f)
{
    if (f.walHeaderKnown)
        return SQLITE_OK;
    uint8_t hdr[kWalHeaderSize];
    const int rc = f.rawRead(hdr, kWalHeaderSize, 0);
    if (rc != SQLITE_OK)
        return rc;
    f.walBigEndian = (get4(hdr) & 1) != 0;
    f.walHeaderChecksum[0] = get4(hdr + 24);
    f.walHeaderChecksum[1] = get4(hdr + 28);
    f.walHeaderKnown = true;
    return SQLITE_OK;
}

// The disk checksum of the frame before frame k (or of the WAL header).
int walPreviousChecksum(FileState &f, int64_t frame, uint32_t out[2])
{
    if (frame == 1) {
        const int rc = walLoadHeader(f);
        out[0] = f.walHeaderChecksum[0];
        out[1] = f.walHeaderChecksum[1];
        return rc;
    }
    uint8_t sum[8];
    const int rc = f.rawRead(sum, 8, f.frameOffset(frame - 1) + kWalChecksumOffset);
    out[0] = get4(sum);
    out[1] = get4(sum + 4);
    return rc;
}

// Puts the disk checksum into frame header hdr, for the encrypted image.
int walSealHeader(FileState &f, int64_t frame, uint8_t *hdr, const uint8_t *cipher)
{
    uint32_t sum[2];
    int rc = walPreviousChecksum(f, frame, sum);
    if (rc != SQLITE_OK)
        return rc;
    walChecksum(f.walBigEndian, hdr, 8, sum);
    walChecksum(f.walBigEndian, cipher, f.pageSize(), sum);
    put4(hdr + kWalChecksumOffset, sum[0]);
    put4(hdr + kWalChecksumOffset + 4, sum[1]);
    return SQLITE_OK;
}

// A frame header written without its image (SQLite rewriting checksums)
// gets its checksum from the image already on disk.
int walFlush(FileState &f)
{
    if (!f.pendingHeader)
        return SQLITE_OK;
    f.pendingHeader = false;
    const int64_t off = f.frameOffset(f.pendingFrame);
    uint8_t *cipher = f.scratchFor(size_t(f.pageSize()));
    int rc = f.rawRead(cipher, f.pageSize(), off + kWalFrameHeaderSize);
    if (rc == SQLITE_OK)
        rc = walSealHeader(f, f.pendingFrame, f.pendingBytes, cipher);
    if (rc == SQLITE_OK)
        rc = f.rawWrite(f.pendingBytes, kWalFrameHeaderSize, off);
    return rc;
}

int walWrite(FileState &f, const uint8_t *in, int amt, int64_t off)
{
    int rc = SQLITE_OK;
    if (off < kWalHeaderSize) {
        if ((rc = walFlush(f)) != SQLITE_OK)
            return rc;
        f.walHeaderKnown = false;
        f.recovering = false;
        return f.rawWrite(in, amt, off);
    }
    const int P = f.pageSize();
    const int64_t frame = (off - kWalHeaderSize) / f.frameSize() + 1;
    const int64_t within = (off - kWalHeaderSize) % f.frameSize();
    const int64_t start = f.frameOffset(frame);
    if (within == 0 && amt == kWalFrameHeaderSize) {
        if ((rc = walFlush(f)) != SQLITE_OK)
            return rc;
        f.pendingHeader = true;
        f.pendingFrame = frame;
        std::memcpy(f.pendingBytes, in, kWalFrameHeaderSize);
        return SQLITE_OK;
    }
    const bool wholeFrame = within == 0 && amt == f.frameSize();
    const bool image = within == kWalFrameHeaderSize && amt == P;
    if (!wholeFrame && !image) {
        f.lastError = "unexpected write to a WAL file";
        return SQLITE_IOERR_WRITE;
    }
    uint8_t *buf = f.scratchFor(size_t(f.frameSize()));
    uint8_t *hdr = buf;
    uint8_t *cipher = buf + kWalFrameHeaderSize;
    const uint8_t *plain = wholeFrame ? in + kWalFrameHeaderSize : in;
    bool withHeader = wholeFrame;
    if (wholeFrame) {
        std::memcpy(hdr, in, kWalFrameHeaderSize);
    } else if (f.pendingHeader && f.pendingFrame == frame) {
        std::memcpy(hdr, f.pendingBytes, kWalFrameHeaderSize);
        f.pendingHeader = false;
        withHeader = true;
    } else {
        // An image overwritten in place: its header stays, and SQLite
        // rewrites the checksums before the transaction commits.
        if ((rc = walFlush(f)) != SQLITE_OK || (rc = f.rawRead(hdr, kWalFrameHeaderSize, start)) != SQLITE_OK)
            return rc;
    }
    if ((rc = followDatabase(f, false)) != SQLITE_OK)
        return rc;
    if (!f.codec->encrypt(get4(hdr), plain, cipher))
        return SQLITE_IOERR_WRITE;
    if (!withHeader)
        return f.rawWrite(cipher, P, start + kWalFrameHeaderSize);
    if ((rc = walSealHeader(f, frame, hdr, cipher)) != SQLITE_OK)
        return rc;
    return f.rawWrite(buf, int(f.frameSize()), start);
}

// Reads frame `frame` whole and decrypts its image into out + 24. In a
// recovery pass, the header shown carries the checksum over plain images.
int walReadFrame(FileState &f, int64_t frame, uint8_t *out, bool recoveryRead)
{
    const int P = f.pageSize();
    const int64_t start = f.frameOffset(frame);
    if (int rc = followDatabase(f, true))
        return rc;
    uint8_t *buf = f.scratchFor(size_t(f.frameSize()));
    int rc = f.rawRead(buf, int(f.frameSize()), start);
    if (rc != SQLITE_OK) {
        std::memcpy(out, buf, size_t(f.frameSize()));
        return rc;
    }
    std::memcpy(out, buf, kWalFrameHeaderSize);
    const uint8_t *cipher = buf + kWalFrameHeaderSize;
    uint8_t *plain = out + kWalFrameHeaderSize;

    const bool inSequence = recoveryRead && f.recovering && f.seqFrame == frame - 1;
    if (recoveryRead && !inSequence)
        f.recovering = false;
    bool chained = true;
    uint32_t disk[2];
    if (inSequence) {
        disk[0] = f.seqDisk[0];
        disk[1] = f.seqDisk[1];
        walChecksum(f.walBigEndian, buf, 8, disk);
        walChecksum(f.walBigEndian, cipher, P, disk);
        chained = disk[0] == get4(buf + kWalChecksumOffset) && disk[1] == get4(buf + kWalChecksumOffset + 4);
    }
    if (!chained) {
        // A torn or stale frame: show it so that SQLite's own check fails.
        std::memcpy(plain, cipher, size_t(P));
        uint32_t shown[2] = {f.seqShown[0], f.seqShown[1]};
        walChecksum(f.walBigEndian, out, 8, shown);
        walChecksum(f.walBigEndian, plain, P, shown);
        put4(out + kWalChecksumOffset, shown[0] ^ 1);
        f.recovering = false;
        return SQLITE_OK;
    }
    if (!f.codec->decrypt(get4(buf), cipher, plain)) {
        f.lastError = "WAL frame " + std::to_string(frame)
                      + " failed authentication: the file is damaged or was altered";
        sqlite3_log(SQLITE_IOERR_DATA, "tarnel: %s", f.lastError.c_str());
        return SQLITE_IOERR_DATA;
    }
    if (inSequence) {
        uint32_t shown[2] = {f.seqShown[0], f.seqShown[1]};
        walChecksum(f.walBigEndian, out, 8, shown);
        walChecksum(f.walBigEndian, plain, P, shown);
        put4(out + kWalChecksumOffset, shown[0]);
        put4(out + kWalChecksumOffset + 4, shown[1]);
        f.seqFrame = frame;
        std::memcpy(f.seqDisk, disk, sizeof disk);
        std::memcpy(f.seqShown, shown, sizeof shown);
    }
    return SQLITE_OK;
}

int walRead(FileState &f, uint8_t *out, int amt, int64_t off)
{
    int rc = walFlush(f);
    if (rc != SQLITE_OK)
        return rc;
    if (off == 0 && amt == kWalHeaderSize) {
        // SQLite reads the header first when it recovers the WAL.
        rc = f.rawRead(out, amt, off);
        f.walHeaderKnown = false;
        if (rc == SQLITE_OK && (rc = walLoadHeader(f)) == SQLITE_OK) {
            f.recovering = true;
            f.seqFrame = 0;
            std::memcpy(f.seqDisk, f.walHeaderChecksum, sizeof f.seqDisk);
            std::memcpy(f.seqShown, f.walHeaderChecksum, sizeof f.seqShown);
        }
        return rc;
    }
    if (off < kWalHeaderSize)
        return f.rawRead(out, amt, off);
    if ((rc = walLoadHeader(f)) != SQLITE_OK && rc != SQLITE_IOERR_SHORT_READ)
        return rc;
    const int P = f.pageSize();
    const int64_t frame = (off - kWalHeaderSize) / f.frameSize() + 1;
    const int64_t within = (off - kWalHeaderSize) % f.frameSize();
    if (within == 0 && amt == f.frameSize())
        return walReadFrame(f, frame, out, true);
    if (within == kWalFrameHeaderSize && amt <= P) {
        rc = walReadFrame(f, frame, f.plain.data(), false);
        std::memcpy(out, f.plain.data() + kWalFrameHeaderSize, size_t(amt));
        return rc;
    }
    // Anything else is header bytes only (SQLite reading a checksum back).
    f.recovering = false;
    if (within + amt > kWalFrameHeaderSize) {
        f.lastError = "unexpected read of a WAL file";
        return SQLITE_IOERR_READ;
    }
    return f.rawRead(out, amt, off);
}

// ---- temporary files -----------------------------------------------------

int tempRead(FileState &f, uint8_t *out, int amt, int64_t off)
{
    const int rc = f.rawRead(out, amt, off);
    if (rc != SQLITE_OK && rc != SQLITE_IOERR_SHORT_READ)
        return rc;
    int valid = amt;
    if (rc == SQLITE_IOERR_SHORT_READ) {
        const int64_t size = f.rawSize();
        valid = int(std::clamp<int64_t>(size - off, 0, amt));
    }
    if (!f.stream->apply(out, valid, off))
        return SQLITE_IOERR_READ;
    std::memset(out + valid, 0, size_t(amt - valid));
    return rc;
}

int tempWrite(FileState &f, const uint8_t *in, int amt, int64_t off)
{
    uint8_t *buf = f.scratchFor(size_t(amt));
    std::memcpy(buf, in, size_t(amt));
    if (!f.stream->apply(buf, amt, off))
        return SQLITE_IOERR_WRITE;
    return f.rawWrite(buf, amt, off);
}

// ---- io methods ----------------------------------------------------------

// SQLite takes a new database's page size and reserve from the header it
// reads when it opens the file, zeros for an empty one. A file that ATTACH
// creates on an encrypted connection is told the format's values there, as
// nobody else can set them before its first page is written.
void announceFormat(FileState &f, uint8_t *out, int amt, int64_t off, int rc)
{
    if (rc != SQLITE_IOERR_SHORT_READ || off != 0 || amt < 21 || f.rawSize() != 0) {
        f.announceFormat = f.rawSize() == 0;
        return;
    }
    const Profile &profile = f.codec->keys()->profile();
    out[16] = uint8_t(profile.pageSize >> 8);
    out[17] = uint8_t(profile.pageSize >> 16);
    out[20] = uint8_t(profile.reserve);
}

// Everything but reads and writes sees the file with all writes done:
// pending WAL frame headers joined, and pages in flight written.
int settle(FileState &f)
{
    if (f.kind == Kind::Wal)
        return walFlush(f);
    if (f.writeBehind)
        return f.writeBehind->drain();
    return SQLITE_OK;
}

int xClose(sqlite3_file *file)
{
    FileState *st = reinterpret_cast<TnFile *>(file)->st;
    const int rc = settle(*st);
    st->writeBehind.reset();
    const int closed = st->real->pMethods->xClose(st->real);
    delete st;
    reinterpret_cast<TnFile *>(file)->st = nullptr;
    return rc != SQLITE_OK ? rc : closed;
}

int xRead(sqlite3_file *file, void *buf, int amt, sqlite3_int64 off)
{
    FileState &f = state(file);
    auto *out = static_cast<uint8_t *>(buf);
    switch (f.kind) {
    case Kind::Main: {
        const int rc = mainRead(f, out, amt, off);
        if (f.announceFormat)
            announceFormat(f, out, amt, off, rc);
        return rc;
    }
    case Kind::Journal: return journalRead(f, out, amt, off);
    case Kind::Wal: return walRead(f, out, amt, off);
    case Kind::Temp: return tempRead(f, out, amt, off);
    case Kind::Plain: break;
    }
    return f.rawRead(buf, amt, off);
}

int xWrite(sqlite3_file *file, const void *buf, int amt, sqlite3_int64 off)
{
    FileState &f = state(file);
    const auto *in = static_cast<const uint8_t *>(buf);
    switch (f.kind) {
    case Kind::Main: return mainWrite(f, in, amt, off);
    case Kind::Journal: return journalWrite(f, in, amt, off);
    case Kind::Wal: return walWrite(f, in, amt, off);
    case Kind::Temp: return tempWrite(f, in, amt, off);
    case Kind::Plain: break;
    }
    return f.rawWrite(buf, amt, off);
}

int xTruncate(sqlite3_file *file, sqlite3_int64 size)
{
    FileState &f = state(file);
    if (int rc = settle(f))
        return rc;
    f.walHeaderKnown = false;
    f.recovering = false;
    forgetPage1(f);
    return f.real->pMethods->xTruncate(f.real, size);
}

int xSync(sqlite3_file *file, int flags)
{
    FileState &f = state(file);
    if (int rc = settle(f))
        return rc;
    return f.real->pMethods->xSync(f.real, flags);
}

int xFileSize(sqlite3_file *file, sqlite3_int64 *size)
{
    FileState &f = state(file);
    if (int rc = settle(f))
        return rc;
    return f.real->pMethods->xFileSize(f.real, size);
}

int xLock(sqlite3_file *file, int level)
{
    FileState &f = state(file);
    const int rc = f.real->pMethods->xLock(f.real, level);
    if (rc == SQLITE_OK)
        f.lock = level;
    return rc;
}

int xUnlock(sqlite3_file *file, int level)
{
    FileState &f = state(file);
    const int rc = f.real->pMethods->xUnlock(f.real, level);
    if (rc == SQLITE_OK)
        f.lock = level;
    if (rc == SQLITE_OK && f.unsalted && level <= SQLITE_LOCK_SHARED)
        keepSaltIfOwn(f);
    return rc;
}

int xCheckReservedLock(sqlite3_file *file, int *out)
{
    FileState &f = state(file);
    return f.real->pMethods->xCheckReservedLock(f.real, out);
}

// The settings of the format, as the pragmas of that name report them: one
// row with the value as text on an encrypted database, nothing on a plain
// one. They are fixed by the format and the file's profile, so setting one
// to its own value is accepted and any other value refused. Every other
// pragma of the family is refused rather than silently doing nothing.
int cipherSettingOf(FileState &f, char **args)
{
    const char *name = args[1];
    const char *value = args[2];
    if (sqlite3_strnicmp(name, "cipher_", 7) != 0 && sqlite3_strnicmp(name, "kdf_", 4) != 0
        && sqlite3_stricmp(name, "fast_kdf_iter") != 0)
        return SQLITE_NOTFOUND;
    if (sqlite3_stricmp(name, "cipher_version") == 0) {
        if (value) {
            args[0] = sqlite3_mprintf("PRAGMA cipher_version cannot be set");
            return SQLITE_ERROR;
        }
        args[0] = sqlite3_mprintf("%s", kCipherVersion);
        return SQLITE_OK;
    }
    struct Setting {
        const char *name;
        bool number;
        std::string current;
    };
    const Profile *profile = f.codec ? &f.codec->keys()->profile() : nullptr;
    const bool v3 = profile && profile->id == ProfileId::V3;
    const Setting settings[] = {
        {"cipher_page_size", true, profile ? std::to_string(profile->pageSize) : ""},
        {"kdf_iter", true, profile ? std::to_string(profile->kdfIterations) : ""},
        {"cipher_hmac_algorithm", false, v3 ? "HMAC_SHA1" : "HMAC_SHA512"},
        {"cipher_kdf_algorithm", false, v3 ? "PBKDF2_HMAC_SHA1" : "PBKDF2_HMAC_SHA512"},
        {"cipher_use_hmac", true, "1"},
        {"cipher_plaintext_header_size", true, "0"},
        {"cipher_compatibility", true, v3 ? "3" : "4"},
    };
    const Setting *setting = nullptr;
    for (const Setting &s : settings)
        if (sqlite3_stricmp(name, s.name) == 0)
            setting = &s;
    if (!setting) {
        args[0] = sqlite3_mprintf("PRAGMA %s is not supported by this engine", name);
        return SQLITE_ERROR;
    }
    if (f.kind == Kind::Plain) {
        if (!value)
            return SQLITE_OK;
        args[0] = sqlite3_mprintf("the database is not encrypted");
        return SQLITE_ERROR;
    }
    const bool compatibility = setting == &settings[6];
    if (!value) {
        // The reference answers nothing for the compatibility level either.
        if (!compatibility)
            args[0] = sqlite3_mprintf("%s", setting->current.c_str());
        return SQLITE_OK;
    }
    bool same = sqlite3_stricmp(value, setting->current.c_str()) == 0;
    if (!same && setting->number) {
        // Numbers as SQLite reads them; ON, TRUE and YES for a flag.
        const bool flag = setting == &settings[4];
        if (flag)
            same = sqlite3_stricmp(value, "on") == 0 || sqlite3_stricmp(value, "true") == 0
                   || sqlite3_stricmp(value, "yes") == 0;
        else {
            char *end = nullptr;
            const long long n = std::strtoll(value, &end, 10);
            same = end != value && *end == '\0' && n == std::stoll(setting->current);
        }
    }
    if (same)
        return SQLITE_OK;
    args[0] = sqlite3_mprintf("PRAGMA %s cannot be changed on this database: it is %s, fixed by "
                              "the file's format",
                              setting->name, setting->current.c_str());
    return SQLITE_ERROR;
}

int cipherSetting(FileState &f, char **args)
{
    try {
        return cipherSettingOf(f, args);
    } catch (...) {
        return SQLITE_NOMEM;
    }
}

// The cipher pragmas: "cipher" names the scheme; "key" and "rekey" are not
// taken as SQL, because a key must reach the file before SQLite reads it and
// a re-key replaces the file (the engine's open and rekeyFile do both).
int cipherPragma(FileState &f, char **args)
{
    const char *name = args[1];
    const char *value = args[2];
    if (sqlite3_stricmp(name, "cipher") == 0) {
        // A plain database has no scheme: naming one must not look accepted.
        if (f.kind == Kind::Plain) {
            if (!value)
                return SQLITE_OK;
            args[0] = sqlite3_mprintf("the database is not encrypted");
            return SQLITE_ERROR;
        }
        if (!value) {
            args[0] = sqlite3_mprintf("sqlcipher");
            return SQLITE_OK;
        }
        if (sqlite3_stricmp(value, "sqlcipher") == 0)
            return SQLITE_OK;
        args[0] = sqlite3_mprintf("unsupported cipher scheme: %s", value);
        return SQLITE_ERROR;
    }
    if (sqlite3_stricmp(name, "key") == 0 || sqlite3_stricmp(name, "rekey") == 0
        || sqlite3_stricmp(name, "hexkey") == 0 || sqlite3_stricmp(name, "hexrekey") == 0) {
        args[0] = sqlite3_mprintf("PRAGMA %s is not available here: keys are given when the "
                                  "database is opened, and a re-key goes through the key operations",
                                  name);
        return SQLITE_ERROR;
    }
    if (int rc = cipherSetting(f, args); rc != SQLITE_NOTFOUND)
        return rc;
    return f.real->pMethods->xFileControl(f.real, SQLITE_FCNTL_PRAGMA, args);
}

int xFileControl(sqlite3_file *file, int op, void *arg)
{
    FileState &f = state(file);
    if (op == kFileControlInfo) {
        auto *info = static_cast<FileInfo *>(arg);
        if (info->needKeys) {
            if (int rc = deriveOwnKeys(f))
                return rc;
        }
        info->state = f.state;
        haveCodec(f);
        info->keys = f.codec ? f.codec->keys() : nullptr;
        info->raw = f.real;
        info->lastError = f.lastError;
        if (info->takeError)
            f.lastError.clear();
        return SQLITE_OK;
    }
    if (op == SQLITE_FCNTL_PRAGMA && (f.kind == Kind::Main || f.kind == Kind::Plain))
        return cipherPragma(f, static_cast<char **>(arg));
    if (op == SQLITE_FCNTL_VFSNAME) {
        // Our name, then those of the VFSes below that give theirs.
        char *below = nullptr;
        f.real->pMethods->xFileControl(f.real, op, &below);
        *static_cast<char **>(arg) = below ? sqlite3_mprintf("%s/%z", kName, below) : sqlite3_mprintf("%s", kName);
        return SQLITE_OK;
    }
    if (int rc = settle(f))
        return rc;
    return f.real->pMethods->xFileControl(f.real, op, arg);
}

int xSectorSize(sqlite3_file *file)
{
    FileState &f = state(file);
    return f.real->pMethods->xSectorSize(f.real);
}

int xDeviceCharacteristics(sqlite3_file *file)
{
    FileState &f = state(file);
    int dc = f.real->pMethods->xDeviceCharacteristics(f.real);
    // Whole frames only: padding a WAL to a sector boundary would split one.
    if (f.kind == Kind::Main)
        dc |= SQLITE_IOCAP_POWERSAFE_OVERWRITE;
    return dc;
}

int xShmMap(sqlite3_file *file, int page, int size, int extend, void volatile **out)
{
    FileState &f = state(file);
    return f.real->pMethods->xShmMap(f.real, page, size, extend, out);
}

int xShmLock(sqlite3_file *file, int offset, int n, int flags)
{
    FileState &f = state(file);
    return f.real->pMethods->xShmLock(f.real, offset, n, flags);
}

void xShmBarrier(sqlite3_file *file)
{
    FileState &f = state(file);
    f.real->pMethods->xShmBarrier(f.real);
}

int xShmUnmap(sqlite3_file *file, int deleteFlag)
{
    FileState &f = state(file);
    return f.real->pMethods->xShmUnmap(f.real, deleteFlag);
}

int xFetch(sqlite3_file *file, sqlite3_int64 off, int amt, void **pp)
{
    FileState &f = state(file);
    // Mapped pages would bypass the codec: SQLite falls back to xRead.
    if (f.kind != Kind::Plain) {
        *pp = nullptr;
        return SQLITE_OK;
    }
    return f.real->pMethods->xFetch(f.real, off, amt, pp);
}

int xUnfetch(sqlite3_file *file, sqlite3_int64 off, void *p)
{
    FileState &f = state(file);
    if (f.kind != Kind::Plain)
        return SQLITE_OK;
    return f.real->pMethods->xUnfetch(f.real, off, p);
}

// SQLite's entries into the code above, each a wall (boundary.h) where the
// method runs C++ that can throw; the others only forward to the real file.
const sqlite3_io_methods kMethods = {
    3,
    Wall<xClose, SQLITE_IOERR_CLOSE>::call,
    Wall<xRead, SQLITE_IOERR_READ>::call,
    Wall<xWrite, SQLITE_IOERR_WRITE>::call,
    Wall<xTruncate, SQLITE_IOERR_TRUNCATE>::call,
    Wall<xSync, SQLITE_IOERR_FSYNC>::call,
    Wall<xFileSize, SQLITE_IOERR_FSTAT>::call,
    xLock,
    xUnlock,
    xCheckReservedLock,
    Wall<xFileControl, SQLITE_IOERR>::call,
    xSectorSize,
    xDeviceCharacteristics,
    xShmMap,
    xShmLock,
    xShmBarrier,
    xShmUnmap,
    xFetch,
    xUnfetch,
};

// ---- opening -------------------------------------------------------------

bool sameBytes(const uint8_t *a, const char *b, size_t n)
{
    return std::memcmp(a, b, n) == 0;
}

// Keys a main database file as the thread's request says.
int keyMainFile(FileState &f, KeyRequest &req)
{
    f.kind = Kind::Main;
    f.state = KeyState::Unproven;
    const int64_t size = f.rawSize();
    if (size < 0)
        return SQLITE_IOERR_FSTAT;
    uint8_t salt[kSaltSize] = {};
    if (size > 0) {
        const int rc = f.rawRead(salt, kSaltSize, 0);
        if (rc != SQLITE_OK && rc != SQLITE_IOERR_SHORT_READ)
            return rc;
        if (sameBytes(salt, kSqliteHeader, kSaltSize))
            f.state = KeyState::NotEncrypted;
    }
    if (!req.keys && req.keysLater.valid() && size > 0)
        req.keys = req.keysLater.get();
    KeysPtr keys;
    if (!req.keys && req.keysLater.valid() && f.state != KeyState::NotEncrypted) {
        // A new file: its pages can be gathered before the keys are there.
        f.keysLater = req.keysLater;
        f.profile = &Profile::get(req.profile);
        f.plain.resize(size_t(f.pageSize()));
        if (req.writeBehind)
            f.writeBehind = std::make_unique<WriteBehind>(req.keysLater, *f.profile, f.real);
        req.matched = true;
        return SQLITE_OK;
    } else if (req.keys && (size == 0 || std::memcmp(req.keys->salt(), salt, kSaltSize) == 0)) {
        keys = req.keys;
    } else if (f.state == KeyState::NotEncrypted) {
        keys = Keys::inert(Profile::get(req.profile));
    } else if (req.secret && size == 0 && !req.secret->hasSalt() && !req.writeBehind) {
        // The salt stays open until page 1 is written (see FileState).
        keys = Keys::inert(Profile::get(req.profile));
        f.unsalted = req.secret->clone();
        f.keysPending = true;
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
        f.state = f.state == KeyState::NotEncrypted ? f.state : KeyState::WrongKey;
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
        f.writeBehind = std::make_unique<WriteBehind>(ready.get_future().share(), *f.profile, f.real);
    }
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
    } catch (...) {
    }
    if (rc == SQLITE_OK && plan.announceFormat && f.rawSize() == 0)
        f.announceFormat = true;
    return rc;
}

int xOpen(sqlite3_vfs *, sqlite3_filename name, sqlite3_file *file, int flags, int *outFlags)
{
    auto *tn = reinterpret_cast<TnFile *>(file);
    tn->base.pMethods = nullptr;
    tn->st = nullptr;
    // A database file is opened for a connection's open (the thread's
    // request) or for a statement's ATTACH (the thread's plan); anything
    // else is refused before a file is made.
    KeyRequest *req = nullptr;
    std::unique_ptr<AttachPlan> plan;
    if (flags & SQLITE_OPEN_MAIN_DB) {
        req = t_request;
        if (!req || req->matched || (req->keyed() && (!name || req->path != name)))
            req = nullptr;
        plan = std::move(t_plan);
        if (!req && (!plan || plan->mode == AttachPlan::Mode::Refuse)) {
            if (plan) {
                t_refusal.db = plan->db;
                t_refusal.why = std::move(plan->refusal);
            }
            return SQLITE_CANTOPEN;
        }
    }
    sqlite3_file *real = realOf(file);
    std::memset(real, 0, size_t(g_real->szOsFile));
    int rc = g_real->xOpen(g_real, name, real, flags, outFlags);
    // Closes the real file unless this open completes, failed or thrown.
    struct CloseUnlessOpened {
        sqlite3_file *real;
        ~CloseUnlessOpened()
        {
            if (real && real->pMethods)
                real->pMethods->xClose(real);
        }
    } guard{real};
    if (rc != SQLITE_OK)
        return rc;
    auto st = std::make_unique<FileState>();
    st->real = real;
    if (flags & SQLITE_OPEN_MAIN_DB) {
        if (req && req->keyed())
            rc = keyMainFile(*st, *req);
        else if (req)
            req->matched = true; // a plain connection's own file
        else
            rc = openAttached(*st, *plan, name);
    } else if (flags & (SQLITE_OPEN_MAIN_JOURNAL | SQLITE_OPEN_WAL)) {
        sqlite3_file *db = name ? sqlite3_database_file_object(name) : nullptr;
        if (db && db->pMethods == &kMethods) {
            FileState &main = state(db);
            // Side files are found by name: those of a database file that
            // was replaced (renamed over) belong to the new file.
            int moved = 0;
            main.real->pMethods->xFileControl(main.real, SQLITE_FCNTL_HAS_MOVED, &moved);
            if (moved)
                rc = SQLITE_READONLY_DBMOVED;
            else if (main.kind == Kind::Main) {
                st->kind = (flags & SQLITE_OPEN_WAL) ? Kind::Wal : Kind::Journal;
                st->database = &main;
                st->profile = main.profile;
                if (haveCodec(main)) {
                    st->codec = std::make_unique<PageCodec>(main.codec->keys());
                    if (st->kind == Kind::Wal)
                        st->plain.resize(size_t(st->frameSize()));
                }
                if (!st->codec || !st->codec->ok())
                    rc = SQLITE_NOMEM;
            }
        }
    } else if (flags & (SQLITE_OPEN_TEMP_DB | SQLITE_OPEN_TEMP_JOURNAL | SQLITE_OPEN_SUBJOURNAL
                        | SQLITE_OPEN_TRANSIENT_DB)) {
        st->kind = Kind::Temp;
        st->stream = std::make_unique<StreamCipher>();
        if (!st->stream->ok())
            rc = SQLITE_NOMEM;
    }
    if (rc != SQLITE_OK)
        return rc;
    guard.real = nullptr;
    tn->st = st.release();
    tn->base.pMethods = &kMethods;
    return SQLITE_OK;
}

int xDelete(sqlite3_vfs *, const char *name, int syncDir)
{
    return g_real->xDelete(g_real, name, syncDir);
}

int xAccess(sqlite3_vfs *, const char *name, int flags, int *out)
{
    return g_real->xAccess(g_real, name, flags, out);
}

int xFullPathname(sqlite3_vfs *, const char *name, int size, char *out)
{
    return g_real->xFullPathname(g_real, name, size, out);
}

void *xDlOpen(sqlite3_vfs *, const char *name)
{
    return g_real->xDlOpen(g_real, name);
}

void xDlError(sqlite3_vfs *, int size, char *out)
{
    g_real->xDlError(g_real, size, out);
}

void (*xDlSym(sqlite3_vfs *, void *handle, const char *symbol))(void)
{
    return g_real->xDlSym(g_real, handle, symbol);
}

void xDlClose(sqlite3_vfs *, void *handle)
{
    g_real->xDlClose(g_real, handle);
}

int xRandomness(sqlite3_vfs *, int size, char *out)
{
    return g_real->xRandomness(g_real, size, out);
}

int xSleep(sqlite3_vfs *, int micros)
{
    return g_real->xSleep(g_real, micros);
}

int xCurrentTime(sqlite3_vfs *, double *out)
{
    return g_real->xCurrentTime(g_real, out);
}

int xGetLastError(sqlite3_vfs *, int size, char *out)
{
    return g_real->xGetLastError ? g_real->xGetLastError(g_real, size, out) : 0;
}

int xCurrentTimeInt64(sqlite3_vfs *, sqlite3_int64 *out)
{
    return g_real->xCurrentTimeInt64(g_real, out);
}

sqlite3_vfs g_vfs;
int g_registered = SQLITE_ERROR;

} // namespace

KeyRequest::KeyRequest(std::string fullPath, bool install)
    : path(std::move(fullPath))
{
    if (install)
        t_request = this;
}

void planAttach(std::unique_ptr<AttachPlan> plan)
{
    t_plan = std::move(plan);
    if (t_refusal.db)
        t_refusal = Refusal{};
}

std::string takeAttachRefusal(sqlite3 *db)
{
    if (t_refusal.db != db)
        return std::string();
    std::string why = std::move(t_refusal.why);
    t_refusal = Refusal{};
    return why;
}

KeyRequest::~KeyRequest()
{
    if (t_request == this)
        t_request = nullptr;
}

// The oldest SQLite whose journal and WAL handling the shim follows (set in
// engine/CMakeLists.txt), at build time and in the library found at run time.
static_assert(SQLITE_VERSION_NUMBER >= TARNEL_MIN_SQLITE_VERSION_NUMBER, "SQLite is older than the cipher VFS needs");

int ensureRegistered()
{
    static std::once_flag once;
    std::call_once(once, [] {
        if (sqlite3_initialize() != SQLITE_OK)
            return;
        if (sqlite3_libversion_number() < TARNEL_MIN_SQLITE_VERSION_NUMBER) {
            sqlite3_log(SQLITE_ERROR, "tarnel: SQLite %s is older than the %s the cipher VFS needs",
                        sqlite3_libversion(), TARNEL_MIN_SQLITE_VERSION);
            return;
        }
        g_real = sqlite3_vfs_find(nullptr);
        if (!g_real || g_real->iVersion < 2)
            return;
        g_vfs.iVersion = 2;
        g_vfs.szOsFile = int(((sizeof(TnFile) + 7) & ~size_t(7)) + size_t(g_real->szOsFile));
        g_vfs.mxPathname = g_real->mxPathname;
        g_vfs.zName = kName;
        g_vfs.xOpen = Wall<xOpen, SQLITE_CANTOPEN>::call;
        g_vfs.xDelete = xDelete;
        g_vfs.xAccess = xAccess;
        g_vfs.xFullPathname = xFullPathname;
        g_vfs.xDlOpen = xDlOpen;
        g_vfs.xDlError = xDlError;
        g_vfs.xDlSym = xDlSym;
        g_vfs.xDlClose = xDlClose;
        g_vfs.xRandomness = xRandomness;
        g_vfs.xSleep = xSleep;
        g_vfs.xCurrentTime = xCurrentTime;
        g_vfs.xGetLastError = xGetLastError;
        g_vfs.xCurrentTimeInt64 = xCurrentTimeInt64;
        g_registered = sqlite3_vfs_register(&g_vfs, 0);
    });
    return g_registered;
}

std::string fullPathname(const std::string &path)
{
    if (ensureRegistered() != SQLITE_OK)
        return path;
    std::vector<char> buf(size_t(g_real->mxPathname) + 1);
    // A path through symbolic links comes back resolved, as SQLite opens it.
    const int rc = g_real->xFullPathname(g_real, path.c_str(), int(buf.size()), buf.data());
    if (rc != SQLITE_OK && rc != SQLITE_OK_SYMLINK)
        return path;
    return std::string(buf.data());
}

} // namespace vfs
} // namespace tarnel
