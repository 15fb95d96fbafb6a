/*
 * Implements a wide string on top of std::wstring: it is built from narrow text or numbers, can
 * test, trim and split its content, and parses it back into numbers. Numbers are formatted by
 * CString and then widened, while narrow text is converted byte by byte. Class tests and case
 * changes rely on the C library's byte functions, so characters above 0xFF fail the tests and keep
 * their case. Parsing and splitting go to templates that work for any character type.
 */
#include "sarn/wstring.h"

#include "textnum.h"
#include "textsplit.h"

#include <cctype>
#include <climits>
#include <cstring>
#include <cwchar>

namespace sarn {

namespace {

const wchar_t kWhite[] = L" \f\v\r\t\n";

// wcschr also finds the terminating NUL of its string, so without the first test a NUL would count
// as white.
bool isWhite(wchar_t c) { return c != 0 && std::wcschr(kWhite, c) != nullptr; }

// The C library's single-byte class tests are defined only for byte
// values; wider codes fail every test.
bool byteTest(wchar_t c, int (*test)(int))
{
    return c >= 0 && c <= 0xFF && test(static_cast<int>(c)) != 0;
}

// Empty text passes, so IsUInt and the other tests built on this return true for it.
template <typename Test>
bool allOrEmpty(const std::wstring& s, Test test)
{
    for (wchar_t c : s)
        if (!test(c))
            return false;
    return true;
}

// Allows one leading minus and, unlike allOrEmpty, refuses empty text.
bool signedDigits(const std::wstring& s, int (*test)(int))
{
    if (s.empty())
        return false;
    size_t i = s[0] == L'-' ? 1 : 0;
    for (; i < s.size(); ++i)
        if (!byteTest(s[i], test))
            return false;
    return true;
}

// Every byte is converted alone with a fresh state, so n bytes always give n characters and
// multibyte sequences are not joined. A byte the locale cannot convert by itself keeps its value,
// and NUL bytes are kept.
std::wstring widenBytes(const char* s, size_t n)
{
    std::wstring out;
    out.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        std::mbstate_t st{};
        wchar_t wc;
        size_t r = std::mbrtowc(&wc, s + i, 1, &st);
        if (r == static_cast<size_t>(-1) || r == static_cast<size_t>(-2))
            wc = static_cast<wchar_t>(static_cast<unsigned char>(s[i]));
        else if (r == 0)
            wc = 0;
        out.push_back(wc);
    }
    return out;
}

// Copies each char by value, which is right only for ASCII; here it receives formatted numbers.
std::wstring widenAscii(const std::string& s)
{
    return std::wstring(s.begin(), s.end());
}

CString::EBase narrowBase(CWString::EBase b) { return b == CWString::HEX ? CString::HEX : CString::DEC; }
int baseOf(CWString::EBase b) { return b == CWString::HEX ? 16 : 10; }

// tolower is defined only for byte values and EOF, so wider characters are returned unchanged.
wchar_t lowerOf(wchar_t c)
{
    return c >= 0 && c <= 0xFF ? static_cast<wchar_t>(std::tolower(static_cast<int>(c))) : c;
}

wchar_t upperOf(wchar_t c)
{
    return c >= 0 && c <= 0xFF ? static_cast<wchar_t>(std::toupper(static_cast<int>(c))) : c;
}

std::wstring lowered(const std::wstring& s)
{
    std::wstring out(s);
    for (wchar_t& c : out)
        c = lowerOf(c);
    return out;
}

} // namespace

CWString::CWString(const wchar_t* w) : std::wstring(w ? w : L"") {}

// Takes exactly n characters, NULs included, so w must hold that many; null gives an empty string.
CWString::CWString(const wchar_t* w, unsigned n)
{
    if (w)
        assign(w, n);
}

CWString::CWString(const char* s)
{
    if (s)
        assign(widenBytes(s, std::strlen(s)));
}

CWString::CWString(const char* s, unsigned n)
{
    if (s && n > 0)
        assign(widenBytes(s, n));
}

CWString::CWString(const CString& s) : std::wstring(widenBytes(s.data(), s.size())) {}

CWString::CWString(int v, unsigned minDigits, EBase base)
    : std::wstring(widenAscii(CString(v, minDigits, narrowBase(base))))
{
}

CWString::CWString(unsigned v, unsigned minDigits, EBase base)
    : std::wstring(widenAscii(CString(v, minDigits, narrowBase(base))))
{
}

CWString::CWString(long v, unsigned minDigits, EBase base)
    : std::wstring(widenAscii(CString(v, minDigits, narrowBase(base))))
{
}

