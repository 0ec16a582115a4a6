// sqlcipher_export(), on every connection of the engine.
#pragma once

#include <sqlite3.h>

namespace tarnel {
namespace detail {

// Makes sqlcipher_export() known to the connection.
int registerExport(sqlite3 *db);

} // namespace detail
} // namespace tarnel
