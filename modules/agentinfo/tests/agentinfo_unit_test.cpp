// Unit tests of agentinfo-module's input checks: angles, configuration file
// names, init.cfg masking and indexes, unique identifiers, and the clock
// setting through a seam that records instead of moving the real clock.
#include "../angle.h"
#include "../checks.h"
#include <tessarc/host_clock.h>

#include <kx/kx.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using namespace teagentmib;
using namespace tessarc;

namespace {

// Each int becomes one octet, so entries must lie in 0..255. The vector's length is passed on
// unchanged, which lets the cases try values that are too short, too long or empty.
bool SetOctets(CDecimalAngle& a, std::vector<int> v)
{
    std::vector<unsigned char> b(v.begin(), v.end());
    return a.Set(b.data(), b.size());
}

TEST(DecimalAngle, OctetRanges)
{
    // Octets are sign, degrees, minutes, seconds, hundredths. The limit applies to the whole angle
    // and not to the degrees alone: 90 0 0 0 is accepted as a latitude, 90 0 0 1 is not.
    struct Case {
        CDecimalAngle::EOrientation o;
        std::vector<int> octets;
        bool ok;
    } cases[] = {
        {CDecimalAngle::LATITUDE, {'+', 90, 0, 0, 0}, true},
        {CDecimalAngle::LATITUDE, {'-', 89, 59, 59, 99}, true},
        {CDecimalAngle::LATITUDE, {'+', 90, 0, 0, 1}, false},     // past the pole
        {CDecimalAngle::LATITUDE, {'+', 90, 1, 0}, false},
        {CDecimalAngle::LATITUDE, {'+', 91, 0, 0, 0}, false},
        {CDecimalAngle::LATITUDE, {'+', 120, 0, 0, 0}, false},
        {CDecimalAngle::LONGITUDE, {'+', 180, 0, 0, 0}, true},
        {CDecimalAngle::LONGITUDE, {'-', 179, 59, 59, 99}, true},
        {CDecimalAngle::LONGITUDE, {'+', 180, 0, 0, 1}, false},
        {CDecimalAngle::LONGITUDE, {'+', 181, 0, 0}, false},
        {CDecimalAngle::LONGITUDE, {'+', 10, 60, 0, 0}, false},  // minutes
        {CDecimalAngle::LONGITUDE, {'+', 10, 0, 60, 0}, false},  // seconds
        {CDecimalAngle::LONGITUDE, {'+', 10, 0, 0, 100}, false}, // hundredths
        {CDecimalAngle::LONGITUDE, {'*', 10, 0, 0, 0}, false},   // sign
        {CDecimalAngle::LONGITUDE, {'+', 10, 0}, false},         // too short
        {CDecimalAngle::LONGITUDE, {'+', 10, 0, 0, 0, 0}, false},// too long
        {CDecimalAngle::LONGITUDE, {}, false},
    };
    for (const Case& c : cases) {
        CDecimalAngle a(c.o);
        // The message shows the degrees; the size test avoids reading octets[1] from the empty
        // case, which prints -1 instead.
        EXPECT_EQ(SetOctets(a, c.octets), c.ok) << c.o << " " << (c.octets.size() > 1 ? c.octets[1] : -1);
    }
}

TEST(DecimalAngle, RefusedValueLeavesAngleUnchanged)
{
    CDecimalAngle a(CDecimalAngle::LATITUDE);
    ASSERT_TRUE(SetOctets(a, {'-', 45, 30, 15, 7}));
    // One refusal through each form of Set: 95 degrees is beyond a latitude's 90 both as octets
    // and as text. Neither may leave a half-written angle behind, so both output forms are
    // compared with the first value.
    EXPECT_FALSE(SetOctets(a, {'+', 95, 0, 0, 0}));
    EXPECT_FALSE(a.Set("+0950000"));
    EXPECT_EQ(a.ToDisplayString(), "-0453015.07");
    unsigned char out[5];
    a.ToString(out);
    EXPECT_EQ(std::vector<unsigned char>(out, out + 5), (std::vector<unsigned char>{'-', 45, 30, 15, 7}));
}

TEST(DecimalAngle, TextForm)
{
    // The text is a sign, three digits of degrees, two of minutes and two of seconds, optionally
    // followed by a point and two hundredths. That makes 8 or 11 characters, and "+0450000.1" with
    // 10 is refused. The displayed form carries the hundredths even when the input left them out.
    struct Case {
        CDecimalAngle::EOrientation o;
        const char* text;
        const char* shown;   // null: refused
    } cases[] = {
        {CDecimalAngle::LATITUDE, "+0450000", "+0450000.00"},
        {CDecimalAngle::LATITUDE, "-0895959.99", "-0895959.99"},
        {CDecimalAngle::LATITUDE, "+1200000", nullptr},     // latitude stops at 90
        {CDecimalAngle::LONGITUDE, "+1200000", "+1200000.00"},
        {CDecimalAngle::LONGITUDE, "+0900000", "+0900000.00"},
        {CDecimalAngle::LONGITUDE, "-1800000.00", "-1800000.00"},
        {CDecimalAngle::LONGITUDE, "+1800000.01", nullptr},
        {CDecimalAngle::LONGITUDE, "+9990000", nullptr},
        {CDecimalAngle::LONGITUDE, "0450000", nullptr},     // no sign
        {CDecimalAngle::LONGITUDE, "+045000", nullptr},     // too short
        {CDecimalAngle::LONGITUDE, "+0450000.1", nullptr},  // 10 characters
        {CDecimalAngle::LONGITUDE, "+0450000,10", nullptr},
        {CDecimalAngle::LONGITUDE, "+04500 0", nullptr},
        {CDecimalAngle::LONGITUDE, "+-450000", nullptr},
        {CDecimalAngle::LONGITUDE, "+0450000.-1", nullptr},
        {CDecimalAngle::LONGITUDE, "", nullptr},
    };
    for (const Case& c : cases) {
        CDecimalAngle a(c.o);
        EXPECT_EQ(a.Set(c.text), c.shown != nullptr) << c.text;
        if (c.shown) {
            EXPECT_EQ(a.ToDisplayString(), c.shown) << c.text;
        }
    }
    CDecimalAngle a;
    EXPECT_FALSE(a.Set(static_cast<const char*>(nullptr)));
}

TEST(ConfigFileName, PlainNamesOnly)
{
    // The names are std::string so that a zero byte can sit inside one: the explicit length 8
    // keeps all of "nul\0byte", which a plain literal would cut to "nul". The two long names pin
    // the limit, with 127 characters accepted and 128 refused.
    struct Case {
        std::string name;
        bool ok;
    } cases[] = {
        {"t.cfg", true},
        {"web-server_1.cfg", true},
        {"../init.cfg", false},
        {"/etc/passwd", false},
        {"sub/t.cfg", false},
        {"a..b", false},
        {"..", false},
        {".hidden", false},
        {"", false},
        {"with space", false},
        {"tab\tname", false},
        {"line\nbreak", false},
        {std::string("nul\0byte", 8), false},
        {"back\\slash", false},
        {std::string(127, 'a'), true},
        {std::string(128, 'a'), false},
        {"\xc3\xa9t\xc3\xa9", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ConfigFileNameValid(reinterpret_cast<const unsigned char*>(c.name.data()), c.name.size()), c.ok)
            << c.name;
    // A null pointer has to be refused even though the length claims three bytes to read.
    EXPECT_FALSE(ConfigFileNameValid(nullptr, 3));
}

// A row keeps every requester that changed it, each once; too many of
// them leave it no rights at all.
TEST(RowAuthority, NarrowsAndNeverWidens)
{
    // The steps build on one another, as the same string is carried through the loop, so their
    // order matters. After the seventh step it holds four requesters; the eighth would add five
    // more, making nine, and the list collapses to "nobody". That state is final: adding
    // "community" again changes nothing.
    struct Step {
        const char* add;
        const char* after;
        bool changed;
    } steps[] = {
        {"", "", false},
        {nullptr, "", false},
        {"community", "community", true},
        {"community", "community", false},
        {"usm:3:626f62:", "community,usm:3:626f62:", true},
        {"community,usm:3:626f62:", "community,usm:3:626f62:", false},
        {"usm:1:61:,usm:1:62:", "community,usm:3:626f62:,usm:1:61:,usm:1:62:", true},
        {"usm:1:63:,usm:1:64:,usm:1:65:,usm:1:66:,usm:1:67:", "nobody", true},
        {"community", "nobody", false},
    };
    std::string authority;
    for (const Step& s : steps) {
        EXPECT_EQ(NarrowAuthority(&authority, s.add), s.changed) << (s.add ? s.add : "(null)");
        EXPECT_EQ(authority, s.after) << (s.add ? s.add : "(null)");
    }
}

TEST(IniTable, SecretValuesAreMasked)
{
    EXPECT_EQ(IniDisplayValue("UdpPort", "16161"), "16161");
    EXPECT_EQ(IniDisplayValue("Modules", "rmonc,agentinfo"), "rmonc,agentinfo");
    // The last key, in lower case, shows that the match ignores case.
    for (const char* key : {"ReadCommunity", "WriteCommunity", "HeartbeatCommunity", "ConsolePassword",
                            "SharedSecret", "ApiKey", "readcommunity"})
        EXPECT_EQ(IniDisplayValue(key, "s3cret"), kMaskedValue) << key;
    // An empty secret is masked as well, so the view does not reveal that none is set.
    EXPECT_EQ(IniDisplayValue("ReadCommunity", ""), kMaskedValue);
    // Having "Community" somewhere in the key is not enough to mask it; this key lists source
    // addresses and stays readable.
    EXPECT_EQ(IniDisplayValue("CommunitySources", "127.0.0.0/8,10.0.0.0/8"), "127.0.0.0/8,10.0.0.0/8");
    const std::string m = kMaskedValue;
    struct Case {
        const char* value;
        // Here the secret is the second word of the value, so only that word is replaced, while
        // the address, the version and the original spaces and tabs remain. A value with no second
        // word, even one ending in a blank, is shown as it is.
        std::string shown;
    } dests[] = {
        {"127.0.0.1:162 s3cret v2c", "127.0.0.1:162 " + m + " v2c"},
        {"127.0.0.1:162 s3cret", "127.0.0.1:162 " + m},
        {"  10.0.0.1:1162\ts3cret\tv1", "  10.0.0.1:1162\t" + m + "\tv1"},
        {"127.0.0.1:162", "127.0.0.1:162"},
        {"127.0.0.1:162 ", "127.0.0.1:162 "},
        {"", ""},
    };
    for (const Case& c : dests)
        EXPECT_EQ(IniDisplayValue("TrapDestination", c.value), c.shown) << c.value;
}

TEST(IniTable, NameIndexRoundTrip)
{
    // The index is the name's length followed by one sub-identifier for each character: 7, then 85
    // for 'U', 100 for 'd' and so on.
    std::vector<uint32_t> ids = IniNameToIndex("UdpPort");
    EXPECT_EQ(ids, (std::vector<uint32_t>{7, 85, 100, 112, 80, 111, 114, 116}));
    std::string name;
    ASSERT_TRUE(IniIndexToName(ids.data(), (int)ids.size(), &name));
    EXPECT_EQ(name, "UdpPort");

    // bytes above 127 are sub-identifiers 128..255, never sign-extended
    ids = IniNameToIndex("K\xe9y");
    EXPECT_EQ(ids, (std::vector<uint32_t>{3, 'K', 0xE9, 'y'}));

    // An empty result means that the name has no index, which holds for an empty name and for one
    // of 200 characters.
    EXPECT_TRUE(IniNameToIndex("").empty());
    EXPECT_TRUE(IniNameToIndex(std::string(200, 'x').c_str()).empty());

    // In turn: no length, a length without characters, too few characters, too many, a zero
    // character, and two values that do not fit a byte. The last, 4294967168, is 0xFFFFFF80, which
    // is what byte 0x80 turns into when sign-extended to 32 bits.
    const std::vector<std::vector<uint32_t>> bad = {
        {}, {1}, {2, 65}, {1, 65, 66}, {1, 0}, {1, 256}, {1, 4294967168u},
    };
    for (const auto& b : bad)
        EXPECT_FALSE(IniIndexToName(b.data(), (int)b.size(), nullptr)) << b.size();
}

TEST(UniqueId, HexPairs)
{
    std::vector<unsigned char> out;
    ASSERT_TRUE(ParseUniqueId("01 ab ff", &out));
    EXPECT_EQ(out, (std::vector<unsigned char>{0x01, 0xAB, 0xFF}));
    // A single digit is a whole byte, so "a" gives 0x0A, and tabs or repeated blanks separate as
    // one blank does.
    ASSERT_TRUE(ParseUniqueId("  a\tB 0 ", &out));
    EXPECT_EQ(out, (std::vector<unsigned char>{0x0A, 0x0B, 0x00}));

    for (const char* bad : {"zz", "01ab", "01 abc", "0x1", "01 g1", "", "   ", "-1", "01,02"}) {
        // The 9 is a marker: a refused text must leave the caller's vector untouched, even when
        // its first pair was good, as in "01 g1".
        std::vector<unsigned char> keep = {9};
        EXPECT_FALSE(ParseUniqueId(bad, &keep)) << bad;
        EXPECT_EQ(keep, std::vector<unsigned char>{9}) << bad;
    }
    const unsigned char bytes[] = {0x01, 0xAB, 0xFF};
    EXPECT_EQ(UniqueIdText(bytes, 3), "01 ab ff");
    EXPECT_EQ(UniqueIdText(bytes, 0), "");
}

TEST(ConsoleArgument, NarrowedWithinLimit)
{
    std::string s;
    ASSERT_TRUE(NarrowArgument(L"abc", 255, &s));
    EXPECT_EQ(s, "abc");
    // One wide character can become several bytes: U+00E9 comes out as the two UTF-8 bytes C3 A9.
    ASSERT_TRUE(NarrowArgument(L"\u00e9", 255, &s));
    EXPECT_EQ(s, "\xc3\xa9");
    // The limit is inclusive, so 255 characters pass and 256 are refused.
    EXPECT_TRUE(NarrowArgument(std::wstring(255, L'x').c_str(), 255, &s));
    EXPECT_FALSE(NarrowArgument(std::wstring(256, L'x').c_str(), 255, &s));
}

// ---- clock -----------------------------------------------------------------------------

struct Recorded {
    int calls = 0;
    struct timeval tv {};
    // Tells whether the last call passed a zone; tz is meaningful only when this is true.
    bool hadZone = false;
    struct timezone tz {};
    // What the setter returns. Setting it to -1 plays a clock call that fails.
    int answer = 0;
};
Recorded g_rec;

// Copies what the pointers refer to, since the tests look at the values after the call has
// returned. With a null tv the time of an earlier call stays in the record.
int RecordingSetter(const struct timeval* tv, const struct timezone* tz)
{
    ++g_rec.calls;
    if (tv)
        g_rec.tv = *tv;
    g_rec.hadZone = tz != nullptr;
    if (tz)
        g_rec.tz = *tz;
    return g_rec.answer;
}

class ClockTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The record is global, so without this reset the call count and the answer of one test
        // would carry over into the next.
        g_rec = Recorded{};
        SetClockSetter(RecordingSetter);
    }
    void TearDown() override { SetClockSetter(nullptr); }
};

