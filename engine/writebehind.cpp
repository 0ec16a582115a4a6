/*
 * Gathers adjacent pages into batches that worker threads encrypt and write to the file. submit
 * fills the open batch without taking the lock; handOff queues it once a page does not fit, and
 * the batch returns to the free list after its write. The queue, the free list, the pending ranges
 * and the first error are shared under one mutex. The open batch belongs to the calling thread, so
 * submit, settle and drain must not run concurrently with each other.
 */
#include "writebehind.h"

#include "cores.h"

#include <algorithm>
#include <cstring>

namespace tarnel {

namespace {
constexpr unsigned kMaxWorkers = 8;
constexpr int kBatchBytes = 256 * 1024;
// The unix VFS writes less than 128 KiB in one call (it masks the size).
constexpr int kWriteBytes = 64 * 1024;
constexpr size_t kBatchesPerWorker = 3;
// While the keys are still being derived, SQLite's thread goes on gathering
// pages up to this much before it waits.
constexpr size_t kMaxGatheredBytes = 24 * 1024 * 1024;
} // namespace

WriteBehind::WriteBehind(std::shared_future<KeysPtr> keys, const Profile &profile, sqlite3_file *file)
    : m_keys(std::move(keys))
    , m_file(file)
    , m_pageSize(profile.pageSize)
    , m_batchPages(std::max(1, kBatchBytes / m_pageSize))
{
    // At least one worker, or queued batches would never be written. Eight workers ask for 25
    // batches, but 24 MiB in batches of 256 KiB gives 96, which wins.
    const unsigned workers = std::clamp(detail::usableCores(), 1u, kMaxWorkers);
    // Batches are made as they are needed, up to this many.
    m_maxBatches = std::max(workers * kBatchesPerWorker + 1, kMaxGatheredBytes / size_t(m_batchPages * m_pageSize));
    for (unsigned i = 0; i < workers; ++i)
        m_threads.emplace_back(&WriteBehind::work, this);
}

WriteBehind::~WriteBehind()
{
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        handOff(lock);
        drainLocked(lock);
        m_stop = true;
    }
    m_workAvailable.notify_all();
    for (auto &t : m_threads)
        t.join();
}

void WriteBehind::work()
{
    std::unique_ptr<PageCodec> codec;
    bool keyed = false;
    std::vector<uint8_t> cipher(size_t(m_batchPages) * size_t(m_pageSize));
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        m_workAvailable.wait(lock, [this] { return m_stop || !m_queue.empty(); });
        // A stop takes effect only once the queue is empty, so queued batches are still written.
        if (m_queue.empty())
            return;
        // Waiting for the keys may block, so the lock is dropped; another worker can take the
        // batch meanwhile, hence the return to the wait.
        if (!keyed) {
            lock.unlock();
            // Null keys (a failed derivation) leave the codec unusable.
            const KeysPtr keys = m_keys.get();
            codec = keys ? std::make_unique<PageCodec>(keys) : nullptr;
            keyed = true;
            lock.lock();
            continue;
        }
        std::unique_ptr<Batch> batch = std::move(m_queue.front());
        m_queue.pop_front();
        lock.unlock();
        int rc = codec && codec->ok() ? SQLITE_OK : SQLITE_IOERR_WRITE;
        for (int i = 0; i < batch->pages && rc == SQLITE_OK; ++i) {
            const size_t at = size_t(i) * size_t(m_pageSize);
            if (!codec->encrypt(batch->pgno + uint32_t(i), batch->plain.data() + at, cipher.data() + at))
                rc = SQLITE_IOERR_WRITE;
        }
        const int bytes = batch->pages * m_pageSize;
        // Whole pages per write: with 4096-byte pages 65536 bytes, so a full batch of 64 pages
        // takes four writes.
        const int piece = std::max(m_pageSize, kWriteBytes / m_pageSize * m_pageSize);
        for (int done = 0; done < bytes && rc == SQLITE_OK; done += piece)
            rc = m_file->pMethods->xWrite(m_file, cipher.data() + done, std::min(piece, bytes - done),
                                          batch->off + done);
        lock.lock();
        if (rc != SQLITE_OK && m_error == SQLITE_OK)
            m_error = rc;
        // Done even after a failure: a range left pending would make drainLocked wait forever.
        m_pending.erase(batch->off);
        m_free.push_back(std::move(batch));
        m_slotFree.notify_one();
        if (m_pending.empty())
            m_idle.notify_all();
    }
}

// The caller holds the mutex. With [0, 262144) pending, a query for [4096, 8192) finds that entry
// and returns true, since 262144 > 4096.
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

// Queues the open batch, if there is one, and leaves m_open null. The lock must be held on entry,
// though drainLocked may release it while waiting.
int WriteBehind::handOff(std::unique_lock<std::mutex> &lock)
{
    if (!m_open)
        return m_error;
    // A page written again waits for its earlier write, which must not land last.
    if (inFlight(m_open->off, m_open->end(m_pageSize)))
        drainLocked(lock);
    // After an error nothing more is queued: the pages are dropped and the buffer is kept for
    // reuse.
    if (m_error != SQLITE_OK) {
        m_open->pages = 0;
        m_free.push_back(std::move(m_open));
        return m_error;
    }
    m_pending.emplace(m_open->off, m_open->end(m_pageSize));
    m_queue.push_back(std::move(m_open));
    m_workAvailable.notify_one();
    return SQLITE_OK;
}

int WriteBehind::drainLocked(std::unique_lock<std::mutex> &lock)
{
    m_idle.wait(lock, [this] { return m_pending.empty(); });
    return m_error;
}

int WriteBehind::drain()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    handOff(lock);
    return drainLocked(lock);
}

int WriteBehind::settle(int64_t off, int64_t size)
{
    const int64_t end = off + size;
    std::unique_lock<std::mutex> lock(m_mutex);
    // Pages still being gathered are not in m_pending, so waiting alone would leave them
    // unwritten.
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
    if (m_open) {
        const int64_t end = m_open->end(m_pageSize);
        if (off >= m_open->off && off < end) {
            // Not written yet: the newer image replaces it.
            std::memcpy(m_open->plain.data() + size_t(off - m_open->off), page, P);
            return SQLITE_OK;
        }
        // A batch has one starting page number and offset, so only the page directly after its end
        // can join, and pgno must advance with off.
        if (off == end && m_open->pages < m_batchPages) {
            std::memcpy(m_open->plain.data() + size_t(m_open->pages) * P, page, P);
            ++m_open->pages;
            return SQLITE_OK;
        }
    }
    std::unique_lock<std::mutex> lock(m_mutex);
    if (int rc = handOff(lock))
        return rc;
    if (m_free.empty() && m_batches < m_maxBatches) {
        auto batch = std::make_unique<Batch>();
        batch->plain.resize(size_t(m_batchPages) * P);
        m_free.push_back(std::move(batch));
        ++m_batches;
    }
    // Once m_maxBatches exist, the caller blocks here until a worker returns one, which bounds the
    // memory used.
    m_slotFree.wait(lock, [this] { return !m_free.empty(); });
    if (m_error != SQLITE_OK)
        return m_error;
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
