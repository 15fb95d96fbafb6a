// Timers on the core loop: periods, ending by -1, removal inside the own
// callback and from another thread, wake-up of a sleeping loop.
#include "engine_test_util.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace enginetest;

namespace {

// State shared between a test and Tick through the timer's user pointer. runs and inside are
// atomic because in the threaded tests the core thread writes them while the test thread reads
// them; the plain fields that Tick reads are set before KXTimerAdd.
struct Counter {
    std::atomic<int> runs{0};
    int stopAfter = 0;
    uint32_t id = 0;
    bool removeSelf = false;
    std::atomic<bool> inside{false};
    int sleepMs = 0;
};

// The answer decides the timer's future: 0 keeps it, -1 ends it. With stopAfter 3, runs 1 and 2
// answer 0 and run 3 answers -1; stopAfter 0 sets no limit.
int Tick(uint32_t id, uint32_t, void* user)
{
    auto* c = static_cast<Counter*>(user);
    c->inside = true;
    if (c->sleepMs)
        std::this_thread::sleep_for(std::chrono::milliseconds(c->sleepMs));
    int n = ++c->runs;
    c->inside = false;
    // Uses the id handed to the callback, since c->id is stored only after KXTimerAdd has
    // returned. Answering 0 here leaves the ending to KXTimerRemove alone.
    if (c->removeSelf) {
        KXTimerRemove(id);
        return 0;
    }
    return (c->stopAfter && n >= c->stopAfter) ? -1 : 0;
}

// Drives the loop on the calling thread, so the callbacks run inside this call and need no
// locking.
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
    // Period 1 is 10 ms, so 60 ms leaves room for several more runs if -1 had not ended the timer.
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
    // A 100 ms period fits about two runs into 250 ms; the bounds allow one either way for
    // scheduling.
    EXPECT_GE(c.runs, 1);
    EXPECT_LE(c.runs, 3);
    EXPECT_EQ(KXTimerAdd(nullptr, 1, nullptr), 0u);
}

TEST(Timers, UptimeCountsHundredths)
{
    uint32_t a = KXGetSysUpTime();
    std::this_thread::sleep_for(std::chrono::milliseconds(120));
    uint32_t b = KXGetSysUpTime();
    // 120 ms is 12 hundredths; the lower bound gives one away to rounding, the upper one allows
    // for a slow machine. The unsigned difference also holds if the counter wraps between the
    // readings.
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
        // The flag must be set before the wake-up, or the loop could go back to sleep without
        // seeing it. The join then keeps m_stop alive until the thread has finished reading it.
        m_stop = true;
        corvel::LoopWake();
        m_thread.join();
    }

private:
    // Declared before m_thread so that it is initialised before the new thread first reads it.
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

TEST(TimersThreaded, RemovalFromAnotherThreadIsFinal)
{
    CoreThread core;
    Counter c;
    // A callback lasting 3 ms makes it likelier that the removal meets one in progress.
    c.sleepMs = 3;
    uint32_t id = KXTimerAdd(Tick, 1, &c);
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (c.runs < 3 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_GE(c.runs, 3);
    KXTimerRemove(id);
    EXPECT_FALSE(c.inside);   // not running once removal returned
    int after = c.runs;
    // Eight periods of 10 ms, enough for a surviving timer to show itself.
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

namespace {

// A value that the core thread's timer changes and module threads read
// through the internal GET: the dispatch lock keeps them apart.
int32_t g_shared = 0;

int BumpShared(uint32_t, uint32_t, void*)
{
    ++g_shared;
    return 0;
}

int GetShared(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T*)
{
    KXVarBindSetInt(vb, KX_ASN_INTEGER, g_shared);
    return 1;
}

// The record carries the full identifier, so the module is registered without a base; readers
// append .0 for the instance.
KX_MIBVAR_T g_sharedRec[] = {
    {(char*)".1.3.6.1.4.1.9997.1", KX_ASN_INTEGER, KX_ACCESS_READ_ONLY, 0, 0, 0, 0, GetShared,
     nullptr, nullptr, nullptr},
};

TEST(TimersThreaded, ModuleThreadsReadThroughTheDispatchLock)
{
    int h = KXMibModuleRegister_cpp(nullptr, g_sharedRec, 1, nullptr, "shared", "");
    ASSERT_GT(h, 0);
    CoreThread core;
    uint32_t id = KXTimerAdd(BumpShared, 1, nullptr);
    std::vector<std::thread> readers;
    std::atomic<int> answered{0};
    for (int t = 0; t < 3; ++t) {
        readers.emplace_back([&] {
            int32_t last = -1;
            for (int i = 0; i < 200; ++i) {
                KX_VARBIND_T vb;
                KXVarBindInit(&vb);
                vb.oid = Oid(".1.3.6.1.4.1.9997.1.0");
                // The value only grows, so a reader must never see it go back. Starting from -1
                // lets a first value of 0 count, and 3 readers with 200 reads each give the 600
                // expected below.
                if (KXMibGet(&vb) && vb.value.v.i >= last) {
                    last = vb.value.v.i;
                    ++answered;
                }
                KXVarBindFree(&vb);
            }
        });
    }
    // The readers must be done before the module they query is deregistered.
    for (auto& r : readers)
        r.join();
    KXTimerRemove(id);
    KXMibModuleDeregister(h);
    EXPECT_EQ(answered, 600);
}

}  // namespace
