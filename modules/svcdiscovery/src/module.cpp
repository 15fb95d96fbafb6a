// svcdiscovery-module entry points and the control group with its variable
// records under .1.3.6.1.4.1.1977.21.
#include "svcdisc.h"

#include <kx/configurator.h>
#include <kx/module.h>

using tessaro::IConfigurator;
using namespace tesvcdiscovery;

extern "C" {
// Non-null only between a successful KXSubAgentInit and the end of KXSubAgentClose; a failed init
// puts it back to null.
SVCDISC_EXPORT CSdGrp* svcdiscovery = nullptr;
// Raised before the teardown in KXSubAgentClose begins and lowered at init, so a module closed and
// then initialised again starts with 0.
SVCDISC_EXPORT volatile unsigned char svcdisc_shutdown = 0;
}

namespace tesvcdiscovery {

// The static procs get no group pointer from their caller and find the group here. It is set by
// the constructor and reset at the end of the destructor.
CSdGrp* CSdGrp::m_this = nullptr;

// The first argument is the OID below the base given in Init; sel goes into the record's last
// field and tells the table which column is meant.
#define SD_NA(oid, type, sel) \
    {(char*)oid, type, KX_ACCESS_NOT_ACCESSIBLE, 0, 0, 0, 0, CSdGrp::GetProc, CSdGrp::GetNextProc, nullptr, (void*)sel}
#define SD_RO(oid, type, lo, hi, sel) \
    {(char*)oid, type, KX_ACCESS_READ_ONLY, lo, hi, 0, 0, CSdGrp::GetProc, CSdGrp::GetNextProc, nullptr, (void*)sel}
// The only kind of record with a SetProc. The records below use lo and hi for integer ranges and
// llo and lhi for string lengths, such as 0 to 127 for column 3.
#define SD_RC(oid, type, lo, hi, llo, lhi, sel)                                                          \
    {(char*)oid, type, KX_ACCESS_READ_CREATE, lo, hi, llo, lhi, CSdGrp::GetProc, CSdGrp::GetNextProc, \
     CSdGrp::SetProc, (void*)sel}
// The D forms route to the data procs, which serve the collected tables 2 to 4 instead of the
// control table.
#define SD_DNA(oid, type, sel)                                                                             \
    {(char*)oid, type, KX_ACCESS_NOT_ACCESSIBLE, 0, 0, 0, 0, CSdGrp::GetDataProc, CSdGrp::GetNextDataProc, \
     nullptr, (void*)sel}
#define SD_DRO(oid, type, sel)                                                                        \
    {(char*)oid, type, KX_ACCESS_READ_ONLY, 0, 0, 0, 0, CSdGrp::GetDataProc, CSdGrp::GetNextDataProc, \
     nullptr, (void*)sel}

// This bound alone does not keep periods usable: CSdSvcMonitor::SettingsOf turns window and
// timeout into ticks by multiplying by 100, and 42949672 is the last value whose product still
// fits 32 bits. The row has to refuse larger ones.
constexpr int32_t kIntMax = 2147483647;

// In the control table the selector is the column number; elsewhere it is 100 times the table plus
// the column, so 2.1.4 gives 204. The count, 19 + 5 + 7 + 8 = 39, is repeated in Init, and both
// must change when a record is added.
KX_MIBVAR_T CSdGrp::m_vars[39] = {
    SD_NA("1.1.1", KX_ASN_INTEGER, 1),
    SD_RC("1.1.2", KX_ASN_INTEGER, 1, 6, 0, 0, 2),
    SD_RC("1.1.3", KX_ASN_OCTETSTRING, 0, 0, 0, 127, 3),
    SD_RC("1.1.4", KX_ASN_OCTETSTRING, 0, 0, 0, 127, 4),
    SD_RC("1.1.5", KX_ASN_OBJID, 0, 0, 0, 0, 5),
    SD_RC("1.1.6", KX_ASN_INTEGER, 1, 2, 0, 0, 6),
    SD_RC("1.1.7", KX_ASN_IPADDRESS, 0, 0, 0, 0, 7),
    SD_RC("1.1.8", KX_ASN_IPADDRESS, 0, 0, 0, 0, 8),
    SD_RC("1.1.9", KX_ASN_INTEGER, 1, 3, 0, 0, 9),
    SD_RC("1.1.10", KX_ASN_INTEGER, 0, 65535, 0, 0, 10),
    SD_RC("1.1.11", KX_ASN_INTEGER, 0, 65535, 0, 0, 11),
    SD_RC("1.1.12", KX_ASN_INTEGER, 0, 65535, 0, 0, 12),
    SD_RO("1.1.13", KX_ASN_INTEGER, 0, 65535, 13),
    SD_RC("1.1.14", KX_ASN_INTEGER, 0, kIntMax, 0, 0, 14),
    SD_RC("1.1.15", KX_ASN_INTEGER, 1, kIntMax, 0, 0, 15),
    SD_RC("1.1.16", KX_ASN_INTEGER, 1, kIntMax, 0, 0, 16),
    SD_RC("1.1.17", KX_ASN_INTEGER, 1, kIntMax, 0, 0, 17),
    SD_RC("1.1.18", KX_ASN_INTEGER, 1, kIntMax, 0, 0, 18),
    SD_RC("1.1.19", KX_ASN_INTEGER, 1, 2, 0, 0, 19),
    // discovered services
    SD_DNA("2.1.1", KX_ASN_IPADDRESS, 201),
    SD_DRO("2.1.2", KX_ASN_INTEGER, 202),
    SD_DNA("2.1.3", KX_ASN_INTEGER, 203),
    SD_DRO("2.1.4", KX_ASN_OCTETSTRING, 204),
    SD_DRO("2.1.5", KX_ASN_TIMETICKS, 205),
    // clients
    SD_DNA("3.1.1", KX_ASN_IPADDRESS, 301),
    SD_DNA("3.1.2", KX_ASN_INTEGER, 302),
    SD_DNA("3.1.3", KX_ASN_INTEGER, 303),
    SD_DNA("3.1.4", KX_ASN_IPADDRESS, 304),
    SD_DRO("3.1.5", KX_ASN_OCTETSTRING, 305),
    SD_DRO("3.1.6", KX_ASN_OCTETSTRING, 306),
    SD_DRO("3.1.7", KX_ASN_OCTETSTRING, 307),
    // client history
    SD_DNA("4.1.1", KX_ASN_TIMETICKS, 401),
    SD_DNA("4.1.2", KX_ASN_IPADDRESS, 402),
    SD_DNA("4.1.3", KX_ASN_INTEGER, 403),
    SD_DNA("4.1.4", KX_ASN_INTEGER, 404),
    SD_DNA("4.1.5", KX_ASN_IPADDRESS, 405),
    SD_DRO("4.1.6", KX_ASN_OCTETSTRING, 406),
    SD_DRO("4.1.7", KX_ASN_OCTETSTRING, 407),
    SD_DRO("4.1.8", KX_ASN_OCTETSTRING, 408),
};

// Beside the group whose resolver it hands out: the row sources, built
// without this file into the unit test, never name the group's type.
CCtrlRow* CSdGrpRow::New(int index)
{
    // The row borrows the resolver, which the group owns and deletes; without a group the row gets
    // null.
    return new CSdGrpRow(index, CSdGrp::m_this ? CSdGrp::m_this->Resolver() : nullptr);
}

CSdGrp::CSdGrp() : CCtrlGroup(CSdGrpRow::New), m_resolver(new sarn::CKXResolver(nullptr))
{
    m_this = this;
}

CSdGrp::~CSdGrp()
{
    // rows first: their records cancel lookups on the resolver
    m_table->Clear();
    // Also reached after a failed Init, when there is no registration to take back.
    if (m_handle > 0)
        KXMibModuleDeregister(m_handle);
    delete m_resolver;
    m_this = nullptr;
}

bool CSdGrp::Init()
{
    // The 39 must equal the size of m_vars.
    m_handle = KXMibModuleRegister_cpp(".1.3.6.1.4.1.1977.21", m_vars, 39, nullptr, "svcdiscovery",
                                       "Service Discovery MIB");
    return m_handle > 0;
}

int CSdGrp::GetProc(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx)
{
    return m_this ? m_this->m_table->Get(vb, ctx) : 0;
}

int CSdGrp::GetNextProc(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx)
{
    return m_this ? m_this->m_table->GetNext(vb, ctx) : 0;
}

// Without a group this returns 0 and leaves err as it was.
int CSdGrp::SetProc(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx, KX_SNMPERROR_T* err)
{
    return m_this ? m_this->m_table->Set(vb, ctx, err) : 0;
}

int CSdGrp::GetDataProc(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx)
{
    return m_this ? m_this->m_table->GetData(vb, ctx) : 0;
}

int CSdGrp::GetNextDataProc(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx)
{
    return m_this ? m_this->m_table->GetNextData(vb, ctx) : 0;
}

} // namespace tesvcdiscovery

