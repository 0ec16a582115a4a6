#include "format/probe.h"

#include "base/boundary.h"
#include "format/codec.h"
#include "format/layout.h"
#include "platform/platform.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace tarnel {

namespace {

// The candidate settings, page sizes aside, in the order they are tried.
std::vector<CipherSettings> candidateProfiles(const CipherOptions &told)
{
    std::vector<CipherSettings> out;
    if (told.compatibility != ProfileId::Auto) {
        out.push_back(told.over(told.compatibility));
        return out;
    }
    for (ProfileId id : {ProfileId::V4, ProfileId::V3, ProfileId::V2, ProfileId::V1}) {
        const CipherSettings p = told.over(id);
        bool seen = false;
        for (const CipherSettings &q : out)
            seen = seen || q == p;
        if (!seen)
            out.push_back(p);
    }
    return out;
}

// The page sizes to try for a profile: the told one, or the one a plaintext
// header names, or the profile's own and then every other.
std::vector<int> candidatePageSizes(const CipherOptions &told, const CipherSettings &profile, const uint8_t *head,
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

// The candidates of one key derivation: the profiles that share it, in the
// order they are tried, and the key once derived.
struct Derivation {
    std::vector<CipherSettings> profiles;
    KeysPtr base;
    bool done = false;    // derived, or failed to be (base null)
    bool checked = false; // its candidates tried against page 1
};

// How page 1 fits a candidate: not at all; with proof (its HMAC, or a
// decrypted header whose reserved bytes, in the encrypted part, are all the
// zeros SQLite writes); or by what SQLite requires of a header alone, which
// a file without HMAC whose header is in the clear passes under any key.
enum class Fit { None, Proven, Plausible };

// The reserved bytes of SQLite's header, which it writes as zeros.
constexpr int kHeaderReservedOffset = 72;
constexpr int kHeaderReservedEnd = 92;

// How the candidates of d's profiles, each at its page sizes, fit page 1
// (rawKey: the secret is a raw key): the keys of the first that does into
// result. Fit::None too when short of
// memory (result.noMemory).
Fit tryCandidates(const Derivation &d, const CipherOptions &told, bool rawKey, const uint8_t *head, int headSize,
                  ProbeResult &result)
{
    std::vector<uint8_t> plain;
    for (const CipherSettings &profile : d.profiles) {
        for (int pageSize : candidatePageSizes(told, profile, head, headSize)) {
            CipherSettings layout = profile;
            layout.pageSize = pageSize;
            if (layout.problem())
                continue;
            KeysPtr keys = d.base->withProfile(layout);
            if (!keys) {
                result.noMemory = true;
                return Fit::None;
            }
            if (headSize < pageSize)
                continue;
            plain.resize(size_t(pageSize));
            PageCodec codec(keys);
            if (!codec.ok()) {
                result.noMemory = true;
                return Fit::None;
            }
            if (!codec.decrypt(1, head, plain.data()))
                continue;
            // The page's own header must name this page size and leave the
            // codec its reserve; SQLite's reserve is what it names. Without
            // an HMAC the header is the only proof, so all of what SQLite
            // itself requires of it must hold.
            layout.reserve = headerReserve(plain.data());
            if (headerPageSize(plain.data()) != pageSize || layout.problem()
                || (!profile.useHmac
                    && !(headerVersionsKnown(plain.data()) && headerPayloadFractionsFixed(plain.data()))))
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
                    || (rawKey && told.compatibility == ProfileId::Auto && !told.useHmac
                        && layout.reserve != layout.usedReserve())))
                continue;
            Fit fit = Fit::Proven;
            if (!profile.useHmac) {
                bool zeros = profile.plaintextHeaderSize <= kHeaderReservedOffset;
                for (int i = kHeaderReservedOffset; zeros && i < kHeaderReservedEnd; ++i)
                    zeros = plain[size_t(i)] == 0;
                fit = zeros ? Fit::Proven : Fit::Plausible;
            }
            result.keys = keys->withProfile(layout);
            result.noMemory = !result.keys;
            return result.noMemory ? Fit::None : fit;
        }
    }
    return Fit::None;
}

} // namespace

