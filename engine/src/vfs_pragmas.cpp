// The cipher pragmas of the main database, as the cipher VFS answers them.
#include "vfs_file.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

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

// The pragmas of a file's settings.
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

static const Named *settingNamed(const char *name)
{
    for (const Named &s : kSettings)
        if (sqlite3_stricmp(name, s.name) == 0)
            return &s;
    return nullptr;
}

// A setting's value as its pragma answers it (the salt aside).
static std::string settingText(const Profile &p, Which which)
{
    switch (which) {
    case PageSize: return std::to_string(p.pageSize);
    case KdfIter: return std::to_string(p.kdfIterations);
    case HmacAlgorithm: return std::string("HMAC_") + digestName(p.hmacAlgorithm);
    case KdfAlgorithm: return std::string("PBKDF2_HMAC_") + digestName(p.kdfAlgorithm);
    case UseHmac: return p.useHmac ? "1" : "0";
    case PlaintextHeader: return std::to_string(p.plaintextHeaderSize);
    case Compatibility: return std::to_string(int(p.profile()));
    case Salt: break;
    }
    return std::string();
}

static std::string hexOf(const uint8_t *bytes, int size)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (int i = 0; i < size; ++i) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    return out;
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
    const Named *named = settingNamed(name);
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
    std::string current = settingText(p, named->which);
    if (named->which == Salt && haveSalt)
        current = hexOf(f.codec->keys()->salt(), kSaltSize);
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

// The value of PRAGMA hexkey (hexrekey): the key's bytes in hexadecimal;
// false when the text is not that.
static bool hexBytes(const char *value, std::vector<uint8_t> *out)
{
    const size_t n = std::strlen(value);
    if (n == 0 || n % 2)
        return false;
    out->assign(n / 2, 0);
    for (size_t i = 0; i < n; i += 2) {
        const int hi = hexValue(value[i]);
        const int lo = hexValue(value[i + 1]);
        if (hi < 0 || lo < 0) {
            secureWipe(out->data(), out->size());
            return false;
        }
        (*out)[i / 2] = uint8_t(hi << 4 | lo);
    }
    return true;
}

// The secret that PRAGMA key, hexkey, textkey, rekey or hexrekey gives (args
// as the pragma has them); SQLITE_ERROR with the reason in args[0] for a
// value that is none.
static int secretOf(char **args, std::unique_ptr<Secret> *out)
{
    const char *name = args[1];
    const char *value = args[2];
    std::unique_ptr<Secret> secret;
    if (sqlite3_stricmp(name, "hexkey") == 0 || sqlite3_stricmp(name, "hexrekey") == 0) {
        std::vector<uint8_t> bytes;
        if (!hexBytes(value, &bytes)) {
            args[0] = tellSqlite(Text(TARNEL_TEXT("tarnel", "PRAGMA %1 needs an even number of hexadecimal digits"),
                                      {std::string(name)}));
            return SQLITE_ERROR;
        }
        secret = std::make_unique<Secret>(bytes.data(), bytes.size());
        secureWipe(bytes.data(), bytes.size());
    } else {
        secret = std::make_unique<Secret>(value, std::strlen(value));
    }
    if (secret->size() == 0) {
        args[0] = tellSqlite(Text(TARNEL_TEXT("tarnel", "PRAGMA %1 needs a key of one or more characters"),
                                  {std::string(name)}));
        return SQLITE_ERROR;
    }
    *out = std::move(secret);
    return SQLITE_OK;
}

static bool isKeyPragma(const char *name)
{
    return sqlite3_stricmp(name, "key") == 0 || sqlite3_stricmp(name, "hexkey") == 0
           || sqlite3_stricmp(name, "textkey") == 0;
}

static bool isRekeyPragma(const char *name)
{
    return sqlite3_stricmp(name, "rekey") == 0 || sqlite3_stricmp(name, "hexrekey") == 0;
}

