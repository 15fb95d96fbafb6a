/*
 * Runs a master-agent as a child process with its own temporary configuration directory, and runs
 * command lines against it. The constructor picks a port and writes init.cfg; launch() then forks
 * the agent and waitReady() polls with an SNMP request until it answers, while start() joins the
 * two and can change the port once. A process can be reaped only once, so waitReady(), running(),
 * waitExit() and stop() share reaped_ and childStatus_. A daemonized agent is not a child of the
 * test, so it is found through its PID record and watched through /proc. The destructor stops the
 * agent before it reads its output and removes the directory.
 */
#include "agent_process.h"

#include "text.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace kxe2e {
namespace {

using Clock = std::chrono::steady_clock;

// "key=value" or "key value"; false for comments and blank lines.
bool SplitCfgLine(const std::string& line, std::string* key, std::string* value) {
    std::string t = Trim(line);
    if (t.empty() || t[0] == '#')
        return false;
    // The first separator of any kind ends the key, so a value may itself hold '=' or blanks. A
    // line with a key alone still counts, with an empty value.
    size_t sep = t.find_first_of("= \t");
    *key = Trim(t.substr(0, sep));
    *value = sep == std::string::npos ? "" : Trim(t.substr(sep + 1));
    // In "UdpPort = 161" the blank is the first separator, which leaves "= 161"; the '=' is
    // dropped here.
    if (!value->empty() && (*value)[0] == '=')
        *value = Trim(value->substr(1));
    return true;
}

void ReplaceAll(std::string& s, const std::string& from, const std::string& to) {
    // The search resumes behind the inserted text, so a replacement that contains the pattern is
    // not replaced again. from must not be empty, since an empty string is found at every
    // position.
    for (size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size())
        s.replace(pos, from.size(), to);
}

// Reads both pipes until they close or the deadline passes.
void Drain(int outFd, int errFd, std::string* out, std::string* err, Clock::time_point deadline) {
    // Both pipes are watched together: reading one to its end first could block a command that has
    // filled the other.
    pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
    std::string* sinks[2] = {out, err};
    int open = 2;
    char buf[4096];
    while (open > 0) {
        // The rest is computed anew in each round, so interrupted polls and many small reads
        // cannot stretch the deadline.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0)
            return;
        int r = poll(fds, 2, static_cast<int>(left));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return;
        for (int i = 0; i < 2; ++i) {
            // A closed pipe may report POLLHUP without POLLIN; the read below then returns 0 and
            // ends that stream.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[i]->append(buf, static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                // poll() ignores negative descriptors, so a finished stream stays in the array
                // without waking the loop. The descriptor itself is closed by the caller.
                fds[i].fd = -1;
                --open;
            }
        }
    }
}

// The fields of /proc/<pid>/stat after the command name: state, parent, ...
// ("" when the process is gone).
std::string StatAfterName(pid_t pid) {
    const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
    // The name stands in parentheses and may contain blanks and ')' itself, so the last ')' is the
    // one that ends it. The result begins with a blank, as in " S 1 ...".
    const size_t close = stat.rfind(')');
    return close == std::string::npos ? std::string() : stat.substr(close + 1);
}

bool ProcessGone(pid_t pid) {
    // Signal 0 only tests for existence. A failure with EPERM means the process exists but belongs
    // to someone else, so ESRCH alone counts as gone.
    if (kill(pid, 0) != 0)
        return errno == ESRCH;
    // A zombie waiting for its (new) parent counts as gone.
    const std::string rest = StatAfterName(pid);
    // Index 0 is the blank after the name, index 1 the state letter.
    return rest.size() > 1 && rest[1] == 'Z';
}

// The parent of pid (0 when unknown).
pid_t ParentOf(pid_t pid) {
    // With an empty text the first extraction fails and parent keeps its 0, which ends the climb
    // in PortHeldBy().
    std::istringstream rest(StatAfterName(pid));
    std::string state;
    pid_t parent = 0;
    rest >> state >> parent;
    return parent;
}

