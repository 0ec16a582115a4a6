// The keys of the files a connection's statements attach.
#pragma once

#include <sqlite3.h>

namespace tarnel {
namespace detail {

// Watches the connection's statements, so that the files they attach are
// keyed as their ATTACH says.
void watchStatements(sqlite3 *db);

} // namespace detail
} // namespace tarnel
