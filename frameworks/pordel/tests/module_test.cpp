// The test probe module registered with the real core, running its main
// loop on a thread of this program: scalars, a control table and its data
// table answered through the core's internal GET, GETNEXT and SET; a
// request of several bindings over SNMP on loopback; idle rows purged by
// the core's timers after "ControlRowTimeout".
#include "testprobe.h"
#include "kx_skip.h"

#include <kx/tessaro.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace {

using testprobe::counters;
using testprobe::kBase;

// kBase starts with a dot and the suffix has none, so B("1.0") is ".1.3.6.1.4.1.1977.99.7.1.0".
// The tests compare this text directly with what testprobe::Text prints.
std::string B(const std::string& suffix)
{
    return std::string(kBase) + "." + suffix;
}

// Binds to port 0, lets the kernel choose a free port and reads the choice back with getsockname.
// The socket is closed before returning because the agent has to bind the same number itself.
uint16_t FreeUdpPort()
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}

// The agent of this test program: configuration in a temporary directory,
// SNMP on a free loopback port, the main loop on its own thread.
class Agent : public ::testing::Environment {
public:
    // The order matters: the configuration file must exist before ReadCfg, the module is
    // registered after Init, and the loop thread starts last, so registration does not run beside
    // the main loop. A failed ASSERT leaves the later members at their defaults, which TearDown
    // checks for.
    void SetUp() override
    {
        char tmpl[] = "/tmp/pordel-module-XXXXXX";
        dir = mkdtemp(tmpl);
        port = FreeUdpPort();
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before ReadCfg opens it.
        std::ofstream(dir + "/init.cfg") << "UdpPort=" << port << "\n"
                                         << "ReadCommunity=public\n"
                                         << "WriteCommunity=pordelw\n"
                                         << "CommunitySources=127.0.0.0/8\n"
                                         << "LogLevel=2\n";
        master = KXMasterCreate();
        ASSERT_NE(master, nullptr);
        ASSERT_TRUE(master->SetConfigDir(dir.c_str()));
        ASSERT_TRUE(master->ReadCfg());
        ASSERT_TRUE(master->Init(0));
        handle = testprobe::Register(CTRLROW_ROWSTATUS);
        ASSERT_GT(handle, 0);
        loop = std::thread([this] { master->Main(nullptr); });
    }
    // Undoes SetUp in reverse. The loop must have ended before Deregister deletes the group, since
    // the callbacks reach it through m_this, and the agent must still exist while the module is
    // deregistered. Each step is guarded because SetUp may have stopped half way.
    void TearDown() override
    {
        if (master)
            master->Terminate();
        if (loop.joinable())
            loop.join();
        if (testprobe::m_this)
            testprobe::Deregister(handle);
        if (master)
            KXMasterDestroy(master);
        std::filesystem::remove_all(dir);
    }

    std::string dir;
    uint16_t port = 0;
    tessaro::CMasterAgent* master = nullptr;
    int handle = 0;
    std::thread loop;
};
Agent* g_agent = nullptr;

// Copy of a finished varbind. Octet strings and OIDs fill text, other types fill i, and oid is the
// name after the call, which for GETNEXT is the instance found.
struct Answer {
    int rc;
    int type;
    int32_t i;
    std::string text;
    std::string oid;
};

// Copies everything out before KXVarBindFree releases the varbind. For exception types such as
// noSuchInstance i carries no value, so a test has to look at type.
Answer Finish(int rc, KX_VARBIND_T& vb)
{
    Answer a{rc, vb.value.type, 0, "", testprobe::Text(vb.oid)};
    if (vb.value.type == KX_ASN_OCTETSTRING)
        a.text.assign((const char*)vb.value.v.os.data, vb.value.v.os.len);
    else if (vb.value.type == KX_ASN_OBJID)
        a.text = testprobe::Text(vb.value.v.oid);
    else
        a.i = vb.value.v.i;
    KXVarBindFree(&vb);
    return a;
}

// A missing instance is not an error here: rc stays 0 and the type becomes KX_ASN_NOSUCHINSTANCE.
Answer Get(const std::string& oid)
{
    KX_VARBIND_T vb;
    KXVarBindInit(&vb);
    KX_OBJID_T o = testprobe::Oid(oid);
    KXObjidCopy(&vb.oid, &o);
    int rc = KXMibGet(&vb);
    return Finish(rc, vb);
}

