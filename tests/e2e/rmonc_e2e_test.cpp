// rmonc-module as a manager sees it: event, log, alarm and trap destination
// tables driven with snmpset and snmpwalk, traps received by snmptrapd on
// loopback. The rmonctest plug-in pulses an event when its scalar .1.0 is
// set and offers a writable integer (.2.0) for alarms to watch.
#include "agent_process.h"
#include "text.h"
#include "trap_daemon.h"
#include "kx_wait.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using kxe2e::AgentProcess;
using kxe2e::Lines;
using kxe2e::TrapDaemon;

namespace {

// Each test starts a real agent process, changes its tables through the snmpset command line, and
// checks the outcome in the tables, in the received traps or in the saved file. A shared base
// holds the agent and the command helpers, and four fixtures differ only in the configuration
// lines they hand it. State builds up within a test: trap counts are totals since the trap daemon
// started, and log indexes go on from earlier pulses, so steps cannot be reordered or dropped
// without changing later expected numbers. Tests that expect a trap start the daemon first,
// because its address goes into the destination row.
const std::string kEvent = ".1.3.6.1.2.1.16.9.1.1";
const std::string kLog = ".1.3.6.1.2.1.16.9.2.1";
const std::string kAlarm = ".1.3.6.1.2.1.16.3.1.1";
// Destinations use RowStatus while events and alarms use the older EntryStatus, so the same number
// means different things. Writing 4 creates a destination at once (createAndGo) but removes an
// event or alarm (invalid). In EntryStatus, 1 is valid, 2 is createRequest and 3 is underCreation.
const std::string kDest = ".1.3.6.1.2.1.16.19.13.1";
// Second view of the same destination rows under other column numbers. Status is .2 here and .6 in
// kDest, the community is .4 against .2, and the address is .5 against .4. The trap version, .7,
// is set and read through this table.
const std::string kDestX = ".1.3.6.1.4.1.1977.1.8.1";
const std::string kPulse = ".1.3.6.1.4.1.1977.96.1.0";
const std::string kKnob = ".1.3.6.1.4.1.1977.96.2.0";

// Not a gtest fixture by itself. Each fixture inherits both this class and ::testing::Test, and
// passes its own configuration lines through the constructor.
class Rmonc {
protected:
    // Only builds the process object. The test body calls start(), so a failed start can be
    // asserted there together with the agent's log.
    explicit Rmonc(std::vector<std::string> extra)
    {
        std::vector<std::string> cfg = {"Modules=rmonc,rmonctest", "WriteCommunity=private", "ReadCommunity=public"};
        cfg.insert(cfg.end(), extra.begin(), extra.end());
        m_agent = std::make_unique<AgentProcess>(cfg);
    }
    kxe2e::RunResult Set(const std::string& args) const
    {
        return m_agent->run("snmpset -v2c -c private -On {agent} " + args);
    }
    // The lines snmpwalk prints for a missing object or the end of the view are dropped, so an
    // empty table gives an empty vector. It reads with the public community, so communities in the
    // result are masked.
    std::vector<std::string> Walk(const std::string& oid) const
    {
        auto r = m_agent->run("snmpwalk -v2c -c public -On {agent} " + oid);
        std::vector<std::string> out;
        for (const std::string& l : Lines(r.out))
            if (l.find("No Such") == std::string::npos && l.find("No more") == std::string::npos)
                out.push_back(l);
        return out;
    }
    // The t in -Oqvt prints time ticks as a bare number, which lets eventLastTimeSent be compared
    // with "0". Strings keep their quotes, so expected values must include them.
    std::string Get(const std::string& oid, const std::string& community = "public") const
    {
        auto r = m_agent->run("snmpget -v2c -c " + community + " -On -Oqvt {agent} " + oid);
        std::string s = r.out;
        while (!s.empty() && (s.back() == '\n' || s.back() == '\r'))
            s.pop_back();
        return s;
    }
    // ASSERT_EQ leaves only this function, not the calling test. A failed pulse is still recorded
    // as a failure, but the caller goes on to its next line.
    void Pulse(int index) const
    {
        auto r = Set(kPulse + " i " + std::to_string(index));
        ASSERT_EQ(r.exitCode, 0) << r.err;
    }

