// CMibGroup: base of the groups of the RMON-style framework. A module keeps
// a static array of variable records whose user data carries the column or
// scalar number; its static callbacks forward each request to a group,
// which answers the group's scalars (object.0) through two hooks.
//
// The answers follow the core's callback contract: 1 when the binding was
// handled (its value filled, or its type set to 0x81 or 0x82), 0 when the
// group does not know the object.
#ifndef PORDEL_MIBGROUP_H
#define PORDEL_MIBGROUP_H

#include <kx/kx.h>

#include <cstdint>
#include <cstdio>

class CMibGroup {
public:
    CMibGroup() = default;
    virtual ~CMibGroup();
    CMibGroup(const CMibGroup&) = delete;
    CMibGroup& operator=(const CMibGroup&) = delete;

    virtual void SaveState(FILE* out);
    // The module's scalar hooks; 0: not handled.
    virtual int GetScalarVar(KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx) const;
    virtual int SetScalarVar(KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx, KX_SNMPERROR_T* err);
    // object.0 only; anything else answers 0x81
    virtual int GetScalar(KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx) const;
    // object.0 when the request lies before the object or names it, else 0x82
    virtual int GetNextScalar(KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx) const;
    // object.0 only (anything else is noCreation), then SetScalarVar
    virtual int SetScalar(KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx, KX_SNMPERROR_T* err);

    // The column or scalar number the request's record carries as user data.
    static int Column(const KX_QUERY_CONTEXT_T* ctx);
    // True when the binding is the registered object followed by exactly
    // the given number of instance sub-identifiers.
    static bool HasInstance(const KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx, uint32_t count);
};

#endif
