/*
 * Holds helpers for data sources, packet registration and protocol layers that several RMON2
 * groups share. A data source is the OID of an ifIndex instance; it is checked when a manager sets
 * it and turned into an interface number when a row registers for packets. ActivePrefix serves the
 * packet side.
 */
#include "rmon2.h"

#include <cstring>

namespace rmon2 {

const uint32_t kIfIndexPrefix[10] = {1, 3, 6, 1, 2, 1, 2, 2, 1, 1};

// Returns 0 for anything but the ten prefix numbers plus one index that fits an int.
int DataSourceIfIndex(const KX_OBJID_T& source)
{
    if (source.len != 11 || memcmp(source.ids, kIfIndexPrefix, sizeof kIfIndexPrefix) != 0 ||
        source.ids[10] > INT32_MAX)
        return 0;
    return int(source.ids[10]);
}

namespace {

// What a row made while the host had no interface at all names.
bool NoInterface(const KX_OBJID_T& source)
{
    return source.len == 2 && source.ids[0] == 0 && source.ids[1] == 0;
}

}  // namespace

bool RefuseDataSource(const KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx, KX_SNMPERROR_T* err)
{
    if (vb->value.type != KX_ASN_OBJID)
        return false;
    const KX_OBJID_T& v = vb->value.v.oid;
    const int row = vb->oid.len > 0 ? int(vb->oid.ids[vb->oid.len - 1]) : 0;
    if (ctx->phase == KX_PHASE_COMMIT) {
        NoteUnmonitoredDataSource("rmon2", row, &v);
        if (NoInterface(v))
            KXLog(2, "rmon2 row %d: no data source; the row stays notReady until one is set", row);
    }
    // Refusal belongs to the phases before commit, while the request can still fail without having
    // changed anything.
    if (ctx->phase != KX_PHASE_RESERVE && ctx->phase != KX_PHASE_CONSISTENT)
        return false;
    // Such a row is saved so too: at replay it comes back notReady.
    if (DataSourceAccepted(&v) || (!KXMasterBooted() && NoInterface(v)))
        return false;
    err->status = KX_ERR_INCONSISTENTVALUE;
    return true;
}

int RegisterRowPackets(const CCtrlRow* row, KX_PACKET_FN cb, void* user)
{
    const int ifIndex = DataSourceIfIndex(row->GetDataSource());
    if (!KXNetifGetIfInfo(ifIndex))
        return 0;
    KX_NETIF_FILTER_T every{};
    every.count = 0;
    every.mode = 1;
    return KXNetifRegisterFrag(ifIndex, every, cb, user, KX_NETIF_APPLICATION_LAYER);
}

// Counts layers from the outermost until one has no directory entry or a status other than 1.
// Statuses 1, 1, 2, 1 give 2.
int ActivePrefix(const KX_PACKET_T* pkt)
{
    int n = 0;
    while (n < pkt->layerCount) {
        const PDIR_ENTRY_T* e = LayerEntry(pkt, n);
        if (!e || e->status != 1)
            break;
        ++n;
    }
    return n;
}

}  // namespace rmon2
