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

// ---- what the rows of an interface hold together ---------------------------------------------

std::shared_ptr<CSdIfPool> CSdIfPool::For(int ifIndex)
{
    static std::unordered_map<int, std::weak_ptr<CSdIfPool>> pools;
    std::weak_ptr<CSdIfPool>& w = pools[ifIndex];
    std::shared_ptr<CSdIfPool> p = w.lock();
    if (!p) {
        p = std::make_shared<CSdIfPool>();
        w = p;
    }
    return p;
}

bool MonitorSettings::operator==(const MonitorSettings& o) const
{
    return memcmp(client, o.client, 4) == 0 && memcmp(server, o.server, 4) == 0 && transport == o.transport &&
           minPort == o.minPort && maxPort == o.maxPort && window == o.window && timeout == o.timeout &&
           threshold == o.threshold && samples == o.samples;
}

uint32_t MonitorSettings::AddressKey() const
{
    uint32_t cf, sf;
    memcpy(&cf, client, 4);
    memcpy(&sf, server, 4);
    return sf ? sf : cf;
}

// ---- rows sharing an interface -------------------------------------------------------------------

namespace {

std::unordered_map<int, std::unique_ptr<CSdIfDispatch>>& Dispatchers()
{
    static std::unordered_map<int, std::unique_ptr<CSdIfDispatch>> all;
    return all;
}

// A monitor no row uses any more goes, once its own callbacks have returned.
void Retire(CSdSvcMonitor* m)
{
    if (m->InCallback())
        m->Orphan();
    else
        delete m;
}

}  // namespace

CSdIfDispatch::CSdIfDispatch(int ifIndex, std::shared_ptr<CSdIfPool> pool)
    : m_ifIndex(ifIndex), m_pool(pool ? std::move(pool) : std::make_shared<CSdIfPool>())
{
}

CSdIfDispatch::~CSdIfDispatch()
{
    if (m_pktId)
        KXNetifDeregister(m_pktId);
    // monitors still here have users that never left (tests)
    auto drop = [](Members& list) {
        for (Member& e : list)
            if (e.mon)
                Retire(e.mon);
        list.clear();
    };
    drop(m_any);
    for (auto& [key, list] : m_byAddr)
        drop(list);
}

CSdSvcMonitor* CSdIfDispatch::Join(const MonitorSettings& s, SD_SERVICE_FN cb, void* user)
{
    // the settings decide the address key, so an equal monitor is in that list
    Members& list = ListFor(s.AddressKey());
    for (Member& e : list) {
        if (e.mon && e.mon->Settings() == s) {
            e.mon->Subscribe(cb, user);
            return e.mon;
        }
    }
    auto* m = new CSdSvcMonitor(m_pool);
    m->Configure(s, cb, user);
    list.push_back(Member{m, m_nextSeq++});
    ++m_members;
    return m;
}

void CSdIfDispatch::Leave(CSdSvcMonitor* m, void* user)
{
    if (!m || m->Unsubscribe(user))
        return;
    Remove(m);
    Retire(m);
}

void CSdIfDispatch::Remove(CSdSvcMonitor* m)
{
    const uint32_t key = m->Settings().AddressKey();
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
    ++m_decoded;
    // a monitor matches only frames that carry its address: those without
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
    // Monitors made while the frame is offered come after the ends taken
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
        if (m->Orphaned())
            delete m;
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

CSdSvcMonitor* CSdIfDispatch::Attach(int ifIndex, const MonitorSettings& s, SD_SERVICE_FN cb, void* user)
{
    std::unique_ptr<CSdIfDispatch>& d = Dispatchers()[ifIndex];
    if (!d)
        d = std::make_unique<CSdIfDispatch>(ifIndex, CSdIfPool::For(ifIndex));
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
    // a monitor joined rather than made has its timer already
    CSdSvcMonitor* m = d->Join(s, cb, user);
    m->StartTimer();
    return m;
}

void CSdIfDispatch::Detach(int ifIndex, CSdSvcMonitor* m, void* user)
{
    auto it = Dispatchers().find(ifIndex);
    if (it == Dispatchers().end())
        return;
    it->second->Leave(m, user);
    if (it->second->Empty() && !it->second->m_busy)
        Dispatchers().erase(it);
}

// ---- the monitor ---------------------------------------------------------------------------------

CSdSvcMonitor::CSdSvcMonitor(std::shared_ptr<CSdIfPool> pool)
    : m_pool(pool ? std::move(pool) : std::make_shared<CSdIfPool>())
{
}

CSdSvcMonitor::~CSdSvcMonitor()
{
    if (m_timerId)
        KXTimerRemove(m_timerId);
    while (!m_pending.empty())
        DropPending(m_pending.begin()->second);
    while (!m_candidates.empty())
        DropCandidate(m_candidates.begin()->second);
    m_pool->discovered -= m_discovered.Size();
}

void CSdSvcMonitor::Configure(const MonitorSettings& s, SD_SERVICE_FN cb, void* user)
{
    m_set = s;
    m_subs.clear();
    Subscribe(cb, user);
}

void CSdSvcMonitor::Subscribe(SD_SERVICE_FN cb, void* user)
{
    m_subs.push_back(Subscriber{cb, user});
}

bool CSdSvcMonitor::Unsubscribe(void* user)
{
    for (Subscriber& s : m_subs) {
        if (s.user == user && s.cb) {
            // reports being given read the list by position: it shrinks after them
            s.cb = nullptr;
            m_subsRemoved = true;
            break;
        }
    }
    CompactSubs();
    for (const Subscriber& s : m_subs)
        if (s.cb)
            return true;
    return false;
}

MonitorSettings CSdSvcMonitor::SettingsOf(const CSdGrpRow& row)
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
    return s;
}

