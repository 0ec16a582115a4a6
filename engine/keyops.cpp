// The key operations: encrypt, decrypt and re-key a database file.
//
// Each one holds the database exclusively through SQLite (which first
// recovers a hot journal or WAL, and then checkpoints the WAL so that the
// main file holds every committed page), writes the new database into a
// sibling file, checks it, and renames it over the old one.
//
// Pages are independent of each other, so decrypt, re-key and the encrypt
// of a file that already has the format's page size and reserve transform
// the file page by page on all cores, keeping it page-exact. Any other
// plain file is rebuilt by SQLite's VACUUM INTO, writing through the codec
// straight into the sibling file.
#include "tarnel.h"

#include "codec.h"
#include "connection.h"
#include "cores.h"
#include "replace.h"

#include <algorithm>
#include <atomic>
#include <future>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace tarnel {

namespace {

using namespace detail;

enum class Op { Encrypt, Decrypt, Rekey };

constexpr int kChunkBytes = 256 * 1024;
constexpr unsigned kMaxWorkers = 16;

const char *verbOf(Op op)
{
    switch (op) {
    case Op::Encrypt: return "encrypt";
    case Op::Decrypt: return "decrypt";
    case Op::Rekey: return "re-key";
    }
    return "";
}

Error refuse(Op op, const std::string &path, int code, const std::string &why)
{
    return Error{code, std::string("cannot ") + verbOf(op) + " " + path + ": " + why};
}

// The database being replaced, held exclusively from open() until close().
class Source {
public:
    ~Source()
    {
        if (db)
            sqlite3_close(db);
    }

    Error open(const Target &target, const std::string &shownPath, Op op, const KeySource &key,
               int busyTimeoutMs)
    {
        m_op = op;
        m_path = shownPath;
        if (op != Op::Encrypt && target.st.st_size == 0)
            return refuse(op, m_path, SQLITE_NOTADB, "the file is empty, not an encrypted database");
        if (Error e = openConnection(target.path, key, SQLITE_OPEN_READWRITE, busyTimeoutMs, &db, &keys))
            return explain(e);
        // Exclusive locking mode keeps the lock after the transaction, until
        // the connection closes; in WAL mode it also keeps the WAL index
        // private, so no other connection can write behind our back.
        Error e = exec(db, "PRAGMA locking_mode=EXCLUSIVE");
        if (!e)
            e = exec(db, "BEGIN EXCLUSIVE");
        if (!e)
            e = prove(db);
        if (!e)
            e = queryInt(db, "PRAGMA page_size", &pageSize);
        if (!e) {
            int query = -1;
            sqlite3_file_control(db, "main", SQLITE_FCNTL_RESERVE_BYTES, &query);
            reserve = query;
            e = exec(db, "COMMIT");
        }
        std::string mode;
        if (!e)
            e = queryText(db, "PRAGMA journal_mode", &mode);
        wal = mode == "wal";
        if (!e && wal) {
            int64_t busy = 0;
            e = queryInt(db, "PRAGMA wal_checkpoint(TRUNCATE)", &busy);
            if (!e && busy)
                e = Error{SQLITE_BUSY, "database is locked"};
        }
        if (!e)
            e = queryInt(db, "PRAGMA page_count", &pageCount);
        if (e)
            return explain(e);
        raw = fileInfo(db).raw;
        return Error{};
    }

