/*
 * Copies the variable tables that Net-SNMP style plug-ins hand over into KX_MIBVAR_T records and
 * keeps them, in call order, until they are withdrawn. After register_mib the getLast functions
 * expose the newest registration, netsnmpSetPluginHandle ties the core's handle to its records,
 * and unregister_mib gives that handle back to the core before the records are freed. g_mutex
 * guards both lists. header_generic matches requests against the full names that register_mib
 * stored, while the log and debug entry points do nothing.
 */
#include <netsnmp-shim/shim.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

constexpr int MIB_REGISTERED_OK = 0;
constexpr int MIB_REGISTRATION_FAILED = -2;
constexpr int MIB_UNREGISTERED_OK = 0;
constexpr int MIB_NO_SUCH_REGISTRATION = -1;
constexpr int MATCH_SUCCEEDED = 0;
constexpr int MATCH_FAILED = -1;
constexpr size_t MAX_NAME = 255;
// Bytes in front of the sub-identifiers. Net-SNMP's record variants share this header and differ
// in how many sub-identifiers follow it.
constexpr size_t VAR_HEADER = offsetof(netsnmp::variable, name);

// One register_mib call. The records and the variables they point at keep
// their addresses while the core may hold them.
struct Registration {
    std::string name;
    std::vector<netsnmp::oid> base;
    std::unique_ptr<KX_MIBVAR_T[]> records;
    // Counts completed records only. The destructor frees that many texts, so the count rises
    // after a record is filled.
    int count = 0;
    std::vector<std::unique_ptr<netsnmp::variable>> vars;
    int handle = 0;  // the core's, once told

    ~Registration()
    {
        for (int i = 0; i < count; ++i)
            std::free(records[i].oid);
    }
};

std::mutex g_mutex;
std::vector<std::unique_ptr<Registration>> g_registrations;  // in call order
// Withdrawn without a known handle: the core may still point at them.
std::vector<std::unique_ptr<Registration>> g_orphans;

// Lexicographic order on unsigned values, a prefix sorting before its extensions: {1,3,6} against
// {1,3,6,1} gives -1, {1,3,7} against {1,3,6,1} gives 1.
int Compare(const netsnmp::oid* a, size_t alen, const netsnmp::oid* b, size_t blen)
{
    size_t n = alen < blen ? alen : blen;
    for (size_t i = 0; i < n; ++i) {
        if (a[i] != b[i])
            return a[i] < b[i] ? -1 : 1;
    }
    if (alen == blen)
        return 0;
    return alen < blen ? -1 : 1;
}

// ".1.3.6" for the sub-identifiers, printed unsigned; false when one does
// not fit the agent's 32-bit sub-identifiers.
bool AppendText(std::string& text, const netsnmp::oid* ids, size_t n)
{
    for (size_t i = 0; i < n; ++i) {
        if (ids[i] > UINT32_MAX)
            return false;
        text += '.';
        text += std::to_string(ids[i]);
    }
    return true;
}

int MapAccess(unsigned short acl)
{
    // Net-SNMP's RONLY and RWRITE; NOACCESS and anything unknown are not
    // offered to managers at all.
    switch (acl) {
    case 1:
        return KX_ACCESS_READ_ONLY;
    case 2:
        return KX_ACCESS_READ_WRITE;
    default:
        return 0;
    }
}

const Registration* Last()
{
    return g_registrations.empty() ? nullptr : g_registrations.back().get();
}

}  // namespace

