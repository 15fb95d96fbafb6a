// Notification targets as a manager sets them up: target parameters,
// target address and notify rows made with snmpset over SNMPv3, events
// pulsed through agentinfo's event scalar, and what Net-SNMP's snmptrapd
// (and a socket that never answers) receives: v2c traps and informs, SNMPv3
// traps and informs with engine discovery, wrong keys, refusals, and the
// rows across a save and restart. The cases share one agent and run in order.
#include "agent_process.h"
#include "kx_wait.h"
#include "text.h"
#include "trap_daemon.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

using kxe2e::AgentProcess;
using kxe2e::TrapDaemon;

namespace {

// Entry OIDs without a column; callers append the column and then an index. In the address table
// the tests use 2 domain, 3 address, 4 timeout, 5 retry count, 6 tag list, 7 parameters name and 9
// row status.
const std::string kAddr = ".1.3.6.1.6.3.12.1.2.1";
// Columns used: 2 message processing model, 3 security model, 4 security name, 5 security level, 7
// row status.
const std::string kParams = ".1.3.6.1.6.3.12.1.3.1";
// Columns used: 2 tag, 3 type (1 trap, 2 inform), 5 row status. Row status values throughout: 1
// active, 3 notReady, 4 createAndGo, 5 createAndWait, 6 destroy.
const std::string kNotify = ".1.3.6.1.6.3.13.1.1.1";
const std::string kEvent = ".1.3.6.1.2.1.16.9.1.1";
const std::string kPulse = ".1.3.6.1.4.1.1977.1.3.3.0";
// Both engine IDs are set by configuration because USM keys are localized to an engine: each side
// must know the other's ID before the first message. They have no 0x here, since the agent takes
// bare digits and the snmptrapd lines add the prefix.
const char kAgentEngine[] = "800007b9030a0b0c0d0e";
const char kTrapdEngine[] = "8000aaaa0501020304";
// Must agree with the admin V3UserSecret line in SetUpTestSuite, or every Set, Walk and Get fails.
const char kAdmin[] = "-v3 -l authPriv -u admin -a SHA -A admin-auth-pass9 -x AES -X admin-priv-pass9";

// The index of a name: a dot and the octet for every character.
std::string Idx(const std::string& name)
{
    // These tables have a single name index with an implied length, so no length octet comes
    // first: "n1" gives ".110.49".
    std::string s;
    // Taken as unsigned char so that an octet above 127 gives a positive sub-identifier.
    for (unsigned char c : name)
        s += "." + std::to_string(c);
    return s;
}

std::string Hex(const std::string& bytes)
{
    std::string s;
    // Two digits and the terminating NUL. The padding in %02x matters: a line feed has to become
    // "0a", as a lone "a" would shift the digits after it.
    char b[3];
    for (unsigned char c : bytes) {
        snprintf(b, sizeof b, "%02x", c);
        s += b;
    }
    return s;
}

// A UDP socket on loopback that receives and never answers.
class SilentReceiver {
public:
    SilentReceiver()
    {
        fd_ = socket(AF_INET, SOCK_DGRAM, 0);
        // Zeroing the structure leaves port 0, which asks the system for any free port;
        // getsockname below then reads back the one it chose.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    ~SilentReceiver() { close(fd_); }
    std::string addressHex() const
    {
        char buf[16];
        // A UDP transport address is four address octets and two port octets in network order, so
        // port 162 would give 7f00000100a2.
        snprintf(buf, sizeof buf, "7f000001%04x", port_);
        return buf;
    }
    // Datagrams that arrived until now (without waiting).
    int drain()
    {
        char buf[4096];
        pollfd p{fd_, POLLIN, 0};
        // The zero timeout makes poll return at once when nothing is queued, so recv is called
        // only with a datagram waiting and the loop can't block.
        while (poll(&p, 1, 0) == 1 && recv(fd_, buf, sizeof buf, 0) > 0)
            ++count_;
        return count_;
    }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
    // A running total that drain adds to and never resets, so a second drain reports the earlier
    // datagrams too.
    int count_ = 0;
};

// One set of processes serves the whole suite, and the rows a case leaves behind are input to
// later ones: v2p from the first case is used by the second, and the restart case needs v3a, v3p
// and n3. A case run alone or moved may therefore fail.
class Snmpv3Notify : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // A v3 trap is secured under the sender's engine, an inform under the receiver's. So each
        // user is created twice: with -e for the agent's engine, where traps are checked, and
        // without it for snmptrapd's own engine, where informs are checked. The passphrases of
        // badu differ on purpose from those the agent gets below.
        s_trapd = new TrapDaemon(TrapDaemon::kPipeFormat,
                                 {std::string("exactEngineID 0x") + kTrapdEngine,
                                  std::string("createUser -e 0x") + kAgentEngine +
                                      " trapu SHA trapu-auth-pass9 AES trapu-priv-pass9",
                                  std::string("createUser -e 0x") + kAgentEngine +
                                      " badu SHA other-auth-pass9 AES other-priv-pass9",
                                  "createUser trapu SHA trapu-auth-pass9 AES trapu-priv-pass9",
                                  "createUser badu SHA other-auth-pass9 AES other-priv-pass9"});
        // Gets only what rmonc sends to its TrapDestination. It doesn't depend on the target
        // tables, which lets Pulse use it as proof that an event fired.
        s_rmon = new TrapDaemon();
        s_silent = new SilentReceiver();
        ASSERT_TRUE(s_trapd->ready()) << s_trapd->log();
        ASSERT_TRUE(s_rmon->ready()) << s_rmon->log();
        // The agent needs its users under both engines as well: trapu and badu once for its own
        // engine, to send traps, and once with -e for snmptrapd's, to send informs. The write
        // grant for admin covers .1.3.6.1.6.3, under which all three tables lie. The daemon s_rmon
        // must exist by now, because its port goes into the configuration.
        s_agent = new AgentProcess(std::vector<std::string>{
            "Modules=rmonc,agentinfo,snmpv3", "WriteCommunity=private", "LogLevel=4",
            std::string("EngineID=") + kAgentEngine,
            "V3UserSecret=admin SHA admin-auth-pass9 AES admin-priv-pass9", "V3WriteUser=admin priv .1.3.6.1.6.3",
            "V3UserSecret=trapu SHA trapu-auth-pass9 AES trapu-priv-pass9",
            std::string("V3UserSecret=-e ") + kTrapdEngine + " trapu SHA trapu-auth-pass9 AES trapu-priv-pass9",
            "V3UserSecret=badu SHA badu-auth-pass9 AES badu-priv-pass9",
            std::string("V3UserSecret=-e ") + kTrapdEngine + " badu SHA badu-auth-pass9 AES badu-priv-pass9",
            "TrapDestination=127.0.0.1:" + std::to_string(s_rmon->port()) + " rmoncomm v2c"});
        ASSERT_TRUE(s_agent->start()) << s_agent->log();
        // event 5 sends a trap on every pulse
        ASSERT_EQ(s_agent->run("snmpset -v2c -c private -On {agent} " + kEvent + ".7.5 i 2 " + kEvent + ".3.5 i 3")
                      .exitCode,
                  0);
        // The first request made the row with status 2 (createRequest) and type 3 (snmp-trap);
        // status 1 (valid) then puts it into use.
        ASSERT_EQ(s_agent->run("snmpset -v2c -c private -On {agent} " + kEvent + ".7.5 i 1").exitCode, 0);
    }
    static void TearDownTestSuite()
    {
        // If an assertion ended the setup early, the pointers not yet assigned are still null, and
        // deleting null does nothing.
        delete s_agent;
        delete s_trapd;
        delete s_rmon;
        delete s_silent;
    }

