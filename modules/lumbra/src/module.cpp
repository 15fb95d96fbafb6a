// lumbra-module entry points: the poller, the settings and the four tables
// under .1.3.6.1.4.1.1977.22.10, and the configurators through which the
// settings (password included, encoded) and the control rows are saved.
#include "lumbra.h"
#include "server_settings.h"

#include <kx/configurator.h>
#include <kx/module.h>
#include <melis/module.h>

// Ties the module to the agent's load, save and unload calls. Loading creates the four tables,
// starts the poller, registers the groups under one base and builds the configurators last. Saving
// writes the control rows and then the settings through those configurators. Unloading stops the
// poller first and then takes the rest down. The table pointers in the lumbra namespace are what
// polled data is published through, so they are set before the poller starts and cleared after it
// stops.
#define LUMBRA_EXPORT __attribute__((visibility("default")))

namespace {

using tessaro::IConfigurator;

melis::CMelisModule* g_module = nullptr;
IConfigurator* g_scalarcfg = nullptr;
IConfigurator* g_controlcfg = nullptr;
IConfigurator* g_countercfg = nullptr;

const KX_SUBAGENT_INFO_T g_info = {"Lumbra MIB", KX_MODULE_VENDOR, KX_MODULE_BUILD, KX_MODULE_BUILD_DATE};

// A configurator that cannot be created stays null and is passed over. The counter one takes the
// control one as its parent, so it is made only when that exists. Commit comes once the columns
// are declared.
void CreateConfigurators()
{
    g_scalarcfg = lumbra::CreateSettingsConfigurator("lumbraglobal", "Lumbra global scalars",
                                                     ".1.3.6.1.4.1.1977.22.10");
    g_controlcfg = IConfigurator::Create("lumbra", "Lumbra control table", ".1.3.6.1.4.1.1977.22.10.11.1",
                                         IConfigurator::ROW_STATUS, 2, 3);
    if (g_controlcfg) {
        g_controlcfg->AddString(4, "collection", "Collection name");
        g_controlcfg->AddInteger(5, "countermode", "How counter names are specified");
        g_controlcfg->AddEnum(5, 1, "manual");
        g_controlcfg->AddEnum(5, 2, "automatic");
        g_countercfg = IConfigurator::Create("lumbractr", "Lumbra counter table", ".1.3.6.1.4.1.1977.22.10.12.1",
                                             g_controlcfg);
        if (g_countercfg) {
            // Links the counter rows to their control rows; KXSubAgentSave calls Save on the
            // control configurator and not on this one.
            g_controlcfg->AddChild(g_countercfg, 0);
            g_countercfg->AddString(2, "name", "Counter name");
        }
    }
    if (g_scalarcfg)
        g_scalarcfg->Commit();
    if (g_controlcfg)
        g_controlcfg->Commit();
    if (g_countercfg)
        g_countercfg->Commit();
}

}  // namespace

extern "C" LUMBRA_EXPORT int KXSubAgentInit(int)
{
    // read only when the server settings change: asked for now, so not reported as unknown
    for (const char* key : {"LumbraRMIPort", "LumbraRMIHost", "LumbraRefreshInterval"})
        KXGetIniString(key, nullptr);
    lumbra::g_collectiontable = new lumbra::CLbCollectionTable;
    lumbra::g_controltable = new lumbra::CLbControlTable;
    lumbra::g_countertable = new lumbra::CLbCounterTable;
    lumbra::g_datatable = new lumbra::CLbDataTable;
    lumbra::StartPoller();
    g_module = new melis::CMelisModule(".1.3.6.1.4.1.1977.22.10", "lumbra", "desc");
    g_module->Add("", new lumbra::CServerSettingsGroup);
    // Paths are relative to the module's base: "11.1" below is the .1.3.6.1.4.1.1977.22.10.11.1
    // that the control configurator names.
    g_module->Add("10.1", lumbra::g_collectiontable);
    g_module->Add("11.1", lumbra::g_controltable);
    g_module->Add("12.1", lumbra::g_countertable);
    g_module->Add("13.1", lumbra::g_datatable);
    if (!g_module->Register()) {
        KXLog(3, "lumbra: the tables could not be registered");
        // The poller stops before the module and the tables go. No configurator exists yet at this
        // point.
        lumbra::StopPoller();
        delete g_module;
        g_module = nullptr;
        lumbra::g_collectiontable = nullptr;
        lumbra::g_controltable = nullptr;
        lumbra::g_countertable = nullptr;
        lumbra::g_datatable = nullptr;
        return 0;
    }
    CreateConfigurators();
    return 1;
}

extern "C" LUMBRA_EXPORT const KX_SUBAGENT_INFO_T* KXSubAgentInfo(void)
{
    return &g_info;
}

// Returns 0 for a null stream only; a configurator that does not exist is skipped and the result
// is still 1.
extern "C" LUMBRA_EXPORT int KXSubAgentSave(int, FILE* out)
{
    if (!out)
        return 0;
    if (g_controlcfg)
        g_controlcfg->Save(out);
    if (g_scalarcfg)
        g_scalarcfg->Save(out);
    return 1;
}

// After a failed load the pointers are null, so the deletes do nothing and the module block is
// skipped.
extern "C" LUMBRA_EXPORT int KXSubAgentClose(void)
{
    lumbra::StopPoller();
    delete g_scalarcfg;
    g_scalarcfg = nullptr;
    // The child goes before the parent it was created with.
    delete g_countercfg;
    g_countercfg = nullptr;
    delete g_controlcfg;
    g_controlcfg = nullptr;
    if (g_module) {
        g_module->Deregister();
        // removing a control row reaches the counter and data tables, so
        // the control rows go while those still exist
        {
            // The inner block releases this lock before the module is deleted, while the table
            // still exists.
            melis::GroupLock l(*lumbra::g_controltable);
            lumbra::g_controltable->ClearTable();
        }
        delete g_module;
        g_module = nullptr;
    }
    lumbra::g_collectiontable = nullptr;
    lumbra::g_controltable = nullptr;
    lumbra::g_countertable = nullptr;
    lumbra::g_datatable = nullptr;
    return 1;
}
