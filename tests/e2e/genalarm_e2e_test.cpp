// genalarm-module as a manager sees it: alarm rows made with snmpset over the
// rmonctest plug-in's writable integer (.1.3.6.1.4.1.1977.96.2.0), one row
// per mode, their traps received by snmptrapd; wildcard rows over the
// interface and event tables; the binding table, readiness rules, data
// control, a whole-MIB pattern within its budget, and a save and restart.
// The cases share one agent and run in order: later ones use rows the
// earlier ones made.
#include "agent_process.h"
#include "text.h"
#include "trap_daemon.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using kxe2e::AgentProcess;
using kxe2e::TrapDaemon;

namespace {

const std::string kEvent = ".1.3.6.1.2.1.16.9.1.1";
const std::string kGa = ".1.3.6.1.4.1.1977.25.1.1";
const std::string kData = ".1.3.6.1.4.1.1977.25.2.1";
const std::string kVb = ".1.3.6.1.4.1.1977.25.3.1";
const std::string kKnob = ".1.3.6.1.4.1.1977.96.2.0";
const std::string kTrapOid = ".1.3.6.1.6.3.1.1.4.1.0 = OID: .1.3.6.1.4.1.1977.0.";

std::string C(const std::string& entry, int column, int index)
{
    return entry + "." + std::to_string(column) + "." + std::to_string(index);
}

class GenalarmE2e : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_trapd = new TrapDaemon();
        ASSERT_TRUE(s_trapd->ready());
        s_agent = new AgentProcess(std::vector<std::string>{
            "Modules=rmonc,rmonctest,genalarm,mib2,dcpulse", "WriteCommunity=private",
            "TrapDestination=127.0.0.1:" + std::to_string(s_trapd->port()) + " public v2c"});
        ASSERT_TRUE(s_agent->start()) << s_agent->log();
        // events 1 rising, 2 falling, 3 match and push: traps only
        for (int e : {1, 2, 3, 20, 21}) {
            std::string i = std::to_string(e);
            ASSERT_EQ(Set(C(kEvent, 7, e) + " i 2 " + C(kEvent, 3, e) + " i 3").exitCode, 0);
            ASSERT_EQ(Set(C(kEvent, 7, e) + " i 1").exitCode, 0);
        }
    }
    static void TearDownTestSuite()
    {
        delete s_agent;
        s_agent = nullptr;
        delete s_trapd;
        s_trapd = nullptr;
    }

    static kxe2e::RunResult Set(const std::string& args)
    {
        return s_agent->run("snmpset -v2c -c private -On {agent} " + args);
    }
    static std::string Get(const std::string& oid)
    {
        return kxe2e::Trim(s_agent->run("snmpget -v2c -c public -On -Oqv {agent} " + oid).out);
    }
    static std::vector<std::string> Walk(const std::string& oid)
    {
        std::vector<std::string> out;
        for (const std::string& l : kxe2e::Lines(s_agent->run("snmpwalk -v2c -c public -On {agent} " + oid).out))
            if (l.find("No Such") == std::string::npos && l.find("No more") == std::string::npos)
                out.push_back(l);
        return out;
    }
    static bool Within(std::chrono::milliseconds limit, const std::function<bool()>& pred)
    {
        auto end = std::chrono::steady_clock::now() + limit;
        while (!pred()) {
            if (std::chrono::steady_clock::now() > end)
                return false;
            std::this_thread::sleep_for(50ms);
        }
        return true;
    }
    static void SetKnob(int v) { ASSERT_EQ(Set(kKnob + " i " + std::to_string(v)).exitCode, 0); }
    // the traps of row c of that specific number (34 rising ... 37 push)
    static std::vector<std::string> Traps(int c, int specific)
    {
        std::vector<std::string> out;
        const std::string row = C(kGa, 4, c) + " = ";
        for (const std::string& t : s_trapd->traps())
            if (t.find(kTrapOid + std::to_string(specific)) != std::string::npos && t.find(row) != std::string::npos)
                out.push_back(t);
        return out;
    }
    static size_t Count(int c, int specific) { return Traps(c, specific).size(); }
    // waits until row c has sent n traps of that number
    static bool Reaches(int c, int specific, size_t n, std::chrono::milliseconds limit = 8s)
    {
        return Within(limit, [&] { return Count(c, specific) >= n; });
    }
    // a row over the knob: mode, interval 1 s, thresholds 10 and 5, events 1 2 3, not yet active
    static void MakeKnobRow(int c, int mode, const std::string& extra = "")
    {
        auto r = Set(C(kGa, 2, c) + " i 5 " + C(kGa, 4, c) + " s " + kKnob + " " + C(kGa, 6, c) + " i 1 " +
                     C(kGa, 9, c) + " i " + std::to_string(mode) + " " + C(kGa, 10, c) + " i 10 " + C(kGa, 11, c) +
                     " i 5 " + C(kGa, 14, c) + " i 1 " + C(kGa, 15, c) + " i 2 " + C(kGa, 23, c) + " i 3 " + extra);
        ASSERT_EQ(r.exitCode, 0) << r.err;
    }
    static void Activate(int c)
    {
        auto r = Set(C(kGa, 2, c) + " i 1");
        ASSERT_EQ(r.exitCode, 0) << r.err;
    }
    // Events counted by the knob's data row of push row c: one per sample.
    static long Samples(int c)
    {
        const std::string v = Get(kData + ".3." + std::to_string(c) + ".10" + kKnob);
        return v.empty() || v.find("No Such") != std::string::npos ? -1 : std::stol(v);
    }
    // A push row over the knob sampling every second: a clock made of the
    // agent's own passes, so a check that nothing happened waits for passes
    // that did happen rather than for a sleep.
    static void StartClock(int c)
    {
        MakeKnobRow(c, 6);
        Activate(c);
    }
    // Waits until clock row c has sampled n more times.
    static bool ClockTicks(int c, long n)
    {
        long first = -1;
        if (!Within(8s, [&] { return (first = Samples(c)) >= 0; }))
            return false;
        return Within(std::chrono::milliseconds(8000 + 1500 * n), [&] { return Samples(c) >= first + n; });
    }

    static TrapDaemon* s_trapd;
    static AgentProcess* s_agent;
};