    // Returns the result unchecked, so that the refusal cases can look at the exit code and the
    // error text.
    static kxe2e::RunResult Set(const std::string& args)
    {
        return s_agent->run(std::string("snmpset ") + kAdmin + " -On {agent} " + args);
    }
    // A failed assertion here leaves only this helper; the calling test is marked as failed but
    // runs on. The same holds for Pulse and the Make helpers.
    static void MustSet(const std::string& args)
    {
        auto r = Set(args);
        ASSERT_EQ(r.exitCode, 0) << args << "\n" << r.out << r.err;
    }
    static std::vector<std::string> Walk(const std::string& oid)
    {
        auto r = s_agent->run(std::string("snmpwalk ") + kAdmin + " -On {agent} " + oid);
        std::vector<std::string> lines;
        // snmpwalk prints a message instead of a row when a subtree is empty or ends. Dropping
        // those lines makes an empty result mean that no rows exist.
        for (const std::string& l : kxe2e::Lines(r.out))
            if (!l.empty() && l.find("No more variables") == std::string::npos &&
                l.find("No Such") == std::string::npos)
                lines.push_back(l);
        return lines;
    }
    static std::string Get(const std::string& oid)
    {
        // With -Oqv only the value is printed: an integer as "2", but a string still in its
        // quotes, as "\"trapu\"".
        auto r = s_agent->run(std::string("snmpget ") + kAdmin + " -On -Oqv {agent} " + oid);
        return kxe2e::Trim(r.out);
    }
    // Pulses the event; returns once the rmonc destination has the trap.
    static void Pulse()
    {
        // The count before the pulse makes the check relative, so it works in any case of the
        // suite. Writing 5 to the scalar fires event 5. The wait covers only the rmonc
        // destination; what goes to s_trapd has to be awaited with WaitLines.
        size_t before = s_rmon->traps().size();
        auto r = s_agent->run("snmpset -v2c -c private -On {agent} " + kPulse + " i 5");
        ASSERT_EQ(r.exitCode, 0) << r.err;
        ASSERT_EQ(s_rmon->waitFor(before + 1).size(), before + 1) << s_agent->log();
    }
    // All columns go in one request with createAndGo, so the row is made complete or not at all.
    // (1, 2, "public", 1) means SNMPv2c without security; (3, 3, "trapu", 3) means SNMPv3 with USM
    // at authPriv.
    static void MakeParams(const std::string& name, int mp, int model, const std::string& user, int level)
    {
        MustSet(kParams + ".2" + Idx(name) + " i " + std::to_string(mp) + " " + kParams + ".3" + Idx(name) + " i " +
                std::to_string(model) + " " + kParams + ".4" + Idx(name) + " s " + user + " " + kParams + ".5" +
                Idx(name) + " i " + std::to_string(level) + " " + kParams + ".7" + Idx(name) + " i 4");
    }
    // The domain is SNMP over UDP. Here extra holds further bindings and must end with a blank,
    // because the status binding is glued right behind it. Tags are passed unquoted, so this
    // helper takes a single tag; lists with blanks are set by hand.
    static void MakeAddress(const std::string& name, const std::string& hexAddress, const std::string& tags,
                            const std::string& params, const std::string& extra = "")
    {
        MustSet(kAddr + ".2" + Idx(name) + " o .1.3.6.1.6.1.1 " + kAddr + ".3" + Idx(name) + " x " + hexAddress + " " +
                kAddr + ".6" + Idx(name) + " s " + tags + " " + kAddr + ".7" + Idx(name) + " s " + params + " " +
                extra + kAddr + ".9" + Idx(name) + " i 4");
    }
    // A notify row reaches its targets by tag: each address row whose tag list contains the tag is
    // sent to, with the parameters row which that address names.
    static void MakeNotify(const std::string& name, const std::string& tag, int type)
    {
        MustSet(kNotify + ".2" + Idx(name) + " s " + tag + " " + kNotify + ".3" + Idx(name) + " i " +
                std::to_string(type) + " " + kNotify + ".5" + Idx(name) + " i 4");
    }
    // Counts over everything s_trapd received since the suite began. A case that may find matching
    // entries from earlier ones must take a count first and compare against it.
    static size_t CountLines(const std::string& what)
    {
        size_t n = 0;
        for (const std::string& t : s_trapd->traps())
            if (t.find(what) != std::string::npos)
                ++n;
        return n;
    }
    static bool WaitLines(const std::string& what, size_t n)
    {
        // Waits for at least n, not exactly n, so a repeated inform doesn't make it fail.
        return kxtest::Eventually([&] { return CountLines(what) >= n; }, 5000);
    }

