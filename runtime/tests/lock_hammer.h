// Counts under a lock from several threads at once: the total comes out
// right only when the lock excludes.
#ifndef SARN_TESTS_LOCK_HAMMER_H
#define SARN_TESTS_LOCK_HAMMER_H

#include <thread>
#include <vector>

template <typename Lock, typename Unlock>
long CountUnderLock(Lock lock, Unlock unlock, int threads = 4, int each = 5000)
{
    long counter = 0;
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&] {
            for (int i = 0; i < each; ++i) {
                lock();
                ++counter;
                unlock();
            }
        });
    for (auto& t : pool)
        t.join();
    return counter;
}

#endif
