// The keys every fuzz target and the corpus generator share: a raw key (no
// key derivation, so that each input runs in microseconds) and the salt the
// corpus files carry.
#pragma once

#include "format/keys.h"

#include <cstring>

namespace fuzzkeys {

// x'<64 hex>': the raw key; the salt comes from the file.
inline const char kRawKey[] = "x'000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f'";
// x'<96 hex>': the same key with the corpus files' salt.
inline const char kRawKeyWithSalt[] =
    "x'000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"
    "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf'";
inline const uint8_t kSalt[tarnel::kSaltSize] = {0xa0, 0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7,
                                                 0xa8, 0xa9, 0xaa, 0xab, 0xac, 0xad, 0xae, 0xaf};

inline tarnel::KeysPtr keys(tarnel::ProfileId profile)
{
    tarnel::Secret secret(kRawKey, std::strlen(kRawKey));
    return tarnel::Keys::derive(secret, tarnel::CipherSettings::get(profile), kSalt);
}

} // namespace fuzzkeys
