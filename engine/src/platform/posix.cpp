// The platform layer on POSIX systems (Linux first: the writeback hint).
#include "platform.h"

#include <sqlite3.h>

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __linux__
#include <sched.h>
#endif

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace tarnel {
namespace platform {

namespace {

SysError sysError(int err)
{
    SysError e;
    switch (err) {
    case 0: return e;
    case ENOENT: case ENOTDIR: e.kind = SysError::NotFound; break;
    case EEXIST: e.kind = SysError::Exists; break;
    case ENOSPC: case EDQUOT: e.kind = SysError::Full; break;
    case EBUSY: case ETXTBSY: e.kind = SysError::Busy; break;
    default: e.kind = SysError::Other; break;
    }
    e.text = std::strerror(err);
    return e;
}

SysError lastError()
{
    return sysError(errno);
}

// Write permission as the mode bits give it: a file or directory that
// nobody may write counts as read-only even for the superuser.
bool writable(const std::string &path, const struct stat &st)
{
    return (st.st_mode & 0222) != 0 && access(path.c_str(), W_OK) == 0;
}

// Whether nobody may write it: no write bit, a read-only file system, or an
// immutable file (rather than a permission this user lacks).
bool readOnly(const std::string &path, const struct stat &st)
{
    return (st.st_mode & 0222) == 0 || (access(path.c_str(), W_OK) != 0 && (errno == EROFS || errno == EPERM));
}

FileId idOf(const struct stat &st)
{
    return FileId{uint64_t(st.st_dev), uint64_t(st.st_ino)};
}

int fdOf(intptr_t handle)
{
    return int(handle);
}

} // namespace

ThreadSlot::ThreadSlot(ThreadEnd atThreadEnd) noexcept
{
    pthread_key_t key;
    m_ok = pthread_key_create(&key, atThreadEnd) == 0;
    if (m_ok)
        m_key = key;
}

void *ThreadSlot::get() const noexcept
{
    return m_ok ? pthread_getspecific(static_cast<pthread_key_t>(m_key)) : nullptr;
}

bool ThreadSlot::set(void *value) const noexcept
{
    return m_ok && pthread_setspecific(static_cast<pthread_key_t>(m_key), value) == 0;
}

unsigned usableCores()
{
    const unsigned all = std::max(1u, std::thread::hardware_concurrency());
#ifdef __linux__
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
        return unsigned(CPU_COUNT(&set));
#endif
    return all;
}

const bool kReplacesOpenFile = true;
const TextSource kOwnerRefusal =
    TARNEL_TEXT("tarnel", "the new file cannot be given the owner and group of the old one (%1)");

SysError resolve(const std::string &path, FileFacts *facts)
{
    char resolved[PATH_MAX];
    if (!realpath(path.c_str(), resolved))
        return lastError();
    facts->path = resolved;
    const size_t slash = facts->path.rfind('/');
    facts->dir = slash == 0 ? "/" : facts->path.substr(0, slash);
    struct stat st {};
    if (stat(facts->path.c_str(), &st) != 0)
        return lastError();
    facts->type = S_ISREG(st.st_mode) ? FileType::Regular : S_ISDIR(st.st_mode) ? FileType::Directory : FileType::Other;
    facts->id = idOf(st);
    facts->links = uint64_t(st.st_nlink);
    facts->size = int64_t(st.st_size);
    facts->readable = access(facts->path.c_str(), R_OK) == 0;
    facts->writable = writable(facts->path, st);
    facts->readOnly = readOnly(facts->path, st);
    facts->ownership = Ownership{uint32_t(st.st_mode & 07777), uint32_t(st.st_uid), uint32_t(st.st_gid)};
    struct stat dirStat {};
    facts->dirWritable = stat(facts->dir.c_str(), &dirStat) == 0 && writable(facts->dir, dirStat);
    return SysError{};
}

SysError inspect(const std::string &path, FileId *id, uint64_t *links)
{
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0)
        return lastError();
    *id = idOf(st);
    *links = uint64_t(st.st_nlink);
    return SysError{};
}

namespace {

// The head of the unix VFS's file object, which SQLite has kept as it is
// since 3.7: its methods, its VFS, its inode record, then the descriptor.
struct UnixFileHead {
    const sqlite3_io_methods *methods;
    sqlite3_vfs *vfs;
    void *inode;
    int fd;
};

} // namespace

SysError inspectOpen(sqlite3_file *file, FileId *id, uint64_t *links)
{
    SysError notOurs;
    notOurs.kind = SysError::Other;
    notOurs.text = "the database is not opened through the system's VFS";
    // Only a file of the unix VFS (any of its variants) has that head.
    char *vfsName = nullptr;
    if (!file || !file->pMethods || file->pMethods->xFileControl(file, SQLITE_FCNTL_VFSNAME, &vfsName) != SQLITE_OK
        || !vfsName)
        return notOurs;
    const bool unixVfs = std::strncmp(vfsName, "unix", 4) == 0;
    sqlite3_free(vfsName);
    if (!unixVfs)
        return notOurs;
    const int fd = reinterpret_cast<const UnixFileHead *>(file)->fd;
    struct stat st {};
    if (fd < 0 || fstat(fd, &st) != 0)
        return lastError();
    if (!S_ISREG(st.st_mode))
        return notOurs;
    *id = idOf(st);
    *links = uint64_t(st.st_nlink);
    return SysError{};
}

bool exists(const std::string &path)
{
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 || errno != ENOENT;
}

void removeFile(const std::string &path) noexcept
{
    unlink(path.c_str());
}

bool isFile(const std::string &path, const FileId &id) noexcept
{
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 && idOf(st) == id;
}

SysError flushDirectory(const std::string &dir)
{
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return lastError();
    const int err = fsync(fd) == 0 ? 0 : errno;
    ::close(fd);
    return sysError(err);
}

// The rename happens while SQLite still holds the old file: nothing to guard.
struct TargetGuard::State {};
TargetGuard::TargetGuard() = default;
TargetGuard::~TargetGuard() = default;
SysError TargetGuard::hold(const FileFacts &) { return SysError{}; }
SysError TargetGuard::confirm() { return SysError{}; }
void TargetGuard::release() {}

// SQLite's connection of the old file stays open, and the file locked,
// across the rename; it is closed once the directory is flushed.
SysError stepBeforeReplace(const FileFacts &, TargetGuard &, const AroundReplace &)
{
    return SysError{};
}

void stepAfterReplace(const AroundReplace &steps, bool oldFileGone)
{
    steps.afterReplace(oldFileGone);
}

NewFile::NewFile() : m_handle(-1) {}

NewFile::~NewFile()
{
    close();
}

bool NewFile::isOpen() const
{
    return m_handle >= 0;
}

SysError NewFile::create(const std::string &path)
{
    close();
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return lastError();
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        const SysError e = lastError();
        ::close(fd);
        unlink(path.c_str());
        return e;
    }
    m_handle = fd;
    m_path = path;
    m_id = idOf(st);
    return SysError{};
}