// Whether the UDP socket bound to port in this process's network namespace
// (the one a probe reaches) is held by root or a process it started: while
// an agent is stopped for a restart, another test can be handed its port,
// and an answer from that one must not pass for this agent's.
bool PortHeldBy(pid_t root, uint16_t port) {
    // Two passes: the socket tables give the inodes bound to the port, then the descriptors of the
    // running processes show who holds one of them.
    std::vector<std::string> inodes;
    for (const char* table : {"/proc/self/net/udp", "/proc/self/net/udp6"}) {
        std::istringstream in(ReadFile(table));
        std::string line;
        std::getline(in, line);   // the heading
        while (std::getline(in, line)) {
            std::istringstream f(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            // The inode is the tenth field, so the nine before it are read only to reach it.
            if (!(f >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode))
                continue;
            // The address is written in hexadecimal with the port after the last colon:
            // "0100007F:1F90" is port 8080.
            const size_t colon = local.rfind(':');
            if (colon != std::string::npos && strtoul(local.c_str() + colon + 1, nullptr, 16) == port)
                inodes.push_back("socket:[" + inode + "]");
        }
    }
    if (inodes.empty())
        return false;
    std::error_code ec;
    // The error codes keep a process that ends meanwhile, or a directory that may not be read,
    // from throwing when it is opened; it is then treated as empty.
    for (const auto& proc : fs::directory_iterator("/proc", ec)) {
        const std::string name = proc.path().filename();
        if (name.empty() || !isdigit(static_cast<unsigned char>(name[0])))
            continue;
        std::error_code fdEc;
        for (const auto& fd : fs::directory_iterator(proc.path() / "fd", fdEc)) {
            std::error_code linkEc;
            const std::string target = fs::read_symlink(fd.path(), linkEc).string();
            // The link of a socket descriptor reads "socket:[<inode>]", the form in which the
            // inodes were stored above.
            if (linkEc || std::find(inodes.begin(), inodes.end(), target) == inodes.end())
                continue;
            pid_t p = static_cast<pid_t>(atoi(name.c_str()));
            // The holder need not be root itself: with a launch prefix the agent can be a child of
            // the started command. The climb goes through the parents, ends at process 1 or an
            // unknown parent (0), and is cut off after 16 levels.
            for (int depth = 0; depth < 16 && p > 1; ++depth, p = ParentOf(p))
                if (p == root)
                    return true;
        }
    }
    return false;
}

// One SNMPv2c GetRequest for .1.3 (short community only: lengths below 128).
std::string ProbePacket(const std::string& community) {
    // The message is built from the inside out, because each length byte counts the finished part
    // behind it. The literals contain zero bytes, so their sizes are given explicitly. With
    // "public" the parts grow from 7 to 9, 21, 23 and 34 bytes, and the whole message has 36.
    std::string vb = std::string("\x30\x05\x06\x01\x2b\x05\x00", 7);
    std::string vbl = std::string("\x30", 1) + char(vb.size()) + vb;
    std::string pdu = std::string("\x02\x04\x4b\x58\x45\x32\x02\x01\x00\x02\x01\x00", 12) + vbl;
    pdu = std::string("\xa0", 1) + char(pdu.size()) + pdu;
    std::string body = std::string("\x02\x01\x01\x04", 4) + char(community.size()) + community + pdu;
    return std::string("\x30", 1) + char(body.size()) + body;
}

} // namespace

// Follows the shell's convention: a process ended by SIGKILL gives 128 + 9 = 137.
int ExitCodeOf(int status) {
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return -1;
}

