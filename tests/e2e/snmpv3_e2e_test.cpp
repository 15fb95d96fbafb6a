// SNMPv3 in the running agent with the mib2 and snmpv3 modules: USM users of
// every protocol family, the usmStats counters and their reports, VACM views
// and refusals, the engine identity across a restart, and no secret in the
// log, the saved state or the console.
#include "agent_process.h"
#include "text.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

using kxe2e::AgentProcess;
using kxe2e::Lines;
using kxe2e::ReadFile;
using kxe2e::Trim;
using kxe2e::Words;

namespace {

// Drives an agent with the mib2 and snmpv3 modules through Net-SNMP's tools. Config() turns the
// user table into configuration lines, and V3() turns the same entries into matching command-line
// options, so both sides use the same passphrases. The Snmpv3E2e tests share one agent and judge
// most refusals by a counter read before and after over v2c. Tests that restart the agent or block
// its state file start their own.
struct User {
    const char* name;
    const char* auth;
    const char* authPass;
    const char* priv;
    const char* privPass;
};

// Position matters: the first four entries, one for each protocol combination, get the mib-2 read
// grant in Config() and are walked by index, and some tests take kUsers[0] or kUsers[1] directly.
// The later entries are looked up with Named(). nogrant and famview get no grant line; famview
// receives its view at run time.
const User kUsers[] = {
    {"shaaes", "SHA", "sha-aes-auth-9", "AES", "sha-aes-priv-9"},
    {"md5des", "MD5", "md5-des-auth-9", "DES", "md5-des-priv-9"},
    {"sha256aes", "SHA-256", "sha256-auth-9", "AES", "sha256-priv-9"},
    {"sha512aes256", "SHA-512", "sha512-auth-9", "AES-256", "sha512-priv-9"},
    {"sysonly", "SHA", "sys-only-auth-9", "AES", "sys-only-priv-9"},
    {"nogrant", "SHA", "no-grant-auth-9", "AES", "no-grant-priv-9"},
    {"admin", "SHA", "admin-auth-pass9", "AES", "admin-priv-pass9"},
    {"famview", "SHA", "fam-view-auth-9", "AES", "fam-view-priv-9"},
};
// Kept out of kUsers because that user has no privacy protocol, which the loop in Config() writes
// for each entry.
const char kAuthOnlyPass[] = "auth-only-pass-9";

std::vector<std::string> Config()
{
    // SysObjId gives sysObjectID a known value for the GET in
    // EveryProtocolFamilyAnswersAndWalksLikeV2c. The tests also read with the community "public",
    // which is not set in this list.
    std::vector<std::string> cfg = {"Modules=mib2,snmpv3", "WriteCommunity=private",
                                    "SysObjId=.1.3.6.1.4.1.1977.2"};
    for (const User& u : kUsers)
        cfg.push_back(std::string("V3UserSecret=") + u.name + " " + u.auth + " " + u.authPass + " " + u.priv +
                      " " + u.privPass);
    cfg.push_back(std::string("V3UserSecret=authonly SHA ") + kAuthOnlyPass);
    for (int i = 0; i < 4; ++i)
        cfg.push_back(std::string("V3ReadUser=") + kUsers[i].name + " priv .1.3.6.1.2.1");
    cfg.push_back("V3ReadUser=sysonly priv .1.3.6.1.2.1.1");
    // This grant asks for authentication without privacy and covers the SNMPv3 modules' own
    // objects, so the user can read the usmStats counters.
    cfg.push_back("V3ReadUser=authonly auth .1.3.6.1.6.3");
    cfg.push_back("V3WriteUser=admin priv .1.3.6.1.6.3");
    // a passphrase too short: the user is not made, and its grant must not wait for it
    cfg.push_back("V3UserSecret=weakling SHA short");
    cfg.push_back("V3ReadUser=weakling priv .1.3.6.1.2.1");
    // no line defines this user: a user of the name made later must not inherit the grant
    cfg.push_back("V3WriteUser=ghost priv .1.3.6.1.6.3");
    return cfg;
}

// Builds the options for one user. At a level other than authPriv the privacy options are left
// out, which lets a test ask with less security than the user's grant demands.
std::string V3(const User& u, const char* level = "authPriv")
{
    std::string s = std::string("-v3 -On -l ") + level + " -u " + u.name + " -a " + u.auth + " -A " + u.authPass;
    if (std::string(level) == "authPriv")
        s += std::string(" -x ") + u.priv + " -X " + u.privPass;
    return s;
}

// Returns a reference into kUsers, which stays valid for the whole run. An unknown name throws, so
// a typing error fails the test instead of querying as another user.
const User& Named(const std::string& name)
{
    for (const User& u : kUsers)
        if (name == u.name)
            return u;
    throw std::runtime_error("no user " + name);
}

// OIDs of a walk, without the tables that follow the host's traffic.
std::vector<std::string> WalkOids(const std::string& out)
{
    // Prefixes of the route, address translation, TCP connection and UDP listener tables, whose
    // rows can change between two walks. The closing dot keeps .4.21. from matching a longer
    // number such as .4.210.
    static const char* kMoving[] = {".1.3.6.1.2.1.4.21.", ".1.3.6.1.2.1.4.22.", ".1.3.6.1.2.1.6.13.",
                                    ".1.3.6.1.2.1.7.5."};
    std::vector<std::string> oids;
    for (const std::string& line : Lines(out)) {
        // the end of a view shows as a line of its own
        if (line.empty() || line[0] != '.' || line.find("No more variables") != std::string::npos)
            continue;
        // The value is dropped: counters and uptime differ from one walk to the next, while the
        // set of objects should not.
        std::string oid = Words(line)[0];
        bool moving = false;
        for (const char* m : kMoving)
            moving = moving || oid.rfind(m, 0) == 0;
        if (!moving)
            oids.push_back(oid);
    }
    return oids;
}

// One agent serves all tests here, and their changes stay in it: the VACM rows made for famview,
// the contact string and the spin lock.
class Snmpv3E2e : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        agent_ = std::make_unique<AgentProcess>(Config());
        ASSERT_TRUE(agent_->start()) << agent_->log();
    }
    static void TearDownTestSuite() { agent_.reset(); }

    // One Counter32 or INTEGER value through the read community.
    static long Value(const std::string& oid)
    {
        // Goes through v2c on purpose: such a request does not pass through USM, so reading a
        // usmStats counter does not change it.
        auto r = agent_->run("snmpget -v2c -c public -On -Oqv {agent} " + oid);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        // Empty output becomes -1, as stol() throws on an empty string; text that is not a number
        // still throws.
        return std::stol(Trim(r.out).empty() ? "-1" : Trim(r.out));
    }

    static std::unique_ptr<AgentProcess> agent_;
};
std::unique_ptr<AgentProcess> Snmpv3E2e::agent_;

