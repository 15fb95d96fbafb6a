// A plug-in for tests only: packet registrations set by SNMP, with what
// they received. Eight slots, .1.3.6.1.4.1.1977.97.1.1.<column>.<slot>:
//   writable: 1 ifIndex, 2 filter path ("ether2.ip.tcp"; names ether2 ip
//     arp icmp tcp udp or numbers; "" for none), 3 mode (1 all, 2 path),
//     4 kind (1 KXNetifRegister, 2 KXNetifRegisterFrag), 5 control (1
//     registers afresh with zeroed counts, 2 deregisters; reads 1 while
//     registered), 15 stop after (the callback deregisters itself on that
//     count; 0 never)
//   counts: 6 registration id, 7 packets, 8 from the interface's address,
//     9 to it, 10 broadcast, 11 multicast, 12 with a network layer and
//     nothing above it, 13 octets, 14 records whose time was ahead of the
//     agent's uptime
//   last record: 16 layers "proto:offset,...", 17 flags, 18 network layer,
//     19 address length, 20 source and 21 destination address (dotted for
//     4 octets), 22 source MAC, 23 length, 24 stamp (microseconds, text),
//     25 ifIndex, 26 the interface's IPv4 address, 27 time (TimeTicks)
#include <kx/kx.h>
#include <kx/module.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Lets an SNMP manager set up packet registrations and read back what their callbacks received.
// Set stores settings in a slot, and writing 1 to column 5 makes Register turn them into a live
// registration. OnPacket then updates that slot's counts and keeps the last packet, and Get and
// GetNext turn the slot into values through Fill. The slot array is shared by both sides, and the
// core holds a slot's address as callback data, so slots must not move while registered. Closing
// the plug-in removes the registrations before the MIB module.
constexpr int kSlots = 8;

// A regId of 0 means not registered. The settings are read when Register runs, except stopAfter,
// which the callback reads for each packet and which therefore takes effect at once.
struct Slot {
    int ifIndex = 0;
    std::string filterText;
    int mode = 1;
    int kind = 1;
    int stopAfter = 0;
    int regId = 0;
    uint32_t count = 0, outgoing = 0, incoming = 0, broadcast = 0, multicast = 0, noTransport = 0,
             octets = 0, ahead = 0;
    KX_PACKET_T last{};   // kept raw and formatted when read, so the callback stays cheap
};
// One entry more than there are slots, so that SNMP's slot numbers 1 to 8 index it directly. Entry
// 0 is never registered.
Slot g_slots[kSlots + 1];
int g_handle = 0;

// Four octets become dotted decimal, any other length becomes hex: 0a 01 gives "0a01". Length 0,
// as in a slot that has seen no packet, gives an empty string. At most 16 octets are read.
std::string Dotted(const unsigned char* a, int n)
{
    if (n != 4) {
        std::string hex;
        char b[4];
        for (int i = 0; i < n && i < 16; ++i) {
            snprintf(b, sizeof b, "%02x", a[i]);
            hex += b;
        }
        return hex;
    }
    char b[20];
    snprintf(b, sizeof b, "%u.%u.%u.%u", a[0], a[1], a[2], a[3]);
    return b;
}

// A TCP frame reads "16777217:0,2048:14,6:34", with protocols in decimal. The second bound keeps
// the loop inside the arrays whatever layerCount says.
std::string Layers(const KX_PACKET_T& p)
{
    std::string out;
    for (int i = 0; i < p.layerCount && i < KX_PACKET_MAX_LAYERS; ++i) {
        char b[32];
        snprintf(b, sizeof b, "%s%u:%u", i ? "," : "", p.layerProto[i], p.layerOffset[i]);
        out += b;
    }
    return out;
}

