// Waiting helpers for the library's multi-threaded tests.
#ifndef SARN_TESTS_MT_WAIT_H
#define SARN_TESTS_MT_WAIT_H

#include <atomic>
#include <chrono>
#include <thread>

namespace mtwait {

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

} // namespace mtwait

#endif
