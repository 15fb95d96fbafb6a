// Packet capture in process: the checked decoder on hand-made and hostile
// frames, filter paths, and a capture file replayed through a file
// interface to several registrations, including deregistration from inside
// a callback and from another thread while a callback runs.
#include "engine_test_util.h"
#include "host/capture.h"
#include "kx_pcap.h"
#include "kx_wait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace enginetest;
using namespace kxtest;
using corvel::DecodeFrame;
using corvel::DecodeResult;

namespace {

// Checks packet capture in two stages: the decoder and the filter matcher on frames built in
// memory, then whole capture files replayed to callbacks. In the second stage a fixture configures
// file interfaces, a test registers callbacks, and only then is the capture file written, so that
// no packet passes before its receiver exists. Record copies each packet into a Seen for later
// comparison. The tests run the event loop until the interface's received counter, parsed from the
// statistics text, or the number of recorded packets reaches the expected value.
const uint32_t kA = Ip4("10.1.0.1"), kB = Ip4("10.1.0.2");
// Values as they stand in layerProto: the Ethernet header's own number, then EtherTypes, then IP
// protocol numbers.
constexpr uint32_t E = 0x01000001, IP = 0x0800, ARP = 0x0806, ICMP = 1, TCP = 6, UDP = 17;

// networkLayer is an index into the layers, so 1 means the entry after Ethernet and -1 means there
// is none. In flags, 2 marks broadcast and 4 multicast.
struct Expect {
    DecodeResult result;
    std::vector<std::pair<uint32_t, uint32_t>> layers;   // proto, offset
    int networkLayer;
    uint32_t flags;
};

std::vector<std::pair<uint32_t, uint32_t>> Layers(const KX_PACKET_T& p)
{
    std::vector<std::pair<uint32_t, uint32_t>> out;
    for (int i = 0; i < p.layerCount; ++i)
        out.push_back({p.layerProto[i], p.layerOffset[i]});
    return out;
}

// Works on a copy, so the caller's frame stays whole. The minimum keeps resize from padding a
// frame that is already shorter than n.
Bytes Cut(Bytes b, size_t n)
{
    b.resize(std::min(n, b.size()));
    return b;
}

TEST(CaptureDecoder, LayersOffsetsAndFlagsOfEachKindOfFrame)
{
    // Each option set departs from a plain header in one way. An IHL of 4 is below the minimum of
    // 5 words, 6 adds one word of options, and a total length of 200 claims more than the frame
    // holds.
    Ip4Opts frag1, frag2, ihl4, ihl6, longTotal, shortTotal;
    frag1.moreFragments = true;
    frag2.fragOffset = 3;
    ihl4.ihl = 4;
    ihl6.ihl = 6;
    longTotal.totalLength = 200;
    shortTotal.totalLength = 24;   // a TCP header cannot fit in 4 octets
    const Bytes tcpSyn = Frame::TcpHeader(40000, 80, kSyn);
    // A layer is listed only when its header fits, and decoding stops at the first that does not.
    // IPv4 starts at 14 and the transport header at 34, or at 38 when the IHL is 6. ARP needs 28
    // octets, so the row with 27 keeps only Ethernet. 0x05dc is 1500, a length and not a type.
    // Unreadable frames are still delivered with fewer layers; the tagged frame is dropped.
    struct Case {
        const char* name;
        Bytes frame;
        Expect want;
    } cases[] = {
        {"empty", {}, {DecodeResult::Deliver, {}, -1, 0}},
        {"shorter than a MAC header", Bytes(13, 0xff), {DecodeResult::Deliver, {}, -1, 0}},
        {"802.3 length field", Frame::Ether(kMacB, kMacA, 0x05dc, Bytes(46, 0)), {DecodeResult::Deliver, {}, -1, 0}},
        {"802.1Q tag", Frame::Ether(kMacB, kMacA, 0x8100, Bytes(46, 0)), {DecodeResult::Drop, {}, -1, 0}},
        {"IPv6", Frame::Ether(kMacB, kMacA, 0x86dd, Bytes(60, 0)), {DecodeResult::Deliver, {{E, 0}}, -1, 0}},
        {"ARP request", Frame::Arp(1, kMacA, kA, Mac{}, kB),
         {DecodeResult::Deliver, {{E, 0}, {ARP, 14}}, 1, 0x2}},
        {"ARP cut short", Cut(Frame::Arp(2, kMacA, kA, kMacB, kB), 14 + 27),
         {DecodeResult::Deliver, {{E, 0}}, -1, 0}},
        {"ICMP echo", Frame::Icmp(kA, kB, 8, 1), {DecodeResult::Deliver, {{E, 0}, {IP, 14}, {ICMP, 34}}, 1, 0}},
        {"TCP", Frame::Tcp(kA, 40000, kB, 80, kSyn), {DecodeResult::Deliver, {{E, 0}, {IP, 14}, {TCP, 34}}, 1, 0}},
        {"TCP to multicast MAC", Frame::Tcp(kA, 1, kB, 2, kAck, {}, kMulticastMac),
         {DecodeResult::Deliver, {{E, 0}, {IP, 14}, {TCP, 34}}, 1, 0x4}},
        {"UDP broadcast", Frame::Udp(kA, 68, Ip4("255.255.255.255"), 67, Bytes(10, 1), kBroadcastMac),
         {DecodeResult::Deliver, {{E, 0}, {IP, 14}, {UDP, 34}}, 1, 0x2}},
        {"IP options", Frame::Ether(kMacB, kMacA, 0x0800, Frame::Ipv4(kA, kB, 17, Frame::UdpHeader(1, 2), ihl6)),
         {DecodeResult::Deliver, {{E, 0}, {IP, 14}, {UDP, 38}}, 1, 0}},
        {"IHL below 5", Frame::Ether(kMacB, kMacA, 0x0800, Frame::Ipv4(kA, kB, 6, tcpSyn, ihl4)),
         {DecodeResult::Deliver, {{E, 0}}, -1, 0}},
        {"total length past the end", Frame::Ether(kMacB, kMacA, 0x0800, Frame::Ipv4(kA, kB, 6, tcpSyn, longTotal)),
         {DecodeResult::Deliver, {{E, 0}}, -1, 0}},
        {"IP header cut short", Cut(Frame::Tcp(kA, 1, kB, 2, kSyn), 14 + 19), {DecodeResult::Deliver, {{E, 0}}, -1, 0}},
        {"total length leaves no room for TCP",
         Frame::Ether(kMacB, kMacA, 0x0800, Frame::Ipv4(kA, kB, 6, tcpSyn, shortTotal)),
         {DecodeResult::Deliver, {{E, 0}, {IP, 14}}, 1, 0}},
        {"TCP data offset below 5",
         Frame::Ether(kMacB, kMacA, 0x0800, Frame::Ipv4(kA, kB, 6, Frame::TcpHeader(1, 2, kSyn, {}, 4))),
         {DecodeResult::Deliver, {{E, 0}, {IP, 14}}, 1, 0}},
        {"TCP data offset past the datagram",
         Frame::Ether(kMacB, kMacA, 0x0800, Frame::Ipv4(kA, kB, 6, Cut(Frame::TcpHeader(1, 2, kSyn, {}, 15), 24))),
         {DecodeResult::Deliver, {{E, 0}, {IP, 14}}, 1, 0}},
        {"UDP cut short", Frame::Ether(kMacB, kMacA, 0x0800, Frame::Ipv4(kA, kB, 17, Bytes(7, 0))),
         {DecodeResult::Deliver, {{E, 0}, {IP, 14}}, 1, 0}},
        {"first fragment", Frame::Ether(kMacB, kMacA, 0x0800, Frame::Ipv4(kA, kB, 6, tcpSyn, frag1)),
         {DecodeResult::Deliver, {{E, 0}, {IP, 14}, {TCP, 34}}, 1, 0}},
        {"later fragment", Frame::Ether(kMacB, kMacA, 0x0800, Frame::Ipv4(kA, kB, 6, tcpSyn, frag2)),
         {DecodeResult::NonFirstFragment, {{E, 0}, {IP, 14}}, 1, 0}},
    };
    for (const Case& c : cases) {
        KX_PACKET_T p;
        memset(&p, 0xAB, sizeof p);   // nothing may be left over from before
        DecodeResult r = DecodeFrame(c.frame.data(), uint32_t(c.frame.size()), &p);
        EXPECT_EQ(int(r), int(c.want.result)) << c.name;
        EXPECT_EQ(Layers(p), c.want.layers) << c.name;
        EXPECT_EQ(p.networkLayer, c.want.networkLayer) << c.name;
        EXPECT_EQ(p.flags, c.want.flags) << c.name;
        EXPECT_EQ(p.length, int32_t(c.frame.size())) << c.name;
        // The form of the call without a wire length takes the frame as complete, so both lengths
        // agree.
        EXPECT_EQ(p.wireLength, p.length) << c.name;
        // Meaningful because of the 0xAB fill: a null here was written by the decoder.
        EXPECT_EQ(p.pdirEntry[0], nullptr) << c.name;
        if (p.networkLayer >= 0) {
            EXPECT_EQ(p.addrLength, 4) << c.name;
            uint32_t src, dst;
            memcpy(&src, p.srcAddr, 4);
            memcpy(&dst, p.dstAddr, 4);
            EXPECT_EQ(src, kA) << c.name;
            // The condition picks out one row, the UDP broadcast. The ARP request also has the
            // broadcast flag but only two layers, and its target is kB.
            EXPECT_EQ(dst, c.want.flags & 2 && c.want.layers.size() > 2 ? Ip4("255.255.255.255") : kB) << c.name;
        } else {
            EXPECT_EQ(p.addrLength, 0) << c.name;
        }
        // The source address lies in octets 6 to 11. Frames shorter than the 14-octet header have
        // no address to compare.
        if (c.frame.size() >= 14) {
            EXPECT_EQ(memcmp(p.srcMac, c.frame.data() + 6, 6), 0) << c.name;
        }
    }
}

TEST(CaptureDecoder, FramesCutBySnapLengthKeepTheLayersWhoseHeadersWereCaptured)
{
    Ip4Opts ihl6, longTotal;
    ihl6.ihl = 6;
    // Claims 2000 octets in a frame of 434, so the datagram is wrong even against the wire length
    // and not merely cut by the snap length.
    longTotal.totalLength = 2000;
    const Bytes tcp = Frame::Tcp(kA, 40000, kB, 80, kAck, Bytes(400, 'x'));
    const Bytes udp = Frame::Udp(kA, 5000, kB, 53, Bytes(400, 1));
    const Bytes icmp = Frame::Icmp(kA, kB, 8, 1);
    // A data offset of 8 makes a TCP header of 32 octets. The row that cuts it keeps 24, which
    // covers the fixed part but not all the options.
    const Bytes tcpOpts =
        Frame::Ether(kMacB, kMacA, 0x0800, Frame::Ipv4(kA, kB, 6, Frame::TcpHeader(1, 2, kSyn, Bytes(100, 0), 8)));
    const Bytes ipOpts = Frame::Ether(kMacB, kMacA, 0x0800, Frame::Ipv4(kA, kB, 17, Frame::UdpHeader(1, 2), ihl6));
    const Bytes tooLong = Frame::Ether(kMacB, kMacA, 0x0800, Frame::Ipv4(kA, kB, 6, Bytes(400, 0), longTotal));
    const std::vector<std::pair<uint32_t, uint32_t>> ether = {{E, 0}}, ip = {{E, 0}, {IP, 14}};
    // The smallest snap that keeps TCP is 54, from 14 + 20 + 20, and for UDP and ICMP it is 42,
    // from 14 + 20 + 8. The TCP data offset sits in octet 12 of its header, so keeping 12 octets
    // stops just before it, while 13 include it but still not the whole header.
    struct Case {
        const char* name;
        const Bytes& frame;
        size_t snap;
        std::vector<std::pair<uint32_t, uint32_t>> layers;
    } cases[] = {
        {"TCP, snap 64", tcp, 64, {{E, 0}, {IP, 14}, {TCP, 34}}},
        {"TCP header whole, nothing after it", tcp, 54, {{E, 0}, {IP, 14}, {TCP, 34}}},
        {"UDP header whole", udp, 42, {{E, 0}, {IP, 14}, {UDP, 34}}},
        {"ICMP header whole", icmp, 42, {{E, 0}, {IP, 14}, {ICMP, 34}}},
        {"TCP header cut in the middle", tcp, 14 + 20 + 13, ip},
        {"TCP header cut before its data offset", tcp, 14 + 20 + 12, ip},
        {"TCP options cut", tcpOpts, 14 + 20 + 24, ip},
        {"UDP header cut", udp, 14 + 20 + 7, ip},
        {"ICMP header cut", icmp, 14 + 20 + 5, ip},
        {"IP header cut", tcp, 14 + 19, ether},
        {"IP options cut", ipOpts, 14 + 22, ether},
        {"total length past the wire length", tooLong, 64, ether},
    };
    for (const Case& c : cases) {
        // an exact-size copy, so a read past the captured octets is caught
        const Bytes cut = Cut(c.frame, c.snap);
        KX_PACKET_T p;
        memset(&p, 0xAB, sizeof p);
        // Two lengths are passed: the captured octets decide which headers can be read, the wire
        // length decides whether the IP total length is believable.
        DecodeResult r = DecodeFrame(cut.data(), uint32_t(cut.size()), uint32_t(c.frame.size()), &p);
        EXPECT_EQ(int(r), int(DecodeResult::Deliver)) << c.name;
        EXPECT_EQ(Layers(p), c.layers) << c.name;
        EXPECT_EQ(p.length, int32_t(c.snap)) << c.name;
        EXPECT_EQ(p.wireLength, int32_t(c.frame.size())) << c.name;
        EXPECT_EQ(p.networkLayer, c.layers.size() > 1 ? 1 : -1) << c.name;
    }
    // a record claiming fewer octets on the wire than it holds counts what it holds
    KX_PACKET_T p;
    // The frame holds 454 octets but claims 20 on the wire. The larger number wins, otherwise the
    // IP total length would look too long and the layers would be lost.
    DecodeFrame(tcp.data(), uint32_t(tcp.size()), 20, &p);
    EXPECT_EQ(p.wireLength, int32_t(tcp.size()));
    EXPECT_EQ(p.layerCount, 3);
}

TEST(CaptureDecoder, FilterPathsArePrefixesOfTheLayers)
{
    Bytes tcp = Frame::Tcp(kA, 1, kB, 2, kSyn), arp = Frame::Arp(1, kMacA, kA, Mac{}, kB);
    KX_PACKET_T pt, pa;
    DecodeFrame(tcp.data(), uint32_t(tcp.size()), &pt);
    DecodeFrame(arp.data(), uint32_t(arp.size()), &pa);
    auto filter = [](std::vector<uint32_t> path, int mode) {
        KX_NETIF_FILTER_T f{};
        for (uint32_t p : path)
            f.entries[f.count++].protocolId = p;
        f.mode = mode;
        return f;
    };
    // Mode 1 ignores the path, so a UDP path still takes TCP and ARP. Mode 2 compares from the
    // first layer on: {IP} fails because frames begin with Ethernet, and a path ending in 80 fails
    // because it is longer than the frame's list of layers. An empty path matches everything in
    // both modes.
    struct Case {
        std::vector<uint32_t> path;
        int mode;
        bool tcp, arp;
    } cases[] = {
        {{}, 1, true, true},          {{E, IP, UDP}, 1, true, true}, {{}, 2, true, true},
        {{E}, 2, true, true},         {{E, IP}, 2, true, false},     {{E, IP, TCP}, 2, true, false},
        {{E, IP, UDP}, 2, false, false}, {{E, ARP}, 2, false, true},  {{IP}, 2, false, false},
        {{E, IP, TCP, 80}, 2, false, false},
    };
    for (const Case& c : cases) {
        KX_NETIF_FILTER_T f = filter(c.path, c.mode);
        EXPECT_EQ(corvel::FilterMatches(f, pt), c.tcp) << c.path.size() << " mode " << c.mode;
        EXPECT_EQ(corvel::FilterMatches(f, pa), c.arp) << c.path.size() << " mode " << c.mode;
    }
    KX_NETIF_FILTER_T bad = filter({E}, 3);
    EXPECT_FALSE(corvel::FilterValid(bad));
    // The mode is made valid again, so that the second refusal can only come from the count.
    bad.mode = 2;
    bad.count = KX_NETIF_FILTER_MAX + 1;
    EXPECT_FALSE(corvel::FilterValid(bad));
}

TEST(CaptureDecoder, ProtocolDescriptionsAreNeverNull)
{
    EXPECT_STREQ(KXGetProtocolDesc(22), "ssh");
    EXPECT_STREQ(KXGetProtocolDesc(53), "domain");
    // Numbers without a name come back as their decimal text, and so do values outside the port
    // range.
    EXPECT_STREQ(KXGetProtocolDesc(61999), "61999");
    EXPECT_STREQ(KXGetProtocolDesc(-4), "-4");
    EXPECT_STREQ(KXGetProtocolDesc(70000), "70000");
    // On character pointers EXPECT_EQ compares addresses, so this asks for the same storage and
    // not just equal text.
    EXPECT_EQ(KXGetProtocolDesc(22), KXGetProtocolDesc(22));   // the same stable text
}

// ---- a file interface in process ----------------------------------------------------------

struct Seen {
    std::vector<KX_PACKET_T> records;
    std::vector<Bytes> frames;
    // Has to be set before packets arrive when stopAfter is used, because the callback removes the
    // registration by this id.
    int regId = 0;
    int stopAfter = 0;
    bool aheadOfUptime = false;
};

void Record(const KX_PACKET_T* p, void* user)
{
    auto* s = static_cast<Seen*>(user);
    s->records.push_back(*p);
    // The octets are copied because the frame pointer is not valid after the callback. Tests must
    // compare frames, not the pointer inside a saved record.
    s->frames.emplace_back(p->frame, p->frame + p->length);
    if (p->time > KXGetSysUpTime())
        s->aheadOfUptime = true;
    // Tested after the packet is stored, so a limit of 2 keeps two records. Equality makes it fire
    // once, and a limit of 0 never fires.
    if (s->stopAfter && int(s->records.size()) == s->stopAfter)
        KXNetifDeregister(s->regId);
}

// An empty path selects mode 1, which takes everything; any other selects mode 2, the prefix
// match. The loop does not check the capacity, so callers must keep paths within the filter's
// entries.
KX_NETIF_FILTER_T Path(std::vector<uint32_t> path)
{
    KX_NETIF_FILTER_T f{};
    for (uint32_t p : path)
        f.entries[f.count++].protocolId = p;
    f.mode = path.empty() ? 1 : 2;
    return f;
}

class CaptureFile : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Only the first two CaptureFile lines are usable; each later one has a single defect that
        // a test checks. The second names its file without a directory, and the paced test then
        // writes it into this fixture's directory.
        UseConfig(dir_, "CaptureInterfaces=none\n"
                        "CaptureFile=901, capfast, " + dir_.File("fast.pcap") + ", 192.0.2.1, fast\n"
                        "CaptureFile=902, cappaced, paced.pcap, 192.0.2.2, paced\n"
                        "CaptureFile=903, bad, x.pcap, 192.0.2, fast\n"
                        "CaptureFile=904, bad, x.pcap, 192.0.2.4, slow\n"
                        "CaptureFile=905, bad, x.pcap\n"
                        "CaptureFile=1, kernels, x.pcap, 192.0.2.5, fast\n"
                        "CaptureFile=902, twice, y.pcap, 192.0.2.6, fast\n");
        corvel::CaptureConfigure();
        // The condition is never true, so the loop simply runs for 20 ms and lets the new
        // configuration settle before a test registers.
        RunLoopUntil([] { return false; }, 20);
    }
    // the "received" counter of the interface's line in the stats text
    uint64_t Received(int ifIndex)
    {
        // The added newline lets the first line be found like the others. Searching for newline,
        // number and space keeps 901 from matching inside another number.
        std::string text = "\n" + corvel::CaptureStatsText();
        size_t at = text.find("\n" + std::to_string(ifIndex) + " ");
        size_t r = at == std::string::npos ? at : text.find("received=", at);
        // Skips the nine characters of "received=". A missing line gives the largest value, which
        // no expected count equals, so a wait for it times out.
        return r == std::string::npos ? UINT64_MAX : std::stoull(text.substr(r + 9));
    }
    TempDir dir_;
};

