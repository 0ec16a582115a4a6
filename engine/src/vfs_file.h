// The files of the cipher VFS (vfs.h), shared by its parts:
//
//   vfs.cpp          registration, xOpen and its dispatch by file kind, the
//                    method table with its walls (boundary.h)
//   vfs_main.cpp     the main database: pages through the codec, its keys
//   vfs_journal.cpp  rollback journals: page images and their checksums
//   vfs_wal.cpp      WAL files: frames and their running checksum
//   vfs_temp.cpp     temporary files: a stream cipher under a random key
//   vfs_pragmas.cpp  the cipher pragmas of a main database
//
// A plain file (of a connection without a key) passes through unchanged.
// Each kind keeps its own state below; what all of them share comes first.
#pragma once

#include "vfs.h"

#include "codec.h"
#include "writebehind.h"

#include <sqlite3.h>

#include <cstdint>
#include <future>
#include <memory>
#include <vector>

namespace tarnel {
namespace vfs {

enum class Kind { Plain, Main, Journal, Wal, Temp };

constexpr int kWalFrameHeaderSize = 24;

// The main database (vfs_main.cpp).
struct MainState {
    KeyState state = KeyState::Plain;
    int lock = SQLITE_LOCK_NONE;
    bool announceFormat = false; // see AttachPlan
    std::shared_future<KeysPtr> keysLater;   // the codec's keys, while they are being derived
    std::unique_ptr<WriteBehind> writeBehind;
    // A file that was empty when it was opened has no salt yet: whichever
    // connection writes page 1 first fixes it. Until this connection has
    // seen a committed page 1, it keeps the secret (wiped when it goes) to
    // derive its keys from the salt another connection wrote. Its keys are
    // derived once: from that salt, or from a fresh one when it is the
    // first to write; until then the codec holds stand-in keys.
    std::unique_ptr<Secret> unsalted;
    bool keysPending = false;
    // A setting of the new file was changed by its pragma: SQLite is to be
    // given the page size and reserve before page 1 is written.
    bool layoutPending = false;
    // The last page 1 that authenticated, and the reserve bytes (IV and
    // HMAC) of its cipher text; see mainReadPage1Slice.
    bool page1Known = false;
    std::vector<uint8_t> page1;
    std::vector<uint8_t> page1Tag;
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
};

// A rollback journal (vfs_journal.cpp): the record whose checksum comes next.
struct JournalState {
    int64_t lastPgnoOffset = -1;
    uint32_t lastPgno = 0;
    int64_t recordEnd = -1;
    uint32_t checksumDelta = 0;
    bool breakChecksum = false;
};

// A WAL file (vfs_wal.cpp).
struct WalState {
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
};

// A temporary file (vfs_temp.cpp).
struct TempState {
    std::unique_ptr<StreamCipher> stream;
};

struct FileState {
    Kind kind = Kind::Plain;
    sqlite3_file *real = nullptr;
    sqlite3_vfs *realVfs = nullptr; // the VFS the real file comes from
    std::unique_ptr<PageCodec> codec;
    Profile profile;              // of a keyed file: its settings, as its keys have them
    std::vector<uint8_t> scratch; // cipher text of one frame or page
    std::vector<uint8_t> plain;   // one plain page or frame, for partial reads
    Text lastError;               // why the last operation failed, when SQLite cannot say
    // rollback journal, WAL: the state of their database, whose keys they use
    FileState *database = nullptr;
    // The real file once cipher_migrate has opened the new file in place of
    // the one SQLite opened (real then points here).
    std::unique_ptr<sqlite3_int64[]> ownReal;

    MainState main;
    JournalState journal;
    WalState wal;
    TempState temp;

    int pageSize() const { return profile.pageSize; }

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
};

struct TnFile {
    sqlite3_file base;
    FileState *st;
};

inline sqlite3_file *realOf(sqlite3_file *file)
{
    // The real file follows ours, aligned as SQLite aligns its own.
    constexpr size_t offset = (sizeof(TnFile) + 7) & ~size_t(7);
    return reinterpret_cast<sqlite3_file *>(reinterpret_cast<char *>(file) + offset);
}

inline FileState &state(sqlite3_file *file)
{
    return *reinterpret_cast<TnFile *>(file)->st;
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

// ---- main database (vfs_main.cpp) ----
// Keys a main database file as the thread's request says, or as the plan
// of the statement that attaches it says.
int keyMainFile(FileState &f, KeyRequest &req);
int openAttached(FileState &f, AttachPlan &plan, const char *name);
// The file's codec, built now from keys that were still being derived;
// false when there is none (short of memory).
bool ensureCodec(FileState &f);
int deriveOwnKeys(FileState &f);
void forgetPage1(FileState &f);
void keepSaltIfOwn(FileState &f);
int mainRead(FileState &f, uint8_t *out, int amt, int64_t off);
int mainWrite(FileState &f, const uint8_t *in, int amt, int64_t off);
void announceFormat(FileState &f, uint8_t *out, int amt, int64_t off, int rc);
// For a journal or WAL: its database's current keys, before a read of the
// side file and before a write to it (see there).
int followDatabaseToRead(FileState &f);
int followDatabaseToWrite(FileState &f);

// ---- PRAGMA cipher_migrate (migrate.cpp, vfs.cpp) ----
// Moves the main database to version 4's defaults; SQLite's result code.
int migrateMain(FileState &f);
// Closes the real file (a system that cannot replace an open file needs
// it closed); any use of it then fails until it is opened again.
void releaseReal(FileState &f);
// Opens the file at the same name again in place of the real file (closed
// already if released); on failure a released file stays unusable.
int openRealAgain(FileState &f, bool released);

// ---- rollback journal (vfs_journal.cpp) ----
int journalRead(FileState &f, uint8_t *out, int amt, int64_t off);
int journalWrite(FileState &f, const uint8_t *in, int amt, int64_t off);

// ---- WAL (vfs_wal.cpp) ----
int64_t walFrameSize(const FileState &f);
int walRead(FileState &f, uint8_t *out, int amt, int64_t off);
int walWrite(FileState &f, const uint8_t *in, int amt, int64_t off);
// Writes a frame header that waits for its image (see there).
int walFlush(FileState &f);

// ---- temporary files (vfs_temp.cpp) ----
int tempRead(FileState &f, uint8_t *out, int amt, int64_t off);
int tempWrite(FileState &f, const uint8_t *in, int amt, int64_t off);

// ---- cipher pragmas (vfs_pragmas.cpp) ----
int cipherPragma(FileState &f, char **args);

} // namespace vfs
} // namespace tarnel
