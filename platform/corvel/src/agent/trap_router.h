// The engine's hook into the trap router.
#ifndef CORVEL_TRAP_ROUTER_H
#define CORVEL_TRAP_ROUTER_H

namespace corvel {

// A request failed authentication: sends authenticationFailure when the
// trap router has authentication traps enabled. Dispatch lock held.
void SnmpAuthFailure();

}  // namespace corvel

#endif
