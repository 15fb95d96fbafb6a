// zeb::ThreadPool and zeb::Thread: delayed and repeating tasks, joins,
// detaches and teardown under real threads.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "zeb/thread.h"
#include "zeb/threadpool.h"
#include "zeb/time.h"
#include "kx_wait.h"

using namespace std::chrono;

namespace {

using kxtest::Eventually;

// Records the tick at which each run starts; each run takes runMs.
class TickTask : public zeb::Task {
public:
    // destroyed is optional. When given, the flag must outlive the task, because the destructor
    // writes through the pointer.
    explicit TickTask(int runMs = 0, std::atomic<bool>* destroyed = nullptr)
        : m_runMs(runMs), m_destroyed(destroyed)
    {
    }
    ~TickTask() override
    {
        if (m_destroyed)
            *m_destroyed = true;
    }
    // The tick is stored before runs is raised, so a test that has seen runs reach 3 finds at
    // least three entries in Starts(). Between runs++ and ends++ the task counts as running, which
    // lets a test tell a started run from a completed one.
    void* Start() override
    {
        {
            std::lock_guard<std::mutex> g(m_mutex);
            m_starts.push_back(zeb::NowTicks());
        }
        runs++;
        if (m_runMs)
            std::this_thread::sleep_for(milliseconds(m_runMs));
        ends++;
        return nullptr;
    }
    // Returns a copy made under the lock, so a test can index the result while a worker may still
    // be appending.
    std::vector<unsigned> Starts()
    {
        std::lock_guard<std::mutex> g(m_mutex);
        return m_starts;
    }
    std::atomic<int> runs{0};
    std::atomic<int> ends{0};

private:
    // Milliseconds, whereas the pool's delays, intervals and time-outs are hundredths of a second.
    int m_runMs;
    std::atomic<bool>* m_destroyed;
    std::mutex m_mutex;
    std::vector<unsigned> m_starts;
};

// Appends its tag to a shared order list.
class OrderTask : public zeb::Task {
public:
    // The list and mutex are held by reference and must outlive every run of the task.
    OrderTask(int tag, std::vector<int>& order, std::mutex& m) : m_tag(tag), m_order(order), m_mutex(m) {}
    void* Start() override
    {
        std::lock_guard<std::mutex> g(m_mutex);
        m_order.push_back(m_tag);
        return nullptr;
    }

private:
    int m_tag;
    std::vector<int>& m_order;
    std::mutex& m_mutex;
};

// On a pool of one worker, waits until the tasks submitted so far have run
// and been returned: the worker returns each task before it takes the next,
// so a marker task that has started means every earlier one is finished.
void WaitUntilReturned(zeb::ThreadPool& pool)
{
    // With more than one worker a started marker would prove nothing about earlier tasks. A failed
    // ASSERT leaves only this helper; the calling test goes on.
    ASSERT_EQ(pool.ThreadLimit(), 1u);
    TickTask marker;
    const int id = pool.Submit(marker, 0, 0);
    ASSERT_TRUE(Eventually([&] { return marker.ends == 1; }));
    // The marker lives on this stack frame, so it has to be joined before the function returns.
    // The answer may be 1 or the id, depending on whether the worker has handed it back yet.
    EXPECT_NE(pool.Join(id, 500, false), 0);
}

} // namespace

// Must stay the first test of this program: ids are process-wide.
TEST(ZebThreadPool, FirstIdIsThreeAndIdsAreUniqueAcrossPools)
{
    std::unique_ptr<zeb::ThreadPool> a(zeb::ThreadPool::Create("a"));
    std::unique_ptr<zeb::ThreadPool> b(zeb::ThreadPool::Create("b"));
    TickTask t1, t2, t3;
    // Ids start at 3 because Join reads 1 as "any finished task" and 2 as "all tasks".
    EXPECT_EQ(a->Submit(t1, 0, 0), 3);
    EXPECT_EQ(b->Submit(t2, 0, 0), 4);
    EXPECT_EQ(a->Submit(t3, 0, 0), 5);
    // The tasks are declared after the pools and so are destroyed before them; joining everything
    // first keeps a worker from touching a dead task.
    EXPECT_EQ(a->Join(2, 0, false), 2);
    EXPECT_EQ(b->Join(2, 0, false), 2);
    EXPECT_EQ(t1.runs + t2.runs + t3.runs, 3);
}

