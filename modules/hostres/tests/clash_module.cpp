// Test plug-in "hrclash": holds hrFSIndex (.1.3.6.1.2.1.25.3.8.1.1) so that
// hostres, loaded after it, cannot register its file-system table.
#include <kx/module.h>

namespace {

// Answers 7 whatever instance is asked for; the registration is what counts, not the value.
int Get(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T*)
{
    KXVarBindSetInt(vb, KX_ASN_INTEGER, 7);
    return 1;
}

int GetNext(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx)
{
    // An OID longer than the registered one is already at or past the single instance, so the walk
    // ends here unless ctx->before is set.
    if (!ctx->before && vb->oid.len > ctx->regOid->len) {
        KXVarBindSetType(vb, KX_ASN_ENDOFMIBVIEW);
        return 1;
    }
    // Otherwise the answer is the registered OID with .0 appended.
    const uint32_t zero = 0;
    KXObjidCopy(&vb->oid, ctx->regOid);
    KXObjidAppend(&vb->oid, &zero, 1);
    return Get(vb, ctx);
}

KX_MIBVAR_T g_vars[] = {
    {const_cast<char*>(".1.3.6.1.2.1.25.3.8.1.1"), KX_ASN_INTEGER, KX_ACCESS_READ_ONLY, 0, 0, 0, 0, Get, GetNext,
     nullptr, nullptr},
};
int g_handle = 0;
const KX_SUBAGENT_INFO_T kInfo = {"hostres clash", KX_MODULE_VENDOR, KX_MODULE_BUILD, KX_MODULE_BUILD_DATE};

}  // namespace

extern "C" int KXSubAgentInit(int)
{
    // A handle above 0 means the object is held; anything else makes the load fail.
    g_handle = KXMibModuleRegister_cpp(nullptr, g_vars, 1, nullptr, "hrclash", "hrclash");
    return g_handle > 0 ? 1 : 0;
}

extern "C" const KX_SUBAGENT_INFO_T* KXSubAgentInfo(void)
{
    return &kInfo;
}

extern "C" int KXSubAgentClose(void)
{
    if (g_handle > 0)
        KXMibModuleDeregister(g_handle);
    // Cleared so that a second close does not deregister the handle again.
    g_handle = 0;
    return 1;
}
