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
//       the CPU parts of the key operations' floor, printed on one line:
//         <seconds of 512,002 SHA-512 compressions> <seconds of the engine's
//         derivation of one passphrase key> <µs a page to encrypt>
//         <µs a page to decrypt> <µs a page to re-key> (all on one core)
//         <the same three with every usable core at it: wall µs a page>
//       512,002 compressions are what one PBKDF2-HMAC-SHA512 at 256,000
//       iterations costs at least (two a round, two for the first block's
//       salt); the pages are the current format's, through the engine's
//       codec as the key operations drive it.
//   tnbench opens DIR REPS
//       the cost of finding a file's settings from the password: makes small
//       files in DIR in several profiles and page sizes, opens each REPS
//       times with the right password and with a wrong one, and prints a
//       Markdown table of the median seconds of an open (tarnel::open, which
//       reads the schema) and its key derivations, beside the cost of two
//       derivations (versions 4 and 3), the most a wrong password cost when
//       only those two profiles at their own page sizes were tried.
#include <tarnel/tarnel.h>

#include "format/codec.h"
#include "format/keys.h"
#include "platform/platform.h"

#define OPENSSL_SUPPRESS_DEPRECATED 1 // SHA512_Transform: the bare compression
#include <openssl/sha.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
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
               "       tnbench parts\n"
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
    const CipherSettings &profile = CipherSettings::get(ProfileId::V4);
    const uint8_t salt[kSaltSize] = {7};
    KeysPtr keys;
    const double derive = medianOf(3, [&] { keys = Keys::derive(secret, profile, salt); });
    if (!keys) {
        std::fputs("tnbench: the key cannot be derived\n", stderr);
        return 1;
    }

    // Each thread's pages (page 1 among them), in the key operations'
    // chunks, through a codec of its own.
    struct Pages {
        explicit Pages(const KeysPtr &keys) : codec(keys) {}
        PageCodec codec;
        std::vector<uint8_t> plain, cipher, back;
    };
    const int P = profile.pageSize;
    constexpr int kPages = 512, kChunk = 64;
    enum Op { Encrypt, Decrypt, Rekey };
    auto onePass = [&](Pages &t, Op op) {
        bool ok = true;
        auto encryptAll = [&](const std::vector<uint8_t> &from) {
            for (int first = 0; first < kPages; first += kChunk)
                ok = t.codec.encryptRun(uint32_t(first + 1), kChunk, from.data() + size_t(first) * P,
                                        t.cipher.data() + size_t(first) * P) && ok;
        };
        if (op != Encrypt) {
            for (int first = 0; first < kPages; first += kChunk)
                ok = t.codec.decryptRun(uint32_t(first + 1), kChunk, t.cipher.data() + size_t(first) * P,
                                        t.back.data() + size_t(first) * P)
                         == kChunk
                     && ok;
        }
        if (op != Decrypt)
            encryptAll(op == Rekey ? t.back : t.plain);
        return ok;
    };

    // µs a page of each operation with `threads` threads at it at once:
    // one, for the cost of a page on one core; as many as the process may
    // use, for the crypto spread over them as it is under the run's load.
    auto perPage = [&](unsigned threads, double *us) {
        std::vector<std::unique_ptr<Pages>> crew;
        for (unsigned i = 0; i < threads; ++i) {
            crew.push_back(std::make_unique<Pages>(keys));
            Pages &t = *crew.back();
            t.plain.resize(size_t(kPages) * P);
            for (size_t b = 0; b < t.plain.size(); ++b)
                t.plain[b] = uint8_t(b * 131 + (b >> 12) + i);
            t.cipher.resize(t.plain.size());
            t.back.resize(t.plain.size());
            if (!t.codec.ok() || !onePass(t, Encrypt))
                return false;
        }
        std::atomic<bool> ok{true};
        // Each round is long enough (kPasses over each thread's pages) for
        // the scheduler's time slices to even out, as over a whole run.
        constexpr int kPasses = 8;
        for (Op op : {Encrypt, Decrypt, Rekey}) {
            us[op] = medianOf(3, [&] {
                std::vector<std::thread> running;
                for (auto &t : crew)
                    running.emplace_back([&, tp = t.get()] {
                        for (int i = 0; i < kPasses; ++i)
                            if (!onePass(*tp, op))
                                ok = false;
                    });
                for (std::thread &t : running)
                    t.join();
            }) * 1e6 / (double(kPages) * kPasses * threads);
        }
        return bool(ok);
    };
    double one[3], all[3];
    if (!perPage(1, one) || !perPage(tarnel::platform::usableCores(), all)) {
        std::fputs("tnbench: the codec failed\n", stderr);
        return 1;
    }
    std::printf("%.6f %.6f %.3f %.3f %.3f %.3f %.3f %.3f\n", compress, derive, one[Encrypt], one[Decrypt],
                one[Rekey], all[Encrypt], all[Decrypt], all[Rekey]);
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

OpenCost openOnce(const std::string &path, const char *pass, const tarnel::OpenOptions &options = {})
{
    const tarnel::Secret secret(pass, std::strlen(pass));
    const uint64_t before = tarnel::Keys::derivationCount();
    const auto start = Clock::now();
    sqlite3 *db = nullptr;
    const tarnel::Error e = tarnel::open(path, &secret, options, &db);
    OpenCost cost;
    cost.seconds = secondsSince(start);
    cost.derivations = tarnel::Keys::derivationCount() - before;
    cost.ok = e.ok();
    sqlite3_close(db);
    return cost;
}

