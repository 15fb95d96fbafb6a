// Trap sending: every enabled UDP target of the trap table gets the trap as
// SNMPv1 or SNMPv2c (RFC 2576 rules between the two forms).
#include "agent/config_store.h"
#include "agent/engine.h"

#include <kx/kx.h>
#include <kx/traptable.h>

#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <sstream>

namespace corvel {
namespace {

const char* const kConfigOwner = "init.cfg";

std::atomic<bool> g_trapsOn{true};
int g_trapSock = -1;          // under the dispatch lock
netsnmp_session g_trapSession;
bool g_sessionReady = false;

tessaro::TrapTable& Table()
{
    static tessaro::TrapTable table;
    return table;
}

const oid kSysUpTime0[] = {1, 3, 6, 1, 2, 1, 1, 3, 0};
const oid kSnmpTrapOid0[] = {1, 3, 6, 1, 6, 3, 1, 1, 4, 1, 0};
const oid kSnmpTrapEnterprise0[] = {1, 3, 6, 1, 6, 3, 1, 1, 4, 3, 0};
const oid kSnmpTraps[] = {1, 3, 6, 1, 6, 3, 1, 1, 5};

struct OidBuf {
    oid ids[KX_MAX_OID_LEN + 2];
    size_t len = 0;
};

OidBuf ToNet(const KX_OBJID_T* o)
{
    OidBuf b;
    if (!o)
        return b;
    b.len = o->len > KX_MAX_OID_LEN ? KX_MAX_OID_LEN : o->len;
    for (size_t i = 0; i < b.len; ++i)
        b.ids[i] = o->ids[i];
    return b;
}

bool AddBinding(netsnmp_pdu* pdu, const KX_VARBIND_T& vb, bool v1)
{
    OidBuf name = ToNet(&vb.oid);
    const KX_ASNVALUE_T& a = vb.value;
    switch (a.type) {
    case KX_ASN_INTEGER: {
        long x = a.v.i;
        return snmp_pdu_add_variable(pdu, name.ids, name.len, ASN_INTEGER, &x, sizeof x);
    }
    case KX_ASN_COUNTER32:
    case KX_ASN_GAUGE32:
    case KX_ASN_TIMETICKS: {
        unsigned long x = a.v.u;
        return snmp_pdu_add_variable(pdu, name.ids, name.len, a.type, &x, sizeof x);
    }
    case KX_ASN_IPADDRESS:
        return snmp_pdu_add_variable(pdu, name.ids, name.len, ASN_IPADDRESS, &a.v.ip, 4);
    case KX_ASN_COUNTER64: {
        if (v1)
            return true;   // SNMPv1 cannot carry it: left out
        counter64 c;
        c.high = a.v.c64.high;
        c.low = a.v.c64.low;
        return snmp_pdu_add_variable(pdu, name.ids, name.len, ASN_COUNTER64, &c, sizeof c);
    }
    case KX_ASN_OCTETSTRING:
    case KX_ASN_BITSTRING:
    case KX_ASN_OPAQUE:
        return snmp_pdu_add_variable(pdu, name.ids, name.len,
                                     a.type == KX_ASN_OPAQUE ? ASN_OPAQUE : ASN_OCTET_STR,
                                     a.v.os.data, a.v.os.len);
    case KX_ASN_OBJID: {
        OidBuf value = ToNet(&a.v.oid);
        return snmp_pdu_add_variable(pdu, name.ids, name.len, ASN_OBJECT_ID, value.ids,
                                     value.len * sizeof(oid));
    }
    default:
        return snmp_pdu_add_variable(pdu, name.ids, name.len, ASN_NULL, nullptr, 0);
    }
}

struct TrapForm {
    // SNMPv2 form
    OidBuf trapOid;
    // SNMPv1 form
    OidBuf enterprise;
    long generic = 6;
    long specific = 0;
    bool haveEnterprise = false;
};

// Both forms from what the caller gave (RFC 2576 section 3).
TrapForm MakeForm(const KX_OBJID_T* trapOid, const KX_OBJID_T* enterprise, int generic,
                  int specific)
{
    TrapForm f;
    f.generic = generic;
    f.specific = specific;
    if (enterprise && enterprise->len > 0) {
        f.enterprise = ToNet(enterprise);
        f.haveEnterprise = true;
    }
    if (trapOid && trapOid->len > 0) {
        f.trapOid = ToNet(trapOid);
        if (!f.haveEnterprise) {
            size_t n = f.trapOid.len;
            bool standard = n == 10 && memcmp(f.trapOid.ids, kSnmpTraps, sizeof kSnmpTraps) == 0;
            if (standard) {
                f.generic = long(f.trapOid.ids[9]) - 1;
                f.specific = 0;
                memcpy(f.enterprise.ids, kSnmpTraps, sizeof kSnmpTraps);
                f.enterprise.len = 9;
            } else if (n >= 2) {
                f.generic = 6;
                f.specific = long(f.trapOid.ids[n - 1]);
                size_t cut = (n >= 3 && f.trapOid.ids[n - 2] == 0) ? 2 : 1;
                f.enterprise = f.trapOid;
                f.enterprise.len = n - cut;
            }
        }
    } else if (f.haveEnterprise) {
        if (generic >= 0 && generic <= 5) {
            memcpy(f.trapOid.ids, kSnmpTraps, sizeof kSnmpTraps);
            f.trapOid.ids[9] = oid(generic + 1);
            f.trapOid.len = 10;
        } else {
            f.trapOid = f.enterprise;
            if (f.trapOid.len + 2 <= KX_MAX_OID_LEN) {
                f.trapOid.ids[f.trapOid.len++] = 0;
                f.trapOid.ids[f.trapOid.len++] = oid(uint32_t(specific));
            }
        }
    }
    return f;
}

netsnmp_pdu* BuildPdu(const TrapForm& f, int version, const std::string& community,
                      const KX_VARBINDLIST_T* binds)
{
    bool v1 = version == 1;
    netsnmp_pdu* pdu = snmp_pdu_create(v1 ? SNMP_MSG_TRAP : SNMP_MSG_TRAP2);
    if (!pdu)
        return nullptr;
    pdu->version = v1 ? SNMP_VERSION_1 : SNMP_VERSION_2c;
    pdu->flags &= ~UCD_MSG_FLAG_EXPECT_RESPONSE;
    pdu->community = static_cast<u_char*>(malloc(community.size() + 1));
    if (!pdu->community) {
        snmp_free_pdu(pdu);
        return nullptr;
    }
    memcpy(pdu->community, community.data(), community.size());
    pdu->community_len = community.size();
    uint32_t uptime = KXGetSysUpTime();
    bool ok = true;
    if (v1) {
        pdu->enterprise = snmp_duplicate_objid(f.enterprise.ids, f.enterprise.len);
        pdu->enterprise_length = f.enterprise.len;
        pdu->trap_type = f.generic;
        pdu->specific_type = f.specific;
        pdu->time = uptime;
        const KX_MASTER_INFO_T* info = KXGetMasterInfo(1);
        memcpy(pdu->agent_addr, info->masterAddr, 4);
    } else {
        unsigned long ticks = uptime;
        ok = snmp_pdu_add_variable(pdu, kSysUpTime0, OID_LENGTH(kSysUpTime0), ASN_TIMETICKS,
                                   &ticks, sizeof ticks) &&
             snmp_pdu_add_variable(pdu, kSnmpTrapOid0, OID_LENGTH(kSnmpTrapOid0), ASN_OBJECT_ID,
                                   f.trapOid.ids, f.trapOid.len * sizeof(oid));
    }
    for (int i = 0; ok && binds && binds->list && i < binds->count; ++i)
        ok = AddBinding(pdu, binds->list[i], v1);
    if (ok && !v1 && f.haveEnterprise)
        ok = snmp_pdu_add_variable(pdu, kSnmpTrapEnterprise0, OID_LENGTH(kSnmpTrapEnterprise0),
                                   ASN_OBJECT_ID, f.enterprise.ids, f.enterprise.len * sizeof(oid));
    if (!ok) {
        snmp_free_pdu(pdu);
        return nullptr;
    }
    return pdu;
}

bool SendPdu(netsnmp_pdu* pdu, const tessaro::TrapTarget& t)
{
    if (g_trapSock < 0) {
        g_trapSock = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_UDP);
        if (g_trapSock < 0)
            return false;
    }
    if (!g_sessionReady) {
        snmp_sess_init(&g_trapSession);
        g_sessionReady = true;
    }
    size_t len = 2048;
    u_char* buf = static_cast<u_char*>(malloc(len));
    if (!buf)
        return false;
    size_t offset = 0;
    int rc = snmp_build(&buf, &len, &offset, &g_trapSession, pdu);
    bool sent = false;
    if (rc == 0 && offset > 0 && offset <= len) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = t.m_address.GetAddr();
        to.sin_port = htons(t.m_port);
        sent = sendto(g_trapSock, buf + len - offset, offset, 0, reinterpret_cast<sockaddr*>(&to),
                      sizeof to) == ssize_t(offset);
    }
    free(buf);
    return sent;
}

