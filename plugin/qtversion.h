// What the driver does differently with the Qt it is built against: it
// behaves as that Qt's own SQLite driver (QSQLITE) does, and QSQLITE changed
// between Qt 6.4 and 6.8. Every such difference is decided here, once, from
// Qt's version macros; the code asks these constants (with if constexpr, so
// that both ways are compiled on either Qt). A difference that a plug-in
// built on an older Qt meets when a newer Qt of the same major loads it is
// decided at run time instead, by the running Qt's version (qVersion()).
#pragma once

#include <QLatin1String>
#include <QVersionNumber>
#include <QtGlobal>

namespace tarnelsql {
namespace qtversion {

constexpr bool kQt68 = QT_VERSION >= QT_VERSION_CHECK(6, 8, 0);

// A result's fields carry SQLite's storage class of the first row as
// QSqlField::typeID() up to 6.4; from 6.8 they carry none (-1), and Qt
// deprecates the value.
constexpr bool kFieldStorageClass = !kQt68;

// Identifiers: up to 6.4 a name holding [ and ], or starting or ending
// with ", counts as escaped, and escaping a table name quotes it whole,
// splitting it at every dot. From 6.8 a name is escaped when it is
// enclosed in "", `` or [] (and longer than two characters), and a name
// with a dot is taken as schema.table at its first dot, each side escaped
// on its own unless one of them already is; record() and primaryIndex()
// read a schema only when both sides are escaped.
constexpr bool kIdentifiersByPart = kQt68;

// Connect options that 6.8 knows and 6.4 does not: QSQLITE_USE_QT_VFS (the
// file opened through Qt's file engine) and
// QSQLITE_ENABLE_NON_ASCII_CASE_FOLDING (lower() and upper() by Qt's case
// mapping).
constexpr bool kQtVfsOption = kQt68;
constexpr bool kCaseFoldingOption = kQt68;

// The notification warnings: 6.8 writes them in the logging category
// "qt.sql.sqlite", naming the function; 6.4 as plain warnings.
constexpr bool kWarningCategory = kQt68;

// The running Qt's version as QT_VERSION_CHECK makes it; 0 when qVersion()
// cannot be read.
inline int runningQtVersion()
{
    static const int version = [] {
        const QVersionNumber v = QVersionNumber::fromString(QLatin1String(qVersion()));
        return v.isNull() ? 0 : QT_VERSION_CHECK(v.majorVersion(), v.minorVersion(), v.microVersion());
    }();
    return version;
}

// record() and primaryIndex(): Qt 6.11's QSQLITE reads a table's columns
// with PRAGMA table_xinfo, which also lists generated columns and a virtual
// table's hidden columns; older ones with PRAGMA table_info. By the Qt the
// plug-in runs under, whatever Qt it was built on.
inline bool tableColumnsWithHidden()
{
    return runningQtVersion() >= QT_VERSION_CHECK(6, 11, 0);
}

} // namespace qtversion
} // namespace tarnelsql
