// The SNMP engine as a manager sees it: the staged master-agent with the
// test plug-in, queried with Net-SNMP's command-line tools (v1 and v2c).
#include "agent_process.h"
#include "text.h"

#include <gtest/gtest.h>

#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

using namespace std::chrono_literals;
using kxe2e::AgentProcess;
using kxe2e::Lines;

namespace {

// Runs the staged agent with the testmod plug-in and checks what Net-SNMP's tools print, comparing
// OIDs in numeric form. The SnmpE2e tests share one agent, so a value set by one test is what the
// next one reads. Tests that need other configuration lines start an agent of their own. For
// traps, a TrapSink opens its port first, the port goes into a TrapDestination line, and the
// received datagram is parsed with the Net-SNMP library and compared field by field.
const std::string kBase = ".1.3.6.1.4.1.1977.99";
const std::string kLevel = kBase + ".1.2.0";
const std::string kLabel = kBase + ".1.3.0";
const std::string kValueCol = kBase + ".2.1.3";

// The plug-in's whole subtree with its start values, in the order a walk must return it: column 3
// of the table with all its rows, then column 4. WalkAndBulkWalk compares against it line by line,
// so it has to run before SetWithUndoOfEarlierBindings, which changes .1.2.0 and .1.3.0 and adds
// row 7.7.
const std::vector<std::string> kWalkV2 = {
    kBase + ".1.1.0 = STRING: \"test module\"",
    kBase + ".1.2.0 = INTEGER: 5",
    kBase + ".1.3.0 = STRING: \"initial\"",
    kBase + ".1.4.0 = Counter64: 4294967298",
    kBase + ".1.5.0 = \"\"",
    kBase + ".1.6.0 = INTEGER: 0",
    kValueCol + ".1.1 = INTEGER: 11",
    kValueCol + ".1.2 = INTEGER: 12",
    kValueCol + ".2.1 = INTEGER: 21",
    kBase + ".2.1.4.1.1 = STRING: \"one-one\"",
    kBase + ".2.1.4.1.2 = STRING: \"one-two\"",
    kBase + ".2.1.4.2.1 = STRING: \"two-one\"",
};

// Holds one agent for the whole suite, because starting a process for each test would be slow.
// Tests reach it through Run(), with {agent} in the command standing for the agent's address.
class SnmpE2e : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // Stored before start() is asserted, so that the failure message can still fetch the log
        // from it and TearDownTestSuite can delete it.
        s_agent = new AgentProcess(std::vector<std::string>{
            "Modules=testmod", "WriteCommunity=private", "ReadCommunity=public"});
        ASSERT_TRUE(s_agent->start()) << s_agent->log();
    }
    static void TearDownTestSuite()
    {
        delete s_agent;
        s_agent = nullptr;
    }
    kxe2e::RunResult Run(const std::string& cmd) { return s_agent->run(cmd); }

    static AgentProcess* s_agent;
};

AgentProcess* SnmpE2e::s_agent = nullptr;

TEST_F(SnmpE2e, GetAndGetNext)
{
    // In v2c a missing object is an answer for its own binding, not an error for the request,
    // hence exit code 0. Row 9.9 lies under an existing column and gives No Such Instance; 1977.98
    // lies outside anything served and gives No Such Object.
    auto r = Run("snmpget -v2c -c public -On {agent} " + kBase + ".1.1.0 " + kValueCol + ".1.2 " +
                 kValueCol + ".9.9 .1.3.6.1.4.1.1977.98.0");
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(Lines(r.out),
              (std::vector<std::string>{
                  kBase + ".1.1.0 = STRING: \"test module\"", kValueCol + ".1.2 = INTEGER: 12",
                  kValueCol + ".9.9 = No Such Instance currently exists at this OID",
                  ".1.3.6.1.4.1.1977.98.0 = No Such Object available on this agent at this OID"}));

    // SNMPv1 has no such per-binding values, so the same missing row fails the whole request.
    r = Run("snmpget -v1 -c public -On {agent} " + kValueCol + ".9.9");
    EXPECT_NE(r.exitCode, 0);
    EXPECT_NE(r.err.find("noSuchName"), std::string::npos) << r.err;

    // The second name is a bare column, not an instance: its successor is the column's first row,
    // 1.1.
    r = Run("snmpgetnext -v2c -c public -On {agent} " + kLabel + " " + kValueCol);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(Lines(r.out), (std::vector<std::string>{kBase + ".1.4.0 = Counter64: 4294967298",
                                                      kValueCol + ".1.1 = INTEGER: 11"}));
    // SNMPv1 cannot carry Counter64: the object is stepped over.
    r = Run("snmpgetnext -v1 -c public -On {agent} " + kLabel);
    EXPECT_EQ(Lines(r.out), (std::vector<std::string>{kBase + ".1.5.0 = \"\""}));
}

