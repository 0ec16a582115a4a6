// The platform layer on Windows: the wide-character API throughout (paths
// come as UTF-8 and go to the system as UTF-16), never the narrow C
// runtime, which would read them in the ANSI code page.
//
// How a database is replaced here, and why it differs from POSIX:
//
// - SQLite's handle of the database is opened without FILE_SHARE_DELETE,
//   and Windows does not rename over a file that has any handle open. So
//   SQLite's connection must be closed before MoveFileExW, and for that
//   moment the old file is not locked. TargetGuard covers the gap:
//   1. hold(), while SQLite still holds the file exclusively: a read-only
//      handle that shares everything (so SQLite's own handle is not
//      disturbed) notes the file's identity, size, first page and the size
//      of its WAL.
//   2. SQLite's connection is closed.
//   3. confirm(): a second handle that does not share writing. Its open
//      fails (a sharing violation: busy) if any other process has the file
//      open for writing, and from then on no process can open it for
//      writing. The noted state is compared again: a process that wrote in
//      between (a commit changes page 1, or grows the WAL) makes the
//      operation fail as busy too.
//   4. The path is checked to name the file still (its volume serial and
//      file index), and the new file is renamed over it by its own handle
//      with POSIX semantics (Windows 10 1709 and later, on NTFS), which
//      replaces a target that is open with FILE_SHARE_DELETE: the two
//      handles stay open across the rename. While they are, no process
//      can write the old file, and no ordinary rename (MoveFileExW) can
//      put another file at its name. Left open: another program that
//      renames with POSIX semantics itself, in the microseconds between
//      the check and the rename; its file would be replaced.
//   5. Where POSIX semantics are not to be had: both handles are closed,
//      the path is checked again, and MoveFileExW(REPLACE_EXISTING |
//      WRITE_THROUGH) puts the new file in place. A process that opened
//      the file in the instant since (even read-only) makes it fail with a
//      sharing or access error: busy again, with the old file unchanged.
//      What remains is a process that opens, writes and closes the file,
//      or renames another file onto its name, in the microseconds between
//      the check and MoveFileExW; that commit or file would be lost.
//      MoveFileExW cannot replace a target that is open, even with
//      FILE_SHARE_DELETE, so this gap cannot be closed with a handle.
// - On every failure the old file is left as it was and the new one is
//   removed by its caller: never a half-done state.
// - FlushFileBuffers fails on directory handles; MOVEFILE_WRITE_THROUGH
//   returns only once the rename is on the disk, which is what a flush of
//   the directory gives on POSIX. The rename by handle has no such flag:
//   it is as durable as the file system's journal makes renames.
#ifndef _WIN32_WINNT
#define _WIN32_WINNT 0x0601
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include "platform.h"

#include <sqlite3.h>

#include <windows.h>
#include <aclapi.h>

#include <algorithm>
#include <cstring>
#include <thread>
#include <vector>

namespace tarnel {
namespace platform {

namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
constexpr size_t kFirstPageBytes = 4096;

std::wstring widen(const std::string &utf8)
{
    if (utf8.empty())
        return std::wstring();
    const int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), int(utf8.size()), nullptr, 0);
    if (n <= 0)
        return std::wstring();
    std::wstring wide(size_t(n), L'\0');
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), int(utf8.size()), &wide[0], n);
    return wide;
}

// A path in UTF-16 without the heap, for cleanup that must not allocate:
// empty when it does not convert or is longer than the system allows.
class StackWidePath {
public:
    explicit StackWidePath(const std::string &utf8) noexcept
    {
        m_wide[0] = L'\0';
        if (utf8.empty() || utf8.size() >= kMax)
            return;
        const int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), int(utf8.size()), m_wide,
                                          int(kMax - 1));
        m_wide[n > 0 ? n : 0] = L'\0';
    }
    bool empty() const noexcept { return m_wide[0] == L'\0'; }
    const wchar_t *c_str() const noexcept { return m_wide; }

private:
    static constexpr size_t kMax = 32768; // the longest path Windows takes
    wchar_t m_wide[kMax];
};

