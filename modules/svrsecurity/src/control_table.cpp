// The control and parameter tables, the intrusion reports that reach a
// control row, and the data-control switches of its events.
#include "tables.h"

#include "detector.h"

#include <pordel/ctrlrow.h>
#include <varnex/events.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

namespace security {

CSecurityControlTable* g_control_table = nullptr;
CSecurityLogTable* g_log_table = nullptr;
CSecurityDetectorTable* g_detector_table = nullptr;
CSecurityParamTable* g_param_table = nullptr;

namespace {

// Get, Assign, Consistent and Commit switch on the number in the first field, so a column added or
// renumbered here has to change there too. Columns 7 and 9 are read-only: Assign has no case for
// them, and 9 follows from what is written to 8.
const var_t kControlVars[] = {
    {1, KX_ASN_INTEGER, KX_ACCESS_NOT_ACCESSIBLE, 1, INT32_MAX},
    {2, KX_ASN_INTEGER, KX_ACCESS_READ_CREATE, 1, 6},
    {3, KX_ASN_OBJID, KX_ACCESS_READ_CREATE, 0, 0},
    {4, KX_ASN_INTEGER, KX_ACCESS_READ_CREATE, 1, 2},
    {5, KX_ASN_OCTETSTRING, KX_ACCESS_READ_CREATE, 0, 127},
    {6, KX_ASN_OCTETSTRING, KX_ACCESS_READ_CREATE, 0, 255},
    {7, KX_ASN_TIMETICKS, KX_ACCESS_READ_ONLY, 0, 0},
    {8, KX_ASN_INTEGER, KX_ACCESS_READ_CREATE, 0, 65535},
    {9, KX_ASN_INTEGER, KX_ACCESS_READ_ONLY, 0, 65535},
    {10, KX_ASN_INTEGER, KX_ACCESS_READ_CREATE, 0, 65535},
    {11, KX_ASN_INTEGER, KX_ACCESS_READ_CREATE, 0, 65535},
    {12, KX_ASN_INTEGER, KX_ACCESS_READ_CREATE, 0, 65535},
    {13, KX_ASN_INTEGER, KX_ACCESS_READ_CREATE, 1, 3},
    {14, KX_ASN_INTEGER, KX_ACCESS_READ_CREATE, 0, 65535},
    {0, 0, 0, 0, 0},
};

const var_t kParamVars[] = {
    {1, KX_ASN_INTEGER, KX_ACCESS_NOT_ACCESSIBLE, 1, 65535},
    {2, KX_ASN_INTEGER, KX_ACCESS_READ_CREATE, 1, 65535},
    {3, KX_ASN_OCTETSTRING, KX_ACCESS_READ_CREATE, 0, 1024},
    {4, KX_ASN_OCTETSTRING, KX_ACCESS_READ_CREATE, 0, 1024},
    {5, KX_ASN_INTEGER, KX_ACCESS_READ_CREATE, 0, INT32_MAX},
    {6, KX_ASN_INTEGER, KX_ACCESS_READ_CREATE, 0, INT32_MAX},
    {7, KX_ASN_INTEGER, KX_ACCESS_READ_CREATE, 0, INT32_MAX},
    {0, 0, 0, 0, 0},
};

// The object identifier of ifIndex in the interfaces table; with the interface number appended it
// makes a data source, so interface 2 gives 1.3.6.1.2.1.2.2.1.1.2, eleven numbers long.
const uint32_t kIfIndexPrefix[] = {1, 3, 6, 1, 2, 1, 2, 2, 1, 1};

// Starts at 1 and only counts up, so two rows that use the same index one after the other still
// differ in their serial.
std::atomic<uint64_t> g_nextSerial{1};

std::string Text(const KX_ASNVALUE_T* v)
{
    if (!v->v.os.data || v->v.os.len == 0)
        return std::string();
    return std::string(reinterpret_cast<const char*>(v->v.os.data), v->v.os.len);
}

void PutText(KX_ASNVALUE_T* v, const std::string& s)
{
    KXOctetStringSetN(&v->v.os, s.data(), static_cast<int>(s.size()));
}

// Events named by a saved row exist only once the replay has activated
// rmonc's rows, so they are checked only after start-up.
bool EventUsable(int32_t index)
{
    if (index == 0)
        return true;
    if (index < 0)
        return false;
    return !KXMasterBooted() || KXEventVerify(index);
}

// ---- queued data-control switches ----

std::mutex g_switchMutex;
// Switches wait here in the order they came, guarded by g_switchMutex. For one control the last
// entry wins: on followed by off leaves it off.
std::vector<std::pair<uint32_t, bool>> g_switches;
bool g_switchScheduled = false;
uint32_t g_switchTimer = 0;

int ApplySwitches(uint32_t, uint32_t, void*)
{
    std::vector<std::pair<uint32_t, bool>> todo;
    {
        // The batch is taken and the flag cleared in one locked step, so a switch queued from now
        // on schedules a new timer. The lock is released before SetDataControl, which may wait for
        // a monitor's task.
        std::lock_guard<std::mutex> g(g_switchMutex);
        todo.swap(g_switches);
        g_switchScheduled = false;
        g_switchTimer = 0;
    }
    for (auto& [index, on] : todo)
        if (g_control_table)
            if (CSecurityControlRow* row = g_control_table->Row(index))
                row->SetDataControl(on);
    return -1;
}

}  // namespace

// Callable from an event handler: it only notes the switch, and ApplySwitches carries it out from
// a timer. Just the call that finds no timer scheduled adds one; three calls before the timer runs
// make three entries and one timer.
void QueueDataControl(uint32_t control, bool on)
{
    bool schedule;
    {
        std::lock_guard<std::mutex> g(g_switchMutex);
        g_switches.emplace_back(control, on);
        schedule = !g_switchScheduled;
        g_switchScheduled = true;
    }
    if (!schedule)
        return;
    // entered with no lock of ours held: the core may be busy on its thread
    const uint32_t id = KXTimerAdd(ApplySwitches, 1, nullptr);
    std::lock_guard<std::mutex> g(g_switchMutex);
    // With no timer nothing would empty the queue, and a flag left set would keep later calls from
    // scheduling one. So both are reset and the waiting switches are lost.
    if (id == 0) {
        g_switchScheduled = false;
        g_switches.clear();
        KXLog(2, "svrsecurity: a data-control switch could not be scheduled");
    } else if (g_switchScheduled && g_switchTimer == 0) {
        // If ApplySwitches ran before this lock was taken, it has cleared the flag, and the id of
        // the finished timer is not kept.
        g_switchTimer = id;
    }
}

void CancelQueuedDataControl()
{
    uint32_t id;
    {
        std::lock_guard<std::mutex> g(g_switchMutex);
        id = g_switchTimer;
        g_switchTimer = 0;
        g_switchScheduled = false;
        g_switches.clear();
    }
    if (id)
        KXTimerRemove(id);
}

// Hands each finding to the control row it was made for. The serial guards against reuse of an
// index: a report for control 3 with serial 7 is dropped if control 3 has been deleted and made
// again with serial 12. Callers release their mutex first, as the events pulsed here can lead back
// into the detectors.
void RaiseIntrusions(const std::vector<Intrusion>& found)
{
    for (const Intrusion& i : found) {
        CSecurityControlRow* row = g_control_table ? g_control_table->Row(i.control) : nullptr;
        // a handler of an earlier report may have stopped or replaced the row
        if (row && row->Serial() == i.serial && row->IsActiveRow())
            row->AddNewDataRow(i.message.c_str(), i.detector);
    }
}

void Create()
{
    if (!g_control_table)
        g_control_table = new CSecurityControlTable();
    if (!g_log_table)
        g_log_table = new CSecurityLogTable();
    if (!g_detector_table)
        g_detector_table = new CSecurityDetectorTable();
    if (!g_param_table)
        g_param_table = new CSecurityParamTable();
    if (!g_detector_manager)
        g_detector_manager = new CDetectorManager();
}

// The control table goes first because the destructor of a control row still needs the others: it
// leaves its detectors through the manager, reads the parameter rows and clears its log rows. The
// queued switches are cancelled after that, so one queued while the rows were going is dropped
// too.
void Destroy()
{
    if (g_control_table) {
        g_control_table->Predestruct();
        delete g_control_table;
        g_control_table = nullptr;
    }
    CancelQueuedDataControl();
    delete g_log_table;
    g_log_table = nullptr;
    delete g_param_table;
    g_param_table = nullptr;
    delete g_detector_table;
    g_detector_table = nullptr;
    delete g_detector_manager;
    g_detector_manager = nullptr;
}

// ---- control table ----------------------------------------------------------------------

CSecurityControlTable::CSecurityControlTable() : IMelisBasicControlTable(kControlVars, 2, 0, 0, false) {}

melis::IMelisRow* CSecurityControlTable::CreateRow()
{
    return new CSecurityControlRow();
}

CSecurityControlRow* CSecurityControlTable::Row(uint32_t index) const
{
    if (index == 0)
        return nullptr;
    return dynamic_cast<CSecurityControlRow*>(FindRow(index));
}

CSecurityControlRow::CSecurityControlRow() : m_serial(g_nextSerial++)
{
    KXObjidInit(&m_dataSource);
    if (KX_NETIF_IF_T* nif = KXNetifGetDefaultIf()) {
        KXObjidSet(&m_dataSource, kIfIndexPrefix, 10);
        const uint32_t ifIndex = nif->ifIndex;
        KXObjidAppend(&m_dataSource, &ifIndex, 1);
    } else {
        KXObjidSetStr(&m_dataSource, ".0.0");
    }
}

CSecurityControlRow::~CSecurityControlRow()
{
    // The order matters: OnDeactivate reads each parameter row to learn which detector to leave.
    // With those rows removed first, the detector would keep an instance that points to this
    // deleted row.
    if (m_active)
        OnDeactivate();
    DeregisterHandlers();
    const uint32_t index = GetIndex();
    if (index != 0 && g_param_table)
        while (g_param_table->RemoveRowWithPrefix(index)) {
        }
    if (index != 0)
        RemoveLogRows();
}

void CSecurityControlRow::Get(int column, KX_ASNVALUE_T* v) const
{
    switch (column) {
    case 1: v->v.i = static_cast<int32_t>(GetIndex()); break;
    case 3: v->v.oid = m_dataSource; break;
    case 4: v->v.i = m_dataControl ? 1 : 2; break;
    case 5: PutText(v, m_owner); break;
    case 6: PutText(v, m_description); break;
    case 7: v->v.u = m_activated; break;
    case 8: v->v.i = m_bucketsRequested; break;
    case 9: v->v.i = m_bucketsGranted; break;
    case 10: v->v.i = m_onEvent; break;
    case 11: v->v.i = m_offEvent; break;
    case 12: v->v.i = m_event; break;
    case 13: v->v.i = m_eventStatus; break;
    case 14: v->v.i = m_paramCount; break;
    default: break;
    }
}

bool CSecurityControlRow::Assign(int column, const KX_ASNVALUE_T* v)
{
    switch (column) {
    case 3: KXObjidCopy(&m_dataSource, &v->v.oid); break;
    // switched at commit, so a failed request never starts or stops detectors
    case 4: m_dataControl = v->v.i == 1; break;
    case 5: m_owner = Text(v); break;
    case 6: m_description = Text(v); break;
    // A request of 100 is granted in full, and 65535 is the most granted. AddNewDataRow goes by
    // the grant, not by the request.
    case 8:
        m_bucketsRequested = v->v.i;
        m_bucketsGranted = v->v.i < 65536 ? v->v.i : 65535;
        break;
    case 10: m_onEvent = v->v.i; break;
    case 11: m_offEvent = v->v.i; break;
    case 12: m_event = v->v.i; break;
    case 13: m_eventStatus = v->v.i; break;
    case 14: m_paramCount = v->v.i; break;
    default: break;
    }
    return true;
}

// An active row takes only the data-control flag, the owner and the description. The event numbers
// and the parameter count were used at activation to register handlers and detectors, and
// OnDeactivate walks the same count again to undo that.
bool CSecurityControlRow::Consistent(int column, const KX_ASNVALUE_T* v) const
{
    if (m_active)
        return column == 4 || column == 5 || column == 6;
    switch (column) {
    case 3: return DataSourceAccepted(&v->v.oid);
    case 10:
    case 11:
    case 12: return EventUsable(v->v.i);
    default: return true;
    }
}

bool CSecurityControlRow::Commit(int column, const KX_ASNVALUE_T* v)
{
    if (column == 3)
        NoteUnmonitoredDataSource("svrsecurity", int(GetIndex()), &v->v.oid);
    else if (column == 14)
        SetupParamTable();
    else if (column == 4)
        SyncDetectors();
    return true;
}

bool CSecurityControlRow::Undo(int column, const KX_ASNVALUE_T* old)
{
    // The old value goes in first because the steps below work from it. Say the count went from 2
    // to 5: after the commit m_paramRows is 5, so going back to 2 remakes the rows. Without a
    // commit m_paramRows is still 2 and nothing is touched.
    if (!Assign(column, old))
        return false;
    if (column == 4)
        SyncDetectors();
    // the rows are made again only when this request's commit remade them:
    // an undo after reserve alone keeps the rows and their values
    else if (column == 14 && m_paramRows != m_paramCount)
        SetupParamTable();
    return true;
}

void CSecurityControlRow::SetDataControl(bool on)
{
    m_dataControl = on;
    SyncDetectors();
}

// Brings the detectors in line with the flag, and does nothing when they already are or while the
// row is inactive. A row activated with the flag off has its detectors running, so writing off
// again stops them, while writing on finds nothing to change.
void CSecurityControlRow::SyncDetectors()
{
    if (!m_active || !g_detector_manager || m_detectorsOn == m_dataControl)
        return;
    m_detectorsOn = m_dataControl;
    if (m_detectorsOn)
        g_detector_manager->Activate(this);
    else
        g_detector_manager->Deactivate(this);
}

bool CSecurityControlRow::IsReady() const
{
    // a saved row may name an interface that is not monitored at this start
    if (m_paramCount < 1 || DataSourceWaits(&m_dataSource))
        return false;
    for (int k = 1; k <= m_paramCount; ++k) {
        CSecurityParamRow* p = g_param_table ? g_param_table->Row(GetIndex(), uint32_t(k)) : nullptr;
        if (p && p->detector == 0)
            return false;
    }
    return true;
}

void CSecurityControlRow::SetupParamTable()
{
    if (!g_param_table)
        return;
    const uint32_t index = GetIndex();
    while (g_param_table->RemoveRowWithPrefix(index)) {
    }
    m_paramRows = m_paramCount;
    for (int k = 1; k <= m_paramCount; ++k) {
        auto* row = new CSecurityParamRow();
        if (!g_param_table->AddRow(row, index, uint32_t(k)))
            delete row;
    }
}

bool CSecurityControlRow::OnActivate()
{
    m_activated = KXGetSysUpTime();
    m_active = true;
    // The handlers get the index and not the row's address, so a switch that is applied after the
    // row is gone finds no row instead of using freed memory.
    const uintptr_t token = GetIndex();
    if (m_onEvent != 0)
        m_onHandler = KXEventRegister(m_onEvent, OnTurnOnHandler, reinterpret_cast<void*>(token));
    if (m_offEvent != 0)
        m_offHandler = KXEventRegister(m_offEvent, OnTurnOffHandler, reinterpret_cast<void*>(token));
    if (!g_detector_manager)
        return true;
    // Register must come before Activate, which only moves instances that are already registered.
    for (int k = 1; k <= m_paramCount; ++k) {
        CSecurityParamRow* p = g_param_table ? g_param_table->Row(GetIndex(), uint32_t(k)) : nullptr;
        if (p && p->detector != 0)
            g_detector_manager->Register(this, uint32_t(p->detector), p);
    }
    // the detectors start whatever the data-control flag holds; the flag
    // and the events switch them afterwards
    g_detector_manager->Activate(this);
    m_detectorsOn = true;
    return true;
}

// Undoes OnActivate and is also called from the destructor. The handlers go first, so the row's
// events queue no further switches; clearing m_active then makes SyncDetectors ignore those
// already queued.
void CSecurityControlRow::OnDeactivate()
{
    DeregisterHandlers();
    m_active = false;
    m_detectorsOn = false;
    if (g_detector_manager) {
        // Deactivate has to come first: it stops a detector when its last active instance leaves,
        // which Deregister does only when no client at all is left.
        g_detector_manager->Deactivate(this);
        for (int k = 1; k <= m_paramCount; ++k) {
            CSecurityParamRow* p = g_param_table ? g_param_table->Row(GetIndex(), uint32_t(k)) : nullptr;
            if (p && p->detector != 0)
                g_detector_manager->Deregister(this, uint32_t(p->detector));
        }
    }
    RemoveLogRows();
}

void CSecurityControlRow::DeregisterHandlers()
{
    if (m_onHandler)
        KXEventDeregister(m_onHandler);
    if (m_offHandler)
        KXEventDeregister(m_offHandler);
    // Cleared so that the destructor, which calls this again after OnDeactivate, does not
    // deregister a handler twice.
    m_onHandler = m_offHandler = 0;
}

void CSecurityControlRow::RemoveLogRows()
{
    if (g_log_table) {
        melis::GroupLock lock(*g_log_table);
        const uint32_t index = GetIndex();
        while (g_log_table->RemoveRowWithPrefix(index)) {
        }
    }
    m_logCount = 0;
    m_nextLog = 1;
}

int CSecurityControlRow::GetDataSourceIndex() const
{
    return m_dataSource.len == 11 ? static_cast<int>(m_dataSource.ids[10]) : 0;
}

void CSecurityControlRow::AddNewDataRow(const char* message, uint32_t detector)
{
    if (!g_log_table)
        return;
    const uint32_t index = GetIndex();
    KX_VARBINDLIST_T vbl;
    KXVarBindListInit(&vbl);
    // Status 2 keeps the event quiet. Status 1 allows one pulse and is turned into 2 below, while
    // status 3 pulses for each new entry.
    bool pulse = m_event > 0 && m_eventStatus != 2;
    {
        melis::GroupLock lock(*g_log_table);
        // At the limit a row of this control makes room before the new one is added; with a grant
        // of 50 this begins after the 50th entry. A grant of 0 skips the check.
        if (m_bucketsGranted != 0 && uint32_t(m_bucketsGranted) <= m_logCount) {
            const uint32_t prefix[] = {index};
            auto it = g_log_table->FindRowIt(prefix, 1, true);
            if (it != g_log_table->end())
                g_log_table->RemoveThisRow(*it);
        }
        auto* row = new CSecurityLogRow(message, time(nullptr));
        const uint32_t n = GetNextDataIndex();
        if (!g_log_table->AddRow(row, index, n, detector)) {
            delete row;
            return;
        }
        ++m_logCount;
        if (pulse) {
            // The variables are collected while the lock still holds the new row in place. If
            // either one cannot be added, the entry stays in the log and only the event is left
            // out.
            melis::IMelisRow* d = g_detector_table ? g_detector_table->FindRow(detector) : nullptr;
            pulse = d && d->AppendVbl(&vbl, 2, 0) && row->AppendVbl(&vbl, 2, 3, 0);
        }
    }
    if (!pulse) {
        KXVarBindListFree(&vbl);
        return;
    }
    // Written before the pulse, and from the pulse on only locals are used, because a handler of
    // the event may delete this row.
    if (m_eventStatus == 1)
        m_eventStatus = 2;
    KX_OBJID_T trap, enterprise;
    KXObjidInit(&trap);
    KXObjidInit(&enterprise);
    // The trap identifier is the enterprise followed by 0 and the specific number 24, so the three
    // values have to change together.
    KXObjidSetStr(&trap, ".1.3.6.1.4.1.1977.0.24");
    KXObjidSetStr(&enterprise, ".1.3.6.1.4.1.1977");
    KXEventPulse(m_event, &trap, &enterprise, 24, &vbl, nullptr);
    KXVarBindListFree(&vbl);
}

// The event may be the very one AddNewDataRow is pulsing, so the detectors are not switched within
// the handler but later from the timer.
void CSecurityControlRow::OnTurnOnHandler(int, void* user, void*)
{
    QueueDataControl(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(user)), true);
}

