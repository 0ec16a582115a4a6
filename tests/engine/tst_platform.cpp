// The platform layer on real files, without Qt, so that the same program
// runs on Linux and, built for Windows, under Windows or wine: exclusive
// creation, positional writes from several threads, resolving, link counts,
// UTF-8 names, the replace that never takes the place of a file other
// than the one it was given, and the replace with the rules of each system (a file held
// open elsewhere can be replaced on POSIX; on Windows the replace fails as
// busy and changes nothing, and the guard notices writers). A second handle
// in this process stands for another process: sharing and locks on Windows
// belong to handles, not processes. And the slot a thread keeps its own
// value in, handed back when the thread ends.
#include "platform/platform.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

using namespace tarnel::platform;

namespace {

int failures = 0;

#define CHECK(cond)                                                                                               \
    do {                                                                                                          \
        if (!(cond)) {                                                                                            \
            std::fprintf(stderr, "FAIL %s:%d: %s\n", __FILE__, __LINE__, #cond);                                  \
            ++failures;                                                                                           \
        }                                                                                                         \
    } while (0)

// The system's own calls for what the test does around the layer: another
// handle of a file, as SQLite opens one, a hard link, a directory.
#ifdef _WIN32
std::wstring wide(const std::string &s)
{
    const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), int(s.size()), nullptr, 0);
    std::wstring w(size_t(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, s.data(), int(s.size()), &w[0], n);
    return w;
}
struct Other {
    HANDLE h;
    explicit Other(const std::string &path)
        : h(CreateFileW(wide(path).c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                        OPEN_EXISTING, 0, nullptr))
    {
    }
    ~Other() { close(); }
    bool ok() const { return h != INVALID_HANDLE_VALUE; }
    bool write(const std::string &data, int64_t offset)
    {
        OVERLAPPED at {};
        at.Offset = DWORD(offset);
        DWORD n = 0;
        return WriteFile(h, data.data(), DWORD(data.size()), &n, &at) && n == data.size();
    }
    std::string read(size_t size)
    {
        std::string data(size, '\0');
        OVERLAPPED at {};
        DWORD n = 0;
        ReadFile(h, &data[0], DWORD(size), &n, &at);
        data.resize(n);
        return data;
    }
    void close()
    {
        if (ok())
            CloseHandle(h);
        h = INVALID_HANDLE_VALUE;
    }
};
bool hardLink(const std::string &from, const std::string &to)
{
    return CreateHardLinkW(wide(to).c_str(), wide(from).c_str(), nullptr);
}
bool renameOver(const std::string &from, const std::string &to)
{
    return MoveFileExW(wide(from).c_str(), wide(to).c_str(), MOVEFILE_REPLACE_EXISTING);
}
bool makeDir(const std::string &path)
{
    return CreateDirectoryW(wide(path).c_str(), nullptr);
}
void removeDir(const std::string &path)
{
    RemoveDirectoryW(wide(path).c_str());
}
std::string tempRoot()
{
    wchar_t buffer[MAX_PATH + 1];
    const DWORD n = GetTempPathW(MAX_PATH + 1, buffer);
    const int m = WideCharToMultiByte(CP_UTF8, 0, buffer, int(n), nullptr, 0, nullptr, nullptr);
    std::string s(size_t(m), '\0');
    WideCharToMultiByte(CP_UTF8, 0, buffer, int(n), &s[0], m, nullptr, nullptr);
    return s;
}
const char kSep = '\\';
#else
struct Other {
    int fd;
    explicit Other(const std::string &path) : fd(::open(path.c_str(), O_RDWR | O_CLOEXEC)) {}
    ~Other() { close(); }
    bool ok() const { return fd >= 0; }
    bool write(const std::string &data, int64_t offset)
    {
        return pwrite(fd, data.data(), data.size(), off_t(offset)) == ssize_t(data.size());
    }
    std::string read(size_t size)
    {
        std::string data(size, '\0');
        const ssize_t n = pread(fd, &data[0], size, 0);
        data.resize(n > 0 ? size_t(n) : 0);
        return data;
    }
    void close()
    {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
};
bool hardLink(const std::string &from, const std::string &to)
{
    return link(from.c_str(), to.c_str()) == 0;
}
bool renameOver(const std::string &from, const std::string &to)
{
    return rename(from.c_str(), to.c_str()) == 0;
}
bool makeDir(const std::string &path)
{
    return mkdir(path.c_str(), 0700) == 0;
}
void removeDir(const std::string &path)
{
    rmdir(path.c_str());
}
std::string tempRoot()
{
    const char *t = std::getenv("TMPDIR");
    return std::string(t && *t ? t : "/tmp") + "/";
}
const char kSep = '/';
#endif

// A file made through the layer, with the given contents.
bool makeFile(const std::string &path, const std::string &data)
{
    NewFile f;
    return f.create(path).ok() && f.writeAt(data.data(), data.size(), 0).ok() && f.flush().ok();
}

std::string contents(const std::string &path, size_t size = 1 << 16)
{
    Other o(path);
    return o.ok() ? o.read(size) : std::string("<missing>");
}

void creationIsExclusive(const std::string &dir)
{
    const std::string path = dir + kSep + "new.db";
    NewFile first;
    CHECK(first.create(path).ok());
    CHECK(first.isOpen());
    CHECK(first.writeAt("kept", 4, 0).ok());
    CHECK(first.flush().ok());
    NewFile second;
    const SysError e = second.create(path);
    CHECK(e.kind == SysError::Exists);
    CHECK(!e.text.empty());
    CHECK(!second.isOpen());
    CHECK(contents(path) == "kept");
    first.close();
    removeFile(path);
    CHECK(!exists(path));
}

void writesFromThreadsLandInPlace(const std::string &dir)
{
    const std::string path = dir + kSep + "threads.db";
    NewFile f;
    CHECK(f.create(path).ok());
    constexpr int kBlocks = 64, kBlock = 4096;
    CHECK(f.reserve(int64_t(kBlocks) * kBlock).ok());
    std::atomic<int> next{0}, errors{0};
    auto work = [&] {
        std::vector<char> block(kBlock);
        for (int b = next++; b < kBlocks; b = next++) {
            std::memset(block.data(), 'a' + b % 26, block.size());
            if (f.writeAt(block.data(), block.size(), int64_t(b) * kBlock).failed())
                ++errors;
            f.startWriteback(int64_t(b) * kBlock, kBlock);
        }
    };
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
        threads.emplace_back(work);
    for (auto &t : threads)
        t.join();
    CHECK(errors == 0);
    CHECK(f.flush().ok());
    const std::string data = contents(path, size_t(kBlocks) * kBlock);
    CHECK(data.size() == size_t(kBlocks) * kBlock);
    bool right = data.size() == size_t(kBlocks) * kBlock;
    for (size_t i = 0; right && i < data.size(); ++i)
        right = data[i] == char('a' + (i / kBlock) % 26);
    CHECK(right);
    f.close();
    removeFile(path);
}

void resolveTellsWhatIsThere(const std::string &dir)
{
    const std::string path = dir + kSep + "数据库 ü.db"; // UTF-8 name
    NewFile f;
    CHECK(f.create(path).ok());
    CHECK(f.writeAt("12345", 5, 0).ok());
    CHECK(f.flush().ok());
    FileFacts facts;
    CHECK(resolve(path, &facts).ok());
    CHECK(facts.type == FileType::Regular);
    CHECK(facts.size == 5);
    CHECK(facts.links == 1);
    CHECK(facts.writable);
    CHECK(facts.dirWritable);
    CHECK(facts.id == f.id());
    CHECK(facts.path.size() >= std::strlen("数据库 ü.db")
          && facts.path.compare(facts.path.size() - std::strlen("数据库 ü.db"), std::string::npos, "数据库 ü.db") == 0);
    CHECK(facts.dir + kSep == facts.path.substr(0, facts.dir.size() + 1));

    const std::string second = dir + kSep + "second name.db";
    CHECK(hardLink(path, second));
    FileId id;
    uint64_t links = 0;
    CHECK(inspect(path, &id, &links).ok());
    CHECK(links == 2);
    CHECK(id == f.id());
    FileFacts again;
    CHECK(resolve(second, &again).ok());
    CHECK(again.links == 2 && again.id == f.id());
    f.close();
    removeFile(second);
    removeFile(path);

    FileFacts d;
    CHECK(resolve(dir, &d).ok());
    CHECK(d.type == FileType::Directory);
    const SysError missing = resolve(dir + kSep + "missing.db", &d);
    CHECK(missing.kind == SysError::NotFound);
    CHECK(!missing.text.empty());
    CHECK(!exists(dir + kSep + "missing.db"));
    CHECK(exists(dir));
    CHECK(flushDirectory(dir).ok());
}

void replaceFollowsTheSystemsRules(const std::string &dir)
{
    const std::string target = dir + kSep + "target.db";
    const std::string scratch = dir + kSep + "target.db.new";
    CHECK(makeFile(target, "old contents"));
    FileFacts facts;
    CHECK(resolve(target, &facts).ok());

    // Held open by another handle, as SQLite holds a database.
    {
        NewFile f;
        CHECK(f.create(scratch).ok());
        CHECK(f.writeAt("new contents", 12, 0).ok());
        CHECK(f.flush().ok());
        CHECK(f.copyOwner(facts).ok());
        CHECK(f.copyMode(facts).ok());
        Other holder(target);
        CHECK(holder.ok());
        const SysError e = f.replace(facts, nullptr);
        if (kReplacesOpenFile) {
            CHECK(e.ok());
            CHECK(!exists(scratch));
            CHECK(holder.read(64) == "old contents"); // the old file, now without a name
            CHECK(contents(target) == "new contents");
            holder.close();
            CHECK(resolve(target, &facts).ok());
        } else {
            CHECK(e.kind == SysError::Busy);
            CHECK(!e.text.empty());
            holder.close();
            CHECK(contents(target) == "old contents");
            CHECK(contents(scratch) == "new contents");
            removeFile(scratch);
        }
    }

    // The guard, around the close of the handle that held the file: quiet
    // when nobody else touched it, busy when another handle still writes
    // or wrote in between. Nothing to guard on POSIX.
    for (const char *other : {"none", "still open", "wrote meanwhile"}) {
        Other sqlite(target);
        CHECK(sqlite.ok());
        TargetGuard guard;
        CHECK(guard.hold(facts).ok());
        Other writer(target);
        if (std::strcmp(other, "still open") != 0)
            writer.close();
        sqlite.close();
        if (std::strcmp(other, "wrote meanwhile") == 0) {
            Other late(target);
            CHECK(late.write("OLD", 0));
        }
        const SysError e = guard.confirm();
        if (kReplacesOpenFile || std::strcmp(other, "none") == 0)
            CHECK(e.ok());
        else
            CHECK(e.kind == SysError::Busy);
        if (e.ok() && std::strcmp(other, "none") == 0) {
            NewFile f;
            CHECK(f.create(scratch).ok());
            CHECK(f.writeAt("new contents", 12, 0).ok());
            CHECK(f.flush().ok());
            CHECK(f.replace(facts, &guard).ok());
            CHECK(contents(target) == "new contents");
            CHECK(!exists(scratch));
            CHECK(resolve(target, &facts).ok());
        }
    }
    removeFile(target);
}

// The replace puts the new file only in place of the file it was given:
// another file renamed onto the path after the old one was resolved (or
// nothing there at all) stays as it is, and so does the new file.
void replaceLeavesAnotherFileAlone(const std::string &dir)
{
    const std::string target = dir + kSep + "target.db";
    const std::string theirs = dir + kSep + "theirs.db";
    const std::string scratch = dir + kSep + "target.db.new";
    for (const bool gone : {false, true}) {
        CHECK(makeFile(target, "old contents"));
        FileFacts facts;
        CHECK(resolve(target, &facts).ok());
        if (gone) {
            removeFile(target);
        } else {
            CHECK(makeFile(theirs, "another program's"));
            CHECK(renameOver(theirs, target));
        }
        NewFile f;
        CHECK(f.create(scratch).ok());
        CHECK(f.writeAt("new contents", 12, 0).ok());
        CHECK(f.flush().ok());
        const FileId id = f.id();
        const SysError e = f.replace(facts, nullptr);
        CHECK(e.kind == SysError::Replaced);
        CHECK(contents(target) == (gone ? "<missing>" : "another program's"));
        f.close();
        CHECK(isFile(scratch, id));
        CHECK(contents(scratch) == "new contents");
        removeFile(scratch);
        removeFile(target);
    }
}

// isFile, with which the engine's cleanup decides what is still its own:
// the file itself under any of its names, never another file that took
// the name, nor a name that is gone.
void isFileTellsTheFileByItsIdentity(const std::string &dir)
{
    const std::string path = dir + kSep + "ours ü.db";
    const std::string second = dir + kSep + "second name.db";
    NewFile ours;
    CHECK(ours.create(path).ok());
    CHECK(isFile(path, ours.id()));
    CHECK(hardLink(path, second));
    CHECK(isFile(second, ours.id()));
    // Closed first, as the cleanup does (Windows removes no open file).
    const FileId id = ours.id();
    ours.close();
    CHECK(isFile(path, id));
    removeFile(path);
    CHECK(!isFile(path, id));
    CHECK(makeFile(path, "someone else's"));
    CHECK(!isFile(path, id));
    CHECK(!isFile(std::string(), id));
    removeFile(second);
    removeFile(path);
    CHECK(!exists(second) && !exists(path));
}

// A thread slot: each thread sees its own value, and a thread that ends
// hands its value to the slot's function, on its way out (several threads,
// one of them with no value: nothing is handed for it).
std::atomic<int> ended{0};
std::atomic<int> endedSum{0};

void TARNEL_THREAD_END noteEnd(void *value)
{
    int *number = static_cast<int *>(value);
    endedSum += *number;
    ++ended;
    delete number;
}

void threadSlotsEndWithTheirThreads()
{
    static const ThreadSlot slot(noteEnd);
    CHECK(slot.ok());
    CHECK(slot.get() == nullptr);
    std::atomic<int> sawOwn{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&, i] {
            if (i == 3) // never sets a value
                return;
            int *number = new int(1 << i);
            if (slot.get() == nullptr && slot.set(number) && slot.get() == number)
                ++sawOwn;
        });
    }
    for (std::thread &t : threads)
        t.join();
    CHECK(sawOwn == 3);
    CHECK(ended == 3);
    CHECK(endedSum == 1 + 2 + 4); // each thread's own value, once
    CHECK(slot.get() == nullptr); // this thread's own value was never set
}

} // namespace

int main()
{
    std::random_device random;
    const std::string dir = tempRoot() + "tst_platform-" + std::to_string(random() % 1000000000u);
    if (!makeDir(dir)) {
        std::fprintf(stderr, "cannot make %s\n", dir.c_str());
        return 2;
    }
    creationIsExclusive(dir);
    writesFromThreadsLandInPlace(dir);
    resolveTellsWhatIsThere(dir);
    isFileTellsTheFileByItsIdentity(dir);
    replaceFollowsTheSystemsRules(dir);
    replaceLeavesAnotherFileAlone(dir);
    threadSlotsEndWithTheirThreads();
    removeDir(dir);
    if (exists(dir)) {
        std::fprintf(stderr, "FAIL: files were left in %s\n", dir.c_str());
        ++failures;
    }
    std::printf("%s: %d failure(s)\n", failures ? "FAIL" : "PASS", failures);
    return failures ? 1 : 0;
}
