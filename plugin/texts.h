// The texts the driver shows, translatable the Qt way:
//  - Qt's own SQLite driver's texts, under its contexts ("QSQLiteDriver",
//    "QSQLiteResult"), so that an application's translation of Qt
//    (qtbase_<language>.qm) applies to them as it does with QSQLITE;
//  - the driver's own texts, under kDriverContext, marked at their place
//    with QT_TRANSLATE_NOOP for lupdate;
//  - the engine's texts (tarnel/text.h, tarnel/texts.h), translated part
//    by part: SQLite's own message as well, when it is one of SQLite's
//    texts for a result code. A wrong password's text gains the driver's
//    advice: the connect options that tell the settings.
// The driver's and the engine's translations are kept in translations/
// and installed as sqlitecipher_<language>.qm beside Qt's own; an
// application loads them as it loads Qt's. Untranslated, every text is the
// English source.
#pragma once

#include <tarnel/text.h>

#include <sqlite3.h>

#include <QString>

namespace tarnelsql {

constexpr char kDriverContext[] = "TarnelDriver";

QString qsqliteDriverText(const char *source);
QString qsqliteResultText(const char *source);
// source is a literal marked QT_TRANSLATE_NOOP("TarnelDriver", ...).
QString driverText(const char *source);
QString engineText(const tarnel::Text &text);
// The text of the connection's last error (tarnel::errorText).
QString connectionText(sqlite3 *db);

} // namespace tarnelsql
