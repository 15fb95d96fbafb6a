// SNMPv3 users and access managed over SNMP in the running agent: users
// made with snmpusm (clone, new passphrases, activation, own key change,
// deactivation, deletion) and kept across a restart; the user table's
// refusals through snmpset; access granted and taken with snmpvacm, acting
// on the next request and kept across a restart; no passphrase or key in
// the users file, the log or the saved state.
#include "agent_process.h"
#include "text.h"

#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

using kxe2e::AgentProcess;
using kxe2e::Lines;
using kxe2e::ReadFile;
using kxe2e::Trim;
using kxe2e::Words;

namespace {

// Besides logging in, these strings are searched for in the files the agent writes, so each should
// be distinctive enough not to turn up there by chance.
const char kAdminAuth[] = "admin-auth-pass9";
const char kAdminPriv[] = "admin-priv-pass9";
const char kDaveAuth[] = "dave-auth-pass99";
const char kDavePriv[] = "dave-priv-pass99";

std::vector<std::string> Config()
{
    // dave has keys but no grant, which the access test needs for its first refusal. carl has a
    // grant but no keys, so that line is ignored at the start and leaves a log message the refusal
    // test looks for. Columns 7 and 10 of the user table are the own key changes for
    // authentication and privacy.
    return {"Modules=mib2,snmpv3",
            "SysObjId=.1.3.6.1.4.1.1977.2",
            std::string("V3UserSecret=admin SHA ") + kAdminAuth + " AES " + kAdminPriv,
            std::string("V3UserSecret=dave SHA ") + kDaveAuth + " AES " + kDavePriv,
            "V3WriteUser=admin priv .1.3.6.1.6.3",
            // Users made over SNMP get no grant of init.cfg (one naming them
            // is logged and ignored): MakeUser puts them into the group of
            // keeper, a user init.cfg makes, which reads mib-2 and may
            // change its own keys.
            std::string("V3UserSecret=keeper SHA ") + kDaveAuth + " AES " + kDavePriv,
            "V3ReadUser=keeper priv .1.3.6.1.2.1",
            "V3WriteUser=keeper priv .1.3.6.1.6.3.15.1.2.2.1.7",
            "V3WriteUser=keeper priv .1.3.6.1.6.3.15.1.2.2.1.10",
            "V3ReadUser=carl priv .1.3.6.1.2.1"};
}

// No retries and a timeout of 2 seconds keep the many attempts that are meant to fail short.
// Numeric OIDs (-On) are what Oids and the prefix checks rely on.
std::string V3(const std::string& user, const std::string& auth, const std::string& priv)
{
    return "-v3 -r 0 -t 2 -On -l authPriv -u " + user + " -a SHA -A " + auth + " -x AES -X " + priv;
}

std::string Admin()
{
    return V3("admin", kAdminAuth, kAdminPriv);
}

// snmpwalk output lines that name objects.
std::vector<std::string> Oids(const std::string& out)
{
    std::vector<std::string> oids;
    // Rows start with a dot because of -On; error text and continued lines of long values don't.
    // The first word of a row is its OID.
    for (const std::string& line : Lines(out))
        if (!line.empty() && line[0] == '.' && line.find("No more variables") == std::string::npos)
            oids.push_back(Words(line)[0]);
    return oids;
}

// snmpusm and snmpvacm exit with 0 after an error too: their report counts.
bool Done(const kxe2e::RunResult& r)
{
    const std::string text = r.out + r.err;   // snmpvacm reports on stderr
    // The word "successfully" alone isn't enough: a report that also contains "Error" or "Reason"
    // counts as a failure.
    return r.exitCode == 0 && text.find("successfully") != std::string::npos &&
           text.find("Error") == std::string::npos && text.find("Reason") == std::string::npos;
}

std::string Hex(const std::string& octets)
{
    static const char d[] = "0123456789abcdef";
    std::string s;
    // As unsigned char the shift gives 0 to 15 for each octet; a negative char would index outside
    // the table.
    for (unsigned char c : octets) {
        s += d[c >> 4];
        s += d[c & 15];
    }
    return s;
}

// All cases use one agent and one engine ID. Restart starts the same AgentProcess again, so its
// configuration directory, with the users file and the saved state, carries over.
class Snmpv3UsmE2e : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        agent_ = std::make_unique<AgentProcess>(Config());
        ASSERT_TRUE(agent_->start()) << agent_->log();
        // No EngineID is configured, so the agent is asked for its own, snmpEngineID. It is kept
        // as lower-case digits, from which indexes and localized keys are derived later.
        auto r = agent_->run("snmpget -v2c -c public -On -Oqv -Ox {agent} .1.3.6.1.6.3.10.2.1.1.0");
        ASSERT_EQ(r.exitCode, 0) << r.err;
        for (char c : r.out)
            if (isxdigit(static_cast<unsigned char>(c)))
                engineHex_ += char(tolower(c));
        // An engine ID has at least 5 octets, which are 10 digits.
        ASSERT_GE(engineHex_.size(), 10u);
    }
    static void TearDownTestSuite() { agent_.reset(); }

    static kxe2e::RunResult Run(const std::string& cmd) { return agent_->run(cmd); }
    // A failed assertion here returns from this helper only; the calling test goes on, marked as
    // failed.
    static void Restart()
    {
        ASSERT_EQ(agent_->stop(), 0);
        ASSERT_TRUE(agent_->start()) << agent_->log();
    }
    // sysName through a user: exit code 0 when the user is let in.
    static kxe2e::RunResult GetAs(const std::string& user, const std::string& auth, const std::string& priv)
    {
        return Run("snmpget " + V3(user, auth, priv) + " {agent} .1.3.6.1.2.1.1.5.0");
    }
    static std::string UserIndex(const std::string& name)
    {
        // The user table is indexed by engine ID and user name. The engine ID comes with its
        // length first: 8000000001 would give ".5.128.0.0.0.1", followed by the name.
        std::string idx = "." + std::to_string(engineHex_.size() / 2);
        for (size_t i = 0; i < engineHex_.size(); i += 2)
            idx += "." + std::to_string(std::stoi(engineHex_.substr(i, 2), nullptr, 16));
        return idx + kxe2e::StringIndex(name);
    }
    // Columns used here: 3 security name, 4 clone source, 5 authentication protocol, 6
    // authentication key change, 7 the same for the user's own key, 13 row status.
    static std::string UserOid(int column, const std::string& name)
    {
        return ".1.3.6.1.6.3.15.1.2.2.1." + std::to_string(column) + UserIndex(name);
    }
    // The localized SHA-1 key of a passphrase for the agent's engine.
    static std::string LocalKey(const std::string& pass)
    {
        u_char ku[SNMP_MAXBUF_SMALL], kul[SNMP_MAXBUF_SMALL];
        // Each length goes in as the size of its buffer and comes back as the number of octets
        // written, 20 for SHA-1.
        size_t kuLen = sizeof ku, kulLen = sizeof kul;
        std::string eid;
        for (size_t i = 0; i < engineHex_.size(); i += 2)
            eid += char(std::stoi(engineHex_.substr(i, 2), nullptr, 16));
        // A copy, since the casts below need writable data and can't remove the const of the
        // argument.
        std::string p = pass;
        // Localizing takes two steps: the passphrase is first hashed to a key that is the same for
        // all engines, then that key is hashed with the engine ID. Only the second result is valid
        // at this agent.
        EXPECT_EQ(generate_Ku(usmHMACSHA1AuthProtocol, OID_LENGTH(usmHMACSHA1AuthProtocol),
                              reinterpret_cast<u_char*>(p.data()), p.size(), ku, &kuLen),
                  SNMPERR_SUCCESS);
        EXPECT_EQ(generate_kul(usmHMACSHA1AuthProtocol, OID_LENGTH(usmHMACSHA1AuthProtocol),
                               reinterpret_cast<u_char*>(eid.data()), eid.size(), ku, kuLen, kul, &kulLen),
                  SNMPERR_SUCCESS);
        return std::string(reinterpret_cast<char*>(kul), kulLen);
    }
    static std::string KeyChangeHex(const std::string& oldPass, const std::string& newPass)
    {
        // A key change value is random octets followed by a difference that only the holder of the
        // old key can undo. It works just while the agent still has the key of oldPass, and each
        // call gives another value.
        std::string o = LocalKey(oldPass), n = LocalKey(newPass);
        u_char kc[SNMP_MAXBUF_SMALL];
        size_t len = sizeof kc;
        EXPECT_EQ(encode_keychange(usmHMACSHA1AuthProtocol, OID_LENGTH(usmHMACSHA1AuthProtocol),
                                   reinterpret_cast<u_char*>(o.data()), o.size(), reinterpret_cast<u_char*>(n.data()),
                                   n.size(), kc, &len),
                  SNMPERR_SUCCESS);
        return Hex(std::string(reinterpret_cast<char*>(kc), len));
    }
    // A user cloned from admin with its own passphrases, active, in
    // keeper's group.
    static void MakeUser(const std::string& name, const std::string& auth, const std::string& priv)
    {
        std::string usm = "snmpusm " + Admin() + " {agent} ";
        // The order matters. The clone starts with admin's keys, so admin's passphrases are the
        // old ones in both changes; -Cw creates it waiting, since it can't become active before
        // the changes; activation comes last. -Ca changes the authentication key only, -Cx the
        // privacy key only.
        for (const std::string& step : {"-Cw create " + name + " admin",
                                         "-Ca passwd " + std::string(kAdminAuth) + " " + auth + " " + name,
                                         "-Cx passwd " + std::string(kAdminPriv) + " " + priv + " " + name,
                                         "activate " + name}) {
            auto r = Run(usm + step);
            ASSERT_TRUE(Done(r)) << step << ": " << r.out << r.err;
        }
        // Model 3 is USM. Without this row the user could authenticate but would have no access to
        // anything.
        auto group = Run("snmpvacm " + Admin() + " {agent} createSec2Group 3 " + name + " keeper");
        ASSERT_TRUE(Done(group)) << group.out << group.err;
    }

    static std::unique_ptr<AgentProcess> agent_;
    static std::string engineHex_;
};
std::unique_ptr<AgentProcess> Snmpv3UsmE2e::agent_;
std::string Snmpv3UsmE2e::engineHex_;

