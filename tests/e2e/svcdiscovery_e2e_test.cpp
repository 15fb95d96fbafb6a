// svcdiscovery-module in the running agent, fed through capture-file
// interfaces whose address is the agent's own (10.1.0.1): counting of TCP
// and UDP connections, discovery windows, filters, the service, client and
// client history tables, agent configuration rows for services on this
// host (with a hostile owner) and their removal at expiry, refused values,
// and the discovery record files across restarts. One agent serves the
// cases in order; the expiry case comes last but one, since the monitor's
// timer runs every 120 s.
#include "agent_process.h"
#include "kx_pcap.h"
#include "kx_wait.h"
#include "text.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

using kxe2e::AgentProcess;
using namespace kxtest;

namespace {

const std::string kSd = ".1.3.6.1.4.1.1977.21.";
const std::string kCfg = ".1.3.6.1.4.1.1977.1.9.1.";
const std::string kCfgVar = ".1.3.6.1.4.1.1977.1.10.1.";
const uint64_t kT0 = 1700000000000000ull;
const uint32_t kOwn = Ip4("10.1.0.1"), kOther = Ip4("10.1.0.2"), kOther3 = Ip4("10.1.0.3");

uint32_t Client(int n)
{
    return Ip4(("10.1.0." + std::to_string(n)).c_str());
}

std::string Hex(const std::string& bytes)
{
    std::string out;
    char b[4];
    for (unsigned char c : bytes) {
        snprintf(b, sizeof b, "%02X ", c);
        out += b;
    }
    if (!out.empty())
        out.pop_back();
    return out;
}

// A capture file built connection by connection, stamps in microseconds.
class Capture {
public:
    void Tcp(uint32_t client, uint16_t cport, uint32_t server, uint16_t sport, uint64_t at, int dataSegments = 1)
    {
        Add(Frame::Tcp(client, cport, server, sport, kSyn), at);
        Add(Frame::Tcp(server, sport, client, cport, kSyn | kAck), at);
        Add(Frame::Tcp(client, cport, server, sport, kAck), at);
        for (int i = 0; i < dataSegments; ++i)
            Add(Frame::Tcp(client, cport, server, sport, kAck | kPsh, Bytes(8, 'd')), at);
    }
    void Udp(uint32_t client, uint16_t cport, uint32_t server, uint16_t sport, uint64_t at, int replies = 1)
    {
        Add(Frame::Udp(client, cport, server, sport, Bytes(8, 'q')), at);
        for (int i = 0; i < replies; ++i)
            Add(Frame::Udp(server, sport, client, cport, Bytes(8, 'r')), at);
    }
    void Add(const Bytes& f, uint64_t at)
    {
        stamped.emplace_back(at, f);
        ++frames;
    }
    // in the order of their stamps, as a capture would hold them
    bool Write(const std::string& path) const
    {
        auto sorted = stamped;
        std::stable_sort(sorted.begin(), sorted.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        PcapWriter w;
        for (const auto& [at, f] : sorted)
            w.Add(f, kT0 + at);
        return w.WriteAtomically(path);
    }
    std::vector<std::pair<uint64_t, Bytes>> stamped;
    uint64_t frames = 0;
};

class SvcDiscE2e : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        AgentProcess::Options o;
        o.cfgLines = {"Modules=rmonc,agentinfo,svcdiscovery,snmpv3", "WriteCommunity=private", "CaptureInterfaces=none",
                      "MasterAddress=10.1.0.1", "svcdiscServerConfig=svc.cfg", "svcdiscPersistent=true"};
        for (int i = 1; i <= 9; ++i)
            o.cfgLines.push_back("CaptureFile=90" + std::to_string(i) + ", cap" + std::to_string(i) + ", cap" +
                                 std::to_string(i) + ".pcap, 10.1.0.1, paced");
        agent = new AgentProcess(o);
        agent->writeConfigFile("svc.cfg", "");
        ASSERT_TRUE(agent->start()) << agent->log();
    }
    static void TearDownTestSuite()
    {
        delete agent;
        agent = nullptr;
    }
    void SetUp() override
    {
        ASSERT_NE(agent, nullptr);
        ASSERT_TRUE(agent->running()) << agent->log();
    }

