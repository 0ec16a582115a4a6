// What a database file that a statement attaches is keyed with.
//
// Debian's SQLite parses ATTACH ... KEY <expr> but has no codec to hand the
// value to, and no hook between the parse and the opening of the file. So
// every connection of the engine watches its statements start (SQLite's
// statement trace) and, for an ATTACH, reads its KEY clause and leaves the
// cipher VFS a plan for the file the statement is about to open (the VFS
// refuses a database file that comes with no plan). As the reference
// engine does it:
//
//   KEY '<secret>'      the file is encrypted under that secret (created so
//                       when new); a blob literal's bytes are the secret
//   KEY '' (empty)      a plain file
//   no KEY, KEY NULL    the main database's keys; a new file takes its salt
//                       too, and an existing file with a salt of its own
//                       fails to read. On a plain connection, a plain file.
//
// VACUUM INTO (whose own ATTACH is not traced) writes its copy under the
// main database's keys, as the reference does, whichever schema it copies. Bound values are read through the statement's
// expanded text. A KEY that is any other expression is refused with its
// reason, never treated as no key.
#include "connection.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <vector>

namespace tarnel {
namespace detail {

namespace {

struct Token {
    enum Type { End, Word, String, QuotedName, Blob, Number, Parameter, Symbol };
    Type type = End;
    std::string text; // a Word or Symbol as written; the value of a String, QuotedName or Blob

    bool is(const char *word) const { return type == Word && sqlite3_stricmp(text.c_str(), word) == 0; }
    bool operand() const { return type != End && type != Symbol; }
};

// The tokens of one SQL statement, comments and blanks left out; enough of
// SQLite's own rules to find the clauses of an ATTACH.
class Lexer {
public:
    explicit Lexer(const char *sql) : m_p(sql) {}