TrapDaemon* GenalarmE2e::s_trapd = nullptr;
AgentProcess* GenalarmE2e::s_agent = nullptr;

TEST_F(GenalarmE2e, PatternTextsAndRowRules)
{
    ASSERT_EQ(Set(C(kGa, 2, 50) + " i 5").exitCode, 0);
    struct {
        const char* text;
        bool ok;
    } cases[] = {
        {".", false},
        {"*", false},
        {".?.1", false},
        {".1.?3", false},
        {".1.3.6.1.2.1.2.2.1.10.?", true},
        {".1.3.6.1.2.1.2.2.1.?.1", true},
        {".1.3.6.1.2.1.25.*", true},
        {".1.3.6.1.2.1.1.3.0", true},
    };
    for (const auto& c : cases) {
        auto r = Set(C(kGa, 4, 50) + " s " + kxe2e::ShellQuote(c.text));
        EXPECT_EQ(r.exitCode == 0, c.ok) << c.text << ": " << r.err;
        if (!c.ok) {
            EXPECT_NE(r.err.find("inconsistentValue"), std::string::npos) << c.text << ": " << r.err;
        }
    }
    EXPECT_EQ(Get(C(kGa, 4, 50)), "\".1.3.6.1.2.1.1.3.0\"");
    EXPECT_EQ(Get(C(kGa, 2, 50)), "2");   // notInService: ready

    // risingOrFalling needs hysteresis; mode 1 turns a startup of 4 into 1
    ASSERT_EQ(Set(C(kGa, 8, 50) + " i 3 " + C(kGa, 9, 50) + " i 2").exitCode, 0);
    EXPECT_EQ(Get(C(kGa, 2, 50)), "3");
    ASSERT_EQ(Set(C(kGa, 8, 50) + " i 4").exitCode, 0);
    ASSERT_EQ(Set(C(kGa, 9, 50) + " i 1").exitCode, 0);
    EXPECT_EQ(Get(C(kGa, 8, 50)), "1");
    // an event that does not exist
    EXPECT_NE(Set(C(kGa, 14, 50) + " i 77").err.find("inconsistentValue"), std::string::npos);

    // while active: the interval is refused, a description is accepted
    Activate(50);
    EXPECT_NE(Set(C(kGa, 6, 50) + " i 5").exitCode, 0);
    EXPECT_EQ(Set(C(kGa, 18, 50) + " s \"new rise\"").exitCode, 0);
    EXPECT_EQ(Get(C(kGa, 18, 50)), "\"new rise\"");
    ASSERT_EQ(Set(C(kGa, 2, 50) + " i 6").exitCode, 0);
}

