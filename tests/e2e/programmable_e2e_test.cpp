// programmable-module as a manager sees it: entries created with snmpset run
// scripts this test writes into a temporary directory; output, error lines
// and exit codes read back with snmpget and snmpwalk; completion, line and
// queue traps received by snmptrapd. rmonctest pulses events on a SET.
#include "agent_process.h"
#include "text.h"
#include "trap_daemon.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using kxe2e::AgentProcess;
using kxe2e::TrapDaemon;

namespace {

const std::string kBase = ".1.3.6.1.4.1.1977.2";
const std::string kCtl = kBase + ".3.1";
const std::string kEvent = ".1.3.6.1.2.1.16.9.1.1";
const std::string kPulse = ".1.3.6.1.4.1.1977.96.1.0";
const char* const kTrapFormat = "TRAP %P %v\\n";

std::string Col(int column, int index)
{
    return kCtl + "." + std::to_string(column) + "." + std::to_string(index);
}

// A text without the quotes snmpget puts around strings.
std::string Unquote(std::string v)
{
    while (!v.empty() && (v.back() == '\n' || v.back() == '\r' || v.back() == ' '))
        v.pop_back();
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"')
        v = v.substr(1, v.size() - 2);
    return v;
}

bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 10s)
{
    auto end = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

// gone, or a zombie waiting for a parent that is not the agent
bool ProcessGone(pid_t pid)
{
    std::string stat = kxe2e::ReadFile("/proc/" + std::to_string(pid) + "/stat");
    size_t p = stat.rfind(')');
    return stat.empty() || (p != std::string::npos && p + 2 < stat.size() && stat[p + 2] == 'Z');
}

class Scripts {
public:
    Scripts()
    {
        char tmpl[] = "/tmp/programmable-e2e-XXXXXX";
        dir = mkdtemp(tmpl);
    }
    ~Scripts()
    {
        std::string cmd = "rm -rf " + kxe2e::ShellQuote(dir);
        if (system(cmd.c_str()) != 0)
            fprintf(stderr, "could not remove %s\n", dir.c_str());
    }
    std::string Write(const std::string& name, const std::string& body, mode_t mode = 0755) const
    {
        std::string path = dir + "/" + name;
        std::ofstream(path) << body;
        chmod(path.c_str(), mode);
        return path;
    }
    std::string dir;
};

class Agent {
public:
    explicit Agent(std::vector<std::string> cfg) : m_agent(std::make_unique<AgentProcess>(cfg)) {}

    kxe2e::RunResult Set(const std::string& args) const
    {
        return m_agent->run("snmpset -v2c -c private -On {agent} " + args);
    }
    std::string Get(const std::string& oid) const
    {
        return Unquote(m_agent->run("snmpget -v2c -c public -On -Oqv {agent} " + oid).out);
    }
    std::vector<std::string> Walk(const std::string& oid) const
    {
        auto r = m_agent->run("snmpwalk -v2c -c public -On -Oqv {agent} " + oid);
        std::vector<std::string> out;
        size_t pos = 0;
        while (pos < r.out.size()) {
            size_t end = r.out.find('\n', pos);
            std::string line = r.out.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
            if (line.find("No Such") == std::string::npos && line.find("No more") == std::string::npos)
                out.push_back(Unquote(line));
            if (end == std::string::npos)
                break;
            pos = end + 1;
        }
        return out;
    }
    // An event of type 4 (log and trap) in rmonc's event table.
    void MakeEvent(int index) const
    {
        auto r = Set(kEvent + ".7." + std::to_string(index) + " i 2 " + kEvent + ".3." + std::to_string(index) +
                     " i 4 " + kEvent + ".4." + std::to_string(index) + " s evcomm");
        ASSERT_EQ(r.exitCode, 0) << r.err;
        ASSERT_EQ(Set(kEvent + ".7." + std::to_string(index) + " i 1").exitCode, 0);
    }
    // An entry made with createAndWait and the given "column type value"
    // settings, then activated.
    void MakeRow(int index, const std::vector<std::string>& settings, bool activate = true) const
    {
        std::string args = Col(19, index) + " i 5";
        for (const std::string& s : settings)
            args += " " + s;
        auto r = Set(args);
        ASSERT_EQ(r.exitCode, 0) << args << "\n" << r.err;
        if (activate) {
            r = Set(Col(19, index) + " i 1");
            ASSERT_EQ(r.exitCode, 0) << r.err << m_agent->log();
        }
    }
    std::string App(int index, const std::string& line) const
    {
        return Col(4, index) + " s " + kxe2e::ShellQuote(line);
    }
    bool WaitState(int index, const std::string& state, std::chrono::milliseconds timeout = 10s) const
    {
        return WaitFor([&] { return Get(Col(2, index)) == state; }, timeout);
    }

    std::unique_ptr<AgentProcess> m_agent;
};

// ---- one agent for the running cases ------------------------------------------------------------

class ProgrammableE2e : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_scripts = new Scripts();
        s_traps = new TrapDaemon(kTrapFormat);
        ASSERT_TRUE(s_traps->ready());
        s_agent = new Agent({"Modules=rmonc,rmonctest,programmable,testmod", "WriteCommunity=private",
                             "ProgrammableAllowLoad=true", "ProgrammableAllowConsole=true",
                             "TrapDestination=127.0.0.1:" + std::to_string(s_traps->port()) + " public v2c"});
        ASSERT_TRUE(s_agent->m_agent->start()) << s_agent->m_agent->log();
        for (int e : {21, 22, 23, 24, 25})
            s_agent->MakeEvent(e);
    }
    static void TearDownTestSuite()
    {
        delete s_agent;
        delete s_traps;
        delete s_scripts;
        s_agent = nullptr;
        s_traps = nullptr;
        s_scripts = nullptr;
    }
    // the traps received so far that contain every one of the texts
    static std::vector<std::string> Traps(const std::vector<std::string>& texts)
    {
        std::vector<std::string> out;
        for (const std::string& t : s_traps->traps()) {
            bool all = true;
            for (const std::string& x : texts)
                all = all && t.find(x) != std::string::npos;
            if (all)
                out.push_back(t);
        }
        return out;
    }
    static bool WaitTraps(const std::vector<std::string>& texts, size_t n)
    {
        return WaitFor([&] { return Traps(texts).size() >= n; }, 10s);
    }

    static Scripts* s_scripts;
    static TrapDaemon* s_traps;
    static Agent* s_agent;
};

