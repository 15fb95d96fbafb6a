// The monitor fed with frames and timer runs, the console lines of the
// automatic configuration (with a recording console), the record file with
// damaged and hostile files, the client history steps, and resolver answers
// racing record deletion.
#include "svcdisc.h"

#include "kx_pcap.h"
#include "kx_wait.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

// Drives the discovery classes without a capture device or a running agent. Built frames are
// wrapped as packets and handed to a monitor, or to a dispatcher that passes them on to the
// monitors of its rows, and the reports come back through a callback into a list the test reads.
// Time is whatever number a packet or an OnTimer call carries, in hundredths of a second, so
// windows and timeouts pass without waiting. The table tests skip the monitor and hand records
// straight to a row, and the console tests swap a global table of function pointers, which has to
// be put back afterwards. The resolver test alone starts a thread and waits in real time.
tesvcdiscovery::CSdGrp* tesvcdiscovery::CSdGrp::m_this = nullptr;
extern "C" {
// C linkage gives the symbol its plain name for the linker. No test here writes it, so it stays 0
// for the whole run.
volatile unsigned char svcdisc_shutdown = 0;
}

using namespace tesvcdiscovery;
using namespace kxtest;

namespace {

// Addresses are held in network byte order, so their four octets can be copied as they stand into
// the records' address arrays.
const uint32_t kS = Ip4("10.0.0.1"), kC = Ip4("10.0.0.5"), kC2 = Ip4("10.0.0.6");

// Owns the octets that p.frame points to. It has to outlive the call it is passed to, and a copy
// would still point at the original's buffer.
struct Pkt {
    Bytes frame;
    KX_PACKET_T p{};
    // snap: the octets kept of the frame, as a capture file's snap length cuts it
    Pkt(Bytes f, uint32_t t, size_t snap = SIZE_MAX) : frame(std::move(f))
    {
        // The wire length is taken before the cut. A frame of 354 octets with a snap of 54 gives
        // wireLength 354 and length 54, as a capture with a short snap length reports it.
        p.wireLength = int32_t(frame.size());
        frame.resize(std::min(snap, frame.size()));
        p.frame = frame.data();
        p.length = int32_t(frame.size());
        // networkLayer is an index into layerOffset. Entry 0 stays 0 for Ethernet, and entry 1 is
        // set to 14, where the IP header starts after the Ethernet header.
        p.networkLayer = 1;
        p.layerCount = 2;
        p.layerOffset[1] = 14;
        p.time = t;
    }
};

struct Report {
    uint32_t server, client;
    int port, transport;
    bool discovered;
};

// Copies the fields out of each record, so a test can look at a report after the callback has
// returned without depending on how long the record lives.
struct Recorder {
    std::vector<Report> reports;
    // Static because the monitor takes a plain function pointer. The Recorder itself travels as
    // the user pointer given to Configure.
    static void Cb(CSdSvcType* r, void* user, bool discovered)
    {
        if (!r)
            return;   // the end of a timer run's expiries
        Report x{};
        memcpy(&x.server, r->server, 4);
        memcpy(&x.client, r->client, 4);
        x.port = r->port;
        x.transport = r->transport;
        x.discovered = discovered;
        static_cast<Recorder*>(user)->reports.push_back(x);
    }
};

// Takes seconds and stores hundredths of a second, so a window of 60 becomes 6000 and the default
// timeout of one day becomes 8640000. The threshold is the number of connections within a window
// that make one sample, and samples is how many windows in a row must give one.
MonitorSettings Settings(uint32_t threshold, uint32_t windowS, uint32_t samples, uint32_t timeoutS = 86400)
{
    MonitorSettings s;
    s.threshold = threshold;
    s.window = windowS * 100;
    s.samples = samples;
    s.timeout = timeoutS * 100;
    return s;
}

// The packet and its octets are gone when this returns, so the monitor may keep nothing that
// points into them.
void Feed(CSdSvcMonitor& m, const Bytes& f, uint32_t t, size_t snap = SIZE_MAX)
{
    Pkt p(f, t, snap);
    m.OnPacket(&p.p);
}

// One TCP connection from client port cport to the server's port 80,
// established with its first data segment at time t.
void TcpConn(CSdSvcMonitor& m, uint32_t client, uint16_t cport, uint32_t t)
{
    Feed(m, Frame::Tcp(client, cport, kS, 80, kSyn), t);
    Feed(m, Frame::Tcp(kS, 80, client, cport, kSyn | kAck), t);
    Feed(m, Frame::Tcp(client, cport, kS, 80, kAck), t);
    // This segment is what makes the connection count. The three frames before it only leave a
    // pending flow.
    Feed(m, Frame::Tcp(client, cport, kS, 80, kAck | kPsh, Bytes(10, 'x')), t);
}

// The side that receives the first datagram is taken as the server, and the reply in the other
// direction completes the connection. Swapping the two lines would swap client and server.
void UdpConn(CSdSvcMonitor& m, uint32_t client, uint16_t cport, uint32_t server, uint16_t sport, uint32_t t)
{
    Feed(m, Frame::Udp(client, cport, server, sport, Bytes(4, 1)), t);
    Feed(m, Frame::Udp(server, sport, client, cport, Bytes(4, 2)), t);
}

// With a threshold and a sample count of 1, the first counted connection is a discovery at once,
// so the number of reports shows exactly when a connection counts and that later data in either
// direction does not count it again.
TEST(SvcMonitor, TcpCountsAtItsFirstDataSegmentOnce)
{
    CSdSvcMonitor m;
    Recorder rec;
    m.Configure(Settings(1, 60, 1), Recorder::Cb, &rec);
    Feed(m, Frame::Tcp(kC, 40000, kS, 80, kSyn), 100);
    Feed(m, Frame::Tcp(kS, 80, kC, 40000, kSyn | kAck), 101);
    Feed(m, Frame::Tcp(kC, 40000, kS, 80, kAck), 102);
    EXPECT_TRUE(rec.reports.empty());
    EXPECT_EQ(m.PendingCount(), 1u);
    Feed(m, Frame::Tcp(kC, 40000, kS, 80, kAck | kPsh, Bytes(5, 'a')), 103);
    Feed(m, Frame::Tcp(kS, 80, kC, 40000, kAck | kPsh, Bytes(5, 'b')), 104);
    Feed(m, Frame::Tcp(kC, 40000, kS, 80, kAck | kPsh, Bytes(5, 'c')), 105);
    ASSERT_EQ(rec.reports.size(), 1u);
    EXPECT_EQ(rec.reports[0].server, kS);
    EXPECT_EQ(rec.reports[0].client, kC);
    EXPECT_EQ(rec.reports[0].port, 80);
    // In the transport codes 2 is TCP and 3 is UDP. The default 1 that Row uses further down lets
    // both through.
    EXPECT_EQ(rec.reports[0].transport, 2);
    EXPECT_EQ(m.PendingCount(), 0u);
    EXPECT_EQ(m.DiscoveredCount(), 1u);
}

TEST(SvcMonitor, FramesCutAfterTheirHeadersStillCount)
{
    // 54 octets: Ethernet, IPv4 and a TCP header, or a UDP header and 12 data octets
    constexpr size_t kSnap = 54;
    CSdSvcMonitor m;
    Recorder rec;
    m.Configure(Settings(1, 60, 1), Recorder::Cb, &rec);
    Feed(m, Frame::Tcp(kC, 40000, kS, 80, kSyn), 100, kSnap);
    Feed(m, Frame::Tcp(kS, 80, kC, 40000, kSyn | kAck), 101, kSnap);
    // The kept octets end with the TCP header, so none of the 300 data octets is there. The
    // segment can still count because its data length follows from the lengths in the headers, not
    // from what was captured.
    Feed(m, Frame::Tcp(kC, 40000, kS, 80, kAck | kPsh, Bytes(300, 'a')), 102, kSnap);
    Feed(m, Frame::Udp(kC, 5000, kS, 53, Bytes(300, 1)), 103, kSnap);
    Feed(m, Frame::Udp(kS, 53, kC, 5000, Bytes(300, 2)), 104, kSnap);
    ASSERT_EQ(rec.reports.size(), 2u);
    EXPECT_EQ(rec.reports[0].port, 80);
    EXPECT_EQ(rec.reports[1].port, 53);

    // a header cut in the middle is no header, whatever the frame's wire length
    CSdSvcMonitor cut;
    cut.Configure(Settings(1, 60, 1), Recorder::Cb, &rec);
    // Keeps 13 of the 20 octets of the TCP header, which ends just before the flags octet at
    // offset 13.
    Feed(cut, Frame::Tcp(kC, 40000, kS, 80, kSyn), 100, 14 + 20 + 13);
    // Keeps 7 of the 8 octets of the UDP header. The next frame loses the last octet of the IPv4
    // header instead.
    Feed(cut, Frame::Udp(kC, 5000, kS, 53, Bytes(30, 1)), 100, 14 + 20 + 7);
    Feed(cut, Frame::Udp(kC, 5000, kS, 53, Bytes(30, 1)), 100, 14 + 19);
    // A data offset of 8 words claims a TCP header of 32 octets, and at most 24 of them are kept.
    // The fixed 20 octets are all there, so checking those alone would let this frame in.
    Feed(cut, Frame::Ether(kMacB, kMacA, 0x0800, Frame::Ipv4(kC, kS, 6, Frame::TcpHeader(1, 2, kSyn, {}, 8))), 100,
         14 + 20 + 24);
    EXPECT_EQ(cut.PendingCount(), 0u);
    // Both monitors report to the same recorder, so an unchanged count of 2 means the second one
    // reported nothing.
    EXPECT_EQ(rec.reports.size(), 2u);
}

TEST(SvcMonitor, UdpRequestWithReplyCountsOnceAndALoneRequestAgesOut)
{
    CSdSvcMonitor m;
    Recorder rec;
    m.Configure(Settings(1, 60, 1), Recorder::Cb, &rec);
    UdpConn(m, kC, 5353, kS, 53, 100);
    Feed(m, Frame::Udp(kS, 53, kC, 5353, Bytes(4, 3)), 101);   // a second reply starts nothing
    ASSERT_EQ(rec.reports.size(), 1u);
    EXPECT_EQ(rec.reports[0].transport, 3);
    EXPECT_EQ(rec.reports[0].port, 53);
    // the extra reply opened a pending flow of its own; a lone request too
    Feed(m, Frame::Udp(kC2, 6000, kS, 53, Bytes(4, 1)), 200);
    EXPECT_EQ(m.PendingCount(), 2u);
    // The stray reply dates from 101 and the lone request from 200. At 12200 their ages are 12099
    // and 12000, and a pending flow goes only when it is older than 12000, so one is left. A tick
    // later the other goes too.
    m.OnTimer(200 + 12000);
    EXPECT_EQ(m.PendingCount(), 1u);
    m.OnTimer(200 + 12001);
    EXPECT_EQ(m.PendingCount(), 0u);
    EXPECT_EQ(rec.reports.size(), 1u);
}

// Each case gets a monitor of its own, so nothing carries over. Seconds are offsets from time
// 1000.
TEST(SvcMonitor, SamplesInConsecutiveWindowsDiscoverAndAGapStartsOver)
{
    struct Case {
        std::vector<uint32_t> seconds;
        bool discovered;
    };
    const std::vector<Case> cases = {
        {{0, 10, 20, 70, 80, 90}, true},
        {{0, 10, 20, 200, 210, 220}, false},   // starts over at 200: one sample only
        {{0, 10, 20, 30, 40, 50}, false},      // the first window already gave its sample
        {{0, 10, 20, 200, 210, 220, 270, 280, 290}, true},
    };
    for (const Case& c : cases) {
        CSdSvcMonitor m;
        Recorder rec;
        // Three connections within 60 seconds make a sample, and two samples in consecutive
        // windows a discovery. In the first case 0, 10 and 20 give one sample and 70, 80 and 90
        // the next. In the last case the gap wipes the first sample, and 200 to 220 with 270 to
        // 290 give the two that are needed.
        m.Configure(Settings(3, 60, 2), Recorder::Cb, &rec);
        uint16_t port = 41000;
        for (uint32_t s : c.seconds)
            TcpConn(m, kC, port++, 1000 + s * 100);
        EXPECT_EQ(!rec.reports.empty(), c.discovered) << c.seconds.size();
        // A discovery takes the entry out of the candidates, while an unfinished one stays there,
        // so the two counts mirror each other.
        EXPECT_EQ(m.CandidateCount(), c.discovered ? 0u : 1u);
        EXPECT_EQ(rec.reports.size(), c.discovered ? 1u : 0u);
    }
}

TEST(SvcMonitor, FiltersHold)
{
    CSdSvcMonitor m;
    Recorder rec;
    // The threshold of 1 makes any connection that gets past the filters report at once. Each of
    // the three refused ones differs from the settings in one respect, so a filter that failed to
    // hold would show by itself.
    MonitorSettings s = Settings(1, 60, 1);
    memcpy(s.client, &kC, 4);
    s.transport = 2;
    s.minPort = 80;
    s.maxPort = 80;
    m.Configure(s, Recorder::Cb, &rec);
    TcpConn(m, kC2, 40000, 100);                 // another client
    UdpConn(m, kC, 5000, kS, 80, 100);           // UDP
    Feed(m, Frame::Tcp(kC, 40001, kS, 81, kSyn), 100);   // out of range
    Feed(m, Frame::Tcp(kC, 40001, kS, 81, kAck, Bytes(3, 1)), 100);
    EXPECT_TRUE(rec.reports.empty());
    TcpConn(m, kC, 40002, 100);
    ASSERT_EQ(rec.reports.size(), 1u);
    EXPECT_EQ(rec.reports[0].client, kC);
}

// Once a service is known, a connection from a new client is reported directly, without gathering
// samples again, and it also renews the service's lifetime.
TEST(SvcMonitor, DiscoveredServiceReportsClientsAndExpires)
{
    CSdSvcMonitor m;
    Recorder rec;
    m.Configure(Settings(1, 60, 1, 600), Recorder::Cb, &rec);
    TcpConn(m, kC, 40000, 1000);
    TcpConn(m, kC2, 40001, 2000);
    ASSERT_EQ(rec.reports.size(), 2u);
    EXPECT_EQ(rec.reports[1].client, kC2);
    // The timeout of 600 seconds is 60000 ticks and runs from the last connection, at 2000, not
    // from the discovery at 1000. The service goes when its age reaches the timeout, whereas a
    // pending flow has to exceed its limit.
    m.OnTimer(2000 + 59999);
    EXPECT_EQ(rec.reports.size(), 2u);
    m.OnTimer(2000 + 60000);
    ASSERT_EQ(rec.reports.size(), 3u);
    EXPECT_FALSE(rec.reports[2].discovered);
    EXPECT_EQ(m.DiscoveredCount(), 0u);
}

// Each frame breaks one rule: a later fragment carries no UDP header, a header length of 3 words
// is below the minimum of 5, a total length of 400 exceeds the octets present, a TCP data offset
// of 4 is below 5, and so on to a frame too short for an IP header.
TEST(SvcMonitor, DamagedFramesAreDropped)
{
    Ip4Opts frag, ihl3, longTotal, ihl6;
    frag.fragOffset = 2;
    ihl3.ihl = 3;
    longTotal.totalLength = 400;
    ihl6.ihl = 15;
    const Bytes udp = Frame::UdpHeader(5000, 53, Bytes(4, 1));
    Bytes cutTcp = Frame::Tcp(kC, 1, kS, 2, kSyn);
    cutTcp.resize(14 + 20 + 10);
    // A data offset of 15 words claims a TCP header of 60 octets, and with the last 30 octets
    // dropped the frame cannot hold it.
    Bytes badOffset = Frame::Ether(kMacB, kMacA, 0x0800,
                                   Frame::Ipv4(kC, kS, 6, Frame::TcpHeader(1, 2, kSyn, {}, 15)));
    badOffset.resize(badOffset.size() - 30);
    const std::vector<Bytes> frames = {
        Frame::Ether(kMacB, kMacA, 0x0800, Frame::Ipv4(kC, kS, 17, udp, frag)),
        Frame::Ether(kMacB, kMacA, 0x0800, Frame::Ipv4(kC, kS, 17, udp, ihl3)),
        Frame::Ether(kMacB, kMacA, 0x0800, Frame::Ipv4(kC, kS, 17, udp, longTotal)),
        Frame::Ether(kMacB, kMacA, 0x0800, Frame::Ipv4(kC, kS, 6, Frame::TcpHeader(1, 2, kSyn, {}, 4))),
        Frame::Ether(kMacB, kMacA, 0x0800, Frame::Ipv4(kC, kS, 17, Bytes(4, 0))),
        Frame::Icmp(kC, kS, 8, 1),
        cutTcp,
        badOffset,
        Bytes(16, 0x45),
    };
    CSdSvcMonitor m;
    Recorder rec;
    m.Configure(Settings(1, 60, 1), Recorder::Cb, &rec);
    for (const Bytes& f : frames)
        Feed(m, f, 100);
    Pkt past(Frame::Udp(kC, 1, kS, 2), 100);
    // The offset comes from the packet descriptor, not from the frame, so it has to be checked
    // against the captured length before anything is read there.
    past.p.layerOffset[1] = 5000;   // a layer beyond the frame
    m.OnPacket(&past.p);
    // An empty pending table says more than missing reports, since a damaged frame that was
    // accepted as a SYN or a request would open a flow and still report nothing.
    EXPECT_EQ(m.PendingCount(), 0u);
    EXPECT_TRUE(rec.reports.empty());
}

TEST(SvcMonitor, PendingFlowsAndCandidatesAreCappedAndIdleCandidatesExpire)
{
    CSdSvcMonitor m;
    Recorder rec;
    // With a threshold of 2, one connection per server leaves a candidate and never a discovery,
    // so the candidate table can be filled by itself.
    m.Configure(Settings(2, 60, 1), Recorder::Cb, &rec);
    for (uint32_t i = 0; i < kMaxPendingConns + 100; ++i)
        Feed(m, Frame::Udp(htonl(0x0b000000 + i), 7, kS, 53), 100);
    EXPECT_EQ(m.PendingCount(), kMaxPendingConns);
    // The pending table is still full here, yet these requests find their replies. A full table
    // therefore has to make room for new flows. If it turned them away, no candidate would ever
    // appear.
    for (uint32_t i = 0; i < kMaxCandidates + 100; ++i)
        UdpConn(m, kC, 9, htonl(0x0c000000 + i), 53, 200);
    EXPECT_EQ(m.CandidateCount(), kMaxCandidates);
    EXPECT_TRUE(rec.reports.empty());
    // The window is 6000 ticks. A candidate last counted at 200 is kept at an age of 6000 and
    // dropped at 6001.
    m.OnTimer(200 + 6000);          // still within the window
    EXPECT_EQ(m.CandidateCount(), kMaxCandidates);
    m.OnTimer(200 + 6001);
    EXPECT_EQ(m.CandidateCount(), 0u);
}

TEST(SvcMonitor, DiscoveredServicesAreCapped)
{
    CSdSvcMonitor m;
    Recorder rec;
    m.Configure(Settings(1, 60, 1), Recorder::Cb, &rec);
    // The 100 services beyond the cap are neither reported nor left behind as candidates, so a
    // flood cannot pile up in the table before this one.
    for (uint32_t i = 0; i < kMaxDiscovered + 100; ++i)
        UdpConn(m, kC, 9, htonl(0x0d000000 + i), 53, 200);
    EXPECT_EQ(m.DiscoveredCount(), kMaxDiscovered);
    EXPECT_EQ(rec.reports.size(), kMaxDiscovered);
    EXPECT_EQ(m.CandidateCount(), 0u);
}

// ---- rows sharing an interface ------------------------------------------------------------------

struct Seen {
    int row;
};

// A row whose reports go to a list shared by every row of a test; it joins
// the monitor of its settings on a dispatcher.
struct Row {
    int id;
    std::vector<Seen>* seen;
    MonitorSettings set;
    CSdIfDispatch* d = nullptr;
    CSdSvcMonitor* mon = nullptr;
    // Runs inside the report, which lets a test make rows leave or join while a frame or a timer
    // run is still being handled.
    std::function<void()> onReport;
    // An address of 0 places no restriction on that end.
    Row(int i, std::vector<Seen>* s, uint32_t server, uint32_t client, int transport = 1) : id(i), seen(s)
    {
        set = Settings(1, 60, 1);
        memcpy(set.server, &server, 4);
        memcpy(set.client, &client, 4);
        set.transport = transport;
    }
    void Join(CSdIfDispatch& disp)
    {
        d = &disp;
        // The row's own address is its identity at the monitor, so a Row must not move between
        // Join and Leave. Tests with many rows hold them through unique_ptr, because a growing
        // vector would move them.
        mon = d->Join(set, Cb, this);
    }
    void Leave()
    {
        // The monitor may be shared with other rows, so the row is passed along to say whose
        // membership ends.
        if (d && mon)
            d->Leave(mon, this);
        // Makes a second Leave do nothing, and keeps the row from using a monitor that may be
        // gone.
        mon = nullptr;
    }
    static void Cb(CSdSvcType* r, void* user, bool)
    {
        if (!r)
            return;
        auto* row = static_cast<Row*>(user);
        row->seen->push_back({row->id});
        if (row->onReport)
            row->onReport();
    }
};

void Offer(CSdIfDispatch& d, const Bytes& f, uint32_t t)
{
    Pkt p(f, t);
    d.OnPacket(&p.p);
}

// Sends four frames, so a row that is offered the connection adds 4 to the dispatcher's offer
// count.
void TcpConn(CSdIfDispatch& d, uint32_t client, uint16_t cport, uint32_t server, uint32_t t)
{
    Offer(d, Frame::Tcp(client, cport, server, 80, kSyn), t);
    Offer(d, Frame::Tcp(server, 80, client, cport, kSyn | kAck), t);
    Offer(d, Frame::Tcp(client, cport, server, 80, kAck), t);
    Offer(d, Frame::Tcp(client, cport, server, 80, kAck | kPsh, Bytes(10, 'x')), t);
}

// Each frame goes to the rows without an address and those naming one of
// its end points, in the order the rows joined; the rows find what they
// would find alone.
TEST(SvcDispatch, AFrameIsOfferedOnlyToRowsThatCanMatchItsAddresses)
{
    const uint32_t kOther = Ip4("10.0.0.9"), kFar = Ip4("10.0.0.7"), kFar2 = Ip4("10.0.0.8");
    std::vector<Seen> seen;
    // The five settings all differ, so each row has its own monitor and an offer to a monitor is
    // an offer to one row.
    Row server(1, &seen, kS, 0), otherServer(2, &seen, kOther, 0), client(3, &seen, 0, kC),
        both(4, &seen, kS, kC2), udp(5, &seen, kS, 0, 3);
    CSdIfDispatch d;
    for (Row* r : {&server, &otherServer, &client, &both, &udp})
        r->Join(d);

    struct Case {
        uint32_t client, server;
        uint64_t offersPerFrame;
        std::vector<int> rows;   // those that discover, in order
    };
    const std::vector<Case> cases = {
        {kFar, kFar2, 0, {}},                 // no row names either end
        {kC, kOther, 2, {2, 3}},
        {kC, kS, 4, {1, 3}},                  // rows 4 and 5 are offered the frames and refuse them
        {kC2, kS, 3, {1, 4}},
    };
    uint16_t port = 40000;
    for (const Case& c : cases) {
        // Only the list is cleared, and the monitors keep what they learned. In the last case row
        // 1 already knows the service on kS and reports the new client, while row 4 discovers it
        // for the first time.
        seen.clear();
        const uint64_t before = d.Offered();
        TcpConn(d, c.client, port++, c.server, 100);
        // For kC2 to kS, rows 1, 4 and 5 name kS and row 3 names another client, so 3 offers for
        // each of 4 frames make 12. Row 5 is offered them although it takes only UDP, because the
        // choice is made by address alone.
        EXPECT_EQ(d.Offered() - before, 4 * c.offersPerFrame) << c.offersPerFrame;
        std::vector<int> rows;
        for (const Seen& x : seen)
            rows.push_back(x.row);
        EXPECT_EQ(rows, c.rows);
    }

    // a row without an address is offered every frame, before later rows
    Row any(6, &seen, 0, 0);
    any.Join(d);
    seen.clear();
    const uint64_t before = d.Offered();
    TcpConn(d, kFar, port++, kFar2, 100);
    EXPECT_EQ(d.Offered() - before, 4u);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].row, 6);
    for (Row* r : {&server, &otherServer, &client, &both, &udp, &any})
        r->Leave();
    EXPECT_TRUE(d.Empty());
    TcpConn(d, kC, port++, kS, 100);
    // With no rows left the count stands still at the 4 offers of the row without an address.
    EXPECT_EQ(d.Offered() - before, 4u);
}

