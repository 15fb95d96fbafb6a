/*
 * Implements the life of one control row: its status machine, its base columns, the snapshot that
 * undoes a failed SET, and an index-addressed data table. A SET arrives in phases: reserve takes
 * the snapshot, checks values and already stores the data source and owner; consistent tests
 * readiness; commit changes data control and status; undo puts the snapshot back. Status changes
 * pass through Activate and Deactivate, which run the hooks a derived row overrides. The data
 * source helpers decide whether an OID names a monitored interface, and GetData and GetNextData
 * answer from GetFirstDataIndex, GetTableSize and GetDataVar.
 */
#include <pordel/ctrlrow.h>
#include <pordel/mibgroup.h>

#include <cstring>

namespace {

// ifIndex instances: .1.3.6.1.2.1.2.2.1.1.N
const uint32_t kIfIndexPrefix[] = {1, 3, 6, 1, 2, 1, 2, 2, 1, 1};
// The ten prefix sub-identifiers plus the interface number, which is therefore found at ids[10].
constexpr uint32_t kIfIndexLength = 11;

KX_NETIF_IF_T* InterfaceInfo(uint32_t ifIndex)
{
    // The lookup takes an int, so a larger sub-identifier would turn negative in the cast; it
    // counts as an unknown interface instead.
    if (ifIndex > 0x7FFFFFFF)
        return nullptr;
    return KXNetifGetIfInfo((int)ifIndex);
}

bool IsUnsignedType(int t)
{
    return t == KX_ASN_COUNTER32 || t == KX_ASN_GAUGE32 || t == KX_ASN_TIMETICKS;
}

void SetUnsigned(KX_VARBIND_T* vb, int defaultType, uint32_t value)
{
    // An unsigned type already on the binding is kept, so a record registered as Gauge32 is
    // answered as Gauge32; the default applies only when the binding carries some other type.
    KXVarBindSetUInt(vb, IsUnsignedType(vb->value.type) ? vb->value.type : defaultType, value);
}

}  // namespace

CCtrlRow::CCtrlRow(int index, CTRLROW_STATUSTYPE_T kind) : m_index(index), m_statusType(kind)
{
    KXObjidInit(&m_dataSource);
    KX_NETIF_IF_T* nif = KXNetifGetDefaultIf();
    // With default interface 3 the row starts on .1.3.6.1.2.1.2.2.1.1.3. Without one it gets .0.0,
    // which IsIfIndexInstance rejects.
    if (nif) {
        KXObjidSet(&m_dataSource, kIfIndexPrefix, 10);
        KXObjidAppend(&m_dataSource, &nif->ifIndex, 1);
    } else {
        KXObjidSetStr(&m_dataSource, ".0.0");
    }
    KXOctetStringInit(&m_owner);
    KXOctetStringSet(&m_owner, "default owner");
    KXObjidInit(&m_saved.dataSource);
    KXOctetStringInit(&m_saved.owner);
}

CCtrlRow::~CCtrlRow()
{
    KXOctetStringFree(&m_owner);
    KXOctetStringFree(&m_saved.owner);
}

void CCtrlRow::SaveState(FILE*) {}

int CCtrlRow::GetDataVar(KX_VARBIND_T*, const KX_QUERY_CONTEXT_T*, intptr_t) const
{
    return 0;
}

int CCtrlRow::GetFirstDataIndex() const
{
    return 1;
}

int CCtrlRow::GetTableSize() const
{
    return 0;
}

void CCtrlRow::ProcessPkt(const KX_PACKET_T*, void*) {}

void CCtrlRow::FlushHistory() {}

void CCtrlRow::OnActivate()
{
    m_droppedFrames = 0;
}

void CCtrlRow::OnDeactivate()
{
    m_droppedFrames = 0;
}

void CCtrlRow::OnDataControlOn() {}

void CCtrlRow::OnDataControlOff() {}

