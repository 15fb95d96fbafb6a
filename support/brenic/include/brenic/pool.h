// Worker pools and jobs of libbrenic. A pool runs jobs first in, first out on
// worker threads: up to `noCheck` busy workers take jobs at once; beyond that
// a queued job gets a worker only once it has waited longer than the age
// limit, and never beyond `maxBusy` busy workers. Idle workers end after the
// age limit without work. All times are in milliseconds.
#pragma once

#include <pthread.h>
#include <sys/types.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <list>
#include <map>

#include "brenic/sync.h"

namespace brenic {

class ThreadPool;
class Thread;

class Job {
 public:
  enum State { IDLE = 0, QUEUED = 1, RUNNING = 2, DONE = 3, CANCELLED = 4 };

  Job();
  virtual ~Job();
  Job(const Job&) = delete;
  Job& operator=(const Job&) = delete;

  virtual void Run() = 0;

  // Waits up to ms milliseconds (negative: without limit) for the job to be
  // finished, cancelled or never submitted; the job is then idle again and
  // may be submitted once more. False when the time ran out.
  bool Wait(int ms);

  int State() const { return state_.load(); }

 protected:
  // A job that counts its owners: whoever submits it takes a count for the
  // worker, and the pool gives that count back through Release() once it has
  // touched the job for the last time (after its waiters are released, or
  // when the job is cancelled). Other jobs belong to their waiters alone.
  explicit Job(bool counted);
  virtual void Release() {}

 private:
  friend class ThreadPool;
  friend class Thread;

  // The pool's last touch of a job it ran or cancelled.
  static void Finish(Job* job);

  const bool counted_ = false;
  Condition done_{COND_SELF_LOCKED};
  std::atomic<int> state_{IDLE};
  long long queuedAt_ = 0;  // monotonic milliseconds
};

class NamedJob : public Job {
 public:
  NamedJob() = default;
  explicit NamedJob(bool counted) : Job(counted) {}
  // The job's key in a named pool; the text must stay unchanged while the
  // job is registered.
  virtual const char* Name() const = 0;
};

class ThreadPool {
 public:
  struct attr_t {
    int maxBusy;    // largest number of busy workers
    int maxIdle;    // idle workers kept
    int ageLimit;   // ms a queued job waits before a worker beyond noCheck
                    // starts for it; also the idle time after which a worker ends
    int noCheck;    // busy workers up to which jobs start without the age check
  };
  static constexpr attr_t kDefaultAttr{100, 1, 1000, 3};

  explicit ThreadPool(const attr_t* attr = nullptr);
  // Cancels the jobs still queued (their waiters return), stops the idle
  // workers and waits for the busy ones to finish their jobs. In a forked
  // child the parent's workers do not exist, so nothing is waited for.
  virtual ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // False for a null job or one that is not idle (queued, running, or
  // finished and not yet collected by a successful Wait).
  bool Submit(Job* job);
  // Takes a job out of the queue; false when it is not queued (a running job
  // is not stopped).
  bool Cancel(Job* job);

  // Counts, for tests and diagnostics.
  int BusyCount();
  int IdleCount();
  int QueuedCount();

 protected:
  pthread_mutex_t mutex_;

 private:
  friend class Thread;

  struct Handout {
    Thread* worker;
    Job* job;
  };

  // Hands queued jobs to workers within the limits; called with the mutex
  // held, collects the hand-outs to be given outside it.
  void DispatchLocked(std::deque<Handout>& out);
  void Give(std::deque<Handout>& out);
  // A worker finished a job: the next job for it, or null (it then went idle
  // or must end; *end tells which).
  Job* Recycle(Thread* worker, bool* end, bool* detach);
  // A worker timed out idle: true when it left the idle list and may end.
  bool DropIdle(Thread* worker);
  void ArmAger();
  static void* AgerMain(void* arg);

  attr_t attr_;
  std::deque<Job*> queue_;
  std::list<Thread*> busy_;
  std::list<Thread*> idle_;
  std::list<Thread*> finished_;  // ended during teardown, to be joined
  pid_t pid_;
  bool closing_ = false;

  // Hands out aged jobs when no Submit or finished job comes to do it.
  pthread_cond_t agerCond_;
  pthread_t ager_{};
  bool agerRunning_ = false;
  pthread_cond_t drainedCond_;
};

class NamedThreadPool : public ThreadPool {
 public:
  explicit NamedThreadPool(const attr_t* attr = nullptr);
  ~NamedThreadPool() override;

  // Adds the job under its name unless the name is taken; true when added.
  bool AddName(NamedJob* job);
  void RemoveName(const char* name);
  NamedJob* FindName(const char* name);

 private:
  struct Less {
    bool operator()(const char* a, const char* b) const { return std::strcmp(a, b) < 0; }
  };
  std::map<const char*, NamedJob*, Less> names_;
};

}  // namespace brenic