// A row that leaves while a frame is offered is not offered it; one that
// joins meanwhile sees the next frame.
TEST(SvcDispatch, RowsLeavingOrJoiningDuringAFrame)
{
    std::vector<Seen> seen;
    Row first(1, &seen, 0, 0), second(2, &seen, kS, 0), late(3, &seen, 0, 0);
    CSdIfDispatch d;
    first.Join(d);
    second.Join(d);
    // The report comes while the data segment is being offered. The second row was next in line
    // for that same frame, and the late one has settings equal to the first row's and so joins a
    // monitor that is in the middle of a call.
    first.onReport = [&] {
        second.Leave();
        late.Join(d);
        first.onReport = nullptr;
    };
    TcpConn(d, kC, 40000, kS, 100);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].row, 1);
    // The service is already known, and a further connection is reported again. The late row hears
    // it although it joined after the discovery.
    TcpConn(d, kC, 40001, kS, 100);
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[1].row, 1);
    EXPECT_EQ(seen[2].row, 3);
    first.Leave();
    late.Leave();
    EXPECT_TRUE(d.Empty());

    // the last row of a monitor leaving in its own report, from a frame and
    // from the monitor's timer: the monitor goes once the report returns
    Row alone(4, &seen, kS, 0);
    alone.Join(d);
    alone.onReport = [&] { alone.Leave(); };
    TcpConn(d, kC, 40002, kS, 100);
    EXPECT_TRUE(d.Empty());
    EXPECT_EQ(seen.back().row, 4);
    Row expiring(5, &seen, kS, 0);
    expiring.set.timeout = 100;
    expiring.Join(d);
    TcpConn(d, kC, 40003, kS, 100);
    // Leave clears expiring.mon during the report, so the pointer is saved for the checks after
    // it.
    CSdSvcMonitor* m = expiring.mon;
    // Set after the connection was fed. Set earlier, the discovery report would already make the
    // row leave and no expiry would follow.
    expiring.onReport = [&] { expiring.Leave(); };
    // The service dates from 100 and its timeout is 100 ticks, so at 12101 it has long expired.
    m->OnTimer(100 + 12001);
    EXPECT_TRUE(d.Empty());
    // A monitor that loses its last row inside OnTimer must survive until that call returns. It is
    // marked orphaned instead of being deleted, and whoever called OnTimer takes over its
    // deletion.
    ASSERT_TRUE(m->Orphaned());
    delete m;   // as its timer's callback does
}

