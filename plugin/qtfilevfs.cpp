/*
 * Lets SQLite work on files through QFile: qtFileVfs() registers a table of functions, SQLite
 * calls xOpen() from it, and the methods xOpen() installs then serve that file until xClose(). The
 * state of an open file is a QtFile in memory that SQLite provides. Randomness, sleep and time are
 * passed on to SQLite's default VFS.
 */
#include "qtfilevfs.h"

#include <QFile>
#include <QFileInfo>
#include <QString>

#include <sqlite3.h>

#include <cstring>
#include <mutex>

namespace tarnelsql {

namespace {

constexpr char kName[] = "qtfile";

// SQLite allocates szOsFile bytes and hands them around as sqlite3_file, so base must stay the
// first member for the casts to hold. No constructor runs on that memory: file is a plain pointer,
// owned from xOpen() to xClose().
struct QtFile {
    sqlite3_file base;
    QFile *file;
    bool removeOnClose;
};

QFile &fileOf(sqlite3_file *f)
{
    return *reinterpret_cast<QtFile *>(f)->file;
}

int xClose(sqlite3_file *f)
{
    auto *qf = reinterpret_cast<QtFile *>(f);
    if (qf->file) {
        qf->file->close();
        // Removed after closing, since some systems do not remove an open file, and before the
        // delete, since the QFile holds the name.
        if (qf->removeOnClose)
            qf->file->remove();
        delete qf->file;
        qf->file = nullptr;
    }
    return SQLITE_OK;
}

int xRead(sqlite3_file *f, void *buf, int amt, sqlite3_int64 off)
{
    QFile &file = fileOf(f);
    if (!file.seek(off))
        return SQLITE_IOERR_READ;
    const qint64 got = file.read(static_cast<char *>(buf), amt);
    if (got < 0)
        return SQLITE_IOERR_READ;
    // At the end of a file: 100 bytes asked of an empty file give got = 0, 100 zeroes and the
    // short read code, which SQLite tells apart from a real read error.
    if (got < amt) {
        // SQLite wants the rest zeroed on a short read.
        std::memset(static_cast<char *>(buf) + got, 0, size_t(amt - got));
        return SQLITE_IOERR_SHORT_READ;
    }
    return SQLITE_OK;
}

int xWrite(sqlite3_file *f, const void *buf, int amt, sqlite3_int64 off)
{
    QFile &file = fileOf(f);
    if (!file.seek(off))
        return SQLITE_IOERR_SEEK;
    // A partial write is an error too; SQLite expects the full amount.
    return file.write(static_cast<const char *>(buf), amt) == amt ? SQLITE_OK : SQLITE_IOERR_WRITE;
}

int xTruncate(sqlite3_file *f, sqlite3_int64 size)
{
    return fileOf(f).resize(size) ? SQLITE_OK : SQLITE_IOERR_TRUNCATE;
}

int xSync(sqlite3_file *f, int)
{
    return fileOf(f).flush() ? SQLITE_OK : SQLITE_IOERR_FSYNC;
}

int xFileSize(sqlite3_file *f, sqlite3_int64 *size)
{
    *size = fileOf(f).size();
    return SQLITE_OK;
}

// Qt's file engine has no locks.
int xLock(sqlite3_file *, int)
{
    return SQLITE_OK;
}

int xUnlock(sqlite3_file *, int)
{
    return SQLITE_OK;
}

// 0 says that no connection holds a reserved lock, which fits locks that are never really taken.
int xCheckReservedLock(sqlite3_file *, int *out)
{
    *out = 0;
    return SQLITE_OK;
}

int xFileControl(sqlite3_file *, int, void *)
{
    // The answer SQLite expects for an operation the VFS does not know; SQLite then goes on by
    // itself.
    return SQLITE_NOTFOUND;
}

int xSectorSize(sqlite3_file *)
{
    return 4096;
}

int xDeviceCharacteristics(sqlite3_file *)
{
    return 0;
}

// Version 1 ends at xDeviceCharacteristics, so SQLite does not call the six null entries for
// shared memory and mapping. They must be filled in before the version is raised.
const sqlite3_io_methods kMethods = {
    1, xClose, xRead, xWrite, xTruncate, xSync, xFileSize, xLock, xUnlock, xCheckReservedLock, xFileControl,
    xSectorSize, xDeviceCharacteristics, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};

QString nameOf(const char *name)
{
    return QString::fromUtf8(name);
}

int xOpen(sqlite3_vfs *, sqlite3_filename name, sqlite3_file *f, int flags, int *outFlags)
{
    auto *qf = reinterpret_cast<QtFile *>(f);
    // SQLite calls xClose() after a failed open if pMethods is set, so it stays null until the
    // file is open.
    qf->base.pMethods = nullptr;
    qf->file = nullptr;
    qf->removeOnClose = false;
    if (!name || (flags & SQLITE_OPEN_MEMORY))
        return SQLITE_PERM;
    QIODevice::OpenMode mode = QIODevice::NotOpen;
    // Read-only needs the flag without a sign of writing. Otherwise READWRITE with CREATE gives
    // ReadWrite and makes a missing file, while READWRITE alone adds ExistingOnly and fails on
    // one. A failed ReadWrite open is not tried again as read-only.
    if ((flags & SQLITE_OPEN_READONLY)
        && !(flags & (SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_DELETEONCLOSE))) {
        mode = QIODevice::ReadOnly;
    } else {
        if ((flags & SQLITE_OPEN_CREATE) && (flags & SQLITE_OPEN_EXCLUSIVE))
            mode |= QIODevice::NewOnly;
        if (flags & SQLITE_OPEN_READWRITE)
            mode |= QIODevice::ReadWrite;
        // Without SQLITE_OPEN_CREATE an existing file only.
        if (!(flags & SQLITE_OPEN_CREATE))
            mode |= QIODevice::ExistingOnly;
    }
    auto *file = new QFile(nameOf(name));
    if (!file->open(mode)) {
        delete file;
        return SQLITE_CANTOPEN;
    }
    qf->file = file;
    qf->removeOnClose = (flags & SQLITE_OPEN_DELETEONCLOSE) != 0;
    qf->base.pMethods = &kMethods;
    if (outFlags)
        *outFlags = flags;
    return SQLITE_OK;
}

int xDelete(sqlite3_vfs *, const char *name, int)
{
    const QString path = nameOf(name);
    // A missing file has its own code, so that SQLite can tell it from a file that could not be
    // removed.
    if (!QFile::exists(path))
        return SQLITE_IOERR_DELETE_NOENT;
    return QFile::remove(path) ? SQLITE_OK : SQLITE_IOERR_DELETE;
}

int xAccess(sqlite3_vfs *, const char *name, int flags, int *out)
{
    const QFileInfo info(nameOf(name));
    switch (flags) {
    case SQLITE_ACCESS_EXISTS: *out = info.exists(); break;
    case SQLITE_ACCESS_READWRITE: *out = info.isReadable() && info.isWritable(); break;
    case SQLITE_ACCESS_READ: *out = info.isReadable(); break;
    default: *out = 0; break;
    }
    return SQLITE_OK;
}

// Names stay as they are: a resource path is no file system path.
int xFullPathname(sqlite3_vfs *, const char *name, int size, char *out)
{
    if (!name)
        return SQLITE_ERROR;
    const size_t length = std::strlen(name);
    // The terminating zero needs room too: with size 5, "abcd" fits and "abcde" does not.
    if (size <= 0 || length >= size_t(size))
        return SQLITE_CANTOPEN;
    std::memcpy(out, name, length + 1);
    return SQLITE_OK;
}

// Randomness, sleep and time from SQLite's default VFS.
sqlite3_vfs *system()
{
    // The VFS here is registered as not the default, so this finds another one; as the default it
    // would call itself without end.
    return sqlite3_vfs_find(nullptr);
}

int xRandomness(sqlite3_vfs *, int size, char *out)
{
    return system()->xRandomness(system(), size, out);
}

int xSleep(sqlite3_vfs *, int micros)
{
    return system()->xSleep(system(), micros);
}

int xCurrentTime(sqlite3_vfs *, double *out)
{
    return system()->xCurrentTime(system(), out);
}

int xCurrentTimeInt64(sqlite3_vfs *, sqlite3_int64 *out)
{
    return system()->xCurrentTimeInt64(system(), out);
}

int xGetLastError(sqlite3_vfs *, int, char *)
{
    return 0;
}

} // namespace

std::string qtFileVfs()
{
    // Static, because SQLite keeps the pointer after registration.
    static sqlite3_vfs vfs;
    static int rc = SQLITE_ERROR;
    static std::once_flag once;
    std::call_once(once, [] {
        // An early return leaves rc at SQLITE_ERROR, and call_once() does not run again, so a
        // failure lasts for the process. Version 2 is required because xCurrentTimeInt64, which is
        // forwarded, exists only from there on.
        if (sqlite3_initialize() != SQLITE_OK || !system() || system()->iVersion < 2)
            return;
        vfs.iVersion = 2;
        vfs.szOsFile = int(sizeof(QtFile));
        vfs.mxPathname = 4096;
        vfs.zName = kName;
        vfs.xOpen = xOpen;
        vfs.xDelete = xDelete;
        vfs.xAccess = xAccess;
        vfs.xFullPathname = xFullPathname;
        vfs.xRandomness = xRandomness;
        vfs.xSleep = xSleep;
        vfs.xCurrentTime = xCurrentTime;
        vfs.xGetLastError = xGetLastError;
        vfs.xCurrentTimeInt64 = xCurrentTimeInt64;
        rc = sqlite3_vfs_register(&vfs, 0);
    });
    return rc == SQLITE_OK ? std::string(kName) : std::string();
}

} // namespace tarnelsql
