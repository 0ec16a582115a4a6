// The key operations: a database file encrypted, decrypted or re-keyed in
// place (tarnel.h tells what they keep and how they fail).
#pragma once

#include "error.h"
#include "secret.h"
#include "settings.h"

#include <string>

namespace tarnel {

struct OperationOptions {
    int busyTimeoutMs = 0; // how long to wait for other connections' locks
    // Settings told: of the new file for an encrypt (version 4's defaults
    // unless told), of the file for a decrypt or a re-key (the rest is found).
    CipherOptions cipher;
};

// Encrypts the plain database (or empty file) at path under secret, in the
// settings told (the current format unless told). *keys (if asked for) are
// the new file's keys.
Error encryptFile(const std::string &path, const Secret &secret, const OperationOptions &options = {},
                  KeysPtr *keys = nullptr);
// Removes the encryption of the database at path.
Error decryptFile(const std::string &path, const Secret &secret, const OperationOptions &options = {});
// Gives the encrypted database at path a new secret and a fresh salt; its
// settings stay, page size and reserve included (and the salt of a file
// that keeps it outside). The old key comes as a secret or as keys derived already.
Error rekeyFile(const std::string &path, const Secret &oldSecret, const Secret &newSecret,
                const OperationOptions &options = {}, KeysPtr *keys = nullptr);
Error rekeyFile(const std::string &path, const KeysPtr &oldKeys, const Secret &newSecret,
                const OperationOptions &options = {}, KeysPtr *keys = nullptr);

} // namespace tarnel
