// rmonc-module entry points: creates the trap destination, alarm and event
// groups in that order and closes them in the reverse order.
#include "rmonc.h"

#include <kx/module.h>


extern "C" {
CTrapDestGrp* kxievent_trapdest = nullptr;
CAlarmGrp* kxievent_alarm = nullptr;
CEventGrp* kxievent_event = nullptr;
volatile unsigned char kxievent_shutdown = 0;
}

namespace rmonc {

std::string DefaultCommunity()
{
    const char* value = nullptr;
    if (KXGetIniString("EventCommunity", &value) && value)
        return value;
    return "talsom";
}

std::string ToString(const KX_OCTETSTRING_T& os)
{
    if (!os.data || os.len == 0)
        return std::string();
    return std::string(reinterpret_cast<const char*>(os.data), os.len);
}

}  // namespace rmonc

namespace {

const KX_SUBAGENT_INFO_T g_info = {"Core RMON/RMON2 groups", KX_MODULE_VENDOR, KX_MODULE_BUILD,
                                   KX_MODULE_BUILD_DATE};

// The event manager calls its listener after letting go of its lock, so a
// pulse on another thread may still be on its way into this module's
// listener when the module closes. The module's code therefore stays mapped
// once loaded: unloading it then only closes its groups.
void PinModule()
{
    static bool pinned = false;
    if (!pinned)
        pinned = KXKeepLoaded(reinterpret_cast<void*>(&PinModule), "rmonc") != 0;
}

void DestroyGroups()
{
    delete kxievent_event;
    kxievent_event = nullptr;
    delete kxievent_alarm;
    kxievent_alarm = nullptr;
    delete kxievent_trapdest;
    kxievent_trapdest = nullptr;
}

}  // namespace

extern "C" RMONC_EXPORT int KXSubAgentInit(int)
{
    // read only when a row is made: asked for now, so not reported as unknown
    for (const char* key : {"EventLogLimit", "EventCommunity", "TrapVersion"})
        KXGetIniString(key, nullptr);
    kxievent_shutdown = 0;
    PinModule();
    kxievent_trapdest = new CTrapDestGrp();
    bool ok = kxievent_trapdest->Init();
    if (ok) {
        kxievent_alarm = new CAlarmGrp();
        ok = kxievent_alarm->Init();
    }
    if (ok) {
        kxievent_event = new CEventGrp();
        ok = kxievent_event->Init();
    }
    if (!ok) {
        kxievent_shutdown = 1;
        DestroyGroups();
        return 0;
    }
    return 1;
}

extern "C" RMONC_EXPORT const KX_SUBAGENT_INFO_T* KXSubAgentInfo(void)
{
    return &g_info;
}

extern "C" RMONC_EXPORT int KXSubAgentSave(int, FILE* out)
{
    if (!out)
        return 0;
    if (kxievent_event)
        kxievent_event->SaveState(out);
    if (kxievent_alarm)
        kxievent_alarm->SaveState(out);
    if (kxievent_trapdest)
        kxievent_trapdest->SaveState(out);
    return 1;
}

extern "C" RMONC_EXPORT int KXSubAgentClose(void)
{
    kxievent_shutdown = 1;
    DestroyGroups();
    // The event manager itself is not deleted: threads of other modules may
    // still pulse or deregister handlers through it. Deleting the event rows
    // has removed every event, and the listener is gone, so the manager is
    // left empty of events; a later start of this module defines them again.
    return 1;
}