RunResult RunArgv(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
    RunResult res;
    if (argv.empty())
        return res;
    int outPipe[2], errPipe[2];
    // Close-on-exec keeps the pipe ends out of other programs; the copies dup2() makes in the
    // child lose the flag and survive the exec. An extra holder of a write end would delay the end
    // of the stream.
    if (pipe2(outPipe, O_CLOEXEC) != 0)
        return res;
    if (pipe2(errPipe, O_CLOEXEC) != 0) {
        close(outPipe[0]);
        close(outPipe[1]);
        return res;
    }
    // The pointers refer to the strings in argv, which must outlive the exec. The array is built
    // before the fork so that the child has nothing to allocate.
    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    pid_t pid = fork();
    if (pid == 0) {
        setpgid(0, 0);   // the whole command can be killed on time-out
        int devnull = open("/dev/null", O_RDONLY);
        dup2(devnull, 0);
        dup2(outPipe[1], 1);
        dup2(errPipe[1], 2);
        execvp(args[0], args.data());
        // Reached only when the exec failed; 127 is also the shell's code for a command not found.
        // _exit() skips the exit handlers and the buffered output copied from the test process.
        _exit(127);
    }
    // While the parent held the write ends, the pipes would never report their end and Drain()
    // would use up the whole time-out.
    close(outPipe[1]);
    close(errPipe[1]);
    if (pid < 0) {
        close(outPipe[0]);
        close(errPipe[0]);
        return res;
    }
    // Done in both parent and child, so the group exists whichever of them runs first and
    // kill(-pid) below finds it.
    setpgid(pid, pid);
    const auto deadline = Clock::now() + timeout;
    // Reading comes before waiting: a command with more output than a pipe holds would otherwise
    // never exit.
    Drain(outPipe[0], errPipe[0], &res.out, &res.err, deadline);
    int status = 0;
    // The streams closed (or the time ran out); the command may still linger.
    while (waitpid(pid, &status, WNOHANG) == 0) {
        // The same deadline covers reading and waiting. waitpid() is tried first, so a command
        // that has already exited keeps its own code even when Drain() ran out of time.
        if (Clock::now() >= deadline) {
            kill(-pid, SIGKILL);
            waitpid(pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(5ms);
    }
    close(outPipe[0]);
    close(errPipe[0]);
    res.exitCode = ExitCodeOf(status);
    return res;
}

RunResult RunShell(const std::string& cmd, std::chrono::milliseconds timeout) {
    return RunArgv({"/bin/sh", "-c", cmd}, timeout);
}

std::string StageDir() {
    // The environment goes before the compiled-in path, and an empty variable counts as unset. The
    // last resort, "stage", is relative to the working directory.
    if (const char* env = getenv("KX_STAGE_DIR"); env && *env)
        return env;
#ifdef KX_STAGE_DIR
    return KX_STAGE_DIR;
#else
    return "stage";
#endif
}

std::string AgentBinary() { return StageDir() + "/bin/master-agent"; }

std::string TestModuleDir() { return StageDir() + "/test-modules"; }

std::string ShippedModulesLine() {
    for (const std::string& line : Lines(ReadFile(StageDir() + "/config/init.cfg")))
        if (line.rfind("Modules=", 0) == 0)
            return line;
    return std::string();
}

uint16_t FreeUdpPort() {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0)
        return 0;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_ANY);
    // Port 0 lets the kernel choose; getsockname() then tells which one it took.
    sa.sin_port = 0;
    socklen_t len = sizeof sa;
    uint16_t port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0)
        port = ntohs(sa.sin_port);
    // Closing gives the port up again, so another process can take it before the agent binds it;
    // start() has a way out for that case. 0 means that no port was found.
    close(fd);
    return port;
}

bool ProbeSnmp(uint16_t port, const std::string& community, std::chrono::milliseconds timeout) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(port);
    bool answered = false;
    // Keeps every length in the packet within one byte below 128: with 63 characters the largest
    // is 4 + 1 + 63 + 23 = 91.
    const std::string pkt = ProbePacket(community.size() < 64 ? community : "public");
    // A connected UDP socket receives only from this address and gets the kernel's refusal as an
    // error instead of waiting in vain.
    if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
        send(fd, pkt.data(), pkt.size(), 0) == static_cast<ssize_t>(pkt.size())) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(timeout.count())) > 0) {
            char buf[2048];
            answered = recv(fd, buf, sizeof buf, 0) > 0;   // ECONNREFUSED: nobody there yet
        }
    }
    close(fd);
    return answered;
}

AgentProcess::AgentProcess() : AgentProcess(Options{}) {}

AgentProcess::AgentProcess(std::vector<std::string> cfgLines) : AgentProcess([&] {
    Options o;
    o.cfgLines = std::move(cfgLines);
    return o;
}()) {}

