// The detectors' own logic on hand-made frames and log lines: the packet
// readers against hostile headers, the three packet detectors period by
// period, log lines of sshd, login, su and PAM (and forged or hostile ones),
// the follower on real files, the failure tracker with its five minutes, and
// the log-in monitor's task against instances coming and going.
#include "detector.h"
#include "kx_pcap.h"
#include "kx_wait.h"
#include "logfile.h"
#include "loginmonitor.h"
#include "packet.h"
#include "pingflood.h"
#include "portscan.h"
#include "synflood.h"
#include "tables.h"

#include <corvel/src/agent/config_store.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

using namespace security;
using kxtest::Bytes;
using kxtest::Frame;
using kxtest::Ip4;

namespace {

// ---- frames as the core hands them ----------------------------------------------------------

struct Pkt {
    // The record points into this same object: rec.frame at bytes, rec.netif at nif, and
    // nif.ipAddr.data at addr. A Pkt must therefore outlive every use of its record and stay where
    // it was built.
    Bytes bytes;
    KX_NETIF_IF_T nif{};
    unsigned char addr[4]{};
    KX_PACKET_T rec{};

    // Layers as a decoder that trusts the frame would give them; tests bend
    // them afterwards.
    Pkt(Bytes b, uint32_t own, int ifIndex = 900) : bytes(std::move(b))
    {
        // own is in network byte order, as Ip4 returns it, so its four octets are copied just as
        // they lie in memory.
        memcpy(addr, &own, 4);
        nif.ifIndex = uint32_t(ifIndex);
        nif.ipAddr.data = addr;
        // An own address of 0 stands for an interface that has no address: the length becomes 0,
        // while the data pointer stays set.
        nif.ipAddr.len = own ? 4 : 0;
        rec.netif = &nif;
        rec.frame = bytes.data();
        rec.length = int32_t(bytes.size());
        // Set before the length check, so a frame too short for the Ethernet header leaves with no
        // network layer and a layer count of 0.
        rec.networkLayer = -1;
        if (bytes.size() < 14)
            return;
        rec.layerOffset[0] = 0;
        rec.layerCount = 1;
        // 34 octets are the 14 of Ethernet plus the 20 of the smallest IPv4 header, and 0x0800 is
        // the EtherType of IPv4. Anything else, ARP included, keeps one layer and networkLayer -1.
        if (bytes.size() >= 34 && bytes[12] == 0x08 && bytes[13] == 0x00) {
            rec.layerOffset[1] = 14;
            rec.networkLayer = 1;
            rec.layerCount = 2;
            rec.addrLength = 4;
            // The IPv4 source address starts 12 octets into its header, at 14 + 12 = 26, and the
            // destination follows at 30.
            memcpy(rec.srcAddr, &bytes[26], 4);
            memcpy(rec.dstAddr, &bytes[30], 4);
            // The low four bits of the first IPv4 octet give the header length in 32-bit words: 5
            // puts the transport layer at 14 + 20 = 34. The result is deliberately not checked
            // against the frame size, so that the readers under test have to do it.
            rec.layerOffset[2] = 14 + (bytes[14] & 0x0f) * 4;
            rec.layerCount = 3;
        }
    }
    // A copy would keep pointers into the object it was copied from, so copying is ruled out;
    // declaring this also leaves the type without a move constructor.
    Pkt(const Pkt&) = delete;
    const KX_PACKET_T* operator->() const { return &rec; }
    const KX_PACKET_T* get() const { return &rec; }
};

// kHost is the address most tests give to the watched interface and kPeer is the remote side;
// direction is judged by comparing a frame's addresses with the interface's own.
const uint32_t kHost = Ip4("10.1.0.1");
const uint32_t kPeer = Ip4("10.1.0.2");

TEST(PacketHelpers, ReadTheFieldsOfWellFormedFrames)
{
    Pkt syn(Frame::Tcp(kPeer, 40000, kHost, 80, kxtest::kSyn), kHost);
    EXPECT_EQ(GetPacketType(syn.get()), PKT_TCP);
    EXPECT_EQ(GetTCPFlags(syn.get()), TCP_SYN);
    EXPECT_EQ(GetTCPSourcePort(syn.get()), 40000);
    EXPECT_EQ(GetTCPDestPort(syn.get()), 80);
    EXPECT_TRUE(IsIncoming(syn.get()));
    EXPECT_FALSE(IsOutgoing(syn.get()));
    EXPECT_EQ(GetIPSourceAddress(syn.get()), kPeer);

    // Sent from the interface's own address, this frame shows the outgoing direction, where the
    // SYN above shows the incoming one.
    Pkt echo(Frame::Icmp(kHost, kPeer, 8, 1), kHost);
    EXPECT_EQ(GetPacketType(echo.get()), PKT_ICMP);
    EXPECT_EQ(GetICMPType(echo.get()), 8);
    EXPECT_TRUE(IsOutgoing(echo.get()));

    Pkt udp(Frame::Udp(kPeer, 5000, kHost, 53), kHost);
    EXPECT_EQ(GetPacketType(udp.get()), PKT_UDP);
    // The constructor gives this frame no network layer, so its type has to come from the
    // EtherType alone.
    Pkt arp(Frame::Arp(1, kxtest::kMacA, kPeer, kxtest::Mac{}, kHost), kHost);
    EXPECT_EQ(GetPacketType(arp.get()), PKT_ARP);
}

TEST(PacketHelpers, HostileHeadersAreOfNoTypeAndReadNothing)
{
    struct Case {
        const char* name;
        Bytes frame;
        void (*bend)(KX_PACKET_T*);
    };
    // A nonzero fragment offset means the payload is not the start of the segment. Octets that
    // look like a TCP header there must not be read as one, even though the header built below is
    // complete.
    kxtest::Ip4Opts frag;
    frag.fragOffset = 3;
    kxtest::Ip4Opts ihl15;
    // A length field of 15 claims a 60-octet header, so the constructor puts the transport layer
    // at 14 + 60 = 74.
    ihl15.ihl = 15;
    Bytes tcp = Frame::Tcp(kPeer, 1, kHost, 80, kxtest::kSyn);
    Bytes cutTcp = tcp;
    cutTcp.resize(40);   // the TCP header stops after 6 octets
    Bytes cutIp = tcp;
    // Ten octets of the IPv4 header remain. That is below the 34 the constructor asks for, so the
    // record gets no network layer either.
    cutIp.resize(24);
    const std::vector<Case> cases = {
        {"shorter than an Ethernet header", Bytes(14, 0), nullptr},
        {"802.3 length field", Frame::Ether(kxtest::kMacB, kxtest::kMacA, 0x05dc, Bytes(60, 0)), nullptr},
        {"IPv4 header cut short", cutIp, nullptr},
        {"TCP header cut short", cutTcp, nullptr},
        {"later fragment", Frame::Ether(kxtest::kMacB, kxtest::kMacA, 0x0800,
                                        Frame::Ipv4(kPeer, kHost, 6, Frame::TcpHeader(1, 80, kxtest::kSyn), frag)),
         nullptr},
        {"header length past the frame", Frame::Ether(kxtest::kMacB, kxtest::kMacA, 0x0800,
                                                      Frame::Ipv4(kPeer, kHost, 6, Bytes(4, 0), ihl15)),
         nullptr},
        {"transport layer offset past the frame", tcp, [](KX_PACKET_T* p) { p->layerOffset[2] = 5000; }},
        {"network layer out of range", tcp, [](KX_PACKET_T* p) { p->networkLayer = 7; }},
        {"no network layer", tcp, [](KX_PACKET_T* p) { p->networkLayer = -1; }},
        {"negative length", tcp, [](KX_PACKET_T* p) { p->length = -5; }},
        {"no frame", tcp, [](KX_PACKET_T* p) { p->frame = nullptr; }},
    };
    // Some cases are wrong in their octets and others only in the decoder's record. The second
    // kind is bent after construction, because the constructor would otherwise fill in values that
    // match the frame.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Pkt p(c.frame, kHost);
        if (c.bend)
            c.bend(&p.rec);
        EXPECT_EQ(GetPacketType(p.get()), PKT_NONE);
        EXPECT_EQ(GetTCPPDU(p.get()), nullptr);
        EXPECT_EQ(GetTCPFlags(p.get()), 0);
        EXPECT_EQ(GetTCPDestPort(p.get()), 0);
        // The ICMP reader answers -1 rather than 0 for a frame it cannot read, because 0 is a real
        // ICMP type, the echo reply.
        EXPECT_EQ(GetICMPType(p.get()), -1);
    }
}

