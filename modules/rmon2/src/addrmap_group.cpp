/*
 * Learns MAC addresses from captured frames and answers SNMP requests for the result, next to the
 * control rows and scalars that steer the learning. An active row registers for packets on its
 * interface; PktProc hands frames to the group, which finds the tree of the network protocol, then
 * the source address, then the entry for the interface. The SNMP callbacks are plain functions
 * that reach the group through m_this, set in the constructor and cleared last in the destructor.
 * Learning, row deactivation and protocol directory changes share one entry count, which decides
 * when new entries are refused. Init must run after construction to create the trees and register
 * the callbacks.
 */
#include "addrmap_group.h"

#include <varnex/probecap.h>

#include <algorithm>
#include <cstring>

CAddressMapGrp* CAddressMapGrp::m_this = nullptr;

namespace {

// Tags that tell the handlers which variable is meant; m_vars attaches them through RMON2_COL and
// Column(ctx) reads them back. They run on across scalars, control table and data table, so they
// are not OID numbers: kCtrlStatus is 8 here while its OID ends in 5.
enum {
    kInserts = 1,
    kDeletes,
    kMaxDesired,
    kCtrlIndex,
    kCtrlDataSource,
    kCtrlDroppedFrames,
    kCtrlOwner,
    kCtrlStatus,
    kTimeMark,
    kNetworkAddress,
    kSource,
    kPhysicalAddress,
    kLastChange
};

// More network-layer numbers than this are never given trees.
constexpr int kMaxTrees = 65536;
constexpr uint32_t kColumnLength = 11;
// Longest network address in bytes that is learned; the key buffers of the SNMP walk have this
// size.
constexpr int kMaxAddr = 16;

// Null before the group is constructed and after it is destroyed; the callbacks below then return
// 0.
CAddressMapGrp* G()
{
    return CAddressMapGrp::m_this;
}
int ScalarGetProc(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx)
{
    return G() ? G()->GetScalar(vb, ctx) : 0;
}
int ScalarGetNextProc(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx)
{
    return G() ? G()->GetNextScalar(vb, ctx) : 0;
}
int ScalarSetProc(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx, KX_SNMPERROR_T* err)
{
    return G() ? G()->SetScalar(vb, ctx, err) : 0;
}
constexpr auto GetProc = rmon2::GetProc<CAddressMapGrp>;
constexpr auto GetNextProc = rmon2::GetNextProc<CAddressMapGrp>;
constexpr auto SetProc = rmon2::SetProc<CAddressMapGrp>;
int GetDataProc(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx)
{
    return G() ? G()->GetData(vb, ctx) : 0;
}
int GetNextDataProc(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx)
{
    return G() ? G()->GetNextData(vb, ctx) : 0;
}

}  // namespace

