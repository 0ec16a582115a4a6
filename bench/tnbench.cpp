// tnbench: the measuring half of bench/run.sh.
//
//   tnbench run [-o LOG] CMD [ARG ...]
//       runs CMD (its standard output and error go to LOG, or are inherited)
//       and prints "<wall seconds> <peak RSS in KiB> <exit status>" on one
//       line of standard output. The wall time runs from just before fork to
//       the child's reaping; the peak RSS is the child's own, from wait4.
//       A child killed by a signal has exit status 128 + the signal.
//   tnbench copy SRC DST
//       copies SRC to a new DST (read, write, fsync DST, close) and prints
//       the wall seconds this took.
//   tnbench vacuum SRC DST
//       plain SQLite's VACUUM INTO of SRC into a new DST, then an fsync of
//       DST (what an encrypt would cost without encryption: the floor of
//       rebuilding a plain file's pages); prints the wall seconds. Like the
//       tool, the output is flushed once, at the end.
//   tnbench parts
//       the CPU parts of the key operations' floor, on the calling thread
//       (one core), printed on one line:
//         <seconds of 512,002 SHA-512 compressions> <seconds of the engine's
//         derivation of one passphrase key> <µs a page to encrypt>
//         <µs a page to decrypt> <µs a page to re-key>
//       512,002 compressions are what one PBKDF2-HMAC-SHA512 at 256,000
//       iterations costs at least (two a round, two for the first block's
//       salt); the pages are the current format's, through the engine's
//       codec as the key operations drive it.
#include "codec.h"
#include "keys.h"

#define OPENSSL_SUPPRESS_DEPRECATED 1 // SHA512_Transform: the bare compression
#include <openssl/sha.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <sqlite3.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

int usage()
{
    std::fputs("usage: tnbench run [-o LOG] CMD [ARG ...]\n"
               "       tnbench copy SRC DST\n"
               "       tnbench vacuum SRC DST\n"
               "       tnbench parts\n",
               stderr);
    return 2;
}

int failErrno(const char *what, const char *path)
{
    std::fprintf(stderr, "tnbench: %s %s: %s\n", what, path, std::strerror(errno));
    return 1;
}

