/*
 * Moves table rows through the SNMP row status states and removes rows that stay inactive too
 * long. The table passes its status column to the row's CheckStatus, CommitStatus and UndoStatus;
 * other columns go to the plain table code, after which the row works out its state again. Reserve
 * has to come first in a request, because it saves the status that Undo goes back to. A row left
 * inactive gets a timer, whose callback takes it out of the table under the group lock.
 */
#include <melis/control.h>

#include "state.h"

#include <algorithm>
#include <cstdint>

namespace melis {

// Shared by the rows of all control tables; 0 means that inactive rows get no timer. Each table
// constructor that finds the setting writes it again.
uint32_t timeoutinterval = 0;

namespace {

bool IsActive(int status)
{
    return status == RS_ACTIVE;
}

IMelisControlRow* AsControlRow(IMelisRow* row)
{
    return dynamic_cast<IMelisControlRow*>(row);
}

} // namespace

// ---- control rows ---------------------------------------------------------------------

IMelisControlRow::IMelisControlRow() : IMelisRow(0) {}

IMelisControlRow::~IMelisControlRow()
{
    // A pending timer holds a pointer to this row, so it has to go before the row does.
    RemoveTimer();
}

bool IMelisControlRow::Consistent(int, const KX_ASNVALUE_T*) const
{
    return !IsActive(m_status);
}

void IMelisControlRow::OnRemoval()
{
    // A row can be taken out while still active, so what OnActivate started is ended here.
    if (IsActive(m_status))
        OnDeactivate();
}

bool IMelisControlRow::IsBusy() const
{
    return false;
}

void IMelisControlRow::OnDestroyed(bool) {}

IMelisControlTable* IMelisControlRow::ControlTable() const
{
    return dynamic_cast<IMelisControlTable*>(GetTable());
}

int IMelisControlRow::GetStatus() const
{
    // Readiness can change without a commit, so the two inactive states are worked out afresh on a
    // read. m_guard keeps the stored state still while UpdateStatus is setting it.
    if ((m_status == RS_NOTINSERVICE || m_status == RS_NOTREADY) && !m_guard)
        m_status = IsReady() ? RS_NOTINSERVICE : RS_NOTREADY;
    return m_status;
}

bool IMelisControlRow::Activate()
{
    // Set before the hook runs, so that OnActivate already finds the row active.
    m_status = RS_ACTIVE;
    if (!OnActivate()) {
        m_status = RS_NOTREADY;
        return false;
    }
    // An active row is never removed for being idle.
    RemoveTimer();
    return true;
}

void IMelisControlRow::Deactivate()
{
    if (!IsActive(m_status))
        return;
    OnDeactivate();
    m_status = IsReady() ? RS_NOTINSERVICE : RS_NOTREADY;
}

int IMelisControlRow::ReserveStatus(int value)
{
    // notReady is a state the agent reports, not one a manager may ask for. Whether another value
    // fits the row's present state is left to CheckStatus.
    return value == RS_NOTREADY ? KX_ERR_WRONGVALUE : KX_ERR_NOERROR;
}

// Decides from the stored status and changes nothing. Status 0 stands for a row that has no status
// yet: createAndWait passes there, createAndGo needs IsReady as well, and both fail on a row that
// is, say, notInService. Leaving the active state and destroying both need a row that is not busy.
bool IMelisControlRow::CheckStatus(int value) const
{
    const int current = m_status;
    switch (value) {
    case RS_ACTIVE:
        return current == RS_ACTIVE || IsReady();
    case RS_NOTINSERVICE:
        if (current == RS_ACTIVE)
            return !IsBusy();
        return current == RS_NOTINSERVICE || IsReady();
    case RS_CREATEANDGO:
        return current == 0 && IsReady();
    case RS_CREATEANDWAIT:
        return current == 0;
    case RS_DESTROY:
        return !IsBusy();
    default:
        return false;
    }
}

bool IMelisControlRow::CommitStatus(int value)
{
    switch (value) {
    case RS_ACTIVE:
        if (IsActive(m_status))
            return true;
        m_status = RS_ACTIVE;
        if (OnActivate())
            return true;
        m_status = RS_NOTINSERVICE;
        return false;
    case RS_NOTINSERVICE:
        if (IsActive(m_status))
            OnDeactivate();
        // A request for notInService on a row that is not ready ends in notReady and still
        // succeeds.
        m_status = IsReady() ? RS_NOTINSERVICE : RS_NOTREADY;
        return true;
    case RS_CREATEANDGO:
        m_status = RS_ACTIVE;
        if (OnActivate())
            return true;
        m_status = 0;
        return false;
    case RS_CREATEANDWAIT:
        m_status = IsReady() ? RS_NOTINSERVICE : RS_NOTREADY;
        return true;
    case RS_DESTROY:
        if (IMelisTable* table = GetTable()) {
            // The row stops now; the table keeps it until the request is
            // over, and an undo activates it again.
            if (IsActive(m_status)) {
                OnDeactivate();
                m_status = IsReady() ? RS_NOTINSERVICE : RS_NOTREADY;
            }
            table->SetDestroyPending();
            // Tells Undo that OnDestroyed(true) has run and has to be answered with
            // OnDestroyed(false).
            m_destroyed = true;
            OnDestroyed(true);
            return true;
        }
        return false;
    default:
        return false;
    }
}

// Goes back to the status saved by Reserve. For example, destroying an active row has left it
// notInService or notReady, so the saved active status makes OnActivate run again. If that hook
// fails, the row stays inactive with an idle timer and the undo reports failure.
bool IMelisControlRow::UndoStatus()
{
    if (!m_undoSaved)
        return true;
    // Cleared first, so that several status bindings in one request restore the row once.
    m_undoSaved = false;
    const int old = m_undoStatus;
    if (m_status == old)
        return true;
    if (IsActive(old)) {
        m_status = RS_ACTIVE;
        if (OnActivate()) {
            RemoveTimer();
            return true;
        }
        m_status = IsReady() ? RS_NOTINSERVICE : RS_NOTREADY;
        StartTimer();
        return false;
    }
    if (IsActive(m_status))
        OnDeactivate();
    m_status = old;
    // The commit that activated the row stopped its idle timer.
    if (old != 0)
        StartTimer();
    return true;
}

// Brings state and timer into line after a commit. Filling in the last missing column can turn
// notReady into notInService, but it does not activate the row.
void IMelisControlRow::UpdateStatus(IMelisControlTable*)
{
    m_guard = true;
    if (IsActive(m_status)) {
        RemoveTimer();
    } else {
        m_status = IsReady() ? RS_NOTINSERVICE : RS_NOTREADY;
        StartTimer();
    }
    m_guard = false;
}

bool IMelisControlRow::RemoveFromTable()
{
    IMelisTable* table = GetTable();
    return table && table->RemoveThisRow(this);
}

void IMelisControlRow::RemoveTimer()
{
    if (m_timer != 0) {
        KXTimerRemove(m_timer);
        m_timer = 0;
    }
}

// A running timer is not restarted: an inactive row goes one time-out after
// the first commit that left it inactive.
void IMelisControlRow::StartTimer()
{
    if (timeoutinterval != 0 && m_timer == 0 && GetTable())
        m_timer = KXTimerAddDebug(TimeoutCallback, timeoutinterval, this, "COMPONENT", "controlrow", 327);
}

// Writes the columns first and the status last, so that a reader taking the lines in order has the
// row's values before it is made active. An inactive row gets no status line.
void IMelisControlRow::SaveState(FILE* out) const
{
    const IMelisControlTable* table = ControlTable();
    if (!table || !out)
        return;
    const int status = table->GetStatusColumn();
    if (const IMelisGroup::var_t* vars = table->GetVars()) {
        for (const IMelisGroup::var_t* v = vars; v->type != 0; ++v) {
            if (v->access == KX_ACCESS_READ_CREATE && v->column != status && v->column != 0)
                WriteState(out, v->column, v->type);
        }
    }
    if (IsActive(m_status)) {
        const std::string text = detail::InstanceText(table->GetRegInfo(), status, GetVIndex(), GetIndexLen());
        std::fprintf(out, "%s i 1\n", text.c_str());
    }
}

int TimeoutCallback(uint32_t, uint32_t, void* user)
{
    IMelisControlRow* row = static_cast<IMelisControlRow*>(user);
    // The timer ends with this call.
    row->m_timer = 0;
    IMelisTable* table = row->GetTable();
    if (!table)
        return -1;
    // Taken before the status is read, so that a thread holding the table's lock cannot activate
    // the row between the test and the removal.
    GroupLock lock(*table);
    // A row activated since the timer started stays.
    if (!IsActive(row->m_status))
        row->RemoveFromTable();
    return -1;
}

// ---- control tables ----------------------------------------------------------------------

IMelisControlTable::IMelisControlTable(const var_t* vars, int indexLen, int statusColumn, int storageColumn,
                                       int refresh, bool locking)
    : IMelisTable(vars, indexLen, refresh, locking, true, 0, storageColumn), m_statusColumn(statusColumn)
{
    unsigned seconds = 0;
    if (KXGetIniUnsigned("ControlRowTimeout", &seconds)) {
        // The product is formed in 64 bits and cannot wrap: 30 seconds give 3000 ticks, while
        // 42949673 give 4294967300, which is above UINT32_MAX and turns the time-out off.
        const uint64_t ticks = static_cast<uint64_t>(seconds) * 100;
        // A time-out too long for the timer is as good as none.
        timeoutinterval = ticks > UINT32_MAX ? 0 : static_cast<uint32_t>(ticks);
    }
}

void IMelisControlTable::SaveState(FILE* out)
{
    for (const IMelisRow* row : static_cast<const IMelisTable&>(*this)) {
        const IMelisControlRow* cr = dynamic_cast<const IMelisControlRow*>(row);
        if (cr && cr->GetStorageType() != ST_VOLATILE)
            cr->SaveState(out);
    }
}

void IMelisControlTable::Get(IMelisRow* row, int column, KX_ASNVALUE_T* value) const
{
    if (column != m_statusColumn) {
        IMelisTable::Get(row, column, value);
        return;
    }
    IMelisControlRow* cr = AsControlRow(row);
    if (cr && value->type == KX_ASN_INTEGER)
        value->v.i = cr->GetStatus();
}

int IMelisControlTable::Reserve(IMelisRow* row, int column, const KX_ASNVALUE_T* value)
{
    if (column != m_statusColumn)
        return IMelisTable::Reserve(row, column, value);
    IMelisControlRow* cr = AsControlRow(row);
    if (!cr || value->type != KX_ASN_INTEGER)
        return KX_ERR_GENERR;
    const KX_QUERY_CONTEXT_T* ctx = GetQueryContext();
    const uint64_t request = ctx ? ctx->requestId : 0;
    // Saved once per request: a second status binding finds the same request id and leaves the
    // first saved value, so an undo reaches the state from before the request. Without a query
    // context the id is 0.
    if (!cr->m_undoSaved || cr->m_undoRequest != request) {
        cr->m_undoSaved = true;
        cr->m_undoRequest = request;
        cr->m_undoStatus = cr->m_status;
    }
    // active or notInService names an existing row; a row this request made
    // did not exist before it (RFC 2579)
    if ((value->v.i == RS_ACTIVE || value->v.i == RS_NOTINSERVICE) && CreatedByRequest(row))
        return KX_ERR_INCONSISTENTVALUE;
    return cr->ReserveStatus(value->v.i);
}

bool IMelisControlTable::Consistent(IMelisRow* row, int column, const KX_ASNVALUE_T* value) const
{
    if (column != m_statusColumn)
        return IMelisTable::Consistent(row, column, value);
    const IMelisControlRow* cr = AsControlRow(row);
    return cr && value->type == KX_ASN_INTEGER && cr->CheckStatus(value->v.i);
}

bool IMelisControlTable::Commit(IMelisRow* row, int column, const KX_ASNVALUE_T* value)
{
    IMelisControlRow* cr = AsControlRow(row);
    if (column != m_statusColumn) {
        const bool ok = IMelisTable::Commit(row, column, value);
        if (cr)
            cr->UpdateStatus(this);
        return ok;
    }
    if (!cr || value->type != KX_ASN_INTEGER)
        return false;
    const bool ok = cr->CommitStatus(value->v.i);
    // A destroyed row only waits for its removal; UpdateStatus would start an idle timer for it.
    if (value->v.i != RS_DESTROY)
        cr->UpdateStatus(this);
    return ok;
}

bool IMelisControlTable::Undo(IMelisRow* row, int column, const KX_ASNVALUE_T* old)
{
    if (column != m_statusColumn)
        return IMelisTable::Undo(row, column, old);
    IMelisControlRow* cr = AsControlRow(row);
    if (!cr)
        return false;
    const KX_QUERY_CONTEXT_T* ctx = GetQueryContext();
    bool ok = true;
    // A status saved by an earlier request must not be restored, so the ids have to match.
    if (cr->m_undoSaved && cr->m_undoRequest == (ctx ? ctx->requestId : 0))
        ok = cr->UndoStatus();
    if (cr->m_destroyed) {
        cr->m_destroyed = false;
        cr->OnDestroyed(false);
    }
    return ok;
}

// ---- one-integer index ----------------------------------------------------------------------

IMelisBasicControlTable::IMelisBasicControlTable(const var_t* vars, int statusColumn, int storageColumn,
                                                 int refresh, bool locking)
    : IMelisControlTable(vars, 1, statusColumn, storageColumn, refresh, locking)
{
}

bool IMelisBasicControlTable::ValidIndex(const uint32_t* ids, int count) const
{
    if (count != 1 || !ids || ids[0] == 0)
        return false;
    // An index column declared with bounds (1..65535 for most) limits what
    // SET may create, as the MIB says.
    const var_t* index = FindVar(1);
    // Bounds count only with a positive maximum: with 1..65535, index 65535 is valid and 65536 is
    // not. std::max lifts a minimum below 1 to 1, since a negative one would become a huge number
    // in the unsigned cast.
    if (index && index->type == KX_ASN_INTEGER &&
        (index->access == KX_ACCESS_NOT_ACCESSIBLE || index->access == KX_ACCESS_NOTIFY) && index->maximum > 0)
        return ids[0] >= static_cast<uint32_t>(std::max(index->minimum, 1)) &&
               ids[0] <= static_cast<uint32_t>(index->maximum);
    return true;
}

void IMelisBasicControlRow::SetIndexLen(int) {}

int IMelisBasicControlRow::GetIndexLen() const
{
    return 1;
}

uint32_t* IMelisBasicControlRow::GetVIndex() const
{
    return &m_vindex;
}

} // namespace melis
