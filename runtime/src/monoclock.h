// Internal: deadlines and condition variables on CLOCK_MONOTONIC.
//
// Every tick and timed wait of the library runs on the monotonic clock, so a
// manager that sets the system clock by SNMP neither stalls nor shortens
// pending waits.
#ifndef SARN_SRC_MONOCLOCK_H
#define SARN_SRC_MONOCLOCK_H

#include <pthread.h>
#include <time.h>

namespace sarn::detail {

inline timespec MonoNow()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts;
}

// now + h hundredths of a second, read with millisecond resolution.
inline timespec MonoDeadline(unsigned long hundredths)
{
    timespec now = MonoNow();
    long long ns = (now.tv_nsec / 1000000) * 1000000LL
                   + static_cast<long long>(hundredths % 100) * 10000000LL;
    timespec out;
    out.tv_sec = now.tv_sec + static_cast<time_t>(hundredths / 100) + static_cast<time_t>(ns / 1000000000LL);
    out.tv_nsec = static_cast<long>(ns % 1000000000LL);
    return out;
}

inline bool MonoReached(const timespec& deadline)
{
    timespec now = MonoNow();
    return now.tv_sec > deadline.tv_sec
           || (now.tv_sec == deadline.tv_sec && now.tv_nsec >= deadline.tv_nsec);
}

// A condition variable whose timed waits take monotonic deadlines.
inline void InitMonoCond(pthread_cond_t* cond)
{
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(cond, &attr);
    pthread_condattr_destroy(&attr);
}

} // namespace sarn::detail

#endif
