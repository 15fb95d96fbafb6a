// MDA collection as a manager sees it: control rows made with snmpset, the
// stand-in answering every monitoring table from a scenario generated from
// the same table list the module is built from.
#include "agent_process.h"
#include "kx_wait.h"
#include "mda_list.h"
#include "standin_agent.h"

#include <gtest/gtest.h>

#include <sstream>

using kxe2e::AgentProcess;
using namespace sybtest;
using sybase::kMDATables;
using sybase::MDAKind;
using sybase::MDATableDef;

namespace {

const std::string kBase = ".1.3.6.1.4.1.1977.22.14.";
const std::string kCtl = kBase + "2.1.1.";

// CPUTime, SystemCPUTime, UserCPUTime of the engine rows and the busy
// percentage each gives.
const int kEngine[][4] = {{0, 5, 5, 0}, {200, 30, 20, 25}, {200, 300, 0, 100}};

std::string Value(const MDATableDef& def, const std::string& column, int row, int c)
{
    const std::string table = sybase::SelectTable(def.select);
    if (table == "monEngine") {
        if (column == "CPUTime")
            return std::to_string(kEngine[row - 1][0]);
        if (column == "SystemCPUTime")
            return std::to_string(kEngine[row - 1][1]);
        if (column == "UserCPUTime")
            return std::to_string(kEngine[row - 1][2]);
    }
    switch (sybase::ColumnKind(def, column)) {
    case MDAKind::Text: return column + "-" + std::to_string(row);
    case MDAKind::DateTime: return "2020-01-02 03:04:05.000";
    default: return std::to_string(100 * row + c);
    }
}

// Every monitoring table answers: the engines three rows, monState two (a
// server-wide table keeps the first), monWaitClassInfo rows one value
// short, the other server-wide tables one row and the rest two.
std::string Scenario()
{
    std::ostringstream out;
    out << "login SRV sa secret\nlogin SRV2 sa other\n";
    for (const MDATableDef& def : kMDATables) {
        const std::string table = sybase::SelectTable(def.select);
        std::vector<std::string> cols = sybase::SelectColumns(def.select);
        if (table == "monWaitClassInfo")
            cols.pop_back();
        out << "sql " << def.select << "\ncmd\nrows";
        for (const std::string& c : cols) {
            const MDAKind k = sybase::ColumnKind(def, c);
            out << " " << c << ":" << (k == MDAKind::Integer ? "int" : k == MDAKind::Text ? "varchar:255" : "datetime");
        }
        out << "\n";
        const int rows = table == "monEngine" ? 3 : table == "monState" ? 2 : def.indexForm == 1 ? 1 : 2;
        for (int r = 1; r <= rows; ++r) {
            out << "row ";
            for (size_t c = 0; c < cols.size(); ++c)
                out << (c ? "|" : "") << Value(def, cols[c], r, static_cast<int>(c));
            out << "\n";
        }
        out << "end\n";
    }
    return out.str();
}

class MdaE2e : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        home = TempDir("mdae2e");
        InstallLibs(home, "OCS-15_0");
        WriteFile(home + "/scenario", Scenario());
        agent = Start(home + "/scenario");
    }
    static void TearDownTestSuite()
    {
        delete agent;
        agent = nullptr;
        RemoveTree(home);
    }
    static AgentProcess* Start(const std::string& scenario)
    {
        auto* a = new AgentProcess(StandinAgentOptions(home, scenario));
        EXPECT_TRUE(a->start()) << a->log();
        EXPECT_TRUE(a->waitForLog("Loaded module sybase")) << a->log();
        return a;
    }

    static kxe2e::RunResult Set(AgentProcess* a, const std::string& args) { return SnmpSet(a, args); }
    static std::string Get(AgentProcess* a, const std::string& oid) { return SnmpGet(a, oid); }
    static std::string Walk(AgentProcess* a, const std::string& oid)
    {
        return SnmpWalk(a, oid, std::chrono::seconds(60));
    }
    static std::string Col(int column, int index) { return kCtl + std::to_string(column) + "." + std::to_string(index); }

    static void MakeRow(AgentProcess* a, int index, const std::string& server, const std::string& password,
                        int interval)
    {
        auto r = Set(a, Col(2, index) + " i 5 " + Col(5, index) + " s sa " + Col(6, index) + " s " + password + " " +
                            Col(7, index) + " s " + server + " " + Col(8, index) + " i " + std::to_string(interval));
        ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
        r = Set(a, Col(2, index) + " i 1");
        ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    }
    static bool WaitStatus(AgentProcess* a, int index, const std::string& status)
    {
        return kxtest::Eventually([&] { return Get(a, Col(9, index)) == status + "\n"; }, 15000);
    }

    static AgentProcess* agent;
    static std::string home;
};
AgentProcess* MdaE2e::agent = nullptr;
std::string MdaE2e::home;

