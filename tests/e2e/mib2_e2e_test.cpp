// mib2-module in the running agent: the whole MIB-2 walk, agreement with
// Net-SNMP's snmpd read at the same moment, the authentication-trap switch,
// and system objects that survive a restart.
#include "agent_process.h"
#include "netns.h"
#include "snmpd.h"
#include "text.h"

#include <kx_skip.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

using namespace std::chrono_literals;
using kxe2e::AgentProcess;
using kxe2e::ReadFile;
using kxe2e::Split;
using kxe2e::Trim;
using kxe2e::Words;
namespace fs = std::filesystem;

namespace {

// ---- walks ------------------------------------------------------------------------

using Values = std::map<std::string, std::string>;   // numeric OID -> value text

// "OID value" lines of snmpwalk -Oq; long hex values continue on lines of
// their own.
Values ParseWalk(const std::string& out)
{
    Values v;
    std::string last;
    for (const std::string& line : Split(out, '\n')) {
        if (!line.empty() && line[0] == '.') {
            size_t sp = line.find(' ');
            last = line.substr(0, sp);
            v[last] = sp == std::string::npos ? "" : Trim(line.substr(sp + 1));
        } else if (!last.empty() && !Trim(line).empty()) {
            v[last] += " " + Trim(line);
        }
    }
    return v;
}

Values Walk(const std::string& target, const std::string& oid, const char* tool = "snmpwalk")
{
    kxe2e::RunResult r = kxe2e::RunShell(std::string(tool) + " -v2c -c public -On -Oq -Ot -t 3 -r 1 " +
                                         target + " " + oid);
    EXPECT_EQ(r.exitCode, 0) << tool << " " << target << " " << oid << ": " << r.err;
    return ParseWalk(r.out);
}

// The values under prefix + "." + column, by instance.
std::map<std::string, std::string> Column(const Values& v, const std::string& prefix, int column)
{
    std::map<std::string, std::string> out;
    std::string p = prefix + "." + std::to_string(column) + ".";
    for (auto it = v.lower_bound(p); it != v.end() && it->first.compare(0, p.size(), p) == 0; ++it)
        out[it->first.substr(p.size())] = it->second;
    return out;
}

std::string Get(const Values& v, const std::string& oid)
{
    auto it = v.find(oid);
    return it == v.end() ? "(absent)" : it->second;
}

// ---- the kernel's counters ------------------------------------------------------------

struct Kernel {
    std::map<std::string, std::map<std::string, long long>> snmp;   // "Tcp" -> "InSegs" -> n
    std::map<std::string, std::vector<unsigned long long>> dev;     // name -> 16 counters
    std::map<std::string, std::string> links;                       // ifIndex -> name
    std::string addrs, route, arp;                                  // to see whether they moved
};

Kernel ReadKernel()
{
    Kernel k;
    k.links = kxe2e::KernelInterfaces();
    k.addrs = kxe2e::RunShell("ip -4 -o addr show").out;
    k.route = ReadFile("/proc/net/route");
    k.arp = ReadFile("/proc/net/arp");
    std::vector<std::string> lines = Split(ReadFile("/proc/net/snmp"), '\n');
    for (size_t i = 0; i + 1 < lines.size(); i += 2) {
        std::vector<std::string> names = Words(lines[i]), values = Words(lines[i + 1]);
        if (names.empty() || values.size() != names.size())
            continue;
        std::string section = names[0].substr(0, names[0].size() - 1);
        for (size_t c = 1; c < names.size(); ++c)
            k.snmp[section][names[c]] = std::stoll(values[c]);
    }
    lines = Split(ReadFile("/proc/net/dev"), '\n');
    for (size_t i = 2; i < lines.size(); ++i) {
        size_t colon = lines[i].rfind(':');
        if (colon == std::string::npos)
            continue;
        std::vector<unsigned long long> c;
        for (const std::string& w : Words(lines[i].substr(colon + 1)))
            c.push_back(std::stoull(w));
        if (c.size() == 16)
            k.dev[Trim(lines[i].substr(0, colon))] = c;
    }
    return k;
}

// Local "a.b.c.d.port" of every IPv4 socket in a /proc/net file (state
// filter for TCP: 0x0A listen). IPv6 files give "::" and IPv4-mapped ones.
std::set<std::string> Sockets(const std::string& file, int state = -1)
{
    std::set<std::string> out;
    std::vector<std::string> lines = Split(ReadFile(file), '\n');
    for (size_t i = 1; i < lines.size(); ++i) {
        std::vector<std::string> w = Words(lines[i]);
        if (w.size() < 4 || (state >= 0 && std::stoi(w[3], nullptr, 16) != state))
            continue;
        size_t colon = w[1].find(':');
        std::string hex = w[1].substr(0, colon);
        unsigned port = std::stoul(w[1].substr(colon + 1), nullptr, 16);
        uint32_t word;
        if (hex.size() == 8) {
            word = uint32_t(std::stoul(hex, nullptr, 16));
        } else if (hex == std::string(32, '0')) {
            word = 0;
        } else if (hex.size() == 32 && hex.compare(0, 24, "0000000000000000FFFF0000") == 0) {
            word = uint32_t(std::stoul(hex.substr(24), nullptr, 16));
        } else {
            continue;
        }
        uint8_t b[4];
        memcpy(b, &word, 4);
        out.insert(std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) +
                   "." + std::to_string(b[3]) + "." + std::to_string(port));
    }
    return out;
}

