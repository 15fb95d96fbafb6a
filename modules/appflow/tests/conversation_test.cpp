// The TCP segment parser against short and hostile headers, and one
// conversation followed segment by segment: states, times, counters and the
// summary outcomes it reports.
#include "conversation.h"
#include "kx_pcap.h"

#include <gtest/gtest.h>

#include <vector>

using namespace teappflow;
using kxtest::Bytes;
using kxtest::Frame;
using kxtest::Ip4;

namespace {

struct ParseCase {
    const char* name;
    Bytes frame;
    int32_t networkLayer;
    int32_t layerCount;
    std::vector<uint32_t> offsets;
    bool ok;
    uint32_t payload;
};

Bytes WithIp(const Bytes& tcp, kxtest::Ip4Opts o = {})
{
    return Frame::Ether(kxtest::kMacB, kxtest::kMacA, 0x0800, Frame::Ipv4(Ip4("10.0.0.1"), Ip4("10.0.0.2"), 6, tcp, o));
}

std::vector<ParseCase> ParseCases()
{
    const Bytes data(10, 'x');
    Bytes good = WithIp(Frame::TcpHeader(40000, 80, kxtest::kAck, data));
    Bytes cut = good;
    cut.resize(50);   // the TCP header is cut
    kxtest::Ip4Opts ihl3, ihl6, longTotal, shortTotal, frag, first;
    ihl3.ihl = 3;
    ihl6.ihl = 6;
    longTotal.totalLength = 200;
    shortTotal.totalLength = 30;   // above the IPv4 header, below IPv4 + TCP
    frag.fragOffset = 3;
    first.moreFragments = true;
    Bytes longOptions = Frame::TcpHeader(1, 2, kxtest::kSyn);
    longOptions[12] = 0xf0;   // claims 60 octets of header in a 20-octet segment
    Bytes udp = Frame::Udp(Ip4("10.0.0.1"), 1, Ip4("10.0.0.2"), 2, Bytes(20, 0));
    const std::vector<uint32_t> std{0, 14, 34};
    return {
        {"valid with data", good, 1, 3, std, true, 10},
        {"valid with options", WithIp(Frame::TcpHeader(1, 2, kxtest::kSyn, {}, 8)), 1, 3, std, true, 0},
        {"options run past the segment", WithIp(longOptions), 1, 3, std, false, 0},
        {"data offset below 5", WithIp(Frame::TcpHeader(1, 2, kxtest::kSyn, {}, 4)), 1, 3, std, false, 0},
        {"TCP header cut short", cut, 1, 3, std, false, 0},
        {"IHL 3", WithIp(Frame::TcpHeader(1, 2, kxtest::kSyn), ihl3), 1, 3, std, false, 0},
        {"IHL disagrees with the layer offsets", WithIp(Frame::TcpHeader(1, 2, kxtest::kSyn), ihl6), 1, 3, std, false, 0},
        {"IHL 6 with matching offsets", WithIp(Frame::TcpHeader(1, 2, kxtest::kSyn), ihl6), 1, 3, {0, 14, 38}, true, 0},
        {"total length beyond the frame", WithIp(Frame::TcpHeader(1, 2, kxtest::kAck, data), longTotal), 1, 3, std,
         false, 0},
        {"total length inside the TCP header", WithIp(Frame::TcpHeader(1, 2, kxtest::kAck, data), shortTotal), 1, 3,
         std, false, 0},
        {"later fragment", WithIp(Frame::TcpHeader(1, 2, kxtest::kAck, data), frag), 1, 3, std, false, 0},
        {"first fragment", WithIp(Frame::TcpHeader(1, 2, kxtest::kAck, data), first), 1, 3, std, true, 10},
        {"UDP", udp, 1, 3, std, false, 0},
        {"no network layer", good, -1, 3, std, false, 0},
        {"no layer after the network layer", good, 1, 2, std, false, 0},
        {"layer offset past the frame", good, 1, 3, {0, 14, 4000}, false, 0},
        {"offsets run backwards", good, 1, 3, {0, 34, 14}, false, 0},
        {"network layer past the array", good, 7, 9, std, false, 0},
        {"empty frame", Bytes(), 1, 3, std, false, 0},
    };
}

TEST(AppflowSegmentParser, HostileAndShortHeadersAreSkipped)
{
    for (const ParseCase& c : ParseCases()) {
        SCOPED_TRACE(c.name);
        uint32_t offsets[KX_PACKET_MAX_LAYERS] = {};
        for (size_t i = 0; i < c.offsets.size(); ++i)
            offsets[i] = c.offsets[i];
        TcpSegment seg;
        bool ok = ParseTcpSegment(c.frame.empty() ? nullptr : c.frame.data(), int32_t(c.frame.size()),
                                  c.networkLayer, c.layerCount, offsets, &seg);
        ASSERT_EQ(ok, c.ok);
        if (ok) {
            EXPECT_EQ(seg.payload, c.payload);
            EXPECT_EQ(seg.segmentLength, seg.headerLength + seg.payload);
        }
    }
}

TEST(AppflowSegmentParser, ReadsAddressesPortsAndNumbers)
{
    Bytes f = Frame::Ether(kxtest::kMacB, kxtest::kMacA, 0x0800,
                           Frame::Ipv4(Ip4("10.0.0.1"), Ip4("10.0.0.2"), 6,
                                       Frame::TcpHeader(40000, 80, kxtest::kAck | kxtest::kPsh, Bytes(5, 1), 5, 111, 222)));
    f.resize(f.size() + 6, 0);   // Ethernet padding is not payload
    const uint32_t offsets[KX_PACKET_MAX_LAYERS] = {0, 14, 34};
    TcpSegment s;
    ASSERT_TRUE(ParseTcpSegment(f.data(), int32_t(f.size()), 1, 3, offsets, &s));
    EXPECT_EQ(s.srcAddr, Ip4("10.0.0.1"));
    EXPECT_EQ(s.dstAddr, Ip4("10.0.0.2"));
    EXPECT_EQ(s.srcPort, 40000);
    EXPECT_EQ(s.dstPort, 80);
    EXPECT_EQ(s.seq, 111u);
    EXPECT_EQ(s.ack, 222u);
    EXPECT_EQ(s.payload, 5u);
    EXPECT_EQ(ClassifyTCPType(s.flags), ACK);
}

TEST(AppflowSegmentTypes, FromFlags)
{
    EXPECT_EQ(ClassifyTCPType(0x02), SYN);
    EXPECT_EQ(ClassifyTCPType(0x12), SYNACK);
    EXPECT_EQ(ClassifyTCPType(0x11), FIN);
    EXPECT_EQ(ClassifyTCPType(0x14), RST);
    EXPECT_EQ(ClassifyTCPType(0x10), ACK);
    EXPECT_EQ(ClassifyTCPType(0x00), TCP_NONE);
    EXPECT_EQ(ClassifyTCPType(0xc2), SYN);   // the top two bits do not count
}

TEST(AppflowStamps, DifferencesAreClampedNotWrapped)
{
    EXPECT_EQ(StampDiff(1500, 1000), 500);
    EXPECT_EQ(StampDiff(1000, 1500), 0);
    EXPECT_EQ(StampDiff(5000000000ull, 0), 2147483647);
    EXPECT_EQ(StampDiff(2147483647ull + 10, 10), 2147483647);
}

// ---- one conversation --------------------------------------------------------------------

const uint32_t kC = Ip4("10.0.0.1"), kS = Ip4("10.0.0.2");
const uint16_t kCp = 40000, kSp = 80;

class Conv : public ::testing::Test {
protected:
    Conv() { c.SetEndPoints(kC, kCp, kS, kSp); }

