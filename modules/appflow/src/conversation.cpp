/*
 * Follows single TCP conversations from their segments and measures them. ParseTcpSegment checks a
 * frame and fills a TcpSegment; ProcessPacket counts it for its direction, moves the state,
 * matches acknowledgements against the segments waiting for them and pairs requests with replies.
 * A false return, or TimeOut, means the conversation has ended, with its end time set and its
 * outcome counted in the row's summary. CExpiryIndex files conversations by state and last segment
 * time, so they must be filed again when either changes. GetColumn and MetricValue read out the
 * results for requests and alarms.
 */
#include "conversation.h"

#include <cstring>

namespace teappflow {

namespace {

uint16_t Be16(const uint8_t* p)
{
    return uint16_t(p[0] << 8 | p[1]);
}
uint32_t Be32(const uint8_t* p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// Best/worst/last/average of a time sample; times compare as unsigned.
void Sample(int32_t v, int32_t& last, int32_t& avg, int32_t& best, int32_t& worst, uint64_t& total, uint32_t& count)
{
    last = v;
    // -1 means no sample yet. The samples come from StampDiff, which answers 0 to 2147483647, so
    // no real time can be mistaken for it.
    if (best == -1 || uint32_t(v) < uint32_t(best))
        best = v;
    if (worst == -1 || uint32_t(v) > uint32_t(worst))
        worst = v;
    total += uint32_t(v);
    ++count;
    // The average is recomputed from the 64-bit total and cut to a whole number: samples of 10 and
    // 11 give 10.
    avg = int32_t(uint32_t(uint64_t(double(total) / double(count))));
}

}  // namespace

// nl is the index of the IP layer, and the layer after it must be TCP. Every check comes before
// the first write, so a refused frame leaves *out as it was.
bool ParseTcpSegment(const uint8_t* frame, int32_t length, int32_t nl, int32_t layerCount, const uint32_t* layerOffset,
                     TcpSegment* out)
{
    if (!frame || length <= 0 || nl < 0 || nl + 1 >= layerCount || nl + 1 >= KX_PACKET_MAX_LAYERS)
        return false;
    // The sums are done in 64 bits because an offset near the top of 32 bits plus 20 would wrap to
    // a small number and pass the check.
    const uint64_t len = uint64_t(length);
    const uint64_t ipOff = layerOffset[nl], tcpOff = layerOffset[nl + 1];
    if (ipOff + 20 > len || tcpOff <= ipOff || tcpOff + 20 > len)
        return false;
    const uint8_t* ip = frame + ipOff;
    // The header length is in 4-octet words, so 5 means 20 and 6 means 24 with options. It must
    // equal the distance between the two layer offsets, or the offsets do not describe this
    // header.
    const uint64_t ihl = uint64_t(ip[0] & 0x0f) * 4;
    if ((ip[0] >> 4) != 4 || ihl < 20 || ihl != tcpOff - ipOff || ip[9] != 6)
        return false;
    if ((Be16(ip + 6) & 0x1fff) != 0)   // a later fragment carries no TCP header
        return false;
    // Sizes come from the IP total length, not the frame length, so link padding is not taken for
    // data: a total of 40 with two 20-octet headers has payload 0 even in a 60-octet frame. A
    // packet not wholly in the frame is refused.
    const uint64_t total = Be16(ip + 2);
    if (total < ihl || ipOff + total > len)
        return false;
    const uint8_t* tcp = frame + tcpOff;
    const uint64_t hdr = uint64_t(tcp[12] >> 4) * 4;
    const uint64_t segLen = total - ihl;
    if (hdr < 20 || hdr > segLen || tcpOff + hdr > len)
        return false;
    // Addresses stay in network order, so memcmp on them sorts by octet; ports and sequence
    // numbers are turned into host order to be compared as numbers.
    memcpy(&out->srcAddr, ip + 12, 4);
    memcpy(&out->dstAddr, ip + 16, 4);
    out->srcPort = Be16(tcp);
    out->dstPort = Be16(tcp + 2);
    out->seq = Be32(tcp + 4);
    out->ack = Be32(tcp + 8);
    out->flags = tcp[13];
    out->headerLength = uint32_t(hdr);
    out->segmentLength = uint32_t(segLen);
    out->payload = uint32_t(segLen - hdr);
    return true;
}

bool ParseTcpSegment(const KX_PACKET_T* pkt, TcpSegment* out)
{
    if (!pkt)
        return false;
    return ParseTcpSegment(pkt->frame, pkt->length, pkt->networkLayer, pkt->layerCount, pkt->layerOffset, out);
}

tcp_type_t ClassifyTCPType(uint8_t flags)
{
    // The two upper bits are not used here. The tests below then rank the flags: SYN before FIN
    // before RST before ACK, so a FIN with ACK is a FIN and a reset with ACK is an RST.
    flags &= 0x3f;
    if (flags & 0x02)
        return (flags & 0x10) ? SYNACK : SYN;
    if (flags & 0x01)
        return FIN;
    if (flags & 0x04)
        return RST;
    if (flags & 0x10)
        return ACK;
    return TCP_NONE;
}

// Silence is in hundredths of a second: 120 seconds during setup, 240 once one side has closed,
// and the row's time-out in state 2, so 7200 gives 720000. Other states end at once. The limits in
// CExpiryIndex::Due must match these.
bool EndsAfterSilence(int state, uint32_t silence, int32_t timeoutSeconds)
{
    switch (state) {
    case 2: return silence > uint64_t(timeoutSeconds < 0 ? 0 : timeoutSeconds) * 100;
    case 1:
    case 5: return silence > 12000;
    case 3: return silence > 24000;
    default: return true;
    }
}

const char* TcpTypeName(int type)
{
    switch (type) {
    case SYN: return "SYN";
    case ACK: return "ACK";
    case SYNACK: return "SYNACK";
    case FIN: return "FIN";
    case RST: return "RST";
    case TCP_NONE: return "TCP_NONE";
    default: return "Unknown PDU type";
    }
}

int32_t StampDiff(uint64_t a, uint64_t b)
{
    // A stamp that is not later gives 0 rather than a huge unsigned difference. With microsecond
    // stamps the result stops growing after about 2147 seconds, and so does a conversation's
    // duration.
    if (a <= b)
        return 0;
    uint64_t d = a - b;
    return d > 2147483647u ? 2147483647 : int32_t(d);
}

// ---- summary counters ---------------------------------------------------------------------

void CAppflowSummTable::Percentages()
{
    uint32_t s = m_cur.setupSucc + m_cur.setupFail;
    // Cut to whole percent, so 2 of 3 is 66; with no outcomes yet it is 0 instead of a division by
    // zero. The product is made in 64 bits so that large counters do not overflow it.
    m_cur.setupPct = s ? uint32_t(uint64_t(m_cur.setupSucc) * 100 / s) : 0;
    uint32_t r = m_cur.releaseSucc + m_cur.releaseFail;
    m_cur.releasePct = r ? uint32_t(uint64_t(m_cur.releaseSucc) * 100 / r) : 0;
}

void CAppflowSummTable::IncSetupSucc()
{
    // The copy is taken before the change and each further count overwrites it, so only the latest
    // count can be undone.
    m_undo = m_cur;
    ++m_cur.setupSucc;
    Percentages();
}
void CAppflowSummTable::IncSetupFail()
{
    m_undo = m_cur;
    ++m_cur.setupFail;
    Percentages();
}
void CAppflowSummTable::IncReleaseSucc()
{
    m_undo = m_cur;
    ++m_cur.releaseSucc;
    Percentages();
}
void CAppflowSummTable::IncReleaseFail()
{
    m_undo = m_cur;
    ++m_cur.releaseFail;
    Percentages();
}

bool CAppflowSummTable::GetColumn(int column, KX_VARBIND_T* vb) const
{
    switch (column) {
    case 1: KXVarBindSetUInt(vb, KX_ASN_COUNTER32, m_cur.setupSucc); return true;
    case 2: KXVarBindSetUInt(vb, KX_ASN_COUNTER32, m_cur.setupFail); return true;
    case 3: KXVarBindSetInt(vb, KX_ASN_INTEGER, int32_t(m_cur.setupPct)); return true;
    case 4: KXVarBindSetUInt(vb, KX_ASN_COUNTER32, m_cur.releaseSucc); return true;
    case 5: KXVarBindSetUInt(vb, KX_ASN_COUNTER32, m_cur.releaseFail); return true;
    case 6: KXVarBindSetInt(vb, KX_ASN_INTEGER, int32_t(m_cur.releasePct)); return true;
    default: return false;
    }
}

// ---- keys -------------------------------------------------------------------------------------

bool operator<(const ConvKey& a, const ConvKey& b)
{
    // The fields compare in the order BuildIndex writes them, with address octets from the left.
    // GetNext walks depend on this: map order has to be the order of the names.
    if (a.history != b.history)
        return a.history < b.history;
    if (a.serverPort != b.serverPort)
        return a.serverPort < b.serverPort;
    if (int c = memcmp(a.serverAddr, b.serverAddr, 4))
        return c < 0;
    if (a.clientPort != b.clientPort)
        return a.clientPort < b.clientPort;
    return memcmp(a.clientAddr, b.clientAddr, 4) < 0;
}

bool operator<(const EndPoints& a, const EndPoints& b)
{
    if (a.lowPort != b.lowPort)
        return a.lowPort < b.lowPort;
    if (int c = memcmp(a.lowAddr, b.lowAddr, 4))
        return c < 0;
    if (a.highPort != b.highPort)
        return a.highPort < b.highPort;
    return memcmp(a.highAddr, b.highAddr, 4) < 0;
}

// ---- conversation -------------------------------------------------------------------------------

EndPoints CAppflowConversation::Order(uint32_t srcAddr, uint16_t srcPort, uint32_t dstAddr, uint16_t dstPort,
                                      bool* direction)
{
    int c = memcmp(&srcAddr, &dstAddr, 4);
    bool srcLow = c < 0 || (c == 0 && srcPort < dstPort);
    EndPoints e;
    memcpy(e.lowAddr, srcLow ? &srcAddr : &dstAddr, 4);
    memcpy(e.highAddr, srcLow ? &dstAddr : &srcAddr, 4);
    e.lowPort = srcLow ? srcPort : dstPort;
    e.highPort = srcLow ? dstPort : srcPort;
    if (direction)
        *direction = !srcLow;
    return e;
}

void CAppflowConversation::SetEndPoints(uint32_t srcAddr, uint16_t srcPort, uint32_t dstAddr, uint16_t dstPort)
{
    // The sender of the segment passed in becomes the client, and direction records which way the
    // client's segments go; ProcessPacket compares with it to tell the sides apart.
    m_ends = Order(srcAddr, srcPort, dstAddr, dstPort, &direction);
    clientAddr = srcAddr;
    clientPort = srcPort;
    serverAddr = dstAddr;
    serverPort = dstPort;
}

ConvKey CAppflowConversation::Key(uint32_t history) const
{
    ConvKey k;
    k.history = history;
    k.serverPort = serverPort;
    memcpy(k.serverAddr, &serverAddr, 4);
    k.clientPort = clientPort;
    memcpy(k.clientAddr, &clientAddr, 4);
    return k;
}

void CAppflowConversation::SetupSuccess(CAppflowSummTable* summ)
{
    // Several events can prove the setup complete, such as an acknowledged SYNACK or a FIN, so the
    // flag keeps the conversation from being counted more than once.
    if (setupCounted)
        return;
    setupCounted = true;
    if (summ)
        summ->IncSetupSucc();
}

bool CAppflowConversation::ProcessPacket(CAppflowSummTable* summ, uint64_t stamp, uint32_t time, int32_t frameLength,
                                         const TcpSegment& seg, bool dir)
{
    // out holds what the client sends and in what the server sends.
    FlowSide& s = dir == direction ? out : in;
    ++s.packets;
    if (frameLength > 0)
        s.octets += uint64_t(frameLength);
    // A segment that starts below the end of the previous one from this side counts as sent again:
    // after 1000 with 100 octets nextSeq is 1100, so a second 1000 counts.
    if (seg.seq < s.nextSeq)
        ++s.retransmissions;
    s.nextSeq = seg.seq + seg.payload;
    // The delay is the gap between two segments in a row from the same side, so the first one
    // gives no sample.
    if (s.seen) {
        int32_t d = StampDiff(stamp, s.lastStamp);
        s.delayLast = d;
        s.delayTotal += d;
        ++s.delayCount;
        s.delayAvg = int32_t(uint32_t(uint64_t(double(s.delayTotal) / double(s.delayCount))));
        if (s.delayBest == -1 || d < s.delayBest)
            s.delayBest = d;
        if (s.delayWorst == -1 || d > s.delayWorst)
            s.delayWorst = d;
    }
    s.seen = true;
    s.lastStamp = stamp;

    const tcp_type_t type = ClassifyTCPType(seg.flags);
    // False for a SYNACK, which belongs to the setup and neither asks nor answers anything. The
    // name hides the member art within this method.
    bool art = true;
    switch (type) {
    case SYN:
        // A repeated SYN keeps the first start, so the setup time and duration include the wait
        // for the retries.
        if (!started) {
            started = true;
            startStamp = stamp;
            startTime = time;
        }
        state = 5;
        duration = StampDiff(stamp, startStamp);
        break;
    case SYNACK:
        if (state == 5)
            state = 1;
        duration = StampDiff(stamp, startStamp);
        art = false;
        break;
    case FIN:
        if (state == 1 || state == 5) {
            state = 2;
            SetupSuccess(summ);
            // duration still has the value of the previous segment here, so the setup time does
            // not run on to the FIN itself.
            setupTime = duration;
        }
        duration = StampDiff(stamp, startStamp);
        break;
    case RST:
        duration = StampDiff(stamp, startStamp);
        // A reset before the setup is complete is a failed setup, and any later one a failed
        // release. One outcome is counted, then the conversation ends without looking at
        // acknowledgements.
        if (summ) {
            if (state == 1 || state == 5)
                summ->IncSetupFail();
            else
                summ->IncReleaseFail();
        }
        state = 6;
        endTime = time;
        return false;
    default:
        duration = StampDiff(stamp, startStamp);
        break;
    }
    // An opening SYN acknowledges nothing. For the rest the acknowledgements come first, because
    // they may set state 3, after which no more response times are taken.
    if (type != SYN) {
        RemoveFromAckList(dir, seg.ack, stamp, summ);
        if (art && state != 3)
            UpdateART(dir, type, seg.seq, seg.ack, seg.payload, stamp);
    }

    // -1 means the closing of both sides has not been acknowledged yet. RemoveFromAckList may just
    // have set the time, and then this segment is the last one.
    if (teardownTime == -1) {
        // A SYN takes one sequence number without carrying data: a SYN at 1000 is acknowledged by
        // 1001, while 100 octets at 1001 are acknowledged by 1101.
        uint32_t expected = (type == SYN || type == SYNACK || type == FIN) ? seg.seq + 1 : seg.seq + seg.payload;
        // When the other side's FIN also acknowledges the first one, state is already 3 here, so
        // the teardown time keeps running from the first FIN.
        if (type == FIN && state != 3)
            teardownStartStamp = stamp;
        // Lists are indexed by the direction the acknowledgement will come from, the opposite of
        // the segment's own. At the bound the oldest entry is dropped, so its acknowledgement will
        // give no time.
        std::list<OUTSTANDING_ACK_T>& waiting = outstanding[!dir];
        if (waiting.size() >= kMaxOutstanding)
            waiting.pop_front();
        waiting.push_back({!dir, expected, type, stamp});
        return true;
    }
    if (state == 1 || state == 5)
        SetupSuccess(summ);
    // This has to stay the last count of the segment, since the summary can undo only one.
    if (summ)
        summ->IncReleaseSucc();
    state = 4;
    endTime = time;
    return false;
}

void CAppflowConversation::RemoveFromAckList(bool ackDirection, uint32_t ack, uint64_t stamp,
                                             CAppflowSummTable* summ)
{
    bool chosen = false;
    OUTSTANDING_ACK_T best{};
    std::list<OUTSTANDING_ACK_T>& waiting = outstanding[ackDirection];
    for (auto it = waiting.begin(); it != waiting.end();) {
        // An acknowledgement covers everything up to its number, so each entry at or below it is
        // taken off the list and has its effect on the state, but only one gives a time.
        if (it->expectedAck > ack) {
            ++it;
            continue;
        }
        switch (it->type) {
        case SYNACK:
            // ProcessPacket has already brought duration up to this segment, so the setup time
            // runs from the first SYN to the acknowledgement of the SYNACK.
            setupTime = duration;
            if (state == 1) {
                state = 2;
                SetupSuccess(summ);
            }
            break;
        case FIN:
            // a FIN sent again by the side that closed first is not the
            // other side's FIN
            if (state == 3 && firstFinFrom != int(!ackDirection)) {
                teardownTime = StampDiff(stamp, teardownStartStamp);
            } else if (state != 3) {
                // The first acknowledged FIN moves to state 3 and notes who sent it. Only a FIN
                // from the other side then sets the teardown time, which makes ProcessPacket end
                // the conversation.
                state = 3;
                firstFinFrom = int(!ackDirection);
            }
            break;
        case ACK:
            // An acknowledged ordinary segment shows that the connection works, even if the SYNACK
            // itself was not seen.
            if (state == 1 || state == 5) {
                state = 2;
                SetupSuccess(summ);
                setupTime = duration;
            }
            break;
        default:
            break;
        }
        // The sample is taken from the highest number covered: with 1101 and 1201 waiting, an ack
        // of 1201 removes both and times the second. Between equal numbers the later sending
        // counts.
        if (!chosen || it->expectedAck > best.expectedAck ||
            (it->expectedAck == best.expectedAck && it->stamp > best.stamp)) {
            best = *it;
            chosen = true;
        }
        it = waiting.erase(it);
    }
    if (!chosen)
        return;
    // The time belongs to the side whose segment was acknowledged, not to the one acknowledging
    // it.
    FlowSide& s = ackDirection == direction ? in : out;
    Sample(StampDiff(stamp, best.stamp), s.netLast, s.netAvg, s.netBest, s.netWorst, s.netTotal, s.netCount);
}

void CAppflowConversation::CalcART(uint64_t stamp)
{
    // The response time is kept with the side that asked, so the server's answers to client
    // requests are timed in out.
    FlowSide& s = art.requester == direction ? out : in;
    Sample(StampDiff(stamp, art.requestStamp), s.appLast, s.appAvg, s.appBest, s.appWorst, s.appTotal, s.appCount);
    ++s.transactions;
}

void CAppflowConversation::UpdateART(bool dir, tcp_type_t type, uint32_t seq, uint32_t ack, uint64_t payload,
                                     uint64_t stamp)
{
    // Opens a request from the side that sent this segment. expectedAck is the end of its data,
    // and responderSeq is where the reply should begin.
    auto start = [&] {
        hasArt = true;
        art.requester = dir;
        art.state = 1;
        art.expectedAck = uint32_t(seq + payload);
        art.requestStamp = stamp;
        art.responderSeq = ack;
    };
    if (!hasArt) {
        if (payload > 0)
            start();
        return;
    }
    if (type == FIN) {
        // A FIN from either side closes the open request as a reply would, but starts no new one.
        if (art.state != 6)
            CalcART(stamp);
        return;
    }
    if (dir == art.requester) {
        // More data from the requester lengthens the request without renewing its stamp: with
        // segments at 0 and 5 ms and a reply at 30 ms, the response time is 30 ms.
        if (payload > 0) {
            if (art.state != 6)
                art.expectedAck = uint32_t(seq + payload);
        } else if (ack > art.responderSeq) {
            // the requester acknowledged reply data that never passed here
            art.requester = !art.requester;
            // In state 6 no response time is taken. Data from the side that is not the requester
            // opens a new request and ends this state.
            art.state = 6;
            (art.requester == direction ? out : in).invalid += 2;
        } else {
            art.expectedAck = seq;
        }
        return;
    }
    if (payload > 0) {
        if (art.state != 6)
            CalcART(stamp);
        // The reply is itself treated as a request in the other direction. Its further segments
        // then come from the requester, so a long reply gives one sample and not one for each
        // segment.
        start();
        return;
    }
    if (art.state != 6) {
        // An acknowledgement beyond the known end of the request covers data that was not seen
        // here, so the request cannot be timed and counts as invalid.
        if (ack > art.expectedAck) {
            ++(art.requester == direction ? out : in).invalid;
            art.state = 6;
        } else {
            art.responderSeq = seq;
        }
    }
}

void CAppflowConversation::TimeOut(CAppflowSummTable* summ, uint32_t now)
{
    if (state == 1 || state == 5) {
        if (summ)
            summ->IncSetupFail();
        // A SYN that got no answer keeps state 5, so it can be told from a setup that broke off
        // after the SYNACK, which becomes 7.
        if (state == 1)
            state = 7;
    } else {
        if (summ)
            summ->IncReleaseFail();
        state = 7;
    }
    // The end is the time of this run, not of the last segment; it also becomes the first part of
    // the history key.
    endTime = now;
}

// ---- columns ------------------------------------------------------------------------------------

namespace {

// The caller keeps k within 0 to 16, as any higher value would be answered as the invalid count.
void SetSide(const FlowSide& s, int k, KX_VARBIND_T* vb)
{
    // k: 0..16 in the order of the 17 per-direction columns
    const int32_t times[12] = {s.netLast, s.netAvg, s.netBest, s.netWorst, s.appLast, s.appAvg,
                               s.appBest, s.appWorst, s.delayLast, s.delayAvg, s.delayBest, s.delayWorst};
    if (k < 12)
        KXVarBindSetInt(vb, KX_ASN_INTEGER, times[k]);
    else if (k == 12)
        KXVarBindSetCounter64(vb, s.octets);
    else if (k == 13)
        KXVarBindSetCounter64(vb, s.packets);
    else if (k == 14)
        KXVarBindSetUInt(vb, KX_ASN_COUNTER32, s.retransmissions);
    else if (k == 15)
        KXVarBindSetUInt(vb, KX_ASN_COUNTER32, s.transactions);
    else
        KXVarBindSetUInt(vb, KX_ASN_COUNTER32, s.invalid);
}

}  // namespace

bool CAppflowConversation::GetColumn(int column, bool history, KX_VARBIND_T* vb) const
{
    // the history table has duration and end time where the live one has duration
    int c = column;
    if (history) {
        if (c == 8) {
            KXVarBindSetInt(vb, KX_ASN_INTEGER, duration);
            return true;
        }
        if (c == 9) {
            KXVarBindSetUInt(vb, KX_ASN_TIMETICKS, endTime);
            return true;
        }
        // Past the extra column the two tables agree again: history column 10 is live column 9,
        // the setup time, and history column 45 is live column 44.
        if (c > 9)
            --c;
    }
    switch (c) {
    case 1: KXVarBindSetUInt(vb, KX_ASN_IPADDRESS, clientAddr); return true;
    case 2: KXVarBindSetInt(vb, KX_ASN_INTEGER, clientPort); return true;
    case 3: KXVarBindSetUInt(vb, KX_ASN_IPADDRESS, serverAddr); return true;
    case 4: KXVarBindSetInt(vb, KX_ASN_INTEGER, serverPort); return true;
    case 5: KXVarBindSetOctets(vb, KX_ASN_OCTETSTRING, protocol.data(), int(protocol.size())); return true;
    case 6: KXVarBindSetInt(vb, KX_ASN_INTEGER, state); return true;
    case 7: KXVarBindSetUInt(vb, KX_ASN_TIMETICKS, startTime); return true;
    case 8: KXVarBindSetInt(vb, KX_ASN_INTEGER, duration); return true;
    case 9: KXVarBindSetInt(vb, KX_ASN_INTEGER, setupTime); return true;
    case 10: KXVarBindSetInt(vb, KX_ASN_INTEGER, teardownTime); return true;
    default: break;
    }
    // Two blocks of 17 columns, first the server's side and then the client's.
    if (c >= 11 && c <= 27) {
        SetSide(in, c - 11, vb);
        return true;
    }
    if (c >= 28 && c <= 44) {
        SetSide(out, c - 28, vb);
        return true;
    }
    return false;
}

bool CAppflowConversation::MetricValue(int metric, uint64_t* value) const
{
    // Sign extension keeps a time of -1 at -1 when the value is read as signed 64 bits; without
    // it, it would look like 4294967295.
    auto sx = [](int32_t v) { return uint64_t(int64_t(v)); };
    switch (metric) {
    case 5: *value = sx(duration); return true;
    case 6: *value = sx(setupTime); return true;
    case 7: *value = sx(teardownTime); return true;
    case 8: *value = sx(in.netLast); return true;
    case 9: *value = sx(in.netAvg); return true;
    case 10: *value = sx(in.appLast); return true;
    case 11: *value = sx(in.appAvg); return true;
    case 12: *value = sx(in.delayLast); return true;
    case 13: *value = sx(in.delayAvg); return true;
    case 14: *value = in.retransmissions; return true;
    case 15: *value = sx(out.netLast); return true;
    case 16: *value = sx(out.netAvg); return true;
    case 17: *value = sx(out.appLast); return true;
    case 18: *value = sx(out.appAvg); return true;
    case 19: *value = sx(out.delayLast); return true;
    case 20: *value = sx(out.delayAvg); return true;
    case 21: *value = out.retransmissions; return true;
    default: return false;
    }
}

// ---- time-outs ------------------------------------------------------------------------------------

namespace {

// The silence limits of EndsAfterSilence, by class.
int ExpiryClass(int state)
{
    switch (state) {
    case 1:
    case 5: return 1;
    case 3: return 2;
    case 2: return 3;
    default: return 0;
    }
}

}  // namespace

void CExpiryIndex::Add(CAppflowConversation* c)
{
    // The old entry goes first, since it is filed under the earlier time and perhaps another
    // class. The stored iterator lets Remove erase it without a search.
    Remove(c);
    c->expiryClass = ExpiryClass(c->state);
    c->expiry = m_byClass[c->expiryClass].emplace(c->lastSegmentTime, c);
}

void CExpiryIndex::Remove(CAppflowConversation* c)
{
    // The stored class is used rather than one worked out from the state, because TimeOut changes
    // the state while the entry is still filed under the old one.
    if (c->expiryClass >= 0)
        m_byClass[c->expiryClass].erase(c->expiry);
    c->expiryClass = -1;
}

size_t CExpiryIndex::Size() const
{
    size_t n = 0;
    for (const auto& idx : m_byClass)
        n += idx.size();
    return n;
}

std::vector<CAppflowConversation*> CExpiryIndex::Due(uint32_t now, int32_t timeoutSeconds, size_t max)
{
    // Silence is now minus the last segment time in 32 bits, so the
    // conversations still within a limit L are those whose time lies in the
    // circular range [now - L, now]; the rest, at most two runs of each
    // index, end: those stamped after now (before the clock wrapped) first.
    std::vector<CAppflowConversation*> due;
    const uint64_t t = uint64_t(timeoutSeconds < 0 ? 0 : timeoutSeconds);
    const uint64_t limits[4] = {0, 12000, 24000, t * 100};
    const int first = m_first;
    // Each call begins with the next class, so a class that fills the batch every time cannot keep
    // the others from ending.
    m_first = (m_first + 1) % 4;
    for (int k = 0; k < 4 && due.size() < max; ++k) {
        const int cls = (first + k) % 4;
        auto& idx = m_byClass[cls];
        auto take = [&](auto from, auto to) {
            for (; from != to && due.size() < max; ++from)
                due.push_back(from->second);
        };
        if (cls == 0) {
            take(idx.begin(), idx.end());
            continue;
        }
        // Silence is a 32-bit number and cannot exceed such a limit, so nothing in this class is
        // due. A time-out of 42949673 seconds already gives 4294967300.
        if (limits[cls] >= 0xffffffffull)
            continue;
        const uint32_t lo = now - uint32_t(limits[cls]);
        // With now 50000 and limit 12000, lo is 38000: times above 50000 or below 38000 are due,
        // and 38000 itself is not, as the limit must be exceeded. With now 5000, lo wraps to
        // 4294960296 and the times between the two are due.
        if (lo <= now) {
            take(idx.upper_bound(now), idx.end());
            take(idx.begin(), idx.lower_bound(lo));
        } else {
            take(idx.upper_bound(now), idx.lower_bound(lo));
        }
    }
    // The conversations are still filed in the index; the caller must end and remove them, or a
    // later call will return them again.
    return due;
}

}  // namespace teappflow
