// Files of the VFS below opened by the cipher VFS itself: every open of a
// lower file, and the side files read before SQLite opens them.
#include "vfs/vfs_file.h"

#include <cstring>
#include <memory>
#include <new>

namespace tarnel {
namespace vfs {

// Opens name through vfs into file (its memory zeroed first, at least the
// VFS's szOsFile); a failed open leaves nothing open.
int openThrough(sqlite3_vfs *vfs, sqlite3_filename name, sqlite3_file *file, int flags, int *outFlags)
{
    std::memset(file, 0, size_t(vfs->szOsFile));
    const int rc = vfs->xOpen(vfs, name, file, flags, outFlags);
    if (rc != SQLITE_OK && file->pMethods) {
        file->pMethods->xClose(file);
        file->pMethods = nullptr;
    }
    return rc;
}

PeekedFile::PeekedFile(sqlite3_vfs *lower, const char *name, int kind)
{
    int exists = 0;
    if (!name || lower->xAccess(lower, name, SQLITE_ACCESS_EXISTS, &exists) != SQLITE_OK || !exists)
        return;
    // Whole sqlite3_int64s, so that the file is aligned as SQLite aligns its own.
    const size_t words = (size_t(lower->szOsFile) + sizeof(sqlite3_int64) - 1) / sizeof(sqlite3_int64);
    m_memory.reset(new (std::nothrow) sqlite3_int64[words]());
    m_open = m_memory && openThrough(lower, name, reinterpret_cast<sqlite3_file *>(m_memory.get()),
                                     SQLITE_OPEN_READONLY | kind, nullptr) == SQLITE_OK;
}

PeekedFile::~PeekedFile()
{
    if (sqlite3_file *f = file())
        f->pMethods->xClose(f);
}

} // namespace vfs
} // namespace tarnel