    // a segment from the client (fromClient) or the server
    bool Seg(bool fromClient, uint8_t flags, uint32_t seq, uint32_t ack, uint32_t payload, uint64_t stamp)
    {
        TcpSegment s;
        s.srcAddr = fromClient ? kC : kS;
        s.dstAddr = fromClient ? kS : kC;
        s.srcPort = fromClient ? kCp : kSp;
        s.dstPort = fromClient ? kSp : kCp;
        s.seq = seq;
        s.ack = ack;
        s.flags = flags;
        s.headerLength = 20;
        s.payload = payload;
        s.segmentLength = 20 + payload;
        bool dir = false;
        CAppflowConversation::Order(s.srcAddr, s.srcPort, s.dstAddr, s.dstPort, &dir);
        return c.ProcessPacket(&summ, stamp, uint32_t(stamp / 10000), int32_t(54 + payload), s, dir);
    }

    CAppflowConversation c;
    CAppflowSummTable summ;
};

const uint8_t S = kxtest::kSyn, A = kxtest::kAck, F = kxtest::kFin, R = kxtest::kRst, P = kxtest::kPsh;

TEST_F(Conv, NormalExchangePassesTheStatesAndTakesItsTimes)
{
    const uint64_t t0 = 1000000;
    struct Step {
        bool client;
        uint8_t flags;
        uint32_t seq, ack, len;
        uint64_t at;
        int state;
        bool goesOn;
    };
    const std::vector<Step> steps = {
        {true, S, 100, 0, 0, t0, 5, true},
        {false, S | A, 500, 101, 0, t0 + 300, 1, true},
        {true, A, 101, 501, 0, t0 + 700, 2, true},
        {true, P | A, 101, 501, 10, t0 + 1000, 2, true},            // request
        {false, P | A, 501, 111, 40, t0 + 5000, 2, true},           // reply after 4000 us
        {true, A, 111, 541, 0, t0 + 5200, 2, true},
        {true, F | A, 111, 541, 0, t0 + 9000, 2, true},             // first FIN
        {false, F | A, 541, 112, 0, t0 + 9400, 3, true},
        {true, A, 112, 542, 0, t0 + 9900, 4, false},
    };
    for (size_t i = 0; i < steps.size(); ++i) {
        const Step& s = steps[i];
        SCOPED_TRACE("segment " + std::to_string(i + 1));
        EXPECT_EQ(Seg(s.client, s.flags, s.seq, s.ack, s.len, s.at), s.goesOn);
        EXPECT_EQ(c.state, s.state);
    }
    EXPECT_EQ(c.setupTime, 700);
    EXPECT_EQ(c.teardownTime, 900);    // first FIN to the last ACK
    EXPECT_EQ(c.duration, 9900);
    EXPECT_EQ(summ.Current().setupSucc, 1u);
    EXPECT_EQ(summ.Current().releaseSucc, 1u);
    EXPECT_EQ(summ.Current().setupFail + summ.Current().releaseFail, 0u);
    EXPECT_EQ(summ.Current().setupPct, 100u);
    // the server's reply: one outbound application time of 4000 us
    EXPECT_EQ(c.out.transactions, 1u);
    EXPECT_EQ(c.out.appLast, 4000);
    EXPECT_EQ(c.out.appBest, 4000);
    // network times: the SYN-ACK took 300 us to answer the SYN (outbound);
    // the client acknowledged the SYN-ACK after 400 us (inbound)
    EXPECT_EQ(c.out.netBest, 300);
    EXPECT_EQ(c.in.netLast, 500);      // the server's FIN, acknowledged after 500 us
    EXPECT_EQ(c.out.retransmissions + c.in.retransmissions, 0u);
    EXPECT_EQ(c.out.packets, 6u);
    EXPECT_EQ(c.in.packets, 3u);
    EXPECT_EQ(c.out.octets, 6u * 54 + 10);
    // the first segment of each direction gives no delay sample
    EXPECT_EQ(c.out.delayLast, 9900 - 9000);
    EXPECT_EQ(c.in.delayBest, 4400);
    EXPECT_EQ(c.in.delayWorst, 4700);
    EXPECT_EQ(c.startTime, uint32_t(t0 / 10000));
    EXPECT_EQ(c.endTime, uint32_t((t0 + 9900) / 10000));
}

TEST_F(Conv, ResetInSynSeenIsASetupFailure)
{
    EXPECT_TRUE(Seg(true, S, 100, 0, 0, 1000));
    EXPECT_FALSE(Seg(false, R | A, 0, 101, 0, 1200));
    EXPECT_EQ(c.state, 6);
    EXPECT_EQ(summ.Current().setupFail, 1u);
    EXPECT_EQ(summ.Current().setupSucc, 0u);
    EXPECT_EQ(c.duration, 200);
}

TEST_F(Conv, ResetWhenEstablishedIsAReleaseFailure)
{
    Seg(true, S, 100, 0, 0, 1000);
    Seg(false, S | A, 500, 101, 0, 1100);
    Seg(true, A, 101, 501, 0, 1200);
    EXPECT_FALSE(Seg(true, R, 101, 0, 0, 1300));
    EXPECT_EQ(summ.Current().setupSucc, 1u);
    EXPECT_EQ(summ.Current().releaseFail, 1u);
    EXPECT_EQ(summ.Current().releasePct, 0u);
}

TEST_F(Conv, RepeatedSegmentCountsOneRetransmission)
{
    Seg(true, S, 100, 0, 0, 1000);
    Seg(false, S | A, 500, 101, 0, 1100);
    Seg(true, A, 101, 501, 0, 1200);
    Seg(true, P | A, 101, 501, 10, 1300);
    Seg(true, P | A, 101, 501, 10, 1800);   // sent again
    EXPECT_EQ(c.out.retransmissions, 1u);
    EXPECT_EQ(c.in.retransmissions, 0u);
}

TEST_F(Conv, AckBeyondTheRequestMakesTheTransactionInvalid)
{
    Seg(true, S, 100, 0, 0, 1000);
    Seg(false, S | A, 500, 101, 0, 1100);
    Seg(true, A, 101, 501, 0, 1200);
    Seg(true, P | A, 101, 501, 10, 1300);     // request up to 111
    Seg(false, A, 501, 150, 0, 1400);         // acknowledges data never seen
    EXPECT_EQ(c.out.invalid, 1u);
    Seg(false, P | A, 501, 150, 20, 1500);    // the reply: no time for an invalid request
    EXPECT_EQ(c.out.transactions, 0u);
    EXPECT_EQ(c.out.appLast, -1);
    // the reply starts a new transaction, answered by the client's next request
    Seg(true, P | A, 111, 521, 5, 2500);
    EXPECT_EQ(c.in.transactions, 1u);
    EXPECT_EQ(c.in.appLast, 1000);
}

TEST_F(Conv, TimeOutsCountPerState)
{
    CAppflowConversation synOnly;
    synOnly.state = 5;
    synOnly.TimeOut(&summ, 50000);
    EXPECT_EQ(synOnly.state, 5);
    EXPECT_EQ(synOnly.endTime, 50000u);
    CAppflowConversation half;
    half.state = 1;
    half.TimeOut(&summ, 1);
    EXPECT_EQ(half.state, 7);
    EXPECT_EQ(summ.Current().setupFail, 2u);
    CAppflowConversation established;
    established.state = 2;
    established.TimeOut(&summ, 1);
    EXPECT_EQ(established.state, 7);
    EXPECT_EQ(summ.Current().releaseFail, 1u);
}

TEST(AppflowSummary, PercentagesAndUndo)
{
    CAppflowSummTable s;
    EXPECT_EQ(s.Current().setupPct, 0u);
    s.IncSetupFail();
    EXPECT_EQ(s.Current().setupPct, 0u);
    for (int i = 0; i < 3; ++i)
        s.IncSetupSucc();
    EXPECT_EQ(s.Current().setupPct, 75u);
    s.IncReleaseSucc();
    s.UndoLast();
    EXPECT_EQ(s.Current().releaseSucc, 0u);
    EXPECT_EQ(s.Current().setupSucc, 3u);
    s.Reset();
    EXPECT_EQ(s.Current().setupSucc, 0u);
}

TEST(AppflowKeys, EndPointsAreOrderedAndGiveTheDirection)
{
    bool d1 = true, d2 = false;
    EndPoints a = CAppflowConversation::Order(kC, kCp, kS, kSp, &d1);
    EndPoints b = CAppflowConversation::Order(kS, kSp, kC, kCp, &d2);
    EXPECT_FALSE(a < b);
    EXPECT_FALSE(b < a);
    EXPECT_NE(d1, d2);
    // equal addresses: the smaller port is the lower end point
    bool d3 = false;
    CAppflowConversation::Order(kC, 10, kC, 20, &d3);
    EXPECT_FALSE(d3);
}

}  // namespace

