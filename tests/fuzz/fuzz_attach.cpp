// Fuzz target: statements that carry a key (ATTACH ... KEY in every literal
// form, bound values, comments, file: URIs, VACUUM INTO, the key pragmas)
// on an encrypted connection, through the engine as a program uses it.
//
// Input: choice bytes, each picking a part of the statement in turn (its
// lead, verb, file name, schema name, KEY form, bound values and a tail),
// and the rest as bytes put into the tail as they are; with the first
// byte's top bit set, the input is taken as SQL text as it is. The secret
// is the corpus raw key (no key derivation). Findings, besides faults of
// memory or undefined behaviour:
//   - a text of the engine, or an error in the general terms a statement
//     that may carry a key is shown with, holds the secret (as text or in
//     hex), or such a statement is not known to carry one;
//   - a file that the statement made is plain, when no empty KEY asked for
//     that; or a file that a KEY encrypted does not open with that key.
#include "fuzzkeys.h"
#include <tarnel/tarnel.h>

#include <sqlite3.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

std::string g_dir;

// The secret as written in SQL: the raw key's text, x'<64 hex>'.
const std::string kSecret = fuzzkeys::kRawKey;
const char kMarker[] = "000102030405060708090a0b";    // in the secret's text
const char kHexMarker[] = "303030313032303330343035"; // the same, hex-encoded (a blob)

struct Choices {
    const uint8_t *p;
    size_t n;
    size_t pick(size_t count)
    {
        if (!n)
            return 0;
        --n;
        return *p++ % count;
    }
};

std::string hex(const std::string &bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

std::string quotedWith(const std::string &text, char q)
{
    std::string out(1, q);
    for (char c : text) {
        out += c;
        if (c == q)
            out += q;
    }
    return out + q;
}

bool holdsSecret(const std::string &text)
{
    return text.find(kMarker) != std::string::npos || text.find(kHexMarker) != std::string::npos;
}

[[noreturn]] void finding(const char *what, const std::string &sql, const std::string &detail)
{
    std::fprintf(stderr, "finding: %s\n  statement: %s\n  detail: %s\n", what, sql.c_str(), detail.c_str());
    std::abort();
}

int stopAfterSteps(void *counter)
{
    return ++*static_cast<int *>(counter) > 2000;
}

bool plainHeader(const std::string &path)
{
    FILE *f = std::fopen(path.c_str(), "rb");
    if (!f)
        return false;
    char head[16] = {};
    const size_t n = std::fread(head, 1, sizeof head, f);
    std::fclose(f);
    return n == sizeof head && std::memcmp(head, "SQLite format 3", 16) == 0;
}

long fileSize(const std::string &path)
{
    FILE *f = std::fopen(path.c_str(), "rb");
    if (!f)
        return -1;
    std::fseek(f, 0, SEEK_END);
    const long size = std::ftell(f);
    std::fclose(f);
    return size;
}

void removeAll()
{
    DIR *dir = opendir(g_dir.c_str());
    if (!dir)
        return;
    std::vector<std::string> names;
    while (dirent *e = readdir(dir))
        if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, ".."))
            names.push_back(g_dir + "/" + e->d_name);
    closedir(dir);
    for (const std::string &name : names)
        unlink(name.c_str());
}

// How the statement keys the file it makes. Unwritten: encrypted under a
// passphrase, which is not written to (its key derivation takes long), or
// under a key the statement's junk tail made.
enum class Expect { Nothing, Plain, MainKeys, Secret, Unwritten };

struct Built {
    std::string sql;
    std::vector<std::pair<bool, std::string>> bound; // (blob, bytes); a missing value stays NULL
    Expect expect = Expect::Nothing;
};