std::string narrow(const wchar_t *wide, size_t size)
{
    if (size == 0)
        return std::string();
    const int n = WideCharToMultiByte(CP_UTF8, 0, wide, int(size), nullptr, 0, nullptr, nullptr);
    if (n <= 0)
        return std::string();
    std::string utf8(size_t(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide, int(size), &utf8[0], n, nullptr, nullptr);
    return utf8;
}

// The system's text for an error, in UTF-8, without its line break.
std::string errorText(DWORD code)
{
    wchar_t *buffer = nullptr;
    const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM
                                       | FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, code, 0, reinterpret_cast<wchar_t *>(&buffer), 0, nullptr);
    std::string text;
    if (n && buffer) {
        size_t size = n;
        while (size > 0 && (buffer[size - 1] == L'\r' || buffer[size - 1] == L'\n' || buffer[size - 1] == L' '
                            || buffer[size - 1] == L'.'))
            --size;
        text = narrow(buffer, size);
    }
    if (buffer)
        LocalFree(buffer);
    return text.empty() ? "Windows error " + std::to_string(code) : text;
}

SysError sysError(DWORD code)
{
    SysError e;
    switch (code) {
    case ERROR_SUCCESS: return e;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_NETPATH: e.kind = SysError::NotFound; break;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS: e.kind = SysError::Exists; break;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL: e.kind = SysError::Full; break;
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION: e.kind = SysError::Busy; break;
    default: e.kind = SysError::Other; break;
    }
    e.text = errorText(code);
    return e;
}

SysError lastError()
{
    return sysError(GetLastError());
}

SysError failure(SysError::Kind kind, const char *text)
{
    SysError e;
    e.kind = kind;
    e.text = text;
    return e;
}

SysError busy(const char *text)
{
    return failure(SysError::Busy, text);
}

SysError replaced()
{
    return failure(SysError::Replaced, "another file is at its name now");
}

// Owns a handle.
class Handle {
public:
    explicit Handle(HANDLE h = INVALID_HANDLE_VALUE) : m_h(h) {}
    ~Handle() { reset(); }
    Handle(const Handle &) = delete;
    Handle &operator=(const Handle &) = delete;
    HANDLE get() const { return m_h; }
    bool valid() const { return m_h != INVALID_HANDLE_VALUE; }
    void reset(HANDLE h = INVALID_HANDLE_VALUE)
    {
        if (valid())
            CloseHandle(m_h);
        m_h = h;
    }

private:
    HANDLE m_h;
};

HANDLE openPath(const std::string &path, DWORD access, DWORD share, DWORD flags = 0)
{
    const std::wstring wide = widen(path);
    if (wide.empty() && !path.empty()) {
        SetLastError(ERROR_INVALID_NAME);
        return INVALID_HANDLE_VALUE;
    }
    return CreateFileW(wide.c_str(), access, share, nullptr, OPEN_EXISTING, flags, nullptr);
}

FileId idOf(const BY_HANDLE_FILE_INFORMATION &info)
{
    return FileId{uint64_t(info.dwVolumeSerialNumber),
                  (uint64_t(info.nFileIndexHigh) << 32) | uint64_t(info.nFileIndexLow)};
}

int64_t sizeOf(const BY_HANDLE_FILE_INFORMATION &info)
{
    return int64_t((uint64_t(info.nFileSizeHigh) << 32) | uint64_t(info.nFileSizeLow));
}

