// The module loader: names only, reference counts per requester, module
// listing, and the loadability test that runs no code of the file.
#include "engine_test_util.h"

#include <kx/configurator.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

using namespace enginetest;

namespace {

// Drives the module loader with plug-in files in a staged directory and checks what it loads,
// counts, lists and saves. The fixture gives each test a configuration and module directory, and
// unloads everything afterwards so that no reference reaches the next test. Whether testmod is
// active is seen from outside, by looking up this OID, which is registered while the module is
// loaded. Tests of configured modules write their own init.cfg before calling
// LoaderLoadConfigured, which reads the module names from it.
const char* kLevel = ".1.3.6.1.4.1.1977.99.1.2.0";

std::string ReadText(const std::string& path)
{
    std::string text;
    if (FILE* f = fopen(path.c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0)
            text.append(buf, n);
        fclose(f);
    }
    return text;
}

// Asks the registry and not the loader, so it shows that the module's own registrations have come
// or gone.
bool Registered()
{
    KX_OBJID_T o = Oid(kLevel);
    return KXMibGetReg(o.ids, int(o.len)) != nullptr;
}

class Loader : public ::testing::Test {
protected:
    void SetUp() override
    {
        UseConfig(m_dir, "");
        corvel::LoaderSetModuleDir(StageModules());
    }
    void TearDown() override { corvel::LoaderUnloadAll(); }
    TempDir m_dir;
};

TEST_F(Loader, NamesWithPathsAreRefused)
{
    for (const char* name : {"/tmp/testmod", "../modules/testmod", "a/b", "", ".testmod", "..",
                             "test mod", "testmod\n"}) {
        // Loading reports a refusal as a negative number, but the loadability test reports it as
        // 0.
        EXPECT_LT(KXSubAgentLoad(name, 0), 0) << name;
        EXPECT_EQ(KXSubAgentTest(name, 0), 0) << name;
    }
    EXPECT_LT(KXSubAgentLoad(nullptr, 0), 0);
    EXPECT_LT(KXSubAgentLoad("nosuchmodule", 0), 0);
}

TEST_F(Loader, ReferencesAreCountedPerRequester)
{
    int id = KXSubAgentLoad("testmod", 0);
    ASSERT_GT(id, 0);
    EXPECT_TRUE(Registered());
    EXPECT_EQ(KXSubAgentLoad("testmod.so", 7), id);   // the same module
    EXPECT_EQ(KXSubAgentLoad("testmod", 7), id);
    // Requester 0 holds one reference and requester 7 holds two, with or without the ".so" suffix:
    // 1 + 2 = 3.
    EXPECT_EQ(MasterGetSubAgentRefCount(id), 3);

    KXSubAgentUnload(id, 9);   // holds nothing: ignored
    EXPECT_EQ(MasterGetSubAgentRefCount(id), 3);
    // Gives back one of requester 7's two references and requester 0's only one, which leaves 3 -
    // 2 = 1 and the module loaded.
    KXSubAgentUnload(id, 7);
    KXSubAgentUnload(id, 0);
    EXPECT_EQ(MasterGetSubAgentRefCount(id), 1);
    EXPECT_TRUE(Registered());
    KXSubAgentUnload(id, 7);
    EXPECT_EQ(MasterGetSubAgentRefCount(id), 0);
    EXPECT_EQ(KXSubAgentGetPath(id), nullptr);
    EXPECT_FALSE(Registered());   // its Close deregistered
}

TEST_F(Loader, ListingPathAndInfo)
{
    int id = KXSubAgentLoad("testmod", 0);
    ASSERT_GT(id, 0);
    EXPECT_EQ(KXSubAgentGetNext(0), id);
    // A result of 0 or less marks the end of the list.
    EXPECT_LE(KXSubAgentGetNext(id), 0);
    EXPECT_STREQ(KXSubAgentGetPath(id), "testmod");
    const KX_SUBAGENT_INFO_T* info = KXSubAgentGetInfo(id);
    ASSERT_NE(info, nullptr);
    EXPECT_STREQ(info->vendor, "Zelkor Corporation");
    EXPECT_STREQ(info->description, "Test module");
    EXPECT_EQ(KXSubAgentGetInfo(id + 100), nullptr);
}

// After the configured modules start, each init.cfg key that neither the
// core nor a module asked for is logged once with its line; the keys they
// asked for are not.
TEST_F(Loader, KeysNobodyAskedForAreLoggedOnce)
{
    UseConfig(m_dir, "Modules=testmod\nTestmodLabel=given\nTestmodLabl=typo\n");
    // Capturing has to start before the load, because the message is written during it.
    testing::internal::CaptureStderr();
    EXPECT_EQ(corvel::LoaderLoadConfigured(), 1);
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string what = "is not a key the agent or a loaded module reads";
    EXPECT_NE(err.find("init.cfg line 3: \"TestmodLabl\" " + what), std::string::npos) << err;
    // Searching again from one character past each match counts repeats, which a single find would
    // not show.
    size_t count = 0;
    for (size_t at = err.find(what); at != std::string::npos; at = err.find(what, at + 1))
        ++count;
    EXPECT_EQ(count, 1u) << err;
}

TEST_F(Loader, TestLooksAtTheFileWithoutLoadingIt)
{
    EXPECT_EQ(KXSubAgentTest("testmod", 0), 1);
    EXPECT_LE(KXSubAgentGetNext(0), 0);   // nothing was loaded

    TempDir mods;
    corvel::LoaderSetModuleDir(mods.Path());
    mods.Write("text.so", "not an ELF file at all, just text");
    std::filesystem::create_directory(mods.File("dir.so"));
    // Opening a FIFO for reading normally blocks until a writer comes, so a test that simply
    // opened the file would hang here.
    ASSERT_EQ(mkfifo(mods.File("fifo.so").c_str(), 0600), 0);
    // A real module in the same directory shows that this directory is the one searched, so the
    // zeros for the other names are not due to a wrong path.
    std::filesystem::copy_file(std::string(KX_TEST_MODULE_DIR) + "/testmod.so",
                               mods.File("copy.so"));
    EXPECT_EQ(KXSubAgentTest("text", 0), 0);
    EXPECT_EQ(KXSubAgentTest("dir", 0), 0);
    EXPECT_EQ(KXSubAgentTest("fifo", 0), 0);   // and no hang
    EXPECT_EQ(KXSubAgentTest("absent", 0), 0);
    EXPECT_EQ(KXSubAgentTest("copy", 0), 1);
    EXPECT_LT(KXSubAgentLoad("text", 0), 0);
    EXPECT_LT(KXSubAgentLoad("dir", 0), 0);
}

TEST_F(Loader, ConfiguredModulesLoadInOrderAndSaveTheirState)
{
    UseConfig(m_dir, "Modules=testmod, nosuchmodule\n");
    // The result counts modules that loaded: two are named, the missing one is passed over, and 1
    // is returned.
    EXPECT_EQ(corvel::LoaderLoadConfigured(), 1);
    EXPECT_TRUE(Registered());
    ASSERT_TRUE(corvel::SaveState());
    FILE* f = fopen(m_dir.File("agent.save").c_str(), "r");
    ASSERT_NE(f, nullptr);
    char buf[512] = "";
    // One byte is kept back for the terminator that strstr needs.
    size_t n = fread(buf, 1, sizeof buf - 1, f);
    fclose(f);
    buf[n] = 0;
    EXPECT_NE(strstr(buf, "# module testmod\n# testmod level 5\n"), nullptr) << buf;
    EXPECT_FALSE(std::filesystem::exists(m_dir.File("agent.save.tmp")));
    struct stat st;
    ASSERT_EQ(stat(m_dir.File("agent.save").c_str(), &st), 0);
    // The saved state may be read and written by its owner only.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A save that cannot be written is reported, and the previous file stays:
// here a directory stands where the temporary file goes, which stops root
// as well.
TEST_F(Loader, SaveThatCannotBeWrittenIsReported)
{
    UseConfig(m_dir, "Modules=testmod\n");
    EXPECT_EQ(corvel::LoaderLoadConfigured(), 1);
    ASSERT_EQ(MasterConfigSave(), 1);
    const std::string before = ReadText(m_dir.File("agent.save"));
    ASSERT_FALSE(before.empty());
    ASSERT_TRUE(std::filesystem::create_directory(m_dir.File("agent.save.tmp")));
    EXPECT_EQ(MasterConfigSave(), 0);
    EXPECT_FALSE(corvel::SaveState());
    EXPECT_EQ(ReadText(m_dir.File("agent.save")), before);
    // With the obstacle gone the next save works, so a failed save leaves nothing behind that
    // blocks later ones.
    std::filesystem::remove(m_dir.File("agent.save.tmp"));
    EXPECT_EQ(MasterConfigSave(), 1);
}

}  // namespace
