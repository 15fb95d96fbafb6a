// Line tables: how received chunks become lines and line events, the caps,
// and file text.
#include "line_table.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using programmable::CDataTable;
using programmable::CSubListener;
using programmable::CSubTable;

namespace {

// Feeds text to the line tables and compares the kept lines with the events a listener gets.
// Recorder is that listener: it stores the number and text of each OnNewLine call, and calls back
// into the table to show that this is allowed. The other tests cover the size caps, writes by
// index and the parsing of file text.
struct Recorder : CSubListener {
    explicit Recorder(CSubTable* t) : table(t) {}
    void OnNewLine(uint32_t number, const std::string& text) override
    {
        // the table's lock is not held: reading it here must not deadlock
        (void)table->Size();
        events.emplace_back(number, text);
    }
    CSubTable* table;
    std::vector<std::pair<uint32_t, std::string>> events;
};

TEST(LineTable, ChunksBecomeLines)
{
    struct Case {
        std::vector<std::string> chunks;
        std::vector<std::string> lines;
    } cases[] = {
        {{"a\r\nb"}, {"a", "b"}},                  // no final newline: AppendLast completes b
        {{"x\r", "\ny"}, {"x", "y"}},               // CR LF split across chunks: the CR is dropped
        {{"a\rb\n"}, {"ab"}},                      // a lone CR is dropped
        {{"\n\n"}, {"", ""}},                      // empty lines count
        {{"one\ntwo\n", ""}, {"one", "two"}},      // an empty chunk adds nothing
        {{"par", "tial", "\n"}, {"partial"}},
        {{""}, {}},
    };
    for (const Case& c : cases) {
        CSubTable t;
        Recorder r(&t);
        t.SetListener(&r);
        for (const std::string& chunk : c.chunks)
            t.AppendOutput(chunk.data(), ptrdiff_t(chunk.size()));
        // Completes a line still waiting for its newline; after text that ended in one it adds
        // nothing, so "one\ntwo\n" stays two lines.
        t.AppendLast();
        EXPECT_EQ(t.Lines(), c.lines) << c.chunks[0];
        ASSERT_EQ(r.events.size(), c.lines.size());
        // Event numbers start at 0, while SetLine counts from 1.
        for (size_t i = 0; i < r.events.size(); ++i)
            EXPECT_EQ(r.events[i], std::make_pair(uint32_t(i), c.lines[i]));
    }
}

TEST(LineTable, DataControlOffReportsWithoutKeeping)
{
    CSubTable t;
    Recorder r(&t);
    t.SetListener(&r);
    t.SetDataControl(false);
    t.AppendOutput("a\nb\nc\n", 6);
    EXPECT_EQ(t.Size(), 0u);
    ASSERT_EQ(r.events.size(), 3u);
    // The third line is reported as number 2 although the table is empty, so the numbering can't
    // come from the table's size.
    EXPECT_EQ(r.events[2].first, 2u);
}

TEST(LineTable, CapsHoldAgainstFloods)
{
    CSubTable t;
    std::string big(programmable::kMaxLineBytes + 100, 'x');
    t.AppendOutput(big.data(), ptrdiff_t(big.size()));
    t.AppendLast();
    ASSERT_EQ(t.Size(), 1u);
    // The 100 bytes over the limit are dropped and don't start a second line.
    EXPECT_EQ(t.GetLine(0).size(), programmable::kMaxLineBytes);

    CSubTable many;
    std::string lines(programmable::kMaxLines * 2, '\n');
    many.AppendOutput(lines.data(), ptrdiff_t(lines.size()));
    EXPECT_EQ(many.Size(), programmable::kMaxLines);

    // Valid indexes run from 1 to kMaxLines, so both neighbours of that range are refused.
    EXPECT_FALSE(many.SetLine(0, "a"));
    EXPECT_FALSE(many.SetLine(programmable::kMaxLines + 1, "a"));
    CDataTable vars;
    EXPECT_FALSE(vars.Set(0, 2, "a"));
    EXPECT_FALSE(vars.Set(programmable::kMaxLines + 1, 2, "a"));
}

TEST(LineTable, SetLineGrowsAndCuts)
{
    CSubTable t;
    ASSERT_TRUE(t.SetLine(5, std::string("two\nwords")));
    EXPECT_EQ(t.Lines(), (std::vector<std::string>{"", "", "", "", "two"}));
    // The explicit length keeps the NUL in the string, so that the cut at the NUL is what gets
    // tested.
    ASSERT_TRUE(t.SetLine(2, std::string("a\0b", 3)));
    EXPECT_EQ(t.GetLine(1), "a");
    CDataTable vars;
    ASSERT_TRUE(vars.Set(3, 3, "value"));
    ASSERT_TRUE(vars.Set(3, 2, "name"));
    EXPECT_EQ(vars.Size(), 3u);
    // Set counts rows from 1 and Get from 0, so row 3 is read as 2; column 2 is the first of the
    // pair and column 3 the second, in whichever order they were set.
    EXPECT_EQ(vars.Get(2), std::make_pair(std::string("name"), std::string("value")));
    // RemoveCR cuts at the first CR, whereas AppendOutput drops a lone CR and goes on with the
    // line.
    EXPECT_EQ(CSubTable::RemoveCR("ab\rcd\n"), "ab");
}

TEST(LineTable, FileTextIsTrimmedAndCut)
{
    using V = std::vector<std::string>;
    EXPECT_EQ(CSubTable::ParseFileText("a\nb\n"), (V{"a", "b"}));
    EXPECT_EQ(CSubTable::ParseFileText("a\nb"), (V{"a", "b"}));
    EXPECT_EQ(CSubTable::ParseFileText(""), V{});
    EXPECT_EQ(CSubTable::ParseFileText("  padded \t\r\n"), V{"padded"});
    V cut = CSubTable::ParseFileText(std::string(300, 'y') + "\n");
    ASSERT_EQ(cut.size(), 1u);
    EXPECT_EQ(cut[0].size(), 255u);
}

}  // namespace

