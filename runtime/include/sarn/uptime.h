// sarn::IUpTime: an uptime clock in hundredths of a second; sarn::AsciiTime:
// the text form of a broken-down time.
#ifndef SARN_UPTIME_H
#define SARN_UPTIME_H

#include <ctime>
#include <string>

namespace sarn {

class IUpTime {
public:
    // Hundredths of a second since the last Reset, wrapping at 2^32.
    virtual unsigned Ticks() const = 0;
    virtual void Reset() = 0;
    virtual ~IUpTime() = default;

    // A new clock started now, owned by the caller; null when the clock
    // cannot be read.
    static IUpTime* Create();
};

// Counts on CLOCK_MONOTONIC: setting the system's date (which a manager
// may do by SNMP) must not make uptimes jump.
class CGtodUpTime : public IUpTime {
public:
    CGtodUpTime() = default;
    unsigned Ticks() const override;
    void Reset() override;
    bool Init();
    // Hundredths of a second on the monotonic clock.
    bool GetTime(long& hundredths) const;

private:
    long long m_base = 0;
};

// asctime_r's text without its newline; false, out unchanged, when the
// time cannot be formatted.
bool AsciiTime(tm& time, std::string& out);

} // namespace sarn

#endif
