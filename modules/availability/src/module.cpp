// availability-module entry points and the MIB group: the control table,
// the status table, the history table and the flush scalar.
#include "availability.h"

#include <kx/configurator.h>
#include <kx/module.h>


namespace {

// Static, because KXSubAgentInfo hands out its address.
const KX_SUBAGENT_INFO_T g_info = {"Availability MIB", KX_MODULE_VENDOR, KX_MODULE_BUILD, KX_MODULE_BUILD_DATE};

// Kept from KXSubAgentInit because unloading rmonc needs the same id again.
int g_ownId = 0;
// -1 means rmonc is not loaded, and KXSubAgentClose then skips its unload.
int g_rmoncId = -1;

// Event handlers may be called once more by a pulse already running on
// another thread after they are deregistered, so the code stays mapped.
void PinModule()
{
    // Set only once pinning succeeds, so a failed attempt is repeated at the next init and a
    // successful one is not. Any address inside the module would do; the function's own is at
    // hand.
    static bool pinned = false;
    if (!pinned)
        pinned = KXKeepLoaded(reinterpret_cast<void*>(&PinModule), "availability") != 0;
}

}  // namespace

extern "C" {
CAvailabilityGrp* availability_grp = nullptr;
}

// The agent calls plain static functions, which reach the group through this pointer. It is null
// while no group exists, and they then return 0.
CAvailabilityGrp* CAvailabilityGrp::m_this = nullptr;

// These macros build one m_vars entry each. The last argument is the column selector, carried as a
// pointer-sized value. Read-only entries have no set function.
#define AV_RO(oid, type, sel) \
    {(char*)oid, type, KX_ACCESS_READ_ONLY, 0, 0, 0, 0, CAvailabilityGrp::GetProc, CAvailabilityGrp::GetNextProc, \
     nullptr, (void*)sel}
// For the index column: not accessible, but wired to the same get functions as the others.
#define AV_NA(oid, type, sel)                                                                                      \
    {(char*)oid, type, KX_ACCESS_NOT_ACCESSIBLE, 0, 0, 0, 0, CAvailabilityGrp::GetProc, CAvailabilityGrp::GetNextProc, \
     nullptr, (void*)sel}
// For columns that can be written when a row is created. lo and hi bound an integer, llo and lhi
// the length of a string, as with the 0 to 127 of the owner column.
#define AV_RC(oid, type, lo, hi, llo, lhi, sel)                                                                  \
    {(char*)oid, type, KX_ACCESS_READ_CREATE, lo, hi, llo, lhi, CAvailabilityGrp::GetProc,                     \
     CAvailabilityGrp::GetNextProc, CAvailabilityGrp::SetProc, (void*)sel}
// History columns go through the data functions, because their instances carry a bucket number as
// well as the row's index.
#define AV_HI(oid, type, sel)                                                                                     \
    {(char*)oid, type, KX_ACCESS_READ_ONLY, 0, 0, 0, 0, CAvailabilityGrp::GetDataProc,                          \
     CAvailabilityGrp::GetNextDataProc, nullptr, (void*)sel}

// The selectors must match the enum in availabilityrow.cpp: .2.1.1 carries 21, the test time, and
// .3.1.5 carries 35, the bucket's average. Entries stand in ascending numeric order, .9 before
// .10. The size 28 is repeated in the registration call in Init. The limits here match those
// SetCtrlVar checks, so change both together.
KX_MIBVAR_T CAvailabilityGrp::m_vars[28] = {
    AV_NA(".1.1.1", KX_ASN_INTEGER, 1),
    AV_RC(".1.1.2", KX_ASN_IPADDRESS, 0, 0, 0, 0, 2),
    AV_RC(".1.1.3", KX_ASN_INTEGER, 0, 65535, 0, 0, 3),
    AV_RC(".1.1.4", KX_ASN_INTEGER, 1, 2, 0, 0, 4),
    AV_RC(".1.1.5", KX_ASN_INTEGER, 0, availability::kMaxInterval, 0, 0, 5),
    AV_RC(".1.1.6", KX_ASN_INTEGER, 1, 2, 0, 0, 6),
    AV_RC(".1.1.7", KX_ASN_INTEGER, 0, 65535, 0, 0, 7),
    AV_RC(".1.1.8", KX_ASN_INTEGER, 0, 65535, 0, 0, 8),
    AV_RC(".1.1.9", KX_ASN_INTEGER, 0, 65535, 0, 0, 9),
    AV_RC(".1.1.10", KX_ASN_INTEGER, 1, 3, 0, 0, 10),
    AV_RC(".1.1.11", KX_ASN_INTEGER, 0, 65535, 0, 0, 11),
    AV_RO(".1.1.12", KX_ASN_INTEGER, 12),
    AV_RC(".1.1.13", KX_ASN_INTEGER, 0, availability::kMaxInterval, 0, 0, 13),
    AV_RO(".1.1.14", KX_ASN_TIMETICKS, 14),
    AV_RC(".1.1.15", KX_ASN_OCTETSTRING, 0, 0, 0, 127, 15),
    AV_RC(".1.1.16", KX_ASN_INTEGER, 1, 6, 0, 0, 16),
    AV_RC(".1.1.17", KX_ASN_INTEGER, 0, 65535, 0, 0, 17),
    AV_RC(".1.1.18", KX_ASN_INTEGER, 0, 65535, 0, 0, 18),
    AV_RO(".2.1.1", KX_ASN_TIMETICKS, 21),
    AV_RO(".2.1.2", KX_ASN_INTEGER, 22),
    AV_RO(".2.1.3", KX_ASN_INTEGER, 23),
    AV_RO(".2.1.4", KX_ASN_INTEGER, 24),
    AV_HI(".3.1.1", KX_ASN_INTEGER, 31),
    AV_HI(".3.1.2", KX_ASN_TIMETICKS, 32),
    AV_HI(".3.1.3", KX_ASN_TIMETICKS, 33),
    AV_HI(".3.1.4", KX_ASN_INTEGER, 34),
    AV_HI(".3.1.5", KX_ASN_INTEGER, 35),
    {(char*)".98", KX_ASN_INTEGER, KX_ACCESS_READ_WRITE, 1, 2, 0, 0, CAvailabilityGrp::GetScalarProc,
     CAvailabilityGrp::GetNextScalarProc, CAvailabilityGrp::SetScalarProc, (void*)98},
};

