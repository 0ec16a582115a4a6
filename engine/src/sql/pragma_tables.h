// The tables of the cipher pragmas that answer with several rows.
#pragma once

#include <sqlite3.h>

namespace tarnel {
namespace detail {

// Gives db the tables pragma_cipher_settings, pragma_cipher_default_settings
// and pragma_cipher_integrity_check.
int registerPragmaRows(sqlite3 *db);

} // namespace detail
} // namespace tarnel