CWString::CWString(unsigned long v, unsigned minDigits, EBase base)
    : std::wstring(widenAscii(CString(v, minDigits, narrowBase(base))))
{
}

CWString& CWString::operator=(const CWString& o)
{
    if (this != &o)
        std::wstring::assign(o);
    return *this;
}

CWString& CWString::operator=(CWString&& o) noexcept
{
    std::wstring::operator=(std::move(o));
    return *this;
}

CWString& CWString::operator=(const std::wstring& w)
{
    std::wstring::assign(w);
    return *this;
}

CWString& CWString::operator=(const wchar_t* w)
{
    std::wstring::assign(w ? w : L"");
    return *this;
}

CWString& CWString::operator=(const char* s) { return *this = CWString(s); }
CWString& CWString::operator=(const std::string& s)
{
    std::wstring::assign(widenBytes(s.data(), s.size()));
    return *this;
}
// The cast selects the std::string overload; without it this operator would call itself.
CWString& CWString::operator=(const CString& s) { return *this = static_cast<const std::string&>(s); }
CWString& CWString::operator=(int v) { return *this = CWString(v, 1, DEC); }
CWString& CWString::operator=(unsigned v) { return *this = CWString(v, 1, DEC); }
CWString& CWString::operator=(long v) { return *this = CWString(v, 1, DEC); }
CWString& CWString::operator=(unsigned long v) { return *this = CWString(v, 1, DEC); }

// Short text is copied into a buffer inside the object, and a later call overwrites what an
// earlier pointer shows. Text of CSTR_CAPACITY characters or more uses the base class instead,
// which leaves room for the terminator in the buffer.
const wchar_t* CWString::c_str() const
{
    if (size() >= CSTR_CAPACITY)
        return std::wstring::c_str();
    std::wmemcpy(m_cstr, data(), size());
    m_cstr[size()] = L'\0';
    return m_cstr;
}

bool CWString::IsGraph() const { return allOrEmpty(*this, [](wchar_t c) { return byteTest(c, ::isgraph); }); }
bool CWString::IsPrint() const { return allOrEmpty(*this, [](wchar_t c) { return byteTest(c, ::isprint); }); }
bool CWString::IsAlNum() const { return allOrEmpty(*this, [](wchar_t c) { return byteTest(c, ::isalnum); }); }
bool CWString::IsLower() const { return allOrEmpty(*this, [](wchar_t c) { return byteTest(c, ::islower); }); }
bool CWString::IsUpper() const { return allOrEmpty(*this, [](wchar_t c) { return byteTest(c, ::isupper); }); }
bool CWString::IsAlpha() const { return allOrEmpty(*this, [](wchar_t c) { return byteTest(c, ::isalpha); }); }
bool CWString::IsXUInt() const { return allOrEmpty(*this, [](wchar_t c) { return byteTest(c, ::isxdigit); }); }
bool CWString::IsUInt() const { return allOrEmpty(*this, [](wchar_t c) { return byteTest(c, ::isdigit); }); }
bool CWString::IsWhite() const { return allOrEmpty(*this, [](wchar_t c) { return byteTest(c, ::isspace); }); }
bool CWString::IsInt() const { return signedDigits(*this, ::isdigit); }
bool CWString::IsXInt() const { return signedDigits(*this, ::isxdigit); }

// Accepts leading white space, one sign, and digits with at most one dot. " -1.5" passes; "1e5"
// and "1.5 " do not.
bool CWString::IsDouble() const
{
    size_t i = 0;
    while (i < size() && isWhite((*this)[i]))
        ++i;
    if (i == size())
        return false;
    if ((*this)[i] == L'+' || (*this)[i] == L'-')
        ++i;
    unsigned dots = 0;
    for (; i < size(); ++i) {
        wchar_t c = (*this)[i];
        if (c == L'.')
            ++dots;
        else if (c < L'0' || c > L'9')
            return false;
    }
    return dots <= 1;
}

void CWString::MakeUpper()
{
    for (wchar_t& c : *this)
        c = upperOf(c);
}

void CWString::MakeLower()
{
    for (wchar_t& c : *this)
        c = lowerOf(c);
}

void CWString::TrimLeft()
{
    size_t p = find_first_not_of(kWhite);
    if (p == npos)
        clear();
    else
        erase(0, p);
}

void CWString::TrimRight()
{
    size_t p = find_last_not_of(kWhite);
    if (p == npos)
        clear();
    else
        erase(p + 1);
}

void CWString::Trim()
{
    TrimLeft();
    TrimRight();
}

