// The engine's texts that more than one place shows, or that a program
// tells apart (the driver adds its own advice to a wrong password), each
// defined once in texts.cpp. A text shown from one place only is marked
// with TARNEL_TEXT where it is shown. Either way every text the engine
// can show is a template of text.h, and its translations are those of
// the driver's .ts files.
#pragma once

#include "text.h"

namespace tarnel {
namespace texts {

extern const TextSource kWrongPassword; // a key that does not open page 1
extern const TextSource kNotEncrypted;  // a key given for a plain database
extern const TextSource kLocked;        // another connection holds the file
extern const TextSource kSaltNeeded;    // a plaintext header without its salt
extern const TextSource kPageFailed;    // %1: the page number
extern const TextSource kShorterThanHeader;
extern const TextSource kOutOfMemory;
extern const TextSource kCannotRegister; // the VFS
extern const TextSource kKeyNotDerived;
extern const TextSource kUnsupportedScheme; // %1: the scheme named

// SQLite's own text for a result code (sqlite3_errstr's, which is also
// the message of most failures) as a template, so that it is translated;
// any other message of SQLite's (naming a table, a column) verbatim.
Text sqliteText(const char *message);

// A message and the engine's detail of it in parentheses: "%1 (%2)". A
// message of SQLite's becomes its template (sqliteText): with the
// engine's detail the whole text is the engine's, and translated. SQLite's
// message alone stays verbatim, in SQLite's words, as Qt's own SQLite
// driver shows it.
Text withDetail(Text text, Text detail);

// "the cipher failed (<OpenSSL's reason>)": the reason of this thread's
// last OpenSSL error, taken off its queue; without one, the cipher's
// failure alone.
Text cipherFailure();

} // namespace texts
} // namespace tarnel