// The core replaces the name in the varbind by the one it found, so passing Answer.oid back to
// Next walks the tree one step at a time.
Answer Next(const std::string& oid)
{
    KX_VARBIND_T vb;
    KXVarBindInit(&vb);
    KX_OBJID_T o = testprobe::Oid(oid);
    KXObjidCopy(&vb.oid, &o);
    int rc = KXMibGetNext(&vb);
    return Finish(rc, vb);
}

// Each call is a complete SET request with one binding. The result is 0 or the KX_ERR_ status; the
// details in err are dropped.
int SetInt(const std::string& oid, int32_t v)
{
    KX_VARBIND_T vb;
    KXVarBindInit(&vb);
    KX_OBJID_T o = testprobe::Oid(oid);
    KXObjidCopy(&vb.oid, &o);
    KXVarBindSetInt(&vb, KX_ASN_INTEGER, v);
    KX_SNMPERROR_T err{};
    int status = KXMibSet(&vb, &err);
    KXVarBindFree(&vb);
    return status;
}

// The length is passed explicitly, so control characters in the value reach the module unchanged.
int SetStr(const std::string& oid, const std::string& v)
{
    KX_VARBIND_T vb;
    KXVarBindInit(&vb);
    KX_OBJID_T o = testprobe::Oid(oid);
    KXObjidCopy(&vb.oid, &o);
    KXVarBindSetOctets(&vb, KX_ASN_OCTETSTRING, v.data(), (int)v.size());
    KX_SNMPERROR_T err{};
    int status = KXMibSet(&vb, &err);
    KXVarBindFree(&vb);
    return status;
}

int SetOid(const std::string& oid, const std::string& v)
{
    KX_VARBIND_T vb;
    KXVarBindInit(&vb);
    KX_OBJID_T o = testprobe::Oid(oid);
    KXObjidCopy(&vb.oid, &o);
    KX_OBJID_T value = testprobe::Oid(v);
    KXVarBindSetObjid(&vb, &value);
    KX_SNMPERROR_T err{};
    int status = KXMibSet(&vb, &err);
    KXVarBindFree(&vb);
    return status;
}

// Runs against the group shared by all tests of this program, so scalar 1 is put back to 7 at the
// end. The walk from 1.0 to 98.0 also needs both tables to be empty.
TEST(PordelModule, Scalars)
{
    EXPECT_EQ(Get(B("1.0")).i, 7);
    EXPECT_EQ(Get(B("98.0")).i, 1);
    Answer missing = Get(B("1.1"));
    EXPECT_EQ(missing.rc, 0);
    EXPECT_EQ(missing.type, KX_ASN_NOSUCHINSTANCE);
    Answer first = Next(kBase);
    EXPECT_EQ(first.oid, B("1.0"));
    EXPECT_EQ(first.i, 7);
    // with no rows the tables are empty and the walk lands on scalar 98
    Answer after = Next(B("1.0"));
    EXPECT_EQ(after.oid, B("98.0"));
    EXPECT_EQ(SetInt(B("1.0"), 9), 0);
    EXPECT_EQ(Get(B("1.0")).i, 9);
    // A scalar has only instance 0. Both another instance (1.5) and the bare column without an
    // instance (1) are refused with noCreation.
    EXPECT_EQ(SetInt(B("1.5"), 9), KX_ERR_NOCREATION);
    EXPECT_EQ(SetInt(B("1"), 9), KX_ERR_NOCREATION);
    EXPECT_EQ(SetInt(B("1.0"), 7), 0);
}

