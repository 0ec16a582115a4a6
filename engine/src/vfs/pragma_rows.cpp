#include "vfs/pragma_rows.h"

#include "platform/platform.h"
#include "vfs/vfs_file.h"

#include <algorithm>
#include <cstring>

namespace tarnel {
namespace vfs {

const RowsPragma kRowsPragmas[3] = {
    {"cipher_settings", "pragma_cipher_settings", "pragma"},
    {"cipher_default_settings", "pragma_cipher_default_settings", "pragma"},
    {"cipher_integrity_check", "pragma_cipher_integrity_check", "cipher_integrity_check"},
};

const RowsPragma *rowsPragma(const char *name)
{
    for (const RowsPragma &p : kRowsPragmas)
        if (sqlite3_stricmp(name, p.name) == 0)
            return &p;
    return nullptr;
}

namespace {

// The note of the statement this thread compiles, if through prepare(): a
// slot of the platform, not a thread_local object (see ThreadSlot). Its
// value is only set around a compile, so a thread that ends leaves
// nothing to free.
void TARNEL_THREAD_END forgetCompiling(void *) {}

const platform::ThreadSlot &compilingSlot()
{
    static const platform::ThreadSlot slot(forgetCompiling);
    return slot;
}

PragmaNote *compiling()
{
    return compilingSlot().ok() ? static_cast<PragmaNote *>(compilingSlot().get()) : nullptr;
}

} // namespace

NoteScope::NoteScope(PragmaNote &note) noexcept
{
    // The note it replaces is read before this one is set.
    m_outer = compiling();
    // Only a set that succeeded is undone by the destructor, which puts m_outer back, so a compile
    // nested in another leaves the outer note in place.
    m_kept = compilingSlot().ok() && compilingSlot().set(&note);
}

NoteScope::~NoteScope()
{
    if (m_kept)
        compilingSlot().set(m_outer);
}

int deferRows(MainFile *keyed, char **args)
{
    const RowsPragma *pragma = rowsPragma(args[1]);
    PragmaNote *note = compiling();
    if (!note) {
        args[0] = tellSqlite(Text(TARNEL_TEXT("tarnel", "PRAGMA %1 answers with several rows: read them with "
                                                        "SELECT * FROM %2"),
                                  {std::string(pragma->name), std::string(pragma->table)}));
        return SQLITE_ERROR;
    }
    // A value given is ignored, as SQLCipher ignores it.
    note->pragma = pragma;
    note->keyed = keyed;
    return SQLITE_OK;
}

// A null value leaves the note as it was. The column is the name in ASCII lower case, so
// "Cipher_Version" gives "cipher_version" and "HexKey" gives "ok".
void noteAnswer(const char *name, const char *value)
{
    PragmaNote *note = compiling();
    if (!note || !value)
        return;
    try {
        std::string column = name;
        for (char &c : column)
            if (c >= 'A' && c <= 'Z')
                c = char(c - 'A' + 'a');
        // SQLCipher's keys answer in a column of their own name.
        for (const char *key : {"key", "hexkey", "textkey", "rekey", "hexrekey"})
            if (column == key)
                column = "ok";
        note->column = std::move(column);
        note->value = value;
        note->answered = true;
    } catch (...) {
        note->answered = false; // SQLite's own row then, its column named after the value
    }
}

int integrityRows(MainFile &f, std::vector<std::string> *rows)
{
    if (const int rc = f.settle())
        return rc;
    if (!f.codec || !f.codec->ok())
        return SQLITE_OK;
    // Without an HMAC a page has nothing to authenticate it, so a single row says so and no page
    // is read.
    if (!f.profile.useHmac) {
        rows->push_back("HMAC is not enabled, unable to integrity check");
        return SQLITE_OK;
    }
    PageCodec codec(f.codec->keys());
    if (!codec.ok())
        return SQLITE_NOMEM;
    const int P = f.pageSize();
    const int64_t size = f.rawSize();
    if (size < 0)
        return SQLITE_IOERR_FSTAT;
    std::vector<uint8_t> in(static_cast<size_t>(P)), out(static_cast<size_t>(P));
    // Rounded up, so that a partial last page is counted: 10000 bytes at P = 4096 make 3 pages,
    // the third reported with 1808 bytes.
    const int64_t pages = (size + P - 1) / P;
    for (int64_t n = 1; n <= pages; ++n) {
        const int64_t offset = (n - 1) * P;
        const int64_t have = std::min<int64_t>(P, size - offset);
        if (have < P) {
            rows->push_back("page " + std::to_string(n) + " has an invalid size of " + std::to_string(have)
                            + " bytes (expected " + std::to_string(P) + " bytes)");
            continue;
        }
        if (const int rc = f.rawRead(in.data(), P, offset))
            return rc;
        if (!codec.decrypt(uint32_t(n), in.data(), out.data()))
            rows->push_back("HMAC verification failed for page " + std::to_string(n));
    }
    // The buffer holds decrypted content; the WAL loop fills it again and wipes it again.
    secureWipe(out.data(), out.size());

    // The WAL's frames of its current generation (those with its salts),
    // read through a handle of our own on the file below.
    const char *walName = f.openName ? sqlite3_filename_wal(f.openName) : nullptr;
    if (!walName || !f.realVfs)
        return SQLITE_OK;
    auto *wal = static_cast<sqlite3_file *>(sqlite3_malloc(f.realVfs->szOsFile));
    if (!wal)
        return SQLITE_NOMEM;
    // Zeroed so that pMethods is null unless xOpen sets it; SQLite requires xClose after a failed
    // open that did set it.
    std::memset(wal, 0, size_t(f.realVfs->szOsFile));
    int outFlags = 0;
    if (f.realVfs->xOpen(f.realVfs, walName, wal, SQLITE_OPEN_READONLY | SQLITE_OPEN_WAL, &outFlags) != SQLITE_OK) {
        if (wal->pMethods)
            wal->pMethods->xClose(wal);
        sqlite3_free(wal);
        return SQLITE_OK; // no WAL
    }
    int rc = SQLITE_OK;
    sqlite3_int64 walSize = 0;
    uint8_t header[32];
    if (wal->pMethods->xFileSize(wal, &walSize) == SQLITE_OK && walSize >= int64_t(sizeof header)
        && wal->pMethods->xRead(wal, header, sizeof header, 0) == SQLITE_OK) {
        const uint32_t walPageSize = get4(header + 8);
        const uint32_t salt1 = get4(header + 16), salt2 = get4(header + 20);
        const int64_t frameSize = kWalFrameHeaderSize + int64_t(P);
        std::vector<uint8_t> frame(static_cast<size_t>(frameSize));
        // Only whole frames are read, and none if the WAL's page size differs from P. With frames
        // of 4120 bytes, a WAL of 8272 bytes holds exactly two.
        for (int64_t i = 0; walPageSize == uint32_t(P) && int64_t(sizeof header) + (i + 1) * frameSize <= walSize;
             ++i) {
            rc = wal->pMethods->xRead(wal, frame.data(), int(frameSize), int64_t(sizeof header) + i * frameSize);
            // SQLite restarts a WAL from its beginning under new salts, so the first frame with
            // other salts is left from an earlier generation and ends the check.
            if (rc != SQLITE_OK || get4(frame.data() + 8) != salt1 || get4(frame.data() + 12) != salt2)
                break;
            const uint32_t pgno = get4(frame.data());
            // A frame is decrypted under the number of the database page it holds, not its place
            // in the WAL.
            if (!codec.decrypt(pgno, frame.data() + kWalFrameHeaderSize, out.data()))
                rows->push_back("HMAC verification failed for frame " + std::to_string(i + 1) + " (page "
                                + std::to_string(pgno) + ") of the WAL");
        }
        secureWipe(out.data(), out.size());
    }
    wal->pMethods->xClose(wal);
    sqlite3_free(wal);
    // A WAL that ends earlier than its size promised counts as finished; other read errors of a
    // frame are returned, with the rows found so far kept.
    return rc == SQLITE_IOERR_SHORT_READ ? SQLITE_OK : rc;
}

} // namespace vfs
} // namespace tarnel
