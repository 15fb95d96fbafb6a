// datactrl-module as a manager sees it: rows made with snmpset switch the
// data-control column (27) of genalarm rows when events are pulsed through
// agentinfo's event scalar or through the dcpulse test plug-in (which
// pulses with bindings of the test's choice and offers a sink that accepts
// a SET of any instance). The cases share one agent and run in order.
#include "agent_process.h"
#include "text.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using kxe2e::AgentProcess;

namespace {

const std::string kEvent = ".1.3.6.1.2.1.16.9.1.1";
const std::string kDc = ".1.3.6.1.4.1.1977.1.4.1";
const std::string kGa = ".1.3.6.1.4.1.1977.25.1.1";
const std::string kAgentPulse = ".1.3.6.1.4.1.1977.1.3.3.0";
const std::string kPulse = ".1.3.6.1.4.1.1977.97.1.0";
const std::string kBind1 = ".1.3.6.1.4.1.1977.97.2.0";
const std::string kSink = ".1.3.6.1.4.1.1977.97.4";
const std::string kSinkOid = ".1.3.6.1.4.1.1977.97.5.0";
const std::string kSinkCount = ".1.3.6.1.4.1.1977.97.7.0";

std::string C(const std::string& entry, int column, int index)
{
    return entry + "." + std::to_string(column) + "." + std::to_string(index);
}

class DatactrlE2e : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_agent = new AgentProcess(std::vector<std::string>{"Modules=rmonc,genalarm,datactrl,dcpulse,agentinfo",
                                                            "WriteCommunity=private"});
        ASSERT_TRUE(s_agent->start()) << s_agent->log();
        for (int e = 5; e <= 12; ++e)
            MakeEvent(e);
        // four genalarm rows whose column 27 the rows switch; they never sample here
        for (int a = 1; a <= 4; ++a) {
            std::string i = std::to_string(a);
            ASSERT_EQ(Set(C(kGa, 2, a) + " i 5 " + C(kGa, 4, a) + " s .1.3.6.1.4.1.1977.97.6.0 " + C(kGa, 6, a) +
                          " i 3600")
                          .exitCode,
                      0);
            ASSERT_EQ(Set(C(kGa, 2, a) + " i 1").exitCode, 0);
        }
    }
    static void TearDownTestSuite()
    {
        delete s_agent;
        s_agent = nullptr;
    }

    static void MakeEvent(int e)
    {
        auto r = Set(C(kEvent, 7, e) + " i 2 " + C(kEvent, 3, e) + " i 1");
        ASSERT_EQ(r.exitCode, 0) << r.err;
        ASSERT_EQ(Set(C(kEvent, 7, e) + " i 1").exitCode, 0);
    }
    static kxe2e::RunResult Set(const std::string& args)
    {
        return s_agent->run("snmpset -v2c -c private -On {agent} " + args);
    }
    static std::string Get(const std::string& oid)
    {
        auto r = s_agent->run("snmpget -v2c -c public -On -Oqv {agent} " + oid);
        return kxe2e::Trim(r.out);
    }
    // polls every 50 ms until pred holds or the deadline passes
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
    static bool Becomes(const std::string& oid, const std::string& value, std::chrono::milliseconds limit = 5s)
    {
        return Within(limit, [&] { return Get(oid) == value; });
    }
    static void Pulse(int e) { ASSERT_EQ(Set(kPulse + " i " + std::to_string(e)).exitCode, 0); }
    // a row of object, on and off events and optional extra "col type value" bindings, activated
    static void MakeRow(int index, const std::string& object, int on, int off, const std::string& extra = "")
    {
        auto r = Set(C(kDc, 10, index) + " i 5 " + C(kDc, 2, index) + " o " + object + " " + C(kDc, 3, index) +
                     " i " + std::to_string(on) + " " + C(kDc, 4, index) + " i " + std::to_string(off) + " " + extra);
        ASSERT_EQ(r.exitCode, 0) << r.err;
        r = Set(C(kDc, 10, index) + " i 1");
        ASSERT_EQ(r.exitCode, 0) << r.err;
    }

    static AgentProcess* s_agent;
};

AgentProcess* DatactrlE2e::s_agent = nullptr;

TEST_F(DatactrlE2e, OnAndOffEventsSwitchTheObjectAndCount)
{
    MakeRow(1, C(kGa, 27, 1), 5, 6);
    ASSERT_EQ(Set(kAgentPulse + " i 6").exitCode, 0);
    EXPECT_TRUE(Becomes(C(kGa, 27, 1), "2"));
    EXPECT_TRUE(Becomes(C(kDc, 8, 1), "1"));
    ASSERT_EQ(Set(kAgentPulse + " i 5").exitCode, 0);
    EXPECT_TRUE(Becomes(C(kGa, 27, 1), "1"));
    EXPECT_TRUE(Becomes(C(kDc, 8, 1), "2"));
    EXPECT_NE(Get(C(kDc, 7, 1)), "0");
    // the row's settings cannot change while it is active
    EXPECT_NE(Set(C(kDc, 3, 1) + " i 7").exitCode, 0);
    // counters are read-only
    EXPECT_NE(Set(C(kDc, 8, 1) + " c 9").exitCode, 0);
}