bool CCtrlRow::IsReady() const
{
    // The base row is ready at once. A row that overrides this is held in status 3 by UpdateStatus
    // until its answer is true, and an active row whose answer turns false is deactivated.
    return true;
}

// ---- status --------------------------------------------------------------------

void CCtrlRow::Activate()
{
    // Status and creation time are set before the hooks, so these already see an active row.
    // Readiness is not tested here; the Commit that follows in the status setters does that
    // through UpdateStatus.
    m_status = 1;
    m_createTime = KXGetSysUpTime();
    OnActivate();
    if (m_dataControl == 1)
        OnDataControlOn();
}

void CCtrlRow::Deactivate()
{
    // An inactive RowStatus row rests at notInService (2), an EntryStatus row at underCreation
    // (3). The hooks run in the reverse order of Activate: data control goes off before
    // OnDeactivate.
    m_status = m_statusType == CTRLROW_ROWSTATUS ? 2 : 3;
    if (m_dataControl == 1)
        OnDataControlOff();
    OnDeactivate();
}

void CCtrlRow::UpdateStatus()
{
    // A RowStatus row moves between 2 and 3 as readiness changes but never becomes active by
    // itself. An EntryStatus row has no such middle state, so only the loss of readiness while
    // valid matters.
    if (m_statusType == CTRLROW_ROWSTATUS) {
        if (m_status == 3 && IsReady()) {
            m_status = 2;
        } else if (m_status == 2 && !IsReady()) {
            m_status = 3;
        } else if (m_status == 1 && !IsReady()) {
            Deactivate();
            // Deactivate has just left 2, which would claim that the row is ready.
            m_status = 3;
        }
    } else if (m_status == 1 && !IsReady()) {
        Deactivate();
    }
}

void CCtrlRow::Commit()
{
    // From here on the row counts as existing: SetRowStatus and SetEntryStatus refuse the create
    // values at reserve once m_committed is set.
    UpdateStatus();
    m_committed = true;
}

int CCtrlRow::SetRowStatus(int value, int phase)
{
    switch (phase) {
    case KX_PHASE_RESERVE:
        if (m_status != 1 && m_status != 2 && m_status != 3)
            return KX_ERR_GENERR;
        if (value == ROWSTATUS_ACTIVE || value == ROWSTATUS_NOTINSERVICE || value == ROWSTATUS_DESTROY)
            return 0;
        // A row made by this same request is not committed yet, so a create value passes for it
        // and fails for a row that existed before.
        if (value == ROWSTATUS_CREATEANDGO || value == ROWSTATUS_CREATEANDWAIT)
            return (IsActive() || m_committed) ? KX_ERR_INCONSISTENTVALUE : 0;
        return KX_ERR_WRONGVALUE;
    case KX_PHASE_CONSISTENT:
        // Readiness is tested here and not at reserve because by now every binding of the request
        // has stored its value. A createAndGo may thus come before the data source it depends on.
        // createAndWait is not tested, as it may leave the row notReady.
        if (m_status == 3 &&
            (value == ROWSTATUS_ACTIVE || value == ROWSTATUS_NOTINSERVICE || value == ROWSTATUS_CREATEANDGO) &&
            !IsReady())
            return KX_ERR_INCONSISTENTVALUE;
        return 0;
    case KX_PHASE_COMMIT:
        switch (value) {
        case ROWSTATUS_ACTIVE:
            if (!IsActive())
                Activate();
            Commit();
            break;
        case ROWSTATUS_NOTINSERVICE:
            if (IsActive())
                Deactivate();
            else
                m_status = 2;
            // Commit runs UpdateStatus, so a row that is not ready ends at 3 although 2 was asked
            // for.
            Commit();
            break;
        case ROWSTATUS_CREATEANDGO:
            Activate();
            Commit();
            break;
        case ROWSTATUS_CREATEANDWAIT:
            m_status = IsReady() ? 2 : 3;
            Commit();
            break;
        case ROWSTATUS_DESTROY:
            // Only a mark is set; the row does not delete itself and is not deactivated here, so
            // undo can still clear the mark.
            m_destroyPending = true;
            break;
        default:
            break;
        }
        return 0;
    default:
        return 0;
    }
}