TEST(PacketHelpers, AnInterfaceWithoutAddressSeesNothingDirected)
{
    // The same SYN counted as incoming when the interface had the address kHost; only the missing
    // address makes the difference here.
    Pkt syn(Frame::Tcp(kPeer, 40000, kHost, 80, kxtest::kSyn), 0);
    EXPECT_FALSE(IsIncoming(syn.get()));
    EXPECT_FALSE(IsDirected(syn.get()));
    Pkt foreign(Frame::Tcp(kPeer, 40000, Ip4("10.1.0.3"), 80, kxtest::kSyn), kHost);
    EXPECT_FALSE(IsDirected(foreign.get()));
}

// ---- SYN flood ------------------------------------------------------------------------------

InstanceParams P(int32_t p1 = 0, int32_t p2 = 0, int32_t p3 = 0, std::string a = "")
{
    // Zeros select the detector's own defaults, for the SYN flood a period of 10 ticks and a
    // threshold of 20, so P() with no arguments means default settings.
    InstanceParams p;
    p.param1 = p1;
    p.param2 = p2;
    p.param3 = p3;
    p.paramA = std::move(a);
    return p;
}

template <class I>
std::unique_ptr<I> Make(const InstanceParams& p)
{
    // The instance gets neither a control row nor a parameter row. What it would learn from them
    // is set by hand: the watch's number and serial, interface 900, which is also Pkt's default,
    // and the parameters.
    auto i = std::make_unique<I>(nullptr, nullptr);
    i->SetIdentity(1, 1, 900);
    i->SetParams(p);
    return i;
}

TEST(SynFlood, MoreThanTheThresholdOfOpenAttemptsInAPeriodIsReported)
{
    // With the default threshold of 20, the 21 open attempts on port 80 are reported and the 20 on
    // port 81 are not, since the count has to be above the threshold.
    auto i = Make<CSYNFloodInstance>(P());
    for (int k = 0; k < 21; ++k)
        i->OnPacket(false, 80, TCP_SYN, 100);
    for (int k = 0; k < 20; ++k)
        i->OnPacket(false, 81, TCP_SYN, 100);
    // answered by the host's resets, or completed by the client
    for (int k = 0; k < 30; ++k) {
        // Each round opens one attempt on each port and closes it again: on port 82 by a reset the
        // host sends, on port 83 by the client's ACK. After 30 rounds both stand at 0 instead of
        // 30.
        i->OnPacket(false, 82, TCP_SYN, 100);
        i->OnPacket(true, 82, TCP_RST | TCP_ACK, 100);
        i->OnPacket(false, 83, TCP_SYN, 100);
        i->OnPacket(false, 83, TCP_ACK, 100);
    }
    std::vector<std::string> out;
    i->Evaluate(200, &out);
    EXPECT_EQ(out, std::vector<std::string>{"SYN flood; on port 80"});
    // nothing carries over into the next period
    out.clear();
    // Ending a period sets the open counts back but keeps the entries, which is why four ports are
    // still present afterwards.
    i->Evaluate(300, &out);
    EXPECT_TRUE(out.empty());
    // a port unchanged for more than 60 seconds is forgotten
    EXPECT_EQ(i->PortCount(), 4u);
    ASSERT_NE(i->Port(82), nullptr);
    EXPECT_EQ(i->Port(82)->open, 0u);
    // Uptime runs in hundredths of a second, so 60 seconds are 6000. The age counts from the last
    // frame at 100, not from the evaluations in between: 6101 - 100 = 6001 is just over the limit.
    i->Evaluate(100 + 6001, &out);
    EXPECT_EQ(i->PortCount(), 0u);
    EXPECT_EQ(i->Port(80), nullptr);
}

