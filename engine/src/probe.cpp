#include "probe.h"

#include "codec.h"
#include "layout.h"

#include <vector>

namespace tarnel {

namespace {

// The candidate settings, page sizes aside, in the order they are tried.
std::vector<Profile> candidateProfiles(const CipherOptions &told)
{
    std::vector<Profile> out;
    if (told.compatibility != ProfileId::Auto) {
        out.push_back(told.over(told.compatibility));
        return out;
    }
    for (ProfileId id : {ProfileId::V4, ProfileId::V3, ProfileId::V2, ProfileId::V1}) {
        const Profile p = told.over(id);
        bool seen = false;
        for (const Profile &q : out)
            seen = seen || q == p;
        if (!seen)
            out.push_back(p);
    }
    return out;
}

// The page sizes to try for a profile: the told one, or the one a plaintext
// header names, or the profile's own and then every other.
std::vector<int> candidatePageSizes(const CipherOptions &told, const Profile &profile, const uint8_t *head,
                                    int headSize)
{
    if (told.pageSize)
        return {*told.pageSize};
    std::vector<int> out{profile.pageSize};
    if (profile.plaintextHeaderSize >= kHeaderPageSizeEnd && headSize >= kHeaderPageSizeEnd) {
        const int named = headerPageSize(head);
        if (named != profile.pageSize)
            out.insert(out.begin(), named);
    }
    for (int size = kMinPageSize; size <= kMaxPageSize; size *= 2)
        if (size != profile.pageSize)
            out.push_back(size);
    return out;
}

} // namespace

ProbeResult probeSettings(const Secret &secret, const CipherOptions &told, const uint8_t *head, int headSize,
                          const uint8_t *salt)
{
    ProbeResult result;
    // One derivation for each key derivation among the candidates.
    struct Derived {
        Digest algorithm;
        int iterations;
        KeysPtr keys;
    };
    std::vector<Derived> derived;
    std::vector<uint8_t> plain;
    for (const Profile &profile : candidateProfiles(told)) {
        if (profile.problem())
            continue;
        KeysPtr base;
        for (const Derived &d : derived)
            if (secret.isRawKey() || (d.algorithm == profile.kdfAlgorithm && d.iterations == profile.kdfIterations))
                base = d.keys;
        if (!base) {
            base = Keys::derive(secret, profile, salt);
            if (!base) {
                result.noMemory = true;
                return result;
            }
            derived.push_back(Derived{profile.kdfAlgorithm, profile.kdfIterations, base});
        }
        for (int pageSize : candidatePageSizes(told, profile, head, headSize)) {
            Profile layout = profile;
            layout.pageSize = pageSize;
            if (layout.problem())
                continue;
            KeysPtr keys = base->withProfile(layout);
            if (!keys) {
                result.noMemory = true;
                return result;
            }
            if (!result.firstTry)
                result.firstTry = keys;
            if (headSize < pageSize)
                continue;
            plain.resize(size_t(pageSize));
            PageCodec codec(keys);
            if (!codec.ok()) {
                result.noMemory = true;
                return result;
            }
            if (!codec.decrypt(1, head, plain.data()))
                continue;
            // The page's own header must name this page size and leave the
            // codec its reserve; SQLite's reserve is what it names.
            layout.reserve = headerReserve(plain.data());
            if (headerPageSize(plain.data()) != pageSize || layout.problem())
                continue;
            // Without an HMAC any key decrypts: the page must read as a
            // b-tree page too (the header alone may be in the clear). And
            // unless told, a raw key takes such a profile only for a file
            // that has no room for an HMAC: it decrypts an authenticated
            // file under it too (salt and HMAC unchecked), which would let a
            // damaged or altered page 1, or a wrong salt, turn off the
            // authentication of every page. (A passphrase derives another
            // key for each profile.)
            if (!layout.useHmac
                && (!plausibleBtreeHeader(plain.data(), pageSize, layout.reserve)
                    || (secret.isRawKey() && told.compatibility == ProfileId::Auto && !told.useHmac
                        && layout.reserve != layout.usedReserve())))
                continue;
            result.keys = keys->withProfile(layout);
            result.noMemory = !result.keys;
            return result;
        }
    }
    return result;
}

} // namespace tarnel