#define C RMON2_COL
// Scalars, control table and data table differ in their callbacks: the data columns go straight to
// the group, because learned entries belong to no control row. A null set callback marks a column
// that can't be written. The range of the third scalar starts at -1, since a negative limit means
// no limit (see Full).
KX_MIBVAR_T CAddressMapGrp::m_vars[] = {
    {(char*)".1.3.6.1.2.1.16.13.1", KX_ASN_COUNTER32, KX_ACCESS_READ_ONLY, 0, 0, 0, 0, ScalarGetProc,
     ScalarGetNextProc, nullptr, C(kInserts)},
    {(char*)".1.3.6.1.2.1.16.13.2", KX_ASN_COUNTER32, KX_ACCESS_READ_ONLY, 0, 0, 0, 0, ScalarGetProc,
     ScalarGetNextProc, nullptr, C(kDeletes)},
    {(char*)".1.3.6.1.2.1.16.13.3", KX_ASN_INTEGER, KX_ACCESS_READ_WRITE, -1, 2147483647, 0, 0, ScalarGetProc,
     ScalarGetNextProc, ScalarSetProc, C(kMaxDesired)},
    {(char*)".1.3.6.1.2.1.16.13.4.1.1", KX_ASN_INTEGER, KX_ACCESS_NOT_ACCESSIBLE, 0, 0, 0, 0, GetProc, GetNextProc,
     nullptr, C(kCtrlIndex)},
    {(char*)".1.3.6.1.2.1.16.13.4.1.2", KX_ASN_OBJID, KX_ACCESS_READ_CREATE, 0, 0, 0, 0, GetProc, GetNextProc,
     SetProc, C(kCtrlDataSource)},
    {(char*)".1.3.6.1.2.1.16.13.4.1.3", KX_ASN_COUNTER32, KX_ACCESS_READ_ONLY, 0, 0, 0, 0, GetProc, GetNextProc,
     nullptr, C(kCtrlDroppedFrames)},
    {(char*)".1.3.6.1.2.1.16.13.4.1.4", KX_ASN_OCTETSTRING, KX_ACCESS_READ_CREATE, 0, 0, 0, 127, GetProc,
     GetNextProc, SetProc, C(kCtrlOwner)},
    {(char*)".1.3.6.1.2.1.16.13.4.1.5", KX_ASN_INTEGER, KX_ACCESS_READ_CREATE, 1, 6, 0, 0, GetProc, GetNextProc,
     SetProc, C(kCtrlStatus)},
    {(char*)".1.3.6.1.2.1.16.13.5.1.1", KX_ASN_TIMETICKS, KX_ACCESS_NOT_ACCESSIBLE, 0, 0, 0, 0, GetDataProc,
     GetNextDataProc, nullptr, C(kTimeMark)},
    {(char*)".1.3.6.1.2.1.16.13.5.1.2", KX_ASN_OCTETSTRING, KX_ACCESS_NOT_ACCESSIBLE, 0, 0, 0, 0, GetDataProc,
     GetNextDataProc, nullptr, C(kNetworkAddress)},
    {(char*)".1.3.6.1.2.1.16.13.5.1.3", KX_ASN_OBJID, KX_ACCESS_NOT_ACCESSIBLE, 0, 0, 0, 0, GetDataProc,
     GetNextDataProc, nullptr, C(kSource)},
    {(char*)".1.3.6.1.2.1.16.13.5.1.4", KX_ASN_OCTETSTRING, KX_ACCESS_READ_ONLY, 0, 0, 0, 0, GetDataProc,
     GetNextDataProc, nullptr, C(kPhysicalAddress)},
    {(char*)".1.3.6.1.2.1.16.13.5.1.5", KX_ASN_TIMETICKS, KX_ACCESS_READ_ONLY, 0, 0, 0, 0, GetDataProc,
     GetNextDataProc, nullptr, C(kLastChange)},
};
#undef C
const int CAddressMapGrp::m_varCount = int(sizeof m_vars / sizeof m_vars[0]);

// ---- data ------------------------------------------------------------------------------------------

CRadixTreeData* CAddressMapData::New(const unsigned char*, int)
{
    return new CAddressMapData;
}

// ---- rows ------------------------------------------------------------------------------------------

CAddressMapRow::CAddressMapRow(int index) : CCtrlRow(index, CTRLROW_ROWSTATUS) {}

CAddressMapRow::~CAddressMapRow()
{
    // The registration carries this row as its user pointer, so it has to end before the object
    // does.
    KXNetifDeregister(m_reg);
}

CCtrlRow* CAddressMapRow::New(int index)
{
    return new CAddressMapRow(index);
}

int CAddressMapRow::GetCtrlVar(KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx) const
{
    switch (CMibGroup::Column(ctx)) {
    case kCtrlIndex:
        return GetBaseCtrlVar(vb, CTRLROW_INDEX);
    case kCtrlDataSource:
        return GetBaseCtrlVar(vb, CTRLROW_DATASOURCE);
    case kCtrlDroppedFrames:
        return GetBaseCtrlVar(vb, CTRLROW_DROPPEDFRAMES);
    case kCtrlOwner:
        return GetBaseCtrlVar(vb, CTRLROW_OWNER);
    case kCtrlStatus:
        return GetBaseCtrlVar(vb, CTRLROW_STATUS);
    default:
        return 0;
    }
}

int CAddressMapRow::SetCtrlVar(KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx, KX_SNMPERROR_T* err)
{
    switch (CMibGroup::Column(ctx)) {
    case kCtrlDataSource:
        // A refused data source has its error status set already, and the base class must not see
        // the value.
        if (rmon2::RefuseDataSource(vb, ctx, err))
            return 1;
        return SetBaseCtrlVar(vb, ctx, CTRLROW_DATASOURCE, err);
    case kCtrlOwner:
        return SetBaseCtrlVar(vb, ctx, CTRLROW_OWNER, err);
    case kCtrlStatus:
        return SetBaseCtrlVar(vb, ctx, CTRLROW_STATUS, err);
    default:
        err->status = KX_ERR_GENERR;
        return 1;
    }
}

