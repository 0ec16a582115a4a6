// The cipher pragmas of the main database, as the cipher VFS answers them:
// one table of SQLCipher's pragmas, each with its answer.
#include "vfs/vfs_file.h"

#include "vfs/pragma_rows.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tarnel {
namespace vfs {

namespace {
// What PRAGMA cipher_version answers: the version of SQLCipher's file
// format this engine writes, in SQLCipher's form, and the engine's name.
constexpr char kCipherVersion[] = "4.0.0 tarnel";
// What SQLCipher names its cipher (PRAGMA cipher alone).
constexpr char kCipherName[] = "aes-256-cbc";

// What SQLCipher keeps for the whole process rather than a connection: the
// settings of new connections, the log's level and source (this engine
// writes no log), and whether memory security is on.
struct ProcessPragmas {
    std::mutex lock;
    CipherOptions defaults; // the cipher_default_* set, over version 4's
    std::string logLevel = "WARN";
    unsigned logSources = ~0u; // the sources named by cipher_log_source, as bits
    bool memorySecurity = false;
};

ProcessPragmas &processPragmas()
{
    static ProcessPragmas state;
    return state;
}
} // namespace

CipherOptions withProcessDefaults(const CipherOptions &told)
{
    // A profile told is told whole, as cipher_compatibility sets every one.
    if (told.compatibility != ProfileId::Auto)
        return told;
    ProcessPragmas &p = processPragmas();
    std::lock_guard<std::mutex> hold(p.lock);
    // A default that is version 4's own tells nothing: the file's settings
    // are then found from the password as without defaults.
    CipherOptions out = told;
    const CipherOptions &d = p.defaults;
    const CipherSettings &v4 = CipherSettings::get(ProfileId::V4);
    auto over = [](auto &mine, const auto &given, const auto &builtIn) {
        if (!mine && given && *given != builtIn)
            mine = given;
    };
    over(out.pageSize, d.pageSize, v4.pageSize);
    over(out.kdfIterations, d.kdfIterations, v4.kdfIterations);
    over(out.kdfAlgorithm, d.kdfAlgorithm, v4.kdfAlgorithm);
    over(out.hmacAlgorithm, d.hmacAlgorithm, v4.hmacAlgorithm);
    over(out.useHmac, d.useHmac, v4.useHmac);
    over(out.plaintextHeaderSize, d.plaintextHeaderSize, v4.plaintextHeaderSize);
    return out;
}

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
static std::string settingText(const CipherSettings &p, Which which)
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
    const CipherSettings &p = f.profile;
    const bool haveSalt = f.codec && !f.keysPending;
    // The value the file has, as the pragma reports it.
    std::string current = settingText(p, named->which);
    if (named->which == Salt && haveSalt)
        current = hexOf(f.codec->keys()->salt(), kSaltSize);
    if (!value) {
        // SQLCipher answers nothing for the compatibility level either,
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
        CipherSettings next = p;
        bool valid = number && n >= 0 && n <= INT32_MAX;
        switch (named->which) {
        case PageSize: next.pageSize = int(n); break;
        case KdfIter: next.kdfIterations = int(n); break;
        case UseHmac: next.useHmac = n != 0; break;
        case PlaintextHeader: next.plaintextHeaderSize = int(n); break;
        case Compatibility:
            valid = valid && n >= 1 && n <= 4;
            if (valid)
                next = CipherSettings::defaults(ProfileId(n));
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

namespace {

// One call of a pragma: the database (keyed: null for a plain one), the
// pragma's name and value (null when only asked), and SQLite's arguments,
// whose args[0] takes a one-row answer or an error.
struct Call {
    MainFile *keyed;
    const char *name;
    const char *value;
    char **args;
};

int answer(Call &c, const std::string &text)
{
    c.args[0] = sqlite3_mprintf("%s", text.c_str());
    return c.args[0] ? SQLITE_OK : SQLITE_NOMEM;
}

int refuse(Call &c, const Text &text)
{
    c.args[0] = tellSqlite(text);
    return SQLITE_ERROR;
}

// A constant of the encrypted database, as SQLCipher answers it: nothing on
// a plain database, and a value given is ignored.
template <const char *Text>
int fileConstant(Call &c)
{
    return c.keyed && !c.value ? answer(c, Text) : SQLITE_OK;
}
constexpr char kZero[] = "0";
constexpr char kProvider[] = "openssl";

int cipherScheme(Call &c)
{
    // A plain database has no scheme: naming one must not look accepted.
    if (!c.keyed) {
        if (!c.value)
            return SQLITE_OK;
        return refuse(c, texts::kNotEncrypted);
    }
    if (!c.value)
        return answer(c, kCipherName);
    // Our scheme and SQLCipher's cipher are the file's: SQLCipher's answer
    // that the pragma no longer chooses anything.
    if (sqlite3_stricmp(c.value, "sqlcipher") == 0 || sqlite3_stricmp(c.value, kCipherName) == 0)
        return answer(c, "PRAGMA cipher is no longer supported.");
    return refuse(c, Text(texts::kUnsupportedScheme, {std::string(c.value)}));
}

int cipherVersion(Call &c)
{
    return c.value ? SQLITE_OK : answer(c, kCipherVersion);
}

int providerVersion(Call &c)
{
    return c.keyed && !c.value ? answer(c, OpenSSL_version(OPENSSL_VERSION)) : SQLITE_OK;
}

int cipherStatus(Call &c)
{
    return c.value ? SQLITE_OK : answer(c, c.keyed ? "1" : "0");
}

// Pragmas SQLCipher dropped: given a value, they answer so and do nothing.
int noLongerSupported(Call &c)
{
    return c.value ? answer(c, "PRAGMA " + std::string(c.name) + " is no longer supported.") : SQLITE_OK;
}

// Pragmas SQLCipher keeps for old programs: asked, the value this engine
// uses; given that value, SQLCipher's notice. This engine has no other, so
// any other value is refused (SQLCipher would take it, and then read none of
// the file's pages).
template <const char *Current>
int deprecated(Call &c)
{
    if (!c.keyed)
        return SQLITE_OK;
    if (!c.value)
        return answer(c, Current);
    if (sqlite3_stricmp(c.value, Current) != 0)
        return refuse(c, Text(TARNEL_TEXT("tarnel", "PRAGMA %1 is deprecated and cannot be changed: this engine "
                                                    "always uses %2"),
                              {std::string(c.name), std::string(Current)}));
    return answer(c, "PRAGMA " + std::string(c.name) + " is deprecated, please remove from use");
}
constexpr char kFastKdfIter[] = "2";
constexpr char kHmacPgno[] = "le";
constexpr char kHmacSaltMask[] = "3a";

int hmacSaltMask(Call &c)
{
    // SQLCipher takes the mask as a blob literal x'..' and leaves it as it
    // is for anything else.
    if (c.keyed && c.value && !(sqlite3_strnicmp(c.value, "x'", 2) == 0))
        return answer(c, "PRAGMA cipher_hmac_salt_mask is deprecated, please remove from use");
    if (c.keyed && c.value && sqlite3_stricmp(c.value, "x'3a'") == 0)
        return answer(c, "PRAGMA cipher_hmac_salt_mask is deprecated, please remove from use");
    return deprecated<kHmacSaltMask>(c);
}

// Entropy for OpenSSL's generator, as a blob literal x'<hex>': 0 when taken,
// 1 (SQLite's error code) for anything else, as SQLCipher answers.
int addRandom(Call &c)
{
    if (!c.keyed || !c.value)
        return SQLITE_OK;
    const std::string v = c.value;
    bool hex = v.size() >= 3 && (v[0] == 'x' || v[0] == 'X') && v[1] == '\'' && v.back() == '\'' && v.size() % 2 == 1;
    std::string bytes;
    for (size_t i = 2; hex && i + 1 < v.size(); i += 2) {
        const int hi = hexValue(v[i]), lo = hexValue(v[i + 1]);
        hex = hi >= 0 && lo >= 0;
        bytes += char(hi << 4 | lo);
    }
    if (hex && !bytes.empty())
        RAND_add(bytes.data(), int(bytes.size()), double(bytes.size()));
    secureWipe(&bytes[0], bytes.size());
    return answer(c, hex && v.size() > 3 ? "0" : "1");
}

// A log: this engine writes none. To a standard stream or off it answers
// SQLCipher's 0; a file named by the statement is refused, so that no SQL
// text can make the engine create or write a file of its choosing.
int cipherLog(Call &c)
{
    if (!c.value)
        return SQLITE_OK;
    for (const char *target : {"stderr", "stdout", "off", "none"})
        if (sqlite3_stricmp(c.value, target) == 0)
            return answer(c, "0");
    return refuse(c, TARNEL_TEXT("tarnel", "PRAGMA cipher_log writes to stderr or stdout only, not to a file named by "
                                           "a statement"));
}

// Statement profiling to a file: SQLCipher built without it answers 1 (an
// error code) for any target and writes nothing.
int cipherProfile(Call &c)
{
    return c.value ? answer(c, "1") : SQLITE_OK;
}

int logLevel(Call &c)
{
    ProcessPragmas &p = processPragmas();
    std::lock_guard<std::mutex> hold(p.lock);
    if (c.value) {
        // As SQLCipher: a level it does not know turns the log off.
        p.logLevel = "NONE";
        for (const char *level : {"NONE", "ERROR", "WARN", "INFO", "DEBUG", "TRACE"})
            if (sqlite3_stricmp(c.value, level) == 0)
                p.logLevel = level;
    }
    return answer(c, p.logLevel);
}

// The log's sources, as SQLCipher names them: each named one is added, NONE
// clears them, ANY sets them all; an unknown name changes nothing.
int logSource(Call &c)
{
    static const char *const kSources[] = {"CORE", "MEMORY", "MUTEX", "PROVIDER"};
    constexpr unsigned kAll = ~0u;
    ProcessPragmas &p = processPragmas();
    std::lock_guard<std::mutex> hold(p.lock);
    if (c.value) {
        if (sqlite3_stricmp(c.value, "NONE") == 0)
            p.logSources = 0;
        else if (sqlite3_stricmp(c.value, "ANY") == 0)
            p.logSources = kAll;
        for (unsigned i = 0; i < std::size(kSources); ++i)
            if (sqlite3_stricmp(c.value, kSources[i]) == 0)
                p.logSources |= 1u << i;
    }
    if (p.logSources == kAll)
        return answer(c, "ANY");
    std::string named;
    for (unsigned i = 0; i < std::size(kSources); ++i)
        if (p.logSources & (1u << i))
            named += (named.empty() ? "" : " ") + std::string(kSources[i]);
    return answer(c, named.empty() ? "NONE" : named);
}

// SQLCipher's flag to keep the passphrase for attached databases: kept and
// answered for the connection; this engine keeps no passphrase for that (an
// ATTACH without KEY uses the main database's keys either way).
int storePass(Call &c)
{
    if (!c.keyed)
        return SQLITE_OK;
    if (!c.value)
        return answer(c, c.keyed->storePass ? "1" : "0");
    long long on = 0;
    if (numberOf(c.value, &on))
        c.keyed->storePass = on != 0;
    return answer(c, "PRAGMA cipher_store_pass is deprecated, please remove from use");
}

// Once on, memory security stays on for the process, as in SQLCipher.
int memorySecurityPragma(Call &c)
{
    ProcessPragmas &p = processPragmas();
    std::lock_guard<std::mutex> hold(p.lock);
    if (!c.value)
        return answer(c, p.memorySecurity ? "1" : "0");
    long long on = 0;
    if (!numberOf(c.value, &on))
        return SQLITE_OK;
    p.memorySecurity = p.memorySecurity || on != 0;
    return SQLITE_OK;
}

// The defaults of new connections, each as its setting's pragma names it.
enum class DefaultSetting { KdfIter, PageSize, UseHmac, PlaintextHeader, HmacAlgorithm, KdfAlgorithm };

std::string defaultValue(const CipherOptions &d, DefaultSetting which)
{
    const CipherSettings p = d.over(ProfileId::V4);
    switch (which) {
    case DefaultSetting::KdfIter: return std::to_string(p.kdfIterations);
    case DefaultSetting::PageSize: return std::to_string(p.pageSize);
    case DefaultSetting::UseHmac: return p.useHmac ? "1" : "0";
    case DefaultSetting::PlaintextHeader: return std::to_string(p.plaintextHeaderSize);
    case DefaultSetting::HmacAlgorithm: return std::string("HMAC_") + digestName(p.hmacAlgorithm);
    case DefaultSetting::KdfAlgorithm: return std::string("PBKDF2_HMAC_") + digestName(p.kdfAlgorithm);
    }
    return {};
}

struct DefaultPragma {
    const char *name;
    DefaultSetting which;
};
const DefaultPragma kDefaultPragmas[] = {
    {"cipher_default_kdf_iter", DefaultSetting::KdfIter},
    {"cipher_default_page_size", DefaultSetting::PageSize},
    {"cipher_default_use_hmac", DefaultSetting::UseHmac},
    {"cipher_default_plaintext_header_size", DefaultSetting::PlaintextHeader},
    {"cipher_default_hmac_algorithm", DefaultSetting::HmacAlgorithm},
    {"cipher_default_kdf_algorithm", DefaultSetting::KdfAlgorithm},
};

// Sets one default from value; false when the value is not one it can take.
bool setDefault(CipherOptions &d, DefaultSetting which, const char *value)
{
    long long n = 0;
    const bool number = numberOf(value, &n) && n >= 0 && n <= INT32_MAX;
    const std::string text = value;
    switch (which) {
    case DefaultSetting::KdfIter:
        if (!number || n < 1)
            return false;
        d.kdfIterations = int(n);
        return true;
    case DefaultSetting::PageSize:
        if (!number || !isPageSize(int(n)))
            return false;
        d.pageSize = int(n);
        return true;
    case DefaultSetting::UseHmac:
        if (!number)
            return false;
        d.useHmac = n != 0;
        return true;
    case DefaultSetting::PlaintextHeader:
        if (!number)
            return false;
        d.plaintextHeaderSize = int(n);
        return true;
    case DefaultSetting::HmacAlgorithm:
    case DefaultSetting::KdfAlgorithm: {
        const std::string prefix = which == DefaultSetting::HmacAlgorithm ? "HMAC_" : "PBKDF2_HMAC_";
        const std::optional<Digest> digest =
            sqlite3_strnicmp(value, prefix.c_str(), int(prefix.size())) == 0 ? digestNamed(text.substr(prefix.size()))
                                                                              : std::nullopt;
        if (!digest)
            return false;
        (which == DefaultSetting::HmacAlgorithm ? d.hmacAlgorithm : d.kdfAlgorithm) = *digest;
        return true;
    }
    }
    return false;
}

int processDefault(Call &c)
{
    ProcessPragmas &p = processPragmas();
    std::lock_guard<std::mutex> hold(p.lock);
    if (sqlite3_stricmp(c.name, "cipher_default_compatibility") == 0) {
        if (!c.value)
            return SQLITE_OK; // SQLCipher answers nothing
        long long n = 0;
        if (!numberOf(c.value, &n) || n < 1 || n > 4)
            return refuse(c, Text(TARNEL_TEXT("tarnel", "PRAGMA %1: invalid value"), {std::string(c.name)}));
        const CipherSettings profile = CipherSettings::defaults(ProfileId(n));
        CipherOptions next;
        next.kdfIterations = profile.kdfIterations;
        next.pageSize = profile.pageSize;
        next.useHmac = profile.useHmac;
        next.plaintextHeaderSize = p.defaults.plaintextHeaderSize; // kept, as in SQLCipher
        next.hmacAlgorithm = profile.hmacAlgorithm;
        next.kdfAlgorithm = profile.kdfAlgorithm;
        p.defaults = next;
        return SQLITE_OK;
    }
    for (const DefaultPragma &d : kDefaultPragmas) {
        if (sqlite3_stricmp(c.name, d.name) != 0)
            continue;
        if (!c.value)
            return answer(c, defaultValue(p.defaults, d.which));
        CipherOptions next = p.defaults;
        if (!setDefault(next, d.which, c.value))
            return refuse(c, Text(TARNEL_TEXT("tarnel", "PRAGMA %1: invalid value"), {std::string(c.name)}));
        const std::optional<TextSource> problem = next.over(ProfileId::V4).problem();
        if (problem)
            return refuse(c, Text(TARNEL_TEXT("tarnel", "PRAGMA %1: %2"), {std::string(c.name), *problem}));
        p.defaults = next;
        return SQLITE_OK;
    }
    return SQLITE_NOTFOUND;
}

int migrate(Call &c)
{
    // As in SQLCipher: one row with SQLite's result code, 0 once the file
    // is in version 4's defaults; nothing on a plain database.
    return c.keyed ? answer(c, std::to_string(migrateMain(*c.keyed))) : SQLITE_OK;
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

// PRAGMA key, hexkey or textkey on a keyed file (a plain one takes it in
// plainPragma): the key is the one the file was opened or first read
// with, but for a key given by PRAGMA key that failed at the first access,
// which another may follow, as in SQLCipher (read with the same settings;
// nothing was read with it, and a WAL keeps its shared lock).
int keyPragma(Call &c)
{
    MainFile *keyed = c.keyed;
    if (keyed && c.value && keyed->keyedByPragma && keyed->owner && sqlite3_get_autocommit(keyed->owner)
        && keyed->lock <= SQLITE_LOCK_SHARED
        && (keyed->state == KeyState::WrongKey || keyed->state == KeyState::SaltNeeded)) {
        std::unique_ptr<Secret> secret;
        if (const int rc = secretOf(c.args, &secret))
            return rc;
        if (const int rc = keyAgain(*keyed, *secret))
            return rc;
        return answer(c, "ok");
    }
    return refuse(c, Text(TARNEL_TEXT("tarnel", "PRAGMA %1: the database has its key already; to give another, "
                                                "open it again"),
                          {std::string(c.name)}));
}

// PRAGMA rekey or hexrekey, as in SQLCipher: the file under the new key and
// a fresh salt, in place, its settings kept (the key operations' re-key);
// one row "ok". (The driver runs PRAGMA rekey itself.)
int rekeyPragma(Call &c)
{
    if (!c.keyed)
        return refuse(c, Text(TARNEL_TEXT("tarnel", "PRAGMA %1 needs an encrypted database, read with its key"),
                              {std::string(c.name)}));
    if (!c.value)
        return SQLITE_OK;
    std::unique_ptr<Secret> secret;
    if (const int rc = secretOf(c.args, &secret))
        return rc;
    Text why;
    const int rc = rekeyMain(*c.keyed, *secret, &why);
    if (rc == SQLITE_OK)
        return answer(c, "ok");
    return refuse(c, why.empty() ? texts::sqliteText(sqlite3_errstr(rc)) : why);
}

// Answered with several rows, through tarnel::prepare (vfs/pragma_rows.h).
int severalRows(Call &c)
{
    return deferRows(c.keyed, c.args);
}

struct Pragma {
    const char *name;
    int (*answer)(Call &);
};

// SQLCipher's pragmas, but for the settings of the file (cipherSetting).
const Pragma kPragmas[] = {
    {"cipher", cipherScheme},
    {"key", keyPragma},
    {"hexkey", keyPragma},
    {"textkey", keyPragma},
    {"rekey", rekeyPragma},
    {"hexrekey", rekeyPragma},
    {"cipher_migrate", migrate},
    {"cipher_version", cipherVersion},
    {"cipher_provider", fileConstant<kProvider>},
    {"cipher_provider_version", providerVersion},
    {"cipher_fips_status", fileConstant<kZero>},
    {"cipher_status", cipherStatus},
    {"cipher_settings", severalRows},
    {"cipher_default_settings", severalRows},
    {"cipher_integrity_check", severalRows},
    {"cipher_memory_security", memorySecurityPragma},
    {"cipher_default_compatibility", processDefault},
    {"cipher_default_kdf_iter", processDefault},
    {"cipher_default_page_size", processDefault},
    {"cipher_default_use_hmac", processDefault},
    {"cipher_default_plaintext_header_size", processDefault},
    {"cipher_default_hmac_algorithm", processDefault},
    {"cipher_default_kdf_algorithm", processDefault},
    {"cipher_log", cipherLog},
    {"cipher_log_level", logLevel},
    {"cipher_log_source", logSource},
    {"cipher_profile", cipherProfile},
    {"cipher_add_random", addRandom},
    {"cipher_hmac_pgno", deprecated<kHmacPgno>},
    {"cipher_hmac_salt_mask", hmacSaltMask},
    {"fast_kdf_iter", deprecated<kFastKdfIter>},
    {"cipher_store_pass", storePass},
    {"rekey_cipher", noLongerSupported},
    {"rekey_kdf_iter", noLongerSupported},
};

} // namespace

// The cipher pragmas; SQLITE_NOTFOUND for any other pragma. keyed: null for
// a plain database.
static int pragmaOf(MainFile *keyed, char **args)
{
    Call call{keyed, args[1], args[2], args};
    for (const Pragma &p : kPragmas) {
        if (sqlite3_stricmp(call.name, p.name) != 0)
            continue;
        try {
            return p.answer(call);
        } catch (...) {
            return SQLITE_NOMEM;
        }
    }
    return cipherSetting(keyed, args);
}

// The rows of cipher_settings, cipher_default_settings and
// cipher_integrity_check, as SQLCipher gives them.
int pragmaRows(MainFile *keyed, const char *name, std::vector<std::string> *rows)
{
    if (sqlite3_stricmp(name, "cipher_default_settings") == 0) {
        CipherOptions d;
        {
            ProcessPragmas &p = processPragmas();
            std::lock_guard<std::mutex> hold(p.lock);
            d = p.defaults;
        }
        for (const DefaultPragma &pragma : kDefaultPragmas)
            rows->push_back("PRAGMA " + std::string(pragma.name) + " = " + defaultValue(d, pragma.which) + ";");
        return SQLITE_OK;
    }
    if (!keyed)
        return SQLITE_OK;
    if (sqlite3_stricmp(name, "cipher_settings") == 0) {
        const CipherSettings &p = keyed->profile;
        rows->push_back("PRAGMA kdf_iter = " + std::to_string(p.kdfIterations) + ";");
        rows->push_back("PRAGMA cipher_page_size = " + std::to_string(p.pageSize) + ";");
        rows->push_back(std::string("PRAGMA cipher_use_hmac = ") + (p.useHmac ? "1" : "0") + ";");
        rows->push_back("PRAGMA cipher_plaintext_header_size = " + std::to_string(p.plaintextHeaderSize) + ";");
        rows->push_back(std::string("PRAGMA cipher_hmac_algorithm = HMAC_") + digestName(p.hmacAlgorithm) + ";");
        rows->push_back(std::string("PRAGMA cipher_kdf_algorithm = PBKDF2_HMAC_") + digestName(p.kdfAlgorithm) + ";");
        return SQLITE_OK;
    }
    return integrityRows(*keyed, rows);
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
        // SQLCipher answers nothing for the compatibility level, nor a
        // salt not given.
        if (which == Compatibility || (which == Salt && !next.salt))
            return SQLITE_OK;
        const std::string current =
            which == Salt ? hexOf(next.salt->data(), kSaltSize)
                          : settingText(withProcessDefaults(next).forNewFile(), which);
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

// Our answers, noted for tarnel::prepare (vfs/pragma_rows.h).
static int answered(int rc, char **args)
{
    if (rc == SQLITE_OK)
        noteAnswer(args[1], args[0]);
    return rc;
}

int cipherPragma(MainFile &f, char **args)
{
    const int rc = answered(pragmaOf(&f, args), args);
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
    rc = answered(rc, args);
    return rc != SQLITE_NOTFOUND ? rc : p.real->pMethods->xFileControl(p.real, SQLITE_FCNTL_PRAGMA, args);
}

} // namespace vfs
} // namespace tarnel
