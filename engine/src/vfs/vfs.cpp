// The cipher VFS (vfs.h): its registration, the opening of a file, which
// chooses its methods by its kind, and the method tables SQLite calls, each
// entry behind its wall. What each kind of file does is in its own file
// (vfs_file.h); what a thread hands xOpen, in handover.cpp.
#include "vfs/vfs.h"

#include "base/boundary.h"
#include "format/layout.h"
#include "vfs/handover.h"
#include "vfs/vfs_file.h"

#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <new>
#include <type_traits>
#include <vector>

namespace tarnel {
namespace vfs {

const char kName[] = "tarnel";

namespace {

using detail::Wall;

// The VFS below a registered cipher VFS (its pAppData).
sqlite3_vfs *below(sqlite3_vfs *vfs)
{
    return static_cast<sqlite3_vfs *>(vfs->pAppData);
}

// Our name, then those of the VFSes below that give theirs.
void nameTheVfs(sqlite3_file *lower, void *arg)
{
    char *names = nullptr;
    lower->pMethods->xFileControl(lower, SQLITE_FCNTL_VFSNAME, &names);
    *static_cast<char **>(arg) = names ? sqlite3_mprintf("%s/%z", kName, names) : sqlite3_mprintf("%s", kName);
}

// The methods that pass straight to the file below, which Lower finds;
// a kind of file hides those it does more in.
template <sqlite3_file *(*Lower)(sqlite3_file *)>
struct Forward {
    static int close(sqlite3_file *file)
    {
        sqlite3_file *real = Lower(file);
        return real->pMethods->xClose(real);
    }
    static int read(sqlite3_file *file, void *buf, int amt, sqlite3_int64 off)
    {
        sqlite3_file *real = Lower(file);
        return real->pMethods->xRead(real, buf, amt, off);
    }
    static int write(sqlite3_file *file, const void *buf, int amt, sqlite3_int64 off)
    {
        sqlite3_file *real = Lower(file);
        return real->pMethods->xWrite(real, buf, amt, off);
    }
    static int truncate(sqlite3_file *file, sqlite3_int64 size)
    {
        sqlite3_file *real = Lower(file);
        return real->pMethods->xTruncate(real, size);
    }
    static int sync(sqlite3_file *file, int flags)
    {
        sqlite3_file *real = Lower(file);
        return real->pMethods->xSync(real, flags);
    }
    static int fileSize(sqlite3_file *file, sqlite3_int64 *size)
    {
        sqlite3_file *real = Lower(file);
        return real->pMethods->xFileSize(real, size);
    }
    static int lock(sqlite3_file *file, int level)
    {
        sqlite3_file *real = Lower(file);
        return real->pMethods->xLock(real, level);
    }
    static int unlock(sqlite3_file *file, int level)
    {
        sqlite3_file *real = Lower(file);
        return real->pMethods->xUnlock(real, level);
    }
    static int deviceCharacteristics(sqlite3_file *file)
    {
        sqlite3_file *real = Lower(file);
        return real->pMethods->xDeviceCharacteristics(real);
    }
    static int checkReservedLock(sqlite3_file *file, int *out)
    {
        sqlite3_file *real = Lower(file);
        return real->pMethods->xCheckReservedLock(real, out);
    }
    static int sectorSize(sqlite3_file *file)
    {
        sqlite3_file *real = Lower(file);
        return real->pMethods->xSectorSize(real);
    }
    static int shmMap(sqlite3_file *file, int page, int size, int extend, void volatile **out)
    {
        sqlite3_file *real = Lower(file);
        return real->pMethods->xShmMap(real, page, size, extend, out);
    }
    static int shmLock(sqlite3_file *file, int offset, int n, int flags)
    {
        sqlite3_file *real = Lower(file);
        return real->pMethods->xShmLock(real, offset, n, flags);
    }
    static void shmBarrier(sqlite3_file *file)
    {
        sqlite3_file *real = Lower(file);
        real->pMethods->xShmBarrier(real);
    }
    static int shmUnmap(sqlite3_file *file, int deleteFlag)
    {
        sqlite3_file *real = Lower(file);
        return real->pMethods->xShmUnmap(real, deleteFlag);
    }
};

// The same table over a file below without shared memory or mapping
// (version 1 methods): SQLite then keeps WAL mode off.
constexpr sqlite3_io_methods withoutSharedMemory(sqlite3_io_methods m)
{
    m.iVersion = 1;
    m.xShmMap = nullptr;
    m.xShmLock = nullptr;
    m.xShmBarrier = nullptr;
    m.xShmUnmap = nullptr;
    m.xFetch = nullptr;
    m.xUnfetch = nullptr;
    return m;
}

// ---- the methods of a transformed file of kind F ----

template <typename F>
sqlite3_file *realOf(sqlite3_file *file)
{
    return stateOf<F>(file).real;
}

template <typename F>
struct Transformed : Forward<realOf<F>> {
    static_assert(std::is_final<F>::value, "the hooks of a kind of file are called directly");
    static int close(sqlite3_file *file)
    {
        auto *shell = reinterpret_cast<Shell *>(file);
        std::unique_ptr<F> f(static_cast<F *>(shell->state));
        shell->state = nullptr;
        int rc = f->settle();
        if (rc == SQLITE_OK)
            rc = f->ending();
        f->closing();
        const int closed = f->real->pMethods->xClose(f->real);
        return rc != SQLITE_OK ? rc : closed;
    }
    static int read(sqlite3_file *file, void *buf, int amt, sqlite3_int64 off)
    {
        return stateOf<F>(file).read(static_cast<uint8_t *>(buf), amt, off);
    }
    static int write(sqlite3_file *file, const void *buf, int amt, sqlite3_int64 off)
    {
        return stateOf<F>(file).write(static_cast<const uint8_t *>(buf), amt, off);
    }
    static int truncate(sqlite3_file *file, sqlite3_int64 size)
    {
        F &f = stateOf<F>(file);
        if (const int rc = f.settle())
            return rc;
        if (const int rc = f.ending())
            return rc;
        f.truncating();
        return f.real->pMethods->xTruncate(f.real, size);
    }
    static int sync(sqlite3_file *file, int flags)
    {
        F &f = stateOf<F>(file);
        if (const int rc = f.settle())
            return rc;
        return f.real->pMethods->xSync(f.real, flags);
    }
    static int fileSize(sqlite3_file *file, sqlite3_int64 *size)
    {
        F &f = stateOf<F>(file);
        if (const int rc = f.settleKeeping())
            return rc;
        return f.real->pMethods->xFileSize(f.real, size);
    }
    // Another connection or process may read the file once a lock
    // changes: the writes are in it first. An unlock is made even when
    // they fail, as SQLite counts on it.
    static int lock(sqlite3_file *file, int level)
    {
        F &f = stateOf<F>(file);
        if (const int rc = f.settleKeeping())
            return rc;
        const int rc = f.real->pMethods->xLock(f.real, level);
        if (rc == SQLITE_OK)
            f.locked(level);
        return rc;
    }
    static int unlock(sqlite3_file *file, int level)
    {
        F &f = stateOf<F>(file);
        const int flushed = f.settleKeeping();
        const int rc = f.real->pMethods->xUnlock(f.real, level);
        if (rc == SQLITE_OK)
            f.unlocked(level);
        return flushed != SQLITE_OK ? flushed : rc;
    }
    static int checkReservedLock(sqlite3_file *file, int *out)
    {
        F &f = stateOf<F>(file);
        if (const int rc = f.settleKeeping())
            return rc;
        return f.real->pMethods->xCheckReservedLock(f.real, out);
    }
    // In WAL mode the database's writes are a checkpoint's, which must be
    // in the file before the shared memory tells readers they are there.
    static int shmMap(sqlite3_file *file, int page, int size, int extend, void volatile **out)
    {
        F &f = stateOf<F>(file);
        if (const int rc = f.settleKeeping())
            return rc;
        const int rc = f.real->pMethods->xShmMap(f.real, page, size, extend, out);
        if (rc == SQLITE_OK && *out)
            f.shmMapped(page, *out);
        return rc;
    }
    static int shmUnmap(sqlite3_file *file, int deleteFlag)
    {
        F &f = stateOf<F>(file);
        f.shmUnmapping();
        return f.real->pMethods->xShmUnmap(f.real, deleteFlag);
    }
    static int shmLock(sqlite3_file *file, int offset, int n, int flags)
    {
        F &f = stateOf<F>(file);
        const int flushed = f.settleKeeping();
        if (flushed != SQLITE_OK && (flags & SQLITE_SHM_LOCK))
            return flushed;
        f.shmLocking(offset, n, flags);
        const int rc = f.real->pMethods->xShmLock(f.real, offset, n, flags);
        f.shmLocked();
        return flushed != SQLITE_OK ? flushed : rc;
    }
    static void shmBarrier(sqlite3_file *file)
    {
        F &f = stateOf<F>(file);
        f.settleKeeping();
        f.real->pMethods->xShmBarrier(f.real);
    }
    static int fileControl(sqlite3_file *file, int op, void *arg)
    {
        F &f = stateOf<F>(file);
        int rc = SQLITE_NOTFOUND;
        if (f.control(op, arg, &rc))
            return rc;
        if (op == SQLITE_FCNTL_VFSNAME) {
            nameTheVfs(f.real, arg);
            return SQLITE_OK;
        }
        // SQLite's sync is where a failed write makes it roll back; many
        // other controls are hints whose result it ignores.
        if ((rc = op == SQLITE_FCNTL_SYNC ? f.settle() : f.settleKeeping()) != SQLITE_OK)
            return rc;
        return f.real->pMethods->xFileControl(f.real, op, arg);
    }
    static int deviceCharacteristics(sqlite3_file *file)
    {
        F &f = stateOf<F>(file);
        return f.characteristics(f.real->pMethods->xDeviceCharacteristics(f.real));
    }
    // Mapped pages would bypass the codec: SQLite falls back to xRead.
    static int fetch(sqlite3_file *, sqlite3_int64, int, void **pp)
    {
        *pp = nullptr;
        return SQLITE_OK;
    }
    static int unfetch(sqlite3_file *, sqlite3_int64, void *) { return SQLITE_OK; }
};

// ---- the main database of a connection without a key ----
// Nothing is transformed: the file below follows our header. What it adds
// is this VFS's answers: the cipher pragmas (PRAGMA key keys the file at
// its first access; see PlainMain), its name, and the file controls of the
// engine and of its side files. A plain file that a statement attaches has
// no state (nothing keys it later).

sqlite3_file *plainReal(sqlite3_file *file)
{
    return lowerOf(file);
}

PlainMain *plainState(sqlite3_file *file)
{
    return static_cast<PlainMain *>(reinterpret_cast<Shell *>(file)->state);
}

// What a connection without a key adds to SQLite's "file is not a
// database" for a file that does not start as a plain SQLite database: it
// may be encrypted (nothing in an encrypted file tells it from noise).
Text whyNotPlain(sqlite3_file *real)
{
    sqlite3_int64 size = 0;
    uint8_t head[kSaltSize];
    if (real->pMethods->xFileSize(real, &size) != SQLITE_OK || size < kMinPageSize
        || real->pMethods->xRead(real, head, kSaltSize, 0) != SQLITE_OK
        || std::memcmp(head, kSqliteHeader, kSaltSize) == 0)
        return Text();
    return TARNEL_TEXT("tarnel", "the file is not a plain SQLite database: if it is encrypted, give its password "
                                 "or PRAGMA key");
}

struct PlainDatabase : Forward<plainReal> {
    static int close(sqlite3_file *file)
    {
        auto *shell = reinterpret_cast<Shell *>(file);
        std::unique_ptr<PlainMain> state(static_cast<PlainMain *>(shell->state));
        shell->state = nullptr;
        sqlite3_file *real = lowerOf(file);
        return real->pMethods->xClose(real);
    }
    // The first access of a file with a pending key keys it first.
    static int lock(sqlite3_file *file, int level)
    {
        PlainMain *p = plainState(file);
        if (p && p->pendingKey && p->lock == SQLITE_LOCK_NONE) {
            if (const int rc = keyPendingFile(file))
                return rc;
            return file->pMethods->xLock(file, level);
        }
        sqlite3_file *real = lowerOf(file);
        const int rc = real->pMethods->xLock(real, level);
        if (rc == SQLITE_OK && p)
            p->lock = level;
        return rc;
    }
    static int unlock(sqlite3_file *file, int level)
    {
        sqlite3_file *real = lowerOf(file);
        const int rc = real->pMethods->xUnlock(real, level);
        if (rc == SQLITE_OK && plainState(file))
            plainState(file)->lock = level;
        return rc;
    }
    static int fileControl(sqlite3_file *file, int op, void *arg)
    {
        sqlite3_file *real = lowerOf(file);
        PlainMain *p = plainState(file);
        switch (op) {
        case kFileControlInfo: {
            auto *info = static_cast<FileInfo *>(arg);
            if (p && p->pendingKey && info->needKeys) {
                // The keys are asked for: the first access is now.
                if (const int rc = keyPendingFile(file))
                    return rc;
                return file->pMethods->xFileControl(file, op, arg);
            }
            info->state = KeyState::Plain;
            info->keys = nullptr;
            info->raw = real;
            info->lastError = p && !p->pendingKey ? whyNotPlain(real) : Text();
            if (p && p->pendingKey) {
                // A new file is laid out for the settings it will be created with.
                info->state = KeyState::Unproven;
                info->keys = Keys::inert(withProcessDefaults(p->pendingCipher).forNewFile());
                if (info->takeLayout) {
                    info->layoutPending = p->layoutPending;
                    p->layoutPending = false;
                }
            }
            return SQLITE_OK;
        }
        case kFileControlOwner:
            if (p)
                p->owner = static_cast<sqlite3 *>(arg);
            return SQLITE_OK;
        case kFileControlDatabase:
            return answerDatabase(arg, real, nullptr);
        case SQLITE_FCNTL_PRAGMA:
            if (p && p->pendingKey && pragmaNeedsKeys(static_cast<char **>(arg)[1])) {
                // A pragma that works on the keyed file is its first access.
                if (const int rc = keyPendingFile(file))
                    return rc;
                return file->pMethods->xFileControl(file, op, arg);
            }
            if (!p) {
                PlainMain attached;
                attached.real = real;
                return plainPragma(attached, static_cast<char **>(arg));
            }
            return plainPragma(*p, static_cast<char **>(arg));
        case SQLITE_FCNTL_VFSNAME:
            nameTheVfs(real, arg);
            return SQLITE_OK;
        default:
            return real->pMethods->xFileControl(real, op, arg);
        }
    }
    static int fetch(sqlite3_file *file, sqlite3_int64 off, int amt, void **pp)
    {
        sqlite3_file *real = lowerOf(file);
        if (real->pMethods->iVersion < 3) {
            *pp = nullptr;
            return SQLITE_OK;
        }
        return real->pMethods->xFetch(real, off, amt, pp);
    }
    static int unfetch(sqlite3_file *file, sqlite3_int64 off, void *p)
    {
        sqlite3_file *real = lowerOf(file);
        return real->pMethods->iVersion < 3 ? SQLITE_OK : real->pMethods->xUnfetch(real, off, p);
    }
};

// A table's own methods hide Forward's by name: one misspelt would compile
// and forward straight to the file below, past the kind's codec and hooks.
// So each replacement is checked to be the table's own, in every build but
// a sanitized one (GCC's null check makes the comparison of two functions'
// addresses a run-time one there).
#ifndef __SANITIZE_ADDRESS__
template <typename F>
constexpr bool replacesForward()
{
    using T = Transformed<F>;
    using B = Forward<realOf<F>>;
    return &T::close != &B::close && &T::read != &B::read && &T::write != &B::write && &T::truncate != &B::truncate
           && &T::sync != &B::sync && &T::fileSize != &B::fileSize && &T::lock != &B::lock
           && &T::unlock != &B::unlock && &T::checkReservedLock != &B::checkReservedLock && &T::shmMap != &B::shmMap
           && &T::shmLock != &B::shmLock && &T::shmBarrier != &B::shmBarrier && &T::shmUnmap != &B::shmUnmap
           && &T::deviceCharacteristics != &B::deviceCharacteristics;
}
static_assert(replacesForward<MainFile>() && replacesForward<JournalFile>() && replacesForward<WalFile>()
                  && replacesForward<TempFile>(),
              "a method of the transformed files' table is Forward's");
constexpr bool plainReplacesForward()
{
    using B = Forward<plainReal>;
    return &PlainDatabase::close != &B::close && &PlainDatabase::lock != &B::lock
           && &PlainDatabase::unlock != &B::unlock;
}
static_assert(plainReplacesForward(), "a method of the plain database's table is Forward's");
#endif

// The method table of T (Transformed<F>, PlainDatabase): SQLite's entries
// into its code, each a wall (boundary.h) where the method runs C++ that
// can throw; the others only forward.
template <typename T>
constexpr sqlite3_io_methods methodsOf()
{
    return {
        3,
        Wall<&T::close, SQLITE_IOERR_CLOSE>::call,
        Wall<&T::read, SQLITE_IOERR_READ>::call,
        Wall<&T::write, SQLITE_IOERR_WRITE>::call,
        Wall<&T::truncate, SQLITE_IOERR_TRUNCATE>::call,
        Wall<&T::sync, SQLITE_IOERR_FSYNC>::call,
        Wall<&T::fileSize, SQLITE_IOERR_FSTAT>::call,
        // (lock changes and the shared memory's wait for the writes in flight)
        Wall<&T::lock, SQLITE_IOERR_LOCK>::call,
        Wall<&T::unlock, SQLITE_IOERR_UNLOCK>::call, // ends a transaction: a new file's salt is kept
        Wall<&T::checkReservedLock, SQLITE_IOERR_CHECKRESERVEDLOCK>::call,
        Wall<&T::fileControl, SQLITE_IOERR>::call,
        T::sectorSize,
        T::deviceCharacteristics,
        Wall<&T::shmMap, SQLITE_IOERR_SHMMAP>::call,
        Wall<&T::shmLock, SQLITE_IOERR_SHMLOCK>::call,
        Wall<&T::shmBarrier, SQLITE_IOERR>::call,
        T::shmUnmap,
        T::fetch,
        T::unfetch,
    };
}

// Over a file below with version 1 methods (no shared memory, no mapping),
// the version 1 table.
template <typename T>
const sqlite3_io_methods *methodsFor(const sqlite3_file *lower)
{
    static constexpr sqlite3_io_methods kMethods = methodsOf<T>();
    static constexpr sqlite3_io_methods kMethodsV1 = withoutSharedMemory(kMethods);
    return lower->pMethods->iVersion >= 2 ? &kMethods : &kMethodsV1;
}

// ---- opening ----

// Closes the file below unless the open completes, failed or thrown.
struct CloseUnlessOpened {
    sqlite3_file *real;
    ~CloseUnlessOpened()
    {
        if (real && real->pMethods)
            real->pMethods->xClose(real);
    }
};

// Opens the file below behind our header and gives the file the methods
// of kind F, with the state of that kind that setup makes ready.
template <typename F, typename Setup>
int openTransformed(sqlite3_vfs *lower, sqlite3_filename name, sqlite3_file *file, int flags, int *outFlags,
                    Setup &&setup)
{
    sqlite3_file *real = lowerOf(file);
    if (const int rc = openThrough(lower, name, real, flags, outFlags))
        return rc;
    CloseUnlessOpened guard{real};
    auto st = std::make_unique<F>();
    st->real = real;
    st->realVfs = lower;
    if (const int rc = setup(*st))
        return rc;
    guard.real = nullptr;
    reinterpret_cast<Shell *>(file)->state = st.release();
    file->pMethods = methodsFor<Transformed<F>>(real);
    return SQLITE_OK;
}

// A file that is not transformed is the lower VFS's own: it is opened in
// place, in the memory SQLite gave us (at least the lower's szOsFile), and
// keeps the lower's methods, so SQLite calls them without us.
int openUntouched(sqlite3_vfs *lower, sqlite3_filename name, sqlite3_file *file, int flags, int *outFlags)
{
    return openThrough(lower, name, file, flags, outFlags);
}

// A connection's own plain file (own) keeps what PRAGMA key needs.
int openPlainDatabase(sqlite3_vfs *lower, sqlite3_filename name, sqlite3_file *file, int flags, int *outFlags,
                      bool own)
{
    sqlite3_file *real = lowerOf(file);
    std::unique_ptr<PlainMain> state;
    if (own) {
        state = std::make_unique<PlainMain>();
        state->real = real;
        state->realVfs = lower;
        state->openName = name;
        state->openFlags = flags;
    }
    if (const int rc = openThrough(lower, name, real, flags, outFlags))
        return rc;
    reinterpret_cast<Shell *>(file)->state = state.release();
    file->pMethods = methodsFor<PlainDatabase>(real);
    return SQLITE_OK;
}

int keyPending(sqlite3_file *file)
{
    PlainMain &p = *plainState(file);
    auto st = std::make_unique<MainFile>();
    st->real = p.real;
    st->realVfs = p.realVfs;
    st->openName = p.openName;
    st->openFlags = p.openFlags;
    st->owner = p.owner;
    KeyRequest req(p.openName ? p.openName : "");
    req.secret = p.pendingKey.get();
    // As in SQLCipher, the process's cipher_default_* where nothing is told.
    req.cipher = withProcessDefaults(p.pendingCipher);
    if (const int rc = keyMainFile(*st, req))
        return rc;
    st->keyedByPragma = std::make_unique<CipherOptions>(req.cipher);
    auto *shell = reinterpret_cast<Shell *>(file);
    std::unique_ptr<PlainMain> plain(static_cast<PlainMain *>(shell->state));
    shell->state = st.release();
    file->pMethods = methodsFor<Transformed<MainFile>>(p.real);
    return SQLITE_OK;
}

} // namespace

int keyPendingFile(sqlite3_file *file)
{
    try {
        return keyPending(file);
    } catch (...) {
        return SQLITE_NOMEM;
    }
}

namespace {

// A database file is opened for a connection's open (the thread's request)
// or for a statement's ATTACH (the thread's plan); anything else is refused
// before a file is made.
int openDatabase(sqlite3_vfs *lower, sqlite3_filename name, sqlite3_file *file, int flags, int *outFlags)
{
    KeyRequest *req = handedRequest();
    if (!req || req->matched || (req->keyed() && (!name || req->path != name)))
        req = nullptr;
    // A plan keys the one file its statement names, once.
    AttachPlan *plan = req ? nullptr : handedPlan();
    if (plan && (plan->used || (!plan->path.empty() && (!name || plan->path != name))))
        plan = nullptr;
    if (!req && (!plan || plan->mode == AttachPlan::Mode::Refuse))
        return SQLITE_CANTOPEN;
    if (plan)
        plan->used = true;
    if (req ? !req->keyed() : plan->mode == AttachPlan::Mode::Plain) {
        const int rc = openPlainDatabase(lower, name, file, flags, outFlags, req != nullptr);
        if (rc == SQLITE_OK && req) {
            req->matched = true; // a plain connection's own file
            // Settings told at the open are those a later PRAGMA key reads with.
            plainState(file)->pendingCipher = req->cipher;
        }
        return rc;
    }
    return openTransformed<MainFile>(lower, name, file, flags, outFlags, [&](MainFile &f) {
        f.openName = name;
        f.openFlags = flags;
        return req ? keyMainFile(f, *req) : openAttached(f, *plan, name);
    });
}

// A rollback journal or WAL follows its database, which its name leads to
// and which tells how it is keyed. One whose database is not a file of
// this VFS (none answers) is refused before a file is made: it may belong
// to an encrypted database, and would hold its pages in the clear.
int openSideFile(sqlite3_vfs *lower, sqlite3_filename name, sqlite3_file *file, int flags, int *outFlags)
{
    sqlite3_file *db = name ? sqlite3_database_file_object(name) : nullptr;
    DatabaseAnswer answer;
    if (!db || !db->pMethods || db->pMethods->xFileControl(db, kFileControlDatabase, &answer) != SQLITE_OK
        || !answer.ours || !answer.lower) {
        sqlite3_log(SQLITE_CANTOPEN, "tarnel: a journal or WAL whose database is not open through the cipher "
                                     "VFS is not opened");
        return SQLITE_CANTOPEN;
    }
    // Side files are found by name: those of a database file that was
    // replaced (renamed over) belong to the new file.
    int moved = 0;
    answer.lower->pMethods->xFileControl(answer.lower, SQLITE_FCNTL_HAS_MOVED, &moved);
    if (moved)
        return SQLITE_READONLY_DBMOVED;
    if (!answer.keyed) {
        // A connection without a key would play back an encrypted
        // database's journal, or recover its WAL, under no key.
        if (!plainDatabaseFile(answer.lower)) {
            sqlite3_log(SQLITE_NOTADB, "tarnel: the journal or WAL of a database that is not a plain SQLite file "
                                       "is not opened without its key");
            return SQLITE_NOTADB;
        }
        return openUntouched(lower, name, file, flags, outFlags);
    }
    MainFile &main = *answer.keyed;
    const auto keyLike = [&main, flags](SideFile &f) {
        f.database = &main;
        f.profile = main.profile;
        if (ensureCodec(main))
            f.codec = std::make_unique<PageCodec>(main.codec->keys());
        if (!f.codec || !f.codec->ok())
            return SQLITE_NOMEM;
        return admitSideFile(main, f, flags);
    };
    if (flags & SQLITE_OPEN_WAL)
        return openTransformed<WalFile>(lower, name, file, flags, outFlags, [&](WalFile &f) {
            const int rc = keyLike(f);
            if (rc == SQLITE_OK) {
                f.plain.resize(size_t(f.frameSize()));
                main.wal = &f;
            }
            return rc;
        });
    return openTransformed<JournalFile>(lower, name, file, flags, outFlags, keyLike);
}

int xOpen(sqlite3_vfs *vfs, sqlite3_filename name, sqlite3_file *file, int flags, int *outFlags)
{
    sqlite3_vfs *lower = below(vfs);
    file->pMethods = nullptr;
    if (flags & SQLITE_OPEN_MAIN_DB)
        return openDatabase(lower, name, file, flags, outFlags);
    if (flags & (SQLITE_OPEN_MAIN_JOURNAL | SQLITE_OPEN_WAL))
        return openSideFile(lower, name, file, flags, outFlags);
    if (flags & (SQLITE_OPEN_TEMP_DB | SQLITE_OPEN_TEMP_JOURNAL | SQLITE_OPEN_SUBJOURNAL | SQLITE_OPEN_TRANSIENT_DB))
        return openTransformed<TempFile>(lower, name, file, flags, outFlags, [](TempFile &f) {
            f.stream = std::make_unique<StreamCipher>();
            return f.stream->ok() ? SQLITE_OK : SQLITE_NOMEM;
        });
    // A super-journal (file names only).
    return openUntouched(lower, name, file, flags, outFlags);
}

int xDelete(sqlite3_vfs *vfs, const char *name, int syncDir)
{
    sqlite3_vfs *r = below(vfs);
    return r->xDelete(r, name, syncDir);
}

int xAccess(sqlite3_vfs *vfs, const char *name, int flags, int *out)
{
    sqlite3_vfs *r = below(vfs);
    return r->xAccess(r, name, flags, out);
}

int xFullPathname(sqlite3_vfs *vfs, const char *name, int size, char *out)
{
    sqlite3_vfs *r = below(vfs);
    return r->xFullPathname(r, name, size, out);
}

// Loading extensions: only where the VFS below can.
void *xDlOpen(sqlite3_vfs *vfs, const char *name)
{
    sqlite3_vfs *r = below(vfs);
    return r->xDlOpen ? r->xDlOpen(r, name) : nullptr;
}

void xDlError(sqlite3_vfs *vfs, int size, char *out)
{
    sqlite3_vfs *r = below(vfs);
    if (r->xDlError)
        r->xDlError(r, size, out);
    else if (size > 0)
        sqlite3_snprintf(size, out, "extensions cannot be loaded through this file system");
}

void (*xDlSym(sqlite3_vfs *vfs, void *handle, const char *symbol))(void)
{
    sqlite3_vfs *r = below(vfs);
    return r->xDlSym ? r->xDlSym(r, handle, symbol) : nullptr;
}

void xDlClose(sqlite3_vfs *vfs, void *handle)
{
    sqlite3_vfs *r = below(vfs);
    if (r->xDlClose)
        r->xDlClose(r, handle);
}

int xRandomness(sqlite3_vfs *vfs, int size, char *out)
{
    sqlite3_vfs *r = below(vfs);
    return r->xRandomness(r, size, out);
}

int xSleep(sqlite3_vfs *vfs, int micros)
{
    sqlite3_vfs *r = below(vfs);
    return r->xSleep(r, micros);
}

int xCurrentTime(sqlite3_vfs *vfs, double *out)
{
    sqlite3_vfs *r = below(vfs);
    return r->xCurrentTime(r, out);
}

int xGetLastError(sqlite3_vfs *vfs, int size, char *out)
{
    sqlite3_vfs *r = below(vfs);
    return r->xGetLastError ? r->xGetLastError(r, size, out) : 0;
}

int xCurrentTimeInt64(sqlite3_vfs *vfs, sqlite3_int64 *out)
{
    sqlite3_vfs *r = below(vfs);
    return r->xCurrentTimeInt64(r, out);
}

// One cipher VFS for each VFS below that it runs over: "tarnel" over
// SQLite's default, "tarnel/<name>" over another.
struct Registered {
    sqlite3_vfs vfs{};
    std::string name;
    int rc = SQLITE_ERROR;
};

std::mutex g_registerLock;
std::list<Registered> g_registered; // (stable addresses: SQLite keeps them)

Registered *registerOver(sqlite3_vfs *real, std::string name)
{
    Registered &r = g_registered.emplace_back();
    r.name = std::move(name);
    r.vfs.iVersion = real->iVersion >= 2 && real->xCurrentTimeInt64 ? 2 : 1;
    r.vfs.szOsFile = int(kShellSize + size_t(real->szOsFile));
    r.vfs.mxPathname = real->mxPathname;
    r.vfs.zName = r.name.c_str();
    r.vfs.pAppData = real;
    r.vfs.xOpen = Wall<xOpen, SQLITE_CANTOPEN>::call;
    r.vfs.xDelete = xDelete;
    r.vfs.xAccess = xAccess;
    r.vfs.xFullPathname = xFullPathname;
    r.vfs.xDlOpen = xDlOpen;
    r.vfs.xDlError = xDlError;
    r.vfs.xDlSym = xDlSym;
    r.vfs.xDlClose = xDlClose;
    r.vfs.xRandomness = xRandomness;
    r.vfs.xSleep = xSleep;
    r.vfs.xCurrentTime = xCurrentTime;
    r.vfs.xGetLastError = xGetLastError;
    r.vfs.xCurrentTimeInt64 = r.vfs.iVersion >= 2 ? xCurrentTimeInt64 : nullptr;
    r.rc = sqlite3_vfs_register(&r.vfs, 0);
    return &r;
}

// A real file that was released and could not be opened again: every use
// fails, so that the connection reports it rather than touching freed state.
int goneClose(sqlite3_file *) { return SQLITE_OK; }
int goneRead(sqlite3_file *, void *, int, sqlite3_int64) { return SQLITE_IOERR_READ; }
int goneWrite(sqlite3_file *, const void *, int, sqlite3_int64) { return SQLITE_IOERR_WRITE; }
int goneTruncate(sqlite3_file *, sqlite3_int64) { return SQLITE_IOERR_TRUNCATE; }
int goneSync(sqlite3_file *, int) { return SQLITE_IOERR_FSYNC; }
int goneFileSize(sqlite3_file *, sqlite3_int64 *) { return SQLITE_IOERR_FSTAT; }
int goneLock(sqlite3_file *, int) { return SQLITE_IOERR_LOCK; }
int goneUnlock(sqlite3_file *, int) { return SQLITE_OK; }
int goneCheckReservedLock(sqlite3_file *, int *out)
{
    *out = 0;
    return SQLITE_OK;
}
int goneFileControl(sqlite3_file *, int, void *) { return SQLITE_NOTFOUND; }
int goneSectorSize(sqlite3_file *) { return 4096; }
int goneDeviceCharacteristics(sqlite3_file *) { return 0; }
int goneShmMap(sqlite3_file *, int, int, int, void volatile **) { return SQLITE_IOERR_SHMMAP; }
int goneShmLock(sqlite3_file *, int, int, int) { return SQLITE_IOERR_SHMLOCK; }
void goneShmBarrier(sqlite3_file *) {}
int goneShmUnmap(sqlite3_file *, int) { return SQLITE_OK; }
int goneFetch(sqlite3_file *, sqlite3_int64, int, void **pp)
{
    *pp = nullptr;
    return SQLITE_OK;
}
int goneUnfetch(sqlite3_file *, sqlite3_int64, void *) { return SQLITE_OK; }

const sqlite3_io_methods kGoneMethods = {
    3, goneClose, goneRead, goneWrite, goneTruncate, goneSync, goneFileSize, goneLock, goneUnlock,
    goneCheckReservedLock, goneFileControl, goneSectorSize, goneDeviceCharacteristics, goneShmMap,
    goneShmLock, goneShmBarrier, goneShmUnmap, goneFetch, goneUnfetch,
};


} // namespace

void releaseReal(MainFile &f)
{
    f.dropReadAhead();
    f.dropRuns(); // (its callers settled the file: nothing is in flight)
    if (f.real->pMethods && f.real->pMethods != &kGoneMethods)
        f.real->pMethods->xClose(f.real);
    f.real->pMethods = &kGoneMethods;
}

int openRealAgain(MainFile &f, bool released)
{
    // Whole sqlite3_int64s, so that the file is aligned as SQLite aligns its own.
    sqlite3_vfs *realVfs = f.realVfs;
    const size_t words = (size_t(realVfs->szOsFile) + sizeof(sqlite3_int64) - 1) / sizeof(sqlite3_int64);
    std::unique_ptr<sqlite3_int64[]> memory(new (std::nothrow) sqlite3_int64[words]());
    if (!memory)
        return SQLITE_NOMEM;
    auto *fresh = reinterpret_cast<sqlite3_file *>(memory.get());
    const int flags = f.openFlags & ~(SQLITE_OPEN_CREATE | SQLITE_OPEN_EXCLUSIVE | SQLITE_OPEN_DELETEONCLOSE);
    if (const int rc = openThrough(realVfs, f.openName, fresh, flags, nullptr))
        return rc;
    if (!released)
        releaseReal(f);
    f.real = fresh;
    f.ownReal = std::move(memory); // (the memory of a real file opened again before goes)
    return SQLITE_OK;
}

// The oldest SQLite whose journal and WAL handling the shim follows (set in
// engine/CMakeLists.txt), at build time and in the library found at run time.
static_assert(SQLITE_VERSION_NUMBER >= TARNEL_MIN_SQLITE_VERSION_NUMBER, "SQLite is older than the cipher VFS needs");

namespace {

// The cipher VFS over the VFS named below (SQLite's default when empty);
// null when it cannot be registered.
Registered *registration(const std::string &belowName)
{
    static std::once_flag once;
    static bool usable = false;
    std::call_once(once, [] {
        if (sqlite3_initialize() != SQLITE_OK)
            return;
        if (sqlite3_libversion_number() < TARNEL_MIN_SQLITE_VERSION_NUMBER) {
            sqlite3_log(SQLITE_ERROR, "tarnel: SQLite %s is older than the %s the cipher VFS needs",
                        sqlite3_libversion(), TARNEL_MIN_SQLITE_VERSION);
            return;
        }
        usable = true;
    });
    if (!usable)
        return nullptr;
    const std::string name = belowName.empty() ? std::string(kName) : std::string(kName) + "/" + belowName;
    std::lock_guard<std::mutex> lock(g_registerLock);
    for (Registered &r : g_registered) {
        if (r.name == name)
            return r.rc == SQLITE_OK ? &r : nullptr;
    }
    sqlite3_vfs *real = sqlite3_vfs_find(belowName.empty() ? nullptr : belowName.c_str());
    // The default VFS must know shared memory (WAL); one named by the
    // caller is taken as it is.
    if (!real || (belowName.empty() && real->iVersion < 2))
        return nullptr;
    Registered *r = registerOver(real, name);
    return r->rc == SQLITE_OK ? r : nullptr;
}

} // namespace

int ensureRegistered(const std::string &belowName, const char **name)
{
    Registered *r = registration(belowName);
    if (!r)
        return SQLITE_ERROR;
    if (name)
        *name = r->vfs.zName;
    return SQLITE_OK;
}

namespace {

std::string fullPathnameThrough(sqlite3_vfs *vfs, const std::string &path)
{
    std::vector<char> buf(size_t(vfs->mxPathname) + 1);
    // A path through symbolic links comes back resolved, as SQLite opens it.
    const int rc = vfs->xFullPathname(vfs, path.c_str(), int(buf.size()), buf.data());
    if (rc != SQLITE_OK && rc != SQLITE_OK_SYMLINK)
        return path;
    return std::string(buf.data());
}

} // namespace

std::string fullPathname(const std::string &path, const std::string &belowName)
{
    Registered *r = registration(belowName);
    if (!r)
        return path;
    return fullPathnameThrough(below(&r->vfs), path);
}

std::string fullPathname(sqlite3 *db, const std::string &path)
{
    sqlite3_vfs *vfs = nullptr;
    if (db && sqlite3_file_control(db, "main", SQLITE_FCNTL_VFS_POINTER, &vfs) == SQLITE_OK && vfs)
        return fullPathnameThrough(vfs, path);
    return fullPathname(path);
}

} // namespace vfs
} // namespace tarnel
