// The ip group: the RFC 1213 ip scalars from /proc/net/snmp, ipAddrTable
// from address ioctls on the core's interfaces, ipRouteTable from
// /proc/net/route and ipNetToMediaTable from /proc/net/arp. The route and
// media columns are registered read-write, as the MIB defines them, but no
// SET of them is taken.
#include "groups.h"
#include "procnet.h"

#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace temib2 {
namespace {

// An age limit in uptime ticks. The address table compares with "more than", so rows exactly 500
// ticks old are still served.
constexpr uint32_t kTableTicks = 500;
constexpr int kRoutingDiscards = 23;
// Selectors share one number space: scalars use 1 to 19 and 23, address columns 201 to 205, route
// columns 301 to 313 and media columns 401 to 404. Answer finds the table from the range, so a
// table's columns must stay below the next base.
constexpr int kAddr = 200;    // selector of ipAddrTable column c: kAddr + c
constexpr int kRoute = 300;
constexpr int kMedia = 400;

// The ip scalars 1..19 by their /proc/net/snmp column names.
const char* const kScalarNames[19] = {
    "Forwarding",   "DefaultTTL",  "InReceives",   "InHdrErrors",    "InAddrErrors",
    "ForwDatagrams", "InUnknownProtos", "InDiscards", "InDelivers",   "OutRequests",
    "OutDiscards",  "OutNoRoutes", "ReasmTimeout", "ReasmReqds",     "ReasmOKs",
    "ReasmFails",   "FragOKs",     "FragFails",    "FragCreates"};

// Values equal the ipRouteTable column numbers, from 1 for RT_DEST to 13 for RT_INFO, so the order
// must not change.
enum { RT_DEST = 1, RT_IFINDEX, RT_METRIC1, RT_METRIC2, RT_METRIC3, RT_METRIC4, RT_NEXTHOP,
       RT_TYPE, RT_PROTO, RT_AGE, RT_MASK, RT_METRIC5, RT_INFO };

constexpr int RO = KX_ACCESS_READ_ONLY;
constexpr int RW = KX_ACCESS_READ_WRITE;

// The number is both pasted into the identifier and used as the selector, so it must be written as
// a plain literal. Extra arguments become the minimum and maximum value.
#define IP_SCALAR(n, type, ...) \
    Var(".1.3.6.1.2.1.4." #n, type, RO, n, CIpGrp::Get, CIpGrp::GetNext, nullptr __VA_OPT__(,) __VA_ARGS__)
// For example, table 21 with base kRoute and column 7 registers .1.3.6.1.2.1.4.21.1.7 with
// selector 307. Only read-write columns get the Set handler.
#define IP_COL(table, sel, c, type, access, ...)                                     \
    Var(".1.3.6.1.2.1.4." #table ".1." #c, type, access, sel + c, CIpGrp::Get,       \
        CIpGrp::GetNext, access == RW ? CIpGrp::Set : nullptr __VA_OPT__(,) __VA_ARGS__)

// The numbers 20 to 22 are missing here because the three tables occupy them under the ip node.
bool IsScalar(int sel)
{
    return (sel >= 1 && sel <= 19) || sel == kRoutingDiscards;
}

// Must agree with the types registered in m_vars, where 1, 2 and 13 are the integers among the
// first 19.
int ScalarType(int n)
{
    return (n == 1 || n == 2 || n == 13) ? KX_ASN_INTEGER : KX_ASN_COUNTER32;
}

}  // namespace

// The registered handlers are static and get no object, so they reach the live group through this
// pointer.
CIpGrp* CIpGrp::m_this = nullptr;

// 19 scalars, 5 address, 13 route and 4 media columns and the last scalar make 42. A new entry
// must change this size and the count given to RegisterGroup in Init.
KX_MIBVAR_T CIpGrp::m_vars[42] = {
    IP_SCALAR(1, KX_ASN_INTEGER, 1, 2),
    IP_SCALAR(2, KX_ASN_INTEGER),
    IP_SCALAR(3, KX_ASN_COUNTER32),
    IP_SCALAR(4, KX_ASN_COUNTER32),
    IP_SCALAR(5, KX_ASN_COUNTER32),
    IP_SCALAR(6, KX_ASN_COUNTER32),
    IP_SCALAR(7, KX_ASN_COUNTER32),
    IP_SCALAR(8, KX_ASN_COUNTER32),
    IP_SCALAR(9, KX_ASN_COUNTER32),
    IP_SCALAR(10, KX_ASN_COUNTER32),
    IP_SCALAR(11, KX_ASN_COUNTER32),
    IP_SCALAR(12, KX_ASN_COUNTER32),
    IP_SCALAR(13, KX_ASN_INTEGER),
    IP_SCALAR(14, KX_ASN_COUNTER32),
    IP_SCALAR(15, KX_ASN_COUNTER32),
    IP_SCALAR(16, KX_ASN_COUNTER32),
    IP_SCALAR(17, KX_ASN_COUNTER32),
    IP_SCALAR(18, KX_ASN_COUNTER32),
    IP_SCALAR(19, KX_ASN_COUNTER32),
    // ipAddrTable
    IP_COL(20, kAddr, 1, KX_ASN_IPADDRESS, RO),
    IP_COL(20, kAddr, 2, KX_ASN_INTEGER, RO, 1, 65535),
    IP_COL(20, kAddr, 3, KX_ASN_IPADDRESS, RO),
    IP_COL(20, kAddr, 4, KX_ASN_INTEGER, RO),
    IP_COL(20, kAddr, 5, KX_ASN_INTEGER, RO),
    // ipRouteTable
    IP_COL(21, kRoute, 1, KX_ASN_IPADDRESS, RW),
    IP_COL(21, kRoute, 2, KX_ASN_INTEGER, RW, 1, 65535),
    IP_COL(21, kRoute, 3, KX_ASN_INTEGER, RW),
    IP_COL(21, kRoute, 4, KX_ASN_INTEGER, RW),
    IP_COL(21, kRoute, 5, KX_ASN_INTEGER, RW),
    IP_COL(21, kRoute, 6, KX_ASN_INTEGER, RW),
    IP_COL(21, kRoute, 7, KX_ASN_IPADDRESS, RW),
    IP_COL(21, kRoute, 8, KX_ASN_INTEGER, RW, 1, 4),
    IP_COL(21, kRoute, 9, KX_ASN_INTEGER, RO),
    IP_COL(21, kRoute, 10, KX_ASN_INTEGER, RW),
    IP_COL(21, kRoute, 11, KX_ASN_IPADDRESS, RW),
    IP_COL(21, kRoute, 12, KX_ASN_INTEGER, RW),
    IP_COL(21, kRoute, 13, KX_ASN_OBJID, RO),
    // ipNetToMediaTable
    IP_COL(22, kMedia, 1, KX_ASN_INTEGER, RW, 1, 65535),
    IP_COL(22, kMedia, 2, KX_ASN_OCTETSTRING, RW),
    IP_COL(22, kMedia, 3, KX_ASN_IPADDRESS, RW),
    IP_COL(22, kMedia, 4, KX_ASN_INTEGER, RW, 1, 4),
    IP_SCALAR(23, KX_ASN_COUNTER32),
};

#undef IP_SCALAR
#undef IP_COL

CIpGrp::CIpGrp()
{
    m_scalars[0] = 2;   // ipForwarding: not forwarding until the kernel says so
    // Set before Init registers the variables, so the handlers have an object from the first query
    // on.
    m_this = this;
}

CIpGrp::~CIpGrp()
{
    // Init takes a handle of 0 or less as failure, so only a positive one is given back.
    if (m_handle > 0)
        KXMibModuleDeregister(m_handle);
    // Destroying an older object must not cut the handlers off from a newer one that has taken the
    // pointer over.
    if (m_this == this)
        m_this = nullptr;
}

// Registration comes first, and its failure is the only one reported. A source that cannot be read
// does not fail Init.
bool CIpGrp::Init()
{
    const char* p = "mib2(ip): ";
    KXLog(5, "%sRegistering IP group", p);
    m_handle = RegisterGroup(m_vars, 42, "ip", "MIB2 IP Group");
    if (m_handle <= 0)
        return false;
    KXLog(5, "%supdating scalars", p);
    UpdateScalars();
    KXLog(5, "%supdating addr table", p);
    UpdateAddrTable();
    KXLog(5, "%supdating route table", p);
    UpdateRouteTable();
    KXLog(5, "%supdating nettomedia table", p);
    UpdateNetToMediaTable();
    KXLog(5, "%sIP group init complete", p);
    m_scalarCheck.SetInterval(kTableTicks);
    m_routeCheck.SetInterval(kTableTicks);
    m_mediaCheck.SetInterval(kTableTicks);
    // The load above does not count as a refresh here: with the flag false, the first address
    // query asks the interfaces again, whatever the uptime.
    m_addrsRefreshed = false;
    m_addrsLast = 0;
    return true;
}

void CIpGrp::UpdateScalars()
{
    LoadSnmpColumns("Ip", kScalarNames, m_scalars);
}

// Each interface's primary IPv4 address with its mask and broadcast bit.
// Without a socket nothing can be asked, and the table stays empty.
void CIpGrp::UpdateAddrTable()
{
    m_addrs.clear();
    // No data is sent on this socket; the interface ioctls just need a descriptor to work on.
    int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sock < 0)
        return;
    // The callback below captures nothing, so that it can be passed as a plain function pointer.
    // The socket and the rows reach it through the user pointer instead.
    struct Ctx {
        int sock;
        std::vector<IP_ADDRENTRY_T>* rows;
    } c{sock, &m_addrs};
    KXNetifForEachIf(
        [](KX_NETIF_IF_T* nif, void* user) {
            auto* c = static_cast<Ctx*>(user);
            ifreq req{};
            // The name may fill its array without a terminating zero, hence the bounded length. A
            // name that would leave no room for the zero in the request is skipped rather than
            // cut, since a cut name could match another interface.
            size_t len = strnlen(nif->name, sizeof nif->name);
            if (len >= sizeof req.ifr_name)
                return 1;
            memcpy(req.ifr_name, nif->name, len);
            // An interface without an IPv4 address fails this request and gets no row.
            if (ioctl(c->sock, SIOCGIFADDR, &req) != 0 || req.ifr_addr.sa_family != AF_INET)
                return 1;
            // Fields not assigned below, such as reasmMaxSize, or the mask when its request fails,
            // keep what the row was constructed with.
            IP_ADDRENTRY_T e;
            e.ifIndex = int32_t(nif->ifIndex);
            memcpy(e.addr, &reinterpret_cast<sockaddr_in*>(&req.ifr_addr)->sin_addr, 4);
            // Address, mask and broadcast address share one union, so the previous answer is wiped
            // before the next request. The interface name lies outside that union and survives.
            memset(&req.ifr_ifru, 0, sizeof req.ifr_ifru);
            if (ioctl(c->sock, SIOCGIFNETMASK, &req) == 0)
                memcpy(e.netMask, &reinterpret_cast<sockaddr_in*>(&req.ifr_netmask)->sin_addr, 4);
            memset(&req.ifr_ifru, 0, sizeof req.ifr_ifru);
            if (ioctl(c->sock, SIOCGIFBRDADDR, &req) == 0) {
                const uint8_t* b = reinterpret_cast<const uint8_t*>(
                    &reinterpret_cast<sockaddr_in*>(&req.ifr_broadaddr)->sin_addr);
                e.bcastAddr = b[3] & 1;
            }
            e.idx.AddOctets(e.addr, 4);
            c->rows->push_back(e);
            return 1;
        },
        &c);
    close(sock);
    // FindRow and NextRow search by halving, so the rows must be in index order before a query
    // sees them.
    SortRows(m_addrs);
}

