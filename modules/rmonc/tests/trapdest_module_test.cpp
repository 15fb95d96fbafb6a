// The trap destination table over the real core's trap table: targets added
// and removed behind the module's back, versions and transports shown,
// activation of rows made by SET, refusal of an index the core already
// holds, and targets left in place when the module closes.
#include "inprocess_agent.h"

#include <kx/kx.h>
#include <kx/traptable.h>
#include <varnex/events.h>

#include <gtest/gtest.h>

#include <string>

namespace {

using rmonctest::Get;
using rmonctest::SetInt;
using rmonctest::SetOctets;

// Both tables show the same rows under different column numbers: community is column 2 here and 4
// in kDestX, address 4 and 5, owner 5 and 3, status 6 and 2. Transport (6) and version (7) are
// read through kDestX alone.
const std::string kDest = ".1.3.6.1.2.1.16.19.13.1";
const std::string kDestX = ".1.3.6.1.4.1.1977.1.8.1";

std::string Col(const std::string& table, int column, int index)
{
    return table + "." + std::to_string(column) + "." + std::to_string(index);
}

tessaro::TrapTable& Table()
{
    return *KXSnmpGetTrapTable();
}

// The result is checked after Unlock(), because a failing ASSERT returns at once and would
// otherwise leave the table locked.
void AddCoreTarget(tessaro::TrapTarget* t)
{
    Table().Lock();
    bool added = Table().AddTarget(t);
    Table().Unlock();
    ASSERT_TRUE(added);
}

// Port 2000 reads back as the octets 07 d0 in the address column.
tessaro::TrapTarget* CoreTarget(uint32_t index, const std::string& community, bool v2c = false)
{
    return new tessaro::TrapTarget(index, community, zeb::IpAddr(std::string("127.0.0.1")), 2000, v2c, "console");
}

// The community is copied while the lock is held, since the target may be removed once it is
// released. After that the pointer is only compared with null, never followed.
bool CoreHas(uint32_t index, std::string* community = nullptr)
{
    Table().Lock();
    tessaro::TrapTarget* t = Table().FindTarget(index);
    if (t && community)
        *community = t->m_community;
    Table().Unlock();
    return t != nullptr;
}

// Gives an empty string when the binding is not an octet string, because Get then leaves the text
// untouched.
std::string Text(const std::string& oid)
{
    std::string s;
    Get(oid, nullptr, &s);
    return s;
}

TEST(RmoncTrapDest, MirrorsTheCoreTargetsAtEachRequest)
{
    AddCoreTarget(CoreTarget(7, "c7"));
    auto* tcp = CoreTarget(8, "c8");
    tcp->m_transport = tessaro::TRAP_TRANSPORT_TCP;
    AddCoreTarget(tcp);
    AddCoreTarget(CoreTarget(9, "c9", true));
    // a parameter record with the SNMPv2c model decides the version
    Table().Lock();
    auto* params = new tessaro::TrapParams("p2c");
    params->m_mpModel = tessaro::TRAP_MP_SNMPV2C;
    ASSERT_TRUE(Table().AddParams(params));
    Table().Unlock();
    // The target's own SNMPv2c flag stays false, so the version 2 expected for row 10 below can
    // come only from the parameter record it names.
    auto* withParams = CoreTarget(10, "c10");
    withParams->m_paramsName = "p2c";
    AddCoreTarget(withParams);
    // a named target of the SNMPv3 tables gets no row
    auto* named = new tessaro::TrapTarget(std::string("v3target"));
    named->m_community = "named";
    AddCoreTarget(named);

    EXPECT_EQ(Text(Col(kDest, 2, 7)), "c7");
    EXPECT_EQ(Get(Col(kDest, 6, 7)), 1u);
    EXPECT_EQ(Get(Col(kDestX, 6, 7)), 1u);
    EXPECT_EQ(Get(Col(kDestX, 7, 7)), 1u);
    EXPECT_EQ(Get(Col(kDestX, 6, 8)), 2u);   // TCP
    EXPECT_EQ(Get(Col(kDestX, 7, 9)), 2u);   // SNMPv2c flag
    EXPECT_EQ(Get(Col(kDestX, 7, 10)), 2u);  // SNMPv2c parameters
    EXPECT_EQ(Text(Col(kDest, 4, 7)), std::string("\x7f\x00\x00\x01\x07\xd0", 6));
    EXPECT_EQ(Text(Col(kDest, 5, 7)), "console");

    // a value the core does not use cannot be set on an active row
    EXPECT_EQ(SetOctets(Col(kDestX, 4, 7), "other"), KX_ERR_INCONSISTENTVALUE);
    EXPECT_EQ(SetInt(Col(kDestX, 6, 7), 2), KX_ERR_INCONSISTENTVALUE);

    // a target removed behind the module's back: the next request finds its row gone
    Table().Lock();
    // Targets can be removed by index or by name; the cast picks the index form.
    Table().RemoveTarget(uint32_t(8));
    Table().Unlock();
    int type = 0;
    Get(Col(kDest, 2, 8), &type);
    EXPECT_EQ(type, KX_ASN_NOSUCHINSTANCE);

    // Status 6 is destroy: deleting the row through the module must also take the target out of
    // the core.
    for (int i : {7, 9, 10})
        EXPECT_EQ(SetInt(Col(kDestX, 2, i), 6), 0);
    for (uint32_t i : {7u, 9u, 10u})
        EXPECT_FALSE(CoreHas(i));
    // The named target has no row to destroy, so it and the parameter record are removed from the
    // core table directly.
    Table().Lock();
    Table().RemoveTarget(std::string("v3target"));
    Table().RemoveParams("p2c");
    Table().Unlock();
}

TEST(RmoncTrapDest, RowsMadeBySetPutTargetsIntoTheCore)
{
    // createAndWait lets the columns be filled by separate requests; no target may reach the core
    // until the status is set to active.
    ASSERT_EQ(SetInt(Col(kDestX, 2, 31), 5), 0);   // createAndWait
    ASSERT_EQ(SetOctets(Col(kDestX, 4, 31), "rowcomm"), 0);
    ASSERT_EQ(SetOctets(Col(kDestX, 5, 31), std::string("\x0a\x00\x00\x01\x00\x00", 6)), 0);
    ASSERT_EQ(SetInt(Col(kDestX, 7, 31), 2), 0);
    ASSERT_EQ(SetOctets(Col(kDestX, 3, 31), "me"), 0);
    EXPECT_FALSE(CoreHas(31));
    // Setting active (1) is the step that puts the target into the core.
    ASSERT_EQ(SetInt(Col(kDestX, 2, 31), 1), 0);
    Table().Lock();
    tessaro::TrapTarget* t = Table().FindTarget(uint32_t(31));
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->m_community, "rowcomm");
    EXPECT_EQ(std::string(t->m_address.ToChar()), "10.0.0.1");
    EXPECT_EQ(t->m_port, 162);   // port 0 means the trap port
    EXPECT_EQ(t->m_transport, uint32_t(tessaro::TRAP_TRANSPORT_UDP));
    EXPECT_EQ(t->Version(), 2);
    EXPECT_EQ(t->m_owner, "me");
    Table().Unlock();
    // Taking the row out of service removes the core target but keeps the row, which the next SET
    // destroys.
    ASSERT_EQ(SetInt(Col(kDestX, 2, 31), 2), 0);   // notInService
    EXPECT_FALSE(CoreHas(31));
    ASSERT_EQ(SetInt(Col(kDestX, 2, 31), 6), 0);
}