// A word for the shell, in single quotes.
std::string shellQuoted(const std::string &word)
{
    std::string out = "'";
    for (char c : word)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// The reference engine's median seconds to open path told its profile and
// page size (bench/reference.cjs open), through the command in
// BENCH_REF_OPEN ("node reference.cjs"); negative when there is none.
double referenceOpen(const std::string &path, const char *pass, int profile, int pageSize, int reps)
{
    const char *command = std::getenv("BENCH_REF_OPEN");
    if (!command || !*command)
        return -1;
    const std::string line = std::string(command) + " open " + shellQuoted(path) + " " + shellQuoted(pass) + " "
                             + std::to_string(profile) + " " + std::to_string(pageSize) + " " + std::to_string(reps);
    FILE *out = popen(line.c_str(), "r");
    if (!out)
        return -1;
    double seconds = -1;
    if (std::fscanf(out, "median %lf", &seconds) != 1)
        seconds = -1;
    return pclose(out) == 0 ? seconds : -1;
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
    const char *wrong = "a wrong password";
    std::printf("| file | ours, right password | reference told the profile | ratio (goal <= 1.2) | ours told the "
                "profile | ours, wrong password | key derivations, right / wrong |\n|---|---:|---:|---:|---:|---:|---:|\n");
    // The yardstick of a wrong password: one version 4 derivation, measured
    // between the opens, as the machine's load varies.
    const tarnel::Secret wrongSecret(wrong, std::strlen(wrong));
    const uint8_t salt[tarnel::kSaltSize] = {1, 2, 3};
    std::vector<double> wrongTimes, yardstickTimes;
    auto measureYardstick = [&] {
        const auto start = Clock::now();
        tarnel::Keys::derive(wrongSecret, tarnel::CipherSettings::get(tarnel::ProfileId::V4), salt);
        yardstickTimes.push_back(secondsSince(start));
    };
    double worstRatio = 0;
    bool allMeasured = true;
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
        if (tarnel::open(path, &secret, make, &db).failed() || sqlite3_exec(db, "CREATE TABLE t(x); INSERT INTO t VALUES (1)",
                                                                   nullptr, nullptr, nullptr) != SQLITE_OK) {
            std::fprintf(stderr, "tnbench: cannot make %s\n", path.c_str());
            sqlite3_close(db);
            return 1;
        }
        sqlite3_close(db);
        double median_[2] = {0, 0};
        uint64_t derivations[2] = {0, 0};
        for (int w = 0; w < 2; ++w) {
            const char *pass = w ? wrong : right;
            std::vector<double> times;
            OpenCost cost;
            for (int i = 0; i < reps; ++i) {
                cost = openOnce(path, pass);
                if (cost.ok != !w) {
                    std::fprintf(stderr, "tnbench: %s opened %s\n", path.c_str(), cost.ok ? "with a wrong password" : "not");
                    return 1;
                }
                times.push_back(cost.seconds);
                if (w) {
                    wrongTimes.push_back(cost.seconds);
                    measureYardstick();
                }
            }
            median_[w] = median(times);
            derivations[w] = cost.derivations;
        }
        tarnel::OpenOptions told;
        told.cipher.compatibility = c.profile;
        told.cipher.pageSize = c.pageSize;
        std::vector<double> toldTimes;
        for (int i = 0; i < reps; ++i)
            toldTimes.push_back(openOnce(path, right, told).seconds);
        const double oursTold = median(toldTimes);
        const double reference = referenceOpen(path, right, int(c.profile), c.pageSize, reps);
        char ref[32] = "-", ratio[32] = "-";
        if (reference > 0) {
            std::snprintf(ref, sizeof ref, "%.4f", reference);
            std::snprintf(ratio, sizeof ratio, "%.2fx", median_[0] / reference);
            worstRatio = std::max(worstRatio, median_[0] / reference);
        } else {
            allMeasured = false;
        }
        std::printf("| %s | %.4f | %s | %s | %.4f | %.4f | %llu / %llu |\n", c.name, median_[0], ref, ratio, oursTold,
                    median_[1],
                    static_cast<unsigned long long>(derivations[0]), static_cast<unsigned long long>(derivations[1]));
        std::remove(path.c_str());
    }
    const double yardstick = median(yardstickTimes), now = median(wrongTimes);
    std::printf("\nA right password: at worst %.2fx the reference told the profile (goal <= 1.2x: %s). A wrong "
                "password, median of every file: %.3f s; one version 4 derivation: %.3f s; %.2fx (goal <= 1.1x: "
                "%s).\n",
                worstRatio, !allMeasured ? "not measured" : worstRatio <= 1.2 ? "met" : "MISSED", now, yardstick,
                now / yardstick, now <= 1.1 * yardstick ? "met" : "MISSED");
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
    if (command == "opens" && argc == 4 && std::atoi(argv[3]) > 0)
        return opens(argv[2], std::atoi(argv[3]));
    return usage();
}
