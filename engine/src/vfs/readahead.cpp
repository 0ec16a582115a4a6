#include "vfs/readahead.h"

#include <algorithm>
#include <atomic>
#include <cstring>

namespace tarnel {

namespace {
// The bytes of one chunk: a worker's share of the window at a time.
constexpr int kChunkBytes = 64 * 1024;
// The bytes a run reads before the threads start (SQLite's thread decrypts
// the chunks until then).
constexpr int64_t kThreadsAfterBytes = 16 * 1024 * 1024;
std::atomic<uint64_t> g_served{0};
} // namespace

uint64_t ReadAhead::servedCount()
{
    return g_served.load();
}

ReadAhead::ReadAhead(KeysPtr keys, int pageSize)
    : m_keys(std::move(keys))
    , m_pageSize(pageSize)
    // Four pages at least, so that a chunk's HMACs go four at a time.
    , m_chunkPages(std::max(4, kChunkBytes / pageSize))
    , m_maxChunksAhead(std::max(2, kWindowBytes / (m_chunkPages * pageSize)))
{
    // Two more than ahead: the chunk being read and one SQLite may go back to.
    m_chunks.resize(size_t(m_maxChunksAhead) + 2);
    m_workers.populate(detail::workerCount(), [&] {
        auto worker = std::make_unique<Worker>();
        worker->codec = std::make_unique<PageCodec>(m_keys);
        if (!worker->codec->ok())
            throw std::bad_alloc();
        return worker;
    });
    if (m_workers.empty())
        throw std::bad_alloc();
}

ReadAhead::~ReadAhead()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stop = true;
    }
    m_queued.notify_all();
    m_workers.join();
}

void ReadAhead::decrypt(Worker &worker, Chunk &chunk) noexcept
{
    const size_t P = size_t(m_pageSize);
    int k = 0;
    while (k < chunk.pages) {
        const int done = worker.codec->decryptRun(chunk.first + uint32_t(k), chunk.pages - k,
                                                  chunk.cipher.get() + k * P, chunk.plain.get() + k * P);
        std::fill(chunk.good.begin() + k, chunk.good.begin() + k + done, uint8_t(1));
        k += done;
        if (k < chunk.pages)
            chunk.good[size_t(k++)] = 0; // failed: SQLite's own read of it says why
    }
}

void ReadAhead::work(Worker &worker) noexcept
{
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        Chunk *chunk = nullptr;
        m_queued.wait(lock, [&] { return m_stop || (chunk = nextQueued()) != nullptr; });
        if (m_stop)
            return;
        chunk->state = State::Working;
        lock.unlock();
        decrypt(worker, *chunk);
        lock.lock();
        chunk->state = State::Ready;
    }
}

// The queued chunk nearest the start of the file: the one SQLite needs first.
ReadAhead::Chunk *ReadAhead::nextQueued()
{
    Chunk *best = nullptr;
    for (Chunk &c : m_chunks) {
        if (c.state == State::Queued && (!best || c.first < best->first))
            best = &c;
    }
    return best;
}

ReadAhead::Chunk *ReadAhead::find(uint32_t pgno)
{
    for (Chunk &c : m_chunks) {
        if (c.state != State::Free && c.generation == m_generation && pgno >= c.first
            && pgno - c.first < uint32_t(c.pages))
            return &c;
    }
    return nullptr;
}

// A chunk to fill, SQLite's next page being pgno: a free one, else one of
// an old generation or wholly behind pgno (the lowest); never one that a
// worker is decrypting.
ReadAhead::Chunk *ReadAhead::reusable(uint32_t pgno)
{
    Chunk *best = nullptr;
    for (Chunk &c : m_chunks) {
        if (c.state == State::Free)
            return &c;
        if (c.state == State::Working)
            continue;
        const bool spent = c.generation != m_generation || c.first + uint32_t(c.pages) <= pgno;
        if (spent && (!best || c.first < best->first))
            best = &c;
    }
    return best;
}

