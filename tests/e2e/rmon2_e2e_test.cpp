// rmon2-module in the running agent, driven with snmpset, snmpget,
// snmpgetnext and snmpwalk, on capture files the test writes and the agent
// replays through two file interfaces (900 and 901): the probe
// configuration scalars, the protocol directory with its refusals, the
// protocol distribution counts (also of a file cut by a snap length), the
// address map with its limit, time filter and interfaces, a warm boot, a
// restart that keeps rows and directory entries, and an agent whose module
// directory lacks rmonc.
#include "agent_process.h"
#include "kx_pcap.h"
#include "kx_wait.h"
#include "text.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

using kxe2e::AgentProcess;
using namespace kxtest;

namespace {

const std::string kProbe = ".1.3.6.1.2.1.16.19.";
const std::string kDir = ".1.3.6.1.2.1.16.11.2.1.";
const std::string kDirLastChange = ".1.3.6.1.2.1.16.11.1.0";
const std::string kDistCtrl = ".1.3.6.1.2.1.16.12.1.1.";
const std::string kDistStats = ".1.3.6.1.2.1.16.12.2.1.";
const std::string kMap = ".1.3.6.1.2.1.16.13.";
const std::string kIf = ".1.3.6.1.2.1.2.2.1.1.";
const std::string kUptime = ".1.3.6.1.2.1.1.3.0";

// protocolDirTable indexes
const std::string kEther2 = "4.0.0.0.1.1.0";
const std::string kIp = "8.0.0.0.1.0.0.8.0.2.0.0";
const std::string kArp = "8.0.0.0.1.0.0.8.6.2.0.0";
const std::string kIcmp = "12.0.0.0.1.0.0.8.0.0.0.0.1.3.0.0.0";
const std::string kTcp = "12.0.0.0.1.0.0.8.0.0.0.0.6.3.0.0.0";
const std::string kUdp = "12.0.0.0.1.0.0.8.0.0.0.0.17.3.0.0.0";
const std::string kHttp = "16.0.0.0.1.0.0.8.0.0.0.0.6.0.0.0.80.4.0.0.0.0";
const std::string kDnsUdp = "16.0.0.0.1.0.0.8.0.0.0.0.17.0.0.0.53.4.0.0.0.0";
const std::string kTcp8080 = "16.0.0.0.1.0.0.8.0.0.0.0.6.0.0.31.144.4.0.0.0.0";
const std::string kTcp8081 = "16.0.0.0.1.0.0.8.0.0.0.0.6.0.0.31.145.4.0.0.0.0";
const std::string kTcp8083 = "16.0.0.0.1.0.0.8.0.0.0.0.6.0.0.31.147.4.0.0.0.0";

const uint32_t kA = Ip4("10.1.0.1"), kB = Ip4("10.1.0.2"), kC = Ip4("10.1.0.3");
constexpr Mac kMacC{{0x02, 0x00, 0x00, 0x00, 0x00, 0x0c}};
const uint64_t kT0 = 1700000000000000ull;

class Rmon2Agent {
public:
    explicit Rmon2Agent(AgentProcess::Options opts) : agent(std::move(opts)) {}

