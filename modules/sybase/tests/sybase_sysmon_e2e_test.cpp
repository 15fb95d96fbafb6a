// sp_sysmon reports as a manager sees them: headers, control rows and their
// match rules made with snmpset, the report lines sent by the stand-in as
// server messages, and every kind of control row across a restart.
#include "kx_wait.h"
#include "standin_agent.h"

#include <gtest/gtest.h>

using kxe2e::AgentProcess;
using namespace sybtest;

namespace {

const std::string kBase = ".1.3.6.1.4.1.1977.22.14.";
const std::string kHeader = kBase + "4.1.1.";
const std::string kCtl = kBase + "4.2.1.";
const std::string kMatch = kBase + "4.3.1.";
const std::string kData = kBase + "4.4.1.";
const std::string kMda = kBase + "2.1.1.";

const char* const kScenario = R"(login SRV sa secret
login SRV mon mdapass
sql sp_sysmon "00:05:00"
cmd
msg 0 0 ===============================
msg 0 0   Cache Hits  10.5 20 n/a
msg 0 0   Deltas  -12.5 3 0
msg 0 0   Cache Hits  99 99 99
status 0
end
sql sp_sysmon "24:00:00"
cmd
status 0
end
)";

class SysmonE2e : public StandinAgentSuite<SysmonE2e> {
protected:
    static void SetUpTestSuite() { StartAgent("sysmone2e", kScenario); }
    static void MustSet(const std::string& args)
    {
        auto r = Set(args);
        ASSERT_EQ(r.exitCode, 0) << args << "\n" << r.out << r.err;
    }
    static std::string I(int a) { return std::to_string(a); }

    static void MakeHeader(int index, const std::string& format)
    {
        MustSet(kHeader + "2." + I(index) + " i 5 " + kHeader + "4." + I(index) + " s '" + format + "'");
        MustSet(kHeader + "2." + I(index) + " i 1");
    }
    // A control row with its rules (expression, header), not yet active.
    static void MakeControl(int index, int sample, int duration,
                            const std::vector<std::pair<std::string, int>>& rules)
    {
        MustSet(kCtl + "2." + I(index) + " i 5");
        MustSet(kCtl + "9." + I(index) + " i " + I(static_cast<int>(rules.size())));
        for (size_t k = 0; k < rules.size(); ++k) {
            const std::string rule = I(index) + "." + I(static_cast<int>(k + 1));
            MustSet(kMatch + "3." + rule + " s '" + rules[k].first + "' " + kMatch + "4." + rule + " i " +
                    I(rules[k].second));
        }
        MustSet(kCtl + "5." + I(index) + " s sa " + kCtl + "6." + I(index) + " s secret " + kCtl + "7." + I(index) +
                " s SRV " + kCtl + "8." + I(index) + " i " + I(sample) + " " + kCtl + "10." + I(index) + " i " +
                I(duration));
    }
    static bool WaitData(const std::string& oid, const std::string& value)
    {
        return kxtest::Eventually([&] { return Get(oid) == value + "\n"; }, 10000);
    }
};

TEST_F(SysmonE2e, ReportLinesBecomeDataRows)
{
    MakeHeader(1, "per sec,per xact,count");
    MakeHeader(2, "a,b");
    MakeControl(1, 3600, 300, {{"Cache Hits", 1}, {"^Deltas", 2}});
    MustSet(kCtl + "2.1 i 1");
    ASSERT_TRUE(WaitData(kData + "3.1.1.1", "1050")) << agent->log();
    EXPECT_EQ(Get(kData + "2.1.1.1"), "\"Cache Hits:per sec\"\n");
    EXPECT_EQ(Get(kData + "2.1.1.2"), "\"Cache Hits:per xact\"\n");
    EXPECT_EQ(Get(kData + "3.1.1.2"), "2000\n");
    EXPECT_EQ(Get(kData + "2.1.1.3"), "\"Cache Hits:count\"\n");
    EXPECT_EQ(Get(kData + "3.1.1.3"), "0\n");
    // negatives keep their sign; two names take two of the three numbers
    EXPECT_EQ(Get(kData + "2.1.2.1"), "\"Deltas:a\"\n");
    EXPECT_EQ(Get(kData + "3.1.2.1"), "-1250\n");
    EXPECT_EQ(Get(kData + "3.1.2.2"), "300\n");
    EXPECT_NE(Get(kData + "3.1.2.3").find("No Such"), std::string::npos);
    EXPECT_TRUE(kxtest::Eventually([] { return Get(kCtl + "11.1") == "1\n"; }, 5000));
    EXPECT_NE(ReadFile(home + "/calls.log").find("ct_command sp_sysmon \"00:05:00\""), std::string::npos);
    EXPECT_EQ(Get(kCtl + "6.1"), "\"\"\n");
}

