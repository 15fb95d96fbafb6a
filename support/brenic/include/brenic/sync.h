// Synchronisation objects of libbrenic: a counted-release condition, a
// recursive reader-writer lock that lets a reader become the writer, and a
// two-sided shared lock. All time-outs are in milliseconds and measured on
// the monotonic clock, so a change of the wall clock never stalls a wait.
#pragma once

#include <pthread.h>

#include <map>

namespace brenic {

// 1: every operation takes the condition's own mutex.
// 0: the caller holds it (Lock/Unlock) around the operations.
enum condtype_t { COND_CALLER_LOCKED = 0, COND_SELF_LOCKED = 1 };

class Condition {
 public:
  explicit Condition(condtype_t kind = COND_SELF_LOCKED);
  ~Condition();
  Condition(const Condition&) = delete;
  Condition& operator=(const Condition&) = delete;

  // Signals with n releases; a negative n (or an earlier negative Set not yet
  // cleared) leaves it signalled until Clear. Set(0) takes the signal back.
  void Set(int n);
  // Releases up to n threads already waiting (negative: all of them).
  // Answers the number released, or -1 when the condition is signalled.
  int Pulse(int n);
  // Waits up to ms milliseconds (negative: without limit); true when released.
  bool Wait(int ms);
  void Clear();
  // Threads inside Wait now (diagnostics and tests).
  int Waiting();

  void Lock();
  void Unlock();

 private:
  void LockIfOwn();
  void UnlockIfOwn();

  pthread_mutex_t mutex_;
  pthread_cond_t cond_;
  condtype_t kind_;
  bool signalled_ = false;
  int pending_ = 0;  // -1: signalled until cleared
  int waiters_ = 0;
  unsigned generation_ = 0;
};

// Recursive reader-writer lock. A thread holding the write hold may take
// further read or write holds (they nest as write holds); a thread holding
// read holds may take the write hold once no other thread reads.
//
// Two readers that both try to become the writer would wait for each other
// forever; the second such attempt is refused instead (LockWrite answers
// false and takes nothing), so that caller must give up its write work.
class RWLock {
 public:
  RWLock();
  ~RWLock();
  RWLock(const RWLock&) = delete;
  RWLock& operator=(const RWLock&) = delete;

  void LockRead();
  // True when the write hold was taken; false only for a refused upgrade.
  [[nodiscard]] bool LockWrite();
  // Releases one hold of the calling thread (a write hold first); false, and
  // nothing changes, when the caller holds nothing.
  bool Unlock();

  // True while a reader waits to become the writer (diagnostics and tests).
  bool UpgradePending();

 private:
  pthread_mutex_t mutex_;
  pthread_cond_t cond_;
  int reads_ = 0;        // read holds of all threads
  int writeDepth_ = 0;   // nested write holds of the writer
  pthread_t writer_{};
  bool upgrading_ = false;  // a reader waits to become the writer
  std::map<pthread_t, int> ownReads_;
};

// A lock with two sides (0 and 1); any number of holders share one side
// while the other side waits.
class RRLock {
 public:
  RRLock();
  ~RRLock();
  RRLock(const RRLock&) = delete;
  RRLock& operator=(const RRLock&) = delete;

  void Lock(int side);
  bool TryLock(int side);
  void Unlock();

 private:
  pthread_mutex_t mutex_;
  pthread_cond_t cond_;
  int side_ = -1;
  int holders_ = 0;
};

// Milliseconds since the epoch (wall clock), as the pool's callers report it.
long long GetCurrentTime();
// Milliseconds on the monotonic clock, for ages and durations.
long long MonotonicMs();

}  // namespace brenic
