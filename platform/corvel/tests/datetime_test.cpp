// DateAndTime values: from calendar time, from fields, and their octets.

#include "kx/kx.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

namespace {

// Checks date-and-time values through their octet form: a test builds a KX_DATETIME_T from a
// calendar time or from separate fields, and Octets turns it into bytes to compare with literals.
// The form has 8 octets without a zone and 11 with one. The zone comes from TZ, which is shared by
// the whole process, so tests that change it through UseZone set UTC0 again at their end.
std::vector<unsigned char> Octets(const KX_DATETIME_T& dt)
{
    KX_OCTETSTRING_T os;
    KXOctetStringInit(&os);
    EXPECT_TRUE(KXDateTimeToOctetString(&dt, &os));
    std::vector<unsigned char> out(os.data, os.data + os.len);
    KXOctetStringFree(&os);
    return out;
}

void UseZone(const char* tz)
{
    setenv("TZ", tz, 1);
    // setenv changes only the environment; tzset makes the C library take the new zone from it.
    tzset();
}

TEST(DateTime, FromCTimeCarriesTheLocalOffset)
{
    // POSIX offsets count west of UTC, so "<-04>4" is UTC-4 and 17:30:15 becomes 13:30:15. The
    // year is high octet first: 0x07c8 is 1992.
    struct Case {
        const char* tz;
        std::vector<unsigned char> octets;
    } cases[] = {
        // 1992-05-26 17:30:15 UTC, RFC 2579's example instant
        {"UTC0", {0x07, 0xc8, 5, 26, 17, 30, 15, 0, '+', 0, 0}},
        {"<-04>4", {0x07, 0xc8, 5, 26, 13, 30, 15, 0, '-', 4, 0}},
        {"<+0530>-5:30", {0x07, 0xc8, 5, 26, 23, 0, 15, 0, '+', 5, 30}},
    };
    for (const auto& c : cases) {
        UseZone(c.tz);
        KX_DATETIME_T dt;
        KXDateTimeFromCTime(&dt, 706901415);
        EXPECT_EQ(c.octets, Octets(dt)) << c.tz;
    }
    UseZone("UTC0");
}

TEST(DateTime, SetChecksFieldsAndAllowsTheZeroDate)
{
    KX_DATETIME_T dt;
    // Second 60 is accepted as a leap second, while 61 is refused below.
    ASSERT_TRUE(KXDateTimeSet(&dt, 2013, 5, 17, 23, 59, 60, 9, 0));
    EXPECT_EQ((std::vector<unsigned char>{0x07, 0xdd, 5, 17, 23, 59, 60, 9}), Octets(dt));

    ASSERT_TRUE(KXDateTimeSet(&dt, 0, 0, 0, 0, 0, 0, 0, 0));
    EXPECT_EQ(std::vector<unsigned char>(8, 0), Octets(dt));

    struct Bad {
        int y, mo, d, h, mi, s, ds;
    } bad[] = {
        {2013, 0, 1, 0, 0, 0, 0},  {2013, 13, 1, 0, 0, 0, 0}, {2013, 1, 0, 0, 0, 0, 0},
        {2013, 1, 32, 0, 0, 0, 0}, {2013, 1, 1, 24, 0, 0, 0}, {2013, 1, 1, 0, 60, 0, 0},
        {2013, 1, 1, 0, 0, 61, 0}, {2013, 1, 1, 0, 0, 0, 10}, {70000, 1, 1, 0, 0, 0, 0},
        {-1, 1, 1, 0, 0, 0, 0},
    };
    for (const auto& b : bad) {
        // Starts from a valid non-zero date, so the zeros checked below must come from the failed
        // call.
        KXDateTimeSet(&dt, 2000, 1, 1, 1, 1, 1, 1, 0);
        EXPECT_FALSE(KXDateTimeSet(&dt, b.y, b.mo, b.d, b.h, b.mi, b.s, b.ds, 0)) << b.y << "-" << b.mo;
        EXPECT_EQ(std::vector<unsigned char>(8, 0), Octets(dt)) << "left half-set";
    }
}

TEST(DateTime, SetWithLocalFlagAddsTheZoneOffset)
{
    UseZone("<-03>3");
    KX_DATETIME_T dt;
    ASSERT_TRUE(KXDateTimeSet(&dt, 2020, 2, 29, 12, 0, 0, 0, 1));
    EXPECT_EQ((std::vector<unsigned char>{0x07, 0xe4, 2, 29, 12, 0, 0, 0, '-', 3, 0}), Octets(dt));
    UseZone("UTC0");
}

TEST(DateTime, OctetsReplaceTheOldValue)
{
    KX_OCTETSTRING_T os;
    KXOctetStringInit(&os);
    KXOctetStringSet(&os, "a much longer previous value");
    KX_DATETIME_T dt;
    KXDateTimeSet(&dt, 1999, 12, 31, 0, 0, 0, 0, 0);
    ASSERT_TRUE(KXDateTimeToOctetString(&dt, &os));
    EXPECT_EQ(8u, os.len);
    KXOctetStringFree(&os);
}

}  // namespace
