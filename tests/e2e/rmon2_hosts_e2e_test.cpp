// rmon2-module's host, matrix and user history tables in the running agent,
// driven with snmpset, snmpget, snmpgetnext and snmpbulkwalk, on capture
// files the test writes and the agent replays through file interfaces
// (900 to 903), and on the rmonctest plug-in's writable integer; the rows
// and their object rows survive a restart.
#include "agent_process.h"
#include "kx_pcap.h"
#include "kx_wait.h"
#include "text.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <map>
#include <string>
#include <vector>

using kxe2e::AgentProcess;
using namespace kxtest;

namespace {

const std::string kHostCtl = ".1.3.6.1.2.1.16.14.1.1.";
const std::string kNlHost = ".1.3.6.1.2.1.16.14.2.1.";
const std::string kAlHost = ".1.3.6.1.2.1.16.16.1.1.";
const std::string kMatrixCtl = ".1.3.6.1.2.1.16.15.1.1.";
const std::string kNlSD = ".1.3.6.1.2.1.16.15.2.1.";
const std::string kNlDS = ".1.3.6.1.2.1.16.15.3.1.";
const std::string kAlSD = ".1.3.6.1.2.1.16.17.1.1.";
const std::string kAlDS = ".1.3.6.1.2.1.16.17.2.1.";
const std::string kUhCtl = ".1.3.6.1.2.1.16.18.1.1.";
const std::string kUhObj = ".1.3.6.1.2.1.16.18.2.1.";
const std::string kUh = ".1.3.6.1.2.1.16.18.3.1.";
const std::string kDir = ".1.3.6.1.2.1.16.11.2.1.";
const std::string kIf = ".1.3.6.1.2.1.2.2.1.1.";
const std::string kKnob = ".1.3.6.1.4.1.1977.96.2.0";
const std::string kNoSuch = "No Such Instance currently exists at this OID";

const std::string kIpIdx = "8.0.0.0.1.0.0.8.0.2.0.0";
const std::string kTcpIdx = "12.0.0.0.1.0.0.8.0.0.0.0.6.3.0.0.0";
const std::string kHttpIdx = "16.0.0.0.1.0.0.8.0.0.0.0.6.0.0.0.80.4.0.0.0.0";

const uint32_t kA = Ip4("10.1.0.1"), kB = Ip4("10.1.0.2"), kC = Ip4("10.1.0.3");
const std::string kAi = "4.10.1.0.1", kBi = "4.10.1.0.2", kCi = "4.10.1.0.3";

class Agent {
public:
    explicit Agent(AgentProcess::Options o) : agent(std::move(o)) {}