TEST(SynFlood, PeriodAndThresholdComeFromTheParameters)
{
    // A period of 1 and a threshold of 5: six attempts are one too many, and the first tick does
    // not yet end the period.
    auto i = Make<CSYNFloodInstance>(P(1, 5));
    std::vector<std::string> out;
    for (int k = 0; k < 6; ++k)
        i->OnPacket(false, 22, TCP_SYN, 10);
    EXPECT_FALSE(i->Tick(10, &out));
    EXPECT_TRUE(i->Tick(10, &out));   // every second tick
    EXPECT_EQ(out, std::vector<std::string>{"SYN flood; on port 22"});
    auto d = Make<CSYNFloodInstance>(P());
    // Starting from 1 and adding one for each false answer gives the number of calls including the
    // one that returned true. The default period of 10 ends on the 11th tick, just as a period of
    // 1 ended on the second.
    int ticks = 1;
    while (!d->Tick(0, &out))
        ++ticks;
    EXPECT_EQ(ticks, 11);
}

class TestSynFlood : public CSYNFlood {
public:
    // Gives the test the n-th active instance out of the detector's protected container. The cast
    // holds because the instances of this detector are CSYNFloodInstance objects.
    CSYNFloodInstance* Active(size_t n)
    {
        auto it = m_active.begin();
        std::advance(it, n);
        return static_cast<CSYNFloodInstance*>(*it);
    }
};

TEST(SynFlood, EachInstanceCountsTheFramesToOrFromItsInterface)
{
    TestSynFlood det;
    CSecurityControlRow rowA, rowB;
    ASSERT_TRUE(det.RegisterClient(&rowA, nullptr));
    ASSERT_TRUE(det.RegisterClient(&rowB, nullptr));
    det.Activate(&rowA);
    det.Activate(&rowB);
    ASSERT_EQ(det.ActiveCount(), 2u);
    // Both instances are put on interface 900 by hand once they exist, so one frame has to reach
    // two independent counters.
    det.Active(0)->SetIdentity(1, 1, 900);
    det.Active(1)->SetIdentity(2, 2, 900);
    Pkt syn(Frame::Tcp(kPeer, 40000, kHost, 80, kxtest::kSyn), kHost);
    // This frame differs from the first only in its interface, 901, and the next one only in its
    // destination, which is not the interface's address. Neither may be counted.
    Pkt other(Frame::Tcp(kPeer, 40000, kHost, 80, kxtest::kSyn), kHost, 901);
    Pkt foreign(Frame::Tcp(kPeer, 40000, Ip4("10.1.0.3"), 80, kxtest::kSyn), kHost);
    Pkt reset(Frame::Tcp(kHost, 80, kPeer, 40000, kxtest::kRst | kxtest::kAck), kHost);
    // Frames go in through the static callback with the detector as its context, the way a capture
    // callback is called. Each frame is handed over once and the detector passes it on to its
    // instances.
    for (const Pkt* p : {&syn, &syn, &other, &foreign, &reset})
        IPacketDetector::PacketProc(p->get(), &det);
    for (size_t n = 0; n < 2; ++n) {
        ASSERT_NE(det.Active(n)->Port(80), nullptr);
        EXPECT_EQ(det.Active(n)->Port(80)->open, 1u);   // two SYNs, one reset
    }
    // The rows are declared after the detector and so are destroyed before it. Their clients are
    // deactivated and then deregistered while the rows still exist.
    EXPECT_TRUE(det.Deactivate(&rowA));
    EXPECT_TRUE(det.Deactivate(&rowB));
    EXPECT_TRUE(det.DeregisterClient(&rowA));
    EXPECT_TRUE(det.DeregisterClient(&rowB));
    EXPECT_FALSE(det.HasClients());
}

// ---- ping flood ------------------------------------------------------------------------------

std::vector<std::string> PingPeriod(CPingFloodInstance& i, int requests, int sources = 3)
{
    for (int k = 0; k < requests; ++k)
        i.OnEchoRequest(Ip4("10.9.0.1") + uint32_t(k % sources) * (1u << 24));
    std::vector<std::string> out;
    i.Evaluate(&out);
    return out;
}

TEST(PingFlood, AbsoluteThresholdAndHistory)
{
    // The test walks one instance through its periods in order, and each step relies on the
    // history the earlier ones left. The 501 requests raise while the history is still empty, so
    // that limit needs no past periods.
    auto i = Make<CPingFloodInstance>(P());
    EXPECT_TRUE(PingPeriod(*i, 100).empty());
    EXPECT_TRUE(i->History().empty());   // not above the lower bound: not recorded
    EXPECT_EQ(PingPeriod(*i, 501), std::vector<std::string>{"Ping flood from host(s):10.9.0.1:10.9.0.2:10.9.0.3:"});
    EXPECT_TRUE(i->History().empty());   // a raising period is not recorded
    // Ten quiet periods of 150 to 159 requests fill the history. Their mean is 154.5 and their
    // deviation about 2.9, so 170 lies over five deviations above the mean and 157 less than one.
    for (int k = 0; k < 10; ++k)
        EXPECT_TRUE(PingPeriod(*i, 150 + k).empty());
    EXPECT_EQ(i->History().size(), 10u);
    // mean 154.5, deviation about 3: 170 is far above, 157 is not
    EXPECT_EQ(PingPeriod(*i, 170).size(), 1u);
    EXPECT_TRUE(PingPeriod(*i, 157).empty());
    // The period of 170 raised and was not recorded, so 157 is the newest entry. The history holds
    // ten periods, and taking in 157 pushed out the oldest, 150, leaving 151 at the front.
    EXPECT_EQ(i->History().back(), 157u);
    EXPECT_EQ(i->History().front(), 151u);
}

