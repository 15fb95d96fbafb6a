// Servers that do not answer a log-in: stopping a row whose job is stuck in
// its connect answers at once, a job that ends later publishes nothing, and
// the agent stops within its bounded close wait.
#include "kx_wait.h"
#include "standin_agent.h"

#include <gtest/gtest.h>

#include <signal.h>

using kxe2e::AgentProcess;
using namespace sybtest;

namespace {

const std::string kBase = ".1.3.6.1.4.1.1977.22.14.";

// DEAD never answers within a test; LATE answers after three seconds.
const char* const kScenario = R"(stall DEAD 30000
login DEAD sa secret
stall LATE 3000
login LATE sa secret
)";

// One control table: where it is, the column of its run status and what a
// row needs besides the log-in to become active (for index {i}).
struct ControlTable {
    const char* name;
    std::string entry;
    int statusColumn;
    std::vector<std::string> extra;
};

std::string Expand(std::string text, int index)
{
    for (size_t p; (p = text.find("{i}")) != std::string::npos;)
        text.replace(p, 3, std::to_string(index));
    return text;
}

const std::vector<ControlTable>& Tables()
{
    static const std::vector<ControlTable> tables = {
        {"MDA", kBase + "2.1.1.", 9, {kBase + "2.1.1.8.{i} i 3600"}},
        {"SQL query",
         kBase + "3.1.1.",
         11,
         {kBase + "3.1.1.9.{i} i 1", kBase + "3.2.1.2.{i}.1 s 'select 1'", kBase + "3.1.1.8.{i} i 3600"}},
        {"sp_sysmon",
         kBase + "4.2.1.",
         11,
         {kBase + "4.2.1.9.{i} i 1", kBase + "4.3.1.3.{i}.1 s Hits", kBase + "4.3.1.4.{i}.1 i 1",
          kBase + "4.2.1.8.{i} i 3600", kBase + "4.2.1.10.{i} i 1"}},
    };
    return tables;
}

class StallE2e : public StandinAgentSuite<StallE2e> {
protected:
    static void SetUpTestSuite()
    {
        StartAgent("stalle2e", kScenario);
        // the header the sp_sysmon rules name
        MustSet(kBase + "4.1.1.2.1 i 5 " + kBase + "4.1.1.4.1 s a");
        MustSet(kBase + "4.1.1.2.1 i 1");
    }
    static void MustSet(const std::string& args)
    {
        auto r = Set(args);
        ASSERT_EQ(r.exitCode, 0) << args << "\n" << r.out << r.err;
    }
    static size_t Connects(const std::string& server)
    {
        return Count(ReadFile(home + "/calls.log"), "ct_connect " + server + " user");
    }
    // An active row of the table logging in to server; returns once its job
    // is in the connect. Users of their own keep the jobs off each other's
    // pooled connections.
    static void MakeStuckRow(const ControlTable& t, int index, const std::string& server,
                             const std::string& user)
    {
        const std::string i = std::to_string(index);
        const size_t before = Connects(server);
        MustSet(t.entry + "2." + i + " i 5");
        for (const std::string& e : t.extra)
            MustSet(Expand(e, index));
        MustSet(t.entry + "5." + i + " s " + user + " " + t.entry + "6." + i + " s secret " + t.entry + "7." + i + " s " +
                server);
        MustSet(t.entry + "2." + i + " i 1");
        ASSERT_TRUE(kxtest::Eventually([&] { return Connects(server) > before; }, 20000)) << t.name;
    }
};

TEST_F(StallE2e, StoppingARowStuckInItsConnectAnswersAtOnce)
{
    struct Stop {
        const char* what;
        int column, value;
        const char* statusAfter;  // the run status read afterwards, "" for a row that is gone
    };
    const Stop stops[] = {{"destroy", 2, 6, ""}, {"notInService", 2, 2, "1"}, {"data control off", 3, 2, "1"}};
    int index = 10;
    for (const ControlTable& t : Tables()) {
        for (const Stop& s : stops) {
            SCOPED_TRACE(std::string(t.name) + ": " + s.what);
            ++index;
            MakeStuckRow(t, index, "DEAD", "u" + std::to_string(index));
            const std::string i = std::to_string(index);
            const auto t0 = std::chrono::steady_clock::now();
            MustSet(t.entry + std::to_string(s.column) + "." + i + " i " + std::to_string(s.value));
            // the stall lasts 30 s; the SET waited for it (or 10 s) before
            EXPECT_LT(kxtest::MsSince(t0), 2500);
            // other requests are answered while the job is still stuck
            const auto t1 = std::chrono::steady_clock::now();
            EXPECT_EQ(Get(kBase + "4.1.1.4.1"), "\"a\"\n");
            EXPECT_LT(kxtest::MsSince(t1), 2500);
            const std::string status = Get(t.entry + std::to_string(t.statusColumn) + "." + i);
            if (*s.statusAfter)
                EXPECT_EQ(status, std::string(s.statusAfter) + "\n");
            else
                EXPECT_NE(status.find("No Such"), std::string::npos) << status;
        }
    }
}

TEST_F(StallE2e, AJobThatEndsAfterItsRowStoppedPublishesNothing)
{
    const ControlTable& mda = Tables()[0];
    MakeStuckRow(mda, 1, "LATE", "sa");
    const auto t0 = std::chrono::steady_clock::now();
    MustSet(mda.entry + "3.1 i 2");
    EXPECT_LT(kxtest::MsSince(t0), 2500);  // the log-in takes 3 s
    // the log-in goes through later; the cancelled run is cleaned up
    ASSERT_TRUE(kxtest::Eventually([&] { return StalledRunEnded(ReadFile(home + "/calls.log"), "LATE"); }, 20000));
    // and its outcome (no MDA rows: status 5) never reaches the row
    EXPECT_FALSE(agent->waitForLog("No MDA rows found for server 'LATE'", std::chrono::milliseconds(1000)));
    EXPECT_EQ(Get(mda.entry + "9.1"), "1\n");
}

TEST_F(StallE2e, TerminateDoesNotWaitForAStuckLogIn)
{
    const std::string scenario = home + "/dead-scenario";
    WriteFile(scenario, kScenario);
    AgentProcess other(StandinAgentOptions(home, scenario));
    ASSERT_TRUE(other.start()) << other.log();
    ASSERT_TRUE(other.waitForLog("Loaded module sybase")) << other.log();
    const auto mda = [](int column) { return kBase + "2.1.1." + std::to_string(column) + ".1"; };
    const size_t before = Count(ReadFile(home + "/calls.log"), "ct_connect DEAD user");
    auto r = SnmpSet(&other, mda(2) + " i 5 " + mda(5) + " s sa " + mda(6) + " s secret " + mda(7) + " s DEAD");
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    r = SnmpSet(&other, mda(2) + " i 1");
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    ASSERT_TRUE(kxtest::Eventually(
        [&] { return Count(ReadFile(home + "/calls.log"), "ct_connect DEAD user") > before; }, 20000));
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(other.signal(SIGTERM));
    // the close waits 2 s for jobs; the stall would take 30 s
    EXPECT_EQ(other.waitExit(std::chrono::seconds(12)), 0) << other.log();
    EXPECT_LT(kxtest::MsSince(t0), 8000);
    EXPECT_NE(other.log().find("[SYBASE] 1 job(s) still wait on their servers"), std::string::npos)
        << other.log();
}

}  // namespace
