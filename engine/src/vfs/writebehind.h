// Encrypting page writes on worker threads, for a file that only one
// connection writes and that needs no durability until it is flushed: the
// new database a key operation builds. SQLite's thread hands over a copy of
// each page and goes on; workers encrypt it and write it at its offset.
// Any read of a page still in flight, and every flush, waits for the
// workers first, so SQLite sees the file as if it had written it itself.
// With fewer threads than asked for it uses those it gets; with none, it
// encrypts and writes each page on SQLite's thread.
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

class WriteBehind {
public:
    // Writes go to file through its own xWrite, which must allow calls from
    // several threads (the unix VFS's pwrite does). Pages are gathered
    // before the keys are ready; workers wait for them.
    WriteBehind(std::shared_future<KeysPtr> keys, const CipherSettings &profile, sqlite3_file *file);
    ~WriteBehind();
    WriteBehind(const WriteBehind &) = delete;
    WriteBehind &operator=(const WriteBehind &) = delete;

    // Queues page pgno (page-size bytes) for offset off; an earlier error
    // of the workers instead. Pages that follow each other on disk are
    // gathered into one batch, encrypted and written in one go.
    int submit(uint32_t pgno, const uint8_t *page, int64_t off);
    // Waits for the pages in [off, off + size) if any is still pending.
    int settle(int64_t off, int64_t size);
    // Waits for every page; the first error the workers met, if any.
    int drain();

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
    detail::WorkerPool<Worker> m_workers; // thread i runs worker i
};

} // namespace tarnel