int run(int argc, char **argv)
{
    int i = 0;
    const char *log = nullptr;
    if (i + 1 < argc && std::strcmp(argv[i], "-o") == 0) {
        log = argv[i + 1];
        i += 2;
    }
    if (i >= argc)
        return usage();

    int logFd = -1;
    if (log) {
        logFd = ::open(log, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (logFd < 0)
            return failErrno("cannot open", log);
    }

    const auto start = Clock::now();
    const pid_t pid = ::fork();
    if (pid < 0)
        return failErrno("cannot fork for", argv[i]);
    if (pid == 0) {
        if (logFd >= 0) {
            ::dup2(logFd, STDOUT_FILENO);
            ::dup2(logFd, STDERR_FILENO);
        }
        ::execvp(argv[i], argv + i);
        std::fprintf(stderr, "tnbench: cannot run %s: %s\n", argv[i], std::strerror(errno));
        ::_exit(127);
    }

    int status = 0;
    struct rusage ru {};
    pid_t got;
    do {
        got = ::wait4(pid, &status, 0, &ru);
    } while (got < 0 && errno == EINTR);
    const double wall = secondsSince(start);
    if (got < 0)
        return failErrno("cannot wait for", argv[i]);
    if (logFd >= 0)
        ::close(logFd);

    const int exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    // ru_maxrss is in KiB on Linux.
    std::printf("%.6f %ld %d\n", wall, ru.ru_maxrss, exitStatus);
    return 0;
}

int copy(const char *src, const char *dst)
{
    const auto start = Clock::now();
    const int in = ::open(src, O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return failErrno("cannot open", src);
    const int out = ::open(dst, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (out < 0) {
        ::close(in);
        return failErrno("cannot create", dst);
    }

    std::vector<char> buffer(1 << 20);
    int rc = 0;
    for (;;) {
        const ssize_t n = ::read(in, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            rc = failErrno("cannot read", src);
            break;
        }
        if (n == 0)
            break;
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = ::write(out, buffer.data() + done, static_cast<size_t>(n - done));
            if (w < 0 && errno == EINTR)
                continue;
            if (w < 0) {
                rc = failErrno("cannot write", dst);
                break;
            }
            done += w;
        }
        if (rc)
            break;
    }
    if (rc == 0 && ::fsync(out) != 0)
        rc = failErrno("cannot fsync", dst);
    ::close(in);
    if (::close(out) != 0 && rc == 0)
        rc = failErrno("cannot close", dst);
    const double wall = secondsSince(start);
    if (rc)
        return rc;
    std::printf("%.6f\n", wall);
    return 0;
}

int vacuum(const char *src, const char *dst)
{
    const auto start = Clock::now();
    sqlite3 *db = nullptr;
    int rc = sqlite3_open_v2(src, &db, SQLITE_OPEN_READWRITE, nullptr);
    sqlite3_stmt *stmt = nullptr;
    if (rc == SQLITE_OK)
        rc = sqlite3_exec(db, "PRAGMA synchronous=OFF", nullptr, nullptr, nullptr);
    if (rc == SQLITE_OK)
        rc = sqlite3_prepare_v2(db, "VACUUM INTO ?1", -1, &stmt, nullptr);
    if (rc == SQLITE_OK)
        rc = sqlite3_bind_text(stmt, 1, dst, -1, SQLITE_TRANSIENT);
    if (rc == SQLITE_OK)
        rc = sqlite3_step(stmt) == SQLITE_DONE ? SQLITE_OK : sqlite3_errcode(db);
    sqlite3_finalize(stmt);
    if (rc != SQLITE_OK) {
        std::fprintf(stderr, "tnbench: VACUUM INTO %s: %s\n", dst, sqlite3_errmsg(db));
        sqlite3_close(db);
        return 1;
    }
    sqlite3_close(db);
    const int fd = ::open(dst, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return failErrno("cannot open", dst);
    if (::fsync(fd) != 0) {
        ::close(fd);
        return failErrno("cannot fsync", dst);
    }
    ::close(fd);
    std::printf("%.6f\n", secondsSince(start));
    return 0;
}

// The median of a few rounds: measured under the same load as the runs
// of ours around it (the machine may be shared), not its quietest moment.
template <typename F>
double medianOf(int rounds, F &&f)
{
    std::vector<double> times;
    for (int i = 0; i < rounds; ++i) {
        const auto start = Clock::now();
        f();
        times.push_back(secondsSince(start));
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

int parts()
{
    using namespace tarnel;
    // 512,002 compressions of one block into one state, as a derivation
    // chains them.
    SHA512_CTX sha;
    SHA512_Init(&sha);
    unsigned char block[SHA512_CBLOCK] = {1};
    const double compress = medianOf(3, [&] {
        for (int i = 0; i < 512002; ++i)
            SHA512_Transform(&sha, block);
    });

    const char pass[] = "bench-old-pass";
    const Secret secret(pass, sizeof pass - 1);
    const Profile &profile = Profile::get(ProfileId::V4);
    const uint8_t salt[kSaltSize] = {7};
    KeysPtr keys;
    const double derive = medianOf(3, [&] { keys = Keys::derive(secret, profile, salt); });
    if (!keys) {
        std::fputs("tnbench: the key cannot be derived\n", stderr);
        return 1;
    }

    // 4 MiB of pages (page 1 among them), in the key operations' chunks.
    const int P = profile.pageSize;
    constexpr int kPages = 1024, kChunk = 64;
    std::vector<uint8_t> plain(size_t(kPages) * P), cipher(plain.size()), back(plain.size());
    for (size_t i = 0; i < plain.size(); ++i)
        plain[i] = uint8_t(i * 131 + (i >> 12));
    PageCodec codec(keys);
    if (!codec.ok()) {
        std::fputs("tnbench: the codec cannot be set up\n", stderr);
        return 1;
    }
    bool ok = true;
    auto encryptAll = [&](const std::vector<uint8_t> &from) {
        for (int first = 0; first < kPages; first += kChunk)
            ok = codec.encryptRun(uint32_t(first + 1), kChunk, from.data() + size_t(first) * P,
                                  cipher.data() + size_t(first) * P) && ok;
    };
    auto decryptAll = [&] {
        for (int k = 0; k < kPages; ++k)
            ok = codec.decrypt(uint32_t(k + 1), cipher.data() + size_t(k) * P, back.data() + size_t(k) * P) && ok;
    };
    const double enc = medianOf(5, [&] { encryptAll(plain); });
    const double dec = medianOf(5, decryptAll);
    const double rekey = medianOf(5, [&] {
        decryptAll();
        encryptAll(back);
    });
    if (!ok) {
        std::fputs("tnbench: the codec failed\n", stderr);
        return 1;
    }
    const double us = 1e6 / kPages;
    std::printf("%.6f %.6f %.3f %.3f %.3f\n", compress, derive, enc * us, dec * us, rekey * us);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2)
        return usage();
    const std::string command = argv[1];
    if (command == "run")
        return run(argc - 2, argv + 2);
    if (command == "copy" && argc == 4)
        return copy(argv[2], argv[3]);
    if (command == "vacuum" && argc == 4)
        return vacuum(argv[2], argv[3]);
    if (command == "parts" && argc == 2)
        return parts();
    return usage();
}
