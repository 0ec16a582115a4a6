// Connect options of the SQLITECIPHER driver, in Qt's syntax: options
// separated by ";", blanks around each allowed, each a bare NAME or
// NAME=value. Every option is checked here; an unknown or malformed one
// fails the open, so a mistyped security option never passes silently.
#pragma once

#include <tarnel/settings.h>

#include <QString>

#include <optional>

namespace tarnelsql {

struct ConnectOptions {
    bool cipherNamed = false;        // QSQLITE_USE_CIPHER=sqlcipher was given
    bool createKey = false;          // QSQLITE_CREATE_KEY
    bool removeKey = false;          // QSQLITE_REMOVE_KEY
    bool readOnly = false;           // QSQLITE_OPEN_READONLY
    std::optional<int> busyTimeout;  // QSQLITE_BUSY_TIMEOUT=<ms>
    // The options of Qt's own SQLite driver, with the same meaning:
    bool openUri = false;            // QSQLITE_OPEN_URI: the name may be a file: URI
    bool sharedCache = false;        // QSQLITE_ENABLE_SHARED_CACHE (plain databases only)
    bool noExtendedCodes = false;    // QSQLITE_NO_USE_EXTENDED_RESULT_CODES
    bool noFollow = false;           // QSQLITE_OPEN_NOFOLLOW: a symbolic link is not opened
    bool regexp = false;             // QSQLITE_ENABLE_REGEXP[=<cache size>]: the REGEXP operator
    int regexpCacheSize = 25;        //   compiled patterns kept
    // The cipher settings of a file that are not SQLCipher's defaults, named
    // after the pragmas that set them (QSQLITE_CIPHER_COMPATIBILITY, ...).
    tarnel::CipherOptions cipher;
    // Known from Qt 6.8 on (qtversion.h), unknown options before:
    bool qtVfs = false;              // QSQLITE_USE_QT_VFS: the file through Qt's file engine
    bool caseFolding = false;        // QSQLITE_ENABLE_NON_ASCII_CASE_FOLDING: lower()/upper() by Qt
};

// Parses text into *options. Returns an empty string on success, else the
// reason, naming the option (never an option's value, which could be a
// secret typed into the wrong place, except the scheme name).
QString parseConnectOptions(const QString &text, ConnectOptions *options);

// Checks the options against each other and against the password; an
// empty string when they fit together.
QString checkConnectOptions(const ConnectOptions &options, bool havePassword);

} // namespace tarnelsql