// The file: a frame of every kind with its stamp; what each registration
// must get follows from the layers.
PcapWriter MixedFile(uint64_t t0)
{
    Ip4Opts frag1, frag2, ihl3;
    frag1.moreFragments = true;
    // The shared id makes the two fragments parts of one datagram.
    frag1.id = frag2.id = 7;
    frag2.fragOffset = 2;
    ihl3.ihl = 3;
    // The stamps are 10 microseconds apart, so a frame's number can be recovered from its stamp as
    // (stamp - t0) / 10. Changing the spacing or the order changes the numbers expected in the
    // test.
    PcapWriter w;
    w.Add(Frame::Arp(1, kMacA, kA, Mac{}, kB), t0);                                     // 0 ARP broadcast
    w.Add(Frame::Arp(2, kMacB, kB, kMacA, kA), t0 + 10);                                // 1 ARP reply
    w.Add(Frame::Icmp(kA, kB, 8, 1), t0 + 20);                                          // 2 ICMP
    w.Add(Frame::Tcp(kA, 40000, kB, 80, kSyn), t0 + 30);                                // 3 TCP
    w.Add(Frame::Udp(kA, 5000, kB, 53, Bytes(20, 1)), t0 + 40);                         // 4 UDP
    w.Add(Frame::Ether(kMacB, kMacA, 0x0800,
                       Frame::Ipv4(kA, kB, 17, Frame::UdpHeader(1, 2, Bytes(16, 2)), frag1)), t0 + 50);   // 5
    w.Add(Frame::Ether(kMacB, kMacA, 0x0800, Frame::Ipv4(kA, kB, 17, Bytes(16, 3), frag2)), t0 + 60);   // 6
    w.Add(Frame::Udp(kA, 68, Ip4("255.255.255.255"), 67, Bytes(8, 0), kBroadcastMac), t0 + 70);          // 7
    w.Add(Bytes(9, 0x11), t0 + 80);                                                                     // 8 short
    w.Add(Frame::Ether(kMacB, kMacA, 0x0800, Frame::Ipv4(kA, kB, 6, Frame::TcpHeader(1, 2, kSyn), ihl3)),
          t0 + 90);                                                                                     // 9 IHL 3
    w.Add(Cut(Frame::Tcp(kA, 1, kB, 2, kAck), 14 + 20 + 10), t0 + 100);                                 // 10 TCP cut
    w.Add(Frame::Ether(kMacB, kMacA, 0x8100, Bytes(50, 0)), t0 + 110);                                  // 11 VLAN
    return w;
}

