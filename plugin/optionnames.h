// The names of the connect options that tell cipher settings: read by the
// options (options.cpp) and named in the advice on a wrong password
// (texts.cpp).
#pragma once

#include <QLatin1String>
#include <QString>
#include <QStringList>

namespace tarnelsql {

inline constexpr QLatin1String kCompatibility("QSQLITE_CIPHER_COMPATIBILITY");
inline constexpr QLatin1String kPageSize("QSQLITE_CIPHER_PAGE_SIZE");
inline constexpr QLatin1String kKdfIter("QSQLITE_KDF_ITER");
inline constexpr QLatin1String kHmacAlgorithm("QSQLITE_CIPHER_HMAC_ALGORITHM");
inline constexpr QLatin1String kKdfAlgorithm("QSQLITE_CIPHER_KDF_ALGORITHM");
inline constexpr QLatin1String kUseHmac("QSQLITE_CIPHER_USE_HMAC");
inline constexpr QLatin1String kPlaintextHeader("QSQLITE_CIPHER_PLAINTEXT_HEADER_SIZE");
inline constexpr QLatin1String kSalt("QSQLITE_CIPHER_SALT");

// The connect options that tell cipher settings, in the order of
// docs/driver.md: "QSQLITE_CIPHER_COMPATIBILITY, QSQLITE_CIPHER_PAGE_SIZE, ...".
inline QString cipherOptionNames()
{
    const QStringList names = {kCompatibility, kPageSize, kKdfIter,         kHmacAlgorithm,
                               kKdfAlgorithm,  kUseHmac,  kPlaintextHeader, kSalt};
    return names.join(QLatin1String(", "));
}

} // namespace tarnelsql
