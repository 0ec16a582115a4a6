// Helpers of the plug-in tests: child processes, the reference engine (a
// Node script over the reference SQLCipher build) and Debian's sqlite3 shell
// as independent readers of the files the driver and the tool leave (on
// Windows their stand-ins, see support_win32.cpp).
#pragma once

#include "testutil.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QTranslator>

#include <memory>

namespace support {

using testutil::readFile;
using testutil::Run;
using testutil::writeFile;

// Runs each SQL on db through the reference engine, keyed with key (plain
// when empty). On success, the rows of each SQL, each row given by its first
// (and only) column as text; ok false and *error set when the engine fails.
struct Rows {
    bool ok = false;
    QString error;
    QList<QStringList> results;
};
Rows reference(const QString &db, const QString &key, const QStringList &sqls);

// Same through Debian's sqlite3 shell (plain databases only).
Rows plainSqlite(const QString &db, const QStringList &sqls);

// The environment the tool runs in ("NAME=value" entries), and the bytes
// it writes to standard error for a line of text: UTF-8 and LF on Linux,
// in the locale TARNEL_TOOL_LOCALE names (C.UTF-8 without it); on Windows
// the ANSI code page (GBK under the tests' zh_CN locale) and CRLF.
QStringList toolEnvironment();
QByteArray toolLine(const QString &text);
// The locale the tool runs in, and whether this system has it; the
// system's text for an errno value there, as the tool shows it (POSIX).
QString toolLocale();
bool hasToolLocale();
QString toolSystemText(int error);

// The directory holding sqldrivers/ with the plug-in under test.
QString pluginParent();

// Installs Qt's Chinese translation (qtbase_zh_CN.qm) and the driver's
// (sqlitecipher_zh_CN.qm, from this build) into the application; false
// with a warning when one is missing.
struct ChineseTranslations {
    QTranslator qt, driver;
};
std::unique_ptr<ChineseTranslations> installChineseTranslations();

// Whether the file starts as a plain SQLite database does.
bool hasPlainHeader(const QString &path);

} // namespace support
