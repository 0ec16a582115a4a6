// Finding the settings of an existing encrypted file from its first page.
//
// Nothing in a file names its settings. From the secret alone, SQLCipher's
// default profiles are tried, each at its own page size and then at every
// other one (512 to 65536); a setting the caller told is used as told in
// every candidate. Candidates that share a key derivation (profiles 1 and
// 2; every page size) share one PBKDF2: a page size costs a check of page
// 1, not a derivation. On several cores the derivations run side by side
// (the cheapest on the calling thread), the first that fits stops the
// others, so a file opens in the time of its own profile's derivation and a
// wrong password costs the dearest one; on one core they run one after the
// other, the cheapest first. The HMAC of page 1 tells a fit (for the profile
// without HMAC, its decrypted header, all of what SQLite requires of it);
// the reserve is then the one that page's header names.
#pragma once

#include "format/keys.h"

#include <cstdint>

namespace tarnel {

struct ProbeResult {
    KeysPtr keys;     // keys whose settings open page 1; null when none does
    KeysPtr firstTry; // the first candidate's, to stand in when none does
    bool noMemory = false;
};

// head: the first headSize bytes of the file (up to kMaxPageSize). salt:
// the file's salt (the first bytes of the file, or the one told for a file
// that keeps a plaintext header); a raw key's own salt goes first.
ProbeResult probeSettings(const Secret &secret, const CipherOptions &told, const uint8_t *head, int headSize,
                          const uint8_t *salt);

} // namespace tarnel
