// The cipher VFS (vfs.h): its registration, the opening of a file with
// the dispatch by its kind, and the methods SQLite calls, each behind its
// wall. What each kind of file does is in its own file (vfs_file.h).
#include "vfs.h"

#include "boundary.h"
#include "vfs_file.h"

#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include <pthread.h>

namespace tarnel {
namespace vfs {

const char kName[] = "tarnel";

namespace {

using detail::Wall;

thread_local KeyRequest *t_request = nullptr;

struct Refusal {
    sqlite3 *db = nullptr;
    Text why;
};

// A connection's limit of attached databases while a refused statement
// runs, and the limit to put back when it ends.
struct HeldLimit {
    sqlite3 *db;
    sqlite3_stmt *stmt;
    int limit;
};

// A thread's pending ATTACH plan, the last refusal and the limits held.
// They are not thread_local objects: MinGW-w64 emulates thread_local, and a
// thread that ends may have that storage freed before the destructors of its
// objects run, which then free and wipe whatever lies there by then. A pthread
// key's destructor is handed the value itself.
struct ThreadSlots {
    std::unique_ptr<AttachPlan> plan;
    Refusal refusal;
    std::vector<HeldLimit> held;
    Text told; // the last message given to SQLite (tellSqlite)
};

void dropSlots(void *slots)
{
    delete static_cast<ThreadSlots *>(slots);
}

// This thread's slots, made on first use; null when they cannot be made
// (no plan is then kept, and the VFS refuses the files it would key).
ThreadSlots *threadSlots(bool make)
{
    static pthread_key_t key;
    static const bool haveKey = pthread_key_create(&key, dropSlots) == 0;
    if (!haveKey)
        return nullptr;
    auto *slots = static_cast<ThreadSlots *>(pthread_getspecific(key));
    if (!slots && make) {
        slots = new (std::nothrow) ThreadSlots;
        if (slots && pthread_setspecific(key, slots) != 0) {
            delete slots;
            slots = nullptr;
        }
    }
    return slots;
}

// The VFS below a registered cipher VFS (its pAppData).
sqlite3_vfs *below(sqlite3_vfs *vfs)
{
    return static_cast<sqlite3_vfs *>(vfs->pAppData);
}

// Everything but reads and writes sees the file with all writes done:
// pending WAL frame headers joined, and pages in flight written.
int settle(FileState &f)
{
    if (f.kind == Kind::Wal)
        return walFlush(f);
    if (f.main.writeBehind)
        return f.main.writeBehind->drain();
    return SQLITE_OK;
}

int xClose(sqlite3_file *file)
{
    FileState *st = reinterpret_cast<TnFile *>(file)->st;
    const int rc = settle(*st);
    st->main.writeBehind.reset();
    const int closed = st->real->pMethods->xClose(st->real);
    delete st;
    reinterpret_cast<TnFile *>(file)->st = nullptr;
    return rc != SQLITE_OK ? rc : closed;
}

int xRead(sqlite3_file *file, void *buf, int amt, sqlite3_int64 off)
{
    FileState &f = state(file);
    auto *out = static_cast<uint8_t *>(buf);
    switch (f.kind) {
    case Kind::Main: {
        const int rc = mainRead(f, out, amt, off);
        if (f.main.announceFormat)
            announceFormat(f, out, amt, off, rc);
        return rc;
    }
    case Kind::Journal: return journalRead(f, out, amt, off);
    case Kind::Wal: return walRead(f, out, amt, off);
    case Kind::Temp: return tempRead(f, out, amt, off);
    case Kind::Plain: break;
    }
    return f.rawRead(buf, amt, off);
}

int xWrite(sqlite3_file *file, const void *buf, int amt, sqlite3_int64 off)
{
    FileState &f = state(file);
    const auto *in = static_cast<const uint8_t *>(buf);
    switch (f.kind) {
    case Kind::Main: return mainWrite(f, in, amt, off);
    case Kind::Journal: return journalWrite(f, in, amt, off);
    case Kind::Wal: return walWrite(f, in, amt, off);
    case Kind::Temp: return tempWrite(f, in, amt, off);
    case Kind::Plain: break;
    }
    return f.rawWrite(buf, amt, off);
}

int xTruncate(sqlite3_file *file, sqlite3_int64 size)
{
    FileState &f = state(file);
    if (int rc = settle(f))
        return rc;
    f.wal.headerKnown = false;
    f.wal.recovering = false;
    forgetPage1(f);
    return f.real->pMethods->xTruncate(f.real, size);
}

int xSync(sqlite3_file *file, int flags)
{
    FileState &f = state(file);
    if (int rc = settle(f))
        return rc;
    return f.real->pMethods->xSync(f.real, flags);
}

int xFileSize(sqlite3_file *file, sqlite3_int64 *size)
{
    FileState &f = state(file);
    if (int rc = settle(f))
        return rc;
    return f.real->pMethods->xFileSize(f.real, size);
}

int xLock(sqlite3_file *file, int level)
{
    FileState &f = state(file);
    const int rc = f.real->pMethods->xLock(f.real, level);
    if (rc == SQLITE_OK)
        f.main.lock = level;
    return rc;
}

int xUnlock(sqlite3_file *file, int level)
{
    FileState &f = state(file);
    const int rc = f.real->pMethods->xUnlock(f.real, level);
    if (rc == SQLITE_OK)
        f.main.lock = level;
    if (rc == SQLITE_OK && f.main.unsalted && level <= SQLITE_LOCK_SHARED)
        keepSaltIfOwn(f);
    return rc;
}

int xCheckReservedLock(sqlite3_file *file, int *out)
{
    FileState &f = state(file);
    return f.real->pMethods->xCheckReservedLock(f.real, out);
}

int xFileControl(sqlite3_file *file, int op, void *arg)
{
    FileState &f = state(file);
    if (op == kFileControlInfo) {
        auto *info = static_cast<FileInfo *>(arg);
        if (info->needKeys) {
            if (int rc = deriveOwnKeys(f))
                return rc;
        }
        info->state = f.main.state;
        ensureCodec(f);
        info->keys = f.codec ? f.codec->keys() : nullptr;
        info->raw = f.real;
        if (info->takeLayout) {
            info->layoutPending = f.main.layoutPending;
            f.main.layoutPending = false;
        }
        info->lastError = f.lastError;
        if (info->takeError)
            f.lastError = Text();
        return SQLITE_OK;
    }
    if (op == kFileControlOwner) {
        f.main.owner = static_cast<sqlite3 *>(arg);
        return SQLITE_OK;
    }
    if (op == SQLITE_FCNTL_PRAGMA && (f.kind == Kind::Main || f.kind == Kind::Plain))
        return cipherPragma(f, static_cast<char **>(arg));
    if (op == SQLITE_FCNTL_VFSNAME) {
        // Our name, then those of the VFSes below that give theirs.
        char *below = nullptr;
        f.real->pMethods->xFileControl(f.real, op, &below);
        *static_cast<char **>(arg) = below ? sqlite3_mprintf("%s/%z", kName, below) : sqlite3_mprintf("%s", kName);
        return SQLITE_OK;
    }
    if (int rc = settle(f))
        return rc;
    return f.real->pMethods->xFileControl(f.real, op, arg);
}

int xSectorSize(sqlite3_file *file)
{
    FileState &f = state(file);
    return f.real->pMethods->xSectorSize(f.real);
}

int xDeviceCharacteristics(sqlite3_file *file)
{
    FileState &f = state(file);
    int dc = f.real->pMethods->xDeviceCharacteristics(f.real);
    // Whole frames only: padding a WAL to a sector boundary would split one.
    if (f.kind == Kind::Main)
        dc |= SQLITE_IOCAP_POWERSAFE_OVERWRITE;
    return dc;
}

int xShmMap(sqlite3_file *file, int page, int size, int extend, void volatile **out)
{
    FileState &f = state(file);
    return f.real->pMethods->xShmMap(f.real, page, size, extend, out);
}

int xShmLock(sqlite3_file *file, int offset, int n, int flags)
{
    FileState &f = state(file);
    return f.real->pMethods->xShmLock(f.real, offset, n, flags);
}

void xShmBarrier(sqlite3_file *file)
{
    FileState &f = state(file);
    f.real->pMethods->xShmBarrier(f.real);
}

int xShmUnmap(sqlite3_file *file, int deleteFlag)
{
    FileState &f = state(file);
    return f.real->pMethods->xShmUnmap(f.real, deleteFlag);
}

int xFetch(sqlite3_file *file, sqlite3_int64 off, int amt, void **pp)
{
    FileState &f = state(file);
    // Mapped pages would bypass the codec: SQLite falls back to xRead.
    if (f.kind != Kind::Plain || f.real->pMethods->iVersion < 3) {
        *pp = nullptr;
        return SQLITE_OK;
    }
    return f.real->pMethods->xFetch(f.real, off, amt, pp);
}

int xUnfetch(sqlite3_file *file, sqlite3_int64 off, void *p)
{
    FileState &f = state(file);
    if (f.kind != Kind::Plain || f.real->pMethods->iVersion < 3)
        return SQLITE_OK;
    return f.real->pMethods->xUnfetch(f.real, off, p);
}

// SQLite's entries into the code above, each a wall (boundary.h) where the
// method runs C++ that can throw; the others only forward to the real file.
const sqlite3_io_methods kMethods = {
    3,
    Wall<xClose, SQLITE_IOERR_CLOSE>::call,
    Wall<xRead, SQLITE_IOERR_READ>::call,
    Wall<xWrite, SQLITE_IOERR_WRITE>::call,
    Wall<xTruncate, SQLITE_IOERR_TRUNCATE>::call,
    Wall<xSync, SQLITE_IOERR_FSYNC>::call,
    Wall<xFileSize, SQLITE_IOERR_FSTAT>::call,
    xLock,
    Wall<xUnlock, SQLITE_IOERR_UNLOCK>::call, // ends a transaction: keepSaltIfOwn
    xCheckReservedLock,
    Wall<xFileControl, SQLITE_IOERR>::call,
    xSectorSize,
    xDeviceCharacteristics,
    xShmMap,
    xShmLock,
    xShmBarrier,
    xShmUnmap,
    xFetch,
    xUnfetch,
};

// The same over a file without shared memory or mapping.
const sqlite3_io_methods kMethodsV1 = [] {
    sqlite3_io_methods m = kMethods;
    m.iVersion = 1;
    m.xShmMap = nullptr;
    m.xShmLock = nullptr;
    m.xShmBarrier = nullptr;
    m.xShmUnmap = nullptr;
    m.xFetch = nullptr;
    m.xUnfetch = nullptr;
    return m;
}();

bool isCipherFile(sqlite3_file *file)
{
    return file->pMethods == &kMethods || file->pMethods == &kMethodsV1;
}


int xOpen(sqlite3_vfs *vfs, sqlite3_filename name, sqlite3_file *file, int flags, int *outFlags)
{
    sqlite3_vfs *real_vfs = below(vfs);
    auto *tn = reinterpret_cast<TnFile *>(file);
    tn->base.pMethods = nullptr;
    tn->st = nullptr;
    // A database file is opened for a connection's open (the thread's
    // request) or for a statement's ATTACH (the thread's plan); anything
    // else is refused before a file is made.
    KeyRequest *req = nullptr;
    AttachPlan *plan = nullptr;
    if (flags & SQLITE_OPEN_MAIN_DB) {
        req = t_request;
        if (!req || req->matched || (req->keyed() && (!name || req->path != name)))
            req = nullptr;
        ThreadSlots *slots = req ? nullptr : threadSlots(false);
        // A plan keys the one file its statement names, once.
        plan = slots ? slots->plan.get() : nullptr;
        if (plan && (plan->used || (!plan->path.empty() && (!name || plan->path != name))))
            plan = nullptr;
        if (!req && (!plan || plan->mode == AttachPlan::Mode::Refuse))
            return SQLITE_CANTOPEN;
        if (plan)
            plan->used = true;
    }
    sqlite3_file *real = realOf(file);
    std::memset(real, 0, size_t(real_vfs->szOsFile));
    int rc = real_vfs->xOpen(real_vfs, name, real, flags, outFlags);
    // Closes the real file unless this open completes, failed or thrown.
    struct CloseUnlessOpened {
        sqlite3_file *real;
        ~CloseUnlessOpened()
        {
            if (real && real->pMethods)
                real->pMethods->xClose(real);
        }
    } guard{real};
    if (rc != SQLITE_OK)
        return rc;
    auto st = std::make_unique<FileState>();
    st->real = real;
    st->realVfs = real_vfs;
    if (flags & SQLITE_OPEN_MAIN_DB) {
        st->main.openName = name;
        st->main.openFlags = flags;
        if (req && req->keyed())
            rc = keyMainFile(*st, *req);
        else if (req)
            req->matched = true; // a plain connection's own file
        else
            rc = openAttached(*st, *plan, name);
    } else if (flags & (SQLITE_OPEN_MAIN_JOURNAL | SQLITE_OPEN_WAL)) {
        sqlite3_file *db = name ? sqlite3_database_file_object(name) : nullptr;
        if (db && isCipherFile(db)) {
            FileState &main = state(db);
            // Side files are found by name: those of a database file that
            // was replaced (renamed over) belong to the new file.
            int moved = 0;
            main.real->pMethods->xFileControl(main.real, SQLITE_FCNTL_HAS_MOVED, &moved);
            if (moved)
                rc = SQLITE_READONLY_DBMOVED;
            else if (main.kind == Kind::Main) {
                st->kind = (flags & SQLITE_OPEN_WAL) ? Kind::Wal : Kind::Journal;
                st->database = &main;
                st->profile = main.profile;
                if (ensureCodec(main)) {
                    st->codec = std::make_unique<PageCodec>(main.codec->keys());
                    if (st->kind == Kind::Wal)
                        st->plain.resize(size_t(walFrameSize(*st)));
                }
                if (!st->codec || !st->codec->ok())
                    rc = SQLITE_NOMEM;
            }
        }
    } else if (flags & (SQLITE_OPEN_TEMP_DB | SQLITE_OPEN_TEMP_JOURNAL | SQLITE_OPEN_SUBJOURNAL
                        | SQLITE_OPEN_TRANSIENT_DB)) {
        st->kind = Kind::Temp;
        st->temp.stream = std::make_unique<StreamCipher>();
        if (!st->temp.stream->ok())
            rc = SQLITE_NOMEM;
    }
    if (rc != SQLITE_OK)
        return rc;
    guard.real = nullptr;
    tn->st = st.release();
    // A file below without shared memory or mapping (version 1 methods)
    // gets the same from us: SQLite then keeps WAL mode off.
    tn->base.pMethods = real->pMethods->iVersion >= 2 ? &kMethods : &kMethodsV1;
    return SQLITE_OK;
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
    r.vfs.szOsFile = int(((sizeof(TnFile) + 7) & ~size_t(7)) + size_t(real->szOsFile));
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

void releaseReal(FileState &f)
{
    if (f.real->pMethods && f.real->pMethods != &kGoneMethods)
        f.real->pMethods->xClose(f.real);
    f.real->pMethods = &kGoneMethods;
}

int openRealAgain(FileState &f, bool released)
{
    // Whole sqlite3_int64s, so that the file is aligned as SQLite aligns its own.
    sqlite3_vfs *realVfs = f.realVfs;
    const size_t words = (size_t(realVfs->szOsFile) + sizeof(sqlite3_int64) - 1) / sizeof(sqlite3_int64);
    std::unique_ptr<sqlite3_int64[]> memory(new (std::nothrow) sqlite3_int64[words]());
    if (!memory)
        return SQLITE_NOMEM;
    auto *fresh = reinterpret_cast<sqlite3_file *>(memory.get());
    const int flags = f.main.openFlags & ~(SQLITE_OPEN_CREATE | SQLITE_OPEN_EXCLUSIVE | SQLITE_OPEN_DELETEONCLOSE);
    const int rc = realVfs->xOpen(realVfs, f.main.openName, fresh, flags, nullptr);
    if (rc != SQLITE_OK) {
        if (fresh->pMethods)
            fresh->pMethods->xClose(fresh);
        return rc;
    }
    if (!released)
        releaseReal(f);
    f.real = fresh;
    f.ownReal = std::move(memory); // (the memory of a real file opened again before goes)
    return SQLITE_OK;
}

KeyRequest::KeyRequest(std::string fullPath, bool install)
    : path(std::move(fullPath))
{
    if (install)
        t_request = this;
}

namespace {

// Puts back the limits that statements of db (or stmt, if given) held.
void releaseLimits(ThreadSlots &slots, sqlite3 *db, sqlite3_stmt *stmt)
{
    for (auto it = slots.held.begin(); it != slots.held.end();) {
        if (stmt ? it->stmt == stmt : it->db == db) {
            sqlite3_limit(it->db, SQLITE_LIMIT_ATTACHED, it->limit);
            it = slots.held.erase(it);
        } else {
            ++it;
        }
    }
}

} // namespace

void planAttach(std::unique_ptr<AttachPlan> plan)
{
    ThreadSlots *slots = threadSlots(plan != nullptr);
    if (!slots)
        return; // (a plan that cannot be kept is dropped: its file is refused)
    if (plan)
        releaseLimits(*slots, plan->db, nullptr);
    slots->refusal = Refusal{};
    if (plan && plan->mode == AttachPlan::Mode::Refuse) {
        // SQLite checks the count of attached databases before it opens the
        // file, through whichever VFS the name selects.
        slots->held.push_back(HeldLimit{plan->db, plan->stmt, sqlite3_limit(plan->db, SQLITE_LIMIT_ATTACHED, 0)});
        slots->refusal.db = plan->db;
        slots->refusal.why = plan->vacuum ? Text(TARNEL_TEXT("tarnel", "cannot make the copy (%1)"), {plan->refusal})
                                          : Text(TARNEL_TEXT("tarnel", "cannot attach the database (%1)"), {plan->refusal});
    }
    slots->plan = std::move(plan);
}

void endStatement(sqlite3_stmt *stmt)
{
    ThreadSlots *slots = threadSlots(false);
    if (!slots)
        return;
    if (slots->plan && slots->plan->stmt == stmt)
        slots->plan.reset();
    if (!slots->held.empty())
        releaseLimits(*slots, nullptr, stmt);
}

Text takeAttachRefusal(sqlite3 *db)
{
    ThreadSlots *slots = threadSlots(false);
    if (!slots || !db || slots->refusal.db != db)
        return Text();
    Text why = std::move(slots->refusal.why);
    slots->refusal = Refusal{};
    return why;
}

char *tellSqlite(const Text &text)
{
    char *message = sqlite3_mprintf("%s", text.english().c_str());
    // Without its slot the message is still SQLite's, shown in English.
    if (ThreadSlots *slots = threadSlots(true))
        slots->told = text;
    return message;
}

Text messageInParts(const char *message)
{
    ThreadSlots *slots = threadSlots(false);
    if (slots && !slots->told.empty() && message && slots->told.english() == message)
        return slots->told;
    return Text(std::string(message ? message : ""));
}

KeyRequest::~KeyRequest()
{
    if (t_request == this)
        t_request = nullptr;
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
