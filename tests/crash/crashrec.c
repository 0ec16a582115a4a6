/* Loaded with LD_PRELOAD into a workload: records what it asks of the file
 * system inside one directory (TARNEL_CRASH_DIR, absolute), so that the
 * crash checker can build what a power cut could leave. Every call is
 * passed on unchanged; the calls on files of that directory are appended to
 * TARNEL_CRASH_LOG, one record a line, a write's bytes right after its line:
 *
 *   I <id> <name>          a file there before the workload started
 *   C <id> <name>          a file created
 *   W <id> <offset> <n>    n bytes written at offset (the bytes follow)
 *   T <id> <size>          the file's size set (truncate; an allocation
 *                          that grows it)
 *   S <id>                 fsync or fdatasync of the file
 *   D                      fsync or fdatasync of the directory
 *   R <from> <to>          rename
 *   X <a> <b>              renameat2(RENAME_EXCHANGE)
 *   U <name>               unlink
 *   L <from> <to>          link
 *   A <label>              a mark the workload sets (tarnel_crash_mark)
 *
 * Files are named by an id of their own: an inode number the file system
 * frees may come back for a new file. The engine and SQLite reach the file
 * system through these C library functions (posix.cpp, SQLite's unix VFS);
 * sync_file_range is only a hint and is not recorded. Calls are
 * serialised, so the log's order is the order they took effect in. */
#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

#define MAX_FDS 4096
#define MAX_FILES 4096

static pthread_mutex_t lock = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
static char dirPath[PATH_MAX];
static size_t dirLen;
static int logFd = -1;
static int active;
/* fd -> file id (0: not ours; -1: the directory) */
static int fdIds[MAX_FDS];
static struct {
    dev_t dev;
    ino_t ino;
} files[MAX_FILES];
static int fileCount;

static ssize_t (*real_write)(int, const void *, size_t);
static ssize_t (*real_pwrite)(int, const void *, size_t, off_t);
static ssize_t (*real_pwrite64)(int, const void *, size_t, off64_t);
static ssize_t (*real_pwritev)(int, const struct iovec *, int, off_t);
static int (*real_open)(const char *, int, ...);
static int (*real_open64)(const char *, int, ...);
static int (*real_openat)(int, const char *, int, ...);
static int (*real_openat64)(int, const char *, int, ...);
static int (*real_close)(int);
static int (*real_ftruncate)(int, off_t);
static int (*real_ftruncate64)(int, off64_t);
static int (*real_truncate)(const char *, off_t);
static int (*real_fsync)(int);
static int (*real_fdatasync)(int);
static int (*real_rename)(const char *, const char *);
static int (*real_renameat)(int, const char *, int, const char *);
static int (*real_renameat2)(int, const char *, int, const char *, unsigned);
static int (*real_unlink)(const char *);
static int (*real_unlinkat)(int, const char *, int);
static int (*real_link)(const char *, const char *);
static int (*real_linkat)(int, const char *, int, const char *, int);
static int (*real_posix_fallocate)(int, off_t, off_t);
static int (*real_posix_fallocate64)(int, off64_t, off64_t);
static int (*real_fallocate)(int, int, off_t, off_t);
static int (*real_fallocate64)(int, int, off64_t, off64_t);

/* Runs a call and what it records under the lock; the errno the caller
 * sees is the call's (the recording keeps it). */
#define SERIALISED(type, call)                                                                                         \
    do {                                                                                                               \
        pthread_mutex_lock(&lock);                                                                                     \
        type r_ = (call);                                                                                              \
        int saved_ = errno;                                                                                            \
        pthread_mutex_unlock(&lock);                                                                                   \
        errno = saved_;                                                                                                \
        return r_;                                                                                                     \
    } while (0)

#define RESOLVE(name) (*(void **)&real_##name = dlsym(RTLD_NEXT, #name))

static void resolveAll(void)
{
    RESOLVE(write);
    RESOLVE(pwrite);
    RESOLVE(pwrite64);
    RESOLVE(pwritev);
    RESOLVE(open);
    RESOLVE(open64);
    RESOLVE(openat);
    RESOLVE(openat64);
    RESOLVE(close);
    RESOLVE(ftruncate);
    RESOLVE(ftruncate64);
    RESOLVE(truncate);
    RESOLVE(fsync);
    RESOLVE(fdatasync);
    RESOLVE(rename);
    RESOLVE(renameat);
    RESOLVE(renameat2);
    RESOLVE(unlink);
    RESOLVE(unlinkat);
    RESOLVE(link);
    RESOLVE(linkat);
    RESOLVE(posix_fallocate);
    RESOLVE(posix_fallocate64);
    RESOLVE(fallocate);
    RESOLVE(fallocate64);
}

