// The udp group: the four RFC 1213 counters from /proc/net/snmp (by column
// name) and udpTable from /proc/net/udp and udp6. Like the TCP table, the
// listeners of IPv6 sockets appear when their addresses are IPv4-mapped or
// IPv4-compatible, so dual-stack listeners on "::" are listed as 0.0.0.0.
#include "groups.h"
#include "procnet.h"

namespace temib2 {
namespace {

// Serves the UDP counters and the listener table from two caches, each with its own refresh state.
// A request enters through a static callback, and Answer uses the selector to choose the cache,
// refreshes it when due and then replies from it. The interval is measured against the system
// uptime in hundredths of a second, so 500 is five seconds.
constexpr uint32_t kRefreshTicks = 500;
constexpr int kTable = 50;   // selector of udpTable column c: kTable + c

// Indexed by object number, as m_scalars is; slot 0 is a filler because the objects start at 1.
const char* const kNames[5] = {nullptr, "InDatagrams", "NoPorts", "InErrors", "OutDatagrams"};

#define UDP_COUNTER(n) \
    Var(".1.3.6.1.2.1.7." #n, KX_ASN_COUNTER32, KX_ACCESS_READ_ONLY, n, CUdpGrp::Get, CUdpGrp::GetNext)

}  // namespace

CUdpGrp* CUdpGrp::m_this = nullptr;

// Selectors 1 to 4 are counters, 51 and 52 the table columns; Answer separates them by comparing
// with kTable.
KX_MIBVAR_T CUdpGrp::m_vars[6] = {
    UDP_COUNTER(1),
    UDP_COUNTER(2),
    UDP_COUNTER(3),
    UDP_COUNTER(4),
    Var(".1.3.6.1.2.1.7.5.1.1", KX_ASN_IPADDRESS, KX_ACCESS_READ_ONLY, kTable + 1, Get, GetNext),
    Var(".1.3.6.1.2.1.7.5.1.2", KX_ASN_INTEGER, KX_ACCESS_READ_ONLY, kTable + 2, Get, GetNext),
};

#undef UDP_COUNTER

CUdpGrp::CUdpGrp()
{
    m_this = this;
}

CUdpGrp::~CUdpGrp()
{
    if (m_handle > 0)
        KXMibModuleDeregister(m_handle);
    if (m_this == this)
        m_this = nullptr;
}

bool CUdpGrp::Init()
{
    m_handle = RegisterGroup(m_vars, 6, "udp", "MIB2 UDP Group");
    return m_handle > 0;
}

void CUdpGrp::UpdateScalars()
{
    LoadSnmpColumns("Udp", kNames, m_scalars);
}

void CUdpGrp::UpdateTable()
{
    // Rows are rebuilt from nothing, so closed sockets disappear.
    m_rows.clear();
    ForEachSock("net/udp", "net/udp6", ParseNetUdp, [this](const SockEntry& s) {
        UDP_ENTRY_T e;
        memcpy(e.localAddress, s.local, 4);
        e.localPort = int32_t(s.localPort);
        e.idx.AddOctets(e.localAddress, 4);
        e.idx.Add(s.localPort);
        m_rows.push_back(e);
    });
    // Sorted once both files are in, since GetNext walks the rows in index order and the files do
    // not supply that order.
    SortRows(m_rows);
}

int CUdpGrp::GetScalarVar(KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx) const
{
    int n = Column(ctx);
    if (n < 1 || n > 4)
        return 0;
    return PutUnsigned(vb, KX_ASN_COUNTER32, m_scalars[n]);
}

int CUdpGrp::Answer(KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx, bool next)
{
    int sel = Column(ctx);
    uint32_t now = KXGetSysUpTime();
    // Refreshing only the half that was asked for spares a counter request from reading the socket
    // files.
    if (sel < kTable) {
        RefreshWhenDue(m_scalarsDone, m_scalarsLast, now, kRefreshTicks, [this] { UpdateScalars(); });
        return next ? GetNextScalar(vb, ctx) : GetScalar(vb, ctx);
    }
    RefreshWhenDue(m_tableDone, m_tableLast, now, kRefreshTicks, [this] { UpdateTable(); });
    auto fill = [&](const UDP_ENTRY_T& e) {
        return sel == kTable + 1 ? PutIp(vb, e.localAddress) : PutInt(vb, e.localPort);
    };
    return next ? TableGetNext(m_rows, vb, ctx, fill) : TableGet(m_rows, 5, vb, ctx, fill);
}

int CUdpGrp::Get(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx)
{
    return m_this ? m_this->Answer(vb, ctx, false) : 0;
}

int CUdpGrp::GetNext(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx)
{
    return m_this ? m_this->Answer(vb, ctx, true) : 0;
}

}  // namespace temib2
