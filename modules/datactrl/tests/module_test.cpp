// datactrl-module in the real core, with rmonc (events) and genalarm (whose
// data-control column the rows switch): handler calls from other threads
// reach the rows through the core thread, chains carry their action, and a
// pulse storm from several threads while rows change stays clean.
#include "inprocess_agent.h"

#include "kx_wait.h"

#include <kx/kx.h>
#include <varnex/events.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

using rmonctest::Get;
using rmonctest::SetInt;
using rmonctest::SetOctets;

const std::string kEvent = ".1.3.6.1.2.1.16.9.1.1";
const std::string kDc = ".1.3.6.1.4.1.1977.1.4.1";
const std::string kGa = ".1.3.6.1.4.1.1977.25.1.1";

std::string Col(const std::string& entry, int column, int index)
{
    return entry + "." + std::to_string(column) + "." + std::to_string(index);
}

void MakeEvent(int index)
{
    ASSERT_EQ(SetInt(Col(kEvent, 7, index), 2), 0);
    ASSERT_EQ(SetInt(Col(kEvent, 3, index), 1), 0);
    ASSERT_EQ(SetInt(Col(kEvent, 7, index), 1), 0);
}

// an active genalarm row that never samples during the test
void MakeAlarm(int index)
{
    ASSERT_EQ(SetInt(Col(kGa, 2, index), 5), 0);
    ASSERT_EQ(SetOctets(Col(kGa, 4, index), ".1.3.6.1.4.1.1977.99.1.0"), 0);
    ASSERT_EQ(SetInt(Col(kGa, 6, index), 3600), 0);
    ASSERT_EQ(SetInt(Col(kGa, 2, index), 1), 0);
}

int SetObjid(const std::string& oid, const std::string& value)
{
    KX_VARBIND_T vb;
    KXVarBindInit(&vb);
    KX_OBJID_T o;
    KXObjidSetStr(&o, value.c_str());
    KXVarBindSetObjid(&vb, &o);
    int rc = rmonctest::SetValue(oid, vb);
    KXVarBindFree(&vb);
    return rc;
}

int SetTicks(const std::string& oid, uint32_t value)
{
    KX_VARBIND_T vb;
    KXVarBindInit(&vb);
    KXVarBindSetUInt(&vb, KX_ASN_TIMETICKS, value);
    int rc = rmonctest::SetValue(oid, vb);
    KXVarBindFree(&vb);
    return rc;
}

// datactrl row: object, on and off events, created and activated
void MakeSwitch(int index, const std::string& object, int on, int off, int next = 0, uint32_t delay = 0)
{
    ASSERT_EQ(SetInt(Col(kDc, 10, index), 5), 0);
    ASSERT_EQ(SetObjid(Col(kDc, 2, index), object), 0);
    ASSERT_EQ(SetInt(Col(kDc, 3, index), on), 0);
    ASSERT_EQ(SetInt(Col(kDc, 4, index), off), 0);
    ASSERT_EQ(SetInt(Col(kDc, 6, index), next), 0);
    ASSERT_EQ(SetTicks(Col(kDc, 5, index), delay), 0);
    ASSERT_EQ(SetInt(Col(kDc, 10, index), 1), 0);
}

void Pulse(int event)
{
    KXEventPulse(event, nullptr, nullptr, 1, nullptr, nullptr);
}

uint32_t DataControl(int alarm)
{
    return Get(Col(kGa, 27, alarm));
}

class Datactrl : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        MakeEvent(5);
        MakeEvent(6);
        for (int i = 1; i <= 4; ++i)
            MakeAlarm(i);
    }
};

TEST_F(Datactrl, PulsesFromAnotherThreadSwitchOnTheCoreThread)
{
    MakeSwitch(1, Col(kGa, 27, 1), 5, 6);
    std::thread([] { Pulse(6); }).join();
    EXPECT_TRUE(kxtest::Eventually([] { return DataControl(1) == 2; }));
    EXPECT_EQ(Get(Col(kDc, 8, 1)), 1u);
    std::thread([] { Pulse(5); }).join();
    EXPECT_TRUE(kxtest::Eventually([] { return DataControl(1) == 1; }));
    EXPECT_EQ(Get(Col(kDc, 8, 1)), 2u);
    EXPECT_NE(Get(Col(kDc, 7, 1)), 0u);
    ASSERT_EQ(SetInt(Col(kDc, 10, 1), 6), 0);
}

