/*
 * Estimates half-open connections per local TCP port and reports ports with too many. OnPacket
 * passes port, flags and time to the active instances on the packet's interface, which raise the
 * port's open count on an incoming SYN and lower it on an incoming ACK or outgoing reset. On the
 * timer, each instance's Tick runs Evaluate once per period, which reports, zeroes the counts and
 * forgets stale ports. A bit map marks the ports in use, so the large table is never scanned
 * whole.
 */
#include "synflood.h"

#include "packet.h"

#include <cstdio>

namespace security {

namespace {

const KX_NETIF_FILTER_T kTcpFilter = {{{0x01000001, 0}, {0x800, 0}, {6, 0}}, 3, 2};

// An entry unchanged for this long (hundredths of a second) is forgotten.
constexpr uint32_t kIdleTicks = 6000;

}  // namespace

uint32_t CSYNFloodInstance::Period() const
{
    return Params().param1 < 1 ? 10 : uint32_t(Params().param1);
}

uint32_t CSYNFloodInstance::Threshold() const
{
    return Params().param2 == 0 ? 20 : uint32_t(Params().param2);
}

const SYNFLOOD_STATS_T* CSYNFloodInstance::Port(uint16_t port) const
{
    return Has(port) ? &m_stats[port] : nullptr;
}

void CSYNFloodInstance::OnPacket(bool outgoing, uint16_t port, uint8_t flags, uint32_t now)
{
    if (outgoing) {
        // An outgoing reset refuses a connection, so it cancels one SYN. The test for open above 0
        // keeps the unsigned count from wrapping, and outgoing packets never create an entry.
        if (Has(port) && (flags & TCP_RST) && m_stats[port].open > 0) {
            --m_stats[port].open;
            m_stats[port].stamp = now;
        }
        return;
    }
    if (!Has(port)) {
        // The table for all ports is allocated on the first incoming packet, so an instance
        // without traffic does without it.
        if (!m_stats)
            m_stats = std::make_unique<SYNFLOOD_STATS_T[]>(65536);
        m_stats[port] = SYNFLOOD_STATS_T{0, 0};
        // One bit per port: port 443 is bit 59 of word 6, as 6 * 64 + 59 = 443.
        m_present[port >> 6] |= uint64_t(1) << (port & 63);
        ++m_count;
    }
    SYNFLOOD_STATS_T& s = m_stats[port];
    // SYN wins over ACK, so a segment with both raises the count.
    if (flags & TCP_SYN) {
        ++s.open;
        s.stamp = now;
    } else if ((flags & TCP_ACK) && s.open > 0) {
        --s.open;
        s.stamp = now;
    }
}

bool CSYNFloodInstance::Tick(uint32_t now, std::vector<std::string>* out)
{
    // With the default of 10, ten calls count and the eleventh evaluates.
    if (Period() > m_ticks) {
        ++m_ticks;
        return false;
    }
    Evaluate(now, out);
    m_ticks = 0;
    return true;
}

void CSYNFloodInstance::Evaluate(uint32_t now, std::vector<std::string>* out)
{
    const uint32_t threshold = Threshold();
    for (size_t w = 0; w < 65536 / 64; ++w) {
        // Walks the set bits of a copy, clearing the lowest each time, so removing a port from
        // m_present below doesn't disturb the loop.
        for (uint64_t bits = m_present[w]; bits; bits &= bits - 1) {
            const uint16_t port = uint16_t(w * 64 + size_t(__builtin_ctzll(bits)));
            SYNFLOOD_STATS_T& s = m_stats[port];
            if (s.open > threshold) {
                char msg[64];
                snprintf(msg, sizeof msg, "SYN flood; on port %u", unsigned(port));
                out->push_back(msg);
            }
            // Counts start afresh each period; handshakes left open are not carried over.
            s.open = 0;
            // Unsigned subtraction stays right when the uptime wraps: a stamp of 0xFFFFFF00 and a
            // now of 0x100 give 512.
            if (now - s.stamp > kIdleTicks) {
                m_present[w] &= ~(uint64_t(1) << (port & 63));
                --m_count;
            }
        }
    }
}

CSYNFlood::CSYNFlood() : IPacketDetector(DETECTOR_SYNFLOOD, kTcpFilter) {}

CSYNFlood::~CSYNFlood()
{
    OnStop();
}

IDetector* CSYNFlood::Create()
{
    return new CSYNFlood();
}

CInstance* CSYNFlood::CreateInstance(CSecurityControlRow* row, CSecurityParamRow* param)
{
    return new CSYNFloodInstance(row, param);
}

void CSYNFlood::OnStart()
{
    StartTimer("synflood", 182);
}

void CSYNFlood::OnStop()
{
    StopTimer();
}

void CSYNFlood::OnPacket(const KX_PACKET_T* pkt)
{
    if (GetPacketType(pkt) != PKT_TCP)
        return;
    const bool outgoing = IsOutgoing(pkt);
    // Picks the local port in both directions, so a reset lowers the same entry its SYN raised.
    const uint16_t port = outgoing ? GetTCPSourcePort(pkt) : GetTCPDestPort(pkt);
    const uint8_t flags = GetTCPFlags(pkt);
    const uint32_t now = KXGetSysUpTime();
    const int ifIndex = pkt->netif ? int(pkt->netif->ifIndex) : -1;
    Lock g(m_mutex);
    for (CInstance* i : m_active)
        if (i->IfIndex() == ifIndex)
            static_cast<CSYNFloodInstance*>(i)->OnPacket(outgoing, port, flags, now);
}

void CSYNFlood::Tick(std::vector<Intrusion>* found)
{
    const uint32_t now = KXGetSysUpTime();
    std::vector<std::string> messages;
    for (CInstance* i : m_active) {
        messages.clear();
        static_cast<CSYNFloodInstance*>(i)->Tick(now, &messages);
        for (std::string& m : messages)
            found->push_back(i->Found(m_detectorIndex, std::move(m)));
    }
}

}  // namespace security
