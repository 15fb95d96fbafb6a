// The SNMPv3 engine's users inside the core: what usm.cpp, v3.cpp and the
// user store share.
#ifndef CORVEL_SNMP_USER_STORE_H
#define CORVEL_SNMP_USER_STORE_H

#include <cstdint>
#include <string>

namespace corvel {

// Octets as lower-case hex digits, and back ("0x" and ':' or blanks
// between octets allowed); FromHex is false for anything else or nothing.
std::string V3Hex(const std::string& octets);
bool V3FromHex(const std::string& text, std::string* out);
// The engine's identifier (octets); empty while SNMPv3 is off.
const std::string& V3EngineId();

// "usm.users" in the configuration directory.
std::string UsersPath();
// The engine identifier and boots kept in "engine.state" in the
// configuration directory; each is left as it is when the file holds no
// valid one.
void V3ReadState(std::string* id, uint32_t* boots);
// Once the users of init.cfg exist: remembers them as init.cfg made them,
// then takes the users file (users made over SNMP, and what was changed
// over SNMP in a user of init.cfg whose init.cfg line still gives the
// same keys). Bad lines are logged and skipped.
void UsersLoad();
// Applies the key changes deferred by the request whose response has just
// been built.
void UsersApplyDeferred();

}  // namespace corvel

#endif
