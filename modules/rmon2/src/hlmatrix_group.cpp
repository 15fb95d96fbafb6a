/*
 * Counts frames per ordered pair of addresses and answers SNMP requests from those counts, sorted
 * by source or by destination, for network-layer and application-layer protocols. ProcessPkt keeps
 * a tree entry for each direction of a conversation and links the two as mirrors; the
 * destination-first views walk the same keys and read through the mirror. An entry with no packets
 * is just a placeholder for the silent direction: it is neither reported nor charged against the
 * limits. ProcessPkt and OnPDirChange share the live counts, which move by two for each entry.
 */
#include "hlmatrix_group.h"

#include <varnex/probecap.h>

#include <algorithm>
#include <cstring>

CHlMatrixGrp* CHlMatrixGrp::m_this = nullptr;

namespace {

using enum CHlCtrlRow::Column;

// The order carries meaning: the application-layer columns come last for IsAl, and each table's
// columns form one unbroken run for the range tests in IsDS.
enum {
    kNlSDTimeMark = kStatus + 1,
    kNlSDSource,
    kNlSDDest,
    kNlSDPkts,
    kNlSDOctets,
    kNlSDCreateTime,
    kNlDSTimeMark,
    kNlDSSource,
    kNlDSDest,
    kNlDSPkts,
    kNlDSOctets,
    kNlDSCreateTime,
    kAlSDTimeMark,
    kAlSDPkts,
    kAlSDOctets,
    kAlSDCreateTime,
    kAlDSTimeMark,
    kAlDSPkts,
    kAlDSOctets,
    kAlDSCreateTime
};

bool IsAl(int c)
{
    return c >= kAlSDTimeMark;
}
// The source-first application columns lie between the two destination-first runs, so one
// comparison is not enough here.
bool IsDS(int c)
{
    return (c >= kNlDSTimeMark && c <= kNlDSCreateTime) || c >= kAlDSTimeMark;
}

constexpr auto GetProc = rmon2::GetProc<CHlMatrixGrp>;
constexpr auto GetNextProc = rmon2::GetNextProc<CHlMatrixGrp>;
constexpr auto SetProc = rmon2::SetProc<CHlMatrixGrp>;
constexpr auto GetDataProc = rmon2::GetDataProc<CHlMatrixGrp>;
constexpr auto GetNextDataProc = rmon2::GetNextDataProc<CHlMatrixGrp>;

}  // namespace

