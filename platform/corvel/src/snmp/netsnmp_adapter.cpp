// Answers the objects of plug-ins written against the Net-SNMP agent
// interface. netsnmp-shim turns their variable tables into records whose
// callbacks are the adapters here and whose user data is the plug-in's
// variable (full name); the adapters call its find-variable function and
// write method the way Net-SNMP's agent does, converting names and values
// on the way. Plug-ins are outside code: every length they hand back is
// checked before anything is read through it.
#include "snmp/netsnmp_plugins.h"

#include "agent/engine.h"

#include <kx/kx.h>
#include <kx/netsnmp_adapter.h>

#include <dlfcn.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <vector>

namespace netsnmp {
namespace {

// Net-SNMP's write-method actions
constexpr int RESERVE1 = 0;
constexpr int RESERVE2 = 1;
constexpr int ACTION = 2;
constexpr int COMMIT = 3;
constexpr int FREE = 4;
constexpr int UNDO = 5;

// Net-SNMP's ASN.1 tags where they differ from or add to the core's
constexpr unsigned char ASN_UINTEGER = 0x47;

// A value longer than any SNMP message can carry is not a value.
constexpr size_t kMaxOctets = 65535;
// GETNEXT steps over at most this many unusable instances of one variable.
constexpr int kMaxSkips = 64;
// Name buffers hold MAX_OID_LEN sub-identifiers; the slack absorbs a
// plug-in that writes one past the end.
constexpr size_t kNameSlack = 8;

struct NameBuf {
    oid ids[MAX_OID_LEN + kNameSlack];
    size_t len = 0;
};

bool ToNetSnmp(const KX_OBJID_T& in, NameBuf* out)
{
    if (in.len > (uint32_t)MAX_OID_LEN)
        return false;
    for (uint32_t i = 0; i < in.len; ++i)
        out->ids[i] = in.ids[i];
    out->len = in.len;
    return true;
}

bool FromNetSnmp(const oid* ids, size_t len, KX_OBJID_T* out)
{
    if (len > (size_t)KX_MAX_OID_LEN)
        return false;
    for (size_t i = 0; i < len; ++i) {
        if (ids[i] > UINT32_MAX)
            return false;
        out->ids[i] = (uint32_t)ids[i];
    }
    out->len = (uint32_t)len;
    return true;
}

// The plug-in's variable, copied: find-variable functions may change the
// type they are handed (Net-SNMP answers with the type they leave), and the
// copy stays valid even when the plug-in withdraws its records meanwhile.
bool CopyVariable(const KX_QUERY_CONTEXT_T* ctx, variable* out)
{
    if (!ctx || !ctx->record || !ctx->record->userData)
        return false;
    std::memcpy(out, ctx->record->userData, sizeof(variable));
    if (!out->findVar || out->namelen > MAX_OID_LEN)
        return false;
    return true;
}

// An integer of the sizes Net-SNMP accepts (char, short, int, long).
bool ReadNumber(const unsigned char* p, size_t len, bool isSigned, int64_t* out)
{
    switch (len) {
    case 1: {
        uint8_t v;
        std::memcpy(&v, p, 1);
        *out = isSigned ? (int64_t)(int8_t)v : (int64_t)v;
        return true;
    }
    case 2: {
        uint16_t v;
        std::memcpy(&v, p, 2);
        *out = isSigned ? (int64_t)(int16_t)v : (int64_t)v;
        return true;
    }
    case 4: {
        uint32_t v;
        std::memcpy(&v, p, 4);
        *out = isSigned ? (int64_t)(int32_t)v : (int64_t)v;
        return true;
    }
    case 8: {
        int64_t v;
        std::memcpy(&v, p, 8);
        *out = v;
        return true;
    }
    default:
        return false;
    }
}

// The value a find-variable function answered, into the binding. False
// for anything that is not a well-formed value of its type.
bool StoreValue(KX_VARBIND_T* vb, unsigned char type, const unsigned char* p, size_t len)
{
    if (!p && len > 0)
        return false;
    switch (type) {
    case KX_ASN_INTEGER: {
        int64_t v;
        if (!p || !ReadNumber(p, len, true, &v))
            return false;
        // Net-SNMP encodes INTEGER in 32 bits, truncating a wider long.
        KXVarBindSetInt(vb, KX_ASN_INTEGER, (int32_t)(uint32_t)v);
        return true;
    }
    case KX_ASN_COUNTER32:
    case KX_ASN_GAUGE32:
    case KX_ASN_TIMETICKS:
    case ASN_UINTEGER: {
        int64_t v;
        if (!p || !ReadNumber(p, len, false, &v))
            return false;
        // Net-SNMP keeps the low 32 bits of these.
        KXVarBindSetUInt(vb, type == ASN_UINTEGER ? (int)KX_ASN_GAUGE32 : (int)type, (uint32_t)v);
        return true;
    }
    case KX_ASN_IPADDRESS:
        // four octets in network order; a long holding them (length 8)
        // carries them in its first four bytes
        if (!p || (len != 4 && len != 8))
            return false;
        return KXVarBindSetOctets(vb, KX_ASN_IPADDRESS, p, 4) == 1;
    case KX_ASN_OCTETSTRING:
    case KX_ASN_BITSTRING:
    case KX_ASN_OPAQUE:
        if (len > kMaxOctets)
            return false;
        return KXVarBindSetOctets(vb, type, len ? static_cast<const void*>(p) : "", (int)len) == 1;
    case KX_ASN_OBJID: {
        if (!p || len % sizeof(oid) != 0 || len / sizeof(oid) > (size_t)KX_MAX_OID_LEN)
            return false;
        oid ids[KX_MAX_OID_LEN];
        std::memcpy(ids, p, len);
        KX_OBJID_T value;
        if (!FromNetSnmp(ids, len / sizeof(oid), &value))
            return false;
        return KXVarBindSetObjid(vb, &value) == 1;
    }
    case KX_ASN_COUNTER64: {
        // struct counter64 { u_long high; u_long low; }
        if (!p || len != 2 * sizeof(unsigned long))
            return false;
        unsigned long half[2];
        std::memcpy(half, p, sizeof half);
        KXVarBindSetCounter64(vb, ((uint64_t)(uint32_t)half[0] << 32) | (uint32_t)half[1]);
        return true;
    }
    case KX_ASN_NULL:
        KXVarBindSetType(vb, KX_ASN_NULL);
        return true;
    default:
        return false;
    }
}

// A manager polling a broken object would otherwise fill the log.
void LogUnusable(const variable& v, const KX_OBJID_T& name, size_t len)
{
    static unsigned long count = 0;
    if (count++ >= 20 && count % 1000 != 0)
        return;
    char text[KX_MAX_OID_LEN * 11 + 2];
    KXObjidSprint(text, sizeof text, &name);
    KXLog(3, "[NETSNMP] %s: the plug-in answered an unusable value (type %d, length %zu)", text,
          (int)(unsigned char)v.type, len);
}

// ---- SET ---------------------------------------------------------------------------

// The value of a binding as Net-SNMP hands it to write methods: integers
// as long, counters as unsigned long, names as oid arrays, Counter64 as
// struct counter64. Words keep the buffer aligned for those reads.
struct Encoded {
    unsigned char type = 0;
    std::vector<unsigned long> words;
    size_t len = 0;

