// datactrl-module entry points: loads "rmonc", whose event table defines the
// events the rows listen to, and runs the data control group.
#include "datactrl.h"

#include <kx/module.h>


extern "C" {
CDataCtrl* datactrl = nullptr;
int datactrl_id = 0;
int datactrl_event_id = -1;
const char DATACTRL_MODULENAME[] = "datactrl";
const char DATACTRL_MODULEDESCR[] = "Data Control Table";
}

namespace {

const KX_SUBAGENT_INFO_T g_info = {"Data Control MIB", KX_MODULE_VENDOR, KX_MODULE_BUILD, KX_MODULE_BUILD_DATE};

// A pulse on another thread may still be calling a handler of this module
// when it closes (the event manager calls handlers outside its lock), so
// the module's code stays mapped once loaded.
void PinModule()
{
    static bool pinned = false;
    if (!pinned)
        pinned = KXKeepLoaded(reinterpret_cast<void*>(&PinModule), "datactrl") != 0;
}

}  // namespace

extern "C" DATACTRL_EXPORT int KXSubAgentInit(int ownId)
{
    datactrl_id = ownId;
    datactrl_event_id = KXSubAgentLoad("rmonc", ownId);
    if (datactrl_event_id < 0) {
        datactrl_event_id = -1;
        return 0;
    }
    PinModule();
    datactrl = new CDataCtrl();
    if (!datactrl->Init()) {
        delete datactrl;
        datactrl = nullptr;
        KXSubAgentUnload(datactrl_event_id, datactrl_id);
        datactrl_event_id = -1;
        return 0;
    }
    return 1;
}

extern "C" DATACTRL_EXPORT const KX_SUBAGENT_INFO_T* KXSubAgentInfo(void)
{
    return &g_info;
}

extern "C" DATACTRL_EXPORT int KXSubAgentSave(int, FILE* out)
{
    if (datactrl && out)
        datactrl->SaveState(out);
    return 1;
}

extern "C" DATACTRL_EXPORT int KXSubAgentClose(void)
{
    delete datactrl;
    datactrl = nullptr;
    if (datactrl_event_id >= 0)
        KXSubAgentUnload(datactrl_event_id, datactrl_id);
    datactrl_event_id = -1;
    return 1;
}
