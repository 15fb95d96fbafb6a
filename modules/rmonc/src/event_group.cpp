// The RMON event table and log table (RFC 2819 eventTable, logTable).
#include "rmonc.h"

#include <varnex/probecap.h>

namespace {

// Selectors stored in m_vars, on which the row's get and set methods switch. Both tables share one
// numbering, so a log column never equals an event column.
enum {
    COL_INDEX = 1,
    COL_DESCRIPTION,
    COL_TYPE,
    COL_COMMUNITY,
    COL_LASTTIMESENT,
    COL_OWNER,
    COL_STATUS,
    LOG_EVENTINDEX,
    LOG_INDEX,
    LOG_TIME,
    LOG_DESCRIPTION
};

constexpr int kEventProbeCap = 512;

// The manager calls its listener after it has let go of its lock, so the
// listener must stay callable after the group is gone: it is this static
// object, which reaches rows only through the guarded index map.
class PulseForwarder : public EventListener {
public:
    void Pulse(int index) override;
};

PulseForwarder g_forwarder;

}  // namespace

// The static access procedures reach the group through this pointer and answer 0 while it is null.
CEventGrp* CEventGrp::m_this = nullptr;
std::mutex CEventGrp::s_pulseMutex;
std::map<int, CEventRow*> CEventGrp::s_rows;

#define EV_RO(oid, type, sel) \
    {(char*)oid, type, KX_ACCESS_READ_ONLY, 0, 0, 0, 0, CEventGrp::GetProc, CEventGrp::GetNextProc, nullptr, (void*)sel}
// lo and hi bound an integer value, llo and lhi the length of a string.
#define EV_RC(oid, type, lo, hi, llo, lhi, sel)                                                              \
    {(char*)oid, type, KX_ACCESS_READ_CREATE, lo, hi, llo, lhi, CEventGrp::GetProc, CEventGrp::GetNextProc, \
     CEventGrp::SetProc, (void*)sel}
#define LOG_RO(oid, type, sel)                                                                       \
    {(char*)oid, type, KX_ACCESS_READ_ONLY, 0, 0, 0, 0, CEventGrp::GetDataProc, CEventGrp::GetNextDataProc, \
     nullptr, (void*)sel}

// The length 11 is repeated in the header and in the registration in Init; all three must change
// together.
KX_MIBVAR_T CEventGrp::m_vars[11] = {
    EV_RO(".1.3.6.1.2.1.16.9.1.1.1", KX_ASN_INTEGER, COL_INDEX),
    EV_RC(".1.3.6.1.2.1.16.9.1.1.2", KX_ASN_OCTETSTRING, 0, 0, 0, 127, COL_DESCRIPTION),
    EV_RC(".1.3.6.1.2.1.16.9.1.1.3", KX_ASN_INTEGER, 1, 4, 0, 0, COL_TYPE),
    EV_RC(".1.3.6.1.2.1.16.9.1.1.4", KX_ASN_OCTETSTRING, 0, 0, 0, 127, COL_COMMUNITY),
    EV_RO(".1.3.6.1.2.1.16.9.1.1.5", KX_ASN_TIMETICKS, COL_LASTTIMESENT),
    EV_RC(".1.3.6.1.2.1.16.9.1.1.6", KX_ASN_OCTETSTRING, 0, 0, 0, 127, COL_OWNER),
    EV_RC(".1.3.6.1.2.1.16.9.1.1.7", KX_ASN_INTEGER, 1, 4, 0, 0, COL_STATUS),
    LOG_RO(".1.3.6.1.2.1.16.9.2.1.1", KX_ASN_INTEGER, LOG_EVENTINDEX),
    LOG_RO(".1.3.6.1.2.1.16.9.2.1.2", KX_ASN_INTEGER, LOG_INDEX),
    LOG_RO(".1.3.6.1.2.1.16.9.2.1.3", KX_ASN_TIMETICKS, LOG_TIME),
    LOG_RO(".1.3.6.1.2.1.16.9.2.1.4", KX_ASN_OCTETSTRING, LOG_DESCRIPTION),
};

