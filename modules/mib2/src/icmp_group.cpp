// The icmp group: the 26 RFC 1213 counters from /proc/net/snmp, mapped by
// their column names (kernels add columns such as InCsumErrors and
// OutRateLimitGlobal in the middle of the line).
#include "groups.h"
#include "procnet.h"

namespace temib2 {
namespace {

// The order is the contract: position n - 1 must name object icmp.n. "InEchos" is at position 7
// and is served as icmp.8, so moving a name would silently swap counters.
const char* const kNames[26] = {
    "InMsgs",       "InErrors",        "InDestUnreachs", "InTimeExcds",  "InParmProbs",
    "InSrcQuenchs", "InRedirects",     "InEchos",        "InEchoReps",   "InTimestamps",
    "InTimestampReps", "InAddrMasks",  "InAddrMaskReps", "OutMsgs",      "OutErrors",
    "OutDestUnreachs", "OutTimeExcds", "OutParmProbs",   "OutSrcQuenchs", "OutRedirects",
    "OutEchos",     "OutEchoReps",     "OutTimestamps",  "OutTimestampReps", "OutAddrMasks",
    "OutAddrMaskReps"};

// One number makes both the identifier and the selector, so they cannot drift apart: ICMP(8) gives
// .1.3.6.1.2.1.5.8 with selector 8. The argument must be a plain literal.
#define ICMP(n) \
    Var(".1.3.6.1.2.1.5." #n, KX_ASN_COUNTER32, KX_ACCESS_READ_ONLY, n, CIcmpGrp::Get, CIcmpGrp::GetNext)

}  // namespace

CIcmpGrp* CIcmpGrp::m_this = nullptr;

KX_MIBVAR_T CIcmpGrp::m_vars[26] = {
    ICMP(1),  ICMP(2),  ICMP(3),  ICMP(4),  ICMP(5),  ICMP(6),  ICMP(7),  ICMP(8),  ICMP(9),
    ICMP(10), ICMP(11), ICMP(12), ICMP(13), ICMP(14), ICMP(15), ICMP(16), ICMP(17), ICMP(18),
    ICMP(19), ICMP(20), ICMP(21), ICMP(22), ICMP(23), ICMP(24), ICMP(25), ICMP(26),
};

#undef ICMP

CIcmpGrp::CIcmpGrp()
{
    m_this = this;
}

CIcmpGrp::~CIcmpGrp()
{
    if (m_handle > 0)
        KXMibModuleDeregister(m_handle);
    // A newer instance may have taken over the pointer, and it must keep receiving callbacks.
    if (m_this == this)
        m_this = nullptr;
}

bool CIcmpGrp::Init()
{
    const char* p = "mib2(icmp): ";
    KXLog(5, "%sInit", p);
    // Comes before registration, so the first query finds counters already filled.
    Update();
    KXLog(5, "%sregistering icmp group", p);
    m_handle = RegisterGroup(m_vars, 26, "icmp", "MIB2 ICMP Group");
    KXLog(5, "%sdone Init", p);
    return m_handle > 0;
}

// An unreadable file, or a missing column, keeps the last values.
void CIcmpGrp::Update()
{
    // The result can be ignored because a failure changes nothing in m_counters.
    LoadSnmpColumns("Icmp", kNames, m_counters);
}

int CIcmpGrp::GetScalarVar(KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx) const
{
    int n = Column(ctx);
    // Guards the array index below; 0 means no value was written.
    if (n < 1 || n > 26)
        return 0;
    return PutUnsigned(vb, KX_ASN_COUNTER32, m_counters[n - 1]);
}

int CIcmpGrp::Get(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx)
{
    if (!m_this)
        return 0;
    if (m_this->m_check.IsUpdateTime(ctx))
        m_this->Update();
    return m_this->GetScalar(vb, ctx);
}

int CIcmpGrp::GetNext(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx)
{
    if (!m_this)
        return 0;
    // Shares m_check with Get, so a walk over the counters does not read the file again at each
    // step.
    if (m_this->m_check.IsUpdateTime(ctx))
        m_this->Update();
    return m_this->GetNextScalar(vb, ctx);
}

}  // namespace temib2
