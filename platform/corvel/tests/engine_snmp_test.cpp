// The SNMP request path in process: messages built with Net-SNMP's library
// go through SnmpHandleDatagram against the test module.
#include "engine_test_util.h"

#include <gtest/gtest.h>

using namespace enginetest;

namespace {

// Scalar names end in .0 and so are complete instances. The two column names further down are only
// prefixes: a row index of two arcs has to be appended, as in kValueCol + ".1.2".
const std::string kName = ".1.3.6.1.4.1.1977.99.1.1.0";
const std::string kLevel = ".1.3.6.1.4.1.1977.99.1.2.0";
const std::string kLabel = ".1.3.6.1.4.1.1977.99.1.3.0";
const std::string kBig = ".1.3.6.1.4.1.1977.99.1.4.0";
const std::string kJournal = ".1.3.6.1.4.1.1977.99.1.5.0";
const std::string kValueCol = ".1.3.6.1.4.1.1977.99.2.1.3";
const std::string kTextCol = ".1.3.6.1.4.1.1977.99.2.1.4";

// Each test runs with its own fixture, configuration directory and load of testmod. The tests
// count on starting values such as level 5 and 11 in row 1.1, so a write made by one test must not
// reach the next.
class Snmp : public ::testing::Test {
protected:
    void SetUp() override
    {
        UseConfig(m_dir, "ReadCommunity=public\nWriteCommunity=secret\n"
                         "CommunitySources=127.0.0.0/8, 10.1.0.0/16\n");
        // Has to follow UseConfig, because the access rules are built from the settings just
        // loaded.
        corvel::AccessSet(corvel::AccessFromConfig());
        // Two tests lower this limit to 484 and leave it there, so it is set again before each
        // test.
        corvel::SnmpSetMaxMessageSize(65507);
        // The directory must be set before testmod is loaded by name. If the load fails, the fatal
        // assertion below makes the test body be skipped.
        corvel::LoaderSetModuleDir(StageModules());
        m_id = KXSubAgentLoad("testmod", 0);
        ASSERT_GT(m_id, 0);
    }
    void TearDown() override { KXSubAgentUnload(m_id, 0); }

    // Tests note a counter first and then compare against that value plus the expected step, so
    // counts left by earlier tests do not matter.
    uint32_t Stat(int which) { return KXSnmpGetStatistics()[which]; }

    // Destroyed with the fixture, after TearDown, so the directory still exists while the module
    // unloads.
    TempDir m_dir;
    int m_id = 0;
};

TEST_F(Snmp, GetAnswersValuesAndExceptions)
{
    Reply r = Ask(Request(SNMP_VERSION_2c, "public", SNMP_MSG_GET,
                          {{kName, Null()},
                           {kValueCol + ".1.2", Null()},
                           {kValueCol + ".9.9", Null()},
                           {".1.3.6.1.4.1.1977.98.1.0", Null()}}));
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.command, SNMP_MSG_RESPONSE);
    EXPECT_EQ(r.reqid, 4711);
    EXPECT_EQ(r.errstat, 0);
    ASSERT_EQ(r.vbs.size(), 4u);
    EXPECT_EQ(r.vbs[0].str, "test module");
    EXPECT_EQ(r.vbs[1].num, 12);
    // In v2c a missing name is reported in its own binding while errstat stays 0. Column 3 exists
    // but has no row 9.9, hence noSuchInstance; under arc 98 there is no object at all, hence
    // noSuchObject.
    EXPECT_EQ(r.vbs[2].type, SNMP_NOSUCHINSTANCE);
    EXPECT_EQ(r.vbs[3].type, SNMP_NOSUCHOBJECT);
    EXPECT_EQ(r.vbs[3].oid, ".1.3.6.1.4.1.1977.98.1.0");
}

TEST_F(Snmp, V1GetOfMissingObjectIsNoSuchName)
{
    // SNMPv1 has neither per-binding exceptions nor a Counter64 type, so a missing row and an
    // existing Counter64 both fail the whole request. Error indexes count from 1, which makes the
    // second binding 2.
    for (const std::string& missing : {kValueCol + ".9.9", kBig}) {   // Counter64 too
        Reply r = Ask(Request(SNMP_VERSION_1, "public", SNMP_MSG_GET,
                              {{kName, Null()}, {missing, Null()}}));
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(r.errstat, SNMP_ERR_NOSUCHNAME) << missing;
        EXPECT_EQ(r.errindex, 2) << missing;
        ASSERT_EQ(r.vbs.size(), 2u);
        // kName is readable on its own, so a null here shows that no partial result is sent along
        // with the error.
        EXPECT_EQ(r.vbs[0].type, ASN_NULL);   // the request's bindings come back
    }
}

