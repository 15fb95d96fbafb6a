// The programmable MIB: the two scalars, the control table and its four
// sub-tables, and the console configurators "program", "programin" and
// "programdata".
#include "programmable.h"

#include "command_line.h"
#include "config_files.h"
#include "next_index.h"
#include "row_authority.h"

#include <varnex/events.h>

#include <climits>
#include <map>
#include <mutex>
#include <set>

namespace te_programmable {

using namespace programmable;

namespace {

// These numbers are the last field of the m_vars entries, and the handlers switch on them. The
// COL_ values must also equal the last number of the column's OID under .3.1, because the
// configurator is given the same constants. The two scalars use 29 and 30 although their OIDs end
// in .1 and .2, which keeps them apart from the columns.
enum {
    COL_INDEX = 1,
    COL_STATE = 2,
    COL_KIND = 3,
    COL_APPLICATION = 4,
    COL_EXITCODE = 5,
    COL_INFILE = 6,
    COL_OUTFILE = 7,
    COL_ONEVENT = 8,
    COL_OFFEVENT = 9,
    COL_EVENT = 10,
    COL_EVENTSTATUS = 11,
    COL_INLINES = 12,
    COL_VARIABLES = 13,
    COL_OUTLINES = 14,
    COL_ERRLINES = 15,
    COL_COMMUNITY = 16,
    COL_DESCRIPTION = 17,
    COL_OWNER = 18,
    COL_STATUS = 19,
    COL_CONDITION = 20,
    COL_LINEEVENT = 21,
    SC_NEXTFREE = 29,
    SC_COUNT = 30
};

// The sub-identifier right after the base OID, as TableOf returns it: for .5.1.2 that is 5, the
// variables.
enum { TABLE_IN = 4, TABLE_VARS = 5, TABLE_OUT = 6, TABLE_ERR = 7 };

// once a second for this long, for events a restart brings back late
constexpr int kRegisterRetries = 60;

// the base .1.3.6.1.4.1.1977.2 has 8 sub-identifiers; the table number follows
constexpr uint32_t kBaseLength = 8;

// Event handlers find their entry through a token, never through a pointer:
// a pulse already under way may call a handler once more after it has been
// deregistered and its entry destroyed.
std::mutex g_tokenMutex;
// Weak pointers, so that this map does not keep a runner alive once its row has let go of it.
std::map<int, std::weak_ptr<ProgramRunner>> g_tokens;
int g_lastToken = 0;

// The user pointer carries the token number itself, not an address. The returned shared pointer
// keeps the runner alive for the whole handler call, even if the row is destroyed meanwhile; null
// means that the row is gone and the event is to be ignored. The lock is released on return, so
// TurnOn and Abort run without it.
std::shared_ptr<ProgramRunner> FromToken(void* user)
{
    std::lock_guard<std::mutex> lock(g_tokenMutex);
    auto it = g_tokens.find(int(reinterpret_cast<intptr_t>(user)));
    return it == g_tokens.end() ? nullptr : it->second.lock();
}

void TurnOnHandler(int, void* user, void*, const KX_VARBINDLIST_T* binds)
{
    if (auto run = FromToken(user))
        run->TurnOn(binds);
}

void TurnOffHandler(int, void* user, void*)
{
    if (auto run = FromToken(user))
        run->Abort();
}

std::string Text(const KX_VARBIND_T* vb)
{
    const KX_OCTETSTRING_T& os = vb->value.v.os;
    // Copies by length, so zero bytes inside the value are kept. Null data or zero length gives an
    // empty string.
    return os.data && os.len ? std::string(reinterpret_cast<const char*>(os.data), os.len) : std::string();
}

void SetText(KX_VARBIND_T* vb, const std::string& s)
{
    KXVarBindSetOctets(vb, KX_ASN_OCTETSTRING, s.data(), int(s.size()));
}

bool EventExists(int index)
{
    // Saved rows are replayed before the saved event rows are activated,
    // so the check waits until the agent has booted.
    return index == 0 || !KXMasterBooted() || KXEventVerify(index);
}

CommandEnv ReadinessEnv(int index)
{
    CommandEnv env;
    const char* dir = KXGetConfigDir();
    if (dir) {
        env.configDir = dir;
        env.hasConfigDir = true;
        env.inPath = std::string(dir) + "/in" + std::to_string(index) + ".txt";
        env.outPath = std::string(dir) + "/out" + std::to_string(index) + ".txt";
    }
    const char* root = KXGetRootDir();
    env.agentDir = root ? root : "";
    env.getenv = [](const std::string& name) -> const char* { return ::getenv(name.c_str()); };
    return env;
}

}  // namespace

int TableOf(const KX_QUERY_CONTEXT_T* ctx)
{
    // The table number is ids[8], so the OID must have at least nine sub-identifiers. The answer 0
    // matches none of the sub-tables, and TableSize then reports no lines.
    if (!ctx || !ctx->regOid || ctx->regOid->len <= kBaseLength)
        return 0;
    return int(ctx->regOid->ids[kBaseLength]);
}

std::string DefaultCommunity()
{
    const char* value = nullptr;
    // A configured value wins even when it is empty; the built-in text is used just when the
    // setting is missing or null.
    if (KXGetIniString("EventCommunity", &value) && value)
        return value;
    return "talsom";
}

// ---- records ------------------------------------------------------------------------------

CCtrlTable* CCtrlTable::m_this = nullptr;

// The set handler is filled in for read-write access alone, so a read-only scalar has none.
#define PG_SC(oid, access, lo, hi, sel)                                                                        \
    {(char*)oid, KX_ASN_INTEGER, access, lo, hi, 0, 0, CCtrlTable::GetScalarProc, CCtrlTable::GetNextScalarProc, \
     access == KX_ACCESS_READ_WRITE ? CCtrlTable::SetScalarProc : nullptr, (void*)sel}
// Index columns have no handlers: their value is already part of the instance OID.
#define PG_NA(oid, sel) \
    {(char*)oid, KX_ASN_INTEGER, KX_ACCESS_NOTIFY, 0, 0, 0, 0, nullptr, nullptr, nullptr, (void*)sel}
#define PG_RO(oid, type, sel) \
    {(char*)oid, type, KX_ACCESS_READ_ONLY, 0, 0, 0, 0, CCtrlTable::GetProc, CCtrlTable::GetNextProc, nullptr, (void*)sel}
// Integer columns give their value range in lo and hi, text columns their length range in llo and
// lhi; the pair that does not apply is 0, 0.
#define PG_RC(oid, type, lo, hi, llo, lhi, sel)                                                                   \
    {(char*)oid, type, KX_ACCESS_READ_CREATE, lo, hi, llo, lhi, CCtrlTable::GetProc, CCtrlTable::GetNextProc, \
     CCtrlTable::SetProc, (void*)sel}
// Cells of the four sub-tables, which are all text of up to 255 bytes. They go to the data
// handlers because their instance has two numbers, the entry and the line, where a control column
// has the entry alone.
#define PG_DATA(oid, access, sel)                                                                    \
    {(char*)oid, KX_ASN_OCTETSTRING, access, 0, 0, 0, 255, CCtrlTable::GetDataProc,                  \
     CCtrlTable::GetNextDataProc, access == KX_ACCESS_READ_CREATE ? CCtrlTable::SetDataProc : nullptr, \
     (void*)sel}

// 2 scalars, 21 control columns and 9 sub-table columns make 32. Init passes that number as a
// literal, so a new column means changing the size here, in the header and in Init together.
KX_MIBVAR_T CCtrlTable::m_vars[32] = {
    PG_SC(".1", KX_ACCESS_READ_WRITE, 0, INT_MAX, SC_NEXTFREE),
    PG_SC(".2", KX_ACCESS_READ_ONLY, 0, 0, SC_COUNT),
    PG_NA(".3.1.1", COL_INDEX),
    PG_RC(".3.1.2", KX_ASN_INTEGER, 1, 5, 0, 0, COL_STATE),
    PG_RC(".3.1.3", KX_ASN_INTEGER, 1, 10, 0, 0, COL_KIND),
    PG_RC(".3.1.4", KX_ASN_OCTETSTRING, 0, 0, 0, 255, COL_APPLICATION),
    PG_RO(".3.1.5", KX_ASN_INTEGER, COL_EXITCODE),
    PG_RC(".3.1.6", KX_ASN_OCTETSTRING, 0, 0, 0, 255, COL_INFILE),
    PG_RC(".3.1.7", KX_ASN_OCTETSTRING, 0, 0, 0, 255, COL_OUTFILE),
    PG_RC(".3.1.8", KX_ASN_INTEGER, 0, 65535, 0, 0, COL_ONEVENT),
    PG_RC(".3.1.9", KX_ASN_INTEGER, 0, 65535, 0, 0, COL_OFFEVENT),
    PG_RC(".3.1.10", KX_ASN_INTEGER, 0, 65535, 0, 0, COL_EVENT),
    PG_RC(".3.1.11", KX_ASN_INTEGER, 1, 3, 0, 0, COL_EVENTSTATUS),
    PG_RO(".3.1.12", KX_ASN_INTEGER, COL_INLINES),
    PG_RO(".3.1.13", KX_ASN_INTEGER, COL_VARIABLES),
    PG_RO(".3.1.14", KX_ASN_INTEGER, COL_OUTLINES),
    PG_RO(".3.1.15", KX_ASN_INTEGER, COL_ERRLINES),
    PG_RC(".3.1.16", KX_ASN_OCTETSTRING, 0, 0, 0, 255, COL_COMMUNITY),
    PG_RC(".3.1.17", KX_ASN_OCTETSTRING, 0, 0, 0, 255, COL_DESCRIPTION),
    PG_RC(".3.1.18", KX_ASN_OCTETSTRING, 0, 0, 0, 127, COL_OWNER),
    PG_RC(".3.1.19", KX_ASN_INTEGER, 1, 6, 0, 0, COL_STATUS),
    PG_RC(".3.1.20", KX_ASN_INTEGER, 1, 3, 0, 0, COL_CONDITION),
    PG_RC(".3.1.21", KX_ASN_INTEGER, 0, 65535, 0, 0, COL_LINEEVENT),
    PG_NA(".4.1.1", 20),
    PG_DATA(".4.1.2", KX_ACCESS_READ_CREATE, 21),
    PG_NA(".5.1.1", 22),
    PG_DATA(".5.1.2", KX_ACCESS_READ_CREATE, 23),
    PG_DATA(".5.1.3", KX_ACCESS_READ_CREATE, 24),
    PG_NA(".6.1.1", 25),
    PG_DATA(".6.1.2", KX_ACCESS_READ_ONLY, 26),
    PG_NA(".7.1.1", 27),
    PG_DATA(".7.1.2", KX_ACCESS_READ_ONLY, 28),
};

// ---- rows ----------------------------------------------------------------------------------

CCtrlRow* CCtrlTableRow::New(int index)
{
    return new CCtrlTableRow(index);
}

CCtrlTableRow::CCtrlTableRow(int index)
    : CCtrlRow(index, CTRLROW_ROWSTATUS), m_run(std::make_shared<ProgramRunner>(index))
{
    ProgramConfig cfg;
    cfg.community = DefaultCommunity();
    m_run->SetConfig(cfg);
    std::lock_guard<std::mutex> lock(g_tokenMutex);
    // The counter only goes up and is not tied to the row index. When entry 5 is deleted and made
    // again it gets a new token, so a late handler call for the old entry finds nothing instead of
    // starting the new one.
    m_token = ++g_lastToken;
    g_tokens[m_token] = m_run;
}

CCtrlTableRow::~CCtrlTableRow()
{
    rowauthority::Forget("program", uint32_t(m_index));
    // The order matters: first no new event can reach the entry, then the token goes so that a
    // handler already under way finds no runner, and the runner is retired last. A handler that
    // got its shared pointer earlier still has a live object to call.
    DeregisterHandlers();
    {
        std::lock_guard<std::mutex> lock(g_tokenMutex);
        g_tokens.erase(m_token);
    }
    m_run->Retire();
}

namespace {

// The events an entry's runs fire again and again: every output line's, and
// the completion event when it stays armed.
void AddRepeatedEvents(const ProgramConfig& cfg, std::vector<int>* out)
{
    if (cfg.lineEvent != 0)
        out->push_back(cfg.lineEvent);
    // Status 3 is the one the console calls alwaysready. With 1 or 2 the completion event does not
    // repeat, so it cannot keep a loop going.
    if (cfg.completionEvent != 0 && cfg.eventStatus == 3)
        out->push_back(cfg.completionEvent);
}

}  // namespace

// An entry whose output or completion starts it again, itself or through
// entries it turns on, runs forever. Other entries count whatever their
// status, so two entries that would start each other are both refused; an
// entry already running keeps running when another one changes.
bool CCtrlTableRow::TurnsItselfOn() const
{
    const ProgramConfig own = m_run->Config();
    // A worklist of events that this entry can cause, directly or through others. Say this entry
    // turns on at event 10 and fires 20 per line, and another turns on at 20 and fires 10: the
    // list starts with 20, the other entry adds 10, and 10 is this entry's own turn-on event, so
    // the answer is true.
    std::vector<int> pending;
    AddRepeatedEvents(own, &pending);
    // reading the status asks this too: an entry that fires nothing again
    // and again is settled without a look at the others
    if (own.onEvent == 0 || pending.empty())
        return false;
    std::multimap<int, ProgramConfig> byTurnOn;
    // The other entries are looked at just while this one is not active. For an active entry the
    // table stays null, so the search covers its own events alone and a loop through others is not
    // reported.
    CCtrlTable* group = CCtrlTable::m_this;
    ::CCtrlTable* table = group && !IsActive() ? group->GetTable() : nullptr;
    for (CCtrlRow* r = table ? table->FirstRow() : nullptr; r; r = table->FindNextRow(r->GetIndex(), false)) {
        if (r == this)
            continue;
        const ProgramConfig cfg = static_cast<CCtrlTableRow*>(r)->m_run->Config();
        if (cfg.onEvent != 0)
            byTurnOn.emplace(cfg.onEvent, cfg);
    }
    std::set<int> seen;
    while (!pending.empty()) {
        const int event = pending.back();
        pending.pop_back();
        if (event == own.onEvent)
            return true;
        // Two other entries may start each other without involving this one; without the set of
        // seen events the search would go round between them forever.
        if (!seen.insert(event).second)
            continue;
        auto range = byTurnOn.equal_range(event);
        for (auto it = range.first; it != range.second; ++it)
            AddRepeatedEvents(it->second, &pending);
    }
    return false;
}

bool CCtrlTableRow::IsReady() const
{
    const ProgramConfig cfg = m_run->Config();
    if (TurnsItselfOn())
        return false;
    // Console kinds run no program file, so they are settled here, before the command line is
    // built. They depend on ConsoleKindsAllowed and on the file names that their kind uses.
    switch (cfg.kind) {
    case KIND_CONSOLE:
        return ConsoleKindsAllowed();
    case KIND_CONSOLE_IFILE:
        return ConsoleKindsAllowed() && !cfg.inFile.empty();
    case KIND_CONSOLE_IOFILE:
        return ConsoleKindsAllowed() && !cfg.inFile.empty() && !cfg.outFile.empty();
    case KIND_CONSOLE_OFILE:
        return ConsoleKindsAllowed() && !cfg.outFile.empty();
    default:
        break;
    }
    // Tries the command line without event bindings. An entry whose program name would come from a
    // binding is refused, since there is nothing to check until an event arrives; otherwise the
    // first word must be an executable file.
    CommandLine cmd = BuildCommand(cfg.application, {}, ReadinessEnv(m_index));
    if (cmd.args.empty() || cmd.programFromBinding || !IsExecutableFile(cmd.args[0]))
        return false;
    // The program is in order by now; what remains are the settings each kind depends on. File
    // kinds need their names and the event kinds a line event, while KIND_NORM falls to the
    // default and needs nothing more.
    switch (cfg.kind) {
    case KIND_IFILE:
        return !cfg.inFile.empty();
    case KIND_IOFILE:
        return !cfg.inFile.empty() && !cfg.outFile.empty();
    case KIND_OFILE:
        return !cfg.outFile.empty();
    case KIND_IOEVENT:
        return !cfg.inFile.empty() && cfg.lineEvent > 0;
    case KIND_OEVENT:
        return cfg.lineEvent > 0;
    default:
        return true;
    }
}

bool CCtrlTableRow::RegisterHandlers(bool logMissing)
{
    const ProgramConfig cfg = m_run->Config();
    void* user = reinterpret_cast<void*>(intptr_t(m_token));
    // A handle that is already set is kept, so repeated calls register just what is still missing
    // and do not register a handler twice. With logMissing false a missing event passes silently,
    // which the retries rely on.
    if (cfg.onEvent != 0 && !m_onHandler && !(m_onHandler = KXEventRegisterV(cfg.onEvent, TurnOnHandler, user)) &&
        logMissing)
        KXLog(3, "programmable: entry %d: event %d does not exist", m_index, cfg.onEvent);
    if (cfg.offEvent != 0 && !m_offHandler && !(m_offHandler = KXEventRegister(cfg.offEvent, TurnOffHandler, user)) &&
        logMissing)
        KXLog(3, "programmable: entry %d: event %d does not exist", m_index, cfg.offEvent);
    // True when no named event lacks its handler; an event number of 0 asks for none.
    return (cfg.onEvent == 0 || m_onHandler) && (cfg.offEvent == 0 || m_offHandler);
}

int CCtrlTableRow::RetryTimer(uint32_t, uint32_t, void* user)
{
    auto* row = static_cast<CCtrlTableRow*>(user);
    // Missing events are logged on the 60th try alone, not once a second. The timer ends when the
    // row is no longer active, when both handlers are in place or after that last try. The handle
    // is cleared before returning -1, so that DeregisterHandlers does not remove a timer that has
    // ended.
    const bool last = ++row->m_retries >= kRegisterRetries;
    if (!row->IsActive() || row->RegisterHandlers(last) || last) {
        row->m_retryTimer = 0;
        return -1;
    }
    return 0;
}

void CCtrlTableRow::DeregisterHandlers()
{
    // The timer goes first: its callback holds a plain pointer to this row and could register
    // handlers again. Clearing the handles lets this run twice, as it does when a row is
    // deactivated and then destroyed.
    if (m_retryTimer)
        KXTimerRemove(m_retryTimer);
    m_retryTimer = 0;
    if (m_onHandler)
        KXEventDeregister(m_onHandler);
    if (m_offHandler)
        KXEventDeregister(m_offHandler);
    m_onHandler = m_offHandler = 0;
}

void CCtrlTableRow::OnActivate()
{
    m_run->SetActive(true);
    // Saved entries may be activated before the saved events they name;
    // their handlers are then registered once those events exist.
    if (!RegisterHandlers(KXMasterBooted()) && !KXMasterBooted()) {
        // Retries are for activation before the agent has booted. After that a missing event is
        // logged by the call above and the row stays active without that handler.
        m_retries = 0;
        m_retryTimer = KXTimerAddDebug(RetryTimer, 100, this, "COMPONENT", __FILE__, __LINE__);
    }
}

void CCtrlTableRow::OnDeactivate()
{
    m_run->Deactivate();
    DeregisterHandlers();
}

// ---- control columns -------------------------------------------------------------------------

int CCtrlTableRow::GetCtrlVar(KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx) const
{
    // Returns 1 when the varbind has been filled and 0 for a column it does not know. Owner and
    // status come from the base row. Text columns return from their own case, while integer
    // columns set v and share the conversion at the end.
    const int col = CMibGroup::Column(ctx);
    if (col == COL_OWNER)
        return GetBaseCtrlVar(vb, CTRLROW_OWNER) ? 1 : 0;
    if (col == COL_STATUS)
        return GetBaseCtrlVar(vb, CTRLROW_STATUS) ? 1 : 0;
    const ProgramConfig cfg = m_run->Config();
    int32_t v;
    switch (col) {
    case COL_INDEX:
        v = m_index;
        break;
    case COL_STATE:
        v = m_run->State();
        break;
    case COL_KIND:
        v = cfg.kind;
        break;
    case COL_APPLICATION:
        SetText(vb, cfg.application);
        return 1;
    case COL_EXITCODE:
        v = m_run->ExitCode();
        break;
    case COL_INFILE:
        SetText(vb, cfg.inFile);
        return 1;
    case COL_OUTFILE:
        SetText(vb, cfg.outFile);
        return 1;
    case COL_ONEVENT:
        v = cfg.onEvent;
        break;
    case COL_OFFEVENT:
        v = cfg.offEvent;
        break;
    case COL_EVENT:
        v = cfg.completionEvent;
        break;
    case COL_EVENTSTATUS:
        v = cfg.eventStatus;
        break;
    case COL_INLINES:
        // The four counts are taken from the runner's tables at the moment of the request, not
        // from the configuration copy.
        v = int32_t(TableSize(TABLE_IN));
        break;
    case COL_VARIABLES:
        v = int32_t(TableSize(TABLE_VARS));
        break;
    case COL_OUTLINES:
        v = int32_t(TableSize(TABLE_OUT));
        break;
    case COL_ERRLINES:
        v = int32_t(TableSize(TABLE_ERR));
        break;
    case COL_COMMUNITY:
        // A community is a secret: only requests that may write it see it
        // (saving and undo read it as it is).
        SetText(vb, KXMayReadSecret(ctx) ? cfg.community : std::string(KX_MASKED_SECRET));
        return 1;
    case COL_DESCRIPTION:
        SetText(vb, cfg.description);
        return 1;
    case COL_CONDITION:
        v = cfg.condition;
        break;
    case COL_LINEEVENT:
        v = cfg.lineEvent;
        break;
    default:
        return 0;
    }
    KXVarBindSetInt(vb, KX_ASN_INTEGER, v);
    return 1;
}

int CCtrlTableRow::SetState(KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx, KX_SNMPERROR_T* err)
{
    const int v = vb->value.v.i;
    switch (ctx->phase) {
    case KX_PHASE_RESERVE:
        // The table of variables admits 1 to 5 for this column, but just these three states can be
        // requested; the rest can only be read.
        if (v != STATE_IDLE && v != STATE_RUNNING && v != STATE_ABORTED)
            err->status = KX_ERR_WRONGVALUE;
        break;
    case KX_PHASE_CONSISTENT:
        // Asking for an abort needs a run in progress. Asking for a run while one is in progress
        // passes this check, and RequestRun decides what becomes of it.
        if (!IsActive())
            err->status = KX_ERR_INCONSISTENTVALUE;
        else if (v == STATE_ABORTED && m_run->State() != STATE_RUNNING)
            err->status = KX_ERR_WRONGVALUE;
        break;
    case KX_PHASE_COMMIT:
        // a later binding of this request may have deactivated the row
        if (!IsActive())
            break;
        if (v == STATE_RUNNING)
            m_run->RequestRun();
        else if (v == STATE_ABORTED)
            m_run->Abort();
        else if (v == STATE_IDLE)
            m_run->ResetIdle();
        break;
    default:
        break;
    }
    return 1;
}

// Owner and status go to the base row and the state to SetState; the remaining columns edit the
// runner's configuration. For those the reserve phase checks the value and stores it, the
// consistent phase compares the two turn-on and turn-off events, commit has nothing left to do,
// and undo puts the earlier configuration back. The return value is 1 with the outcome in err.
int CCtrlTableRow::SetCtrlVar(KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx, KX_SNMPERROR_T* err)
{
    err->status = 0;
    const int col = CMibGroup::Column(ctx);
    const int phase = ctx->phase;

    // A run request changes nothing the entry runs: only the other columns
    // make the requester one whose rights bound the entry.
    if (phase == KX_PHASE_RESERVE && col != COL_STATE)
        NoteRequester();
    if (col == COL_OWNER)
        return SetBaseCtrlVar(vb, ctx, CTRLROW_OWNER, err) ? 1 : 0;
    if (col == COL_STATUS) {
        // Activation registers the event handlers: their events must exist
        // (saved entries come back before saved events, see OnActivate).
        if (phase == KX_PHASE_CONSISTENT && KXMasterBooted() && vb->value.type == KX_ASN_INTEGER && !IsActive() &&
            (vb->value.v.i == ROWSTATUS_ACTIVE || vb->value.v.i == ROWSTATUS_CREATEANDGO)) {
            const ProgramConfig cfg = m_run->Config();
            if ((cfg.onEvent && !KXEventVerify(cfg.onEvent)) || (cfg.offEvent && !KXEventVerify(cfg.offEvent))) {
                err->status = KX_ERR_INCONSISTENTVALUE;
                return 1;
            }
        }
        return SetBaseCtrlVar(vb, ctx, CTRLROW_STATUS, err) ? 1 : 0;
    }
    if (col == COL_STATE) {
        // The state has nothing to put back: a run that commit started or aborted is left as it
        // is.
        if (phase == KX_PHASE_UNDO)
            return 1;
        if (vb->value.type != KX_ASN_INTEGER) {
            err->status = KX_ERR_WRONGTYPE;
            return 1;
        }
        return SetState(vb, ctx, err);
    }
    const bool text = col == COL_APPLICATION || col == COL_INFILE || col == COL_OUTFILE || col == COL_COMMUNITY ||
                      col == COL_DESCRIPTION;
    // The range covers columns 8 to 11, the three events and the event status, so it depends on
    // the order of the enum.
    const bool integer = col == COL_KIND || (col >= COL_ONEVENT && col <= COL_EVENTSTATUS) || col == COL_CONDITION ||
                         col == COL_LINEEVENT;
    if (!text && !integer) {
        // Reached by the exit code and the line counts. Undo reports no error here, since these
        // columns changed nothing.
        if (phase != KX_PHASE_UNDO)
            err->status = KX_ERR_NOTWRITABLE;
        return 1;
    }

    if (phase == KX_PHASE_UNDO) {
        // Undo comes once for each binding, but the first one restores the whole configuration and
        // drops the snapshot, so the others find nothing to do. Comparing the request keeps a
        // snapshot from an earlier request from being put back.
        if (m_undoConfigValid && m_undoRequest == ctx->requestId) {
            m_run->SetConfig(m_undoConfig);
            m_undoConfigValid = false;
        }
        return 1;
    }
    if (vb->value.type != (text ? KX_ASN_OCTETSTRING : KX_ASN_INTEGER)) {
        err->status = KX_ERR_WRONGTYPE;
        return 1;
    }
    // Changes are made in a copy and stored as a whole. For text columns i has no meaning, and no
    // text case uses it.
    ProgramConfig cfg = m_run->Config();
    const int32_t i = vb->value.v.i;

    if (phase == KX_PHASE_RESERVE) {
        // The configuration is fixed while the row is active: it has to be deactivated before
        // these columns can change. Status, owner and state were handled above and are not held
        // back by this.
        if (IsActive()) {
            err->status = KX_ERR_INCONSISTENTVALUE;
            return 1;
        }
        const std::string s = text ? Text(vb) : std::string();
        switch (col) {
        case COL_KIND:
            if (i < KIND_NORM || i > KIND_OEVENT)
                err->status = KX_ERR_WRONGVALUE;
            cfg.kind = i;
            break;
        case COL_APPLICATION:
            cfg.application = s;
            break;
        case COL_INFILE:
        case COL_OUTFILE:
            // files of entries live in the configuration directory; empty
            // names no file (file kinds are then not ready)
            if (!s.empty() && !RowFileName(s)) {
                if (ValidFileName(s))
                    KXLog(3, "programmable: file %s refused: it is one of the agent's own files", s.c_str());
                err->status = KX_ERR_WRONGVALUE;
            }
            (col == COL_INFILE ? cfg.inFile : cfg.outFile) = s;
            break;
        case COL_ONEVENT:
        case COL_OFFEVENT:
            // 0 means no event. Whether a turn-on or turn-off event exists is checked later, in
            // the consistent phase, unlike the completion and line events, which are checked right
            // here.
            if (i < 0 || i > 65535)
                err->status = KX_ERR_WRONGVALUE;
            (col == COL_ONEVENT ? cfg.onEvent : cfg.offEvent) = i;
            break;
        case COL_EVENT:
        case COL_LINEEVENT:
            if (i < 0 || i > 65535)
                err->status = KX_ERR_WRONGVALUE;
            else if (!EventExists(i))
                err->status = KX_ERR_INCONSISTENTVALUE;
            (col == COL_EVENT ? cfg.completionEvent : cfg.lineEvent) = i;
            break;
        case COL_EVENTSTATUS:
            if (i < 1 || i > 3)
                err->status = KX_ERR_WRONGVALUE;
            cfg.eventStatus = i;
            break;
        case COL_COMMUNITY:
            cfg.community = s;
            break;
        case COL_DESCRIPTION:
            cfg.description = s;
            break;
        case COL_CONDITION:
            if (i < 1 || i > 3)
                err->status = KX_ERR_WRONGVALUE;
            cfg.condition = i;
            break;
        default:
            break;
        }
        // The cases above may have put a refused value into cfg. Returning here drops that copy
        // and leaves the stored configuration untouched.
        if (err->status)
            return 1;
        // Stored now, so that an activation in the same request sees it;
        // the request's undo puts back what was there before it.
        BeginUndo(ctx->requestId);
        // Taken once per request, before its first change. If a request sets the kind from 1 to 2
        // and then the input file, the snapshot still holds kind 1 and the old file name, and one
        // restore undoes both.
        if (!m_undoConfigValid) {
            m_undoConfigValid = true;
            m_undoConfig = m_run->Config();
        }
        m_run->SetConfig(cfg);
        return 1;
    }
    if (phase == KX_PHASE_CONSISTENT && !IsActive() && (col == COL_ONEVENT || col == COL_OFFEVENT) && i != 0) {
        // One event cannot both start and stop an entry: with a turn-on event of 5, a turn-off
        // event of 5 is refused. cfg holds what the reserve phase stored, so a request that sets
        // both columns is judged by its new values.
        const int other = col == COL_ONEVENT ? cfg.offEvent : cfg.onEvent;
        if (!EventExists(i) || i == other)
            err->status = KX_ERR_WRONGVALUE;
    }
    return 1;
}

// Whoever makes or changes an entry bounds what its console lines may do
// from then on, also when it runs again after a restart: the entry keeps
// every such requester and is saved with them. A failed request may leave
// its requester in: that only narrows. The console adds no bound.
void CCtrlTableRow::NoteRequester()
{
    ProgramConfig cfg = m_run->Config();
    if (!rowauthority::NoteRequester("program", uint32_t(m_index), &cfg.authority))
        return;
    m_run->SetConfig(cfg);
    // The snapshot must learn the requester too; otherwise restoring it would drop the bound that
    // was just added.
    if (m_undoConfigValid)
        m_undoConfig.authority = cfg.authority;
}

void CCtrlTableRow::BeginUndo(uint64_t requestId)
{
    // Undo data belongs to one request. The first change of a new request throws away what the
    // previous one left, and later changes of the same request add to what is there.
    if (m_undoRequest == requestId)
        return;
    m_undoRequest = requestId;
    m_undoConfigValid = false;
    m_undoData.clear();
}

// ---- sub-tables ------------------------------------------------------------------------------------

size_t CCtrlTableRow::TableSize(int table) const
{
    // The two sub-tables that can be written and the two that hold output all live in the runner.
    // An unknown table counts as empty, which makes GetNextData stop at once.
    switch (table) {
    case TABLE_IN:
        return m_run->In().Size();
    case TABLE_VARS:
        return m_run->Vars().Size();
    case TABLE_OUT:
        return m_run->Out().Size();
    case TABLE_ERR:
        return m_run->Err().Size();
    default:
        return 0;
    }
}

bool CCtrlTableRow::GetEntry(KX_VARBIND_T* vb, int table, int column, size_t number) const
{
    // Line numbers in OIDs start at 1 and positions in the containers at 0, hence number - 1
    // below. Number 0 would wrap round to a huge position and is turned away first.
    if (number < 1)
        return false;
    if (table == TABLE_VARS) {
        if (number > m_run->Vars().Size())
            return false;
        auto var = m_run->Vars().Get(number - 1);
        // Column 2 of the variables table is the name and column 3 the value.
        SetText(vb, column == 2 ? var.first : var.second);
        return true;
    }
    CSubTable* t = table == TABLE_IN ? &m_run->In() : table == TABLE_OUT ? &m_run->Out() : &m_run->Err();
    if (number > t->Size())
        return false;
    SetText(vb, t->GetLine(number - 1));
    return true;
}

int CCtrlTableRow::GetData(KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx) const
{
    if (CMibGroup::HasInstance(vb, ctx, 2)) {
        const uint32_t L = ctx->regOid->len;
        if (vb->oid.ids[L] == uint32_t(m_index) &&
            GetEntry(vb, TableOf(ctx), int(ctx->regOid->ids[L - 1]), vb->oid.ids[L + 1]))
            return 1;
    }
    KXVarBindSetType(vb, KX_ASN_NOSUCHINSTANCE);
    return 1;
}

int CCtrlTableRow::GetNextData(KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx) const
{
    // The answer is the column's OID plus two more numbers, so there must be room for both.
    if (!ctx || !ctx->regOid || ctx->regOid->len + 2 > KX_MAX_OID_LEN) {
        KXVarBindSetType(vb, KX_ASN_ENDOFMIBVIEW);
        return 1;
    }
    const uint32_t L = ctx->regOid->len;
    const int table = TableOf(ctx);
    const int column = int(ctx->regOid->ids[L - 1]);
    uint64_t number = 1;
    if (!ctx->before && vb->oid.len > L && vb->oid.ids[L] == uint32_t(m_index))
        number = vb->oid.len > L + 1 ? uint64_t(vb->oid.ids[L + 1]) + 1 : 1;
    if (number < 1)
        number = 1;
    // The size is checked before number is narrowed, so the 32-bit tail holds the same value. Past
    // the last line this entry has no successor, and the varbind is marked as the end of the view.
    if (number <= TableSize(table) && GetEntry(vb, table, column, size_t(number))) {
        uint32_t tail[2] = {uint32_t(m_index), uint32_t(number)};
        KXObjidCopy(&vb->oid, ctx->regOid);
        KXObjidAppend(&vb->oid, tail, 2);
        return 1;
    }
    KXVarBindSetType(vb, KX_ASN_ENDOFMIBVIEW);
    return 1;
}

int CCtrlTableRow::SetDataVar(KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx, int table, KX_SNMPERROR_T* err)
{
    // SetDataProc has already made sure that two instance numbers follow the column, so ids[L + 1]
    // exists.
    const uint32_t L = ctx->regOid->len;
    const uint32_t number = vb->oid.ids[L + 1];
    const int column = int(ctx->regOid->ids[L - 1]);
    switch (ctx->phase) {
    case KX_PHASE_RESERVE:
        if (vb->value.type != KX_ASN_OCTETSTRING)
            err->status = KX_ERR_WRONGTYPE;
        else if (number < 1 || number > uint32_t(INT_MAX))
            err->status = KX_ERR_NOCREATION;
        else if (number > kMaxLines)
            err->status = KX_ERR_WRONGVALUE;
        break;
    case KX_PHASE_COMMIT:
        // Lines are written at commit, unlike the control columns, which are stored at reserve.
        // BeginUndo has to come before the old line is recorded, because it may clear m_undoData.
        NoteRequester();
        BeginUndo(ctx->requestId);
        if (table == TABLE_IN) {
            // Keeps the old text and the old size: undo first writes the text back and then cuts
            // the table to that size, which removes lines the write had added.
            m_undoData.push_back({table, number, m_run->In().Size(), m_run->In().GetLine(number - 1), {}});
            m_run->In().SetLine(number, Text(vb));
        } else {
            m_undoData.push_back({table, number, m_run->Vars().Size(), {}, m_run->Vars().Get(number - 1)});
            m_run->Vars().Set(number, column, Text(vb));
        }
        break;
    case KX_PHASE_UNDO:
        if (m_undoRequest == ctx->requestId) {
            // Goes backwards because a request may write the same line twice. If a line went from
            // a to b to c, the records hold a and then b; undoing the last one first ends with a.
            for (auto u = m_undoData.rbegin(); u != m_undoData.rend(); ++u) {
                if (u->table == TABLE_IN) {
                    m_run->In().SetLine(u->number, u->line);
                    m_run->In().Truncate(u->oldSize);
                } else {
                    // A record holds the name and the value together, so both are written back
                    // even if the request changed just one of them.
                    m_run->Vars().Set(u->number, 2, u->var.first);
                    m_run->Vars().Set(u->number, 3, u->var.second);
                    m_run->Vars().Truncate(u->oldSize);
                }
            }
            // The first undo of the request has put back all its lines; emptying the list makes
            // the undo of its other bindings do nothing.
            m_undoData.clear();
        }
        break;
    default:
        break;
    }
    return 1;
}

// ---- the group ------------------------------------------------------------------------------------

CCtrlTable::CCtrlTable() : CCtrlGroup(CCtrlTableRow::New)
{
    // The callbacks in m_vars are static and find the group through this pointer, so one group can
    // be in use at a time.
    m_this = this;
}

CCtrlTable::~CCtrlTable()
{
    delete m_config;
    delete m_inConfig;
    delete m_dataConfig;
    // The module is deregistered before the rows are cleared, so that requests are no longer
    // routed to rows that are being destroyed.
    if (m_handle > 0)
        KXMibModuleDeregister(m_handle);
    m_handle = 0;
    // the rows go (and retire their runs) while the group still exists
    if (m_table)
        m_table->Clear();
    m_this = nullptr;
}

bool CCtrlTable::Init()
{
    // Stops with false at the first part that cannot be made. What was made before stays in the
    // members, and the destructor takes care of it.
    m_handle = KXMibModuleRegister_cpp(".1.3.6.1.4.1.1977.2", m_vars, 32, nullptr, "programmable", "Programmable MIB");
    if (m_handle <= 0)
        return false;

    using tessaro::IConfigurator;
    m_config = IConfigurator::Create("program", "programmable control table", ".1.3.6.1.4.1.1977.2.3.1",
                                     IConfigurator::ROW_STATUS, COL_STATUS, COL_OWNER);
    if (!m_config)
        return false;
    // Both sub-table configurators are created with the control table's configurator as their
    // parent, so that one must exist first.
    m_inConfig = IConfigurator::Create("programin", "programmable in table", ".1.3.6.1.4.1.1977.2.4.1", m_config);
    m_dataConfig =
        IConfigurator::Create("programdata", "programmable data table", ".1.3.6.1.4.1.1977.2.5.1", m_config);
    if (!m_inConfig || !m_dataConfig)
        return false;
    m_config->AddChild(m_inConfig, 0);
    m_config->AddChild(m_dataConfig, 0);

    IConfigurator* c = m_config;
    c->AddInteger(COL_KIND, "vm", "Virtual Machine");
    const char* kinds[] = {"norm",           "ifile",          "iofile",  "ofile",  "console",
                           "console-ifile", "console-iofile", "console-ofile", "ioevent", "oevent"};
    // The names follow the numbers of the kinds, from 1 for norm to 10 for oevent. A name moved in
    // the array would silently change what saved or typed commands mean.
    for (int k = 0; k < 10; ++k)
        c->AddEnum(COL_KIND, k + 1, kinds[k]);
    c->AddString(COL_APPLICATION, "application", "Application");
    c->AddString(COL_INFILE, "infile", "Input file");
    c->AddString(COL_OUTFILE, "outfile", "Output file");
    c->AddInteger(COL_ONEVENT, "onevent", "Turn on event");
    c->AddInteger(COL_OFFEVENT, "offevent", "Turn off event");
    c->AddInteger(COL_EVENT, "event", "Completion event");
    c->AddInteger(COL_EVENTSTATUS, "eventstatus", "");
    c->AddEnum(COL_EVENTSTATUS, -1, "eventReady");
    c->AddEnum(COL_EVENTSTATUS, -2, "eventFired");
    c->AddEnum(COL_EVENTSTATUS, -3, "eventAlwaysReady");
    c->AddEnum(COL_EVENTSTATUS, 1, "ready");
    c->AddEnum(COL_EVENTSTATUS, 2, "fired");
    c->AddEnum(COL_EVENTSTATUS, 3, "alwaysready");
    c->AddString(COL_COMMUNITY, "community", "Community string");
    c->AddString(COL_DESCRIPTION, "description", "Description");
    c->AddAlias("description", "descr");
    c->AddInteger(COL_CONDITION, "eventcondition", "Determines when the event is triggered");
    c->AddEnum(COL_CONDITION, 1, "fireonsuccess");
    c->AddEnum(COL_CONDITION, 2, "fireonfailure");
    c->AddEnum(COL_CONDITION, 3, "fireoneither");
    c->AddInteger(COL_LINEEVENT, "lineoutevent", "Line output event");
    // As in the control table, the numbers are the last part of the column's OID: .4.1.2 for a
    // line, .5.1.2 and .5.1.3 for a variable's name and value.
    m_inConfig->AddString(2, "line", "Input data");
    m_dataConfig->AddString(2, "name", "Variable name");
    m_dataConfig->AddString(3, "value", "Variable value");
    m_config->Commit();
    m_inConfig->Commit();
    m_dataConfig->Commit();
    return true;
}

void CCtrlTable::SaveState(FILE* out)
{
    if (m_config && out)
        m_config->Save(out);
}

// Although const, this stores the index it finds, so the next search goes on from there instead of
// from the start.
int CCtrlTable::NextFree() const
{
    // a row made with the next free index moves it on
    m_nextFree = SkipUsedIndexes(m_nextFree, [this](int i) { return m_table->FindRow(i) != nullptr; });
    return m_nextFree;
}

int CCtrlTable::GetScalarVar(KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx) const
{
    switch (CMibGroup::Column(ctx)) {
    case SC_NEXTFREE:
        KXVarBindSetInt(vb, KX_ASN_INTEGER, NextFree());
        return 1;
    case SC_COUNT:
        KXVarBindSetInt(vb, KX_ASN_INTEGER, m_table->GetRowCount());
        return 1;
    default:
        return 0;
    }
}

int CCtrlTable::SetScalarVar(KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx, KX_SNMPERROR_T* err)
{
    if (CMibGroup::Column(ctx) != SC_NEXTFREE) {
        if (ctx->phase != KX_PHASE_UNDO)
            err->status = KX_ERR_NOTWRITABLE;
        return 1;
    }
    // Nothing is put back: an index claimed by a request that then failed is just passed over.
    if (ctx->phase == KX_PHASE_UNDO)
        return 1;
    if (vb->value.type != KX_ASN_INTEGER) {
        err->status = KX_ERR_WRONGTYPE;
        return 1;
    }
    const int32_t v = vb->value.v.i;
    // Writing the scalar claims an index, and it works just with the value that is free now. If
    // two managers both read 5, the first to write 5 moves the scalar on, and the second gets an
    // inconsistent value and has to read again.
    if (ctx->phase == KX_PHASE_CONSISTENT && v != NextFree()) {
        err->status = KX_ERR_INCONSISTENTVALUE;
    } else if (ctx->phase == KX_PHASE_COMMIT) {
        m_nextFree = NextIndexAfter(v, [this](int i) { return m_table->FindRow(i) != nullptr; });
    }
    return 1;
}

// ---- callbacks ------------------------------------------------------------------------------------

int CCtrlTable::GetProc(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx)
{
    // m_this is null while no group exists, and the callbacks then return 0. Control columns go to
    // the table, which finds the row.
    return m_this ? m_this->m_table->Get(vb, ctx) : 0;
}

int CCtrlTable::GetNextProc(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx)
{
    return m_this ? m_this->m_table->GetNext(vb, ctx) : 0;
}

int CCtrlTable::SetProc(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx, KX_SNMPERROR_T* err)
{
    return m_this ? m_this->m_table->Set(vb, ctx, err) : 0;
}

int CCtrlTable::GetScalarProc(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx)
{
    // The scalars belong to no row, so the group answers these itself rather than passing them to
    // the table.
    return m_this ? m_this->GetScalar(vb, ctx) : 0;
}

int CCtrlTable::GetNextScalarProc(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx)
{
    return m_this ? m_this->GetNextScalar(vb, ctx) : 0;
}

int CCtrlTable::SetScalarProc(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx, KX_SNMPERROR_T* err)
{
    return m_this ? m_this->SetScalar(vb, ctx, err) : 0;
}

int CCtrlTable::GetDataProc(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx)
{
    return m_this ? m_this->m_table->GetData(vb, ctx) : 0;
}

int CCtrlTable::GetNextDataProc(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx)
{
    return m_this ? m_this->m_table->GetNextData(vb, ctx) : 0;
}

int CCtrlTable::SetDataProc(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx, KX_SNMPERROR_T* err)
{
    if (!m_this || !vb || !ctx || !err)
        return 0;
    // Without exactly an entry and a line number there is no cell to write. Undo stays silent
    // about it, since the earlier phases changed nothing for such a binding.
    if (!CMibGroup::HasInstance(vb, ctx, 2)) {
        if (ctx->phase != KX_PHASE_UNDO)
            err->status = KX_ERR_NOCREATION;
        return 1;
    }
    const uint32_t index = vb->oid.ids[ctx->regOid->len];
    // An index above INT_MAX would turn negative in the conversion to int, so it is treated as a
    // row that does not exist.
    auto* row = index <= uint32_t(INT_MAX) ? static_cast<CCtrlTableRow*>(m_this->m_table->FindRow(int(index))) : nullptr;
    if (!row) {
        // Writing a line does not create its entry: the control row has to be there first.
        if (ctx->phase != KX_PHASE_UNDO)
            err->status = KX_ERR_NOCREATION;
        return 1;
    }
    return row->SetDataVar(vb, ctx, TableOf(ctx), err);
}

}  // namespace te_programmable
