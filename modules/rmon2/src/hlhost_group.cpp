/*
 * Counts frames per host address and answers SNMP requests from those counts, in one view by
 * network-layer protocol and one by application-layer protocol. A frame comes in through PktProc
 * to ProcessPkt, which finds or makes its two hosts in the protocol's tree and then updates the
 * application entries under them. GetData and GetNextData read the same trees and hand the chosen
 * record to Answer. OnPDirChange removes what the protocol directory has dropped or switched off,
 * and must give back the room that ProcessPkt took, because both work on the same live entry
 * counts.
 */
#include "hlhost_group.h"

#include <varnex/probecap.h>

#include <algorithm>
#include <cstring>

CHlHostGrp* CHlHostGrp::m_this = nullptr;

namespace {

using enum CHlCtrlRow::Column;

// Data columns are numbered on from the last control column, so one number identifies any column
// in m_vars. The application-layer columns must stay together at the end, because IsAlColumn tests
// with a single comparison.
enum {
    kNlTimeMark = kStatus + 1,
    kNlAddress,
    kNlInPkts,
    kNlOutPkts,
    kNlInOctets,
    kNlOutOctets,
    kNlOutMacNonUnicast,
    kNlCreateTime,
    kAlTimeMark,
    kAlInPkts,
    kAlOutPkts,
    kAlInOctets,
    kAlOutOctets,
    kAlCreateTime
};

bool IsAlColumn(int column)
{
    return column >= kAlTimeMark;
}

constexpr auto GetProc = rmon2::GetProc<CHlHostGrp>;
constexpr auto GetNextProc = rmon2::GetNextProc<CHlHostGrp>;
constexpr auto SetProc = rmon2::SetProc<CHlHostGrp>;
constexpr auto GetDataProc = rmon2::GetDataProc<CHlHostGrp>;
constexpr auto GetNextDataProc = rmon2::GetNextDataProc<CHlHostGrp>;

}  // namespace

