#include "line_editor.h"

#include <gtest/gtest.h>

#include <string>

namespace console {
namespace {

// Feeds keys; returns the concatenated echo and counts bells.
struct Feed {
    std::string echo;
    int bells = 0;
    bool done = false;
};
Feed Keys(LineEditor& ed, const std::string& keys) {
    Feed f;
    for (unsigned char c : keys) {
        EditResult r = ed.Key(c);
        f.echo += r.echo;
        f.bells += r.bell;
        f.done = f.done || r.done;
    }
    return f;
}

TEST(LineEditor, EditingKeysTable) {
    struct Case {
        const char* name;
        std::string keys;
        std::string line;
        size_t cursor;
        int bells;
    };
    const Case cases[] = {
        {"typing", "abc", "abc", 3, 0},
        {"backspace 127", "abc\x7f", "ab", 2, 0},
        {"backspace 8", "abc\x08", "ab", 2, 0},
        {"erase char", "abc\x15", "ab", 2, 0},  // the terminal's own erase (here ^U)
        {"backspace at start", "\x7f", "", 0, 1},
        {"left and insert", "ac\x1b[Db", "abc", 2, 0},
        {"left past start", "a\x1b[D\x1b[D", "a", 0, 1},
        {"right past end", "a\x1b[C", "a", 1, 1},
        {"home", "abc\x1b[Hx", "xabc", 1, 0},
        {"home 1~", "abc\x1b[1~x", "xabc", 1, 0},
        {"end 4~", "abc\x1b[H\x1b[4~x", "abcx", 4, 0},
        {"end O w", "abc\x1b[H\x1bOwx", "abcx", 4, 0},
        {"delete at cursor", "abc\x1b[H\x1b[3~", "bc", 0, 0},
        {"delete at end", "abc\x1b[3~", "abc", 3, 1},
        {"other sequence ignored", "ab\x1b[5~\x1b[1;5Cc", "abc", 3, 0},
        {"escape with other letter", "ab\x1bxc", "abc", 3, 0},
        {"tab rings", "a\tb", "ab", 2, 1},
        {"control bytes ignored", "a\x02\x80" "b", "ab", 2, 0},
    };
    for (const auto& c : cases) {
        LineEditor ed(0x15);
        Feed f = Keys(ed, c.keys);
        EXPECT_EQ(ed.Line(), c.line) << c.name;
        EXPECT_EQ(ed.Cursor(), c.cursor) << c.name;
        EXPECT_EQ(f.bells, c.bells) << c.name;
        EXPECT_FALSE(f.done) << c.name;
    }
}

TEST(LineEditor, EchoRedrawsTheChange) {
    LineEditor ed;
    EXPECT_EQ(Keys(ed, "ac").echo, "ac");
    EXPECT_EQ(Keys(ed, "\x1b[D").echo, "\b");
    EXPECT_EQ(Keys(ed, "b").echo, "bc\b");        // inserted, tail redrawn, cursor back
    EXPECT_EQ(Keys(ed, "\x7f").echo, "\bc \b\b");  // erased, tail shifted, last cell blanked
    EXPECT_EQ(ed.Redraw(), "ac\b");
    EXPECT_EQ(ed.Erase(), "\b  \b\b");
}

TEST(LineEditor, LengthLimitAndLoneEscape) {
    LineEditor ed;
    Feed f = Keys(ed, std::string(LineEditor::kMaxLine + 3, 'x'));
    EXPECT_EQ(ed.Line().size(), LineEditor::kMaxLine);
    EXPECT_EQ(f.bells, 3);
    Keys(ed, "\x1b");
    EXPECT_TRUE(ed.EscapePending());
    EditResult r = ed.EscapeTimeout();
    EXPECT_EQ(ed.Line(), "");
    EXPECT_FALSE(ed.EscapePending());
    EXPECT_EQ(r.echo, std::string(79, '\b') + std::string(79, ' ') + std::string(79, '\b'));
    // A sequence cut short is dropped, the line kept.
    Keys(ed, "ab\x1b[");
    ed.EscapeTimeout();
    EXPECT_EQ(ed.Line(), "ab");
}

TEST(LineEditor, HistoryBrowsingAndReuse) {
    LineEditor ed;
    EXPECT_EQ(Keys(ed, "\x1b[A").bells, 1);  // nothing to browse
    for (const char* l : {"one", "two", "three"}) {
        ASSERT_TRUE(Keys(ed, std::string(l) + "\n").done);
        EXPECT_EQ(ed.TakeLine(true), l);
    }
    Keys(ed, "draft");
    Keys(ed, "\x1b[A");
    EXPECT_EQ(ed.Line(), "three");
    Keys(ed, "\x1b[A\x1b[A");
    EXPECT_EQ(ed.Line(), "one");
    EXPECT_EQ(Keys(ed, "\x1b[A").bells, 1);  // past the oldest
    Keys(ed, "\x1b[B\x1b[B\x1b[B");
    EXPECT_EQ(ed.Line(), "draft");  // back to the line being edited
    EXPECT_EQ(Keys(ed, "\x1b[B").bells, 1);

    // Completing a browsed entry unchanged does not add it again.
    Keys(ed, "\x1b[A\x1b[A\n");
    EXPECT_EQ(ed.TakeLine(true), "two");
    ASSERT_EQ(ed.HistorySize(), 3u);
    // A changed one does; empty lines never do.
    Keys(ed, "\x1b[Ax\n");
    EXPECT_EQ(ed.TakeLine(true), "threex");
    Keys(ed, "\n");
    EXPECT_EQ(ed.TakeLine(true), "");
    EXPECT_EQ(ed.HistorySize(), 4u);
    EXPECT_EQ(ed.HistoryEntry(3), "threex");
}

TEST(LineEditor, HistoryKeepsTheLatest25) {
    LineEditor ed;
    for (int i = 0; i < 30; ++i) {
        Keys(ed, "cmd" + std::to_string(i) + "\n");
        ed.TakeLine(true);
    }
    ASSERT_EQ(ed.HistorySize(), LineEditor::kHistory);
    EXPECT_EQ(ed.HistoryEntry(0), "cmd5");
    EXPECT_EQ(ed.HistoryEntry(24), "cmd29");
    // Lines not remembered (passwords) stay out, and Wipe clears it all.
    Keys(ed, "secret\n");
    ed.TakeLine(false);
    EXPECT_EQ(ed.HistoryEntry(24), "cmd29");
    ed.Wipe();
    EXPECT_EQ(ed.HistorySize(), 0u);
}

TEST(LineEditor, InputThatIsNotATerminal) {
    LineEditor ed(127, false);
    Feed f = Keys(ed, "a\x1b[D\tb\x7f\r\n");
    EXPECT_TRUE(f.done);
    EXPECT_EQ(f.echo, "");
    EXPECT_EQ(ed.TakeLine(false), "a\x1b[D\tb\x7f");  // unchanged but for the CR
    // A line longer than the limit is reported, not cut.
    EditResult r;
    for (size_t i = 0; i < LineEditor::kMaxRawLine + 10; ++i)
        ed.Key('y');
    r = ed.Key('\n');
    EXPECT_TRUE(r.done);
    EXPECT_TRUE(r.overflow);
    ed.TakeLine(false);
    Keys(ed, "ok\n");
    EXPECT_EQ(ed.TakeLine(false), "ok");
}

}  // namespace
}  // namespace console
