// Group locks between the core's callbacks and a module's own threads.
#include "test_support.h"

#include <atomic>
#include <chrono>
#include <thread>

using namespace mt;
using namespace std::chrono_literals;

namespace {

struct Locked : Scalars {
    Locked() : Scalars(-100, true) {}
    // Records whether the holder had already let go when the refresh ran; a refresh that ignored
    // the lock would store false.
    void Refresh() override
    {
        sawReleased = released.load();
        Scalars::Refresh();
    }
    std::atomic<bool> released{false};
    bool sawReleased = false;
};

} // namespace

TEST(Locking, PeriodicRefreshTakesTheGroupLock)
{
    Locked g;
    g.Lock();
    std::thread timer([&] { melis::RefreshCallback(0, 0, &g); });
    std::this_thread::sleep_for(50ms);
    // Set before Unlock, so a refresh that waited for the lock is bound to see it. The sleep gives
    // the timer thread time to reach the lock first.
    g.released = true;
    g.Unlock();
    timer.join();
    EXPECT_TRUE(g.sawReleased);
    EXPECT_EQ(g.refreshes, 1);
}

TEST(Locking, RequestsWaitForAModuleThread)
{
    melis::CMelisModule m(".1.3.6.1.4.1.1977.94", "locked", "locked");
    auto* g = new Locked();
    m.Add("1", g);
    ASSERT_TRUE(m.Register());
    std::atomic<bool> locked{false};
    std::thread worker([&] {
        g->Lock();
        locked = true;
        std::this_thread::sleep_for(50ms);
        g->value = 77;
        g->Unlock();
    });
    // The GET must not start before the worker holds the lock. It can then answer 77 only by
    // waiting until the worker has stored the value and unlocked.
    while (!locked)
        std::this_thread::yield();
    EXPECT_EQ(GetInt(".1.3.6.1.4.1.1977.94.1.1.0"), 77);
    worker.join();
}

TEST(Locking, LockWithoutLockingIsHarmless)
{
    Scalars plain;
    EXPECT_FALSE(plain.IsLocking());
    plain.Lock();
    plain.Lock();
    plain.Unlock();
    plain.Unlock();
    Locked g;
    EXPECT_TRUE(g.IsLocking());
    g.Lock();
    g.Lock();   // recursive
    g.Unlock();
    g.Unlock();
}
