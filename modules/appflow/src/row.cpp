// The control rows of the application flow monitor: who to watch, where,
// and the tables an active row collects into.
#include "appflow.h"

#include <dorsa/vecdns.h>
#include <pordel/mibgroup.h>
#include <varnex/events.h>

#include <arpa/inet.h>

#include <atomic>
#include <cctype>
#include <cstring>
#include <mutex>

namespace teappflow {

bool CAppflowGrpRow::m_debug = false;

namespace {

// Values count up from 1 in the order written, so COL_BUCKETS is 10 and COL_STATUS 20; a name put
// in the middle renumbers those after it. SetCtrlVar refuses whatever lies above COL_STATUS, so a
// column added at the end is read-only.
enum {
    COL_INDEX = 1, COL_DATASOURCE, COL_CLIENT, COL_SERVER, COL_MINPORT, COL_MAXPORT, COL_DATACONTROL, COL_ONEVENT,
    COL_OFFEVENT, COL_BUCKETS, COL_GRANTED, COL_SUMMARY, COL_LIVE, COL_FINISHED, COL_HISTORY, COL_TIMEOUT,
    COL_CREATETIME, COL_DESCR, COL_OWNER, COL_STATUS, COL_REFUSED
};

bool EventOk(int32_t e)
{
    // Saved rows are replayed before the saved events exist, so the check
    // waits until the agent has booted.
    return e == 0 || !KXMasterBooted() || KXEventVerify(e);
}

// Copies by length, so zero bytes inside the string survive. A null data pointer is replaced by an
// empty literal, because std::string must not be built from null.
std::string Text(const KX_OCTETSTRING_T& os)
{
    return std::string(reinterpret_cast<const char*>(os.data ? os.data : (const unsigned char*)""), os.len);
}

// ---- pulses and switches queued for after the running callback -------------------------------

std::vector<PendingPulse> g_pulses;   // core thread only

// A request to turn a row's collection on (1) or off (2). It carries index and generation instead
// of a pointer, since the row may be gone or activated anew by the time the timer runs.
struct Switch {
    int index;
    uint32_t generation;
    int value;
};
// Guards g_switches, which event handlers fill from any thread while ApplySwitches empties it.
std::mutex g_switchMutex;
std::vector<Switch> g_switches;
// True from the first queued switch until ApplySwitches starts, so a burst of events shares one
// timer.
std::atomic<bool> g_switchTimerPending{false};
std::atomic<uint32_t> g_switchTimer{0};

// Timer callback that carries out the queued switches between core callbacks. Each row is looked
// up again by index, and a switch is dropped if the row is missing, inactive, or of another
// generation: one queued under generation 2 does nothing once the row has been reactivated as
// generation 3.
int ApplySwitches(uint32_t, uint32_t, void*)
{
    // Cleared before the list is taken: a switch queued after the swap then finds no timer pending
    // and adds its own. Clearing it later could leave that switch waiting with no timer.
    g_switchTimerPending = false;
    g_switchTimer = 0;
    std::vector<Switch> todo;
    {
        // The lock covers just the swap, so handlers can queue more switches while rows start and
        // stop their collection.
        std::lock_guard<std::mutex> g(g_switchMutex);
        todo.swap(g_switches);
    }
    for (const Switch& s : todo) {
        CAppflowGrpRow* row = appflow ? appflow->FindRow(s.index) : nullptr;
        if (row && row->IsActive() && row->Generation() == s.generation)
            row->ApplySwitch(s.value);
    }
    FlushPulses();
    return -1;
}

// Unpacks the user value made in OnActivate or RetryHandlers: the row index in the low 32 bits,
// the generation in the high 32. For example 0x0000000200000005 is row 5, generation 2. This needs
// pointers of 64 bits.
void QueueSwitch(void* user, int value)
{
    const uint64_t u = uint64_t(uintptr_t(user));
    {
        std::lock_guard<std::mutex> g(g_switchMutex);
        g_switches.push_back({int(u & 0xffffffffu), uint32_t(u >> 32), value});
    }
    // never while holding our mutex: adding a timer takes the core's lock
    if (!g_switchTimerPending.exchange(true))
        g_switchTimer = KXTimerAddDebug(ApplySwitches, 1, nullptr, "COMPONENT", "appflow_grp.cpp", 318);
}

}  // namespace

// Takes over the variable bindings: FlushPulses frees them after the pulse, so the caller must
// not. Nothing is sent here, because an event handler could change the tables the caller is still
// working on.
void QueuePulse(int event, uint32_t trapNumber, KX_VARBINDLIST_T binds)
{
    g_pulses.push_back({event, trapNumber, binds});
}

void FlushPulses()
{
    if (g_pulses.empty())
        return;
    // The queue is swapped out before the loop, since a handler run by KXEventPulse may queue
    // another pulse; pushing into the vector being walked would invalidate the loop. Such a pulse
    // waits for the next flush.
    std::vector<PendingPulse> todo;
    todo.swap(g_pulses);
    KX_OBJID_T trap, enterprise;
    KXObjidSetStr(&enterprise, ".1.3.6.1.4.1.1977");
    for (PendingPulse& p : todo) {
        KXObjidSetStr(&trap, ".1.3.6.1.4.1.1977.0.7");
        // The last part of the template OID is overwritten with the trap number, so trap 3 goes
        // out as .1.3.6.1.4.1.1977.0.3.
        trap.ids[trap.len - 1] = p.trapNumber;
        KXEventPulse(p.event, &trap, &enterprise, int(p.trapNumber), &p.binds, nullptr);
        KXVarBindListFree(&p.binds);
    }
}

// Drops the switches that have not been applied yet. The timer goes first, and resetting the
// pending flag lets a later QueueSwitch add a new one.
void CancelSwitches()
{
    uint32_t t = g_switchTimer.exchange(0);
    if (t)
        KXTimerRemove(t);
    g_switchTimerPending = false;
    std::lock_guard<std::mutex> g(g_switchMutex);
    g_switches.clear();
}

// ---- row ------------------------------------------------------------------------------------------

CCtrlRow* CAppflowGrpRow::New(int index)
{
    // With no group object the row gets a null resolver. It can still be created and read, but
    // IsReady and FilterPkt then answer false and Resolve and Release do nothing.
    return new CAppflowGrpRow(index, CAppflowGrp::m_this ? CAppflowGrp::m_this->Dns() : nullptr);
}

// Both initial address texts are registered at once, so that the Release calls in SetCtrlVar and
// the destructor have a matching registration to undo.
CAppflowGrpRow::CAppflowGrpRow(int index, CVecDns* dns) : CCtrlRow(index, CTRLROW_ROWSTATUS), m_dns(dns)
{
    Resolve(true);
    Resolve(false);
}

// Collection ends before the names are released, so packet and timer callbacks no longer use the
// row while its resolver entries go away.
CAppflowGrpRow::~CAppflowGrpRow()
{
    if (IsActive())
        OnDeactivate();
    Release(true);
    Release(false);
}

// Registers one address text with the resolver. ResolveCallback may already run inside AddHost,
// before the request id is stored, so the callback must not depend on that id.
void CAppflowGrpRow::Resolve(bool client)
{
    if (!m_dns)
        return;
    unsigned id = m_dns->AddHost(client ? m_client : m_server, ResolveCallback, this);
    (client ? m_clientRequest : m_serverRequest) = id;
}

// Undoes Resolve. It passes the current text to RemoveHost, so it has to run before m_client or
// m_server is changed.
void CAppflowGrpRow::Release(bool client)
{
    if (!m_dns)
        return;
    // FilterPkt and IsReady read the entry pointers under this mutex, so the pointer is cleared
    // under it before RemoveHost gives up the entry. The mutex is released again before RemoveHost
    // is called.
    m_dns->LockResolveMutex();
    (client ? m_clientEntry : m_serverEntry) = nullptr;
    m_dns->UnLockResolveMutex();
    m_dns->RemoveHost(client ? m_clientRequest : m_serverRequest, client ? m_client : m_server);
    (client ? m_clientRequest : m_serverRequest) = 0;
}

// Called with the resolver's mutex held, on its thread or in AddHost.
void CAppflowGrpRow::ResolveCallback(CVecDnsEntry* entry, void* user, unsigned)
{
    auto* row = static_cast<CAppflowGrpRow*>(user);
    if (!row || !entry)
        return;
    // The client slot is filled first and the call ends there. If client and server have the same
    // text, the first resolved entry goes to the client and a further call fills the server slot.
    if (!row->m_clientEntry) {
        if (entry->m_name == row->m_client) {
            if (entry->m_resolved)
                row->m_clientEntry = entry;
            return;
        }
    }
    if (!row->m_serverEntry && entry->m_name == row->m_server && entry->m_resolved) {
        row->m_serverEntry = entry;
    }
    // A "localhost" entry is shared by every row; each row puts its own
    // interface's address in its place when it filters (LocalAddress).
}

// Address of the interface the row watches, or 0 if it has none of four bytes. The bytes are
// copied unchanged, in the order FilterPkt copies them from packets, so the two compare directly.
uint32_t CAppflowGrpRow::LocalAddress() const
{
    const KX_OBJID_T& ds = GetDataSource();
    // An interface data source is an OID of 11 parts ending in the interface number:
    // 1.3.6.1.2.1.2.2.1.1.3 gives 3. An OID of another length gives 0.
    const KX_NETIF_IF_T* nif = KXNetifGetIfInfo(ds.len == 11 ? int(ds.ids[10]) : 0);
    uint32_t a = 0;
    if (nif && nif->ipAddr.len == 4 && nif->ipAddr.data)
        memcpy(&a, nif->ipAddr.data, 4);
    return a;
}

// Tests one packet address against one configured end. The entry's own addresses are ignored for
// "localhost", where the interface address decides, and an unknown interface address (0) matches
// everything. Call it with the resolver mutex held, as it reads the entry's address list.
bool CAppflowGrpRow::AddressMatches(const CVecDnsEntry* e, const std::string& text, uint32_t local, uint32_t addr)
{
    if (text == "localhost")
        return local == 0 || local == addr;
    if (e->m_addresses.empty())
        return false;
    // A first address of 0 works as a wildcard for the whole entry.
    if (e->m_addresses[0] == 0)
        return true;
    for (uint32_t a : e->m_addresses)
        if (a == addr)
            return true;
    return false;
}

bool CAppflowGrpRow::FilterPkt(const KX_PACKET_T* pkt, bool bothWays) const
{
    if (!m_dns)
        return false;
    uint32_t src, dst;
    memcpy(&src, pkt->srcAddr, 4);
    memcpy(&dst, pkt->dstAddr, 4);
    const bool local = m_client == "localhost" || m_server == "localhost";
    // The interface is looked up before the resolver mutex is taken, and not at all unless one end
    // is "localhost".
    const uint32_t here = local ? LocalAddress() : 0;
    m_dns->LockResolveMutex();
    bool ok = m_clientEntry && m_clientEntry->m_resolved && m_serverEntry && m_serverEntry->m_resolved;
    if (ok)
        ok = AddressMatches(m_clientEntry, m_client, here, src) ||
             (bothWays && AddressMatches(m_clientEntry, m_client, here, dst));
    if (ok)
        ok = AddressMatches(m_serverEntry, m_server, here, dst) ||
             (bothWays && AddressMatches(m_serverEntry, m_server, here, src));
    m_dns->UnLockResolveMutex();
    return ok;
}

// Conditions that cannot be judged from a single column: both names resolved, a monitored data
// source, and ports in order. SetCtrlVar accepts a minimum port above the maximum, as the two may
// be set one after the other; it is caught here.
bool CAppflowGrpRow::IsReady() const
{
    if (!m_dns)
        return false;
    m_dns->LockResolveMutex();
    bool names = m_clientEntry && m_serverEntry;
    m_dns->UnLockResolveMutex();
    return names && IsMonitoredDataSource(&m_dataSource) && m_minPort <= m_maxPort;
}

// Builds the tables, hooks up the on and off events, passes the limits to the tables and starts
// collecting if the data control is on (1). With the control off, the tables exist and stay empty
// until a switch or a SET turns it on.
void CAppflowGrpRow::OnActivate()
{
    // Raised before the user value is built, so that handlers of this activation carry the new
    // number and switches queued under an earlier one are ignored.
    ++m_generation;
    if (!m_summ)
        m_summ = std::make_unique<CAppflowSummTable>();
    if (!m_summHist)
        m_summHist = std::make_unique<CAppflowSummHistTable>(this);
    if (!m_conn)
        m_conn = std::make_unique<CAppflowConnTable>(this);
    if (!m_hist)
        m_hist = std::make_unique<CAppflowConnHistTable>(this);
    const uint64_t u = uint64_t(m_generation) << 32 | uint32_t(m_index);
    void* user = reinterpret_cast<void*>(uintptr_t(u));
    if (m_onEvent > 0)
        m_onHandler = KXEventRegister(m_onEvent, OnTurnOnHandler, user);
    if (m_offEvent > 0)
        m_offHandler = KXEventRegister(m_offEvent, OnTurnOffHandler, user);
    // A named event without a handler, as happens when its saved row has not been replayed yet,
    // puts the group on watch so that RetryHandlers can finish the job.
    if (((m_onEvent > 0 && m_onHandler <= 0) || (m_offEvent > 0 && m_offHandler <= 0)) && CAppflowGrp::m_this)
        CAppflowGrp::m_this->WatchHandlers();
    // Limits and port range must be in place before NormalActivate, because packets may arrive as
    // soon as it registers the filter.
    m_summHist->SetMaxSize(m_bucketsGranted);
    m_conn->OnActivate(m_minPort, m_maxPort);
    m_hist->SetMaxSize(m_history);
    if (m_dataControl == 1)
        NormalActivate();
}

// The counter, read through COL_REFUSED, rises with each refusal, while the flag holds the log to
// a single message so that a full row does not flood it.
void CAppflowGrpRow::CountRefused()
{
    ++m_refused;
    if (!m_refusedLogged)
        KXLog(2, "appflow row %d holds %d live conversations; it refuses new ones (AppflowMaxConversations)",
              m_index, int(CAppflowConnTable::m_maxLive));
    m_refusedLogged = true;
}

// Registers the handlers OnActivate could not. Returns true while a named event still lacks one,
// so the caller knows to try again; an inactive row returns false, as its next activation
// registers anew.
bool CAppflowGrpRow::RetryHandlers()
{
    // Rows replayed at start-up may come before the events they name.
    if (!IsActive())
        return false;
    // The same packing as in OnActivate: QueueSwitch takes it apart again, so the two must stay
    // alike.
    const uint64_t u = uint64_t(m_generation) << 32 | uint32_t(m_index);
    void* user = reinterpret_cast<void*>(uintptr_t(u));
    if (m_onEvent > 0 && m_onHandler <= 0 && KXEventVerify(m_onEvent))
        m_onHandler = KXEventRegister(m_onEvent, OnTurnOnHandler, user);
    if (m_offEvent > 0 && m_offHandler <= 0 && KXEventVerify(m_offEvent))
        m_offHandler = KXEventRegister(m_offEvent, OnTurnOffHandler, user);
    return (m_onEvent > 0 && m_onHandler <= 0) || (m_offEvent > 0 && m_offHandler <= 0);
}

// May be called while already collecting: the tables start a timer or packet registration just
// where they hold none.
void CAppflowGrpRow::NormalActivate()
{
    if (m_summHist)
        m_summHist->NormalActivate();
    if (m_conn)
        m_conn->NormalActivate();
}

// Stops timers and packets but keeps the tables, so what was collected stays readable while the
// data control is off. OnDeactivate is what discards it.
void CAppflowGrpRow::StopDataCollection()
{
    if (m_summHist)
        m_summHist->StopDataCollection();
    if (m_conn)
        m_conn->StopDataCollection();
}

void CAppflowGrpRow::OnDeactivate()
{
    // Timers and the packet registration hold raw pointers to the tables, so they are stopped
    // before the tables are freed. The live table goes first, since it hands conversations to the
    // history and counts into the summary.
    StopDataCollection();
    m_conn.reset();
    m_hist.reset();
    m_summHist.reset();
    m_summ.reset();
    if (m_onHandler > 0)
        KXEventDeregister(m_onHandler);
    if (m_offHandler > 0)
        KXEventDeregister(m_offHandler);
    // Zero means no handler, which lets the next activation register afresh.
    m_onHandler = m_offHandler = 0;
}

// Runs from ApplySwitches. An event that asks for the state the row is already in changes nothing,
// so repeated "on" events do not restart the timers.
void CAppflowGrpRow::ApplySwitch(int value)
{
    if (!IsActive() || m_dataControl == value)
        return;
    m_dataControl = value;
    if (value == 1)
        NormalActivate();
    else
        StopDataCollection();
}

// Handlers may run on any thread and inside any callback, ours included:
// they only ask, and the switch happens once the core is between callbacks.
void CAppflowGrpRow::OnTurnOnHandler(int, void* user, void*)
{
    QueueSwitch(user, 1);
}

void CAppflowGrpRow::OnTurnOffHandler(int, void* user, void*)
{
    QueueSwitch(user, 2);
}

void CAppflowGrpRow::FlushHistory()
{
    if (m_summHist)
        m_summHist->Flush();
    if (m_hist)
        m_hist->Flush();
}

// Called by the summary timer at the end of each interval. The running summary is reset even if no
// buckets are granted and no sample is stored, so that counts do not run on from one interval into
// the next.
void CAppflowGrpRow::DoSummHist(uint32_t now)
{
    if (!m_summ)
        return;
    if (m_bucketsGranted != 0 && m_summHist)
        m_summHist->Add(now, m_summ->Current());
    m_summ->Reset();
}

int CAppflowGrpRow::GetCtrlVar(KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx) const
{
    // The selector is the table number times 100 plus the column, hence the division and remainder
    // used throughout. The current summary has one entry per row and is therefore answered here
    // rather than in GetData.
    const int sel = CMibGroup::Column(ctx);
    if (sel / 100 == T_SUMM) {
        if (!m_summ || !m_summ->GetColumn(sel % 100, vb))
            KXVarBindSetType(vb, KX_ASN_NOSUCHINSTANCE);
        return 1;
    }
    int32_t v;
    switch (sel % 100) {
    case COL_INDEX: return GetBaseCtrlVar(vb, CTRLROW_INDEX) ? 1 : 0;
    case COL_DATASOURCE: return GetBaseCtrlVar(vb, CTRLROW_DATASOURCE) ? 1 : 0;
    case COL_CREATETIME: return GetBaseCtrlVar(vb, CTRLROW_CREATETIME) ? 1 : 0;
    case COL_OWNER: return GetBaseCtrlVar(vb, CTRLROW_OWNER) ? 1 : 0;
    case COL_STATUS: return GetBaseCtrlVar(vb, CTRLROW_STATUS) ? 1 : 0;
    case COL_CLIENT: KXVarBindSetOctets(vb, KX_ASN_OCTETSTRING, m_client.data(), int(m_client.size())); return 1;
    case COL_SERVER: KXVarBindSetOctets(vb, KX_ASN_OCTETSTRING, m_server.data(), int(m_server.size())); return 1;
    case COL_DESCR:
        KXVarBindSetOctets(vb, KX_ASN_OCTETSTRING, m_description.data(), int(m_description.size()));
        return 1;
    case COL_MINPORT: v = m_minPort; break;
    case COL_MAXPORT: v = m_maxPort; break;
    case COL_DATACONTROL: v = m_dataControl; break;
    case COL_ONEVENT: v = m_onEvent; break;
    case COL_OFFEVENT: v = m_offEvent; break;
    case COL_BUCKETS: v = m_bucketsRequested; break;
    case COL_GRANTED: v = m_bucketsGranted; break;
    case COL_SUMMARY: v = m_summary; break;
    // The live and finished counts come from the tables, so an inactive row, which has none,
    // reports 0.
    case COL_LIVE: v = m_conn ? m_conn->GetSize() : 0; break;
    case COL_FINISHED: v = m_hist ? int32_t(m_hist->Size()) : 0; break;
    case COL_HISTORY: v = m_history; break;
    case COL_TIMEOUT: v = m_timeout; break;
    case COL_REFUSED: KXVarBindSetUInt(vb, KX_ASN_COUNTER32, m_refused); return 1;
    default: return 0;
    }
    KXVarBindSetInt(vb, KX_ASN_INTEGER, v);
    return 1;
}

namespace {

// A host name, "*", "localhost", or a dotted IPv4 address other than the
// broadcast one.
bool ValidAddressText(const std::string& t)
{
    size_t i = 0;
    while (i < t.size() && isdigit(static_cast<unsigned char>(t[i])))
        ++i;
    if (i == 0 || i >= t.size() || t[i] != '.')
        return true;
    in_addr a{};
    return inet_pton(AF_INET, t.c_str(), &a) == 1 && a.s_addr != 0xffffffffu;
}

}  // namespace

// Handles one column in each phase of a SET. RESERVE checks the value, the fields with side
// effects change at COMMIT, and UNDO stores what it is given without checking it again. A refused
// value returns 1 with err->status filled in; 0 says the column cannot be written here.
int CAppflowGrpRow::SetCtrlVar(KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx, KX_SNMPERROR_T* err)
{
    err->status = 0;
    const int col = CMibGroup::Column(ctx) % 100;
    const int phase = ctx->phase;
    const bool undo = phase == KX_PHASE_UNDO;

    if (col == COL_OWNER)
        return SetBaseCtrlVar(vb, ctx, CTRLROW_OWNER, err) ? 1 : 0;
    if (col == COL_STATUS)
        return SetBaseCtrlVar(vb, ctx, CTRLROW_STATUS, err) ? 1 : 0;
    // The upper bound COL_STATUS also shuts out COL_REFUSED, which is a counter to read.
    if (CMibGroup::Column(ctx) / 100 != T_CTRL || col == COL_INDEX || col == COL_GRANTED || col == COL_LIVE ||
        col == COL_FINISHED || col == COL_CREATETIME || col > COL_STATUS) {
        err->status = KX_ERR_GENERR;
        return 0;
    }
    const bool whileActive = col == COL_DATACONTROL || col == COL_DESCR;
    // An active row has already handed its ports, limits and events to its tables and handlers, so
    // changing them now would leave the two out of step. Data control and description can change
    // at any time; owner and status were passed to the base class above.
    if (phase == KX_PHASE_RESERVE && IsActive() && !whileActive) {
        err->status = KX_ERR_INCONSISTENTVALUE;
        return 1;
    }

    if (col == COL_DATASOURCE) {
        const bool objid = vb->value.type == KX_ASN_OBJID;
        if (!undo && phase == KX_PHASE_RESERVE && (!objid || !DataSourceAccepted(&vb->value.v.oid))) {
            err->status = objid ? KX_ERR_WRONGVALUE : KX_ERR_WRONGTYPE;
            return 1;
        }
        if (phase == KX_PHASE_COMMIT && objid)
            NoteUnmonitoredDataSource("appflow", GetIndex(), &vb->value.v.oid);
        return SetBaseCtrlVar(vb, ctx, CTRLROW_DATASOURCE, err) ? 1 : 0;
    }

    const bool text = col == COL_CLIENT || col == COL_SERVER || col == COL_DESCR;
    if (vb->value.type != (text ? KX_ASN_OCTETSTRING : KX_ASN_INTEGER)) {
        if (!undo)
            err->status = KX_ERR_WRONGTYPE;
        return 1;
    }
    if (text) {
        std::string s = Text(vb->value.v.os);
        if (!undo && !KXDisplayStringCheck(&vb->value.v.os)) {
            err->status = KX_ERR_WRONGVALUE;
            return 1;
        }
        if (col == COL_DESCR) {
            m_description = s;
            return 1;
        }
        if (!undo && !ValidAddressText(s)) {
            err->status = KX_ERR_WRONGVALUE;
            return 1;
        }
        std::string& cur = col == COL_CLIENT ? m_client : m_server;
        // Names change at COMMIT or UNDO alone, as each change drops and adds a resolver request.
        // The order matters: Release needs the old text, Resolve the new one. An unchanged text
        // keeps its resolved entry.
        if ((phase == KX_PHASE_COMMIT || undo) && s != cur) {
            Release(col == COL_CLIENT);
            // the resolver's callbacks read the texts under its mutex
            if (m_dns)
                m_dns->LockResolveMutex();
            cur = s;
            if (m_dns)
                m_dns->UnLockResolveMutex();
            Resolve(col == COL_CLIENT);
        }
        return 1;
    }

    const int32_t i = vb->value.v.i;
    if (!undo) {
        switch (col) {
        case COL_MINPORT:
        case COL_MAXPORT:
        case COL_BUCKETS:
        case COL_HISTORY:
        case COL_TIMEOUT:
            if (i < 0 || i > 65535)
                err->status = KX_ERR_WRONGVALUE;
            break;
        case COL_DATACONTROL:
            if (i < 1 || i > 2)
                err->status = KX_ERR_WRONGVALUE;
            break;
        case COL_SUMMARY:
            // the interval timer counts hundredths of a second in 32 bits
            if (i < 0 || i > kMaxSummaryInterval)
                err->status = KX_ERR_WRONGVALUE;
            break;
        case COL_ONEVENT:
        case COL_OFFEVENT:
            if (i < 0 || i > 65535)
                err->status = KX_ERR_WRONGVALUE;
            else if (phase == KX_PHASE_CONSISTENT &&
                     (!EventOk(i) || (i > 0 && i == (col == COL_ONEVENT ? m_offEvent : m_onEvent))))
                err->status = KX_ERR_INCONSISTENTVALUE;
            break;
        default:
            break;
        }
        if (err->status)
            return 1;
    }
    switch (col) {
    case COL_MINPORT: m_minPort = i; break;
    case COL_MAXPORT: m_maxPort = i; break;
    case COL_DATACONTROL:
        // Takes effect at once on an active row. An inactive one just keeps the value, and
        // OnActivate acts on it.
        if ((phase == KX_PHASE_COMMIT || undo) && i != m_dataControl) {
            m_dataControl = i;
            if (IsActive()) {
                if (i == 1)
                    NormalActivate();
                else
                    StopDataCollection();
            }
        }
        break;
    case COL_ONEVENT: m_onEvent = i; break;
    case COL_OFFEVENT: m_offEvent = i; break;
    case COL_BUCKETS:
        m_bucketsRequested = i;
        // The number of buckets asked for is granted in full: a request for 50 sets both columns
        // to 50.
        if (phase == KX_PHASE_RESERVE || undo)
            m_bucketsGranted = i;
        break;
    case COL_SUMMARY: m_summary = i; break;
    case COL_HISTORY: m_history = i; break;
    case COL_TIMEOUT: m_timeout = i; break;
    default: break;
    }
    return 1;
}

// Passes a request to the table named by the hundreds of the selector. An inactive row has no
// tables and answers noSuchInstance; an unknown table returns 0, unanswered.
int CAppflowGrpRow::GetData(KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx) const
{
    switch (CMibGroup::Column(ctx) / 100) {
    case T_SUMMHIST:
        if (m_summHist)
            return m_summHist->GetData(vb, ctx);
        break;
    case T_LIVE:
        if (m_conn)
            return m_conn->GetData(vb, ctx);
        break;
    case T_HIST:
        if (m_hist)
            return m_hist->GetData(vb, ctx);
        break;
    default:
        return 0;
    }
    KXVarBindSetType(vb, KX_ASN_NOSUCHINSTANCE);
    return 1;
}

// Like GetData, but a missing table answers endOfMibView, meaning this row has no further entry to
// offer.
int CAppflowGrpRow::GetNextData(KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx) const
{
    switch (CMibGroup::Column(ctx) / 100) {
    case T_SUMMHIST:
        if (m_summHist)
            return m_summHist->GetNextData(vb, ctx);
        break;
    case T_LIVE:
        if (m_conn)
            return m_conn->GetNextData(vb, ctx);
        break;
    case T_HIST:
        if (m_hist)
            return m_hist->GetNextData(vb, ctx);
        break;
    default:
        return 0;
    }
    KXVarBindSetType(vb, KX_ASN_ENDOFMIBVIEW);
    return 1;
}

}  // namespace teappflow
