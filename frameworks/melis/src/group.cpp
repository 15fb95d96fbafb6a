/*
 * Gives a group of MIB variables its lock, its refresh schedule and, for scalars, its answers to
 * get, get-next and set. The sign of the refresh value picks the schedule: above 0 a timer calls
 * Refresh, otherwise requests do so through MaybeRefresh once the data is old enough. Each scalar
 * callback takes the lock, refreshes if due, checks the instance and then calls Get or the method
 * for the current set phase. DoInit has to run before requests arrive, as it sets up the schedule.
 */
#include <melis/group.h>

#include "internal.h"

#include <sarn/sync.h>

#include <atomic>

namespace melis {

namespace {
std::atomic<uint32_t (*)()> g_uptimeSource{nullptr};
}

uint32_t Uptime()
{
    // Relaxed order is enough because the pointer stands alone and publishes no other data. A null
    // source falls back to the core's clock.
    uint32_t (*source)() = g_uptimeSource.load(std::memory_order_relaxed);
    return source ? source() : KXGetSysUpTime();
}

void SetUptimeSource(uint32_t (*source)())
{
    g_uptimeSource.store(source, std::memory_order_relaxed);
}

// ---- entries ----------------------------------------------------------------

IMelisEntry::~IMelisEntry() = default;

int IMelisEntry::Reserve(int column, const KX_ASNVALUE_T* value)
{
    // By default the new value reaches Assign in the reserve phase and Undo hands it the old one,
    // which leaves Commit nothing to do.
    return Assign(column, value) ? KX_ERR_NOERROR : KX_ERR_WRONGVALUE;
}

bool IMelisEntry::Consistent(int, const KX_ASNVALUE_T*) const
{
    return true;
}

bool IMelisEntry::Commit(int, const KX_ASNVALUE_T*)
{
    return true;
}

bool IMelisEntry::Undo(int column, const KX_ASNVALUE_T* old)
{
    return Assign(column, old);
}

bool IMelisEntry::Assign(int, const KX_ASNVALUE_T*)
{
    return true;
}

// ---- groups -------------------------------------------------------------------

IMelisGroup::IMelisGroup(const var_t* vars, int refresh, bool locking)
    : m_vars(vars), m_refresh(refresh)
{
    // Without locking the pointer stays null, and Lock and Unlock do nothing.
    if (locking)
        m_mutex = sarn::IMutex::Create(true);
}

IMelisGroup::~IMelisGroup()
{
    // The timer's callback uses this object and its mutex, so it is removed before either goes.
    if (m_timer != 0)
        KXTimerRemove(m_timer);
    delete m_mutex;
}

bool IMelisGroup::Init()
{
    return true;
}

void IMelisGroup::Refresh() {}

void IMelisGroup::Predestruct() {}

void IMelisGroup::SaveState(FILE*) {}

bool IMelisGroup::DoInit()
{
    if (!Init())
        return false;
    // A refresh of -500 gives a period of 500 ticks. Negating in 64 bits keeps the lowest int from
    // overflowing.
    if (m_refresh < 0)
        m_lazyPeriod = static_cast<uint32_t>(-static_cast<int64_t>(m_refresh));
    else
        m_lazyPeriod = 0;
    // A Register retried after a failure initialises the group again; it
    // keeps the one timer it has.
    if (m_refresh > 0 && m_timer == 0) {
        m_timer = KXTimerAddDebug(RefreshCallback, static_cast<uint32_t>(m_refresh), this,
                                  "COMPONENT", "group", 196);
        if (m_timer == 0)
            return false;
        MaybeRefresh();
    }
    return true;
}

void IMelisGroup::MaybeRefresh()
{
    // A Refresh that leads back into this group must not start another one.
    if (m_inRefresh)
        return;
    m_inRefresh = true;
    const uint32_t now = Uptime();
    // With a timer, only a pending flag makes a request refresh. Without one, age decides, and the
    // unsigned difference survives a clock wrap: from 4294967290 to 10 is 16 ticks. A period of 0
    // refreshes again as soon as the clock has moved.
    const bool due = m_refreshPending ||
                     (m_timer == 0 &&
                      (!m_everRefreshed || static_cast<uint32_t>(now - m_lastRefresh) > m_lazyPeriod));
    if (due) {
        Refresh();
        m_refreshPending = false;
        // Read again after Refresh, so that the time it took does not count towards the period.
        m_lastRefresh = Uptime();
        m_everRefreshed = true;
    }
    m_inRefresh = false;
}

void IMelisGroup::Lock()
{
    if (m_mutex)
        m_mutex->Lock();
}

void IMelisGroup::Unlock()
{
    if (m_mutex)
        m_mutex->Unlock();
}

void IMelisGroup::SetRegInfo(const char* text)
{
    m_regInfo = text ? text : "";
}

void IMelisGroup::SetQueryContext(KX_QUERY_CONTEXT_T* ctx)
{
    m_ctx = ctx;
}

const IMelisGroup::var_t* IMelisGroup::FindVar(int column) const
{
    if (!m_vars)
        return nullptr;
    for (const var_t* v = m_vars; v->type != 0; ++v)
        if (v->column == column)
            return v;
    return nullptr;
}

int RefreshCallback(uint32_t, uint32_t, void* user)
{
    IMelisGroup* group = static_cast<IMelisGroup*>(user);
    // Module threads change a locking group's data under its lock, so the
    // periodic refresh takes it too.
    GroupLock lock(*group);
    group->Refresh();
    return 0;
}

// ---- scalar groups ---------------------------------------------------------------

IMelisScalarGroup::IMelisScalarGroup(const var_t* vars, int refresh, bool locking)
    : IMelisGroup(vars, refresh, locking)
{
}

int IMelisScalarGroup::GetCallback(KX_VARBIND_T* vb)
{
    GroupLock lock(*this);
    MaybeRefresh();
    const int off = GetIndexOffset();
    // With an offset of 9 the name must have 10 ids: ids[8] is the column and ids[9] the instance,
    // which must be 0.
    if (off < 1 || static_cast<int>(vb->oid.len) != off + 1 || vb->oid.ids[off] != 0) {
        KXVarBindSetType(vb, KX_ASN_NOSUCHINSTANCE);
        return 1;
    }
    const int type = detail::RecordType(GetQueryContext(), vb);
    KXVarBindSetType(vb, type);
    Get(static_cast<int>(vb->oid.ids[off - 1]), &vb->value);
    KXVarBindSetType(vb, type);
    detail::HidePassword(GetQueryContext(), vb);
    return 1;
}

int IMelisScalarGroup::GetNextCallback(KX_VARBIND_T* vb)
{
    GroupLock lock(*this);
    MaybeRefresh();
    const KX_QUERY_CONTEXT_T* ctx = GetQueryContext();
    const int off = GetIndexOffset();
    const bool before = ctx && ctx->before;
    // A name longer than the column's has already reached or passed instance 0, so nothing follows
    // unless ctx->before is set.
    if ((static_cast<int>(vb->oid.len) > off && !before) || !ctx || !ctx->regOid ||
        ctx->regOid->len == 0) {
        KXVarBindSetType(vb, KX_ASN_ENDOFMIBVIEW);
        return 1;
    }
    const uint32_t zero = 0;
    // Taken from the registered name, as the requested one may be too short to hold a column.
    const int column = static_cast<int>(ctx->regOid->ids[ctx->regOid->len - 1]);
    if (!KXObjidCopy(&vb->oid, ctx->regOid) || !KXObjidAppend(&vb->oid, &zero, 1)) {
        KXVarBindSetType(vb, KX_ASN_ENDOFMIBVIEW);
        return 1;
    }
    KXVarBindSetType(vb, detail::RecordType(ctx, vb));
    Get(column, &vb->value);
    KXVarBindSetType(vb, vb->value.type);
    detail::HidePassword(ctx, vb);
    return 1;
}

int IMelisScalarGroup::SetCallback(KX_VARBIND_T* vb, KX_SNMPERROR_T* err)
{
    GroupLock lock(*this);
    MaybeRefresh();
    const KX_QUERY_CONTEXT_T* ctx = GetQueryContext();
    const int off = GetIndexOffset();
    // Only the instance column.0 exists; nothing else is created.
    if (off < 1 || static_cast<int>(vb->oid.len) != off + 1 || vb->oid.ids[off] != 0) {
        err->status = KX_ERR_NOCREATION;
        return 1;
    }
    const int column = static_cast<int>(vb->oid.ids[off - 1]);
    err->status = KX_ERR_NOERROR;
    switch (ctx ? ctx->phase : KX_PHASE_NONE) {
    case KX_PHASE_RESERVE:
        err->status = Reserve(column, &vb->value);
        break;
    case KX_PHASE_CONSISTENT:
        if (!Consistent(column, &vb->value))
            err->status = KX_ERR_INCONSISTENTVALUE;
        break;
    case KX_PHASE_COMMIT:
        // A successful commit makes the next MaybeRefresh reload the data, even when a timer runs
        // or the period has not passed.
        if (Commit(column, &vb->value))
            SetRefreshPending();
        else
            err->status = KX_ERR_COMMITFAILED;
        break;
    case KX_PHASE_UNDO:
        if (!Undo(column, &vb->value))
            err->status = KX_ERR_UNDOFAILED;
        break;
    default:
        err->status = KX_ERR_GENERR;
        break;
    }
    return 1;
}

} // namespace melis
