/*
 * Does with Win32 calls what Windows has an equivalent for: the read-only attribute, hard links,
 * replacing renames and open handles. Paths arrive with Qt's forward slashes and are turned into
 * native UTF-16 ones just before each call. The remaining functions change nothing and return
 * false, null, an empty list or -1. Those with a whyNot parameter fill it first, so that a test
 * can skip with that text.
 */
#include "testplatform.h"

#include <sqlite3.h>

#include <QDir>

#include <windows.h>

namespace testplatform {

// Read-write, as the shell opens it: a read-only connection would leave a
// WAL database's -wal and -shm files behind.
QString plainIntegrityCheck(const QString &path)
{
    sqlite3 *db = nullptr;
    QString result;
    // The VFS is named so that the check does not depend on which one is the default in this
    // process. Without SQLITE_OPEN_CREATE, a missing file is an error rather than a new, empty
    // database that would pass.
    if (sqlite3_open_v2(path.toUtf8().constData(), &db, SQLITE_OPEN_READWRITE, "win32") != SQLITE_OK) {
        result = QString::fromUtf8(sqlite3_errmsg(db));
    } else {
        sqlite3_stmt *stmt = nullptr;
        if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &stmt, nullptr) != SQLITE_OK) {
            result = QString::fromUtf8(sqlite3_errmsg(db));
        } else {
            QStringList lines;
            while (sqlite3_step(stmt) == SQLITE_ROW)
                lines << QString::fromUtf8(reinterpret_cast<const char *>(sqlite3_column_text(stmt, 0)));
            // A sound database gives the single row "ok", a damaged one a row for each problem
            // found. No row at all means that the first step failed, and the connection's message
            // says why.
            result = lines.isEmpty() ? QString::fromUtf8(sqlite3_errmsg(db)) : lines.join(QLatin1Char('\n'));
        }
        // Must come before sqlite3_close, which refuses with SQLITE_BUSY while a statement is left
        // and would keep the file open. After a failed prepare stmt is null, which finalize
        // accepts.
        sqlite3_finalize(stmt);
    }
    sqlite3_close(db);
    return result;
}

bool makeReadOnly(const QString &path)
{
    const std::wstring wide = QDir::toNativeSeparators(path).toStdWString();
    const DWORD attributes = GetFileAttributesW(wide.c_str());
    // Adds the bit to the attributes already set, since SetFileAttributesW replaces them all:
    // archive 0x20 becomes 0x21.
    return attributes != INVALID_FILE_ATTRIBUTES
        && SetFileAttributesW(wide.c_str(), attributes | FILE_ATTRIBUTE_READONLY);
}

bool makeDirectoryReadOnly(const QString &, QString *whyNot)
{
    *whyNot = QStringLiteral("a read-only folder on Windows still takes new files");
    return false;
}

void makeDirectoryWritable(const QString &) {}

std::unique_ptr<Mount> mountSmall(const QString &, QString *whyNot)
{
    *whyNot = QStringLiteral("no small file system to mount on Windows");
    return nullptr;
}

bool makeHardLink(const QString &existing, const QString &newName)
{
    // CreateHardLinkW takes the new name first, the reverse of this function's parameters and of
    // POSIX link().
    return CreateHardLinkW(QDir::toNativeSeparators(newName).toStdWString().c_str(),
                           QDir::toNativeSeparators(existing).toStdWString().c_str(), nullptr);
}

bool renameOver(const QString &from, const QString &to)
{
    return MoveFileExW(QDir::toNativeSeparators(from).toStdWString().c_str(),
                       QDir::toNativeSeparators(to).toStdWString().c_str(), MOVEFILE_REPLACE_EXISTING);
}

QStringList failingDirectoryFlushes(QString *whyNot)
{
    *whyNot = QStringLiteral("Windows flushes no directory (the rename is written through), and preloads nothing");
    return {};
}

QStringList refusedWrites(QString *whyNot)
{
    *whyNot = QStringLiteral("Windows preloads nothing");
    return {};
}

bool asUnprivileged(QString *, QStringList *, int *, int *, QString *whyNot)
{
    *whyNot = QStringLiteral("the tests have no second user on Windows, nor mode bits");
    return false;
}

namespace {
// Owns the handle; the invalid value marks one that was never opened, as when holdOpenForWriting
// fails and drops the object.
struct OpenHandle : Holder {
    HANDLE handle = INVALID_HANDLE_VALUE;
    ~OpenHandle() override
    {
        if (handle != INVALID_HANDLE_VALUE)
            CloseHandle(handle);
    }
};
} // namespace

std::unique_ptr<Holder> holdOpenForWriting(const QString &path, QString *whyNot)
{
    auto held = std::make_unique<OpenHandle>();
    // Sharing everything still shuts out an opener that does not itself share writing, because
    // this handle has write access. OPEN_EXISTING makes a missing file fail instead of creating
    // it.
    held->handle = CreateFileW(QDir::toNativeSeparators(path).toStdWString().c_str(), GENERIC_READ | GENERIC_WRITE,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
    if (held->handle == INVALID_HANDLE_VALUE) {
        *whyNot = QStringLiteral("cannot open the file: error %1").arg(GetLastError());
        return nullptr;
    }
    return held;
}

bool hasLinksModesOwners(QString *whyNot)
{
    *whyNot = QStringLiteral("Windows files have no mode bits or POSIX owners, and symbolic links need a privilege");
    return false;
}

// Fixed failures for tests that have not asked hasLinksModesOwners first; owner leaves *uid and
// *gid unset.
bool makeSymlink(const QString &, const QString &) { return false; }
bool setMode(const QString &, int) { return false; }
int mode(const QString &) { return -1; }
bool isSuperUser() { return false; }
bool setOwner(const QString &, int, int) { return false; }
bool owner(const QString &, int *, int *) { return false; }

} // namespace testplatform