TEST_F(Snmpv3E2e, EveryProtocolFamilyAnswersAndWalksLikeV2c)
{
    auto v2 = agent_->run("snmpbulkwalk -v2c -c public -On {agent} .1.3.6.1.2.1");
    ASSERT_EQ(v2.exitCode, 0) << v2.err;
    std::vector<std::string> expected = WalkOids(v2.out);
    // Guards the comparison: two walks that both came back nearly empty would otherwise agree.
    ASSERT_GT(expected.size(), 50u);
    for (int i = 0; i < 4; ++i) {
        const User& u = kUsers[i];
        auto get = agent_->run("snmpget " + V3(u) + " -Oqv {agent} .1.3.6.1.2.1.1.2.0");
        EXPECT_EQ(get.exitCode, 0) << u.name << ": " << get.err;
        EXPECT_EQ(Trim(get.out), ".1.3.6.1.4.1.1977.2") << u.name;
        auto walk = agent_->run("snmpbulkwalk " + V3(u) + " {agent} .1.3.6.1.2.1");
        EXPECT_EQ(walk.exitCode, 0) << u.name << ": " << walk.err;
        std::vector<std::string> got = WalkOids(walk.out);
        std::string diff;
        // Compares by position up to the longer list, with "-" for a missing entry. With A B C
        // expected and A C received, the lines are "B / C" and "C / -". One gap shifts all that
        // follows, so the text stops growing at about 300 characters.
        for (size_t k = 0; k < std::max(got.size(), expected.size()) && diff.size() < 300; ++k)
            if (k >= got.size() || k >= expected.size() || got[k] != expected[k])
                diff += (k < expected.size() ? expected[k] : "-") + " / " + (k < got.size() ? got[k] : "-") + "\n";
        EXPECT_TRUE(diff.empty()) << u.name << ": v2c / v3\n" << diff;
    }
}

