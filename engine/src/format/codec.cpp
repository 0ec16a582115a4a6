/*
 * Turns plaintext database pages into encrypted ones and back, and XORs a key stream over the data
 * of temporary files. Encrypting puts the IV into the output page, then the cipher, and calls
 * seal() last, because the HMAC is taken over the cipher and IV as they stand in the output.
 * Decrypting goes the other way: the HMAC is compared first, and decipher() runs only on a match.
 * The run methods handle page 1 by itself and batch the others. The page codec's contexts keep the
 * key from the constructor, so each page only sets an IV or restarts the MAC.
 */
#include "format/codec.h"

#include "format/cbcchains.h"
#include "format/hmac4.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <algorithm>
#include <cstring>

namespace tarnel {

const char kSqliteHeader[16] = {'S', 'Q', 'L', 'i', 't', 'e', ' ', 'f',
                                'o', 'r', 'm', 'a', 't', ' ', '3', '\0'};

namespace {

// Fetched once: implicit fetches on every init cost more than a page's AES.
const EVP_CIPHER *cbcCipher()
{
    static EVP_CIPHER *cipher = EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr);
    return cipher;
}

const EVP_CIPHER *ctrCipher()
{
    static EVP_CIPHER *cipher = EVP_CIPHER_fetch(nullptr, "AES-256-CTR", nullptr);
    return cipher;
}

EVP_MAC *hmacAlgorithm()
{
    static EVP_MAC *mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    return mac;
}

} // namespace

// The sizes are read through m_keys because keys has been moved from by then; this relies on
// m_keys being declared before them. Every early return below leaves m_ok false.
PageCodec::PageCodec(KeysPtr keys)
    : m_keys(std::move(keys))
    , m_pageSize(m_keys->profile().pageSize)
    , m_reserve(m_keys->profile().usedReserve())
    , m_hmacSize(m_keys->profile().hmacSize())
    , m_header(m_keys->profile().plaintextHeaderSize)
{
    m_enc = EVP_CIPHER_CTX_new();
    m_dec = EVP_CIPHER_CTX_new();
    EVP_MAC *mac = hmacAlgorithm();
    m_mac = mac ? EVP_MAC_CTX_new(mac) : nullptr;
    if (!m_enc || !m_dec || !m_mac || !cbcCipher())
        return;
    if (EVP_EncryptInit_ex(m_enc, cbcCipher(), nullptr, m_keys->encKey(), nullptr) != 1
        || EVP_DecryptInit_ex(m_dec, cbcCipher(), nullptr, m_keys->encKey(), nullptr) != 1)
        return;
    // The cipher area has no room for a padding block. With padding on, OpenSSL would also hold
    // back the last block when decrypting, and the length checks after each update would fail.
    EVP_CIPHER_CTX_set_padding(m_enc, 0);
    EVP_CIPHER_CTX_set_padding(m_dec, 0);
    m_chains = std::make_unique<CbcChains>(m_keys->encKey());
    if (!m_chains->ok())
        return;
    if (!m_hmacSize) {
        m_ok = true;
        return;
    }
    OSSL_PARAM params[2];
    params[0] = OSSL_PARAM_construct_utf8_string(
        OSSL_MAC_PARAM_DIGEST, const_cast<char *>(digestName(m_keys->profile().hmacAlgorithm)), 0);
    params[1] = OSSL_PARAM_construct_end();
    m_ok = EVP_MAC_init(m_mac, m_keys->hmacKey(), kKeySize, params) == 1;
    // Hmac4 computes only full SHA-512 tags. For other digests, or without CPU support, m_mac4
    // stays null and the runs take each page's HMAC through mac().
    if (m_ok && m_keys->profile().hmacAlgorithm == Digest::SHA512 && m_hmacSize == Hmac4::kSize
        && Hmac4::available())
        m_mac4 = std::make_unique<Hmac4>(m_keys->hmacKey(), kKeySize);
}

PageCodec::~PageCodec()
{
    EVP_CIPHER_CTX_free(m_enc);
    EVP_CIPHER_CTX_free(m_dec);
    EVP_MAC_CTX_free(m_mac);
}

