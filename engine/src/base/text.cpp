/*
 * Renders a Text as English: a verbatim one as it is, any other by rendering its arguments
 * recursively and filling them into its source.
 */
#include <tarnel/text.h>

namespace tarnel {

std::string fillTemplate(const std::string &source, const std::vector<std::string> &args)
{
    std::string out;
    out.reserve(source.size());
    for (size_t i = 0; i < source.size(); ++i) {
        if (source[i] == '%' && i + 1 < source.size()) {
            const char d = source[i + 1];
            // With two args "%2" gives args[1], while "%3", "%0" and a final '%' stay as written;
            // inserted text is not scanned again.
            if (d >= '1' && d <= '9' && size_t(d - '1') < args.size()) {
                out += args[size_t(d - '1')];
                ++i;
                continue;
            }
        }
        out += source[i];
    }
    return out;
}

std::string Text::english() const
{
    if (isVerbatim())
        return m_verbatim;
    if (m_args.empty())
        return m_source;
    std::vector<std::string> args;
    args.reserve(m_args.size());
    for (const Text &arg : m_args)
        args.push_back(arg.english());
    return fillTemplate(m_source, args);
}

} // namespace tarnel
