#include "texts.h"

#include "optionnames.h"

#include <tarnel/connection.h>
#include <tarnel/texts.h>

#include <QCoreApplication>

#include <cstring>
#include <string>
#include <vector>

namespace tarnelsql {

QString qsqliteDriverText(const char *source)
{
    return QCoreApplication::translate("QSQLiteDriver", source);
}

QString qsqliteResultText(const char *source)
{
    return QCoreApplication::translate("QSQLiteResult", source);
}

QString driverText(const char *source)
{
    return QCoreApplication::translate(kDriverContext, source);
}

namespace {

std::string engineUtf8(const tarnel::Text &text)
{
    if (text.isVerbatim())
        return text.verbatim();
    // The password may be right: the driver can be told the settings.
    if (std::strcmp(text.source(), tarnel::texts::kWrongPassword.source) == 0)
        return driverText(QT_TRANSLATE_NOOP("TarnelDriver", "wrong password, or the file uses settings other than "
                                                            "SQLCipher's defaults; if so, tell them with the "
                                                            "connect options %1"))
            .arg(cipherOptionNames())
            .toStdString();
    const std::string translated = QCoreApplication::translate(tarnel::kTextContext, text.source()).toStdString();
    std::vector<std::string> args;
    args.reserve(text.args().size());
    for (const tarnel::Text &arg : text.args())
        args.push_back(engineUtf8(arg));
    return tarnel::fillTemplate(translated, args);
}

} // namespace

QString engineText(const tarnel::Text &text)
{
    return QString::fromStdString(engineUtf8(text));
}

QString connectionText(sqlite3 *db)
{
    return engineText(tarnel::errorText(db));
}

} // namespace tarnelsql
