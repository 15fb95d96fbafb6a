// sysres's log monitor as a manager sees it: rows created with snmpset on
// files in a temporary directory, srLogData walked with snmpwalk, traps of
// an rmonc event received by snmptrapd on loopback, a datactrl row that
// switches a log row off on its own line event, and read positions kept in
// the "LogMonStateFile" across restarts and a kill -9.
#include "agent_process.h"
#include "kx_wait.h"
#include "text.h"
#include "trap_daemon.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

using namespace std::chrono_literals;
using kxe2e::AgentProcess;
using kxe2e::ShellQuote;
using kxe2e::TrapDaemon;

namespace {

const std::string kEvent = ".1.3.6.1.2.1.16.9.1.1";
const std::string kDest = ".1.3.6.1.2.1.16.19.13.1";
const std::string kCtl = ".1.3.6.1.4.1.1977.9.4.1.1";
const std::string kStatus = ".1.3.6.1.4.1.1977.9.4.2.1";
const std::string kData = ".1.3.6.1.4.1.1977.9.4.3.1";
const std::string kDc = ".1.3.6.1.4.1.1977.1.4.1";

std::string C(const std::string& entry, int column, int index)
{
    return entry + "." + std::to_string(column) + "." + std::to_string(index);
}

std::string TempDir()
{
    char t[] = "/tmp/kx_sysres_logmon_XXXXXX";
    return mkdtemp(t);
}

void Append(const std::string& path, const std::string& text)
{
    std::ofstream f(path, std::ios::app | std::ios::binary);
    f << text;
}

// snmpset, snmpget and snmpwalk against one agent
struct Manager {
    const AgentProcess* agent;

    kxe2e::RunResult Set(const std::string& args) const
    {
        return agent->run("snmpset -v2c -c private -On " + std::string("{agent} ") + args);
    }
    std::string Get(const std::string& oid) const
    {
        return kxe2e::Trim(agent->run("snmpget -v2c -c public -On -Oqv {agent} " + oid).out);
    }
    // (instance suffix, value) of every object under oid
    std::vector<std::pair<std::string, std::string>> Walk(const std::string& oid) const
    {
        auto r = agent->run("snmpwalk -v2c -c public -On -Oq {agent} " + oid);
        std::vector<std::pair<std::string, std::string>> out;
        for (const std::string& l : kxe2e::Lines(r.out)) {
            if (l.rfind(oid + ".", 0) != 0)
                continue;
            const size_t sp = l.find(' ');
            std::string v = sp == std::string::npos ? "" : l.substr(sp + 1);
            if (v.size() >= 2 && v.front() == '"' && v.back() == '"')
                v = v.substr(1, v.size() - 2);
            out.emplace_back(l.substr(oid.size(), sp - oid.size()), v);
        }
        return out;
    }
    // the stored lines of a row: "number:text"
    std::vector<std::string> Lines(int row) const
    {
        std::vector<std::string> out;
        for (auto& e : Walk(kData + ".3")) {
            const std::string prefix = "." + std::to_string(row) + ".";
            if (e.first.rfind(prefix, 0) == 0)
                out.push_back(e.first.substr(prefix.size()) + ":" + e.second);
        }
        return out;
    }
    bool Becomes(const std::function<bool()>& pred, int ms = 8000) const { return kxtest::Eventually(pred, ms); }
    // Waits until the row has opened its file twice more: two updates ran.
    bool TwoUpdates(int row) const
    {
        const std::string oid = C(kStatus, 4, row);
        std::string first = Get(oid);
        std::string seen = first;
        int changes = 0;
        return kxtest::Eventually(
            [&] {
                std::string now = Get(oid);
                if (now != seen) {
                    seen = now;
                    ++changes;
                }
                return changes >= 2;
            },
            8000);
    }
    // a row on the file with interval 1 and the extra bindings, createAndGo
    void MakeRow(int row, const std::string& path, const std::string& extra = "") const
    {
        auto r = Set(C(kCtl, 2, row) + " s " + ShellQuote(path) + " " + C(kCtl, 4, row) + " i 1 " + extra + " " +
                     C(kCtl, 12, row) + " i 4");
        ASSERT_EQ(r.exitCode, 0) << r.err;
        // the first update has opened the file
        ASSERT_TRUE(Becomes([&] { return Get(C(kStatus, 4, row)) != "0"; })) << agent->log();
    }
    void MakeEvent(int e, int type) const
    {
        auto r = Set(C(kEvent, 7, e) + " i 2 " + C(kEvent, 3, e) + " i " + std::to_string(type) + " " + C(kEvent, 4, e) +
                     " s lm");
        ASSERT_EQ(r.exitCode, 0) << r.err;
        ASSERT_EQ(Set(C(kEvent, 7, e) + " i 1").exitCode, 0);
    }
};

// The state file as the agent writes it: a header line, then one
// "path"=position line per path, the path quoted as on a console line.
std::string StateText(const std::string& quotedEntries)
{
    return "# \"key\"=value lines, keys quoted\n" + quotedEntries;
}

size_t Count(const std::vector<std::string>& traps, int specific)
{
    size_t n = 0;
    const std::string s = std::to_string(specific);
    for (auto& t : traps)
        n += t.find("|.1.3.6.1.4.1.1977|6|" + s + "|") != std::string::npos ||
             t.find("|.1.3.6.1.4.1.1977|6|." + s + "|") != std::string::npos;
    return n;
}

// ---- one agent for the row behaviours ----------------------------------------------------------

class SysresLogmon : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_files = TempDir();
        s_trapd = new TrapDaemon();
        ASSERT_TRUE(s_trapd->ready());
        s_agent = new AgentProcess(std::vector<std::string>{"Modules=rmonc,sysres,datactrl", "WriteCommunity=private",
                                                            "ReadCommunity=public"});
        ASSERT_TRUE(s_agent->start()) << s_agent->log();
        Manager m{s_agent};
        m.MakeEvent(5, 3);   // snmp-trap
        m.MakeEvent(6, 1);   // none: only handlers
        auto r = m.Set(kDest + ".6.3 i 4 " + kDest + ".4.3 x " + s_trapd->addressHex() + " " + kDest + ".2.3 s lm");
        ASSERT_EQ(r.exitCode, 0) << r.err;
    }
    static void TearDownTestSuite()
    {
        delete s_agent;
        s_agent = nullptr;
        delete s_trapd;
        s_trapd = nullptr;
        kxe2e::RunShell("rm -rf " + ShellQuote(s_files));
    }
    static std::string F(const std::string& name) { return s_files + "/" + name; }
    Manager m{s_agent};

    static std::string s_files;
    static TrapDaemon* s_trapd;
    static AgentProcess* s_agent;
};