    static AgentProcess* s_agent;
    static TrapDaemon* s_trapd;
    static TrapDaemon* s_rmon;
    static SilentReceiver* s_silent;
};
AgentProcess* Snmpv3Notify::s_agent = nullptr;
TrapDaemon* Snmpv3Notify::s_trapd = nullptr;
TrapDaemon* Snmpv3Notify::s_rmon = nullptr;
SilentReceiver* Snmpv3Notify::s_silent = nullptr;

TEST_F(Snmpv3Notify, V2cTrapThenAcknowledgedInform)
{
    // The chain is n1, by tag t1, to v2a, by name, to v2p. All three rows must exist before the
    // pulse.
    MakeParams("v2p", 1, 2, "public", 1);
    MakeAddress("v2a", s_trapd->addressHex(), "t1", "v2p");
    MakeNotify("n1", "t1", 1);
    Pulse();
    ASSERT_TRUE(WaitLines("TRAP2, SNMP v2c, community public", 1)) << s_trapd->log();
    // The notification carries the scalar that was written, with the event number as its value.
    EXPECT_NE(s_trapd->traps().back().find(".1.3.6.1.4.1.1977.1.3.3.0 = INTEGER: 5"), std::string::npos);

    // Changing the type of the active row is enough to turn the next notification into an inform;
    // address and parameters stay.
    MustSet(kNotify + ".3" + Idx("n1") + " i 2");
    EXPECT_EQ(Get(kNotify + ".3" + Idx("n1")), "2");
    Pulse();
    ASSERT_TRUE(WaitLines("INFORM, SNMP v2c, community public", 1)) << s_trapd->log();
    // Receipt alone doesn't show that the response got back; the agent's own log line does.
    EXPECT_TRUE(s_agent->waitForLog("Notification target v2a: inform acknowledged")) << s_agent->log();
}

