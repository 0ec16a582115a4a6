// The cipher pragmas of the main database, as the cipher VFS answers them.
#include "vfs_file.h"

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

namespace tarnel {
namespace vfs {

namespace {
// What PRAGMA cipher_version answers: the major version of the file format
// this engine writes, and the engine's own name.
constexpr char kCipherVersion[] = "4.0.0 tarnel";
} // namespace

// The value a pragma of a setting is given, as SQLite reads it: a number,
// ON/TRUE/YES (1) and OFF/FALSE/NO (0) for a flag, or text.
static bool numberOf(const char *value, long long *out)
{
    for (const char *word : {"on", "true", "yes"})
        if (sqlite3_stricmp(value, word) == 0)
            return (*out = 1), true;
    for (const char *word : {"off", "false", "no"})
        if (sqlite3_stricmp(value, word) == 0)
            return (*out = 0), true;
    char *end = nullptr;
    *out = std::strtoll(value, &end, 10);
    return end != value && *end == '\0';
}

// The settings of the file, as the pragmas of that name report them: one
// row with the value as text on an encrypted database, nothing on a plain
// one. On a database with content they are fixed, so setting one to its own
// value is accepted and any other value refused. On a new, empty file whose
// first page is still to be written they set what it is created with (see
// settleNewFile). Every other pragma of the family is refused rather than
// silently doing nothing. keyed: the file, null for a plain database.
static int cipherSettingOf(MainFile *keyed, char **args)
{
    const char *name = args[1];
    const char *value = args[2];
    if (sqlite3_strnicmp(name, "cipher_", 7) != 0 && sqlite3_strnicmp(name, "kdf_", 4) != 0
        && sqlite3_stricmp(name, "fast_kdf_iter") != 0)
        return SQLITE_NOTFOUND;
    if (sqlite3_stricmp(name, "cipher_version") == 0) {
        if (value) {
            args[0] = tellSqlite(TARNEL_TEXT("tarnel", "PRAGMA cipher_version cannot be set"));
            return SQLITE_ERROR;
        }
        args[0] = sqlite3_mprintf("%s", kCipherVersion);
        return SQLITE_OK;
    }
    enum Which { PageSize, KdfIter, HmacAlgorithm, KdfAlgorithm, UseHmac, PlaintextHeader, Compatibility, Salt };
    struct Named {
        const char *name;
        Which which;
    };
    static const Named kSettings[] = {
        {"cipher_page_size", PageSize},
        {"kdf_iter", KdfIter},
        {"cipher_hmac_algorithm", HmacAlgorithm},
        {"cipher_kdf_algorithm", KdfAlgorithm},
        {"cipher_use_hmac", UseHmac},
        {"cipher_plaintext_header_size", PlaintextHeader},
        {"cipher_compatibility", Compatibility},
        {"cipher_salt", Salt},
    };
    const Named *named = nullptr;
    for (const Named &s : kSettings)
        if (sqlite3_stricmp(name, s.name) == 0)
            named = &s;
    if (!named) {
        args[0] = tellSqlite(
            Text(TARNEL_TEXT("tarnel", "PRAGMA %1 is not supported by this engine"), {std::string(name)}));
        return SQLITE_ERROR;
    }
    if (!keyed) {
        if (!value)
            return SQLITE_OK;
        args[0] = tellSqlite(texts::kNotEncrypted);
        return SQLITE_ERROR;
    }
    MainFile &f = *keyed;
    const Profile &p = f.profile;
    const bool haveSalt = f.codec && !f.keysPending;
    // The value the file has, as the pragma reports it.
    std::string current;
    switch (named->which) {
    case PageSize: current = std::to_string(p.pageSize); break;
    case KdfIter: current = std::to_string(p.kdfIterations); break;
    case HmacAlgorithm: current = std::string("HMAC_") + digestName(p.hmacAlgorithm); break;
    case KdfAlgorithm: current = std::string("PBKDF2_HMAC_") + digestName(p.kdfAlgorithm); break;
    case UseHmac: current = p.useHmac ? "1" : "0"; break;
    case PlaintextHeader: current = std::to_string(p.plaintextHeaderSize); break;
    case Compatibility: current = std::to_string(int(p.profile())); break;
    case Salt:
        if (haveSalt) {
            static const char digits[] = "0123456789abcdef";
            for (int i = 0; i < kSaltSize; ++i) {
                current += digits[f.codec->keys()->salt()[i] >> 4];
                current += digits[f.codec->keys()->salt()[i] & 15];
            }
        }
        break;
    }
    if (!value) {
        // The reference answers nothing for the compatibility level either,
        // nor a salt that is not there yet.
        if (named->which != Compatibility && !(named->which == Salt && !haveSalt))
            args[0] = sqlite3_mprintf("%s", current.c_str());
        return SQLITE_OK;
    }
    long long n = 0;
    const bool number = numberOf(value, &n);
    bool same = sqlite3_stricmp(value, current.c_str()) == 0;
    if (!same && named->which != HmacAlgorithm && named->which != KdfAlgorithm && named->which != Salt)
        same = number && n == std::stoll(current);
    if (same)
        return SQLITE_OK;
    // A new file takes the setting, if it is one the format can hold.
    if (f.unsalted && f.keysPending && f.rawSize() == 0) {
        Profile next = p;
        bool valid = number && n >= 0 && n <= INT32_MAX;
        switch (named->which) {
        case PageSize: next.pageSize = int(n); break;
        case KdfIter: next.kdfIterations = int(n); break;
        case UseHmac: next.useHmac = n != 0; break;
        case PlaintextHeader: next.plaintextHeaderSize = int(n); break;
        case Compatibility:
            valid = valid && n >= 1 && n <= 4;
            if (valid)
                next = Profile::defaults(ProfileId(n));
            break;
        case HmacAlgorithm:
        case KdfAlgorithm: {
            const std::string text = value;
            const std::string prefix = named->which == HmacAlgorithm ? "HMAC_" : "PBKDF2_HMAC_";
            const std::optional<Digest> digest =
                sqlite3_strnicmp(value, prefix.c_str(), int(prefix.size())) == 0 ? digestNamed(text.substr(prefix.size()))
                                                                                  : std::nullopt;
            valid = bool(digest);
            if (digest)
                (named->which == HmacAlgorithm ? next.hmacAlgorithm : next.kdfAlgorithm) = *digest;
            break;
        }
        case Salt: valid = false; break;
        }
        next.reserve = next.usedReserve();
        const std::optional<TextSource> problem = valid ? next.problem() : std::nullopt;
        if (valid && !problem) {
            if (const int rc = useKeys(f, Keys::inert(next)))
                return rc;
            f.layoutPending = true;
            return SQLITE_OK;
        }
        const std::string shown = named->name;
        args[0] = problem ? tellSqlite(Text(TARNEL_TEXT("tarnel", "PRAGMA %1: %2"), {shown, *problem}))
                          : tellSqlite(Text(TARNEL_TEXT("tarnel", "PRAGMA %1: invalid value"), {shown}));
        return SQLITE_ERROR;
    }
    args[0] = tellSqlite(Text(TARNEL_TEXT("tarnel", "PRAGMA %1 cannot be changed on this database: it is %2, fixed by "
                                                    "the file's format"),
                              {std::string(named->name), current}));
    return SQLITE_ERROR;
}

static int cipherSetting(MainFile *keyed, char **args)
{
    try {
        return cipherSettingOf(keyed, args);
    } catch (...) {
        return SQLITE_NOMEM;
    }
}

// The cipher pragmas: "cipher" names the scheme; "key" and "rekey" are not
// taken as SQL, because a key must reach the file before SQLite reads it and
// a re-key replaces the file (the engine's open and rekeyFile do both).
// SQLITE_NOTFOUND for any other pragma. keyed: null for a plain database.
static int pragmaOf(MainFile *keyed, char **args)
{
    const char *name = args[1];
    const char *value = args[2];
    if (sqlite3_stricmp(name, "cipher") == 0) {
        // A plain database has no scheme: naming one must not look accepted.
        if (!keyed) {
            if (!value)
                return SQLITE_OK;
            args[0] = tellSqlite(texts::kNotEncrypted);
            return SQLITE_ERROR;
        }
        if (!value) {
            args[0] = sqlite3_mprintf("sqlcipher");
            return SQLITE_OK;
        }
        if (sqlite3_stricmp(value, "sqlcipher") == 0)
            return SQLITE_OK;
        args[0] = tellSqlite(Text(texts::kUnsupportedScheme, {std::string(value)}));
        return SQLITE_ERROR;
    }
    if (sqlite3_stricmp(name, "key") == 0 || sqlite3_stricmp(name, "rekey") == 0
        || sqlite3_stricmp(name, "hexkey") == 0 || sqlite3_stricmp(name, "hexrekey") == 0) {
        // A program re-keys with PRAGMA rekey, which the driver takes before
        // SQLite does; one that reaches here has no driver to take it.
        const bool rekey = sqlite3_stricmp(name, "rekey") == 0;
        args[0] = tellSqlite(rekey ? Text(TARNEL_TEXT("tarnel", "PRAGMA rekey is not available here: a re-key goes "
                                                                "through the key operations"))
                                   : Text(TARNEL_TEXT("tarnel", "PRAGMA %1 is not available here: keys are given "
                                                                "when the database is opened, and a new key with "
                                                                "PRAGMA rekey"),
                                          {std::string(name)}));
        return SQLITE_ERROR;
    }
    if (sqlite3_stricmp(name, "cipher_migrate") == 0) {
        // As in SQLCipher: one row with SQLite's result code, 0 once the file
        // is in version 4's defaults; nothing on a plain database.
        if (!keyed)
            return SQLITE_OK;
        args[0] = sqlite3_mprintf("%d", migrateMain(*keyed));
        return SQLITE_OK;
    }
    return cipherSetting(keyed, args);
}

int cipherPragma(MainFile &f, char **args)
{
    const int rc = pragmaOf(&f, args);
    return rc != SQLITE_NOTFOUND ? rc : f.real->pMethods->xFileControl(f.real, SQLITE_FCNTL_PRAGMA, args);
}

int plainPragma(sqlite3_file *lower, char **args)
{
    const int rc = pragmaOf(nullptr, args);
    return rc != SQLITE_NOTFOUND ? rc : lower->pMethods->xFileControl(lower, SQLITE_FCNTL_PRAGMA, args);
}

} // namespace vfs
} // namespace tarnel