    static kxe2e::RunResult Set(const std::string& args)
    {
        return agent->run("snmpset -v2c -c private -On " + std::string("{agent} ") + args);
    }
    static std::string Value(const std::string& oid, const std::string& flags = "-Oqv")
    {
        return kxe2e::Trim(agent->run("snmpget -v2c -c public -On " + flags + " {agent} " + oid).out);
    }
    // an octet string's bytes as "AB CD ..."
    static std::string HexValue(const std::string& oid)
    {
        std::string out;
        for (char ch : Value(oid, "-Oqv -Ox"))
            if (isxdigit(static_cast<unsigned char>(ch)))
                out += ch;
        std::string spaced;
        for (size_t i = 0; i + 1 < out.size(); i += 2)
            spaced += (i ? " " : "") + out.substr(i, 2);
        return spaced;
    }
    // "oid value" lines of a walk
    static std::vector<std::string> Walk(const std::string& oid, const std::string& flags = "-Oq")
    {
        return kxe2e::Lines(agent->run("snmpwalk -v2c -c public -On " + flags + " {agent} " + oid).out);
    }
    static std::string Console(const std::string& line)
    {
        return agent
            ->run("cd '" + agent->configDir() + "' && '" + kxe2e::StageDir() + "/bin/agent-console' -p {port} -c " +
                  kxe2e::ShellQuote(line) + " 127.0.0.1")
            .out;
    }
    static uint64_t Received(int ifIndex)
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
    // Replays a file on interface 90n and waits until every frame was read.
    static bool Replay(int n, const Capture& c)
    {
        const uint64_t before = Received(900 + n);
        if (!c.Write(agent->configDir() + "/cap" + std::to_string(n) + ".pcap"))
            return false;
        return Eventually([&] { return Received(900 + n) == before + c.frames; }, 20000);
    }
    // A control row on interface 90n: columns as "col type value".
    static void MakeRow(int row, int n, const std::vector<std::string>& cols, const std::string& ownerHex = "")
    {
        const std::string r = "." + std::to_string(row);
        std::string args = kSd + "1.1.2" + r + " i 5 " + kSd + "1.1.5" + r + " o .1.3.6.1.2.1.2.2.1.1.90" +
                           std::to_string(n);
        for (const std::string& c : cols) {
            auto w = kxe2e::Words(c);
            ASSERT_EQ(w.size(), 3u) << c;
            args += " " + kSd + "1.1." + w[0] + r + " " + w[1] + " " + w[2];
        }
        if (!ownerHex.empty())
            args += " " + kSd + "1.1.3" + r + " x '" + ownerHex + "'";
        auto res = Set(args);
        ASSERT_EQ(res.exitCode, 0) << res.err << res.out;
        res = Set(kSd + "1.1.2" + r + " i 1");
        ASSERT_EQ(res.exitCode, 0) << res.err << res.out;
        ASSERT_EQ(Value(kSd + "1.1.2" + r), "1");
    }
    // index suffixes of a data column below one row
    static std::vector<std::string> Indexes(const std::string& column, int row)
    {
        const std::string base = kSd + column + "." + std::to_string(row) + ".";
        std::vector<std::string> out;
        for (const std::string& line : Walk(kSd + column + "." + std::to_string(row)))
            if (line.rfind(base, 0) == 0 && line.find("No more variables") == std::string::npos)
                out.push_back(line.substr(base.size(), line.find(' ') - base.size()));
        return out;
    }
    static std::vector<std::string> ConfigRows()
    {
        std::vector<std::string> rows;
        for (const std::string& line : Walk(kCfg + "2"))
            if (line.rfind(kCfg + "2.", 0) == 0 && line.find("No more variables") == std::string::npos)
                rows.push_back(line.substr(kCfg.size() + 2, line.find(' ') - kCfg.size() - 2));
        return rows;
    }

    static AgentProcess* agent;
    static const std::string kOwner;
};

AgentProcess* SvcDiscE2e::agent = nullptr;
// a quote and line breaks that would end the console argument and add a command
const std::string SvcDiscE2e::kOwner = "mgr\" \r\nterminate\r\n";