TEST_F(Snmpv3Notify, UnansweredInformIsSentRetryCountPlusOneTimes)
{
    // timeout 0.2 s, retry count 2
    MakeAddress("sil", s_silent->addressHex(), "t2", "v2p",
                kAddr + ".4" + Idx("sil") + " i 20 " + kAddr + ".5" + Idx("sil") + " i 2 ");
    // Uses parameters v2p of the case before. The timeout column counts hundredths of a second, so
    // 20 is 0.2 s.
    MakeNotify("n2", "t2", 2);
    Pulse();
    ASSERT_TRUE(s_agent->waitForLog("Notification target sil: inform not acknowledged")) << s_agent->log();
    // One first sending and two retries make 3. Draining is right only after the log line above,
    // when the agent has given up and sends no more.
    EXPECT_EQ(s_silent->drain(), 3);
    // Without its notify row the silent target gets no more informs. The address row sil stays,
    // for the later cases that look for it.
    MustSet(kNotify + ".5" + Idx("n2") + " i 6");
}

TEST_F(Snmpv3Notify, V3TrapAndInformWithDiscovery)
{
    // the v2c target stops: its notify row now names another tag
    MustSet(kNotify + ".2" + Idx("n1") + " s off");
    MakeParams("v3p", 3, 3, "trapu", 3);
    MakeAddress("v3a", s_trapd->addressHex(), "t3", "v3p");
    MakeNotify("n3", "t3", 1);
    // Taken after n1 lost its tag, so the count has to stay the same through both pulses below.
    size_t v2 = CountLines("SNMP v2c");
    Pulse();
    ASSERT_TRUE(WaitLines("TRAP2, SNMP v3, user trapu", 1)) << s_trapd->log();
    EXPECT_EQ(CountLines("SNMP v2c"), v2);

    // For an inform the receiver's engine is authoritative, so the agent has to learn its ID and
    // use the trapu keys configured for that engine, not those the trap used.
    MustSet(kNotify + ".3" + Idx("n3") + " i 2");
    Pulse();
    ASSERT_TRUE(WaitLines("INFORM, SNMP v3, user trapu", 1)) << s_trapd->log() << s_agent->log();
    EXPECT_TRUE(s_agent->waitForLog("Notification target v3a: inform acknowledged")) << s_agent->log();
    EXPECT_EQ(CountLines("SNMP v2c"), v2);
}

TEST_F(Snmpv3Notify, WrongKeysDeliverNothingAndTheAgentGoesOn)
{
    // The name badu is known on both sides, only the keys differ, so delivery fails at
    // authentication and not at an unknown user.
    MakeParams("badp", 3, 3, "badu", 3);
    // the trap target first: the trap leaves before the inform
    MakeAddress("badt", s_trapd->addressHex(), "t5", "badp");
    MakeAddress("badi", s_trapd->addressHex(), "t6", "badp",
                kAddr + ".4" + Idx("badi") + " i 20 " + kAddr + ".5" + Idx("badi") + " i 1 ");
    MakeNotify("n5", "t5", 1);
    MakeNotify("n6", "t6", 2);
    Pulse();
    // the receiver refused the inform; by then it has dropped the earlier trap
    ASSERT_TRUE(s_agent->waitForLog("Notification target badi: the receiver refuses")) << s_agent->log();
    ASSERT_TRUE(s_agent->waitForLog("Notification target badi: inform not acknowledged")) << s_agent->log();
    // Zero means something here because the refused inform, sent after the trap, has already been
    // handled by the same receiver.
    EXPECT_EQ(CountLines("user badu"), 0u) << s_trapd->log();
    // An ordinary read shows that the agent still answers requests after the failed notifications.
    EXPECT_EQ(Get(kNotify + ".3" + Idx("n5")), "1");
    // Only the notify rows go. The address rows badt and badi remain and are part of the list a
    // later case expects.
    for (const char* n : {"n5", "n6"})
        MustSet(kNotify + ".5" + Idx(n) + " i 6");
}

