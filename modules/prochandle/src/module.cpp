// prochandle-module entry points: the process handle MIB under
// .1.3.6.1.4.1.1977.49 and its "prochandle" configurator.
#include "tables.h"

#include <kx/configurator.h>
#include <kx/module.h>

// Exports the entry points through which the agent starts, describes, saves and closes the
// subagent. KXSubAgentInit registers the control, data and port tables and then creates the
// configurator; KXSubAgentClose undoes this in reverse dependency order. The module and
// configurator pointers are shared by these calls, and null means not started or already closed.
#define PROCHANDLE_EXPORT __attribute__((visibility("default")))

namespace prochandle {

namespace {

melis::CMelisModule* g_module = nullptr;
tessaro::IConfigurator* g_config = nullptr;

const KX_SUBAGENT_INFO_T g_info = {"Process Handle MIB", KX_MODULE_VENDOR, KX_MODULE_BUILD, KX_MODULE_BUILD_DATE};

tessaro::IConfigurator* CreateConfigurator()
{
    using tessaro::IConfigurator;
    IConfigurator* c = IConfigurator::Create("prochandle", "Process Handle", ".1.3.6.1.4.1.1977.49.1.1",
                                             IConfigurator::ROW_STATUS, 2, 3);
    if (!c)
        return nullptr;
    c->AddString(4, "description", "Description");
    c->AddString(5, "process", "Process name regex");
    c->AddString(6, "filter", "Handle filter string");
    c->AddInteger(7, "updateInterval", "Interval between updates in seconds");
    c->AddInteger(8, "dataControl", "Data Control");
    c->AddEnum(8, 1, "on");
    c->AddEnum(8, 2, "off");
    c->Commit();
    return c;
}

// The monitor is stopped and joined before any table goes: its thread may be
// rebuilding rows with the tables locked.
void DeleteTables()
{
    PhMonitor::Stop();
    PhControlTable::DeleteInstance();
    PhDataTable::DeleteInstance();
    PhPortTable::DeleteInstance();
}

} // namespace

} // namespace prochandle

extern "C" PROCHANDLE_EXPORT int KXSubAgentInit(int)
{
    using namespace prochandle;
    g_module = new melis::CMelisModule(".1.3.6.1.4.1.1977.49", "prochandle", "subagent");
    // The groups are added as not owned, so deleting the module leaves the tables alone and
    // DeleteTables has to remove them.
    g_module->Add("1.1", PhControlTable::Instance(), melis::CMelisModule::GROUP_NOT_OWNED);
    g_module->Add("2.1", PhDataTable::Instance(), melis::CMelisModule::GROUP_NOT_OWNED);
    g_module->Add("3.1", PhPortTable::Instance(), melis::CMelisModule::GROUP_NOT_OWNED);
    if (!g_module->Register()) {
        KXLog(5, "Failed to register prochandle module");
        // The pointer is cleared as well, so a later KXSubAgentClose skips deregistration instead
        // of using a deleted module.
        delete g_module;
        g_module = nullptr;
        DeleteTables();
        return 0;
    }
    // A null configurator does not fail the start; KXSubAgentSave then writes nothing and still
    // returns 1.
    g_config = CreateConfigurator();
    return 1;
}

extern "C" PROCHANDLE_EXPORT const KX_SUBAGENT_INFO_T* KXSubAgentInfo(void)
{
    return &prochandle::g_info;
}

extern "C" PROCHANDLE_EXPORT int KXSubAgentSave(int, FILE* out)
{
    if (out && prochandle::g_config)
        prochandle::g_config->Save(out);
    return 1;
}

extern "C" PROCHANDLE_EXPORT int KXSubAgentClose(void)
{
    using namespace prochandle;
    if (g_module) {
        // Deregistered and deleted before the tables, because the module still refers to them
        // until then.
        g_module->Deregister();
        delete g_module;
        g_module = nullptr;
    }
    DeleteTables();
    delete g_config;
    g_config = nullptr;
    return 1;
}
