/*
 * Pins down the text class and its list: building from numbers, wide text and identifier arrays,
 * converting back to numbers, editing in place, searching and splitting. Most tests are tables of
 * input and expected result, and many rows fix what happens on empty, malformed or overflowing
 * text. Texts with zero bytes inside are built with an explicit length, since a plain literal
 * would end at the first zero. Several calls append to or only partly fill their output, so the
 * tests start from outputs that already hold something.
 */
#include "sarn/string.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

using sarn::CString;
using sarn::CStringList;

namespace {

// Copies the elements into plain strings, so a list can be compared with a literal vector.
std::vector<std::string> asVector(const CStringList& l) { return std::vector<std::string>(l.begin(), l.end()); }

} // namespace

TEST(CString, ConstructionFromTextKeepsZeroBytesAndTreatsNullAsEmpty)
{
    // The cast picks the const char* overload among the many constructors. With a null pointer the
    // length 5 is ignored.
    EXPECT_EQ(CString(static_cast<const char*>(nullptr)), "");
    EXPECT_EQ(CString(static_cast<const char*>(nullptr), 5), "");
    CString withZero("a\0b", 3);
    EXPECT_EQ(withZero.size(), 3u);
    EXPECT_EQ(withZero[1], '\0');
    CString s;
    s = static_cast<const char*>(nullptr);
    EXPECT_EQ(s, "");
    // Deleting through a CString pointer is what the virtual destructor is for.
    CString* p = new CString("x");
    delete p;
}

