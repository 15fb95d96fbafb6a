// sarn::CWString and sarn::CWStringList: the wide twin of CString, for the
// text the core keeps in wide form.
#ifndef SARN_WSTRING_H
#define SARN_WSTRING_H

#include "sarn/string.h"

#include <string>
#include <vector>

namespace sarn {

class CWStringList;

class CWString : public std::wstring {
public:
    enum EBase { DEC = 10, HEX = 16 };

    // Room of the c_str() copy, terminator included.
    static constexpr unsigned CSTR_CAPACITY = 5000;

    CWString() = default;
    CWString(const wchar_t* w);                   // null gives ""
    CWString(const wchar_t* w, unsigned n);       // exactly n characters
    CWString(const std::wstring& w) : std::wstring(w) {}
    CWString(std::wstring&& w) noexcept : std::wstring(std::move(w)) {}
    CWString(const CWString& o) : std::wstring(o) {}
    CWString(CWString&& o) noexcept : std::wstring(std::move(o)) {}
    // Each byte on its own becomes one wide character (mbrtowc in the
    // current locale; a byte the locale cannot convert keeps its value).
    CWString(const char* s);
    CWString(const char* s, unsigned n);
    CWString(const CString& s);
    CWString(int v, unsigned minDigits, EBase base);
    CWString(unsigned v, unsigned minDigits, EBase base);
    CWString(long v, unsigned minDigits, EBase base);
    CWString(unsigned long v, unsigned minDigits, EBase base);
    virtual ~CWString() = default;

    // Copies and assignments carry only the text, never the c_str() area.
    CWString& operator=(const CWString& o);
    CWString& operator=(CWString&& o) noexcept;
    CWString& operator=(const std::wstring& w);
    CWString& operator=(const wchar_t* w);
    CWString& operator=(const char* s);
    CWString& operator=(const std::string& s);
    CWString& operator=(const CString& s);
    CWString& operator=(int v);
    CWString& operator=(unsigned v);
    CWString& operator=(long v);
    CWString& operator=(unsigned long v);

    // A NUL-terminated copy of the text in this object's own area, valid
    // until the next c_str() or the object's end. A text that does not fit
    // the area is returned through the string's own buffer instead, whole
    // (valid until the text is modified).
    const wchar_t* c_str() const;

    // Class tests: true on the empty string, except IsInt, IsXInt and
    // IsDouble. Codes outside the byte range fail every class test.
    bool IsGraph() const;
    bool IsPrint() const;
    bool IsAlNum() const;
    bool IsLower() const;
    bool IsUpper() const;
    bool IsAlpha() const;
    bool IsXUInt() const;
    bool IsUInt() const;
    bool IsWhite() const;
    bool IsInt() const;
    bool IsXInt() const;
    bool IsDouble() const;

    void MakeUpper();
    void MakeLower();
    void TrimLeft();   // white space only; NUL characters stay
    void TrimRight();
    void Trim();
    // Text between the first and last double quote, when at least one
    // character stands between them.
    bool RemoveQuotes();
    bool RemoveBrackets();
    void RemoveWhite();
    unsigned CountNumChar(wchar_t c) const;

    bool ToInt32(int& v, EBase base = DEC) const;
    bool ToInt64(long& v, EBase base = DEC) const;
    bool ToUInt32(unsigned& v, EBase base = DEC) const;
    bool ToUInt64(unsigned long& v, EBase base = DEC) const;

    size_type FindNoCase(const CWString& pattern, unsigned start = 0) const;
    int CompareNoCase(const CWString& other, unsigned pos, unsigned n) const;
    int CompareNoCase(const CWString& other, unsigned pos = 0) const;

    void Split(CWStringList& list, wchar_t sep) const;
    void SplitWhite(CWStringList& list) const;

private:
    mutable wchar_t m_cstr[CSTR_CAPACITY] = {};
};

class CWStringList : public std::vector<CWString> {
public:
    using std::vector<CWString>::vector;
    CWStringList() = default;
    CWStringList(const CWStringList&) = default;
    CWStringList(CWStringList&&) noexcept = default;
    CWStringList& operator=(const CWStringList&) = default;
    CWStringList& operator=(CWStringList&&) noexcept = default;
    virtual ~CWStringList() = default;
};

// UTF-8 text as wide characters; a byte that starts no valid sequence
// stands for itself, so any text converts.
std::wstring Utf8ToWide(const std::string& s);
// Wide characters as UTF-8; values that are no Unicode scalar become U+FFFD.
std::string WideToUtf8(const wchar_t* w);

} // namespace sarn

#endif
