// Encrypting page writes on worker threads: for the new database a key
// operation builds, and for the runs of consecutive pages that SQLite
// writes into a main database (a commit, a cache spill, a checkpoint).
// SQLite's thread hands over a copy of each page and goes on; workers
// encrypt it and write it at its offset. The caller waits for the workers
// (drain) before anything that could observe the file, so SQLite and every
// other connection see it as if SQLite had written it itself. The threads
// start with the first batch handed out; with fewer than asked for it uses
// those it gets; with none, it encrypts and writes each batch on SQLite's
// thread. A write error a worker meets is kept until a drain or submit
// reports it.
#pragma once

#include "base/boundary.h"
#include "format/codec.h"
#include "base/workers.h"

#include <sqlite3.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <map>
#include <thread>
#include <vector>

namespace tarnel {

// Keys known already, in the form WriteBehind takes them.
inline std::shared_future<KeysPtr> keysNow(const KeysPtr &keys)
{
    std::promise<KeysPtr> ready;
    ready.set_value(keys);
    return ready.get_future().share();
}

class WriteBehind {
public:
    // Writes go to file through its own xWrite, which must allow calls from
    // several threads (the unix VFS's pwrite does). Pages are gathered
    // before the keys are ready; workers wait for them.
    // maxPendingBytes caps the pages gathered and in flight: beyond it
    // submit() waits for the workers.
    WriteBehind(std::shared_future<KeysPtr> keys, const CipherSettings &profile, sqlite3_file *file,
                size_t maxPendingBytes = kMaxPendingBytes);
    ~WriteBehind();
    WriteBehind(const WriteBehind &) = delete;
    WriteBehind &operator=(const WriteBehind &) = delete;

    // While the keys are still being derived, SQLite's thread goes on
    // gathering pages up to this much before it waits.
    static constexpr size_t kMaxPendingBytes = 24 * 1024 * 1024;

    // Queues page pgno (page-size bytes) for offset off; an earlier error
    // of the workers instead (reported: every page is waited for first).
    // Pages that follow each other on disk are gathered into one batch,
    // encrypted and written in one go.
    int submit(uint32_t pgno, const uint8_t *page, int64_t off);
    // Waits for the pages in [off, off + size) if any is still pending.
    int settle(int64_t off, int64_t size);
    // Waits for every page; the first error the workers met since the
    // last one reported, if any. keepError: the error is not reported yet
    // (the caller's caller may ignore it) and comes again with the next.
    int drain(bool keepError = false);
    // Nothing gathered or in flight, and no error waiting (SQLite's thread).
    bool idle() const { return !m_dirty; }

private:
    struct Batch {
        uint32_t pgno = 0; // of the first page
        int64_t off = 0;
        int pages = 0;
        std::vector<uint8_t> plain;
        int64_t end(int pageSize) const { return off + int64_t(pages) * pageSize; }
    };
    // What a worker needs, allocated before it starts. The codec comes
    // when the keys are there; short of memory it stays null and the
    // worker's pages fail.
    struct Worker {
        explicit Worker(size_t bytes) : cipher(bytes) {}
        std::unique_ptr<PageCodec> codec;
        bool keyed = false;
        std::vector<uint8_t> cipher;
    };
    void work(Worker &worker) noexcept; // a thread's entry: nothing in it throws
    bool ensureCodec(Worker &worker) noexcept;
    int writeBatch(Worker &worker, const Batch &batch) noexcept;
    // Hands the batch being gathered to the workers.
    int handOff(std::unique_lock<std::mutex> &lock);
    bool inFlight(int64_t off, int64_t end) const;
    int drainLocked(std::unique_lock<std::mutex> &lock);
    int reportLocked(std::unique_lock<std::mutex> &lock);
    void startThreads();

    std::shared_future<KeysPtr> m_keys;
    sqlite3_file *m_file;
    int m_pageSize;
    int m_batchPages;
    size_t m_maxBatches;
    std::unique_ptr<Batch> m_open; // being gathered, SQLite's thread only
    std::mutex m_mutex;
    std::condition_variable m_workAvailable, m_slotFree, m_idle;
    std::deque<std::unique_ptr<Batch>> m_queue;
    std::vector<std::unique_ptr<Batch>> m_free;
    size_t m_batches = 0;            // made so far, free or not
    std::map<int64_t, int64_t> m_pending; // batches queued or being written: offset -> end
    int m_error = SQLITE_OK;
    bool m_stop = false;
    bool m_started = false; // threads started (SQLite's thread, under the mutex)
    bool m_dirty = false;   // pages submitted since the last drain (SQLite's thread only)
    detail::WorkerPool<Worker> m_workers; // thread i runs worker i
};

} // namespace tarnel