TEST_F(Snmpv3Notify, RefusalsAnswerTheirErrors)
{
    struct Case {
        std::string args;
        const char* error;
    };
    // Each entry is sent as a request of its own. Names r1 are rows that don't exist yet, while
    // v3a and v3p are active rows from the SNMPv3 case. The value 0961 is a tab and "a"; index
    // 97.0.98 is "a", a zero octet and "b".
    const std::vector<Case> cases = {
        {kAddr + ".6" + Idx("r1") + " s \" a\"", "inconsistentValue"},          // begins with a delimiter
        {kAddr + ".6" + Idx("r1") + " s \"a \"", "inconsistentValue"},          // ends with one
        {kAddr + ".6" + Idx("r1") + " s \"a  b\"", "inconsistentValue"},        // the same one twice
        {kNotify + ".2" + Idx("r1") + " x 0961", "inconsistentValue"},          // a tab first
        {kAddr + ".2" + Idx("r1") + " o .1.3.6.1.6.1.2", "wrongValue"},         // not a known domain
        {kAddr + ".2" + Idx("v3a") + " o .1.3.6.1.4.1.1977.200.1", "inconsistentValue"},   // active row
        {kAddr + ".3" + Idx("v3a") + " x 7f0000010001", "inconsistentValue"},
        {kParams + ".5" + Idx("v3p") + " i 2", "inconsistentValue"},            // active parameters
        {kParams + ".2" + Idx("r1") + " i 2", "inconsistentValue"},             // model SNMPv2u
        {kParams + ".3" + Idx("r1") + " i 1", "inconsistentValue"},             // security model SNMPv1
        {kAddr + ".2.97.0.98 o .1.3.6.1.6.1.1", "noCreation"},                  // no zero octet in a name
    };
    for (const Case& c : cases) {
        auto r = Set(c.args);
        EXPECT_NE(r.exitCode, 0) << c.args;
        EXPECT_NE(r.err.find(c.error), std::string::npos) << c.args << "\n" << r.err;
    }
    // two tags separated by one blank are fine
    MustSet(kAddr + ".6" + Idx("r1") + " s \"a b\"");
    // Removes what the accepted tag list left under r1, because the next case compares the address
    // rows with an exact list.
    MustSet(kAddr + ".9" + Idx("r1") + " i 6");
    // SNMPv2c with authNoPriv is not ready
    MustSet(kParams + ".2" + Idx("r2") + " i 1 " + kParams + ".3" + Idx("r2") + " i 2 " + kParams + ".4" + Idx("r2") +
            " s public " + kParams + ".5" + Idx("r2") + " i 2 " + kParams + ".7" + Idx("r2") + " i 5");
    // Status 3, notReady: createAndWait kept the row, but model 2 (SNMPv2c) doesn't go with level
    // 2 (authNoPriv).
    EXPECT_EQ(Get(kParams + ".7" + Idx("r2")), "3");
    auto r = Set(kParams + ".7" + Idx("r2") + " i 1");
    EXPECT_NE(r.err.find("inconsistentValue"), std::string::npos) << r.err;
    // Possible since the row isn't active; the same column of the active v3p was refused above.
    // With level 1 the activation then succeeds.
    MustSet(kParams + ".5" + Idx("r2") + " i 1");
    MustSet(kParams + ".7" + Idx("r2") + " i 1");
    MustSet(kParams + ".7" + Idx("r2") + " i 6");
}

TEST_F(Snmpv3Notify, RmoncDestinationsStayOutAndKeepTheirTraps)
{
    // only the rows made here; the TrapDestination line is not one of them
    std::vector<std::string> status;
    // Keeps the OID before the first blank and drops the value.
    for (const std::string& l : Walk(kAddr + ".9"))
        status.push_back(l.substr(0, l.find(' ')));
    std::vector<std::string> want;
    // The address rows left by the earlier cases; r1 was destroyed.
    for (const char* n : {"badi", "badt", "sil", "v2a", "v3a"})
        want.push_back(kAddr + ".9" + Idx(n));
    // A walk goes by number and a string sort by text: badi starts with .98 and v2a with .118,
    // which as text comes first. Sorting both sides the same way makes them comparable.
    std::sort(want.begin(), want.end());
    std::sort(status.begin(), status.end());
    EXPECT_EQ(status, want);
    size_t before = s_rmon->traps().size();
    Pulse();
    // Index before is the first trap that arrived after the count, which Pulse has waited for.
    EXPECT_NE(s_rmon->traps()[before].find("TRAP2, SNMP v2c"), std::string::npos);
}