bool CAddressMapRow::IsReady() const
{
    return DataSourceValid(55);
}

void CAddressMapRow::OnActivate()
{
    CCtrlRow::OnActivate();
    // Ends an earlier registration before its number is overwritten; otherwise it could no longer
    // be withdrawn and the row would see frames twice. The new number is 0 when the interface is
    // unknown, and the row then gets no packets.
    KXNetifDeregister(m_reg);
    m_reg = rmon2::RegisterRowPackets(this, PktProc, this);
}

void CAddressMapRow::OnDeactivate()
{
    // Packets stop first, so that no frame can add an entry for this interface after RemoveEntries
    // has run.
    KXNetifDeregister(m_reg);
    m_reg = 0;
    // Entries are matched by interface and not by row. Another active row on the same interface
    // therefore loses them too, and they come back as its further frames arrive. At shutdown the
    // trees are left alone.
    if (!rmon_shutdown && CAddressMapGrp::m_this)
        CAddressMapGrp::m_this->RemoveEntries(rmon2::DataSourceIfIndex(m_dataSource));
    CCtrlRow::OnDeactivate();
}

void CAddressMapRow::PktProc(const KX_PACKET_T* pkt, void* user)
{
    // The network layer index must lie inside the decoded layers, because LayerEntry is asked for
    // exactly that layer next.
    if (rmon_shutdown || !user || pkt->networkLayer < 0 || pkt->networkLayer >= pkt->layerCount)
        return;
    const PDIR_ENTRY_T* net = rmon2::LayerEntry(pkt, pkt->networkLayer);
    // Only protocols whose directory entry has address mapping switched on are learned. Frames of
    // others are ignored and don't count as dropped.
    if (!net || net->addressMapCfg != KX_PDIR_SUPPORTEDON || !CAddressMapGrp::m_this)
        return;
    // 0 means a new entry was refused by the limit, the one case that counts as a dropped frame
    // for the row that delivered it.
    if (CAddressMapGrp::m_this->ProcessPkt(pkt) == 0)
        ++static_cast<CAddressMapRow*>(user)->m_droppedFrames;
}

// ---- group -------------------------------------------------------------------------------------------

CAddressMapGrp::CAddressMapGrp() : CCtrlGroup(CAddressMapRow::New)
{
    // The static callbacks find the group here, so this has to be set before Init registers them.
    m_this = this;
}

CAddressMapGrp::~CAddressMapGrp()
{
    delete m_config;
    delete m_globalConfig;
    RmonRemoveProbeCap(rmon2::kCapAddressMap);
    KXMibModuleDeregister(m_handle);
    KXPDirDeregisterUser(m_listener);
    // The rows go with the base class; their deactivation must not reach
    // trees that are being deleted.
    GetTable()->Clear();
    m_trees.clear();
    m_this = nullptr;
}

bool CAddressMapGrp::Init()
{
    // One tree for each network-layer number known now, with the number as index into m_trees.
    // Protocols added later get theirs in Tree.
    const int count = std::min(KXPDirGetNlCount(), kMaxTrees);
    for (int i = 0; i < count; ++i)
        m_trees.emplace_back(new CRadixTree(CAddressMapData::New));
    m_handle = KXMibModuleRegister_cpp(nullptr, m_vars, m_varCount, ".1.3.6.1.2.1.16.13", "addressMap",
                                       "RMON2 Address Mapping Group");
    // A failed registration ends Init before the directory listener, the probe capability and the
    // configurators are set up.
    if (m_handle <= 0)
        return false;
    m_listener = KXPDirRegisterUser(PDirChangeProc, this);
    RmonAddProbeCap(rmon2::kCapAddressMap);
    // The trailing 5 and 4 are the status and owner columns of the control table, and the 2 below
    // is its data source column, as in the OIDs of m_vars.
    m_config = tessaro::IConfigurator::Create("addressmap", "RMON2 address map control table",
                                              ".1.3.6.1.2.1.16.13.4.1", tessaro::IConfigurator::ROW_STATUS, 5, 4);
    if (m_config) {
        m_config->AddString(2, "datasource", "Data source (interface ID)");
        m_config->AddAlias("datasource", "datasrc");
        m_config->Commit();
    }
    m_globalConfig = tessaro::IConfigurator::Create("addressmapglobal", "RMON2 address map global scalars",
                                                    ".1.3.6.1.2.1.16.13");
    if (m_globalConfig) {
        // The 3 is the last number of the scalar's OID, .1.3.6.1.2.1.16.13.3.
        m_globalConfig->AddInteger(3, "maxdesiredentries", "");
        m_globalConfig->Commit();
    }
    return true;
}

