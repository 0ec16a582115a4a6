#include "support.h"

namespace support {

QString pluginParent()
{
    return QStringLiteral(TARNEL_PLUGIN_PARENT);
}

bool hasPlainHeader(const QString &path)
{
    return readFile(path).startsWith(QByteArray("SQLite format 3\0", 16));
}

} // namespace support
