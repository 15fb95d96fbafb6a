// appflow-module entry points and the control group with its variable
// records: control, summary, summary history, live and finished
// conversations, and the history flush scalar.
#include "appflow.h"

#include <dorsa/vecdns.h>
#include <kx/configurator.h>
#include <kx/module.h>


#include <string>

extern "C" {
// Both pointers are set by KXSubAgentInit and go back to null when that fails or when
// KXSubAgentClose runs, so a null here means the module is not up.
teappflow::CAppflowGrp* appflow = nullptr;
teappflow::CAppflowAlarmGrp* appflow_alarm = nullptr;
}

namespace teappflow {

void CancelSwitches();

namespace {

const KX_SUBAGENT_INFO_T g_info = {"Application Flow MIB", KX_MODULE_VENDOR, KX_MODULE_BUILD,
                                   KX_MODULE_BUILD_DATE};
// Kept from KXSubAgentInit because the unload in KXSubAgentClose must pass the same id that the
// load was made with.
int g_ownId = 0;
// -1 means rmonc is not loaded; KXSubAgentClose unloads it only when the id is 0 or more.
int g_rmoncId = -1;

// Event handlers may be called once more by a pulse already running on
// another thread after they are deregistered, so the code stays mapped.
void PinModule()
{
    // Stays false after a failed attempt, so the next KXSubAgentInit tries again; once it is true,
    // further calls do nothing.
    static bool pinned = false;
    if (!pinned)
        pinned = KXKeepLoaded(reinterpret_cast<void*>(&PinModule), "appflow") != 0;
}

// The texts of the records' identifiers live as long as the records.
std::string g_oidText[125];

// SNMP type of a column of the live table (table 4, columns 1 to 44). A column that matches no
// test falls through to INTEGER, so a new counter column needs its own case here.
int LiveType(int col)
{
    if (col == 1 || col == 3)
        return KX_ASN_IPADDRESS;
    if (col == 5)
        return KX_ASN_OCTETSTRING;
    if (col == 7)
        return KX_ASN_TIMETICKS;
    if (col == 23 || col == 24 || col == 40 || col == 41)
        return KX_ASN_COUNTER64;
    if ((col >= 25 && col <= 27) || col >= 42)
        return KX_ASN_COUNTER32;
    return KX_ASN_INTEGER;
}

// The history table is the live table with one more TimeTicks column put in at 9. Later columns
// are therefore shifted by one and take the type of the live column before them: history 24 asks
// for live 23 and gets COUNTER64, and history 45 asks for live 44.
int HistType(int col)
{
    if (col == 9)
        return KX_ASN_TIMETICKS;
    if (col == 8)
        return KX_ASN_INTEGER;
    return LiveType(col > 9 ? col - 1 : col);
}

// Fills all 125 records in order: 21 control, 6 summary, 8 summary history, 44 live and 45
// finished columns make 124, and the scalar takes the last slot. A new column needs room in both
// g_oidText and m_vars.
void BuildRecords(KX_MIBVAR_T* v)
{
    int n = 0;
    auto add = [&](int table, int col, int type, int access, int32_t lo, int32_t hi, uint32_t llo, uint32_t lhi,
                   bool data) {
        // Relative to the registered subtree: table 4, column 23 gives ".4.1.23". The record keeps
        // a pointer into this string, so the entry must not be changed while the records are
        // registered.
        g_oidText[n] = "." + std::to_string(table) + ".1." + std::to_string(col);
        KX_MIBVAR_T& r = v[n];
        r.oid = const_cast<char*>(g_oidText[n].c_str());
        r.type = type;
        r.access = access;
        r.minValue = lo;
        r.maxValue = hi;
        r.minLength = llo;
        r.maxLength = lhi;
        // Data tables (3 to 5) are answered by GetData and GetNextData of the control table, the
        // control and summary tables by its plain Get and GetNext.
        r.get = data ? CAppflowGrp::GetDataProc : CAppflowGrp::GetProc;
        r.getNext = data ? CAppflowGrp::GetNextDataProc : CAppflowGrp::GetNextProc;
        // Without a set handler a column cannot be written, so read-create columns alone get one.
        r.set = access == KX_ACCESS_READ_CREATE ? CAppflowGrp::SetProc : nullptr;
        // Packs table and column into one number, 423 for table 4, column 23. Columns stay below
        // 100, so no two records share a value.
        r.userData = reinterpret_cast<void*>(intptr_t(table * 100 + col));
        ++n;
    };
    const int RC = KX_ACCESS_READ_CREATE, RO = KX_ACCESS_READ_ONLY;
    add(1, 1, KX_ASN_INTEGER, KX_ACCESS_NOT_ACCESSIBLE, 0, 0, 0, 0, false);
    add(1, 2, KX_ASN_OBJID, RC, 0, 0, 0, 0, false);
    add(1, 3, KX_ASN_OCTETSTRING, RC, 0, 0, 0, 255, false);
    add(1, 4, KX_ASN_OCTETSTRING, RC, 0, 0, 0, 255, false);
    add(1, 5, KX_ASN_INTEGER, RC, 0, 65535, 0, 0, false);
    add(1, 6, KX_ASN_INTEGER, RC, 0, 65535, 0, 0, false);
    add(1, 7, KX_ASN_INTEGER, RC, 1, 2, 0, 0, false);
    add(1, 8, KX_ASN_INTEGER, RC, 0, 65535, 0, 0, false);
    add(1, 9, KX_ASN_INTEGER, RC, 0, 65535, 0, 0, false);
    add(1, 10, KX_ASN_INTEGER, RC, 0, 65535, 0, 0, false);
    add(1, 11, KX_ASN_INTEGER, RO, 0, 0, 0, 0, false);
    add(1, 12, KX_ASN_INTEGER, RC, 0, 2147483647, 0, 0, false);
    add(1, 13, KX_ASN_INTEGER, RO, 0, 0, 0, 0, false);
    add(1, 14, KX_ASN_INTEGER, RO, 0, 0, 0, 0, false);
    add(1, 15, KX_ASN_INTEGER, RC, 0, 65535, 0, 0, false);
    add(1, 16, KX_ASN_INTEGER, RC, 0, 65535, 0, 0, false);
    add(1, 17, KX_ASN_TIMETICKS, RO, 0, 0, 0, 0, false);
    add(1, 18, KX_ASN_OCTETSTRING, RC, 0, 0, 0, 255, false);
    add(1, 19, KX_ASN_OCTETSTRING, RC, 0, 0, 0, 127, false);
    add(1, 20, KX_ASN_INTEGER, RC, 1, 6, 0, 0, false);
    add(1, 21, KX_ASN_COUNTER32, RO, 0, 0, 0, 0, false);   // SYNs the live-conversation cap refused
    const int summ[6] = {KX_ASN_COUNTER32, KX_ASN_COUNTER32, KX_ASN_INTEGER,
                         KX_ASN_COUNTER32, KX_ASN_COUNTER32, KX_ASN_INTEGER};
    for (int c = 1; c <= 6; ++c)
        add(2, c, summ[c - 1], RO, 0, 0, 0, 0, false);
    const int hist[8] = {KX_ASN_INTEGER,   KX_ASN_TIMETICKS, KX_ASN_COUNTER32, KX_ASN_COUNTER32,
                         KX_ASN_INTEGER,   KX_ASN_COUNTER32, KX_ASN_COUNTER32, KX_ASN_INTEGER};
    for (int c = 1; c <= 8; ++c)
        add(3, c, hist[c - 1], RO, 0, 0, 0, 0, true);
    for (int c = 1; c <= 44; ++c)
        add(4, c, LiveType(c), RO, 0, 0, 0, 0, true);
    for (int c = 1; c <= 45; ++c)
        add(5, c, HistType(c), RO, 0, 0, 0, 0, true);
    // Here n is 124, the last slot. The scalar has no table and column, so add() cannot build it;
    // its user data 98 lies below 101, the smallest value a table column gets.
    g_oidText[n] = ".98";
    KX_MIBVAR_T& r = v[n];
    r = KX_MIBVAR_T{const_cast<char*>(g_oidText[n].c_str()), KX_ASN_INTEGER, KX_ACCESS_READ_WRITE, 1, 2, 0, 0,
                    CAppflowGrp::GetScalarProc, CAppflowGrp::GetNextScalarProc, CAppflowGrp::SetScalarProc,
                    reinterpret_cast<void*>(intptr_t(98))};
}

}  // namespace

CAppflowGrp* CAppflowGrp::m_this = nullptr;
// The size must equal the number of records BuildRecords writes, which does not check its bounds.
KX_MIBVAR_T CAppflowGrp::m_vars[125];

CAppflowGrp::CAppflowGrp() : CCtrlGroup(CAppflowGrpRow::New)
{
    // The static handlers get no object pointer and reach the group through m_this, so it is set
    // before Init registers them.
    m_this = this;
    m_dns = new CVecDns();
}

CAppflowGrp::~CAppflowGrp()
{
    // The timer goes first because its callback walks m_table, and the records are deregistered
    // next because their handlers reach the same table. Only then can the rows be deleted.
    if (m_maintenance)
        KXTimerRemove(m_maintenance);
    m_maintenance = 0;
    if (m_handle > 0)
        KXMibModuleDeregister(m_handle);
    m_handle = 0;
    // rows first: they give their names back to the resolver
    delete m_table;
    m_table = nullptr;
    delete m_config;
    m_config = nullptr;
    delete m_dns;
    m_dns = nullptr;
    m_this = nullptr;
}

bool CAppflowGrp::Init()
{
    int cap = 0;
    // The limit is static and outlives the group, so it is put back to the default before the
    // setting is read. A value out of range is logged and leaves the default in force.
    CAppflowConnTable::m_maxLive = kDefaultMaxConversations;
    if (KXGetIniInteger("AppflowMaxConversations", &cap)) {
        if (cap >= 1 && cap <= kMaxMaxConversations)
            CAppflowConnTable::m_maxLive = cap;
        else
            KXLog(2, "AppflowMaxConversations %d is outside 1..%d; %d is used", cap, int(kMaxMaxConversations),
                  int(kDefaultMaxConversations));
    }
    // Must come before the registration, which is handed this array.
    BuildRecords(m_vars);
    m_handle = KXMibModuleRegister_cpp(".1.3.6.1.4.1.1977.7", m_vars, m_numvars, nullptr, "appflow",
                                       "Application Flow MIB");
    if (m_handle <= 0)
        return false;
    using tessaro::IConfigurator;
    // The column numbers given below are those of table 1 in BuildRecords, and the two must stay
    // in step: "minport" is column 5, the integer with range 0 to 65535. If no configurator is
    // created, Init still succeeds and SaveState writes nothing.
    IConfigurator* c = IConfigurator::Create("appflow", "appflow control table", ".1.3.6.1.4.1.1977.7.1.1",
                                             IConfigurator::ROW_STATUS, 20, 19);
    if (c) {
        c->AddString(2, "datasource", "Data soure (interface ID)");
        c->AddAlias("datasource", "datasrc");
        c->AddString(3, "client", "Client address");
        c->AddString(4, "server", "Server address");
        c->AddInteger(5, "minport", "Port range: minimum");
        c->AddInteger(6, "maxport", "Port range: maximum");
        c->AddInteger(7, "datacontrol", "Data flow control");
        c->AddAlias("datacontrol", "datactrl");
        c->AddEnum(7, 1, "on");
        c->AddEnum(7, 2, "off");
        c->AddInteger(8, "onevent", "Turn on event");
        c->AddInteger(9, "offevent", "Turn off event");
        c->AddInteger(10, "buckets", "Summary buckets requested");
        c->AddInteger(12, "summary", "Summary interval");
        c->AddInteger(15, "history", "History table size limit");
        c->AddInteger(16, "timeout", "Connection timeout threshold");
        c->AddString(18, "description", "Description");
        c->AddAlias("description", "descr");
        c->Commit();
    }
    m_config = c;
    return true;
}

// Runs only while some active row waits for an event it names, so an idle
// module keeps no timer.
void CAppflowGrp::WatchHandlers()
{
    // A nonzero m_maintenance means the timer is running, so repeated calls never start a second
    // one.
    if (!m_maintenance)
        m_maintenance = KXTimerAddDebug(MaintenanceProc, 100, this, "COMPONENT", "appflow_grp.cpp", 92);
}

int CAppflowGrp::MaintenanceProc(uint32_t, uint32_t, void* user)
{
    auto* g = static_cast<CAppflowGrp*>(user);
    bool waiting = false;
    // RetryHandlers stands on the left of the || so that it runs for every row. With the operands
    // swapped, the first row still waiting would keep the rows after it from being retried.
    if (g && g->m_table)
        for (CCtrlRow* r = g->m_table->FirstRow(); r; r = g->m_table->FindNextRow(r->GetIndex(), false))
            waiting = static_cast<CAppflowGrpRow*>(r)->RetryHandlers() || waiting;
    if (waiting)
        return 0;
    // Cleared as the timer ends itself by returning -1, so that the next WatchHandlers can start a
    // new one and the destructor does not remove a timer that is gone.
    if (g)
        g->m_maintenance = 0;
    return -1;
}

void CAppflowGrp::SaveState(FILE* out)
{
    if (m_config && out)
        m_config->Save(out);
}

CAppflowGrpRow* CAppflowGrp::FindRow(int index) const
{
    return m_table ? static_cast<CAppflowGrpRow*>(m_table->FindRow(index)) : nullptr;
}

int CAppflowGrp::GetScalarVar(KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx) const
{
    return GetBaseScalarVar(vb, Column(ctx)) ? 1 : 0;
}

int CAppflowGrp::SetScalarVar(KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx, KX_SNMPERROR_T* err)
{
    return SetBaseScalarVar(vb, ctx, Column(ctx), err) ? 1 : 0;
}

int CAppflowGrp::GetProc(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx)
{
    return m_this && m_this->m_table ? m_this->m_table->Get(vb, ctx) : 0;
}

int CAppflowGrp::GetNextProc(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx)
{
    return m_this && m_this->m_table ? m_this->m_table->GetNext(vb, ctx) : 0;
}

int CAppflowGrp::SetProc(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx, KX_SNMPERROR_T* err)
{
    // The result is held while FlushPulses runs, which happens after the table's Set has returned,
    // whether or not it succeeded.
    int rc = m_this && m_this->m_table ? m_this->m_table->Set(vb, ctx, err) : 0;
    FlushPulses();
    return rc;
}

int CAppflowGrp::GetDataProc(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx)
{
    return m_this && m_this->m_table ? m_this->m_table->GetData(vb, ctx) : 0;
}

int CAppflowGrp::GetNextDataProc(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx)
{
    return m_this && m_this->m_table ? m_this->m_table->GetNextData(vb, ctx) : 0;
}

int CAppflowGrp::GetScalarProc(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx)
{
    // Before the group exists and after it is destroyed m_this is null, and the request gets 0, as
    // in the other handlers.
    return m_this ? m_this->GetScalar(vb, ctx) : 0;
}

int CAppflowGrp::GetNextScalarProc(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx)
{
    return m_this ? m_this->GetNextScalar(vb, ctx) : 0;
}

int CAppflowGrp::SetScalarProc(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx, KX_SNMPERROR_T* err)
{
    return m_this ? m_this->SetScalar(vb, ctx, err) : 0;
}

}  // namespace teappflow

