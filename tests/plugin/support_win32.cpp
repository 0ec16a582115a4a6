// The readers on Windows. A Windows program under wine cannot read what a
// Linux program prints, so neither the reference engine's Node script nor
// Debian's sqlite3 shell can answer here: the cipher engine in this process
// stands in for the reference engine, and SQLite's own win32 VFS for the
// shell. That files cross between this build and the reference engine is
// checked from the Linux side (tests/interop/windows_crosscheck.sh).
#include "support.h"

#include <tarnel/tarnel.h>

#include <QProcessEnvironment>

#include <cstring>

namespace support {

namespace {

// Runs each SQL on an open connection; rows as the readers on Linux give
// them: each column's text (NULL as nullText), joined by separator.
Rows runAll(sqlite3 *db, const QStringList &sqls, const QString &nullText, const QString &separator)
{
    Rows rows;
    for (const QString &sql : sqls) {
        const QByteArray text = sql.toUtf8();
        const char *p = text.constData();
        QStringList result;
        while (p && *p) {
            sqlite3_stmt *stmt = nullptr;
            const char *tail = nullptr;
            if (sqlite3_prepare_v2(db, p, -1, &stmt, &tail) != SQLITE_OK) {
                rows.error = QString::fromStdString(tarnel::errorText(db).english());
                return rows;
            }
            int rc = SQLITE_DONE;
            while (stmt && (rc = sqlite3_step(stmt)) == SQLITE_ROW) {
                QStringList cells;
                for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
                    const unsigned char *cell = sqlite3_column_text(stmt, i);
                    cells << (cell ? QString::fromUtf8(reinterpret_cast<const char *>(cell)) : nullText);
                }
                result << cells.join(separator);
            }
            sqlite3_finalize(stmt);
            if (rc != SQLITE_DONE) {
                rows.error = QString::fromStdString(tarnel::errorText(db).english());
                return rows;
            }
            p = tail;
        }
        rows.results << result;
    }
    rows.ok = true;
    return rows;
}

} // namespace

Rows reference(const QString &db, const QString &key, const QStringList &sqls)
{
    tarnel::OpenOptions options;
    options.flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
    const QByteArray bytes = key.toUtf8();
    tarnel::Secret secret(bytes.constData(), size_t(bytes.size()));
    sqlite3 *handle = nullptr;
    Rows rows;
    if (tarnel::Error e = tarnel::open(db.toStdString(), key.isEmpty() ? nullptr : &secret, options, &handle); e.failed()) {
        rows.error = QString::fromStdString(e.message);
        return rows;
    }
    // The engine authenticates every page it reads: SQLite's check through it
    // stands in for the reference engine's check of every page, which lists
    // failures only (no row when all is well).
    const QString pageCheck = QStringLiteral("PRAGMA cipher_integrity_check");
    QStringList translated = sqls;
    translated.replaceInStrings(pageCheck, QStringLiteral("PRAGMA quick_check"));
    rows = runAll(handle, translated, QStringLiteral("NULL"), QStringLiteral(","));
    for (qsizetype i = 0; rows.ok && i < sqls.size(); ++i) {
        if (sqls.at(i) == pageCheck && rows.results.at(i) == QStringList{QStringLiteral("ok")})
            rows.results[i].clear();
    }
    sqlite3_close(handle);
    return rows;
}

Rows plainSqlite(const QString &db, const QStringList &sqls)
{
    sqlite3 *handle = nullptr;
    Rows rows;
    if (sqlite3_open_v2(db.toUtf8().constData(), &handle, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, "win32")
        != SQLITE_OK) {
        rows.error = QString::fromUtf8(sqlite3_errmsg(handle));
        sqlite3_close(handle);
        return rows;
    }
    rows = runAll(handle, sqls, QString(), QStringLiteral("|"));
    sqlite3_close(handle);
    return rows;
}

// The inherited environment: its path holds the DLLs.
QStringList toolEnvironment()
{
    return QProcessEnvironment::systemEnvironment().toStringList();
}

QString toolLocale()
{
    return QStringLiteral("the system's");
}

bool hasToolLocale()
{
    return true;
}

QString toolSystemText(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

QByteArray toolLine(const QString &text)
{
    return (text + QLatin1String("\r\n")).toLocal8Bit();
}

} // namespace support
