// RFC 2579 DateAndTime: year (2 octets, network order), month, day, hour,
// minutes, seconds, deci-seconds, and optionally the direction, hours and
// minutes from UTC.

#include "kx/kx.h"

#include <cstring>
#include <ctime>

namespace {

void Zero(KX_DATETIME_T* dt)
{
    memset(dt, 0, sizeof *dt);
}

void SetOffset(KX_DATETIME_T* dt, long gmtoff)
{
    long a = gmtoff < 0 ? -gmtoff : gmtoff;
    // RFC 2579 stops at 13 hours, but +14:00 is a real zone: kept. Anything
    // larger is not a zone offset, so it stays unknown.
    if (a / 3600 > 14) {
        dt->utcDirection = 0;
        return;
    }
    dt->utcDirection = gmtoff < 0 ? '-' : '+';
    dt->utcHours = static_cast<uint8_t>(a / 3600);
    dt->utcMinutes = static_cast<uint8_t>((a % 3600) / 60);
}

}  // namespace

extern "C" {

void KXDateTimeFromCTime(KX_DATETIME_T* dt, time_t t)
{
    if (dt == nullptr) {
        return;
    }
    Zero(dt);
    struct tm tm;
    if (localtime_r(&t, &tm) == nullptr) {
        return;
    }
    long year = static_cast<long>(tm.tm_year) + 1900;
    if (year < 0 || year > 65535) {
        return;  // not representable: the all-zero "unknown" value
    }
    dt->year = static_cast<uint16_t>(year);
    dt->month = static_cast<uint8_t>(tm.tm_mon + 1);
    dt->day = static_cast<uint8_t>(tm.tm_mday);
    dt->hour = static_cast<uint8_t>(tm.tm_hour);
    dt->minute = static_cast<uint8_t>(tm.tm_min);
    dt->second = static_cast<uint8_t>(tm.tm_sec);
    SetOffset(dt, tm.tm_gmtoff);
}

int KXDateTimeSet(KX_DATETIME_T* dt, int year, int month, int day, int hour, int minute,
                  int second, int decisecond, int flags)
{
    if (dt == nullptr) {
        return 0;
    }
    Zero(dt);
    if (year == 0 && month == 0 && day == 0 && hour == 0 && minute == 0 && second == 0 &&
        decisecond == 0) {
        return 1;  // the conventional "no date" value
    }
    if (year < 0 || year > 65535 || month < 1 || month > 12 || day < 1 || day > 31 ||
        hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 60 ||
        decisecond < 0 || decisecond > 9) {
        return 0;  // left all-zero rather than half-set
    }
    dt->year = static_cast<uint16_t>(year);
    dt->month = static_cast<uint8_t>(month);
    dt->day = static_cast<uint8_t>(day);
    dt->hour = static_cast<uint8_t>(hour);
    dt->minute = static_cast<uint8_t>(minute);
    dt->second = static_cast<uint8_t>(second);
    dt->decisecond = static_cast<uint8_t>(decisecond);
    if (flags & 1) {
        // The fields are local time: add the local offset valid at that time.
        struct tm tm {};
        tm.tm_year = year - 1900;
        tm.tm_mon = month - 1;
        tm.tm_mday = day;
        tm.tm_hour = hour;
        tm.tm_min = minute;
        tm.tm_sec = second > 59 ? 59 : second;
        tm.tm_isdst = -1;
        if (mktime(&tm) != static_cast<time_t>(-1)) {
            SetOffset(dt, tm.tm_gmtoff);
        }
    }
    return 1;
}

int KXDateTimeToOctetString(const KX_DATETIME_T* dt, KX_OCTETSTRING_T* os)
{
    if (dt == nullptr || os == nullptr) {
        return 0;
    }
    unsigned char b[11];
    b[0] = static_cast<unsigned char>(dt->year >> 8);
    b[1] = static_cast<unsigned char>(dt->year & 0xff);
    b[2] = dt->month;
    b[3] = dt->day;
    b[4] = dt->hour;
    b[5] = dt->minute;
    b[6] = dt->second;
    b[7] = dt->decisecond;
    int n = 8;
    if (dt->utcDirection == '+' || dt->utcDirection == '-') {
        b[8] = static_cast<unsigned char>(dt->utcDirection);
        b[9] = dt->utcHours;
        b[10] = dt->utcMinutes;
        n = 11;
    }
    return KXOctetStringSetN(os, b, n);
}

}  // extern "C"
