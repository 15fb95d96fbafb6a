// mib2-module: the MIB-2 of RFC 1213 for the Linux host (system,
// interfaces, at, ip, icmp, tcp, udp and snmp groups). No threads, no
// timers: every table is refreshed from its kernel source on access.
#include "groups.h"

#include <kx/module.h>

namespace temib2 {
namespace {

CSystemGrp* g_system = nullptr;
CInterfacesGrp* g_interfaces = nullptr;
CAtGrp* g_at = nullptr;
CIpGrp* g_ip = nullptr;
CIcmpGrp* g_icmp = nullptr;
CTcpGrp* g_tcp = nullptr;
CUdpGrp* g_udp = nullptr;
CSnmpGrp* g_snmp = nullptr;

// Each group deregisters itself when destroyed.
void DestroyAll()
{
    delete g_system;
    g_system = nullptr;
    delete g_interfaces;
    g_interfaces = nullptr;
    delete g_at;
    g_at = nullptr;
    delete g_ip;
    g_ip = nullptr;
    delete g_icmp;
    g_icmp = nullptr;
    delete g_tcp;
    g_tcp = nullptr;
    delete g_udp;
    g_udp = nullptr;
    delete g_snmp;
    g_snmp = nullptr;
}

template <class Group>
bool Start(Group*& slot)
{
    slot = new Group();
    return slot->Init();
}

const KX_SUBAGENT_INFO_T kInfo = {"MIB-2", KX_MODULE_VENDOR, KX_MODULE_BUILD, KX_MODULE_BUILD_DATE};

}  // namespace
}  // namespace temib2

using namespace temib2;

extern "C" int KXSubAgentInit(int)
{
    bool ok = Start(g_system) && Start(g_interfaces) && Start(g_at) && Start(g_ip) &&
              Start(g_icmp) && Start(g_tcp) && Start(g_udp) && Start(g_snmp);
    if (!ok) {
        DestroyAll();
        return 0;
    }
    return 1;
}

extern "C" const KX_SUBAGENT_INFO_T* KXSubAgentInfo(void)
{
    return &kInfo;
}

extern "C" int KXSubAgentSave(int, FILE* out)
{
    if (!out)
        return 0;
    fputs("#\n# MIB2 states\n#\n", out);
    if (g_system)
        g_system->SaveState(out);
    return 1;
}

extern "C" int KXSubAgentClose(void)
{
    DestroyAll();
    return 1;
}
