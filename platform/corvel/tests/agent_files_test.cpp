// The agent's own files: every form of an own name, modules' patterns,
// links in the configuration directory that lead to an own file, and paths
// a manager names for a monitor, judged at the SET and on the opened file.
#include "agent/config_store.h"
#include "engine_test_util.h"

#include <kx/kx.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace {

// Checks how the agent recognises its own files from a name, a full path, an open descriptor or a
// device and inode pair. The base fixture points the agent at a temporary configuration directory,
// registers two module patterns and writes a few files there; the derived one adds a second
// directory standing for places a manager may name. Name tests use names relative to the
// configuration directory, while path tests go through links, ".." and relative forms. The last
// tests change files between two looks, to show that the answer follows the file as it is now.
class AgentFiles : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The log's name comes from this setting. That is why trace.out is expected to be own in
        // the name test, although setup never creates it.
        enginetest::UseConfig(m_dir, "LogFile=trace.out\n");
        // The star covers the middle of the name: hrstorage.idx and hrStorage.idx match, hr.txt
        // does not.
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
    // Letter case, a leading "./", a trailing dot or space and an added ".tmp" do not stop a name
    // from being own. A name with a directory part counts as own whatever it ends in, so
    // "sub/web.cfg" is refused while "web.cfg" is not. "agent.saver" and "my.agent.save" show that
    // the whole name has to match, not its start or end.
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
    // Null gets the same answer as the empty name: without a usable name the file is treated as
    // own.
    EXPECT_EQ(KXIsAgentFile(nullptr), 1);
}

TEST_F(AgentFiles, LinksToOwnFilesAreOwn)
{
    // The link's target is relative, so it is resolved in the directory that holds the link, here
    // the configuration directory.
    ASSERT_EQ(symlink("agent.save", m_dir.File("soft.cfg").c_str()), 0);
    ASSERT_EQ(symlink(m_dir.File("usm.users").c_str(), m_dir.File("abs.cfg").c_str()), 0);
    // A hard link has no target to follow. The two names share one inode, so only the identity of
    // the file gives it away.
    ASSERT_EQ(link(m_dir.File("hrstorage.idx").c_str(), m_dir.File("hard.cfg").c_str()), 0);
    // Control case: being a link is not enough, the target has to be an own file.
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
    // A pattern with a directory part, an empty one and null are refused with 0, so a module can
    // only claim plain names.
    EXPECT_EQ(KXRegisterAgentFile("../elsewhere"), 0);
    EXPECT_EQ(KXRegisterAgentFile(""), 0);
    EXPECT_EQ(KXRegisterAgentFile(nullptr), 0);
}

// The same path relative to the working directory, through "..".
std::string Relative(const std::string& absolute)
{
    char cwd[4096];
    // Without a working directory the absolute path is returned, which still names the same file.
    if (!getcwd(cwd, sizeof cwd))
        return absolute;
    std::string up;
    // Adds one step up for each component: "/a/b" gives "../../". The test of c[1] keeps the root
    // directory "/" from adding a step.
    for (const char* c = cwd; *c; ++c)
        if (*c == '/' && c[1])
            up += "../";
    return up + absolute.substr(1);
}

// The file a path opens is own: what a monitor checks after each open.
int OpenedIsOwn(const std::string& path)
{
    // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer.
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    // A failed open gives -1, which differs from both real answers, so a test expecting 0 or 1
    // fails instead of passing by accident.
    if (fd < 0)
        return -1;
    const int own = KXIsAgentFileFd(fd);
    close(fd);
    return own;
}

class AgentPaths : public AgentFiles {
protected:
    void SetUp() override
    {
        // The base setup has to run first, because it puts the configuration and the own files in
        // place that the links in these tests point to.
        AgentFiles::SetUp();
        m_other.Write("app.log", "line\n");
    }
    std::string Own(const std::string& name) const { return m_dir.File(name); }
    enginetest::TempDir m_other;   // a manager's directory beside it
};