// Rows with equal settings share a monitor: each frame is decoded once and
// offered once however many of them there are, and each row still hears
// every report, in the order the rows joined.
TEST(SvcDispatch, RowsWithEqualSettingsShareOneMonitor)
{
    struct Run {
        uint64_t decoded, offered;
        size_t pending, monitors;
    };
    auto run = [](int rows, std::vector<Seen>* seen) {
        std::vector<std::unique_ptr<Row>> all;
        CSdIfDispatch d;
        for (int i = 0; i < rows; ++i) {
            all.push_back(std::make_unique<Row>(i + 1, seen, 0, 0));
            all.back()->Join(d);
        }
        // a handshake left pending, then a whole connection
        Offer(d, Frame::Tcp(kC2, 50000, kS, 80, kSyn), 100);
        TcpConn(d, kC, 40000, kS, 100);
        // The numbers are read before the rows leave, since Leave clears mon and takes the
        // monitor's pending flows with it.
        Run r{d.Decoded(), d.Offered(), all[0]->mon->PendingCount(), d.Monitors()};
        for (auto& row : all)
            row->Leave();
        EXPECT_TRUE(d.Empty());
        return r;
    };
    std::vector<Seen> one, sixty;
    const Run a = run(1, &one), b = run(60, &sixty);
    // One SYN and the four frames of the connection make 5. With 60 rows the count is still 5, and
    // not 300, because the frames reach one shared monitor.
    EXPECT_EQ(a.decoded, 5u);
    EXPECT_EQ(b.decoded, a.decoded);
    EXPECT_EQ(b.offered, a.offered);
    EXPECT_EQ(b.pending, a.pending);
    EXPECT_EQ(b.monitors, 1u);
    ASSERT_EQ(one.size(), 1u);
    ASSERT_EQ(sixty.size(), 60u);
    for (int i = 0; i < 60; ++i)
        EXPECT_EQ(sixty[size_t(i)].row, i + 1);
}