TEST_F(Snmp, GetNextWalksTheModuleInOrder)
{
    std::vector<std::string> walk;
    std::string at = ".1.3.6.1.4.1.1977.99";
    // Twelve objects and the closing endOfMibView take 13 requests. The cap of 20 ends the loop if
    // the returned names ever stop advancing.
    for (int i = 0; i < 20; ++i) {
        Reply r = Ask(Request(SNMP_VERSION_2c, "public", SNMP_MSG_GETNEXT, {{at, Null()}}));
        ASSERT_TRUE(r.ok);
        ASSERT_EQ(r.vbs.size(), 1u);
        if (r.vbs[0].type == SNMP_ENDOFMIBVIEW)
            break;
        at = r.vbs[0].oid;
        walk.push_back(at);
    }
    // Names sort arc by arc as numbers. The scalars under arc 1 precede the table under arc 2, and
    // the table is walked by column, so row 2.1 of column 3 comes before row 1.1 of column 4.
    std::vector<std::string> expected = {kName,
                                         kLevel,
                                         kLabel,
                                         kBig,
                                         kJournal,
                                         ".1.3.6.1.4.1.1977.99.1.6.0",
                                         kValueCol + ".1.1",
                                         kValueCol + ".1.2",
                                         kValueCol + ".2.1",
                                         kTextCol + ".1.1",
                                         kTextCol + ".1.2",
                                         kTextCol + ".2.1"};
    EXPECT_EQ(walk, expected);
}

TEST_F(Snmp, V1GetNextStepsOverCounter64AndEndsWithNoSuchName)
{
    Reply r = Ask(Request(SNMP_VERSION_1, "public", SNMP_MSG_GETNEXT, {{kLabel, Null()}}));
    ASSERT_TRUE(r.ok);
    ASSERT_EQ(r.vbs.size(), 1u);
    // The name right after kLabel is kBig, a Counter64 that v1 cannot carry, so the answer moves
    // on to kJournal.
    EXPECT_EQ(r.vbs[0].oid, kJournal);
    // This is the last name in the walk. With no endOfMibView in v1, the end shows up as an error
    // on the binding.
    r = Ask(Request(SNMP_VERSION_1, "public", SNMP_MSG_GETNEXT, {{kTextCol + ".2.1", Null()}}));
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.errstat, SNMP_ERR_NOSUCHNAME);
    EXPECT_EQ(r.errindex, 1);
}

TEST_F(Snmp, GetBulkHonoursNonRepeatersAndRepetitions)
{
    Reply r = Ask(Request(SNMP_VERSION_2c, "public", SNMP_MSG_GETBULK,
                          {{kName, Null()}, {kValueCol, Null()}, {kTextCol, Null()}}, 1, 2));
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.errstat, 0);
    std::vector<std::string> got;
    for (auto& vb : r.vbs)
        got.push_back(vb.oid);
    // One non-repeater gives a single successor, kLevel. The other two columns are then stepped
    // twice, with the bindings interleaved row by row: 1 + 2 * 2 = 5.
    EXPECT_EQ(got, (std::vector<std::string>{kLevel, kValueCol + ".1.1", kTextCol + ".1.1",
                                             kValueCol + ".1.2", kTextCol + ".1.2"}));

    // Past the end every repetition reports endOfMibView, and the rows stop
    // once every column has ended.
    r = Ask(Request(SNMP_VERSION_2c, "public", SNMP_MSG_GETBULK, {{kTextCol + ".2.1", Null()}}, 0,
                    50));
    ASSERT_TRUE(r.ok);
    // Fifty repetitions were requested, but the only column ends in the first row, so one binding
    // comes back.
    ASSERT_EQ(r.vbs.size(), 1u);
    EXPECT_EQ(r.vbs[0].type, SNMP_ENDOFMIBVIEW);

    // Silly values are clamped, never an error. The library refuses to
    // build a negative non-repeaters field, so it is patched in.
    std::vector<uint8_t> req =
        Request(SNMP_VERSION_2c, "public", SNMP_MSG_GETBULK, {{kName, Null()}}, 0, 1000000);
    // The PDU is found by its tag byte, which does not occur in the outer header, version or
    // community before it.
    size_t pduAt = 0;
    while (pduAt < req.size() && req[pduAt] != SNMP_MSG_GETBULK)
        ++pduAt;
    // Request id 4711 needs two content bytes, so the non-repeaters tag sits at pduAt + 6 and its
    // one value byte at pduAt + 8.
    size_t nrAt = pduAt + 2 + 2 + req[pduAt + 3];   // past the tag, length and request id
    ASSERT_EQ(req[nrAt], 0x02);
    ASSERT_EQ(req[nrAt + 2], 0x00);
    // One byte replaces one byte, so none of the enclosing lengths has to change.
    req[nrAt + 2] = 0xfb;   // -5
    r = Ask(req);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.errstat, 0);
    // Eleven names follow kName in the module, and the endOfMibView after them makes twelve.
    EXPECT_GE(r.vbs.size(), 12u);
}