ProbeResult probeSettings(const Secret &secret, const CipherOptions &told, const uint8_t *head, int headSize,
                          const uint8_t *salt)
{
    ProbeResult result;
    // One derivation for each key derivation among the candidates (a raw
    // key: one for all).
    std::vector<Derivation> derivations;
    for (const CipherSettings &profile : candidateProfiles(told)) {
        if (profile.problem())
            continue;
        Derivation *same = nullptr;
        for (Derivation &d : derivations) {
            const CipherSettings &first = d.profiles.front();
            if (secret.isRawKey() || (first.kdfAlgorithm == profile.kdfAlgorithm
                                      && first.kdfIterations == profile.kdfIterations))
                same = &d;
        }
        if (!same) {
            derivations.emplace_back();
            same = &derivations.back();
        }
        same->profiles.push_back(profile);
    }
    if (derivations.empty())
        return result;

    // Several derivations run side by side, each on its own thread, so that
    // the file's costs what its own profile costs and a wrong password what
    // the dearest one does; the first whose candidates fit stops the others.
    // The cheapest is derived on the calling thread, which would otherwise
    // wait. On one core they run one after the other, the cheapest first: a
    // file costs the derivations up to its own, a wrong password all of
    // them.
    std::mutex lock;
    std::condition_variable changed;
    std::atomic<bool> stop{false};
    detail::Threads threads;
    std::vector<bool> threaded(derivations.size(), false);
    if (derivations.size() > 1 && platform::usableCores() > 1) {
        size_t cheapest = 0;
        for (size_t i = 1; i < derivations.size(); ++i)
            if (derivations[i].profiles.front().kdfIterations < derivations[cheapest].profiles.front().kdfIterations)
                cheapest = i;
        for (size_t i = 0; i < derivations.size(); ++i) {
            if (i == cheapest)
                continue;
            Derivation *d = &derivations[i];
            threaded[i] = threads.start([&, d]() noexcept {
                KeysPtr base;
                try {
                    base = Keys::derive(secret, d->profiles.front(), salt, &stop);
                } catch (...) {
                }
                std::lock_guard<std::mutex> hold(lock);
                d->base = std::move(base);
                d->done = true;
                changed.notify_all();
            });
        }
    }
    if (!threads.count())
        std::fill(threaded.begin(), threaded.end(), false);
    else
        Keys::countSideBySide();
    // A plausible fit waits for the candidates before it in their order: it
    // holds once none of those fits.
    KeysPtr plausible;
    size_t plausibleAt = 0;
    for (;;) {
        // The next derivation to try: the first of those done, else the
        // cheapest not threaded, derived here.
        Derivation *next = nullptr;
        size_t at = 0;
        {
            std::unique_lock<std::mutex> hold(lock);
            for (;;) {
                bool waiting = false;
                Derivation *cheapest = nullptr;
                for (size_t i = 0; i < derivations.size() && !next; ++i) {
                    Derivation &d = derivations[i];
                    if (d.checked || (plausible && i >= plausibleAt))
                        continue;
                    if (d.done)
                        next = &d, at = i;
                    else if (threaded[i])
                        waiting = true;
                    else if (!cheapest || d.profiles.front().kdfIterations < cheapest->profiles.front().kdfIterations)
                        cheapest = &d, at = i;
                }
                if (!next && cheapest)
                    next = cheapest;
                if (next || !waiting)
                    break;
                changed.wait(hold);
            }
        }
        if (!next) {
            result.keys = plausible;
            break;
        }
        if (!next->done) {
            try {
                next->base = Keys::derive(secret, next->profiles.front(), salt, threads.count() ? &stop : nullptr);
            } catch (...) {
            }
            next->done = true;
        }
        next->checked = true;
        if (!next->base) {
            result.noMemory = true;
            break;
        }
        const Fit fit = tryCandidates(*next, told, secret.isRawKey(), head, headSize, result);
        if (result.noMemory || fit == Fit::Proven)
            break;
        if (fit == Fit::Plausible) {
            plausible = std::move(result.keys);
            plausibleAt = at;
        }
        result.keys = nullptr;
    }
    // The threads still deriving stop.
    stop = true;
    threads.join();
    if (!result.keys && !result.noMemory) {
        // The stand-in is the first candidate's.
        const Derivation &first = derivations.front();
        if (first.base) {
            CipherSettings layout = first.profiles.front();
            layout.pageSize = candidatePageSizes(told, layout, head, headSize).front();
            result.firstTry = first.base->withProfile(layout);
        }
        result.noMemory = !result.firstTry;
    }
    return result;
}

} // namespace tarnel
