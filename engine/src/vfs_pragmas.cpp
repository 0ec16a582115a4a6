// The cipher pragmas of the main database, as the cipher VFS answers them.
#include "vfs_file.h"

#include <cstdlib>
#include <string>

namespace tarnel {
namespace vfs {

namespace {
// What PRAGMA cipher_version answers: the major version of the file format
// this engine writes, and the engine's own name.
constexpr char kCipherVersion[] = "4.0.0 tarnel";
} // namespace

// The settings of the format, as the pragmas of that name report them: one
// row with the value as text on an encrypted database, nothing on a plain
// one. They are fixed by the format and the file's profile, so setting one
// to its own value is accepted and any other value refused. Every other
// pragma of the family is refused rather than silently doing nothing.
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
    struct Setting {
        const char *name;
        bool number;
        std::string current;
    };
    const Profile *profile = f.codec ? &f.codec->keys()->profile() : nullptr;
    const bool v3 = profile && profile->id == ProfileId::V3;
    const Setting settings[] = {
        {"cipher_page_size", true, profile ? std::to_string(profile->pageSize) : ""},
        {"kdf_iter", true, profile ? std::to_string(profile->kdfIterations) : ""},
        {"cipher_hmac_algorithm", false, v3 ? "HMAC_SHA1" : "HMAC_SHA512"},
        {"cipher_kdf_algorithm", false, v3 ? "PBKDF2_HMAC_SHA1" : "PBKDF2_HMAC_SHA512"},
        {"cipher_use_hmac", true, "1"},
        {"cipher_plaintext_header_size", true, "0"},
        {"cipher_compatibility", true, v3 ? "3" : "4"},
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
    const bool compatibility = setting == &settings[6];
    if (!value) {
        // The reference answers nothing for the compatibility level either.
        if (!compatibility)
            args[0] = sqlite3_mprintf("%s", setting->current.c_str());
        return SQLITE_OK;
    }
    bool same = sqlite3_stricmp(value, setting->current.c_str()) == 0;
    if (!same && setting->number) {
        // Numbers as SQLite reads them; ON, TRUE and YES for a flag.
        const bool flag = setting == &settings[4];
        if (flag)
            same = sqlite3_stricmp(value, "on") == 0 || sqlite3_stricmp(value, "true") == 0
                   || sqlite3_stricmp(value, "yes") == 0;
        else {
            char *end = nullptr;
            const long long n = std::strtoll(value, &end, 10);
            same = end != value && *end == '\0' && n == std::stoll(setting->current);
        }
    }
    if (same)
        return SQLITE_OK;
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
    if (sqlite3_stricmp(name, "cipher_migrate") == 0) {
        // As in SQLCipher: one row with SQLite's result code, 0 once the file
        // is in version 4's defaults; nothing on a plain database.
        if (f.kind == Kind::Plain)
            return SQLITE_OK;
        args[0] = sqlite3_mprintf("%d", migrateMain(f));
        return SQLITE_OK;
    }
    if (int rc = cipherSetting(f, args); rc != SQLITE_NOTFOUND)
        return rc;
    return f.real->pMethods->xFileControl(f.real, SQLITE_FCNTL_PRAGMA, args);
}

} // namespace vfs
} // namespace tarnel
