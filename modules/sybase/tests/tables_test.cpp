// The module's tables in the real core in this process, while queries,
// collections and reports finish on worker threads: readers walk the
// tables, data control switches, and rows are destroyed under running jobs.
#include "standin_env.h"

#include <kx/kx.h>
#include <kx/tessaro.h>

#include <gtest/gtest.h>

#include "kx_wait.h"

#include <cstring>
#include <string>
#include <thread>

using namespace sybtest;

namespace {

// Every table in this test hangs below this prefix. Callers append table, entry, column and index,
// so kBase + "3.1.1." + "2" + ".1" is column 2 of query row 1.
const std::string kBase = ".1.3.6.1.4.1.1977.22.14.";

// Sends a single binding through the core in this process and returns the code of KXMibSet, 0
// being what the tests expect. The error details are dropped, so a failed assertion shows only
// that code.
int SetInt(const std::string& oid, int value)
{
    KX_VARBIND_T vb;
    KXVarBindInit(&vb);
    KXObjidSetStr(&vb.oid, oid.c_str());
    KXVarBindSetInt(&vb, KX_ASN_INTEGER, value);
    KX_SNMPERROR_T err{};
    const int rc = KXMibSet(&vb, &err);
    KXVarBindFree(&vb);
    return rc;
}

int SetText(const std::string& oid, const std::string& text)
{
    KX_VARBIND_T vb;
    KXVarBindInit(&vb);
    KXObjidSetStr(&vb.oid, oid.c_str());
    KXVarBindSetOctets(&vb, KX_ASN_OCTETSTRING, text.data(), static_cast<int>(text.size()));
    KX_SNMPERROR_T err{};
    const int rc = KXMibSet(&vb, &err);
    KXVarBindFree(&vb);
    return rc;
}

// The type of the returned value decides, not the result of the call: anything that is not an
// INTEGER, such as a missing instance, comes back as -99.
int GetInt(const std::string& oid)
{
    KX_VARBIND_T vb;
    KXVarBindInit(&vb);
    KXObjidSetStr(&vb.oid, oid.c_str());
    KXMibGet(&vb);
    const int v = vb.value.type == KX_ASN_INTEGER ? vb.value.v.i : -99;
    KXVarBindFree(&vb);
    return v;
}

// Bindings below prefix, by GETNEXT.
int Walk(const std::string& prefix)
{
    // root stays fixed as the bound while vb is both the request and the answer, each GETNEXT
    // going on from the OID the last one left there. The length test comes before memcmp so that a
    // shorter OID is never compared past its end.
    KX_OBJID_T root;
    KXObjidInit(&root);
    KXObjidSetStr(&root, prefix.c_str());
    KX_VARBIND_T vb;
    KXVarBindInit(&vb);
    KXObjidSetStr(&vb.oid, prefix.c_str());
    int n = 0;
    while (KXMibGetNext(&vb) && vb.oid.len >= root.len &&
           memcmp(vb.oid.ids, root.ids, root.len * sizeof(root.ids[0])) == 0)
        ++n;
    KXVarBindFree(&vb);
    return n;
}

// One answer for each kind of job the test starts: the query, a monitoring select and the report.
// The delays between rows hold a run open for a while, so that reads, switches and destroys can
// fall in the middle of it.
const char* const kScenario = R"(login SRV sa secret
sqlprefix select v from t
cmd
rows v:char:10 d:datetime
row 42|2009-07-08 10:20:30.500
delay 30
row 7|NULL
cmd
rows w:int
row 1
end
sql select CacheID, IOBufferSize, AllocatedKB, PhysicalReads, Stalls, PagesTouched, PagesRead, BuffersToMRU, BuffersToLRU, CacheName from monCachePool
cmd
rows a:int b:int c:int d:int e:int f:int g:int h:int i:int n:varchar
row 1|2|3|4|5|6|7|8|9|x
delay 30
row 1|2|3|4|5|6|7|8|9|y
end
sql sp_sysmon "00:00:01"
cmd
msg 0 0   Hits  1 2
delay 30
msg 0 0   Hits  3 4
status 0
end
)";

// One master serves the whole suite: its main loop runs on a thread of its own while the test
// thread calls the core directly.
class TablesTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        home = TempDir("tables");
        InstallLibs(home, "OCS-15_0");
        WriteFile(home + "/scenario", kScenario);
        cfgDir = TempDir("tables-cfg");
        // Modules is left empty because the module is loaded by hand below, which yields the id
        // that teardown needs to unload it.
        WriteFile(cfgDir + "/init.cfg", std::string("ModuleDir=") + KX_TEST_MODULE_DIR + "\nModules=\n");
        setenv("SYBASE", home.c_str(), 1);
        setenv("STANDIN_SCENARIO", (home + "/scenario").c_str(), 1);
        master = KXMasterCreate();
        ASSERT_NE(master, nullptr);
        master->m_noSnmpPort = 1;
        ASSERT_TRUE(master->SetConfigDir(cfgDir.c_str()));
        ASSERT_TRUE(master->ReadCfg());
        ASSERT_TRUE(master->Init(0));
        loop = std::thread([] { master->Main(nullptr); });
        id = KXSubAgentLoad("sybase", 0);
        ASSERT_GT(id, 0);
    }
    static void TearDownTestSuite()
    {
        // The order matters: unload while the main loop still runs, then end the loop, join it,
        // and only then destroy the master the thread was using. Each step is guarded because a
        // failed assertion in the setup can leave later members unset.
        if (id > 0)
            KXSubAgentUnload(id, 0);
        if (master)
            master->Terminate();
        // Joining a thread that was never started would throw.
        if (loop.joinable())
            loop.join();
        if (master)
            KXMasterDestroy(master);
        RemoveTree(home);
        RemoveTree(cfgDir);
    }
    static std::string home, cfgDir;
    static tessaro::CMasterAgent* master;
    static std::thread loop;
    static int id;
};
std::string TablesTest::home, TablesTest::cfgDir;
tessaro::CMasterAgent* TablesTest::master = nullptr;
std::thread TablesTest::loop;
int TablesTest::id = -1;