// Hands the row factory to the base class and sets m_this before Init registers the variables, so
// a request that follows at once finds the group.
CAvailabilityGrp::CAvailabilityGrp() : CCtrlGroup(CAvailabilityGrpRow::New)
{
    m_this = this;
}

CAvailabilityGrp::~CAvailabilityGrp()
{
    // rows first: their deactivation gives up the running probes
    delete m_table;
    // The variables are still registered at this point. A table request that arrives now sees the
    // null pointer and returns 0.
    m_table = nullptr;
    delete m_config;
    m_config = nullptr;
    // The handle is not positive when Init failed to register, and then there is nothing to
    // deregister.
    if (m_handle > 0)
        KXMibModuleDeregister(m_handle);
    m_handle = 0;
    m_this = nullptr;
}

// Registers the variables, then describes the columns for the configuration commands. Only a
// failed registration is an error; the caller then deletes the group.
bool CAvailabilityGrp::Init()
{
    m_handle = KXMibModuleRegister_cpp(".1.3.6.1.4.1.1977.6", m_vars, 28, nullptr, "availability",
                                       "Service Availability MIB");
    if (m_handle <= 0)
        return false;
    using tessaro::IConfigurator;
    // 16 and 15 are the status and owner columns, the same numbers as in m_vars.
    IConfigurator* c = IConfigurator::Create("availability", "availability control table", ".1.3.6.1.4.1.1977.6.1.1",
                                             IConfigurator::ROW_STATUS, 16, 15);
    // Without a configurator the tables still work over SNMP, but SaveState then writes nothing.
    if (c) {
        // The first argument of each call is a column selector. Columns 12 and 14 are left out
        // because they are read-only.
        c->AddString(2, "dest", "Destination address");
        c->AddInteger(3, "port", "Destination port");
        c->AddInteger(4, "method", "Test type");
        c->AddEnum(4, 1, "application");
        c->AddEnum(4, 2, "network");
        c->AddInteger(5, "sample", "Sample interval");
        c->AddInteger(6, "datacontrol", "Data flow control");
        c->AddAlias("datacontrol", "datactrl");
        c->AddEnum(6, 1, "on");
        c->AddEnum(6, 2, "off");
        c->AddInteger(7, "onevent", "Turn on event");
        c->AddInteger(8, "offevent", "Turn off event");
        c->AddInteger(9, "event", "Test failure event");
        c->AddInteger(10, "eventstatus", "Event flow control");
        c->AddEnum(10, 1, "ready");
        c->AddEnum(10, 2, "fired");
        c->AddEnum(10, -3, "alwaysReady");
        c->AddEnum(10, 3, "alwaysready");
        c->AddInteger(11, "buckets", "History buckets requested");
        c->AddInteger(13, "history", "History interval");
        c->AddInteger(17, "passevent", "Test result changed to pass event");
        c->AddInteger(18, "failevent", "Test result changed to fail event");
        c->Commit();
    }
    m_config = c;
    return true;
}

// Writes the control rows as configuration; results and history are not part of it.
void CAvailabilityGrp::SaveState(FILE* out)
{
    if (m_config && out)
        m_config->Save(out);
}

int CAvailabilityGrp::GetScalarVar(KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx) const
{
    return GetBaseScalarVar(vb, Column(ctx)) ? 1 : 0;
}

