// sybase-module in the real agent: where start-up looks for the Sybase
// installation ("SYBASE" against "SybaseHome"), with the stand-in client
// libraries installed in a temporary tree.
#include "agent_process.h"
#include "standin_env.h"

#include <gtest/gtest.h>

using kxe2e::AgentProcess;
using namespace sybtest;

namespace {

// Starts a fresh agent for each case with a different mix of the SYBASE environment variable and
// the SybaseHome setting, and judges the outcome by the agent's log. The cases share two trees:
// home has the linked libraries and a scenario, empty has nothing in it, so the paths in the
// messages tell which one was used. Options builds the environment and configuration, then a case
// starts the agent, waits for the loaded or failed message and only after that reads the log.
class SybaseE2e : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        home = TempDir("e2e");
        lib = InstallLibs(home, "OCS-15_0");
        empty = TempDir("e2e-empty");
        WriteFile(home + "/scenario", "login SRV sa secret\n");
    }
    static void TearDownTestSuite()
    {
        RemoveTree(home);
        RemoveTree(empty);
    }
    // The agent with the module, its environment given by "env" words.
    static AgentProcess::Options Options(std::vector<std::string> env, std::vector<std::string> cfg = {})
    {
        AgentProcess::Options o;
        o.cfgLines = {"Modules=sybase", "LogLevel=5"};
        o.cfgLines.insert(o.cfgLines.end(), cfg.begin(), cfg.end());
        // The -u words drop any SYBASE and SYBASE_OCS inherited from the shell running the tests,
        // so a case sees just what it passes in env. Those assignments are appended last because
        // env takes its options before them.
        o.launchPrefix = {"env", "-u", "SYBASE", "-u", "SYBASE_OCS", "STANDIN_SCENARIO=" + home + "/scenario",
                          "STANDIN_LOG=" + home + "/calls.log"};
        o.launchPrefix.insert(o.launchPrefix.end(), env.begin(), env.end());
        return o;
    }
    static std::string home, lib, empty;
};
std::string SybaseE2e::home, SybaseE2e::lib, SybaseE2e::empty;

TEST_F(SybaseE2e, SybaseWinsOverSybaseHome)
{
    // The two settings disagree on purpose: only home has libraries, so the module can load only
    // if SYBASE decides.
    AgentProcess agent(Options({"SYBASE=" + home}, {"SybaseHome=" + empty}));
    ASSERT_TRUE(agent.start()) << agent.log();
    ASSERT_TRUE(agent.waitForLog("Loaded module sybase")) << agent.log();
    const std::string log = agent.log();
    EXPECT_NE(log.find("[SYBASE] SybaseHome variable is " + empty), std::string::npos) << log;
    EXPECT_NE(log.find("[SYBASE] SYBASE environment variable is set to " + home), std::string::npos) << log;
    EXPECT_NE(log.find("[SYBASE] Attempting to load Sybase libraries from " + lib), std::string::npos) << log;
    // An absent message proves something only because the log was taken after the module had
    // loaded.
    EXPECT_EQ(log.find("Attempting to load Sybase libraries from " + empty), std::string::npos) << log;
    // the client context was started with the application name
    EXPECT_NE(ReadFile(home + "/calls.log").find("cs_config appname Brivane/Tamsel"), std::string::npos);
}

TEST_F(SybaseE2e, SybaseHomeAloneBecomesSybase)
{
    AgentProcess agent(Options({}, {"SybaseHome=" + home}));
    ASSERT_TRUE(agent.start()) << agent.log();
    ASSERT_TRUE(agent.waitForLog("Loaded module sybase")) << agent.log();
    const std::string log = agent.log();
    EXPECT_NE(log.find("[SYBASE] SybaseHome variable is " + home), std::string::npos) << log;
    // SYBASE was unset at launch, so this value can only have come from SybaseHome.
    EXPECT_NE(log.find("[SYBASE] SYBASE environment variable is set to " + home), std::string::npos) << log;
    EXPECT_NE(log.find("[SYBASE] Force open on ct"), std::string::npos) << log;
}

TEST_F(SybaseE2e, NeitherSetFailsTheStart)
{
    AgentProcess agent(Options({}));
    // A module that fails to initialise does not stop the agent, so start still succeeds and the
    // failure is looked for in the log.
    ASSERT_TRUE(agent.start()) << agent.log();
    ASSERT_TRUE(agent.waitForLog("Module sybase failed to initialise")) << agent.log();
    const std::string log = agent.log();
    EXPECT_NE(log.find("[SYBASE] SybaseHome variable is not set"), std::string::npos) << log;
    EXPECT_NE(log.find("[SYBASE] SYBASE environment variable is not set"), std::string::npos) << log;
    EXPECT_EQ(log.find("Attempting to load Sybase libraries"), std::string::npos) << log;
}

TEST_F(SybaseE2e, NoLibrariesFailsTheStart)
{
    // The directory exists but has no lib tree, so unlike the case with neither setting, the
    // variable is accepted and the failure comes at loading.
    AgentProcess agent(Options({"SYBASE=" + empty}));
    ASSERT_TRUE(agent.start()) << agent.log();
    ASSERT_TRUE(agent.waitForLog("Module sybase failed to initialise")) << agent.log();
    const std::string log = agent.log();
    EXPECT_NE(log.find("[SYBASE] SYBASE environment variable is set to " + empty), std::string::npos) << log;
    EXPECT_NE(log.find("[SYBASE] Unable to load Sybase OCS client libraries"), std::string::npos) << log;
    // the agent goes on without the module
    auto r = agent.run("snmpget -v2c -c public -On {agent} .1.3.6.1.4.1.1977.22.14.1.0");
    // Any reply will do, even an error for the object, since only silence would mean the agent had
    // gone.
    EXPECT_EQ(r.out.find("Timeout"), std::string::npos) << r.out;
}

}  // namespace