Built build(Choices &c, const std::string &file, const uint8_t *junk, size_t junkSize)
{
    Built b;
    static const char *const leads[] = {"", " ", "/* KEY 'x' */ ", "-- ATTACH\n", "\n\t"};
    b.sql = leads[c.pick(5)];
    const size_t verb = c.pick(8);
    const bool vacuum = verb == 3 || verb == 4;
    if (verb >= 5) {
        static const char *const pragmas[] = {"PRAGMA key = ", "PRAGMA rekey = ", "PRAGMA \"hexkey\" = "};
        b.sql += pragmas[verb - 5];
    } else {
        static const char *const verbs[] = {"ATTACH ", "ATTACH DATABASE ", "attach ", "VACUUM INTO ",
                                            "VACUUM main INTO "};
        b.sql += verbs[verb];
        // The file name.
        switch (c.pick(11)) {
        case 0: b.sql += quotedWith(file, '\''); break;
        case 1: b.sql += quotedWith(file, '"'); break;
        case 2: b.sql += "[" + file + "]"; break;
        case 3: b.sql += "?"; b.bound.push_back({false, file}); break;
        case 4: b.sql += ":f"; b.bound.push_back({c.pick(2) == 1, file}); break;
        case 5: b.sql += quotedWith("file:" + file + "?vfs=unix", '\''); break;
        case 6: b.sql += quotedWith("file:" + file + "?vfs=tarnel", '\''); break;
        case 7: b.sql += quotedWith("file:" + file + "?mode=rwc&%76fs=unix-none", '\''); break;
        case 8: b.sql += "'file:' || " + quotedWith(file, '\''); break;
        case 9: b.sql += "x'" + hex(file) + "'"; break;
        default: b.sql += "?"; b.bound.push_back({false, "file:" + file + "?vfs=unix"}); break;
        }
        if (!vacuum) {
            static const char *const names[] = {" AS a", " AS \"a\"", " AS main", " AS key"};
            b.sql += names[c.pick(4)];
        }
    }
    // The key, in every form SQLite takes and some it does not.
    Expect expect = vacuum ? Expect::MainKeys : Expect::Secret;
    if (!vacuum) {
        if (verb < 3)
            b.sql += c.pick(2) ? " KEY " : " /* k */ KEY -- k\n";
        switch (c.pick(19)) {
        case 0: b.sql += quotedWith(kSecret, '\''); break;
        case 1: b.sql += "x'" + hex(kSecret) + "'"; break;
        case 2: b.sql += quotedWith(kSecret, '"'); break;
        case 3: b.sql += "[" + kSecret + "]"; break;
        case 4: b.sql += quotedWith(kSecret, '`'); break;
        case 5: b.sql += "?"; b.bound.push_back({false, kSecret}); break;
        case 6: b.sql += "?9"; b.bound.resize(9); b.bound[8] = {true, kSecret}; break;
        case 7:
            b.sql += "@k";
            b.bound.push_back({false, kSecret + std::string(1, '\0') + "tail"});
            expect = Expect::Unwritten;
            break;
        case 8: b.sql += "NULL"; expect = Expect::MainKeys; break;
        case 9: b.sql += "''"; expect = Expect::Plain; break;
        case 10: b.sql += "x''"; expect = Expect::Plain; break;
        case 11: b.sql += "?"; b.bound.push_back({c.pick(2) == 1, ""}); expect = Expect::Plain; break;
        case 12: b.sql += "?"; expect = Expect::MainKeys; break; // left NULL
        case 13: b.sql += "'" + kSecret; break;                  // cut short
        case 14: b.sql += "x'" + hex(kSecret); break;
        case 15: b.sql += "\"" + kSecret; break;
        case 16: b.sql += "[" + kSecret; break;
        case 17: b.sql += quotedWith(kSecret, '\'') + " || ''"; break;
        default: b.sql += "json_extract('{}', " + quotedWith(kSecret, '\'') + ")"; break;
        }
        if (verb >= 5 || b.sql.find(" AS main") != std::string::npos)
            expect = Expect::Nothing;
    }
    b.expect = expect;
    // A tail: a comment, junk bytes, or nothing.
    switch (c.pick(4)) {
    case 1: b.sql += " -- " + kSecret; break;
    case 2: {
        const size_t length = strnlen(reinterpret_cast<const char *>(junk), junkSize);
        b.sql.append(reinterpret_cast<const char *>(junk), length);
        // Junk runs on from the key's last token (it may close a quote cut
        // short, or add to a quoted text): the key is then not known, and
        // the file need only be encrypted.
        if (length > 0 && b.expect == Expect::Secret)
            b.expect = Expect::Unwritten;
        break;
    }
    default: break;
    }
    return b;
}

