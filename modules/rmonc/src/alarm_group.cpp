// The RMON alarm table (RFC 2819 alarmTable): samples any registered
// integer-valued object through the agent and raises the rising and falling
// events.
#include "rmonc.h"

#include <varnex/events.h>
#include <varnex/probecap.h>

namespace {

// The values equal the column numbers in the identifiers of m_vars, where they are stored as
// selectors. SetCtrlVar also compares them as a range, so the order matters.
enum {
    COL_INDEX = 1,
    COL_INTERVAL,
    COL_VARIABLE,
    COL_SAMPLETYPE,
    COL_VALUE,
    COL_STARTUP,
    COL_RISING,
    COL_FALLING,
    COL_RISINGEVENT,
    COL_FALLINGEVENT,
    COL_OWNER,
    COL_STATUS
};

constexpr int kAlarmProbeCap = 8;

// Accepts the types Fetch can turn into a 32-bit sample, so strings, identifiers and 64-bit
// counters are refused when the variable is set. A type added here needs a case in Fetch as well.
bool SampleableType(int type)
{
    return type == KX_ASN_INTEGER || type == KX_ASN_COUNTER32 || type == KX_ASN_GAUGE32 ||
           type == KX_ASN_TIMETICKS;
}

}  // namespace

// The agent calls static functions, which reach the group through this pointer. It is set in the
// constructor and cleared in the destructor.
CAlarmGrp* CAlarmGrp::m_this = nullptr;

// A read-only column has no set callback. The selector travels in the last field, and the row code
// gets it back through CMibGroup::Column.
#define AL_RO(oid, type, sel) \
    {(char*)oid, type, KX_ACCESS_READ_ONLY, 0, 0, 0, 0, CAlarmGrp::GetProc, CAlarmGrp::GetNextProc, nullptr, (void*)sel}
#define AL_RC(oid, type, lo, hi, llo, lhi, sel)                                                              \
    {(char*)oid, type, KX_ACCESS_READ_CREATE, lo, hi, llo, lhi, CAlarmGrp::GetProc, CAlarmGrp::GetNextProc, \
     CAlarmGrp::SetProc, (void*)sel}

// Init passes the length 12 as a number, so a new entry must change it there too. The interval
// carries no bounds here; SetCtrlVar rejects values below 1.
KX_MIBVAR_T CAlarmGrp::m_vars[12] = {
    AL_RO(".1.3.6.1.2.1.16.3.1.1.1", KX_ASN_INTEGER, COL_INDEX),
    AL_RC(".1.3.6.1.2.1.16.3.1.1.2", KX_ASN_INTEGER, 0, 0, 0, 0, COL_INTERVAL),
    AL_RC(".1.3.6.1.2.1.16.3.1.1.3", KX_ASN_OBJID, 0, 0, 0, 0, COL_VARIABLE),
    AL_RC(".1.3.6.1.2.1.16.3.1.1.4", KX_ASN_INTEGER, 1, 2, 0, 0, COL_SAMPLETYPE),
    AL_RO(".1.3.6.1.2.1.16.3.1.1.5", KX_ASN_INTEGER, COL_VALUE),
    AL_RC(".1.3.6.1.2.1.16.3.1.1.6", KX_ASN_INTEGER, 1, 3, 0, 0, COL_STARTUP),
    AL_RC(".1.3.6.1.2.1.16.3.1.1.7", KX_ASN_INTEGER, 0, 0, 0, 0, COL_RISING),
    AL_RC(".1.3.6.1.2.1.16.3.1.1.8", KX_ASN_INTEGER, 0, 0, 0, 0, COL_FALLING),
    AL_RC(".1.3.6.1.2.1.16.3.1.1.9", KX_ASN_INTEGER, 0, 65535, 0, 0, COL_RISINGEVENT),
    AL_RC(".1.3.6.1.2.1.16.3.1.1.10", KX_ASN_INTEGER, 0, 65535, 0, 0, COL_FALLINGEVENT),
    AL_RC(".1.3.6.1.2.1.16.3.1.1.11", KX_ASN_OCTETSTRING, 0, 0, 0, 127, COL_OWNER),
    AL_RC(".1.3.6.1.2.1.16.3.1.1.12", KX_ASN_INTEGER, 1, 4, 0, 0, COL_STATUS),
};

