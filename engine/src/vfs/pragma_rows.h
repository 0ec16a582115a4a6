// What the cipher pragmas' file control leaves for tarnel::prepare: the one
// row a pragma answered, with its column named after the pragma, or the
// pragma of several rows (cipher_settings, cipher_default_settings,
// cipher_integrity_check) that the statement asked for.
//
// SQLite lets a VFS answer a pragma with one row only, its column named
// after the value. tarnel::prepare (sql/pragma_tables.cpp) sets a note for
// the span of its compile; while it compiles, the file control notes the
// answer (noteAnswer) or the pragma of several rows (deferRows) in it, and
// the statement becomes a SELECT of that value under the pragma's name, or
// from the eponymous table pragma_<name>(schema) which every connection of
// the engine has. Compiled otherwise, a pragma of one row is named as
// SQLite names it, and one of several rows is refused with a text that
// names its table.
#pragma once

#include <sqlite3.h>

#include <string>
#include <vector>

namespace tarnel {
namespace vfs {

struct MainFile;

// A pragma answered with several rows, the table of its rows and the
// column that table names.
struct RowsPragma {
    const char *name;
    const char *table;
    const char *column;
};
extern const RowsPragma kRowsPragmas[3];
// The one of kRowsPragmas so named (any letter case); null for another.
const RowsPragma *rowsPragma(const char *name);

// What one compile noted: the pragma of several rows the statement asked
// for and its database, or the one row the pragma answered and the column
// it names.
struct PragmaNote {
    const RowsPragma *pragma = nullptr;
    MainFile *keyed = nullptr;
    bool answered = false;
    std::string column, value;
};

// Keeps note as this thread's for the span of a compile, the one it
// replaces put back when it goes. kept() is false when the thread has no
// slot for it (the pragmas of several rows are then refused, as outside).
class NoteScope {
public:
    explicit NoteScope(PragmaNote &note) noexcept;
    ~NoteScope();
    NoteScope(const NoteScope &) = delete;
    NoteScope &operator=(const NoteScope &) = delete;
    bool kept() const { return m_kept; }

private:
    PragmaNote *m_outer = nullptr;
    bool m_kept = false;
};

// From the pragma's file control (args as SQLite gives them): notes the
// pragma for tarnel::prepare and answers nothing, or refuses it when no
// tarnel::prepare is compiling.
int deferRows(MainFile *keyed, char **args);
// From the pragma's file control: the one row a cipher pragma answered,
// for tarnel::prepare to give with its column named after the pragma.
void noteAnswer(const char *name, const char *value);
// cipher_integrity_check: a row for every page of the main file and every
// frame of the WAL that fails authentication.
int integrityRows(MainFile &f, std::vector<std::string> *rows);

} // namespace vfs
} // namespace tarnel