TEST_F(SysmonE2e, RefusalsAndBounds)
{
    // a header an active control row uses cannot leave service
    auto r = Set(kHeader + "2.1 i 2");
    EXPECT_NE(r.exitCode, 0) << r.out;
    EXPECT_EQ(Get(kHeader + "2.1"), "1\n");
    // an expression that does not compile
    r = Set(kMatch + "3.1.1 s 'Cache (Hits'");
    EXPECT_NE((r.out + r.err).find("wrongValue"), std::string::npos) << r.out << r.err;
    EXPECT_EQ(Get(kMatch + "3.1.1"), "\"Cache Hits\"\n");
    // a rule naming a header that does not exist
    r = Set(kMatch + "4.1.1 i 9");
    EXPECT_NE(r.exitCode, 0);
    // sample 60 with a 300 s report never becomes ready
    MakeControl(2, 60, 300, {{"x", 1}});
    EXPECT_EQ(Get(kCtl + "2.2"), "3\n");
    r = Set(kCtl + "2.2 i 1");
    EXPECT_NE(r.exitCode, 0);
    // sample bound
    r = Set(kCtl + "8.2 i 21474837");
    EXPECT_NE((r.out + r.err).find("wrongValue"), std::string::npos) << r.out << r.err;
    MustSet(kCtl + "2.2 i 6");
}

TEST_F(SysmonE2e, DayLongReportAndSampleZero)
{
    MakeControl(3, 0, 86400, {{"x", 2}});
    MustSet(kCtl + "2.3 i 1");
    EXPECT_TRUE(kxtest::Eventually(
        [] { return ReadFile(home + "/calls.log").find("ct_command sp_sysmon \"24:00:00\"") != std::string::npos; },
        10000));
    EXPECT_TRUE(kxtest::Eventually([] { return Get(kCtl + "11.3") == "1\n"; }, 5000));
    EXPECT_EQ(Count(ReadFile(home + "/calls.log"), "ct_command sp_sysmon \"24:00:00\""), 1u);
}

// Last: restarts the shared agent.
TEST_F(SysmonE2e, EveryControlRowSurvivesARestart)
{
    // an MDA row beside the sysmon rows (the stand-in has no monitoring tables)
    MustSet(kMda + "2.1 i 5 " + kMda + "5.1 s mon " + kMda + "6.1 s mdapass " + kMda + "7.1 s SRV " + kMda +
            "8.1 i 0");
    MustSet(kMda + "2.1 i 1");
    ASSERT_TRUE(kxtest::Eventually([] { return Get(kMda + "9.1") == "5\n"; }, 10000));
    ASSERT_EQ(agent->stop(), 0) << agent->log();
    const std::string saved = ReadFile(agent->configDir() + "/agent.save");
    EXPECT_EQ(saved.find("secret"), std::string::npos) << saved;
    EXPECT_EQ(saved.find("mdapass"), std::string::npos) << saved;
    EXPECT_NE(saved.find("password=pw\""), std::string::npos) << saved;
    // headers before the control rows, activations last
    const size_t header = saved.find("sysmonheader create");
    const size_t control = saved.find("sysmon create");
    const size_t activation = saved.find("# activation of configurator rows");
    ASSERT_NE(header, std::string::npos) << saved;
    EXPECT_LT(header, control) << saved;
    EXPECT_LT(control, activation) << saved;

    ASSERT_TRUE(agent->start()) << agent->log();
    ASSERT_TRUE(agent->waitForLog("Loaded module sybase")) << agent->log();
    EXPECT_EQ(Get(kHeader + "2.1"), "1\n");
    EXPECT_EQ(Get(kHeader + "4.1"), "\"per sec,per xact,count\"\n");
    EXPECT_EQ(Get(kCtl + "2.1"), "1\n");
    EXPECT_EQ(Get(kCtl + "2.3"), "1\n");
    EXPECT_EQ(Get(kMatch + "4.1.2"), "2\n");
    EXPECT_EQ(Get(kMda + "2.1"), "1\n");
    // the restored password logs in again and the rules give their rows
    EXPECT_TRUE(WaitData(kData + "3.1.2.1", "-1250")) << agent->log();
    EXPECT_TRUE(kxtest::Eventually([] { return Get(kMda + "9.1") == "5\n"; }, 10000));
    EXPECT_EQ(agent->log().find("some lines failed"), std::string::npos) << agent->log();
    EXPECT_EQ(agent->log().find("line(s) failed"), std::string::npos) << agent->log();
}

}  // namespace
