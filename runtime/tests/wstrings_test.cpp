/*
 * Checks the wide string class: character tests, trimming, quoting, number conversion, searching
 * and splitting, together with the UTF-8 converters. Most cases sit on an edge, such as empty
 * text, embedded zeros, values just out of range or malformed bytes. Operations that change a
 * string work in place, so those tests look at the same object afterwards.
 */
#include "sarn/wstring.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cwchar>
#include <string>
#include <vector>

using sarn::CString;
using sarn::CWString;
using sarn::CWStringList;

// Tests that only look at each character hold for empty text, while IsInt, IsXInt and IsDouble
// want something to be there. A lone minus is already enough for IsInt.
TEST(CWString, ClassTestsOnEmptyText)
{
    CWString e;
    EXPECT_TRUE(e.IsUInt());
    EXPECT_TRUE(e.IsAlpha());
    EXPECT_TRUE(e.IsXUInt());
    EXPECT_TRUE(e.IsWhite());
    EXPECT_FALSE(e.IsInt());
    EXPECT_FALSE(e.IsXInt());
    EXPECT_FALSE(e.IsDouble());
    EXPECT_FALSE(CWString(L"   ").IsDouble());
    EXPECT_TRUE(CWString(L"-.5").IsDouble());
    EXPECT_TRUE(CWString(L"-").IsInt());
    EXPECT_TRUE(CWString(L"12ab").IsXUInt());
    EXPECT_FALSE(CWString(L"12ab").IsUInt());
    // Codes beyond a byte fail the byte-range class tests.
    EXPECT_FALSE(CWString(L"a\x4e2d").IsAlpha());
    EXPECT_FALSE(CWString(L"\x4e2d").IsPrint());
}

TEST(CWString, TrimKeepsZeroCharacters)
{
    CWString spaces(L"   ");
    spaces.Trim();
    EXPECT_TRUE(spaces.empty());

    // The explicit length makes the zero part of the text: of the four characters only the leading
    // blank goes, which leaves a, b and the zero.
    CWString z(L" ab\0", 4);
    z.Trim();
    EXPECT_EQ(z.size(), 3u);
    EXPECT_EQ(z[2], L'\0');

    CWString w(L" a \t b ");
    w.RemoveWhite();
    EXPECT_EQ(w, L"ab");
}

TEST(CWString, RemoveQuotesNeedsDoubleQuotesAroundSomething)
{
    // On success the text outside the quotes is dropped as well, so x"abc"y becomes abc. On
    // failure the string stays as it was.
    struct Case {
        const wchar_t* in;
        bool ok;
        const wchar_t* out;
    } cases[] = {
        {L"\"\"", false, L"\"\""},
        {L"'abc'", false, L"'abc'"},
        {L"x\"abc\"y", true, L"abc"},
        {L"\"a\"", true, L"a"},
        {L"\"", false, L"\""},
    };
    for (const Case& c : cases) {
        CWString s(c.in);
        EXPECT_EQ(s.RemoveQuotes(), c.ok);
        EXPECT_EQ(s, c.out);
    }
    CWString b(L"f(x)");
    EXPECT_TRUE(b.RemoveBrackets());
    EXPECT_EQ(b, L"x");
}

TEST(CWString, NarrowRoundTripInCLocale)
{
    std::setlocale(LC_ALL, "C");
    std::string all;
    // Starts at 1 because the text is passed on through c_str(), where a zero would end it.
    for (int c = 1; c < 128; ++c)
        all.push_back(static_cast<char>(c));
    CWString wide(all.c_str());
    EXPECT_EQ(wide.size(), all.size());
    EXPECT_EQ(CString(wide.c_str()), all);

    CWString fromCString(CString("abc"));
    EXPECT_EQ(fromCString, L"abc");
    EXPECT_EQ(CWString(static_cast<const char*>(nullptr)), L"");
    EXPECT_EQ(CWString("abc", 0), L"");
}