// ---- rows ------------------------------------------------------------------------------

CCtrlRow* CEventRow::New(int index)
{
    return new CEventRow(index);
}

namespace {

// Read once for each new row, whose log then keeps that limit for its lifetime. A limit of 0 lets
// the log grow without bound.
uint32_t LogLimit()
{
    unsigned limit = 1000;
    KXGetIniUnsigned("EventLogLimit", &limit);
    return limit;
}

}  // namespace

CEventRow::CEventRow(int index) : CCtrlRow(index, CTRLROW_ENTRYSTATUS), m_log(LogLimit())
{
    KXOctetStringInit(&m_description);
    KXOctetStringSet(&m_description, "(no description)");
    KXOctetStringInit(&m_community);
    KXOctetStringSet(&m_community, rmonc::DefaultCommunity().c_str());
    // The row is published last, once its strings are set, because a pulse on another thread can
    // find it from here on. Until OnActivate sets m_valid such a pulse is ignored.
    std::lock_guard<std::mutex> hold(CEventGrp::s_pulseMutex);
    CEventGrp::s_rows[index] = this;
}

CEventRow::~CEventRow()
{
    {
        // waits for a pulse that is inside this row
        std::lock_guard<std::mutex> hold(CEventGrp::s_pulseMutex);
        // The pointer comparison leaves the entry alone when another row has since been registered
        // under the same index.
        auto it = CEventGrp::s_rows.find(m_index);
        if (it != CEventGrp::s_rows.end() && it->second == this)
            CEventGrp::s_rows.erase(it);
    }
    KXOctetStringFree(&m_description);
    KXOctetStringFree(&m_community);
}

void CEventRow::UpdateManager()
{
    // changes nothing while the row is not valid: the manager has no such event
    EventManager::Instance()->UpdateEvent(m_index, m_type.load(), KXOctetStringToCStr(&m_community));
}

void CEventRow::OnActivate()
{
    {
        // The row is made valid before the manager learns of the event, so the very first pulse is
        // accepted. The mutex is let go before the manager is called.
        std::lock_guard<std::mutex> hold(CEventGrp::s_pulseMutex);
        m_lastTimeSent = 0;
        m_valid = true;
    }
    EventManager::Instance()->AddEvent(m_index, m_type.load(), KXOctetStringToCStr(&m_community));
}

void CEventRow::OnDeactivate()
{
    // The event goes first, then the row is marked invalid and its log emptied under one hold of
    // the mutex. A pulse already on its way finds m_valid false and cannot add an entry to the
    // cleared log.
    EventManager::Instance()->RemoveEvent(m_index);
    std::lock_guard<std::mutex> hold(CEventGrp::s_pulseMutex);
    m_valid = false;
    m_log.Clear();
}

void CEventRow::Pulsed(uint32_t now)
{
    // called with the group's pulse mutex held
    if (!m_valid)
        return;
    // The time is noted for every type, even 1 (none); only types 2 (log) and 4 (log-and-trap) add
    // a log entry. EventLog takes its own mutex inside the pulse mutex, so that order must be
    // kept.
    m_lastTimeSent = now;
    int type = m_type.load();
    if (type == 2 || type == 4)
        m_log.Append(now);
}