int CCtrlRow::SetEntryStatus(int value, int phase)
{
    switch (phase) {
    case KX_PHASE_RESERVE:
        if (m_status != 1 && m_status != 3)
            return KX_ERR_GENERR;
        // createRequest is refused for a valid row and for one that has been committed before, so
        // it succeeds only on a row that is still new.
        if (value == ENTRYSTATUS_CREATEREQUEST) {
            if (m_status == 1)
                return KX_ERR_INCONSISTENTVALUE;
            return m_committed ? KX_ERR_INCONSISTENTVALUE : 0;
        }
        if (value == ENTRYSTATUS_VALID || value == ENTRYSTATUS_UNDERCREATION || value == ENTRYSTATUS_INVALID)
            return 0;
        return KX_ERR_WRONGVALUE;
    case KX_PHASE_CONSISTENT:
        if (m_status == 3 && value == ENTRYSTATUS_VALID && !IsReady())
            return KX_ERR_INCONSISTENTVALUE;
        return 0;
    case KX_PHASE_COMMIT:
        switch (value) {
        case ENTRYSTATUS_VALID:
            if (!IsActive())
                Activate();
            Commit();
            break;
        case ENTRYSTATUS_CREATEREQUEST:
            // Unlike createAndWait, this does not depend on IsReady: the row stays underCreation
            // until a later SET makes it valid.
            m_status = 3;
            Commit();
            break;
        case ENTRYSTATUS_UNDERCREATION:
            if (IsActive())
                Deactivate();
            else
                m_status = 3;
            Commit();
            break;
        case ENTRYSTATUS_INVALID:
            m_destroyPending = true;
            break;
        default:
            break;
        }
        return 0;
    default:
        return 0;
    }
}

// ---- undo ------------------------------------------------------------------------

void CCtrlRow::Remember(uint64_t requestId)
{
    // Only the first binding of a request takes the snapshot. A second one would save values that
    // an earlier binding has already changed at reserve, and undo would then restore those.
    if (Remembered(requestId))
        return;
    m_saved.requestId = requestId;
    m_saved.valid = true;
    m_saved.status = m_status;
    m_saved.committed = m_committed;
    m_saved.destroyPending = m_destroyPending;
    m_saved.dataControl = m_dataControl;
    m_saved.createTime = m_createTime;
    KXObjidCopy(&m_saved.dataSource, &m_dataSource);
    KXOctetStringCopy(&m_saved.owner, &m_owner);
}

void CCtrlRow::RestoreStatus()
{
    // Going through Activate or Deactivate lets the hooks undo their side of the change. Both also
    // write the status, and Activate a new creation time, so the saved fields must be copied back
    // after them.
    bool wasActive = m_saved.status == 1;
    if (IsActive() && !wasActive)
        Deactivate();
    else if (!IsActive() && wasActive)
        Activate();
    m_status = m_saved.status;
    m_createTime = m_saved.createTime;
    m_committed = m_saved.committed;
    m_destroyPending = m_saved.destroyPending;
}

void CCtrlRow::SetDataControl(int value)
{
    if (value == m_dataControl)
        return;
    // An inactive row only stores the value; Activate runs OnDataControlOn later if it is 1. An
    // unchanged value returns early, so the hooks never run twice for the same setting.
    m_dataControl = value;
    if (IsActive()) {
        if (value == 1)
            OnDataControlOn();
        else
            OnDataControlOff();
    }
}

// ---- base columns ------------------------------------------------------------------

