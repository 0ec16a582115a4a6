// Writes the seed corpus of the fuzz targets (tests/fuzz/corpus), made with
// the engine under the corpus key:
//
//   make_corpus <corpus dir>
//
// codec/: pages as fuzz_codec reads them. file/: inputs of fuzz_file (flags,
// length, database part, side file): a small database as plaintext image
// and as it is on disk, alone, with a WAL its writer left, and with the hot
// journal of a transaction cut short. attach/: inputs of fuzz_attach
// (choice bytes): each KEY form, file name form and verb, and a text taken
// as it is.
#include "format/codec.h"
#include "fuzzkeys.h"
#include <tarnel/tarnel.h>

#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

[[noreturn]] void die(const std::string &what)
{
    std::fprintf(stderr, "make_corpus: %s\n", what.c_str());
    std::exit(1);
}

Bytes readFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

void writeFile(const std::string &path, const Bytes &bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
    if (!out)
        die("cannot write " + path);
}

void exec(sqlite3 *db, const char *sql)
{
    char *error = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &error) != SQLITE_OK)
        die(std::string(sql) + ": " + (error ? error : "?"));
}

sqlite3 *openDb(const std::string &path)
{
    tarnel::Secret secret(fuzzkeys::kRawKeyWithSalt, std::strlen(fuzzkeys::kRawKeyWithSalt));
    tarnel::OpenOptions options;
    options.flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
    sqlite3 *db = nullptr;
    if (tarnel::Error e = tarnel::open(path, &secret, options, &db); e.failed())
        die(e.message);
    return db;
}

// The plaintext image of an encrypted file, page by page.
Bytes decrypted(const Bytes &file)
{
    tarnel::PageCodec codec(fuzzkeys::keys(tarnel::ProfileId::V4));
    const size_t P = size_t(codec.pageSize());
    if (file.size() % P)
        die("not whole pages");
    Bytes plain(file.size());
    for (size_t i = 0; i < file.size() / P; ++i)
        if (!codec.decrypt(uint32_t(i + 1), file.data() + i * P, plain.data() + i * P))
            die("a page does not authenticate");
    return plain;
}

