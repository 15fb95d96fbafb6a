/* The core's trap router: agent-wide switches of the traps the SNMP engine
 * sends by itself. One per agent, reached with KXSnmpGetTrapRouter. */
#ifndef KX_TRAPROUTER_H
#define KX_TRAPROUTER_H

#include <kx/kx.h>

#include <atomic>

namespace tessaro {

class TrapRouter {
public:
    // authenticationFailure traps for requests with an unknown community
    // or from a source the community is not allowed for. Until set here,
    // the "EnableAuthenTraps" flag of init.cfg decides (default off).
    bool GetAuthenTraps() const;
    void SetAuthenTraps(bool on);

private:
    std::atomic<int> m_authenTraps{-1};   // -1: not set, follow init.cfg
};

}  // namespace tessaro

extern "C" tessaro::TrapRouter* KXSnmpGetTrapRouter(void);

#endif
