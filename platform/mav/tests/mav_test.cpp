#include <mav/mav.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

struct PatternDeleter {
    void operator()(MAV* p) const { mavFree(p); }
};
struct SearchDeleter {
    void operator()(MAV_SEARCH* s) const { mavFreeSearch(s); }
};
using Pattern = std::unique_ptr<MAV, PatternDeleter>;
using Search = std::unique_ptr<MAV_SEARCH, SearchDeleter>;

Pattern Compile(const std::string& text) {
    return Pattern(mavCompile(text.data(), static_cast<int>(text.size()), MAV_EXTENDED, 0, 0));
}

int Match(const MAV* p, const std::string& text, int flags, MAV_SEARCH* state = nullptr,
          int* start = nullptr) {
    return mavMatch(p, text.data(), static_cast<int>(text.size()), flags, state, start);
}

// One search per text: result 0 or 1 + match length, and the start offset.
struct Case {
    const char* pattern;
    std::string text;
    int flags;
    int result;
    int start;
};

TEST(MavMatch, TableOfPatternsAndTexts) {
    const Case cases[] = {
        // The empty pattern matches every text, at its start.
        {"", "anything", MAV_TEXT, 1, 0},
        {"", "", MAV_TEXT, 1, 0},
        // A search, not anchored, and case-sensitive.
        {"ERROR", "x ERROR y", MAV_TEXT, 6, 2},
        {"ERROR", "x error y", MAV_TEXT, 0, -1},
        {"(?i)error", "x ERROR y", MAV_TEXT, 6, 2},
        {"sshd", "sshd-session", MAV_TEXT, 5, 0},
        {"^sshd$", "sshd-session", MAV_TEXT, 0, -1},
        {"^sshd$", "sshd", MAV_TEXT, 5, 0},
        {"^python3", "python3.11", MAV_TEXT, 8, 0},
        {"^python3", "/usr/bin/python3", MAV_TEXT, 0, -1},
        {"1|3", "3", MAV_TEXT, 2, 0},
        {"1|3", "2", MAV_TEXT, 0, -1},
        {"[0-9]+", "id 1234 x", MAV_TEXT, 5, 3},
        {"x*", "abc", MAV_TEXT, 1, 0},
        // Leftmost, then greedy.
        {"a+", "baaab", MAV_TEXT, 4, 1},
        {"dog(sbody)?", "my dogsbody", MAV_TEXT, 9, 3},
        // '.' stops at line breaks; $ matches before a final one (LF or CRLF).
        {"^.+", "abc\n", MAV_TEXT, 4, 0},
        {"b$", "ab\n", MAV_TEXT, 2, 1},
        {"b$", "ab\r\n", MAV_TEXT, 2, 1},
        {"\\r?\\n", "abc\r\n", MAV_TEXT, 3, 3},
        {"\\r?\\n$", "abc\n", MAV_TEXT, 2, 3},
        // Lines: ^ and $ at inner line breaks only with MAV_LINES (or (?m)).
        {"^b", "a\nb", MAV_TEXT, 0, -1},
        {"^b", "a\nb", MAV_LINES, 2, 2},
        {"^b", "a\r\nb", MAV_LINES, 2, 3},
        {"a$", "a\nb", MAV_TEXT, 0, -1},
        {"a$", "a\nb", MAV_LINES, 2, 0},
        {"a$", "a\nb", MAV_LINES | MAV_CONTINUE, 2, 0},  // no state: one text
        {"(?m)^b", "a\nb", MAV_TEXT, 2, 2},
        {"^b", "a\nb", 0, 0, -1},
        // Bytes beyond ASCII are plain bytes.
        {"\\xff+", "a\xff\xff", MAV_TEXT, 3, 1},
        {"caf.", "caf\xc3\xa9", MAV_TEXT, 5, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("pattern ") + c.pattern + " text " + c.text);
        Pattern p = Compile(c.pattern);
        ASSERT_TRUE(p);
        int start = 12345;
        EXPECT_EQ(Match(p.get(), c.text, c.flags, nullptr, &start), c.result);
        EXPECT_EQ(start, c.start);
        // A state lent without MAV_CONTINUE changes nothing.
        Search s(mavPreallocSearch(p.get()));
        ASSERT_TRUE(s);
        EXPECT_EQ(Match(p.get(), c.text, c.flags & ~MAV_CONTINUE, s.get()), c.result);
    }
}

