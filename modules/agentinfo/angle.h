// teagentmib::CDecimalAngle: a geographical angle in degrees, minutes,
// seconds and hundredths of a second with a sign. Octet form (the MIB
// value): sign character '+' or '-', degrees, minutes, seconds, hundredths.
// Text form: "+DDDMMSS.hh".
//
// Latitude admits 0 to 90 degrees and longitude 0 to 180, on the SNMP path
// and on the console alike; at the largest degree value minutes, seconds
// and hundredths must be 0.
#ifndef AGENTINFO_ANGLE_H
#define AGENTINFO_ANGLE_H

#include <cstddef>
#include <string>

namespace teagentmib {

class CDecimalAngle {
public:
    enum EOrientation { LONGITUDE = 0, LATITUDE = 1 };

    explicit CDecimalAngle(EOrientation orientation = LONGITUDE) : m_orientation(orientation) {}

    // 4 or 5 octets; false leaves the angle unchanged.
    bool Set(const unsigned char* octets, size_t length);
    // "+DDDMMSS" or "+DDDMMSS.hh"; false leaves the angle unchanged.
    bool Set(const char* text);
    // 5 octets into out
    void ToString(unsigned char* out) const;
    std::string ToDisplayString() const;

    EOrientation GetOrientation() const { return m_orientation; }
    int MaxDegrees() const { return m_orientation == LATITUDE ? 90 : 180; }

private:
    EOrientation m_orientation;
    int m_sign = 1;                  // 1 '+', 0 '-'
    unsigned char m_degrees = 0;
    unsigned char m_minutes = 0;
    unsigned char m_seconds = 0;
    unsigned char m_hundredths = 0;
};

} // namespace teagentmib

#endif