bool CCtrlRow::GetBaseCtrlVar(KX_VARBIND_T* vb, CTRLROW_BASEVAR_T which) const
{
    switch (which) {
    case CTRLROW_INDEX:
        KXVarBindSetInt(vb, KX_ASN_INTEGER, m_index);
        return true;
    case CTRLROW_DATASOURCE:
        KXVarBindSetObjid(vb, &m_dataSource);
        return true;
    case CTRLROW_DATACONTROL:
        KXVarBindSetInt(vb, KX_ASN_INTEGER, m_dataControl);
        return true;
    case CTRLROW_CREATETIME:
        SetUnsigned(vb, KX_ASN_TIMETICKS, m_createTime);
        return true;
    case CTRLROW_DROPPEDFRAMES:
        SetUnsigned(vb, KX_ASN_COUNTER32, m_droppedFrames);
        return true;
    case CTRLROW_OWNER:
        KXVarBindSetOctets(vb, KX_ASN_OCTETSTRING, m_owner.data, (int)m_owner.len);
        return true;
    case CTRLROW_STATUS:
        // Reading the status brings it up to date with IsReady; rows are
        // never const objects, only seen through const callbacks.
        const_cast<CCtrlRow*>(this)->UpdateStatus();
        KXVarBindSetInt(vb, KX_ASN_INTEGER, m_status);
        return true;
    }
    return false;
}

bool CCtrlRow::SetBaseCtrlVar(KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx, CTRLROW_BASEVAR_T which,
                              KX_SNMPERROR_T* err)
{
    // The index, creation time and dropped frames cannot be set; false tells the caller that the
    // base did not handle the column.
    if (which == CTRLROW_INDEX || which == CTRLROW_CREATETIME || which == CTRLROW_DROPPEDFRAMES)
        return false;
    if (!vb || !ctx)
        return false;
    KX_SNMPERROR_T ignored{};
    if (!err)
        err = &ignored;
    err->status = 0;
    const int phase = ctx->phase;
    // This must come before the switch, since the data source and owner are overwritten at reserve
    // already.
    if (phase == KX_PHASE_RESERVE)
        Remember(ctx->requestId);
    const bool undo = phase == KX_PHASE_UNDO;
    const bool remembered = Remembered(ctx->requestId);
    const int type = vb->value.type;

    switch (which) {
    case CTRLROW_DATASOURCE:
        if (undo) {
            if (remembered)
                KXObjidCopy(&m_dataSource, &m_saved.dataSource);
            else if (type == KX_ASN_OBJID)
                KXObjidCopy(&m_dataSource, &vb->value.v.oid);
            return true;
        }
        if (type != KX_ASN_OBJID) {
            err->status = KX_ERR_WRONGTYPE;
        } else if (IsActive()) {
            // An earlier binding of this request may have activated the row
            // at commit after this value was taken at reserve.
            if (!(phase == KX_PHASE_COMMIT && KXObjidCompare(&m_dataSource, &vb->value.v.oid) == 0))
                err->status = KX_ERR_INCONSISTENTVALUE;
        } else {
            // Stored from reserve on, so that IsReady judges the new source in the consistent
            // phase. An active row keeps its source; it has to be deactivated first.
            KXObjidCopy(&m_dataSource, &vb->value.v.oid);
        }
        return true;

    case CTRLROW_DATACONTROL:
        if (undo) {
            if (remembered)
                SetDataControl(m_saved.dataControl);
            return true;
        }
        if (type != KX_ASN_INTEGER) {
            err->status = KX_ERR_WRONGTYPE;
            return true;
        }
        // The range is checked at reserve, but the value is applied only at commit because
        // SetDataControl may run hooks.
        if (phase == KX_PHASE_RESERVE && vb->value.v.i != 1 && vb->value.v.i != 2)
            err->status = KX_ERR_WRONGVALUE;
        else if (phase == KX_PHASE_COMMIT && (vb->value.v.i == 1 || vb->value.v.i == 2))
            SetDataControl(vb->value.v.i);
        return true;

    case CTRLROW_OWNER:
        if (undo) {
            if (remembered)
                KXOctetStringCopy(&m_owner, &m_saved.owner);
            else if (type == KX_ASN_OCTETSTRING)
                KXOctetStringCopy(&m_owner, &vb->value.v.os);
            return true;
        }
        // The owner may change while the row is active, unlike the data source.
        if (type != KX_ASN_OCTETSTRING)
            err->status = KX_ERR_WRONGTYPE;
        else if (KXDisplayStringCheck(&vb->value.v.os) != 1)
            err->status = KX_ERR_WRONGVALUE;
        else
            KXOctetStringCopy(&m_owner, &vb->value.v.os);
        return true;

    case CTRLROW_STATUS: {
        if (undo) {
            if (remembered)
                RestoreStatus();
            return true;
        }
        if (type != KX_ASN_INTEGER) {
            err->status = KX_ERR_WRONGTYPE;
            return true;
        }
        int value = vb->value.v.i;
        // Each status convention has its own value for removing a row. The permission is checked
        // in every phase but undo, before the status setters can mark the row.
        bool destroy = m_statusType == CTRLROW_ROWSTATUS ? value == ROWSTATUS_DESTROY : value == ENTRYSTATUS_INVALID;
        if (destroy && ctx->removePermission != KX_REMOVE_PERMITTED) {
            err->status = KX_ERR_NOTWRITABLE;
            return true;
        }
        // A row this request made did not exist before it: a state of an
        // existing row (active or notInService, valid or underCreation)
        // cannot name it (RFC 2579; RFC 2819's EntryStatus transitions).
        if (phase == KX_PHASE_RESERVE && m_createdBySet && m_createdBy == ctx->requestId && !m_committed) {
            const bool existingState = m_statusType == CTRLROW_ROWSTATUS
                                           ? value == ROWSTATUS_ACTIVE || value == ROWSTATUS_NOTINSERVICE
                                           : value == ENTRYSTATUS_VALID || value == ENTRYSTATUS_UNDERCREATION;
            if (existingState) {
                err->status = KX_ERR_INCONSISTENTVALUE;
                return true;
            }
        }
        err->status = m_statusType == CTRLROW_ROWSTATUS ? SetRowStatus(value, phase) : SetEntryStatus(value, phase);
        return true;
    }
    default:
        return false;
    }
}