TEST_F(Snmpv3Notify, RowsSurviveARestartAndOddTagsStayData)
{
    // a tag with a quote and a line feed that would read as a console line
    const std::string tag = "q\"\nsnmp set " + kNotify + ".5" + Idx("inj") + " i 4";
    // Sent as hex, since the quote and the line feed would not survive the command line. Only
    // single delimiters stand between other characters, so the value passes the tag checks.
    MustSet(kNotify + ".2" + Idx("n7") + " x " + Hex(tag) + " " + kNotify + ".5" + Idx("n7") + " i 4");
    const std::string tags = "t3 " + tag;
    // Unlike domain and address, the tag list of an active row can be changed.
    MustSet(kAddr + ".6" + Idx("v3a") + " x " + Hex(tags));
    // the v3 inform row keeps sending to the target by its tag t3
    size_t informs = CountLines("INFORM, SNMP v3, user trapu");
    Pulse();
    ASSERT_TRUE(WaitLines("INFORM, SNMP v3, user trapu", informs + 1)) << s_agent->log();

    ASSERT_EQ(s_agent->stop(), 0) << s_agent->log();
    std::string saved = kxe2e::ReadFile(s_agent->configDir() + "/agent.save");
    // Saved rows are written as such "snmp set" lines, the very form the tag imitates after its
    // line feed.
    EXPECT_NE(saved.find("snmp set " + kNotify + ".3" + Idx("n3") + " i 2\n"), std::string::npos) << saved;
    ASSERT_TRUE(s_agent->start()) << s_agent->log();

    // Reads a value back as plain lower-case digits. Quotes, blanks and line breaks of the -Ox
    // output are dropped, so it compares directly with Hex().
    auto hexOf = [](const std::string& oid) {
        auto r = s_agent->run(std::string("snmpget ") + kAdmin + " -On -Oqv -Ox {agent} " + oid);
        std::string out;
        for (char c : r.out)
            if (isxdigit(static_cast<unsigned char>(c)))
                out += static_cast<char>(tolower(c));
        return out;
    };
    EXPECT_EQ(hexOf(kNotify + ".2" + Idx("n7")), Hex(tag));
    EXPECT_EQ(hexOf(kAddr + ".6" + Idx("v3a")), Hex(tags));
    // Had the second line of the tag been run as a command on restore, the row inj would exist
    // now.
    EXPECT_TRUE(Walk(kNotify + ".5" + Idx("inj")).empty());
    EXPECT_EQ(Get(kNotify + ".3" + Idx("n3")), "2");
    EXPECT_EQ(Get(kNotify + ".5" + Idx("n3")), "1");
    EXPECT_EQ(Get(kAddr + ".9" + Idx("v3a")), "1");
    EXPECT_EQ(Get(kParams + ".4" + Idx("v3p")), "\"trapu\"");
    // The value 2 was set by hand and differs from the standard default of 3, so it shows that the
    // column was restored and not just filled in.
    EXPECT_EQ(Get(kAddr + ".5" + Idx("sil")), "2");

    // the restored rows deliver, and destroying them ends it
    informs = CountLines("INFORM, SNMP v3, user trapu");
    Pulse();
    ASSERT_TRUE(WaitLines("INFORM, SNMP v3, user trapu", informs + 1)) << s_agent->log();
    for (const char* n : {"v2a", "v3a", "sil", "badt", "badi"})
        MustSet(kAddr + ".9" + Idx(n) + " i 6");
    EXPECT_TRUE(Walk(kAddr).empty());
    MustSet(kNotify + ".3" + Idx("n3") + " i 1");   // a trap: nothing to wait for
    // Counts every kind of notification, so anything still sent to s_trapd would show, whatever
    // its version or user.
    size_t all = s_trapd->traps().size();
    Pulse();
    // the parameters rows stay, the core's targets are gone
    EXPECT_FALSE(Walk(kParams).empty());
    EXPECT_EQ(s_trapd->traps().size(), all);
}

}  // namespace
