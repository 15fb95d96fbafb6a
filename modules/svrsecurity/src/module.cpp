// svrsecurity-module entry points: loads "rmonc" (whose events the intrusion
// log pulses), registers the four tables under .1.3.6.1.4.1.1977.24 and
// describes the control and parameter tables to the console
// ("svrsecurity", "svrsecurityParam"), through which they are saved.
#include "detector.h"
#include "tables.h"

#include <kx/configurator.h>
#include <kx/module.h>

#define SVRSECURITY_EXPORT __attribute__((visibility("default")))

namespace {

using tessaro::IConfigurator;

// These globals span the module's life from KXSubAgentInit to KXSubAgentClose; -1 in g_rmoncId
// means there is nothing to unload.
int g_ownId = 0;
int g_rmoncId = -1;
melis::CMelisModule* g_module = nullptr;
IConfigurator* g_config = nullptr;
IConfigurator* g_paramConfig = nullptr;

const KX_SUBAGENT_INFO_T g_info = {"Server Security MIB", KX_MODULE_VENDOR, KX_MODULE_BUILD, KX_MODULE_BUILD_DATE};

// The control table's configurator comes first because the parameter table's is created with it as
// an argument. If the first fails, neither exists; if only the second fails, the control table is
// still described and committed.
void CreateConfigurators()
{
    g_config = IConfigurator::Create("svrsecurity", "server security control table", ".1.3.6.1.4.1.1977.24.1.1",
                                     IConfigurator::ROW_STATUS, 2, 5);
    if (!g_config)
        return;
    g_paramConfig =
        IConfigurator::Create("svrsecurityParam", "server security param table", ".1.3.6.1.4.1.1977.24.3.1", g_config);
    IConfigurator* c = g_config;
    c->AddString(3, "datasource", "Data source (interface ID)");
    c->AddAlias("datasource", "datasrc");
    c->AddInteger(4, "datacontrol", "Data flow control");
    c->AddAlias("datacontrol", "datactrl");
    c->AddEnum(4, 1, "on");
    c->AddEnum(4, 2, "off");
    c->AddString(6, "description", "Description");
    c->AddAlias("description", "descr");
    c->AddInteger(8, "buckets", "History buckets requested");
    c->AddInteger(10, "onevent", "Turn on event");
    c->AddInteger(11, "offevent", "Turn off event");
    c->AddInteger(12, "event", "Event");
    c->AddInteger(13, "eventstatus", "Event status");
    c->AddEnum(13, 1, "ready");
    c->AddEnum(13, 2, "fired");
    c->AddEnum(13, 3, "alwaysready");
    if (g_paramConfig) {
        // Hangs the parameter table under column 14 of the control table, which is why
        // KXSubAgentSave only has to call Save on g_config.
        c->AddChild(g_paramConfig, 14);
        IConfigurator* p = g_paramConfig;
        p->AddInteger(2, "detectorindex", "Detector index");
        p->AddString(3, "paramA", "Generic string parameter A");
        p->AddString(4, "paramB", "Generic string parameter B");
        p->AddInteger(5, "param1", "Generic integer parameter 1");
        p->AddInteger(6, "param2", "Generic integer parameter 2");
        p->AddInteger(7, "param3", "Generic integer parameter 3");
    }
    // Commit follows the last column, alias and child, so the description is complete by then.
    g_config->Commit();
    if (g_paramConfig)
        g_paramConfig->Commit();
}

}  // namespace

// Returns 1 on success and 0 on failure. Each step depends on the one before, and a failure undoes
// the steps already taken, so a failed start leaves the globals as KXSubAgentClose expects them.
extern "C" SVRSECURITY_EXPORT int KXSubAgentInit(int ownId)
{
    g_ownId = ownId;
    g_rmoncId = KXSubAgentLoad("rmonc", ownId);
    if (g_rmoncId < 0) {
        // Any negative result becomes -1, the one value KXSubAgentClose tests for.
        g_rmoncId = -1;
        return 0;
    }
    security::Create();
    g_module = new melis::CMelisModule(".1.3.6.1.4.1.1977.24", "svrsecurity", "server security subagent");
    const unsigned notOwned = melis::CMelisModule::GROUP_NOT_OWNED;
    g_module->Add("1.1", security::g_control_table, notOwned);
    g_module->Add("3.1", security::g_param_table, notOwned);
    g_module->Add("4.1", security::g_log_table, notOwned);
    g_module->Add("2.1", security::g_detector_table, notOwned);
    // Rolls back in reverse order: the module object goes before the tables it refers to, and
    // rmonc is unloaded last.
    if (!g_module->Register()) {
        KXLog(2, "svrsecurity: the tables could not be registered");
        delete g_module;
        g_module = nullptr;
        security::Destroy();
        // nothing this module loaded stays behind
        KXSubAgentUnload(g_rmoncId, g_ownId);
        g_rmoncId = -1;
        return 0;
    }
    // Left until registration has succeeded, so the rollback above has no configurators to delete.
    // A failure in here doesn't fail the start; the module then runs without saving its tables.
    CreateConfigurators();
    return 1;
}

extern "C" SVRSECURITY_EXPORT const KX_SUBAGENT_INFO_T* KXSubAgentInfo(void)
{
    return &g_info;
}

// Reports success even with no configurator or no file, when nothing is written.
extern "C" SVRSECURITY_EXPORT int KXSubAgentSave(int, FILE* out)
{
    if (g_config && out)
        g_config->Save(out);
    return 1;
}

extern "C" SVRSECURITY_EXPORT int KXSubAgentClose(void)
{
    // Takes things down roughly in reverse of KXSubAgentInit. Deleting a null configurator does
    // nothing, so this also works when CreateConfigurators made none or only one.
    delete g_config;
    g_config = nullptr;
    delete g_paramConfig;
    g_paramConfig = nullptr;
    if (g_module) {
        // The tables must be deregistered before security::Destroy() is called, so that no request
        // can reach them afterwards.
        g_module->Deregister();
        delete g_module;
        g_module = nullptr;
    }
    security::Destroy();
    if (g_rmoncId != -1)
        KXSubAgentUnload(g_rmoncId, g_ownId);
    g_rmoncId = -1;
    return 1;
}
