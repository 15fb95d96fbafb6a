// svrsecurity-module as a manager sees it: watches set up with snmpset on a
// capture-file interface whose address (10.1.0.1) the frames the tests write
// target, replayed fast; an authentication log in a temporary directory; the
// intrusion log read with snmpwalk and traps .0.24 of an rmonc event (type 3)
// received by snmptrapd. Negative cases ride in the same capture file, or the
// same batch of log lines, as a positive one, so the positive row marks the
// moment the negative ones were judged too.
#include "agent_process.h"
#include "kx_pcap.h"
#include "kx_wait.h"
#include "text.h"
#include "trap_daemon.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <thread>
#include <string>
#include <vector>

using kxe2e::AgentProcess;
using kxe2e::TrapDaemon;
using namespace kxtest;

namespace {

const std::string kEvent = ".1.3.6.1.2.1.16.9.1.1";
const std::string kCtl = ".1.3.6.1.4.1.1977.24.1.1";
const std::string kDet = ".1.3.6.1.4.1.1977.24.2.1";
const std::string kPar = ".1.3.6.1.4.1.1977.24.3.1";
const std::string kLog = ".1.3.6.1.4.1.1977.24.4.1";
const std::string kIf = ".1.3.6.1.2.1.2.2.1.1.900";
const uint32_t kHost = Ip4("10.1.0.1");
const uint64_t kT0 = 1700000000000000ull;

std::string C(const std::string& entry, int column, const std::string& index)
{
    return entry + "." + std::to_string(column) + "." + index;
}
std::string C(const std::string& entry, int column, int index)
{
    return C(entry, column, std::to_string(index));
}

struct Param {
    Param(int d, int a1 = 0, int a2 = 0, int a3 = 0, std::string a = "")
        : detector(d), p1(a1), p2(a2), p3(a3), paramA(std::move(a))
    {
    }
    int detector;
    int p1, p2, p3;
    std::string paramA;
};

// Polls a condition that runs Net-SNMP tools, 20 times a second at most.
template <typename F> bool Poll(F pred, int ms)
{
    return Eventually(
        [&] {
            if (pred())
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            return false;
        },
        ms);
}

void Append(const std::string& path, const std::string& text)
{
    std::ofstream f(path, std::ios::app | std::ios::binary);
    f << text;
}

std::string Syslog(const std::string& tag, const std::string& message)
{
    return "Dec 17 09:00:00 host " + tag + ": " + message + "\n";
}

std::string Failed(const std::string& user, const std::string& tag = "sshd[4242]")
{
    return Syslog(tag, "Failed password for " + user + " from 10.0.0.5 port 22 ssh2");
}

std::string Failed3(const std::string& user)
{
    return Failed(user) + Failed(user) + Failed(user);
}

class Security {
public:
    explicit Security(std::vector<std::string> extra = {})
    {
        std::vector<std::string> cfg{"WriteCommunity=private", "CaptureInterfaces=none",
                                     "CaptureFile=900, sec0, sec.pcap, 10.1.0.1, fast"};
        cfg.insert(cfg.end(), extra.begin(), extra.end());
        if (extra.empty() || extra[0].rfind("Modules=", 0) != 0)
            cfg.push_back("Modules=rmonc,svrsecurity");
        agent = std::make_unique<AgentProcess>(cfg);
    }

    kxe2e::RunResult Set(const std::string& args) const
    {
        return agent->run("snmpset -v2c -c private -On {agent} " + args);
    }
    std::string Get(const std::string& oid) const
    {
        return kxe2e::Trim(agent->run("snmpget -v2c -c public -On -Oqv -Oe {agent} " + oid).out);
    }
    // "index value" of every instance under the column.
    std::vector<std::string> Walk(const std::string& column) const
    {
        std::vector<std::string> out;
        for (const std::string& l :
             kxe2e::Lines(agent->run("snmpwalk -v2c -c public -On -Oq {agent} " + column).out))
            if (l.rfind(column + ".", 0) == 0 && l.find("No more variables") == std::string::npos &&
                l.find("No Such") == std::string::npos)
                out.push_back(l.substr(column.size() + 1));
        return out;
    }
    // The messages of a control row's log: "logNumber.detector message".
    std::vector<std::string> Log(int r) const { return Walk(C(kLog, 3, r)); }
    bool WaitLog(int r, size_t n, int ms = 20000) const
    {
        return Poll([&] { return Log(r).size() >= n; }, ms);
    }

