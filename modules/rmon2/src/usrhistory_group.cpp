/*
 * Samples integer objects of the agent at fixed intervals and serves three SNMP tables: control
 * rows, the objects each row samples, and the collected buckets. A row is ready once every object
 * has a variable; activation starts a timer whose callback runs OnInterval, which reads each
 * object and appends one bucket to its deque. Reads of the history columns search those deques,
 * and deactivation empties them. Apart from the row status, settings are refused while a row is
 * active, so the object list stays fixed under a running timer.
 */
#include "usrhistory_group.h"

#include <varnex/probecap.h>

#include <algorithm>
#include <cstring>

CUsrHistoryGrp* CUsrHistoryGrp::m_this = nullptr;

namespace {

// Columns of all three tables share one numbering, so a single switch can tell them apart. The
// order matters: GetData and GetNextData send everything from kSampleIndex upward to the history
// functions.
enum {
    kIndex = 1,
    kObjects,
    kBucketsRequested,
    kBucketsGranted,
    kInterval,
    kOwner,
    kStatus,
    kObjIndex,
    kObjVariable,
    kObjSampleType,
    kSampleIndex,
    kIntervalStart,
    kIntervalEnd,
    kAbsValue,
    kValStatus
};

// Upper limit for the granted buckets of one object: a request for 5000 is accepted and reads back
// as 5000, but 1000 are granted.
constexpr int kMaxBuckets = 1000;
// Tick times are compared by their signed difference: a period stays below
// 2^31 hundredths of a second.
constexpr int64_t kMaxIntervalSeconds = INT32_MAX / 100;

// Used twice: SetData refuses a variable registered with another type, and OnInterval treats a
// reading of another type as no sample.
bool IsIntegerType(int type)
{
    return type == KX_ASN_INTEGER || type == KX_ASN_COUNTER32 || type == KX_ASN_GAUGE32 ||
           type == KX_ASN_TIMETICKS;
}

CUsrHistoryGrp* G()
{
    return CUsrHistoryGrp::m_this;
}
constexpr auto GetProc = rmon2::GetProc<CUsrHistoryGrp>;
constexpr auto GetNextProc = rmon2::GetNextProc<CUsrHistoryGrp>;
constexpr auto SetProc = rmon2::SetProc<CUsrHistoryGrp>;
constexpr auto GetDataProc = rmon2::GetDataProc<CUsrHistoryGrp>;
constexpr auto GetNextDataProc = rmon2::GetNextDataProc<CUsrHistoryGrp>;
// Object table SETs go to the group and not to its control table, because the group must split the
// instance into row and object index first.
int SetDataProc(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx, KX_SNMPERROR_T* err)
{
    return G() ? G()->SetData(vb, ctx, err) : 0;
}

}  // namespace

