/*
 * Splits a text into arguments and joins arguments back into text. The constructors set the
 * default delimiters and quote pairs before parsing, because Parse depends on both. Parse replaces
 * the stored list only when the whole text is well formed; Push, indexing and the Build overloads
 * then work on that list. Quote pairs can be changed between calls, which affects later parsing
 * and the buffer form of Build.
 */
#include "sarn/arglist.h"

#include <cstring>

namespace sarn {

CArgList::CArgList() { SetDefaults(); }

CArgList::CArgList(const std::string& text)
{
    SetDefaults();
    Parse(text);
}

CArgList::CArgList(const unsigned char* data, unsigned long length)
{
    SetDefaults();
    Parse(data, length);
}

void CArgList::SetDefaults()
{
    m_delims = {' ', '\t', '\n'};
    m_quotes = {{'"', '"'}, {'\'', '\''}};
}

bool CArgList::Parse(const std::string& text)
{
    // The text is read as a C string: it ends at its first NUL byte.
    const std::string s = text.substr(0, text.find('\0'));
    std::vector<std::string> args;
    size_t i = 0;
    while (i < s.size() && IsDelimiter(s[i]))
        ++i;
    // A quote counts only at the start of an argument, and its closing mark ends the argument even
    // without a delimiter: "a b"c gives a b and c, while x"y z" gives x"y and z".
    while (i < s.size()) {
        auto q = m_quotes.find(s[i]);
        if (q != m_quotes.end()) {
            size_t close = s.find(q->second, i + 1);
            if (close == std::string::npos)
                return false;
            args.push_back(s.substr(i + 1, close - i - 1));
            i = close + 1;
        } else {
            size_t start = i;
            while (i < s.size() && !IsDelimiter(s[i]))
                ++i;
            args.push_back(s.substr(start, i - start));
        }
        while (i < s.size() && IsDelimiter(s[i]))
            ++i;
    }
    // An unclosed quote returns before this point, so a failed parse leaves the previous arguments
    // in place.
    m_args = std::move(args);
    return true;
}

bool CArgList::Parse(const unsigned char* data, unsigned long length)
{
    if (!data)
        return Parse(std::string());
    return Parse(std::string(reinterpret_cast<const char*>(data), length));
}

void CArgList::Push(const std::string& arg) { m_args.push_back(arg); }

std::string& CArgList::operator[](unsigned i)
{
    if (m_args.empty()) {
        m_none.clear();
        return m_none;
    }
    // An index past the end yields argument 0. An empty list yields m_none instead, cleared on
    // each access so that text written through an earlier reference does not persist.
    return i < m_args.size() ? m_args[i] : m_args[0];
}

const std::string& CArgList::operator[](unsigned i) const
{
    if (m_args.empty()) {
        m_none.clear();
        return m_none;
    }
    return i < m_args.size() ? m_args[i] : m_args[0];
}

bool CArgList::AddQuotes(char open, char close)
{
    auto it = m_quotes.find(open);
    if (it != m_quotes.end())
        return it->second == close;
    m_quotes[open] = close;
    return true;
}

bool CArgList::RemoveQuotes(char open, char close)
{
    auto it = m_quotes.find(open);
    if (it == m_quotes.end() || it->second != close)
        return false;
    m_quotes.erase(it);
    return true;
}

bool CArgList::Build(std::string& out, char separator, bool) const
{
    if (separator == 0)
        separator = m_delims.empty() ? ' ' : *m_delims.begin();
    for (const std::string& a : m_args) {
        out += a;
        out.push_back(separator);
    }
    return true;
}

bool CArgList::Build(char* buffer, unsigned long& size, char separator, bool quote) const
{
    char open = '"', close = '"';
    if (!m_quotes.empty()) {
        open = m_quotes.begin()->first;
        close = m_quotes.begin()->second;
    }
    if (separator == 0)
        separator = IsDelimiter(' ') || m_delims.empty() ? ' ' : *m_delims.begin();
    if (!buffer && !m_args.empty())
        return false;
    unsigned long written = 0;
    for (const std::string& a : m_args) {
        // Three spare bytes cover two quotes and the separator, and are demanded even when no
        // quotes get written: a b, quoted, fills exactly 3 + 3 = 6.
        if (size < written || size - written < a.size() + 3)
            return false;
        bool quoted = false;
        if (quote)
            for (char c : a)
                if (IsDelimiter(c)) {
                    quoted = true;
                    break;
                }
        if (quoted)
            buffer[written++] = open;
        std::memcpy(buffer + written, a.data(), a.size());
        written += a.size();
        if (quoted)
            buffer[written++] = close;
        buffer[written++] = separator;
    }
    // size comes in as the capacity and leaves as the byte count. No NUL is added, and a false
    // return leaves size unchanged.
    size = written;
    return true;
}

bool CArgList::Build(unsigned char* buffer, unsigned long& size, char separator, bool quote) const
{
    return Build(reinterpret_cast<char*>(buffer), size, separator, quote);
}

} // namespace sarn
