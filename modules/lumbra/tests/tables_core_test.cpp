// The control table in the real core: a destroyed row's counter rows go
// with the request that destroys it, and come back with its undo.
#include "lumbra.h"

#include "kx_core_set.h"   // whole-request SETs through the core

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

const std::string kFailing = ".1.3.6.1.4.1.1977.96.1.0";   // a SET of it fails at commit

using kxtest::GetType;
using kxtest::SetRequest;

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
    const int handle = kxtest::RegisterCommitFailingScalar(".1.3.6.1.4.1.1977.96");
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
