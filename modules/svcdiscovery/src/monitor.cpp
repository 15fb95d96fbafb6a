// The packet monitor of a collecting row: follows connections until they
// are established, counts them per service in discovery windows, and reports
// discovered services with each later client, and their expiry.
#include "svcdisc.h"

#include <algorithm>
#include <cstring>
#include <memory>

namespace tesvcdiscovery {

namespace {

const uint32_t kPendingAge = 12000;   // ticks a half-open connection is kept
const uint32_t kTimerPeriod = 12000;

uint16_t Get16(const unsigned char* p)
{
    return uint16_t(p[0] << 8 | p[1]);
}

}  // namespace

// ---- connections ---------------------------------------------------------------------------------

bool CSdSvcConn::Create(const KX_PACKET_T* pkt)
{
    if (!pkt || !pkt->frame || pkt->networkLayer < 0 || pkt->networkLayer >= KX_PACKET_MAX_LAYERS)
        return false;
    // reads stay inside the captured octets; the datagram's own length is
    // judged against the frame on the wire (a file's snap length cuts frames)
    const int64_t len = pkt->length;
    const int64_t wire = std::max<int64_t>(pkt->wireLength, len);
    const int64_t off = pkt->layerOffset[pkt->networkLayer];
    if (off < 0 || off + 20 > len)
        return false;
    const unsigned char* ip = pkt->frame + off;
    if ((ip[0] >> 4) != 4)
        return false;
    const int ihl = (ip[0] & 0x0f) * 4;
    const int total = Get16(ip + 2);
    if (ihl < 20 || total < ihl || off + total > wire)
        return false;
    // ports exist only in the first fragment
    if (((ip[6] & 0x1f) << 8 | ip[7]) != 0)
        return false;
    protocol = ip[9];
    const unsigned char* th = ip + ihl;
    const int room = total - ihl;
    const int64_t captured = std::min<int64_t>(room, len - off - ihl);
    int header;
    if (protocol == 6) {
        if (captured < 20)
            return false;
        header = (th[12] >> 4) * 4;
        if (header < 20 || header > captured)
            return false;
        flags = th[13] & 0x3f;
    } else if (protocol == 17) {
        if (captured < 8)
            return false;
        header = 8;
        flags = 0;
    } else {
        return false;
    }
    payload = room - header;
    time = pkt->time;
    replySeen = false;
    uint32_t src, dst;
    memcpy(&src, ip + 12, 4);
    memcpy(&dst, ip + 16, 4);
    const uint16_t sport = Get16(th), dport = Get16(th + 2);
    int c = memcmp(ip + 12, ip + 16, 4);
    direction = c > 0 || (c == 0 && sport >= dport);
    low = direction ? dst : src;
    high = direction ? src : dst;
    lowPort = direction ? dport : sport;
    highPort = direction ? sport : dport;
    return true;
}

void CSdSvcConn::Update(const CSdSvcConn& other)
{
    time = other.time;
    if (protocol == 6)
        flags = other.flags;
    else if (other.direction != direction)
        replySeen = true;
    payload = other.payload;
}

bool CSdSvcConn::IsConnStart() const
{
    return protocol == 6 ? (flags & 0x02) != 0 : !replySeen;
}

bool CSdSvcConn::IsConnEstablished() const
{
    if (protocol != 6)
        return replySeen;
    return (flags & 0x10) && !(flags & 0x02) && payload > 0;
}

// ---- candidates ----------------------------------------------------------------------------------

uint32_t CSdSvcMonElem::Reference(uint32_t t) const
{
    if (!samples.empty())
        return samples.front();
    if (!times.empty())
        return times.front();
    return t;
}

// Sample windows are consecutive periods of one window from the first
// sample's start: -1 the window already gave its sample, 1 a whole window
// passed without one (start over), 0 count it.
int CSdSvcMonElem::InExpectedWindow(uint32_t t, uint32_t window) const
{
    const uint64_t d = uint32_t(t - Reference(t));
    const uint64_t n = samples.size();
    if (d < uint64_t(window) * n)
        return -1;
    if (d > uint64_t(window) * (n + 1))
        return 1;
    return 0;
}

// ---- rows sharing an interface -------------------------------------------------------------------

namespace {

std::unordered_map<int, std::unique_ptr<CSdIfDispatch>>& Dispatchers()
{
    static std::unordered_map<int, std::unique_ptr<CSdIfDispatch>> all;
    return all;
}

}  // namespace

CSdIfDispatch::~CSdIfDispatch()
{
    if (m_pktId)
        KXNetifDeregister(m_pktId);
}

void CSdIfDispatch::Add(CSdSvcMonitor* m)
{
    ListFor(m->AddressKey()).push_back(Member{m, m_nextSeq++});
    ++m_members;
}

void CSdIfDispatch::Remove(CSdSvcMonitor* m)
{
    const uint32_t key = m->AddressKey();
    auto at = m_byAddr.find(key);
    Members& list = key == 0 ? m_any : at != m_byAddr.end() ? at->second : m_any;
    for (Member& e : list) {
        if (e.mon != m)
            continue;
        // a frame being offered reads the lists by position: they shrink after it
        e.mon = nullptr;
        --m_members;
        m_removed = true;
        break;
    }
    if (!m_busy)
        Compact();
}

void CSdIfDispatch::Compact()
{
    if (!m_removed)
        return;
    auto gone = [](const Member& e) { return e.mon == nullptr; };
    m_any.erase(std::remove_if(m_any.begin(), m_any.end(), gone), m_any.end());
    for (auto it = m_byAddr.begin(); it != m_byAddr.end();) {
        it->second.erase(std::remove_if(it->second.begin(), it->second.end(), gone), it->second.end());
        it = it->second.empty() ? m_byAddr.erase(it) : std::next(it);
    }
    m_removed = false;
}

void CSdIfDispatch::OnPacket(const KX_PACKET_T* pkt)
{
    if (m_busy || m_members == 0)
        return;
    CSdSvcConn c;
    if (!c.Create(pkt))
        return;
    // a row matches only frames that carry its address: the rows without
    // one and those of the frame's two end points
    const Members* lists[3];
    size_t ends[3], pos[3] = {0, 0, 0};
    int n = 0;
    auto take = [&](const Members* l) {
        if (l && !l->empty()) {
            lists[n] = l;
            ends[n++] = l->size();
        }
    };
    take(&m_any);
    auto low = m_byAddr.find(c.low);
    take(low == m_byAddr.end() ? nullptr : &low->second);
    if (c.high != c.low) {
        auto high = m_byAddr.find(c.high);
        take(high == m_byAddr.end() ? nullptr : &high->second);
    }
    // Rows that join while the frame is offered come after the ends taken
    // here and do not see it; the lists stay where they are until it is done.
    m_busy = true;
    for (;;) {
        int next = -1;
        for (int i = 0; i < n; ++i)
            if (pos[i] < ends[i] && (next < 0 || (*lists[i])[pos[i]].seq < (*lists[next])[pos[next]].seq))
                next = i;
        if (next < 0)
            break;
        CSdSvcMonitor* m = (*lists[next])[pos[next]++].mon;
        if (!m)
            continue;
        ++m_offered;
        m->OnConn(c);
    }
    m_busy = false;
    Compact();
}

void CSdIfDispatch::PktProc(const KX_PACKET_T* pkt, void* user)
{
    if (!user || !pkt || pkt->networkLayer < 0)
        return;
    auto* d = static_cast<CSdIfDispatch*>(user);
    d->OnPacket(pkt);
    // its last row left while the frame was offered
    if (d->Empty())
        Dispatchers().erase(d->m_ifIndex);
}

void CSdIfDispatch::Attach(int ifIndex, CSdSvcMonitor* m)
{
    std::unique_ptr<CSdIfDispatch>& d = Dispatchers()[ifIndex];
    if (!d)
        d = std::make_unique<CSdIfDispatch>(ifIndex);
    // tried again for each row, as the interface may have come since
    if (!d->m_pktId) {
        KX_NETIF_FILTER_T filter;
        memset(&filter, 0, sizeof filter);
        filter.entries[0].protocolId = 0x01000001;
        filter.entries[1].protocolId = 0x0800;
        filter.count = 2;
        filter.mode = 2;
        // TCP and UDP rows share it: a frame whose TCP or UDP header the
        // rows accept is one the core files under that transport too
        d->m_pktId = KXNetifRegister(ifIndex, filter, PktProc, d.get(), 0);
    }
    d->Add(m);
}

void CSdIfDispatch::Detach(int ifIndex, CSdSvcMonitor* m)
{
    auto it = Dispatchers().find(ifIndex);
    if (it == Dispatchers().end())
        return;
    it->second->Remove(m);
    if (it->second->Empty() && !it->second->m_busy)
        Dispatchers().erase(it);
}

// ---- the monitor ---------------------------------------------------------------------------------

CSdSvcMonitor::~CSdSvcMonitor()
{
    if (m_attached)
        CSdIfDispatch::Detach(m_ifIndex, this);
    if (m_timerId)
        KXTimerRemove(m_timerId);
}

void CSdSvcMonitor::Configure(const MonitorSettings& s, SD_SERVICE_FN cb, void* user)
{
    m_set = s;
    m_cb = cb;
    m_user = user;
}

void CSdSvcMonitor::Create(const CSdGrpRow& row, SD_SERVICE_FN cb, void* user)
{
    const RowSettings& r = row.Settings();
    MonitorSettings s;
    memcpy(s.client, r.client, 4);
    memcpy(s.server, r.server, 4);
    s.transport = r.transport;
    s.minPort = r.minPort;
    s.maxPort = r.maxPort;
    // the row refuses periods whose ticks do not fit 32 bits
    s.window = uint32_t(int64_t(r.window) * 100);
    s.timeout = uint32_t(int64_t(r.timeout) * 100);
    s.threshold = uint32_t(r.threshold);
    s.samples = uint32_t(r.samples);
    Configure(s, cb, user);

    m_timerId = KXTimerAddDebug(TimerProc, kTimerPeriod, this, "COMPONENT", "sd_svcmonitor.cpp", 304);
    const KX_OBJID_T& ds = row.GetDataSource();
    m_ifIndex = ds.len == 11 ? int(ds.ids[10]) : 0;
    CSdIfDispatch::Attach(m_ifIndex, this);
    m_attached = true;
}

int CSdSvcMonitor::TimerProc(uint32_t, uint32_t now, void* user)
{
    if (user)
        static_cast<CSdSvcMonitor*>(user)->OnTimer(now);
    return 0;
}

uint32_t CSdSvcMonitor::AddressKey() const
{
    uint32_t cf, sf;
    memcpy(&cf, m_set.client, 4);
    memcpy(&sf, m_set.server, 4);
    return sf ? sf : cf;
}

bool CSdSvcMonitor::FilterPkt(const CSdSvcConn& c) const
{
    uint32_t cf, sf;
    memcpy(&cf, m_set.client, 4);
    memcpy(&sf, m_set.server, 4);
    if (cf && cf != c.low && cf != c.high)
        return false;
    if (sf && sf != c.low && sf != c.high)
        return false;
    if (!((c.lowPort >= m_set.minPort && c.lowPort <= m_set.maxPort) ||
          (c.highPort >= m_set.minPort && c.highPort <= m_set.maxPort)))
        return false;
    return m_set.transport == 1 || (m_set.transport == 2 && c.protocol == 6) ||
           (m_set.transport == 3 && c.protocol == 17);
}

void CSdSvcMonitor::OnPacket(const KX_PACKET_T* pkt)
{
    CSdSvcConn c;
    if (c.Create(pkt))
        OnConn(c);
}

void CSdSvcMonitor::OnConn(const CSdSvcConn& c)
{
    if (!FilterPkt(c))
        return;
    const ConnKey key{c.low, c.high, c.lowPort, c.highPort, c.protocol};
    auto it = m_pending.find(key);
    if (it == m_pending.end()) {
        if (!c.IsConnStart())
            return;
        if (m_pending.size() >= kMaxPendingConns) {
            m_pending.erase(m_pendingOrder.front().first);
            m_pendingOrder.pop_front();
        }
        m_pendingOrder.emplace_back(key, c);
        m_pending.emplace(key, std::prev(m_pendingOrder.end()));
        return;
    }
    auto pos = it->second;
    pos->second.Update(c);
    if (!pos->second.IsConnEstablished()) {
        m_pendingOrder.splice(m_pendingOrder.end(), m_pendingOrder, pos);
        return;
    }
    const CSdSvcConn done = pos->second;
    m_pending.erase(it);
    m_pendingOrder.erase(pos);
    ProcessServiceList(done);
}

void CSdSvcMonitor::Report(CSdSvcType* known, const CSdSvcConn& c)
{
    uint32_t cli = c.ClientAddr();
    memcpy(known->client, &cli, 4);
    known->ResetTimeInactive(c.time);
    if (m_cb)
        m_cb(known, m_user, true);
}

void CSdSvcMonitor::ProcessServiceList(const CSdSvcConn& c)
{
    const uint32_t srv = c.ServerAddr(), cli = c.ClientAddr();
    uint32_t cf, sf;
    memcpy(&cf, m_set.client, 4);
    memcpy(&sf, m_set.server, 4);
    const int port = c.ServerPort();
    if ((cf && cf != cli) || (sf && sf != srv) || port < m_set.minPort || port > m_set.maxPort)
        return;

    CSdSvcType probe;
    memcpy(probe.server, &srv, 4);
    probe.port = port;
    probe.transport = c.Transport();
    int at = m_discovered.Find(probe);
    if (at >= 0) {
        Report(m_discovered.At(size_t(at)), c);
        return;
    }

    const SvcKey key{srv, uint16_t(port), uint8_t(probe.transport)};
    auto found = m_candidates.find(key);
    ElemList::iterator elem;
    if (found == m_candidates.end()) {
        if (m_candidates.size() >= kMaxCandidates) {
            const CSdSvcType& old = m_candOrder.front().svc;
            uint32_t s;
            memcpy(&s, old.server, 4);
            m_candidates.erase(SvcKey{s, uint16_t(old.port), uint8_t(old.transport)});
            m_candOrder.pop_front();
        }
        m_candOrder.emplace_back();
        elem = std::prev(m_candOrder.end());
        CSdSvcType& r = elem->svc;
        memcpy(r.server, &srv, 4);
        r.port = port;
        r.descr = KXGetProtocolDesc(port);
        r.timeout = m_set.timeout;
        r.transport = probe.transport;
        m_candidates.emplace(key, elem);
    } else {
        elem = found->second;
        m_candOrder.splice(m_candOrder.end(), m_candOrder, elem);
    }

    switch (elem->InExpectedWindow(c.time, m_set.window)) {
    case -1:
        return;
    case 1:
        elem->times.clear();
        elem->samples.clear();
        break;
    default:
        break;
    }
    // ProcessList: count it, keep the window, take a sample at the threshold
    elem->lastSeen = c.time;
    elem->svc.lastActive = c.time;
    elem->times.push_back(c.time);
    while (elem->times.size() > 1 && uint32_t(elem->times.back() - elem->times.front()) > m_set.window)
        elem->times.erase(elem->times.begin());
    if (elem->times.size() < m_set.threshold)
        return;
    elem->samples.push_back(elem->times.front());
    elem->times.clear();
    if (elem->samples.size() < m_set.samples)
        return;

    // discovered: the connection that made it is the service's first report
    // (the candidate's service is copied before the candidate goes)
    CSdSvcType svc(elem->svc);
    m_candidates.erase(key);
    m_candOrder.erase(elem);
    if (m_discovered.Size() >= kMaxDiscovered) {
        if (!m_fullLogged)
            KXLog(2, "svcdiscovery: a row holds %zu discovered services; it keeps no more", kMaxDiscovered);
        m_fullLogged = true;
        return;
    }
    auto* rec = new CSdSvcType(svc);
    rec->lastActive = c.time;
    if (!m_discovered.Insert(rec)) {
        delete rec;
        return;
    }
    Report(rec, c);
}

void CSdSvcMonitor::OnTimer(uint32_t now)
{
    while (!m_pendingOrder.empty() && uint32_t(now - m_pendingOrder.front().second.time) > kPendingAge) {
        m_pending.erase(m_pendingOrder.front().first);
        m_pendingOrder.pop_front();
    }
    // A candidate a whole window past its last possible window would start
    // over at its next connection anyway: it is dropped now.
    for (auto it = m_candOrder.begin(); it != m_candOrder.end();) {
        const uint64_t idle = uint32_t(now - it->Reference(now));
        if (idle > uint64_t(m_set.window) * (it->samples.size() + 1)) {
            const CSdSvcType& r = it->svc;
            uint32_t s;
            memcpy(&s, r.server, 4);
            m_candidates.erase(SvcKey{s, uint16_t(r.port), uint8_t(r.transport)});
            it = m_candOrder.erase(it);
        } else {
            ++it;
        }
    }
    for (size_t i = 0; i < m_discovered.Size();) {
        CSdSvcType* rec = m_discovered.At(i);
        if (!rec->Expired(now)) {
            ++i;
            continue;
        }
        if (m_cb)
            m_cb(rec, m_user, false);
        m_discovered.Erase(i);
    }
}

} // namespace tesvcdiscovery
