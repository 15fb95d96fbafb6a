/*
 * Watches the traffic between the host and each remote address and reports those whose pattern
 * looks like a scan. OnPacket adds up SYN, FIN, flagless, reset and unreachable counts in the
 * CHostProps of the remote host, creating it on first sight. On the timer, each instance's Tick
 * drops idle hosts and, when the period is over, has Evaluate judge the rest and start new counts.
 * Quiet periods go into a ring per host that later periods are compared with.
 */
#include "portscan.h"

#include "packet.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace security {

namespace {

const KX_NETIF_FILTER_T kIpFilter = {{{0x01000001, 0}, {0x800, 0}}, 2, 2};

constexpr uint64_t kFirstLimit = 50;     // while fewer than ten periods are recorded
constexpr uint64_t kHistoryFloor = 20;   // below this nothing is tested against the history

struct Stats {
    double mean, dev;
};

// The divisor sets the kind of deviation: Evaluate passes 10 for the TCP counts and 9 for
// unreachable replies, which gives a slightly larger deviation and so a higher limit.
Stats Of(const uint32_t (&ring)[CHostProps::kRing], double devDivisor)
{
    uint32_t sum = 0;   // 32-bit, as the samples are
    for (uint32_t x : ring)
        sum += x;
    const double m = double(sum) / 10.0;
    double v = 0;
    for (uint32_t x : ring)
        v += (double(x) - m) * (double(x) - m);
    return {m, std::sqrt(v / devDivisor)};
}

bool Above(uint64_t value, const Stats& s)
{
    // Strictly above: after ten samples of 30 the deviation is 0, so 30 passes as normal and 31
    // doesn't.
    return double(value) > s.mean + 2 * s.dev;
}

}  // namespace

// ---- host properties -------------------------------------------------------------------------

void CHostProps::Reset()
{
    // Clears one period's data only. The ring, samples and seq stay, as they describe the host
    // over its whole stay in the map.
    for (uint64_t& c : count)
        c = 0;
    packets = 0;
    idle = false;
    m_havePort = false;
    m_lowest = m_highest = 0;
}

void CHostProps::AddSample()
{
    // The caller raises samples first. It starts at 1, so the first sample goes to slot 1 and the
    // tenth, with samples at 11, to slot 0; from then on the ring is full and the oldest slot is
    // overwritten.
    const uint32_t slot = (samples - 1) % kRing;
    for (int k = 0; k < KINDS; ++k)
        ring[k][slot] = uint32_t(count[k]);
}

void CHostProps::SeePort(uint16_t port)
{
    // The first port sets both ends; starting from 0 would make a single high port look like a
    // wide range.
    if (!m_havePort) {
        m_havePort = true;
        m_lowest = m_highest = port;
        return;
    }
    if (port < m_lowest)
        m_lowest = port;
    if (port > m_highest)
        m_highest = port;
}

// ---- instance --------------------------------------------------------------------------------

uint32_t CPortScanInstance::Period() const
{
    return Params().param1 <= 0 ? 10 : uint32_t(Params().param1);
}

uint32_t CPortScanInstance::CleanPeriod() const
{
    return Params().param2 <= 0 ? 60 : uint32_t(Params().param2);
}

// Finds the host or adds it, so the result is never null. The pointer survives rehashing but not
// removal of the host, so it should be used only while the detector's lock is held.
CHostProps* CPortScanInstance::Host(uint32_t address)
{
    auto it = m_hosts.find(address);
    if (it != m_hosts.end())
        return &it->second;
    // Making room before the insertion keeps the map at kMaxHosts or fewer.
    if (m_hosts.size() >= kMaxHosts)
        Evict();
    else if (m_hosts.bucket_count() < 2 * kMaxHosts && m_hosts.size() + 1 > m_hosts.bucket_count() / 2)
        m_hosts.reserve(std::min(2 * kMaxHosts, 4 * m_hosts.size() + 64));   // short chains, few rehashes
    CHostProps& h = m_hosts[address];
    // A fresh seq for each insertion lets Evict tell a host that was dropped and came back from
    // its earlier stay.
    h.seq = m_nextSeq++;
    m_arrivals.emplace_back(h.seq, address);
    return &h;
}