TEST_F(Snmp, GetBulkIsCutToTheMessageSize)
{
    corvel::SnmpSetMaxMessageSize(484);
    std::vector<Binding> cols;
    // Six equal columns starting at the module root make each row six bindings, or 600 for the 100
    // repetitions requested.
    for (int i = 0; i < 6; ++i)
        cols.push_back({".1.3.6.1.4.1.1977.99", Null()});
    std::vector<uint8_t> req = Request(SNMP_VERSION_2c, "public", SNMP_MSG_GETBULK, cols, 0, 100);
    std::vector<uint8_t> raw;
    // Called directly instead of through Ask, because the encoded size of the reply has to be
    // measured.
    ASSERT_TRUE(corvel::SnmpHandleDatagram(req.data(), req.size(), From("127.0.0.1"), &raw));
    EXPECT_LE(raw.size(), 484u);
    Reply r = Parse(raw);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.errstat, 0);
    // More than six bindings means the reply got past its first row. Unlike GET, a bulk reply that
    // would be too long is shortened and still reports no error.
    EXPECT_GT(r.vbs.size(), 6u);
    EXPECT_LT(r.vbs.size(), 600u);
}

TEST_F(Snmp, TooBigGetAnswersTooBigWithoutBindings)
{
    corvel::SnmpSetMaxMessageSize(484);
    // Each answered binding takes 28 bytes: 13 for the name, 13 for the text "test module" and 2
    // for the sequence around them. Forty of them make 1120 bytes, well over 484.
    std::vector<Binding> many(40, Binding{kName, Null()});
    Reply r = Ask(Request(SNMP_VERSION_2c, "public", SNMP_MSG_GET, many));
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.errstat, SNMP_ERR_TOOBIG);
    EXPECT_TRUE(r.vbs.empty());
}

TEST_F(Snmp, SetCommitsEveryBinding)
{
    Reply r = Ask(Request(SNMP_VERSION_2c, "secret", SNMP_MSG_SET,
                          {{kLevel, Int(42)}, {kLabel, Str("changed")}, {kValueCol + ".3.3", Int(33)}}));
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.errstat, 0);
    ASSERT_EQ(r.vbs.size(), 3u);
    EXPECT_EQ(r.vbs[0].num, 42);
    // Read back in a separate request, since the SET reply alone would not prove that the values
    // were stored. Row 3.3 did not exist before and is created by the SET.
    r = Ask(Request(SNMP_VERSION_2c, "public", SNMP_MSG_GET,
                    {{kLevel, Null()}, {kLabel, Null()}, {kValueCol + ".3.3", Null()}, {kJournal, Null()}}));
    ASSERT_EQ(r.vbs.size(), 4u);
    EXPECT_EQ(r.vbs[0].num, 42);
    EXPECT_EQ(r.vbs[1].str, "changed");
    EXPECT_EQ(r.vbs[2].num, 33);
    // Each letter runs over all three bindings, in request order, before the next letter starts.
    // The digits match the arcs written: 2 for level, 3 for label and 3 for the value column.
    EXPECT_EQ(r.vbs[3].str, "R2 R3 R3 C2 C3 C3 M2 M3 M3");
}

