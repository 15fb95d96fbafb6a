// The interfaces group: ifNumber and ifTable. Rows follow the core's
// interface list at every refresh: an interface created after start gets a
// row, one that went away loses its row, and ifNumber counts the rows. The
// ifIndex is the kernel's (the core's list and every other table that names
// an interface use it too); the kernel hands out increasing indexes, so an
// interface made again under an old name gets a new one. Counters come from
// /proc/net/dev, link state and queue length from ioctls.
#include "groups.h"
#include "procnet.h"

#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>

namespace temib2 {
namespace {

constexpr int kIfNumber = 1;
constexpr int kIfTable = 100;   // selector of column c: kIfTable + c
constexpr uint32_t kCounterTicks = 100;

enum {
    IF_INDEX = 1, IF_DESCR, IF_TYPE, IF_MTU, IF_SPEED, IF_PHYSADDRESS, IF_ADMINSTATUS,
    IF_OPERSTATUS, IF_LASTCHANGE, IF_INOCTETS, IF_INUCASTPKTS, IF_INNUCASTPKTS, IF_INDISCARDS,
    IF_INERRORS, IF_INUNKNOWNPROTOS, IF_OUTOCTETS, IF_OUTUCASTPKTS, IF_OUTNUCASTPKTS,
    IF_OUTDISCARDS, IF_OUTERRORS, IF_OUTQLEN, IF_SPECIFIC
};

#define IF_COL(c, type, ...)                                                                    \
    Var(".1.3.6.1.2.1.2.2.1." #c, type, KX_ACCESS_READ_ONLY, kIfTable + c, CInterfacesGrp::Get, \
        CInterfacesGrp::GetNext, nullptr __VA_OPT__(,) __VA_ARGS__)

// Link state: the driver's link report, else the interface's up flag.
void ProbeLink(int sock, INTERFACES_ENTRY_T* e)
{
    ifreq req{};
    snprintf(req.ifr_name, sizeof req.ifr_name, "%s", e->ifDescr.c_str());
    ethtool_value link{};
    link.cmd = ETHTOOL_GLINK;
    req.ifr_data = reinterpret_cast<char*>(&link);
    if (ioctl(sock, SIOCETHTOOL, &req) == 0) {
        e->ifOperStatus = link.data ? 1 : 2;
    } else {
        memset(&req.ifr_ifru, 0, sizeof req.ifr_ifru);
        if (ioctl(sock, SIOCGIFFLAGS, &req) == 0)
            e->ifOperStatus = (req.ifr_flags & IFF_UP) ? 1 : 2;
    }
    memset(&req.ifr_ifru, 0, sizeof req.ifr_ifru);
    if (ioctl(sock, SIOCGIFTXQLEN, &req) == 0 && req.ifr_qlen >= 0)
        e->ifOutQLen = uint32_t(req.ifr_qlen);
}

}  // namespace

CInterfacesGrp* CInterfacesGrp::m_this = nullptr;

KX_MIBVAR_T CInterfacesGrp::m_vars[23] = {
    Var(".1.3.6.1.2.1.2.1", KX_ASN_INTEGER, KX_ACCESS_READ_ONLY, kIfNumber, Get, GetNext),
    IF_COL(1, KX_ASN_INTEGER),
    IF_COL(2, KX_ASN_OCTETSTRING),
    IF_COL(3, KX_ASN_INTEGER),
    IF_COL(4, KX_ASN_INTEGER),
    IF_COL(5, KX_ASN_GAUGE32),
    IF_COL(6, KX_ASN_OCTETSTRING),
    IF_COL(7, KX_ASN_INTEGER, 1, 2),
    IF_COL(8, KX_ASN_INTEGER),
    IF_COL(9, KX_ASN_TIMETICKS),
    IF_COL(10, KX_ASN_COUNTER32),
    IF_COL(11, KX_ASN_COUNTER32),
    IF_COL(12, KX_ASN_COUNTER32),
    IF_COL(13, KX_ASN_COUNTER32),
    IF_COL(14, KX_ASN_COUNTER32),
    IF_COL(15, KX_ASN_COUNTER32),
    IF_COL(16, KX_ASN_COUNTER32),
    IF_COL(17, KX_ASN_COUNTER32),
    IF_COL(18, KX_ASN_COUNTER32),
    IF_COL(19, KX_ASN_COUNTER32),
    IF_COL(20, KX_ASN_COUNTER32),
    IF_COL(21, KX_ASN_GAUGE32),
    IF_COL(22, KX_ASN_OBJID),
};

#undef IF_COL

CInterfacesGrp::CInterfacesGrp()
{
    m_this = this;
}

CInterfacesGrp::~CInterfacesGrp()
{
    if (m_handle > 0)
        KXMibModuleDeregister(m_handle);
    if (m_this == this)
        m_this = nullptr;
}

bool CInterfacesGrp::Init()
{
    LoadRows();
    m_handle = RegisterGroup(m_vars, 23, "interfaces", "MIB2 Interfaces Group");
    return m_handle > 0;
}

// Every interface the core lists now, visited in ifIndex order: the
// kernel's numbering has gaps, so indexes are not probed one by one from 1.
void CInterfacesGrp::LoadRows()
{
    m_rows.clear();
    KXNetifForEachIf(
        [](KX_NETIF_IF_T* nif, void* user) {
            auto* rows = static_cast<std::vector<INTERFACES_ENTRY_T>*>(user);
            INTERFACES_ENTRY_T e;
            e.ifIndex = int32_t(nif->ifIndex);
            e.ifDescr.assign(nif->name, strnlen(nif->name, sizeof nif->name));
            e.ifType = nif->type;
            e.ifMtu = int32_t(nif->mtu);
            e.ifSpeed = nif->type == 24 ? 0 : nif->speed;   // softwareLoopback
            memcpy(e.ifPhysAddress, nif->mac, 6);
            e.ifAdminStatus = nif->adminStatus;
            e.ifOperStatus = nif->operStatus;
            e.ifLastChange = nif->lastChange;
            e.idx.Add(nif->ifIndex);
            rows->push_back(std::move(e));
            return 1;
        },
        &m_rows);
    SortRows(m_rows);
}

// Counters as RFC 1213 defines them, from the kernel's own fields: unicast
// packets are the received packets less the multicast ones, and the error
// counters are the kernel's error totals (they already hold the fifo,
// frame and carrier errors; collisions are not errors).
void CInterfacesGrp::UpdateTable()
{
    LoadRows();
    std::string text;
    if (ReadProc("net/dev", &text)) {
        std::map<std::string, const DevCounters*> byName;
        std::vector<DevCounters> devs = ParseNetDev(text);
        for (const DevCounters& d : devs)
            byName[d.name] = &d;
        for (INTERFACES_ENTRY_T& e : m_rows) {
            auto it = byName.find(e.ifDescr);
            if (it == byName.end())
                continue;
            const DevCounters& d = *it->second;
            uint64_t multicast = d.rx[DEV_MULTICAST_COMPRESSED];
            uint64_t packets = d.rx[DEV_PACKETS];
            e.ifInOctets = uint32_t(d.rx[DEV_BYTES]);
            e.ifInUcastPkts = uint32_t(packets > multicast ? packets - multicast : 0);
            e.ifInNUcastPkts = uint32_t(multicast);
            e.ifInDiscards = uint32_t(d.rx[DEV_DROP]);
            e.ifInErrors = uint32_t(d.rx[DEV_ERRS]);
            e.ifInUnknownProtos = 0;
            e.ifOutOctets = uint32_t(d.tx[DEV_BYTES]);
            e.ifOutUcastPkts = uint32_t(d.tx[DEV_PACKETS]);
            e.ifOutNUcastPkts = 0;
            e.ifOutDiscards = uint32_t(d.tx[DEV_DROP]);
            e.ifOutErrors = uint32_t(d.tx[DEV_ERRS]);
        }
    }
    int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sock < 0)
        return;
    for (INTERFACES_ENTRY_T& e : m_rows)
        ProbeLink(sock, &e);
    close(sock);
}

