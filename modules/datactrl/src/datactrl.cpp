// The data control table: rows, their switching on events, chains and the
// queue that moves handler calls onto the core thread.
#include "datactrl.h"
#include "row_authority.h"

#include <kx/configurator.h>
#include <mav/mav.h>
#include <pordel/ctrltable.h>
#include <varnex/events.h>

#include <climits>
#include <cstring>
#include <deque>
#include <mutex>

namespace {

// The values are the column numbers used in m_vars and in Init's configurator, so the order is
// fixed and new columns go at the end.
enum {
    COL_INDEX = 1,
    COL_OBJECT,
    COL_ONEVENT,
    COL_OFFEVENT,
    COL_DELAY,
    COL_NEXT,
    COL_LASTCHANGE,
    COL_CHANGECOUNT,
    COL_OWNER,
    COL_STATUS,
    COL_FILTER,
    COL_FILTERMODE
};

constexpr int kMaxWalkSteps = 65535;
// queued actions beyond this are dropped: a pulse storm cannot eat memory
constexpr size_t kMaxQueued = 10000;

// An action a handler queued for the core thread.
struct Pending {
    // Index and serial are kept instead of a row pointer, because the row may be deleted before
    // the queue is drained.
    int index;
    uint64_t serial;
    int action;
    // Tells a null list from an empty one: in filter mode 2 ActOnce does nothing for the first but
    // sets the bare object for the second.
    bool hasBinds;
    // A copy of the event's bindings, owned by the queue entry and freed by DrainQueue or
    // ClearQueue.
    KX_VARBINDLIST_T binds;
};

// Guards the queue and the two flags below; it is not held while an action runs.
std::mutex g_queueMutex;
std::deque<Pending> g_queue;
// True from the moment a drain timer is wanted until the queue is taken, so a burst of events adds
// one timer, not one for each event.
bool g_drainPending = false;
// Limits the warning about dropped actions to one until DrainQueue next empties the queue.
bool g_dropLogged = false;

// >0 while this thread (the core thread) runs an action of this module
thread_local int t_acting = 0;

// Handler user data: the row's index and the serial of its activation, so
// a call that arrives after the row went away is recognised and dropped.
void* EncodeUser(int index, uint64_t serial)
{
    // The low 16 bits hold the index, which the table limits to 65535, and the bits above hold the
    // serial. Index 5 with serial 7 gives 7 * 65536 + 5 = 458757, which DecodeUser splits back
    // into 5 and 7.
    return reinterpret_cast<void*>(static_cast<uintptr_t>((serial << 16) | (uint64_t(index) & 0xFFFF)));
}

void DecodeUser(void* user, int* index, uint64_t* serial)
{
    const uint64_t v = reinterpret_cast<uintptr_t>(user);
    *index = int(v & 0xFFFF);
    *serial = v >> 16;
}

// Counts activations over all rows. It is raised before use, so no activation has serial 0, the
// value OnDeactivate leaves in a row.
uint64_t g_serial = 0;

int DrainTimer(uint32_t, uint32_t, void*)
{
    // The timer may fire after the group is gone; the queued binding copies still have to be freed
    // then.
    if (CDataCtrl::m_this)
        CDataCtrl::m_this->DrainQueue();
    else
        CDataCtrl::ClearQueue();
    return -1;
}

// Acts on the row named by the user data if it is still the activation
// that registered the handler.
void ActNow(void* user, int action, const KX_VARBINDLIST_T* binds)
{
    int index;
    uint64_t serial;
    DecodeUser(user, &index, &serial);
    // The row is looked up afresh, and a row deleted and made again under the same index fails the
    // serial test, since each activation gets a new one.
    CDataCtrlRow* row = CDataCtrl::m_this ? CDataCtrl::m_this->Row(index) : nullptr;
    if (!row || row->Serial() != serial || !row->IsActive())
        return;
    // Counted rather than flagged, because a SET made by this action can raise an event that leads
    // back here through Enqueue.
    ++t_acting;
    row->SetDataControl(action, binds);
    --t_acting;
}

void Enqueue(void* user, int action, const KX_VARBINDLIST_T* binds)
{
    // An event raised by an action of this module on the same thread is acted on at once, inside
    // the SET that raised it. Calls from elsewhere are queued for the drain timer.
    if (t_acting > 0) {
        ActNow(user, action, binds);
        return;
    }
    Pending p;
    DecodeUser(user, &p.index, &p.serial);
    p.action = action;
    // The caller's list is copied, as the action runs only after this handler has returned.
    p.hasBinds = binds != nullptr;
    KXVarBindListInit(&p.binds);
    if (binds && binds->count > 0)
        KXVarBindListCopy(&p.binds, binds);
    bool addTimer = false;
    bool dropped = false;
    {
        std::lock_guard<std::mutex> lock(g_queueMutex);
        if (g_queue.size() >= kMaxQueued) {
            // Only the first drop after a drain asks for the log line, which is written once the
            // lock is released.
            dropped = !g_dropLogged;
            g_dropLogged = true;
            // A dropped entry never reaches the queue, so its copy is freed here.
            KXVarBindListFree(&p.binds);
        } else {
            // The entry's binding list now belongs to the queue; p must not free it.
            g_queue.push_back(p);
            if (!g_drainPending) {
                g_drainPending = true;
                addTimer = true;
            }
        }
    }
    if (dropped)
        KXLog(2, "[DATACTRL] too many event actions waiting; further ones are dropped until the queue drains");
    // the timer is added with no lock of this module held
    if (addTimer && !KXTimerAddDebug(DrainTimer, 1, nullptr, "COMPONENT", "datactrlqueue", 1)) {
        std::lock_guard<std::mutex> lock(g_queueMutex);
        // The entry stays queued, and clearing the flag lets the next event try for a timer again.
        g_drainPending = false;
    }
}

bool UnderSnmpFramework(const KX_OBJID_T& o)
{
    // An identifier such as 1.3.6.1.6.3.16.1 falls under this prefix; 1.3.6.1.4.1.1977 differs at
    // the fifth number and does not. The length test keeps shorter identifiers from being compared
    // beyond their end.
    static const uint32_t kPrefix[] = {1, 3, 6, 1, 6, 3};
    return o.len >= 6 && std::memcmp(o.ids, kPrefix, sizeof kPrefix) == 0;
}

}  // namespace