TEST_F(SvcDiscE2e, OwnServicesGetAgentConfigRowsWithQuotedOwner)
{
    MakeRow(1, 1, {"16 i 1", "18 i 1"}, Hex(kOwner));
    Capture c;
    c.Tcp(Client(20), 40000, kOwn, 8080, 0);
    c.Tcp(Client(20), 40001, kOther, 8081, 1000);
    c.Udp(Client(20), 5000, kOwn, 5353, 2000);
    ASSERT_TRUE(Replay(1, c));
    EXPECT_EQ(Indexes("2.1.2", 1), (std::vector<std::string>{"10.1.0.1.2.8080", "10.1.0.1.3.5353",
                                                              "10.1.0.2.2.8081"}));
    const std::vector<std::string> rows = ConfigRows();
    ASSERT_EQ(rows.size(), 2u) << agent->log();
    std::map<std::string, std::string> ports;   // SERVERPORT -> TRANSPORT
    for (const std::string& row : rows) {
        EXPECT_EQ(HexValue(kCfg + "3." + row), Hex("subagent:" + kOwner));
        EXPECT_EQ(Value(kCfg + "5." + row), "\"svc.cfg\"");
        EXPECT_EQ(Value(kCfg + "2." + row), "1");
        std::vector<std::string> names, values;
        for (int k = 1; k <= 5; ++k) {
            names.push_back(Value(kCfgVar + "2." + row + "." + std::to_string(k)));
            values.push_back(Value(kCfgVar + "3." + row + "." + std::to_string(k)));
        }
        EXPECT_EQ(names, (std::vector<std::string>{"\"DATASOURCE\"", "\"CLIENTADDR\"", "\"SERVERADDR\"",
                                                     "\"TRANSPORT\"", "\"SERVERPORT\""}));
        ASSERT_EQ(values.size(), 5u);
        EXPECT_EQ(values[0], "\".1.3.6.1.2.1.2.2.1.1.901\"");
        EXPECT_EQ(values[1], "\"10.1.0.20\"");
        EXPECT_EQ(values[2], "\"10.1.0.1\"");
        ports[values[4]] = values[3];
    }
    EXPECT_EQ(ports, (std::map<std::string, std::string>{{"\"8080\"", "\"tcp\""}, {"\"5353\"", "\"udp\""}}));
    // the owner's line breaks ran nothing: the agent is still there
    EXPECT_TRUE(agent->running());
    EXPECT_EQ(Value(kSd + "1.1.2.1"), "1");
}