    // A control row with its parameter rows (count column first), activated
    // unless told otherwise.
    void Make(int r, const std::vector<Param>& params, const std::string& settings = "", bool activate = true) const
    {
        auto res = Set(C(kCtl, 2, r) + " i 5 " + C(kCtl, 3, r) + " o " + kIf + " " + settings);
        ASSERT_EQ(res.exitCode, 0) << res.err;
        res = Set(C(kCtl, 14, r) + " i " + std::to_string(params.size()));
        ASSERT_EQ(res.exitCode, 0) << res.err;
        for (size_t k = 0; k < params.size(); ++k) {
            const Param& p = params[k];
            const std::string i = std::to_string(r) + "." + std::to_string(k + 1);
            res = Set(C(kPar, 2, i) + " i " + std::to_string(p.detector) + " " + C(kPar, 5, i) + " i " +
                      std::to_string(p.p1) + " " + C(kPar, 6, i) + " i " + std::to_string(p.p2) + " " +
                      C(kPar, 7, i) + " i " + std::to_string(p.p3) + " " + C(kPar, 3, i) + " s '" + p.paramA + "'");
            ASSERT_EQ(res.exitCode, 0) << res.err;
        }
        if (activate) {
            res = Set(C(kCtl, 2, r) + " i 1");
            ASSERT_EQ(res.exitCode, 0) << res.err << agent->log();
        }
    }
    bool Replay(const PcapWriter& w) const { return w.WriteAtomically(agent->configDir() + "/sec.pcap"); }

    std::unique_ptr<AgentProcess> agent;
};

class SvrSecurityE2e : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_trapd = new TrapDaemon();
        ASSERT_TRUE(s_trapd->ready());
        s_sec = new Security({"Modules=rmonc,agentinfo,svrsecurity", "TrapDestination=127.0.0.1:" + std::to_string(s_trapd->port()) + " public v2c"});
        ASSERT_TRUE(s_sec->agent->start()) << s_sec->agent->log();
        // event 1 sends traps; 2 and 3 only switch rows
        for (int e : {1, 2, 3}) {
            ASSERT_EQ(s_sec->Set(C(kEvent, 7, e) + " i 2 " + C(kEvent, 3, e) + " i " + (e == 1 ? "3" : "1")).exitCode,
                      0);
            ASSERT_EQ(s_sec->Set(C(kEvent, 7, e) + " i 1").exitCode, 0);
        }
    }
    static void TearDownTestSuite()
    {
        delete s_sec;
        s_sec = nullptr;
        delete s_trapd;
        s_trapd = nullptr;
    }
    // Traps .0.24 received so far whose bindings mention the text.
    static size_t Traps(const std::string& text)
    {
        size_t n = 0;
        for (const std::string& t : s_trapd->traps())
            if (t.find(".1.3.6.1.4.1.1977.0.24") != std::string::npos && t.find(text) != std::string::npos)
                ++n;
        return n;
    }

    static Security* s_sec;
    static TrapDaemon* s_trapd;
};

Security* SvrSecurityE2e::s_sec = nullptr;
TrapDaemon* SvrSecurityE2e::s_trapd = nullptr;

