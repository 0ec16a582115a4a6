// What a database file that a statement attaches is keyed with.
//
// Debian's SQLite parses ATTACH ... KEY <expr> but has no codec to hand the
// value to, and no hook between the parse and the opening of the file. So
// every connection of the engine watches its statements start and end
// (SQLite's statement and profile traces) and, for an ATTACH, reads its
// file name and KEY clause and leaves the cipher VFS a plan for the file
// the statement is about to open (the VFS refuses a database file that
// comes with no plan). A plan names its statement and its file, and ends
// with the statement, whether it succeeded or not. As SQLCipher does it:
//
//   KEY '<secret>'      the file is encrypted under that secret (created so
//                       when new); a blob literal's bytes are the secret
//   KEY '' (empty)      a plain file
//   no KEY, KEY NULL    the main database's keys; a new file takes its salt
//                       too, and an existing file with a salt of its own
//                       fails to read. On a plain connection, a plain file.
//
// VACUUM INTO (whose own ATTACH is not traced) writes its copy under the
// main database's keys, as SQLCipher does, whichever schema it copies.
// A bound value is read whole, as SQLite holds it (a NUL in a key is part of
// it). A KEY that is any other expression is refused with its reason, never
// treated as no key.
//
// A file: URI may name another VFS, which SQLite then opens the file with,
// past the cipher; on an encrypted connection, and wherever a KEY asks for
// encryption, such a name is refused, and so is a file name that only an
// expression gives (its value is not known before SQLite opens the file).
// A refused statement fails before SQLite opens any file: while it runs, the
// connection allows no attached database (SQLite's own check comes first).
//
// (What an error may quote of such a statement is redaction.cpp's.)
#include "sql/attach.h"

#include "sql/lexer.h"
#include "sql/queries.h"
#include "vfs/controls.h"
#include "vfs/handover.h"
#include "vfs/vfs.h"

#include "format/keys.h"

#include <tarnel/connection.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>
#include <vector>