extern "C" {

// A bad table or base fails the whole call. A bad variable is skipped and the others still
// register, so success may leave fewer records than numvars. The table is copied, but its findVar
// pointers are kept and must stay callable.
int register_mib(const char* moduleName, const netsnmp::variable* var, size_t varsize, size_t numvars,
                 const netsnmp::oid* mibloc, size_t mibloclen)
{
    const char* plugin = moduleName ? moduleName : "";
    if (!var || numvars == 0 || varsize < VAR_HEADER || (!mibloc && mibloclen > 0) ||
        mibloclen > (size_t)netsnmp::MAX_OID_LEN || numvars > 65536) {
        KXError(3, L"[NETSNMP] %s: variable table refused", plugin);
        return MIB_REGISTRATION_FAILED;
    }
    std::string baseText;
    if (!AppendText(baseText, mibloc, mibloclen)) {
        KXError(3, L"[NETSNMP] %s: base location has a sub-identifier above 4294967295", plugin);
        return MIB_REGISTRATION_FAILED;
    }

    auto reg = std::make_unique<Registration>();
    reg->name.assign(plugin, strnlen(plugin, MAX_NAME));
    reg->base.assign(mibloc, mibloc + mibloclen);
    // The trailing () zeroes the array, so fields not set below stay 0. One slot per variable is
    // enough, as each adds at most one record.
    reg->records.reset(new KX_MIBVAR_T[numvars]());

    const auto* bytes = reinterpret_cast<const unsigned char*>(var);
    for (size_t i = 0; i < numvars; ++i) {
        // Only the header and the name's used part are read: the plug-in's
        // records may be a shorter variant than struct variable.
        const unsigned char* rec = bytes + i * varsize;
        auto v = std::make_unique<netsnmp::variable>();
        std::memcpy(v.get(), rec, VAR_HEADER);
        size_t namelen = v->namelen;
        std::string text = baseText;
        // Both limits must hold before the copy into name: the record has to contain all its
        // sub-identifiers, and base plus name has to fit MAX_OID_LEN.
        if (VAR_HEADER + namelen * sizeof(netsnmp::oid) > varsize || mibloclen + namelen > (size_t)netsnmp::MAX_OID_LEN) {
            KXError(3, L"[NETSNMP] %s: variable %d has a name longer than its record", plugin, (int)i);
            continue;
        }
        netsnmp::oid name[netsnmp::MAX_OID_LEN];
        std::memcpy(name, rec + VAR_HEADER, namelen * sizeof(netsnmp::oid));
        if (!AppendText(text, name, namelen)) {
            KXError(3, L"[NETSNMP] %s: variable %d has a sub-identifier above 4294967295", plugin, (int)i);
            continue;
        }
        int access = MapAccess(v->acl);
        if (access == 0 || !v->findVar) {
            KXError(3, L"[NETSNMP] Not registering MIB object %s (access %d)", text.c_str(), (int)v->acl);
            continue;
        }
        // Find-variable functions see the full name, as Net-SNMP gives it.
        std::memcpy(v->name, mibloc, mibloclen * sizeof(netsnmp::oid));
        // The name goes behind the base: .1.3.6.1.3.5 and {4, 1} become .1.3.6.1.3.5.4.1 with
        // namelen 8.
        std::memcpy(v->name + mibloclen, name, namelen * sizeof(netsnmp::oid));
        v->namelen = (unsigned char)(mibloclen + namelen);

        KX_MIBVAR_T& r = reg->records[reg->count];
        r.oid = strdup(text.c_str());
        if (!r.oid)
            continue;
        r.type = (unsigned char)v->type;
        r.access = access;
        r.get = netsnmp::GetCallback;
        r.getNext = netsnmp::GetNextCallback;
        r.set = netsnmp::SetCallback;
        // Stays valid when v moves into vars below, because the move passes on ownership without
        // relocating the variable.
        r.userData = v.get();
        KXError(3, L"[NETSNMP] Registering MIB object %s (magic %d) user@%p", r.oid, (int)v->magic, r.userData);
        reg->vars.push_back(std::move(v));
        ++reg->count;
    }
    if (reg->count == 0)
        return MIB_REGISTRATION_FAILED;

    std::lock_guard<std::mutex> guard(g_mutex);
    g_registrations.push_back(std::move(reg));
    return MIB_REGISTERED_OK;
}

// Withdraws every registration whose base equals name exactly; a shorter or longer base does not
// match. A null name counts as the empty base.
int unregister_mib(netsnmp::oid* name, size_t len)
{
    // Declared outside the locked block so that the core is called, and the memory freed, with
    // g_mutex released. The records live until KXMibModuleDeregister has returned.
    std::vector<std::unique_ptr<Registration>> gone;
    {
        std::lock_guard<std::mutex> guard(g_mutex);
        for (auto it = g_registrations.begin(); it != g_registrations.end();) {
            const auto& base = (*it)->base;
            if (Compare(base.data(), base.size(), name, name ? len : 0) == 0) {
                gone.push_back(std::move(*it));
                it = g_registrations.erase(it);
            } else {
                ++it;
            }
        }
    }
    if (gone.empty())
        return MIB_NO_SUCH_REGISTRATION;
    for (auto& reg : gone) {
        if (reg->handle > 0) {
            KXMibModuleDeregister(reg->handle);
        } else {
            // Not known to be registered: keep the memory, the core may
            // still hold the records.
            std::lock_guard<std::mutex> guard(g_mutex);
            g_orphans.push_back(std::move(reg));
        }
    }
    return MIB_UNREGISTERED_OK;
}

// The shim keeps ownership of the records. Each getter locks on its own, so records, count and
// name belong together only if no registration comes or goes between the calls.
KX_MIBVAR_T* getLastPluginRegInfo(void)
{
    std::lock_guard<std::mutex> guard(g_mutex);
    const Registration* r = Last();
    return r ? r->records.get() : nullptr;
}

int getLastPluginVarCount(void)
{
    std::lock_guard<std::mutex> guard(g_mutex);
    const Registration* r = Last();
    return r ? r->count : 0;
}

const char* getLastPluginName(void)
{
    std::lock_guard<std::mutex> guard(g_mutex);
    const Registration* r = Last();
    return r ? r->name.c_str() : "";
}

// Finds the registration by the address of its records, so it need not be the last one. Answers 1
// when found, otherwise 0.
int netsnmpSetPluginHandle(const KX_MIBVAR_T* records, int handle)
{
    std::lock_guard<std::mutex> guard(g_mutex);
    for (auto& r : g_registrations) {
        if (r->records.get() == records) {
            r->handle = handle;
            return 1;
        }
    }
    return 0;
}

// Serves a scalar, whose single instance is its name plus .0. On success name receives that
// instance and needs room for namelen + 1 sub-identifiers; on failure no output is changed.
int header_generic(netsnmp::variable* vp, netsnmp::oid* name, size_t* length, int exact, size_t* var_len,
                   netsnmp::WriteMethod** write_method)
{
    if (!vp || !name || !length || vp->namelen >= netsnmp::MAX_OID_LEN)
        return MATCH_FAILED;
    netsnmp::oid instance[netsnmp::MAX_OID_LEN];
    size_t n = vp->namelen;
    std::memcpy(instance, vp->name, n * sizeof(netsnmp::oid));
    instance[n++] = 0;
    size_t reqLen = *length <= (size_t)netsnmp::MAX_OID_LEN ? *length : (size_t)netsnmp::MAX_OID_LEN;
    int cmp = Compare(name, reqLen, instance, n);
    // GET needs the instance itself, GETNEXT a request that sorts before it. For .1.3.7, GETNEXT
    // from .1.3.7 gives .1.3.7.0, and GETNEXT from .1.3.7.0 fails.
    if (exact ? cmp != 0 : cmp >= 0)
        return MATCH_FAILED;
    std::memcpy(name, instance, n * sizeof(netsnmp::oid));
    *length = n;
    if (write_method)
        *write_method = nullptr;
    // The length suits a long; a find-variable function that returns another type has to set its
    // own afterwards.
    if (var_len)
        *var_len = sizeof(long);
    return MATCH_SUCCEEDED;
}

int snmp_oid_compare(const netsnmp::oid* name1, size_t len1, const netsnmp::oid* name2, size_t len2)
{
    // A null name counts as empty, so Compare never reads through it.
    if (!name1)
        len1 = 0;
    if (!name2)
        len2 = 0;
    return Compare(name1, len1, name2, len2);
}

int snmp_get_do_debugging(void)
{
    return 0;
}

int snmp_log(int, const char*, ...)
{
    return 0;
}

void debugmsg(const char*, const char*, ...) {}

void debugmsgtoken(const char*, const char*, ...) {}

void snmp_set_detail(const char*) {}

}  // extern "C"