TEST_F(ClockTest, RefusedValuesNeverReachTheClock)
{
    // The first two octets are the year, high byte first: 0x07 0x6C is 7 * 256 + 108 = 1900, and
    // 0x07 0xE9 is 2025. Then come month, day, hour, minute, second and tenths, optionally
    // followed by the direction, hours and minutes of the UTC offset. Only lengths of 8 and 11 are
    // used for complete values, so 7 octets fail.
    const std::vector<std::vector<unsigned char>> bad = {
        {0x07, 0x6C, 2, 29, 12, 0, 0, 0},         // 1900-02-29: 1900 is no leap year
        {0x07, 0xE9, 13, 1, 0, 0, 0, 0},          // month 13
        {0x07, 0xE9, 4, 31, 0, 0, 0, 0},          // April 31
        {0x07, 0xE9, 1, 1, 24, 0, 0, 0},          // hour 24
        {0x07, 0xE9, 1, 1, 0, 60, 0, 0},
        {0x07, 0xE9, 1, 1, 0, 0, 60, 0},
        {0x07, 0xE9, 1, 1, 0, 0, 0, 10},
        {0x07, 0xE9, 1, 1, 0, 0, 0, 0, '*', 0, 0}, // direction
        {0x07, 0xE9, 1, 1, 0, 0, 0, 0, '+', 14, 0},
        {0x07, 0xE9, 1, 1, 0, 0, 0, 0, '+', 0, 60},
        {0x07, 0xE9, 1, 1, 0, 0, 0},              // 7 octets
        {},
    };
    for (const auto& b : bad) {
        ClockTarget t;
        EXPECT_EQ(CheckDateTime(b.data(), (unsigned)b.size(), &t), KX_ERR_WRONGVALUE) << b.size();
    }
    // The counterpart to the 1900 case: 2000 is divisible by 400 and so has a February 29.
    const unsigned char leap2000[] = {0x07, 0xD0, 2, 29, 0, 0, 0, 0};
    ClockTarget t;
    EXPECT_EQ(CheckDateTime(leap2000, sizeof leap2000, &t), 0);
    // Checking only fills the target, so even the accepted value has not touched the clock; that
    // is left to SetHostClock.
    EXPECT_EQ(g_rec.calls, 0);
}