TEST(PingFlood, TheMessageListsTheSourcesThatFitWholeInTheLogColumn)
{
    auto i = Make<CPingFloodInstance>(P());
    std::vector<uint32_t> sources;
    for (int k = 0; k < 200; ++k)
        sources.push_back(Ip4(("10.0." + std::to_string(k / 100) + "." + std::to_string(k % 100 + 1)).c_str()));
    // Three requests come from each source, yet each address may appear in the message only once.
    for (int r = 0; r < 3; ++r)
        for (uint32_t s : sources)
            i->OnEchoRequest(s);
    std::sort(sources.begin(), sources.end());   // the order the message uses
    std::string want = "Ping flood from host(s):";
    char buf[20];
    for (uint32_t s : sources) {
        // On a little-endian host the 24 octets of the heading are followed by 18 addresses of 9
        // octets with their colon, making 186, and then by six of 10, making 246. One more would
        // make 256, over the limit of 255.
        std::string piece = std::string(DottedAddress(s, buf, sizeof buf)) + ":";
        if (want.size() + piece.size() > CSecurityLogRow::kMaxMessage)
            break;
        want += piece;
    }
    EXPECT_EQ(i->FormatIntrusionMessage(), want);
    // 16 is the longest dotted address, 15 characters, plus its colon. A message shorter than this
    // would have had room for another source.
    EXPECT_GT(want.size(), CSecurityLogRow::kMaxMessage - 16);
    EXPECT_EQ(want.back(), ':');   // the last address is whole
    // Stored in the log, it is not cut.
    CSecurityLogRow row(want.c_str(), 0);
    EXPECT_EQ(row.Message(), want);
    // The heading alone is 24 characters long, so with that limit no address fits, and the result
    // is empty rather than a heading without hosts.
    EXPECT_EQ(i->FormatIntrusionMessage(24), "");
}

TEST(IntrusionLog, AMessageIsCutToTheColumnsSize)
{
    auto i = Make<CPingFloodInstance>(P());
    for (uint32_t k = 1; k <= 60; ++k)
        i->OnEchoRequest(htonl(0x0a000000u + k));
    // A limit of 512 yields a message longer than the column, which leaves the cutting to the log
    // row. The row cuts by octets and takes no account of where an address ends.
    const std::string msg = i->FormatIntrusionMessage(512);
    ASSERT_GT(msg.size(), 255u);
    CSecurityLogRow row(msg.c_str(), 0);
    EXPECT_EQ(row.Message(), msg.substr(0, 255));
    // A null message is accepted and gives an empty one.
    CSecurityLogRow none(nullptr, 0);
    EXPECT_EQ(none.Message(), "");
}

// ---- port scan -------------------------------------------------------------------------------

// One period of a remote host: incoming TCP probes with flags to the given
// ports, the host's resets, and its port-unreachable replies.
void Probe(CPortScanInstance& i, uint32_t from, int probes, uint8_t flags, bool spread, int resets, int unreach)
{
    // Fills in the host's counters directly instead of sending frames, so these tests cover the
    // evaluation and not the classification of packets. Host makes the entry if the address has
    // none yet.
    CHostProps* h = i.Host(from);
    for (int k = 0; k < probes; ++k) {
        ++h->packets;
        // With spread, the probes go to ports 1000, 1001 and so on, one new port each; otherwise
        // every probe hits port 80 and the host shows a single port.
        h->SeePort(uint16_t(spread ? 1000 + k : 80));
        // A probe counts under one kind only, with SYN ahead of FIN. A probe with other flags adds
        // to the packets and ports but to no kind.
        if (flags & TCP_SYN)
            ++h->count[CHostProps::SYN];
        else if (flags & TCP_FIN)
            ++h->count[CHostProps::FIN];
        else if (flags == 0)
            ++h->count[CHostProps::NUL];
    }
    // Resets and unreachable replies are sent by the watched host but are counted on the record of
    // the remote host that caused them.
    for (int k = 0; k < resets; ++k) {
        ++h->packets;
        ++h->count[CHostProps::RST];
    }
    for (int k = 0; k < unreach; ++k) {
        ++h->packets;
        ++h->count[CHostProps::UNREACH];
    }
}

TEST(PortScan, FirstPeriodsAgainstFixedThresholds)
{
    auto i = Make<CPortScanInstance>(P());
    const uint32_t a = Ip4("192.0.2.1"), b = Ip4("192.0.2.2"), c = Ip4("192.0.2.3"), d = Ip4("192.0.2.4");
    Probe(*i, a, 60, TCP_SYN, true, 60, 0);
    Probe(*i, b, 60, TCP_SYN, false, 60, 0);   // one port: nothing tested
    Probe(*i, c, 60, TCP_FIN, true, 60, 0);
    // One host can raise twice in a period: 60 probes without flags answered by 51 resets give the
    // NULL scan, and 51 unreachable replies give the UDP scan.
    Probe(*i, d, 60, 0, true, 51, 51);
    std::vector<std::string> out;
    i->Evaluate(&out);
    EXPECT_EQ(out, (std::vector<std::string>{"Portscan; Type: SYN; from 192.0.2.1", "Portscan; Type: FIN; from 192.0.2.3",
                                             "Portscan; Type: NULL Stealth; from 192.0.2.4",
                                             "Portscan; Type: UDP; from 192.0.2.4"}));
    // A host starts with a sample count of 1, so 1 means that nothing was added and 2 that the one
    // quiet period was taken in.
    EXPECT_EQ(i->Hosts().at(a).samples, 1u);   // a raising period is no sample
    EXPECT_EQ(i->Hosts().at(b).samples, 2u);
    // a UDP scan without TCP spanning more than five ports is not tested
    auto u = Make<CPortScanInstance>(P());
    // There are enough unreachable replies here, as many as raised for the fourth host above, but
    // no TCP probe has marked a port as seen.
    Probe(*u, a, 0, 0, false, 0, 51);
    out.clear();
    u->Evaluate(&out);
    EXPECT_TRUE(out.empty());
}

