// Decrypting ahead of a forward scan of a main database. When SQLite reads
// a run of pages forward (a table or index scan, VACUUM), the window reads
// the pages that come next in chunks on SQLite's thread and has workers
// authenticate and decrypt them in runs (four HMACs at once), so that the
// scan finds its next pages ready. The window grows with the run, from one
// chunk to kWindowBytes, so a short range query reads little ahead.
//
// The file is read on SQLite's thread only, under the lock SQLite holds,
// so the window holds what that thread would have read; the workers only
// transform bytes in memory. Whoever can make a page stale calls drop():
// the main database's writes, truncates, lock changes and changes of its
// WAL snapshot (every shared-memory lock), and new keys. A chunk being
// decrypted at a drop belongs to an old generation and is never served.
// Pages that fail to authenticate are not served either: SQLite's read of
// them goes the ordinary way, which reports the failure.
//
// The threads start when a run has read 16 MiB (before that SQLite's
// thread decrypts the chunks itself, still four HMACs at once), and end
// with the window (when the file closes). With none, or fewer than asked
// for, SQLite's thread decrypts what no worker has taken.
#pragma once

#include "format/codec.h"
#include "base/workers.h"

#include <sqlite3.h>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace tarnel {

// Whether SQLite's reads of a file run forward: each read within a few
// pages after the last one of the run. A scan that moves to its next leaf
// reads a parent page or two elsewhere in between, which the run lets pass;
// more reads off the run in a row start a new one where they are. Kept by
// the file, so that a window is made only for files that are scanned.
class ForwardRun {
public:
    static constexpr uint32_t kStep = 8;   // a read at most this far ahead continues the run
    static constexpr int kStrays = 2;      // reads off the run that it outlives
    static constexpr int kToStart = 8;     // reads in a run before the window starts

    // Counts the read of page pgno: the reads in the run so far when it
    // continues the run, else 0.
    int note(uint32_t pgno)
    {
        if (pgno > m_last && pgno - m_last <= kStep) {
            m_last = pgno;
            m_strays = 0;
            return ++m_length;
        }
        if (++m_strays > kStrays) {
            m_length = 0;
            m_last = pgno;
            m_strays = 0;
        }
        return 0;
    }
    void reset()
    {
        m_length = 0;
        m_last = 0;
        m_strays = 0;
    }

private:
    uint32_t m_last = 0;
    int m_length = 0;
    int m_strays = 0;
};

class ReadAhead {
public:
    // The plain bytes ahead at most, whatever the page size.
    static constexpr int kWindowBytes = 2 * 1024 * 1024;

    // Throws std::bad_alloc short of memory.
    ReadAhead(KeysPtr keys, int pageSize);
    ~ReadAhead();
    ReadAhead(const ReadAhead &) = delete;
    ReadAhead &operator=(const ReadAhead &) = delete;

    const KeysPtr &keys() const { return m_keys; }

    // Copies page pgno into out when the window holds it authenticated and
    // decrypted, or decrypts it here from the window's cipher text when no
    // worker has it ready yet (never waiting for one); false when SQLite
    // must read it itself.
    bool take(uint32_t pgno, uint8_t *out) noexcept;
    // After SQLite's read of page pgno, the run run long: reads and hands
    // out the chunks that follow it up to the window's size, from file
    // (read on this thread; nothing past its end).
    void advance(uint32_t pgno, int run, sqlite3_file *file) noexcept;
    // Forgets every page read so far.
    void drop() noexcept;

    // Pages served from windows so far in the process (for tests).
    static uint64_t servedCount();

private:
    enum class State { Free, Queued, Working, Ready };
    struct Chunk {
        State state = State::Free;
        uint64_t generation = 0;
        uint32_t first = 0; // its first page
        int pages = 0;
        std::unique_ptr<uint8_t[]> cipher, plain; // made when first used
        std::vector<uint8_t> good;                // page k authenticated
    };
    struct Worker {
        std::unique_ptr<PageCodec> codec;
    };
    void work(Worker &worker) noexcept; // a thread's entry
    void decrypt(Worker &worker, Chunk &chunk) noexcept;
    Chunk *find(uint32_t pgno);
    Chunk *reusable(uint32_t pgno);
    Chunk *nextQueued();
    bool copyOut(const Chunk &chunk, uint32_t pgno, uint8_t *out) noexcept;
    void startThreads() noexcept;

    KeysPtr m_keys;
    int m_pageSize;
    int m_chunkPages;
    int m_maxChunksAhead;
    // SQLite's thread's alone:
    uint32_t m_next = 0;    // the first page not handed out in this run; 0: none
    bool m_holding = false; // chunks handed out since the last drop
    Chunk *m_current = nullptr; // ready, the last page served came from it
    std::mutex m_mutex;
    std::condition_variable m_queued;
    std::vector<Chunk> m_chunks;
    uint64_t m_generation = 1; // changed by SQLite's thread only, under the mutex
    bool m_stop = false;
    bool m_started = false;
    detail::WorkerPool<Worker> m_workers; // worker 0 is SQLite's thread's; thread i runs worker i + 1
};

} // namespace tarnel
