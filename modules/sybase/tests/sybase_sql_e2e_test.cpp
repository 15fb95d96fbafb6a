// User SQL queries as a manager sees them: rows made with snmpset against the
// real agent running the stand-in client libraries, their result cells,
// failures, data control, bounds and a restart through the saved state.
#include "kx_wait.h"
#include "standin_agent.h"

#include <gtest/gtest.h>

#include <memory>

using kxe2e::AgentProcess;
using namespace sybtest;

namespace {

const std::string kCtl = ".1.3.6.1.4.1.1977.22.14.3.1.1.";
const std::string kIn = ".1.3.6.1.4.1.1977.22.14.3.2.1.2.";
const std::string kRes = ".1.3.6.1.4.1.1977.22.14.3.3.1.";

const char* const kScenario = R"(login SRV sa secret
sqlprefix select v, d from sets
cmd
rows v:char:10 d:datetime
row 42|2009-07-08 10:20:30.500
row NULL|NULL
cmd
rows v:char:10 d:datetime
row a|NULL
row b|NULL
row c|NULL
end
sqlprefix select broken
cmd
cmdfail
cmd
cmdfail
end
sqlprefix select slow
cmd
rows a:int
row 1
delay 20000
row 2
end
)";

class SybaseSqlE2e : public StandinAgentSuite<SybaseSqlE2e> {
protected:
    static void SetUpTestSuite() { StartAgent("sqle2e", kScenario); }
    static std::string Col(int column, int index) { return kCtl + std::to_string(column) + "." + std::to_string(index); }

    // A query row: lines, log-in, server and interval, then active.
    static void MakeRow(int index, const std::string& line1, const std::string& line2, const std::string& server,
                        int interval)
    {
        auto r = Set(Col(2, index) + " i 5");
        ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
        r = Set(Col(9, index) + " i 2");
        ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
        r = Set(kIn + std::to_string(index) + ".1 s '" + line1 + "' " + kIn + std::to_string(index) + ".2 s '" +
                line2 + "'");
        ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
        r = Set(Col(5, index) + " s sa " + Col(6, index) + " s secret " + Col(7, index) + " s " + server + " " +
                Col(8, index) + " i " + std::to_string(interval));
        ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
        r = Set(Col(2, index) + " i 1");
        ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    }
    // Waits until the row's last run ended with this status and row count.
    static bool WaitRun(int index, const std::string& status, const std::string& rows)
    {
        return kxtest::Eventually(
            [&] { return Get(Col(11, index)).find(status) == 0 && Get(Col(10, index)).find(rows) == 0; }, 10000);
    }
};

TEST_F(SybaseSqlE2e, TwoResultSetsGiveFiveRowsOfCells)
{
    MakeRow(1, "select v, d", "from sets", "SRV", 3600);
    ASSERT_TRUE(WaitRun(1, "1", "5")) << Get(Col(11, 1)) << Get(Col(10, 1)) << agent->log();
    const std::string cells = Walk(kRes + "3.1");
    // the column number precedes the row number: rows 1 to 5 of column 1
    for (int r = 1; r <= 5; ++r)
        EXPECT_NE(cells.find(kRes + "3.1.1." + std::to_string(r) + " \"v\""), std::string::npos) << cells;
    // char 42
    EXPECT_EQ(Get(kRes + "4.1.1.1"), "42\n");
    EXPECT_EQ(Get(kRes + "5.1.1.1"), "\"42\"\n");
    EXPECT_EQ(Get(kRes + "6.1.1.1"), "\"00 00 00 00 00 00 00 00 \"\n");
    // NULL
    EXPECT_EQ(Get(kRes + "4.1.1.2"), "0\n");
    EXPECT_EQ(Get(kRes + "5.1.1.2"), "\"\"\n");
    EXPECT_EQ(Get(kRes + "6.1.2.2"), "\"00 00 00 00 00 00 00 00 \"\n");
    // datetime 2009-07-08 10:20:30.5
    EXPECT_EQ(Get(kRes + "6.1.2.1"), "\"07 D9 07 08 0A 14 1E 05 \"\n");
    EXPECT_EQ(Get(kRes + "4.1.2.1"), "0\n");
    // the second result set goes on from row 3
    EXPECT_EQ(Get(kRes + "5.1.1.5"), "\"c\"\n");
    EXPECT_NE(Walk(kRes + "5.1.1").find(kRes + "5.1.1.3 \"a\""), std::string::npos);
    // the password reads as a zero-length string; the run finished at an up-time
    EXPECT_EQ(Get(Col(6, 1)), "\"\"\n");
    EXPECT_NE(Get(Col(12, 1)), "0\n");
    const std::string calls = ReadFile(home + "/calls.log");
    EXPECT_NE(calls.find("select v, d from sets "), std::string::npos) << calls;
}

TEST_F(SybaseSqlE2e, UnknownServerAndFailingResultSets)
{
    MakeRow(2, "select v, d", "from sets", "NOSUCH", 3600);
    EXPECT_TRUE(WaitRun(2, "3", "-1")) << Get(Col(11, 2)) << Get(Col(10, 2));
    EXPECT_EQ(Walk(kRes + "3.2").find(kRes + "3.2."), std::string::npos);
    MakeRow(3, "select", "broken", "SRV", 3600);
    EXPECT_TRUE(WaitRun(3, "4", "-1")) << Get(Col(11, 3)) << Get(Col(10, 3));
}

