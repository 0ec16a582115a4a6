// sqlcipher_export(target [, source]): copies a database of the connection
// (main unless source is named) into the attached database target, which
// keeps its own keys and settings: SQLCipher's way of moving a database
// into a file of other settings, or between encrypted and plain:
//
//   ATTACH 'new.db' AS new KEY 'password';
//   SELECT sqlcipher_export('new');
//   DETACH new;
//
// Everything is copied as VACUUM would keep it: tables with their rowids
// (gaps included), indexes, views, triggers, virtual tables with their
// data, AUTOINCREMENT counters, ANALYZE statistics, user_version and
// application_id. The copy is one savepoint: on any failure (a name that
// the target has already, a full disk) the target is left as it was.
#include "sql/export.h"

#include "sql/queries.h"

#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace tarnel {
namespace detail {

namespace {

// A name as an SQL identifier.
std::string quoted(const std::string &name)
{
    std::string out = "\"";
    for (char c : name) {
        out += c;
        if (c == '"')
            out += '"';
    }
    return out + '"';
}

// Runs sql (one statement) and hands each row to onRow; values are bound
// in order as text.
Error eachRow(sqlite3 *db, const std::string &sql, const std::vector<std::string> &values,
              const std::function<Error(sqlite3_stmt *)> &onRow = {})
{
    sqlite3_stmt *prepared = nullptr;
    int rc = sqlite3_prepare_v2(db, sql.c_str(), -1, &prepared, nullptr);
    const StmtHandle stmt(prepared);
    for (size_t i = 0; rc == SQLITE_OK && i < values.size(); ++i)
        rc = sqlite3_bind_text(prepared, int(i + 1), values[i].c_str(), -1, SQLITE_TRANSIENT);
    if (rc != SQLITE_OK)
        return errorOf(db, rc);
    while ((rc = sqlite3_step(prepared)) == SQLITE_ROW) {
        if (onRow) {
            if (Error e = onRow(prepared); e.failed())
                return e;
        }
    }
    return rc == SQLITE_DONE ? Error{} : errorOf(db, rc);
}

std::string column(sqlite3_stmt *stmt, int i)
{
    const auto *text = sqlite3_column_text(stmt, i);
    return text ? reinterpret_cast<const char *>(text) : "";
}

// Whether name is a database of the connection (as SQLite compares them).
bool isDatabase(sqlite3 *db, const std::string &name)
{
    bool found = sqlite3_stricmp(name.c_str(), "temp") == 0;
    eachRow(db, "SELECT name FROM pragma_database_list WHERE name = ?1 COLLATE NOCASE", {name},
            [&](sqlite3_stmt *) {
                found = true;
                return Error{};
            });
    return found;
}

// The CREATE statement of a schema entry, made to create it in the
// database target: SQLite keeps each one as "CREATE <kind> <name>...",
// its name without a schema.
bool inTarget(const std::string &sql, const std::string &target, std::string *out)
{
    static const char *const kinds[] = {"CREATE TABLE ",        "CREATE VIRTUAL TABLE ", "CREATE INDEX ",
                                        "CREATE UNIQUE INDEX ", "CREATE VIEW ",          "CREATE TRIGGER "};
    for (const char *kind : kinds) {
        const size_t n = std::strlen(kind);
        if (sql.size() > n && sqlite3_strnicmp(sql.c_str(), kind, int(n)) == 0) {
            *out = sql.substr(0, n) + quoted(target) + "." + sql.substr(n);
            return true;
        }
    }
    return false;
}

class Export {
public:
    Export(sqlite3 *db, std::string target, std::string source)
        : m_db(db), m_target(std::move(target)), m_source(std::move(source)), m_to(quoted(m_target) + "."),
          m_from(quoted(m_source) + ".")
    {
    }

