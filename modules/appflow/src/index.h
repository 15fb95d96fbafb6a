// Index handling shared by the data tables of a row.
#ifndef APPFLOW_INDEX_H
#define APPFLOW_INDEX_H

#include "appflow.h"

#include <pordel/mibgroup.h>

namespace teappflow {

// Where a data request starts in a row: the parsed key when it names this
// row, else the row's first entry (length 0).
inline int KeyFor(const KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx, int rowIndex, bool history, ConvKey* key)
{
    const uint32_t L = ctx->regOid->len;
    *key = ConvKey();
    if (ctx->before || vb->oid.len <= L + 1 || vb->oid.ids[L] != uint32_t(rowIndex))
        return 0;
    return ParseIndex(&vb->oid, L + 1, history, key);
}

inline void AnswerAt(KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx, int rowIndex)
{
    KXObjidCopy(&vb->oid, ctx->regOid);
    uint32_t idx = uint32_t(rowIndex);
    KXObjidAppend(&vb->oid, &idx, 1);
}

// The request's index sub-identifiers after the row index compared with a
// key's, as unsigned numbers: an address sub-identifier above 255 follows
// every key with the same sub-identifiers before it.
inline int CompareIndex(const ConvKey& k, bool history, const KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx)
{
    KX_OBJID_T built;
    built.len = 0;
    BuildIndex(&built, k, history);
    const uint32_t at = ctx->regOid->len + 1;
    const uint32_t n = vb->oid.len > at ? vb->oid.len - at : 0;
    for (uint32_t i = 0; i < n && i < built.len; ++i)
        if (built.ids[i] != vb->oid.ids[at + i])
            return built.ids[i] < vb->oid.ids[at + i] ? -1 : 1;
    return built.len < n ? -1 : built.len > n ? 1 : 0;
}

// The entry a GET names: none unless its index is the request's exactly.
template <class M>
typename M::const_iterator Exact(const M& m, const ConvKey& key, bool history, const KX_VARBIND_T* vb,
                                 const KX_QUERY_CONTEXT_T* ctx)
{
    auto it = m.find(key);
    return it != m.end() && CompareIndex(it->first, history, vb, ctx) == 0 ? it : m.end();
}

// The first entry after the request. The parsed key (a sub-identifier above
// 255 read as 255) is at or before every entry that follows the request, so
// the search starts there and passes over what does not follow it.
template <class M>
typename M::const_iterator Start(const M& m, const ConvKey& key, int len, bool history, const KX_VARBIND_T* vb,
                                 const KX_QUERY_CONTEXT_T* ctx)
{
    if (len == 0)
        return m.begin();
    auto it = m.lower_bound(key);
    while (it != m.end() && CompareIndex(it->first, history, vb, ctx) <= 0)
        ++it;
    return it;
}

}  // namespace teappflow

#endif
