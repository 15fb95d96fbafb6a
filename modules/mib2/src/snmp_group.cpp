// The snmp group: the core's SNMP engine counters, read at every request,
// and the authentication-trap switch of the core's trap router.
#include "groups.h"

#include <kx/traprouter.h>

namespace temib2 {
namespace {

constexpr int kEnableAuthenTraps = 30;

// The statistics word of snmp.N: words 2..7 are snmp.1..6, words 8..22
// and 24..29 the objects of the same number, words 30 and 31 snmp.31
// and 32 (snmp.7 and snmp.23 are not defined).
int StatWord(int object)
{
    return object <= 6 ? object + 1 : object <= 29 ? object : object - 1;
}

#define SNMP_COUNTER(n) \
    Var(".1.3.6.1.2.1.11." #n, KX_ASN_COUNTER32, KX_ACCESS_READ_ONLY, n, CSnmpGrp::Get, CSnmpGrp::GetNext)

}  // namespace

CSnmpGrp* CSnmpGrp::m_this = nullptr;

KX_MIBVAR_T CSnmpGrp::m_vars[30] = {
    SNMP_COUNTER(1),  SNMP_COUNTER(2),  SNMP_COUNTER(3),  SNMP_COUNTER(4),  SNMP_COUNTER(5),
    SNMP_COUNTER(6),  SNMP_COUNTER(8),  SNMP_COUNTER(9),  SNMP_COUNTER(10), SNMP_COUNTER(11),
    SNMP_COUNTER(12), SNMP_COUNTER(13), SNMP_COUNTER(14), SNMP_COUNTER(15), SNMP_COUNTER(16),
    SNMP_COUNTER(17), SNMP_COUNTER(18), SNMP_COUNTER(19), SNMP_COUNTER(20), SNMP_COUNTER(21),
    SNMP_COUNTER(22), SNMP_COUNTER(24), SNMP_COUNTER(25), SNMP_COUNTER(26), SNMP_COUNTER(27),
    SNMP_COUNTER(28), SNMP_COUNTER(29),
    Var(".1.3.6.1.2.1.11.30", KX_ASN_INTEGER, KX_ACCESS_READ_WRITE, kEnableAuthenTraps, Get,
        GetNext, Set, 1, 2),
    SNMP_COUNTER(31), SNMP_COUNTER(32),
};

#undef SNMP_COUNTER

CSnmpGrp::CSnmpGrp()
{
    m_this = this;
}

CSnmpGrp::~CSnmpGrp()
{
    if (m_handle > 0)
        KXMibModuleDeregister(m_handle);
    if (m_this == this)
        m_this = nullptr;
}

bool CSnmpGrp::Init()
{
    m_handle = RegisterGroup(m_vars, 30, "snmp", "MIB2 SNMP Group");
    return m_handle > 0;
}

int CSnmpGrp::GetScalarVar(KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx) const
{
    int object = Column(ctx);
    if (object == kEnableAuthenTraps) {
        tessaro::TrapRouter* router = KXSnmpGetTrapRouter();
        if (!router)
            return NoSuchInstance(vb);
        return PutInt(vb, router->GetAuthenTraps() ? 1 : 2);
    }
    if (object < 1 || object > 32 || object == 7 || object == 23)
        return 0;
    const uint32_t* stats = KXSnmpGetStatistics();
    if (!stats)
        return NoSuchInstance(vb);
    return PutUnsigned(vb, KX_ASN_COUNTER32, stats[StatWord(object)]);
}

// Checked in reserve, applied in commit; undo restores the value read
// before the request.
int CSnmpGrp::SetScalarVar(KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx, KX_SNMPERROR_T* err)
{
    if (Column(ctx) != kEnableAuthenTraps)
        return 0;
    tessaro::TrapRouter* router = KXSnmpGetTrapRouter();
    if (!router) {
        if (ctx->phase == KX_PHASE_RESERVE) {
            KXLog(3, "[MIB2] Cannot set snmpAuthenTraps");
            err->status = KX_ERR_RESOURCEUNAVAILABLE;
        }
        return 1;
    }
    if ((ctx->phase == KX_PHASE_COMMIT || ctx->phase == KX_PHASE_UNDO) &&
        vb->value.type == KX_ASN_INTEGER)
        router->SetAuthenTraps(vb->value.v.i == 1);
    return 1;
}

int CSnmpGrp::Get(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx)
{
    return m_this ? m_this->GetScalar(vb, ctx) : 0;
}

int CSnmpGrp::GetNext(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx)
{
    return m_this ? m_this->GetNextScalar(vb, ctx) : 0;
}

int CSnmpGrp::Set(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx, KX_SNMPERROR_T* err)
{
    return m_this ? m_this->SetScalar(vb, ctx, err) : 0;
}

}  // namespace temib2