// The cipher pragmas: "cipher" names the scheme; a key comes before the
// file is read (at the open, or by PRAGMA key on a connection without one,
// see plainPragma), and a re-key replaces the file (rekeyFile; the driver
// runs PRAGMA rekey so).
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
    if (isKeyPragma(name) && keyed && value && keyed->keyedByPragma && keyed->owner
        && sqlite3_get_autocommit(keyed->owner) && keyed->lock <= SQLITE_LOCK_SHARED
        && (keyed->state == KeyState::WrongKey || keyed->state == KeyState::SaltNeeded)) {
        // As in SQLCipher, a key that failed at the first access may be
        // followed by another (read with the same settings); nothing was
        // read with it (a WAL keeps its shared lock).
        std::unique_ptr<Secret> secret;
        if (const int rc = secretOf(args, &secret))
            return rc;
        if (const int rc = keyAgain(*keyed, *secret))
            return rc;
        args[0] = sqlite3_mprintf("ok");
        return SQLITE_OK;
    }
    if (isKeyPragma(name) && keyed) {
        // The key is the one the file was opened or first read with.
        args[0] = tellSqlite(Text(TARNEL_TEXT("tarnel", "PRAGMA %1: the database has its key already; to give "
                                                        "another, open it again"),
                                  {std::string(name)}));
        return SQLITE_ERROR;
    }
    if (isRekeyPragma(name) && keyed) {
        // As in SQLCipher: the file under the new key and a fresh salt, in
        // place, its settings kept (the key operations' re-key); one row "ok".
        if (!value)
            return SQLITE_OK;
        std::unique_ptr<Secret> secret;
        if (const int rc = secretOf(args, &secret))
            return rc;
        Text why;
        const int rc = rekeyMain(*keyed, *secret, &why);
        if (rc == SQLITE_OK) {
            args[0] = sqlite3_mprintf("ok");
            return SQLITE_OK;
        }
        args[0] = tellSqlite(why.empty() ? texts::sqliteText(sqlite3_errstr(rc)) : why);
        return SQLITE_ERROR;
    }
    if (isRekeyPragma(name)) {
        args[0] = tellSqlite(
            Text(TARNEL_TEXT("tarnel", "PRAGMA %1 needs an encrypted database, read with its key"), {std::string(name)}));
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

// PRAGMA key, hexkey or textkey on the connection's plain file, before its
// first access: the key waits for it (see PlainMain). As in SQLCipher it
// answers one row "ok", and a later key before the access replaces it. The
// value never appears in a text.
static int takeKey(PlainMain &p, char **args)
{
    const char *name = args[1];
    const char *value = args[2];
    if (!value)
        return SQLITE_OK;
    if (!p.realVfs) {
        args[0] = tellSqlite(Text(TARNEL_TEXT("tarnel", "PRAGMA %1 keys only the main database of a connection"),
                                  {std::string(name)}));
        return SQLITE_ERROR;
    }
    if (!p.owner) {
        args[0] = tellSqlite(Text(TARNEL_TEXT("tarnel", "PRAGMA %1 needs a connection with a cache of its own, not "
                                                        "a shared cache"),
                                  {std::string(name)}));
        return SQLITE_ERROR;
    }
    if (p.lock != SQLITE_LOCK_NONE) {
        args[0] = tellSqlite(Text(TARNEL_TEXT("tarnel", "PRAGMA %1 cannot be used while the database is in use (in "
                                                        "a transaction, or in WAL mode once read)"),
                                  {std::string(name)}));
        return SQLITE_ERROR;
    }
    std::unique_ptr<Secret> secret;
    if (const int rc = secretOf(args, &secret))
        return rc;
    p.pendingKey = std::move(secret);
    sqlite3_int64 size = -1;
    p.layoutPending = p.real->pMethods->xFileSize(p.real, &size) == SQLITE_OK && size == 0;
    args[0] = sqlite3_mprintf("ok");
    return SQLITE_OK;
}

// A setting's pragma while a key waits for the first access: it answers
// the value the file will be read or created with, and a value given is
// used for it, as SQLCipher takes the settings given between the key and
// the first access. SQLITE_NOTFOUND for the other pragmas.
static int pendingSetting(PlainMain &p, char **args)
{
    const char *name = args[1];
    const char *value = args[2];
    const Named *named = settingNamed(name);
    if (!named)
        return SQLITE_NOTFOUND;
    const Which which = named->which;
    CipherOptions next = p.pendingCipher;
    if (!value) {
        // The reference answers nothing for the compatibility level, nor a
        // salt not given.
        if (which == Compatibility || (which == Salt && !next.salt))
            return SQLITE_OK;
        const std::string current =
            which == Salt ? hexOf(next.salt->data(), kSaltSize) : settingText(next.forNewFile(), which);
        args[0] = sqlite3_mprintf("%s", current.c_str());
        return SQLITE_OK;
    }
    long long n = 0;
    const bool number = numberOf(value, &n);
    bool valid = number && n >= 0 && n <= INT32_MAX;
    switch (which) {
    case PageSize: next.pageSize = int(n); break;
    case KdfIter: next.kdfIterations = int(n); break;
    case UseHmac: next.useHmac = n != 0; break;
    case PlaintextHeader: next.plaintextHeaderSize = int(n); break;
    case Compatibility: {
        valid = valid && n >= 1 && n <= 4;
        // A compatibility level sets all of that version's settings.
        CipherOptions level;
        level.compatibility = ProfileId(valid ? n : 4);
        level.plaintextHeaderSize = next.plaintextHeaderSize;
        level.salt = next.salt;
        next = level;
        break;
    }
    case HmacAlgorithm:
    case KdfAlgorithm: {
        const std::string prefix = which == HmacAlgorithm ? "HMAC_" : "PBKDF2_HMAC_";
        const std::optional<Digest> digest = sqlite3_strnicmp(value, prefix.c_str(), int(prefix.size())) == 0
                                                 ? digestNamed(std::string(value).substr(prefix.size()))
                                                 : std::nullopt;
        valid = bool(digest);
        if (digest)
            (which == HmacAlgorithm ? next.hmacAlgorithm : next.kdfAlgorithm) = *digest;
        break;
    }
    case Salt: {
        // As SQLCipher writes it: x'<32 hexadecimal digits>' (or the digits alone).
        std::string digits = value;
        if (digits.size() == 2 * kSaltSize + 3 && (digits[0] == 'x' || digits[0] == 'X') && digits[1] == '\''
            && digits.back() == '\'')
            digits = digits.substr(2, 2 * kSaltSize);
        std::vector<uint8_t> bytes;
        valid = digits.size() == 2 * kSaltSize && hexBytes(digits.c_str(), &bytes);
        if (valid) {
            next.salt.emplace();
            std::memcpy(next.salt->data(), bytes.data(), kSaltSize);
        }
        break;
    }
    }
    const std::optional<TextSource> problem = valid ? next.forNewFile().problem() : std::nullopt;
    if (valid && !problem) {
        p.pendingCipher = next;
        sqlite3_int64 size = -1;
        p.layoutPending = p.real->pMethods->xFileSize(p.real, &size) == SQLITE_OK && size == 0;
        return SQLITE_OK;
    }
    const std::string shown = named->name;
    args[0] = problem ? tellSqlite(Text(TARNEL_TEXT("tarnel", "PRAGMA %1: %2"), {shown, *problem}))
                      : tellSqlite(Text(TARNEL_TEXT("tarnel", "PRAGMA %1: invalid value"), {shown}));
    return SQLITE_ERROR;
}

int cipherPragma(MainFile &f, char **args)
{
    const int rc = pragmaOf(&f, args);
    return rc != SQLITE_NOTFOUND ? rc : f.real->pMethods->xFileControl(f.real, SQLITE_FCNTL_PRAGMA, args);
}

bool pragmaNeedsKeys(const char *name)
{
    return sqlite3_stricmp(name, "cipher_migrate") == 0 || isRekeyPragma(name);
}

int plainPragma(PlainMain &p, char **args)
{
    int rc = SQLITE_NOTFOUND;
    try {
        if (isKeyPragma(args[1]))
            rc = takeKey(p, args);
        else if (p.pendingKey)
            rc = pendingSetting(p, args);
    } catch (...) {
        return SQLITE_NOMEM;
    }
    if (rc == SQLITE_NOTFOUND)
        rc = pragmaOf(nullptr, args);
    return rc != SQLITE_NOTFOUND ? rc : p.real->pMethods->xFileControl(p.real, SQLITE_FCNTL_PRAGMA, args);
}

} // namespace vfs
} // namespace tarnel