TEST_F(Snmp, FailedLastBindingUndoesTheEarlierOnes)
{
    struct Case {
        long version;
        long value;
        long errstat;
    } cases[] = {
        {SNMP_VERSION_2c, 13, SNMP_ERR_INCONSISTENTVALUE},   // fails in reserve
        {SNMP_VERSION_2c, 14, SNMP_ERR_COMMITFAILED},        // fails in commit
        {SNMP_VERSION_1, 13, SNMP_ERR_BADVALUE},
        {SNMP_VERSION_1, 14, SNMP_ERR_GENERR},
    };
    // The cases share one loaded module, so each has to leave level 5, no row 5.5 and 11 in row
    // 1.1 for the next.
    for (const Case& c : cases) {
        // The first two bindings are valid on their own, so the error index must be 3 and there is
        // earlier work to undo.
        Reply r = Ask(Request(c.version, "secret", SNMP_MSG_SET,
                              {{kLevel, Int(77)},
                               {kValueCol + ".5.5", Int(55)},
                               {kValueCol + ".1.1", Int(c.value)}}));
        ASSERT_TRUE(r.ok);
        // v1 lacks the finer v2c codes: inconsistentValue becomes badValue and commitFailed
        // becomes genErr.
        EXPECT_EQ(r.errstat, c.errstat) << c.value;
        EXPECT_EQ(r.errindex, 3) << c.value;
        r = Ask(Request(SNMP_VERSION_2c, "public", SNMP_MSG_GET,
                        {{kLevel, Null()}, {kValueCol + ".5.5", Null()}, {kValueCol + ".1.1", Null()}}));
        ASSERT_EQ(r.vbs.size(), 3u);
        EXPECT_EQ(r.vbs[0].num, 5) << "level restored";
        EXPECT_EQ(r.vbs[1].type, SNMP_NOSUCHINSTANCE) << "created row removed";
        EXPECT_EQ(r.vbs[2].num, 11);
    }
}

TEST_F(Snmp, SetErrorsFromTheChecks)
{
    // Each case breaks one rule. Level accepts 42 and 77 elsewhere but not 101, and 17 characters
    // are too long for the label. Instance .1 of the level scalar cannot be created, while a name
    // outside the module is simply not writable. The two v1 rows repeat earlier faults to check
    // the mapping to older codes.
    struct Case {
        long version;
        Binding b;
        long errstat;
    } cases[] = {
        {SNMP_VERSION_2c, {kLevel, Str("x")}, SNMP_ERR_WRONGTYPE},
        {SNMP_VERSION_2c, {kLevel, Int(101)}, SNMP_ERR_WRONGVALUE},
        {SNMP_VERSION_2c, {kLabel, Str(std::string(17, 'x'))}, SNMP_ERR_WRONGLENGTH},
        {SNMP_VERSION_2c, {kName, Str("x")}, SNMP_ERR_NOTWRITABLE},
        {SNMP_VERSION_2c, {".1.3.6.1.4.1.1977.98.1.0", Int(1)}, SNMP_ERR_NOTWRITABLE},
        {SNMP_VERSION_2c, {".1.3.6.1.4.1.1977.99.1.2.1", Int(1)}, SNMP_ERR_NOCREATION},
        {SNMP_VERSION_1, {kLevel, Str("x")}, SNMP_ERR_BADVALUE},
        {SNMP_VERSION_1, {kName, Str("x")}, SNMP_ERR_NOSUCHNAME},
    };
    for (const Case& c : cases) {
        Reply r = Ask(Request(c.version, "secret", SNMP_MSG_SET, {c.b}));
        ASSERT_TRUE(r.ok) << c.b.oid;
        EXPECT_EQ(r.errstat, c.errstat) << c.b.oid;
        EXPECT_EQ(r.errindex, 1) << c.b.oid;
    }
}

TEST_F(Snmp, AccessIsCheckedAndRefusalsAreSilent)
{
    // Of the four refusals, two count as bad names and two as bad uses, so a known community that
    // is misused is told apart from an unknown one.
    uint32_t names = Stat(KX_STAT_IN_BAD_COMMUNITY_NAMES);
    uint32_t uses = Stat(KX_STAT_IN_BAD_COMMUNITY_USES);
    struct Case {
        const char* community;
        int command;
        const char* from;
        bool answered;
    } cases[] = {
        {"wrong", SNMP_MSG_GET, "127.0.0.1", false},
        {"", SNMP_MSG_GET, "127.0.0.1", false},
        {"public", SNMP_MSG_GET, "192.168.7.7", false},   // source not allowed
        {"public", SNMP_MSG_SET, "127.0.0.1", false},     // read community cannot write
        {"public", SNMP_MSG_GET, "10.1.200.3", true},
        {"secret", SNMP_MSG_GET, "127.0.0.1", true},      // write includes read
    };
    for (const Case& c : cases) {
        Value v = c.command == SNMP_MSG_SET ? Int(1) : Null();
        Reply r = Ask(Request(SNMP_VERSION_2c, c.community, c.command, {{kLevel, v}}), c.from);
        EXPECT_EQ(r.ok, c.answered) << c.community << " " << c.from;
    }
    EXPECT_EQ(Stat(KX_STAT_IN_BAD_COMMUNITY_NAMES), names + 2);
    EXPECT_EQ(Stat(KX_STAT_IN_BAD_COMMUNITY_USES), uses + 2);
    // The last refusal is the SET from the local host. The two answered requests after it must not
    // replace the recorded address.
    EXPECT_EQ(KXGetLastBadIP(), From("127.0.0.1").sin_addr.s_addr);
}