TEST(RmoncTrapDest, AnIndexTheCoreAlreadyHoldsIsRefused)
{
    ASSERT_EQ(SetInt(Col(kDestX, 2, 40), 5), 0);
    ASSERT_EQ(SetOctets(Col(kDestX, 4, 40), "mine"), 0);
    // The core target is added after the row exists, so the clash shows up only when the row is
    // activated.
    AddCoreTarget(CoreTarget(40, "theirs"));
    EXPECT_EQ(SetInt(Col(kDestX, 2, 40), 1), KX_ERR_INCONSISTENTVALUE);
    std::string community;
    ASSERT_TRUE(CoreHas(40, &community));
    EXPECT_EQ(community, "theirs");
    // The refused row stays notInService (2), and the core's own target keeps its community.
    EXPECT_EQ(Get(Col(kDestX, 2, 40)), 2u);
    ASSERT_EQ(SetInt(Col(kDestX, 2, 40), 6), 0);
    Table().Lock();
    Table().RemoveTarget(uint32_t(40));
    Table().Unlock();
}

TEST(RmoncTrapDest, ClosingTheModuleLeavesTheCoreTargets)
{
    ASSERT_EQ(SetInt(Col(kDestX, 2, 50), 5), 0);
    // The last two octets, 10 00, are port 4096.
    ASSERT_EQ(SetOctets(Col(kDestX, 5, 50), std::string("\x7f\x00\x00\x01\x10\x00", 6)), 0);
    ASSERT_EQ(SetInt(Col(kDestX, 2, 50), 1), 0);
    ASSERT_TRUE(CoreHas(50));
    int id = 0;
    // Finds the id of the loaded module by looking for its name in each module's path; ids start
    // above 0, so 0 means it was not found.
    for (int m = KXSubAgentGetNext(0); m > 0; m = KXSubAgentGetNext(m)) {
        const char* path = KXSubAgentGetPath(m);
        if (path && std::string(path).find("rmonc") != std::string::npos)
            id = m;
    }
    ASSERT_GT(id, 0);
    KXSubAgentUnload(id, 0);
    EXPECT_TRUE(CoreHas(50));
    ASSERT_GT(KXSubAgentLoad("rmonc", 0), 0);
    // the new table mirrors it
    EXPECT_EQ(Get(Col(kDestX, 2, 50)), 1u);
    // Destroying the mirrored row removes the target even though it was created before the module
    // was loaded again.
    ASSERT_EQ(SetInt(Col(kDestX, 2, 50), 6), 0);
    EXPECT_FALSE(CoreHas(50));
}