bool PageCodec::mac(uint32_t pgno, const uint8_t *data, int size, uint8_t *out)
{
    uint8_t number[4];
    storeHmacPageNumber(pgno, number);
    uint8_t digest[kMaxHmacSize];
    size_t len = 0;
    // A null key re-initialises the context with the key it already holds.
    if (EVP_MAC_init(m_mac, nullptr, 0, nullptr) != 1 || EVP_MAC_update(m_mac, data, size_t(size)) != 1
        || EVP_MAC_update(m_mac, number, sizeof number) != 1
        || EVP_MAC_final(m_mac, digest, &len, sizeof digest) != 1 || len != size_t(m_hmacSize))
        return false;
    // The tag is copied only after every step succeeded with the expected length, so a failure
    // leaves out as it was.
    std::memcpy(out, digest, size_t(m_hmacSize));
    return true;
}

void PageCodec::mac4(uint32_t pgno, const uint8_t *const page[4], uint8_t *const out[4]) const
{
    // Not page 1: every page's cipher text starts at its first byte.
    uint8_t number[Hmac4::kLanes][4];
    for (int k = 0; k < Hmac4::kLanes; ++k)
        storeHmacPageNumber(pgno + uint32_t(k), number[k]);
    // The length covers the cipher and the IV behind it, the same bytes that seal() and decrypt()
    // pass to mac() for a page other than 1.
    m_mac4->mac(page, size_t(ivOffset(m_pageSize, m_reserve) + kIvSize), number, out);
}

bool PageCodec::encrypt(uint32_t pgno, const uint8_t *in, uint8_t *out)
{
    const int begin = contentOffset(pgno, m_header);
    const int end = ivOffset(m_pageSize, m_reserve);
    uint8_t *iv = out + end;
    // The IV is drawn straight into its place in the output page, where both the cipher and the
    // HMAC in seal() read it.
    if (!randomBytes(iv, kIvSize))
        return false;
    int len = 0;
    if (EVP_EncryptInit_ex(m_enc, nullptr, nullptr, nullptr, iv) != 1
        || EVP_EncryptUpdate(m_enc, out + begin, &len, in + begin, end - begin) != 1 || len != end - begin)
        return false;
    return seal(pgno, in, out);
}

bool PageCodec::seal(uint32_t pgno, const uint8_t *in, uint8_t *out, bool macDone)
{
    const int begin = contentOffset(pgno, m_header);
    const int end = ivOffset(m_pageSize, m_reserve);
    // These bytes lie before the encrypted content and outside the HMAC. In the salt case the
    // plaintext's first bytes are dropped, since decipher() puts the fixed SQLite header back.
    if (pgno == 1 && m_header)
        std::memcpy(out, in, size_t(m_header));
    else if (pgno == 1)
        std::memcpy(out, m_keys->salt(), kSaltSize);
    if (m_hmacSize && !macDone
        && !mac(pgno, out + begin, end + kIvSize - begin, out + hmacOffset(m_pageSize, m_reserve)))
        return false;
    // Whatever the IV and HMAC leave of the reserve gets random bytes, which the HMAC does not
    // cover. With a reserve of 48, a 16-byte IV and a 20-byte HMAC, 12 bytes are filled; with a
    // reserve of 80 and a 64-byte HMAC, none.
    const int used = kIvSize + m_hmacSize;
    if (m_reserve > used && !randomBytes(out + end + used, size_t(m_reserve - used)))
        return false;
    return true;
}

