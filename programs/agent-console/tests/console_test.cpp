// agent-console end to end against a fake agent on loopback: the fake hears
// the knock, calls back, runs the agent side of libqen and answers a few
// commands.
#include <qen/qen.h>
#include <quem/stash.h>

#include "kx_skip.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// RunConsole executes this path and StashedPassword hands the same one to StashSetExecName, so the
// test's stash records and the client belong to one installation directory.
const std::string kBinary = std::string(KX_STAGE_DIR) + "/bin/agent-console";
constexpr const char* kPassword = "s3cret-console";

// The password goes in by pointer and length and comes back as verifier text, the form that
// FakeAgent::Serve passes on to QenServerAddVerifier.
std::string MakeVerifier(const std::string& pw) {
    char v[QEN_VERIFIER_TEXT];
    EXPECT_EQ(QenMakeVerifier(pw.data(), static_cast<int>(pw.size()), nullptr, QEN_MIN_ITERATIONS, v, sizeof v), 0);
    return v;
}

in_addr Addr(const char* dotted) {
    in_addr a{};
    inet_pton(AF_INET, dotted, &a);
    return a;
}

// Binding with port 0 lets the kernel choose, and getsockname tells which port it chose. The
// socket is closed again before returning because the client has to bind that port itself for -l.
uint16_t FreeTcpPort() {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr = Addr("127.0.0.1");
    bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t len = sizeof sa;
    getsockname(s, reinterpret_cast<sockaddr*>(&sa), &len);
    close(s);
    return ntohs(sa.sin_port);
}

// ---- the fake agent -------------------------------------------------------------
class FakeAgent {
public:
    // The agent's thread reads these four settings without taking mu, so a test must set them
    // before Start(). An empty list stands for an agent with no console password.
    std::vector<std::string> verifiers;
    bool requireEncryption = false;
    // 0 lets the handshake decide; another value is given to QenServerRefuse before the handshake
    // begins.
    int refuseReason = 0;
    bool strangerFirst = false;  // a connection from another address races the call-back

    // what it saw
    std::mutex mu;
    // Datagrams are kept in order of arrival whether or not they are valid knocks, each cut to the
    // 64 bytes of the receive buffer.
    std::vector<std::vector<uint8_t>> knocks;
    std::vector<std::string> lines;
    // Stays -1 until a handshake loop has ended, then holds the last QenEndHandshake result. That
    // is still QEN_HS_PENDING if the client went silent or the agent was stopped.
    int handshake = -1;
    bool strangerClosed = false;

