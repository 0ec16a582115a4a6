/*
 * Derives a file's two keys with PBKDF2 and hands them out as shared, read-only Keys. Each factory
 * fills a new object in a fixed order, settings, salt, encryption key, then HMAC key, because
 * makeHmacKey reads the first three; on failure it returns null and the destructor wipes whatever
 * was filled in. The pbkdf2 wrapper sends SHA-1, SHA-256 and SHA-512 to a template over the
 * low-level digest contexts and falls back on OpenSSL's own PBKDF2. The derivation counter is the
 * only mutable state shared between threads.
 */
#include "format/keys.h"

// The key derivation below drives SHA-512 through its low-level interface,
// which OpenSSL 3 still ships but marks deprecated.
#define OPENSSL_SUPPRESS_DEPRECATED 1

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <stdexcept>

namespace tarnel {

namespace {

// XORed into each salt byte, so a salt byte 0x01 becomes 0x3b. The value is part of the file
// format: with another one, the HMACs of existing files would no longer match.
constexpr uint8_t kHmacSaltMask = 0x3a;
// Two iterations mean a single pass of pbkdf2Fast's round loop for each output block.
constexpr int kHmacKdfIterations = 2;

// Relaxed order is enough, as no other data is published through this count.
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
// The digests as PBKDF2 below drives them: their low-level contexts, the
// words of their states and the length field of their padding.
struct Sha1Digest {
    using Ctx = SHA_CTX;
    using Word = SHA_LONG;
    static constexpr size_t kBlock = SHA_CBLOCK, kDigest = SHA_DIGEST_LENGTH, kLengthBytes = 8;
    static void init(Ctx *c) { SHA1_Init(c); }
    static void update(Ctx *c, const void *d, size_t n) { SHA1_Update(c, d, n); }
    static void final(uint8_t *out, Ctx *c) { SHA1_Final(out, c); }
    static void transform(Ctx *c, const uint8_t *block) { SHA1_Transform(c, block); }
    static void hash(const uint8_t *d, size_t n, uint8_t *out) { SHA1(d, n, out); }
    // h0 to h4 follow each other in the context.
    static Word *state(Ctx *c) { return &c->h0; }
};
struct Sha256Digest {
    using Ctx = SHA256_CTX;
    using Word = SHA_LONG;
    static constexpr size_t kBlock = SHA256_CBLOCK, kDigest = SHA256_DIGEST_LENGTH, kLengthBytes = 8;
    static void init(Ctx *c) { SHA256_Init(c); }
    static void update(Ctx *c, const void *d, size_t n) { SHA256_Update(c, d, n); }
    static void final(uint8_t *out, Ctx *c) { SHA256_Final(out, c); }
    static void transform(Ctx *c, const uint8_t *block) { SHA256_Transform(c, block); }
    static void hash(const uint8_t *d, size_t n, uint8_t *out) { SHA256(d, n, out); }
    static Word *state(Ctx *c) { return c->h; }
};
struct Sha512Digest {
    using Ctx = SHA512_CTX;
    using Word = SHA_LONG64;
    static constexpr size_t kBlock = SHA512_CBLOCK, kDigest = SHA512_DIGEST_LENGTH, kLengthBytes = 16;
    static void init(Ctx *c) { SHA512_Init(c); }
    static void update(Ctx *c, const void *d, size_t n) { SHA512_Update(c, d, n); }
    static void final(uint8_t *out, Ctx *c) { SHA512_Final(out, c); }
    static void transform(Ctx *c, const uint8_t *block) { SHA512_Transform(c, block); }
    static void hash(const uint8_t *d, size_t n, uint8_t *out) { SHA512(d, n, out); }
    static Word *state(Ctx *c) { return c->h; }
};

// The digest of a state: its words, big-endian.
template <typename Word>
void storeDigest(const Word *h, size_t bytes, uint8_t *out)
{
    // SHA-1 has 20 / 4 = 5 words here, SHA-512 has 64 / 8 = 8.
    for (size_t w = 0; w < bytes / sizeof(Word); ++w) {
        Word word = h[w];
#if defined(__GNUC__) && defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
        // On a little-endian CPU the word 0x01020304 lies in memory as 04 03 02 01; swapping first
        // lets one memcpy store 01 02 03 04.
        if constexpr (sizeof(Word) == 8)
            word = Word(__builtin_bswap64(word));
        else
            word = Word(__builtin_bswap32(word));
        std::memcpy(out + sizeof(Word) * w, &word, sizeof(Word));
#else
        // The lowest byte goes to the word's last place, then the next is shifted down, so this
        // works in either byte order.
        for (int b = int(sizeof(Word)) - 1; b >= 0; --b, word >>= 8)
            out[sizeof(Word) * w + size_t(b)] = uint8_t(word);
#endif
    }
}

// How often a derivation looks whether it is still wanted: rarely enough to
// cost nothing, often enough to stop within a fraction of a millisecond.
constexpr int kStopCheckRounds = 64;

// PBKDF2-HMAC for a 32-byte key, with the HMAC's inner and outer hash states
// computed once rather than on every iteration: for SHA-512 twice as fast as
// PKCS5_PBKDF2_HMAC, whose result it equals (tests compare the two). False,
// and nothing in out, once *stop is set.
template <typename D>
bool pbkdf2Fast(const uint8_t *pass, size_t passSize, const uint8_t *salt, int iterations, uint8_t *out,
                const std::atomic<bool> *stop)
{
    constexpr size_t kBlock = D::kBlock, kDigest = D::kDigest;
    uint8_t key[kBlock] = {};
    // HMAC's rule for its key: one longer than a block is replaced by its digest, a shorter one is
    // padded with the zeros key starts with. With SHA-512 a 128-byte password is still used as it
    // is.
    if (passSize > kBlock)
        D::hash(pass, passSize, key);
    else if (passSize)
        std::memcpy(key, pass, passSize);
    uint8_t pad[kBlock];
    typename D::Ctx inner, outer, ctx;
    for (size_t i = 0; i < kBlock; ++i)
        pad[i] = key[i] ^ 0x36;
    // The pad fills exactly one block, so the context has compressed it and holds no pending
    // input. That makes it a starting point that can be copied for every HMAC under this password.
    D::init(&inner);
    D::update(&inner, pad, kBlock);
    for (size_t i = 0; i < kBlock; ++i)
        pad[i] = key[i] ^ 0x5c;
    D::init(&outer);
    D::update(&outer, pad, kBlock);
    constexpr size_t kWords = kDigest / sizeof(typename D::Word);
    constexpr size_t kStateBytes = kWords * sizeof(typename D::Word);
    static_assert(kStateBytes == kDigest, "a digest is whole words");

    uint8_t u[kDigest], acc[kDigest];
    uint8_t block[kBlock] = {};
    bool stopped = false;
    // Blocks count from 1, as PBKDF2 numbers them. SHA-256 and SHA-512 need one for the 32 bytes;
    // SHA-1 needs two, at offsets 0 and 20.
    for (uint32_t index = 1; !stopped && (index - 1) * kDigest < size_t(kKeySize); ++index) {
        const uint8_t blockIndex[4] = {uint8_t(index >> 24), uint8_t(index >> 16), uint8_t(index >> 8),
                                       uint8_t(index)};
        // The first round hashes the salt and the big-endian block index, not a digest, so it goes
        // through the ordinary update and final calls.
        ctx = inner;
        D::update(&ctx, salt, kSaltSize);
        D::update(&ctx, blockIndex, sizeof blockIndex);
        D::final(u, &ctx);
        ctx = outer;
        D::update(&ctx, u, sizeof u);
        D::final(u, &ctx);
        std::memcpy(acc, u, sizeof u);
        // Every later round hashes one digest after a pad block: one block
        // of input each, whose padding and length never change, so each
        // round is two bare compressions.
        std::memset(block, 0, sizeof block);
        std::memcpy(block, u, sizeof u);
        // The padding of a hash: a 0x80 byte, zeros, and the message length in bits, big-endian,
        // at the end of the block. The length includes the pad block already compressed: for
        // SHA-512 (128 + 64) * 8 = 1536, or 0x600, so the last two bytes are 06 00.
        block[sizeof u] = 0x80;
        const uint64_t bits = uint64_t(kBlock + sizeof u) * 8;
        for (size_t b = 0; b < 8; ++b)
            block[kBlock - 1 - b] = uint8_t(bits >> (8 * b));
        for (int n = 1; n < iterations; ++n) {
            // The first look comes at n = 64, so a run of 64 iterations or fewer finishes
            // regardless of the flag. The flag carries no other data, so a relaxed load will do.
            if (n % kStopCheckRounds == 0 && stop && stop->load(std::memory_order_relaxed)) {
                stopped = true;
                break;
            }
            // Only the state words are reset: a bare transform uses neither the context's byte
            // count nor its buffer.
            std::memcpy(D::state(&ctx), D::state(&inner), kStateBytes);
            D::transform(&ctx, block);
            // Overwrites just the digest at the front of the block. The padding behind it stays
            // valid, so the inner result is at once the outer hash's input, and the outer result
            // the next round's.
            storeDigest(D::state(&ctx), kDigest, block);
            std::memcpy(D::state(&ctx), D::state(&outer), kStateBytes);
            D::transform(&ctx, block);
            storeDigest(D::state(&ctx), kDigest, block);
            for (size_t i = 0; i < sizeof u; ++i)
                acc[i] ^= block[i];
        }
        const size_t at = (index - 1) * kDigest;
        // The last block may be cut short: SHA-1's second gives min(20, 32 - 20) = 12 bytes,
        // SHA-512's only one the first 32 of its 64.
        if (!stopped)
            std::memcpy(out + at, acc, std::min(kDigest, size_t(kKeySize) - at));
    }
    // With SHA-1 the first block may already be in out when the second is stopped.
    if (stopped)
        OPENSSL_cleanse(out, kKeySize);
    // The pad states are as good as the password for computing its HMACs, so they are wiped with
    // the buffers. OPENSSL_cleanse is used because a plain memset of dying locals may be optimized
    // away.
    OPENSSL_cleanse(block, sizeof block);
    OPENSSL_cleanse(key, sizeof key);
    OPENSSL_cleanse(pad, sizeof pad);
    OPENSSL_cleanse(u, sizeof u);
    OPENSSL_cleanse(acc, sizeof acc);
    OPENSSL_cleanse(&inner, sizeof inner);
    OPENSSL_cleanse(&outer, sizeof outer);
    OPENSSL_cleanse(&ctx, sizeof ctx);
    return !stopped;
}
#endif

bool pbkdf2(const EVP_MD *md, const uint8_t *pass, size_t passSize, const uint8_t *salt,
            int iterations, uint8_t *out, const std::atomic<bool> *stop = nullptr)
{
#ifndef OPENSSL_NO_DEPRECATED_3_0
    // Comparing pointers works because OpenSSL returns the same static object from each call of
    // EVP_sha512 and its like.
    if (md == EVP_sha512())
        return pbkdf2Fast<Sha512Digest>(pass, passSize, salt, iterations, out, stop);
    if (md == EVP_sha256())
        return pbkdf2Fast<Sha256Digest>(pass, passSize, salt, iterations, out, stop);
    if (md == EVP_sha1())
        return pbkdf2Fast<Sha1Digest>(pass, passSize, salt, iterations, out, stop);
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

KeysPtr Keys::derive(const Secret &secret, const CipherSettings &profile, const uint8_t *salt, const std::atomic<bool> *stop)
{
    // The constructor is private, so std::make_shared could not call it.
    std::shared_ptr<Keys> keys(new Keys);
    keys->m_profile = profile;
    // The secret's own salt wins over the argument. It is stored before any derivation, as both
    // the encryption key and the HMAC key are computed from m_salt.
    std::memcpy(keys->m_salt.data(), secret.hasSalt() ? secret.salt() : salt, kSaltSize);
    if (secret.isRawKey()) {
        std::memcpy(keys->m_enc.data(), secret.bytes(), kKeySize);
    } else {
        if (!stop)
            g_derivations.fetch_add(1, std::memory_order_relaxed);
        if (!pbkdf2(mdOf(profile.kdfAlgorithm), secret.bytes(), secret.size(), keys->m_salt.data(),
                    profile.kdfIterations, keys->m_enc.data(), stop))
            return nullptr;
    }
    // Raw keys come through here too: they skip the long derivation, but their HMAC key is still
    // derived.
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

KeysPtr Keys::withProfile(const CipherSettings &profile) const
{
    std::shared_ptr<Keys> keys(new Keys);
    keys->m_profile = profile;
    keys->m_salt = m_salt;
    keys->m_enc = m_enc;
    // The HMAC key depends on the digest, the salt and the encryption key, and the last two are
    // copied unchanged. So a new page size keeps it, while going from SHA-512 to SHA-1 needs
    // makeHmacKey.
    if (profile.kdfAlgorithm == m_profile.kdfAlgorithm)
        keys->m_hmac = m_hmac;
    else if (!keys->makeHmacKey())
        return nullptr;
    return keys;
}

KeysPtr Keys::deriveNew(const Secret &secret, const CipherSettings &profile)
{
    std::array<uint8_t, kSaltSize> salt{};
    // No random bytes are drawn for a secret with its own salt, since derive then leaves this
    // array unread.
    if (!secret.hasSalt() && !randomBytes(salt.data(), salt.size()))
        return nullptr;
    return derive(secret, profile, salt.data());
}

KeysPtr Keys::inert(const CipherSettings &profile)
{
    std::shared_ptr<Keys> keys(new Keys);
    keys->m_profile = profile;
    // The HMAC key is drawn independently here, not derived from the encryption key, and the
    // derivation count stays as it is.
    if (!randomBytes(keys->m_salt.data(), kSaltSize) || !randomBytes(keys->m_enc.data(), kKeySize)
        || !randomBytes(keys->m_hmac.data(), kKeySize))
        return nullptr;
    return keys;
}

uint64_t Keys::derivationCount()
{
    return g_derivations.load(std::memory_order_relaxed);
}

void Keys::countSideBySide()
{
    g_derivations.fetch_add(1, std::memory_order_relaxed);
}

// The size must fit an int, which is what RAND_bytes takes. On false the buffer must not be used
// as random data.
bool randomBytes(void *buf, size_t size)
{
    return RAND_bytes(static_cast<unsigned char *>(buf), int(size)) == 1;
}

bool setUpRandom()
{
    // One byte drawn sets the generator up; a failed set-up is tried again
    // by the next call.
    unsigned char byte = 0;
    return RAND_bytes(&byte, 1) == 1;
}

} // namespace tarnel
