// The plug-in that registers the driver with Qt SQL under "SQLITECIPHER".
#include "driver.h"

#include <QSqlDriverPlugin>

namespace tarnelsql {

class TarnelDriverPlugin : public QSqlDriverPlugin {
    Q_OBJECT
    Q_PLUGIN_METADATA(IID QSqlDriverFactoryInterface_iid FILE "sqlitecipher.json")
public:
    QSqlDriver *create(const QString &name) override
    {
        if (name == QLatin1String("SQLITECIPHER"))
            return new TarnelDriver;
        return nullptr;
    }
};

} // namespace tarnelsql

#include "plugin.moc"