    std::string Get(const std::string& oid) const
    {
        return kxe2e::Trim(agent.run("snmpget -v2c -c public -On -Oqvt {agent} " + oid).out);
    }
    long Int(const std::string& oid) const
    {
        std::string v = Get(oid);
        return v.empty() || !(isdigit((unsigned char)v[0]) || v[0] == '-') ? -999999 : std::stol(v);
    }
    // "" on success, else the error's name
    std::string Set(const std::string& args) const
    {
        auto r = agent.run("snmpset -v2c -c private -On {agent} " + args);
        if (r.exitCode == 0)
            return "";
        size_t at = r.err.find("Reason: ");
        return at == std::string::npos ? r.err : r.err.substr(at + 8, r.err.find_first_of(" \n", at + 8) - at - 8);
    }
    std::string GetNext(const std::string& oid) const
    {
        auto r = agent.run("snmpgetnext -v2c -c public -On -Oqt {agent} " + oid);
        return kxe2e::Trim(r.out.substr(0, r.out.find(' ')));
    }
    // The suffixes a bulk walk of the prefix returns, in order; fails the
    // test when the tool saw an identifier out of order.
    std::vector<std::string> BulkWalk(const std::string& prefix) const
    {
        auto r = agent.run("snmpbulkwalk -v2c -c public -On -Oqt {agent} " + prefix);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(r.err.find("not increasing"), std::string::npos) << r.err;
        std::vector<std::string> out;
        for (const std::string& line : kxe2e::Lines(r.out)) {
            if (line.rfind(prefix + ".", 0) != 0)
                continue;
            out.push_back(line.substr(prefix.size() + 1, line.find(' ') - prefix.size() - 1));
        }
        return out;
    }
    std::string Console(const std::string& line) const
    {
        return agent
            .run("cd '" + agent.configDir() + "' && '" + kxe2e::StageDir() + "/bin/agent-console' -p {port} -c '" +
                 line + "' 127.0.0.1")
            .out;
    }
    uint64_t Received(int ifIndex) const
    {
        for (const std::string& line : kxe2e::Lines(Console("capture stats"))) {
            if (line.rfind(std::to_string(ifIndex) + " ", 0) != 0)
                continue;
            size_t at = line.find(" received=");
            if (at != std::string::npos)
                return std::stoull(line.substr(at + 10));
        }
        return UINT64_MAX;
    }
    bool Replay(int ifIndex, const std::vector<Bytes>& frames) const
    {
        const uint64_t before = Received(ifIndex);
        PcapWriter w;
        uint64_t t = 1700000000000000ull;
        for (const Bytes& f : frames)
            w.Add(f, t += 10);
        if (!w.WriteAtomically(agent.configDir() + "/cap" + std::to_string(ifIndex - 900) + ".pcap"))
            return false;
        return Eventually([&] { return Received(ifIndex) == before + frames.size(); }, 10000);
    }
    std::string Local(const std::string& dirIndex) const { return Get(kDir + "3." + dirIndex); }
    // createAndWait, data source, limit, active
    void MakeRow(const std::string& ctl, int row, int ifIndex, int nlMax) const
    {
        const std::string r = "." + std::to_string(row);
        ASSERT_EQ(Set(ctl + "12" + r + " i 5"), "");
        ASSERT_EQ(Set(ctl + "2" + r + " o " + kIf + std::to_string(ifIndex)), "");
        ASSERT_EQ(Set(ctl + "6" + r + " i " + std::to_string(nlMax)), "");
        ASSERT_EQ(Set(ctl + "12" + r + " i 1"), "");
    }

    AgentProcess agent;
};

class Rmon2HostsE2e : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        AgentProcess::Options o;
        o.cfgLines = {"Modules=rmon2,rmonctest", "WriteCommunity=private", "CaptureInterfaces=none",
                      "CaptureFile=900, cap0, cap0.pcap, 10.1.0.9, fast",
                      "CaptureFile=901, cap1, cap1.pcap, 10.1.1.9, fast",
                      "CaptureFile=902, cap2, cap2.pcap, 10.1.2.9, fast",
                      "CaptureFile=903, cap3, cap3.pcap, 10.1.3.9, fast"};
        a = new Agent(o);
        started = a->agent.start();
    }
    static void TearDownTestSuite()
    {
        delete a;
        a = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(started) << a->agent.log(); }

    static Agent* a;
    static bool started;
};
Agent* Rmon2HostsE2e::a = nullptr;
bool Rmon2HostsE2e::started = false;