// Names are 2.1.<column>.<index> for the control table and 3.1.<column>.<index>.<entry> for the
// data table; row 5 is used throughout. Status values follow RowStatus: 1 active, 2 notInService,
// 3 notReady, 4 createAndGo, 5 createAndWait, 6 destroy.
TEST(PordelModule, ControlRowLifecycle)
{
    counters.Reset();
    EXPECT_EQ(SetInt(B("2.1.7.5"), 5), 0);  // createAndWait
    EXPECT_EQ(Get(B("2.1.7.5")).i, 3);      // notReady: no buckets yet
    EXPECT_EQ(Get(B("2.1.6.5")).text, "default owner");
    EXPECT_EQ(Get(B("2.1.1.5")).i, 5);
    EXPECT_EQ(SetStr(B("2.1.6.5"), "bad\x01"), KX_ERR_WRONGVALUE);
    EXPECT_EQ(SetStr(B("2.1.6.5"), "operator"), 0);
    EXPECT_EQ(Get(B("2.1.6.5")).text, "operator");
    EXPECT_EQ(SetInt(B("2.1.7.5"), 1), KX_ERR_INCONSISTENTVALUE);  // not ready
    // Column 8 accepts 1 to 10. Having a value here is what makes the row ready, so the next read
    // of the status moves from 3 to 2.
    EXPECT_EQ(SetInt(B("2.1.8.5"), 3), 0);
    EXPECT_EQ(Get(B("2.1.7.5")).i, 2);  // notInService once ready
    EXPECT_EQ(SetOid(B("2.1.2.5"), ".1.3.6.1.2.1.2.2.1.1.1"), 0);
    EXPECT_EQ(SetInt(B("2.1.7.5"), 1), 0);
    EXPECT_EQ(Get(B("2.1.7.5")).i, 1);
    EXPECT_EQ(counters.activations, 1);
    // The same column was writable two steps earlier; once the row is active its data source is
    // fixed.
    EXPECT_EQ(SetOid(B("2.1.2.5"), ".1.3.6.1.2.1.2.2.1.1.2"), KX_ERR_INCONSISTENTVALUE);
    EXPECT_EQ(SetInt(B("2.1.7.5"), 4), KX_ERR_INCONSISTENTVALUE);  // createAndGo on a committed row
    // notReady is a state the agent reports and not one a manager may write, hence wrongValue
    // rather than inconsistentValue.
    EXPECT_EQ(SetInt(B("2.1.7.5"), 3), KX_ERR_WRONGVALUE);
    EXPECT_EQ(SetInt(B("2.1.3.5"), 3), KX_ERR_WRONGVALUE);
    EXPECT_EQ(SetInt(B("2.1.4.5"), 3), KX_ERR_NOTWRITABLE);  // read-only column
    // Column 1 has no set function in the record table. The refused SET must not create row 9
    // either, which the next line checks.
    EXPECT_EQ(SetInt(B("2.1.1.9"), 3), KX_ERR_NOTWRITABLE);
    EXPECT_EQ(Get(B("2.1.7.9")).type, KX_ASN_NOSUCHINSTANCE);

    // the data table below the row, walked through the core
    Answer d = Next(B("3.1.2"));
    EXPECT_EQ(d.oid, B("3.1.2.5.1"));
    // Data column 2 holds index * 100 + entry, so row 5, entry 1 gives 501.
    EXPECT_EQ(d.i, 501);
    d = Next(d.oid);
    EXPECT_EQ(d.oid, B("3.1.2.5.3"));  // entry 2 answers noSuchInstance
    EXPECT_EQ(d.i, 503);
    EXPECT_EQ(Next(d.oid).oid, B("98.0"));
    // After the last entry of column 1 the walk goes on with the first entry of column 2.
    EXPECT_EQ(Next(B("3.1.1.5.3")).oid, B("3.1.2.5.1"));
    EXPECT_EQ(Get(B("3.1.2.5.3")).i, 503);
    EXPECT_EQ(Get(B("3.1.2.5.4")).type, KX_ASN_NOSUCHINSTANCE);
    // the control table's column walk
    EXPECT_EQ(Next(B("2.1.6")).oid, B("2.1.6.5"));
    EXPECT_EQ(Next(B("2.1.6.5")).oid, B("2.1.7.5"));

    // destroy: internal requests are authorised to remove rows
    EXPECT_EQ(SetInt(B("2.1.7.5"), 6), 0);
    EXPECT_EQ(Get(B("2.1.7.5")).type, KX_ASN_NOSUCHINSTANCE);
    EXPECT_EQ(counters.deactivations, 1);
    EXPECT_EQ(Next(B("3.1.2")).oid, B("98.0"));
}

// Returns only what the command writes to standard output, so callers append 2>&1 to see error
// messages as well. If the command cannot be started the result is empty.
std::string Shell(const std::string& command)
{
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (!p)
        return out;
    char buf[512];
    while (fgets(buf, sizeof buf, p))
        out += buf;
    pclose(p);
    return out;
}

bool HaveNetSnmpTools()
{
    return system("command -v snmpset >/dev/null 2>&1 && command -v snmpget >/dev/null 2>&1") == 0;
}

// With -r 0 the tool sends each request once, so a SET is not repeated and a dropped one ends
// after the timeout in seconds. -Oe prints enumerations as numbers. The trailing space lets
// callers append bindings directly.
std::string Tool(const char* tool, const std::string& community, int timeout = 3)
{
    // numeric OIDs and no MIB files: the output is independent of the host's MIBs
    return std::string("MIBS= MIBDIRS=/nonexistent ") + tool + " -v2c -c " + community + " -r 0 -t " +
           std::to_string(timeout) + " -On -Oe 127.0.0.1:" + std::to_string(g_agent->port) + " ";
}