void CCtrlRow::SetOwner(const char* text)
{
    KXOctetStringSet(&m_owner, text ? text : "");
}

void CCtrlRow::SetOwner(const KX_OCTETSTRING_T* owner)
{
    if (owner)
        KXOctetStringCopy(&m_owner, owner);
    else
        KXOctetStringSet(&m_owner, "");
}

// ---- data sources ------------------------------------------------------------------

bool CCtrlRow::DataSourceValid(int ifType) const
{
    uint32_t ifIndex = m_dataSource.len == kIfIndexLength ? m_dataSource.ids[10] : 0;
    KX_NETIF_IF_T* nif = InterfaceInfo(ifIndex);
    // An ifType of 55 accepts an interface of any type; any other value must equal the interface's
    // own type. The interface must be monitored in both cases.
    return nif && nif->monitored && (ifType == 55 || nif->type == ifType);
}

bool IsIfIndexInstance(const KX_OBJID_T* oid)
{
    // The length is checked first so that the comparison stays within the OID; the last
    // sub-identifier, the interface number, may be anything.
    return oid && oid->len == kIfIndexLength && memcmp(oid->ids, kIfIndexPrefix, sizeof kIfIndexPrefix) == 0;
}

bool IsMonitoredDataSource(const KX_OBJID_T* oid)
{
    if (!IsIfIndexInstance(oid))
        return false;
    KX_NETIF_IF_T* nif = InterfaceInfo(oid->ids[10]);
    return nif && nif->monitored;
}

