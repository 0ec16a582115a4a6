#include "format/keyshare.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

namespace tarnel {
namespace keyshare {

namespace {

constexpr size_t kVerifierSize = 64;
// Apart from every page HMAC made under the same key.
constexpr char kDomain[] = "tarnel: the password of shared keys";

struct Entry;

// The entries of keys that connections hold. Made once and never freed, so
// that keys let go during the process's exit still find it.
struct Registry {
    std::mutex mutex;
    std::vector<Entry *> listed;
};

Registry &registry()
{
    static Registry *r = new Registry;
    return *r;
}

std::atomic<uint64_t> g_found{0};

// One set of shared keys. Connections hold it through aliases of the keys;
// the last one that lets go runs the destructor, which takes it out of the
// share and wipes the verifier before the keys themselves go.
struct Entry {
    KeysPtr keys;
    CipherOptions told;
    std::array<uint8_t, kVerifierSize> verifier{};
    std::weak_ptr<Entry> self;
    bool listed = false; // guarded by the registry's mutex

    ~Entry()
    {
        Registry &r = registry();
        {
            std::lock_guard<std::mutex> lock(r.mutex);
            if (listed)
                r.listed.erase(std::find(r.listed.begin(), r.listed.end(), this));
        }
        OPENSSL_cleanse(verifier.data(), verifier.size());
    }
};

bool verifierOf(const Keys &keys, const Secret &secret, uint8_t *out)
{
    std::vector<uint8_t> message(sizeof kDomain + secret.size());
    std::memcpy(message.data(), kDomain, sizeof kDomain);
    std::memcpy(message.data() + sizeof kDomain, secret.bytes(), secret.size());
    unsigned int size = 0;
    const bool ok = HMAC(EVP_sha512(), keys.hmacKey(), kKeySize, message.data(), message.size(), out, &size)
                    && size == kVerifierSize;
    OPENSSL_cleanse(message.data(), message.size());
    return ok;
}

bool sameOptions(const CipherOptions &a, const CipherOptions &b)
{
    return a.compatibility == b.compatibility && a.pageSize == b.pageSize && a.kdfIterations == b.kdfIterations
           && a.kdfAlgorithm == b.kdfAlgorithm && a.hmacAlgorithm == b.hmacAlgorithm && a.useHmac == b.useHmac
           && a.plaintextHeaderSize == b.plaintextHeaderSize && a.salt == b.salt;
}

} // namespace

KeysPtr find(const Secret &secret, const CipherOptions &told, const uint8_t *salt)
{
    if (secret.isRawKey())
        return nullptr;
    std::shared_ptr<Entry> found;
    // Entries held for the look-up are let go only after the mutex: the
    // last hold's destructor takes it.
    std::vector<std::shared_ptr<Entry>> held;
    {
        Registry &r = registry();
        std::lock_guard<std::mutex> lock(r.mutex);
        held.reserve(r.listed.size());
        for (Entry *e : r.listed) {
            if (std::memcmp(e->keys->salt(), salt, kSaltSize) != 0 || !sameOptions(e->told, told))
                continue;
            std::shared_ptr<Entry> entry = e->self.lock();
            if (!entry)
                continue; // going: its destructor waits for the mutex
            held.push_back(entry);
            uint8_t verifier[kVerifierSize];
            const bool same = verifierOf(*entry->keys, secret, verifier)
                              && CRYPTO_memcmp(verifier, entry->verifier.data(), kVerifierSize) == 0;
            OPENSSL_cleanse(verifier, sizeof verifier);
            if (same) {
                found = entry;
                break;
            }
        }
    }
    if (!found)
        return nullptr;
    g_found.fetch_add(1, std::memory_order_relaxed);
    return KeysPtr(found, found->keys.get());
}

KeysPtr share(const KeysPtr &keys, const Secret &secret, const CipherOptions &told)
{
    if (!keys || secret.isRawKey())
        return keys;
    std::shared_ptr<Entry> entry;
    try {
        entry = std::make_shared<Entry>();
        entry->keys = keys;
        entry->told = told;
        entry->self = entry;
        if (!verifierOf(*keys, secret, entry->verifier.data()))
            return keys;
        Registry &r = registry();
        std::lock_guard<std::mutex> lock(r.mutex);
        r.listed.push_back(entry.get());
        entry->listed = true;
    } catch (...) {
        return keys; // short of memory: not shared (the entry, if any, goes with its verifier)
    }
    return KeysPtr(entry, keys.get());
}

void endSharing(const uint8_t *salt)
{
    Registry &r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto gone = std::remove_if(r.listed.begin(), r.listed.end(), [&](Entry *e) {
        if (std::memcmp(e->keys->salt(), salt, kSaltSize) != 0)
            return false;
        e->listed = false;
        OPENSSL_cleanse(e->verifier.data(), e->verifier.size());
        return true;
    });
    r.listed.erase(gone, r.listed.end());
}

uint64_t foundCount()
{
    return g_found.load(std::memory_order_relaxed);
}

} // namespace keyshare
} // namespace tarnel