TEST_F(DatactrlE2e, RegexFilterSetsTheMatchingInstancesOnly)
{
    MakeRow(2, C(kGa, 27, 0), 7, 8, C(kDc, 11, 2) + " s \"^(1|3)$\"");
    Pulse(8);
    EXPECT_TRUE(Becomes(C(kDc, 8, 2), "1"));
    EXPECT_EQ(Get(C(kGa, 27, 1)), "2");
    EXPECT_EQ(Get(C(kGa, 27, 2)), "1");
    EXPECT_EQ(Get(C(kGa, 27, 3)), "2");
    EXPECT_EQ(Get(C(kGa, 27, 4)), "1");
    Pulse(7);
    EXPECT_TRUE(Becomes(C(kDc, 8, 2), "2"));
    EXPECT_EQ(Get(C(kGa, 27, 3)), "1");
    // a pattern that does not compile is refused
    ASSERT_EQ(Set(C(kDc, 10, 2) + " i 2").exitCode, 0);
    auto r = Set(C(kDc, 11, 2) + " s \"(1\"");
    EXPECT_NE(r.err.find("wrongValue"), std::string::npos) << r.err;
    EXPECT_EQ(Get(C(kDc, 11, 2)), "\"^(1|3)$\"");
    ASSERT_EQ(Set(C(kDc, 10, 2) + " i 6").exitCode, 0);
}

TEST_F(DatactrlE2e, VarbindFiltersAppendSubIdentifiersOfTheBinding)
{
    // a first binding of 14 sub-identifiers, 21.22.23.24 at positions 11 to 14
    ASSERT_EQ(Set(kBind1 + " o .1.3.6.1.4.1.1977.96.2.0.21.22.23.24").exitCode, 0);
    MakeRow(3, kSink, 9, 0, C(kDc, 11, 3) + " s 1,12,+ " + C(kDc, 12, 3) + " i 2");
    Pulse(9);
    EXPECT_TRUE(Becomes(kSinkCount, "1"));
    EXPECT_EQ(Get(kSinkOid), kSink + ".22.23.24");
    EXPECT_EQ(Get(".1.3.6.1.4.1.1977.97.6.0"), "1");

    ASSERT_EQ(Set(C(kDc, 10, 3) + " i 2").exitCode, 0);
    ASSERT_EQ(Set(C(kDc, 11, 3) + " s 1,3,2").exitCode, 0);
    ASSERT_EQ(Set(C(kDc, 10, 3) + " i 1").exitCode, 0);
    Pulse(9);
    EXPECT_TRUE(Becomes(kSinkCount, "2"));
    EXPECT_EQ(Get(kSinkOid), kSink + ".6.1");

    // a filter that does not parse is refused in this mode
    ASSERT_EQ(Set(C(kDc, 10, 3) + " i 2").exitCode, 0);
    auto r = Set(C(kDc, 11, 3) + " s 1,3,x");
    EXPECT_NE(r.err.find("wrongValue"), std::string::npos) << r.err;
    ASSERT_EQ(Set(C(kDc, 10, 3) + " i 6").exitCode, 0);
}

TEST_F(DatactrlE2e, ChainsSwitchTheNextRowTheWayTheFirstWent)
{
    // B (5) switches alarm 4 only as part of A's (4) chain
    MakeRow(5, C(kGa, 27, 4), 0, 0);
    MakeRow(4, C(kGa, 27, 2), 10, 11, C(kDc, 6, 4) + " i 5");
    Pulse(11);
    EXPECT_TRUE(Becomes(C(kGa, 27, 2), "2"));
    EXPECT_TRUE(Becomes(C(kGa, 27, 4), "2"));
    Pulse(10);
    EXPECT_TRUE(Becomes(C(kGa, 27, 4), "1"));

    // with a delay of 500 ticks B follows five seconds later, either way
    ASSERT_EQ(Set(C(kDc, 10, 4) + " i 2").exitCode, 0);
    ASSERT_EQ(Set(C(kDc, 5, 4) + " t 500").exitCode, 0);
    ASSERT_EQ(Set(C(kDc, 10, 4) + " i 1").exitCode, 0);
    Pulse(11);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(Becomes(C(kGa, 27, 2), "2"));
    EXPECT_EQ(Get(C(kGa, 27, 4)), "1");
    EXPECT_TRUE(Becomes(C(kGa, 27, 4), "2", 10s));
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 4500ms);
    Pulse(10);
    EXPECT_TRUE(Becomes(C(kGa, 27, 2), "1"));
    EXPECT_EQ(Get(C(kGa, 27, 4)), "2");
    EXPECT_TRUE(Becomes(C(kGa, 27, 4), "1", 10s));
}

