// logmonx-module entry points: loads "rmonc", starts the engine, registers
// the control, history and statistics tables under .1.3.6.1.4.1.1977.30.
#include "module.h"

#include "engine.h"
#include "tables.h"

#include <kx/configurator.h>
#include <kx/module.h>

#include <melis/melis.h>

#define LOGMONX_EXPORT __attribute__((visibility("default")))

namespace logmonx {

namespace {

// Both pointers are owned here and live from Start() to Stop(). Null means not registered or not
// created, and Stop() and Save() test for that.
melis::CMelisModule* g_module = nullptr;
tessaro::IConfigurator* g_config = nullptr;
int g_ownId = 0;
// -1 stands for "rmonc not loaded". KXSubAgentClose() unloads only an id of 0 or more, so each
// failure path puts -1 back.
int g_rmoncId = -1;

const KX_SUBAGENT_INFO_T g_info = {"Log Monitor X MIB", KX_MODULE_VENDOR, KX_MODULE_BUILD, KX_MODULE_BUILD_DATE};

bool MasterBooted()
{
    return KXMasterBooted() != 0;
}

// The console keywords of the control table; its rows are saved through it.
tessaro::IConfigurator* CreateConfigurator()
{
    using tessaro::IConfigurator;
    IConfigurator* c = IConfigurator::Create("logmonx", "Log Monitor X", ".1.3.6.1.4.1.1977.30.1.1",
                                             IConfigurator::ROW_STATUS, 2, 15);
    if (!c)
        return nullptr;
    c->AddString(3, "logfile", "Log File Name");
    c->AddString(4, "filter", "Regular Expression Filter");
    c->AddString(5, "begindelimiter", "Delimiter for the start of a multiline log entry");
    // The alias lets the same column be set under a second spelling, here one that differs only in
    // case.
    c->AddAlias("begindelimiter", "beginDelimiter");
    c->AddString(6, "enddelimiter", "Delimiter for the end of a multiline log entry");
    c->AddAlias("enddelimiter", "endDelimiter");
    c->AddInteger(7, "updateinterval", "Update Interval");
    c->AddInteger(8, "displaylimit", "The maximum size of the matched line to display");
    c->AddAlias("displaylimit", "displayLimit");
    c->AddInteger(9, "windowsize", "History Window Size");
    c->AddInteger(10, "event", "Event Index");
    c->AddInteger(11, "eventstatus", "Event Status");
    // Column 11 has names for six values in two groups: "eventFired" stands for -2, while "fired"
    // stands for 2. Keep the signs apart when adding one.
    c->AddEnum(11, -1, "eventReady");
    c->AddEnum(11, -2, "eventFired");
    c->AddEnum(11, -3, "eventAlwaysReady");
    c->AddEnum(11, 1, "ready");
    c->AddEnum(11, 2, "fired");
    c->AddEnum(11, 3, "alwaysready");
    c->AddString(14, "description", "Description");
    c->AddInteger(16, "defaultlevel", "Default Logging Level");
    c->AddEnum(16, 1, "unknown");
    c->AddEnum(16, 2, "information");
    c->AddEnum(16, 3, "warning");
    c->AddEnum(16, 4, "error");
    c->AddInteger(17, "mode", "Matching Mode");
    c->AddEnum(17, 1, "include");
    c->AddEnum(17, 2, "exclude");
    c->AddInteger(18, "datacontrol", "Data Control");
    c->AddEnum(18, 1, "on");
    c->AddEnum(18, 2, "off");
    c->AddString(19, "reversefilter", "Regular Expression to exclude matches");
    c->AddString(20, "rolledfile", "Rolled Log File Name");
    c->AddString(21, "brackets", "Brackets around matching substring");
    c->Commit();
    return c;
}

void DeleteTables()
{
    // The control table goes first, because its rows are what feed the statistics and history
    // tables from the monitor threads. Deleting those two earlier would leave running monitors
    // without their tables.
    logMonEx::LogMonExControlTable::DeleteInstance();
    logMonEx::LogMonExHistoryTable::DeleteInstance();
    logMonEx::LogMonExStatsTable::DeleteInstance();
}

} // namespace

// An unset, null or empty key gives an empty result, and so does a refused name. The check is on
// the text alone: "a/b" is refused for its slash and "a..b" for its two dots, while "my.state"
// passes.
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
    // Without a configuration directory the name is taken relative to the working directory:
    // "my.state" becomes "./my.state".
    return std::string(dir ? dir : ".") + "/" + n;
}

bool Start(const std::string& stateFile, bool (*booted)())
{
    // The engine has to exist before the tables, since their rows reach it through
    // CLogMonitorEngine::Instance().
    log_monitor::CLogMonitorEngine::Init(stateFile, booted);
    g_module = new melis::CMelisModule(".1.3.6.1.4.1.1977.30", "logmonx", "subagent");
    // GROUP_NOT_OWNED leaves the tables to DeleteTables(). Deleting g_module must not delete them
    // as well, or they would be freed twice.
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
    // Created only once registration has succeeded, so the failure branch has no configurator to
    // undo. A null result does not fail the start: Save() then writes through the module.
    g_config = CreateConfigurator();
    return true;
}

void Stop()
{
    // The module is deregistered while its tables still exist, then the tables go, and the engine
    // last. With g_module null this step is skipped and the rest still runs.
    if (g_module) {
        g_module->Deregister();
        delete g_module;
        g_module = nullptr;
    }
    DeleteTables();
    log_monitor::CLogMonitorEngine::Destroy();
    delete g_config;
    g_config = nullptr;
}

void Save(FILE* out)
{
    if (!out)
        return;
    // The configurator, when there is one, writes the rows with its console keywords. SaveState()
    // is the fallback for a registered module without one.
    if (g_config)
        g_config->Save(out);
    else if (g_module)
        g_module->SaveState(out);
}

} // namespace logmonx

extern "C" LOGMONX_EXPORT int KXSubAgentInit(int ownId)
{
    using namespace logmonx;
    g_ownId = ownId;
    // the monitor's state file is the agent's own: no table names it
    KXRegisterAgentFile("logmonx.state");
    const char* stateName = nullptr;
    if (KXGetIniString("LogMonXStateFile", &stateName) && stateName && *stateName)
        KXRegisterAgentFile(stateName);
    g_rmoncId = KXSubAgentLoad("rmonc", ownId);
    if (g_rmoncId < 0) {
        g_rmoncId = -1;
        return 0;
    }
    // A failed Start() has already undone its own work, so only rmonc is left to unload here.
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
    // rmonc is unloaded after Stop(), in the reverse order of KXSubAgentInit(). Setting the id
    // back to -1 keeps a second close from unloading it again.
    if (g_rmoncId >= 0)
        KXSubAgentUnload(g_rmoncId, g_ownId);
    g_rmoncId = -1;
    return 1;
}