std::string SysresLogmon::s_files;
TrapDaemon* SysresLogmon::s_trapd = nullptr;
AgentProcess* SysresLogmon::s_agent = nullptr;

TEST_F(SysresLogmon, LinesWindowTrapsVanishingAndReturningFile)
{
    Append(F("a.log"), "");
    m.MakeRow(1, F("a.log"), C(kCtl, 3, 1) + " s ^l " + C(kCtl, 5, 1) + " i 3 " + C(kCtl, 6, 1) + " i 5 " +
                                 C(kCtl, 7, 1) + " i 3 " + C(kCtl, 10, 1) + " s first");
    // five lines; the empty one gets no number
    Append(F("a.log"), "l1\n\nl2\nl3\nl4\nl5\n");
    ASSERT_TRUE(m.Becomes([&] { return m.Lines(1).size() == 3 && m.Lines(1).back().rfind("5:", 0) == 0; }))
        << s_agent->log();
    // window 3 keeps 3 to 5
    EXPECT_EQ(m.Lines(1), (std::vector<std::string>{"3:l3", "4:l4", "5:l5"}));
    EXPECT_EQ(m.Get(kData + ".4.1.5"), "1");
    auto traps = s_trapd->waitFor(5);
    ASSERT_EQ(Count(traps, 13), 5u);
    EXPECT_NE(traps[0].find("\"l1\""), std::string::npos) << traps[0];
    EXPECT_NE(traps[0].find(F("a.log")), std::string::npos) << traps[0];
    EXPECT_NE(traps[0].find("first"), std::string::npos) << traps[0];
    EXPECT_NE(traps[0].find(".1.3.6.1.4.1.1977.9.4.3.1.3.1.1"), std::string::npos) << traps[0];

    // the filter: "other" is counted but not stored; a 300-byte line is
    // stored as 255 bytes and its trap carries all of it
    const std::string longLine = "l" + std::string(299, 'x');
    Append(F("a.log"), "other\n" + longLine + "\n");
    ASSERT_TRUE(m.Becomes([&] { return m.Lines(1).back().rfind("7:", 0) == 0; }));
    EXPECT_EQ(m.Lines(1), (std::vector<std::string>{"4:l4", "5:l5", "7:" + longLine.substr(0, 255)}));
    traps = s_trapd->waitFor(6);
    ASSERT_EQ(Count(traps, 13), 6u);
    EXPECT_NE(traps[5].find(longLine), std::string::npos);
    EXPECT_EQ(m.Get(C(kStatus, 1, 1)), "6");

    // removed: trap 19 once; re-created: trap 18, read from its start
    ASSERT_EQ(unlink(F("a.log").c_str()), 0);
    traps = s_trapd->waitFor(7, 8s);
    EXPECT_EQ(Count(traps, 19), 1u);
    Append(F("a.log"), "l back\n");
    traps = s_trapd->waitFor(9, 8s);
    EXPECT_EQ(Count(traps, 19), 1u);
    EXPECT_EQ(Count(traps, 18), 1u);
    ASSERT_TRUE(m.Becomes([&] { return m.Lines(1).back().find("l back") != std::string::npos; }));

    // truncation restarts the numbering and drops the stored lines
    ASSERT_EQ(truncate(F("a.log").c_str(), 0), 0);
    ASSERT_TRUE(m.TwoUpdates(1));
    Append(F("a.log"), "l after truncation\n");
    ASSERT_TRUE(m.Becomes([&] { return m.Lines(1) == std::vector<std::string>{"1:l after truncation"}; }))
        << ::testing::PrintToString(m.Lines(1));
}

