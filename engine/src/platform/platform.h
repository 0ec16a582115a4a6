// The operating system's part of replacing a database file: resolving the
// file, writing a new one beside it, and putting that in its place; and how
// many cores the process may run on. One implementation a platform
// (posix.cpp, win32.cpp), chosen by the build; the logic above it
// (replace.cpp, keyops.cpp, workers.cpp) is the same everywhere.
//
// Paths are UTF-8. Errors carry what kind of failure it was and the
// system's own text for it; callers put them into their messages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include <tarnel/text.h>

// SQLite's file object (sqlite3.h): only the implementations look inside.
struct sqlite3_file;

namespace tarnel {
namespace platform {

struct SysError {
    enum Kind {
        None,
        NotFound, // no such file or directory
        Exists,   // the name is taken
        Full,     // no space left (or over the quota)
        Busy,     // another process has the file open or locked
        Replaced, // the name no longer holds the file it held (another was put there)
        Other,
    };
    Kind kind = None;
    std::string text; // the system's text, e.g. "Input/output error"
    bool failed() const { return kind != None; }
    bool ok() const { return kind == None; }
};

// A file's identity: the same on every name and handle of it.
struct FileId {
    uint64_t volume = 0;
    uint64_t index = 0;
    bool operator==(const FileId &o) const { return volume == o.volume && index == o.index; }
    bool operator!=(const FileId &o) const { return !(*this == o); }
};

enum class FileType { Regular, Directory, Other };

// What a key operation keeps of the file it replaces. POSIX: the
// permission bits, owner and group. Windows: the file attributes in mode;
// the access rules (DACL) are copied from the old file itself, and the
// owner is whoever runs the operation.
struct Ownership {
    uint32_t mode = 0;
    uint32_t user = 0;
    uint32_t group = 0;
};

// The reason given when copyOwner() fails, its %1 the system's text: it
// names what the new file could not be given, the owner and group (POSIX)
// or the access rules (Windows).
extern const TextSource kOwnerRefusal;

// The file at a path, symbolic links resolved.
struct FileFacts {
    std::string path;  // the file itself, absolute
    std::string dir;   // the directory that holds it
    FileType type = FileType::Other;
    FileId id;
    uint64_t links = 0; // names the file has (hard links)
    int64_t size = 0;
    bool readable = false;    // this user may read the file
    bool writable = false;    // this user may write the file
    bool readOnly = false;    // nobody may write it (its mode or attribute, or a read-only file system)
    bool dirWritable = false; // a new file may be made beside it
    Ownership ownership;
};

SysError resolve(const std::string &path, FileFacts *facts);

// Identity and number of names of the file at path now (links not followed).
SysError inspect(const std::string &path, FileId *id, uint64_t *links);

// Identity and number of names of the file that SQLite's own handle (a
// file of the system's VFS, below any shim) refers to: what SQLite reads
// and writes, whatever the path names by now. Other when the handle is not
// one of the system VFS's.
SysError inspectOpen(sqlite3_file *file, FileId *id, uint64_t *links);

// Whether a name is taken (by any kind of file), or cannot be known to be free.
bool exists(const std::string &path);

// Removes a name, if it is there; best effort.
void removeFile(const std::string &path) noexcept;

// Whether path names the file id now (links not followed); false when that
// cannot be told. Like removeFile, it allocates nothing: cleanup on the way
// out of a failure (short of memory too) uses the two.
bool isFile(const std::string &path, const FileId &id) noexcept;

// Makes the directory's entries durable (a rename in it survives a crash).
SysError flushDirectory(const std::string &dir);

// Whether a file can be replaced while this process still has it open.
// POSIX: yes, and the old database stays locked until after the rename.
// Windows: no, SQLite's handle of it must be closed first (see TargetGuard).
extern const bool kReplacesOpenFile;

// Where an open file cannot be replaced, keeps other processes from writing
// the old database between the moment SQLite's handle of it is closed and
// the replace, and finds out whether one did. Does nothing on POSIX.
class TargetGuard {
public:
    TargetGuard();
    ~TargetGuard();
    TargetGuard(const TargetGuard &) = delete;
    TargetGuard &operator=(const TargetGuard &) = delete;

