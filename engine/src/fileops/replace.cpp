#include "fileops/replace.h"

#include "format/keys.h"
#include "sql/connection.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace tarnel {
namespace detail {

namespace {

// The new file is "<database>.tarnel-tmp-" and 8 random hexadecimal digits.
constexpr char kSiblingInfix[] = ".tarnel-tmp-";
constexpr int kNameAttempts = 64;
// The longest name a directory entry takes on the file systems in use
// (bytes; Windows counts UTF-16 units, never more than UTF-8's bytes), and
// what the new file's name and its longest side file ("-journal") add to
// the database's name.
constexpr size_t kLongestName = 255;
constexpr size_t kSiblingExtra = sizeof kSiblingInfix - 1 + 8 + sizeof "-journal" - 1;

const TextSource kInUse = TARNEL_TEXT("tarnel", "the database is in use by another program");
const TextSource kCannotHold = TARNEL_TEXT("tarnel", "cannot open it to replace it: %1");
const TextSource kReplacedMeanwhile =
    TARNEL_TEXT("tarnel", "another program put a different file at its name while the operation ran; that file "
                          "is left as it is");

Error fail(int code, TextSource frame, const std::string &path, Text why)
{
    return Error{code, Text(frame, {path, std::move(why)})};
}

// A key operation replaces the file under one name; any other name of it
// would go on holding the old contents (plain text after an encrypt, a copy
// that opens with the old password after a re-key).
Text linksRefusal(uint64_t links)
{
    if (links > 2)
        return Text(TARNEL_TEXT("tarnel", "the file has %1 hard links, and the other names would keep its old "
                                          "contents"),
                    {std::to_string(links)});
    return TARNEL_TEXT("tarnel", "the file has 2 hard links, and the other name would keep its old contents");
}

bool sideFilesFree(const std::string (&sides)[3])
{
    for (const std::string &side : sides) {
        if (platform::exists(side))
            return false;
    }
    return true;
}

// The new file's name without its random digits: the database's name, cut
// (at a character) where the new file's side files would not fit otherwise.
std::string siblingStem(const Target &target)
{
    const std::string &path = target.path;
    const char last = target.dir.empty() ? '\0' : target.dir.back();
    const size_t nameAt = std::min(path.size(), target.dir.size() + (last == '/' || last == '\\' ? 0 : 1));
    size_t nameSize = path.size() - nameAt;
    if (nameSize + kSiblingExtra > kLongestName) {
        nameSize = kLongestName - kSiblingExtra;
        while (nameSize > 0 && (uint8_t(path[nameAt + nameSize]) & 0xc0) == 0x80)
            --nameSize; // not inside a UTF-8 sequence
    }
    return path.substr(0, nameAt + nameSize) + kSiblingInfix;
}

} // namespace

const TextSource kNoSpaceForNewFile =
    TARNEL_TEXT("tarnel", "no space left on the device for the new copy of the database");

std::string journalPath(const std::string &db)
{
    return db + "-journal";
}

std::string walPath(const std::string &db)
{
    return db + "-wal";
}

std::string shmPath(const std::string &db)
{
    return db + "-shm";
}

Error resolveTarget(const std::string &path, TextSource frame, Target *target)
{
    if (const platform::SysError e = platform::resolve(path, target); e.failed()) {
        const bool missing = e.kind == platform::SysError::NotFound;
        return fail(missing ? SQLITE_CANTOPEN : SQLITE_IOERR, frame, path,
                    missing ? Text(TARNEL_TEXT("tarnel", "no such file")) : Text(e.text));
    }
    if (target->type == platform::FileType::Directory)
        return fail(SQLITE_CANTOPEN, frame, path, TARNEL_TEXT("tarnel", "it is a directory"));
    if (target->type != platform::FileType::Regular)
        return fail(SQLITE_CANTOPEN, frame, path, TARNEL_TEXT("tarnel", "not a regular file"));
    if (target->links > 1)
        return fail(SQLITE_CANTOPEN, frame, path, linksRefusal(target->links));
    if (Text denied = accessRefusal(*target); !denied.empty())
        return fail(target->readable && target->readOnly ? SQLITE_READONLY : SQLITE_PERM, frame, path,
                    std::move(denied));
    if (!target->dirWritable)
        return fail(SQLITE_READONLY, frame, path,
                    TARNEL_TEXT("tarnel", "its directory is read-only (the new file is written beside the old one)"));
    return Error{};
}

SiblingFile::~SiblingFile()
{
    stopWriteback();
    // Only what this run made: the name and its side files were free when
    // it took them, and the name still holds its file. This runs on the way
    // out of any failure, short of memory too: it allocates nothing (the
    // side files' names were made with the file's).
    const bool ours = m_created && !m_committed && platform::isFile(m_path, m_file.id());
    m_file.close();
    if (ours) {
        platform::removeFile(m_path);
        for (const std::string &side : m_sidePaths)
            platform::removeFile(side);
    }
}

Error SiblingFile::failure(TextSource what, const platform::SysError &e) const
{
    if (e.kind == platform::SysError::Full)
        return fail(SQLITE_FULL, m_frame, m_shown, kNoSpaceForNewFile);
    return fail(SQLITE_IOERR, m_frame, m_shown, Text(what, {e.text}));
}

Error SiblingFile::replaceFailure(TextSource what, const platform::SysError &e) const
{
    if (e.kind == platform::SysError::Replaced)
        return fail(SQLITE_BUSY, m_frame, m_shown, kReplacedMeanwhile);
    if (e.kind == platform::SysError::Busy)
        return fail(SQLITE_BUSY, m_frame, m_shown, kInUse);
    return failure(what, e);
}

Error SiblingFile::create(const Target &target, const std::string &shownPath, TextSource frame,
                          TextSource doneButUnflushed)
{
    m_target = &target;
    m_shown = shownPath;
    m_frame = frame;
    m_doneButUnflushed = doneButUnflushed;
    // A name nobody uses, taken exclusively: files beside the database that
    // this run did not make are never touched. SQLite's side files of the
    // new file must be free too, as SQLite would take one for its own.
    const std::string stem = siblingStem(target);
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        uint8_t random[4];
        if (!randomBytes(random, sizeof random))
            return fail(SQLITE_IOERR, m_frame, m_shown, TARNEL_TEXT("tarnel", "cannot pick a name for the new file"));
        char digits[2 * sizeof random + 1];
        for (size_t i = 0; i < sizeof random; ++i)
            std::snprintf(digits + 2 * i, 3, "%02x", random[i]);
        m_path = stem + digits;
        const platform::SysError e = m_file.create(m_path);
        if (e.kind == platform::SysError::Exists)
            continue;
        if (e.failed())
            return failure(TARNEL_TEXT("tarnel", "cannot create the new file beside it: %1"), e);
        // From here the destructor removes the file, should what follows
        // throw.
        m_created = true;
        m_sidePaths[0] = journalPath(m_path);
        m_sidePaths[1] = walPath(m_path);
        m_sidePaths[2] = shmPath(m_path);
        if (sideFilesFree(m_sidePaths))
            return Error{};
        // Someone else's side files: never to be removed.
        for (std::string &side : m_sidePaths)
            side.clear();
        m_created = false;
        m_file.close();
        platform::removeFile(m_path);
    }
    return fail(SQLITE_IOERR, m_frame, m_shown,
                TARNEL_TEXT("tarnel", "cannot create the new file beside it: no free name found"));
}

