// The "tarnel" VFS: a shim over SQLite's default VFS that encrypts and
// authenticates every page on its way to and from the disk.
//
// What each file opened through it becomes:
//
//   main database   keyed when the thread has asked for it (KeyRequest, in a
//                   RequestScope) just before SQLite opens it, or as the
//                   thread's AttachPlan says for a file that a statement
//                   attaches; refused when neither asked for it. Pages go
//                   through the page codec; reads of any range are served
//                   from whole decrypted pages.
//   rollback journal, WAL
//                   keyed when their database is, which they find through
//                   a file control that only the database files of this VFS
//                   answer; refused when their database does not answer.
//                   Page images are encrypted like database pages (HMAC
//                   over the database page number), and the checksums
//                   SQLite keeps in these files are translated so that on
//                   disk they cover the ciphertext, as SQLCipher's format
//                   has it: a hot journal or WAL left by either engine is
//                   recovered by the other.
//   temporary files (temp database, statement journals, sorter files, the
//                   copy an in-place VACUUM builds)
//                   always encrypted, with a random key kept in memory.
//
// Files and keys belong to one connection; nothing here is global but the
// registration itself and what each thread hands over for its opens
// (handover.h). What the VFS tells of an open file: controls.h.
#pragma once

#include <sqlite3.h>

#include <string>

namespace tarnel {
namespace vfs {

extern const char kName[]; // "tarnel"

// Registers the VFS once per process (not as the default) over SQLite's
// default VFS, or over the VFS named below, registered already (another
// cipher VFS of its own); *name (if asked for) is the name to open with.
// SQLITE_OK or an error.
int ensureRegistered(const std::string &below = std::string(), const char **name = nullptr);

// Full pathname as SQLite hands it to xOpen for the given path (through
// the VFS named below, or the default).
std::string fullPathname(const std::string &path, const std::string &below = std::string());
// The same through the VFS that connection db opened its main database with.
std::string fullPathname(sqlite3 *db, const std::string &path);

} // namespace vfs
} // namespace tarnel