TEST_F(SvcDiscE2e, ConnectionsCountOnceWhenEstablishedAndFiltersHold)
{
    MakeRow(2, 2, {"16 i 2"});
    MakeRow(3, 2, {"16 i 2", "7 a 10.1.0.50"});
    MakeRow(4, 2, {"16 i 2", "8 a 10.1.0.3"});
    Capture first;
    first.Tcp(Client(21), 41000, kOther, 80, 0, 0);      // handshake only
    first.Tcp(Client(21), 41001, kOther, 81, 1000, 3);   // three data segments
    first.Udp(Client(21), 5000, kOther, 54, 2000, 2);    // two replies
    first.Add(Frame::Udp(Client(21), 5001, kOther, 53, Bytes(8, 'q')), 3000);   // no reply
    ASSERT_TRUE(Replay(2, first));
    EXPECT_TRUE(Indexes("2.1.2", 2).empty());
    Capture second;
    second.Tcp(Client(21), 41002, kOther, 80, 0);
    second.Tcp(Client(21), 41003, kOther, 81, 1000);
    second.Udp(Client(21), 5002, kOther, 54, 2000);
    second.Tcp(Client(50), 42000, kOther, 90, 3000);
    second.Tcp(Client(50), 42001, kOther, 90, 4000);
    second.Tcp(Client(22), 43000, kOther3, 90, 5000);
    second.Tcp(Client(22), 43001, kOther3, 90, 6000);
    ASSERT_TRUE(Replay(2, second));
    // index order: server, transport, port
    EXPECT_EQ(Indexes("2.1.2", 2), (std::vector<std::string>{"10.1.0.2.2.81", "10.1.0.2.2.90", "10.1.0.2.3.54",
                                                              "10.1.0.3.2.90"}));
    EXPECT_EQ(Indexes("2.1.2", 3), (std::vector<std::string>{"10.1.0.2.2.90"}));
    EXPECT_EQ(Indexes("2.1.2", 4), (std::vector<std::string>{"10.1.0.3.2.90"}));
    // clients: service index, then client address
    EXPECT_EQ(Indexes("3.1.7", 2),
              (std::vector<std::string>{"10.1.0.2.2.81.10.1.0.21", "10.1.0.2.2.90.10.1.0.50",
                                        "10.1.0.2.3.54.10.1.0.21", "10.1.0.3.2.90.10.1.0.22"}));
    EXPECT_EQ(Value(kSd + "2.1.4.2.10.1.0.2.2.81").substr(0, 1), "\"");
    EXPECT_EQ(Value(kSd + "2.1.2.2.10.1.0.2.2.81"), "2");
    EXPECT_EQ(Value(kSd + "2.1.2.2.10.1.0.2.3.54"), "3");
    // an index without its port, or with values no entry can have
    for (const char* idx : {"10.1.0.2.2", "10.1.0.2", "10.1.0.2.2.81.1", "266.1.0.2.2.81"})
        EXPECT_EQ(Value(kSd + "2.1.2.2." + idx), "No Such Instance currently exists at this OID") << idx;
    EXPECT_EQ(Value(kSd + "3.1.7.2.10.1.0.2.2.81"), "No Such Instance currently exists at this OID");
    // GETNEXT from a sub-identifier no entry can have passes every entry below it
    auto next = kxe2e::Trim(agent->run("snmpgetnext -v2c -c public -On -Oq {agent} " + kSd + "2.1.2.2.10.1.0.2.300").out);
    EXPECT_EQ(next.substr(0, next.find(' ')), kSd + "2.1.2.2.10.1.0.3.2.90");
    // time since the last connection grows
    const std::string t = kSd + "2.1.5.2.10.1.0.2.2.81";
    auto ticks = [&] { return std::stoul(Value(t, "-Oqv -Ot")); };
    const unsigned long t1 = ticks();
    EXPECT_TRUE(Eventually([&] { return ticks() > t1; }, 3000));
}

TEST_F(SvcDiscE2e, WindowsAndSamplesDiscoverAndAGapStartsOver)
{
    MakeRow(5, 3, {"16 i 3", "15 i 2", "17 i 2", "9 i 2"});
    Capture c;
    for (uint64_t at : {0, 100000, 200000, 2300000, 2400000, 2500000})
        c.Tcp(Client(23), uint16_t(44000 + at / 100000), kOther, 81, at);
    for (uint64_t at : {0, 100000, 200000, 4600000, 4700000, 4800000})
        c.Tcp(Client(23), uint16_t(45000 + at / 100000), kOther, 82, at + 10);
    c.Udp(Client(23), 5000, kOther, 83, 0);   // not TCP
    ASSERT_TRUE(Replay(3, c));
    EXPECT_EQ(Indexes("2.1.2", 5), (std::vector<std::string>{"10.1.0.2.2.81"}));
}

TEST_F(SvcDiscE2e, ClientHistoryKeepsTheGrantedIntervals)
{
    MakeRow(6, 4, {"16 i 1", "14 i 2", "12 i 2"});
    EXPECT_EQ(Value(kSd + "1.1.13.6"), "2");
    for (int n : {31, 32, 33}) {
        Capture c;
        c.Tcp(Client(n), 46000, kOther, 80, 0);
        ASSERT_TRUE(Replay(4, c));
        const std::string cli = "10.1.0.2.2.80.10.1.0." + std::to_string(n);
        // seen now, then moved into the history at the interval's end
        ASSERT_TRUE(Eventually(
            [&] {
                for (const std::string& idx : Indexes("4.1.8", 6))
                    if (idx.size() > cli.size() && idx.substr(idx.size() - cli.size()) == cli)
                        return Indexes("3.1.7", 6).empty();
                return false;
            },
            10000))
            << n;
    }
    std::vector<std::string> hist = Indexes("4.1.8", 6);
    ASSERT_EQ(hist.size(), 2u);
    EXPECT_NE(hist[0].substr(hist[0].size() - 2), "31");
    EXPECT_EQ(hist[0].substr(hist[0].size() - 2), "32");
    EXPECT_EQ(hist[1].substr(hist[1].size() - 2), "33");
    EXPECT_NE(hist[0].substr(0, hist[0].find('.')), hist[1].substr(0, hist[1].find('.')));
}

