// tessarc::CSnmpDateTime: the SNMP DateAndTime value (RFC 2579): eight
// octets of local date and time, optionally three more of offset from UTC.
#ifndef TESSARC_SNMP_DATETIME_H
#define TESSARC_SNMP_DATETIME_H

#include <cstdint>

namespace tessarc {

class CSnmpDateTime {
public:
    // ToString's octet forms.
    enum EFormat { FORMAT_8 = 0, FORMAT_11 = 1 };
    // Largest hours-from-UTC value RFC 2579 allows.
    static constexpr unsigned MAX_UTC_HOURS = 13;

    // Every date field 0, direction '+', offsets 0, no offset present.
    constexpr CSnmpDateTime() = default;
    CSnmpDateTime(const CSnmpDateTime&) = default;
    CSnmpDateTime& operator=(const CSnmpDateTime&) = default;
    virtual ~CSnmpDateTime() = default;

    static const CSnmpDateTime ZERO;

    // Takes an 8- or 11-octet DateAndTime after checking every field (a
    // real day of that month, hours from UTC 0..13); false, with the value
    // unchanged, otherwise. The 8-octet form keeps the previous offset.
    bool Set(const unsigned char* octets, unsigned length);
    // The host's local time now, deci-seconds 0, with the zone's current
    // offset (daylight saving included). A zone beyond what the format can
    // carry (UTC+14) is given as UTC instead.
    void SetNow();
    // FORMAT_11 writes 11 octets, anything else 8. out needs that room.
    void ToString(unsigned char* out, EFormat format) const;

    unsigned GetYear() const { return m_year; }
    unsigned GetMonth() const { return m_month; }
    unsigned GetDay() const { return m_day; }
    unsigned GetHour() const { return m_hour; }
    unsigned GetMinutes() const { return m_minutes; }
    unsigned GetSeconds() const { return m_seconds; }
    unsigned GetDeciSeconds() const { return m_deciSeconds; }
    char GetDirection() const { return m_direction ? '+' : '-'; }
    unsigned GetHoursFromUTC() const { return m_hoursFromUtc; }
    unsigned GetMinutesFromUTC() const { return m_minutesFromUtc; }
    bool HasUtcOffset() const { return m_zone != 0; }

    // Compare the date and time fields only; offsets take no part.
    bool operator==(const CSnmpDateTime& o) const;
    bool operator!=(const CSnmpDateTime& o) const { return !(*this == o); }
    bool operator<(const CSnmpDateTime& o) const;
    bool operator>(const CSnmpDateTime& o) const { return o < *this; }

private:
    uint16_t m_year = 0;
    uint8_t m_month = 0;
    uint8_t m_day = 0;
    uint8_t m_hour = 0;
    uint8_t m_minutes = 0;
    uint8_t m_seconds = 0;
    uint8_t m_deciSeconds = 0;
    uint8_t m_direction = 1;     // 1 '+' (east of UTC), 0 '-'
    uint8_t m_hoursFromUtc = 0;
    uint8_t m_minutesFromUtc = 0;
    uint32_t m_zone = 0;         // 1 when the three offset fields are valid
};

} // namespace tessarc

#endif