// ---- rows ------------------------------------------------------------------------------

CCtrlRow* CAlarmRow::New(int index)
{
    // Factory handed to CCtrlGroup, which thereby makes alarm rows without knowing their class.
    return new CAlarmRow(index);
}

CAlarmRow::CAlarmRow(int index) : CCtrlRow(index, CTRLROW_ENTRYSTATUS)
{
    KXObjidInit(&m_variable);
}

// The timer holds a plain pointer to this row, so it has to go before the row does.
CAlarmRow::~CAlarmRow()
{
    if (m_timer)
        KXTimerRemove(m_timer);
}

// A row needs an interval and a variable whose object is registered. The thresholds and events are
// not required, and whether the instance exists shows later, in Fetch.
bool CAlarmRow::IsReady() const
{
    return m_interval > 0 && m_variable.len > 0 && KXMibGetReg(m_variable.ids, (int)m_variable.len) != nullptr;
}

// Reads the variable through the agent. Returns 1 with *v set, or one of the two "no such" codes
// with *v untouched. A lost object ends the activation, while a lost instance is waited for, so
// callers depend on the difference.
int CAlarmRow::Fetch(int32_t* v) const
{
    KX_VARBIND_T vb;
    KXVarBindInit(&vb);
    KXObjidCopy(&vb.oid, &m_variable);
    int found = KXMibGet(&vb);
    int result;
    switch (vb.value.type) {
    case KX_ASN_INTEGER:
        *v = vb.value.v.i;
        result = 1;
        break;
    case KX_ASN_COUNTER32:
    case KX_ASN_GAUGE32:
    // Unsigned values keep their 32 bits but are read as signed: 4294967295 becomes -1 and
    // 2147483648 the lowest negative number.
    case KX_ASN_TIMETICKS:
        *v = (int32_t)vb.value.v.u;
        result = 1;
        break;
    case KX_ASN_NOSUCHOBJECT:
        result = KX_ASN_NOSUCHOBJECT;
        break;
    default:
        // a missing instance, or a value that is no longer an integer
        result = found ? KX_ASN_NOSUCHINSTANCE : KX_ASN_NOSUCHOBJECT;
        // The type in the answer outweighs the return value: an explicit "no such instance" counts
        // as a missing instance even if the lookup reported nothing found.
        if (vb.value.type == KX_ASN_NOSUCHINSTANCE)
            result = KX_ASN_NOSUCHINSTANCE;
        break;
    }
    KXVarBindFree(&vb);
    return result;
}

// Takes the first sample at once instead of waiting one interval. If just the instance is missing,
// the row stays active and its timer keeps trying.
void CAlarmRow::OnActivate()
{
    // Samples from an earlier activation must not be compared with the new ones.
    m_sampler.Reset();
    int32_t v = 0;
    int r = Fetch(&v);
    if (r == KX_ASN_NOSUCHOBJECT) {
        // back to underCreation; no timer
        Deactivate();
        return;
    }
    if (r == 1)
        Take(v);
    m_timer = KXTimerAddDebug(TimerCallback, rmonc::AlarmPeriodTicks(m_interval), this, "COMPONENT", "alarmrow", 627);
    if (!m_timer)
        KXLog(2, "Alarm %d: no timer for its samples", m_index);
}

// Clearing m_timer also tells a running TimerCallback that the row has been deactivated.
void CAlarmRow::OnDeactivate()
{
    if (m_timer)
        KXTimerRemove(m_timer);
    m_timer = 0;
    m_sampler.Reset();
}