// Rows whose settings differ keep monitors of their own, but what all of
// them hold on one interface stays within the caps in sum.
TEST(SvcDispatch, WhatTheMonitorsOfAnInterfaceHoldIsCappedInSum)
{
    constexpr int kRows = 4;
    std::vector<Seen> seen;
    std::vector<std::unique_ptr<Row>> rows;
    CSdIfDispatch d;
    for (int i = 0; i < kRows; ++i) {
        rows.push_back(std::make_unique<Row>(i + 1, &seen, 0, 0));
        // Upper port limits of 65535 down to 65532 make the settings unequal and still let port 53
        // through everywhere.
        rows.back()->set.maxPort = 65535 - i;   // each its own monitor, all matching the traffic
        rows.back()->set.threshold = 2;
        rows.back()->Join(d);
    }
    ASSERT_EQ(d.Monitors(), size_t(kRows));
    // Takes one of the monitor's count methods and adds it up over the rows. That is right only
    // because each row has a monitor of its own here, as a shared one would be counted several
    // times.
    auto sum = [&](size_t (CSdSvcMonitor::*count)() const) {
        size_t n = 0;
        for (auto& r : rows)
            n += (r->mon->*count)();
        return n;
    };
    // Each request opens a flow in each of the four monitors, so without a common limit they would
    // hold four times the cap between them.
    for (uint32_t i = 0; i < kMaxPendingConns + 100; ++i)
        Offer(d, Frame::Udp(htonl(0x0b000000 + i), 7, kS, 53), 100);
    EXPECT_EQ(sum(&CSdSvcMonitor::PendingCount), kMaxPendingConns);
    EXPECT_EQ(d.Pool()->pending.size(), kMaxPendingConns);
    // candidates: one connection each to many servers (threshold 2)
    for (uint32_t i = 0; i < kMaxCandidates + 100; ++i) {
        Offer(d, Frame::Udp(kC, 9, htonl(0x0c000000 + i), 53), 200);
        Offer(d, Frame::Udp(htonl(0x0c000000 + i), 53, kC, 9), 200);
    }
    EXPECT_EQ(sum(&CSdSvcMonitor::CandidateCount), kMaxCandidates);
    // Each candidate has seen one connection and holds one time, so the times come to the same
    // number as the candidates.
    EXPECT_EQ(sum(&CSdSvcMonitor::TimesCount), kMaxCandidates);
    EXPECT_EQ(d.Pool()->times, kMaxCandidates);
    // the latest candidates are kept, whichever monitor counted them
    for (auto& r : rows)
        EXPECT_GT(r->mon->CandidateCount(), 0u);
    // two connections in a row discover a service in every monitor: the
    // services the interface keeps are capped in sum
    for (uint32_t i = 0; i < kMaxDiscovered / kRows + 100; ++i) {
        // Two client ports make two connections, which meets the threshold of 2.
        for (uint16_t port : {10, 11}) {
            Offer(d, Frame::Udp(kC, port, htonl(0x0d000000 + i), 53), 300);
            Offer(d, Frame::Udp(htonl(0x0d000000 + i), 53, kC, port), 300);
        }
    }
    EXPECT_EQ(sum(&CSdSvcMonitor::DiscoveredCount), kMaxDiscovered);
    EXPECT_EQ(d.Pool()->discovered, kMaxDiscovered);
    for (auto& r : rows)
        r->Leave();
    EXPECT_TRUE(d.Empty());
    // Monitors hand back their share of the pool when they go. A count left behind would shrink
    // what later rows on the interface may hold.
    EXPECT_EQ(d.Pool()->pending.size(), 0u);
    EXPECT_EQ(d.Pool()->candidates.size(), 0u);
    EXPECT_EQ(d.Pool()->times, 0u);
    EXPECT_EQ(d.Pool()->discovered, 0u);
}

