// Plug-ins written against Net-SNMP's agent headers, loaded by the running
// agent through netsnmp-shim: their objects answer GET, GETNEXT and SET
// with the right types, failed SETs are freed or undone through the write
// methods, unusable values do not reach the manager, and unloading removes
// the objects.
#include "agent_fixture.h"
#include "agent_process.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

using kxe2e::AgentProcess;

namespace {

const std::string kBase = ".1.3.6.1.3.77";
const std::string kEntry = ".1.3.6.1.4.1.1977.1.5.1";

std::string Obj(int n)
{
    return kBase + "." + std::to_string(n) + ".0";
}

class NetSnmpPluginE2e : public kxe2e::AgentFixture<::testing::TestWithParam<const char*>> {
protected:
    std::string Phases()
    {
        return Get(Obj(12)).out;
    }
    void ClearPhases()
    {
        auto r = Set(Obj(12) + " s x");
        ASSERT_EQ(r.exitCode, 0) << r.err;
    }
};

TEST_P(NetSnmpPluginE2e, GetAnswersEveryTypeAndHidesUnusableValues)
{
    Start(GetParam());
    auto r = Get(Obj(1) + " " + Obj(2) + " " + Obj(3) + " " + Obj(4) + " " + Obj(5) + " " + Obj(6) + " " +
                 Obj(7) + " " + Obj(8) + " " + Obj(9));
    ASSERT_EQ(r.exitCode, 0) << r.err << agent_->log();
    for (const std::string& line : {Obj(1) + " = INTEGER: 42", Obj(2) + " = STRING: \"hello\"",
                                    Obj(3) + " = Counter32: 4000000000", Obj(4) + " = Gauge32: 7",
                                    Obj(5) + " = Timeticks: (12345)", Obj(6) + " = IpAddress: 127.0.0.1",
                                    Obj(7) + " = OID: .1.3.6.1.4.1.8072.3",
                                    Obj(8) + " = Counter64: 4294967298", Obj(9) + " = INTEGER: 5"})
        EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;

    // a length far past the buffer, and an integer three bytes long
    r = Get(Obj(10) + " " + Obj(11));
    EXPECT_NE(r.out.find(Obj(10) + " = No Such Instance"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(Obj(11) + " = No Such Instance"), std::string::npos) << r.out;
    // instances the plug-in does not have
    r = Get(kBase + ".1.1 " + kBase + ".2");
    EXPECT_EQ(r.out.find("INTEGER"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("STRING"), std::string::npos) << r.out;
    EXPECT_TRUE(agent_->running());
}

TEST_P(NetSnmpPluginE2e, GetNextWalksTheInstancesInOrder)
{
    Start(GetParam());
    auto r = agent_->run("snmpwalk -v2c -c public -On {agent} " + kBase);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    std::string expected;
    for (int n : {1, 2, 3, 4, 5, 6, 7, 8, 9, 12})
        expected += Obj(n) + " = ";
    std::string got;
    size_t pos = 0;
    while (pos < r.out.size()) {
        size_t end = r.out.find('\n', pos);
        std::string line = r.out.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        size_t eq = line.find(" = ");
        if (eq != std::string::npos && line.find("No more variables") == std::string::npos)
            got += line.substr(0, eq + 3);
        pos = end == std::string::npos ? r.out.size() : end + 1;
    }
    EXPECT_EQ(got, expected) << r.out;

    // from before the group, and from inside an instance
    r = agent_->run("snmpgetnext -v2c -c public -On {agent} .1.3.6.1.3.76 " + Obj(2) + ".5 " + Obj(9));
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find(Obj(1) + " = INTEGER: 42"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(Obj(3) + " = Counter32"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(Obj(12) + " = "), std::string::npos) << r.out;
}

TEST_P(NetSnmpPluginE2e, SetRunsTheWriteMethodThroughItsActions)
{
    Start(GetParam());
    ClearPhases();
    auto r = Set(Obj(2) + " s changed " + Obj(9) + " i 50");
    ASSERT_EQ(r.exitCode, 0) << r.err << agent_->log();
    r = Get(Obj(2) + " " + Obj(9));
    EXPECT_NE(r.out.find("STRING: \"changed\""), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("INTEGER: 50"), std::string::npos) << r.out;
    // RESERVE1 and RESERVE2, then ACTION, then COMMIT, binding by binding
    EXPECT_NE(Phases().find("\"T0 T1 L0 L1 T2 L2 T3 L3 \""), std::string::npos) << Phases();

    // read-only objects and wrong types never reach the write method
    r = Set(Obj(1) + " i 7");
    EXPECT_NE(r.err.find("notWritable"), std::string::npos) << r.err;
    r = Set(Obj(9) + " s text");
    EXPECT_NE(r.err.find("wrongType"), std::string::npos) << r.err;
}

TEST_P(NetSnmpPluginE2e, FailedSetIsFreedOrUndone)
{
    Start(GetParam());
    // refused in RESERVE1: every reserved binding is freed, nothing changes
    ClearPhases();
    auto r = Set(Obj(2) + " s first " + Obj(9) + " i -1");
    EXPECT_NE(r.err.find("wrongValue"), std::string::npos) << r.err;
    r = Get(Obj(2) + " " + Obj(9));
    EXPECT_NE(r.out.find("STRING: \"hello\""), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("INTEGER: 5"), std::string::npos) << r.out;
    EXPECT_NE(Phases().find("\"T0 T1 L0 L4 T4 \""), std::string::npos) << Phases();

    // refused in ACTION after the text was already changed: undone
    ClearPhases();
    r = Set(Obj(2) + " s second " + Obj(9) + " i 500");
    EXPECT_NE(r.err.find("inconsistentValue"), std::string::npos) << r.err;
    r = Get(Obj(2) + " " + Obj(9));
    EXPECT_NE(r.out.find("STRING: \"hello\""), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("INTEGER: 5"), std::string::npos) << r.out;
    EXPECT_NE(Phases().find("\"T0 T1 L0 L1 T2 L2 L5 T5 \""), std::string::npos) << Phases();

    // the plug-in is still consistent for the next request
    r = Set(Obj(9) + " i 99");
    EXPECT_EQ(r.exitCode, 0) << r.err;
}

INSTANTIATE_TEST_SUITE_P(Forms, NetSnmpPluginE2e, ::testing::Values("nsdemo", "nsdemokx"));

// Loaded and unloaded by a manager through the sub-agent table: once
// unloaded its objects are gone and the agent keeps answering, whether the
// plug-in withdrew its registration itself (nsdemo) or not (nsdemokx).
TEST(NetSnmpPluginUnload, UnloadingRemovesTheObjects)
{
    AgentProcess agent(std::vector<std::string>{"Modules=agentreg", "WriteCommunity=private"});
    ASSERT_TRUE(agent.start()) << agent.log();
    int row = 20;
    for (const std::string name : {"nsdemo", "nsdemokx", "nsdemo"}) {
        SCOPED_TRACE(name);
        auto at = [&](int c) { return kEntry + "." + std::to_string(c) + "." + std::to_string(row); };
        auto r = agent.run("snmpset -v2c -c private -On {agent} " + at(2) + " s " + name + " " + at(8) + " i 4");
        ASSERT_EQ(r.exitCode, 0) << r.err << agent.log();
        r = agent.run("snmpget -v2c -c public -On {agent} " + Obj(1));
        EXPECT_NE(r.out.find("INTEGER: 42"), std::string::npos) << r.out;

        r = agent.run("snmpset -v2c -c private -On {agent} " + at(8) + " i 6");
        ASSERT_EQ(r.exitCode, 0) << r.err;
        r = agent.run("snmpget -v2c -c public -On {agent} " + Obj(1) + " " + Obj(2));
        EXPECT_NE(r.out.find(Obj(1) + " = No Such Object"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find(Obj(2) + " = No Such Object"), std::string::npos) << r.out;
        r = agent.run("snmpgetnext -v2c -c public -On {agent} " + kBase);
        EXPECT_EQ(r.out.find(kBase + "."), std::string::npos) << r.out;
        r = agent.run("snmpset -v2c -c private -On {agent} " + Obj(2) + " s gone");
        EXPECT_NE(r.exitCode, 0);
        ASSERT_TRUE(agent.running()) << agent.log();
        ++row;
    }
}

}  // namespace
