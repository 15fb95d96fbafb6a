// The alarm table in the real core, sampling objects that this program
// registers: the event and its bindings on a rising threshold, a Counter32
// wrapping between delta samples, an object answering noSuchObject (refused
// at activation, back to underCreation later) or noSuchInstance.
#include "inprocess_agent.h"

#include <kx/kx.h>
#include <varnex/events.h>

#include <gtest/gtest.h>

#include "kx_wait.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using kxtest::Eventually;

namespace {

using rmonctest::Get;
using rmonctest::SetInt;
using rmonctest::SetValue;

const std::string kAlarm = ".1.3.6.1.2.1.16.3.1.1";
const std::string kEvent = ".1.3.6.1.2.1.16.9.1.1";

// The watched objects: .1.3.6.1.4.1.1977.95.1.0 (Counter32) and .2.0 (INTEGER).
// Their answers are set by the tests; read on the core thread.
std::atomic<uint32_t> g_value[3];
std::atomic<int> g_answer[3];   // 0 a value, else the exception to answer

int GetKnob(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx)
{
    int which = (int)(intptr_t)ctx->record->userData;
    if (g_answer[which]) {
        KXVarBindSetType(vb, g_answer[which]);
        return 1;
    }
    if (which == 1)
        KXVarBindSetUInt(vb, KX_ASN_COUNTER32, g_value[which]);
    else
        KXVarBindSetInt(vb, KX_ASN_INTEGER, (int32_t)g_value[which]);
    return 1;
}

int GetNextKnob(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T*)
{
    KXVarBindSetType(vb, KX_ASN_ENDOFMIBVIEW);
    return 1;
}

KX_MIBVAR_T g_knobs[] = {
    {(char*)".1", KX_ASN_COUNTER32, KX_ACCESS_READ_ONLY, 0, 0, 0, 0, GetKnob, GetNextKnob, nullptr, (void*)1},
    {(char*)".2", KX_ASN_INTEGER, KX_ACCESS_READ_ONLY, 0, 0, 0, 0, GetKnob, GetNextKnob, nullptr, (void*)2},
};

std::string Col(int column, int index)
{
    return kAlarm + "." + std::to_string(column) + "." + std::to_string(index);
}

int SetOid(const std::string& oid, const std::string& value)
{
    KX_VARBIND_T vb;
    KXVarBindInit(&vb);
    KX_OBJID_T o;
    KXObjidSetStr(&o, value.c_str());
    KXVarBindSetObjid(&vb, &o);
    int rc = SetValue(oid, vb);
    KXVarBindFree(&vb);
    return rc;
}

// An alarm row under creation on the object, sampled every second.
void MakeAlarm(int index, const std::string& variable, int sampleType, int rise, int fall, int riseEvent)
{
    ASSERT_EQ(SetInt(Col(12, index), 2), 0);
    ASSERT_EQ(SetInt(Col(2, index), 1), 0);
    ASSERT_EQ(SetOid(Col(3, index), variable), 0);
    ASSERT_EQ(SetInt(Col(4, index), sampleType), 0);
    ASSERT_EQ(SetInt(Col(7, index), rise), 0);
    ASSERT_EQ(SetInt(Col(8, index), fall), 0);
    ASSERT_EQ(SetInt(Col(9, index), riseEvent), 0);
}

class AlarmTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_handle = KXMibModuleRegister_cpp(".1.3.6.1.4.1.1977.95", g_knobs, 2, nullptr, "knobs", "test knobs");
        ASSERT_GT(s_handle, 0);
    }
    static void TearDownTestSuite() { KXMibModuleDeregister(s_handle); }
    void SetUp() override
    {
        for (int i = 0; i < 3; ++i) {
            g_value[i] = 0;
            g_answer[i] = 0;
        }
    }
    static int s_handle;
};

int AlarmTest::s_handle = 0;

struct Seen {
    std::mutex m;
    std::vector<std::string> bindings;
    int calls = 0;
};

void OnEvent(int, void* user, void*, const KX_VARBINDLIST_T* binds)
{
    auto* seen = static_cast<Seen*>(user);
    std::lock_guard<std::mutex> hold(seen->m);
    ++seen->calls;
    seen->bindings.clear();
    for (int i = 0; binds && i < binds->count; ++i) {
        char oid[1408], value[256];
        KXObjidSprintf(oid, &binds->list[i].oid);
        KXAsnValueSprint(&binds->list[i].value, value, sizeof value);
        seen->bindings.push_back(std::string(oid) + "=" + value);
    }
}