    std::string Get(const std::string& oid) const
    {
        return kxe2e::Trim(agent.run("snmpget -v2c -c public -On -Oqvt {agent} " + oid).out);
    }
    long Int(const std::string& oid) const
    {
        std::string v = Get(oid);
        return v.empty() || !(isdigit((unsigned char)v[0]) || v[0] == '-') ? -999999 : std::stol(v);
    }
    // "" on success, else the error's name ("wrongValue", ...)
    std::string Set(const std::string& args) const
    {
        auto r = agent.run("snmpset -v2c -c private -On {agent} " + args);
        if (r.exitCode == 0)
            return "";
        size_t at = r.err.find("Reason: ");
        return at == std::string::npos ? r.err : r.err.substr(at + 8, r.err.find(' ', at + 8) - at - 8);
    }
    // OID suffix after the walked prefix -> value
    std::map<std::string, std::string> Walk(const std::string& prefix) const
    {
        std::map<std::string, std::string> out;
        for (const std::string& line : kxe2e::Lines(agent.run("snmpwalk -v2c -c public -On -Oqt {agent} " + prefix).out)) {
            if (line.rfind(prefix + ".", 0) != 0)
                continue;
            size_t sp = line.find(' ');
            if (line.find("No more variables", sp) != std::string::npos)
                continue;   // the walk ran past the end of the view
            out[line.substr(prefix.size() + 1, sp - prefix.size() - 1)] =
                sp == std::string::npos ? "" : kxe2e::Trim(line.substr(sp + 1));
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
    // Writes the frames as the interface's capture file (each cut to snap
    // octets) and waits until the agent has replayed all of them.
    bool Replay(int ifIndex, const std::vector<Bytes>& frames, uint32_t snap = 262144) const
    {
        const uint64_t before = Received(ifIndex);
        PcapWriter w;
        w.SetSnapLen(snap);
        uint64_t t = kT0;
        for (const Bytes& f : frames)
            w.Add(f, t += 10);
        if (!w.WriteAtomically(agent.configDir() + "/cap" + std::to_string(ifIndex - 900) + ".pcap"))
            return false;
        return Eventually([&] { return Received(ifIndex) == before + frames.size(); }, 10000);
    }
    uint32_t LocalIndex(const std::string& index) const { return uint32_t(Int(kDir + "3." + index)); }

    AgentProcess agent;
};

AgentProcess::Options SharedOptions()
{
    AgentProcess::Options o;
    o.cfgLines = {"Modules=rmon2,mib2", "WriteCommunity=private", "CaptureInterfaces=none",
                  "CaptureFile=900, cap0, cap0.pcap, 10.1.0.1, fast", "CaptureFile=901, cap1, cap1.pcap, 10.1.0.9, fast"};
    return o;
}

// One agent for the cases below, which build on each other in order.
class Rmon2E2e : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        a = new Rmon2Agent(SharedOptions());
        started = a->agent.start();
    }
    static void TearDownTestSuite()
    {
        delete a;
        a = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(started) << a->agent.log(); }

