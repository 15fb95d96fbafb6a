// The operator console against the running agent: agent-console with the
// temporary password, a configured password, a wrong one, one session at a
// time, and rows created from the console that come back after a restart,
// including a value holding a quote and a newline.
#include "agent_process.h"
#include "text.h"
#include "kx_skip.h"
#include "kx_wait.h"

#include <qen/qen.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using kxe2e::AgentProcess;
using kxe2e::RunResult;
using kxe2e::ShellQuote;

namespace {

// Drives the operator console as a separate process against a live agent and judges it by exit
// code, printed text and the agent's log. Nearly every check goes through Console(), which starts
// one agent-console for one command, so nothing carries over between commands except the state
// held in the agent. The restart tests stop one agent, read its agent.save, plant that text in the
// configuration directory of a second agent and query that one. The value 10 at kInterval belongs
// to an agent nobody has changed, so several tests use it as the sign that a command really ran,
// or that a hostile one did not.
const std::string kBase = ".1.3.6.1.4.1.1977.98";
const std::string kInterval = kBase + ".1.3.0";
const std::string kCtl = kBase + ".2.1";
const std::string kNotes = kBase + ".5.1.2";

std::string ConsoleBinary()
{
    return kxe2e::StageDir() + "/bin/agent-console";
}

// The command stays a single element of argv, so quotes and newlines in it need no shell quoting.
// Options in extra, such as -w with its file, go in ahead of -c.
RunResult Console(const AgentProcess& agent, const std::string& command, const std::string& binary = ConsoleBinary(),
                  const std::vector<std::string>& extra = {})
{
    std::vector<std::string> argv = {binary, "-p", std::to_string(agent.port()), "-r", "3"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.insert(argv.end(), {"-c", command});
    return kxe2e::RunArgv(argv, 30s);
}

// A copy of agent-console in a directory of its own: the stash names are
// per installation, so this copy finds no temporary password and must be
// given one.
class ForeignConsole {
public:
    // Keeps bin and lib side by side as in the stage, with lib only a link. If mkdtemp fails,
    // m_dir stays empty and nothing is copied.
    ForeignConsole()
    {
        char tmpl[] = "/tmp/kx_console_e2e_XXXXXX";
        if (!mkdtemp(tmpl))
            return;
        m_dir = tmpl;
        std::filesystem::create_directory(m_dir + "/bin");
        std::filesystem::copy_file(ConsoleBinary(), m_dir + "/bin/agent-console");
        std::filesystem::create_directory_symlink(kxe2e::StageDir() + "/lib", m_dir + "/lib");
    }
    ~ForeignConsole()
    {
        // An empty m_dir means no directory was made. remove_all deletes the lib link itself and
        // does not follow it into the stage.
        if (!m_dir.empty())
            std::filesystem::remove_all(m_dir);
    }
    std::string Binary() const { return m_dir + "/bin/agent-console"; }
    std::string PasswordFile(const std::string& name, const std::string& password) const
    {
        std::string path = m_dir + "/" + name;
        // The unnamed stream is destroyed at the end of this statement, so the text is flushed and
        // the file closed before the mode is narrowed and a console reads it.
        std::ofstream(path) << password << "\n";
        chmod(path.c_str(), 0600);
        return path;
    }

private:
    std::string m_dir;
};

// Derives the text form that goes into ConsolePassword, so the configuration never holds the
// password itself. The minimum iteration count keeps the derivation short; a failure gives an
// empty string.
std::string Verifier(const std::string& password)
{
    char out[QEN_VERIFIER_TEXT];
    if (QenMakeVerifier(password.data(), int(password.size()), nullptr, QEN_MIN_ITERATIONS, out, sizeof out) != 0)
        return "";
    return out;
}

TEST(ConsoleE2e, CommandRunsWithTheTemporaryPassword)
{
    AgentProcess agent({"Modules=cfgmod"});
    ASSERT_TRUE(agent.start()) << agent.log();
    // This has to run before the table below, whose third case sets the same object to 11.
    RunResult r = Console(agent, "snmp get " + kInterval);
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_NE(r.out.find(kInterval + " = INTEGER: 10"), std::string::npos) << r.out << r.err;

    // The exit code tells a script whether the command worked; a line the
    // agent would refuse is not sent at all.
    struct Case {
        // "snmp get " is 9 characters, so 4095 - 9 digits make a line of exactly 4095, which still
        // reaches the agent and is answered there as a bad identifier. One digit more makes 4096
        // and the console refuses it itself; 100000 digits give the 100009 in the last length
        // message.
        std::string command;
        // 0 is success, 6 an error or usage answer to a command that was sent, and 2 a refusal by
        // the console before it connects.
        int exitCode;
        std::string text;   // in stdout, or in stderr for exit code 2
    } cases[] = {
        {"nosuchcommand", 6, "Error: unknown command \"nosuchcommand\""},
        {"snmp set " + kInterval + " i", 6, "Usage: snmp set"},
        {"snmp set " + kInterval + " i 11", 0, ""},
        {"help snmp", 0, "snmp getnext <oid> ..."},
        {"snmp get " + std::string(4095 - 9, '1'), 6, "Error: argument 1 is not an object identifier"},
        {"snmp get " + std::string(4096 - 9, '1'), 2, "Command too long (4096 bytes; at most 4095); not sent\n"},
        {"snmp get " + std::string(100000, '1'), 2, "Command too long (100009 bytes; at most 4095); not sent\n"},
        {"snmp get 1\nterminate yes", 2, "Command holds a line break; not sent\n"},
    };
    for (const Case& c : cases) {
        RunResult cr = Console(agent, c.command);
        EXPECT_EQ(cr.exitCode, c.exitCode) << c.command.substr(0, 40) << "\n" << cr.out << cr.err;
        // An empty text is found at position 0, so the successful set passes here on any output.
        EXPECT_NE((c.exitCode == 2 ? cr.err : cr.out).find(c.text), std::string::npos)
            << c.command.substr(0, 40) << "\n" << cr.out.substr(0, 400) << cr.err;
        EXPECT_EQ(cr.out.find("Agent disconnected."), std::string::npos) << cr.out.substr(0, 400);
        if (c.exitCode == 2)
            EXPECT_EQ(cr.out, "") << "connected anyway";
    }
    EXPECT_TRUE(agent.running());
    // An overlong line that had slipped past the console would have left this message in the
    // agent's log.
    EXPECT_EQ(agent.log().find("line too long"), std::string::npos) << agent.log();

    // the record is the agent's alone while it runs, and goes with it
    const std::string record = "/var/tmp/BrivaneTamselTemporalConsolePassword_" + std::to_string(agent.agentPid());
    struct stat st;
    // lstat does not follow links, so a symbolic link under this name would fail the regular file
    // check.
    ASSERT_EQ(lstat(record.c_str(), &st), 0) << record;
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_uid, getuid());
    EXPECT_EQ(agent.stop(), 0);
    EXPECT_NE(lstat(record.c_str(), &st), 0);
}

TEST(ConsoleE2e, ConfiguredPasswordAndAWrongOne)
{
    const std::string password = "operator's secret";
    AgentProcess agent({"Modules=cfgmod", "ConsolePassword=" + Verifier(password)});
    ASSERT_TRUE(agent.start()) << agent.log();
    ForeignConsole foreign;

    // The copied console has no stash to fall back on, so the outcome depends on the -w file
    // alone.
    RunResult wrong = Console(agent, "snmp get " + kInterval, foreign.Binary(),
                              {"-w", foreign.PasswordFile("wrong", "not the password")});
    EXPECT_EQ(wrong.exitCode, 1) << wrong.out << wrong.err;
    EXPECT_EQ((wrong.out + wrong.err).find("INTEGER: 10"), std::string::npos);
    EXPECT_NE((wrong.out + wrong.err).find("refused"), std::string::npos) << wrong.out << wrong.err;

    RunResult right = Console(agent, "snmp get " + kInterval, foreign.Binary(),
                              {"-w", foreign.PasswordFile("right", password)});
    EXPECT_EQ(right.exitCode, 0) << right.out << right.err;
    EXPECT_NE(right.out.find("INTEGER: 10"), std::string::npos) << right.out << right.err;
    // the password never reaches the log
    EXPECT_EQ(agent.log().find(password), std::string::npos);
}

TEST(ConsoleE2e, SecondSessionIsRefusedWhileOneIsOpen)
{
    AgentProcess agent({"Modules=cfgmod"});
    ASSERT_TRUE(agent.start()) << agent.log();
    // the first console reads a FIFO this test holds open, so its session
    // lasts until the test closes it
    char tmpl[] = "/tmp/kx_console_fifo_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    const std::string fifo = dir + "/in";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // O_RDWR lets the open return without waiting for a peer and holds a write end, so the console
    // sees no end of input. O_CLOEXEC keeps that write end out of the console itself; an inherited
    // copy would stop its input from ever ending after the close below.
    const int input = open(fifo.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(input, 0);
    // The trailing & makes the shell return at once, so exit code 0 says only that the launch was
    // made. The log line awaited next shows that the session exists.
    RunResult first = kxe2e::RunShell("exec " + ShellQuote(ConsoleBinary()) + " -p " + std::to_string(agent.port()) +
                                      " <" + ShellQuote(fifo) + " >/dev/null 2>&1 &");
    ASSERT_EQ(first.exitCode, 0) << first.err;
    ASSERT_TRUE(kxtest::Eventually([&] { return agent.log().find("Console session opened") != std::string::npos; },
                                   15000))
        << agent.log();

    RunResult r = kxe2e::RunArgv({ConsoleBinary(), "-p", std::to_string(agent.port()), "-c", "snmp get " + kInterval});
    EXPECT_NE((r.out + r.err).find("Console connection is in use"), std::string::npos) << r.out << r.err;
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    EXPECT_EQ(r.out.find("INTEGER: 10"), std::string::npos) << r.out;

    // once the first has gone (its input ended) the console is free again
    close(input);
    // Closing the FIFO ends the session only after a moment; without this wait the next console
    // could still be refused.
    EXPECT_TRUE(kxtest::Eventually([&] { return agent.log().find("Console session from") != std::string::npos; },
                                   15000))
        << agent.log();
    RunResult again = Console(agent, "snmp get " + kInterval);
    EXPECT_EQ(again.exitCode, 0) << again.out << again.err;
    EXPECT_NE(again.out.find("INTEGER: 10"), std::string::npos) << again.out;
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

TEST(ConsoleE2e, RowsAndHostileValuesSurviveARestart)
{
    const std::vector<std::string> cfg = {"Modules=cfgmod"};
    auto first = std::make_unique<AgentProcess>(cfg);
    ASSERT_TRUE(first->start()) << first->log();

    // a value with a quote and a newline that reads like a command
    const std::string evil = "say \"hi\"\nsnmp set " + kInterval + " i 999";
    std::string quoted = "\"";
    // Turns the value into one console line: each quote becomes \" and the newline becomes the two
    // characters \n. Backslashes need no case because the value has none.
    for (char c : evil)
        quoted += c == '"' ? std::string("\\\"") : c == '\n' ? std::string("\\n") : std::string(1, c);
    quoted += "\"";
    const std::vector<std::string> lines = {
        "cfgctl create descr=\"by configurator\" mode=off address=10.9.8.7:1620",
        "snmp set " + kCtl + ".2.8 i 5",
        "snmp set " + kCtl + ".4.8 s \"by snmp set\"",
        "snmp set " + kCtl + ".2.8 i 1",
        "snmp set " + kNotes + ".1 s " + quoted,
    };
    for (const std::string& line : lines) {
        RunResult r = Console(*first, line);
        ASSERT_EQ(r.exitCode, 0) << line << "\n" << r.out << r.err;
        ASSERT_EQ(r.out.find("Error"), std::string::npos) << line << "\n" << r.out;
    }
    // The save file is read only after the agent has ended, so its content is final.
    ASSERT_EQ(first->stop(), 0) << first->log();
    std::ifstream in(first->configDir() + "/agent.save", std::ios::binary);
    std::stringstream saved;
    saved << in.rdbuf();
    ASSERT_FALSE(saved.str().empty()) << first->log();
    // The search needs a real newline before the command. The escaped form has a backslash and an
    // n there and does not match.
    EXPECT_EQ(saved.str().find("\nsnmp set " + kInterval), std::string::npos) << saved.str();

    AgentProcess second(cfg);
    // The file must be in place before start(), because saved lines are read back during start-up.
    second.writeConfigFile("agent.save", saved.str());
    ASSERT_TRUE(second.start()) << second.log();
    struct Expect {
        std::string oid;
        std::string value;
    };
    const std::vector<Expect> expected = {
        {kCtl + ".2.1", "INTEGER: 1"},
        {kCtl + ".4.1", "STRING: \"by configurator\""},
        {kCtl + ".5.1", "INTEGER: 2"},
        {kCtl + ".7.1", "Hex-STRING: 0A 09 08 07 06 54"},
        {kCtl + ".2.8", "INTEGER: 1"},
        {kCtl + ".4.8", "STRING: \"by snmp set\""},
        {kNotes + ".1", "STRING: " + quoted},
        {kInterval, "INTEGER: 10"},
    };
    for (const Expect& e : expected) {
        RunResult r = Console(second, "snmp get " + e.oid);
        EXPECT_NE(r.out.find(e.oid + " = " + e.value), std::string::npos) << e.oid << "\n" << r.out << r.err;
    }
    EXPECT_EQ(second.log().find("failed and were skipped"), std::string::npos) << second.log();
}

// The "snmp set" lines libmelis saves (quoted text, hex for other bytes)
// read back through the console at the next start.
TEST(ConsoleE2e, MelisSavedLinesAreReadBack)
{
    KX_REQUIRE(std::filesystem::exists(kxe2e::TestModuleDir() + "/melistest.so"), "the melistest plug-in");
    const std::string b = ".1.3.6.1.4.1.1977.99.3.1";
    const std::vector<std::string> cfg = {"Modules=melistest"};
    auto first = std::make_unique<AgentProcess>(cfg);
    ASSERT_TRUE(first->start()) << first->log();
    // The bytes 61 22 0A 62 are a, a quote, a newline and b, so they come back as escaped text,
    // while 00 FF 01 comes back as hex. Column 8 is written as 4 and reads 1 after the restart.
    for (const std::string& line : {"snmp set " + b + ".2.5.5 x \"61 22 0A 62\" " + b + ".8.5.5 i 4",
                                    "snmp set " + b + ".2.6.6 x \"00 FF 01\" " + b + ".8.6.6 i 4"}) {
        RunResult r = Console(*first, line);
        ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
        ASSERT_EQ(r.out.find("Error"), std::string::npos) << line << "\n" << r.out;
    }
    ASSERT_EQ(first->stop(), 0) << first->log();
    std::ifstream in(first->configDir() + "/agent.save", std::ios::binary);
    std::stringstream saved;
    saved << in.rdbuf();

    AgentProcess second(cfg);
    second.writeConfigFile("agent.save", saved.str());
    ASSERT_TRUE(second.start()) << second.log();
    RunResult r = Console(second, "snmp get " + b + ".2.5.5 " + b + ".8.5.5 " + b + ".2.6.6 " + b + ".8.6.6");
    EXPECT_NE(r.out.find(b + ".2.5.5 = STRING: \"a\\\"\\nb\""), std::string::npos) << r.out << saved.str();
    EXPECT_NE(r.out.find(b + ".8.5.5 = INTEGER: 1"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(b + ".2.6.6 = Hex-STRING: 00 FF 01"), std::string::npos) << r.out << saved.str();
    EXPECT_NE(r.out.find(b + ".8.6.6 = INTEGER: 1"), std::string::npos) << r.out;
    EXPECT_EQ(second.log().find("failed and were skipped"), std::string::npos) << second.log();
}

}  // namespace