bool DataSourceAccepted(const KX_OBJID_T* oid)
{
    // Until the master has booted, an interface that is not monitored yet is accepted on its form
    // alone. Afterwards it must be monitored.
    return IsMonitoredDataSource(oid) || (!KXMasterBooted() && IsIfIndexInstance(oid));
}

bool DataSourceWaits(const KX_OBJID_T* oid)
{
    return IsIfIndexInstance(oid) && !IsMonitoredDataSource(oid);
}

void NoteUnmonitoredDataSource(const char* module, int index, const KX_OBJID_T* oid)
{
    // A true answer also guarantees eleven sub-identifiers, so ids[10] below exists.
    if (DataSourceWaits(oid))
        KXLog(2, "%s row %d: interface %u is not monitored; the row stays notReady until it is", module, index,
              oid->ids[10]);
}

// ---- data tables (array form) --------------------------------------------------------

int CCtrlRow::GetData(KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx) const
{
    if (CMibGroup::HasInstance(vb, ctx, 2)) {
        const uint32_t L = ctx->regOid->len;
        int64_t first = GetFirstDataIndex();
        int64_t size = GetTableSize();
        int64_t dataIndex = vb->oid.ids[L + 1];
        // With first 1 and size 5 the valid data indexes are 1 to 5. The sums are done in 64 bits,
        // so a large sub-identifier or table size cannot wrap into the range.
        if (vb->oid.ids[L] == (uint32_t)m_index && size > 0 && dataIndex >= first && dataIndex <= first + size - 1)
            return GetDataVar(vb, ctx, (intptr_t)dataIndex);
    }
    KXVarBindSetType(vb, KX_ASN_NOSUCHINSTANCE);
    return 1;
}

int CCtrlRow::GetNextData(KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx) const
{
    int64_t size = GetTableSize();
    // The answer appends two sub-identifiers to the object, so an object without room for them has
    // no entries to give.
    if (size <= 0 || !ctx || !ctx->regOid || ctx->regOid->len + 2 > KX_MAX_OID_LEN) {
        KXVarBindSetType(vb, KX_ASN_ENDOFMIBVIEW);
        return 1;
    }
    const uint32_t L = ctx->regOid->len;
    const int64_t first = GetFirstDataIndex();
    const int64_t last = first + size - 1;
    // The data index counts only when the instance names this row: a walk
    // coming from an earlier row starts at the first entry.
    int64_t dataIndex = 0;
    if (!ctx->before && vb->oid.len > L + 1 && vb->oid.ids[L] == (uint32_t)m_index)
        dataIndex = vb->oid.ids[L + 1];
    int64_t start;
    // With entries 1 to 5, an instance naming 2 starts at 3. One naming 5 or more starts at 6, so
    // the loop does not run and the answer is endOfMibView.
    if (ctx->before || dataIndex < first)
        start = first;
    else if (dataIndex >= last)
        start = last + 1;
    else
        start = dataIndex + 1;

    // GetDataVar may overwrite the type, for example with noSuchInstance for a gap. Each try gets
    // the original back, as SetUnsigned chooses its answer type from it.
    const int arrival = vb->value.type;
    for (int64_t i = start; i <= last; ++i) {
        KXVarBindSetType(vb, arrival);
        int rc = GetDataVar(vb, ctx, (intptr_t)i);
        if (rc != 1)
            return rc;
        // A gap in the table: the walk goes on to the next index instead of ending here.
        if (vb->value.type == KX_ASN_NOSUCHINSTANCE)
            continue;
        // The OID is rewritten only once a value is found, so the binding keeps its requested name
        // during the search. Entry 4 of row 3 is named object.3.4.
        uint32_t tail[2] = {(uint32_t)m_index, (uint32_t)i};
        KXObjidCopy(&vb->oid, ctx->regOid);
        KXObjidAppend(&vb->oid, tail, 2);
        return 1;
    }
    KXVarBindSetType(vb, KX_ASN_ENDOFMIBVIEW);
    return 1;
}
