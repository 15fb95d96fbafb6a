// availability-module as a manager sees it: TCP tests against listeners this
// program opens on 127.0.0.1 and a closed port, ICMP echo to 127.0.0.1,
// status and history rows, the flush scalar, the failure and result-change
// traps received by snmptrapd, data control switched by events, refused
// values, and a close while a probe hangs. The cases share one agent and run
// in order; a last case runs hundreds of rows on a second agent.
#include "agent_process.h"
#include "text.h"
#include "trap_daemon.h"

#include <kx_listen.h>
#include <kx_skip.h>
#include <kx_wait.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using kxe2e::AgentProcess;
using kxe2e::TrapDaemon;

namespace {

const std::string kEvent = ".1.3.6.1.2.1.16.9.1.1";
const std::string kCtl = ".1.3.6.1.4.1.1977.6.1.1";
const std::string kStatus = ".1.3.6.1.4.1.1977.6.2.1";
const std::string kHist = ".1.3.6.1.4.1.1977.6.3.1";
const std::string kFlush = ".1.3.6.1.4.1.1977.6.98.0";
const std::string kPulse = ".1.3.6.1.4.1.1977.96.1.0";
const std::string kTrapOid = ".1.3.6.1.6.3.1.1.4.1.0 = OID: .1.3.6.1.4.1.1977.0.";

std::string C(const std::string& entry, int column, int index)
{
    return entry + "." + std::to_string(column) + "." + std::to_string(index);
}

class AvailabilityE2e : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_trapd = new TrapDaemon();
        ASSERT_TRUE(s_trapd->ready());
        s_agent = new AgentProcess(std::vector<std::string>{
            "Modules=rmonc,rmonctest,availability", "WriteCommunity=private",
            "TrapDestination=127.0.0.1:" + std::to_string(s_trapd->port()) + " public v2c"});
        ASSERT_TRUE(s_agent->start()) << s_agent->log();
        // events 1-3 and 11 send traps; 12 and 13 do nothing but exist
        for (int e : {1, 2, 3, 11, 12, 13}) {
            ASSERT_EQ(Set(C(kEvent, 7, e) + " i 2 " + C(kEvent, 3, e) + " i " + (e > 11 ? "1" : "3")).exitCode, 0);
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
        return kxe2e::Trim(s_agent->run("snmpget -v2c -c public -On -Oqv -Oe {agent} " + oid).out);
    }
    static std::vector<std::string> Walk(const std::string& oid)
    {
        std::vector<std::string> out;
        for (const std::string& l : kxe2e::Lines(s_agent->run("snmpwalk -v2c -c public -On -Oq {agent} " + oid).out))
            if (l.find("No Such") == std::string::npos && l.find("No more") == std::string::npos && !l.empty())
                out.push_back(l);
        return out;
    }
    static bool Within(std::chrono::milliseconds limit, const std::function<bool()>& pred)
    {
        auto end = std::chrono::steady_clock::now() + limit;
        while (!pred()) {
            if (std::chrono::steady_clock::now() > end)
                return false;
            std::this_thread::sleep_for(100ms);
        }
        return true;
    }
    // Row r created and waiting, with the given settings.
    static void Make(int r, const std::string& settings)
    {
        auto res = Set(C(kCtl, 16, r) + " i 5 " + settings);
        ASSERT_EQ(res.exitCode, 0) << res.err;
    }
    static void Activate(int r)
    {
        auto res = Set(C(kCtl, 16, r) + " i 1");
        ASSERT_EQ(res.exitCode, 0) << res.err;
    }
    static std::string Tcp(int r, uint16_t port, int sample)
    {
        return C(kCtl, 2, r) + " a 127.0.0.1 " + C(kCtl, 3, r) + " i " + std::to_string(port) + " " + C(kCtl, 4, r) +
               " i 1 " + C(kCtl, 5, r) + " i " + std::to_string(sample);
    }
    // True once row r has started n tests after this call: the core's timer
    // ticked for it, whatever the wall clock did.
    static bool NewTests(int r, int n, std::chrono::milliseconds limit = 10s)
    {
        std::string last = Get(C(kStatus, 1, r));
        int seen = 0;
        return Within(limit, [&] {
            std::string now = Get(C(kStatus, 1, r));
            if (now != last) {
                last = now;
                ++seen;
            }
            return seen >= n;
        });
    }
    // A row testing a closed port every second, to show that timers ran
    // while another row stayed still.
    static bool OtherTestsRan(int n)
    {
        static bool made = false;
        if (!made) {
            uint16_t closed = 0;
            static const int holder = kxtest::ClosedLoopbackPort(&closed);   // for the whole run
            EXPECT_GE(holder, 0);
            Make(20, Tcp(20, closed, 1));
            Activate(20);
            made = true;
        }
        return NewTests(20, n);
    }
    // traps of that specific number naming row r
    static size_t Traps(int specific, int r)
    {
        size_t n = 0;
        const std::string trap = kTrapOid + std::to_string(specific);
        const std::string row = C(kCtl, 2, r) + " = ";
        for (const std::string& t : s_trapd->traps()) {
            size_t at = t.find(trap);
            if (at == std::string::npos || t.find(row) == std::string::npos)
                continue;
            char next = at + trap.size() < t.size() ? t[at + trap.size()] : ' ';
            if (next < '0' || next > '9')
                ++n;
        }
        return n;
    }