    // While SQLite still holds the file exclusively: notes its state.
    SysError hold(const FileFacts &target);
    // Once SQLite's handle is closed: Busy when another process has the
    // file open for writing or has changed it meanwhile.
    SysError confirm();
    void release();

private:
    struct State;
    State *m_state = nullptr;
};

// How many cores this process may run on, what worker pools are sized by:
// the CPUs in the process's affinity mask (taskset, cgroup cpusets), at
// least 1. std::thread::hardware_concurrency() counts every CPU of the
// machine, which oversubscribes a process pinned to a few of them.
unsigned usableCores();

// A pointer each thread keeps for itself, handed to a function when the
// thread ends: how the VFS keeps its state of a thread. Not thread_local
// objects: MinGW-w64 emulates thread_local, and a thread that ends may have
// that storage freed before the destructors of its objects run. POSIX: a
// pthread key; Windows: a fiber-local slot (FlsAlloc), whose callback runs
// when the thread ends. A slot is never freed (its destructor does
// nothing): it lasts as long as the process.
#ifdef _WIN32
#define TARNEL_THREAD_END __stdcall
#else
#define TARNEL_THREAD_END
#endif
using ThreadEnd = void(TARNEL_THREAD_END *)(void *value);

class ThreadSlot {
public:
    // atThreadEnd is called with a thread's value when that thread ends
    // (not for a null value). ok() is false when the system has no slot left.
    explicit ThreadSlot(ThreadEnd atThreadEnd) noexcept;
    ThreadSlot(const ThreadSlot &) = delete;
    ThreadSlot &operator=(const ThreadSlot &) = delete;

    bool ok() const { return m_ok; }
    // This thread's value; null before set().
    void *get() const noexcept;
    // False when the value cannot be kept (then nothing is kept).
    bool set(void *value) const noexcept;

private:
    uintptr_t m_key = 0;
    bool m_ok = false;
};

// The caller's two steps around the replace of a file it has open itself
// (SQLite's connection of the old database). The platform runs the one its
// system needs, and never the other.
struct AroundReplace {
    // Where an open file cannot be replaced (Windows): before the replace,
    // once other processes are kept from writing the old file. It closes
    // the caller's handles of it.
    std::function<void()> beforeReplace;
    // Where an open file can be replaced (POSIX): after the replace and the
    // flush of the directory, so that the old file stays locked until
    // then; oldFileGone when it is gone for good (replaced, and the
    // directory flushed).
    std::function<void(bool oldFileGone)> afterReplace;
};

// Before the replace of target: where the system needs the old file closed
// for it, holds it with guard, runs steps.beforeReplace and confirms that
// nobody wrote the file meanwhile (TargetGuard's errors). Nothing on POSIX.
SysError stepBeforeReplace(const FileFacts &target, TargetGuard &guard, const AroundReplace &steps);
// After the replace and the flush of the directory: runs steps.afterReplace
// where the file stayed open across the replace. Nothing on Windows.
void stepAfterReplace(const AroundReplace &steps, bool oldFileGone);

// A file this process creates and writes: the new database.
class NewFile {
public:
    NewFile();
    ~NewFile(); // closes; never removes
    NewFile(const NewFile &) = delete;
    NewFile &operator=(const NewFile &) = delete;

    // Creates path exclusively, readable and writable by its owner only
    // until it gets the old file's ownership: Exists when the name is taken.
    SysError create(const std::string &path);
    bool isOpen() const;
    const FileId &id() const { return m_id; }

    // Allocates size bytes, so that a full disk shows before any work.
    SysError reserve(int64_t size);
    // Writes at offset; may be called from several threads at once.
    SysError writeAt(const void *data, size_t size, int64_t offset);
    // Asks the system to start writing the range (size 0: the whole file)
    // to the disk now; a hint, so that the final flush has less to do.
    void startWriteback(int64_t offset, int64_t size);
    SysError flush();
    // Give the file the old one's ownership: the owner and group (Windows:
    // the access rules) first, as a change of owner may clear set-id bits
    // that the mode then restores; then the mode (Windows: attributes).
    SysError copyOwner(const FileFacts &from);
    SysError copyMode(const FileFacts &from);
    // Puts the file at target.path in one step, in place of the file
    // target.id, and closes it. Replaced, with nothing changed, when the
    // path holds another file by then (or none): a file another program
    // put there is never replaced. guard, if held, is released on the way.
    SysError replace(const FileFacts &target, TargetGuard *guard);
    void close();

private:
    intptr_t m_handle;
    std::string m_path;
    FileId m_id;
};

} // namespace platform
} // namespace tarnel