// ---- records ---------------------------------------------------------------------------

CDataCtrl* CDataCtrl::m_this = nullptr;

// The column is given once and used twice, as the text of the sub-identifier and as the entry's
// user pointer, so the two cannot drift apart.
#define DC_VAR(col, type, access, lo, hi, llo, lhi, set)                                                     \
    {(char*)".1." #col, type, access, lo, hi, llo, lhi, CDataCtrl::GetProc, CDataCtrl::GetNextProc, set, \
     (void*)(intptr_t)col}

// Init registers these entries with a count of 12, which has to follow the size of the array. The
// index column alone has no set procedure; writes to the two read-only columns are answered by
// SetCtrlVar.
KX_MIBVAR_T CDataCtrl::m_vars[12] = {
    DC_VAR(1, KX_ASN_INTEGER, KX_ACCESS_NOTIFY, 1, 65535, 0, 0, nullptr),
    DC_VAR(2, KX_ASN_OBJID, KX_ACCESS_READ_CREATE, 0, 0, 0, 0, CDataCtrl::SetProc),
    DC_VAR(3, KX_ASN_INTEGER, KX_ACCESS_READ_CREATE, 0, 0, 0, 0, CDataCtrl::SetProc),
    DC_VAR(4, KX_ASN_INTEGER, KX_ACCESS_READ_CREATE, 0, 0, 0, 0, CDataCtrl::SetProc),
    DC_VAR(5, KX_ASN_TIMETICKS, KX_ACCESS_READ_CREATE, 0, 0, 0, 0, CDataCtrl::SetProc),
    DC_VAR(6, KX_ASN_INTEGER, KX_ACCESS_READ_CREATE, 0, 65535, 0, 0, CDataCtrl::SetProc),
    DC_VAR(7, KX_ASN_TIMETICKS, KX_ACCESS_READ_ONLY, 0, 0, 0, 0, CDataCtrl::SetProc),
    DC_VAR(8, KX_ASN_COUNTER32, KX_ACCESS_READ_ONLY, 0, 0, 0, 0, CDataCtrl::SetProc),
    DC_VAR(9, KX_ASN_OCTETSTRING, KX_ACCESS_READ_CREATE, 0, 0, 1, 127, CDataCtrl::SetProc),
    DC_VAR(10, KX_ASN_INTEGER, KX_ACCESS_READ_CREATE, 1, 6, 0, 0, CDataCtrl::SetProc),
    DC_VAR(11, KX_ASN_OCTETSTRING, KX_ACCESS_READ_CREATE, 0, 0, 0, 1023, CDataCtrl::SetProc),
    DC_VAR(12, KX_ASN_INTEGER, KX_ACCESS_READ_CREATE, 1, 2, 0, 0, CDataCtrl::SetProc),
};