    static AgentProcess* s_agent;
    static TrapDaemon* s_trapd;
};

AgentProcess* AvailabilityE2e::s_agent = nullptr;
TrapDaemon* AvailabilityE2e::s_trapd = nullptr;

TEST_F(AvailabilityE2e, TcpPassesOnListenerAndFailsOnClosedPort)
{
    uint16_t open = 0;
    int fd = kxtest::ListenLoopback(&open);
    ASSERT_GE(fd, 0);
    uint16_t closed = 0;
    int closedFd = kxtest::ClosedLoopbackPort(&closed);
    ASSERT_GE(closedFd, 0);

    Make(1, Tcp(1, open, 1));
    Make(2, Tcp(2, closed, 1));
    EXPECT_EQ(Get(C(kCtl, 16, 1)), "2");   // notInService: ready
    EXPECT_EQ(Get(C(kStatus, 2, 1)), "No Such Instance currently exists at this OID");
    Activate(1);
    Activate(2);
    EXPECT_TRUE(Within(5s, [&] { return Get(C(kStatus, 2, 1)) == "1"; })) << Get(C(kStatus, 2, 1));
    EXPECT_TRUE(Within(5s, [&] { return Get(C(kStatus, 3, 1)) == "100"; }));
    EXPECT_NE(Get(C(kStatus, 4, 1)), "-1");
    // the closed port: failed tests, no pass, no average
    ASSERT_TRUE(NewTests(2, 2));
    EXPECT_EQ(Get(C(kStatus, 2, 2)), "2");
    EXPECT_EQ(Get(C(kStatus, 3, 2)), "0");
    EXPECT_EQ(Get(C(kStatus, 4, 2)), "-1");
    EXPECT_NE(Get(C(kStatus, 1, 2)), "0");
    close(fd);
    close(closedFd);
    ASSERT_EQ(Set(C(kCtl, 16, 1) + " i 6 " + C(kCtl, 16, 2) + " i 6").exitCode, 0);
}

TEST_F(AvailabilityE2e, IcmpEchoToLoopbackPasses)
{
    int fd = socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
    KX_REQUIRE(fd >= 0, "a raw socket (root or CAP_NET_RAW)");
    close(fd);
    Make(3, C(kCtl, 2, 3) + " a 127.0.0.1 " + C(kCtl, 4, 3) + " i 2 " + C(kCtl, 5, 3) + " i 1 " + C(kCtl, 3, 3) +
                " i 0");
    Activate(3);
    EXPECT_TRUE(Within(5s, [&] { return Get(C(kStatus, 2, 3)) == "1"; })) << s_agent->log();
    ASSERT_EQ(Set(C(kCtl, 16, 3) + " i 6").exitCode, 0);
}

TEST_F(AvailabilityE2e, HistoryKeepsTheGrantedBucketsAndFlushEmptiesIt)
{
    uint16_t open = 0;
    int fd = kxtest::ListenLoopback(&open);
    Make(4, Tcp(4, open, 1) + " " + C(kCtl, 13, 4) + " i 2 " + C(kCtl, 11, 4) + " i 3");
    EXPECT_EQ(Get(C(kCtl, 12, 4)), "3");
    Activate(4);
    // four ticks of 2 s: buckets 2, 3 and 4
    ASSERT_TRUE(Within(15s, [&] { return !Get(C(kHist, 1, 4) + ".4").empty() && Get(C(kHist, 1, 4) + ".4") == "4"; }));
    auto numbers = Walk(kHist + ".1.4");
    ASSERT_GE(numbers.size(), 3u);
    EXPECT_EQ(numbers[0], C(kHist, 1, 4) + ".2 2");
    EXPECT_EQ(numbers[1], C(kHist, 1, 4) + ".3 3");
    EXPECT_EQ(numbers[2], C(kHist, 1, 4) + ".4 4");
    EXPECT_EQ(Get(C(kHist, 4, 4) + ".3"), "100");
    EXPECT_NE(Get(C(kHist, 5, 4) + ".3"), "-1");
    EXPECT_NE(Get(C(kHist, 3, 4) + ".3"), "0");
    // the bucket opened 2 s before it closed
    EXPECT_EQ(Get(C(kHist, 1, 4) + ".1"), "No Such Instance currently exists at this OID");

    ASSERT_EQ(Set(kFlush + " i 2").exitCode, 0);
    EXPECT_EQ(Get(kFlush), "1");
    auto after = Walk(kHist + ".1.4");
    // at most one bucket closed since the flush
    EXPECT_LE(after.size(), 1u);
    for (const std::string& l : after)
        EXPECT_EQ(l.find(C(kHist, 1, 4) + ".2 "), std::string::npos);
    close(fd);
    ASSERT_EQ(Set(C(kCtl, 16, 4) + " i 6").exitCode, 0);
}

