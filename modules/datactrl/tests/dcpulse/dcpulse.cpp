// A plug-in for tests only, under .1.3.6.1.4.1.1977.97:
//   .1.0 pulse (read-write INTEGER): a SET pulses the event with that index,
//        with the bindings named by .2.0 and .3.0 (those that are set);
//   .2.0, .3.0 (read-write OBJECT IDENTIFIER): the first and second binding;
//   .4.<anything> (write-only INTEGER sink): accepts a SET of any instance;
//   .5.0 (read-only OBJECT IDENTIFIER): the instance the last sink SET named;
//   .6.0 (read-only INTEGER): its value; .7.0 (read-only Counter32): sink SETs;
//   .8.1.1...1 (read-only INTEGER 7): one instance of 119 more sub-identifiers,
//        as long as an identifier gets.
#include <kx/kx.h>
#include <kx/module.h>
#include <varnex/events.h>

namespace {

// Each value travels in the userData of a g_vars row and comes back through Which. SC_BIND1 and
// SC_BIND2 must stay adjacent, because Set turns them into g_bind indexes by subtraction.
enum { SC_PULSE = 1, SC_BIND1, SC_BIND2, SC_SINK, SC_LASTOID, SC_LASTVALUE, SC_COUNT, SC_DEEP };

// The object .1.3.6.1.4.1.1977.97.8 has 9 sub-identifiers, and 9 + 119 makes 128, the most SNMP
// allows.
constexpr int kDeepTail = 119;

// the one instance of the deep object: the object and kDeepTail ones
void DeepInstance(const KX_OBJID_T* object, KX_OBJID_T* out)
{
    KXObjidCopy(out, object);
    uint32_t ones[kDeepTail];
    for (uint32_t& o : ones)
        o = 1;
    KXObjidAppend(out, ones, kDeepTail);
}

// An entry of length 0 means "not set", and Pulse leaves it out.
KX_OBJID_T g_bind[2];
KX_OBJID_T g_lastOid;
int32_t g_lastValue = 0;
uint32_t g_count = 0;
int g_handle = 0;

// True only for the object's identifier followed by a single 0. The length is compared first, so
// the index after the object is read only when it exists.
bool IsInstance(const KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx)
{
    return vb->oid.len == ctx->regOid->len + 1 && vb->oid.ids[ctx->regOid->len] == 0;
}

// userData holds the small enum value itself, cast to a pointer, so it must not be dereferenced.
int Which(const KX_QUERY_CONTEXT_T* ctx)
{
    return int(reinterpret_cast<intptr_t>(ctx->record->userData));
}

// Callers have already settled the instance. The pulse object has no stored state and reads as 0.
void Fill(KX_VARBIND_T* vb, int which)
{
    switch (which) {
    case SC_PULSE: KXVarBindSetInt(vb, KX_ASN_INTEGER, 0); break;
    case SC_BIND1: KXVarBindSetObjid(vb, &g_bind[0]); break;
    case SC_BIND2: KXVarBindSetObjid(vb, &g_bind[1]); break;
    case SC_LASTOID: KXVarBindSetObjid(vb, &g_lastOid); break;
    case SC_LASTVALUE: KXVarBindSetInt(vb, KX_ASN_INTEGER, g_lastValue); break;
    case SC_COUNT: KXVarBindSetUInt(vb, KX_ASN_COUNTER32, g_count); break;
    default: KXVarBindSetType(vb, KX_ASN_NOSUCHINSTANCE); break;
    }
}

int Get(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx)
{
    // The deep object is handled before the IsInstance test, which would refuse it because its
    // instance does not end in a single 0 after the object.
    if (Which(ctx) == SC_DEEP) {
        KX_OBJID_T deep;
        DeepInstance(ctx->regOid, &deep);
        if (KXObjidCompare(&deep, &vb->oid) == 0)
            KXVarBindSetInt(vb, KX_ASN_INTEGER, 7);
        else
            KXVarBindSetType(vb, KX_ASN_NOSUCHINSTANCE);
        return 1;
    }
    // The sink is write-only, so even an instance that was just SET answers noSuchInstance here.
    if (!IsInstance(vb, ctx) || Which(ctx) == SC_SINK) {
        KXVarBindSetType(vb, KX_ASN_NOSUCHINSTANCE);
        return 1;
    }
    Fill(vb, Which(ctx));
    return 1;
}

int GetNext(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx)
{
    if (Which(ctx) == SC_DEEP) {
        KX_OBJID_T deep;
        DeepInstance(ctx->regOid, &deep);
        // With ctx->before set the instance is the answer without a comparison; otherwise it is
        // returned only while the requested identifier sorts below it, which ends a walk after one
        // step.
        if (ctx->before || KXObjidCompare(&vb->oid, &deep) < 0) {
            KXObjidCopy(&vb->oid, &deep);
            KXVarBindSetInt(vb, KX_ASN_INTEGER, 7);
        } else {
            KXVarBindSetType(vb, KX_ASN_ENDOFMIBVIEW);
        }
        return 1;
    }
    // The remaining objects have the one instance .0, so a request longer than the object is
    // already at or past it: .1 leads to .1.0, and .1.0 leads to the end.
    if (Which(ctx) == SC_SINK || (!ctx->before && vb->oid.len > ctx->regOid->len)) {
        KXVarBindSetType(vb, KX_ASN_ENDOFMIBVIEW);
        return 1;
    }
    KXObjidCopy(&vb->oid, ctx->regOid);
    uint32_t zero = 0;
    KXObjidAppend(&vb->oid, &zero, 1);
    Fill(vb, Which(ctx));
    return 1;
}

// Builds the binding list from g_bind for one pulse and frees it afterwards. Unset entries are
// skipped rather than sent empty, so with only .3.0 set that identifier becomes the first binding.
void Pulse(int index)
{
    KX_OBJID_T trapOid, enterprise;
    KXObjidSetStr(&trapOid, ".1.3.6.1.4.1.1977.97.0.1");
    KXObjidSetStr(&enterprise, ".1.3.6.1.4.1.1977.97");
    KX_VARBINDLIST_T binds;
    KXVarBindListInit(&binds);
    for (const KX_OBJID_T& b : g_bind) {
        if (b.len == 0 || !KXVarBindListRealloc(&binds, binds.count + 1))
            continue;
        KXObjidCopy(&binds.list[binds.count - 1].oid, &b);
        // The identifier is what the binding is for; the value is a fixed 0.
        KXVarBindSetInt(&binds.list[binds.count - 1], KX_ASN_INTEGER, 0);
    }
    KXEventPulse(index, &trapOid, &enterprise, 1, &binds, nullptr);
    KXVarBindListFree(&binds);
}

// Runs once per phase of a SET. Errors are reported in the phases other than undo, and the sink
// and the pulse act only at commit, so one SET counts or pulses once.
int Set(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx, KX_SNMPERROR_T* err)
{
    const int which = Which(ctx);
    const bool undo = ctx->phase == KX_PHASE_UNDO;
    if (which == SC_SINK) {
        // At least one sub-identifier must follow the object, but any number will do, so tests can
        // aim at long or unusual instances.
        if (vb->value.type != KX_ASN_INTEGER || vb->oid.len <= ctx->regOid->len) {
            if (!undo)
                err->status = KX_ERR_WRONGTYPE;
            return 1;
        }
        if (ctx->phase == KX_PHASE_COMMIT) {
            // The full identifier is kept, so a test can read back through .5.0 exactly which
            // instance was written.
            KXObjidCopy(&g_lastOid, &vb->oid);
            g_lastValue = vb->value.v.i;
            ++g_count;
        }
        return 1;
    }
    if (!IsInstance(vb, ctx)) {
        if (!undo)
            err->status = KX_ERR_NOCREATION;
        return 1;
    }
    if (which == SC_PULSE) {
        if (vb->value.type == KX_ASN_INTEGER && ctx->phase == KX_PHASE_COMMIT)
            Pulse(vb->value.v.i);
    } else if ((which == SC_BIND1 || which == SC_BIND2) && vb->value.type == KX_ASN_OBJID &&
               (ctx->phase == KX_PHASE_COMMIT || undo)) {
        // Commit and undo share this path: both store the value the binding carries in that phase.
        // The index is 0 for SC_BIND1 and 1 for SC_BIND2.
        KXObjidCopy(&g_bind[which - SC_BIND1], &vb->value.v.oid);
    } else if (which != SC_BIND1 && which != SC_BIND2 && !undo) {
        err->status = KX_ERR_NOTWRITABLE;
    }
    return 1;
}

// All rows share Get and GetNext, and the last field tells them which object is meant. Read-only
// rows have no Set handler.
KX_MIBVAR_T g_vars[] = {
    {(char*)".1", KX_ASN_INTEGER, KX_ACCESS_READ_WRITE, 0, 0, 0, 0, Get, GetNext, Set, (void*)SC_PULSE},
    {(char*)".2", KX_ASN_OBJID, KX_ACCESS_READ_WRITE, 0, 0, 0, 0, Get, GetNext, Set, (void*)SC_BIND1},
    {(char*)".3", KX_ASN_OBJID, KX_ACCESS_READ_WRITE, 0, 0, 0, 0, Get, GetNext, Set, (void*)SC_BIND2},
    {(char*)".4", KX_ASN_INTEGER, KX_ACCESS_READ_WRITE, 0, 0, 0, 0, Get, GetNext, Set, (void*)SC_SINK},
    {(char*)".5", KX_ASN_OBJID, KX_ACCESS_READ_ONLY, 0, 0, 0, 0, Get, GetNext, nullptr, (void*)SC_LASTOID},
    {(char*)".6", KX_ASN_INTEGER, KX_ACCESS_READ_ONLY, 0, 0, 0, 0, Get, GetNext, nullptr, (void*)SC_LASTVALUE},
    {(char*)".7", KX_ASN_COUNTER32, KX_ACCESS_READ_ONLY, 0, 0, 0, 0, Get, GetNext, nullptr, (void*)SC_COUNT},
    {(char*)".8", KX_ASN_INTEGER, KX_ACCESS_READ_ONLY, 0, 0, 0, 0, Get, GetNext, nullptr, (void*)SC_DEEP},
};

const KX_SUBAGENT_INFO_T g_info = {"datactrl test module", KX_MODULE_VENDOR, KX_MODULE_BUILD, KX_MODULE_BUILD_DATE};

}  // namespace

extern "C" int KXSubAgentInit(int)
{
    // Statics can outlive a close if the library stays mapped, so each start clears the bindings
    // and the sink's record.
    for (KX_OBJID_T& b : g_bind)
        KXObjidInit(&b);
    KXObjidInit(&g_lastOid);
    g_lastValue = 0;
    g_count = 0;
    // The 8 must match the number of rows in g_vars.
    g_handle = KXMibModuleRegister_cpp(".1.3.6.1.4.1.1977.97", g_vars, 8, nullptr, "dcpulse", "datactrl test module");
    return g_handle > 0 ? 1 : 0;
}

extern "C" const KX_SUBAGENT_INFO_T* KXSubAgentInfo(void)
{
    return &g_info;
}

extern "C" int KXSubAgentClose(void)
{
    KXMibModuleDeregister(g_handle);
    g_handle = 0;
    return 1;
}
