// The console interpreter: snmp commands with every value type and hostile
// arguments, commands registered by modules, console variables, the owner
// stack, and the commands saved state may not run.
#include "console_test_util.h"

#include <kx/configurator.h>

#include <thread>

using namespace consoletest;

namespace {

const std::string kLocation = ".1.3.6.1.4.1.1977.98.1.1.0";
const std::string kInterval = ".1.3.6.1.4.1.1977.98.1.3.0";
// Unlike the two scalars above, which end in the instance .0, this is only a prefix: the tests
// append a column and a row index, so kCtl + ".2.4" is column 2 of row 4.
const std::string kCtl = ".1.3.6.1.4.1.1977.98.2.1";
const std::string kNotes = ".1.3.6.1.4.1.1977.98.5.1.2";

using Interp = WithCfgmod;

TEST_F(Interp, SnmpSetAndGetEveryType)
{
    // This has to come first: the cases below write columns 6, 8 and 7 under the same row index 4.
    ASSERT_TRUE(Exec("snmp set " + kCtl + ".2.4 i 5").ok);
    struct Case {
        std::string set;
        std::string oid;
        std::string shown;
    };
    // Each entry is the tail of a set line, the object to read back, and the exact text expected.
    // The location is written twice, as text and then as bytes including 00 and FF, and the shown
    // form follows the content. 4294967295 is 2^32 - 1, the largest value Timeticks can hold.
    const std::vector<Case> cases = {
        {kInterval + " i 42", kInterval, "INTEGER: 42"},
        {kLocation + " s \"lab \\\"3\\\"\"", kLocation, "STRING: \"lab \\\"3\\\"\""},
        {kLocation + " x \"00 41 FF\"", kLocation, "Hex-STRING: 00 41 FF"},
        {kCtl + ".6.4 o .1.3.6.1.2.1.1.3.0", kCtl + ".6.4", "OID: .1.3.6.1.2.1.1.3.0"},
        {kCtl + ".8.4 t 4294967295", kCtl + ".8.4", "Timeticks: 4294967295"},
        {kCtl + ".7.4 x \"0A 01 02 03 00 A2\"", kCtl + ".7.4", "Hex-STRING: 0A 01 02 03 00 A2"},
    };
    for (const Case& c : cases) {
        Result r = Exec("snmp set " + c.set);
        EXPECT_TRUE(r.ok) << c.set << ": " << r.out;
        EXPECT_EQ(Get(c.oid), c.shown) << c.set;
    }
    // several bindings form one request
    EXPECT_TRUE(Exec("snmp set " + kInterval + " i 7 " + kLocation + " s here").ok);
    EXPECT_EQ(Get(kInterval), "INTEGER: 7");
    Result next = Exec("snmp getnext " + kLocation);
    EXPECT_TRUE(next.ok);
    EXPECT_NE(next.out.find(".1.3.6.1.4.1.1977.98.1.2.0 = "), std::string::npos) << next.out;
}

TEST_F(Interp, BadSnmpLinesAreRefusedWithAMessage)
{
    // The list runs from lines that fail on their form alone, such as a missing value or
    // 99999999999, which is too large for a 32-bit OID arc or INTEGER, to well-formed sets that
    // the object itself turns down. The doubled backslashes hand \x00 to the console as typed
    // text, so its own parser meets the escape.
    const std::vector<std::string> bad = {
        "snmp get",
        "snmp get 1..3",
        "snmp get .1.3.",
        "snmp get .1.3.99999999999",
        "snmp set " + kInterval + " i",
        "snmp set " + kInterval + " i abc",
        "snmp set " + kInterval + " i 99999999999",
        "snmp set " + kInterval + " i \"4\\x002\"",
        "snmp set " + kInterval + " q 1",
        "snmp set " + kInterval + " ii 1",
        "snmp set " + kInterval + " u -1",
        "snmp set " + kLocation + " x \"ABC\"",
        "snmp set " + kLocation + " a 300.1.1.1",
        "snmp set " + kLocation + " o .1.x",
        "snmp set " + kLocation + " s \"unterminated",
        "snmp set " + kInterval + " s \"text\"",       // wrong type for the object
        "snmp set " + kInterval + " i 2000",           // outside the record's range
        "snmp set .1.3.6.1.4.1.1977.98.1.9.0 i 1",     // nothing there
        "snmp set \"" + kInterval + "\\x00\" i 1",
        "snmp nothing",
        "nosuchcommand at all",
    };
    for (const std::string& line : bad) {
        Result r = Exec(line);
        EXPECT_FALSE(r.ok) << line;
        // rfind with position 0 matches only at the start, so this asks that the output begins
        // with one of the two words.
        EXPECT_TRUE(r.out.rfind("Error", 0) == 0 || r.out.rfind("Usage", 0) == 0) << line << ": " << r.out;
    }
    // No line above succeeded, so the interval must still have the value it started the test with.
    EXPECT_EQ(Get(kInterval), "INTEGER: 10");
    EXPECT_NE(Exec("snmp set " + kInterval + " i 2000").out.find("wrongValue"), std::string::npos);
}

TEST_F(Interp, ModuleCommandsPrintIntoTheCaller)
{
    // The two spaces and the quotes come back unchanged: the module is given the rest of the line
    // as typed, not split into words.
    Result r = Exec("cfgmod echo hello  \"world\"");
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.out, "echo: hello  \"world\"\n");
    // Command words match in any case.
    EXPECT_TRUE(Exec("CFGMOD Echo x").ok);