TEST(PordelModule, SnmpRequestOfSeveralBindings)
{
    KX_REQUIRE(HaveNetSnmpTools(), "snmpget/snmpset");
    counters.Reset();
    // the third binding fails at commit: the row made by the first two is gone
    std::string out = Shell(Tool("snmpset", "pordelw") + B("2.1.8.8") + " i 3 " + B("2.1.7.8") + " i 4 " +
                          B("2.1.9.8") + " i 1 2>&1");
    EXPECT_NE(out.find("commitFailed"), std::string::npos) << out;
    EXPECT_EQ(Get(B("2.1.7.8")).type, KX_ASN_NOSUCHINSTANCE);
    // The second binding activated the row before the third failed, and undoing the request
    // deactivated it again, so each counter is exactly 1.
    EXPECT_EQ(counters.activations, 1);
    EXPECT_EQ(counters.deactivations, 1);

    out = Shell(Tool("snmpset", "pordelw") + B("2.1.8.8") + " i 2 " + B("2.1.6.8") + " s probe " + B("2.1.7.8") +
              " i 4 2>&1");
    // snmpset echoes the value that was sent, createAndGo (4); the GET that follows reads the
    // resulting state, active (1).
    EXPECT_NE(out.find(B("2.1.7.8") + " = INTEGER: 4"), std::string::npos) << out;
    out = Shell(Tool("snmpget", "public") + B("2.1.7.8") + " " + B("2.1.6.8") + " " + B("3.1.2.8.1") + " 2>&1");
    EXPECT_NE(out.find(B("2.1.7.8") + " = INTEGER: 1"), std::string::npos) << out;
    EXPECT_NE(out.find(B("2.1.6.8") + " = STRING: \"probe\""), std::string::npos) << out;
    EXPECT_NE(out.find(B("3.1.2.8.1") + " = INTEGER: 801"), std::string::npos) << out;
    // read access cannot write (the request is dropped)
    out = Shell(Tool("snmpset", "public", 1) + B("2.1.7.8") + " i 6 2>&1");
    // No answer comes back, so the one-second timeout bounds the wait. The row still being active
    // shows that the destroy was not carried out.
    EXPECT_EQ(Get(B("2.1.7.8")).i, 1);
    out = Shell(Tool("snmpset", "pordelw") + B("2.1.7.8") + " i 6 2>&1");
    EXPECT_EQ(Get(B("2.1.7.8")).type, KX_ASN_NOSUCHINSTANCE) << out;
}

// The time-out is set before the rows are made because it takes effect when a commit leaves a row
// inactive.
TEST(PordelModule, IdleRowsArePurged)
{
    ASSERT_EQ(KXSetIniVar("ControlRowTimeout", "1"), 1);
    // Setting column 8 alone is enough to create the row; no createAndWait is needed first.
    ASSERT_EQ(SetInt(B("2.1.8.11"), 1), 0);
    ASSERT_EQ(SetInt(B("2.1.7.11"), 2), 0);  // notInService: idle
    ASSERT_EQ(SetInt(B("2.1.8.12"), 1), 0);
    ASSERT_EQ(SetInt(B("2.1.7.12"), 1), 0);  // active: kept
    // The clock starts after the SETs, slightly later than the purge timer, so the lower bound
    // below is 800 ms and not the full second. The loop gives up after 5 seconds.
    auto start = std::chrono::steady_clock::now();
    while (Get(B("2.1.7.11")).type != KX_ASN_NOSUCHINSTANCE &&
           std::chrono::steady_clock::now() - start < std::chrono::seconds(5))
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(Get(B("2.1.7.11")).type, KX_ASN_NOSUCHINSTANCE);
    EXPECT_GE(elapsed, std::chrono::milliseconds(800));
    EXPECT_EQ(Get(B("2.1.7.12")).i, 1);
    // Turns purging off and removes the surviving row, so that other tests find the tables empty.
    KXSetIniVar("ControlRowTimeout", "0");
    EXPECT_EQ(SetInt(B("2.1.7.12"), 6), 0);
}

}  // namespace

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    // googletest takes ownership of the environment and deletes it; g_agent only gives Tool access
    // to the port.
    g_agent = new Agent;
    ::testing::AddGlobalTestEnvironment(g_agent);
    return RUN_ALL_TESTS();
}
