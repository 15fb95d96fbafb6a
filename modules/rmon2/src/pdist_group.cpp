/*
 * Counts packets and octets per protocol for each control row and serves both the control and the
 * statistics table. An active row registers for packets on its data source and for directory
 * changes; each packet adds to m_counts under the local index of every layer with a directory
 * entry, and a deleted entry takes its counter along. Reads of the statistics come straight from
 * that map. The group object registers the variables and keeps the configurator that saves the
 * control rows.
 */
#include "pdist_group.h"

#include <varnex/probecap.h>

#include <algorithm>

CProtocolDistGrp* CProtocolDistGrp::m_this = nullptr;

namespace {

// One enum serves both tables: 1 to 6 equal the control table's column numbers, while the
// statistics columns .1 and .2 continue as 7 and 8 so that they cannot be mistaken for control
// columns.
enum { kIndex = 1, kDataSource, kDroppedFrames, kCreateTime, kOwner, kStatus, kPkts, kOctets };

constexpr auto GetProc = rmon2::GetProc<CProtocolDistGrp>;
constexpr auto GetNextProc = rmon2::GetNextProc<CProtocolDistGrp>;
constexpr auto SetProc = rmon2::SetProc<CProtocolDistGrp>;
constexpr auto GetDataProc = rmon2::GetDataProc<CProtocolDistGrp>;
constexpr auto GetNextDataProc = rmon2::GetNextDataProc<CProtocolDistGrp>;

}  // namespace

#define C RMON2_COL
// Control columns use the plain handlers and statistics columns the data handlers; mixing them
// would send a column to the wrong accessor of the row.
KX_MIBVAR_T CProtocolDistGrp::m_vars[] = {
    {(char*)".1.3.6.1.2.1.16.12.1.1.1", KX_ASN_INTEGER, KX_ACCESS_NOT_ACCESSIBLE, 0, 0, 0, 0, GetProc, GetNextProc,
     nullptr, C(kIndex)},
    {(char*)".1.3.6.1.2.1.16.12.1.1.2", KX_ASN_OBJID, KX_ACCESS_READ_CREATE, 0, 0, 0, 0, GetProc, GetNextProc,
     SetProc, C(kDataSource)},
    {(char*)".1.3.6.1.2.1.16.12.1.1.3", KX_ASN_COUNTER32, KX_ACCESS_READ_ONLY, 0, 0, 0, 0, GetProc, GetNextProc,
     nullptr, C(kDroppedFrames)},
    {(char*)".1.3.6.1.2.1.16.12.1.1.4", KX_ASN_TIMETICKS, KX_ACCESS_READ_ONLY, 0, 0, 0, 0, GetProc, GetNextProc,
     nullptr, C(kCreateTime)},
    {(char*)".1.3.6.1.2.1.16.12.1.1.5", KX_ASN_OCTETSTRING, KX_ACCESS_READ_CREATE, 0, 0, 0, 127, GetProc,
     GetNextProc, SetProc, C(kOwner)},
    {(char*)".1.3.6.1.2.1.16.12.1.1.6", KX_ASN_INTEGER, KX_ACCESS_READ_CREATE, 1, 6, 0, 0, GetProc, GetNextProc,
     SetProc, C(kStatus)},
    {(char*)".1.3.6.1.2.1.16.12.2.1.1", KX_ASN_GAUGE32, KX_ACCESS_READ_ONLY, 0, 0, 0, 0, GetDataProc,
     GetNextDataProc, nullptr, C(kPkts)},
    {(char*)".1.3.6.1.2.1.16.12.2.1.2", KX_ASN_GAUGE32, KX_ACCESS_READ_ONLY, 0, 0, 0, 0, GetDataProc,
     GetNextDataProc, nullptr, C(kOctets)},
};
#undef C
const int CProtocolDistGrp::m_varCount = int(sizeof m_vars / sizeof m_vars[0]);

// ---- rows ------------------------------------------------------------------------------------

CProtocolDistRow::CProtocolDistRow(int index) : CCtrlRow(index, CTRLROW_ROWSTATUS) {}

// The registrations hold a raw pointer to this row, so they must end before it is gone.
CProtocolDistRow::~CProtocolDistRow()
{
    Unregister();
}

// Handed to CCtrlGroup as the way to make rows of this type.
CCtrlRow* CProtocolDistRow::New(int index)
{
    return new CProtocolDistRow(index);
}