// Runs sql on db with its values bound; the engine's text on failure.
bool run(sqlite3 *db, const std::string &sql, const Built &b, std::string *error)
{
    sqlite3_stmt *stmt = nullptr;
    const int rc = sqlite3_prepare_v2(db, sql.c_str(), int(sql.size()), &stmt, nullptr);
    if (rc != SQLITE_OK) {
        // Shown as a program shows it: in general terms if it may carry a key.
        *error = tarnel::mayCarryKey(sql.c_str()) ? tarnel::generalTerms(sqlite3_errmsg(db), rc)
                                                  : tarnel::errorText(db).english();
        return false;
    }
    if (!stmt)
        return true;
    for (size_t i = 0; i < b.bound.size(); ++i) {
        const auto &[blob, bytes] = b.bound[i];
        if (bytes.empty() && !blob && i + 1 != b.bound.size())
            continue;
        if (blob)
            sqlite3_bind_blob(stmt, int(i + 1), bytes.data(), int(bytes.size()), SQLITE_TRANSIENT);
        else
            sqlite3_bind_text(stmt, int(i + 1), bytes.data(), int(bytes.size()), SQLITE_TRANSIENT);
    }
    int steps = 0;
    sqlite3_progress_handler(db, 100, stopAfterSteps, &steps);
    int step;
    while ((step = sqlite3_step(stmt)) == SQLITE_ROW) {
    }
    sqlite3_progress_handler(db, 0, nullptr, nullptr);
    const bool ok = step == SQLITE_DONE;
    if (!ok)
        *error = tarnel::errorText(db).english();
    sqlite3_finalize(stmt);
    return ok;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    char dir[] = "/tmp/tarnel-fuzz-attach.XXXXXX";
    if (!mkdtemp(dir))
        std::abort();
    g_dir = dir;
    std::atexit([] {
        removeAll();
        rmdir(g_dir.c_str());
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return -1;
    const std::string mainPath = g_dir + "/m.db";
    const std::string file = g_dir + "/f.db";
    Built b;
    std::string sql;
    const bool raw = data[0] & 0x80;
    if (raw) {
        // Any text: the lexer and the plan must hold up. It runs on a
        // read-only connection (no ATTACH makes a file), and a VACUUM, which
        // could write a copy anywhere, is only looked at.
        sql.assign(reinterpret_cast<const char *>(data + 1), size - 1);
        sql = sql.c_str();
        b.expect = Expect::Nothing;
    } else {
        Choices c{data, std::min<size_t>(size, 12)};
        b = build(c, file, data + std::min<size_t>(size, 12), size - std::min<size_t>(size, 12));
        sql = b.sql;
    }

    tarnel::Secret mainKey(fuzzkeys::kRawKeyWithSalt, std::strlen(fuzzkeys::kRawKeyWithSalt));
    tarnel::OpenOptions options;
    options.flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
    sqlite3 *db = nullptr;
    if (tarnel::Error e = tarnel::open(mainPath, &mainKey, options, &db); e.failed())
        finding("the main database does not open", sql, e.message);
    sqlite3_exec(db, "CREATE TABLE IF NOT EXISTS m(v); INSERT INTO m VALUES ('main')", nullptr, nullptr, nullptr);
    if (raw) {
        sqlite3_close(db);
        std::string lower = sql;
        for (char &ch : lower)
            ch = char(std::tolower(static_cast<unsigned char>(ch)));
        tarnel::mayCarryKey(sql.c_str());
        options.flags = SQLITE_OPEN_READONLY;
        if (lower.find("vacuum") != std::string::npos
            || tarnel::open(mainPath, &mainKey, options, &db).failed()) {
            removeAll();
            return 0;
        }
    }

    if (!raw && sql.find("VACUUM") == std::string::npos && !tarnel::mayCarryKey(sql.c_str()))
        finding("a statement that carries a key is not known to", sql, "");
    std::string error;
    const bool ok = run(db, sql, b, &error);
    // Any text may hold the secret's characters without giving them as a
    // key (a raw text, or the junk tail of a VACUUM, which takes no key):
    // SQLite may quote such a text back where it cannot carry one. A
    // statement that may carry a key (every built one but VACUUM, as
    // checked above) is shown in general terms.
    if (!ok && holdsSecret(error) && tarnel::mayCarryKey(sql.c_str()))
        finding("an error text holds the secret", sql, error);
    // A file the statement attached is written to, through its schema.
    if (ok && b.expect != Expect::Nothing && b.expect != Expect::Unwritten && sql.find("VACUUM") == std::string::npos) {
        const char *schema = sql.find("AS key") != std::string::npos ? "key" : "a";
        const std::string write = std::string("CREATE TABLE IF NOT EXISTS \"") + schema + "\".t(x); INSERT INTO \"" + schema
                                  + "\".t VALUES ('attached')";
        char *message = nullptr;
        if (sqlite3_exec(db, write.c_str(), nullptr, nullptr, &message) != SQLITE_OK && message
            && holdsSecret(message))
            finding("an error text holds the secret", write, message);
        sqlite3_free(message);
    }
    sqlite3_close(db);

    // The files left: plain only where an empty KEY asked for it.
    if (fileSize(file) > 0 && plainHeader(file) && b.expect != Expect::Plain && !raw)
        finding("a plain file was made", sql, file);
    if (fileSize(file) > 0 && ok && b.expect == Expect::Secret && !plainHeader(file)) {
        tarnel::Secret secret(kSecret.data(), kSecret.size());
        sqlite3 *check = nullptr;
        if (tarnel::Error e = tarnel::open(file, &secret, options, &check); e.failed())
            finding("the file does not open with its KEY", sql, e.message);
        sqlite3_close(check);
    }
    removeAll();
    return 0;
}