TEST_F(Rmon2HostsE2e, OneConversationInTheHostAndMatrixTables)
{
    const std::string ip = a->Local(kIpIdx), tcp = a->Local(kTcpIdx), http = a->Local(kHttpIdx);
    const std::string p = "1.0." + ip + ".";
    a->MakeRow(kHostCtl, 1, 900, 500);
    a->MakeRow(kMatrixCtl, 1, 900, 1000);
    ASSERT_TRUE(a->Replay(900, {Frame::Tcp(kA, 40000, kB, 80, kSyn)}));
    EXPECT_EQ(a->Get(kHostCtl + "4.1"), "2");   // nlInserts
    EXPECT_EQ(a->Get(kHostCtl + "8.1"), "6");   // alInserts: two hosts, each with tcp and http
    EXPECT_EQ(a->BulkWalk(kAlHost + "3"),
              (std::vector<std::string>{p + kAi + "." + ip, p + kAi + "." + tcp, p + kAi + "." + http,
                                        p + kBi + "." + ip, p + kBi + "." + tcp, p + kBi + "." + http}));
    EXPECT_EQ(a->Get(kNlHost + "4." + p + kAi), "1");
    EXPECT_EQ(a->Get(kNlHost + "3." + p + kBi), "1");
    EXPECT_EQ(a->Get(kAlHost + "2." + p + kBi + "." + http), "1");

    // the matrix: A-B and its mirror, no B-A until B sends
    EXPECT_EQ(a->BulkWalk(kNlSD + "4"), (std::vector<std::string>{p + kAi + "." + kBi}));
    EXPECT_EQ(a->BulkWalk(kNlDS + "4"), (std::vector<std::string>{p + kBi + "." + kAi}));
    EXPECT_EQ(a->Get(kNlSD + "4." + p + kBi + "." + kAi), kNoSuch);
    EXPECT_EQ(a->Get(kMatrixCtl + "4.1"), "1");
    ASSERT_TRUE(a->Replay(900, {Frame::Tcp(kB, 80, kA, 40000, uint8_t(kSyn | kAck)),
                                Frame::Udp(kA, 5000, Ip4("10.1.0.255"), 5000, {}, kBroadcastMac)}));
    EXPECT_EQ(a->Get(kNlSD + "4." + p + kBi + "." + kAi), "1");
    EXPECT_EQ(a->Get(kMatrixCtl + "4.1"), "3");   // B-A, then A to the broadcast address
    // the broadcast frame: one more non-unicast packet and its octets sent by A
    EXPECT_EQ(a->Get(kNlHost + "7." + p + kAi), "1");
    EXPECT_EQ(a->Get(kNlHost + "4." + p + kAi), "2");
    EXPECT_EQ(a->Get(kNlHost + "7." + p + kBi), "0");

    // every entry of the six data tables once, in increasing order
    for (const std::string& column : {kNlHost + "3", kAlHost + "2", kNlSD + "4", kNlDS + "4", kAlSD + "2",
                                      kAlDS + "2"}) {
        auto rows = a->BulkWalk(column);
        EXPECT_FALSE(rows.empty()) << column;
    }
    EXPECT_EQ(a->BulkWalk(kAlSD + "2").size(), 3u + 3u + 2u);   // A-B, B-A: ip, tcp, http; A-bcast: ip, udp
    // a walk resumed at a local index that is no network protocol, and one with a time mark
    EXPECT_EQ(a->GetNext(kAlHost + "3.1.0.1"), kAlHost + "3." + p + kAi + "." + ip);
    EXPECT_EQ(a->GetNext(kAlHost + "3.1.0." + tcp), kAlHost + "4." + p + kAi + "." + ip);
    const long mark = a->Int(kNlHost + "8.1.0." + ip + "." + "4.10.1.0.255");   // the broadcast address's creation
    ASSERT_GT(mark, 0);
    // A and the broadcast address changed at the mark; the host created at
    // the first replay only if that was the same tick
    auto later = a->BulkWalk(kNlHost + "3.1." + std::to_string(mark));
    EXPECT_GE(later.size(), 2u);
    EXPECT_EQ(later.back(), ip + ".4.10.1.0.255");
    EXPECT_EQ(later.front(), ip + "." + kAi);
    EXPECT_TRUE(a->BulkWalk(kNlHost + "3.1.4294967295").empty());
}

