// PRAGMA cipher_migrate and PRAGMA rekey: the main database of a
// connection replaced in place by the key operations, and the connection
// going on with the new file. The VFS reaches them through its in-place
// hooks (vfs_file.h), which the interface's open() installs.
#pragma once

#include <tarnel/secret.h>
#include <tarnel/text.h>

namespace tarnel {
namespace vfs {
struct MainFile;
} // namespace vfs

namespace detail {

// The file moved to version 4's defaults; SQLite's result code (the
// pragma's row).
int migrateInPlace(vfs::MainFile &f);
// The file under secret and a fresh salt, its settings kept; SQLite's
// result code, with the reason in *why.
int rekeyInPlace(vfs::MainFile &f, const Secret &secret, Text *why);

} // namespace detail
} // namespace tarnel