Bytes input(int flags, const Bytes &db, const Bytes &side)
{
    if (db.size() > 0xffff)
        die("database part too long");
    Bytes in{uint8_t(flags), uint8_t(db.size()), uint8_t(db.size() >> 8)};
    in.insert(in.end(), db.begin(), db.end());
    in.insert(in.end(), side.begin(), side.end());
    return in;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2)
        die("usage: make_corpus <corpus dir>");
    const std::string out = argv[1];
    char tmp[] = "/tmp/tarnel-corpus.XXXXXX";
    if (!mkdtemp(tmp))
        die("no temporary directory");
    const std::string path = std::string(tmp) + "/c.db";
    const char *schema = "CREATE TABLE t(id INTEGER PRIMARY KEY, name TEXT, data BLOB);"
                         "CREATE INDEX t_name ON t(name);"
                         "INSERT INTO t(name, data) VALUES ('one', x'01'), ('二', zeroblob(600)),"
                         " ('three', randomblob(5000));";

    // A database alone.
    sqlite3 *db = openDb(path);
    exec(db, schema);
    sqlite3_close(db);
    const Bytes plainDb = readFile(path);
    writeFile(out + "/file/plain-image", input(1, decrypted(plainDb), {}));
    writeFile(out + "/file/on-disk", input(0, plainDb, {}));

    // A WAL with committed frames its writer left (copied while it is open).
    db = openDb(path);
    exec(db, "PRAGMA journal_mode = WAL; PRAGMA wal_autocheckpoint = 0;"
             "UPDATE t SET name = name || '-x'; INSERT INTO t(name) VALUES ('four');");
    const Bytes walDb = readFile(path), wal = readFile(path + "-wal");
    sqlite3_close(db);
    writeFile(out + "/file/wal-image", input(1 | 2 << 1, decrypted(walDb), wal));
    writeFile(out + "/file/wal-on-disk", input(0 | 2 << 1, walDb, wal));
    for (const char *suffix : {"", "-wal", "-shm"})
        unlink((path + suffix).c_str());

    // A hot journal: a transaction that spilled pages to the file, cut short.
    db = openDb(path);
    exec(db, schema);
    exec(db, "PRAGMA cache_size = 1; BEGIN; UPDATE t SET data = randomblob(700);"
             "INSERT INTO t(name, data) SELECT name, data FROM t;");
    const Bytes hotDb = readFile(path), journal = readFile(path + "-journal");
    exec(db, "ROLLBACK");
    sqlite3_close(db);
    if (journal.empty())
        die("no journal was written");
    writeFile(out + "/file/journal-image", input(1 | 1 << 1, decrypted(hotDb), journal));
    for (const char *suffix : {"", "-journal"})
        unlink((path + suffix).c_str());
    rmdir(tmp);

    // Pages for the codec: page 1 and a later page of both profiles.
    Bytes page1{0, 1, 0, 0, 0};
    const Bytes image = decrypted(plainDb);
    page1.insert(page1.end(), image.begin(), image.begin() + 4096);
    writeFile(out + "/codec/v4-page1", page1);
    Bytes page2{0, 2, 0, 0, 0};
    page2.insert(page2.end(), image.begin() + 4096, image.begin() + 8192);
    writeFile(out + "/codec/v4-page2", page2);
    Bytes v3{1, 7, 0, 0, 0};
    v3.insert(v3.end(), image.begin() + 4096, image.begin() + 4096 + 1024);
    writeFile(out + "/codec/v3-page7", v3);

    // Choices of fuzz_attach in the order it takes them: lead, verb, file
    // name, schema name, the words before the key, the key, the tail.
    for (int key = 0; key < 19; ++key)
        writeFile(out + "/attach/key-" + std::to_string(key),
                  Bytes{uint8_t(key % 5), uint8_t(key % 3), 0, uint8_t(key % 4), uint8_t(key % 2), uint8_t(key),
                        uint8_t(key % 4), 'x', ' ', '-', '-'});
    // A key cut short after its opening quote, which the junk tail closes
    // with more text inside: the key is that text, not the secret.
    writeFile(out + "/attach/key-tail", Bytes{0, 0, 0, 0, 1, 15, 2, 0, 0, 0, 0, 0, '"', '"', 'x', '"'});
    // VACUUM INTO with a junk tail that holds the secret's characters: the
    // statement carries no key, and SQLite may quote the junk back.
    const std::string junk = "&j.000102030405060708090a0bj+jjjpad";
    Bytes vacuumJunk{0, 3, 3, 2, 0, 0, 0, 0, 0, 0, 0, 0};
    vacuumJunk.insert(vacuumJunk.end(), junk.begin(), junk.end());
    writeFile(out + "/attach/vacuum-junk", vacuumJunk);
    for (int file = 0; file < 11; ++file) {
        writeFile(out + "/attach/file-" + std::to_string(file), Bytes{0, 0, uint8_t(file), 0, 1, 0, 0});
        writeFile(out + "/attach/vacuum-" + std::to_string(file), Bytes{0, uint8_t(3 + file % 2), uint8_t(file), 0});
    }
    for (int pragma = 0; pragma < 3; ++pragma)
        writeFile(out + "/attach/pragma-" + std::to_string(pragma), Bytes{1, uint8_t(5 + pragma), 13, 2, 'x'});
    const std::string text = "ATTACH 'f.db' AS a /* c */ KEY x'6b6b' -- 'k";
    Bytes raw{0x80};
    raw.insert(raw.end(), text.begin(), text.end());
    writeFile(out + "/attach/text", raw);
    // A text that holds the secret's characters without giving them as a
    // key: SQLite quotes it back in its syntax error, which is no finding.
    const std::string noKey = "jj000102030405060708090a0bjj";
    Bytes quoted{0x80};
    quoted.insert(quoted.end(), noKey.begin(), noKey.end());
    writeFile(out + "/attach/text-no-key", quoted);
    return 0;
}
