// srstorage-module entry points: loads "hostres", whose rows every table is
// derived from, and registers the three tables under .1.3.6.1.4.1.1977.9.7.
#include "srstorage.h"

#include <kx/module.h>

#define SRSTORAGE_EXPORT __attribute__((visibility("default")))

namespace srstorage {
namespace {

melis::CMelisModule* g_module = nullptr;
int g_ownId = 0;
int g_hostresId = -1;

const KX_SUBAGENT_INFO_T g_info = {"Sysres Storage Extension MIB", KX_MODULE_VENDOR, KX_MODULE_BUILD,
                                   KX_MODULE_BUILD_DATE};

} // namespace
} // namespace srstorage

extern "C" SRSTORAGE_EXPORT int KXSubAgentInit(int id)
{
    using namespace srstorage;
    // Kept because KXSubAgentClose gets no argument, yet needs this id to give hostres back.
    g_ownId = id;
    g_hostresId = KXSubAgentLoad("hostres", id);
    if (g_hostresId < 0) {
        KXLog(2, "srstorage: the host resources module could not be loaded; srstorage does not start");
        // Any negative result becomes -1, so the >= 0 test in KXSubAgentClose skips the unload.
        g_hostresId = -1;
        return 0;
    }
    g_module = new melis::CMelisModule(".1.3.6.1.4.1.1977.9.7", "srstorage", "desc");
    g_module->Add("1.1", new CStorageTable());
    g_module->Add("2.1", new CLogicalTable());
    g_module->Add("3.1", new CFsTable());
    if (!g_module->Register()) {
        KXLog(2, "srstorage: registration failed");
        delete g_module;
        // Cleared after the delete because KXSubAgentSave and KXSubAgentClose take a non-null
        // pointer to mean a live, registered module.
        g_module = nullptr;
        // nothing of this module stays behind, hostres included
        KXSubAgentUnload(g_hostresId, id);
        g_hostresId = -1;
        return 0;
    }
    return 1;
}

extern "C" SRSTORAGE_EXPORT const KX_SUBAGENT_INFO_T* KXSubAgentInfo(void)
{
    return &srstorage::g_info;
}

extern "C" SRSTORAGE_EXPORT int KXSubAgentSave(int, FILE* out)
{
    // With no stream or no registered module nothing is written, and the call still reports 1.
    if (out && srstorage::g_module)
        srstorage::g_module->SaveState(out);
    return 1;
}

extern "C" SRSTORAGE_EXPORT int KXSubAgentClose(void)
{
    using namespace srstorage;
    if (g_module) {
        // The tables go before hostres is unloaded, since their refresh reads the hostres columns.
        g_module->Deregister();
        delete g_module;
        g_module = nullptr;
    }
    if (g_hostresId >= 0)
        KXSubAgentUnload(g_hostresId, g_ownId);
    // Together with the null g_module this makes a second close do nothing. The test above uses >=
    // 0 because 0 counts as a loaded id.
    g_hostresId = -1;
    return 1;
}
