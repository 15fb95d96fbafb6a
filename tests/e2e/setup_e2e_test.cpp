// What scripts/run-agent.sh sets up: a build without the tests
// (KX_BUILD_TESTS=OFF), and a runnable configuration that later builds
// never overwrite.
#include "agent_process.h"
#include "text.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

using namespace std::chrono_literals;
using kxe2e::ReadFile;
using kxe2e::ShellQuote;

namespace {

TEST(SetupE2e, AgentBuildLeavesTestsOutAndKeepsTheEditedConfiguration)
{
    char tmpl[] = "/tmp/kx_setup_e2e_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string build = tmpl;
    const std::string configure = "cmake -S " + ShellQuote(KX_SOURCE_DIR) + " -B " + ShellQuote(build) +
                                  " -G Ninja -DKX_BUILD_TESTS=OFF";
    kxe2e::RunResult r = kxe2e::RunShell(configure, 300s);
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;

    // What a plain build would make: the agent, its tools, libraries and
    // modules; no test program, no test plug-in.
    r = kxe2e::RunShell("ninja -C " + ShellQuote(build) + " -t commands all", 60s);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    for (const char* wanted : {"stage/bin/master-agent", "stage/bin/agent-console", "stage/modules/rmonc.so"})
        EXPECT_NE(r.out.find(wanted), std::string::npos) << wanted;
    for (const char* unwanted : {"_test ", "test-modules/", "gtest"})
        EXPECT_EQ(r.out.find(unwanted), std::string::npos) << unwanted;

    // The runnable configuration comes from config/ once...
    const std::string cfg = build + "/stage/config/init.cfg";
    EXPECT_EQ(ReadFile(cfg), ReadFile(std::string(KX_SOURCE_DIR) + "/config/init.cfg"));
    // ...and an operator's edits and saved state survive the next build.
    std::ofstream(cfg, std::ios::app) << "ReadCommunity=edited\n";
    std::ofstream(build + "/stage/config/agent.save") << "# saved\n";
    const std::string edited = ReadFile(cfg);
    r = kxe2e::RunShell(configure, 300s);
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(ReadFile(cfg), edited);
    EXPECT_EQ(ReadFile(build + "/stage/config/agent.save"), "# saved\n");

    std::error_code ec;
    std::filesystem::remove_all(build, ec);
}

// A new user's first run: the shipped configuration, every module in its
// Modules= list loaded, and no error line (levels 0 to 2) in the log.
TEST(SetupE2e, ShippedConfigurationStartsWithoutErrorLines)
{
    std::vector<std::string> cfg;
    std::string modules;
    std::istringstream in(ReadFile(std::string(KX_SOURCE_DIR) + "/config/init.cfg"));
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#' || line.rfind("UdpPort", 0) == 0)
            continue;
        if (line.rfind("Modules=", 0) == 0)
            modules = line.substr(8);
        cfg.push_back(line);
    }
    ASSERT_FALSE(modules.empty());
    kxe2e::AgentProcess agent(cfg);
    ASSERT_TRUE(agent.start()) << agent.log();
    // Every listed module answers in the registration table by name.
    kxe2e::RunResult r = agent.run("snmpbulkwalk -v2c -c public -Oqv {agent} .1.3.6.1.4.1.1977.1.5");
    ASSERT_EQ(r.exitCode, 0) << r.err;
    std::istringstream names(modules);
    for (std::string name; std::getline(names, name, ',');)
        EXPECT_NE(r.out.find("\"" + name + "\""), std::string::npos) << name << " not loaded\n" << agent.log();
    const std::string err = agent.stderrText();
    for (const char* level : {"] [0] ", "] [1] ", "] [2] "})
        EXPECT_EQ(err.find(level), std::string::npos) << err;
}

// The agent's own build puts test plug-ins apart from the real modules.
TEST(SetupE2e, TestPluginsAreNotBesideTheModules)
{
    const std::string stage = kxe2e::StageDir();
    for (const char* name : {"testmod", "cfgmod", "rmonctest", "melistest", "nsdemo", "nsdemokx"})
        EXPECT_FALSE(std::filesystem::exists(stage + "/modules/" + name + ".so")) << name;
    EXPECT_TRUE(std::filesystem::exists(kxe2e::TestModuleDir() + "/testmod.so"));
    // the real modules are reachable from the tests' module folder too
    EXPECT_TRUE(std::filesystem::exists(kxe2e::TestModuleDir() + "/rmonc.so"));
}

// Every key the README documents, with the shipped modules loaded: none is
// reported as unknown, though rmonc reads some only when it makes a row.
// A misspelt one is, with its line; so is a key of a module not loaded.
TEST(SetupE2e, OnlyKeysNobodyKnowsAreReported)
{
    const std::vector<std::string> documented = {
        "ReadCommunity=public", "WriteCommunity=private", "CommunitySources=127.0.0.0/8",
        "Modules=rmonc,mib2,logmonx,agentinfo,agentreg", "TrapDestination=127.0.0.1:1162 trapcomm v2c",
        "LogLevel=3", "LogFile=agent.log", "LogSyslog=off", "ListenAddress=0.0.0.0", "MaxMessageSize=65507",
        "MasterAddress=127.0.0.1", "RestoreState=on", "ConsoleKnockSources=127.0.0.0/8",
        "ConsoleRequireEncryption=off", "ConsoleHandshakeTimeout=5", "ConsoleIdleTimeout=0", "TrapsEnabled=on",
        "EnableAuthenTraps=off", "SysObjId=.1.3.6.1.4.1.1977", "SysDescrOverrideValue=test host",
        "EventLogLimit=100", "EventCommunity=talsom", "TrapVersion=1", "HeartbeatCommunity=talsom",
        "LogMonXStateFile=logmonx.state"};
    std::vector<std::string> cfg = documented;
    cfg.push_back("WriteComunity=oops");   // the line after UdpPort and the documented keys
    kxe2e::AgentProcess agent(cfg);
    ASSERT_TRUE(agent.start()) << agent.log();
    const std::string err = agent.stderrText();
    EXPECT_EQ(kxe2e::Count(err, "is not a key the agent or a loaded module reads"), 1u) << err;
    EXPECT_NE(err.find("init.cfg line " + std::to_string(documented.size() + 2) + ": \"WriteComunity\" is not a key"),
              std::string::npos)
        << err;
    EXPECT_EQ(err.find("oops"), std::string::npos) << "a value in the log";

    // Without rmonc its keys are unknown.
    kxe2e::AgentProcess bare({"Modules=agentreg", "EventLogLimit=100"});
    ASSERT_TRUE(bare.start()) << bare.log();
    EXPECT_NE(bare.stderrText().find("init.cfg line 3: \"EventLogLimit\" is not a key"), std::string::npos)
        << bare.log();
}

}  // namespace
