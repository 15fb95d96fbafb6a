// sysres-module entry points. Loads "rmonc" (required) and "hostres"
// (optional: without it the processor and disk tables stay empty and the
// device and disk-size scalars read 0), then starts the groups in order.
#include "logmon.h"
#include "sysres.h"

#include <kx/module.h>

#include <cstring>
#include <string>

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
CLogDataTab* g_logData = nullptr;
CLogCtrlTab* g_logCtrl = nullptr;
int g_compatMode = 0;

const KX_SUBAGENT_INFO_T g_info = {"System Resources MIB", KX_MODULE_VENDOR, KX_MODULE_BUILD,
                                   KX_MODULE_BUILD_DATE};

// Groups go in the reverse order of their start: the log monitor first
// (its rows before the data table they write), the position map last.
void DeleteGroups()
{
    // no row writes the state file while the rows go
    CLogCtrlTab::SetLiveStateFile(std::string());
    delete g_logCtrl;
    g_logCtrl = nullptr;
    delete g_logData;
    g_logData = nullptr;
    CLogCtrlTab::DestroyMap();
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
    CLogCtrlTab::InitPositionMap();
    g_logData = new CLogDataTab();
    if (!g_logData->Init()) {
        KXLog(2, "sysres: Failed to register srLogData");
        return false;
    }
    g_logCtrl = new CLogCtrlTab();
    if (!g_logCtrl->Init()) {
        KXLog(2, "sysres: Failed to register srLogControlTable");
        return false;
    }
    return true;
}

void DecideCompatMode()
{
    int mode = 0;
    if (KXGetIniInteger("LogMonCompatMode", &mode) && (mode == 3 || mode == 4)) {
        g_compatMode = mode;
        return;
    }
    static const char* const Tamsel3_INIVARS[] = {"TrapCfg", "srnetusageServerConfig", "srnetusageClientConfig",
                                                  "srnetusagePersistent"};
    g_compatMode = 4;
    for (const char* key : Tamsel3_INIVARS) {
        const char* v = nullptr;
        if (KXGetIniString(key, &v)) {
            g_compatMode = 3;
            KXLog(3, "sysres: Setting Logmon compatibility mode to 3.");
            break;
        }
    }
    KXSetIniVar("LogMonCompatMode", g_compatMode == 3 ? "3" : "4");
}

// The state file's name when set and acceptable.
bool StateFileName(std::string& name, bool logged)
{
    const char* v = nullptr;
    if (!KXGetIniString("LogMonStateFile", &v) || !v) {
        if (logged)
            KXLog(5, "sysres: No LogMonStateFile variable");
        return false;
    }
    if (logged)
        KXLog(5, "sysres: Saving pos map to %s", v);
    if (std::strstr(v, "..") || !*v) {
        if (logged)
            KXLog(5, "sysres: Bad path [%s]", v);
        return false;
    }
    name = v;
    return true;
}

// Collects the active rows' positions and writes the state file.
bool SavePositions()
{
    std::string name;
    if (!StateFileName(name, true))
        return false;
    CLogCtrlTab::SerializePointers();
    CLogCtrlTab::SaveFilePointers(name);
    return true;
}

} // namespace
} // namespace te_sysres

extern "C" SYSRES_EXPORT int KXSubAgentInit(int id)
{
    // read only when a log file is followed: asked for now, so not reported as unknown
    for (const char* key : {"LogMonLineCount"})
        KXGetIniString(key, nullptr);
    using namespace te_sysres;
    g_ownId = id;
    // the log monitor's state file is the agent's own: no table names it
    KXRegisterAgentFile("logmon.state");
    std::string stateName;
    if (StateFileName(stateName, false))
        KXRegisterAgentFile(stateName.c_str());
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
    DecideCompatMode();
    std::string name;
    if (StateFileName(name, false)) {
        CLogCtrlTab::RestoreFilePointers(name);
        // kept current after every update, so a crash loses no position
        std::string full;
        if (CLogCtrlTab::GetConfigFilePath(full, name))
            CLogCtrlTab::SetLiveStateFile(full);
    }
    return 1;
}

extern "C" SYSRES_EXPORT const KX_SUBAGENT_INFO_T* KXSubAgentInfo(void)
{
    return &te_sysres::g_info;
}

extern "C" SYSRES_EXPORT int KXSubAgentSave(int, FILE* file)
{
    using namespace te_sysres;
    if (!g_logCtrl)
        return 1;
    const bool stateFile = SavePositions();
    // without a state file the positions go with the rows
    g_logCtrl->SaveCtrlState(file, g_compatMode == 4 && !stateFile);
    return 1;
}

extern "C" SYSRES_EXPORT int KXSubAgentClose(void)
{
    using namespace te_sysres;
    if (g_compatMode == 3 && g_logCtrl)
        SavePositions();
    DeleteGroups();
    UnloadOthers();
    g_compatMode = 0;
    return 1;
}