TEST_F(Snmpv3UsmE2e, SnmpusmMakesRekeysDisablesAndDeletesAUserThatOutlivesARestart)
{
    const std::string usm = "snmpusm " + Admin() + " {agent} ";
    // RFC 3414: a clone with authentication is not ready before its keys change
    auto go = Run(usm + "create bob admin");
    // Without -Cw the tool asks for an active row at once, which is refused.
    EXPECT_FALSE(Done(go));
    EXPECT_NE((go.out + go.err).find("inconsistentValue"), std::string::npos) << go.out << go.err;
    MakeUser("bob", "bob-auth-pass-1", "bob-priv-pass-1");
    EXPECT_EQ(GetAs("bob", "bob-auth-pass-1", "bob-priv-pass-1").exitCode, 0);
    // The keys copied from admin must be gone after the changes, or admin's passphrases would
    // still open bob.
    auto old = GetAs("bob", kAdminAuth, kAdminPriv);
    EXPECT_NE(old.exitCode, 0);
    EXPECT_NE(old.err.find("Authentication failure"), std::string::npos) << old.err;

    // bob's own change is answered under the key he sent it with (snmpusm
    // checks the response), then only the newest passphrase works
    auto own = Run("snmpusm " + V3("bob", "bob-auth-pass-1", "bob-priv-pass-1") +
                   " {agent} -Ca passwd bob-auth-pass-1 bob-auth-pass-2");
    EXPECT_TRUE(Done(own)) << own.out << own.err;
    EXPECT_NE(GetAs("bob", "bob-auth-pass-1", "bob-priv-pass-1").exitCode, 0);
    // Only the authentication key was changed, so the first privacy passphrase still applies.
    EXPECT_EQ(GetAs("bob", "bob-auth-pass-2", "bob-priv-pass-1").exitCode, 0);

    auto off = Run(usm + "deactivate bob");
    EXPECT_TRUE(Done(off)) << off.out << off.err;
    // A row that isn't active is treated as no user at all, so the answer is not an authentication
    // failure.
    auto refused = GetAs("bob", "bob-auth-pass-2", "bob-priv-pass-1");
    EXPECT_NE(refused.err.find("Unknown user name"), std::string::npos) << refused.err;

    // keys and status outlive the agent; nothing secret is written
    Restart();
    // Refused because the restart kept bob deactivated. Activating him then works without new
    // passphrases, which shows that the keys were kept too.
    EXPECT_NE(GetAs("bob", "bob-auth-pass-2", "bob-priv-pass-1").exitCode, 0);
    EXPECT_TRUE(Done(Run(usm + "activate bob")));
    EXPECT_EQ(GetAs("bob", "bob-auth-pass-2", "bob-priv-pass-1").exitCode, 0);
    // The second restart checks the other status: an active user comes back active.
    Restart();
    EXPECT_EQ(GetAs("bob", "bob-auth-pass-2", "bob-priv-pass-1").exitCode, 0);

    const std::string users = ReadFile(agent_->configDir() + "/usm.users");
    struct stat st {};
    ASSERT_EQ(stat((agent_->configDir() + "/usm.users").c_str(), &st), 0);
    // The file holds localized keys, so only its owner may read or write it.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The users file has to contain the localized key, as the agent can't check bob's messages
    // after a restart without it. The passphrase it came from must not be there.
    const std::string key = Hex(LocalKey("bob-auth-pass-2"));
    EXPECT_NE(users.find("authkey=" + key), std::string::npos) << users;
    // Log and saved state together: neither may contain a passphrase or the key, and the key is
    // looked for both as hex digits and as raw octets.
    const std::string written = agent_->log() + ReadFile(agent_->configDir() + "/agent.save");
    for (const char* secret : {"bob-auth-pass-1", "bob-auth-pass-2", "bob-priv-pass-1", kAdminAuth, kAdminPriv}) {
        EXPECT_EQ(users.find(secret), std::string::npos) << secret;
        EXPECT_EQ(written.find(secret), std::string::npos) << secret;
    }
    EXPECT_EQ(written.find(key), std::string::npos);
    EXPECT_EQ(written.find(LocalKey("bob-auth-pass-2")), std::string::npos);

    auto del = Run(usm + "delete bob");
    EXPECT_TRUE(Done(del)) << del.out << del.err;
    EXPECT_NE(GetAs("bob", "bob-auth-pass-2", "bob-priv-pass-1").err.find("Unknown user name"), std::string::npos);
    // For a deleted row snmpget prints "No Such Instance" as the value, on its normal output and
    // not as an error.
    auto row = Run("snmpget " + Admin() + " {agent} " + UserOid(13, "bob"));
    EXPECT_NE(row.out.find("No Such Instance"), std::string::npos) << row.out << row.err;
}

