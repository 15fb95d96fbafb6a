// zeb::CPThreadTime and deadline computation.
#include "zeb/time.h"

#include <atomic>

#include "monoclock.h"

namespace zeb {

namespace {
std::atomic<unsigned> g_epochTicks{0};
} // namespace

void CPThreadTime::SetNow()
{
    timespec now = sarn::detail::MonoNow();
    m_sec = now.tv_sec;
    // Cuts to whole milliseconds: 123456789 ns becomes 123000000.
    m_nsec = (now.tv_nsec / 1000000) * 1000000;
}

unsigned CPThreadTime::Ticks() const
{
    // Hundredths of a second: 12 s and 340000000 ns give 1234. The sum is 64-bit and the cast
    // wraps it after about 497 days, so compare ticks by unsigned subtraction.
    return static_cast<unsigned>(static_cast<uint64_t>(m_sec) * 100u
                                 + static_cast<uint64_t>(m_nsec / 10000000));
}

void CPThreadTime::ToTimeSpec(timespec& out) const
{
    out.tv_sec = m_sec;
    out.tv_nsec = m_nsec;
}

void CPThreadTime::SetEpoch()
{
    CPThreadTime t;
    t.SetNow();
    g_epochTicks.store(t.Ticks(), std::memory_order_relaxed);
}

// Returns 0 until SetEpoch has run.
unsigned CPThreadTime::Epoch()
{
    return g_epochTicks.load(std::memory_order_relaxed);
}

unsigned NowTicks()
{
    CPThreadTime t;
    t.SetNow();
    return t.Ticks();
}

void CalculateTimeSpec(timespec& out, unsigned hundredths)
{
    out = sarn::detail::MonoDeadline(hundredths);
}

} // namespace zeb