TEST_F(Datactrl, DelayedChainCarriesTheActionThatStartedIt)
{
    // row 2 switches alarm 2 and, 0.2 s later, row 3 switches alarm 3
    MakeSwitch(3, Col(kGa, 27, 3), 0, 0);
    MakeSwitch(2, Col(kGa, 27, 2), 5, 6, 3, 20);
    Pulse(6);
    EXPECT_TRUE(kxtest::Eventually([] { return DataControl(2) == 2; }));
    EXPECT_TRUE(kxtest::Eventually([] { return DataControl(3) == 2; }));
    Pulse(5);
    EXPECT_TRUE(kxtest::Eventually([] { return DataControl(2) == 1 && DataControl(3) == 1; }));
    // a second start while the first is pending replaces it: one action
    Pulse(6);
    Pulse(6);
    EXPECT_TRUE(kxtest::Eventually([] { return Get(Col(kDc, 8, 3)) == 3u; }));
    EXPECT_EQ(DataControl(3), 2u);
    // no second action follows within twice the chain's delay
    EXPECT_FALSE(kxtest::Eventually([] { return Get(Col(kDc, 8, 3)) != 3u; }, 400));
    ASSERT_EQ(SetInt(Col(kDc, 10, 2), 6), 0);
    ASSERT_EQ(SetInt(Col(kDc, 10, 3), 6), 0);
}

// A row switches only what its requester could set directly: a user that
// may write the data control table but not genalarm's rows makes a row whose
// SET is refused; the same row made by the console switches.
TEST_F(Datactrl, RowsSetWithTheRightsOfTheirRequester)
{
    const std::string dcuser = "usm:3:646375736572:";   // "dcuser" at authPriv, default context
    MakeAlarm(5);
    ASSERT_EQ(DataControl(5), 1u);
    KXAuthorityPush(dcuser.c_str());
    const int direct = SetInt(Col(kGa, 27, 5), 2);
    MakeSwitch(30, Col(kGa, 27, 5), 5, 6);
    KXAuthorityPop();
    EXPECT_EQ(direct, KX_ERR_NOACCESS);
    Pulse(6);
    ASSERT_TRUE(kxtest::Eventually([] { return Get(Col(kDc, 8, 30)) == 1u; }));
    EXPECT_EQ(DataControl(5), 1u);
    ASSERT_EQ(SetInt(Col(kDc, 10, 30), 6), 0);

    MakeSwitch(30, Col(kGa, 27, 5), 5, 6);
    Pulse(6);
    EXPECT_TRUE(kxtest::Eventually([] { return DataControl(5) == 2u; }));
    ASSERT_EQ(SetInt(Col(kDc, 10, 30), 6), 0);
}

TEST_F(Datactrl, PulseStormWhileRowsChange)
{
    std::atomic<bool> stop{false};
    std::atomic<long> pulses{0};
    std::vector<std::thread> pulsers;
    for (int t = 0; t < 4; ++t)
        pulsers.emplace_back([&stop, &pulses, t] {
            for (int i = 0; !stop.load(); ++i) {
                Pulse((i + t) % 2 ? 5 : 6);
                ++pulses;
                if (i % 64 == 0)
                    std::this_thread::yield();
            }
        });
    for (int round = 0; round < 30; ++round) {
        const int index = 10 + round % 3;
        MakeSwitch(index, Col(kGa, 27, 1 + round % 4), 5, 6);
        if (round % 5 == 0) {
            // the on event goes away and comes back under the handlers
            ASSERT_EQ(SetInt(Col(kEvent, 7, 5), 4), 0);
            MakeEvent(5);
        }
        ASSERT_EQ(SetInt(Col(kDc, 10, index), 2), 0);
        ASSERT_EQ(SetInt(Col(kDc, 10, index), 6), 0);
    }
    MakeSwitch(20, Col(kGa, 27, 4), 5, 6);
    // the storm goes on over the last row for a while
    const long seen = pulses.load();
    EXPECT_TRUE(kxtest::Eventually([&] { return pulses.load() >= seen + 2000; }, 30000));
    stop = true;
    for (auto& t : pulsers)
        t.join();
    // after the storm (whose excess the queue may have dropped) pulses
    // switch again
    EXPECT_TRUE(kxtest::Eventually([] { Pulse(6); return DataControl(4) == 2; }, 10000));
    EXPECT_TRUE(kxtest::Eventually([] { Pulse(5); return DataControl(4) == 1; }, 10000));
    EXPECT_GT(Get(Col(kDc, 8, 20)), 2u);
    ASSERT_EQ(SetInt(Col(kDc, 10, 20), 6), 0);
}

}  // namespace

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new rmonctest::Agent(
        {"Modules=rmonc,genalarm,datactrl", "V3UserSecret=dcuser SHA dcuser-auth-9 AES dcuser-priv-9",
         "V3WriteUser=dcuser priv .1.3.6.1.4.1.1977.1.4"}));
    return RUN_ALL_TESTS();
}
