/*
 * Builds a condition with counted releases, two locks and the clock functions on pthread mutexes
 * and condition variables. Each object keeps its counts under its own mutex, and a blocked thread
 * tests them again after a wake-up, so a stray wake-up does no harm. Timed waits turn their
 * duration into one monotonic deadline at the start; the two locks wait without limit.
 */
#include "brenic/sync.h"

#include <sys/time.h>
#include <time.h>

#include <cerrno>

namespace brenic {

namespace {

void InitMonotonicCond(pthread_cond_t* cond) {
  pthread_condattr_t attr;
  pthread_condattr_init(&attr);
  pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
  pthread_cond_init(cond, &attr);
  pthread_condattr_destroy(&attr);
}

// Takes ms of 0 or more. At 10.7 s, 1500 ms gives 11 s and 1200000000 ns, carried to 12.2 s;
// pthread_cond_timedwait refuses a nanosecond part of a full second or more.
timespec DeadlineAfter(int ms) {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  ts.tv_sec += ms / 1000;
  ts.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
  if (ts.tv_nsec >= 1000000000L) {
    ts.tv_sec += 1;
    ts.tv_nsec -= 1000000000L;
  }
  return ts;
}

}  // namespace

long long GetCurrentTime() {
  timeval tv;
  gettimeofday(&tv, nullptr);
  return static_cast<long long>(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
}

long long MonotonicMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// ---- Condition -------------------------------------------------------------

Condition::Condition(condtype_t kind) : kind_(kind) {
  pthread_mutex_init(&mutex_, nullptr);
  InitMonotonicCond(&cond_);
}

Condition::~Condition() {
  pthread_cond_destroy(&cond_);
  pthread_mutex_destroy(&mutex_);
}

void Condition::Lock() { pthread_mutex_lock(&mutex_); }
void Condition::Unlock() { pthread_mutex_unlock(&mutex_); }

// A caller-locked condition must already be locked here; with a self-locked one, an operation
// between Lock and Unlock would block on itself.
void Condition::LockIfOwn() {
  if (kind_ == COND_SELF_LOCKED) pthread_mutex_lock(&mutex_);
}
void Condition::UnlockIfOwn() {
  if (kind_ == COND_SELF_LOCKED) pthread_mutex_unlock(&mutex_);
}

void Condition::Set(int n) {
  LockIfOwn();
  signalled_ = true;
  // -1 stays until Clear; otherwise releases add up, so Set(2) and Set(1) leave 3 if none was
  // taken between.
  if (n < 0 || pending_ == -1) {
    pending_ = -1;
  } else {
    pending_ += n;
  }
  if (pending_ == 1) {
    pthread_cond_signal(&cond_);
  } else if (pending_ != 0) {
    pthread_cond_broadcast(&cond_);
  } else {
    signalled_ = false;
  }
  UnlockIfOwn();
}

// Leaves signalled_ alone and raises generation_ instead: threads already waiting see the change,
// while later ones record the new number and wait on. Pulse(5) with 3 threads waiting answers 3.
int Condition::Pulse(int n) {
  LockIfOwn();
  if (signalled_) {
    UnlockIfOwn();
    return -1;
  }
  if (n < 0 || n > waiters_) n = waiters_;
  pending_ += n;
  if (pending_ == 1) {
    ++generation_;
    pthread_cond_signal(&cond_);
  } else if (pending_ != 0) {
    ++generation_;
    pthread_cond_broadcast(&cond_);
  }
  UnlockIfOwn();
  return n;
}

bool Condition::Wait(int ms) {
  LockIfOwn();
  if (!signalled_) {
    const unsigned generation = generation_;
    const timespec deadline = DeadlineAfter(ms < 0 ? 0 : ms);
    ++waiters_;
    bool released = true;
    while (!(pending_ != 0 && (signalled_ || generation_ != generation))) {
      int rc = ms < 0 ? pthread_cond_wait(&cond_, &mutex_)
                      : pthread_cond_timedwait(&cond_, &mutex_, &deadline);
      if (rc == ETIMEDOUT) {
        // A release may have come just as the time ran out, so the test is made once more.
        released = pending_ != 0 && (signalled_ || generation_ != generation);
        break;
      }
    }
    --waiters_;
    if (!released) {
      UnlockIfOwn();
      return false;
    }
  }
  // A returning waiter takes one release: after Set(2) the first leaves 1, the second leaves 0 and
  // ends the signal. The value -1 is not used up.
  if (pending_ > 0) {
    --pending_;
    if (pending_ == 0) signalled_ = false;
  }
  UnlockIfOwn();
  return true;
}

void Condition::Clear() {
  LockIfOwn();
  pending_ = 0;
  signalled_ = false;
  UnlockIfOwn();
}

int Condition::Waiting() {
  LockIfOwn();
  const int n = waiters_;
  UnlockIfOwn();
  return n;
}

// ---- RWLock ----------------------------------------------------------------

RWLock::RWLock() {
  pthread_mutex_init(&mutex_, nullptr);
  pthread_cond_init(&cond_, nullptr);
}

RWLock::~RWLock() {
  pthread_cond_destroy(&cond_);
  pthread_mutex_destroy(&mutex_);
}

void RWLock::LockRead() {
  const pthread_t self = pthread_self();
  pthread_mutex_lock(&mutex_);
  // Without this case the writer would wait for itself below.
  if (writeDepth_ > 0 && pthread_equal(writer_, self)) {
    ++writeDepth_;
  } else {
    // Readers do not yield to a waiting writer: a thread that already reads
    // must be able to read again while someone waits to write.
    while (writeDepth_ > 0) pthread_cond_wait(&cond_, &mutex_);
    ++reads_;
    ++ownReads_[self];
  }
  pthread_mutex_unlock(&mutex_);
}

bool RWLock::LockWrite() {
  const pthread_t self = pthread_self();
  pthread_mutex_lock(&mutex_);
  if (writeDepth_ > 0 && pthread_equal(writer_, self)) {
    ++writeDepth_;
    pthread_mutex_unlock(&mutex_);
    return true;
  }
  auto own = ownReads_.find(self);
  const bool reader = own != ownReads_.end() && own->second > 0;
  if (reader) {
    if (upgrading_) {
      // Another reader already waits for us to stop reading.
      pthread_mutex_unlock(&mutex_);
      return false;
    }
    upgrading_ = true;
  }
  for (;;) {
    own = ownReads_.find(self);
    const int mine = own != ownReads_.end() ? own->second : 0;
    // A reader's own holds do not count against it: with 2 of 3 read holds it waits until the
    // third is released. Its read holds remain and must still be released after the write hold.
    if (writeDepth_ == 0 && reads_ == mine) break;
    pthread_cond_wait(&cond_, &mutex_);
  }
  if (reader) upgrading_ = false;
  writeDepth_ = 1;
  writer_ = self;
  pthread_mutex_unlock(&mutex_);
  return true;
}

bool RWLock::Unlock() {
  const pthread_t self = pthread_self();
  bool released = false;
  pthread_mutex_lock(&mutex_);
  if (writeDepth_ > 0 && pthread_equal(writer_, self)) {
    --writeDepth_;
    released = true;
  } else {
    auto own = ownReads_.find(self);
    if (own != ownReads_.end() && own->second > 0) {
      --reads_;
      if (--own->second == 0) ownReads_.erase(own);
      released = true;
    }
  }
  // Readers, writers and an upgrading reader share one condition variable, so waking a single
  // thread could pick one that still cannot go on.
  if (released) pthread_cond_broadcast(&cond_);
  pthread_mutex_unlock(&mutex_);
  return released;
}

bool RWLock::UpgradePending() {
  pthread_mutex_lock(&mutex_);
  const bool pending = upgrading_;
  pthread_mutex_unlock(&mutex_);
  return pending;
}

// ---- RRLock ----------------------------------------------------------------

RRLock::RRLock() {
  pthread_mutex_init(&mutex_, nullptr);
  pthread_cond_init(&cond_, nullptr);
}

RRLock::~RRLock() {
  pthread_cond_destroy(&cond_);
  pthread_mutex_destroy(&mutex_);
}

// A thread of the current side enters even when the other side is waiting. A thread that holds one
// side must not lock the other, as it would wait for its own hold.
void RRLock::Lock(int side) {
  pthread_mutex_lock(&mutex_);
  while (holders_ > 0 && side_ != side) pthread_cond_wait(&cond_, &mutex_);
  ++holders_;
  side_ = side;
  pthread_mutex_unlock(&mutex_);
}

bool RRLock::TryLock(int side) {
  pthread_mutex_lock(&mutex_);
  const bool ok = !(holders_ > 0 && side_ != side);
  if (ok) {
    ++holders_;
    side_ = side;
  }
  pthread_mutex_unlock(&mutex_);
  return ok;
}

void RRLock::Unlock() {
  pthread_mutex_lock(&mutex_);
  // Does nothing without holders. The last holder wakes the waiters, since they wait for the other
  // side to become empty.
  if (holders_ > 0 && --holders_ == 0) {
    side_ = -1;
    pthread_cond_broadcast(&cond_);
  }
  pthread_mutex_unlock(&mutex_);
}

}  // namespace brenic