// Equal due times must keep submission order, while an earlier due time overtakes tasks that were
// submitted before it.
TEST(ZebThreadPool, SameDelayRunsInSubmissionOrderOnOneWorker)
{
    std::unique_ptr<zeb::ThreadPool> p(zeb::ThreadPool::Create("order"));
    EXPECT_EQ(p->ThreadLimit(), 1u);
    std::vector<int> order;
    std::mutex m;
    // The pool is handed references to the tasks. When this vector grows it moves only the
    // pointers, so the task addresses stay valid.
    std::vector<std::unique_ptr<OrderTask>> tasks;
    for (int i = 0; i < 5; ++i) {
        tasks.push_back(std::make_unique<OrderTask>(i, order, m));
        p->Submit(*tasks.back(), 0, 10);
    }
    // Submitted last but due at once, while the others wait 10 hundredths, so 99 comes out first.
    OrderTask early(99, order, m);
    p->Submit(early, 0, 0);
    // For the id 2 a time-out of 0 waits without limit: the list is complete here although five
    // tasks were not yet due at the call.
    EXPECT_EQ(p->Join(2, 0, false), 2);
    std::lock_guard<std::mutex> g(m);
    EXPECT_EQ(order, (std::vector<int>{99, 0, 1, 2, 3, 4}));
}

TEST(ZebThreadPool, RepeatsStayOnTheGridOfTheFirstDueTick)
{
    std::unique_ptr<zeb::ThreadPool> p(zeb::ThreadPool::Create("grid"));
    TickTask t(500);   // each run takes 50 hundredths; the interval is 20
    // Read before Submit, so the real due tick cannot lie before submitted + 5. The lower bounds
    // below allow one tick less for rounding.
    const unsigned submitted = zeb::NowTicks();
    // Due ticks counted from the submission are 5, 25, 45, 65 and so on. A run from 5 to 55 misses
    // 25 and 45, so the next starts at 65; that one ends at 115, misses 85 and 105, and the third
    // starts at 125.
    int id = p->Submit(t, 20, 5);
    ASSERT_TRUE(Eventually([&] { return t.runs.load() >= 3; }));
    EXPECT_NE(p->Join(id, 500, true), 0);
    auto starts = t.Starts();
    ASSERT_GE(starts.size(), 3u);
    const int32_t first = zeb::TickDiff(starts[0], submitted);
    EXPECT_GE(first, 4);
    EXPECT_LT(first, 20);
    // Missed periods are skipped: runs start 60 and 120 after the first due
    // tick (5 after the submission), never earlier, however late the first
    // run began; not right after the previous run (50) nor a full interval
    // after it (70). Measured from the submission, as a late first start
    // under load does not move the grid.
    const int32_t second = zeb::TickDiff(starts[1], submitted);
    const int32_t third = zeb::TickDiff(starts[2], submitted);
    EXPECT_GE(second, 64);
    EXPECT_LT(second, 5 + 60 + 10);
    EXPECT_GE(third, 124);
    EXPECT_LT(third, 5 + 120 + 10);
    EXPECT_GE(zeb::TickDiff(starts[1], starts[0]), 50) << "a run never starts before the previous one ended";
}

// The answer tells when the task ended: 1 means before the call, the task's own id means during
// the wait, and 0 means time-out, unknown id or already joined.
TEST(ZebThreadPool, JoinAnswers)
{
    std::unique_ptr<zeb::ThreadPool> p(zeb::ThreadPool::Create("join"));
    TickTask quick, slow(200), waiting;
    int q = p->Submit(quick, 0, 0);
    // quick.runs rises before the worker hands the task back, so waiting on the counter alone
    // could still make the next Join answer q instead of 1.
    WaitUntilReturned(*p);
    EXPECT_EQ(quick.runs.load(), 1);
    EXPECT_EQ(p->Join(q, 100, false), 1) << "finished before the call";
    EXPECT_EQ(p->Join(q, 0, false), 0) << "already joined";

    int s = p->Submit(slow, 0, 0);
    EXPECT_EQ(p->Join(s, 500, false), s) << "finished during the wait";

    int w = p->Submit(waiting, 0, 30);
    // Gives up after 5 of the 30 hundredths. The time-out leaves the id valid, so the next Join
    // can still wait for the same task.
    EXPECT_EQ(p->Join(w, 5, false), 0) << "time-out";
    EXPECT_EQ(p->Join(w, 500, false), w);
    EXPECT_EQ(waiting.runs.load(), 1);

    EXPECT_EQ(p->Join(4242, 0, false), 0) << "unknown id";
}

