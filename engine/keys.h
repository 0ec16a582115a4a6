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
// Nothing in a file tells its parameters, so they come as a profile: the
// current defaults (version 4) or the older ones (version 3). A reader that
// is given no profile tries 4, then 3.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

typedef struct evp_md_st EVP_MD;

namespace tarnel {

constexpr int kSaltSize = 16;
constexpr int kKeySize = 32;
constexpr int kIvSize = 16;
constexpr int kMaxHmacSize = 64;

enum class ProfileId { Auto = 0, V3 = 3, V4 = 4 };

struct Profile {
    ProfileId id;
    int pageSize;       // bytes per page, reserve included
    int reserve;        // IV + HMAC rounded up to the AES block size
    int kdfIterations;  // PBKDF2 rounds for a passphrase
    int hmacSize;       // bytes of the page HMAC
    const char *digest; // OpenSSL name of the KDF and HMAC digest

    static const Profile &get(ProfileId id); // V3 or V4; Auto gives V4
    const EVP_MD *md() const;
};

// The user's secret: a passphrase, or a raw key with or without its salt.
// The bytes are wiped when the object goes.
class Secret {
public:
    Secret(const void *data, size_t size);
    ~Secret();
    Secret(const Secret &) = delete;
    Secret &operator=(const Secret &) = delete;

    bool isRawKey() const { return m_raw; }
    bool hasSalt() const { return m_rawHasSalt; }
    const uint8_t *bytes() const { return m_bytes.data(); } // passphrase bytes or raw key
    size_t size() const { return m_bytes.size(); }
    const uint8_t *salt() const { return m_salt.data(); }   // valid if hasSalt()
    // A copy with the same meaning (the text is not parsed again).
    std::unique_ptr<Secret> clone() const;

private:
    Secret() = default;
    std::vector<uint8_t> m_bytes;
    std::array<uint8_t, kSaltSize> m_salt{};
    bool m_raw = false;
    bool m_rawHasSalt = false;
};

// The derived keys of one file. Immutable once made, so connections and
// worker threads share them freely; wiped when the last owner lets go.
class Keys {
public:
    ~Keys();
    Keys(const Keys &) = delete;
    Keys &operator=(const Keys &) = delete;

    // Derives the keys for the given salt (the file's own, or a fresh one).
    // A raw key with its own salt uses that salt instead.
    static std::shared_ptr<const Keys> derive(const Secret &secret, const Profile &profile,
                                             const uint8_t *salt);
    // Same, with a fresh random salt (or the raw key's own salt).
    static std::shared_ptr<const Keys> deriveNew(const Secret &secret, const Profile &profile);
    // Random keys that no file uses: a stand-in where a file is known not to
    // be encrypted and nothing must be derived for it.
    static std::shared_ptr<const Keys> inert(const Profile &profile);

    const Profile &profile() const { return *m_profile; }
    const uint8_t *salt() const { return m_salt.data(); }
    const uint8_t *encKey() const { return m_enc.data(); }
    const uint8_t *hmacKey() const { return m_hmac.data(); }

    // Number of PBKDF2 derivations with the full iteration count made by
    // this process: the key operations promise how many they need.
    static uint64_t derivationCount();

private:
    Keys() = default;
    const Profile *m_profile = nullptr;
    std::array<uint8_t, kSaltSize> m_salt{};
    std::array<uint8_t, kKeySize> m_enc{};
    std::array<uint8_t, kKeySize> m_hmac{};
};

using KeysPtr = std::shared_ptr<const Keys>;

// Fills buf with cryptographically strong random bytes; false on failure.
bool randomBytes(void *buf, size_t size);

} // namespace tarnel
