// The agent's own files: every form of an own name, modules' patterns, and
// links in the configuration directory that lead to an own file.
#include "agent/config_store.h"
#include "engine_test_util.h"

#include <kx/kx.h>

#include <gtest/gtest.h>

#include <unistd.h>

namespace {

class AgentFiles : public ::testing::Test {
protected:
    void SetUp() override
    {
        enginetest::UseConfig(m_dir, "LogFile=trace.out\n");
        KXRegisterAgentFile("hr*.idx");
        KXRegisterAgentFile("logmon.state");
        for (const char* f : {"agent.save", "usm.users", "hrstorage.idx", "web.cfg"})
            m_dir.Write(f, "x\n");
    }
    enginetest::TempDir m_dir;
};

TEST_F(AgentFiles, NamesInEveryFormAreOwn)
{
    struct Case {
        const char* name;
        bool own;
    };
    const Case cases[] = {
        {"init.cfg", true},        {"INIT.CFG", true},        {"./agent.save", true},
        {"././agent.save", true},  {"agent.save.", true},     {"agent.save ", true},
        {"agent.save.tmp", true},  {"engine.state", true},    {"usm.users", true},
        {"protodir.save", true},   {"agent.log", true},       {"trace.out", true},
        {"hrStorage.idx", true},   {"hrfstable.idx.tmp", true}, {"logmon.state", true},
        {"logmon.state.tmp", true}, {"../init.cfg", true},    {"sub/web.cfg", true},
        {"", true},                {".", true},               {"web.cfg", false},
        {"agent.saver", false},    {"my.agent.save", false},  {"hr.txt", false},
        {"logmon.statex", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(KXIsAgentFile(c.name), c.own ? 1 : 0) << "\"" << c.name << "\"";
    EXPECT_EQ(KXIsAgentFile(nullptr), 1);
}

TEST_F(AgentFiles, LinksToOwnFilesAreOwn)
{
    ASSERT_EQ(symlink("agent.save", m_dir.File("soft.cfg").c_str()), 0);
    ASSERT_EQ(symlink(m_dir.File("usm.users").c_str(), m_dir.File("abs.cfg").c_str()), 0);
    ASSERT_EQ(link(m_dir.File("hrstorage.idx").c_str(), m_dir.File("hard.cfg").c_str()), 0);
    ASSERT_EQ(symlink("web.cfg", m_dir.File("other.cfg").c_str()), 0);
    EXPECT_EQ(KXIsAgentFile("soft.cfg"), 1);
    EXPECT_EQ(KXIsAgentFile("abs.cfg"), 1);
    EXPECT_EQ(KXIsAgentFile("hard.cfg"), 1);
    EXPECT_EQ(KXIsAgentFile("other.cfg"), 0);
    EXPECT_EQ(KXIsAgentFile("web.cfg"), 0);
}

TEST_F(AgentFiles, RegistrationTakesPlainPatternsOnly)
{
    EXPECT_EQ(KXRegisterAgentFile("svcdisc.*"), 1);
    EXPECT_EQ(KXIsAgentFile("svcdisc.12"), 1);
    EXPECT_EQ(KXRegisterAgentFile("../elsewhere"), 0);
    EXPECT_EQ(KXRegisterAgentFile(""), 0);
    EXPECT_EQ(KXRegisterAgentFile(nullptr), 0);
}

}  // namespace