int CProtocolDistRow::GetCtrlVar(KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx) const
{
    switch (CMibGroup::Column(ctx)) {
    case kIndex:
        return GetBaseCtrlVar(vb, CTRLROW_INDEX);
    case kDataSource:
        return GetBaseCtrlVar(vb, CTRLROW_DATASOURCE);
    case kDroppedFrames:
        return GetBaseCtrlVar(vb, CTRLROW_DROPPEDFRAMES);
    case kCreateTime:
        return GetBaseCtrlVar(vb, CTRLROW_CREATETIME);
    case kOwner:
        return GetBaseCtrlVar(vb, CTRLROW_OWNER);
    case kStatus:
        return GetBaseCtrlVar(vb, CTRLROW_STATUS);
    default:
        return 0;
    }
}

// Returns 1 even on refusal, with the reason in err. RefuseDataSource can stop the binding before
// the base class sees it.
int CProtocolDistRow::SetCtrlVar(KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx, KX_SNMPERROR_T* err)
{
    switch (CMibGroup::Column(ctx)) {
    case kDataSource:
        if (rmon2::RefuseDataSource(vb, ctx, err))
            return 1;
        return SetBaseCtrlVar(vb, ctx, CTRLROW_DATASOURCE, err);
    case kOwner:
        return SetBaseCtrlVar(vb, ctx, CTRLROW_OWNER, err);
    case kStatus:
        return SetBaseCtrlVar(vb, ctx, CTRLROW_STATUS, err);
    default:
        err->status = KX_ERR_GENERR;
        return 1;
    }
}

// An inactive row has size 0, which makes GetNextData end at once.
int CProtocolDistRow::GetTableSize() const
{
    return IsActive() ? KXPDirGetHighestIndex() : 0;
}

// entry is a protocol's local index. A protocol that has not been seen has no instance at all,
// rather than a count of zero.
int CProtocolDistRow::GetDataVar(KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx, intptr_t entry) const
{
    auto it = m_counts.find(int(entry));
    if (it == m_counts.end() || entry < 1 || entry > KXPDirGetHighestIndex()) {
        KXVarBindSetType(vb, KX_ASN_NOSUCHINSTANCE);
        return 1;
    }
    switch (CMibGroup::Column(ctx)) {
    case kPkts:
        KXVarBindSetUInt(vb, KX_ASN_GAUGE32, it->second.pkts);
        return 1;
    case kOctets:
        KXVarBindSetUInt(vb, KX_ASN_GAUGE32, it->second.octets);
        return 1;
    default:
        return 0;
    }
}

// Steps through the map's keys, so with protocols 4 and 90 seen the walk goes from 4 straight to
// 90.
int CProtocolDistRow::GetNextData(KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx) const
{
    const int highest = GetTableSize();
    // The answer adds two sub-identifiers to the column, the row index and the local index, so
    // there must be room for both.
    if (highest <= 0 || !ctx || !ctx->regOid || ctx->regOid->len + 2 > KX_MAX_OID_LEN) {
        KXVarBindSetType(vb, KX_ASN_ENDOFMIBVIEW);
        return 1;
    }
    const uint32_t L = ctx->regOid->len;
    // The local index counts only when the instance names this row.
    int64_t from = 0;
    // For row 3, an instance of .3.5 continues after protocol 5. An instance of .3 alone, or one
    // naming another row, starts from the first protocol.
    if (!ctx->before && vb->oid.len > L + 1 && vb->oid.ids[L] == uint32_t(m_index))
        from = vb->oid.ids[L + 1];
    const int arrival = vb->value.type;
    // A sub-identifier can be as large as 4294967295, which would not fit an int; it is capped at
    // INT32_MAX, beyond which no key lies.
    for (auto it = m_counts.upper_bound(int(std::min<int64_t>(from, INT32_MAX))); it != m_counts.end(); ++it) {
        if (it->first < 1)
            continue;
        if (it->first > highest)
            break;
        // Restores the type the varbind came with, so a noSuchInstance left by a skipped entry
        // does not carry over into the next pass.
        KXVarBindSetType(vb, arrival);
        int rc = GetDataVar(vb, ctx, it->first);
        if (rc != 1)
            return rc;
        if (vb->value.type == KX_ASN_NOSUCHINSTANCE)
            continue;
        uint32_t tail[2] = {uint32_t(m_index), uint32_t(it->first)};
        KXObjidCopy(&vb->oid, ctx->regOid);
        KXObjidAppend(&vb->oid, tail, 2);
        return 1;
    }
    KXVarBindSetType(vb, KX_ASN_ENDOFMIBVIEW);
    return 1;
}