TEST_F(Rmon2HostsE2e, HostSettingOffAndLimits)
{
    const std::string ip = a->Local(kIpIdx);
    // tcp off for the host tables: a new row counts the frame at the network layer only
    ASSERT_EQ(a->Set(kDir + "7." + kTcpIdx + " i 2"), "");
    a->MakeRow(kHostCtl, 2, 901, -1);
    ASSERT_TRUE(a->Replay(901, {Frame::Tcp(kA, 40000, kB, 80, kSyn)}));
    EXPECT_EQ(a->Get(kHostCtl + "4.2"), "2");
    EXPECT_EQ(a->Get(kHostCtl + "8.2"), "2");
    EXPECT_EQ(a->BulkWalk(kAlHost + "3.2").size(), 2u);
    ASSERT_EQ(a->Set(kDir + "7." + kTcpIdx + " i 3"), "");

    // nlMaxDesiredEntries 1 refuses both hosts of a first frame; 3 takes one
    // conversation (2 entries) and refuses the next
    a->MakeRow(kHostCtl, 3, 902, 1);
    a->MakeRow(kMatrixCtl, 3, 902, 3);
    ASSERT_TRUE(a->Replay(902, {Frame::Udp(kA, 1, kB, 2), Frame::Udp(kA, 1, kC, 2)}));
    EXPECT_EQ(a->Get(kHostCtl + "3.3"), "2");
    EXPECT_EQ(a->Get(kHostCtl + "7.3"), "2");
    EXPECT_EQ(a->Get(kHostCtl + "4.3"), "0");
    EXPECT_EQ(a->BulkWalk(kNlHost + "3.3").size(), 0u);
    EXPECT_EQ(a->Get(kMatrixCtl + "4.3"), "1");
    EXPECT_EQ(a->Get(kMatrixCtl + "3.3"), "1");
    EXPECT_EQ(a->Get(kMatrixCtl + "7.3"), "1");
    EXPECT_EQ(a->BulkWalk(kNlSD + "4.3"), (std::vector<std::string>{"0." + ip + "." + kAi + "." + kBi}));
}