TEST(ZebThreadPool, JoinWithStopTakesAWaitingOneRunTaskOut)
{
    std::unique_ptr<zeb::ThreadPool> p(zeb::ThreadPool::Create("stop"));
    std::atomic<bool> destroyed{false};
    auto* t = new TickTask(0, &destroyed);
    int id = p->Submit(*t, 0, 20);
    EXPECT_EQ(p->Join(id, 0, true), 1) << "taken out of the queue, it counts as finished";
    // The caller may free the task at once: it is never run later.
    delete t;
    // The task was due after 200 ms, so a run left in the queue would happen within this sleep.
    std::this_thread::sleep_for(milliseconds(300));
    EXPECT_EQ(p->Join(2, 0, false), 2);
}

TEST(ZebThreadPool, JoinWithoutStopLetsAWaitingTaskRunLater)
{
    std::unique_ptr<zeb::ThreadPool> p(zeb::ThreadPool::Create("nostop"));
    TickTask t;
    int id = p->Submit(t, 0, 20);
    // For a single id a time-out of 0 only asks and returns at once, unlike the join of all tasks.
    EXPECT_EQ(p->Join(id, 0, false), 0);
    EXPECT_TRUE(Eventually([&] { return t.runs == 1; }));
    // Either 1 or the id is right here, since the run counter may be seen before or after the
    // worker returns the task.
    EXPECT_EQ(p->Join(id, 100, false) != 0, true);
}

TEST(ZebThreadPool, JoinEndsRepetition)
{
    std::unique_ptr<zeb::ThreadPool> p(zeb::ThreadPool::Create("repeat"));
    TickTask t(30);
    int id = p->Submit(t, 5, 0);
    ASSERT_TRUE(Eventually([&] { return t.runs >= 2; }));
    // Even without the stop flag, joining a repeating task ends its repetition; otherwise the join
    // could not complete.
    EXPECT_NE(p->Join(id, 500, false), 0);
    const int runs = t.runs.load();
    // Three intervals of 50 ms, enough for a surviving repetition to show up in the counter.
    std::this_thread::sleep_for(milliseconds(150));
    EXPECT_EQ(t.runs.load(), runs);
}

TEST(ZebThreadPool, JoinAnyTakesTheSmallestFinishedId)
{
    auto* p = new zeb::CPThreadTaskMan("any", nullptr);
    EXPECT_EQ(p->Join(1, 0, false), 0) << "nothing submitted";
    TickTask a, b;
    int ia = p->Submit(a, 0, 0);
    int ib = p->Submit(b, 0, 0);
    EXPECT_EQ(p->GetTask(ia), &a);
    ASSERT_TRUE(Eventually([&] { return a.runs == 1 && b.runs == 1; }));
    // Both tasks have run, so the pool has a choice and must take the lower id; ib is left for
    // JoinAny.
    EXPECT_EQ(p->Join(1, 100, false), ia);
    EXPECT_EQ(p->JoinAny(100), ib);
    EXPECT_EQ(p->GetTask(ia), nullptr);
    delete p;
}

