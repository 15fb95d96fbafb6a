// Trap sending. Targets keyed by index (trap destinations) get every trap
// as SNMPv1 or SNMPv2c (RFC 2576 rules between the two forms). Targets
// keyed by name get a notification only when a notify entry's tag is in
// their tag list (RFC 3413), as a trap or an inform in their parameters'
// model: SNMPv2c with the security name as community, or SNMPv3 with the
// USM user of that name. Informs wait for their acknowledgement on a socket
// of their own in the core's loop, retried by a timer; nothing here waits.
#include "agent/config_store.h"
#include "agent/engine.h"
#include "agent/trap_encode.h"
#include "snmp/request.h"

#include <kx/kx.h>
#include <kx/tessaro.h>
#include <kx/traptable.h>

#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <poll.h>

#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <sstream>

namespace corvel {
namespace {

// Turns a notification into datagrams for the configured targets. KXSendTrap derives both trap
// forms with MakeForm, sends to indexed targets under the table lock, and passes copies of the
// selected named targets to SendNamed after releasing it. An inform lives in g_informs from
// StartInform on; OnInformReply and InformTimer drive it through Transmit until FinishInform drops
// it. Sockets, informs, learnt engines and the log filter rely on the dispatch lock, which is
// taken before the table lock.
const char* const kConfigOwner = "init.cfg";

// No datagram (65507 bytes over IPv4) holds more bindings than this, the
// smallest taking 7 bytes: a longer list is refused before any work is
// spent on it, which also bounds the library's encoding, slower than
// linear in the bindings.
constexpr int kMaxTrapBindings = 65507 / 7;

// Atomic because KXSetTraps and KXGetTraps use it without the dispatch lock.
std::atomic<bool> g_trapsOn{true};
std::atomic<bool> g_tooLongLogged{false};
int g_trapSock = -1;          // under the dispatch lock
// Serves only as the session argument of snmp_build; the datagrams go out through sockets opened
// here.
netsnmp_session g_trapSession;
bool g_sessionReady = false;

tessaro::TrapTable& Table()
{
    static tessaro::TrapTable table;
    return table;
}

const oid kSnmpTraps[] = {1, 3, 6, 1, 6, 3, 1, 1, 5};

// Only the first len sub-identifiers hold values; the rest of the array is uninitialised.
struct OidBuf {
    oid ids[KX_MAX_OID_LEN + 2];
    size_t len = 0;
};

// Gives an empty identifier for null and cuts one longer than KX_MAX_OID_LEN. KXSendTrap refuses
// overlong trap and enterprise identifiers beforehand, so the cut concerns identifiers inside
// bindings.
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

// Appends bindings to a PDU in constant time each: the library's own add
// walks the whole list, which makes a trap of n bindings cost n squared.
class VarAppender {
public:
    explicit VarAppender(netsnmp_pdu* pdu) : m_link(&pdu->variables)
    {
        while (*m_link)
            m_link = &(*m_link)->next_variable;
    }
    // m_link is the address of the null pointer that ends the list, so the library's walk from
    // there has no steps. After a success it moves on to the new last element; after a failure it
    // stays where it was.
    bool Add(const oid* name, size_t len, u_char type, const void* value, size_t size)
    {
        netsnmp_variable_list* v = snmp_varlist_add_variable(m_link, name, len, type, value, size);
        if (!v)
            return false;
        m_link = &v->next_variable;
        return true;
    }

private:
    netsnmp_variable_list** m_link;
};

// The library copies each value into its own list element, so the locals passed here may go out of
// scope. Types without a case are sent as NULL, as EncodeCommunityTrap does.
bool AddBinding(VarAppender& out, const KX_VARBIND_T& vb)
{
    OidBuf name = ToNet(&vb.oid);
    const KX_ASNVALUE_T& a = vb.value;
    switch (a.type) {
    case KX_ASN_INTEGER: {
        // The library holds integers as long, so the value is widened and passed with that size.
        long x = a.v.i;
        return out.Add(name.ids, name.len, ASN_INTEGER, &x, sizeof x);
    }
    case KX_ASN_COUNTER32:
    case KX_ASN_GAUGE32:
    case KX_ASN_TIMETICKS: {
        unsigned long x = a.v.u;
        return out.Add(name.ids, name.len, a.type, &x, sizeof x);
    }
    case KX_ASN_IPADDRESS:
        return out.Add(name.ids, name.len, ASN_IPADDRESS, &a.v.ip, 4);
    case KX_ASN_COUNTER64: {
        counter64 c;
        c.high = a.v.c64.high;
        c.low = a.v.c64.low;
        return out.Add(name.ids, name.len, ASN_COUNTER64, &c, sizeof c);
    }
    case KX_ASN_OCTETSTRING:
    case KX_ASN_BITSTRING:
    case KX_ASN_OPAQUE:
        return out.Add(name.ids, name.len, a.type == KX_ASN_OPAQUE ? ASN_OPAQUE : ASN_OCTET_STR, a.v.os.data,
                       a.v.os.len);
    case KX_ASN_OBJID: {
        OidBuf value = ToNet(&a.v.oid);
        // The size counts bytes, not sub-identifiers: 10 of them at 8 bytes each make 80.
        return out.Add(name.ids, name.len, ASN_OBJECT_ID, value.ids, value.len * sizeof(oid));
    }
    default:
        return out.Add(name.ids, name.len, ASN_NULL, nullptr, 0);
    }
}

// One notification in both forms, so that it is converted once and then sent to targets of either
// version. A generic number of 6 means enterprise specific, and only then does the specific number
// tell the trap.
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
        // An enterprise from the caller is kept together with the caller's generic and specific
        // numbers; only a missing one is derived from the trap identifier.
        if (!f.haveEnterprise) {
            size_t n = f.trapOid.len;
            bool standard = n == 10 && memcmp(f.trapOid.ids, kSnmpTraps, sizeof kSnmpTraps) == 0;
            if (standard) {
                // The standard traps number from 1 below snmpTraps, the generic codes from 0:
                // 1.3.6.1.6.3.1.1.5.5 becomes generic 4, authenticationFailure.
                f.generic = long(f.trapOid.ids[9]) - 1;
                f.specific = 0;
                memcpy(f.enterprise.ids, kSnmpTraps, sizeof kSnmpTraps);
                f.enterprise.len = 9;
            } else if (n >= 2) {
                f.generic = 6;
                f.specific = long(f.trapOid.ids[n - 1]);
                // A zero before the last sub-identifier is dropped with it: 1.3.6.1.4.0.7 gives
                // enterprise 1.3.6.1.4 and specific 7. So does 1.3.6.1.4.7, where only the 7 is
                // cut.
                size_t cut = (n >= 3 && f.trapOid.ids[n - 2] == 0) ? 2 : 1;
                f.enterprise = f.trapOid;
                f.enterprise.len = n - cut;
            }
        }
    } else if (f.haveEnterprise) {
        // The reverse direction: generic 0 to 5 select a standard trap, so 4 yields snmpTraps.5.
        // Other values take the enterprise, a zero and the specific number.
        if (generic >= 0 && generic <= 5) {
            memcpy(f.trapOid.ids, kSnmpTraps, sizeof kSnmpTraps);
            f.trapOid.ids[9] = oid(generic + 1);
            f.trapOid.len = 10;
        } else {
            f.trapOid = f.enterprise;
            // Without room for two more sub-identifiers the trap identifier stays equal to the
            // enterprise.
            if (f.trapOid.len + 2 <= KX_MAX_OID_LEN) {
                f.trapOid.ids[f.trapOid.len++] = 0;
                // The cast keeps the sub-identifier within 32 bits, so a specific number of -1
                // becomes 4294967295 and not a 64-bit value.
                f.trapOid.ids[f.trapOid.len++] = oid(uint32_t(specific));
            }
        }
    }
    return f;
}