void CSecurityControlRow::OnTurnOffHandler(int, void* user, void*)
{
    QueueDataControl(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(user)), false);
}

// ---- parameter table ---------------------------------------------------------------------

CSecurityParamTable::CSecurityParamTable() : IMelisTable(kParamVars, 2, 0, false, true, 0, 0) {}

bool CSecurityParamTable::ValidIndex(const uint32_t* ids, int count) const
{
    // A SET on a row the count column did not make answers noCreation.
    return count == 2 && ids[0] != 0 && ids[1] != 0 && FindRow(ids, count) != nullptr;
}

CSecurityParamRow* CSecurityParamTable::Row(uint32_t control, uint32_t k) const
{
    if (control == 0 || k == 0)
        return nullptr;
    return dynamic_cast<CSecurityParamRow*>(FindRow(control, k));
}

void CSecurityParamRow::Get(int column, KX_ASNVALUE_T* v) const
{
    switch (column) {
    case 1: {
        const uint32_t* x = GetVIndex();
        v->v.i = x && GetIndexLen() >= 2 ? static_cast<int32_t>(x[1]) : 0;
        break;
    }
    case 2: v->v.i = detector; break;
    case 3: PutText(v, paramA); break;
    case 4: PutText(v, paramB); break;
    case 5: v->v.i = param1; break;
    case 6: v->v.i = param2; break;
    case 7: v->v.i = param3; break;
    default: break;
    }
}

