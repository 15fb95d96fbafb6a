// The probe pool on loopback (descriptors above FD_SETSIZE, the bound on
// probes at once), and the parsing of ICMP packets from the network.
#include "probe.h"

#include <gtest/gtest.h>

#include "kx_listen.h"
#include "kx_range.h"
#include "kx_skip.h"
#include "kx_wait.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <linux/capability.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace availability;

namespace {

uint32_t Loopback()
{
    return htonl(INADDR_LOOPBACK);
}

// A port nobody listens on: bound, then closed.
uint16_t ClosedPort()
{
    uint16_t port = 0;
    int fd = kxtest::ListenLoopback(&port, 1);
    close(fd);
    return port;
}

struct Collector {
    std::mutex m;
    std::condition_variable cv;
    std::vector<ProbeResult> results;
    std::atomic<int> count{0};
    std::atomic<int> started{0};
    static void Started(void* user, CThreadParams*) { static_cast<Collector*>(user)->started++; }
    static void Cb(const ProbeResult& r, void* user, CThreadParams*)
    {
        auto* c = static_cast<Collector*>(user);
        std::lock_guard<std::mutex> g(c->m);
        c->results.push_back(r);
        c->count++;
        c->cv.notify_all();
    }
    // Waits until n results have come or ms milliseconds have passed.
    bool WaitFor(int n, int ms)
    {
        std::unique_lock<std::mutex> g(m);
        return cv.wait_for(g, std::chrono::milliseconds(ms), [&] { return count.load() >= n; });
    }
};

bool RawSocketAllowed()
{
    int fd = socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
    if (fd < 0)
        return false;
    close(fd);
    return true;
}

// An IPv4 packet: outer header, ICMP header, optional quoted packet.
std::vector<unsigned char> Packet(int type, int code, int ihl, const std::vector<unsigned char>& payload)
{
    std::vector<unsigned char> p((size_t)ihl * 4 + 8, 0);
    p[0] = (unsigned char)(0x40 | ihl);
    p[9] = IPPROTO_ICMP;
    p[12] = 10, p[13] = 1, p[14] = 2, p[15] = 3;
    p[(size_t)ihl * 4] = (unsigned char)type;
    p[(size_t)ihl * 4 + 1] = (unsigned char)code;
    p[(size_t)ihl * 4 + 4] = 0x12, p[(size_t)ihl * 4 + 5] = 0x34;
    p[(size_t)ihl * 4 + 6] = 0x00, p[(size_t)ihl * 4 + 7] = 0x07;
    p.insert(p.end(), payload.begin(), payload.end());
    return p;
}

// A quoted TCP header from port 40000 to 80 of 127.0.0.1.
std::vector<unsigned char> QuotedTcp(int ihl, size_t keep)
{
    std::vector<unsigned char> q((size_t)ihl * 4 + 8, 0);
    q[0] = (unsigned char)(0x40 | ihl);
    q[9] = IPPROTO_TCP;
    q[16] = 127, q[19] = 1;
    q[(size_t)ihl * 4] = 40000 >> 8, q[(size_t)ihl * 4 + 1] = 40000 & 0xff;
    q[(size_t)ihl * 4 + 3] = 80;
    q.resize(std::min(keep, q.size()));
    return q;
}

}  // namespace

