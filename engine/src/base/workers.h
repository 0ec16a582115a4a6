// The engine's pools of worker threads: the page transform of the key
// operations (keyops.cpp) and the encrypting write-behind of a new file
// (writebehind.cpp). A pool has as many workers as the process has cores,
// at most kMaxWorkers; each worker's state is allocated before any thread
// starts, and short of memory there are fewer workers; short of threads,
// those the system gives.
#pragma once

#include "base/boundary.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

namespace tarnel {
namespace detail {

// The most workers of a pool.
constexpr unsigned kMaxWorkers = 16;

// The bytes of pages a worker takes in one go: a chunk of the page
// transform, a batch of the write-behind.
constexpr int kWorkBytes = 256 * 1024;

// The pages of the given size in kWorkBytes, at least one.
constexpr int pagesPerWork(int pageSize)
{
    return std::max(1, kWorkBytes / pageSize);
}

// Workers for a pool with work for at most `jobs` of them: the usable
// cores, at most kMaxWorkers.
unsigned workerCount(int64_t jobs = std::numeric_limits<int64_t>::max());

template <typename Worker>
class WorkerPool {
public:
    // Adds workers made by make() (a std::unique_ptr<Worker>) until there
    // are count, or until an allocation fails.
    template <typename Make>
    void populate(size_t count, Make &&make)
    {
        while (m_workers.size() < count && attempt([&] { m_workers.push_back(make()); })) {
        }
    }

    size_t size() const { return m_workers.size(); }
    bool empty() const { return m_workers.empty(); }
    Worker &operator[](size_t i) { return *m_workers[i]; }

    // Starts a thread running body(worker) for each worker from first on,
    // until the system gives no more. body is a thread's entry, so a wall
    // (noexcept, or through threadWall); it is copied into each thread.
    template <typename Body>
    void start(size_t first, const Body &body)
    {
        for (size_t i = first; i < m_workers.size(); ++i) {
            Worker *worker = m_workers[i].get();
            if (!m_threads.start([body, worker] { body(*worker); }))
                break;
        }
    }
    // Threads started: thread i runs worker first + i.
    size_t threadCount() const { return m_threads.count(); }
    void join() { m_threads.join(); }

private:
    std::vector<std::unique_ptr<Worker>> m_workers;
    Threads m_threads; // joined before the workers go
};

} // namespace detail
} // namespace tarnel