TEST(ZebThreadPool, DetachDeletesTasksWhenTheyEnd)
{
    std::unique_ptr<zeb::ThreadPool> p(zeb::ThreadPool::Create("detach"));
    std::atomic<bool> finishedGone{false}, repeatingGone{false};
    // Allocated with new because Detach hands ownership to the pool, which deletes the task
    // itself.
    auto* finished = new TickTask(0, &finishedGone);
    int f = p->Submit(*finished, 0, 0);
    WaitUntilReturned(*p);
    EXPECT_FALSE(p->Detach(f)) << "a finished task is deleted at once";
    EXPECT_TRUE(finishedGone.load());

    auto* repeating = new TickTask(50, &repeatingGone);
    int r = p->Submit(*repeating, 2, 0);
    // Reading the task is allowed only before Detach. Afterwards it may be gone at any moment, so
    // the test watches the separate flag.
    ASSERT_TRUE(Eventually([&] { return repeating->runs >= 1; }));
    EXPECT_TRUE(p->Detach(r));
    EXPECT_TRUE(Eventually([&] { return repeatingGone.load(); }))
        << "repetition stops and the task is deleted after its run";
    EXPECT_FALSE(p->Detach(4242));
}

TEST(ZebThreadPool, DestroyingThePoolNeverRunsQueuedTasks)
{
    std::atomic<bool> destroyed{false};
    // Declared outside the block so that it outlives the pool. The pool must not delete it either,
    // as the caller still owns a task that was not detached.
    TickTask waiting(0, &destroyed);
    {
        std::unique_ptr<zeb::ThreadPool> p(zeb::ThreadPool::Create("teardown"));
        p->Submit(waiting, 0, 30);
    }
    // Passes the due time of 300 ms, when a task that survived the teardown would have run.
    std::this_thread::sleep_for(milliseconds(400));
    EXPECT_EQ(waiting.runs.load(), 0);
    EXPECT_FALSE(destroyed.load());
}

TEST(ZebThreadPool, MoreWorkersRunTasksAtOnce)
{
    std::unique_ptr<zeb::ThreadPool> p(zeb::ThreadPool::Create("wide"));
    EXPECT_TRUE(p->SetThreadLimit(3));
    EXPECT_EQ(p->ThreadLimit(), 3u);
    EXPECT_TRUE(p->SetThreadLimit(1));
    EXPECT_EQ(p->ThreadLimit(), 3u) << "the pool never shrinks";
    TickTask a(300), b(300), c(300);
    auto t0 = steady_clock::now();
    p->Submit(a, 0, 0);
    p->Submit(b, 0, 0);
    p->Submit(c, 0, 0);
    EXPECT_EQ(p->Join(2, 0, false), 2);
    // One worker would need 900 ms for the three runs, so staying under 850 shows that runs
    // overlapped.
    EXPECT_LT(duration_cast<milliseconds>(steady_clock::now() - t0).count(), 850);
}

TEST(ZebThread, StartRunsTheTaskAndJoinWaitsForIt)
{
    TickTask t(100);
    std::unique_ptr<zeb::Thread> th(zeb::Thread::Create(t));
    EXPECT_FALSE(th->Join()) << "never started";
    EXPECT_TRUE(th->Start());
    EXPECT_FALSE(th->Start());
    EXPECT_TRUE(th->Join());
    EXPECT_EQ(t.ends.load(), 1);
    // The first successful Join used up the thread, so there is nothing left to wait for.
    EXPECT_FALSE(th->Join());
}

TEST(ZebThread, DestructorJoins)
{
    TickTask t(100);
    {
        zeb::CThread th(t);
        th.Start();
        // Makes sure the destructor meets a run in progress, with most of its 100 ms still ahead.
        ASSERT_TRUE(Eventually([&] { return t.runs == 1; }));
    }
    EXPECT_EQ(t.ends.load(), 1) << "the run had finished when the destructor returned";
    // The function returns its argument, which is how the test gets the counter back below.
    zeb::CCTask fn("count", [](void* p) -> void* {
        ++*static_cast<std::atomic<int>*>(p);
        return p;
    }, new std::atomic<int>(0));
    EXPECT_EQ(fn.Description(), "count");
    {
        // Destroyed right after Start: the task still runs, once.
        zeb::CThread th(fn);
        th.Start();
    }
    // Called directly on the test's own thread, this is the second run: one from the CThread plus
    // this one gives 2.
    auto* counter = static_cast<std::atomic<int>*>(fn.Start());
    EXPECT_EQ(counter->load(), 2);
    delete counter;
}
