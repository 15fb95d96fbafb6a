// The host, matrix and user history tables of rmon2-module in the real core,
// in process, on frames replayed through a file interface: the counts one
// conversation makes, the limits, and GETNEXT from instances of any shape
// (resumed at local indexes that are no network protocol, with time marks).
#include "inprocess_agent.h"
#include "kx_pcap.h"
#include "kx_wait.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

using namespace rmonctest;
using namespace kxtest;

namespace {

// Created in main and passed to gtest as a global environment, which takes ownership, so nothing
// here deletes it. Replay reads its directory to place the capture files.
Agent* g_agent = nullptr;

// The control prefixes end in a dot and take "column.row", so kHostCtl + "4.1" is column 4 of row
// 1. The column names below them end without a dot; the tests append the row and the rest of the
// instance.
const std::string kHostCtl = ".1.3.6.1.2.1.16.14.1.1.";
const std::string kMatrixCtl = ".1.3.6.1.2.1.16.15.1.1.";
const std::string kNlHostOut = ".1.3.6.1.2.1.16.14.2.1.4";
const std::string kAlHostOut = ".1.3.6.1.2.1.16.16.1.1.3";
const std::string kNlSDPkts = ".1.3.6.1.2.1.16.15.2.1.4";
const std::string kNlDSPkts = ".1.3.6.1.2.1.16.15.3.1.4";
const std::string kAlSDPkts = ".1.3.6.1.2.1.16.17.1.1.2";
const std::string kAlDSPkts = ".1.3.6.1.2.1.16.17.2.1.2";
const std::string kDirLocal = ".1.3.6.1.2.1.16.11.2.1.3.";
// A directory instance is a length and that many octets, then a second length and its octets. Ip
// is 8 octets plus 2; tcp and http each add four octets to the first string and one to the second,
// giving 12 and 3, then 16 and 4.
const std::string kIpIdx = "8.0.0.0.1.0.0.8.0.2.0.0";
const std::string kTcpIdx = "12.0.0.0.1.0.0.8.0.0.0.0.6.3.0.0.0";
const std::string kHttpIdx = "16.0.0.0.1.0.0.8.0.0.0.0.6.0.0.0.80.4.0.0.0.0";
// Addresses as they stand in an instance: the length 4, then the octets. The expected walks below
// rely on kA sorting before kB and kB before kC.
const std::string kA = "4.10.2.0.1", kB = "4.10.2.0.2", kC = "4.10.2.0.3";

// Sends one GETNEXT through the core and returns the identifier and value type of the answer. The
// core writes the answer into the same varbind that carried the request, so the identifier is read
// back from vb.oid, and it is copied into a string before the varbind is freed.
std::pair<std::string, int> Next(const std::string& oid)
{
    KX_VARBIND_T vb;
    KXVarBindInit(&vb);
    KXObjidSetStr(&vb.oid, oid.c_str());
    KXMibGetNext(&vb);
    // A full identifier of 128 numbers, each a dot and up to ten digits, takes 1408 characters and
    // a terminator, which fits.
    char buf[1500];
    KXObjidSprintf(buf, &vb.oid);
    std::pair<std::string, int> out{buf, vb.value.type};
    KXVarBindFree(&vb);
    return out;
}

// Every instance of a column in GETNEXT order (suffixes after column.1).
std::vector<std::string> Walk(const std::string& column)
{
    std::vector<std::string> out;
    // Fixes the walk to control row 1: an answer in row 2, in the next column or past the end of
    // the MIB ends it. A column with nothing in row 1 gives an empty list.
    const std::string prefix = column + ".1.";
    std::string at = column;
    // The bound ends the walk even if GETNEXT kept answering the same identifier.
    for (int i = 0; i < 1000; ++i) {
        auto [oid, type] = Next(at);
        if (type == KX_ASN_ENDOFMIBVIEW || oid.rfind(prefix, 0) != 0)
            break;
        out.push_back(oid.substr(prefix.size()));
        at = oid;
    }
    return out;
}

// Writes an object identifier value and returns the result of the set, 0 for success or a KX_ERR
// code. The varbind carries just the value; the target goes to SetValue separately.
int SetOid(const std::string& oid, const std::string& value)
{
    KX_VARBIND_T vb;
    KXVarBindInit(&vb);
    KX_OBJID_T v;
    KXObjidSetStr(&v, value.c_str());
    KXVarBindSetObjid(&vb, &v);
    int rc = SetValue(oid, vb);
    KXVarBindFree(&vb);
    return rc;
}

// Reads the protocol's local index from the directory, as text ready to be joined into an
// instance. Asking the agent keeps the expectations free of fixed numbers.
std::string Local(const std::string& index)
{
    return std::to_string(Get(kDirLocal + index));
}

// Writes the frames as the capture file of one interface: 901 becomes cap1.pcap, 904 becomes
// cap4.pcap, the names main gives the agent. True means the file was written, not that its frames
// were counted, so callers wait on a counter afterwards.
bool Replay(const std::vector<Bytes>& frames, int ifIndex = 901)
{
    PcapWriter w;
    // Each frame is stamped 10 later than the one before, so the file is in strict time order.
    uint64_t t = 1700000000000000ull;
    for (const Bytes& f : frames)
        w.Add(f, t += 10);
    return w.WriteAtomically(g_agent->dir + "/cap" + std::to_string(ifIndex - 900) + ".pcap");
}

// Creates a control row in steps: status 5 (createAndWait), data source, network-level limit, then
// status 1 (active). The limit is in place before counting starts; -1 asks for no limit. A failed
// ASSERT here leaves this helper but not the test that called it.
void MakeRow(const std::string& ctl, int row, int ifIndex, int nlMax)
{
    const std::string r = "." + std::to_string(row);
    ASSERT_EQ(SetInt(ctl + "12" + r, 5), 0);
    ASSERT_EQ(SetOid(ctl + "2" + r, ".1.3.6.1.2.1.2.2.1.1." + std::to_string(ifIndex)), 0);
    ASSERT_EQ(SetInt(ctl + "6" + r, nlMax), 0);
    ASSERT_EQ(SetInt(ctl + "12" + r, 1), 0);
}

// One conversation A to B over http, then C to B, on rows 1 of both tables.
class HostsAndMatrix : public ::testing::Test {
protected:
    // Runs once for the suite. The tests of this fixture read the tables without changing them, so
    // they can share the rows and run in either order.
    static void SetUpTestSuite()
    {
        MakeRow(kHostCtl, 1, 901, -1);
        MakeRow(kMatrixCtl, 1, 901, -1);
        ASSERT_TRUE(Replay({Frame::Tcp(Ip4("10.2.0.1"), 40000, Ip4("10.2.0.2"), 80, kSyn),
                            Frame::Tcp(Ip4("10.2.0.3"), 40001, Ip4("10.2.0.2"), 80, kSyn)}));
        // Column 4 counts network-level inserts: A, B and C make three hosts, A-B and C-B two
        // conversations. The test is for equality, so a table that settled on a higher count would
        // time out here.
        ASSERT_TRUE(Eventually([] { return Get(kHostCtl + "4.1") == 3 && Get(kMatrixCtl + "4.1") == 2; }, 10000));
    }
};

TEST_F(HostsAndMatrix, OneFrameMakesBothHostsWithTheirProtocols)
{
    // The expected lists put ip before tcp before http, which holds because their local indexes
    // rise in that order.
    const std::string ip = Local(kIpIdx), tcp = Local(kTcpIdx), http = Local(kHttpIdx);
    EXPECT_EQ(Get(kHostCtl + "8.1"), 9u);   // three hosts, each with ip-level, tcp and http rows
    EXPECT_EQ(Get(kHostCtl + "3.1"), 0u);
    // Time mark 0, then the network protocol's local index. A mark of 0 lets an entry through
    // whenever it last changed.
    const std::string p = "0." + ip + ".";
    EXPECT_EQ(Walk(kNlHostOut), (std::vector<std::string>{p + kA, p + kB, p + kC}));
    // Application-level instances put the protocol last, so the three rows of one host stand
    // together before the next host's.
    EXPECT_EQ(Walk(kAlHostOut),
              (std::vector<std::string>{p + kA + "." + ip, p + kA + "." + tcp, p + kA + "." + http,
                                        p + kB + "." + ip, p + kB + "." + tcp, p + kB + "." + http,
                                        p + kC + "." + ip, p + kC + "." + tcp, p + kC + "." + http}));
    // Out packets: A sent one frame. B sent none but still has a row, made when it was first seen
    // as a destination.
    EXPECT_EQ(Get(kNlHostOut + ".1." + p + kA), 1u);
    EXPECT_EQ(Get(kNlHostOut + ".1." + p + kB), 0u);
    EXPECT_EQ(Get(".1.3.6.1.2.1.16.14.2.1.3.1." + p + kB), 2u);   // in
    EXPECT_EQ(Get(".1.3.6.1.2.1.16.16.1.1.2.1." + p + kB + "." + http), 2u);

    // SD holds A-B and C-B; DS the same conversations destination first; no B-A
    EXPECT_EQ(Walk(kNlSDPkts), (std::vector<std::string>{p + kA + "." + kB, p + kC + "." + kB}));
    EXPECT_EQ(Walk(kNlDSPkts), (std::vector<std::string>{p + kB + "." + kA, p + kB + "." + kC}));
    EXPECT_EQ(Get(kNlDSPkts + ".1." + p + kB + "." + kA), 1u);
    // The type is checked instead of the value, since a value of 0 could also be a real count.
    int type = 0;
    Get(kNlSDPkts + ".1." + p + kB + "." + kA, &type);
    EXPECT_EQ(type, KX_ASN_NOSUCHINSTANCE);
    // Two conversations with an ip, a tcp and an http row each.
    EXPECT_EQ(Walk(kAlSDPkts).size(), 6u);
    // Destination first: B leads all six rows, then the sources A and C in order, then the
    // protocol.
    EXPECT_EQ(Walk(kAlDSPkts),
              (std::vector<std::string>{p + kB + "." + kA + "." + ip, p + kB + "." + kA + "." + tcp,
                                        p + kB + "." + kA + "." + http, p + kB + "." + kC + "." + ip,
                                        p + kB + "." + kC + "." + tcp, p + kB + "." + kC + "." + http}));
    // per conversation: 1 for the pair, 1 for each of its two application protocols
    EXPECT_EQ(Get(kMatrixCtl + "8.1"), 6u);
}

TEST_F(HostsAndMatrix, GetNextFromInstancesOfAnyShape)
{
    const std::string ip = Local(kIpIdx), tcp = Local(kTcpIdx), http = Local(kHttpIdx);
    const std::string p = "0." + ip + ".";
    const std::string al = kAlHostOut + ".1.";
    // The first instance of the column after kAlHostOut, and so the answer when nothing in that
    // column follows the request.
    const std::string nextColumn = ".1.3.6.1.2.1.16.16.1.1.4.1." + p + kA + "." + ip;
    // Requests need not name a real row; the answer is the next instance in number-by-number
    // order. A length is compared before the octets behind it, so "5" lies after every 4-octet
    // address and "3" before them. A row with an extra ".7" sorts just after that row, so A's tcp
    // row with ".7" leads to A's http row.
    struct Case {
        std::string request, want;
    } cases[] = {
        {kAlHostOut, al + p + kA + "." + ip},
        {al + "0.1", al + p + kA + "." + ip},                     // ether2: no network protocol
        {al + "0." + tcp, nextColumn},                            // after every network protocol in use
        {al + p + "3", al + p + kA + "." + ip},                   // a shorter address
        {al + p + "4.10.2", al + p + kA + "." + ip},              // part of an address
        {al + p + kA, al + p + kA + "." + ip},
        {al + p + kA + "." + tcp, al + p + kA + "." + http},
        {al + p + kA + "." + tcp + ".7", al + p + kA + "." + http},
        {al + p + kA + "." + http, al + p + kB + "." + ip},
        {al + p + kA + ".4294967295", al + p + kB + "." + ip},
        {al + p + "4.10.2.0.2.300", al + p + kC + "." + ip},
        {al + p + "4.10.2.0.300", nextColumn},                    // after every 10.2.0.x
        {al + p + "4.10.2.0.3.4294967295", nextColumn},
        {al + p + "5", nextColumn},                               // longer than any ip address
        {al + "4294967295", nextColumn},                          // nothing changed that late
        {al + "0.4294967295", nextColumn},
        {kNlSDPkts + ".1.0." + ip + "." + kA + ".4.10.2.0.1", kNlSDPkts + ".1." + p + kA + "." + kB},
        {kNlSDPkts + ".1.0." + ip + "." + kA + "." + kB, kNlSDPkts + ".1." + p + kC + "." + kB},
        {kNlSDPkts + ".1.0.1", kNlSDPkts + ".1." + p + kA + "." + kB},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Next(c.request).first, c.want) << c.request;

    // a time mark keeps its value and passes only what changed at or after it
    const uint32_t created = Get(".1.3.6.1.2.1.16.14.2.1.8.1." + p + kC);
    // C's creation time serves as the mark. C sent its one frame then, so its row must pass. A may
    // have changed earlier and be filtered out, which is why the GETNEXT below checks the prefix
    // and not which host is answered.
    const std::string mark = std::to_string(created);
    // The answer must repeat the mark of the request, not fall back to 0.
    EXPECT_EQ(Next(kNlHostOut + ".1." + mark).first.rfind(kNlHostOut + ".1." + mark + "." + ip + ".", 0), 0u);
    EXPECT_EQ(Get(kNlHostOut + ".1." + mark + "." + ip + "." + kC), 1u);

    // An exact GET must match in full. The list has an unseen address, an octet of 256 that would
    // turn into 0 if cut to eight bits, wrong lengths, a number too many, protocols that do not
    // fit their place, a mark far in the future, a conversation of A with itself and a row that
    // never saw A.
    for (const std::string& bad :
         {kNlHostOut + ".1." + p + "4.10.2.0.9", kNlHostOut + ".1." + p + "4.10.2.0.256",
          kNlHostOut + ".1." + p + "3.10.2.0", kNlHostOut + ".1." + p + kA + ".1", kNlHostOut + ".1.0.1." + kA,
          al + p + kA + ".1", al + p + kA + ".99999", al + p + kA, kNlHostOut + ".1.4294967295." + ip + "." + kA,
          kNlSDPkts + ".1." + p + kA + "." + kA, kNlSDPkts + ".1." + p + kA + ".4.10.2.0", kNlHostOut + ".2." + p + kA}) {
        int type = 0;
        Get(bad, &type);
        EXPECT_EQ(type, KX_ASN_NOSUCHINSTANCE) << bad;
    }
}

TEST(Limits, NewHostsAndConversationsAreRefusedAtTheLimit)
{
    // interface 902 is this test's own
    MakeRow(kHostCtl, 2, 902, 1);
    // A conversation takes two entries of this limit: the first leaves one of 3 free, and a second
    // would need 4.
    MakeRow(kMatrixCtl, 2, 902, 3);
    ASSERT_TRUE(Replay({Frame::Udp(Ip4("10.3.0.1"), 1, Ip4("10.3.0.2"), 2),
                        Frame::Udp(Ip4("10.3.0.1"), 1, Ip4("10.3.0.3"), 2)},
                       902));
    // The refused conversation is the second frame's, so a drop count of 1 shows that the matrix
    // has handled both frames.
    ASSERT_TRUE(Eventually([] { return Get(kMatrixCtl + "3.2") == 1; }, 10000));
    // hosts: two needed for the first frame, one allowed
    EXPECT_EQ(Get(kHostCtl + "3.2"), 2u);
    // Column 7 is the application-level drop count. A frame refused at the network level is
    // counted there too.
    EXPECT_EQ(Get(kHostCtl + "7.2"), 2u);
    EXPECT_EQ(Get(kHostCtl + "4.2"), 0u);
    // matrix: the first conversation takes 2 of 3, the second is refused
    EXPECT_EQ(Get(kMatrixCtl + "4.2"), 1u);
    EXPECT_EQ(Get(kMatrixCtl + "7.2"), 1u);
}

// Control tables take "column.report"; the report tables take "column.report.rank", so kNlTop +
// "5.1.2" is column 5 of the second entry of report 1.
const std::string kNlTopCtl = ".1.3.6.1.2.1.16.15.4.1.";
const std::string kNlTop = ".1.3.6.1.2.1.16.15.5.1.";
const std::string kAlTopCtl = ".1.3.6.1.2.1.16.17.3.1.";
const std::string kAlTop = ".1.3.6.1.2.1.16.17.4.1.";

// Sets up one report on matrix row 4, which is fixed here, so the caller must create that row. The
// status goes to 5 first and to 1 last because the size cannot be changed while the report is
// active.
void MakeTopN(const std::string& ctl, int row, int rateBase, int seconds, int size)
{
    const std::string r = "." + std::to_string(row);
    ASSERT_EQ(SetInt(ctl + "11" + r, 5), 0);
    ASSERT_EQ(SetInt(ctl + "2" + r, 4), 0);
    ASSERT_EQ(SetInt(ctl + "3" + r, rateBase), 0);
    ASSERT_EQ(SetInt(ctl + "4" + r, seconds), 0);
    ASSERT_EQ(SetInt(ctl + "7" + r, size), 0);
    ASSERT_EQ(SetInt(ctl + "11" + r, 1), 0);
}

std::string Octets(const std::string& oid)
{
    std::string text;
    Get(oid, nullptr, &text);
    std::string out;
    for (unsigned char c : text)
        out += (out.empty() ? "" : ".") + std::to_string(c);
    return out;
}

TEST(MatrixTopN, TheLargestGrowthsOfOneReportRanked)
{
    // the matrix row the reports sample: 4 on interface 903
    MakeRow(kMatrixCtl, 4, 903, -1);
    // Three conversations compete for two places, so the one with 10 packets has to drop out.
    MakeTopN(kNlTopCtl, 1, 1, 3, 2);
    MakeTopN(kAlTopCtl, 1, 1, 3, 10);   // terminal protocols only
    MakeTopN(kAlTopCtl, 2, 3, 3, 10);   // every protocol
    std::vector<Bytes> frames;
    const uint32_t b = Ip4("10.4.0.2");
    for (int i = 0; i < 30; ++i) {
        if (i < 10)
            frames.push_back(Frame::Tcp(Ip4("10.4.0.1"), 40000, b, 80, kAck));
        frames.push_back(Frame::Tcp(Ip4("10.4.0.3"), 40000, b, 80, kAck));
        if (i < 20)
            frames.push_back(Frame::Tcp(Ip4("10.4.0.4"), 40000, b, 80, kAck));
    }
    ASSERT_TRUE(Replay(frames, 903));
    // Column 5 counts finished reports; the checks below read the first one, which covers the
    // replay.
    ASSERT_TRUE(Eventually([] { return Get(kNlTopCtl + "5.1") >= 1; }, 8000));
    EXPECT_EQ(Get(kNlTopCtl + "8.1"), 2u);
    EXPECT_EQ(Get(kNlTop + "5.1.1"), 30u);
    EXPECT_EQ(Octets(kNlTop + "3.1.1"), "10.4.0.3");
    EXPECT_EQ(Octets(kNlTop + "4.1.1"), "10.4.0.2");
    EXPECT_EQ(Get(kNlTop + "5.1.2"), 20u);
    EXPECT_EQ(Octets(kNlTop + "3.1.2"), "10.4.0.4");
    EXPECT_EQ(Get(kNlTop + "6.1.1"), 0u);   // B never answered
    // There is no rank 3: the identifier after rank 2 already belongs to the next column.
    EXPECT_EQ(Next(kNlTop + "5.1.2").first.rfind(kNlTop + "6.", 0), 0u);
    // The remaining seconds run down from 3 and start over with each interval, so the exact value
    // depends on timing.
    const uint32_t left = Get(kNlTopCtl + "4.1");
    EXPECT_LE(left, 3u);

    ASSERT_TRUE(Eventually([] { return Get(kAlTopCtl + "5.2") >= 1 && Get(kAlTopCtl + "5.1") >= 1; }, 8000));
    // Column 5 of the application-level report holds a protocol's local index, so the rows are
    // compared with these two.
    const uint32_t http = Get(kDirLocal + kHttpIdx), tcp = Get(kDirLocal + kTcpIdx);
    // terminals: http of the three conversations; every protocol: tcp as well
    std::vector<uint32_t> terminal, all;
    // Asks for all ten requested ranks. A rank without a row answers another type and is left out,
    // so the vectors hold just the rows that exist.
    for (int rank = 1; rank <= 10; ++rank) {
        int type = 0;
        uint32_t v = Get(kAlTop + "5.1." + std::to_string(rank), &type);
        if (type == KX_ASN_INTEGER)
            terminal.push_back(v);
        v = Get(kAlTop + "5.2." + std::to_string(rank), &type);
        if (type == KX_ASN_INTEGER)
            all.push_back(v);
    }
    EXPECT_EQ(terminal, (std::vector<uint32_t>{http, http, http}));
    EXPECT_EQ(all.size(), 6u);
    // The tcp and http rows of one conversation grow equally, so their mutual order is left open
    // and the tcp rows are counted instead.
    EXPECT_EQ(std::count(all.begin(), all.end(), tcp), 3);

    // the next interval saw nothing new: an empty report
    const uint32_t reports = Get(kNlTopCtl + "5.1");
    // A higher report number means the tables were replaced, so the missing rank 1 below belongs
    // to the new report.
    ASSERT_TRUE(Eventually([&] { return Get(kNlTopCtl + "5.1") > reports; }, 8000));
    int type = 0;
    Get(kNlTop + "5.1.1", &type);
    EXPECT_EQ(type, KX_ASN_NOSUCHINSTANCE);

    // refusals and the grant
    EXPECT_EQ(SetInt(kNlTopCtl + "7.1", 5000), KX_ERR_INCONSISTENTVALUE);   // active
    // This column may be written while the report runs; it is the size of the number that is
    // refused.
    EXPECT_EQ(SetInt(kNlTopCtl + "4.1", 2147483647), KX_ERR_WRONGVALUE);
    ASSERT_EQ(SetInt(kNlTopCtl + "11.1", 2), 0);
    ASSERT_EQ(SetInt(kNlTopCtl + "7.1", 5000), 0);
    // The request of 5000 is accepted, but the granted size stops at 2000.
    EXPECT_EQ(Get(kNlTopCtl + "8.1"), 2000u);
}

TEST(UserHistory, SamplesOfAnIntegerAndInstancesOfAnyShape)
{
    // the sampled integer: the nlMaxDesiredEntries of a host row that stays notReady
    const std::string ctl = ".1.3.6.1.2.1.16.18.1.1.", obj = ".1.3.6.1.2.1.16.18.2.1.", hist = ".1.3.6.1.2.1.16.18.3.1.";
    // A writable integer the test can change at will. Row 7 is created but not activated, so its
    // limit stays open to writes.
    const std::string var = kHostCtl + "6.7";
    ASSERT_EQ(SetInt(kHostCtl + "12.7", 5), 0);
    // Tells whether a "sample.object" pair of control row 5 is still in the ring, by asking for
    // its status column. An overwritten or future sample answers no integer.
    auto kept = [&](const std::string& sampleObject) {
        int type = 0;
        Get(hist + "5.5." + sampleObject, &type);
        return type == KX_ASN_INTEGER;
    };
    ASSERT_EQ(SetInt(var, 40), 0);
    ASSERT_EQ(SetInt(ctl + "7.5", 5), 0);
    // Two objects, two buckets, one sample a second. The number of objects comes first because it
    // decides which object rows exist: 1 and 2 can be set below, while 0 and 3 are refused.
    ASSERT_EQ(SetInt(ctl + "2.5", 2), 0);
    ASSERT_EQ(SetInt(ctl + "3.5", 2), 0);
    ASSERT_EQ(SetInt(ctl + "5.5", 1), 0);
    ASSERT_EQ(SetOid(obj + "2.5.1", var), 0);
    ASSERT_EQ(SetOid(obj + "2.5.2", var), 0);
    // Object 2 records the change between samples (type 2); object 1 keeps the default and records
    // the value itself.
    ASSERT_EQ(SetInt(obj + "3.5.2", 2), 0);
    EXPECT_EQ(SetOid(obj + "2.5.0", var), KX_ERR_NOCREATION);
    EXPECT_EQ(SetOid(obj + "2.5.3", var), KX_ERR_NOCREATION);
    EXPECT_EQ(SetOid(obj + "2.6.1", var), KX_ERR_NOCREATION);
    EXPECT_EQ(SetOid(obj + "2.5.1", ".1.3.6.1.2.1.16.19.2.0"), KX_ERR_WRONGVALUE);   // a string
    ASSERT_EQ(SetInt(ctl + "7.5", 1), 0);
    ASSERT_TRUE(Eventually([&] { return kept("1.1"); }, 5000));
    // Sample 1 saw 40, so the change lands in sample 2: 47 for object 1 and 47 - 40 = 7 for object
    // 2.
    ASSERT_EQ(SetInt(var, 47), 0);
    ASSERT_TRUE(Eventually([&] { return kept("3.2"); }, 5000));
    // two buckets: sample 1 is gone, 2 carries the change of +7, 3 none
    int type = 0;
    Get(hist + "4.5.1.1", &type);
    EXPECT_EQ(type, KX_ASN_NOSUCHINSTANCE);
    EXPECT_EQ(Get(hist + "4.5.2.1"), 47u);
    EXPECT_EQ(Get(hist + "4.5.2.2"), 7u);
    EXPECT_EQ(Get(hist + "5.5.2.2"), 2u);
    EXPECT_EQ(Get(hist + "4.5.3.2"), 0u);
    // A change of 0 still counts as a valid, non-negative sample.
    EXPECT_EQ(Get(hist + "5.5.3.2"), 2u);
    EXPECT_EQ(SetInt(var, -1), 0);
    // Objects 0 and 3 lie outside the two configured, and the rest are too short, too long, or
    // name a sample or control row that does not exist.
    for (const std::string& bad : {hist + "4.5.2.0", hist + "4.5.2.3", hist + "4.5.2", hist + "4.5.2.1.1",
                                   hist + "4.5.4294967295.1", hist + "4.0.2.1", obj + "2.5.0", obj + "2.5.3"}) {
        Get(bad, &type);
        EXPECT_EQ(type, KX_ASN_NOSUCHINSTANCE) << bad;
    }
    // Sample 1 has left the ring, so requests at or before it lead to sample 2. After the last
    // object of a sample comes the next sample; after the last object row comes the next column.
    struct Case {
        std::string request, want;
    } cases[] = {
        {hist + "4.5", hist + "4.5.2.1"},
        {hist + "4.5.1", hist + "4.5.2.1"},
        {hist + "4.5.2", hist + "4.5.2.1"},
        {hist + "4.5.2.1", hist + "4.5.2.2"},
        {hist + "4.5.2.2.9", hist + "4.5.3.1"},
        {hist + "4.5.2.4294967295", hist + "4.5.3.1"},
        {obj + "2.5.1", obj + "2.5.2"},
        {obj + "2.5.0", obj + "2.5.1"},
        {obj + "2.5", obj + "2.5.1"},
        {obj + "2.5.1.7", obj + "2.5.2"},
        {obj + "2.5.2", obj + "3.5.1"},
        {obj + "2.5.4294967295", obj + "3.5.1"},
    };
    for (const Case& c : cases) {
        // the ring moves on every second: compare only while sample 2 is still kept
        auto got = Next(c.request).first;
        // Asked after the GETNEXT: a sample 2 that is still there now was there when the answer
        // was made. Asked before, the ring could move in between.
        if (kept("2.1")) {
            EXPECT_EQ(got, c.want) << c.request;
        }
    }
    // Status 6 (destroy) removes both rows, which also stops the sampling.
    ASSERT_EQ(SetInt(ctl + "7.5", 6), 0);
    ASSERT_EQ(SetInt(kHostCtl + "12.7", 6), 0);
}

TEST(DirectoryChanges, SwitchingAProtocolOffDeletesWhatWasCountedForIt)
{
    // rows 5 on interface 904: A to B over http, B back
    MakeRow(kHostCtl, 5, 904, 2);
    MakeRow(kMatrixCtl, 5, 904, 2);
    ASSERT_TRUE(Replay({Frame::Tcp(Ip4("10.5.0.1"), 40000, Ip4("10.5.0.2"), 80, kSyn)}, 904));
    ASSERT_TRUE(Eventually([] { return Get(kHostCtl + "4.5") == 2 && Get(kMatrixCtl + "4.5") == 1; }, 10000));
    // Columns 7 and 8 switch a protocol's host and matrix counting: 2 is off, 3 is on. Despite its
    // name the prefix serves http as well as ip.
    const std::string ipDir = ".1.3.6.1.2.1.16.11.2.1.";
    // http off: its host and matrix entries go
    ASSERT_EQ(SetInt(ipDir + "7." + kHttpIdx, 2), 0);
    ASSERT_EQ(SetInt(ipDir + "8." + kHttpIdx, 2), 0);
    // Application-level deletes: the http row of each of the two hosts here, and of the one
    // conversation below.
    EXPECT_EQ(Get(kHostCtl + "9.5"), 2u);
    EXPECT_EQ(Get(kMatrixCtl + "9.5"), 1u);
    // ip off: every host and conversation goes, and the room they took is free
    ASSERT_EQ(SetInt(ipDir + "7." + kIpIdx, 2), 0);
    ASSERT_EQ(SetInt(ipDir + "8." + kIpIdx, 2), 0);
    EXPECT_EQ(Get(kHostCtl + "5.5"), 2u);
    EXPECT_EQ(Get(kHostCtl + "9.5"), 6u);   // http, then each host's ip row and tcp
    EXPECT_EQ(Get(kMatrixCtl + "5.5"), 1u);
    // The http row, then the pair's own row and its tcp row: 1 + 2 = 3.
    EXPECT_EQ(Get(kMatrixCtl + "9.5"), 3u);
    EXPECT_TRUE(Walk(kNlHostOut).empty());   // of every row
    // Tcp was not switched off itself, so just these two are turned on again.
    for (const std::string& idx : {kIpIdx, kHttpIdx}) {
        ASSERT_EQ(SetInt(ipDir + "7." + idx, 3), 0);
        ASSERT_EQ(SetInt(ipDir + "8." + idx, 3), 0);
    }
    // a new host pair fits the limit of 2 again
    ASSERT_TRUE(Replay({Frame::Udp(Ip4("10.5.0.3"), 1, Ip4("10.5.0.4"), 2)}, 904));
    // Inserts add up over the life of the row: the 2 deleted hosts and the 2 new ones make 4,
    // though 2 are present.
    ASSERT_TRUE(Eventually([] { return Get(kHostCtl + "4.5") == 4; }, 10000));
    // No drops: had the deleted hosts still counted against the limit of 2, the new pair would
    // have been refused.
    EXPECT_EQ(Get(kHostCtl + "3.5"), 0u);
    EXPECT_EQ(Get(kMatrixCtl + "4.5"), 2u);
    EXPECT_EQ(Get(kMatrixCtl + "3.5"), 0u);
}

}  // namespace

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    // Each test that replays frames has its own interface, so counts do not mix. The file names
    // must match those Replay builds from the interface number, and the environment is registered
    // before the tests run so that gtest starts the agent first.
    g_agent = new Agent({"Modules=rmon2", "CaptureInterfaces=none", "CaptureFile=901, cap1, cap1.pcap, 10.2.0.9, fast",
                         "CaptureFile=902, cap2, cap2.pcap, 10.3.0.9, fast",
                         "CaptureFile=903, cap3, cap3.pcap, 10.4.0.9, fast",
                         "CaptureFile=904, cap4, cap4.pcap, 10.5.0.9, fast"});
    ::testing::AddGlobalTestEnvironment(g_agent);
    return RUN_ALL_TESTS();
}
