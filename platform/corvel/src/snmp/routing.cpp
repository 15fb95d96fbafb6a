// Request routing over the registry: GET, GETNEXT and the phases of a whole
// SET request, shared by the SNMP server and the internal KXMib* calls.
#include "snmp/registry.h"

#include <kx/kx.h>

#include <atomic>
#include <cstring>
#include <vector>

namespace corvel {
namespace {

// Carries requests from the SNMP server and from the KXMib* calls to the callbacks of registered
// records. RouteGet and RouteGetNext find a record, preset the binding's type, run one callback
// and check what it left in the binding. RouteSet checks the whole request, saves the old values,
// then runs reserve, consistent and commit across the bindings, undoing in reverse on failure. All
// three hold the dispatch lock and a RoutingScope, so entries stay allocated if a callback
// deregisters them. The KXMib* calls take the same lock around them, so it must be one a thread
// can take again.
std::atomic<uint64_t> g_requestId{0};

bool Readable(const KX_MIBVAR_T* rec)
{
    return rec->access >= KX_ACCESS_READ_ONLY;
}

bool IsException(int type)
{
    return type == KX_ASN_NOSUCHOBJECT || type == KX_ASN_NOSUCHINSTANCE ||
           type == KX_ASN_ENDOFMIBVIEW;
}

// regOid and record point into the live entry and its registration, so a callback must not keep
// them after it returns.
KX_QUERY_CONTEXT_T MakeContext(const RequestInfo& ri, RegEntry* e, int before,
                               KX_SETPHASE_T phase)
{
    KX_QUERY_CONTEXT_T ctx;
    ctx.requestId = ri.requestId;
    ctx.requestTime = ri.requestTime;
    ctx.regOid = &e->oid;
    ctx.record = e->rec;
    ctx.before = before;
    ctx.phase = phase;
    ctx.removePermission = ri.removePermission;
    ctx.securityName = ri.securityName ? ri.securityName : "";
    ctx.securityModel = ri.securityModel;
    ctx.saveRead = ri.saveRead ? 1 : 0;
    return ctx;
}

// Callbacks get the binding itself and may change its name; this puts the requested one back.
void RestoreOid(KX_VARBIND_T* vb, const KX_OBJID_T& oid)
{
    if (vb->oid.len != oid.len || memcmp(vb->oid.ids, oid.ids, oid.len * sizeof(uint32_t)) != 0) {
        vb->oid.len = oid.len;
        memcpy(vb->oid.ids, oid.ids, oid.len * sizeof(uint32_t));
    }
}

bool IsUnsignedType(int t)
{
    return t == KX_ASN_COUNTER32 || t == KX_ASN_GAUGE32 || t == KX_ASN_TIMETICKS;
}

// Type, length and range of a SET value against its record.
int CheckValue(const KX_MIBVAR_T* rec, KX_VARBIND_T* vb)
{
    int t = vb->value.type;
    if (t != rec->type) {
        // BITS travel as OCTET STRING on the wire.
        if (rec->type == KX_ASN_BITSTRING && t == KX_ASN_OCTETSTRING)
            vb->value.type = KX_ASN_BITSTRING;
        else
            return KX_ERR_WRONGTYPE;
    }
    switch (rec->type) {
    case KX_ASN_OCTETSTRING:
    case KX_ASN_BITSTRING:
    case KX_ASN_OPAQUE: {
        uint32_t len = vb->value.v.os.len;
        // Both limits 0 means no limit. A maximum of 0 with a nonzero minimum checks the lower end
        // only: a minimum of 8 refuses 7 bytes and accepts 500.
        if (rec->minLength == 0 && rec->maxLength == 0)
            break;
        if (len < rec->minLength || (rec->maxLength != 0 && len > rec->maxLength))
            return KX_ERR_WRONGLENGTH;
        break;
    }
    case KX_ASN_INTEGER:
        if (rec->minValue == 0 && rec->maxValue == 0)
            break;
        if (vb->value.v.i < rec->minValue || vb->value.v.i > rec->maxValue)
            return KX_ERR_WRONGVALUE;
        break;
    default:
        // Limits are compared as unsigned, so a gauge above 2147483647 is not mistaken for a
        // negative number.
        if (IsUnsignedType(rec->type) && !(rec->minValue == 0 && rec->maxValue == 0)) {
            uint32_t v = vb->value.v.u;
            if (v < uint32_t(rec->minValue) || v > uint32_t(rec->maxValue))
                return KX_ERR_WRONGVALUE;
        }
        break;
    }
    return KX_ERR_NOERROR;
}

bool ValidStatus(int s)
{
    // A callback may put any number in its error status. What falls outside this range is reported
    // as KX_ERR_GENERR.
    return s >= KX_ERR_TOOBIG && s <= KX_ERR_INCONSISTENTNAME;
}

}  // namespace

uint64_t NextRequestId()
{
    return ++g_requestId;
}

RequestInfo InternalRequest()
{
    RequestInfo ri;
    ri.requestId = NextRequestId();
    ri.requestTime = KXGetSysUpTime();
    ri.removePermission = KX_REMOVE_PERMITTED;
    ri.securityName = "";
    ri.securityModel = 0;
    // Work done on behalf of a requester keeps that requester's limits: RouteSet checks
    // ri.authority for each binding. The name is borrowed from the authority's first principal, so
    // ri must not outlive it.
    if (const Authority* a = EnforcedAuthority()) {
        ri.authority = a;
        const Principal& p = a->front();
        ri.securityModel = p.model == Principal::Nobody ? 0 : p.model;
        ri.securityName = p.name.c_str();
    }
    return ri;
}

void RouteGet(KX_VARBIND_T* vb, const RequestInfo& ri)
{
    DispatchGuard g(DispatchMutex());
    RoutingScope scope;
    RegEntry* e = RegistryFindCover(vb->oid);
    if (!e || !Readable(e->rec) || !e->rec->get) {
        KXVarBindSetType(vb, KX_ASN_NOSUCHOBJECT);
        return;
    }
    KX_OBJID_T asked = vb->oid;
    // The type is set from the record before the callback runs, so a callback need only fill in
    // the value.
    KXVarBindSetType(vb, e->rec->type);
    KX_QUERY_CONTEXT_T ctx = MakeContext(ri, e, 0, KX_PHASE_NONE);
    int rc = e->rec->get(vb, &ctx);
    RestoreOid(vb, asked);
    if (!rc || vb->value.type == KX_ASN_ENDOFMIBVIEW)
        KXVarBindSetType(vb, KX_ASN_NOSUCHOBJECT);
}

bool RouteGetNext(KX_VARBIND_T* vb, const RequestInfo& ri)
{
    DispatchGuard g(DispatchMutex());
    RoutingScope scope;
    const KX_OBJID_T asked = vb->oid;
    RegEntry* e = RegistryFindCover(asked);
    int before = 0;
    // before tells the callback where the request lies: 0 when it falls inside this object, 1 when
    // it sorts ahead of it and the first instance is wanted.
    if (!e) {
        e = RegistryFirstAfter(asked);
        before = 1;
    }
    while (e) {
        KX_MIBVAR_T* rec = e->rec;
        if (Readable(rec) && rec->getNext) {
            RestoreOid(vb, asked);
            KXVarBindSetType(vb, rec->type);
            KX_QUERY_CONTEXT_T ctx = MakeContext(ri, e, before, KX_PHASE_NONE);
            int rc = rec->getNext(vb, &ctx);
            // Only an instance inside this object and past the request
            // counts: anything else would make a manager's walk loop.
            if (rc && !IsException(vb->value.type) && OidIsPrefix(e->oid, vb->oid) &&
                OidCompare(vb->oid, asked) > 0)
                return true;
        }
        // Moves on from the entry just tried, or from the request if the covering entry gave
        // nothing. It searches by identifier rather than by position, because a callback may have
        // changed g_sorted; e can still be read thanks to the RoutingScope.
        const KX_OBJID_T& from = before ? e->oid : asked;
        e = RegistryFirstAfter(OidCompare(from, asked) > 0 ? from : asked);
        before = 1;
    }
    RestoreOid(vb, asked);
    KXVarBindSetType(vb, KX_ASN_ENDOFMIBVIEW);
    return false;
}

int RouteSet(KX_VARBIND_T* vbs, int count, const RequestInfo& ri, int* errIndex)
{
    DispatchGuard g(DispatchMutex());
    RoutingScope scope;
    *errIndex = 0;
    if (count <= 0)
        return KX_ERR_NOERROR;

    // Every binding is checked before any callback runs.
    std::vector<RegEntry*> entries(count);
    for (int i = 0; i < count; ++i) {
        // Comes before the lookup, so a requester without rights gets noAccess whether or not the
        // object exists.
        if (ri.authority && !AuthorityAllows(*ri.authority, vbs[i].oid)) {
            char oid[1408];
            KXObjidSprintf(oid, &vbs[i].oid);
            KXLog(2, "SET of %s refused: beyond the rights of %s, on whose behalf it runs", oid,
                  AuthorityDescribe(*ri.authority).c_str());
            *errIndex = i + 1;
            return KX_ERR_NOACCESS;
        }
        RegEntry* e = RegistryFindCover(vbs[i].oid);
        int status = KX_ERR_NOERROR;
        if (!e || !e->rec->set || (e->rec->access != KX_ACCESS_READ_WRITE &&
                                   e->rec->access != KX_ACCESS_READ_CREATE))
            status = KX_ERR_NOTWRITABLE;
        else
            status = CheckValue(e->rec, &vbs[i]);
        if (status != KX_ERR_NOERROR) {
            *errIndex = i + 1;
            return status;
        }
        // Kept so that the later phases reach the same records even if a callback changes the
        // registry.
        entries[i] = e;
    }

    // Old values for undo; 0x81 where the instance does not exist yet.
    std::vector<KX_VARBIND_T> old(count);
    for (int i = 0; i < count; ++i) {
        KX_VARBIND_T* o = &old[i];
        KXVarBindInit(o);
        o->oid = vbs[i].oid;
        KX_MIBVAR_T* rec = entries[i]->rec;
        int rc = 0;
        if (rec->get) {
            KXVarBindSetType(o, rec->type);
            // Undo must put a password back as it was, not as GET shows it.
            RequestInfo saved = ri;
            saved.saveRead = true;
            KX_QUERY_CONTEXT_T ctx = MakeContext(saved, entries[i], 0, KX_PHASE_NONE);
            rc = rec->get(o, &ctx);
            // The old value must carry the requested name, since undo receives this binding in
            // place of the request's.
            RestoreOid(o, vbs[i].oid);
        }
        if (!rc || IsException(o->value.type))
            KXVarBindSetType(o, KX_ASN_NOSUCHINSTANCE);
    }

    // Runs one set callback and turns its two ways of failing into one status. An error status
    // counts even if the callback returned success; a plain 0 return gets the default status of
    // its phase.
    auto call = [&](int i, KX_VARBIND_T* vb, KX_SETPHASE_T phase, int* status) {
        KX_SNMPERROR_T err{KX_ERR_NOERROR, i + 1};
        KX_QUERY_CONTEXT_T ctx = MakeContext(ri, entries[i], 0, phase);
        int rc = entries[i]->rec->set(vb, &ctx, &err);
        if (err.status != KX_ERR_NOERROR) {
            *status = ValidStatus(err.status) ? err.status : KX_ERR_GENERR;
            return false;
        }
        if (!rc) {
            *status = phase == KX_PHASE_RESERVE  ? KX_ERR_NOTWRITABLE
                      : phase == KX_PHASE_COMMIT ? KX_ERR_COMMITFAILED
                                                 : KX_ERR_GENERR;
            return false;
        }
        return true;
    };

    int status = KX_ERR_NOERROR;
    int failedAt = -1;
    int reserved = 0;
    KX_SETPHASE_T failedPhase = KX_PHASE_NONE;
    // A phase starts only when the one before it succeeded for every binding, so nothing is
    // committed until the whole request has been reserved and found consistent.
    for (KX_SETPHASE_T phase : {KX_PHASE_RESERVE, KX_PHASE_CONSISTENT, KX_PHASE_COMMIT}) {
        for (int i = 0; i < count; ++i) {
            if (phase == KX_PHASE_RESERVE)
                reserved = i + 1;   // its reserve runs, so it is undone on failure
            if (!call(i, &vbs[i], phase, &status)) {
                failedAt = i;
                failedPhase = phase;
                break;
            }
        }
        if (failedAt >= 0)
            break;
    }

    if (failedAt >= 0) {
        bool undoFailed = false;
        // Goes backwards over the bindings whose reserve ran. If the second of three fails its
        // reserve, reserved is 2, so undo runs for the second and then the first, and the third is
        // left alone. After a failed commit all of them are undone, committed or not.
        for (int i = reserved - 1; i >= 0; --i) {
            int undoStatus = 0;
            // The binding whose reserve failed is offered undo too, so a
            // module can drop what it half-made; having nothing to undo
            // there is not a failure.
            bool ownFailedReserve = failedPhase == KX_PHASE_RESERVE && i == failedAt;
            if (!call(i, &old[i], KX_PHASE_UNDO, &undoStatus) && !ownFailedReserve)
                undoFailed = true;
        }
        if (undoFailed)
            KXLog(3, "SET request %llu: undo failed after error %d at binding %d",
                  (unsigned long long)ri.requestId, status, failedAt + 1);
        // Replaces whatever status the commit callback chose: commitFailed tells the manager that
        // everything was undone, undoFailed that it may not have been.
        if (failedPhase == KX_PHASE_COMMIT)
            status = undoFailed ? KX_ERR_UNDOFAILED : KX_ERR_COMMITFAILED;
        *errIndex = failedAt + 1;
    }
    for (auto& o : old)
        KXVarBindFree(&o);
    return status;
}

}  // namespace corvel