bool ReadAhead::take(uint32_t pgno, uint8_t *out) noexcept
{
    // The chunk the last page came from, once ready, is served without the
    // lock: only this thread refills a ready chunk or drops the window.
    Chunk *chunk = m_current;
    if (chunk && chunk->generation == m_generation && pgno >= chunk->first
        && pgno - chunk->first < uint32_t(chunk->pages))
        return copyOut(*chunk, pgno, out);
    m_current = nullptr;
    std::unique_lock<std::mutex> lock(m_mutex);
    chunk = find(pgno);
    if (!chunk)
        return false;
    const size_t k = size_t(pgno - chunk->first);
    // Until a worker has it ready, this thread decrypts what no worker has
    // taken: the page's own chunk first, else the next one queued (on few
    // cores this thread's share of the work). With none left it decrypts
    // the page itself rather than wait for a worker that may not be
    // running (the chunk's cipher text stays as it is while it is worked on).
    while (chunk->state != State::Ready) {
        Chunk *queued = chunk->state == State::Queued ? chunk : nextQueued();
        if (!queued) {
            const uint8_t *cipher = chunk->cipher.get() + k * size_t(m_pageSize);
            lock.unlock();
            if (!m_workers[0].codec->decrypt(pgno, cipher, out))
                return false;
            g_served.fetch_add(1, std::memory_order_relaxed);
            return true;
        }
        queued->state = State::Working;
        lock.unlock();
        decrypt(m_workers[0], *queued);
        lock.lock();
        queued->state = State::Ready;
    }
    lock.unlock();
    m_current = chunk;
    return copyOut(*chunk, pgno, out);
}

bool ReadAhead::copyOut(const Chunk &chunk, uint32_t pgno, uint8_t *out) noexcept
{
    const size_t k = size_t(pgno - chunk.first);
    if (!chunk.good[k])
        return false;
    std::memcpy(out, chunk.plain.get() + k * size_t(m_pageSize), size_t(m_pageSize));
    g_served.fetch_add(1, std::memory_order_relaxed);
    return true;
}

void ReadAhead::advance(uint32_t pgno, int run, sqlite3_file *file) noexcept
{
    // (Near the last page number SQLite allows there is nothing to read ahead.)
    if (run < ForwardRun::kToStart || pgno > UINT32_MAX / 2)
        return;
    // Ahead by twice the run so far, in whole chunks, up to the window.
    const int64_t chunksAhead =
        std::min<int64_t>(m_maxChunksAhead, (2 * int64_t(run) + m_chunkPages - 1) / m_chunkPages);
    const uint32_t target = pgno + 1 + uint32_t(chunksAhead * m_chunkPages);
    // What is handed out already stays while it lies ahead, near the window.
    if (m_next <= pgno || m_next - pgno > 2 * uint32_t(m_maxChunksAhead * m_chunkPages))
        m_next = pgno + 1;
    if (m_next >= target)
        return;
    std::unique_lock<std::mutex> lock(m_mutex);
    const size_t P = size_t(m_pageSize);
    sqlite3_int64 size = 0;
    if (file->pMethods->xFileSize(file, &size) != SQLITE_OK)
        return;
    const uint32_t lastPage = uint32_t(std::min<sqlite3_int64>(size / sqlite3_int64(P), UINT32_MAX));
    int queued = 0;
    while (m_next < target && m_next <= lastPage) {
        Chunk *chunk = reusable(pgno);
        if (!chunk)
            break;
        // Out of the workers' sight while it is filled: they take queued chunks only.
        chunk->state = State::Free;
        if (chunk == m_current)
            m_current = nullptr;
        if (!chunk->cipher && !detail::attempt([&] {
                chunk->good.resize(size_t(m_chunkPages));
                chunk->cipher.reset(new uint8_t[size_t(m_chunkPages) * P]);
                chunk->plain.reset(new uint8_t[size_t(m_chunkPages) * P]);
            })) {
            chunk->cipher.reset();
            break;
        }
        const int pages = int(std::min<uint32_t>(uint32_t(m_chunkPages), lastPage - m_next + 1));
        lock.unlock();
        const int rc =
            file->pMethods->xRead(file, chunk->cipher.get(), pages * int(P), int64_t(m_next - 1) * int64_t(P));
        lock.lock();
        if (rc != SQLITE_OK)
            break;
        chunk->first = m_next;
        chunk->pages = pages;
        chunk->generation = m_generation;
        chunk->state = State::Queued;
        m_next += uint32_t(pages);
        m_holding = true;
        ++queued;
    }
    if (queued == 0)
        return;
    // A long run is worth the threads: the first threads of a process make
    // its allocations and reference counts take their slower, thread-safe
    // paths for good, which a scan of a small table should not cost it.
    const bool start = !m_started && int64_t(run) * m_pageSize >= kThreadsAfterBytes;
    lock.unlock();
    for (int i = 0; i < queued; ++i)
        m_queued.notify_one();
    if (start)
        startThreads();
}

void ReadAhead::startThreads() noexcept
{
    m_started = true;
    m_workers.start(1, [this](Worker &worker) noexcept { work(worker); });
}

void ReadAhead::drop() noexcept
{
    // Every statement changes locks: a window with nothing in it costs nothing.
    m_current = nullptr;
    if (!m_holding) {
        m_next = 0;
        return;
    }
    m_holding = false;
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_generation;
    m_next = 0;
    for (Chunk &c : m_chunks) {
        if (c.state == State::Queued)
            c.state = State::Free;
    }
}

} // namespace tarnel