TEST(PortScan, LaterPeriodsAgainstTheHostsOwnHistory)
{
    auto i = Make<CPortScanInstance>(P());
    const uint32_t a = Ip4("192.0.2.9");
    std::vector<std::string> out;
    // Ten quiet periods with 6 or 7 probes and 4 to 6 resets build the host's own history. Added
    // to the starting count of 1, they make 11 samples.
    for (int k = 0; k < 10; ++k) {
        Probe(*i, a, 6 + k % 2, TCP_SYN, true, 4 + k % 3, 0);
        i->Evaluate(&out);
    }
    ASSERT_TRUE(out.empty());
    ASSERT_EQ(i->Hosts().at(a).samples, 11u);
    // 15 is far above the history of at most 7 probes, so only the lower limit on resets keeps
    // this period quiet. The 30 that follow pass that limit and are judged against the history.
    Probe(*i, a, 15, TCP_SYN, true, 15, 0);   // RST not above 20: not tested
    i->Evaluate(&out);
    EXPECT_TRUE(out.empty());
    Probe(*i, a, 30, TCP_SYN, true, 30, 0);
    i->Evaluate(&out);
    EXPECT_EQ(out, std::vector<std::string>{"Portscan; Type: SYN; from 192.0.2.9"});
}

TEST(PortScan, IdleHostsAreCleanedAndTheMapIsCapped)
{
    auto i = Make<CPortScanInstance>(P(1, 1));
    const uint32_t a = Ip4("192.0.2.1");
    Probe(*i, a, 1, TCP_SYN, false, 0, 0);
    std::vector<std::string> out;
    // A host becomes idle only through a whole period without packets, so it takes two evaluations
    // before UpdateClean may drop it.
    i->Evaluate(&out);   // packets: stays
    i->Evaluate(&out);   // none this period: idle
    i->UpdateClean();
    EXPECT_TRUE(i->Hosts().empty());

    // evaluation every third tick with param1 = 1
    Probe(*i, a, 1, TCP_SYN, false, 0, 0);
    i->Tick(&out);
    i->Tick(&out);
    // The packet count shows when an evaluation ran, because it is set back at the end of a
    // period. It is still 1 after two ticks and 0 after the third, while the host itself stays in
    // the map.
    EXPECT_EQ(i->Hosts().at(a).packets, 1u);
    i->Tick(&out);
    EXPECT_EQ(i->Hosts().at(a).packets, 0u);

    auto c = Make<CPortScanInstance>(P());
    // Five hosts more than the map can hold arrive one after another. Each arrival beyond the cap
    // pushes out the oldest, so numbers 0 to 4 are gone and number 5 is the first one left.
    for (uint32_t k = 0; k < CPortScanInstance::kMaxHosts + 5; ++k)
        c->Host(htonl(0x0a000000u + k));
    EXPECT_EQ(c->Hosts().size(), CPortScanInstance::kMaxHosts);
    for (uint32_t k = 0; k < 5; ++k)
        EXPECT_EQ(c->Hosts().count(htonl(0x0a000000u + k)), 0u) << k;   // the first to come went first
    EXPECT_EQ(c->Hosts().count(htonl(0x0a000000u + 5)), 1u);
}

// ---- log lines -------------------------------------------------------------------------------

