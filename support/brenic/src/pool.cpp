/*
 * Runs submitted jobs on worker threads that are started on demand and kept or ended within the
 * limits in attr_. Submit queues a job, DispatchLocked pairs queued jobs with workers, and Give
 * hands the pairs over once the pool's mutex is released. A worker runs its job, asks Recycle for
 * the next one and then lets Job::Finish release the waiters. The destructor closes the pool
 * first, then joins the remaining workers and the ager thread.
 */
#include "brenic/pool.h"

#include <time.h>
#include <unistd.h>

#include <algorithm>

namespace brenic {

// One worker thread. Its condition (caller-locked) guards the job slot and
// the exit flag; the pool never holds its own mutex while taking it.
class Thread {
 public:
  Thread(ThreadPool* pool, int ageLimit) : pool_(pool), ageLimit_(ageLimit) {}

  bool Start() { return pthread_create(&tid_, nullptr, &Thread::Main, this) == 0; }

  // If the worker is not waiting yet, it finds the job in the slot without using the release; its
  // next Wait then returns at once with an empty slot, and Loop simply waits again.
  void Give(Job* job) {
    cond_.Lock();
    job_ = job;
    cond_.Set(1);
    cond_.Unlock();
  }

  void Stop() {
    cond_.Lock();
    exit_ = true;
    cond_.Set(1);
    cond_.Unlock();
  }

  void Join() { pthread_join(tid_, nullptr); }

 private:
  static void* Main(void* arg);
  void Loop();

