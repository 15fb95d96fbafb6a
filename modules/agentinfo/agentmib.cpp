/*
 * Serves the agent's identity, location and control scalars over SNMP and sends the heartbeat and
 * pulse notifications. The table m_vars ties identifiers to static callbacks, which reach the
 * object last constructed through m_this. GetScalarVar answers reads. SetScalarVar handles writes:
 * Check validates in RESERVE, Apply changes state in COMMIT, and Apply runs again with the old
 * values in UNDO. The members that carry a SET from phase to phase serve one request at a time.
 * Init has to follow construction, because it registers the table and creates the configurators
 * that SaveState writes through.
 */
#include "agentmib.h"
#include "checks.h"

#include <varnex/events.h>
#include <tessarc/snmp_datetime.h>

#include <climits>
#include <cstring>

namespace teagentmib {

const char kHeartbeatCommunityKey[] = "HeartbeatCommunity";
const char kDefaultHeartbeatCommunity[] = "talsom";

namespace {

const char kBase[] = ".1.3.6.1.4.1.1977.1";

KX_OBJID_T Oid(const char* text)
{
    KX_OBJID_T oid;
    KXObjidInit(&oid);
    KXObjidSetStr(&oid, text);
    return oid;
}

int IntOf(const KX_VARBIND_T* vb)
{
    return vb->value.v.i;
}

// The length comes from the value, so zero octets inside it are kept. An empty value never has its
// data pointer read.
std::string BytesOf(const KX_VARBIND_T* vb)
{
    const KX_OCTETSTRING_T& os = vb->value.v.os;
    return os.len ? std::string(reinterpret_cast<const char*>(os.data), os.len) : std::string();
}

void SetText(KX_VARBIND_T* vb, const std::string& s)
{
    KXVarBindSetOctets(vb, KX_ASN_OCTETSTRING, s.data(), (int)s.size());
}

// Carries the address looked for into FindMasterIf and the match back out. An ifIndex of 0 means
// that no interface had the address.
struct MacSearch {
    unsigned char addr[4];
    uint32_t ifIndex = 0;
    unsigned char mac[6] = {};
};

// Compares IPv4 addresses only; an interface whose address is not four octets long is passed over.
// Answers 0 on the match and 1 otherwise.
int FindMasterIf(KX_NETIF_IF_T* nif, void* user)
{
    auto* s = static_cast<MacSearch*>(user);
    if (nif && nif->ipAddr.len == 4 && memcmp(nif->ipAddr.data, s->addr, 4) == 0) {
        s->ifIndex = nif->ifIndex;
        memcpy(s->mac, nif->mac, 6);
        return 0;
    }
    return 1;
}

}  // namespace

CAgentMib* CAgentMib::m_this = nullptr;

// The last field carries the S_ number of the scalar in a pointer, so one set of callbacks serves
// every row. Rows with set false get a null SET callback.
#define AGENT_VAR(oid, type, access, lo, hi, minLen, maxLen, set, scalar)                                       \
    {const_cast<char*>(oid), type, access, lo, hi, minLen, maxLen, CAgentMib::GetScalarProc,                   \
     CAgentMib::GetScalarNextProc, set ? CAgentMib::SetScalarProc : nullptr, reinterpret_cast<void*>(scalar)}

constexpr int RO = KX_ACCESS_READ_ONLY;
constexpr int RW = KX_ACCESS_READ_WRITE;
constexpr int OCT = KX_ASN_OCTETSTRING;
constexpr int INT = KX_ASN_INTEGER;
constexpr int IP = KX_ASN_IPADDRESS;

// Rows must stay in the order of the S_ constants, with the first constant equal to 1: UNDO looks
// up a scalar's type as m_vars[scalar - 1]. The identifiers are relative to kBase, so "1.3.1" is
// served at .1.3.6.1.4.1.1977.1.1.3.1.
KX_MIBVAR_T CAgentMib::m_vars[kVarCount] = {
    AGENT_VAR("1.1.1", OCT, RO, 0, 0, 0, 0, false, S_TEXT1),
    AGENT_VAR("1.1.2", OCT, RO, 0, 0, 0, 0, false, S_TEXT2),
    AGENT_VAR("1.1.3", OCT, RO, 0, 0, 0, 0, false, S_TEXT3),
    AGENT_VAR("1.1.4", OCT, RO, 0, 0, 0, 0, false, S_TEXT4),
    AGENT_VAR("1.2.1", OCT, RW, 0, 0, 0, 255, true, S_UNIQUEID),
    AGENT_VAR("1.2.2", IP, RO, 0, 0, 0, 0, false, S_MASTERIP),
    AGENT_VAR("1.2.3", OCT, RW, 0, 0, 1, 63, true, S_MASTERADDR),
    AGENT_VAR("1.2.4", INT, RO, 0, 0, 0, 0, false, S_PLATFORM),
    AGENT_VAR("1.2.5", OCT, RO, 0, 0, 0, 0, false, S_PLATFORMNAME),
    // string bounds are length bounds, which the core checks
    AGENT_VAR("1.3.1", OCT, RW, 0, 0, 0, 127, true, S_LOCATION),
    AGENT_VAR("1.3.2", OCT, RW, 0, 0, 4, 5, true, S_LATITUDE),
    AGENT_VAR("1.3.3", OCT, RW, 0, 0, 4, 5, true, S_LONGITUDE),
    AGENT_VAR("1.4.1", IP, RO, 0, 0, 0, 0, false, S_BADIP),
    AGENT_VAR("2.1", INT, RW, 1, 2, 0, 0, true, S_RESTORE),
    AGENT_VAR("2.2", INT, RW, 1, 3, 0, 0, true, S_PROMISC),
    AGENT_VAR("2.3", INT, RW, 0, INT_MAX, 0, 0, true, S_HBINTERVAL),
    AGENT_VAR("2.4", OCT, RW, 0, 0, 0, 127, true, S_HBCOMMUNITY),
    AGENT_VAR("2.5", OCT, RW, 0, 0, 0, 11, true, S_DATETIME),
    AGENT_VAR("2.6", INT, RW, 1, 2, 0, 0, true, S_TRAPS),
    AGENT_VAR("3.1", INT, RW, 1, 2, 0, 0, true, S_COLDBOOT),
    AGENT_VAR("3.2", INT, RW, 0, 0, 0, 0, true, S_SAVE),
    AGENT_VAR("3.3", INT, RW, 0, 65535, 0, 0, true, S_PULSE),
};

CAgentMib::CAgentMib()
{
    m_this = this;
    const char* community = nullptr;
    // The condition covers both tests: the default is used when the key is not found and also when
    // it yields a null pointer.
    m_hbCommunity = KXGetIniString(kHeartbeatCommunityKey, &community) && community ? community
                                                                                   : kDefaultHeartbeatCommunity;
    // Kept in the form the MIB shows, 1 for on and 2 for off, while the core's call deals in true
    // and false.
    m_traps = KXGetTraps() ? 1 : 2;
}

// The timer and the registered callbacks both lead back to this object, so both must be gone
// before its memory is.
CAgentMib::~CAgentMib()
{
    delete m_locConfig;
    delete m_agentConfig;
    if (m_hbTimer)
        KXTimerRemove(m_hbTimer);
    m_hbTimer = 0;
    if (m_handle > 0)
        KXMibModuleDeregister(m_handle);
    m_handle = 0;
    // A newer object may have taken over m_this; clearing it unconditionally would cut that one
    // off from its callbacks.
    if (m_this == this)
        m_this = nullptr;
}

void CAgentMib::InitPlatform()
{
    m_platformCode = 2;
    m_platformName = "Linux";
}

void CAgentMib::InitUniqueId()
{
    const unsigned char* bytes = nullptr;
    int n = KXGetAgentId(&bytes);
    // The identifier is taken as raw octets with an explicit length. Without one the scalar reads
    // as an empty string.
    if (n > 0 && bytes)
        m_uniqueId.assign(reinterpret_cast<const char*>(bytes), (size_t)n);
    else
        m_uniqueId.clear();
}

// Answers false only when the registration fails. The unique identifier has to be set before
// SendHeartBeat, which puts it into the first trap.
bool CAgentMib::Init()
{
    InitPlatform();
    InitUniqueId();
    m_handle = KXMibModuleRegister_cpp(kBase, m_vars, kVarCount, nullptr, "agent",
                                       "TESSARo Configuration/Control Group");
    if (m_handle <= 0)
        return false;
    CreateConfigurators();
    SendHeartBeat();
    if (const KX_MASTER_INFO_T* mi = KXGetMasterInfo(0)) {
        // The four text scalars show entries 0, 1, 2 and 4 of the information record; entry 3 is
        // not served. They are copied once here, and a null entry becomes an empty string.
        const int places[4] = {0, 1, 2, 4};
        for (int i = 0; i < 4; ++i)
            m_masterText[i] = mi->text[places[i]] ? mi->text[places[i]] : "";
    }
    return true;
}

// The column numbers are the last part of the scalar's identifier and must agree with m_vars:
// column 3 under .1.3.6.1.4.1.1977.1.2 is the row "2.3", the heartbeat interval. A configurator
// that cannot be created is left null, which SaveState allows for.
void CAgentMib::CreateConfigurators()
{
    m_locConfig = tessaro::IConfigurator::Create("agentloc", "Agent location settings", ".1.3.6.1.4.1.1977.1.1.3");
    if (m_locConfig) {
        m_locConfig->AddString(1, "descr", "Description of where this node is located");
        m_locConfig->AddString(2, "latitude", "Geographical location of this node");
        m_locConfig->SetFormat(2, tessaro::IConfigurator::FORMAT_ANGLE);
        m_locConfig->AddString(3, "longitude", "Geographical location of this node");
        m_locConfig->SetFormat(3, tessaro::IConfigurator::FORMAT_ANGLE);
        m_locConfig->Commit();
    }
    m_agentConfig =
        tessaro::IConfigurator::Create("agentconf", "General agent configuration settings", ".1.3.6.1.4.1.1977.1.2");
    if (m_agentConfig) {
        m_agentConfig->AddInteger(3, "heartbeatinterval", "Heartbeat interval in seconds");
        m_agentConfig->AddString(4, "heartbeatcommunity", "Heartbeat community string");
        m_agentConfig->AddInteger(6, "trapson", "Enable(1)/disable(2) trap generation");
        m_agentConfig->Commit();
    }
}

void CAgentMib::SaveState(FILE* out)
{
    if (m_locConfig)
        m_locConfig->Save(out);
    if (m_agentConfig)
        m_agentConfig->Save(out);
}

// ---- GET ------------------------------------------------------------------------------

int CAgentMib::GetScalarVar(KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx) const
{
    const int scalar = Column(ctx);
    switch (scalar) {
    case S_TEXT1:
    case S_TEXT2:
    case S_TEXT3:
    case S_TEXT4:
        SetText(vb, m_masterText[scalar - S_TEXT1]);
        return 1;
    case S_UNIQUEID:
        SetText(vb, m_uniqueId);
        return 1;
    // Asked from the core on each GET, unlike the texts copied in Init. Without a master record
    // the address reads 0.0.0.0.
    case S_MASTERIP: {
        const KX_MASTER_INFO_T* mi = KXGetMasterInfo(1);
        uint32_t addr = 0;
        if (mi)
            memcpy(&addr, mi->masterAddr, 4);
        KXVarBindSetUInt(vb, KX_ASN_IPADDRESS, addr);
        return 1;
    }
    case S_MASTERADDR: {
        const KX_MASTER_INFO_T* mi = KXGetMasterInfo(1);
        SetText(vb, mi && mi->masterAddrText ? mi->masterAddrText : "");
        return 1;
    }
    case S_PLATFORM:
        KXVarBindSetInt(vb, KX_ASN_INTEGER, m_platformCode);
        return 1;
    case S_PLATFORMNAME:
        SetText(vb, m_platformName);
        return 1;
    case S_LOCATION:
        SetText(vb, m_location);
        return 1;
    // The answer is five octets in every case, although the table also accepts a SET of four.
    case S_LATITUDE:
    case S_LONGITUDE: {
        unsigned char octets[5];
        (scalar == S_LATITUDE ? m_latitude : m_longitude).ToString(octets);
        KXVarBindSetOctets(vb, KX_ASN_OCTETSTRING, octets, 5);
        return 1;
    }
    case S_BADIP:
        KXVarBindSetUInt(vb, KX_ASN_IPADDRESS, KXGetLastBadIP());
        return 1;
    case S_RESTORE:
        // The MIB value is 2 when restore is on and 1 when it is off; Apply uses the same mapping
        // in the other direction.
        KXVarBindSetInt(vb, KX_ASN_INTEGER, KXMasterGetRestore() ? 2 : 1);
        return 1;
    case S_PROMISC:
        KXVarBindSetInt(vb, KX_ASN_INTEGER, KXGetPromiscMode());
        return 1;
    case S_HBINTERVAL:
        KXVarBindSetInt(vb, KX_ASN_INTEGER, m_hbInterval);
        return 1;
    case S_HBCOMMUNITY:
        // A community is a secret: only requests that may write see it.
        SetText(vb, KXMayReadSecret(ctx) ? m_hbCommunity : std::string(kMaskedValue));
        return 1;
    case S_DATETIME: {
        tessarc::CSnmpDateTime now;
        now.SetNow();
        unsigned char octets[11];
        now.ToString(octets, tessarc::CSnmpDateTime::FORMAT_11);
        KXVarBindSetOctets(vb, KX_ASN_OCTETSTRING, octets, 11);
        return 1;
    }
    case S_TRAPS:
        KXVarBindSetInt(vb, KX_ASN_INTEGER, m_traps);
        return 1;
    // This and S_SAVE are triggers that hold no state, so they read as constants: 1 here, which
    // starts nothing when written back, and 0 for the save.
    case S_COLDBOOT:
        KXVarBindSetInt(vb, KX_ASN_INTEGER, 1);
        return 1;
    case S_SAVE:
        KXVarBindSetInt(vb, KX_ASN_INTEGER, 0);
        return 1;
    case S_PULSE:
        KXVarBindSetInt(vb, KX_ASN_INTEGER, m_pulseEvent);
        return 1;
    default:
        return 0;
    }
}

// ---- SET ------------------------------------------------------------------------------

int CAgentMib::Check(int scalar, const KX_VARBIND_T* vb, ClockTarget* when) const
{
    const int type = vb->value.type;
    switch (scalar) {
    case S_UNIQUEID:
    case S_LOCATION:
    case S_HBCOMMUNITY:
        return type == KX_ASN_OCTETSTRING ? 0 : KX_ERR_WRONGTYPE;
    case S_MASTERADDR:
        if (type != KX_ASN_OCTETSTRING)
            return KX_ERR_WRONGTYPE;
        return vb->value.v.os.len >= 1 && vb->value.v.os.len <= 63 && KXDisplayStringCheck(&vb->value.v.os) == 1
                   ? 0
                   : KX_ERR_WRONGVALUE;
    case S_LATITUDE:
    case S_LONGITUDE: {
        if (type != KX_ASN_OCTETSTRING)
            return KX_ERR_WRONGTYPE;
        // The octets are tried on a throwaway angle of the right kind, so the stored latitude or
        // longitude stays as it is until COMMIT.
        CDecimalAngle probe(scalar == S_LATITUDE ? CDecimalAngle::LATITUDE : CDecimalAngle::LONGITUDE);
        return probe.Set(vb->value.v.os.data, vb->value.v.os.len) ? 0 : KX_ERR_WRONGVALUE;
    }
    case S_DATETIME:
        if (type != KX_ASN_OCTETSTRING)
            return KX_ERR_WRONGTYPE;
        return CheckDateTime(vb->value.v.os.data, vb->value.v.os.len, when);
    // Stricter than the INT_MAX bound in the table. 42949672 seconds make 4294967200 hundredths
    // and fit; 42949673 would make 4294967300, which wraps to 4 in 32 bits and would ask for a
    // timer of 4 hundredths.
    case S_HBINTERVAL:
        if (type != KX_ASN_INTEGER)
            return KX_ERR_WRONGTYPE;
        // the timer counts hundredths in 32 bits
        return IntOf(vb) >= 0 && (uint64_t)IntOf(vb) * 100 <= UINT32_MAX ? 0 : KX_ERR_WRONGVALUE;
    case S_RESTORE:
    case S_TRAPS:
    case S_COLDBOOT:
        if (type != KX_ASN_INTEGER)
            return KX_ERR_WRONGTYPE;
        return IntOf(vb) == 1 || IntOf(vb) == 2 ? 0 : KX_ERR_WRONGVALUE;
    case S_PROMISC:
        if (type != KX_ASN_INTEGER)
            return KX_ERR_WRONGTYPE;
        return IntOf(vb) >= 1 && IntOf(vb) <= 3 ? 0 : KX_ERR_WRONGVALUE;
    // The number is not looked at here or in Apply: a commit saves whichever integer arrived.
    case S_SAVE:
        return type == KX_ASN_INTEGER ? 0 : KX_ERR_WRONGTYPE;
    case S_PULSE:
        if (type != KX_ASN_INTEGER)
            return KX_ERR_WRONGTYPE;
        return IntOf(vb) >= 0 && IntOf(vb) <= 65535 ? 0 : KX_ERR_WRONGVALUE;
    default:
        return KX_ERR_NOTWRITABLE;
    }
}

// Serves COMMIT with the new value and UNDO with the earlier one. Plain settings are simply
// assigned either way; undo matters for the clock, which has its own record, and for the one-time
// actions, which must not run a second time. A result other than 0 becomes the error status of the
// COMMIT.
int CAgentMib::Apply(int scalar, const KX_VARBIND_T* vb, bool undo)
{
    switch (scalar) {
    case S_UNIQUEID:
        m_uniqueId = BytesOf(vb);
        return 0;
    case S_MASTERADDR:
        KXSetMasterAddr(BytesOf(vb).c_str());
        return 0;
    case S_LOCATION:
        m_location = BytesOf(vb);
        return 0;
    case S_LATITUDE:
        m_latitude.Set(vb->value.v.os.data, vb->value.v.os.len);
        return 0;
    case S_LONGITUDE:
        m_longitude.Set(vb->value.v.os.data, vb->value.v.os.len);
        return 0;
    case S_RESTORE:
        KXMasterSetRestore(IntOf(vb) == 2);
        return 0;
    case S_PROMISC: {
        // the core refuses what it cannot do (3) and keeps its setting
        const int before = KXGetPromiscMode();
        KXSetPromiscMode(IntOf(vb));
        // Success is judged by reading the mode back. On a mismatch the earlier mode is put back
        // here, because a failed commit is not marked in m_committed and UNDO will skip it.
        if (KXGetPromiscMode() != IntOf(vb)) {
            KXSetPromiscMode(before);
            return KX_ERR_GENERR;
        }
        return 0;
    }
    case S_HBINTERVAL:
        SetHeartbeatInterval(IntOf(vb));
        return 0;
    case S_HBCOMMUNITY:
        m_hbCommunity = BytesOf(vb);
        return 0;
    case S_DATETIME:
        // Uses the record SetHostClock was given at COMMIT rather than the time in the binding,
        // which would already be out of date.
        if (undo) {
            UndoHostClock(&m_clockUndo);
            return 0;
        }
        // The target was worked out by Check in RESERVE and kept in m_clockTarget; the octets are
        // not parsed again.
        if (SetHostClock(m_clockTarget, &m_clockUndo) != 0) {
            KXLog(3, "[AGENTMIB] The system clock could not be set");
            return KX_ERR_GENERR;
        }
        return 0;
    case S_TRAPS:
        m_traps = IntOf(vb);
        KXSetTraps(m_traps == 1);
        return 0;
    // Only 2 boots. Writing 1 is accepted and does nothing, and an undo never boots.
    case S_COLDBOOT:
        if (!undo && IntOf(vb) == 2)
            KXMasterColdBoot();
        return 0;
    case S_SAVE:
        // a save that could not be written is not answered as done
        if (!undo && !MasterConfigSave())
            return KX_ERR_COMMITFAILED;
        return 0;
    case S_PULSE:
        // Index 0 is valid and fires nothing.
        if (!undo && IntOf(vb) != 0)
            PulseEvent(IntOf(vb));
        return 0;
    default:
        return KX_ERR_NOTWRITABLE;
    }
}

// Runs once per binding and phase. The return value says whether the call was handled; a refusal
// travels in err->status. Scalars before S_UNIQUEID are the read-only texts and are turned away.
int CAgentMib::SetScalarVar(KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx, KX_SNMPERROR_T* err)
{
    const int scalar = Column(ctx);
    if (scalar < S_UNIQUEID || scalar >= S_COUNT || !err)
        return 0;
    err->status = 0;
    // A new request id marks the start of another SET. Marks left by the previous one must go, or
    // an UNDO here could roll back a scalar that this request never committed.
    if (ctx->requestId != m_request) {
        m_request = ctx->requestId;
        m_committed.reset();
        m_clockUndo.valid = false;
    }
    switch (ctx->phase) {
    case KX_PHASE_RESERVE: {
        ClockTarget when;
        err->status = Check(scalar, vb, &when);
        if (err->status == 0 && scalar == S_DATETIME)
            m_clockTarget = when;
        // The new index is stored already in RESERVE, with the old one set aside, so that
        // CONSISTENT can verify it through m_pulseEvent. It therefore needs undoing even if no
        // COMMIT follows.
        if (err->status == 0 && scalar == S_PULSE) {
            m_pulseBefore = m_pulseEvent;
            m_pulseEvent = IntOf(vb);
            m_committed.set(S_PULSE);   // reserved: its undo restores the old index
        }
        return 1;
    }
    // Index 0 names no event and skips the verification. Every other index must pass
    // KXEventVerify.
    case KX_PHASE_CONSISTENT:
        if (scalar == S_PULSE && m_pulseEvent != 0 && !KXEventVerify(m_pulseEvent))
            err->status = KX_ERR_INCONSISTENTVALUE;
        // a setting the core does not take (3) is refused before anything
        // is committed, so the manager sees genErr rather than commitFailed
        if (scalar == S_PROMISC && !KXPromiscModeSupported(IntOf(vb)))
            err->status = KX_ERR_GENERR;
        return 1;
    case KX_PHASE_COMMIT: {
        const int rc = Apply(scalar, vb, false);
        // Only scalars that were really applied are marked, so UNDO leaves a failed one alone.
        if (rc)
            err->status = rc;
        else
            m_committed.set(scalar);
        return 1;
    }
    case KX_PHASE_UNDO:
        if (!m_committed.test(scalar))
            return 1;
        // Clearing the mark first makes a repeated UNDO for the same scalar do nothing.
        m_committed.reset(scalar);
        // Only the index goes back. A pulse that COMMIT has already fired cannot be recalled.
        if (scalar == S_PULSE) {
            m_pulseEvent = m_pulseBefore;
            return 1;
        }
        // the binding carries the value from before the request
        if (scalar == S_DATETIME || vb->value.type == m_vars[scalar - 1].type)
            Apply(scalar, vb, true);
        return 1;
    default:
        return 1;
    }
}

// ---- heartbeat and pulse -----------------------------------------------------------------

void CAgentMib::SetHeartbeatInterval(int seconds)
{
    if (m_hbTimer)
        KXTimerRemove(m_hbTimer);
    m_hbTimer = 0;
    m_hbInterval = seconds;
    if (seconds > 0) {
        m_hbTimer = KXTimerAddDebug(HeartbeatTimer, (uint32_t)seconds * 100u, this, "COMPONENT", "agent_mib", 717);
        if (!m_hbTimer)
            KXLog(3, "[AGENTMIB] The heartbeat timer could not be started");
    }
}

// The user pointer is the object that started the timer, so the call does not depend on m_this.
int CAgentMib::HeartbeatTimer(uint32_t, uint32_t, void* user)
{
    static_cast<CAgentMib*>(user)->SendHeartBeat();
    return 0;
}

// Sends trap 22 with the unique identifier, the master address as number and as text, and the
// hardware address of the interface that holds this address. Called once from Init and then by the
// timer.
void CAgentMib::SendHeartBeat()
{
    const KX_MASTER_INFO_T* mi = KXGetMasterInfo(1);
    KXNetifRefreshIpInfo();
    MacSearch search;
    memset(search.addr, 0, sizeof search.addr);
    if (mi)
        memcpy(search.addr, mi->masterAddr, 4);
    KXNetifForEachIf(FindMasterIf, &search);

    KX_VARBINDLIST_T vbl;
    KXVarBindListInit(&vbl);
    // Without room for its bindings the trap is dropped rather than sent incomplete.
    if (!KXVarBindListRealloc(&vbl, 4))
        return;
    KX_VARBIND_T* b = vbl.list;
    KXObjidSetStr(&b[0].oid, ".1.3.6.1.4.1.1977.1.1.2.1.0");
    SetText(&b[0], m_uniqueId);
    KXObjidSetStr(&b[1].oid, ".1.3.6.1.4.1.1977.1.1.2.2.0");
    uint32_t addr;
    // The four octets are copied as they stand, with no change of byte order.
    memcpy(&addr, search.addr, 4);
    KXVarBindSetUInt(&b[1], KX_ASN_IPADDRESS, addr);
    KXObjidSetStr(&b[2].oid, ".1.3.6.1.4.1.1977.1.1.2.3.0");
    SetText(&b[2], mi && mi->masterAddrText ? mi->masterAddrText : "");
    KXObjidSetStr(&b[3].oid, ".1.3.6.1.2.1.2.2.1.6.0");
    // The trailing 0 is only a placeholder for the interface index: interface 3 gives
    // .1.3.6.1.2.1.2.2.1.6.3, its ifPhysAddress. With no match the 0 stays and the value is sent
    // with length 0.
    b[3].oid.ids[b[3].oid.len - 1] = search.ifIndex;
    KXVarBindSetOctets(&b[3], KX_ASN_OCTETSTRING, search.mac, search.ifIndex ? 6 : 0);

    KX_OBJID_T trap = Oid(".1.3.6.1.4.1.1977.0.22");
    KX_OBJID_T enterprise = Oid(".1.3.6.1.4.1.1977");
    // Generic type 6 is enterpriseSpecific, so 22 is the specific trap number and must match the
    // last part of the trap identifier. An empty community is passed as null.
    KXSendTrap(&trap, &enterprise, 6, 22, &vbl, m_hbCommunity.empty() ? nullptr : m_hbCommunity.c_str());
    KXVarBindListFree(&vbl);
}

// Fires the event of that index with trap 12 and one binding, the index itself under the
// identifier of the pulse scalar. SetScalarVar has verified the index in CONSISTENT before Apply
// gets here.
void CAgentMib::PulseEvent(int index)
{
    KX_VARBINDLIST_T vbl;
    KXVarBindListInit(&vbl);
    if (!KXVarBindListRealloc(&vbl, 1))
        return;
    KXObjidSetStr(&vbl.list[0].oid, ".1.3.6.1.4.1.1977.1.3.3.0");
    KXVarBindSetInt(&vbl.list[0], KX_ASN_INTEGER, index);
    KX_OBJID_T trap = Oid(".1.3.6.1.4.1.1977.0.12");
    KX_OBJID_T enterprise = Oid(".1.3.6.1.4.1.1977");
    KXEventPulse(index, &trap, &enterprise, 12, &vbl, nullptr);
    KXVarBindListFree(&vbl);
}

// ---- request callbacks -------------------------------------------------------------------

int CAgentMib::GetScalarProc(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx)
{
    return m_this ? m_this->GetScalar(vb, ctx) : 0;
}

int CAgentMib::GetScalarNextProc(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx)
{
    return m_this ? m_this->GetNextScalar(vb, ctx) : 0;
}

int CAgentMib::SetScalarProc(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx, KX_SNMPERROR_T* err)
{
    return m_this ? m_this->SetScalar(vb, ctx, err) : 0;
}

} // namespace teagentmib
