/*
 * Exercises the three locking classes of brenic/sync.h through their public calls, using real
 * threads. Each test builds its own lock or condition on the stack, lets helper threads report
 * through atomics, and joins them before the object goes away. Where a state can be observed, the
 * test polls it with Eventually. Where the point is that something does not happen, it sleeps for
 * a short fixed time and then checks that the other thread is still held back.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "brenic/sync.h"
#include "kx_wait.h"

using brenic::Condition;
using brenic::RRLock;
using brenic::RWLock;
using namespace std::chrono_literals;
using kxtest::Eventually;
using kxtest::MsSince;

namespace {

}  // namespace

TEST(Condition, TimesOutWhenNobodySetsIt) {
  Condition c;
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(c.Wait(100));
  long long took = MsSince(start);
  // Five milliseconds of slack absorb rounding between the wait's timing and this measurement.
  EXPECT_GE(took, 95);
  EXPECT_LT(took, 1000);

  start = std::chrono::steady_clock::now();
  EXPECT_FALSE(c.Wait(0));
  EXPECT_LT(MsSince(start), 50);
}

TEST(Condition, CountedSetReleasesThatManyWaits) {
  Condition c;
  c.Set(2);
  EXPECT_TRUE(c.Wait(0));
  EXPECT_TRUE(c.Wait(0));
  EXPECT_FALSE(c.Wait(30));
}

TEST(Condition, NegativeSetStaysUntilClear) {
  Condition c;
  c.Set(-1);
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(c.Wait(0));
  c.Set(3);  // stays sticky
  EXPECT_TRUE(c.Wait(0));
  c.Clear();
  EXPECT_FALSE(c.Wait(0));
}

TEST(Condition, SetZeroTakesTheSignalBack) {
  Condition c;
  c.Set(0);
  EXPECT_FALSE(c.Wait(0));
}

TEST(Condition, SetOneWakesExactlyOneOfTwoWaiters) {
  Condition c;
  std::atomic<int> released{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 2; ++i)
    ts.emplace_back([&] {
      // The timeout lets the waiter that gets no signal finish by itself, so the joins below
      // return.
      if (c.Wait(400)) ++released;
    });
  // A thread that reaches its wait late does no harm: the count set below stays until one wait
  // takes it, so the total is still 1.
  std::this_thread::sleep_for(50ms);
  c.Set(1);
  for (auto& t : ts) t.join();
  EXPECT_EQ(released.load(), 1);
}

TEST(Condition, PulseReleasesOnlyPresentWaiters) {
  Condition c;
  std::atomic<int> released{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 2; ++i)
    ts.emplace_back([&] {
      if (c.Wait(2000)) ++released;
    });
  // A pulse leaves nothing behind for latecomers, so both threads must be known to wait before it
  // is sent.
  ASSERT_TRUE(Eventually([&] { return c.Waiting() == 2; }));
  // Five are offered but two are waiting: the answer is the number released.
  EXPECT_EQ(c.Pulse(5), 2);
  for (auto& t : ts) t.join();
  EXPECT_EQ(released.load(), 2);
  // Nothing left over for a later wait.
  EXPECT_FALSE(c.Wait(30));
  // No waiters: a pulse releases nobody.
  EXPECT_EQ(c.Pulse(3), 0);
  EXPECT_FALSE(c.Wait(0));
}

TEST(Condition, PulseOnSignalledConditionChangesNothing) {
  Condition c;
  c.Set(1);
  EXPECT_EQ(c.Pulse(1), -1);
  EXPECT_TRUE(c.Wait(0));
  EXPECT_FALSE(c.Wait(0));
}

TEST(Condition, CallerLockedKindUnderLock) {
  Condition c(brenic::COND_CALLER_LOCKED);
  bool flag = false;
  std::thread waiter([&] {
    // Wait has to give up the lock while it blocks. Otherwise the main thread could not set the
    // flag, and the wait would time out.
    c.Lock();
    while (!flag) ASSERT_TRUE(c.Wait(2000));
    c.Unlock();
  });
  std::this_thread::sleep_for(20ms);
  c.Lock();
  flag = true;
  c.Set(1);
  c.Unlock();
  waiter.join();
}

TEST(RWLock, ReadersShareWritersExclude) {
  RWLock lock;
  lock.LockRead();
  std::atomic<bool> otherRead{false};
  std::thread reader([&] {
    lock.LockRead();
    otherRead = true;
    lock.Unlock();
  });
  // The main thread still holds its read here, so this join returns only if reads are shared.
  reader.join();
  EXPECT_TRUE(otherRead);

  std::atomic<bool> wrote{false};
  std::thread writer([&] {
    ASSERT_TRUE(lock.LockWrite());
    wrote = true;
    lock.Unlock();
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(wrote);
  EXPECT_TRUE(lock.Unlock());
  writer.join();
  EXPECT_TRUE(wrote);
}

TEST(RWLock, ReaderBecomesWriterAndUnlocksInThreeSteps) {
  RWLock lock;
  lock.LockRead();
  lock.LockRead();
  ASSERT_TRUE(lock.LockWrite());
  // Nested holds of the writer are write holds.
  lock.LockRead();
  EXPECT_TRUE(lock.Unlock());

  std::atomic<bool> got{false};
  std::thread other([&] {
    ASSERT_TRUE(lock.LockWrite());
    got = true;
    lock.Unlock();
  });
  // Two reads and one write hold remain. The other writer must stay out after 0, 1 and 2 unlocks,
  // and gets in after the third.
  for (int i = 0; i < 3; ++i) {
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(got) << "after " << i << " unlocks";
    EXPECT_TRUE(lock.Unlock());
  }
  other.join();
  EXPECT_TRUE(got);
  EXPECT_FALSE(lock.Unlock());
}

TEST(RWLock, SecondUpgradeIsRefusedInsteadOfDeadlocking) {
  RWLock lock;
  std::atomic<bool> bRead{false}, bDone{false};
  std::atomic<bool> aUpgraded{false};
  lock.LockRead();  // thread A (this one)
  std::thread b([&] {
    lock.LockRead();
    bRead = true;
    while (!lock.UpgradePending()) std::this_thread::sleep_for(1ms);
    // A already waits to become the writer: B's upgrade is refused.
    EXPECT_FALSE(lock.LockWrite());
    EXPECT_TRUE(lock.Unlock());
    bDone = true;
  });
  // B must hold its read first. Otherwise A would become the writer at once, and B would block in
  // LockRead while A joins it.
  ASSERT_TRUE(Eventually([&] { return bRead.load(); }));
  ASSERT_TRUE(lock.LockWrite());  // waits until B lets go of its read
  aUpgraded = true;
  b.join();
  EXPECT_TRUE(bDone);
  EXPECT_TRUE(lock.Unlock());  // write
  EXPECT_TRUE(lock.Unlock());  // read
  EXPECT_FALSE(lock.Unlock());
}

TEST(RWLock, UnlockWithoutHoldReleasesNothingOfOthers) {
  RWLock lock;
  std::atomic<bool> release{false}, reading{false};
  std::thread reader([&] {
    lock.LockRead();
    reading = true;
    while (!release) std::this_thread::sleep_for(1ms);
    lock.Unlock();
  });
  ASSERT_TRUE(Eventually([&] { return reading.load(); }));
  EXPECT_FALSE(lock.Unlock());  // this thread holds nothing

  std::atomic<bool> wrote{false};
  std::thread writer([&] {
    ASSERT_TRUE(lock.LockWrite());
    wrote = true;
    lock.Unlock();
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(wrote) << "the other thread's read hold must still block the writer";
  release = true;
  reader.join();
  writer.join();
  EXPECT_TRUE(wrote);
}

TEST(RWLock, ConcurrentReadersAndWritersKeepDataConsistent) {
  RWLock lock;
  int a = 0, b = 0;  // guarded: always equal outside a write
  std::atomic<int> mismatches{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < 6; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        // True for every third i, whatever t is: 100 of 300 rounds per thread, so six threads make
        // 600 writes.
        if ((i + t) % 3 == 0) {
          ASSERT_TRUE(lock.LockWrite());
          ++a;
          // Here a is one ahead of b; a reader let in by this nested hold would count a mismatch.
          lock.LockRead();  // nested under the write hold
          ++b;
          lock.Unlock();
          lock.Unlock();
        } else {
          lock.LockRead();
          if (a != b) ++mismatches;
          lock.Unlock();
        }
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(mismatches.load(), 0);
  EXPECT_EQ(a, 600);
  EXPECT_EQ(b, 600);
}

TEST(RRLock, OneSideSharedOtherSideWaits) {
  RRLock lock;
  lock.Lock(0);
  // The thread ends without unlocking. Its hold on side 0 outlives it, and the main thread gives
  // back both holds below.
  std::thread second([&] { lock.Lock(0); });
  second.join();  // side 0 shared
  EXPECT_FALSE(lock.TryLock(1));

  std::atomic<bool> got{false};
  std::thread other([&] {
    lock.Lock(1);
    got = true;
    lock.Unlock();
  });
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(got);
  lock.Unlock();
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(got);
  lock.Unlock();
  other.join();
  EXPECT_TRUE(got);
  EXPECT_TRUE(lock.TryLock(1));
  EXPECT_TRUE(lock.TryLock(1));
  // Side 1 was taken twice, so it takes two unlocks before side 0 can be had again.
  lock.Unlock();
  lock.Unlock();
  EXPECT_TRUE(lock.TryLock(0));
  lock.Unlock();
}