// A threshold no traffic reaches keeps counting connection times up to
// the interface's cap; a candidate counted since makes the oldest go.
TEST(SvcMonitor, ConnectionTimesAreCapped)
{
    CSdSvcMonitor m;
    Recorder rec;
    // 42949672 seconds become 4294967200 ticks, the longest window in whole seconds that fits 32
    // bits. No connection time falls out of it, so nothing but the cap limits the list.
    m.Configure(Settings(2147483647u, 42949672u, 1), Recorder::Cb, &rec);
    // decoded connections, as the dispatcher hands them on, without a frame each
    auto make = [](uint32_t src, uint16_t sport, uint32_t dst, uint16_t dport, uint32_t t) {
        CSdSvcConn c;
        c.protocol = 17;
        c.payload = 4;
        c.time = t;
        const int cmp = memcmp(&src, &dst, 4);
        c.direction = cmp > 0 || (cmp == 0 && sport >= dport);
        c.low = c.direction ? dst : src;
        c.high = c.direction ? src : dst;
        c.lowPort = c.direction ? dport : sport;
        c.highPort = c.direction ? sport : dport;
        return c;
    };
    auto conn = [&](uint32_t server, uint32_t n) {
        // Time moves one tick per 1000 connections, which keeps their order without coming near
        // any timeout. The port is n cut to 16 bits and may repeat, because the earlier flow with
        // that port has already been completed.
        const uint32_t t = 100 + n / 1000;
        m.OnConn(make(kC, uint16_t(n), server, 53, t));
        m.OnConn(make(server, 53, kC, uint16_t(n), t));
    };
    for (uint32_t n = 0; n < kMaxConnTimes + 10; ++n)
        conn(kS, n);
    EXPECT_EQ(m.CandidateCount(), 1u);
    EXPECT_EQ(m.TimesCount(), kMaxConnTimes);
    // The cap is full of times that belong to the candidate on kS. The new candidate pushes that
    // one out as a whole, which leaves one candidate with a single time.
    conn(kC2, 1);
    EXPECT_EQ(m.CandidateCount(), 1u);
    EXPECT_EQ(m.TimesCount(), 1u);
    EXPECT_TRUE(rec.reports.empty());
}

// ---- console lines ---------------------------------------------------------------------------