TEST_F(AgentPaths, PathsLeadingToOwnFilesAreRefused)
{
    ASSERT_EQ(symlink(Own("init.cfg").c_str(), m_other.File("soft.log").c_str()), 0);
    // Two hops: chain.log leads to soft.log, which leads to init.cfg.
    ASSERT_EQ(symlink("soft.log", m_other.File("chain.log").c_str()), 0);
    // The target is never written in this test, so the answer has to come from the name the link
    // leads to, not from an inode.
    ASSERT_EQ(symlink(Own("agent.save.tmp").c_str(), m_other.File("dangling.log").c_str()), 0);
    ASSERT_EQ(link(Own("usm.users").c_str(), m_other.File("hard.log").c_str()), 0);
    ASSERT_EQ(symlink(m_dir.Path().c_str(), m_other.File("conf").c_str()), 0);
    ASSERT_EQ(symlink(m_other.File("app.log").c_str(), m_other.File("fine.log").c_str()), 0);
    m_dir.Write("trace.out", "x\n");
    m_dir.Write("init.cfg.bak", "x\n");
    struct Case {
        std::string path;
        int own;
    };
    // The third row drops the first five characters of the directory's path, which fits "/tmp/":
    // it expects both directories to lie directly below such a parent. Lying in the configuration
    // directory does not make a file own, as web.cfg shows. The empty path gives 0 here, unlike
    // the empty name given to KXIsAgentFile, while null gives 1 in both.
    const Case cases[] = {
        {Own("init.cfg"), 1},
        {Relative(Own("init.cfg")), 1},
        {m_other.Path() + "/../" + m_dir.Path().substr(5) + "/./init.cfg", 1},
        {Own("nosuchdir/../agent.save"), 1},
        {m_other.File("soft.log"), 1},
        {m_other.File("chain.log"), 1},
        {m_other.File("dangling.log"), 1},        // a link to a temporary form not there now
        {m_other.File("hard.log"), 1},
        {m_other.File("conf/engine.state"), 1},
        {Own("agent.save.tmp"), 1},
        {Own("init.cfg.bak"), 1},
        {Own("hrfsTable.idx"), 1},
        {Own("trace.out"), 1},                    // the log
        {"/var/tmp/BrivaneTamselTemporalConsolePassword_12", 1},
        {"/var/tmp/../tmp/BrivaneTamselPID_161", 1},
        {m_other.File("app.log"), 0},
        {m_other.File("fine.log"), 0},
        {Relative(m_other.File("app.log")), 0},
        {Own("web.cfg"), 0},
        {m_dir.Path(), 0},
        {m_other.File("missing.log"), 0},
        {"/var/tmp/other.log", 0},
        {"", 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(KXIsAgentPath(c.path.c_str()), c.own) << c.path;
    EXPECT_EQ(KXIsAgentPath(nullptr), 1);
}

TEST_F(AgentPaths, LinkMadeAfterTheCheckIsCaughtAtOpen)
{
    const std::string path = m_other.File("later.log");
    m_other.Write("later.log", "ordinary\n");
    // The path has to be allowed at first, otherwise the later refusals would not show that the
    // second check is needed.
    ASSERT_EQ(KXIsAgentPath(path.c_str()), 0);
    EXPECT_EQ(OpenedIsOwn(path), 0);

    // replaced by a link, then by a hard link, after the SET allowed it
    ASSERT_EQ(unlink(path.c_str()), 0);
    ASSERT_EQ(symlink(Own("init.cfg").c_str(), path.c_str()), 0);
    EXPECT_EQ(OpenedIsOwn(path), 1);
    ASSERT_EQ(unlink(path.c_str()), 0);
    ASSERT_EQ(link(Own("agent.save").c_str(), path.c_str()), 0);
    EXPECT_EQ(OpenedIsOwn(path), 1);
    EXPECT_EQ(OpenedIsOwn(m_other.File("app.log")), 0);
}

TEST_F(AgentPaths, OwnFileReplacedSinceTheLastLookIsStillKnown)
{
    struct stat st {};
    ASSERT_EQ(stat(Own("agent.save").c_str(), &st), 0);
    // Looks at the present inode first, so that an answer remembered from this moment would be out
    // of date after the rename below.
    EXPECT_EQ(KXIsAgentFileId(st.st_dev, st.st_ino), 1);
    // written beside and renamed over, as the agent saves: a new inode
    m_dir.Write("agent.save.tmp", "y\n");
    ASSERT_EQ(rename(Own("agent.save.tmp").c_str(), Own("agent.save").c_str()), 0);
    const std::string path = m_other.File("saved.log");
    // The new inode is reached under an unrelated name, so neither the name nor the inode seen
    // earlier can identify it.
    ASSERT_EQ(link(Own("agent.save").c_str(), path.c_str()), 0);
    EXPECT_EQ(OpenedIsOwn(path), 1);
    ASSERT_EQ(stat(m_other.File("app.log").c_str(), &st), 0);
    EXPECT_EQ(KXIsAgentFileId(st.st_dev, st.st_ino), 0);
}

}  // namespace
