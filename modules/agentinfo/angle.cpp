/*
 * Converts a signed angle between its binary octets, its fixed-width text and five stored fields.
 * Both setters end in the octet setter, which finishes its range checks before it stores anything,
 * so a refused value leaves the old angle whole. The text setter only reads digits and packs them,
 * and the two output functions print the fields without checking them again.
 */
#include "angle.h"

#include <cstdio>
#include <cstring>

namespace teagentmib {

bool CDecimalAngle::Set(const unsigned char* octets, size_t length)
{
    if (!octets || (length != 4 && length != 5))
        return false;
    if (octets[0] != '+' && octets[0] != '-')
        return false;
    const int degrees = octets[1], minutes = octets[2], seconds = octets[3];
    const int hundredths = length == 5 ? octets[4] : 0;
    if (degrees > MaxDegrees() || minutes > 59 || seconds > 59 || hundredths > 99)
        return false;
    // At the largest degree value only the exact limit passes: latitude 90 0 0 0 is stored, 90 0 0
    // 1 is refused.
    if (degrees == MaxDegrees() && (minutes || seconds || hundredths))
        return false;
    m_sign = octets[0] == '+' ? 1 : 0;
    m_degrees = (unsigned char)degrees;
    m_minutes = (unsigned char)minutes;
    m_seconds = (unsigned char)seconds;
    m_hundredths = (unsigned char)hundredths;
    return true;
}

namespace {

// n decimal digits at text, nothing else
bool Digits(const char* text, int n, int* out)
{
    int v = 0;
    for (int i = 0; i < n; ++i) {
        if (text[i] < '0' || text[i] > '9')
            return false;
        v = v * 10 + (text[i] - '0');
    }
    *out = v;
    return true;
}

}  // namespace

bool CDecimalAngle::Set(const char* text)
{
    if (!text)
        return false;
    const size_t len = strlen(text);
    if (len != 8 && len != 11)
        return false;
    int degrees, minutes, seconds, hundredths = 0;
    // The length test above makes these fixed offsets valid: "+0481230" gives 48 degrees, 12
    // minutes and 30 seconds.
    if ((text[0] != '+' && text[0] != '-') || !Digits(text + 1, 3, &degrees) || !Digits(text + 4, 2, &minutes) ||
        !Digits(text + 6, 2, &seconds))
        return false;
    if (len == 11 && (text[8] != '.' || !Digits(text + 9, 2, &hundredths)))
        return false;
    // Values above 255 would wrap in the octet form: refuse them here.
    if (degrees > 255)
        return false;
    unsigned char octets[5] = {(unsigned char)text[0], (unsigned char)degrees, (unsigned char)minutes,
                               (unsigned char)seconds, (unsigned char)hundredths};
    // An 8-character text goes on as four octets, so its hundredths become 0 and do not keep their
    // earlier value.
    return Set(octets, len == 11 ? 5 : 4);
}

void CDecimalAngle::ToString(unsigned char* out) const
{
    out[0] = m_sign ? '+' : '-';
    out[1] = m_degrees;
    out[2] = m_minutes;
    out[3] = m_seconds;
    out[4] = m_hundredths;
}

std::string CDecimalAngle::ToDisplayString() const
{
    char buf[32];
    snprintf(buf, sizeof buf, "%c%03d%02d%02d.%02d", m_sign ? '+' : '-', m_degrees, m_minutes, m_seconds,
             m_hundredths);
    return buf;
}

} // namespace teagentmib