void CAddressMapGrp::SaveState(FILE* out)
{
    if (!out)
        return;
    if (m_config)
        m_config->Save(out);
    if (m_globalConfig)
        m_globalConfig->Save(out);
}

// Numbers below the current size are found directly. With create set, the gap up to a higher
// number is filled so that index and number stay equal: with 10 trees, asking for 12 makes trees
// 10, 11 and 12. The method is const because the read paths use it, hence the mutable m_trees.
CRadixTree* CAddressMapGrp::Tree(int nlNumber, bool create) const
{
    if (nlNumber < 0 || nlNumber >= kMaxTrees)
        return nullptr;
    if (size_t(nlNumber) >= m_trees.size()) {
        // a network layer added to the directory after the trees were made
        if (!create)
            return nullptr;
        while (m_trees.size() <= size_t(nlNumber))
            m_trees.emplace_back(new CRadixTree(CAddressMapData::New));
    }
    return m_trees[size_t(nlNumber)].get();
}

bool CAddressMapGrp::Full() const
{
    // A negative limit means unlimited, and testing it first keeps -1 from being cast to a huge
    // unsigned number. With a limit of 500 the 500th entry is still taken and the next refused; a
    // limit of 0 refuses every new entry.
    return m_maxDesired >= 0 && m_entryCount >= uint32_t(m_maxDesired);
}

int CAddressMapGrp::ProcessPkt(const KX_PACKET_T* pkt)
{
    const int nl = pkt->networkLayer;
    // Each layer up to and including the network layer must be active in the directory.
    // ActivePrefix stops at a layer without an entry, so net below can't be null once this test
    // has passed.
    if (nl < 0 || nl >= rmon2::ActivePrefix(pkt))
        return 1;
    const PDIR_ENTRY_T* net = rmon2::LayerEntry(pkt, nl);
    const int len = pkt->addrLength;
    CRadixTree* tree = Tree(net->nlNumber, true);
    // Without a usable address or a known interface there is nothing to learn. That returns 1, so
    // it isn't counted as a drop.
    if (!tree || len <= 0 || len > kMaxAddr || !pkt->netif)
        return 1;
    const int32_t ifIndex = int32_t(pkt->netif->ifIndex);
    auto* data = static_cast<CAddressMapData*>(tree->FindEntry(pkt->srcAddr, len));
    if (!data) {
        // Tested before CreateEntry, so that a refused frame doesn't leave an address with an
        // empty list in the tree.
        if (Full())
            return 0;
        data = static_cast<CAddressMapData*>(tree->CreateEntry(pkt->srcAddr, len));
        if (!data)
            return 1;
    }
    auto& list = data->m_entries;
    // Finds the entry of this interface or the place where it belongs. Inserting at that place
    // keeps the list ascending by ifIndex, the order GetNextData returns it in.
    auto it = std::lower_bound(list.begin(), list.end(), ifIndex,
                               [](const CAddressMapData::Entry& e, int32_t i) { return e.ifIndex < i; });
    if (it != list.end() && it->ifIndex == ifIndex) {
        // The time moves only when the MAC differs, so a time mark selects real changes and not
        // mere traffic. The interface is already listed, so the counters stay as they are.
        if (memcmp(it->mac, pkt->srcMac, 6) != 0) {
            memcpy(it->mac, pkt->srcMac, 6);
            it->lastChange = pkt->time;
        }
        return 1;
    }
    // A known address seen on a further interface is a new entry too and falls under the same
    // limit.
    if (Full())
        return 0;
    CAddressMapData::Entry e;
    memcpy(e.mac, pkt->srcMac, 6);
    e.lastChange = pkt->time;
    e.ifIndex = ifIndex;
    list.insert(it, e);
    // Both counters move together here, and each removal takes from m_entryCount what it adds to
    // m_deletes. Inserts minus deletes thus gives the current number of entries.
    ++m_inserts;
    ++m_entryCount;
    return 1;
}

