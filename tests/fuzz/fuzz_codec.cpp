// Fuzz target: the page codec.
//
// Input: one byte choosing the profile (bit 0: the older one), four bytes of
// page number (little-endian, 0 taken as 1), then the page (cut or padded
// with zeros to the profile's page size). Checks, for any input:
//   - the bytes as a page on disk never authenticate (nobody can forge an
//     HMAC), and a refused page leaves nothing to read;
//   - the bytes as a plaintext page encrypt and decrypt back exactly, page 1
//     with SQLite's header in place of the salt, the reserve zeroed;
//   - that ciphertext with any one bit flipped in what the HMAC covers, or
//     read as another page number, is refused.
#include "format/codec.h"
#include "fuzzkeys.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace {

void check(bool ok)
{
    if (!ok)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static tarnel::PageCodec v4(fuzzkeys::keys(tarnel::ProfileId::V4));
    static tarnel::PageCodec v3(fuzzkeys::keys(tarnel::ProfileId::V3));
    check(v4.ok() && v3.ok());
    if (size < 5)
        return -1;
    tarnel::PageCodec &codec = (data[0] & 1) ? v3 : v4;
    const tarnel::CipherSettings &profile = codec.keys()->profile();
    uint32_t pgno = uint32_t(data[1]) | uint32_t(data[2]) << 8 | uint32_t(data[3]) << 16 | uint32_t(data[4]) << 24;
    if (pgno == 0)
        pgno = 1;
    const size_t P = size_t(profile.pageSize);
    std::vector<uint8_t> page(P, 0);
    std::memcpy(page.data(), data + 5, std::min(P, size - 5));

    std::vector<uint8_t> out(P, 0x55), cipher(P), back(P);
    check(!codec.decrypt(pgno, page.data(), out.data()));
    for (uint8_t b : out)
        check(b == 0x55);

    check(codec.encrypt(pgno, page.data(), cipher.data()));
    check(codec.decrypt(pgno, cipher.data(), back.data()));
    const size_t begin = pgno == 1 ? tarnel::kSaltSize : 0;
    const size_t end = P - size_t(profile.reserve);
    if (pgno == 1) {
        check(std::memcmp(cipher.data(), codec.keys()->salt(), tarnel::kSaltSize) == 0);
        check(std::memcmp(back.data(), tarnel::kSqliteHeader, tarnel::kSaltSize) == 0);
    }
    check(std::memcmp(back.data() + begin, page.data() + begin, end - begin) == 0);
    for (size_t i = end; i < P; ++i)
        check(back[i] == 0);

    // One bit of the ciphertext, the IV or the HMAC, chosen by the input.
    const size_t covered = end + tarnel::kIvSize + size_t(profile.hmacSize()) - begin;
    const size_t bit = (size_t(data[1]) << 8 | data[size - 1]) % (covered * 8);
    std::vector<uint8_t> tampered = cipher;
    tampered[begin + bit / 8] ^= uint8_t(1u << (bit % 8));
    check(!codec.decrypt(pgno, tampered.data(), out.data()));
    if (pgno > 1) { // page 1 differs from the others in where its content starts
        const uint32_t other = pgno + 1 > 1 ? pgno + 1 : 2;
        check(!codec.decrypt(other, cipher.data(), out.data()));
    }
    return 0;
}