TEST_F(Snmpv3UsmE2e, SnmpsetGetsTheUserTablesRefusals)
{
    // init.cfg's grant for carl, who did not exist at start, was not made
    EXPECT_TRUE(agent_->waitForLog("V3ReadUser: \"carl priv .1.3.6.1.2.1\" ignored: no V3UserSecret line or saved "
                                   "user defines carl"))
        << agent_->log();
    // From here on carl exists, made over SNMP; the cases below need him as an active user.
    MakeUser("carl", "carl-auth-pass-1", "carl-priv-pass-1");
    const std::string set = "snmpset " + Admin() + " {agent} ";
    // In order: a clone source that doesn't exist; 5 octets where a SHA-1 key change has 40; an
    // unknown protocol; another real protocol for a user who already has one; the own-key column
    // of carl written by admin; and destroying admin, a user of init.cfg. Status 5 is
    // createAndWait, so both eve requests would make a row if they were accepted.
    struct Case {
        std::string args;
        const char* error;
    } cases[] = {
        {UserOid(13, "eve") + " i 5 " + UserOid(4, "eve") + " o " + UserOid(3, "ghost"), "inconsistentName"},
        {UserOid(6, "carl") + " x 0102030405", "wrongLength"},
        {UserOid(13, "eve") + " i 5 " + UserOid(5, "eve") + " o .1.3.6.1.6.3.10.1.1.42", "wrongValue"},
        {UserOid(5, "carl") + " o .1.3.6.1.6.3.10.1.1.2", "inconsistentValue"},
        {UserOid(7, "carl") + " x " + KeyChangeHex("carl-auth-pass-1", "carl-auth-pass-2"), "noAccess"},
        {UserOid(13, "admin") + " i 6", "inconsistentValue"},
    };
    for (const Case& c : cases) {
        auto r = Run(set + c.args);
        EXPECT_NE(r.exitCode, 0) << c.args;
        EXPECT_NE(r.err.find(c.error), std::string::npos) << c.args << ": " << r.err;
    }
    // Both refused requests asked for row eve in their first binding; nothing of it may remain.
    EXPECT_NE(Run("snmpget " + Admin() + " {agent} " + UserOid(13, "eve")).out.find("No Such Instance"),
              std::string::npos);

    // a request whose later binding fails keeps the old key
    auto multi = Run(set + UserOid(6, "carl") + " x " + KeyChangeHex("carl-auth-pass-1", "carl-auth-pass-2") +
                     " .1.3.6.1.6.3.16.1.5.2.1.3.2.118.120.3.1.3.6 s 2");
    // The second binding writes the mask of view "vx" and subtree 1.3.6 with the character 2,
    // where only 0 and 1 are allowed. The key change before it is valid by itself, so the two
    // logins below show whether the request was applied as a whole or not at all.
    EXPECT_NE(multi.err.find("inconsistentValue"), std::string::npos) << multi.err;
    EXPECT_EQ(GetAs("carl", "carl-auth-pass-1", "carl-priv-pass-1").exitCode, 0);
    EXPECT_NE(GetAs("carl", "carl-auth-pass-2", "carl-priv-pass-1").exitCode, 0);
    // and the same change alone goes through
    auto single = Run(set + UserOid(6, "carl") + " x " + KeyChangeHex("carl-auth-pass-1", "carl-auth-pass-2"));
    // This works from carl-auth-pass-1 again, which is possible only because the failed request
    // left that key in place.
    EXPECT_EQ(single.exitCode, 0) << single.err;
    EXPECT_EQ(GetAs("carl", "carl-auth-pass-2", "carl-priv-pass-1").exitCode, 0);
    EXPECT_TRUE(Done(Run("snmpusm " + Admin() + " {agent} delete carl")));
}

