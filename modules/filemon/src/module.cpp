// filemon-module entry points: loads "rmonc", registers the control table
// (1.1) and the data table (2.1) under .1.3.6.1.4.1.1977.48.
#include "module.h"

#include "tables.h"

#include <kx/configurator.h>
#include <kx/module.h>

#include <melis/melis.h>


#define FILEMON_EXPORT __attribute__((visibility("default")))

namespace filemon {

namespace {

melis::CMelisModule* g_module = nullptr;
tessaro::IConfigurator* g_config = nullptr;
int g_ownId = -1;
int g_rmoncId = -1;

const KX_SUBAGENT_INFO_T g_info = {"File Monitoring MIB", KX_MODULE_VENDOR, KX_MODULE_BUILD, KX_MODULE_BUILD_DATE};

void TeardownTables()
{
    if (FmControlTable::_instance) {
        FmControlTable::_instance->Predestruct();
        delete FmControlTable::_instance;
        FmControlTable::_instance = nullptr;
    }
    if (FmDataTable::_instance) {
        FmDataTable::_instance->Predestruct();
        delete FmDataTable::_instance;
        FmDataTable::_instance = nullptr;
    }
}

// A trigger handler may still be called once after it was deregistered, and
// a monitoring job stuck in the kernel may outlive the close: the module's
// code therefore stays mapped once loaded.
void PinModule()
{
    static bool pinned = false;
    if (!pinned)
        pinned = KXKeepLoaded(reinterpret_cast<void*>(&PinModule), "filemon") != 0;
}

} // namespace

bool Start()
{
    if (!FmControlTable::_instance)
        FmControlTable::_instance = new FmControlTable();
    if (!FmDataTable::_instance)
        FmDataTable::_instance = new FmDataTable();
    g_module = new melis::CMelisModule(".1.3.6.1.4.1.1977.48", "filemon", "subagent");
    g_module->Add("1.1", FmControlTable::_instance, melis::CMelisModule::GROUP_NOT_OWNED);
    g_module->Add("2.1", FmDataTable::_instance, melis::CMelisModule::GROUP_NOT_OWNED);
    if (!g_module->Register()) {
        KXLog(5, "Failed to register filemon module");
        delete g_module;
        g_module = nullptr;
        TeardownTables();
        return false;
    }
    g_config = FmControlTable::_instance->CreateConfigurator();
    return true;
}

void Stop()
{
    if (g_module) {
        g_module->Deregister();
        delete g_module;
        g_module = nullptr;
    }
    TeardownTables();
    delete g_config;
    g_config = nullptr;
}

void Save(FILE* out)
{
    if (out && g_config)
        g_config->Save(out);
}

} // namespace filemon

extern "C" FILEMON_EXPORT int KXSubAgentInit(int ownId)
{
    using namespace filemon;
    PinModule();
    g_ownId = ownId;
    g_rmoncId = KXSubAgentLoad("rmonc", ownId);
    if (g_rmoncId < 0) {
        g_rmoncId = -1;
        return 0;
    }
    if (!Start()) {
        // A failed start leaves nothing behind, "rmonc" included.
        KXSubAgentUnload(g_rmoncId, ownId);
        g_rmoncId = -1;
        return 0;
    }
    return 1;
}

extern "C" FILEMON_EXPORT const KX_SUBAGENT_INFO_T* KXSubAgentInfo(void)
{
    return &filemon::g_info;
}

extern "C" FILEMON_EXPORT int KXSubAgentSave(int, FILE* out)
{
    filemon::Save(out);
    return 1;
}

extern "C" FILEMON_EXPORT int KXSubAgentClose(void)
{
    using namespace filemon;
    Stop();
    if (g_rmoncId >= 0)
        KXSubAgentUnload(g_rmoncId, g_ownId);
    g_rmoncId = -1;
    return 1;
}