void CAddressMapGrp::RemoveEntries(int ifIndex)
{
    uint32_t dropped = 0;
    for (auto& tree : m_trees) {
        // The callback erases the matching entries and reports whether the address has any left;
        // an address may stay because other interfaces have seen it.
        tree->Prune([&](CRadixTreeData* d, const unsigned char*, int) {
            auto& list = static_cast<CAddressMapData*>(d)->m_entries;
            size_t before = list.size();
            list.erase(std::remove_if(list.begin(), list.end(),
                                      [&](const CAddressMapData::Entry& e) { return e.ifIndex == ifIndex; }),
                       list.end());
            dropped += uint32_t(before - list.size());
            return !list.empty();
        });
    }
    // The min keeps the unsigned count from wrapping below zero.
    m_entryCount -= std::min(dropped, m_entryCount);
    m_deletes += dropped;
}

void CAddressMapGrp::PDirChangeProc(int kind, PDIR_ENTRY_T* e, void* user)
{
    if (user && e)
        static_cast<CAddressMapGrp*>(user)->OnPDirChange(kind, e);
}

void CAddressMapGrp::OnPDirChange(int kind, const PDIR_ENTRY_T* e)
{
    // Only two events matter here: the protocol was deleted, or address mapping is now off for it.
    // Any other change leaves its entries in place.
    if (kind != KX_PDIR_DELETED && e->addressMapCfg != KX_PDIR_SUPPORTEDOFF)
        return;
    // Trees exist for network-layer protocols only; those have a network number and -1 as
    // application number.
    if (e->nlNumber < 0 || e->alNumber != -1)
        return;
    CRadixTree* tree = Tree(e->nlNumber, false);
    if (!tree)
        return;
    // The entries go now, and are counted as deleted so the table is not
    // left reading full.
    uint32_t dropped = 0;
    // The entries are counted before Reset discards them. One address can hold several, one for
    // each interface, so the list sizes are summed and not the nodes.
    tree->DoWalk([&](CRadixTreeData* d, const unsigned char*, int) {
        dropped += uint32_t(static_cast<CAddressMapData*>(d)->m_entries.size());
        return true;
    });
    // The tree is emptied but keeps its place in m_trees, because the position is the protocol's
    // network-layer number.
    tree->Reset();
    m_entryCount -= std::min(dropped, m_entryCount);
    m_deletes += dropped;
}

int CAddressMapGrp::GetScalarVar(KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx) const
{
    switch (Column(ctx)) {
    case kInserts:
        KXVarBindSetUInt(vb, KX_ASN_COUNTER32, m_inserts);
        return 1;
    case kDeletes:
        KXVarBindSetUInt(vb, KX_ASN_COUNTER32, m_deletes);
        return 1;
    case kMaxDesired:
        KXVarBindSetInt(vb, KX_ASN_INTEGER, m_maxDesired);
        return 1;
    default:
        return 0;
    }
}

int CAddressMapGrp::SetScalarVar(KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx, KX_SNMPERROR_T*)
{
    if (Column(ctx) != kMaxDesired)
        return 0;
    // Taken at commit; entries over a lowered limit stay.
    if (ctx->phase == KX_PHASE_COMMIT) {
        // The old limit is kept so that the undo phase can bring it back if the set request fails
        // as a whole. Phases other than these two accept the value without changing anything.
        m_maxDesiredBefore = m_maxDesired;
        m_maxDesired = vb->value.v.i;
    } else if (ctx->phase == KX_PHASE_UNDO) {
        m_maxDesired = m_maxDesiredBefore;
    }
    return 1;
}

