// The page codec of the "sqlcipher" format, and the stream cipher of
// temporary files.
//
// Pages are laid out as layout.h shows: AES-256-CBC without padding, a fresh random IV on every write, and
// HMAC = HMAC(HMAC key, ciphertext || IV || N as 4 bytes little-endian),
// checked in constant time before anything is decrypted (the settings of
// SQLCipher 1 have no HMAC: there only page 1's header is checked). Decrypted
// page 1 carries "SQLite format 3\0" in place of the salt; with a plaintext
// header, page 1 keeps those bytes as they are on disk. The same codec encrypts
// page images in rollback journals and WAL frames, with N the database page
// number of the image.
//
// A codec object holds OpenSSL contexts and is used by one thread at a time.
#pragma once

#include "format/keys.h"
#include "format/layout.h"

#include <cstdint>
#include <memory>

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;
typedef struct evp_mac_ctx_st EVP_MAC_CTX;

namespace tarnel {

class CbcChains;
class Hmac4;

extern const char kSqliteHeader[16]; // "SQLite format 3\0"

class PageCodec {
public:
    explicit PageCodec(KeysPtr keys);
    ~PageCodec();
    PageCodec(const PageCodec &) = delete;
    PageCodec &operator=(const PageCodec &) = delete;

    bool ok() const { return m_ok; }
    const KeysPtr &keys() const { return m_keys; }
    int pageSize() const { return m_pageSize; }

    // Encrypts one plaintext page of pageSize() bytes into out (which may
    // not alias in). False only if OpenSSL fails.
    bool encrypt(uint32_t pgno, const uint8_t *in, uint8_t *out);
    // Encrypts count consecutive pages, the first numbered pgno, from in
    // into out (pageSize() apart; out may not alias in), as encrypt() does
    // page by page, faster: the run's IVs come from the generator in one
    // draw, and several pages' CBC chains are encrypted at once.
    bool encryptRun(uint32_t pgno, int count, const uint8_t *in, uint8_t *out);
    // Authenticates and decrypts one page into out (which may not alias in).
    // The reserve of the result is zeroed. False if the HMAC does not match.
    bool decrypt(uint32_t pgno, const uint8_t *in, uint8_t *out);
    // Authenticates and decrypts count consecutive pages, the first
    // numbered pgno, from in into out (pageSize() apart), as decrypt() does
    // page by page, faster where four pages' HMACs can be had at once.
    // Returns how many pages from the first were decrypted before one
    // failed: count when all were.
    int decryptRun(uint32_t pgno, int count, const uint8_t *in, uint8_t *out);
    // Whether the first have bytes of an image of page pgno whose end (its
    // IV, its HMAC) was cut off hold the cipher of plain, a page this codec
    // decrypted: each cipher block but the first is deciphered with the one
    // before it, which needs no IV. false when fewer than two blocks are there.
    bool holdsCutShort(uint32_t pgno, const uint8_t *in, int have, const uint8_t *plain);

private:
    bool mac(uint32_t pgno, const uint8_t *data, int size, uint8_t *out);
    // The HMACs of four consecutive pages, none of them page 1, the first
    // numbered pgno, into out[k].
    void mac4(uint32_t pgno, const uint8_t *const page[4], uint8_t *const out[4]) const;
    // What follows the cipher on an encrypted page (in its plaintext): the
    // salt or plain header of page 1, the HMAC (unless it is there already)
    // and the padding.
    bool seal(uint32_t pgno, const uint8_t *in, uint8_t *out, bool macDone = false);
    // decrypt() once the page has authenticated.
    bool decipher(uint32_t pgno, const uint8_t *in, uint8_t *out);
    bool plausibleHeader(const uint8_t *page) const;

    KeysPtr m_keys;
    int m_pageSize;
    int m_reserve;  // the codec's part of the reserve
    int m_hmacSize; // 0: no HMAC
    int m_header;   // bytes of page 1 in the clear, 0 when the salt is there
    EVP_CIPHER_CTX *m_enc = nullptr;
    EVP_CIPHER_CTX *m_dec = nullptr;
    EVP_MAC_CTX *m_mac = nullptr;
    std::unique_ptr<CbcChains> m_chains; // for encryptRun
    std::unique_ptr<Hmac4> m_mac4;       // for the runs, where the CPU has it
    bool m_ok = false;
};

// AES-256-CTR over a whole file, the counter taken from the byte offset,
// under a random key that lives only in memory: for temporary files, which
// are written and read at any offset and in any size, and never reopened.
class StreamCipher {
public:
    StreamCipher();
    ~StreamCipher();
    StreamCipher(const StreamCipher &) = delete;
    StreamCipher &operator=(const StreamCipher &) = delete;

    bool ok() const { return m_ok; }
    // XORs the key stream for [offset, offset + size) into buf.
    bool apply(uint8_t *buf, int size, int64_t offset);

private:
    uint8_t m_key[kKeySize];
    EVP_CIPHER_CTX *m_ctx = nullptr;
    bool m_ok = false;
};

} // namespace tarnel
