// The console's network side: the knock policy and rate limit, and whole
// sessions over loopback with libqen's client: the temporary password,
// markers, a refused password, one session at a time, a client that has
// gone not holding off the next, an ended session whose client holds on
// being closed, and a connection that never authenticates being dropped.
#include "console_test_util.h"
#include "kx_wait.h"

#include <qen/qen.h>

#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <atomic>
#include <future>
#include <thread>

using namespace consoletest;

namespace {

std::vector<uint8_t> Knock(uint16_t port)
{
    std::vector<uint8_t> k = {0x00, 'V', 'e', 'l', 'o', 'C', 'o', 'n', 's'};
    k.push_back(uint8_t(port >> 8));
    k.push_back(uint8_t(port & 0xff));
    return k;
}

TEST(ConsoleKnock, Policy)
{
    enginetest::TempDir dir;
    enginetest::UseConfig(dir, "");
    corvel::KnockPolicy def = corvel::KnockPolicyFromConfig();
    enginetest::UseConfig(dir, "ConsoleKnockSources=10.0.0.0/8, 192.168.7.7\n");
    corvel::KnockPolicy wide = corvel::KnockPolicyFromConfig();
    enginetest::UseConfig(dir, "ConsoleKnockSources=none\n");
    corvel::KnockPolicy none = corvel::KnockPolicyFromConfig();

    struct Case {
        const corvel::KnockPolicy* policy;
        std::vector<uint8_t> data;
        const char* from;
        corvel::KnockVerdict verdict;
    };
    std::vector<uint8_t> shortKnock = Knock(40000);
    shortKnock.pop_back();
    std::vector<uint8_t> longKnock = Knock(40000);
    longKnock.push_back(0);
    std::vector<uint8_t> badMarker = Knock(40000);
    badMarker[3] = 'X';
    std::vector<uint8_t> notZero = Knock(40000);
    notZero[0] = 0x30;
    using V = corvel::KnockVerdict;
    const std::vector<Case> cases = {
        {&def, Knock(40000), "127.0.0.1", V::Accept},
        {&def, Knock(40000), "127.3.2.1", V::Accept},
        {&def, Knock(40000), "10.0.0.5", V::SourceRefused},
        {&def, Knock(40000), "192.168.7.7", V::SourceRefused},
        {&wide, Knock(40000), "10.200.1.1", V::Accept},
        {&wide, Knock(40000), "192.168.7.7", V::Accept},
        {&wide, Knock(40000), "192.168.7.8", V::SourceRefused},
        {&wide, Knock(40000), "127.0.0.1", V::SourceRefused},
        {&none, Knock(40000), "127.0.0.1", V::SourceRefused},
        {&def, Knock(0), "127.0.0.1", V::Malformed},
        {&def, shortKnock, "127.0.0.1", V::Malformed},
        {&def, longKnock, "127.0.0.1", V::Malformed},
        {&def, badMarker, "127.0.0.1", V::Malformed},
        {&def, notZero, "127.0.0.1", V::Malformed},
    };
    for (const Case& c : cases) {
        uint16_t port = 0;
        EXPECT_EQ(corvel::KnockCheck(c.data.data(), c.data.size(), enginetest::From(c.from), *c.policy, &port),
                  c.verdict)
            << c.from;
        if (c.verdict == V::Accept) {
            EXPECT_EQ(port, 40000);
        }
    }
    // the knock of listening port 40000 ends with 9C 40
    EXPECT_EQ(Knock(40000)[9], 0x9C);
    EXPECT_EQ(Knock(40000)[10], 0x40);
}

TEST(ConsoleKnock, RateLimit)
{
    corvel::KnockRateLimiter limiter(5, 1000);
    uint64_t t = 1000000;
    for (int i = 0; i < 5; ++i)
        EXPECT_TRUE(limiter.Allow(t));
    EXPECT_FALSE(limiter.Allow(t));
    EXPECT_FALSE(limiter.Allow(t + 500));
    EXPECT_TRUE(limiter.Allow(t + 1100));
    EXPECT_FALSE(limiter.Allow(t + 1200));
    EXPECT_TRUE(limiter.Allow(t + 60000));
}

// ---- sessions --------------------------------------------------------------------------

struct ClientRun {
    int handshake = -1;
    int reason = -1;
    std::string output;
    std::string marks;
    bool closedByAgent = false;
};

// Points at which a test holds a client or learns where it is.
struct Gate {
    std::atomic<bool> knocked{false};   // the knock is on its way
    bool holdEnd = false;               // done: wait for go before closing
    std::atomic<bool> atEnd{false};
    std::atomic<bool> go{false};
    std::atomic<uint16_t> agentPort{0};   // the agent's end of the connection
};

// Whether a socket of this process is bound to the loopback port: the
// agent runs in the test's process, so its end shows here until closed.
bool SocketOnPort(uint16_t port)
{
    DIR* d = opendir("/proc/self/fd");
    if (!d)
        return false;
    bool found = false;
    while (dirent* e = readdir(d)) {
        const int fd = atoi(e->d_name);
        struct stat st;
        sockaddr_in a{};
        socklen_t len = sizeof a;
        if (e->d_name[0] != '.' && fd != dirfd(d) && fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode) &&
            getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0 && a.sin_family == AF_INET &&
            ntohs(a.sin_port) == port) {
            found = true;
            break;
        }
    }
    closedir(d);
    return found;
}

