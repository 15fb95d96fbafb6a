// The trap destination table: an SNMP view and editor of the core's trap
// targets, answered as the RFC 2021 trapDestTable and as an enterprise table
// that adds the transport and the SNMP version.
//
// Any manager with write access can add a destination here, and every trap
// of the agent then goes to it: who may write is the core's access control.
#include "rmonc.h"

#include <kx/traptable.h>

#include <vector>

namespace {

enum {
    SEL_INDEX = 1,
    SEL_COMMUNITY,
    SEL_PROTOCOL,
    SEL_ADDRESS,
    SEL_OWNER,
    SEL_STATUS,
    SEL_TRANSPORT,
    SEL_VERSION
};

// "TrapVersion" from init.cfg when it is 1 or 2, else 1.
int DefaultVersion()
{
    int v = 1;
    if (!KXGetIniInteger("TrapVersion", &v))
        return 1;
    if (v != 1 && v != 2) {
        KXLog(2, "TrapVersion %d is neither 1 nor 2; version 1 is used", v);
        return 1;
    }
    return v;
}

// the owner the core gives the destinations of its init.cfg
const char* const kCoreConfigOwner = "init.cfg";

class TableLock {
public:
    explicit TableLock(tessaro::TrapTable* t) : m_table(t)
    {
        if (m_table)
            m_table->Lock();
    }
    ~TableLock()
    {
        if (m_table)
            m_table->Unlock();
    }

private:
    tessaro::TrapTable* m_table;
};

}  // namespace

CTrapDestGrp* CTrapDestGrp::m_this = nullptr;
uint64_t CTrapDestGrp::m_lastReqId = 0;
bool CTrapDestGrp::s_saving = false;

#define TD_IX(oid, sel) \
    {(char*)oid, KX_ASN_INTEGER, KX_ACCESS_NOTIFY, 0, 0, 0, 0, CTrapDestGrp::GetProc, CTrapDestGrp::GetNextProc, nullptr, (void*)sel}
#define TD_RC(oid, type, lo, hi, llo, lhi, sel)                                                                   \
    {(char*)oid, type, KX_ACCESS_READ_CREATE, lo, hi, llo, lhi, CTrapDestGrp::GetProc, CTrapDestGrp::GetNextProc, \
     CTrapDestGrp::SetProc, (void*)sel}

KX_MIBVAR_T CTrapDestGrp::m_vars[13] = {
    TD_IX(".1.3.6.1.2.1.16.19.13.1.1", SEL_INDEX),
    TD_RC(".1.3.6.1.2.1.16.19.13.1.2", KX_ASN_OCTETSTRING, 0, 0, 0, 127, SEL_COMMUNITY),
    TD_RC(".1.3.6.1.2.1.16.19.13.1.3", KX_ASN_INTEGER, 1, 1, 0, 0, SEL_PROTOCOL),
    TD_RC(".1.3.6.1.2.1.16.19.13.1.4", KX_ASN_OCTETSTRING, 0, 0, 6, 6, SEL_ADDRESS),
    TD_RC(".1.3.6.1.2.1.16.19.13.1.5", KX_ASN_OCTETSTRING, 0, 0, 0, 127, SEL_OWNER),
    TD_RC(".1.3.6.1.2.1.16.19.13.1.6", KX_ASN_INTEGER, 1, 6, 0, 0, SEL_STATUS),
    TD_IX(".1.3.6.1.4.1.1977.1.8.1.1", SEL_INDEX),
    TD_RC(".1.3.6.1.4.1.1977.1.8.1.2", KX_ASN_INTEGER, 1, 6, 0, 0, SEL_STATUS),
    TD_RC(".1.3.6.1.4.1.1977.1.8.1.3", KX_ASN_OCTETSTRING, 0, 0, 0, 127, SEL_OWNER),
    TD_RC(".1.3.6.1.4.1.1977.1.8.1.4", KX_ASN_OCTETSTRING, 0, 0, 0, 127, SEL_COMMUNITY),
    TD_RC(".1.3.6.1.4.1.1977.1.8.1.5", KX_ASN_OCTETSTRING, 0, 0, 6, 6, SEL_ADDRESS),
    TD_RC(".1.3.6.1.4.1.1977.1.8.1.6", KX_ASN_INTEGER, 1, 2, 0, 0, SEL_TRANSPORT),
    TD_RC(".1.3.6.1.4.1.1977.1.8.1.7", KX_ASN_INTEGER, 1, 2, 0, 0, SEL_VERSION),
};

