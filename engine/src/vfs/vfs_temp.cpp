// Temporary files (the temporary database, statement journals, sorter
// files, the copy an in-place VACUUM builds), through the cipher VFS: always
// encrypted, under a random key that lives only in memory.
#include "vfs/vfs_file.h"

#include <algorithm>
#include <cstring>

namespace tarnel {
namespace vfs {

int TempFile::read(uint8_t *out, int amt, int64_t off)
{
    TempFile &f = *this;
    const int rc = f.rawRead(out, amt, off);
    if (rc != SQLITE_OK && rc != SQLITE_IOERR_SHORT_READ)
        return rc;
    int valid = amt;
    if (rc == SQLITE_IOERR_SHORT_READ) {
        const int64_t size = f.rawSize();
        valid = int(std::clamp<int64_t>(size - off, 0, amt));
    }
    if (!f.stream->apply(out, valid, off))
        return SQLITE_IOERR_READ;
    std::memset(out + valid, 0, size_t(amt - valid));
    return rc;
}

int TempFile::write(const uint8_t *in, int amt, int64_t off)
{
    TempFile &f = *this;
    uint8_t *buf = f.scratchFor(size_t(amt));
    std::memcpy(buf, in, size_t(amt));
    if (!f.stream->apply(buf, amt, off))
        return SQLITE_IOERR_WRITE;
    return f.rawWrite(buf, amt, off);
}

} // namespace vfs
} // namespace tarnel