TEST_F(MdaE2e, TwoServersFillAllTablesAndAFailingOneOnlyItsOwn)
{
    MakeRow(agent, 1, "SRV", "secret", 0);
    ASSERT_TRUE(WaitStatus(agent, 1, "1")) << agent->log();
    MakeRow(agent, 2, "SRV2", "other", 3600);
    ASSERT_TRUE(agent->waitForLog("MDA row(s) retrieved for controlrow 2", std::chrono::seconds(15)));
    ASSERT_TRUE(WaitStatus(agent, 2, "1"));
    const std::string all = Walk(agent, kBase + "2");
    for (const MDATableDef& def : kMDATables) {
        const std::string entry = kBase + def.subid + ".";
        for (int server : {1, 2}) {
            const std::string first = def.indexForm == 2 ? entry + "2." + std::to_string(server) + ".1 "
                                                          : entry + "1." + std::to_string(server) + " ";
            EXPECT_NE(all.find(first), std::string::npos) << def.description << " server " << server;
        }
    }
    // one run logged in to "master" and ran the batches in the order of their names
    const std::string calls = ReadFile(home + "/calls.log");
    EXPECT_NE(calls.find("use master"), std::string::npos);
    const size_t cache = calls.find("from monCachePool");
    const size_t waits = calls.find("from monWaitEventInfo");
    const size_t engine = calls.find("from monEngine");
    ASSERT_NE(cache, std::string::npos);
    EXPECT_LT(cache, engine);  // "SybaeMDA..." sorts first
    EXPECT_LT(engine, waits);

    // a server that cannot be reached: status 3, only its own rows empty
    MakeRow(agent, 3, "NOSUCH", "x", 1);
    ASSERT_TRUE(WaitStatus(agent, 3, "3"));
    const std::string after = Walk(agent, kBase + "2.15.1");
    EXPECT_NE(after.find(kBase + "2.15.1.2.1.1 "), std::string::npos) << after;
    EXPECT_NE(after.find(kBase + "2.15.1.2.2.1 "), std::string::npos) << after;
    EXPECT_EQ(after.find(kBase + "2.15.1.2.3."), std::string::npos) << after;

    // interval 0 ran once, while row 3 keeps retrying every second
    ASSERT_TRUE(kxtest::Eventually([&] { return Count(ReadFile(home + "/calls.log"), "ct_connect NOSUCH") >= 3; },
                                   15000));
    EXPECT_EQ(Count(ReadFile(home + "/calls.log"), "ct_connect SRV user"), 1u);
    // the password reads as a zero-length string
    EXPECT_EQ(Get(agent, Col(6, 1)), "\"\"\n");
}

TEST_F(MdaE2e, EngineStateAndShortRows)
{
    ASSERT_TRUE(WaitStatus(agent, 1, "1"));
    // busy per cent for CPU times giving 0, 25 and 100
    for (int r = 1; r <= 3; ++r)
        EXPECT_EQ(Get(agent, kBase + "2.3.1.16.1." + std::to_string(r)), std::to_string(kEngine[r - 1][3]) + "\n");
    EXPECT_EQ(Get(agent, kBase + "2.3.1.14.1.2"), "\"Status-2\"\n");
    EXPECT_EQ(Get(agent, kBase + "2.3.1.3.1.1"), "\"07 E4 01 02 03 04 05 00 \"\n");
    // monState with two rows keeps the first
    EXPECT_EQ(Get(agent, kBase + "2.2.1.1.1"), "100\n");
    EXPECT_TRUE(agent->waitForLog("[SYBASE] Failed to add row 1 to SybaseMDAStateTable table"));
    // rows one value short read zeros and empty texts, still under their numbers
    EXPECT_EQ(Get(agent, kBase + "2.12.1.2.1.2"), "0\n");
    EXPECT_EQ(Get(agent, kBase + "2.12.1.3.1.2"), "\"\"\n");
}

TEST_F(MdaE2e, DataControlOffKeepsRowsAndNotInServiceRemovesThem)
{
    ASSERT_TRUE(WaitStatus(agent, 2, "1"));
    auto r = Set(agent, Col(3, 2) + " i 2");
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(Get(agent, kBase + "2.15.1.2.2.1"), "100\n");
    // the server of an active row cannot change
    r = Set(agent, Col(7, 2) + " s OTHER");
    EXPECT_NE(r.exitCode, 0);
    r = Set(agent, Col(2, 2) + " i 2");
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(Walk(agent, kBase + "2.15.1").find(kBase + "2.15.1.2.2."), std::string::npos);
    EXPECT_NE(Walk(agent, kBase + "2.15.1").find(kBase + "2.15.1.2.1."), std::string::npos);
    // the interval bound
    r = Set(agent, Col(8, 2) + " i 21474837");
    EXPECT_NE((r.out + r.err).find("wrongValue"), std::string::npos) << r.out << r.err;
}

TEST_F(MdaE2e, NoRowsAtAllGivesStatusFive)
{
    const std::string scenario = home + "/empty-scenario";
    WriteFile(scenario, "login SRV sa secret\n");
    AgentProcess* other = Start(scenario);
    MakeRow(other, 1, "SRV", "secret", 0);
    EXPECT_TRUE(WaitStatus(other, 1, "5")) << other->log();
    EXPECT_TRUE(other->waitForLog("[SYBASE] No MDA rows found for server 'SRV'. Check MDA installation/configuration"))
        << other->log();
    delete other;
}

}  // namespace