TEST_F(GenalarmE2e, BindingRowsFollowTheCountColumn)
{
    ASSERT_EQ(Set(C(kGa, 2, 12) + " i 5 " + C(kGa, 4, 12) + " s .1.3.6.1.2.1.1.3.0").exitCode, 0);
    ASSERT_EQ(Set(C(kGa, 20, 12) + " i 2").exitCode, 0);
    ASSERT_EQ(Set(C(kGa, 20, 12) + " i 4").exitCode, 0);
    EXPECT_EQ(Walk(kVb + ".2.12").size(), 4u);
    ASSERT_EQ(Set(kVb + ".2.12.1 s .1.3.6.1.2.1.1.5.0").exitCode, 0);
    ASSERT_EQ(Set(C(kGa, 20, 12) + " i 1").exitCode, 0);
    EXPECT_EQ(Walk(kVb + ".2.12"), (std::vector<std::string>{kVb + ".2.12.1 = STRING: \".1.3.6.1.2.1.1.5.0\""}));
    // refused specifications, and no binding row made by SET
    for (const char* text : {".1.3.6.1.2.1.2.2.1.2.*[0]", "!x", "", ".1.3."}) {
        auto r = Set(kVb + ".2.12.1 s " + kxe2e::ShellQuote(text));
        EXPECT_NE(r.err.find("inconsistentValue"), std::string::npos) << text << ": " << r.err;
    }
    EXPECT_NE(Set(kVb + ".2.12.5 s !").exitCode, 0);
    EXPECT_EQ(Get(kVb + ".2.12.1"), "\".1.3.6.1.2.1.1.5.0\"");

    // a row whose bindings are partly unset (kept for the restart below)
    ASSERT_EQ(Set(C(kGa, 2, 13) + " i 5 " + C(kGa, 4, 13) + " s .1.3.6.1.2.1.1.3.0 " + C(kGa, 20, 13) + " i 3")
                  .exitCode,
              0);
    ASSERT_EQ(Set(kVb + ".2.13.2 s !").exitCode, 0);
}

// Column 20 asks for no more bindings than one trap datagram carries; a push
// row at that bound sends its whole trap every second, and GETs one after
// the other meanwhile never wait long for the core thread.
TEST_F(GenalarmE2e, BindingCountStopsAtWhatATrapCarries)
{
    MakeKnobRow(70, 6);
    auto r = Set(C(kGa, 20, 70) + " i 8774");
    EXPECT_NE(r.err.find("wrongValue"), std::string::npos) << r.err;
    ASSERT_EQ(Set(C(kGa, 20, 70) + " i 8773").exitCode, 0);
    Activate(70);
    ASSERT_TRUE(Reaches(70, 37, 1, 20s));
    const size_t first = Count(70, 37);
    long long worstMs = 0;
    int gets = 0;
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (Count(70, 37) < first + 3 && std::chrono::steady_clock::now() < end) {
        for (int i = 0; i < 200; ++i) {
            const auto t0 = std::chrono::steady_clock::now();
            ASSERT_TRUE(kxe2e::ProbeSnmp(s_agent->port(), "public", 10s));
            worstMs = std::max<long long>(worstMs, std::chrono::duration_cast<std::chrono::milliseconds>(
                                                       std::chrono::steady_clock::now() - t0)
                                                       .count());
            ++gets;
        }
    }
    ASSERT_GE(Count(70, 37), first + 3) << s_trapd->log();
    EXPECT_LT(worstMs, 1000) << gets << " GETs";
    // whole: the row's own bindings, every extra one and the enterprise last
    const std::string trap = Traps(70, 37).back();
    EXPECT_EQ(kxe2e::Count(trap, ".0.0 = NULL"), 8773u);
    EXPECT_NE(trap.find(C(kGa, 25, 70) + " = "), std::string::npos);
    EXPECT_NE(trap.find(".1.3.6.1.6.3.1.1.4.3.0 = OID: .1.3.6.1.4.1.1977"), std::string::npos);
    EXPECT_EQ(Get(C(kGa, 20, 70)), "8773");
    ASSERT_EQ(Set(C(kGa, 2, 70) + " i 6").exitCode, 0);
}