namespace {

// Traffic seen one way only is never acknowledged here: what waits for an
// acknowledgement stays bounded, and acknowledgements still find the newest.
TEST_F(Conv, OneWayTrafficKeepsTheWaitingListBounded)
{
    Seg(true, S, 100, 0, 0, 1000);
    for (uint32_t i = 0; i < 10000; ++i)
        Seg(true, P | A, 101 + i * 10, 1, 10, 2000 + i);
    EXPECT_EQ(c.outstanding[1].size() + c.outstanding[0].size(), CAppflowConversation::kMaxOutstanding);
    Seg(false, A, 1, 101 + 10000 * 10, 0, 20000);
    EXPECT_EQ(c.outstanding[0].size() + c.outstanding[1].size(), 1u);   // the server's own segment
    EXPECT_EQ(c.out.netLast, 20000 - (2000 + 9999));
}

}  // namespace

namespace {

// A receiver that reads slowly makes the sender repeat its FIN; that is not
// the other side's FIN, and the conversation goes on until it really closes.
TEST_F(Conv, RepeatedFinDoesNotCloseTheConversation)
{
    Seg(true, S, 100, 0, 0, 1000);
    Seg(false, S | A, 500, 101, 0, 1100);
    Seg(true, A, 101, 501, 0, 1200);
    Seg(true, P | A, 101, 501, 10, 1300);
    Seg(false, P | A, 501, 111, 100, 1400);
    Seg(false, F | A, 601, 111, 0, 1500);          // the server closes
    EXPECT_TRUE(Seg(true, A, 111, 602, 0, 1600));
    EXPECT_EQ(c.state, 3);
    Seg(false, F | A, 601, 111, 0, 50000);         // its FIN again
    EXPECT_TRUE(Seg(true, A, 111, 602, 0, 50100));
    EXPECT_EQ(c.state, 3);
    EXPECT_EQ(c.teardownTime, -1);
    EXPECT_TRUE(Seg(true, F | A, 111, 602, 0, 3000000));   // the client closes at last
    EXPECT_FALSE(Seg(false, A, 602, 112, 0, 3000100));
    EXPECT_EQ(c.state, 4);
    EXPECT_EQ(c.teardownTime, 3000100 - 1500);
    EXPECT_EQ(c.duration, 3000100 - 1000);
}

}  // namespace

