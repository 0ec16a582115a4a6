#include "texts.h"

#include <QCoreApplication>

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

} // namespace tarnelsql
