// Cipher database operations of tarnelTool.
//
// The tool does no cryptography and never touches the database file itself:
// it opens one named Qt SQL connection through the "SQLITECIPHER" driver, hands
// it the path, the password and the driver's connect options, and for a
// password change sends two PRAGMA statements. Every function below prints its
// own single diagnostic line on failure (through printMessage, console.h) and nothing on
// success, and removes the connection again before it returns.
#pragma once

#include <QString>
#include <QStringList>

// Tests that the database file exists and that the password is not empty, in
// that order; prints one line and returns false at the first failure.
bool checkInputs(const QString &path, const QString &password);

// Opens the cipher connection with the given connect options; the driver does
// the key operation during the open. Returns the open's result. Does not call
// checkInputs: the rows do that before composing the options.
bool runKeyCommand(const QString &path, const QString &password, const QString &connectOptions);

// Row actions for "encrypt" and "decrypt": element 2 of the argument list is the
// database path, element 3 the password. The list has at least four elements.
bool encryptCommand(const QStringList &arguments);
bool decryptCommand(const QStringList &arguments);

// Row action for "mod_psd": element 2 is the database path, element 3 the old
// password, element 4 the new one. The list has at least five elements.
bool changePassword(const QStringList &arguments);