TEST_F(SnmpE2e, WalkAndBulkWalk)
{
    // Three ways through the same objects: one GETNEXT at a time; batches of three, so the twelve
    // objects span four responses; and one binding declared a non-repeater, to which the 50
    // repetitions do not apply, so it steps like GETNEXT. -Cc turns off the tool's own check for
    // increasing OIDs, leaving the order to the comparison below.
    for (const char* tool : {"snmpwalk -v2c", "snmpbulkwalk -v2c -Cr3", "snmpbulkwalk -v2c -Cn1 -Cr50"}) {
        auto r = Run(std::string(tool) + " -c public -On -Cc {agent} " + kBase);
        EXPECT_EQ(r.exitCode, 0) << tool << r.err;
        std::vector<std::string> lines = Lines(r.out);
        // The last object of the agent ends the view.
        if (!lines.empty() && lines.back().find("No more variables") != std::string::npos)
            lines.pop_back();
        EXPECT_EQ(lines, kWalkV2) << tool;
    }
    auto r = Run("snmpwalk -v1 -c public -On {agent} " + kBase);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // The Counter64 entry is removed by position: index 3 is .1.4.0. An object added ahead of it
    // in kWalkV2 would shift that index.
    std::vector<std::string> v1 = kWalkV2;
    v1.erase(v1.begin() + 3);   // no Counter64 in SNMPv1
    v1.push_back("End of MIB");   // noSuchName past the last object
    EXPECT_EQ(Lines(r.out), v1);
}

TEST_F(SnmpE2e, SetWithUndoOfEarlierBindings)
{
    // Sets the baseline that each failing SET below must leave intact: 42, "changed" and a new row
    // 7.7 holding 77.
    auto r = Run("snmpset -v2c -c private -On {agent} " + kLevel + " i 42 " + kLabel +
                 " s changed " + kValueCol + ".7.7 i 77");
    EXPECT_EQ(r.exitCode, 0) << r.err;

    // The value in "failing" goes to row 1.1 and selects the stage at which the plug-in refuses:
    // 13 gives inconsistentValue, 14 gives commitFailed. SNMPv1 has no inconsistentValue, so there
    // 13 arrives as badValue.
    struct Case {
        const char* version;
        int failing;
        const char* error;
    } cases[] = {
        {"-v2c", 13, "inconsistentValue"},
        {"-v2c", 14, "commitFailed"},
        {"-v1", 13, "badValue"},
    };
    for (const Case& c : cases) {
        // The refused binding comes last, so three accepted ones precede it and have to be rolled
        // back: level 9 to 42, label "other" to "changed", and row 8.8, which did not exist, must
        // be gone again.
        r = Run(std::string("snmpset ") + c.version + " -c private -On {agent} " + kLevel + " i 9 " +
                kLabel + " s other " + kValueCol + ".8.8 i 88 " + kValueCol + ".1.1 i " +
                std::to_string(c.failing));
        EXPECT_NE(r.exitCode, 0) << c.version << c.failing;
        EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
        // The error index must point at the fourth binding, the one that was refused, and not at
        // one that was undone.
        EXPECT_NE(r.err.find("Failed object: " + kValueCol + ".1.1"), std::string::npos) << r.err;

        r = Run("snmpget -v2c -c public -On {agent} " + kLevel + " " + kLabel + " " + kValueCol +
                ".7.7 " + kValueCol + ".8.8 " + kValueCol + ".1.1");
        EXPECT_EQ(Lines(r.out),
                  (std::vector<std::string>{
                      kLevel + " = INTEGER: 42", kLabel + " = STRING: \"changed\"",
                      kValueCol + ".7.7 = INTEGER: 77",
                      kValueCol + ".8.8 = No Such Instance currently exists at this OID",
                      kValueCol + ".1.1 = INTEGER: 11"}))
            << c.version << " " << c.failing;
    }

    // Three refusals that depend on the binding alone: a value out of range (42 was accepted
    // above, 101 is not), a string for an INTEGER, and an object that is read-only.
    r = Run("snmpset -v2c -c private -On {agent} " + kLevel + " i 101");
    EXPECT_NE(r.err.find("wrongValue"), std::string::npos) << r.err;
    r = Run("snmpset -v2c -c private -On {agent} " + kLevel + " s text");
    EXPECT_NE(r.err.find("wrongType"), std::string::npos) << r.err;
    r = Run("snmpset -v2c -c private -On {agent} " + kBase + ".1.1.0 s x");
    EXPECT_NE(r.err.find("notWritable"), std::string::npos) << r.err;
}