// Runs once per interval with the row as user data. It answers 0 while the row still has a timer
// and -1 once it has none.
int CAlarmRow::TimerCallback(uint32_t, uint32_t, void* user)
{
    auto* row = static_cast<CAlarmRow*>(user);
    if (!row)
        return -1;
    row->OnAlarmInterval();
    // the sample may have sent the row back to underCreation
    return row->m_timer ? 0 : -1;
}

// Treats the three results of Fetch apart: a lost object deactivates the row, a missing instance
// resets the sampler so that sampling starts afresh when it returns, and a value is sampled.
void CAlarmRow::OnAlarmInterval()
{
    int32_t v = 0;
    int r = Fetch(&v);
    if (r == KX_ASN_NOSUCHOBJECT)
        Deactivate();
    else if (r == KX_ASN_NOSUCHINSTANCE)
        m_sampler.Reset();
    else
        Take(v);
}

// The sampler decides from the value and the thresholds which events are due; one sample may yield
// none, one or more, and they are raised in its order.
void CAlarmRow::Take(int32_t v)
{
    rmonc::AlarmEvents events = m_sampler.Sample(v, m_params);
    for (int i = 0; i < events.count; ++i)
        GenerateEvent(events.kind[i]);
}

void CAlarmRow::GenerateEvent(int kind)
{
    const bool rising = kind == rmonc::ALARM_RISING;
    const int eventIndex = rising ? m_params.risingEventIndex : m_params.fallingEventIndex;
    // index 0 names no event: the pulse would do nothing
    if (eventIndex <= 0)
        return;
    // Columns sent with the event: index, variable, sample type, value, and the threshold that was
    // crossed, 7 for rising or 8 for falling.
    static const uint32_t kColumns[2][5] = {{1, 3, 4, 5, 7}, {1, 3, 4, 5, 8}};
    KX_VARBINDLIST_T list;
    KXVarBindListInit(&list);
    // If there is no room for the list the columns are left out, but the event is still raised.
    if (KXVarBindListRealloc(&list, 5)) {
        for (int i = 0; i < 5; ++i) {
            KX_VARBIND_T* vb = &list.list[i];
            KXObjidSetStr(&vb->oid, ".1.3.6.1.2.1.16.3.1.1");
            // Completes the identifier with column and row: column 7 of row 4 gives
            // .1.3.6.1.2.1.16.3.1.1.7.4.
            uint32_t tail[2] = {kColumns[rising ? 0 : 1][i], (uint32_t)m_index};
            KXObjidAppend(&vb->oid, tail, 2);
            // Reads the column back through the agent, which ends in GetCtrlVar of this row. Take
            // has already run the sampler, so the value column holds the sample that caused the
            // event.
            KXMibGet(vb);
        }
    }
    KX_OBJID_T trapOid, enterprise;
    KXObjidSetStr(&trapOid, rising ? ".1.3.6.1.2.1.16.0.1" : ".1.3.6.1.2.1.16.0.2");
    KXObjidSetStr(&enterprise, ".1.3.6.1.2.1.16");
    // The specific number, 1 or 2, matches the last number of the trap identifier chosen above.
    KXEventPulse(eventIndex, &trapOid, &enterprise, rising ? 1 : 2, &list, nullptr);
    KXVarBindListFree(&list);
}

// Returns 1 when the varbind was filled and 0 when it was not. Index, owner and status come from
// the base row; the other columns except the variable are integers and share the exit at the
// bottom.
int CAlarmRow::GetCtrlVar(KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx) const
{
    int32_t v;
    switch (CMibGroup::Column(ctx)) {
    case COL_INDEX:
        return GetBaseCtrlVar(vb, CTRLROW_INDEX) ? 1 : 0;
    case COL_INTERVAL:
        v = m_interval;
        break;
    case COL_VARIABLE:
        KXVarBindSetObjid(vb, &m_variable);
        return 1;
    case COL_SAMPLETYPE:
        v = m_params.sampleType;
        break;
    case COL_VALUE:
        v = m_sampler.Value();
        break;
    case COL_STARTUP:
        v = m_params.startupAlarm;
        break;
    case COL_RISING:
        v = m_params.risingThreshold;
        break;
    case COL_FALLING:
        v = m_params.fallingThreshold;
        break;
    case COL_RISINGEVENT:
        v = m_params.risingEventIndex;
        break;
    case COL_FALLINGEVENT:
        v = m_params.fallingEventIndex;
        break;
    case COL_OWNER:
        return GetBaseCtrlVar(vb, CTRLROW_OWNER) ? 1 : 0;
    case COL_STATUS:
        return GetBaseCtrlVar(vb, CTRLROW_STATUS) ? 1 : 0;
    default:
        return 0;
    }
    KXVarBindSetInt(vb, KX_ASN_INTEGER, v);
    return 1;
}

