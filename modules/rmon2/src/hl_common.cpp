/*
 * Supplies what tables with both network-layer and application-layer entries have in common: an
 * array of radix trees indexed by network-layer number, helpers for walking an SNMP index, and a
 * control row that owns such trees. An active row is registered twice, for packets and for
 * protocol directory changes, and both callbacks get the row itself as user pointer. The packet
 * callback comes from the derived table, with Counting and NetworkTree as its checks on the way to
 * a tree. Unregister ends both registrations and runs before the trees are emptied.
 */
#include "hl_common.h"

#include <algorithm>
#include <cstring>

namespace rmon2 {

TreeArray::TreeArray(CRadixTree::Factory factory) : m_factory(std::move(factory))
{
    // The factory is kept in m_factory because Tree makes further trees later; the parameter
    // itself has been moved from by now.
    const int count = std::min(KXPDirGetNlCount(), kMaxTrees);
    for (int i = 0; i < count; ++i)
        m_trees.emplace_back(new CRadixTree(m_factory));
}

CRadixTree* TreeArray::Tree(int nlNumber, bool create)
{
    if (nlNumber < 0 || nlNumber >= kMaxTrees)
        return nullptr;
    // Fills the gap up to the number, so that position and network-layer number stay equal.
    if (size_t(nlNumber) >= m_trees.size()) {
        if (!create)
            return nullptr;
        while (m_trees.size() <= size_t(nlNumber))
            m_trees.emplace_back(new CRadixTree(m_factory));
    }
    return m_trees[size_t(nlNumber)].get();
}

void TreeArray::ResetAll()
{
    for (auto& t : m_trees)
        t->Reset();
}

void TreeArray::Reset(int nlNumber)
{
    if (CRadixTree* t = Tree(nlNumber, false))
        t->Reset();
}

// Orders two index parts as SNMP does, number by number. When one is the beginning of the other,
// the shorter comes first: {4, 10} sorts before {4, 10, 0}.
int CompareIds(const uint32_t* a, int na, const uint32_t* b, int nb)
{
    const int n = std::min(na, nb);
    for (int i = 0; i < n; ++i)
        if (a[i] != b[i])
            return a[i] < b[i] ? -1 : 1;
    return na < nb ? -1 : na > nb ? 1 : 0;
}

void LowerBoundKey(const uint32_t* ids, int count, int addrLen, int segments, unsigned char* key)
{
    memset(key, 0, size_t(addrLen * segments));
    int p = 0;
    for (int s = 0; s < segments; ++s) {
        if (p >= count || ids[p] != uint32_t(addrLen))
            return;
        ++p;
        for (int i = 0; i < addrLen; ++i, ++p) {
            if (p >= count)
                return;
            key[s * addrLen + i] = (unsigned char)std::min<uint32_t>(ids[p], 255);
            if (ids[p] > 255)
                return;
        }
    }
}

WalkStart StartOf(const KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx, int rowIndex)
{
    WalkStart w;
    const uint32_t L = ctx->regOid->len;
    // If the request lies before the column or names a different row, the walk of this row starts
    // from the defaults.
    if (ctx->before || vb->oid.len <= L || vb->oid.ids[L] != uint32_t(rowIndex) ||
        !KXObjidIsPrefix(ctx->regOid, &vb->oid))
        return w;
    if (vb->oid.len > L + 1)
        w.timeMark = vb->oid.ids[L + 1];
    if (vb->oid.len > L + 2) {
        // This points into the request's own OID, so it must be used up before AnswerOid rewrites
        // that OID.
        w.rest = vb->oid.ids + L + 2;
        w.restLen = int(vb->oid.len - L - 2);
    }
    return w;
}

void AnswerOid(KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx, int rowIndex, uint32_t timeMark,
               const uint32_t* tail, int n)
{
    // Overwrites the request's OID before tail is read, so tail must not point into it.
    KXObjidCopy(&vb->oid, ctx->regOid);
    const uint32_t head[2] = {uint32_t(rowIndex), timeMark};
    KXObjidAppend(&vb->oid, head, 2);
    KXObjidAppend(&vb->oid, tail, n);
}

// The caller must have checked that alen numbers are present. On false, out may be partly written.
bool ReadAddr(const uint32_t* ids, int alen, unsigned char* out)
{
    for (int i = 0; i < alen; ++i) {
        if (ids[i] > 255)
            return false;
        out[i] = (unsigned char)ids[i];
    }
    return true;
}

}  // namespace rmon2

// ---- control rows ----------------------------------------------------------------------------------

CHlCtrlRow::CHlCtrlRow(int index, CRadixTree::Factory factory, KX_PACKET_FN pktProc, int32_t nlMax, int32_t alMax)
    : CCtrlRow(index, CTRLROW_ROWSTATUS),
      m_nlMax(nlMax),
      m_alMax(alMax),
      m_nlMaxBefore(nlMax),
      m_alMaxBefore(alMax),
      m_trees(std::move(factory)),
      m_pktProc(pktProc)
{
}

CHlCtrlRow::~CHlCtrlRow()
{
    Unregister();
}

// Zeroing the numbers lets this run again without withdrawing the same registration twice, as when
// the destructor follows a deactivation.
void CHlCtrlRow::Unregister()
{
    KXNetifDeregister(m_reg);
    m_reg = 0;
    KXPDirDeregisterUser(m_listener);
    m_listener = 0;
}

