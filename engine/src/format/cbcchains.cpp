/*
 * Encrypts several CBC chains in step: each pass gathers one block from every chain, XORs it with
 * that chain's previous cipher block and sends the gathered blocks through a single AES-ECB call.
 * The key is set once, in the constructor; if that fails the context stays null and encrypt()
 * returns false. Chaining state lives only inside a call, so one call never continues another's
 * chains.
 */
#include "format/cbcchains.h"

#include <openssl/evp.h>

#include <cstring>

namespace tarnel {

namespace {

constexpr int kBlock = 16;

const EVP_CIPHER *ecbCipher()
{
    static EVP_CIPHER *cipher = EVP_CIPHER_fetch(nullptr, "AES-256-ECB", nullptr);
    return cipher;
}

} // namespace

CbcChains::CbcChains(const uint8_t *key)
{
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    if (!ctx || !ecbCipher() || EVP_EncryptInit_ex(ctx, ecbCipher(), nullptr, key, nullptr) != 1) {
        EVP_CIPHER_CTX_free(ctx);
        return;
    }
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    m_ctx = ctx;
}

CbcChains::~CbcChains()
{
    EVP_CIPHER_CTX_free(m_ctx);
}

bool CbcChains::encrypt(int chains, const uint8_t *const *in, uint8_t *const *out, const uint8_t *const *iv,
                        int bytes)
{
    if (!m_ctx || chains < 1 || chains > kMaxChains || bytes % kBlock)
        return false;
    // Block j of every chain side by side: plaintext XOR the chain's
    // previous ciphertext block (its IV for the first), then one ECB pass.
    uint8_t lanes[kMaxChains * kBlock];
    const uint8_t *prev[kMaxChains];
    for (int k = 0; k < chains; ++k)
        prev[k] = iv[k];
    const int laneBytes = chains * kBlock;
    for (int at = 0; at < bytes; at += kBlock) {
        for (int k = 0; k < chains; ++k) {
            uint64_t p[2], c[2];
            std::memcpy(p, in[k] + at, kBlock);
            std::memcpy(c, prev[k], kBlock);
            p[0] ^= c[0];
            p[1] ^= c[1];
            std::memcpy(lanes + k * kBlock, p, kBlock);
        }
        int len = 0;
        if (EVP_EncryptUpdate(m_ctx, lanes, &len, lanes, laneBytes) != 1 || len != laneBytes)
            return false;
        for (int k = 0; k < chains; ++k) {
            std::memcpy(out[k] + at, lanes + k * kBlock, kBlock);
            // The next pass reads this cipher block back from the output. The plaintext block was
            // copied into lanes before being overwritten, which is what lets out[k] be in[k].
            prev[k] = out[k] + at;
        }
    }
    return true;
}

} // namespace tarnel
