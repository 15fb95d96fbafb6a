// agentinfo-module: the agent information and configuration MIB.
#include "agentmib.h"
#include "configtable.h"
#include "console_cmds.h"

#include <kx/module.h>

// this module's own sub-agent identifier
int agentId = 0;

namespace {

const KX_SUBAGENT_INFO_T kInfo = {"Agent Information/Configuration MIB", KX_MODULE_VENDOR, KX_MODULE_BUILD,
                                  KX_MODULE_BUILD_DATE};

// Negative while rmonc is not held. TearDown unloads only ids from 0 up, so a failed load is never
// handed to KXSubAgentUnload.
int g_rmoncId = -1;
teagentmib::CAgentMib* g_agentMib = nullptr;
teagentmib::ConfigTables g_tables;
bool g_commands = false;

// Undoes whatever a start did, latest first, so a failed start leaves
// nothing registered and nothing held.
void TearDown()
{
    // The guards and the resets let this run after a partial start and once more at close, for
    // instance when CAgentMib::Init failed before any command was registered.
    if (g_commands)
        teagentmib::DeregisterCommands();
    g_commands = false;
    teagentmib::DestroyConfigTables(&g_tables);
    delete g_agentMib;
    g_agentMib = nullptr;
    if (g_rmoncId >= 0)
        KXSubAgentUnload(g_rmoncId, agentId);
    g_rmoncId = -1;
}

}  // namespace

// Answers 1 only with every part in place. A failed rmonc load leaves nothing to undo; each later
// failure goes through TearDown.
extern "C" int KXSubAgentInit(int ownId)
{
    agentId = ownId;
    g_rmoncId = KXSubAgentLoad("rmonc", ownId);
    if (g_rmoncId < 0)
        return 0;
    g_agentMib = new teagentmib::CAgentMib();
    if (!g_agentMib->Init()) {
        KXError(3, L"Failed to initialise agentMib group");
        TearDown();
        return 0;
    }
    if (!teagentmib::CreateConfigTables(&g_tables)) {
        TearDown();
        return 0;
    }
    teagentmib::RegisterCommands();
    g_commands = true;
    return 1;
}

extern "C" const KX_SUBAGENT_INFO_T* KXSubAgentInfo(void)
{
    return &kInfo;
}

// Parts that do not exist are skipped and the answer is still 1; only a null stream gives 0.
extern "C" int KXSubAgentSave(int, FILE* out)
{
    if (!out)
        return 0;
    if (g_agentMib)
        g_agentMib->SaveState(out);
    if (g_tables.config)
        g_tables.config->LocalSaveState(out);
    return 1;
}

extern "C" int KXSubAgentClose(void)
{
    TearDown();
    return 1;
}
