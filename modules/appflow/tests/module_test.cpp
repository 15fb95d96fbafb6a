// The module in the real core, for the threads it meets: host names of its
// rows answered by the resolver's thread while rows change and go, and
// on/off events pulsed from a thread of another module.
#include "inprocess_agent.h"
#include "kx_wait.h"

#include <varnex/events.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

using namespace rmonctest;

namespace {

const std::string kCtl = ".1.3.6.1.4.1.1977.7.1.1.";
const std::string kEvent = ".1.3.6.1.2.1.16.9.1.1.";

std::string O(int col, int row)
{
    return kCtl + std::to_string(col) + "." + std::to_string(row);
}

int SetOid(const std::string& oid, const std::string& value)
{
    KX_VARBIND_T vb;
    KXVarBindInit(&vb);
    KX_OBJID_T v;
    KXObjidSetStr(&v, value.c_str());
    KXVarBindSetObjid(&vb, &v);
    int rc = SetValue(oid, vb);
    KXVarBindFree(&vb);
    return rc;
}

Agent* g_agent = nullptr;

// Names in /etc/hosts, looked up on the resolver's thread.
TEST(AppflowModule, NamesAnsweredWhileRowsChangeAndGo)
{
    for (int row = 1; row <= 20; ++row) {
        ASSERT_EQ(SetInt(O(20, row), 5), 0);
        ASSERT_EQ(SetOid(O(2, row), ".1.3.6.1.2.1.2.2.1.1.900"), 0);
        // each commit gives a name back and asks for another, while the
        // resolver may still be answering the one before
        for (const char* name : {"vm", "runsc", "vm", "localhost"})
            ASSERT_EQ(SetOctets(O(3, row), name), 0);
        ASSERT_EQ(SetOctets(O(4, row), row % 2 ? "runsc" : "vm"), 0);
        if (row % 3 == 0) {
            ASSERT_EQ(SetInt(O(20, row), 6), 0);   // gone before its names are answered
            continue;
        }
        ASSERT_TRUE(kxtest::Eventually([&] { return Get(O(20, row)) == 2; }, 10000)) << "row " << row;
        ASSERT_EQ(SetInt(O(20, row), 1), 0);
    }
    for (int row = 1; row <= 20; ++row) {
        if (row % 3 != 0) {
            EXPECT_EQ(Get(O(20, row)), 1u) << row;
            ASSERT_EQ(SetInt(O(20, row), 6), 0);
        }
    }
}

// Handlers run on the pulsing thread; the switch waits for the core.
TEST(AppflowModule, EventsPulsedFromAnotherThreadSwitchCollection)
{
    for (int e : {31, 32}) {
        ASSERT_EQ(SetInt(kEvent + "7." + std::to_string(e), 2), 0);
        ASSERT_EQ(SetInt(kEvent + "3." + std::to_string(e), 1), 0);
        ASSERT_EQ(SetInt(kEvent + "7." + std::to_string(e), 1), 0);
    }
    ASSERT_EQ(SetInt(O(20, 40), 5), 0);
    ASSERT_EQ(SetOid(O(2, 40), ".1.3.6.1.2.1.2.2.1.1.900"), 0);
    ASSERT_EQ(SetOctets(O(3, 40), "*"), 0);
    ASSERT_EQ(SetInt(O(8, 40), 31), 0);
    ASSERT_EQ(SetInt(O(9, 40), 32), 0);
    ASSERT_EQ(SetInt(O(20, 40), 1), 0);

    std::atomic<bool> done{false};
    std::thread pulser([&] {
        for (int i = 0; i < 400; ++i)
            KXEventPulse(i % 2 ? 31 : 32, nullptr, nullptr, 0, nullptr, nullptr);
        KXEventPulse(32, nullptr, nullptr, 0, nullptr, nullptr);
        done = true;
    });
    while (!done)
        Get(O(7, 40));
    pulser.join();
    EXPECT_TRUE(kxtest::Eventually([&] { return Get(O(7, 40)) == 2; }, 5000));
    KXEventPulse(31, nullptr, nullptr, 0, nullptr, nullptr);
    EXPECT_TRUE(kxtest::Eventually([&] { return Get(O(7, 40)) == 1; }, 5000));
    // a row that is gone is not switched
    ASSERT_EQ(SetInt(O(20, 40), 6), 0);
    KXEventPulse(32, nullptr, nullptr, 0, nullptr, nullptr);
    int type = 0;
    EXPECT_TRUE(kxtest::Eventually([&] { Get(O(7, 40), &type); return type == KX_ASN_NOSUCHINSTANCE; }, 5000));
}

}  // namespace

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    g_agent = new Agent({"Modules=rmonc,appflow", "WriteCommunity=private", "CaptureInterfaces=none",
                         "CaptureFile=900, cap0, cap.pcap, 10.9.0.1, fast"});
    ::testing::AddGlobalTestEnvironment(g_agent);
    return RUN_ALL_TESTS();
}