struct FakeConsole {
    static std::vector<std::string> lines;
    static std::string question;
    static bool createOk;
    static std::string rowOwner;
    // the authority each line ran with
    static std::vector<std::string> rights;
    // Notes the authority in force during the call, since it is put back before the caller could
    // ask for it. Every line succeeds except the create line, whose result createOk decides.
    static int Execute(const char* line)
    {
        lines.push_back(line);
        rights.push_back(KXGetRequestAuthority());
        return std::string(line).rfind("agentconfig create", 0) == 0 ? createOk : 1;
    }
    // Answers only for the variable "?", which after a create holds the new row's index. An empty
    // question stands for a variable that is not set.
    static int GetValue(const char* name, char* buf, int size)
    {
        if (std::string(name) != "?" || question.empty())
            return 0;
        snprintf(buf, size_t(size), "%s", question.c_str());
        return 1;
    }
    static bool Owner(int, std::string* o)
    {
        *o = rowOwner;
        return true;
    }
};
std::vector<std::string> FakeConsole::lines;
std::vector<std::string> FakeConsole::rights;
std::string FakeConsole::question;
bool FakeConsole::createOk = true;
std::string FakeConsole::rowOwner;

class ConsoleLines : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Console() refers to one table for the whole process, so the real entries are saved here
        // and restored in TearDown.
        saved = Console();
        Console() = ConsoleOps{FakeConsole::Execute, FakeConsole::GetValue, FakeConsole::Owner, nullptr};
        FakeConsole::lines.clear();
        FakeConsole::rights.clear();
        FakeConsole::question = "7";
        FakeConsole::createOk = true;
        CSdSvcType::m_serverCfgFile = "svc.cfg";
        CSdSvcType::m_clientCfgFile.clear();
        // Makes kS the agent's own address. A service on another server gets no configuration row.
        memcpy(CSdSvcType::m_masterIp, &kS, 4);
        KXObjidSetStr(&ds, ".1.3.6.1.2.1.2.2.1.1.900");
    }
    void TearDown() override
    {
        Console() = saved;
        CSdSvcType::m_serverCfgFile.clear();
    }
    // The caller deletes the record, and deleting it is part of what is tested, since the
    // destructor sends the line that removes the row.
    CSdSvcType* Service(uint32_t server, int transport)
    {
        auto* r = new CSdSvcType();
        memcpy(r->server, &server, 4);
        memcpy(r->client, &kC, 4);
        r->port = 53;
        r->transport = transport;
        return r;
    }
    ConsoleOps saved{};
    KX_OBJID_T ds{};
};

TEST_F(ConsoleLines, OwnServiceCreatesARowWithQuotedValuesAndDestroysItOnce)
{
    // An unescaped quote would end the value early, and a newline would start a console line of
    // its own, here one reading terminate.
    const std::string owner = "evil\" \nterminate\n";
    CSdSvcType* r = Service(kS, 3);
    // a packet callback makes the row: its lines run with the rights of the
    // control row's requesters, not the console's
    r->CreateServerConfigEntry(owner, ds, "community");
    EXPECT_EQ(std::string(KXGetRequestAuthority()), "");
    const std::string q = Quote("subagent:" + owner);
    EXPECT_EQ(q, "\"subagent:evil\\\" \\nterminate\\n\"");
    // The order matters as much as the text: reset clears what an earlier run stored, the
    // variables follow, and create comes last because it uses them.
    const std::vector<std::string> want = {
        "agentconfig reset",
        "agentconfig file=\"svc.cfg\" control=active",
        "agentconfigvar store name=DATASOURCE value=\".1.3.6.1.2.1.2.2.1.1.900\"",
        "agentconfigvar store name=CLIENTADDR value=\"10.0.0.5\"",
        "agentconfigvar store name=SERVERADDR value=\"10.0.0.1\"",
        "agentconfigvar store name=TRANSPORT value=\"udp\"",
        "agentconfigvar store name=SERVERPORT value=\"53\"",
        "agentconfig create owner=" + q,
    };
    EXPECT_EQ(FakeConsole::lines, want);
    EXPECT_EQ(FakeConsole::rights, std::vector<std::string>(want.size(), "community"));
    EXPECT_EQ(r->ConfigRow(), 7);
    FakeConsole::lines.clear();
    FakeConsole::rights.clear();
    // The destructor first asks who owns the row and removes it only if the answer is the owner it
    // created the row with.
    FakeConsole::rowOwner = "subagent:" + owner;
    delete r;
    // The last number of the object identifier is the row index 7 taken from "?", and setting the
    // status to 6 destroys that row.
    EXPECT_EQ(FakeConsole::lines, std::vector<std::string>{"snmp set .1.3.6.1.4.1.1977.1.9.1.2.7 i 6"});
    EXPECT_EQ(FakeConsole::rights, std::vector<std::string>{"community"});
    EXPECT_EQ(std::string(KXGetRequestAuthority()), "");
}

TEST_F(ConsoleLines, NoRowForOtherHostsFailedCreatesOrRowsAManagerReplaced)
{
    CSdSvcType* other = Service(kC2, 2);
    other->CreateServerConfigEntry("o", ds, "");
    EXPECT_TRUE(FakeConsole::lines.empty());
    delete other;

    FakeConsole::createOk = false;   // "?" still holds an older row's index
    CSdSvcType* failed = Service(kS, 2);
    failed->CreateServerConfigEntry("o", ds, "");
    // A ConfigRow of 0 means there is none. Had the failed create taken the 7 from "?", the
    // destructor would go after a row that belongs to something else.
    EXPECT_EQ(failed->ConfigRow(), 0);
    FakeConsole::lines.clear();
    delete failed;
    EXPECT_TRUE(FakeConsole::lines.empty());

    FakeConsole::createOk = true;
    CSdSvcType* replaced = Service(kS, 2);
    replaced->CreateServerConfigEntry("o", ds, "");
    EXPECT_EQ(replaced->ConfigRow(), 7);
    EXPECT_EQ(FakeConsole::lines[5], "agentconfigvar store name=TRANSPORT value=\"tcp\"");
    FakeConsole::lines.clear();
    // The index is still in use but the owner differs, so a manager has put its own row there and
    // it must be left alone.
    FakeConsole::rowOwner = "manager";
    delete replaced;
    EXPECT_TRUE(FakeConsole::lines.empty());

    // The prefix of 9 characters and 127 more make 136, cut to 127 before quoting, so 118 of the
    // letters remain.
    const std::string longOwner(127, 'o');
    CSdSvcType* cut = Service(kS, 2);
    cut->CreateServerConfigEntry(longOwner, ds, "");
    EXPECT_EQ(FakeConsole::lines.back(), "agentconfig create owner=" + Quote(("subagent:" + longOwner).substr(0, 127)));
    // The console hands back the owner as it was cut. The check on deletion has to compare with
    // the cut form too, or the record would not recognise its own row and leave it behind.
    FakeConsole::rowOwner = ("subagent:" + longOwner).substr(0, 127);
    delete cut;
    EXPECT_EQ(FakeConsole::lines.back(), "snmp set .1.3.6.1.4.1.1977.1.9.1.2.7 i 6");
}

// ---- the record file and the tables -------------------------------------------------------------

