// Opening connections through the cipher VFS, with what every connection
// of the engine has: its statements watched for ATTACH, sqlcipher_export()
// and the tables of the cipher pragmas' rows. The interface's open() is
// above the key operations (api/open.cpp), whose hooks it installs.
#include "sql/connection.h"

#include "format/keys.h"
#include "sql/attach.h"
#include "sql/export.h"
#include "sql/pragma_tables.h"
#include "sql/queries.h"
#include "vfs/controls.h"
#include "vfs/handover.h"
#include "vfs/vfs.h"

#include <tarnel/connection.h>
#include <tarnel/texts.h>

#include <memory>

namespace tarnel {
namespace detail {

Text accessRefusal(const platform::FileFacts &facts)
{
    if (!facts.readable && !facts.writable)
        return TARNEL_TEXT("tarnel", "permission denied: this user may neither read nor write the file");
    if (!facts.readable)
        return TARNEL_TEXT("tarnel", "permission denied: this user may not read the file");
    if (facts.readOnly)
        return TARNEL_TEXT("tarnel", "the file is read-only");
    if (!facts.writable)
        return TARNEL_TEXT("tarnel", "permission denied: this user may not write the file");
    return Text();
}

Error openConnection(const std::string &path, const KeySource &key, int flags, int busyTimeoutMs,
                     sqlite3 **db, KeysPtr *keys, const std::string &below)
{
    *db = nullptr;
    const char *vfsName = nullptr;
    if (int rc = vfs::ensureRegistered(below, &vfsName))
        return Error{rc, texts::kCannotRegister};
    // The VFS opens no database file that nobody asked for: a plain
    // connection asks for its file too.
    const auto request = std::make_unique<vfs::KeyRequest>(key.keyed() ? vfs::fullPathname(path, below) : path);
    const vfs::RequestScope handedOver(*request);
    request->secret = key.secret;
    request->keys = key.keys;
    request->cipher = key.cipher;
    sqlite3 *opened = nullptr;
    const int rc = sqlite3_open_v2(path.c_str(), &opened, flags, vfsName);
    DbHandle handle(opened);
    if (rc != SQLITE_OK) {
        Error e = errorOf(opened, rc);
        // SQLite says only that it could not open the file; for a file this
        // user may not read, say so, in the words the key operations use.
        platform::FileFacts facts;
        if (key.keyed() && (rc & 0xff) == SQLITE_CANTOPEN && platform::resolve(path, &facts).ok()
            && facts.type == platform::FileType::Regular && !facts.readable)
            e.text = texts::withDetail(std::move(e.text), accessRefusal(facts));
        return e;
    }
    sqlite3_extended_result_codes(opened, 1);
    sqlite3_busy_timeout(opened, busyTimeoutMs);
    watchStatements(opened);
    if (int failed = registerExport(opened))
        return errorOf(opened, failed);
    if (int failed = registerPragmaRows(opened))
        return errorOf(opened, failed);
    if (request->keyed() && !request->matched)
        return Error{SQLITE_CANTOPEN, TARNEL_TEXT("tarnel", "an encrypted database needs a file on disk")};
    if (request->keyed()) {
        layOutNewFile(opened, fileInfo(opened), request->keys->profile());
        if (keys)
            *keys = request->keys;
    }
    // A plain connection's file may be keyed later, by PRAGMA key, unless
    // its cache is shared: the keys belong to one connection.
    const char *cache = sqlite3_uri_parameter(sqlite3_db_filename(opened, "main"), "cache");
    if (request->keyed() || !((flags & SQLITE_OPEN_SHAREDCACHE) || (cache && sqlite3_stricmp(cache, "shared") == 0)))
        sqlite3_file_control(opened, "main", vfs::kFileControlOwner, opened);
    *db = handle.release();
    return Error{};
}

Text cannotOpen(const std::string &path, Text why)
{
    return Text(TARNEL_TEXT("tarnel", "cannot open %1: %2"), {path, std::move(why)});
}

namespace {

Error naming(const std::string &path, const Error &e)
{
    return Error{e.code, cannotOpen(path, e.text)};
}

} // namespace

Error openProven(const std::string &path, const KeySource &key, const OpenOptions &options, sqlite3 **db,
                 KeysPtr *keys)
{
    *db = nullptr;
    sqlite3 *opened = nullptr;
    if (Error error = openConnection(path, key, options.flags, options.busyTimeoutMs, &opened, nullptr,
                                     options.vfs); error.failed())
        return naming(path, error);
    DbHandle handle(opened);
    // A connection without a key reads nothing yet, as SQLite's own open:
    // its first statement may be PRAGMA key.
    if (Error error = key.keyed() ? prove(opened) : Error{}; error.failed()) {
        // A keyed open's lock is told in the words the key operations use.
        const int primary = error.code & 0xff;
        if (primary == SQLITE_BUSY || primary == SQLITE_LOCKED)
            error.text = texts::kLocked;
        return naming(path, error);
    }
    if (keys)
        *keys = keysOf(opened);
    *db = handle.release();
    return Error{};
}

} // namespace detail
} // namespace tarnel