namespace tarnel {
namespace detail {

namespace {

// A value of the statement as SQLite will hand it on: a literal's, or a
// bound parameter's. Wiped when it goes.
struct Value {
    int type = SQLITE_NULL; // SQLite's fundamental type; SQLITE_NULL also for none
    std::string bytes;      // a text's or blob's bytes, whole; a number's text
    Value() = default;
    Value(const Value &) = delete;
    Value &operator=(const Value &) = delete;
    ~Value() { secureWipe(&bytes[0], bytes.size()); }
    // As sqlite3_value_text() gives it to the ATTACH: up to a NUL.
    std::string text() const { return std::string(bytes.c_str()); }
};

// The values bound to parameters (1-based indexes) of a statement that has
// started to run, read whole: its bindings are lent to a statement of
// their own that selects them, and given back before its own values are
// read. False if they cannot be read.
bool readBound(sqlite3_stmt *stmt, const std::vector<int> &indexes, std::vector<Value> *out)
{
    const int count = sqlite3_bind_parameter_count(stmt);
    std::string sql = "SELECT ";
    for (int index : indexes) {
        if (index < 1 || index > count)
            return false;
        sql += "?" + std::to_string(index) + ",";
    }
    sql += "?" + std::to_string(count); // the same count of parameters, for the loan
    sqlite3_stmt *reader = nullptr;
    if (sqlite3_prepare_v2(sqlite3_db_handle(stmt), sql.c_str(), -1, &reader, nullptr) != SQLITE_OK || !reader
        || sqlite3_bind_parameter_count(reader) != count) {
        sqlite3_finalize(reader);
        return false;
    }
    const StmtHandle owned(reader);
    if (sqlite3_transfer_bindings(stmt, reader) != SQLITE_OK)
        return false;
    const bool row = sqlite3_step(reader) == SQLITE_ROW;
    std::vector<Value> values(indexes.size());
    for (size_t i = 0; row && i < indexes.size(); ++i) {
        const int c = int(i);
        values[i].type = sqlite3_column_type(reader, c);
        const void *data = values[i].type == SQLITE_BLOB ? sqlite3_column_blob(reader, c)
                                                         : static_cast<const void *>(sqlite3_column_text(reader, c));
        if (data)
            values[i].bytes.assign(static_cast<const char *>(data), size_t(sqlite3_column_bytes(reader, c)));
    }
    sqlite3_reset(reader);
    if (sqlite3_transfer_bindings(reader, stmt) != SQLITE_OK || !row)
        return false;
    out->swap(values);
    return true;
}

// The parameter that token `at` stands for in stmt, numbered as SQLite
// numbers them in the order they come: a bare "?" takes the number after
// the highest so far, ?NNN that number, a name the number SQLite gave it.
// 0 if it is not known.
int parameterIndex(sqlite3_stmt *stmt, const Tokens &tokens, size_t at)
{
    int highest = 0;
    for (size_t i = 0; i <= at && i < tokens.size(); ++i) {
        const Token &t = tokens[i];
        if (t.type != Token::Parameter)
            continue;
        int index = 0;
        if (t.text == "?")
            index = highest + 1;
        else if (t.text[0] == '?')
            index = t.text.size() < 8 ? std::atoi(t.text.c_str() + 1) : 0;
        else
            index = sqlite3_bind_parameter_index(stmt, t.text.c_str());
        if (index <= 0)
            return 0;
        highest = std::max(highest, index);
        if (i == at)
            return index;
    }
    return 0;
}

// An operand of the statement (its tokens [begin, end)) as a value, known
// when it is a literal, a name that SQLite takes as its text, or a bound
// parameter; not for an expression, or a parameter that cannot be read. A
// number or a name stands for its text, NULL for no value (as a file name:
// an empty one).
struct Operand {
    bool known = false;
    bool parameter = false;
    bool literalForm = true; // a literal or a name (not a number or CURRENT_...)
    Value value;
};

void readOperand(sqlite3_stmt *stmt, const Tokens &tokens, size_t begin, size_t end, Operand *out)
{
    out->known = false;
    if (end != begin + 1)
        return;
    const Token &t = tokens[begin];
    if (!t.valid)
        return;
    switch (t.type) {
    case Token::String:
    case Token::QuotedName:
        out->value.type = SQLITE_TEXT;
        out->value.bytes = t.text;
        break;
    case Token::Blob:
        out->value.type = SQLITE_BLOB;
        out->value.bytes = t.text;
        break;
    case Token::Number:
        out->literalForm = false;
        out->value.type = SQLITE_TEXT;
        out->value.bytes = t.text;
        break;
    case Token::Word:
        if (t.is("NULL")) {
            out->value.type = SQLITE_NULL;
        } else if (sqlite3_strnicmp(t.text.c_str(), "current_", 8) == 0) {
            return; // the time of day, an expression
        } else {
            // SQLite itself reads a bare name here as its text.
            out->value.type = SQLITE_TEXT;
            out->value.bytes = t.text;
        }
        break;
    case Token::Parameter: {
        out->parameter = true;
        std::vector<Value> values;
        if (!readBound(stmt, {parameterIndex(stmt, tokens, begin)}, &values))
            return;
        out->value.type = values[0].type;
        out->value.bytes.swap(values[0].bytes);
        break;
    }
    default:
        return;
    }
    out->known = true;
}

// A file name as SQLite takes it when it is a URI ("file:" then the path,
// "?" and name=value pairs split by "&", "%HH" escapes decoded, "#" ends
// it): the path, and the VFS the last "vfs" option names (empty: none).
struct FileName {
    std::string path;
    std::string vfs;
    bool uri = false;
};

FileName parseFileName(const std::string &name)
{
    FileName out;
    if (name.compare(0, 5, "file:") != 0) {
        out.path = name;
        return out;
    }
    out.uri = true;
    size_t i = 5;
    if (name.size() > 6 && name[5] == '/' && name[6] == '/') {
        i = 7; // the authority: SQLite takes none or localhost
        while (i < name.size() && name[i] != '/')
            ++i;
    }
    // 0: the path, 1: an option's name, 2: its value
    int state = 0;
    std::string option, value;
    auto endOption = [&] {
        if (option == "vfs")
            out.vfs = value;
        option.clear();
        value.clear();
    };
    while (i < name.size() && name[i] != '#') {
        char c = name[i++];
        if (c == '%' && i + 1 < name.size() && hexValue(name[i]) >= 0 && hexValue(name[i + 1]) >= 0) {
            const int octet = hexValue(name[i]) << 4 | hexValue(name[i + 1]);
            i += 2;
            if (octet == 0) {
                // SQLite drops the rest of this part.
                while (i < name.size() && name[i] != '#' && (state != 0 || name[i] != '?')
                       && (state != 1 || (name[i] != '=' && name[i] != '&')) && (state != 2 || name[i] != '&'))
                    ++i;
                continue;
            }
            c = char(octet);
        } else if (state == 1 && (c == '&' || c == '=')) {
            if (option.empty()) {
                // An option without a name: SQLite skips to the next one.
                while (i < name.size() && name[i] != '#' && name[i - 1] != '&')
                    ++i;
                continue;
            }
            if (c == '&')
                endOption();
            else
                state = 2;
            continue;
        } else if ((state == 0 && c == '?') || (state == 2 && c == '&')) {
            if (state == 2)
                endOption();
            state = 1;
            continue;
        }
        (state == 0 ? out.path : state == 1 ? option : value) += c;
    }
    if (state != 0)
        endOption();
    return out;
}

const TextSource kKeyForms = TARNEL_TEXT("tarnel", "the KEY of an ATTACH must be a string or blob literal, NULL, "
                                                  "or a bound text or blob value");
const TextSource kOtherVfs = TARNEL_TEXT("tarnel", "a file: URI that names another VFS would bypass the cipher");
const TextSource kFileForms = TARNEL_TEXT("tarnel", "the file name must be a string literal, a name or a bound "
                                                   "value where the file is encrypted");

// Where a statement that attaches a file has its clauses: the file name's
// tokens [fileBegin, fileEnd), the key's from keyBegin (0: no KEY).
struct Clauses {
    size_t fileBegin = 0, fileEnd = 0, keyBegin = 0;
};

// ATTACH [DATABASE] <file> AS <name> [KEY <key>]: AS is the first word
// of that name outside parentheses; KEY the first after a whole operand
// of the name's expression. False if there is no AS.
bool attachClauses(const Tokens &tokens, Clauses *out)
{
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
        return false;
    out->fileBegin = tokens.size() > 1 && tokens[1].is("DATABASE") ? 2 : 1;
    out->fileEnd = as;
    out->keyBegin = key ? key + 1 : 0;
    return true;
}

// VACUUM [<schema>] INTO <file>: false for a VACUUM in place.
bool vacuumIntoClauses(const Tokens &tokens, Clauses *out)
{
    for (size_t i = 1; i < tokens.size() && i <= 2; ++i) {
        if (tokens[i].is("INTO")) {
            out->fileBegin = i + 1;
            out->fileEnd = tokens.size();
            return true;
        }
    }
    return false;
}

// Why a file name cannot be encrypted (empty: it can).
Text checkFileName(const Operand &file)
{
    if (!file.known)
        return kFileForms;
    const FileName name = parseFileName(file.value.text());
    if (name.uri && !name.vfs.empty() && name.vfs != vfs::kName)
        return kOtherVfs;
    return Text();
}

// The full path SQLite opens for a file name on connection db, through
// the connection's VFS (empty: a temporary or in-memory database, which no
// plan keys).
std::string fullPathOf(sqlite3 *db, const Operand &file)
{
    const FileName name = parseFileName(file.value.text());
    if (name.path.empty() || name.path == ":memory:")
        return std::string();
    return vfs::fullPathname(db, name.path);
}

// How the KEY clause keys the file (tokens from keyBegin, 0: none), on a
// connection whose main database has mainKeys (null: plain).
void keyPlan(sqlite3_stmt *stmt, const Tokens &tokens, size_t keyBegin, const KeysPtr &mainKeys,
             vfs::AttachPlan *plan)
{
    bool inherit = keyBegin == 0;
    Operand key;
    if (keyBegin) {
        readOperand(stmt, tokens, keyBegin, tokens.size(), &key);
        const bool textOrBlob = key.value.type == SQLITE_TEXT || key.value.type == SQLITE_BLOB;
        if (!key.known || (key.parameter ? !textOrBlob && key.value.type != SQLITE_NULL : !key.literalForm)) {
            if (key.parameter && !key.known) {
                plan->refusal = TARNEL_TEXT("tarnel", "the values bound to the ATTACH statement cannot be read");
            } else {
                plan->refusal = kKeyForms;
            }
            plan->mode = vfs::AttachPlan::Mode::Refuse;
            return;
        }
        inherit = key.value.type == SQLITE_NULL;
    }
    if (inherit) {
        plan->mode = mainKeys ? vfs::AttachPlan::Mode::Keys : vfs::AttachPlan::Mode::Plain;
        plan->keys = mainKeys;
    } else if (key.value.bytes.empty()) {
        plan->mode = vfs::AttachPlan::Mode::Plain;
    } else {
        plan->mode = vfs::AttachPlan::Mode::Secret;
        plan->secret = std::make_unique<Secret>(key.value.bytes.data(), key.value.bytes.size());
    }
}

void inspect(sqlite3_stmt *stmt, const char *traced)
{
    const char *sql = sqlite3_sql(stmt);
    const char *text = sql ? sql : traced;
    if (!text)
        return vfs::planAttach(nullptr);
    // Nearly every statement is neither an ATTACH nor a VACUUM: its first
    // word settles that, without reading the rest (this runs at every step).
    {
        Lexer lexer(text);
        const Token first = lexer.next();
        if (!first.is("ATTACH") && !first.is("VACUUM"))
            return vfs::planAttach(nullptr);
    }
    Tokens tokens;
    tokenize(text, &tokens);
    const bool attach = !tokens.empty() && tokens[0].is("ATTACH");
    Clauses clauses;
    if (!attach && !(!tokens.empty() && tokens[0].is("VACUUM") && vacuumIntoClauses(tokens, &clauses)))
        return vfs::planAttach(nullptr);

    sqlite3 *db = sqlite3_db_handle(stmt);
    auto plan = std::make_unique<vfs::AttachPlan>();
    plan->db = db;
    plan->stmt = stmt;
    plan->vacuum = !attach;
    const KeysPtr mainKeys = keysOf(db);
    const bool encrypted = mainKeys || fileInfo(db).state != vfs::KeyState::Plain;
    Operand file;
    if (encrypted && !mainKeys) {
        // An encrypted main database whose keys could not be derived (a
        // new file's, on first use): nothing is attached or copied.
        plan->refusal = TARNEL_TEXT("tarnel", "the keys of the main database cannot be derived");
    } else if (attach && !attachClauses(tokens, &clauses)) {
        plan->refusal = TARNEL_TEXT("tarnel", "the ATTACH statement cannot be read");
    } else {
        readOperand(stmt, tokens, clauses.fileBegin, clauses.fileEnd, &file);
        if (attach) {
            keyPlan(stmt, tokens, clauses.keyBegin, mainKeys, plan.get());
        } else {
            // VACUUM INTO attaches its new file itself, untraced, and sets
            // its page size and reserve; the copy is made under the main keys.
            plan->keys = mainKeys;
            plan->mode = mainKeys ? vfs::AttachPlan::Mode::Keys : vfs::AttachPlan::Mode::Plain;
        }
        plan->announceFormat = attach;
        const bool encrypts = plan->mode == vfs::AttachPlan::Mode::Keys || plan->mode == vfs::AttachPlan::Mode::Secret;
        if (plan->mode != vfs::AttachPlan::Mode::Refuse && (encrypted || encrypts)) {
            Text why = checkFileName(file);
            if (!why.empty()) {
                plan->mode = vfs::AttachPlan::Mode::Refuse;
                plan->refusal = std::move(why);
            }
        }
        if (plan->mode != vfs::AttachPlan::Mode::Refuse && file.known)
            plan->path = fullPathOf(db, file);
    }
    if (plan->mode == vfs::AttachPlan::Mode::Refuse)
        plan->secret.reset();
    vfs::planAttach(std::move(plan));
}

// Whether a statement may be a PRAGMA, an ATTACH or a VACUUM, told from
// its first letter: every statement's step starts here, and nearly all of
// them (INSERT, SELECT, UPDATE, ...) need nothing more. Anything but a
// letter (a comment, say) is read whole.
bool mayMatter(sqlite3_stmt *stmt, const char *traced)
{
    const char *sql = sqlite3_sql(stmt);
    const char *p = sql ? sql : traced;
    if (!p)
        return true;
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r')
        ++p;
    const char c = char(*p | 0x20); // (ASCII letters in lower case)
    return c < 'a' || c > 'z' || c == 'a' || c == 'p' || c == 'v';
}

int onTrace(unsigned type, void *, void *stmtPtr, void *tracedPtr) noexcept
{
    auto *stmt = static_cast<sqlite3_stmt *>(stmtPtr);
    const auto *traced = static_cast<const char *>(tracedPtr);
    try {
        if (type == SQLITE_TRACE_STMT && !mayMatter(stmt, traced)) {
            vfs::planAttach(nullptr);
        } else if (type == SQLITE_TRACE_STMT) {
            // A PRAGMA that keyed a new file or changed its settings (taken
            // as it compiled) has SQLite lay out its pages before a write.
            if (isPragma(stmt))
                settleNewFile(sqlite3_db_handle(stmt));
            inspect(stmt, traced);
        } else if (type == SQLITE_TRACE_PROFILE) {
            vfs::endStatement(stmt);
        }
    } catch (...) {
        // Without a plan the file is refused: nothing is opened unkeyed.
        vfs::planAttach(nullptr);
    }
    return 0;
}

} // namespace

void watchStatements(sqlite3 *db)
{
    sqlite3_trace_v2(db, SQLITE_TRACE_STMT | SQLITE_TRACE_PROFILE, onTrace, nullptr);
}

} // namespace detail

} // namespace tarnel
