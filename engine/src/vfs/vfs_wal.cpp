// WAL files of encrypted databases, through the cipher VFS.
//
// Frames are a 24-byte header (page number, commit size, salts, checksum)
// and the page image. The checksum runs over every frame from the start of
// the WAL. On disk it covers the encrypted images; SQLite computes it over
// the plain ones. SQLite only checks it while it recovers the WAL, reading
// the header and then every frame in order: those reads are shown a
// checksum that runs over the plain images. Everything SQLite writes gets the
// disk's checksum, computed from the frame before it on disk.
#include "vfs/vfs_file.h"

#include "format/layout.h"

#include <cstring>
#include <vector>

namespace tarnel {
namespace vfs {

namespace {

constexpr int kWalHeaderSize = 32;
constexpr int kWalChecksumOffset = 16; // in a frame header; 24 in the WAL header

} // namespace

static int64_t walFrameOffset(const WalFile &f, int64_t frame)
{
    return kWalHeaderSize + (frame - 1) * f.frameSize();
}

// The running checksum of a WAL file: pairs of 32-bit words, in the byte
// order the WAL header's magic number names.
static void walChecksum(bool bigEndian, const uint8_t *data, int size, uint32_t s[2])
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

static int walLoadHeader(WalFile &f)
{
    if (f.headerKnown)
        return SQLITE_OK;
    uint8_t hdr[kWalHeaderSize];
    const int rc = f.rawRead(hdr, kWalHeaderSize, 0);
    if (rc != SQLITE_OK)
        return rc;
    f.bigEndian = (get4(hdr) & 1) != 0;
    f.headerChecksum[0] = get4(hdr + 24);
    f.headerChecksum[1] = get4(hdr + 28);
    f.headerKnown = true;
    return SQLITE_OK;
}

// The disk checksum of the frame before frame k (or of the WAL header).
static int walPreviousChecksum(WalFile &f, int64_t frame, uint32_t out[2])
{
    if (frame == 1) {
        const int rc = walLoadHeader(f);
        out[0] = f.headerChecksum[0];
        out[1] = f.headerChecksum[1];
        return rc;
    }
    uint8_t sum[8];
    const int rc = f.rawRead(sum, 8, walFrameOffset(f, frame - 1) + kWalChecksumOffset);
    out[0] = get4(sum);
    out[1] = get4(sum + 4);
    return rc;
}

// Puts the disk checksum into frame header hdr, for the encrypted image.
static int walSealHeader(WalFile &f, int64_t frame, uint8_t *hdr, const uint8_t *cipher)
{
    uint32_t sum[2];
    int rc = walPreviousChecksum(f, frame, sum);
    if (rc != SQLITE_OK)
        return rc;
    walChecksum(f.bigEndian, hdr, 8, sum);
    walChecksum(f.bigEndian, cipher, f.pageSize(), sum);
    put4(hdr + kWalChecksumOffset, sum[0]);
    put4(hdr + kWalChecksumOffset + 4, sum[1]);
    return SQLITE_OK;
}

// A frame header written without its image (SQLite rewriting checksums)
// gets its checksum from the image already on disk.
int WalFile::flushPendingHeader()
{
    WalFile &f = *this;
    if (!f.pendingHeader)
        return SQLITE_OK;
    f.pendingHeader = false;
    const int64_t off = walFrameOffset(f, f.pendingFrame);
    uint8_t *cipher = f.scratchFor(size_t(f.pageSize()));
    int rc = f.rawRead(cipher, f.pageSize(), off + kWalFrameHeaderSize);
    if (rc == SQLITE_OK)
        rc = walSealHeader(f, f.pendingFrame, f.pendingBytes, cipher);
    if (rc == SQLITE_OK)
        rc = f.rawWrite(f.pendingBytes, kWalFrameHeaderSize, off);
    return rc;
}

int WalFile::write(const uint8_t *in, int amt, int64_t off)
{
    WalFile &f = *this;
    int rc = SQLITE_OK;
    if (off < kWalHeaderSize) {
        if ((rc = f.flushPendingHeader()) != SQLITE_OK)
            return rc;
        f.headerKnown = false;
        f.recovering = false;
        return f.rawWrite(in, amt, off);
    }
    const int P = f.pageSize();
    const int64_t frame = (off - kWalHeaderSize) / f.frameSize() + 1;
    const int64_t within = (off - kWalHeaderSize) % f.frameSize();
    const int64_t start = walFrameOffset(f, frame);
    if (within == 0 && amt == kWalFrameHeaderSize) {
        if ((rc = f.flushPendingHeader()) != SQLITE_OK)
            return rc;
        f.pendingHeader = true;
        f.pendingFrame = frame;
        std::memcpy(f.pendingBytes, in, kWalFrameHeaderSize);
        return SQLITE_OK;
    }
    const bool wholeFrame = within == 0 && amt == f.frameSize();
    const bool image = within == kWalFrameHeaderSize && amt == P;
    if (!wholeFrame && !image) {
        f.lastError = TARNEL_TEXT("tarnel", "unexpected write to a WAL file");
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
        if ((rc = f.flushPendingHeader()) != SQLITE_OK
            || (rc = f.rawRead(hdr, kWalFrameHeaderSize, start)) != SQLITE_OK)
            return rc;
    }
    if ((rc = followDatabaseToWrite(f)) != SQLITE_OK)
        return rc;
    if (!f.codec->encrypt(get4(hdr), plain, cipher))
        return SQLITE_IOERR_WRITE;
    if (!withHeader)
        return f.rawWrite(cipher, P, start + kWalFrameHeaderSize);
    if ((rc = walSealHeader(f, frame, hdr, cipher)) != SQLITE_OK)
        return rc;
    return f.rawWrite(buf, int(f.frameSize()), start);
}

bool walProvesKeys(WalFile &f, PageCodec &codec)
{
    const int P = codec.pageSize();
    uint8_t hdr[kWalHeaderSize];
    if (f.rawRead(hdr, kWalHeaderSize, 0) != SQLITE_OK || (get4(hdr) & ~1u) != 0x377f0682
        || get4(hdr + 8) != uint32_t(P))
        return false;
    std::vector<uint8_t> frame(static_cast<size_t>(kWalFrameHeaderSize + P)), plain(static_cast<size_t>(P));
    if (f.rawRead(frame.data(), int(frame.size()), kWalHeaderSize) != SQLITE_OK
        || std::memcmp(frame.data() + 8, hdr + 16, 8) != 0) // the frame's salts are the WAL's
        return false;
    const uint32_t pgno = get4(frame.data());
    return pgno != 0 && (pgno == 1 || codec.keys()->profile().hmacSize() > 0)
           && codec.decrypt(pgno, frame.data() + kWalFrameHeaderSize, plain.data());
}

std::vector<uint8_t> walPage1(sqlite3_vfs *lower, sqlite3_filename name)
{
    std::vector<uint8_t> image;
    const PeekedFile wal(lower, name ? sqlite3_filename_wal(name) : nullptr, SQLITE_OPEN_WAL);
    sqlite3_file *file = wal.file();
    uint8_t hdr[kWalHeaderSize];
    sqlite3_int64 size = 0;
    if (!file || file->pMethods->xRead(file, hdr, kWalHeaderSize, 0) != SQLITE_OK
        || (get4(hdr) & ~1u) != 0x377f0682 || !isPageSize(int(get4(hdr + 8)))
        || file->pMethods->xFileSize(file, &size) != SQLITE_OK)
        return image;
    // The first frame of page 1 among those that carry the WAL's salts.
    const int P = int(get4(hdr + 8));
    std::vector<uint8_t> frame(static_cast<size_t>(kWalFrameHeaderSize + P));
    for (int64_t off = kWalHeaderSize; off + int64_t(frame.size()) <= size; off += int64_t(frame.size())) {
        if (file->pMethods->xRead(file, frame.data(), int(frame.size()), off) != SQLITE_OK
            || std::memcmp(frame.data() + 8, hdr + 16, 8) != 0)
            break;
        if (get4(frame.data()) == 1) {
            image.assign(frame.begin() + kWalFrameHeaderSize, frame.end());
            break;
        }
    }
    return image;
}

// Reads frame `frame` whole and decrypts its image into out + 24. In a
// recovery pass, the header shown carries the checksum over plain images.
static int walReadFrame(WalFile &f, int64_t frame, uint8_t *out, bool recoveryRead)
{
    const int P = f.pageSize();
    const int64_t start = walFrameOffset(f, frame);
    if (int rc = followDatabaseToRead(f))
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
        walChecksum(f.bigEndian, buf, 8, disk);
        walChecksum(f.bigEndian, cipher, P, disk);
        chained = disk[0] == get4(buf + kWalChecksumOffset) && disk[1] == get4(buf + kWalChecksumOffset + 4);
    }
    if (!chained) {
        // A torn or stale frame: show it so that SQLite's own check fails.
        std::memcpy(plain, cipher, size_t(P));
        uint32_t shown[2] = {f.seqShown[0], f.seqShown[1]};
        walChecksum(f.bigEndian, out, 8, shown);
        walChecksum(f.bigEndian, plain, P, shown);
        put4(out + kWalChecksumOffset, shown[0] ^ 1);
        f.recovering = false;
        return SQLITE_OK;
    }
    MainFile *db = f.database;
    if (!f.codec->decrypt(get4(buf), cipher, plain)) {
        if (db && db->state == KeyState::Unproven) {
            // The first page this key meets, database or WAL, does not
            // authenticate: a wrong key, told as such (nothing is changed).
            db->state = KeyState::WrongKey;
            db->lastError = texts::kWrongPassword;
            return SQLITE_NOTADB;
        }
        f.lastError = Text(TARNEL_TEXT("tarnel", "WAL frame %1 failed authentication: the file is damaged or was "
                                                 "altered"),
                           {std::to_string(frame)});
        sqlite3_log(SQLITE_IOERR_DATA, "tarnel: %s", f.lastError.english().c_str());
        return SQLITE_IOERR_DATA;
    }
    // A frame that authenticates proves the key as page 1 does.
    if (db && db->state == KeyState::Unproven)
        db->state = KeyState::Proven;
    if (inSequence) {
        uint32_t shown[2] = {f.seqShown[0], f.seqShown[1]};
        walChecksum(f.bigEndian, out, 8, shown);
        walChecksum(f.bigEndian, plain, P, shown);
        put4(out + kWalChecksumOffset, shown[0]);
        put4(out + kWalChecksumOffset + 4, shown[1]);
        f.seqFrame = frame;
        std::memcpy(f.seqDisk, disk, sizeof disk);
        std::memcpy(f.seqShown, shown, sizeof shown);
    }
    return SQLITE_OK;
}

int WalFile::read(uint8_t *out, int amt, int64_t off)
{
    WalFile &f = *this;
    int rc = f.flushPendingHeader();
    if (rc != SQLITE_OK)
        return rc;
    if (off == 0 && amt == kWalHeaderSize) {
        // SQLite reads the header first when it recovers the WAL.
        rc = f.rawRead(out, amt, off);
        f.headerKnown = false;
        if (rc == SQLITE_OK && (rc = walLoadHeader(f)) == SQLITE_OK) {
            f.recovering = true;
            f.seqFrame = 0;
            std::memcpy(f.seqDisk, f.headerChecksum, sizeof f.seqDisk);
            std::memcpy(f.seqShown, f.headerChecksum, sizeof f.seqShown);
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
        f.lastError = TARNEL_TEXT("tarnel", "unexpected read of a WAL file");
        return SQLITE_IOERR_READ;
    }
    return f.rawRead(out, amt, off);
}

} // namespace vfs
} // namespace tarnel
