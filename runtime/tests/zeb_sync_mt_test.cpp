// zeb mutexes, semaphores, events, listeners and sleep under real threads.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "zeb/sync.h"
#include "kx_wait.h"
#include "lock_hammer.h"

using namespace std::chrono;

namespace {

using kxtest::Eventually;
using kxtest::MsSince;

} // namespace

// A recursive mutex is free for others only after as many Unlocks as Locks. The second thread must
// therefore still be blocked after the first Unlock and get through after the second.
TEST(ZebMutex, RecursiveLockingAndExclusion)
{
    std::unique_ptr<zeb::Mutex> m(zeb::Mutex::Create(true));
    m->Lock();
    m->Lock();
    std::atomic<bool> got{false};
    std::thread other([&] {
        m->Lock();
        got = true;
        m->Unlock();
    });
    m->Unlock();
    // Gives the other thread time to get in wrongly; without the pause the check could pass before
    // it had even tried.
    std::this_thread::sleep_for(milliseconds(50));
    EXPECT_FALSE(got.load());
    m->Unlock();
    EXPECT_TRUE(Eventually([&] { return got.load(); }));
    other.join();

    std::unique_ptr<zeb::Mutex> plain(zeb::Mutex::Create(false));
    EXPECT_EQ(CountUnderLock([&] { plain->Lock(); }, [&] { plain->Unlock(); }), 20000);
}

// Signals sent while nobody waits are stored, one per call: two waits succeed and the third finds
// nothing.
TEST(ZebSemaphore, TwoSignalsLetTwoWaitsThrough)
{
    std::unique_ptr<zeb::Semaphore> s(zeb::Semaphore::Create());
    s->Signal();
    s->Signal();
    auto t0 = steady_clock::now();
    EXPECT_EQ(s->Wait(), zeb::WAIT_OK);
    EXPECT_EQ(s->TimedWait(100), zeb::WAIT_OK);
    // Well under the 1000 ms that TimedWait(100) could take, so the stored signal was used at
    // once.
    EXPECT_LT(MsSince(t0), 500);
    EXPECT_EQ(s->TimedWait(0), zeb::WAIT_TIMEOUT);
}

// Count gives the number of blocked threads, not of stored signals.
TEST(ZebSemaphore, CountIsTheNumberOfWaiters)
{
    std::unique_ptr<zeb::Semaphore> s(zeb::Semaphore::Create());
    EXPECT_EQ(s->Count(), 0u);
    std::atomic<int> result{-1};
    std::thread waiter([&] { result = s->Wait(); });
    // Signalling only after the waiter is counted makes this a test of waking a blocked thread
    // rather than of a stored signal.
    ASSERT_TRUE(Eventually([&] { return s->Count() == 1; }));
    s->Signal();
    waiter.join();
    EXPECT_EQ(result.load(), zeb::WAIT_OK);
    EXPECT_EQ(s->Count(), 0u);
}

TEST(ZebSemaphore, TimedWaitTimesOutAfterTheDeadline)
{
    zeb::CPThreadSemaphore s;
    auto t0 = steady_clock::now();
    EXPECT_EQ(s.TimedWait(15), zeb::WAIT_TIMEOUT);
    const long long ms = MsSince(t0);
    // 15 hundredths are 150 ms, with 5 ms allowed for rounding. The upper bound is loose so that a
    // busy machine does not fail the test.
    EXPECT_GE(ms, 145);
    EXPECT_LT(ms, 1500);
}

TEST(ZebSemaphore, FinishReleasesEveryWaiter)
{
    zeb::CPThreadSemaphore s;
    std::atomic<int> released{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 3; ++i)
        waiters.emplace_back([&] {
            if (s.Wait() == zeb::WAIT_OK)
                ++released;
        });
    // All three must be blocked before Finish, which then has to wake each of them with WAIT_OK as
    // a Signal would.
    ASSERT_TRUE(Eventually([&] { return s.Count() == 3; }));
    s.Finish();
    for (auto& t : waiters)
        t.join();
    EXPECT_EQ(released.load(), 3);
}

