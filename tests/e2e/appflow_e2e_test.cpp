// appflow-module in the running agent. Capture files written here are
// replayed fast through a file interface, so the files' stamps give every
// duration; rows, alarms and events are set with snmpset, traps reach
// snmptrapd through rmonc event rows. Live: curl fetches from python's
// http.server across two network namespaces while the agent captures.
#include "agent_process.h"
#include "kx_pcap.h"
#include "kx_skip.h"
#include "kx_wait.h"
#include "netns.h"
#include "text.h"
#include "trap_daemon.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <net/if.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <thread>
#include <string>
#include <vector>

extern char** environ;

using kxe2e::AgentProcess;
using kxe2e::RunShell;
using kxe2e::TrapDaemon;
using namespace kxtest;

namespace {

const std::string kBase = ".1.3.6.1.4.1.1977.7";
const std::string kCtl = kBase + ".1.1.";
const std::string kSumm = kBase + ".2.1.";
const std::string kSummHist = kBase + ".3.1.";
const std::string kLive = kBase + ".4.1.";
const std::string kHist = kBase + ".5.1.";
const std::string kAlarm = kBase + ".6.1.";
const std::string kFlush = kBase + ".98.0";
const std::string kEvent = ".1.3.6.1.2.1.16.9.1.1.";
const std::string kDest = ".1.3.6.1.2.1.16.19.13.1.";
const std::string kPulse = ".1.3.6.1.4.1.1977.96.1.0";
const std::string kFileIf = ".1.3.6.1.2.1.2.2.1.1.900";

std::string O(const std::string& table, int col, int row)
{
    return table + std::to_string(col) + "." + std::to_string(row);
}

// One TCP segment as a whole frame.
Bytes Seg(const char* src, uint16_t sport, const char* dst, uint16_t dport, uint8_t flags, uint32_t seq, uint32_t ack,
          size_t len = 0)
{
    return Frame::Ether(kMacB, kMacA, 0x0800,
                        Frame::Ipv4(Ip4(src), Ip4(dst), 6,
                                    Frame::TcpHeader(sport, dport, flags, Bytes(len, 'd'), 5, seq, ack)));
}

const uint8_t S = kSyn, A = kAck, F = kFin, R = kRst, P = kPsh;

// A whole conversation: handshake (setup 700 us), a 10-octet request
// answered after 4000 us, close (teardown 900 us); 9900 us in all.
void Normal(PcapWriter& w, const char* c, uint16_t cp, const char* s, uint16_t sp, uint64_t t)
{
    w.Add(Seg(c, cp, s, sp, S, 100, 0), t);
    w.Add(Seg(s, sp, c, cp, S | A, 500, 101), t + 300);
    w.Add(Seg(c, cp, s, sp, A, 101, 501), t + 700);
    w.Add(Seg(c, cp, s, sp, P | A, 101, 501, 10), t + 1000);
    w.Add(Seg(s, sp, c, cp, P | A, 501, 111, 40), t + 5000);
    w.Add(Seg(c, cp, s, sp, A, 111, 541), t + 5200);
    w.Add(Seg(c, cp, s, sp, F | A, 111, 541), t + 9000);
    w.Add(Seg(s, sp, c, cp, F | A, 541, 112), t + 9400);
    w.Add(Seg(c, cp, s, sp, A, 112, 542), t + 9900);
}

void Handshake(PcapWriter& w, const char* c, uint16_t cp, const char* s, uint16_t sp, uint64_t t)
{
    w.Add(Seg(c, cp, s, sp, S, 100, 0), t);
    w.Add(Seg(s, sp, c, cp, S | A, 500, 101), t + 300);
    w.Add(Seg(c, cp, s, sp, A, 101, 501), t + 700);
}

void ResetInSynSeen(PcapWriter& w, const char* c, uint16_t cp, const char* s, uint16_t sp, uint64_t t)
{
    w.Add(Seg(c, cp, s, sp, S, 100, 0), t);
    w.Add(Seg(s, sp, c, cp, R | A, 0, 101), t + 200);
}

const uint64_t kT0 = 1700000000000000ull;

std::string J(const std::vector<std::string>& lines)
{
    std::string out;
    for (const std::string& l : lines)
        out += l + "\n";
    return out;
}

class AppflowE2e : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_trapd = std::make_unique<TrapDaemon>();
        AgentProcess::Options opts;
        opts.cfgLines = {"Modules=rmonc,rmonctest,appflow", "WriteCommunity=private", "CaptureInterfaces=none",
                         "CaptureFile=900, cap0, cap.pcap, 10.9.0.1, fast", "AppflowMaxConversations=100"};
        s_agent = std::make_unique<AgentProcess>(opts);
        ASSERT_TRUE(s_agent->start()) << s_agent->log();
        // the summary history needs time: its row starts first
        CreateRow(6, {O(kCtl, 4, 6) + " s 10.9.6.2", O(kCtl, 12, 6) + " i 2", O(kCtl, 10, 6) + " i 3"});
    }
    static void TearDownTestSuite()
    {
        s_agent.reset();
        s_trapd.reset();
    }

    static kxe2e::RunResult Set(const std::string& args)
    {
        return s_agent->run("snmpset -v2c -c private -On {agent} " + args);
    }
    static std::string Get(const std::string& oid)
    {
        return kxe2e::Trim(s_agent->run("snmpget -v2c -c public -On -Oqv {agent} " + oid).out);
    }
    static int Int(const std::string& oid)
    {
        std::string v = Get(oid);
        return v.empty() || !(isdigit(static_cast<unsigned char>(v[0])) || v[0] == '-') ? -99999 : std::stoi(v);
    }
    // "oid value" lines of a walk
    static std::vector<std::string> Walk(const std::string& oid, const std::string& flags = "-Oq")
    {
        std::vector<std::string> out;
        for (const std::string& l :
             kxe2e::Lines(s_agent->run("snmpwalk -v2c -c public -On " + flags + " {agent} " + oid).out))
            if (l.find("No Such") == std::string::npos && l.find("No more") == std::string::npos)
                out.push_back(l);
        return out;
    }
    // A row watching the file interface, created, given its columns, activated.
    static void CreateRow(int row, const std::vector<std::string>& cols)
    {
        auto r = Set(O(kCtl, 20, row) + " i 5 " + O(kCtl, 2, row) + " o " + kFileIf + " " + O(kCtl, 3, row) + " s '*'");
        ASSERT_EQ(r.exitCode, 0) << r.err << s_agent->log();
        for (const std::string& c : cols) {
            r = Set(c);
            ASSERT_EQ(r.exitCode, 0) << c << ": " << r.err;
        }
        r = Set(O(kCtl, 20, row) + " i 1");
        ASSERT_EQ(r.exitCode, 0) << r.err;
        ASSERT_EQ(Get(O(kCtl, 20, row)), "1");
    }
    static void Replay(const PcapWriter& w)
    {
        ASSERT_TRUE(w.WriteAtomically(s_agent->configDir() + "/cap.pcap"));
    }
    // an event row of rmonc: type 1 none, 3 trap
    static void Event(int index, int type)
    {
        auto r = Set(kEvent + "7." + std::to_string(index) + " i 2 " + kEvent + "3." + std::to_string(index) + " i " +
                     std::to_string(type) + " " + kEvent + "4." + std::to_string(index) + " s afcomm");
        ASSERT_EQ(r.exitCode, 0) << r.err;
        ASSERT_EQ(Set(kEvent + "7." + std::to_string(index) + " i 1").exitCode, 0);
    }
    static std::string ErrorOf(const std::string& args) { return Set(args).err; }

    static std::unique_ptr<AgentProcess> s_agent;
    static std::unique_ptr<TrapDaemon> s_trapd;
};