    Error run()
    {
        if (Error e = readSource(); e.failed())
            return e;
        if (Error e = emptyTargetLikeSource(); e.failed())
            return e;
        // Virtual tables first: they make their own shadow tables, which
        // then only take their rows.
        if (Error e = create("table", true); e.failed())
            return e;
        if (Error e = create("table", false); e.failed())
            return e;
        for (const Table &t : m_tables)
            if (Error e = copyRows(t); e.failed())
                return e;
        if (Error e = copyInternal("sqlite_sequence", nullptr); e.failed())
            return e;
        if (Error e = copyInternal("sqlite_stat1", "ANALYZE %s.sqlite_schema"); e.failed())
            return e;
        if (Error e = copyInternal("sqlite_stat4", nullptr); e.failed())
            return e;
        // Indexes once the rows are in; views and triggers last, so that no
        // trigger fires on the copy.
        if (Error e = create("index", false); e.failed())
            return e;
        if (Error e = create("view", false); e.failed())
            return e;
        if (Error e = create("trigger", false); e.failed())
            return e;
        for (const char *value : {"user_version", "application_id"}) {
            int64_t n = 0;
            const std::string read = "PRAGMA " + m_from + value;
            if (Error e = queryInt(m_db, read.c_str(), &n); e.failed())
                return e;
            const std::string write = "PRAGMA " + m_to + value + "=" + std::to_string(n);
            if (Error e = exec(m_db, write.c_str()); e.failed())
                return e;
        }
        return Error{};
    }

private:
    struct Table {
        std::string name;
        bool shadow = false;
        bool rowid = false;
    };

    // The source's ordinary and shadow tables; the schema entries of the
    // tables SQLite makes itself (sqlite_*) and those a virtual table makes
    // are not created from their text.
    Error readSource()
    {
        return eachRow(m_db,
                       "SELECT name, type, wr FROM pragma_table_list WHERE schema = ?1 COLLATE NOCASE"
                       " AND type IN ('table', 'shadow') AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\'"
                       " ORDER BY name",
                       {m_source}, [&](sqlite3_stmt *row) {
                           Table t;
                           t.name = column(row, 0);
                           t.shadow = column(row, 1) == "shadow";
                           t.rowid = sqlite3_column_int(row, 2) == 0;
                           if (t.shadow)
                               m_shadows.insert(t.name);
                           m_tables.push_back(std::move(t));
                           return Error{};
                       });
    }

    // An empty target takes the source's auto_vacuum, which can only be set
    // before its first table.
    Error emptyTargetLikeSource()
    {
        int64_t objects = 0, mode = 0;
        const std::string count = "SELECT count(*) FROM " + m_to + "sqlite_schema";
        if (Error e = queryInt(m_db, count.c_str(), &objects); e.failed())
            return e;
        if (objects)
            return Error{};
        const std::string read = "PRAGMA " + m_from + "auto_vacuum";
        if (Error e = queryInt(m_db, read.c_str(), &mode); e.failed())
            return e;
        const std::string write = "PRAGMA " + m_to + "auto_vacuum=" + std::to_string(mode);
        return exec(m_db, write.c_str());
    }

    // Creates the source's schema entries of a type in the target, in the
    // order they were made (a view may use another).
    Error create(const char *type, bool virtualTables)
    {
        std::vector<std::string> statements;
        const std::string sql = "SELECT name, tbl_name, sql FROM " + m_from
                                + "sqlite_schema WHERE type = ?1 AND sql IS NOT NULL"
                                  " AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\' ORDER BY rowid";
        Error e = eachRow(m_db, sql, {type}, [&](sqlite3_stmt *row) {
            const std::string name = column(row, 0);
            const std::string text = column(row, 2);
            const bool isVirtual = sqlite3_strnicmp(text.c_str(), "CREATE VIRTUAL TABLE ", 21) == 0;
            if (isVirtual != virtualTables || m_shadows.count(name) || m_shadows.count(column(row, 1)))
                return Error{};
            std::string statement;
            if (!inTarget(text, m_target, &statement))
                return Error{SQLITE_ERROR, "sqlcipher_export cannot copy " + name + ": its schema is not understood"};
            statements.push_back(std::move(statement));
            return Error{};
        });
        for (size_t i = 0; e.ok() && i < statements.size(); ++i)
            e = exec(m_db, statements[i].c_str());
        return e;
    }