// One console client: listens, knocks, accepts the call-back and runs the
// handshake; then sends each line at a prompt, and goes when a prompt comes
// after the last.
// hold: after the handshake, wait until it is set before going on.
ClientRun Client(uint16_t agentPort, const std::vector<std::string>& passwords, std::vector<std::string> lines,
                 std::atomic<bool>* hold = nullptr, bool silent = false, Gate* gate = nullptr)
{
    ClientRun run;
    int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in me = enginetest::From("127.0.0.1", 0);
    bind(lfd, reinterpret_cast<sockaddr*>(&me), sizeof me);
    listen(lfd, 1);
    socklen_t len = sizeof me;
    getsockname(lfd, reinterpret_cast<sockaddr*>(&me), &len);
    int ufd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in agent = enginetest::From("127.0.0.1", agentPort);
    std::vector<uint8_t> knock = Knock(ntohs(me.sin_port));
    sendto(ufd, knock.data(), knock.size(), 0, reinterpret_cast<sockaddr*>(&agent), sizeof agent);
    close(ufd);
    if (gate)
        gate->knocked = true;
    pollfd p{lfd, POLLIN, 0};
    if (poll(&p, 1, 3000) != 1) {
        close(lfd);
        return run;
    }
    sockaddr_in from{};
    socklen_t fromLen = sizeof from;
    int fd = accept(lfd, reinterpret_cast<sockaddr*>(&from), &fromLen);
    close(lfd);
    if (gate)
        gate->agentPort = ntohs(from.sin_port);
    if (silent) {
        // never speaks: the agent must give up and close
        pollfd q{fd, POLLIN, 0};
        char b[256];
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(6);
        while (std::chrono::steady_clock::now() < end) {
            if (poll(&q, 1, 100) == 1 && recv(fd, b, sizeof b, 0) <= 0) {
                run.closedByAgent = true;
                break;
            }
        }
        close(fd);
        return run;
    }
    QEN_T q{};
    QenNew(&q, 0);
    QenSetSock(&q, fd, fd);
    size_t next = 0;
    if (!passwords.empty())
        QenSetPassword(&q, passwords[next].data(), int(passwords[next].size())), ++next;
    QenBeginHandshake(&q, 1, 1, 1);
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int rc = QEN_HS_PENDING;
    while (std::chrono::steady_clock::now() < end) {
        pollfd r{fd, POLLIN, 0};
        poll(&r, 1, 50);
        rc = QenEndHandshake(&q);
        if (rc == QEN_HS_PASSWORD) {
            if (next >= passwords.size())
                break;
            QenSetPassword(&q, passwords[next].data(), int(passwords[next].size()));
            ++next;
            continue;
        }
        if (rc != QEN_HS_PENDING)
            break;
    }
    run.handshake = rc;
    run.reason = QenGetRefusalReason(&q);
    if (rc == QEN_HS_DONE) {
        if (hold)
            kxtest::Eventually(*hold, 10000);
        QEN_MARKSCAN_T scan{};
        bool done = false;
        size_t sent = 0;
        while (std::chrono::steady_clock::now() < end && !scan.ended && !done) {
            pollfd r{fd, POLLIN, 0};
            poll(&r, 1, 50);
            char buf[8192], out[8192], marks[4200];
            int n = QenRecv(&q, buf, sizeof buf);
            if (n < 0)
                break;
            if (n == 0)
                continue;
            int outLen = 0, markCount = 0;
            QenMarkerScan(&scan, buf, n, out, &outLen, marks, &markCount);
            run.output.append(out, size_t(outLen));
            for (int i = 0; i < markCount; ++i) {
                run.marks += marks[i];
                if (marks[i] != 'C' && marks[i] != 'I')
                    continue;
                if (sent >= lines.size()) {
                    done = true;
                    break;
                }
                QenSendLine(&q, lines[sent].data(), int(lines[sent].size()));
                ++sent;
            }
        }
    }
    if (gate && gate->holdEnd) {
        gate->atEnd = true;
        kxtest::Eventually(gate->go, 10000);
    }
    QenFree(&q);
    close(fd);
    return run;
}