TEST_F(SysresLogmon, RotationByMvIsFollowed)
{
    Append(F("r.log"), "");
    m.MakeRow(2, F("r.log"), C(kCtl, 5, 2) + " i 10 " + C(kCtl, 6, 2) + " i 5 " + C(kCtl, 7, 2) + " i 3");
    Append(F("r.log"), "r1\n");
    ASSERT_TRUE(m.Becomes([&] { return m.Lines(2) == std::vector<std::string>{"1:r1"}; }));
    // a last line, then moved away and re-created longer than the old offset,
    // all before the next update: the last line still makes its trap
    auto r = kxe2e::RunShell("printf 'r2 last of the old file\\n' >> " + ShellQuote(F("r.log")) + " && mv " +
                             ShellQuote(F("r.log")) + " " + ShellQuote(F("r.log.1")) +
                             " && printf 'new file first line, longer\\nsecond\\n' > " + ShellQuote(F("r.log")));
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(s_trapd->waitForText("r2 last of the old file", 1, 8s)) << s_trapd->log();
    ASSERT_TRUE(m.Becomes([&] { return m.Lines(2).size() == 2; })) << ::testing::PrintToString(m.Lines(2));
    EXPECT_EQ(m.Lines(2), (std::vector<std::string>{"1:new file first line, longer", "2:second"}));
    Append(F("r.log"), "third\n");
    ASSERT_TRUE(m.Becomes([&] { return m.Lines(2).size() == 3; }));
    EXPECT_EQ(m.Lines(2).back(), "3:third");
}

// copytruncate: copied, truncated in place and written past the old offset
// again, all at once; the new lines are read whole from the start
TEST_F(SysresLogmon, CopyTruncateIsFollowed)
{
    Append(F("c.log"), "");
    m.MakeRow(7, F("c.log"), C(kCtl, 5, 7) + " i 10");
    Append(F("c.log"), "c1\nc2\n");
    ASSERT_TRUE(m.Becomes([&] { return m.Lines(7).size() == 2; })) << ::testing::PrintToString(m.Lines(7));
    auto r = kxe2e::RunShell("cp " + ShellQuote(F("c.log")) + " " + ShellQuote(F("c.log.1")) + " && : > " +
                             ShellQuote(F("c.log")) + " && printf 'after the copy, a longer line\\nsecond\\n' >> " +
                             ShellQuote(F("c.log")));
    ASSERT_EQ(r.exitCode, 0) << r.err;
    ASSERT_TRUE(m.Becomes([&] { return m.Lines(7).size() == 2 && m.Lines(7).back() == "2:second"; }))
        << ::testing::PrintToString(m.Lines(7));
    EXPECT_EQ(m.Lines(7), (std::vector<std::string>{"1:after the copy, a longer line", "2:second"}));
}