#define C RMON2_COL
// The column number is pasted onto the entry OID as text, so CTL(6, ...) registers
// .1.3.6.1.2.1.16.14.1.1.6. Control columns and data columns use different get handlers.
#define CTL(n, type, access, lo, hi, smax, set, col)                                                            \
    {(char*)".1.3.6.1.2.1.16.14.1.1." #n, type, access, lo, hi, 0, smax, GetProc, GetNextProc, set, C(col)}
// The set handler is null here: data columns are filled by frames and cannot be written.
#define DAT(oid, type, access, col)                                                                           \
    {(char*)oid, type, access, 0, 0, 0, 0, GetDataProc, GetNextDataProc, nullptr, C(col)}
KX_MIBVAR_T CHlHostGrp::m_vars[] = {
    CTL(1, KX_ASN_INTEGER, KX_ACCESS_NOT_ACCESSIBLE, 0, 0, 0, nullptr, kIndex),
    CTL(2, KX_ASN_OBJID, KX_ACCESS_READ_CREATE, 0, 0, 0, SetProc, kDataSource),
    CTL(3, KX_ASN_COUNTER32, KX_ACCESS_READ_ONLY, 0, 0, 0, nullptr, kNlDropped),
    CTL(4, KX_ASN_COUNTER32, KX_ACCESS_READ_ONLY, 0, 0, 0, nullptr, kNlInserts),
    CTL(5, KX_ASN_COUNTER32, KX_ACCESS_READ_ONLY, 0, 0, 0, nullptr, kNlDeletes),
    CTL(6, KX_ASN_INTEGER, KX_ACCESS_READ_CREATE, -1, 2147483647, 0, SetProc, kNlMax),
    CTL(7, KX_ASN_COUNTER32, KX_ACCESS_READ_ONLY, 0, 0, 0, nullptr, kAlDropped),
    CTL(8, KX_ASN_COUNTER32, KX_ACCESS_READ_ONLY, 0, 0, 0, nullptr, kAlInserts),
    CTL(9, KX_ASN_COUNTER32, KX_ACCESS_READ_ONLY, 0, 0, 0, nullptr, kAlDeletes),
    CTL(10, KX_ASN_INTEGER, KX_ACCESS_READ_CREATE, -1, 2147483647, 0, SetProc, kAlMax),
    CTL(11, KX_ASN_OCTETSTRING, KX_ACCESS_READ_CREATE, 0, 0, 127, SetProc, kOwner),
    CTL(12, KX_ASN_INTEGER, KX_ACCESS_READ_CREATE, 1, 6, 0, SetProc, kStatus),
    DAT(".1.3.6.1.2.1.16.14.2.1.1", KX_ASN_TIMETICKS, KX_ACCESS_NOT_ACCESSIBLE, kNlTimeMark),
    DAT(".1.3.6.1.2.1.16.14.2.1.2", KX_ASN_OCTETSTRING, KX_ACCESS_NOT_ACCESSIBLE, kNlAddress),
    DAT(".1.3.6.1.2.1.16.14.2.1.3", KX_ASN_GAUGE32, KX_ACCESS_READ_ONLY, kNlInPkts),
    DAT(".1.3.6.1.2.1.16.14.2.1.4", KX_ASN_GAUGE32, KX_ACCESS_READ_ONLY, kNlOutPkts),
    DAT(".1.3.6.1.2.1.16.14.2.1.5", KX_ASN_GAUGE32, KX_ACCESS_READ_ONLY, kNlInOctets),
    DAT(".1.3.6.1.2.1.16.14.2.1.6", KX_ASN_GAUGE32, KX_ACCESS_READ_ONLY, kNlOutOctets),
    DAT(".1.3.6.1.2.1.16.14.2.1.7", KX_ASN_GAUGE32, KX_ACCESS_READ_ONLY, kNlOutMacNonUnicast),
    DAT(".1.3.6.1.2.1.16.14.2.1.8", KX_ASN_TIMETICKS, KX_ACCESS_READ_ONLY, kNlCreateTime),
    DAT(".1.3.6.1.2.1.16.16.1.1.1", KX_ASN_TIMETICKS, KX_ACCESS_NOT_ACCESSIBLE, kAlTimeMark),
    DAT(".1.3.6.1.2.1.16.16.1.1.2", KX_ASN_GAUGE32, KX_ACCESS_READ_ONLY, kAlInPkts),
    DAT(".1.3.6.1.2.1.16.16.1.1.3", KX_ASN_GAUGE32, KX_ACCESS_READ_ONLY, kAlOutPkts),
    DAT(".1.3.6.1.2.1.16.16.1.1.4", KX_ASN_GAUGE32, KX_ACCESS_READ_ONLY, kAlInOctets),
    DAT(".1.3.6.1.2.1.16.16.1.1.5", KX_ASN_GAUGE32, KX_ACCESS_READ_ONLY, kAlOutOctets),
    DAT(".1.3.6.1.2.1.16.16.1.1.6", KX_ASN_TIMETICKS, KX_ACCESS_READ_ONLY, kAlCreateTime),
};
#undef DAT
#undef CTL
#undef C
const int CHlHostGrp::m_varCount = int(sizeof m_vars / sizeof m_vars[0]);

// ---- data ------------------------------------------------------------------------------------------

CRadixTreeData* CHlHostData::New(const unsigned char*, int)
{
    // The key is not kept in the record; the walks get the address back from the tree instead.
    return new CHlHostData;
}

CHlHostData::AlEntry* CHlHostData::Find(int32_t n)
{
    return rmon2::FindAl(al, n);
}

CHlHostData::AlEntry* CHlHostData::Insert(int32_t n, uint32_t createTime)
{
    // The pointer leads into the vector, so it holds only until the next insert or removal on this
    // host.
    return rmon2::InsertAl(al, n, createTime);
}

bool CHlHostData::Remove(int32_t n)
{
    return rmon2::RemoveAl(al, n);
}

// ---- rows ------------------------------------------------------------------------------------------

CHlHostRow::CHlHostRow(int index) : CHlCtrlRow(index, CHlHostData::New, PktProc, 500, 1500) {}

CCtrlRow* CHlHostRow::New(int index)
{
    return new CHlHostRow(index);
}

void CHlHostRow::PktProc(const KX_PACKET_T* pkt, void* user)
{
    // Counting gives null when the frame's network-layer protocol is not switched on for host
    // collection, and the frame then leaves no trace here, not even as dropped.
    if (CHlCtrlRow* row = Counting(pkt, user, &PDIR_ENTRY_T::hostCfg))
        static_cast<CHlHostRow*>(row)->ProcessPkt(pkt, nullptr);
}

// Works in two stages: first the two hosts with their network-layer counts, then the application
// layers above. Each stage checks the limits before it adds entries, and a refusal in the second
// leaves the counts of the first in place.
void CHlHostRow::ProcessPkt(const KX_PACKET_T* pkt, void*)
{
    const int N = pkt->networkLayer;
    const int P = rmon2::ActivePrefix(pkt);
    CRadixTree* tree = NetworkTree(pkt, P);
    if (!tree)
        return;
    const int alen = pkt->addrLength;
    const uint32_t t = pkt->time;
    const uint32_t L = uint32_t(pkt->wireLength);
    // A frame sent to its own address has one host, which must not be looked up, created or
    // charged twice.
    const bool same = memcmp(pkt->srcAddr, pkt->dstAddr, size_t(alen)) == 0;

    auto* src = static_cast<CHlHostData*>(tree->FindEntry(pkt->srcAddr, alen));
    auto* dst = same ? src : static_cast<CHlHostData*>(tree->FindEntry(pkt->dstAddr, alen));
    // Hosts this frame would add: 2 when neither is known, 1 when one is, and also 1 for an
    // unknown host sending to itself.
    const uint32_t missing = (src ? 0 : 1) + (same || dst ? 0 : 1);
    // A new host needs room under both limits, since it also appears as a row of the
    // application-layer view. With a limit of 500 and 499 hosts, one more fits (500 < 500 is
    // false) but two do not (500 < 501), and then the frame is not counted for a known host
    // either. A negative limit switches its test off.
    if (missing > 0 && ((m_nlMax >= 0 && uint32_t(m_nlMax) < m_nlCount + missing) ||
                        (m_alMax >= 0 && uint32_t(m_alMax) < m_alCount + missing))) {
        ++m_nlDropped;
        ++m_alDropped;
        return;
    }
    // Inserts and live counts move only when the tree really made the entry, so a failed creation
    // uses up no room.
    auto create = [&](const unsigned char* addr) {
        auto* h = static_cast<CHlHostData*>(tree->CreateEntry(addr, alen));
        if (h) {
            h->createTime = t;
            ++m_nlInserts;
            ++m_alInserts;
            ++m_nlCount;
            ++m_alCount;
        }
        return h;
    };
    if (!same && !dst)
        dst = create(pkt->dstAddr);
    if (!src)
        src = create(pkt->srcAddr);
    // Both names now lead to one record, so the frame is counted as sent and as received on it.
    if (same)
        dst = src;
    if (!src || !dst)
        return;
    ++src->outPkts;
    src->outOctets += L;
    src->lastChange = t;
    // Either of the two bits is enough, and the frame is counted once even if both are set.
    if (pkt->flags & 0x6)
        ++src->outMacNonUnicastPkts;
    ++dst->inPkts;
    dst->inOctets += L;
    dst->lastChange = t;

    // the application layers kept: from N + 1 up to the first one the host
    // tables do not collect
    int top = N + 1;
    // top ends one past the last layer to count. With N = 1, P = 5 and layer 3 switched off, it
    // stops at 3: layer 2 is counted, and layer 4 is left out although it may be switched on.
    while (top < P) {
        const PDIR_ENTRY_T* e = rmon2::LayerEntry(pkt, top);
        if (e->hostCfg != KX_PDIR_SUPPORTEDON || e->alNumber < 0)
            break;
        ++top;
    }
    if (top == N + 1)
        return;
    uint32_t m = 0;
    // A dry run over the same layers as the loop below, to know the room needed before anything
    // changes. Two protocols new to two different hosts give m = 4.
    for (int i = N + 1; i < top; ++i) {
        const int32_t n = rmon2::LayerEntry(pkt, i)->alNumber;
        m += (src->Find(n) ? 0 : 1) + (same || dst->Find(n) ? 0 : 1);
    }
    // The application layers are taken together or not at all. Only the application-layer drop
    // count rises, as the network-layer part of the frame has already been counted.
    if (m_alMax >= 0 && uint32_t(m_alMax) < m_alCount + m) {
        ++m_alDropped;
        return;
    }
    m_alInserts += m;
    m_alCount += m;
    for (int i = N + 1; i < top; ++i) {
        const int32_t n = rmon2::LayerEntry(pkt, i)->alNumber;
        // Looked up afresh for each layer, because an insert can move the entries of the vector.
        CHlHostData::AlEntry* s = src->Find(n);
        if (!s)
            s = src->Insert(n, t);
        ++s->outPkts;
        s->outOctets += L;
        s->lastChange = t;
        if (!same) {
            CHlHostData::AlEntry* d = dst->Find(n);
            if (!d)
                d = dst->Insert(n, t);
            ++d->inPkts;
            d->inOctets += L;
            d->lastChange = t;
        }
    }
}

// Handles two sizes of change: a network-layer protocol takes its whole tree along, an
// application-layer one just its own entry under each host. Other kinds of change are ignored
// unless they leave host collection switched off.
void CHlHostRow::OnPDirChange(int kind, const PDIR_ENTRY_T* e)
{
    if (kind != KX_PDIR_DELETED && e->hostCfg != KX_PDIR_SUPPORTEDOFF)
        return;
    if (e->nlNumber < 0)
        return;
    // Asks without creating: a protocol that never had a frame here has no tree and nothing to
    // remove.
    CRadixTree* tree = m_trees.Tree(e->nlNumber, false);
    if (!tree)
        return;
    // What goes is counted as deleted and gives its room back, so the
    // tables do not read full with entries that are gone.
    uint32_t hosts = 0, entries = 0;
    if (e->alNumber < 0) {
        // The tally has to come before the Reset, which empties the tree. Three hosts with two
        // applications each give hosts = 3 and entries = 9, as each host also holds one place in
        // the application-layer count.
        tree->DoWalk([&](CRadixTreeData* d, const unsigned char*, int) {
            ++hosts;
            entries += 1 + uint32_t(static_cast<CHlHostData*>(d)->al.size());
            return true;
        });
        tree->Reset();
    } else {
        tree->DoWalk([&](CRadixTreeData* d, const unsigned char*, int) {
            if (static_cast<CHlHostData*>(d)->Remove(e->alNumber))
                ++entries;
            return true;
        });
    }
    m_nlDeletes += hosts;
    m_alDeletes += entries;
    // The subtraction is capped because the counts are unsigned: going below zero would wrap to a
    // huge value, and a table with a limit would then read as full.
    m_nlCount -= std::min(hosts, m_nlCount);
    m_alCount -= std::min(entries, m_alCount);
}

// A null entry selects the host's own totals. GetData and GetNextData also use that for the
// application-layer row that stands for the network protocol itself.
void CHlHostRow::Answer(KX_VARBIND_T* vb, int column, uint32_t timeMark, const unsigned char* addr, int alen,
                        const CHlHostData& h, const CHlHostData::AlEntry* a) const
{
    const uint32_t inPkts = a ? a->inPkts : h.inPkts, outPkts = a ? a->outPkts : h.outPkts;
    const uint32_t inOctets = a ? a->inOctets : h.inOctets, outOctets = a ? a->outOctets : h.outOctets;
    const uint32_t created = a ? a->createTime : h.createTime;
    switch (column) {
    case kNlTimeMark:
    case kAlTimeMark:
        // The time mark is not stored anywhere; it is the value from the request, handed back.
        KXVarBindSetUInt(vb, KX_ASN_TIMETICKS, timeMark);
        break;
    case kNlAddress:
        KXVarBindSetOctets(vb, KX_ASN_OCTETSTRING, addr, alen);
        break;
    case kNlInPkts:
    case kAlInPkts:
        KXVarBindSetUInt(vb, KX_ASN_GAUGE32, inPkts);
        break;
    case kNlOutPkts:
    case kAlOutPkts:
        KXVarBindSetUInt(vb, KX_ASN_GAUGE32, outPkts);
        break;
    case kNlInOctets:
    case kAlInOctets:
        KXVarBindSetUInt(vb, KX_ASN_GAUGE32, inOctets);
        break;
    case kNlOutOctets:
    case kAlOutOctets:
        KXVarBindSetUInt(vb, KX_ASN_GAUGE32, outOctets);
        break;
    case kNlOutMacNonUnicast:
        KXVarBindSetUInt(vb, KX_ASN_GAUGE32, h.outMacNonUnicastPkts);
        break;
    case kNlCreateTime:
    case kAlCreateTime:
        KXVarBindSetUInt(vb, KX_ASN_TIMETICKS, created);
        break;
    default:
        KXVarBindSetType(vb, KX_ASN_NOSUCHINSTANCE);
        break;
    }
}

// Resolves an exact instance: row, time mark, protocol, address length, octets and, in the
// application-layer view, one more protocol. For a 4-octet address that makes L + 8
// sub-identifiers, or L + 9 with the application protocol.
int CHlHostRow::GetData(KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx) const
{
    const int column = CMibGroup::Column(ctx);
    const bool al = IsAlColumn(column);
    const uint32_t* ids = vb->oid.ids;
    const uint32_t len = vb->oid.len;
    const uint32_t L = ctx->regOid->len;   // row index at L, time mark L + 1, protocol L + 2
    // The length test also guards the read of ids[L + 3] in the next condition.
    const PDIR_ENTRY_T* net = len > L + 3 ? KXPDirFindProto(rmon2::LocalAt(ids, len, L + 2)) : nullptr;
    if (net && net->kind == KX_PDIR_KIND_NETWORK && net->addrLength > 0 && net->addrLength <= rmon2::kMaxAddrLen &&
        ids[L + 3] == uint32_t(net->addrLength) && len == L + 4 + uint32_t(net->addrLength) + (al ? 1 : 0)) {
        const int alen = net->addrLength;
        unsigned char addr[rmon2::kMaxAddrLen];
        // A sub-identifier above 255 is no octet, so such an address ends up as an absent instance
        // instead of being cut down to a wrong one.
        CRadixTree* tree = rmon2::ReadAddr(ids + L + 4, alen, addr) ? m_trees.Tree(net->nlNumber, false) : nullptr;
        auto* h = tree ? static_cast<CHlHostData*>(tree->FindEntry(addr, alen)) : nullptr;
        const uint32_t timeMark = ids[L + 1];
        if (h && !al) {
            // An instance exists for a time mark only if the host has changed at or after it: with
            // lastChange 5000, mark 5000 is answered and 5001 is absent.
            if (h->lastChange >= timeMark) {
                Answer(vb, column, timeMark, addr, alen, *h, nullptr);
                return 1;
            }
        } else if (h) {
            const PDIR_ENTRY_T* app = KXPDirFindProto(rmon2::LocalAt(ids, len, len - 1));
            const CHlHostData::AlEntry* a = nullptr;
            bool found = false;
            // The network protocol named a second time means the host's total row, so a stays
            // null.
            if (app == net) {
                found = h->lastChange >= timeMark;
            } else if (app && app->nlNumber == net->nlNumber && app->alNumber >= 0) {
                // The application protocol must belong to the same network protocol; otherwise its
                // number would be searched for in the wrong tree.
                a = const_cast<CHlHostData*>(h)->Find(app->alNumber);
                found = a && a->lastChange >= timeMark;
            }
            if (found) {
                Answer(vb, column, timeMark, addr, alen, *h, a);
                return 1;
            }
        }
    }
    KXVarBindSetType(vb, KX_ASN_NOSUCHINSTANCE);
    return 1;
}

// Goes through protocols, then addresses, then application entries, and answers the first instance
// that sorts after the request. That is right only while each of these levels comes in the order
// of the sub-identifiers. The time mark stays the one requested; the walk does not step to a later
// one.
int CHlHostRow::GetNextData(KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx) const
{
    const int column = CMibGroup::Column(ctx);
    const bool al = IsAlColumn(column);
    const rmon2::WalkStart w = rmon2::StartOf(vb, ctx, m_index);
    const int local = w.restLen > 0 ? rmon2::LocalAt(w.rest, uint32_t(w.restLen), 0) : 0;
    // LocalAt turns a number above 0x7fffffff into 0, which would start the walk at the beginning
    // for nothing, so such a request ends at once.
    const PDIR_ENTRY_T* net =
        w.restLen > 0 && w.rest[0] > 0x7fffffff ? nullptr : KXPDirFindFirstNetProto(local);
    unsigned char key[rmon2::kMaxAddrLen] = {};
    // A starting address makes sense only for the very protocol the request names; if the lookup
    // gave another one, its addresses are walked from the zero key.
    if (net && net->localIndex == local && w.restLen > 1) {
        if (w.rest[1] > uint32_t(net->addrLength))
            net = KXPDirFindNetProto(net->nlNumber + 1);   // every address of it sorts before
        else
            rmon2::LowerBoundKey(w.rest + 1, w.restLen - 1, net->addrLength, 1, key);
    }
    // The key is cleared on each step, since the lower bound belongs to the first protocol and
    // would hide small addresses of the next.
    for (; net; net = KXPDirFindNetProto(net->nlNumber + 1), memset(key, 0, sizeof key)) {
        const int alen = net->addrLength;
        CRadixTree* tree = alen > 0 && alen <= rmon2::kMaxAddrLen ? m_trees.Tree(net->nlNumber, false) : nullptr;
        if (!tree || tree->GetCount() == 0)
            continue;
        // Room for the protocol, the length, up to 16 octets and the application protocol.
        uint32_t tail[3 + rmon2::kMaxAddrLen];
        tail[0] = uint32_t(net->localIndex);
        tail[1] = uint32_t(alen);
        unsigned char buf[rmon2::kMaxAddrLen];
        memcpy(buf, key, sizeof buf);
        // buf is both input and output: it goes in as the place to search from and comes back
        // holding the address found, which FindNext then continues from.
        for (auto* d = tree->FindFirst(buf, alen, true); d; d = tree->FindNext(buf, alen)) {
            auto* h = static_cast<CHlHostData*>(d);
            for (int i = 0; i < alen; ++i)
                tail[2 + i] = buf[i];
            const int n = 2 + alen;
            if (!al) {
                // The key is only a lower bound, so the requested instance itself can turn up; the
                // strict comparison passes over it. An empty request sorts before any tail and
                // lets the first host through.
                if (h->lastChange >= w.timeMark && rmon2::CompareIds(tail, n, w.rest, w.restLen) > 0) {
                    Answer(vb, column, w.timeMark, buf, alen, *h, nullptr);
                    rmon2::AnswerOid(vb, ctx, m_index, w.timeMark, tail, n);
                    return 1;
                }
                continue;
            }
            // the host's network-layer row, then its application protocols
            tail[n] = uint32_t(net->localIndex);
            if (h->lastChange >= w.timeMark && rmon2::CompareIds(tail, n + 1, w.rest, w.restLen) > 0) {
                Answer(vb, column, w.timeMark, buf, alen, *h, nullptr);
                rmon2::AnswerOid(vb, ctx, m_index, w.timeMark, tail, n + 1);
                return 1;
            }
            for (const auto& a : h->al) {
                if (a.lastChange < w.timeMark)
                    continue;
                // An entry whose protocol is no longer in the directory has no local index to be
                // named by, so it is skipped.
                const PDIR_ENTRY_T* app = KXPDirFindAppProto(net->nlNumber, a.alNumber);
                if (!app)
                    continue;
                tail[n] = uint32_t(app->localIndex);
                if (rmon2::CompareIds(tail, n + 1, w.rest, w.restLen) > 0) {
                    Answer(vb, column, w.timeMark, buf, alen, *h, &a);
                    rmon2::AnswerOid(vb, ctx, m_index, w.timeMark, tail, n + 1);
                    return 1;
                }
            }
        }
    }
    // Means that this row has nothing further in this column.
    KXVarBindSetType(vb, KX_ASN_ENDOFMIBVIEW);
    return 1;
}

// ---- group -------------------------------------------------------------------------------------------

CHlHostGrp::CHlHostGrp() : CCtrlGroup(CHlHostRow::New)
{
    m_this = this;
}

CHlHostGrp::~CHlHostGrp()
{
    // Still null when Init failed or no configurator could be made; deleting null does nothing.
    delete m_config;
    RmonRemoveProbeCap(rmon2::kCapNlHost | rmon2::kCapAlHost);
    // The columns are deregistered before the rows are cleared, so requests stop coming before the
    // data they read goes away.
    KXMibModuleDeregister(m_handle);
    GetTable()->Clear();
    m_this = nullptr;
}

bool CHlHostGrp::Init()
{
    m_handle = KXMibModuleRegister_cpp(nullptr, m_vars, m_varCount, ".1.3.6.1.2.1.16.20.2.4", "hlHost",
                                       "RMON2 Higher Layer Host Group");
    // On failure nothing else has been set up, so the probe does not announce host tables it
    // cannot answer for.
    if (m_handle <= 0)
        return false;
    RmonAddProbeCap(rmon2::kCapNlHost | rmon2::kCapAlHost);
    // A null configurator does not make Init fail: the tables work without it and SaveState then
    // writes nothing.
    m_config = CHlCtrlRow::CreateConfig("hlhost", "RMON2 host control table", ".1.3.6.1.2.1.16.14.1.1");
    return true;
}

void CHlHostGrp::SaveState(FILE* out)
{
    if (out && m_config)
        m_config->Save(out);
}
