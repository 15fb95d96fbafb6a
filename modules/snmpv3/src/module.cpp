// "snmpv3": the plug-in entry points of the SNMPv3 MIBs module.
#include "snmpv3.h"
#include "targets.h"

#include <kx/kx.h>
#include <kx/module.h>

namespace {
melis::CMelisModule* g_module = nullptr;
}

extern "C" int KXSubAgentInit(int)
{
    g_module = snmpv3::CreateModule();
    return g_module ? 1 : 0;
}

extern "C" const KX_SUBAGENT_INFO_T* KXSubAgentInfo(void)
{
    static const KX_SUBAGENT_INFO_T info = {"SNMPv3 support MIBs", KX_MODULE_VENDOR, KX_MODULE_BUILD,
                                            KX_MODULE_BUILD_DATE};
    return &info;
}

extern "C" int KXSubAgentSave(int, FILE* out)
{
    if (!out || !g_module)
        return 1;
    // A GETNEXT on each mirrored table's entry brings the table up to date
    // with its store before its rows are written.
    static const uint32_t kEntries[][12] = {
        {1, 3, 6, 1, 6, 3, 12, 1, 2, 1},      // snmpTargetAddrEntry
        {1, 3, 6, 1, 6, 3, 12, 1, 3, 1},      // snmpTargetParamsEntry
        {1, 3, 6, 1, 6, 3, 13, 1, 1, 1},      // snmpNotifyEntry
        {1, 3, 6, 1, 6, 3, 15, 1, 2, 2, 1},   // usmUserEntry
        {1, 3, 6, 1, 6, 3, 16, 1, 2, 1},      // vacmSecurityToGroupEntry
        {1, 3, 6, 1, 6, 3, 16, 1, 4, 1},      // vacmAccessEntry
        {1, 3, 6, 1, 6, 3, 16, 1, 5, 2, 1},   // vacmViewTreeFamilyEntry
    };
    static const uint32_t kLengths[] = {10, 10, 10, 11, 10, 10, 11};
    KX_VARBIND_T vb;
    KXVarBindInit(&vb);
    for (size_t i = 0; i < sizeof kLengths / sizeof kLengths[0]; ++i) {
        KXObjidSet(&vb.oid, kEntries[i], kLengths[i]);
        KXMibGetNext(&vb);
    }
    KXVarBindFree(&vb);
    g_module->SaveState(out);
    return 1;
}

extern "C" int KXSubAgentClose(void)
{
    if (g_module) {
        g_module->Deregister();
        delete g_module;
        g_module = nullptr;
        _mpmGroup = nullptr;
        snmpv3::g_addrtable = nullptr;
        snmpv3::g_paramtable = nullptr;
    }
    return 1;
}
