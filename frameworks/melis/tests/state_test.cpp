// Saved state: the "snmp set" lines of control tables, values no saved line
// can be subverted by, and a replay of the lines through the core's console.
#include "console/console.h"
#include "test_support.h"

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <memory>
#include <sstream>

using namespace mt;

namespace {

// open_memstream sets the pointer and length when the stream is flushed or closed, so fclose has
// to come before they are read. The buffer is then the caller's to free. Building the string by
// length keeps any NUL byte.
std::string Save(melis::CMelisModule& m)
{
    char* buf = nullptr;
    size_t len = 0;
    FILE* f = open_memstream(&buf, &len);
    m.SaveState(f);
    std::fclose(f);
    std::string out(buf, len);
    std::free(buf);
    return out;
}

// Splits at line breaks and drops them, so a raw line break inside a saved value would show up as
// an extra line.
std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

// The saved text run the way the agent replays its saved state at start:
// through the core's console, saved-state commands only. The number of
// lines that failed.
int Replay(const std::string& saved)
{
    // The stream is opened for reading only, so the cast does not lead to a write. The text must
    // outlive the stream, which reads straight from it.
    FILE* in = fmemopen(const_cast<char*>(saved.data()), saved.size(), "r");
    EXPECT_NE(in, nullptr);
    if (!in)
        return -1;
    corvel::CollectOutput out;
    corvel::RunOptions opts;
    opts.stateOnly = true;
    int failed;
    {
        // The inner block ends the collecting of console output before the checks; the collected
        // text is then shown if a line failed.
        corvel::OutputScope scope(&out);
        failed = corvel::ConsoleRunScript(in, "saved state", opts);
    }
    std::fclose(in);
    EXPECT_EQ(failed, 0) << out.text;
    return failed;
}

// The bytes the console reads from the value of a saved "snmp set" line of
// one octet-string binding; false when the line is not exactly that.
bool ValueOf(const std::string& line, std::string* bytes)
{
    std::vector<corvel::Token> tokens;
    std::string error;
    // A good line has exactly five tokens: snmp, set, the identifier, a one-letter type and the
    // value. A quote in the value that ended it early would change the count or fail to tokenize.
    if (!corvel::ConsoleTokenize(line, &tokens, &error) || tokens.size() != 5 || !tokens[3].IsWord() ||
        tokens[3].Text().size() != 1)
        return false;
    KX_VARBIND_T vb;
    KXVarBindInit(&vb);
    // The type is looked at only after the value has parsed.
    const bool ok = corvel::ConsoleParseTypedValue(tokens[3].Text()[0], tokens[4], &vb, &error) &&
                    vb.value.type == KX_ASN_OCTETSTRING;
    // An empty or failed value clears the result, so the caller never sees bytes from an earlier
    // call.
    if (ok && vb.value.v.os.len > 0)
        bytes->assign(reinterpret_cast<const char*>(vb.value.v.os.data), vb.value.v.os.len);
    else
        bytes->clear();
    // Freed only now, because the bytes copied above belong to the binding.
    KXVarBindFree(&vb);
    return ok;
}

class State : public ::testing::Test {
protected:
    void SetUp() override
    {
        tm = std::make_unique<TestModule>();
        // A fatal failure in SetUp keeps the test body from running, so the tests can count on a
        // registered module.
        ASSERT_TRUE(tm->module.Register());
    }
    std::unique_ptr<TestModule> tm;

    // The row reports to the hooks in the table, so its counts can be read there. The name is set
    // before Activate, because a CtlRow is ready only when its name is not empty.
    CtlRow* Add(uint32_t a, uint32_t b, const std::string& name, bool activate)
    {
        auto* r = new CtlRow(&tm->ctl->hooks);
        r->name = name;
        EXPECT_TRUE(tm->ctl->AddRow(r, a, b));
        if (activate) {
            EXPECT_TRUE(r->Activate());
        }
        return r;
    }
};

} // namespace

TEST_F(State, LinesOfActiveInactiveAndVolatileRows)
{
    CtlRow* a = Add(1, 2, "abc", true);
    a->param = -7;
    KXObjidSetStr(&a->oid, ".1.3.6.1.4294967295");
    const unsigned char ip[4] = {10, 0, 0, 1};
    std::memcpy(&a->ip, ip, 4);
    a->gauge = 4000000000u;
    Add(1, 3, "idle", false);
    // This row is active, but being volatile it has no line in the expected text.
    Add(2, 1, "gone", true)->InitStorageType(melis::ST_VOLATILE);

    const std::string p = "snmp set .1.3.6.1.4.1.1977.99.3.1.";
    // Rows come in index order and columns in ascending order, which puts the status last, after
    // the values the row needs. Only the active row (1, 2) has a status line. Row (1, 3) has no
    // column 4 line, as its identifier is empty, and the read-only column 9 is not saved for
    // either.
    const std::string expected = "#\n# melistest states\n#\n" +
                                 p + "2.1.2 s \"abc\"\n" +
                                 p + "3.1.2 i -7\n" +
                                 p + "4.1.2 o .1.3.6.1.4294967295\n" +
                                 p + "5.1.2 a 10.0.0.1\n" +
                                 p + "6.1.2 u 4000000000\n" +
                                 p + "7.1.2 i 3\n" +
                                 p + "8.1.2 i 1\n" +
                                 p + "2.1.3 s \"idle\"\n" +
                                 p + "3.1.3 i 0\n" +
                                 p + "5.1.3 a 0.0.0.0\n" +
                                 p + "6.1.3 u 0\n" +
                                 p + "7.1.3 i 3\n";
    EXPECT_EQ(Save(tm->module), expected);
}