TEST(MavCompile, RefusedPatternsGiveNullAndAnError) {
    const std::string bad[] = {
        "(", "[a", "a)", "*a", "a{2,1}", "\\", "(?<n>a)(?<n>b)", "(?<=a+)b",
        "(*UTF)a", "(?P<", "a**", "(?z)", std::string(300, '(') + "a" + std::string(300, ')'),
    };
    for (const std::string& text : bad) {
        SCOPED_TRACE(text);
        int code = -7;
        int offset = -7;
        MAV* p = mavCompile(text.data(), static_cast<int>(text.size()), MAV_EXTENDED, &code,
                            &offset);
        EXPECT_EQ(p, nullptr);
        mavFree(p);
        EXPECT_GT(code, 100);
        EXPECT_GE(offset, 0);
        EXPECT_LE(offset, static_cast<int>(text.size()));
        char message[128];
        EXPECT_GT(mavErrorMessage(code, message, sizeof message), 0);
        EXPECT_GT(std::strlen(message), 0u);
    }

    int code = 0;
    int offset = 0;
    EXPECT_EQ(mavCompile("ab(", 3, MAV_EXTENDED, &code, &offset), nullptr);
    EXPECT_EQ(offset, 3);

    // Arguments.
    EXPECT_EQ(mavCompile("a", -1, MAV_EXTENDED, &code, nullptr), nullptr);
    EXPECT_EQ(code, MAV_ERROR_ARGUMENT);
    EXPECT_EQ(mavCompile(nullptr, 4, MAV_EXTENDED, &code, nullptr), nullptr);
    EXPECT_EQ(code, MAV_ERROR_ARGUMENT);
    EXPECT_EQ(mavCompile("a", 1, 0x8, &code, nullptr), nullptr);
    EXPECT_EQ(code, MAV_ERROR_ARGUMENT);
    std::string huge(MAV_PATTERN_MAX + 1, 'a');
    EXPECT_EQ(mavCompile(huge.data(), static_cast<int>(huge.size()), MAV_EXTENDED, &code, nullptr),
              nullptr);
    EXPECT_GT(code, 100);

    // A null pattern of length 0 and flags 0 are the empty pattern, compiled.
    Pattern empty(mavCompile(nullptr, 0, 0, &code, &offset));
    ASSERT_TRUE(empty);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(Match(empty.get(), "x", MAV_TEXT), 1);

    // Messages: own codes, unknown codes, a short buffer.
    char m[8];
    EXPECT_EQ(mavErrorMessage(MAV_ERROR_ARGUMENT, m, sizeof m), 7);
    EXPECT_STREQ(m, "invalid");
    EXPECT_EQ(mavErrorMessage(0, m, sizeof m), -1);
    EXPECT_EQ(mavErrorMessage(99999, m, sizeof m), -1);
    EXPECT_EQ(mavErrorMessage(MAV_ERROR_MEMORY, nullptr, 8), -1);
    EXPECT_EQ(mavErrorMessage(MAV_ERROR_MEMORY, m, 0), -1);
}

TEST(MavMatch, BadArgumentsAnswerNoMatch) {
    Pattern p = Compile("");
    int start = 5;
    EXPECT_EQ(mavMatch(nullptr, "a", 1, MAV_TEXT, nullptr, &start), 0);
    EXPECT_EQ(start, -1);
    EXPECT_EQ(mavMatch(p.get(), "a", -1, MAV_TEXT), 0);
    EXPECT_EQ(mavMatch(p.get(), nullptr, 3, MAV_TEXT), 0);
    EXPECT_EQ(mavMatch(p.get(), nullptr, 0, MAV_TEXT), 1);
    EXPECT_EQ(mavPreallocSearch(nullptr), nullptr);
    mavFree(nullptr);
    mavFreeSearch(nullptr);
    mavResetSearch(nullptr);
}

TEST(MavMatch, LengthsNotNulsBoundPatternsAndTexts) {
    // A NUL inside the pattern is an ordinary byte.
    const char pat[] = {'a', '\0', 'b'};
    Pattern p(mavCompile(pat, 3, MAV_EXTENDED, 0, 0));
    ASSERT_TRUE(p);
    const char text[] = {'x', 'a', '\0', 'b', 'y'};
    int start = -1;
    EXPECT_EQ(mavMatch(p.get(), text, 5, MAV_TEXT, nullptr, &start), 4);
    EXPECT_EQ(start, 1);
    EXPECT_EQ(Match(p.get(), "ab", MAV_TEXT), 0);

    // A text is searched past a NUL, and '.' matches one.
    Pattern b = Compile("b");
    EXPECT_EQ(mavMatch(b.get(), text, 5, MAV_TEXT, nullptr, &start), 2);
    EXPECT_EQ(start, 3);
    Pattern dot = Compile("a.b");
    EXPECT_EQ(mavMatch(dot.get(), text, 5, MAV_TEXT), 4);
    // Only the given length counts, in texts and patterns alike.
    EXPECT_EQ(mavMatch(b.get(), text, 3, MAV_TEXT), 0);
    Pattern cut(mavCompile("ERRORxyz", 5, MAV_EXTENDED, 0, 0));
    EXPECT_EQ(Match(cut.get(), "ERROR", MAV_TEXT), 6);
    Pattern open(mavCompile("a(b)", 2, MAV_EXTENDED, 0, 0));  // "a(" alone is refused
    EXPECT_FALSE(open);
}

