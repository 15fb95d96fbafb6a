// Waiting helpers for tests that watch other threads or processes.
#ifndef KX_TESTS_WAIT_H
#define KX_TESTS_WAIT_H

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

namespace kxtest {

inline long long MsSince(std::chrono::steady_clock::time_point t0)
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now() - t0).count();
}

// True when pred() holds within ms milliseconds. Polled every millisecond at
// first, then at a twentieth of the time waited so far (at most every
// 200 ms): a wait of a minute on a predicate that runs a tool would
// otherwise keep a CPU busy the whole time, and the answer comes at most 5%
// later than it could.
template <typename F> bool Eventually(F pred, int ms = 5000)
{
    auto t0 = std::chrono::steady_clock::now();
    while (!pred()) {
        const long long waited = MsSince(t0);
        if (waited > ms)
            return false;
        // the pause between two checks of the condition, never past the deadline
        const long long pause = std::min({std::max(waited / 20, 1LL), 200LL, ms - waited + 1});
        std::this_thread::sleep_for(std::chrono::milliseconds(pause));
    }
    return true;
}

inline bool Eventually(const std::atomic<bool>& flag, int ms = 5000)
{
    return Eventually([&] { return flag.load(); }, ms);
}

} // namespace kxtest

#endif
