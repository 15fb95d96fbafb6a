// Helpers shared by the library's sources; not part of the interface.
#ifndef MELIS_INTERNAL_H
#define MELIS_INTERNAL_H

#include <kx/kx.h>

namespace melis::detail {

// The type a request's binding carries: the registered record's, else the
// one it arrived with.
inline int RecordType(const KX_QUERY_CONTEXT_T* ctx, const KX_VARBIND_T* vb)
{
    return ctx && ctx->record ? ctx->record->type : vb->value.type;
}

} // namespace melis::detail

#endif