// The SNMPv2 form, for informs and SNMPv3 (community-based traps are
// written by EncodeCommunityTrap).
netsnmp_pdu* BuildPdu(const TrapForm& f, const std::string& community, const KX_VARBINDLIST_T* binds,
                      bool inform)
{
    // The finished PDU belongs to the caller. On each failure after this point it is freed with
    // whatever was already added, and null is returned.
    netsnmp_pdu* pdu = snmp_pdu_create(inform ? SNMP_MSG_INFORM : SNMP_MSG_TRAP2);
    if (!pdu)
        return nullptr;
    pdu->version = SNMP_VERSION_2c;
    if (inform)
        pdu->flags |= UCD_MSG_FLAG_EXPECT_RESPONSE;
    else
        pdu->flags &= ~UCD_MSG_FLAG_EXPECT_RESPONSE;
    // Allocated with malloc because snmp_free_pdu releases it with free. The extra byte keeps the
    // size above zero for the empty community of SNMPv3, where a null result would look like a
    // failure.
    pdu->community = static_cast<u_char*>(malloc(community.size() + 1));
    if (!pdu->community) {
        snmp_free_pdu(pdu);
        return nullptr;
    }
    memcpy(pdu->community, community.data(), community.size());
    pdu->community_len = community.size();
    VarAppender out(pdu);
    unsigned long ticks = KXGetSysUpTime();
    // An SNMPv2 notification must begin with sysUpTime.0 and then snmpTrapOID.0, so these two go
    // in before the caller's bindings.
    bool ok = out.Add(kSysUpTime0, OID_LENGTH(kSysUpTime0), ASN_TIMETICKS, &ticks, sizeof ticks) &&
              out.Add(kSnmpTrapOid0, OID_LENGTH(kSnmpTrapOid0), ASN_OBJECT_ID, f.trapOid.ids,
                      f.trapOid.len * sizeof(oid));
    for (int i = 0; ok && binds && binds->list && i < binds->count; ++i)
        ok = AddBinding(out, binds->list[i]);
    if (ok && f.haveEnterprise)
        ok = out.Add(kSnmpTrapEnterprise0, OID_LENGTH(kSnmpTrapEnterprise0), ASN_OBJECT_ID, f.enterprise.ids,
                     f.enterprise.len * sizeof(oid));
    if (!ok) {
        snmp_free_pdu(pdu);
        return nullptr;
    }
    return pdu;
}