TEST_F(SvrSecurityE2e, SynFloodOnAListeningPortIsLoggedByEveryRowOnTheInterface)
{
    Security& s = *s_sec;
    s.Make(1, {{1, 1}});
    s.Make(2, {{1, 1}});
    const uint32_t peer = Ip4("10.1.0.2");
    PcapWriter w;
    uint64_t t = kT0;
    for (int k = 0; k < 21; ++k)
        w.Add(Frame::Tcp(peer, uint16_t(40000 + k), kHost, 80, kSyn), t++);
    for (int k = 0; k < 20; ++k)
        w.Add(Frame::Tcp(peer, uint16_t(41000 + k), kHost, 81, kSyn), t++);
    // answered by the host's resets
    for (int k = 0; k < 30; ++k) {
        w.Add(Frame::Tcp(peer, uint16_t(42000 + k), kHost, 82, kSyn), t++);
        w.Add(Frame::Tcp(kHost, 82, peer, uint16_t(42000 + k), kRst | kAck), t++);
    }
    // aimed at another host on the segment
    for (int k = 0; k < 30; ++k)
        w.Add(Frame::Tcp(peer, uint16_t(43000 + k), Ip4("10.1.0.3"), 83, kSyn), t++);
    ASSERT_TRUE(s.Replay(w));
    for (int r : {1, 2}) {
        ASSERT_TRUE(s.WaitLog(r, 1)) << r << s.agent->log();
        const std::vector<std::string> log = s.Log(r);
        ASSERT_EQ(log.size(), 1u);
        EXPECT_EQ(log[0], "1.1 \"SYN flood; on port 80\"");
    }
    EXPECT_EQ(s.Walk(C(kLog, 2, 1)).size(), 1u);   // with its time
}

// Events switch a row's detectors through its data-control flag; row 8,
// on the same detector without events, marks when the frames were judged.
TEST_F(SvrSecurityE2e, OnAndOffEventsSwitchTheDetectors)
{
    Security& s = *s_sec;
    const std::string pulse = ".1.3.6.1.4.1.1977.1.3.3.0";
    s.Make(7, {{1, 1}}, C(kCtl, 10, 7) + " i 2 " + C(kCtl, 11, 7) + " i 3", false);
    s.Make(8, {{1, 1}}, "", false);
    ASSERT_EQ(s.Set(C(kCtl, 2, 7) + " i 1 " + C(kCtl, 2, 8) + " i 1").exitCode, 0);
    auto syns = [&](uint16_t port) {
        PcapWriter w;
        for (int k = 0; k < 21; ++k)
            w.Add(Frame::Tcp(Ip4("10.1.0.2"), uint16_t(44000 + k), kHost, port, kSyn), kT0 + uint64_t(k));
        return w;
    };
    ASSERT_EQ(s.Set(pulse + " i 3").exitCode, 0);
    ASSERT_TRUE(Poll([&] { return s.Get(C(kCtl, 4, 7)) == "2"; }, 5000));
    ASSERT_TRUE(s.Replay(syns(90)));
    ASSERT_TRUE(s.WaitLog(8, 1)) << s.agent->log();
    EXPECT_TRUE(s.Log(7).empty());
    ASSERT_EQ(s.Set(pulse + " i 2").exitCode, 0);
    ASSERT_TRUE(Poll([&] { return s.Get(C(kCtl, 4, 7)) == "1"; }, 5000));
    ASSERT_TRUE(s.Replay(syns(91)));
    ASSERT_TRUE(s.WaitLog(7, 1)) << s.agent->log();
    EXPECT_EQ(s.Log(7), std::vector<std::string>{"1.1 \"SYN flood; on port 91\""});
    EXPECT_EQ(s.Log(8).size(), 2u);
}

TEST_F(SvrSecurityE2e, PingFloodCountsOnlyRequestsAimedAtTheInterface)
{
    Security& s = *s_sec;
    // row 4 (threshold 440) is the witness of the period in which row 3
    // (threshold 500) judged the same frames; one request activates both
    s.Make(3, {{2, 1}}, "", false);
    s.Make(4, {{2, 1, 440}}, "", false);
    ASSERT_EQ(s.Set(C(kCtl, 2, 3) + " i 1 " + C(kCtl, 2, 4) + " i 1").exitCode, 0);
    const std::vector<uint32_t> sources = {Ip4("10.1.0.5"), Ip4("10.1.0.2"), Ip4("10.1.0.4")};
    auto flood = [&](int aimed, int foreign) {
        PcapWriter w;
        uint64_t t = kT0;
        for (int k = 0; k < aimed; ++k)
            w.Add(Frame::Icmp(sources[size_t(k) % 3], kHost, 8, uint16_t(k)), t++);
        for (int k = 0; k < foreign; ++k)
            w.Add(Frame::Icmp(Ip4("10.2.0.9") + uint32_t(k % 7 + 1) * (1u << 24), Ip4("10.1.0.3"), 8, uint16_t(k)),
                  t++);
        // the host's own echo replies
        for (int k = 0; k < 50; ++k)
            w.Add(Frame::Icmp(kHost, sources[0], 0, uint16_t(k)), t++);
        return w;
    };
    ASSERT_TRUE(s.Replay(flood(450, 100)));
    ASSERT_TRUE(s.WaitLog(4, 1)) << s.agent->log();
    EXPECT_TRUE(s.Log(3).empty());
    ASSERT_TRUE(s.Replay(flood(501, 300)));
    ASSERT_TRUE(s.WaitLog(3, 1)) << s.agent->log();
    EXPECT_EQ(s.Log(3), std::vector<std::string>{"1.2 \"Ping flood from host(s):10.1.0.2:10.1.0.4:10.1.0.5:\""});
}