TEST_F(SysresLogmon, SetRulesAndDataControl)
{
    Append(F("s.log"), "");
    m.MakeRow(3, F("s.log"), C(kCtl, 3, 3) + " s keep " + C(kCtl, 5, 3) + " i 10");
    // an invalid expression: wrongValue, the old filter stays
    ASSERT_EQ(m.Set(C(kCtl, 12, 3) + " i 2").exitCode, 0);
    auto r = m.Set(C(kCtl, 3, 3) + " s '(unclosed'");
    EXPECT_NE(r.err.find("wrongValue"), std::string::npos) << r.err;
    EXPECT_EQ(m.Get(C(kCtl, 3, 3)), "\"keep\"");
    // an event that does not exist: inconsistentValue
    r = m.Set(C(kCtl, 6, 3) + " i 77");
    EXPECT_NE(r.err.find("inconsistentValue"), std::string::npos) << r.err;
    // a path that could forge the state file
    r = m.Set(C(kCtl, 2, 3) + " s '/tmp/x=1'");
    EXPECT_NE(r.err.find("wrongValue"), std::string::npos) << r.err;
    ASSERT_EQ(m.Set(C(kCtl, 12, 3) + " i 1").exitCode, 0);
    // the file of an active row: inconsistentValue
    r = m.Set(C(kCtl, 2, 3) + " s /tmp/other");
    EXPECT_NE(r.err.find("inconsistentValue"), std::string::npos) << r.err;
    EXPECT_EQ(m.Get(C(kCtl, 2, 3)), "\"" + F("s.log") + "\"");

    Append(F("s.log"), "keep 1\n");
    ASSERT_TRUE(m.Becomes([&] { return m.Lines(3).size() == 1; }));
    // data control off: nothing is read while other rows go on updating
    ASSERT_EQ(m.Set(C(kCtl, 16, 3) + " i 2").exitCode, 0);
    EXPECT_EQ(m.Get(C(kCtl, 12, 3)), "1");
    Append(F("s.log"), "keep while off\n");
    Append(F("clock.log"), "");
    m.MakeRow(4, F("clock.log"));
    ASSERT_TRUE(m.TwoUpdates(4));
    ASSERT_TRUE(m.TwoUpdates(4));
    EXPECT_EQ(m.Lines(3).size(), 1u);
    // on again: from where it stood
    ASSERT_EQ(m.Set(C(kCtl, 16, 3) + " i 1").exitCode, 0);
    ASSERT_TRUE(m.Becomes([&] { return m.Lines(3).size() == 2; }));
    EXPECT_EQ(m.Lines(3).back(), "2:keep while off");
}

TEST_F(SysresLogmon, DatactrlSwitchingTheRowOffOnItsOwnLineDoesNotDeadlock)
{
    Append(F("d.log"), "");
    Append(F("tick.log"), "");
    m.MakeRow(5, F("tick.log"));
    m.MakeRow(6, F("d.log"), C(kCtl, 6, 6) + " i 6 " + C(kCtl, 7, 6) + " i 3 " + C(kCtl, 5, 6) + " i 100");
    // a datactrl row that sets the log row's data control to off on event 6
    auto r = m.Set(C(kDc, 10, 1) + " i 5 " + C(kDc, 2, 1) + " o " + C(kCtl, 16, 6) + " " + C(kDc, 4, 1) + " i 6");
    ASSERT_EQ(r.exitCode, 0) << r.err;
    ASSERT_EQ(m.Set(C(kDc, 10, 1) + " i 1").exitCode, 0);
    // a burst of lines: the first line's event switches the row off while it reads
    std::string burst;
    for (int i = 0; i < 2000; ++i)
        burst += "d" + std::to_string(i) + "\n";
    Append(F("d.log"), burst);
    ASSERT_TRUE(m.Becomes([&] { return m.Get(C(kCtl, 16, 6)) == "2"; })) << s_agent->log();
    // the agent still answers and the other row still updates
    ASSERT_TRUE(m.TwoUpdates(5));
    const size_t stored = m.Lines(6).size();
    EXPECT_GE(stored, 1u);
    Append(F("d.log"), "after off\n");
    ASSERT_TRUE(m.TwoUpdates(5));
    EXPECT_EQ(m.Lines(6).size(), stored);
    EXPECT_EQ(m.Get(C(kCtl, 12, 6)), "1");
}

// ---- read positions across restarts ------------------------------------------------------------

class SysresLogmonPositions : public ::testing::TestWithParam<int> {};