TEST_F(SvcDiscE2e, RefusedValues)
{
    auto r = Set(kSd + "1.1.2.9 i 5");
    ASSERT_EQ(r.exitCode, 0) << r.err;
    struct Case {
        std::string binding, error;
    };
    const std::vector<Case> cases = {
        {"1.1.5.9 o .1.3.6.1.2.1.2.2.1.1.77", "inconsistentValue"},
        {"1.1.15.9 i 42949673", "wrongValue"},
        {"1.1.18.9 i 2147483647", "wrongValue"},
        {"1.1.14.9 i 42949673", "wrongValue"},
        {"1.1.6.9 i 3", "wrongValue"},
        {"1.1.9.9 i 4", "wrongValue"},
    };
    for (const Case& c : cases) {
        r = Set(kSd + c.binding);
        EXPECT_NE(r.exitCode, 0) << c.binding;
        EXPECT_NE(r.err.find(c.error), std::string::npos) << c.binding << ": " << r.err;
    }
    // the largest period that fits is taken; active rows refuse their settings
    EXPECT_EQ(Set(kSd + "1.1.15.9 i 42949672").exitCode, 0);
    EXPECT_EQ(Set(kSd + "1.1.10.9 i 100 " + kSd + "1.1.11.9 i 99").exitCode, 0);
    EXPECT_EQ(Value(kSd + "1.1.2.9"), "3");
    EXPECT_EQ(Set(kSd + "1.1.11.9 i 200").exitCode, 0);
    EXPECT_EQ(Value(kSd + "1.1.2.9"), "2");
    r = Set(kSd + "1.1.2.4 i 1 " + kSd + "1.1.16.4 i 5");
    EXPECT_NE(r.err.find("inconsistentValue"), std::string::npos) << r.err;
    EXPECT_EQ(Value(kSd + "1.1.16.4"), "2");
    // data control on an inactive row changes nothing else
    EXPECT_EQ(Set(kSd + "1.1.6.9 i 1").exitCode, 0);
    EXPECT_EQ(Value(kSd + "1.1.2.9"), "2");
    EXPECT_EQ(Set(kSd + "1.1.2.9 i 6").exitCode, 0);
    EXPECT_EQ(Value(kSd + "1.1.2.9"), "No Such Instance currently exists at this OID");
}

TEST_F(SvcDiscE2e, WithoutClientMonitoringOnlyServicesAreKept)
{
    MakeRow(8, 6, {"16 i 1", "19 i 2"});
    MakeRow(10, 6, {"16 i 1"});   // keeps the interface read while row 8 is off
    Capture c;
    c.Tcp(Client(24), 48000, kOther, 80, 0);
    ASSERT_TRUE(Replay(6, c));
    EXPECT_EQ(Indexes("2.1.2", 8), (std::vector<std::string>{"10.1.0.2.2.80"}));
    EXPECT_EQ(Value(kSd + "3.1.5.8.10.1.0.2.2.80.10.1.0.24"), "No Such Instance currently exists at this OID");
    EXPECT_TRUE(Indexes("3.1.5", 8).empty());
    EXPECT_TRUE(Indexes("4.1.6", 8).empty());
    // data control off stops discovery; the table keeps what it has
    ASSERT_EQ(Set(kSd + "1.1.6.8 i 2").exitCode, 0);
    Capture d;
    d.Tcp(Client(24), 48001, kOther, 81, 0);
    ASSERT_TRUE(Replay(6, d));
    EXPECT_EQ(Indexes("2.1.2", 8), (std::vector<std::string>{"10.1.0.2.2.80"}));
    EXPECT_EQ(Indexes("2.1.2", 10), (std::vector<std::string>{"10.1.0.2.2.80", "10.1.0.2.2.81"}));
    ASSERT_EQ(Set(kSd + "1.1.6.8 i 1").exitCode, 0);
    ASSERT_TRUE(Replay(6, d));
    EXPECT_EQ(Indexes("2.1.2", 8), (std::vector<std::string>{"10.1.0.2.2.80", "10.1.0.2.2.81"}));
}

