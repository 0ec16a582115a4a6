// Key material of the "sqlcipher" file format.
//
// A database is encrypted under two 32-byte keys derived from the user's
// secret and the file's 16-byte salt (the first 16 bytes of the file):
//
//   encryption key = PBKDF2(kdf digest, secret, salt, kdf iterations, 32)
//   HMAC key       = PBKDF2(kdf digest, encryption key, salt ^ 0x3a.., 2, 32)
//
// A secret of the form x'<64 hex digits>' is the encryption key itself (no
// PBKDF2); x'<96 hex digits>' is that key followed by the salt to use.
//
// Nothing in a file tells its parameters: they come as its settings
// (settings.h), told or found (probe.h).
#pragma once

#include <tarnel/secret.h>

#include "format/layout.h"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

typedef struct evp_md_st EVP_MD;

namespace tarnel {

constexpr int kKeySize = 32;

// Whether these are version 4's defaults, what PRAGMA cipher_migrate moves
// a file to.
inline bool isCurrentDefaults(const CipherSettings &profile)
{
    return profile == CipherSettings::get(ProfileId::V4);
}

// The digest as OpenSSL has it.
const EVP_MD *mdOf(Digest digest);

// The derived keys of one file. Immutable once made, so connections and
// worker threads share them freely; wiped when the last owner lets go.
class Keys {
public:
    ~Keys();
    Keys(const Keys &) = delete;
    Keys &operator=(const Keys &) = delete;

    // Derives the keys for the given salt (the file's own, or a fresh one).
    // A raw key with its own salt uses that salt instead. Null, too, once
    // *stop is set while the key is derived: another candidate was found.
    static std::shared_ptr<const Keys> derive(const Secret &secret, const CipherSettings &profile,
                                             const uint8_t *salt, const std::atomic<bool> *stop = nullptr);
    // Same, with a fresh random salt (or the raw key's own salt).
    static std::shared_ptr<const Keys> deriveNew(const Secret &secret, const CipherSettings &profile);
    // Random keys that no file uses: a stand-in where a file is known not to
    // be encrypted and nothing must be derived for it.
    static std::shared_ptr<const Keys> inert(const CipherSettings &profile);
    // The same encryption key and salt under other settings of the same key
    // derivation (or of a raw key): no derivation, the HMAC key made anew.
    std::shared_ptr<const Keys> withProfile(const CipherSettings &profile) const;

    const CipherSettings &profile() const { return m_profile; }
    const uint8_t *salt() const { return m_salt.data(); }
    const uint8_t *encKey() const { return m_enc.data(); }
    const uint8_t *hmacKey() const { return m_hmac.data(); }

    // Number of PBKDF2 derivations with the full iteration count made by
    // this process one after the other: the key operations promise how many
    // they need. Derivations made side by side (those given a stop flag)
    // count once, through countSideBySide.
    static uint64_t derivationCount();
    static void countSideBySide();

private:
    Keys() = default;
    bool makeHmacKey();

    CipherSettings m_profile;
    std::array<uint8_t, kSaltSize> m_salt{};
    std::array<uint8_t, kKeySize> m_enc{};
    std::array<uint8_t, kKeySize> m_hmac{};
};

// Fills buf with cryptographically strong random bytes; false on failure.
bool randomBytes(void *buf, size_t size);
// Sets OpenSSL's random generator up, if it is not yet: it does so on its
// first use, and a set-up that fails for want of memory on a thread other
// than the one that started it is not survived. So whatever starts threads
// that draw random numbers (new keys' salts, pages' IVs) calls this first,
// on its own thread; false when the generator cannot be had.
bool setUpRandom();

// The value of a hexadecimal digit; -1 for any other character.
int hexValue(char c);

} // namespace tarnel