int CAvailabilityGrp::SetScalarVar(KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx, KX_SNMPERROR_T* err)
{
    return SetBaseScalarVar(vb, ctx, Column(ctx), err) ? 1 : 0;
}

// This and the other table functions check the group and its table, since the table goes first
// when the group is destroyed.
int CAvailabilityGrp::GetProc(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx)
{
    return m_this && m_this->m_table ? m_this->m_table->Get(vb, ctx) : 0;
}

int CAvailabilityGrp::GetNextProc(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx)
{
    return m_this && m_this->m_table ? m_this->m_table->GetNext(vb, ctx) : 0;
}

int CAvailabilityGrp::SetProc(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx, KX_SNMPERROR_T* err)
{
    return m_this && m_this->m_table ? m_this->m_table->Set(vb, ctx, err) : 0;
}

// Used by the history entries of m_vars, where a plain Get would not take the bucket number into
// account.
int CAvailabilityGrp::GetDataProc(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx)
{
    return m_this && m_this->m_table ? m_this->m_table->GetData(vb, ctx) : 0;
}

int CAvailabilityGrp::GetNextDataProc(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx)
{
    return m_this && m_this->m_table ? m_this->m_table->GetNextData(vb, ctx) : 0;
}

// The flush scalar belongs to the group and not to a row, so no table is needed.
int CAvailabilityGrp::GetScalarProc(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx)
{
    return m_this ? m_this->GetScalar(vb, ctx) : 0;
}

int CAvailabilityGrp::GetNextScalarProc(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx)
{
    return m_this ? m_this->GetNextScalar(vb, ctx) : 0;
}

int CAvailabilityGrp::SetScalarProc(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx, KX_SNMPERROR_T* err)
{
    return m_this ? m_this->SetScalar(vb, ctx, err) : 0;
}

// ---- entry points ----------------------------------------------------------------------

extern "C" AVAILABILITY_EXPORT int KXSubAgentInit(int ownId)
{
    g_ownId = ownId;
    // rmonc has to be loaded first; without it the module refuses to start, before any worker or
    // group exists.
    g_rmoncId = KXSubAgentLoad("rmonc", ownId);
    if (g_rmoncId < 0) {
        g_rmoncId = -1;
        return 0;
    }
    PinModule();
    // The workers start here, once: no probe thread is ever started or
    // joined while the agent answers requests.
    int probes = availability::kDefaultMaxProbes;
    // A missing setting leaves the default in place. A value outside the range is replaced by the
    // default and not by the nearest limit, so 0 does not become 1.
    if (KXGetIniInteger("AvailabilityMaxProbes", &probes) &&
        (probes < 1 || probes > availability::kMaxMaxProbes)) {
        KXLog(2, "AvailabilityMaxProbes %d is outside 1..%d; %d is used", probes, availability::kMaxMaxProbes,
              availability::kDefaultMaxProbes);
        probes = availability::kDefaultMaxProbes;
    }
    // Not fatal: the tables can still be read and configured, but tests do not run.
    if (!availability::StartProbePool(probes))
        KXLog(2, "Availability: no probe worker could be started; tests fail to start");
    else if (availability::ProbeWorkers() < probes)
        KXLog(2, "Availability: %d of %d probe workers started", availability::ProbeWorkers(), probes);
    // The group comes after the pool, because once Init has registered the variables a row may be
    // activated and ask for a probe.
    availability_grp = new CAvailabilityGrp();
    if (!availability_grp->Init()) {
        // Undoes the steps in reverse order: the group, the workers, then rmonc. The pointers and
        // ids are reset so that a later KXSubAgentClose does not release them again.
        delete availability_grp;
        availability_grp = nullptr;
        availability::StopProbePool();
        KXSubAgentUnload(g_rmoncId, g_ownId);
        g_rmoncId = -1;
        return 0;
    }
    return 1;
}

extern "C" AVAILABILITY_EXPORT const KX_SUBAGENT_INFO_T* KXSubAgentInfo(void)
{
    return &g_info;
}

// Reports success even when there is no group or no file to write to.
extern "C" AVAILABILITY_EXPORT int KXSubAgentSave(int, FILE* out)
{
    if (availability_grp && out)
        availability_grp->SaveState(out);
    return 1;
}

extern "C" AVAILABILITY_EXPORT int KXSubAgentClose(void)
{
    // The group goes first, so no row is left to ask for a probe when the pool stops. rmonc is
    // released last, the reverse of the order in KXSubAgentInit.
    delete availability_grp;
    availability_grp = nullptr;
    // every probe ends at once and every worker has left the module's code
    // before it may go
    availability::StopProbePool();
    if (g_rmoncId >= 0)
        KXSubAgentUnload(g_rmoncId, g_ownId);
    g_rmoncId = -1;
    return 1;
}