// GetFinalPathNameByHandleW's answer without the \\?\ prefix (\\?\UNC\ for
// a share becomes \\), as programs and SQLite write paths.
std::string finalPath(HANDLE h)
{
    std::vector<wchar_t> buffer(MAX_PATH + 1);
    for (;;) {
        const DWORD n = GetFinalPathNameByHandleW(h, buffer.data(), DWORD(buffer.size()),
                                                  FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
        if (n == 0)
            return std::string();
        if (n < buffer.size()) {
            std::wstring path(buffer.data(), n);
            if (path.compare(0, 8, L"\\\\?\\UNC\\") == 0)
                path = L"\\\\" + path.substr(8);
            else if (path.compare(0, 4, L"\\\\?\\") == 0)
                path = path.substr(4);
            return narrow(path.data(), path.size());
        }
        buffer.resize(n + 1);
    }
}

std::string parentOf(const std::string &path)
{
    const size_t slash = path.find_last_of("\\/");
    if (slash == std::string::npos)
        return ".";
    std::string dir = path.substr(0, slash);
    if (dir.size() == 2 && dir[1] == ':') // "C:" is the current directory of C: — the root is "C:\"
        dir += '\\';
    return dir;
}

// Whether this process may write the file or, for a directory, make a
// file in it, as its access rules say.
bool mayWrite(const std::string &path, bool directory)
{
    const DWORD access = directory ? FILE_ADD_FILE : FILE_WRITE_DATA;
    Handle h(openPath(path, access, kShareAll, directory ? FILE_FLAG_BACKUP_SEMANTICS : 0));
    // Any other failure (a sharing violation, say) is not a matter of
    // permission: the steps that need it report it.
    return h.valid() || GetLastError() != ERROR_ACCESS_DENIED;
}

// Whether this user may read the file: the same test for reading.
bool mayRead(const std::string &path)
{
    Handle h(openPath(path, FILE_READ_DATA, kShareAll, 0));
    return h.valid() || GetLastError() != ERROR_ACCESS_DENIED;
}

bool readAt(HANDLE h, void *data, DWORD size, int64_t offset, DWORD *got)
{
    OVERLAPPED at {};
    at.Offset = DWORD(uint64_t(offset) & 0xffffffffu);
    at.OffsetHigh = DWORD(uint64_t(offset) >> 32);
    *got = 0;
    return ReadFile(h, data, size, got, &at) || GetLastError() == ERROR_HANDLE_EOF;
}

// The size of a file by name, -1 when there is none.
int64_t sizeByName(const std::string &path)
{
    WIN32_FILE_ATTRIBUTE_DATA data {};
    const std::wstring wide = widen(path);
    if (!GetFileAttributesExW(wide.c_str(), GetFileExInfoStandard, &data))
        return -1;
    return int64_t((uint64_t(data.nFileSizeHigh) << 32) | uint64_t(data.nFileSizeLow));
}

// The bytes in a database's WAL; none when there is no WAL, as SQLite
// removes its emptied WAL when the connection closes.
int64_t walBytes(const std::string &db)
{
    return std::max<int64_t>(0, sizeByName(db + "-wal"));
}

} // namespace

ThreadSlot::ThreadSlot(ThreadEnd atThreadEnd) noexcept
{
    const DWORD index = FlsAlloc(atThreadEnd);
    m_ok = index != FLS_OUT_OF_INDEXES;
    if (m_ok)
        m_key = index;
}

void *ThreadSlot::get() const noexcept
{
    return m_ok ? FlsGetValue(static_cast<DWORD>(m_key)) : nullptr;
}

bool ThreadSlot::set(void *value) const noexcept
{
    return m_ok && FlsSetValue(static_cast<DWORD>(m_key), value);
}

unsigned usableCores()
{
    const unsigned all = std::max(1u, std::thread::hardware_concurrency());
    // The mask covers the process's processor group (up to 64 CPUs).
    DWORD_PTR process = 0, system = 0;
    if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) && process) {
        unsigned n = 0;
        for (; process; process &= process - 1)
            ++n;
        return std::min(n, all);
    }
    return all;
}

const bool kReplacesOpenFile = false;
const TextSource kOwnerRefusal =
    TARNEL_TEXT("tarnel", "the new file cannot be given the access rules of the old one (%1)");

