// What the tests need from the operating system beyond Qt: file modes and
// owners, read-only files and directories, symbolic links, a small file
// system, and a plain SQLite that is not the engine's. One source file per
// platform (testplatform_posix.cpp, testplatform_win32.cpp); where a
// platform has no such thing, the call says why, for the test to skip.
#pragma once

#include <QString>
#include <QStringList>

#include <memory>

namespace testplatform {

// "ok", or what PRAGMA integrity_check reports, for a plain database read
// by an SQLite other than the engine's: Debian's sqlite3 shell on Linux; on
// Windows, where a Linux program's output does not reach a Windows one,
// SQLite's own win32 VFS in this process.
QString plainIntegrityCheck(const QString &path);

// A file nobody may write (mode 0444; the read-only attribute on Windows).
bool makeReadOnly(const QString &path);

// A directory no file can be created in (mode 0555), and back (0755).
// Windows has none: the read-only attribute does not keep files out.
bool makeDirectoryReadOnly(const QString &dir, QString *whyNot);
void makeDirectoryWritable(const QString &dir);

// A file system of 1 MiB mounted on dir while the object lives (tmpfs,
// which needs root); null with the reason where it cannot be had.
struct Mount {
    virtual ~Mount() = default;
};
std::unique_ptr<Mount> mountSmall(const QString &dir, QString *whyNot);

// A second name for a file (a hard link; both platforms have them).
bool makeHardLink(const QString &existing, const QString &newName);

// Renames from over to, replacing the file there, as another program's
// `mv` does (MoveFileExW on Windows); false when the system refuses.
bool renameOver(const QString &from, const QString &to);

// "NAME=value" entries that make every flush of a directory fail in a child
// process (the faultfs library preloaded); empty with the reason where that
// cannot be done.
QStringList failingDirectoryFlushes(QString *whyNot);

// "NAME=value" entries that make every write to a regular file fail with
// EPERM in a child process, as on a file system that refuses writes (the
// refusewrites library preloaded); empty with the reason where that cannot
// be done.
QStringList refusedWrites(QString *whyNot);

// Runs a child as a user without privileges, to whom a file's mode bits
// apply: when this process is the superuser, program and arguments become
// setpriv's, as user and group nobody (65534), and *uid, *gid that user's;
// otherwise they stay, and are this process's own user's. False with the
// reason where the platform has no such users.
bool asUnprivileged(QString *program, QStringList *arguments, int *uid, int *gid, QString *whyNot);

// A handle of another program's on the file, open for writing and sharing
// everything, while the object lives (Windows: a key operation must then
// fail as busy); null with the reason where an open file does not keep it
// from being replaced (POSIX).
struct Holder {
    virtual ~Holder() = default;
};
std::unique_ptr<Holder> holdOpenForWriting(const QString &path, QString *whyNot);

// Symbolic links, mode bits and owners (POSIX); false with the reason where
// the platform's files have none of them.
bool hasLinksModesOwners(QString *whyNot);
bool makeSymlink(const QString &target, const QString &link);
bool setMode(const QString &path, int mode);
int mode(const QString &path); // -1 on failure
bool isSuperUser();
bool setOwner(const QString &path, int uid, int gid);
bool owner(const QString &path, int *uid, int *gid);

} // namespace testplatform
