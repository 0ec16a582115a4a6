/*
 * Quotes and unquotes SQL identifiers and recognises a text that is one identifier followed by a
 * dot. escaped and stripped share two helpers, one that tests for an enclosing pair of quotes and
 * one that cuts a name at its first dot. A constant from qtversion.h selects one of two quoting
 * rules in escaped, while the other functions do not depend on it.
 */
#include "identifiers.h"

#include "qtversion.h"

namespace tarnelsql {
namespace identifiers {

// Only the outer characters are compared, so "a"."b" passes as a whole too; callers that need the
// parts must split first. A bare pair such as "" has size 2 and does not count as enclosed.
bool enclosed(QStringView part)
{
    if (part.size() <= 2)
        return false;
    const QChar first = part.front();
    const QChar last = part.back();
    return (first == QLatin1Char('"') && last == QLatin1Char('"'))
           || (first == QLatin1Char('`') && last == QLatin1Char('`'))
           || (first == QLatin1Char('[') && last == QLatin1Char(']'));
}

// Both views point into name's characters, which must outlive them. Without a dot the outputs stay
// untouched; with several, the rest remain in right.
bool splitAtDot(QStringView name, QStringView *left, QStringView *right)
{
    const qsizetype dot = name.indexOf(QLatin1Char('.'));
    if (dot < 0)
        return false;
    *left = name.first(dot);
    *right = name.sliced(dot + 1);
    return true;
}

QString escaped(const QString &identifier, QSqlDriver::IdentifierType type)
{
    if constexpr (qtversion::kIdentifiersByPart) {
        if (identifier.isEmpty() || enclosed(identifier))
            return identifier;
        // Unlike Qt 6.8's driver, a double quote inside is doubled: the
        // name stays one identifier whatever it holds.
        const auto quoted = [](QStringView part) {
            QString r = part.toString();
            r.replace(QLatin1Char('"'), QLatin1String("\"\""));
            return QLatin1Char('"') + r + QLatin1Char('"');
        };
        QStringView left, right;
        // The name is treated as two parts only if one is already enclosed: main."t" becomes
        // "main"."t", but main.t becomes the single identifier "main.t".
        if (splitAtDot(identifier, &left, &right) && (enclosed(left) || enclosed(right))) {
            const QString l = enclosed(left) ? left.toString() : quoted(left);
            const QString r = enclosed(right) ? right.toString() : quoted(right);
            return l + QLatin1Char('.') + r;
        }
        return quoted(identifier);
    }
    // 6.4: a name holding [ and ] is taken as quoted already, one that
    // starts or ends with a double quote as well; a table name's dots
    // separate its parts.
    if (identifier.contains(QLatin1Char('[')) && identifier.contains(QLatin1Char(']')))
        return identifier;
    if (identifier.isEmpty() || identifier.startsWith(QLatin1Char('"')) || identifier.endsWith(QLatin1Char('"')))
        return identifier;
    QString r = identifier;
    r.replace(QLatin1Char('"'), QLatin1String("\"\""));
    r = QLatin1Char('"') + r + QLatin1Char('"');
    // This runs after the doubling above, which would otherwise double the quotes added here. The
    // table name main.t goes from "main.t" to "main"."t"; a field name keeps its dot inside the
    // quotes.
    if (type == QSqlDriver::TableName)
        r.replace(QLatin1Char('.'), QLatin1String("\".\""));
    return r;
}

QString stripped(const QString &identifier)
{
    QStringView left, right;
    // Splitting comes before the whole-name test, or "a"."b" would lose just its outer quotes. A
    // dot inside quotes, as in "a.b", gives halves that are not enclosed, so the name is stripped
    // as a whole below.
    if (splitAtDot(identifier, &left, &right) && (enclosed(left) || enclosed(right))) {
        if (enclosed(left))
            left = left.sliced(1).chopped(1);
        if (enclosed(right))
            right = right.sliced(1).chopped(1);
        return left.toString() + QLatin1Char('.') + right.toString();
    }
    return enclosed(identifier) ? identifier.mid(1, identifier.size() - 2) : identifier;
}

bool isSchemaPrefix(const QString &text)
{
    if (!text.endsWith(QLatin1Char('.')))
        return false;
    const QString name = text.chopped(1);
    if (name.isEmpty())
        return false;
    const QChar quote = name.at(0);
    if (quote == QLatin1Char('"') || quote == QLatin1Char('`')) {
        if (name.size() < 2 || !name.endsWith(quote))
            return false;
        for (qsizetype i = 1; i < name.size() - 1; ++i) {
            if (name.at(i) == quote) {
                // An inner quote must be followed by its double before the closing one: "a""b"
                // passes, "a"b" does not.
                if (i + 1 >= name.size() - 1 || name.at(i + 1) != quote)
                    return false;
                ++i;
            }
        }
        return true;
    }
    // The first closing bracket must also be the last character.
    if (name.startsWith(QLatin1Char('[')))
        return name.endsWith(QLatin1Char(']')) && name.indexOf(QLatin1Char(']')) == name.size() - 1;
    // A dot fails this test, so a.b. is refused.
    for (QChar c : name) {
        if (!(c.isLetterOrNumber() || c == QLatin1Char('_') || c == QLatin1Char('$')))
            return false;
    }
    return !name.at(0).isDigit();
}

} // namespace identifiers
} // namespace tarnelsql
