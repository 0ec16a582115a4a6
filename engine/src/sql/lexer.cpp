/*
 * Splits SQL text into tokens with one forward pass over a NUL-terminated string. Each call to
 * next() skips blanks and comments, picks a branch by the first character, and leaves the shared
 * cursor m_p just past what it took. The helpers move that same cursor, so they work only from
 * where next() has put it. Malformed literals still yield a token, with valid cleared.
 */
#include "sql/lexer.h"

#include "format/keys.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace tarnel {
namespace detail {

Token Lexer::next()
{
    Token t;
    skipBlanks();
    const char c = *m_p;
    // The cursor stays on the NUL, so further calls return End again.
    if (!c)
        return t;
    // Tested before words, or the x would be read as a name; x 'ab' with a blank between is a Word
    // and a String.
    if ((c == 'x' || c == 'X') && m_p[1] == '\'') {
        ++m_p;
        t.type = Token::Blob;
        std::string hex = quoted('\'', &t.valid);
        t.text = fromHex(hex, &t.valid);
        std::fill(hex.begin(), hex.end(), '\0');
    } else if (c == '\'') {
        t.type = Token::String;
        t.text = quoted('\'', &t.valid);
    } else if (c == '"' || c == '`') {
        t.type = Token::QuotedName;
        t.text = quoted(c, &t.valid);
    } else if (c == '[') {
        t.type = Token::QuotedName;
        // Brackets have no doubled escape: the first ] ends the name.
        const char *end = std::strchr(m_p, ']');
        t.valid = end != nullptr;
        end = end ? end : m_p + std::strlen(m_p);
        t.text.assign(m_p + 1, end);
        m_p = *end ? end + 1 : end;
    } else if (std::isdigit(static_cast<unsigned char>(c)) || (c == '.' && std::isdigit(static_cast<unsigned char>(m_p[1])))) {
        t.type = Token::Number;
        // Letters are taken too, so 0x1F and 1e5 stay whole, while 1e+5 becomes 1e, + and 5.
        while (std::isalnum(static_cast<unsigned char>(*m_p)) || *m_p == '.')
            t.text += *m_p++;
    } else if (c == '?') {
        // ?NNN: digits only, as SQLite reads it
        t.type = Token::Parameter;
        t.text += *m_p++;
        while (std::isdigit(static_cast<unsigned char>(*m_p)))
            t.text += *m_p++;
    } else if (c == ':' || c == '@' || c == '$') {
        t.type = Token::Parameter;
        t.text += *m_p++;
        while (nameChar(*m_p))
            t.text += *m_p++;
    } else if (nameChar(c)) {
        t.type = Token::Word;
        while (nameChar(*m_p))
            t.text += *m_p++;
    } else {
        t.type = Token::Symbol;
        t.text += *m_p++;
        if (c == '|' && *m_p == '|')
            t.text += *m_p++;
    }
    return t;
}


bool Lexer::nameChar(char c)
{
    const auto u = static_cast<unsigned char>(c);
    return std::isalnum(u) || c == '_' || c == '$' || u >= 0x80;
}

void Lexer::skipBlanks()
{
    for (;;) {
        while (std::isspace(static_cast<unsigned char>(*m_p)))
            ++m_p;
        if (m_p[0] == '-' && m_p[1] == '-') {
            while (*m_p && *m_p != '\n')
                ++m_p;
        } else if (m_p[0] == '/' && m_p[1] == '*') {
            const char *end = std::strstr(m_p + 2, "*/");
            m_p = end ? end + 2 : m_p + std::strlen(m_p);
        } else {
            return;
        }
    }
}

std::string Lexer::quoted(char q, bool *closed)
{
    std::string value;
    ++m_p;
    *closed = false;
    while (*m_p) {
        if (*m_p == q) {
            if (m_p[1] != q) {
                ++m_p;
                *closed = true;
                break;
            }
            // Skips the first of a doubled quote and keeps the second: 'it''s' gives it's.
            ++m_p;
        }
        value += *m_p++;
    }
    return value;
}

std::string Lexer::fromHex(const std::string &hex, bool *valid)
{
    std::string bytes;
    if (hex.size() % 2)
        *valid = false;
    // An odd last digit is dropped: abc gives the single byte AB, marked invalid.
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        const int high = hexValue(hex[i]), low = hexValue(hex[i + 1]);
        if (high < 0 || low < 0)
            *valid = false;
        bytes += char((high & 15) << 4 | (low & 15));
    }
    return bytes;
}


// The tokens of one statement, up to its end or a ';'.
void tokenize(const char *sql, Tokens *tokens)
{
    Lexer lexer(sql);
    // A ; inside a literal or comment does not end the statement, since only a Symbol token
    // counts.
    for (Token t = lexer.next(); t.type != Token::End && !(t.type == Token::Symbol && t.text == ";"); t = lexer.next())
        tokens->push_back(std::move(t));
}

} // namespace detail
} // namespace tarnel
