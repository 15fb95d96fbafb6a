// Threshold alarms over a control row's summary counters or over each of
// its live conversations, raising events (and through them traps .0.6 to
// .0.9) the way RMON alarms do.
#include "appflow.h"

#include <kx/configurator.h>
#include <pordel/mibgroup.h>
#include <varnex/events.h>

namespace teappflow {

namespace {

// Keeps a table of alarms, each tied by index to one control row, and tests them whenever
// ProcessAlarm is called for that row. ProcessAlarm gathers the active alarms and the
// conversations due for a check, Evaluate runs ProcessOneAlarm on the summary or on each
// conversation, and ProcessEvent builds the varbinds and queues the pulse. SNMP requests enter
// through the static procs and the table, and reach a row in GetCtrlVar and SetCtrlVar. Settings
// live in the alarm row, while last values live in maps held by the summary table and the
// conversations, keyed by alarm index.
enum {
    A_INDEX = 1, A_CONTROL, A_METRIC, A_TYPE, A_STARTUP, A_RISING, A_FALLING, A_RISEEVENT, A_FALLEVENT,
    A_EVENTSTATUS, A_OWNER, A_STATUS
};

// The position is the metric number less one: metric 5 is kMetrics[4], "duration". The order must
// stay in step with ProcessOneAlarm and ProcessEvent, which take metrics 1 to 4 from the summary
// counters.
const char* const kMetrics[21] = {
    "setupFailure",          "setupPercentage",         "releaseFailure",       "releasePercentage",
    "duration",              "setupTime",               "teardownTime",         "inLastNetworkTime",
    "inAvgNetworkTime",      "inLastApplicationTime",   "inAvgApplicationTime", "inLastPacketArrivalDelay",
    "inAvgPacketArrivalDelay", "inRetransmissions",     "outLastNetworkTime",   "outAvgNetworkTime",
    "outLastApplicationTime", "outAvgApplicationTime",  "outLastPacketArrivalDelay",
    "outAvgPacketArrivalDelay", "outRetransmissions"};

// 0 stands for no event and always passes. Until the master has booted, an index is accepted
// unverified, so a row can be set up before its event can be looked up.
bool EventOk(int32_t e)
{
    return e == 0 || !KXMasterBooted() || KXEventVerify(e);
}

void SetOid(KX_VARBIND_T* vb, const char* base, int index)
{
    KXObjidSetStr(&vb->oid, base);
    uint32_t i = uint32_t(index);
    KXObjidAppend(&vb->oid, &i, 1);
}

// The last field is 600 plus the column, so the remainder by 100 in GetCtrlVar and SetCtrlVar
// gives the column back: 610 becomes 10. The column must be a plain number because it is also
// pasted into the OID.
#define AL_RC(col, type, lo, hi, lhi)                                                                              \
    {(char*)".6.1." #col, type, KX_ACCESS_READ_CREATE, lo, hi, 0, lhi, CAppflowAlarmGrp::GetProc,                \
     CAppflowAlarmGrp::GetNextProc, CAppflowAlarmGrp::SetProc, (void*)(intptr_t)(600 + col)}

}  // namespace

// The callbacks are static and find their object here. It is null before construction and after
// destruction, and they then answer 0.
CAppflowAlarmGrp* CAppflowAlarmGrp::m_this = nullptr;

// One entry for each A_ column, in that order. The length 12 is repeated at registration, and the
// range of column 3 has to match kMetrics.
KX_MIBVAR_T CAppflowAlarmGrp::m_vars[12] = {
    {(char*)".6.1.1", KX_ASN_INTEGER, KX_ACCESS_NOT_ACCESSIBLE, 0, 0, 0, 0, CAppflowAlarmGrp::GetProc,
     CAppflowAlarmGrp::GetNextProc, nullptr, (void*)(intptr_t)601},
    AL_RC(2, KX_ASN_INTEGER, 1, 65535, 0),
    AL_RC(3, KX_ASN_INTEGER, 1, 21, 0),
    AL_RC(4, KX_ASN_INTEGER, 1, 2, 0),
    AL_RC(5, KX_ASN_INTEGER, 1, 3, 0),
    AL_RC(6, KX_ASN_INTEGER, 0, 0, 0),
    AL_RC(7, KX_ASN_INTEGER, 0, 0, 0),
    AL_RC(8, KX_ASN_INTEGER, 0, 65535, 0),
    AL_RC(9, KX_ASN_INTEGER, 0, 65535, 0),
    AL_RC(10, KX_ASN_INTEGER, 1, 4, 0),
    AL_RC(11, KX_ASN_OCTETSTRING, 0, 0, 127),
    AL_RC(12, KX_ASN_INTEGER, 1, 6, 0),
};

CAppflowAlarmGrp::CAppflowAlarmGrp() : CCtrlGroup(CAppflowAlarmGrpRow::New)
{
    m_this = this;
}

CAppflowAlarmGrp::~CAppflowAlarmGrp()
{
    delete m_config;
    m_config = nullptr;
    // Deregistered while the table still exists, so that requests stop before it is deleted.
    if (m_handle > 0)
        KXMibModuleDeregister(m_handle);
    m_handle = 0;
    delete m_table;
    m_table = nullptr;
    m_this = nullptr;
}

bool CAppflowAlarmGrp::Init()
{
    m_handle = KXMibModuleRegister_cpp(".1.3.6.1.4.1.1977.7", m_vars, 12, nullptr, "appflow_alarm",
                                       "Application Flow MIB - Alarm Group");
    if (m_handle <= 0)
        return false;
    using tessaro::IConfigurator;
    IConfigurator* c = IConfigurator::Create("appflowalarm", "appflow alarm table", ".1.3.6.1.4.1.1977.7.6.1",
                                             IConfigurator::ROW_STATUS, 12, 11);
    // The configurator is optional: without it Init still succeeds and SaveState writes nothing.
    if (c) {
        c->AddInteger(2, "appflowindex", "Appflow control index");
        c->AddInteger(3, "var", "Monitored metric");
        for (int m = 1; m <= 21; ++m)
            c->AddEnum(3, m, kMetrics[m - 1]);
        c->AddInteger(4, "type", "Sample type");
        c->AddEnum(4, 1, "absolute");
        c->AddEnum(4, 2, "delta");
        c->AddInteger(5, "startup", "Startup alarm");
        c->AddEnum(5, 1, "rising");
        c->AddEnum(5, 2, "falling");
        c->AddEnum(5, 3, "risingOrFalling");
        c->AddInteger(6, "risethresh", "Rising threshold");
        c->AddInteger(7, "fallthresh", "Falling threshold");
        c->AddInteger(8, "riseevent", "Rising event");
        c->AddInteger(9, "fallevent", "Falling event");
        c->AddInteger(10, "eventstatus", "Event status");
        c->AddEnum(10, 1, "ready");
        c->AddEnum(10, 2, "fired");
        c->AddEnum(10, -3, "alwaysReady");
        c->AddEnum(10, 3, "alwaysready");
        c->Commit();
    }
    m_config = c;
    return true;
}

void CAppflowAlarmGrp::SaveState(FILE* out)
{
    if (m_config && out)
        m_config->Save(out);
}

void CAppflowAlarmGrp::ProcessAlarm(CAppflowGrpRow* row, CAppflowConversation* touched)
{
    if (!row || !m_table)
        return;
    std::vector<CAppflowAlarmGrpRow*> alarms;
    bool perConversation = false;
    for (CCtrlRow* r = m_table->FirstRow(); r; r = m_table->FindNextRow(r->GetIndex(), false)) {
        auto* a = static_cast<CAppflowAlarmGrpRow*>(r);
        if (a->IsActive() && a->ControlIndex() == row->GetIndex()) {
            alarms.push_back(a);
            perConversation = perConversation || a->PerConversation();
        }
    }
    CAppflowConnTable* conn = row->Connections();
    std::vector<CAppflowConversation*> convs;
    // Taken once for all alarms of the row, so that each of them sees the same conversations.
    // Without a per-conversation alarm nothing is taken and the candidates stay where they are.
    if (perConversation && conn)
        convs = conn->TakeAlarmCandidates(touched);
    std::vector<char> changed(convs.size(), 0);
    for (CAppflowAlarmGrpRow* a : alarms)
        a->Evaluate(row, convs, changed);
    // A conversation whose state moved is kept for the next round even if no packet touches it. A
    // delta alarm needs this: a value going from 10 to 15 gives 5 now and 0 next time, which may
    // cross the falling threshold. A non-empty convs implies that conn is set.
    for (size_t i = 0; i < convs.size(); ++i)
        if (changed[i])
            conn->KeepAlarmPending(convs[i]);
}

int CAppflowAlarmGrp::GetProc(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx)
{
    return m_this && m_this->m_table ? m_this->m_table->Get(vb, ctx) : 0;
}

int CAppflowAlarmGrp::GetNextProc(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx)
{
    return m_this && m_this->m_table ? m_this->m_table->GetNext(vb, ctx) : 0;
}

int CAppflowAlarmGrp::SetProc(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx, KX_SNMPERROR_T* err)
{
    int rc = m_this && m_this->m_table ? m_this->m_table->Set(vb, ctx, err) : 0;
    // A set can activate or re-arm an alarm, which evaluates it at once and may queue pulses; they
    // are flushed after the table has finished with the request.
    FlushPulses();
    return rc;
}

// ---- alarm rows ------------------------------------------------------------------------------

CCtrlRow* CAppflowAlarmGrpRow::New(int index)
{
    return new CAppflowAlarmGrpRow(index);
}

CAppflowAlarmGrpRow::CAppflowAlarmGrpRow(int index) : CCtrlRow(index, CTRLROW_ROWSTATUS) {}

bool CAppflowAlarmGrpRow::IsReady() const
{
    return appflow && appflow->FindRow(m_control) && m_metric > 0;
}

void CAppflowAlarmGrpRow::OnActivate()
{
    m_fallingFired = m_risingFired = false;
    m_firstSample = true;
    CAppflowGrpRow* row = appflow ? appflow->FindRow(m_control) : nullptr;
    if (!row)
        return;
    // a new or re-armed alarm, or flags cleared below: every conversation
    // is new to the next evaluation
    CAppflowConnTable* conn = row->Connections();
    if (conn)
        conn->MarkAllAlarmPending();
    // Only absolute alarms are evaluated at once. A delta needs an earlier value to compare with,
    // so it waits for ProcessAlarm.
    if (m_type != 1)
        return;
    std::vector<CAppflowConversation*> convs;
    if (conn)
        conn->ForEvery([&](CAppflowConversation* c) {
            // These flags belong to the conversation and are shared by the alarms evaluated on it,
            // which is why all conversations were marked pending above.
            c->firstSample = true;
            c->fallingFired = c->risingFired = false;
            convs.push_back(c);
        });
    // every conversation stays marked: the other alarms of the row see it next
    std::vector<char> changed(convs.size(), 0);
    Evaluate(row, convs, changed);
}

void CAppflowAlarmGrpRow::OnDeactivate()
{
    CAppflowGrpRow* row = appflow ? appflow->FindRow(m_control) : nullptr;
    if (row && row->Summary())
        row->Summary()->Alarms().clear();
}

// A summary alarm runs once and leaves changed alone. Otherwise changed must be as long as convs;
// entries are set but never cleared here, so a change seen by one alarm survives the alarms that
// follow.
void CAppflowAlarmGrpRow::Evaluate(CAppflowGrpRow* row, const std::vector<CAppflowConversation*>& convs,
                                   std::vector<char>& changed)
{
    if (!PerConversation()) {
        ProcessOneAlarm(row, nullptr);
        return;
    }
    for (size_t i = 0; i < convs.size(); ++i)
        if (ProcessOneAlarm(row, convs[i]))
            changed[i] = 1;
}

// Picks the value, stores it as the last one, compares the sample with both thresholds and raises
// events. The result tells whether the value, a flag or a pulse changed anything, not whether a
// threshold was crossed.
bool CAppflowAlarmGrpRow::ProcessOneAlarm(CAppflowGrpRow* row, CAppflowConversation* conv)
{
    uint64_t value = 0;
    AlarmMap* map = nullptr;
    if (!conv) {
        CAppflowSummTable* s = row->Summary();
        if (!s)
            return false;
        const CAppflowSummElement& e = s->Current();
        switch (m_metric) {
        case 1: value = e.setupFail; break;
        case 2: value = e.setupPct; break;
        case 3: value = e.releaseFail; break;
        case 4: value = e.releasePct; break;
        default: return false;
        }
        map = &s->Alarms();
    } else {
        if (!conv->MetricValue(m_metric, &value))
            return false;
        map = &conv->alarms;
    }
    ALARM_DETAILS_T& d = (*map)[m_index];
    // Must be read before the new value overwrites it, since the delta and the return value need
    // it.
    const uint64_t previous = d.lastValue;
    d.lastValue = value;
    // Without a value neither the thresholds nor the first-sample flag are touched, so the first
    // real value still counts as the first sample.
    if (value == UINT64_MAX)   // no value yet
        return previous != value;

    // References, so the updates below land directly in the conversation or, for a summary alarm,
    // in this row.
    bool& first = conv ? conv->firstSample : m_firstSample;
    bool& risingFired = conv ? conv->risingFired : m_risingFired;
    bool& fallingFired = conv ? conv->fallingFired : m_fallingFired;
    const bool was[3] = {first, risingFired, fallingFired};
    const bool absolute = m_type == 1;
    // A delta is the size of the change, whatever its direction: 10 to 4 and 4 to 10 both give 6.
    // The signed cast undoes the wrap of the unsigned subtraction.
    const uint64_t sample = absolute ? value
                                     : uint64_t(int64_t(value - previous) < 0 ? -int64_t(value - previous)
                                                                              : int64_t(value - previous));
    const uint64_t R = uint64_t(int64_t(m_rising)), F = uint64_t(int64_t(m_falling));
    bool rising = false, falling = false;
    // With equal thresholds, an absolute value resting exactly on them satisfies both tests.
    // Unless skipped, a steady 10 with R = F = 10 would fire rising and falling in turn on
    // successive rounds.
    const bool flat = R == F && sample == (absolute ? previous : value);
    if (!first && !flat) {
        // Each direction fires once and is re-armed by the other. With R = 10 and F = 5, the
        // samples 12, 8, 11 raise one rising alarm, while 12, 4, 11 raise rising, falling and
        // rising again.
        if (sample >= R && !risingFired) {
            risingFired = true;
            fallingFired = false;
            rising = true;
        }
        if (sample <= F && !fallingFired && !(R == F && rising)) {
            fallingFired = true;
            risingFired = false;
            falling = true;
        }
    }
    // The startup setting decides what the first sample may raise: 1 only rising, 2 only falling,
    // 3 either. A sample between the thresholds raises nothing.
    if (first) {
        if (sample <= F && m_startup != 1) {
            fallingFired = true;
            falling = true;
        }
        if (sample >= R && m_startup != 2) {
            risingFired = true;
            rising = true;
        }
        first = false;
    }
    bool pulsed = false;
    if (rising && m_risingEvent > 0) {
        d.trapNumber = conv ? 8 : 6;
        pulsed = ProcessEvent(m_risingEvent, row, &d, conv);
    }
    if (falling && m_fallingEvent > 0) {
        d.trapNumber = conv ? 9 : 7;
        // ProcessEvent has to stand left of the ||; the other way round, a rising pulse in the
        // same round would skip the falling event.
        pulsed = ProcessEvent(m_fallingEvent, row, &d, conv) || pulsed;
    }
    return pulsed || previous != value || first != was[0] || risingFired != was[1] || fallingFired != was[2];
}

bool CAppflowAlarmGrpRow::ProcessEvent(int event, CAppflowGrpRow* row, ALARM_DETAILS_T* d,
                                       CAppflowConversation* conv)
{
    // Status 2 silences the whole alarm, while d->fired silences it only for the summary or
    // conversation that owns this entry.
    if (event < 1 || m_eventStatus == 2 || d->fired)
        return false;
    KX_VARBINDLIST_T vbl;
    KXVarBindListInit(&vbl);
    const bool summary = m_metric <= 4;
    if (summary && KXVarBindListRealloc(&vbl, 4)) {
        const CAppflowSummElement& e = row->Summary()->Current();
        SetOid(&vbl.list[0], ".1.3.6.1.4.1.1977.7.6.1.3", m_index);
        KXVarBindSetInt(&vbl.list[0], KX_ASN_INTEGER, m_metric);
        SetOid(&vbl.list[1], ".1.3.6.1.4.1.1977.7.1.1.1", row->GetIndex());
        KXVarBindSetInt(&vbl.list[1], KX_ASN_INTEGER, row->GetIndex());
        SetOid(&vbl.list[2], ".1.3.6.1.4.1.1977.7.2.1.3", row->GetIndex());
        KXVarBindSetInt(&vbl.list[2], KX_ASN_INTEGER, int32_t(e.setupPct));
        SetOid(&vbl.list[3], ".1.3.6.1.4.1.1977.7.2.1.6", row->GetIndex());
        KXVarBindSetInt(&vbl.list[3], KX_ASN_INTEGER, int32_t(e.releasePct));
    } else if (!summary && conv && KXVarBindListRealloc(&vbl, 8)) {
        const int ci = row->GetIndex();
        SetOid(&vbl.list[0], ".1.3.6.1.4.1.1977.7.6.1.3", m_index);
        KXVarBindSetInt(&vbl.list[0], KX_ASN_INTEGER, m_metric);
        SetOid(&vbl.list[1], ".1.3.6.1.4.1.1977.7.6.1.2", m_index);
        KXVarBindSetInt(&vbl.list[1], KX_ASN_INTEGER, m_control);
        // Conversation columns 1 to 6 go to slots 2 to 7 and complete the eight varbinds.
        for (int col = 1; col <= 6; ++col) {
            SetOid(&vbl.list[1 + col], (".1.3.6.1.4.1.1977.7.4.1." + std::to_string(col)).c_str(), ci);
            conv->GetColumn(col, false, &vbl.list[1 + col]);
        }
    }
    // Reached even when the list could not be enlarged, so the event is still raised, only without
    // these varbinds.
    QueuePulse(event, d->trapNumber, vbl);
    // Status 1 is a single shot: it turns to 2 and stays there until it is set again. Status 4
    // allows one event for each summary or conversation entry, and status 3 changes nothing, so
    // each new crossing fires.
    if (m_eventStatus == 1)
        m_eventStatus = 2;
    else if (m_eventStatus == 4)
        d->fired = true;
    return true;
}

int CAppflowAlarmGrpRow::GetCtrlVar(KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx) const
{
    int32_t v;
    switch (CMibGroup::Column(ctx) % 100) {
    case A_INDEX: return GetBaseCtrlVar(vb, CTRLROW_INDEX) ? 1 : 0;
    case A_OWNER: return GetBaseCtrlVar(vb, CTRLROW_OWNER) ? 1 : 0;
    case A_STATUS: return GetBaseCtrlVar(vb, CTRLROW_STATUS) ? 1 : 0;
    case A_CONTROL: v = m_control; break;
    case A_METRIC: v = m_metric; break;
    case A_TYPE: v = m_type; break;
    case A_STARTUP: v = m_startup; break;
    case A_RISING: v = m_rising; break;
    case A_FALLING: v = m_falling; break;
    case A_RISEEVENT: v = m_risingEvent; break;
    case A_FALLEVENT: v = m_fallingEvent; break;
    case A_EVENTSTATUS: v = m_eventStatus; break;
    default: return 0;
    }
    KXVarBindSetInt(vb, KX_ASN_INTEGER, v);
    return 1;
}

int CAppflowAlarmGrpRow::SetCtrlVar(KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx, KX_SNMPERROR_T* err)
{
    err->status = 0;
    const int col = CMibGroup::Column(ctx) % 100;
    const int phase = ctx->phase;
    const bool undo = phase == KX_PHASE_UNDO;
    if (col == A_OWNER)
        return SetBaseCtrlVar(vb, ctx, CTRLROW_OWNER, err) ? 1 : 0;
    if (col == A_STATUS)
        return SetBaseCtrlVar(vb, ctx, CTRLROW_STATUS, err) ? 1 : 0;
    if (col < A_CONTROL || col > A_EVENTSTATUS) {
        err->status = KX_ERR_GENERR;
        return 0;
    }
    if (vb->value.type != KX_ASN_INTEGER) {
        if (!undo)
            err->status = KX_ERR_WRONGTYPE;
        return 1;
    }
    const int32_t i = vb->value.v.i;
    // An undo skips the checks, because it has to go through even if, say, the control row has
    // gone since.
    if (!undo) {
        // Settings of an active alarm are fixed, apart from the event status. The test is made at
        // reserve only, so later phases of a request that also activates the row are not refused.
        if (phase == KX_PHASE_RESERVE && IsActive() && col != A_EVENTSTATUS)
            err->status = KX_ERR_INCONSISTENTVALUE;
        else if (col == A_CONTROL && (!appflow || !appflow->FindRow(i)))
            err->status = KX_ERR_INCONSISTENTVALUE;
        else if ((col == A_RISING || col == A_FALLING) && i < 0)
            err->status = KX_ERR_INCONSISTENTVALUE;
        else if ((col == A_RISEEVENT || col == A_FALLEVENT) && (i < 0 || !EventOk(i)))
            err->status = KX_ERR_INCONSISTENTVALUE;
        if (err->status)
            return 1;
    }
    // Stored in whichever phase passes the checks, not only at commit; an undo stores the value it
    // is handed in the same way.
    switch (col) {
    case A_CONTROL: m_control = i; break;
    case A_METRIC: m_metric = i; break;
    case A_TYPE: m_type = i; break;
    case A_STARTUP: m_startup = i; break;
    case A_RISING: m_rising = i; break;
    case A_FALLING: m_falling = i; break;
    case A_RISEEVENT: m_risingEvent = i; break;
    case A_FALLEVENT: m_fallingEvent = i; break;
    case A_EVENTSTATUS:
        m_eventStatus = i;
        // setting it re-arms an active alarm
        if (phase == KX_PHASE_COMMIT && IsActive())
            OnActivate();
        break;
    default: break;
    }
    return 1;
}

}  // namespace teappflow