TEST_F(SnmpE2e, WrongCommunityGetsNoAnswer)
{
    // Silence is the expected result, so one attempt of one second keeps the wait short.
    auto r = Run("snmpget -v2c -c nobody -t 1 -r 0 {agent} " + kLevel);
    EXPECT_NE(r.exitCode, 0);
    EXPECT_NE(r.err.find("Timeout"), std::string::npos) << r.err;
    // The read community cannot write.
    r = Run("snmpset -v2c -c public -t 1 -r 0 {agent} " + kLevel + " i 1");
    EXPECT_NE(r.err.find("Timeout"), std::string::npos) << r.err;
}

TEST_F(SnmpE2e, FloodOfMalformedDatagramsLeavesTheAgentAnswering)
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(s_agent->port());
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    // A fixed seed gives the same datagrams on each run, so a failure can be reproduced.
    std::mt19937 rng(12345);
    // A valid GET to mutate, as a manager's tool would send it.
    const std::vector<uint8_t> valid = {0x30, 0x29, 0x02, 0x01, 0x01, 0x04, 0x06, 'p',  'u',  'b',
                                        'l',  'i',  'c',  0xa0, 0x1c, 0x02, 0x01, 0x01, 0x02, 0x01,
                                        0x00, 0x02, 0x01, 0x00, 0x30, 0x11, 0x30, 0x0f, 0x06, 0x0b,
                                        0x2b, 0x06, 0x01, 0x04, 0x01, 0x8f, 0x39, 0x63, 0x01, 0x02,
                                        0x00, 0x05, 0x00};
    // The index cycles through three kinds of input: random bytes, a valid GET with up to three
    // bytes changed, and a GET cut short. They exercise different depths of the parser, since pure
    // noise is mostly rejected at the first bytes.
    for (int i = 0; i < 20000; ++i) {
        std::vector<uint8_t> d;
        switch (i % 3) {
        case 0:
            // Lengths run from 0 to 199, so empty datagrams are sent as well.
            d.resize(rng() % 200);
            for (auto& b : d)
                b = uint8_t(rng());
            break;
        case 1:
            d = valid;
            for (int k = 0; k < 3; ++k)
                d[rng() % d.size()] = uint8_t(rng());
            break;
        default:
            d = valid;
            // The remainder is at most 42 of the 43 bytes, so the message is cut in each case.
            d.resize(rng() % d.size());
            break;
        }
        sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
    close(fd);
    // No -t or -r here: the tool's default retries give the agent time to work through what is
    // still queued on its socket.
    auto r = Run("snmpget -v2c -c public -On {agent} " + kBase + ".1.1.0");
    EXPECT_EQ(r.exitCode, 0) << r.err << s_agent->log();
    EXPECT_TRUE(s_agent->running());
    // The library's parse messages stay out of a log at the default level.
    const std::string err = s_agent->stderrText();
    for (const char* text : {"Bad PDU type", "bad type returned", "SNMP library"})
        EXPECT_EQ(err.find(text), std::string::npos) << text << "\n" << err.substr(0, 2000);
}

