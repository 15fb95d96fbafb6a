// sarn::CPTMutex and sarn::CPTEvent under real threads.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "sarn/sync.h"
#include "kx_wait.h"
#include "lock_hammer.h"

using namespace std::chrono;
using sarn::CPTEvent;
using sarn::CPTMutex;

namespace {

using kxtest::Eventually;
using kxtest::MsSince;

} // namespace

TEST(SarnMutex, RecursiveMutexIsReleasedAfterTheLastUnlock)
{
    std::unique_ptr<sarn::IMutex> m(sarn::IMutex::Create(true));
    m->Lock();
    m->Lock();
    m->Lock();
    std::atomic<bool> got{false};
    std::thread other([&] {
        m->Lock();
        got = true;
        m->Unlock();
    });
    // Two unlocks against three locks leave one level held, so the other thread must still be
    // blocked in Lock when got is read 50 ms later.
    m->Unlock();
    m->Unlock();
    std::this_thread::sleep_for(milliseconds(50));
    EXPECT_FALSE(got.load()) << "released after two of three unlocks";
    m->Unlock();
    EXPECT_TRUE(Eventually(got));
    other.join();
}

TEST(SarnMutex, GuardsSharedDataAcrossThreads)
{
    for (bool recursive : {false, true}) {
        sarn::IMutex* m = sarn::CSyncFactory::CreateMutex(recursive);
        EXPECT_EQ(CountUnderLock([&] { m->Lock(); }, [&] { m->Unlock(); }), 20000);
        sarn::CSyncFactory::DestroyMutex(m);
    }
    // Destroying null must simply return.
    sarn::CSyncFactory::DestroyMutex(nullptr);
}

TEST(SarnMutex, UnlockFromAnotherThreadDoesNotReleaseTheOwner)
{
    CPTMutex m(false);
    m.Lock();
    // The join completes the foreign Unlock before the waiter starts, so the waiter can get in
    // early only if that call really released the mutex.
    std::thread([&] { m.Unlock(); }).join();
    std::atomic<bool> got{false};
    std::thread waiter([&] {
        m.Lock();
        got = true;
        m.Unlock();
    });
    std::this_thread::sleep_for(milliseconds(50));
    EXPECT_FALSE(got.load());
    m.Unlock();
    EXPECT_TRUE(Eventually(got));
    waiter.join();
}

TEST(SarnEvent, SetReportsTheFlagOnly)
{
    std::unique_ptr<sarn::IEvent> e(sarn::IEvent::Create());
    // Asking twice shows that Set reads the state and does not itself signal the event.
    EXPECT_FALSE(e->Set());
    EXPECT_FALSE(e->Set());
    e->Signal();
    EXPECT_TRUE(e->Set());
    e->Reset();
    EXPECT_FALSE(e->Set());
}

TEST(SarnEvent, TimedWaitTimesOut)
{
    CPTEvent e;
    auto t0 = steady_clock::now();
    EXPECT_EQ(e.TimedWait(0), sarn::EVENT_TIMEOUT);
    EXPECT_LT(MsSince(t0), 100);

    t0 = steady_clock::now();
    // The bounds give the unit of TimedWait: 25 has to last about 250 ms, so one unit is 10 ms.
    // The lower bound leaves 5 ms for clock rounding.
    EXPECT_EQ(e.TimedWait(25), sarn::EVENT_TIMEOUT);
    const long long ms = MsSince(t0);
    EXPECT_GE(ms, 245);
    EXPECT_LT(ms, 1500);
}

TEST(SarnEvent, SignalledEventStaysSignalled)
{
    CPTEvent e;
    e.Signal();
    auto t0 = steady_clock::now();
    // None of the three waits uses up the signal; only Reset clears it. An event that cleared
    // itself would fail at the second or third wait.
    EXPECT_EQ(e.TimedWait(500), sarn::EVENT_SIGNALLED);
    EXPECT_EQ(e.Wait(), sarn::EVENT_SIGNALLED);
    EXPECT_EQ(e.TimedWait(0), sarn::EVENT_SIGNALLED);
    EXPECT_LT(MsSince(t0), 100);
    EXPECT_TRUE(e.Set());
}

TEST(SarnEvent, SignalWakesEveryWaiter)
{
    CPTEvent e;
    std::atomic<int> woken{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 3; ++i)
        waiters.emplace_back([&, i] {
            // One waiter has no limit and two wait up to 1000 units, ten seconds, so finishing
            // within two seconds means they were woken and did not time out.
            int r = i == 0 ? e.Wait() : e.TimedWait(1000);
            if (r == sarn::EVENT_SIGNALLED)
                ++woken;
        });
    std::this_thread::sleep_for(milliseconds(50));
    auto t0 = steady_clock::now();
    e.Signal();
    for (auto& t : waiters)
        t.join();
    EXPECT_EQ(woken.load(), 3);
    EXPECT_LT(MsSince(t0), 2000);
}

TEST(SarnEvent, ResetMakesLaterWaitsBlockAgain)
{
    CPTEvent e;
    e.Signal();
    e.Reset();
    EXPECT_EQ(e.TimedWait(5), sarn::EVENT_TIMEOUT);
    std::thread signaller([&] {
        std::this_thread::sleep_for(milliseconds(30));
        e.Signal();
    });
    auto t0 = steady_clock::now();
    // The signal may come before this wait begins; because the event stays set, it is not lost.
    EXPECT_EQ(e.TimedWait(1000), sarn::EVENT_SIGNALLED);
    EXPECT_LT(MsSince(t0), 5000);
    signaller.join();
}
