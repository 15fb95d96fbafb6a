// Row creation as a manager sees it with snmpset, on tables of both module
// frameworks and on the protocol directory: a status that names a state of
// an existing row creates nothing, createAndGo of a row that cannot run
// creates nothing, control indexes outside 1..65535 are refused, and rows
// at the ends of that range come back after a restart.
#include "agent_process.h"
#include "text.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using kxe2e::AgentProcess;

namespace {

const std::string kSrLog = ".1.3.6.1.4.1.1977.9.4.1.1.";      // 2 file, 12 RowStatus
const std::string kLogmon = ".1.3.6.1.4.1.1977.30.1.1.";      // 2 RowStatus, 3 file
const std::string kEvent = ".1.3.6.1.2.1.16.9.1.1.";          // 7 EntryStatus
const std::string kMatrix = ".1.3.6.1.2.1.16.15.1.1.";        // 2 data source, 12 RowStatus
const std::string kTopN = ".1.3.6.1.2.1.16.15.4.1.";          // 2 matrix index, 11 RowStatus
const std::string kDir = ".1.3.6.1.2.1.16.11.2.1.";           // 4 descr, 7 host, 9 owner, 10 RowStatus
const std::string kTcp8090 = "16.0.0.0.1.0.0.8.0.0.0.0.6.0.0.31.154.4.0.0.0.0";
const std::string kIf900 = ".1.3.6.1.2.1.2.2.1.1.900";
const std::string kNoInstance = "No Such Instance currently exists at this OID";

class RowRulesE2e : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        agent = new AgentProcess(std::vector<std::string>{
            "Modules=rmonc,rmon2,sysres,logmonx", "WriteCommunity=private", "CaptureInterfaces=none",
            "CaptureFile=900, cap0, cap0.pcap, 10.1.0.1, fast"});
        started = agent->start();
    }
    static void TearDownTestSuite()
    {
        delete agent;
        agent = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(started) << agent->log(); }

    static std::string Get(const std::string& oid)
    {
        return kxe2e::Trim(agent->run("snmpget -v2c -c public -On -Oqv {agent} " + oid).out);
    }
    // "" on success, else the error's name
    static std::string Set(const std::string& args)
    {
        auto r = agent->run("snmpset -v2c -c private -On {agent} " + args);
        if (r.exitCode == 0)
            return "";
        size_t at = r.err.find("Reason: ");
        return at == std::string::npos ? r.err : r.err.substr(at + 8, r.err.find_first_of(" \n", at + 8) - at - 8);
    }
    static std::string File() { return agent->configDir() + "/watched.log"; }

    static AgentProcess* agent;
    static bool started;
};
AgentProcess* RowRulesE2e::agent = nullptr;
bool RowRulesE2e::started = false;

TEST_F(RowRulesE2e, StatusOfAnExistingRowCreatesNothing)
{
    agent->writeConfigFile("watched.log", "");
    struct Case {
        std::string args;
        std::string error;
        std::string missing;   // an instance of the row that must not exist
    } cases[] = {
        {kSrLog + "12.5 i 1", "inconsistentValue", kSrLog + "12.5"},
        {kSrLog + "2.6 s " + File() + " " + kSrLog + "12.6 i 1", "inconsistentValue", kSrLog + "12.6"},
        {kSrLog + "12.7 i 2", "inconsistentValue", kSrLog + "12.7"},
        {kLogmon + "3.5 s " + File() + " " + kLogmon + "2.5 i 1", "inconsistentValue", kLogmon + "2.5"},
        {kMatrix + "2.5 o " + kIf900 + " " + kMatrix + "12.5 i 1", "inconsistentValue", kMatrix + "12.5"},
        {kEvent + "7.5 i 1", "inconsistentValue", kEvent + "7.5"},
        {kEvent + "7.6 i 3", "inconsistentValue", kEvent + "7.6"},
        {kDir + "4." + kTcp8090 + " s web", "noCreation", kDir + "10." + kTcp8090},
        {kDir + "9." + kTcp8090 + " s me " + kDir + "7." + kTcp8090 + " i 3", "noCreation", kDir + "10." + kTcp8090},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Set(c.args), c.error) << c.args;
        EXPECT_EQ(Get(c.missing), kNoInstance) << c.args;
    }
    // the creating values make the rows
    EXPECT_EQ(Set(kSrLog + "2.5 s " + File() + " " + kSrLog + "12.5 i 4"), "");
    EXPECT_EQ(Get(kSrLog + "12.5"), "1");
    EXPECT_EQ(Set(kEvent + "7.5 i 2"), "");
    EXPECT_EQ(Get(kEvent + "7.5"), "3");
    EXPECT_EQ(Set(kDir + "4." + kTcp8090 + " s web " + kDir + "10." + kTcp8090 + " i 5"), "");
    EXPECT_EQ(Get(kDir + "10." + kTcp8090), "2");
    EXPECT_EQ(Get(kDir + "4." + kTcp8090), "\"web\"");
    EXPECT_EQ(Set(kDir + "10." + kTcp8090 + " i 6"), "");
}