TEST(LoginLines, RecognisedFailuresAndIgnoredLines)
{
    // Both words are longer than the parser accepts. The lines that hold them must be refused as a
    // whole, not counted under a shortened name.
    const std::string longUser(10000, 'a');
    const std::string longHost(200, 'h');
    struct Case {
        std::string line;
        bool ok;
        std::string user;
        int count;
    };
    // The expected user is the exact word taken from the line, so punctuation attached to it
    // stays, as in the login and su cases. The count is 1 unless the line states a number of its
    // own, as "PAM 2 more" does.
    const std::vector<Case> cases = {
        {"Dec 17 09:00:00 host sshd[412]: Failed password for root from 10.0.0.5 port 22 ssh2", true, "root", 1},
        // rsyslog's folded repeat counts once, as the line it holds
        {"Dec 17 09:00:00 host sshd[412]: message repeated 2 times: [ Failed password for root from 10.0.0.5 port 22 "
         "ssh2]",
         true, "root", 1},
        {"2026-12-17T09:00:00.123456+00:00 host sshd-session[9]: Failed password for alice from 10.0.0.5 port 2 ssh2",
         true, "alice", 1},
        {"Dec 17 09:00:00 host sshd[412]: PAM 2 more authentication failures; logname= uid=0 euid=0 tty=ssh ruser= "
         "rhost=10.0.0.5  user=bob",
         true, "bob", 2},
        {"Dec 17 09:00:00 host sshd[412]: pam_unix(sshd:auth): authentication failure; logname= uid=0 euid=0 tty=ssh "
         "ruser= rhost=10.0.0.5  user=carol",
         true, "carol", 1},
        {"Dec 17 09:00:00 host login[77]: FAILED LOGIN 1 FROM tty1 FOR root, Authentication failure", true, "root,", 1},
        {"Dec 17 09:00:00 host su: invalid password for `dave' on /dev/pts/1", true, "dave'", 1},
        {"Dec 17 09:00:00 host PAM_pwdb[5]: authentication failure; a b c d e rhost=x  user=erin", true, "erin", 1},
        // forged through logger, or another program's words
        {"Dec 17 09:00:00 host mallory: Failed password for root from 10.0.0.5 port 22 ssh2", false, "", 0},
        {"Dec 17 09:00:00 host Failed password for root from 10.0.0.5", false, "", 0},
        {"Failed password for root from 10.0.0.5", false, "", 0},
        {"Dec 17 09:00:00 host sudo: pam_unix(sudo:auth): authentication failure; logname= uid=0 euid=0 tty=x "
         "ruser= rhost=  user=root",
         false, "", 0},
        // too few fields, or no count before the key text
        {"Dec 17 09:00:00 host sshd[1]: Failed password for invalid user zed from 10.0.0.5 port 22", false, "", 0},
        {"Dec 17 09:00:00 host sshd[1]: PAM more authentication failures; a b c d e f  user=bob", false, "", 0},
        {"Dec 17 09:00:00 host sshd[1]: PAM 0 more authentication failures; a b c d e f  user=bob", false, "", 0},
        {"Dec 17 09:00:00 host sshd[1]: PAM 99999999999999999999 more authentication failures; a b c d e f  user=b",
         false, "", 0},
        {"Dec 17 09:00:00 host sshd[1]: Failed password for", false, "", 0},
        // words too long for their fields
        {"Dec 17 09:00:00 host sshd[1]: Failed password for " + longUser + " from 10.0.0.5 port 22 ssh2", false, "", 0},
        {"Dec 17 09:00:00 host sshd[1]: Failed password for root from " + longHost + " port 22 ssh2", false, "", 0},
        {std::string("Dec 17 09:00:00 host sshd[1]: Failed password for ro\0ot from 10.0.0.5", 61), false, "", 0},
        {"", false, "", 0},
        {":", false, "", 0},
        {"[]: : sshd[: ]:", false, "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line.substr(0, 120));
        LoginFailure f;
        // Stops the test on a wrong verdict, since the fields are compared only for lines that
        // were recognised.
        ASSERT_EQ(ParseFailureLine(c.line, &f), c.ok);
        if (c.ok) {
            EXPECT_EQ(f.user, c.user);
            EXPECT_EQ(f.count, c.count);
        }
    }
}

// ---- follower --------------------------------------------------------------------------------

class TempDir {
public:
    TempDir()
    {
        // mkdtemp writes the final name over the X characters, so the template has to be a
        // writable array and not a string literal.
        char t[] = "/tmp/svrsec-unit.XXXXXX";
        dir = mkdtemp(t);
    }
    // Runs also when an ASSERT leaves the test early, so a failed test does not leave its
    // directory behind.
    ~TempDir() { std::system(("rm -rf '" + dir + "'").c_str()); }
    std::string operator/(const std::string& n) const { return dir + "/" + n; }
    std::string dir;
};

void Append(const std::string& path, const std::string& text)
{
    // Creates the file if it is missing. The stream is closed on return, so the text has reached
    // the file before the follower looks at it.
    std::ofstream f(path, std::ios::app | std::ios::binary);
    f << text;
}

std::string Failed(const std::string& user, const std::string& tag = "sshd[1]")
{
    return "Dec 17 09:00:00 host " + tag + ": Failed password for " + user + " from 10.0.0.5 port 22 ssh2\n";
}

std::vector<std::string> Users(CLinuxLogFile& f)
{
    std::vector<std::string> out;
    // Does one read step and then takes out what it found, so a second call returns only failures
    // from text added since. The result of CheckLog is ignored, which lets the helper be used on a
    // follower that has stopped.
    f.CheckLog();
    for (const LoginFailure& x : f.TakeFailures())
        out.push_back(x.user + "*" + std::to_string(x.count));
    return out;
}

TEST(LogFollower, ReadsWhatWasAppendedLineByLine)
{
    TempDir d;
    const std::string log = d / "auth.log";
    Append(log, Failed("old"));
    CLinuxLogFile f;
    f.Open(log, {});
    ASSERT_TRUE(f.Valid());
    EXPECT_TRUE(Users(f).empty());   // what was there before is not counted

    // a line cut by the end of a read is completed by the next one
    const std::string line = Failed("root");
    // The first 30 characters end just behind "sshd[1]: ", so neither half is a failure line by
    // itself. The follower has to keep the first half until the rest arrives.
    Append(log, line.substr(0, 30));
    EXPECT_TRUE(Users(f).empty());
    Append(log, line.substr(30) + Failed("ann"));
    EXPECT_EQ(Users(f), (std::vector<std::string>{"root*1", "ann*1"}));

    // a line far longer than a read, then lines after it
    Append(log, Failed(std::string(10000, 'x')) + Failed("bea") +
                    "Dec 17 09:00:01 host last message repeated 2 times\n");
    // The long line gives nothing and bea's own line gives one failure. The syslog repeat line
    // stands for two more of the line before it, so the same entry appears three times.
    EXPECT_EQ(Users(f), (std::vector<std::string>{"bea*1", "bea*1", "bea*1"}));

    // a line without end is dropped whole, and what follows it still counts
    Append(log, std::string(ITextLogFile::kMaxLine + 10, 'y'));
    EXPECT_TRUE(Users(f).empty());
    // The three letters and the line end still belong to the dropped line. Only what comes after
    // that line end is parsed again.
    Append(log, "yyy\n" + Failed("cid"));
    EXPECT_EQ(Users(f), std::vector<std::string>{"cid*1"});

    // truncated, the log is read again from its start
    { std::ofstream t(log, std::ios::trunc); }
    EXPECT_TRUE(Users(f).empty());
    Append(log, Failed("dan"));
    EXPECT_EQ(Users(f), std::vector<std::string>{"dan*1"});

    // replaced by another file, bigger than the old one: from its start
    const std::string next = d / "next.log";
    Append(next, Failed("eve") + Failed("eve") + Failed("eve"));
    // The new file is larger than the old one, so its size alone looks like appended text. All
    // three lines are counted only if the follower notices that the name now leads to another
    // file.
    ASSERT_EQ(rename(next.c_str(), log.c_str()), 0);
    EXPECT_EQ(Users(f).size(), 3u);

    // removed: the follower stops for good
    unlink(log.c_str());
    EXPECT_FALSE(f.CheckLog());
    // A new file under the old name does not bring the follower back; it would have to be opened
    // again.
    Append(log, Failed("fay"));
    EXPECT_TRUE(Users(f).empty());
    EXPECT_FALSE(f.Valid());
}

TEST(LogFollower, OnlyRegularFilesAreFollowedAndNeverThroughALink)
{
    TempDir d;
    const std::string log = d / "auth.log";
    Append(log, "x\n");
    ASSERT_EQ(symlink(log.c_str(), (d / "link").c_str()), 0);
    ASSERT_EQ(mkfifo((d / "fifo").c_str(), 0600), 0);
    // Opening a FIFO for reading normally blocks until a writer appears, so a follower that opened
    // it that way would hang here rather than fail.
    for (const std::string& bad : {d / "link", d / "fifo", d.dir, std::string("/dev/zero"), d / "missing",
                                   std::string()}) {
        CLinuxLogFile f;
        EXPECT_FALSE(f.Init(bad)) << bad;
        EXPECT_FALSE(f.Valid());
    }
    // the defaults are tried after a path that cannot be followed
    CLinuxLogFile f;
    // The first path is refused as a FIFO and the first default does not exist, so the second
    // default is taken, and Path names the file in use.
    f.Open(d / "fifo", {d / "missing", log});
    EXPECT_TRUE(f.Valid());
    EXPECT_EQ(f.Path(), log);

    // a regular file swapped for a link later stops the follower
    ASSERT_EQ(unlink(log.c_str()), 0);
    // The file was followed under this name before, so the check at opening is not enough; the
    // name has to be looked at again on each CheckLog.
    ASSERT_EQ(symlink((d / "fifo").c_str(), log.c_str()), 0);
    EXPECT_FALSE(f.CheckLog());
    EXPECT_FALSE(f.Valid());
}

// The agent's own log names failed log-ins too; no name a manager sets
// leads the follower there, at the SET or later.
TEST(LogFollower, OwnFilesAreNeverFollowed)
{
    TempDir conf, d;
    Append(conf / "init.cfg", "LogFile=agent.log\n");
    Append(conf / "agent.log", Failed("agentlog"));
    // The directory has to be set before the load, which reads init.cfg from it and learns the
    // name of the agent's log.
    ASSERT_TRUE(corvel::ConfigSetDir(conf.dir.c_str()));
    corvel::ConfigLoad();
    // Through this link the agent's log has a second path whose last part is an ordinary file.
    // Neither comparing the text of the paths nor refusing a link as the last part would recognise
    // it.
    ASSERT_EQ(symlink(conf.dir.c_str(), (d / "conf").c_str()), 0);

    CSecurityParamRow row;
    // Plays a manager's SET of column 3, the first text parameter. The value only points at the
    // string's octets and carries their length, so the string has to live through the call.
    auto reserve = [&](const std::string& text) {
        KX_ASNVALUE_T v{};
        v.type = KX_ASN_OCTETSTRING;
        v.v.os.data = reinterpret_cast<unsigned char*>(const_cast<char*>(text.data()));
        v.v.os.len = static_cast<unsigned>(text.size());
        return row.Reserve(3, &v);
    };
    EXPECT_EQ(reserve(conf / "agent.log"), KX_ERR_WRONGVALUE);
    EXPECT_EQ(reserve(d / "conf/agent.log"), KX_ERR_WRONGVALUE);
    // The file does not exist yet, so a name is refused for leading to the agent's own log and not
    // for being absent.
    EXPECT_EQ(reserve(d / "auth.log"), KX_ERR_NOERROR);
    EXPECT_EQ(row.paramA, d / "auth.log");

    CLinuxLogFile through;
    // The follower refuses the path by itself too, so a name that did not come through Reserve is
    // also stopped.
    EXPECT_FALSE(through.Init(d / "conf/agent.log"));

    // followed, then its name becomes another name of the agent's log
    const std::string log = d / "auth.log";
    Append(log, "x\n");
    CLinuxLogFile f;
    f.Open(log, {});
    ASSERT_TRUE(f.Valid());
    ASSERT_EQ(unlink(log.c_str()), 0);
    // A hard link is a regular file and no symbolic link, so only the file's identity shows that
    // this name now means the agent's log. That log holds a failure line, which must not turn up
    // in TakeFailures.
    ASSERT_EQ(link((conf / "agent.log").c_str(), log.c_str()), 0);
    EXPECT_FALSE(f.CheckLog());
    EXPECT_TRUE(f.TakeFailures().empty());
    EXPECT_FALSE(f.Valid());
}

// ---- tracker and monitor ---------------------------------------------------------------------

TEST(LoginTracker, FailuresExpireAfterFiveMinutes)
{
    CLoginTracker t;
    EXPECT_EQ(t.AddLoginFailure("root", 1, 1000), 1);
    EXPECT_EQ(t.AddLoginFailure("root", 1, 1200), 2);
    EXPECT_EQ(t.AddLoginFailure("root", 1, 1301), 2);   // the one of 1000 is over 300 s old
    // At 1501 the failure of 1200 is 301 seconds old and gone, which leaves the one of 1301. At
    // 1602 that one is 301 seconds old as well.
    EXPECT_EQ(t.LoginFailures("root", 1501), 1);
    EXPECT_EQ(t.LoginFailures("root", 1602), 0);
    EXPECT_EQ(t.AddLoginFailure("bob", 2, 2000), 2);
    t.ClearLoginRecord("bob");
    EXPECT_EQ(t.LoginFailures("bob", 2000), 0);
    // The sum stops at the largest 32-bit value; adding 5 more must not wrap round to a negative
    // count.
    EXPECT_EQ(t.AddLoginFailure("big", 2147483647, 3000), 2147483647);
    EXPECT_EQ(t.AddLoginFailure("big", 5, 3000), 2147483647);

    CLoginTracker full;
    // Dividing by 100 gives a hundred users the same second, so the times rise from 5000 and the
    // first users have the oldest failures.
    for (size_t k = 0; k < CLoginTracker::kMaxUsers + 3; ++k)
        full.AddLoginFailure("u" + std::to_string(k), 1, time_t(5000 + k / 100));
    EXPECT_EQ(full.Users(), CLoginTracker::kMaxUsers);
    // At 5200 this failure would be only 200 seconds old, so it is missing because the user was
    // pushed out by the cap and not because it expired.
    EXPECT_EQ(full.LoginFailures("u0", 5200), 0);   // one of those whose last failure is oldest
    EXPECT_EQ(full.LoginFailures("u9999", 5200), 1);
}

// A brute force of 100 failures a second for ten minutes: the count of the
// window is whole, and the user holds one record per second of it.
TEST(LoginTracker, AFloodOfFailuresHoldsOneRecordPerSecond)
{
    CLoginTracker t;
    int count = 0;
    for (time_t s = 0; s < 600; ++s)
        for (int k = 0; k < 100; ++k)
            count = t.AddLoginFailure("root", 1, 1000 + s);
    // The last failures come at 1599, and one exactly 300 seconds old still counts, so the window
    // covers 301 seconds of 100 failures each, or 30100.
    EXPECT_EQ(count, 301 * 100);   // 1299 to 1599
    EXPECT_LE(t.Records(), size_t(CLoginTracker::kExpiry) + 1);
}

TEST(LoginMonitor, ThreeFailuresOfOneUserRaiseOnceAndStartAgain)
{
    CLoginMonitor m;
    m.SetDetectorIndex(3);
    CInstance inst(nullptr, nullptr);
    // The numbers 7 and 42 differ from each other and from the detector's 3, so a mix-up of the
    // three fields in the reported intrusion would show.
    inst.SetIdentity(7, 42, 0);
    std::vector<Intrusion> out;
    m.Judge(inst, {{"root", "", 1}, {"root", "", 1}, {"bob", "", 2}}, 100, &out);
    EXPECT_TRUE(out.empty());
    // Both users stood at 2 after the first batch. Here root reaches 3 and raises, which clears
    // the record, then bob does the same, and root's last entry starts a new count at 1.
    m.Judge(inst, {{"root", "", 1}, {"bob", "", 1}, {"root", "", 1}}, 101, &out);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].message, "Excessive login failures for user (root)");
    EXPECT_EQ(out[1].message, "Excessive login failures for user (bob)");
    EXPECT_EQ(out[0].control, 7u);
    EXPECT_EQ(out[0].serial, 42u);
    EXPECT_EQ(out[0].detector, 3u);
    out.clear();
    m.Judge(inst, {{"root", "", 1}}, 102, &out);   // the fourth of the last batch counted 1
    EXPECT_TRUE(out.empty());
    // failures spread over more than five minutes never add up
    m.Judge(inst, {{"ann", "", 1}}, 1000, &out);
    m.Judge(inst, {{"ann", "", 1}}, 1200, &out);
    // At 1400 the failure of 1000 has expired, so only those of 1200 and 1400 count, which makes
    // two and not three.
    m.Judge(inst, {{"ann", "", 1}}, 1400, &out);
    EXPECT_TRUE(out.empty());
}