    std::unique_ptr<AgentProcess> m_agent;
};

class RmoncEvents : public Rmonc, public ::testing::Test {
protected:
    RmoncEvents() : Rmonc({"EventLogLimit=3"}) {}
};

TEST_F(RmoncEvents, EventTrapsGoToTheDestinationTableAndLogHonoursTheLimit)
{
    TrapDaemon trapd;
    ASSERT_TRUE(trapd.ready());
    ASSERT_TRUE(m_agent->start()) << m_agent->log();

    // Type 4 is log and trap. The row is made with createRequest and becomes usable only with the
    // separate write of status 1 below.
    auto r = Set(kEvent + ".7.5 i 2 " + kEvent + ".3.5 i 4 " + kEvent + ".4.5 s evcomm " + kEvent +
                 ".2.5 s \"disk full\"");
    ASSERT_EQ(r.exitCode, 0) << r.err;
    ASSERT_EQ(Set(kEvent + ".7.5 i 1").exitCode, 0);
    // The destination gets a community of its own, destcomm, different from the event's evcomm.
    // The trap checks below can therefore tell which of the two was used: it is the event's.
    r = Set(kDest + ".6.3 i 4 " + kDest + ".4.3 x " + trapd.addressHex() + " " + kDest + ".2.3 s destcomm");
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(Get(kDestX + ".7.3"), "1");   // SNMPv1 unless TrapVersion says otherwise

    Pulse(5);
    auto traps = trapd.waitFor(1);
    ASSERT_EQ(traps.size(), 1u);
    EXPECT_NE(traps[0].find("TRAP, SNMP v1, community evcomm|.1.3.6.1.4.1.1977.96|6|"), std::string::npos)
        << traps[0];
    EXPECT_NE(Get(kEvent + ".5.5"), "0");   // eventLastTimeSent stamped

    // With the first pulse this makes five events. The log limit is 3, so entries 1 and 2 are
    // dropped and 3, 4 and 5 keep their numbers.
    for (int i = 0; i < 4; ++i)
        Pulse(5);
    EXPECT_EQ(trapd.waitFor(5).size(), 5u);
    EXPECT_EQ(Walk(kLog + ".2"), (std::vector<std::string>{kLog + ".2.5.3 = INTEGER: 3", kLog + ".2.5.4 = INTEGER: 4",
                                                         kLog + ".2.5.5 = INTEGER: 5"}));
    EXPECT_EQ(Get(kLog + ".4.5.4"), "\"disk full\"");

    // version 2 through the enterprise table: the next trap is SNMPv2c
    ASSERT_EQ(Set(kDestX + ".2.3 i 2").exitCode, 0);
    // The version is changed while the row is notInService (2), and the next write makes it active
    // again (1).
    ASSERT_EQ(Set(kDestX + ".7.3 i 2").exitCode, 0);
    ASSERT_EQ(Set(kDestX + ".2.3 i 1").exitCode, 0);
    Pulse(5);
    traps = trapd.waitFor(6);
    ASSERT_EQ(traps.size(), 6u);
    EXPECT_NE(traps[5].find("TRAP2, SNMP v2c, community evcomm|"), std::string::npos) << traps[5];
    // An SNMPv1 enterprise-specific trap becomes enterprise, 0, specific number in SNMPv2. This
    // line therefore also pins the specific number, 7, which the SNMPv1 check above leaves open.
    EXPECT_NE(traps[5].find(".1.3.6.1.6.3.1.1.4.1.0 = OID: .1.3.6.1.4.1.1977.96.0.7"), std::string::npos);

    // a log-only event logs but sends nothing; underCreation and back restarts the log
    ASSERT_EQ(Set(kEvent + ".3.5 i 2").exitCode, 0);
    Pulse(5);
    // A trap that must not come can only be shown by waiting a while and finding the total
    // unchanged.
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(trapd.traps().size(), 6u);
    // The sixth pulse was logged too, so this one is entry 7 and the log now holds 5, 6 and 7.
    EXPECT_EQ(Walk(kLog + ".2").size(), 3u);
    EXPECT_EQ(Walk(kLog + ".2").back(), kLog + ".2.5.7 = INTEGER: 7");
    ASSERT_EQ(Set(kEvent + ".7.5 i 3").exitCode, 0);
    ASSERT_EQ(Set(kEvent + ".7.5 i 1").exitCode, 0);
    // Must be read before the next pulse. Type 2 sends no trap, but the earlier traps had stamped
    // the time, so 0 shows that re-creating the row cleared it.
    EXPECT_EQ(Get(kEvent + ".5.5"), "0");
    Pulse(5);
    EXPECT_EQ(Walk(kLog + ".2"), (std::vector<std::string>{kLog + ".2.5.1 = INTEGER: 1"}));

    // destroying the destination stops its traps
    ASSERT_EQ(Set(kEvent + ".3.5 i 3").exitCode, 0);
    ASSERT_EQ(Set(kDest + ".6.3 i 6").exitCode, 0);
    Pulse(5);
    std::this_thread::sleep_for(700ms);
    EXPECT_EQ(trapd.traps().size(), 6u);
    EXPECT_TRUE(Walk(kDest).empty());

    // and destroying the event row ends the event: nothing is logged or sent
    ASSERT_EQ(Set(kEvent + ".7.5 i 4").exitCode, 0);
    EXPECT_TRUE(Walk(kEvent).empty());
    // The pulse itself must still succeed, since Pulse asserts it. The log held entry 1 until now,
    // so the empty walk shows that an event's log goes with its row.
    Pulse(5);
    EXPECT_TRUE(Walk(kLog).empty());
}

TEST_F(RmoncEvents, BadValuesAreRefused)
{
    ASSERT_TRUE(m_agent->start()) << m_agent->log();
    struct {
        std::string args;
        std::string error;
    } cases[] = {
        {kDest + ".6.4 i 4 " + kDest + ".4.4 x ffffffff00a2", "wrongValue"},       // broadcast
        {kDest + ".6.4 i 4 " + kDest + ".4.4 x 7f00000100", "wrongLength"},
        {kDest + ".6.4 i 4 " + kDest + ".4.4 x 7f00000100a200", "wrongLength"},
        {kDestX + ".2.4 i 5 " + kDestX + ".6.4 i 2", "inconsistentValue"},       // tcp
        {kEvent + ".7.6 i 2 " + kEvent + ".2.6 x 410042", "wrongValue"},          // not a DisplayString
        {kAlarm + ".12.1 i 2 " + kAlarm + ".2.1 i 0", "wrongValue"},
        {kAlarm + ".12.1 i 2 " + kAlarm + ".3.1 o " + kEvent + ".2.1", "wrongValue"},   // OCTET STRING object
        {kAlarm + ".12.1 i 2 " + kAlarm + ".3.1 o .1.3.6.1.4.1.1977.95.1.0", "inconsistentValue"},
        {kAlarm + ".12.1 i 2 " + kAlarm + ".9.1 i 77", "inconsistentValue"},      // no such event
    };
    for (const auto& c : cases) {
        auto r = Set(c.args);
        EXPECT_NE(r.exitCode, 0) << c.args;
        EXPECT_NE(r.err.find(c.error), std::string::npos) << c.args << ": " << r.err;
    }
    // nothing of the refused requests is left behind
    EXPECT_TRUE(Walk(kDest).empty());
    EXPECT_TRUE(Walk(kAlarm).empty());
    EXPECT_TRUE(Walk(kEvent).empty());

    // port 0 means the trap port
    auto r = Set(kDestX + ".2.4 i 5 " + kDestX + ".5.4 x 7f0000010000");
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // Written through one table and read through the other. Port 0 comes back as 00 A2, which is
    // 162.
    EXPECT_EQ(Get(kDest + ".4.4"), "\"7F 00 00 01 00 A2 \"");
}

class RmoncConfigured : public Rmonc, public ::testing::Test {
protected:
    // The destination says v1 while TrapVersion says 2, so the test can tell a destination's own
    // version from the default for new rows.
    RmoncConfigured() : Rmonc({"TrapVersion=2", "TrapDestination=127.0.0.1:9 cfgcomm v1"}) {}
};

TEST_F(RmoncConfigured, CoreTargetsAreMirroredAndNewRowsTakeTrapVersion)
{
    ASSERT_TRUE(m_agent->start()) << m_agent->log();
    auto rows = Walk(kDestX + ".4");
    ASSERT_EQ(rows.size(), 1u);
    // The agent picked the index, so it is cut out of the OID. The 3 skips the ".4." after the
    // table prefix, and the text up to the first space is the index: a line starting with kDestX +
    // ".4.12 = " gives "12".
    std::string index = rows[0].substr(kDestX.size() + 3, rows[0].find(' ') - kDestX.size() - 3);
    // The community is a secret: the read community sees it masked in both
    // tables, the write community sees it.
    for (const std::string& column : {kDestX + ".4.", kDest + ".2."}) {
        EXPECT_EQ(Get(column + index), "\"********\"") << column;
        EXPECT_EQ(Get(column + index, "private"), "\"cfgcomm\"") << column;
    }
    const std::vector<std::string> columns = Walk(kDest);
    EXPECT_EQ(columns.size(), 5u);
    for (const std::string& l : columns)
        EXPECT_EQ(l.find("cfgcomm"), std::string::npos) << l;
    EXPECT_EQ(Get(kDestX + ".2." + index), "1");
    EXPECT_EQ(Get(kDestX + ".7." + index), "1");
    // a value the core does not use cannot be written on an active row
    EXPECT_NE(Set(kDestX + ".4." + index + " s other").exitCode, 0);

    // Only the status is given (createAndWait), so the version and community read next are the
    // defaults for a new row.
    ASSERT_EQ(Set(kDestX + ".2.20 i 5").exitCode, 0);
    EXPECT_EQ(Get(kDestX + ".7.20"), "2");
    EXPECT_EQ(Get(kDestX + ".4.20", "private"), "\"talsom\"");

    // the destination of init.cfg is the core's to make again: it is not saved
    ASSERT_EQ(m_agent->stop(), 0);
    std::ifstream in(m_agent->configDir() + "/agent.save");
    std::stringstream saved;
    saved << in.rdbuf();
    // If the file could not be opened the text would be empty and the check below would pass by
    // itself. Finding row 20 shows that there is a real save to look at.
    EXPECT_NE(saved.str().find("agenttrapdest create index=20"), std::string::npos) << saved.str();
    EXPECT_EQ(saved.str().find("cfgcomm"), std::string::npos) << saved.str();
}

class RmoncAlarms : public Rmonc, public ::testing::Test {
protected:
    RmoncAlarms() : Rmonc({"EventCommunity=alarmcomm"}) {}
};

TEST_F(RmoncAlarms, RisingAndFallingTrapsWithHysteresis)
{
    TrapDaemon trapd;
    ASSERT_TRUE(trapd.ready());
    ASSERT_TRUE(m_agent->start()) << m_agent->log();
    // events 1 (rising) and 2 (falling): trap only, community from EventCommunity
    for (int e : {1, 2}) {
        std::string i = std::to_string(e);
        ASSERT_EQ(Set(kEvent + ".7." + i + " i 2 " + kEvent + ".3." + i + " i 3").exitCode, 0);
        ASSERT_EQ(Set(kEvent + ".7." + i + " i 1").exitCode, 0);
    }
    EXPECT_EQ(Get(kEvent + ".4.1", "private"), "\"alarmcomm\"");
    ASSERT_EQ(Set(kDest + ".6.1 i 4 " + kDest + ".4.1 x " + trapd.addressHex()).exitCode, 0);
    // The watched value starts under both thresholds, so the first rise to 12 is a true crossing.
    ASSERT_EQ(Set(kKnob + " i 0").exitCode, 0);

    // Samples the absolute value once a second, with rising threshold 10 and falling threshold 5.
    // Startup alarm 1 allows only a rising alarm at first; otherwise the initial 0, already at or
    // below 5, could send a falling trap and shift the counts.
    auto r = Set(kAlarm + ".12.1 i 2 " + kAlarm + ".2.1 i 1 " + kAlarm + ".3.1 o " + kKnob + " " + kAlarm +
                 ".4.1 i 1 " + kAlarm + ".6.1 i 1 " + kAlarm + ".7.1 i 10 " + kAlarm + ".8.1 i 5 " + kAlarm +
                 ".9.1 i 1 " + kAlarm + ".10.1 i 2");
    ASSERT_EQ(r.exitCode, 0) << r.err;
    ASSERT_EQ(Set(kAlarm + ".12.1 i 1").exitCode, 0);
    // parameters of a valid row cannot change
    EXPECT_NE(Set(kAlarm + ".7.1 i 20").exitCode, 0);

    // 12 rises; 8 and 11 stay inside the hysteresis; 5 falls; 12 rises again
    const std::vector<std::pair<int, size_t>> steps = {{12, 1}, {8, 1}, {11, 1}, {5, 2}, {12, 3}};
    // The second number is the total of traps so far, not the traps of that step. 11 is over the
    // rising threshold but sends nothing, because the value has not been down to 5 since the last
    // rising alarm.
    for (const auto& [value, traps] : steps) {
        ASSERT_EQ(Set(kKnob + " i " + std::to_string(value)).exitCode, 0);
        // sampled once the alarm shows the value; its trap, if any, follows
        ASSERT_TRUE(kxtest::Eventually([&] { return Get(kAlarm + ".5.1") == std::to_string(value); }, 10000))
            << "after " << value;
        EXPECT_EQ(trapd.waitFor(traps).size(), traps) << "after " << value;
    }
    auto traps = trapd.traps();
    ASSERT_EQ(traps.size(), 3u);
    const char* kinds[] = {"|.1.3.6.1.2.1.16|6|.1|", "|.1.3.6.1.2.1.16|6|.2|", "|.1.3.6.1.2.1.16|6|.1|"};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(TrapDaemon::Community(traps[i]), "alarmcomm");
        EXPECT_NE(traps[i].find(kinds[i]), std::string::npos) << traps[i];
        EXPECT_NE(traps[i].find(kAlarm + ".3.1 = OID: " + kKnob), std::string::npos) << traps[i];
    }
    EXPECT_NE(traps[0].find(kAlarm + ".5.1 = INTEGER: 12"), std::string::npos) << traps[0];
    EXPECT_NE(traps[1].find(kAlarm + ".8.1 = INTEGER: 5"), std::string::npos) << traps[1];
    EXPECT_EQ(Get(kAlarm + ".5.1"), "12");