Scripts* ProgrammableE2e::s_scripts = nullptr;
TrapDaemon* ProgrammableE2e::s_traps = nullptr;
Agent* ProgrammableE2e::s_agent = nullptr;

const std::string kLineTrap = ".1.3.6.1.4.1.1977.0.59";
const std::string kDoneTrap = ".1.3.6.1.4.1.1977.0.5";
const std::string kQueueTrap = ".1.3.6.1.4.1.1977.0.58";

TEST_F(ProgrammableE2e, RunsAScriptWithItsOutputEventsAndExitCode)
{
    Agent& a = *s_agent;
    std::string ok = s_scripts->Write("ok.sh", "#!/bin/sh\necho out1\necho err1 >&2\necho out2\nexit 0\n");
    a.MakeRow(10, {a.App(10, ok), Col(10, 10) + " i 22", Col(11, 10) + " i 3", Col(20, 10) + " i 3",
                   Col(21, 10) + " i 21", Col(17, 10) + " s okrow"});
    ASSERT_EQ(a.Set(Col(2, 10) + " i 2").exitCode, 0);
    ASSERT_TRUE(a.WaitState(10, "3")) << a.Get(Col(2, 10)) << a.m_agent->log();
    EXPECT_EQ(a.Walk(kBase + ".6.1.2.10"), (std::vector<std::string>{"out1", "out2"}));
    EXPECT_EQ(a.Walk(kBase + ".7.1.2.10"), (std::vector<std::string>{"err1"}));
    EXPECT_EQ(a.Get(Col(5, 10)), "0");
    EXPECT_EQ(a.Get(Col(14, 10)), "2");
    // a line event per output line, with the line as its first binding
    ASSERT_TRUE(WaitTraps({kLineTrap, kBase + ".6.1.2.10.2 = STRING: \"out2\"", "okrow"}, 1)) << s_traps->log();
    EXPECT_EQ(Traps({kLineTrap, kBase + ".6.1.2.10.1 = STRING: \"out1\""}).size(), 1u);
    ASSERT_TRUE(WaitTraps({kDoneTrap, Col(2, 10) + " = INTEGER: 3", Col(5, 10) + " = INTEGER: 0"}, 1))
        << s_traps->log();

    // exit 3 is a failure; "fire on failure" fires once for "ready"
    std::string bad = s_scripts->Write("fail.sh", "#!/bin/sh\necho bad\nexit 3\n");
    a.MakeRow(11, {a.App(11, bad), Col(10, 11) + " i 22", Col(11, 11) + " i 1", Col(20, 11) + " i 2"});
    ASSERT_EQ(a.Set(Col(2, 11) + " i 2").exitCode, 0);
    ASSERT_TRUE(a.WaitState(11, "4"));
    EXPECT_EQ(a.Get(Col(5, 11)), "3");
    ASSERT_TRUE(WaitTraps({kDoneTrap, Col(2, 11) + " = INTEGER: 4", Col(5, 11) + " = INTEGER: 3"}, 1))
        << s_traps->log();
    EXPECT_EQ(a.Get(Col(11, 11)), "2");   // fired

    // only the state can change while active; abort needs a run
    auto r = a.Set(a.App(10, "/bin/true"));
    EXPECT_NE(r.exitCode, 0);
    EXPECT_NE(r.err.find("inconsistentValue"), std::string::npos) << r.err;
    r = a.Set(Col(2, 10) + " i 5");
    EXPECT_NE(r.err.find("wrongValue"), std::string::npos) << r.err;
    // state 1 clears output and exit code
    ASSERT_EQ(a.Set(Col(2, 11) + " i 1").exitCode, 0);
    EXPECT_EQ(a.Get(Col(2, 11)), "1");
    EXPECT_EQ(a.Get(Col(5, 11)), "0");
    EXPECT_TRUE(a.Walk(kBase + ".6.1.2.11").empty());
}