AgentProcess::AgentProcess(Options options) : opts_(std::move(options)) {
    // mkdtemp() writes the final name into the array. If it fails, dir_ stays empty and launch()
    // refuses to start.
    char tmpl[] = "/tmp/kx_e2e_XXXXXX";
    if (mkdtemp(tmpl))
        dir_ = tmpl;
    port_ = opts_.port ? opts_.port : FreeUdpPort();

    // Defaults are added only for keys the test did not give, in either notation SplitCfgLine()
    // accepts.
    bool hasCommunity = false, hasSources = false, hasModuleDir = false;
    std::ostringstream cfg;
    cfg << "UdpPort=" << port_ << "\n";
    for (const std::string& line : opts_.cfgLines) {
        std::string key, value;
        if (SplitCfgLine(line, &key, &value)) {
            hasCommunity |= key == "ReadCommunity";
            hasSources |= key == "CommunitySources";
            hasModuleDir |= key == "ModuleDir";
        }
        cfg << line << "\n";
    }
    if (!hasCommunity)
        cfg << "ReadCommunity=public\n";
    if (!hasSources)
        cfg << "CommunitySources=127.0.0.0/8\n";
    if (!hasModuleDir)
        cfg << "ModuleDir=" << TestModuleDir() << "\n";
    writeConfigFile("init.cfg", cfg.str());
}