void CSdSvcMonitor::StartTimer()
{
    if (!m_timerId)
        m_timerId = KXTimerAddDebug(TimerProc, kTimerPeriod, this, "COMPONENT", "sd_svcmonitor.cpp", 304);
}

int CSdSvcMonitor::TimerProc(uint32_t, uint32_t now, void* user)
{
    auto* m = static_cast<CSdSvcMonitor*>(user);
    if (!m)
        return 0;
    m->OnTimer(now);
    if (m->Orphaned())
        delete m;
    return 0;
}

void CSdSvcMonitor::Notify(CSdSvcType* rec, bool discovered)
{
    ++m_depth;
    // users that join meanwhile hear from the next report on
    const size_t n = m_subs.size();
    for (size_t i = 0; i < n; ++i)
        if (m_subs[i].cb)
            m_subs[i].cb(rec, m_subs[i].user, discovered);
    --m_depth;
    CompactSubs();
}

void CSdSvcMonitor::CompactSubs()
{
    if (m_depth > 0 || !m_subsRemoved)
        return;
    m_subs.erase(std::remove_if(m_subs.begin(), m_subs.end(), [](const Subscriber& s) { return !s.cb; }),
                 m_subs.end());
    m_subsRemoved = false;
}

size_t CSdSvcMonitor::TimesCount() const
{
    size_t n = 0;
    for (const auto& [key, it] : m_candidates)
        n += it->elem.times.size();
    return n;
}

CSdSvcMonitor::SvcKey CSdSvcMonitor::KeyOf(const CSdSvcType& r)
{
    uint32_t s;
    memcpy(&s, r.server, 4);
    return SvcKey{s, uint16_t(r.port), uint8_t(r.transport)};
}

void CSdSvcMonitor::DropPending(ConnList::iterator it)
{
    // entries of the pool's list belong to the monitor named in them
    it->owner->m_pending.erase(it->key);
    m_pool->pending.erase(it);
}

void CSdSvcMonitor::DropCandidate(ElemList::iterator it)
{
    m_pool->times -= it->elem.times.size();
    it->owner->m_candidates.erase(KeyOf(it->elem.svc));
    m_pool->candidates.erase(it);
}

void CSdSvcMonitor::DropOldestTime(CSdSvcMonElem& e)
{
    e.times.pop_front();
    --m_pool->times;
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
    const SdConnKey key{c.low, c.high, c.lowPort, c.highPort, c.protocol};
    auto it = m_pending.find(key);
    if (it == m_pending.end()) {
        if (!c.IsConnStart())
            return;
        // the interface's oldest, whichever monitor holds it, makes room
        if (m_pool->pending.size() >= kMaxPendingConns)
            DropPending(m_pool->pending.begin());
        m_pool->pending.push_back(CSdIfPool::Pending{this, key, c});
        m_pending.emplace(key, std::prev(m_pool->pending.end()));
        return;
    }
    auto pos = it->second;
    pos->conn.Update(c);
    if (!pos->conn.IsConnEstablished()) {
        m_pool->pending.splice(m_pool->pending.end(), m_pool->pending, pos);
        return;
    }
    const CSdSvcConn done = pos->conn;
    DropPending(pos);
    ProcessServiceList(done);
}

