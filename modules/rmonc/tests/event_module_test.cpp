// rmonc-module loaded by the real core in this program, its main loop on a
// thread: events defined by the event table, pulses from several threads
// while the core thread changes and destroys rows, and the module closed
// and loaded again while threads keep pulsing.
#include "inprocess_agent.h"

#include <kx/kx.h>
#include <varnex/events.h>

#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using rmonctest::Get;
using rmonctest::SetInt;

const char* const kEntry = ".1.3.6.1.2.1.16.9.1.1";

std::string Col(int column, int index)
{
    return std::string(kEntry) + "." + std::to_string(column) + "." + std::to_string(index);
}

// creates a valid event row of that type
void MakeEvent(int index, int type)
{
    ASSERT_EQ(SetInt(Col(7, index), 2), 0);
    ASSERT_EQ(SetInt(Col(3, index), type), 0);
    ASSERT_EQ(SetInt(Col(7, index), 1), 0);
}

// The log indexes of an event, by GETNEXT over logIndex.
std::vector<uint32_t> LogIndexes(int event)
{
    std::vector<uint32_t> out;
    KX_OBJID_T col;
    KXObjidSetStr(&col, ".1.3.6.1.2.1.16.9.2.1.2");
    KX_VARBIND_T vb;
    KXVarBindInit(&vb);
    KXObjidCopy(&vb.oid, &col);
    uint32_t e = (uint32_t)event;
    KXObjidAppend(&vb.oid, &e, 1);
    while (KXMibGetNext(&vb) && KXObjidIsPrefix(&col, &vb.oid) && vb.oid.len == col.len + 2 &&
           vb.oid.ids[col.len] == e)
        out.push_back((uint32_t)vb.value.v.i);
    KXVarBindFree(&vb);
    return out;
}

TEST(RmoncEvents, ExistOnlyWhileTheirRowIsValid)
{
    EXPECT_FALSE(KXEventVerify(11));
    MakeEvent(11, 1);
    EXPECT_TRUE(KXEventVerify(11));
    int type = 0;
    EXPECT_TRUE(KXEventType(11, &type));
    EXPECT_EQ(type, 1);
    // type 1 is stamped but not logged
    KXEventPulse(11, nullptr, nullptr, 1, nullptr, nullptr);
    EXPECT_NE(Get(Col(5, 11)), 0u);
    EXPECT_TRUE(LogIndexes(11).empty());
    // a change of type reaches the manager at once
    ASSERT_EQ(SetInt(Col(3, 11), 2), 0);
    EXPECT_TRUE(KXEventType(11, &type));
    EXPECT_EQ(type, 2);
    KXEventPulse(11, nullptr, nullptr, 1, nullptr, nullptr);
    EXPECT_EQ(LogIndexes(11), std::vector<uint32_t>{1});
    ASSERT_EQ(SetInt(Col(7, 11), 3), 0);
    EXPECT_FALSE(KXEventVerify(11));
    EXPECT_EQ(KXEventRegister(11, [](int, void*, void*) {}, nullptr), 0);
    ASSERT_EQ(SetInt(Col(7, 11), 4), 0);
    int t = 0;
    Get(Col(3, 11), &t);
    EXPECT_EQ(t, KX_ASN_NOSUCHINSTANCE);
}

TEST(RmoncEvents, PulsesFromThreadsWhileRowsChange)
{
    for (int i = 1; i <= 3; ++i)
        MakeEvent(i, 2);
    std::atomic<bool> stop{false};
    std::vector<std::thread> pulsers;
    for (int t = 0; t < 4; ++t)
        pulsers.emplace_back([&, t] {
            while (!stop.load())
                KXEventPulse(1 + (t % 3), nullptr, nullptr, 1, nullptr, nullptr);
        });
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(400);
    while (std::chrono::steady_clock::now() < until) {
        // row 2 goes underCreation and back; row 3 is destroyed and made again
        SetInt(Col(7, 2), 3);
        SetInt(Col(7, 2), 1);
        SetInt(Col(7, 3), 4);
        MakeEvent(3, 2);
        LogIndexes(1);
    }
    stop = true;
    for (auto& th : pulsers)
        th.join();
    // Row 1 was never touched: its log is full and numbered without gaps.
    std::vector<uint32_t> log = LogIndexes(1);
    ASSERT_EQ(log.size(), 50u);
    for (size_t i = 1; i < log.size(); ++i)
        EXPECT_EQ(log[i], log[i - 1] + 1);
    for (int i = 1; i <= 3; ++i)
        SetInt(Col(7, i), 4);
}

TEST(RmoncEvents, ModuleCloseWhileOtherThreadsPulse)
{
    MakeEvent(21, 2);
    std::atomic<bool> stop{false};
    std::thread pulser([&] {
        while (!stop.load()) {
            KXEventPulse(21, nullptr, nullptr, 1, nullptr, nullptr);
            KXEventVerify(21);
        }
    });
    int id = 0;
    for (int m = KXSubAgentGetNext(0); m > 0; m = KXSubAgentGetNext(m)) {
        const char* path = KXSubAgentGetPath(m);
        if (path && std::string(path).find("rmonc") != std::string::npos)
            id = m;
    }
    ASSERT_GT(id, 0);
    KXSubAgentUnload(id, 0);
    // the event manager survives the module, empty of events
    EXPECT_FALSE(KXEventVerify(21));
    int again = KXSubAgentLoad("rmonc", 0);
    EXPECT_GT(again, 0);
    MakeEvent(21, 2);
    EXPECT_TRUE(KXEventVerify(21));
    stop = true;
    pulser.join();
    // the module loaded again is the event manager's listener again
    KXEventPulse(21, nullptr, nullptr, 1, nullptr, nullptr);
    EXPECT_FALSE(LogIndexes(21).empty());
    SetInt(Col(7, 21), 4);
}

}  // namespace

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new rmonctest::Agent({"EventLogLimit=50"}));
    return RUN_ALL_TESTS();
}
