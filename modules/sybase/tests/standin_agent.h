// The real agent loading the module with the stand-in client libraries of a
// temporary SYBASE tree, and the snmp tools the end-to-end tests drive it with.
#ifndef SYBASE_TESTS_STANDIN_AGENT_H
#define SYBASE_TESTS_STANDIN_AGENT_H

#include "agent_process.h"
#include "standin_env.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace sybtest {

inline kxe2e::AgentProcess::Options StandinAgentOptions(const std::string& home, const std::string& scenario)
{
    kxe2e::AgentProcess::Options o;
    o.cfgLines = {"Modules=sybase", "LogLevel=5", "WriteCommunity=private"};
    o.launchPrefix = {"env", "-u", "SYBASE_OCS", "SYBASE=" + home, "STANDIN_SCENARIO=" + scenario,
                      "STANDIN_LOG=" + home + "/calls.log"};
    return o;
}

inline kxe2e::RunResult SnmpSet(const kxe2e::AgentProcess* a, const std::string& args)
{
    return a->run("snmpset -v2c -c private -On {agent} " + args);
}

inline std::string SnmpGet(const kxe2e::AgentProcess* a, const std::string& oid)
{
    return a->run("snmpget -v2c -c public -On -Oqv {agent} " + oid).out;
}

inline std::string SnmpWalk(const kxe2e::AgentProcess* a, const std::string& oid,
                            std::chrono::milliseconds timeout = std::chrono::seconds(30))
{
    return a->run("snmpbulkwalk -v2c -c public -On -Oq {agent} " + oid, timeout).out;
}

// One agent shared by the cases of a test program; Suite is the fixture
// itself, so each fixture has its own.
template <class Suite>
class StandinAgentSuite : public ::testing::Test {
protected:
    // Installs the libraries under a new temporary tree, writes the
    // scenario there and starts the agent on it.
    static void StartAgent(const char* tag, const std::string& scenario)
    {
        home = TempDir(tag);
        InstallLibs(home, "OCS-15_0");
        WriteFile(home + "/scenario", scenario);
        agent = new kxe2e::AgentProcess(StandinAgentOptions(home, home + "/scenario"));
        ASSERT_TRUE(agent->start()) << agent->log();
        ASSERT_TRUE(agent->waitForLog("Loaded module sybase")) << agent->log();
    }
    static void TearDownTestSuite()
    {
        delete agent;
        agent = nullptr;
        RemoveTree(home);
    }

    static kxe2e::RunResult Set(const std::string& args) { return SnmpSet(agent, args); }
    static std::string Get(const std::string& oid) { return SnmpGet(agent, oid); }
    static std::string Walk(const std::string& oid) { return SnmpWalk(agent, oid); }

    static inline kxe2e::AgentProcess* agent = nullptr;
    static inline std::string home;
};

}  // namespace sybtest

#endif
