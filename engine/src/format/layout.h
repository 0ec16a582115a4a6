// The page layout of the "sqlcipher" format, defined once for the codec,
// the key material, the VFS and the key operations.
//
// Page N (numbered from 1) on disk, P = page size, R = reserve:
//
//   page 1:  salt[16] | AES(plain[16 .. P-R)) | IV[16] | HMAC | padding
//   page N:            AES(plain[0  .. P-R)) | IV[16] | HMAC | padding
//
// R, the codec's reserve (IV, HMAC and padding to the AES block size), lies
// within what SQLite keeps free at the end of every page (its "reserved
// bytes per page", which may be more). A file with a plaintext header keeps
// that many bytes of page 1 in the clear in place of the salt.
#pragma once

#include <tarnel/secret.h> // kSaltSize: the salt at the start of page 1; kMaxPageSize

#include <cstdint>

namespace tarnel {

constexpr int kIvSize = 16;
constexpr int kMaxHmacSize = 64;

// The page size of the current format (version 4); settings.h has every
// setting of every profile.
constexpr int kV4PageSize = 4096;

// Where the encrypted part of page pgno starts: past the salt, or past the
// plaintext header of a file that keeps one, on page 1.
constexpr int contentOffset(uint32_t pgno, int plaintextHeader = 0)
{
    return pgno != 1 ? 0 : plaintextHeader ? plaintextHeader : kSaltSize;
}
// Where the codec's part of the reserve (usedReserve in settings.h), and in
// it the IV, starts; the HMAC follows the IV. SQLite's reserve may be larger:
// what lies before this is SQLite's, and encrypted with the page.
constexpr int ivOffset(int pageSize, int reserve) { return pageSize - reserve; }
constexpr int hmacOffset(int pageSize, int reserve) { return ivOffset(pageSize, reserve) + kIvSize; }
// The page number as the HMAC covers it, after the cipher text and the IV:
// four bytes, little-endian.
inline void storeHmacPageNumber(uint32_t pgno, uint8_t *out)
{
    for (int i = 0; i < 4; ++i, pgno >>= 8)
        out[i] = uint8_t(pgno);
}

// The fields of SQLite's database header (the start of plain page 1) that
// the cipher reads or writes.
//
// The page size: two bytes, big-endian, with 1 standing for 65536. As every
// page size is a power of two from 512, the second byte is 0 but for 65536,
// so the size reads as the first byte << 8 or the second << 16.
constexpr int kHeaderPageSizeOffset = 16;
constexpr int kHeaderPageSizeEnd = kHeaderPageSizeOffset + 2;
// The reserved bytes at the end of every page: one byte.
constexpr int kHeaderReserveOffset = 20;
constexpr int kHeaderReserveEnd = kHeaderReserveOffset + 1;

// The file format's write and read versions: one byte each, 1 (rollback
// journal) or 2 (WAL).
constexpr int kHeaderWriteVersionOffset = 18;
constexpr int kHeaderReadVersionOffset = 19;
// The payload fractions: three bytes, the maximum and minimum embedded
// payload fractions and the leaf payload fraction, which SQLite requires to
// be 64, 32 and 32.
constexpr int kHeaderPayloadFractionsOffset = 21;

constexpr int headerPageSize(const uint8_t *header)
{
    return header[kHeaderPageSizeOffset] << 8 | header[kHeaderPageSizeOffset + 1] << 16;
}
constexpr int headerReserve(const uint8_t *header) { return header[kHeaderReserveOffset]; }
constexpr bool headerVersionsKnown(const uint8_t *header)
{
    const uint8_t write = header[kHeaderWriteVersionOffset], read = header[kHeaderReadVersionOffset];
    return (write == 1 || write == 2) && (read == 1 || read == 2);
}
constexpr bool headerPayloadFractionsFixed(const uint8_t *header)
{
    return header[kHeaderPayloadFractionsOffset] == 64 && header[kHeaderPayloadFractionsOffset + 1] == 32
           && header[kHeaderPayloadFractionsOffset + 2] == 32;
}
// Whether the b-tree page header of page 1 (after the 100 bytes of the
// file header) is one SQLite could have written, checked whole (type, first
// freeblock, cell count, start of the cell content, fragmented bytes), so
// that other bytes pass for it only by a rare chance. page1: at least 112
// bytes; pageSize and reserve as its header names them.
inline bool plausibleBtreeHeader(const uint8_t *page1, int pageSize, int reserve)
{
    constexpr int kBtreeHeader = 100;
    constexpr int kLeafHeaderSize = 8, kInteriorHeaderSize = 12, kCellPointerSize = 2, kMaxFragmented = 60;
    const int usable = pageSize - reserve;
    const uint8_t *b = page1 + kBtreeHeader;
    const uint8_t type = b[0];
    if (type != 2 && type != 5 && type != 10 && type != 13)
        return false;
    const int headerEnd = kBtreeHeader + ((type == 10 || type == 13) ? kLeafHeaderSize : kInteriorHeaderSize);
    const int freeblock = b[1] << 8 | b[2];
    const int cells = b[3] << 8 | b[4];
    const int content = (b[5] << 8 | b[6]) == 0 ? 65536 : (b[5] << 8 | b[6]);
    const int fragmented = b[7];
    const int limit = content < usable ? content : usable;
    return (freeblock == 0 || (freeblock >= headerEnd && freeblock < usable))
           && headerEnd + cells * kCellPointerSize <= limit && content <= usable && fragmented <= kMaxFragmented;
}

inline void setHeaderLayout(uint8_t *header, int pageSize, int reserve)
{
    header[kHeaderPageSizeOffset] = uint8_t(pageSize >> 8);
    header[kHeaderPageSizeOffset + 1] = uint8_t(pageSize >> 16);
    header[kHeaderReserveOffset] = uint8_t(reserve);
}

} // namespace tarnel
