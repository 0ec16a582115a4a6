// The Qt type of a column by its declared type, for the records of results
// (result.cpp) and of tables (driver.cpp).
#pragma once

#include <QByteArray>
#include <QLatin1String>
#include <QMetaType>
#include <QString>

namespace tarnelsql {

// The Qt type of a column declared as declaredType, as Qt's SQLite driver
// gives it: exact names, matched without regard to letter case.
inline QMetaType metaTypeOfDeclaration(const QString &declaredType)
{
    const QString type = declaredType.toLower();
    if (type == QLatin1String("integer") || type == QLatin1String("int"))
        return QMetaType::fromType<int>();
    if (type == QLatin1String("double") || type == QLatin1String("float") || type == QLatin1String("real")
        || type.startsWith(QLatin1String("numeric")))
        return QMetaType::fromType<double>();
    if (type == QLatin1String("blob"))
        return QMetaType::fromType<QByteArray>();
    if (type == QLatin1String("boolean") || type == QLatin1String("bool"))
        return QMetaType::fromType<bool>();
    return QMetaType::fromType<QString>();
}

} // namespace tarnelsql
