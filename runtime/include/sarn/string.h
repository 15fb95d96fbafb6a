// sarn::CString and sarn::CStringList: the runtime's byte string and the
// list that its splitting operations fill.
//
// CString is a std::string with conversions, class tests, editing helpers
// and splitting; every std::string operation stays available. Nothing here
// throws (beyond std::bad_alloc) or logs: results are booleans or counts.
#ifndef SARN_STRING_H
#define SARN_STRING_H

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace sarn {

class CStringList;

class CString : public std::string {
public:
    // Number base of the numeric conversions; the value is the base itself.
    enum EBase { DEC = 10, HEX = 16 };

    CString() = default;
    CString(const char* s);                       // null gives ""
    CString(const char* s, unsigned n);           // exactly n bytes; null gives ""
    CString(const std::string& s) : std::string(s) {}
    CString(std::string&& s) noexcept : std::string(std::move(s)) {}
    CString(const CString&) = default;
    CString(CString&&) noexcept = default;

    // One byte per wide character: the first byte of its multibyte form in
    // the current locale. A character the locale cannot convert gives its
    // own code when that fits a byte, else '?'.
    CString(const wchar_t* w);
    CString(const wchar_t* w, unsigned n);

    // Object-identifier form: codes[0] is a count c, codes[1..c] are byte
    // values. Any code >= 255 makes the whole result empty.
    CString(const unsigned* codes);
    // The same over n codes starting at codes[0].
    CString(const unsigned* codes, unsigned n);

    CString(const void* p);                       // "%p"

    // Number to text: upper-case digits, no prefix, zero-padded to at least
    // minDigits digits (at most 254; larger counts are clamped). A value of
    // 0 with minDigits 0 gives "".
    CString(int v, unsigned minDigits, EBase base);
    CString(unsigned v, unsigned minDigits, EBase base);
    CString(long v, unsigned minDigits, EBase base);
    CString(unsigned long v, unsigned minDigits, EBase base);

    // Fixed-point "%f" text; precision 2..9 and 11..98 is the number of
    // decimals, anything else gives six decimals.
    CString(float v, unsigned precision);
    CString(double v, unsigned precision);

    virtual ~CString() = default;

    CString& operator=(const CString& s);
    CString& operator=(CString&& s) noexcept;
    CString& operator=(const std::string& s);
    CString& operator=(std::string&& s) noexcept;
    CString& operator=(const char* s);            // null gives ""
    CString& operator=(char c);
    CString& operator=(int v);                    // decimal, at least one digit
    CString& operator=(unsigned v);
    CString& operator=(long v);
    CString& operator=(unsigned long v);
    CString& operator=(double v);                 // two decimals
    CString& operator=(const void* p);
    CString& operator=(const wchar_t* w);

    // Class tests. All are false on the empty string except IsWhite.
    bool IsInt() const;
    bool IsUInt() const;
    bool IsXInt() const;
    bool IsXUInt() const;
    bool IsDouble() const;
    bool IsAlpha() const;
    bool IsAlNum() const;
    bool IsGraph() const;
    bool IsPrint() const;
    bool IsLower() const;
    bool IsUpper() const;
    bool IsWhite() const;

    // Text to number. The value starts at 0 and is written at once; "" and
    // a lone "-" convert to 0 with success. Any byte that is not a digit of
    // the base, and any overflow of the result's width, fails; the
    // reference then holds the value reached before the failing step.
    bool ToInt32(int& v, EBase base = DEC) const;
    bool ToInt64(long& v, EBase base = DEC) const;
    bool ToUInt32(unsigned& v, EBase base = DEC) const;
    bool ToUInt64(unsigned long& v, EBase base = DEC) const;
    // The number "%f" reads from the start of the text; 0 when there is none.
    float ToFloat() const;
    unsigned CountNumChar(char c) const;

    // printf-style; output beyond 2046 characters is cut.
    CString& Format(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    void AppendNewLine();
    void TrimLeft();    // white space and NUL bytes
    void TrimRight();
    void Trim();
    void RemoveWhite(); // white space anywhere; NUL bytes stay
    void MakeUpper();
    void MakeLower();
    void RemoveChar(char c);
    void AddQuotes();   // unless the text already starts with '"'
    // Keep only the text between the first quote character (" ' `) and the
    // last occurrence of that same character; false when there is no pair.
    bool RemoveQuotes();
    // The same with the first opening bracket ( { [ < and its last closer.
    bool RemoveBrackets();
    void Escape(const char* chars, char esc);
    void SkipLine(int n);

    // Position of pattern (up to its first NUL), case-insensitively, at or
    // after start; npos when absent.
    size_type FindNoCase(const CString& pattern, unsigned start = 0) const;
    int CompareNoCase(const CString& other, unsigned pos, unsigned n) const;
    int CompareNoCase(const CString& other, unsigned pos = 0) const;

    // Fields separated by sep; "\<sep>" stands for a literal sep. Appends.
    void Split(CStringList& list, char sep) const;
    // Words separated by runs of white space. Appends.
    void SplitWhite(CStringList& list) const;
    // Tokens separated by runs of sep; returns out.size() afterwards.
    size_t ParseTokens(std::vector<std::string>& out, char sep) const;
};

class CStringList : public std::vector<CString> {
public:
    using std::vector<CString>::vector;
    CStringList() = default;
    CStringList(const CStringList&) = default;
    CStringList(CStringList&&) noexcept = default;
    CStringList& operator=(const CStringList&) = default;
    CStringList& operator=(CStringList&&) noexcept = default;
    virtual ~CStringList() = default;
};

} // namespace sarn

template <>
struct std::hash<sarn::CString> {
    size_t operator()(const sarn::CString& s) const noexcept
    {
        return std::hash<std::string>()(s);
    }
};

#endif
