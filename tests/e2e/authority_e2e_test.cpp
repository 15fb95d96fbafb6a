// What a manager holding only the write community can reach through the
// agent configuration table, with the shipped modules: the agent's own
// files are never applied, and a file applied for a community request
// writes no SNMPv3 access control, then or after a restart, while the
// console applying the same file does.
#include "agent_process.h"
#include "text.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

using namespace std::chrono_literals;
using kxe2e::AgentProcess;
using kxe2e::RunResult;

namespace {

const std::string kConfig = ".1.3.6.1.4.1.1977.1.9.1";
const std::string kLogCtl = ".1.3.6.1.4.1.1977.9.4.1.1";
const std::string kSave = ".1.3.6.1.4.1.1977.1.3.2.0";
// vacmSecurityToGroupTable: USM user "evil" into group "grp"
const std::string kGroup = ".1.3.6.1.6.3.16.1.2.1";
const std::string kEvil = "3.4.101.118.105.108";
const std::string kVacmLine = "snmp set " + kGroup + ".5." + kEvil + " i 4 " + kGroup + ".3." + kEvil + " s grp";

class AuthorityE2e : public ::testing::Test {
protected:
    void SetUp() override
    {
        const std::string modules = kxe2e::ShippedModulesLine();
        ASSERT_FALSE(modules.empty());
        agent_ = std::make_unique<AgentProcess>(std::vector<std::string>{
            modules, "WriteCommunity=private", "LogMonStateFile=logmon.state", "LogMonXStateFile=logmonx.state",
            "LogLevel=3"});
        ASSERT_TRUE(agent_->start()) << agent_->log();
    }
    RunResult Set(const std::string& args) const
    {
        return agent_->run("snmpset -v2c -c private -On {agent} " + args);
    }
    std::string Groups() const
    {
        return agent_->run("snmpwalk -v2c -c public -On {agent} " + kGroup).out;
    }
    RunResult Console(const std::string& command) const
    {
        return kxe2e::RunArgv({kxe2e::StageDir() + "/bin/agent-console", "-p", std::to_string(agent_->port()), "-r",
                               "3", "-c", command},
                              30s);
    }
    std::unique_ptr<AgentProcess> agent_;
};

TEST_F(AuthorityE2e, StateFileSmugglingChainIsRefused)
{
    auto direct = Set(kGroup + ".5." + kEvil + " i 4");
    EXPECT_NE(direct.err.find("noAccess"), std::string::npos) << direct.err;

    // a log monitor row whose path is a console line, saved into logmon.state
    const std::string path = kxe2e::ShellQuote(kVacmLine);
    Set(kLogCtl + ".2.8 s " + path + " " + kLogCtl + ".4.8 i 1 " + kLogCtl + ".12.8 i 4");
    ASSERT_EQ(Set(kSave + " i 1").exitCode, 0);
    for (const char* own : {"logmon.state", "logmonx.state", "./logmon.state", "LOGMON.STATE."}) {
        auto r = Set(kConfig + ".5.1 s " + kxe2e::ShellQuote(own) + " " + kConfig + ".6.1 i 1 " + kConfig +
                     ".2.1 i 4");
        EXPECT_NE(r.err.find("wrongValue"), std::string::npos) << own << ": " << r.err;
    }
    EXPECT_TRUE(agent_->waitForLog("configuration file logmon.state refused: it is one of the agent's own files"))
        << agent_->log();
    // the state file's line would have made the row, with its group "grp=1"
    EXPECT_EQ(Groups().find(kEvil), std::string::npos) << Groups();
}

TEST_F(AuthorityE2e, OwnFilesAreNeverConfigurationFiles)
{
    for (const char* own : {"init.cfg", "agent.save", "agent.save.tmp", "usm.users", "engine.state",
                            "protodir.save", "hrStorage.idx", "logmon.state", "svcdisc.1", "Init.cfg"}) {
        auto r = Set(kConfig + ".5.2 s " + kxe2e::ShellQuote(own) + " " + kConfig + ".2.2 i 5");
        EXPECT_NE(r.err.find("wrongValue"), std::string::npos) << own << ": " << r.err;
    }
}

TEST_F(AuthorityE2e, AppliedFileHasTheRightsOfItsRequester)
{
    agent_->writeConfigFile("v3.cfg", kVacmLine + "\n");
    auto r = Set(kConfig + ".5.3 s v3.cfg " + kConfig + ".6.3 i 1 " + kConfig + ".2.3 i 4");
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(agent_->waitForLog("beyond the rights of community requests")) << agent_->log();
    EXPECT_EQ(Groups().find(kEvil), std::string::npos) << Groups();

    // saved and replayed at the next start, the row keeps its requester's rights
    ASSERT_EQ(Set(kSave + " i 1").exitCode, 0);
    EXPECT_NE(kxe2e::ReadFile(agent_->configDir() + "/agent.save").find("authority=\"community\""),
              std::string::npos);
    agent_->stop();
    ASSERT_TRUE(agent_->start()) << agent_->log();
    EXPECT_NE(agent_->run("snmpget -v2c -c public -On {agent} " + kConfig + ".5.3").out.find("v3.cfg"),
              std::string::npos);
    EXPECT_EQ(Groups().find(kEvil), std::string::npos) << Groups();

    // the console has the rights to apply it
    RunResult c = Console("agentconfig create index=4 file=v3.cfg control=active");
    ASSERT_EQ(c.exitCode, 0) << c.out << c.err;
    EXPECT_NE(Groups().find(kGroup + ".3." + kEvil + " = STRING: \"grp\""), std::string::npos) << Groups()
                                                                                           << agent_->log();
}

}  // namespace
