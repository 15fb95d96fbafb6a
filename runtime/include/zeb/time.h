// zeb time values: ticks are 32-bit counts of hundredths of a second from
// the monotonic clock, ordered by their signed 32-bit difference so that
// the order survives the counter's wrap.
#ifndef ZEB_TIME_H
#define ZEB_TIME_H

#include <cstdint>
#include <time.h>

namespace zeb {

class CPThreadTime {
public:
    CPThreadTime() : m_sec(0), m_nsec(0) {}

    // The current time, millisecond resolution.
    void SetNow();
    // seconds * 100 + nanoseconds / 10,000,000, modulo 2^32.
    unsigned Ticks() const;
    void ToTimeSpec(timespec& out) const;

    // The process-wide epoch: 0 ticks until SetEpoch is first called.
    static void SetEpoch();
    static unsigned Epoch();

private:
    time_t m_sec;
    long m_nsec;
};

// The current ticks.
unsigned NowTicks();

// An absolute monotonic deadline h hundredths of a second from now, for
// waits on the library's condition variables.
void CalculateTimeSpec(timespec& out, unsigned hundredths);

// a - b as a signed 32-bit number.
inline int32_t TickDiff(unsigned a, unsigned b)
{
    return static_cast<int32_t>(a - b);
}

// True when tick a is earlier than tick b.
inline bool TickBefore(unsigned a, unsigned b)
{
    return TickDiff(a, b) < 0;
}

} // namespace zeb

#endif