TEST_F(Snmpv3UsmE2e, SnmpvacmGrantsActOnTheNextRequestAndOutliveARestart)
{
    const std::string dave = V3("dave", kDaveAuth, kDavePriv);
    const std::string vacm = "snmpvacm " + Admin() + " {agent} ";
    auto none = Run("snmpwalk " + dave + " {agent} .1.3.6.1.2.1");
    // dave authenticates, so the refusal comes from access control and not from his keys.
    EXPECT_NE(none.err.find("authorizationError"), std::string::npos) << none.out << none.err;

    // Two complete grants, of which only g1 is in use, since dave is put into that group. In
    // createAccess, 3 3 1 stands for USM, authPriv and exact context match, followed by the read,
    // write and notify views. View v1 shows the system group and v2 the interfaces.
    for (const char* line : {"createSec2Group 3 dave g1", "createAccess g1 3 3 1 v1 v1 v1", "createView v1 .1.3.6.1.2.1.1",
                             "createAccess g2 3 3 1 v2 v2 v2", "createView v2 .1.3.6.1.2.1.2"}) {
        auto r = Run(vacm + line);
        ASSERT_TRUE(Done(r)) << line << ": " << r.out << r.err;
    }
    auto walk = Run("snmpwalk " + dave + " {agent} .1.3.6.1.2.1");
    EXPECT_EQ(walk.exitCode, 0) << walk.err;
    std::vector<std::string> oids = Oids(walk.out);
    // The system group has seven scalars, sysDescr to sysServices, so fewer would mean that the
    // walk was cut short.
    ASSERT_GE(oids.size(), 7u) << walk.out;
    // rfind with position 0 tests for a prefix: nothing outside the system group may show.
    for (const std::string& o : oids)
        EXPECT_EQ(o.rfind(".1.3.6.1.2.1.1.", 0), 0u) << o;

    // moving dave to another group acts at once
    const std::string group = ".1.3.6.1.6.3.16.1.2.1.3.3.4.100.97.118.101";
    ASSERT_EQ(Run("snmpset " + Admin() + " {agent} " + group + " s g2").exitCode, 0);
    oids = Oids(Run("snmpwalk " + dave + " {agent} .1.3.6.1.2.1").out);
    // Needed because the loop below would pass on an empty list without checking anything.
    ASSERT_FALSE(oids.empty());
    for (const std::string& o : oids)
        EXPECT_EQ(o.rfind(".1.3.6.1.2.1.2.", 0), 0u) << o;
    ASSERT_EQ(Run("snmpset " + Admin() + " {agent} " + group + " s g1").exitCode, 0);

    // a mask of 0 and 1 characters reaches the library: a 0 makes its
    // position a wildcard, so the family covers all of mib-2
    const std::string mask = ".1.3.6.1.6.3.16.1.5.2.1.3.2.118.49.7.1.3.6.1.2.1.1";
    ASSERT_EQ(Run("snmpset " + Admin() + " {agent} " + mask + " s 1111110").exitCode, 0);
    EXPECT_EQ(Trim(Run("snmpget -Oqv " + Admin() + " {agent} " + mask).out), "\"1111110\"");
    // dave is back in g1, whose view names only the system group, so interfaces can appear in his
    // walk only through the wildcard.
    bool interfaces = false;
    for (const std::string& o : Oids(Run("snmpwalk " + dave + " {agent} .1.3.6.1.2.1").out))
        interfaces = interfaces || o.rfind(".1.3.6.1.2.1.2.", 0) == 0;
    EXPECT_TRUE(interfaces);
    auto two = Run("snmpset " + Admin() + " {agent} " + mask + " s 2");
    EXPECT_NE(two.err.find("inconsistentValue"), std::string::npos) << two.err;
    // Back to an exact match. The checks after the restart expect this mask and a walk limited to
    // the system group.
    ASSERT_EQ(Run("snmpset " + Admin() + " {agent} " + mask + " s 1111111").exitCode, 0);

    // one context; init.cfg's rows stay
    EXPECT_EQ(Oids(Run("snmpwalk " + Admin() + " {agent} .1.3.6.1.6.3.16.1.1").out),
              std::vector<std::string>{".1.3.6.1.6.3.16.1.1.1.1.0"});
    // The group row of admin comes from init.cfg, and destroying it over SNMP is refused.
    auto cfg = Run("snmpset " + Admin() + " {agent} .1.3.6.1.6.3.16.1.2.1.5.3.5.97.100.109.105.110 i 6");
    EXPECT_NE(cfg.err.find("notWritable"), std::string::npos) << cfg.err;

    Restart();
    // Had the last change to g1 or to the mask been lost, objects outside the system group would
    // show up here.
    oids = Oids(Run("snmpwalk " + dave + " {agent} .1.3.6.1.2.1").out);
    ASSERT_GE(oids.size(), 7u);
    for (const std::string& o : oids)
        EXPECT_EQ(o.rfind(".1.3.6.1.2.1.1.", 0), 0u) << o;
    EXPECT_EQ(Trim(Run("snmpget -Oqv " + Admin() + " {agent} " + mask).out), "\"1111111\"");
    const std::string saved = ReadFile(agent_->configDir() + "/agent.save");
    EXPECT_EQ(saved.find("cfg"), std::string::npos) << saved;   // init.cfg's views are not saved

    // That was the only subtree of v1. The group and access rows remain, but the view is now
    // empty, and dave is refused as he was before the grants.
    ASSERT_TRUE(Done(Run(vacm + "deleteView v1 .1.3.6.1.2.1.1")));
    auto gone = Run("snmpwalk " + dave + " {agent} .1.3.6.1.2.1");
    EXPECT_NE(gone.err.find("authorizationError"), std::string::npos) << gone.out << gone.err;
}

