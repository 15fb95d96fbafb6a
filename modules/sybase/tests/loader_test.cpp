// Finding the client library directory and loading the five libraries from
// temporary installation trees.
#include "loader.h"
#include "standin_env.h"

#include <gtest/gtest.h>

using namespace sybtest;

namespace {

class LoaderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        home = TempDir("loader");
        unsetenv("SYBASE_OCS");
    }
    void TearDown() override
    {
        unsetenv("SYBASE_OCS");
        RemoveTree(home);
    }
    // Runs the loader and returns what it logged.
    bool Load(std::string* log, const char* dir = nullptr)
    {
        ::testing::internal::CaptureStderr();
        bool ok = sybase::InitializeOCSLibraries(dir ? dir : home.c_str());
        *log = ::testing::internal::GetCapturedStderr();
        return ok;
    }
    std::string home;
};

TEST_F(LoaderTest, IncompleteDirectoryIsSkippedForTheNextOne)
{
    LibSet incomplete;
    incomplete.withCt = false;
    const std::string old = InstallLibs(home, "OCS-12_5", incomplete);
    const std::string good = InstallLibs(home, "OCS-15_0");
    std::string log;
    ASSERT_TRUE(Load(&log)) << log;
    EXPECT_EQ(sybase::LoadedOCSDirectory(), good);
    const size_t first = log.find("[SYBASE] Attempting to load Sybase libraries from " + old);
    const size_t second = log.find("[SYBASE] Attempting to load Sybase libraries from " + good);
    ASSERT_NE(first, std::string::npos) << log;
    ASSERT_NE(second, std::string::npos) << log;
    EXPECT_LT(first, second);
    // both names of the missing library were tried in the old directory
    EXPECT_NE(log.find("[SYBASE] Failed to open " + old + "/libsybct_r.so"), std::string::npos) << log;
    EXPECT_NE(log.find("[SYBASE] Failed to open " + old + "/libct_r.so"), std::string::npos) << log;
    EXPECT_NE(log.find("[SYBASE] Attempting to load 19 symbols from " + good + "/libsybct_r.so"), std::string::npos);
    EXPECT_NE(log.find("[SYBASE] Loaded ct_init at "), std::string::npos);
    for (const char* n : {"intl", "comn", "tcl", "cs", "ct"})
        EXPECT_NE(log.find(std::string("[SYBASE] Force open on ") + n), std::string::npos) << n;
    EXPECT_TRUE(sybase::OCSLoaded());
    EXPECT_NE(sybase::CTLibrary.symbols[sybase::CT_INIT].address, nullptr);
    EXPECT_NE(sybase::CSLibrary.symbols[sybase::CS_DT_CRACK].address, nullptr);
}

TEST_F(LoaderTest, SybaseOcsNamesTheOnlyDirectory)
{
    InstallLibs(home, "OCS-15_0");
    const std::string custom = InstallLibs(home, "custom");
    setenv("SYBASE_OCS", "custom", 1);
    std::string log;
    ASSERT_TRUE(Load(&log)) << log;
    EXPECT_EQ(sybase::LoadedOCSDirectory(), custom);
    EXPECT_NE(log.find("[SYBASE] SYBASE_OCS environment variable is set to custom"), std::string::npos) << log;
    EXPECT_EQ(log.find("OCS-15_0"), std::string::npos) << log;

    setenv("SYBASE_OCS", "missing", 1);
    EXPECT_FALSE(Load(&log));
    EXPECT_NE(log.find("[SYBASE] Attempting to load Sybase libraries from " + home + "/missing/lib"),
              std::string::npos);
    EXPECT_EQ(log.find("OCS-15_0"), std::string::npos) << log;
}

TEST_F(LoaderTest, NamesWithoutSybAreTheSecondChoice)
{
    LibSet plain;
    plain.prefixed = false;
    const std::string lib = InstallLibs(home, "OCS-15_0", plain);
    std::string log;
    ASSERT_TRUE(Load(&log)) << log;
    EXPECT_EQ(sybase::LoadedOCSDirectory(), lib);
    EXPECT_NE(log.find("[SYBASE] Failed to open " + lib + "/libsybintl_r.so"), std::string::npos);
    EXPECT_NE(log.find("[SYBASE] Attempting to load 5 symbols from " + lib + "/libcs_r.so"), std::string::npos);
}

TEST_F(LoaderTest, PlainFileMatchingThePatternIsSkipped)
{
    WriteFile(home + "/OCS-0_file", "not a directory\n");
    const std::string lib = InstallLibs(home, "OCS-15_0");
    std::string log;
    ASSERT_TRUE(Load(&log)) << log;
    EXPECT_EQ(sybase::LoadedOCSDirectory(), lib);
    EXPECT_EQ(log.find("OCS-0_file"), std::string::npos) << log;
}

TEST_F(LoaderTest, MissingSymbolsAreAllLoggedAndTheNextDirectoryTried)
{
    // first: a ct library without one function; second: one without any
    LibSet lacking;
    lacking.ct = STANDIN_NODESCRIBE_LIB;
    const std::string a = InstallLibs(home, "OCS-12_5", lacking);
    std::string log;
    EXPECT_FALSE(Load(&log));
    EXPECT_NE(log.find("[SYBASE] Cannot resolve symbol ct_describe - "), std::string::npos) << log;
    EXPECT_EQ(Count(log, "[SYBASE] Cannot resolve symbol"), 1u) << log;
    EXPECT_NE(log.find("[SYBASE] Failed to open " + a + "/libct_r.so"), std::string::npos) << log;
    EXPECT_EQ(log.find("Cannot resolve symbol ct_bind"), std::string::npos);

    RemoveTree(home);
    home = TempDir("loader");
    LibSet empty;
    empty.ct = STANDIN_STUB_LIB;
    InstallLibs(home, "OCS-12_5", empty);
    const std::string good = InstallLibs(home, "OCS-15_0");
    ASSERT_TRUE(Load(&log)) << log;
    EXPECT_EQ(sybase::LoadedOCSDirectory(), good);
    for (const char* s : {"ct_cancel", "ct_close", "ct_command", "ct_connect", "ct_callback", "ct_diag", "ct_exit",
                          "ct_con_alloc", "ct_con_props", "ct_con_drop", "ct_cmd_alloc", "ct_cmd_drop", "ct_send",
                          "ct_results", "ct_fetch", "ct_res_info", "ct_describe", "ct_bind", "ct_init"})
        EXPECT_EQ(Count(log, std::string("[SYBASE] Cannot resolve symbol ") + s + " - "), 1u) << s;
}

TEST_F(LoaderTest, NothingToLoad)
{
    std::string log;
    EXPECT_FALSE(Load(&log));  // empty home
    EXPECT_EQ(log.find("Attempting to load Sybase libraries"), std::string::npos) << log;
    EXPECT_FALSE(sybase::InitializeOCSLibraries(nullptr));
    EXPECT_FALSE(Load(&log, "/nonexistent/sybase"));
}

}  // namespace
