// The tcp group: the RFC 1213 tcp scalars from /proc/net/snmp (by column
// name) and tcpConnTable from /proc/net/tcp and tcp6. Only IPv4 is
// published: IPv6 sockets appear when their addresses are IPv4-mapped or
// IPv4-compatible (a dual-stack listener on "::" is 0.0.0.0).
#include "groups.h"
#include "procnet.h"

namespace temib2 {
namespace {

constexpr uint32_t kRefreshTicks = 500;
constexpr int kConn = 130;   // selector of tcpConnTable column c: kConn + c

// tcp object number -> /proc/net/snmp column (object 13 is the table)
const char* const kNames[16] = {nullptr,       "RtoAlgorithm", "RtoMin",      "RtoMax",
                                "MaxConn",     "ActiveOpens",  "PassiveOpens", "AttemptFails",
                                "EstabResets", "CurrEstab",    "InSegs",      "OutSegs",
                                "RetransSegs", nullptr,        "InErrs",      "OutRsts"};

int ScalarType(int n)
{
    if (n <= 4)
        return KX_ASN_INTEGER;
    return n == 9 ? KX_ASN_GAUGE32 : KX_ASN_COUNTER32;
}

// tcpConnState of a kernel TCP state number.
int32_t ConnState(int kernel)
{
    static const int32_t kMap[16] = {1, 5, 3, 4, 6, 7, 11, 1, 8, 9, 2, 10, 1, 1, 1, 1};
    return kMap[kernel & 0x0F];
}

#define TCP_SCALAR(n, type) \
    Var(".1.3.6.1.2.1.6." #n, type, KX_ACCESS_READ_ONLY, n, CTcpGrp::Get, CTcpGrp::GetNext)
#define TCP_COL(c, type, access, ...)                                                         \
    Var(".1.3.6.1.2.1.6.13.1." #c, type, access, kConn + c, CTcpGrp::Get, CTcpGrp::GetNext, \
        access == KX_ACCESS_READ_WRITE ? CTcpGrp::Set : nullptr __VA_OPT__(,) __VA_ARGS__)

}  // namespace

CTcpGrp* CTcpGrp::m_this = nullptr;

KX_MIBVAR_T CTcpGrp::m_vars[19] = {
    TCP_SCALAR(1, KX_ASN_INTEGER),
    TCP_SCALAR(2, KX_ASN_INTEGER),
    TCP_SCALAR(3, KX_ASN_INTEGER),
    TCP_SCALAR(4, KX_ASN_INTEGER),
    TCP_SCALAR(5, KX_ASN_COUNTER32),
    TCP_SCALAR(6, KX_ASN_COUNTER32),
    TCP_SCALAR(7, KX_ASN_COUNTER32),
    TCP_SCALAR(8, KX_ASN_COUNTER32),
    TCP_SCALAR(9, KX_ASN_GAUGE32),
    TCP_SCALAR(10, KX_ASN_COUNTER32),
    TCP_SCALAR(11, KX_ASN_COUNTER32),
    TCP_SCALAR(12, KX_ASN_COUNTER32),
    // tcpConnState covers every RFC 1213 state, timeWait (11) included
    TCP_COL(1, KX_ASN_INTEGER, KX_ACCESS_READ_WRITE, 1, 12),
    TCP_COL(2, KX_ASN_IPADDRESS, KX_ACCESS_READ_ONLY),
    TCP_COL(3, KX_ASN_INTEGER, KX_ACCESS_READ_ONLY),
    TCP_COL(4, KX_ASN_IPADDRESS, KX_ACCESS_READ_ONLY),
    TCP_COL(5, KX_ASN_INTEGER, KX_ACCESS_READ_ONLY),
    TCP_SCALAR(14, KX_ASN_COUNTER32),
    TCP_SCALAR(15, KX_ASN_COUNTER32),
};

#undef TCP_SCALAR
#undef TCP_COL

CTcpGrp::CTcpGrp()
{
    m_this = this;
}

CTcpGrp::~CTcpGrp()
{
    if (m_handle > 0)
        KXMibModuleDeregister(m_handle);
    if (m_this == this)
        m_this = nullptr;
}

bool CTcpGrp::Init()
{
    m_handle = RegisterGroup(m_vars, 19, "tcp", "MIB2 TCP Group");
    return m_handle > 0;
}

void CTcpGrp::UpdateScalars()
{
    if (!LoadSnmpColumns("Tcp", kNames, m_scalars))
        return;
    if (m_scalars[1] == 0)
        m_scalars[1] = 4;   // vanj: what Linux implements when it reports no algorithm
}

void CTcpGrp::UpdateConnTable()
{
    m_conns.clear();
    ForEachSock("net/tcp", "net/tcp6", ParseNetTcp, [this](const SockEntry& s) {
        TCP_CONNENTRY_T e;
        e.state = ConnState(s.state);
        memcpy(e.localAddress, s.local, 4);
        e.localPort = int32_t(s.localPort);
        memcpy(e.remAddress, s.remote, 4);
        e.remPort = int32_t(s.remotePort);
        e.idx.AddOctets(e.localAddress, 4);
        e.idx.Add(s.localPort);
        e.idx.AddOctets(e.remAddress, 4);
        e.idx.Add(s.remotePort);
        m_conns.push_back(e);
    });
    SortRows(m_conns);
}

int CTcpGrp::GetScalarVar(KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx) const
{
    int n = Column(ctx);
    if (n < 1 || n > 15 || n == 13)
        return 0;
    int64_t v = m_scalars[n];
    int type = ScalarType(n);
    if (type == KX_ASN_INTEGER)
        return PutInt(vb, int32_t(v));
    return PutUnsigned(vb, type, uint32_t(v));
}

int CTcpGrp::Answer(KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx, bool next)
{
    int sel = Column(ctx);
    uint32_t now = KXGetSysUpTime();
    if (sel < kConn) {
        RefreshWhenDue(m_scalarsDone, m_scalarsLast, now, kRefreshTicks, [this] { UpdateScalars(); });
        return next ? GetNextScalar(vb, ctx) : GetScalar(vb, ctx);
    }
    RefreshWhenDue(m_tableDone, m_tableLast, now, kRefreshTicks, [this] { UpdateConnTable(); });
    auto fill = [&](const TCP_CONNENTRY_T& e) {
        switch (sel - kConn) {
        case 1: return PutInt(vb, e.state);
        case 2: return PutIp(vb, e.localAddress);
        case 3: return PutInt(vb, e.localPort);
        case 4: return PutIp(vb, e.remAddress);
        case 5: return PutInt(vb, e.remPort);
        default: return 0;
        }
    };
    return next ? TableGetNext(m_conns, vb, ctx, fill) : TableGet(m_conns, 10, vb, ctx, fill);
}

int CTcpGrp::Get(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx)
{
    return m_this ? m_this->Answer(vb, ctx, false) : 0;
}

int CTcpGrp::GetNext(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx)
{
    return m_this ? m_this->Answer(vb, ctx, true) : 0;
}

// tcpConnState is writable in the MIB (deleteTCB), but the agent never
// tears down the host's connections: the binding is left unhandled.
int CTcpGrp::Set(KX_VARBIND_T*, KX_QUERY_CONTEXT_T* ctx, KX_SNMPERROR_T*)
{
    return ctx->phase == KX_PHASE_UNDO ? 1 : 0;   // nothing was changed to undo
}

}  // namespace temib2