TEST_F(Rmon2HostsE2e, UserHistoryOfAnInteger)
{
    ASSERT_EQ(a->Set(kKnob + " i 10"), "");
    ASSERT_EQ(a->Set(kUhCtl + "7.1 i 5"), "");
    EXPECT_EQ(a->Get(kUhCtl + "7.1"), "3");   // one object, no variable yet
    ASSERT_EQ(a->Set(kUhCtl + "2.1 i 3"), "");
    ASSERT_EQ(a->Set(kUhCtl + "3.1 i 3"), "");
    ASSERT_EQ(a->Set(kUhCtl + "5.1 i 1"), "");
    EXPECT_EQ(a->Get(kUhCtl + "4.1"), "3");
    // refusals: a string, an object nobody registers, an object index outside the row
    EXPECT_EQ(a->Set(kUhObj + "2.1.1 o .1.3.6.1.2.1.16.19.2.0"), "wrongValue");
    EXPECT_EQ(a->Set(kUhObj + "2.1.1 o .1.3.6.1.4.1.99999.1.0"), "inconsistentValue");
    EXPECT_NE(a->Set(kUhObj + "2.1.4 o " + kKnob), "");
    EXPECT_NE(a->Set(kUhObj + "2.1.0 o " + kKnob), "");
    ASSERT_EQ(a->Set(kUhObj + "2.1.1 o " + kKnob), "");
    ASSERT_EQ(a->Set(kUhObj + "2.1.2 o " + kKnob), "");
    ASSERT_EQ(a->Set(kUhObj + "3.1.2 i 2"), "");
    ASSERT_EQ(a->Set(kUhObj + "2.1.3 o .1.3.6.1.4.1.1977.96.2.5"), "");   // registered, never there
    EXPECT_EQ(a->Get(kUhCtl + "7.1"), "2");
    ASSERT_EQ(a->Set(kUhCtl + "7.1 i 1"), "");
    EXPECT_EQ(a->Set(kUhCtl + "5.1 i 2"), "inconsistentValue");

    // Row 3 keeps 100 samples of the same objects, so what the change of
    // the knob left in them stays to be read however slowly this runs.
    ASSERT_EQ(a->Set(kUhCtl + "7.3 i 5 " + kUhCtl + "2.3 i 3 " + kUhCtl + "3.3 i 100 " + kUhCtl + "5.3 i 1"), "");
    ASSERT_EQ(a->Set(kUhObj + "2.3.1 o " + kKnob + " " + kUhObj + "2.3.2 o " + kKnob + " " + kUhObj + "3.3.2 i 2 " +
                     kUhObj + "2.3.3 o .1.3.6.1.4.1.1977.96.2.5"),
              "");
    ASSERT_EQ(a->Set(kUhCtl + "7.3 i 1"), "");
    ASSERT_GE(a->Int(kUhCtl + "4.3"), 10);
    auto has = [](int row, int sample) {
        return a->Get(kUh + "5." + std::to_string(row) + "." + std::to_string(sample) + ".1") != kNoSuch;
    };
    ASSERT_TRUE(Eventually([&] { return has(3, 1); }, 5000));
    ASSERT_EQ(a->Set(kKnob + " i 3"), "");
    // the first sample taken after the change, whichever that was
    auto value = [](int sample, int object) {
        return a->Get(kUh + "4.3." + std::to_string(sample) + "." + std::to_string(object));
    };
    int changed = 0;
    ASSERT_TRUE(Eventually(
        [&] {
            for (int n = 2; has(3, n); ++n)
                if (value(n, 1) == "3") {
                    changed = n;
                    return true;
                }
            return false;
        },
        5000));
    // sample 1: the value, no change yet, nothing there
    EXPECT_EQ(value(1, 1), "10");
    EXPECT_EQ(a->Get(kUh + "5.3.1.1"), "2");
    EXPECT_EQ(value(1, 2), "0");
    EXPECT_EQ(a->Get(kUh + "5.3.1.2"), "1");
    EXPECT_EQ(value(1, 3), "0");
    EXPECT_EQ(a->Get(kUh + "5.3.1.3"), "1");
    // the change: down by 7 from the sample before
    const std::string at = std::to_string(changed);
    EXPECT_EQ(value(changed - 1, 1), "10");
    EXPECT_EQ(value(changed, 2), "7");
    EXPECT_EQ(a->Get(kUh + "5.3." + at + ".2"), "3");
    EXPECT_EQ(a->Get(kUh + "5.3." + at + ".3"), "1");
    EXPECT_EQ(a->Int(kUh + "3.3.1.1"), a->Int(kUh + "2.3.2.1"));   // intervals follow each other
    ASSERT_EQ(a->Set(kUhCtl + "7.3 i 6"), "");

    // three buckets: after the fourth sample the first is gone
    ASSERT_TRUE(Eventually([&] { return has(1, 4); }, 5000));
    EXPECT_EQ(a->Get(kUh + "4.1.1.1"), kNoSuch);
    const std::string next = a->GetNext(kUh + "4.1.1");
    ASSERT_EQ(next.rfind(kUh + "4.1.", 0), 0u) << next;
    EXPECT_GE(std::stoi(next.substr(kUh.size() + 4)), 2) << next;
    EXPECT_EQ(a->BulkWalk(kUh + "1.1").size() % 3, 0u);

    // a second row: the grant is capped
    ASSERT_EQ(a->Set(kUhCtl + "7.2 i 5"), "");
    ASSERT_EQ(a->Set(kUhCtl + "3.2 i 5000"), "");
    EXPECT_EQ(a->Get(kUhCtl + "4.2"), "1000");
    ASSERT_EQ(a->Set(kUhObj + "2.2.1 o " + kKnob), "");
    EXPECT_EQ(a->Set(kUhCtl + "5.2 i 2147483647"), "wrongValue");   // no timer has that period
}

const std::string kNlTopCtl = ".1.3.6.1.2.1.16.15.4.1.";
const std::string kNlTop = ".1.3.6.1.2.1.16.15.5.1.";
const std::string kAlTopCtl = ".1.3.6.1.2.1.16.17.3.1.";
const std::string kAlTop = ".1.3.6.1.2.1.16.17.4.1.";

