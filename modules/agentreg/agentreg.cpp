/*
 * Serves an SNMP table whose rows stand for loaded sub-agent modules, and turns row status changes
 * into module loads and unloads. Requests enter through three static handlers, which find the
 * group through a shared pointer, refresh the table if it is stale, and pass the request to the
 * base class's table, which works on the rows. A refresh matches rows to the loader's modules by
 * id and adds rows for held modules that have none. A row unloads only a module it loaded itself.
 * On close, the shutdown flag must be set before the group is deleted, because deactivating rows
 * read it.
 */
#include "agentreg.h"

#include <kx/module.h>

#include <cstring>

// Null before init, after a failed init and after close, so users test it first.
CAgentReg* agentreg = nullptr;
unsigned char agentreg_shutdown = 0;
int agentreg_ownId = 0;

namespace {

// Request callbacks refresh the table when the last refresh is older than this.
constexpr int32_t kRefreshTicks = 100;
// A path found not loadable is tested again only after this.
constexpr uint32_t kTestTicks = 20000;

const KX_SUBAGENT_INFO_T kInfo = {"Subagent Registration MIB", KX_MODULE_VENDOR, KX_MODULE_BUILD,
                                  KX_MODULE_BUILD_DATE};

void SetText(KX_OCTETSTRING_T* os, const char* text)
{
    // Null becomes an empty string, so callers can hand on loader results unchecked.
    KXOctetStringSet(os, text ? text : "");
}

bool SameText(const KX_OCTETSTRING_T& a, const unsigned char* bytes, uint32_t len)
{
    // memcmp is skipped for two empty strings, whose data pointers may be null.
    return a.len == len && (len == 0 || memcmp(a.data, bytes, len) == 0);
}

}  // namespace

// ---- rows ---------------------------------------------------------------------------

CAgentRegRow::CAgentRegRow(int index) : CCtrlRow(index, CTRLROW_ROWSTATUS)
{
    // All five strings are initialised before SetText writes to one of them.
    for (KX_OCTETSTRING_T* os : {&m_path, &m_descr, &m_vendor, &m_build, &m_buildDate})
        KXOctetStringInit(os);
    SetText(&m_descr, "unknown");
    SetOwner("(unknown)");
}

CAgentRegRow::~CAgentRegRow()
{
    for (KX_OCTETSTRING_T* os : {&m_path, &m_descr, &m_vendor, &m_build, &m_buildDate})
        KXOctetStringFree(os);
}

void CAgentRegRow::Adopt(int moduleId, const char* path)
{
    // The id is set first because UpdateAgentInfo looks the module up by it. m_holdsRef stays
    // false, so this row never unloads the module.
    m_moduleId = moduleId;
    m_adopted = true;
    SetText(&m_path, path);
    SetOwner("monitor");
    UpdateAgentInfo();
}

bool CAgentRegRow::IsOwnRow() const
{
    // Rows without a module have id 0, and so has agentreg_ownId before init; without the test for
    // a positive id they would all count as the own row.
    if (agentreg_ownId > 0 && m_moduleId == agentreg_ownId)
        return true;
    static const char kSelf[] = "agentreg";
    // Catches a row that names this module but has no id yet. The size less one leaves out the
    // terminating zero, so 8 bytes are compared.
    return SameText(m_path, reinterpret_cast<const unsigned char*>(kSelf), sizeof kSelf - 1);
}

// Answers from a cached test where it can; the cache fields are mutable because this method is
// const.
bool CAgentRegRow::IsReady() const
{
    if (m_path.len == 0)
        return false;
    uint32_t now = KXGetSysUpTime();
    // The unsigned difference survives a wrap of the uptime: a test at 4294967290 seen from 10 is
    // 16 ticks old. m_tested is needed because an untouched m_lastTestTime of 0 would look like a
    // recent test soon after start.
    if (m_tested && now - m_lastTestTime < kTestTicks)
        return m_lastTestResult;
    m_lastTestResult = KXSubAgentTest(KXOctetStringToCStr(&m_path), 0) != 0;
    m_lastTestTime = now;
    m_tested = true;
    return m_lastTestResult;
}

bool CAgentRegRow::Load()
{
    // On failure m_moduleId and m_holdsRef keep their values, so the row never claims a reference
    // it did not get.
    int id = KXSubAgentLoad(KXOctetStringToCStr(&m_path), 0);
    if (id <= 0) {
        KXLog(3, "[AGENTREG] Module %s could not be loaded", KXOctetStringToCStr(&m_path));
        return false;
    }
    m_moduleId = id;
    m_holdsRef = true;
    return true;
}

void CAgentRegRow::OnActivate()
{
    CCtrlRow::OnActivate();
    // A SET to active has loaded the module already; an undo that brings
    // the row back loads it here.
    if (!m_holdsRef)
        Load();
    UpdateAgentInfo();
}

