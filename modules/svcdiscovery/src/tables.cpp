// The service, client and client history tables of a row, and their
// answers to data-table requests.
#include "svcdisc.h"

#include <algorithm>
#include <cstring>

namespace tesvcdiscovery {

namespace {

// Compares instead of subtracting, because an unsigned difference wraps: 0 - 1 would come out as
// 4294967295 and look greater.
int CmpU(uint32_t a, uint32_t b)
{
    return a < b ? -1 : a > b ? 1 : 0;
}

// Sub-identifier sequences: unsigned, a prefix first.
int CmpIds(const std::vector<uint32_t>& a, const uint32_t* b, size_t bn)
{
    size_t n = std::min(a.size(), bn);
    for (size_t i = 0; i < n; ++i)
        if (int c = CmpU(a[i], b[i]))
            return c;
    // All shared positions are equal here, so length decides: 1.2 sorts before 1.2.0, and an empty
    // sequence before any other.
    return a.size() < bn ? -1 : a.size() > bn ? 1 : 0;
}

void SetIp(KX_VARBIND_T* vb, const unsigned char* a)
{
    KXVarBindSetType(vb, KX_ASN_IPADDRESS);
    memcpy(&vb->value.v.ip, a, 4);
}

void SetText(KX_VARBIND_T* vb, const std::string& s)
{
    KXVarBindSetOctets(vb, KX_ASN_OCTETSTRING, s.data(), int(s.size()));
}

}  // namespace

// ---- sorted records ------------------------------------------------------------------------------

int CSdRecList::Compare(const CSdSvcType& a, const CSdSvcType& b, int keyLength) const
{
    // This order must agree with the order of the Suffix sequences under CmpIds, since GetData and
    // GetNextData search the same array by suffix. History compares the time first, which keeps
    // the oldest interval at the front for EraseFirst.
    switch (m_kind) {
    case SERVICE:
        return a.Compare(b, keyLength, false);
    case CLIENT:
        return a.Compare(b, keyLength, true);
    case HISTORY:
        if (int c = CmpU(a.histTime, b.histTime))
            return c;
        return a.Compare(b, keyLength, true);
    }
    return 0;
}

int CSdRecList::Find(const CSdSvcType& key) const
{
    auto it = std::lower_bound(m_items.begin(), m_items.end(), &key,
                               [this](const CSdSvcType* a, const CSdSvcType* b) { return Compare(*a, *b) < 0; });
    // lower_bound gives the first record not less than the key, which may be a different, larger
    // one, so equality is checked before its position is returned.
    if (it == m_items.end() || Compare(**it, key) != 0)
        return -1;
    return int(it - m_items.begin());
}

// The pool counts the records of the lists that share it, so this list's records are taken off the
// old pool and added to the new one. Either may be null.
void CSdRecList::SetPool(std::shared_ptr<CSdIfPool> pool)
{
    if (m_pool)
        m_pool->records -= m_items.size();
    m_pool = std::move(pool);
    if (m_pool)
        m_pool->records += m_items.size();
}

bool CSdRecList::Full() const
{
    // The limit applies to the pool's total, not to this list alone; a list without a pool is
    // never full.
    return m_pool && m_pool->records >= kMaxIfRecords;
}

// Takes ownership of rec only when it returns true. On false, for a full pool or an equal record
// already present, the caller still owns rec and must delete it.
bool CSdRecList::Insert(CSdSvcType* rec)
{
    if (Full())
        return false;
    auto it = std::lower_bound(m_items.begin(), m_items.end(), rec,
                               [this](const CSdSvcType* a, const CSdSvcType* b) { return Compare(*a, *b) < 0; });
    if (it != m_items.end() && Compare(**it, *rec) == 0)
        return false;
    m_items.insert(it, rec);
    if (m_pool)
        ++m_pool->records;
    return true;
}

void CSdRecList::Erase(size_t pos)
{
    delete Take(pos);
}

// Hands the record to the caller, who must delete it, and takes it off the pool count. pos must be
// below the list size, as it is not checked.
CSdSvcType* CSdRecList::Take(size_t pos)
{
    CSdSvcType* r = m_items[pos];
    m_items.erase(m_items.begin() + long(pos));
    if (m_pool)
        --m_pool->records;
    return r;
}

std::vector<CSdSvcType*> CSdRecList::TakeAll()
{
    std::vector<CSdSvcType*> all;
    // The swap leaves the list empty at once; the caller now owns the records.
    all.swap(m_items);
    if (m_pool)
        m_pool->records -= all.size();
    return all;
}

void CSdRecList::EraseFirst(size_t n)
{
    // Clamped, so asking for more than there are empties the list. The pointers are then removed
    // in one move rather than shifting the rest once per record.
    n = std::min(n, m_items.size());
    for (size_t i = 0; i < n; ++i)
        delete m_items[i];
    m_items.erase(m_items.begin(), m_items.begin() + long(n));
    if (m_pool)
        m_pool->records -= n;
}

void CSdRecList::Clear()
{
    for (CSdSvcType* r : TakeAll())
        delete r;
}

std::vector<uint32_t> CSdRecList::Suffix(const CSdSvcType& r) const
{
    std::vector<uint32_t> s;
    r.BuildOID(&s, m_kind != SERVICE, m_kind == HISTORY);
    return s;
}

bool CSdRecList::FillColumn(KX_VARBIND_T* vb, int column, const CSdSvcType& r) const
{
    // History has the time as an extra first column, so its other columns sit one higher: history
    // column 5 becomes 4 and yields the client address. Columns 1 to 3 are then common to all
    // kinds, while 4 and up depend on the kind.
    if (m_kind == HISTORY) {
        if (column == 1) {
            KXVarBindSetUInt(vb, KX_ASN_TIMETICKS, r.histTime);
            return true;
        }
        --column;   // the rest as in the client table
    }
    switch (column) {
    case 1:
        SetIp(vb, r.server);
        return true;
    case 2:
        KXVarBindSetInt(vb, KX_ASN_INTEGER, r.transport);
        return true;
    case 3:
        KXVarBindSetInt(vb, KX_ASN_INTEGER, r.port);
        return true;
    }
    if (m_kind == SERVICE) {
        if (column == 4) {
            SetText(vb, r.descr);
            return true;
        }
        if (column == 5) {
            KXVarBindSetUInt(vb, KX_ASN_TIMETICKS, r.TimeInactive(KXGetSysUpTime()));
            return true;
        }
        return false;
    }
    switch (column) {
    case 4:
        SetIp(vb, r.client);
        return true;
    case 5:
        SetText(vb, r.ClientName());
        return true;
    case 6:
        SetText(vb, r.ServerName());
        return true;
    case 7:
        SetText(vb, r.descr);
        return true;
    }
    return false;
}

// The records lie in the order of their index, so the instance is found by
// comparing index sub-identifiers: an index that is short or holds values
// no record can have is simply not found, or passed over by GETNEXT.
int CSdRecList::GetData(KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx, int) const
{
    // The last two decimal digits choose the column, so 203 and 3 both mean column 3.
    const int column = CMibGroup::Column(ctx) % 100;
    // Skips the registered OID and the row index after it; what remains is the record's index. If
    // the OID ends earlier, n is 0 and req is never read.
    const uint32_t L = ctx->regOid->len + 1;
    const uint32_t* req = vb->oid.ids + L;
    const size_t n = vb->oid.len > L ? vb->oid.len - L : 0;
    // The 0 is a dummy that the comparison ignores; the real key is req with its length n.
    auto it = std::lower_bound(m_items.begin(), m_items.end(), 0, [&](const CSdSvcType* a, int) {
        return CmpIds(Suffix(*a), req, n) < 0;
    });
    if (it != m_items.end() && CmpIds(Suffix(**it), req, n) == 0)
        return FillColumn(vb, column, **it) ? 1 : 0;
    KXVarBindSetType(vb, KX_ASN_NOSUCHINSTANCE);
    return 1;
}

int CSdRecList::GetNextData(KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx, int rowIndex) const
{
    const int column = CMibGroup::Column(ctx) % 100;
    const uint32_t L = ctx->regOid->len;
    auto it = m_items.begin();
    // A request that starts before this column, has no row index or names a smaller one begins at
    // the first record. With rowIndex 3, a request for row 2 starts there, row 4 is already past
    // the end, and row 3 goes on from its record index.
    if (!ctx->before && vb->oid.len > L && vb->oid.ids[L] >= uint32_t(rowIndex)) {
        if (vb->oid.ids[L] > uint32_t(rowIndex)) {
            KXVarBindSetType(vb, KX_ASN_ENDOFMIBVIEW);
            return 1;
        }
        const uint32_t* req = vb->oid.ids + L + 1;
        const size_t n = vb->oid.len - L - 1;
        // upper_bound finds the first record strictly after the request, so repeating the call
        // with the returned OID moves on, even if the record named there has since gone.
        it = std::upper_bound(m_items.begin(), m_items.end(), 0, [&](int, const CSdSvcType* a) {
            return CmpIds(Suffix(*a), req, n) > 0;
        });
    }
    if (it == m_items.end()) {
        KXVarBindSetType(vb, KX_ASN_ENDOFMIBVIEW);
        return 1;
    }
    std::vector<uint32_t> ids(ctx->regOid->ids, ctx->regOid->ids + L);
    ids.push_back(uint32_t(rowIndex));
    std::vector<uint32_t> s = Suffix(**it);
    ids.insert(ids.end(), s.begin(), s.end());
    if (!FillColumn(vb, column, **it))
        return 0;
    // The OID is replaced last: req points into it during the search, and a column that cannot be
    // filled leaves this step undone.
    KXObjidSet(&vb->oid, ids.data(), int(ids.size()));
    return 1;
}

// ---- services ------------------------------------------------------------------------------------

CSdSvcTable::~CSdSvcTable()
{
    StopDataCollection();
    Clear();
}

void CSdSvcTable::NormalActivate()
{
    if (m_monitor)
        return;
    // The index is remembered so that Detach gets the same value that Attach got.
    m_ifIndex = m_row->IfIndex();
    m_monitor = CSdIfDispatch::Attach(m_ifIndex, CSdSvcMonitor::SettingsOf(*m_row), ServiceProc, this);
}

void CSdSvcTable::StopDataCollection()
{
    // The member is cleared before Detach, so a repeated stop, such as the one from the
    // destructor, does nothing.
    CSdSvcMonitor* m = m_monitor;
    m_monitor = nullptr;
    if (m)
        CSdIfDispatch::Detach(m_ifIndex, m, this);
}

void CSdSvcTable::ServiceProc(CSdSvcType* rec, void* user, bool discovered)
{
    if (!user)
        return;
    auto* t = static_cast<CSdSvcTable*>(user);
    // A call without a record marks the end of a run of expiries and triggers their joint removal.
    if (rec)
        t->OnService(rec, discovered);
    else
        t->FlushExpired();
}

namespace {

// Packs address, transport and port from high to low bits: transport 6 and port 80 give 0x00060050
// in the low half, or 0x00060000 without the port. The address bytes are copied as they lie, which
// is enough because keys are tested for equality and sorted merely for searching.
uint64_t ServiceKey(const CSdSvcType& r, bool withPort)
{
    uint32_t s;
    memcpy(&s, r.server, 4);
    return uint64_t(s) << 32 | uint64_t(uint16_t(r.transport)) << 16 | (withPort ? uint16_t(r.port) : 0u);
}

}  // namespace

void CSdSvcTable::OnService(CSdSvcType* rec, bool discovered)
{
    if (!discovered) {
        // A timer run's expiries are erased together when it ends: one at a
        // time, a crowd of them would cost the square of the tables.
        m_expired.push_back(ServiceKey(*rec, true));
        return;
    }
    // A known service just has its inactivity restarted. A new one is copied, as rec stays the
    // caller's, and gets a config entry only once the list has accepted it. The row is told in
    // either case, even when the insert was refused.
    int at = Find(*rec);
    if (at >= 0) {
        At(size_t(at))->ResetTimeInactive();
    } else {
        auto* copy = new CSdSvcType(*rec);
        copy->ResetTimeInactive();
        if (Insert(copy))
            copy->CreateServerConfigEntry(m_row->OwnerText(), m_row->GetDataSource(), m_row->Authority());
        else
            delete copy;
    }
    m_row->OnService(rec);
}

// The expired services leave, and with each every client of its server
// address and transport, whatever the port.
void CSdSvcTable::FlushExpired()
{
    if (m_expired.empty())
        return;
    std::vector<uint64_t> services;
    services.swap(m_expired);
    std::vector<uint64_t> servers;
    // Clearing the low 16 bits gives the same value as ServiceKey without the port, so these keys
    // can be matched against clients.
    for (uint64_t k : services)
        servers.push_back(k & ~uint64_t(0xffff));
    // binary_search needs sorted keys. Duplicates arise when several ports of one server expire
    // together: 80 and 443 on the same address and transport leave one server key.
    for (auto* v : {&services, &servers}) {
        std::sort(v->begin(), v->end());
        v->erase(std::unique(v->begin(), v->end()), v->end());
    }
    auto in = [](const std::vector<uint64_t>& keys, uint64_t k) {
        return std::binary_search(keys.begin(), keys.end(), k);
    };
    EraseIf([&](const CSdSvcType& r) { return in(services, ServiceKey(r, true)); });
    if (CSdSvcCliTable* clients = m_row->Clients())
        clients->EraseIf([&](const CSdSvcType& r) { return in(servers, ServiceKey(r, false)); });
}

bool CSdSvcTable::Load(CArchive& ar)
{
    uint64_t count = 0;
    try {
        ar.Load(count);
    } catch (const CArchiveException&) {
        KXLog(2, "Cannot store svcdisc client information");
        return false;
    }
    for (uint64_t i = 0; i < count; ++i) {
        CSdSvcType rec;
        if (!rec.Load(ar))
            return false;
        // Going through OnService merges duplicates, applies the pool limit and restarts the
        // inactivity of each service. If a later record fails to load, those already added stay.
        OnService(&rec, true);
    }
    return true;
}

// ---- clients -------------------------------------------------------------------------------------

void CSdSvcCliTable::Add(const CSdSvcType& rec)
{
    // a known client comes with each of its connections: no copy for it
    if (Size() >= kMaxClients || Full() || Find(rec) >= 0)
        return;
    auto* copy = new CSdSvcType(rec);
    // Names are resolved and the config entry made after the insert, so a refused copy costs
    // neither.
    if (!Insert(copy)) {
        delete copy;
        return;
    }
    copy->ResolveAddrs(m_row->Resolver());
    copy->CreateClientConfigEntry(m_row->OwnerText(), m_row->GetDataSource(), m_row->Authority());
}

void CSdSvcCliTable::Store(CArchive& ar) const
{
    try {
        // The count goes first so that a reader knows how many records follow.
        ar.Store(uint64_t(Size()));
    } catch (const CArchiveException&) {
        KXLog(2, "Cannot store svcdisc client information");
        return;
    }
    for (size_t i = 0; i < Size(); ++i)
        At(i)->Store(ar);
}

// ---- client history ------------------------------------------------------------------------------

void CSdSvcCliHistTable::NormalActivate()
{
    // Computed in 64 bits so the range check sees the true product: 42949672 gives 4294967200 and
    // still fits the timer's 32 bits, 42949673 does not. A zero setting or a timer already running
    // starts nothing.
    const int64_t period = int64_t(m_row->Settings().history) * 100;
    if (period <= 0 || period > UINT32_MAX || m_timerId)
        return;
    m_timerId = KXTimerAddDebug(TimerProc, uint32_t(period), this, "COMPONENT", "sd_svcclihist.cpp", 279);
    m_start = KXGetSysUpTime();
}

void CSdSvcCliHistTable::StopDataCollection()
{
    if (m_timerId)
        KXTimerRemove(m_timerId);
    // Zero means no timer, which lets NormalActivate start one again. The records collected so far
    // are kept.
    m_timerId = 0;
}

int CSdSvcCliHistTable::TimerProc(uint32_t, uint32_t now, void* user)
{
    if (user)
        static_cast<CSdSvcCliHistTable*>(user)->OnTimer(now);
    return 0;
}

void CSdSvcCliHistTable::DropOldestInterval()
{
    size_t n = 0;
    // Records of one interval share their time and lie together at the front: times 100, 100, 200
    // give n = 2. An empty table gives 0.
    while (n < Size() && At(n)->histTime == At(0)->histTime)
        ++n;
    EraseFirst(n);
}

void CSdSvcCliHistTable::OnTimer(uint32_t now)
{
    if (m_row->HasData()) {
        // With 3 buckets granted, the first three runs with data drop nothing; from the fourth on,
        // the oldest time leaves before DoHist runs. Runs without data neither drop nor count.
        if (m_steps >= m_row->Settings().bucketsGranted)
            DropOldestInterval();
        ++m_steps;
        m_row->DoHist();
    }
    // Moved after DoHist, so that m_start still holds the beginning of the finished interval while
    // it runs; it advances without data too.
    m_start = now;
}

} // namespace tesvcdiscovery
