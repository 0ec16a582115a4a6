#include "replace.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace tarnel {
namespace detail {

namespace {

constexpr char kSiblingSuffix[] = ".tarnel-tmp";

Error fail(int code, const std::string &verb, const std::string &path, const std::string &why)
{
    return Error{code, "cannot " + verb + " " + path + ": " + why};
}

// Write permission as the mode bits give it: a file or directory that
// nobody may write counts as read-only even for the superuser.
bool writable(const std::string &path, const struct stat &st)
{
    return (st.st_mode & 0222) != 0 && access(path.c_str(), W_OK) == 0;
}

bool sameFile(int fd, const std::string &path)
{
    struct stat a {}, b {};
    return fstat(fd, &a) == 0 && lstat(path.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

void removeWithSideFiles(const std::string &path)
{
    unlink(path.c_str());
    unlink(journalPath(path).c_str());
    unlink(walPath(path).c_str());
    unlink(shmPath(path).c_str());
}

} // namespace

std::string journalPath(const std::string &db)
{
    return db + "-journal";
}

std::string walPath(const std::string &db)
{
    return db + "-wal";
}

std::string shmPath(const std::string &db)
{
    return db + "-shm";
}

Error resolveTarget(const std::string &path, const char *verb, Target *target)
{
    char resolved[PATH_MAX];
    if (!realpath(path.c_str(), resolved)) {
        const int err = errno;
        return fail(err == ENOENT ? SQLITE_CANTOPEN : SQLITE_IOERR, verb, path,
                    err == ENOENT ? "no such file" : std::strerror(err));
    }
    target->path = resolved;
    const size_t slash = target->path.rfind('/');
    target->dir = slash == 0 ? "/" : target->path.substr(0, slash);
    if (stat(target->path.c_str(), &target->st) != 0)
        return fail(SQLITE_IOERR, verb, path, std::strerror(errno));
    if (S_ISDIR(target->st.st_mode))
        return fail(SQLITE_CANTOPEN, verb, path, "it is a directory");
    if (!S_ISREG(target->st.st_mode))
        return fail(SQLITE_CANTOPEN, verb, path, "not a regular file");
    if (!writable(target->path, target->st))
        return fail(SQLITE_READONLY, verb, path, "the file is read-only");
    struct stat dirStat {};
    if (stat(target->dir.c_str(), &dirStat) != 0 || !writable(target->dir, dirStat))
        return fail(SQLITE_READONLY, verb, path,
                    "its directory is read-only (the new file is written beside the old one)");
    return Error{};
}

SiblingFile::~SiblingFile()
{
    stopWriteback();
    if (m_fd >= 0) {
        if (!m_committed && sameFile(m_fd, m_path))
            removeWithSideFiles(m_path);
        close(m_fd);
    }
}

Error SiblingFile::failure(const char *what, int err) const
{
    std::string why = std::string(what) + ": " + std::strerror(err);
    int code = SQLITE_IOERR;
    if (err == ENOSPC || err == EDQUOT) {
        why = "no space left on the device for the new copy of the database";
        code = SQLITE_FULL;
    }
    return fail(code, m_verb, m_shown, why);
}

Error SiblingFile::create(const Target &target, const std::string &shownPath, const char *verb)
{
    m_target = &target;
    m_shown = shownPath;
    m_verb = verb;
    m_path = target.path + kSiblingSuffix;
    // Nobody else can be writing it: the database is held exclusively.
    removeWithSideFiles(m_path);
    m_fd = ::open(m_path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (m_fd < 0)
        return failure("cannot create the new file beside it", errno);
    return Error{};
}

Error SiblingFile::reserve(int64_t size)
{
    if (size <= 0)
        return Error{};
    const int err = posix_fallocate(m_fd, 0, size);
    if (err == 0 || err == EOPNOTSUPP || err == EINVAL)
        return Error{};
    return failure("cannot allocate the new file", err);
}

Error SiblingFile::writeAt(const void *data, size_t size, int64_t offset)
{
    const int64_t start = offset;
    const auto *p = static_cast<const char *>(data);
    while (size > 0) {
        const ssize_t n = pwrite(m_fd, p, size, offset);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return failure("cannot write the new file", errno);
        }
        p += n;
        size -= size_t(n);
        offset += n;
    }
    // Start writing the range back now; the final flush then waits for
    // less. A hint only: its failure is the flush's to report.
    sync_file_range(m_fd, start, offset - start, SYNC_FILE_RANGE_WRITE);
    return Error{};
}

void SiblingFile::startWriteback()
{
    // A hint only: without a thread for it, the final flush does it all.
    m_writeback.start([this]() noexcept {
        constexpr auto kInterval = std::chrono::milliseconds(20);
        std::unique_lock<std::mutex> lock(m_writebackMutex);
        while (!m_writebackStop.wait_for(lock, kInterval, [this] { return m_stopWriteback; }))
            sync_file_range(m_fd, 0, 0, SYNC_FILE_RANGE_WRITE);
    });
}

void SiblingFile::stopWriteback()
{
    if (m_writeback.count() == 0)
        return;
    {
        std::lock_guard<std::mutex> lock(m_writebackMutex);
        m_stopWriteback = true;
    }
    m_writebackStop.notify_all();
    m_writeback.join();
}

Error SiblingFile::finish()
{
    stopWriteback();
    if (fsync(m_fd) != 0)
        return failure("cannot flush the new file", errno);
    const struct stat &st = m_target->st;
    // Owner first: changing it may clear set-id bits that the mode restores.
    if (fchown(m_fd, st.st_uid, st.st_gid) != 0 && fchown(m_fd, uid_t(-1), st.st_gid) != 0) {
        // Not permitted to give the file away: it stays ours.
    }
    if (fchmod(m_fd, st.st_mode & 07777) != 0)
        return failure("cannot set the mode of the new file", errno);
    return Error{};
}

Error SiblingFile::commit()
{
    if (rename(m_path.c_str(), m_target->path.c_str()) != 0)
        return failure("cannot rename the new file over it", errno);
    m_committed = true;
    // The descriptor now refers to the database: closing it later would drop
    // the locks of any connection this process opens on it.
    close(m_fd);
    m_fd = -1;
    const int dir = ::open(m_target->dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        fsync(dir);
        close(dir);
    }
    return Error{};
}

} // namespace detail
} // namespace tarnel
