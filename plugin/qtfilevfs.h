// A SQLite VFS that reads and writes files through Qt's file engine
// (QFile), for the connect option QSQLITE_USE_QT_VFS: a database in a Qt
// resource (":/…") or behind any path QFile opens. It behaves as the VFS
// of Qt's own SQLite driver does: the file is opened read-only only when
// SQLite asks for read-only (QSQLITE_OPEN_READONLY), no locks are taken (one
// connection at a time), and files without a name (SQLite's temporary
// files) are refused. The cipher runs over it (tarnel::OpenOptions::vfs).
#pragma once

#include <string>

namespace tarnelsql {

// Registers the VFS once per process (not as the default) and gives its
// name; empty if it cannot be registered.
std::string qtFileVfs();

} // namespace tarnelsql
