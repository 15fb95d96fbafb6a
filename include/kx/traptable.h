/* The core's trap table: the destinations every trap goes to (KXSendTrap)
 * and the parameter records of SNMPv3-style targets. One table per agent,
 * reached with KXSnmpGetTrapTable; modules list, add and remove under its
 * lock, which its holder may take again. */
#ifndef KX_TRAPTABLE_H
#define KX_TRAPTABLE_H

#include <kx/kx.h>
#include <zeb/ipaddr.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tessaro {

enum : uint32_t {
    TRAP_TRANSPORT_UDP = 0x10000,
    TRAP_TRANSPORT_TCP = 0x20000,
    TRAP_TRANSPORT_OTHER = 0x30000
};

// Message processing models of a parameter record.
enum : int32_t { TRAP_MP_SNMPV1 = 0, TRAP_MP_SNMPV2C = 1, TRAP_MP_SNMPV3 = 3 };

class TrapParams {
public:
    explicit TrapParams(const std::string& name) : m_name(name) {}

    std::string m_name;
    int32_t m_mpModel = TRAP_MP_SNMPV3;
    int32_t m_securityModel = 0;
    std::string m_securityName;
    int32_t m_securityLevel = 1;        // 1 noAuthNoPriv, 2 authNoPriv, 3 authPriv
    std::string m_owner;                // who made the record ("" the core)
};

class TrapTarget {
public:
    // A named target (SNMPv3 target address rows): index 0.
    explicit TrapTarget(const std::string& name) : m_name(name) {}
    // A community target keyed by its index (trap destination rows).
    explicit TrapTarget(uint32_t index) : m_index(index) {}
    TrapTarget(uint32_t index, const std::string& community, const zeb::IpAddr& address,
               uint16_t port, bool v2c, const std::string& owner)
        : m_index(index), m_community(community), m_address(address), m_port(port),
          m_v2c(v2c ? 1 : 0), m_owner(owner)
    {
    }

    uint32_t m_index = 0;               // 0: none
    std::string m_name;                 // "" for index-keyed targets
    std::string m_community;
    zeb::IpAddr m_address;
    uint16_t m_port = 162;              // host order
    uint32_t m_transport = TRAP_TRANSPORT_UDP;
    int32_t m_retryCount = 3;
    int32_t m_timeout = 1500;           // hundredths of a second
    std::vector<std::string> m_tags;
    std::string m_paramsName;
    // The record named by m_paramsName, or null; kept current by the table.
    TrapParams* m_params = nullptr;
    uint8_t m_v2c = 0;                  // used when there are no parameters
    std::string m_owner;
    bool m_enabled = true;              // disabled targets receive nothing

    // 1 SNMPv1, 2 SNMPv2c, 3 SNMPv3: from the parameters when there are
    // some, else from the SNMPv2c flag.
    int Version() const
    {
        if (m_params)
            return m_params->m_mpModel == TRAP_MP_SNMPV1    ? 1
                   : m_params->m_mpModel == TRAP_MP_SNMPV2C ? 2
                                                            : 3;
        return m_v2c ? 2 : 1;
    }
};

class TrapTable {
public:
    TrapTable();
    ~TrapTable();
    TrapTable(const TrapTable&) = delete;
    TrapTable& operator=(const TrapTable&) = delete;

    // Recursive for its holder. While locked, listed pointers stay valid and
    // nobody else changes the table.
    void Lock();
    void Unlock();

    // Fill the list (cleared first) in table order; true.
    bool ListTargets(std::vector<const TrapTarget*>& out);
    bool ListTargets(std::vector<TrapTarget*>& out);
    bool ListParams(std::vector<const TrapParams*>& out);
    bool ListParams(std::vector<TrapParams*>& out);

    TrapTarget* FindTarget(const std::string& name);
    TrapTarget* FindTarget(uint32_t index);
    TrapParams* FindParams(const std::string& name);

    // true: the table owns the record. Refused (false, the caller still owns
    // it): null, a name or index already present, or neither name nor index.
    bool AddTarget(TrapTarget* target);
    // Refused: null, an empty name or a name already present.
    bool AddParams(TrapParams* params);

    bool RemoveTarget(const std::string& name);
    bool RemoveTarget(uint32_t index);
    bool RemoveParams(const std::string& name);
    // Removes every target of that owner; returns how many.
    int RemoveTargetsOwnedBy(const std::string& owner);
    // The lowest index from 1 that no target uses.
    uint32_t FreeIndex();

private:
    void Relink();

    std::recursive_mutex m_mutex;
    std::vector<std::unique_ptr<TrapTarget>> m_targets;
    std::vector<std::unique_ptr<TrapParams>> m_params;
};

}  // namespace tessaro

extern "C" tessaro::TrapTable* KXSnmpGetTrapTable(void);

#endif