int CEventRow::GetCtrlVar(KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx) const
{
    switch (CMibGroup::Column(ctx)) {
    case COL_INDEX:
        return GetBaseCtrlVar(vb, CTRLROW_INDEX) ? 1 : 0;
    case COL_DESCRIPTION:
        KXVarBindSetOctets(vb, KX_ASN_OCTETSTRING, m_description.data, (int)m_description.len);
        return 1;
    case COL_TYPE:
        KXVarBindSetInt(vb, KX_ASN_INTEGER, m_type.load());
        return 1;
    case COL_COMMUNITY:
        // A community is a secret: only requests that may write it see it
        // (saving and undo read it as it is).
        if (!KXMayReadSecret(ctx)) {
            // The minus 1 leaves out the terminating null that sizeof counts.
            KXVarBindSetOctets(vb, KX_ASN_OCTETSTRING, KX_MASKED_SECRET, (int)sizeof KX_MASKED_SECRET - 1);
            return 1;
        }
        KXVarBindSetOctets(vb, KX_ASN_OCTETSTRING, m_community.data, (int)m_community.len);
        return 1;
    case COL_LASTTIMESENT:
        KXVarBindSetUInt(vb, KX_ASN_TIMETICKS, m_lastTimeSent.load());
        return 1;
    case COL_OWNER:
        return GetBaseCtrlVar(vb, CTRLROW_OWNER) ? 1 : 0;
    case COL_STATUS:
        return GetBaseCtrlVar(vb, CTRLROW_STATUS) ? 1 : 0;
    default:
        return 0;
    }
}

// A refused value is reported through err->status with a result of 1; 0 is answered for an unknown
// column. In the undo phase the columns handled here report no type, length or value error, as the
// call only puts an old value back.
int CEventRow::SetCtrlVar(KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx, KX_SNMPERROR_T* err)
{
    err->status = 0;
    const bool undo = ctx->phase == KX_PHASE_UNDO;
    const int col = CMibGroup::Column(ctx);
    switch (col) {
    case COL_DESCRIPTION:
    case COL_COMMUNITY: {
        // Written in every phase (undo brings back the old value), so a value
        // taken at reserve is in place before a later binding activates the row.
        if (vb->value.type != KX_ASN_OCTETSTRING) {
            if (!undo)
                err->status = KX_ERR_WRONGTYPE;
            return 1;
        }
        // The same limit of 127 as in m_vars. It is skipped on undo so that the old value is
        // restored whatever its length.
        if (!undo && vb->value.v.os.len > 127) {
            err->status = KX_ERR_WRONGLENGTH;
            return 1;
        }
        if (col == COL_DESCRIPTION) {
            if (!undo && KXDisplayStringCheck(&vb->value.v.os) != 1) {
                err->status = KX_ERR_WRONGVALUE;
                return 1;
            }
            KXOctetStringCopy(&m_description, &vb->value.v.os);
        } else {
            KXOctetStringCopy(&m_community, &vb->value.v.os);
            // The manager was given the community in OnActivate, so a change has to be passed on.
            // The description is not known to it and needs no such call.
            UpdateManager();
        }
        return 1;
    }
    case COL_TYPE:
        if (vb->value.type != KX_ASN_INTEGER) {
            if (!undo)
                err->status = KX_ERR_WRONGTYPE;
            return 1;
        }
        // An out-of-range type is not stored even on undo, so m_type, which starts at 2, stays
        // within 1 to 4.
        if (vb->value.v.i < 1 || vb->value.v.i > 4) {
            if (!undo)
                err->status = KX_ERR_WRONGVALUE;
            return 1;
        }
        m_type = vb->value.v.i;
        UpdateManager();
        return 1;
    case COL_OWNER:
        return SetBaseCtrlVar(vb, ctx, CTRLROW_OWNER, err) ? 1 : 0;
    case COL_STATUS:
        return SetBaseCtrlVar(vb, ctx, CTRLROW_STATUS, err) ? 1 : 0;
    default:
        err->status = KX_ERR_GENERR;
        return 0;
    }
}

// This and GetTableSize lock the log separately, so the two answers may belong to different
// moments when a pulse falls between them.
int CEventRow::GetFirstDataIndex() const
{
    return (int)m_log.FirstIndex();
}

int CEventRow::GetTableSize() const
{
    return (int)m_log.Size();
}