std::unique_ptr<AgentProcess> AppflowE2e::s_agent;
std::unique_ptr<TrapDaemon> AppflowE2e::s_trapd;

TEST_F(AppflowE2e, ANewRowHasItsDefaults)
{
    ASSERT_EQ(Set(O(kCtl, 20, 9) + " i 5").exitCode, 0);
    const std::vector<std::pair<int, std::string>> want = {
        {3, "\"localhost\""}, {4, "\"*\""}, {5, "0"}, {6, "65535"}, {7, "1"}, {10, "0"}, {11, "0"},
        {12, "0"},  {13, "0"}, {14, "0"}, {15, "500"}, {16, "7200"}, {18, "\"no description\""}};
    for (const auto& [col, value] : want)
        EXPECT_EQ(Get(O(kCtl, col, 9)), value) << "column " << col;
    ASSERT_EQ(Set(O(kCtl, 10, 9) + " i 12").exitCode, 0);
    EXPECT_EQ(Get(O(kCtl, 11, 9)), "12");
    EXPECT_EQ(Get(kFlush), "1");
    ASSERT_EQ(Set(O(kCtl, 20, 9) + " i 6").exitCode, 0);
}

// A normal exchange, a reset in SYN-seen, a conversation with a
// retransmission and an invalid transaction, and a stray segment.
TEST_F(AppflowE2e, ConversationsFromAFileEndAsTheirSegmentsSay)
{
    CreateRow(1, {O(kCtl, 4, 1) + " s 10.9.1.2"});
    PcapWriter w;
    Normal(w, "10.9.1.1", 1001, "10.9.1.2", 80, kT0);
    Normal(w, "10.9.1.1", 1002, "10.9.1.2", 80, kT0 + 100000);
    // 1003: request, an acknowledgement beyond it, the reply, the request again
    const char *c = "10.9.1.1", *s = "10.9.1.2";
    Handshake(w, c, 1003, s, 80, kT0 + 200000);
    w.Add(Seg(c, 1003, s, 80, P | A, 101, 501, 10), kT0 + 201000);
    w.Add(Seg(s, 80, c, 1003, A, 501, 150), kT0 + 201100);
    w.Add(Seg(s, 80, c, 1003, P | A, 501, 150, 20), kT0 + 201500);
    w.Add(Seg(c, 1003, s, 80, P | A, 101, 521, 10), kT0 + 202000);
    w.Add(Seg(c, 1003, s, 80, F | A, 111, 521), kT0 + 203000);
    w.Add(Seg(s, 80, c, 1003, F | A, 521, 112), kT0 + 203400);
    w.Add(Seg(c, 1003, s, 80, A, 112, 522), kT0 + 203900);
    ResetInSynSeen(w, c, 1004, s, 80, kT0 + 300000);
    w.Add(Seg(c, 1005, s, 80, A, 9, 9, 5), kT0 + 400000);   // never seen with a SYN
    Replay(w);
    ASSERT_TRUE(kxtest::Eventually([&] { return Int(O(kCtl, 14, 1)) == 4; }, 10000)) << J(Walk(kHist + "6"));
    EXPECT_EQ(Get(O(kCtl, 13, 1)), "0");

    // a history column of the conversation from that client port (the
    // index ends in the client port and address)
    auto h = [&](int col, int clientPort) {
        const std::string tail = "." + std::to_string(clientPort) + ".10.9.1.1 ";
        for (const std::string& l : Walk(kHist + std::to_string(col) + ".1"))
            if (l.find(tail) != std::string::npos)
                return l.substr(l.find(' ') + 1);
        return std::string("?");
    };
    // the normal exchange: closed, set up in 700 us, torn down in 900 us
    EXPECT_EQ(h(6, 1001), "4");
    EXPECT_EQ(h(8, 1001), "9900");
    EXPECT_EQ(h(10, 1001), "700");
    EXPECT_EQ(h(11, 1001), "900");
    EXPECT_EQ(h(44, 1001), "1");       // the reply: one outbound transaction
    EXPECT_EQ(h(35, 1001), "4000");    // its application time
    EXPECT_EQ(h(5, 1001), "\"http\"");
    // reset in SYN-seen
    EXPECT_EQ(h(6, 1004), "6");
    // a retransmission and an invalid transaction, on the client's side
    EXPECT_EQ(h(43, 1003), "1");
    EXPECT_EQ(h(45, 1003), "1");
    EXPECT_EQ(h(6, 1003), "4");
    // three setups succeeded, one failed
    EXPECT_EQ(Get(O(kSumm, 1, 1)), "3");
    EXPECT_EQ(Get(O(kSumm, 2, 1)), "1");
    EXPECT_EQ(Get(O(kSumm, 3, 1)), "75");
    EXPECT_EQ(Get(O(kSumm, 4, 1)), "3");
    EXPECT_EQ(Get(O(kSumm, 6, 1)), "100");
    // the first history entry by a history number alone
    auto r = s_agent->run("snmpgetnext -v2c -c public -On -Oq {agent} " + kHist + "4.1.0");
    EXPECT_NE(r.out.find(".80.10.9.1.2.100"), std::string::npos) << r.out;
}