netsnmp_session* TrapSession()
{
    if (!g_sessionReady) {
        snmp_sess_init(&g_trapSession);
        g_sessionReady = true;
    }
    return &g_trapSession;
}

// The encoded message; empty when the library cannot build it (for SNMPv3
// for example a user without the keys of the requested level).
std::vector<uint8_t> Encode(netsnmp_pdu* pdu)
{
    std::vector<uint8_t> out;
    // Only a starting size: snmp_build reallocates the buffer when it needs more and updates buf
    // and len, so both must be read again after the call.
    size_t len = 2048;
    u_char* buf = static_cast<u_char*>(malloc(len));
    if (!buf)
        return out;
    size_t offset = 0;
    int rc = snmp_build(&buf, &len, &offset, TrapSession(), pdu);
    // The message is built from the end of the buffer, and offset counts its bytes: with len 2048
    // and offset 120 it occupies bytes 1928 to 2047.
    if (rc == 0 && offset > 0 && offset <= len)
        out.assign(buf + len - offset, buf + len);
    free(buf);
    return out;
}

sockaddr_in Destination(const tessaro::TrapTarget& t)
{
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = t.m_address.GetAddr();
    to.sin_port = htons(t.m_port);
    return to;
}

// Sends one datagram without waiting. A full socket buffer counts as a failure like any other
// error, and nothing here tries again.
bool SendMessage(const std::vector<uint8_t>& msg, const tessaro::TrapTarget& t)
{
    if (msg.empty())
        return false;
    // One socket serves the traps to all targets. If it cannot be opened the descriptor stays -1,
    // so the next trap tries again.
    if (g_trapSock < 0) {
        g_trapSock = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_UDP);
        if (g_trapSock < 0)
            return false;
    }
    sockaddr_in to = Destination(t);
    return sendto(g_trapSock, msg.data(), msg.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
           ssize_t(msg.size());
}

bool SendPdu(netsnmp_pdu* pdu, const tessaro::TrapTarget& t)
{
    // An encoding failure gives an empty message, which SendMessage refuses. The PDU remains the
    // caller's to free.
    return SendMessage(Encode(pdu), t);
}

// A community-based trap (version 1 or 2) without a PDU of the library.
std::vector<uint8_t> CommunityTrap(const TrapForm& f, int version, const std::string& community,
                                   const KX_VARBINDLIST_T* binds)
{
    TrapWire w;
    w.version = version;
    w.community = community;
    // The wire record points into f instead of copying, which holds because the message is encoded
    // before this function returns.
    w.trapOid = f.trapOid.ids;
    w.trapOidLen = f.trapOid.len;
    w.enterprise = f.enterprise.ids;
    w.enterpriseLen = f.enterprise.len;
    w.withEnterprise = f.haveEnterprise;
    w.generic = f.generic;
    w.specific = f.specific;
    w.uptime = KXGetSysUpTime();
    // The version 1 PDU has an agent address and no request identifier; version 2 has it the other
    // way round.
    if (version == 1)
        memcpy(w.agentAddr, KXGetMasterInfo(1)->masterAddr, 4);
    else
        w.reqid = snmp_get_next_reqid();
    return EncodeCommunityTrap(w, binds);
}

// ---- SNMPv3 ------------------------------------------------------------------------------------------

std::string OwnEngineId()
{
    u_char own[64];
    size_t n = snmpv3_get_engineID(own, sizeof own);
    return std::string(reinterpret_cast<char*>(own), n);
}

// Maps 3 to authentication with privacy and 2 to authentication alone; other values, not only 1,
// mean neither.
int NetLevel(int level)
{
    return level == 3 ? SNMP_SEC_LEVEL_AUTHPRIV : level == 2 ? SNMP_SEC_LEVEL_AUTHNOPRIV : SNMP_SEC_LEVEL_NOAUTH;
}

// Replaces a field that the PDU owns, so the old value must be null or come from malloc. If memory
// runs out the field becomes null with length 0, which keeps pointer and length consistent.
void SetOctets(u_char** field, size_t* len, const std::string& value)
{
    free(*field);
    *field = static_cast<u_char*>(malloc(value.size() + 1));
    if (*field) {
        memcpy(*field, value.data(), value.size());
        (*field)[value.size()] = 0;
    }
    *len = *field ? value.size() : 0;
}