TEST_F(AlarmTest, RisingEventCarriesTheRowsValues)
{
    ASSERT_EQ(SetInt(kEvent + ".7.3", 2), 0);
    ASSERT_EQ(SetInt(kEvent + ".3.3", 1), 0);
    ASSERT_EQ(SetInt(kEvent + ".7.3", 1), 0);
    Seen seen;
    int handler = KXEventRegisterV(3, OnEvent, &seen);
    ASSERT_GE(handler, 2);

    g_value[2] = 12;
    MakeAlarm(1, ".1.3.6.1.4.1.1977.95.2.0", 1, 10, 5, 3);
    ASSERT_EQ(SetInt(Col(12, 1), 1), 0);   // the first sample rises at once
    {
        std::lock_guard<std::mutex> hold(seen.m);
        EXPECT_EQ(seen.calls, 1);
        EXPECT_EQ(seen.bindings,
                  (std::vector<std::string>{".1.3.6.1.2.1.16.3.1.1.1.1=1",
                                            ".1.3.6.1.2.1.16.3.1.1.3.1=.1.3.6.1.4.1.1977.95.2.0",
                                            ".1.3.6.1.2.1.16.3.1.1.4.1=1", ".1.3.6.1.2.1.16.3.1.1.5.1=12",
                                            ".1.3.6.1.2.1.16.3.1.1.7.1=10"}));
    }
    EXPECT_NE(Get(kEvent + ".5.3"), 0u);   // the event row stamped the pulse
    KXEventDeregister(handler);
    ASSERT_EQ(SetInt(Col(12, 1), 4), 0);
    ASSERT_EQ(SetInt(kEvent + ".7.3", 4), 0);
}

TEST_F(AlarmTest, DeltaOfAWrappingCounter)
{
    g_value[1] = 4294967290u;
    MakeAlarm(2, ".1.3.6.1.4.1.1977.95.1.0", 2, 100, 1, 0);
    ASSERT_EQ(SetInt(Col(12, 2), 1), 0);
    EXPECT_EQ(Get(Col(5, 2)), 0u);   // no delta before the second sample
    g_value[1] = 10;
    EXPECT_TRUE(Eventually([] { return Get(Col(5, 2)) == 16u; })) << Get(Col(5, 2));
    ASSERT_EQ(SetInt(Col(12, 2), 4), 0);
}

TEST_F(AlarmTest, MissingObjectsAndInstances)
{
    g_value[2] = 7;
    MakeAlarm(3, ".1.3.6.1.4.1.1977.95.2.0", 1, 10, 5, 0);
    // an object that answers noSuchObject cannot be activated
    g_answer[2] = KX_ASN_NOSUCHOBJECT;
    EXPECT_EQ(SetInt(Col(12, 3), 1), KX_ERR_INCONSISTENTVALUE);
    EXPECT_EQ(Get(Col(12, 3)), 3u);

    g_answer[2] = 0;
    ASSERT_EQ(SetInt(Col(12, 3), 1), 0);
    EXPECT_EQ(Get(Col(5, 3)), 7u);
    // a missing instance resets the sampling state and keeps sampling
    g_answer[2] = KX_ASN_NOSUCHINSTANCE;
    EXPECT_TRUE(Eventually([] { return Get(Col(5, 3)) == 0u; }));
    EXPECT_EQ(Get(Col(12, 3)), 1u);
    g_answer[2] = 0;
    g_value[2] = 8;
    EXPECT_TRUE(Eventually([] { return Get(Col(5, 3)) == 8u; }));
    // an object that is gone sends the row back to underCreation
    g_answer[2] = KX_ASN_NOSUCHOBJECT;
    EXPECT_TRUE(Eventually([] { return Get(Col(12, 3)) == 3u; }));
    ASSERT_EQ(SetInt(Col(12, 3), 4), 0);
}

TEST_F(AlarmTest, ParametersOfAValidRowAreFixed)
{
    MakeAlarm(4, ".1.3.6.1.4.1.1977.95.2.0", 1, 10, 5, 0);
    ASSERT_EQ(SetInt(Col(12, 4), 1), 0);
    for (int column : {2, 4, 6, 7, 8, 9, 10})
        EXPECT_EQ(SetInt(Col(column, 4), 1), KX_ERR_INCONSISTENTVALUE) << column;
    EXPECT_EQ(SetOid(Col(3, 4), ".1.3.6.1.4.1.1977.95.1.0"), KX_ERR_INCONSISTENTVALUE);
    // the read-only columns refuse any write
    EXPECT_NE(SetInt(Col(5, 4), 1), 0);
    // an interval too long for the tick timer is clamped, not wrapped
    ASSERT_EQ(SetInt(Col(12, 4), 3), 0);
    EXPECT_EQ(SetInt(Col(2, 4), 2147483647), 0);
    EXPECT_EQ(SetInt(Col(12, 4), 1), 0);
    EXPECT_EQ(Get(Col(12, 4)), 1u);
    ASSERT_EQ(SetInt(Col(12, 4), 4), 0);
}

}  // namespace

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new rmonctest::Agent());
    return RUN_ALL_TESTS();
}
