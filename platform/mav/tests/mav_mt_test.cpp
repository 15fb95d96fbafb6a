#include <mav/mav.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

// Several threads share one compiled pattern, each with its own search
// state, and also search without a state; every thread must see exactly the
// matches of its own texts.
TEST(MavThreads, OnePatternManyStates) {
    const std::string pat = "ERROR [0-9]+ (?:disk|net)";
    MAV* p = mavCompile(pat.data(), static_cast<int>(pat.size()), MAV_EXTENDED, 0, 0);
    ASSERT_NE(p, nullptr);

    constexpr int kThreads = 8;
    constexpr int kEntries = 300;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([p, t, &failures] {
            MAV_SEARCH* s = mavPreallocSearch(p);
            if (!s) {
                ++failures;
                return;
            }
            for (int i = 0; i < kEntries; ++i) {
                // Entry i of thread t: the match, when there is one, spans
                // the two pieces at a place that depends on t and i.
                const bool hit = (i + t) % 3 != 0;
                const std::string pad(static_cast<size_t>((i * 7 + t) % 50), '.');
                const std::string first = pad + "ERROR " + std::to_string(t * 1000 + i);
                const std::string second = hit ? " disk\n" : " cpu\n";
                mavResetSearch(s);
                int start = -2;
                int r1 = mavMatch(p, first.data(), static_cast<int>(first.size()),
                                  MAV_LINES | MAV_CONTINUE, s, &start);
                int r2 = mavMatch(p, second.data(), static_cast<int>(second.size()),
                                  MAV_LINES | MAV_CONTINUE, s, &start);
                const int length = static_cast<int>(first.size() - pad.size()) + 5;
                if (r1 != 0) ++failures;
                if (hit && (r2 != length + 1 || start != static_cast<int>(pad.size()))) ++failures;
                if (!hit && (r2 != 0 || start != -1)) ++failures;

                // The same entry as one text, without a state.
                const std::string whole = first + second;
                int r3 = mavMatch(p, whole.data(), static_cast<int>(whole.size()), MAV_TEXT);
                if ((r3 != 0) != hit) ++failures;
            }
            mavFreeSearch(s);
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    mavFree(p);
}

// Compiling, matching and freeing in parallel share nothing.
TEST(MavThreads, IndependentPatternsInParallel) {
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([t, &failures] {
            for (int i = 0; i < 200; ++i) {
                const std::string word = "w" + std::to_string(t) + "_" + std::to_string(i);
                const std::string pat = "^" + word + "$";
                MAV* p = mavCompile(pat.data(), static_cast<int>(pat.size()), MAV_EXTENDED, 0, 0);
                if (!p) {
                    ++failures;
                    continue;
                }
                const std::string other = word + "x";
                if (mavMatch(p, word.data(), static_cast<int>(word.size()), MAV_TEXT) !=
                    static_cast<int>(word.size()) + 1) {
                    ++failures;
                }
                if (mavMatch(p, other.data(), static_cast<int>(other.size()), MAV_TEXT) != 0) {
                    ++failures;
                }
                mavFree(p);
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
}

}  // namespace