void CAgentRegRow::OnDeactivate()
{
    CCtrlRow::OnDeactivate();
    // While this module closes, the modules it loaded stay loaded.
    if (agentreg_shutdown)
        return;
    // m_moduleId is kept after the unload, so if something else still holds the module, Update
    // finds this row by id instead of adding a second one.
    if (m_holdsRef && m_moduleId > 0)
        KXSubAgentUnload(m_moduleId, 0);
    // Cleared so that a repeated deactivation gives nothing back twice and the next activation
    // loads again.
    m_holdsRef = false;
}

void CAgentRegRow::UpdateAgentInfo()
{
    // Without a module or its info, three fields turn "(unknown)" while m_descr keeps its last
    // text.
    const KX_SUBAGENT_INFO_T* info = m_moduleId > 0 ? KXSubAgentGetInfo(m_moduleId) : nullptr;
    if (!info) {
        SetText(&m_vendor, "(unknown)");
        SetText(&m_build, "(unknown)");
        SetText(&m_buildDate, "(unknown)");
        return;
    }
    SetText(&m_vendor, info->vendor);
    SetText(&m_build, info->build);
    SetText(&m_buildDate, info->buildDate);
    SetText(&m_descr, info->description);
}

int CAgentRegRow::GetCtrlVar(KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx) const
{
    // Text columns only pick a string here and share the code after the switch; a return of 0
    // means no value was delivered.
    const KX_OCTETSTRING_T* text = nullptr;
    switch (CMibGroup::Column(ctx)) {
    case 1:
        return GetBaseCtrlVar(vb, CTRLROW_INDEX) ? 1 : 0;
    case 2: text = &m_path; break;
    case 3: text = &m_descr; break;
    case 4: text = &m_vendor; break;
    case 5: text = &m_build; break;
    case 6: text = &m_buildDate; break;
    case 7:
        return GetBaseCtrlVar(vb, CTRLROW_OWNER) ? 1 : 0;
    case 8:
        return GetBaseCtrlVar(vb, CTRLROW_STATUS) ? 1 : 0;
    default:
        return 0;
    }
    KXVarBindSetOctets(vb, KX_ASN_OCTETSTRING, text->data, (int)text->len);
    return 1;
}

int CAgentRegRow::SetCtrlVar(KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx, KX_SNMPERROR_T* err)
{
    // Runs once per phase of a request. A refusal is reported in err->status and still returns 1;
    // 0 is left for columns not handled here.
    err->status = 0;
    const int phase = ctx->phase;
    switch (CMibGroup::Column(ctx)) {
    case 2: {
        if (phase == KX_PHASE_UNDO) {
            // m_pathBefore is valid only for the request that saved it. If reserve refused the new
            // path, the ids differ and the current path stays.
            if (m_pathRequest == ctx->requestId && !IsActive()) {
                SetText(&m_path, m_pathBefore.c_str());
                DropTest();
            }
            return 1;
        }
        if (vb->value.type != KX_ASN_OCTETSTRING) {
            err->status = KX_ERR_WRONGTYPE;
            return 1;
        }
        const KX_OCTETSTRING_T& v = vb->value.v.os;
        if (IsActive()) {
            // An earlier binding of this request may have activated the row
            // at commit with the path taken at reserve.
            if (!(phase == KX_PHASE_COMMIT && SameText(m_path, v.data, v.len)))
                err->status = KX_ERR_INCONSISTENTVALUE;
            return 1;
        }
        if (phase == KX_PHASE_RESERVE) {
            // Only a module name is taken, never a path to a library.
            if (!AgentRegNameValid(v.data, v.len)) {
                err->status = KX_ERR_WRONGVALUE;
                return 1;
            }
            if (agentreg && agentreg->CheckDuplicate(&v)) {
                err->status = KX_ERR_INCONSISTENTVALUE;
                return 1;
            }
            // The old path is saved before it is overwritten. Storing the new one already at
            // reserve lets a status binding of the same request load it at commit, whichever
            // binding comes first.
            m_pathRequest = ctx->requestId;
            m_pathBefore = KXOctetStringToCStr(&m_path);
            KXOctetStringCopy(&m_path, &v);
            DropTest();
        } else if (phase == KX_PHASE_COMMIT) {
            if (!SameText(m_path, v.data, v.len))
                KXOctetStringCopy(&m_path, &v);
            // Dropped before the status update, so no readiness check can reuse a result for
            // another path.
            DropTest();
            UpdateStatus();
        }
        return 1;
    }
    case 7:
        SetBaseCtrlVar(vb, ctx, CTRLROW_OWNER, err);
        return 1;
    case 8: {
        // Undo goes to the base class ahead of the checks below, which could otherwise refuse to
        // restore the status.
        if (phase == KX_PHASE_UNDO) {
            SetBaseCtrlVar(vb, ctx, CTRLROW_STATUS, err);
            return 1;
        }
        if (vb->value.type != KX_ASN_INTEGER) {
            err->status = KX_ERR_WRONGTYPE;
            return 1;
        }
        const int value = vb->value.v.i;
        // This module's own row can be neither deactivated nor destroyed.
        if (IsOwnRow()) {
            // Applies to every value, active included, in each phase but undo.
            err->status = KX_ERR_INCONSISTENTVALUE;
            return 1;
        }
        // A row the refresh made holds no reference of its own, so taking it
        // down would unload nothing and the next refresh would bring it back
        // active: refuse instead of answering a change that does not happen.
        if (m_adopted && !m_holdsRef && IsActive() &&
            (value == ROWSTATUS_NOTINSERVICE || value == ROWSTATUS_DESTROY)) {
            err->status = KX_ERR_INCONSISTENTVALUE;
            return 1;
        }
        if (phase == KX_PHASE_CONSISTENT && value == ROWSTATUS_ACTIVE) {
            // Forces a real test, since the cached answer may be up to 20000 ticks old.
            DropTest();
            if (!IsReady()) {
                err->status = KX_ERR_GENERR;
                return 1;
            }
        }
        // The load happens before the row turns active, so a module that
        // fails to load fails the request instead of leaving a row that
        // claims a module it does not have.
        if (phase == KX_PHASE_COMMIT && (value == ROWSTATUS_ACTIVE || value == ROWSTATUS_CREATEANDGO) &&
            !IsActive() && !m_holdsRef && !Load()) {
            err->status = KX_ERR_COMMITFAILED;
            return 1;
        }
        // After a load above, m_holdsRef is set, so OnActivate does not take a second reference.
        SetBaseCtrlVar(vb, ctx, CTRLROW_STATUS, err);
        return 1;
    }
    default:
        if (phase != KX_PHASE_UNDO)
            err->status = KX_ERR_GENERR;
        return 0;
    }
}