// ---- rows ---------------------------------------------------------------------------------

CCtrlRow* CDataCtrlRow::New(int index)
{
    return new CDataCtrlRow(index);
}

CDataCtrlRow::CDataCtrlRow(int index) : CCtrlRow(index, CTRLROW_ROWSTATUS)
{
    KXObjidInit(&m_object);
    KXObjidInit(&m_objectBeingSet);
    // Gives both forms of the filter a state that matches the empty text, so that a filter mode
    // set before any filter has something to be tested against.
    TakeFilter(std::string());
}

CDataCtrlRow::~CDataCtrlRow()
{
    rowauthority::Forget("datactrl", uint32_t(m_index));
    // The timer and both event handlers can lead back to this row and have to be gone before its
    // memory is. After OnDeactivate all three are 0 and the tests skip them.
    StopChainTimer();
    if (m_onHandler)
        KXEventDeregister(m_onHandler);
    if (m_offHandler)
        KXEventDeregister(m_offHandler);
    mavFree(m_compiled);
}

void CDataCtrlRow::TakeFilter(const std::string& text)
{
    // Both readings of the text are renewed together, whatever the mode, so m_compiled, m_parsed
    // and m_filter describe the same text. m_compiled becomes null when the text is no valid
    // expression; IsReady and SetCtrlVar test for that.
    mav_pattern* p = mavCompile(text.data(), int(text.size()), 1, nullptr, nullptr);
    mavFree(m_compiled);
    m_compiled = p;
    m_parsedOk = dcfilter::ParseFilter(text, &m_parsed);
    m_filter = text;
}

bool CDataCtrlRow::IsReady() const
{
    // One event cannot switch both on and off. An event of 0 means none, so a row without events
    // is ready too and can act as a later link of a chain.
    if (m_onEvent != 0 && m_onEvent == m_offEvent)
        return false;
    if (m_onEvent != 0 && !KXEventVerify(m_onEvent))
        return false;
    if (m_offEvent != 0 && !KXEventVerify(m_offEvent))
        return false;
    if (!m_filter.empty()) {
        // Only the form that the current mode uses has to be valid; an empty filter passes in
        // either mode.
        if (m_filterMode == 1 && !m_compiled)
            return false;
        if (m_filterMode == 2 && !m_parsedOk)
            return false;
    }
    return true;
}

void CDataCtrlRow::OnActivate()
{
    m_lastChange = 0;
    m_changeCount = 0;
    // The new serial has to be in place before the handlers are registered, since it travels in
    // their user data and ActNow compares it with m_serial.
    m_serial = ++g_serial;
    void* user = EncodeUser(m_index, m_serial);
    if (m_onEvent)
        m_onHandler = KXEventRegisterV(m_onEvent, TurnOnProc, user);
    if (m_offEvent)
        m_offHandler = KXEventRegisterV(m_offEvent, TurnOffProc, user);
}

