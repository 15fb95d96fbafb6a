// The core thread's main loop: poll over a wake-up eventfd and the
// registered descriptors, bounded by the timer heap; every callback runs with
// the recursive dispatch lock held.
#include "agent/engine.h"
#include "host/capture.h"

#include <kx/kx.h>

#include <poll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <thread>

namespace corvel {
namespace {

// Runs the agent's event loop: each pass works out how long it may sleep, polls, then runs the
// wake hook, posted functions, due timers, ready descriptor handlers and a capture turn. Other
// threads hand in work through a mutex-guarded queue, or change the descriptor map under the
// dispatch lock, and write the eventfd so a sleeping poll notices. Stopping is a flag plus a wake,
// tested between passes. A location text is updated along the way and can be read without the
// dispatch lock.
struct FdEntry {
    short events;
    std::shared_ptr<FdHandler> handler;
};

std::atomic<int> g_wakeFd{-1};
std::atomic<bool> g_stop{false};
std::atomic<std::thread::id> g_coreThread{};
std::map<int, FdEntry> g_fds;                       // under the dispatch lock
std::mutex g_postMutex;
std::vector<std::function<void()>> g_posted;        // under g_postMutex
std::atomic<bool> g_havePosted{false};
std::function<void()> g_wakeHook;                   // set before the loop runs

// Holds the caller's pointer, not a copy, so the text passed as what must stay valid; string
// literals do.
std::atomic<const char*> g_where{"not started"};
std::mutex g_whereMutex;
char g_whereDetail[160];                            // under g_whereMutex
std::atomic<bool> g_haveDetail{false};

uint64_t MonotonicMs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000u + uint64_t(ts.tv_nsec) / 1000000u;
}

const uint64_t g_startMs = MonotonicMs();

int WakeFd()
{
    int fd = g_wakeFd.load();
    if (fd >= 0)
        return fd;
    int created = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (created < 0)
        return -1;
    // Two threads may both create an eventfd; the one whose exchange fails closes its own and
    // returns the winner's, which the exchange left in expected.
    int expected = -1;
    if (!g_wakeFd.compare_exchange_strong(expected, created)) {
        close(created);
        return expected;
    }
    return created;
}

void DrainWake(int fd)
{
    uint64_t value;
    // One read takes the whole counter and resets it to 0; the next fails with EAGAIN because the
    // descriptor is non-blocking, which ends the loop.
    while (read(fd, &value, sizeof value) > 0) {
    }
}

void RunPosted()
{
    if (!g_havePosted.load())
        return;
    // The queue is swapped out and run after g_postMutex is released, so a function may call
    // LoopPost itself. What it posts waits for the next RunPosted, and g_havePosted keeps the
    // following poll from sleeping.
    std::vector<std::function<void()>> todo;
    {
        std::lock_guard<std::mutex> g(g_postMutex);
        todo.swap(g_posted);
        g_havePosted = false;
    }
    for (auto& fn : todo)
        fn();
}

// Created when the library loads, so signal handlers installed before the
// loop starts can already wake it.
struct WakeInit {
    WakeInit() { WakeFd(); }
} g_wakeInit;

}  // namespace

std::recursive_mutex& DispatchMutex()
{
    static std::recursive_mutex m;
    return m;
}

bool OnCoreThread()
{
    return g_coreThread.load() == std::this_thread::get_id();
}

bool LoopAddFd(int fd, short events, FdHandler handler)
{
    if (fd < 0 || !handler)
        return false;
    DispatchGuard g(DispatchMutex());
    g_fds[fd] = FdEntry{events, std::make_shared<FdHandler>(std::move(handler))};
    // A poll already sleeping works from an older list, so it is woken to rebuild it; on the core
    // thread the next pass does that anyway.
    if (!OnCoreThread())
        LoopWake();
    return true;
}

void LoopRemoveFd(int fd)
{
    DispatchGuard g(DispatchMutex());
    g_fds.erase(fd);
}

void LoopPost(std::function<void()> fn)
{
    {
        std::lock_guard<std::mutex> g(g_postMutex);
        g_posted.push_back(std::move(fn));
        g_havePosted = true;
    }
    LoopWake();
}

