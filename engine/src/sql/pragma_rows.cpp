#include "sql/pragma_rows.h"

#include "sql/connection.h"

#include "platform/platform.h"
#include "vfs/vfs_file.h"

#include <tarnel/tarnel.h>

#include <algorithm>
#include <cstring>
#include <new>

namespace tarnel {
namespace vfs {

namespace {

// The pragmas answered with several rows, and the column each names.
struct RowsPragma {
    const char *name;
    const char *table;
    const char *column;
};
const RowsPragma kRowsPragmas[] = {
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

// What tarnel::prepare is compiling on this thread: the pragma of several
// rows the statement asked for, and its database.
struct Deferred {
    const RowsPragma *pragma = nullptr;
    MainFile *keyed = nullptr;
    // Or the one row the pragma answered, and the column it names (SQLite
    // would name the column after the value).
    bool answered = false;
    std::string column, value;
};
// The statement this thread compiles, if through prepare(): a slot of the
// platform, not a thread_local object (see ThreadSlot). Its value is only
// set around a compile, so a thread that ends leaves nothing to free.
void TARNEL_THREAD_END forgetCompiling(void *) {}

const platform::ThreadSlot &compilingSlot()
{
    static const platform::ThreadSlot slot(forgetCompiling);
    return slot;
}

Deferred *compiling()
{
    return compilingSlot().ok() ? static_cast<Deferred *>(compilingSlot().get()) : nullptr;
}

// ---- the tables of rows ----

struct RowsTable {
    sqlite3_vtab base;
    sqlite3 *db;
    const RowsPragma *pragma;
};

struct RowsCursor {
    sqlite3_vtab_cursor base;
    std::vector<std::string> rows;
    size_t at = 0;
};

constexpr int kColumnValue = 0;
constexpr int kColumnSchema = 1;

int rowsConnect(sqlite3 *db, void *aux, int, const char *const *, sqlite3_vtab **out, char **)
{
    const auto *pragma = static_cast<const RowsPragma *>(aux);
    char *schema = sqlite3_mprintf("CREATE TABLE x(\"%w\" TEXT, schema HIDDEN)", pragma->column);
    if (!schema)
        return SQLITE_NOMEM;
    const int rc = sqlite3_declare_vtab(db, schema);
    sqlite3_free(schema);
    if (rc != SQLITE_OK)
        return rc;
    auto *table = new (std::nothrow) RowsTable{};
    if (!table)
        return SQLITE_NOMEM;
    table->db = db;
    table->pragma = pragma;
    *out = &table->base;
    return SQLITE_OK;
}

int rowsDisconnect(sqlite3_vtab *table)
{
    delete reinterpret_cast<RowsTable *>(table);
    return SQLITE_OK;
}

int rowsBestIndex(sqlite3_vtab *, sqlite3_index_info *info)
{
    info->idxNum = 0;
    for (int i = 0; i < info->nConstraint; ++i) {
        const auto &c = info->aConstraint[i];
        if (c.usable && c.iColumn == kColumnSchema && c.op == SQLITE_INDEX_CONSTRAINT_EQ) {
            info->aConstraintUsage[i].argvIndex = 1;
            info->aConstraintUsage[i].omit = 1;
            info->idxNum = 1;
            break;
        }
    }
    info->estimatedCost = 10;
    return SQLITE_OK;
}

int rowsOpen(sqlite3_vtab *, sqlite3_vtab_cursor **out)
{
    auto *cursor = new (std::nothrow) RowsCursor;
    if (!cursor)
        return SQLITE_NOMEM;
    *out = &cursor->base;
    return SQLITE_OK;
}

int rowsClose(sqlite3_vtab_cursor *cursor)
{
    delete reinterpret_cast<RowsCursor *>(cursor);
    return SQLITE_OK;
}

int rowsFilter(sqlite3_vtab_cursor *base, int idxNum, const char *, int argc, sqlite3_value **argv)
{
    auto *cursor = reinterpret_cast<RowsCursor *>(base);
    auto *table = reinterpret_cast<RowsTable *>(base->pVtab);
    cursor->rows.clear();
    cursor->at = 0;
    const unsigned char *named = idxNum == 1 && argc > 0 ? sqlite3_value_text(argv[0]) : nullptr;
    const char *schema = named ? reinterpret_cast<const char *>(named) : "main";
    DatabaseAnswer answer;
    if (sqlite3_file_control(table->db, schema, kFileControlDatabase, &answer) != SQLITE_OK || !answer.ours)
        return SQLITE_OK; // no such schema, or not a database of this VFS: no rows
    try {
        return pragmaRows(answer.keyed, table->pragma->name, &cursor->rows);
    } catch (...) {
        cursor->rows.clear();
        return SQLITE_NOMEM;
    }
}

int rowsNext(sqlite3_vtab_cursor *base)
{
    ++reinterpret_cast<RowsCursor *>(base)->at;
    return SQLITE_OK;
}

int rowsEof(sqlite3_vtab_cursor *base)
{
    const auto *cursor = reinterpret_cast<RowsCursor *>(base);
    return cursor->at >= cursor->rows.size();
}

int rowsColumn(sqlite3_vtab_cursor *base, sqlite3_context *ctx, int column)
{
    const auto *cursor = reinterpret_cast<RowsCursor *>(base);
    if (column == kColumnValue)
        sqlite3_result_text(ctx, cursor->rows[cursor->at].c_str(), int(cursor->rows[cursor->at].size()),
                            SQLITE_TRANSIENT);
    else
        sqlite3_result_null(ctx);
    return SQLITE_OK;
}

int rowsRowid(sqlite3_vtab_cursor *base, sqlite3_int64 *rowid)
{
    *rowid = sqlite3_int64(reinterpret_cast<RowsCursor *>(base)->at) + 1;
    return SQLITE_OK;
}

sqlite3_module makeModule()
{
    sqlite3_module m{};
    m.iVersion = 0;
    m.xCreate = nullptr; // eponymous only
    m.xConnect = rowsConnect;
    m.xBestIndex = rowsBestIndex;
    m.xDisconnect = rowsDisconnect;
    m.xDestroy = rowsDisconnect;
    m.xOpen = rowsOpen;
    m.xClose = rowsClose;
    m.xFilter = rowsFilter;
    m.xNext = rowsNext;
    m.xEof = rowsEof;
    m.xColumn = rowsColumn;
    m.xRowid = rowsRowid;
    return m;
}

const sqlite3_module kRowsModule = makeModule();

// The schema whose database is keyed (the first whose file it is); "main"
// for a plain one, whose rows do not depend on it.
std::string schemaOf(sqlite3 *db, MainFile *keyed)
{
    if (keyed) {
        for (int i = 0; const char *name = sqlite3_db_name(db, i); ++i) {
            DatabaseAnswer answer;
            if (sqlite3_file_control(db, name, kFileControlDatabase, &answer) == SQLITE_OK && answer.ours
                && answer.keyed == keyed)
                return name;
        }
    }
    return "main";
}

} // namespace

int deferRows(MainFile *keyed, char **args)
{
    const RowsPragma *pragma = rowsPragma(args[1]);
    Deferred *deferred = compiling();
    if (!deferred) {
        args[0] = tellSqlite(Text(TARNEL_TEXT("tarnel", "PRAGMA %1 answers with several rows: read them with "
                                                        "SELECT * FROM %2"),
                                  {std::string(pragma->name), std::string(pragma->table)}));
        return SQLITE_ERROR;
    }
    // A value given is ignored, as SQLCipher ignores it.
    deferred->pragma = pragma;
    deferred->keyed = keyed;
    return SQLITE_OK;
}

void noteAnswer(const char *name, const char *value)
{
    Deferred *deferred = compiling();
    if (!deferred || !value)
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
        deferred->column = std::move(column);
        deferred->value = value;
        deferred->answered = true;
    } catch (...) {
        deferred->answered = false; // SQLite's own row then, its column named after the value
    }
}

int registerPragmaRows(sqlite3 *db)
{
    for (const RowsPragma &p : kRowsPragmas)
        if (const int rc = sqlite3_create_module_v2(db, p.table, &kRowsModule, const_cast<RowsPragma *>(&p), nullptr))
            return rc;
    return SQLITE_OK;
}

int integrityRows(MainFile &f, std::vector<std::string> *rows)
{
    if (const int rc = f.settle())
        return rc;
    if (!f.codec || !f.codec->ok())
        return SQLITE_OK;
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
    secureWipe(out.data(), out.size());

    // The WAL's frames of its current generation (those with its salts),
    // read through a handle of our own on the file below.
    const char *walName = f.openName ? sqlite3_filename_wal(f.openName) : nullptr;
    if (!walName || !f.realVfs)
        return SQLITE_OK;
    auto *wal = static_cast<sqlite3_file *>(sqlite3_malloc(f.realVfs->szOsFile));
    if (!wal)
        return SQLITE_NOMEM;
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
        for (int64_t i = 0; walPageSize == uint32_t(P) && int64_t(sizeof header) + (i + 1) * frameSize <= walSize;
             ++i) {
            rc = wal->pMethods->xRead(wal, frame.data(), int(frameSize), int64_t(sizeof header) + i * frameSize);
            if (rc != SQLITE_OK || get4(frame.data() + 8) != salt1 || get4(frame.data() + 12) != salt2)
                break;
            const uint32_t pgno = get4(frame.data());
            if (!codec.decrypt(pgno, frame.data() + kWalFrameHeaderSize, out.data()))
                rows->push_back("HMAC verification failed for frame " + std::to_string(i + 1) + " (page "
                                + std::to_string(pgno) + ") of the WAL");
        }
        secureWipe(out.data(), out.size());
    }
    wal->pMethods->xClose(wal);
    sqlite3_free(wal);
    return rc == SQLITE_IOERR_SHORT_READ ? SQLITE_OK : rc;
}

} // namespace vfs

