// Packet capture in the running agent, through the capmod test plug-in
// whose registrations are set with snmpset: a capture file replayed through
// a file interface gives each registration exactly what its filter implies;
// live, in two network namespaces joined by veth pairs, ping and a TCP
// connection are seen both ways, tcpreplay of the file onto a veth gives
// the file's counts, and the promiscuous scalar switches the interface's
// promiscuity; without CAP_NET_RAW nothing is monitored.
#include "agent_process.h"
#include "kx_pcap.h"
#include "kx_skip.h"
#include "kx_wait.h"
#include "netns.h"
#include "text.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using kxe2e::AgentProcess;
using kxe2e::RunShell;
using namespace kxtest;

namespace {

const std::string kCap = ".1.3.6.1.4.1.1977.97.1.1.";
const std::string kPromisc = ".1.3.6.1.4.1.1977.1.2.2.0";
const std::string kLocation = ".1.3.6.1.4.1.1977.1.1.3.1.0";

std::string C(int col, int slot)
{
    return kCap + std::to_string(col) + "." + std::to_string(slot);
}

const uint32_t kA = Ip4("10.1.0.1"), kB = Ip4("10.1.0.2");
const uint64_t kT0 = 1700000000000000ull;

// ARP, ICMP, TCP, UDP, fragments, broadcast, and frames the decoder must
// stop early in: a frame shorter than a MAC header, IHL 3, a datagram cut
// short, a VLAN tag (not delivered). withShort: the 9-octet frame, which no
// interface can send.
PcapWriter MixedFile(bool withShort)
{
    Ip4Opts frag1, frag2, ihl3;
    frag1.moreFragments = true;
    frag1.id = frag2.id = 7;
    frag2.fragOffset = 2;
    ihl3.ihl = 3;
    Bytes cut = Frame::Tcp(kA, 1, kB, 2, kAck);
    cut.resize(44);
    PcapWriter w;
    w.Add(Frame::Arp(1, kMacA, kA, Mac{}, kB), kT0);
    w.Add(Frame::Arp(2, kMacB, kB, kMacA, kA), kT0 + 10);
    w.Add(Frame::Icmp(kA, kB, 8, 1), kT0 + 20);
    w.Add(Frame::Tcp(kA, 40000, kB, 80, kSyn), kT0 + 30);
    w.Add(Frame::Udp(kA, 5000, kB, 53, Bytes(20, 1)), kT0 + 40);
    w.Add(Frame::Ether(kMacB, kMacA, 0x0800, Frame::Ipv4(kA, kB, 17, Frame::UdpHeader(1, 2, Bytes(16, 2)), frag1)),
          kT0 + 50);
    w.Add(Frame::Ether(kMacB, kMacA, 0x0800, Frame::Ipv4(kA, kB, 17, Bytes(16, 3), frag2)), kT0 + 60);
    w.Add(Frame::Udp(kA, 68, Ip4("255.255.255.255"), 67, Bytes(8, 0), kBroadcastMac), kT0 + 70);
    if (withShort)
        w.Add(Bytes(9, 0x11), kT0 + 80);
    w.Add(Frame::Ether(kMacB, kMacA, 0x0800, Frame::Ipv4(kA, kB, 6, Frame::TcpHeader(1, 2, kSyn), ihl3)), kT0 + 90);
    w.Add(cut, kT0 + 100);
    w.Add(Frame::Ether(kMacB, kMacA, 0x8100, Bytes(50, 0)), kT0 + 110);
    return w;
}

struct SlotSpec {
    int slot;
    std::string filter;
    int mode, kind;   // kind 2: KXNetifRegisterFrag
};

// What a registration must hold after one replay of MixedFile.
struct Want {
    int slot;
    unsigned count, outgoing, incoming, broadcast, noTransport, octets;
    std::string layers, src, dst, mac;
    int length;
    uint64_t stampOffset;
};

class CaptureAgent {
public:
    explicit CaptureAgent(AgentProcess::Options opts) : agent(std::move(opts)) {}

