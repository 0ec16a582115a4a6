// The cipher settings of a file in the "sqlcipher" format, and what a
// caller tells of them.
//
// Nothing in a file names its settings: a reader finds them (the default
// profiles of SQLCipher 1 to 4, each at any page size, are tried from the
// password alone) or is told them. One CipherSettings describes a file
// completely, apart from its salt (which belongs to its keys); the engine
// keeps it with the keys of every open file, and every write, checkpoint
// and key operation keeps it as the file has it.
#pragma once

#include "text.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace tarnel {

// SQLCipher's default profiles (its "compatibility" levels); Auto: none
// told, the first that fits (for a new file: version 4).
enum class ProfileId { Auto = 0, V1 = 1, V2 = 2, V3 = 3, V4 = 4 };

// The digests of the key derivation (PBKDF2-HMAC-<digest>) and of the page HMAC.
enum class Digest { SHA1, SHA256, SHA512 };

// Bytes of a file's salt: the first bytes of an encrypted file (unless it
// keeps a plaintext header), and the tail of a raw key written x'<96 hex>'.
constexpr int kSaltSize = 16;

constexpr int kMinPageSize = 512;
constexpr int kMaxPageSize = 65536;
// A page size SQLite can use: a power of two from kMinPageSize to kMaxPageSize.
constexpr bool isPageSize(int size)
{
    return size >= kMinPageSize && size <= kMaxPageSize && (size & (size - 1)) == 0;
}

struct CipherSettings {
    Digest kdfAlgorithm = Digest::SHA512;
    int kdfIterations = 256000;  // PBKDF2 rounds for a passphrase (a raw key has none)
    bool useHmac = true;
    Digest hmacAlgorithm = Digest::SHA512;
    int pageSize = 4096;         // bytes per page, reserve included
    int reserve = 80;            // SQLite's reserved bytes per page (header byte 20): the
                                 // codec's own part (usedReserve) or more, as the file has it
    int plaintextHeaderSize = 0; // bytes of page 1 kept in the clear; 0: the salt starts the file

    // A profile's defaults (Auto: version 4), and the same as a lasting object.
    static CipherSettings defaults(ProfileId profile);
    static const CipherSettings &get(ProfileId profile);

    int hmacSize() const; // 0 without HMAC
    // What the codec keeps at the end of every page: the IV and the HMAC,
    // rounded up to the AES block size.
    int usedReserve() const;
    // The default profile whose key derivation and HMAC these are (the page
    // size and reserve aside); Auto when they fit none.
    ProfileId profile() const;
    // Why these settings cannot describe a file; none when they can.
    std::optional<TextSource> problem() const;

    bool operator==(const CipherSettings &o) const;
    bool operator!=(const CipherSettings &o) const { return !(*this == o); }
};

// The settings a caller tells, each one alone: a told setting is used as
// told, the rest is found in an existing file or, for a new one, taken from
// the profile told (version 4 when none is).
struct CipherOptions {
    ProfileId compatibility = ProfileId::Auto;
    std::optional<int> pageSize;
    std::optional<int> kdfIterations;
    std::optional<Digest> kdfAlgorithm;
    std::optional<Digest> hmacAlgorithm;
    std::optional<bool> useHmac;
    std::optional<int> plaintextHeaderSize;
    std::optional<std::array<uint8_t, kSaltSize>> salt; // the salt of a file that does not hold it

    bool empty() const;
    // The settings of profile (compatibility when told) with the told ones over them.
    CipherSettings over(ProfileId profile) const;
    // A new file's settings.
    CipherSettings forNewFile() const { return over(compatibility); }
};

// The names and values of the settings as SQLCipher's pragmas write them.
const char *digestName(Digest digest);              // "SHA1", "SHA256", "SHA512"
std::optional<Digest> digestNamed(const std::string &name); // any letter case

} // namespace tarnel