TEST(AvailabilityParse, PacketsOfEveryShape)
{
    struct Case {
        const char* name;
        std::vector<unsigned char> pkt;
        bool ok;
        bool quoted;
    };
    std::vector<unsigned char> notIcmp = Packet(0, 0, 5, {});
    notIcmp[9] = IPPROTO_UDP;
    std::vector<unsigned char> ipv6 = Packet(0, 0, 5, {});
    ipv6[0] = 0x65;
    const std::vector<Case> cases = {
        {"echo reply", Packet(0, 0, 5, {}), true, false},
        {"echo reply with IP options", Packet(0, 0, 15, {}), true, false},
        {"unreachable quoting TCP", Packet(3, 3, 5, QuotedTcp(5, 28)), true, true},
        {"time exceeded quoting TCP with options", Packet(11, 0, 6, QuotedTcp(15, 68)), true, true},
        {"unreachable with the quoted header cut", Packet(3, 3, 5, QuotedTcp(5, 24)), true, false},
        {"unreachable whose quoted IHL overruns", Packet(3, 3, 5, QuotedTcp(15, 40)), true, false},
        {"unreachable with nothing quoted", Packet(3, 1, 5, {}), true, false},
        {"not ICMP", notIcmp, false, false},
        {"not IPv4", ipv6, false, false},
        {"IHL below 5", [] { auto p = Packet(0, 0, 5, {}); p[0] = 0x44; return p; }(), false, false},
        {"IHL past the end", [] { auto p = Packet(0, 0, 5, {}); p[0] = 0x4f; return p; }(), false, false},
        {"ICMP header cut", [] { auto p = Packet(0, 0, 5, {}); p.resize(24); return p; }(), false, false},
        {"empty", {}, false, false},
    };
    for (const Case& c : cases) {
        IcmpMessage m;
        EXPECT_EQ(ParseIcmp(c.pkt.data(), c.pkt.size(), &m), c.ok) << c.name;
        if (c.ok) {
            EXPECT_EQ(m.quoted, c.quoted) << c.name;
            EXPECT_EQ(m.source, htonl(0x0a010203)) << c.name;
        }
        if (c.quoted) {
            EXPECT_EQ(m.quotedProto, IPPROTO_TCP) << c.name;
            EXPECT_EQ(m.quotedWord0, 40000) << c.name;
            EXPECT_EQ(m.quotedWord2, 80) << c.name;
            EXPECT_EQ(m.quotedDest, Loopback()) << c.name;
        }
    }
    IcmpMessage m;
    auto echo = Packet(0, 0, 5, {});
    ASSERT_TRUE(ParseIcmp(echo.data(), echo.size(), &m));
    EXPECT_EQ(m.echoId, 0x1234);
    EXPECT_EQ(m.echoSeq, 7);
}

TEST(AvailabilityParse, ChecksumAndIdentifiers)
{
    // RFC 1071's example words sum to ddf2; the checksum is its complement
    const unsigned char data[] = {0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7};
    uint16_t sum = Checksum(data, sizeof data);
    EXPECT_EQ(ntohs(sum), (uint16_t)~0xddf2);
    // a packet with its checksum in place sums to zero
    unsigned char pkt[60] = {8};
    pkt[5] = 9;
    sum = Checksum(pkt, sizeof pkt);
    std::memcpy(pkt + 2, &sum, 2);
    EXPECT_EQ(Checksum(pkt, sizeof pkt), 0);
    uint16_t a = NextEchoId(), b = NextEchoId();
    EXPECT_NE(a, b);
}

// Each test runs a pool of its own, stopped at the end.
class AvailabilityProbe : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(StartProbePool(4)); }
    void TearDown() override
    {
        StopProbePool();
        EXPECT_EQ(ThreadCounter().GetVal(), 0u);
    }
};

TEST_F(AvailabilityProbe, ConnectsToOpenAndFailsOnClosedPort)
{
    uint16_t open = 0;
    int fd = kxtest::ListenLoopback(&open, 8);
    const uint16_t closed = ClosedPort();
    Collector c;
    ASSERT_TRUE(StartTCPAppAvail(Loopback(), open, 2000, Collector::Cb, &c));
    ASSERT_TRUE(StartTCPAppAvail(Loopback(), closed, 2000, Collector::Cb, &c));
    ASSERT_TRUE(kxtest::Eventually([&] { return c.count.load() == 2; }, 5000));
    WaitForProbes();
    int passed = 0, refused = 0;
    for (const ProbeResult& r : c.results) {
        if (r.type == kReplyConnected) {
            ++passed;
            EXPECT_EQ(r.responder, Loopback());
            EXPECT_GE(r.responseMs, 0);
        } else {
            ++refused;
            EXPECT_EQ(r.responseMs, -1);
        }
    }
    EXPECT_EQ(passed, 1);
    EXPECT_EQ(refused, 1);
    EXPECT_EQ(ThreadCounter().GetVal(), 0u);
    close(fd);
}

TEST_F(AvailabilityProbe, EchoToLoopback)
{
    KX_REQUIRE(RawSocketAllowed(), "a raw socket (root or CAP_NET_RAW)");
    Collector c;
    // several at once: each takes only its own reply
    for (int i = 0; i < 4; ++i)
        ASSERT_TRUE(StartICMPAppAvail(Loopback(), 2000, Collector::Cb, &c));
    ASSERT_TRUE(kxtest::Eventually([&] { return c.count.load() == 4; }, 5000));
    WaitForProbes();
    for (const ProbeResult& r : c.results) {
        EXPECT_EQ(r.type, kReplyEcho);
        EXPECT_EQ(r.responder, Loopback());
        EXPECT_GE(r.responseMs, 0);
        EXPECT_FALSE(r.noRawSocket);
    }
}