TEST_F(GenalarmE2e, DependencyCyclesStayNotReady)
{
    ASSERT_EQ(Set(C(kGa, 2, 40) + " i 5 " + C(kGa, 4, 40) + " s " + C(kGa, 26, 41)).exitCode, 0);
    ASSERT_EQ(Set(C(kGa, 2, 41) + " i 5 " + C(kGa, 4, 41) + " s " + C(kGa, 26, 40)).exitCode, 0);
    EXPECT_EQ(Get(C(kGa, 2, 40)), "3");
    EXPECT_EQ(Get(C(kGa, 2, 41)), "3");
    EXPECT_NE(Set(C(kGa, 2, 40) + " i 1").exitCode, 0);
    EXPECT_TRUE(s_agent->waitForLog("Cyclic dependency found in genalarm row"));
    // a row naming a row that is ready by the chain rule is ready
    ASSERT_EQ(Set(C(kGa, 2, 42) + " i 5 " + C(kGa, 4, 42) + " s " + C(kGa, 26, 12)).exitCode, 0);
    EXPECT_EQ(Get(C(kGa, 2, 42)), "2");
    for (int c : {40, 41, 42})
        ASSERT_EQ(Set(C(kGa, 2, c) + " i 6").exitCode, 0);
}

TEST_F(GenalarmE2e, EachModeGivesItsEventSequence)
{
    SetKnob(0);
    for (int mode = 1; mode <= 6; ++mode)
        MakeKnobRow(mode, mode);
    ASSERT_EQ(Set(C(kGa, 21, 5) + " i 12").exitCode, 0);
    // the push row carries two extra bindings and a description with references
    ASSERT_EQ(Set(C(kGa, 20, 6) + " i 2 " + C(kGa, 25, 6) + " s " +
                  kxe2e::ShellQuote("value $6 of $$1 $13 $ 5"))
                  .exitCode,
              0);
    ASSERT_EQ(Set(kVb + ".2.6.1 s ! " + kVb + ".2.6.2 s " + kKnob).exitCode, 0);
    for (int mode = 1; mode <= 6; ++mode)
        Activate(mode);

    // 0: below F. Falling continuous falls on every sample, push pushes.
    ASSERT_TRUE(Reaches(4, 35, 2));
    ASSERT_TRUE(Reaches(6, 37, 1));
    EXPECT_EQ(Count(1, 35) + Count(2, 35) + Count(3, 35), 0u);

    SetKnob(12);
    ASSERT_TRUE(Reaches(2, 34, 3));                     // rising continuous: every sample
    ASSERT_TRUE(Reaches(5, 36, 1));                     // match
    ASSERT_TRUE(Reaches(1, 34, 1));
    ASSERT_TRUE(Reaches(3, 34, 1));
    ASSERT_TRUE(Reaches(4, 34, 1));                     // falling continuous rises once
    const size_t clock = Count(2, 34);
    ASSERT_TRUE(Reaches(2, 34, clock + 2));             // two more samples of every row
    EXPECT_EQ(Count(1, 34), 1u);                        // hysteresis and single edge: once
    EXPECT_EQ(Count(3, 34), 1u);
    EXPECT_EQ(Count(4, 34), 1u);
    EXPECT_EQ(Count(2, 35), 0u);

    SetKnob(3);
    ASSERT_TRUE(Reaches(1, 35, 1));
    ASSERT_TRUE(Reaches(2, 35, 1));
    ASSERT_TRUE(Reaches(3, 35, 1));
    const size_t falls = Count(4, 35);
    ASSERT_TRUE(Reaches(4, 35, falls + 2));             // falling continuous: every sample
    EXPECT_EQ(Count(1, 35), 1u);
    EXPECT_EQ(Count(2, 35), 1u);                        // rising continuous falls once
    EXPECT_EQ(Count(3, 35), 1u);

    SetKnob(12);
    ASSERT_TRUE(Reaches(1, 34, 2));                     // hysteresis rises again

    // a rising trap: the ten bindings of the row between sysUpTime and
    // snmpTrapOID and the trailing snmpTrapEnterprise
    const std::string rise = Traps(1, 34).front();
    EXPECT_EQ(kxe2e::Count(rise, " = "), 13u) << rise;
    EXPECT_NE(rise.find(C(kGa, 4, 1) + " = STRING: \"" + kKnob + "\""), std::string::npos) << rise;
    EXPECT_NE(rise.find(kData + ".1.1.10" + kKnob + " = OID: " + kKnob), std::string::npos) << rise;
    EXPECT_NE(rise.find(kData + ".2.1.10" + kKnob + " = INTEGER: 12"), std::string::npos) << rise;
    EXPECT_NE(rise.find(C(kGa, 10, 1) + " = INTEGER: 10"), std::string::npos) << rise;
    EXPECT_NE(rise.find(C(kGa, 18, 1) + " = STRING: \"genAlarm rising event\""), std::string::npos) << rise;
    EXPECT_NE(Traps(1, 35).front().find(C(kGa, 11, 1) + " = INTEGER: 5"), std::string::npos);
    EXPECT_NE(Traps(5, 36).front().find(C(kGa, 21, 5) + " = INTEGER: 12"), std::string::npos);

    // push: 10 + 2 bindings, references expanded
    std::string push;
    ASSERT_TRUE(Within(8s, [&] {
        for (const std::string& t : Traps(6, 37))
            if (t.find(kData + ".2.6.10" + kKnob + " = INTEGER: 12") != std::string::npos)
                push = t;
        return !push.empty();
    }));
    EXPECT_EQ(kxe2e::Count(push, " = "), 15u) << push;
    EXPECT_NE(push.find(C(kGa, 25, 6) + " = STRING: \"value INTEGER: 12 of $1 $13 $ 5\""), std::string::npos)
        << push;
    EXPECT_NE(push.find(kData + ".5.6.10" + kKnob + " = Counter64: 12"), std::string::npos) << push;
    EXPECT_NE(push.find(kKnob + " = INTEGER: 12"), std::string::npos) << push;
    // the data rows count their events
    EXPECT_NE(Get(kData + ".3.1.10" + kKnob), "0");
}

