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
// silently doing nothing.
static int cipherSettingOf(FileState &f, char **args)
{
    const char *name = args[1];
    const char *value = args[2];
    if (sqlite3_strnicmp(name, "cipher_", 7) != 0 && sqlite3_strnicmp(name, "kdf_", 4) != 0
        && sqlite3_stricmp(name, "fast_kdf_iter") != 0)
        return SQLITE_NOTFOUND;
    if (sqlite3_stricmp(name, "cipher_version") == 0) {
        if (value) {
            args[0] = sqlite3_mprintf("PRAGMA cipher_version cannot be set");
            return SQLITE_ERROR;
        }
        args[0] = sqlite3_mprintf("%s", kCipherVersion);
        return SQLITE_OK;
    }
    const Profile &p = f.profile;
    const bool haveSalt = f.codec && !f.main.keysPending;
    std::string salt;
    if (haveSalt) {
        static const char digits[] = "0123456789abcdef";
        for (int i = 0; i < kSaltSize; ++i) {
            salt += digits[f.codec->keys()->salt()[i] >> 4];
            salt += digits[f.codec->keys()->salt()[i] & 15];
        }
    }
    enum Which { PageSize, KdfIter, HmacAlgorithm, KdfAlgorithm, UseHmac, PlaintextHeader, Compatibility, Salt };
    struct Setting {
        const char *name;
        Which which;
        std::string current;
    };
    const Setting settings[] = {
        {"cipher_page_size", PageSize, std::to_string(p.pageSize)},
        {"kdf_iter", KdfIter, std::to_string(p.kdfIterations)},
        {"cipher_hmac_algorithm", HmacAlgorithm, std::string("HMAC_") + digestName(p.hmacAlgorithm)},
        {"cipher_kdf_algorithm", KdfAlgorithm, std::string("PBKDF2_HMAC_") + digestName(p.kdfAlgorithm)},
        {"cipher_use_hmac", UseHmac, p.useHmac ? "1" : "0"},
        {"cipher_plaintext_header_size", PlaintextHeader, std::to_string(p.plaintextHeaderSize)},
        {"cipher_compatibility", Compatibility, std::to_string(int(p.profile()))},
        {"cipher_salt", Salt, salt},
    };
    const Setting *setting = nullptr;
    for (const Setting &s : settings)
        if (sqlite3_stricmp(name, s.name) == 0)
            setting = &s;
    if (!setting) {
        args[0] = sqlite3_mprintf("PRAGMA %s is not supported by this engine", name);
        return SQLITE_ERROR;
    }
    if (f.kind == Kind::Plain) {
        if (!value)
            return SQLITE_OK;
        args[0] = sqlite3_mprintf("the database is not encrypted");
        return SQLITE_ERROR;
    }
    if (!value) {
        // The reference answers nothing for the compatibility level either,
        // nor a salt that is not there yet.
        if (setting->which != Compatibility && !(setting->which == Salt && !haveSalt))
            args[0] = sqlite3_mprintf("%s", setting->current.c_str());
        return SQLITE_OK;
    }
    long long n = 0;
    const bool number = numberOf(value, &n);
    bool same = sqlite3_stricmp(value, setting->current.c_str()) == 0;
    if (!same && setting->which != HmacAlgorithm && setting->which != KdfAlgorithm && setting->which != Salt)
        same = number && n == std::stoll(setting->current);
    if (same)
        return SQLITE_OK;
    // A new file takes the setting, if it is one the format can hold.
    if (f.main.unsalted && f.main.keysPending && f.rawSize() == 0) {
        Profile next = p;
        bool valid = number && n >= 0 && n <= INT32_MAX;
        switch (setting->which) {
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
            const std::string prefix = setting->which == HmacAlgorithm ? "HMAC_" : "PBKDF2_HMAC_";
            const std::optional<Digest> digest =
                sqlite3_strnicmp(value, prefix.c_str(), int(prefix.size())) == 0 ? digestNamed(text.substr(prefix.size()))
                                                                                  : std::nullopt;
            valid = bool(digest);
            if (digest)
                (setting->which == HmacAlgorithm ? next.hmacAlgorithm : next.kdfAlgorithm) = *digest;
            break;
        }
        case Salt: valid = false; break;
        }
        next.reserve = next.usedReserve();
        const std::optional<TextSource> problem = valid ? next.problem() : std::nullopt;
        if (valid && !problem) {
            KeysPtr keys = Keys::inert(next);
            auto codec = keys ? std::make_unique<PageCodec>(keys) : nullptr;
            if (!codec || !codec->ok())
                return SQLITE_NOMEM;
            f.codec = std::move(codec);
            f.profile = next;
            f.plain.resize(size_t(next.pageSize));
            f.main.layoutPending = true;
            return SQLITE_OK;
        }
        args[0] = problem ? sqlite3_mprintf("PRAGMA %s: %s", setting->name, problem->source)
                          : sqlite3_mprintf("PRAGMA %s: invalid value", setting->name);
        return SQLITE_ERROR;
    }
    args[0] = sqlite3_mprintf("PRAGMA %s cannot be changed on this database: it is %s, fixed by "
                              "the file's format",
                              setting->name, setting->current.c_str());
    return SQLITE_ERROR;
}

static int cipherSetting(FileState &f, char **args)
{
    try {
        return cipherSettingOf(f, args);
    } catch (...) {
        return SQLITE_NOMEM;
    }
}

// The cipher pragmas: "cipher" names the scheme; "key" and "rekey" are not
// taken as SQL, because a key must reach the file before SQLite reads it and
// a re-key replaces the file (the engine's open and rekeyFile do both).
int cipherPragma(FileState &f, char **args)
{
    const char *name = args[1];
    const char *value = args[2];
    if (sqlite3_stricmp(name, "cipher") == 0) {
        // A plain database has no scheme: naming one must not look accepted.
        if (f.kind == Kind::Plain) {
            if (!value)
                return SQLITE_OK;
            args[0] = sqlite3_mprintf("the database is not encrypted");
            return SQLITE_ERROR;
        }
        if (!value) {
            args[0] = sqlite3_mprintf("sqlcipher");
            return SQLITE_OK;
        }
        if (sqlite3_stricmp(value, "sqlcipher") == 0)
            return SQLITE_OK;
        args[0] = sqlite3_mprintf("unsupported cipher scheme: %s", value);
        return SQLITE_ERROR;
    }
    if (sqlite3_stricmp(name, "key") == 0 || sqlite3_stricmp(name, "rekey") == 0
        || sqlite3_stricmp(name, "hexkey") == 0 || sqlite3_stricmp(name, "hexrekey") == 0) {
        args[0] = sqlite3_mprintf("PRAGMA %s is not available here: keys are given when the "
                                  "database is opened, and a re-key goes through the key operations",
                                  name);
        return SQLITE_ERROR;
    }
    if (int rc = cipherSetting(f, args); rc != SQLITE_NOTFOUND)
        return rc;
    return f.real->pMethods->xFileControl(f.real, SQLITE_FCNTL_PRAGMA, args);
}

} // namespace vfs
} // namespace tarnel
