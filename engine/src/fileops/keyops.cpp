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
// straight into the sibling file; so is a file that migrates to version 4
// (its page size and reserve change).
#include "fileops/keyops.h"

#include "base/boundary.h"
#include "base/workers.h"
#include "fileops/replace.h"
#include "format/codec.h"
#include "format/keyshare.h"
#include "format/layout.h"
#include "sql/connection.h"
#include "sql/queries.h"
#include "vfs/controls.h"
#include "vfs/handover.h"
#include "vfs/vfs.h"

#include <tarnel/keyops.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <cstring>
#include <memory>
#include <mutex>

namespace tarnel {

namespace {

using namespace detail;

enum class Op { Encrypt, Decrypt, Rekey, Migrate };

// The frame of an operation's errors: "cannot <verb> <path>: <reason>".
TextSource frameOf(Op op)
{
    switch (op) {
    case Op::Encrypt: return TARNEL_TEXT("tarnel", "cannot encrypt %1: %2");
    case Op::Decrypt: return TARNEL_TEXT("tarnel", "cannot decrypt %1: %2");
    case Op::Migrate: return TARNEL_TEXT("tarnel", "cannot migrate %1 to version 4: %2");
    case Op::Rekey: break;
    }
    return TARNEL_TEXT("tarnel", "cannot re-key %1: %2");
}

// What the operation says once the file is replaced, when its directory
// cannot be flushed.
TextSource doneButUnflushedOf(Op op)
{
    switch (op) {
    case Op::Encrypt:
        return TARNEL_TEXT("tarnel", "the file was encrypted, but flushing its directory failed (%1), so a crash "
                                     "may still bring back the old file");
    case Op::Decrypt:
        return TARNEL_TEXT("tarnel", "the file was decrypted, but flushing its directory failed (%1), so a crash "
                                     "may still bring back the old file");
    case Op::Migrate:
        return TARNEL_TEXT("tarnel", "the file was migrated to version 4, but flushing its directory failed (%1), "
                                     "so a crash may still bring back the old file");
    case Op::Rekey: break;
    }
    return TARNEL_TEXT("tarnel", "the file was re-keyed, but flushing its directory failed (%1), so a crash may "
                                 "still bring back the old file");
}

Error refuse(Op op, const std::string &path, int code, Text why)
{
    return Error{code, Text(frameOf(op), {path, std::move(why)})};
}

// The database being replaced, held exclusively from open() until close().
class Source {
public:
    Error open(const Target &target, const std::string &shownPath, Op op, const KeySource &key,
               int busyTimeoutMs)
    {
        m_op = op;
        m_path = shownPath;
        if (op != Op::Encrypt && target.size == 0)
            return refuse(op, m_path, SQLITE_NOTADB,
                          TARNEL_TEXT("tarnel", "the file is empty, not an encrypted database"));
        // SQLite takes a file shorter than its smallest page for an empty
        // database, and would write one over it.
        if (target.size > 0 && target.size < kMinPageSize)
            return refuse(op, m_path, SQLITE_NOTADB,
                          Text(TARNEL_TEXT("tarnel", "the file is too short to be a database (%1 bytes)"),
                               {std::to_string(target.size)}));
        sqlite3 *opened = nullptr;
        Error opening = openConnection(target.path, key, SQLITE_OPEN_READWRITE, busyTimeoutMs, &opened, &keys);
        db.reset(opened);
        if (opening.failed())
            return explain(opening);
        // The file SQLite opened must be the one the operation resolved.
        if (Error e = confirmOpened(target, fileInfo(db.get()).raw, frameOf(op), m_path); e.failed())
            return e;
        // Exclusive locking mode keeps the lock after the transaction, until
        // the connection closes; in WAL mode it also keeps the WAL index
        // private, so no other connection can write behind our back.
        Error e = exec(db.get(), "PRAGMA locking_mode=EXCLUSIVE");
        if (e.ok())
            e = exec(db.get(), "BEGIN EXCLUSIVE");
        if (e.ok())
            e = prove(db.get());
        if (e.ok())
            e = queryInt(db.get(), "PRAGMA page_size", &pageSize);
        if (e.ok()) {
            int query = -1;
            sqlite3_file_control(db.get(), "main", SQLITE_FCNTL_RESERVE_BYTES, &query);
            reserve = query;
            e = exec(db.get(), "COMMIT");
        }
        std::string mode;
        if (e.ok())
            e = queryText(db.get(), "PRAGMA journal_mode", &mode);
        wal = mode == "wal";
        if (e.ok() && wal) {
            int64_t busy = 0;
            e = queryInt(db.get(), "PRAGMA wal_checkpoint(TRUNCATE)", &busy);
            if (e.ok() && busy)
                e = Error{SQLITE_BUSY, std::string("database is locked")}; // SQLite's words
        }
        if (e.ok())
            e = queryInt(db.get(), "PRAGMA page_count", &pageCount);
        if (e.failed())
            return explain(e);
        raw = fileInfo(db.get()).raw;
        // A file cut short reads as zeros past its end: refused rather than
        // carried over as damaged pages.
        sqlite3_int64 size = 0;
        if (raw->pMethods->xFileSize(raw, &size) != SQLITE_OK)
            return refuse(op, m_path, SQLITE_IOERR, TARNEL_TEXT("tarnel", "the size of the file cannot be read"));
        if (size < pageCount * pageSize)
            return refuse(op, m_path, SQLITE_CORRUPT,
                          texts::kShorterThanHeader);
        return Error{};
    }

