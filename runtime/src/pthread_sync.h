// Internal: the pthread core shared by the sarn and zeb synchronisation
// objects (owner-tracked mutex, guarded condition waits on the monotonic
// clock).
#ifndef SARN_SRC_PTHREAD_SYNC_H
#define SARN_SRC_PTHREAD_SYNC_H

#include <atomic>
#include <cerrno>
#include <pthread.h>

#include "monoclock.h"

namespace sarn::detail {

// Wait results shared by both families: 0 success, 1 timed out, 2 failed.
inline constexpr int SYNC_OK = 0;
inline constexpr int SYNC_TIMEOUT = 1;
inline constexpr int SYNC_FAILED = 2;

// Locks a mutex whose owner and hold count are tracked beside it. With the
// recursive flag the owner may lock again; only the owner's Unlock counts.
inline void OwnedLock(pthread_mutex_t& mutex, bool recursive, std::atomic<pthread_t>& owner,
                      unsigned& count)
{
    const pthread_t self = pthread_self();
    if (recursive && pthread_equal(owner.load(std::memory_order_relaxed), self)) {
        ++count;
        return;
    }
    if (pthread_mutex_lock(&mutex) != 0)
        return;
    owner.store(self, std::memory_order_relaxed);
    count = 1;
}

inline void OwnedUnlock(pthread_mutex_t& mutex, std::atomic<pthread_t>& owner, unsigned& count)
{
    if (!pthread_equal(owner.load(std::memory_order_relaxed), pthread_self()) || count == 0)
        return;
    if (--count == 0) {
        owner.store(pthread_t(), std::memory_order_relaxed);
        pthread_mutex_unlock(&mutex);
    }
}

// A mutex and the monotonic condition variable waited on under it.
inline void InitCondPair(pthread_mutex_t* mutex, pthread_cond_t* cond)
{
    pthread_mutex_init(mutex, nullptr);
    InitMonoCond(cond);
}

inline void DestroyCondPair(pthread_mutex_t* mutex, pthread_cond_t* cond)
{
    pthread_cond_destroy(cond);
    pthread_mutex_destroy(mutex);
}

class ScopedLock {
public:
    explicit ScopedLock(pthread_mutex_t* mutex) : m_mutex(mutex) { pthread_mutex_lock(m_mutex); }
    ~ScopedLock() { pthread_mutex_unlock(m_mutex); }
    ScopedLock(const ScopedLock&) = delete;
    ScopedLock& operator=(const ScopedLock&) = delete;

private:
    pthread_mutex_t* m_mutex;
};

// Waits, with mutex held, until ready() holds (SYNC_OK) or the monotonic
// deadline has really passed (SYNC_TIMEOUT); untimed when deadline is null.
// A spurious wake-up never reports success and an early time-out report is
// waited out again.
template <class Ready>
int WaitFor(pthread_cond_t* cond, pthread_mutex_t* mutex, const timespec* deadline, Ready ready)
{
    while (!ready()) {
        const int rc = deadline ? pthread_cond_timedwait(cond, mutex, deadline)
                                : pthread_cond_wait(cond, mutex);
        if (rc == 0 || ready())
            continue;
        if (rc != ETIMEDOUT || !deadline)
            return SYNC_FAILED;
        if (MonoReached(*deadline))
            return SYNC_TIMEOUT;
    }
    return SYNC_OK;
}

} // namespace sarn::detail

#endif