TEST(MavMatch, CatastrophicPatternIsCutOffByTheLimit) {
    Pattern p = Compile("(a+)+$");
    ASSERT_TRUE(p);
    const std::string text = std::string(28, 'a') + "!";
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(Match(p.get(), text, MAV_TEXT), 0);
    EXPECT_EQ(Match(p.get(), text, MAV_LINES), 0);

    // A continued search that hits the limit drops what it had and goes on.
    Search s(mavPreallocSearch(p.get()));
    int start = 0;
    EXPECT_EQ(Match(p.get(), text, MAV_LINES | MAV_CONTINUE, s.get()), 0);
    EXPECT_EQ(Match(p.get(), "aa", MAV_LINES | MAV_CONTINUE, s.get(), &start), 3);
    EXPECT_EQ(start, 29);
    auto elapsed = std::chrono::steady_clock::now() - t0;
    EXPECT_LT(elapsed, std::chrono::seconds(3));

    // The same pattern still works on texts within the limit.
    EXPECT_EQ(Match(p.get(), "xaaa", MAV_TEXT, nullptr, &start), 4);
    EXPECT_EQ(start, 1);
}

// A continued search: one piece after another, as a log entry arrives.
struct Step {
    std::string text;
    int result;
    int start;
};

void Feed(const char* pattern, int flags, const std::vector<Step>& steps) {
    SCOPED_TRACE(pattern);
    Pattern p = Compile(pattern);
    ASSERT_TRUE(p);
    Search s(mavPreallocSearch(p.get()));
    ASSERT_TRUE(s);
    for (size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE("piece " + std::to_string(i) + ": " + steps[i].text);
        int start = 777;
        EXPECT_EQ(Match(p.get(), steps[i].text, flags, s.get(), &start), steps[i].result);
        EXPECT_EQ(start, steps[i].start);
    }
}

TEST(MavContinue, MatchesSpanPiecesAndCountFromTheReset) {
    const int f = MAV_LINES | MAV_CONTINUE;
    Feed("ERROR", f, {{"xxER", 0, -1}, {"ROR yy", 6, 2}});
    Feed("ERROR", f, {{"abc\n", 0, -1}, {"def ERROR\n", 6, 8}});
    Feed("a.*z", f, {{"--a-", 0, -1}, {"--", 0, -1}, {"-z", 7, 2}});
    // ^ at each line of the entry with MAV_LINES, only at its start without.
    Feed("^Caused", f, {{"java.lang.X\n", 0, -1}, {"Caused by: y\n", 7, 12}});
    Feed("^Caused", MAV_CONTINUE, {{"java.lang.X\n", 0, -1}, {"Caused by: y\n", 0, -1}});
    Feed("^Caused", MAV_CONTINUE, {{"Caused by: y\n", 7, 0}});
    // Lookbehind and word boundaries see the earlier piece.
    Feed("(?<=foo)bar", f, {{"xxfoo", 0, -1}, {"bar", 4, 5}});
    Feed("\\bcat\\b", f, {{"con", 0, -1}, {"cat ", 0, -1}});
    Feed("\\bcat\\b", f, {{"con ", 0, -1}, {"cat ", 4, 4}});
    // The end of what was given counts as the end: complete matches are
    // reported at once, not lengthened later.
    Feed("dog(sbody)?", f, {{"a dog", 4, 2}, {"sbody", 0, -1}});
    Feed("end$", f, {{"the end", 4, 4}});
}

TEST(MavContinue, EachMatchIsReportedOnceByThePieceItEndsIn) {
    const int f = MAV_LINES | MAV_CONTINUE;
    // An entry rejected for a match goes on: later pieces are judged by
    // their own text, never by the earlier match again.
    Feed("DEBUG", f, {{"DEBUG one\n", 6, 0}, {"two\n", 0, -1}, {"x DEBUG\n", 6, 16}});
    // A second match wholly inside an earlier piece is not reported later.
    Feed("DEBUG", f, {{"DEBUG DEBUG\n", 6, 0}, {"clean\n", 0, -1}});
    // Matches do not overlap.
    Feed("aa", f, {{"aaa", 3, 0}, {"a", 3, 2}});
    // The empty pattern matches in every piece.
    Feed("", f, {{"abc", 1, 0}, {"def", 1, 4}, {"", 0, -1}});
}

