// The sub-agent registration table of the running agent: modules loaded at
// start appear by themselves, a manager loads and unloads a module by name
// through a row, and names that are paths are refused.
#include "agent_fixture.h"
#include "agent_process.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <thread>

using namespace std::chrono_literals;

namespace {

const std::string kEntry = ".1.3.6.1.4.1.1977.1.5.1";
// a scalar of the test plug-in
const std::string kTestmodLabel = ".1.3.6.1.4.1.1977.99.1.1.0";

std::string Col(int column, int index)
{
    return kEntry + "." + std::to_string(column) + "." + std::to_string(index);
}

class AgentRegE2e : public kxe2e::AgentFixture<> {
protected:
    // The row index whose path column holds the name, or -1.
    int RowOf(const std::string& name)
    {
        auto r = agent_->run("snmpwalk -v2c -c public -On {agent} " + kEntry + ".2");
        std::regex line("\\.2\\.(\\d+) = STRING: \"" + name + "\"");
        std::smatch m;
        return std::regex_search(r.out, m, line) ? std::stoi(m[1]) : -1;
    }
    bool TestmodAnswers()
    {
        auto r = Get(kTestmodLabel);
        return r.out.find("test module") != std::string::npos;
    }
};

TEST_F(AgentRegE2e, ModulesLoadedAtStartHaveMonitorRows)
{
    Start("agentreg,testmod");
    const int self = RowOf("agentreg");
    const int test = RowOf("testmod");
    ASSERT_GT(self, 0);
    ASSERT_GT(test, 0);
    auto r = Get(Col(3, self) + " " + Col(4, self) + " " + Col(5, self) + " " + Col(6, self) + " " +
                 Col(7, test) + " " + Col(8, test));
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("\"Subagent Registration MIB\""), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"Zelkor Corporation\""), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"78\""), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"May 17 2013\""), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(Col(7, test) + " = STRING: \"monitor\""), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(Col(8, test) + " = INTEGER: 1"), std::string::npos) << r.out;

    // This module's own row can be neither deactivated nor destroyed.
    for (int status : {2, 6}) {
        r = Set(Col(8, self) + " i " + std::to_string(status));
        EXPECT_NE(r.exitCode, 0);
        EXPECT_NE(r.err.find("inconsistentValue"), std::string::npos) << r.err;
    }
    // A second row with a path that a row already has, in either spelling.
    for (const char* same : {"testmod", "testmod.so"}) {
        r = Set(Col(2, 40) + " s " + same + " " + Col(8, 40) + " i 5");
        EXPECT_NE(r.err.find("inconsistentValue"), std::string::npos) << same << ": " << r.err;
    }
    // Changing the path of an active row.
    r = Set(Col(2, test) + " s other");
    EXPECT_NE(r.err.find("inconsistentValue"), std::string::npos) << r.err;

    // A row the refresh made holds no reference of its own: taking it down
    // would change nothing, so it is refused and the module stays loaded for
    // whoever loaded it.
    for (int status : {2, 6}) {
        r = Set(Col(8, test) + " i " + std::to_string(status));
        EXPECT_NE(r.exitCode, 0) << status;
        EXPECT_NE(r.err.find("inconsistentValue"), std::string::npos) << status << ": " << r.err;
        EXPECT_TRUE(TestmodAnswers());
        r = Get(Col(8, test));
        EXPECT_NE(r.out.find(Col(8, test) + " = INTEGER: 1"), std::string::npos) << r.out;
    }
}

TEST_F(AgentRegE2e, RowLoadsAndUnloadsModuleByName)
{
    Start("agentreg");
    ASSERT_FALSE(TestmodAnswers());

    auto r = Set(Col(2, 7) + " s testmod " + Col(7, 7) + " s manager " + Col(8, 7) + " i 4");
    ASSERT_EQ(r.exitCode, 0) << r.err << agent_->log();
    EXPECT_TRUE(TestmodAnswers());
    r = Get(Col(4, 7) + " " + Col(8, 7) + " " + Col(7, 7));
    EXPECT_NE(r.out.find("\"Zelkor Corporation\""), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("INTEGER: 1"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"manager\""), std::string::npos) << r.out;

    // notInService unloads, active loads again, destroy unloads and removes
    r = Set(Col(8, 7) + " i 2");
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_FALSE(TestmodAnswers());
    r = Set(Col(8, 7) + " i 1");
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(TestmodAnswers());
    r = Set(Col(8, 7) + " i 6");
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_FALSE(TestmodAnswers());
    std::this_thread::sleep_for(1100ms);   // past the refresh period
    EXPECT_EQ(RowOf("testmod"), -1);
}

TEST_F(AgentRegE2e, PathsAndUnknownModulesAreRefused)
{
    Start("agentreg");
    const std::string modules = kxe2e::TestModuleDir() + "/testmod.so";
    for (const std::string& path : {modules, std::string("../modules/testmod"), std::string("/tmp/x.so"),
                                    std::string("sub/testmod"), std::string("..")}) {
        auto r = Set(Col(2, 9) + " s \"" + path + "\" " + Col(8, 9) + " i 4");
        EXPECT_NE(r.exitCode, 0) << path;
        EXPECT_NE(r.err.find("wrongValue"), std::string::npos) << path << ": " << r.err;
    }
    EXPECT_FALSE(TestmodAnswers());
    // A plain name that is no module cannot become active.
    auto r = Set(Col(2, 9) + " s nosuchmodule " + Col(8, 9) + " i 4");
    EXPECT_NE(r.exitCode, 0);
    r = Set(Col(2, 9) + " s nosuchmodule " + Col(8, 9) + " i 5");
    ASSERT_EQ(r.exitCode, 0) << r.err;
    r = Set(Col(8, 9) + " i 1");
    EXPECT_NE(r.exitCode, 0);
    r = Get(Col(8, 9));
    EXPECT_NE(r.out.find("INTEGER: 3"), std::string::npos) << r.out;   // notReady
    EXPECT_TRUE(agent_->running());
}

} // namespace
