#include "vfs/writebehind.h"

#include <algorithm>
#include <cstring>

namespace tarnel {

namespace {
// The unix VFS writes less than 128 KiB in one call (it masks the size).
constexpr int kWriteBytes = 64 * 1024;
constexpr size_t kBatchesPerWorker = 3;
} // namespace

WriteBehind::WriteBehind(std::shared_future<KeysPtr> keys, const CipherSettings &profile, sqlite3_file *file,
                         size_t maxPendingBytes)
    : m_keys(std::move(keys))
    , m_file(file)
    , m_pageSize(profile.pageSize)
    , m_batchPages(detail::pagesPerWork(m_pageSize))
{
    const size_t batchBytes = size_t(m_batchPages) * size_t(m_pageSize);
    // Each worker's buffers and a first batch each are allocated before the
    // first thread starts; short of memory or threads there are fewer
    // workers, and with none the pages are written on SQLite's thread
    // (which needs one worker's state). More batches are made as they are
    // needed, up to m_maxBatches, while memory allows.
    m_workers.populate(detail::workerCount(), [&] { return std::make_unique<Worker>(batchBytes); });
    if (m_workers.empty())
        throw std::bad_alloc();
    while (m_free.size() < m_workers.size() + 1 && detail::attempt([&] {
               auto batch = std::make_unique<Batch>();
               batch->plain.resize(batchBytes);
               m_free.push_back(std::move(batch));
           })) {
    }
    if (m_free.empty())
        throw std::bad_alloc();
    m_batches = m_free.size();
    m_maxBatches = std::max(m_workers.size() * kBatchesPerWorker + 1, maxPendingBytes / batchBytes);
}

void WriteBehind::startThreads()
{
    // A file that is written in short runs only never starts them.
    m_started = true;
    m_workers.start(0, [this](Worker &worker) noexcept { work(worker); });
}

WriteBehind::~WriteBehind()
{
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        detail::attempt([&] { handOff(lock); }); // a batch left unwritten fails nothing here: the file is dropped
        drainLocked(lock);
        m_stop = true;
    }
    m_workAvailable.notify_all();
    m_workers.join();
}

bool WriteBehind::ensureCodec(Worker &worker) noexcept
{
    if (!worker.keyed) {
        worker.keyed = true;
        // Null keys (a failed derivation) leave the codec unusable, as does
        // a future that holds an exception or lost its promise.
        detail::attempt([&] {
            const KeysPtr keys = m_keys.get();
            if (keys)
                worker.codec = std::make_unique<PageCodec>(keys);
        });
    }
    return worker.codec && worker.codec->ok();
}

int WriteBehind::writeBatch(Worker &worker, const Batch &batch) noexcept
{
    if (!ensureCodec(worker))
        return SQLITE_IOERR_WRITE;
    if (!worker.codec->encryptRun(batch.pgno, batch.pages, batch.plain.data(), worker.cipher.data()))
        return SQLITE_IOERR_WRITE;
    const int bytes = batch.pages * m_pageSize;
    const int piece = std::max(m_pageSize, kWriteBytes / m_pageSize * m_pageSize);
    for (int done = 0; done < bytes; done += piece) {
        const int rc = m_file->pMethods->xWrite(m_file, worker.cipher.data() + done,
                                                std::min(piece, bytes - done), batch.off + done);
        if (rc != SQLITE_OK)
            return rc;
    }
    return SQLITE_OK;
}

void WriteBehind::work(Worker &worker) noexcept
{
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        m_workAvailable.wait(lock, [this] { return m_stop || !m_queue.empty(); });
        if (m_queue.empty())
            return;
        if (!worker.keyed) {
            // The keys may still be being derived: wait for them unlocked.
            lock.unlock();
            ensureCodec(worker);
            lock.lock();
            continue;
        }
        std::unique_ptr<Batch> batch = std::move(m_queue.front());
        m_queue.pop_front();
        lock.unlock();
        const int rc = writeBatch(worker, *batch);
        lock.lock();
        if (rc != SQLITE_OK && m_error == SQLITE_OK)
            m_error = rc;
        m_pending.erase(batch->off);
        m_free.push_back(std::move(batch)); // room was reserved: m_free never outgrows m_batches
        m_slotFree.notify_one();
        if (m_pending.empty())
            m_idle.notify_all();
    }
}

