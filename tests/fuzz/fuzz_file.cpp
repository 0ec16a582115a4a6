// Fuzz target: the VFS reading a damaged or hostile database, with a
// journal or WAL beside it, through the engine as a program uses it.
//
// Input: a flags byte, two bytes (little-endian) giving the length of the
// database part, the database part, and the rest as the side file.
//   flags bit 0   the database part is a plaintext image that the harness
//                 encrypts page by page under the corpus key: a hostile
//                 file that authenticates (else the part is the file's bytes
//                 as they are, a damaged file);
//   flags bits 1-2  1: the side file is the database's rollback journal
//                 (hot: SQLite rolls it back), 2: its WAL (SQLite recovers
//                 it), else there is none. Its bytes are taken as they are.
// The file is opened with the corpus key and, when that succeeds, checked,
// read and written to, with SQLite's work bounded. Any fault of memory or
// undefined behaviour is a finding; errors are expected.
#include "format/codec.h"
#include "fuzzkeys.h"
#include <tarnel/tarnel.h>

#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

std::string g_dir;

bool writeFile(const std::string &path, const uint8_t *data, size_t size)
{
    FILE *f = std::fopen(path.c_str(), "wb");
    if (!f)
        return false;
    const bool ok = std::fwrite(data, 1, size, f) == size;
    return std::fclose(f) == 0 && ok;
}

int stopAfterSteps(void *counter)
{
    return ++*static_cast<int *>(counter) > 2000; // progress calls, 100 VM steps each
}

int ignoreRows(void *, int, char **, char **)
{
    return 0;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    char dir[] = "/tmp/tarnel-fuzz.XXXXXX";
    if (!mkdtemp(dir))
        std::abort();
    g_dir = dir;
    std::atexit([] { rmdir(g_dir.c_str()); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static tarnel::PageCodec codec(fuzzkeys::keys(tarnel::ProfileId::V4));
    if (!codec.ok())
        std::abort();
    if (size < 3)
        return -1;
    const int flags = data[0];
    size_t dbSize = std::min(size - 3, size_t(data[1]) | size_t(data[2]) << 8);
    const uint8_t *db = data + 3;
    const uint8_t *side = db + dbSize;
    const size_t sideSize = size - 3 - dbSize;

    std::vector<uint8_t> image;
    if (flags & 1) {
        const size_t P = size_t(codec.pageSize());
        const size_t pages = (dbSize + P - 1) / P;
        std::vector<uint8_t> plain(P);
        image.resize(pages * P);
        for (size_t i = 0; i < pages; ++i) {
            std::memset(plain.data(), 0, P);
            std::memcpy(plain.data(), db + i * P, std::min(P, dbSize - i * P));
            if (!codec.encrypt(uint32_t(i + 1), plain.data(), image.data() + i * P))
                std::abort();
        }
        db = image.data();
        dbSize = image.size();
    }

    const std::string path = g_dir + "/f.db";
    const int sideKind = (flags >> 1) & 3;
    const std::string sidePath = path + (sideKind == 1 ? "-journal" : "-wal");
    if (!writeFile(path, db, dbSize) || ((sideKind == 1 || sideKind == 2) && !writeFile(sidePath, side, sideSize)))
        std::abort();

    tarnel::Secret secret(fuzzkeys::kRawKey, std::strlen(fuzzkeys::kRawKey));
    tarnel::OpenOptions options;
    sqlite3 *handle = nullptr;
    if (tarnel::open(path, &secret, options, &handle).ok()) {
        int steps = 0;
        sqlite3_progress_handler(handle, 100, stopAfterSteps, &steps);
        for (const char *sql : {"PRAGMA quick_check", "SELECT * FROM sqlite_master",
                                "SELECT * FROM t ORDER BY 1 DESC", "INSERT INTO t SELECT * FROM t LIMIT 3",
                                "PRAGMA wal_checkpoint"}) {
            steps = 0;
            sqlite3_exec(handle, sql, ignoreRows, nullptr, nullptr);
        }
        sqlite3_close(handle);
    }
    for (const char *suffix : {"", "-journal", "-wal", "-shm"})
        unlink((path + suffix).c_str());
    return 0;
}
