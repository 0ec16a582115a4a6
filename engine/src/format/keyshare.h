// Derived keys shared between the connections of a process: a connection
// that opens a file with the password, settings and salt of keys another
// connection holds uses those keys instead of deriving them again.
//
// What is kept, and for how long: the keys held by connections, each with
// a verifier, HMAC-SHA512 of the password under the keys' own HMAC key,
// and the settings told. Nothing keeps them alive: the share refers to
// them weakly, and when the last connection lets go of a set of keys, the
// keys and their verifier are wiped and leave the share. No password is
// kept, and no digest of one that can be computed without the derived keys.
//
// Guessing: a password is checked against keys only by computing its
// verifier under those keys and comparing in constant time; a password
// that matches nothing is not refused here but goes the whole way, the
// full derivation(s) of the file's settings and page 1's authentication,
// so a wrong password still costs every derivation it did before; only a
// right one is answered sooner.
//
// A re-key, cipher_migrate and every key operation end the sharing of the
// file's old keys (endSharing) before they change the file: later
// connections derive.
#pragma once

#include "format/keys.h"

#include <cstdint>

namespace tarnel {
namespace keyshare {

// Keys that a connection of the process holds, derived from this password
// under these settings told and this salt; null when there are none (or
// for a raw key, which costs no derivation).
KeysPtr find(const Secret &secret, const CipherOptions &told, const uint8_t *salt);

// Offers keys just derived from secret under the settings told to later
// connections; what the caller is to hold in their place (the same keys;
// keys themselves when they cannot be shared).
KeysPtr share(const KeysPtr &keys, const Secret &secret, const CipherOptions &told);

// Ends the sharing of every set of keys of this salt.
void endSharing(const uint8_t *salt);

// Keys found in the share so far in the process (for tests).
uint64_t foundCount();

} // namespace keyshare
} // namespace tarnel