void CDataCtrlRow::OnDeactivate()
{
    // A delayed step of the chain ends with the activation that started it.
    StopChainTimer();
    if (m_onHandler)
        KXEventDeregister(m_onHandler);
    if (m_offHandler)
        KXEventDeregister(m_offHandler);
    m_onHandler = 0;
    m_offHandler = 0;
    // calls still on their way to the old activation are dropped
    m_serial = 0;
    m_lastChange = 0;
    m_changeCount = 0;
}

void CDataCtrlRow::TurnOnProc(int, void* user, void*, const KX_VARBINDLIST_T* binds)
{
    // 1 means on and 2 means off; the same number goes through the queue and is written to the
    // object as it is.
    Enqueue(user, 1, binds);
}

void CDataCtrlRow::TurnOffProc(int, void* user, void*, const KX_VARBINDLIST_T* binds)
{
    Enqueue(user, 2, binds);
}

void CDataCtrlRow::SetDataControl(int action, const KX_VARBINDLIST_T* binds)
{
    CDataCtrl* group = CDataCtrl::m_this;
    CDataCtrlRow* row = this;
    // a chain is at most as long as the table; the bound only guards the stack
    for (int hops = 0; row && row->IsActive() && hops <= 65536; ++hops) {
        // Only the first row of a chain sees the event's bindings. Later rows get null, so one of
        // them with a filter in mode 2 sets nothing, though its change count and time still move.
        row->ActOnce(action, hops == 0 ? binds : nullptr);
        if (row->m_next == 0 || !group)
            break;
        CDataCtrlRow* next = group->Row(row->m_next);
        // A next entry that does not exist ends the chain quietly, and so does an inactive one,
        // through the loop condition.
        if (!next)
            break;
        // The delay belongs to the row just acted on and lies between it and its successor. The
        // rest of the chain is then up to TimerProc, so the loop has to stop or the successor
        // would act twice.
        if (row->m_delay != 0) {
            row->StartChainTimer(action);
            break;
        }
        row = next;
    }
}

void CDataCtrlRow::ActOnce(int action, const KX_VARBINDLIST_T* binds)
{
    // Recorded before the SET and whatever its outcome: these columns count the times the row was
    // triggered, not the successful writes.
    m_lastChange = KXGetSysUpTime();
    ++m_changeCount;
    if (m_filter.empty()) {
        SetMibObject(m_object, action);
    } else if (m_filterMode == 1) {
        WalkInstances(action);
    } else if (binds) {
        std::vector<uint32_t> ids;
        // varbind counts from 1. With a filter of binding 2 and an event that carries one binding,
        // ids stays empty and the object is set without anything appended.
        if (m_parsedOk && m_parsed.varbind >= 1 && m_parsed.varbind <= binds->count) {
            const KX_OBJID_T& b = binds->list[m_parsed.varbind - 1].oid;
            ids = dcfilter::ExtractIds(m_parsed, b.ids, int(b.len));
        }
        KX_OBJID_T target;
        KXObjidCopy(&target, &m_object);
        // The extracted numbers go behind the object's own identifier. If they cannot be appended,
        // nothing is set, rather than a wrong instance.
        if (ids.empty() || KXObjidAppend(&target, ids.data(), int(ids.size())))
            SetMibObject(target, action);
    }
}

void CDataCtrlRow::WalkInstances(int action)
{
    // An empty object has no last sub-identifier to replace, and the index n - 1 below would be
    // out of range.
    if (m_object.len == 0 || !m_compiled)
        return;
    const int n = int(m_object.len);
    KX_VARBIND_T vb;
    KXVarBindInit(&vb);
    KXObjidCopy(&vb.oid, &m_object);
    // The last sub-identifier of the object only marks the place of the instance. An object ending
    // in .5.1 starts the walk at .5.0, and get-next then yields the instances after 0 in turn.
    vb.oid.ids[n - 1] = 0;
    for (int step = 0; step < kMaxWalkSteps; ++step) {
        // The walk ends on leaving the column: at an identifier of another length or one that
        // differs before its last number.
        if (!KXMibGetNext(&vb) || vb.oid.len != m_object.len ||
            (n > 1 && KXObjidCompareN(&vb.oid, &m_object, n - 1) != 0))
            break;
        char text[16];
        // The expression sees the instance as decimal text, so instance 42 is matched as "42".
        const int len = snprintf(text, sizeof text, "%i", int(vb.oid.ids[n - 1]));
        if (!mavMatch(m_compiled, text, len, 1, nullptr, nullptr))
            continue;
        // The SET works on a copy, so the walk goes on from the position get-next reached.
        KX_OBJID_T instance;
        KXObjidCopy(&instance, &vb.oid);
        // A failed SET ends the walk, except on the very first instance visited.
        if (!SetMibObject(instance, action) && step > 0)
            break;
    }
    KXVarBindFree(&vb);
}