    // destroying the alarm row stops its traps
    ASSERT_EQ(Set(kAlarm + ".12.1 i 4").exitCode, 0);
    ASSERT_EQ(Set(kKnob + " i 1").exitCode, 0);
    // Longer than the one second sampling interval, so a surviving alarm would have sampled the 1.
    // After 12 that is a falling crossing and would have sent a fourth trap.
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(trapd.traps().size(), 3u);
    EXPECT_TRUE(Walk(kAlarm).empty());
}

class RmoncSaved : public Rmonc, public ::testing::Test {
protected:
    RmoncSaved() : Rmonc({}) {}
};

TEST_F(RmoncSaved, RowsSurviveSaveAndRestart)
{
    TrapDaemon trapd;
    ASSERT_TRUE(trapd.ready());
    ASSERT_TRUE(m_agent->start()) << m_agent->log();
    // The description holds double quotes, said "hi", so the saved line has to escape them and the
    // restore has to read them back.
    ASSERT_EQ(Set(kEvent + ".7.5 i 2 " + kEvent + ".3.5 i 4 " + kEvent + ".4.5 s evcomm " + kEvent +
                  ".2.5 s \"said \\\"hi\\\"\"").exitCode,
              0);
    ASSERT_EQ(Set(kEvent + ".7.5 i 1").exitCode, 0);
    ASSERT_EQ(Set(kEvent + ".7.6 i 2").exitCode, 0);   // left underCreation
    ASSERT_EQ(Set(kDest + ".6.3 i 4 " + kDest + ".4.3 x " + trapd.addressHex() + " " + kDest + ".2.3 s destcomm")
                  .exitCode,
              0);
    auto r = Set(kAlarm + ".12.1 i 2 " + kAlarm + ".2.1 i 1 " + kAlarm + ".3.1 o " + kKnob + " " + kAlarm +
                 ".7.1 i 10 " + kAlarm + ".8.1 i 5 " + kAlarm + ".9.1 i 5");
    ASSERT_EQ(r.exitCode, 0) << r.err;
    ASSERT_EQ(Set(kAlarm + ".12.1 i 1").exitCode, 0);
    // The event's community is a secret: the read community sees it masked;
    // a request that fails after taking a new one puts back the real one.
    EXPECT_EQ(Get(kEvent + ".4.5"), "\"********\"");
    EXPECT_EQ(Get(kEvent + ".4.5", "private"), "\"evcomm\"");
    // 5 is not an EntryStatus value, so the status refuses a request whose community was
    // acceptable.
    EXPECT_NE(Set(kEvent + ".4.5 s other " + kEvent + ".7.5 i 5").exitCode, 0);
    EXPECT_EQ(Get(kEvent + ".4.5", "private"), "\"evcomm\"");
    const std::vector<std::string> events = Walk(kEvent);
    const std::vector<std::string> alarms = Walk(kAlarm);
    const std::vector<std::string> dests = Walk(kDestX);
    for (const std::string& l : events)
        EXPECT_EQ(l.find("evcomm"), std::string::npos) << l;
    // Seven columns for each of events 5 and 6, then twelve for the one alarm and six for the one
    // destination.
    ASSERT_EQ(events.size(), 14u);
    ASSERT_EQ(alarms.size(), 12u);
    ASSERT_EQ(dests.size(), 6u);
    ASSERT_EQ(m_agent->stop(), 0);
    std::ifstream in(m_agent->configDir() + "/agent.save");
    std::stringstream saved;
    saved << in.rdbuf();
    ASSERT_NE(saved.str().find("event create index=5"), std::string::npos) << saved.str();
    EXPECT_NE(saved.str().find("community=\"evcomm\""), std::string::npos) << saved.str();
    // the destination's community is saved as it is, never masked
    const std::string row =
        "agenttrapdest create index=3 owner=\"default owner\" status=inactive community=\"destcomm\"";
    EXPECT_NE(saved.str().find(row), std::string::npos) << saved.str();
    EXPECT_EQ(saved.str().find("*****"), std::string::npos) << saved.str();

    // a fresh agent with the saved state
    AgentProcess again(std::vector<std::string>{"Modules=rmonc,rmonctest", "WriteCommunity=private",
                                                "ReadCommunity=public"});
    again.writeConfigFile("agent.save", saved.str());
    // The saved text is already held in memory, so the first agent can go. From here on Set, Get,
    // Walk and Pulse must not be used, because they work through m_agent.
    m_agent.reset();
    ASSERT_TRUE(again.start()) << again.log();
    auto walk = [&](const std::string& oid) {
        auto w = again.run("snmpwalk -v2c -c public -On {agent} " + oid);
        std::vector<std::string> out;
        for (const std::string& l : Lines(w.out))
            if (l.find("No Such") == std::string::npos && l.find("No more") == std::string::npos &&
                l.find(".5.5 = Timeticks") == std::string::npos && l.find(kAlarm + ".5.") == std::string::npos)
                out.push_back(l);
        return out;
    };
    // Drops lines containing either string. Callers with one string to skip pass "@" as the
    // second; an empty string would be found in every line and drop them all.
    auto without = [](std::vector<std::string> v, const std::string& skip1, const std::string& skip2) {
        std::vector<std::string> out;
        for (auto& l : v)
            if (l.find(skip1) == std::string::npos && l.find(skip2) == std::string::npos)
                out.push_back(l);
        return out;
    };
    // the sampled value and the last time sent start over
    EXPECT_EQ(walk(kEvent), without(events, ".5.5 = Timeticks", "@"));
    EXPECT_EQ(walk(kAlarm), without(alarms, kAlarm + ".5.", "@"));
    EXPECT_EQ(walk(kDestX), dests);
    for (const auto& [column, real] : {std::pair<std::string, std::string>{kDestX + ".4.3", "destcomm"},
                                       {kDest + ".2.3", "destcomm"},
                                       {kEvent + ".4.5", "evcomm"}}) {
        for (const auto& [community, shown] : {std::pair<std::string, std::string>{"public", "********"},
                                               {"private", real}}) {
            auto g = again.run("snmpget -v2c -c " + community + " -Oqv {agent} " + column);
            EXPECT_EQ(g.out, "\"" + shown + "\"\n") << column << " " << community << g.err;
        }
    }
    EXPECT_NE(again.log().find("Saved state restored"), std::string::npos);
    EXPECT_EQ(again.log().find("failed"), std::string::npos) << again.log();

    // the restored rows work: the event traps to the restored destination,
    // and the restored alarm raises it
    auto p = again.run("snmpset -v2c -c private {agent} " + kPulse + " i 5");
    ASSERT_EQ(p.exitCode, 0) << p.err;
    // The daemon has run since before the first agent started, so the address in the restored
    // destination still reaches it.
    auto traps = trapd.waitFor(1);
    ASSERT_EQ(traps.size(), 1u);
    EXPECT_EQ(TrapDaemon::Community(traps[0]), "evcomm");
    // 12 is over the restored rising threshold of 10, and the alarm names event 5 as its rising
    // event, so the second trap is the rising alarm, specific number 1.
    ASSERT_EQ(again.run("snmpset -v2c -c private {agent} " + kKnob + " i 12").exitCode, 0);
    traps = trapd.waitFor(2);
    ASSERT_EQ(traps.size(), 2u);
    EXPECT_NE(traps[1].find("|.1.3.6.1.2.1.16|6|.1|"), std::string::npos) << traps[1];
}

}  // namespace