TEST(CWString, NumbersAndConversions)
{
    // The width counts digits without the sign, so -5 at width 3 becomes -005. Zero at width 0 has
    // no digits at all, whereas assigning 0 gives "0".
    EXPECT_EQ(CWString(-5, 3, CWString::DEC), L"-005");
    EXPECT_EQ(CWString(255u, 4, CWString::HEX), L"00FF");
    EXPECT_EQ(CWString(0, 0, CWString::DEC), L"");
    CWString s;
    s = 0;
    EXPECT_EQ(s, L"0");

    int v = 0;
    EXPECT_TRUE(CWString(L"1A").ToInt32(v, CWString::HEX));
    EXPECT_EQ(v, 26);
    // One above the largest signed 32-bit value. The unsigned case below exceeds 4294967295, and
    // the 64-bit one is exactly the largest value that fits.
    EXPECT_FALSE(CWString(L"2147483648").ToInt32(v));
    unsigned u = 0;
    EXPECT_FALSE(CWString(L"9999999999").ToUInt32(u));
    unsigned long ul = 0;
    EXPECT_TRUE(CWString(L"18446744073709551615").ToUInt64(ul));
}

// The c_str area holds 4999 characters and a terminator; longer texts must
// come back whole instead of overrunning it.
TEST(CWString, CStrOfLongTextIsWholeAndTerminated)
{
    // The largest text that fits, the first that does not, and one far beyond.
    for (size_t n : {size_t(4999), size_t(5000), size_t(12000)}) {
        CWString s(std::wstring(n, L'x'));
        const wchar_t* p = s.c_str();
        EXPECT_EQ(std::wcslen(p), n);
    }
    CWString a(L"first");
    const wchar_t* p = a.c_str();
    // Copying a and asking the copy for its text must not disturb the pointer already taken from
    // a.
    CWString copy(a);
    EXPECT_STREQ(copy.c_str(), L"first");
    EXPECT_STREQ(p, L"first");
}

TEST(CWString, SearchCompareSplit)
{
    CWString s(L"xxABCxx");
    EXPECT_EQ(s.FindNoCase(L"abc", 0), 2u);
    EXPECT_EQ(s.FindNoCase(L"abc", 3), CWString::npos);
    EXPECT_EQ(s.CompareNoCase(L"XXABCXX"), 0);

    CWStringList l;
    // An empty field between separators is kept, but the trailing comma adds none. The backslash
    // makes the next comma ordinary text and is itself removed.
    CWString(L"a,,b\\,c,").Split(l, L',');
    ASSERT_EQ(l.size(), 3u);
    EXPECT_EQ(l[0], L"a");
    EXPECT_EQ(l[1], L"");
    EXPECT_EQ(l[2], L"b,c");

    CWStringList w;
    CWString(L"  one two  ").SplitWhite(w);
    ASSERT_EQ(w.size(), 2u);
    EXPECT_EQ(w[1], L"two");

    // Only the ASCII letters change; the last character has no upper case and must survive.
    CWString up(L"mixed\x4e2d");
    up.MakeUpper();
    EXPECT_EQ(up, L"MIXED\x4e2d");
}

TEST(Utf8, BothWays)
{
    // valid sequences of every length, and bytes that start no valid one
    const std::string text = "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80";
    EXPECT_EQ(sarn::Utf8ToWide(text), std::wstring(L"a\u00e9\u20ac\U0001F600"));
    EXPECT_EQ(sarn::WideToUtf8(sarn::Utf8ToWide(text).c_str()), text);
    // Each byte that belongs to no complete sequence becomes the character of the same value: c3
    // is not followed by a continuation byte, and e2 82 lacks its third byte.
    EXPECT_EQ(sarn::Utf8ToWide("\xff\xc3(\xe2\x82"), std::wstring(L"\u00ff\u00c3(\u00e2\u0082"));
    EXPECT_EQ(sarn::Utf8ToWide(std::string("x\0y", 3)), std::wstring(L"x\0y", 3));
    // A surrogate and a value past U+10FFFF cannot be encoded, so each becomes U+FFFD, the bytes
    // ef bf bd.
    const wchar_t bad[] = {wchar_t(0xd800), wchar_t(0x110000), 0};
    EXPECT_EQ(sarn::WideToUtf8(bad), "\xef\xbf\xbd\xef\xbf\xbd");
    EXPECT_EQ(sarn::WideToUtf8(nullptr), "");
}