class Sessions : public WithCfgmod {
protected:
    std::string InitCfg() override { return "ConsoleHandshakeTimeout=1\n"; }
    void SetUp() override
    {
        WithCfgmod::SetUp();
        ASSERT_TRUE(corvel::SnmpServerOpen(htonl(INADDR_LOOPBACK), 0));
        m_port = corvel::SnmpServerPort();
        corvel::ConsoleStart(int(getpid()));
        char pw[QEN_MAX_PASSWORD + 1];
        int n = QenTempPasswordRead(std::to_string(getpid()).c_str(), pw, sizeof pw);
        ASSERT_GT(n, 0);
        m_password.assign(pw, size_t(n));
    }
    void TearDown() override
    {
        corvel::ConsoleStop();
        corvel::SnmpServerClose();
        WithCfgmod::TearDown();
    }
    // Runs the core loop until the client thread is done.
    ClientRun Drive(std::future<ClientRun>& f)
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (f.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready &&
               std::chrono::steady_clock::now() < end)
            corvel::LoopRunOnce(10);
        return f.get();
    }
    // Runs the core loop until a client is where the flag says.
    static bool DriveUntil(const std::atomic<bool>& flag)
    {
        return enginetest::RunLoopUntil([&] { return flag.load(); }, 10000);
    }
    uint16_t m_port = 0;
    std::string m_password;
};

TEST_F(Sessions, TemporaryPasswordOpensASession)
{
    auto f = std::async(std::launch::async, Client, m_port, std::vector<std::string>{m_password},
                        std::vector<std::string>{"snmp get .1.3.6.1.4.1.1977.98.1.3.0", "cfgmod marker",
                                                 "terminate", "no", "quit"},
                        nullptr, false, nullptr);
    ClientRun run = Drive(f);
    ASSERT_EQ(run.handshake, QEN_HS_DONE);
    EXPECT_NE(run.output.find(".1.3.6.1.4.1.1977.98.1.3.0 = INTEGER: 10"), std::string::npos) << run.output;
    // a 0x01 in command output never becomes a marker
    EXPECT_NE(run.output.find("before.!after"), std::string::npos) << run.output;
    // terminate asks first; the answer is no
    EXPECT_NE(run.output.find("Not terminated"), std::string::npos) << run.output;
    EXPECT_FALSE(corvel::LoopStopRequested());
    EXPECT_EQ(run.marks, "CCCIC!");
    EXPECT_FALSE(corvel::ConsoleSessionOpen());
}

TEST_F(Sessions, WrongPasswordIsRefused)
{
    auto f = std::async(std::launch::async, Client, m_port,
                        std::vector<std::string>{"wrong", "wrong again", "still wrong", "no"},
                        std::vector<std::string>{}, nullptr, false, nullptr);
    ClientRun run = Drive(f);
    EXPECT_NE(run.handshake, QEN_HS_DONE);
    EXPECT_EQ(run.output, "");
}

TEST_F(Sessions, SecondSessionIsRefusedWhileOneIsOpen)
{
    std::atomic<bool> release{false};
    auto first = std::async(std::launch::async, Client, m_port, std::vector<std::string>{m_password},
                            std::vector<std::string>{"cfgmod echo first", "quit"}, &release, false, nullptr);
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!corvel::ConsoleSessionOpen() && std::chrono::steady_clock::now() < end)
        corvel::LoopRunOnce(10);
    ASSERT_TRUE(corvel::ConsoleSessionOpen());
    auto second = std::async(std::launch::async, Client, m_port, std::vector<std::string>{m_password},
                             std::vector<std::string>{}, nullptr, false, nullptr);
    ClientRun refused = Drive(second);
    EXPECT_EQ(refused.handshake, QEN_HS_REFUSED);
    EXPECT_EQ(refused.reason, QEN_REFUSE_IN_USE);
    release = true;
    ClientRun run = Drive(first);
    EXPECT_EQ(run.handshake, QEN_HS_DONE);
    EXPECT_NE(run.output.find("echo: first"), std::string::npos);
}