// An unreadable file leaves the table empty until a refresh can read it.
void CIpGrp::UpdateRouteTable()
{
    m_routes.clear();
    std::string text;
    if (!ReadProc("net/route", &text))
        return;
    std::map<std::string, int> ifs = IfIndexByName();
    for (const RouteEntry& r : ParseNetRoute(text)) {
        // A route on an interface the core does not know, or whose index is below 1, is left out,
        // because ipRouteIfIndex starts at 1.
        auto it = ifs.find(r.iface);
        if (it == ifs.end() || it->second < 1)
            continue;
        IP_ROUTEENTRY_T e;
        memcpy(e.dest, r.dest, 4);
        e.ifIndex = it->second;
        // The kernel file gives a single metric, so metrics 2 to 5 and the age keep the row's
        // initial values.
        e.metric1 = r.metric;
        memcpy(e.nextHop, r.gateway, 4);
        bool up = r.flags & 0x1;        // RTF_UP
        bool gateway = r.flags & 0x2;   // RTF_GATEWAY
        // RFC 1213 values: invalid(2), direct(3), indirect(4). Flags 0x3 give 4, 0x1 gives 3, and
        // a route that is not up gives 2 even with a gateway.
        e.type = !up ? 2 : gateway ? 4 : 3;
        // The value local(2) of ipRouteProto; the file does not tell which protocol set a route.
        e.proto = 2;
        memcpy(e.mask, r.mask, 4);
        // The destination alone is the index, so two default routes both get 0.0.0.0. The stable
        // sort keeps their file order, GET finds the first, and GETNEXT steps past both.
        e.idx.AddOctets(e.dest, 4);
        m_routes.push_back(e);
    }
    SortRows(m_routes);
}

