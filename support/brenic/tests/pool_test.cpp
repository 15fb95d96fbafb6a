/*
 * Tests a job and thread pool by holding workers inside jobs for as long as a check needs them
 * busy. A gated job records that it started, blocks until the test opens its gate, then counts its
 * run, so a test can look at busy, queued and idle counts in between. States reached on other
 * threads are polled with Eventually, while upper and lower time bounds show which rule started a
 * job. Each pool's four settings are, in order, the busy maximum, the idle limit, the age limit in
 * milliseconds and the number of jobs started at once. The last test covers lookup by name.
 */
#include <gtest/gtest.h>

#include "kx_wait.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <condition_variable>
#include <string>
#include <thread>
#include <vector>

#include "brenic/pool.h"

using brenic::Job;
using brenic::NamedJob;
using brenic::NamedThreadPool;
using brenic::ThreadPool;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using kxtest::Eventually;
using kxtest::MsSince;

namespace {

// A gate that jobs block on until the test opens it.
class Gate {
 public:
  void Open() {
    std::lock_guard<std::mutex> l(m_);
    open_ = true;
    // One gate is often shared by several blocked jobs, so all of them must be woken. The gate
    // never closes again, and later passes go straight through.
    cv_.notify_all();
  }
  void Pass() {
    std::unique_lock<std::mutex> l(m_);
    // The predicate covers spurious wake-ups and an Open that came before this call.
    cv_.wait(l, [&] { return open_; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool open_ = false;
};

class GatedJob : public Job {
 public:
  explicit GatedJob(Gate* gate = nullptr) : gate_(gate) {}
  void Run() override {
    // Written before the atomic flag is set, so a thread that has seen started as true can read
    // this plain field without a data race.
    startedAt = Clock::now();
    started = true;
    if (gate_) gate_->Pass();
    // Counted after the gate, so runs stays 0 while the job is blocked.
    ++runs;
  }
  std::atomic<bool> started{false};
  std::atomic<int> runs{0};
  Clock::time_point startedAt;

 private:
  // Not owned, so the gate must outlive the run. Null means the job does not block.
  Gate* gate_;
};

}  // namespace

TEST(Job, NeverSubmittedJobWaitsNotAtAll) {
  GatedJob job;
  auto t = Clock::now();
  // -1 waits without a time limit, so this would hang if an idle job did not count as finished.
  EXPECT_TRUE(job.Wait(-1));
  EXPECT_TRUE(job.Wait(0));
  EXPECT_LT(MsSince(t), 50);
  EXPECT_EQ(job.State(), Job::IDLE);
}

TEST(ThreadPool, ThreeStartAtOnceFourthAfterTheAgeLimit) {
  Gate gate;
  ThreadPool pool;  // 100, 1, 1000 ms, 3
  GatedJob jobs[4] = {GatedJob(&gate), GatedJob(&gate), GatedJob(&gate), GatedJob(&gate)};
  // Taken before the first Submit, so the measured wait covers the whole time the fourth job is
  // queued.
  auto t0 = Clock::now();
  for (auto& j : jobs) ASSERT_TRUE(pool.Submit(&j));
  // Submit hands the first three to workers at once, whatever the load.
  EXPECT_EQ(pool.BusyCount(), 3);
  ASSERT_TRUE(Eventually([&] { return jobs[0].started && jobs[1].started && jobs[2].started; }));
  EXPECT_FALSE(jobs[3].started);
  EXPECT_EQ(pool.QueuedCount(), 1);
  // Nobody submits or finishes: the queued job still gets a fourth worker
  // once it has waited longer than the age limit.
  ASSERT_TRUE(Eventually([&] { return jobs[3].started.load(); }));
  long long waited =
      std::chrono::duration_cast<std::chrono::milliseconds>(jobs[3].startedAt - t0).count();
  EXPECT_GE(waited, 1000);
  EXPECT_LT(waited, 2000);
  EXPECT_EQ(pool.BusyCount(), 4);
  gate.Open();
  for (auto& j : jobs) EXPECT_TRUE(j.Wait(2000));
}

TEST(ThreadPool, QueuedJobTakesTheNextFreeWorker) {
  Gate first, rest;
  // With one job started at once, b has to queue. The 5000 ms age limit is long enough that a
  // start within 1 s can only come from the worker a gives back.
  ThreadPool::attr_t attr{100, 1, 5000, 1};
  ThreadPool pool(&attr);
  GatedJob a(&first), b(&rest);
  ASSERT_TRUE(pool.Submit(&a));
  ASSERT_TRUE(pool.Submit(&b));
  ASSERT_TRUE(Eventually([&] { return a.started.load(); }));
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(b.started);
  auto t = Clock::now();
  first.Open();
  ASSERT_TRUE(Eventually([&] { return b.started.load(); }));
  EXPECT_LT(MsSince(t), 1000);  // well before the 5 s age limit
  rest.Open();
  EXPECT_TRUE(a.Wait(2000));
  EXPECT_TRUE(b.Wait(2000));
}

TEST(ThreadPool, BusyWorkersNeverExceedTheMaximum) {
  Gate gate;
  // At most 2 busy with a 20 ms age limit: of 5 jobs, 2 run and 3 stay queued, even after the 200
  // ms sleep, which is ten age limits.
  ThreadPool::attr_t attr{2, 1, 20, 1};
  ThreadPool pool(&attr);
  std::vector<std::unique_ptr<GatedJob>> jobs;
  for (int i = 0; i < 5; ++i) {
    jobs.push_back(std::make_unique<GatedJob>(&gate));
    ASSERT_TRUE(pool.Submit(jobs.back().get()));
  }
  ASSERT_TRUE(Eventually([&] { return pool.BusyCount() == 2; }));
  std::this_thread::sleep_for(200ms);  // many age limits, and none more starts
  EXPECT_EQ(pool.BusyCount(), 2);
  EXPECT_EQ(pool.QueuedCount(), 3);
  gate.Open();
  for (auto& j : jobs) EXPECT_TRUE(j->Wait(3000));
  for (auto& j : jobs) EXPECT_EQ(j->runs.load(), 1);
}

TEST(ThreadPool, SubmitRefusesNullAndNonIdleJobs) {
  Gate gate;
  ThreadPool pool;
  GatedJob job(&gate);
  EXPECT_FALSE(pool.Submit(nullptr));
  ASSERT_TRUE(pool.Submit(&job));
  EXPECT_FALSE(pool.Submit(&job));  // running
  gate.Open();
  ASSERT_TRUE(Eventually([&] { return job.State() == Job::DONE; }));
  EXPECT_FALSE(pool.Submit(&job));  // finished, not yet collected
  // Wait collects the finished job and takes it from DONE to IDLE, which is what lets the next
  // Submit accept it.
  EXPECT_TRUE(job.Wait(1000));
  EXPECT_EQ(job.State(), Job::IDLE);
  EXPECT_TRUE(pool.Submit(&job));
  EXPECT_TRUE(job.Wait(1000));
  EXPECT_EQ(job.runs.load(), 2);
}

TEST(ThreadPool, CancelOnlyTakesQueuedJobs) {
  Gate gate;
  ThreadPool::attr_t attr{1, 1, 10000, 1};
  ThreadPool pool(&attr);
  GatedJob running(&gate), queued(&gate);
  ASSERT_TRUE(pool.Submit(&running));
  ASSERT_TRUE(Eventually([&] { return running.started.load(); }));
  ASSERT_TRUE(pool.Submit(&queued));
  EXPECT_FALSE(pool.Cancel(&running));
  // A zero timeout only polls, and the job is still held at the gate.
  EXPECT_FALSE(running.Wait(0));

  std::atomic<bool> waiterReturned{false};
  std::thread waiter([&] {
    // No timeout here: Cancel itself must wake this waiter, or the join below would hang. If the
    // thread reaches Wait only after the cancel, the job is already idle and Wait returns true as
    // well.
    EXPECT_TRUE(queued.Wait(-1));
    waiterReturned = true;
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(pool.Cancel(&queued));
  waiter.join();
  EXPECT_TRUE(waiterReturned);
  EXPECT_EQ(queued.State(), Job::IDLE);
  EXPECT_FALSE(pool.Cancel(&queued));
  gate.Open();
  EXPECT_TRUE(running.Wait(2000));
  EXPECT_EQ(queued.runs.load(), 0);
}

TEST(ThreadPool, IdleWorkersShrinkToTheLimitAndThenEnd) {
  // Starting up to 100 at once makes all six jobs busy together, and the idle limit of 1 then
  // leaves at most one worker once they finish.
  ThreadPool::attr_t attr{100, 1, 150, 100};
  ThreadPool pool(&attr);
  Gate gate;
  std::vector<std::unique_ptr<GatedJob>> jobs;
  for (int i = 0; i < 6; ++i) {
    jobs.push_back(std::make_unique<GatedJob>(&gate));
    ASSERT_TRUE(pool.Submit(jobs.back().get()));
  }
  ASSERT_TRUE(Eventually([&] { return pool.BusyCount() == 6; }));
  gate.Open();
  for (auto& j : jobs) ASSERT_TRUE(j->Wait(2000));
  // Polled, so the check does not rely on workers leaving the busy count before Wait returns.
  ASSERT_TRUE(Eventually([&] { return pool.BusyCount() == 0; }));
  EXPECT_LE(pool.IdleCount(), 1);
  // The idle worker ends after the age limit without work.
  ASSERT_TRUE(Eventually([&] { return pool.IdleCount() == 0; }, 2000));
  // The pool still works afterwards.
  GatedJob again;
  ASSERT_TRUE(pool.Submit(&again));
  EXPECT_TRUE(again.Wait(2000));
}

TEST(ThreadPool, TeardownCancelsQueuedAndWaitsForBusyJobs) {
  Gate gate;
  GatedJob running(&gate), queued(&gate);
  std::atomic<bool> queuedWaiterDone{false};
  std::thread waiter;
  ThreadPool::attr_t attr{1, 1, 10000, 1};
  // Held by pointer so the pool can be destroyed mid-test while both jobs live on to be inspected.
  auto pool = std::make_unique<ThreadPool>(&attr);
  ASSERT_TRUE(pool->Submit(&running));
  ASSERT_TRUE(Eventually([&] { return running.started.load(); }));
  ASSERT_TRUE(pool->Submit(&queued));
  waiter = std::thread([&] {
    EXPECT_TRUE(queued.Wait(-1));
    queuedWaiterDone = true;
  });
  std::thread opener([&] {
    std::this_thread::sleep_for(100ms);
    gate.Open();
  });
  auto t = Clock::now();
  // Cancels the queued job and waits for the running one.
  pool.reset();
  // The gate opens about 100 ms after the opener starts, which is slightly before t is taken,
  // hence the slack down to 80.
  EXPECT_GE(MsSince(t), 80);
  // Still DONE rather than IDLE, because nobody has called Wait on this job.
  EXPECT_EQ(running.State(), Job::DONE);
  opener.join();
  waiter.join();
  EXPECT_TRUE(queuedWaiterDone);
  EXPECT_EQ(queued.runs.load(), 0);
  EXPECT_EQ(running.runs.load(), 1);
}

TEST(ThreadPool, ManyJobsFromManyThreads) {
  ThreadPool::attr_t attr{8, 2, 5, 4};
  ThreadPool pool(&attr);
  std::vector<std::thread> ts;
  std::atomic<int> total{0};
  for (int t = 0; t < 4; ++t) {
    ts.emplace_back([&] {
      std::vector<std::unique_ptr<GatedJob>> jobs;
      for (int i = 0; i < 50; ++i) {
        jobs.push_back(std::make_unique<GatedJob>());
        ASSERT_TRUE(pool.Submit(jobs.back().get()));
      }
      for (auto& j : jobs) {
        ASSERT_TRUE(j->Wait(5000));
        // Each job should run exactly once, so 4 threads with 50 jobs each add up to 200.
        total += j->runs;
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(total.load(), 200);
}

namespace {
// Keeps its own copy of the text, so the pointer from Name stays valid as long as the object does.
class Named : public NamedJob {
 public:
  explicit Named(std::string n) : name_(std::move(n)) {}
  const char* Name() const override { return name_.c_str(); }
  void Run() override {}

 private:
  std::string name_;
};
}  // namespace

TEST(NamedThreadPool, NamesAreUniqueAndComparedByText) {
  NamedThreadPool pool;
  Named a("S:/mnt"), b("S:/mnt"), c("S:/other");
  EXPECT_TRUE(pool.AddName(&a));
  EXPECT_FALSE(pool.AddName(&b));
  EXPECT_TRUE(pool.AddName(&c));
  std::string key = "S:/mnt";  // a different buffer with the same text
  EXPECT_EQ(pool.FindName(key.c_str()), &a);
  // Removal also goes by text: it drops a, registered under an equal string, and leaves c in
  // place.
  pool.RemoveName(key.c_str());
  EXPECT_EQ(pool.FindName("S:/mnt"), nullptr);
  EXPECT_EQ(pool.FindName("S:/other"), &c);
  EXPECT_TRUE(pool.Submit(&c));
  EXPECT_TRUE(c.Wait(2000));
}