class RecordFile : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp writes the final name into its argument, so this has to be an array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/svcdisc-unit-XXXXXX";
        dir = mkdtemp(tmpl);
        path = dir + "/svcdisc.7";
    }
    void TearDown() override
    {
        std::string cmd = "rm -rf '" + dir + "'";
        EXPECT_EQ(system(cmd.c_str()), 0);
    }
    // Delivers a discovery to the services table as a monitor would, which files the client as
    // well. The record is local and gone on return, so the tables cannot hold on to it. Names are
    // set by hand, so no resolver is involved.
    static void AddClient(CSdGrpRow& row, uint32_t server, int port, uint32_t client, const std::string& name = "")
    {
        CSdSvcType r;
        memcpy(r.server, &server, 4);
        memcpy(r.client, &client, 4);
        r.port = port;
        r.transport = 2;
        r.descr = "http";
        r.timeout = 8640000;
        r.SetNames(name, "srv");
        row.Services()->OnService(&r, true);
    }
    std::string ReadAll() const
    {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    void WriteAll(const std::string& bytes) const
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << bytes;
    }
    std::string dir, path;
};

TEST_F(RecordFile, StoresTheClientsAndLoadsThemBack)
{
    std::string bytes;
    {
        CSdGrpRow row(7, nullptr);
        row.CreateTables();
        AddClient(row, kS, 80, kC, "alpha");
        AddClient(row, kS, 80, kC2);
        AddClient(row, kC2, 22, kC);
        EXPECT_EQ(row.Services()->Size(), 2u);
        ASSERT_EQ(row.Clients()->Size(), 3u);
        {
            // The inner block closes the archive before the file is examined, so that everything
            // written has reached it.
            CArchive ar(CArchive::STORE, path);
            ASSERT_TRUE(ar.Valid());
            row.Clients()->Store(ar);
        }
        struct stat st;
        ASSERT_EQ(lstat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        bytes = ReadAll();
        // The file starts with an 8-octet count, and each address is preceded by a 4-octet length.
        // This makes sure that the first count, length and address are there before they are read.
        ASSERT_GE(bytes.size(), 8u + 4 + 4);
        uint64_t count;
        memcpy(&count, bytes.data(), 8);
        EXPECT_EQ(count, 3u);
        uint32_t len;
        memcpy(&len, bytes.data() + 8, 4);
        EXPECT_EQ(len, 4u);
        EXPECT_EQ(memcmp(bytes.data() + 12, &kS, 4), 0);
    }
    CSdGrpRow back(7, nullptr);
    back.CreateTables();
    {
        CArchive ar(CArchive::LOAD, path);
        ASSERT_TRUE(ar.Valid());
        // Only client records are in the file. Loading them through the services table rebuilds
        // both tables, and the two clients of port 80 on kS share one service, hence 2 services
        // and 3 clients.
        EXPECT_TRUE(back.Services()->Load(ar));
    }
    EXPECT_EQ(back.Services()->Size(), 2u);
    ASSERT_EQ(back.Clients()->Size(), 3u);
    EXPECT_EQ(back.Clients()->At(0)->ClientName(), "alpha");
    EXPECT_EQ(back.Clients()->At(0)->ServerName(), "srv");
    EXPECT_EQ(back.Clients()->At(0)->descr, "http");

    // an empty table writes the count alone
    CSdGrpRow empty(8, nullptr);
    empty.CreateTables();
    {
        CArchive ar(CArchive::STORE, path);
        empty.Clients()->Store(ar);
    }
    // It also shows that storing replaces the longer file written before and leaves no tail of it.
    EXPECT_EQ(ReadAll(), std::string(8, '\0'));
}

TEST_F(RecordFile, DamagedFilesKeepTheRecordsBeforeTheDamage)
{
    std::string good;
    {
        CSdGrpRow row(7, nullptr);
        row.CreateTables();
        AddClient(row, kS, 80, kC);
        AddClient(row, kS, 80, kC2);
        AddClient(row, kS, 443, kC);
        CArchive ar(CArchive::STORE, path);
        row.Clients()->Store(ar);
    }
    good = ReadAll();
    // offsets of the third record's fields
    const size_t rec = (good.size() - 8) / 3;
    const size_t third = 8 + 2 * rec;
    std::string hugeName = good, badAddr = good, bigCount = good;
    const uint32_t huge = 0x7fffffff, five = 5;
    // The name's length comes after two addresses of 4 + 4 octets each and 8 octets more, at
    // offset 24 of the record. A length this large must be refused before memory is set aside for
    // it.
    memcpy(&hugeName[third + 8 + 8 + 8], &huge, 4);   // the client name's length
    memcpy(&badAddr[third], &five, 4);                // the server address's length
    const uint64_t many = ~0ull;
    memcpy(&bigCount[0], &many, 8);
    struct Case {
        std::string name, bytes;
        size_t clients;
    };
    const std::vector<Case> cases = {
        {"truncated in the third record", good.substr(0, third + 20), 2},
        {"name length over the cap", hugeName, 2},
        {"address of 5 octets", badAddr, 2},
        {"count beyond the records", bigCount, 3},
        {"count cut short", good.substr(0, 5), 0},
        {"empty", "", 0},
    };
    for (const Case& c : cases) {
        WriteAll(c.bytes);
        CSdGrpRow row(7, nullptr);
        row.CreateTables();
        CArchive ar(CArchive::LOAD, path);
        ASSERT_TRUE(ar.Valid()) << c.name;
        row.Services()->Load(ar);
        EXPECT_EQ(row.Clients()->Size(), c.clients) << c.name;
    }
}

TEST_F(RecordFile, LinksAndOtherFilesAreNotFollowed)
{
    const std::string target = dir + "/target";
    WriteAll("x");
    ASSERT_EQ(rename(path.c_str(), target.c_str()), 0);
    ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
    {
        CArchive ar(CArchive::LOAD, path);
        EXPECT_FALSE(ar.Valid());
    }
    {
        CArchive ar(CArchive::STORE, path);
        // Storing succeeds because the link itself is replaced by a regular file. Writing through
        // it would have changed the target, which must still hold its single x.
        ASSERT_TRUE(ar.Valid());
        ar.Store(uint64_t(0));
    }
    struct stat st;
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    std::ifstream t(target);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(t), {}), "x");

    ASSERT_EQ(unlink(path.c_str()), 0);
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    // Opening a FIFO to read normally blocks until there is a writer, and none comes here, so an
    // open without care would hang instead of failing.
    CArchive fifo(CArchive::LOAD, path);
    EXPECT_FALSE(fifo.Valid());
    EXPECT_THROW(fifo.Store(uint64_t(1)), CArchiveException);
}

TEST_F(RecordFile, HistoryKeepsTheGrantedIntervalsWithClients)
{
    struct Case {
        int buckets;
        size_t intervals;
    };
    for (const Case& c : {Case{2, 2}, Case{0, 0}, Case{1, 1}}) {
        CSdGrpRow row(1, nullptr);
        row.MutableSettings().bucketsGranted = c.buckets;
        row.CreateTables();
        for (uint32_t step = 1; step <= 3; ++step) {
            AddClient(row, kS, 80, htonl(0x0a000100 + step));
            // Each step files the current clients under the time their interval began and empties
            // the table. Steps at 6000, 12000 and 18000 file under 0, 6000 and 12000, and with two
            // buckets the oldest is dropped, leaving 6000 and 12000.
            row.History()->OnTimer(step * 6000);
            EXPECT_EQ(row.Clients()->Size(), 0u);
        }
        row.History()->OnTimer(4 * 6000);   // no clients: no step
        std::vector<uint32_t> times;
        // Records of one interval sit next to each other, so skipping repeats of the last time
        // counts intervals and not clients.
        for (size_t i = 0; i < row.History()->Size(); ++i)
            if (times.empty() || times.back() != row.History()->At(i)->histTime)
                times.push_back(row.History()->At(i)->histTime);
        EXPECT_EQ(times.size(), c.intervals) << c.buckets;
        if (c.intervals == 2) {
            EXPECT_EQ(times, (std::vector<uint32_t>{6000, 12000}));
        }
    }
}

