// The registry: every registered variable record by its absolute object
// identifier, kept sorted. GET and SET go to the record whose identifier is
// the longest prefix of the requested one; GETNEXT walks the records in
// order from there. Everything here runs under the dispatch lock.
#include "snmp/registry.h"

#include <kx/kx.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

namespace corvel {
namespace {

// Stores variable registrations and answers which record covers an identifier or comes next after
// it. KXMibModuleRegister_cpp builds a complete set of entries before it touches shared state,
// then adds them to g_sorted, and Relink restores the order and the parent links that
// RegistryFindCover and RegistryFirstAfter depend on. Removal, by handle or by address range, goes
// through RemoveRegistration, which parks the entries in g_graveyard while g_depth shows a routing
// call in progress. The two lookup functions take no lock themselves, so their callers must hold
// the dispatch lock.
struct Registration {
    int handle;
    std::string name;
    std::string description;
    std::string group;
    KX_MIBVAR_T* records;
    int count;
    // Plain pointers to the objects held in owned. They stay valid when the unique_ptrs move to
    // the graveyard, because the RegEntry itself does not move.
    std::vector<RegEntry*> entries;
    std::vector<std::unique_ptr<RegEntry>> owned;
};

std::vector<RegEntry*> g_sorted;                     // by oid
std::vector<std::unique_ptr<Registration>> g_regs;   // in registration order
// Entries of removed registrations stay allocated until no routing call is
// on the stack, so a callback that deregisters cannot pull an entry from
// under a walk.
std::vector<std::unique_ptr<RegEntry>> g_graveyard;
int g_depth = 0;
int g_nextHandle = 1;

bool Less(const RegEntry* a, const RegEntry* b)
{
    return OidCompare(a->oid, b->oid) < 0;
}

// Parent links: the longest registered proper prefix of each entry.
void Relink()
{
    std::sort(g_sorted.begin(), g_sorted.end(), Less);
    std::vector<RegEntry*> stack;
    for (RegEntry* e : g_sorted) {
        while (!stack.empty() && !OidIsPrefix(stack.back()->oid, e->oid))
            stack.pop_back();
        e->parent = stack.empty() ? nullptr : stack.back();
        stack.push_back(e);
    }
}

void RemoveRegistration(size_t index)
{
    Registration* r = g_regs[index].get();
    std::vector<RegEntry*> gone = r->entries;
    // Sorted by address, not by identifier, so that the binary search below can test membership
    // while g_sorted is filtered in one pass.
    std::sort(gone.begin(), gone.end());
    g_sorted.erase(std::remove_if(g_sorted.begin(), g_sorted.end(),
                                  [&](RegEntry* e) {
                                      return std::binary_search(gone.begin(), gone.end(), e);
                                  }),
                   g_sorted.end());
    // Ownership must leave the registration before it is erased, or the entries would be freed
    // here even with a walk still using them.
    for (auto& e : r->owned)
        g_graveyard.push_back(std::move(e));
    g_regs.erase(g_regs.begin() + index);
    // Entries that remain may still name a removed entry as their parent, so the links are rebuilt
    // before the graveyard can be cleared.
    Relink();
    if (g_depth == 0)
        g_graveyard.clear();
}

}  // namespace

int OidCompare(const KX_OBJID_T& a, const KX_OBJID_T& b)
{
    uint32_t n = a.len < b.len ? a.len : b.len;
    for (uint32_t i = 0; i < n; ++i) {
        if (a.ids[i] != b.ids[i])
            return a.ids[i] < b.ids[i] ? -1 : 1;
    }
    return a.len == b.len ? 0 : (a.len < b.len ? -1 : 1);
}

// An identifier counts as a prefix of itself, and an empty prefix matches everything.
bool OidIsPrefix(const KX_OBJID_T& prefix, const KX_OBJID_T& oid)
{
    if (prefix.len > oid.len)
        return false;
    return memcmp(prefix.ids, oid.ids, prefix.len * sizeof(uint32_t)) == 0;
}

bool OidParseAppend(const char* text, KX_OBJID_T* oid)
{
    if (!text)
        return false;
    const char* p = text;
    if (*p == '.')
        ++p;
    if (!*p)
        return true;   // empty text adds nothing
    while (*p) {
        if (*p < '0' || *p > '9')
            return false;
        uint64_t v = 0;
        while (*p >= '0' && *p <= '9') {
            v = v * 10 + uint64_t(*p - '0');
            // Checked after each digit, so v cannot overflow its 64 bits: 4294967295 is accepted
            // and 4294967296 refused. Sub-identifiers already appended stay in oid on failure, so
            // callers must discard it.
            if (v > 0xFFFFFFFFu)
                return false;
            ++p;
        }
        if (oid->len >= KX_MAX_OID_LEN)
            return false;
        oid->ids[oid->len++] = uint32_t(v);
        if (*p == '.') {
            ++p;
            if (!*p)
                return false;   // trailing dot
        } else if (*p) {
            return false;
        }
    }
    return true;
}

RoutingScope::RoutingScope()
{
    ++g_depth;
}

RoutingScope::~RoutingScope()
{
    if (--g_depth == 0 && !g_graveyard.empty())
        g_graveyard.clear();
}

RegEntry* RegistryFindCover(const KX_OBJID_T& oid)
{
    auto it = std::upper_bound(g_sorted.begin(), g_sorted.end(), oid,
                               [](const KX_OBJID_T& o, const RegEntry* e) {
                                   return OidCompare(o, e->oid) < 0;
                               });
    if (it == g_sorted.begin())
        return nullptr;
    RegEntry* e = *(it - 1);
    // Every registered prefix of oid is an ancestor of the largest entry at
    // or before it, so the parent chain reaches the longest one.
    while (e && !OidIsPrefix(e->oid, oid))
        e = e->parent;
    return e;
}

RegEntry* RegistryFirstAfter(const KX_OBJID_T& oid)
{
    auto it = std::upper_bound(g_sorted.begin(), g_sorted.end(), oid,
                               [](const KX_OBJID_T& o, const RegEntry* e) {
                                   return OidCompare(o, e->oid) < 0;
                               });
    return it == g_sorted.end() ? nullptr : *it;
}

int RegistryRemoveInRange(uintptr_t lo, uintptr_t hi)
{
    DispatchGuard g(DispatchMutex());
    auto inRange = [&](const void* p) {
        uintptr_t a = reinterpret_cast<uintptr_t>(p);
        return a >= lo && a < hi;
    };
    int removed = 0;
    for (size_t i = 0; i < g_regs.size();) {
        Registration* r = g_regs[i].get();
        // The record array is tested first: if it lies in the range its memory may be gone, and
        // the loop below must not read e->rec. Otherwise a single callback inside the range is
        // enough to drop the registration.
        bool hit = inRange(r->records);
        for (RegEntry* e : r->entries) {
            if (hit)
                break;
            hit = inRange(reinterpret_cast<const void*>(e->rec->get)) ||
                  inRange(reinterpret_cast<const void*>(e->rec->getNext)) ||
                  inRange(reinterpret_cast<const void*>(e->rec->set));
        }
        if (hit) {
            KXLog(2, "Registration \"%s\" was left behind by an unloaded module; removed",
                  r->name.c_str());
            // Destroys r, so the name is logged before this. The next registration slides into
            // position i, which is why i is not advanced.
            RemoveRegistration(i);
            ++removed;
        } else {
            ++i;
        }
    }
    return removed;
}

size_t RegistryCount()
{
    DispatchGuard g(DispatchMutex());
    return g_sorted.size();
}

std::vector<std::pair<std::string, int>> RegistryList()
{
    DispatchGuard g(DispatchMutex());
    std::vector<std::pair<std::string, int>> out;
    for (auto& r : g_regs)
        out.emplace_back(r->name, r->count);
    return out;
}

}  // namespace corvel

