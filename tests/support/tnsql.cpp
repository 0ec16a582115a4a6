// tnsql: runs SQL on a database through the engine, for tests.
//
//   tnsql [-k SECRET] [-p 1|2|3|4] [-i KDF_ITERATIONS] [-b BUSY_MS] DB [SQL ...]
//       opens DB (encrypted under SECRET, or plain; -p and -i tell the
//       profile and the key derivation's iterations) and runs each SQL text,
//       printing rows as tab-separated values: NULL, integers, reals, text,
//       and BLOBs as x'<hex>'.
//       An SQL argument "!crash" kills the process there (SIGKILL; on
//       Windows TerminateProcess), leaving whatever a killed writer leaves.
//   tnsql -k SECRET --encrypt DB | --decrypt DB | --rekey NEW DB
//       runs a key operation.
// Errors go to standard error; the exit status is 1 on any failure.
#include <tarnel/tarnel.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#ifdef __GLIBC__
#include <malloc.h>
#endif
#ifdef _WIN32
#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <shellapi.h>
#endif

namespace {

#ifdef _WIN32
// main() gets its arguments in the ANSI code page: take them from the wide
// command line as UTF-8, which the engine expects, and write rows as bytes
// (no CRLF).
std::vector<std::string> utf8Arguments(int, char **)
{
    std::vector<std::string> out;
    int n = 0;
    wchar_t **wide = CommandLineToArgvW(GetCommandLineW(), &n);
    for (int i = 0; wide && i < n; ++i) {
        const int size = WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, nullptr, 0, nullptr, nullptr);
        std::string arg(size_t(size > 0 ? size - 1 : 0), '\0');
        WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, arg.data(), size, nullptr, nullptr);
        out.push_back(arg);
    }
    LocalFree(wide);
    _setmode(_fileno(stdout), _O_BINARY);
    return out;
}

[[noreturn]] void dieNow()
{
    TerminateProcess(GetCurrentProcess(), 137);
    std::abort();
}
#else
std::vector<std::string> utf8Arguments(int argc, char **argv)
{
    return std::vector<std::string>(argv, argv + argc);
}

[[noreturn]] void dieNow()
{
    std::raise(SIGKILL);
    std::abort();
}
#endif

int fail(const std::string &text)
{
    std::fprintf(stderr, "%s\n", text.c_str());
    return 1;
}

void printValue(sqlite3_stmt *stmt, int i)
{
    switch (sqlite3_column_type(stmt, i)) {
    case SQLITE_NULL: std::fputs("NULL", stdout); break;
    case SQLITE_BLOB: {
        const auto *p = static_cast<const unsigned char *>(sqlite3_column_blob(stmt, i));
        std::fputs("x'", stdout);
        for (int k = 0; k < sqlite3_column_bytes(stmt, i); ++k)
            std::printf("%02x", p[k]);
        std::fputs("'", stdout);
        break;
    }
    default: std::fputs(reinterpret_cast<const char *>(sqlite3_column_text(stmt, i)), stdout); break;
    }
}

int runSql(sqlite3 *db, const char *sql)
{
    while (sql && *sql) {
        sqlite3_stmt *stmt = nullptr;
        const char *tail = nullptr;
        if (tarnel::prepare(db, sql, -1, 0, &stmt, &tail) != SQLITE_OK)
            return fail(tarnel::errorText(db).english());
        int rc;
        while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
            for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
                if (i)
                    std::fputs("\t", stdout);
                printValue(stmt, i);
            }
            std::fputs("\n", stdout);
        }
        sqlite3_finalize(stmt);
        if (rc != SQLITE_DONE)
            return fail(tarnel::errorText(db).english());
        sql = tail;
    }
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
#ifdef M_TOP_PAD
    // The heap grows by what it needs, not by glibc's spare 128 KiB a time:
    // under a tight limit of address space (the tests' limits) the engine
    // then meets the shortage where it allocates, not all at once.
    mallopt(M_TOP_PAD, 0);
#endif
    std::vector<std::string> arguments = utf8Arguments(argc, argv);
    std::vector<char *> pointers;
    for (std::string &arg : arguments)
        pointers.push_back(arg.data());
    argc = int(pointers.size());
    argv = pointers.data();

    std::string key, op, newKey;
    bool haveKey = false;
    tarnel::OpenOptions options;
    options.flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
    int i = 1;
    for (; i < argc && argv[i][0] == '-'; ++i) {
        const std::string arg = argv[i];
        if (arg == "-k" && i + 1 < argc) {
            key = argv[++i];
            haveKey = true;
        } else if (arg == "-p" && i + 1 < argc) {
            options.cipher.compatibility = tarnel::ProfileId(std::atoi(argv[++i]));
        } else if (arg == "-i" && i + 1 < argc) {
            options.cipher.kdfIterations = std::atoi(argv[++i]);
        } else if (arg == "-b" && i + 1 < argc) {
            options.busyTimeoutMs = std::atoi(argv[++i]);
        } else if (arg == "--encrypt" || arg == "--decrypt") {
            op = arg;
        } else if (arg == "--rekey" && i + 1 < argc) {
            op = arg;
            newKey = argv[++i];
        } else {
            return fail("tnsql: bad argument " + arg);
        }
    }
    if (i >= argc)
        return fail("usage: tnsql [-k SECRET] [-p 1|2|3|4] [-i ITERATIONS] DB [SQL ...]");
    const std::string path = argv[i++];
    tarnel::Secret secret(key.data(), key.size());
    tarnel::OperationOptions opOptions;
    opOptions.busyTimeoutMs = options.busyTimeoutMs;
    if (!op.empty()) {
        tarnel::Error e;
        if (op == "--encrypt") {
            e = tarnel::encryptFile(path, secret, opOptions);
        } else if (op == "--decrypt") {
            e = tarnel::decryptFile(path, secret, opOptions);
        } else {
            tarnel::Secret fresh(newKey.data(), newKey.size());
            e = tarnel::rekeyFile(path, secret, fresh, opOptions);
        }
        return e.failed() ? fail(e.message) : 0;
    }
    sqlite3 *db = nullptr;
    if (tarnel::Error e = tarnel::open(path, haveKey ? &secret : nullptr, options, &db); e.failed())
        return fail(e.message);
    int status = 0;
    for (; i < argc && status == 0; ++i) {
        if (std::strcmp(argv[i], "!crash") == 0) {
            std::fflush(stdout);
            dieNow();
        }
        status = runSql(db, argv[i]);
    }
    if (sqlite3_close(db) != SQLITE_OK && status == 0)
        status = fail(tarnel::errorText(db).english());
    return status;
}