TEST_F(ClockTest, ValueWithOffsetSetsThatInstantAndZone)
{
    // 2030-06-15 12:30:45 at UTC+02:00 is 10:30:45 UTC
    const unsigned char v[] = {0x07, 0xEE, 6, 15, 12, 30, 45, 5, '+', 2, 0};
    ClockTarget t;
    ASSERT_EQ(CheckDateTime(v, sizeof v, &t), 0);
    ClockUndo undo;
    ASSERT_EQ(SetHostClock(t, &undo), 0);
    ASSERT_EQ(g_rec.calls, 1);
    struct tm expect {};
    // tm_year counts from 1900 and tm_mon from 0, so 130 and 5 mean June 2030.
    expect.tm_year = 130;
    expect.tm_mon = 5;
    expect.tm_mday = 15;
    expect.tm_hour = 10;
    expect.tm_min = 30;
    expect.tm_sec = 45;
    // timegm reads the fields as UTC, which keeps the expected value independent of the zone of
    // the test host.
    EXPECT_EQ(g_rec.tv.tv_sec, timegm(&expect));
    // The value carries 5 tenths of a second, but the clock is set to the whole second.
    EXPECT_EQ(g_rec.tv.tv_usec, 0);
    ASSERT_TRUE(g_rec.hadZone);
    // tz_minuteswest is positive to the west of Greenwich, so two hours east become -120.
    EXPECT_EQ(g_rec.tz.tz_minuteswest, -120);

    // Undo moves the clock back by what the commit moved it (the recorder
    // moved nothing, so that lands as far before now) and restores the zone.
    struct timeval now {};
    gettimeofday(&now, nullptr);
    // With now at 1000 and a target of 1600, movedBy is 600. The recorder leaves the real clock at
    // 1000, so the undo asks for 400. The tolerance of 2 seconds covers the time that passes
    // between the separate clock readings.
    const long long movedBy = (long long)timegm(&expect) - (long long)now.tv_sec;
    ASSERT_TRUE(undo.valid);
    EXPECT_LE(std::llabs(undo.movedBy - movedBy), 2);
    UndoHostClock(&undo);
    ASSERT_EQ(g_rec.calls, 2);
    EXPECT_LE(std::llabs((long long)g_rec.tv.tv_sec - ((long long)now.tv_sec - movedBy)), 2);
    EXPECT_TRUE(g_rec.hadZone);
    // The undo is a relative step, so repeating it would shift the clock by the same amount again.
    UndoHostClock(&undo);
    EXPECT_EQ(g_rec.calls, 2) << "a second undo does nothing";
}