Error SiblingFile::reserve(int64_t size)
{
    if (const platform::SysError e = m_file.reserve(size); e.failed())
        return failure(TARNEL_TEXT("tarnel", "cannot allocate the new file: %1"), e);
    return Error{};
}

Error SiblingFile::writeAt(const void *data, size_t size, int64_t offset)
{
    if (const platform::SysError e = m_file.writeAt(data, size, offset); e.failed())
        return failure(TARNEL_TEXT("tarnel", "cannot write the new file: %1"), e);
    // Start writing the range back now; the final flush then waits for less.
    m_file.startWriteback(offset, int64_t(size));
    return Error{};
}

void SiblingFile::startWriteback()
{
    // A hint only: without a thread for it, the final flush does it all.
    // Written back is not yet durable: a flush also has the disk (and the
    // host of a virtual one) commit what it holds, which for a whole file
    // at once takes a tenth of a second or more at the end. So the file is
    // flushed on the way too, every 100 ms, by this thread, which the
    // writers (this process's own, or SQLite's rebuilding the file) do not
    // wait for; a failure here is the final flush's to report.
    m_writeback.start([this]() noexcept {
        constexpr auto kInterval = std::chrono::milliseconds(20);
        constexpr int kFlushEvery = 5; // intervals
        std::unique_lock<std::mutex> lock(m_writebackMutex);
        for (int tick = 1; !m_writebackStop.wait_for(lock, kInterval, [this] { return m_stopWriteback; }); ++tick) {
            m_file.startWriteback(0, 0);
            if (tick % kFlushEvery == 0) {
                lock.unlock();
                (void)m_file.flush();
                lock.lock();
            }
        }
    });
}

