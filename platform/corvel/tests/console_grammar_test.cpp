// The console's line grammar: tokens, quoting and hex values, with hostile
// lines; every byte value survives a quote and parse round trip.
#include "console/console.h"

#include <kx/statefile.h>

#include <gtest/gtest.h>

#include <string>

using corvel::ConsoleTokenize;
using corvel::Token;

namespace {

// Keeps just the text of each token, so a comparison made through it cannot tell a quoted token
// from a bare one; IsWord() has to be checked separately.
std::vector<std::string> Texts(const std::vector<Token>& tokens)
{
    std::vector<std::string> out;
    for (const Token& t : tokens)
        out.push_back(t.Text());
    return out;
}

// An empty token list means the line is accepted but holds nothing to run, as with a comment or a
// blank line.
struct GoodCase {
    std::string line;
    std::vector<std::string> tokens;
};

TEST(ConsoleGrammar, TokenizesGoodLines)
{
    // Quotes group characters but do not end a token: a"b"c gives abc, and owner="x y" stays one
    // token. A pair of quotes alone gives one empty token, while blanks give none. A # starts a
    // comment only where a token would begin, so a#b is kept, and a backslash outside quotes is an
    // ordinary character.
    const std::vector<GoodCase> cases = {
        {"snmp get .1.3.6", {"snmp", "get", ".1.3.6"}},
        {"  \tsnmp   set .1 s \"a b\"  ", {"snmp", "set", ".1", "s", "a b"}},
        {"cfg create owner=\"x y\" mode=on", {"cfg", "create", "owner=x y", "mode=on"}},
        {"s \"q\\\"b\\\\s\\n\\r\\t\\x41\\x7e\"", {"s", "q\"b\\s\n\r\tA~"}},
        {"\"\"", {""}},
        {"a\"b\"c", {"abc"}},
        {"# comment \" unbalanced", {}},
        {"   # indented comment", {}},
        {"", {}},
        {"   ", {}},
        {"a#b", {"a#b"}},
        {"back\\slash", {"back\\slash"}},
        {"utf8 \xc3\xa9t\xc3\xa9", {"utf8", "\xc3\xa9t\xc3\xa9"}},
    };
    for (const GoodCase& c : cases) {
        std::vector<Token> tokens;
        std::string error;
        ASSERT_TRUE(ConsoleTokenize(c.line, &tokens, &error)) << c.line << ": " << error;
        EXPECT_EQ(Texts(tokens), c.tokens) << c.line;
    }
}

TEST(ConsoleGrammar, RefusesHostileLines)
{
    // Raw control bytes are refused inside quotes as well as outside, and \x needs two hex digits.
    // The NUL case passes its length of 12 because a plain literal would stop at the NUL and leave
    // the valid line "raw nul". The last line is one character over the limit and otherwise valid,
    // so length alone refuses it.
    const std::vector<std::string> bad = {
        "s \"unterminated",
        "s \"ends in backslash\\",
        "s \"\\q\"",
        "s \"\\x4\"",
        "s \"\\xZZ\"",
        "s \"\\x\"",
        std::string("raw\x01marker"),
        std::string("raw nul\0here", 12),
        "raw\nnewline",
        "raw\rreturn",
        std::string("quoted \"\x1b[2J\""),
        "del\x7f",
        std::string(corvel::kConsoleMaxLine + 1, 'a'),
    };
    for (const std::string& line : bad) {
        std::vector<Token> tokens;
        std::string error;
        EXPECT_FALSE(ConsoleTokenize(line, &tokens, &error)) << line.substr(0, 40);
        EXPECT_FALSE(error.empty());
    }
}

TEST(ConsoleGrammar, EscapedNulIsDataNotAWord)
{
    std::vector<Token> tokens;
    std::string error;
    // The tokenizer receives the four characters \x00 here, not a NUL byte, which it would refuse.
    // The escape becomes one byte, so the token is three bytes long.
    ASSERT_TRUE(ConsoleTokenize("snmp \"a\\x00b\"", &tokens, &error)) << error;
    ASSERT_EQ(tokens.size(), 2u);
    EXPECT_EQ(tokens[1].Text(), std::string("a\0b", 3));
    EXPECT_FALSE(tokens[1].IsWord());
    EXPECT_TRUE(tokens[0].IsWord());
}

TEST(ConsoleGrammar, EveryByteSurvivesQuoting)
{
    std::string all;
    for (int b = 0; b < 256; ++b)
        all += char(b);
    // each byte alone, and all of them in one value
    std::vector<std::string> values = {all};
    for (int b = 0; b < 256; ++b)
        values.push_back(std::string(1, char(b)));
    for (const std::string& v : values) {
        std::string quoted = corvel::ConsoleQuote(v);
        // Quoted text must be printable ASCII, 0x20 to 0x7e, so no value can bring a line break or
        // a control byte into the line that carries it.
        for (unsigned char c : quoted)
            ASSERT_TRUE(c >= 0x20 && c < 0x7f) << "quoted text holds byte " << int(c);
        std::vector<Token> tokens;
        std::string error;
        ASSERT_TRUE(ConsoleTokenize("snmp set .1 s " + quoted, &tokens, &error)) << error;
        // A blank or # that escaped its quotes would change this count of five.
        ASSERT_EQ(tokens.size(), 5u);
        EXPECT_EQ(tokens[4].Text(), v);
    }
}

TEST(ConsoleGrammar, KXConsoleQuoteReportsLengthAndCuts)
{
    const char text[] = "a\"\nb";
    // A null buffer of size 0 only measures. The four bytes need 8 characters: two quotes, a, b
    // and two escapes of two characters each; the ending NUL is not counted.
    int need = KXConsoleQuote(text, 4, nullptr, 0);
    EXPECT_EQ(need, int(std::string("\"a\\\"\\nb\"").size()));
    char small[4];
    // Four bytes hold three characters and the NUL, so the cut falls inside the escape \" and the
    // result cannot be parsed. The return value is still 8, which is how a caller notices the cut.
    EXPECT_EQ(KXConsoleQuote(text, 4, small, sizeof small), need);
    EXPECT_STREQ(small, "\"a\\");
    char full[32];
    KXConsoleQuote(text, 4, full, sizeof full);
    EXPECT_STREQ(full, "\"a\\\"\\nb\"");
    EXPECT_EQ(KXConsoleQuote(nullptr, 3, full, sizeof full), -1);
    EXPECT_EQ(KXConsoleQuote(text, -1, full, sizeof full), -1);
    // The buffer held the full quoted text before the two failing calls, so this shows that
    // failure empties it.
    EXPECT_STREQ(full, "");
    EXPECT_EQ(KXConsoleQuote(nullptr, 0, full, sizeof full), 2);
    EXPECT_STREQ(full, "\"\"");
}

TEST(ConsoleGrammar, KXConsoleUnquoteReadsWhatQuotingWrote)
{
    std::string all;
    for (int b = 0; b < 256; ++b)
        all += char(b);
    for (const std::string& v : {all, std::string("a b"), std::string()}) {
        // The text after the closing quote must be left unread: the return value counts the quoted
        // part with both its quotes, 2 for the empty value.
        const std::string line = corvel::ConsoleQuote(v) + "=7 rest";
        std::string out(line.size() + 1, 'x');
        int length = -1;
        const int used = KXConsoleUnquote(line.data(), int(line.size()), out.data(), int(out.size()), &length);
        EXPECT_EQ(used, int(line.size() - std::string("=7 rest").size()));
        ASSERT_EQ(length, int(v.size()));
        EXPECT_EQ(out.substr(0, size_t(length)), v);
    }
    // a short buffer is cut and ended; the length tells what it needs
    char small[3];
    int length = 0;
    EXPECT_EQ(KXConsoleUnquote("\"abcd\"", 6, small, sizeof small, &length), 6);
    EXPECT_EQ(length, 4);
    EXPECT_STREQ(small, "ab");
    // The opening quote must be the very first character, so a leading blank is refused along with
    // empty and bare text.
    const std::vector<std::string> bad = {"",         "abc",         "\"open",   "\"ends in\\", "\"\\q\"",
                                          "\"\\x4\"",   " \"lead\"",   std::string("\"raw\nline\""),
                                          std::string("\"raw\rcr\"")};
    for (const std::string& b : bad) {
        char out[32] = "unchanged";
        EXPECT_EQ(KXConsoleUnquote(b.data(), int(b.size()), out, sizeof out, &length), -1) << b;
        EXPECT_STREQ(out, "") << b;
    }
    EXPECT_EQ(KXConsoleUnquote(nullptr, 4, nullptr, 0, nullptr), -1);
}

// State file entries: hostile keys come back exactly, on one line that
// the console reads as no command.
TEST(ConsoleGrammar, StateFileEntriesReadBackExactly)
{
    const std::vector<std::string> keys = {
        "/var/log/messages",
        "snmp set .1.3.6.1.6.3.16.1.2.1.5.3.4.101.118.105.108 i 4",
        "/a b/\"q\"=1",
        "/x\n*=0",
        "/x\r\n\n/y=5",
        "back\\slash\\",
        "*",
        "#not a comment",
        "/\xc3\xa9t\xc3\xa9\xff",
        std::string("nul\0in", 6),
        "",
    };
    for (const std::string& k : keys) {
        const std::string line = tessaro::StateFileEntry(k, -42);
        ASSERT_EQ(line.back(), '\n');
        const std::string body = line.substr(0, line.size() - 1);
        EXPECT_EQ(body.find('\n'), std::string::npos) << body;
        EXPECT_EQ(body[0], '"') << body;
        std::vector<Token> tokens;
        std::string error;
        ASSERT_TRUE(ConsoleTokenize(body, &tokens, &error)) << body << ": " << error;
        EXPECT_FALSE(tokens.at(0).IsWord()) << body;
        // A stale key makes the empty key a real check: the parser has to overwrite it.
        std::string key = "old";
        int64_t value = 0;
        ASSERT_TRUE(tessaro::ParseStateFileEntry(body, key, value)) << body;
        EXPECT_EQ(key, k);
        EXPECT_EQ(value, -42);
    }
    std::string key;
    int64_t value = 0;
    // 8589934592 is 2 to the 33rd, which a 32-bit value would lose.
    EXPECT_TRUE(tessaro::ParseStateFileEntry("\"/big\"=8589934592", key, value));
    EXPECT_EQ(value, 8589934592LL);
    // The form is exact: no blanks, no plus sign, at least one digit, and a number that fits 64
    // bits. Adjacent quoted parts, which the tokenizer would join into one token, are refused
    // here.
    for (const char* bad :
         {"/a=5", "\"/a\"", "\"/a\"=", "\"/a\"=x", "\"/a\" =5", "\"/a\"=5 ", "\"/a\"=+5", "\"/a\"=-",
          "\"/a\"=99999999999999999999", "\"/a\"\"b\"=5", "\"/a\\q\"=5", "\"/a=5"})
        EXPECT_FALSE(tessaro::ParseStateFileEntry(bad, key, value)) << bad;
    // The length of 8 takes in two NUL bytes after the 5, the written one and the literal's own
    // end; they count as trailing text.
    EXPECT_FALSE(tessaro::ParseStateFileEntry(std::string("\"/a\"=5\0", 8), key, value));
}

TEST(ConsoleGrammar, HexValues)
{
    struct Case {
        std::string text;
        bool ok;
        std::string bytes;
    };
    // Blanks and colons may stand between byte pairs but not inside one: "ABC D" has four digits,
    // yet its blank splits the second pair. Empty text is a valid value of no bytes.
    const std::vector<Case> cases = {
        {"AB CD", true, "\xAB\xCD"},
        {"abcd", true, "\xAB\xCD"},
        {"00:ff", true, std::string("\0\xFF", 2)},
        {"", true, ""},
        {"A", false, ""},
        {"ABC D", false, ""},
        {"GG", false, ""},
        {"AB-CD", false, ""},
        {std::string("A\0", 2), false, ""},
    };
    for (const Case& c : cases) {
        std::string bytes;
        EXPECT_EQ(corvel::ConsoleParseHex(c.text, &bytes), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(bytes, c.bytes) << c.text;
        }
    }
    std::string all;
    for (int b = 0; b < 256; ++b)
        all += char(b);
    std::string back;
    ASSERT_TRUE(corvel::ConsoleParseHex(corvel::ConsoleHex(all), &back));
    EXPECT_EQ(back, all);
}

}  // namespace