int CEventRow::GetDataVar(KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx, intptr_t entry) const
{
    // Find copies the entry out under the log's mutex, so the code below needs no lock. The range
    // is checked before the cast, since 4294967297 would otherwise be cut down to 1 and match a
    // real entry.
    EVENT_LOGENTRY_T e;
    // a pulse may have trimmed the entry since the caller looked at the bounds
    if (entry < 1 || entry > (intptr_t)UINT32_MAX || !m_log.Find((uint32_t)entry, e)) {
        KXVarBindSetType(vb, KX_ASN_NOSUCHINSTANCE);
        return 1;
    }
    switch (CMibGroup::Column(ctx)) {
    case LOG_EVENTINDEX:
        KXVarBindSetInt(vb, KX_ASN_INTEGER, m_index);
        return 1;
    case LOG_INDEX:
        KXVarBindSetInt(vb, KX_ASN_INTEGER, (int32_t)e.logIndex);
        return 1;
    case LOG_TIME:
        KXVarBindSetUInt(vb, KX_ASN_TIMETICKS, e.logTime);
        return 1;
    case LOG_DESCRIPTION:
        // the event's current description, not the one it had then
        KXVarBindSetOctets(vb, KX_ASN_OCTETSTRING, m_description.data, (int)m_description.len);
        return 1;
    default:
        return 0;
    }
}

// ---- group -----------------------------------------------------------------------------

void PulseForwarder::Pulse(int index)
{
    // the time first: nothing of the core is called with the mutex held
    const uint32_t now = KXGetSysUpTime();
    // Held until Pulsed returns, which is what makes the row's destructor wait. An index without a
    // row is ignored.
    std::lock_guard<std::mutex> hold(CEventGrp::s_pulseMutex);
    auto it = CEventGrp::s_rows.find(index);
    if (it != CEventGrp::s_rows.end())
        it->second->Pulsed(now);
}

CEventGrp::CEventGrp() : CCtrlGroup(CEventRow::New)
{
    m_this = this;
}

CEventGrp::~CEventGrp()
{
    // Pulses and MIB requests are cut off before m_this is cleared and the rows go. The listener
    // is removed only if its registration succeeded.
    if (m_listening)
        EventManager::Instance()->RemoveListener(&g_forwarder);
    RmonRemoveProbeCap(kEventProbeCap);
    rmonc::ReleaseGroup(m_config, m_handle);
    m_this = nullptr;
    // the CCtrlGroup destructor then deactivates and deletes the rows,
    // removing their events from the manager
}

// Fails only when the MIB variables cannot be registered. Without a listener the tables still
// work, but pulses from the manager do not reach the rows, so no times or log entries are
// recorded.
bool CEventGrp::Init()
{
    m_handle = KXMibModuleRegister_cpp(nullptr, m_vars, 11, ".1.3.6.1.2.1.16.20.10.10", "event", "RMON Event Group");
    if (m_handle <= 0)
        return false;
    RmonAddProbeCap(kEventProbeCap);
    m_config = rmonc::CreateEventConfigurator();
    m_listening = EventManager::Instance()->RegisterListener(&g_forwarder);
    if (!m_listening)
        KXLog(2, "Could not register rmonc as an event listener");
    return true;
}

void CEventGrp::SaveState(FILE* out)
{
    rmonc::SaveConfigurator(m_config, out);
}

void CEventGrp::Pulse(int index)
{
    // Takes the same guarded path as a pulse from the manager, where the forwarder is registered
    // in place of the group.
    g_forwarder.Pulse(index);
}

int CEventGrp::GetProc(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx)
{
    return m_this ? m_this->m_table->Get(vb, ctx) : 0;
}

int CEventGrp::GetNextProc(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx)
{
    return m_this ? m_this->m_table->GetNext(vb, ctx) : 0;
}

int CEventGrp::SetProc(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx, KX_SNMPERROR_T* err)
{
    return m_this ? m_this->m_table->Set(vb, ctx, err) : 0;
}

// The log columns use this and GetNextDataProc; they have no set procedure.
int CEventGrp::GetDataProc(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx)
{
    return m_this ? m_this->m_table->GetData(vb, ctx) : 0;
}

int CEventGrp::GetNextDataProc(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx)
{
    return m_this ? m_this->m_table->GetNextData(vb, ctx) : 0;
}
