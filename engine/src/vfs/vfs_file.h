// The files of the cipher VFS (vfs.h), shared by its parts:
//
//   vfs.cpp          registration, xOpen choosing a file's methods, the
//                    method tables (one a kind) with their walls (boundary.h)
//   handover.cpp     what each thread hands xOpen (handover.h): the request
//                    of the connection it opens, the plan of an ATTACH
//   vfs_main.cpp     the main database: pages through the codec, its keys
//   vfs_journal.cpp  rollback journals: page images and their checksums
//   vfs_wal.cpp      WAL files: frames and their running checksum
//   vfs_temp.cpp     temporary files: a stream cipher under a random key
//   vfs_pragmas.cpp  the cipher pragmas of a main database
//   pragma_rows.cpp  what the pragmas note for tarnel::prepare (pragma_rows.h)
//   in_place.cpp     the hooks of cipher_migrate and rekey, which the layers
//                    above install
//
// What xOpen makes of a file:
//   - a file that is transformed (the main database of a keyed connection,
//     its rollback journal or WAL, a temporary file) gets the method table
//     of its kind and a state of that kind (MainFile, JournalFile, WalFile,
//     TempFile); the lower VFS's file follows our header (lowerOf);
//   - the main database of a connection without a key gets the plain
//     database's table, which has no state: it answers the cipher pragmas
//     and this VFS's file controls, and forwards the rest to the lower file;
//   - every other file (the side files of a plain database, super-journals)
//     is the lower VFS's file itself, opened in place, with its methods.
#pragma once

#include "vfs/controls.h"
#include "vfs/handover.h"

#include "format/codec.h"
#include "vfs/readahead.h"
#include "vfs/writebehind.h"

#include <sqlite3.h>

#include <cstdint>
#include <future>
#include <memory>
#include <vector>

namespace tarnel {
namespace vfs {

constexpr int kWalFrameHeaderSize = 24;

// What every transformed file has: the file below, and its buffers.
struct LowerFile {
    sqlite3_file *real = nullptr;
    sqlite3_vfs *realVfs = nullptr; // the VFS the real file comes from
    std::vector<uint8_t> scratch;   // cipher text of one frame or page
    Text lastError;                 // why the last operation failed, when SQLite cannot say

    LowerFile() = default;
    virtual ~LowerFile() = default;
    LowerFile(const LowerFile &) = delete;
    LowerFile &operator=(const LowerFile &) = delete;

    int rawRead(void *buf, int amt, int64_t off) { return real->pMethods->xRead(real, buf, amt, off); }
    int rawWrite(const void *buf, int amt, int64_t off) { return real->pMethods->xWrite(real, buf, amt, off); }
    int64_t rawSize()
    {
        sqlite3_int64 size = 0;
        return real->pMethods->xFileSize(real, &size) == SQLITE_OK ? size : -1;
    }
    uint8_t *scratchFor(size_t size)
    {
        if (scratch.size() < size)
            scratch.resize(size);
        return scratch.data();
    }

    // The hooks of the method tables (vfs.cpp): each kind reads and writes
    // in its own way, and overrides the others where it has more to do
    // (override: a hook misnamed or mistyped does not compile). The kinds
    // are final, so that the tables call their hooks directly.
    virtual int read(uint8_t *out, int amt, int64_t off) = 0;
    virtual int write(const uint8_t *in, int amt, int64_t off) = 0;
    // Everything but reads and writes sees the file with all writes done.
    // Before a sync or truncate (where SQLite takes a failure as a failed
    // write and rolls back) a write error found is reported; before
    // anything else it is returned and kept for the next write, sync or
    // truncate, as SQLite may ignore the call's result or take it for a
    // failed read and go on.
    virtual int settle() { return SQLITE_OK; }
    virtual int settleKeeping() { return settle(); }
    // Before the file is truncated or closed (all writes settled): where a
    // rollback journal ends, its database's transaction commits.
    virtual int ending() { return SQLITE_OK; }
    // Before the file is closed (all writes settled).
    virtual void closing() {}
    // Before the file is truncated.
    virtual void truncating() {}
    // After SQLite changed the file's lock, or a lock of its shared memory.
    virtual void locked(int) {}
    virtual void unlocked(int) {}
    virtual void shmLocked() {}
    // Before SQLite changes a lock of its shared memory; after it mapped a
    // region of it (page: its number), and before it unmaps them all.
    virtual void shmLocking(int, int, int) {}
    virtual void shmMapped(int, void volatile *) {}
    virtual void shmUnmapping() {}
    // A file control of the kind's own: true when answered (*rc).
    virtual bool control(int, void *, int *) { return false; }
    virtual int characteristics(int dc) const { return dc; }
};

// A file of database pages: the main database, its journal and WAL.
struct PagedFile : LowerFile {
    std::unique_ptr<PageCodec> codec;
    CipherSettings profile;              // its settings, as its keys have them
    std::vector<uint8_t> plain;   // one plain page or frame, for partial reads