SysError resolve(const std::string &path, FileFacts *facts)
{
    // Symbolic links are followed: the file itself is what is replaced.
    Handle h(openPath(path, FILE_READ_ATTRIBUTES, kShareAll, FILE_FLAG_BACKUP_SEMANTICS));
    if (!h.valid())
        return lastError();
    BY_HANDLE_FILE_INFORMATION info {};
    if (!GetFileInformationByHandle(h.get(), &info))
        return lastError();
    facts->path = finalPath(h.get());
    if (facts->path.empty())
        return lastError();
    facts->dir = parentOf(facts->path);
    const bool directory = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    facts->type = directory ? FileType::Directory
                  : GetFileType(h.get()) == FILE_TYPE_DISK ? FileType::Regular
                                                           : FileType::Other;
    facts->id = idOf(info);
    facts->links = info.nNumberOfLinks;
    facts->size = sizeOf(info);
    facts->readable = directory || mayRead(facts->path);
    facts->readOnly = (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0;
    facts->writable = !facts->readOnly && (directory || mayWrite(facts->path, false));
    facts->dirWritable = mayWrite(facts->dir, true);
    facts->ownership = Ownership{info.dwFileAttributes, 0, 0};
    return SysError{};
}

SysError inspect(const std::string &path, FileId *id, uint64_t *links)
{
    Handle h(openPath(path, FILE_READ_ATTRIBUTES, kShareAll, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT));
    if (!h.valid())
        return lastError();
    BY_HANDLE_FILE_INFORMATION info {};
    if (!GetFileInformationByHandle(h.get(), &info))
        return lastError();
    *id = idOf(info);
    *links = info.nNumberOfLinks;
    return SysError{};
}

bool exists(const std::string &path)
{
    const std::wstring wide = widen(path);
    if (GetFileAttributesW(wide.c_str()) != INVALID_FILE_ATTRIBUTES)
        return true;
    const DWORD code = GetLastError();
    return code != ERROR_FILE_NOT_FOUND && code != ERROR_PATH_NOT_FOUND;
}

void removeFile(const std::string &path) noexcept
{
    const StackWidePath wide(path);
    if (!wide.empty())
        DeleteFileW(wide.c_str());
}

SysError inspectOpen(sqlite3_file *file, FileId *id, uint64_t *links)
{
    // SQLite's win32 VFS hands out its handle; a file of any other VFS
    // does not answer.
    HANDLE h = nullptr;
    if (!file || !file->pMethods
        || file->pMethods->xFileControl(file, SQLITE_FCNTL_WIN32_GET_HANDLE, &h) != SQLITE_OK || !h
        || h == INVALID_HANDLE_VALUE) {
        SysError e;
        e.kind = SysError::Other;
        e.text = "the database is not opened through the system's VFS";
        return e;
    }
    BY_HANDLE_FILE_INFORMATION info {};
    if (!GetFileInformationByHandle(h, &info))
        return lastError();
    *id = idOf(info);
    *links = info.nNumberOfLinks;
    return SysError{};
}

bool isFile(const std::string &path, const FileId &id) noexcept
{
    const StackWidePath wide(path);
    if (wide.empty())
        return false;
    Handle h(CreateFileW(wide.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    BY_HANDLE_FILE_INFORMATION info {};
    return h.valid() && GetFileInformationByHandle(h.get(), &info) && idOf(info) == id;
}

SysError flushDirectory(const std::string &)
{
    // MoveFileExW's MOVEFILE_WRITE_THROUGH has made the rename durable.
    return SysError{};
}

struct TargetGuard::State {
    std::string path;
    FileId id;
    Handle watch; // read-only, shares everything: held across SQLite's close
    Handle deny;  // read-only, shares no writing: no process can write now
    int64_t size = 0;
    int64_t walSize = -1;
    std::vector<uint8_t> firstPage;
};

TargetGuard::TargetGuard() = default;

TargetGuard::~TargetGuard()
{
    release();
}

SysError TargetGuard::hold(const FileFacts &target)
{
    release();
    m_state = new State;
    m_state->path = target.path;
    m_state->id = target.id;
    m_state->watch.reset(openPath(target.path, GENERIC_READ, kShareAll));
    if (!m_state->watch.valid())
        return lastError();
    BY_HANDLE_FILE_INFORMATION info {};
    if (!GetFileInformationByHandle(m_state->watch.get(), &info))
        return lastError();
    if (idOf(info) != target.id)
        return replaced();
    m_state->size = sizeOf(info);
    m_state->firstPage.resize(kFirstPageBytes);
    DWORD got = 0;
    if (!readAt(m_state->watch.get(), m_state->firstPage.data(), DWORD(kFirstPageBytes), 0, &got))
        return lastError();
    m_state->firstPage.resize(got);
    m_state->walSize = walBytes(target.path);
    return SysError{};
}

SysError TargetGuard::confirm()
{
    if (!m_state)
        return busy("the file is not held");
    m_state->deny.reset(openPath(m_state->path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE));
    if (!m_state->deny.valid())
        return lastError(); // a sharing violation: another process has it open for writing
    BY_HANDLE_FILE_INFORMATION info {};
    if (!GetFileInformationByHandle(m_state->deny.get(), &info))
        return lastError();
    std::vector<uint8_t> page(kFirstPageBytes);
    DWORD got = 0;
    if (!readAt(m_state->deny.get(), page.data(), DWORD(page.size()), 0, &got))
        return lastError();
    page.resize(got);
    if (idOf(info) != m_state->id)
        return replaced();
    if (sizeOf(info) != m_state->size || page != m_state->firstPage
        || walBytes(m_state->path) != m_state->walSize)
        return busy("another program wrote to the file");
    return SysError{};
}

void TargetGuard::release()
{
    delete m_state;
    m_state = nullptr;
}

// SQLite's connection of the old file is closed between hold() and
// confirm(): see the top of this file.
SysError stepBeforeReplace(const FileFacts &target, TargetGuard &guard, const AroundReplace &steps)
{
    if (const SysError e = guard.hold(target); e.failed())
        return e;
    steps.beforeReplace();
    return guard.confirm();
}

void stepAfterReplace(const AroundReplace &, bool) {}

NewFile::NewFile() : m_handle(intptr_t(INVALID_HANDLE_VALUE)) {}

NewFile::~NewFile()
{
    close();
}

bool NewFile::isOpen() const
{
    return HANDLE(m_handle) != INVALID_HANDLE_VALUE;
}

SysError NewFile::create(const std::string &path)
{
    close();
    const std::wstring wide = widen(path);
    if (wide.empty())
        return sysError(ERROR_INVALID_NAME);
    // Shared with SQLite, which opens the file by name to build and check
    // the new database, and with the move that later puts it in place;
    // WRITE_DAC to give it the old file's access rules.
    const HANDLE h = CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE | WRITE_DAC, kShareAll, nullptr,
                                 CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return lastError();
    BY_HANDLE_FILE_INFORMATION info {};
    if (!GetFileInformationByHandle(h, &info)) {
        const SysError e = lastError();
        CloseHandle(h);
        DeleteFileW(wide.c_str());
        return e;
    }
    m_handle = intptr_t(h);
    m_path = path;
    m_id = idOf(info);
    return SysError{};
}

SysError NewFile::reserve(int64_t size)
{
    if (size <= 0)
        return SysError{};
    FILE_ALLOCATION_INFO allocation {};
    allocation.AllocationSize.QuadPart = size;
    if (SetFileInformationByHandle(HANDLE(m_handle), FileAllocationInfo, &allocation, sizeof allocation))
        return SysError{};
    // File systems that cannot allocate ahead find a full disk later.
    const SysError e = lastError();
    return e.kind == SysError::Full ? e : SysError{};
}

SysError NewFile::writeAt(const void *data, size_t size, int64_t offset)
{
    // A synchronous handle serialises positional writes from several threads.
    const auto *p = static_cast<const char *>(data);
    while (size > 0) {
        const DWORD chunk = DWORD(std::min<size_t>(size, size_t(1) << 30));
        OVERLAPPED at {};
        at.Offset = DWORD(uint64_t(offset) & 0xffffffffu);
        at.OffsetHigh = DWORD(uint64_t(offset) >> 32);
        DWORD written = 0;
        if (!WriteFile(HANDLE(m_handle), p, chunk, &written, &at))
            return lastError();
        if (written == 0)
            return sysError(ERROR_WRITE_FAULT);
        p += written;
        size -= written;
        offset += written;
    }
    return SysError{};
}

void NewFile::startWriteback(int64_t, int64_t)
{
    // No such hint here; the flush writes everything.
}

SysError NewFile::flush()
{
    return FlushFileBuffers(HANDLE(m_handle)) ? SysError{} : lastError();
}

SysError NewFile::copyOwner(const FileFacts &from)
{
    // The old file's access rules (its DACL), so that the new file is open
    // to nobody the old one was closed to; rules the directory hands down
    // are inherited afresh, as for the old file. The owner is whoever runs
    // the operation: giving a file away takes a privilege.
    const std::wstring wide = widen(from.path);
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    DWORD rc = GetNamedSecurityInfoW(wide.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                     &dacl, nullptr, &descriptor);
    // A file system without access rules (FAT) has none to keep.
    if (rc == ERROR_NOT_SUPPORTED || rc == ERROR_INVALID_FUNCTION || rc == ERROR_CALL_NOT_IMPLEMENTED)
        return SysError{};
    if (rc != ERROR_SUCCESS)
        return sysError(rc);
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    GetSecurityDescriptorControl(descriptor, &control, &revision);
    const SECURITY_INFORMATION what = DACL_SECURITY_INFORMATION
                                      | ((control & SE_DACL_PROTECTED) ? PROTECTED_DACL_SECURITY_INFORMATION
                                                                       : UNPROTECTED_DACL_SECURITY_INFORMATION);
    rc = SetSecurityInfo(HANDLE(m_handle), SE_FILE_OBJECT, what, nullptr, nullptr, dacl, nullptr);
    LocalFree(descriptor);
    if (rc == ERROR_NOT_SUPPORTED || rc == ERROR_INVALID_FUNCTION || rc == ERROR_CALL_NOT_IMPLEMENTED)
        return SysError{};
    return rc == ERROR_SUCCESS ? SysError{} : sysError(rc);
}

SysError NewFile::copyMode(const FileFacts &from)
{
    constexpr DWORD kKept = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE
                            | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
    FILE_BASIC_INFO basic {}; // times of zero stay as they are
    basic.FileAttributes = from.ownership.mode & kKept;
    if (basic.FileAttributes == 0)
        basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    return SetFileInformationByHandle(HANDLE(m_handle), FileBasicInfo, &basic, sizeof basic) ? SysError{}
                                                                                              : lastError();
}

namespace {

// Renames the file at from, which must be the file id, over to with POSIX
// semantics: a target open with FILE_SHARE_DELETE is replaced too (its
// handles go on reading the old file). ERROR_NOT_SUPPORTED where the
// system or the file system has no such rename.
DWORD renameWithPosixSemantics(const std::string &from, const FileId &id, const std::string &to)
{
    // FileRenameInfoEx and its flags, from Windows 10 1709 on.
    constexpr auto kRenameInfoEx = FILE_INFO_BY_HANDLE_CLASS(22);
    constexpr DWORD kReplaceIfExists = 0x1, kPosixSemantics = 0x2;
    Handle self(openPath(from, DELETE | SYNCHRONIZE | FILE_READ_ATTRIBUTES, kShareAll));
    if (!self.valid())
        return GetLastError();
    BY_HANDLE_FILE_INFORMATION info {};
    if (!GetFileInformationByHandle(self.get(), &info))
        return GetLastError();
    if (idOf(info) != id)
        return ERROR_FILE_NOT_FOUND;
    const std::wstring target = widen(to);
    const size_t bytes = target.size() * sizeof(wchar_t);
    std::vector<uint8_t> buffer(sizeof(FILE_RENAME_INFO) + bytes);
    auto *rename = reinterpret_cast<FILE_RENAME_INFO *>(buffer.data());
    const DWORD flags = kReplaceIfExists | kPosixSemantics; // in the union with ReplaceIfExists
    std::memcpy(buffer.data(), &flags, sizeof flags);
    rename->RootDirectory = nullptr;
    rename->FileNameLength = DWORD(bytes);
    std::memcpy(rename->FileName, target.data(), bytes);
    if (SetFileInformationByHandle(self.get(), kRenameInfoEx, rename, DWORD(buffer.size())))
        return ERROR_SUCCESS;
    const DWORD code = GetLastError();
    switch (code) {
    case ERROR_INVALID_PARAMETER:
    case ERROR_INVALID_FUNCTION:
    case ERROR_CALL_NOT_IMPLEMENTED:
    case ERROR_INVALID_LEVEL:
        return ERROR_NOT_SUPPORTED;
    default: return code;
    }
}

// The target was writable when the operation began: a refusal now means
// that another process has it open.
SysError replaceError(DWORD code)
{
    SysError e = sysError(code);
    if (code == ERROR_ACCESS_DENIED)
        e.kind = SysError::Busy;
    return e;
}

} // namespace

SysError NewFile::replace(const FileFacts &target, TargetGuard *guard)
{
    // No handle of this process may be open on the new file: it is renamed
    // by a handle of its own, or by name.
    close();
    // The guard's handles, if held, stay open across this rename: see the
    // top of this file.
    if (!isFile(target.path, target.id))
        return replaced();
    const DWORD code = renameWithPosixSemantics(m_path, m_id, target.path);
    if (code != ERROR_NOT_SUPPORTED)
        return code == ERROR_SUCCESS ? SysError{} : replaceError(code);

    // A target that has any handle open cannot be replaced by name.
    if (guard)
        guard->release();
    if (!isFile(target.path, target.id))
        return replaced();
    const std::wstring from = widen(m_path), to = widen(target.path);
    if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return SysError{};
    return replaceError(GetLastError());
}

void NewFile::close()
{
    if (isOpen())
        CloseHandle(HANDLE(m_handle));
    m_handle = intptr_t(INVALID_HANDLE_VALUE);
}

} // namespace platform
} // namespace tarnel