void SiblingFile::stopWriteback()
{
    if (m_writeback.count() == 0)
        return;
    {
        std::lock_guard<std::mutex> lock(m_writebackMutex);
        m_stopWriteback = true;
    }
    m_writebackStop.notify_all();
    m_writeback.join();
}

Error SiblingFile::finish()
{
    stopWriteback();
    if (const platform::SysError e = m_file.flush(); e.failed())
        return failure(TARNEL_TEXT("tarnel", "cannot flush the new file: %1"), e);
    // A file that cannot be given the old one's owner and group is not put
    // in its place: a user who may write someone else's file would take
    // it over.
    if (const platform::SysError e = m_file.copyOwner(*m_target); e.failed())
        return fail(SQLITE_IOERR, m_frame, m_shown, Text(platform::kOwnerRefusal, {e.text}));
    if (const platform::SysError e = m_file.copyMode(*m_target); e.failed())
        return failure(TARNEL_TEXT("tarnel", "cannot set the mode of the new file: %1"), e);
    return Error{};
}

Error confirmOpened(const Target &target, sqlite3_file *opened, TextSource frame, const std::string &shownPath)
{
    // What SQLite read is the file its handle refers to: another program
    // may have put a file of its own at the path just before SQLite opened
    // it, and put the database back since.
    platform::FileId id;
    uint64_t links = 0;
    const platform::SysError e = platform::inspectOpen(opened, &id, &links);
    if (e.failed())
        return fail(SQLITE_IOERR, frame, shownPath, Text(kCannotHold, {e.text}));
    if (id != target.id)
        return fail(SQLITE_BUSY, frame, shownPath, kReplacedMeanwhile);
    if (links > 1)
        return fail(SQLITE_CANTOPEN, frame, shownPath, linksRefusal(links));
    return Error{};
}

Error SiblingFile::confirmTarget(sqlite3_file *opened) const
{
    if (Error e = confirmOpened(*m_target, opened, m_frame, m_shown); e.failed())
        return e;
    // Another program may have renamed a file of its own onto the path
    // (or moved the old file away) while the operation ran, or given the
    // file a second name.
    platform::FileId id;
    uint64_t links = 0;
    const platform::SysError e = platform::inspect(m_target->path, &id, &links);
    if (e.kind == platform::SysError::NotFound || (e.ok() && id != m_target->id))
        return fail(SQLITE_BUSY, m_frame, m_shown, kReplacedMeanwhile);
    if (e.failed())
        return replaceFailure(kCannotHold, e);
    if (links > 1)
        return fail(SQLITE_CANTOPEN, m_frame, m_shown, linksRefusal(links));
    return Error{};
}

Error SiblingFile::commit(sqlite3_file *opened, const platform::AroundReplace &steps)
{
    if (Error e = confirmTarget(opened); e.failed())
        return e;

    platform::TargetGuard guard;
    if (const platform::SysError e = platform::stepBeforeReplace(*m_target, guard, steps); e.failed())
        return replaceFailure(kCannotHold, e);
    if (const platform::SysError e = m_file.replace(*m_target, &guard); e.failed())
        return replaceFailure(TARNEL_TEXT("tarnel", "cannot rename the new file over it: %1"), e);
    m_committed = true;

    // Until the directory is on disk a crash may bring back the old name.
    const platform::SysError flushed = platform::flushDirectory(m_target->dir);
    platform::stepAfterReplace(steps, flushed.ok());
    if (const platform::SysError &e = flushed; e.failed())
        return fail(SQLITE_IOERR_DIR_FSYNC, m_frame, m_shown, Text(m_doneButUnflushed, {e.text}));
    return Error{};
}

} // namespace detail
} // namespace tarnel
