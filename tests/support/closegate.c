/* Loaded with LD_PRELOAD into a child process: stands in for a file system
 * that takes long to free a large file (ext4 with discard frees its blocks
 * in the last close). The last close() of the file whose inode number is
 * $TARNEL_CLOSE_GATE_INODE, once it has no name left, waits until the file
 * $TARNEL_CLOSE_GATE exists. "Last": no descriptor of any process, as
 * /proc shows them, still refers to it. Every other call is left as it is. */
#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

/* Whether a descriptor other than (self, fd) refers to the inode. */
static int heldElsewhere(dev_t dev, ino_t ino, int fd)
{
    DIR *procs = opendir("/proc");
    if (!procs)
        return 1;
    const pid_t self = getpid();
    int found = 0;
    struct dirent *p;
    while (!found && (p = readdir(procs))) {
        const long pid = strtol(p->d_name, NULL, 10);
        if (pid <= 0)
            continue;
        char dirPath[64];
        snprintf(dirPath, sizeof dirPath, "/proc/%ld/fd", pid);
        DIR *fds = opendir(dirPath);
        if (!fds)
            continue;
        struct dirent *f;
        while (!found && (f = readdir(fds))) {
            const long n = strtol(f->d_name, NULL, 10);
            if (f->d_name[0] < '0' || f->d_name[0] > '9' || (pid == self && n == fd))
                continue;
            char path[96];
            struct stat st;
            snprintf(path, sizeof path, "%s/%ld", dirPath, n);
            if (stat(path, &st) == 0 && st.st_dev == dev && st.st_ino == ino)
                found = 1;
        }
        closedir(fds);
    }
    closedir(procs);
    return found;
}

int close(int fd)
{
    static int (*real)(int);
    if (!real)
        *(void **)&real = dlsym(RTLD_NEXT, "close");
    const char *gate = getenv("TARNEL_CLOSE_GATE");
    const char *inode = getenv("TARNEL_CLOSE_GATE_INODE");
    struct stat st;
    if (gate && inode && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 0
        && st.st_ino == (ino_t)strtoull(inode, NULL, 10) && !heldElsewhere(st.st_dev, st.st_ino, fd)) {
        struct stat g;
        while (stat(gate, &g) != 0) {
            const struct timespec pause = {0, 10 * 1000 * 1000};
            nanosleep(&pause, NULL);
        }
    }
    return real(fd);
}