TEST_F(GenalarmE2e, HugeIntervalsAreNotShortened)
{
    // 2147483647 s in hundredths overflows 32 bits; clamped it stays long
    StartClock(52);
    MakeKnobRow(51, 6, C(kGa, 6, 51) + " i 2147483647");
    Activate(51);
    EXPECT_EQ(Get(C(kGa, 6, 51)), "2147483647");
    // rows of one second have sampled three times meanwhile; this one never
    ASSERT_TRUE(ClockTicks(52, 3));
    EXPECT_EQ(Count(51, 37), 0u);
    EXPECT_TRUE(Walk(kData + ".1.51").empty());
    ASSERT_EQ(Set(C(kGa, 2, 51) + " i 6").exitCode, 0);
    ASSERT_EQ(Set(C(kGa, 2, 52) + " i 6").exitCode, 0);
}

TEST_F(GenalarmE2e, DataControlStopsAndRestartsSampling)
{
    StartClock(52);
    ASSERT_EQ(Set(C(kGa, 27, 6) + " i 2").exitCode, 0);
    // Passes run on the agent's one thread, so none is under way once the
    // SET has been answered: the row's own count stops there.
    const long stopped = Samples(6);
    ASSERT_GT(stopped, 0);
    ASSERT_TRUE(ClockTicks(52, 3));
    EXPECT_EQ(Samples(6), stopped);
    EXPECT_EQ(Get(C(kGa, 2, 6)), "1");   // still active, data rows kept
    EXPECT_EQ(Walk(kData + ".1.6").size(), 1u);
    ASSERT_EQ(Set(C(kGa, 27, 6) + " i 1").exitCode, 0);
    EXPECT_TRUE(Within(8s, [&] { return Samples(6) >= stopped + 2; }));
    ASSERT_EQ(Set(C(kGa, 2, 52) + " i 6").exitCode, 0);
}