// A captured packet makes the configuration row, but with the rights of
// whoever made the control row: a write community's row cannot have the
// operator's file write the SNMPv3 access control.
TEST_F(SvcDiscE2e, ConfigRowsHaveTheRightsOfTheControlRowsRequester)
{
    const std::string group = ".1.3.6.1.6.3.16.1.2.1";
    const std::string evil = "3.4.101.118.105.108";   // USM user "evil"
    agent->writeConfigFile("svc.cfg", "snmp set " + group + ".5." + evil + " i 4 " + group + ".3." + evil + " s grp\n");
    MakeRow(11, 8, {"16 i 1"});
    Capture c;
    c.Tcp(Client(50), 48000, kOwn, 8088, 0);
    ASSERT_TRUE(Replay(8, c));
    EXPECT_TRUE(agent->waitForLog("beyond the rights of community requests")) << agent->log();
    for (const std::string& line : Walk(group))
        EXPECT_EQ(line.find(evil), std::string::npos) << line;
    ASSERT_EQ(Set(kSd + "1.1.2.11 i 6").exitCode, 0);
    agent->writeConfigFile("svc.cfg", "");
}

// Rows with equal settings on one interface share their monitor: each still
// lists what it would find alone, one that goes takes nothing from the
// others, and one that joins later lists a service the others discovered
// from its next connection on.
TEST_F(SvcDiscE2e, RowsWithEqualSettingsEachListWhatTheyFind)
{
    for (int row : {11, 12, 13})
        MakeRow(row, 9, {"16 i 2"});
    Capture first;
    first.Tcp(Client(31), 44000, kOther, 80, 0);
    ASSERT_TRUE(Replay(9, first));
    ASSERT_EQ(Set(kSd + "1.1.2.13 i 6").exitCode, 0);
    Capture second;
    second.Tcp(Client(32), 44001, kOther, 80, 0);
    ASSERT_TRUE(Replay(9, second));
    for (int row : {11, 12}) {
        EXPECT_EQ(Indexes("2.1.2", row), (std::vector<std::string>{"10.1.0.2.2.80"})) << row;
        EXPECT_EQ(Indexes("3.1.7", row), (std::vector<std::string>{"10.1.0.2.2.80.10.1.0.32"})) << row;
    }
    MakeRow(14, 9, {"16 i 2"});
    EXPECT_TRUE(Indexes("2.1.2", 14).empty());
    Capture third;
    third.Tcp(Client(33), 44002, kOther, 80, 0);
    ASSERT_TRUE(Replay(9, third));
    EXPECT_EQ(Indexes("3.1.7", 14), (std::vector<std::string>{"10.1.0.2.2.80.10.1.0.33"}));
    EXPECT_EQ(Indexes("3.1.7", 11),
              (std::vector<std::string>{"10.1.0.2.2.80.10.1.0.32", "10.1.0.2.2.80.10.1.0.33"}));
    for (int row : {11, 12, 14})
        EXPECT_EQ(Set(kSd + "1.1.2." + std::to_string(row) + " i 6").exitCode, 0);
}

// The monitor of row 1 (timeout 1 s) expires its services at its first
// timer run, 120 s after the row started; their configuration rows go.
TEST_F(SvcDiscE2e, ExpiryDestroysTheConfigRows)
{
    ASSERT_TRUE(Eventually([&] { return ConfigRows().empty(); }, 150000)) << agent->log();
    EXPECT_TRUE(Indexes("2.1.2", 1).empty());
    EXPECT_TRUE(Indexes("3.1.7", 1).empty());
    EXPECT_TRUE(agent->running());
}

