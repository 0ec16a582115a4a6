#include <tarnel/settings.h>

#include "format/layout.h"

#include <cctype>

namespace tarnel {

namespace {

int digestSize(Digest digest)
{
    switch (digest) {
    case Digest::SHA1: return 20;
    case Digest::SHA256: return 32;
    case Digest::SHA512: break;
    }
    return 64;
}

// SQLite's smallest usable part of a page.
constexpr int kMinUsableSize = 480;

} // namespace

CipherSettings CipherSettings::defaults(ProfileId profile)
{
    CipherSettings s;
    switch (profile) {
    case ProfileId::V1:
    case ProfileId::V2:
    case ProfileId::V3:
        s.kdfAlgorithm = Digest::SHA1;
        s.kdfIterations = profile == ProfileId::V3 ? 64000 : 4000;
        s.useHmac = profile != ProfileId::V1;
        s.hmacAlgorithm = Digest::SHA1;
        s.pageSize = 1024;
        break;
    case ProfileId::Auto:
    case ProfileId::V4:
        break;
    }
    s.reserve = s.usedReserve();
    return s;
}

const CipherSettings &CipherSettings::get(ProfileId profile)
{
    static const CipherSettings all[] = {defaults(ProfileId::V4), defaults(ProfileId::V1), defaults(ProfileId::V2),
                                         defaults(ProfileId::V3), defaults(ProfileId::V4)};
    const int i = int(profile);
    return all[i >= 0 && i <= 4 ? i : 0];
}

int CipherSettings::hmacSize() const
{
    return useHmac ? digestSize(hmacAlgorithm) : 0;
}

int CipherSettings::usedReserve() const
{
    constexpr int block = 16;
    return (kIvSize + hmacSize() + block - 1) / block * block;
}

ProfileId CipherSettings::profile() const
{
    for (ProfileId id : {ProfileId::V4, ProfileId::V3, ProfileId::V2, ProfileId::V1}) {
        const CipherSettings &d = get(id);
        if (kdfAlgorithm == d.kdfAlgorithm && kdfIterations == d.kdfIterations && useHmac == d.useHmac
            && (!useHmac || hmacAlgorithm == d.hmacAlgorithm) && plaintextHeaderSize == 0)
            return id;
    }
    return ProfileId::Auto;
}

std::optional<TextSource> CipherSettings::problem() const
{
    if (!isPageSize(pageSize))
        return TARNEL_TEXT("tarnel", "the page size must be a power of two from 512 to 65536");
    if (kdfIterations < 1)
        return TARNEL_TEXT("tarnel", "the number of key derivation iterations must be at least 1");
    if (reserve < usedReserve() || reserve > 255)
        return TARNEL_TEXT("tarnel", "the reserved bytes per page cannot hold the IV and the HMAC");
    if (pageSize - reserve < kMinUsableSize)
        return TARNEL_TEXT("tarnel", "the page size leaves SQLite too little of a page beside the reserve");
    // The encrypted part of page 1 starts on an AES block, where the salt
    // or the plaintext header ends.
    if (plaintextHeaderSize < 0 || plaintextHeaderSize % 16 != 0 || plaintextHeaderSize > pageSize - reserve - 16)
        return TARNEL_TEXT("tarnel", "the plaintext header size must be a multiple of 16, smaller than a page");
    return std::nullopt;
}

bool CipherSettings::operator==(const CipherSettings &o) const
{
    return kdfAlgorithm == o.kdfAlgorithm && kdfIterations == o.kdfIterations && useHmac == o.useHmac
           && (!useHmac || hmacAlgorithm == o.hmacAlgorithm) && pageSize == o.pageSize && reserve == o.reserve
           && plaintextHeaderSize == o.plaintextHeaderSize;
}

bool CipherOptions::empty() const
{
    return compatibility == ProfileId::Auto && !pageSize && !kdfIterations && !kdfAlgorithm && !hmacAlgorithm
           && !useHmac && !plaintextHeaderSize && !salt;
}

CipherSettings CipherOptions::over(ProfileId profile) const
{
    CipherSettings s = CipherSettings::defaults(profile);
    if (pageSize)
        s.pageSize = *pageSize;
    if (kdfIterations)
        s.kdfIterations = *kdfIterations;
    if (kdfAlgorithm)
        s.kdfAlgorithm = *kdfAlgorithm;
    if (hmacAlgorithm)
        s.hmacAlgorithm = *hmacAlgorithm;
    if (useHmac)
        s.useHmac = *useHmac;
    if (plaintextHeaderSize)
        s.plaintextHeaderSize = *plaintextHeaderSize;
    s.reserve = s.usedReserve();
    return s;
}

const char *digestName(Digest digest)
{
    switch (digest) {
    case Digest::SHA1: return "SHA1";
    case Digest::SHA256: return "SHA256";
    case Digest::SHA512: break;
    }
    return "SHA512";
}

std::optional<Digest> digestNamed(const std::string &name)
{
    std::string upper;
    for (char c : name)
        upper += char(std::toupper(static_cast<unsigned char>(c)));
    for (Digest d : {Digest::SHA1, Digest::SHA256, Digest::SHA512})
        if (upper == digestName(d))
            return d;
    return std::nullopt;
}

} // namespace tarnel
