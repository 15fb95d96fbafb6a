/*
 * Checks the instance part of scalar requests and passes those for object.0 to GetScalarVar or
 * SetScalarVar, whose versions here just return 0. HasInstance is also what the control table uses
 * to check its row names.
 */
#include <pordel/mibgroup.h>

#include <cstring>

CMibGroup::~CMibGroup() = default;

void CMibGroup::SaveState(FILE*) {}

int CMibGroup::GetScalarVar(KX_VARBIND_T*, const KX_QUERY_CONTEXT_T*) const
{
    return 0;
}

int CMibGroup::SetScalarVar(KX_VARBIND_T*, const KX_QUERY_CONTEXT_T*, KX_SNMPERROR_T*)
{
    return 0;
}

int CMibGroup::Column(const KX_QUERY_CONTEXT_T* ctx)
{
    if (!ctx || !ctx->record)
        return 0;
    // userData holds the column number itself, not a pointer to it.
    return (int)(intptr_t)ctx->record->userData;
}

// The match is exact: for an object of 9 sub-identifiers, a count of 1 accepts only names of 10.
// Testing the length first also keeps memcmp within the name.
bool CMibGroup::HasInstance(const KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx, uint32_t count)
{
    if (!vb || !ctx || !ctx->regOid)
        return false;
    const KX_OBJID_T& obj = *ctx->regOid;
    return vb->oid.len == obj.len + count && memcmp(vb->oid.ids, obj.ids, obj.len * sizeof(uint32_t)) == 0;
}

int CMibGroup::GetScalar(KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx) const
{
    if (HasInstance(vb, ctx, 1) && vb->oid.ids[ctx->regOid->len] == 0)
        return GetScalarVar(vb, ctx);
    KXVarBindSetType(vb, KX_ASN_NOSUCHINSTANCE);
    return 1;
}

int CMibGroup::GetNextScalar(KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx) const
{
    // Only a name at or before the bare object has object.0 as its successor; from object.0 itself
    // the walk is over.
    if (ctx && ctx->regOid && (ctx->before || HasInstance(vb, ctx, 0)) && ctx->regOid->len < KX_MAX_OID_LEN) {
        const uint32_t zero = 0;
        KXObjidCopy(&vb->oid, ctx->regOid);
        KXObjidAppend(&vb->oid, &zero, 1);
        return GetScalarVar(vb, ctx);
    }
    KXVarBindSetType(vb, KX_ASN_ENDOFMIBVIEW);
    return 1;
}

int CMibGroup::SetScalar(KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx, KX_SNMPERROR_T* err)
{
    // Only object.0 exists: a SET of object.7 or of the bare object must not
    // change the scalar.
    if (!(HasInstance(vb, ctx, 1) && vb->oid.ids[ctx->regOid->len] == 0)) {
        // (its undo has nothing to restore)
        if (err && ctx && ctx->phase != KX_PHASE_UNDO)
            err->status = KX_ERR_NOCREATION;
        return 1;
    }
    return SetScalarVar(vb, ctx, err);
}
