// The interface's open(). It sits above the key operations: before the
// first connection opens, it installs the hooks by which the VFS's PRAGMA
// cipher_migrate and PRAGMA rekey reach them (vfs_file.h), so that the
// VFS itself calls nothing above it.
#include "base/boundary.h"
#include "fileops/migrate.h"
#include "sql/connection.h"
#include "vfs/vfs_file.h"

#include <tarnel/connection.h>

namespace tarnel {

namespace {

void installKeyOperations()
{
    static const bool installed = [] {
        vfs::InPlaceHooks hooks;
        hooks.migrate = detail::migrateInPlace;
        hooks.rekey = detail::rekeyInPlace;
        vfs::installInPlaceHooks(hooks);
        return true;
    }();
    (void)installed;
}

} // namespace

Error open(const std::string &path, const Secret *secret, const OpenOptions &options, sqlite3 **db,
           KeysPtr *keys)
{
    *db = nullptr;
    installKeyOperations();
    return detail::errorWall(
        [&] {
            detail::KeySource key;
            key.secret = secret;
            // As in SQLCipher, a connection keyed by a password takes the
            // process's cipher_default_* where nothing is told.
            key.cipher = secret ? vfs::withProcessDefaults(options.cipher) : options.cipher;
            return detail::openProven(path, key, options, db, keys);
        },
        [&](Text why) { return detail::cannotOpen(path, std::move(why)); });
}

Error open(const std::string &path, const KeysPtr &keys, const OpenOptions &options, sqlite3 **db)
{
    *db = nullptr;
    installKeyOperations();
    return detail::errorWall(
        [&] {
            detail::KeySource key;
            key.keys = keys;
            return detail::openProven(path, key, options, db, nullptr);
        },
        [&](Text why) { return detail::cannotOpen(path, std::move(why)); });
}

} // namespace tarnel
