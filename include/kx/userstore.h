/* The SNMPv3 users of the core's engine, reached with KXGetUserStore. The
 * users live in the engine's USM; the store hands out one snmp::Target per
 * user, linked to its snmp::USMAttributes, refreshed from the engine on
 * every call and valid until the user is removed. The first user is the
 * default user with an empty name, which answers no request. Call from
 * request, console or timer callbacks, or from module threads (every call
 * takes the core's dispatch lock).
 *
 * Every change to a user that is not volatile is written at once to the
 * users file beside init.cfg (localized keys only, mode 0600, replaced
 * atomically); a change that cannot be written is taken back and the call
 * answers false. */
#ifndef KX_USERSTORE_H
#define KX_USERSTORE_H

#include <wexel/snmp.h>

#include <string>

namespace tessaro {

class UserStore {
public:
    enum { KEY_AUTH = 0, KEY_PRIV = 1 };

    virtual ~UserStore() = default;
    // the user of that engine identifier (octets) and name, or null
    virtual snmp::Target* FindUser(const std::string& engineId, const std::string& userName) = 0;
    // the user after prev (null: the first), null after the last
    virtual snmp::Target* FindNextUser(const snmp::Target* prev) = 0;

    // A new user from the attributes (name, protocols, enabled byte,
    // storage type) and the target (engine identifier, localized keys).
    // The store takes both in every case; neither is used by the caller
    // afterwards. false for an empty name, an engine identifier outside 5
    // to 32 octets, keys that do not fit the protocols, a user that exists,
    // or a change that could not be saved.
    virtual bool AddUser(snmp::USMAttributes* attributes, snmp::Target* target) = 0;
    // A disabled user is refused by the engine as unknown.
    virtual bool EnableUser(const std::string& engineId, const std::string& userName) = 0;
    virtual bool DisableUser(const std::string& engineId, const std::string& userName) = 0;
    virtual bool RemoveUser(const std::string& engineId, const std::string& userName) = 0;
    // Takes key (KEY_AUTH or KEY_PRIV) as the user's new localized key once
    // the response to the request in progress has been built, so that the
    // response still goes out under the old key. A later call for the same
    // user and key replaces a pending one.
    virtual bool DeferKeyChange(const std::string& engineId, const std::string& userName,
                                const std::string& newKey, int which) = 0;
    // Drops a pending deferred change (the request that made it failed).
    virtual void CancelKeyChange(const std::string& engineId, const std::string& userName, int which) = 0;
    // Takes key as the user's localized key now.
    virtual bool SetKey(const std::string& engineId, const std::string& userName, const std::string& key,
                        int which) = 0;
    // Sets a protocol number (snmp::USMAuthProtocol or USMPrivProtocol);
    // with a protocol the key must already fit it, "none" drops the key.
    virtual bool SetProtocol(const std::string& engineId, const std::string& userName, int which,
                             int protocol) = 0;
    // usmUserPublic, kept and saved with the user.
    virtual bool GetPublic(const std::string& engineId, const std::string& userName, std::string* value) = 0;
    virtual bool SetPublic(const std::string& engineId, const std::string& userName, const std::string& value) = 0;
    // 2 volatile (not saved) or 3 nonVolatile; the users of init.cfg are
    // permanent (4) and keep it.
    virtual bool SetStorageType(const std::string& engineId, const std::string& userName, int storageType) = 0;
};

}  // namespace tessaro

extern "C" tessaro::UserStore* KXGetUserStore(void);

#endif