bool PageCodec::encryptRun(uint32_t pgno, int count, const uint8_t *in, uint8_t *out)
{
    const size_t P = size_t(m_pageSize);
    const int end = ivOffset(m_pageSize, m_reserve);
    if (count > 0 && pgno == 1) {
        // Page 1's chain starts past the salt or the plain header: it goes
        // alone.
        if (!encrypt(1, in, out))
            return false;
        ++pgno, --count, in += P, out += P;
    }
    // IVs for up to kDraw pages come from one call of the generator.
    constexpr int kDraw = 64, kGroup = CbcChains::kMaxChains;
    uint8_t ivs[kDraw * kIvSize];
    int drawn = 0, used = 0;
    while (count > 0) {
        if (used == drawn) {
            // A run of 150 pages draws 64, 64 and then 22 IVs, and the last draw is used in groups
            // of 8, 8 and 6. The IVs left never outnumber the pages left, because both fall by n
            // each round.
            drawn = std::min(count, kDraw);
            used = 0;
            if (!randomBytes(ivs, size_t(drawn) * kIvSize))
                return false;
        }
        const int n = std::min(drawn - used, kGroup);
        const uint8_t *src[kGroup];
        uint8_t *dst[kGroup];
        const uint8_t *iv[kGroup];
        for (int k = 0; k < n; ++k) {
            src[k] = in + size_t(k) * P;
            dst[k] = out + size_t(k) * P;
            // The IV must be in the page before the chains run, as iv[k] points at this copy. The
            // chains write only the first end bytes and so leave it intact.
            std::memcpy(dst[k] + end, ivs + (used + k) * kIvSize, kIvSize);
            iv[k] = dst[k] + end;
        }
        if (!m_chains->encrypt(n, src, dst, iv, end))
            return false;
        int k = 0;
        // Six pages go as four through the lanes and two through the loop below; without m_mac4
        // all of them go through that loop. mac4() needs the finished cipher of all its pages, so
        // it cannot move ahead of the chains. After it, seal() has only the padding to add.
        for (; m_mac4 && k + Hmac4::kLanes <= n; k += Hmac4::kLanes) {
            uint8_t *tag[Hmac4::kLanes];
            for (int i = 0; i < Hmac4::kLanes; ++i)
                tag[i] = dst[k + i] + hmacOffset(m_pageSize, m_reserve);
            mac4(pgno + uint32_t(k), dst + k, tag);
            for (int i = 0; i < Hmac4::kLanes; ++i) {
                if (!seal(pgno + uint32_t(k + i), src[k + i], dst[k + i], true))
                    return false;
            }
        }
        for (; k < n; ++k) {
            if (!seal(pgno + uint32_t(k), src[k], dst[k]))
                return false;
        }
        used += n, pgno += uint32_t(n), count -= n, in += size_t(n) * P, out += size_t(n) * P;
    }
    return true;
}

bool PageCodec::decrypt(uint32_t pgno, const uint8_t *in, uint8_t *out)
{
    const int begin = contentOffset(pgno, m_header);
    const int end = ivOffset(m_pageSize, m_reserve);
    uint8_t expected[kMaxHmacSize];
    // On a mismatch the function returns before anything is written to out.
    if (m_hmacSize
        && (!mac(pgno, in + begin, end + kIvSize - begin, expected)
            || CRYPTO_memcmp(expected, in + hmacOffset(m_pageSize, m_reserve), size_t(m_hmacSize)) != 0))
        return false;
    return decipher(pgno, in, out);
}

int PageCodec::decryptRun(uint32_t pgno, int count, const uint8_t *in, uint8_t *out)
{
    const size_t P = size_t(m_pageSize);
    constexpr int kLanes = Hmac4::kLanes;
    int k = 0;
    while (k < count) {
        const uint32_t n = pgno + uint32_t(k);
        // The lanes need four whole pages that all start at their first byte. With lanes
        // available, ten pages from page 1 go as page 1 alone, 2 to 5, 6 to 9, and page 10 alone.
        if (!m_mac4 || n == 1 || count - k < kLanes) {
            if (!decrypt(n, in + k * P, out + k * P))
                return k;
            ++k;
            continue;
        }
        uint8_t expected[kLanes][Hmac4::kSize];
        const uint8_t *page[kLanes];
        uint8_t *tag[kLanes];
        for (int i = 0; i < kLanes; ++i) {
            page[i] = in + (k + i) * P;
            tag[i] = expected[i];
        }
        mac4(n, page, tag);
        for (int i = 0; i < kLanes; ++i) {
            // Pages are compared and deciphered in order, so when page i of the group fails, the k
            // + i pages before it are already complete in out, and that is the count returned.
            if (CRYPTO_memcmp(expected[i], page[i] + hmacOffset(m_pageSize, m_reserve), Hmac4::kSize) != 0
                || !decipher(n + uint32_t(i), page[i], out + (k + i) * P))
                return k + i;
        }
        k += kLanes;
    }
    return count;
}