TEST_F(SybaseSqlE2e, SlowQuerySkipsRunsAndDataControlOffStopsIt)
{
    MakeRow(4, "select", "slow", "SRV", 1);
    ASSERT_TRUE(agent->waitForLog("[SYBASE] Sample interval for SQLQueryControlRow 4 too low",
                                  std::chrono::seconds(10)))
        << agent->log();
    ASSERT_EQ(Get(Col(11, 4)), "2\n");
    const auto t0 = std::chrono::steady_clock::now();
    auto r = Set(Col(3, 4) + " i 2");
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    // the cancel ends the running query well before its delay runs out
    EXPECT_LT(kxtest::MsSince(t0), 8000);
    EXPECT_EQ(Get(Col(11, 4)), "1\n");
}

TEST_F(SybaseSqlE2e, BoundsAndActiveRowsRefuseChanges)
{
    auto r = Set(Col(2, 9) + " i 5");
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    r = Set(Col(8, 9) + " i 21474837");
    EXPECT_NE(r.exitCode, 0);
    EXPECT_NE((r.out + r.err).find("wrongValue"), std::string::npos) << r.out << r.err;
    r = Set(Col(8, 9) + " i 21474836");
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    // each text line is a row: the count is bounded
    r = Set(Col(9, 9) + " i 4097");
    EXPECT_NE((r.out + r.err).find("wrongValue"), std::string::npos) << r.out << r.err;
    // a row without lines or server stays notReady
    r = Set(Col(5, 9) + " s sa");
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(Get(Col(2, 9)), "3\n");
    // lines exist only through the count column
    r = Set(kIn + "9.1 s 'select 1'");
    EXPECT_NE(r.exitCode, 0);
    r = Set(Col(9, 9) + " i 1");
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    r = Set(kIn + "9.1 s 'select 1'");
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    r = Set(Col(2, 9) + " i 6");
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
}

// Last: restarts the shared agent.
TEST_F(SybaseSqlE2e, RowsSurviveARestartWithThePasswordEncoded)
{
    if (Get(Col(2, 1)) != "1\n")
        MakeRow(1, "select v, d", "from sets", "SRV", 3600);
    ASSERT_TRUE(WaitRun(1, "1", "5"));
    ASSERT_EQ(agent->stop(), 0) << agent->log();
    const std::string saved = ReadFile(agent->configDir() + "/agent.save");
    EXPECT_NE(saved.find("sybasesql"), std::string::npos) << saved;
    EXPECT_NE(saved.find("pw\""), std::string::npos) << saved;
    EXPECT_EQ(saved.find("secret"), std::string::npos) << saved;
    EXPECT_NE(saved.find("select v, d"), std::string::npos) << saved;
    EXPECT_EQ(saved.find("line(s) failed"), std::string::npos);

    ASSERT_TRUE(agent->start()) << agent->log();
    ASSERT_TRUE(agent->waitForLog("Loaded module sybase")) << agent->log();
    EXPECT_EQ(Get(Col(2, 1)), "1\n");
    EXPECT_EQ(Get(Col(9, 1)), "2\n");
    EXPECT_EQ(Get(kIn + "1.2"), "\"from sets\"\n");
    // the restored password logs in again
    EXPECT_TRUE(WaitRun(1, "1", "5")) << Get(Col(11, 1)) << Get(Col(10, 1)) << agent->log();
    EXPECT_EQ(Get(Col(6, 1)), "\"\"\n");
    // a row made notInService stays so
    EXPECT_EQ(Get(Col(2, 4)), "1\n");
    EXPECT_EQ(Get(Col(3, 4)), "2\n");
}

// A query row with the most lines and a sysmon row with the most rules the
// module allows come back whole from saved state and are saved whole again.
TEST(SybaseChildRows, MostLinesAndRulesComeBackWhole)
{
    const std::string home = TempDir("childrows");
    InstallLibs(home, "OCS-15_0");
    WriteFile(home + "/scenario", "");
    const struct {
        const char* parent;
        const char* child;
        const char* values;
        int count;
    } rows[] = {{"sybasesql", "sybasesqlin", "sqltext=\"select 1\"", 4096},
                {"sysmon", "sysmonmatch", "description=\"d\"", 65536}};
    std::string saved;
    for (const auto& r : rows) {
        saved += std::string(r.parent) + " reset\n";
        for (int n = 1; n <= r.count; ++n)
            saved += std::string(r.child) + " store index=" + std::to_string(n) + " " + r.values + "\n";
        saved += std::string(r.parent) + " create index=1 owner=\"o\" status=inactive\n";
    }
    {
        AgentProcess::Options options = StandinAgentOptions(home, home + "/scenario");
        options.startTimeout = std::chrono::seconds(90);   // some 70,000 lines on a busy host
        AgentProcess agent(options);
        agent.writeConfigFile("agent.save", saved);
        ASSERT_TRUE(agent.start()) << agent.log();
        ASSERT_TRUE(agent.waitForLog("Loaded module sybase")) << agent.log();
        ASSERT_EQ(agent.stop(std::chrono::seconds(60)), 0) << agent.log();
        EXPECT_EQ(agent.log().find("line(s) failed"), std::string::npos) << agent.log().substr(0, 2000);
        const std::string again = ReadFile(agent.configDir() + "/agent.save");
        for (const auto& r : rows) {
            EXPECT_EQ(Count(again, "\n" + std::string(r.child) + " store index="), size_t(r.count)) << r.child;
            EXPECT_NE(again.find("\n" + std::string(r.parent) + " create index=1 "), std::string::npos) << r.parent;
        }
    }
    RemoveTree(home);
}

}  // namespace
