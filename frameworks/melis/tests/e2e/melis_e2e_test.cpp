// The melis test module in the running agent, through Net-SNMP's tools:
// walks, instance rules, RowStatus, the idle time-out, the saved lines and
// their replay when the agent starts again.
#include "agent_process.h"
#include "text.h"

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <sstream>
#include <string>
#include <thread>

using kxe2e::AgentProcess;
using kxe2e::ReadFile;
using namespace std::chrono_literals;

namespace {

const std::string B = ".1.3.6.1.4.1.1977.99";

// Takes the settings by value so it can append the module to load and the community that Set
// writes with. A failed start is recorded with the agent's log and answered with null, so callers
// must check the pointer first.
std::unique_ptr<AgentProcess> Start(std::vector<std::string> cfg)
{
    cfg.push_back("Modules=melistest");
    cfg.push_back("WriteCommunity=private");
    auto agent = std::make_unique<AgentProcess>(cfg);
    const bool started = agent->start();
    EXPECT_TRUE(started) << agent->log();
    return started ? std::move(agent) : nullptr;
}

kxe2e::RunResult Get(const AgentProcess& a, const std::string& oid)
{
    return a.run("snmpget -v2c -c public -On -r 0 -t 2 {agent} " + oid);
}

// args holds Net-SNMP triples of name, type letter and value. Several triples travel in one SET
// request and succeed or fail together, which lets a new row get its name and status at once.
kxe2e::RunResult Set(const AgentProcess& a, const std::string& args)
{
    return a.run("snmpset -v2c -c private -On -r 0 -t 2 {agent} " + args);
}

} // namespace

TEST(MelisE2e, WalkInstancesAndRowStatus)
{
    auto a = Start({});
    ASSERT_TRUE(a);
    auto walk = a->run("snmpwalk -v2c -c public -On -r 0 -t 2 {agent} " + B + ".1");
    EXPECT_EQ(walk.exitCode, 0) << walk.err;
    for (const char* s : {".1.1.0 = INTEGER: 5", ".1.2.0 = STRING: \"hello\"", ".1.4.0 = INTEGER: 0"})
        EXPECT_NE(walk.out.find(B + s), std::string::npos) << s << "\n" << walk.out;
    EXPECT_NE(Get(*a, B + ".1.1.0.1").out.find("No Such Instance"), std::string::npos);

    const std::string st = B + ".3.1.8.1.1";
    // Column 8 is the RowStatus. createAndWait (5) succeeds without values, and the row then reads
    // notReady (3) until column 2 has its name.
    EXPECT_EQ(Set(*a, st + " i 5").exitCode, 0);
    EXPECT_NE(Get(*a, st).out.find("INTEGER: 3"), std::string::npos);
    auto both = Set(*a, B + ".3.1.2.1.1 s abc " + st + " i 1");
    EXPECT_EQ(both.exitCode, 0) << both.err;
    EXPECT_NE(Get(*a, st).out.find("INTEGER: 1"), std::string::npos);
    // The row is active now, so a change to column 3 is refused. The next line tries createAndGo
    // (4) on a row without a name, which cannot become active in one step.
    EXPECT_NE(Set(*a, B + ".3.1.3.1.1 i 4").err.find("inconsistentValue"), std::string::npos);
    EXPECT_NE(Set(*a, B + ".3.1.8.2.2 i 4").err.find("inconsistentValue"), std::string::npos);
    // notReady is a state the agent reports, not one a manager may write.
    EXPECT_NE(Set(*a, st + " i 3").err.find("wrongValue"), std::string::npos);
    EXPECT_NE(Set(*a, B + ".2.1.3.1.1 s x").err.find("noCreation"), std::string::npos);
    EXPECT_NE(Set(*a, B + ".4.1.8.0 i 5").err.find("noCreation"), std::string::npos);
    EXPECT_EQ(Set(*a, st + " i 6").exitCode, 0);
    EXPECT_NE(Get(*a, st).out.find("No Such Instance"), std::string::npos);
}

TEST(MelisE2e, IdleRowsAreRemoved)
{
    auto a = Start({"ControlRowTimeout=1"});
    ASSERT_TRUE(a);
    // Row 3.3 gets no name and stays inactive, while row 4.4 is activated by the request that
    // creates it. The sleep outlasts the time-out of 1, so the first must be gone and the second
    // still there.
    EXPECT_EQ(Set(*a, B + ".3.1.8.3.3 i 5").exitCode, 0);
    EXPECT_EQ(Set(*a, B + ".3.1.2.4.4 s live " + B + ".3.1.8.4.4 i 4").exitCode, 0);
    std::this_thread::sleep_for(1500ms);
    EXPECT_NE(Get(*a, B + ".3.1.8.3.3").out.find("No Such Instance"), std::string::npos);
    EXPECT_NE(Get(*a, B + ".3.1.8.4.4").out.find("INTEGER: 1"), std::string::npos);
}