TEST_F(Rmon2HostsE2e, MatrixTopNRanksTheLargestGrowths)
{
    a->MakeRow(kMatrixCtl, 4, 903, -1);
    for (const auto& [ctl, rateBase] : {std::pair{kNlTopCtl, 1}, std::pair{kAlTopCtl, 1}}) {
        ASSERT_EQ(a->Set(ctl + "11.1 i 5"), "");
        ASSERT_EQ(a->Set(ctl + "2.1 i 4 " + ctl + "3.1 i " + std::to_string(rateBase) + " " + ctl + "4.1 i 3 " + ctl +
                         "7.1 i 2"),
                  "");
        ASSERT_EQ(a->Set(ctl + "11.1 i 1"), "");
    }
    std::vector<Bytes> frames;
    for (int i = 0; i < 30; ++i) {
        if (i < 10)
            frames.push_back(Frame::Tcp(kA, 40000, kB, 80, kAck));
        frames.push_back(Frame::Tcp(kC, 40000, kB, 80, kAck));
        if (i < 20)
            frames.push_back(Frame::Tcp(Ip4("10.1.0.4"), 40000, kB, 80, kAck));
    }
    // A report holds the growth of its own period only, and the next one
    // replaces it: each row's report is read in one request together with
    // the row's report count, and counts only when it is the first report
    // after a replay that no report cut in two.
    auto atOnce = [](const std::string& ctl, const std::vector<std::string>& oids) {
        std::string args = ctl + "5.1";
        for (const std::string& o : oids)
            args += " " + o;
        std::vector<std::string> v;
        for (const std::string& l : kxe2e::Lines(a->agent.run("snmpget -v2c -c public -On -Oqvt {agent} " + args).out))
            v.push_back(kxe2e::Trim(l));
        return v;
    };
    const std::string http = a->Local(kHttpIdx);
    const std::vector<std::string> nlOids = {kNlTop + "5.1.1", kNlTop + "3.1.1", kNlTop + "5.1.2", kNlTop + "3.1.2",
                                             kNlTop + "5.1.3"};
    const std::vector<std::string> alOids = {kAlTop + "5.1.1", kAlTop + "5.1.2", kAlTop + "6.1.1"};
    std::vector<std::string> nl, al;
    for (int attempt = 0; attempt < 5 && (nl.empty() || al.empty()); ++attempt) {
        const long nlBefore = a->Int(kNlTopCtl + "5.1"), alBefore = a->Int(kAlTopCtl + "5.1");
        ASSERT_TRUE(a->Replay(903, frames));
        if (a->Int(kNlTopCtl + "5.1") != nlBefore || a->Int(kAlTopCtl + "5.1") != alBefore)
            continue;   // a report came during the replay
        ASSERT_TRUE(Eventually([&] { return a->Int(kNlTopCtl + "5.1") > nlBefore; }, 8000));
        std::vector<std::string> got = atOnce(kNlTopCtl, nlOids);
        if (nl.empty() && !got.empty() && got[0] == std::to_string(nlBefore + 1))
            nl.assign(got.begin() + 1, got.end());
        ASSERT_TRUE(Eventually([&] { return a->Int(kAlTopCtl + "5.1") > alBefore; }, 8000));
        got = atOnce(kAlTopCtl, alOids);
        if (al.empty() && !got.empty() && got[0] == std::to_string(alBefore + 1))
            al.assign(got.begin() + 1, got.end());
    }
    EXPECT_EQ(nl, (std::vector<std::string>{"30", "\"0A 01 00 03 \"", "20", "\"0A 01 00 04 \"", kNoSuch}));
    // terminalsPackets: http only, never tcp
    EXPECT_EQ(al, (std::vector<std::string>{http, http, "30"}));
    for (int i = 0; i < 3; ++i) {
        const long left = a->Int(kNlTopCtl + "4.1");
        EXPECT_GE(left, 0);
        EXPECT_LE(left, 3);
    }
    EXPECT_EQ(a->Set(kNlTopCtl + "7.1 i 5000"), "inconsistentValue");
    EXPECT_EQ(a->Set(kNlTopCtl + "4.1 i 2147483647"), "wrongValue");
    ASSERT_EQ(a->Set(kNlTopCtl + "11.1 i 2"), "");
    ASSERT_EQ(a->Set(kNlTopCtl + "7.1 i 5000"), "");
    EXPECT_EQ(a->Get(kNlTopCtl + "8.1"), "2000");
    ASSERT_EQ(a->Set(kNlTopCtl + "11.1 i 1"), "");
}