TEST_F(Snmpv3E2e, UsmErrorsAreCountedAndReported)
{
    // The columns are usmStats numbers: 5 for wrong digests, 3 for unknown user names, 1 for
    // unsupported security levels. The last case asks for privacy as a user who has no privacy
    // key.
    struct Case {
        std::string args;
        const char* counter;   // usmStats column
        const char* message;   // what snmpget reports
    } cases[] = {
        {"-v3 -l authPriv -u shaaes -a SHA -A wrong-pass-99 -x AES -X sha-aes-priv-9", "5",
         "Authentication failure"},
        {"-v3 -l authPriv -u stranger -a SHA -A sha-aes-auth-9 -x AES -X sha-aes-priv-9", "3", "Unknown user name"},
        {std::string("-v3 -l authPriv -u authonly -a SHA -A ") + kAuthOnlyPass + " -x AES -X " + kAuthOnlyPass, "1",
         "Unsupported security level"},
    };
    for (const Case& c : cases) {
        std::string oid = std::string(".1.3.6.1.6.3.15.1.1.") + c.counter + ".0";
        long before = Value(oid);
        // With -r 0 the bad request goes out once, which makes an increase of exactly one
        // checkable. The engine ID discovery that precedes it counts in another column.
        auto r = agent_->run("snmpget -r 0 " + c.args + " {agent} .1.3.6.1.2.1.1.3.0");
        EXPECT_NE(r.exitCode, 0) << c.args;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.args << ": " << r.err;
        EXPECT_EQ(Value(oid), before + 1) << c.args;
    }
    // The same counters through the v3 module's own objects for a USM user.
    auto ok = agent_->run(std::string("snmpget -v3 -On -Oqv -l authNoPriv -u authonly -a SHA -A ") + kAuthOnlyPass +
                          " {agent} .1.3.6.1.6.3.15.1.1.3.0");
    EXPECT_EQ(ok.exitCode, 0) << ok.err;
    // Both paths must show the same counter. The authenticated GET before this names a known user,
    // so it does not raise the value itself.
    EXPECT_EQ(std::stol(Trim(ok.out)), Value(".1.3.6.1.6.3.15.1.1.3.0"));
}

TEST_F(Snmpv3E2e, WrongBootsAndTimeGetAReportAndTheRetrySucceeds)
{
    std::string id;
    {
        auto r = agent_->run("snmpget -v2c -c public -On -Oqv -Ox {agent} .1.3.6.1.6.3.10.2.1.1.0");
        ASSERT_EQ(r.exitCode, 0) << r.err;
        // The tool prints the engine ID as spaced hex bytes in quotes; keeping the hex digits
        // alone gives the form that -e takes.
        for (char c : r.out)
            if (isxdigit(static_cast<unsigned char>(c)))
                id += c;
    }
    // Ten digits are five bytes, the shortest engine ID that SNMP allows.
    ASSERT_GE(id.size(), 10u);
    long before = Value(".1.3.6.1.6.3.15.1.1.2.0");
    // Checked below with "at least", because the v2c reads made by Value() count as incoming
    // packets too.
    long inPkts = Value(".1.3.6.1.2.1.11.1.0");
    // Giving the engine ID skips discovery, and -Z supplies 5 boots and 100 seconds, which do not
    // match an agent on its first boot. The agent answers with a notInTimeWindows report holding
    // its real values, and the tool repeats the request with them; hence success and a counter
    // raised by one.
    auto r = agent_->run("snmpget " + V3(kUsers[0]) + " -e 0x" + id + " -Z 5,100 {agent} .1.3.6.1.2.1.1.5.0");
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(Value(".1.3.6.1.6.3.15.1.1.2.0"), before + 1);
    // v3 messages count in the snmp group too: the report's request and the retry
    EXPECT_GE(Value(".1.3.6.1.2.1.11.1.0"), inPkts + 2);
}

