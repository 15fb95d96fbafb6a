// Helpers shared by the library's sources; not part of the interface.
#ifndef MELIS_INTERNAL_H
#define MELIS_INTERNAL_H

#include <kx/kx.h>

#include <cstring>

namespace melis::detail {

// The type a request's binding carries: the registered record's, else the
// one it arrived with.
inline int RecordType(const KX_QUERY_CONTEXT_T* ctx, const KX_VARBIND_T* vb)
{
    return ctx && ctx->record ? ctx->record->type : vb->value.type;
}

// A password column answers a zero-length string to every read but the
// core's own save-only reads (KX_QUERY_CONTEXT_T::saveRead).
inline void HidePassword(const KX_QUERY_CONTEXT_T* ctx, KX_VARBIND_T* vb)
{
    if (!ctx || !ctx->record || ctx->record->minValue != KX_PASSWORD_MARKER || ctx->saveRead)
        return;
    if (vb->value.type == KX_ASN_OCTETSTRING || vb->value.type == KX_ASN_OPAQUE) {
        if (vb->value.v.os.data && vb->value.v.os.len)
            memset(vb->value.v.os.data, 0, vb->value.v.os.len);
        KXVarBindSetOctets(vb, vb->value.type, "", 0);
    }
}

} // namespace melis::detail

#endif