// IPv4 sockets of both files of a protocol ("udp": udp and udp6).
std::set<std::string> AllSockets(const std::string& proto, int state = -1)
{
    std::set<std::string> out = Sockets("/proc/net/" + proto, state);
    std::set<std::string> six = Sockets("/proc/net/" + proto + "6", state);
    out.insert(six.begin(), six.end());
    return out;
}

// A socket of the test's own, open until the end of the test: the
// comparison with snmpd looks only at these, since snmpd lists other
// processes' sockets as it sees fit (it leaves out connected UDP sockets,
// and answers from a cache of its own).
class HeldSocket {
public:
    HeldSocket(int type, uint32_t addr)
    {
        fd_ = socket(AF_INET, type | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(addr);
        socklen_t len = sizeof a;
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
            (type == SOCK_STREAM && listen(fd_, 1) != 0) ||
            getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            return;
        const uint8_t* b = reinterpret_cast<const uint8_t*>(&a.sin_addr);
        name_ = std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." +
                std::to_string(b[3]) + "." + std::to_string(ntohs(a.sin_port));
    }
    ~HeldSocket()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    HeldSocket(const HeldSocket&) = delete;
    HeldSocket& operator=(const HeldSocket&) = delete;
    // "a.b.c.d.port", empty when the socket could not be made
    const std::string& name() const { return name_; }

private:
    int fd_ = -1;
    std::string name_;
};

std::set<std::string> Both(const std::set<std::string>& a, const std::set<std::string>& b)
{
    std::set<std::string> out;
    for (const std::string& s : a)
        if (b.count(s))
            out.insert(s);
    return out;
}

// A 32-bit counter read between two kernel readings.
void ExpectBetween(const std::string& what, const std::string& text, unsigned long long b0,
                   unsigned long long b1)
{
    if (b1 < b0 || b1 - b0 > 0xFFFFFFFFull || uint32_t(b1) < uint32_t(b0))
        return;   // wrapped between the readings: nothing to compare
    char* end = nullptr;
    unsigned long long v = strtoull(text.c_str(), &end, 10);
    ASSERT_TRUE(end && *end == '\0' && !text.empty()) << what << ": " << text;
    EXPECT_GE(v, uint32_t(b0)) << what;
    EXPECT_LE(v, uint32_t(b1)) << what;
}

using kxe2e::Snmpd;

bool ArpHasListedDevice()
{
    std::vector<std::string> lines = Split(ReadFile("/proc/net/arp"), '\n');
    for (size_t i = 1; i < lines.size(); ++i) {
        std::vector<std::string> w = Words(lines[i]);
        if (w.size() == 6 && if_nametoindex(w[5].c_str()) != 0)
            return true;
    }
    return false;
}

// ---- tests --------------------------------------------------------------------------------------

TEST(Mib2E2E, WalkAnswersEveryGroup)
{
    Kernel k0 = ReadKernel();   // before the agent's first look at the interfaces
    AgentProcess agent({"Modules=mib2"});
    ASSERT_TRUE(agent.start()) << agent.log();
    Values next = Walk(agent.agentAddress(), ".1.3.6.1.2.1");
    Values bulk = Walk(agent.agentAddress(), ".1.3.6.1.2.1", "snmpbulkwalk");
    Kernel k1 = ReadKernel();
    std::set<std::string> groups;
    for (auto& [oid, value] : next)
        groups.insert(Split(oid, '.')[7]);
    std::set<std::string> want = {"1", "2", "4", "5", "6", "7", "11"};
    if (ArpHasListedDevice())
        want.insert("3");
    for (const std::string& g : want)
        EXPECT_TRUE(groups.count(g)) << "group " << g << " missing from the walk";
    // GETBULK walks the same objects (the walkers' own UDP sockets, short-
    // lived TCP connections and neighbour entries aside, and the interface,
    // address and route rows when other programs changed them meanwhile)
    std::vector<std::string> moving = {".1.3.6.1.2.1.7.5.", ".1.3.6.1.2.1.6.13.", ".1.3.6.1.2.1.3.",
                                       ".1.3.6.1.2.1.4.22."};
    const bool linksStill = k0.links == k1.links;
    if (!linksStill)
        moving.push_back(".1.3.6.1.2.1.2.");
    if (!linksStill || k0.addrs != k1.addrs)
        moving.push_back(".1.3.6.1.2.1.4.20.");
    if (!linksStill || k0.route != k1.route)
        moving.push_back(".1.3.6.1.2.1.4.21.");
    auto names = [&](const Values& v) {
        std::set<std::string> out;
        for (auto& [oid, value] : v)
            if (std::none_of(moving.begin(), moving.end(), [&](const std::string& p) { return oid.rfind(p, 0) == 0; }))
                out.insert(oid);
        return out;
    };
    EXPECT_EQ(names(next), names(bulk));
    if (linksStill) {
        EXPECT_EQ(Get(next, ".1.3.6.1.2.1.2.1.0"), std::to_string(Column(next, ".1.3.6.1.2.1.2.2.1", 1).size()));
    }

    kxe2e::RunResult r = agent.run("snmpget -v2c -c public -On {agent} .1.3.6.1.2.1.11.7.0");
    EXPECT_NE(r.out.find("No Such Object"), std::string::npos) << r.out;

    // without "SysObjId" sysObjectID is empty, which goes out as zeroDotZero
    r = agent.run("snmpget -v2c -c public -On {agent} .1.3.6.1.2.1.1.2.0");
    EXPECT_NE(r.out.find("OID: .0.0\n"), std::string::npos) << r.out;
}

// For the objects both agents serve, our values agree with snmpd's read at
// the same moment: counters lie between two readings of the kernel's own
// counters taken before and after both walks. Left out, because the two
// agents legitimately differ: the system objects that describe the agent
// (sysObjectID, sysUpTime, sysContact, sysLocation, sysServices,
// sysORLastChange); ifLastChange (each agent's own up time); ifOutQLen
// (snmpd answers 0, we answer the queue length); ifSpeed and ifPhysAddress
// of the loopback interface (we answer 0 and six zero octets, snmpd 10
// Mb/s and an empty string); snmpd's ifInUcastPkts, which it answers 0 on
// this kernel while the interfaces receive packets (ours is checked against
// the kernel); ipRouteMetric1 (snmpd adds its own notion of metric) and the
// route and address columns snmpd does not serve; the walkers' own short-
// lived sockets in udpTable and tcpConnTable; tcpCurrEstab, a gauge that
// two readings cannot bracket. In udpTable and tcpConnTable snmpd is
// compared only on sockets the test holds for the whole comparison; our
// tables are checked against the kernel's every socket instead.
TEST(Mib2E2E, AgreesWithSnmpd)
{
    HeldSocket heldUdpLo(SOCK_DGRAM, INADDR_LOOPBACK), heldUdpAny(SOCK_DGRAM, INADDR_ANY),
        heldListener(SOCK_STREAM, INADDR_LOOPBACK);
    ASSERT_FALSE(heldUdpLo.name().empty() || heldUdpAny.name().empty() || heldListener.name().empty());
    Kernel k0 = ReadKernel();
    AgentProcess agent({"Modules=mib2"});
    ASSERT_TRUE(agent.start()) << agent.log();
    Snmpd snmpd;
    ASSERT_TRUE(snmpd.Start()) << snmpd.Log();
    std::set<std::string> udp0 = AllSockets("udp"), listen0 = AllSockets("tcp", 0x0A);

    Values ours, theirs;
    for (const char* g : {".1.3.6.1.2.1.1", ".1.3.6.1.2.1.2", ".1.3.6.1.2.1.4", ".1.3.6.1.2.1.5",
                          ".1.3.6.1.2.1.6", ".1.3.6.1.2.1.7"}) {
        Values a = Walk(agent.agentAddress(), g), b = Walk(snmpd.Target(), g);
        ours.insert(a.begin(), a.end());
        theirs.insert(b.begin(), b.end());
    }
    Kernel k1 = ReadKernel();
    // every socket there before and after the walks, whoever holds it
    std::set<std::string> udp = Both(udp0, AllSockets("udp"));
    std::set<std::string> listen = Both(listen0, AllSockets("tcp", 0x0A));

    // system
    EXPECT_EQ(Get(ours, ".1.3.6.1.2.1.1.5.0"), Get(theirs, ".1.3.6.1.2.1.1.5.0"));
    std::vector<std::string> descr = Words(Get(theirs, ".1.3.6.1.2.1.1.1.0"));
    ASSERT_GE(descr.size(), 3u);
    descr.erase(descr.begin() + 1);   // snmpd adds the node name
    std::string joined;
    for (const std::string& w : descr)
        joined += (joined.empty() ? "" : " ") + w;
    EXPECT_EQ(Get(ours, ".1.3.6.1.2.1.1.1.0"), joined);

    // interfaces: the rows of interfaces that were there throughout (other
    // programs on the host may add or remove some meanwhile)
    const std::string ifEntry = ".1.3.6.1.2.1.2.2.1";
    if (k0.links == k1.links) {
        EXPECT_EQ(Get(ours, ".1.3.6.1.2.1.2.1.0"), Get(theirs, ".1.3.6.1.2.1.2.1.0"));
    }
    std::map<std::string, std::string> types = Column(ours, ifEntry, 3);
    std::map<std::string, std::string> names;
    for (auto& [idx, name] : k0.links)
        if (k1.links.count(idx) && k1.links[idx] == name)
            names[idx] = "\"" + name + "\"";
    EXPECT_FALSE(names.empty());
    auto stable = [&](std::map<std::string, std::string> m) {
        for (auto it = m.begin(); it != m.end();)
            it = names.count(it->first) ? std::next(it) : m.erase(it);
        return m;
    };
    EXPECT_EQ(stable(Column(ours, ifEntry, 2)), names);
    for (int col : {1, 2, 3, 4, 5, 6, 7, 8, 22}) {
        std::map<std::string, std::string> a = stable(Column(ours, ifEntry, col)),
                                           b = stable(Column(theirs, ifEntry, col));
        if (col == 5 || col == 6) {
            for (auto& [idx, type] : types)
                if (type == "24") {
                    a.erase(idx);
                    b.erase(idx);
                }
        }
        EXPECT_EQ(a, b) << "ifTable column " << col;
    }
    // the kernel's fields as RFC 1213 counts them
    struct Counter {
        int col;
        bool theirsToo;
        unsigned long long (*value)(const std::vector<unsigned long long>&);
    } counters[] = {
        {10, true, [](const std::vector<unsigned long long>& d) { return d[0]; }},
        {11, false, [](const std::vector<unsigned long long>& d) { return d[1] - d[7]; }},
        {12, true, [](const std::vector<unsigned long long>& d) { return d[7]; }},
        {13, true, [](const std::vector<unsigned long long>& d) { return d[3]; }},
        {14, true, [](const std::vector<unsigned long long>& d) { return d[2]; }},
        {16, true, [](const std::vector<unsigned long long>& d) { return d[8]; }},
        {17, true, [](const std::vector<unsigned long long>& d) { return d[9]; }},
        {19, true, [](const std::vector<unsigned long long>& d) { return d[11]; }},
        {20, true, [](const std::vector<unsigned long long>& d) { return d[10]; }},
    };
    for (auto& [idx, name] : names) {
        std::string n = name.size() >= 2 && name.front() == '"' ? name.substr(1, name.size() - 2) : name;
        if (!k0.dev.count(n) || !k1.dev.count(n))
            continue;
        for (const Counter& c : counters) {
            std::string oid = ifEntry + "." + std::to_string(c.col) + "." + idx;
            ExpectBetween("ours " + oid, Get(ours, oid), c.value(k0.dev[n]), c.value(k1.dev[n]));
            if (c.theirsToo)
                ExpectBetween("snmpd " + oid, Get(theirs, oid), c.value(k0.dev[n]), c.value(k1.dev[n]));
        }
        for (int col : {15, 18})
            EXPECT_EQ(Get(ours, ifEntry + "." + std::to_string(col) + "." + idx), "0");
    }

    // ip
    const char* ipNames[19] = {"Forwarding", "DefaultTTL", "InReceives", "InHdrErrors",
                               "InAddrErrors", "ForwDatagrams", "InUnknownProtos", "InDiscards",
                               "InDelivers", "OutRequests", "OutDiscards", "OutNoRoutes",
                               "ReasmTimeout", "ReasmReqds", "ReasmOKs", "ReasmFails",
                               "FragOKs", "FragFails", "FragCreates"};
    for (int n = 1; n <= 19; ++n) {
        std::string oid = ".1.3.6.1.2.1.4." + std::to_string(n) + ".0";
        if (n == 1 || n == 2 || n == 13) {
            EXPECT_EQ(Get(ours, oid), Get(theirs, oid)) << oid;
            continue;
        }
        for (const Values* v : {&ours, &theirs})
            ExpectBetween(oid, Get(*v, oid), k0.snmp["Ip"][ipNames[n - 1]], k1.snmp["Ip"][ipNames[n - 1]]);
    }
    EXPECT_EQ(Get(ours, ".1.3.6.1.2.1.4.23.0"), Get(theirs, ".1.3.6.1.2.1.4.23.0"));
    // the tables, when their source stood still between the readings
    for (int col : {1, 2, 3, 4})
        if (k0.addrs == k1.addrs && k0.links == k1.links) {
            EXPECT_EQ(Column(ours, ".1.3.6.1.2.1.4.20.1", col), Column(theirs, ".1.3.6.1.2.1.4.20.1", col))
                << "ipAddrTable column " << col;
        }
    for (int col : {1, 2, 7, 8, 9, 11, 13})
        if (k0.route == k1.route && k0.links == k1.links) {
            EXPECT_EQ(Column(ours, ".1.3.6.1.2.1.4.21.1", col), Column(theirs, ".1.3.6.1.2.1.4.21.1", col))
                << "ipRouteTable column " << col;
        }
    for (int col : {1, 2, 3, 4})
        if (k0.arp == k1.arp && k0.links == k1.links) {
            EXPECT_EQ(Column(ours, ".1.3.6.1.2.1.4.22.1", col), Column(theirs, ".1.3.6.1.2.1.4.22.1", col))
                << "ipNetToMediaTable column " << col;
        }

    // icmp, by the kernel's column names
    const char* icmpNames[26] = {
        "InMsgs",      "InErrors",     "InDestUnreachs", "InTimeExcds",     "InParmProbs",
        "InSrcQuenchs", "InRedirects", "InEchos",        "InEchoReps",      "InTimestamps",
        "InTimestampReps", "InAddrMasks", "InAddrMaskReps", "OutMsgs",      "OutErrors",
        "OutDestUnreachs", "OutTimeExcds", "OutParmProbs", "OutSrcQuenchs", "OutRedirects",
        "OutEchos",    "OutEchoReps",  "OutTimestamps",  "OutTimestampReps", "OutAddrMasks",
        "OutAddrMaskReps"};
    for (int n = 1; n <= 26; ++n) {
        std::string oid = ".1.3.6.1.2.1.5." + std::to_string(n) + ".0";
        for (const Values* v : {&ours, &theirs})
            ExpectBetween(oid, Get(*v, oid), k0.snmp["Icmp"][icmpNames[n - 1]],
                          k1.snmp["Icmp"][icmpNames[n - 1]]);
    }

    // tcp
    const char* tcpNames[16] = {nullptr, "RtoAlgorithm", "RtoMin", "RtoMax", "MaxConn",
                                "ActiveOpens", "PassiveOpens", "AttemptFails", "EstabResets",
                                "CurrEstab", "InSegs", "OutSegs", "RetransSegs", nullptr,
                                "InErrs", "OutRsts"};
    for (int n = 1; n <= 15; ++n) {
        if (n == 13)
            continue;
        std::string oid = ".1.3.6.1.2.1.6." + std::to_string(n) + ".0";
        if (n <= 4) {
            EXPECT_EQ(Get(ours, oid), Get(theirs, oid)) << oid;
        } else if (n == 9) {
            // tcpCurrEstab is a gauge: connections of other programs come and
            // go between the readings, so only its type is checked
            EXPECT_FALSE(Get(ours, oid).empty());
        } else {
            for (const Values* v : {&ours, &theirs})
                ExpectBetween(oid, Get(*v, oid), k0.snmp["Tcp"][tcpNames[n]], k1.snmp["Tcp"][tcpNames[n]]);
        }
    }
    std::map<std::string, std::string> ourConns = Column(ours, ".1.3.6.1.2.1.6.13.1", 1),
                                       theirConns = Column(theirs, ".1.3.6.1.2.1.6.13.1", 1);
    EXPECT_TRUE(listen.count(heldListener.name())) << heldListener.name();
    for (const std::string& l : listen)
        EXPECT_EQ(Get(ourConns, l + ".0.0.0.0.0"), "2") << "listener " << l;
    EXPECT_EQ(Get(theirConns, heldListener.name() + ".0.0.0.0.0"), "2") << "listener " << heldListener.name();

    // udp
    const char* udpNames[5] = {nullptr, "InDatagrams", "NoPorts", "InErrors", "OutDatagrams"};
    for (int n = 1; n <= 4; ++n) {
        std::string oid = ".1.3.6.1.2.1.7." + std::to_string(n) + ".0";
        for (const Values* v : {&ours, &theirs})
            ExpectBetween(oid, Get(*v, oid), k0.snmp["Udp"][udpNames[n]], k1.snmp["Udp"][udpNames[n]]);
    }
    std::map<std::string, std::string> ourUdp = Column(ours, ".1.3.6.1.2.1.7.5.1", 2),
                                       theirUdp = Column(theirs, ".1.3.6.1.2.1.7.5.1", 2);
    for (const HeldSocket* h : {&heldUdpLo, &heldUdpAny}) {
        EXPECT_TRUE(udp.count(h->name())) << h->name();
        EXPECT_TRUE(theirUdp.count(h->name())) << "UDP socket " << h->name() << " missing from snmpd's table";
    }
    for (const std::string& s : udp)
        EXPECT_TRUE(ourUdp.count(s)) << "UDP socket " << s;
    // both agents' own ports
    EXPECT_TRUE(ourUdp.count("0.0.0.0." + std::to_string(agent.port()))) << agent.port();
}

// Incomplete and failed neighbour entries (flags 0 in /proc/net/arp) have
// no hardware address: ipNetToMediaTable and atTable list only completed
// ones, as snmpd does.
TEST(Mib2E2E, NeighbourTablesListOnlyCompletedEntries)
{
    KX_REQUIRE(geteuid() == 0, "root (to make a network namespace)");
    // a veth pair; two entries never completed, two completed
    kxe2e::NetNamespace ns("kxm2n");
    KX_REQUIRE(ns.refused().empty(), "network namespaces (" + ns.refused() + ")");
    auto r = ns.run("set -e; ip -n {ns} link set lo up; ip -n {ns} link add va type veth peer name vb; "
                    "ip -n {ns} addr add 10.79.0.1/24 dev va; ip -n {ns} link set va up; ip -n {ns} link set vb up; "
                    "ip -n {ns} neigh add 10.79.0.5 dev va nud incomplete; "
                    "ip -n {ns} neigh add 10.79.0.7 dev va nud failed; "
                    "ip -n {ns} neigh add 10.79.0.6 dev va lladdr 02:00:00:00:00:06 nud permanent; "
                    "ip -n {ns} neigh add 10.79.0.8 dev va lladdr 02:00:00:00:00:08 nud stale");
    ASSERT_EQ(r.exitCode, 0) << r.err;
    ASSERT_TRUE(ns.enter());
    ASSERT_NE(ReadFile("/proc/net/arp").find(" 0x0 "), std::string::npos) << ReadFile("/proc/net/arp");
    AgentProcess agent({"Modules=mib2"});
    ASSERT_TRUE(agent.start()) << agent.log();
    Snmpd snmpd;
    ASSERT_TRUE(snmpd.Start()) << snmpd.Log();
    // the addresses each table lists (atTable's index encodes the address
    // differently in each agent, so the values are compared)
    auto addresses = [](const Values& v, const std::string& entry) {
        std::set<std::string> out;
        for (auto& [idx, addr] : Column(v, entry, 3))
            out.insert(addr);
        return out;
    };
    const std::set<std::string> completed{"10.79.0.6", "10.79.0.8"};
    for (const std::string entry : {".1.3.6.1.2.1.4.22.1", ".1.3.6.1.2.1.3.1.1"}) {
        Values ours = Walk(agent.agentAddress(), entry), theirs = Walk(snmpd.Target(), entry);
        EXPECT_EQ(addresses(ours, entry), completed) << entry;
        EXPECT_EQ(addresses(theirs, entry), completed) << entry;
    }
    // ipNetToMediaTable agrees with snmpd's, column by column
    const std::string media = ".1.3.6.1.2.1.4.22.1";
    Values ours = Walk(agent.agentAddress(), media), theirs = Walk(snmpd.Target(), media);
    for (int col : {1, 2, 3, 4})
        EXPECT_EQ(Column(ours, media, col), Column(theirs, media, col)) << "ipNetToMediaTable column " << col;
}

// Dual-stack UDP listeners appear in udpTable as they do in tcpConnTable.
TEST(Mib2E2E, UdpListenersOnIpv6)
{
    int fd = socket(AF_INET6, SOCK_DGRAM, 0);
    if (fd < 0)
        GTEST_SKIP() << "no IPv6 here";
    int off = 0;
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_any;
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    unsigned port = ntohs(a.sin6_port);
    AgentProcess agent({"Modules=mib2"});
    ASSERT_TRUE(agent.start()) << agent.log();
    kxe2e::RunResult r = agent.run("snmpget -v2c -c public -On -Oq {agent} .1.3.6.1.2.1.7.5.1.2.0.0.0.0." +
                                   std::to_string(port));
    close(fd);
    EXPECT_EQ(Trim(r.out), ".1.3.6.1.2.1.7.5.1.2.0.0.0.0." + std::to_string(port) + " " +
                               std::to_string(port));
}

TEST(Mib2E2E, AuthenticationTrapSwitch)
{
    int sink = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(sink, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    getsockname(sink, reinterpret_cast<sockaddr*>(&a), &len);
    AgentProcess agent({"Modules=mib2", "WriteCommunity=private",
                        "TrapDestination=127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + " public v2c"});
    ASSERT_TRUE(agent.start()) << agent.log();
    auto trapArrives = [&](int ms) {
        kxe2e::RunResult bad = agent.run("snmpget -v2c -c wrong -t 0.3 -r 0 {agent} .1.3.6.1.2.1.1.3.0");
        EXPECT_NE(bad.exitCode, 0);
        pollfd p{sink, POLLIN, 0};
        if (poll(&p, 1, ms) != 1)
            return false;
        std::vector<unsigned char> buf(65536);
        ssize_t n = recv(sink, buf.data(), buf.size(), 0);
        // snmpTrapOID.0 = authenticationFailure (.1.3.6.1.6.3.1.1.5.5)
        const unsigned char oid[] = {0x06, 0x09, 0x2B, 0x06, 0x01, 0x06, 0x03, 0x01, 0x01, 0x05, 0x05};
        return n > 0 && std::search(buf.begin(), buf.begin() + n, std::begin(oid), std::end(oid)) !=
                            buf.begin() + n;
    };
    kxe2e::RunResult r = agent.run("snmpget -v2c -c public -On -Oq {agent} .1.3.6.1.2.1.11.30.0");
    EXPECT_EQ(Trim(r.out), ".1.3.6.1.2.1.11.30.0 2");
    EXPECT_FALSE(trapArrives(500));
    r = agent.run("snmpset -v2c -c private {agent} .1.3.6.1.2.1.11.30.0 i 1");
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(trapArrives(3000));
    r = agent.run("snmpset -v2c -c private {agent} .1.3.6.1.2.1.11.30.0 i 3");
    EXPECT_NE(r.exitCode, 0);
    r = agent.run("snmpget -v2c -c public -On -Oq {agent} .1.3.6.1.2.1.11.30.0 .1.3.6.1.2.1.11.4.0");
    EXPECT_NE(r.out.find(".1.3.6.1.2.1.11.30.0 1"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(".1.3.6.1.2.1.11.4.0 2"), std::string::npos) << r.out;   // snmpInBadCommunityNames
    close(sink);
}

// Set by snmpset, written at shutdown as console lines, replayed at the
// next start: quotes and line breaks included.
TEST(Mib2E2E, SystemObjectsSurviveRestart)
{
    std::vector<std::string> cfg = {"Modules=mib2", "WriteCommunity=private"};
    std::string saved;
    {
        // Nothing set: nothing saved, so sysName follows the host name.
        AgentProcess unset(cfg);
        ASSERT_TRUE(unset.start()) << unset.log();
        ASSERT_EQ(unset.stop(), 0) << unset.log();
        std::string text = ReadFile(unset.configDir() + "/agent.save");
        EXPECT_NE(text.find("# MIB2 states"), std::string::npos) << text;
        EXPECT_EQ(text.find("snmp set"), std::string::npos) << text;
    }
    {
        AgentProcess first(cfg);
        ASSERT_TRUE(first.start()) << first.log();
        kxe2e::RunResult r = first.run(
            "snmpset -v2c -c private {agent} .1.3.6.1.2.1.1.4.0 s 'Ops \"night\" desk' "
            ".1.3.6.1.2.1.1.5.0 s 'host-7' .1.3.6.1.2.1.1.6.0 x '52 6F 6F 6D 0D 0A 34 5C'");
        ASSERT_EQ(r.exitCode, 0) << r.err;
        ASSERT_EQ(first.stop(), 0) << first.log();
        saved = ReadFile(first.configDir() + "/agent.save");
    }
    EXPECT_NE(saved.find("#\n# MIB2 states\n#\n"), std::string::npos) << saved;
    EXPECT_NE(saved.find("snmp set .1.3.6.1.2.1.1.5.0 s \"host-7\"\n"), std::string::npos) << saved;
    AgentProcess second(cfg);
    second.writeConfigFile("agent.save", saved);
    ASSERT_TRUE(second.start()) << second.log();
    kxe2e::RunResult r = second.run("snmpget -v2c -c public -On -Oq -Ox {agent} .1.3.6.1.2.1.1.4.0 "
                                    ".1.3.6.1.2.1.1.5.0 .1.3.6.1.2.1.1.6.0");
    ASSERT_EQ(r.exitCode, 0) << r.err;
    Values v = ParseWalk(r.out);
    for (auto& [oid, value] : v)
        value = Trim(value.size() >= 2 && value.front() == '"' ? value.substr(1, value.size() - 2) : value);
    EXPECT_EQ(v[".1.3.6.1.2.1.1.4.0"], "4F 70 73 20 22 6E 69 67 68 74 22 20 64 65 73 6B") << second.log();
    EXPECT_EQ(v[".1.3.6.1.2.1.1.5.0"], "68 6F 73 74 2D 37");
    EXPECT_EQ(v[".1.3.6.1.2.1.1.6.0"], "52 6F 6F 6D 0D 0A 34 5C");
    // Restored values stay set: the next save writes them again.
    ASSERT_EQ(second.stop(), 0) << second.log();
    EXPECT_EQ(ReadFile(second.configDir() + "/agent.save"), saved);
}

}  // namespace