TEST(CString, NumberToText)
{
    // The second argument is the least number of digits, without the sign: -5 with 3 gives "-005",
    // and 0 with 0 gives no digit at all. Hex output is sign and magnitude, so -255 is "-FF" and
    // not a two's complement pattern. The magnitudes of INT_MIN and LONG_MIN do not fit their own
    // types, so a plain negation would overflow.
    struct Case {
        CString got;
        const char* want;
    } cases[] = {
        {CString(0, 0, CString::DEC), ""},
        {CString(0, 1, CString::DEC), "0"},
        {CString(-5, 3, CString::DEC), "-005"},
        {CString(255, 1, CString::HEX), "FF"},
        {CString(255u, 4, CString::HEX), "00FF"},
        {CString(INT_MIN, 1, CString::DEC), "-2147483648"},
        {CString(LONG_MIN, 1, CString::DEC), "-9223372036854775808"},
        {CString(ULONG_MAX, 1, CString::HEX), "FFFFFFFFFFFFFFFF"},
        {CString(-255L, 1, CString::HEX), "-FF"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.got, c.want);
    CString s;
    // Assigning a number works like decimal with at least one digit, so 0 becomes "0" and not an
    // empty text.
    s = 0;
    EXPECT_EQ(s, "0");
    s = -42L;
    EXPECT_EQ(s, "-42");
    s = 4294967295u;
    EXPECT_EQ(s, "4294967295");
    // The digit area is bounded; a huge minimum is clamped, never overrun.
    EXPECT_EQ(CString(7, 100000, CString::DEC).size(), 254u);
}

TEST(CString, FixedPointPrecision)
{
    // Precisions 2, 9 and 11 are used as given, while 0, 1, 10 and 99 fall back to six decimals.
    // Changing one of these limits changes the text that callers get.
    EXPECT_EQ(CString(1.5, 1u), "1.500000");
    EXPECT_EQ(CString(1.5, 10u), "1.500000");
    EXPECT_EQ(CString(1.5, 0u), "1.500000");
    EXPECT_EQ(CString(1.5, 99u), "1.500000");
    EXPECT_EQ(CString(1.5, 2u), "1.50");
    EXPECT_EQ(CString(1.5f, 9u), "1.500000000");
    EXPECT_EQ(CString(0.25, 11u), "0.25000000000");
    CString s;
    // Assignment of a double uses two decimals, unlike the six of the fallback above.
    s = 1.5;
    EXPECT_EQ(s, "1.50");
    // Texts longer than a small fixed buffer come out whole.
    CString big(1e300, 2u);
    // 1e300 has 301 digits before the point; ".00" adds three, which makes 304.
    EXPECT_EQ(big.size(), 301u + 3u);
    EXPECT_EQ(big.substr(big.size() - 3), ".00");
}

TEST(CString, ObjectIdentifierForm)
{
    // The first element is the number of characters that follow: 2, then 104 'h' and 105 'i'. The
    // form with a separate length starts directly at the characters.
    const unsigned hi[] = {2, 104, 105};
    const unsigned bad[] = {2, 104, 255};
    const unsigned none[] = {0, 104};
    EXPECT_EQ(CString(hi), "hi");
    // One element that is not acceptable empties the whole result; the 'h' before it is not kept.
    EXPECT_EQ(CString(bad), "");
    EXPECT_EQ(CString(none), "");
    EXPECT_EQ(CString(hi + 1, 2), "hi");
    EXPECT_EQ(CString(hi + 1, 0), "");
    EXPECT_EQ(CString(bad + 1, 2), "");
}

TEST(CString, WideAndPointerForms)
{
    EXPECT_EQ(CString(L"abc"), "abc");
    EXPECT_EQ(CString(L"abcdef", 3), "abc");
    EXPECT_EQ(CString(static_cast<const wchar_t*>(nullptr)), "");
    EXPECT_EQ(CString(L"abc", 0), "");
    char expect[32];
    int x = 0;
    // The output of %p depends on the platform, so the expected text is made with the same format
    // at run time.
    snprintf(expect, sizeof expect, "%p", static_cast<void*>(&x));
    EXPECT_EQ(CString(static_cast<const void*>(&x)), expect);
}

TEST(CString, ClassTests)
{
    // These tests look at the characters and are looser than a parser: "-" counts as an integer
    // and "." as a double. "1e5" is hex because e is a hex digit, but it is not a double, as
    // exponents are not known. Leading white space is accepted for doubles only, trailing white
    // space not at all.
    struct Case {
        const char* text;
        bool isInt, isUInt, isXInt, isXUInt, isDouble;
    } cases[] = {
        {"", false, false, false, false, false},
        {"-", true, false, true, false, true},
        {"123", true, true, true, true, true},
        {"-123", true, false, true, false, true},
        {"1A", false, false, true, true, false},
        {"-ff", false, false, true, false, false},
        {"1.2.3", false, false, false, false, false},
        {"-.5", false, false, false, false, true},
        {".", false, false, false, false, true},
        {"  +3.25", false, false, false, false, true},
        {"3.25 ", false, false, false, false, false},
        {"   ", false, false, false, false, false},
        {"1e5", false, false, true, true, false},
    };
    for (const Case& c : cases) {
        CString s(c.text);
        EXPECT_EQ(s.IsInt(), c.isInt) << c.text;
        EXPECT_EQ(s.IsUInt(), c.isUInt) << c.text;
        EXPECT_EQ(s.IsXInt(), c.isXInt) << c.text;
        EXPECT_EQ(s.IsXUInt(), c.isXUInt) << c.text;
        EXPECT_EQ(s.IsDouble(), c.isDouble) << c.text;
    }
    // Empty text counts as white but not as alphabetic, so a caller cannot assume one rule for the
    // empty case.
    EXPECT_TRUE(CString("").IsWhite());
    EXPECT_TRUE(CString(" \t\n").IsWhite());
    EXPECT_FALSE(CString(" x ").IsWhite());
    EXPECT_FALSE(CString("").IsAlpha());
    EXPECT_TRUE(CString("abc").IsLower());
    EXPECT_FALSE(CString("aBc").IsLower());
    EXPECT_TRUE(CString("ABC").IsUpper());
    EXPECT_TRUE(CString("a1").IsAlNum());
    EXPECT_FALSE(CString("a 1").IsGraph());
    EXPECT_TRUE(CString("a 1").IsPrint());
}

TEST(CString, TextToSigned32)
{
    // The value column is what the output holds after the call, failures included. Digits are
    // added until one does not fit: "2147483648" stops before the 8 and leaves 214748364. The sign
    // is applied only on success, so "-2147483648" leaves the same positive number, and INT_MIN
    // itself is refused.
    struct Case {
        const char* text;
        CString::EBase base;
        bool ok;
        int value;
    } cases[] = {
        {"", CString::DEC, true, 0},
        {"-", CString::DEC, true, 0},
        {"2147483647", CString::DEC, true, 2147483647},
        {"-2147483647", CString::DEC, true, -2147483647},
        {"2147483648", CString::DEC, false, 214748364},
        {"-2147483648", CString::DEC, false, 214748364},
        {"1A", CString::DEC, false, 1},
        {"1A", CString::HEX, true, 26},
        {"-ff", CString::HEX, true, -255},
        {"7fffffff", CString::HEX, true, 0x7fffffff},
        {"80000000", CString::HEX, false, 0x8000000},
        {"+1", CString::DEC, false, 0},
        {" 1", CString::DEC, false, 0},
    };
    for (const Case& c : cases) {
        // The starting value shows that the output is overwritten even when the first character is
        // already refused, as with "+1", which leaves 0.
        int v = 12345;
        EXPECT_EQ(CString(c.text).ToInt32(v, c.base), c.ok) << c.text;
        EXPECT_EQ(v, c.value) << c.text;
    }
}

// Overflow must be caught on every step, not only when the wrapped value
// happens to shrink: 9999999999 would otherwise be read as 1410065407.
TEST(CString, TextToNumberRefusesEveryOverflow)
{
    unsigned u = 0;
    EXPECT_TRUE(CString("4294967295").ToUInt32(u));
    EXPECT_EQ(u, 4294967295u);
    EXPECT_FALSE(CString("4294967296").ToUInt32(u));
    EXPECT_FALSE(CString("9999999999").ToUInt32(u));
    // Nine nines still fit. The tenth would give 9999999999, above 4294967295, so the output keeps
    // 999999999.
    EXPECT_EQ(u, 999999999u);
    EXPECT_FALSE(CString("123456789").ToUInt32(u, CString::HEX));
    EXPECT_FALSE(CString("-1").ToUInt32(u));

    unsigned long ul = 0;
    EXPECT_TRUE(CString("18446744073709551615").ToUInt64(ul));
    EXPECT_EQ(ul, ULONG_MAX);
    EXPECT_FALSE(CString("18446744073709551616").ToUInt64(ul));
    EXPECT_FALSE(CString("99999999999999999999").ToUInt64(ul));
    // A one and sixteen zeros in hex is 2 to the power 64, one more than ULONG_MAX.
    EXPECT_FALSE(CString("10000000000000000").ToUInt64(ul, CString::HEX));

    long l = 0;
    EXPECT_TRUE(CString("-9223372036854775807").ToInt64(l));
    EXPECT_EQ(l, -LONG_MAX);
    EXPECT_FALSE(CString("9223372036854775808").ToInt64(l));
    EXPECT_FALSE(CString("99999999999999999999").ToInt64(l));
    int i = 0;
    // This is 2 to the power 32 plus 1, which would wrap to 1 if the check came after the
    // arithmetic.
    EXPECT_FALSE(CString("4294967297").ToInt32(i));
}

TEST(CString, ToFloatAndCount)
{
    EXPECT_FLOAT_EQ(CString("2.5xyz").ToFloat(), 2.5f);
    EXPECT_FLOAT_EQ(CString("abc").ToFloat(), 0.0f);
    EXPECT_FLOAT_EQ(CString("").ToFloat(), 0.0f);
    EXPECT_EQ(CString("a.b.c").CountNumChar('.'), 2u);
}

TEST(CString, FormatCutsLongOutput)
{
    CString s("old");
    s.Format("%s-%d", "x", 7);
    EXPECT_EQ(s, "x-7");
    std::string longArg(5000, 'q');
    s.Format("%s", longArg.c_str());
    // Of the 5000 characters 2046 remain; the rest is dropped without an error.
    EXPECT_EQ(s.size(), 2046u);
}

TEST(CString, TrimAndRemoveWhite)
{
    // Trim also takes zero bytes off the end, mixed with white space in any order, but leaves the
    // blank between a and b.
    CString s(" \t a b \n", 8);
    s.push_back('\0');
    s.push_back('\0');
    s.Trim();
    EXPECT_EQ(s, "a b");

    CString onlyTrim(" \0\t\0", 4);
    onlyTrim.Trim();
    EXPECT_EQ(onlyTrim, "");

    CString left("  x  ");
    left.TrimLeft();
    EXPECT_EQ(left, "x  ");
    CString right("  x  ");
    right.TrimRight();
    EXPECT_EQ(right, "  x");

    // RemoveWhite takes out white space inside the text too. Unlike Trim it keeps the zero byte,
    // so three of the six characters remain.
    CString w(" a\0 b\t", 6);
    w.RemoveWhite();
    EXPECT_EQ(w, std::string("a\0b", 3));
}

TEST(CString, Edits)
{
    CString s("MiXeD");
    s.MakeUpper();
    EXPECT_EQ(s, "MIXED");
    s.MakeLower();
    EXPECT_EQ(s, "mixed");
    s.RemoveChar('x');
    EXPECT_EQ(s, "mied");
    s.AppendNewLine();
    EXPECT_EQ(s, "mied\n");

    CString q("abc");
    q.AddQuotes();
    EXPECT_EQ(q, "\"abc\"");
    // Text that is already quoted is left alone, so the call can be repeated.
    q.AddQuotes();
    EXPECT_EQ(q, "\"abc\"");
    CString e;
    e.AddQuotes();
    EXPECT_EQ(e, "\"\"");

    CString esc("a\"b\\c");
    // The escape character is itself in the set, so the backslash is doubled and the result can be
    // read back without ambiguity.
    esc.Escape("\"\\", '\\');
    EXPECT_EQ(esc, "a\\\"b\\\\c");
}

TEST(CString, RemoveQuotesAndBrackets)
{
    // Both calls keep what lies between the outer pair and drop the text outside it: x"abc"y
    // becomes abc, and f(a(b)c)d becomes a(b)c. The two ends must be of the same kind, so "[x)"
    // fails, and so does a single quote mark without a partner. On failure the text is unchanged.
    struct Case {
        const char* in;
        bool quotesOk;
        const char* quotesOut;
        bool bracketsOk;
        const char* bracketsOut;
    } cases[] = {
        {"x\"abc\"y", true, "abc", false, "x\"abc\"y"},
        {"it's", false, "it's", false, "it's"},
        {"'a\"b'", true, "a\"b", false, "'a\"b'"},
        {"f(a(b)c)d", false, "f(a(b)c)d", true, "a(b)c"},
        {"<x>", false, "<x>", true, "x"},
        {"[x)", false, "[x)", false, "[x)"},
        {"\"\"", true, "", false, "\"\""},
        {"", false, "", false, ""},
    };
    for (const Case& c : cases) {
        CString q(c.in);
        EXPECT_EQ(q.RemoveQuotes(), c.quotesOk) << c.in;
        EXPECT_EQ(q, c.quotesOut) << c.in;
        CString b(c.in);
        EXPECT_EQ(b.RemoveBrackets(), c.bracketsOk) << c.in;
        EXPECT_EQ(b, c.bracketsOut) << c.in;
    }
}

TEST(CString, SkipLine)
{
    // Skipping stops after the last newline, so a count of 5 on three lines leaves "c", or nothing
    // if the text ends in a newline. Text without a newline and negative counts change nothing.
    struct Case {
        const char* in;
        int n;
        const char* out;
    } cases[] = {
        {"a\nb\nc", 0, "a\nb\nc"},
        {"a\nb\nc", 1, "b\nc"},
        {"a\nb\nc", 2, "c"},
        {"a\nb\nc", 5, "c"},
        {"a\nb\n", 5, ""},
        {"abc", 1, "abc"},
        {"a\nb", -1, "a\nb"},
    };
    for (const Case& c : cases) {
        CString s(c.in);
        s.SkipLine(c.n);
        EXPECT_EQ(s, c.out) << c.in << " / " << c.n;
    }
}

TEST(CString, CaseInsensitiveSearchAndCompare)
{
    CString s("xxabcxx");
    EXPECT_EQ(s.FindNoCase("ABC", 0), 2u);
    EXPECT_EQ(s.FindNoCase("ABC", 3), CString::npos);
    EXPECT_EQ(s.FindNoCase("ABC", 100), CString::npos);
    // The search text ends at its first zero byte, so only "AB" is looked for, although the
    // CString holds five characters.
    EXPECT_EQ(s.FindNoCase(CString("AB\0zz", 5), 0), 2u);

    CString t("Hello World");
    EXPECT_EQ(t.CompareNoCase("hello world"), 0);
    // The second argument is where the comparison starts, here at "World"; the third limits its
    // length, so "HELLO" meets only the first five characters.
    EXPECT_EQ(t.CompareNoCase("WORLD", 6), 0);
    EXPECT_EQ(t.CompareNoCase("HELLO", 0, 5), 0);
    EXPECT_LT(t.CompareNoCase("hellp", 0, 5), 0);
    EXPECT_GT(t.CompareNoCase("a"), 0);
    // A position beyond the end compares the empty part, without throwing.
    EXPECT_LT(t.CompareNoCase("x", 50), 0);
}

TEST(CString, Split)
{
    // An escaped separator stays in the field and loses its backslash. Empty fields at the start
    // and in the middle are kept, but one after the last separator is not, so "a,b," gives two
    // fields and empty text gives none.
    struct Case {
        const char* in;
        std::vector<std::string> out;
    } cases[] = {
        {"a,,b", {"a", "", "b"}},
        {"a\\,b,c", {"a,b", "c"}},
        {"x,y\\,z", {"x", "y,z"}},
        {"a,b,", {"a", "b"}},
        {",a", {"", "a"}},
        {"", {}},
        {"\\,", {","}},
        {"abc", {"abc"}},
    };
    for (const Case& c : cases) {
        CStringList l;
        CString(c.in).Split(l, ',');
        EXPECT_EQ(asVector(l), c.out) << c.in;
    }
    // Splitting appends; it never clears the list.
    CStringList l{CString("keep")};
    CString("p,q").Split(l, ',');
    EXPECT_EQ(asVector(l), (std::vector<std::string>{"keep", "p", "q"}));
}

TEST(CString, SplitWhiteAndParseTokens)
{
    CStringList l;
    CString(" \tone  two\nthree ").SplitWhite(l);
    EXPECT_EQ(asVector(l), (std::vector<std::string>{"one", "two", "three"}));
    CStringList none;
    CString(" \t ").SplitWhite(none);
    EXPECT_TRUE(none.empty());

    std::vector<std::string> out{"earlier"};
    // The return value is the size of the list afterwards, earlier entries included: 1 plus "",
    // "a" and "b" makes 4. A separator at the start yields an empty token, a repeated one does
    // not.
    EXPECT_EQ(CString(" a  b").ParseTokens(out, ' '), 4u);
    EXPECT_EQ(out, (std::vector<std::string>{"earlier", "", "a", "b"}));
    std::vector<std::string> t;
    EXPECT_EQ(CString("a:b::").ParseTokens(t, ':'), 2u);
    EXPECT_EQ(t, (std::vector<std::string>{"a", "b"}));
}

TEST(CString, StandardStringInterplay)
{
    CString a("abc");
    std::string b = a + "def";
    CString c = b;
    EXPECT_EQ(c, "abcdef");
    EXPECT_TRUE(CString("ab") < CString("abc"));
    // Characters compare as unsigned bytes, so 0xFF is above 'a'; as signed char it would be -1
    // and sort first.
    EXPECT_TRUE(CString("\xff") > CString("a"));
    CString self("same");
    const CString& ref = self;
    self = ref;
    EXPECT_EQ(self, "same");
    // The hash equals that of the plain string.
    EXPECT_EQ(std::hash<CString>()(a), std::hash<std::string>()("abc"));
}
