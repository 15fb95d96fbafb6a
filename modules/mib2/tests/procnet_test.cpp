// Parsers of the /proc/net files: real layouts of old and current kernels,
// and hostile or cut-off text.
#include "procnet.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

using namespace temib2;

namespace {

std::string Fixture(const std::string& name)
{
    std::ifstream in(std::string(KX_SOURCE_DIR) + "/modules/mib2/tests/fixtures/" + name,
                     std::ios::binary);
    EXPECT_TRUE(in.good()) << name;
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string Dotted(const uint8_t a[4])
{
    return std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." +
           std::to_string(a[3]);
}

// ---- /proc/net/snmp -----------------------------------------------------------------------

// Columns are found by name: the current kernel's extra Icmp columns
// (InCsumErrors third, two rate-limit columns after OutErrors) shift
// nothing, and both layouts give the same values.
TEST(NetSnmp, ColumnsAreMappedByNameInOldAndNewLayouts)
{
    for (const char* file : {"proc/net/snmp", "snmp_kernel3"}) {
        SnmpStats s = ParseNetSnmp(Fixture(file));
        SCOPED_TRACE(file);
        const SnmpSection& icmp = s["Icmp"];
        EXPECT_EQ(icmp.at("InMsgs"), 101);
        EXPECT_EQ(icmp.at("InDestUnreachs"), 103);
        EXPECT_EQ(icmp.at("OutErrors"), 115);
        EXPECT_EQ(icmp.at("OutDestUnreachs"), 116);
        EXPECT_EQ(icmp.at("OutAddrMaskReps"), 126);
        EXPECT_EQ(s["Tcp"].at("MaxConn"), -1);
        EXPECT_EQ(s["Tcp"].at("InErrs"), 1014);
        EXPECT_EQ(s["Tcp"].at("OutRsts"), 1015);
        EXPECT_EQ(s["Udp"].at("OutDatagrams"), 2004);
        EXPECT_EQ(s["Ip"].at("FragCreates"), 319);
    }
    SnmpStats s = ParseNetSnmp(Fixture("proc/net/snmp"));
    EXPECT_EQ(s["Icmp"].at("InCsumErrors"), 999);
    // 64-bit values keep every bit; the groups cut them to 32.
    EXPECT_EQ(uint32_t(s["Ip"].at("InReceives")), 303u);
    EXPECT_EQ(s["IcmpMsg"].at("InType3"), 577);
    EXPECT_EQ(s.count("UdpLite"), 1u);
}

TEST(NetSnmp, BrokenTextKeepsWhatIsWhole)
{
    SnmpStats s = ParseNetSnmp(Fixture("snmp_truncated"));
    EXPECT_EQ(s["Ip"].at("InReceives"), 303);
    // a value that is not a number leaves only its own column out
    EXPECT_EQ(s["Icmp"].count("InErrors"), 0u);
    EXPECT_EQ(s["Icmp"].at("InDestUnreachs"), 103);
    // the cut value line gives the columns it has ("12" is what was read)
    EXPECT_EQ(s["Tcp"].at("RtoAlgorithm"), 1);
    EXPECT_EQ(s["Tcp"].count("MaxConn"), 0u);

    struct Case {
        const char* text;
        const char* section;
        size_t columns;
    } cases[] = {
        {"", "Ip", 0},
        {"Ip: A B\n", "Ip", 0},                          // heading without values
        {"Ip: A B\nTcp: 1 2\n", "Ip", 0},                // values of another section
        {"Ip: 1 2\nIp: 3 4\n", "Ip", 0},                 // two value lines, no heading
        {"Ip: A B C\nIp: 1 2\n", "Ip", 2},               // fewer values than names
        {"Ip: A\nIp: 1 2 3\n", "Ip", 1},                 // more values than names
        {"Ip: A B\nIp: 99999999999999999999999 -5\n", "Ip", 1},   // over 64 bits
        {":\n:\n", "", 0},
        {"Ip: A\r\nIp: 7\r\n", "Ip", 1},
    };
    for (const Case& c : cases) {
        SnmpStats t = ParseNetSnmp(c.text);
        auto it = t.find(c.section);
        EXPECT_EQ(it == t.end() ? 0u : it->second.size(), c.columns) << c.text;
    }
    EXPECT_EQ(ParseNetSnmp("Ip: A B\nIp: 1 -5\n")["Ip"].at("B"), -5);
}

// ---- /proc/net/dev ----------------------------------------------------------------------

TEST(NetDev, SixteenCountersPerInterface)
{
    std::vector<DevCounters> d = ParseNetDev(Fixture("proc/net/dev"));
    ASSERT_EQ(d.size(), 2u);
    EXPECT_EQ(d[0].name, "lo");
    EXPECT_EQ(d[0].rx[DEV_BYTES], 4294968296ull);
    EXPECT_EQ(d[0].rx[DEV_PACKETS], 1000u);
    EXPECT_EQ(d[0].rx[DEV_ERRS], 7u);
    EXPECT_EQ(d[0].rx[DEV_MULTICAST_COMPRESSED], 100u);
    EXPECT_EQ(d[0].tx[DEV_FRAME_COLLS], 6u);
    EXPECT_EQ(d[0].tx[DEV_COMPRESSED_CARRIER], 2u);
    EXPECT_EQ(d[1].name, "nosuch0");
}

TEST(NetDev, HostileLines)
{
    std::vector<DevCounters> d = ParseNetDev(Fixture("dev_hostile"));
    // short, negative and over-64-bit lines are skipped; the name runs to
    // the last ':'; a line without ':' ends the reading (eth1 is not read)
    ASSERT_EQ(d.size(), 2u);
    EXPECT_EQ(d[0].name, "eth0");
    EXPECT_EQ(d[0].tx[7], 16u);
    EXPECT_EQ(d[1].name, "weird:name");
    EXPECT_TRUE(ParseNetDev("").empty());
    EXPECT_TRUE(ParseNetDev("one line only\n").empty());
    EXPECT_TRUE(ParseNetDev("h1\nh2\n" + std::string(1000, ' ') + ":" + std::string(5000, '1')).empty());
}

// ---- sockets ------------------------------------------------------------------------------

TEST(NetSockets, AddressForms)
{
    struct Case {
        const char* hex;
        bool ok;
        const char* dotted;
    } cases[] = {
        {"0100007F", true, "127.0.0.1"},
        {"00000000", true, "0.0.0.0"},
        {"0000000000000000FFFF00000100000A", true, "10.0.0.1"},   // ::ffff:10.0.0.1
        {"00000000000000000000000000000000", true, "0.0.0.0"},    // ::
        {"0000000000000000000000000202A8C0", true, "192.168.2.2"},   // ::192.168.2.2
        {"00000000000000000000000001000000", false, ""},          // ::1 is IPv6 loopback
        {"20010DB8000000000000000000000001", false, ""},
        {"FE800000000000000000000000000001", false, ""},
        {"0000000000000000FFFF0001", false, ""},                  // 24 digits
        {"0100007", false, ""},
        {"0100007G", false, ""},
        {"", false, ""},
    };
    for (const Case& c : cases) {
        uint8_t a[4] = {9, 9, 9, 9};
        EXPECT_EQ(DecodeAddr(c.hex, a), c.ok) << c.hex;
        if (c.ok) {
            EXPECT_EQ(Dotted(a), c.dotted) << c.hex;
        }
    }
}

TEST(NetSockets, TcpEntriesAndStates)
{
    std::vector<SockEntry> v4 = ParseNetTcp(Fixture("proc/net/tcp"));
    ASSERT_EQ(v4.size(), 6u);
    EXPECT_EQ(Dotted(v4[0].local), "0.0.0.0");
    EXPECT_EQ(v4[0].localPort, 22u);
    EXPECT_EQ(v4[0].state, 10);
    EXPECT_EQ(Dotted(v4[1].remote), "127.0.0.1");
    EXPECT_EQ(v4[1].remotePort, 50000u);
    EXPECT_EQ(v4[4].state, 11);

    std::vector<SockEntry> v6 = ParseNetTcp(Fixture("proc/net/tcp6"));
    ASSERT_EQ(v6.size(), 2u);   // native IPv6 and ::1 are left out
    EXPECT_EQ(Dotted(v6[0].local), "10.0.0.1");
    EXPECT_EQ(Dotted(v6[0].remote), "10.0.0.2");
    EXPECT_EQ(v6[1].localPort, 25u);
    EXPECT_EQ(Dotted(v6[1].local), "0.0.0.0");
}

TEST(NetSockets, HostileTcpLinesAreSkipped)
{
    std::vector<SockEntry> e = ParseNetTcp(Fixture("tcp_hostile"));
    std::vector<uint32_t> ports;
    for (const SockEntry& s : e)
        ports.push_back(s.localPort);
    // whole lines survive among broken ones, also the last line without a newline
    EXPECT_EQ(ports, (std::vector<uint32_t>{0x16, 0x19, 0x1A, 0x1B}));
}

TEST(NetSockets, UdpFromBothFiles)
{
    std::vector<SockEntry> v4 = ParseNetUdp(Fixture("proc/net/udp"));
    ASSERT_EQ(v4.size(), 2u);
    EXPECT_EQ(Dotted(v4[0].local), "127.0.0.1");
    EXPECT_EQ(v4[0].localPort, 53u);
    std::vector<SockEntry> v6 = ParseNetUdp(Fixture("proc/net/udp6"));
    ASSERT_EQ(v6.size(), 2u);   // "::" and ::ffff:127.0.0.1; ::1 and fe80::1 are not IPv4
    EXPECT_EQ(Dotted(v6[0].local), "0.0.0.0");
    EXPECT_EQ(v6[0].localPort, 5353u);
    EXPECT_EQ(Dotted(v6[1].local), "127.0.0.1");
    // a broken line ends the UDP file
    std::vector<SockEntry> cut = ParseNetUdp(Fixture("udp_truncated"));
    EXPECT_EQ(cut.size(), 1u);
}

// ---- arp ------------------------------------------------------------------------------------

TEST(NetArp, EntriesUntilTheFirstBrokenLine)
{
    // the two entries with flags 0 (incomplete, failed) are left out
    std::vector<ArpEntry> a = ParseNetArp(Fixture("proc/net/arp"));
    ASSERT_EQ(a.size(), 4u);
    EXPECT_EQ(Dotted(a[1].ip), "10.0.1.1");
    EXPECT_EQ(a[1].flags, 6u);
    EXPECT_EQ(a[1].mac[5], 0x11);
    EXPECT_EQ(a[3].device, "nosuch0");

    struct Case {
        const char* file;
        size_t entries;
    } cases[] = {
        {"arp_truncated", 1},    // an octet over 255
        {"arp_cut", 1},          // cut inside a hardware address
        {"arp_infiniband", 1},   // a 20-octet address is not read as six
    };
    for (const Case& c : cases)
        EXPECT_EQ(ParseNetArp(Fixture(c.file)).size(), c.entries) << c.file;
    EXPECT_TRUE(ParseNetArp("").empty());
    EXPECT_TRUE(ParseNetArp("h\n1.2.3.4 0x1 0x2 02:fc:00:00:00:05 * " + std::string(100, 'd')).empty());
}

// ---- route ----------------------------------------------------------------------------------

TEST(NetRoute, ElevenFields)
{
    std::vector<RouteEntry> r = ParseNetRoute(Fixture("proc/net/route"));
    ASSERT_EQ(r.size(), 6u);
    EXPECT_EQ(r[0].iface, "lo");
    EXPECT_EQ(Dotted(r[0].dest), "10.0.0.0");
    EXPECT_EQ(Dotted(r[0].mask), "255.0.0.0");
    EXPECT_EQ(Dotted(r[1].gateway), "10.0.0.1");
    EXPECT_EQ(r[2].flags, 0x13u);
    EXPECT_EQ(r[2].metric, 5);
    EXPECT_EQ(ParseNetRoute(Fixture("route_truncated")).size(), 1u);
    EXPECT_EQ(ParseNetRoute(Fixture("route_badhex")).size(), 0u);
}

TEST(RoutingDaemons, CommandNames)
{
    for (const char* name : {"zebra\n", "bird", "routed", "ospfd\n", "bgpd"})
        EXPECT_TRUE(IsRoutingDaemon(name)) << name;
    for (const char* name : {"grep", "routedx", "systemd-routed", "", "zebra2"})
        EXPECT_FALSE(IsRoutingDaemon(name)) << name;
}

}  // namespace
