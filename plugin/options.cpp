#include "options.h"

#include "qtversion.h"
#include "texts.h"

#include <QLatin1String>
#include <QStringList>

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
    if (name.isEmpty() || name.size() > 64)
        return false;
    for (QChar c : name) {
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

} // namespace

QString parseConnectOptions(const QString &text, ConnectOptions *options)
{
    *options = ConnectOptions{};
    const QStringList parts = text.split(QLatin1Char(';'));
    for (const QString &part : parts) {
        const QString option = part.trimmed();
        if (option.isEmpty())
            continue;
        const qsizetype eq = option.indexOf(QLatin1Char('='));
        const bool hasValue = eq >= 0;
        const QString name = (hasValue ? option.left(eq) : option).trimmed();
        const QString value = hasValue ? option.mid(eq + 1).trimmed() : QString();

        if (name == kUseCipher) {
            if (value.isEmpty())
                return needsValue(kUseCipher);
            if (value.compare(kScheme, Qt::CaseInsensitive) != 0)
                return driverText(QT_TRANSLATE_NOOP("TarnelDriver", "unsupported cipher scheme: %1")).arg(value);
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
            options->busyTimeout = ms;
        } else if (name == kRegexp) {
            if (hasValue) {
                bool ok = false;
                const int size = value.toInt(&ok, 10);
                if (!ok)
                    return driverText(QT_TRANSLATE_NOOP("TarnelDriver", "invalid value for connect option %1: %2 "
                                                                        "(a cache size expected)"))
                        .arg(kRegexp, value);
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
    if (options.createKey && options.removeKey)
        return driverText(
            QT_TRANSLATE_NOOP("TarnelDriver", "QSQLITE_CREATE_KEY and QSQLITE_REMOVE_KEY cannot be used together"));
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
    return QString();
}

} // namespace tarnelsql