// ---- the group ----------------------------------------------------------------------

CAgentReg* CAgentReg::m_this = nullptr;

// The column number travels in the last field as a pointer, so three handlers serve all columns.
#define AGENTREG_VAR(oid, type, access, lo, hi, minLen, maxLen, col)                                      \
    {const_cast<char*>(oid), type, access, lo, hi, minLen, maxLen, CAgentReg::GetProc, CAgentReg::GetNextProc, \
     CAgentReg::SetProc, reinterpret_cast<void*>(col)}

// The count of 8 is repeated in the header and in Init; change them together.
KX_MIBVAR_T CAgentReg::m_vars[8] = {
    AGENTREG_VAR("1.1", KX_ASN_INTEGER, KX_ACCESS_NOTIFY, 1, 65535, 0, 0, 1),
    AGENTREG_VAR("1.2", KX_ASN_OCTETSTRING, KX_ACCESS_READ_CREATE, 0, 0, 0, 0, 2),
    AGENTREG_VAR("1.3", KX_ASN_OCTETSTRING, KX_ACCESS_READ_ONLY, 0, 0, 0, 0, 3),
    AGENTREG_VAR("1.4", KX_ASN_OCTETSTRING, KX_ACCESS_READ_ONLY, 0, 0, 0, 0, 4),
    AGENTREG_VAR("1.5", KX_ASN_OCTETSTRING, KX_ACCESS_READ_ONLY, 0, 0, 0, 0, 5),
    AGENTREG_VAR("1.6", KX_ASN_OCTETSTRING, KX_ACCESS_READ_ONLY, 0, 0, 0, 0, 6),
    AGENTREG_VAR("1.7", KX_ASN_OCTETSTRING, KX_ACCESS_READ_CREATE, 0, 0, 1, 127, 7),
    AGENTREG_VAR("1.8", KX_ASN_INTEGER, KX_ACCESS_READ_CREATE, 1, 6, 0, 0, 8),
};

CAgentReg::CAgentReg() : CCtrlGroup(CAgentRegRow::New)
{
    m_this = this;
}

CAgentReg::~CAgentReg()
{
    // Deregistered first, so requests stop before the rows are cleared.
    if (m_handle > 0)
        KXMibModuleDeregister(m_handle);
    m_handle = 0;
    // rows go before the group's pointer does: their deactivation looks at it
    m_table->Clear();
    if (m_this == this)
        m_this = nullptr;
}