TEST_F(AppflowE2e, AFullHistoryDropsTheConversationThatEndedFirst)
{
    CreateRow(2, {O(kCtl, 4, 2) + " s 10.9.2.2", O(kCtl, 15, 2) + " i 3"});
    PcapWriter w;
    for (int i = 0; i < 4; ++i)
        Normal(w, "10.9.2.1", uint16_t(2001 + i), "10.9.2.2", 80, kT0 + uint64_t(i) * 20000);
    Replay(w);
    ASSERT_TRUE(kxtest::Eventually([&] { return Int(O(kSumm, 4, 2)) == 4; }, 10000));
    std::vector<std::string> ports;
    for (const std::string& l : Walk(kHist + "2.2"))
        ports.push_back(l.substr(l.find(' ') + 1));
    EXPECT_EQ(ports, (std::vector<std::string>{"2002", "2003", "2004"}));
    EXPECT_EQ(Get(O(kCtl, 14, 2)), "3");
}

TEST_F(AppflowE2e, PartialIndexAndIdleTimeOut)
{
    // Two rows see the same conversations: row 13 keeps them live for the
    // partial-index reads however slowly they run, row 3 ends them after an
    // idle time-out of 3 seconds.
    CreateRow(13, {O(kCtl, 4, 13) + " s 10.9.3.2"});
    CreateRow(3, {O(kCtl, 4, 3) + " s 10.9.3.2", O(kCtl, 16, 3) + " i 3"});
    PcapWriter w;
    Handshake(w, "10.9.3.1", 3001, "10.9.3.2", 80, kT0);
    Handshake(w, "10.9.3.1", 3002, "10.9.3.2", 8080, kT0 + 1000);
    Replay(w);
    ASSERT_TRUE(kxtest::Eventually([&] { return Int(O(kCtl, 13, 13)) == 2; }, 10000));
    // the server port alone: the first conversation on that port
    auto r = s_agent->run("snmpgetnext -v2c -c public -On -Oq {agent} " + kLive + "2.13.8080");
    EXPECT_EQ(kxe2e::Trim(r.out), kLive + "2.13.8080.10.9.3.2.3002.10.9.3.1 3002");
    r = s_agent->run("snmpgetnext -v2c -c public -On -Oq {agent} " + kLive + "2.13.81");
    EXPECT_EQ(kxe2e::Trim(r.out), kLive + "2.13.8080.10.9.3.2.3002.10.9.3.1 3002");
    EXPECT_EQ(Get(kLive + "6.13.80.10.9.3.2.3001.10.9.3.1"), "2");
    ASSERT_EQ(Set(O(kCtl, 20, 13) + " i 6").exitCode, 0);
    // idle past the 3-second time-out: ended as a release failure in state 7
    ASSERT_TRUE(kxtest::Eventually([&] { return Int(O(kCtl, 14, 3)) == 2; }, 10000));
    EXPECT_EQ(Get(O(kCtl, 13, 3)), "0");
    std::vector<std::string> states = Walk(kHist + "6.3");
    ASSERT_EQ(states.size(), 2u);
    for (const std::string& l : states)
        EXPECT_EQ(l.substr(l.find(' ') + 1), "7") << l;
    EXPECT_EQ(Get(O(kSumm, 5, 3)), "2");
    EXPECT_EQ(Get(O(kSumm, 1, 3)), "2");
}

TEST_F(AppflowE2e, AlarmsRaiseTrapsThroughRmoncEvents)
{
    ASSERT_TRUE(s_trapd->ready());
    Event(11, 3);
    Event(12, 3);
    Event(13, 1);
    auto r = Set(kDest + "6.3 i 4 " + kDest + "4.3 x " + s_trapd->addressHex() + " " + kDest + "2.3 s destcomm");
    ASSERT_EQ(r.exitCode, 0) << r.err;
    CreateRow(4, {O(kCtl, 4, 4) + " s 10.9.4.2"});
    PcapWriter first;
    Normal(first, "10.9.4.1", 4001, "10.9.4.2", 80, kT0);
    Replay(first);
    ASSERT_TRUE(kxtest::Eventually([&] { return Int(O(kSumm, 3, 4)) == 100; }, 10000));

    auto alarm = [&](int idx, const std::string& cols) {
        std::string i = std::to_string(idx);
        auto res = Set(kAlarm + "12." + i + " i 5 " + kAlarm + "2." + i + " i 4 " + cols);
        ASSERT_EQ(res.exitCode, 0) << res.err;
        res = Set(kAlarm + "12." + i + " i 1");
        ASSERT_EQ(res.exitCode, 0) << res.err;
    };
    // setupPercentage, rising 90, falling 50: every event, and one-shot
    alarm(1, kAlarm + "3.1 i 2 " + kAlarm + "6.1 i 90 " + kAlarm + "7.1 i 50 " + kAlarm + "8.1 i 11 " + kAlarm +
                 "9.1 i 12 " + kAlarm + "10.1 i 3");
    alarm(2, kAlarm + "3.2 i 2 " + kAlarm + "6.2 i 90 " + kAlarm + "7.2 i 50 " + kAlarm + "8.2 i 13 " + kAlarm +
                 "10.2 i 1");
    // setup time of each conversation above 100 us
    alarm(3, kAlarm + "3.3 i 6 " + kAlarm + "6.3 i 100 " + kAlarm + "7.3 i 0 " + kAlarm + "8.3 i 11 " + kAlarm +
                 "10.3 i 3");
    auto traps = s_trapd->waitFor(1);
    ASSERT_EQ(traps.size(), 1u);
    EXPECT_NE(traps[0].find("community afcomm|.1.3.6.1.4.1.1977|6|.6|"), std::string::npos) << traps[0];
    EXPECT_NE(traps[0].find(".1.3.6.1.4.1.1977.7.2.1.3.4 = INTEGER: 100"), std::string::npos) << traps[0];
    EXPECT_EQ(Get(kAlarm + "10.2"), "2");   // fired once

    PcapWriter second;
    Normal(second, "10.9.4.1", 4002, "10.9.4.2", 80, kT0 + 100000);
    ResetInSynSeen(second, "10.9.4.1", 4003, "10.9.4.2", 80, kT0 + 200000);
    ResetInSynSeen(second, "10.9.4.1", 4004, "10.9.4.2", 80, kT0 + 300000);
    Replay(second);
    traps = s_trapd->waitFor(3);
    ASSERT_EQ(traps.size(), 3u) << s_trapd->log();
    EXPECT_NE(traps[1].find("|.1.3.6.1.4.1.1977|6|.8|"), std::string::npos) << traps[1];
    EXPECT_NE(traps[1].find(".1.3.6.1.4.1.1977.7.4.1.2.4 = INTEGER: 4002"), std::string::npos) << traps[1];
    EXPECT_NE(traps[2].find("|.1.3.6.1.4.1.1977|6|.7|"), std::string::npos) << traps[2];
    EXPECT_NE(traps[2].find(".1.3.6.1.4.1.1977.7.2.1.3.4 = INTEGER: 50"), std::string::npos) << traps[2];
    EXPECT_EQ(Get(kAlarm + "10.2"), "2");
}

