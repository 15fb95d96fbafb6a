// programmable-module entry points. The module runs programs chosen by
// whoever may write its MIB, so it loads only when init.cfg says
// ProgrammableAllowLoad=true.
#include "programmable.h"
#include "config_files.h"

#include <kx/module.h>

#include <dlfcn.h>

#define PROGRAMMABLE_EXPORT __attribute__((visibility("default")))

namespace {

const KX_SUBAGENT_INFO_T g_info = {"Programmable MIB", KX_MODULE_VENDOR, KX_MODULE_BUILD, KX_MODULE_BUILD_DATE};

te_programmable::CCtrlTable* g_table = nullptr;
int g_ownId = 0;
int g_rmoncId = -1;

// Runner threads and event pulses under way may still be in this module's
// code after it closes (nothing waits for a thread that may itself wait for
// the core), so the code stays mapped once loaded.
void PinModule()
{
    static bool pinned = false;
    if (!pinned)
        pinned = KXKeepLoaded(reinterpret_cast<void*>(&PinModule), "programmable") != 0;
}

}  // namespace

extern "C" PROGRAMMABLE_EXPORT int KXSubAgentInit(int ownId)
{
    // read only when a program runs or a row is made: asked for now, so not reported as unknown
    for (const char* key : {"ProgrammableAllowConsole", "EventCommunity"})
        KXGetIniString(key, nullptr);
    g_ownId = ownId;
    // Asked first, so that a refused start holds no reference to rmonc.
    int allowed = 0;
    if (!KXGetIniFlag("ProgrammableAllowLoad", &allowed) || !allowed) {
        KXLog(2, "Programmable loading has been disabled. To enable it, set ProgrammableAllowLoad=true in init.cfg");
        return 0;
    }
    programmable::RegisterOwnFiles();
    g_rmoncId = KXSubAgentLoad("rmonc", ownId);
    if (g_rmoncId < 0)
        return 0;
    PinModule();
    g_table = new te_programmable::CCtrlTable();
    if (!g_table->Init()) {
        delete g_table;
        g_table = nullptr;
        KXSubAgentUnload(g_rmoncId, ownId);
        g_rmoncId = -1;
        return 0;
    }
    return 1;
}

extern "C" PROGRAMMABLE_EXPORT const KX_SUBAGENT_INFO_T* KXSubAgentInfo(void)
{
    return &g_info;
}

extern "C" PROGRAMMABLE_EXPORT int KXSubAgentSave(int, FILE* out)
{
    if (!out || !g_table)
        return 0;
    g_table->SaveState(out);
    return 1;
}

extern "C" PROGRAMMABLE_EXPORT int KXSubAgentClose(void)
{
    delete g_table;
    g_table = nullptr;
    // Retired runs kill their programs; give their threads a moment to
    // reap them. A thread waiting for the core goes on after this returns.
    programmable::ProgramRunner::WaitAllIdle(2000);
    if (g_rmoncId >= 0)
        KXSubAgentUnload(g_rmoncId, g_ownId);
    g_rmoncId = -1;
    return 1;
}