namespace {

const KX_SUBAGENT_INFO_T g_info = {"Service Discovery MIB", KX_MODULE_VENDOR, KX_MODULE_BUILD,
                                   KX_MODULE_BUILD_DATE};
IConfigurator* g_config = nullptr;

IConfigurator* CreateConfigurator()
{
    // The OID is the module's base plus 1.1, the control table's entry, so the column numbers used
    // here are those of the 1.1.x records in m_vars.
    IConfigurator* c = IConfigurator::Create("svcdisc", "service discovery control table", ".1.3.6.1.4.1.1977.21.1.1",
                                             IConfigurator::ROW_STATUS, 2, 3);
    if (!c)
        return nullptr;
    // An alias is tied to its column by the long name, so the two spellings must agree. Column 13
    // has no keyword because it is read-only.
    c->AddString(4, "description", "Description");
    c->AddAlias("description", "descr");
    c->AddString(5, "datasource", "Data source (interface ID)");
    c->AddAlias("datasource", "datasrc");
    c->AddInteger(6, "datacontrol", "Data flow control");
    c->AddAlias("datacontrol", "datactrl");
    c->AddEnum(6, 1, "on");
    c->AddEnum(6, 2, "off");
    c->AddString(7, "client", "Client address");
    c->AddString(8, "server", "Server address");
    c->AddInteger(9, "trans", "Tranport protocol");
    // These numbers are what CSdSvcMonitor::FilterPkt compares: 1 passes both protocols, 2 only IP
    // protocol 6 and 3 only 17.
    c->AddEnum(9, 1, "all");
    c->AddEnum(9, 2, "tcp");
    c->AddEnum(9, 3, "udp");
    c->AddInteger(10, "minport", "Port range: minimum");
    c->AddInteger(11, "maxport", "Port range: maximum");
    c->AddInteger(12, "buckets", "Buckets requested");
    c->AddInteger(14, "history", "History interval");
    c->AddInteger(15, "window", "Discovery window size");
    c->AddInteger(16, "thresh", "Discovery threshold");
    c->AddInteger(17, "sample", "Discovery sample interval");
    c->AddInteger(18, "timeout", "Discovery timeout");
    c->AddInteger(19, "clients", "Client monitoring toggle");
    c->AddEnum(19, 1, "on");
    c->AddEnum(19, 2, "off");
    c->Commit();
    return c;
}

}  // namespace