bool CDataCtrlRow::SetMibObject(const KX_OBJID_T& oid, int action)
{
    char text[1408];
    KXObjidSprintf(text, &oid);
    KXLog(5, "[DATACTRL] Setting object %s %s", text, action == 1 ? "on" : "off");
    // a set of this very object by this row is already under way further up
    if (m_objectBeingSet.len != 0 && KXObjidCompare(&oid, &m_objectBeingSet) == 0)
        return false;
    // Marks the object for the time of the SET. If the SET raises an event that brings this row
    // back to the same object, the test above ends the recursion; the mark is cleared after the
    // SET, whether it worked or not.
    KXObjidCopy(&m_objectBeingSet, &oid);
    KX_VARBIND_T vb;
    KXVarBindInit(&vb);
    KXObjidCopy(&vb.oid, &oid);
    KXVarBindSetInt(&vb, KX_ASN_INTEGER, action);
    KX_SNMPERROR_T err{};
    // with the rights of the row's requesters, not the module's
    int rc;
    {
        rowauthority::Scope rights(m_authority);
        rc = KXMibSet(&vb, &err);
    }
    KXVarBindFree(&vb);
    KXObjidInit(&m_objectBeingSet);
    // Both the return code and the error status have to be clear; WalkInstances relies on this
    // result to stop.
    return rc == 0 && err.status == 0;
}

void CDataCtrlRow::StartChainTimer(int action)
{
    // a timer still pending is replaced, never left to fire on its own
    StopChainTimer();
    // Delays above the signed 32-bit range are cut to its top: 3000000000 becomes 2147483647.
    const uint32_t period = m_delay > uint32_t(INT32_MAX) ? uint32_t(INT32_MAX) : m_delay;
    // Kept in the row, because the timer's user data carries only the row pointer.
    m_timerAction = action;
    m_timer = KXTimerAddDebug(TimerProc, period, this, "COMPONENT", "datactrlrow", 274);
}

void CDataCtrlRow::StopChainTimer()
{
    if (m_timer)
        KXTimerRemove(m_timer);
    m_timer = 0;
}

int CDataCtrlRow::TimerProc(uint32_t, uint32_t, void* user)
{
    auto* row = static_cast<CDataCtrlRow*>(user);
    if (!row)
        return -1;
    // The timer has fired, so its id is forgotten before the chain goes on; StopChainTimer must
    // not remove it later.
    row->m_timer = 0;
    // The next row is looked up when the timer fires, not when it was started, so one deleted or
    // deactivated during the delay is passed over and the chain ends.
    CDataCtrlRow* next = CDataCtrl::m_this ? CDataCtrl::m_this->Row(row->m_next) : nullptr;
    if (next && next->IsActive()) {
        // Marks the thread as acting, as ActNow does, so that events raised by the chain are
        // handled at once instead of being queued.
        ++t_acting;
        // the chain carries on with the action that started it
        next->SetDataControl(row->m_timerAction, nullptr);
        --t_acting;
    }
    return -1;
}

