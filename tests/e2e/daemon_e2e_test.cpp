// The daemon as an operator sees it: options, signals, the PID record,
// service mode and start-up failures.
#include "agent_process.h"
#include "kx_skip.h"
#include "text.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using kxe2e::AgentProcess;
using kxe2e::Count;
using kxe2e::ReadFile;

namespace {

bool Exists(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

template <typename Pred>
bool WaitFor(Pred pred, std::chrono::milliseconds timeout = 5s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// The first line of the usage text.
std::string UsageHead(const std::string& program) {
    return "Usage: " + program + " [-f <dir>] [-p <port>] [-d | -s] [-c] [-v] [-h]\n";
}

// Fields of /proc/<pid>/stat after the command name.
std::vector<std::string> StatFields(pid_t pid) {
    std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
    std::vector<std::string> fields;
    size_t close = stat.rfind(')');
    if (close == std::string::npos)
        return fields;
    std::istringstream in(stat.substr(close + 2));
    for (std::string f; in >> f;)
        fields.push_back(f);
    return fields;   // [0] state, [1] ppid, [2] pgrp, [3] session
}

// The signal masks of /proc/<pid>/status ("SigIgn", "SigCgt").
unsigned long long SignalMask(pid_t pid, const std::string& name) {
    std::istringstream in(ReadFile("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(name + ":", 0) == 0)
            return std::stoull(line.substr(name.size() + 1), nullptr, 16);
    }
    return ~0ull;
}

}  // namespace

TEST(DaemonOptions, EndBeforeStarting) {
    const std::string agent = kxe2e::AgentBinary();
    const uint16_t port = kxe2e::FreeUdpPort();
    struct Case {
        std::vector<std::string> args;
        int exitCode;
        std::string error;   // "" with exit code 0: a version line or the usage on stdout
    } cases[] = {
        {{"-v"}, 0, ""},
        {{"-d", "-v"}, 0, ""},
        {{"-p", std::to_string(port), "-v"}, 0, ""},
        {{"-h"}, 0, ""},
        {{"-d", "--help"}, 0, ""},
        {{"-x"}, 255, "unknown option \"-x\""},
        {{"-dx"}, 255, "unknown option \"-dx\""},
        {{"config"}, 255, "unknown option \"config\""},
        {{"-p", "99999"}, 255, "-p 99999: not a port (a number 0..65535, or -1 for no SNMP port)"},
        {{"-p", "abc"}, 255, "-p abc: not a port"},
        {{"-d", "-p"}, 255, "-p needs a port"},
        {{"-f"}, 255, "-f needs a configuration directory"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> argv = {agent};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        kxe2e::RunResult r = kxe2e::RunArgv(argv, 10s);
        std::string what = c.args.empty() ? "" : c.args.back();
        EXPECT_EQ(r.exitCode, c.exitCode) << what << "\n" << r.err;
        if (!c.error.empty()) {
            // What was wrong first, then the usage.
            EXPECT_EQ(r.err.rfind(agent + ": " + c.error, 0), 0u) << what << "\n" << r.err;
            EXPECT_NE(r.err.find("\n\n" + UsageHead(agent)), std::string::npos) << r.err;
            EXPECT_EQ(r.out, "") << what;
        } else if (what == "-h" || what == "--help") {
            // The full usage on stdout: every option the README lists.
            EXPECT_EQ(r.out.rfind(UsageHead(agent), 0), 0u) << r.out;
            for (const char* o : {"-f <dir>", "-p <port>", "\n  -d ", "\n  -s ", "\n  -c ", "\n  -v ", "--help"})
                EXPECT_NE(r.out.find(o), std::string::npos) << o;
            EXPECT_EQ(r.err, "");
        } else {
            // One version line, nothing started.
            EXPECT_EQ(Count(r.out, "\n"), 1u) << r.out;
            EXPECT_NE(r.out.find(" ("), std::string::npos) << r.out;
            EXPECT_EQ(r.err, "");
        }
    }
    // -v with a port published nothing under that port's name.
    AgentProcess::Options o;
    o.port = port;
    EXPECT_FALSE(Exists(AgentProcess(o).pidRecordPath()));
}

TEST(DaemonSignals, SigtermStopsOnceAndRemovesThePidRecord) {
    AgentProcess agent;
    ASSERT_TRUE(agent.start()) << agent.log();
    const std::string record = agent.pidRecordPath();
    ASSERT_TRUE(WaitFor([&] { return Exists(record); })) << record;
    EXPECT_EQ(ReadFile(record), std::to_string(agent.childPid()) + "\n");
    struct stat st {};
    ASSERT_EQ(lstat(record.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);

    ASSERT_TRUE(agent.signal(SIGTERM));
    agent.signal(SIGTERM);
    EXPECT_EQ(agent.waitExit(10s), 0) << agent.log();
    EXPECT_EQ(Count(agent.stderrText(), "shutting down"), 1u) << agent.log();
    EXPECT_NE(agent.stderrText().find("Received signal 15; shutting down..."), std::string::npos);
    EXPECT_FALSE(Exists(record));
}

TEST(DaemonSignals, ForegroundShutdownSignals) {
    for (int sig : {SIGINT, SIGQUIT, SIGHUP}) {
        AgentProcess agent;
        ASSERT_TRUE(agent.start()) << agent.log();
        ASSERT_TRUE(agent.signal(sig));
        EXPECT_EQ(agent.waitExit(10s), 0) << sig << agent.log();
        EXPECT_NE(agent.stderrText().find("Received signal " + std::to_string(sig) + "; shutting down..."),
                  std::string::npos)
            << agent.log();
        EXPECT_FALSE(Exists(agent.pidRecordPath()));
    }
}

TEST(DaemonSignals, Sigusr2RecreatesARemovedRecordAndSigusr1Locates) {
    AgentProcess agent;
    ASSERT_TRUE(agent.start()) << agent.log();
    const std::string record = agent.pidRecordPath();
    ASSERT_TRUE(WaitFor([&] { return Exists(record); }));
    const std::string before = ReadFile(record);

    ASSERT_EQ(unlink(record.c_str()), 0);
    ASSERT_TRUE(agent.signal(SIGUSR2));
    ASSERT_TRUE(WaitFor([&] { return Exists(record); })) << agent.log();
    EXPECT_EQ(ReadFile(record), before);
    struct stat st {};
    ASSERT_EQ(lstat(record.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);

    ASSERT_TRUE(agent.signal(SIGUSR1));
    EXPECT_TRUE(agent.waitForLog("Master agent is currently in: ")) << agent.log();
    EXPECT_TRUE(kxe2e::ProbeSnmp(agent.port(), "public", 2s));

    EXPECT_EQ(agent.stop(), 0);
    EXPECT_FALSE(Exists(record));
}

TEST(DaemonSignals, SigpipeDoesNotEndTheAgent) {
    AgentProcess agent;
    ASSERT_TRUE(agent.start()) << agent.log();
    ASSERT_TRUE(agent.signal(SIGPIPE));
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(agent.running());
    EXPECT_TRUE(kxe2e::ProbeSnmp(agent.port(), "public", 2s));
}

TEST(DaemonSignals, ChildrenAreLeftToTheirParents) {
    // Started with SIGCHLD ignored (inherited across exec, where it would
    // make the kernel reap every child of every module), the agent puts it
    // back to the default and installs no reaping handler.
    struct sigaction ign {}, old {};
    ign.sa_handler = SIG_IGN;
    sigaction(SIGCHLD, &ign, &old);
    AgentProcess agent;
    bool launched = agent.launch();
    sigaction(SIGCHLD, &old, nullptr);
    ASSERT_TRUE(launched);
    ASSERT_TRUE(agent.waitReady()) << agent.log();

    const unsigned long long chld = 1ull << (SIGCHLD - 1);
    EXPECT_EQ(SignalMask(agent.childPid(), "SigIgn") & chld, 0u);
    EXPECT_EQ(SignalMask(agent.childPid(), "SigCgt") & chld, 0u);
    EXPECT_NE(SignalMask(agent.childPid(), "SigCgt") & (1ull << (SIGUSR2 - 1)), 0u);
}

TEST(DaemonCrash, CrashHandlersOnAndOff) {
    struct Case {
        std::vector<std::string> extra;
        bool crashLine;
        int exitCode;
    } cases[] = {{{}, true, 128 + SIGABRT}, {{"-c"}, false, 128 + SIGSEGV}};
    for (const Case& c : cases) {
        AgentProcess::Options o;
        o.extraArgs = c.extra;
        if (!c.crashLine) {
            // No handler of the agent's: the default action ends it. An
            // AddressSanitizer runtime would catch the signal first.
            const char* asan = getenv("ASAN_OPTIONS");
            o.launchPrefix = {"env", std::string("ASAN_OPTIONS=") + (asan ? std::string(asan) + ":" : "") +
                                         "handle_segv=0"};
        }
        AgentProcess agent(o);
        ASSERT_TRUE(agent.start()) << agent.log();
        ASSERT_TRUE(agent.signal(SIGSEGV));
        EXPECT_EQ(agent.waitExit(10s), c.exitCode) << agent.log();
        const bool hasLine = agent.stderrText().find("CRASH: Fatal signal 11\n") != std::string::npos;
        EXPECT_EQ(hasLine, c.crashLine) << agent.log();
        if (!c.crashLine) {
            EXPECT_EQ(agent.stderrText().find("CRASH"), std::string::npos);
        }
    }
}

TEST(DaemonStart, BoundPortFailsTheStart) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_ANY);
    socklen_t len = sizeof sa;
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len), 0);
    const uint16_t port = ntohs(sa.sin_port);

    AgentProcess::Options o;
    o.port = port;
    AgentProcess agent(o);
    ASSERT_TRUE(agent.launch());
    EXPECT_EQ(agent.waitExit(10s), 255) << agent.log();
    const std::string err = agent.stderrText();
    // Why, and where the port comes from.
    EXPECT_NE(err.find("Failed to bind to port " + std::to_string(port) + ": Address already in use"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("-p"), std::string::npos) << err;
    EXPECT_NE(err.find("UdpPort"), std::string::npos) << err;
    if (geteuid() == 0) {
        EXPECT_EQ(err.find("You need to be root"), std::string::npos) << err;
    }
    EXPECT_FALSE(Exists(agent.pidRecordPath()));
    close(fd);
}

// While an agent is stopped for a restart, another agent can be handed its
// port: that one's answers must not pass for the restarted agent's, which
// moves to a new port.
TEST(DaemonStart, ARestartWhosePortWasTakenMovesToANewOne) {
    AgentProcess agent;
    ASSERT_TRUE(agent.start()) << agent.log();
    const uint16_t old = agent.port();
    ASSERT_EQ(agent.stop(), 0);
    AgentProcess::Options o;
    o.port = old;
    AgentProcess thief(o);
    ASSERT_TRUE(thief.start()) << thief.log();

    ASSERT_TRUE(agent.start()) << agent.log();
    EXPECT_NE(agent.port(), old);
    EXPECT_TRUE(agent.running());
    EXPECT_EQ(agent.run("snmpget -v2c -c public -On {agent} .1.3.6.1.2.1.1.3.0").exitCode, 0) << agent.log();
    EXPECT_TRUE(thief.running());
}

TEST(DaemonStart, ServiceModeDetaches) {
    AgentProcess::Options o;
    o.daemonize = true;
    AgentProcess agent(o);
    ASSERT_TRUE(agent.launch());
    EXPECT_EQ(agent.waitExit(10s), 0) << agent.log();   // the started process returns at once
    ASSERT_TRUE(agent.waitReady()) << agent.log();
    ASSERT_TRUE(WaitFor([&] { return agent.agentPid() > 0; })) << agent.pidRecordPath();
    const pid_t pid = agent.agentPid();
    EXPECT_NE(pid, agent.childPid());

    std::vector<std::string> f = StatFields(pid);
    ASSERT_GE(f.size(), 4u);
    // A session of its own that no terminal controls; after the second fork
    // the daemon is not the session's leader, so it can never gain one.
    EXPECT_NE(f[3], std::to_string(getsid(0)));
    EXPECT_NE(f[3], std::to_string(pid));
    EXPECT_EQ(f[4], "0") << "controlling terminal";
    for (int fd = 0; fd <= 2; ++fd) {
        char target[PATH_MAX] = {};
        ssize_t n = readlink(("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd)).c_str(), target,
                             sizeof target - 1);
        ASSERT_GT(n, 0);
        EXPECT_STREQ(target, "/dev/null") << fd;
    }

    // SIGHUP cold-boots a service instead of stopping it. A service logs
    // into the configuration directory.
    const std::string log = agent.configDir() + "/agent.log";
    for (size_t n : {1u, 2u}) {   // any number of cold boots
        ASSERT_TRUE(agent.signal(SIGHUP));
        EXPECT_TRUE(WaitFor([&] { return Count(ReadFile(log), "Received signal 1; coldbooting...") == n; }))
            << ReadFile(log);
    }
    EXPECT_TRUE(agent.running());
    EXPECT_TRUE(kxe2e::ProbeSnmp(agent.port(), "public", 3s));

    const std::string record = agent.pidRecordPath();
    EXPECT_EQ(agent.stop(), 0);
    EXPECT_TRUE(WaitFor([&] { return !Exists(record); })) << record;
    EXPECT_EQ(Count(ReadFile(log), "Received signal 15; shutting down..."), 1u) << ReadFile(log);
}

TEST(DaemonStart, NoSnmpPortNamesTheRecordWithPortZero) {
    AgentProcess::Options o;
    o.passPort = false;
    o.extraArgs = {"-p", "-1"};
    AgentProcess agent(o);
    std::string record = agent.pidRecordPath();
    record.replace(record.find("PID_") + 4, record.find('@') - record.find("PID_") - 4, "0");
    ASSERT_FALSE(Exists(record)) << "another agent runs without an SNMP port: " << record;

    ASSERT_TRUE(agent.launch());
    ASSERT_TRUE(WaitFor([&] { return ReadFile(record) == std::to_string(agent.childPid()) + "\n"; }))
        << record << "\n" << agent.log();
    // No SNMP socket: nothing answers on the configured port.
    EXPECT_FALSE(kxe2e::ProbeSnmp(agent.port(), "public", 300ms));
    EXPECT_EQ(agent.stop(), 0) << agent.log();
    EXPECT_FALSE(Exists(record));
}

// A configuration the agent cannot use stops the start with a line that
// names what it tried and why; an agent on defaults would answer nobody.
TEST(DaemonStart, UnusableConfigurationStopsTheStart) {
    char tmpl[] = "/tmp/kx_e2e_cfg_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string top = tmpl;
    const std::string agent = kxe2e::AgentBinary();
    const uint16_t port = kxe2e::FreeUdpPort();
    std::filesystem::create_directories(top + "/bin");
    std::filesystem::create_directories(top + "/nocfg");
    std::filesystem::create_directories(top + "/cfgdir/init.cfg");   // a directory in the file's place
    std::ofstream(top + "/plain") << "x\n";
    std::filesystem::create_symlink(top + "/gone", top + "/dangling");
    std::filesystem::create_directories(top + "/dangle");
    std::filesystem::create_symlink(top + "/gone.cfg", top + "/dangle/init.cfg");

    struct Case {
        std::string cwd;
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        // started outside bin/: ../config of the working directory
        {top + "/bin", {}, "Configuration directory \"../config\" (" + top + "/bin/../config): No such file or directory; "
                           "start master-agent from its bin/ folder or name the directory with -f"},
        {top, {"-f", top + "/missing"}, "Configuration directory \"" + top + "/missing\": No such file or directory"},
        {top, {"-f", top + "/plain"}, "Configuration directory \"" + top + "/plain\": Not a directory"},
        {top, {"-f", top + "/dangling"}, "Configuration directory \"" + top + "/dangling\": No such file or directory"},
        {top, {"-f", top + "/nocfg"}, "Configuration file " + top + "/nocfg/init.cfg could not be opened: No such file or directory"},
        {top, {"-f", top + "/dangle"}, "Configuration file " + top + "/dangle/init.cfg could not be opened: No such file or directory"},
        {top, {"-f", top + "/cfgdir"}, "Configuration file " + top + "/cfgdir/init.cfg could not be read: not a regular file"},
    };
    for (const Case& c : cases) {
        std::string cmd = "cd " + kxe2e::ShellQuote(c.cwd) + " && exec " + kxe2e::ShellQuote(agent) + " -d -p " +
                          std::to_string(port);
        for (const std::string& a : c.args)
            cmd += " " + kxe2e::ShellQuote(a);
        kxe2e::RunResult r = kxe2e::RunShell(cmd, 10s);
        EXPECT_EQ(r.exitCode, 255) << c.message << "\n" << r.err;
        EXPECT_NE(r.err.find("[1] " + c.message + "\n"), std::string::npos) << r.err;
        EXPECT_EQ(Count(r.err, "\n"), 1u) << r.err;   // that one line, nothing started
    }
    std::error_code ec;
    std::filesystem::remove_all(top, ec);
}

// A malformed value of a key that decides where the agent listens, what it
// reads or who may write stops the start with a line naming the key, as an
// unusable configuration does; taken as "not set" it would put a default in
// its place (UdpPort=1616l bound port 161). Good forms of the same keys start.
TEST(DaemonStart, MalformedAccessKeysStopTheStart) {
    const std::string missingDir = kxe2e::TestModuleDir() + "/no-such-dir";
    const struct Case {
        std::string line;
        std::string message;
    } cases[] = {
        {"UdpPort=1616l", "UdpPort \"1616l\" is not a port (0 to 65535, or -1 for none)"},
        {"UdpPort=65536", "UdpPort \"65536\" is not a port (0 to 65535, or -1 for none)"},
        {"ListenAddress=127.0.0.300", "ListenAddress \"127.0.0.300\" is not an IPv4 address"},
        {"CommunitySources=127.0.0.0/8, 10.0.0.0/33", "CommunitySources \"10.0.0.0/33\" is not an address prefix (a.b.c.d/n)"},
        {"ConsoleKnockSources=localhost", "ConsoleKnockSources \"localhost\" is not an address prefix (a.b.c.d/n) or none"},
        {"ModuleDir=" + missingDir, "ModuleDir \"" + missingDir + "\" is not a directory"},
        {"Modules=rmonc,../rmonc", "Modules \"../rmonc\" is not a plain module name"},
        {"LogFile=../agent.log", "LogFile \"../agent.log\" is not a plain file name in the configuration directory"},
        {"RestoreState=maybe", "RestoreState \"maybe\" is not a flag (true/false, yes/no, on/off, 1/0)"},
        {"ConsoleRequireEncryption=yes please", "ConsoleRequireEncryption \"yes please\" is not a flag (true/false, yes/no, on/off, 1/0)"},
        {"ConsolePassword=secret-in-clear", "ConsolePassword is not a derived password key (pbkdf2-sha256$...)"},
        {"EngineID=80:00:zz", "EngineID \"80:00:zz\" is not 5 to 32 octets in hex"},
    };
    for (const Case& c : cases) {
        AgentProcess::Options o;
        o.passPort = false;   // UdpPort of init.cfg decides
        o.cfgLines = {c.line, "LogLevel=3"};
        AgentProcess agent(o);
        ASSERT_TRUE(agent.launch()) << c.line;
        EXPECT_EQ(agent.waitExit(15s), 255) << c.line << "\n" << agent.log();
        const std::string err = agent.stderrText();
        EXPECT_NE(err.find("[1] init.cfg: " + c.message + "\n"), std::string::npos) << c.line << "\n" << err;
        EXPECT_NE(err.find("holds a value the agent cannot start with; not started\n"), std::string::npos) << err;
        EXPECT_EQ(err.find("secret-in-clear"), std::string::npos) << err;
        EXPECT_EQ(Count(err, "\n"), 2u) << c.line << "\n" << err;   // those lines, nothing started
    }

    AgentProcess::Options o;
    o.passPort = false;
    o.cfgLines = {"ListenAddress=127.0.0.1", "CommunitySources=127.0.0.0/8, 10.0.0.0/8 192.168.1.1",
                  "ConsoleKnockSources=none", "ModuleDir=" + kxe2e::TestModuleDir(), "Modules=rmonc.so, mib2",
                  "LogFile=agent.log", "RestoreState=Off", "ConsoleRequireEncryption=1",
                  "EngineID=80:00:07:b9:03:01:02:03:04:05"};
    AgentProcess good(o);
    ASSERT_TRUE(good.start()) << good.log();
    EXPECT_EQ(good.stderrText().find("[1] "), std::string::npos) << good.stderrText();
}

TEST(DaemonStart, MisspeltKeysAndMissingModulesAreNamed) {
    AgentProcess agent({"WriteComunity=private", "Modules=nosuchmodule", "LogLevel=3"});
    ASSERT_TRUE(agent.start()) << agent.log();
    // init.cfg: line 1 UdpPort, then the lines above.
    EXPECT_TRUE(agent.waitForLog("init.cfg line 2: \"WriteComunity\" is not a key the agent or a loaded module reads"))
        << agent.log();
    const std::string path = kxe2e::TestModuleDir() + "/nosuchmodule.so";
    EXPECT_TRUE(agent.waitForLog("Module nosuchmodule not found: " + path + ": No such file or directory"))
        << agent.log();
    const std::string err = agent.stderrText();
    EXPECT_EQ(err.find("is not a module file"), std::string::npos) << err;
    // The keys the core reads are not reported, whatever -p says.
    EXPECT_EQ(Count(err, "is not a key the agent"), 1u) << err;
}

// Records of agents that were killed go at the next start: only this user's
// regular files under the records' own names whose process has ended; a
// live agent's record, a link, another user's file and other names stay.
// The agent runs in a mount namespace of its own with a fresh /var/tmp.
TEST(DaemonStart, StaleRecordsOfEndedAgentsAreRemovedAtStart) {
    KX_REQUIRE(geteuid() == 0 && std::system("command -v unshare >/dev/null 2>&1") == 0,
               "root and unshare(1) for a private mount namespace");
    char tmpl[] = "/tmp/kx_e2e_records_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string records = tmpl;
    auto deadPid = [] {
        pid_t pid = fork();
        if (pid == 0)
            _exit(0);
        waitpid(pid, nullptr, 0);
        return std::to_string(pid);
    };
    auto plant = [&](const std::string& name, const std::string& data) {
        std::ofstream(records + "/" + name) << data;
        return name;
    };
    const std::string dead = deadPid();
    const std::string live = std::to_string(getpid());
    const std::string pw = "BrivaneTamselTemporalConsolePassword_";
    const std::vector<std::string> gone = {plant(pw + dead, "x"), plant("BrivaneTamselPID_1@_opt_old", dead + "\n")};
    std::vector<std::string> kept = {plant(pw + live, "x"), plant("BrivaneTamselPID_2@_opt_old", live + "\n"),
                                     plant(pw + dead + ".old", "x"), plant("BrivaneTamselPIDs_3", dead + "\n")};
    const std::string target = plant("target", dead + "\n");
    kept.push_back(pw + deadPid());
    ASSERT_EQ(symlink(target.c_str(), (records + "/" + kept.back()).c_str()), 0);
    kept.push_back(plant("BrivaneTamselPID_4", dead + "\n"));
    ASSERT_EQ(chown((records + "/" + kept.back()).c_str(), 65534, 65534), 0);

    AgentProcess::Options o;
    o.cfgLines = {"LogLevel=3"};
    o.launchPrefix = {"unshare", "-m", "--propagation", "private", "/bin/sh", "-c",
                      "mount --bind \"$0\" /var/tmp && exec \"$@\"", records};
    {
        AgentProcess agent(o);
        ASSERT_TRUE(agent.start()) << agent.log();
        for (const std::string& name : gone)
            EXPECT_FALSE(Exists(records + "/" + name)) << name;
        for (const std::string& name : kept)
            EXPECT_TRUE(Exists(records + "/" + name)) << name;
        EXPECT_EQ(ReadFile(records + "/target"), dead + "\n");
        // The agent's own records went to the same place.
        const std::string own = agent.pidRecordPath().substr(std::string("/var/tmp/").size());
        EXPECT_EQ(ReadFile(records + "/" + own), std::to_string(agent.childPid()) + "\n");
        EXPECT_TRUE(Exists(records + "/" + pw + std::to_string(agent.childPid())));
        EXPECT_NE(agent.stderrText().find("Removed 1 PID record(s) of agents that have ended"), std::string::npos)
            << agent.log();
        EXPECT_NE(agent.stderrText().find("removed 1 temporary password record(s) of agents that have ended"),
                  std::string::npos)
            << agent.log();
    }
    std::error_code ec;
    std::filesystem::remove_all(records, ec);
}