// Called for each phase of a set. The result for the manager is in err->status; a return of 1 with
// an error set means the column was handled and refused. Owner and status are left to the base
// row.
int CAlarmRow::SetCtrlVar(KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx, KX_SNMPERROR_T* err)
{
    err->status = 0;
    const int col = CMibGroup::Column(ctx);
    const bool undo = ctx->phase == KX_PHASE_UNDO;

    if (col == COL_OWNER)
        return SetBaseCtrlVar(vb, ctx, CTRLROW_OWNER, err) ? 1 : 0;
    if (col == COL_STATUS) {
        // Activation fetches the variable; a variable whose object is gone
        // would send the row straight back to underCreation, so refuse it
        // here rather than answer success.
        if (ctx->phase == KX_PHASE_CONSISTENT && vb->value.type == KX_ASN_INTEGER &&
            vb->value.v.i == ENTRYSTATUS_VALID && !IsActive() && IsReady()) {
            int32_t v;
            if (Fetch(&v) == KX_ASN_NOSUCHOBJECT) {
                err->status = KX_ERR_INCONSISTENTVALUE;
                return 1;
            }
        }
        return SetBaseCtrlVar(vb, ctx, CTRLROW_STATUS, err) ? 1 : 0;
    }
    // Keeps out the index and the sampled value, which are not writable, and selectors outside the
    // table.
    if (col < COL_INTERVAL || col > COL_FALLINGEVENT || col == COL_VALUE) {
        err->status = KX_ERR_GENERR;
        return 0;
    }

    const int wanted = col == COL_VARIABLE ? KX_ASN_OBJID : KX_ASN_INTEGER;
    // An undo with a value of another type is passed over without an error, and the field stays as
    // it is.
    if (vb->value.type != wanted) {
        if (!undo)
            err->status = KX_ERR_WRONGTYPE;
        return 1;
    }
    // Activation happens at commit, so an earlier binding of this request
    // may have activated the row by the time this one commits.
    if (ctx->phase == KX_PHASE_RESERVE && IsActive()) {
        // The parameters of an active row are fixed. This is tested at reserve, before a commit of
        // the same request can activate the row.
        err->status = KX_ERR_INCONSISTENTVALUE;
        return 1;
    }
    // Meaningful for the integer columns; the branches for the variable read the identifier
    // instead.
    const int32_t i = vb->value.v.i;
    // An undo skips the checks, because putting back an earlier value must not fail even if that
    // value would be refused today.
    if (!undo) {
        switch (col) {
        case COL_INTERVAL:
            if (i < 1)
                err->status = KX_ERR_WRONGVALUE;
            break;
        case COL_VARIABLE: {
            const KX_OBJID_T& o = vb->value.v.oid;
            // An empty identifier counts as unregistered: refused on a running agent, accepted
            // while saved rows are loaded.
            KX_MIBVAR_T* reg = o.len ? KXMibGetReg(o.ids, (int)o.len) : nullptr;
            // A saved row comes back while its variable is not in the MIB
            // (never set, or of a module not loaded); it cannot be valid.
            if (!reg && KXMasterBooted())
                err->status = KX_ERR_INCONSISTENTVALUE;
            else if (reg && !SampleableType(reg->type))
                err->status = KX_ERR_WRONGVALUE;
            break;
        }
        case COL_SAMPLETYPE:
            if (i < 1 || i > 2)
                err->status = KX_ERR_WRONGVALUE;
            break;
        case COL_STARTUP:
            if (i < 1 || i > 3)
                err->status = KX_ERR_WRONGVALUE;
            break;
        case COL_RISINGEVENT:
        case COL_FALLINGEVENT:
            // Index 0 means no event and needs no lookup; GenerateEvent returns early for it.
            if (i < 0 || i > 65535)
                err->status = KX_ERR_WRONGVALUE;
            // Saved rows are replayed before the saved events are
            // activated, so the check waits until the agent has booted.
            else if (i != 0 && KXMasterBooted() && !KXEventVerify(i))
                err->status = KX_ERR_INCONSISTENTVALUE;
            break;
        default:
            break;
        }
        if (err->status)
            return 1;
    }
    // There is no test of the phase here: a call that got through the checks stores its value, and
    // an undo stores the value it is handed.
    switch (col) {
    case COL_INTERVAL:
        m_interval = i;
        break;
    case COL_VARIABLE:
        KXObjidCopy(&m_variable, &vb->value.v.oid);
        // Logged at commit so that one set gives one message. Identifiers of one or two numbers,
        // such as 0.0, stand for a variable that was not set and are not reported.
        if (ctx->phase == KX_PHASE_COMMIT && !KXMasterBooted() && m_variable.len > 2 &&
            !KXMibGetReg(m_variable.ids, (int)m_variable.len))
            KXLog(2, "RMON alarm row %d: its variable is not in the MIB at this start; the row cannot be valid",
                  GetIndex());
        break;
    case COL_SAMPLETYPE:
        m_params.sampleType = i;
        break;
    case COL_STARTUP:
        m_params.startupAlarm = i;
        break;
    case COL_RISING:
        m_params.risingThreshold = i;
        break;
    case COL_FALLING:
        m_params.fallingThreshold = i;
        break;
    case COL_RISINGEVENT:
        m_params.risingEventIndex = i;
        break;
    case COL_FALLINGEVENT:
        m_params.fallingEventIndex = i;
        break;
    default:
        break;
    }
    return 1;
}