// Writes the value of one column for an entry that the caller has already chosen. The time mark
// isn't stored in the entry: it is the one from the request, handed back.
void CAddressMapGrp::Answer(KX_VARBIND_T* vb, int column, uint32_t timeMark, const CAddressMapData::Entry& entry,
                            const unsigned char* addr, int addrLen) const
{
    switch (column) {
    case kTimeMark:
        KXVarBindSetUInt(vb, KX_ASN_TIMETICKS, timeMark);
        break;
    case kNetworkAddress:
        KXVarBindSetOctets(vb, KX_ASN_OCTETSTRING, addr, addrLen);
        break;
    case kSource: {
        KX_OBJID_T src;
        // The source is shown as the ifIndex instance of the interface: for interface 3 that is
        // 1.3.6.1.2.1.2.2.1.1.3.
        KXObjidSet(&src, rmon2::kIfIndexPrefix, 10);
        uint32_t n = uint32_t(entry.ifIndex);
        KXObjidAppend(&src, &n, 1);
        KXVarBindSetObjid(vb, &src);
        break;
    }
    case kPhysicalAddress:
        KXVarBindSetOctets(vb, KX_ASN_OCTETSTRING, entry.mac, 6);
        break;
    case kLastChange:
        KXVarBindSetUInt(vb, KX_ASN_TIMETICKS, entry.lastChange);
        break;
    default:
        KXVarBindSetType(vb, KX_ASN_NOSUCHINSTANCE);
        break;
    }
}

// Takes the index apart and looks up exactly one entry. Whatever doesn't fit, from a wrong length
// to an unknown interface, ends in noSuchInstance at the bottom, and the return value is 1 either
// way.
int CAddressMapGrp::GetData(KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx) const
{
    const uint32_t* ids = vb->oid.ids;
    const uint32_t len = vb->oid.len;
    // column, time mark, protocol, address length and octets, 11, ifIndex instance
    const PDIR_ENTRY_T* proto = len > 13 ? KXPDirFindProto(int(ids[12] > INT32_MAX ? 0 : ids[12])) : nullptr;
    // The length must match exactly: 11 for the column OID, 3 for time mark, protocol and address
    // length, the address itself, and 12 for the source with its leading count. A 4-byte address
    // makes 30.
    if (proto && proto->addrLength > 0 && ids[13] == uint32_t(proto->addrLength) &&
        len == uint32_t(proto->addrLength) + 26) {
        const int alen = proto->addrLength;
        const uint32_t* src = ids + 14 + alen;
        unsigned char addr[kMaxAddr];
        bool ok = src[0] == 11 && memcmp(src + 1, rmon2::kIfIndexPrefix, sizeof rmon2::kIfIndexPrefix) == 0;
        for (int i = 0; ok && i < alen; ++i) {
            // A subidentifier above 255 is no address byte. It has to fail here, as the cast would
            // turn 266 into 10 and find a foreign entry.
            ok = ids[14 + i] <= 255;
            addr[i] = (unsigned char)ids[14 + i];
        }
        CRadixTree* tree = ok ? Tree(proto->nlNumber, false) : nullptr;
        auto* data = tree ? static_cast<CAddressMapData*>(tree->FindEntry(addr, alen)) : nullptr;
        if (data) {
            for (const auto& e : data->m_entries) {
                if (uint32_t(e.ifIndex) != src[11])
                    continue;
                // A time mark asks for entries changed at or after it; an older one counts as
                // absent. An interface occurs once in the list, so the search can stop.
                if (e.lastChange < ids[11])
                    break;
                Answer(vb, Column(ctx), ids[11], e, addr, alen);
                return 1;
            }
        }
    }
    KXVarBindSetType(vb, KX_ASN_NOSUCHINSTANCE);
    return 1;
}