bool CDataCtrlRow::TestForCycle() const
{
    const CDataCtrl* group = CDataCtrl::m_this;
    // Follows the next entries from this row's own. With 1 to 2 and 2 to 3 in place, setting row
    // 3's next to 1 visits 1 and 2 and comes back to 3: a cycle.
    int index = m_next;
    for (int hops = 0; index != 0; ++hops) {
        // The hop limit catches a loop further on that does not pass through this row, which the
        // index test alone would follow for ever.
        if (index == m_index || hops > 65536)
            return true;
        const CDataCtrlRow* row = group ? group->Row(index) : nullptr;
        // A missing row ends the chain, so a next entry may name a row that is yet to be created.
        if (!row)
            return false;
        index = row->m_next;
    }
    return false;
}

int CDataCtrlRow::GetCtrlVar(KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx) const
{
    switch (CMibGroup::Column(ctx)) {
    case COL_INDEX:
        return GetBaseCtrlVar(vb, CTRLROW_INDEX) ? 1 : 0;
    case COL_OBJECT:
        KXVarBindSetObjid(vb, &m_object);
        return 1;
    case COL_ONEVENT:
        KXVarBindSetInt(vb, KX_ASN_INTEGER, m_onEvent);
        return 1;
    case COL_OFFEVENT:
        KXVarBindSetInt(vb, KX_ASN_INTEGER, m_offEvent);
        return 1;
    case COL_DELAY:
        // Time ticks and the counter use the full unsigned 32 bits, hence the unsigned setter here
        // and in the two cases below.
        KXVarBindSetUInt(vb, KX_ASN_TIMETICKS, m_delay);
        return 1;
    case COL_NEXT:
        KXVarBindSetInt(vb, KX_ASN_INTEGER, m_next);
        return 1;
    case COL_LASTCHANGE:
        KXVarBindSetUInt(vb, KX_ASN_TIMETICKS, m_lastChange);
        return 1;
    case COL_CHANGECOUNT:
        KXVarBindSetUInt(vb, KX_ASN_COUNTER32, m_changeCount);
        return 1;
    case COL_OWNER:
        return GetBaseCtrlVar(vb, CTRLROW_OWNER) ? 1 : 0;
    case COL_STATUS:
        return GetBaseCtrlVar(vb, CTRLROW_STATUS) ? 1 : 0;
    case COL_FILTER:
        KXVarBindSetOctets(vb, KX_ASN_OCTETSTRING, m_filter.data(), int(m_filter.size()));
        return 1;
    case COL_FILTERMODE:
        KXVarBindSetInt(vb, KX_ASN_INTEGER, m_filterMode);
        return 1;
    default:
        return 0;
    }
}