// A request whose last binding fails at commit (agentinfo's save switch
// while a directory stands where the save writes its temporary file) leaves
// the top-N columns its other bindings committed as they were.
TEST(Rmon2TopNUndo, ColumnsComeBackWhenAnotherBindingFailsAtCommit)
{
    AgentProcess::Options o;
    o.cfgLines = {"Modules=rmon2,agentinfo", "WriteCommunity=private", "CaptureInterfaces=none"};
    Agent a(o);
    ASSERT_TRUE(a.agent.start()) << a.agent.log();
    const std::string tmp = a.agent.configDir() + "/agent.save.tmp";
    ASSERT_EQ(mkdir(tmp.c_str(), 0700), 0);
    for (const std::string& ctl : {kNlTopCtl, kAlTopCtl}) {
        ASSERT_EQ(a.Set(ctl + "11.1 i 5"), "");
        EXPECT_EQ(a.Set(ctl + "3.1 i 2 " + ctl + "4.1 i 99 " + ctl + "7.1 i 10 .1.3.6.1.4.1.1977.1.3.2.0 i 1"),
                  "commitFailed");
        const std::vector<std::pair<std::string, std::string>> unchanged = {
            {"3.1", "1"}, {"4.1", "1800"}, {"7.1", "150"}, {"8.1", "150"}};
        for (const auto& [column, value] : unchanged)
            EXPECT_EQ(a.Get(ctl + column), value) << ctl << column;
    }
}

TEST_F(Rmon2HostsE2e, RowsAndObjectRowsSurviveARestart)
{
    ASSERT_EQ(a->agent.stop(), 0);
    ASSERT_TRUE(a->agent.start()) << a->agent.log();
    EXPECT_EQ(a->Get(kHostCtl + "2.1"), kIf + "900");
    EXPECT_EQ(a->Get(kHostCtl + "12.1"), "1");
    EXPECT_EQ(a->Get(kHostCtl + "6.3"), "1");
    EXPECT_EQ(a->Get(kMatrixCtl + "2.3"), kIf + "902");
    EXPECT_EQ(a->Get(kMatrixCtl + "6.3"), "3");
    EXPECT_EQ(a->Get(kMatrixCtl + "12.3"), "1");
    EXPECT_EQ(a->Get(kUhCtl + "2.1"), "3");
    EXPECT_EQ(a->Get(kUhCtl + "3.1"), "3");
    EXPECT_EQ(a->Get(kUhCtl + "7.1"), "1");
    EXPECT_EQ(a->Get(kUhObj + "2.1.2"), kKnob);
    EXPECT_EQ(a->Get(kUhObj + "3.1.2"), "2");
    EXPECT_EQ(a->Get(kUhObj + "2.1.3"), ".1.3.6.1.4.1.1977.96.2.5");
    EXPECT_EQ(a->Get(kUhCtl + "4.2"), "1000");
    EXPECT_EQ(a->Get(kUhCtl + "7.2"), "2");
    EXPECT_EQ(a->Get(kNlTopCtl + "2.1"), "4");
    EXPECT_EQ(a->Get(kNlTopCtl + "7.1"), "5000");
    EXPECT_EQ(a->Get(kNlTopCtl + "8.1"), "2000");
    EXPECT_EQ(a->Get(kNlTopCtl + "11.1"), "1");
    // the report starts again at its whole length, not at what was left of it when saved
    EXPECT_EQ(a->Get(kAlTopCtl + "6.1"), "3");
    EXPECT_EQ(a->Get(kNlTopCtl + "6.1"), "3");
    EXPECT_EQ(a->Get(kAlTopCtl + "11.1"), "1");
    // and the rows count again: a host never seen on 900 before, once the
    // start has replayed the interface's last file (two frames)
    ASSERT_TRUE(Eventually([] { return a->Received(900) == 2; }, 10000));
    ASSERT_TRUE(a->Replay(900, {Frame::Tcp(kA, 40000, kC, 80, kSyn)}));
    EXPECT_EQ(a->Get(kNlHost + "3.1.0." + a->Local(kIpIdx) + "." + kCi), "1");
}

}  // namespace
