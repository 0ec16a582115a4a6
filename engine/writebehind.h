// Encrypting page writes on worker threads, for a file that only one
// connection writes and that needs no durability until it is flushed: the
// new database a key operation builds. SQLite's thread hands over a copy of
// each page and goes on; workers encrypt it and write it at its offset.
// Any read of a page still in flight, and every flush, waits for the
// workers first, so SQLite sees the file as if it had written it itself.
// With fewer threads than asked for it uses those it gets; with none, it
// encrypts and writes each page on SQLite's thread.
#pragma once

#include "boundary.h"
#include "codec.h"

#include <sqlite3.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace tarnel {

class WriteBehind {
public:
    // Writes go to file through its own xWrite, which must allow calls from
    // several threads (the unix VFS's pwrite does).
    WriteBehind(KeysPtr keys, sqlite3_file *file);
    ~WriteBehind();
    WriteBehind(const WriteBehind &) = delete;
    WriteBehind &operator=(const WriteBehind &) = delete;

    // Queues page pgno (page-size bytes) for offset off; an earlier error
    // of the workers instead.
    int submit(uint32_t pgno, const uint8_t *page, int64_t off);
    // Waits for the pages in [off, off + size) if any is in flight.
    int settle(int64_t off, int64_t size);
    // Waits for every page; the first error the workers met, if any.
    int drain();

private:
    struct Job {
        uint32_t pgno = 0;
        int64_t off = 0;
        std::vector<uint8_t> page;
    };
    // What a worker needs, allocated before it starts: it then cannot fail
    // but on the cipher or the write.
    struct Worker {
        explicit Worker(const KeysPtr &keys) : codec(keys), cipher(size_t(keys->profile().pageSize)) {}
        PageCodec codec;
        std::vector<uint8_t> cipher;
    };
    void work(Worker &worker) noexcept; // a thread's entry: nothing in it throws
    int writePage(Worker &worker, uint32_t pgno, const uint8_t *page, int64_t off);
    int drainLocked(std::unique_lock<std::mutex> &lock);

    KeysPtr m_keys;
    sqlite3_file *m_file;
    int m_pageSize;
    std::mutex m_mutex;
    std::condition_variable m_workAvailable, m_slotFree, m_idle;
    std::deque<std::unique_ptr<Job>> m_queue;
    std::vector<std::unique_ptr<Job>> m_free;
    std::multiset<int64_t> m_pending; // offsets queued or being written
    int m_error = SQLITE_OK;
    bool m_stop = false;
    std::vector<std::unique_ptr<Worker>> m_workers;
    detail::Threads m_threads; // thread i runs m_workers[i]
};

} // namespace tarnel