#define C RMON2_COL
// The number is joined to the entry OID as text: CTL(10, ...) registers .1.3.6.1.2.1.16.15.1.1.10.
#define CTL(n, type, access, lo, hi, smax, set, col)                                                            \
    {(char*)".1.3.6.1.2.1.16.15.1.1." #n, type, access, lo, hi, 0, smax, GetProc, GetNextProc, set, C(col)}
#define DAT(oid, type, access, col)                                                                           \
    {(char*)oid, type, access, 0, 0, 0, 0, GetDataProc, GetNextDataProc, nullptr, C(col)}
// Four data tables, 15.2, 15.3, 17.1 and 17.2, are served from one set of pair records; the column
// number alone tells the handlers which view is wanted.
KX_MIBVAR_T CHlMatrixGrp::m_vars[] = {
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
    DAT(".1.3.6.1.2.1.16.15.2.1.1", KX_ASN_TIMETICKS, KX_ACCESS_NOT_ACCESSIBLE, kNlSDTimeMark),
    DAT(".1.3.6.1.2.1.16.15.2.1.2", KX_ASN_OCTETSTRING, KX_ACCESS_NOT_ACCESSIBLE, kNlSDSource),
    DAT(".1.3.6.1.2.1.16.15.2.1.3", KX_ASN_OCTETSTRING, KX_ACCESS_NOT_ACCESSIBLE, kNlSDDest),
    DAT(".1.3.6.1.2.1.16.15.2.1.4", KX_ASN_GAUGE32, KX_ACCESS_READ_ONLY, kNlSDPkts),
    DAT(".1.3.6.1.2.1.16.15.2.1.5", KX_ASN_GAUGE32, KX_ACCESS_READ_ONLY, kNlSDOctets),
    DAT(".1.3.6.1.2.1.16.15.2.1.6", KX_ASN_TIMETICKS, KX_ACCESS_READ_ONLY, kNlSDCreateTime),
    DAT(".1.3.6.1.2.1.16.15.3.1.1", KX_ASN_TIMETICKS, KX_ACCESS_NOT_ACCESSIBLE, kNlDSTimeMark),
    DAT(".1.3.6.1.2.1.16.15.3.1.2", KX_ASN_OCTETSTRING, KX_ACCESS_NOT_ACCESSIBLE, kNlDSSource),
    DAT(".1.3.6.1.2.1.16.15.3.1.3", KX_ASN_OCTETSTRING, KX_ACCESS_NOT_ACCESSIBLE, kNlDSDest),
    DAT(".1.3.6.1.2.1.16.15.3.1.4", KX_ASN_GAUGE32, KX_ACCESS_READ_ONLY, kNlDSPkts),
    DAT(".1.3.6.1.2.1.16.15.3.1.5", KX_ASN_GAUGE32, KX_ACCESS_READ_ONLY, kNlDSOctets),
    DAT(".1.3.6.1.2.1.16.15.3.1.6", KX_ASN_TIMETICKS, KX_ACCESS_READ_ONLY, kNlDSCreateTime),
    DAT(".1.3.6.1.2.1.16.17.1.1.1", KX_ASN_TIMETICKS, KX_ACCESS_NOT_ACCESSIBLE, kAlSDTimeMark),
    DAT(".1.3.6.1.2.1.16.17.1.1.2", KX_ASN_GAUGE32, KX_ACCESS_READ_ONLY, kAlSDPkts),
    DAT(".1.3.6.1.2.1.16.17.1.1.3", KX_ASN_GAUGE32, KX_ACCESS_READ_ONLY, kAlSDOctets),
    DAT(".1.3.6.1.2.1.16.17.1.1.4", KX_ASN_TIMETICKS, KX_ACCESS_READ_ONLY, kAlSDCreateTime),
    DAT(".1.3.6.1.2.1.16.17.2.1.1", KX_ASN_TIMETICKS, KX_ACCESS_NOT_ACCESSIBLE, kAlDSTimeMark),
    DAT(".1.3.6.1.2.1.16.17.2.1.2", KX_ASN_GAUGE32, KX_ACCESS_READ_ONLY, kAlDSPkts),
    DAT(".1.3.6.1.2.1.16.17.2.1.3", KX_ASN_GAUGE32, KX_ACCESS_READ_ONLY, kAlDSOctets),
    DAT(".1.3.6.1.2.1.16.17.2.1.4", KX_ASN_TIMETICKS, KX_ACCESS_READ_ONLY, kAlDSCreateTime),
};
#undef DAT
#undef CTL
#undef C
const int CHlMatrixGrp::m_varCount = int(sizeof m_vars / sizeof m_vars[0]);

// ---- data ------------------------------------------------------------------------------------------

CRadixTreeData* CHlMatrixData::New(const unsigned char*, int)
{
    return new CHlMatrixData;
}

// Clears the partner's link, so whichever of the two goes first leaves no dangling pointer behind.
// An entry that mirrors itself merely clears its own field.
CHlMatrixData::~CHlMatrixData()
{
    if (mirror)
        mirror->mirror = nullptr;
}

CHlMatrixData::AlEntry* CHlMatrixData::Find(int32_t n)
{
    return rmon2::FindAl(al, n);
}

// The cast only reuses the lookup above, which does not change the list; the result is const again
// for the readers.
const CHlMatrixData::AlEntry* CHlMatrixData::Find(int32_t n) const
{
    return const_cast<CHlMatrixData*>(this)->Find(n);
}

// The returned pointer is good until the list of this pair is next changed.
CHlMatrixData::AlEntry* CHlMatrixData::Insert(int32_t n, uint32_t createTime)
{
    return rmon2::InsertAl(al, n, createTime);
}

bool CHlMatrixData::Remove(int32_t n)
{
    return rmon2::RemoveAl(al, n);
}

// ---- rows ------------------------------------------------------------------------------------------

CHlMatrixRow::CHlMatrixRow(int index) : CHlCtrlRow(index, CHlMatrixData::New, PktProc, 1000, 3000) {}

CCtrlRow* CHlMatrixRow::New(int index)
{
    return new CHlMatrixRow(index);
}

void CHlMatrixRow::PktProc(const KX_PACKET_T* pkt, void* user)
{
    // The user pointer is the row itself. Frames whose network-layer protocol is not switched on
    // for the matrix tables stop here uncounted.
    if (CHlCtrlRow* row = Counting(pkt, user, &PDIR_ENTRY_T::matrixCfg))
        static_cast<CHlMatrixRow*>(row)->ProcessPkt(pkt, nullptr);
}

// Finds or makes the pair, counts the frame on its own direction only, then does the same for the
// application layers. The network-layer counts stay even when the application part is refused.
void CHlMatrixRow::ProcessPkt(const KX_PACKET_T* pkt, void*)
{
    const int N = pkt->networkLayer;
    const int P = rmon2::ActivePrefix(pkt);
    CRadixTree* tree = NetworkTree(pkt, P);
    if (!tree)
        return;
    const PDIR_ENTRY_T* net = rmon2::LayerEntry(pkt, N);
    const int alen = pkt->addrLength;
    const uint32_t t = pkt->time;
    const uint32_t L = uint32_t(pkt->wireLength);
    // Tells whether adding that much would pass either limit; a negative limit is not tested. With
    // a limit of 1000, a count of 998 still has room for 2, while at 1000 the next pair is
    // refused.
    auto full = [this](uint32_t nl, uint32_t al) {
        return (m_nlMax >= 0 && uint32_t(m_nlMax) < m_nlCount + nl) ||
               (m_alMax >= 0 && uint32_t(m_alMax) < m_alCount + al);
    };

    // Source first, then destination, so A to B and B to A are separate entries. Two 4-octet
    // addresses make an 8-octet key.
    unsigned char key[2 * rmon2::kMaxAddrLen];
    memcpy(key, pkt->srcAddr, size_t(alen));
    memcpy(key + alen, pkt->dstAddr, size_t(alen));
    auto* d = static_cast<CHlMatrixData*>(tree->FindEntry(key, 2 * alen));
    if (!d) {
        // Tested before anything is created, so a refused conversation leaves no empty entries in
        // the tree.
        if (full(2, 2)) {
            ++m_nlDropped;
            ++m_alDropped;
            return;
        }
        d = static_cast<CHlMatrixData*>(tree->CreateEntry(key, 2 * alen));
        if (!d)
            return;
        d->nlNumber = net->nlNumber;
        unsigned char rev[2 * rmon2::kMaxAddrLen];
        memcpy(rev, pkt->dstAddr, size_t(alen));
        memcpy(rev + alen, pkt->srcAddr, size_t(alen));
        // a frame to itself is its own mirror
        auto* m = memcmp(key, rev, size_t(2 * alen)) == 0
                      ? d
                      : static_cast<CHlMatrixData*>(tree->CreateEntry(rev, 2 * alen));
        // The reverse entry gets its number and link but no packets and no charge; it starts to
        // count when a frame comes the other way.
        if (m) {
            m->nlNumber = net->nlNumber;
            d->mirror = m;
            m->mirror = d;
        }
    }
    // True for a pair just made and also for a placeholder made earlier as a mirror. The limit is
    // therefore tested again: the second direction takes its room only now, when the tables may
    // have filled up in between.
    if (d->pkts == 0) {
        if (full(2, 2)) {
            ++m_nlDropped;
            ++m_alDropped;
            return;
        }
        d->createTime = t;
        ++m_nlInserts;
        ++m_alInserts;
        // One entry shows up in both the source-first and the destination-first table, hence 2 in
        // the live counts, while the insert counters rise by 1.
        m_nlCount += 2;
        m_alCount += 2;
    }
    ++d->pkts;
    d->octets += L;
    d->lastChange = t;

    // No active layer lies above the network layer, so there is nothing more to count.
    if (N >= P - 1)
        return;
    // every layer above the network layer needs an application-layer number
    uint32_t m = 0;
    // First pass, changing no entries: it rejects the frame's application part if any layer lacks
    // a number, even a layer that is switched off, and adds up the room the new entries need.
    for (int i = P - 1; i > N; --i) {
        const PDIR_ENTRY_T* e = rmon2::LayerEntry(pkt, i);
        if (e->alNumber < 0) {
            ++m_alDropped;
            return;
        }
        // only the entries this frame creates count against the limit
        if (e->matrixCfg == KX_PDIR_SUPPORTEDON && !d->Find(e->alNumber))
            m += 2;
    }
    // With m = 0 the limit is not applied, so known entries keep counting even after the limit was
    // set below the current count.
    if (m > 0 && m_alMax >= 0 && uint32_t(m_alMax) < m_alCount + m) {
        ++m_alDropped;
        return;
    }
    m_alCount += m;
    // m holds two places for each new entry: two new protocols give m = 4, which adds 4 to the
    // live count but 2 to the inserts.
    m_alInserts += m / 2;
    for (int i = N + 1; i < P; ++i) {
        const PDIR_ENTRY_T* e = rmon2::LayerEntry(pkt, i);
        // A layer that is switched off is passed over and does not end the loop, unlike in the
        // host tables: with layer 3 off, layers 2 and 4 can still be counted.
        if (e->matrixCfg != KX_PDIR_SUPPORTEDON)
            continue;
        CHlMatrixData::AlEntry* a = d->Find(e->alNumber);
        if (!a)
            a = d->Insert(e->alNumber, t);
        ++a->pkts;
        a->octets += L;
        a->lastChange = t;
    }
}

// A network-layer change empties that protocol's tree; an application-layer change removes one
// entry from each pair that has it. Nothing happens for other changes as long as matrix collection
// is not switched off.
void CHlMatrixRow::OnPDirChange(int kind, const PDIR_ENTRY_T* e)
{
    if (kind != KX_PDIR_DELETED && e->matrixCfg != KX_PDIR_SUPPORTEDOFF)
        return;
    if (e->nlNumber < 0)
        return;
    CRadixTree* tree = m_trees.Tree(e->nlNumber, false);
    if (!tree)
        return;
    // What goes is counted as deleted and gives its room back (2 per
    // entry, as it took), so the tables do not read full with entries
    // that are gone.
    uint32_t pairs = 0, entries = 0;
    if (e->alNumber < 0) {
        tree->DoWalk([&](CRadixTreeData* data, const unsigned char*, int) {
            const auto* d = static_cast<CHlMatrixData*>(data);
            // Placeholders were never charged, so counting them here would give back room that was
            // not taken. A pair with two applications and a silent reverse direction gives pairs =
            // 1 and entries = 3, and so frees 2 and 6 places.
            if (d->pkts != 0) {
                ++pairs;
                entries += 1 + uint32_t(d->al.size());
            }
            return true;
        });
        // Must follow the walk, which needs the entries still in place to count them.
        tree->Reset();
    } else {
        tree->DoWalk([&](CRadixTreeData* d, const unsigned char*, int) {
            // Placeholders need no test here: application entries are added only after a packet
            // was counted, so their lists are empty.
            if (static_cast<CHlMatrixData*>(d)->Remove(e->alNumber))
                ++entries;
            return true;
        });
    }
    m_nlDeletes += pairs;
    m_alDeletes += entries;
    // Capped so that the unsigned count stops at zero and does not wrap to a value that reads as
    // full.
    m_nlCount -= std::min(2 * pairs, m_nlCount);
    m_alCount -= std::min(2 * entries, m_alCount);
}

// Both sort orders share the cases, because the caller has already picked the entry of the right
// direction. A null a selects the pair's network-layer values.
void CHlMatrixRow::Answer(KX_VARBIND_T* vb, int column, uint32_t timeMark, const CHlMatrixData& d,
                          const CHlMatrixData::AlEntry* a) const
{
    switch (column) {
    case kNlSDTimeMark:
    case kNlDSTimeMark:
    case kAlSDTimeMark:
    case kAlDSTimeMark:
        KXVarBindSetUInt(vb, KX_ASN_TIMETICKS, timeMark);
        break;
    case kNlSDPkts:
    case kNlDSPkts:
    case kAlSDPkts:
    case kAlDSPkts:
        KXVarBindSetUInt(vb, KX_ASN_GAUGE32, a ? a->pkts : d.pkts);
        break;
    case kNlSDOctets:
    case kNlDSOctets:
    case kAlSDOctets:
    case kAlDSOctets:
        KXVarBindSetUInt(vb, KX_ASN_GAUGE32, a ? a->octets : d.octets);
        break;
    case kNlSDCreateTime:
    case kNlDSCreateTime:
    case kAlSDCreateTime:
    case kAlDSCreateTime:
        KXVarBindSetUInt(vb, KX_ASN_TIMETICKS, a ? a->createTime : d.createTime);
        break;
    default:
        // the address columns are not accessible; their instances read as absent
        KXVarBindSetType(vb, KX_ASN_NOSUCHINSTANCE);
        break;
    }
}

// The instance is row, time mark, protocol, then two addresses each led by its length, and one
// more protocol in the application-layer views. With 4-octet addresses that is L + 13
// sub-identifiers, or L + 14.
int CHlMatrixRow::GetData(KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx) const
{
    const int column = CMibGroup::Column(ctx);
    const bool al = IsAl(column);
    const uint32_t* ids = vb->oid.ids;
    const uint32_t len = vb->oid.len;
    const uint32_t L = ctx->regOid->len;   // row index at L, time mark L + 1, protocol L + 2
    const PDIR_ENTRY_T* net = len > L + 3 ? KXPDirFindProto(rmon2::LocalAt(ids, len, L + 2)) : nullptr;
    if (net && net->kind == KX_PDIR_KIND_NETWORK && net->addrLength > 0 && net->addrLength <= rmon2::kMaxAddrLen &&
        len == L + 5 + 2 * uint32_t(net->addrLength) + (al ? 1 : 0)) {
        const int alen = net->addrLength;
        const uint32_t* a1 = ids + L + 3;
        // Steps over the first length and its octets to the second length; for alen = 4 that is a1
        // + 5. The total length checked above keeps both addresses inside the request.
        const uint32_t* a2 = a1 + 1 + alen;
        unsigned char key[2 * rmon2::kMaxAddrLen];
        // Both length fields must match the protocol, or octets would be read from the wrong
        // places.
        const bool ok = a1[0] == uint32_t(alen) && a2[0] == uint32_t(alen) && rmon2::ReadAddr(a1 + 1, alen, key) &&
                        rmon2::ReadAddr(a2 + 1, alen, key + alen);
        CRadixTree* tree = ok ? m_trees.Tree(net->nlNumber, false) : nullptr;
        auto* k = tree ? static_cast<const CHlMatrixData*>(tree->FindEntry(key, 2 * alen)) : nullptr;
        // The destination-first tables name the destination first. A request for B, A finds the
        // entry for B to A, and its mirror holds the frames from A to B that are wanted.
        const CHlMatrixData* d = k && IsDS(column) ? k->mirror : k;
        const uint32_t timeMark = ids[L + 1];
        // Without the packet test, a direction that has carried no frame would read as a row of
        // zeros.
        if (d && d->pkts != 0) {
            const CHlMatrixData::AlEntry* a = nullptr;
            bool found = false;
            if (!al) {
                found = d->lastChange >= timeMark;
            } else {
                const PDIR_ENTRY_T* app = KXPDirFindProto(rmon2::LocalAt(ids, len, len - 1));
                if (app == net) {
                    // The network protocol repeated in last place stands for the pair's own
                    // totals, filtered by the pair's last change.
                    found = d->lastChange >= timeMark;
                } else if (app && app->nlNumber == net->nlNumber && app->alNumber >= 0) {
                    a = d->Find(app->alNumber);
                    // The application entry is judged by its own last change, which can be older
                    // than that of the pair.
                    found = a && a->lastChange >= timeMark;
                }
            }
            if (found) {
                Answer(vb, column, timeMark, *d, a);
                return 1;
            }
        }
    }
    KXVarBindSetType(vb, KX_ASN_NOSUCHINSTANCE);
    return 1;
}

// Steps through protocols, address pairs and application entries in turn and answers the first
// instance sorting after the request, with the requested time mark unchanged. This needs the
// directory to give protocols in the order of their local indexes.
int CHlMatrixRow::GetNextData(KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx) const
{
    const int column = CMibGroup::Column(ctx);
    const bool al = IsAl(column);
    const bool ds = IsDS(column);
    const rmon2::WalkStart w = rmon2::StartOf(vb, ctx, m_index);
    const int local = w.restLen > 0 ? rmon2::LocalAt(w.rest, uint32_t(w.restLen), 0) : 0;
    const PDIR_ENTRY_T* net =
        w.restLen > 0 && w.rest[0] > 0x7fffffff ? nullptr : KXPDirFindFirstNetProto(local);
    unsigned char key[2 * rmon2::kMaxAddrLen] = {};
    if (net && net->localIndex == local && w.restLen > 1) {
        // Instances sort on the length before the octets, so a requested length of 6 lies past all
        // pairs of a protocol with 4-octet addresses.
        if (w.rest[1] > uint32_t(net->addrLength))
            net = KXPDirFindNetProto(net->nlNumber + 1);   // every pair of it sorts before
        else
            rmon2::LowerBoundKey(w.rest + 1, w.restLen - 1, net->addrLength, 2, key);
    }
    // The starting key counts for the first protocol alone and is zeroed for those after it.
    for (; net; net = KXPDirFindNetProto(net->nlNumber + 1), memset(key, 0, sizeof key)) {
        const int alen = net->addrLength;
        CRadixTree* tree = alen > 0 && alen <= rmon2::kMaxAddrLen ? m_trees.Tree(net->nlNumber, false) : nullptr;
        if (!tree || tree->GetCount() == 0)
            continue;
        // Holds the protocol, two lengths, twice 16 octets and the application protocol.
        uint32_t tail[4 + 2 * rmon2::kMaxAddrLen];
        tail[0] = uint32_t(net->localIndex);
        unsigned char buf[2 * rmon2::kMaxAddrLen];
        memcpy(buf, key, sizeof buf);
        // buf carries the position: each call leaves the found key in it, and the tail below is
        // built from that.
        for (auto* k = tree->FindFirst(buf, 2 * alen, true); k; k = tree->FindNext(buf, 2 * alen)) {
            auto* kd = static_cast<const CHlMatrixData*>(k);
            // The walk keeps to key order and takes only the values from the mirror. Read as
            // destination then source, the same keys are already in the order the
            // destination-first tables need.
            const CHlMatrixData* d = ds ? kd->mirror : kd;
            if (!d || d->pkts == 0)
                continue;
            int n = 1;
            tail[n++] = uint32_t(alen);
            for (int i = 0; i < alen; ++i)
                tail[n++] = buf[i];
            tail[n++] = uint32_t(alen);
            for (int i = 0; i < alen; ++i)
                tail[n++] = buf[alen + i];
            if (!al) {
                // The starting key may be that of the request itself, so only a strictly greater
                // instance is accepted.
                if (d->lastChange >= w.timeMark && rmon2::CompareIds(tail, n, w.rest, w.restLen) > 0) {
                    Answer(vb, column, w.timeMark, *d, nullptr);
                    rmon2::AnswerOid(vb, ctx, m_index, w.timeMark, tail, n);
                    return 1;
                }
                continue;
            }
            // The pair's total row is tried before its applications, named by the network
            // protocol's own local index.
            tail[n] = uint32_t(net->localIndex);
            if (d->lastChange >= w.timeMark && rmon2::CompareIds(tail, n + 1, w.rest, w.restLen) > 0) {
                Answer(vb, column, w.timeMark, *d, nullptr);
                rmon2::AnswerOid(vb, ctx, m_index, w.timeMark, tail, n + 1);
                return 1;
            }
            for (const auto& a : d->al) {
                if (a.lastChange < w.timeMark)
                    continue;
                // An application protocol that has left the directory cannot be given an instance
                // number, so its entry is passed over.
                const PDIR_ENTRY_T* app = KXPDirFindAppProto(net->nlNumber, a.alNumber);
                if (!app)
                    continue;
                tail[n] = uint32_t(app->localIndex);
                if (rmon2::CompareIds(tail, n + 1, w.rest, w.restLen) > 0) {
                    Answer(vb, column, w.timeMark, *d, &a);
                    rmon2::AnswerOid(vb, ctx, m_index, w.timeMark, tail, n + 1);
                    return 1;
                }
            }
        }
    }
    // Reached when no protocol has a later pair in this row.
    KXVarBindSetType(vb, KX_ASN_ENDOFMIBVIEW);
    return 1;
}

// ---- group -------------------------------------------------------------------------------------------

CHlMatrixGrp::CHlMatrixGrp() : CCtrlGroup(CHlMatrixRow::New)
{
    m_this = this;
}

CHlMatrixGrp::~CHlMatrixGrp()
{
    delete m_config;
    RmonRemoveProbeCap(rmon2::kCapNlMatrix | rmon2::kCapAlMatrix);
    // Deregistering comes before the rows are cleared, so that requests no longer arrive for data
    // being deleted.
    KXMibModuleDeregister(m_handle);
    GetTable()->Clear();
    m_this = nullptr;
}

bool CHlMatrixGrp::Init()
{
    m_handle = KXMibModuleRegister_cpp(nullptr, m_vars, m_varCount, ".1.3.6.1.2.1.16.20.2.5", "hlMatrix",
                                       "RMON2 Higher Layer Matrix Group");
    // Returns before the capability bits are added, so a failed start does not announce the matrix
    // tables.
    if (m_handle <= 0)
        return false;
    RmonAddProbeCap(rmon2::kCapNlMatrix | rmon2::kCapAlMatrix);
    // May be null, which is accepted: SaveState checks for it and the destructor can delete it.
    m_config = CHlCtrlRow::CreateConfig("hlmatrix", "RMON2 matrix control table", ".1.3.6.1.2.1.16.15.1.1");
    return true;
}

void CHlMatrixGrp::SaveState(FILE* out)
{
    if (out && m_config)
        m_config->Save(out);
}