TEST(MelisE2e, SavedLinesAtShutdown)
{
    auto a = Start({});
    ASSERT_TRUE(a);
    // name a"<newline>b, then createAndGo
    auto r = Set(*a, B + ".3.1.2.5.5 x \"61 22 0A 62\" " + B + ".3.1.8.5.5 i 4");
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // The bytes 00 FF are not printable text, so this name is expected in the x form, unlike the
    // escaped string of row 5.5.
    EXPECT_EQ(Set(*a, B + ".3.1.2.6.6 x \"00 FF\" " + B + ".3.1.8.6.6 i 5").exitCode, 0);
    EXPECT_EQ(a->stop(), 0);
    const std::string saved = ReadFile(a->configDir() + "/agent.save");
    const std::string p = "snmp set " + B + ".3.1.";
    const std::string expected[] = {
        "#\n# melistest states\n#\n",
        p + "2.5.5 s \"a\\\"\\nb\"\n",
        p + "8.5.5 i 1\n",
        p + "2.6.6 x \"00 FF\"\n",
        p + "7.6.6 i 3\n",
    };
    for (const std::string& line : expected)
        EXPECT_NE(saved.find(line), std::string::npos) << line << "\n" << saved;
    EXPECT_EQ(saved.find(p + "8.6.6"), std::string::npos);   // not active
    // A raw newline from the name of row 5.5 would leave a line starting with b, which has neither
    // prefix and fails here.
    std::istringstream in(saved);
    for (std::string line; std::getline(in, line);)
        EXPECT_TRUE(line.rfind("#", 0) == 0 || line.rfind("snmp set ", 0) == 0) << line;
}

// A control row made with snmpset is saved at shutdown and replayed when the
// agent starts again from the same directory: values and status come back,
// and a name holding a quote and newlines stays one value and runs nothing.
TEST(MelisE2e, ControlRowsComeBackAfterARestart)
{
    auto a = Start({});
    ASSERT_TRUE(a);
    const std::string name = "say \"hi\"\nterminate\n";
    std::string nameHex;
    // Two digits a byte, so 's' (0x73) gives 73. The unsigned type keeps the index from the shift
    // within 0 to 15, and the same text serves later as the expected read-back.
    for (unsigned char c : name) {
        static const char digits[] = "0123456789ABCDEF";
        nameHex += digits[c >> 4];
        nameHex += digits[c & 0xf];
    }
    const std::string c = B + ".3.1.";
    ASSERT_EQ(Set(*a, c + "8.7.7 i 5").exitCode, 0);   // createAndWait
    // Sent before activation, since an active row refuses such changes. 4000000000 is above the
    // signed 32-bit maximum of 2147483647, so a signed conversion on the way to the file and back
    // would show.
    auto values = Set(*a, c + "2.7.7 x " + nameHex + " " + c + "3.7.7 i 42 " + c + "4.7.7 o .1.3.6.1.2.1.1 " + c +
                              "5.7.7 a 10.1.2.3 " + c + "6.7.7 u 4000000000");
    ASSERT_EQ(values.exitCode, 0) << values.err;
    ASSERT_EQ(Set(*a, c + "8.7.7 i 1").exitCode, 0);
    // a second row left notInService
    ASSERT_EQ(Set(*a, c + "8.8.8 i 5").exitCode, 0);
    ASSERT_EQ(Set(*a, c + "2.8.8 s idle").exitCode, 0);

    ASSERT_EQ(a->stop(), 0) << a->log();
    const std::string saved = ReadFile(a->configDir() + "/agent.save");
    EXPECT_NE(saved.find("snmp set " + c + "2.7.7 s \"say \\\"hi\\\"\\nterminate\\n\"\n"), std::string::npos)
        << saved;
    EXPECT_EQ(saved.find("\nterminate"), std::string::npos) << saved;

    ASSERT_TRUE(a->start()) << a->log();
    struct Expect {
        std::string column;
        std::string value;
    };
    // Columns 7 and 9 were never set, so the agent supplies these values itself. Row 8.8 has a
    // name but was never activated, hence notInService (2).
    const Expect expected[] = {
        {"2.7.7", nameHex},   {"3.7.7", "42"},         {"4.7.7", ".1.3.6.1.2.1.1"},
        {"5.7.7", "10.1.2.3"}, {"6.7.7", "4000000000"}, {"7.7.7", "3"},
        {"8.7.7", "1"},        {"9.7.7", "1"},          {"8.8.8", "2"},
    };
    for (const Expect& e : expected) {
        auto r = a->run("snmpget -v2c -c public -On -Oqv -Ox -r 0 -t 2 {agent} " + c + e.column);
        // With -Ox a string prints as spaced hex pairs; dropping blanks and quotes turns "73 61
        // 79" into 736179, the form of nameHex.
        std::string value;
        for (char ch : r.out)
            if (!std::isspace(static_cast<unsigned char>(ch)) && ch != '"')
                value += ch;
        EXPECT_EQ(value, e.value) << e.column << "\n" << r.out << r.err;
    }
    EXPECT_TRUE(a->running()) << a->log();
    EXPECT_EQ(a->log().find("failed and were skipped"), std::string::npos) << a->log();

    // Saved again, the same lines.
    ASSERT_EQ(a->stop(), 0) << a->log();
    EXPECT_EQ(ReadFile(a->configDir() + "/agent.save"), saved);
}
