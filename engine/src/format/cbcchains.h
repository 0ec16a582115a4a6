// AES-256-CBC encryption of several independent chains at once.
//
// One CBC chain is serial: each block's encryption waits for the one
// before it, so a single page leaves the AES unit mostly idle (encrypting
// a page takes several times as long as decrypting it, whose blocks are
// independent). Blocks at the same position of different chains are
// independent too: they go through OpenSSL's AES-ECB in one call, which
// pipelines them.
#pragma once

#include <cstdint>

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

namespace tarnel {

class CbcChains {
public:
    // Most chains in one call: more stop paying, as pages of a run lie at
    // the same offsets modulo the cache's stride.
    static constexpr int kMaxChains = 8;

    explicit CbcChains(const uint8_t *key); // 32 bytes
    ~CbcChains();
    CbcChains(const CbcChains &) = delete;
    CbcChains &operator=(const CbcChains &) = delete;

    bool ok() const { return m_ctx != nullptr; }
    // Encrypts chains (at most kMaxChains) of bytes each (a multiple of 16):
    // chain k from in[k] into out[k] (which may be in[k]) under the IV
    // iv[k], exactly as AES-256-CBC without padding would.
    bool encrypt(int chains, const uint8_t *const *in, uint8_t *const *out, const uint8_t *const *iv,
                 int bytes);

private:
    EVP_CIPHER_CTX *m_ctx = nullptr;
};

} // namespace tarnel