TEST_F(Snmpv3UsmE2e, AGroupRowWaitingForItsGroupComesBackAfterARestart)
{
    // vacmSecurityToGroupStatus of (USM, "pending"): createAndWait leaves it notReady
    const std::string status = ".1.3.6.1.6.3.16.1.2.1.5.3.7.112.101.110.100.105.110.103";
    // No group name is given, so the row can't be ready and has to read 3 instead of 2,
    // notInService.
    auto made = Run("snmpset " + Admin() + " {agent} " + status + " i 5");
    ASSERT_EQ(made.exitCode, 0) << made.err;
    ASSERT_EQ(Trim(Run("snmpget -Oqv " + Admin() + " {agent} " + status).out), "3");
    // Marks the end of the log so far, so that only messages of the coming start are searched and
    // an earlier "Saved state restored" or "failed" can't match.
    const size_t logged = agent_->log().size();
    Restart();
    EXPECT_EQ(Trim(Run("snmpget -Oqv " + Admin() + " {agent} " + status).out), "3");
    const std::string log = agent_->log().substr(logged);
    EXPECT_NE(log.find("Saved state restored"), std::string::npos) << log;
    // An incomplete row must be restored without an error, not merely be present afterwards.
    EXPECT_EQ(log.find("failed"), std::string::npos) << log;
    ASSERT_EQ(Run("snmpset " + Admin() + " {agent} " + status + " i 6").exitCode, 0);
}

