// What the engine's functions return: SQLite's result code and a one-line
// English text that says what happened and to which file, also in parts
// (text.h) for a program that translates it.
#pragma once

#include "text.h"

#include <sqlite3.h>

#include <string>
#include <utility>

namespace tarnel {

struct Error {
    Error() = default;
    Error(int rc, Text why) : code(rc), text(std::move(why)) { message = text.english(); }

    int code = SQLITE_OK;
    std::string message; // text in English
    Text text;
    bool failed() const { return code != SQLITE_OK; }
    bool ok() const { return code == SQLITE_OK; }
};

} // namespace tarnel