    unsigned char* bytes() { return reinterpret_cast<unsigned char*>(words.data()); }
};

bool Encode(const KX_ASNVALUE_T& v, Encoded* out)
{
    auto reserve = [out](size_t bytes) {
        out->words.assign(bytes / sizeof(unsigned long) + 1, 0);
        out->len = bytes;
    };
    out->type = v.type;
    switch (v.type) {
    case KX_ASN_INTEGER:
        reserve(sizeof(long));
        out->words[0] = (unsigned long)(long)v.v.i;
        return true;
    case KX_ASN_COUNTER32:
    case KX_ASN_GAUGE32:
    case KX_ASN_TIMETICKS:
        reserve(sizeof(unsigned long));
        out->words[0] = v.v.u;
        return true;
    case KX_ASN_IPADDRESS:
        reserve(4);
        std::memcpy(out->bytes(), &v.v.ip, 4);
        return true;
    case KX_ASN_BITSTRING:
        // BITS arrive as OCTET STRING, as Net-SNMP's write methods expect
        out->type = KX_ASN_OCTETSTRING;
        [[fallthrough]];
    case KX_ASN_OCTETSTRING:
    case KX_ASN_OPAQUE:
        if (v.v.os.len > kMaxOctets || (v.v.os.len > 0 && !v.v.os.data))
            return false;
        reserve(v.v.os.len);
        if (v.v.os.len)
            std::memcpy(out->bytes(), v.v.os.data, v.v.os.len);
        return true;
    case KX_ASN_OBJID:
        if (v.v.oid.len > (uint32_t)KX_MAX_OID_LEN)
            return false;
        reserve(v.v.oid.len * sizeof(oid));
        for (uint32_t i = 0; i < v.v.oid.len; ++i)
            out->words[i] = v.v.oid.ids[i];
        return true;
    case KX_ASN_COUNTER64:
        reserve(2 * sizeof(unsigned long));
        out->words[0] = v.v.c64.high;
        out->words[1] = v.v.c64.low;
        return true;
    case KX_ASN_NULL:
        reserve(0);
        return true;
    default:
        return false;
    }
}

enum class Stage {
    Reserved,   // RESERVE1 (and RESERVE2) ran, successfully or not: FREE releases
    Acted,      // ACTION ran: UNDO restores
    Committed,  // COMMIT ran: nothing can be undone
};

// One binding of a SET in progress, from its reserve to its commit, free
// or undo.
struct Pending {
    uint64_t requestId = 0;
    KX_OBJID_T oid{};
    Stage stage = Stage::Reserved;
    WriteMethod* write = nullptr;
    unsigned char* statP = nullptr;
    Encoded value;
    NameBuf name;
};

// Under the dispatch lock (request callbacks run one at a time).
std::vector<Pending> g_pending;

bool SameOid(const KX_OBJID_T& a, const KX_OBJID_T& b)
{
    return a.len == b.len && std::memcmp(a.ids, b.ids, a.len * sizeof(uint32_t)) == 0;
}

// The binding's state in this request: the first one at the stage the
// phase follows (bindings run in order), or for undo the last one.
Pending* FindPending(uint64_t requestId, const KX_OBJID_T& name, const Stage* stage)
{
    Pending* found = nullptr;
    for (Pending& p : g_pending) {
        if (p.requestId != requestId || !SameOid(p.oid, name))
            continue;
        if (stage) {
            if (p.stage == *stage)
                return &p;
        } else {
            found = &p;
        }
    }
    return found;
}

void DropPending(const Pending* p)
{
    g_pending.erase(g_pending.begin() + (p - g_pending.data()));
}

int CallWrite(Pending& p, int action)
{
    // The write method gets its own copy of the name, as from a request.
    NameBuf name = p.name;
    return p.write(action, p.value.bytes(), p.value.type, p.value.len, p.statP, name.ids, name.len);
}

// A write method's error as an SNMPv2 status.
int MapStatus(int rc)
{
    switch (rc) {
    case KX_ERR_NOSUCHNAME:
    case KX_ERR_READONLY:
        return KX_ERR_NOTWRITABLE;
    case KX_ERR_BADVALUE:
        return KX_ERR_WRONGVALUE;
    default:
        return rc >= KX_ERR_GENERR && rc <= KX_ERR_INCONSISTENTNAME ? rc : KX_ERR_GENERR;
    }
}

int Fail(KX_SNMPERROR_T* err, int status)
{
    if (err)
        err->status = status;
    return 0;
}

int Reserve(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx, KX_SNMPERROR_T* err)
{
    // A request that never reached its free, undo or commit leaves nothing
    // behind once a later one starts.
    for (auto it = g_pending.begin(); it != g_pending.end();)
        it = (it->requestId != ctx->requestId && it->stage == Stage::Committed) ? g_pending.erase(it) : it + 1;

    variable local;
    if (!CopyVariable(ctx, &local))
        return Fail(err, KX_ERR_GENERR);
    Pending p;
    p.requestId = ctx->requestId;
    p.oid = vb->oid;
    if (!ToNetSnmp(vb->oid, &p.name))
        return Fail(err, KX_ERR_NOCREATION);
    if (!Encode(vb->value, &p.value))
        return Fail(err, KX_ERR_WRONGTYPE);
    NameBuf name = p.name;
    size_t varLen = 0;
    WriteMethod* write = nullptr;
    unsigned char* found = local.findVar(&local, name.ids, &name.len, 1, &varLen, &write);
    if (!write)
        return Fail(err, found ? KX_ERR_NOTWRITABLE : KX_ERR_NOCREATION);
    p.write = write;
    p.statP = found;
    g_pending.push_back(std::move(p));
    Pending& mine = g_pending.back();
    int rc = CallWrite(mine, RESERVE1);
    if (rc == 0)
        rc = CallWrite(mine, RESERVE2);
    return rc == 0 ? 1 : Fail(err, MapStatus(rc));
}

}  // namespace

int GetCallback(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx)
{
    variable local;
    if (!vb || !CopyVariable(ctx, &local))
        return 0;
    NameBuf name;
    if (!ToNetSnmp(vb->oid, &name)) {
        KXVarBindSetType(vb, KX_ASN_NOSUCHINSTANCE);
        return 1;
    }
    size_t varLen = 0;
    WriteMethod* write = nullptr;
    const unsigned char* value = local.findVar(&local, name.ids, &name.len, 1, &varLen, &write);
    if (!value) {
        KXVarBindSetType(vb, KX_ASN_NOSUCHINSTANCE);
        return 1;
    }
    if (!StoreValue(vb, (unsigned char)local.type, value, varLen)) {
        LogUnusable(local, vb->oid, varLen);
        KXVarBindSetType(vb, KX_ASN_NOSUCHINSTANCE);
    }
    return 1;
}

int GetNextCallback(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx)
{
    variable original;
    if (!vb || !CopyVariable(ctx, &original))
        return 0;
    NameBuf name;
    KX_OBJID_T from = vb->oid;
    if (ctx->before) {
        // A request before the object starts at the variable itself, which
        // sorts before all its instances.
        std::memcpy(name.ids, original.name, original.namelen * sizeof(oid));
        name.len = original.namelen;
        if (!FromNetSnmp(name.ids, name.len, &from)) {
            KXVarBindSetType(vb, KX_ASN_ENDOFMIBVIEW);
            return 1;
        }
    } else if (!ToNetSnmp(vb->oid, &name)) {
        KXVarBindSetType(vb, KX_ASN_ENDOFMIBVIEW);
        return 1;
    }
    for (int tries = 0; tries <= kMaxSkips; ++tries) {
        variable local = original;
        size_t varLen = 0;
        WriteMethod* write = nullptr;
        const unsigned char* value = local.findVar(&local, name.ids, &name.len, 0, &varLen, &write);
        KX_OBJID_T next;
        // No instance, a name that does not fit, or one that does not move
        // forward: the variable has nothing more to give.
        if (!value || name.len > (size_t)MAX_OID_LEN || !FromNetSnmp(name.ids, name.len, &next) ||
            KXObjidCompare(&next, &from) <= 0)
            break;
        if (StoreValue(vb, (unsigned char)local.type, value, varLen)) {
            vb->oid = next;
            return 1;
        }
        LogUnusable(local, next, varLen);
        from = next;   // on from the unusable instance
    }
    KXVarBindSetType(vb, KX_ASN_ENDOFMIBVIEW);
    return 1;
}

int SetCallback(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx, KX_SNMPERROR_T* err)
{
    if (!vb || !ctx)
        return Fail(err, KX_ERR_GENERR);
    corvel::DispatchGuard guard(corvel::DispatchMutex());
    switch (ctx->phase) {
    case KX_PHASE_RESERVE:
        return Reserve(vb, ctx, err);
    case KX_PHASE_CONSISTENT: {
        Stage want = Stage::Reserved;
        Pending* p = FindPending(ctx->requestId, vb->oid, &want);
        if (!p)
            return Fail(err, KX_ERR_GENERR);
        p->stage = Stage::Acted;   // undone even when its action failed half-way
        int rc = CallWrite(*p, ACTION);
        return rc == 0 ? 1 : Fail(err, MapStatus(rc));
    }
    case KX_PHASE_COMMIT: {
        Stage want = Stage::Acted;
        Pending* p = FindPending(ctx->requestId, vb->oid, &want);
        if (!p)
            return Fail(err, KX_ERR_COMMITFAILED);
        p->stage = Stage::Committed;
        int rc = CallWrite(*p, COMMIT);
        // A later binding's failure may still ask to undo this one, so the
        // record stays until then or until the next request.
        return rc == 0 ? 1 : Fail(err, KX_ERR_COMMITFAILED);
    }
    case KX_PHASE_UNDO: {
        Pending* p = FindPending(ctx->requestId, vb->oid, nullptr);
        if (!p)
            return 1;   // its reserve never got as far as the write method
        Stage stage = p->stage;
        Pending mine = std::move(*p);
        DropPending(p);
        switch (stage) {
        case Stage::Reserved:
            CallWrite(mine, FREE);
            return 1;
        case Stage::Acted:
            return CallWrite(mine, UNDO) == 0 ? 1 : Fail(err, KX_ERR_UNDOFAILED);
        case Stage::Committed:
            // Net-SNMP's write methods release their undo data at commit.
            return Fail(err, KX_ERR_UNDOFAILED);
        }
        return 1;
    }
    default:
        return Fail(err, KX_ERR_GENERR);
    }
}

}  // namespace netsnmp

