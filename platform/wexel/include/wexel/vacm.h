// View-based access control (RFC 3415): the security-to-group map, the
// access entries and the view families, one process-wide object of each.
// Every call locks the object it is made on, so the core's request path,
// the console and module threads may use them side by side. Pointers that
// AllEntries and Find hand out stay valid until the entry is removed.
#ifndef WEXEL_VACM_H
#define WEXEL_VACM_H

#include <wexel/snmp.h>

#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>

namespace vacm {

enum VACM_CONTEXT_MATCH_T : int { VACM_CONTEXT_EXACT = 1, VACM_CONTEXT_PREFIX = 2 };
enum VACM_VIEW_TYPE_T : int { VACM_VIEW_INCLUDED = 1, VACM_VIEW_EXCLUDED = 2 };
enum VACM_SECURITY_LEVEL_T : int { VACM_NOAUTH = 1, VACM_AUTHNOPRIV = 2, VACM_AUTHPRIV = 3 };
// StorageType of an entry: what init.cfg made is readOnly.
enum VACM_STORAGE_T : int {
    VACM_STORAGE_VOLATILE = 2,
    VACM_STORAGE_NONVOLATILE = 3,
    VACM_STORAGE_PERMANENT = 4,
    VACM_STORAGE_READONLY = 5
};

using SecurityMap = std::map<std::string, std::string>;   // security name -> group

class SecurityGroup {
public:
    // Points the three at the maps of the security models 1, 2 and 3. The
    // maps are the store's own: read them only while nothing changes them
    // (the core's request callbacks run one at a time).
    void GetData(SecurityMap** m1, SecurityMap** m2, SecurityMap** m3);
    bool GroupName(std::string& group, int model, const std::string& securityName) const;
    bool AddTuple(const std::string& group, const std::string& securityName, int model,
                  int storage = VACM_STORAGE_NONVOLATILE);
    bool RemoveTuple(const std::string& group, const std::string& securityName, int model);
    int StorageType(int model, const std::string& securityName) const;

private:
    mutable std::mutex m_mutex;
    SecurityMap m_maps[3];
    std::map<std::pair<int, std::string>, int> m_storage;
};

struct AccessEntry {
    std::string groupName;
    std::string contextPrefix;
    int securityModel = 0;
    int securityLevel = VACM_NOAUTH;
    VACM_CONTEXT_MATCH_T contextMatch = VACM_CONTEXT_EXACT;
    std::string readView;
    std::string writeView;
    std::string notifyView;
    int storageType = VACM_STORAGE_NONVOLATILE;
};

class AccessGroup {
public:
    void AllEntries(std::list<AccessEntry*>& out);
    AccessEntry* Find(const std::string& group, const std::string& prefix, int model, int level);
    bool AddEntry(const std::string& group, const std::string& prefix, int model, int level,
                  VACM_CONTEXT_MATCH_T match, const std::string& readView,
                  const std::string& writeView, const std::string& notifyView,
                  int storage = VACM_STORAGE_NONVOLATILE);
    bool RemoveEntry(const std::string& group, const std::string& prefix, int model, int level);
    // RFC 3415 4.4 step 3: the entry that applies to a request, by the
    // preference rules among those whose model, prefix and level fit.
    // Copies the chosen entry; false when there is none.
    bool Select(const std::string& group, const std::string& context, int model, int level,
                AccessEntry* out) const;

private:
    using Key = std::tuple<std::string, std::string, int, int>;
    mutable std::mutex m_mutex;
    std::map<Key, std::unique_ptr<AccessEntry>> m_entries;
};

struct MibViewEntry {
    std::string viewName;
    snmp::ObjectId subtree;
    snmp::ObjectId mask;     // sub-identifiers 0 and 1; empty: every position counts
    VACM_VIEW_TYPE_T type = VACM_VIEW_INCLUDED;
    int storageType = VACM_STORAGE_NONVOLATILE;
};

enum ViewCheck { VIEW_INCLUDED, VIEW_NOT_IN_VIEW, VIEW_NO_SUCH_VIEW };
enum NextStart { NEXT_AT, NEXT_NONE, NEXT_STEP };

class MibViewGroup {
public:
    bool AllEntries(std::list<MibViewEntry*>& out);
    MibViewEntry* Find(const std::string& view, const snmp::ObjectId& subtree);
    bool AddView(const std::string& view, const snmp::ObjectId& subtree, const snmp::ObjectId& mask,
                 VACM_VIEW_TYPE_T type, int storage = VACM_STORAGE_NONVOLATILE);
    bool RemoveView(const std::string& view, const snmp::ObjectId& subtree);
    static void GetMaskStr(const snmp::ObjectId& mask, std::string& out);

    // RFC 3415 view check of one object: the family with the longest
    // matching subtree decides (the lexicographically greater on a tie).
    ViewCheck Check(const std::string& view, const uint32_t* oid, size_t n) const;
    // For a GETNEXT that left the view at oid: where the view may include
    // something again, so the walk can continue there. NEXT_AT sets *start
    // to the nearest of the first identifier after the excluded subtree that
    // holds oid and the included subtrees that lie after oid; nothing
    // between oid and *start is in the view. NEXT_NONE: nothing after oid is
    // in the view. NEXT_STEP: the view has wildcard families, so the walk
    // steps object by object.
    NextStart NextIncluded(const std::string& view, const uint32_t* oid, size_t n,
                           snmp::ObjectId* start) const;

private:
    using Key = std::pair<std::string, snmp::ObjectId>;
    mutable std::mutex m_mutex;
    std::map<Key, std::unique_ptr<MibViewEntry>> m_entries;
};

SecurityGroup* VACMGetSecurityGroup();
AccessGroup* VACMGetAccessGroup();
MibViewGroup* VACMGetMibViewGroup();

// Which view of an access entry a request uses.
enum ViewType { VIEW_READ, VIEW_WRITE, VIEW_NOTIFY };

// RFC 3415 isAccessAllowed, split in two so a request resolves its view
// once and checks each binding against it.
enum AccessResult {
    ACCESS_ALLOWED = 0,
    ACCESS_NOT_IN_VIEW,
    ACCESS_NO_SUCH_VIEW,
    ACCESS_NO_SUCH_CONTEXT,
    ACCESS_NO_GROUP_NAME,
    ACCESS_NO_ACCESS_ENTRY
};
// Finds the view name for a principal; only the empty context exists.
AccessResult ResolveView(int model, const std::string& securityName, int level,
                         const std::string& context, ViewType which, std::string* view);

}  // namespace vacm

#endif
