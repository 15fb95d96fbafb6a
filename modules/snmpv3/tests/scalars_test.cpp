// The module's scalar groups in the real core, in process: engine values,
// counters, spin locks and the saved state.
#include "snmpv3.h"

#include "agent/config_store.h"
#include "agent/engine.h"

#include <kx/kx.h>

#include <gtest/gtest.h>

#include <stdlib.h>

#include <cstdio>
#include <fstream>
#include <string>

namespace {

// Reads and writes scalar objects by dotted text through the core's own GET and SET calls, against
// a module built once for the whole suite. Setup writes a configuration with a fixed engine
// identifier, loads it, starts the V3 engine and then creates the module. Vb ties a binding's
// release to scope, and Get hands over a heap-made one that its caller must own. Counters and
// locks keep their values between tests, so the lock test reads a starting value first.
struct Vb {
    explicit Vb(const char* oid)
    {
        KXVarBindInit(&vb);
        EXPECT_TRUE(KXObjidSetStr(&vb.oid, oid)) << oid;
    }
    ~Vb() { KXVarBindFree(&vb); }
    KX_VARBIND_T vb;
};

int Set(const char* oid, int value)
{
    Vb b(oid);
    KXVarBindSetInt(&b.vb, KX_ASN_INTEGER, value);
    KX_SNMPERROR_T err{};
    return KXMibSet(&b.vb, &err);
}

Vb* Get(const char* oid)
{
    auto* b = new Vb(oid);
    KXMibGet(&b->vb);
    return b;
}

// Reads the integer member without looking at the type, so tests that care about the type use Get.
int GetInt(const char* oid)
{
    std::unique_ptr<Vb> b(Get(oid));
    return b->vb.value.v.i;
}

class Snmpv3Scalars : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        char tmpl[] = "/tmp/snmpv3-test-XXXXXX";
        dir_ = mkdtemp(tmpl);
        std::ofstream(dir_ + "/init.cfg") << "EngineID=80:00:07:b9:03:01:02:03:04:05\n";
        ASSERT_TRUE(corvel::ConfigSetDir(dir_.c_str()));
        ASSERT_TRUE(corvel::ConfigLoad());
        ASSERT_TRUE(corvel::V3Start());
        module_ = snmpv3::CreateModule();
        ASSERT_NE(module_, nullptr);
    }
    static void TearDownTestSuite()
    {
        delete module_;
        std::string cmd = "rm -rf " + dir_;
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    static std::string dir_;
    static melis::CMelisModule* module_;
};
std::string Snmpv3Scalars::dir_;
melis::CMelisModule* Snmpv3Scalars::module_ = nullptr;

TEST_F(Snmpv3Scalars, EngineGroupShowsTheCoreEngine)
{
    std::unique_ptr<Vb> id(Get(".1.3.6.1.6.3.10.2.1.1.0"));
    ASSERT_EQ(id->vb.value.type, KX_ASN_OCTETSTRING);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(id->vb.value.v.os.data), id->vb.value.v.os.len),
              std::string("\x80\x00\x07\xb9\x03\x01\x02\x03\x04\x05", 10));   // a zero octet inside
    EXPECT_EQ(GetInt(".1.3.6.1.6.3.10.2.1.2.0"), 1);   // first start in this directory
    // Uptime counts hundredths of a second and engine time counts seconds. Sampling on both sides
    // of the GET keeps the test valid when a second passes in between.
    uint32_t before = KXGetSysUpTime() / 100;
    int t = GetInt(".1.3.6.1.6.3.10.2.1.3.0");
    EXPECT_GE(t, int(before));
    EXPECT_LE(t, int(KXGetSysUpTime() / 100));
    EXPECT_EQ(GetInt(".1.3.6.1.6.3.10.2.1.4.0"), int(KXGetMaxMessageSize()));
}

TEST_F(Snmpv3Scalars, CountersReadTheCoreWords)
{
    uint32_t* stats = corvel::Statistics();
    // Words 32 to 40 become 100 to 108. The first group reads words 32 to 34, so column 1 gives
    // 100; the second starts at word 35, so its column 1 gives 103.
    for (int i = 0; i < 9; ++i)
        stats[32 + i] = 100 + uint32_t(i);
    char oid[64];
    for (int c = 1; c <= 3; ++c) {
        snprintf(oid, sizeof oid, ".1.3.6.1.6.3.11.2.1.%d.0", c);
        EXPECT_EQ(GetInt(oid), 99 + c) << oid;
    }
    for (int c = 1; c <= 6; ++c) {
        snprintf(oid, sizeof oid, ".1.3.6.1.6.3.15.1.1.%d.0", c);
        EXPECT_EQ(GetInt(oid), 102 + c) << oid;
    }
    for (const char* ctx : {".1.3.6.1.6.3.12.1.4.0", ".1.3.6.1.6.3.12.1.5.0"}) {
        std::unique_ptr<Vb> b(Get(ctx));
        EXPECT_EQ(b->vb.value.type, KX_ASN_COUNTER32);
        EXPECT_EQ(b->vb.value.v.u, 0u) << ctx;
    }
    stats[KX_STAT_UNAVAILABLE_CONTEXTS] = 7;
    stats[KX_STAT_UNKNOWN_CONTEXTS] = 9;
    EXPECT_EQ(GetInt(".1.3.6.1.6.3.12.1.4.0"), 7);
    EXPECT_EQ(GetInt(".1.3.6.1.6.3.12.1.5.0"), 9);
}

TEST_F(Snmpv3Scalars, SpinLocksTestAndIncrement)
{
    for (const char* lock : {".1.3.6.1.6.3.12.1.1.0", ".1.3.6.1.6.3.15.1.2.1.0", ".1.3.6.1.6.3.16.1.5.1.0"}) {
        int v = GetInt(lock);
        // A lock takes just its current value: v + 1 is refused and changes nothing, while v is
        // accepted and moves it on by one.
        EXPECT_EQ(Set(lock, v + 1), KX_ERR_INCONSISTENTVALUE) << lock;
        EXPECT_EQ(GetInt(lock), v) << lock;
        EXPECT_EQ(Set(lock, v), KX_ERR_NOERROR) << lock;
        EXPECT_EQ(GetInt(lock), v + 1) << lock;
    }
    // A scalar has instance 0 alone, so instance 1 cannot be created.
    EXPECT_EQ(Set(".1.3.6.1.6.3.15.1.2.1.1", 0), KX_ERR_NOCREATION);
    EXPECT_EQ(Set(".1.3.6.1.6.3.10.2.1.2.0", 1), KX_ERR_NOTWRITABLE);
}

TEST(SpinLock, WrapsAfterTheLargestInteger)
{
    snmpv3::SpinLock lock;
    // 2147483647 is the top of the lock's range, so the next step gives 0, not 2147483648.
    lock.SetForTest(2147483647u);
    lock.Advance();
    EXPECT_EQ(lock.Value(), 0u);
}

TEST_F(Snmpv3Scalars, SavedStateOfScalarsIsTheHeaderOnly)
{
    char* buf = nullptr;
    size_t len = 0;
    FILE* f = open_memstream(&buf, &len);
    module_->SaveState(f);
    fclose(f);
    EXPECT_EQ(std::string(buf, len), "#\n# snmpv3 states\n#\n");
    free(buf);
}

}  // namespace
