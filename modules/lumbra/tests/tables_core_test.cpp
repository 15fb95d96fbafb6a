// The control table in the real core: a destroyed row's counter rows go
// with the request that destroys it, and come back with its undo.
#include "lumbra.h"

#include "agent/engine.h"   // the core's whole-request SET

#include <melis/module.h>

#include <kx/kx.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using namespace lumbra;

namespace {

const std::string kBase = ".1.3.6.1.4.1.1977.22.10";

std::string Ctl(int column, int index)
{
    return kBase + ".11.1." + std::to_string(column) + "." + std::to_string(index);
}
std::string Ctr(int index, int n)
{
    return kBase + ".12.1.2." + std::to_string(index) + "." + std::to_string(n);
}

// A scalar whose every SET fails at commit, so a request can be undone
// after its earlier bindings committed.
int GetFailing(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T*)
{
    KXVarBindSetInt(vb, KX_ASN_INTEGER, 0);
    return 1;
}
int GetNextFailing(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T*)
{
    KXVarBindSetType(vb, KX_ASN_ENDOFMIBVIEW);
    return 1;
}
int SetFailing(KX_VARBIND_T*, KX_QUERY_CONTEXT_T* ctx, KX_SNMPERROR_T* err)
{
    err->status = ctx->phase == KX_PHASE_COMMIT ? KX_ERR_COMMITFAILED : KX_ERR_NOERROR;
    return 1;
}
KX_MIBVAR_T g_failing[] = {
    {(char*)".1.0", KX_ASN_INTEGER, KX_ACCESS_READ_WRITE, 0, 0, 0, 0, GetFailing, GetNextFailing, SetFailing, nullptr},
};
const std::string kFailing = ".1.3.6.1.4.1.1977.96.1.0";

// One request: integers, or text where given.
struct Binding {
    std::string oid;
    int i;
    const char* s;
};

int SetRequest(const std::vector<Binding>& bs)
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
    const int status = corvel::RouteSet(vbs.data(), static_cast<int>(vbs.size()), corvel::InternalRequest(), &at);
    for (auto& vb : vbs)
        KXVarBindFree(&vb);
    return status;
}

int GetType(const std::string& oid)
{
    KX_VARBIND_T vb;
    KXVarBindInit(&vb);
    EXPECT_TRUE(KXObjidSetStr(&vb.oid, oid.c_str()));
    KXMibGet(&vb);
    const int type = vb.value.type;
    KXVarBindFree(&vb);
    return type;
}

TEST(LumbraControlTable, DestroyedRowTakesItsCounterRowsAtOnce)
{
    g_collectiontable = new CLbCollectionTable;
    g_controltable = new CLbControlTable;
    g_countertable = new CLbCounterTable;
    g_datatable = new CLbDataTable;
    melis::CMelisModule module(kBase.c_str(), "lumbra", "");
    module.Add("10.1", g_collectiontable);
    module.Add("11.1", g_controltable);
    module.Add("12.1", g_countertable);
    module.Add("13.1", g_datatable);
    ASSERT_TRUE(module.Register());
    const int handle = KXMibModuleRegister_cpp(".1.3.6.1.4.1.1977.96", g_failing, 1, nullptr, "failing", "");
    ASSERT_GT(handle, 0);

    ASSERT_EQ(SetRequest({{Ctl(2, 3), 5, nullptr}}), 0);
    ASSERT_EQ(SetRequest({{Ctr(3, 1), 0, "heap"}}), 0);
    ASSERT_EQ(GetType(Ctr(3, 1)), KX_ASN_OCTETSTRING);

    // Undone: the row and its counters stay.
    EXPECT_EQ(SetRequest({{Ctl(2, 3), 6, nullptr}, {kFailing, 1, nullptr}}), KX_ERR_COMMITFAILED);
    EXPECT_EQ(GetType(Ctl(2, 3)), KX_ASN_INTEGER);
    EXPECT_EQ(GetType(Ctr(3, 1)), KX_ASN_OCTETSTRING);
    EXPECT_EQ(SetRequest({{Ctr(3, 2), 0, "load"}}), 0);

    // Standing: the next request sees none of them, before any timer has
    // run (the table deletes the row itself only on its next pass).
    ASSERT_EQ(SetRequest({{Ctl(2, 3), 6, nullptr}}), 0);
    EXPECT_EQ(GetType(Ctl(2, 3)), KX_ASN_NOSUCHINSTANCE);
    for (int n : {1, 2})
        EXPECT_EQ(GetType(Ctr(3, n)), KX_ASN_NOSUCHINSTANCE) << n;
    EXPECT_EQ(SetRequest({{Ctr(3, 1), 0, "wait"}}), KX_ERR_NOCREATION);

    // The table's next SET deletes the row for good: still nothing, and a
    // row made again under that index starts without counters.
    ASSERT_EQ(SetRequest({{Ctl(2, 3), 5, nullptr}}), 0);
    EXPECT_EQ(GetType(Ctr(3, 1)), KX_ASN_NOSUCHINSTANCE);
    ASSERT_EQ(SetRequest({{Ctl(2, 3), 6, nullptr}}), 0);

    KXMibModuleDeregister(handle);
    module.Deregister();
    g_collectiontable = nullptr;
    g_controltable = nullptr;
    g_countertable = nullptr;
    g_datatable = nullptr;
}

}  // namespace
