// A plug-in for tests only, under .1.3.6.1.4.1.1977.96:
//   .1.0 pulse (read-write INTEGER): a SET pulses the event with that index,
//        with trap object .1.3.6.1.4.1.1977.96.0.7, enterprise
//        .1.3.6.1.4.1.1977.96, specific number 7 and the knob as binding;
//   .2.0 knob (read-write INTEGER): a value for alarms to watch.
#include <kx/kx.h>
#include <kx/module.h>
#include <varnex/events.h>

namespace {

enum { SC_PULSE = 1, SC_KNOB = 2 };

int32_t g_knob = 0;
int g_handle = 0;

// The only instance is the registered OID plus a single 0. The length is compared first, so the
// subidentifier read after it is within the OID.
bool IsInstance(const KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx)
{
    return vb->oid.len == ctx->regOid->len + 1 && vb->oid.ids[ctx->regOid->len] == 0;
}

// The SC_ value travels in the record's user data pointer, which lets both variables share one set
// of handlers.
int Which(const KX_QUERY_CONTEXT_T* ctx)
{
    return int(reinterpret_cast<intptr_t>(ctx->record->userData));
}

int Get(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx)
{
    if (!IsInstance(vb, ctx)) {
        KXVarBindSetType(vb, KX_ASN_NOSUCHINSTANCE);
        return 1;
    }
    KXVarBindSetInt(vb, KX_ASN_INTEGER, Which(ctx) == SC_KNOB ? g_knob : 0);
    return 1;
}

// Each variable has one instance, so the answer is either .0 or the end. A request from .2 gets
// .2.0; one from .2.0 is already longer than the registered OID and ends the walk, unless the
// context has before set.
int GetNext(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx)
{
    if (!ctx->before && vb->oid.len > ctx->regOid->len) {
        KXVarBindSetType(vb, KX_ASN_ENDOFMIBVIEW);
        return 1;
    }
    KXObjidCopy(&vb->oid, ctx->regOid);
    uint32_t zero = 0;
    KXObjidAppend(&vb->oid, &zero, 1);
    KXVarBindSetInt(vb, KX_ASN_INTEGER, Which(ctx) == SC_KNOB ? g_knob : 0);
    return 1;
}

// If the list cannot be grown the event is still pulsed, just without the knob binding. The list
// belongs to this function and is freed once the pulse returns.
void Pulse(int index)
{
    KX_OBJID_T trapOid, enterprise;
    KXObjidSetStr(&trapOid, ".1.3.6.1.4.1.1977.96.0.7");
    KXObjidSetStr(&enterprise, ".1.3.6.1.4.1.1977.96");
    KX_VARBINDLIST_T binds;
    KXVarBindListInit(&binds);
    if (KXVarBindListRealloc(&binds, 1)) {
        KXObjidSetStr(&binds.list[0].oid, ".1.3.6.1.4.1.1977.96.2.0");
        KXVarBindSetInt(&binds.list[0], KX_ASN_INTEGER, g_knob);
    }
    KXEventPulse(index, &trapOid, &enterprise, 7, &binds, nullptr);
    KXVarBindListFree(&binds);
}

int Set(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx, KX_SNMPERROR_T* err)
{
    if (!IsInstance(vb, ctx)) {
        // The status is left alone in the undo phase, so undoing does not report an error of its
        // own.
        if (ctx->phase != KX_PHASE_UNDO)
            err->status = KX_ERR_NOCREATION;
        return 1;
    }
    if (vb->value.type != KX_ASN_INTEGER)
        return 1;
    // The knob is written on undo as well as on commit, taking whatever value the binding then
    // carries. A pulse cannot be taken back, so it fires on commit only.
    if (Which(ctx) == SC_KNOB) {
        if (ctx->phase == KX_PHASE_COMMIT || ctx->phase == KX_PHASE_UNDO)
            g_knob = vb->value.v.i;
    } else if (ctx->phase == KX_PHASE_COMMIT) {
        Pulse(vb->value.v.i);
    }
    return 1;
}

KX_MIBVAR_T g_vars[] = {
    {(char*)".1", KX_ASN_INTEGER, KX_ACCESS_READ_WRITE, 0, 0, 0, 0, Get, GetNext, Set, (void*)SC_PULSE},
    {(char*)".2", KX_ASN_INTEGER, KX_ACCESS_READ_WRITE, 0, 0, 0, 0, Get, GetNext, Set, (void*)SC_KNOB},
};

const KX_SUBAGENT_INFO_T g_info = {"rmonc test module", KX_MODULE_VENDOR, KX_MODULE_BUILD,
                                   KX_MODULE_BUILD_DATE};

}  // namespace

extern "C" int KXSubAgentInit(int)
{
    // Each load starts with the knob at 0, whatever an earlier load left in it.
    g_knob = 0;
    g_handle = KXMibModuleRegister_cpp(".1.3.6.1.4.1.1977.96", g_vars, 2, nullptr, "rmonctest", "rmonc test module");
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