    // Closes the connection after the rename. SQLite sees that the file
    // has moved and neither checkpoints nor removes the WAL by name; the
    // persistent WAL setting makes sure of the latter, as the name now
    // belongs to the new database.
    void close()
    {
        if (wal) {
            int persist = 1;
            sqlite3_file_control(db, "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
        }
        sqlite3_close(db);
        db = nullptr;
    }

    // Overwrites page 1 of the file the connection holds with zeros, which
    // neither SQLite nor the codec accepts as a first page.
    void retire()
    {
        std::vector<uint8_t> zeros(size_t(pageSize > 0 ? pageSize : 4096));
        raw->pMethods->xWrite(raw, zeros.data(), int(zeros.size()), 0);
    }

    sqlite3 *db = nullptr;
    KeysPtr keys;
    sqlite3_file *raw = nullptr;
    bool wal = false;
    int64_t pageSize = 0;
    int64_t pageCount = 0;
    int reserve = 0;

private:
    Error explain(const Error &e) const
    {
        const int primary = e.code & 0xff;
        if (primary == SQLITE_BUSY || primary == SQLITE_LOCKED)
            return refuse(m_op, m_path, e.code, "the database is locked by another connection");
        if (primary == SQLITE_NOTADB) {
            if (m_op == Op::Encrypt)
                return refuse(m_op, m_path, e.code, "not a plain SQLite database (it may be encrypted already)");
            const vfs::FileInfo info = fileInfo(db);
            if (info.state == vfs::KeyState::NotEncrypted)
                return refuse(m_op, m_path, e.code, "the database is not encrypted");
            return refuse(m_op, m_path, e.code, "wrong password, or the file is not an encrypted database");
        }
        return refuse(m_op, m_path, e.code, e.message);
    }

    Op m_op = Op::Encrypt;
    std::string m_path;
};

// Where this SQLite keeps its lock bytes: 1 GiB into the file, unless a
// test has moved them.
int64_t lockBytesOffset()
{
    const int offset = sqlite3_test_control(SQLITE_TESTCTRL_PENDING_BYTE, 0);
    return offset > 0 ? offset : int64_t(0x40000000);
}

// Whether the path is the file's only name: then the rename leaves the old
// file without one.
bool onlyName(const Target &target)
{
    struct stat st {};
    return lstat(target.path.c_str(), &st) == 0 && st.st_ino == target.st.st_ino
           && st.st_dev == target.st.st_dev && st.st_nlink == 1;
}

// Passes every page of the source through the codecs into the sibling
// file: decrypted with `from` if given, encrypted with `to` if given.
Error transformPages(Op op, Source &src, SiblingFile &out, const KeysPtr &from, const KeysPtr &to,
                     const std::string &path)
{
    const int P = int(src.pageSize);
    const int64_t pages = src.pageCount;
    // The page that holds SQLite's lock bytes (1 GiB into the file) is never
    // used or written by SQLite: it is not encrypted, and stays zeros.
    const uint32_t lockPage = uint32_t(lockBytesOffset() / P + 1);
    if (Error e = out.reserve(pages * P))
        return e;
    const int64_t chunkPages = std::max<int64_t>(1, kChunkBytes / P);
    const int64_t chunks = (pages + chunkPages - 1) / chunkPages;
    const unsigned cores = usableCores();
    const unsigned workers = unsigned(std::min<int64_t>(chunks, std::min(cores, kMaxWorkers)));

    std::atomic<int64_t> next{0};
    std::atomic<bool> failed{false};
    std::mutex errorMutex;
    Error firstError;
    auto setError = [&](Error e) {
        std::lock_guard<std::mutex> lock(errorMutex);
        if (!failed.exchange(true))
            firstError = std::move(e);
    };

    auto work = [&] {
        std::unique_ptr<PageCodec> dec = from ? std::make_unique<PageCodec>(from) : nullptr;
        std::unique_ptr<PageCodec> enc = to ? std::make_unique<PageCodec>(to) : nullptr;
        if ((dec && !dec->ok()) || (enc && !enc->ok())) {
            setError(refuse(op, path, SQLITE_NOMEM, "the cipher cannot be set up"));
            return;
        }
        std::vector<uint8_t> in(size_t(chunkPages * P)), mid(in.size()), res(in.size());
        for (int64_t c = next++; c < chunks && !failed; c = next++) {
            const int64_t first = c * chunkPages;
            const int64_t count = std::min(chunkPages, pages - first);
            const int bytes = int(count * P);
            const int64_t offset = first * P;
            const int rc = src.raw->pMethods->xRead(src.raw, in.data(), bytes, offset);
            if (rc != SQLITE_OK) {
                setError(refuse(op, path, rc, rc == SQLITE_IOERR_SHORT_READ
                                                   ? "the file is shorter than its header says"
                                                   : sqlite3_errstr(rc)));
                return;
            }
            for (int64_t k = 0; k < count; ++k) {
                const uint32_t pgno = uint32_t(first + k + 1);
                const size_t at = size_t(k * P);
                if (pgno == lockPage) {
                    std::memset(res.data() + at, 0, size_t(P));
                    continue;
                }
                const uint8_t *plain = in.data() + at;
                if (dec) {
                    if (!dec->decrypt(pgno, plain, mid.data() + at)) {
                        setError(refuse(op, path, SQLITE_CORRUPT,
                                        "page " + std::to_string(pgno)
                                            + " failed authentication: the file is damaged or was altered"));
                        return;
                    }
                    plain = mid.data() + at;
                }
                if (enc) {
                    if (!enc->encrypt(pgno, plain, res.data() + at)) {
                        setError(refuse(op, path, SQLITE_IOERR, "the cipher failed"));
                        return;
                    }
                } else if (plain != res.data() + at) {
                    std::memcpy(res.data() + at, plain, size_t(P));
                }
            }
            if (Error e = out.writeAt(res.data(), size_t(bytes), offset)) {
                setError(std::move(e));
                return;
            }
        }
    };

    std::vector<std::thread> threads;
    for (unsigned i = 1; i < workers; ++i)
        threads.emplace_back(work);
    work();
    for (auto &t : threads)
        t.join();
    return failed ? firstError : Error{};
}

// Rebuilds the plain source into the sibling file with the format's page
// size and reserve, encrypting as SQLite writes.
Error vacuumInto(Op op, Source &src, SiblingFile &out, const std::shared_future<KeysPtr> &to,
                 const Profile &profile, const std::string &path)
{
    const std::string pageSize = "PRAGMA page_size=" + std::to_string(profile.pageSize);
    if (Error e = exec(src.db, pageSize.c_str()))
        return refuse(op, path, e.code, e.message);
    int reserve = profile.reserve;
    sqlite3_file_control(src.db, "main", SQLITE_FCNTL_RESERVE_BYTES, &reserve);
    // VACUUM INTO flushes its output as the source is set to; the sibling
    // file is flushed once, when it is complete.
    if (Error e = exec(src.db, "PRAGMA synchronous=OFF"))
        return refuse(op, path, e.code, e.message);

    // The keys may still be being derived: SQLite builds the pages meanwhile.
    vfs::KeyRequest request(vfs::fullPathname(out.path()));
    request.keysLater = to;
    request.profile = profile.id;
    request.writeBehind = true;
    sqlite3_stmt *stmt = nullptr;
    int rc = sqlite3_prepare_v2(src.db, "VACUUM INTO ?1", -1, &stmt, nullptr);
    if (rc == SQLITE_OK)
        rc = sqlite3_bind_text(stmt, 1, out.path().c_str(), -1, SQLITE_TRANSIENT);
    if (rc == SQLITE_OK)
        rc = sqlite3_step(stmt);
    Error e = rc == SQLITE_DONE ? Error{} : refuse(op, path, rc, errorText(src.db));
    sqlite3_finalize(stmt);
    if (!e && !request.matched)
        e = refuse(op, path, SQLITE_INTERNAL, "the new file was not opened through the cipher");
    if ((e.code & 0xff) == SQLITE_FULL)
        e = refuse(op, path, e.code, "no space left on the device for the new copy of the database");
    return e;
}

// Opens the new file as its users will, and puts it in WAL mode if the
// old one was: the journal mode is part of the database.
Error checkResult(Op op, const std::string &file, const KeysPtr &keys, bool wal, int64_t minPages,
                  const std::string &path)
{
    sqlite3 *db = nullptr;
    Error e = keys ? open(file, keys, OpenOptions{}, &db) : open(file, nullptr, OpenOptions{}, &db);
    std::string mode;
    int64_t pages = 0;
    if (!e)
        e = queryText(db, "PRAGMA journal_mode", &mode);
    if (!e && wal && mode != "wal")
        e = exec(db, "PRAGMA journal_mode=WAL");
    if (!e)
        e = queryInt(db, "PRAGMA page_count", &pages);
    if (!e && pages < minPages)
        e = Error{SQLITE_CORRUPT, "the new file is incomplete"};
    sqlite3_close(db);
    return e ? refuse(op, path, e.code, "the new file does not read back: " + e.message) : Error{};
}

Error run(Op op, const std::string &userPath, const KeySource &oldKey, const Secret *newSecret,
          const OperationOptions &options, KeysPtr *keysOut)
{
    if (int rc = vfs::ensureRegistered())
        return Error{rc, "the cipher VFS cannot be registered"};
    Target target;
    if (Error e = resolveTarget(userPath, verbOf(op), &target))
        return e;
    const std::string &path = userPath; // errors name the file as the caller did

    // The new key is derived while the old one is: a re-key keeps the
    // profile, which the file's size already tells unless a page count
    // happens to fit both (then the guess may have to be redone).
    std::shared_future<KeysPtr> derivation;
    ProfileId guess = ProfileId::V4;
    if (newSecret) {
        if (op == Op::Rekey)
            guess = oldKey.keys ? oldKey.keys->profile().id
                    : target.st.st_size % Profile::get(ProfileId::V4).pageSize ? ProfileId::V3
                                                                               : ProfileId::V4;
        derivation = std::async(std::launch::async, [newSecret, guess] {
                         return Keys::deriveNew(*newSecret, Profile::get(guess));
                     }).share();
    }

    Source src;
    if (Error e = src.open(target, path, op, oldKey, options.busyTimeoutMs))
        return e;

    // A plain file whose pages lack the format's size or reserve is rebuilt
    // by SQLite, which can start before the new keys are derived.
    const Profile &newProfile = Profile::get(guess);
    const bool rebuild = op == Op::Encrypt
                         && (src.pageSize != newProfile.pageSize || src.reserve != newProfile.reserve
                             || src.pageCount == 0);
    KeysPtr newKeys;
    if (newSecret && !rebuild) {
        newKeys = derivation.get();
        if (newKeys && op == Op::Rekey && newKeys->profile().id != src.keys->profile().id)
            newKeys = Keys::deriveNew(*newSecret, src.keys->profile());
        if (!newKeys)
            return refuse(op, path, SQLITE_NOMEM, "the key cannot be derived");
    }

    SiblingFile out;
    if (Error e = out.create(target, path, verbOf(op)))
        return e;
    out.startWriteback();
    Error e;
    if (rebuild) {
        e = vacuumInto(op, src, out, derivation, newProfile, path);
        newKeys = derivation.get();
        if (!e && !newKeys)
            e = refuse(op, path, SQLITE_NOMEM, "the key cannot be derived");
    } else {
        e = transformPages(op, src, out, op == Op::Encrypt ? nullptr : src.keys, newKeys, path);
    }
    if (!e)
        e = out.finish();
    if (!e)
        e = checkResult(op, out.path(), newKeys, src.wal, src.pageCount ? 1 : 0, path);
    if (e)
        return e;

    // Held exclusively, the old file has no hot journal, and no other
    // connection has its WAL or WAL index open (a WAL connection holds a
    // shared lock for as long as it has them): the side files hold nothing
    // and their names are freed for the new database. A journal left by the
    // journal mode would hold old pages beside it.
    unlink(journalPath(target.path).c_str());
    if (src.wal) {
        unlink(walPath(target.path).c_str());
        unlink(shmPath(target.path).c_str());
    }
    const bool lastName = onlyName(target);
    if (Error commit = out.commit())
        return commit;
    // A connection of another process may be waiting for the old file's
    // lock, with the old file open. Once the lock is free it would go on
    // with the old file's pages and the new file's side files (by name),
    // committing into a file nobody will read, or into the new file's WAL.
    // The old file, now without a name, is made unreadable first: such a
    // connection fails on its first page instead.
    if (lastName)
        src.retire();
    src.close();
    if (keysOut)
        *keysOut = newKeys;
    return Error{};
}

} // namespace

Error encryptFile(const std::string &path, const Secret &secret, const OperationOptions &options,
                  KeysPtr *keys)
{
    return run(Op::Encrypt, path, KeySource{}, &secret, options, keys);
}

Error decryptFile(const std::string &path, const Secret &secret, const OperationOptions &options)
{
    KeySource key;
    key.secret = &secret;
    return run(Op::Decrypt, path, key, nullptr, options, nullptr);
}

Error rekeyFile(const std::string &path, const Secret &oldSecret, const Secret &newSecret,
                const OperationOptions &options, KeysPtr *keys)
{
    KeySource key;
    key.secret = &oldSecret;
    return run(Op::Rekey, path, key, &newSecret, options, keys);
}

Error rekeyFile(const std::string &path, const KeysPtr &oldKeys, const Secret &newSecret,
                const OperationOptions &options, KeysPtr *keys)
{
    KeySource key;
    key.keys = oldKeys;
    return run(Op::Rekey, path, key, &newSecret, options, keys);
}

} // namespace tarnel