  ThreadPool* pool_;
  const int ageLimit_;
  pthread_t tid_{};
  Condition cond_{COND_CALLER_LOCKED};
  Job* job_ = nullptr;
  bool exit_ = false;
};

void* Thread::Main(void* arg) {
  static_cast<Thread*>(arg)->Loop();
  return nullptr;
}

void Thread::Loop() {
  // Cancellation stays deferred and is never requested: stopping a thread
  // inside a job could leave the heap or a lock in a broken state.
  bool detach = false;
  // A new worker already counts as busy and its job is on the way, so its first Wait has no limit.
  bool first = true;
  bool ended = false;
  cond_.Lock();
  while (!ended && !exit_) {
    if (job_ == nullptr) {
      const bool woken = cond_.Wait(first ? -1 : ageLimit_);
      first = false;
      if (!woken && job_ == nullptr && !exit_) {
        // DropIdle takes the pool's mutex, so the worker's own lock is let go first. When it
        // answers false, the pool has already picked this worker, and a job or a stop is on the
        // way.
        cond_.Unlock();
        const bool drop = pool_->DropIdle(this);
        cond_.Lock();
        if (drop) {
          detach = true;
          ended = true;
        }
      }
      continue;
    }
    Job* job = job_;
    job_ = nullptr;
    cond_.Unlock();
    while (job != nullptr) {
      job->Run();
      job->state_.store(Job::DONE);
      // Recycle comes before Finish, so waiters that return find this worker already accounted for
      // in the pool's lists. Finish may lead to the job's deletion, so nothing touches the job
      // afterwards.
      Job* next = pool_->Recycle(this, &ended, &detach);
      Job::Finish(job);
      job = next;
    }
    cond_.Lock();
  }
  cond_.Unlock();
  // A detached worker is in no pool list any more and must delete itself; otherwise the destructor
  // joins and deletes it.
  if (detach) {
    pthread_detach(pthread_self());
    delete this;
  }
}

// ---- Job -------------------------------------------------------------------

Job::Job() { done_.Set(-1); }

// Starts signalled, so Wait on a job that was never submitted returns at once.
Job::Job(bool counted) : counted_(counted) { done_.Set(-1); }

void Job::Finish(Job* job) {
  // Read before the waiters are released: an uncounted job may be deleted by
  // them at once, a counted one lives until its worker's count is given back.
  const bool counted = job->counted_;
  job->done_.Set(-1);
  if (counted) job->Release();
}

Job::~Job() = default;

bool Job::Wait(int ms) {
  if (!done_.Wait(ms)) return false;
  // Only a finished or cancelled job becomes idle; a job that someone has
  // submitted again meanwhile keeps its state.
  int s = DONE;
  if (!state_.compare_exchange_strong(s, IDLE)) {
    s = CANCELLED;
    state_.compare_exchange_strong(s, IDLE);
  }
  return true;
}

// ---- ThreadPool ------------------------------------------------------------

ThreadPool::ThreadPool(const attr_t* attr) : attr_(attr ? *attr : kDefaultAttr), pid_(getpid()) {
  pthread_mutex_init(&mutex_, nullptr);
  pthread_condattr_t ca;
  pthread_condattr_init(&ca);
  pthread_condattr_setclock(&ca, CLOCK_MONOTONIC);
  pthread_cond_init(&agerCond_, &ca);
  pthread_condattr_destroy(&ca);
  pthread_cond_init(&drainedCond_, nullptr);
}

ThreadPool::~ThreadPool() {
  if (getpid() != pid_) {
    // A forked child: the workers belong to the parent; leave them be.
    return;
  }
  std::list<Thread*> idle;
  pthread_mutex_lock(&mutex_);
  closing_ = true;
  for (Job* job : queue_) {
    job->state_.store(Job::CANCELLED);
    // Finish calls Release with the mutex held here, so an override that locks the pool again
    // would block on itself.
    Job::Finish(job);
  }
  queue_.clear();
  // Once off the list, a worker that times out gets false from DropIdle and does not delete
  // itself, so Stop, Join and delete below find it alive.
  idle.swap(idle_);
  pthread_cond_broadcast(&agerCond_);
  pthread_mutex_unlock(&mutex_);

  for (Thread* t : idle) {
    t->Stop();
    t->Join();
    delete t;
  }

  std::list<Thread*> finished;
  pthread_mutex_lock(&mutex_);
  while (!busy_.empty()) pthread_cond_wait(&drainedCond_, &mutex_);
  finished.swap(finished_);
  const bool ager = agerRunning_;
  pthread_mutex_unlock(&mutex_);
  for (Thread* t : finished) {
    t->Join();
    delete t;
  }
  if (ager) pthread_join(ager_, nullptr);

  pthread_cond_destroy(&drainedCond_);
  pthread_cond_destroy(&agerCond_);
  pthread_mutex_destroy(&mutex_);
}

bool ThreadPool::Submit(Job* job) {
  if (job == nullptr) return false;
  std::deque<Handout> out;
  pthread_mutex_lock(&mutex_);
  int expected = Job::IDLE;
  if (closing_ || !job->state_.compare_exchange_strong(expected, Job::QUEUED)) {
    pthread_mutex_unlock(&mutex_);
    return false;
  }
  // Cleared before any worker can get the job; done later, it could wipe out the signal set by
  // Finish and leave the waiters stuck.
  job->done_.Clear();
  job->queuedAt_ = MonotonicMs();
  queue_.push_back(job);
  DispatchLocked(out);
  if (!queue_.empty()) ArmAger();
  pthread_mutex_unlock(&mutex_);
  Give(out);
  return true;
}

void ThreadPool::DispatchLocked(std::deque<Handout>& out) {
  while (!queue_.empty()) {
    Job* oldest = queue_.front();
    const int busy = static_cast<int>(busy_.size());
    const bool aged = MonotonicMs() - oldest->queuedAt_ > attr_.ageLimit;
    // With the default limits a job starts at once while 2 workers are busy; with 3 busy, a job
    // queued for 400 ms stays and one queued for 1001 ms goes.
    if (!(busy < attr_.noCheck || (aged && busy < attr_.maxBusy))) break;
    Thread* worker;
    if (!idle_.empty()) {
      worker = idle_.front();
      idle_.pop_front();
    } else {
      worker = new Thread(this, attr_.ageLimit);
      if (!worker->Start()) {
        delete worker;
        // No thread to be had now: the job waits again from the back.
        queue_.pop_front();
        // The new time keeps the queue in order of age; with the old one the ager would find the
        // job still due and retry without a pause.
        oldest->queuedAt_ = MonotonicMs();
        queue_.push_back(oldest);
        break;
      }
    }
    queue_.pop_front();
    oldest->state_.store(Job::RUNNING);
    busy_.push_back(worker);
    out.push_back({worker, oldest});
  }
}

void ThreadPool::Give(std::deque<Handout>& out) {
  for (const Handout& h : out) h.worker->Give(h.job);
}

Job* ThreadPool::Recycle(Thread* worker, bool* end, bool* detach) {
  pthread_mutex_lock(&mutex_);
  const int busy = static_cast<int>(busy_.size());
  if (!queue_.empty()) {
    Job* oldest = queue_.front();
    const bool aged = MonotonicMs() - oldest->queuedAt_ > attr_.ageLimit;
    // This worker is still in busy_, hence <= where DispatchLocked has <: with noCheck at 3 it
    // takes the next job at once when 3 are busy, itself included, but with 4 only an aged one.
    if (busy <= attr_.noCheck || (aged && busy <= attr_.maxBusy)) {
      queue_.pop_front();
      oldest->state_.store(Job::RUNNING);
      pthread_mutex_unlock(&mutex_);
      return oldest;
    }
  }
  busy_.remove(worker);
  if (closing_) {
    finished_.push_back(worker);
    *end = true;
    *detach = false;
    pthread_cond_broadcast(&drainedCond_);
  } else if (static_cast<int>(idle_.size()) < attr_.maxIdle) {
    idle_.push_back(worker);
  } else {
    *end = true;
    *detach = true;
  }
  pthread_mutex_unlock(&mutex_);
  return nullptr;
}

// Settles the race between a worker's time-out and the pool picking it: whoever takes it off idle_
// under the mutex decides.
bool ThreadPool::DropIdle(Thread* worker) {
  pthread_mutex_lock(&mutex_);
  auto it = std::find(idle_.begin(), idle_.end(), worker);
  const bool found = it != idle_.end();
  if (found) idle_.erase(it);
  pthread_mutex_unlock(&mutex_);
  return found;
}

bool ThreadPool::Cancel(Job* job) {
  if (job == nullptr) return false;
  pthread_mutex_lock(&mutex_);
  auto it = std::find(queue_.begin(), queue_.end(), job);
  const bool found = it != queue_.end();
  if (found) {
    queue_.erase(it);
    job->state_.store(Job::CANCELLED);
    Job::Finish(job);
  }
  pthread_mutex_unlock(&mutex_);
  return found;
}

// Called with the mutex held. The thread is started when a job is first left in the queue; if that
// fails, the flag stays false and a later Submit tries again.
void ThreadPool::ArmAger() {
  if (agerRunning_) {
    pthread_cond_signal(&agerCond_);
    return;
  }
  agerRunning_ = pthread_create(&ager_, nullptr, &ThreadPool::AgerMain, this) == 0;
}

// Without this thread a job queued behind busy workers would wait for the
// next Submit or finished job, however long it has waited.
void* ThreadPool::AgerMain(void* arg) {
  ThreadPool* pool = static_cast<ThreadPool*>(arg);
  pthread_mutex_lock(&pool->mutex_);
  while (!pool->closing_) {
    if (pool->queue_.empty() || static_cast<int>(pool->busy_.size()) >= pool->attr_.maxBusy) {
      pthread_cond_wait(&pool->agerCond_, &pool->mutex_);
      continue;
    }
    // One more than the limit, because DispatchLocked asks for an age above it: a job queued at
    // 5000 with a limit of 1000 is due at 6001. At 6000 it would be refused and this loop would
    // spin.
    const long long due = pool->queue_.front()->queuedAt_ + pool->attr_.ageLimit + 1;
    if (MonotonicMs() < due) {
      timespec ts{static_cast<time_t>(due / 1000), static_cast<long>(due % 1000) * 1000000L};
      pthread_cond_timedwait(&pool->agerCond_, &pool->mutex_, &ts);
      continue;
    }
    std::deque<Handout> out;
    pool->DispatchLocked(out);
    pthread_mutex_unlock(&pool->mutex_);
    pool->Give(out);
    pthread_mutex_lock(&pool->mutex_);
  }
  pthread_mutex_unlock(&pool->mutex_);
  return nullptr;
}

int ThreadPool::BusyCount() {
  pthread_mutex_lock(&mutex_);
  int n = static_cast<int>(busy_.size());
  pthread_mutex_unlock(&mutex_);
  return n;
}

int ThreadPool::IdleCount() {
  pthread_mutex_lock(&mutex_);
  int n = static_cast<int>(idle_.size());
  pthread_mutex_unlock(&mutex_);
  return n;
}

int ThreadPool::QueuedCount() {
  pthread_mutex_lock(&mutex_);
  int n = static_cast<int>(queue_.size());
  pthread_mutex_unlock(&mutex_);
  return n;
}

// ---- NamedThreadPool -------------------------------------------------------

NamedThreadPool::NamedThreadPool(const attr_t* attr) : ThreadPool(attr) {}

NamedThreadPool::~NamedThreadPool() = default;

// Registers the job without queueing it. The map keeps bare pointers, so the name must be removed
// before the job is deleted.
bool NamedThreadPool::AddName(NamedJob* job) {
  if (job == nullptr || job->Name() == nullptr) return false;
  pthread_mutex_lock(&mutex_);
  const bool added = names_.emplace(job->Name(), job).second;
  pthread_mutex_unlock(&mutex_);
  return added;
}

void NamedThreadPool::RemoveName(const char* name) {
  if (name == nullptr) return;
  pthread_mutex_lock(&mutex_);
  names_.erase(name);
  pthread_mutex_unlock(&mutex_);
}

// The pointer is used after the mutex is released, so the caller must keep others from deleting
// the job meanwhile.
NamedJob* NamedThreadPool::FindName(const char* name) {
  if (name == nullptr) return nullptr;
  pthread_mutex_lock(&mutex_);
  auto it = names_.find(name);
  NamedJob* job = it != names_.end() ? it->second : nullptr;
  pthread_mutex_unlock(&mutex_);
  return job;
}

}  // namespace brenic