// "a.b.c.d[:port] community [v1|v2c]"
bool ParseDestination(const std::string& line, tessaro::TrapTarget* t)
{
    std::istringstream in(line);
    std::string where, community, version;
    in >> where >> community >> version;
    std::string extra;
    if (where.empty() || community.empty() || (in >> extra))
        return false;
    std::string host = where;
    uint16_t port = 162;
    size_t colon = where.rfind(':');
    if (colon != std::string::npos) {
        host = where.substr(0, colon);
        std::string p = where.substr(colon + 1);
        if (p.empty() || p.size() > 5 || p.find_first_not_of("0123456789") != std::string::npos)
            return false;
        unsigned long v = strtoul(p.c_str(), nullptr, 10);
        if (v == 0 || v > 65535)
            return false;
        port = uint16_t(v);
    }
    // Dotted addresses only: no name lookup blocks the core thread.
    uint32_t addr = 0;
    if (!zeb::IpAddr::ParseDotted(host, addr) || addr == 0)
        return false;
    if (version.empty() || version == "v1" || version == "1")
        t->m_v2c = 0;
    else if (version == "v2c" || version == "2c" || version == "2")
        t->m_v2c = 1;
    else
        return false;
    in_addr a;
    a.s_addr = addr;
    t->m_address = zeb::IpAddr(a);
    t->m_port = port;
    t->m_community = community;
    return true;
}

}  // namespace

