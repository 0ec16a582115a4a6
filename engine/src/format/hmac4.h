// HMAC-SHA512 of four messages of one length at once, through SHA-512 in
// four lanes of AVX2 registers: the MACs of four pages for a little more
// than the time of two. Only where the CPU has AVX2 (available()); callers
// keep their one-message path for everything else.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tarnel {

class Hmac4 {
public:
    static constexpr int kLanes = 4;
    static constexpr int kSize = 64; // bytes of a MAC

    // Whether this build and CPU can run it.
    static bool available();

    // For a key of at most 128 bytes.
    Hmac4(const uint8_t *key, size_t keySize);
    ~Hmac4();
    Hmac4(const Hmac4 &) = delete;
    Hmac4 &operator=(const Hmac4 &) = delete;

    // out[k] = HMAC(key, data[k][0..size) || suffix[k][0..4)), for the four k.
    void mac(const uint8_t *const data[kLanes], size_t size, const uint8_t suffix[kLanes][4],
             uint8_t *const out[kLanes]) const;

private:
    // The hash states after the key's inner and outer pad block.
    uint64_t m_inner[8];
    uint64_t m_outer[8];
};

} // namespace tarnel