// A script's next client knocks before the loop has seen the last one go:
// the knock finds the ended session and releases it instead of refusing.
TEST_F(Sessions, AClientThatHasGoneDoesNotHoldOffTheNext)
{
    Gate first;
    first.holdEnd = true;
    auto a = std::async(std::launch::async, Client, m_port, std::vector<std::string>{m_password},
                        std::vector<std::string>{"cfgmod echo first"}, nullptr, false, &first);
    ASSERT_TRUE(DriveUntil(first.atEnd));
    // the first client closes while the loop stands still; the next knocks
    first.go = true;
    ClientRun ran = a.get();
    EXPECT_NE(ran.output.find("echo: first"), std::string::npos) << ran.output;
    ASSERT_TRUE(corvel::ConsoleSessionOpen());
    Gate second;
    auto b = std::async(std::launch::async, Client, m_port, std::vector<std::string>{m_password},
                        std::vector<std::string>{"cfgmod echo second"}, nullptr, false, &second);
    ASSERT_TRUE(kxtest::Eventually(second.knocked, 10000));
    ClientRun run = Drive(b);
    EXPECT_EQ(run.handshake, QEN_HS_DONE) << QenRefusalText(run.reason);
    EXPECT_NE(run.output.find("echo: second"), std::string::npos) << run.output;
}

// A session the agent ends ("quit") is free before its client has read
// the end: the next client gets a session while the first still holds on.
TEST_F(Sessions, ASessionTheAgentEndedIsFreeBeforeItsClientGoes)
{
    Gate first;
    first.holdEnd = true;
    auto a = std::async(std::launch::async, Client, m_port, std::vector<std::string>{m_password},
                        std::vector<std::string>{"quit"}, nullptr, false, &first);
    ASSERT_TRUE(DriveUntil(first.atEnd));
    auto b = std::async(std::launch::async, Client, m_port, std::vector<std::string>{m_password},
                        std::vector<std::string>{"cfgmod echo second"}, nullptr, false, nullptr);
    ClientRun run = Drive(b);
    EXPECT_EQ(run.handshake, QEN_HS_DONE) << QenRefusalText(run.reason);
    EXPECT_NE(run.output.find("echo: second"), std::string::npos) << run.output;
    first.go = true;
    EXPECT_EQ(Drive(a).marks, "C!");
}

// An ended session whose client neither reads the end nor closes is
// closed after the short closing wait, with no other connection to keep
// the console's timer going.
TEST_F(Sessions, AnEndedSessionWhoseClientHoldsOnIsClosedAfterAWait)
{
    Gate first;
    first.holdEnd = true;
    auto a = std::async(std::launch::async, Client, m_port, std::vector<std::string>{m_password},
                        std::vector<std::string>{"quit"}, nullptr, false, &first);
    ASSERT_TRUE(DriveUntil(first.atEnd));
    ASSERT_NE(first.agentPort.load(), 0);
    EXPECT_TRUE(SocketOnPort(first.agentPort));
    // well before the client itself gives up holding on (10 s)
    EXPECT_TRUE(enginetest::RunLoopUntil([&] { return !SocketOnPort(first.agentPort); }, 6000));
    first.go = true;
    EXPECT_EQ(Drive(a).marks, "C!");
}

TEST_F(Sessions, SilentConnectionIsDroppedAndFreesTheSlot)
{
    auto silent = std::async(std::launch::async, Client, m_port, std::vector<std::string>{},
                             std::vector<std::string>{}, nullptr, true, nullptr);
    ClientRun dropped = Drive(silent);
    EXPECT_TRUE(dropped.closedByAgent);
    auto f = std::async(std::launch::async, Client, m_port, std::vector<std::string>{m_password},
                        std::vector<std::string>{"cfgmod echo after"}, nullptr, false, nullptr);
    ClientRun run = Drive(f);
    EXPECT_EQ(run.handshake, QEN_HS_DONE);
    EXPECT_NE(run.output.find("echo: after"), std::string::npos);
}

}  // namespace

namespace {

TEST_F(Sessions, EmptyLinesDoNotHoldBackTheNextCommand)
{
    auto f = std::async(std::launch::async, Client, m_port, std::vector<std::string>{m_password},
                        std::vector<std::string>{"\n\ncfgmod echo burst", "quit"}, nullptr, false, nullptr);
    ClientRun run = Drive(f);
    ASSERT_EQ(run.handshake, QEN_HS_DONE);
    EXPECT_NE(run.output.find("echo: burst"), std::string::npos) << run.output;
    EXPECT_EQ(run.marks, "CC!");
}

}  // namespace
