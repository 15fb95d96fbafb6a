// sybase-module loaded and unloaded by the real core in this process: a
// failed start and a close leave no thread and no timer behind, the module
// starts again after it was closed, and a close does not wait for a job
// stuck on a server.
#include "kx_mib_client.h"
#include "kx_wait.h"
#include "standin_env.h"

#include <kx/kx.h>
#include <kx/tessaro.h>

#include <gtest/gtest.h>

#include <dirent.h>

namespace corvel {
size_t TimersCount();
}

using namespace sybtest;

namespace {

int Threads()
{
    int n = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d))
            n += e->d_name[0] != '.';
        closedir(d);
    }
    return n;
}

class ModuleTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        home = TempDir("module");
        InstallLibs(home, "OCS-15_0");
        cfgDir = TempDir("module-cfg");
        WriteFile(cfgDir + "/init.cfg", std::string("ModuleDir=") + KX_TEST_MODULE_DIR + "\nModules=\n");
        master = KXMasterCreate();
        ASSERT_NE(master, nullptr);
        master->m_noSnmpPort = 1;
        ASSERT_TRUE(master->SetConfigDir(cfgDir.c_str()));
        ASSERT_TRUE(master->ReadCfg());
        ASSERT_TRUE(master->Init(0));
        setenv("SYBASE", home.c_str(), 1);
        setenv("STANDIN_SCENARIO", (home + "/scenario").c_str(), 1);
        setenv("STANDIN_LOG", (home + "/calls.log").c_str(), 1);
    }
    static void TearDownTestSuite()
    {
        if (master)
            KXMasterDestroy(master);
        RemoveTree(home);
        RemoveTree(cfgDir);
    }
    static std::string home, cfgDir;
    static tessaro::CMasterAgent* master;
};
std::string ModuleTest::home, ModuleTest::cfgDir;
tessaro::CMasterAgent* ModuleTest::master = nullptr;

TEST_F(ModuleTest, FailedStartLeavesNothingRunning)
{
    for (const char* failing : {"cs_ctx_global", "ct_init"}) {
        WriteFile(home + "/scenario", std::string("fail ") + failing + "\n");
        const int threads = Threads();
        const size_t timers = corvel::TimersCount();
        ::testing::internal::CaptureStderr();
        const int id = KXSubAgentLoad("sybase", 0);
        const std::string log = ::testing::internal::GetCapturedStderr();
        EXPECT_LT(id, 0) << failing;
        EXPECT_NE(log.find("[SYBASE] Cannot create sybase context"), std::string::npos) << log;
        EXPECT_EQ(Threads(), threads) << failing;
        EXPECT_EQ(corvel::TimersCount(), timers) << failing;
    }
}

TEST_F(ModuleTest, CloseLeavesNothingRunningAndTheModuleStartsAgain)
{
    WriteFile(home + "/scenario", "login SRV sa secret\n");
    WriteFile(home + "/calls.log", "");
    const int threads = Threads();
    const size_t timers = corvel::TimersCount();
    for (int round = 0; round < 2; ++round) {
        ::testing::internal::CaptureStderr();
        const int id = KXSubAgentLoad("sybase", 0);
        const std::string log = ::testing::internal::GetCapturedStderr();
        ASSERT_GT(id, 0) << log;
        EXPECT_EQ(corvel::TimersCount(), timers + 1);  // the pool's idle clean-up
        KXSubAgentUnload(id, 0);
        EXPECT_EQ(corvel::TimersCount(), timers);
        EXPECT_EQ(Threads(), threads);
    }
    const std::string calls = ReadFile(home + "/calls.log");
    EXPECT_EQ(Count(calls, "ct_init"), 2u);
    EXPECT_EQ(Count(calls, "ct_exit UNUSED"), 2u);
}

TEST_F(ModuleTest, CloseLeavesAJobStuckOnItsServerToEndByItself)
{
    WriteFile(home + "/scenario", "stall SLOW 6000\nlogin SLOW sa secret\n");
    WriteFile(home + "/calls.log", "");
    int id = KXSubAgentLoad("sybase", 0);
    ASSERT_GT(id, 0);
    const std::string ctl = ".1.3.6.1.4.1.1977.22.14.2.1.1.";
    ASSERT_EQ(kxtest::MibSet({{ctl + "2.1", 5}, {ctl + "5.1", "sa"}, {ctl + "6.1", "secret"}, {ctl + "7.1", "SLOW"}}),
              0);
    ASSERT_EQ(kxtest::MibSet({{ctl + "2.1", 1}}), 0);
    ASSERT_TRUE(kxtest::Eventually([&] { return Count(ReadFile(home + "/calls.log"), "ct_connect SLOW user") == 1; },
                                   15000));
    ::testing::internal::CaptureStderr();
    const auto t0 = std::chrono::steady_clock::now();
    KXSubAgentUnload(id, 0);
    // a bounded wait, not the 6 s log-in
    EXPECT_LT(kxtest::MsSince(t0), 4500);
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("[SYBASE] 1 job(s) still wait on their servers"), std::string::npos) << log;

    // the log-in goes through after the close; the cancelled run gives its
    // connection back to the pool it kept, with its row and module gone
    ASSERT_TRUE(kxtest::Eventually([&] { return StalledRunEnded(ReadFile(home + "/calls.log"), "SLOW"); }, 20000));
    // the next start uses what the last one kept, and its close has nothing to wait for
    id = KXSubAgentLoad("sybase", 0);
    ASSERT_GT(id, 0);
    ::testing::internal::CaptureStderr();
    KXSubAgentUnload(id, 0);
    EXPECT_EQ(::testing::internal::GetCapturedStderr().find("still wait"), std::string::npos);
}

}  // namespace