    wchar_t out[64];
    ASSERT_EQ(KXConsoleExecuteCommandCollect(L"cfgmod echo wide", out, 64, nullptr), 1);
    EXPECT_EQ(std::wstring(out), L"echo: wide\n");
    // Five wide characters hold four letters and the terminator, so "echo: long text" is cut to
    // "echo".
    wchar_t tiny[5];
    KXConsoleExecuteCommandCollect(L"cfgmod echo long text", tiny, 5, nullptr);
    EXPECT_EQ(std::wstring(tiny), L"echo");

    auto cb = [](const wchar_t*, void*) { return 1; };
    EXPECT_EQ(KXConsoleRegisterCommand(L"cfgmod echo", L"h", L"u", cb, nullptr), 0);   // taken
    EXPECT_EQ(KXConsoleRegisterCommand(L"snmp get", L"h", L"u", cb, nullptr), 0);
    // Registered with two spaces, yet run and deregistered with one: the spacing between the words
    // of a name does not count.
    EXPECT_EQ(KXConsoleRegisterCommand(L"set  event", L"h", L"u", cb, nullptr), 1);
    EXPECT_TRUE(Exec("set event 3").ok);
    EXPECT_EQ(KXConsoleDeregisterCommand(L"set event"), 1);
    EXPECT_EQ(KXConsoleDeregisterCommand(L"set event"), 0);
    EXPECT_FALSE(Exec("set event 3").ok);
    EXPECT_EQ(KXConsoleExecute("cfgmod echo via execute"), 1);
    EXPECT_EQ(KXConsoleExecute("no such thing"), 0);
}

TEST_F(Interp, CommandsOfAnUnloadedModuleAreDropped)
{
    // cfgmod deregisters its command when it closes; a module that forgets
    // must not leave a callback into unmapped code.
    corvel::LoaderUnloadAll();
    Result r = Exec("cfgmod echo x");
    EXPECT_FALSE(r.ok);
    // Loading again must work, so the unload may leave nothing behind that blocks a second load.
    ASSERT_GT(KXSubAgentLoad("cfgmod", 0), 0);
}