// At trace level the library's messages are logged, a few a minute however
// many datagrams cause them.
TEST(SnmpLibraryLogE2e, ParseMessagesAreTraceLinesAndRateLimited)
{
    // Needs its own agent because the shared one runs at the default log level, where these lines
    // must not appear.
    AgentProcess agent(std::vector<std::string>{"Modules=testmod", "LogLevel=5"});
    ASSERT_TRUE(agent.start()) << agent.log();
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(agent.port());
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    // A v2c message with the community "public" and PDU type 0xa9, which
    // no version knows.
    const std::vector<uint8_t> badPdu = {0x30, 0x1a, 0x02, 0x01, 0x01, 0x04, 0x06, 'p',  'u',  'b',
                                         'l',  'i',  'c',  0xa9, 0x0d, 0x02, 0x01, 0x01, 0x02, 0x01,
                                         0x00, 0x02, 0x01, 0x00, 0x30, 0x02, 0x30, 0x00};
    for (int i = 0; i < 300; ++i)
        sendto(fd, badPdu.data(), badPdu.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    close(fd);
    // The agent still answers, so every datagram has been taken.
    auto r = agent.run("snmpget -v2c -c public -On {agent} " + kBase + ".1.1.0");
    EXPECT_EQ(r.exitCode, 0) << r.err;
    const std::string err = agent.stderrText();
    const size_t logged = kxe2e::Count(err, "[5] SNMP library: ");
    // The lower bound proves that the messages are logged at all; the upper one proves the limit,
    // as 300 datagrams without it would give far more than ten lines.
    EXPECT_GE(logged, 1u) << err.substr(0, 3000);
    EXPECT_LE(logged, 10u) << err.substr(0, 3000);
    // Equal counts mean that each occurrence carries the trace prefix, so the library wrote none
    // straight to stderr.
    EXPECT_EQ(kxe2e::Count(err, "Bad PDU type"), kxe2e::Count(err, "[5] SNMP library: Bad PDU type")) << err;
}

// A UDP port of our own that receives the agent's traps.
class TrapSink {
public:
    // Binds to port 0, so the kernel picks a free port, and getsockname() then reads it back. The
    // sink must exist before the agent's configuration is built, which needs Port().
    TrapSink()
    {
        m_fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
        bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len);
        m_port = ntohs(a.sin_port);
    }
    ~TrapSink() { close(m_fd); }
    uint16_t Port() const { return m_port; }

    // The next trap's PDU, parsed; null on time-out. The caller frees it.
    netsnmp_pdu* Next(int waitMs = 3000)
    {
        pollfd p{m_fd, POLLIN, 0};
        if (poll(&p, 1, waitMs) != 1)
            return nullptr;
        // Larger than any UDP payload, so recv() cannot truncate a trap.
        std::vector<u_char> buf(65536);
        ssize_t n = recv(m_fd, buf.data(), buf.size(), 0);
        if (n <= 0)
            return nullptr;
        netsnmp_session sess;
        snmp_sess_init(&sess);
        // Allocated with calloc because snmp_free_pdu() releases it with free(), and zeroed
        // because the parser does not fill in each field.
        auto* pdu = static_cast<netsnmp_pdu*>(calloc(1, sizeof(netsnmp_pdu)));
        // A datagram that does not parse also ends in null, so a caller cannot tell it from a
        // time-out.
        if (snmp_parse(nullptr, &sess, pdu, buf.data(), size_t(n)) != 0) {
            snmp_free_pdu(pdu);
            return nullptr;
        }
        return pdu;
    }

private:
    int m_fd = -1;
    uint16_t m_port = 0;
};

// Writes the form that -On prints, with a leading dot: {1, 3, 6} becomes ".1.3.6", and no ids give
// an empty string.
std::string OidText(const oid* ids, size_t n)
{
    std::string s;
    for (size_t i = 0; i < n; ++i)
        s += "." + std::to_string(ids[i]);
    return s;
}

