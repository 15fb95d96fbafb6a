// SNMPv1 and SNMPv2c traps written straight from the caller's bindings.
#ifndef CORVEL_AGENT_TRAP_ENCODE_H
#define CORVEL_AGENT_TRAP_ENCODE_H

#include <kx/kx.h>

#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>

#include <cstdint>
#include <string>
#include <vector>

namespace corvel {

// The bindings an SNMPv2 trap carries besides the caller's.
const oid kSysUpTime0[] = {1, 3, 6, 1, 2, 1, 1, 3, 0};
const oid kSnmpTrapOid0[] = {1, 3, 6, 1, 6, 3, 1, 1, 4, 1, 0};
const oid kSnmpTrapEnterprise0[] = {1, 3, 6, 1, 6, 3, 1, 1, 4, 3, 0};

// One community-based trap message. Version 1 is the Trap-PDU (enterprise,
// agent address, generic and specific numbers, time stamp; Counter64
// bindings are left out); version 2 the SNMPv2-Trap-PDU (sysUpTime.0 and
// snmpTrapOID.0 first, snmpTrapEnterprise.0 last when withEnterprise).
struct TrapWire {
    int version = 2;
    std::string community;
    const oid* trapOid = nullptr;
    size_t trapOidLen = 0;
    const oid* enterprise = nullptr;
    size_t enterpriseLen = 0;
    bool withEnterprise = false;
    long generic = 6;
    long specific = 0;
    uint8_t agentAddr[4] = {};
    uint32_t uptime = 0;
    long reqid = 0;
};

// The BER message as snmp_build writes it for the same PDU; empty when it
// would not fit one UDP datagram or an identifier cannot be encoded.
std::vector<uint8_t> EncodeCommunityTrap(const TrapWire& t, const KX_VARBINDLIST_T* binds);

}  // namespace corvel

#endif