static void emit(const char *line, const void *data, size_t size)
{
    struct iovec v[2] = {{(void *)line, strlen(line)}, {(void *)data, size}};
    size_t want = v[0].iov_len + size;
    /* O_APPEND and one writev: records of several processes stay whole. */
    if (writev(logFd, v, data ? 2 : 1) != (ssize_t)want)
        abort();
}

static void record(const char *fmt, ...)
{
    char line[3 * PATH_MAX];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    emit(line, NULL, 0);
}

static int idOfStat(const struct stat *st, int create)
{
    for (int i = fileCount - 1; i >= 0 && !create; --i) {
        if (files[i].dev == st->st_dev && files[i].ino == st->st_ino)
            return i + 1;
    }
    if (fileCount == MAX_FILES)
        abort();
    files[fileCount].dev = st->st_dev;
    files[fileCount].ino = st->st_ino;
    return ++fileCount;
}

/* The name inside the directory of a path (relative to dirfd), or NULL
 * when the path is elsewhere. "" is the directory itself. */
static const char *ourName(int dirfd, const char *path, char *buf)
{
    char joined[2 * PATH_MAX];
    if (!path)
        return NULL;
    if (path[0] == '/') {
        snprintf(joined, sizeof joined, "%s", path);
    } else {
        char base[PATH_MAX];
        if (dirfd == AT_FDCWD) {
            if (!getcwd(base, sizeof base))
                return NULL;
        } else {
            char proc[64];
            snprintf(proc, sizeof proc, "/proc/self/fd/%d", dirfd);
            ssize_t n = readlink(proc, base, sizeof base - 1);
            if (n < 0)
                return NULL;
            base[n] = '\0';
        }
        snprintf(joined, sizeof joined, "%s/%s", base, path);
    }
    /* Collapse "//" and a trailing "/" or "/."; the workloads name their
     * files plainly. */
    size_t n = strlen(joined);
    while (n > 1 && joined[n - 1] == '/')
        joined[--n] = '\0';
    if (n >= 2 && joined[n - 1] == '.' && joined[n - 2] == '/')
        joined[n -= 2] = '\0';
    if (strncmp(joined, dirPath, dirLen) != 0)
        return NULL;
    if (joined[dirLen] == '\0') {
        buf[0] = '\0';
        return buf;
    }
    if (joined[dirLen] != '/' || strchr(joined + dirLen + 1, '/'))
        return NULL;
    snprintf(buf, PATH_MAX, "%s", joined + dirLen + 1);
    return buf;
}

static int fdId(int fd)
{
    return fd >= 0 && fd < MAX_FDS ? fdIds[fd] : 0;
}

__attribute__((constructor)) static void start(void)
{
    resolveAll();
    const char *dir = getenv("TARNEL_CRASH_DIR");
    const char *log = getenv("TARNEL_CRASH_LOG");
    if (!dir || !log || strlen(dir) >= sizeof dirPath)
        return;
    snprintf(dirPath, sizeof dirPath, "%s", dir);
    dirLen = strlen(dirPath);
    while (dirLen > 1 && dirPath[dirLen - 1] == '/')
        dirPath[--dirLen] = '\0';
    logFd = real_open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (logFd < 0)
        return;
    /* Only the first process names the files already there; a child
     * shares the ids through the log (it inherits none of the table, so
     * children must not touch the directory: the workloads' do not). */
    struct stat lst;
    if (fstat(logFd, &lst) == 0 && lst.st_size == 0) {
        DIR *d = opendir(dirPath);
        struct dirent *e;
        while (d && (e = readdir(d))) {
            char p[2 * PATH_MAX];
            struct stat st;
            snprintf(p, sizeof p, "%s/%s", dirPath, e->d_name);
            if (lstat(p, &st) == 0 && S_ISREG(st.st_mode))
                record("I %d %s\n", idOfStat(&st, 0), e->d_name);
        }
        if (d)
            closedir(d);
        active = 1;
    }
}

void tarnel_crash_mark(const char *label)
{
    if (!active)
        return;
    pthread_mutex_lock(&lock);
    record("A %s\n", label);
    pthread_mutex_unlock(&lock);
}