TEST_F(RowRulesE2e, TopNCreateAndGoNeedsItsMatrixRow)
{
    ASSERT_EQ(Set(kMatrix + "2.1 o " + kIf900 + " " + kMatrix + "12.1 i 4"), "");
    ASSERT_EQ(Get(kMatrix + "12.1"), "1");
    // matrix row 77 does not exist, in either order of the bindings
    EXPECT_EQ(Set(kTopN + "2.3 i 77 " + kTopN + "11.3 i 4"), "inconsistentValue");
    EXPECT_EQ(Get(kTopN + "11.3"), kNoInstance);
    EXPECT_EQ(Set(kTopN + "11.4 i 4 " + kTopN + "2.4 i 77"), "inconsistentValue");
    EXPECT_EQ(Get(kTopN + "11.4"), kNoInstance);
    EXPECT_EQ(Set(kTopN + "2.5 i 1 " + kTopN + "11.5 i 4"), "");
    EXPECT_EQ(Get(kTopN + "11.5"), "1");
    // an existing row naming a missing matrix row is notReady; naming an
    // existing one in the same request activates it
    ASSERT_EQ(Set(kTopN + "11.6 i 5 " + kTopN + "2.6 i 77"), "");
    EXPECT_EQ(Get(kTopN + "11.6"), "3");
    EXPECT_EQ(Set(kTopN + "11.6 i 1"), "inconsistentValue");
    EXPECT_EQ(Set(kTopN + "2.6 i 1 " + kTopN + "11.6 i 1"), "");
    EXPECT_EQ(Get(kTopN + "11.6"), "1");
    EXPECT_EQ(Get(kTopN + "2.6"), "1");
}

// Every index from 1 to 65535 is created and comes back after a restart
// without an error line; 0 and 65536 are not created.
TEST_F(RowRulesE2e, ControlIndexesOutsideTheRmonRange)
{
    agent->writeConfigFile("watched.log", "");
    const struct {
        std::string status;   // the status column's OID up to the index
        std::string create;   // the creating value
        std::string column;   // another column set with it ("" none), and its value
        std::string value;
        std::string kept;     // the status the row comes back with
    } tables[] = {
        {kSrLog + "12", "i 5", "", "", "2"},
        {kLogmon + "2", "i 5", "", "", "3"},
        {kMatrix + "12", "i 5", kMatrix + "2", "o " + kIf900, "2"},
        {kTopN + "11", "i 5", "", "", "2"},   // matrix row 1 exists
        {kEvent + "7", "i 2", "", "", "3"},
    };
    for (const auto& t : tables) {
        auto args = [&t](const std::string& idx) {
            return t.status + idx + " " + t.create + (t.column.empty() ? "" : " " + t.column + idx + " " + t.value);
        };
        for (const char* bad : {".0", ".65536", ".2147483647"}) {
            EXPECT_EQ(Set(args(bad)), "noCreation") << t.status << bad;
            EXPECT_EQ(Get(t.status + bad), kNoInstance) << t.status << bad;
        }
        EXPECT_EQ(Set(args(".65535")), "") << t.status;
    }
    ASSERT_EQ(agent->stop(), 0) << agent->log();
    agent->writeConfigFile("agent.err", "");
    agent->writeConfigFile("agent.out", "");
    ASSERT_TRUE(agent->start()) << agent->log();
    for (const auto& t : tables)
        EXPECT_EQ(Get(t.status + ".65535"), t.kept) << t.status << "\n" << agent->log();
    EXPECT_EQ(agent->log().find("not created"), std::string::npos) << agent->log();
}

}  // namespace