// ---- rows ------------------------------------------------------------------------------

CCtrlRow* CTrapDestRow::New(int index)
{
    return new CTrapDestRow(index);
}

CTrapDestRow::CTrapDestRow(int index)
    : CCtrlRow(index, CTRLROW_ROWSTATUS), m_community(rmonc::DefaultCommunity()), m_version(DefaultVersion())
{
}

void CTrapDestRow::Update(const tessaro::TrapTarget& t)
{
    m_community = t.m_community;
    m_address.address = t.m_address.GetAddr();
    m_address.port = t.m_port;
    if (t.m_transport == tessaro::TRAP_TRANSPORT_UDP)
        m_transport = 1;
    else if (t.m_transport == tessaro::TRAP_TRANSPORT_TCP)
        m_transport = 2;
    if (t.m_params) {
        if (t.m_params->m_mpModel == tessaro::TRAP_MP_SNMPV1)
            m_version = 1;
        else if (t.m_params->m_mpModel == tessaro::TRAP_MP_SNMPV2C)
            m_version = 2;
    } else if (t.m_v2c == 0) {
        m_version = 1;
    } else if (t.m_v2c == 1) {
        m_version = 2;
    }
    SetOwner(t.m_owner.c_str());
    // activated here only: the row mirrors a target the core already has
    if (!IsActive()) {
        UpdateStatus();
        if (IsReady())
            Activate();
    }
}

void CTrapDestRow::OnActivate()
{
    m_refused = false;
    tessaro::TrapTable* table = KXSnmpGetTrapTable();
    if (!table) {
        m_hasTarget = false;
        m_refused = true;
        return;
    }
    TableLock hold(table);
    if (table->FindTarget((uint32_t)m_index)) {
        m_hasTarget = true;
        return;
    }
    in_addr a;
    a.s_addr = m_address.address;
    // The core sends over UDP whatever the transport column says.
    auto* target = new tessaro::TrapTarget((uint32_t)m_index, m_community, zeb::IpAddr(a),
                                           m_address.port ? m_address.port : rmonc::kDefaultTrapPort,
                                           m_version != 1, rmonc::ToString(m_owner));
    target->m_transport = tessaro::TRAP_TRANSPORT_UDP;
    if (table->AddTarget(target)) {
        m_hasTarget = true;
    } else {
        delete target;
        m_hasTarget = false;
        m_refused = true;
    }
}

void CTrapDestRow::OnDeactivate()
{
    // At module close the core's targets stay: they are the agent's, not ours.
    if (m_hasTarget && !kxievent_shutdown) {
        tessaro::TrapTable* table = KXSnmpGetTrapTable();
        if (table) {
            TableLock hold(table);
            table->RemoveTarget((uint32_t)m_index);
        }
    }
    m_hasTarget = false;
}

int CTrapDestRow::GetCtrlVar(KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx) const
{
    switch (CMibGroup::Column(ctx)) {
    case SEL_INDEX:
        return GetBaseCtrlVar(vb, CTRLROW_INDEX) ? 1 : 0;
    case SEL_COMMUNITY:
        // A community is a secret: only requests that may write it see it.
        if (!KXMayReadSecret(ctx)) {
            KXVarBindSetOctets(vb, KX_ASN_OCTETSTRING, KX_MASKED_SECRET, (int)sizeof KX_MASKED_SECRET - 1);
            return 1;
        }
        KXVarBindSetOctets(vb, KX_ASN_OCTETSTRING, m_community.data(), (int)m_community.size());
        return 1;
    case SEL_PROTOCOL:
        KXVarBindSetInt(vb, KX_ASN_INTEGER, m_protocol);
        return 1;
    case SEL_ADDRESS: {
        unsigned char bytes[6];
        rmonc::EncodeTrapDestAddress(m_address, bytes);
        KXVarBindSetOctets(vb, KX_ASN_OCTETSTRING, bytes, 6);
        return 1;
    }
    case SEL_OWNER:
        return GetBaseCtrlVar(vb, CTRLROW_OWNER) ? 1 : 0;
    case SEL_STATUS:
        return GetBaseCtrlVar(vb, CTRLROW_STATUS) ? 1 : 0;
    case SEL_TRANSPORT:
        KXVarBindSetInt(vb, KX_ASN_INTEGER, m_transport);
        return 1;
    case SEL_VERSION:
        KXVarBindSetInt(vb, KX_ASN_INTEGER, m_version);
        return 1;
    default:
        return 0;
    }
}

