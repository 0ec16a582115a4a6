#include "writebehind.h"

#include <algorithm>
#include <cstring>

namespace tarnel {

namespace {
constexpr unsigned kMaxWorkers = 8;
constexpr size_t kSlotsPerWorker = 32;
} // namespace

WriteBehind::WriteBehind(KeysPtr keys, sqlite3_file *file)
    : m_keys(std::move(keys))
    , m_file(file)
    , m_pageSize(m_keys->profile().pageSize)
{
    const unsigned workers = std::clamp(std::thread::hardware_concurrency(), 1u, kMaxWorkers);
    // Everything is allocated before the first thread starts; short of
    // memory or threads there are fewer workers, and with none the pages
    // are written on SQLite's thread (which needs one worker's state).
    while (m_workers.size() < workers
           && detail::attempt([this] { m_workers.push_back(std::make_unique<Worker>(m_keys)); })) {
    }
    if (m_workers.empty())
        throw std::bad_alloc();
    while (m_free.size() < m_workers.size() * kSlotsPerWorker && detail::attempt([this] {
               auto job = std::make_unique<Job>();
               job->page.resize(size_t(m_pageSize));
               m_free.push_back(std::move(job));
           })) {
    }
    for (size_t i = 0; i < m_workers.size() && !m_free.empty(); ++i) {
        Worker *worker = m_workers[i].get();
        if (!m_threads.start([this, worker] { work(*worker); }))
            break;
    }
}

WriteBehind::~WriteBehind()
{
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        drainLocked(lock);
        m_stop = true;
    }
    m_workAvailable.notify_all();
    m_threads.join();
}

int WriteBehind::writePage(Worker &worker, uint32_t pgno, const uint8_t *page, int64_t off)
{
    if (!worker.codec.ok() || !worker.codec.encrypt(pgno, page, worker.cipher.data()))
        return SQLITE_IOERR_WRITE;
    return m_file->pMethods->xWrite(m_file, worker.cipher.data(), m_pageSize, off);
}

void WriteBehind::work(Worker &worker) noexcept
{
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        m_workAvailable.wait(lock, [this] { return m_stop || !m_queue.empty(); });
        if (m_queue.empty())
            return;
        std::unique_ptr<Job> job = std::move(m_queue.front());
        m_queue.pop_front();
        lock.unlock();
        const int rc = writePage(worker, job->pgno, job->page.data(), job->off);
        lock.lock();
        if (rc != SQLITE_OK && m_error == SQLITE_OK)
            m_error = rc;
        m_pending.erase(m_pending.find(job->off));
        m_free.push_back(std::move(job));
        m_slotFree.notify_one();
        if (m_pending.empty())
            m_idle.notify_all();
    }
}

int WriteBehind::drainLocked(std::unique_lock<std::mutex> &lock)
{
    m_idle.wait(lock, [this] { return m_pending.empty(); });
    return m_error;
}

int WriteBehind::drain()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    return drainLocked(lock);
}

int WriteBehind::settle(int64_t off, int64_t size)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    // A page in flight starts less than a page before off, or inside the range.
    auto it = m_pending.lower_bound(off - m_pageSize + 1);
    if (it != m_pending.end() && *it < off + size)
        return drainLocked(lock);
    return m_error;
}

int WriteBehind::submit(uint32_t pgno, const uint8_t *page, int64_t off)
{
    if (m_threads.count() == 0) // no thread could be started: written here
        return m_error ? m_error : writePage(*m_workers.front(), pgno, page, off);
    std::unique_lock<std::mutex> lock(m_mutex);
    // A page written again waits for its earlier write, which must not land last.
    if (m_pending.count(off))
        drainLocked(lock);
    m_slotFree.wait(lock, [this] { return !m_free.empty(); });
    if (m_error != SQLITE_OK)
        return m_error;
    std::unique_ptr<Job> job = std::move(m_free.back());
    m_free.pop_back();
    job->pgno = pgno;
    job->off = off;
    std::memcpy(job->page.data(), page, size_t(m_pageSize));
    m_pending.insert(off);
    m_queue.push_back(std::move(job));
    lock.unlock();
    m_workAvailable.notify_one();
    return SQLITE_OK;
}

} // namespace tarnel