// Turns an SNMPv2-form PDU into an SNMPv3 one of the user at the level,
// for the authoritative engine engineId.
void MakeV3(netsnmp_pdu* pdu, const std::string& user, int level, const std::string& engineId)
{
    // Frees each string before replacing it, so it works on a fresh PDU as well as on a clone. It
    // leaves the message identifier alone; the callers set that themselves.
    pdu->version = SNMP_VERSION_3;
    free(pdu->community);
    pdu->community = nullptr;
    pdu->community_len = 0;
    pdu->securityModel = SNMP_SEC_MODEL_USM;
    pdu->securityLevel = NetLevel(level);
    free(pdu->securityName);
    pdu->securityName = strdup(user.c_str());
    pdu->securityNameLen = pdu->securityName ? user.size() : 0;
    free(pdu->contextName);
    pdu->contextName = strdup("");
    pdu->contextNameLen = 0;
    SetOctets(&pdu->securityEngineID, &pdu->securityEngineIDLen, engineId);
    SetOctets(&pdu->contextEngineID, &pdu->contextEngineIDLen, engineId);
}

// USM keys are localised to one engine, so the lookup needs both parts: a user known for this
// agent's engine need not exist for a receiver's.
bool UserKnown(const std::string& engineId, const std::string& name)
{
    return usm_get_user(reinterpret_cast<u_char*>(const_cast<char*>(engineId.data())), engineId.size(),
                        name.c_str()) != nullptr;
}

std::string HexText(const std::string& octets)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    // Read as unsigned char so that octets from 0x80 up give a valid table index; 0x8f becomes 8f.
    for (unsigned char c : octets) {
        s += digits[c >> 4];
        s += digits[c & 15];
    }
    return s;
}

// One log line per target and reason, so a misconfigured target does not
// flood the log with every event.
std::set<std::string> g_logged;   // under the dispatch lock

void LogOnce(const std::string& target, const std::string& reason, const char* text)
{
    // Bounds the memory taken by changing targets and reasons. After the clearing, messages
    // already logged may appear once more.
    if (g_logged.size() > 4096)
        g_logged.clear();
    // The reason is the key and the text is not, so two texts under one reason for the same target
    // produce a single line.
    if (!g_logged.insert(target + '\n' + reason).second)
        return;
    KXLog(2, "Notification target %s: %s", target.c_str(), text);
}

// ---- informs ---------------------------------------------------------------------------------------------

const oid kNotInTimeWindow[] = {1, 3, 6, 1, 6, 3, 15, 1, 1, 2, 0};
const oid kUnknownEngineId[] = {1, 3, 6, 1, 6, 3, 15, 1, 1, 4, 0};
// Each waiting inform holds a socket, a timer and a copy of its bindings, so their number is
// limited.
constexpr size_t kMaxInforms = 256;
constexpr int kMaxResyncs = 3;

struct PduFree {
    void operator()(netsnmp_pdu* p) const { snmp_free_pdu(p); }
};
using PduPtr = std::unique_ptr<netsnmp_pdu, PduFree>;

// State of one unacknowledged inform. The timer and the socket callback carry its id instead of a
// pointer, so a late call for a finished inform finds no entry and does nothing.
struct Inform {
    uint32_t id = 0;
    int fd = -1;
    uint32_t timer = 0;
    std::string target;
    sockaddr_in to{};
    int triesLeft = 0;       // sends still allowed, the first included
    bool v3 = false;
    std::string user;        // SNMPv3 user
    int level = 1;
    std::string engineId;    // the receiver's, once discovered
    // True while the last message sent was the discovery probe, whose answer must not pass for an
    // acknowledgement.
    bool probing = false;
    int resyncs = 0;
    long reqid = 0;          // of the last message sent
    long msgid = 0;
    // Cloned for each send, because MakeV3 rewrites the PDU for the engine known at that moment
    // and a later send may need a different one.
    PduPtr tmpl;             // the inform as built, SNMPv2 form
};

// Held by pointer, so an Inform keeps its address when its owner is moved into the map;
// StartInform relies on this.
std::map<uint32_t, std::unique_ptr<Inform>> g_informs;   // under the dispatch lock
uint32_t g_nextInform = 1;
// Engine identifiers learnt by discovery, per receiver address and port.
std::map<std::pair<uint32_t, uint16_t>, std::string> g_peerEngines;

// Releases the timer, the socket and the entry of an inform; an unknown id is ignored. References
// to the Inform are dead afterwards, so the callers return without touching it again.
void FinishInform(uint32_t id)
{
    auto it = g_informs.find(id);
    if (it == g_informs.end())
        return;
    Inform& inf = *it->second;
    if (inf.timer)
        KXTimerRemove(inf.timer);
    if (inf.fd >= 0) {
        // Taken out of the loop before closing, since the system may give the same descriptor
        // number to the next socket opened.
        LoopRemoveFd(inf.fd);
        close(inf.fd);
    }
    g_informs.erase(it);
}

