// The engine's texts in parts, so that a program can show them in its
// user's language.
//
// A text is an English template with its arguments, or a verbatim text.
// The templates are the engine's own literals: "%1" to "%9" in one stand
// for its arguments in order, and each is marked for Qt's lupdate with
// TARNEL_TEXT, under the translation context kTextContext. An argument is
// itself a text: a template of the engine's (a reason inside "cannot
// encrypt %1: %2"), or verbatim (a path, a number, SQLite's or the
// system's own words, which are shown as they are).
//
// A program that translates walks the text: translate the template, fill
// in the arguments, each shown the same way (see english()).
#pragma once

#include <string>
#include <utility>
#include <vector>

// An English template, marked for translators: lupdate reads the mark as
// QT_TRANSLATE_NOOP (its first argument is always kTextContext). Only a
// marked literal makes a template, so none escapes the translators.
#define TARNEL_TEXT(context, source) ::tarnel::TextSource{source}

namespace tarnel {

constexpr char kTextContext[] = "tarnel";

struct TextSource {
    const char *source;
};

class Text {
public:
    Text() = default;
    // A template, with its arguments.
    Text(TextSource source, std::vector<Text> args = {}) : m_source(source.source), m_args(std::move(args)) {}
    // A verbatim text.
    Text(std::string verbatim) : m_verbatim(std::move(verbatim)) {}

    bool isVerbatim() const { return m_source == nullptr; }
    bool empty() const { return !m_source && m_verbatim.empty(); }
    const char *source() const { return m_source; }
    const std::string &verbatim() const { return m_verbatim; }
    const std::vector<Text> &args() const { return m_args; }

    // The English text: each "%n" of the template replaced by the English
    // of argument n, in one pass (what an argument holds is not looked at
    // again); a "%n" without an argument stays as it is.
    std::string english() const;

private:
    const char *m_source = nullptr;
    std::string m_verbatim;
    std::vector<Text> m_args;
};

// Fills a template's "%1" to "%9" with args in one pass, as english() does:
// for a caller that translates the template first. UTF-8 in and out.
std::string fillTemplate(const std::string &source, const std::vector<std::string> &args);

} // namespace tarnel