TEST(RmoncConsole, TheConfiguratorsCreateRows)
{
    // The keywords end up as column values: log-and-trap reads back as type 4, and the row is
    // active without a separate status request.
    ASSERT_EQ(KXConsoleExecute("event create index=61 descr=\"from the console\" type=log-and-trap community=cc"), 1);
    EXPECT_EQ(Get(".1.3.6.1.2.1.16.9.1.1.7.61"), 1u);
    EXPECT_EQ(Get(".1.3.6.1.2.1.16.9.1.1.3.61"), 4u);
    EXPECT_EQ(Text(".1.3.6.1.2.1.16.9.1.1.2.61"), "from the console");
    EXPECT_TRUE(KXEventVerify(61));
    // The alarm watches the type column of event 61, and both of its thresholds name that event.
    // The type delta reads back as 2.
    ASSERT_EQ(KXConsoleExecute("alarm create index=62 sample=5 var=.1.3.6.1.2.1.16.9.1.1.3.61 type=delta "
                               "startalarm=2 risethresh=3 fallthresh=1 riseevent=61 fallevent=61"),
              1);
    EXPECT_EQ(Get(".1.3.6.1.2.1.16.3.1.1.12.62"), 1u);
    EXPECT_EQ(Get(".1.3.6.1.2.1.16.3.1.1.4.62"), 2u);
    EXPECT_EQ(Get(".1.3.6.1.2.1.16.3.1.1.2.62"), 5u);
    ASSERT_EQ(KXConsoleExecute("agenttrapdest create index=63 community=tc address=127.0.0.1:1162 version=2"), 1);
    EXPECT_EQ(Get(Col(kDestX, 2, 63)), 1u);
    // Port 1162 is 4 * 256 + 138, the octets 04 8a.
    EXPECT_EQ(Text(Col(kDest, 4, 63)), std::string("\x7f\x00\x00\x01\x04\x8a", 6));
    std::string community;
    ASSERT_TRUE(CoreHas(63, &community));
    EXPECT_EQ(community, "tc");
    // the broadcast address is refused through the console too
    EXPECT_NE(KXConsoleExecute("agenttrapdest create index=64 address=255.255.255.255:162"), 1);
    EXPECT_FALSE(CoreHas(64));
    // The alarm is deleted ahead of the event its thresholds name.
    for (const char* line : {"alarm 62 delete", "event 61 delete", "agenttrapdest 63 delete"})
        EXPECT_EQ(KXConsoleExecute(line), 1) << line;
    EXPECT_FALSE(CoreHas(63));
    EXPECT_FALSE(KXEventVerify(61));
}

}  // namespace

// One agent serves all the tests of this program, so rows and core targets outlive the test that
// made them. Tests therefore use indexes of their own and remove what they add.
int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new rmonctest::Agent());
    return RUN_ALL_TESTS();
}
