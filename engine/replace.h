// Replacing a database file atomically: the new database is written to a
// sibling file in the same directory, flushed, given the old file's mode and
// owner, renamed over the old one, and the directory flushed. At every
// instant the path names the whole old file or the whole new one.
#pragma once

#include "boundary.h"
#include "tarnel.h"

#include <sys/stat.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace tarnel {
namespace detail {

// The file an operation replaces: symbolic links resolved, so that a link
// stays a link and its target is replaced.
struct Target {
    std::string path;
    std::string dir;
    struct stat st {};
};

// Resolves path and refuses what cannot be replaced in place: a missing
// file, a directory or other non-regular file, a read-only file or
// directory. verb names the operation in the error text.
Error resolveTarget(const std::string &path, const char *verb, Target *target);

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

    // Creates the empty sibling of target; one left by an operation that
    // died is removed first (the caller holds the database exclusively).
    // Errors name the database as shownPath.
    Error create(const Target &target, const std::string &shownPath, const char *verb);
    const std::string &path() const { return m_path; }

    // Reserves size bytes, so that a full disk shows before any work.
    Error reserve(int64_t size);
    Error writeAt(const void *data, size_t size, int64_t offset);

    // Starts writing the file back to the disk while it is being written,
    // so that the final flush has little left to do.
    void startWriteback();
    // Flushes the file and gives it the target's mode, owner and group.
    Error finish();
    // Renames the file over the target, closes it and flushes the directory.
    Error commit();

private:
    Error failure(const char *what, int err) const;
    void stopWriteback();

    const Target *m_target = nullptr;
    std::string m_verb;
    std::string m_shown;
    std::string m_path;
    int m_fd = -1;
    bool m_committed = false;
    detail::Threads m_writeback; // none when no thread could be had
    std::mutex m_writebackMutex;
    std::condition_variable m_writebackStop;
    bool m_stopWriteback = false;
};

} // namespace detail
} // namespace tarnel