// Turns the requested OID into a starting point (protocol, address, interface), then walks the
// trees from there to the first entry that also passes the time mark. The OID may end anywhere or
// hold values that no entry has, so each part is read only as far as it is present.
int CAddressMapGrp::GetNextData(KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx) const
{
    const uint32_t* ids = vb->oid.ids;
    // A request that lies before this column is treated as having no index at all and starts at
    // the first entry with time mark 0.
    const uint32_t len = ctx->before ? 0 : vb->oid.len;
    const uint32_t timeMark = len > 11 ? ids[11] : 0;
    const uint32_t local = len > 12 ? ids[12] : 0;
    const PDIR_ENTRY_T* proto = local > INT32_MAX ? nullptr : KXPDirFindFirstNetProto(int(local));

    // Where the request points inside its protocol: a key and the ifIndex
    // that entries of that key must pass.
    unsigned char key[kMaxAddr] = {};
    // Signed 64 bits hold each 32-bit subidentifier unchanged, and INT64_MAX stands above every
    // interface number.
    int64_t ifStart = 0;
    bool skipProto = false;
    // If the directory gave a different protocol than the one asked for, the rest of the index
    // belongs to another protocol, and the walk starts at the zero key.
    if (proto && uint32_t(proto->localIndex) == local && len > 13) {
        const uint32_t alen = uint32_t(proto->addrLength);
        if (ids[13] > alen) {
            skipProto = true;   // every address of this protocol sorts before
        } else if (ids[13] == alen) {
            uint32_t p = 14;
            bool past = false;
            // An address that breaks off early leaves the remaining key bytes at zero, which is
            // the lowest address with that beginning.
            for (uint32_t i = 0; i < alen; ++i, ++p) {
                if (p >= len)
                    break;
                if (ids[p] > 255) {
                    // after every address with this prefix
                    memset(key + i, 0xff, alen - i);
                    ifStart = INT64_MAX;
                    past = true;
                    break;
                }
                key[i] = (unsigned char)ids[p];
            }
            if (!past && p < len) {
                // the source: 11, then .1.3.6.1.2.1.2.2.1.1.N
                if (ids[p] > 11) {
                    ifStart = INT64_MAX;
                } else if (ids[p] == 11) {
                    int cmp = 0;
                    uint32_t q = p + 1;
                    // Compares the ten prefix numbers until one differs or the request ends. Only
                    // a complete, equal prefix followed by a further number supplies an ifIndex: q
                    // then stands at p + 11. A smaller or shortened prefix leaves ifStart at 0, so
                    // every interface of the address still follows.
                    for (int i = 0; i < 10 && q < len && cmp == 0; ++i, ++q)
                        cmp = ids[q] < rmon2::kIfIndexPrefix[i] ? -1 : ids[q] > rmon2::kIfIndexPrefix[i] ? 1 : 0;
                    if (cmp > 0)
                        ifStart = INT64_MAX;
                    else if (cmp == 0 && q == p + 11 && q < len)
                        ifStart = ids[q];
                }
            }
        }
    }
    if (skipProto && proto)
        proto = KXPDirFindNetProto(proto->nlNumber + 1);

    const int column = Column(ctx);
    while (proto) {
        const int alen = proto->addrLength;
        CRadixTree* tree = alen > 0 && alen <= kMaxAddr ? Tree(proto->nlNumber, false) : nullptr;
        if (tree && tree->GetCount() > 0) {
            unsigned char buf[kMaxAddr];
            // The tree calls move buf on to the address they found, so the walk works on a copy of
            // the key.
            memcpy(buf, key, size_t(alen));
            for (auto* data = static_cast<CAddressMapData*>(tree->FindFirst(buf, alen, true)); data;
                 data = static_cast<CAddressMapData*>(tree->FindNext(buf, alen)), ifStart = 0) {
                for (const auto& e : data->m_entries) {
                    // The interface must be greater than the one in the request, not equal, or the
                    // walk would return the same entry forever.
                    if (e.ifIndex <= ifStart || e.lastChange < timeMark)
                        continue;
                    Answer(vb, column, timeMark, e, buf, alen);
                    KXObjidCopy(&vb->oid, ctx->regOid);
                    uint32_t tail[3 + kMaxAddr + 11];
                    int n = 0;
                    tail[n++] = timeMark;
                    tail[n++] = uint32_t(proto->localIndex);
                    tail[n++] = uint32_t(alen);
                    for (int i = 0; i < alen; ++i)
                        tail[n++] = buf[i];
                    tail[n++] = 11;
                    for (uint32_t p : rmon2::kIfIndexPrefix)
                        tail[n++] = p;
                    tail[n++] = uint32_t(e.ifIndex);
                    KXObjidAppend(&vb->oid, tail, n);
                    return 1;
                }
            }
        }
        proto = KXPDirFindNetProto(proto->nlNumber + 1);
        // The starting point applies only to the protocol it was read for; the following ones
        // begin at their lowest address.
        memset(key, 0, sizeof key);
        ifStart = 0;
    }
    KXVarBindSetType(vb, KX_ASN_ENDOFMIBVIEW);
    return 1;
}