TEST(ConsoleValues, VariablesAndOwners)
{
    // Eight bytes leave room for seven characters and the terminator, so the value below is cut to
    // "a long " but the call still returns 1.
    char buf[8];
    EXPECT_EQ(KXConsoleGetValue("nothere", buf, sizeof buf), 0);
    EXPECT_EQ(KXConsoleSetValue("WEB", "a long value"), 1);
    ASSERT_EQ(KXConsoleGetValue("WEB", buf, sizeof buf), 1);
    EXPECT_STREQ(buf, "a long ");
    // A null value removes the variable.
    EXPECT_EQ(KXConsoleSetValue("WEB", nullptr), 1);
    EXPECT_EQ(KXConsoleGetValue("WEB", buf, sizeof buf), 0);
    EXPECT_EQ(KXConsoleSetValue("", "x"), 0);

    EXPECT_STREQ(KXConsoleGetOwner(), "");
    EXPECT_EQ(KXConsolePushOwner("outer"), 1);
    // The pointer is kept across twenty more pushes, so growing the stack must not move the
    // strings already on it.
    const char* outer = KXConsoleGetOwner();
    for (int i = 0; i < 20; ++i)
        KXConsolePushOwner(("inner" + std::to_string(i)).c_str());
    EXPECT_STREQ(KXConsoleGetOwner(), "inner19");
    EXPECT_STREQ(outer, "outer");   // still valid while pushed over
    for (int i = 0; i < 20; ++i)
        KXConsolePopOwner();
    EXPECT_STREQ(KXConsoleGetOwner(), "outer");
    KXConsolePopOwner();
    KXConsolePopOwner();   // one too many: harmless
    EXPECT_STREQ(KXConsoleGetOwner(), "");

    EXPECT_TRUE(Exec("var PORT=8080").ok);
    EXPECT_NE(Exec("var").out.find("PORT=\"8080\""), std::string::npos);
    EXPECT_TRUE(Exec("var PORT=").ok);
    EXPECT_EQ(Exec("var").out.find("PORT"), std::string::npos);
}

// Variables outlive every line: their number and size are bounded, with a
// message, and a refused one changes nothing.
TEST(ConsoleValues, VariablesAreBounded)
{
    // Counts what other tests may have left, so the loop fills the table exactly to its limit.
    const size_t before = corvel::ConsoleListVars().size();
    for (size_t i = before; i < corvel::kConsoleMaxVars; ++i)
        ASSERT_TRUE(Exec("var V" + std::to_string(i) + "=x").ok) << i;
    Result over = Exec("var ONEMORE=x");
    EXPECT_FALSE(over.ok);
    EXPECT_EQ(over.out.rfind("Error: console variables are limited to 1000", 0), 0u) << over.out;
    EXPECT_EQ(KXConsoleSetValue("ONEMORE", "x"), 0);
    EXPECT_EQ(corvel::ConsoleListVars().size(), corvel::kConsoleMaxVars);
    EXPECT_TRUE(Exec("var V" + std::to_string(corvel::kConsoleMaxVars - 1) + "=changed").ok);   // replacing is fine
    // Removing one variable frees the slot that ONEMORE takes next.
    EXPECT_TRUE(Exec("var V" + std::to_string(corvel::kConsoleMaxVars - 1) + "=").ok);
    EXPECT_TRUE(Exec("var ONEMORE=x").ok);
    for (size_t i = before; i < corvel::kConsoleMaxVars; ++i)
        corvel::ConsoleUnsetVar("V" + std::to_string(i));
    corvel::ConsoleUnsetVar("ONEMORE");

    // bytes: a few large values fill the budget
    const std::string big(200 * 1024, 'b');
    int set = 0;
    while (corvel::ConsoleSetVar("BIG" + std::to_string(set), big))
        ++set;
    // Name and value both count: "BIG0" and its value cost 4 + 204800 = 204804 bytes. The 4 holds
    // only while the index has one digit.
    EXPECT_EQ(set, int(corvel::kConsoleMaxVarBytes / (big.size() + 4)));
    EXPECT_FALSE(Exec("var BIGX=" + std::string(200 * 1024, 'c')).ok);
    // BIG0 drops from 204800 value bytes to 5, which frees 204795. BIGX needs 204804, so the
    // budget must have had at least 9 bytes to spare.
    EXPECT_TRUE(corvel::ConsoleSetVar("BIG0", "small"));   // shrinking makes room again
    EXPECT_TRUE(corvel::ConsoleSetVar("BIGX", big));
    for (int i = 0; i < set; ++i)
        corvel::ConsoleUnsetVar("BIG" + std::to_string(i));
    corvel::ConsoleUnsetVar("BIGX");
}

