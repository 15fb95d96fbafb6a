/*
 * Checks a date value that is read from 8 or 11 octets, compared, and written back as octets. The
 * helpers build octet strings, with or without a zone, feed them to Set and read the result
 * through ToString or the getters. A refused Set has to leave the value as it was, so the tests
 * compare against a copy taken before the call. The SetNow tests depend on the process-wide TZ
 * variable, which a scope object changes and puts back, so they must not overlap with other code
 * that reads local time.
 */
#include "tessarc/snmp_datetime.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

using tessarc::CSnmpDateTime;

namespace {

// The buffer has 11 octets whatever the format, filled with 0xEE, so an octet that ToString leaves
// alone can be recognised. After FORMAT_8, indexes 8 to 10 still hold the filler.
std::vector<unsigned char> octets(CSnmpDateTime::EFormat f, const CSnmpDateTime& v)
{
    std::vector<unsigned char> out(11, 0xEE);
    v.ToString(out.data(), f);
    return out;
}

// The year takes two octets, high one first: 2013 is 0x07DD and becomes 7, 221. Nothing is checked
// here, so impossible values such as month 13 reach Set unchanged.
std::vector<unsigned char> date(unsigned year, unsigned month, unsigned day, unsigned h = 0,
                                unsigned m = 0, unsigned s = 0, unsigned ds = 0)
{
    return {static_cast<unsigned char>(year >> 8), static_cast<unsigned char>(year & 0xFF),
            static_cast<unsigned char>(month), static_cast<unsigned char>(day),
            static_cast<unsigned char>(h), static_cast<unsigned char>(m),
            static_cast<unsigned char>(s), static_cast<unsigned char>(ds)};
}

// Works on its own copy of d, so the caller's 8 octets stay usable; the three added octets bring
// the length to 11.
std::vector<unsigned char> withZone(std::vector<unsigned char> d, char dir, unsigned h, unsigned m)
{
    d.push_back(static_cast<unsigned char>(dir));
    d.push_back(static_cast<unsigned char>(h));
    d.push_back(static_cast<unsigned char>(m));
    return d;
}

class ScopedTz {
public:
    explicit ScopedTz(const char* tz)
    {
        const char* old = getenv("TZ");
        m_had = old != nullptr;
        // The text is copied because setenv may invalidate the pointer that getenv returned.
        if (old)
            m_old = old;
        setenv("TZ", tz, 1);
        // tzset makes the C library read TZ again; localtime_r is not required to do that itself.
        tzset();
    }
    ~ScopedTz()
    {
        // An unset TZ and an empty one mean different things, so the flag decides between
        // restoring and removing the variable.
        if (m_had)
            setenv("TZ", m_old.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    bool m_had = false;
    std::string m_old;
};

} // namespace

TEST(CSnmpDateTime, NewValue)
{
    CSnmpDateTime v;
    // The zone part of a fresh value is written as '+', 0, 0 although HasUtcOffset is false, so
    // the octets alone do not tell whether an offset was ever set.
    EXPECT_EQ(octets(CSnmpDateTime::FORMAT_11, v),
              (std::vector<unsigned char>{0, 0, 0, 0, 0, 0, 0, 0, '+', 0, 0}));
    EXPECT_FALSE(v.HasUtcOffset());
    EXPECT_EQ(v, CSnmpDateTime::ZERO);
    EXPECT_EQ(octets(CSnmpDateTime::FORMAT_8, v)[8], 0xEE);  // 8 octets only
}

TEST(CSnmpDateTime, SetChecksEveryField)
{
    // Pairs such as 1900 and 2000 cover the century rule for leap years: 1900 has no 29 February,
    // 2000 has one. The last three rows are refused for their length, since only 8 and 11 octets
    // are accepted.
    struct Case {
        std::vector<unsigned char> in;
        bool ok;
    } cases[] = {
        {date(2012, 2, 29), true},
        {date(2013, 2, 29), false},
        {date(1900, 2, 29), false},
        {date(2000, 2, 29), true},
        {date(2013, 4, 31), false},
        {date(2013, 12, 31, 23, 59, 59, 9), true},
        {date(2013, 0, 1), false},
        {date(2013, 13, 1), false},
        {date(2013, 1, 0), false},
        {date(2013, 1, 1, 24), false},
        {date(2013, 1, 1, 0, 60), false},
        {date(2013, 1, 1, 0, 0, 60), false},
        {date(2013, 1, 1, 0, 0, 0, 10), false},
        {withZone(date(2013, 5, 17), '+', 5, 30), true},
        {withZone(date(2013, 5, 17), '-', 11, 0), true},
        // RFC 2579 allows 13 hours from UTC (zones east of the date line).
        {withZone(date(2013, 5, 17), '+', 12, 45), true},
        {withZone(date(2013, 5, 17), '+', 13, 0), true},
        {withZone(date(2013, 5, 17), '+', 14, 0), false},
        {withZone(date(2013, 5, 17), '+', 1, 60), false},
        {withZone(date(2013, 5, 17), ' ', 1, 0), false},
        {withZone(date(2013, 2, 30), '+', 1, 0), false},
        {std::vector<unsigned char>(7, 1), false},
        {std::vector<unsigned char>(9, 1), false},
        {std::vector<unsigned char>(12, 1), false},
    };
    for (const Case& c : cases) {
        CSnmpDateTime v;
        // A known valid date comes first, so a refused Set that wrote some fields before finding
        // the bad one shows up in the comparison with before.
        ASSERT_TRUE(v.Set(date(1999, 1, 2).data(), 8));
        CSnmpDateTime before = v;
        EXPECT_EQ(v.Set(c.in.data(), static_cast<unsigned>(c.in.size())), c.ok)
            << "case with " << c.in.size() << " octets, month " << int(c.in.size() > 2 ? c.in[2] : 0);
        if (c.ok) {
            std::vector<unsigned char> back(c.in.size());
            v.ToString(back.data(), c.in.size() == 11 ? CSnmpDateTime::FORMAT_11 : CSnmpDateTime::FORMAT_8);
            EXPECT_EQ(back, c.in);
        } else {
            EXPECT_EQ(octets(CSnmpDateTime::FORMAT_11, v), octets(CSnmpDateTime::FORMAT_11, before));
            EXPECT_EQ(v.HasUtcOffset(), before.HasUtcOffset());
        }
    }
    CSnmpDateTime v;
    EXPECT_FALSE(v.Set(nullptr, 8));
}

TEST(CSnmpDateTime, ZoneFlagAndOffsetKeptByShortForm)
{
    CSnmpDateTime v;
    auto d = date(2013, 5, 17, 10, 20, 30, 4);
    ASSERT_TRUE(v.Set(d.data(), 8));
    EXPECT_FALSE(v.HasUtcOffset());
    auto z = withZone(date(2013, 5, 17), '-', 3, 30);
    ASSERT_TRUE(v.Set(z.data(), 11));
    EXPECT_TRUE(v.HasUtcOffset());
    // An 8-octet Set replaces date and time but keeps the earlier zone: the value is now
    // 10:20:30.4 with the offset -3:30 from z.
    ASSERT_TRUE(v.Set(d.data(), 8));
    EXPECT_TRUE(v.HasUtcOffset());
    EXPECT_EQ(v.GetDirection(), '-');
    EXPECT_EQ(v.GetHoursFromUTC(), 3u);
    EXPECT_EQ(v.GetMinutesFromUTC(), 30u);
    EXPECT_EQ(v.GetYear(), 2013u);
    EXPECT_EQ(v.GetMonth(), 5u);
    EXPECT_EQ(v.GetDay(), 17u);
    EXPECT_EQ(v.GetHour(), 10u);
    EXPECT_EQ(v.GetMinutes(), 20u);
    EXPECT_EQ(v.GetSeconds(), 30u);
    EXPECT_EQ(v.GetDeciSeconds(), 4u);
    auto out = octets(CSnmpDateTime::FORMAT_8, v);
    EXPECT_EQ(out[0], 0x07);
    EXPECT_EQ(out[1], 0xDD);
}

TEST(CSnmpDateTime, Comparisons)
{
    CSnmpDateTime a, b, c;
    auto za = withZone(date(2013, 5, 17, 10), '+', 2, 0);
    auto zb = withZone(date(2013, 5, 17, 10), '-', 7, 0);
    auto dc = date(2013, 5, 17, 10, 0, 0, 1);
    ASSERT_TRUE(a.Set(za.data(), 11));
    ASSERT_TRUE(b.Set(zb.data(), 11));
    ASSERT_TRUE(c.Set(dc.data(), 8));
    // The comparison ignores the zone: 10:00 at +2:00 and 10:00 at -7:00 are nine hours apart as
    // instants, yet they are equal here and neither is less. One decisecond more is enough to make
    // c greater.
    EXPECT_TRUE(a == b);
    EXPECT_FALSE(a < b);
    EXPECT_FALSE(b < a);
    EXPECT_TRUE(a < c);
    EXPECT_TRUE(c > a);
    EXPECT_TRUE(CSnmpDateTime::ZERO < a);
}

// SetNow takes the offset that applies now, daylight saving included, and
// its result is always a value Set accepts.
TEST(CSnmpDateTime, SetNowInSeveralZones)
{
    // POSIX TZ strings count hours west of Greenwich as positive, so "IST-5:30" is ahead of UTC
    // and gives '+', while "NST+3:30" gives '-'. An offset of zero is expected with '-'.
    struct Case {
        const char* tz;
        char dir;
        unsigned hours, minutes;
    } cases[] = {
        {"UTC0", '-', 0, 0},
        {"IST-5:30", '+', 5, 30},
        {"NST+3:30", '-', 3, 30},
        // Daylight saving all year: standard +1, in effect +2.
        {"XST-1XDT,J1/0,J365/25", '+', 2, 0},
        {"TOT-13", '+', 13, 0},
    };
    for (const Case& c : cases) {
        ScopedTz tz(c.tz);
        time_t before = time(nullptr);
        CSnmpDateTime v;
        v.SetNow();
        time_t after = time(nullptr);
        EXPECT_TRUE(v.HasUtcOffset()) << c.tz;
        EXPECT_EQ(v.GetDirection(), c.dir) << c.tz;
        EXPECT_EQ(v.GetHoursFromUTC(), c.hours) << c.tz;
        EXPECT_EQ(v.GetMinutesFromUTC(), c.minutes) << c.tz;
        EXPECT_EQ(v.GetDeciSeconds(), 0u);
        // The minute may change while SetNow runs, so the value may match the clock read before or
        // after it. Seconds are not compared.
        bool matches = false;
        for (time_t t : {before, after}) {
            tm local;
            localtime_r(&t, &local);
            matches |= v.GetYear() == unsigned(local.tm_year + 1900) &&
                       v.GetMonth() == unsigned(local.tm_mon + 1) && v.GetDay() == unsigned(local.tm_mday) &&
                       v.GetHour() == unsigned(local.tm_hour) && v.GetMinutes() == unsigned(local.tm_min);
        }
        EXPECT_TRUE(matches) << c.tz;
        unsigned char out[11];
        v.ToString(out, CSnmpDateTime::FORMAT_11);
        CSnmpDateTime back;
        EXPECT_TRUE(back.Set(out, 11)) << c.tz;
    }
}

// UTC+14 cannot be written as a DateAndTime; the same instant is given in
// UTC so the value stays valid and correct.
TEST(CSnmpDateTime, SetNowBeyondThirteenHoursUsesUtc)
{
    ScopedTz tz("LINT-14");
    time_t before = time(nullptr);
    CSnmpDateTime v;
    v.SetNow();
    EXPECT_EQ(v.GetHoursFromUTC(), 0u);
    EXPECT_EQ(v.GetMinutesFromUTC(), 0u);
    tm utc;
    gmtime_r(&before, &utc);
    // The zone is 14 hours ahead, so from 10:00 UTC on its local day is already the next one; a
    // value that kept local time under a zero offset would then fail here.
    EXPECT_EQ(v.GetDay(), unsigned(utc.tm_mday));
    unsigned char out[11];
    v.ToString(out, CSnmpDateTime::FORMAT_11);
    CSnmpDateTime back;
    EXPECT_TRUE(back.Set(out, 11));
}