bool WriteBehind::inFlight(int64_t off, int64_t end) const
{
    // Batches in flight never overlap: the last one starting before end
    // is the only one that can reach into [off, end).
    auto it = m_pending.lower_bound(end);
    if (it == m_pending.begin())
        return false;
    --it;
    return it->second > off;
}

int WriteBehind::handOff(std::unique_lock<std::mutex> &lock)
{
    if (!m_open)
        return m_error;
    if (!m_started)
        startThreads();
    // A page written again waits for its earlier write, which must not land last.
    if (inFlight(m_open->off, m_open->end(m_pageSize)))
        drainLocked(lock);
    if (m_workers.threadCount() == 0 && m_error == SQLITE_OK) {
        // No thread could be started: written here.
        m_error = writeBatch(m_workers[0], *m_open);
    }
    if (m_error != SQLITE_OK || m_workers.threadCount() == 0) {
        m_open->pages = 0;
        m_free.push_back(std::move(m_open));
        return m_error;
    }
    const auto slot = m_pending.emplace(m_open->off, m_open->end(m_pageSize)).first;
    try {
        m_queue.push_back(std::move(m_open)); // unchanged if it throws
    } catch (...) {
        m_pending.erase(slot);
        throw;
    }
    m_workAvailable.notify_one();
    return SQLITE_OK;
}

int WriteBehind::drainLocked(std::unique_lock<std::mutex> &lock)
{
    m_idle.wait(lock, [this] { return m_pending.empty(); });
    return m_error;
}

int WriteBehind::drain(bool keepError)
{
    if (!m_dirty)
        return SQLITE_OK;
    std::unique_lock<std::mutex> lock(m_mutex);
    handOff(lock);
    if (!keepError)
        return reportLocked(lock);
    const int rc = drainLocked(lock);
    if (rc == SQLITE_OK)
        m_dirty = false;
    return rc;
}

// An error of the workers, reported once every page has been waited for.
int WriteBehind::reportLocked(std::unique_lock<std::mutex> &lock)
{
    const int rc = drainLocked(lock);
    m_error = SQLITE_OK;
    m_dirty = false;
    return rc;
}

int WriteBehind::settle(int64_t off, int64_t size)
{
    const int64_t end = off + size;
    std::unique_lock<std::mutex> lock(m_mutex);
    if (m_open && m_open->off < end && m_open->end(m_pageSize) > off) {
        handOff(lock);
        return drainLocked(lock);
    }
    if (inFlight(off, end))
        return drainLocked(lock);
    return m_error;
}

int WriteBehind::submit(uint32_t pgno, const uint8_t *page, int64_t off)
{
    const size_t P = size_t(m_pageSize);
    m_dirty = true;
    if (m_open) {
        const int64_t end = m_open->end(m_pageSize);
        if (off >= m_open->off && off < end) {
            // Not written yet: the newer image replaces it.
            std::memcpy(m_open->plain.data() + size_t(off - m_open->off), page, P);
            return SQLITE_OK;
        }
        if (off == end && m_open->pages < m_batchPages) {
            std::memcpy(m_open->plain.data() + size_t(m_open->pages) * P, page, P);
            ++m_open->pages;
            return SQLITE_OK;
        }
    }
    std::unique_lock<std::mutex> lock(m_mutex);
    if (handOff(lock) != SQLITE_OK)
        return reportLocked(lock);
    if (m_free.empty() && m_batches < m_maxBatches) {
        // One more batch if memory allows; else wait for one to come back.
        // Room in m_free is made first, so that returning it cannot fail.
        detail::attempt([&] {
            m_free.reserve(m_batches + 1);
            auto batch = std::make_unique<Batch>();
            batch->plain.resize(size_t(m_batchPages) * P);
            m_free.push_back(std::move(batch));
            ++m_batches;
        });
    }
    m_slotFree.wait(lock, [this] { return !m_free.empty(); });
    if (m_error != SQLITE_OK)
        return reportLocked(lock);
    m_open = std::move(m_free.back());
    m_free.pop_back();
    lock.unlock();
    m_open->pgno = pgno;
    m_open->off = off;
    m_open->pages = 1;
    std::memcpy(m_open->plain.data(), page, P);
    return SQLITE_OK;
}

} // namespace tarnel