// Alarms evaluate the conversation a segment touches and the ones whose
// last evaluation may still change something: an alarm raised on one
// conversation by another's segment (a startup-rising alarm falling on its
// second look, a delta alarm seeing its zero change) comes in the same order
// as when every live conversation was evaluated at every segment.
TEST_F(AppflowE2e, PerConversationAlarmsComeInTheSameOrder)
{
    ASSERT_TRUE(s_trapd->ready());
    Event(14, 3);
    Event(15, 3);
    if (Get(kDest + "6.3") != "1") {   // the earlier alarm test may have made it
        auto r = Set(kDest + "6.3 i 4 " + kDest + "4.3 x " + s_trapd->addressHex() + " " + kDest + "2.3 s destcomm");
        ASSERT_EQ(r.exitCode, 0) << r.err;
    }
    CreateRow(12, {O(kCtl, 4, 12) + " s 10.9.12.2"});
    auto alarm = [&](int idx, const std::vector<int>& cols) {
        const std::string i = std::to_string(idx);
        std::string args = kAlarm + "12." + i + " i 5 " + kAlarm + "2." + i + " i 12";
        for (size_t c = 0; c < cols.size(); ++c)
            args += " " + kAlarm + std::to_string(c + 3) + "." + i + " i " + std::to_string(cols[c]);
        auto res = Set(args);
        ASSERT_EQ(res.exitCode, 0) << res.err;
        res = Set(kAlarm + "12." + i + " i 1");
        ASSERT_EQ(res.exitCode, 0) << res.err;
    };
    // metric, type, startup, rising, falling, rising event, falling event, status
    alarm(4, {6, 1, 1, 1000, 500, 14, 15, 3});   // setup time, absolute
    alarm(5, {21, 2, 1, 1, 0, 14, 15, 3});       // out retransmissions, delta
    const size_t before = s_trapd->traps().size();

    const char *c = "10.9.12.1", *s = "10.9.12.2";
    PcapWriter w;
    Handshake(w, c, 8001, s, 80, kT0);                       // set up in 700 us
    w.Add(Seg(c, 8002, s, 80, S, 100, 0), kT0 + 1000);
    w.Add(Seg(s, 80, c, 8002, S | A, 500, 101), kT0 + 1500);
    w.Add(Seg(c, 8002, s, 80, A, 101, 501), kT0 + 3000);    // set up in 2000 us
    w.Add(Seg(c, 8001, s, 80, P | A, 101, 501, 10), kT0 + 4000);
    w.Add(Seg(c, 8001, s, 80, P | A, 101, 501, 10), kT0 + 5000);   // again
    w.Add(Seg(s, 80, c, 8002, A, 501, 101), kT0 + 6000);
    w.Add(Seg(c, 8001, s, 80, R | A, 111, 501), kT0 + 7000);
    w.Add(Seg(c, 8002, s, 80, R | A, 101, 501), kT0 + 8000);
    Replay(w);
    ASSERT_TRUE(kxtest::Eventually([&] { return Int(O(kCtl, 14, 12)) == 2; }, 10000)) << J(Walk(kLive + "6.12"));
    // "specific trap:metric:client port" of each trap
    auto brief = [](const std::string& t) {
        auto integer = [&](const std::string& oid) {
            size_t at = t.find(oid + " = INTEGER: ");
            if (at == std::string::npos)
                return std::string("?");
            at += oid.size() + 12;
            size_t end = at;
            while (end < t.size() && isdigit(static_cast<unsigned char>(t[end])))
                ++end;
            return t.substr(at, end - at);
        };
        const size_t bar = t.find("|6|.");
        std::string metric = integer(kAlarm + "3.4");
        if (metric == "?")
            metric = integer(kAlarm + "3.5");
        return (bar == std::string::npos ? "?" : t.substr(bar + 4, 1)) + ":" + metric + ":" +
               integer(kLive + "2.12");
    };
    // The two alarms share each conversation's flags, so once 8002 is set up
    // slowly they turn each other's state over at every segment of the row:
    // a settled conversation is the exception the evaluation has to find.
    const std::vector<std::string> want = {
        "9:21:8001", "9:21:8002", "8:6:8002", "9:21:8002", "8:6:8002",  "9:21:8002",
        "8:6:8002",  "8:21:8001", "9:21:8002", "8:6:8002", "9:21:8001", "9:21:8002",
        "8:6:8002",  "9:21:8002", "8:6:8002",  "9:21:8002", "8:6:8002", "9:21:8002"};
    auto traps = s_trapd->waitFor(before + want.size());
    ASSERT_GE(traps.size(), before + want.size()) << s_trapd->log();
    std::vector<std::string> got;
    for (size_t i = before; i < traps.size(); ++i)
        got.push_back(brief(traps[i]));
    EXPECT_EQ(got, want) << s_trapd->log();
    for (int i : {4, 5})
        ASSERT_EQ(Set(kAlarm + "12." + std::to_string(i) + " i 6").exitCode, 0);
}