    // Decrypted pages do not outlive the file in freed memory.
    ~PagedFile() override { secureWipe(plain.data(), plain.size()); }
    int pageSize() const { return profile.pageSize; }
};

// The main database of a keyed connection (vfs_main.cpp).
struct MainFile final : PagedFile {
    KeyState state = KeyState::Unproven;
    int lock = SQLITE_LOCK_NONE;
    bool announceFormat = false; // see AttachPlan
    std::shared_future<KeysPtr> keysLater;   // the codec's keys, while they are being derived
    std::unique_ptr<WriteBehind> writeBehind;
    // SQLite's runs of consecutive page writes, encrypted on the workers
    // (writeRuns in vfs_main.cpp), made with the first long run under the
    // codec's keys, into the real file: new keys (useKeys) and another real
    // file (releaseReal) drop it.
    std::unique_ptr<WriteBehind> runs;
    bool runsFailed = false;  // short of memory or threads once: not tried again
    uint32_t runLast = 0;     // the last page written, and the run it ends
    int runLength = 0;
    // A checkpoint that cannot reach the WAL's end (a reader holds an older
    // snapshot) moves the mark of what the file holds (nBackfill) with no
    // call after its last write whose failure SQLite heeds: its pages are
    // written here, a failure stopping it before the mark moves. Should one
    // end short all the same (a commit came meanwhile) after a failed write
    // of the runs, the mark it had at the start is put back before the
    // checkpoint lets readers in.
    bool checkpointStarted = false; // between SQLite's CKPT_START and CKPT_DONE
    bool checkpointInPlace = false;
    bool restoreBackfill = false;
    uint32_t backfillAtStart = 0;
    void volatile *walIndex = nullptr; // the first region of SQLite's WAL index, while it is mapped
    int chunkSize = 0;        // SQLITE_FCNTL_CHUNK_SIZE, as the file below was told
    // Pages decrypted ahead of a forward scan (readahead.h), made when
    // SQLite's reads first run forward; dropped whenever pages may change.
    ForwardRun forward;
    std::unique_ptr<ReadAhead> readAhead;
    bool readAheadFailed = false; // short of memory once: not tried again
    // A file that was empty when it was opened has no salt yet: whichever
    // connection writes page 1 first fixes it. Until this connection has
    // seen a committed page 1, it keeps the secret (wiped when it goes) to
    // derive its keys from the salt another connection wrote. Its keys are
    // derived once: from that salt, or from a fresh one when it is the
    // first to write; until then the codec holds stand-in keys.
    std::unique_ptr<Secret> unsalted;
    bool keysPending = false;
    // The salt told is not the one the file starts with.
    bool otherSalt = false;
    // Keyed by PRAGMA key at its first access, with these settings: a key
    // that failed there may be followed by another (keyAgain).
    std::unique_ptr<CipherOptions> keyedByPragma;
    // A setting of the new file was changed by its pragma: SQLite is to be
    // given the page size and reserve before page 1 is written.
    bool layoutPending = false;
    // The last page 1 that authenticated, and the reserve bytes (IV and
    // HMAC) of its cipher text; see readPage1Slice.
    bool page1Known = false;
    std::vector<uint8_t> page1;
    std::vector<uint8_t> page1Tag;
    bool storePass = false; // PRAGMA cipher_store_pass, answered as set
    // The secret of a file in an older profile, kept for PRAGMA
    // cipher_migrate (version 4's keys cannot be had from the old ones);
    // wiped when the file goes or is migrated.
    std::unique_ptr<Secret> migrateSecret;
    // How SQLite opened the file (the name is the pager's own, live as long
    // as the file), so that cipher_migrate can open the new file in its
    // place; and the connection whose main database it is.
    const char *openName = nullptr;
    int openFlags = 0;
    sqlite3 *owner = nullptr;
    // The real file once cipher_migrate has opened the new file in place of
    // the one SQLite opened (real then points here).
    std::unique_ptr<sqlite3_int64[]> ownReal;

