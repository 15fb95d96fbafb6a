// logmonx-module entry points: loads "rmonc", starts the engine, registers
// the control, history and statistics tables under .1.3.6.1.4.1.1977.30.
#include "module.h"

#include "engine.h"
#include "tables.h"

#include <kx/module.h>

#include <melis/melis.h>

#define LOGMONX_EXPORT __attribute__((visibility("default")))

namespace logmonx {

namespace {

melis::CMelisModule* g_module = nullptr;
int g_ownId = 0;
int g_rmoncId = -1;

const KX_SUBAGENT_INFO_T g_info = {"Log Monitor X MIB", KX_MODULE_VENDOR, KX_MODULE_BUILD, KX_MODULE_BUILD_DATE};

bool MasterBooted()
{
    return KXMasterBooted() != 0;
}

void DeleteTables()
{
    logMonEx::LogMonExControlTable::DeleteInstance();
    logMonEx::LogMonExHistoryTable::DeleteInstance();
    logMonEx::LogMonExStatsTable::DeleteInstance();
}

} // namespace

std::string StateFilePath()
{
    const char* name = nullptr;
    if (!KXGetIniString("LogMonXStateFile", &name) || !name || !*name)
        return {};
    std::string n = name;
    if (n.find('/') != std::string::npos || n.find("..") != std::string::npos) {
        KXLog(2, "[LOGMONX] LogMonXStateFile must be a plain name in the configuration directory: %s", name);
        return {};
    }
    const char* dir = KXGetConfigDir();
    return std::string(dir ? dir : ".") + "/" + n;
}

bool Start(const std::string& stateFile, bool (*booted)())
{
    log_monitor::CLogMonitorEngine::Init(stateFile, booted);
    g_module = new melis::CMelisModule(".1.3.6.1.4.1.1977.30", "logmonx", "subagent");
    g_module->Add("1.1", logMonEx::LogMonExControlTable::Instance(), melis::CMelisModule::GROUP_NOT_OWNED);
    g_module->Add("3.1", logMonEx::LogMonExHistoryTable::Instance(), melis::CMelisModule::GROUP_NOT_OWNED);
    g_module->Add("2.1", logMonEx::LogMonExStatsTable::Instance(), melis::CMelisModule::GROUP_NOT_OWNED);
    if (!g_module->Register()) {
        KXLog(5, "Failed to register logmonx module");
        delete g_module;
        g_module = nullptr;
        DeleteTables();
        log_monitor::CLogMonitorEngine::Destroy();
        return false;
    }
    return true;
}

void Stop()
{
    if (g_module) {
        g_module->Deregister();
        delete g_module;
        g_module = nullptr;
    }
    DeleteTables();
    log_monitor::CLogMonitorEngine::Destroy();
}

void Save(FILE* out)
{
    if (g_module && out)
        g_module->SaveState(out);
}

} // namespace logmonx

extern "C" LOGMONX_EXPORT int KXSubAgentInit(int ownId)
{
    using namespace logmonx;
    g_ownId = ownId;
    g_rmoncId = KXSubAgentLoad("rmonc", ownId);
    if (g_rmoncId < 0) {
        g_rmoncId = -1;
        return 0;
    }
    if (!Start(StateFilePath(), &MasterBooted)) {
        KXSubAgentUnload(g_rmoncId, ownId);
        g_rmoncId = -1;
        return 0;
    }
    return 1;
}

extern "C" LOGMONX_EXPORT const KX_SUBAGENT_INFO_T* KXSubAgentInfo(void)
{
    return &logmonx::g_info;
}

extern "C" LOGMONX_EXPORT int KXSubAgentSave(int, FILE* out)
{
    logmonx::Save(out);
    return 1;
}

extern "C" LOGMONX_EXPORT int KXSubAgentClose(void)
{
    using namespace logmonx;
    Stop();
    if (g_rmoncId >= 0)
        KXSubAgentUnload(g_rmoncId, g_ownId);
    g_rmoncId = -1;
    return 1;
}