// A request whose commit fails later on puts back exactly the lines and
// variables it set: their texts and the tables' lengths.
TEST_F(ProgrammableE2e, AFailedRequestPutsBackTheLinesAndVariablesItSet)
{
    Agent& a = *s_agent;
    a.MakeRow(15, {a.App(15, "/bin/true")}, false);
    const std::string line = kBase + ".4.1.2.15.", name = kBase + ".5.1.2.15.", value = kBase + ".5.1.3.15.";
    ASSERT_EQ(a.Set(line + "1 s keep " + name + "1 s n1 " + value + "1 s v1").exitCode, 0);
    const std::string failsAtCommit = ".1.3.6.1.4.1.1977.99.2.1.3.1.1 i 14";
    auto r = a.Set(line + "1 s changed " + line + "3 s new " + line + "1 s twice " + name + "1 s n2 " + name +
                   "4 s n4 " + value + "4 s v4 " + failsAtCommit);
    EXPECT_NE(r.err.find("commitFailed"), std::string::npos) << r.err;
    EXPECT_EQ(a.Walk(kBase + ".4.1.2.15"), (std::vector<std::string>{"keep"}));
    EXPECT_EQ(a.Walk(kBase + ".5.1.2.15"), (std::vector<std::string>{"n1"}));
    EXPECT_EQ(a.Walk(kBase + ".5.1.3.15"), (std::vector<std::string>{"v1"}));
    ASSERT_EQ(a.Set(Col(19, 15) + " i 6").exitCode, 0);
}

TEST_F(ProgrammableE2e, FailuresAreFailures)
{
    Agent& a = *s_agent;
    // death by a signal, and a program whose exec fails
    std::string killer = s_scripts->Write("killself.sh", "#!/bin/sh\nkill -9 $$\n");
    std::string interp = s_scripts->Write("badinterp.sh", "#!/no/such/interpreter\n");
    a.MakeRow(12, {a.App(12, killer)});
    a.MakeRow(13, {a.App(13, interp)});
    ASSERT_EQ(a.Set(Col(2, 12) + " i 2 " + Col(2, 13) + " i 2").exitCode, 0);
    ASSERT_TRUE(a.WaitState(12, "4"));
    EXPECT_EQ(a.Get(Col(5, 12)), "137");
    ASSERT_TRUE(a.WaitState(13, "4"));
    EXPECT_EQ(a.Get(Col(5, 13)), "2");   // ENOENT
}