    ~MainFile() override { secureWipe(page1.data(), page1.size()); }
    int read(uint8_t *out, int amt, int64_t off) override;
    int write(const uint8_t *in, int amt, int64_t off) override;
    int settle() override { return drainWrites(false); }
    int settleKeeping() override { return drainWrites(true); }
    // The runs, a key operation's writes, and a frame header its WAL
    // still holds (see WalFile::flushPendingHeader): SQLite rewrites the
    // checksums of a WAL's frames at the end of a commit, the last header
    // with nothing after it, which must be in the WAL before the write lock
    // goes and the commit returns.
    int drainWrites(bool keepError)
    {
        const int rc = writeBehind ? writeBehind->drain(keepError) : SQLITE_OK;
        const int runRc = runs ? runs->drain(keepError) : SQLITE_OK;
        const int walRc = wal ? wal->settle() : SQLITE_OK;
        return rc != SQLITE_OK ? rc : runRc != SQLITE_OK ? runRc : walRc;
    }
    LowerFile *wal = nullptr; // its WAL, while it is open
    // Waits for the runs and lets them go (new keys, another real file).
    int dropRuns()
    {
        const int rc = runs ? runs->drain() : SQLITE_OK;
        runs.reset();
        return rc;
    }
    void closing() override
    {
        writeBehind.reset();
        runs.reset();
        readAhead.reset();
    }
    void truncating() override
    {
        page1Known = false;
        dropReadAhead();
    }
    void locked(int level) override
    {
        lock = level;
        dropReadAhead();
    }
    void unlocked(int level) override;
    // A WAL read or write transaction began or ended: another snapshot.
    void shmLocked() override { dropReadAhead(); }
    void shmLocking(int offset, int n, int flags) override;
    void shmMapped(int page, void volatile *region) override
    {
        if (page == 0)
            walIndex = region;
    }
    void shmUnmapping() override
    {
        walIndex = nullptr;
        checkpointStarted = checkpointInPlace = restoreBackfill = false;
    }
    void dropReadAhead()
    {
        forward.reset();
        if (readAhead)
            readAhead->drop();
    }
    bool control(int op, void *arg, int *rc) override;
    // Whole frames only: padding a WAL to a sector boundary would split one.
    int characteristics(int dc) const override { return dc | SQLITE_IOCAP_POWERSAFE_OVERWRITE; }
};

// The main database of a connection opened without a key (vfs.cpp). A key
// given by PRAGMA key (hexkey, textkey) before the first access waits here
// with the settings told after it (cipher_page_size, kdf_iter, ...); the
// first access (a lock, or the keys asked for) makes the file a MainFile
// keyed by them, as an open with that key and those settings would have.
struct PlainMain {
    sqlite3_file *real = nullptr;
    sqlite3_vfs *realVfs = nullptr;
    const char *openName = nullptr;
    int openFlags = 0;
    sqlite3 *owner = nullptr; // none for a shared cache: PRAGMA key is refused
    int lock = SQLITE_LOCK_NONE;
    std::unique_ptr<Secret> pendingKey; // wiped when it goes
    CipherOptions pendingCipher;
    bool layoutPending = false; // a new file's page size or reserve changed since asked
};

// Makes the plain main database file a keyed one under its pending key
// (vfs.cpp); SQLite's result code, the file plain as it was on failure.
int keyPendingFile(sqlite3_file *file);

// A rollback journal or WAL of a keyed database, whose keys it uses.
struct SideFile : PagedFile {
    MainFile *database = nullptr;
};

// A rollback journal (vfs_journal.cpp): the record whose checksum comes next.
struct JournalFile final : SideFile {
    int64_t lastPgnoOffset = -1;
    uint32_t lastPgno = 0;
    int64_t recordEnd = -1;
    uint32_t checksumDelta = 0;
    bool breakChecksum = false;

    int read(uint8_t *out, int amt, int64_t off) override;
    int write(const uint8_t *in, int amt, int64_t off) override;
    // The end of the journal (its deletion, its truncation, its header
    // zeroed) commits its database: the database's writes are in its file
    // first. (SQLite's sync control has found their errors before; one
    // found here is kept for the database's next call.)
    int ending() override { return database ? database->settleKeeping() : SQLITE_OK; }
};

// A WAL file (vfs_wal.cpp).
struct WalFile final : SideFile {
    bool headerKnown = false;
    bool bigEndian = false;
    uint32_t headerChecksum[2] = {0, 0};
    bool pendingHeader = false;
    int64_t pendingFrame = 0;
    uint8_t pendingBytes[kWalFrameHeaderSize];
    bool recovering = false;
    int64_t seqFrame = 0;      // last frame read in sequence during recovery
    uint32_t seqDisk[2] = {0, 0};   // its checksum as the disk has it
    uint32_t seqShown[2] = {0, 0};  // and as it was shown to SQLite