AgentProcess::~AgentProcess() {
    // Must come first: leak reports are written at exit, and the checks below need the agent's
    // final state.
    stop(5000ms);
    // An agent of a sanitizer build reports what it found on its standard
    // error, leaks at exit included: the test that ran it fails with it.
    if (!dir_.empty()) {
        const std::string err = stderrText();
        for (const char* tool :
             {"AddressSanitizer", "LeakSanitizer", "UndefinedBehaviorSanitizer", "ThreadSanitizer"}) {
            if (err.find(std::string("SUMMARY: ") + tool) != std::string::npos)
                ADD_FAILURE() << "the agent in " << dir_ << " reported:\n" << err;
        }
    }
    // A record left by an agent that had to be killed goes with it.
    const std::string record = pidRecordPath();
    // The record is removed only if it names a process of this object that has ended; one written
    // by another agent stays.
    std::string content = ReadFile(record);
    if (!content.empty()) {
        pid_t recorded = static_cast<pid_t>(atoi(content.c_str()));
        if ((recorded == child_ || recorded == daemonPid_) && ProcessGone(recorded))
            unlink(record.c_str());
    }
    // So does the temporary console password record of an agent that could
    // not remove it itself (killed, or crashed on purpose).
    for (pid_t pid : {child_, daemonPid_}) {
        if (pid > 0 && ProcessGone(pid))
            unlink(("/var/tmp/BrivaneTamselTemporalConsolePassword_" + std::to_string(pid)).c_str());
    }
    if (!dir_.empty()) {
        // With an error code remove_all() reports a failure without throwing, which a destructor
        // must not do.
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
}

// The community the readiness probe uses. If the lines give several, the last one counts.
std::string AgentProcess::community() const {
    std::string community = "public";
    for (const std::string& line : opts_.cfgLines) {
        std::string key, value;
        if (SplitCfgLine(line, &key, &value) && key == "ReadCommunity")
            community = value;
    }
    return community;
}

void AgentProcess::writeConfigFile(const std::string& name, const std::string& content) const {
    std::ofstream out(dir_ + "/" + name, std::ios::binary | std::ios::trunc);
    out << content;
}

std::string AgentProcess::agentAddress() const { return "127.0.0.1:" + std::to_string(port_); }

std::string AgentProcess::pidRecordPath() const {
    // The name is made of the port and the resolved directory of the binary, with '/' turned into
    // '_': port 40001 and /opt/stage/bin end in "40001@_opt_stage_bin".
    char real[PATH_MAX];
    std::string dir;
    if (realpath(AgentBinary().c_str(), real))
        dir = fs::path(real).parent_path().string();
    for (char& c : dir)
        if (c == '/')
            c = '_';
    return "/var/tmp/BrivaneTamselPID_" + std::to_string(port_) + "@" + dir;
}

bool AgentProcess::launch() {
    if (dir_.empty())
        return false;
    if (child_ > 0) {
        // Again only after the previous agent has ended (running() reaps a
        // foreground one that exited).
        if (running() || !reaped_)
            return false;
        // Forgets the ended agent, so that neither its status nor a remembered daemon pid is taken
        // for the new one's.
        child_ = -1;
        childStatus_ = -1;
        daemonPid_ = -1;
    }
    // The prefix comes first, so execvp() runs its first word, which gets the agent's command line
    // as arguments.
    std::vector<std::string> argv = opts_.launchPrefix;
    argv.push_back(AgentBinary());
    if (!opts_.daemonize)
        argv.push_back("-d");
    argv.insert(argv.end(), {"-f", dir_});
    if (opts_.passPort)
        argv.insert(argv.end(), {"-p", std::to_string(port_)});
    argv.insert(argv.end(), opts_.extraArgs.begin(), opts_.extraArgs.end());
    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    const std::string outPath = dir_ + "/agent.out", errPath = dir_ + "/agent.err";
    // The output files are appended to across restarts; the present size lets start() search only
    // what this launch writes.
    logMark_ = stderrText().size();
    pid_t pid = fork();
    if (pid == 0) {
        setpgid(0, 0);
        // A foreground agent must not outlive a crashed test.
        if (!opts_.daemonize)
            prctl(PR_SET_PDEATHSIG, SIGKILL);
        int in = open("/dev/null", O_RDONLY);
        int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        // 126 tells a failed redirection from a failed exec, which gives 127.
        if (in < 0 || out < 0 || err < 0)
            _exit(126);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        execvp(args[0], args.data());
        _exit(127);
    }
    if (pid < 0)
        return false;
    child_ = pid;
    reaped_ = false;
    return true;
}

bool AgentProcess::waitReady() {
    const auto deadline = Clock::now() + opts_.startTimeout;
    const std::string comm = community();
    while (Clock::now() < deadline) {
        if (!reaped_) {
            int status = 0;
            // Taking the status here consumes it, so it is stored for waitExit() and stop().
            if (waitpid(child_, &status, WNOHANG) == child_) {
                reaped_ = true;
                childStatus_ = status;
                // In service mode the started process exits 0 after forking.
                if (!opts_.daemonize || ExitCodeOf(status) != 0)
                    return false;
            }
        }
        // A daemon leaves the process the harness started; its answer is
        // taken as it comes.
        if (ProbeSnmp(port_, comm, 200ms) && (opts_.daemonize || PortHeldBy(child_, port_)))
            return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

bool AgentProcess::start() {
    if (!launch())
        return false;
    if (waitReady())
        return true;
    // Another process was handed the port while this agent was stopped: the
    // restart moves to a new one, once, unless the test chose the port.
    if (opts_.port != 0 || !reaped_ ||
        stderrText().find("Failed to bind to port " + std::to_string(port_), logMark_) == std::string::npos)
        return false;
    // The agent has exited with a bind error, so init.cfg must name the new port before the next
    // launch. The line searched for is the one the constructor wrote; other lines stay as they
    // are.
    const std::string cfgPath = dir_ + "/init.cfg";
    std::string cfg = ReadFile(cfgPath);
    const std::string oldLine = "UdpPort=" + std::to_string(port_) + "\n";
    port_ = FreeUdpPort();
    const size_t at = cfg.find(oldLine);
    if (at != std::string::npos) {
        cfg.replace(at, oldLine.size(), "UdpPort=" + std::to_string(port_) + "\n");
        writeConfigFile("init.cfg", cfg);
    }
    return launch() && waitReady();
}

RunResult AgentProcess::run(const std::string& cmd, std::chrono::milliseconds timeout) const {
    std::string line = cmd;
    ReplaceAll(line, "{agent}", agentAddress());
    ReplaceAll(line, "{port}", std::to_string(port_));
    return RunShell(line, timeout);
}

bool AgentProcess::isOurAgent(pid_t pid) const {
    if (pid <= 0)
        return false;
    // Only a master-agent started with this harness's configuration directory.
    std::string cmdline = ReadFile("/proc/" + std::to_string(pid) + "/cmdline");
    // The arguments in cmdline are separated by zero bytes, which find() on a std::string passes
    // over. The check matters because a recorded pid may since belong to an unrelated process.
    return cmdline.find("master-agent") != std::string::npos && cmdline.find(dir_) != std::string::npos;
}

pid_t AgentProcess::agentPid() const {
    // After reaping, the number may be given to another process, so it is no longer handed out.
    if (!opts_.daemonize)
        return reaped_ ? -1 : child_;
    if (daemonPid_ > 0)
        return daemonPid_;
    pid_t pid = static_cast<pid_t>(atoi(ReadFile(pidRecordPath()).c_str()));
    if (!isOurAgent(pid))
        return -1;
    // Remembered so that stop() and the destructor still know the daemon once its record is gone.
    daemonPid_ = pid;
    return pid;
}

bool AgentProcess::signal(int sig) const {
    pid_t pid = agentPid();
    // The test for a positive pid is essential: kill() with -1 would signal every process it may
    // reach.
    return pid > 0 && kill(pid, sig) == 0;
}

bool AgentProcess::running() const {
    pid_t pid = agentPid();
    if (pid <= 0)
        return false;
    if (pid == child_) {
        int status = 0;
        // An exited child remains a zombie until it is waited for, so a foreground agent is
        // checked by reaping it.
        if (waitpid(child_, &status, WNOHANG) == child_) {
            reaped_ = true;
            childStatus_ = status;
            return false;
        }
        return true;
    }
    return !ProcessGone(pid);
}

int AgentProcess::waitExit(std::chrono::milliseconds timeout) {
    if (child_ <= 0)
        return -1;
    const auto deadline = Clock::now() + timeout;
    while (!reaped_) {
        int status = 0;
        pid_t r = waitpid(child_, &status, WNOHANG);
        // If another method has already reaped the child, the loop is skipped and the stored
        // status is used.
        if (r == child_) {
            reaped_ = true;
            childStatus_ = status;
            break;
        }
        if (r < 0 || Clock::now() >= deadline)
            return -1;
        std::this_thread::sleep_for(10ms);
    }
    return ExitCodeOf(childStatus_);
}

int AgentProcess::stop(std::chrono::milliseconds timeout) {
    if (child_ <= 0)
        return -1;
    if (!opts_.daemonize) {
        if (!reaped_) {
            kill(child_, SIGTERM);
            if (waitExit(timeout) < 0) {
                kill(child_, SIGKILL);
                waitExit(5000ms);
            }
        }
        // Also reached when the agent had ended earlier, so repeated calls give the same code;
        // after SIGKILL it is 137.
        return ExitCodeOf(childStatus_);
    }
    waitExit(timeout);   // the started process exits by itself after forking
    pid_t pid = agentPid();
    if (pid <= 0 || ProcessGone(pid))
        return 0;
    kill(pid, SIGTERM);
    const auto deadline = Clock::now() + timeout;
    // The daemon is not a child of the test, so waitpid() cannot wait for it and its disappearance
    // is polled.
    while (!ProcessGone(pid) && Clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    if (!ProcessGone(pid)) {
        kill(pid, SIGKILL);
        // Waits up to 500 * 10 ms = 5 s for the kernel to remove the process.
        for (int i = 0; i < 500 && !ProcessGone(pid); ++i)
            std::this_thread::sleep_for(10ms);
        return 128 + SIGKILL;
    }
    return 0;
}

std::string AgentProcess::stdoutText() const { return ReadFile(dir_ + "/agent.out"); }
std::string AgentProcess::stderrText() const { return ReadFile(dir_ + "/agent.err"); }
std::string AgentProcess::log() const { return stdoutText() + stderrText(); }

bool AgentProcess::waitForLog(const std::string& text, std::chrono::milliseconds timeout) const {
    const auto deadline = Clock::now() + timeout;
    // The text is looked for at least once, even with a time-out of zero. The whole file is
    // searched, so output of an earlier launch matches too.
    do {
        if (stderrText().find(text) != std::string::npos)
            return true;
        std::this_thread::sleep_for(20ms);
    } while (Clock::now() < deadline);
    return false;
}

} // namespace kxe2e