TEST_F(State, HostileValuesStayInsideTheirLine)
{
    // Quotes, line breaks, a backslash, a NUL, bytes outside ASCII and an empty string. The NUL
    // case needs its explicit length of 8, or the string would end after "nul".
    const std::string values[] = {
        "say \"hi\"",
        "x\"\nsubagent load /tmp/evil.so",
        "back\\slash\r\n\ttab",
        std::string("nul\0byte", 8),
        "\x01\x02\xff\xfe",
        "caf\xc3\xa9",
        "\"",
        "",
    };
    // Row (9, i) holds values[i - 1]; the loops below rely on this pairing.
    uint32_t i = 1;
    for (const std::string& v : values)
        Add(9, i++, v, false);
    // Three header lines and columns 2, 3, 5, 6 and 7 of eight rows make 43 lines. A line break
    // that got through unescaped would raise the count.
    const std::vector<std::string> lines = Lines(Save(tm->module));
    // Five columns each: the empty identifier has no line.
    ASSERT_EQ(lines.size(), 3 + 5 * std::size(values));
    i = 1;
    for (const std::string& v : values) {
        const std::string head = "snmp set .1.3.6.1.4.1.1977.99.3.1.2.9." + std::to_string(i++) + " ";
        // Searching back from position 0 can match only at the start of the line. The space that
        // ends head keeps index 1 from matching an index such as 10.
        const auto it = std::find_if(lines.begin(), lines.end(),
                                     [&](const std::string& l) { return l.rfind(head, 0) == 0; });
        ASSERT_NE(it, lines.end()) << head;
        std::string back;
        EXPECT_TRUE(ValueOf(*it, &back)) << *it;
        EXPECT_EQ(back, v) << *it;
    }
    for (const std::string& l : lines)
        EXPECT_TRUE(l.rfind("snmp set ", 0) == 0 || l.rfind("#", 0) == 0) << l;
    // Text that is not plain goes in hex form.
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "snmp set .1.3.6.1.4.1.1977.99.3.1.2.9.5 x \"01 02 FF FE\""),
              lines.end());

    // Replayed, every value comes back as it was, and nothing else ran.
    const std::string saved = Save(tm->module);
    // The old module and its rows go before the new one is built, so the rows found below can only
    // come from the replay.
    tm.reset();
    tm = std::make_unique<TestModule>();
    ASSERT_TRUE(tm->module.Register());
    EXPECT_EQ(Replay(saved), 0);
    i = 1;
    for (const std::string& v : values) {
        auto* r = static_cast<CtlRow*>(tm->ctl->FindRow(9, i++));
        // The lookup has already advanced i, so i - 1 names the row that is missing.
        ASSERT_NE(r, nullptr) << i - 1;
        EXPECT_EQ(r->name, v);
    }
    // The size shows that the replay made no extra rows, and saving again must give the same text,
    // header included.
    EXPECT_EQ(tm->ctl->size(), std::size(values));
    EXPECT_EQ(Save(tm->module), saved);
}

TEST_F(State, SavedLinesRestoreTheRows)
{
    CtlRow* a = Add(1, 2, "first \"row\"\n", true);
    a->param = 42;
    KXObjidSetStr(&a->oid, ".1.3.6.1.2.1");
    a->gauge = 7;
    // The explicit length keeps a value that begins with a NUL; without it the string would be
    // empty.
    Add(7, 7, std::string("\x00\xff", 2), false)->InitStorageType(melis::ST_NONVOLATILE);
    const std::string saved = Save(tm->module);

    tm.reset();   // the agent goes down
    tm = std::make_unique<TestModule>();
    ASSERT_TRUE(tm->module.Register());
    EXPECT_EQ(Replay(saved), 0);

    auto* r = static_cast<CtlRow*>(tm->ctl->FindRow(1, 2));
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->GetStatus(), melis::RS_ACTIVE);
    EXPECT_EQ(r->name, "first \"row\"\n");
    EXPECT_EQ(r->param, 42);
    EXPECT_EQ(r->gauge, 7u);
    // The counter belongs to the new table and starts at 0, so 1 means the replay activated row
    // (1, 2) once and did not activate (7, 7).
    EXPECT_EQ(tm->ctl->hooks.activations, 1);
    auto* idle = static_cast<CtlRow*>(tm->ctl->FindRow(7, 7));
    ASSERT_NE(idle, nullptr);
    EXPECT_EQ(idle->name, std::string("\x00\xff", 2));
    // The row has a name and so is ready, but no status line activated it, which leaves it
    // notInService rather than notReady.
    EXPECT_EQ(idle->GetStatus(), melis::RS_NOTINSERVICE);
    EXPECT_EQ(Save(tm->module), saved);
}