TEST_F(GenalarmE2e, WildcardRowsFollowTheirInstances)
{
    // one data row per interface
    ASSERT_EQ(Set(C(kGa, 2, 10) + " i 5 " + C(kGa, 4, 10) + " s .1.3.6.1.2.1.2.2.1.10.? " + C(kGa, 6, 10) +
                  " i 1 " + C(kGa, 7, 10) + " i 2")
                  .exitCode,
              0);
    Activate(10);
    // (the host's interfaces may come and go meanwhile: compared each time)
    size_t interfaces = 0;
    EXPECT_TRUE(Within(5s, [&] {
        interfaces = Walk(".1.3.6.1.2.1.2.2.1.1").size();
        return interfaces >= 1 && Walk(kData + ".1.10").size() == interfaces;
    })) << interfaces;
    EXPECT_NE(Walk(kData + ".1.10").front().find("OID: .1.3.6.1.2.1.2.2.1.10."), std::string::npos);

    // one per event row; a destroyed event loses its data row
    ASSERT_EQ(Set(C(kGa, 2, 11) + " i 5 " + C(kGa, 4, 11) + " s " + kEvent + ".3.? " + C(kGa, 6, 11) + " i 1")
                  .exitCode,
              0);
    Activate(11);
    EXPECT_TRUE(Within(5s, [&] { return Walk(kData + ".1.11").size() == 5u; }));
    ASSERT_EQ(Set(C(kEvent, 7, 21) + " i 4").exitCode, 0);
    EXPECT_TRUE(Within(5s, [&] { return Walk(kData + ".1.11").size() == 4u; }));
    EXPECT_EQ(Get(kData + ".1.11.11" + kEvent + ".3.21").find("No Such"), 0u);
    // deactivation drops the rows
    ASSERT_EQ(Set(C(kGa, 2, 11) + " i 2").exitCode, 0);
    EXPECT_TRUE(Walk(kData + ".1.11").empty());
    ASSERT_EQ(Set(C(kGa, 2, 11) + " i 6").exitCode, 0);
}

TEST_F(GenalarmE2e, WholeMibPatternKeepsTheAgentAnswering)
{
    // 300 event rows under creation: over 2000 instances more to walk
    auto eventRows = [&](int status) {
        for (int first = 100; first < 400; first += 50) {
            std::string args;
            for (int e = first; e < first + 50; ++e)
                args += C(kEvent, 7, e) + " i " + std::to_string(status) + " ";
            ASSERT_EQ(Set(args).exitCode, 0);
        }
    };
    eventRows(2);
    ASSERT_EQ(Set(C(kGa, 2, 60) + " i 5 " + C(kGa, 4, 60) + " s .1.* " + C(kGa, 6, 60) + " i 1").exitCode, 0);
    Activate(60);
    auto dataRows = [&] {
        return kxe2e::Count(s_agent->run("snmpbulkwalk -v2c -c public -On {agent} " + kData + ".1.60").out, "OID:");
    };
    // a pass stops at its budget and says so once; the next ones go on from there
    const std::string line = "genalarm row 60: a sampling pass stopped at its budget";
    EXPECT_TRUE(s_agent->waitForLog(line, 10s));
    EXPECT_TRUE(Within(20s, [&] { return dataRows() > 2100; }));
    for (int i = 0; i < 10; ++i) {
        auto t0 = std::chrono::steady_clock::now();
        auto r = s_agent->run("snmpget -v2c -c public -r 0 -t 1 -On {agent} .1.3.6.1.2.1.1.3.0");
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
        std::this_thread::sleep_for(200ms);
    }
    EXPECT_EQ(kxe2e::Count(s_agent->log(), line), 1u);
    ASSERT_EQ(Set(C(kGa, 2, 60) + " i 6").exitCode, 0);
    EXPECT_TRUE(Walk(kData + ".1.60").empty());
    eventRows(4);
}