void CInterfacesGrp::RefreshIfDue(const KX_QUERY_CONTEXT_T* ctx)
{
    RefreshWhenDue(m_refreshed, m_lastRefresh, ctx->requestTime, kCounterTicks, [this] { UpdateTable(); });
}

int CInterfacesGrp::GetScalarVar(KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx) const
{
    if (Column(ctx) != kIfNumber)
        return 0;
    return PutInt(vb, int32_t(m_rows.size()));
}

int CInterfacesGrp::Value(const INTERFACES_ENTRY_T& e, int col, KX_VARBIND_T* vb) const
{
    switch (col) {
    case IF_INDEX: return PutInt(vb, e.ifIndex);
    case IF_DESCR: return PutText(vb, e.ifDescr);
    case IF_TYPE: return PutInt(vb, e.ifType);
    case IF_MTU: return PutInt(vb, e.ifMtu);
    case IF_SPEED: return PutUnsigned(vb, KX_ASN_GAUGE32, e.ifSpeed);
    case IF_PHYSADDRESS: return PutOctets(vb, e.ifPhysAddress, 6);
    case IF_ADMINSTATUS: return PutInt(vb, e.ifAdminStatus);
    case IF_OPERSTATUS: return PutInt(vb, e.ifOperStatus);
    case IF_LASTCHANGE: return PutUnsigned(vb, KX_ASN_TIMETICKS, e.ifLastChange);
    case IF_INOCTETS: return PutUnsigned(vb, KX_ASN_COUNTER32, e.ifInOctets);
    case IF_INUCASTPKTS: return PutUnsigned(vb, KX_ASN_COUNTER32, e.ifInUcastPkts);
    case IF_INNUCASTPKTS: return PutUnsigned(vb, KX_ASN_COUNTER32, e.ifInNUcastPkts);
    case IF_INDISCARDS: return PutUnsigned(vb, KX_ASN_COUNTER32, e.ifInDiscards);
    case IF_INERRORS: return PutUnsigned(vb, KX_ASN_COUNTER32, e.ifInErrors);
    case IF_INUNKNOWNPROTOS: return PutUnsigned(vb, KX_ASN_COUNTER32, e.ifInUnknownProtos);
    case IF_OUTOCTETS: return PutUnsigned(vb, KX_ASN_COUNTER32, e.ifOutOctets);
    case IF_OUTUCASTPKTS: return PutUnsigned(vb, KX_ASN_COUNTER32, e.ifOutUcastPkts);
    case IF_OUTNUCASTPKTS: return PutUnsigned(vb, KX_ASN_COUNTER32, e.ifOutNUcastPkts);
    case IF_OUTDISCARDS: return PutUnsigned(vb, KX_ASN_COUNTER32, e.ifOutDiscards);
    case IF_OUTERRORS: return PutUnsigned(vb, KX_ASN_COUNTER32, e.ifOutErrors);
    case IF_OUTQLEN: return PutUnsigned(vb, KX_ASN_GAUGE32, e.ifOutQLen);
    case IF_SPECIFIC: return PutOid(vb, ZeroDotZero());
    default: return 0;
    }
}

int CInterfacesGrp::Get(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx)
{
    CInterfacesGrp* g = m_this;
    if (!g)
        return 0;
    int sel = Column(ctx);
    g->RefreshIfDue(ctx);
    if (sel == kIfNumber)
        return g->GetScalar(vb, ctx);
    return TableGet(g->m_rows, 1, vb, ctx,
                    [&](const INTERFACES_ENTRY_T& e) { return g->Value(e, sel - kIfTable, vb); });
}

int CInterfacesGrp::GetNext(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx)
{
    CInterfacesGrp* g = m_this;
    if (!g)
        return 0;
    int sel = Column(ctx);
    g->RefreshIfDue(ctx);
    if (sel == kIfNumber)
        return g->GetNextScalar(vb, ctx);
    return TableGetNext(g->m_rows, vb, ctx,
                        [&](const INTERFACES_ENTRY_T& e) { return g->Value(e, sel - kIfTable, vb); });
}

}  // namespace temib2