    std::string Value(const std::string& oid) const
    {
        auto r = agent.run("snmpget -v2c -c public -On -Oqv {agent} " + oid);
        return kxe2e::Trim(r.out);
    }
    unsigned Count(int col, int slot) const
    {
        std::string v = Value(C(col, slot));
        return v.empty() || !isdigit(static_cast<unsigned char>(v[0])) ? ~0u : unsigned(std::stoul(v));
    }
    kxe2e::RunResult Set(const std::string& args) const
    {
        return agent.run("snmpset -v2c -c private -On {agent} " + args);
    }
    bool Register(const SlotSpec& s, int ifIndex) const
    {
        auto r = Set(C(1, s.slot) + " i " + std::to_string(ifIndex) + " " + C(2, s.slot) + " s '" + s.filter + "' " +
                     C(3, s.slot) + " i " + std::to_string(s.mode) + " " + C(4, s.slot) + " i " +
                     std::to_string(s.kind) + " " + C(5, s.slot) + " i 1");
        return r.exitCode == 0 && Count(6, s.slot) > 0;
    }
    std::string Console(const std::string& line) const
    {
        return agent
            .run("cd '" + agent.configDir() + "' && '" + kxe2e::StageDir() + "/bin/agent-console' -p {port} -c '" +
                 line + "' 127.0.0.1")
            .out;
    }
    // The counter of one interface's line of "capture stats".
    uint64_t Stat(int ifIndex, const std::string& name) const
    {
        for (const std::string& line : kxe2e::Lines(Console("capture stats"))) {
            if (line.rfind(std::to_string(ifIndex) + " ", 0) != 0)
                continue;
            size_t at = line.find(" " + name + "=");
            if (at != std::string::npos)
                return std::stoull(line.substr(at + name.size() + 2));
        }
        return UINT64_MAX;
    }
    // Several values in one request, in the order asked.
    std::vector<std::string> Values(const std::vector<std::string>& oids) const
    {
        std::string args;
        for (const std::string& o : oids)
            args += " " + o;
        return kxe2e::Lines(agent.run("snmpget -v2c -c public -On -Oqv {agent}" + args).out);
    }
    void ExpectSlot(const Want& w) const
    {
        SCOPED_TRACE("slot " + std::to_string(w.slot));
        std::vector<std::string> oids;
        for (int col : {7, 8, 9, 10, 11, 12, 13, 14, 16, 20, 21, 22, 23, 24})
            oids.push_back(C(col, w.slot));
        const std::vector<std::string> want = {
            std::to_string(w.count), std::to_string(w.outgoing), std::to_string(w.incoming),
            std::to_string(w.broadcast), "0", std::to_string(w.noTransport), std::to_string(w.octets),
            "0",   // never ahead of the agent's uptime
            "\"" + w.layers + "\"", "\"" + w.src + "\"", "\"" + w.dst + "\"", "\"" + w.mac + "\"",
            std::to_string(w.length), "\"" + std::to_string(kT0 + w.stampOffset) + "\""};
        std::vector<std::string> got = Values(oids);
        for (std::string& g : got)
            g = kxe2e::Trim(g);
        if (w.stampOffset == UINT64_MAX && !got.empty())
            got.back() = want.back();   // stamped when captured, not taken from the file
        EXPECT_EQ(got, want);
    }