std::pair<uint32_t, uint16_t> PeerKey(const Inform& inf)
{
    return {inf.to.sin_addr.s_addr, inf.to.sin_port};
}

// Sends the next message of the inform: the discovery probe (RFC 3414
// section 4) while the receiver's engine is unknown, else the inform.
bool Transmit(Inform& inf)
{
    // A false result means that the inform cannot go on, and each caller then finishes it. A
    // failed send still returns true.
    PduPtr pdu;
    if (inf.v3 && inf.engineId.empty()) {
        // An engine learnt by an earlier inform to the same address and port saves the probe.
        auto known = g_peerEngines.find(PeerKey(inf));
        if (known != g_peerEngines.end())
            inf.engineId = known->second;
    }
    if (inf.v3 && inf.engineId.empty()) {
        pdu.reset(snmp_pdu_create(SNMP_MSG_GET));
        if (!pdu)
            return false;
        // The probe has no user, no security and an empty engine identifier. The receiver does not
        // know that engine and answers with a report naming its own.
        MakeV3(pdu.get(), "", 1, "");
        inf.probing = true;
    } else {
        if (inf.v3 && !UserKnown(inf.engineId, inf.user)) {
            // The engine is part of the reason, so the line is logged anew when the receiver's
            // engine changes.
            LogOnce(inf.target, "user " + HexText(inf.engineId),
                    ("no SNMPv3 user " + inf.user + " for the receiver's engine " + HexText(inf.engineId) +
                     "; informs are not sent")
                        .c_str());
            return false;
        }
        pdu.reset(snmp_clone_pdu(inf.tmpl.get()));
        if (!pdu)
            return false;
        if (inf.v3)
            MakeV3(pdu.get(), inf.user, inf.level, inf.engineId);
        inf.probing = false;
    }
    pdu->flags |= UCD_MSG_FLAG_EXPECT_RESPONSE;
    // Each copy gets new identifiers, and only those of the last copy are kept for matching
    // replies.
    pdu->reqid = snmp_get_next_reqid();
    pdu->msgid = snmp_get_next_msgid();
    std::vector<uint8_t> msg = Encode(pdu.get());
    if (msg.empty()) {
        LogOnce(inf.target, "encode", "the inform cannot be encoded (SNMPv3 user without the keys of its level?)");
        return false;
    }
    inf.reqid = pdu->reqid;
    inf.msgid = pdu->msgid;
    // A full socket buffer loses this copy only; the timer sends again.
    if (send(inf.fd, msg.data(), msg.size(), 0) == ssize_t(msg.size()))
        Statistics()[KX_STAT_OUT_PKTS]++;
    return true;
}

// Compares whole names and ignores the values; reports are recognised by the counter they carry.
bool HasBinding(const netsnmp_pdu* pdu, const oid* name, size_t len)
{
    for (const netsnmp_variable_list* v = pdu->variables; v; v = v->next_variable)
        if (snmp_oid_compare(v->name, v->name_length, name, len) == 0)
            return true;
    return false;
}

void OnInformReply(uint32_t id)
{
    auto it = g_informs.find(id);
    if (it == g_informs.end())
        return;
    Inform& inf = *it->second;
    // Larger than the largest UDP datagram, so recv cuts nothing off.
    uint8_t buf[65536];
    for (;;) {
        // The socket is connected, so only datagrams from the target's address and port arrive. It
        // does not block, and the loop ends once the queue is empty.
        ssize_t n = recv(inf.fd, buf, sizeof buf, 0);
        if (n <= 0)
            return;
        Statistics()[KX_STAT_IN_PKTS]++;
        netsnmp_session parse;
        snmp_sess_init(&parse);   // not authoritative: the receiver's engine answers
        // Zeroed, so that the deleter can free the PDU even when parsing stopped half way.
        PduPtr pdu(static_cast<netsnmp_pdu*>(calloc(1, sizeof(netsnmp_pdu))));
        if (!pdu)
            return;
        int rc = snmp_parse(nullptr, &parse, pdu.get(), buf, size_t(n));
        V3SyncStatistics();
        if (rc != 0)
            continue;   // not for us, or not authentic: the timer goes on
        if (pdu->command == SNMP_MSG_RESPONSE && pdu->reqid == inf.reqid && !inf.probing) {
            KXLog(4, "Notification target %s: inform acknowledged", inf.target.c_str());
            // This destroys inf and closes its socket, so the loop must not go round again.
            FinishInform(id);
            return;
        }
        if (!inf.v3 || pdu->command != SNMP_MSG_REPORT)
            continue;
        // Reports are matched by message identifier, since a receiver that could not read the
        // inner PDU cannot return its request identifier.
        if (pdu->version != SNMP_VERSION_3 || pdu->msgid != inf.msgid)
            continue;
        std::string engine(reinterpret_cast<char*>(pdu->securityEngineID), pdu->securityEngineIDLen);
        bool unknownEngine = HasBinding(pdu.get(), kUnknownEngineId, OID_LENGTH(kUnknownEngineId));
        bool timeWindow = HasBinding(pdu.get(), kNotInTimeWindow, OID_LENGTH(kNotInTimeWindow));
        // An engine identifier has at most 32 octets; an empty or longer one is not accepted. A
        // known engine is replaced only when the receiver says that the one used is unknown.
        if ((inf.probing || unknownEngine) && !engine.empty() && engine.size() <= 32) {
            inf.engineId = engine;
            g_peerEngines[PeerKey(inf)] = engine;
        } else if (!timeWindow) {
            // The inform stays pending after such a report, and the timer sends it again while
            // tries remain.
            LogOnce(inf.target, "report", "the receiver refuses the inform's user or keys");
            continue;
        }
        // Discovery done or clock learnt from an authentic report: send
        // again at once, a few times at most.
        if (++inf.resyncs > kMaxResyncs || !Transmit(inf)) {
            // With kMaxResyncs at 3, three reports each cause a new send and the fourth ends the
            // inform. The count covers its whole life, and these sends do not use up triesLeft.
            FinishInform(id);
            return;
        }
    }
}