int CHlCtrlRow::GetCtrlVar(KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx) const
{
    auto counter = [vb](uint32_t v) {
        KXVarBindSetUInt(vb, KX_ASN_COUNTER32, v);
        return 1;
    };
    switch (CMibGroup::Column(ctx)) {
    case kIndex:
        return GetBaseCtrlVar(vb, CTRLROW_INDEX);
    case kDataSource:
        return GetBaseCtrlVar(vb, CTRLROW_DATASOURCE);
    case kNlDropped:
        return counter(m_nlDropped);
    case kNlInserts:
        return counter(m_nlInserts);
    case kNlDeletes:
        return counter(m_nlDeletes);
    case kNlMax:
        KXVarBindSetInt(vb, KX_ASN_INTEGER, m_nlMax);
        return 1;
    case kAlDropped:
        return counter(m_alDropped);
    case kAlInserts:
        return counter(m_alInserts);
    case kAlDeletes:
        return counter(m_alDeletes);
    case kAlMax:
        KXVarBindSetInt(vb, KX_ASN_INTEGER, m_alMax);
        return 1;
    case kOwner:
        return GetBaseCtrlVar(vb, CTRLROW_OWNER);
    case kStatus:
        return GetBaseCtrlVar(vb, CTRLROW_STATUS);
    default:
        return 0;
    }
}

int CHlCtrlRow::SetCtrlVar(KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx, KX_SNMPERROR_T* err)
{
    switch (CMibGroup::Column(ctx)) {
    case kDataSource:
        if (rmon2::RefuseDataSource(vb, ctx, err))
            return 1;
        return SetBaseCtrlVar(vb, ctx, CTRLROW_DATASOURCE, err);
    case kNlMax:
        // also while active: a lowered limit only refuses new entries
        rmon2::SetAtCommit(m_nlMax, m_nlMaxBefore, vb, ctx);
        return 1;
    case kAlMax:
        rmon2::SetAtCommit(m_alMax, m_alMaxBefore, vb, ctx);
        return 1;
    case kOwner:
        return SetBaseCtrlVar(vb, ctx, CTRLROW_OWNER, err);
    case kStatus:
        return SetBaseCtrlVar(vb, ctx, CTRLROW_STATUS, err);
    default:
        err->status = KX_ERR_GENERR;
        return 1;
    }
}

bool CHlCtrlRow::IsReady() const
{
    return DataSourceValid(55);
}

void CHlCtrlRow::OnActivate()
{
    CCtrlRow::OnActivate();
    // Drops earlier registrations before their numbers are overwritten, or they would stay behind
    // and count frames twice.
    Unregister();
    m_reg = rmon2::RegisterRowPackets(this, m_pktProc, this);
    m_listener = KXPDirRegisterUser(PDirChangeProc, this);
}

void CHlCtrlRow::OnDeactivate()
{
    // No packet or directory callback may reach the trees while they are emptied, so this comes
    // first. Counters and entry counts return to zero together with the trees, while the
    // configured limits stay.
    Unregister();
    m_nlDropped = m_nlInserts = m_nlDeletes = 0;
    m_alDropped = m_alInserts = m_alDeletes = 0;
    m_nlCount = m_alCount = 0;
    m_trees.ResetAll();
    CCtrlRow::OnDeactivate();
}

// Gives the row when the frame's network protocol is to be counted for it, else null. The member
// pointer selects which directory setting decides, so different tables can share this check.
CHlCtrlRow* CHlCtrlRow::Counting(const KX_PACKET_T* pkt, void* row, int32_t PDIR_ENTRY_T::*setting)
{
    if (rmon_shutdown || !row || pkt->networkLayer < 0 || pkt->networkLayer >= pkt->layerCount)
        return nullptr;
    const PDIR_ENTRY_T* net = rmon2::LayerEntry(pkt, pkt->networkLayer);
    if (!net || net->*setting != KX_PDIR_SUPPORTEDON)
        return nullptr;
    return static_cast<CHlCtrlRow*>(row);
}

CRadixTree* CHlCtrlRow::NetworkTree(const KX_PACKET_T* pkt, int activePrefix)
{
    const int N = pkt->networkLayer;
    // The network layer has to lie inside the active prefix, whose layers all have a directory
    // entry; net is used without a null test.
    if (N < 0 || N >= activePrefix)
        return nullptr;
    const PDIR_ENTRY_T* net = rmon2::LayerEntry(pkt, N);
    const int alen = pkt->addrLength;
    // The address must be as long as the directory says for the protocol, which keeps the keys of
    // one tree equal in length.
    if (alen <= 0 || alen > rmon2::kMaxAddrLen || alen != net->addrLength)
        return nullptr;
    return m_trees.Tree(net->nlNumber, true);
}

void CHlCtrlRow::PDirChangeProc(int kind, PDIR_ENTRY_T* e, void* user)
{
    if (user && e && !rmon_shutdown)
        static_cast<CHlCtrlRow*>(user)->OnPDirChange(kind, e);
}

tessaro::IConfigurator* CHlCtrlRow::CreateConfig(const char* name, const char* help, const char* entryOid)
{
    // kStatus, kOwner and the other tags serve here as column numbers below entryOid, so
    // renumbering them would break the saved configuration. The result is null if the configurator
    // can't be created.
    tessaro::IConfigurator* config =
        tessaro::IConfigurator::Create(name, help, entryOid, tessaro::IConfigurator::ROW_STATUS, kStatus, kOwner);
    if (config) {
        config->AddString(kDataSource, "datasource", "Data source (interface ID)");
        config->AddAlias("datasource", "datasrc");
        config->AddInteger(kNlMax, "nlmax", "Maximum entries for NL table");
        config->AddInteger(kAlMax, "almax", "Maximum entries for AL table");
        config->Commit();
    }
    return config;
}