    // The UDP socket is bound here and not in Start(), so Port() is valid at once and a knock that
    // comes before the thread runs waits in the socket's queue. The address also becomes the
    // source of the call-back.
    explicit FakeAgent(const char* addr = "127.0.0.1") : addr_(Addr(addr)) {
        udp_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr = addr_;
        EXPECT_EQ(bind(udp_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
        socklen_t len = sizeof sa;
        getsockname(udp_, reinterpret_cast<sockaddr*>(&sa), &len);
        port_ = ntohs(sa.sin_port);
    }
    // The thread has to be joined before udp_ is closed, since Loop polls and reads that
    // descriptor. An agent that was never started has no thread to join.
    ~FakeAgent() {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
        close(udp_);
    }
    uint16_t Port() const { return port_; }
    void Start() { thread_ = std::thread([this] { Loop(); }); }

private:
    // Knocks are handled one at a time on this thread: a knock that arrives during a session stays
    // queued until Serve returns. A failed call-back is dropped and the loop waits for the next
    // knock.
    void Loop() {
        while (!stop_) {
            pollfd p{udp_, POLLIN, 0};
            // The 50 ms limit bounds how long an idle agent takes to notice stop_.
            if (poll(&p, 1, 50) <= 0)
                continue;
            uint8_t buf[64];
            sockaddr_in from{};
            socklen_t flen = sizeof from;
            ssize_t n = recvfrom(udp_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &flen);
            if (n <= 0)
                continue;
            {
                std::lock_guard<std::mutex> g(mu);
                knocks.emplace_back(buf, buf + n);
            }
            // A knock is exactly 11 bytes: a zero, the eight letters and a two-byte port. Anything
            // else has been recorded above but gets no call-back.
            if (n != 11 || buf[0] != 0 || memcmp(buf + 1, "VeloCons", 8) != 0)
                continue;
            // The port travels high byte first: 0x9C 0x40 gives 0x9C00 + 0x40 = 40000.
            const uint16_t back = static_cast<uint16_t>(buf[9] << 8 | buf[10]);
            // Stranger returns before the real call-back starts, so the client meets the wrong
            // address first and must still be listening afterwards.
            if (strangerFirst)
                Stranger(from.sin_addr, back);
            int s = Connect(addr_, from.sin_addr, back);
            if (s >= 0) {
                Serve(s);
                close(s);
            }
        }
    }

    // Binding to the local address before connecting fixes the source address the client sees; the
    // port is left 0 for the kernel to choose. Returns -1 with the socket already closed when
    // either step fails, otherwise the caller owns the descriptor.
    static int Connect(in_addr local, in_addr to, uint16_t port) {
        int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in me{};
        me.sin_family = AF_INET;
        me.sin_addr = local;
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr = to;
        sa.sin_port = htons(port);
        if (bind(s, reinterpret_cast<sockaddr*>(&me), sizeof me) != 0 ||
            connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
            close(s);
            return -1;
        }
        return s;
    }

    // Another local address connects first: the client must hang up on it.
    void Stranger(in_addr to, uint16_t port) {
        int s = Connect(Addr("127.0.0.3"), to, port);
        if (s < 0)
            return;
        pollfd p{s, POLLIN, 0};
        char c;
        // A hang-up makes the socket readable with recv giving 0 (closed) or -1 (reset). Silence
        // for two seconds, or a byte of data, counts as not closed.
        bool closed = poll(&p, 1, 2000) == 1 && recv(s, &c, 1, 0) <= 0;
        close(s);
        std::lock_guard<std::mutex> g(mu);
        strangerClosed = closed;
    }

    // Waits for the socket, flushing the agent's queue when it has one.
    static bool Wait(QEN_T* q, int s, int ms = 5000) {
        // POLLOUT is requested only while output is queued. An idle socket is nearly always
        // writable, so asking for it every time would make poll return at once and the callers
        // spin.
        pollfd p{s, static_cast<short>(POLLIN | (QenWantWrite(q) ? POLLOUT : 0)), 0};
        if (poll(&p, 1, ms) <= 0)
            return false;
        if (p.revents & POLLOUT)
            QenFlush(q);
        return true;
    }

    // Runs one connection from handshake to end of session. The QEN_T lives on this stack frame
    // and is freed here, while the descriptor stays with Loop, which closes it after this returns.
    void Serve(int s) {
        // The loops below depend on calls that return when no data is there, so that the waiting
        // happens in Wait with its time limit and stop_ is looked at between rounds.
        fcntl(s, F_SETFL, fcntl(s, F_GETFL) | O_NONBLOCK);
        QEN_T q{};
        // The connection is initialised first, then given its socket, verifiers and policy. All of
        // this comes before the first QenEndHandshake, which acts on it.
        QenNewServer(&q);
        QenSetSock(&q, s, s);
        for (const auto& v : verifiers)
            QenServerAddVerifier(&q, v.c_str());
        QenServerSetRequireEncryption(&q, requireEncryption);
        if (refuseReason)
            QenServerRefuse(&q, refuseReason);
        int r = QEN_HS_PENDING;
        while (r == QEN_HS_PENDING && !stop_) {
            // Each call goes as far as the available data allows. While it is pending, Wait sleeps
            // until the socket has something to do; five seconds without an event give up the
            // handshake.
            r = QenEndHandshake(&q);
            if (r == QEN_HS_PENDING && !Wait(&q, s))
                break;
        }
        {
            std::lock_guard<std::mutex> g(mu);
            handshake = r;
        }
        if (r == QEN_HS_DONE)
            Session(&q, s);
        QenFree(&q);
    }

    // The marker after the text tells the client what the agent expects next: a new command, an
    // answer to a question, or nothing more. Passing 0 sends the text alone.
    void Say(QEN_T* q, const std::string& text, char marker = QEN_MARK_PROMPT) {
        QenSendText(q, text.data(), static_cast<int>(text.size()));
        if (marker)
            QenSendMarker(q, marker);
    }

    // Greets, then answers line by line until the client leaves, five seconds pass without
    // traffic, or a command ends the session. The greeting's prompt marker is what allows the
    // client to send its first line.
    void Session(QEN_T* q, int s) {
        Say(q, "Welcome to the fake agent\n");
        bool asking = false;
        char line[QEN_MAX_LINE];
        while (!stop_) {
            int n = QenRecvLine(q, line, sizeof line);
            if (n < 0)
                return;
            // A length of 0 can mean an empty line or no complete line yet, and the call without a
            // buffer tells them apart. Zero there leads to a wait and another try; otherwise the
            // empty line goes on to be recorded and answered.
            if (n == 0 && !QenRecv(q, nullptr, 0)) {
                if (!Wait(q, s))
                    return;
                continue;
            }
            const std::string l(line);
            {
                // Recorded before the reply is sent, so a test that has seen the answer in the
                // client's output also finds the line here.
                std::lock_guard<std::mutex> g(mu);
                lines.push_back(l);
            }
            // Tested before the command names, so an answer that happens to read "bye" or "ask" is
            // still taken as an answer.
            if (asking) {
                asking = false;
                Say(q, "you said " + l + "\n");
            } else if (l.rfind("snmp get ", 0) == 0) {
                // 9 is the length of "snmp get ", so "snmp get 1.2" is answered with 1.2 = STRING:
                // "fake".
                Say(q, l.substr(9) + " = STRING: \"fake\"\n");
            } else if (l == "ask") {
                asking = true;
                Say(q, "Your answer: ", QEN_MARK_INPUT);
            } else if (l == "bye") {
                Say(q, "Goodbye\n", QEN_MARK_END);
                QenShutdown(q);
                // Gives queued output a chance to go out, or the client a chance to close first,
                // for up to a second before Loop closes the socket.
                Wait(q, s, 1000);
                return;
            } else if (l == "drop") {
                // Leaves without an end marker or a shutdown, which is how the client sees an
                // agent that simply vanishes.
                return;
            } else if (l == "split") {
                // a marker cut between two blocks
                QenSend(q, "part1\x01", 6);
                // The pause makes the client read the first block, ending in the marker's \x01,
                // before the 'C' that completes it arrives.
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
                QenSend(q, "Cpart2", 6);
            } else {
                Say(q, "Unknown command: " + l + "\n");
            }
        }
    }

    in_addr addr_;
    int udp_ = -1;
    uint16_t port_ = 0;
    // Written by the destructor on the test's thread and read by the agent's loops, hence atomic.
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// ---- running the client -------------------------------------------------------------
struct Outcome {
    // Other values not chosen by the client: -2 when a signal ended it, 98 when it could not be
    // executed, 99 when the working directory could not be entered.
    int code = -1;  // -1: killed after the time limit
    std::string out, err;
};

// Runs the client with its three standard streams on pipes, so it never sees a terminal there. The
// input is written and closed first, then both outputs are collected until the client has closed
// them, and last the exit status is fetched.
Outcome RunConsole(std::vector<std::string> args, const std::string& input = "", const std::string& cwd = "",
               int limitSec = 15) {
    int in[2], out[2], err[2];
    EXPECT_EQ(pipe(in), 0);
    EXPECT_EQ(pipe(out), 0);
    EXPECT_EQ(pipe(err), 0);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        // The child must drop its own copy of in[1] as well, or its standard input would never
        // reach end of file.
        for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]})
            close(fd);
        if (!cwd.empty() && chdir(cwd.c_str()) != 0)
            _exit(99);
        // The pointers refer to the strings in args, which live until execv replaces the process;
        // execv needs the null entry at the end.
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(kBinary.c_str()));
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(kBinary.c_str(), argv.data());
        // _exit skips the exit handlers and the buffered output inherited from the test program,
        // which would otherwise run and be printed twice.
        _exit(98);
    }
    // With the write ends still open in this process, the reads below would never report end of
    // file.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    // A client that fails at startup may exit without reading its input. The write then returns an
    // error instead of killing the test program.
    signal(SIGPIPE, SIG_IGN);
    if (!input.empty()) {
        // All of the input is written before any output is read, so it should be small enough to
        // fit in the pipe.
        EXPECT_EQ(write(in[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    }
    // This is the client's end of input; with an empty input it sees the end straight away.
    close(in[1]);
    Outcome r;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(limitSec);
    bool outOpen = true, errOpen = true, killed = false;
    while (outOpen || errOpen) {
        // After the kill the loop carries on, because the pipes close when the process dies and
        // what it printed until then is still collected.
        if (std::chrono::steady_clock::now() > deadline && !killed) {
            kill(pid, SIGKILL);
            killed = true;
        }
        // poll skips entries with a negative descriptor and leaves their revents at 0, so a
        // finished stream drops out without changing the indexes.
        pollfd p[2] = {{outOpen ? out[0] : -1, POLLIN, 0}, {errOpen ? err[0] : -1, POLLIN, 0}};
        poll(p, 2, 200);
        char buf[4096];
        for (int i = 0; i < 2; ++i) {
            // POLLHUP can come without POLLIN once the writer is gone; the read then returns 0 and
            // marks the stream as closed.
            if (!(p[i].revents & (POLLIN | POLLHUP)))
                continue;
            ssize_t n = read(p[i].fd, buf, sizeof buf);
            if (n <= 0) {
                (i == 0 ? outOpen : errOpen) = false;
                continue;
            }
            (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(n));
        }
    }
    close(out[0]);
    close(err[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    r.code = killed ? -1 : (WIFEXITED(status) ? WEXITSTATUS(status) : -2);
    return r;
}

struct TempDir {
    fs::path path;
    TempDir() {
        // A writable array is needed because mkdtemp replaces the X characters in place.
        char tmpl[] = "/tmp/agent_console_test_XXXXXX";
        path = mkdtemp(tmpl);
    }
    ~TempDir() {
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    // Parent directories are created too, so a name such as "config/init.cfg" works. The stream is
    // a temporary that closes at the end of its statement, so the content is on file before the
    // path is returned.
    std::string File(const std::string& name, const std::string& content) const {
        fs::path p = path / name;
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << content;
        return p.string();
    }
};

bool Has(const std::string& hay, const std::string& needle) { return hay.find(needle) != std::string::npos; }

// ---- tests ----------------------------------------------------------------------------
TEST(AgentConsole, CommandWithPasswordFile) {
    TempDir dir;
    FakeAgent agent;
    agent.verifiers = {MakeVerifier(kPassword)};
    agent.Start();
    // The verifier is made without the line ending, so success shows that the client strips "\r\n"
    // from the password it reads.
    const std::string pwFile = dir.File("pw", std::string(kPassword) + "\r\n");
    Outcome r = RunConsole({"-p", std::to_string(agent.Port()), "-w", pwFile, "-c", "snmp get .1.3.6.1.2.1.1.5.0"});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_TRUE(Has(r.out, "Connecting to agent: localhost:" + std::to_string(agent.Port())) ||
                Has(r.out, "Connecting to agent: 127.0.0.1:" + std::to_string(agent.Port())))
        << r.out;
    EXPECT_TRUE(Has(r.out, " Connected.\n")) << r.out;
    EXPECT_TRUE(Has(r.out, ".1.3.6.1.2.1.1.5.0 = STRING: \"fake\"\n")) << r.out;
    EXPECT_FALSE(Has(r.out, "Security Enabled"));  // local and no -e: not encrypted
    // Declared after agent, so the lock is released before ~FakeAgent joins a thread that may want
    // it.
    std::lock_guard<std::mutex> g(agent.mu);
    EXPECT_EQ(agent.lines, std::vector<std::string>{"snmp get .1.3.6.1.2.1.1.5.0"});
}

TEST(AgentConsole, KnockNamesTheListeningPortAndEncryptionOnRequest) {
    TempDir dir;
    FakeAgent agent;
    agent.verifiers = {MakeVerifier(kPassword)};
    agent.Start();
    const uint16_t listen = FreeTcpPort();
    Outcome r = RunConsole({"-n", "127.0.0.1", "-e", "-l", std::to_string(listen), "-p", std::to_string(agent.Port()),
                        "-w", dir.File("pw", kPassword), "-c", "snmp get 1"});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_TRUE(Has(r.out, "Security Enabled (TLSv1.3")) << r.out;
    std::lock_guard<std::mutex> g(agent.mu);
    // One knock is enough when the agent calls back promptly; a second would mean that the client
    // repeated it too early.
    ASSERT_EQ(agent.knocks.size(), 1u);
    const std::vector<uint8_t> want = {0x00, 'V', 'e', 'l', 'o', 'C', 'o', 'n', 's',
                                       static_cast<uint8_t>(listen >> 8), static_cast<uint8_t>(listen)};
    EXPECT_EQ(agent.knocks[0], want);
}

// The agent's temporary password, found through its process id record.
struct StashedPassword {
    STASH_T* pidRecord = nullptr;
    QEN_TEMPPW_T* temp = nullptr;
    std::string verifier;
    // The test process plays the agent: its own pid is filed under the agent's UDP port, and the
    // temporary password is created for that pid. Given only the port, the client can go from port
    // to pid to password. Just the verifier is kept for the fake agent.
    explicit StashedPassword(int udpPort) {
        StashSetExecName(kBinary.c_str());  // records are per installation directory
        pidRecord = StashOpen(STASH_OWN | STASH_INSTALLATION, "BrivaneTamselPID_%d", udpPort);
        const std::string pid = std::to_string(getpid()) + "\n";
        EXPECT_EQ(StashPut(pidRecord, pid.data(), static_cast<int>(pid.size())), 1);
        char pw[QEN_TEMP_PASSWORD_LEN + 1];
        temp = QenTempPasswordCreate(getpid(), pw, sizeof pw);
        EXPECT_NE(temp, nullptr);
        verifier = MakeVerifier(pw);
    }
    ~StashedPassword() {
        QenTempPasswordRemove(temp);
        StashClose(pidRecord);
    }
};

TEST(AgentConsole, LocalAgentIsReachedWithItsTemporaryPassword) {
    FakeAgent agent;
    StashedPassword stash(agent.Port());
    agent.verifiers = {stash.verifier};
    agent.Start();
    Outcome r = RunConsole({"-p", std::to_string(agent.Port()), "-c", "snmp get .1.3.6.1.2.1.1.1.0"});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_TRUE(Has(r.out, ".1.3.6.1.2.1.1.1.0 = STRING: \"fake\"")) << r.out;
}

// The record of an agent run by another user is not read (not even by
// root): the refusal says who can read it.
TEST(AgentConsole, LocalAgentWhoseTemporaryPasswordIsNotReadableSaysWhoCanReadIt) {
    FakeAgent agent;
    StashedPassword stash(agent.Port());
    agent.verifiers = {stash.verifier};
    agent.Start();
    const std::string record = "/var/tmp/BrivaneTamselTemporalConsolePassword_" + std::to_string(getpid());
    // Changing a file's owner to another user takes root, so this must hold before the chown
    // below.
    KX_REQUIRE(getuid() == 0, "root, to give the record to another user");
    ASSERT_EQ(chown(record.c_str(), 65534, 65534), 0) << strerror(errno);
    Outcome r = RunConsole({"-p", std::to_string(agent.Port()), "-c", "snmp get .1.3.6.1.2.1.1.1.0"});
    EXPECT_EQ(chown(record.c_str(), 0, 0), 0);   // the record's own removal finds it as it made it
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    EXPECT_TRUE(Has(r.err, "Agent refused connection: Console password not specified. The temporary password of the "
                           "agent on this host is readable only by the user the agent runs as (by root only when "
                           "root runs the agent); give a password with -w.")) << r.err;
}

TEST(AgentConsole, TemporaryPasswordIsNeverOfferedToAnotherAddress) {
    // 127.0.0.2 is not "the local agent": encrypted, and no stash password.
    TempDir dir;
    FakeAgent agent("127.0.0.2");
    // The records match this agent's port, which leaves the address as the reason why the client
    // does not use the password.
    StashedPassword stash(agent.Port());
    agent.verifiers = {stash.verifier};
    agent.Start();
    Outcome r = RunConsole({"127.0.0.2", "-p", std::to_string(agent.Port()), "-c", "snmp get 1"});
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    EXPECT_TRUE(Has(r.err, "Agent refused connection: Console password not specified.")) << r.err;
    {
        std::lock_guard<std::mutex> g(agent.mu);
        EXPECT_TRUE(agent.lines.empty());
        EXPECT_NE(agent.handshake, QEN_HS_DONE);
    }
    // With the right password it works, and always encrypted.
    FakeAgent agent2("127.0.0.2");
    agent2.verifiers = {MakeVerifier(kPassword)};
    agent2.Start();
    r = RunConsole({"127.0.0.2", "-p", std::to_string(agent2.Port()), "-w", dir.File("pw", kPassword), "-c", "x"});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    // Neither -e nor requireEncryption is set here, so encryption follows from the address alone.
    EXPECT_TRUE(Has(r.out, "Security Enabled (TLSv1.3")) << r.out;
}

TEST(AgentConsole, OnlyTheAgentMayCallBack) {
    TempDir dir;
    FakeAgent agent;
    agent.verifiers = {MakeVerifier(kPassword)};
    agent.strangerFirst = true;
    agent.Start();
    Outcome r = RunConsole({"-p", std::to_string(agent.Port()), "-w", dir.File("pw", kPassword), "-c", "snmp get 1"});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    std::lock_guard<std::mutex> g(agent.mu);
    EXPECT_TRUE(agent.strangerClosed);
    EXPECT_EQ(agent.handshake, QEN_HS_DONE);
}

TEST(AgentConsole, RefusalsAndWrongPasswordsFail) {
    TempDir dir;
    {
        FakeAgent agent;
        agent.verifiers = {MakeVerifier(kPassword)};
        agent.Start();
        Outcome r = RunConsole({"-p", std::to_string(agent.Port()), "-w", dir.File("pw", "not it"), "-c", "x"});
        EXPECT_EQ(r.code, 1) << r.out << r.err;
        EXPECT_TRUE(Has(r.err, "Agent refused connection: Console password is incorrect.")) << r.err;
    }
    {
        FakeAgent agent;
        agent.verifiers = {MakeVerifier(kPassword)};
        // The password is right in this case, so the refusal can only come from the reason set
        // here.
        agent.refuseReason = QEN_REFUSE_IN_USE;
        agent.Start();
        Outcome r = RunConsole({"-p", std::to_string(agent.Port()), "-w", dir.File("pw", kPassword), "-c", "x"});
        EXPECT_EQ(r.code, 1) << r.out << r.err;
        EXPECT_TRUE(Has(r.err, "Agent refused connection: Console connection is in use\n")) << r.err;
    }
    {
        FakeAgent agent;  // no password configured at all
        agent.Start();
        Outcome r = RunConsole({"-p", std::to_string(agent.Port()), "-w", dir.File("pw", kPassword), "-c", "x"});
        EXPECT_EQ(r.code, 1) << r.out << r.err;
        EXPECT_TRUE(Has(r.err, "Agent refused connection: Console password is undefined\n")) << r.err;
    }
}

TEST(AgentConsole, LinesFromAPipeWaitForTheirPrompt) {
    FakeAgent agent;
    agent.verifiers = {MakeVerifier(kPassword)};
    agent.Start();
    // The password typed first, then commands; "quit" is not sent, " quit" is.
    const std::string input = std::string(kPassword) + "\nsnmp get 1.2\nask\nmy answer\n quit\nquit\nnever sent\n";
    // Without -w the first line serves as the password and does not show up in agent.lines. "ask"
    // ends in an input marker, so "my answer" goes out as the reply. " quit" reaches the agent as
    // an unknown command, while the bare "quit" ends the client with code 0 and leaves the last
    // line unsent.
    Outcome r = RunConsole({"-p", std::to_string(agent.Port())}, input);
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_TRUE(Has(r.out, "Welcome to the fake agent\n")) << r.out;
    EXPECT_TRUE(Has(r.out, "1.2 = STRING: \"fake\"\n")) << r.out;
    EXPECT_TRUE(Has(r.out, "Your answer: you said my answer\n")) << r.out;
    EXPECT_FALSE(Has(r.out, kPassword));
    EXPECT_FALSE(Has(r.out, "Password: "));  // no prompts when the output is not a terminal
    std::lock_guard<std::mutex> g(agent.mu);
    EXPECT_EQ(agent.lines, (std::vector<std::string>{"snmp get 1.2", "ask", "my answer", " quit"}));
}

TEST(AgentConsole, EndOfPipedInputEndsAfterTheLastAnswer) {
    TempDir dir;
    FakeAgent agent;
    agent.verifiers = {MakeVerifier(kPassword)};
    agent.Start();
    // The input has no final newline, and the unfinished last line must still be sent and
    // answered.
    Outcome r = RunConsole({"-p", std::to_string(agent.Port()), "-w", dir.File("pw", kPassword)}, "snmp get 9");
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_TRUE(Has(r.out, "9 = STRING: \"fake\"\n")) << r.out << r.err;
}

TEST(AgentConsole, EndMarkerSplitMarkerAndDisconnect) {
    TempDir dir;
    const std::string pw = dir.File("pw", kPassword);
    struct Case {
        const char* command;
        int code;
        const char* out;
    };
    // "bye" and "drop" both end in a disconnect; the end marker sent by "bye" is what makes the
    // exit code 0 instead of 5.
    const Case cases[] = {
        {"bye", 0, "Goodbye\n\nAgent disconnected.\n"},
        {"split", 0, "part1part2"},  // the marker spans two blocks and still ends the command
        {"drop", 5, "\nAgent disconnected.\n"},
    };
    for (const auto& c : cases) {
        FakeAgent agent;
        agent.verifiers = {MakeVerifier(kPassword)};
        agent.Start();
        Outcome r = RunConsole({"-p", std::to_string(agent.Port()), "-w", pw, "-c", c.command}, "", "", 10);
        EXPECT_EQ(r.code, c.code) << c.command << "\n" << r.out << r.err;
        EXPECT_TRUE(Has(r.out, c.out)) << c.command << "\n" << r.out;
        EXPECT_FALSE(Has(r.out, "Cpart2")) << r.out;
    }
}

TEST(AgentConsole, UdpPortComesFromInitCfgAndSilenceTimesOut) {
    TempDir dir;
    // Bound but never answered, this socket collects the knocks in its queue for counting after
    // the client has given up.
    int quiet = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr = Addr("127.0.0.1");
    ASSERT_EQ(bind(quiet, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    socklen_t len = sizeof sa;
    getsockname(quiet, reinterpret_cast<sockaddr*>(&sa), &len);
    const int port = ntohs(sa.sin_port);
    dir.File("config/init.cfg", "# agent\n  UdpPort = " + std::to_string(port) + "\n");
    fs::create_directories(dir.path / "bin");

    const auto start = std::chrono::steady_clock::now();
    // Neither -p nor a host is given; the port has to come from config/init.cfg next to the bin
    // directory the client runs in. One retry makes two knocks with a second's wait after each,
    // about 2 s in all, and the check below allows 100 ms less.
    Outcome r = RunConsole({"-r", "1", "-t", "1"}, "", (dir.path / "bin").string());
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r.code, 4) << r.out << r.err;
    EXPECT_TRUE(Has(r.out, ":" + std::to_string(port) + ".. Timed out.\n")) << r.out;
    EXPECT_GE(took, std::chrono::milliseconds(1900));
    // two knocks arrived at the configured port
    int knocks = 0;
    uint8_t buf[64];
    // MSG_DONTWAIT makes recv fail once the queue is empty, which ends the count.
    while (recv(quiet, buf, sizeof buf, MSG_DONTWAIT) == 11)
        ++knocks;
    EXPECT_EQ(knocks, 2);
    close(quiet);
}

TEST(AgentConsole, StartupFailuresExitNonZero) {
    TempDir dir;
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string err;
    };
    // One character over the limit of 128; the newline does not count.
    const std::string tooLong = dir.File("long", std::string(129, 'p') + "\n");
    // Only the first line is considered, and it is empty once its line ending is removed.
    const std::string empty = dir.File("empty", "\r\nsecond line\n");
    // No agent runs for these cases, since each must fail before one is needed. Bad options exit
    // with 2, an unusable password file or address with 1.
    const std::vector<Case> cases = {
        {{"-q"}, 2, "Unknown parameter: -q\nUsage: "},
        {{"-p"}, 2, "Missing argument to -p parameter\n"},
        {{"-p", "x1"}, 2, "Invalid value \"x1\"\n"},
        {{"-t", "0"}, 2, "Value 0 out of range (1..3600)\n"},
        {{"-w", ""}, 1, "Password File '': File not found or unable to be opened."},
        {{"-w", dir.File("x", "") + ".missing"}, 1, "File not found or unable to be opened.\n"},
        {{"-w", empty}, 1, "No password found in file.\n"},
        {{"-w", tooLong}, 1, "Password is too long (> 128 characters).\n"},
        {{"-n", "300.1.1.1"}, 1, "Invalid IP address: 300.1.1.1\n"},
        {{"-n", "0.0.0.0"}, 1, "Invalid IP address: 0.0.0.0\n"},
    };
    for (const auto& c : cases) {
        Outcome r = RunConsole(c.args);
        EXPECT_EQ(r.code, c.code) << c.err << "\n" << r.err;
        EXPECT_TRUE(Has(r.err, c.err)) << r.err;
    }
    // Requested help goes to standard output with code 0, whereas the unknown option above prints
    // its usage on standard error.
    Outcome h = RunConsole({"-h"});
    EXPECT_EQ(h.code, 0);
    EXPECT_TRUE(Has(h.out, "Options:\n    -r <num>  Maximum number of retries (0..9999)\n")) << h.out;
}

}  // namespace
