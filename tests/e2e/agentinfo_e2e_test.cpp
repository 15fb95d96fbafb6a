// agentinfo-module in the running agent: every scalar answers, writable ones
// change what they say and refused values change nothing, the heartbeat
// trap reaches snmptrapd at the configured interval with its community,
// and the init.cfg table lists the file's keys with secrets masked.
#include "agent_fixture.h"
#include "agent_process.h"
#include "text.h"
#include "trap_daemon.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using kxe2e::AgentProcess;
using kxe2e::Count;
using kxe2e::ReadFile;

namespace {

const std::string kBase = ".1.3.6.1.4.1.1977.1";
// Builds the full identifier of a scalar; the final 0 is the instance that SNMP gives to every
// scalar. S("1.3.1") becomes .1.3.6.1.4.1.1977.1.1.3.1.0.
std::string S(const std::string& suffix)
{
    return kBase + "." + suffix + ".0";
}

// Searched for as text in the trap daemon's log, where each occurrence counts as one heartbeat.
const std::string kHeartbeat = ".1.3.6.1.4.1.1977.0.22";

// snmptrapd prints every trap as one line with its community and bindings.
const char* const kTrapFormat = "TRAP %P %v\\n";

// Pairs the agent under test with a trap daemon of its own. The daemon is a member, so its port is
// known before a test body calls Make, which writes that port into the agent's configuration.
class AgentInfoE2e : public kxe2e::AgentFixture<> {
protected:
    // Builds an agent without starting it, so that a test can first place files in its
    // configuration directory. The extra lines follow the basic ones, which makes a second
    // TrapDestination an additional one.
    std::unique_ptr<AgentProcess> Make(std::vector<std::string> extra = {})
    {
        std::vector<std::string> cfg = {"Modules=rmonc,agentinfo", "WriteCommunity=private",
                                        "TrapDestination=127.0.0.1:" + std::to_string(traps_.port()) +
                                            " trapcomm v2c"};
        cfg.insert(cfg.end(), extra.begin(), extra.end());
        return std::make_unique<AgentProcess>(cfg);
    }
    // ASSERT_TRUE needs a function that returns void, so the agent is handed over through agent_
    // instead of a return value.
    void Start(std::vector<std::string> extra = {})
    {
        agent_ = Make(std::move(extra));
        ASSERT_TRUE(agent_->start()) << agent_->log();
    }
    // Returns the bare value as snmpget prints it, without type or name. Strings keep their
    // quotes, and octet strings keep the blank before the closing quote, as in "01 AB FF ". The
    // exit code is not looked at, so a failed request shows up as an unexpected value. Pass
    // "private" to read a community that is masked for "public".
    std::string Value(const std::string& oid, const std::string& community = "public")
    {
        auto r = agent_->run("snmpget -v2c -c " + community + " -On -Oe -Oqv {agent} " + oid);
        std::string v = r.out;
        while (!v.empty() && (v.back() == '\n' || v.back() == ' '))
            v.pop_back();
        return v;
    }