bool PageCodec::decipher(uint32_t pgno, const uint8_t *in, uint8_t *out)
{
    const int begin = contentOffset(pgno, m_header);
    const int end = ivOffset(m_pageSize, m_reserve);
    int len = 0;
    if (EVP_DecryptInit_ex(m_dec, nullptr, nullptr, nullptr, in + end) != 1
        || EVP_DecryptUpdate(m_dec, out + begin, &len, in + begin, end - begin) != 1 || len != end - begin)
        return false;
    if (pgno == 1 && m_header)
        std::memcpy(out, in, size_t(m_header));
    else if (pgno == 1)
        std::memcpy(out, kSqliteHeader, kSaltSize);
    std::memset(out + end, 0, size_t(m_reserve));
    // Without an HMAC nothing authenticates a page: page 1 at least must
    // decrypt into an SQLite header of this page size, or the key is wrong.
    return m_hmacSize || pgno != 1 || plausibleHeader(out);
}

bool PageCodec::holdsCutShort(uint32_t pgno, const uint8_t *in, int have, const uint8_t *plain)
{
    const int begin = contentOffset(pgno, m_header);
    const int end = std::min(ivOffset(m_pageSize, m_reserve), have);
    // One block serves as the IV and the rest is cut to whole blocks. With content starting at 0
    // and 100 bytes at hand, 84 remain and len is 80; with 31 bytes it is 0. A cut before the
    // content begins gives a negative difference and also 0.
    const int len = end - begin - kIvSize < kIvSize ? 0 : (end - begin - kIvSize) / kIvSize * kIvSize;
    if (len == 0)
        return false;
    std::vector<uint8_t> out(static_cast<size_t>(len));
    int n = 0;
    // The first cipher block stands in as the IV, so the output lines up with plain from its
    // second block on. Changing the IV of m_dec here is harmless, as decipher() sets its own each
    // time.
    const bool same = EVP_DecryptInit_ex(m_dec, nullptr, nullptr, nullptr, in + begin) == 1
                      && EVP_DecryptUpdate(m_dec, out.data(), &n, in + begin + kIvSize, len) == 1 && n == len
                      && CRYPTO_memcmp(out.data(), plain + begin + kIvSize, size_t(len)) == 0;
    secureWipe(out.data(), out.size());
    return same;
}

bool PageCodec::plausibleHeader(const uint8_t *page) const
{
    // The header may declare a larger reserve than the codec uses, but not a smaller one, or page
    // content would overlap the IV and HMAC.
    return headerPageSize(page) == m_pageSize && headerReserve(page) >= m_reserve && headerPayloadFractionsFixed(page)
           && headerVersionsKnown(page);
}

StreamCipher::StreamCipher()
{
    m_ctx = EVP_CIPHER_CTX_new();
    m_ok = m_ctx && ctrCipher() && randomBytes(m_key, sizeof m_key);
}

StreamCipher::~StreamCipher()
{
    OPENSSL_cleanse(m_key, sizeof m_key);
    EVP_CIPHER_CTX_free(m_ctx);
}

bool StreamCipher::apply(uint8_t *buf, int size, int64_t offset)
{
    if (size <= 0)
        return true;
    // The counter block is the 16-byte block index, big-endian; the stream
    // starts mid-block by skipping the leading bytes of the first block.
    const uint64_t block = uint64_t(offset) / 16;
    const int skip = int(uint64_t(offset) % 16);
    uint8_t counter[16] = {};
    // Only the low eight bytes carry the index; the upper eight stay zero. Offset 40 gives block 2
    // and skip 8, so counter[15] is 2.
    for (int i = 0; i < 8; ++i)
        counter[15 - i] = uint8_t(block >> (8 * i));
    if (EVP_EncryptInit_ex(m_ctx, ctrCipher(), nullptr, m_key, counter) != 1)
        return false;
    int len = 0;
    if (skip) {
        // Encrypting skip throwaway bytes moves the context into the middle of the block, and the
        // next update continues from there. Without it, data at offset 40 would get the key stream
        // of offset 32.
        uint8_t scratch[16] = {};
        if (EVP_EncryptUpdate(m_ctx, scratch, &len, scratch, skip) != 1)
            return false;
    }
    // CTR only XORs, so the same call both encrypts and decrypts.
    return EVP_EncryptUpdate(m_ctx, buf, &len, buf, size) == 1 && len == size;
}

} // namespace tarnel