TEST(SnmpTrapE2e, TrapsGoToTheConfiguredDestinationsAsV1AndV2c)
{
    TrapSink v1, v2;
    AgentProcess agent(std::vector<std::string>{
        "Modules=testmod", "WriteCommunity=private",
        "TrapDestination=127.0.0.1:" + std::to_string(v1.Port()) + " trapcomm v1",
        "TrapDestination=127.0.0.1:" + std::to_string(v2.Port()) + " trapcomm2 v2c"});
    ASSERT_TRUE(agent.start()) << agent.log();
    // Writing to .1.6.0 makes the plug-in send a trap, with the written value as its specific
    // number.
    auto r = agent.run("snmpset -v2c -c private {agent} " + kBase + ".1.6.0 i 42");
    ASSERT_EQ(r.exitCode, 0) << r.err;

    netsnmp_pdu* p1 = v1.Next();
    ASSERT_NE(p1, nullptr);
    EXPECT_EQ(p1->command, SNMP_MSG_TRAP);
    // The community is counted, not terminated by a zero byte, so its length has to be passed.
    EXPECT_EQ(std::string((const char*)p1->community, p1->community_len), "trapcomm");
    EXPECT_EQ(OidText(p1->enterprise, p1->enterprise_length), kBase);
    // Generic type 6 is enterpriseSpecific; the trap is then identified by the enterprise and the
    // specific number.
    EXPECT_EQ(p1->trap_type, 6);
    EXPECT_EQ(p1->specific_type, 42);
    ASSERT_NE(p1->variables, nullptr);
    EXPECT_EQ(OidText(p1->variables->name, p1->variables->name_length), kLevel);
    snmp_free_pdu(p1);

    netsnmp_pdu* p2 = v2.Next();
    ASSERT_NE(p2, nullptr);
    EXPECT_EQ(p2->command, SNMP_MSG_TRAP2);
    EXPECT_EQ(std::string((const char*)p2->community, p2->community_len), "trapcomm2");
    std::vector<std::string> names;
    std::string trapOid;
    // A v2c trap has no enterprise or number fields: its identity is the value of snmpTrapOID.0.
    // val_len counts bytes, hence the division to get the number of ids.
    for (netsnmp_variable_list* v = p2->variables; v; v = v->next_variable) {
        names.push_back(OidText(v->name, v->name_length));
        if (names.back() == ".1.3.6.1.6.3.1.1.4.1.0")
            trapOid = OidText(v->val.objid, v->val_len / sizeof(oid));
    }
    // Order matters: sysUpTime.0 and snmpTrapOID.0 must lead, then the trap's own variable, then
    // snmpTrapEnterprise.0.
    EXPECT_EQ(names, (std::vector<std::string>{".1.3.6.1.2.1.1.3.0", ".1.3.6.1.6.3.1.1.4.1.0",
                                               kLevel, ".1.3.6.1.6.3.1.1.4.3.0"}));
    // The v1 identity translated to v2: enterprise, a zero, then the specific number 42.
    EXPECT_EQ(trapOid, kBase + ".0.42");
    snmp_free_pdu(p2);
}

// A SET with the read community is dropped (counted as a bad community
// use), but the community was authentic: no authenticationFailure trap.
// A wrong community still sends one, after it.
TEST(SnmpTrapE2e, SetWithTheReadCommunitySendsNoAuthenticationTrap)
{
    TrapSink sink;
    AgentProcess agent(std::vector<std::string>{
        "Modules=testmod", "WriteCommunity=private", "EnableAuthenTraps=on",
        "TrapDestination=127.0.0.1:" + std::to_string(sink.Port()) + " trapcomm v2c"});
    ASSERT_TRUE(agent.start()) << agent.log();
    auto r = agent.run("snmpset -v2c -c public -t 0.5 -r 0 {agent} " + kLevel + " i 1");
    EXPECT_NE(r.err.find("Timeout"), std::string::npos) << r.err;
    // Without -r 0 the tool would repeat the request, and each repeat could send another trap.
    r = agent.run("snmpget -v2c -c wrong -t 0.5 -r 0 {agent} " + kLevel);
    EXPECT_NE(r.err.find("Timeout"), std::string::npos) << r.err;

    // Traps leave in the order of the requests: the first one is the wrong
    // community's, and nothing else came.
    auto trapOid = [](netsnmp_pdu* p) {
        for (netsnmp_variable_list* v = p->variables; v; v = v->next_variable)
            if (OidText(v->name, v->name_length) == ".1.3.6.1.6.3.1.1.4.1.0")
                return OidText(v->val.objid, v->val_len / sizeof(oid));
        return std::string();
    };
    netsnmp_pdu* first = sink.Next();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(trapOid(first), ".1.3.6.1.6.3.1.1.5.5");
    snmp_free_pdu(first);
    // A trap caused by the SET would carry the same OID as the expected one, so the check on the
    // first trap could not tell them apart. That no second trap arrives is what shows the SET sent
    // none.
    netsnmp_pdu* more = sink.Next(300);
    EXPECT_EQ(more, nullptr) << "a second trap";
    if (more)
        snmp_free_pdu(more);
}

}  // namespace