int CDataCtrlRow::SetCtrlVar(KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx, KX_SNMPERROR_T* err)
{
    err->status = 0;
    const int col = CMibGroup::Column(ctx);
    const int phase = ctx->phase;
    const bool undo = phase == KX_PHASE_UNDO;

    // Whoever makes or changes the row bounds what its SETs may do from then on.
    if (phase == KX_PHASE_RESERVE)
        rowauthority::NoteRequester("datactrl", uint32_t(m_index), &m_authority);
    switch (col) {
    case COL_OWNER:
        return SetBaseCtrlVar(vb, ctx, CTRLROW_OWNER, err) ? 1 : 0;
    case COL_STATUS:
        return SetBaseCtrlVar(vb, ctx, CTRLROW_STATUS, err) ? 1 : 0;
    case COL_LASTCHANGE:
    case COL_CHANGECOUNT:
        // An undo must not report an error of its own; the same holds for the type test below.
        if (!undo)
            err->status = KX_ERR_NOTWRITABLE;
        return 1;
    case COL_OBJECT:
    case COL_ONEVENT:
    case COL_OFFEVENT:
    case COL_DELAY:
    case COL_NEXT:
    case COL_FILTER:
    case COL_FILTERMODE:
        break;
    default:
        err->status = KX_ERR_GENERR;
        return 0;
    }

    const int wanted = col == COL_OBJECT ? KX_ASN_OBJID
                       : col == COL_FILTER ? KX_ASN_OCTETSTRING
                       : col == COL_DELAY  ? KX_ASN_TIMETICKS
                                           : KX_ASN_INTEGER;
    // The type is settled before the value is read, as every case below picks one member of the
    // value by column.
    if (vb->value.type != wanted) {
        if (!undo)
            err->status = KX_ERR_WRONGTYPE;
        return 1;
    }
    // Undo is handled before the test for an active row, so the old values go back even if this
    // request has activated it. They are restored without checks, having been accepted before.
    if (undo) {
        // the value the column had before the request
        switch (col) {
        case COL_OBJECT: KXObjidCopy(&m_object, &vb->value.v.oid); break;
        case COL_ONEVENT: m_onEvent = vb->value.v.i; break;
        case COL_OFFEVENT: m_offEvent = vb->value.v.i; break;
        case COL_DELAY: m_delay = vb->value.v.u; break;
        case COL_NEXT: m_next = vb->value.v.i; break;
        case COL_FILTER:
            TakeFilter(std::string(reinterpret_cast<const char*>(vb->value.v.os.data ? vb->value.v.os.data
                                                                                   : (const unsigned char*)""),
                                   vb->value.v.os.len));
            break;
        case COL_FILTERMODE: m_filterMode = vb->value.v.i; break;
        }
        return 1;
    }
    // Activation happens at commit, so an earlier binding of this request
    // may have activated the row by the time this one commits.
    if (IsActive()) {
        err->status = KX_ERR_INCONSISTENTVALUE;
        return 1;
    }
    if (phase == KX_PHASE_CONSISTENT) {
        // The reserve phase has already stored the new m_next, so the test sees the chain as it
        // would become. An error here leads to the undo above.
        if (col == COL_NEXT && TestForCycle())
            err->status = KX_ERR_INCONSISTENTVALUE;
        return 1;
    }
    // These columns take their value in the reserve phase, so the later phases have nothing left
    // to store.
    if (phase != KX_PHASE_RESERVE)
        return 1;

    switch (col) {
    case COL_OBJECT:
        // the SNMP framework MIBs stay out of reach of the agent's own writes
        if (UnderSnmpFramework(vb->value.v.oid)) {
            err->status = KX_ERR_WRONGVALUE;
            return 1;
        }
        KXObjidCopy(&m_object, &vb->value.v.oid);
        break;
    case COL_ONEVENT:
        m_onEvent = vb->value.v.i;
        break;
    case COL_OFFEVENT:
        m_offEvent = vb->value.v.i;
        break;
    case COL_DELAY:
        m_delay = vb->value.v.u;
        break;
    case COL_NEXT:
        // The shortest cycle is turned down at once; longer ones wait for the consistency phase,
        // when the other columns of the request are stored.
        if (vb->value.v.i == m_index) {
            err->status = KX_ERR_WRONGVALUE;
            return 1;
        }
        m_next = vb->value.v.i;
        break;
    case COL_FILTER: {
        const std::string text(reinterpret_cast<const char*>(vb->value.v.os.data ? vb->value.v.os.data
                                                                                : (const unsigned char*)""),
                               vb->value.v.os.len);
        // The text is judged by the mode held at this moment, and the mode below by the filter
        // held then. When a request sets both, the one stored first is therefore tested against
        // the old value of the other.
        if (m_filterMode == 1) {
            mav_pattern* p = mavCompile(text.data(), int(text.size()), 1, nullptr, nullptr);
            const bool ok = p != nullptr;
            // This compile is only a test; TakeFilter compiles again once the text is accepted, so
            // a refused text leaves the old filter in place.
            mavFree(p);
            if (!ok) {
                err->status = KX_ERR_WRONGVALUE;
                return 1;
            }
        } else if (!dcfilter::ParseFilter(text, nullptr)) {
            err->status = KX_ERR_WRONGVALUE;
            return 1;
        }
        TakeFilter(text);
        break;
    }
    case COL_FILTERMODE: {
        const int mode = vb->value.v.i;
        // A mode is accepted only if the present filter can be read that way.
        if ((mode == 1 && !m_compiled) || (mode == 2 && !m_parsedOk) || (mode != 1 && mode != 2)) {
            err->status = KX_ERR_WRONGVALUE;
            return 1;
        }
        m_filterMode = mode;
        break;
    }
    }
    return 1;
}

