/*
 * Keeps three tables, each behind its own mutex: security name to group, group to access entry,
 * and view name to subtree families. ResolveView chains the first two: model and name give a
 * group, the group's best entry is selected, and that entry names a view. Check and NextIncluded
 * then test object identifiers against the view's families. Locks are taken per call, so a
 * decision that spans tables can see an edit made between its steps.
 */
#include <wexel/vacm.h>

namespace vacm {

namespace {
// Models 1 to 3 index m_maps[0] to m_maps[2], so this must pass before any use of model - 1. Model
// 0, which access entries accept, is refused here.
bool ModelOk(int model)
{
    return model >= 1 && model <= 3;
}
}  // namespace

// ---- security-to-group ------------------------------------------------------------

void SecurityGroup::GetData(SecurityMap** m1, SecurityMap** m2, SecurityMap** m3)
{
    std::lock_guard<std::mutex> g(m_mutex);
    // A null argument skips that model, so a caller can fetch the map of model 3 alone.
    if (m1)
        *m1 = &m_maps[0];
    if (m2)
        *m2 = &m_maps[1];
    if (m3)
        *m3 = &m_maps[2];
}

bool SecurityGroup::GroupName(std::string& group, int model, const std::string& securityName) const
{
    if (!ModelOk(model))
        return false;
    std::lock_guard<std::mutex> g(m_mutex);
    auto it = m_maps[model - 1].find(securityName);
    if (it == m_maps[model - 1].end())
        return false;
    group = it->second;
    return true;
}

// A name has one group per model, so adding it with another group replaces the old one and returns
// true. Adding the same group again returns false and keeps the earlier storage type.
bool SecurityGroup::AddTuple(const std::string& group, const std::string& securityName, int model,
                             int storage)
{
    if (!ModelOk(model) || group.empty() || securityName.empty())
        return false;
    std::lock_guard<std::mutex> g(m_mutex);
    // The lookup creates an empty slot for a new name. Since an empty group was refused above, a
    // new slot always differs from group and gets filled.
    std::string& slot = m_maps[model - 1][securityName];
    if (slot == group)
        return false;
    slot = group;
    m_storage[{model, securityName}] = storage;
    return true;
}

bool SecurityGroup::RemoveTuple(const std::string& group, const std::string& securityName, int model)
{
    if (!ModelOk(model))
        return false;
    std::lock_guard<std::mutex> g(m_mutex);
    auto it = m_maps[model - 1].find(securityName);
    // The group has to match as well, so a caller with an outdated group cannot remove a mapping
    // that has since moved.
    if (it == m_maps[model - 1].end() || it->second != group)
        return false;
    m_maps[model - 1].erase(it);
    m_storage.erase({model, securityName});
    return true;
}

// An unknown pair reads as nonvolatile. The model is part of the key here, not an index, so it
// needs no range check.
int SecurityGroup::StorageType(int model, const std::string& securityName) const
{
    std::lock_guard<std::mutex> g(m_mutex);
    auto it = m_storage.find({model, securityName});
    return it == m_storage.end() ? VACM_STORAGE_NONVOLATILE : it->second;
}

// ---- access entries ------------------------------------------------------------------

void AccessGroup::AllEntries(std::list<AccessEntry*>& out)
{
    std::lock_guard<std::mutex> g(m_mutex);
    // The table keeps ownership: a pointer in out is good only until RemoveEntry drops its entry.
    out.clear();
    for (auto& [key, e] : m_entries)
        out.push_back(e.get());
}

// Matches the four key fields exactly; model 0 and prefixes get no special treatment, unlike in
// Select.
AccessEntry* AccessGroup::Find(const std::string& group, const std::string& prefix, int model, int level)
{
    std::lock_guard<std::mutex> g(m_mutex);
    auto it = m_entries.find(Key{group, prefix, model, level});
    return it == m_entries.end() ? nullptr : it->second.get();
}

bool AccessGroup::AddEntry(const std::string& group, const std::string& prefix, int model, int level,
                           VACM_CONTEXT_MATCH_T match, const std::string& readView,
                           const std::string& writeView, const std::string& notifyView, int storage)
{
    // The prefix may be empty but the group may not. Model 0 is allowed and matches requests of
    // any model in Select.
    if (group.empty() || group.size() > 32 || prefix.size() > 32 || model < 0 || model > 3 ||
        level < VACM_NOAUTH || level > VACM_AUTHPRIV ||
        (match != VACM_CONTEXT_EXACT && match != VACM_CONTEXT_PREFIX))
        return false;
    std::lock_guard<std::mutex> g(m_mutex);
    Key key{group, prefix, model, level};
    // An existing key is never overwritten; to change an entry through this call, remove it first.
    if (m_entries.count(key))
        return false;
    auto e = std::make_unique<AccessEntry>();
    e->groupName = group;
    e->contextPrefix = prefix;
    e->securityModel = model;
    e->securityLevel = level;
    e->contextMatch = match;
    e->readView = readView;
    e->writeView = writeView;
    e->notifyView = notifyView;
    e->storageType = storage;
    m_entries.emplace(std::move(key), std::move(e));
    return true;
}

bool AccessGroup::RemoveEntry(const std::string& group, const std::string& prefix, int model, int level)
{
    std::lock_guard<std::mutex> g(m_mutex);
    return m_entries.erase(Key{group, prefix, model, level}) > 0;
}

// Filters the group's entries by model, level and context, keeps the best of those left, and
// copies it to out while the lock is held, so the caller needs no pointer into the table. On
// false, out is untouched.
bool AccessGroup::Select(const std::string& group, const std::string& context, int model, int level,
                         AccessEntry* out) const
{
    std::lock_guard<std::mutex> g(m_mutex);
    const AccessEntry* best = nullptr;
    // True when a beats b. A later test counts only if the earlier ones tie: for a model 3
    // request, a model 3 entry at level 1 beats a model 0 entry at level 3.
    auto better = [&](const AccessEntry* a, const AccessEntry* b) {
        // RFC 3415 4.4 step 3: own model over "any", exact context over a
        // prefix, longer prefix, then higher level.
        bool am = a->securityModel == model, bm = b->securityModel == model;
        if (am != bm)
            return am;
        bool ax = a->contextPrefix == context, bx = b->contextPrefix == context;
        if (ax != bx)
            return ax;
        if (a->contextPrefix.size() != b->contextPrefix.size())
            return a->contextPrefix.size() > b->contextPrefix.size();
        return a->securityLevel > b->securityLevel;
    };
    // Keys sort by group first and no stored model is below 0, so this bound lands on the group's
    // first entry.
    for (auto it = m_entries.lower_bound(Key{group, std::string(), -1, -1});
         it != m_entries.end() && std::get<0>(it->first) == group; ++it) {
        const AccessEntry* e = it->second.get();
        if (e->securityModel != 0 && e->securityModel != model)
            continue;
        // An entry's level is a minimum: one at level 3 is skipped for a request at level 2.
        if (e->securityLevel > level)
            continue;
        // In prefix mode an empty prefix fits every context, while a context shorter than the
        // prefix never fits: "ab" fails against "abc".
        bool contextFits = e->contextMatch == VACM_CONTEXT_EXACT
                               ? e->contextPrefix == context
                               : context.compare(0, e->contextPrefix.size(), e->contextPrefix) == 0;
        if (!contextFits)
            continue;
        if (!best || better(e, best))
            best = e;
    }
    if (!best)
        return false;
    *out = *best;
    return true;
}

// ---- view families -----------------------------------------------------------------------

bool MibViewGroup::AllEntries(std::list<MibViewEntry*>& out)
{
    std::lock_guard<std::mutex> g(m_mutex);
    out.clear();
    for (auto& [key, e] : m_entries)
        out.push_back(e.get());
    return true;
}

MibViewEntry* MibViewGroup::Find(const std::string& view, const snmp::ObjectId& subtree)
{
    std::lock_guard<std::mutex> g(m_mutex);
    auto it = m_entries.find(Key{view, subtree});
    return it == m_entries.end() ? nullptr : it->second.get();
}

bool MibViewGroup::AddView(const std::string& view, const snmp::ObjectId& subtree,
                           const snmp::ObjectId& mask, VACM_VIEW_TYPE_T type, int storage)
{
    // An empty mask is accepted and makes every arc of the subtree count. An empty subtree is
    // accepted too and covers every identifier.
    if (view.empty() || view.size() > 32 || subtree.Length() > 128 || mask.Length() > 128 ||
        (type != VACM_VIEW_INCLUDED && type != VACM_VIEW_EXCLUDED))
        return false;
    std::lock_guard<std::mutex> g(m_mutex);
    Key key{view, subtree};
    if (m_entries.count(key))
        return false;
    auto e = std::make_unique<MibViewEntry>();
    e->viewName = view;
    e->subtree = subtree;
    e->mask = mask;
    e->type = type;
    e->storageType = storage;
    m_entries.emplace(std::move(key), std::move(e));
    return true;
}

bool MibViewGroup::RemoveView(const std::string& view, const snmp::ObjectId& subtree)
{
    std::lock_guard<std::mutex> g(m_mutex);
    return m_entries.erase(Key{view, subtree}) > 0;
}

void MibViewGroup::GetMaskStr(const snmp::ObjectId& mask, std::string& out)
{
    out.clear();
    for (size_t i = 0; i < mask.Length(); ++i)
        out += mask[i] == 1 ? '1' : '0';
}

namespace {
// A family covers oid when oid is at least as long as the subtree and every
// position the mask marks (positions past the mask are marked) matches.
bool Covers(const MibViewEntry& e, const uint32_t* oid, size_t n)
{
    size_t len = e.subtree.Length();
    if (n < len)
        return false;
    for (size_t i = 0; i < len; ++i) {
        // For subtree .1.3.6 with mask 1.0, the second arc is free and the third, past the mask,
        // must match: .1.9.6.4 is covered, .1.9.7 is not.
        bool must = i >= e.mask.Length() || e.mask[i] == 1;
        if (must && e.subtree[i] != oid[i])
            return false;
    }
    return true;
}

// The first identifier after every identifier that starts with subtree;
// false when there is none (the empty subtree, or only 4294967295 arcs).
bool SubtreeEnd(const snmp::ObjectId& subtree, snmp::ObjectId* end)
{
    *end = subtree;
    // Drops trailing arcs that cannot grow and raises the last one that can: .1.3.5 gives .1.3.6,
    // and .1.3.4294967295 gives .1.4.
    for (size_t len = subtree.Length(); len > 0; --len) {
        if (subtree[len - 1] != UINT32_MAX) {
            end->Resize(len);
            end->Ids()[len - 1] = subtree[len - 1] + 1;
            return true;
        }
    }
    return false;
}

bool HasWildcard(const MibViewEntry& e)
{
    // Mask arcs beyond the subtree are ignored, as Covers never reads them.
    for (size_t i = 0; i < e.mask.Length() && i < e.subtree.Length(); ++i)
        if (e.mask[i] != 1)
            return true;
    return false;
}
}  // namespace

// The longest covering family decides. A view without families gives VIEW_NO_SUCH_VIEW, but one
// whose families all miss oid gives VIEW_NOT_IN_VIEW.
ViewCheck MibViewGroup::Check(const std::string& view, const uint32_t* oid, size_t n) const
{
    std::lock_guard<std::mutex> g(m_mutex);
    const MibViewEntry* best = nullptr;
    bool any = false;
    for (auto it = m_entries.lower_bound(Key{view, snmp::ObjectId()});
         it != m_entries.end() && it->first.first == view; ++it) {
        any = true;
        const MibViewEntry& e = *it->second;
        if (!Covers(e, oid, n))
            continue;
        // Two covering families of equal length need a mask: .1.3.5 with mask 1.1.0 and .1.3.7
        // both cover .1.3.7.1, and the greater subtree, .1.3.7, wins.
        if (!best || e.subtree.Length() > best->subtree.Length() ||
            (e.subtree.Length() == best->subtree.Length() && best->subtree < e.subtree))
            best = &e;
    }
    if (!any)
        return VIEW_NO_SUCH_VIEW;
    return best && best->type == VACM_VIEW_INCLUDED ? VIEW_INCLUDED : VIEW_NOT_IN_VIEW;
}

// Finds where a walk standing outside the view can resume. start is written only for NEXT_AT and
// is a place to look from, not a promise: after excluded .1.2 it may give .1.3, which another
// family can exclude, so it still has to pass Check.
NextStart MibViewGroup::NextIncluded(const std::string& view, const uint32_t* oid, size_t n,
                                     snmp::ObjectId* start) const
{
    std::lock_guard<std::mutex> g(m_mutex);
    const MibViewEntry* decider = nullptr;   // the family Check decides oid by
    const MibViewEntry* next = nullptr;      // the first included subtree after oid
    for (auto it = m_entries.lower_bound(Key{view, snmp::ObjectId()});
         it != m_entries.end() && it->first.first == view; ++it) {
        const MibViewEntry& e = *it->second;
        // A masked family can match at scattered places, so no single start can be worked out and
        // the caller has to step.
        if (HasWildcard(e))
            return NEXT_STEP;
        // without wildcards two covering families differ in length
        if (Covers(e, oid, n) && (!decider || e.subtree.Length() > decider->subtree.Length()))
            decider = &e;
        if (e.type == VACM_VIEW_INCLUDED &&
            snmp::ObjectId::Compare(e.subtree.Ids(), e.subtree.Length(), oid, n) > 0 &&
            (!next || e.subtree < next->subtree))
            next = &e;
    }
    // Inside an excluded subtree the enclosing included family may go on
    // right after it, before any included subtree that starts later.
    snmp::ObjectId after;
    // With .1.3.6 included and .1.3.6.2 excluded, oid .1.3.6.2.5 gives .1.3.6.3, which comes
    // before an included .1.3.7.
    bool haveAfter = decider && decider->type == VACM_VIEW_EXCLUDED && SubtreeEnd(decider->subtree, &after);
    if (haveAfter && (!next || after < next->subtree))
        *start = after;
    else if (next)
        *start = next->subtree;
    else
        return NEXT_NONE;
    return NEXT_AT;
}

// ---- the process's objects and the access decision ---------------------------------

SecurityGroup* VACMGetSecurityGroup()
{
    // Built on first use, which C++ makes thread-safe, and shared by the whole process; callers
    // must not delete it.
    static SecurityGroup g;
    return &g;
}

AccessGroup* VACMGetAccessGroup()
{
    static AccessGroup g;
    return &g;
}

MibViewGroup* VACMGetMibViewGroup()
{
    static MibViewGroup g;
    return &g;
}

// The first step that fails picks the result, and view is written only on ACCESS_ALLOWED. That
// result means a view was found, not that an object lies in it; Check answers that.
AccessResult ResolveView(int model, const std::string& securityName, int level,
                         const std::string& context, ViewType which, std::string* view)
{
    if (!context.empty())
        return ACCESS_NO_SUCH_CONTEXT;   // only the default context exists
    std::string group;
    if (!VACMGetSecurityGroup()->GroupName(group, model, securityName))
        return ACCESS_NO_GROUP_NAME;
    // A private copy, so the reads below hold even if another thread removes the entry.
    AccessEntry e;
    if (!VACMGetAccessGroup()->Select(group, context, model, level, &e))
        return ACCESS_NO_ACCESS_ENTRY;
    const std::string& name = which == VIEW_READ ? e.readView : which == VIEW_WRITE ? e.writeView : e.notifyView;
    // An empty name grants nothing of that kind: an entry with only readView set ends here for
    // VIEW_WRITE.
    if (name.empty())
        return ACCESS_NO_SUCH_VIEW;
    *view = name;
    return ACCESS_ALLOWED;
}

}  // namespace vacm