TEST_F(ProgrammableE2e, AnEventBindingIsOneUnchangedArgument)
{
    Agent& a = *s_agent;
    const std::string pwned = s_scripts->dir + "/pwned";
    const std::string hostile = "two words \"quoted\" 'single' ; $(touch " + pwned + ") `touch " + pwned +
                                "` %PATH% $INPARAM \\x !1 | &";
    s_scripts->Write("hostile.txt", hostile + "\n", 0644);
    std::string args = s_scripts->Write(
        "args.sh", "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > " + kxe2e::ShellQuote(s_scripts->dir + "/args.out") + "\n");
    // the consumer runs on the producer's line event, the line as binding 1
    a.MakeRow(21, {a.App(21, args + " !1"), Col(8, 21) + " i 24"});
    a.MakeRow(20, {a.App(20, "/bin/cat " + s_scripts->dir + "/hostile.txt"), Col(21, 20) + " i 24"});
    ASSERT_EQ(a.Set(Col(2, 20) + " i 2").exitCode, 0);
    ASSERT_TRUE(a.WaitState(21, "3")) << a.m_agent->log();
    EXPECT_EQ(kxe2e::ReadFile(s_scripts->dir + "/args.out"), "1\n" + hostile + "\n");
    EXPECT_NE(access(pwned.c_str(), F_OK), 0);
}

TEST_F(ProgrammableE2e, ASecondPulseQueuesAndAbortKillsTheGroup)
{
    Agent& a = *s_agent;
    const std::string runs = s_scripts->dir + "/runs";
    std::string queued = s_scripts->Write("queue.sh", "#!/bin/sh\necho run >> " + kxe2e::ShellQuote(runs) +
                                                          "\nsleep 1\n");
    a.MakeRow(30, {a.App(30, queued), Col(8, 30) + " i 23", Col(17, 30) + " s queuedrow"});
    ASSERT_EQ(a.Set(kPulse + " i 23").exitCode, 0);
    ASSERT_TRUE(a.WaitState(30, "2"));
    ASSERT_EQ(a.Set(kPulse + " i 23").exitCode, 0);
    ASSERT_TRUE(WaitTraps({kQueueTrap, Col(8, 30) + " = INTEGER: 23", "queuedrow"}, 1)) << s_traps->log();
    ASSERT_TRUE(WaitFor([&] { return kxe2e::ReadFile(runs) == "run\nrun\n"; }));
    ASSERT_TRUE(a.WaitState(30, "3"));

    // a run on event 25 with a second one queued behind it; the abort ends
    // both, and kills the script with the child it left running
    const std::string pidFile = s_scripts->dir + "/slow.pid", sleepFile = s_scripts->dir + "/sleep.pid";
    std::string slow = s_scripts->Write(
        "slow.sh", "#!/bin/sh\necho $$ >> " + pidFile + "\nsleep 30 &\necho $! > " + sleepFile + "\nwait\n");
    a.MakeRow(31, {a.App(31, slow), Col(8, 31) + " i 25"});
    ASSERT_EQ(a.Set(kPulse + " i 25").exitCode, 0);
    ASSERT_TRUE(WaitFor([&] { return !kxe2e::ReadFile(sleepFile).empty(); }));
    ASSERT_EQ(a.Set(kPulse + " i 25").exitCode, 0);
    pid_t script = std::stoi(kxe2e::ReadFile(pidFile));
    pid_t sleeper = std::stoi(kxe2e::ReadFile(sleepFile));
    EXPECT_FALSE(ProcessGone(script));
    ASSERT_EQ(a.Set(Col(2, 31) + " i 5").exitCode, 0);
    EXPECT_TRUE(WaitFor([&] { return ProcessGone(script) && ProcessGone(sleeper); }, 5s));
    ASSERT_TRUE(a.WaitState(31, "5"));
    EXPECT_EQ(a.Get(Col(5, 31)), "0");
    std::this_thread::sleep_for(1s);   // time for a queued run that must not come
    EXPECT_EQ(a.Get(Col(2, 31)), "5");
    EXPECT_EQ(kxe2e::ReadFile(pidFile), std::to_string(script) + "\n");
    if (!ProcessGone(sleeper))
        kill(sleeper, SIGKILL);
}