int CTrapDestRow::SetCtrlVar(KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx, KX_SNMPERROR_T* err)
{
    err->status = 0;
    const int col = CMibGroup::Column(ctx);
    const bool undo = ctx->phase == KX_PHASE_UNDO;

    if (col == SEL_OWNER)
        return SetBaseCtrlVar(vb, ctx, CTRLROW_OWNER, err) ? 1 : 0;
    if (col == SEL_STATUS) {
        const bool activating = vb->value.type == KX_ASN_INTEGER && !IsActive() &&
                                (vb->value.v.i == ROWSTATUS_ACTIVE || vb->value.v.i == ROWSTATUS_CREATEANDGO);
        // A target the core already holds under this index would be kept
        // unchanged while the row showed other values: refuse instead.
        if (ctx->phase == KX_PHASE_CONSISTENT && activating) {
            tessaro::TrapTable* table = KXSnmpGetTrapTable();
            bool taken = true;
            if (table) {
                TableLock hold(table);
                taken = table->FindTarget((uint32_t)m_index) != nullptr;
            }
            if (taken) {
                err->status = KX_ERR_INCONSISTENTVALUE;
                return 1;
            }
        }
        int rc = SetBaseCtrlVar(vb, ctx, CTRLROW_STATUS, err) ? 1 : 0;
        // The core refused the new target: the activation fails instead of
        // leaving an active row that the next refresh would silently drop.
        if (ctx->phase == KX_PHASE_COMMIT && activating && err->status == 0 && IsActive() && m_refused) {
            Deactivate();
            err->status = KX_ERR_COMMITFAILED;
        }
        return rc;
    }
    if (col < SEL_COMMUNITY || col > SEL_VERSION) {
        err->status = KX_ERR_GENERR;
        return 0;
    }
    const int wanted = (col == SEL_COMMUNITY || col == SEL_ADDRESS) ? KX_ASN_OCTETSTRING : KX_ASN_INTEGER;
    if (vb->value.type != wanted) {
        if (!undo)
            err->status = KX_ERR_WRONGTYPE;
        return 1;
    }
    // Activation happens at commit: only reserve sees the row as it was.
    if (ctx->phase == KX_PHASE_RESERVE && IsActive()) {
        err->status = KX_ERR_INCONSISTENTVALUE;
        return 1;
    }
    const int32_t i = vb->value.v.i;
    switch (col) {
    case SEL_COMMUNITY: {
        const KX_OCTETSTRING_T& os = vb->value.v.os;
        if (!undo && os.len > 127) {
            err->status = KX_ERR_WRONGLENGTH;
            return 1;
        }
        m_community.assign(reinterpret_cast<const char*>(os.data ? os.data : (const unsigned char*)""), os.len);
        return 1;
    }
    case SEL_PROTOCOL:
        if (i != 1) {
            if (!undo)
                err->status = KX_ERR_WRONGVALUE;
            return 1;
        }
        m_protocol = i;
        return 1;
    case SEL_ADDRESS: {
        rmonc::TrapDestAddress a;
        const KX_OCTETSTRING_T& os = vb->value.v.os;
        int rc = rmonc::ParseTrapDestAddress(os.data, os.len, a);
        if (rc != 0) {
            if (!undo)
                err->status = rc;
            return 1;
        }
        m_address = a;
        return 1;
    }
    case SEL_TRANSPORT:
        if (i == 2 && !undo) {
            err->status = KX_ERR_INCONSISTENTVALUE;
            return 1;
        }
        if (i != 1) {
            if (!undo)
                err->status = KX_ERR_WRONGVALUE;
            return 1;
        }
        m_transport = i;
        return 1;
    case SEL_VERSION:
        if (i != 1 && i != 2) {
            if (!undo)
                err->status = KX_ERR_WRONGVALUE;
            return 1;
        }
        m_version = i;
        return 1;
    default:
        err->status = KX_ERR_GENERR;
        return 0;
    }
}

