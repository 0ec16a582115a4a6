/*
 * Turns the connect option text into a ConnectOptions and then judges whether the options found go
 * together. parseConnectOptions() runs first: it resets the struct, walks the text piece by piece,
 * hands the cipher settings to parseCipherOption() and stops at the first error.
 * checkConnectOptions() then takes the filled struct and whether a password was given, and changes
 * nothing. After an error the struct may be partly filled, so it is of use only when the parse
 * gave an empty string.
 */
#include "options.h"

#include "optionnames.h"
#include "qtversion.h"
#include "texts.h"

#include <tarnel/texts.h>

#include <QLatin1String>
#include <QStringList>

#include <cctype>
#include <cstring>

namespace tarnelsql {

namespace {

constexpr QLatin1String kUseCipher("QSQLITE_USE_CIPHER");
constexpr QLatin1String kCreateKey("QSQLITE_CREATE_KEY");
constexpr QLatin1String kRemoveKey("QSQLITE_REMOVE_KEY");
constexpr QLatin1String kReadOnly("QSQLITE_OPEN_READONLY");
constexpr QLatin1String kBusyTimeout("QSQLITE_BUSY_TIMEOUT");
constexpr QLatin1String kOpenUri("QSQLITE_OPEN_URI");
constexpr QLatin1String kSharedCache("QSQLITE_ENABLE_SHARED_CACHE");
constexpr QLatin1String kNoExtendedCodes("QSQLITE_NO_USE_EXTENDED_RESULT_CODES");
constexpr QLatin1String kNoFollow("QSQLITE_OPEN_NOFOLLOW");
constexpr QLatin1String kRegexp("QSQLITE_ENABLE_REGEXP");
constexpr QLatin1String kQtVfs("QSQLITE_USE_QT_VFS");
constexpr QLatin1String kCaseFolding("QSQLITE_ENABLE_NON_ASCII_CASE_FOLDING");
constexpr QLatin1String kScheme("sqlcipher");

// Only a name made of option characters is repeated in an error text: what
// stands before "=" might be a password put into the options by mistake.
bool looksLikeOptionName(const QString &name)
{
    // An empty name, as in "=abc", is malformed as well, and the limit of 64 bounds what an error
    // text can repeat.
    if (name.isEmpty() || name.size() > 64)
        return false;
    for (QChar c : name) {
        // isLetterOrNumber() is also true for letters beyond ASCII, hence the second test: "A",
        // "7" and "_" pass, "É" (201) does not.
        if (!(c.isLetterOrNumber() && c.unicode() < 128) && c != QLatin1Char('_'))
            return false;
    }
    return true;
}

QString unknownOption(const QString &name)
{
    if (looksLikeOptionName(name))
        return driverText(QT_TRANSLATE_NOOP("TarnelDriver", "unknown connect option: %1")).arg(name);
    return driverText(QT_TRANSLATE_NOOP("TarnelDriver", "malformed connect option (not an option name)"));
}

QString needsValue(QLatin1String name)
{
    return driverText(QT_TRANSLATE_NOOP("TarnelDriver", "connect option %1 needs a value")).arg(name);
}

QString badValue(QLatin1String name, const char *expected)
{
    // The expected text arrives as an untranslated literal, only marked at the caller, and is
    // looked up here. One arg() call fills both places, so a "%" in the first text cannot be taken
    // for a placeholder by the second.
    return driverText(QT_TRANSLATE_NOOP("TarnelDriver", "invalid value for connect option %1 (%2 expected)"))
        .arg(name, driverText(expected));
}

// A digest named as the pragmas name them: prefix followed by SHA1, SHA256 or SHA512.
std::optional<tarnel::Digest> digestValue(const QString &value, QLatin1String prefix)
{
    // Only the prefix is compared here, in either case; digestNamed() judges the rest.
    // "HMAC_SHA256" with the prefix "HMAC_" leaves "SHA256".
    if (!value.startsWith(prefix, Qt::CaseInsensitive))
        return std::nullopt;
    return tarnel::digestNamed(value.mid(prefix.size()).toStdString());
}

// The value of one cipher setting into *cipher; an error text naming the
// option, or an empty string. (A value is never shown: the salt's place
// could hold a password typed in the wrong place.)
std::optional<QString> parseCipherOption(const QString &name, const QString &value, tarnel::CipherOptions *cipher)
{
    // Read once for the four numeric settings; the others ignore ok. toInt() also fails on a
    // number beyond int, so an overflow is refused like a misspelling.
    bool ok = false;
    const int number = value.toInt(&ok, 10);
    if (name == kCompatibility) {
        // The range is checked before the cast, so that no ProfileId outside 1 to 4 can come from
        // the text.
        if (!ok || number < 1 || number > 4)
            return badValue(kCompatibility, QT_TRANSLATE_NOOP("TarnelDriver", "1, 2, 3 or 4"));
        cipher->compatibility = tarnel::ProfileId(number);
    } else if (name == kPageSize) {
        // A power of two has a single bit set, so number & (number - 1) is 0: 4096 & 4095 gives 0
        // and passes, 5000 & 4999 does not. The minimum, tested first, keeps out 0, which would
        // pass the bit test.
        if (!ok || number < tarnel::kMinPageSize || number > tarnel::kMaxPageSize || (number & (number - 1)))
            return badValue(kPageSize, QT_TRANSLATE_NOOP("TarnelDriver", "a power of two from 512 to 65536"));
        cipher->pageSize = number;
    } else if (name == kKdfIter) {
        if (!ok || number < 1)
            return badValue(kKdfIter, QT_TRANSLATE_NOOP("TarnelDriver", "a number of iterations, at least 1"));
        cipher->kdfIterations = number;
    } else if (name == kHmacAlgorithm) {
        cipher->hmacAlgorithm = digestValue(value, QLatin1String("HMAC_"));
        // In the struct an empty optional means that the setting was not given, so a digest that
        // is not known has to end the parse here or it would look like no setting.
        if (!cipher->hmacAlgorithm)
            return badValue(kHmacAlgorithm, QT_TRANSLATE_NOOP("TarnelDriver", "HMAC_SHA1, HMAC_SHA256 or HMAC_SHA512"));
    } else if (name == kKdfAlgorithm) {
        cipher->kdfAlgorithm = digestValue(value, QLatin1String("PBKDF2_HMAC_"));
        if (!cipher->kdfAlgorithm)
            return badValue(kKdfAlgorithm, QT_TRANSLATE_NOOP("TarnelDriver",
                                                             "PBKDF2_HMAC_SHA1, PBKDF2_HMAC_SHA256 or PBKDF2_HMAC_SHA512"));
    } else if (name == kUseHmac) {
        // Upper case first, so that "on" and "On" count as "ON". A word outside both lists is an
        // error and not a false, which would turn the HMAC off over a typing mistake.
        const QString v = value.toUpper();
        if (v == QLatin1String("ON") || v == QLatin1String("1") || v == QLatin1String("TRUE") || v == QLatin1String("YES"))
            cipher->useHmac = true;
        else if (v == QLatin1String("OFF") || v == QLatin1String("0") || v == QLatin1String("FALSE")
                 || v == QLatin1String("NO"))
            cipher->useHmac = false;
        else
            return badValue(kUseHmac, QT_TRANSLATE_NOOP("TarnelDriver", "ON or OFF"));
    } else if (name == kPlaintextHeader) {
        // 0 is allowed and stands for itself; 32 passes, 24 fails (remainder 8), and 112 fails as
        // too large.
        if (!ok || number < 0 || number % 16 != 0 || number > 96)
            return badValue(kPlaintextHeader, QT_TRANSLATE_NOOP("TarnelDriver", "a multiple of 16 from 0 to 96"));
        cipher->plaintextHeaderSize = number;
    } else if (name == kSalt) {
        const QByteArray text = value.toLatin1();
        // The length 35 is x, the opening quote, 32 digits and the closing quote; mid(2, 32) takes
        // the digits. Another shape gives an empty hex, which the length test below refuses.
        const QByteArray hex = text.size() == 35 && (text.startsWith("x'") || text.startsWith("X'")) && text.endsWith('\'')
                                   ? text.mid(2, 32)
                                   : QByteArray();
        bool allHex = hex.size() == 32;
        // The cast matters: isxdigit() is undefined for a negative char, which a Latin-1 letter
        // above 127 can be.
        for (char c : hex)
            allHex = allHex && std::isxdigit(static_cast<unsigned char>(c));
        if (!allHex)
            return badValue(kSalt, QT_TRANSLATE_NOOP("TarnelDriver", "x'<32 hexadecimal digits>'"));
        // fromHex() skips characters that are not digits, so the check above is what guarantees 16
        // bytes here; the copy takes kSaltSize of them.
        const QByteArray bytes = QByteArray::fromHex(hex);
        std::array<uint8_t, tarnel::kSaltSize> salt{};
        std::memcpy(salt.data(), bytes.constData(), salt.size());
        cipher->salt = salt;
    } else {
        // No value at all tells the caller that the name is not a cipher setting, as opposed to an
        // error text or the empty string of success.
        return std::nullopt;
    }
    return QString();
}

} // namespace

QString parseConnectOptions(const QString &text, ConnectOptions *options)
{
    *options = ConnectOptions{};
    // The split knows no quoting, so a value cannot hold a semicolon.
    const QStringList parts = text.split(QLatin1Char(';'));
    for (const QString &part : parts) {
        const QString option = part.trimmed();
        // Empty pieces are passed over, so ";;" or a semicolon at the end does no harm.
        if (option.isEmpty())
            continue;
        // The first "=" divides name and value; later ones belong to the value.
        // "QSQLITE_BUSY_TIMEOUT = 500" gives the name without its blank and the value "500".
        const qsizetype eq = option.indexOf(QLatin1Char('='));
        const bool hasValue = eq >= 0;
        const QString name = (hasValue ? option.left(eq) : option).trimmed();
        const QString value = hasValue ? option.mid(eq + 1).trimmed() : QString();

        if (name == kUseCipher) {
            if (value.isEmpty())
                return needsValue(kUseCipher);
            if (value.compare(kScheme, Qt::CaseInsensitive) != 0)
                return engineText(tarnel::Text(tarnel::texts::kUnsupportedScheme, {value.toStdString()}));
            // The options without a value share the next branch: the chain picks the field to set,
            // and a null pointer passes the name on to the branches below. If the Qt built against
            // lacks one of the last two options, its name matches nothing here and ends as an
            // unknown option.
            options->cipherNamed = true;
        } else if (bool *flag = name == kCreateKey         ? &options->createKey
                                : name == kRemoveKey       ? &options->removeKey
                                : name == kReadOnly        ? &options->readOnly
                                : name == kOpenUri         ? &options->openUri
                                : name == kSharedCache     ? &options->sharedCache
                                : name == kNoExtendedCodes ? &options->noExtendedCodes
                                : name == kNoFollow        ? &options->noFollow
                                : qtversion::kQtVfsOption && name == kQtVfs ? &options->qtVfs
                                : qtversion::kCaseFoldingOption && name == kCaseFolding ? &options->caseFolding
                                                           : nullptr) {
            // hasValue is true for a bare "NAME=" too, so that is refused as well.
            if (hasValue)
                return driverText(QT_TRANSLATE_NOOP("TarnelDriver", "connect option %1 takes no value")).arg(name);
            *flag = true;
        } else if (name == kBusyTimeout) {
            if (value.isEmpty())
                return needsValue(kBusyTimeout);
            bool ok = false;
            const int ms = value.toInt(&ok, 10);
            if (!ok)
                return driverText(QT_TRANSLATE_NOOP("TarnelDriver",
                                                     "invalid value for connect option %1: %2 (milliseconds expected)"))
                    .arg(kBusyTimeout, value);
            // Whatever fits an int is taken, 0 and negative numbers included. If an option is
            // given twice, the later value stands.
            options->busyTimeout = ms;
        } else if (name.startsWith(QLatin1String("QSQLITE_CIPHER_")) || name == kKdfIter) {
            // kKdfIter lacks the common prefix and is therefore named in the condition. The prefix
            // alone does not make a name fit to show, so it is checked before needsValue() repeats
            // it; once checked it is ASCII, and toLatin1() loses nothing.
            if (value.isEmpty())
                return looksLikeOptionName(name) ? needsValue(QLatin1String(name.toLatin1())) : unknownOption(name);
            const std::optional<QString> problem = parseCipherOption(name, value, &options->cipher);
            if (!problem)
                return unknownOption(name);
            if (!problem->isEmpty())
                return *problem;
        } else if (name == kRegexp) {
            if (hasValue) {
                bool ok = false;
                const int size = value.toInt(&ok, 10);
                if (!ok)
                    return driverText(QT_TRANSLATE_NOOP("TarnelDriver", "invalid value for connect option %1: %2 "
                                                                        "(a cache size expected)"))
                        .arg(kRegexp, value);
                // A size of 0 or less still turns REGEXP on but leaves the cache size as it was:
                // "QSQLITE_ENABLE_REGEXP=0" keeps the default 25.
                if (size > 0)
                    options->regexpCacheSize = size;
            }
            options->regexp = true;
        } else {
            return unknownOption(name);
        }
    }
    return QString();
}

QString checkConnectOptions(const ConnectOptions &options, bool havePassword)
{
    // This comes first, because the later texts name one key option and could not tell which of
    // two was meant.
    if (options.createKey && options.removeKey)
        return driverText(
            QT_TRANSLATE_NOOP("TarnelDriver", "QSQLITE_CREATE_KEY and QSQLITE_REMOVE_KEY cannot be used together"));
    // With neither key option set this is kRemoveKey, which does no harm: it is used only where
    // keyOperation is true.
    const QLatin1String keyOption = options.createKey ? kCreateKey : kRemoveKey;
    const bool keyOperation = options.createKey || options.removeKey;
    if (keyOperation && options.readOnly)
        return driverText(QT_TRANSLATE_NOOP("TarnelDriver", "%1 cannot be used with %2")).arg(keyOption, kReadOnly);
    if (keyOperation && options.openUri)
        return driverText(QT_TRANSLATE_NOOP("TarnelDriver", "%1 cannot be used with %2")).arg(keyOption, kOpenUri);
    // The key operations replace a file on disk, which Qt's file engine may not reach.
    if (keyOperation && options.qtVfs)
        return driverText(QT_TRANSLATE_NOOP("TarnelDriver", "%1 cannot be used with %2")).arg(keyOption, kQtVfs);
    if (keyOperation && !havePassword)
        return driverText(QT_TRANSLATE_NOOP("TarnelDriver", "%1 needs a password")).arg(keyOption);
    // Naming the cipher without a key would quietly give a plain database.
    if (options.cipherNamed && !havePassword)
        return driverText(QT_TRANSLATE_NOOP("TarnelDriver", "%1=%2 needs a password")).arg(kUseCipher, kScheme);
    // Without a password there is no cipher for these settings to act on, so they are refused
    // instead of dropped.
    if (!options.cipher.empty() && !havePassword)
        return driverText(QT_TRANSLATE_NOOP("TarnelDriver", "the QSQLITE_CIPHER_... and QSQLITE_KDF_ITER options need "
                                                            "a password"));
    // Settings the format cannot hold together (the reserve a page needs).
    for (tarnel::ProfileId id : {tarnel::ProfileId::V4, tarnel::ProfileId::V3, tarnel::ProfileId::V2,
                                 tarnel::ProfileId::V1}) {
        // With a profile named, only that one is examined: for compatibility 3 the turns of V4, V2
        // and V1 are skipped. With Auto the four are gone through, but only a problem with V4 is
        // an error, as the test below passes over the older ones.
        if (options.cipher.compatibility != tarnel::ProfileId::Auto && id != options.cipher.compatibility)
            continue;
        const tarnel::CipherSettings settings = options.cipher.over(id);
        if (const std::optional<tarnel::TextSource> why = settings.problem()) {
            if (options.cipher.compatibility == tarnel::ProfileId::Auto && id != tarnel::ProfileId::V4)
                continue; // a profile told nothing of is only tried
            return driverText(QT_TRANSLATE_NOOP("TarnelDriver", "the cipher settings of the connect options do not "
                                                                "fit together: %1"))
                .arg(engineText(tarnel::Text(*why)));
        }
    }
    return QString();
}

} // namespace tarnelsql