TEST_F(Snmpv3E2e, ViewsDecidePerBinding)
{
    const User& sys = Named("sysonly");
    auto walk = agent_->run("snmpbulkwalk " + V3(sys) + " {agent} .1.3.6.1.2.1");
    ASSERT_EQ(walk.exitCode, 0) << walk.err;
    std::vector<std::string> oids = WalkOids(walk.out);
    // The system group of MIB-II has seven scalars. The bound also keeps the loop below from
    // passing on an empty walk.
    ASSERT_GE(oids.size(), 7u);
    for (const std::string& o : oids)
        EXPECT_EQ(o.rfind(".1.3.6.1.2.1.1.", 0), 0u) << o;
    // One binding inside the view and one outside it: the hidden one reads as No Such Object and
    // the other is still answered, so the request succeeds.
    auto get = agent_->run("snmpget " + V3(sys) + " {agent} .1.3.6.1.2.1.1.5.0 .1.3.6.1.2.1.2.1.0");
    EXPECT_EQ(get.exitCode, 0) << get.err;
    EXPECT_NE(get.out.find(".1.3.6.1.2.1.2.1.0 = No Such Object"), std::string::npos) << get.out;
    EXPECT_EQ(get.out.find(".1.3.6.1.2.1.1.5.0 = No Such"), std::string::npos) << get.out;
    // sysonly has a read grant and no write grant, so the SET fails even inside the subtree it can
    // see.
    auto set = agent_->run("snmpset " + V3(sys) + " {agent} .1.3.6.1.2.1.1.4.0 s someone");
    EXPECT_NE(set.exitCode, 0);
    EXPECT_NE(set.err.find("noAccess"), std::string::npos) << set.err;

    // Users whose messages authenticate but who have no access entry for the level they ask at.
    // This is a refusal by VACM, not by USM.
    struct Refused {
        std::string args;
    } refused[] = {
        {V3(Named("nogrant"))},               // no group
        {V3(kUsers[0], "authNoPriv")},        // access needs authPriv
        {V3(Named("sysonly"), "authNoPriv")},
    };
    for (const Refused& c : refused) {
        auto r = agent_->run("snmpget " + c.args + " {agent} .1.3.6.1.2.1.1.5.0");
        EXPECT_NE(r.err.find("authorizationError"), std::string::npos) << c.args << ": " << r.out << r.err;
        // the request as a whole is refused: error-index 0 names no binding
        EXPECT_EQ(r.err.find("Failed object"), std::string::npos) << c.args << ": " << r.err;
    }
}

TEST_F(Snmpv3E2e, AWalkGoesOnPastAnExcludedSubtree)
{
    // famview sees mib-2 without its interfaces group, and the user table
    const std::string vacm = "snmpvacm " + V3(Named("admin")) + " {agent} ";
    // Order of a VACM setup: the user joins group gfam under security model 3 (USM), the group
    // gets access at level 3 (authPriv) with an exact context match, and view vfam is filled. The
    // excluded .1.3.6.1.2.1.2 is longer than the included .1.3.6.1.2.1, so it wins inside the
    // interfaces group. admin can write these rows through its grant on .1.3.6.1.6.3.
    for (const char* line : {"createSec2Group 3 famview gfam", "createAccess gfam 3 3 1 vfam vfam vfam",
                             "createView vfam .1.3.6.1.2.1", "createView -Ce vfam .1.3.6.1.2.1.2",
                             "createView vfam .1.3.6.1.6.3.15.1.2.2"}) {
        auto r = agent_->run(vacm + line);
        ASSERT_EQ(r.exitCode, 0) << line << ": " << r.err;
        ASSERT_NE((r.out + r.err).find("successfully"), std::string::npos) << line << ": " << r.out << r.err;
    }
    auto v2 = agent_->run("snmpbulkwalk -v2c -c public -On {agent} .1.3.6.1.2.1");
    ASSERT_EQ(v2.exitCode, 0) << v2.err;
    std::vector<std::string> expected;
    // The reference is the v2c walk without the interfaces group. A v3 walk that ended at the
    // excluded subtree would return the system group alone and fail the comparison.
    for (const std::string& o : WalkOids(v2.out))
        if (o.rfind(".1.3.6.1.2.1.2.", 0) != 0)
            expected.push_back(o);
    ASSERT_GT(expected.size(), 50u);
    const User& fam = Named("famview");
    auto walk = agent_->run("snmpbulkwalk " + V3(fam) + " {agent} .1.3.6.1.2.1");
    EXPECT_EQ(walk.exitCode, 0) << walk.err;
    std::vector<std::string> got = WalkOids(walk.out);
    std::string diff;
    for (size_t k = 0; k < std::max(got.size(), expected.size()) && diff.size() < 300; ++k)
        if (k >= got.size() || k >= expected.size() || got[k] != expected[k])
            diff += (k < expected.size() ? expected[k] : "-") + " / " + (k < got.size() ? got[k] : "-") + "\n";
    EXPECT_TRUE(diff.empty()) << got.size() << " of " << expected.size() << " objects; v2c / v3\n" << diff;
    // the family after the excluded subtree, and GET inside it
    std::vector<std::string> users =
        WalkOids(agent_->run("snmpbulkwalk " + V3(fam) + " {agent} .1.3.6.1.6.3.15.1.2.2").out);
    // The user table lies beyond mib-2, so this shows that the view's second included subtree
    // works as well.
    EXPECT_FALSE(users.empty());
    auto get = agent_->run("snmpget " + V3(fam) + " {agent} .1.3.6.1.2.1.2.1.0 .1.3.6.1.2.1.1.5.0");
    EXPECT_NE(get.out.find(".1.3.6.1.2.1.2.1.0 = No Such Object"), std::string::npos) << get.out;
    EXPECT_EQ(get.out.find(".1.3.6.1.2.1.1.5.0 = No Such"), std::string::npos) << get.out;
}

