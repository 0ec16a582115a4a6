/*
 * Gives messages from SQLite and OpenSSL the same form as the engine's own: a source text with
 * arguments where possible, a verbatim string otherwise. sqliteText() finds the source by
 * comparing words, and withDetail() goes through it before adding a detail in parentheses.
 * cipherFailure() takes its reason from OpenSSL's error queue, which is per thread, so it must run
 * on the thread whose cipher call failed.
 */
#include <tarnel/texts.h>

#include <openssl/err.h>

#include <cstring>

namespace tarnel {
namespace texts {

// A wrong key and wrong settings both surface as SQLITE_NOTADB, so the message names both.
const TextSource kWrongPassword =
    TARNEL_TEXT("tarnel", "wrong password, or the file uses settings other than SQLCipher's defaults");
const TextSource kNotEncrypted = TARNEL_TEXT("tarnel", "the database is not encrypted");
const TextSource kLocked = TARNEL_TEXT("tarnel", "the database is locked by another connection");
const TextSource kSaltNeeded = TARNEL_TEXT("tarnel", "the file keeps its header in the clear and its salt elsewhere: "
                                                     "the salt and the plaintext header size must be given");
// Pages count from 1: the third page of a run that starts after 64 pages is reported as 67.
const TextSource kPageFailed =
    TARNEL_TEXT("tarnel", "page %1 failed authentication: the file is damaged or was altered");
const TextSource kShorterThanHeader = TARNEL_TEXT("tarnel", "the file is shorter than its header says");
const TextSource kOutOfMemory = TARNEL_TEXT("tarnel", "out of memory");
const TextSource kCannotRegister = TARNEL_TEXT("tarnel", "the cipher VFS cannot be registered");
const TextSource kKeyNotDerived = TARNEL_TEXT("tarnel", "the key cannot be derived");
const TextSource kUnsupportedScheme = TARNEL_TEXT("tarnel", "unsupported cipher scheme: %1");

namespace {

// What sqlite3_errstr() says for each result code (the same words in every
// SQLite since 3.21).
const TextSource kSqliteTexts[] = {
    TARNEL_TEXT("tarnel", "not an error"),
    TARNEL_TEXT("tarnel", "SQL logic error"),
    TARNEL_TEXT("tarnel", "unknown error"),
    TARNEL_TEXT("tarnel", "access permission denied"),
    TARNEL_TEXT("tarnel", "query aborted"),
    TARNEL_TEXT("tarnel", "database is locked"),
    TARNEL_TEXT("tarnel", "database table is locked"),
    kOutOfMemory,
    TARNEL_TEXT("tarnel", "attempt to write a readonly database"),
    TARNEL_TEXT("tarnel", "interrupted"),
    TARNEL_TEXT("tarnel", "disk I/O error"),
    TARNEL_TEXT("tarnel", "database disk image is malformed"),
    TARNEL_TEXT("tarnel", "unknown operation"),
    TARNEL_TEXT("tarnel", "database or disk is full"),
    TARNEL_TEXT("tarnel", "unable to open database file"),
    TARNEL_TEXT("tarnel", "locking protocol"),
    TARNEL_TEXT("tarnel", "database schema has changed"),
    TARNEL_TEXT("tarnel", "string or blob too big"),
    TARNEL_TEXT("tarnel", "constraint failed"),
    TARNEL_TEXT("tarnel", "datatype mismatch"),
    TARNEL_TEXT("tarnel", "bad parameter or other API misuse"),
    TARNEL_TEXT("tarnel", "large file support is disabled"),
    TARNEL_TEXT("tarnel", "authorization denied"),
    TARNEL_TEXT("tarnel", "column index out of range"),
    TARNEL_TEXT("tarnel", "file is not a database"),
    TARNEL_TEXT("tarnel", "notification message"),
    TARNEL_TEXT("tarnel", "warning message"),
    TARNEL_TEXT("tarnel", "another row available"),
    TARNEL_TEXT("tarnel", "no more rows available"),
    TARNEL_TEXT("tarnel", "abort due to ROLLBACK"),
};

} // namespace

Text withDetail(Text text, Text detail)
{
    // A verbatim text may be SQLite's own words, which regain their source here; others come back
    // verbatim. The new Text is complete before the assignment replaces the string that c_str()
    // points into.
    if (text.isVerbatim())
        text = sqliteText(text.verbatim().c_str());
    return Text(TARNEL_TEXT("tarnel", "%1 (%2)"), {std::move(text), std::move(detail)});
}

Text sqliteText(const char *message)
{
    if (!message)
        return Text();
    // The whole string must match, so "no such table: t" stays verbatim. Result codes play no
    // part, and the order of the table does not matter.
    for (const TextSource &source : kSqliteTexts)
        if (std::strcmp(source.source, message) == 0)
            return Text(source);
    return Text(std::string(message));
}

Text cipherFailure()
{
    // The code is a plain number and outlives the clearing of the queue, without which a later
    // failure could report this one's leftovers.
    const unsigned long code = ERR_peek_last_error();
    ERR_clear_error();
    // OpenSSL gives null for a code it has no reason text for, which ends in the message without a
    // reason, as an empty queue does.
    const char *reason = code ? ERR_reason_error_string(code) : nullptr;
    if (!reason)
        return TARNEL_TEXT("tarnel", "the cipher failed");
    return Text(TARNEL_TEXT("tarnel", "the cipher failed (%1)"), {std::string(reason)});
}

} // namespace texts
} // namespace tarnel
