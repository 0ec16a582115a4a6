/*
 * Computes HMAC-SHA-512 over four messages of equal length at once, one message in each 64-bit
 * lane of the AVX2 registers. The constructor hashes the key's inner and outer pad blocks once and
 * keeps the two states. mac() starts every lane from the inner state, runs the data, suffix and
 * padding through compress4(), then hashes the four digests from the outer state. In a build
 * without the lanes available() is false and mac() writes nothing, so available() has to be asked
 * before an object is relied on.
 */
#include "format/hmac4.h"

// The key's pad blocks go through OpenSSL's SHA-512 state functions, as in
// the key derivation (keys.cpp); without them there are no lanes either.
#define OPENSSL_SUPPRESS_DEPRECATED 1

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <cstring>

#if (defined(__x86_64__) || defined(_M_X64)) && (defined(__GNUC__) || defined(__clang__)) \
    && !defined(OPENSSL_NO_DEPRECATED_3_0)
#define TARNEL_HMAC4 1
#include <immintrin.h>
#endif

namespace tarnel {

namespace {

constexpr int kBlock = 128;

#ifdef TARNEL_HMAC4

const uint64_t kRound[80] = {
0x428a2f98d728ae22ULL,0x7137449123ef65cdULL,0xb5c0fbcfec4d3b2fULL,0xe9b5dba58189dbbcULL,0x3956c25bf348b538ULL,0x59f111f1b605d019ULL,0x923f82a4af194f9bULL,0xab1c5ed5da6d8118ULL,
0xd807aa98a3030242ULL,0x12835b0145706fbeULL,0x243185be4ee4b28cULL,0x550c7dc3d5ffb4e2ULL,0x72be5d74f27b896fULL,0x80deb1fe3b1696b1ULL,0x9bdc06a725c71235ULL,0xc19bf174cf692694ULL,
0xe49b69c19ef14ad2ULL,0xefbe4786384f25e3ULL,0x0fc19dc68b8cd5b5ULL,0x240ca1cc77ac9c65ULL,0x2de92c6f592b0275ULL,0x4a7484aa6ea6e483ULL,0x5cb0a9dcbd41fbd4ULL,0x76f988da831153b5ULL,
0x983e5152ee66dfabULL,0xa831c66d2db43210ULL,0xb00327c898fb213fULL,0xbf597fc7beef0ee4ULL,0xc6e00bf33da88fc2ULL,0xd5a79147930aa725ULL,0x06ca6351e003826fULL,0x142929670a0e6e70ULL,
0x27b70a8546d22ffcULL,0x2e1b21385c26c926ULL,0x4d2c6dfc5ac42aedULL,0x53380d139d95b3dfULL,0x650a73548baf63deULL,0x766a0abb3c77b2a8ULL,0x81c2c92e47edaee6ULL,0x92722c851482353bULL,
0xa2bfe8a14cf10364ULL,0xa81a664bbc423001ULL,0xc24b8b70d0f89791ULL,0xc76c51a30654be30ULL,0xd192e819d6ef5218ULL,0xd69906245565a910ULL,0xf40e35855771202aULL,0x106aa07032bbd1b8ULL,
0x19a4c116b8d2d0c8ULL,0x1e376c085141ab53ULL,0x2748774cdf8eeb99ULL,0x34b0bcb5e19b48a8ULL,0x391c0cb3c5c95a63ULL,0x4ed8aa4ae3418acbULL,0x5b9cca4f7763e373ULL,0x682e6ff3d6b2b8a3ULL,
0x748f82ee5defb2fcULL,0x78a5636f43172f60ULL,0x84c87814a1f0ab72ULL,0x8cc702081a6439ecULL,0x90befffa23631e28ULL,0xa4506cebde82bde9ULL,0xbef9a3f7b2c67915ULL,0xc67178f2e372532bULL,
0xca273eceea26619cULL,0xd186b8c721c0c207ULL,0xeada7dd6cde0eb1eULL,0xf57d4f7fee6ed178ULL,0x06f067aa72176fbaULL,0x0a637dc5a2c898a6ULL,0x113f9804bef90daeULL,0x1b710b35131c471bULL,
0x28db77f523047d84ULL,0x32caab7b40c72493ULL,0x3c9ebe0a15c9bebcULL,0x431d67c49c100d4cULL,0x4cc5d4becb3e42b6ULL,0x597f299cfc657e2aULL,0x5fcb6fab3ad6faecULL,0x6c44198c4a475817ULL};

void storeBig(uint64_t v, uint8_t *p)
{
    for (int i = 7; i >= 0; --i, v >>= 8)
        p[i] = uint8_t(v);
}

// The target attribute lets this function use AVX2 while the rest of the file is built for the
// baseline CPU, so it may run only where available() is true. AVX2 has no 64-bit rotate, hence the
// two shifts.
__attribute__((target("avx2"))) inline __m256i rotr4(__m256i x, int n)
{
    return _mm256_or_si256(_mm256_srli_epi64(x, n), _mm256_slli_epi64(x, 64 - n));
}

// Compresses blocks consecutive blocks of each lane's message into its
// state; state[w] holds word w of the four lanes.
__attribute__((target("avx2"))) void compress4(__m256i *state, const uint8_t *const lane[4], int blocks)
{
    // Big-endian words, and a rotation by 8 as a byte shuffle.
    const __m256i swap = _mm256_setr_epi8(7, 6, 5, 4, 3, 2, 1, 0, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2,
                                          1, 0, 15, 14, 13, 12, 11, 10, 9, 8);
    const __m256i rot8 = _mm256_setr_epi8(1, 2, 3, 4, 5, 6, 7, 0, 9, 10, 11, 12, 13, 14, 15, 8, 1, 2, 3, 4, 5, 6,
                                          7, 0, 9, 10, 11, 12, 13, 14, 15, 8);
    __m256i s[8];
    for (int i = 0; i < 8; ++i)
        s[i] = _mm256_loadu_si256(state + i);
    // With blocks at 0 the state is stored back unchanged, which happens when a message is shorter
    // than one block.
    for (int b = 0; b < blocks; ++b) {
        __m256i w[80];
        // Four words of each lane at a time, transposed into one word of
        // every lane per register.
        for (int g = 0; g < 4; ++g) {
            __m256i r[4];
            for (int l = 0; l < 4; ++l)
                r[l] = _mm256_shuffle_epi8(
                    _mm256_loadu_si256(reinterpret_cast<const __m256i *>(lane[l] + size_t(b) * kBlock + g * 32)),
                    swap);
            // For g = 0, r[l] holds words 0 to 3 of lane l. t0 becomes word 0 of lanes 0 and 1,
            // then word 2 of both; t2 is the same for lanes 2 and 3. Joining their low halves
            // (0x20) gives word 0 of all four lanes, and their high halves (0x31) word 2. t1 and
            // t3 give words 1 and 3 likewise.
            const __m256i t0 = _mm256_unpacklo_epi64(r[0], r[1]), t1 = _mm256_unpackhi_epi64(r[0], r[1]);
            const __m256i t2 = _mm256_unpacklo_epi64(r[2], r[3]), t3 = _mm256_unpackhi_epi64(r[2], r[3]);
            w[4 * g + 0] = _mm256_permute2x128_si256(t0, t2, 0x20);
            w[4 * g + 1] = _mm256_permute2x128_si256(t1, t3, 0x20);
            w[4 * g + 2] = _mm256_permute2x128_si256(t0, t2, 0x31);
            w[4 * g + 3] = _mm256_permute2x128_si256(t1, t3, 0x31);
        }
        // The 16 message words are extended to 80, each from words 2, 7, 15 and 16 places back, so
        // the loop must run upwards. The rotation by 8 in s0 is the byte shuffle.
        for (int t = 16; t < 80; ++t) {
            const __m256i x = w[t - 15], y = w[t - 2];
            const __m256i s0 =
                _mm256_xor_si256(_mm256_xor_si256(rotr4(x, 1), _mm256_shuffle_epi8(x, rot8)), _mm256_srli_epi64(x, 7));
            const __m256i s1 = _mm256_xor_si256(_mm256_xor_si256(rotr4(y, 19), rotr4(y, 61)), _mm256_srli_epi64(y, 6));
            w[t] = _mm256_add_epi64(_mm256_add_epi64(w[t - 16], s0), _mm256_add_epi64(w[t - 7], s1));
        }
        __m256i a = s[0], bb = s[1], c = s[2], d = s[3], e = s[4], f = s[5], g = s[6], h = s[7];
        for (int t = 0; t < 80; ++t) {
            const __m256i S1 = _mm256_xor_si256(_mm256_xor_si256(rotr4(e, 14), rotr4(e, 18)), rotr4(e, 41));
            const __m256i ch = _mm256_xor_si256(_mm256_and_si256(e, f), _mm256_andnot_si256(e, g));
            const __m256i t1 = _mm256_add_epi64(_mm256_add_epi64(_mm256_add_epi64(h, S1), _mm256_add_epi64(ch, w[t])),
                                                _mm256_set1_epi64x(int64_t(kRound[t])));
            const __m256i S0 = _mm256_xor_si256(_mm256_xor_si256(rotr4(a, 28), rotr4(a, 34)), rotr4(a, 39));
            const __m256i maj =
                _mm256_or_si256(_mm256_and_si256(a, bb), _mm256_and_si256(c, _mm256_or_si256(a, bb)));
            const __m256i t2 = _mm256_add_epi64(S0, maj);
            // The order matters: each variable is copied onward before it is overwritten, and e
            // takes the old d before d becomes c. The new a comes last, once bb has the old one.
            h = g, g = f, f = e, e = _mm256_add_epi64(d, t1), d = c, c = bb, bb = a, a = _mm256_add_epi64(t1, t2);
        }
        // Adding the state from before the rounds completes the block; the sums are the starting
        // state of the next one.
        s[0] = _mm256_add_epi64(s[0], a), s[1] = _mm256_add_epi64(s[1], bb);
        s[2] = _mm256_add_epi64(s[2], c), s[3] = _mm256_add_epi64(s[3], d);
        s[4] = _mm256_add_epi64(s[4], e), s[5] = _mm256_add_epi64(s[5], f);
        s[6] = _mm256_add_epi64(s[6], g), s[7] = _mm256_add_epi64(s[7], h);
    }
    for (int i = 0; i < 8; ++i)
        _mm256_storeu_si256(state + i, s[i]);
}

#endif

} // namespace

bool Hmac4::available()
{
#ifdef TARNEL_HMAC4
    static const bool avx2 = __builtin_cpu_supports("avx2");
    return avx2;
#else
    return false;
#endif
}

Hmac4::Hmac4(const uint8_t *key, size_t keySize)
{
#ifdef TARNEL_HMAC4
    // A shorter key is extended with zeros to a full block, as HMAC defines.
    uint8_t pad[kBlock] = {};
    std::memcpy(pad, key, keySize < size_t(kBlock) ? keySize : size_t(kBlock));
    SHA512_CTX ctx;
    for (uint8_t &b : pad)
        b ^= 0x36;
    SHA512_Init(&ctx);
    SHA512_Update(&ctx, pad, kBlock);
    // Exactly one whole block has been hashed, so nothing is waiting in the context's buffer and
    // ctx.h is the complete state to resume from.
    std::memcpy(m_inner, ctx.h, sizeof m_inner);
    // The pad already holds key XOR 0x36; XORing with both constants cancels the first and leaves
    // key XOR 0x5c.
    for (uint8_t &b : pad)
        b ^= 0x36 ^ 0x5c;
    SHA512_Init(&ctx);
    SHA512_Update(&ctx, pad, kBlock);
    std::memcpy(m_outer, ctx.h, sizeof m_outer);
    OPENSSL_cleanse(&ctx, sizeof ctx);
    OPENSSL_cleanse(pad, sizeof pad);
#else
    (void)key, (void)keySize;
    std::memset(m_inner, 0, sizeof m_inner);
    std::memset(m_outer, 0, sizeof m_outer);
#endif
}

Hmac4::~Hmac4()
{
    OPENSSL_cleanse(m_inner, sizeof m_inner);
    OPENSSL_cleanse(m_outer, sizeof m_outer);
}

void Hmac4::mac(const uint8_t *const data[kLanes], size_t size, const uint8_t suffix[kLanes][4],
                uint8_t *const out[kLanes]) const
{
#ifdef TARNEL_HMAC4
    alignas(32) uint64_t state[8][kLanes];
    // The message's last partial block, the suffix and SHA-512's padding:
    // one block or two.
    const size_t full = size / kBlock, rest = size % kBlock;
    // Besides the rest, the tail needs 4 suffix bytes, the 0x80 marker and a 16-byte length. Up to
    // 107 bytes of rest fit in one block; 108 need two. A message of 4032 bytes has 31 full blocks
    // and a rest of 64, so one tail block.
    const int tailBlocks = rest + 4 + 1 + 16 <= size_t(kBlock) ? 1 : 2;
    // The pad block counts towards the length although it was hashed in the constructor: 4032
    // bytes of data give (128 + 4032 + 4) * 8 = 33312 bits.
    const uint64_t bits = uint64_t(kBlock + size + 4) * 8;
    uint8_t tail[kLanes][2 * kBlock];
    const uint8_t *tails[kLanes];
    for (int l = 0; l < kLanes; ++l) {
        uint8_t *t = tail[l];
        std::memset(t, 0, sizeof tail[l]);
        std::memcpy(t, data[l] + full * kBlock, rest);
        std::memcpy(t + rest, suffix[l], 4);
        t[rest + 4] = 0x80;
        // The length ends the last block in use. Only its low 64 bits are stored; the upper half
        // stays zero from the memset.
        storeBig(bits, t + tailBlocks * kBlock - 8);
        tails[l] = t;
        for (int w = 0; w < 8; ++w)
            state[w][l] = m_inner[w];
    }
    // The same state carries over into the tail blocks, so the full blocks have to come first.
    compress4(reinterpret_cast<__m256i *>(state), data, int(full));
    compress4(reinterpret_cast<__m256i *>(state), tails, tailBlocks);
    // The outer hash: its pad block's state, then the inner digest and the
    // padding of 128 + 64 bytes in one block.
    for (int l = 0; l < kLanes; ++l) {
        uint8_t *t = tail[l];
        std::memset(t, 0, kBlock);
        for (int w = 0; w < 8; ++w) {
            // Each digest word must be saved into the tail before its slot takes the outer state.
            // tails still points at these buffers, so the next compression reads the digests.
            storeBig(state[w][l], t + 8 * w);
            state[w][l] = m_outer[w];
        }
        t[kSize] = 0x80;
        storeBig(uint64_t(kBlock + kSize) * 8, t + kBlock - 8);
    }
    compress4(reinterpret_cast<__m256i *>(state), tails, 1);
    for (int l = 0; l < kLanes; ++l)
        for (int w = 0; w < 8; ++w)
            storeBig(state[w][l], out[l] + 8 * w);
    // The buffers still hold the end of each message and the inner digests, so they are wiped
    // before returning.
    OPENSSL_cleanse(tail, sizeof tail);
    OPENSSL_cleanse(state, sizeof state);
#else
    (void)data, (void)size, (void)suffix, (void)out;
#endif
}

} // namespace tarnel
