/* Loaded with LD_PRELOAD into a child process: every positioned write to a
 * regular file fails with EPERM, as on a file system whose driver refuses
 * writes (a FUSE driver of a FAT volume mounted without write support
 * does), and every other call to the C library is left as it is. Only a
 * stand-in for such a file system can show what a program says then. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

static int isRegular(int fd)
{
    struct stat st;
    return fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

#define REFUSED(name, args, call)                         \
    {                                                     \
        static ssize_t (*real) args;                      \
        if (isRegular(fd)) {                              \
            errno = EPERM;                                \
            return -1;                                    \
        }                                                 \
        if (!real)                                        \
            *(void **)&real = dlsym(RTLD_NEXT, name);     \
        return real call;                                 \
    }

ssize_t pwrite(int fd, const void *data, size_t size, off_t offset)
    REFUSED("pwrite", (int, const void *, size_t, off_t), (fd, data, size, offset))

ssize_t pwrite64(int fd, const void *data, size_t size, off64_t offset)
    REFUSED("pwrite64", (int, const void *, size_t, off64_t), (fd, data, size, offset))

ssize_t pwritev(int fd, const struct iovec *iov, int count, off_t offset)
    REFUSED("pwritev", (int, const struct iovec *, int, off_t), (fd, iov, count, offset))
