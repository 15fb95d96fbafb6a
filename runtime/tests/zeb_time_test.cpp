// zeb ticks: monotonic hundredths of a second, ordered across the wrap.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "zeb/time.h"

// Two ticks are compared by their difference modulo 2^32, read as a signed number: 5 - 4294967290
// wraps to 11, so 5 is the later one.
TEST(ZebTicks, OrderFollowsTheSignedDifference)
{
    struct Case {
        unsigned a, b;
        bool aBeforeB;
    } cases[] = {
        {1, 2, true},
        {2, 1, false},
        {7, 7, false},
        {4294967290u, 5, true},   // across the wrap
        {5, 4294967290u, false},
        {0, 0x7fffffffu, true},
        {0, 0x80000001u, false},  // more than 2^31 apart: seen the other way
    };
    for (const auto& c : cases)
        EXPECT_EQ(zeb::TickBefore(c.a, c.b), c.aBeforeB) << c.a << " vs " << c.b;
    EXPECT_EQ(zeb::TickDiff(5, 4294967290u), 11);
    EXPECT_EQ(zeb::TickDiff(4294967290u, 5), -11);
}

TEST(ZebTicks, TicksAdvanceInHundredths)
{
    using Clock = std::chrono::steady_clock;
    zeb::CPThreadTime t0;
    EXPECT_EQ(t0.Ticks(), 0u);
    const auto first = Clock::now();
    t0.SetNow();
    std::this_thread::sleep_for(std::chrono::milliseconds(120));
    zeb::CPThreadTime t1;
    t1.SetNow();
    // At most the time measured around both readings, so a busy machine's
    // longer sleep moves the bound instead of failing the test.
    const auto most = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - first).count();
    const int32_t d = zeb::TickDiff(t1.Ticks(), t0.Ticks());
    // 120 ms are 12 ticks, less one because each reading is cut down to a whole tick.
    EXPECT_GE(d, 11);
    EXPECT_LE(d, most / 10 + 1);

    timespec ts;
    t1.ToTimeSpec(ts);
    EXPECT_EQ(ts.tv_nsec % 1000000, 0) << "millisecond resolution";
    EXPECT_EQ(static_cast<unsigned>(ts.tv_sec * 100 + ts.tv_nsec / 10000000), t1.Ticks());
}

// The epoch is static and so shared by the whole process; the first check holds only if nothing
// has called SetEpoch before this test.
TEST(ZebTicks, EpochIsZeroUntilSet)
{
    EXPECT_EQ(zeb::CPThreadTime::Epoch(), 0u);
    zeb::CPThreadTime::SetEpoch();
    EXPECT_LE(std::abs(zeb::TickDiff(zeb::NowTicks(), zeb::CPThreadTime::Epoch())), 2);
}

TEST(ZebTicks, DeadlinesAreNormalisedAndOnTheMonotonicClock)
{
    // The values lie around whole seconds to force a carry. With 199 hundredths and a clock at
    // 500000000 ns, the sum of 1490000000 ns must become one more second and 490000000 ns.
    for (unsigned h : {0u, 1u, 99u, 100u, 199u, 250u, 12345u}) {
        timespec before, deadline;
        clock_gettime(CLOCK_MONOTONIC, &before);
        zeb::CalculateTimeSpec(deadline, h);
        EXPECT_GE(deadline.tv_nsec, 0);
        EXPECT_LT(deadline.tv_nsec, 1000000000L);
        // The nanosecond part may be negative after a carry: 2 s and -10000000 ns give 2000 - 10 =
        // 1990 ms.
        const long long diffMs = (deadline.tv_sec - before.tv_sec) * 1000LL
                                 + (deadline.tv_nsec - before.tv_nsec) / 1000000LL;
        EXPECT_GE(diffMs, h * 10LL - 2) << h;
        EXPECT_LE(diffMs, h * 10LL + 50) << h;
    }
}