std::string MacText(const unsigned char* m)
{
    char mac[24];
    snprintf(mac, sizeof mac, "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
    return mac;
}

// Runs once for each packet delivered to the slot. It only counts and copies; formatting waits
// until a manager reads the column.
void OnPacket(const KX_PACKET_T* p, void* user)
{
    Slot& s = *static_cast<Slot*>(user);
    ++s.count;
    s.octets += uint32_t(p->length);
    const KX_NETIF_IF_T* nif = p->netif;
    // Both lengths must be 4 before four octets are compared, so frames without a network address
    // count neither as outgoing nor as incoming.
    const bool haveIp = nif && nif->ipAddr.len == 4 && p->addrLength == 4;
    if (haveIp && memcmp(p->srcAddr, nif->ipAddr.data, 4) == 0)
        ++s.outgoing;
    if (haveIp && memcmp(p->dstAddr, nif->ipAddr.data, 4) == 0)
        ++s.incoming;
    if (p->flags & 2)
        ++s.broadcast;
    if (p->flags & 4)
        ++s.multicast;
    // networkLayer is an index, so a count just one above it means that the network layer is the
    // last one. Ethernet and IP alone give index 1 and count 2; ARP frames count here as well. An
    // index of -1 is excluded first.
    if (p->networkLayer >= 0 && p->layerCount == p->networkLayer + 1)
        ++s.noTransport;
    if (p->time > KXGetSysUpTime())
        ++s.ahead;
    // Copies the structure but not what it points to. The netif pointer is kept and followed
    // later, when columns 25 and 26 are read.
    s.last = *p;
    s.last.frame = nullptr;   // not valid after the callback
    // Compares with >= because a manager may lower the limit below the present count while packets
    // arrive. The test of regId avoids a second removal.
    if (s.stopAfter > 0 && s.count >= uint32_t(s.stopAfter) && s.regId) {
        KXNetifDeregister(s.regId);   // from inside its own callback
        s.regId = 0;
    }
}

uint32_t ProtoOf(const std::string& w)
{
    if (w == "ether2")
        return 0x01000001;
    if (w == "ip")
        return 0x0800;
    if (w == "arp")
        return 0x0806;
    if (w == "icmp")
        return 1;
    if (w == "tcp")
        return 6;
    if (w == "udp")
        return 17;
    // Base 0 accepts decimal and "0x" forms, and reads a leading zero as octal. A word that is not
    // a number becomes 0.
    return uint32_t(strtoul(w.c_str(), nullptr, 0));
}

void Register(Slot& s)
{
    // The old registration goes first, since its id is about to be overwritten and could not be
    // removed afterwards.
    KXNetifDeregister(s.regId);
    // A fresh slot with just the five settings copied over clears the counts, the last packet and
    // the id in one step.
    Slot fresh;
    fresh.ifIndex = s.ifIndex;
    fresh.filterText = s.filterText;
    fresh.mode = s.mode;
    fresh.kind = s.kind;
    fresh.stopAfter = s.stopAfter;
    s = fresh;
    KX_NETIF_FILTER_T f{};
    f.mode = s.mode;
    size_t i = 0;
    // Splits at the dots: "ether2.ip.tcp" gives three entries, with i at 0, 7 and 10. Empty text
    // gives no entries, two dots in a row give an entry of 0, and words beyond the filter's
    // capacity are ignored.
    while (i < s.filterText.size() && f.count < KX_NETIF_FILTER_MAX) {
        size_t j = s.filterText.find('.', i);
        if (j == std::string::npos)
            j = s.filterText.size();
        f.entries[f.count++].protocolId = ProtoOf(s.filterText.substr(i, j - i));
        i = j + 1;
    }
    // A refused registration returns 0, so column 5 then reads 2.
    s.regId = s.kind == 2 ? KXNetifRegisterFrag(s.ifIndex, f, OnPacket, &s, 0)
                          : KXNetifRegister(s.ifIndex, f, OnPacket, &s, 0);
}

void SetText(KX_VARBIND_T* vb, const std::string& t)
{
    KXVarBindSetOctets(vb, KX_ASN_OCTETSTRING, t.data(), int(t.size()));
}

void Fill(KX_VARBIND_T* vb, int col, const Slot& s)
{
    switch (col) {
    case 1: KXVarBindSetInt(vb, KX_ASN_INTEGER, s.ifIndex); break;
    case 2: SetText(vb, s.filterText); break;
    case 3: KXVarBindSetInt(vb, KX_ASN_INTEGER, s.mode); break;
    case 4: KXVarBindSetInt(vb, KX_ASN_INTEGER, s.kind); break;
    case 5: KXVarBindSetInt(vb, KX_ASN_INTEGER, s.regId ? 1 : 2); break;
    case 6: KXVarBindSetInt(vb, KX_ASN_INTEGER, s.regId); break;
    case 7: KXVarBindSetUInt(vb, KX_ASN_COUNTER32, s.count); break;
    case 8: KXVarBindSetUInt(vb, KX_ASN_COUNTER32, s.outgoing); break;
    case 9: KXVarBindSetUInt(vb, KX_ASN_COUNTER32, s.incoming); break;
    case 10: KXVarBindSetUInt(vb, KX_ASN_COUNTER32, s.broadcast); break;
    case 11: KXVarBindSetUInt(vb, KX_ASN_COUNTER32, s.multicast); break;
    case 12: KXVarBindSetUInt(vb, KX_ASN_COUNTER32, s.noTransport); break;
    case 13: KXVarBindSetUInt(vb, KX_ASN_COUNTER32, s.octets); break;
    case 14: KXVarBindSetUInt(vb, KX_ASN_COUNTER32, s.ahead); break;
    case 15: KXVarBindSetInt(vb, KX_ASN_INTEGER, s.stopAfter); break;
    case 16: SetText(vb, Layers(s.last)); break;
    case 17: KXVarBindSetInt(vb, KX_ASN_INTEGER, int(s.last.flags)); break;
    case 18: KXVarBindSetInt(vb, KX_ASN_INTEGER, s.count ? s.last.networkLayer : 0); break;
    case 19: KXVarBindSetInt(vb, KX_ASN_INTEGER, s.last.addrLength); break;
    case 20: SetText(vb, Dotted(s.last.srcAddr, s.last.addrLength)); break;
    case 21: SetText(vb, Dotted(s.last.dstAddr, s.last.addrLength)); break;
    // An empty string tells a slot without packets from one whose last source address was all
    // zeros.
    case 22: SetText(vb, s.count ? MacText(s.last.srcMac) : ""); break;
    case 23: KXVarBindSetInt(vb, KX_ASN_INTEGER, s.last.length); break;
    case 24: SetText(vb, s.count ? std::to_string(s.last.stampUs) : ""); break;
    case 25: KXVarBindSetInt(vb, KX_ASN_INTEGER, s.last.netif ? int(s.last.netif->ifIndex) : 0); break;
    case 26:
        SetText(vb, s.last.netif && s.last.netif->ipAddr.len == 4 ? Dotted(s.last.netif->ipAddr.data, 4) : "");
        break;
    case 27: KXVarBindSetUInt(vb, KX_ASN_TIMETICKS, s.last.time); break;
    }
}

// Returns 0 unless the OID is the column plus exactly one number from 1 to 8. The length is tested
// first, so the number is only read when it is there.
int SlotOf(const KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx)
{
    uint32_t base = ctx->regOid->len;
    if (vb->oid.len != base + 1 || vb->oid.ids[base] < 1 || vb->oid.ids[base] > kSlots)
        return 0;
    return int(vb->oid.ids[base]);
}

// The column number travels in the pointer-sized userData field, put there by the COL macro.
int Col(const KX_QUERY_CONTEXT_T* ctx)
{
    return int(reinterpret_cast<intptr_t>(ctx->record->userData));
}

int Get(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx)
{
    int slot = SlotOf(vb, ctx);
    if (!slot) {
        // A missing instance is an answer within the response, so the handler still returns 1.
        KXVarBindSetType(vb, KX_ASN_NOSUCHINSTANCE);
        return 1;
    }
    Fill(vb, Col(ctx), g_slots[slot]);
    return 1;
}

int GetNext(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx)
{
    uint32_t base = ctx->regOid->len;
    uint32_t next = 1;
    // An OID that stops at the column, or a request placed before it, starts at slot 1. From slot
    // 3 the walk goes to 4, and from slot 8 it reaches 9 and reports the end.
    if (!ctx->before && vb->oid.len > base)
        next = vb->oid.ids[base] + 1;
    if (next > kSlots) {
        KXVarBindSetType(vb, KX_ASN_ENDOFMIBVIEW);
        return 1;
    }
    // The answer has to carry the OID of the slot it describes, because the manager continues its
    // walk from there.
    KXObjidCopy(&vb->oid, ctx->regOid);
    KXObjidAppend(&vb->oid, &next, 1);
    Fill(vb, Col(ctx), g_slots[next]);
    return 1;
}

int Set(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx, KX_SNMPERROR_T* err)
{
    int slot = SlotOf(vb, ctx);
    if (!slot) {
        err->status = KX_ERR_NOCREATION;
        return 1;
    }
    // Nothing changes before the commit phase; earlier phases only report whether the slot exists.
    if (ctx->phase != KX_PHASE_COMMIT)
        return 1;
    Slot& s = g_slots[slot];
    switch (Col(ctx)) {
    case 1: s.ifIndex = vb->value.v.i; break;
    case 2: s.filterText.assign(reinterpret_cast<const char*>(vb->value.v.os.data), vb->value.v.os.len); break;
    case 3: s.mode = vb->value.v.i; break;
    case 4: s.kind = vb->value.v.i; break;
    case 15: s.stopAfter = vb->value.v.i; break;
    // The value 1 registers afresh even when the slot is already registered; any other value
    // deregisters.
    case 5:
        if (vb->value.v.i == 1)
            Register(s);
        else {
            KXNetifDeregister(s.regId);
            s.regId = 0;
        }
        break;
    }
    return 1;
}

// The number is used twice: as text for the OID, so 5 gives ".1.1.5", and as a pointer value that
// Col turns back into 5. Read-only columns get no Set handler.
#define COL(n, type, access)                                                                         \
    {(char*)".1.1." #n, type, access, 0, 0, 0, 0, Get, GetNext, (access) == KX_ACCESS_READ_WRITE ? Set : nullptr, \
     (void*)n}
#define RW KX_ACCESS_READ_WRITE
#define RO KX_ACCESS_READ_ONLY
KX_MIBVAR_T g_vars[] = {
    COL(1, KX_ASN_INTEGER, RW),      COL(2, KX_ASN_OCTETSTRING, RW), COL(3, KX_ASN_INTEGER, RW),
    COL(4, KX_ASN_INTEGER, RW),      COL(5, KX_ASN_INTEGER, RW),     COL(6, KX_ASN_INTEGER, RO),
    COL(7, KX_ASN_COUNTER32, RO),    COL(8, KX_ASN_COUNTER32, RO),   COL(9, KX_ASN_COUNTER32, RO),
    COL(10, KX_ASN_COUNTER32, RO),   COL(11, KX_ASN_COUNTER32, RO),  COL(12, KX_ASN_COUNTER32, RO),
    COL(13, KX_ASN_COUNTER32, RO),   COL(14, KX_ASN_COUNTER32, RO),  COL(15, KX_ASN_INTEGER, RW),
    COL(16, KX_ASN_OCTETSTRING, RO), COL(17, KX_ASN_INTEGER, RO),    COL(18, KX_ASN_INTEGER, RO),
    COL(19, KX_ASN_INTEGER, RO),     COL(20, KX_ASN_OCTETSTRING, RO), COL(21, KX_ASN_OCTETSTRING, RO),
    COL(22, KX_ASN_OCTETSTRING, RO), COL(23, KX_ASN_INTEGER, RO),    COL(24, KX_ASN_OCTETSTRING, RO),
    COL(25, KX_ASN_INTEGER, RO),     COL(26, KX_ASN_OCTETSTRING, RO), COL(27, KX_ASN_TIMETICKS, RO),
};

const KX_SUBAGENT_INFO_T g_info = {"capture test plug-in", KX_MODULE_VENDOR, KX_MODULE_BUILD, KX_MODULE_BUILD_DATE};

}  // namespace

extern "C" {

int KXSubAgentInit(int)
{
    g_handle = KXMibModuleRegister_cpp(".1.3.6.1.4.1.1977.97", g_vars, int(sizeof g_vars / sizeof g_vars[0]),
                                       nullptr, "capmod", "capture test plug-in");
    return g_handle > 0 ? 1 : 0;
}

const KX_SUBAGENT_INFO_T* KXSubAgentInfo(void)
{
    return &g_info;
}

int KXSubAgentClose(void)
{
    // The registrations hold addresses of this plug-in's callback and slots, so they have to be
    // gone before it is unloaded.
    for (Slot& s : g_slots) {
        KXNetifDeregister(s.regId);
        s.regId = 0;
    }
    KXMibModuleDeregister(g_handle);
    return 1;
}

}  // extern "C"