    static Rmon2Agent* a;
    static bool started;
};
Rmon2Agent* Rmon2E2e::a = nullptr;
bool Rmon2E2e::started = false;

TEST_F(Rmon2E2e, ProbeConfigurationScalars)
{
    // rmonc's alarm and event bits stay beside this module's directory,
    // distribution, address-map, host, matrix and user-history bits
    EXPECT_EQ(a->Get(kProbe + "1.0"), "\"10 40 3F C0 \"");
    auto all = a->Walk(".1.3.6.1.2.1.16.19");
    EXPECT_EQ(all.size(), 9u);
    EXPECT_EQ(all["2.0"], "\"78\"");
    EXPECT_EQ(all["3.0"], "\"\"");
    EXPECT_EQ(all["5.0"], "1");
    EXPECT_EQ(all["6.0"], "\"\"");
    EXPECT_EQ(all["7.0"], "0.0.0.0");
    EXPECT_EQ(all["8.0"], "1");
    EXPECT_EQ(all["9.0"], "1");
    // probeDateTime: 11 octets, this year
    std::string dt = all["4.0"];
    EXPECT_EQ(dt.size(), std::string("\"07 EA 0C 11 09 31 0B 00 2D 00 00 \"").size()) << dt;

    // 30 February is no date; the clock is never moved by this test
    EXPECT_EQ(a->Set(kProbe + "4.0 x 07DD021E0A000000"), "wrongValue");
    EXPECT_EQ(a->Set(kProbe + "4.0 x 07DD0C1F17"), "wrongValue");
    EXPECT_EQ(a->Set(kProbe + "4.0 x 07DD0D010A0000002B0000"), "wrongValue");   // month 13
    EXPECT_EQ(a->Set(kProbe + "8.0 i 2"), "notWritable");
    EXPECT_EQ(a->Set(kProbe + "5.0 i 4"), "wrongValue");
}

TEST_F(Rmon2E2e, ProtocolDirectoryEntriesAndRefusals)
{
    auto descr = a->Walk(kDir + "4");
    EXPECT_EQ(descr.size(), 29u);
    EXPECT_EQ(descr[kEther2], "\"ether2\"");
    EXPECT_EQ(descr[kIp], "\"ip\"");
    EXPECT_EQ(descr[kArp], "\"arp\"");
    EXPECT_EQ(descr[kTcp], "\"tcp\"");
    EXPECT_EQ(descr[kHttp], "\"http\"");
    EXPECT_EQ(a->Get(kDir + "5." + kIp), "\"C0 \"");   // extensible, address recognition
    EXPECT_EQ(a->Get(kDir + "6." + kIp), "3");
    EXPECT_EQ(a->Get(kDir + "6." + kTcp), "1");
    EXPECT_EQ(a->Get(kDirLastChange), "0");

    // createAndWait of a new index: notInService, and the last change moves
    EXPECT_EQ(a->Set(kDir + "10." + kTcp8080 + " i 5"), "");
    EXPECT_EQ(a->Get(kDir + "10." + kTcp8080), "2");
    EXPECT_EQ(a->Get(kDir + "4." + kTcp8080), "\"ether2.ip.tcp.8080\"");
    EXPECT_EQ(a->Get(kDir + "7." + kTcp8080), "2");   // the decoder tells it by its port
    EXPECT_EQ(a->Get(kDir + "6." + kTcp8080), "1");
    const long changed = a->Int(kDirLastChange);
    EXPECT_GT(changed, 0);
    // description and owner leave the last change; an empty description changes nothing
    EXPECT_EQ(a->Set(kDir + "4." + kTcp8080 + " s alt-http " + kDir + "9." + kTcp8080 + " s monitor"), "");
    EXPECT_EQ(a->Set(kDir + "4." + kTcp8080 + " s ''"), "");
    EXPECT_EQ(a->Get(kDir + "4." + kTcp8080), "\"alt-http\"");
    EXPECT_EQ(a->Int(kDirLastChange), changed);
    ASSERT_TRUE(Eventually([&] { return a->Int(kUptime) > changed; }, 5000));
    EXPECT_EQ(a->Set(kDir + "10." + kTcp8080 + " i 1"), "");
    EXPECT_EQ(a->Get(kDir + "10." + kTcp8080), "1");
    EXPECT_GT(a->Int(kDirLastChange), changed);

    // createAndGo: active at once
    EXPECT_EQ(a->Set(kDir + "10." + kTcp8081 + " i 4"), "");
    EXPECT_EQ(a->Get(kDir + "10." + kTcp8081), "1");
    EXPECT_EQ(a->LocalIndex(kTcp8081), a->LocalIndex(kTcp8080) + 1);

    // a setting of a protocol that cannot have it
    EXPECT_EQ(a->Set(kDir + "6." + kTcp + " i 3"), "wrongValue");
    EXPECT_EQ(a->Set(kDir + "6." + kTcp + " i 1"), "");
    EXPECT_EQ(a->Set(kDir + "7." + kTcp8081 + " i 1"), "wrongValue");
    EXPECT_EQ(a->Set(kDir + "7." + kTcp8081 + " i 3"), "");
    EXPECT_EQ(a->Get(kDir + "7." + kTcp8081), "3");
    // built-ins stay; malformed indexes create nothing
    EXPECT_EQ(a->Set(kDir + "10." + kIp + " i 6"), "inconsistentValue");
    EXPECT_EQ(a->Set(kDir + "10.7.0.0.0.1.0.0.8.2.0.0 i 4"), "noCreation");
    EXPECT_EQ(a->Set(kDir + "10.8.0.0.0.1.0.0.8.0.3.0.0.0 i 4"), "noCreation");
    EXPECT_EQ(a->Set(kDir + "10.4.0.0.0.300.1.0 i 4"), "noCreation");
    EXPECT_EQ(a->Set(kDir + "10." + kTcp8083 + " i 1"), "inconsistentValue");
    EXPECT_EQ(a->Get(kDir + "3.7.0.0.0.1.0.0.8.2.0.0"), "No Such Instance currently exists at this OID");

    // a request that fails in its last binding leaves no entry and no change
    const std::string before = a->Get(kDirLastChange);
    EXPECT_EQ(a->Set(kDir + "10." + kTcp8083 + " i 4 " + kDir + "7." + kTcp8081 + " i 2 " + kDir + "10." + kIp + " i 6"),
              "inconsistentValue");
    EXPECT_EQ(a->Get(kDir + "10." + kTcp8083), "No Such Instance currently exists at this OID");
    EXPECT_EQ(a->Get(kDir + "7." + kTcp8081), "3");
    EXPECT_EQ(a->Get(kDirLastChange), before);
    EXPECT_EQ(a->Walk(kDir + "4").size(), 31u);
}

TEST_F(Rmon2E2e, DistributionCountsEveryLayer)
{
    // a data source that is no monitored ifIndex instance
    EXPECT_EQ(a->Set(kDistCtrl + "2.5 o .1.3.6.1.2.1.1.1 " + kDistCtrl + "6.5 i 5"), "inconsistentValue");
    EXPECT_EQ(a->Set(kDistCtrl + "2.5 o " + kIf + "1 " + kDistCtrl + "6.5 i 5"), "inconsistentValue");
    EXPECT_TRUE(a->Walk(kDistCtrl + "6").empty());
    ASSERT_EQ(a->Set(kDistCtrl + "2.1 o " + kIf + "900 " + kDistCtrl + "6.1 i 4"), "");
    ASSERT_EQ(a->Get(kDistCtrl + "6.1"), "1");

    const std::vector<Bytes> frames = {
        Frame::Tcp(kA, 40000, kB, 80, kSyn),                  // 54
        Frame::Tcp(kB, 80, kA, 40000, kSyn | kAck, {}, kMacA, kMacB),
        Frame::Udp(kA, 5353, kB, 53, Bytes(12, 0)),           // 54
        Frame::Arp(1, kMacA, kA, Mac{}, kB),                  // 42
        Frame::Icmp(kA, kB, 8, 1),                            // 58
        Frame::Tcp(kA, 40000, kB, 8080, kSyn),                // 54
        Frame::Tcp(kA, 40000, kB, 40001, kSyn),               // 54
    };
    ASSERT_TRUE(a->Replay(900, frames)) << a->Console("capture stats");

    std::map<std::string, std::pair<int, int>> want = {
        {kEther2, {7, 370}}, {kIp, {6, 328}}, {kArp, {1, 42}},   {kIcmp, {1, 58}},     {kTcp, {4, 216}},
        {kUdp, {1, 54}},     {kHttp, {2, 108}}, {kDnsUdp, {1, 54}}, {kTcp8080, {1, 54}},
    };
    std::map<std::string, std::string> pkts, octets;
    for (auto& [index, counts] : want) {
        const std::string local = std::to_string(a->LocalIndex(index));
        pkts[local] = std::to_string(counts.first);
        octets[local] = std::to_string(counts.second);
    }
    auto gotPkts = a->Walk(kDistStats + "1.1");
    auto gotOctets = a->Walk(kDistStats + "2.1");
    EXPECT_EQ(gotPkts, pkts);
    EXPECT_EQ(gotOctets, octets);

    // deleting a directory entry takes its counters away
    const std::string alt = std::to_string(a->LocalIndex(kTcp8080));
    ASSERT_EQ(a->Set(kDir + "10." + kTcp8080 + " i 6"), "");
    EXPECT_EQ(a->Get(kDistStats + "1.1." + alt), "No Such Instance currently exists at this OID");
    EXPECT_EQ(a->Walk(kDistStats + "1.1").size(), pkts.size() - 1);
    // an inactive row answers no counts; they come back with it
    ASSERT_EQ(a->Set(kDistCtrl + "6.1 i 2"), "");
    EXPECT_TRUE(a->Walk(kDistStats + "1.1").empty());
    ASSERT_EQ(a->Set(kDistCtrl + "6.1 i 1"), "");
    EXPECT_EQ(a->Walk(kDistStats + "1.1").size(), pkts.size() - 1);
}

std::string MapIndex(uint32_t tm, uint32_t local, const char* addr, int ifIndex)
{
    return std::to_string(tm) + "." + std::to_string(local) + ".4." + addr + ".11.1.3.6.1.2.1.2.2.1.1." +
           std::to_string(ifIndex);
}

TEST_F(Rmon2E2e, AddressMapLearnsWithinItsLimit)
{
    const uint32_t ip = a->LocalIndex(kIp);
    ASSERT_EQ(a->Set(kMap + "3.0 i 2"), "");
    ASSERT_EQ(a->Set(kMap + "4.1.2.1 o " + kIf + "900 " + kMap + "4.1.5.1 i 4"), "");

    // three hosts, room for two: the third is dropped, frame by frame
    auto udp = [](uint32_t src, const Mac& mac) { return Frame::Udp(src, 5000, Ip4("10.1.0.200"), 6000, {}, kMacB, mac); };
    ASSERT_TRUE(a->Replay(900, {udp(kA, kMacA), udp(kB, kMacB), udp(kC, kMacC), udp(kC, kMacC)}));
    EXPECT_EQ(a->Get(kMap + "1.0"), "2");
    EXPECT_EQ(a->Get(kMap + "4.1.3.1"), "2");
    auto phys = a->Walk(kMap + "5.1.4");
    EXPECT_EQ(phys, (std::map<std::string, std::string>{{MapIndex(0, ip, "10.1.0.1", 900), "\"02 00 00 00 00 0A \""},
                                                         {MapIndex(0, ip, "10.1.0.2", 900), "\"02 00 00 00 00 0B \""}}));

    // one host on two interfaces: two entries, in ifIndex order
    ASSERT_EQ(a->Set(kMap + "3.0 i -1"), "");
    ASSERT_EQ(a->Set(kMap + "4.1.2.2 o " + kIf + "901 " + kMap + "4.1.5.2 i 4"), "");
    ASSERT_TRUE(a->Replay(901, {udp(kA, kMacA)}));
    EXPECT_EQ(a->Get(kMap + "1.0"), "3");
    phys = a->Walk(kMap + "5.1.4");
    ASSERT_EQ(phys.size(), 3u);
    EXPECT_EQ(phys.begin()->first, MapIndex(0, ip, "10.1.0.1", 900));
    EXPECT_EQ(std::next(phys.begin())->first, MapIndex(0, ip, "10.1.0.1", 901));

    // B changes its card, A keeps its own: only B's last change moves
    const long lastA = a->Int(kMap + "5.1.5." + MapIndex(0, ip, "10.1.0.1", 900));
    const long lastB = a->Int(kMap + "5.1.5." + MapIndex(0, ip, "10.1.0.2", 900));
    ASSERT_GT(lastB, 0);
    ASSERT_TRUE(Eventually([&] { return a->Int(kUptime) > lastB; }, 5000));
    ASSERT_TRUE(a->Replay(900, {udp(kA, kMacA), udp(kB, kMacC)}));
    EXPECT_EQ(a->Get(kMap + "5.1.4." + MapIndex(0, ip, "10.1.0.2", 900)), "\"02 00 00 00 00 0C \"");
    const long newB = a->Int(kMap + "5.1.5." + MapIndex(0, ip, "10.1.0.2", 900));
    EXPECT_GT(newB, lastB);
    EXPECT_EQ(a->Int(kMap + "5.1.5." + MapIndex(0, ip, "10.1.0.1", 900)), lastA);
    EXPECT_EQ(a->Get(kMap + "1.0"), "3");

    // a time mark skips what changed before it and stays in the answer
    auto next = a->agent.run("snmpgetnext -v2c -c public -On -Oqt {agent} " + kMap + "5.1.4." + std::to_string(newB));
    EXPECT_EQ(kxe2e::Trim(next.out),
              kMap + "5.1.4." + MapIndex(uint32_t(newB), ip, "10.1.0.2", 900) + " \"02 00 00 00 00 0C \"");
    EXPECT_EQ(a->Get(kMap + "5.1.4." + MapIndex(uint32_t(newB), ip, "10.1.0.1", 900)),
              "No Such Instance currently exists at this OID");
    EXPECT_EQ(a->Walk(kMap + "5.1.4." + std::to_string(newB)).size(), 1u);

    // deactivating the row of 901 takes that interface's entry away
    ASSERT_EQ(a->Set(kMap + "4.1.5.2 i 2"), "");
    EXPECT_EQ(a->Walk(kMap + "5.1.4").size(), 2u);
    EXPECT_EQ(a->Get(kMap + "2.0"), "1");

    // switching ip's address mapping off empties its part at once
    ASSERT_EQ(a->Set(kDir + "6." + kIp + " i 2"), "");
    EXPECT_TRUE(a->Walk(kMap + "5.1.4").empty());
    EXPECT_EQ(a->Get(kMap + "2.0"), "3");
    ASSERT_TRUE(a->Replay(900, {udp(kA, kMacA)}));
    EXPECT_TRUE(a->Walk(kMap + "5.1.4").empty());
}

TEST_F(Rmon2E2e, WarmBootOnceThenRowsAndEntriesSurviveARestart)
{
    const uint32_t local8081 = a->LocalIndex(kTcp8081);
    ASSERT_GT(local8081, 0u);
    EXPECT_EQ(a->Set(kProbe + "5.0 i 2"), "");
    EXPECT_TRUE(a->agent.waitForLog("Warm boot: reading the configuration again")) << a->agent.log();
    EXPECT_EQ(a->Get(kProbe + "5.0"), "2");
    EXPECT_EQ(kxe2e::Count(a->agent.stderrText(), "Warm boot: reading the configuration again"), 1u);

    ASSERT_EQ(a->agent.stop(), 0);
    ASSERT_TRUE(a->agent.start()) << a->agent.log();
    EXPECT_EQ(a->Get(kProbe + "5.0"), "1");
    // the directory: made entries with their local index, changed settings
    EXPECT_EQ(a->LocalIndex(kTcp8081), local8081);
    EXPECT_EQ(a->Get(kDir + "10." + kTcp8081), "1");
    EXPECT_EQ(a->Get(kDir + "7." + kTcp8081), "3");
    EXPECT_EQ(a->Get(kDir + "10." + kTcp8080), "No Such Instance currently exists at this OID");
    EXPECT_EQ(a->Get(kDir + "6." + kIp), "2");
    // the control rows and the limit
    EXPECT_EQ(a->Get(kDistCtrl + "2.1"), kIf + "900");
    EXPECT_EQ(a->Get(kDistCtrl + "6.1"), "1");
    EXPECT_EQ(a->Get(kMap + "4.1.2.1"), kIf + "900");
    EXPECT_EQ(a->Get(kMap + "4.1.5.1"), "1");
    EXPECT_EQ(a->Get(kMap + "4.1.5.2"), "2");
    EXPECT_EQ(a->Get(kMap + "3.0"), "-1");
    // and they work: the distribution counts a new replay
    ASSERT_TRUE(a->Replay(900, {Frame::Tcp(kA, 40000, kB, 8081, kSyn)}));
    EXPECT_EQ(a->Get(kDistStats + "1.1." + std::to_string(local8081)), "1");
}

TEST(Rmon2SnapLength, DistributionCountsWireOctetsUnderEveryCapturedLayer)
{
    Rmon2Agent r(SharedOptions());
    ASSERT_TRUE(r.agent.start()) << r.agent.log();
    ASSERT_EQ(r.Set(kDistCtrl + "2.1 o " + kIf + "900 " + kDistCtrl + "6.1 i 4"), "");
    // a file written with a snap length of 64 keeps the headers and a little more
    const std::vector<Bytes> frames = {
        Frame::Tcp(kA, 40000, kB, 80, kAck | kPsh, Bytes(400, 'x')),   // 454 on the wire
        Frame::Udp(kA, 5353, kB, 53, Bytes(300, 0)),                   // 342
        Frame::Tcp(kA, 40001, kB, 80, kSyn),                           // 54, kept whole
    };
    ASSERT_TRUE(r.Replay(900, frames, 64)) << r.Console("capture stats");
    std::map<std::string, std::pair<int, int>> want = {
        {kEther2, {3, 850}}, {kIp, {3, 850}},   {kTcp, {2, 508}},
        {kUdp, {1, 342}},    {kHttp, {2, 508}}, {kDnsUdp, {1, 342}},
    };
    std::map<std::string, std::string> pkts, octets;
    for (auto& [index, counts] : want) {
        const std::string local = std::to_string(r.LocalIndex(index));
        pkts[local] = std::to_string(counts.first);
        octets[local] = std::to_string(counts.second);
    }
    EXPECT_EQ(r.Walk(kDistStats + "1.1"), pkts);
    EXPECT_EQ(r.Walk(kDistStats + "2.1"), octets);
}

TEST(Rmon2WithoutRmonc, NothingIsServed)
{
    // beside the staged modules, so the module finds the libraries it links
    const std::string dir = kxe2e::StageDir() + "/rmon2-alone-" + std::to_string(getpid());
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    ASSERT_EQ(symlink("../modules/rmon2.so", (dir + "/rmon2.so").c_str()), 0);
    AgentProcess::Options o;
    o.cfgLines = {"Modules=rmon2", "ModuleDir=" + dir, "CaptureInterfaces=none"};
    {
        Rmon2Agent a(o);
        ASSERT_TRUE(a.agent.start()) << a.agent.log();
        EXPECT_TRUE(a.agent.waitForLog("Module rmon2 failed to initialise")) << a.agent.log();
        EXPECT_EQ(a.Get(kProbe + "1.0"), "No Such Object available on this agent at this OID");
        EXPECT_TRUE(a.Walk(".1.3.6.1.2.1.16").empty());
    }
    unlink((dir + "/rmon2.so").c_str());
    rmdir(dir.c_str());
}

}  // namespace
