// The agent's own files through the monitors that open a path a manager
// sets: the write community points sysres's log monitor, logmonx and
// filemon at init.cfg and is refused with wrongValue, and a row whose file
// is replaced by a link to init.cfg later never publishes its lines (nor its
// digest) where the read community reads them.
#include "agent_process.h"
#include "kx_wait.h"
#include "text.h"

#include <gtest/gtest.h>

#include <stdio.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

using kxe2e::AgentProcess;
using kxe2e::ShellQuote;

namespace {

const std::string kSysCtl = ".1.3.6.1.4.1.1977.9.4.1.1";
const std::string kSysData = ".1.3.6.1.4.1.1977.9.4.3.1";
const std::string kLmxCtl = ".1.3.6.1.4.1.1977.30.1.1";
const std::string kLmxHist = ".1.3.6.1.4.1.1977.30.3.1";
const std::string kFmCtl = ".1.3.6.1.4.1.1977.48.1.1";
const std::string kFmData = ".1.3.6.1.4.1.1977.48.2.1";
// init.cfg's secret, looked for in everything the read community reads
const std::string kSecret = "ownfiles7secret";
const std::string kRefused = "leads to one of the agent's own files";

void Write(const std::string& path, const std::string& text)
{
    std::ofstream f(path, std::ios::app | std::ios::binary);
    f << text;
}

class OwnFilesE2e : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        char t[] = "/tmp/kx_ownfiles_XXXXXX";
        s_files = mkdtemp(t);
        s_agent = new AgentProcess(std::vector<std::string>{"Modules=rmonc,sysres,logmonx,filemon",
                                                            "WriteCommunity=" + kSecret, "LogLevel=3"});
        ASSERT_TRUE(s_agent->start()) << s_agent->log();
    }
    static void TearDownTestSuite()
    {
        delete s_agent;
        s_agent = nullptr;
        kxe2e::RunShell("rm -rf " + ShellQuote(s_files));
    }
    static std::string F(const std::string& name) { return s_files + "/" + name; }
    static std::string Own(const std::string& name) { return s_agent->configDir() + "/" + name; }
    static kxe2e::RunResult Set(const std::string& args)
    {
        return s_agent->run("snmpset -v2c -c " + kSecret + " -On {agent} " + args);
    }
    static std::string Walk(const std::string& oid)
    {
        return s_agent->run("snmpwalk -v2c -c public -On -Oq {agent} " + oid).out;
    }
    static std::string Get(const std::string& oid)
    {
        return kxe2e::Trim(s_agent->run("snmpget -v2c -c public -On -Oqv {agent} " + oid).out);
    }
    // The file's name is taken over by a link to the target, in one step.
    static void BecomeLink(const std::string& path, const std::string& target)
    {
        const std::string tmp = path + ".new";
        ASSERT_EQ(symlink(target.c_str(), tmp.c_str()), 0);
        ASSERT_EQ(rename(tmp.c_str(), path.c_str()), 0);
    }

    static std::string s_files;
    static AgentProcess* s_agent;
};

std::string OwnFilesE2e::s_files;
AgentProcess* OwnFilesE2e::s_agent = nullptr;

TEST_F(OwnFilesE2e, WriteCommunityCannotPointAMonitorAtAnOwnFile)
{
    ASSERT_EQ(symlink(Own("init.cfg").c_str(), F("innocent.log").c_str()), 0);
    const std::string sys = kSysCtl + ".2.";
    const std::string lmx = kLmxCtl + ".3.";
    struct Case {
        std::string binding;
        bool refused;
    };
    const Case cases[] = {
        {sys + "1 s " + ShellQuote(Own("init.cfg")), true},
        {sys + "1 s " + ShellQuote(F("../" + s_agent->configDir().substr(5) + "/./init.cfg")), true},
        {sys + "1 s " + ShellQuote(F("innocent.log")), true},
        {sys + "1 s " + ShellQuote(Own("agent.save.tmp")), true},
        {lmx + "1 s " + ShellQuote(Own("init.cfg")), true},
        {lmx + "1 s " + ShellQuote(F("a.log") + "|" + F("innocent.log")), true},
        {kFmCtl + ".5.1 s " + ShellQuote(s_agent->configDir()) + " " + kFmCtl + ".6.1 s init.cfg", true},
        {sys + "1 s " + ShellQuote(F("a.log")), false},
        {lmx + "1 s " + ShellQuote(F("a.log")), false},
        {kFmCtl + ".5.1 s " + ShellQuote(s_files) + " " + kFmCtl + ".6.1 s a.log", false},
    };
    for (const Case& c : cases) {
        const auto r = Set(c.binding);
        if (c.refused) {
            EXPECT_NE(r.exitCode, 0) << c.binding;
            EXPECT_NE(r.err.find("wrongValue"), std::string::npos) << c.binding << ": " << r.err;
        } else {
            EXPECT_EQ(r.exitCode, 0) << c.binding << ": " << r.err;
        }
    }
    EXPECT_TRUE(s_agent->waitForLog("sysres: Log row 1 refused: " + Own("init.cfg") + " " + kRefused));
    EXPECT_TRUE(s_agent->waitForLog("[LOGMONX] Row 1 refused: " + F("innocent.log") + " " + kRefused));
    EXPECT_TRUE(s_agent->waitForLog("filemon: Row 1 refused: " + Own("init.cfg") + " " + kRefused));
}