// Keeps what lies between the first and the last quote and drops everything outside as well: say
// "hi" now becomes hi. With a single quote, or nothing between the two, the text stays as it is
// and the result is false.
bool CWString::RemoveQuotes()
{
    size_t open = find(L'"');
    if (open == npos)
        return false;
    size_t close = rfind(L'"');
    if (close == npos || close <= open + 1)
        return false;
    assign(substr(open + 1, close - open - 1));
    return true;
}

// The first opener of any kind decides which closer is looked for, and the last such closer ends
// the text: f(a[1]) becomes a[1]. Unlike RemoveQuotes, an empty pair succeeds and leaves empty
// text.
bool CWString::RemoveBrackets()
{
    static const wchar_t openers[] = L"({[<";
    static const wchar_t closers[] = L")}]>";
    size_t open = find_first_of(openers);
    if (open == npos)
        return false;
    // The two lists run in parallel: [ is at index 2 of the openers, and index 2 of the closers is
    // ].
    wchar_t closer = closers[std::wcschr(openers, (*this)[open]) - openers];
    size_t close = rfind(closer);
    if (close == npos || close <= open)
        return false;
    assign(substr(open + 1, close - open - 1));
    return true;
}

void CWString::RemoveWhite()
{
    std::wstring out;
    out.reserve(size());
    for (wchar_t c : *this)
        if (!isWhite(c))
            out.push_back(c);
    assign(out);
}

unsigned CWString::CountNumChar(wchar_t c) const
{
    unsigned n = 0;
    for (wchar_t b : *this)
        if (b == c)
            ++n;
    return n;
}

// On failure v holds the digits read so far: "12x" returns false with v at 12. Empty text returns
// true with 0. In HEX a 0x prefix is refused, since x is not a digit.
bool CWString::ToInt32(int& v, EBase base) const
{
    return textnum::toSigned<int>(static_cast<const std::wstring&>(*this), v, baseOf(base), INT_MAX);
}

bool CWString::ToInt64(long& v, EBase base) const
{
    return textnum::toSigned<long>(static_cast<const std::wstring&>(*this), v, baseOf(base), LONG_MAX);
}

// A minus sign is refused as a non-digit. With 32 bits, 4294967295 still fits; for 4294967296 the
// check before the last digit finds 429496729 > 429496728 and stops.
bool CWString::ToUInt32(unsigned& v, EBase base) const
{
    return textnum::toUnsigned<unsigned>(static_cast<const std::wstring&>(*this), v, baseOf(base),
                                         UINT_MAX);
}

bool CWString::ToUInt64(unsigned long& v, EBase base) const
{
    return textnum::toUnsigned<unsigned long>(static_cast<const std::wstring&>(*this), v,
                                              baseOf(base), ULONG_MAX);
}

CWString::size_type CWString::FindNoCase(const CWString& pattern, unsigned start) const
{
    // The pattern counts up to its first NUL character.
    const std::wstring& p = pattern;
    std::wstring pat = lowered(p.substr(0, p.find(L'\0')));
    // Lowering works character by character and keeps the length, so the position found is also
    // valid in the original text.
    return lowered(*this).find(pat, start);
}

int CWString::CompareNoCase(const CWString& other, unsigned pos, unsigned n) const
{
    // substr throws when the position lies past the end; clamped, such a call compares empty text
    // instead.
    size_t p = pos < size() ? pos : size();
    // Only this string is cut to n characters. "Hello" with n = 2 equals "HE" but sorts before
    // "hello".
    return lowered(substr(p, n)).compare(lowered(other));
}

int CWString::CompareNoCase(const CWString& other, unsigned pos) const
{
    return CompareNoCase(other, pos, static_cast<unsigned>(-1));
}

// Appends to list without clearing it. With a comma as separator, a\,b,c gives "a,b" and "c"; a,,b
// gives an empty middle piece, and a, gives just "a".
void CWString::Split(CWStringList& list, wchar_t sep) const
{
    textsplit::splitEscaped(static_cast<const std::wstring&>(*this), sep,
                            [&](std::wstring&& piece) { list.push_back(CWString(std::move(piece))); });
}

// Appends too, but a run of white space counts as one separator, so no empty pieces arise: " a  b
// " gives "a" and "b".
void CWString::SplitWhite(CWStringList& list) const
{
    textsplit::splitWhite(static_cast<const std::wstring&>(*this), kWhite,
                          [&](std::wstring&& piece) { list.push_back(CWString(std::move(piece))); });
}

} // namespace sarn
