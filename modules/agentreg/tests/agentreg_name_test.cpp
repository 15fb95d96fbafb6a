// The module names a manager may write into the sub-agent table: plain
// names only, never a path.
#include "../agentreg.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Passes the size along, so a zero byte inside the string reaches the check.
bool Valid(const std::string& s)
{
    return AgentRegNameValid(reinterpret_cast<const unsigned char*>(s.data()), s.size());
}

TEST(AgentRegName, PlainModuleNamesOnly)
{
    // The last name has 67 characters and passes because ".so" is dropped before the limit of 64
    // applies.
    for (const std::string& ok : std::vector<std::string>{"mib2", "rmonc", "agent_reg-2", "mib2.so", "a.b", std::string(64, 'm'),
                                 std::string(64, 'm') + ".so"})
        EXPECT_TRUE(Valid(ok)) << ok;
    // The explicit length 5 keeps the zero; cut there, the name would be a valid "mib".
    for (const std::string& bad : std::vector<std::string>{"", ".so", "/usr/lib/x.so", "../modules/mib2", "sub/mib2", "..", "a..b", ".hidden",
                                  "-rf", "mib 2", "mib2\n", std::string("mib\0" "2", 5), "mib2;ls", "\xc3\xa9",
                                  std::string(65, 'm'), "back\\slash"})
        EXPECT_FALSE(Valid(bad)) << bad;
    // Null is refused whatever length is claimed.
    EXPECT_FALSE(AgentRegNameValid(nullptr, 4));
}

} // namespace
