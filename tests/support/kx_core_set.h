// Requests into the real core, in process, for tests of tables whose rows
// live in it: a whole-request SET through the core's routing (reserve,
// consistent, commit, undo) and the type a GET answers. Needs the core's
// own headers on the include path ("agent/engine.h").
#ifndef KX_TESTS_CORE_SET_H
#define KX_TESTS_CORE_SET_H

#include "agent/engine.h"

#include <kx/kx.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace kxtest {

// One binding: an integer, or text where s is given.
struct Binding {
    std::string oid;
    int i;
    const char* s;
};

// The request's error status; errIndex, when given, gets its error index.
inline int SetRequest(const std::vector<Binding>& bs, int* errIndex = nullptr)
{
    std::vector<KX_VARBIND_T> vbs(bs.size());
    for (size_t k = 0; k < bs.size(); ++k) {
        KXVarBindInit(&vbs[k]);
        EXPECT_TRUE(KXObjidSetStr(&vbs[k].oid, bs[k].oid.c_str()));
        if (bs[k].s)
            KXVarBindSetOctets(&vbs[k], KX_ASN_OCTETSTRING, bs[k].s, static_cast<int>(std::strlen(bs[k].s)));
        else
            KXVarBindSetInt(&vbs[k], KX_ASN_INTEGER, bs[k].i);
    }
    int at = 0;
    const int status =
        corvel::RouteSet(vbs.data(), static_cast<int>(vbs.size()), corvel::InternalRequest(), errIndex ? errIndex : &at);
    for (auto& vb : vbs)
        KXVarBindFree(&vb);
    return status;
}

inline int GetType(const std::string& oid)
{
    KX_VARBIND_T vb;
    KXVarBindInit(&vb);
    EXPECT_TRUE(KXObjidSetStr(&vb.oid, oid.c_str()));
    KXMibGet(&vb);
    const int type = vb.value.type;
    KXVarBindFree(&vb);
    return type;
}

// A scalar whose every SET fails at commit, so a request that names it last
// is undone after its earlier bindings committed. Registered under base; its
// instance is base + ".1.0". Returns the registration handle.
namespace detail {
inline int GetFailing(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T*)
{
    KXVarBindSetInt(vb, KX_ASN_INTEGER, 0);
    return 1;
}
inline int GetNextFailing(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T*)
{
    KXVarBindSetType(vb, KX_ASN_ENDOFMIBVIEW);
    return 1;
}
inline int SetFailing(KX_VARBIND_T*, KX_QUERY_CONTEXT_T* ctx, KX_SNMPERROR_T* err)
{
    err->status = ctx->phase == KX_PHASE_COMMIT ? KX_ERR_COMMITFAILED : KX_ERR_NOERROR;
    return 1;
}
inline KX_MIBVAR_T g_failing[] = {
    {(char*)".1.0", KX_ASN_INTEGER, KX_ACCESS_READ_WRITE, 0, 0, 0, 0, GetFailing, GetNextFailing, SetFailing, nullptr},
};
}  // namespace detail

inline int RegisterCommitFailingScalar(const char* base)
{
    return KXMibModuleRegister_cpp(base, detail::g_failing, 1, nullptr, "failing", "");
}

}  // namespace kxtest

#endif