int InformTimer(uint32_t, uint32_t, void* user)
{
    uint32_t id = uint32_t(reinterpret_cast<uintptr_t>(user));
    DispatchGuard g(DispatchMutex());
    auto it = g_informs.find(id);
    if (it == g_informs.end())
        return -1;
    Inform& inf = *it->second;
    // The remaining tries are checked before Transmit, so nothing is sent once they are used up.
    // Switching traps off also ends an inform here, at its next time-out.
    if (!KXGetTraps() || inf.triesLeft <= 0 || !Transmit(inf)) {
        if (inf.triesLeft <= 0)
            KXLog(3, "Notification target %s: inform not acknowledged", inf.target.c_str());
        // The return value -1 makes the timer loop drop this timer, so FinishInform need not
        // remove it.
        inf.timer = 0;   // ends with this call
        FinishInform(id);
        return -1;
    }
    --inf.triesLeft;
    return 0;
}

// Starts an inform: the first send now, one more per time-out while
// retries are left. tmpl is the inform in SNMPv2 form.
bool StartInform(const tessaro::TrapTarget& t, PduPtr tmpl, bool v3, const std::string& user, int level)
{
    // The template is consumed even when the start fails. True means that the first message was
    // built and the inform now waits, not that the receiver has it.
    if (g_informs.size() >= kMaxInforms) {
        LogOnce(t.m_name, "backlog", "too many informs wait for acknowledgement; this one is dropped");
        return false;
    }
    auto inf = std::make_unique<Inform>();
    inf->id = g_nextInform++;
    if (g_nextInform == 0)
        g_nextInform = 1;
    inf->target = t.m_name;
    inf->to = Destination(t);
    inf->v3 = v3;
    inf->user = user;
    inf->level = level;
    inf->tmpl = std::move(tmpl);
    // Retries are limited to 0 to 255 and the first send is added. A count of 2 gives 3 tries: one
    // goes out now, two on time-outs, and the third time-out gives up.
    inf->triesLeft = (t.m_retryCount < 0 ? 0 : t.m_retryCount > 255 ? 255 : t.m_retryCount) + 1;
    inf->fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_UDP);
    if (inf->fd < 0)
        return false;
    // Connecting a UDP socket sends nothing; it fixes the peer so that send and recv need no
    // address.
    if (connect(inf->fd, reinterpret_cast<sockaddr*>(&inf->to), sizeof inf->to) != 0) {
        // Not yet in g_informs, so FinishInform could not find the socket and it is closed here.
        close(inf->fd);
        return false;
    }
    uint32_t id = inf->id;
    Inform& ref = *inf;
    // Registered before the first send so that a failure can be cleaned up by FinishInform. ref
    // stays valid because only the pointer moves.
    g_informs[id] = std::move(inf);
    if (!Transmit(ref)) {
        FinishInform(id);
        return false;
    }
    --ref.triesLeft;
    uint32_t period = t.m_timeout < 1 ? 1 : uint32_t(t.m_timeout);
    ref.timer = KXTimerAdd(InformTimer, period, reinterpret_cast<void*>(uintptr_t(id)));
    LoopAddFd(ref.fd, POLLIN, [id](int, short) { OnInformReply(id); });
    return true;
}

// ---- RFC 3413 selection ------------------------------------------------------------------------------------