// ---- group -----------------------------------------------------------------------------

CTrapDestGrp::CTrapDestGrp() : CCtrlGroup(CTrapDestRow::New)
{
    m_this = this;
    m_lastReqId = 0;
}

CTrapDestGrp::~CTrapDestGrp()
{
    rmonc::ReleaseGroup(m_config, m_handle);
    m_this = nullptr;
}

bool CTrapDestGrp::Init()
{
    Update(true);
    m_handle = KXMibModuleRegister_cpp(nullptr, m_vars, 13, ".1.3.6.1.2.1.16.20.2.9", "trapdest",
                                       "RMON2 Trap Destination Table");
    if (m_handle <= 0)
        return false;
    m_config = rmonc::CreateTrapDestConfigurator();
    return true;
}

void CTrapDestGrp::SaveState(FILE* out)
{
    if (!m_config)
        return;
    Update(true);
    // The configurator finds the rows to save by GETNEXT; the destinations of
    // init.cfg are left out, as the core makes them again from its file.
    s_saving = true;
    rmonc::SaveConfigurator(m_config, out);
    s_saving = false;
}

bool CTrapDestGrp::FromCoreConfig(int index)
{
    tessaro::TrapTable* table = KXSnmpGetTrapTable();
    if (!table || index < 1)
        return false;
    TableLock hold(table);
    const tessaro::TrapTarget* t = table->FindTarget((uint32_t)index);
    return t && t->m_owner == kCoreConfigOwner;
}

void CTrapDestGrp::Update(bool drop)
{
    tessaro::TrapTable* table = KXSnmpGetTrapTable();
    if (!table)
        return;
    TableLock hold(table);
    if (drop) {
        for (CCtrlRow* row = m_table->FirstRow(); row;) {
            int index = row->GetIndex();
            CCtrlRow* next = m_table->FindNextRow(index, false);
            if (row->IsActive() && !table->FindTarget((uint32_t)index))
                m_table->DeleteRow(index);
            row = next;
        }
    }
    std::vector<const tessaro::TrapTarget*> targets;
    if (!table->ListTargets(targets))
        return;
    for (const tessaro::TrapTarget* t : targets) {
        // named targets (index 0) belong to the SNMPv3 target tables
        if (!t || t->m_index == 0 || t->m_index > (uint32_t)INT32_MAX || m_table->FindRow((int)t->m_index))
            continue;
        auto* row = static_cast<CTrapDestRow*>(m_table->AddAutoRow((int)t->m_index));
        if (row)
            row->Update(*t);
    }
}

namespace {

void RefreshFor(const KX_QUERY_CONTEXT_T* ctx, bool drop)
{
    if (!ctx || ctx->requestId == CTrapDestGrp::m_lastReqId)
        return;
    CTrapDestGrp::m_this->Update(drop);
    CTrapDestGrp::m_lastReqId = ctx->requestId;
}

}  // namespace

int CTrapDestGrp::GetProc(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx)
{
    if (!m_this)
        return 0;
    RefreshFor(ctx, true);
    return m_this->m_table->Get(vb, ctx);
}

int CTrapDestGrp::GetNextProc(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx)
{
    if (!m_this)
        return 0;
    RefreshFor(ctx, true);
    int rc = m_this->m_table->GetNext(vb, ctx);
    if (!s_saving || !ctx || !ctx->regOid)
        return rc;
    // while saving, step over the rows of the core's own configuration
    KX_QUERY_CONTEXT_T after = *ctx;
    after.before = 0;
    const uint32_t L = ctx->regOid->len;
    for (int guard = m_this->m_table->GetRowCount(); rc == 1 && guard >= 0; --guard) {
        if (vb->value.type == KX_ASN_ENDOFMIBVIEW || vb->oid.len != L + 1 || !FromCoreConfig((int)vb->oid.ids[L]))
            break;
        rc = m_this->m_table->GetNext(vb, &after);
    }
    return rc;
}

int CTrapDestGrp::SetProc(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx, KX_SNMPERROR_T* err)
{
    if (!m_this)
        return 0;
    // No dropping here. (The core reads the old values of a SET through
    // GetProc first, so a row whose target vanished is already gone then.)
    RefreshFor(ctx, false);
    return m_this->m_table->Set(vb, ctx, err);
}