TEST_F(AvailabilityProbe, GivenUpProbeEndsPromptlyAndDeliversNothing)
{
    kxtest::HangingListener listener;
    ASSERT_TRUE(listener.full);
    Collector c;
    ParamsPtr rec = StartTCPAppAvail(Loopback(), listener.port, 15000, Collector::Cb, &c);
    ASSERT_TRUE(rec);
    ASSERT_TRUE(kxtest::Eventually([&] { return !Waiting(rec); }, 5000));
    ASSERT_EQ(c.count.load(), 0) << "the connect did not hang";
    EXPECT_TRUE(TerminateThread(rec));
    auto t0 = std::chrono::steady_clock::now();
    WaitForProbes();
    EXPECT_LT(kxtest::MsSince(t0), 1500);
    EXPECT_EQ(c.count.load(), 0);
    EXPECT_EQ(ThreadCounter().GetVal(), 0u);
    EXPECT_FALSE(TerminateThread(rec));
}

// A connect waits up to its own limit, not the row's time-out: a listener
// that takes the connection only after the time-out still passes the test.
TEST_F(AvailabilityProbe, SlowConnectIsNotCutAtTheTimeOut)
{
    kxtest::HangingListener listener;
    ASSERT_TRUE(listener.full);
    constexpr int64_t kTimeoutMs = 200;
    Collector c;
    auto t0 = std::chrono::steady_clock::now();
    ParamsPtr rec = StartTCPAppAvail(Loopback(), listener.port, kTimeoutMs, Collector::Cb, &c);
    ASSERT_TRUE(rec);
    // well past the time-out, the probe still waits
    c.WaitFor(1, int(kTimeoutMs + 400 - kxtest::MsSince(t0)));
    EXPECT_EQ(c.count.load(), 0) << "the connect was cut at the time-out";
    // the listener accepts again; the retransmitted SYN gets through
    std::atomic<bool> stop{false};
    std::thread acceptor([&] {
        while (!stop.load()) {
            int s = accept(listener.fd, nullptr, nullptr);
            if (s < 0)
                break;
            close(s);
        }
    });
    EXPECT_TRUE(kxtest::Eventually([&] { return c.count.load() == 1; }, 15000));
    stop = true;
    shutdown(listener.fd, SHUT_RDWR);
    acceptor.join();
    WaitForProbes();
    ASSERT_EQ(c.results.size(), 1u);
    EXPECT_EQ(c.results[0].type, kReplyConnected);
    EXPECT_GE(c.results[0].responseMs, kTimeoutMs);
    EXPECT_FALSE(TerminateThread(rec));
}

TEST_F(AvailabilityProbe, CounterWaitsForZero)
{
    CAtomicCounterAV counter;
    counter.inc();
    counter.inc();
    std::thread t([&] {
        counter.dec();
        counter.dec();
    });
    counter.WaitForVal(0);
    EXPECT_EQ(counter.GetVal(), 0u);
    t.join();
}

