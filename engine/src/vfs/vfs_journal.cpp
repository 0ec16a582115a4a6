// Rollback journals of encrypted databases, through the cipher VFS.
//
// A record is a 4-byte page number, the page image and a 4-byte checksum,
// written and read in that order; images start 4 bytes past a multiple of 8
// (headers start on sector boundaries). The checksum samples bytes of the
// image: SQLite computes it on the plain image, the disk holds it for the
// encrypted one, and the difference is the same either way.
#include "vfs/vfs_file.h"

#include <algorithm>
#include <cstring>
#include <set>
#include <vector>

namespace tarnel {
namespace vfs {

namespace {

constexpr int kJournalPgnoSize = 4;
constexpr int kJournalChecksumStride = 200;

// A journal header: magic, record count, checksum seed, the database's
// size in pages before the transaction, sector size and page size (the
// last two in the first header only), each field 4 bytes big-endian.
constexpr uint8_t kJournalMagic[8] = {0xd9, 0xd5, 0x05, 0xf9, 0x20, 0xa1, 0x63, 0xd7};
constexpr int kJournalHeaderBytes = 28;
constexpr uint32_t kCountFromSize = 0xffffffff; // a journal written without syncs
constexpr uint32_t kMaxSectorSize = 0x10000;

struct JournalHeader {
    uint32_t records = 0;
    uint32_t seed = 0;
    uint32_t dbPages = 0;
    uint32_t sectorSize = 0;
    uint32_t pageSize = 0;
};

// The header at off; false where SQLite finds none (the journal ends).
bool readJournalHeader(sqlite3_file *file, int64_t off, JournalHeader *h)
{
    uint8_t b[kJournalHeaderBytes];
    if (file->pMethods->xRead(file, b, kJournalHeaderBytes, off) != SQLITE_OK
        || std::memcmp(b, kJournalMagic, 8) != 0)
        return false;
    h->records = get4(b + 8);
    h->seed = get4(b + 12);
    h->dbPages = get4(b + 16);
    h->sectorSize = get4(b + 20);
    h->pageSize = get4(b + 24);
    return true;
}

bool isPowerOfTwo(uint32_t v, uint32_t low, uint32_t high)
{
    return v >= low && v <= high && (v & (v - 1)) == 0;
}

// The bytes a rollback journal's record checksum samples, summed.
uint32_t journalSample(const uint8_t *page, int pageSize)
{
    uint32_t sum = 0;
    for (int i = pageSize - kJournalChecksumStride; i > 0; i -= kJournalChecksumStride)
        sum += page[i];
    return sum;
}

// The page that holds SQLite's lock bytes, which no journal holds.
uint32_t lockBytesPage(int pageSize)
{
    const int offset = sqlite3_test_control(SQLITE_TESTCTRL_PENDING_BYTE, 0);
    return uint32_t((offset > 0 ? offset : int64_t(0x40000000)) / pageSize + 1);
}

} // namespace

bool journalProvesKeys(JournalFile &f, PageCodec &codec)
{
    const int P = codec.pageSize();
    JournalHeader h;
    if (!readJournalHeader(f.real, 0, &h) || !isPowerOfTwo(h.sectorSize, 32, kMaxSectorSize)
        || (h.pageSize != 0 && h.pageSize != uint32_t(P)))
        return false;
    // The first transaction of a new file: its playback only cuts the file
    // back to empty, which is all it committed, under any key.
    if (h.dbPages == 0)
        return true;
    uint8_t *rec = f.scratchFor(size_t(P + kJournalPgnoSize));
    if (f.rawRead(rec, P + kJournalPgnoSize, h.sectorSize) != SQLITE_OK)
        return false;
    const uint32_t pgno = get4(rec);
    std::vector<uint8_t> plain(static_cast<size_t>(P));
    return pgno != 0 && (pgno == 1 || codec.keys()->profile().hmacSize() > 0)
           && codec.decrypt(pgno, rec + kJournalPgnoSize, plain.data());
}

namespace {

// Whether bytes [p, p + n) are all zeros: what a file holds where nothing
// was written.
bool allZeros(const uint8_t *p, int64_t n)
{
    return std::all_of(p, p + n, [](uint8_t b) { return b == 0; });
}

// Walks a journal as SQLite's playback does: headers on sector
// boundaries, each followed by its count of records (the first one's
// counted from the file's size when it was written without syncs), a record
// for a page past the database's old size skipped. record(pgno, image,
// pageSize, summed, part) is called for each record the playback writes
// back (summed: its checksum on disk holds; part: the number of the header
// it follows), until it returns other than SQLITE_OK (SQLITE_DONE: stop).
// Where SQLite would stop early inside records that a header counts (a
// record cut short, a page number 0), broken(what, part) is called instead,
// and the walk goes on where it returns SQLITE_OK (part -1: where no power
// cut explains it; cut: what is there of a record cut short, else null).
// pageSize: the one the
// journal must have, 0 for its own (record gets the page size).
// What a journal holds of a record cut short: its page number (0 when that
// too is cut), have bytes of its image, and the database's old size.
struct CutRecord {
    uint32_t pgno;
    const uint8_t *image;
    int have;
    uint32_t dbPages;
};

template <typename Record, typename Broken>
int walkJournal(sqlite3_file *file, int pageSize, Record &&record, Broken &&broken)
{
    sqlite3_int64 size = 0;
    JournalHeader first;
    if (file->pMethods->xFileSize(file, &size) != SQLITE_OK)
        return SQLITE_IOERR_FSTAT;
    if (!readJournalHeader(file, 0, &first) || !isPowerOfTwo(first.sectorSize, 32, kMaxSectorSize))
        return SQLITE_OK; // SQLite plays nothing back
    const int P = first.pageSize ? int(first.pageSize) : pageSize;
    if (!isPowerOfTwo(uint32_t(P), 512, kMaxPageSize))
        return SQLITE_OK;
    if (pageSize && P != pageSize)
        return broken(TARNEL_TEXT("tarnel", "is for another page size"), -1, nullptr);
    const int64_t sector = first.sectorSize;
    const int64_t recordSize = P + 2 * kJournalPgnoSize;
    const uint32_t lockPage = lockBytesPage(P);
    std::vector<uint8_t> rec(static_cast<size_t>(recordSize));
    JournalHeader h = first;
    int64_t off = 0;
    for (int part = 0;; ++part) {
        if (off + sector > size)
            return SQLITE_OK;
        int64_t at = off + sector;
        int64_t count = h.records;
        const bool counted = !(off == 0 && h.records == kCountFromSize);
        if (!counted)
            count = (size - sector) / recordSize;
        for (int64_t i = 0; i < count; ++i) {
            if (at + recordSize > size) {
                if (!counted)
                    return SQLITE_OK;
                const int have = int(size - at);
                if (const int rc = have > 0 ? file->pMethods->xRead(file, rec.data(), have, at) : SQLITE_OK;
                    rc != SQLITE_OK && rc != SQLITE_IOERR_SHORT_READ)
                    return rc;
                const CutRecord cut{have >= kJournalPgnoSize ? get4(rec.data()) : 0, rec.data() + kJournalPgnoSize,
                                    have - kJournalPgnoSize, first.dbPages};
                return broken(TARNEL_TEXT("tarnel", "is cut short"), part, &cut);
            }
            if (const int rc = file->pMethods->xRead(file, rec.data(), int(recordSize), at))
                return rc;
            at += recordSize;
            const uint32_t pgno = get4(rec.data());
            if (pgno == 0 || pgno == lockPage) {
                if (!counted)
                    return SQLITE_OK;
                if (const int rc = broken(TARNEL_TEXT("tarnel", "has no page number"), part, nullptr))
                    return rc;
                continue;
            }
            if (pgno > first.dbPages)
                continue;
            const uint8_t *image = rec.data() + kJournalPgnoSize;
            const bool summed = h.seed + journalSample(image, P) == get4(image + P);
            if (!summed && !counted)
                return SQLITE_OK; // where SQLite ends a journal written without syncs
            const int rc = record(pgno, image, P, summed, part);
            if (rc != SQLITE_OK)
                return rc == SQLITE_DONE ? SQLITE_OK : rc;
        }
        // The next header starts on the sector boundary after the records.
        off = ((at - 1) / sector + 1) * sector;
        if (!readJournalHeader(file, off, &h))
            return SQLITE_OK;
    }
}

// Page pgno of the journal's database, decrypted into page; false where it
// does not read or authenticate.
bool databasePage(JournalFile &f, PageCodec &codec, uint32_t pgno, std::vector<uint8_t> &page)
{
    const int P = codec.pageSize();
    std::vector<uint8_t> raw(static_cast<size_t>(P));
    page.resize(size_t(P));
    return f.database && f.database->rawRead(raw.data(), P, int64_t(pgno - 1) * P) == SQLITE_OK
           && codec.decrypt(pgno, raw.data(), page.data());
}

// Whether the database no longer holds page pgno as plain (its image in
// the journal): the database was written after that record was synced.
bool databaseChanged(JournalFile &f, PageCodec &codec, uint32_t pgno, const uint8_t *plain)
{
    std::vector<uint8_t> page;
    return !databasePage(f, codec, pgno, page) || std::memcmp(page.data(), plain, page.size()) != 0;
}

// Whether a record cut short needs no playback: its page past the
// database's old size, or still in the database as the record has it.
bool cutNeedsNothing(JournalFile &f, PageCodec &codec, const CutRecord &cut)
{
    if (cut.pgno == 0)
        return false;
    if (cut.pgno > cut.dbPages)
        return true;
    std::vector<uint8_t> page;
    return databasePage(f, codec, cut.pgno, page) && codec.holdsCutShort(cut.pgno, cut.image, cut.have, page.data());
}

} // namespace

// Where SQLite would stop early, or a record fails authentication, the
// journal may be damaged: the pages after it would stay as the killed
// transaction left them beside those rolled back. Or a power cut tore its
// last writes before they were synced: then the database was not written
// after them either, and SQLite's playback, which ends at such a record, is
// right. Told apart by what a sync leaves: a record whose checksum holds
// but that fails authentication was altered, not torn; a part of the
// journal followed by another, or whose other records the database no
// longer holds, was synced before the database was written; a record cut
// short is played back by nobody, so the database must still hold its
// page as the record has it. (Without an
// HMAC, in profile 1, only the checksum and page 1's header can be checked.)
int checkHotJournal(JournalFile &f, PageCodec &codec, Text *why)
{
    int64_t index = 0;
    std::vector<uint8_t> plain(static_cast<size_t>(codec.pageSize()));
    const auto damaged = [&](int64_t at, TextSource what) {
        *why = Text(TARNEL_TEXT("tarnel", "the journal of an interrupted transaction is damaged: record %1 %2; "
                                          "the database and its journal are left as they are"),
                    {std::to_string(at + 1), Text(what)});
        return SQLITE_CORRUPT;
    };
    // The first record where SQLite's playback ends, and the parts of the
    // journal that the database shows were synced.
    int64_t stopAt = -1;
    int stopPart = -1;
    int lastPart = 0;
    TextSource stopWhat = TARNEL_TEXT("tarnel", "failed authentication");
    std::set<int> synced;
    const int rc = walkJournal(
        f.real, codec.pageSize(),
        [&](uint32_t pgno, const uint8_t *image, int size, bool summed, int part) {
            const int64_t at = index++;
            lastPart = part;
            const bool authentic = codec.decrypt(pgno, image, plain.data());
            // An image of zeros was never written (no cipher text is): a
            // power cut lost it, and the header's seed with it, so that
            // the zeros pass the checksum. Past the record where the
            // playback ends nothing is read at all.
            const bool blank = allZeros(image, size + kJournalPgnoSize);
            if (summed && !authentic && !blank && stopAt < 0)
                return damaged(at, TARNEL_TEXT("tarnel", "failed authentication"));
            if (!summed || !authentic) {
                if (stopAt < 0) {
                    stopAt = at;
                    stopPart = part;
                }
                return SQLITE_OK;
            }
            if (databaseChanged(f, codec, pgno, plain.data()))
                synced.insert(part);
            return SQLITE_OK;
        },
        [&](TextSource what, int part, const CutRecord *cut) {
            // A record cut short past where the playback ends is never read.
            if (part < 0 || (cut && stopAt < 0 && !cutNeedsNothing(f, codec, *cut)))
                return damaged(index, what);
            lastPart = part;
            if (stopAt < 0) {
                stopAt = index;
                stopPart = part;
                stopWhat = what;
            }
            ++index;
            return SQLITE_OK;
        });
    if (rc != SQLITE_OK)
        return rc;
    if (stopAt >= 0 && (stopPart < lastPart || synced.count(stopPart)))
        return damaged(stopAt, stopWhat);
    return SQLITE_OK;
}

std::vector<uint8_t> journalPage1(sqlite3_vfs *lower, sqlite3_filename name)
{
    std::vector<uint8_t> image;
    const PeekedFile journal(lower, name ? sqlite3_filename_journal(name) : nullptr, SQLITE_OPEN_MAIN_JOURNAL);
    if (journal.file())
        walkJournal(
            journal.file(), 0,
            [&](uint32_t pgno, const uint8_t *record, int pageSize, bool summed, int) {
                if (pgno != 1 || !summed)
                    return SQLITE_OK;
                image.assign(record, record + pageSize);
                return SQLITE_DONE;
            },
            [](TextSource, int, const CutRecord *) { return SQLITE_OK; });
    return image;
}

int JournalFile::read(uint8_t *out, int amt, int64_t off)
{
    JournalFile &f = *this;
    const int P = f.pageSize();
    if (amt == P && off % 8 == 4 && off >= kJournalPgnoSize) {
        if (int rc = followDatabaseToRead(f))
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

int JournalFile::write(const uint8_t *in, int amt, int64_t off)
{
    JournalFile &f = *this;
    const int P = f.pageSize();
    // A persisted journal is zeroed at its start to commit.
    if (off == 0 && allZeros(in, amt)) {
        if (const int rc = f.ending())
            return rc;
    }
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
        if (int rc = followDatabaseToWrite(f))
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

} // namespace vfs
} // namespace tarnel