    Token next()
    {
        Token t;
        skipBlanks();
        const char c = *m_p;
        if (!c)
            return t;
        if ((c == 'x' || c == 'X') && m_p[1] == '\'') {
            ++m_p;
            t.type = Token::Blob;
            t.text = fromHex(quoted('\''));
        } else if (c == '\'') {
            t.type = Token::String;
            t.text = quoted('\'');
        } else if (c == '"' || c == '`') {
            t.type = Token::QuotedName;
            t.text = quoted(c);
        } else if (c == '[') {
            t.type = Token::QuotedName;
            const char *end = std::strchr(m_p, ']');
            end = end ? end : m_p + std::strlen(m_p);
            t.text.assign(m_p + 1, end);
            m_p = *end ? end + 1 : end;
        } else if (std::isdigit(static_cast<unsigned char>(c)) || (c == '.' && std::isdigit(static_cast<unsigned char>(m_p[1])))) {
            t.type = Token::Number;
            while (std::isalnum(static_cast<unsigned char>(*m_p)) || *m_p == '.')
                t.text += *m_p++;
        } else if (c == '?' || c == ':' || c == '@' || c == '$') {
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

private:
    static bool nameChar(char c)
    {
        const auto u = static_cast<unsigned char>(c);
        return std::isalnum(u) || c == '_' || c == '$' || u >= 0x80;
    }

    void skipBlanks()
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

    // A literal quoted with q, a doubled q standing for one.
    std::string quoted(char q)
    {
        std::string value;
        ++m_p;
        while (*m_p) {
            if (*m_p == q) {
                if (m_p[1] != q) {
                    ++m_p;
                    break;
                }
                ++m_p;
            }
            value += *m_p++;
        }
        return value;
    }

    static std::string fromHex(const std::string &hex)
    {
        std::string bytes;
        for (size_t i = 0; i + 1 < hex.size(); i += 2)
            bytes += char(std::stoi(hex.substr(i, 2), nullptr, 16));
        return bytes;
    }

    const char *m_p;
};

// SQLite's expanded text of a statement, wiped when it goes (it holds the
// bound values).
struct ExpandedSql {
    char *text = nullptr;
    ~ExpandedSql()
    {
        if (text) {
            std::memset(text, 0, std::strlen(text));
            sqlite3_free(text);
        }
    }
};

const TextSource kKeyForms = TARNEL_TEXT("tarnel", "the KEY of an ATTACH must be a string or blob literal, NULL, "
                                                  "or a bound text or blob value");

// The plan for the ATTACH whose text is sql, on a connection whose main
// database has mainKeys (null: plain).
std::unique_ptr<vfs::AttachPlan> planFor(const char *sql, const KeysPtr &mainKeys)
{
    auto plan = std::make_unique<vfs::AttachPlan>();
    auto refuse = [&](TextSource why) {
        plan->mode = vfs::AttachPlan::Mode::Refuse;
        plan->refusal = why;
        return std::move(plan);
    };
    Lexer lexer(sql);
    std::vector<Token> tokens;
    struct Wipe {
        std::vector<Token> &tokens;
        ~Wipe()
        {
            for (Token &t : tokens)
                std::fill(t.text.begin(), t.text.end(), '\0');
        }
    } wipe{tokens};
    for (Token t = lexer.next(); t.type != Token::End && !(t.type == Token::Symbol && t.text == ";"); t = lexer.next())
        tokens.push_back(std::move(t));

    // ATTACH [DATABASE] <file> AS <name> [KEY <key>]: AS is the first word
    // of that name outside parentheses; KEY the first after a whole operand
    // of the name's expression.
    size_t as = 0, key = 0;
    int depth = 0;
    for (size_t i = 1; i < tokens.size() && !key; ++i) {
        const Token &t = tokens[i];
        if (t.type == Token::Symbol && t.text == "(")
            ++depth;
        else if (t.type == Token::Symbol && t.text == ")")
            --depth;
        else if (depth == 0 && !as && t.is("AS"))
            as = i;
        else if (depth == 0 && as && i > as + 1 && t.is("KEY")
                 && (tokens[i - 1].operand() || tokens[i - 1].text == ")"))
            key = i;
    }
    if (!as)
        return refuse(TARNEL_TEXT("tarnel", "the ATTACH statement cannot be read"));
    bool inherit = !key;
    std::string secret;
    if (key) {
        if (tokens.size() != key + 2)
            return refuse(kKeyForms);
        const Token &value = tokens[key + 1];
        const bool timeWord = value.type == Token::Word && sqlite3_strnicmp(value.text.c_str(), "current_", 8) == 0;
        if (value.is("NULL"))
            inherit = true;
        else if ((value.type == Token::String || value.type == Token::QuotedName || value.type == Token::Blob
                  || value.type == Token::Word) && !timeWord)
            secret = value.text; // SQLite itself reads a bare name here as its text
        else
            return refuse(kKeyForms);
    }
    if (inherit) {
        plan->mode = mainKeys ? vfs::AttachPlan::Mode::Keys : vfs::AttachPlan::Mode::Plain;
        plan->keys = mainKeys;
    } else if (secret.empty()) {
        plan->mode = vfs::AttachPlan::Mode::Plain;
    } else {
        plan->mode = vfs::AttachPlan::Mode::Secret;
        plan->secret = std::make_unique<Secret>(secret.data(), secret.size());
    }
    std::fill(secret.begin(), secret.end(), '\0');
    return plan;
}

void inspect(sqlite3_stmt *stmt, const char *traced)
{
    const char *sql = sqlite3_sql(stmt);
    const char *text = sql ? sql : traced;
    if (!text)
        return vfs::planAttach(nullptr);
    Lexer lexer(text);
    const Token first = lexer.next();
    const bool vacuum = first.is("VACUUM");
    if (!vacuum && !first.is("ATTACH"))
        return vfs::planAttach(nullptr);

    sqlite3 *db = sqlite3_db_handle(stmt);
    std::unique_ptr<vfs::AttachPlan> plan;
    const KeysPtr mainKeys = keysOf(db);
    if (!mainKeys && fileInfo(db).state != vfs::KeyState::Plain) {
        // An encrypted main database whose keys could not be derived (a
        // new file's, on first use): nothing is attached or copied.
        plan = std::make_unique<vfs::AttachPlan>();
        plan->refusal = TARNEL_TEXT("tarnel", "the keys of the main database cannot be derived");
        plan->db = db;
        return vfs::planAttach(std::move(plan));
    }
    if (vacuum) {
        // VACUUM INTO attaches its new file itself, untraced, and sets its
        // page size and reserve; the copy is made under the main keys.
        plan = std::make_unique<vfs::AttachPlan>();
        plan->keys = mainKeys;
        plan->mode = plan->keys ? vfs::AttachPlan::Mode::Keys : vfs::AttachPlan::Mode::Plain;
        plan->db = db;
        return vfs::planAttach(std::move(plan));
    }
    if (sqlite3_bind_parameter_count(stmt) > 0) {
        ExpandedSql expanded;
        expanded.text = sql ? sqlite3_expanded_sql(stmt) : nullptr;
        if (expanded.text) {
            plan = planFor(expanded.text, mainKeys);
        } else {
            plan = std::make_unique<vfs::AttachPlan>();
            plan->refusal = TARNEL_TEXT("tarnel", "the values bound to the ATTACH statement cannot be read");
        }
    } else {
        plan = planFor(text, mainKeys);
    }
    plan->db = db;
    plan->announceFormat = true;
    vfs::planAttach(std::move(plan));
}

int onStatement(unsigned type, void *, void *stmt, void *traced) noexcept
{
    if (type != SQLITE_TRACE_STMT)
        return 0;
    try {
        inspect(static_cast<sqlite3_stmt *>(stmt), static_cast<const char *>(traced));
    } catch (...) {
        // Without a plan the file is refused: nothing is opened unkeyed.
        vfs::planAttach(nullptr);
    }
    return 0;
}

} // namespace

void watchStatements(sqlite3 *db)
{
    sqlite3_trace_v2(db, SQLITE_TRACE_STMT, onStatement, nullptr);
}

} // namespace detail
} // namespace tarnel
