/*
 * Converts between the SNMP DateAndTime octet layout and separate calendar fields, and fills those
 * fields from the system clock. Set checks octets before storing them, SetNow takes local time
 * with its UTC offset, and ToString writes the fields back in the order Set reads them. The offset
 * is held as a direction flag plus hours and minutes, with no signed value. Comparisons look at
 * the date and time fields and leave the offset out.
 */
#include "tessarc/snmp_datetime.h"

#include <ctime>
#include <tuple>

namespace tessarc {

// Initialised at compile time, so static initialisers elsewhere can use it whatever their order.
constinit const CSnmpDateTime CSnmpDateTime::ZERO;

namespace {

// The month must be 1 to 12, which Set checks first, because it indexes the table. By the century
// rule February has 28 days in 1900 but 29 in 2000.
unsigned daysInMonth(unsigned year, unsigned month)
{
    static const unsigned days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
    return month == 2 && leap ? 29 : days[month - 1];
}

} // namespace

bool CSnmpDateTime::Set(const unsigned char* octets, unsigned length)
{
    if (!octets || (length != 8 && length != 11))
        return false;
    // The year is big-endian: octets 07 E8 give 7 * 256 + 232 = 2024.
    const unsigned year = (unsigned(octets[0]) << 8) | octets[1];
    const unsigned month = octets[2];
    if (month < 1 || month > 12)
        return false;
    if (octets[3] < 1 || octets[3] > daysInMonth(year, month))
        return false;
    if (octets[4] > 23 || octets[5] > 59 || octets[6] > 59 || octets[7] > 9)
        return false;
    if (length == 11) {
        if (octets[8] != '+' && octets[8] != '-')
            return false;
        if (octets[9] > MAX_UTC_HOURS || octets[10] > 59)
            return false;
    }
    // Nothing is stored until every check has passed, so rejected input leaves the object as it
    // was.
    m_year = static_cast<uint16_t>(year);
    m_month = octets[2];
    m_day = octets[3];
    m_hour = octets[4];
    m_minutes = octets[5];
    m_seconds = octets[6];
    m_deciSeconds = octets[7];
    if (length == 11) {
        m_direction = octets[8] == '+' ? 1 : 0;
        m_hoursFromUtc = octets[9];
        m_minutesFromUtc = octets[10];
        m_zone = 1;
    }
    return true;
}

void CSnmpDateTime::SetNow()
{
    m_deciSeconds = 0;
    m_zone = 1;
    const time_t now = time(nullptr);
    tm local;
    if (now <= 0 || !localtime_r(&now, &local))
        return;
    // The offset comes from the same conversion as the fields, so it is
    // right during daylight saving too.
    long offset = local.tm_gmtoff;
    // Hours and minutes are split from the absolute value, with the sign kept apart. An offset of
    // -12600 seconds gives 3 hours, 30 minutes and direction 0.
    long magnitude = offset < 0 ? -offset : offset;
    if (magnitude / 3600 > static_cast<long>(MAX_UTC_HOURS)) {
        // DateAndTime cannot carry this zone; give the same instant in UTC.
        if (!gmtime_r(&now, &local))
            return;
        offset = 0;
        magnitude = 0;
    }
    m_year = static_cast<uint16_t>(local.tm_year + 1900);
    m_month = static_cast<uint8_t>(local.tm_mon + 1);
    m_day = static_cast<uint8_t>(local.tm_mday);
    m_hour = static_cast<uint8_t>(local.tm_hour);
    m_minutes = static_cast<uint8_t>(local.tm_min);
    // A leap second (60) is not a valid DateAndTime.
    m_seconds = static_cast<uint8_t>(local.tm_sec > 59 ? 59 : local.tm_sec);
    m_direction = offset > 0 ? 1 : 0;
    m_hoursFromUtc = static_cast<uint8_t>(magnitude / 3600);
    m_minutesFromUtc = static_cast<uint8_t>((magnitude % 3600) / 60);
}

// Writes raw octets without a terminator. The buffer needs 11 bytes for FORMAT_11 and 8 otherwise.
void CSnmpDateTime::ToString(unsigned char* out, EFormat format) const
{
    if (!out)
        return;
    out[0] = static_cast<unsigned char>(m_year >> 8);
    out[1] = static_cast<unsigned char>(m_year & 0xFF);
    out[2] = m_month;
    out[3] = m_day;
    out[4] = m_hour;
    out[5] = m_minutes;
    out[6] = m_seconds;
    out[7] = m_deciSeconds;
    if (format == FORMAT_11) {
        out[8] = m_direction ? '+' : '-';
        out[9] = m_hoursFromUtc;
        out[10] = m_minutesFromUtc;
    }
}

bool CSnmpDateTime::operator==(const CSnmpDateTime& o) const
{
    return std::tie(m_year, m_month, m_day, m_hour, m_minutes, m_seconds, m_deciSeconds) ==
           std::tie(o.m_year, o.m_month, o.m_day, o.m_hour, o.m_minutes, o.m_seconds, o.m_deciSeconds);
}

// Compares the same fields as equality, most significant first, so two values are equal exactly
// when neither is less.
bool CSnmpDateTime::operator<(const CSnmpDateTime& o) const
{
    return std::tie(m_year, m_month, m_day, m_hour, m_minutes, m_seconds, m_deciSeconds) <
           std::tie(o.m_year, o.m_month, o.m_day, o.m_hour, o.m_minutes, o.m_seconds, o.m_deciSeconds);
}

} // namespace tessarc
