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
//   tnbench opens DIR REPS
//       the cost of finding a file's settings from the password: makes small
//       files in DIR in several profiles and page sizes, opens each REPS
//       times with the right password and with a wrong one, and prints a
//       Markdown table of the median seconds of an open (tarnel::open, which
//       reads the schema) and its key derivations, beside the cost of two
//       derivations (versions 4 and 3), the most a wrong password cost when
//       only those two profiles at their own page sizes were tried.
#include <tarnel/tarnel.h>

#include "keys.h"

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
               "       tnbench opens DIR REPS\n",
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

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// Seconds of one open of path under pass, and its key derivations; ok
// tells whether it opened.
struct OpenCost {
    double seconds = 0;
    uint64_t derivations = 0;
    bool ok = false;
};

OpenCost openOnce(const std::string &path, const char *pass)
{
    const tarnel::Secret secret(pass, std::strlen(pass));
    const uint64_t before = tarnel::Keys::derivationCount();
    const auto start = Clock::now();
    sqlite3 *db = nullptr;
    const tarnel::Error e = tarnel::open(path, &secret, tarnel::OpenOptions{}, &db);
    OpenCost cost;
    cost.seconds = secondsSince(start);
    cost.derivations = tarnel::Keys::derivationCount() - before;
    cost.ok = !e;
    sqlite3_close(db);
    return cost;
}

int opens(const char *dir, int reps)
{
    struct Case {
        const char *name;
        tarnel::ProfileId profile;
        int pageSize;
    };
    const Case cases[] = {
        {"version 4, page size 4096", tarnel::ProfileId::V4, 4096},
        {"version 4, page size 65536", tarnel::ProfileId::V4, 65536},
        {"version 3, page size 1024", tarnel::ProfileId::V3, 1024},
        {"version 3, page size 4096", tarnel::ProfileId::V3, 4096},
        {"version 2, page size 1024", tarnel::ProfileId::V2, 1024},
        {"version 1, page size 1024", tarnel::ProfileId::V1, 1024},
    };
    const char *right = "bench-open-pass";
    std::printf("| file | password | open, median seconds | key derivations |\n|---|---|---:|---:|\n");
    // The yardstick: one derivation for each of versions 4 and 3, what a
    // wrong password costs when those two profiles alone are tried; measured
    // between the opens, as the machine's load varies.
    const tarnel::Secret wrongSecret("a wrong password", 16);
    const uint8_t salt[tarnel::kSaltSize] = {1, 2, 3};
    std::vector<double> wrongTimes, yardstickTimes;
    auto measureYardstick = [&] {
        const auto start = Clock::now();
        tarnel::Keys::derive(wrongSecret, tarnel::Profile::get(tarnel::ProfileId::V4), salt);
        tarnel::Keys::derive(wrongSecret, tarnel::Profile::get(tarnel::ProfileId::V3), salt);
        yardstickTimes.push_back(secondsSince(start));
    };
    for (const Case &c : cases) {
        const std::string path = std::string(dir) + "/open-" + std::to_string(int(c.profile)) + "-"
                                 + std::to_string(c.pageSize) + ".db";
        std::remove(path.c_str());
        tarnel::OpenOptions make;
        make.flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
        make.cipher.compatibility = c.profile;
        make.cipher.pageSize = c.pageSize;
        const tarnel::Secret secret(right, std::strlen(right));
        sqlite3 *db = nullptr;
        if (tarnel::open(path, &secret, make, &db) || sqlite3_exec(db, "CREATE TABLE t(x); INSERT INTO t VALUES (1)",
                                                                   nullptr, nullptr, nullptr) != SQLITE_OK) {
            std::fprintf(stderr, "tnbench: cannot make %s\n", path.c_str());
            sqlite3_close(db);
            return 1;
        }
        sqlite3_close(db);
        for (const char *pass : {right, "a wrong password"}) {
            std::vector<double> times;
            OpenCost cost;
            for (int i = 0; i < reps; ++i) {
                cost = openOnce(path, pass);
                if (cost.ok != (pass == right)) {
                    std::fprintf(stderr, "tnbench: %s opened %s\n", path.c_str(), cost.ok ? "with a wrong password" : "not");
                    return 1;
                }
                times.push_back(cost.seconds);
                if (pass != right) {
                    wrongTimes.push_back(cost.seconds);
                    measureYardstick();
                }
            }
            const double t = median(times);
            std::printf("| %s | %s | %.3f | %llu |\n", c.name, pass == right ? "right" : "wrong", t,
                        static_cast<unsigned long long>(cost.derivations));
        }
        std::remove(path.c_str());
    }
    const double yardstick = median(yardstickTimes), now = median(wrongTimes);
    std::printf("\nA wrong password, median of every file: %.3f s; two derivations (versions 4 and 3 alone): "
                "%.3f s; %.2fx (goal <= 1.5x: %s). A right password on a file in version 4's defaults: "
                "one derivation.\n",
                now, yardstick, now / yardstick, now <= 1.5 * yardstick ? "met" : "MISSED");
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
    if (command == "opens" && argc == 4 && std::atoi(argv[3]) > 0)
        return opens(argv[2], std::atoi(argv[3]));
    return usage();
}
