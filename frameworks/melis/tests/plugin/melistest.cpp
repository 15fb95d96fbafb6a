// "melistest": the test module as a plug-in the agent loads by name.
#include <kx/module.h>

#include "../test_groups.h"

namespace {
// Owned here from a successful KXSubAgentInit until KXSubAgentClose, and null otherwise, so a save
// checks it first.
mt::TestModule* g_module = nullptr;
}

extern "C" int KXSubAgentInit(int)
{
    g_module = new mt::TestModule();
    // A failed registration deletes the module and resets the pointer, so a later save writes
    // nothing and a later close has nothing to delete.
    if (!g_module->module.Register()) {
        delete g_module;
        g_module = nullptr;
        return 0;
    }
    return 1;
}

extern "C" const KX_SUBAGENT_INFO_T* KXSubAgentInfo(void)
{
    static const KX_SUBAGENT_INFO_T info = {"melis test module", KX_MODULE_VENDOR, KX_MODULE_BUILD,
                                            KX_MODULE_BUILD_DATE};
    return &info;
}

extern "C" int KXSubAgentSave(int, FILE* out)
{
    if (g_module)
        g_module->module.SaveState(out);
    return 1;
}

extern "C" int KXSubAgentClose(void)
{
    delete g_module;
    g_module = nullptr;
    return 1;
}