TEST(ZebEvent, AutoResetReleasesOneWaitPerSignal)
{
    std::unique_ptr<zeb::Event> e(zeb::Event::Create(zeb::Event::AutoReset));
    e->Signal();
    // The signal stays set until one wait takes it, so the first call succeeds and the second
    // finds the event reset.
    EXPECT_EQ(e->TimedWait(0), zeb::WAIT_OK);
    EXPECT_EQ(e->TimedWait(0), zeb::WAIT_TIMEOUT);

    // Two blocked waiters, one Signal: exactly one gets through.
    std::atomic<int> through{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 2; ++i)
        waiters.emplace_back([&] {
            if (e->TimedWait(40) == zeb::WAIT_OK)
                ++through;
        });
    // Time for both threads to block. The one not released runs out its 400 ms, so after the joins
    // the count is final.
    std::this_thread::sleep_for(milliseconds(50));
    e->Signal();
    for (auto& t : waiters)
        t.join();
    EXPECT_EQ(through.load(), 1);
}

// A manual-reset event stays set through any number of waits, and only Reset clears it.
TEST(ZebEvent, ManualResetReleasesAllUntilReset)
{
    auto* e = new zeb::CPThreadEvent(zeb::Event::ManualReset);
    EXPECT_EQ(e->TimedWait(0), zeb::WAIT_TIMEOUT);
    std::atomic<int> through{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 3; ++i)
        waiters.emplace_back([&] {
            if (e->TimedWait(500) == zeb::WAIT_OK)
                ++through;
        });
    std::this_thread::sleep_for(milliseconds(50));
    auto t0 = steady_clock::now();
    e->Signal();
    for (auto& t : waiters)
        t.join();
    EXPECT_EQ(through.load(), 3) << "one Signal wakes every waiter";
    // The waiters' own time-out is 5000 ms, so finishing under 3000 means that the signal released
    // them.
    EXPECT_LT(MsSince(t0), 3000);
    EXPECT_TRUE(e->Set());
    EXPECT_EQ(e->Wait(), zeb::WAIT_OK);
    EXPECT_EQ(e->TimedWait(0), zeb::WAIT_OK);
    e->Reset();
    EXPECT_FALSE(e->Set());
    EXPECT_EQ(e->TimedWait(0), zeb::WAIT_TIMEOUT);
    delete e;
}

TEST(ZebEvent, PulseReleasesOnlyThreadsAlreadyWaiting)
{
    std::unique_ptr<zeb::Event> e(zeb::Event::Create(zeb::Event::Pulse));
    e->Signal();   // nobody waits: lost
    auto t0 = steady_clock::now();
    EXPECT_EQ(e->TimedWait(10), zeb::WAIT_TIMEOUT) << "a wait that starts after the Signal blocks";
    EXPECT_GE(MsSince(t0), 95);

    std::atomic<int> through{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 2; ++i)
        waiters.emplace_back([&] {
            if (e->TimedWait(60) == zeb::WAIT_OK)
                ++through;
        });
    // A pulse is lost on a thread that is not waiting yet, so both need time to block first.
    std::this_thread::sleep_for(milliseconds(100));
    e->Signal();
    ASSERT_TRUE(Eventually([&] { return through.load() == 1; }));
    // Leaves room for a second waiter to slip through on the same pulse before the count is
    // checked again.
    std::this_thread::sleep_for(milliseconds(50));
    EXPECT_EQ(through.load(), 1) << "one pulse, one waiter";
    // Has to come within the remaining waiter's 600 ms, of which the two pauses use about 150.
    e->Signal();
    for (auto& t : waiters)
        t.join();
    EXPECT_EQ(through.load(), 2);
}