extern "C" SVCDISC_EXPORT int KXSubAgentInit(int)
{
    // read only when rows are saved: asked for now, so not reported as unknown
    for (const char* key : {"svcdiscPersistent"})
        KXGetIniString(key, nullptr);
    svcdisc_shutdown = 0;
    // the discovery records (CSdGrpRow::RecordPath) are the agent's own
    KXRegisterAgentFile("svcdisc.*");
    svcdiscovery = new CSdGrp();
    if (!svcdiscovery->Init()) {
        // The destructor also resets m_this, so nothing points to the failed group.
        delete svcdiscovery;
        svcdiscovery = nullptr;
        return 0;
    }
    // May be null; the module still starts, and KXSubAgentSave then writes nothing.
    g_config = CreateConfigurator();
    CSdSvcType::Configure();
    return 1;
}

extern "C" SVCDISC_EXPORT const KX_SUBAGENT_INFO_T* KXSubAgentInfo(void)
{
    return &g_info;
}

// Reports 1 even when there was nothing to save or nowhere to write it.
extern "C" SVCDISC_EXPORT int KXSubAgentSave(int, FILE* out)
{
    if (svcdiscovery && g_config && out)
        g_config->Save(out);
    return 1;
}

// Works after a failed init too, as deleting a null pointer does nothing.
extern "C" SVCDISC_EXPORT int KXSubAgentClose(void)
{
    svcdisc_shutdown = 1;
    delete g_config;
    g_config = nullptr;
    // The exported pointer still holds the group while its destructor clears the rows, and becomes
    // null only afterwards.
    delete svcdiscovery;
    svcdiscovery = nullptr;
    return 1;
}