TEST_F(ClockTest, WestOffsetAndFailingClockCall)
{
    const unsigned char v[] = {0x07, 0xEE, 1, 1, 0, 0, 0, 0, '-', 5, 30};
    ClockTarget t;
    ASSERT_EQ(CheckDateTime(v, sizeof v, &t), 0);
    // -05:30 lies west, so it counts as positive: 5 * 60 + 30 = 330.
    EXPECT_EQ(t.minutesWest, 330);
    g_rec.answer = -1;
    ClockUndo undo;
    EXPECT_EQ(SetHostClock(t, &undo), KX_ERR_GENERR);
    // The clock did not move, so there must be nothing for a later undo to take back.
    EXPECT_FALSE(undo.valid);
}

TEST_F(ClockTest, LocalValueWithoutOffsetLeavesZone)
{
    const unsigned char v[] = {0x07, 0xEE, 3, 1, 8, 0, 0, 0};
    ClockTarget t;
    ASSERT_EQ(CheckDateTime(v, sizeof v, &t), 0);
    EXPECT_FALSE(t.hasZone);
    // The undo record is optional; a caller that will not take the change back passes null.
    ASSERT_EQ(SetHostClock(t, nullptr), 0);
    EXPECT_FALSE(g_rec.hadZone);
    struct tm local {};
    time_t when = g_rec.tv.tv_sec;
    // The instant depends on the host's zone, so it is turned back into local fields rather than
    // compared with a fixed number. The test then holds in whichever zone it runs.
    localtime_r(&when, &local);
    EXPECT_EQ(local.tm_year, 130);
    EXPECT_EQ(local.tm_mon, 2);
    EXPECT_EQ(local.tm_mday, 1);
    EXPECT_EQ(local.tm_hour, 8);
}

} // namespace
