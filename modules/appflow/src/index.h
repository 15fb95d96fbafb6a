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

// A lookup that returns the first key at or after a partial key, or the
// first after a complete one.
template <class M> typename M::const_iterator Start(const M& m, const ConvKey& key, int len, int full)
{
    if (len == 0)
        return m.begin();
    return len >= full ? m.upper_bound(key) : m.lower_bound(key);
}

}  // namespace teappflow

#endif