TEST_F(Snmp, MalformedDatagramsAreCountedAndDropped)
{
    std::vector<uint8_t> good = Request(SNMP_VERSION_2c, "public", SNMP_MSG_GET, {{kName, Null()}});
    // These cover a tag without a length, an empty sequence, a four-byte length of 0xffffffff, a
    // wrong outer tag, a message cut in half, and long runs of one byte.
    std::vector<std::vector<uint8_t>> bad = {
        {0x30},
        {0x30, 0x00},
        {0x30, 0x84, 0xff, 0xff, 0xff, 0xff, 0x02, 0x01, 0x01},
        {0x02, 0x01, 0x01},
        std::vector<uint8_t>(good.begin(), good.begin() + long(good.size()) / 2),
        std::vector<uint8_t>(300, 0x30),
        std::vector<uint8_t>(300, 0xff),
    };
    std::vector<uint8_t> longLen = good;
    // Only 42 bytes follow the length byte, against the 127 now claimed.
    longLen[1] = 0x7f;   // claims more than there is
    bad.push_back(longLen);
    uint32_t errs = Stat(KX_STAT_IN_ASN_PARSE_ERRS);
    for (auto& d : bad) {
        std::vector<uint8_t> reply;
        EXPECT_FALSE(corvel::SnmpHandleDatagram(d.data(), d.size(), From("127.0.0.1"), &reply));
    }
    // Exactly one parse error per datagram: eight here.
    EXPECT_EQ(Stat(KX_STAT_IN_ASN_PARSE_ERRS), errs + bad.size());
    EXPECT_TRUE(Ask(good).ok);   // and the agent still answers
}

TEST_F(Snmp, VersionsAndKnocks)
{
    uint32_t versions = Stat(KX_STAT_IN_BAD_VERSIONS);
    uint32_t in = Stat(KX_STAT_IN_PKTS);
    std::vector<uint8_t> v3 = Request(SNMP_VERSION_2c, "public", SNMP_MSG_GET, {{kName, Null()}});
    // A short message starts 0x30, length, 0x02, 0x01, version, which puts the version at index 4.
    // The assertion below confirms the integer tag at index 2.
    v3[4] = 3;   // version field of a short-form message
    ASSERT_EQ(v3[2], 0x02);
    std::vector<uint8_t> reply;
    EXPECT_FALSE(corvel::SnmpHandleDatagram(v3.data(), v3.size(), From("127.0.0.1"), &reply));
    EXPECT_EQ(Stat(KX_STAT_IN_BAD_VERSIONS), versions + 1);

    std::vector<uint8_t> knock = {0x00, 'V', 'e', 'l', 'o', 'C', 'o', 'n', 's', 0x1f, 0x90};
    int knocks = 0;
    // The handler captures a local by reference, so it has to be removed before the test returns.
    // The second knock then also shows that having no handler is accepted.
    corvel::SnmpSetKnockHandler([&](const uint8_t*, size_t, const sockaddr_in&) { ++knocks; });
    EXPECT_FALSE(corvel::SnmpHandleDatagram(knock.data(), knock.size(), From("127.0.0.1"), &reply));
    corvel::SnmpSetKnockHandler(nullptr);
    EXPECT_FALSE(corvel::SnmpHandleDatagram(knock.data(), knock.size(), From("127.0.0.1"), &reply));
    EXPECT_EQ(knocks, 1);
    // The single step comes from the bad-version message, which counts as a received packet
    // although it is dropped.
    EXPECT_EQ(Stat(KX_STAT_IN_PKTS), in + 1);   // knocks are not SNMP packets
}

TEST_F(Snmp, StatisticsFollowRequests)
{
    uint32_t gets = Stat(KX_STAT_IN_GET_REQUESTS);
    uint32_t vars = Stat(KX_STAT_IN_TOTAL_REQ_VARS);
    uint32_t outs = Stat(KX_STAT_OUT_GET_RESPONSES);
    ASSERT_TRUE(Ask(Request(SNMP_VERSION_2c, "public", SNMP_MSG_GET, {{kName, Null()}, {kLevel, Null()}})).ok);
    EXPECT_EQ(Stat(KX_STAT_IN_GET_REQUESTS), gets + 1);
    // Counted per binding rather than per request, hence 2 for one GET.
    EXPECT_EQ(Stat(KX_STAT_IN_TOTAL_REQ_VARS), vars + 2);
    EXPECT_EQ(Stat(KX_STAT_OUT_GET_RESPONSES), outs + 1);
}

}  // namespace
