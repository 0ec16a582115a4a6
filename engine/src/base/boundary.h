// The boundary between the engine's C++ and the C that calls it.
//
// SQLite calls the VFS through C function pointers, and threads start in
// functions nobody returns to; an exception from C++ inside them (an
// allocation, a container, a thread that cannot start) would cross C frames
// or end the process. Such entries go through one of the walls below: the
// VFS's methods that run C++ (vfs.cpp's method tables and xOpen), the
// threads of the key operations and of the write-behind, and the engine's
// own interface (tarnel.h), where what returns an Error goes through
// errorWall. These catch for themselves instead, as a failure there has
// its own answer:
//
//   - the statement trace (sql/attach.cpp: without a plan the attached
//     file is refused) and sqlcipher_export() (sql/export.cpp: the
//     statement fails), callbacks of SQLite's;
//   - mayCarryKey (sql/redaction.cpp: in doubt, a text may carry a key),
//     of the interface;
//   - and, inside the walls of the VFS's methods, PRAGMA cipher_migrate
//     and rekey (migrateInPlace and rekeyInPlace, fileops/migrate.cpp: the
//     pragma's row is SQLITE_NOMEM), the cipher settings' pragmas
//     (cipherSetting, vfs_pragmas.cpp), the keying of an attached file
//     (openAttached, vfs_main.cpp), and the change of a file's keys
//     (useDerivedKeys and useDatabaseKeys, vfs_main.cpp: a new file's keys
//     once its salt is known, a journal's or WAL's once its database's
//     have changed), which answer SQLITE_NOMEM for any exception.
//
// errorText, generalTerms and settleNewFile (tarnel/connection.h) can let
// std::bad_alloc through to their C++ caller. The walls:
//
//   Wall<&function, SQLITE_IOERR_...>::call
//       the C entry to hand to SQLite in place of `function` (the VFS's
//       method tables): the same signature, noexcept; an exception becomes
//       SQLITE_NOMEM for a failed allocation, the given code otherwise
//       (a null pointer or nothing where the function returns one).
//   Threads::start(body)
//       starts a thread running body; false when the system has no thread
//       to give (the caller goes on with fewer). body itself must be a
//       wall (noexcept, or through threadWall): it reports what fails as
//       its caller expects. The threads are joined at the latest when the
//       Threads object goes, on every path out of its scope.
//
//   attempt(body)
//       runs body for something the caller can do without (one more
//       worker's buffers); false when it throws.
//   errorWall(body, context)
//       for the engine's own interface (tarnel.h), whose callers (the driver
//       plug-in inside Qt, programs in C++) expect an Error, not an
//       exception: body's exception becomes an Error whose text is
//       context(reason), the reason being "out of memory" (or "internal
//       error"), or the reason alone when there is no memory for more. A
//       little memory is set aside while body runs and given back for that
//       text, so that a shortage still says what could not be done.
//
// Inside the walls the code is ordinary C++: RAII cleans up on the way out.
#pragma once

#include <tarnel/error.h>
#include <tarnel/texts.h>

#include <sqlite3.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace tarnel {
namespace detail {

// The SQLite result code for the exception being handled.
inline int codeOfCurrentException(int otherwise) noexcept
{
    try {
        throw;
    } catch (const std::bad_alloc &) {
        return SQLITE_NOMEM;
    } catch (...) {
        return otherwise;
    }
}

// The memory errorWall sets aside for the text of an error (one block for
// the process: walls on several threads share it).
inline std::atomic<void *> &errorTextReserve() noexcept
{
    static std::atomic<void *> reserve{nullptr};
    return reserve;
}

constexpr size_t kErrorTextReserveSize = 64 * 1024;
// Where even that is not to be had: enough for one text naming a file.
constexpr size_t kErrorTextReserveSmall = 4 * 1024;

template <typename Body, typename Context>
Error errorWall(Body &&body, Context &&context) noexcept
{
    int code = SQLITE_ERROR;
    if (!errorTextReserve().load()) {
        void *block = std::malloc(kErrorTextReserveSize);
        if (!block)
            block = std::malloc(kErrorTextReserveSmall);
        void *none = nullptr;
        if (block && !errorTextReserve().compare_exchange_strong(none, block))
            std::free(block);
    }
    try {
        return body();
    } catch (...) {
        code = codeOfCurrentException(SQLITE_ERROR);
    }
    std::free(errorTextReserve().exchange(nullptr));
    const TextSource reason =
        code == SQLITE_NOMEM ? texts::kOutOfMemory : TARNEL_TEXT("tarnel", "internal error");
    try {
        return Error{code, context(Text(reason))};
    } catch (...) {
        Error bare;
        bare.code = code;
        try {
            bare.text = Text(reason); // no arguments: no allocation
            bare.message = reason.source; // short enough to need no allocation
        } catch (...) {
        }
        return bare;
    }
}

template <auto F, int Fail, typename = decltype(F)>
struct Wall;

template <auto F, int Fail, typename R, typename... A>
struct Wall<F, Fail, R (*)(A...)> {
    static R call(A... args) noexcept
    {
        try {
            return F(args...);
        } catch (...) {
            if constexpr (std::is_void_v<R>)
                return;
            else if constexpr (std::is_pointer_v<R>)
                return nullptr;
            else
                return R(codeOfCurrentException(Fail));
        }
    }
};

// Runs body; an exception becomes a call of failed(code) instead, which
// must not throw (e.g. it only stores the code).
template <typename Body, typename Failed>
void threadWall(Body &&body, Failed &&failed) noexcept
{
    try {
        body();
    } catch (...) {
        failed(codeOfCurrentException(SQLITE_ERROR));
    }
}

template <typename Body>
bool attempt(Body &&body) noexcept
{
    try {
        body();
        return true;
    } catch (...) {
        return false;
    }
}

class Threads {
public:
    Threads() = default;
    ~Threads() { join(); }
    Threads(const Threads &) = delete;
    Threads &operator=(const Threads &) = delete;

    template <typename Body>
    bool start(Body &&body) noexcept
    {
        try {
            m_threads.emplace_back(std::forward<Body>(body));
            return true;
        } catch (...) {
            return false; // no thread (std::system_error), or no memory for one
        }
    }
    size_t count() const noexcept { return m_threads.size(); }
    void join() noexcept
    {
        for (std::thread &t : m_threads) {
            if (t.joinable())
                t.join();
        }
        m_threads.clear();
    }

private:
    std::vector<std::thread> m_threads;
};

} // namespace detail
} // namespace tarnel