TEST_F(SvcDiscE2e, RecordsAndRowsSurviveRestarts)
{
    MakeRow(7, 5, {"16 i 1", "15 i 77"});
    Capture c;
    c.Tcp(Client(41), 47000, kOther, 80, 0);
    c.Tcp(Client(42), 47001, kOther, 80, 1000);
    c.Udp(Client(41), 5000, kOther3, 53, 2000);
    ASSERT_TRUE(Replay(5, c));
    ASSERT_EQ(Indexes("3.1.7", 7).size(), 3u);
    // a service on the agent's own address: its configuration row is saved
    // with the agent's state, and the restored record makes it again
    MakeRow(9, 7, {"16 i 1"});
    Capture own;
    own.Tcp(Client(44), 47010, kOwn, 8443, 0);
    ASSERT_TRUE(Replay(7, own));
    ASSERT_EQ(ConfigRows().size(), 1u) << agent->log();
    const std::string file = agent->configDir() + "/svcdisc.7";
    auto stopAndCheck = [&](uint64_t want) {
        ASSERT_EQ(agent->stop(), 0) << agent->log();
        struct stat st;
        ASSERT_EQ(lstat(file.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        uint64_t count = 0;
        FILE* f = fopen(file.c_str(), "rb");
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(fread(&count, 8, 1, f), 1u);
        fclose(f);
        EXPECT_EQ(count, want);
        // the old captures are not replayed at the next start
        for (int i = 1; i <= 9; ++i)
            unlink((agent->configDir() + "/cap" + std::to_string(i) + ".pcap").c_str());
    };
    stopAndCheck(3);
    // the control row and the configuration row it made keep the rights of
    // the write community that made the control row
    const std::string saved = kxe2e::ReadFile(agent->configDir() + "/agent.save");
    for (const std::string& made : {"svcdisc create index=9 ", "agentconfig create index="}) {
        const size_t at = saved.find(made);
        ASSERT_NE(at, std::string::npos) << made << "\n" << saved;
        const std::string line = saved.substr(at, saved.find('\n', at) - at);
        EXPECT_NE(line.find("authority=\"community\""), std::string::npos) << line;
    }
    // a row without client monitoring writes no file
    EXPECT_NE(access((agent->configDir() + "/svcdisc.8").c_str(), F_OK), 0);
    ASSERT_TRUE(agent->start()) << agent->log();
    EXPECT_EQ(Value(kSd + "1.1.2.7"), "1");
    EXPECT_EQ(Value(kSd + "1.1.15.7"), "77");
    EXPECT_EQ(Value(kSd + "1.1.2.5"), "1");
    EXPECT_EQ(Indexes("2.1.2", 7), (std::vector<std::string>{"10.1.0.2.2.80", "10.1.0.3.3.53"}));
    EXPECT_EQ(Indexes("3.1.7", 7), (std::vector<std::string>{"10.1.0.2.2.80.10.1.0.41", "10.1.0.2.2.80.10.1.0.42",
                                                              "10.1.0.3.3.53.10.1.0.41"}));
    EXPECT_NE(access(file.c_str(), F_OK), 0);
    EXPECT_EQ(Indexes("2.1.2", 9), (std::vector<std::string>{"10.1.0.1.2.8443"}));
    EXPECT_EQ(ConfigRows().size(), 1u) << "the saved row came back beside the new one\n" << agent->log();

    // a damaged file: the records before the damage come back, with a log line
    stopAndCheck(3);
    std::string bytes = kxe2e::ReadFile(file);
    ASSERT_GT(bytes.size(), 40u);
    const size_t rec = (bytes.size() - 8) / 3;
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out << bytes.substr(0, 8 + rec + rec / 2);
    }
    ASSERT_TRUE(agent->start()) << agent->log();
    EXPECT_EQ(Indexes("3.1.7", 7), (std::vector<std::string>{"10.1.0.2.2.80.10.1.0.41"}));
    EXPECT_TRUE(agent->waitForLog("Cannot store svcdisc client information")) << agent->log();
    EXPECT_NE(access(file.c_str(), F_OK), 0);
}

}  // namespace