struct NamedJob {
    // Target and parameters are copies, so SendNamed can run after the table lock is released and
    // the originals may be changed or removed meanwhile.
    tessaro::TrapTarget target{std::string()};
    tessaro::TrapParams params{std::string()};
    bool inform = false;
};

bool HasTag(const tessaro::TrapTarget& t, const std::string& tag)
{
    for (const std::string& x : t.m_tags)
        if (x == tag)
            return true;
    return false;
}

// The named targets some notify entry selects, each once: as an inform when
// any selecting entry asks for one.
std::vector<NamedJob> SelectNamed(tessaro::TrapTable& table)
{
    std::vector<NamedJob> jobs;
    std::vector<tessaro::NotifyData> notify = KXGetNotifyTable()->Snapshot();
    if (notify.empty())
        return jobs;
    std::vector<tessaro::TrapTarget*> targets;
    table.ListTargets(targets);
    for (tessaro::TrapTarget* t : targets) {
        // Picks targets that have a name and no index. KXSendTrap skips exactly these in its own
        // loop, so a target is not served twice.
        if (t->m_name.empty() || t->m_index != 0)
            continue;
        bool selected = false, inform = false;
        for (const tessaro::NotifyData& n : notify) {
            // an empty tag selects nothing
            if (n.m_tag.empty() || !HasTag(*t, n.m_tag))
                continue;
            selected = true;
            // If one entry asks for a trap and another for an inform, the target gets a single
            // inform.
            inform = inform || n.m_pduType == tessaro::NOTIFY_INFORM;
        }
        if (!selected)
            continue;
        NamedJob job;
        job.target = *t;
        // The copied pointer could outlive its record once the table is unlocked; job.params takes
        // its place.
        job.target.m_params = nullptr;
        tessaro::TrapParams* p = table.FindParams(t->m_paramsName);
        if (!p) {
            LogOnce(t->m_name, "params", ("no target parameters " + t->m_paramsName).c_str());
            continue;
        }
        job.params = *p;
        job.inform = inform;
        jobs.push_back(std::move(job));
    }
    return jobs;
}

// Sends one notification to a named target; true when it went out.
bool SendNamed(const NamedJob& job, const TrapForm& form, const KX_VARBINDLIST_T* binds)
{
    const tessaro::TrapTarget& t = job.target;
    const tessaro::TrapParams& p = job.params;
    if (!t.m_enabled)
        return false;
    if (t.m_transport != tessaro::TRAP_TRANSPORT_UDP) {
        LogOnce(t.m_name, "transport", "only UDP targets are sent to; this target is kept but gets nothing");
        return false;
    }
    if (!t.m_address.IsValid() || t.m_port == 0)
        return false;
    bool v3 = p.m_mpModel == tessaro::TRAP_MP_SNMPV3;
    if (!v3 && p.m_mpModel != tessaro::TRAP_MP_SNMPV2C) {
        LogOnce(t.m_name, "model", "its parameters name a message processing model other than SNMPv2c or SNMPv3");
        return false;
    }
    if (v3 && !V3Enabled()) {
        LogOnce(t.m_name, "v3off", "SNMPv3 is off in this agent; nothing is sent");
        return false;
    }
    // An SNMPv2c trap needs no library PDU, so it takes the short way through EncodeCommunityTrap.
    // Informs and SNMPv3 go on below.
    if (!v3 && !job.inform) {
        if (!SendMessage(CommunityTrap(form, 2, p.m_securityName, binds), t)) {
            LogOnce(t.m_name, "send", "the notification cannot be encoded or sent");
            return false;
        }
        Statistics()[KX_STAT_OUT_TRAPS]++;
        Statistics()[KX_STAT_OUT_PKTS]++;
        return true;
    }
    PduPtr pdu(BuildPdu(form, v3 ? std::string() : p.m_securityName, binds, job.inform));
    if (!pdu)
        return false;
    // The receiver is the authoritative engine of an inform, so the user check and the SNMPv3
    // fields wait for Transmit, which knows or discovers that engine.
    if (job.inform)
        return StartInform(t, std::move(pdu), v3, p.m_securityName, p.m_securityLevel);
    if (v3) {
        // For a trap the sender is the authoritative engine, so the user must exist under this
        // agent's own identifier and no discovery is needed.
        std::string own = OwnEngineId();
        if (!UserKnown(own, p.m_securityName)) {
            LogOnce(t.m_name, "user", ("no SNMPv3 user " + p.m_securityName + " of this engine").c_str());
            return false;
        }
        MakeV3(pdu.get(), p.m_securityName, p.m_securityLevel, own);
        pdu->msgid = snmp_get_next_msgid();
    }
    if (!SendPdu(pdu.get(), t)) {
        LogOnce(t.m_name, "send", "the notification cannot be encoded or sent (SNMPv3 user without the keys of its level?)");
        return false;
    }
    Statistics()[KX_STAT_OUT_TRAPS]++;
    Statistics()[KX_STAT_OUT_PKTS]++;
    return true;
}