TEST_F(OwnFilesE2e, FileThatBecomesALinkToInitCfgIsNeverRead)
{
    Write(F("app.log"), "first line\n");
    Write(F("digest.txt"), "watched\n");
    // sysres, logmonx and filemon (contents digest, links followed) rows 2 on
    // files of the manager's directory, once a second
    auto r = Set(kSysCtl + ".2.2 s " + ShellQuote(F("app.log")) + " " + kSysCtl + ".4.2 i 1 " + kSysCtl +
                 ".5.2 i 50 " + kSysCtl + ".12.2 i 4");
    ASSERT_EQ(r.exitCode, 0) << r.err;
    r = Set(kLmxCtl + ".3.2 s " + ShellQuote(F("app.log")) + " " + kLmxCtl + ".7.2 i 1 " + kLmxCtl + ".9.2 i 50 " +
            kLmxCtl + ".2.2 i 4");
    ASSERT_EQ(r.exitCode, 0) << r.err;
    r = Set(kFmCtl + ".5.2 s " + ShellQuote(s_files) + " " + kFmCtl + ".6.2 s digest.txt " + kFmCtl + ".8.2 i 4 " +
            kFmCtl + ".9.2 i 1 " + kFmCtl + ".17.2 i 1 " + kFmCtl + ".2.2 i 4");
    ASSERT_EQ(r.exitCode, 0) << r.err;

    // all three read their files
    Write(F("app.log"), "ordinary line\n");
    ASSERT_TRUE(kxtest::Eventually(
        [] {
            return Walk(kSysData + ".3.2").find("ordinary line") != std::string::npos &&
                   Walk(kLmxHist + ".3.2").find("ordinary line") != std::string::npos;
        },
        15000))
        << Walk(kSysData) << Walk(kLmxHist) << s_agent->log();
    std::string digest;
    ASSERT_TRUE(kxtest::Eventually(
        [&] {
            digest = Walk(kFmData + ".10");
            return digest.find(kFmData + ".10.2.") != std::string::npos;
        },
        15000))
        << s_agent->log();

    BecomeLink(F("app.log"), Own("init.cfg"));
    BecomeLink(F("digest.txt"), Own("init.cfg"));
    // each refuses at its next open, and says so
    EXPECT_TRUE(s_agent->waitForLog("sysres: Monitored file " + F("app.log") + " " + kRefused,
                                    std::chrono::seconds(15)));
    EXPECT_TRUE(s_agent->waitForLog("[LOGMONX] File " + F("app.log") + " " + kRefused, std::chrono::seconds(15)));
    EXPECT_TRUE(s_agent->waitForLog("filemon: " + F("digest.txt") + " " + kRefused, std::chrono::seconds(15)));
    // The refusing pass has ended for logmonx when its file shows the error;
    // sysres and filemon return from the pass at the refusal.
    EXPECT_TRUE(kxtest::Eventually(
        [] { return Walk(".1.3.6.1.4.1.1977.30.2.1").find("Operation not permitted") != std::string::npos; },
        15000))
        << Walk(".1.3.6.1.4.1.1977.30.2.1");
    const std::string everything = Walk(kSysData) + Walk(kLmxHist) + Walk(".1.3.6.1.4.1.1977.30.2.1");
    EXPECT_EQ(everything.find(kSecret), std::string::npos) << everything;
    EXPECT_EQ(everything.find("WriteCommunity"), std::string::npos) << everything;
    EXPECT_EQ(Walk(kFmData + ".10"), digest);
}

}  // namespace
