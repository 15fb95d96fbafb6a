/*
 * Checks how the event log numbers and keeps its entries: indexes start at 1, a limit drops the
 * oldest entries, a limit of 0 drops none, and Clear() restarts the numbering. Entries are read
 * back by walking Size() indexes up from FirstIndex(), and a last test appends from several
 * threads at once.
 */
#include "event_log.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

using rmonc::EventLog;

namespace {

std::vector<uint32_t> Indexes(const EventLog& log)
{
    std::vector<uint32_t> out;
    uint32_t first = log.FirstIndex();
    for (uint32_t i = first; i < first + log.Size(); ++i) {
        EVENT_LOGENTRY_T e;
        if (log.Find(i, e))
            out.push_back(e.logIndex);
    }
    return out;
}

}  // namespace

TEST(EventLog, LimitDropsTheOldestOnePerEntry)
{
    EventLog log(3);
    // Index t gets time t * 10, so after five appends the three kept entries are 3 to 5 and index
    // 5 holds 50.
    for (uint32_t t = 1; t <= 5; ++t)
        log.Append(t * 10);
    EXPECT_EQ(Indexes(log), (std::vector<uint32_t>{3, 4, 5}));
    EXPECT_EQ(log.Append(60), 6u);
    EXPECT_EQ(Indexes(log), (std::vector<uint32_t>{4, 5, 6}));
    EVENT_LOGENTRY_T e;
    ASSERT_TRUE(log.Find(5, e));
    EXPECT_EQ(e.logTime, 50u);
    EXPECT_FALSE(log.Find(3, e));
    EXPECT_FALSE(log.Find(7, e));
    EXPECT_FALSE(log.Find(0, e));
}

TEST(EventLog, NoLimitAndRestartAfterClear)
{
    EventLog log(0);
    for (int i = 0; i < 2500; ++i)
        log.Append(i);
    EXPECT_EQ(log.Size(), 2500u);
    EXPECT_EQ(log.FirstIndex(), 1u);
    log.Clear();
    EVENT_LOGENTRY_T e;
    EXPECT_FALSE(log.Find(1, e));
    EXPECT_EQ(log.FirstIndex(), 1u);
    EXPECT_EQ(log.Append(7), 1u);
}

TEST(EventLog, ConcurrentAppendsKeepIndexesUnique)
{
    EventLog log(100);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 1000; ++i)
                log.Append(i);
        });
    for (int i = 0; i < 1000; ++i) {
        EVENT_LOGENTRY_T e;
        uint32_t first = log.FirstIndex();
        // The result is ignored because a writer may drop that entry between the two calls.
        log.Find(first, e);
    }
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(log.Size(), 100u);
    // 4 * 1000 appends with 100 kept: 4000 - 100 + 1 = 3901.
    EXPECT_EQ(log.FirstIndex(), 3901u);
    EXPECT_EQ(Indexes(log).back(), 4000u);
}
