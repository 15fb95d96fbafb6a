// sybase-module loaded and unloaded by the real core in this process: a
// failed start and a close leave no thread and no timer behind, and the
// module starts again after it was closed.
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

}  // namespace