    AgentProcess agent;
};

const std::vector<SlotSpec> kFileSlots = {
    {1, "", 1, 2},       {2, "", 1, 1},          {3, "ether2.ip", 2, 1},      {4, "ether2.ip.tcp", 2, 1},
    {5, "ether2.ip.udp", 2, 1}, {6, "ether2.arp", 2, 1}, {7, "ether2.ip.icmp", 2, 1}, {8, "ether2.ip", 2, 2},
};

const char kMacOfA[] = "02:00:00:00:00:0a";
const char kMacOfB[] = "02:00:00:00:00:0b";

// After one replay of MixedFile(withShort) to the slots above, the
// interface's address being 10.1.0.1.
std::vector<Want> Expected(bool withShort)
{
    const unsigned s = withShort ? 1 : 0;
    const std::string ether = "16777217:0", ip = ether + ",2048:14";
    return {
        {1, 10 + s, 7, 1, 2, 3, 514 + 9 * s, ether, "", "", kMacOfA, 44, 100},
        {2, 9 + s, 6, 1, 2, 2, 464 + 9 * s, ether, "", "", kMacOfA, 44, 100},
        {3, 5, 5, 0, 1, 0, 282, ip + ",17:34", "10.1.0.1", "255.255.255.255", kMacOfA, 50, 70},
        {4, 1, 1, 0, 0, 0, 54, ip + ",6:34", "10.1.0.1", "10.1.0.2", kMacOfA, 54, 30},
        {5, 3, 3, 0, 1, 0, 170, ip + ",17:34", "10.1.0.1", "255.255.255.255", kMacOfA, 50, 70},
        {6, 2, 1, 1, 1, 2, 84, ether + ",2054:14", "10.1.0.2", "10.1.0.1", kMacOfB, 42, 10},
        {7, 1, 1, 0, 0, 0, 58, ip + ",1:34", "10.1.0.1", "10.1.0.2", kMacOfA, 58, 20},
        {8, 6, 6, 0, 1, 1, 332, ip + ",17:34", "10.1.0.1", "255.255.255.255", kMacOfA, 50, 70},
    };
}

TEST(CaptureE2e, FileInterfaceGivesEachRegistrationWhatItsFilterImplies)
{
    AgentProcess::Options opts;
    opts.cfgLines = {"Modules=capmod", "WriteCommunity=private", "CaptureInterfaces=none",
                     "CaptureFile=900, cap0, cap.pcap, 10.1.0.1, fast"};
    CaptureAgent a(opts);
    ASSERT_TRUE(a.agent.start()) << a.agent.log();
    // ifIndex 0 and an interface nobody captures answer 0
    EXPECT_FALSE(a.Register({1, "", 1, 1}, 0));
    EXPECT_FALSE(a.Register({1, "", 1, 1}, int(if_nametoindex("lo"))));
    for (const SlotSpec& s : kFileSlots)
        ASSERT_TRUE(a.Register(s, 900)) << s.slot << a.agent.log();

    const std::string path = a.agent.configDir() + "/cap.pcap";
    ASSERT_TRUE(MixedFile(true).WriteAtomically(path));
    ASSERT_TRUE(Eventually([&] { return a.Stat(900, "received") == 12; }, 10000)) << a.Console("capture stats");
    EXPECT_NE(a.Console("capture stats").find("900 cap0 file registrations=8 open=0 received=12 kernelDrops=0 "
                                              "notDelivered=1"),
              std::string::npos)
        << a.Console("capture stats");
    for (const Want& w : Expected(true))
        a.ExpectSlot(w);
    EXPECT_EQ(a.Value(C(25, 4)), "900");
    EXPECT_EQ(a.Value(C(26, 4)), "\"10.1.0.1\"");
    EXPECT_EQ(a.Value(C(18, 6)), "1");
    EXPECT_EQ(a.Value(C(17, 3)), "2");

    // a new file at the path is replayed from its start
    ASSERT_TRUE(MixedFile(true).WriteAtomically(path));
    ASSERT_TRUE(Eventually([&] { return a.Stat(900, "received") == 24; }, 10000)) << a.Console("capture stats");
    EXPECT_EQ(a.Count(7, 2), 20u);
    EXPECT_EQ(a.Count(7, 4), 2u);

    // deregistered, a slot gets no more; the others still do
    ASSERT_EQ(a.Set(C(5, 4) + " i 2").exitCode, 0);
    ASSERT_TRUE(MixedFile(true).WriteAtomically(path));
    ASSERT_TRUE(Eventually([&] { return a.Stat(900, "received") == 36; }, 10000)) << a.Console("capture stats");
    EXPECT_EQ(a.Count(7, 4), 2u);
    EXPECT_EQ(a.Count(7, 2), 30u);
}

TEST(CaptureE2e, WithoutCapNetRawNothingIsMonitored)
{
    KX_REQUIRE(geteuid() == 0, "root (to drop a capability)");
    AgentProcess::Options opts;
    opts.cfgLines = {"Modules=capmod", "WriteCommunity=private", "CaptureInterfaces=lo"};
    opts.launchPrefix = {"setpriv", "--bounding-set=-net_raw", "--inh-caps=-net_raw"};
    CaptureAgent a(opts);
    ASSERT_TRUE(a.agent.start()) << a.agent.log();
    EXPECT_TRUE(a.agent.waitForLog("Capturing on lo needs CAP_NET_RAW; it is not monitored")) << a.agent.log();
    EXPECT_FALSE(a.Register({1, "", 1, 1}, int(if_nametoindex("lo"))));
    EXPECT_NE(a.Console("capture stats").find("no interface is monitored"), std::string::npos);
}

// ---- live, in network namespaces ---------------------------------------------------------------

// Two namespaces joined by two veth pairs; the agent and the test live in A.
class Namespaces {
public:
    Namespaces() : b_("kxcapB"), a_("kxcapA")
    {
        const std::string id = std::to_string(getpid());
        ca = "ca" + id;
        cb = "cb" + id;
        da = "da" + id;
        db = "db" + id;
        refused = !a_.refused().empty() ? a_.refused() : b_.refused();
        if (!refused.empty())
            return;
        const std::string& a = a_.name();
        const std::string& b = b_.name();
        // No IPv6, so the only frames on the second pair are the ones replayed.
        const std::string noV6 = "sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1";
        auto r = RunShell("set -e; ip netns exec " + a + " " + noV6 + "; ip netns exec " + b + " " + noV6 +
                          "; ip link add " + ca + " netns " + a + " type veth peer name " + cb + " netns " + b +
                          "; ip link add " + da + " netns " + a + " type veth peer name " + db + " netns " + b +
                          "; ip -n " + a + " addr add 10.77.0.1/24 dev " + ca + "; ip -n " + b +
                          " addr add 10.77.0.2/24 dev " + cb + "; for l in lo " + ca + " " + da + "; do ip -n " + a +
                          " link set $l up; done; for l in lo " + cb + " " + db + "; do ip -n " + b +
                          " link set $l up; done");
        if (r.exitCode != 0)
            setupError = r.err;
    }
    // Moves this process into the agent's namespace (its tools run there too).
    bool Enter() { return a_.enter(); }
    std::string InB(const std::string& cmd) const { return "ip netns exec " + b_.name() + " " + cmd; }
    const std::string& A() const { return a_.name(); }

