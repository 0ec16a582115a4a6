// Replacing a database file atomically: the new database is written to a
// sibling file in the same directory, flushed, given the old file's mode and
// owner, put in place of the old one in one step, and the directory
// flushed. At every instant the path names the whole old file or the whole
// new one. The system's part of it is in platform/.
#pragma once

#include "base/boundary.h"
#include <tarnel/error.h>
#include "platform/platform.h"

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace tarnel {
namespace detail {

// The reason given when the disk has no room for the new file.
extern const TextSource kNoSpaceForNewFile;

// The file an operation replaces: symbolic links resolved, so that a link
// stays a link and its target is replaced.
using Target = platform::FileFacts;

// Resolves path and refuses what cannot be replaced in place: a missing
// file, a directory or other non-regular file, a file with more than one
// name, a file this user may not read or write, a read-only file or
// directory. Errors are frame ("cannot encrypt %1: %2") filled with the
// path and the reason.
Error resolveTarget(const std::string &path, TextSource frame, Target *target);

// Whether the file SQLite's handle opened (a file of the system's VFS) is
// the target, by identity (device and inode; Windows: volume serial and
// file index), with one name. Errors are frame filled with shownPath and
// the reason; a different file is refused as put there by another program.
Error confirmOpened(const Target &target, sqlite3_file *opened, TextSource frame, const std::string &shownPath);

// Paths of the side files SQLite keeps beside a database.
std::string journalPath(const std::string &db);
std::string walPath(const std::string &db);
std::string shmPath(const std::string &db);

class SiblingFile {
public:
    SiblingFile() = default;
    ~SiblingFile();
    SiblingFile(const SiblingFile &) = delete;
    SiblingFile &operator=(const SiblingFile &) = delete;

    // Creates the empty sibling of target under a fresh name that nobody
    // uses (nor SQLite's side files of it). Errors are frame filled with
    // the database as shownPath and the reason; doneButUnflushed is the
    // reason when only the directory's flush failed.
    Error create(const Target &target, const std::string &shownPath, TextSource frame,
                 TextSource doneButUnflushed);
    const std::string &path() const { return m_path; }

    // Reserves size bytes, so that a full disk shows before any work.
    Error reserve(int64_t size);
    Error writeAt(const void *data, size_t size, int64_t offset);

    // Starts writing the file back to the disk while it is being written,
    // so that the final flush has little left to do.
    void startWriteback();
    // Flushes the file and gives it the target's mode, owner and group.
    Error finish();
    // Whether SQLite's handle opened (confirmOpened) and the target's path
    // still name the file the operation read, with one name: the side
    // files beside it are its own only then.
    Error confirmTarget(sqlite3_file *opened) const;
    // Puts the file in place of the target and flushes the directory.
    // steps close SQLite's connection of the old file, before the replace
    // or after it as the platform runs them (platform::AroundReplace). An
    // error SQLITE_IOERR_DIR_FSYNC comes with the file replaced. A file
    // that another program put at the path meanwhile is never replaced:
    // the operation fails, with that file left as it is.
    // opened is SQLite's handle of the old file, checked first as in
    // confirmTarget.
    Error commit(sqlite3_file *opened, const platform::AroundReplace &steps);

private:
    // what is a template whose %1 takes the system's text.
    Error failure(TextSource what, const platform::SysError &e) const;
    // The same for the steps of the replace, where the target may be busy
    // or no longer the file the operation read.
    Error replaceFailure(TextSource what, const platform::SysError &e) const;
    void stopWriteback();

    const Target *m_target = nullptr;
    TextSource m_frame{};
    TextSource m_doneButUnflushed{};
    std::string m_shown;
    std::string m_path;
    std::string m_sidePaths[3]; // SQLite's journal, WAL and shm files of m_path
    platform::NewFile m_file;
    bool m_created = false;
    bool m_committed = false;
    detail::Threads m_writeback; // none when no thread could be had
    std::mutex m_writebackMutex;
    std::condition_variable m_writebackStop;
    bool m_stopWriteback = false;
};

} // namespace detail
} // namespace tarnel