// An unreadable file keeps the last rows.
void CIpGrp::UpdateNetToMediaTable()
{
    std::string text;
    if (!ReadProc("net/arp", &text))
        return;
    std::map<std::string, int> ifs = IfIndexByName();
    m_media.clear();
    for (const ArpEntry& a : ParseNetArp(text)) {
        auto it = ifs.find(a.device);
        if (it == ifs.end() || it->second < 1)
            continue;
        IP_NETTOMEDIAENTRY_T e;
        e.ifIndex = it->second;
        memcpy(e.physAddress, a.mac, 6);
        memcpy(e.netAddress, a.ip, 4);
        e.type = (a.flags & 0x4) ? 4 : 3;   // ATF_PERM: static
        e.idx.Add(uint32_t(e.ifIndex));
        e.idx.AddOctets(e.netAddress, 4);
        m_media.push_back(e);
    }
    SortRows(m_media);
}

int CIpGrp::GetScalarVar(KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx) const
{
    int n = Column(ctx);
    // None of the columns read from /proc/net/snmp counts these, so the answer is a constant 0.
    if (n == kRoutingDiscards)
        return PutUnsigned(vb, KX_ASN_COUNTER32, 0);
    if (n < 1 || n > 19)
        return 0;
    // Scalar n shares slot n - 1 with its name in kScalarNames: 13 is ReasmTimeout in slot 12.
    uint32_t v = m_scalars[n - 1];
    if (ScalarType(n) == KX_ASN_INTEGER)
        return PutInt(vb, int32_t(v));
    return PutUnsigned(vb, KX_ASN_COUNTER32, v);
}