TEST_F(Snmpv3E2e, UnknownContextsAndOtherEnginesGetReports)
{
    // -n names a context the agent does not have, and -E a context engine other than its own. Both
    // pass authentication and fail afterwards, so their counters lie outside usmStats.
    struct Case {
        const char* args;
        const char* counter;
        const char* message;   // how snmpget words the report
    } cases[] = {
        {"-n elsewhere", ".1.3.6.1.6.3.12.1.5.0", "Bad context specified"},               // snmpUnknownContexts
        {"-E 0x800007b905aabbccdd", ".1.3.6.1.6.3.11.2.1.3.0", "Bad version specified"},   // snmpUnknownPDUHandlers
    };
    for (const Case& c : cases) {
        long before = Value(c.counter);
        auto r = agent_->run(std::string("snmpget -r 0 -t 3 ") + V3(kUsers[0]) + " " + c.args +
                             " {agent} .1.3.6.1.2.1.1.5.0");
        EXPECT_NE(r.exitCode, 0) << c.args << ": " << r.out;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.args << ": " << r.err;   // a report, not silence
        // No value may come back along with the report.
        EXPECT_EQ(r.out.find("STRING"), std::string::npos) << c.args << ": " << r.out;
        EXPECT_EQ(Value(c.counter), before + 1) << c.args;
    }
}

TEST_F(Snmpv3E2e, AUserThatWasNotCreatedGetsNoGrant)
{
    const struct {
        const char* user;
        const char* logged;
    } cases[] = {
        {"weakling", "V3ReadUser: \"weakling priv .1.3.6.1.2.1\" ignored: user weakling was not created"},
        {"ghost", "V3WriteUser: \"ghost priv .1.3.6.1.6.3\" ignored: no V3UserSecret line or saved user defines ghost"},
    };
    for (const auto& c : cases) {
        EXPECT_TRUE(agent_->waitForLog(c.logged)) << agent_->log();
        // The name of the group a user belongs to, indexed by security model 3 and the user name
        // as its length followed by its characters: ghost becomes .5.103.104.111.115.116.
        const std::string group = ".1.3.6.1.6.3.16.1.2.1.3.3" + kxe2e::StringIndex(c.user);
        auto r = agent_->run("snmpget " + V3(Named("admin")) + " {agent} " + group);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        // No Such Instance says that the column is served and this row is absent; No Such Object
        // would point to the view or the module instead.
        EXPECT_NE(r.out.find("No Such Instance"), std::string::npos) << c.user << ": " << r.out;
    }
}

TEST_F(Snmpv3E2e, OnlyUsmPrincipalsWriteTheV3Configuration)
{
    const char* spin = ".1.3.6.1.6.3.15.1.2.1.0";
    // usmUserSpinLock accepts a SET only if it carries the current value, and then adds one.
    // Sending back v is therefore a valid write, so the community's refusal below is about access
    // and not about the value.
    long v = Value(spin);
    auto community =
        agent_->run("snmpset -v2c -c private -On {agent} " + std::string(spin) + " i " + std::to_string(v));
    EXPECT_NE(community.exitCode, 0);
    EXPECT_NE(community.err.find("noAccess"), std::string::npos) << community.err;
    EXPECT_EQ(Value(spin), v);
    // a v2c write community still writes elsewhere
    auto contact = agent_->run("snmpset -v2c -c private -On {agent} .1.3.6.1.2.1.1.4.0 s ops");
    EXPECT_EQ(contact.exitCode, 0) << contact.err;
    // the admin user may
    auto admin = agent_->run("snmpset " + V3(Named("admin")) + " {agent} " + spin + " i " + std::to_string(v));
    EXPECT_EQ(admin.exitCode, 0) << admin.err;
    // The increase shows that admin's write took effect.
    EXPECT_EQ(Value(spin), v + 1);
    // v is now out of date, one below the current value, so the same SET is refused as
    // inconsistent.
    auto wrong = agent_->run("snmpset " + V3(Named("admin")) + " {agent} " + spin + " i " + std::to_string(v));
    EXPECT_NE(wrong.err.find("inconsistentValue"), std::string::npos) << wrong.err;
}