#define C RMON2_COL
// Control columns differ only in the last arc, so n is pasted onto the common prefix; smax limits
// the length of the owner string.
#define CTL(n, type, access, lo, hi, smax, set, col)                                                            \
    {(char*)".1.3.6.1.2.1.16.18.1.1." #n, type, access, lo, hi, 0, smax, GetProc, GetNextProc, set, C(col)}
#define DAT(oid, type, access, lo, hi, set, col)                                                             \
    {(char*)oid, type, access, lo, hi, 0, 0, GetDataProc, GetNextDataProc, set, C(col)}
// The interval record admits any positive 32-bit number; the tighter limit set by the timer is
// applied in SetCtrlVar.
KX_MIBVAR_T CUsrHistoryGrp::m_vars[] = {
    CTL(1, KX_ASN_INTEGER, KX_ACCESS_NOT_ACCESSIBLE, 0, 0, 0, nullptr, kIndex),
    CTL(2, KX_ASN_INTEGER, KX_ACCESS_READ_CREATE, 1, 65535, 0, SetProc, kObjects),
    CTL(3, KX_ASN_INTEGER, KX_ACCESS_READ_CREATE, 1, 65535, 0, SetProc, kBucketsRequested),
    CTL(4, KX_ASN_INTEGER, KX_ACCESS_READ_ONLY, 0, 0, 0, nullptr, kBucketsGranted),
    CTL(5, KX_ASN_INTEGER, KX_ACCESS_READ_CREATE, 1, 2147483647, 0, SetProc, kInterval),
    CTL(6, KX_ASN_OCTETSTRING, KX_ACCESS_READ_CREATE, 0, 0, 127, SetProc, kOwner),
    CTL(7, KX_ASN_INTEGER, KX_ACCESS_READ_CREATE, 1, 6, 0, SetProc, kStatus),
    DAT(".1.3.6.1.2.1.16.18.2.1.1", KX_ASN_INTEGER, KX_ACCESS_NOT_ACCESSIBLE, 0, 0, nullptr, kObjIndex),
    DAT(".1.3.6.1.2.1.16.18.2.1.2", KX_ASN_OBJID, KX_ACCESS_READ_CREATE, 0, 0, SetDataProc, kObjVariable),
    DAT(".1.3.6.1.2.1.16.18.2.1.3", KX_ASN_INTEGER, KX_ACCESS_READ_CREATE, 1, 2, SetDataProc, kObjSampleType),
    DAT(".1.3.6.1.2.1.16.18.3.1.1", KX_ASN_INTEGER, KX_ACCESS_NOT_ACCESSIBLE, 0, 0, nullptr, kSampleIndex),
    DAT(".1.3.6.1.2.1.16.18.3.1.2", KX_ASN_TIMETICKS, KX_ACCESS_READ_ONLY, 0, 0, nullptr, kIntervalStart),
    DAT(".1.3.6.1.2.1.16.18.3.1.3", KX_ASN_TIMETICKS, KX_ACCESS_READ_ONLY, 0, 0, nullptr, kIntervalEnd),
    DAT(".1.3.6.1.2.1.16.18.3.1.4", KX_ASN_GAUGE32, KX_ACCESS_READ_ONLY, 0, 0, nullptr, kAbsValue),
    DAT(".1.3.6.1.2.1.16.18.3.1.5", KX_ASN_INTEGER, KX_ACCESS_READ_ONLY, 0, 0, nullptr, kValStatus),
};
#undef DAT
#undef CTL
#undef C
const int CUsrHistoryGrp::m_varCount = int(sizeof m_vars / sizeof m_vars[0]);

// ---- rows ------------------------------------------------------------------------------------------

CUsrHistoryGrpRow::CUsrHistoryGrpRow(int index) : CCtrlRow(index, CTRLROW_ROWSTATUS)
{
    // Matches the default m_objectCount of 1. That object has no variable yet, so a new row starts
    // with m_unset at 1 and is not ready.
    Resize(1);
}

CUsrHistoryGrpRow::~CUsrHistoryGrpRow()
{
    // The timer holds a raw pointer to this row, so it must not outlive it.
    if (m_timer)
        KXTimerRemove(m_timer);
}

CCtrlRow* CUsrHistoryGrpRow::New(int index)
{
    return new CUsrHistoryGrpRow(index);
}

// Grows or shrinks the object list at its end and keeps m_unset equal to the number of objects
// without a variable. Going from 1 configured object to 3 adds indexes 2 and 3 and raises m_unset
// from 0 to 2; going back to 1 lowers it to 0 again. Surviving objects keep their settings.
void CUsrHistoryGrpRow::Resize(int count)
{
    while (int(m_objects.size()) > count) {
        if (!m_objects.back().variableSet)
            --m_unset;
        m_objects.pop_back();
    }
    while (int(m_objects.size()) < count) {
        Object o;
        o.index = int32_t(m_objects.size()) + 1;
        m_objects.push_back(o);
        ++m_unset;
    }
}

int CUsrHistoryGrpRow::GetCtrlVar(KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx) const
{
    switch (CMibGroup::Column(ctx)) {
    case kIndex:
        return GetBaseCtrlVar(vb, CTRLROW_INDEX);
    case kObjects:
        KXVarBindSetInt(vb, KX_ASN_INTEGER, m_objectCount);
        return 1;
    case kBucketsRequested:
        KXVarBindSetInt(vb, KX_ASN_INTEGER, m_bucketsRequested);
        return 1;
    case kBucketsGranted:
        KXVarBindSetInt(vb, KX_ASN_INTEGER, m_bucketsGranted);
        return 1;
    case kInterval:
        KXVarBindSetInt(vb, KX_ASN_INTEGER, m_interval);
        return 1;
    case kOwner:
        return GetBaseCtrlVar(vb, CTRLROW_OWNER);
    case kStatus:
        return GetBaseCtrlVar(vb, CTRLROW_STATUS);
    default:
        return 0;
    }
}

// The reserve and consistent phases only judge the value, and commit stores it. Once commit has
// started, the three numeric columns do nothing in other phases.
int CUsrHistoryGrpRow::SetCtrlVar(KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx, KX_SNMPERROR_T* err)
{
    const int column = CMibGroup::Column(ctx);
    const bool check = ctx->phase == KX_PHASE_RESERVE || ctx->phase == KX_PHASE_CONSISTENT;
    switch (column) {
    case kObjects:
    case kBucketsRequested:
    case kInterval:
        if (check) {
            // An active row must be taken out of service before its size or interval changes,
            // since its timer and buckets were set up from the old values.
            if (IsActive())
                err->status = KX_ERR_INCONSISTENTVALUE;
            else if (column == kInterval && int64_t(vb->value.v.i) > kMaxIntervalSeconds)
                err->status = KX_ERR_WRONGVALUE;   // no timer can have that period
            return 1;
        }
        if (ctx->phase != KX_PHASE_COMMIT)
            return 1;
        if (column == kObjects) {
            m_objectCount = vb->value.v.i;
            Resize(m_objectCount);
        } else if (column == kBucketsRequested) {
            m_bucketsRequested = vb->value.v.i;
            m_bucketsGranted = std::min(m_bucketsRequested, kMaxBuckets);
            for (auto& o : m_objects)
                while (int(o.buckets.size()) > m_bucketsGranted)
                    o.buckets.pop_back();
        } else {
            m_interval = vb->value.v.i;
        }
        // The object count and the interval both feed IsReady, so the status is worked out again
        // after each stored value.
        UpdateStatus();
        return 1;
    case kOwner:
        if (check && IsActive()) {
            err->status = KX_ERR_INCONSISTENTVALUE;
            return 1;
        }
        return SetBaseCtrlVar(vb, ctx, CTRLROW_OWNER, err);
    case kStatus:
        return SetBaseCtrlVar(vb, ctx, CTRLROW_STATUS, err);
    default:
        err->status = KX_ERR_GENERR;
        return 1;
    }
}

// A single unset variable holds the row back; the counter spares a walk over up to 65535 objects
// on every status update.
bool CUsrHistoryGrpRow::IsReady() const
{
    return !m_objects.empty() && m_interval > 0 && m_unset == 0;
}

void CUsrHistoryGrpRow::OnActivate()
{
    CCtrlRow::OnActivate();
    // An earlier timer is removed first, so that one row never has two timers sampling it.
    if (m_timer)
        KXTimerRemove(m_timer);
    m_timer = 0;
    // Seconds become hundredths in 64 bits: 1800 gives 180000. An interval above 21474836 would
    // exceed INT32_MAX and gets no timer.
    const int64_t period = int64_t(m_interval) * 100;
    if (!m_objects.empty() && period > 0 && period <= INT32_MAX)
        m_timer = KXTimerAddDebug(TimerCallback, uint32_t(period), this, "COMPONENT", "usrhistoryrow", 293);
    if (!m_timer)
        KXLog(2, "usrHistory %d: no timer for its samples", m_index);
    // Serves as the start of the first sampling interval, which has no previous end to begin from.
    m_activationTime = KXGetSysUpTime();
}

// Drops all that sampling produced but keeps each object's variable and sample type, so a
// reactivated row samples the same objects, with indexes starting again at 1 and a fresh delta
// baseline.
void CUsrHistoryGrpRow::OnDeactivate()
{
    if (m_timer)
        KXTimerRemove(m_timer);
    m_timer = 0;
    m_activationTime = 0;
    for (auto& o : m_objects) {
        o.previous = 0;
        o.deltaState = 1;
        o.lastSampleIndex = 0;
        o.lastIntervalEnd = 0;
        o.buckets.clear();
    }
    CCtrlRow::OnDeactivate();
}

int CUsrHistoryGrpRow::TimerCallback(uint32_t, uint32_t now, void* row)
{
    // Once shutdown has begun, a tick that still arrives takes no sample.
    if (row && !rmon_shutdown)
        static_cast<CUsrHistoryGrpRow*>(row)->OnInterval(now);
    return 0;
}

// Takes one sample of every object. Each object gets a bucket on each tick, even when its read
// fails, so sample indexes stay in step across the row and have no gaps within a deque.
void CUsrHistoryGrpRow::OnInterval(uint32_t now)
{
    KX_VARBIND_T vb;
    KXVarBindInit(&vb);
    for (auto& o : m_objects) {
        // One varbind serves all objects, so the value left by the previous read is released
        // before the next one.
        KXVarBindFree(&vb);
        KXVarBindInit(&vb);
        KXObjidCopy(&vb.oid, &o.variable);
        // an exception of any kind, or a value that is no integer, is no sample
        const bool available = KXMibGet(&vb) == 1 && IsIntegerType(vb.value.type);
        const uint32_t value = available ? vb.value.v.u : 0;
        Bucket b;
        if (o.sampleType != 2) {
            b.absValue = value;
            b.status = available ? 2 : 1;
        } else if (!available) {
            o.previous = 0;
            o.deltaState = 1;
        } else if (o.deltaState == 1) {
            o.previous = value;
            o.deltaState = 2;
        } else {
            // Subtracting in 64 bits keeps both the difference and its negation from overflowing.
            // A reading of 40 after 100 gives -60, stored as magnitude 60 with status 3.
            const int64_t diff = int64_t(int32_t(value)) - int64_t(int32_t(o.previous));
            b.status = diff < 0 ? 3 : 2;
            b.absValue = uint32_t(diff < 0 ? -diff : diff);
            o.previous = value;
        }
        b.sampleIndex = ++o.lastSampleIndex;
        // Intervals join end to end: with activation at 5000 and ticks at 185000 and 365000, the
        // samples span 5000 to 185000 and 185000 to 365000. A last end of 0 means there was no
        // sample yet.
        b.intervalStart = o.lastIntervalEnd ? o.lastIntervalEnd : m_activationTime;
        b.intervalEnd = now;
        o.lastIntervalEnd = now;
        // Room is made before the append, so a deque never exceeds the grant: with 50 granted,
        // sample 51 pushes out sample 1.
        while (!o.buckets.empty() && int(o.buckets.size()) >= m_bucketsGranted)
            o.buckets.pop_front();
        o.buckets.push_back(b);
    }
    KXVarBindFree(&vb);
}

// Handles a SET of an object's variable or sample type. The object must already exist through the
// row's object count; this table creates none.
int CUsrHistoryGrpRow::SetData(KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx, int64_t objIndex,
                               KX_SNMPERROR_T* err)
{
    // object indexes run from 1 to the object count
    if (objIndex < 1 || objIndex > int64_t(m_objects.size())) {
        err->status = KX_ERR_NOCREATION;
        return 1;
    }
    Object& o = m_objects[size_t(objIndex - 1)];
    const int column = CMibGroup::Column(ctx);
    const bool check = ctx->phase == KX_PHASE_RESERVE || ctx->phase == KX_PHASE_CONSISTENT;
    if (column != kObjVariable && column != kObjSampleType)
        return 1;
    if (check) {
        if (IsActive()) {
            err->status = KX_ERR_INCONSISTENTVALUE;
        } else if (column == kObjVariable) {
            const KX_OBJID_T& v = vb->value.v.oid;
            // The check looks at the type of the registered record, not at a live value. An
            // instance that is absent later is therefore accepted here and shows up as an
            // unavailable sample.
            const KX_MIBVAR_T* reg = v.len > 0 ? KXMibGetReg(v.ids, int(v.len)) : nullptr;
            if (!reg)
                err->status = KX_ERR_INCONSISTENTVALUE;
            else if (!IsIntegerType(reg->type))
                err->status = KX_ERR_WRONGVALUE;
        }
        return 1;
    }
    if (ctx->phase != KX_PHASE_COMMIT)
        return 1;
    if (column == kObjVariable) {
        KXObjidCopy(&o.variable, &vb->value.v.oid);
        // Only the first assignment lowers the counter; replacing a variable that is already set
        // must not count twice.
        if (!o.variableSet)
            --m_unset;
        o.variableSet = true;
        UpdateStatus();
    } else {
        // The type has a valid default and plays no part in IsReady, so no status update is
        // needed.
        o.sampleType = vb->value.v.i;
    }
    return 1;
}

int CUsrHistoryGrpRow::GetData(KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx) const
{
    const int column = CMibGroup::Column(ctx);
    if (column >= kSampleIndex)
        return GetHistory(vb, ctx);
    const uint32_t L = ctx->regOid->len;
    // The instance must be exactly row and object; any other length becomes 0, which the range
    // check below rejects.
    const uint32_t o = vb->oid.len == L + 2 ? vb->oid.ids[L + 1] : 0;
    if (o < 1 || o > m_objects.size()) {
        KXVarBindSetType(vb, KX_ASN_NOSUCHINSTANCE);
        return 1;
    }
    const Object& obj = m_objects[o - 1];
    switch (column) {
    case kObjIndex:
        KXVarBindSetInt(vb, KX_ASN_INTEGER, obj.index);
        break;
    case kObjVariable: {
        // An object whose variable was never set still exists, so it answers an empty OID and not
        // a missing instance.
        KX_OBJID_T empty{};
        KXVarBindSetObjid(vb, obj.variableSet ? &obj.variable : &empty);
        break;
    }
    case kObjSampleType:
        KXVarBindSetInt(vb, KX_ASN_INTEGER, obj.sampleType);
        break;
    default:
        KXVarBindSetType(vb, KX_ASN_NOSUCHINSTANCE);
        break;
    }
    return 1;
}

int CUsrHistoryGrpRow::GetNextData(KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx) const
{
    const int column = CMibGroup::Column(ctx);
    if (column >= kSampleIndex)
        return GetNextHistory(vb, ctx);
    const uint32_t L = ctx->regOid->len;
    // The requested position counts only if it lies within this row; otherwise the walk starts at
    // the row's first object.
    const bool mine = !ctx->before && vb->oid.len > L && vb->oid.ids[L] == uint32_t(m_index);
    // objects are numbered 1..N: the next after (n, ...) or (n) is n + 1
    const uint64_t o = mine && vb->oid.len > L + 1 ? uint64_t(vb->oid.ids[L + 1]) + 1 : 1;
    if (o > m_objects.size()) {
        KXVarBindSetType(vb, KX_ASN_ENDOFMIBVIEW);
        return 1;
    }
    // The name is rebuilt before GetData is called, because GetData takes the object index from
    // it.
    KXObjidCopy(&vb->oid, ctx->regOid);
    const uint32_t tail[2] = {uint32_t(m_index), uint32_t(o)};
    KXObjidAppend(&vb->oid, tail, 2);
    return GetData(vb, ctx);
}

namespace {

// Fills in the value only; GetNextHistory writes the new instance name itself.
void AnswerBucket(KX_VARBIND_T* vb, int column, const CUsrHistoryGrpRow::Bucket& b)
{
    switch (column) {
    case kSampleIndex:
        KXVarBindSetInt(vb, KX_ASN_INTEGER, int32_t(b.sampleIndex));
        break;
    case kIntervalStart:
        KXVarBindSetUInt(vb, KX_ASN_TIMETICKS, b.intervalStart);
        break;
    case kIntervalEnd:
        KXVarBindSetUInt(vb, KX_ASN_TIMETICKS, b.intervalEnd);
        break;
    case kAbsValue:
        KXVarBindSetUInt(vb, KX_ASN_GAUGE32, b.absValue);
        break;
    case kValStatus:
        KXVarBindSetInt(vb, KX_ASN_INTEGER, b.status);
        break;
    default:
        KXVarBindSetType(vb, KX_ASN_NOSUCHINSTANCE);
        break;
    }
}

// Finds a bucket without a search, relying on consecutive sample indexes: if the oldest is 11,
// sample 15 sits at position 4. Samples already pushed out or not yet taken give null.
const CUsrHistoryGrpRow::Bucket* FindBucket(const CUsrHistoryGrpRow::Object& o, uint32_t sample)
{
    if (o.buckets.empty() || sample < o.buckets.front().sampleIndex || sample > o.buckets.back().sampleIndex)
        return nullptr;
    const auto& b = o.buckets[sample - o.buckets.front().sampleIndex];
    return b.sampleIndex == sample ? &b : nullptr;
}

}  // namespace

int CUsrHistoryGrpRow::GetHistory(KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx) const
{
    const uint32_t L = ctx->regOid->len;   // row, sample, object
    const Bucket* b = nullptr;
    if (vb->oid.len == L + 3) {
        const uint32_t o = vb->oid.ids[L + 2];
        if (o >= 1 && o <= m_objects.size())
            b = FindBucket(m_objects[o - 1], vb->oid.ids[L + 1]);
    }
    if (b)
        AnswerBucket(vb, CMibGroup::Column(ctx), *b);
    else
        KXVarBindSetType(vb, KX_ASN_NOSUCHINSTANCE);
    return 1;
}

// Finds the first bucket after the requested instance. The index order is row, sample, object, so
// samples form the outer loop and objects the inner one. With three objects, a request at sample
// 12, object 2 yields 12.3, and the one after that 13.1.
int CUsrHistoryGrpRow::GetNextHistory(KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx) const
{
    const uint32_t L = ctx->regOid->len;
    const bool mine = !ctx->before && vb->oid.len > L && vb->oid.ids[L] == uint32_t(m_index);
    const uint32_t* rest = mine ? vb->oid.ids + L + 1 : nullptr;
    const int restLen = mine ? int(vb->oid.len - L - 1) : 0;
    // With no buckets at all these start values leave oldest above newest, so the loop is skipped
    // and the answer is the end of the view.
    uint32_t oldest = UINT32_MAX, newest = 0;
    for (const auto& o : m_objects) {
        if (o.buckets.empty())
            continue;
        oldest = std::min(oldest, o.buckets.front().sampleIndex);
        newest = std::max(newest, o.buckets.back().sampleIndex);
    }
    // Earlier samples cannot follow the request, so the scan starts at the requested sample or the
    // oldest one held, whichever is later.
    const uint32_t from = std::max(oldest, restLen > 0 ? rest[0] : 0u);
    // The 64-bit counter lets the loop end even when newest is the largest 32-bit number.
    for (uint64_t s = from; s <= newest; ++s) {
        for (uint32_t o = 1; o <= m_objects.size(); ++o) {
            const uint32_t cand[2] = {uint32_t(s), o};
            if (rmon2::CompareIds(cand, 2, rest, restLen) <= 0)
                continue;
            const Bucket* b = FindBucket(m_objects[o - 1], uint32_t(s));
            if (!b)
                continue;
            AnswerBucket(vb, CMibGroup::Column(ctx), *b);
            // rest points into this same OID, so it may be overwritten only now, when no further
            // comparison follows.
            KXObjidCopy(&vb->oid, ctx->regOid);
            const uint32_t tail[3] = {uint32_t(m_index), uint32_t(s), o};
            KXObjidAppend(&vb->oid, tail, 3);
            return 1;
        }
    }
    KXVarBindSetType(vb, KX_ASN_ENDOFMIBVIEW);
    return 1;
}

// ---- group -------------------------------------------------------------------------------------------

CUsrHistoryGrp::CUsrHistoryGrp() : CCtrlGroup(CUsrHistoryGrpRow::New)
{
    m_this = this;
}

// The records are deregistered before the table is cleared, and m_this goes last, so callbacks
// have an instance to reach until the rows are gone.
CUsrHistoryGrp::~CUsrHistoryGrp()
{
    delete m_config;
    delete m_child;
    RmonRemoveProbeCap(rmon2::kCapUsrHistory);
    KXMibModuleDeregister(m_handle);
    GetTable()->Clear();
    m_this = nullptr;
}

bool CUsrHistoryGrp::Init()
{
    m_handle = KXMibModuleRegister_cpp(nullptr, m_vars, m_varCount, ".1.3.6.1.2.1.16.20.2.8", "usrHistory",
                                       "RMON2 User History Group");
    // A failed registration returns before the capability is announced, so the probe does not
    // claim a group it cannot serve.
    if (m_handle <= 0)
        return false;
    RmonAddProbeCap(rmon2::kCapUsrHistory);
    m_config = tessaro::IConfigurator::Create("usrhistory", "RMON2 user history control table",
                                              ".1.3.6.1.2.1.16.18.1.1", tessaro::IConfigurator::ROW_STATUS, 7, 6);
    // The configurator is optional: without it the SNMP tables still work and Init succeeds, but
    // SaveState writes nothing.
    if (m_config) {
        m_child = tessaro::IConfigurator::Create("usrhistoryvar", "RMON2 user history object table",
                                                 ".1.3.6.1.2.1.16.18.2.1", m_config);
        if (m_child)
            m_config->AddChild(m_child, 2);
        // The numbers given to the configurator are column arcs from m_vars, here 3 for requested
        // buckets and 5 for the interval, and must change together with them.
        m_config->AddInteger(3, "buckets", "History buckets requested");
        m_config->AddInteger(5, "history", "History interval");
        if (m_child) {
            m_child->AddString(2, "var", "Sampled variable");
            m_child->AddInteger(3, "type", "Sample type");
            m_child->AddEnum(3, 1, "absolute");
            m_child->AddEnum(3, 2, "delta");
        }
        m_config->Commit();
        if (m_child)
            m_child->Commit();
    }
    return true;
}

void CUsrHistoryGrp::SaveState(FILE* out)
{
    if (out && m_config)
        m_config->Save(out);
}

// Splits the instance into control index and object index and hands the SET to that row. An
// unknown row is refused in the checking phases only; later phases leave the status untouched.
int CUsrHistoryGrp::SetData(KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx, KX_SNMPERROR_T* err)
{
    const uint32_t L = ctx->regOid->len;   // control index, object index
    // The upper bound keeps the conversion to int from turning a large index into a negative one.
    CCtrlRow* row = vb->oid.len == L + 2 && vb->oid.ids[L] <= INT32_MAX ? GetTable()->FindRow(int(vb->oid.ids[L]))
                                                                         : nullptr;
    if (!row) {
        if (ctx->phase == KX_PHASE_RESERVE || ctx->phase == KX_PHASE_CONSISTENT)
            err->status = KX_ERR_NOCREATION;
        return 1;
    }
    // The object index is passed on unchecked in 64 bits; the row compares it with its own object
    // count.
    return static_cast<CUsrHistoryGrpRow*>(row)->SetData(vb, ctx, int64_t(vb->oid.ids[L + 1]), err);
}
