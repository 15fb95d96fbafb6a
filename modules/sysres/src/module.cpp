// sysres-module entry points. Loads "rmonc" (required) and "hostres"
// (optional: without it the processor and disk tables stay empty and the
// device and disk-size scalars read 0), then starts the groups in order.
#include "sysres.h"

#include <kx/module.h>

#define SYSRES_EXPORT __attribute__((visibility("default")))

namespace te_sysres {
namespace {

int g_ownId = -1;
int g_rmoncId = -1;
int g_hostresId = -1;
CSystem* g_system = nullptr;
CProcessorTable* g_processors = nullptr;
CDiskTable* g_disks = nullptr;
melis::CMelisModule* g_login = nullptr;

const KX_SUBAGENT_INFO_T g_info = {"System Resources MIB", KX_MODULE_VENDOR, KX_MODULE_BUILD,
                                   KX_MODULE_BUILD_DATE};

// Groups go in the reverse order of their start. The log monitor's groups
// join here, after the login table.
void DeleteGroups()
{
    if (g_login) {
        g_login->Deregister();
        delete g_login;
        g_login = nullptr;
    }
    delete g_disks;
    g_disks = nullptr;
    delete g_processors;
    g_processors = nullptr;
    delete g_system;
    g_system = nullptr;
}

void UnloadOthers()
{
    if (g_hostresId >= 0)
        KXSubAgentUnload(g_hostresId, g_ownId);
    if (g_rmoncId >= 0)
        KXSubAgentUnload(g_rmoncId, g_ownId);
    g_hostresId = g_rmoncId = -1;
}

bool StartGroups()
{
    g_system = CSystem::Instantiate();
    if (!g_system->Init())
        return false;
    g_processors = new CProcessorTable();
    if (!g_processors->Init())
        return false;
    g_disks = new CDiskTable();
    if (!g_disks->Init())
        return false;
    g_login = new melis::CMelisModule(".1.3.6.1.4.1.1977.9.5", "Login Table", "");
    g_login->Add("1.1", new CLoginTable());
    if (!g_login->Register()) {
        KXError(2, L"[Sysres] Failed to register sysres login table.");
        return false;
    }
    // the log monitor's groups start here
    return true;
}

} // namespace
} // namespace te_sysres

extern "C" SYSRES_EXPORT int KXSubAgentInit(int id)
{
    using namespace te_sysres;
    g_ownId = id;
    g_rmoncId = KXSubAgentLoad("rmonc", id);
    if (g_rmoncId < 0) {
        g_rmoncId = -1;
        return 0;
    }
    g_hostresId = KXSubAgentLoad("hostres", id);
    if (g_hostresId < 0) {
        g_hostresId = -1;
        KXError(3, L"sysres: Failed to load hostres subagent. srDiskTable will be empty but the other groups are "
                   L"still fully operational.");
    }
    unsigned seconds = 0;
    if (!KXGetIniUnsigned("sysresUpdateInterval", &seconds) || seconds == 0)
        seconds = 20;
    KXError(3, L"sysres: Update interval is %u seconds", seconds);
    g_interval = IntervalTicks(seconds);
    if (!StartGroups()) {
        // a failed start leaves nothing behind, the loaded modules included
        DeleteGroups();
        UnloadOthers();
        return 0;
    }
    return 1;
}

extern "C" SYSRES_EXPORT const KX_SUBAGENT_INFO_T* KXSubAgentInfo(void)
{
    return &te_sysres::g_info;
}

extern "C" SYSRES_EXPORT int KXSubAgentSave(int, FILE*)
{
    // the log monitor saves its control rows and read positions here
    return 1;
}

extern "C" SYSRES_EXPORT int KXSubAgentClose(void)
{
    using namespace te_sysres;
    DeleteGroups();
    UnloadOthers();
    return 1;
}
