/*
 * Extends std::string with conversions to and from numbers, wide text and code arrays, plus tests,
 * trimming, quoting, searching and splitting. Constructors build their text through the helpers at
 * the top, and the numeric assignments go through those constructors, so formatting rules live in
 * one place. Text is handled byte by byte, and character tests and case changes follow the C
 * locale functions. Editing methods change the string in place, whereas the splitting methods
 * append pieces to the caller's container without clearing it.
 */
#include "sarn/string.h"

#include "textnum.h"
#include "textsplit.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <cwchar>

namespace sarn {

namespace {

using textnum::toSigned;
using textnum::toUnsigned;

const char kWhite[] = " \f\v\r\t\n";
// The trim set is the white set plus NUL; it needs an explicit length.
const char kTrim[] = " \f\v\r\t\n\0";
// Six white characters plus the NUL; without the count, the search would stop at that NUL and
// never trim it.
const size_t kTrimLen = 7;

// The test for zero is needed because strchr also finds the terminator of kWhite, which would make
// NUL count as white.
bool isWhite(char c) { return c != 0 && std::strchr(kWhite, c) != nullptr; }

// The digit area of the number conversions holds 255 characters.
const unsigned kMaxDigits = 254;

// Builds the digits backwards from the end of the area, then pads with zeros, then adds the sign,
// which minDigits does not count. For example 255 with 4 digits in base 16 gives 00FF, and -5 with
// 3 digits gives -005. Zero with minDigits 0 gives an empty string.
std::string digitsOf(unsigned long mag, unsigned minDigits, int base, bool negative)
{
    char area[kMaxDigits + 2];
    char* end = area + sizeof area;
    char* p = end;
    // Stopping short of the front keeps a byte free for the sign.
    while (mag != 0 && p > area + 1) {
        unsigned d = static_cast<unsigned>(mag % static_cast<unsigned>(base));
        *--p = static_cast<char>(d < 10 ? '0' + d : 'A' + d - 10);
        mag /= static_cast<unsigned>(base);
    }
    if (minDigits > kMaxDigits)
        minDigits = kMaxDigits;
    while (static_cast<unsigned>(end - p) < minDigits)
        *--p = '0';
    if (negative)
        *--p = '-';
    return std::string(p, end);
}

int baseOf(CString::EBase b) { return b == CString::HEX ? 16 : 10; }

// Precisions 2 to 9 and 11 to 98 are used as given; others, such as 0, 1 and 10, fall back to the
// six decimals of %f. The range also keeps the built format within its 8 bytes.
std::string fixedPoint(double v, unsigned precision)
{
    char fmt[8];
    if ((precision >= 2 && precision <= 9) || (precision >= 11 && precision <= 98))
        std::snprintf(fmt, sizeof fmt, "%%.%uf", precision);
    else
        std::strcpy(fmt, "%f");
    // Very large magnitudes need more than a small fixed buffer; size it.
    int len = std::snprintf(nullptr, 0, fmt, v);
    if (len <= 0)
        return std::string();
    // The extra byte holds the NUL that snprintf writes; the resize below drops it again.
    std::string out(static_cast<size_t>(len) + 1, '\0');
    std::snprintf(&out[0], out.size(), fmt, v);
    out.resize(static_cast<size_t>(len));
    return out;
}

std::string pointerText(const void* p)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%p", p);
    return buf;
}

std::string narrowFromWide(const wchar_t* w, size_t n)
{
    std::string out;
    out.reserve(n);
    std::mbstate_t st{};
    char mb[MB_LEN_MAX];
    for (size_t i = 0; i < n; ++i) {
        size_t r = std::wcrtomb(mb, w[i], &st);
        if (r == static_cast<size_t>(-1) || r == 0) {
            // Not convertible in this locale: keep byte-sized codes as the
            // byte itself so narrow-wide-narrow round trips are lossless.
            out.push_back(w[i] >= 0 && w[i] <= 0xFF ? static_cast<char>(w[i]) : '?');
            // A failed conversion leaves the state unspecified, so the next character starts from
            // a fresh one.
            st = std::mbstate_t{};
        } else {
            out.push_back(mb[0]);
        }
    }
    return out;
}

// The codes 72, 105 give Hi. A single code of 255 or more discards the whole text, not just that
// character.
std::string fromCodes(const unsigned* codes, unsigned n)
{
    std::string out;
    for (unsigned i = 0; i < n; ++i) {
        if (codes[i] >= 255)
            return std::string();
        out.push_back(static_cast<char>(codes[i]));
    }
    return out;
}

// An empty string fails every test built on this. The cast matters because the ctype functions are
// undefined for negative char values.
template <typename Pred>
bool allBytes(const std::string& s, Pred pred)
{
    if (s.empty())
        return false;
    for (char c : s)
        if (!pred(static_cast<unsigned char>(c)))
            return false;
    return true;
}

// One leading minus is skipped; a plus sign is not accepted.
bool signedDigits(const std::string& s, int (*test)(int))
{
    if (s.empty())
        return false;
    size_t i = s[0] == '-' ? 1 : 0;
    for (; i < s.size(); ++i)
        if (!test(static_cast<unsigned char>(s[i])))
            return false;
    return true;
}

std::string lowered(const std::string& s)
{
    std::string out(s);
    for (char& c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Keeps what lies between the first opener and the last matching closer, and drops the text
// outside them too: a(b(c)d)e becomes b(c)d. The two lists pair up by position. With quotes,
// opener and closer are the same character, so a lone quote finds itself and the string stays
// unchanged.
bool removeBetween(std::string& s, const char* openers, const char* closers)
{
    size_t open = s.find_first_of(openers);
    if (open == std::string::npos)
        return false;
    char closer = closers[std::strchr(openers, s[open]) - openers];
    size_t close = s.rfind(closer);
    if (close == std::string::npos || close <= open)
        return false;
    s = s.substr(open + 1, close - open - 1);
    return true;
}

} // namespace

CString::CString(const char* s) : std::string(s ? s : "") {}

// Copies exactly n bytes, embedded NULs included, so s must have that many readable.
CString::CString(const char* s, unsigned n)
{
    if (s)
        assign(s, n);
}

CString::CString(const wchar_t* w)
{
    if (w)
        assign(narrowFromWide(w, std::wcslen(w)));
}

CString::CString(const wchar_t* w, unsigned n)
{
    if (w && n > 0)
        assign(narrowFromWide(w, n));
}

// The first element is the count and the codes follow it: 2, 72, 105 gives Hi.
CString::CString(const unsigned* codes)
{
    if (codes && codes[0] >= 1)
        assign(fromCodes(codes + 1, codes[0]));
}

CString::CString(const unsigned* codes, unsigned n)
{
    if (codes && n >= 1)
        assign(fromCodes(codes, n));
}

CString::CString(const void* p) : std::string(pointerText(p)) {}

// The magnitude is taken in unsigned arithmetic, because negating the smallest int would overflow.
// Hexadecimal output is signed as well: -255 becomes -FF.
CString::CString(int v, unsigned minDigits, EBase base)
    : std::string(digitsOf(v < 0 ? 0UL - static_cast<unsigned long>(static_cast<long>(v))
                                 : static_cast<unsigned long>(v),
                           minDigits, baseOf(base), v < 0))
{
}

CString::CString(unsigned v, unsigned minDigits, EBase base)
    : std::string(digitsOf(v, minDigits, baseOf(base), false))
{
}

// Works like the int version; LONG_MIN has no positive long counterpart either.
CString::CString(long v, unsigned minDigits, EBase base)
    : std::string(digitsOf(v < 0 ? 0UL - static_cast<unsigned long>(v)
                                 : static_cast<unsigned long>(v),
                           minDigits, baseOf(base), v < 0))
{
}

CString::CString(unsigned long v, unsigned minDigits, EBase base)
    : std::string(digitsOf(v, minDigits, baseOf(base), false))
{
}

CString::CString(float v, unsigned precision)
    : std::string(fixedPoint(static_cast<double>(v), precision))
{
}

CString::CString(double v, unsigned precision) : std::string(fixedPoint(v, precision)) {}

CString& CString::operator=(const CString& s)
{
    if (this != &s)
        std::string::assign(s);
    return *this;
}

CString& CString::operator=(CString&& s) noexcept
{
    std::string::operator=(std::move(s));
    return *this;
}

CString& CString::operator=(const std::string& s)
{
    std::string::assign(s);
    return *this;
}

CString& CString::operator=(std::string&& s) noexcept
{
    std::string::operator=(std::move(s));
    return *this;
}

CString& CString::operator=(const char* s)
{
    std::string::assign(s ? s : "");
    return *this;
}

CString& CString::operator=(char c)
{
    std::string::assign(1, c);
    return *this;
}

// At least one digit is requested so that zero becomes 0 and not an empty string.
CString& CString::operator=(int v) { return *this = CString(v, 1, DEC); }
CString& CString::operator=(unsigned v) { return *this = CString(v, 1, DEC); }
CString& CString::operator=(long v) { return *this = CString(v, 1, DEC); }
CString& CString::operator=(unsigned long v) { return *this = CString(v, 1, DEC); }
// Two decimals: 3.14159 becomes 3.14.
CString& CString::operator=(double v) { return *this = CString(v, 2u); }
CString& CString::operator=(const void* p) { return *this = CString(p); }
CString& CString::operator=(const wchar_t* w) { return *this = CString(w); }

bool CString::IsInt() const { return signedDigits(*this, ::isdigit); }
bool CString::IsUInt() const { return allBytes(*this, ::isdigit); }
// A 0x prefix is rejected, since x is not a hexadecimal digit.
bool CString::IsXInt() const { return signedDigits(*this, ::isxdigit); }
bool CString::IsXUInt() const { return allBytes(*this, ::isxdigit); }
bool CString::IsAlpha() const { return allBytes(*this, ::isalpha); }
bool CString::IsAlNum() const { return allBytes(*this, ::isalnum); }
bool CString::IsGraph() const { return allBytes(*this, ::isgraph); }
bool CString::IsPrint() const { return allBytes(*this, ::isprint); }
bool CString::IsLower() const { return allBytes(*this, ::islower); }
bool CString::IsUpper() const { return allBytes(*this, ::isupper); }

// Unlike the other character tests, this one accepts an empty string.
bool CString::IsWhite() const
{
    for (char c : *this)
        if (!std::isspace(static_cast<unsigned char>(c)))
            return false;
    return true;
}

// Allows leading white space, one sign and at most one dot. Exponents and trailing blanks are
// rejected, so 1e5 fails, as does 1.2.3.
bool CString::IsDouble() const
{
    size_t i = 0;
    while (i < size() && isWhite((*this)[i]))
        ++i;
    if (i == size())
        return false;
    if ((*this)[i] == '+' || (*this)[i] == '-')
        ++i;
    unsigned dots = 0;
    for (; i < size(); ++i) {
        char c = (*this)[i];
        if (c == '.')
            ++dots;
        else if (c < '0' || c > '9')
            return false;
    }
    return dots <= 1;
}

bool CString::ToInt32(int& v, EBase base) const
{
    return toSigned<int>(*this, v, baseOf(base), INT_MAX);
}

bool CString::ToInt64(long& v, EBase base) const
{
    return toSigned<long>(*this, v, baseOf(base), LONG_MAX);
}

bool CString::ToUInt32(unsigned& v, EBase base) const
{
    return toUnsigned<unsigned>(*this, v, baseOf(base), UINT_MAX);
}

bool CString::ToUInt64(unsigned long& v, EBase base) const
{
    return toUnsigned<unsigned long>(*this, v, baseOf(base), ULONG_MAX);
}

// Reads a leading number and ignores what follows: 1.5abc gives 1.5. Text without a number gives
// 0, which callers cannot tell from a real zero.
float CString::ToFloat() const
{
    float f = 0.0f;
    if (std::sscanf(c_str(), "%f", &f) != 1)
        return 0.0f;
    return f;
}

unsigned CString::CountNumChar(char c) const
{
    unsigned n = 0;
    for (char b : *this)
        if (b == c)
            ++n;
    return n;
}

// The arguments may point into this string, because the result is built in buf before it is
// assigned.
CString& CString::Format(const char* fmt, ...)
{
    if (!fmt) {
        clear();
        return *this;
    }
    char buf[2047];
    va_list ap;
    va_start(ap, fmt);
    int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    if (n < 0)
        clear();
    else
        assign(buf, std::min<size_t>(static_cast<size_t>(n), sizeof buf - 1));
    return *this;
}

void CString::AppendNewLine() { push_back('\n'); }

void CString::TrimLeft()
{
    size_t p = find_first_not_of(kTrim, 0, kTrimLen);
    if (p == npos)
        clear();
    else
        erase(0, p);
}

void CString::TrimRight()
{
    size_t p = find_last_not_of(kTrim, npos, kTrimLen);
    if (p == npos)
        clear();
    else
        erase(p + 1);
}

void CString::Trim()
{
    TrimLeft();
    TrimRight();
}

// NUL bytes stay, although the trim methods do remove them at the ends.
void CString::RemoveWhite()
{
    std::string out;
    out.reserve(size());
    for (char c : *this)
        if (!isWhite(c))
            out.push_back(c);
    assign(out);
}

void CString::MakeUpper()
{
    for (char& c : *this)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
}

void CString::MakeLower()
{
    for (char& c : *this)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}

void CString::RemoveChar(char c)
{
    std::string out;
    out.reserve(size());
    for (char b : *this)
        if (b != c)
            out.push_back(b);
    assign(out);
}

// Only the first character is examined; text already starting with a double quote is left as it
// is. An empty string becomes a pair of quotes.
void CString::AddQuotes()
{
    if (empty() || (*this)[0] != '"') {
        insert(begin(), '"');
        push_back('"');
    }
}

bool CString::RemoveQuotes() { return removeBetween(*this, "\"'`", "\"'`"); }

bool CString::RemoveBrackets() { return removeBetween(*this, "({[<", ")}]>"); }

// The escape character is itself escaped only if chars contains it. With a comma in chars and a
// backslash as esc, a,b becomes a\,b.
void CString::Escape(const char* chars, char esc)
{
    if (!chars || !*chars)
        return;
    std::string out;
    out.reserve(size() + size() / 4);
    for (char c : *this) {
        if (c != 0 && std::strchr(chars, c))
            out.push_back(esc);
        out.push_back(c);
    }
    assign(out);
}

// Removes up to n lines with their newlines. If there are fewer newlines than n, the text after
// the last one remains, so three lines a, b, c with n = 5 leave c. Zero or negative n removes
// nothing.
void CString::SkipLine(int n)
{
    size_t cut = npos;
    size_t from = 0;
    for (int i = 0; i < n; ++i) {
        size_t p = find('\n', from);
        if (p == npos)
            break;
        cut = p;
        from = p + 1;
    }
    if (cut != npos)
        erase(0, cut + 1);
}

CString::size_type CString::FindNoCase(const CString& pattern, unsigned start) const
{
    std::string pat = lowered(std::string(pattern.c_str()));
    // Lowering keeps the length, so the position found is valid in the original string.
    return lowered(*this).find(pat, start);
}

int CString::CompareNoCase(const CString& other, unsigned pos, unsigned n) const
{
    // substr throws when the start lies past the end, so it is capped and an empty part is
    // compared.
    size_t p = pos < size() ? pos : size();
    // The limit n applies to this string only; other is compared whole. HelloWorld against hello
    // with pos 0 and n 5 gives 0.
    return lowered(substr(p, n)).compare(lowered(other));
}

int CString::CompareNoCase(const CString& other, unsigned pos) const
{
    return CompareNoCase(other, pos, static_cast<unsigned>(-1));
}

void CString::Split(CStringList& list, char sep) const
{
    textsplit::splitEscaped(static_cast<const std::string&>(*this), sep,
                            [&](std::string&& piece) { list.push_back(CString(std::move(piece))); });
}

void CString::SplitWhite(CStringList& list) const
{
    textsplit::splitWhite(static_cast<const std::string&>(*this), kWhite,
                          [&](std::string&& piece) { list.push_back(CString(std::move(piece))); });
}

// Runs of separators count as one and a trailing one adds nothing: a,,b, yields a and b. A
// separator at the very start does yield one empty token. The return value is the size of out,
// including entries it held before the call.
size_t CString::ParseTokens(std::vector<std::string>& out, char sep) const
{
    size_t pos = 0;
    size_t p;
    while ((p = find(sep, pos)) != npos) {
        out.push_back(substr(pos, p - pos));
        pos = p + 1;
        while (pos < size() && (*this)[pos] == sep)
            ++pos;
    }
    while (pos < size() && (*this)[pos] == sep)
        ++pos;
    if (pos < size())
        out.push_back(substr(pos));
    return out.size();
}

} // namespace sarn
