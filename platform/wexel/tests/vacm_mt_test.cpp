// The VACM objects lock per call: the request path checks views while the
// console or a module thread edits them.
#include <wexel/vacm.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

TEST(VacmThreads, ChecksRunWhileEntriesChange)
{
    auto* views = vacm::VACMGetMibViewGroup();
    auto* groups = vacm::VACMGetSecurityGroup();
    snmp::ObjectId base{1, 3, 6, 1, 2, 1};
    ASSERT_TRUE(views->AddView("mt", base, snmp::ObjectId(), vacm::VACM_VIEW_INCLUDED));
    std::atomic<bool> stop{false};
    std::atomic<long> included{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 3; ++t)
        readers.emplace_back([&] {
            uint32_t oid[] = {1, 3, 6, 1, 2, 1, 1, 1, 0};
            std::string g;
            while (!stop.load()) {
                if (views->Check("mt", oid, 9) == vacm::VIEW_INCLUDED)
                    ++included;
                groups->GroupName(g, 3, "u1");
            }
        });
    for (uint32_t i = 0; i < 2000; ++i) {
        snmp::ObjectId sub = base;
        sub += i;
        views->AddView("mt", sub, snmp::ObjectId(), vacm::VACM_VIEW_EXCLUDED);
        groups->AddTuple("g" + std::to_string(i % 3), "u1", 3);
        views->RemoveView("mt", sub);
    }
    // the readers saw the view at least once before they stop
    while (included.load() == 0)
        std::this_thread::yield();
    stop = true;
    for (auto& r : readers)
        r.join();
    // .1.3.6.1.2.1.1 was excluded only for a moment; the base stays included
    EXPECT_EQ(views->Check("mt", base.Ids(), base.Length()), vacm::VIEW_INCLUDED);
}
