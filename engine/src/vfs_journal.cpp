// Rollback journals of encrypted databases, through the cipher VFS.
//
// A record is a 4-byte page number, the page image and a 4-byte checksum,
// written and read in that order; images start 4 bytes past a multiple of 8
// (headers start on sector boundaries). The checksum samples bytes of the
// image: SQLite computes it on the plain image, the disk holds it for the
// encrypted one, and the difference is the same either way.
#include "vfs_file.h"

#include <cstring>

namespace tarnel {
namespace vfs {

namespace {

constexpr int kJournalPgnoSize = 4;
constexpr int kJournalChecksumStride = 200;

} // namespace

// The bytes a rollback journal's record checksum samples, summed.
static uint32_t journalSample(const uint8_t *page, int pageSize)
{
    uint32_t sum = 0;
    for (int i = pageSize - kJournalChecksumStride; i > 0; i -= kJournalChecksumStride)
        sum += page[i];
    return sum;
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
