// Waiting helpers for tests that watch other threads or processes.
#ifndef KX_TESTS_WAIT_H
#define KX_TESTS_WAIT_H

#include <atomic>
#include <chrono>
#include <thread>

namespace kxtest {

inline long long MsSince(std::chrono::steady_clock::time_point t0)
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now() - t0).count();
}

// True when pred() holds within ms milliseconds, polled every millisecond.
template <typename F> bool Eventually(F pred, int ms = 5000)
{
    auto t0 = std::chrono::steady_clock::now();
    while (!pred()) {
        if (MsSince(t0) > ms)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

inline bool Eventually(const std::atomic<bool>& flag, int ms = 5000)
{
    return Eventually([&] { return flag.load(); }, ms);
}

} // namespace kxtest

#endif
