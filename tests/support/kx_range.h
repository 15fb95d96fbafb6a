// The least and most of some host figures while a sampler lived: on a busy
// host (builds beside the tests) processes, used memory and open files move
// by hundreds between two readings a second apart, and the agent reads them
// at some moment in between.
#ifndef KX_TESTS_RANGE_H
#define KX_TESTS_RANGE_H

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>

namespace kxtest {

template <size_t N> class RangeSampler {
public:
    using Reading = std::array<long long, N>;
    // Reads every 2 ms until stopped; Stop() wakes the reader at once.
    explicit RangeSampler(std::function<Reading()> read) : read_(std::move(read)), lo_(read_()), hi_(lo_)
    {
        thread_ = std::thread([this] {
            std::unique_lock<std::mutex> lock(mutex_);
            do
                Note(read_());
            while (!stopped_.wait_for(lock, std::chrono::milliseconds(2), [this] { return stop_; }));
        });
    }
    RangeSampler(const RangeSampler&) = delete;
    RangeSampler& operator=(const RangeSampler&) = delete;
    ~RangeSampler() { Stop(); }
    // Stops sampling after one last reading.
    void Stop()
    {
        if (thread_.joinable()) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                stop_ = true;
            }
            stopped_.notify_one();
            thread_.join();
            Note(read_());
        }
    }
    // the most seen so far, while sampling goes on
    long long HiSoFar(size_t i = 0)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return hi_[i];
    }
    // read after Stop()
    long long lo(size_t i = 0) const { return lo_[i]; }
    long long hi(size_t i = 0) const { return hi_[i]; }

private:
    void Note(const Reading& r)
    {
        for (size_t i = 0; i < N; ++i) {
            lo_[i] = std::min(lo_[i], r[i]);
            hi_[i] = std::max(hi_[i], r[i]);
        }
    }
    std::function<Reading()> read_;
    Reading lo_, hi_;
    std::mutex mutex_;
    std::condition_variable stopped_;
    bool stop_ = false;
    std::thread thread_;
};

}  // namespace kxtest

#endif