int prepare(sqlite3 *db, const char *sql, int bytes, unsigned flags, sqlite3_stmt **stmt, const char **tail)
{
    vfs::Deferred deferred;
    vfs::Deferred *outer = vfs::compiling();
    // Without the slot the pragmas of several rows are refused, as outside.
    const bool kept = vfs::compilingSlot().ok() && vfs::compilingSlot().set(&deferred);
    int rc = sqlite3_prepare_v3(db, sql, bytes, flags, stmt, tail);
    if (kept)
        vfs::compilingSlot().set(outer);
    // A PRAGMA that keyed a new file or changed its settings has SQLite lay
    // out its pages now (the statement may run as a SELECT, which the
    // statement trace does not take for one).
    if (rc == SQLITE_OK && *stmt && detail::isPragma(*stmt))
        settleNewFile(db);
    if (rc != SQLITE_OK || !(deferred.pragma || deferred.answered) || !*stmt || sqlite3_stmt_isexplain(*stmt))
        return rc;
    char *select = nullptr;
    if (deferred.pragma) {
        std::string schema;
        try {
            schema = vfs::schemaOf(db, deferred.keyed);
        } catch (...) {
            return SQLITE_NOMEM;
        }
        select = sqlite3_mprintf("SELECT * FROM %s(%Q)", deferred.pragma->table, schema.c_str());
    } else {
        select = sqlite3_mprintf("SELECT %Q AS \"%w\"", deferred.value.c_str(), deferred.column.c_str());
    }
    if (!select)
        return SQLITE_NOMEM;
    sqlite3_finalize(*stmt);
    *stmt = nullptr;
    rc = sqlite3_prepare_v3(db, select, -1, flags, stmt, nullptr);
    sqlite3_free(select);
    return rc;
}

} // namespace tarnel