void CSdSvcMonitor::Report(CSdSvcType* known, const CSdSvcConn& c)
{
    uint32_t cli = c.ClientAddr();
    memcpy(known->client, &cli, 4);
    known->ResetTimeInactive(c.time);
    Notify(known, true);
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

    ElemList& order = m_pool->candidates;
    const SvcKey key = KeyOf(probe);
    auto found = m_candidates.find(key);
    ElemList::iterator elem;
    if (found == m_candidates.end()) {
        if (order.size() >= kMaxCandidates)
            DropCandidate(order.begin());
        order.emplace_back();
        elem = std::prev(order.end());
        elem->owner = this;
        CSdSvcType& r = elem->elem.svc;
        memcpy(r.server, &srv, 4);
        r.port = port;
        r.descr = KXGetProtocolDesc(port);
        r.timeout = m_set.timeout;
        r.transport = probe.transport;
        m_candidates.emplace(key, elem);
    } else {
        elem = found->second;
        order.splice(order.end(), order, elem);
    }
    CSdSvcMonElem& e = elem->elem;

    switch (e.InExpectedWindow(c.time, m_set.window)) {
    case -1:
        return;
    case 1:
        m_pool->times -= e.times.size();
        e.times.clear();
        e.samples.clear();
        break;
    default:
        break;
    }
    // ProcessList: count it, keep the window, take a sample at the threshold.
    // The interface's connection times are capped: the least recently
    // counted candidates make room, and a candidate alone gives up its oldest.
    while (m_pool->times >= kMaxConnTimes && order.begin() != elem)
        DropCandidate(order.begin());
    if (m_pool->times >= kMaxConnTimes && !e.times.empty())
        DropOldestTime(e);
    e.lastSeen = c.time;
    e.svc.lastActive = c.time;
    e.times.push_back(c.time);
    ++m_pool->times;
    while (e.times.size() > 1 && uint32_t(e.times.back() - e.times.front()) > m_set.window)
        DropOldestTime(e);
    if (e.times.size() < m_set.threshold)
        return;
    e.samples.push_back(e.times.front());
    m_pool->times -= e.times.size();
    e.times.clear();
    if (e.samples.size() < m_set.samples)
        return;

    // discovered: the connection that made it is the service's first report
    // (the candidate's service is copied before the candidate goes)
    CSdSvcType svc(e.svc);
    DropCandidate(elem);
    if (m_pool->discovered >= kMaxDiscovered) {
        if (!m_pool->fullLogged)
            KXLog(2, "svcdiscovery: the rows of an interface hold %zu discovered services; they keep no more",
                  kMaxDiscovered);
        m_pool->fullLogged = true;
        return;
    }
    auto* rec = new CSdSvcType(svc);
    rec->lastActive = c.time;
    if (!m_discovered.Insert(rec)) {
        delete rec;
        return;
    }
    ++m_pool->discovered;
    Report(rec, c);
}

void CSdSvcMonitor::OnTimer(uint32_t now)
{
    // This monitor's old entries lie at the front of the pool's list among
    // other monitors' (which their own runs remove).
    for (auto it = m_pool->pending.begin();
         it != m_pool->pending.end() && uint32_t(now - it->conn.time) > kPendingAge;) {
        auto next = std::next(it);
        if (it->owner == this)
            DropPending(it);
        it = next;
    }
    // A candidate a whole window past its last possible window would start
    // over at its next connection anyway: it is dropped now. Only this
    // monitor's own are visited, not the whole interface's list.
    for (auto it = m_candidates.begin(); it != m_candidates.end();) {
        const ElemList::iterator c = it->second;
        ++it;   // dropping c erases the entry just passed
        const uint64_t idle = uint32_t(now - c->elem.Reference(now));
        if (idle > uint64_t(m_set.window) * (c->elem.samples.size() + 1))
            DropCandidate(c);
    }
    // the expired are reported in order, then erased together
    ++m_depth;
    bool any = false;
    for (size_t i = 0; i < m_discovered.Size(); ++i) {
        if (m_discovered.At(i)->Expired(now)) {
            Notify(m_discovered.At(i), false);
            any = true;
        }
    }
    if (any)
        Notify(nullptr, false);
    --m_depth;
    m_pool->discovered -= m_discovered.EraseIf([now](const CSdSvcType& r) { return r.Expired(now); });
    CompactSubs();
}

} // namespace tesvcdiscovery