TEST_F(SvrSecurityE2e, PortScanOfClosedPortsIsLoggedWithTheScanner)
{
    Security& s = *s_sec;
    s.Make(5, {{4, 1}});
    const uint32_t scanner = Ip4("10.1.0.7"), client = Ip4("10.1.0.8");
    PcapWriter w;
    uint64_t t = kT0;
    for (int k = 0; k < 60; ++k) {
        w.Add(Frame::Tcp(scanner, 50000, kHost, uint16_t(1000 + k), kSyn), t++);
        w.Add(Frame::Tcp(kHost, uint16_t(1000 + k), scanner, 50000, kRst | kAck), t++);
        w.Add(Frame::Tcp(client, uint16_t(30000 + k), kHost, 80, kSyn), t++);
    }
    ASSERT_TRUE(s.Replay(w));
    ASSERT_TRUE(s.WaitLog(5, 1)) << s.agent->log();
    EXPECT_EQ(s.Log(5), std::vector<std::string>{"1.4 \"Portscan; Type: SYN; from 10.1.0.7\""});
}

TEST_F(SvrSecurityE2e, FailedLoginsEventsAndBuckets)
{
    Security& s = *s_sec;
    char tmpl[] = "/tmp/kx_svrsec_log_XXXXXX";
    const std::string dir = mkdtemp(tmpl);
    const std::string log = dir + "/auth.log";
    Append(log, Failed("early") + Failed("early") + Failed("early"));
    s.Make(6, {{3, 0, 0, 0, log}}, C(kCtl, 12, 6) + " i 1 " + C(kCtl, 13, 6) + " i 1 " + C(kCtl, 8, 6) + " i 2");
    EXPECT_EQ(s.Get(C(kCtl, 9, 6)), "2");

    // Untagged lines, a user name of 10,000 characters and the lines already
    // there count for nothing; erin's three failures mark the batch as read.
    const std::string huge(10000, 'z');
    Append(log, Syslog("host", "Failed password for dave from 10.0.0.5 port 22 ssh2") +
                    "Failed password for dave from 10.0.0.5 port 22 ssh2\n" + Failed("dave") + Failed3(huge) +
                    Failed3("erin"));
    ASSERT_TRUE(s.WaitLog(6, 1)) << s.agent->log();
    EXPECT_EQ(s.Log(6), std::vector<std::string>{"1.3 \"Excessive login failures for user (erin)\""});
    ASSERT_TRUE(Poll([&] { return Traps("user (erin)") == 1; }, 5000)) << s_trapd->log();
    EXPECT_NE(s_trapd->log().find("Login monitor"), std::string::npos);
    EXPECT_EQ(s.Get(C(kCtl, 13, 6)), "2");   // fired

    // dave's third tagged failure; then the PAM summary counting two
    Append(log, Failed("dave") + Failed("dave"));
    ASSERT_TRUE(s.WaitLog(6, 2));
    Append(log, Syslog("sshd[77]", "PAM 2 more authentication failures; logname= uid=0 euid=0 tty=ssh ruser= "
                                   "rhost=10.0.0.5  user=bob") +
                    Failed("bob"));
    ASSERT_TRUE(Poll([&] { return s.Log(6).size() == 2 && s.Log(6)[1].find("(bob)") != std::string::npos; },
                           20000))
        << s.Log(6).size();
    // two buckets: the log keeps the last two rows
    EXPECT_EQ(s.Log(6), (std::vector<std::string>{"2.3 \"Excessive login failures for user (dave)\"",
                                                   "3.3 \"Excessive login failures for user (bob)\""}));

    // a "last message repeated" line repeats the line before it
    Append(log, Failed("carol") + "Dec 17 09:00:01 host last message repeated 2 times\n");
    ASSERT_TRUE(Poll([&] { return !s.Log(6).empty() && s.Log(6).back().find("(carol)") != std::string::npos; },
                           20000));
    // a truncated log is read again from its start (the three new lines
    // leave it far shorter than it was, whenever the monitor looks)
    { std::ofstream trunc(log, std::ios::trunc); }
    Append(log, Failed3("frank"));
    ASSERT_TRUE(Poll([&] { return !s.Log(6).empty() && s.Log(6).back().find("(frank)") != std::string::npos; },
                           20000));
    EXPECT_EQ(s.Log(6).size(), 2u);

    // deactivating clears the log; "ready" again gives one more trap
    ASSERT_EQ(s.Set(C(kCtl, 2, 6) + " i 2").exitCode, 0);
    EXPECT_TRUE(s.Log(6).empty());
    ASSERT_EQ(s.Set(C(kCtl, 13, 6) + " i 1").exitCode, 0);
    ASSERT_EQ(s.Set(C(kCtl, 2, 6) + " i 1").exitCode, 0);
    Append(log, Failed3("gus"));
    ASSERT_TRUE(Poll([&] { return Traps("user (gus)") == 1; }, 20000)) << s_trapd->log();
    EXPECT_EQ(s.Log(6), std::vector<std::string>{"1.3 \"Excessive login failures for user (gus)\""});
    Append(log, Failed3("hal"));
    ASSERT_TRUE(s.WaitLog(6, 2));

    // "alwaysready": one trap per log row
    ASSERT_EQ(s.Set(C(kCtl, 2, 6) + " i 2").exitCode, 0);
    ASSERT_EQ(s.Set(C(kCtl, 13, 6) + " i 3").exitCode, 0);
    ASSERT_EQ(s.Set(C(kCtl, 2, 6) + " i 1").exitCode, 0);
    Append(log, Failed3("ivy") + Failed3("jay"));
    ASSERT_TRUE(Poll([&] { return Traps("user (jay)") == 1; }, 20000)) << s_trapd->log();
    EXPECT_EQ(Traps("user (ivy)"), 1u);
    // the traps that "fired" held back, sent before these had they been sent
    for (const char* quiet : {"(dave)", "(bob)", "(carol)", "(frank)", "(hal)", "zzzz", "(early)"})
        EXPECT_EQ(Traps(quiet), 0u) << quiet;
    EXPECT_EQ(Traps(".1.3.6.1.4.1.1977.24.4.1.3.6."), 4u);
    kxe2e::RunShell("rm -rf " + kxe2e::ShellQuote(dir));
}

