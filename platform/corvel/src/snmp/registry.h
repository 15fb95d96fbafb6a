// Registry internals shared by registration and routing.
#ifndef CORVEL_REGISTRY_H
#define CORVEL_REGISTRY_H

#include "agent/engine.h"

namespace corvel {

struct RegEntry {
    KX_OBJID_T oid;          // absolute identifier of the record
    KX_MIBVAR_T* rec;
    int handle;
    RegEntry* parent;        // longest registered proper prefix, or null
};

int OidCompare(const KX_OBJID_T& a, const KX_OBJID_T& b);
bool OidIsPrefix(const KX_OBJID_T& prefix, const KX_OBJID_T& oid);
// Appends the sub-identifiers of a dotted text (leading dot optional; ""
// adds nothing). false on any malformed text or when too long.
bool OidParseAppend(const char* text, KX_OBJID_T* oid);

// Held by every routing call (dispatch lock held): entries removed while one
// is active stay allocated until the outermost scope ends.
struct RoutingScope {
    RoutingScope();
    ~RoutingScope();
    RoutingScope(const RoutingScope&) = delete;
    RoutingScope& operator=(const RoutingScope&) = delete;
};

// the entry whose identifier is the longest prefix of oid, or null
RegEntry* RegistryFindCover(const KX_OBJID_T& oid);
// the first entry whose identifier sorts after oid, or null
RegEntry* RegistryFirstAfter(const KX_OBJID_T& oid);

}  // namespace corvel

#endif