SysError NewFile::reserve(int64_t size)
{
    if (size <= 0)
        return SysError{};
    const int err = posix_fallocate(fdOf(m_handle), 0, off_t(size));
    // File systems that cannot allocate ahead find a full disk later.
    if (err == EOPNOTSUPP || err == EINVAL)
        return SysError{};
    return sysError(err);
}

SysError NewFile::writeAt(const void *data, size_t size, int64_t offset)
{
    const auto *p = static_cast<const char *>(data);
    while (size > 0) {
        const ssize_t n = pwrite(fdOf(m_handle), p, size, off_t(offset));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return lastError();
        }
        p += n;
        size -= size_t(n);
        offset += n;
    }
    return SysError{};
}

void NewFile::startWriteback(int64_t offset, int64_t size)
{
#ifdef __linux__
    // A hint only: its failure is the flush's to report.
    sync_file_range(fdOf(m_handle), off_t(offset), off_t(size), SYNC_FILE_RANGE_WRITE);
#else
    (void)offset;
    (void)size;
#endif
}

SysError NewFile::flush()
{
    return fsync(fdOf(m_handle)) == 0 ? SysError{} : lastError();
}

SysError NewFile::copyOwner(const FileFacts &from)
{
    const Ownership &o = from.ownership;
    struct stat now {};
    if (fstat(fdOf(m_handle), &now) != 0)
        return lastError();
    // Only a change that is needed: a file system that keeps one owner for
    // every file (FAT, say) refuses even a change to what the file has.
    if ((uint32_t(now.st_uid) != o.user || uint32_t(now.st_gid) != o.group)
        && fchown(fdOf(m_handle), uid_t(o.user), gid_t(o.group)) != 0)
        return lastError();
    return SysError{};
}

SysError NewFile::copyMode(const FileFacts &from)
{
    return fchmod(fdOf(m_handle), mode_t(from.ownership.mode)) == 0 ? SysError{} : lastError();
}

namespace {

SysError replacedError()
{
    SysError e;
    e.kind = SysError::Replaced;
    e.text = "another file is at its name now";
    return e;
}

} // namespace

SysError NewFile::replace(const FileFacts &target, TargetGuard *guard)
{
    if (guard)
        guard->release();
    // One rename: the old file loses its last name in the step that puts
    // the new one there, so that no moment leaves it under another name
    // (a kill between two steps would leave a whole copy of it). The path
    // is looked at just before; a file renamed onto it in the microseconds
    // between would be lost.
    if (!isFile(target.path, target.id))
        return replacedError();
    // The name is renamed, not this descriptor: it must still be this file.
    if (!isFile(m_path, m_id)) {
        SysError e;
        e.kind = SysError::Other;
        e.text = "the new file is no longer at its name";
        return e;
    }
    if (rename(m_path.c_str(), target.path.c_str()) != 0)
        return lastError();
    close();
    return SysError{};
}

void NewFile::close()
{
    if (m_handle >= 0)
        ::close(fdOf(m_handle));
    m_handle = -1;
}

} // namespace platform
} // namespace tarnel
