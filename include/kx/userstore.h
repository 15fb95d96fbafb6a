/* The SNMPv3 users of the core's engine, reached with KXGetUserStore. The
 * users live in the engine's USM; the store hands out one snmp::Target per
 * user, linked to its snmp::USMAttributes, refreshed from the engine on
 * every call and valid until the user is removed. The first user is the
 * default user with an empty name, which answers no request. Call from
 * request, console or timer callbacks, or from module threads (every call
 * takes the core's dispatch lock). */
#ifndef KX_USERSTORE_H
#define KX_USERSTORE_H

#include <wexel/snmp.h>

#include <string>

namespace tessaro {

class UserStore {
public:
    virtual ~UserStore() = default;
    // the user of that engine identifier (octets) and name, or null
    virtual snmp::Target* FindUser(const std::string& engineId, const std::string& userName) = 0;
    // the user after prev (null: the first), null after the last
    virtual snmp::Target* FindNextUser(const snmp::Target* prev) = 0;
};

}  // namespace tessaro

extern "C" tessaro::UserStore* KXGetUserStore(void);

#endif