namespace {

TEST(AppflowTimeOuts, SilenceThatEndsAConversationByState)
{
    struct Case {
        int state;
        uint32_t silence;
        int32_t timeout;
        bool ends;
    };
    const std::vector<Case> cases = {
        {5, 12000, 7200, false}, {5, 12001, 7200, true},     // SYN only: 120 s
        {1, 12000, 7200, false}, {1, 12001, 7200, true},
        {2, 720000, 7200, false}, {2, 720001, 7200, true},  // established: the row's time-out
        {2, 100, 1, false},       {2, 101, 1, true},
        {2, 0xffffffffu, 65535, true},
        {3, 24000, 7200, false}, {3, 24001, 7200, true},     // closing: 240 s
        {0, 0, 7200, true},       {4, 0, 7200, true},         {6, 0, 7200, true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(EndsAfterSilence(c.state, c.silence, c.timeout), c.ends)
            << "state " << c.state << " silence " << c.silence;
}

}  // namespace

namespace {

// A crowd that falls silent together leaves over several ticks, at most a
// bound per tick, the longest silent first; every one leaves within the
// ticks the bound implies, what is still within its limit stays, and a
// limit with more due than a tick takes does not hold the others back.
TEST(AppflowTimeOuts, ATickEndsAtMostItsBoundAndEveryDueConversationLeaves)
{
    constexpr size_t kFlood = 10000, kMax = 1000;
    std::vector<CAppflowConversation> convs(kFlood + 3);
    CExpiryIndex idx;
    for (size_t i = 0; i < kFlood; ++i) {
        convs[i].state = 5;                          // SYN only
        convs[i].lastSegmentTime = 1000 + uint32_t(i % 50);
        idx.Add(&convs[i]);
    }
    CAppflowConversation& closing = convs[kFlood];       // 240 s
    closing.state = 3;
    closing.lastSegmentTime = 1000;
    CAppflowConversation& established = convs[kFlood + 1];   // the row's time-out, 60 s
    established.state = 2;
    established.lastSegmentTime = 1000;
    CAppflowConversation& recent = convs[kFlood + 2];    // SYN only, still within its 120 s
    recent.state = 5;
    recent.lastSegmentTime = 20000;
    for (CAppflowConversation* c : {&closing, &established, &recent})
        idx.Add(c);

    const uint32_t now = 1000 + 24001 + 100;
    size_t ticks = 0, ended = 0;
    uint32_t lastTime = 0;
    bool closingLeft = false, establishedLeft = false;
    for (;;) {
        std::vector<CAppflowConversation*> due = idx.Due(now + uint32_t(ticks) * 100, 60, kMax);
        if (due.empty())
            break;
        ++ticks;
        ASSERT_LE(due.size(), kMax);
        for (CAppflowConversation* c : due) {
            ASSERT_NE(c, &recent);
            if (c->state == 5) {
                EXPECT_GE(c->lastSegmentTime, lastTime);   // the longest silent first
                lastTime = c->lastSegmentTime;
            }
            closingLeft |= c == &closing;
            establishedLeft |= c == &established;
            idx.Remove(c);
            ++ended;
        }
        if (ticks == 4) {
            // each limit has been looked at first once by now
            EXPECT_TRUE(closingLeft);
            EXPECT_TRUE(establishedLeft);
        }
        ASSERT_LE(ticks, (kFlood + 2 + kMax - 1) / kMax);
    }
    EXPECT_EQ(ended, kFlood + 2);
    EXPECT_EQ(idx.Size(), 1u);
    // the recent one leaves once its own limit has passed
    std::vector<CAppflowConversation*> later = idx.Due(20000 + 12001, 60, kMax);
    ASSERT_EQ(later.size(), 1u);
    EXPECT_EQ(later[0], &recent);
}

}  // namespace