TEST_F(TablesTest, ReadersSwitchesAndDestroyWhileJobsFinish)
{
    const std::string sql = kBase + "3.1.1.", mda = kBase + "2.1.1.", ctl = kBase + "4.2.1.";
    const std::string header = kBase + "4.1.1.", match = kBase + "4.3.1.";
    for (int i = 1; i <= 2; ++i) {
        const std::string n = "." + std::to_string(i);
        ASSERT_EQ(SetInt(sql + "2" + n, 5), 0);
        // The line count comes before the text, since it is what brings the line rows into being.
        ASSERT_EQ(SetInt(sql + "9" + n, 1), 0);
        ASSERT_EQ(SetText(kBase + "3.2.1.2" + n + ".1", "select v from t"), 0);
        ASSERT_EQ(SetText(sql + "5" + n, "sa"), 0);
        ASSERT_EQ(SetText(sql + "6" + n, "secret"), 0);
        ASSERT_EQ(SetText(sql + "7" + n, "SRV"), 0);
        ASSERT_EQ(SetInt(sql + "8" + n, 1), 0);
        ASSERT_EQ(SetInt(sql + "2" + n, 1), 0);

        ASSERT_EQ(SetInt(mda + "2" + n, 5), 0);
        ASSERT_EQ(SetText(mda + "5" + n, "sa"), 0);
        ASSERT_EQ(SetText(mda + "6" + n, "secret"), 0);
        ASSERT_EQ(SetText(mda + "7" + n, "SRV"), 0);
        ASSERT_EQ(SetInt(mda + "8" + n, 1), 0);
        ASSERT_EQ(SetInt(mda + "2" + n, 1), 0);
    }
    // The header has to exist before the match rule below can name it.
    ASSERT_EQ(SetInt(header + "2.1", 5), 0);
    ASSERT_EQ(SetText(header + "4.1", "a,b"), 0);
    ASSERT_EQ(SetInt(header + "2.1", 1), 0);
    ASSERT_EQ(SetInt(ctl + "2.1", 5), 0);
    ASSERT_EQ(SetInt(ctl + "9.1", 1), 0);
    ASSERT_EQ(SetText(match + "3.1.1", "Hits"), 0);
    ASSERT_EQ(SetInt(match + "4.1.1", 1), 0);
    ASSERT_EQ(SetText(ctl + "5.1", "sa"), 0);
    ASSERT_EQ(SetText(ctl + "6.1", "secret"), 0);
    ASSERT_EQ(SetText(ctl + "7.1", "SRV"), 0);
    ASSERT_EQ(SetInt(ctl + "8.1", 1), 0);
    // A report of 1 second becomes the "00:00:01" of the scenario, and it must not be longer than
    // the sample interval, also 1, or the row would not get ready.
    ASSERT_EQ(SetInt(ctl + "10.1", 1), 0);
    ASSERT_EQ(SetInt(ctl + "2.1", 1), 0);

    // readers and switches while runs end on the workers
    const auto t0 = std::chrono::steady_clock::now();
    int round = 0;
    bool sawResults = false, sawMda = false, sawSysmon = false;
    // Runs for at least 2.5 seconds and goes on until each result table has shown rows; the 15
    // second limit turns missing results into a failure instead of a hang.
    while (kxtest::MsSince(t0) < 2500 || !(sawResults && sawMda && sawSysmon)) {
        ASSERT_LT(kxtest::MsSince(t0), 15000) << sawResults << sawMda << sawSysmon;
        // Walk stands on the left of || so that the table is still read in every round after rows
        // were seen.
        sawResults = Walk(kBase + "3.3.1") > 0 || sawResults;
        sawMda = Walk(kBase + "2.15.1") > 0 || sawMda;
        sawSysmon = Walk(kBase + "4.4.1") > 0 || sawSysmon;
        EXPECT_NE(GetInt(sql + "11.1"), -99);
        EXPECT_NE(GetInt(mda + "9.2"), -99);
        // Odd rounds switch data control off (2), even rounds on (1). Only row 2 is switched, so
        // row 1 keeps producing results.
        const int on = ++round % 2 ? 2 : 1;
        EXPECT_EQ(SetInt(sql + "3.2", on), 0);
        EXPECT_EQ(SetInt(mda + "3.2", on), 0);
    }
    // destroyed under possibly running jobs: the rows let go of them, and
    // a job that ends later reports to nobody
    for (int i = 1; i <= 2; ++i) {
        EXPECT_EQ(SetInt(sql + "2." + std::to_string(i), 6), 0);
        EXPECT_EQ(SetInt(mda + "2." + std::to_string(i), 6), 0);
    }
    EXPECT_EQ(SetInt(ctl + "2.1", 6), 0);
    // destroyed rows go once their request is over, with their children
    for (const char* table : {"3.3.1", "2.15.1", "4.4.1", "3.2.1", "4.3.1"})
        EXPECT_TRUE(kxtest::Eventually([&] { return Walk(kBase + table) == 0; }, 10000)) << table;
}

}  // namespace
