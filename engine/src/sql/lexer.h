// The tokens of SQL text, as far as the engine reads statements: the
// clauses of an ATTACH or VACUUM INTO (attach.cpp), and the words that may
// carry a key (redaction.cpp).
#pragma once

#include <tarnel/secret.h>

#include <sqlite3.h>

#include <string>
#include <vector>

namespace tarnel {
namespace detail {

struct Token {
    enum Type { End, Word, String, QuotedName, Blob, Number, Parameter, Symbol };
    Type type = End;
    std::string text; // a Word, Number, Parameter or Symbol as written; the value of a String,
                      // QuotedName or Blob
    bool valid = true; // a literal closed as SQLite wants it (a blob: an even count of hex digits)

    bool is(const char *word) const { return type == Word && sqlite3_stricmp(text.c_str(), word) == 0; }
    bool operand() const { return type != End && type != Symbol; }
};

// The tokens of SQL text, comments and blanks left out; enough of SQLite's
// own rules to find the clauses of an ATTACH. Text cut short ends the last
// token; nothing is refused here.
class Lexer {
public:
    explicit Lexer(const char *sql) : m_p(sql) {}

    Token next();

private:
    static bool nameChar(char c);
    void skipBlanks();
    // A literal quoted with q, a doubled q standing for one.
    std::string quoted(char q, bool *closed);
    static std::string fromHex(const std::string &hex, bool *valid);

    const char *m_p;
};

// Tokens that are wiped when they go (they may hold a secret).
struct Tokens : std::vector<Token> {
    Tokens() = default;
    Tokens(const Tokens &) = delete;
    Tokens &operator=(const Tokens &) = delete;
    ~Tokens()
    {
        for (Token &t : *this)
            secureWipe(&t.text[0], t.text.size());
    }
};

// The tokens of one statement, up to its end or a ';'.
void tokenize(const char *sql, Tokens *tokens);

} // namespace detail
} // namespace tarnel