using namespace corvel;

extern "C" int KXMibGet(KX_VARBIND_T* vb)
{
    if (!vb)
        return 0;
    // Held across both routing and the building of the request, whose security name may be
    // borrowed from the authority in force.
    DispatchGuard g(DispatchMutex());
    RouteGet(vb, InternalRequest());
    int t = vb->value.type;
    return (t == KX_ASN_NOSUCHOBJECT || t == KX_ASN_NOSUCHINSTANCE || t == KX_ASN_ENDOFMIBVIEW)
               ? 0
               : 1;
}

extern "C" int KXMibGetNext(KX_VARBIND_T* vb)
{
    if (!vb)
        return 0;
    DispatchGuard g(DispatchMutex());
    return RouteGetNext(vb, InternalRequest()) ? 1 : 0;
}

extern "C" int KXMibSet(KX_VARBIND_T* vb, KX_SNMPERROR_T* err)
{
    if (!vb) {
        if (err) {
            err->status = KX_ERR_GENERR;
            err->index = 1;
        }
        return KX_ERR_GENERR;
    }
    DispatchGuard g(DispatchMutex());
    int index = 0;
    int status = RouteSet(vb, 1, InternalRequest(), &index);
    if (err) {
        err->status = status;
        // The index counts from 1 and is 0 on success.
        err->index = status ? index : 0;
    }
    return status;
}