// The file's name has blanks, quotes, a backslash, '#' and non-ASCII text:
// unquoted, its state file line would read as a console command. Quoted,
// it is the file's only entry and gives back the same path.
TEST_P(SysresLogmonPositions, SurviveARestartAndAKill)
{
    const std::string files = TempDir();
    const std::string name = "snmp set .1.3.6.1.6.3.16.1.2.1.5.3.4.101.118.105.108 i 4 \"x\" \\ #\xc3\xa9.log";
    const std::string quoted =
        "\"" + files + "/snmp set .1.3.6.1.6.3.16.1.2.1.5.3.4.101.118.105.108 i 4 \\\"x\\\" \\\\ #\\xC3\\xA9.log\"";
    const std::string log = files + "/" + name;
    Append(log, "");
    AgentProcess agent(std::vector<std::string>{"Modules=rmonc,sysres", "WriteCommunity=private",
                                                "ReadCommunity=public", "LogMonStateFile=pos.state", "LogLevel=5",
                                                "LogMonCompatMode=" + std::to_string(GetParam())});
    ASSERT_TRUE(agent.start()) << agent.log();
    Manager m{&agent};
    m.MakeRow(1, log, C(kCtl, 5, 1) + " i 50");
    Append(log, "before stop\n");
    ASSERT_TRUE(m.Becomes([&] { return m.Lines(1).size() == 1; }));
    ASSERT_EQ(agent.stop(), 0) << agent.log();
    // the offset of the next byte to read, plus one
    EXPECT_EQ(kxe2e::ReadFile(agent.configDir() + "/pos.state"), StateText(quoted + "=13\n"));
    // the positions live in the state file, not with the saved rows
    const std::string saved = kxe2e::ReadFile(agent.configDir() + "/agent.save");
    EXPECT_NE(saved.find("logmon"), std::string::npos) << saved;
    EXPECT_EQ(saved.find("position="), std::string::npos) << saved;

    Append(log, "while down\n");
    ASSERT_TRUE(agent.start()) << agent.log();
    EXPECT_EQ(m.Get(C(kCtl, 12, 1)), "1") << agent.log();
    ASSERT_TRUE(m.Becomes([&] { return m.Lines(1).size() == 1; }));
    EXPECT_EQ(m.Lines(1), (std::vector<std::string>{"2:while down"}));
    EXPECT_NE(agent.log().find("sysres: Starting from offset 13 for monitored file " + log), std::string::npos)
        << agent.log();
    Append(log, "before kill\n");
    ASSERT_TRUE(m.Becomes([&] { return m.Lines(1).size() == 2; }));
    // the state file follows every update
    ASSERT_TRUE(m.Becomes(
        [&] { return kxe2e::ReadFile(agent.configDir() + "/pos.state") == StateText(quoted + "=36\n"); }));
    ASSERT_TRUE(agent.signal(SIGKILL));
    agent.waitExit();

    Append(log, "after kill\n");
    ASSERT_TRUE(agent.start()) << agent.log();
    ASSERT_TRUE(m.Becomes([&] { return m.Lines(1).size() == 1; }));
    EXPECT_EQ(m.Lines(1), (std::vector<std::string>{"4:after kill"}));
    ASSERT_EQ(agent.stop(), 0);
    kxe2e::RunShell("rm -rf " + ShellQuote(files));
}

INSTANTIATE_TEST_SUITE_P(Modes, SysresLogmonPositions, ::testing::Values(3, 4));

TEST(SysresLogmonStateFile, NameWithDotDotIsRefused)
{
    const std::string files = TempDir();
    const std::string name = "kx_sysres_refused_" + std::to_string(getpid()) + ".state";
    AgentProcess agent(std::vector<std::string>{"Modules=rmonc,sysres", "WriteCommunity=private",
                                                "ReadCommunity=public", "LogLevel=5", "LogMonCompatMode=4",
                                                "LogMonStateFile=../" + name});
    ASSERT_TRUE(agent.start()) << agent.log();
    Manager m{&agent};
    Append(files + "/q.log", "");
    m.MakeRow(1, files + "/q.log");
    Append(files + "/q.log", "q\n");
    ASSERT_TRUE(m.Becomes([&] { return m.Lines(1).size() == 1; }));
    ASSERT_EQ(agent.stop(), 0);
    const std::string parent = agent.configDir().substr(0, agent.configDir().rfind('/'));
    struct stat st {};
    EXPECT_NE(stat((parent + "/" + name).c_str(), &st), 0);
    EXPECT_NE(agent.log().find("sysres: Bad path [../" + name + "]"), std::string::npos) << agent.log();
    // without a state file the positions are saved with the rows
    EXPECT_NE(kxe2e::ReadFile(agent.configDir() + "/agent.save").find("position="), std::string::npos)
        << kxe2e::ReadFile(agent.configDir() + "/agent.save");
    kxe2e::RunShell("rm -rf " + ShellQuote(files));
}

} // namespace
