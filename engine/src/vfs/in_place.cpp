// The hooks by which PRAGMA cipher_migrate and rekey reach the key
// operations (see vfs_file.h).
#include "vfs/vfs_file.h"

#include <atomic>

namespace tarnel {
namespace vfs {

namespace {

std::atomic<int (*)(MainFile &)> g_migrate{nullptr};
std::atomic<int (*)(MainFile &, const Secret &, Text *)> g_rekey{nullptr};

int notInstalled(const char *what)
{
    sqlite3_log(SQLITE_MISUSE, "tarnel: cannot %s: the key operations are not installed", what);
    return SQLITE_MISUSE;
}

} // namespace

void installInPlaceHooks(const InPlaceHooks &hooks)
{
    g_migrate.store(hooks.migrate);
    g_rekey.store(hooks.rekey);
}

int migrateMain(MainFile &f)
{
    const auto migrate = g_migrate.load();
    return migrate ? migrate(f) : notInstalled("migrate the database to version 4");
}

int rekeyMain(MainFile &f, const Secret &secret, Text *why)
{
    const auto rekey = g_rekey.load();
    return rekey ? rekey(f, secret, why) : notInstalled("re-key the database");
}

} // namespace vfs
} // namespace tarnel
