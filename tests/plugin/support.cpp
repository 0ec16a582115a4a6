#include "support.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QProcessEnvironment>

namespace support {

Run run(const QString &program, const QStringList &arguments, const QStringList &env,
        const QString &workingDirectory)
{
    QProcess process;
    if (!env.isEmpty()) {
        QProcessEnvironment environment;
        for (const QString &entry : env) {
            const qsizetype eq = entry.indexOf(QLatin1Char('='));
            environment.insert(entry.left(eq), entry.mid(eq + 1));
        }
        process.setProcessEnvironment(environment);
    }
    if (!workingDirectory.isEmpty())
        process.setWorkingDirectory(workingDirectory);
    process.start(program, arguments);
    Run result;
    if (!process.waitForStarted() || !process.waitForFinished(-1)) {
        result.err = process.errorString().toUtf8();
        return result;
    }
    result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    result.out = process.readAllStandardOutput();
    result.err = process.readAllStandardError();
    return result;
}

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
    const Run r = run(QStringLiteral(TARNEL_NODE), QStringList{QStringLiteral(TARNEL_ORACLE), db, key} + sqls);
    if (r.exitCode != 0) {
        rows.error = QString::fromUtf8(r.err).trimmed();
        return rows;
    }
    const QList<QByteArray> lines = r.out.trimmed().split('\n');
    for (const QByteArray &line : lines) {
        if (line.trimmed().isEmpty())
            continue;
        QStringList result;
        const QJsonArray array = QJsonDocument::fromJson(line).array();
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
        const Run r = run(QStringLiteral(TARNEL_SQLITE3), {QStringLiteral("-batch"), QStringLiteral("-bail"), db, sql});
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

QString pluginParent()
{
    return QStringLiteral(TARNEL_PLUGIN_PARENT);
}

QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

bool hasPlainHeader(const QString &path)
{
    return readFile(path).startsWith(QByteArray("SQLite format 3\0", 16));
}

} // namespace support
