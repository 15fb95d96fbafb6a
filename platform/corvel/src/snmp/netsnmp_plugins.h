// The loader's side of plug-ins written against the Net-SNMP agent
// interface: their registrations, made through netsnmp-shim while they
// initialise, are read back and registered with the core, and withdrawn
// before the plug-in is unmapped.
#ifndef CORVEL_NETSNMP_PLUGINS_H
#define CORVEL_NETSNMP_PLUGINS_H

#include <kx/kx.h>

#include <string>

namespace corvel {

using NetSnmpEntryFn = void (*)();

// The entry points of a plug-in written for Net-SNMP's dynamic module
// loading (init_<name>, deinit_<name>); false when it has no init_<name>.
bool NetSnmpEntryPoints(void* dl, const std::string& name, NetSnmpEntryFn* init, NetSnmpEntryFn* deinit);

// Taken before a plug-in's init runs, so that a registration made by an
// earlier plug-in is not taken for this one's.
struct NetSnmpWatch {
    bool shim = false;              // the shim is reachable from the plug-in
    const KX_MIBVAR_T* before = nullptr;
};
NetSnmpWatch NetSnmpBeforeInit(void* dl);

// After a successful init: registers the records of the registration the
// init made (null base: their identifiers are absolute) for moduleId and
// tells the shim the handle. Returns the handle, 0 when there was nothing
// new or the core refused it.
int NetSnmpAfterInit(int moduleId, const std::string& moduleName, void* dl, const NetSnmpWatch& watch);

// Withdraws every registration made for moduleId (dispatch lock held),
// whether or not the plug-in withdrew it itself.
void NetSnmpRelease(int moduleId);

}  // namespace corvel

#endif