// The task reads while instances come and go on another thread, as SNMP
// requests make and drop them; stopping waits for the task.
TEST(LoginMonitor, TheTaskReadsWhileInstancesComeAndGo)
{
    TempDir d;
    const std::string log = d / "auth.log";
    Append(log, "start\n");
    CLoginMonitor m;
    CSecurityParamRow param;
    param.paramA = log;
    CSecurityControlRow row;
    CSecurityControlRow* rowA = &row;
    // The null row is used as a client that stays for the whole test. It keeps the task running
    // while the other client comes and goes, so the loop works against a live reader.
    ASSERT_TRUE(m.RegisterClient(nullptr, &param));
    ASSERT_TRUE(m.Activate(nullptr));
    // The task runs on its own thread and may or may not have begun following the log by now, so
    // both states are accepted; the wait after the loop asks for state 1.
    EXPECT_EQ(m.Status() == 0 || m.Status() == 1, true);
    for (int round = 0; round < 50; ++round) {
        Append(log, Failed("u" + std::to_string(round)));
        ASSERT_TRUE(m.RegisterClient(rowA, &param));
        m.Activate(rowA);
        // This is not the last active client, so the task keeps running and only the instance is
        // taken away, possibly while the task is in the middle of a read.
        m.Deactivate(rowA);
        ASSERT_TRUE(m.DeregisterClient(rowA));
    }
    EXPECT_TRUE(kxtest::Eventually([&] { return m.Status() == 1; }, 5000));
    EXPECT_TRUE(m.Deactivate(nullptr));   // the last one: the task is stopped and joined
    // Deactivate returns only after the task has ended, so the final state can be checked at once
    // without waiting.
    EXPECT_EQ(m.Status(), 3);
    EXPECT_TRUE(m.DeregisterClient(nullptr));
    EXPECT_FALSE(m.HasClients());
}

}  // namespace
