// The independent readers on Linux: the reference engine through its Node
// script, and Debian's sqlite3 shell.
#include "support.h"

#include <QJsonArray>
#include <QJsonObject>

#include <clocale>
#include <cstring>
#include <locale.h>
#include <string.h>

namespace support {

namespace {

QString textOf(const QJsonValue &value)
{
    if (value.isNull())
        return QStringLiteral("NULL");
    if (value.isString())
        return value.toString();
    return value.toVariant().toString();
}

} // namespace

Rows reference(const QString &db, const QString &key, const QStringList &sqls)
{
    Rows rows;
    // A key holding a NUL cannot be an argument: it goes as its bytes.
    const bool bytes = key.contains(QChar(0));
    const QJsonArray results = testutil::oracle(db, bytes ? QString() : key, sqls, &rows.error,
                                                bytes ? QStringList{QStringLiteral("--key-hex"),
                                                                    QString::fromLatin1(key.toUtf8().toHex())}
                                                      : QStringList());
    if (!rows.error.isEmpty())
        return rows;
    for (const QJsonValue &resultRows : results) {
        QStringList result;
        const QJsonArray array = resultRows.toArray();
        for (const QJsonValue &row : array) {
            // A row is an object or an array; only one-column queries are used.
            if (row.isObject())
                result << textOf(row.toObject().begin().value());
            else if (row.isArray())
                result << textOf(row.toArray().first());
            else
                result << textOf(row);
        }
        rows.results << result;
    }
    rows.ok = rows.results.size() == sqls.size();
    if (!rows.ok)
        rows.error = QStringLiteral("reference engine printed %1 results for %2 statements")
                         .arg(rows.results.size())
                         .arg(sqls.size());
    return rows;
}

Rows plainSqlite(const QString &db, const QStringList &sqls)
{
    Rows rows;
    for (const QString &sql : sqls) {
        const Run r = testutil::runProcess(QStringLiteral(TARNEL_SQLITE3), {QStringLiteral("-batch"), QStringLiteral("-bail"), db, sql});
        if (r.exitCode != 0) {
            rows.error = QString::fromUtf8(r.err).trimmed();
            return rows;
        }
        QStringList result;
        for (const QByteArray &line : r.out.split('\n')) {
            if (!line.isEmpty())
                result << QString::fromUtf8(line);
        }
        rows.results << result;
    }
    rows.ok = true;
    return rows;
}

QStringList toolEnvironment()
{
    // Qt searches its own plug-in folder before the program's, so with the
    // Debian package installed the tool would load the installed driver:
    // put the one under test first.
    return {QStringLiteral("LC_ALL=") + toolLocale(), QStringLiteral("PATH=/usr/bin:/bin"),
            QStringLiteral("QT_PLUGIN_PATH=") + pluginParent()};
}

QString toolLocale()
{
    const QString locale = qEnvironmentVariable("TARNEL_TOOL_LOCALE");
    return locale.isEmpty() ? QStringLiteral("C.UTF-8") : locale;
}

bool hasToolLocale()
{
    const locale_t locale = newlocale(LC_ALL_MASK, qPrintable(toolLocale()), locale_t(0));
    if (locale)
        freelocale(locale);
    return locale != locale_t(0);
}

QString toolSystemText(int error)
{
    const locale_t locale = newlocale(LC_ALL_MASK, qPrintable(toolLocale()), locale_t(0));
    const QString text = QString::fromLocal8Bit(locale ? strerror_l(error, locale) : std::strerror(error));
    if (locale)
        freelocale(locale);
    return text;
}

QByteArray toolLine(const QString &text)
{
    return (text + QLatin1Char('\n')).toUtf8();
}

} // namespace support