TEST_F(DatactrlE2e, BadSettingsAreRefused)
{
    struct {
        std::string args;
        std::string error;
    } cases[] = {
        {C(kDc, 10, 30) + " i 5 " + C(kDc, 6, 30) + " i 30", "wrongValue"},
        {C(kDc, 10, 30) + " i 5 " + C(kDc, 2, 30) + " o .1.3.6.1.6.3.15.1.2.2.1.3.1", "wrongValue"},
        {C(kDc, 10, 30) + " i 4 " + C(kDc, 3, 30) + " i 5 " + C(kDc, 4, 30) + " i 5", "inconsistentValue"},
        {C(kDc, 10, 30) + " i 4 " + C(kDc, 3, 30) + " i 77", "inconsistentValue"},
    };
    for (const auto& c : cases) {
        auto r = Set(c.args);
        EXPECT_NE(r.exitCode, 0) << c.args;
        EXPECT_NE(r.err.find(c.error), std::string::npos) << c.args << ": " << r.err;
    }
    EXPECT_EQ(Get(C(kDc, 10, 30)).find("No Such"), 0u);

    // a two-row cycle
    ASSERT_EQ(Set(C(kDc, 10, 31) + " i 5 " + C(kDc, 6, 31) + " i 32").exitCode, 0);
    auto r = Set(C(kDc, 10, 32) + " i 5 " + C(kDc, 6, 32) + " i 31");
    EXPECT_NE(r.err.find("inconsistentValue"), std::string::npos) << r.err;
    ASSERT_EQ(Set(C(kDc, 10, 31) + " i 6").exitCode, 0);
}

TEST_F(DatactrlE2e, RowWhoseEventIsDestroyedStopsActing)
{
    MakeRow(6, C(kGa, 27, 3), 12, 8);
    Pulse(8);
    EXPECT_TRUE(Becomes(C(kDc, 8, 6), "1"));
    ASSERT_EQ(Set(C(kEvent, 7, 12) + " i 4").exitCode, 0);
    // A marker row on event 11: actions are applied in the order of their
    // pulses, so once the marker's has been, pulse 12 alone has drained.
    MakeRow(7, kSink + ".1", 11, 0);
    const int sunk = std::stoi(Get(kSinkCount));
    Pulse(12);
    Pulse(11);
    ASSERT_TRUE(Becomes(kSinkCount, std::to_string(sunk + 1)));
    EXPECT_EQ(Get(C(kDc, 8, 6)), "1");
    EXPECT_EQ(Get(C(kGa, 27, 3)), "2");
    // the off event still acts
    Pulse(8);
    EXPECT_TRUE(Becomes(C(kDc, 8, 6), "2"));
    EXPECT_EQ(Get(C(kGa, 27, 3)), "2");
    MakeEvent(12);
    ASSERT_EQ(Set(C(kDc, 10, 7) + " i 6").exitCode, 0);
    ASSERT_EQ(Set(C(kDc, 10, 6) + " i 6").exitCode, 0);
}

TEST_F(DatactrlE2e, RowsSurviveASaveAndRestart)
{
    MakeRow(20, C(kGa, 27, 1), 5, 6, C(kDc, 11, 20) + " s \"^1$\" " + C(kDc, 6, 20) + " i 21 " + C(kDc, 5, 20) + " t 7");
    MakeRow(21, kSink, 9, 0, C(kDc, 11, 21) + " s 1,12,+ " + C(kDc, 12, 21) + " i 2");
    ASSERT_EQ(s_agent->stop(), 0);
    // saved with the rights of the write community that made them
    const std::string saved = kxe2e::ReadFile(s_agent->configDir() + "/agent.save");
    for (const char* made : {"datactrl create index=20 ", "datactrl create index=21 "}) {
        const size_t at = saved.find(made);
        ASSERT_NE(at, std::string::npos) << made << "\n" << saved;
        EXPECT_NE(saved.substr(at, saved.find('\n', at) - at).find("authority=\"community\""), std::string::npos)
            << saved;
    }
    ASSERT_TRUE(s_agent->start()) << s_agent->log();
    EXPECT_EQ(Get(C(kDc, 10, 20)), "1");
    EXPECT_EQ(Get(C(kDc, 2, 20)), C(kGa, 27, 1));
    EXPECT_EQ(Get(C(kDc, 11, 20)), "\"^1$\"");
    EXPECT_EQ(Get(C(kDc, 6, 20)), "21");
    EXPECT_EQ(Get(C(kDc, 10, 21)), "1");
    EXPECT_EQ(Get(C(kDc, 12, 21)), "2");
    EXPECT_EQ(Get(C(kDc, 11, 21)), "\"1,12,+\"");
    // and they act: the restored events reach them
    ASSERT_EQ(Set(kAgentPulse + " i 6").exitCode, 0);
    EXPECT_TRUE(Becomes(C(kDc, 8, 20), "1"));
}

}  // namespace