// ---- the loader's side ------------------------------------------------------------

namespace corvel {
namespace {

using RegInfoFn = KX_MIBVAR_T* (*)();
using VarCountFn = int (*)();
using NameFn = const char* (*)();
using SetHandleFn = int (*)(const KX_MIBVAR_T*, int);

struct Shim {
    RegInfoFn regInfo = nullptr;
    VarCountFn varCount = nullptr;
    NameFn name = nullptr;
    SetHandleFn setHandle = nullptr;
};

template <typename Fn>
Fn Resolve(void* dl, const char* symbol)
{
    void* p = dl ? dlsym(dl, symbol) : nullptr;
    if (!p)
        p = dlsym(RTLD_DEFAULT, symbol);
    return reinterpret_cast<Fn>(p);
}

// The shim as the plug-in sees it (one of its dependencies), else as the
// process has it. Resolved on each use: the shim may be unmapped together
// with the last plug-in that needs it.
bool FindShim(void* dl, Shim* s)
{
    s->regInfo = Resolve<RegInfoFn>(dl, "getLastPluginRegInfo");
    s->varCount = Resolve<VarCountFn>(dl, "getLastPluginVarCount");
    s->name = Resolve<NameFn>(dl, "getLastPluginName");
    s->setHandle = Resolve<SetHandleFn>(dl, "netsnmpSetPluginHandle");
    return s->regInfo && s->varCount && s->name && s->setHandle;
}

struct Held {
    int moduleId;
    int handle;
    const KX_MIBVAR_T* records;
    KX_OBJID_T first;   // the first record's identifier, to tell whether it is still ours
};

// Under the dispatch lock.
std::vector<Held> g_held;

// Registrations the plug-in withdrew itself (unregister_mib) are gone from
// the registry; forget them so a new registration at the same address is
// not mistaken for an old one.
void Prune()
{
    for (auto it = g_held.begin(); it != g_held.end();) {
        bool live = KXMibGetReg(it->first.ids, (int)it->first.len) == it->records;
        it = live ? it + 1 : g_held.erase(it);
    }
}

}  // namespace

bool NetSnmpEntryPoints(void* dl, const std::string& name, NetSnmpEntryFn* init, NetSnmpEntryFn* deinit)
{
    *init = reinterpret_cast<NetSnmpEntryFn>(dlsym(dl, ("init_" + name).c_str()));
    *deinit = reinterpret_cast<NetSnmpEntryFn>(dlsym(dl, ("deinit_" + name).c_str()));
    return *init != nullptr;
}

NetSnmpWatch NetSnmpBeforeInit(void* dl)
{
    NetSnmpWatch w;
    Shim s;
    if (FindShim(dl, &s)) {
        w.shim = true;
        w.before = s.regInfo();
    }
    return w;
}

int NetSnmpAfterInit(int moduleId, const std::string& moduleName, void* dl, const NetSnmpWatch& watch)
{
    Shim s;
    if (!FindShim(dl, &s))
        return 0;
    DispatchGuard g(DispatchMutex());
    KX_MIBVAR_T* records = s.regInfo();
    int count = s.varCount();
    if (!records || count <= 0 || (watch.shim && records == watch.before))
        return 0;
    Prune();
    for (const Held& h : g_held)
        if (h.records == records)
            return 0;   // a plug-in this one loaded registered it already
    KX_OBJID_T first;
    first.len = 0;
    if (!records[0].oid || !KXObjidSetStr(&first, records[0].oid))
        return 0;
    const char* pluginName = s.name();
    std::string label = pluginName && *pluginName ? pluginName : moduleName;
    int handle = KXMibModuleRegister_cpp(nullptr, records, count, nullptr, label.c_str(),
                                         "Net-SNMP plug-in");
    if (handle <= 0) {
        KXLog(2, "[NETSNMP] Module %s: the objects of \"%s\" could not be registered", moduleName.c_str(),
              label.c_str());
        return 0;
    }
    if (!s.setHandle(records, handle))
        KXLog(3, "[NETSNMP] Module %s: the shim does not know the records of \"%s\"", moduleName.c_str(),
              label.c_str());
    g_held.push_back({moduleId, handle, records, first});
    KXLog(3, "[NETSNMP] Module %s: registered %d objects of \"%s\" as %d", moduleName.c_str(), count,
          label.c_str(), handle);
    return handle;
}

void NetSnmpRelease(int moduleId)
{
    DispatchGuard g(DispatchMutex());
    std::vector<int> handles;
    for (auto it = g_held.begin(); it != g_held.end();) {
        if (it->moduleId == moduleId) {
            handles.push_back(it->handle);
            it = g_held.erase(it);
        } else {
            ++it;
        }
    }
    // A handle the plug-in already withdrew is unknown to the registry and
    // ignored there.
    for (int h : handles)
        KXMibModuleDeregister(h);
}

}  // namespace corvel
