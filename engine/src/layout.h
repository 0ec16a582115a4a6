// The page layout of the "sqlcipher" format, defined once for the codec,
// the key material, the VFS and the key operations.
//
// Page N (numbered from 1) on disk, P = page size, R = reserve:
//
//   page 1:  salt[16] | AES(plain[16 .. P-R)) | IV[16] | HMAC | padding
//   page N:            AES(plain[0  .. P-R)) | IV[16] | HMAC | padding
//
// The reserve (IV, HMAC and padding to the AES block size) is what SQLite
// keeps free at the end of every page (its "reserved bytes per page").
#pragma once

#include <tarnel/secret.h> // kSaltSize: the salt at the start of page 1

#include <cstdint>

namespace tarnel {

constexpr int kIvSize = 16;
constexpr int kMaxHmacSize = 64;

// The two profiles' pages: the current format (version 4, HMAC-SHA512)
// and the older one (version 3, HMAC-SHA1).
constexpr int kV4PageSize = 4096;
constexpr int kV4Reserve = 80;
constexpr int kV3PageSize = 1024;
constexpr int kV3Reserve = 48;

// SQLite's largest page size.
constexpr int kMaxPageSize = 65536;

// Where the encrypted part of page pgno starts: past the salt on page 1.
constexpr int contentOffset(uint32_t pgno) { return pgno == 1 ? kSaltSize : 0; }
// Where the reserve, and in it the IV, starts; the HMAC follows the IV.
constexpr int ivOffset(int pageSize, int reserve) { return pageSize - reserve; }
constexpr int hmacOffset(int pageSize, int reserve) { return ivOffset(pageSize, reserve) + kIvSize; }

} // namespace tarnel
