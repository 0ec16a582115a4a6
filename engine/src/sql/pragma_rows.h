// The cipher pragmas as statements answer them: their columns named as
// SQLCipher names them, several rows where SQLCipher gives several
// (cipher_settings, cipher_default_settings, cipher_integrity_check); and
// what SQLCipher keeps for the whole process.
//
// SQLite lets a VFS answer a pragma with one row only, its column named
// after the value. tarnel::prepare compiles a cipher pragma as a query
// instead: while it compiles, the VFS notes the answer (noteAnswer) or the
// pragma of several rows (deferRows), and the statement becomes a SELECT of
// that value under the pragma's name, or from the eponymous table
// pragma_<name>(schema) which every connection of the engine has
// (registerPragmaRows). Compiled otherwise, a pragma of one row is named
// as SQLite names it, and one of several rows is refused with a text that
// names its table.
#pragma once

#include <tarnel/settings.h>

#include <sqlite3.h>

#include <string>
#include <vector>

namespace tarnel {
namespace vfs {

struct MainFile;

// From the pragma's file control (args as SQLite gives them): notes the
// pragma for tarnel::prepare and answers nothing, or refuses it when no
// tarnel::prepare is compiling.
int deferRows(MainFile *keyed, char **args);
// From the pragma's file control: the one row a cipher pragma answered,
// for tarnel::prepare to give with its column named after the pragma.
void noteAnswer(const char *name, const char *value);
// The rows of one of these pragmas for a database (keyed: null for a plain
// one); SQLite's result code.
int pragmaRows(MainFile *keyed, const char *name, std::vector<std::string> *rows);
// cipher_integrity_check: a row for every page of the main file and every
// frame of the WAL that fails authentication.
int integrityRows(MainFile &f, std::vector<std::string> *rows);
// Gives db the tables pragma_cipher_settings, pragma_cipher_default_settings
// and pragma_cipher_integrity_check.
int registerPragmaRows(sqlite3 *db);

// The settings told for a connection, with the defaults that the
// cipher_default_* pragmas set in this process under them.
CipherOptions withProcessDefaults(const CipherOptions &told);

} // namespace vfs
} // namespace tarnel