// A SYN flood into a row: no more live conversations than the cap, the
// refused SYNs counted in column 21, and one log line.
TEST_F(AppflowE2e, ASynFloodStopsAtTheConversationCap)
{
    CreateRow(11, {O(kCtl, 4, 11) + " s 10.9.11.2", O(kCtl, 15, 11) + " i 0"});
    auto rssKb = [&] {
        std::string st = kxe2e::ReadFile("/proc/" + std::to_string(s_agent->agentPid()) + "/status");
        size_t at = st.find("VmRSS:");
        return at == std::string::npos ? -1L : std::stol(st.substr(at + 6));
    };
    const long rss0 = rssKb();
    ASSERT_GT(rss0, 0);
    const int kSyns = 40000;
    PcapWriter w;
    for (int i = 0; i < kSyns; ++i) {
        const std::string src = "10.9." + std::to_string(100 + i / 60000) + "." + std::to_string(1 + i % 250);
        w.Add(Seg(src.c_str(), uint16_t(1024 + i / 250), "10.9.11.2", 80, S, 100, 0), kT0 + uint64_t(i));
    }
    Replay(w);
    ASSERT_TRUE(kxtest::Eventually([&] { return Int(O(kCtl, 21, 11)) == kSyns - 100; }, 30000))
        << Get(O(kCtl, 21, 11));
    EXPECT_EQ(Get(O(kCtl, 13, 11)), "100");
    // about 800 octets a conversation: 40,000 would have taken some 30 MB
    EXPECT_LT(rssKb() - rss0, 12 * 1024);
    const std::string line = "appflow row 11 holds 100 live conversations; it refuses new ones";
    const std::string log = s_agent->log();
    EXPECT_NE(log.find(line), std::string::npos) << log;
    EXPECT_EQ(log.find(line), log.rfind(line));
    ASSERT_EQ(Set(O(kCtl, 20, 11) + " i 6").exitCode, 0);
}

TEST_F(AppflowE2e, DataControlFollowsPulsedEvents)
{
    Event(21, 1);
    Event(22, 1);
    EXPECT_NE(ErrorOf(O(kCtl, 20, 5) + " i 5 " + O(kCtl, 8, 5) + " i 21 " + O(kCtl, 9, 5) + " i 21")
                  .find("inconsistentValue"),
              std::string::npos);
    CreateRow(5, {O(kCtl, 4, 5) + " s 10.9.5.2", O(kCtl, 8, 5) + " i 21", O(kCtl, 9, 5) + " i 22"});
    CreateRow(8, {O(kCtl, 4, 8) + " s 10.9.8.2"});   // tells when a file has been read
    ASSERT_EQ(Set(kPulse + " i 22").exitCode, 0);
    EXPECT_TRUE(kxtest::Eventually([&] { return Get(O(kCtl, 7, 5)) == "2"; }, 5000));
    // collection is off: a conversation passes unseen
    PcapWriter w;
    Normal(w, "10.9.5.1", 5001, "10.9.5.2", 80, kT0);
    Normal(w, "10.9.8.1", 8001, "10.9.8.2", 80, kT0 + 20000);
    Replay(w);
    ASSERT_TRUE(kxtest::Eventually([&] { return Int(O(kCtl, 14, 8)) == 1; }, 10000));
    EXPECT_EQ(Get(O(kCtl, 14, 5)), "0");
    ASSERT_EQ(Set(kPulse + " i 21").exitCode, 0);
    EXPECT_TRUE(kxtest::Eventually([&] { return Get(O(kCtl, 7, 5)) == "1"; }, 5000));
    Replay(w);
    ASSERT_TRUE(kxtest::Eventually([&] { return Int(O(kCtl, 14, 8)) == 2; }, 10000));
    EXPECT_EQ(Get(O(kCtl, 14, 5)), "1");
    EXPECT_EQ(Get(O(kSumm, 1, 5)), "1");
}

// The alarm's event fires inside the packet callback and is the row's own
// off event: collection stops once that callback is over.
TEST_F(AppflowE2e, AnAlarmInsideAPacketSwitchesItsOwnRowOff)
{
    Event(23, 1);
    CreateRow(10, {O(kCtl, 4, 10) + " s 10.9.10.2", O(kCtl, 9, 10) + " i 23"});
    auto r = Set(kAlarm + "12.6 i 5 " + kAlarm + "2.6 i 10 " + kAlarm + "3.6 i 2 " + kAlarm + "6.6 i 90 " + kAlarm +
                 "7.6 i 50 " + kAlarm + "8.6 i 23 " + kAlarm + "10.6 i 3");
    ASSERT_EQ(r.exitCode, 0) << r.err;
    ASSERT_EQ(Set(kAlarm + "12.6 i 1").exitCode, 0);
    PcapWriter w;
    Normal(w, "10.9.10.1", 10001, "10.9.10.2", 80, kT0);
    Replay(w);
    ASSERT_TRUE(kxtest::Eventually([&] { return Get(O(kCtl, 7, 10)) == "2"; }, 10000));
    EXPECT_EQ(Get(O(kSumm, 1, 10)), "1");
    const int finished = Int(O(kCtl, 14, 10));
    const int witnessed = Int(O(kCtl, 14, 8));
    PcapWriter again;
    Normal(again, "10.9.10.1", 10002, "10.9.10.2", 80, kT0 + 100000);
    Normal(again, "10.9.8.1", 8002, "10.9.8.2", 80, kT0 + 200000);
    Replay(again);
    ASSERT_TRUE(kxtest::Eventually([&] { return Int(O(kCtl, 14, 8)) == witnessed + 1; }, 10000));
    EXPECT_EQ(Int(O(kCtl, 14, 10)), finished);
    EXPECT_EQ(Get(O(kSumm, 1, 10)), "1");
}

