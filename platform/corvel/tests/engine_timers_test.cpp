// Timers on the core loop: periods, ending by -1, removal inside the own
// callback and from another thread, wake-up of a sleeping loop.
#include "engine_test_util.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace enginetest;

namespace {

struct Counter {
    std::atomic<int> runs{0};
    int stopAfter = 0;
    uint32_t id = 0;
    bool removeSelf = false;
    std::atomic<bool> inside{false};
    int sleepMs = 0;
};

int Tick(uint32_t id, uint32_t, void* user)
{
    auto* c = static_cast<Counter*>(user);
    c->inside = true;
    if (c->sleepMs)
        std::this_thread::sleep_for(std::chrono::milliseconds(c->sleepMs));
    int n = ++c->runs;
    c->inside = false;
    if (c->removeSelf) {
        KXTimerRemove(id);
        return 0;
    }
    return (c->stopAfter && n >= c->stopAfter) ? -1 : 0;
}

void Spin(int ms)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end)
        corvel::LoopRunOnce(2);
}

TEST(Timers, PeriodicTimerRunsUntilItAnswersMinusOne)
{
    Counter c;
    c.stopAfter = 3;
    uint32_t id = KXTimerAdd(Tick, 1, &c);
    ASSERT_NE(id, 0u);
    EXPECT_TRUE(RunLoopUntil([&] { return c.runs == 3; }, 2000));
    Spin(60);
    EXPECT_EQ(c.runs, 3);
    KXTimerRemove(id);   // already gone: harmless
}

TEST(Timers, RemovalInsideItsOwnCallback)
{
    Counter c;
    c.removeSelf = true;
    c.id = KXTimerAdd(Tick, 1, &c);
    ASSERT_NE(c.id, 0u);
    EXPECT_TRUE(RunLoopUntil([&] { return c.runs == 1; }, 2000));
    Spin(60);
    EXPECT_EQ(c.runs, 1);
}

TEST(Timers, PeriodIsHonoured)
{
    Counter c;
    uint32_t id = KXTimerAdd(Tick, 10, &c);   // 100 ms
    Spin(250);
    KXTimerRemove(id);
    EXPECT_GE(c.runs, 1);
    EXPECT_LE(c.runs, 3);
    EXPECT_EQ(KXTimerAdd(nullptr, 1, nullptr), 0u);
}

TEST(Timers, UptimeCountsHundredths)
{
    uint32_t a = KXGetSysUpTime();
    std::this_thread::sleep_for(std::chrono::milliseconds(120));
    uint32_t b = KXGetSysUpTime();
    EXPECT_GE(b - a, 11u);
    EXPECT_LE(b - a, 30u);
}

// The core loop on a thread of its own, as in the agent.
class CoreThread {
public:
    CoreThread()
        : m_thread([this] {
              while (!m_stop)
                  corvel::LoopRunOnce(-1);
          })
    {
    }
    ~CoreThread()
    {
        m_stop = true;
        corvel::LoopWake();
        m_thread.join();
    }

private:
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

TEST(TimersThreaded, RemovalFromAnotherThreadIsFinal)
{
    CoreThread core;
    Counter c;
    c.sleepMs = 3;
    uint32_t id = KXTimerAdd(Tick, 1, &c);
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (c.runs < 3 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_GE(c.runs, 3);
    KXTimerRemove(id);
    EXPECT_FALSE(c.inside);   // not running once removal returned
    int after = c.runs;
    std::this_thread::sleep_for(std::chrono::milliseconds(80));
    EXPECT_EQ(c.runs, after);
}

TEST(TimersThreaded, TimerAddedFromAnotherThreadWakesTheLoop)
{
    CoreThread core;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));   // the loop is asleep
    Counter c;
    c.stopAfter = 1;
    auto start = std::chrono::steady_clock::now();
    KXTimerAdd(Tick, 1, &c);
    while (c.runs < 1 && std::chrono::steady_clock::now() - start < std::chrono::seconds(3))
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(c.runs, 1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
}

}  // namespace