    // The rows of a table, with their rowids where the table has them: a
    // rowid is kept under the first of its names that no column takes.
    Error copyRows(const Table &t)
    {
        std::vector<std::string> columns;
        std::set<std::string> names;
        const std::string info = "SELECT name, hidden FROM pragma_table_xinfo(?1, ?2)";
        if (Error e = eachRow(m_db, info, {t.name, m_source}, [&](sqlite3_stmt *row) {
                std::string name = column(row, 0);
                // (Generated columns are computed again in the copy.)
                if (sqlite3_column_int(row, 1) == 0)
                    columns.push_back(quoted(name));
                for (char &c : name)
                    c = char(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
                names.insert(std::move(name));
                return Error{};
            }); e.failed())
            return e;
        std::string list;
        if (t.rowid) {
            for (const char *alias : {"rowid", "_rowid_", "oid"}) {
                if (!names.count(alias)) {
                    list = alias;
                    break;
                }
            }
        }
        for (const std::string &c : columns)
            list += (list.empty() ? "" : ", ") + c;
        if (list.empty())
            return Error{};
        const std::string table = quoted(t.name);
        if (t.shadow) {
            // What the virtual table wrote into its new shadow table goes.
            const std::string clear = "DELETE FROM " + m_to + table;
            if (Error e = exec(m_db, clear.c_str()); e.failed())
                return e;
        }
        const std::string copy =
            "INSERT INTO " + m_to + table + "(" + list + ") SELECT " + list + " FROM " + m_from + table;
        return exec(m_db, copy.c_str());
    }

    // The rows of a table that SQLite keeps itself, where the source has it;
    // made (make: its statement, %s the target) unless the target has it.
    Error copyInternal(const char *name, const char *make)
    {
        const std::string exists = "SELECT count(*) FROM %ssqlite_schema WHERE type = 'table' AND name = '"
                                   + std::string(name) + "'";
        auto has = [&](const std::string &schema, bool *out) {
            int64_t n = 0;
            std::string sql = exists;
            sql.replace(sql.find("%s"), 2, schema);
            Error e = queryInt(m_db, sql.c_str(), &n);
            *out = n > 0;
            return e;
        };
        bool inSource = false, inTargetDb = false;
        if (Error e = has(m_from, &inSource); e.failed())
            return e;
        if (!inSource)
            return Error{};
        if (Error e = has(m_to, &inTargetDb); e.failed())
            return e;
        if (!inTargetDb) {
            if (!make)
                return Error{};
            std::string sql = make;
            sql.replace(sql.find("%s"), 2, quoted(m_target));
            if (Error e = exec(m_db, sql.c_str()); e.failed())
                return e;
        }
        const std::string copy = "DELETE FROM " + m_to + name + "; INSERT INTO " + m_to + name + " SELECT * FROM "
                                 + m_from + name;
        return exec(m_db, copy.c_str());
    }

    sqlite3 *m_db;
    std::string m_target, m_source;
    std::string m_to, m_from; // the schemas as SQL, with the dot
    std::vector<Table> m_tables;
    std::set<std::string> m_shadows;
};

// One savepoint around the copy; foreign keys are not checked row by row
// (the rows are copied table by table), only once at the end, as deferred.
Error exportAtomically(sqlite3 *db, const std::string &target, const std::string &source)
{
    int64_t deferred = 0;
    if (Error e = queryInt(db, "PRAGMA defer_foreign_keys", &deferred); e.failed())
        return e;
    if (Error e = exec(db, "SAVEPOINT tarnel_export; PRAGMA defer_foreign_keys=ON"); e.failed())
        return e;
    Error e = Export(db, target, source).run();
    if (e.failed()) {
        exec(db, "ROLLBACK TO tarnel_export");
        exec(db, "RELEASE tarnel_export");
    } else {
        e = exec(db, "RELEASE tarnel_export");
        if (e.failed()) {
            exec(db, "ROLLBACK TO tarnel_export");
            exec(db, "RELEASE tarnel_export");
        }
    }
    exec(db, deferred ? "PRAGMA defer_foreign_keys=ON" : "PRAGMA defer_foreign_keys=OFF");
    return e;
}

// The file of an attached database as SQLite holds it; null for one in
// memory or not opened.
sqlite3_file *fileOf(sqlite3 *db, const std::string &name)
{
    sqlite3_file *file = nullptr;
    if (sqlite3_file_control(db, name.c_str(), SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK || !file
        || !file->pMethods)
        return nullptr;
    return file;
}

// Whether the target is still the empty file its ATTACH made (or found):
// no byte written and no journal beside it, so that all a failed export
// leaves in it is its own.
bool emptyFile(sqlite3 *db, const std::string &target)
{
    sqlite3_file *file = fileOf(db, target);
    const char *name = sqlite3_db_filename(db, target.c_str());
    sqlite3_vfs *vfs = nullptr;
    sqlite3_file_control(db, target.c_str(), SQLITE_FCNTL_VFS_POINTER, &vfs);
    sqlite3_int64 size = -1;
    if (!file || !name || !*name || !vfs || file->pMethods->xFileSize(file, &size) != SQLITE_OK || size != 0)
        return false;
    const std::string journal = std::string(name) + "-journal";
    int exists = 1;
    return vfs->xAccess(vfs, journal.c_str(), SQLITE_ACCESS_EXISTS, &exists) == SQLITE_OK && !exists;
}

// After a failed export into a file that was empty: what the copy wrote
// (pages and a journal, which a full disk leaves when its rollback cannot
// finish) goes, and the file is empty again, as its ATTACH left it. Reading
// the target has SQLite roll its journal back, which for a file that had no
// page truncates it and removes the journal.
void emptyAgain(sqlite3 *db, const std::string &target)
{
    int64_t objects = 0;
    if (sqlite3_get_autocommit(db))
        (void)queryInt(db, ("SELECT count(*) FROM " + quoted(target) + ".sqlite_schema").c_str(), &objects);
}

std::string textArg(sqlite3_value *value)
{
    const auto *text = sqlite3_value_text(value);
    return text ? reinterpret_cast<const char *>(text) : "";
}

void exportFunction(sqlite3_context *ctx, int argc, sqlite3_value **argv) noexcept
{
    try {
        sqlite3 *db = sqlite3_context_db_handle(ctx);
        // SQLCipher's words for what it refuses.
        if (argc < 1 || argc > 2) {
            const std::string why =
                "invalid number of arguments (" + std::to_string(argc) + ") passed to sqlcipher_export";
            return sqlite3_result_error(ctx, why.c_str(), -1);
        }
        if (sqlite3_value_type(argv[0]) == SQLITE_NULL)
            return sqlite3_result_error(ctx, "target database can't be NULL", -1);
        const std::string target = textArg(argv[0]);
        const std::string source = argc == 2 && sqlite3_value_type(argv[1]) != SQLITE_NULL ? textArg(argv[1]) : "main";
        if (!isDatabase(db, target))
            return sqlite3_result_error(ctx, ("invalid target database " + target).c_str(), -1);
        if (!isDatabase(db, source))
            return sqlite3_result_error(ctx, ("invalid source database " + source).c_str(), -1);
        const bool wasEmpty = emptyFile(db, target);
        if (Error e = exportAtomically(db, target, source); e.failed()) {
            if (wasEmpty)
                emptyAgain(db, target);
            sqlite3_result_error(ctx, e.message.c_str(), -1);
            return sqlite3_result_error_code(ctx, e.code);
        }
        sqlite3_result_null(ctx);
    } catch (...) {
        sqlite3_result_error_nomem(ctx);
    }
}

} // namespace

int registerExport(sqlite3 *db)
{
    return sqlite3_create_function_v2(db, "sqlcipher_export", -1, SQLITE_UTF8, nullptr, exportFunction, nullptr,
                                      nullptr, nullptr);
}

} // namespace detail
} // namespace tarnel