    std::string refused, setupError;
    std::string ca, cb, da, db;

private:
    // A goes first, taking this thread back home before either is removed
    kxe2e::NetNamespace b_, a_;
};

TEST(CaptureE2e, LiveTrafficInANamespaceBothWays)
{
    Namespaces ns;
    KX_REQUIRE(ns.refused.empty(), "network namespaces (" + ns.refused + ")");
    ASSERT_TRUE(ns.setupError.empty()) << ns.setupError;
    ASSERT_TRUE(ns.Enter());
    const int ca = int(if_nametoindex(ns.ca.c_str())), da = int(if_nametoindex(ns.da.c_str()));
    ASSERT_GT(ca, 0);
    ASSERT_GT(da, 0);

    AgentProcess::Options opts;
    opts.cfgLines = {"Modules=rmonc,agentinfo,capmod", "WriteCommunity=private",
                     "CaptureInterfaces=" + ns.ca + "," + ns.da};
    opts.launchPrefix = {"ip", "netns", "exec", ns.A()};
    CaptureAgent a(opts);
    ASSERT_TRUE(a.agent.start()) << a.agent.log();

    // nothing is opened before a registration needs it
    EXPECT_EQ(a.Stat(ca, "open"), 0u) << a.Console("capture stats");
    EXPECT_EQ(a.Stat(da, "open"), 0u);

    // ping from the other namespace: requests in, replies out
    ASSERT_TRUE(a.Register({1, "ether2.ip.icmp", 2, 1}, ca)) << a.agent.log();
    ASSERT_TRUE(a.Register({2, "ether2.ip.tcp", 2, 1}, ca));
    auto r = RunShell(ns.InB("ping -c 3 -i 0.2 -W 2 10.77.0.1"));
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    ASSERT_TRUE(Eventually([&] { return a.Count(9, 1) == 3 && a.Count(8, 1) == 3; }, 10000))
        << a.Count(9, 1) << " in, " << a.Count(8, 1) << " out; " << a.Console("capture stats");
    EXPECT_EQ(a.Value(C(25, 1)), std::to_string(ca));
    EXPECT_EQ(a.Value(C(26, 1)), "\"10.77.0.1\"");

    // a TCP connection from there to a listener here
    int lsock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = Ip4("10.77.0.1");
    ASSERT_EQ(bind(lsock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    getsockname(lsock, reinterpret_cast<sockaddr*>(&addr), &len);
    ASSERT_EQ(listen(lsock, 1), 0);
    const std::string port = std::to_string(ntohs(addr.sin_port));
    std::thread client([&] {
        RunShell(ns.InB("bash -c 'exec 3<>/dev/tcp/10.77.0.1/" + port + "; echo hello >&3; exec 3>&-'"));
    });
    int conn = accept(lsock, nullptr, nullptr);
    char buf[16];
    ssize_t n = conn >= 0 ? read(conn, buf, sizeof buf) : -1;
    client.join();
    if (conn >= 0)
        close(conn);
    close(lsock);
    EXPECT_EQ(n, 6);
    // SYN, ACK, data, FIN at least in; SYN-ACK, ACKs, FIN out
    ASSERT_TRUE(Eventually([&] { return a.Count(9, 2) >= 4 && a.Count(8, 2) >= 3; }, 10000))
        << a.Count(9, 2) << " in, " << a.Count(8, 2) << " out";

    // the file replayed onto the quiet pair: its counts exactly
    std::vector<SlotSpec> slots = {{3, "", 1, 2}, {4, "", 1, 1}, {5, "ether2.ip", 2, 1}, {6, "ether2.ip.tcp", 2, 1},
                                   {7, "ether2.arp", 2, 1}};
    for (const SlotSpec& s : slots)
        ASSERT_TRUE(a.Register(s, da));
    const std::string file = a.agent.configDir() + "/replay.pcap";
    ASSERT_TRUE(MixedFile(false).Write(file));
    r = RunShell(ns.InB("tcpreplay -q -i " + ns.db + " " + file));
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    ASSERT_TRUE(Eventually([&] { return a.Stat(da, "received") == 11; }, 10000)) << a.Console("capture stats");
    std::vector<Want> want = Expected(false);
    for (auto [slot, from] : std::vector<std::pair<int, int>>{{3, 1}, {4, 2}, {5, 3}, {6, 4}, {7, 6}}) {
        Want w = want[size_t(from - 1)];
        w.slot = slot;
        w.outgoing = w.incoming = 0;   // the interface has no address here
        w.stampOffset = UINT64_MAX;    // stamped when captured, not the file's
        a.ExpectSlot(w);
    }
    EXPECT_EQ(a.Stat(da, "notDelivered"), 1u);   // the VLAN-tagged frame
    EXPECT_EQ(a.Stat(da, "open"), 1u);
    for (const SlotSpec& s : slots)
        ASSERT_EQ(a.Set(C(5, s.slot) + " i 2").exitCode, 0);
    EXPECT_TRUE(Eventually([&] { return a.Stat(da, "open") == 0; }, 5000)) << a.Console("capture stats");

    // promiscuous: 2 on at once, 1 off, 3 refused
    auto promiscuity = [&](const std::string& dev) {
        auto out = RunShell("ip -d link show " + dev).out;
        size_t at = out.find("promiscuity ");
        return at == std::string::npos ? -1 : std::stoi(out.substr(at + 12));
    };
    EXPECT_EQ(promiscuity(ns.ca), 0);
    ASSERT_EQ(a.Set(kPromisc + " i 2").exitCode, 0);
    EXPECT_EQ(a.Value(kPromisc), "2");
    EXPECT_EQ(promiscuity(ns.ca), 1);
    EXPECT_EQ(promiscuity(ns.da), 1);
    ASSERT_EQ(a.Set(kPromisc + " i 1").exitCode, 0);
    EXPECT_EQ(promiscuity(ns.ca), 0);
    r = a.Set(kPromisc + " i 3");
    EXPECT_NE(r.err.find("genErr"), std::string::npos) << r.err;
    EXPECT_EQ(a.Value(kPromisc), "1");
    EXPECT_EQ(promiscuity(ns.ca), 0);
    // a request that fails there puts back what its other bindings committed
    ASSERT_EQ(a.Set(kLocation + " s before").exitCode, 0);
    r = a.Set(kLocation + " s after " + kPromisc + " i 3");
    EXPECT_NE(r.err.find("genErr"), std::string::npos) << r.err;
    EXPECT_EQ(a.Value(kLocation), "\"before\"");
}

}  // namespace
