#include "keys.h"

// The key derivation below drives SHA-512 through its low-level interface,
// which OpenSSL 3 still ships but marks deprecated.
#define OPENSSL_SUPPRESS_DEPRECATED 1

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <atomic>
#include <cstring>
#include <stdexcept>

namespace tarnel {

namespace {

constexpr uint8_t kHmacSaltMask = 0x3a;
constexpr int kHmacKdfIterations = 2;

std::atomic<uint64_t> g_derivations{0};

} // namespace

int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

namespace {

#ifndef OPENSSL_NO_DEPRECATED_3_0
// The digest of a SHA-512 state: its words, big-endian.
void storeDigest(const SHA_LONG64 *h, uint8_t *out)
{
    for (int w = 0; w < 8; ++w) {
        uint64_t word = h[w];
#if defined(__GNUC__) && defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
        word = __builtin_bswap64(word);
        std::memcpy(out + 8 * w, &word, 8);
#else
        for (int b = 7; b >= 0; --b, word >>= 8)
            out[8 * w + b] = uint8_t(word);
#endif
    }
}

// PBKDF2-HMAC-SHA512 for one output block, with the HMAC's inner and outer
// hash states computed once rather than on every iteration: twice as fast
// as PKCS5_PBKDF2_HMAC, whose result it equals (tests compare the two).
bool pbkdf2Sha512(const uint8_t *pass, size_t passSize, const uint8_t *salt, int iterations, uint8_t *out)
{
    constexpr size_t kBlock = SHA512_CBLOCK;
    uint8_t key[kBlock] = {};
    if (passSize > kBlock)
        SHA512(pass, passSize, key);
    else if (passSize)
        std::memcpy(key, pass, passSize);
    uint8_t pad[kBlock];
    SHA512_CTX inner, outer, ctx;
    for (size_t i = 0; i < kBlock; ++i)
        pad[i] = key[i] ^ 0x36;
    SHA512_Init(&inner);
    SHA512_Update(&inner, pad, kBlock);
    for (size_t i = 0; i < kBlock; ++i)
        pad[i] = key[i] ^ 0x5c;
    SHA512_Init(&outer);
    SHA512_Update(&outer, pad, kBlock);

    const uint8_t blockIndex[4] = {0, 0, 0, 1};
    uint8_t u[SHA512_DIGEST_LENGTH], acc[SHA512_DIGEST_LENGTH];
    ctx = inner;
    SHA512_Update(&ctx, salt, kSaltSize);
    SHA512_Update(&ctx, blockIndex, sizeof blockIndex);
    SHA512_Final(u, &ctx);
    ctx = outer;
    SHA512_Update(&ctx, u, sizeof u);
    SHA512_Final(u, &ctx);
    std::memcpy(acc, u, sizeof u);
    // Every later round hashes one digest after a pad block: one block of
    // input each, whose padding and length never change, so each round is
    // two bare compressions.
    uint8_t block[kBlock] = {};
    std::memcpy(block, u, sizeof u);
    block[sizeof u] = 0x80;
    block[kBlock - 2] = uint8_t((kBlock + sizeof u) * 8 >> 8);
    block[kBlock - 1] = uint8_t((kBlock + sizeof u) * 8);
    for (int n = 1; n < iterations; ++n) {
        std::memcpy(ctx.h, inner.h, sizeof ctx.h);
        SHA512_Transform(&ctx, block);
        storeDigest(ctx.h, block);
        std::memcpy(ctx.h, outer.h, sizeof ctx.h);
        SHA512_Transform(&ctx, block);
        storeDigest(ctx.h, block);
        for (size_t i = 0; i < sizeof u; ++i)
            acc[i] ^= block[i];
    }
    OPENSSL_cleanse(block, sizeof block);
    std::memcpy(out, acc, kKeySize);
    OPENSSL_cleanse(key, sizeof key);
    OPENSSL_cleanse(pad, sizeof pad);
    OPENSSL_cleanse(u, sizeof u);
    OPENSSL_cleanse(acc, sizeof acc);
    OPENSSL_cleanse(&inner, sizeof inner);
    OPENSSL_cleanse(&outer, sizeof outer);
    OPENSSL_cleanse(&ctx, sizeof ctx);
    return true;
}
#endif

bool pbkdf2(const EVP_MD *md, const uint8_t *pass, size_t passSize, const uint8_t *salt,
            int iterations, uint8_t *out)
{
#ifndef OPENSSL_NO_DEPRECATED_3_0
    if (md == EVP_sha512())
        return pbkdf2Sha512(pass, passSize, salt, iterations, out);
#endif
    return PKCS5_PBKDF2_HMAC(reinterpret_cast<const char *>(pass), int(passSize), salt, kSaltSize,
                             iterations, md, kKeySize, out) == 1;
}

} // namespace

const EVP_MD *mdOf(Digest digest)
{
    switch (digest) {
    case Digest::SHA1: return EVP_sha1();
    case Digest::SHA256: return EVP_sha256();
    case Digest::SHA512: break;
    }
    return EVP_sha512();
}

Keys::~Keys()
{
    OPENSSL_cleanse(m_enc.data(), m_enc.size());
    OPENSSL_cleanse(m_hmac.data(), m_hmac.size());
}

KeysPtr Keys::derive(const Secret &secret, const Profile &profile, const uint8_t *salt)
{
    std::shared_ptr<Keys> keys(new Keys);
    keys->m_profile = profile;
    std::memcpy(keys->m_salt.data(), secret.hasSalt() ? secret.salt() : salt, kSaltSize);
    if (secret.isRawKey()) {
        std::memcpy(keys->m_enc.data(), secret.bytes(), kKeySize);
    } else {
        g_derivations.fetch_add(1, std::memory_order_relaxed);
        if (!pbkdf2(mdOf(profile.kdfAlgorithm), secret.bytes(), secret.size(), keys->m_salt.data(),
                    profile.kdfIterations, keys->m_enc.data()))
            return nullptr;
    }
    if (!keys->makeHmacKey())
        return nullptr;
    return keys;
}

// The HMAC key comes from the encryption key, through the KDF's digest.
bool Keys::makeHmacKey()
{
    std::array<uint8_t, kSaltSize> hmacSalt;
    for (int i = 0; i < kSaltSize; ++i)
        hmacSalt[i] = m_salt[i] ^ kHmacSaltMask;
    return pbkdf2(mdOf(m_profile.kdfAlgorithm), m_enc.data(), kKeySize, hmacSalt.data(), kHmacKdfIterations,
                  m_hmac.data());
}

KeysPtr Keys::withProfile(const Profile &profile) const
{
    std::shared_ptr<Keys> keys(new Keys);
    keys->m_profile = profile;
    keys->m_salt = m_salt;
    keys->m_enc = m_enc;
    if (profile.kdfAlgorithm == m_profile.kdfAlgorithm)
        keys->m_hmac = m_hmac;
    else if (!keys->makeHmacKey())
        return nullptr;
    return keys;
}

KeysPtr Keys::deriveNew(const Secret &secret, const Profile &profile)
{
    std::array<uint8_t, kSaltSize> salt{};
    if (!secret.hasSalt() && !randomBytes(salt.data(), salt.size()))
        return nullptr;
    return derive(secret, profile, salt.data());
}

KeysPtr Keys::inert(const Profile &profile)
{
    std::shared_ptr<Keys> keys(new Keys);
    keys->m_profile = profile;
    if (!randomBytes(keys->m_salt.data(), kSaltSize) || !randomBytes(keys->m_enc.data(), kKeySize)
        || !randomBytes(keys->m_hmac.data(), kKeySize))
        return nullptr;
    return keys;
}

uint64_t Keys::derivationCount()
{
    return g_derivations.load(std::memory_order_relaxed);
}

bool randomBytes(void *buf, size_t size)
{
    return RAND_bytes(static_cast<unsigned char *>(buf), int(size)) == 1;
}

} // namespace tarnel