    int64_t frameSize() const { return kWalFrameHeaderSize + int64_t(pageSize()); }
    int read(uint8_t *out, int amt, int64_t off) override;
    int write(const uint8_t *in, int amt, int64_t off) override;
    // Writes a frame header that waits for its image (see there).
    int flushPendingHeader();
    int settle() override { return flushPendingHeader(); }
    void closing() override
    {
        if (database && database->wal == this)
            database->wal = nullptr;
    }
    void truncating() override
    {
        headerKnown = false;
        recovering = false;
    }
};

// A temporary file (vfs_temp.cpp).
struct TempFile final : LowerFile {
    std::unique_ptr<StreamCipher> stream;

    int read(uint8_t *out, int amt, int64_t off) override;
    int write(const uint8_t *in, int amt, int64_t off) override;
};

// Our part of an sqlite3_file: SQLite's header and the state of the file's
// kind (none for a plain database); the lower VFS's file follows it,
// aligned as SQLite aligns its own.
struct Shell {
    sqlite3_file base;
    void *state;
};

constexpr size_t kShellSize = (sizeof(Shell) + 7) & ~size_t(7);

inline sqlite3_file *lowerOf(sqlite3_file *file)
{
    return reinterpret_cast<sqlite3_file *>(reinterpret_cast<char *>(file) + kShellSize);
}

// The state of a file whose methods are those of kind F.
template <typename F>
F &stateOf(sqlite3_file *file)
{
    return *static_cast<F *>(reinterpret_cast<Shell *>(file)->state);
}

// A side file asks the file of its database, through the file control
// kFileControlDatabase (controls.h), whether it is a database of this VFS and
// how it is keyed. Only our database files answer, and they pass through
// any shim stacked above this VFS that forwards file controls.
struct DatabaseAnswer {
    bool ours = false;               // set by a database file of this VFS
    sqlite3_file *lower = nullptr;   // its file below
    MainFile *keyed = nullptr;       // a keyed database; null: a plain one
};

// A database file's answer (lower: its file below; keyed: null for a plain
// database).
inline int answerDatabase(void *arg, sqlite3_file *lower, MainFile *keyed)
{
    auto *answer = static_cast<DatabaseAnswer *>(arg);
    answer->ours = true;
    answer->lower = lower;
    answer->keyed = keyed;
    return SQLITE_OK;
}

inline uint32_t get4(const uint8_t *p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

inline void put4(uint8_t *p, uint32_t v)
{
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

// ---- keying a main database as it opens (keying.cpp) ----
// Keys a main database file as the thread's request says, or as the plan
// of the statement that attaches it says.
int keyMainFile(MainFile &f, KeyRequest &req);
int openAttached(MainFile &f, AttachPlan &plan, const char *name);
// Keys a file keyed by PRAGMA key whose first access failed again, under
// another secret and the same settings.
int keyAgain(MainFile &f, const Secret &secret);

// ---- the keys in use (main_keys.cpp) ----
// The file's codec, built now from keys that were still being derived;
// false when there is none (short of memory).
bool ensureCodec(MainFile &f);
int deriveOwnKeys(MainFile &f);
void forgetPage1(MainFile &f);
// Gives the file a codec under keys, with their profile and a buffer of
// their page size; SQLITE_NOMEM (the file as it was) for null keys or
// short of memory.
int useKeys(MainFile &f, const KeysPtr &keys);
// The keys of a file that had no salt when it opened, from the salt its
// file now holds (the first bytes on disk, read under a lock).
int adoptSalt(MainFile &f, const uint8_t *salt);
// The error of a page that does not authenticate: for page 1 before the
// keys are proven, SQLITE_NOTADB with the reason kept for the connection;
// else SQLITE_IOERR_DATA, logged.
int authFailure(MainFile &f, uint32_t pgno);
// For a journal or WAL: its database's current keys, before a read of the
// side file and before a write to it (see there).
int followDatabaseToRead(SideFile &f);
int followDatabaseToWrite(SideFile &f);

// ---- side files shown to SQLite (keying.cpp, vfs_journal.cpp, vfs_wal.cpp) ----
// SQLite's pager plays back a hot journal, or recovers a WAL, before any
// page of the database reaches it: a side file whose records were then
// read under keys that do not fit would be discarded or played back as
// damage. So a side file of a keyed database is opened only once its keys
// are proven (page 1 of the database, or failing that the first record of
// the side file, authenticates), and a journal opened to be played back
// only when every record SQLite will play authenticates. flags: the
// side file's open flags. Otherwise the database's error (its wrong
// password, or the damaged journal), the files left as they are.
int admitSideFile(MainFile &db, SideFile &side, int flags);
// Whether the first record of a journal, or the first frame of a WAL,
// authenticates under codec (as a page number the HMAC covers, or page 1);
// a journal also when it was begun on an empty file.
bool journalProvesKeys(JournalFile &f, PageCodec &codec);
bool walProvesKeys(WalFile &f, PageCodec &codec);
// SQLITE_OK when every record of the hot journal that SQLite's playback
// will write back authenticates and carries its checksum; else
// SQLITE_CORRUPT with the reason in *why.
int checkHotJournal(JournalFile &f, PageCodec &codec, Text *why);
// Opens name through vfs into file (its memory zeroed first, at least the
// VFS's szOsFile); a failed open leaves nothing open (lower.cpp).
int openThrough(sqlite3_vfs *vfs, sqlite3_filename name, sqlite3_file *file, int flags, int *outFlags);
// A side file opened read-only through the VFS below, to be read before
// SQLite opens it (kind: SQLITE_OPEN_MAIN_JOURNAL or SQLITE_OPEN_WAL);
// closed when it goes. file() is null when there is none.
class PeekedFile {
public:
    PeekedFile(sqlite3_vfs *lower, const char *name, int kind);
    ~PeekedFile();
    PeekedFile(const PeekedFile &) = delete;
    PeekedFile &operator=(const PeekedFile &) = delete;
    sqlite3_file *file() const { return m_open ? reinterpret_cast<sqlite3_file *>(m_memory.get()) : nullptr; }

private:
    std::unique_ptr<sqlite3_int64[]> m_memory;
    bool m_open = false;
};

// The image of page 1 in the hot journal, or the WAL, of the database file
// that SQLite opens as name, read through the VFS below: where page 1 of
// the file is torn, the settings are found from it. Empty when there is
// none.
std::vector<uint8_t> journalPage1(sqlite3_vfs *lower, sqlite3_filename name);
std::vector<uint8_t> walPage1(sqlite3_vfs *lower, sqlite3_filename name);
// Whether the file below starts as a plain SQLite database (or is too
// short to say): only then may a connection without a key open its side
// files, which it would otherwise play back under no key.
bool plainDatabaseFile(sqlite3_file *lower);

// ---- replacing the main database in place (in_place.cpp) ----
// PRAGMA cipher_migrate and rekey rebuild the file by the key operations,
// two layers above the VFS, which the VFS does not call: they reach them
// through these hooks, which the interface's open() installs before it
// opens a connection (fileops/migrate.h).
struct InPlaceHooks {
    // Moves the main database to version 4's defaults; SQLite's result code.
    int (*migrate)(MainFile &f) = nullptr;
    // The main database under secret and a fresh salt, in place, its
    // settings kept; SQLite's result code, with the reason in *why.
    int (*rekey)(MainFile &f, const Secret &secret, Text *why) = nullptr;
};
void installInPlaceHooks(const InPlaceHooks &hooks);
// The hooks' work; SQLITE_MISUSE (and a line in SQLite's log) while none
// is installed.
int migrateMain(MainFile &f);
int rekeyMain(MainFile &f, const Secret &secret, Text *why);
// Closes the real file (a system that cannot replace an open file needs
// it closed); any use of it then fails until it is opened again.
void releaseReal(MainFile &f);
// Opens the file at the same name again in place of the real file (closed
// already if released); on failure a released file stays unusable.
int openRealAgain(MainFile &f, bool released);

// ---- cipher pragmas (vfs_pragmas.cpp) ----
// The pragmas of a keyed database, and of a plain one.
int cipherPragma(MainFile &f, char **args);
int plainPragma(PlainMain &p, char **args);
// Whether the pragma named works on the keyed file (a pending key is then
// used first).
bool pragmaNeedsKeys(const char *name);
// The rows of cipher_settings, cipher_default_settings and
// cipher_integrity_check (keyed: null for a plain database); SQLite's
// result code.
int pragmaRows(MainFile *keyed, const char *name, std::vector<std::string> *rows);
// The settings told for a connection, with the defaults that the
// cipher_default_* pragmas set in this process under them.
CipherOptions withProcessDefaults(const CipherOptions &told);

} // namespace vfs
} // namespace tarnel