// ---- group -----------------------------------------------------------------------------

CAlarmGrp::CAlarmGrp() : CCtrlGroup(CAlarmRow::New)
{
    m_this = this;
}

// Takes back what Init set up, then clears m_this so that a late callback answers 0 instead of
// reaching a deleted group.
CAlarmGrp::~CAlarmGrp()
{
    RmonRemoveProbeCap(kAlarmProbeCap);
    rmonc::ReleaseGroup(m_config, m_handle);
    m_this = nullptr;
}

bool CAlarmGrp::Init()
{
    // The probe capability is announced and the configurator created after registration has
    // succeeded, so a failed Init leaves neither behind.
    m_handle = KXMibModuleRegister_cpp(nullptr, m_vars, 12, ".1.3.6.1.2.1.16.20.10.4", "alarm", "RMON Alarm Group");
    if (m_handle <= 0)
        return false;
    RmonAddProbeCap(kAlarmProbeCap);
    m_config = rmonc::CreateAlarmConfigurator();
    return true;
}

// Writes the rows out through the configurator made in Init. On the next start they return through
// SetCtrlVar before the agent has booted, which is why some checks there are relaxed.
void CAlarmGrp::SaveState(FILE* out)
{
    rmonc::SaveConfigurator(m_config, out);
}

// This and the two callbacks below pass the request to the row table, or answer 0 when no group
// exists.
int CAlarmGrp::GetProc(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx)
{
    return m_this ? m_this->m_table->Get(vb, ctx) : 0;
}

int CAlarmGrp::GetNextProc(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx)
{
    return m_this ? m_this->m_table->GetNext(vb, ctx) : 0;
}

int CAlarmGrp::SetProc(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx, KX_SNMPERROR_T* err)
{
    return m_this ? m_this->m_table->Set(vb, ctx, err) : 0;
}