// ---- group ---------------------------------------------------------------------------------

CDataCtrl::CDataCtrl() : CCtrlGroup(CDataCtrlRow::New)
{
    m_this = this;
}

CDataCtrl::~CDataCtrl()
{
    // rows go first: their handlers and timers leave with them
    m_table->Clear();
    // Follows the clearing of the table, as the rows use the "datactrl" configurator's name when
    // they go.
    delete m_config;
    m_config = nullptr;
    if (m_handle > 0)
        KXMibModuleDeregister(m_handle);
    m_handle = 0;
    // From here on the table procedures answer 0 and a drain timer that still fires only clears
    // the queue.
    m_this = nullptr;
    ClearQueue();
}

bool CDataCtrl::Init()
{
    m_handle = KXMibModuleRegister_cpp(".1.3.6.1.4.1.1977.1.4", m_vars, 12, nullptr, "datactrl", "Data Control Table");
    if (m_handle <= 0)
        return false;
    using tessaro::IConfigurator;
    // 10 and 9 are the status and owner columns. The last change and the change count are not
    // added below: each activation starts them at 0 again, so there is nothing to save.
    m_config = IConfigurator::Create("datactrl", "datactrl control table", ".1.3.6.1.4.1.1977.1.4.1",
                                     IConfigurator::ROW_STATUS, 10, 9);
    // Without a configurator the table still works, but SaveState writes nothing.
    if (m_config) {
        m_config->AddString(2, "object", "Data control object");
        m_config->AddInteger(3, "onevent", "Turn on event");
        m_config->AddInteger(4, "offevent", "Turn off event");
        m_config->AddTimeTicks(5, "delay", "Delay until triggering next entry");
        m_config->AddInteger(6, "next", "Next entry in chain");
        m_config->AddString(11, "filter", "Instance filter");
        m_config->AddInteger(12, "filtermode", "Instance filter mode");
        m_config->AddEnum(12, 1, "regex");
        m_config->AddEnum(12, 2, "varbindOID");
        m_config->Commit();
    }
    return true;
}

void CDataCtrl::SaveState(FILE* out)
{
    if (m_config && out)
        m_config->Save(out);
}

CDataCtrlRow* CDataCtrl::Row(int index) const
{
    // Indexes start at 1; 0 is what a row without a successor holds in its next entry.
    return index >= 1 ? static_cast<CDataCtrlRow*>(m_table->FindRow(index)) : nullptr;
}

void CDataCtrl::DrainQueue()
{
    std::deque<Pending> work;
    {
        std::lock_guard<std::mutex> lock(g_queueMutex);
        // The queue is taken whole and worked through without the lock, so handlers on other
        // threads are not held up by the SETs. With the flag cleared, an event arriving meanwhile
        // adds a new timer.
        work.swap(g_queue);
        g_drainPending = false;
        g_dropLogged = false;
    }
    for (Pending& p : work) {
        // ActNow drops entries whose row has gone or been activated anew since; the binding copy
        // is freed either way.
        ActNow(EncodeUser(p.index, p.serial), p.action, p.hasBinds ? &p.binds : nullptr);
        KXVarBindListFree(&p.binds);
    }
}

void CDataCtrl::ClearQueue()
{
    // Frees what is waiting without acting on it.
    std::deque<Pending> work;
    {
        std::lock_guard<std::mutex> lock(g_queueMutex);
        work.swap(g_queue);
        g_drainPending = false;
    }
    for (Pending& p : work)
        KXVarBindListFree(&p.binds);
}

int CDataCtrl::GetProc(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx)
{
    // The entries of m_vars are static and can be called with no group present; 0 is the answer
    // then, here and in the two procedures below.
    return m_this ? m_this->m_table->Get(vb, ctx) : 0;
}

int CDataCtrl::GetNextProc(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx)
{
    return m_this ? m_this->m_table->GetNext(vb, ctx) : 0;
}

int CDataCtrl::SetProc(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx, KX_SNMPERROR_T* err)
{
    return m_this ? m_this->m_table->Set(vb, ctx, err) : 0;
}