TEST(SvrSecurityRows, RulesOfTheTablesAndARowAcrossARestart)
{
    Security s;
    ASSERT_TRUE(s.agent->start()) << s.agent->log();
    std::vector<std::string> detectors = s.Walk(kDet + ".2");
    EXPECT_EQ(detectors, (std::vector<std::string>{"1 \"SYN flood\"", "2 \"Ping flood\"", "3 \"Login monitor\"",
                                                   "4 \"Port Scan\""}));
    EXPECT_NE(s.Set(C(kDet, 2, 1) + " s other").exitCode, 0);

    // count 0, and a parameter row without detector, stay notReady
    s.Make(2, {}, "", false);
    EXPECT_EQ(s.Get(C(kCtl, 2, 2)), "3");   // notReady
    EXPECT_NE(s.Set(C(kCtl, 2, 2) + " i 1").exitCode, 0);
    ASSERT_EQ(s.Set(C(kCtl, 2, 3) + " i 5 " + C(kCtl, 14, 3) + " i 1").exitCode, 0);
    EXPECT_EQ(s.Get(C(kCtl, 2, 3)), "3");
    EXPECT_NE(s.Set(C(kPar, 2, "3.1") + " i 0").exitCode, 0);
    EXPECT_NE(s.Set(C(kPar, 2, "3.1") + " i 9").exitCode, 0);   // no such detector
    EXPECT_NE(s.Set(C(kPar, 2, "3.2") + " i 1").exitCode, 0);   // no such parameter row
    EXPECT_NE(s.Set(C(kCtl, 2, 3) + " i 1").exitCode, 0);
    EXPECT_NE(s.Set(C(kCtl, 3, 3) + " o .1.3.6.1.2.1.2.2.1.1.77").exitCode, 0);   // not monitored
    EXPECT_NE(s.Set(C(kCtl, 12, 3) + " i 99").exitCode, 0);                       // no such event

    // the row names an event: saved rows come back before rmonc's events
    // are active again, so the check waits for the start to end
    ASSERT_EQ(s.Set(C(kEvent, 7, 4) + " i 2 " + C(kEvent, 3, 4) + " i 1").exitCode, 0);
    ASSERT_EQ(s.Set(C(kEvent, 7, 4) + " i 1").exitCode, 0);
    s.Make(1, {{1, 5, 30}, {3, 0, 0, 0, "/tmp/no-such-auth.log"}},
           C(kCtl, 6, 1) + " s 'front door' " + C(kCtl, 8, 1) + " i 100 " + C(kCtl, 12, 1) + " i 4");
    EXPECT_EQ(s.Get(C(kCtl, 2, 1)), "1");
    EXPECT_EQ(s.Get(C(kCtl, 9, 1)), "100");
    EXPECT_NE(s.Set(C(kCtl, 8, 2) + " i 65536").exitCode, 0);
    // only data control, owner and description change while active
    EXPECT_NE(s.Set(C(kCtl, 8, 1) + " i 3").exitCode, 0);
    EXPECT_NE(s.Set(C(kPar, 5, "1.1") + " i 7").exitCode, 0);
    EXPECT_EQ(s.Set(C(kCtl, 4, 1) + " i 2").exitCode, 0);
    EXPECT_EQ(s.Set(C(kCtl, 4, 1) + " i 1").exitCode, 0);

    s.agent->stop();
    ASSERT_TRUE(s.agent->start()) << s.agent->log();
    EXPECT_EQ(s.Get(C(kCtl, 2, 1)), "1");
    EXPECT_EQ(s.Get(C(kCtl, 6, 1)), "\"front door\"");
    EXPECT_EQ(s.Get(C(kCtl, 3, 1)), kIf);
    EXPECT_EQ(s.Get(C(kCtl, 14, 1)), "2");
    EXPECT_EQ(s.Get(C(kCtl, 12, 1)), "4");
    EXPECT_EQ(s.Walk(kPar + ".2"), (std::vector<std::string>{"1.1 1", "1.2 3"}));
    EXPECT_EQ(s.Get(C(kPar, 5, "1.1")), "5");
    EXPECT_EQ(s.Get(C(kPar, 6, "1.1")), "30");
    EXPECT_EQ(s.Get(C(kPar, 3, "1.2")), "\"/tmp/no-such-auth.log\"");

    // a request that fails after its count was reserved keeps the rows
    ASSERT_EQ(s.Set(C(kCtl, 2, 1) + " i 2").exitCode, 0);
    EXPECT_NE(s.Set(C(kCtl, 14, 1) + " i 1 " + C(kCtl, 12, 1) + " i 99").exitCode, 0);
    EXPECT_EQ(s.Walk(kPar + ".2"), (std::vector<std::string>{"1.1 1", "1.2 3"}));
    EXPECT_EQ(s.Get(C(kPar, 5, "1.1")), "5");
    // writing the count again (inactive) makes fresh parameter rows
    ASSERT_EQ(s.Set(C(kCtl, 14, 1) + " i 1").exitCode, 0);
    EXPECT_EQ(s.Walk(kPar + ".2"), std::vector<std::string>{"1.1 0"});
    EXPECT_EQ(s.Get(C(kCtl, 2, 1)), "3");
}

}  // namespace
