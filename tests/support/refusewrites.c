/* Loaded with LD_PRELOAD into a child process: every positioned write to a
 * regular file fails with EPERM, as on a file system whose driver refuses
 * writes (a FUSE driver of a FAT volume mounted without write support
 * does), and every other call to the C library is left as it is. Only a
 * stand-in for such a file system can show what a program says then.
 *
 * With TARNEL_REFUSE_AT=<path>:<offset> only a write to that file that
 * covers the byte at offset fails, with EIO, as a failing disk's does (a
 * write on any thread: the engine's workers write too). */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

static int isRegular(int fd)
{
    struct stat st;
    return fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

/* The error of a write of size bytes at offset to fd; 0 to let it through. */
static int refusal(int fd, long long offset, long long size)
{
    const char *at = getenv("TARNEL_REFUSE_AT");
    const char *colon = at ? strrchr(at, ':') : NULL;
    if (!colon)
        return isRegular(fd) ? EPERM : 0;
    const long long bad = atoll(colon + 1);
    if (bad < offset || bad >= offset + size)
        return 0;
    char link[64], path[PATH_MAX];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(link, path, sizeof path - 1);
    if (n < 0)
        return 0;
    path[n] = '\0';
    const size_t want = (size_t)(colon - at);
    return strlen(path) == want && strncmp(path, at, want) == 0 ? EIO : 0;
}

static long long vectorSize(const struct iovec *iov, int count)
{
    long long size = 0;
    for (int i = 0; i < count; ++i)
        size += (long long)iov[i].iov_len;
    return size;
}

#define REFUSED(name, args, call, bytes)                  \
    {                                                     \
        static ssize_t (*real) args;                      \
        const int error = refusal(fd, (long long)offset, bytes); \
        if (error) {                                      \
            errno = error;                                \
            return -1;                                    \
        }                                                 \
        if (!real)                                        \
            *(void **)&real = dlsym(RTLD_NEXT, name);     \
        return real call;                                 \
    }

ssize_t pwrite(int fd, const void *data, size_t size, off_t offset)
    REFUSED("pwrite", (int, const void *, size_t, off_t), (fd, data, size, offset), (long long)size)

ssize_t pwrite64(int fd, const void *data, size_t size, off64_t offset)
    REFUSED("pwrite64", (int, const void *, size_t, off64_t), (fd, data, size, offset), (long long)size)

ssize_t pwritev(int fd, const struct iovec *iov, int count, off_t offset)
    REFUSED("pwritev", (int, const struct iovec *, int, off_t), (fd, iov, count, offset), vectorSize(iov, count))