using namespace corvel;

// Registers the whole array or nothing and returns a positive handle, or 0 when refused. The texts
// are copied but the records are not: entries point into the caller's array, which must outlive
// the registration.
extern "C" int KXMibModuleRegister_cpp(const char* base, KX_MIBVAR_T* records, int count,
                                       const char* group, const char* name,
                                       const char* description)
{
    const char* label = name ? name : "";
    if (!records || count <= 0 || count > 1000000) {
        KXLog(2, "Registration \"%s\" refused: no records", label);
        return 0;
    }
    KX_OBJID_T baseOid;
    baseOid.len = 0;
    if (base && !OidParseAppend(base, &baseOid)) {
        KXLog(2, "Registration \"%s\" refused: bad base identifier \"%s\"", label, base);
        return 0;
    }

    auto reg = std::make_unique<Registration>();
    reg->name = label;
    reg->description = description ? description : "";
    reg->group = group ? group : "";
    reg->records = records;
    reg->count = count;
    std::vector<std::unique_ptr<RegEntry>> fresh;
    fresh.reserve(count);
    for (int i = 0; i < count; ++i) {
        KX_MIBVAR_T* rec = &records[i];
        auto e = std::make_unique<RegEntry>();
        e->oid = baseOid;
        if (!rec->oid || !OidParseAppend(rec->oid, &e->oid) || e->oid.len == 0) {
            KXLog(2, "Registration \"%s\" refused: bad identifier \"%s\" in record %d", label,
                  rec->oid ? rec->oid : "(null)", i);
            return 0;
        }
        e->rec = rec;
        fresh.push_back(std::move(e));
    }

    DispatchGuard g(DispatchMutex());
    std::vector<RegEntry*> mine;
    for (auto& e : fresh)
        mine.push_back(e.get());
    std::sort(mine.begin(), mine.end(), Less);
    // Sorting brings duplicates within the array together, and the binary search finds those
    // already registered. Only equal identifiers clash; one record may lie beneath another.
    for (size_t i = 0; i < mine.size(); ++i) {
        bool dup = (i > 0 && OidCompare(mine[i - 1]->oid, mine[i]->oid) == 0);
        if (!dup) {
            auto it = std::lower_bound(g_sorted.begin(), g_sorted.end(), mine[i], Less);
            dup = it != g_sorted.end() && OidCompare((*it)->oid, mine[i]->oid) == 0;
        }
        if (dup) {
            // A 32-bit sub-identifier needs at most ten digits and a dot, hence 11 characters for
            // each.
            char text[KX_MAX_OID_LEN * 11 + 2];
            KXObjidSprint(text, sizeof text, &mine[i]->oid);
            KXLog(2, "Registration \"%s\" refused: %s is already registered", label, text);
            return 0;
        }
    }

    // 0 reports a refusal, so handles start at 1, and one still in use is passed over.
    while (g_nextHandle <= 0 ||
           std::any_of(g_regs.begin(), g_regs.end(),
                       [](const auto& r) { return r->handle == g_nextHandle; }))
        g_nextHandle = g_nextHandle <= 0 ? 1 : g_nextHandle + 1;
    reg->handle = g_nextHandle++;
    for (auto& e : fresh) {
        e->handle = reg->handle;
        reg->entries.push_back(e.get());
        g_sorted.push_back(e.get());
        reg->owned.push_back(std::move(e));
    }
    int handle = reg->handle;
    g_regs.push_back(std::move(reg));
    Relink();
    KXLog(5, "Registered \"%s\" (%d objects) as %d", label, count, handle);
    return handle;
}

extern "C" void KXMibModuleDeregister(int handle)
{
    DispatchGuard g(DispatchMutex());
    for (size_t i = 0; i < g_regs.size(); ++i) {
        if (g_regs[i]->handle == handle) {
            RemoveRegistration(i);
            return;
        }
    }
}

// Returns the registrant's own record for the longest registered prefix, not a copy. The lock is
// released on return, so the pointer is good only while that registration stays.
extern "C" KX_MIBVAR_T* KXMibGetReg(const uint32_t* ids, int n)
{
    if (!ids || n <= 0 || n > KX_MAX_OID_LEN)
        return nullptr;
    KX_OBJID_T oid;
    oid.len = uint32_t(n);
    memcpy(oid.ids, ids, size_t(n) * sizeof(uint32_t));
    DispatchGuard g(DispatchMutex());
    RegEntry* e = RegistryFindCover(oid);
    return e ? e->rec : nullptr;
}
