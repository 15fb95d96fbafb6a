// The trap router: the authentication-trap switch of the SNMP engine.
#include "agent/trap_router.h"

#include <kx/kx.h>
#include <kx/traprouter.h>

namespace tessaro {

bool TrapRouter::GetAuthenTraps() const
{
    int v = m_authenTraps.load();
    if (v >= 0)
        return v != 0;
    int flag = 0;
    return KXGetIniFlag("EnableAuthenTraps", &flag) && flag;
}

void TrapRouter::SetAuthenTraps(bool on)
{
    m_authenTraps = on ? 1 : 0;
}

}  // namespace tessaro

namespace corvel {

void SnmpAuthFailure()
{
    if (!KXSnmpGetTrapRouter()->GetAuthenTraps())
        return;
    // snmpTraps.5, authenticationFailure (generic trap 4 in SNMPv1)
    static const uint32_t kAuthFailure[] = {1, 3, 6, 1, 6, 3, 1, 1, 5, 5};
    KX_OBJID_T trap;
    KXObjidInit(&trap);
    KXObjidSet(&trap, kAuthFailure, 10);
    KXSendTrap(&trap, nullptr, 4, 0, nullptr, nullptr);
}

}  // namespace corvel

extern "C" tessaro::TrapRouter* KXSnmpGetTrapRouter(void)
{
    static tessaro::TrapRouter router;
    return &router;
}