// A user of init.cfg that changed its key over SNMP keeps the new key
// across restarts, until init.cfg itself gives it other passphrases.
TEST(Snmpv3UsmInitCfg, AKeyChangedOverSnmpHoldsUntilInitCfgChangesIt)
{
    // Builds the same configuration for any authentication passphrase. The write grant on
    // .1.3.6.1.6.3 lets ops change its own key.
    auto config = [](const char* auth) {
        return std::vector<std::string>{"Modules=mib2,snmpv3", std::string("V3UserSecret=ops SHA ") + auth +
                                                                   " AES ops-priv-pass-1",
                                        "V3WriteUser=ops priv .1.3.6.1.6.3", "V3ReadUser=ops priv .1.3.6.1.2.1.1"};
    };
    // An agent of its own, because this test edits init.cfg, which the shared agent of the other
    // cases must not see.
    AgentProcess agent(config("ops-auth-pass-1"));
    ASSERT_TRUE(agent.start()) << agent.log();
    auto get = [&](const char* auth) {
        return agent.run("snmpget " + V3("ops", auth, "ops-priv-pass-1") + " {agent} .1.3.6.1.2.1.1.5.0").exitCode;
    };
    auto own = agent.run("snmpusm " + V3("ops", "ops-auth-pass-1", "ops-priv-pass-1") +
                         " {agent} -Ca passwd ops-auth-pass-1 ops-auth-pass-2");
    ASSERT_TRUE(Done(own)) << own.out << own.err;
    ASSERT_EQ(agent.stop(), 0);
    ASSERT_TRUE(agent.start()) << agent.log();
    // init.cfg still names ops-auth-pass-1 at this start, yet the key set over SNMP wins and the
    // configured one no longer works.
    EXPECT_EQ(get("ops-auth-pass-2"), 0);
    EXPECT_NE(get("ops-auth-pass-1"), 0);
    EXPECT_NE(ReadFile(agent.configDir() + "/usm.users").find("config engine="), std::string::npos);

    // The file is edited while the agent is stopped, so the new passphrase is met at the next
    // start.
    ASSERT_EQ(agent.stop(), 0);
    std::string cfg = ReadFile(agent.configDir() + "/init.cfg");
    size_t at = cfg.find("ops-auth-pass-1");
    ASSERT_NE(at, std::string::npos);
    // 15 is the length of "ops-auth-pass-1"; only the authentication passphrase of the
    // V3UserSecret line changes.
    cfg.replace(at, 15, "ops-auth-pass-3");
    agent.writeConfigFile("init.cfg", cfg);
    ASSERT_TRUE(agent.start()) << agent.log();
    EXPECT_EQ(get("ops-auth-pass-3"), 0);
    // The key once set over SNMP must be dropped now, not accepted beside the new one.
    EXPECT_NE(get("ops-auth-pass-2"), 0);
    EXPECT_NE(agent.log().find("init.cfg now gives user ops other keys"), std::string::npos) << agent.log();
}

}  // namespace