using namespace teappflow;

extern "C" APPFLOW_EXPORT int KXSubAgentInit(int ownId)
{
    g_ownId = ownId;
    // Nothing has been created yet, so a failed load needs no cleanup beyond setting the id back
    // to -1.
    g_rmoncId = KXSubAgentLoad("rmonc", ownId);
    if (g_rmoncId < 0) {
        g_rmoncId = -1;
        return 0;
    }
    PinModule();
    appflow = new CAppflowGrp();
    bool ok = appflow->Init();
    appflow_alarm = new CAppflowAlarmGrp();
    // Init is called before ok is tested, so the alarm group is initialised even when the control
    // group failed; either failure then deletes both groups.
    ok = appflow_alarm->Init() && ok;
    if (!ok) {
        delete appflow_alarm;
        appflow_alarm = nullptr;
        delete appflow;
        appflow = nullptr;
        return 0;
    }
    return 1;
}

extern "C" APPFLOW_EXPORT const KX_SUBAGENT_INFO_T* KXSubAgentInfo(void)
{
    return &g_info;
}

extern "C" APPFLOW_EXPORT int KXSubAgentSave(int, FILE* out)
{
    if (appflow && out)
        appflow->SaveState(out);
    if (appflow_alarm && out)
        appflow_alarm->SaveState(out);
    // Reports 1 even when there was no stream or no group and nothing was written.
    return 1;
}

extern "C" APPFLOW_EXPORT int KXSubAgentClose(void)
{
    // the alarm rows look control rows up by index, so either may go first
    delete appflow;
    appflow = nullptr;
    delete appflow_alarm;
    appflow_alarm = nullptr;
    // Comes after both groups are gone and before rmonc, which was loaded ahead of them, is
    // unloaded last.
    CancelSwitches();
    if (g_rmoncId >= 0)
        KXSubAgentUnload(g_rmoncId, g_ownId);
    g_rmoncId = -1;
    return 1;
}