TEST_F(AvailabilityE2e, StoppedAndRestartedListenerSendsTheTraps)
{
    uint16_t port = 0;
    int fd = kxtest::ListenLoopback(&port);
    Make(5, Tcp(5, port, 1) + " " + C(kCtl, 9, 5) + " i 1 " + C(kCtl, 17, 5) + " i 2 " + C(kCtl, 18, 5) + " i 3 " +
                C(kCtl, 10, 5) + " i 1");
    Activate(5);
    ASSERT_TRUE(Within(5s, [&] { return Get(C(kStatus, 2, 5)) == "1"; }));
    close(fd);
    ASSERT_TRUE(Within(8s, [&] { return Traps(26, 5) >= 1 && Traps(2, 5) >= 1; })) << s_trapd->log();
    // "ready" lets one failure trap through, then reads "fired"
    EXPECT_EQ(Get(C(kCtl, 10, 5)), "2");
    ASSERT_TRUE(NewTests(5, 2));
    EXPECT_EQ(Traps(2, 5), 1u);
    fd = kxtest::ListenLoopback(&port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(Within(8s, [&] { return Traps(25, 5) >= 1; })) << s_trapd->log();
    EXPECT_EQ(Traps(26, 5), 1u);
    // the change trap carries the new result
    bool kind = false;
    for (const std::string& t : s_trapd->traps())
        if (t.find(kTrapOid + "25") != std::string::npos && t.find(C(kStatus, 2, 5) + " = INTEGER: 1") != std::string::npos)
            kind = true;
    EXPECT_TRUE(kind) << s_trapd->log();
    // "alwaysready": a trap for every failure
    ASSERT_EQ(Set(C(kCtl, 10, 5) + " i 3").exitCode, 0);
    close(fd);
    ASSERT_TRUE(Within(8s, [&] { return Traps(2, 5) >= 3; })) << s_trapd->log();
    ASSERT_EQ(Set(C(kCtl, 16, 5) + " i 6").exitCode, 0);
}

TEST_F(AvailabilityE2e, EventsSwitchDataControl)
{
    uint16_t closed = 0;
    const int closedFd = kxtest::ClosedLoopbackPort(&closed);
    ASSERT_GE(closedFd, 0);
    // The row's own failure event turns its testing off, on the probe's
    // thread; event 12, pulsed through rmonctest, turns it on again.
    Make(6, Tcp(6, closed, 1) + " " + C(kCtl, 9, 6) + " i 13 " + C(kCtl, 10, 6) + " i 3 " + C(kCtl, 8, 6) +
                " i 13 " + C(kCtl, 7, 6) + " i 12");
    Activate(6);
    ASSERT_TRUE(Within(5s, [&] { return Get(C(kCtl, 6, 6)) == "2"; }));
    std::string when = Get(C(kStatus, 1, 6));
    ASSERT_TRUE(OtherTestsRan(2));
    EXPECT_EQ(Get(C(kStatus, 1, 6)), when) << "tests went on while off";
    ASSERT_EQ(Set(kPulse + " i 12").exitCode, 0);
    // on again: the next test fails, and its event turns testing off again
    ASSERT_TRUE(Within(5s, [&] { return Get(C(kStatus, 1, 6)) != when; }));
    ASSERT_TRUE(Within(5s, [&] { return Get(C(kCtl, 6, 6)) == "2"; }));
    // a SET switches too
    ASSERT_EQ(Set(C(kCtl, 16, 6) + " i 2").exitCode, 0);
    ASSERT_EQ(Set(C(kCtl, 16, 6) + " i 6").exitCode, 0);
    close(closedFd);
}

TEST_F(AvailabilityE2e, RefusedValuesAndRowsThatCannotBeActive)
{
    struct Case {
        std::string args;
        std::string error;
    };
    Make(7, "");
    const std::vector<Case> cases = {
        {C(kCtl, 2, 7) + " a 255.255.255.255", "wrongValue"},
        {C(kCtl, 2, 7) + " a 0.0.0.0", "wrongValue"},
        {C(kCtl, 5, 7) + " i 21474837", "wrongValue"},
        {C(kCtl, 13, 7) + " i 2147483647", "wrongValue"},
        {C(kCtl, 4, 7) + " i 3", "wrongValue"},
        {C(kCtl, 9, 7) + " i 77", "inconsistentValue"},
        {C(kCtl, 7, 7) + " i 12 " + C(kCtl, 8, 7) + " i 13 " + C(kCtl, 7, 7) + ".0 i 1", "noCreation"},
    };
    for (const Case& c : cases) {
        auto r = Set(c.args);
        EXPECT_NE(r.exitCode, 0) << c.args;
        EXPECT_NE(r.err.find(c.error), std::string::npos) << c.args << ": " << r.err;
    }
    // TCP with port 0; history with sample 0; sample above history
    ASSERT_EQ(Set(C(kCtl, 5, 7) + " i 0").exitCode, 0);
    const std::vector<std::string> notReady = {
        C(kCtl, 2, 7) + " a 127.0.0.1 " + C(kCtl, 3, 7) + " i 0",
        C(kCtl, 3, 7) + " i 7 " + C(kCtl, 13, 7) + " i 60",
        C(kCtl, 5, 7) + " i 120",
    };
    for (const std::string& s : notReady) {
        ASSERT_EQ(Set(s).exitCode, 0) << s;
        EXPECT_EQ(Get(C(kCtl, 16, 7)), "3") << s;
        auto r = Set(C(kCtl, 16, 7) + " i 1");
        EXPECT_NE(r.exitCode, 0) << s;
        EXPECT_NE(r.err.find("inconsistentValue"), std::string::npos) << r.err;
    }
    ASSERT_EQ(Set(C(kCtl, 5, 7) + " i 60").exitCode, 0);
    EXPECT_EQ(Get(C(kCtl, 16, 7)), "2");
    // an active row's settings are fixed
    Activate(7);
    auto r = Set(C(kCtl, 3, 7) + " i 8");
    EXPECT_NE(r.err.find("inconsistentValue"), std::string::npos) << r.err;
    ASSERT_EQ(Set(C(kCtl, 16, 7) + " i 6").exitCode, 0);
}

// A probe still hanging at the next sample is a failed test of that moment:
// its failure trap carries the time it was given up, not its start.
TEST_F(AvailabilityE2e, TestGivenUpAtItsSampleIsDatedWhenItFailed)
{
    kxtest::HangingListener hang;
    ASSERT_TRUE(hang.full);
    Make(11, Tcp(11, hang.port, 3) + " " + C(kCtl, 9, 11) + " i 1 " + C(kCtl, 10, 11) + " i 3");
    Activate(11);
    ASSERT_TRUE(Within(10s, [&] { return Traps(2, 11) >= 1; })) << s_trapd->log();
    auto ticks = [](const std::string& trap, const std::string& oid) -> long {
        const std::string key = oid + " = Timeticks: (";
        size_t at = trap.find(key);
        return at == std::string::npos ? -1 : std::stol(trap.substr(at + key.size()));
    };
    const std::string trap = kTrapOid + "2";
    for (const std::string& t : s_trapd->traps()) {
        if (t.find(trap) == std::string::npos || t.find(C(kCtl, 2, 11) + " = ") == std::string::npos)
            continue;
        const long sent = ticks(t, ".1.3.6.1.2.1.1.3.0"), started = ticks(t, C(kStatus, 1, 11));
        ASSERT_GE(started, 0) << t;
        // the abandoned probe started a whole sample (300 ticks) before
        EXPECT_LT(sent - started, 100) << t;
        break;
    }
    ASSERT_EQ(Set(C(kCtl, 16, 11) + " i 6").exitCode, 0);
}

TEST_F(AvailabilityE2e, StopsPromptlyWhileAProbeHangs)
{
    kxtest::HangingListener hang;
    ASSERT_TRUE(hang.full);
    Make(8, Tcp(8, hang.port, 60));
    Activate(8);
    // a row naming events, for the restart below
    Make(9, C(kCtl, 2, 9) + " a 127.0.0.1 " + C(kCtl, 4, 9) + " i 2 " + C(kCtl, 5, 9) + " i 5 " + C(kCtl, 9, 9) +
                " i 1 " + C(kCtl, 17, 9) + " i 2 " + C(kCtl, 18, 9) + " i 3 " + C(kCtl, 7, 9) + " i 12 " +
                C(kCtl, 8, 9) + " i 13 " + C(kCtl, 10, 9) + " i 3 " + C(kCtl, 13, 9) + " i 10 " + C(kCtl, 11, 9) +
                " i 4");
    Activate(9);
    ASSERT_TRUE(OtherTestsRan(1));
    EXPECT_EQ(Get(C(kStatus, 2, 8)), "2");   // no result yet
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(s_agent->stop(10s), 0) << s_agent->log();
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count(),
              4000);
}

