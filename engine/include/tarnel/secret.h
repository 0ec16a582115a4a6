// The user's secret and the handles of derived keys, as the interface
// (tarnel.h) takes and gives them.
#pragma once

#include "settings.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace tarnel {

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

// The derived keys of one file, shared by whoever uses them and wiped when
// the last owner lets go. Opaque here: they are passed back to the engine.
class Keys;
using KeysPtr = std::shared_ptr<const Keys>;

// Overwrites size bytes at data with zeros in a way the compiler does not
// remove: for copies of a secret the caller made.
void secureWipe(void *data, size_t size) noexcept;

} // namespace tarnel