// Each host in the map has one queue entry with its current seq. If a host came with seq 0, was
// cleaned up and returned with seq 5, its old entry no longer matches and is skipped, so it keeps
// the place of its second arrival.
void CPortScanInstance::Evict()
{
    while (!m_arrivals.empty()) {
        const auto [seq, address] = m_arrivals.front();
        m_arrivals.pop_front();
        auto it = m_hosts.find(address);
        if (it != m_hosts.end() && it->second.seq == seq) {
            m_hosts.erase(it);
            return;
        }
    }
}

void CPortScanInstance::Tick(std::vector<std::string>* out)
{
    // With the default of 60, sixty calls count and the next one cleans. Cleaning comes before
    // evaluation, so it works on the idle marks of earlier evaluations.
    if (CleanPeriod() > m_cleanTicks) {
        ++m_cleanTicks;
    } else {
        UpdateClean();
        m_cleanTicks = 0;
    }
    // This comparison runs the other way from the one above: with a period of 10 the counter
    // climbs to 11 and the twelfth call evaluates.
    if (Period() < m_ticks) {
        Evaluate(out);
        m_ticks = 0;
    } else {
        ++m_ticks;
    }
}

void CPortScanInstance::UpdateClean()
{
    // Removes the hosts that had no packets in the last evaluation; erase returns the next
    // iterator, so the loop must not advance again.
    for (auto it = m_hosts.begin(); it != m_hosts.end();)
        it = it->second.idle ? m_hosts.erase(it) : std::next(it);
    // Evict alone would let stale entries pile up while the map stays below its limit. The queue
    // is rebuilt from the live hosts, sorted by seq because the map has no order of its own.
    if (m_arrivals.size() > 2 * m_hosts.size() + 1024) {
        std::vector<std::pair<uint64_t, uint64_t>> live;
        live.reserve(m_hosts.size());
        for (const auto& [address, h] : m_hosts)
            live.emplace_back(h.seq, address);
        std::sort(live.begin(), live.end());
        m_arrivals.assign(live.begin(), live.end());
    }
}

void CPortScanInstance::Evaluate(std::vector<std::string>* out)
{
    char addr[20], msg[96];
    // Sorted so that messages come out by address value and not in hash order.
    std::vector<uint64_t> order;
    order.reserve(m_hosts.size());
    for (const auto& entry : m_hosts)
        order.push_back(entry.first);
    std::sort(order.begin(), order.end());
    for (uint64_t address : order) {
        CHostProps& h = m_hosts.find(address)->second;
        if (h.packets == 0) {
            // A host with no packets adds no sample, so silence doesn't lower its baseline; the
            // mark lets UpdateClean drop it.
            h.idle = true;
            continue;
        }
        bool raised = false;
        auto raise = [&](const char* type) {
            snprintf(msg, sizeof msg, "Portscan; Type: %s; from %s", type,
                     DottedAddress(uint32_t(address), addr, sizeof addr));
            out->push_back(msg);
            raised = true;
        };
        bool udp = false;
        // The spread between the lowest and highest local TCP port must be at least 6. A host
        // below that isn't tested, but its period still counts as quiet.
        if (h.PortRange() > 5) {
            const uint64_t* c = h.count;
            if (h.samples <= 10) {
                // Resets are the first condition, being what closed ports answer with. The first
                // probe type over the limit names the scan, so at most one TCP type is raised per
                // period: 60 resets with 60 SYN and 60 FIN give only SYN.
                if (c[CHostProps::RST] > kFirstLimit) {
                    if (c[CHostProps::SYN] > kFirstLimit)
                        raise("SYN");
                    else if (c[CHostProps::FIN] > kFirstLimit)
                        raise("FIN");
                    else if (c[CHostProps::NUL] > kFirstLimit)
                        raise("NULL Stealth");
                }
                udp = c[CHostProps::UNREACH] > kFirstLimit;
            } else {
                // The floor keeps small numbers out of the comparison: against a ring of zeros,
                // even one reset would be above.
                if (c[CHostProps::RST] > kHistoryFloor) {
                    if (Above(c[CHostProps::RST], Of(h.ring[CHostProps::RST], 10.0))) {
                        if (Above(c[CHostProps::SYN], Of(h.ring[CHostProps::SYN], 10.0)))
                            raise("SYN");
                        else if (Above(c[CHostProps::FIN], Of(h.ring[CHostProps::FIN], 10.0)))
                            raise("FIN");
                        else if (Above(c[CHostProps::NUL], Of(h.ring[CHostProps::NUL], 10.0)))
                            raise("NULL Stealth");
                    }
                }
                udp = c[CHostProps::UNREACH] > kHistoryFloor &&
                      Above(c[CHostProps::UNREACH], Of(h.ring[CHostProps::UNREACH], 9.0));
            }
        }
        if (udp) {
            raise("UDP");
            h.Reset();
            continue;
        }
        // Reported periods are left out of the ring, so a long scan doesn't become the host's
        // normal level.
        if (!raised) {
            ++h.samples;
            h.AddSample();
        }
        h.Reset();
    }
}