int CSecurityParamRow::Reserve(int column, const KX_ASNVALUE_T* v)
{
    // Parameter A names the log-in monitor's log: never one of the agent's
    // own files. The follower judges each open again.
    if (column == 3 && v->type == KX_ASN_OCTETSTRING) {
        const std::string path = Text(v);
        if (!path.empty() && KXIsAgentPath(path.c_str())) {
            const uint32_t* x = GetVIndex();
            KXLog(2, "svrsecurity: Parameter row %u.%u refused: %s leads to one of the agent's own files",
                  x && GetIndexLen() >= 2 ? x[0] : 0u, x && GetIndexLen() >= 2 ? x[1] : 0u, path.c_str());
            return KX_ERR_WRONGVALUE;
        }
    }
    return melis::IMelisRow::Reserve(column, v);
}

bool CSecurityParamRow::Assign(int column, const KX_ASNVALUE_T* v)
{
    switch (column) {
    case 2: detector = v->v.i; break;
    case 3: paramA = Text(v); break;
    case 4: paramB = Text(v); break;
    case 5: param1 = v->v.i; break;
    case 6: param2 = v->v.i; break;
    case 7: param3 = v->v.i; break;
    default: break;
    }
    return true;
}

bool CSecurityParamRow::Consistent(int column, const KX_ASNVALUE_T* v) const
{
    const uint32_t* x = GetVIndex();
    // Parameters can change only while their control row exists and is inactive, because
    // registration copies them into the detector's instance and a later change would not reach it.
    CSecurityControlRow* c = x && g_control_table ? g_control_table->Row(x[0]) : nullptr;
    if (!c || c->IsActiveRow())
        return false;
    if (column == 2)
        return v->v.i != 0 && g_detector_table && g_detector_table->FindRow(uint32_t(v->v.i)) != nullptr;
    return true;
}

}  // namespace security