// In a network namespace of its own: a dropped SYN leaves the connect
// waiting past the time-out until the row gives it up; a rejected one
// brings an ICMP port-unreachable that quotes the probe's own SYN and ends
// the probe at once.
TEST_F(AvailabilityProbe, DroppedAndRejectedConnectsInANamespace)
{
    KX_REQUIRE(system("command -v nft >/dev/null 2>&1") == 0, "nft (scripts/install-deps.sh --tests installs nftables)");
    bool unshared = false;
    std::string setup;
    std::vector<ProbeResult> results(2);
    int64_t rejectMs = -1;
    int droppedEarly = -1, droppedLate = -1;
    // The namespace belongs to this thread, the workers it starts and the
    // commands it runs; the rest of the process stays where it was.
    StopProbePool();
    std::thread t([&] {
        if (unshare(CLONE_NEWNET) != 0)
            return;
        unshared = true;
        if (!StartProbePool(2)) {
            setup = "no probe worker";
            return;
        }
        const char* cmd =
            "ip link set lo up && nft add table inet avt && "
            "nft 'add chain inet avt in { type filter hook input priority 0; }' && "
            "nft add rule inet avt in tcp dport 7001 drop && "
            "nft add rule inet avt in tcp dport 7002 reject with icmp type port-unreachable";
        if (system(cmd) != 0) {
            setup = "nft rules refused";
            return;
        }
        for (int i = 0; i < 2; ++i) {
            Collector c;
            auto t0 = std::chrono::steady_clock::now();
            ParamsPtr rec = StartTCPAppAvail(Loopback(), (uint16_t)(7001 + i), 500, Collector::Cb, &c);
            if (!rec) {
                setup = "not queued";
                return;
            }
            if (i == 0) {
                c.WaitFor(1, int(1500 - kxtest::MsSince(t0)));
                droppedEarly = c.count.load();
                TerminateThread(rec);
                WaitForProbes();
                droppedLate = c.count.load();
                continue;
            }
            kxtest::Eventually([&] { return c.count.load() == 1; }, 5000);
            WaitForProbes();
            if (i == 1)
                rejectMs = kxtest::MsSince(t0);
            if (!c.results.empty())
                results[i] = c.results[0];
        }
        StopProbePool();
    });
    t.join();
    KX_REQUIRE(unshared, "a network namespace of its own (root)");
    ASSERT_TRUE(setup.empty()) << setup;
    // dropped: still waiting well past the time-out; given up, it delivers nothing
    EXPECT_EQ(droppedEarly, 0);
    EXPECT_EQ(droppedLate, 0);
    // rejected: the unreachable error matched to the probe, from 127.0.0.1
    EXPECT_EQ(results[1].type, kReplyUnreachable);
    EXPECT_EQ(results[1].code, 3);
    EXPECT_EQ(results[1].responder, Loopback());
    EXPECT_GE(results[1].responseMs, 0);
    EXPECT_LT(rejectMs, 1000);
}

// Without the privilege to open a raw socket an echo probe fails and says
// why; a connect probe still works on its TCP socket alone. Capabilities
// belong to a thread, so only this test's thread and the workers it starts
// lose it.
TEST_F(AvailabilityProbe, WithoutRawSocketEchoFailsAndConnectWorks)
{
    KX_REQUIRE(RawSocketAllowed(), "a raw socket to begin with (root or CAP_NET_RAW)");
    uint16_t open = 0;
    int fd = kxtest::ListenLoopback(&open, 8);
    bool dropped = false;
    Collector echo, tcp;
    StopProbePool();
    std::thread t([&] {
        __user_cap_header_struct h{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct d[2] = {};
        if (syscall(SYS_capget, &h, d) != 0)
            return;
        d[CAP_NET_RAW / 32].effective &= ~(1u << (CAP_NET_RAW % 32));
        d[CAP_NET_RAW / 32].permitted &= ~(1u << (CAP_NET_RAW % 32));
        if (syscall(SYS_capset, &h, d) != 0 || RawSocketAllowed())
            return;
        dropped = true;
        if (!StartProbePool(2))
            return;
        StartICMPAppAvail(Loopback(), 1000, Collector::Cb, &echo);
        StartTCPAppAvail(Loopback(), open, 1000, Collector::Cb, &tcp);
    });
    t.join();
    KX_REQUIRE(dropped, "dropping CAP_NET_RAW from one thread (root)");
    ASSERT_TRUE(kxtest::Eventually([&] { return echo.count.load() == 1 && tcp.count.load() == 1; }, 5000));
    WaitForProbes();
    EXPECT_TRUE(echo.results[0].noRawSocket);
    EXPECT_EQ(echo.results[0].responseMs, -1);
    EXPECT_EQ(echo.results[0].type, kReplyNone);
    EXPECT_EQ(tcp.results[0].type, kReplyConnected);
    close(fd);
}

// Probe descriptors above FD_SETSIZE: an fd_set cannot hold them, poll can.
TEST_F(AvailabilityProbe, DescriptorsAboveFdSetSize)
{
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
    const rlim_t want = FD_SETSIZE + 256;
    rlimit raised = old;
    raised.rlim_cur = std::max(old.rlim_cur, want);
    raised.rlim_max = std::max(old.rlim_max, want);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &raised), 0) << "raising the descriptor limit to " << want;
    std::vector<int> filler;
    for (int fd = 0; fd <= FD_SETSIZE + 16;) {
        fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        filler.push_back(fd);
    }
    // the pool's own descriptor and every socket from here on lie above
    StopProbePool();
    ASSERT_TRUE(StartProbePool(4));
    uint16_t open = 0;
    int lfd = kxtest::ListenLoopback(&open, 8);
    ASSERT_GT(lfd, FD_SETSIZE);
    kxtest::HangingListener hang;
    ASSERT_TRUE(hang.full);

    Collector pass, given;
    int wanted = 1;
    ASSERT_TRUE(StartTCPAppAvail(Loopback(), open, 2000, Collector::Cb, &pass));
    if (RawSocketAllowed()) {
        ASSERT_TRUE(StartICMPAppAvail(Loopback(), 2000, Collector::Cb, &pass));
        ++wanted;
    }
    ParamsPtr hung = StartTCPAppAvail(Loopback(), hang.port, 15000, Collector::Cb, &given, Collector::Started);
    ASSERT_TRUE(kxtest::Eventually([&] { return pass.count.load() == wanted && given.started.load() == 1; }, 5000));
    for (const ProbeResult& r : pass.results) {
        EXPECT_TRUE(r.type == kReplyConnected || r.type == kReplyEcho) << r.type;
        EXPECT_EQ(r.responder, Loopback());
    }
    // the hanging connect waits on its high descriptor and ends when given up
    EXPECT_EQ(given.count.load(), 0);
    EXPECT_TRUE(TerminateThread(hung));
    auto t0 = std::chrono::steady_clock::now();
    WaitForProbes();
    EXPECT_LT(kxtest::MsSince(t0), 1500);
    EXPECT_EQ(given.count.load(), 0);

    StopProbePool();
    close(lfd);
    for (int fd : filler)
        close(fd);
    setrlimit(RLIMIT_NOFILE, &old);
}

