// The SQL functions that connect options add to a connection, as Qt's
// SQLite driver adds them: regexp() for the REGEXP operator
// (QSQLITE_ENABLE_REGEXP), and lower() and upper() by Qt's case mapping
// (QSQLITE_ENABLE_NON_ASCII_CASE_FOLDING).
#pragma once

#include "options.h"

#include <sqlite3.h>

namespace tarnelsql {

// Adds to db the functions that options ask for.
void addSqlFunctions(sqlite3 *db, const ConnectOptions &options);

} // namespace tarnelsql