bool CAgentReg::Init()
{
    // With an uptime of 500 this ends as 399 once 101 is taken off below; a request at 500 then
    // sees an age of 101, which exceeds 100.
    m_lastRefresh = KXGetSysUpTime();
    m_handle = KXMibModuleRegister_cpp(".1.3.6.1.4.1.1977.1.5", m_vars, 8, nullptr, "subagentTable",
                                       "Subagent Registration MIB");
    // The first request refreshes at once, so the table is never empty
    // when first looked at.
    m_lastRefresh -= kRefreshTicks + 1;
    return m_handle > 0;
}

bool CAgentReg::CheckId(CCtrlRow* row, void* arg)
{
    return static_cast<CAgentRegRow*>(row)->GetModuleId() == *static_cast<int*>(arg);
}

// "mib2" and "mib2.so" name the same module to the loader, so they count as
// the same path here.
bool CAgentReg::CheckDuplicate(const KX_OCTETSTRING_T* path) const
{
    auto bare = [](const unsigned char* p, uint32_t len) {
        // "mib2.so" shrinks from 7 to 4 and equals "mib2"; a bare ".so" is left whole.
        if (len > 3 && memcmp(p + len - 3, ".so", 3) == 0)
            len -= 3;
        return len;
    };
    const uint32_t len = path->len ? bare(path->data, path->len) : 0;
    for (CCtrlRow* r = m_table->FirstRow(); r; r = m_table->FindNextRow(r->GetIndex(), false)) {
        const KX_OCTETSTRING_T& p = static_cast<CAgentRegRow*>(r)->GetPath();
        const uint32_t plen = p.len ? bare(p.data, p.len) : 0;
        if (plen == len && (len == 0 || memcmp(p.data, path->data, len) == 0))
            return true;
    }
    return false;
}

void CAgentReg::Update()
{
    for (CCtrlRow* r = m_table->FirstRow(); r; r = m_table->FindNextRow(r->GetIndex(), false))
        r->UpdateStatus();
    // Modules that nothing holds get no new row, but an existing row is kept and set to
    // notInService.
    for (int id = KXSubAgentGetNext(0); id > 0; id = KXSubAgentGetNext(id)) {
        auto* row = static_cast<CAgentRegRow*>(m_table->FindRowCB(&id, CheckId));
        const int refs = MasterGetSubAgentRefCount(id);
        if (!row && refs != 0) {
            // Without a positive index the module is passed over until a later refresh.
            int index = m_table->GetNextId();
            row = index > 0 ? static_cast<CAgentRegRow*>(m_table->AddAutoRow(index)) : nullptr;
            if (row)
                row->Adopt(id, KXSubAgentGetPath(id));
        }
        // Writes the status directly, bypassing OnActivate and OnDeactivate, so a refresh neither
        // loads nor unloads.
        if (row)
            row->SetStatusDirect(refs != 0 ? ROWSTATUS_ACTIVE : ROWSTATUS_NOTINSERVICE);
    }
}

void CAgentReg::RefreshFor(const KX_QUERY_CONTEXT_T* ctx)
{
    if (!ctx)
        return;
    // After a refresh at 1000, a request at 1100 is served as is and one at 1101 refreshes. The
    // signed difference copes with a wrap, and an earlier request time gives a negative age.
    if ((int32_t)(ctx->requestTime - m_lastRefresh) > kRefreshTicks) {
        m_lastRefresh = ctx->requestTime;
        Update();
    }
}

int CAgentReg::GetProc(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx)
{
    if (!m_this)
        return 0;
    m_this->RefreshFor(ctx);
    return m_this->m_table->Get(vb, ctx);
}

int CAgentReg::GetNextProc(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx)
{
    if (!m_this)
        return 0;
    m_this->RefreshFor(ctx);
    return m_this->m_table->GetNext(vb, ctx);
}

int CAgentReg::SetProc(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx, KX_SNMPERROR_T* err)
{
    if (!m_this)
        return 0;
    m_this->RefreshFor(ctx);
    return m_this->m_table->Set(vb, ctx, err);
}

// ---- entry points --------------------------------------------------------------------

extern "C" int KXSubAgentInit(int ownId)
{
    // Reset because an earlier close leaves it at 1, which would stop rows from unloading their
    // modules.
    agentreg_shutdown = 0;
    agentreg_ownId = ownId;
    agentreg = new CAgentReg();
    if (!agentreg->Init()) {
        delete agentreg;
        agentreg = nullptr;
        return 0;
    }
    return 1;
}

extern "C" const KX_SUBAGENT_INFO_T* KXSubAgentInfo(void)
{
    return &kInfo;
}

extern "C" int KXSubAgentClose(void)
{
    // Set before the delete, whose clearing of the rows would otherwise unload their modules.
    agentreg_shutdown = 1;
    delete agentreg;
    agentreg = nullptr;
    return 1;
}