// ---- detector --------------------------------------------------------------------------------

CPortScan::CPortScan() : IPacketDetector(DETECTOR_PORTSCAN, kIpFilter) {}

CPortScan::~CPortScan()
{
    OnStop();
}

IDetector* CPortScan::Create()
{
    return new CPortScan();
}

CInstance* CPortScan::CreateInstance(CSecurityControlRow* row, CSecurityParamRow* param)
{
    return new CPortScanInstance(row, param);
}

void CPortScan::OnStart()
{
    StartTimer("portscan", 176);
}

void CPortScan::OnStop()
{
    StopTimer();
}

void CPortScan::OnPacket(const KX_PACKET_T* pkt)
{
    const uint32_t type = GetPacketType(pkt);
    // Also turns away a null packet, whose type is PKT_NONE, before pkt is read below.
    if (type != PKT_ICMP && type != PKT_TCP && type != PKT_UDP)
        return;
    const bool incoming = IsIncoming(pkt);
    // Whatever isn't addressed to the interface counts as outgoing, with its destination as the
    // remote host.
    const uint32_t remote = incoming ? GetIPSourceAddress(pkt) : GetIPDestAddress(pkt);
    const bool tcp = type == PKT_TCP;
    // The port on the near side: the destination of an incoming segment, the source of any other.
    const uint16_t port = !tcp ? 0 : incoming ? GetTCPDestPort(pkt) : GetTCPSourcePort(pkt);
    const uint8_t flags = tcp ? GetTCPFlags(pkt) : 0;
    const int icmpType = !incoming && type == PKT_ICMP ? GetICMPType(pkt) : -1;
    const int ifIndex = pkt->netif ? int(pkt->netif->ifIndex) : -1;
    Lock g(m_mutex);
    for (CInstance* i : m_active) {
        if (i->IfIndex() != ifIndex)
            continue;
        CHostProps* h = static_cast<CPortScanInstance*>(i)->Host(remote);
        ++h->packets;
        if (tcp)
            h->SeePort(port);
        if (!incoming) {
            // Type 3 is destination unreachable; its code isn't looked at.
            if (tcp && (flags & TCP_RST))
                ++h->count[CHostProps::RST];
            else if (icmpType == 3)
                ++h->count[CHostProps::UNREACH];
        } else if (tcp) {
            // SYN is tested first, so a segment with both SYN and FIN, or SYN and ACK, counts once
            // as SYN.
            if (flags & TCP_SYN)
                ++h->count[CHostProps::SYN];
            else if (flags & TCP_FIN)
                ++h->count[CHostProps::FIN];
            else if (flags == 0)
                ++h->count[CHostProps::NUL];
        }
    }
}

void CPortScan::Tick(std::vector<Intrusion>* found)
{
    std::vector<std::string> messages;
    for (CInstance* i : m_active) {
        messages.clear();
        static_cast<CPortScanInstance*>(i)->Tick(&messages);
        for (std::string& m : messages)
            found->push_back(i->Found(m_detectorIndex, std::move(m)));
    }
}

}  // namespace security