    // Closes the connection. After the rename SQLite sees that the file
    // has moved and neither checkpoints nor removes the WAL by name; the
    // persistent WAL setting makes sure of the latter, as the name now
    // belongs to the new database. Before the rename (where the system
    // cannot replace an open file) the names are still the old file's, and
    // SQLite removes its emptied WAL as on any close.
    void close(bool afterRename)
    {
        if (wal && afterRename) {
            int persist = 1;
            sqlite3_file_control(db.get(), "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
        }
        // Its last close frees the old file: the file system's work, which
        // the operation waits for here rather than hand it to anyone.
        db.reset();
    }

    // Overwrites page 1 of the file the connection holds with zeros, which
    // neither SQLite nor the codec accepts as a first page.
    void retire() noexcept
    {
        static const uint8_t zeros[kMaxPageSize] = {};
        raw->pMethods->xWrite(raw, zeros, int(pageSize > 0 && pageSize <= kMaxPageSize ? pageSize : kV4PageSize), 0);
    }

    DbHandle db;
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
            return refuse(m_op, m_path, e.code, texts::kLocked);
        if (primary == SQLITE_NOTADB) {
            if (m_op == Op::Encrypt)
                return refuse(m_op, m_path, e.code,
                              TARNEL_TEXT("tarnel", "not a plain SQLite database (it may be encrypted already)"));
            const vfs::FileInfo info = fileInfo(db.get());
            if (info.state == vfs::KeyState::NotEncrypted)
                return refuse(m_op, m_path, e.code, texts::kNotEncrypted);
            return refuse(m_op, m_path, e.code,
                          texts::kWrongPassword);
        }
        return refuse(m_op, m_path, e.code, e.text);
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

// Passes every page of the source through the codecs into the sibling
// file: decrypted with `from` if given, encrypted with `to` if given. The
// pages are cut into chunks that workers take in turn, one worker on this
// thread and the others on threads of their own.
class PageTransform {
public:
    // The keys and the path are kept as copies: the transform outlives no
    // argument, but owns what it reads from its threads.
    PageTransform(Op op, Source &src, SiblingFile &out, KeysPtr from, KeysPtr to, std::string path)
        : m_op(op)
        , m_src(src)
        , m_out(out)
        , m_from(std::move(from))
        , m_to(std::move(to))
        , m_path(std::move(path))
        , m_pageSize(int(src.pageSize))
        , m_pages(src.pageCount)
        , m_lockPage(lockPageOf(int(src.pageSize)))
        , m_chunkPages(pagesPerWork(int(src.pageSize)))
        , m_chunks(chunkCount(src.pageCount, pagesPerWork(int(src.pageSize))))
    {
    }

    Error run()
    {
        if (Error e = m_out.reserve(m_pages * m_pageSize); e.failed())
            return e;
        setUpCrew();
        if (m_crew.empty())
            return failure(SQLITE_NOMEM, texts::kOutOfMemory);
        runCrew();
        if (m_failed && m_firstError.ok())
            return failure(m_thrown, m_thrown == SQLITE_NOMEM ? texts::kOutOfMemory
                                                              : TARNEL_TEXT("tarnel", "a worker failed"));
        return m_failed ? m_firstError : Error{};
    }

private:
    // The page that holds SQLite's lock bytes (1 GiB into the file) is
    // never used or written by SQLite: it is not encrypted, and stays
    // zeros.
    static uint32_t lockPageOf(int pageSize) { return uint32_t(lockBytesOffset() / pageSize + 1); }
    static int64_t chunkCount(int64_t pages, int64_t chunkPages) { return (pages + chunkPages - 1) / chunkPages; }

    // Each worker's codecs and buffers.
    struct Worker {
        std::unique_ptr<PageCodec> dec, enc;
        std::unique_ptr<uint8_t[]> in, mid, res;
    };

    // Allocates each worker's codecs and buffers before any thread starts:
    // short of memory, fewer workers. The buffers are left uninitialised:
    // their pages are first touched by the worker's own thread.
    void setUpCrew()
    {
        const size_t chunkBytes = size_t(m_chunkPages * m_pageSize);
        m_crew.populate(workerCount(m_chunks), [&] {
            auto w = std::make_unique<Worker>();
            w->dec = m_from ? std::make_unique<PageCodec>(m_from) : nullptr;
            w->enc = m_to ? std::make_unique<PageCodec>(m_to) : nullptr;
            w->in.reset(new uint8_t[chunkBytes]);
            if (m_from && m_to)
                w->mid.reset(new uint8_t[chunkBytes]);
            w->res.reset(new uint8_t[chunkBytes]);
            return w;
        });
    }

    // Runs the crew, as many threads as the system gives, this one
    // included; returns once every worker is done.
    void runCrew()
    {
        // A worker's entry: what it throws (an allocation) ends its part and
        // fails the transform with the code alone; run() makes the text.
        auto work = [this](Worker &w) noexcept {
            detail::threadWall([&] { transformChunks(w); }, [&](int code) {
                m_thrown = code;
                m_failed = true;
            });
        };
        m_crew.start(1, work);
        work(m_crew[0]);
        m_crew.join();
    }

    // One worker's part: chunks taken in turn until none is left or one
    // of the crew has failed.
    void transformChunks(Worker &w)
    {
        if ((w.dec && !w.dec->ok()) || (w.enc && !w.enc->ok())) {
            setError(failure(SQLITE_NOMEM, TARNEL_TEXT("tarnel", "the cipher cannot be set up")));
            return;
        }
        for (int64_t c = m_next++; c < m_chunks && !m_failed; c = m_next++) {
            if (Error e = transformChunk(w, c); e.failed()) {
                setError(std::move(e));
                return;
            }
        }
    }

    // Reads chunk c of the source, passes it through the codecs and writes
    // it at its place in the sibling file.
    Error transformChunk(Worker &w, int64_t c)
    {
        const int P = m_pageSize;
        uint8_t *in = w.in.get(), *res = w.res.get();
        const int64_t first = c * m_chunkPages;
        const int64_t count = std::min(m_chunkPages, m_pages - first);
        const int bytes = int(count * P);
        const int64_t offset = first * P;
        const int rc = m_src.raw->pMethods->xRead(m_src.raw, in, bytes, offset);
        if (rc != SQLITE_OK)
            return failure(rc, rc == SQLITE_IOERR_SHORT_READ ? Text(texts::kShorterThanHeader)
                                                             : Text(sqlite3_errstr(rc)));
        // Decrypted into mid (or res, when nothing is encrypted after).
        const uint8_t *plain = in;
        if (w.dec) {
            uint8_t *into = w.enc ? w.mid.get() : res;
            if (Error e = decryptPages(*w.dec, first, count, in, into); e.failed())
                return e;
            plain = into;
        }
        if (w.enc) {
            if (Error e = encryptPages(*w.enc, first, count, plain, res); e.failed())
                return e;
        }
        if (first < m_lockPage && m_lockPage <= first + count)
            std::memset(res + size_t((m_lockPage - 1 - first) * P), 0, size_t(P));
        return m_out.writeAt(res, size_t(bytes), offset);
    }

    // Calls run(k, n) for each run [k, k + n) of the count pages from page
    // first + 1 on that leaves the lock page out; the first error ends it.
    template <typename Run>
    Error forEachRun(int64_t first, int64_t count, Run &&run) const
    {
        for (int64_t k = 0; k < count;) {
            int64_t end = k;
            while (end < count && uint32_t(first + end + 1) != m_lockPage)
                ++end;
            if (end > k) {
                if (Error e = run(k, int(end - k)); e.failed())
                    return e;
            }
            k = end + 1;
        }
        return Error{};
    }

    // Decrypts count pages from page first + 1 on, in runs of pages around
    // the lock page.
    Error decryptPages(PageCodec &dec, int64_t first, int64_t count, const uint8_t *in, uint8_t *into) const
    {
        const size_t P = size_t(m_pageSize);
        return forEachRun(first, count, [&](int64_t k, int n) {
            const int done = dec.decryptRun(uint32_t(first + k + 1), n, in + size_t(k) * P, into + size_t(k) * P);
            return done < n ? failure(SQLITE_CORRUPT, Text(texts::kPageFailed, {std::to_string(first + k + done + 1)}))
                            : Error{};
        });
    }

    // Encrypts count pages from page first + 1 on, in runs of pages around
    // the lock page.
    Error encryptPages(PageCodec &enc, int64_t first, int64_t count, const uint8_t *plain, uint8_t *res) const
    {
        const size_t P = size_t(m_pageSize);
        return forEachRun(first, count, [&](int64_t k, int n) {
            return enc.encryptRun(uint32_t(first + k + 1), n, plain + size_t(k) * P, res + size_t(k) * P)
                       ? Error{}
                       : failure(SQLITE_IOERR, texts::cipherFailure());
        });
    }

    Error failure(int code, Text why) const { return refuse(m_op, m_path, code, std::move(why)); }

    // The first error of the crew is the transform's.
    void setError(Error e)
    {
        std::lock_guard<std::mutex> lock(m_errorMutex);
        if (!m_failed.exchange(true))
            m_firstError = std::move(e);
    }

    const Op m_op;
    Source &m_src;
    SiblingFile &m_out;
    const KeysPtr m_from;
    const KeysPtr m_to;
    const std::string m_path;
    const int m_pageSize;
    const int64_t m_pages;
    const uint32_t m_lockPage;
    const int64_t m_chunkPages;
    const int64_t m_chunks;
    WorkerPool<Worker> m_crew;
    std::atomic<int64_t> m_next{0}; // the next chunk to take
    std::atomic<bool> m_failed{false};
    std::mutex m_errorMutex;
    Error m_firstError;
    std::atomic<int> m_thrown{SQLITE_OK}; // the code of what a worker threw
};

Error transformPages(Op op, Source &src, SiblingFile &out, const KeysPtr &from, const KeysPtr &to,
                     const std::string &path)
{
    return PageTransform(op, src, out, from, to, path).run();
}

// Rebuilds the plain source into the sibling file with the format's page
// size and reserve, encrypting as SQLite writes.
Error rebuildByVacuumInto(Op op, Source &src, SiblingFile &out, const std::shared_future<KeysPtr> &to,
                 const CipherOptions &told, const std::string &path)
{
    const CipherSettings profile = told.forNewFile();
    const std::string pageSize = "PRAGMA page_size=" + std::to_string(profile.pageSize);
    if (Error e = exec(src.db.get(), pageSize.c_str()); e.failed())
        return refuse(op, path, e.code, e.text);
    int reserve = profile.reserve;
    sqlite3_file_control(src.db.get(), "main", SQLITE_FCNTL_RESERVE_BYTES, &reserve);
    // VACUUM INTO flushes its output as the source is set to: not at all,
    // as the sibling file is flushed by the operation (SiblingFile).
    if (Error e = exec(src.db.get(), "PRAGMA synchronous=OFF"); e.failed())
        return refuse(op, path, e.code, e.text);

    // The keys may still be being derived: SQLite builds the pages meanwhile.
    vfs::KeyRequest request(vfs::fullPathname(out.path()));
    request.keysLater = to;
    request.cipher = told;
    request.writeBehind = true;
    const vfs::RequestScope handedOver(request);
    sqlite3_stmt *prepared = nullptr;
    int rc = sqlite3_prepare_v2(src.db.get(), "VACUUM INTO ?1", -1, &prepared, nullptr);
    StmtHandle stmt(prepared);
    if (rc == SQLITE_OK)
        rc = sqlite3_bind_text(prepared, 1, out.path().c_str(), -1, SQLITE_TRANSIENT);
    if (rc == SQLITE_OK)
        rc = sqlite3_step(prepared);
    Error e = rc == SQLITE_DONE ? Error{} : refuse(op, path, rc, errorText(src.db.get()));
    stmt.reset();
    if (e.ok() && !request.matched)
        e = refuse(op, path, SQLITE_INTERNAL,
                   TARNEL_TEXT("tarnel", "the new file was not opened through the cipher"));
    if ((e.code & 0xff) == SQLITE_FULL)
        e = refuse(op, path, e.code, kNoSpaceForNewFile);
    // SQLite's "disk I/O error" does not say why its write failed (the
    // workers wrote the pages, on threads of their own). One byte written
    // again into the new file, which is dropped anyway, finds the system's
    // reason, in the words the other operations use for their writes.
    if (e.code == SQLITE_IOERR_WRITE) {
        const char zero = 0;
        if (Error again = out.writeAt(&zero, 1, 0); again.failed())
            e = again;
    }
    return e;
}

// Puts the new file in WAL mode if the old one was: the journal mode is
// part of the database.
Error keepWalMode(sqlite3 *db, bool wal)
{
    std::string mode;
    Error e = queryText(db, "PRAGMA journal_mode", &mode);
    if (e.ok() && wal && mode != "wal")
        e = exec(db, "PRAGMA journal_mode=WAL");
    return e;
}

// Opens the new file as its users will, gives it the old file's journal
// mode (keepWalMode), and checks that it reads back with at least
// minPages pages.
Error setJournalModeAndCheck(Op op, const std::string &file, const KeysPtr &keys, bool wal, int64_t minPages,
                             const std::string &path)
{
    KeySource key;
    key.keys = keys;
    sqlite3 *opened = nullptr;
    Error e = openProven(file, key, OpenOptions{}, &opened, nullptr);
    DbHandle db(opened);
    int64_t pages = 0;
    if (e.ok())
        e = keepWalMode(opened, wal);
    if (e.ok())
        e = queryInt(opened, "PRAGMA page_count", &pages);
    if (e.ok() && pages < minPages)
        e = Error{SQLITE_CORRUPT, TARNEL_TEXT("tarnel", "the new file is incomplete")};
    db.reset();
    return e.failed()
               ? refuse(op, path, e.code, Text(TARNEL_TEXT("tarnel", "the new file does not read back: %1"), {e.text}))
               : Error{};
}

// The profile a file to be re-keyed most likely has, before it is read:
// its keys' or the settings told, else version 4's when the size is a
// multiple of its page size and version 3's when not. A wrong guess costs
// a second derivation (rekeyedKeys), never a wrong key.
CipherSettings likelyProfile(const KeySource &oldKey, int64_t fileSize)
{
    if (oldKey.keys)
        return oldKey.keys->profile();
    if (!oldKey.cipher.empty())
        return oldKey.cipher.forNewFile();
    return CipherSettings::get(fileSize % kV4PageSize ? ProfileId::V3 : ProfileId::V4);
}

// A re-key keeps the file's settings, page size and reserve as they are,
// and the salt of a file that keeps it outside (its owner has it there):
// the keys derived ahead are used where their derivation fits.
KeysPtr rekeyedKeys(const Secret &newSecret, const KeysPtr &ahead, const KeysPtr &old)
{
    const CipherSettings &profile = old->profile();
    if (profile.plaintextHeaderSize > 0)
        return Keys::derive(newSecret, profile, old->salt());
    if (ahead->profile() == profile)
        return ahead;
    if (ahead->profile().kdfAlgorithm == profile.kdfAlgorithm && ahead->profile().kdfIterations == profile.kdfIterations)
        return ahead->withProfile(profile);
    return Keys::deriveNew(newSecret, profile);
}

// The new keys, derived on a thread of their own while the old file is
// opened and read; without a thread for it, or when it fails, they are
// derived by whoever asks for them. They come through a future: encrypt's
// rebuild starts before they are there.
class KeysAhead {
public:
    KeysAhead() : m_future(m_promise.get_future().share()) {}
    // The thread is joined before the promise it fulfils goes.
    ~KeysAhead() { m_thread.join(); }
    KeysAhead(const KeysAhead &) = delete;
    KeysAhead &operator=(const KeysAhead &) = delete;

    // Starts deriving keys of the given profile from secret, which must
    // outlive this object.
    void start(const Secret &secret, const CipherSettings &profile)
    {
        m_secret = &secret;
        m_profile = profile;
        const bool started = m_thread.start([this]() noexcept {
            KeysPtr keys;
            detail::threadWall([&] { keys = Keys::deriveNew(*m_secret, m_profile); }, [](int) {});
            detail::attempt([&] { m_promise.set_value(std::move(keys)); });
        });
        if (!started)
            m_promise.set_value(Keys::deriveNew(secret, profile));
    }
    const std::shared_future<KeysPtr> &future() const { return m_future; }
    // The keys derived; derived here when the thread could not.
    KeysPtr get() const
    {
        KeysPtr keys = m_future.get();
        return keys ? keys : Keys::deriveNew(*m_secret, m_profile);
    }

private:
    const Secret *m_secret = nullptr;
    CipherSettings m_profile;
    std::promise<KeysPtr> m_promise;
    std::shared_future<KeysPtr> m_future;
    detail::Threads m_thread;
};

// A plain file whose pages lack the format's size or reserve is rebuilt by
// SQLite (and every file that migrates), which can start before the new
// keys are derived; any other is transformed page by page.
bool rebuilds(Op op, const Source &src, const CipherSettings &newProfile)
{
    return op == Op::Migrate
           || (op == Op::Encrypt
               && (src.pageSize != newProfile.pageSize || src.reserve != newProfile.reserve || src.pageCount == 0));
}

// Held exclusively, the old file has no hot journal, and no other
// connection has its WAL or WAL index open (a WAL connection holds a shared
// lock for as long as it has them): the side files hold nothing and their
// names are freed for the new database. A journal left by the journal mode
// would hold old pages beside it.
void removeOldSideFiles(const Target &target, bool wal)
{
    platform::removeFile(journalPath(target.path));
    if (wal) {
        platform::removeFile(walPath(target.path));
        platform::removeFile(shmPath(target.path));
    }
}

Error runUnguarded(Op op, const std::string &userPath, const KeySource &oldKey, const Secret *newSecret,
                   const OperationOptions &options, KeysPtr *keysOut, const LiveFile *live)
{
    if (int rc = vfs::ensureRegistered())
        return Error{rc, texts::kCannotRegister};
    Target target;
    if (Error e = resolveTarget(userPath, frameOf(op), &target); e.failed())
        return e;
    const std::string &path = userPath; // errors name the file as the caller did

    // Before the first thread of the operation starts (the new keys' below).
    if (!setUpRandom())
        return refuse(op, path, SQLITE_NOMEM, TARNEL_TEXT("tarnel", "out of memory (no random numbers)"));

    // The new key is derived while the old one is: a re-key keeps the
    // profile, which the file's size already tells unless a page count
    // happens to fit both (then the guess may have to be redone).

    const CipherSettings guess = newSecret && op == Op::Rekey ? likelyProfile(oldKey, target.size)
                                                       : options.cipher.forNewFile();
    KeysAhead ahead;
    if (newSecret)
        ahead.start(*newSecret, guess);

    Source src;
    if (Error e = src.open(target, path, op, oldKey, options.busyTimeoutMs); e.failed())
        return e;
    // From here on no connection that opens the file takes its old keys
    // from another one: it derives them (and fails once the file is replaced).
    if (src.keys)
        keyshare::endSharing(src.keys->salt());

    const bool rebuild = rebuilds(op, src, guess);
    KeysPtr newKeys;
    if (newSecret && !rebuild) {
        newKeys = ahead.get();
        if (newKeys && op == Op::Rekey)
            newKeys = rekeyedKeys(*newSecret, newKeys, src.keys);
        if (!newKeys)
            return refuse(op, path, SQLITE_NOMEM, texts::kKeyNotDerived);
    }

    SiblingFile out;
    if (Error e = out.create(target, path, frameOf(op), doneButUnflushedOf(op)); e.failed())
        return e;
    out.startWriteback();
    Error e;
    if (rebuild) {
        e = rebuildByVacuumInto(op, src, out, ahead.future(), options.cipher, path);
        newKeys = ahead.future().get();
        if (e.ok() && !newKeys)
            e = refuse(op, path, SQLITE_NOMEM, texts::kKeyNotDerived);
    } else {
        e = transformPages(op, src, out, op == Op::Encrypt ? nullptr : src.keys, newKeys, path);
    }
    if (e.ok())
        e = out.finish();
    if (e.ok())
        e = setJournalModeAndCheck(op, out.path(), newKeys, src.wal || (live && live->wal), src.pageCount ? 1 : 0,
                                   path);
    if (e.failed())
        return e;

    // The side files by the path's name are the old file's only while the
    // path still names it.
    if (Error confirmed = out.confirmTarget(src.raw); confirmed.failed())
        return confirmed;
    removeOldSideFiles(target, src.wal);
    // A connection of another process may be waiting for the old file's
    // lock, with the old file open. Once the lock is free it would go on
    // with the old file's pages and the new file's side files (by name),
    // committing into a file nobody will read, or into the new file's WAL.
    // So once the old file has no name left for good, it is made
    // unreadable before it is released: such a connection fails on its
    // first page instead. SQLite's connection of the old file closes after
    // the rename where the system replaces open files (the old file stays
    // locked until then), and before it where it does not (Windows: see
    // platform/win32.cpp), where no other process can still have it open.
    // A directory that cannot be flushed leaves the new file in place: the
    // operation finishes and reports it.
    platform::AroundReplace closing;
    closing.beforeReplace = [&] {
        src.close(false);
        if (live)
            live->release();
    };
    closing.afterReplace = [&](bool gone) {
        if (gone)
            src.retire();
        src.close(true);
    };
    const Error committed = out.commit(src.raw, closing);
    if (committed.failed() && committed.code != SQLITE_IOERR_DIR_FSYNC)
        return committed;
    if (keysOut)
        *keysOut = newKeys;
    return committed;
}

// The operation behind the interface's wall: what it throws has been
// cleaned up on the way out (the new file removed, the old one released).
Error run(Op op, const std::string &userPath, const KeySource &oldKey, const Secret *newSecret,
          const OperationOptions &options, KeysPtr *keysOut, const LiveFile *live = nullptr) noexcept
{
    return detail::errorWall([&] { return runUnguarded(op, userPath, oldKey, newSecret, options, keysOut, live); },
                             [&](Text why) { return Text(frameOf(op), {userPath, std::move(why)}); });
}

} // namespace

namespace detail {

Error migrateFile(const std::string &path, const KeysPtr &oldKeys, const Secret &secret, const LiveFile &live,
                  KeysPtr *keys)
{
    KeySource key;
    key.keys = oldKeys;
    return run(Op::Migrate, path, key, &secret, OperationOptions{}, keys, &live);
}

Error rekeyLiveFile(const std::string &path, const KeysPtr &oldKeys, const Secret &secret, const LiveFile &live,
                    KeysPtr *keys)
{
    KeySource key;
    key.keys = oldKeys;
    return run(Op::Rekey, path, key, &secret, OperationOptions{}, keys, &live);
}

} // namespace detail

Error encryptFile(const std::string &path, const Secret &secret, const OperationOptions &options,
                  KeysPtr *keys)
{
    return run(Op::Encrypt, path, KeySource{}, &secret, options, keys);
}

Error decryptFile(const std::string &path, const Secret &secret, const OperationOptions &options)
{
    KeySource key;
    key.secret = &secret;
    key.cipher = options.cipher;
    return run(Op::Decrypt, path, key, nullptr, options, nullptr);
}

Error rekeyFile(const std::string &path, const Secret &oldSecret, const Secret &newSecret,
                const OperationOptions &options, KeysPtr *keys)
{
    KeySource key;
    key.secret = &oldSecret;
    key.cipher = options.cipher;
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