// GET and GETNEXT both end here. The selector picks the source, stale data is reloaded first, and
// the query is then answered from memory. A return of 0 leaves the binding unhandled.
int CIpGrp::Answer(KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx, bool next)
{
    int sel = Column(ctx);
    if (IsScalar(sel)) {
        if (m_scalarCheck.IsUpdateTime(ctx))
            UpdateScalars();
        return next ? GetNextScalar(vb, ctx) : GetScalar(vb, ctx);
    }
    if (sel > kAddr && sel < kRoute) {
        // This table keeps its own flag and time instead of a check object. The time is taken
        // again after the update, so a slow walk does not shorten the next interval.
        RefreshWhenDue(m_addrsRefreshed, m_addrsLast, KXGetSysUpTime(), kTableTicks,
                       [this] { UpdateAddrTable(); });
        // Puts only the value. For GETNEXT, the row's identifier has been written to the binding
        // before this runs.
        auto fill = [&](const IP_ADDRENTRY_T& e) {
            switch (sel - kAddr) {
            case 1: return PutIp(vb, e.addr);
            case 2: return PutInt(vb, e.ifIndex);
            case 3: return PutIp(vb, e.netMask);
            case 4: return PutInt(vb, e.bcastAddr);
            case 5: return PutInt(vb, e.reasmMaxSize);
            default: return 0;
            }
        };
        // Address rows have four sub-identifiers; a GET with an instance of any other length is
        // answered with noSuchInstance.
        return next ? TableGetNext(m_addrs, vb, ctx, fill) : TableGet(m_addrs, 4, vb, ctx, fill);
    }
    if (sel > kRoute && sel < kMedia) {
        if (m_routeCheck.IsUpdateTime(ctx))
            UpdateRouteTable();
        auto fill = [&](const IP_ROUTEENTRY_T& e) {
            switch (sel - kRoute) {
            case RT_DEST: return PutIp(vb, e.dest);
            case RT_IFINDEX: return PutInt(vb, e.ifIndex);
            case RT_METRIC1: return PutInt(vb, e.metric1);
            case RT_METRIC2: return PutInt(vb, e.metric2);
            case RT_METRIC3: return PutInt(vb, e.metric3);
            case RT_METRIC4: return PutInt(vb, e.metric4);
            case RT_NEXTHOP: return PutIp(vb, e.nextHop);
            case RT_TYPE: return PutInt(vb, e.type);
            case RT_PROTO: return PutInt(vb, e.proto);
            case RT_AGE: return PutInt(vb, e.age);
            case RT_MASK: return PutIp(vb, e.mask);
            case RT_METRIC5: return PutInt(vb, e.metric5);
            case RT_INFO: return PutOid(vb, ZeroDotZero());
            default: return 0;
            }
        };
        return next ? TableGetNext(m_routes, vb, ctx, fill) : TableGet(m_routes, 4, vb, ctx, fill);
    }
    if (sel > kMedia) {
        if (m_mediaCheck.IsUpdateTime(ctx))
            UpdateNetToMediaTable();
        auto fill = [&](const IP_NETTOMEDIAENTRY_T& e) {
            switch (sel - kMedia) {
            case 1: return PutInt(vb, e.ifIndex);
            case 2: return PutOctets(vb, e.physAddress, 6);
            case 3: return PutIp(vb, e.netAddress);
            case 4: return PutInt(vb, e.type);
            default: return 0;
            }
        };
        // Five sub-identifiers: the interface index and the four address octets.
        return next ? TableGetNext(m_media, vb, ctx, fill) : TableGet(m_media, 5, vb, ctx, fill);
    }
    // Reached by selectors that fit no range, such as a bare base of 200, 300 or 400.
    return 0;
}

int CIpGrp::Get(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx)
{
    // Once the group is destroyed the query is left unhandled instead of reaching a dead object.
    return m_this ? m_this->Answer(vb, ctx, false) : 0;
}

int CIpGrp::GetNext(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx)
{
    return m_this ? m_this->Answer(vb, ctx, true) : 0;
}

// The route and media tables take no SET: the binding is left unhandled,
// which the core answers as not writable.
int CIpGrp::Set(KX_VARBIND_T*, KX_QUERY_CONTEXT_T* ctx, KX_SNMPERROR_T*)
{
    return ctx->phase == KX_PHASE_UNDO ? 1 : 0;   // nothing was changed to undo
}

}  // namespace temib2