// A client flood fills the interval's clients up to the cap; a full history
// gives its oldest interval up for the newest.
TEST_F(RecordFile, ClientsAndTheirHistoryAreCapped)
{
    CSdGrpRow row(1, nullptr);
    row.MutableSettings().bucketsGranted = 3;
    row.CreateTables();
    for (uint32_t i = 0; i < kMaxClients + 10; ++i)
        AddClient(row, kS, 80, htonl(0x0b000000 + i));
    EXPECT_EQ(row.Clients()->Size(), kMaxClients);
    row.History()->OnTimer(6000);
    EXPECT_EQ(row.History()->Size(), std::min(kMaxClients, kMaxHistoryClients));
    for (uint32_t i = 0; i < 10; ++i)
        AddClient(row, kS, 80, htonl(0x0c000000 + i));
    row.History()->OnTimer(12000);   // files them as the interval from 6000
    // Three buckets are granted and just two intervals were filed, so it is the cap on records
    // that pushed out the first one, and it goes whole.
    ASSERT_EQ(row.History()->Size(), 10u);
    EXPECT_EQ(row.History()->At(0)->histTime, 6000u);
}

// A timer run's expiries take effect together when it ends: each expired
// service leaves with every client of its server address and transport,
// whatever the port.
TEST_F(RecordFile, ExpiredServicesLeaveWithTheirServersClientsAtTheEndOfTheRun)
{
    CSdGrpRow row(1, nullptr);
    row.CreateTables();
    AddClient(row, kS, 80, kC);
    AddClient(row, kS, 8080, kC2);
    AddClient(row, kC2, 22, kC);
    for (uint32_t i = 0; i < 1000; ++i)
        AddClient(row, htonl(0x0e000000 + i), 53, kC);
    CSdSvcType expired;
    memcpy(expired.server, &kS, 4);
    expired.port = 80;
    expired.transport = 2;
    // The same record is overwritten for each expiry that follows, so the table must note its
    // values during the call and not keep its address.
    row.Services()->OnService(&expired, false);
    for (uint32_t i = 0; i < 1000; ++i) {
        const uint32_t srv = htonl(0x0e000000 + i);
        memcpy(expired.server, &srv, 4);
        expired.port = 53;
        row.Services()->OnService(&expired, false);
    }
    // Three services and 1000 more are still there. Removing them together saves a pass over the
    // tables for each expiry.
    EXPECT_EQ(row.Services()->Size(), 1003u);   // until the run ends
    row.Services()->FlushExpired();
    ASSERT_EQ(row.Services()->Size(), 2u);
    // The service on port 8080 stays because it did not expire itself, but its client is gone,
    // since clients are matched by server address and transport without the port.
    EXPECT_EQ(row.Services()->At(0)->port, 8080);
    EXPECT_EQ(row.Services()->At(1)->port, 22);
    ASSERT_EQ(row.Clients()->Size(), 1u);
    EXPECT_EQ(row.Clients()->At(0)->port, 22);
}

// The services, clients and history of all rows on one interface share one
// cap; a row that goes gives its share back.
TEST_F(RecordFile, TheTablesOfAllRowsOfAnInterfaceAreCappedInSum)
{
    constexpr int kRows = 4;
    std::vector<std::unique_ptr<CSdGrpRow>> rows;
    for (int i = 0; i < kRows; ++i) {
        rows.push_back(std::make_unique<CSdGrpRow>(i + 1, nullptr));
        rows.back()->MutableSettings().bucketsGranted = 2;
        rows.back()->CreateTables();
    }
    auto total = [&] {
        size_t n = 0;
        for (auto& r : rows)
            if (r)
                n += r->Services()->Size() + r->Clients()->Size() + r->History()->Size();
        return n;
    };
    for (auto& r : rows)
        for (uint32_t i = 0; i < kMaxClients; ++i)
            AddClient(*r, kS, 80, htonl(0x0b000000 + i));
    // The first rows use up the common allowance, so the last one gets no client at all although
    // its own table is empty.
    EXPECT_EQ(total(), kMaxIfRecords);
    EXPECT_EQ(rows[0]->Clients()->Size(), kMaxClients);
    EXPECT_EQ(rows[3]->Clients()->Size(), 0u);
    // filed as history, the clients still count
    rows[0]->History()->OnTimer(6000);
    // Filing moves the clients into the history and does not duplicate them, so the sum stays the
    // same.
    EXPECT_EQ(rows[0]->History()->Size(), kMaxClients);
    EXPECT_EQ(total(), kMaxIfRecords);
    rows[0].reset();
    AddClient(*rows[3], kS, 80, kC);
    EXPECT_EQ(rows[3]->Clients()->Size(), 1u);
    // The first row gave back its kMaxClients history records and its one service. The new client
    // adds itself and the service it belongs to, which makes the 2.
    EXPECT_EQ(total(), kMaxIfRecords - kMaxClients - 1 + 2);
}

// The resolver's thread answers while requests read names and records go.
TEST(Resolver, AnswersRaceReadsAndDeletion)
{
    sarn::CKXResolver resolver(nullptr);
    std::atomic<bool> stop{false};
    std::vector<CSdSvcType*> live;
    std::mutex liveLock;
    std::thread reader([&] {
        while (!stop) {
            // The lock guards the list and keeps a record from being deleted while it is read. It
            // does not cover the resolver's answer, so writing a name while it is read here is up
            // to the record itself.
            std::lock_guard<std::mutex> g(liveLock);
            for (CSdSvcType* r : live)
                (void)r->ClientName().size();
        }
    });
    const uint32_t lo = Ip4("127.0.0.1");
    for (int i = 0; i < 300; ++i) {
        auto* r = new CSdSvcType();
        memcpy(r->client, &lo, 4);
        memcpy(r->server, &lo, 4);
        // Asked for before the record is in the list and without the lock, so an answer may come
        // before the reader sees the record, while it reads, or after the deletion below.
        r->ResolveAddrs(&resolver);
        std::lock_guard<std::mutex> g(liveLock);
        live.push_back(r);
        // Keeping no more than five records makes them die soon after their request, often enough
        // with an answer still on its way.
        if (live.size() > 5) {
            delete live.front();
            live.erase(live.begin());
        }
    }
    stop = true;
    // The reader has to be finished before the remaining records are deleted, as that is done
    // without the lock.
    reader.join();
    for (CSdSvcType* r : live)
        delete r;
    // an answer fills both names (127.0.0.1 has a name in /etc/hosts)
    CSdSvcType last;
    memcpy(last.client, &lo, 4);
    memcpy(last.server, &lo, 4);
    last.ResolveAddrs(&resolver);
    // Answers come on another thread at a time of their own, so the names are polled for up to the
    // limit and not checked once.
    EXPECT_TRUE(Eventually([&] { return !last.ClientName().empty() && !last.ServerName().empty(); }, 10000));
}

}  // namespace