TEST(ZebEvent, BroadcastReleasesEveryPulseWaiter)
{
    zeb::CPThreadEvent e(zeb::Event::Pulse);
    std::atomic<int> through{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 3; ++i)
        waiters.emplace_back([&] {
            if (e.TimedWait(500) == zeb::WAIT_OK)
                ++through;
        });
    std::this_thread::sleep_for(milliseconds(100));
    // Signal on a pulse event frees one waiter; Broadcast frees all that are blocked at this
    // moment.
    e.Broadcast();
    for (auto& t : waiters)
        t.join();
    EXPECT_EQ(through.load(), 3);
}

TEST(ZebListener, DeliversIndexesInSignalOrder)
{
    std::unique_ptr<zeb::EventListener> l(zeb::EventListener::Create());
    std::unique_ptr<zeb::Event> first(zeb::Event::Create(zeb::Event::AutoReset));
    std::unique_ptr<zeb::Event> second(zeb::Event::Create(zeb::Event::AutoReset));
    // Indexes count from 1 in the order of adding, which leaves 0 free to report a refused event.
    EXPECT_EQ(l->AddEvent(first.get()), 1u);
    EXPECT_EQ(l->AddEvent(second.get()), 2u);
    EXPECT_EQ(l->AddEvent(nullptr), 0u);
    // Signalled in the opposite order to the adding, so that receiving 2 and then 1 proves signal
    // order and not index order.
    second->Signal();
    first->Signal();
    unsigned index = 0;
    EXPECT_EQ(l->WaitForMultipleEvents(index, 0), zeb::WAIT_OK);
    EXPECT_EQ(index, 2u);
    EXPECT_EQ(l->WaitForMultipleEvents(index, 0), zeb::WAIT_OK);
    EXPECT_EQ(index, 1u);
    index = 0;
    // Each signal is delivered once, so after two successful waits the listener has nothing left.
    EXPECT_EQ(l->WaitForMultipleEvents(index, 5), zeb::WAIT_TIMEOUT);
    EXPECT_EQ(index, 0u) << "nothing pending leaves the index alone";
}

TEST(ZebListener, WakesOnASignalFromAnotherThread)
{
    std::unique_ptr<zeb::EventListener> l(zeb::EventListener::Create());
    std::unique_ptr<zeb::Event> e(zeb::Event::Create(zeb::Event::Pulse));
    const unsigned idx = l->AddEvent(e.get());
    // An event with a listener does not wake its own waiters.
    std::atomic<int> ownWait{-1};
    // Waits 300 ms, so the signal sent after 50 ms falls inside the wait and would wake it if the
    // event still served its own waiters.
    std::thread own([&] { ownWait = e->TimedWait(30); });
    std::thread signaller([&] {
        std::this_thread::sleep_for(milliseconds(50));
        e->Signal();
    });
    unsigned index = 0;
    auto t0 = steady_clock::now();
    EXPECT_EQ(l->WaitForMultipleEvents(index, 1000), zeb::WAIT_OK);
    EXPECT_EQ(index, idx);
    // The listener's time-out is 10 s; returning in under 5 s shows that the signal woke it.
    EXPECT_LT(MsSince(t0), 5000);
    signaller.join();
    own.join();
    EXPECT_EQ(ownWait.load(), zeb::WAIT_TIMEOUT);
}

TEST(ZebSleep, SleepsTheGivenHundredths)
{
    zeb::Init();
    auto t0 = steady_clock::now();
    // WAIT_TIMEOUT is the normal result of a full sleep, not an error.
    EXPECT_EQ(zeb::Sleep(12), zeb::WAIT_TIMEOUT);
    const long long ms = MsSince(t0);
    EXPECT_GE(ms, 115);
    EXPECT_LT(ms, 1500);
    zeb::Shutdown();
    // Outside Init/Shutdown it still sleeps rather than fail.
    t0 = steady_clock::now();
    EXPECT_EQ(zeb::Sleep(5), zeb::WAIT_TIMEOUT);
    EXPECT_GE(MsSince(t0), 45);
}
