// End-to-end harness: runs the staged master-agent on a free loopback UDP
// port with a temporary configuration directory, and runs Net-SNMP command
// lines against it.
//
//   kxe2e::AgentProcess agent({"Modules=testplugin"});
//   ASSERT_TRUE(agent.start()) << agent.log();
//   auto r = agent.run("snmpget -v2c -c public -On {agent} .1.3.6.1.2.1.1.3.0");
//   EXPECT_EQ(r.exitCode, 0) << r.err;
//
// In command lines "{agent}" becomes "127.0.0.1:<port>" and "{port}" the
// port. The agent's stdout and stderr go to files in the configuration
// directory (log()). The destructor stops the agent (SIGTERM, then SIGKILL
// after a time-out) and removes the directory.
#ifndef KX_E2E_AGENT_PROCESS_H
#define KX_E2E_AGENT_PROCESS_H

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace kxe2e {

struct RunResult {
    int exitCode = -1;        // the exit code; 128 + n when killed by signal n; -1 not run
    std::string out;
    std::string err;
};

// Runs a shell command line, capturing both streams. A command still running
// after the time-out is killed (exit code 128 + SIGKILL).
RunResult RunShell(const std::string& cmd, std::chrono::milliseconds timeout = std::chrono::seconds(30));
// Runs a program with arguments (no shell), capturing both streams.
RunResult RunArgv(const std::vector<std::string>& argv,
                  std::chrono::milliseconds timeout = std::chrono::seconds(30));

// The staged tree (KX_STAGE_DIR) and its master-agent.
std::string StageDir();
std::string AgentBinary();
// The test plug-ins and links to the real modules (stage/test-modules): the
// agent's ModuleDir unless a test gives its own.
std::string TestModuleDir();
// The "Modules=" line of the staged init.cfg: the modules the agent ships
// with. Empty when there is none.
std::string ShippedModulesLine();
// A UDP port that is free on every address at the time of the call.
uint16_t FreeUdpPort();
// Sends one SNMPv2c GET for .1.3 with the community and waits up to the
// time-out for any answer.
bool ProbeSnmp(uint16_t port, const std::string& community, std::chrono::milliseconds timeout);
// Exit code of a waitpid status, as RunResult counts it.
int ExitCodeOf(int status);

class AgentProcess {
public:
    struct Options {
        // init.cfg lines; "UdpPort" is added (the chosen port) and, unless
        // given, "ReadCommunity=public", "CommunitySources=127.0.0.0/8" and
        // "ModuleDir=" TestModuleDir().
        std::vector<std::string> cfgLines;
        // Arguments after the harness's own (-d unless daemonize, -f, -p).
        std::vector<std::string> extraArgs;
        // Words run before the agent's own command line, e.g.
        // {"ip", "netns", "exec", "<name>"}; looked up on PATH.
        std::vector<std::string> launchPrefix;
        bool daemonize = false;               // start without -d
        bool passPort = true;                 // give -p <port>
        uint16_t port = 0;                    // 0: a free one
        std::chrono::milliseconds startTimeout{15000};
    };

    AgentProcess();
    explicit AgentProcess(std::vector<std::string> cfgLines);
    explicit AgentProcess(Options options);
    ~AgentProcess();
    AgentProcess(const AgentProcess&) = delete;
    AgentProcess& operator=(const AgentProcess&) = delete;

    // Starts the agent and waits until it answers an SNMP request. False
    // when it exited or did not answer in time (see log()). Once the agent
    // has stopped, start() and launch() start it again with the same
    // configuration directory and port (a restart; the output files are
    // appended to). Only the harness's own agent counts as answering; when
    // another process took a port the harness chose while the agent was
    // stopped, start() moves the agent to a new one.
    bool start();
    // Starts it without waiting for an answer.
    bool launch();
    // Waits until the agent answers; false when it ended or timed out.
    bool waitReady();

    // Runs a command line with {agent} and {port} substituted.
    RunResult run(const std::string& cmd, std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;

    // The process the harness started (-1 before launch), and the running
    // agent's pid: the same in foreground mode, read from the PID record
    // after daemonizing.
    pid_t childPid() const { return child_; }
    pid_t agentPid() const;
    bool signal(int sig) const;
    // Waits for the started process to end: its exit code, or -1 on time-out.
    int waitExit(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Stops the agent: SIGTERM, SIGKILL after the time-out. The exit code of
    // the started process (foreground), or 0 when a daemon went away.
    int stop(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    bool running() const;

    uint16_t port() const { return port_; }
    const std::string& configDir() const { return dir_; }
    std::string agentAddress() const;               // "127.0.0.1:<port>"
    // The PID record the agent publishes for this port and installation.
    std::string pidRecordPath() const;
    // What the agent wrote to stdout and stderr so far.
    std::string log() const;
    std::string stdoutText() const;
    std::string stderrText() const;
    // Waits until stderr contains text; false on time-out.
    bool waitForLog(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
    // Writes a file into the configuration directory.
    void writeConfigFile(const std::string& name, const std::string& content) const;

private:
    std::string community() const;
    bool isOurAgent(pid_t pid) const;

    Options opts_;
    std::string dir_;
    uint16_t port_ = 0;
    pid_t child_ = -1;
    mutable int childStatus_ = -1;     // waitpid status once reaped
    mutable bool reaped_ = false;
    size_t logMark_ = 0;               // where this launch's standard error starts
    mutable pid_t daemonPid_ = -1;
};

} // namespace kxe2e

#endif