// Saved rows come back active although they name events that the saved
// event rows create only later in the replay.
TEST_F(AvailabilityE2e, SavedRowsComeBackAfterRestart)
{
    ASSERT_FALSE(s_agent->running());
    ASSERT_TRUE(s_agent->start()) << s_agent->log();
    const std::vector<std::pair<int, std::string>> expected = {
        {16, "1"}, {2, "127.0.0.1"}, {4, "2"}, {5, "5"}, {9, "1"}, {17, "2"}, {18, "3"},
        {7, "12"}, {8, "13"}, {10, "3"}, {13, "10"}, {11, "4"}, {12, "4"},
    };
    for (const auto& e : expected)
        EXPECT_EQ(Get(C(kCtl, e.first, 9)), e.second) << "column " << e.first << "\n" << s_agent->log();
    EXPECT_EQ(Get(C(kCtl, 16, 8)), "1");
}

// Rows of a second agent against a listener that never accepts. The pool
// is smaller than the rows: tests wait for a worker in turn, GETs are
// answered at once meanwhile, no more connects hang at once than the key
// allows, every row gets its test, and the agent stops promptly.
TEST(AvailabilityManyRows, NeverAcceptingPortKeepsGetsQuickAndStopsPromptly)
{
    constexpr int kRows = 300, kWorkers = 50;
    kxtest::HangingListener hang;
    ASSERT_TRUE(hang.full);
    const int before = kxtest::SynSentTo(hang.port);
    AgentProcess agent(std::vector<std::string>{"Modules=rmonc,availability", "WriteCommunity=private",
                                                "AvailabilityMaxProbes=" + std::to_string(kWorkers)});
    ASSERT_TRUE(agent.start()) << agent.log();
    auto set = [&](const std::string& args) { return agent.run("snmpset -v2c -c private -On {agent} " + args); };
    const std::string port = std::to_string(hang.port);
    for (int first = 1; first <= kRows; first += 20) {
        std::string args;
        for (int r = first; r < first + 20; ++r)
            args += C(kCtl, 16, r) + " i 5 " + C(kCtl, 2, r) + " a 127.0.0.1 " + C(kCtl, 3, r) + " i " + port + " " +
                    C(kCtl, 5, r) + " i 1 ";
        auto res = set(args);
        ASSERT_EQ(res.exitCode, 0) << res.err;
    }
    for (int first = 1; first <= kRows; first += 50) {
        std::string args;
        for (int r = first; r < first + 50; ++r)
            args += C(kCtl, 16, r) + " i 1 ";
        auto res = set(args);
        ASSERT_EQ(res.exitCode, 0) << res.err;
    }
    auto tested = [&] {
        int n = 0;
        for (const std::string& l :
             kxe2e::Lines(agent.run("snmpbulkwalk -v2c -c public -On -Oq -Ot {agent} " + kStatus + ".1").out))
            if (l.rfind(kStatus + ".1.", 0) == 0 && l.substr(l.rfind(' ') + 1) != "0")
                ++n;
        return n;
    };
    // GETs one after the other while the rows probe
    long long worstMs = 0;
    int gets = 0, mostSyn = 0;
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < end) {
        const auto t0 = std::chrono::steady_clock::now();
        ASSERT_TRUE(kxe2e::ProbeSnmp(agent.port(), "public", 10s));
        worstMs = std::max<long long>(
            worstMs, std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count());
        ++gets;
        mostSyn = std::max(mostSyn, kxtest::SynSentTo(hang.port) - before);
    }
    EXPECT_LT(worstMs, 1000) << gets << " GETs";
    EXPECT_LE(mostSyn, kWorkers);
    EXPECT_GT(mostSyn, 0);
    // a row waiting for a worker is late, not lost
    int n = 0;
    EXPECT_TRUE(kxtest::Eventually([&] { return (n = tested()) == kRows; }, 60000)) << n << " rows tested";
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(agent.stop(10s), 0) << agent.log();
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count(),
              3000);
}

}  // namespace