TEST_F(Interp, SavedStateRunsOnlyStateCommands)
{
    corvel::RunOptions state;
    state.stateOnly = true;
    for (const char* line : {"terminate yes", "subagent load cfgmod", "save", "cfgmod echo x", "help"}) {
        Result r = Exec(line, state);
        EXPECT_FALSE(r.ok) << line;
    }
    // Checks the effect as well as the result: the refused terminate must not have asked the loop
    // to stop.
    EXPECT_FALSE(corvel::LoopStopRequested());
    EXPECT_TRUE(Exec("snmp set " + kInterval + " i 3", state).ok);
    EXPECT_TRUE(Exec("cfgscalars interval=4", state).ok);
    // The two allowed lines wrote 3 and then 4, so reading 4 shows that the second one really ran.
    EXPECT_EQ(Get(kInterval), "INTEGER: 4");
}

TEST_F(Interp, SubagentCommands)
{
    Result list = Exec("subagent list");
    EXPECT_TRUE(list.ok);
    EXPECT_NE(list.out.find("cfgmod"), std::string::npos);
    // A module is loaded by name, and a path is refused.
    EXPECT_FALSE(Exec("subagent load ../modules/cfgmod").ok);
    EXPECT_FALSE(Exec("subagent load cfgmod").ok);   // already loaded
    EXPECT_TRUE(Exec("subagent unload cfgmod").ok);
    EXPECT_EQ(Exec("subagent list").out.find("cfgmod"), std::string::npos);
    EXPECT_FALSE(Exec("subagent unload cfgmod").ok);
    EXPECT_TRUE(Exec("subagent load cfgmod").ok);
    EXPECT_TRUE(Exec("help").ok);
    EXPECT_NE(Exec("help").out.find("cfgctl"), std::string::npos);
    EXPECT_TRUE(Exec("help snmp set").ok);
    // The first word of a group lists the group.
    Result snmp = Exec("help  SNMP ");
    EXPECT_TRUE(snmp.ok) << snmp.out;
    for (const char* c : {"snmp get ", "snmp getnext ", "snmp walk ", "snmp set "})
        EXPECT_NE(snmp.out.find(c), std::string::npos) << c << "\n" << snmp.out;
    EXPECT_EQ(snmp.out.find("subagent"), std::string::npos) << snmp.out;
    // A group must be named by its whole word: "snm" is only a prefix of "snmp".
    Result none = Exec("help snm");
    EXPECT_FALSE(none.ok);
    EXPECT_EQ(none.out, "Error: no command \"snm\"\n");
}

TEST_F(Interp, ModuleThreadsRunCommandsBetweenOthers)
{
    // The worker and the main thread each compare their collected output exactly, so text leaking
    // from one into the other, or from the stray print, fails the test.
    std::thread worker([] {
        for (int i = 0; i < 200; ++i) {
            KXConsoleExecute("cfgscalars interval=5");
            KXConsoleSetValue("T", std::to_string(i).c_str());
            wchar_t out[64];
            KXConsoleExecuteCommandCollect(L"cfgmod echo worker", out, 64, nullptr);
            EXPECT_EQ(std::wstring(out), L"echo: worker\n");
            KXConsolePrintf(L"stray output %d\n", i);
        }
    });
    for (int i = 0; i < 200; ++i) {
        Result r = Exec("cfgmod echo main");
        EXPECT_EQ(r.out, "echo: main\n");
    }
    // The join comes before the read, so the worker's last write is done; nothing else here sets
    // the interval, so it must be 5.
    worker.join();
    EXPECT_EQ(Get(kInterval), "INTEGER: 5");
}

TEST_F(Interp, TerminateStopsTheLoop)
{
    // The bad argument is tried first, because once a stop has been requested the check after it
    // could no longer show that nothing happened.
    EXPECT_FALSE(Exec("terminate maybe").ok);
    EXPECT_FALSE(corvel::LoopStopRequested());
    EXPECT_TRUE(Exec("terminate").ok);   // not from a session: no question
    EXPECT_TRUE(corvel::LoopStopRequested());
}

}  // namespace