int TrapsLoadConfigured()
{
    DispatchGuard g(DispatchMutex());
    int flag = 1;
    if (KXGetIniFlag("TrapsEnabled", &flag))
        g_trapsOn = flag != 0;
    tessaro::TrapTable& table = Table();
    table.Lock();
    table.RemoveTargetsOwnedBy(kConfigOwner);
    int added = 0;
    for (const std::string& line : ConfigGetAll("TrapDestination")) {
        auto* t = new tessaro::TrapTarget(table.FreeIndex());
        t->m_owner = kConfigOwner;
        if (!ParseDestination(line, t)) {
            KXLog(2, "TrapDestination \"%s\" is not \"a.b.c.d[:port] community [v1|v2c]\"; ignored",
                  line.c_str());
            delete t;
            continue;
        }
        if (table.AddTarget(t))
            ++added;
        else
            delete t;
    }
    table.Unlock();
    return added;
}

}  // namespace corvel

using namespace corvel;

extern "C" tessaro::TrapTable* KXSnmpGetTrapTable(void)
{
    return &Table();
}

extern "C" void KXSetTraps(int on)
{
    g_trapsOn = on != 0;
}

extern "C" int KXGetTraps(void)
{
    return g_trapsOn.load() ? 1 : 0;
}

extern "C" int KXSendTrap(const KX_OBJID_T* trapOid, const KX_OBJID_T* enterprise, int generic,
                          int specific, const KX_VARBINDLIST_T* binds, const char* community)
{
    if (!g_trapsOn.load())
        return 0;
    if ((!trapOid || trapOid->len == 0) && (!enterprise || enterprise->len == 0))
        return 0;
    if ((trapOid && trapOid->len > KX_MAX_OID_LEN) || (enterprise && enterprise->len > KX_MAX_OID_LEN))
        return 0;
    DispatchGuard g(DispatchMutex());
    NetSnmpInit();
    TrapForm form = MakeForm(trapOid, enterprise, generic, specific);
    tessaro::TrapTable& table = Table();
    table.Lock();
    std::vector<tessaro::TrapTarget*> targets;
    table.ListTargets(targets);
    int sent = 0;
    for (tessaro::TrapTarget* t : targets) {
        t->m_params = t->m_paramsName.empty() ? nullptr : table.FindParams(t->m_paramsName);
        if (!t->m_enabled || t->m_transport != tessaro::TRAP_TRANSPORT_UDP ||
            !t->m_address.IsValid() || t->m_port == 0)
            continue;
        int version = t->Version();
        if (version != 1 && version != 2)
            continue;   // SNMPv3 notifications need the user store
        std::string comm = community ? community : t->m_community;
        if (!community && comm.empty() && t->m_params)
            comm = t->m_params->m_securityName;
        netsnmp_pdu* pdu = BuildPdu(form, version, comm, binds);
        if (!pdu)
            continue;
        if (SendPdu(pdu, *t)) {
            ++sent;
            Statistics()[KX_STAT_OUT_TRAPS]++;
            Statistics()[KX_STAT_OUT_PKTS]++;
        }
        snmp_free_pdu(pdu);
    }
    table.Unlock();
    return sent;
}