TEST_F(ProgrammableE2e, FileKindsUseTheConfigurationDirectory)
{
    Agent& a = *s_agent;
    a.m_agent->writeConfigFile("prog_in.txt", "alpha\n  beta  \n");
    a.MakeRow(40, {a.App(40, "/bin/cat"), Col(3, 40) + " i 3", Col(6, 40) + " s prog_in.txt",
                   Col(7, 40) + " s prog_out.txt"});
    ASSERT_EQ(a.Set(Col(2, 40) + " i 2").exitCode, 0);
    ASSERT_TRUE(a.WaitState(40, "3"));
    EXPECT_EQ(a.Walk(kBase + ".4.1.2.40"), (std::vector<std::string>{"alpha", "beta"}));
    EXPECT_EQ(a.Walk(kBase + ".6.1.2.40"), (std::vector<std::string>{"alpha", "beta"}));
    EXPECT_EQ(kxe2e::ReadFile(a.m_agent->configDir() + "/prog_out.txt"), "alpha\nbeta\n");
    struct stat st;
    ASSERT_EQ(stat((a.m_agent->configDir() + "/prog_out.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // $INPARAM and $OUTPARAM: the input lines in a file, the output read back
    std::string io = s_scripts->Write("io.sh", "#!/bin/sh\ntr a-z A-Z < \"$1\" > \"$2\"\n");
    a.MakeRow(41, {a.App(41, io + " $INPARAM $OUTPARAM"), kBase + ".4.1.2.41.1 s abc", kBase + ".4.1.2.41.2 s def"});
    // standard input of a plain run
    a.MakeRow(42, {a.App(42, "/bin/cat"), kBase + ".4.1.2.42.2 s second"});
    ASSERT_EQ(a.Set(Col(2, 41) + " i 2 " + Col(2, 42) + " i 2").exitCode, 0);
    ASSERT_TRUE(a.WaitState(41, "3"));
    EXPECT_EQ(a.Walk(kBase + ".6.1.2.41"), (std::vector<std::string>{"ABC", "DEF"}));
    EXPECT_EQ(kxe2e::ReadFile(a.m_agent->configDir() + "/in41.txt"), "abc\ndef\n");
    ASSERT_TRUE(a.WaitState(42, "3"));
    EXPECT_EQ(a.Walk(kBase + ".6.1.2.42"), (std::vector<std::string>{"", "second"}));

    // file names outside the configuration directory are refused
    for (const char* name : {"../x", "/etc/passwd", "a/b", ".."}) {
        auto r = a.Set(Col(19, 43) + " i 5 " + Col(6, 43) + " s " + kxe2e::ShellQuote(name));
        EXPECT_NE(r.err.find("wrongValue"), std::string::npos) << name << ": " << r.err;
    }
    // files are not trusted in a configuration directory others may write
    const std::string cfgDir = a.m_agent->configDir();
    ASSERT_EQ(chmod(cfgDir.c_str(), 0777), 0);
    ASSERT_EQ(a.Set(Col(2, 40) + " i 2").exitCode, 0);
    EXPECT_TRUE(a.WaitState(40, "4"));
    ASSERT_EQ(chmod(cfgDir.c_str(), 0700), 0);

    // a missing input file fails the run without a program
    a.MakeRow(44, {a.App(44, "/bin/cat"), Col(3, 44) + " i 2", Col(6, 44) + " s missing.txt"});
    ASSERT_EQ(a.Set(Col(2, 44) + " i 2").exitCode, 0);
    EXPECT_TRUE(a.WaitState(44, "4"));
}

// The agent's own files are never a row's input or output: an input
// init.cfg would show the write community to readers, an output one would
// replace it.
TEST_F(ProgrammableE2e, OwnFilesAreNeverRowFiles)
{
    Agent& a = *s_agent;
    const std::string cfg = a.m_agent->configDir() + "/init.cfg";
    const std::string before = kxe2e::ReadFile(cfg);
    for (int col : {6, 7}) {
        for (const char* name : {"init.cfg", "./init.cfg", "INIT.CFG", "agent.save", "usm.users", "in41.txt"}) {
            auto r = a.Set(Col(19, 45) + " i 5 " + Col(col, 45) + " s " + kxe2e::ShellQuote(name));
            EXPECT_NE(r.err.find("wrongValue"), std::string::npos) << col << " " << name << ": " << r.err;
        }
    }
    EXPECT_EQ(kxe2e::ReadFile(cfg), before);
}

TEST_F(ProgrammableE2e, ConsoleEntriesRunConsoleLines)
{
    Agent& a = *s_agent;
    a.MakeRow(50, {Col(3, 50) + " i 5", kBase + ".4.1.2.50.1 s " + kxe2e::ShellQuote("snmp get " + kBase + ".2.0")});
    ASSERT_EQ(a.Set(Col(2, 50) + " i 2").exitCode, 0);
    ASSERT_TRUE(a.WaitState(50, "3")) << a.m_agent->log();
    auto lines = a.Walk(kBase + ".6.1.2.50");
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines[0].find(kBase + ".2.0"), std::string::npos) << lines[0];

    // the word filter stops the run as failed, and the agent goes on
    a.MakeRow(51, {Col(3, 51) + " i 5", kBase + ".4.1.2.51.1 s Terminate"});
    ASSERT_EQ(a.Set(Col(2, 51) + " i 2").exitCode, 0);
    ASSERT_TRUE(a.WaitState(51, "4"));
    EXPECT_TRUE(a.m_agent->running());
}

// ---- agents of their own ----------------------------------------------------------------------------

TEST(ProgrammableLoad, RefusedWithoutTheKey)
{
    Agent a({"Modules=rmonc,programmable", "WriteCommunity=private"});
    ASSERT_TRUE(a.m_agent->start()) << a.m_agent->log();
    const std::string msg =
        "Programmable loading has been disabled. To enable it, set ProgrammableAllowLoad=true in init.cfg";
    ASSERT_TRUE(a.m_agent->waitForLog(msg));
    EXPECT_EQ(kxe2e::Count(a.m_agent->log(), msg), 1u);
    EXPECT_NE(a.Get(kBase + ".1.0").find("No Such Object"), std::string::npos);
}

// A console entry runs with the rights of the requesters that made or
// changed it, and is saved with them: a write community's entry cannot
// write the SNMPv3 access control, before or after a restart. Its trap
// community is a secret the read community sees masked.
TEST(ProgrammableLoad, ConsoleEntriesHaveTheRightsOfTheirRequesters)
{
    Agent a({"Modules=rmonc,programmable,snmpv3", "WriteCommunity=private", "ProgrammableAllowLoad=true",
             "ProgrammableAllowConsole=true"});
    ASSERT_TRUE(a.m_agent->start()) << a.m_agent->log();
    const std::string group = ".1.3.6.1.6.3.16.1.2.1";
    const std::string evil = "3.4.101.118.105.108";   // USM user "evil"
    const std::string vacm = "snmp set " + group + ".5." + evil + " i 4 " + group + ".3." + evil + " s grp";
    a.MakeRow(1, {Col(3, 1) + " i 5", Col(16, 1) + " s pgcomm", kBase + ".4.1.2.1.1 s " + kxe2e::ShellQuote(vacm)});
    EXPECT_EQ(a.Get(Col(16, 1)), "********");
    EXPECT_EQ(Unquote(a.m_agent->run("snmpget -v2c -c private -On -Oqv {agent} " + Col(16, 1)).out), "pgcomm");
    for (int start = 0; start < 2; ++start) {
        ASSERT_EQ(a.Get(Col(2, 1)), "1") << start;
        ASSERT_EQ(a.Set(Col(2, 1) + " i 2").exitCode, 0);
        ASSERT_TRUE(a.WaitState(1, "4")) << a.m_agent->log();
        EXPECT_TRUE(a.m_agent->waitForLog("beyond the rights of community requests")) << a.m_agent->log();
        for (const std::string& v : a.Walk(group))
            EXPECT_NE(v, "grp");
        if (start > 0)
            break;
        ASSERT_EQ(a.m_agent->stop(), 0);
        const std::string saved = kxe2e::ReadFile(a.m_agent->configDir() + "/agent.save");
        const size_t at = saved.find("program create index=1 ");
        ASSERT_NE(at, std::string::npos) << saved;
        const std::string line = saved.substr(at, saved.find('\n', at) - at);
        EXPECT_NE(line.find("authority=\"community\""), std::string::npos) << line;
        EXPECT_NE(line.find("community=\"pgcomm\""), std::string::npos) << line;   // saved as it is
        ASSERT_TRUE(a.m_agent->start()) << a.m_agent->log();
    }
}

TEST(ProgrammableLoad, IndexesReadinessAndRestart)
{
    Agent a({"Modules=rmonc,rmonctest,programmable", "WriteCommunity=private", "ProgrammableAllowLoad=true"});
    ASSERT_TRUE(a.m_agent->start()) << a.m_agent->log();

    // next free index
    EXPECT_EQ(a.Get(kBase + ".1.0"), "1");
    ASSERT_EQ(a.Set(kBase + ".1.0 i 1").exitCode, 0);
    EXPECT_EQ(a.Get(kBase + ".1.0"), "2");
    EXPECT_NE(a.Set(kBase + ".1.0 i 5").err.find("inconsistentValue"), std::string::npos);
    a.MakeRow(3, {a.App(3, "/no/such/program")}, false);
    a.MakeRow(4, {Col(3, 4) + " i 5"}, false);   // a console entry without its key
    ASSERT_EQ(a.Set(kBase + ".1.0 i 2").exitCode, 0);
    EXPECT_EQ(a.Get(kBase + ".1.0"), "5");
    EXPECT_EQ(a.Get(kBase + ".2.0"), "2");

    // neither can become ready
    for (int row : {3, 4}) {
        EXPECT_EQ(a.Get(Col(19, row)), "3") << row;
        EXPECT_NE(a.Set(Col(19, row) + " i 1").err.find("inconsistentValue"), std::string::npos) << row;
    }
    // turn-on and turn-off events must exist and differ; so must completion events
    a.MakeEvent(7);
    EXPECT_NE(a.Set(Col(8, 3) + " i 7 " + Col(9, 3) + " i 7").err.find("wrongValue"), std::string::npos);
    EXPECT_NE(a.Set(Col(10, 3) + " i 99").err.find("inconsistentValue"), std::string::npos);
    // an entry started by its own output lines would run forever
    a.MakeRow(5, {a.App(5, "/bin/cat"), Col(8, 5) + " i 7", Col(21, 5) + " i 7"}, false);
    EXPECT_EQ(a.Get(Col(19, 5)), "3");

    // an entry with input lines, variables and a turn-on event survives a restart
    a.MakeRow(6, {a.App(6, "/bin/cat"), Col(8, 6) + " i 7", Col(17, 6) + " s kept", kBase + ".4.1.2.6.1 s first",
                  kBase + ".4.1.2.6.3 s third", kBase + ".5.1.2.6.1 s n1", kBase + ".5.1.3.6.1 s v1"});
    ASSERT_EQ(a.m_agent->stop(), 0);
    ASSERT_TRUE(a.m_agent->start()) << a.m_agent->log();
    EXPECT_EQ(a.Get(Col(19, 6)), "1") << a.m_agent->log();
    EXPECT_EQ(a.Get(Col(17, 6)), "kept");
    EXPECT_EQ(a.Get(Col(8, 6)), "7");
    EXPECT_EQ(a.Walk(kBase + ".4.1.2.6"), (std::vector<std::string>{"first", "", "third"}));
    EXPECT_EQ(a.Walk(kBase + ".5.1.2.6"), (std::vector<std::string>{"n1"}));
    EXPECT_EQ(a.Walk(kBase + ".5.1.3.6"), (std::vector<std::string>{"v1"}));
    EXPECT_EQ(a.Get(Col(19, 3)), "3");
    // and its turn-on event, restored too, starts it
    ASSERT_EQ(a.Set(kPulse + " i 7").exitCode, 0);
    ASSERT_TRUE(a.WaitState(6, "3")) << a.m_agent->log();
    EXPECT_EQ(a.Walk(kBase + ".6.1.2.6"), (std::vector<std::string>{"first", "", "third"}));
}

}  // namespace