TEST_F(GenalarmE2e, InstancesTooLongForADataRowAreSkipped)
{
    // dcpulse's .8 has one instance 128 sub-identifiers long
    StartClock(52);
    ASSERT_EQ(Set(C(kGa, 2, 61) + " i 5 " + C(kGa, 4, 61) + " s .1.3.6.1.4.1.1977.97.8.* " + C(kGa, 6, 61) +
                  " i 1")
                  .exitCode,
              0);
    Activate(61);
    const std::string line = "genalarm row 61: instance .1.3.6.1.4.1.1977.97.8.1.1";
    EXPECT_TRUE(s_agent->waitForLog(line, 5s));
    // one line however many passes skip it
    ASSERT_TRUE(Within(5s, [&] { return Get(C(kGa, 26, 61)) == "0" && Walk(kData + ".1.61").empty(); }));
    // rows of one second have sampled twice more meanwhile
    ASSERT_TRUE(ClockTicks(52, 2));
    EXPECT_EQ(kxe2e::Count(s_agent->log(), line), 1u);
    EXPECT_TRUE(Walk(kData + ".1.61").empty());
    ASSERT_EQ(Set(C(kGa, 2, 61) + " i 6").exitCode, 0);
    ASSERT_EQ(Set(C(kGa, 2, 52) + " i 6").exitCode, 0);
}

TEST_F(GenalarmE2e, RowsAndBindingsSurviveASaveAndRestart)
{
    ASSERT_EQ(s_agent->stop(), 0);
    ASSERT_TRUE(s_agent->start()) << s_agent->log();
    for (int c = 1; c <= 6; ++c)
        EXPECT_EQ(Get(C(kGa, 2, c)), "1") << c;
    EXPECT_EQ(Get(C(kGa, 9, 4)), "4");
    EXPECT_EQ(Get(C(kGa, 21, 5)), "12");
    EXPECT_EQ(Get(C(kGa, 20, 6)), "2");
    EXPECT_EQ(Get(kVb + ".2.6.1"), "\"!\"");
    EXPECT_EQ(Get(kVb + ".2.6.2"), "\"" + kKnob + "\"");
    EXPECT_EQ(Get(C(kGa, 25, 6)), "\"value $6 of $$1 $13 $ 5\"");
    EXPECT_EQ(Get(C(kGa, 2, 12)), "2");
    EXPECT_EQ(Walk(kVb + ".2.12"), (std::vector<std::string>{kVb + ".2.12.1 = STRING: \".1.3.6.1.2.1.1.5.0\""}));
    EXPECT_EQ(Walk(kVb + ".2.13"), (std::vector<std::string>{kVb + ".2.13.1 = \"\"", kVb + ".2.13.2 = STRING: \"!\"",
                                                          kVb + ".2.13.3 = \"\""}));
    // and sample again
    const size_t pushes = Count(6, 37);
    EXPECT_TRUE(Reaches(6, 37, pushes + 2));
    // unset bindings go out as zeroDotZero without a value
    ASSERT_EQ(Set(C(kGa, 14, 13) + " i 1 " + C(kGa, 6, 13) + " i 1").exitCode, 0);
    Activate(13);
    ASSERT_TRUE(Reaches(13, 34, 1));
    const std::string trap = Traps(13, 34).front();
    EXPECT_EQ(kxe2e::Count(trap, ".0.0 = NULL"), 2u) << trap;
    EXPECT_EQ(kxe2e::Count(trap, " = "), 16u) << trap;
}

}  // namespace