// The whole packet is counted once at each known layer. A 100-octet packet with three known layers
// adds 1 and 100 to three counters, so the sum over protocols exceeds the traffic.
void CProtocolDistRow::ProcessPkt(const KX_PACKET_T* pkt, void*)
{
    // every layer, whatever its entry's status
    for (int i = 0; i < pkt->layerCount; ++i) {
        const PDIR_ENTRY_T* e = rmon2::LayerEntry(pkt, i);
        if (!e)
            continue;
        // The first packet of a protocol creates its counter at zero, which is also what makes the
        // instance visible.
        Counts& c = m_counts[e->localIndex];
        ++c.pkts;
        c.octets += uint32_t(pkt->wireLength);
    }
}

// Module close raises rmon_shutdown before the groups are deleted, so packets that arrive during
// teardown are dropped here.
void CProtocolDistRow::PktProc(const KX_PACKET_T* pkt, void* row)
{
    if (row && !rmon_shutdown)
        static_cast<CProtocolDistRow*>(row)->ProcessPkt(pkt, nullptr);
}

void CProtocolDistRow::PDirChangeProc(int kind, PDIR_ENTRY_T* e, void* row)
{
    if (row && e)
        static_cast<CProtocolDistRow*>(row)->OnPDirChange(kind, e);
}

// Without the erase, a later protocol given the same local index would inherit the old totals.
// Other kinds of change leave the counters alone.
void CProtocolDistRow::OnPDirChange(int kind, const PDIR_ENTRY_T* e)
{
    if (kind == KX_PDIR_DELETED)
        m_counts.erase(e->localIndex);
}

bool CProtocolDistRow::IsReady() const
{
    return DataSourceValid(55);
}

// Unregister comes first so that a repeated activation does not leave a second registration
// behind, which would count each packet twice. The counters are not cleared, so a row that is
// activated again goes on from its old totals.
void CProtocolDistRow::OnActivate()
{
    CCtrlRow::OnActivate();
    Unregister();
    m_reg = rmon2::RegisterRowPackets(this, PktProc, this);
    m_listener = KXPDirRegisterUser(PDirChangeProc, this);
}

// Packets and directory events stop before the base class does its part.
void CProtocolDistRow::OnDeactivate()
{
    Unregister();
    CCtrlRow::OnDeactivate();
}

// Called from activation, deactivation and the destructor. Zeroing the handles keeps a second call
// from releasing an id that is no longer this row's.
void CProtocolDistRow::Unregister()
{
    KXNetifDeregister(m_reg);
    m_reg = 0;
    KXPDirDeregisterUser(m_listener);
    m_listener = 0;
}

// ---- group ------------------------------------------------------------------------------------

CProtocolDistGrp::CProtocolDistGrp() : CCtrlGroup(CProtocolDistRow::New)
{
    m_this = this;
}

// As long as the variables are registered m_this stays valid, so it is cleared last.
CProtocolDistGrp::~CProtocolDistGrp()
{
    delete m_config;
    RmonRemoveProbeCap(rmon2::kCapProtocolDist);
    KXMibModuleDeregister(m_handle);
    m_this = nullptr;
}

// Only a failed registration fails Init. Without a configurator the group still works, but
// SaveState writes nothing.
bool CProtocolDistGrp::Init()
{
    m_handle = KXMibModuleRegister_cpp(nullptr, m_vars, m_varCount, ".1.3.6.1.2.1.16.20.2.2", "protocolDist",
                                       "RMON2 Protocol Distribution Group");
    if (m_handle <= 0)
        return false;
    RmonAddProbeCap(rmon2::kCapProtocolDist);
    // The literals 6 and 5, and the 2 below, match kStatus, kOwner and kDataSource and must change
    // together with them.
    m_config = tessaro::IConfigurator::Create("protocoldist", "RMON2 protocol distribution",
                                              ".1.3.6.1.2.1.16.12.1.1", tessaro::IConfigurator::ROW_STATUS, 6, 5);
    if (m_config) {
        m_config->AddString(2, "datasource", "Data source (interface ID)");
        m_config->AddAlias("datasource", "datasrc");
        m_config->Commit();
    }
    return true;
}

void CProtocolDistGrp::SaveState(FILE* out)
{
    if (m_config && out)
        m_config->Save(out);
}