TEST_F(AppflowE2e, SummaryHistoryKeepsItsBuckets)
{
    // interval 2 s and 3 buckets, started with the agent: samples 2, 3, 4
    // or later, 2 s apart
    auto numbers = [&] {
        std::vector<int> n;
        for (const std::string& l : Walk(kSummHist + "1.6"))
            n.push_back(std::stoi(l.substr(l.find(' ') + 1)));
        return n;
    };
    ASSERT_TRUE(kxtest::Eventually([&] { auto n = numbers(); return n.size() == 3 && n[0] >= 2; }, 15000))
        << Walk(kSummHist + "1.6").size();
    std::vector<int> n = numbers();
    EXPECT_EQ(n[1], n[0] + 1);
    EXPECT_EQ(n[2], n[0] + 2);
    std::vector<std::string> times = Walk(kSummHist + "2.6", "-Oqt");
    ASSERT_EQ(times.size(), 3u);
    auto ticks = [](const std::string& l) { return std::stol(l.substr(l.find(' ') + 1)); };
    EXPECT_NEAR(ticks(times[1]) - ticks(times[0]), 200, 20);
    EXPECT_NEAR(ticks(times[2]) - ticks(times[1]), 200, 20);

    // the whole MIB walks in order, every table filled by now
    auto r = s_agent->run("snmpwalk -v2c -c public -On -Oq {agent} " + kBase);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err.find("not increasing"), std::string::npos) << r.err;
    for (const std::string& table : {kCtl, kSumm, kSummHist, kHist, kAlarm})
        EXPECT_NE(r.out.find(table), std::string::npos) << table;
}

TEST_F(AppflowE2e, FlushEmptiesBothHistories)
{
    ASSERT_EQ(Set(O(kCtl, 7, 6) + " i 2").exitCode, 0);   // collection off: no new samples
    ASSERT_FALSE(Walk(kSummHist + "1.6").empty());
    ASSERT_GT(Int(O(kCtl, 14, 1)), 0);
    ASSERT_EQ(Set(kFlush + " i 2").exitCode, 0);
    EXPECT_TRUE(Walk(kSummHist + "1").empty());
    EXPECT_TRUE(Walk(kHist + "1").empty());
    EXPECT_EQ(Get(O(kCtl, 14, 1)), "0");
    EXPECT_EQ(Get(O(kSumm, 1, 1)), "3");   // the summary stays
    ASSERT_EQ(Set(O(kCtl, 7, 6) + " i 1").exitCode, 0);
}

TEST_F(AppflowE2e, BadInputIsRefused)
{
    ASSERT_EQ(Set(O(kCtl, 20, 7) + " i 5").exitCode, 0);
    struct Case {
        std::string args, error;
    };
    const std::vector<Case> cases = {
        {O(kCtl, 3, 7) + " s 10.1.2.300", "wrongValue"},
        {O(kCtl, 3, 7) + " s 255.255.255.255", "wrongValue"},
        {O(kCtl, 4, 7) + " s 1.2.3", "wrongValue"},
        {O(kCtl, 12, 7) + " i 42949673", "wrongValue"},
        {O(kCtl, 2, 7) + " o .1.3.6.1.2.1.2.2.1.1.77777", "wrongValue"},
        {O(kCtl, 8, 7) + " i 4242", "inconsistentValue"},
        {kAlarm + "12.9 i 5 " + kAlarm + "2.9 i 99", "inconsistentValue"},
    };
    for (const Case& c : cases)
        EXPECT_NE(ErrorOf(c.args).find(c.error), std::string::npos) << c.args;
    EXPECT_EQ(Get(O(kCtl, 3, 7)), "\"localhost\"");
    for (const char* ok : {"10.1.2.3", "*", "host.example"}) {
        EXPECT_EQ(Set(O(kCtl, 3, 7) + " s '" + std::string(ok) + "'").exitCode, 0) << ok;
        EXPECT_EQ(Get(O(kCtl, 3, 7)), "\"" + std::string(ok) + "\"");
    }
    // ports out of order: not ready, activation refused
    ASSERT_EQ(Set(O(kCtl, 3, 7) + " s '*' " + O(kCtl, 2, 7) + " o " + kFileIf).exitCode, 0);
    ASSERT_EQ(Set(O(kCtl, 5, 7) + " i 100 " + O(kCtl, 6, 7) + " i 50").exitCode, 0);
    EXPECT_EQ(Get(O(kCtl, 20, 7)), "3");
    EXPECT_NE(ErrorOf(O(kCtl, 20, 7) + " i 1").find("inconsistentValue"), std::string::npos);
    ASSERT_EQ(Set(O(kCtl, 6, 7) + " i 200").exitCode, 0);
    EXPECT_EQ(Get(O(kCtl, 20, 7)), "2");
    ASSERT_EQ(Set(O(kCtl, 20, 7) + " i 1").exitCode, 0);
    // active: only data control, description and owner may change
    EXPECT_NE(ErrorOf(O(kCtl, 5, 7) + " i 1").find("inconsistentValue"), std::string::npos);
    EXPECT_NE(ErrorOf(O(kCtl, 16, 7) + " i 10").find("inconsistentValue"), std::string::npos);
    EXPECT_EQ(Set(O(kCtl, 18, 7) + " s web " + O(kCtl, 19, 7) + " s me " + O(kCtl, 7, 7) + " i 2").exitCode, 0);
    EXPECT_EQ(Get(O(kCtl, 18, 7)), "\"web\"");

    // incomplete, oversized and overlong indexes: no such instance, and
    // GETNEXT still walks on
    for (const std::string& oid :
         {kLive + "2.1.80", kLive + "2.1.4294967295.300.300.300.300.4294967295.1.2.3.4.5.6", kHist + "2.1.4294967295",
          kHist + "2.4294967295", kSummHist + "1.6.4294967295", kSummHist + "1.6.0", kSumm + "1.4294967295"}) {
        auto g = s_agent->run("snmpget -v2c -c public -On {agent} " + oid);
        EXPECT_NE(g.out.find("No Such Instance"), std::string::npos) << oid << ": " << g.out << g.err;
        auto n = s_agent->run("snmpgetnext -v2c -c public -On {agent} " + oid);
        EXPECT_EQ(n.exitCode, 0) << oid << ": " << n.err;
    }
}