static int afterOpen(int fd, int dirfd, const char *path, int flags, int existed)
{
    char buf[PATH_MAX];
    const char *name;
    if (fd < 0 || !active || fd >= MAX_FDS || !(name = ourName(dirfd, path, buf)))
        return fd;
    if (name[0] == '\0') {
        fdIds[fd] = -1;
        return fd;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        return fd;
    int created = (flags & O_CREAT) && !existed;
    fdIds[fd] = idOfStat(&st, created);
    if (created)
        record("C %d %s\n", fdIds[fd], name);
    if ((flags & O_TRUNC) && existed)
        record("T %d 0\n", fdIds[fd]);
    return fd;
}

static int existsAt(int dirfd, const char *path)
{
    struct stat st;
    return fstatat(dirfd, path, &st, AT_SYMLINK_NOFOLLOW) == 0;
}

static int openCommon(int dirfd, const char *path, int flags, mode_t mode, int which)
{
    pthread_mutex_lock(&lock);
    int existed = active ? existsAt(dirfd, path) : 1;
    int fd;
    switch (which) {
    case 0: fd = real_open(path, flags, mode); break;
    case 1: fd = real_open64(path, flags, mode); break;
    case 2: fd = real_openat(dirfd, path, flags, mode); break;
    default: fd = real_openat64(dirfd, path, flags, mode); break;
    }
    int saved = errno;
    afterOpen(fd, dirfd, path, flags, existed);
    pthread_mutex_unlock(&lock);
    errno = saved;
    return fd;
}

static mode_t modeArg(int flags, va_list ap)
{
    return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? (mode_t)va_arg(ap, int) : 0;
}

/* The open wrappers; the mode argument is there only when the flags
 * create a file. */
#define OPEN_BODY(dirfd, which)                                                                                        \
    va_list ap;                                                                                                        \
    va_start(ap, flags);                                                                                               \
    mode_t mode = modeArg(flags, ap);                                                                                  \
    va_end(ap);                                                                                                        \
    return openCommon(dirfd, path, flags, mode, which);

int open(const char *path, int flags, ...)
{
    OPEN_BODY(AT_FDCWD, 0)
}

int open64(const char *path, int flags, ...)
{
    OPEN_BODY(AT_FDCWD, 1)
}

int openat(int dirfd, const char *path, int flags, ...)
{
    OPEN_BODY(dirfd, 2)
}

int openat64(int dirfd, const char *path, int flags, ...)
{
    OPEN_BODY(dirfd, 3)
}

static int closed(int fd)
{
    if (fd >= 0 && fd < MAX_FDS)
        fdIds[fd] = 0;
    return real_close(fd);
}

int close(int fd)
{
    SERIALISED(int, closed(fd));
}

static ssize_t writeAt(int fd, const void *data, size_t size, off64_t offset, int which)
{
    pthread_mutex_lock(&lock);
    ssize_t n;
    off64_t at = offset;
    if (which == 0) {
        at = fdId(fd) > 0 ? lseek64(fd, 0, SEEK_CUR) : 0;
        n = real_write(fd, data, size);
    } else if (which == 1) {
        n = real_pwrite(fd, data, size, (off_t)offset);
    } else {
        n = real_pwrite64(fd, data, size, offset);
    }
    int saved = errno;
    if (n > 0 && fdId(fd) > 0) {
        char line[128];
        if (which == 0 && (fcntl(fd, F_GETFL) & O_APPEND)) {
            struct stat st;
            at = fstat(fd, &st) == 0 ? st.st_size - n : at;
        }
        snprintf(line, sizeof line, "W %d %lld %lld\n", fdId(fd), (long long)at, (long long)n);
        emit(line, data, (size_t)n);
    }
    pthread_mutex_unlock(&lock);
    errno = saved;
    return n;
}

ssize_t write(int fd, const void *data, size_t size)
{
    return writeAt(fd, data, size, 0, 0);
}

ssize_t pwrite(int fd, const void *data, size_t size, off_t offset)
{
    return writeAt(fd, data, size, offset, 1);
}

ssize_t pwrite64(int fd, const void *data, size_t size, off64_t offset)
{
    return writeAt(fd, data, size, offset, 2);
}

ssize_t pwritev(int fd, const struct iovec *iov, int count, off_t offset)
{
    /* Not used by the engine or SQLite; recorded as one write per part. */
    ssize_t total = 0;
    for (int i = 0; i < count; ++i) {
        ssize_t n = writeAt(fd, iov[i].iov_base, iov[i].iov_len, offset + total, 1);
        if (n < 0)
            return total ? total : n;
        total += n;
        if ((size_t)n < iov[i].iov_len)
            break;
    }
    return total;
}

static int sized(int fd, int r, off64_t size)
{
    if (r == 0 && fdId(fd) > 0)
        record("T %d %lld\n", fdId(fd), (long long)size);
    return r;
}

int ftruncate(int fd, off_t size)
{
    SERIALISED(int, sized(fd, real_ftruncate(fd, size), size));
}

int ftruncate64(int fd, off64_t size)
{
    SERIALISED(int, sized(fd, real_ftruncate64(fd, size), size));
}

static int truncatedPath(const char *path, off_t size)
{
    int fd = active ? real_open(path, O_WRONLY | O_CLOEXEC) : -1;
    int r = real_truncate(path, size);
    int saved = errno;
    if (fd >= 0) {
        char buf[PATH_MAX];
        struct stat st;
        if (r == 0 && ourName(AT_FDCWD, path, buf) && fstat(fd, &st) == 0)
            record("T %d %lld\n", idOfStat(&st, 0), (long long)size);
        real_close(fd);
    }
    errno = saved;
    return r;
}

int truncate(const char *path, off_t size)
{
    SERIALISED(int, truncatedPath(path, size));
}

/* An allocation that grows the file: its size is what is recorded (the
 * new bytes read as zeros). r is the call's result, 0 on success. */
static int allocated(int fd, int r)
{
    struct stat st;
    int saved = errno;
    if (r == 0 && fdId(fd) > 0 && fstat(fd, &st) == 0)
        record("T %d %lld\n", fdId(fd), (long long)st.st_size);
    errno = saved;
    return r;
}

int posix_fallocate(int fd, off_t offset, off_t len)
{
    SERIALISED(int, allocated(fd, real_posix_fallocate(fd, offset, len)));
}

int posix_fallocate64(int fd, off64_t offset, off64_t len)
{
    SERIALISED(int, allocated(fd, real_posix_fallocate64(fd, offset, len)));
}

int fallocate(int fd, int mode, off_t offset, off_t len)
{
    SERIALISED(int, allocated(fd, real_fallocate(fd, mode, offset, len)));
}

int fallocate64(int fd, int mode, off64_t offset, off64_t len)
{
    SERIALISED(int, allocated(fd, real_fallocate64(fd, mode, offset, len)));
}

static int synced(int fd, int r)
{
    int saved = errno;
    if (r == 0 && fdId(fd) > 0)
        record("S %d\n", fdId(fd));
    else if (r == 0 && fdId(fd) < 0)
        record("D\n");
    errno = saved;
    return r;
}

int fsync(int fd)
{
    SERIALISED(int, synced(fd, real_fsync(fd)));
}

int fdatasync(int fd)
{
    SERIALISED(int, synced(fd, real_fdatasync(fd)));
}

/* A name operation that worked, when its names are in the directory (to
 * is NULL for an unlink). */
static int renamed(int r, char kind, int fromFd, const char *from, int toFd, const char *to)
{
    char a[PATH_MAX], b[PATH_MAX];
    const char *na, *nb;
    int saved = errno;
    if (r != 0 || !active)
        return r;
    na = ourName(fromFd, from, a);
    nb = to ? ourName(toFd, to, b) : "";
    if (na && nb && na[0])
        record(to ? "%c %s %s\n" : "%c %s\n", kind, na, nb);
    errno = saved;
    return r;
}

int rename(const char *from, const char *to)
{
    SERIALISED(int, renamed(real_rename(from, to), 'R', AT_FDCWD, from, AT_FDCWD, to));
}

int renameat(int fromFd, const char *from, int toFd, const char *to)
{
    SERIALISED(int, renamed(real_renameat(fromFd, from, toFd, to), 'R', fromFd, from, toFd, to));
}

int renameat2(int fromFd, const char *from, int toFd, const char *to, unsigned flags)
{
    SERIALISED(int, renamed(real_renameat2(fromFd, from, toFd, to, flags), (flags & RENAME_EXCHANGE) ? 'X' : 'R',
                            fromFd, from, toFd, to));
}

int unlink(const char *path)
{
    SERIALISED(int, renamed(real_unlink(path), 'U', AT_FDCWD, path, 0, NULL));
}

int unlinkat(int dirfd, const char *path, int flags)
{
    SERIALISED(int, (flags & AT_REMOVEDIR) ? real_unlinkat(dirfd, path, flags)
                                           : renamed(real_unlinkat(dirfd, path, flags), 'U', dirfd, path, 0, NULL));
}

int link(const char *from, const char *to)
{
    SERIALISED(int, renamed(real_link(from, to), 'L', AT_FDCWD, from, AT_FDCWD, to));
}

int linkat(int fromFd, const char *from, int toFd, const char *to, int flags)
{
    SERIALISED(int, renamed(real_linkat(fromFd, from, toFd, to, flags), 'L', fromFd, from, toFd, to));
}
