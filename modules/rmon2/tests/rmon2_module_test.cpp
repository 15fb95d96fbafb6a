// rmon2-module in the real core, in process: probeDateTime through a clock
// recorder (the host's clock is never moved), and hostile instance
// identifiers on the protocol directory and address map tables, with
// entries learned from a capture file replayed through a file interface.
#include "inprocess_agent.h"
#include "kx_pcap.h"
#include "kx_wait.h"

#include <tessarc/host_clock.h>

#include <gtest/gtest.h>

#include <sys/time.h>

#include <ctime>
#include <string>
#include <vector>

using namespace rmonctest;
using namespace kxtest;

namespace {

Agent* g_agent = nullptr;

// One recorded attempt to set the clock: the whole seconds asked for, and whether a time zone was
// passed along.
struct ClockCall {
    time_t sec;
    bool zone;
};
std::vector<ClockCall> g_clock;
// Has the parameters of settimeofday, notes the call and answers 0 for success, so the module goes
// on as if the clock had been set.
int RecordClock(const struct timeval* tv, const struct timezone* tz)
{
    g_clock.push_back({tv->tv_sec, tz != nullptr});
    return 0;
}

// Builds a binary value from ints, so that octets such as 0xDD can be written without a cast.
// Zeros are kept, as the string carries its own length.
std::string Bytes2(const std::vector<int>& v)
{
    std::string s;
    for (int b : v)
        s.push_back(char(b));
    return s;
}

// The identifier and type a GETNEXT answers.
std::pair<std::string, int> Next(const std::string& oid)
{
    KX_VARBIND_T vb;
    KXVarBindInit(&vb);
    KXObjidSetStr(&vb.oid, oid.c_str());
    KXMibGetNext(&vb);
    char buf[1500];
    KXObjidSprintf(buf, &vb.oid);
    std::pair<std::string, int> out{buf, vb.value.type};
    KXVarBindFree(&vb);
    return out;
}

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

const std::string kDateTime = ".1.3.6.1.2.1.16.19.4.0";

TEST(Rmon2Module, DateTimeIsCheckedFirstAndSetAtCommitWithoutAZone)
{
    // The recorder must be in place before the first set. It is taken out again ahead of the
    // ASSERT below, so a failure there cannot leave it installed.
    tessarc::SetClockSetter(RecordClock);
    g_clock.clear();
    // 31 December 2013 23:59:59 local time
    EXPECT_EQ(SetOctets(kDateTime, Bytes2({0x07, 0xDD, 12, 31, 23, 59, 59, 0})), 0);
    // The struct counts years from 1900 and months from 0, so 113 and 11 mean December 2013. The
    // octets 0x07 0xDD are 7 * 256 + 221 = 2013.
    struct tm tm {};
    tm.tm_year = 113;
    tm.tm_mon = 11;
    tm.tm_mday = 31;
    tm.tm_hour = 23;
    tm.tm_min = 59;
    tm.tm_sec = 59;
    // Lets mktime work out whether summer time applies.
    tm.tm_isdst = -1;
    // Copied before mktime, which rewrites the struct it is given.
    struct tm utc = tm;
    const time_t local = mktime(&tm);
    // the same fields two hours east of UTC name an earlier instant
    EXPECT_EQ(SetOctets(kDateTime, Bytes2({0x07, 0xDD, 12, 31, 23, 59, 59, 0, '+', 2, 0})), 0);
    // refused before anything moves
    EXPECT_EQ(SetOctets(kDateTime, Bytes2({0x07, 0xDD, 2, 30, 10, 0, 0, 0})), KX_ERR_WRONGVALUE);
    // Hour 24 is out of range, and the next request has a direction that is neither plus nor
    // minus.
    EXPECT_EQ(SetOctets(kDateTime, Bytes2({0x07, 0xDD, 12, 31, 24, 0, 0, 0})), KX_ERR_WRONGVALUE);
    EXPECT_EQ(SetOctets(kDateTime, Bytes2({0x07, 0xDD, 12, 31, 23, 59, 59, 0, '*', 2, 0})), KX_ERR_WRONGVALUE);
    tessarc::SetClockSetter(nullptr);
    // a refused request's undo must not move the clock back either
    ASSERT_EQ(g_clock.size(), 2u);
    // Eight octets carry no zone, so they are read as local time.
    EXPECT_EQ(g_clock[0].sec, local);
    EXPECT_FALSE(g_clock[0].zone);
    // Two hours east of UTC is 7200 seconds earlier: 23:59:59 there is 21:59:59 UTC.
    EXPECT_EQ(g_clock[1].sec, timegm(&utc) - 7200);
    EXPECT_FALSE(g_clock[1].zone);   // the kernel's zone is left alone
}

const std::string kDirIndex = ".1.3.6.1.2.1.16.11.2.1.3";
const std::string kDirDescr = ".1.3.6.1.2.1.16.11.2.1.4";

TEST(Rmon2Module, DirectoryInstancesOfAnyShape)
{
    // Entries sort by the length of the first string before its octets, so a request starting with
    // 7 falls between the entries of length 4 and those of length 8. An instance with an extra
    // ".77" sorts after the real one and leads to its successor.
    struct Case {
        std::string request;
        std::string want;   // the identifier answered
    } cases[] = {
        {kDirIndex, kDirIndex + ".4.0.0.0.1.1.0"},
        {kDirIndex + ".4.0.0.0.1.1.0", kDirIndex + ".8.0.0.0.1.0.0.8.0.2.0.0"},
        {kDirIndex + ".4.0.0.0.1.1.0.77", kDirIndex + ".8.0.0.0.1.0.0.8.0.2.0.0"},
        {kDirIndex + ".4", kDirIndex + ".4.0.0.0.1.1.0"},
        {kDirIndex + ".8.0.0.0.1.0.0.8.4294967295", kDirIndex + ".12.0.0.0.1.0.0.8.0.0.0.0.1.3.0.0.0"},
        {kDirIndex + ".8.0.0.0.1.0.0.8.6.2.0.0", kDirIndex + ".12.0.0.0.1.0.0.8.0.0.0.0.1.3.0.0.0"},
        {kDirIndex + ".7.1.2.3", kDirIndex + ".8.0.0.0.1.0.0.8.0.2.0.0"},
        {kDirIndex + ".4294967295", kDirDescr + ".4.0.0.0.1.1.0"},   // on to the next column
    };
    for (const Case& c : cases)
        EXPECT_EQ(Next(c.request).first, c.want) << c.request;

    // Among these, 257 would pass for 1 if cut to eight bits, and 4294967292 is -4 as a signed
    // 32-bit number; neither may match an entry. The others have a wrong length, an unknown
    // protocol or a number left over.
    for (const std::string& bad :
         {kDirIndex + ".5.0.0.0.1.1.1.0", kDirIndex + ".4.0.0.0.1.1", kDirIndex + ".4.0.0.0.1.2.0.0",
          kDirIndex + ".4.0.0.0.257.1.0", kDirIndex + ".4294967292.0.0.0.1.1.0", kDirIndex + ".0.0",
          kDirIndex + ".4.0.0.0.1.1.0.0"}) {
        int type = 0;
        Get(bad, &type);
        EXPECT_EQ(type, KX_ASN_NOSUCHINSTANCE) << bad;
    }
    // Announces 255 octets but has just 109 more numbers after the length, so a reader that
    // trusted the length would run past the end.
    std::string longest = kDirIndex;
    for (int i = 0; i < 110; ++i)
        longest += ".255";
    int type = 0;
    Get(longest, &type);
    EXPECT_EQ(type, KX_ASN_NOSUCHINSTANCE);
    EXPECT_EQ(Next(longest).first, kDirDescr + ".4.0.0.0.1.1.0");   // after every entry
}

const std::string kMapPhys = ".1.3.6.1.2.1.16.13.5.1.4";
// The data source as part of an instance: its length 11, then the eleven numbers of the
// identifier.
const std::string kSrc900 = ".11.1.3.6.1.2.1.2.2.1.1.900";

TEST(Rmon2Module, AddressMapInstancesOfAnyShape)
{
    // learn 10.1.0.1 and 10.1.0.2 on the file interface
    const std::string ctl = ".1.3.6.1.2.1.16.13.4.1.";
    ASSERT_EQ(SetInt(ctl + "5.1", 5), 0);
    ASSERT_EQ(SetOid(ctl + "2.1", ".1.3.6.1.2.1.2.2.1.1.900"), 0);
    ASSERT_EQ(SetInt(ctl + "5.1", 1), 0);
    PcapWriter w;
    w.Add(Frame::Udp(Ip4("10.1.0.1"), 1, Ip4("10.1.0.9"), 2), 1000);
    w.Add(Frame::Udp(Ip4("10.1.0.2"), 1, Ip4("10.1.0.9"), 2, {}, kMacB, kMacB), 2000);
    ASSERT_TRUE(w.WriteAtomically(g_agent->dir + "/cap0.pcap"));
    ASSERT_TRUE(Eventually([] { return Get(".1.3.6.1.2.1.16.13.1.0") == 2; }, 10000));

    // Time mark 0, local index 2 for ip, the address with its length, then the data source.
    const std::string a1 = kMapPhys + ".0.2.4.10.1.0.1" + kSrc900;
    const std::string a2 = kMapPhys + ".0.2.4.10.1.0.2" + kSrc900;
    const std::string after = ".1.3.6.1.2.1.16.13.5.1.5.0.2.4.10.1.0.1" + kSrc900;   // next column
    // Each part is compared in turn, lengths ahead of contents. A source ending in 899 therefore
    // still leads to the first entry and one ending in 4294967295 to the second, while an address
    // length of 5 passes both and moves on to the next column.
    struct Case {
        std::string request;
        std::string want;
    } cases[] = {
        {kMapPhys, a1},
        {kMapPhys + ".0", a1},
        {kMapPhys + ".0.2", a1},
        {kMapPhys + ".0.1", a1},                               // before ip's local index
        {kMapPhys + ".0.2.3", a1},                             // a shorter address
        {kMapPhys + ".0.2.4.10.1", a1},                        // part of an address
        {a1, a2},
        {kMapPhys + ".0.2.4.10.1.0.1.10", a1},                 // a shorter source
        {kMapPhys + ".0.2.4.10.1.0.1.11.1.3.6.1.2.1.2.2.1.1", a1},
        {kMapPhys + ".0.2.4.10.1.0.1.11.1.3.6.1.2.1.2.2.1.1.899", a1},
        {kMapPhys + ".0.2.4.10.1.0.1.11.1.3.6.1.2.1.2.2.1.1.4294967295", a2},
        {kMapPhys + ".0.2.4.10.1.0.1.12", a2},                 // a longer source
        {kMapPhys + ".0.2.4.10.1.0.1.11.1.3.6.1.2.1.2.2.1.2", a2},
        {kMapPhys + ".0.2.4.10.1.300", after},                 // after every 10.1.0.x
        {kMapPhys + ".0.2.5", after},                          // longer than any ip address
        {kMapPhys + ".0.4294967295", after},
        {kMapPhys + ".4294967295", after},                     // nothing changed that late
    };
    for (const Case& c : cases)
        EXPECT_EQ(Next(c.request).first, c.want) << c.request;

    // Each identifier differs from a real entry in one part: source missing, other or too long, an
    // address of the wrong length or with an octet of 256, another protocol, or a time mark later
    // than the last change.
    for (const std::string& bad :
         {kMapPhys + ".0.2.4.10.1.0.1", kMapPhys + ".0.2.4.10.1.0.1.11.1.3.6.1.2.1.2.2.1.1.901",
          kMapPhys + ".0.2.5.10.1.0.1.0" + kSrc900, kMapPhys + ".0.2.4.10.1.0.256" + kSrc900,
          kMapPhys + ".0.1.4.10.1.0.1" + kSrc900, kMapPhys + ".0.2.4.10.1.0.1.11.1.3.6.1.2.1.2.2.1.2.900",
          kMapPhys + ".0.2.4.10.1.0.1" + kSrc900 + ".1", kMapPhys + ".99999.2.4.10.1.0.1" + kSrc900}) {
        int type = 0;
        Get(bad, &type);
        EXPECT_EQ(type, KX_ASN_NOSUCHINSTANCE) << bad;
    }
    int type = 0;
    // The exact instance does answer, so the misses above are not a table that refuses everything.
    Get(a1, &type);
    EXPECT_EQ(type, KX_ASN_OCTETSTRING);
}

}  // namespace

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    // Interface 900 reads cap0.pcap, the name the address map test writes.
    g_agent = new Agent({"Modules=rmon2", "CaptureInterfaces=none", "CaptureFile=900, cap0, cap0.pcap, 10.1.0.1, fast"});
    ::testing::AddGlobalTestEnvironment(g_agent);
    return RUN_ALL_TESTS();
}