// Address sub-identifiers above 255 are compared as numbers: GETNEXT gives
// the entry that follows in index order, and GET names no entry.
TEST_F(AppflowE2e, AddressSubIdentifiersAbove255)
{
    CreateRow(13, {O(kCtl, 4, 13) + " s '*'"});
    PcapWriter w;
    Handshake(w, "10.9.8.255", 4003, "10.9.8.2", 7080, kT0);
    Handshake(w, "10.9.8.1", 4005, "10.9.255.1", 7080, kT0 + 1000);
    Handshake(w, "10.9.8.1", 4004, "10.9.8.2", 7081, kT0 + 2000);
    Replay(w);
    ASSERT_TRUE(kxtest::Eventually([&] { return Int(O(kCtl, 13, 13)) == 3; }, 10000));
    const std::string a = kLive + "2.13.7080.10.9.8.2.4003.10.9.8.255";
    const std::string b = kLive + "2.13.7081.10.9.8.2.4004.10.9.8.1";
    const std::string c = kLive + "2.13.7080.10.9.255.1.4005.10.9.8.1";
    const struct {
        std::string from, next;
    } cases[] = {
        {kLive + "2.13.7080.10.9.300", b},
        {kLive + "2.13.7080.10.9.8.256", c},
        {kLive + "2.13.7080.10.9.8.2.4003.10.9.8.300", c},
        {kLive + "2.13.7080.10.9.8.2.4003.10.9.8.254", a},
        {kLive + "2.13.7080.10.9.8.2.4003.10.9.8.255", c},
    };
    for (const auto& t : cases) {
        auto r = s_agent->run("snmpgetnext -v2c -c public -On -Oq {agent} " + t.from);
        EXPECT_EQ(r.out.substr(0, r.out.find(' ')), t.next) << t.from << ": " << r.out;
    }
    EXPECT_EQ(Get(a), "4003");
    EXPECT_NE(Get(kLive + "2.13.7080.10.9.8.2.4003.10.9.8.300"), "4003");
}

// Last: the saved rows come back.
TEST_F(AppflowE2e, RowsSurviveARestart)
{
    ASSERT_EQ(s_agent->stop(), 0) << s_agent->log();
    ASSERT_TRUE(s_agent->start()) << s_agent->log();
    EXPECT_EQ(Get(O(kCtl, 20, 2)), "1") << s_agent->log();
    EXPECT_EQ(Get(O(kCtl, 15, 2)), "3");
    EXPECT_EQ(Get(O(kCtl, 4, 2)), "\"10.9.2.2\"");
    EXPECT_EQ(Get(O(kCtl, 2, 2)), kFileIf);
    EXPECT_EQ(Get(O(kCtl, 8, 5)), "21");
    EXPECT_EQ(Get(O(kCtl, 18, 7)), "\"web\"");
    EXPECT_EQ(Get(O(kCtl, 7, 7)), "2");
    EXPECT_EQ(Get(kAlarm + "12.1"), "1");
    EXPECT_EQ(Get(kAlarm + "3.1"), "2");
    EXPECT_EQ(Get(kAlarm + "8.1"), "11");
    EXPECT_EQ(Get(kAlarm + "9.1"), "12");
    EXPECT_EQ(Get(kAlarm + "3.3"), "6");
    // the pulsed switches still reach the row replayed before its events
    ASSERT_EQ(Set(kPulse + " i 22").exitCode, 0);
    EXPECT_TRUE(kxtest::Eventually([&] { return Get(O(kCtl, 7, 5)) == "2"; }, 5000));
}

// ---- live, across two network namespaces ------------------------------------------------------

// Two namespaces joined by a veth pair; the agent and the test live in A.
class Namespaces {
public:
    Namespaces() : b_("kxafB"), a_("kxafA")
    {
        const std::string id = std::to_string(getpid());
        ca = "afa" + id;
        cb = "afb" + id;
        refused = !a_.refused().empty() ? a_.refused() : b_.refused();
        if (!refused.empty())
            return;
        const std::string& a = a_.name();
        const std::string& b = b_.name();
        auto r = RunShell("set -e; ip link add " + ca + " netns " + a + " type veth peer name " + cb + " netns " + b +
                          "; ip -n " + a + " addr add 10.78.0.1/24 dev " + ca + "; ip -n " + b +
                          " addr add 10.78.0.2/24 dev " + cb + "; ip -n " + a + " link set lo up; ip -n " + a +
                          " link set " + ca + " up; ip -n " + b + " link set lo up; ip -n " + b + " link set " + cb +
                          " up");
        if (r.exitCode != 0)
            setupError = r.err;
    }
    bool Enter() { return a_.enter(); }
    std::string InB(const std::string& cmd) const { return "ip netns exec " + B() + " " + cmd; }
    const std::string& A() const { return a_.name(); }
    const std::string& B() const { return b_.name(); }

    std::string refused, setupError;
    std::string ca, cb;

private:
    // A goes first, taking this thread back home before either is removed
    kxe2e::NetNamespace b_, a_;
};