// "a.b.c.d[:port] community [v1|v2c]"
bool ParseDestination(const std::string& line, tessaro::TrapTarget* t)
{
    // Splits at white space, so a community cannot contain any, and a fourth word makes the line
    // invalid. The target is changed only after the checks that can fail, so false leaves it as it
    // was.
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
        // strtoul would also accept signs and leading blanks, so only digits pass. Five of them at
        // most keep the value below 100000, and the range check then refuses 0 and 65536 upwards.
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

size_t TrapsPendingInforms()
{
    DispatchGuard g(DispatchMutex());
    return g_informs.size();
}

int TrapsLoadConfigured()
{
    DispatchGuard g(DispatchMutex());
    int flag = 1;
    if (KXGetIniFlag("TrapsEnabled", &flag))
        g_trapsOn = flag != 0;
    tessaro::TrapTable& table = Table();
    // Held over the whole reload, so that no index from FreeIndex is taken before AddTarget stores
    // it and no sender sees a half-filled table.
    table.Lock();
    // Drops only what an earlier load added, so repeated loads do not pile up and targets of other
    // owners stay.
    table.RemoveTargetsOwnedBy(kConfigOwner);
    int added = 0;
    for (const std::string& line : ConfigGetAll("TrapDestination")) {
        // A refused line leaves its index free for the next one. Indexes held by other owners are
        // skipped, so they need not follow the line numbers.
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

// Takes effect for new notifications at once; informs already waiting end at their next time-out.
extern "C" void KXSetTraps(int on)
{
    g_trapsOn = on != 0;
}

extern "C" int KXGetTraps(void)
{
    return g_trapsOn.load() ? 1 : 0;
}

// Returns the number of targets served, 0 when the call is refused. An inform counts once it is
// started, whether or not it is acknowledged later.
extern "C" int KXSendTrap(const KX_OBJID_T* trapOid, const KX_OBJID_T* enterprise, int generic,
                          int specific, const KX_VARBINDLIST_T* binds, const char* community)
{
    if (!g_trapsOn.load())
        return 0;
    if ((!trapOid || trapOid->len == 0) && (!enterprise || enterprise->len == 0))
        return 0;
    // Refused here because ToNet would cut a longer identifier and so name a different trap.
    if ((trapOid && trapOid->len > KX_MAX_OID_LEN) || (enterprise && enterprise->len > KX_MAX_OID_LEN))
        return 0;
    // The limit works out at 9358 bindings, so 9359 are refused.
    if (binds && binds->count > kMaxTrapBindings) {
        // exchange returns the former value, so only the first oversized call writes the line even
        // when several threads arrive together.
        if (!g_tooLongLogged.exchange(true))
            KXLog(2, "A notification of %d bindings cannot fit one datagram (at most %d); not sent", binds->count,
                  kMaxTrapBindings);
        return 0;
    }
    DispatchGuard g(DispatchMutex());
    NetSnmpInit();
    TrapForm form = MakeForm(trapOid, enterprise, generic, specific);
    tessaro::TrapTable& table = Table();
    table.Lock();
    std::vector<tessaro::TrapTarget*> targets;
    table.ListTargets(targets);
    // Selected while the table is locked, in the same section as the list of targets, so both see
    // one state of the table.
    std::vector<NamedJob> named = SelectNamed(table);
    int sent = 0;
    for (tessaro::TrapTarget* t : targets) {
        if (!t->m_name.empty() && t->m_index == 0)
            continue;   // named targets: only through notify entries
        // Looked up afresh, so a parameters name changed after the last Relink is followed.
        t->m_params = t->m_paramsName.empty() ? nullptr : table.FindParams(t->m_paramsName);
        if (!t->m_enabled || t->m_transport != tessaro::TRAP_TRANSPORT_UDP ||
            !t->m_address.IsValid() || t->m_port == 0)
            continue;
        int version = t->Version();
        if (version != 1 && version != 2)
            continue;   // SNMPv3 notifications need the user store
        // The caller's community comes first, even an empty one, then the target's own, then the
        // security name of its parameters.
        std::string comm = community ? community : t->m_community;
        if (!community && comm.empty() && t->m_params)
            comm = t->m_params->m_securityName;
        if (SendMessage(CommunityTrap(form, version, comm, binds), *t)) {
            ++sent;
            Statistics()[KX_STAT_OUT_TRAPS]++;
            Statistics()[KX_STAT_OUT_PKTS]++;
        }
    }
    // From here on only the copies in named are used, so other threads can change the table while
    // these are sent.
    table.Unlock();
    for (const NamedJob& job : named)
        if (SendNamed(job, form, binds))
            ++sent;
    return sent;
}
