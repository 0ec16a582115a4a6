// What an error may show of an SQL text that may carry a key: SQLite's
// compile errors quote the statement, so for such a text the driver and
// the tool show them in general terms only.
#include "sql/lexer.h"

#include <tarnel/connection.h>
#include <tarnel/secret.h>

#include <cctype>
#include <string>

namespace tarnel {

bool mayCarryKey(const char *sql)
{
    try {
        detail::Lexer lexer(sql ? sql : "");
        for (detail::Token t = lexer.next(); t.type != detail::Token::End; t = lexer.next()) {
            const bool word = t.type == detail::Token::Word || t.type == detail::Token::QuotedName;
            std::string lower = t.text;
            for (char &c : lower)
                c = char(std::tolower(static_cast<unsigned char>(c)));
            const bool carries = word && (lower.find("key") != std::string::npos || lower == "attach");
            secureWipe(&lower[0], lower.size());
            secureWipe(&t.text[0], t.text.size());
            if (carries)
                return true;
        }
        return false;
    } catch (...) {
        return true;
    }
}

std::string generalTerms(const std::string &message, int code)
{
    // Texts that quote no part of the statement, kept whole: SQLite's, and
    // the cipher pragmas' (which name the pragma, never its value).
    if (message == "incomplete input"
        || (message.compare(0, 7, "PRAGMA ") == 0 && message.find_first_of("\"'") == std::string::npos))
        return message;
    const std::string syntax = "syntax error";
    if (message.compare(0, 6, "near \"") == 0 && message.size() >= syntax.size()
        && message.compare(message.size() - syntax.size(), syntax.size(), syntax) == 0)
        return syntax;
    // "unrecognized token: ...", "no such column: ...": the words before
    // the first colon, if they quote nothing.
    const size_t colon = message.find(':');
    if (colon != std::string::npos && colon > 0) {
        const std::string words = message.substr(0, colon);
        if (words.find_first_of("\"'`[") == std::string::npos)
            return words;
    }
    return sqlite3_errstr(code);
}

} // namespace tarnel
