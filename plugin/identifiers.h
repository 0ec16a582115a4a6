// Identifiers as Qt's SQLite driver reads and quotes them, in the way of
// the Qt the driver is built against (qtversion.h: 6.8 takes a name by its
// parts, 6.4 as a whole).
#pragma once

#include <QSqlDriver>
#include <QString>
#include <QStringView>

namespace tarnelsql {
namespace identifiers {

// 6.8: one part is escaped when it is enclosed in "", `` or [].
bool enclosed(QStringView part);
// 6.8: a name with a dot is schema.table at its first dot; false without one.
bool splitAtDot(QStringView name, QStringView *left, QStringView *right);
// The identifier quoted as escapeIdentifier() gives it.
QString escaped(const QString &identifier, QSqlDriver::IdentifierType type);
// 6.8: each escaped side of a dotted name loses its delimiters.
QString stripped(const QString &identifier);
// Whether text is one SQL identifier followed by a dot (a schema prefix).
bool isSchemaPrefix(const QString &text);

} // namespace identifiers
} // namespace tarnelsql