// A process we start and stop ourselves.
class Child {
public:
    explicit Child(const std::vector<std::string>& argv)
    {
        std::vector<char*> args;
        for (const std::string& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        if (posix_spawnp(&pid_, args[0], nullptr, nullptr, args.data(), environ) != 0)
            pid_ = -1;
    }
    ~Child()
    {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    bool started() const { return pid_ > 0; }

private:
    pid_t pid_ = -1;
};

TEST(AppflowLiveE2e, CurlToHttpServerAcrossNamespaces)
{
    KX_REQUIRE(RunShell("command -v curl").exitCode == 0, "curl");
    KX_REQUIRE(access("/usr/bin/python3", X_OK) == 0, "/usr/bin/python3");
    Namespaces ns;
    KX_REQUIRE(ns.refused.empty(), "network namespaces (" + ns.refused + ")");
    ASSERT_TRUE(ns.setupError.empty()) << ns.setupError;
    ASSERT_TRUE(ns.Enter());
    const int ca = int(if_nametoindex(ns.ca.c_str()));
    ASSERT_GT(ca, 0);

    AgentProcess::Options opts;
    opts.cfgLines = {"Modules=rmonc,appflow", "WriteCommunity=private", "CaptureInterfaces=" + ns.ca};
    opts.launchPrefix = {"ip", "netns", "exec", ns.A()};
    AgentProcess agent(opts);
    ASSERT_TRUE(agent.start()) << agent.log();
    auto set = [&](const std::string& args) { return agent.run("snmpset -v2c -c private -On {agent} " + args); };
    auto get = [&](const std::string& oid) {
        return kxe2e::Trim(agent.run("snmpget -v2c -c public -On -Oqv {agent} " + oid).out);
    };
    auto walk = [&](const std::string& oid) {
        std::vector<std::string> out;
        for (const std::string& l : kxe2e::Lines(agent.run("snmpwalk -v2c -c public -On -Oq {agent} " + oid).out))
            if (l.find("No Such") == std::string::npos && l.find("No more") == std::string::npos)
                out.push_back(l);
        return out;
    };

    // the server is this namespace's side: "localhost" is the row's interface address
    auto r = set(O(kCtl, 20, 1) + " i 5 " + O(kCtl, 2, 1) + " o .1.3.6.1.2.1.2.2.1.1." + std::to_string(ca) + " " +
                 O(kCtl, 3, 1) + " s '*' " + O(kCtl, 4, 1) + " s localhost " + O(kCtl, 5, 1) + " i 8000 " +
                 O(kCtl, 6, 1) + " i 8000");
    ASSERT_EQ(r.exitCode, 0) << r.err << agent.log();
    ASSERT_EQ(set(O(kCtl, 20, 1) + " i 1").exitCode, 0);

    const std::string dir = agent.configDir() + "/www";
    ASSERT_EQ(RunShell("mkdir -p " + dir + " && echo hello > " + dir + "/index.html").exitCode, 0);
    Child server({"ip", "netns", "exec", ns.A(), "/usr/bin/python3", "-m", "http.server", "8000", "--bind",
                  "10.78.0.1", "--directory", dir});
    ASSERT_TRUE(server.started());
    // listening, seen from its own namespace, so no refused attempt crosses the veth
    ASSERT_TRUE(kxtest::Eventually(
        [&] { return RunShell("ip netns exec " + ns.A() + " ss -Hltn 'sport = :8000'").out.find("8000") !=
                     std::string::npos; },
        10000));
    r = RunShell(ns.InB("curl -s -o /dev/null http://10.78.0.1:8000/"));
    ASSERT_EQ(r.exitCode, 0) << r.err;
    ASSERT_TRUE(kxtest::Eventually([&] { return get(O(kCtl, 14, 1)) == "1"; }, 10000)) << J(walk(kHist));
    // A connection held open by curl (telnet, fed from a pipe) is live and
    // established; the request written into the pipe ends it in the history.
    const std::string fifo = agent.configDir() + "/request";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const auto t0 = std::chrono::steady_clock::now();
    Child held({"ip", "netns", "exec", ns.B(), "sh", "-c",
                "exec curl -s telnet://10.78.0.1:8000 < " + fifo + " > /dev/null"});
    ASSERT_TRUE(held.started());
    // Opens once the shell has opened the pipe for curl, which may not have
    // connected yet.
    int fd = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(kxtest::Eventually([&] { return get(O(kCtl, 13, 1)) == "1"; }, 10000)) << J(walk(kLive + "6"));
    // The conversation is live from its SYN (state 5); it is established (2)
    // once the agent has taken in the SYN-ACK and its acknowledgement, which
    // the capture may deliver after the SYN was counted.
    std::vector<std::string> state;
    EXPECT_TRUE(kxtest::Eventually(
        [&] {
            state = walk(kLive + "6.1");
            return state.size() == 1 && state[0].substr(state[0].find(' ') + 1) == "2";
        },
        10000))
        << J(state);
    ASSERT_EQ(state.size(), 1u);
    EXPECT_NE(state[0].find(".8000.10.78.0.1."), std::string::npos) << state[0];
    const std::string request = "GET / HTTP/1.0\r\n\r\n";
    ASSERT_EQ(write(fd, request.data(), request.size()), ssize_t(request.size()));
    close(fd);
    ASSERT_TRUE(kxtest::Eventually([&] { return get(O(kCtl, 14, 1)) == "2"; }, 10000)) << J(walk(kHist));
    const long wall = long(std::chrono::duration_cast<std::chrono::microseconds>(
                               std::chrono::steady_clock::now() - t0).count());

    // plausible times: within the wall time of the exchange, setup well under it
    for (const std::string& l : walk(kHist + "8.1")) {
        long duration = std::stol(l.substr(l.find(' ') + 1));
        EXPECT_GT(duration, 0) << l;
        EXPECT_LT(duration, wall) << l;
    }
    for (const std::string& l : walk(kHist + "10.1")) {
        long setup = std::stol(l.substr(l.find(' ') + 1));
        EXPECT_GE(setup, 0) << l;
        EXPECT_LT(setup, 1000000) << l;   // under a second on a veth
    }
    for (const std::string& l : walk(kHist + "6.1"))
        EXPECT_EQ(l.substr(l.find(' ') + 1), "4") << l;
    for (const std::string& l : walk(kHist + "44.1"))
        EXPECT_EQ(l.substr(l.find(' ') + 1), "1") << l;   // one request, one reply
    for (const std::string& l : walk(kHist + "34.1")) {   // its application time
        long app = std::stol(l.substr(l.find(' ') + 1));
        EXPECT_GT(app, 0) << l;
        EXPECT_LT(app, wall) << l;
    }
    EXPECT_EQ(get(O(kSumm, 3, 1)), "100");
}

}  // namespace