TEST(Snmpv3Restart, EngineIdentityIsStableAndNothingSecretIsWritten)
{
    // A separate agent, because this test stops and restarts it and needs to see the first boot.
    AgentProcess agent(Config());
    ASSERT_TRUE(agent.start()) << agent.log();
    auto read = [&](const char* oid) {
        auto r = agent.run(std::string("snmpget -v2c -c public -On -Oqv -Ox {agent} ") + oid);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        return Trim(r.out);
    };
    std::string id = read(".1.3.6.1.6.3.10.2.1.1.0");
    long boots = std::stol(read(".1.3.6.1.6.3.10.2.1.2.0"));
    EXPECT_EQ(boots, 1);
    // 484 bytes is the smallest maximum message size SNMP permits.
    EXPECT_GT(std::stol(read(".1.3.6.1.6.3.10.2.1.4.0")), 484);
    auto console = agent.run("cd '" + agent.configDir() + "' && '" + kxe2e::StageDir() +
                             "/bin/agent-console' -p {port} -c 'snmp walk .1.3.6.1.6.3' 127.0.0.1");
    EXPECT_EQ(console.exitCode, 0) << console.err;
    // Proves that the console really walked the SNMPv3 objects; without output, the later search
    // for passphrases would show nothing.
    EXPECT_NE(console.out.find("1.3.6.1.6.3.10.2.1.2.0"), std::string::npos) << console.out;
    ASSERT_EQ(agent.stop(), 0);

    struct stat st {};
    ASSERT_EQ(stat((agent.configDir() + "/engine.state").c_str(), &st), 0);
    // Owner read and write, nothing for group or others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    ASSERT_TRUE(agent.start()) << agent.log();
    EXPECT_EQ(read(".1.3.6.1.6.3.10.2.1.1.0"), id);
    // The engine ID must stay the same, since USM keys are derived from it, while the boots must
    // rise so that messages from the earlier run fall outside the time window.
    EXPECT_EQ(std::stol(read(".1.3.6.1.6.3.10.2.1.2.0")), boots + 1);
    // An MD5 and DES user still gets in after the restart.
    auto get = agent.run("snmpget " + V3(kUsers[1]) + " {agent} .1.3.6.1.2.1.1.5.0");
    EXPECT_EQ(get.exitCode, 0) << get.err;
    ASSERT_EQ(agent.stop(), 0);

    // Gathered after the second stop, so it covers what both runs logged and saved, plus the
    // console's output.
    std::string written = agent.log() + console.out + console.err +
                          ReadFile(agent.configDir() + "/agent.save") +
                          ReadFile(agent.configDir() + "/engine.state");
    for (const User& u : kUsers) {
        EXPECT_EQ(written.find(u.authPass), std::string::npos) << u.name;
        EXPECT_EQ(written.find(u.privPass), std::string::npos) << u.name;
    }
    EXPECT_EQ(written.find(kAuthOnlyPass), std::string::npos);
}

}  // namespace

namespace {

// When snmpEngineBoots cannot be saved, SNMPv3 stays off (a reused boots
// value would let old messages replay) while v1 and v2c go on.
TEST(Snmpv3Off, UnsavedBootsKeepV3Off)
{
    AgentProcess agent(Config());
    // A directory under this name cannot be opened as a file for writing, so the save fails. It
    // has to be in place before start(), when the boots value is saved.
    ASSERT_EQ(mkdir((agent.configDir() + "/engine.state.tmp").c_str(), 0700), 0);   // blocks the save
    ASSERT_TRUE(agent.start()) << agent.log();
    EXPECT_TRUE(agent.waitForLog("SNMPv3 is off: the engine boots cannot be saved")) << agent.log();
    // One attempt and a short wait, as no useful answer is expected.
    auto v3 = agent.run("snmpget -r 0 -t 1 " + V3(kUsers[0]) + " {agent} .1.3.6.1.2.1.1.5.0");
    EXPECT_NE(v3.exitCode, 0);
    auto v2 = agent.run("snmpget -v2c -c public -On {agent} .1.3.6.1.2.1.1.5.0");
    EXPECT_EQ(v2.exitCode, 0) << v2.err;
}

}  // namespace