TEST_F(CaptureFile, EachRegistrationGetsWhatItsPathImplies)
{
    KX_NETIF_IF_T* nif = KXNetifGetIfInfo(901);
    ASSERT_NE(nif, nullptr);
    EXPECT_TRUE(nif->monitored);
    EXPECT_STREQ(nif->name, "capfast");
    ASSERT_EQ(nif->ipAddr.len, 4u);
    EXPECT_EQ(memcmp(nif->ipAddr.data, "\xc0\x00\x02\x01", 4), 0);
    EXPECT_NE(KXNetifGetIfInfo(902), nullptr);
    // lines refused: an address or pace that does not parse, fields missing,
    // an ifIndex the kernel has or an earlier line took
    EXPECT_EQ(KXNetifGetIfInfo(903), nullptr);
    EXPECT_EQ(KXNetifGetIfInfo(904), nullptr);
    EXPECT_EQ(KXNetifGetIfInfo(905), nullptr);
    ASSERT_NE(KXNetifGetIfInfo(1), nullptr);
    // Index 1 belongs to a kernel interface, which must keep its own name despite the
    // configuration line that claims it.
    EXPECT_STRNE(KXNetifGetIfInfo(1)->name, "kernels");
    EXPECT_STREQ(KXNetifGetIfInfo(902)->name, "cappaced");

    // ifIndex 0, an interface nobody captures, an unknown filter mode: refused
    EXPECT_EQ(KXNetifRegister(0, Path({}), Record, nullptr, 0), 0);
    KX_NETIF_IF_T* dflt = KXNetifGetDefaultIf();
    ASSERT_NE(dflt, nullptr);
    // An interface can exist without being monitored, and registering on it is then refused with
    // 0.
    EXPECT_FALSE(dflt->monitored);   // "none": not even the default interface
    EXPECT_EQ(KXNetifRegister(int(dflt->ifIndex), Path({}), Record, nullptr, 0), 0);
    KX_NETIF_FILTER_T bad = Path({E});
    bad.mode = 0;
    EXPECT_EQ(KXNetifRegister(901, bad, Record, nullptr, 0), 0);
    // Id 0 is what a refused registration returns, so removing it has to be harmless.
    KXNetifDeregister(0);

    Seen fragAll, all, ip, tcp, udp, icmp, arp, ipFrag;
    KX_NETIF_FILTER_T tcpPath = Path({E, IP, TCP});
    fragAll.regId = KXNetifRegisterFrag(901, Path({}), Record, &fragAll, 0);
    all.regId = KXNetifRegister(901, Path({}), Record, &all, 0);
    ip.regId = KXNetifRegister(901, Path({E, IP}), Record, &ip, 0);
    tcp.regId = KXNetifRegister(901, tcpPath, Record, &tcp, 0);
    tcpPath.entries[2].protocolId = UDP;   // the core kept its own copy
    udp.regId = KXNetifRegister(901, Path({E, IP, UDP}), Record, &udp, 0);
    icmp.regId = KXNetifRegister(901, Path({E, IP, ICMP}), Record, &icmp, 0);
    arp.regId = KXNetifRegister(901, Path({E, ARP}), Record, &arp, 0);
    ipFrag.regId = KXNetifRegisterFrag(901, Path({E, IP}), Record, &ipFrag, 0);
    for (Seen* s : {&fragAll, &all, &ip, &tcp, &udp, &icmp, &arp, &ipFrag})
        ASSERT_GT(s->regId, 0);

    const uint64_t t0 = 1700000000000000ull;
    // The file appears complete under its name, so the replay cannot start on half of it.
    ASSERT_TRUE(MixedFile(t0).WriteAtomically(dir_.File("fast.pcap")));
    // All twelve frames count as received, also the tagged one that no callback gets.
    ASSERT_TRUE(RunLoopUntil([&] { return Received(901) == 12; }, 5000)) << corvel::CaptureStatsText();

    auto stamps = [](const Seen& s) {
        std::vector<uint64_t> out;
        for (const KX_PACKET_T& p : s.records)
            out.push_back((p.stampUs - 1700000000000000ull) / 10);
        return out;
    };
    using V = std::vector<uint64_t>;
    // Frame 11, the tagged one, reaches nobody, and frame 6, the later fragment, reaches only the
    // two registrations made with the Frag call.
    EXPECT_EQ(stamps(fragAll), (V{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
    EXPECT_EQ(stamps(all), (V{0, 1, 2, 3, 4, 5, 7, 8, 9, 10}));
    // Frames 9 and 10 are missing because their IP headers do not hold up: one has an IHL of 3,
    // the other a total length beyond its end. They still reach the registrations without a path.
    EXPECT_EQ(stamps(ip), (V{2, 3, 4, 5, 7}));
    EXPECT_EQ(stamps(ipFrag), (V{2, 3, 4, 5, 6, 7}));
    EXPECT_EQ(stamps(tcp), (V{3}));
    // Frame 5 is a first fragment and carries the UDP header, so it matches the path; its
    // follow-up, frame 6, has no such header.
    EXPECT_EQ(stamps(udp), (V{4, 5, 7}));
    EXPECT_EQ(stamps(icmp), (V{2}));
    EXPECT_EQ(stamps(arp), (V{0, 1}));
    EXPECT_NE(corvel::CaptureStatsText().find("901 capfast file registrations=8 open=0 received=12 "
                                              "kernelDrops=0 notDelivered=1"),
              std::string::npos)
        << corvel::CaptureStatsText();

    // fields of single records
    const KX_PACKET_T& a = arp.records[0];
    EXPECT_EQ(a.netif, nif);
    EXPECT_EQ(a.flags, 0x2u);
    EXPECT_EQ(memcmp(a.srcAddr, &kA, 4), 0);
    EXPECT_EQ(memcmp(a.dstAddr, &kB, 4), 0);
    EXPECT_EQ(memcmp(a.srcMac, kMacA.b, 6), 0);
    // Index 4 in this list is frame 6, the later fragment. It keeps its network layer but has no
    // transport layer.
    const KX_PACKET_T& later = ipFrag.records[4];
    EXPECT_EQ(later.layerCount, 2);
    EXPECT_EQ(later.networkLayer, 1);
    const KX_PACKET_T& t = tcp.records[0];
    EXPECT_EQ(t.layerOffset[2], 34u);
    // 14 for Ethernet, 20 for IP and 20 for TCP, without data.
    EXPECT_EQ(t.length, 54);
    EXPECT_EQ(tcp.frames[0], Frame::Tcp(kA, 40000, kB, 80, kSyn));
    for (Seen* s : {&fragAll, &all, &ip, &tcp, &udp, &icmp, &arp, &ipFrag}) {
        EXPECT_FALSE(s->aheadOfUptime);
        for (const KX_PACKET_T& p : s->records)
            EXPECT_LE(p.time, KXGetSysUpTime());
    }

    // A new file at the path is replayed from its start; the same one is not.
    RunLoopUntil([] { return false; }, 250);
    EXPECT_EQ(all.records.size(), 10u);
    ASSERT_TRUE(MixedFile(t0).WriteAtomically(dir_.File("fast.pcap")));
    // The counter goes on from the first replay, so 24 is 12 + 12. The content is the same as
    // before; it is the replaced file that starts the replay.
    ASSERT_TRUE(RunLoopUntil([&] { return Received(901) == 24; }, 5000)) << corvel::CaptureStatsText();
    EXPECT_EQ(all.records.size(), 20u);
    EXPECT_EQ(tcp.records.size(), 2u);

    for (Seen* s : {&fragAll, &all, &ip, &tcp, &udp, &icmp, &arp, &ipFrag})
        KXNetifDeregister(s->regId);
    KXNetifDeregister(all.regId);   // twice: nothing happens
}

TEST_F(CaptureFile, DeregisteringInsideACallbackStopsAtOnce)
{
    Seen first, other, second;
    // The other registration on the same interface must still get all five frames, so a removal
    // during delivery may not skip or end the round for the rest.
    first.stopAfter = 2;   // removes itself in its second callback
    first.regId = KXNetifRegister(901, Path({}), Record, &first, 0);
    other.regId = KXNetifRegister(901, Path({}), Record, &other, 0);
    // removes the next registration before that one's turn for the frame comes
    int killerId = KXNetifRegister(
        901, Path({}), [](const KX_PACKET_T*, void* user) { KXNetifDeregister(*static_cast<int*>(user)); },
        &second.regId, 0);
    // Registered after the one that removes it, which therefore has its turn first. That callback
    // is given the address of this id, not its value, so it sees the id assigned here, and second
    // never gets a packet.
    second.regId = KXNetifRegister(901, Path({}), Record, &second, 0);
    ASSERT_GT(killerId, 0);
    ASSERT_GT(second.regId, 0);
    PcapWriter w;
    for (int i = 0; i < 5; ++i)
        w.Add(Frame::Udp(kA, 1, kB, 2), 1000000 + i);
    ASSERT_TRUE(w.WriteAtomically(dir_.File("fast.pcap")));
    ASSERT_TRUE(RunLoopUntil([&] { return Received(901) == 5; }, 5000)) << corvel::CaptureStatsText();
    EXPECT_EQ(first.records.size(), 2u);
    EXPECT_EQ(other.records.size(), 5u);
    EXPECT_EQ(second.records.size(), 0u);
    KXNetifDeregister(killerId);
    KXNetifDeregister(first.regId);   // already gone
    KXNetifDeregister(other.regId);
}

TEST_F(CaptureFile, ModuleThreadDeregistersWhileTheCallbackRunsWithoutWaiting)
{
    // Both flags are guarded by the mutex. The call count is atomic because it is raised before
    // the lock is taken.
    struct Shared {
        std::mutex m;
        std::condition_variable cv;
        bool inCallback = false, deregistered = false, timedOut = false;
        std::atomic<int> calls{0};
        int id = 0;
    } sh;
    sh.id = KXNetifRegister(
        901, Path({}),
        [](const KX_PACKET_T*, void* user) {
            auto* s = static_cast<Shared*>(user);
            // Counted before the wait, so a further call would show in the total even if it got
            // stuck.
            s->calls++;
            std::unique_lock<std::mutex> lk(s->m);
            s->inCallback = true;
            s->cv.notify_all();
            // a deregistration that waited for this callback would never come
            if (!s->cv.wait_for(lk, std::chrono::seconds(5), [&] { return s->deregistered; }))
                s->timedOut = true;
        },
        &sh, 0);
    ASSERT_GT(sh.id, 0);
    std::thread module([&] {
        {
            // The inner scope gives up the lock before deregistering. If it were still held and
            // the deregistration did wait for the callback, the callback could not retake the lock
            // to record its timeout.
            std::unique_lock<std::mutex> lk(sh.m);
            sh.cv.wait(lk, [&] { return sh.inCallback; });
        }
        // Runs while the callback is waiting for the flag set below, so it has to return without
        // waiting for that callback.
        KXNetifDeregister(sh.id);
        std::lock_guard<std::mutex> lk(sh.m);
        sh.deregistered = true;
        sh.cv.notify_all();
    });
    PcapWriter w;
    for (int i = 0; i < 50; ++i)
        w.Add(Frame::Udp(kA, 1, kB, 2), 1000000 + i);
    ASSERT_TRUE(w.WriteAtomically(dir_.File("fast.pcap")));
    // The result is kept rather than asserted here, because a fatal assertion would leave the test
    // before the join, and destroying a thread that is still joinable ends the process.
    bool done = RunLoopUntil([&] { return Received(901) == 50; }, 10000);
    module.join();
    ASSERT_TRUE(done) << corvel::CaptureStatsText();
    EXPECT_FALSE(sh.timedOut);
    EXPECT_EQ(sh.calls.load(), 1);   // nothing after the deregistration returned
}

TEST_F(CaptureFile, PacedReplayKeepsTheFilesSpacing)
{
    Seen all;
    all.regId = KXNetifRegister(902, Path({}), Record, &all, 0);
    ASSERT_GT(all.regId, 0);
    PcapWriter w;
    // Stamps at 0, 100, 200 and 300 ms, so four frames span three gaps.
    for (int i = 0; i < 4; ++i)
        w.Add(Frame::Icmp(kA, kB, 8, uint16_t(i)), 5000000 + uint64_t(i) * 100000);   // 100 ms apart
    // The clock starts before the file exists, so the measured time covers the whole replay and
    // cannot come out shorter than it.
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(w.WriteAtomically(dir_.File("paced.pcap")));
    ASSERT_TRUE(RunLoopUntil([&] { return all.records.size() == 4; }, 5000));
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
    EXPECT_GE(elapsed.count(), 300);
    // 300 ms are 30 hundredths; the limit of 29 leaves one tick of slack. The stamps come from the
    // file and must differ by the exact amount.
    EXPECT_GE(all.records[3].time - all.records[0].time, 29u);   // hundredths
    EXPECT_EQ(all.records[3].stampUs - all.records[0].stampUs, 300000u);
    KXNetifDeregister(all.regId);
}

TEST_F(CaptureFile, PromiscuousModeRefusesWhatItCannotDo)
{
    EXPECT_EQ(KXGetPromiscMode(), 1);
    // A value that is refused leaves the setting as it was. The 0 below is tried while the mode is
    // 2, which shows that the current value is kept and not the default restored.
    KXSetPromiscMode(3);
    EXPECT_EQ(KXGetPromiscMode(), 1);
    KXSetPromiscMode(2);   // no live interface here: only the setting changes
    EXPECT_EQ(KXGetPromiscMode(), 2);
    KXSetPromiscMode(0);
    EXPECT_EQ(KXGetPromiscMode(), 2);
    // Puts back the mode found at the start, so that later tests in the process do not inherit 2.
    KXSetPromiscMode(1);
    EXPECT_EQ(KXGetPromiscMode(), 1);
}

}  // namespace
