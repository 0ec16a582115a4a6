// The tables of the cipher pragmas' rows, pragma_cipher_settings(schema),
// pragma_cipher_default_settings(schema) and
// pragma_cipher_integrity_check(schema), which every connection of the
// engine has; and tarnel::prepare, which compiles a cipher pragma as the
// query of its answer (see vfs/pragma_rows.h).
#include "sql/pragma_tables.h"

#include "sql/queries.h"
#include "vfs/pragma_rows.h"
#include "vfs/vfs_file.h"

#include <tarnel/connection.h>

#include <new>
#include <string>
#include <vector>

namespace tarnel {
namespace detail {

namespace {

using vfs::DatabaseAnswer;
using vfs::MainFile;
using vfs::RowsPragma;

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
    if (sqlite3_file_control(table->db, schema, vfs::kFileControlDatabase, &answer) != SQLITE_OK || !answer.ours)
        return SQLITE_OK; // no such schema, or not a database of this VFS: no rows
    try {
        return vfs::pragmaRows(answer.keyed, table->pragma->name, &cursor->rows);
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
            if (sqlite3_file_control(db, name, vfs::kFileControlDatabase, &answer) == SQLITE_OK && answer.ours
                && answer.keyed == keyed)
                return name;
        }
    }
    return "main";
}

} // namespace

int registerPragmaRows(sqlite3 *db)
{
    for (const RowsPragma &p : vfs::kRowsPragmas)
        if (const int rc = sqlite3_create_module_v2(db, p.table, &kRowsModule, const_cast<RowsPragma *>(&p), nullptr))
            return rc;
    return SQLITE_OK;
}

} // namespace detail

int prepare(sqlite3 *db, const char *sql, int bytes, unsigned flags, sqlite3_stmt **stmt, const char **tail)
{
    vfs::PragmaNote deferred;
    int rc = SQLITE_OK;
    {
        // Without a slot for the note the pragmas of several rows are
        // refused, as outside.
        const vfs::NoteScope noting(deferred);
        rc = sqlite3_prepare_v3(db, sql, bytes, flags, stmt, tail);
    }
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
            schema = detail::schemaOf(db, deferred.keyed);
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