void LoopWake()
{
    int fd = g_wakeFd.load();
    if (fd >= 0) {
        uint64_t one = 1;
        ssize_t rc = write(fd, &one, sizeof one);
        (void)rc;   // a full counter already means "awake"
    }
}

void LoopRequestStop()
{
    g_stop.store(true);
    LoopWake();
}

bool LoopStopRequested()
{
    return g_stop.load();
}

void LoopResetStop()
{
    g_stop.store(false);
}

void LoopSetWakeHook(std::function<void()> hook)
{
    g_wakeHook = std::move(hook);
}

int LoopRunOnce(int maxWaitMs)
{
    g_coreThread = std::this_thread::get_id();
    int wakeFd = WakeFd();

    std::vector<pollfd> pfds;
    // -1 means no limit. With maxWaitMs -1, a timer due in 250 ms and a capture due in 40, timeout
    // goes -1, 250, 40.
    int timeout = maxWaitMs;
    {
        DispatchGuard g(DispatchMutex());
        int due = TimersNextDueMs();
        if (due >= 0 && (timeout < 0 || due < timeout))
            timeout = due;
        due = CaptureNextDueMs();
        if (due >= 0 && (timeout < 0 || due < timeout))
            timeout = due;
        pfds.reserve(g_fds.size() + 1);
        for (auto& [fd, e] : g_fds)
            pfds.push_back(pollfd{fd, e.events, 0});
    }
    // A function posted after this test still ends the poll, because LoopPost sets the flag first
    // and writes the eventfd afterwards.
    if (g_havePosted.load())
        timeout = 0;
    // Kept last, since the wake test below looks at pfds.back().
    if (wakeFd >= 0)
        pfds.push_back(pollfd{wakeFd, POLLIN, 0});

    SetLocation("main loop: waiting", nullptr);
    int n = poll(pfds.data(), pfds.size(), timeout);
    if (n < 0 && errno != EINTR)
        n = 0;
    int handled = 0;

    if (wakeFd >= 0 && n > 0 && (pfds.back().revents & POLLIN)) {
        DrainWake(wakeFd);
        // Called without the dispatch lock; a hook that touches engine state must take it.
        if (g_wakeHook)
            g_wakeHook();
        ++handled;
    }

    DispatchGuard g(DispatchMutex());
    RunPosted();
    SetLocation("main loop: timers", nullptr);
    handled += TimersRunDue();
    if (n > 0) {
        for (auto& p : pfds) {
            if (p.fd == wakeFd || p.revents == 0)
                continue;
            auto it = g_fds.find(p.fd);
            if (it == g_fds.end())
                continue;   // removed by an earlier handler of this pass
            auto handler = it->second.handler;   // survives its own removal
            (*handler)(p.fd, p.revents);
            ++handled;
        }
    }
    RunPosted();
    // capture sources are read a budget at a time, so requests keep flowing
    CaptureTurn();
    SetLocation("main loop", nullptr);
    return handled;
}

void LoopRun(void (*idle)())
{
    while (!g_stop.load()) {
        LoopRunOnce(-1);
        if (idle)
            idle();
    }
}

void SetLocation(const char* what, const char* detail)
{
    if (detail) {
        std::lock_guard<std::mutex> g(g_whereMutex);
        snprintf(g_whereDetail, sizeof g_whereDetail, "%s", detail);
        g_haveDetail = true;
        g_where.store(what);
    } else {
        if (g_haveDetail.load()) {
            std::lock_guard<std::mutex> g(g_whereMutex);
            g_whereDetail[0] = 0;
            g_haveDetail = false;
        }
        g_where.store(what);
    }
}

std::string GetLocation()
{
    std::lock_guard<std::mutex> g(g_whereMutex);
    std::string s = g_where.load();
    if (g_whereDetail[0]) {
        s += " (";
        s += g_whereDetail;
        s += ")";
    }
    return s;
}

}  // namespace corvel

extern "C" uint32_t KXGetSysUpTime(void)
{
    // Hundredths of a second, as in SNMP's TimeTicks: 12345 ms gives 1234. The 32-bit value wraps
    // to 0 after about 497 days.
    return uint32_t((corvel::MonotonicMs() - corvel::g_startMs) / 10u);
}