TEST(MavContinue, ResetAndOtherPatternsStartAfresh) {
    Pattern p = Compile("ab");
    Pattern q = Compile("cd");
    Search s(mavPreallocSearch(p.get()));
    const int f = MAV_LINES | MAV_CONTINUE;
    int start = 0;
    EXPECT_EQ(Match(p.get(), "xxxa", f, s.get()), 0);
    mavResetSearch(s.get());
    EXPECT_EQ(Match(p.get(), "b", f, s.get()), 0);  // the "a" was forgotten
    EXPECT_EQ(Match(p.get(), "ab", f, s.get(), &start), 3);
    EXPECT_EQ(start, 1);
    // Used with another pattern, the state starts over for it.
    EXPECT_EQ(Match(q.get(), "c", f, s.get()), 0);
    EXPECT_EQ(Match(q.get(), "d", f, s.get(), &start), 3);
    EXPECT_EQ(start, 0);
    // Without MAV_CONTINUE a state does not join texts (one text per call).
    Pattern ab = Compile("a.*b");
    Search t(mavPreallocSearch(ab.get()));
    EXPECT_EQ(Match(ab.get(), "a", MAV_LINES, t.get()), 0);
    EXPECT_EQ(Match(ab.get(), "b", MAV_LINES, t.get()), 0);
    EXPECT_EQ(Match(ab.get(), "a", f, t.get()), 0);
    EXPECT_EQ(Match(ab.get(), "b", f, t.get()), 3);
    // A state outlives its pattern safely.
    MAV* temp = mavCompile("x", 1, MAV_EXTENDED, 0, 0);
    MAV_SEARCH* ts = mavPreallocSearch(temp);
    EXPECT_EQ(mavMatch(temp, "x", 1, f, ts, nullptr), 2);
    mavFree(temp);
    mavResetSearch(ts);
    mavFreeSearch(ts);
}

TEST(MavContinue, SpanIsBounded) {
    const int f = MAV_LINES | MAV_CONTINUE;
    Pattern p = Compile("START[^!]*END");
    Search s(mavPreallocSearch(p.get()));
    const std::string chunk(4000, 'x');
    int start = 0;
    // Within the span: found, from the start of the stream.
    EXPECT_EQ(Match(p.get(), "START", f, s.get()), 0);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(Match(p.get(), chunk, f, s.get()), 0);
    EXPECT_EQ(Match(p.get(), "END", f, s.get(), &start), 5 + 40000 + 3 + 1);
    EXPECT_EQ(start, 0);
    // Beyond it: the beginning is dropped and memory stays bounded.
    mavResetSearch(s.get());
    EXPECT_EQ(Match(p.get(), "START", f, s.get()), 0);
    for (int i = 0; i < 40; ++i) EXPECT_EQ(Match(p.get(), chunk, f, s.get()), 0);
    EXPECT_EQ(Match(p.get(), "END", f, s.get(), &start), 0);
    // The search carries on afterwards.
    EXPECT_EQ(Match(p.get(), "START!END", f, s.get(), &start), 0);
    EXPECT_EQ(Match(p.get(), "STARTxEND", f, s.get(), &start), 10);
    EXPECT_EQ(start, 5 + 40 * 4000 + 3 + 9);
}

// Hostile patterns and texts from a fixed seed: every one compiles or is
// refused, and every match returns promptly with a sane result.
TEST(MavMatch, HostilePatternsNeverCrash) {
    const char alphabet[] = "()[]{}*+?|^$.\\-,:=!<>aAbz019PCRELIMT_\n\r\0";
    std::mt19937 rng(1977);
    std::uniform_int_distribution<size_t> pick(0, sizeof alphabet - 1);
    std::uniform_int_distribution<int> len(0, 40);
    std::string text;
    for (int i = 0; i < 2000; ++i) text.push_back(alphabet[pick(rng)]);
    auto t0 = std::chrono::steady_clock::now();
    int compiled = 0;
    for (int i = 0; i < 3000; ++i) {
        std::string pat;
        for (int n = len(rng); n > 0; --n) pat.push_back(alphabet[pick(rng)]);
        Pattern p(mavCompile(pat.data(), static_cast<int>(pat.size()), MAV_EXTENDED, 0, 0));
        if (!p) continue;
        ++compiled;
        Search s(mavPreallocSearch(p.get()));
        int start = 0;
        int r = Match(p.get(), text, MAV_TEXT, nullptr, &start);
        EXPECT_GE(r, 0);
        if (r > 0) {
            EXPECT_LE(static_cast<size_t>(start) + r - 1, text.size());
        }
        for (size_t at = 0; at < text.size(); at += 500) {
            r = Match(p.get(), text.substr(at, 500), MAV_LINES | MAV_CONTINUE, s.get(), &start);
            if (r > 0) {
                EXPECT_LE(static_cast<size_t>(start) + r - 1, at + 500);
            }
        }
    }
    EXPECT_GT(compiled, 100);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20));
}

}  // namespace
