// The configuration tables in the real core: a destroyed row's variable rows
// go with the request that destroys it, and come back with its undo.
#include "../configtable.h"

#include "kx_core_set.h"   // whole-request SETs through the core

#include <kx/kx.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

const std::string kConfig = ".1.3.6.1.4.1.1977.1.9.1";
const std::string kVar = ".1.3.6.1.4.1.1977.1.10.1";

std::string Cfg(int column, int index)
{
    return kConfig + "." + std::to_string(column) + "." + std::to_string(index);
}
std::string Var(int column, int index, int k)
{
    return kVar + "." + std::to_string(column) + "." + std::to_string(index) + "." + std::to_string(k);
}

const std::string kFailing = ".1.3.6.1.4.1.1977.96.1.0";   // a SET of it fails at commit

using kxtest::GetType;
using kxtest::SetRequest;

TEST(ConfigTable, DestroyedRowTakesItsVariableRowsAtOnce)
{
    teagentmib::ConfigTables tables;
    ASSERT_TRUE(teagentmib::CreateConfigTables(&tables));
    const int handle = kxtest::RegisterCommitFailingScalar(".1.3.6.1.4.1.1977.96");
    ASSERT_GT(handle, 0);

    ASSERT_EQ(SetRequest({{Cfg(2, 7), 5, nullptr}, {Cfg(8, 7), 2, nullptr}}), 0);
    ASSERT_EQ(SetRequest({{Var(2, 7, 1), 0, "NAME"}}), 0);
    ASSERT_EQ(GetType(Var(2, 7, 1)), KX_ASN_OCTETSTRING);

    // Undone: the row and its variables stay.
    EXPECT_EQ(SetRequest({{Cfg(2, 7), 6, nullptr}, {kFailing, 1, nullptr}}), KX_ERR_COMMITFAILED);
    EXPECT_EQ(GetType(Cfg(8, 7)), KX_ASN_INTEGER);
    EXPECT_EQ(GetType(Var(2, 7, 1)), KX_ASN_OCTETSTRING);
    EXPECT_EQ(SetRequest({{Var(3, 7, 2), 0, "v"}}), 0);

    // Standing: the next request sees neither, before any timer has run
    // (the table deletes the row itself only on its next pass).
    ASSERT_EQ(SetRequest({{Cfg(2, 7), 6, nullptr}}), 0);
    EXPECT_EQ(GetType(Cfg(8, 7)), KX_ASN_NOSUCHINSTANCE);
    for (int k : {1, 2})
        EXPECT_EQ(GetType(Var(2, 7, k)), KX_ASN_NOSUCHINSTANCE) << k;
    EXPECT_EQ(SetRequest({{Var(3, 7, 1), 0, "v"}}), KX_ERR_NOCREATION);

    // The table's next SET deletes the row for good: still nothing, and a
    // row made again under that index starts without variables.
    ASSERT_EQ(SetRequest({{Cfg(2, 7), 5, nullptr}}), 0);
    EXPECT_EQ(GetType(Var(2, 7, 1)), KX_ASN_NOSUCHINSTANCE);
    ASSERT_EQ(SetRequest({{Cfg(2, 7), 6, nullptr}}), 0);

    KXMibModuleDeregister(handle);
    teagentmib::DestroyConfigTables(&tables);
}

} // namespace