    kxe2e::TrapDaemon traps_{kTrapFormat};
};

TEST_F(AgentInfoE2e, EveryScalarAnswers)
{
    Start();
    const char* scalars[] = {"1.1.1", "1.1.2", "1.1.3", "1.1.4", "1.2.1", "1.2.2", "1.2.3", "1.2.4",
                             "1.2.5", "1.3.1", "1.3.2", "1.3.3", "1.4.1", "2.1",   "2.2",   "2.3",
                             "2.4",   "2.5",   "2.6",   "3.1",   "3.2",   "3.3"};
    std::string oids;
    for (const char* s : scalars)
        oids += " " + S(s);
    auto r = Get(oids);
    ASSERT_EQ(r.exitCode, 0) << r.err << agent_->log();
    EXPECT_EQ(Count(r.out, "\n"), 22u) << r.out;
    // In v2c a missing object does not fail the request: snmpget exits with 0 and prints "No Such
    // ..." in its line. The exit code and the line count alone would not notice it.
    EXPECT_EQ(r.out.find("No Such"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(S("1.2.4") + " = INTEGER: 2"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(S("1.2.5") + " = STRING: \"Linux\""), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(S("2.3") + " = INTEGER: 0"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(S("2.4") + " = STRING: \"********\""), std::string::npos) << r.out;   // read-only
    EXPECT_EQ(Value(S("2.4"), "private"), "\"talsom\"");
    EXPECT_NE(r.out.find(S("2.6") + " = INTEGER: 1"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(S("3.1") + " = INTEGER: 1"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(S("3.2") + " = INTEGER: 0"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(S("3.3") + " = INTEGER: 0"), std::string::npos) << r.out;
    // A position is five octets: the sign as an ASCII character, then degrees, minutes, seconds
    // and hundredths. 2B is the plus sign, so this is +0.
    EXPECT_NE(r.out.find(S("1.3.2") + " = Hex-STRING: 2B 00 00 00 00"), std::string::npos) << r.out;
    // the date: 11 octets with the offset from UTC
    std::regex date(S("2.5") + " = (Hex-)?STRING: ([0-9A-F]{2} ){10}[0-9A-F]{2}");
    EXPECT_TRUE(std::regex_search(r.out, date)) << r.out;

    // right after start, before any interval was set: exactly one heartbeat
    ASSERT_TRUE(traps_.waitForText(kHeartbeat, 1, 3s)) << traps_.log();
    // The wait above returns at the first heartbeat; the pause gives an unwanted second one time
    // to arrive before counting.
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(Count(traps_.log(), kHeartbeat), 1u) << traps_.log();
}

TEST_F(AgentInfoE2e, WritableScalarsChangeWhatTheySay)
{
    Start();
    auto r = Set(S("1.3.1") + " s \"rack 4, room 2\" " + S("1.3.2") + " x 2D2D1E0F07 " + S("1.3.3") +
                 " x 2BB4000000 " + S("1.2.1") + " x 01ABFF " + S("2.4") + " s hb " + S("1.2.3") +
                 " s 10.1.2.3 " + S("2.1") + " i 1");
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(Value(S("1.3.1")), "\"rack 4, room 2\"");
    // Octet by octet: 2D is the minus sign, then 2D is 45 degrees, 1E is 30 minutes, 0F is 15
    // seconds and 07 is 7 hundredths. The console writes the same position as -0453015.07.
    EXPECT_EQ(Value(S("1.3.2")), "\"2D 2D 1E 0F 07 \"");
    // B4 is 180 degrees, the largest longitude that is accepted, so this also checks that the
    // limit itself is allowed.
    EXPECT_EQ(Value(S("1.3.3")), "\"2B B4 00 00 00 \"");
    EXPECT_EQ(Value(S("1.2.1")), "\"01 AB FF \"");
    EXPECT_EQ(Value(S("2.4"), "private"), "\"hb\"");
    EXPECT_EQ(Value(S("1.2.3")), "\"10.1.2.3\"");
    // This scalar was not in the request: it follows the text set in 1.2.3 and gives it as an
    // address, hence without quotes. It cannot be written directly, as the last refused case
    // shows.
    EXPECT_EQ(Value(S("1.2.2")), "10.1.2.3");
    EXPECT_EQ(Value(S("2.1")), "1");
    r = Set(S("2.1") + " i 2 " + S("2.6") + " i 2");
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(Value(S("2.1")), "2");
    EXPECT_EQ(Value(S("2.6")), "2");

    // Refused values, each answered with its error, change nothing.
    struct Case {
        // The bindings of one set request. In the positions 5B is 91, 5A is 90 and B4 is 180, so a
        // single hundredth or second beyond the limit has to be noticed; 2A is neither a plus nor
        // a minus sign. In the dates 076C is the year 1900, which was no leap year, and 0D is
        // month 13.
        std::string args;
        std::string error;
    } cases[] = {
        {S("1.3.2") + " x 2B5B000000", "wrongValue"},            // latitude 91
        {S("1.3.2") + " x 2B5A000001", "wrongValue"},            // past 90
        {S("1.3.3") + " x 2BB4000100", "wrongValue"},            // past 180
        {S("1.3.3") + " x 2AB4000000", "wrongValue"},            // no sign
        {S("1.3.3") + " x 2B0A00", "wrongLength"},
        {S("2.5") + " x 076C021D0C000000", "wrongValue"},        // 1900-02-29
        {S("2.5") + " x 07E90D0100000000", "wrongValue"},        // month 13
        {S("2.3") + " i 50000000", "wrongValue"},                // too long for the timer
        {S("3.3") + " i 77", "inconsistentValue"},               // no such event
        {S("2.6") + " i 3", "wrongValue"},
        {S("1.2.2") + " a 1.2.3.4", "notWritable"},
    };
    for (const Case& c : cases) {
        r = Set(c.args);
        EXPECT_NE(r.exitCode, 0) << c.args;
        EXPECT_NE(r.err.find(c.error), std::string::npos) << c.args << ": " << r.err;
    }
    EXPECT_EQ(Value(S("1.3.2")), "\"2D 2D 1E 0F 07 \"");
    EXPECT_EQ(Value(S("1.3.3")), "\"2B B4 00 00 00 \"");
    // The interval and the event were never set successfully in this test, so they must still read
    // 0.
    EXPECT_EQ(Value(S("2.3")), "0");
    EXPECT_EQ(Value(S("3.3")), "0");

    // A request that fails in one binding leaves the others as they were.
    r = Set(S("1.3.1") + " s changed " + S("2.4") + " s other " + S("1.3.2") + " x 2B5B000000");
    EXPECT_NE(r.exitCode, 0);
    EXPECT_EQ(Value(S("1.3.1")), "\"rack 4, room 2\"");
    EXPECT_EQ(Value(S("2.4"), "private"), "\"hb\"");

    // A request that fails at commit: what the earlier bindings committed is
    // put back. The save switch fails its commit while a directory stands
    // where the save's temporary file goes.
    const std::string tmp = agent_->configDir() + "/agent.save.tmp";
    ASSERT_EQ(mkdir(tmp.c_str(), 0700), 0);
    // The save switch is the last binding, so the location and the trap switch are committed
    // before it fails. Both must return to the values set earlier in this test, not to those the
    // agent started with.
    r = Set(S("1.3.1") + " s changed " + S("2.6") + " i 1 " + S("3.2") + " i 1");
    EXPECT_NE(r.err.find("commitFailed"), std::string::npos) << r.err;
    EXPECT_EQ(Value(S("1.3.1")), "\"rack 4, room 2\"");
    EXPECT_EQ(Value(S("2.6")), "2");
    ASSERT_EQ(rmdir(tmp.c_str()), 0);

    // Pulsing nothing succeeds.
    r = Set(S("3.3") + " i 0");
    EXPECT_EQ(r.exitCode, 0) << r.err;
}

TEST_F(AgentInfoE2e, HeartbeatAtTheConfiguredIntervalWithItsCommunity)
{
    Start({"HeartbeatCommunity=beat"});
    ASSERT_TRUE(traps_.waitForText(kHeartbeat, 1, 3s)) << traps_.log() << agent_->log();
    // The blank after the name keeps a longer community that merely starts with "beat" from
    // matching.
    EXPECT_NE(traps_.log().find("community beat "), std::string::npos) << traps_.log();
    EXPECT_EQ(Value(S("2.4"), "private"), "\"beat\"");

    auto r = Set(S("2.3") + " i 1");
    ASSERT_EQ(r.exitCode, 0) << r.err;
    auto t0 = std::chrono::steady_clock::now();
    // Four in all: the one sent at start and three from the timer. These come about 1, 2 and 3
    // seconds after the set, so the bounds of 2.5 and 5 seconds leave room for scheduling delays
    // while still ruling out a burst.
    ASSERT_TRUE(traps_.waitForText(kHeartbeat, 4, 6s)) << traps_.log();
    auto elapsed = std::chrono::steady_clock::now() - t0;
    // three periodic heartbeats one second apart
    EXPECT_GE(elapsed, 2500ms);
    EXPECT_LE(elapsed, 5000ms);
    const std::string log = traps_.log();
    // Equal counts show that each heartbeat carried the configured community, not just the first
    // one checked above.
    EXPECT_EQ(Count(log, "community beat "), Count(log, kHeartbeat)) << log;
    // the bindings: unique identifier, master address and its text, ifPhysAddress
    EXPECT_NE(log.find(".1.3.6.1.4.1.1977.1.1.2.1.0"), std::string::npos) << log;
    EXPECT_NE(log.find(".1.3.6.1.4.1.1977.1.1.2.2.0"), std::string::npos) << log;
    EXPECT_NE(log.find(".1.3.6.1.4.1.1977.1.1.2.3.0"), std::string::npos) << log;
    EXPECT_NE(log.find(".1.3.6.1.2.1.2.2.1.6."), std::string::npos) << log;

    // traps off: no heartbeat goes out; interval 0: no timer
    r = Set(S("2.6") + " i 2");
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // Lets a heartbeat that was already under way arrive, so that it is counted in "before". The
    // longer pause after it spans more than one full interval of 1 second, enough for a timer that
    // still sends to be caught.
    std::this_thread::sleep_for(300ms);
    size_t before = Count(traps_.log(), kHeartbeat);
    std::this_thread::sleep_for(1600ms);
    EXPECT_EQ(Count(traps_.log(), kHeartbeat), before);
    // Traps are switched on again in the same request, so silence from here on can be due just to
    // the interval of 0.
    r = Set(S("2.6") + " i 1 " + S("2.3") + " i 0");
    ASSERT_EQ(r.exitCode, 0) << r.err;
    std::this_thread::sleep_for(300ms);
    before = Count(traps_.log(), kHeartbeat);
    std::this_thread::sleep_for(1600ms);
    EXPECT_EQ(Count(traps_.log(), kHeartbeat), before);

    // An empty community leaves each destination's own.
    r = Set(S("2.4") + " s \"\" " + S("2.3") + " i 1");
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // "trapcomm" is the community that Make gives the destination. The heartbeats so far went out
    // as "beat", so one occurrence is enough to show the change.
    EXPECT_TRUE(traps_.waitForText("community trapcomm ", 1, 3s)) << traps_.log();
}

TEST_F(AgentInfoE2e, InitCfgTableListsKeysWithSecretsMasked)
{
    // The extra destination carries a community of its own, which gives the table a secret in the
    // middle of a value as well as values that are secret as a whole.
    Start({"HeartbeatCommunity=beat", "LogLevel=3", "TrapDestination=127.0.0.1:1162 destcomm v2c"});
    auto r = agent_->run("snmpwalk -v2c -c public -On {agent} " + kBase + ".11.1.2");
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // A trap destination's community is masked; the sources are shown.
    EXPECT_EQ(r.out.find("destcomm"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"127.0.0.1:1162 ******** v2c\""), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"127.0.0.0/8\""), std::string::npos) << r.out;
    // The heartbeat community: masked for the read community, shown to a
    // manager that may write it.
    EXPECT_EQ(Value(kBase + ".2.4.0"), "\"********\"");
    EXPECT_EQ(Value(kBase + ".2.4.0", "private"), "\"beat\"");
    // Rows are indexed by the key's name: its length, then the ASCII code of each character.
    // 7.85.100.112.80.111.114.116 is "UdpPort", and the index further down with length 18 is
    // "HeartbeatCommunity".
    const std::string udp = kBase + ".11.1.2.7.85.100.112.80.111.114.116 = STRING: \"" +
                            std::to_string(agent_->port()) + "\"";
    EXPECT_NE(r.out.find(udp), std::string::npos) << r.out;
    const std::string hb = kBase + ".11.1.2.18.72.101.97.114.116.98.101.97.116.67.111.109.109.117.110.105.116.121";
    EXPECT_NE(r.out.find(hb + " = STRING: \"********\""), std::string::npos) << r.out;
    // The quotes make this look for a complete value. Together with the next check it shows that
    // neither the heartbeat community nor the write community leaks to a reader.
    EXPECT_EQ(r.out.find("\"beat\""), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("\"private\""), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"rmonc,agentinfo\""), std::string::npos) << r.out;
    // the name column
    EXPECT_EQ(Value(kBase + ".11.1.1.7.85.100.112.80.111.114.116"), "\"UdpPort\"");
    // the table is read-only
    r = Set(kBase + ".11.1.2.7.85.100.112.80.111.114.116 s 1");
    EXPECT_NE(r.err.find("notWritable"), std::string::npos) << r.err;
}

// Identifiers here are column, then row index. As used below, column 2 is the row status, 3 the
// owner, 5 the file name, 6 the control and 8 the number of variables. The status takes the
// standard values: 1 active, 4 create and go, 5 create and wait, 6 destroy.
const std::string kConfig = kBase + ".9.1";
// Column 2 holds a variable's name and column 3 its value; the index is the configuration row
// followed by the variable's number within it.
const std::string kConfigVar = kBase + ".10.1";
// The RMON event table. Column 3 is the event type, 4 the trap community and 7 the entry status.
const std::string kEvent = ".1.3.6.1.2.1.16.9.1.1";

TEST_F(AgentInfoE2e, ConfigurationRowAppliesAndWithdrawsAFile)
{
    Start();
    // The applied file creates a row of this very table through its
    // configurator, with values from the row's variables.
    agent_->writeConfigFile("t.cfg", "agentconfig create index=50 owner=$(DESC) file=$(FILE) control=inactive\n");
    agent_->writeConfigFile("other.cfg", "\n");
    auto cfg = [](int col, int idx) { return kConfig + "." + std::to_string(col) + "." + std::to_string(idx); };
    // Fixed to the variables of row 4, the row under test: var(2, 1) is the name of its first
    // variable.
    auto var = [](int col, int k) { return kConfigVar + "." + std::to_string(col) + ".4." + std::to_string(k); };

    // A file name that leaves the configuration directory is refused.
    for (const char* bad : {"../init.cfg", "/etc/passwd", "sub/t.cfg", ".."}) {
        // The name and the row creation travel in one request, so a refusal must leave no row 4
        // behind; otherwise the create further down would fail.
        auto r = Set(cfg(5, 4) + " s \"" + std::string(bad) + "\" " + cfg(2, 4) + " i 5");
        EXPECT_NE(r.err.find("wrongValue"), std::string::npos) << bad << ": " << r.err;
    }
    // Create and wait keeps the row inactive, so its variables can be filled in before the file is
    // applied. The count of 3 brings variable rows 1 to 3 into being, and the sets that follow
    // just give them names and values.
    auto r = Set(cfg(5, 4) + " s t.cfg " + cfg(6, 4) + " i 1 " + cfg(8, 4) + " i 3 " + cfg(3, 4) + " s tester " +
                 cfg(2, 4) + " i 5");
    ASSERT_EQ(r.exitCode, 0) << r.err << agent_->log();
    // A value that tries to end its line and add one of its own stays one value.
    const std::string hostile = "web\" control=active\nagentconfig create index=43 file=other.cfg";
    r = Set(var(2, 1) + " s DESC " + var(3, 1) + " s '" + hostile + "' " + var(2, 2) + " s FILE " + var(3, 2) +
            " s other.cfg");
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // Variable names are plain words.
    r = Set(var(2, 3) + " s 'A B'");
    EXPECT_NE(r.err.find("wrongValue"), std::string::npos) << r.err;
    // The count of an inactive row can change: 3 to 2 drops variable row 3.
    r = Set(cfg(8, 4) + " i 2");
    ASSERT_EQ(r.exitCode, 0) << r.err;
    r = Get(var(2, 3));
    EXPECT_NE(r.out.find("No Such Instance"), std::string::npos) << r.out;
    r = Set(var(2, 3) + " s X");
    // Variable rows exist just as far as the count in column 8 reaches, so naming one beyond it
    // does not create it.
    EXPECT_NE(r.err.find("noCreation"), std::string::npos) << r.err;

    // Activation applies the file: its line creates row 50 with $(DESC) and $(FILE) replaced by
    // the two variables.
    r = Set(cfg(2, 4) + " i 1");
    ASSERT_EQ(r.exitCode, 0) << r.err << agent_->log();
    EXPECT_EQ(Value(cfg(5, 50)), "\"other.cfg\"") << agent_->log();
    // "control=inactive" in the file reads back as 2, so row 50 does not go on to apply a file of
    // its own.
    EXPECT_EQ(Value(cfg(6, 50)), "2");
    // Asks for hexadecimal output, because the owner contains a quote and a newline that would be
    // hard to compare as printed text.
    auto owner = agent_->run("snmpget -v2c -c public -On -Ox -Oqv {agent} " + cfg(3, 50));
    std::string hex;
    for (unsigned char c : hostile) {
        // Two digits and the terminator fit in here because the loop variable is unsigned; a
        // negative char would be widened and print more digits.
        char b[4];
        snprintf(b, sizeof b, "%02X", c);
        hex += b;
    }
    std::string got;
    // Keeps the hex digits and drops quotes, blanks and line breaks. This relies on -Oqv leaving
    // out the type name, whose letters would otherwise be picked up as digits.
    for (char c : owner.out)
        if (isxdigit((unsigned char)c))
            got += c;
    EXPECT_EQ(got, hex) << owner.out;
    r = Get(cfg(5, 43));
    EXPECT_NE(r.out.find("No Such Instance"), std::string::npos) << r.out;
    EXPECT_NE(Value(cfg(7, 4)), "0");

    // The count of an active row cannot change.
    r = Set(cfg(8, 4) + " i 1");
    EXPECT_NE(r.err.find("inconsistentValue"), std::string::npos) << r.err;

    // Control 2 withdraws what the file created; 1 applies it again.
    r = Set(cfg(6, 4) + " i 2");
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // Row 4 itself stays and stays active; just row 50, which its file created, has to be gone.
    r = Get(cfg(5, 50));
    EXPECT_NE(r.out.find("No Such Instance"), std::string::npos) << r.out;
    r = Set(cfg(6, 4) + " i 1");
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(Value(cfg(5, 50)), "\"other.cfg\"");

    // Destroying the row withdraws it too, and its variable rows go.
    r = Set(cfg(2, 4) + " i 6");
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // Asks for the created row and for one variable row in a single request, hence the two
    // expected misses.
    r = Get(cfg(5, 50) + " " + var(2, 1));
    EXPECT_EQ(Count(r.out, "No Such Instance"), 2u) << r.out;
}

TEST_F(AgentInfoE2e, PulsingAnEventSendsItsTrap)
{
    Start();
    // Follows the RMON life cycle of an entry: status 2 requests its creation, the fields are
    // filled in, and status 1 makes it valid. Type 3 means that the event sends a trap.
    auto r = Set(kEvent + ".7.42 i 2");
    ASSERT_EQ(r.exitCode, 0) << r.err;
    r = Set(kEvent + ".3.42 i 3 " + kEvent + ".4.42 s evcomm " + kEvent + ".7.42 i 1");
    ASSERT_EQ(r.exitCode, 0) << r.err;
    r = Set(S("3.3") + " i 42");
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // Reading the scalar gives the index of the event pulsed last.
    EXPECT_EQ(Value(S("3.3")), "42");
    ASSERT_TRUE(traps_.waitForText(".1.3.6.1.4.1.1977.0.12", 1, 3s)) << traps_.log();
    const std::string log = traps_.log();
    // The trap uses the community of the event row, although the destination was configured with
    // "trapcomm".
    EXPECT_NE(log.find("community evcomm "), std::string::npos) << log;
    // The trap also carries the pulse scalar, so a receiver can tell which event was pulsed.
    EXPECT_NE(log.find(".1.3.6.1.4.1.1977.1.3.3.0 = INTEGER: 42"), std::string::npos) << log;
}

TEST_F(AgentInfoE2e, ConsoleCommandsFromAConfigurationFile)
{
    Start();
    agent_->writeConfigFile("c.cfg",
                            "set location \"server room\"\n"
                            "set latitude +1200000\n"      // refused: latitude stops at 90
                            "set longitude +1200000.50\n"
                            "set uniqueid 01 ab ff\n"
                            "set uniqueid 01ab\n"          // refused: one byte per token
                            "set heartbeatstr hbc\n"
                            "set heartbeat 30\n");
    // Create and go with control 1 applies the file within this request. The request succeeds
    // although two lines are refused, and the lines after a refused one still run.
    auto r = Set(kConfig + ".5.1 s c.cfg " + kConfig + ".6.1 i 1 " + kConfig + ".2.1 i 4");
    ASSERT_EQ(r.exitCode, 0) << r.err << agent_->log();
    EXPECT_EQ(Value(S("1.3.1")), "\"server room\"") << agent_->log();
    // The refused latitude leaves the value from the start, +0.
    EXPECT_EQ(Value(S("1.3.2")), "\"2B 00 00 00 00 \"");
    // +1200000.50 is 120 degrees, 0 minutes, 0 seconds and 50 hundredths; 120 is 78 and 50 is 32
    // in hexadecimal.
    EXPECT_EQ(Value(S("1.3.3")), "\"2B 78 00 00 32 \"");
    // Result of the first uniqueid line; the refused one after it did not overwrite it.
    EXPECT_EQ(Value(S("1.2.1")), "\"01 AB FF \"");
    EXPECT_EQ(Value(S("2.4"), "private"), "\"hbc\"");
    EXPECT_EQ(Value(S("2.3")), "30");
}

TEST_F(AgentInfoE2e, ConsoleCommandsThroughAgentConsole)
{
    Start();
    // The command is wrapped in single quotes for the shell, so a case run this way may contain
    // double quotes but no single ones.
    auto console = [&](const std::string& line) {
        return agent_->run("cd '" + agent_->configDir() + "' && '" + kxe2e::StageDir() +
                           "/bin/agent-console' -p {port} -c '" + line + "' 127.0.0.1");
    };
    struct Case {
        // Cases run in order and build on each other: a query after a set expects the value just
        // set. The numbers in two of the error texts are SNMP error codes, 10 for wrongValue and
        // 12 for inconsistentValue, the same answers that a direct set of these values gets.
        std::string line;
        std::string prints;   // empty: prints nothing of its own
    } cases[] = {
        {"set location \"lab 3\"", ""},
        {"set location", "location description is \"lab 3\""},
        {"set latitude -0453015.07", ""},
        {"set latitude", "latitude is \"-0453015.07\""},
        {"set latitude +1200000", "Argument has invalid format"},
        {"set longitude +1200000", ""},
        {"set longitude", "longitude is \"+1200000.00\""},
        {"set longitude +1800001", "Argument has invalid format"},
        {"set uniqueid 01 ab ff", ""},
        {"set uniqueid", "unique identifier is \"01 ab ff\""},
        {"set uniqueid zz", "Invalid identifier"},
        {"set uniqueid 01ab", "Invalid identifier"},
        {"set heartbeatstr hbc", ""},
        {"set heartbeatstr", "heartbeat community is \"hbc\""},
        {"set heartbeat 60", ""},
        {"set heartbeat", "heartbeat interval is 60"},
        {"set heartbeat soon", "Invalid interval - soon"},
        {"set heartbeat 50000000", "Cannot set heartbeat interval (ERROR: 10)"},
        {"set event", "last event pulsed was 0"},
        {"set event 77", "Cannot pulse event 77 (ERROR= 12 - event does not exist?)"},
        {"set event x", "Invalid event index - x"},
    };
    // One command per session with -c ...
    for (int i = 0; i < 2; ++i) {
        // Each call is a session of its own, so the second one proves that the location set by the
        // first is held by the agent and not by the console.
        auto r = console(cases[i].line);
        EXPECT_EQ(r.exitCode, 0) << cases[i].line << ": " << r.err << r.out;
        EXPECT_NE(r.out.find(cases[i].prints), std::string::npos) << cases[i].line << ": " << r.out;
    }
    // ... and the rest as typed lines of one session; the answers come in order.
    std::string input;
    for (size_t i = 2; i < std::size(cases); ++i)
        input += cases[i].line + "\n";
    agent_->writeConfigFile("console.in", input);
    auto r = agent_->run("cd '" + agent_->configDir() + "' && '" + kxe2e::StageDir() +
                         "/bin/agent-console' -p {port} 127.0.0.1 < console.in");
    EXPECT_EQ(r.exitCode, 0) << r.err << r.out;
    size_t at = 0;
    for (size_t i = 2; i < std::size(cases); ++i) {
        if (cases[i].prints.empty())
            continue;
        // The search starts behind the previous answer, which checks the order and makes two equal
        // messages, such as the two about an invalid format, count as two.
        size_t found = r.out.find(cases[i].prints, at);
        EXPECT_NE(found, std::string::npos) << cases[i].line << ": " << r.out;
        // After a miss the position stays where it was, so one absent answer does not make the
        // later ones fail too.
        if (found != std::string::npos)
            at = found + cases[i].prints.size();
    }
    EXPECT_EQ(Value(S("1.3.1")), "\"lab 3\"");
    EXPECT_EQ(Value(S("1.2.1")), "\"01 AB FF \"");
    // The two bad intervals that followed, "soon" and 50000000, left the accepted one in place.
    EXPECT_EQ(Value(S("2.3")), "60");
    EXPECT_EQ(Value(S("1.3.2")), "\"2D 2D 1E 0F 07 \"");
}

TEST_F(AgentInfoE2e, SaveWritesTheStateThatTheNextStartReplays)
{
    Start();
    agent_->writeConfigFile("t.cfg", "\n");
    auto r = Set(S("1.3.1") + " s \"lab 9\" " + S("1.3.2") + " x 2D2D1E0F07 " + S("2.3") + " i 45 " + S("2.4") +
                 " s hbx");
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // Control 2 gives an active row whose file is not applied, so the save has to record the row's
    // status and its control separately.
    r = Set(kConfig + ".5.6 s t.cfg " + kConfig + ".6.6 i 2 " + kConfig + ".8.6 i 1 " + kConfig + ".2.6 i 4");
    ASSERT_EQ(r.exitCode, 0) << r.err;
    r = Set(kConfigVar + ".2.6.1 s NAME " + kConfigVar + ".3.6.1 s \"a value\"");
    ASSERT_EQ(r.exitCode, 0) << r.err;
    r = Set(S("3.2") + " i 1");
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // The switch falls back to 0 by itself. The file is read right after this, so the save must be
    // finished by the time the set is answered.
    EXPECT_EQ(Value(S("3.2")), "0");
    const std::string saved = ReadFile(agent_->configDir() + "/agent.save");
    for (const char* word : {"agentloc", "agentconf", "agentconfig", "agentconfigvar", "lab 9", "hbx"})
        EXPECT_NE(saved.find(word), std::string::npos) << word << " in:\n" << saved;
    // Stops the first agent before the second starts. The saved text is already in memory, so
    // nothing further is needed from the first agent's directory.
    agent_.reset();

    // Made but not yet started: the save file has to be in place before the start that replays it.
    auto second = Make();
    second->writeConfigFile("agent.save", saved);
    second->writeConfigFile("t.cfg", "\n");
    ASSERT_TRUE(second->start()) << second->log();
    // Value talks to agent_, so from here on the checks question the second agent.
    agent_ = std::move(second);
    EXPECT_EQ(Value(S("1.3.1")), "\"lab 9\"") << agent_->log();
    EXPECT_EQ(Value(S("1.3.2")), "\"2D 2D 1E 0F 07 \"");
    EXPECT_EQ(Value(S("2.3")), "45");
    EXPECT_EQ(Value(S("2.4"), "private"), "\"hbx\"");
    EXPECT_EQ(Value(kConfig + ".5.6"), "\"t.cfg\"");
    // The row comes back active, not merely defined.
    EXPECT_EQ(Value(kConfig + ".2.6"), "1");
    EXPECT_EQ(Value(kConfigVar + ".3.6.1"), "\"a value\"");
}

TEST_F(AgentInfoE2e, ColdBootRestartsTheModulesWithTheirState)
{
    Start();
    // The new location travels in the same request as the restart, so it must be committed and
    // saved before the modules go down.
    auto r = Set(S("1.3.1") + " s before " + S("3.1") + " i 2");
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // Reading earlier could still meet the old modules, whose unchanged value would prove nothing
    // about the restore.
    ASSERT_TRUE(agent_->waitForLog("Saved state restored", 5s)) << agent_->log();
    EXPECT_EQ(Value(S("1.3.1")), "\"before\"");
    // The scalar reads 1 again, as it does after a normal start, so the request for a restart is
    // not carried over into the restored state.
    EXPECT_EQ(Value(S("3.1")), "1");
    EXPECT_TRUE(agent_->running());
}

} // namespace