// The pool runs no more probes at once than it has workers, counted as the
// kernel sees them (connects in SYN_SENT to a listener that never accepts);
// the others wait in order and run once a worker is free.
TEST_F(AvailabilityProbe, ProbesAtOnceStayWithinThePool)
{
    constexpr int kWorkers = 3, kProbes = 9;
    StopProbePool();
    ASSERT_TRUE(StartProbePool(kWorkers));
    kxtest::HangingListener hang;
    ASSERT_TRUE(hang.full);
    const int before = kxtest::SynSentTo(hang.port);
    // the most connections and running probes seen at once while the probes run
    kxtest::RangeSampler<2> seen([&] {
        return kxtest::RangeSampler<2>::Reading{kxtest::SynSentTo(hang.port) - before,
                                                (long long)ThreadCounter().GetVal()};
    });
    Collector c;
    std::vector<ParamsPtr> recs;
    for (int i = 0; i < kProbes; ++i) {
        recs.push_back(StartTCPAppAvail(Loopback(), hang.port, 15000, Collector::Cb, &c, Collector::Started));
        ASSERT_TRUE(recs.back());
    }
    ASSERT_TRUE(kxtest::Eventually([&] { return c.started.load() == kWorkers; }, 5000));
    EXPECT_TRUE(kxtest::Eventually([&] { return kxtest::SynSentTo(hang.port) - before == kWorkers; }, 5000));
    // the sampler has seen the pool full too, so its most stands for the whole run
    EXPECT_TRUE(kxtest::Eventually([&] { return seen.HiSoFar(0) == kWorkers; }, 5000));
    for (int i = 0; i < kProbes; ++i)
        EXPECT_EQ(Waiting(recs[i]), i >= kWorkers) << i;
    // the first three given up: the next three in the queue take their place
    for (int i = 0; i < kWorkers; ++i)
        EXPECT_TRUE(TerminateThread(recs[i]));
    ASSERT_TRUE(kxtest::Eventually([&] { return c.started.load() == 2 * kWorkers; }, 5000));
    for (int i = kWorkers; i < kProbes; ++i)
        EXPECT_EQ(Waiting(recs[i]), i >= 2 * kWorkers) << i;
    // the waiting ones first, so that no freed worker takes one of them
    for (int i = kProbes - 1; i >= kWorkers; --i)
        EXPECT_EQ(TerminateThread(recs[i]), i < 2 * kWorkers) << i;
    WaitForProbes();
    seen.Stop();
    EXPECT_EQ(seen.hi(0), kWorkers);
    EXPECT_LE(seen.hi(1), kWorkers);
    EXPECT_EQ(c.started.load(), 2 * kWorkers);
    EXPECT_EQ(c.count.load(), 0);
}
