// sarn::CArgList: splits command-line-like text into arguments and builds
// such text back, with configurable delimiters and quote pairs.
#ifndef SARN_ARGLIST_H
#define SARN_ARGLIST_H

#include <map>
#include <set>
#include <string>
#include <vector>

namespace sarn {

class CArgList {
public:
    // Delimiters space, tab, newline; quote pairs "" and ''.
    CArgList();
    explicit CArgList(const std::string& text);
    CArgList(const unsigned char* data, unsigned long length);
    CArgList(const CArgList&) = default;
    CArgList& operator=(const CArgList&) = default;
    virtual ~CArgList() = default;

    void SetDefaults();

    // Replaces the arguments; on an unterminated quote answers false and
    // keeps the previous ones. The text ends at its first NUL byte.
    bool Parse(const std::string& text);
    bool Parse(const unsigned char* data, unsigned long length);

    void Push(const std::string& arg);
    size_t Count() const { return m_args.size(); }
    const std::vector<std::string>& Args() const { return m_args; }

    // An index beyond the last argument gives the first one; on an empty
    // list the answer is an empty text (never a dangling reference).
    std::string& operator[](unsigned i);
    const std::string& operator[](unsigned i) const;

    void AddDelimiter(char c) { m_delims.insert(c); }
    void RemoveDelimiter(char c) { m_delims.erase(c); }
    void ClearDelimiters() { m_delims.clear(); }
    bool AddQuotes(char open, char close);
    bool RemoveQuotes(char open, char close);
    void ClearQuotes() { m_quotes.clear(); }

    // Appends each argument and the separator (0: the smallest delimiter)
    // to out; never quotes.
    bool Build(std::string& out, char separator, bool quote) const;
    // Writes into buffer, size being the room on entry and the bytes
    // written on return (no NUL). Arguments holding a delimiter are quoted
    // when quote is set. False, with size unchanged, when the room (which
    // must hold 3 bytes beyond each argument) runs out.
    bool Build(char* buffer, unsigned long& size, char separator, bool quote) const;
    bool Build(unsigned char* buffer, unsigned long& size, char separator, bool quote) const;

private:
    bool IsDelimiter(char c) const { return m_delims.count(c) != 0; }

    std::vector<std::string> m_args;
    std::set<char> m_delims;
    std::map<char, char> m_quotes;
    mutable std::string m_none;
};

} // namespace sarn

#endif
