/*
 * Turns an SNMP date-and-time value into a target instant, moves the host clock there and can take
 * the move back. CheckDateTime fills a ClockTarget without touching the clock, SetHostClock
 * applies it and records the shift in a ClockUndo, and UndoHostClock consumes that record. Both
 * clock changes go through g_setter, so a substitute setter receives them too.
 */
#include <tessarc/host_clock.h>

#include <kx/kx.h>
#include <tessarc/snmp_datetime.h>

namespace tessarc {

namespace {

int RealSetter(const struct timeval* tv, const struct timezone* tz)
{
    return settimeofday(tv, tz);
}

ClockSetFn g_setter = RealSetter;

}  // namespace

void SetClockSetter(ClockSetFn fn)
{
    g_setter = fn ? fn : RealSetter;
}

int CheckDateTime(const unsigned char* octets, unsigned length, ClockTarget* target)
{
    tessarc::CSnmpDateTime dt;
    if (!octets || !dt.Set(octets, length))
        return KX_ERR_WRONGVALUE;
    struct tm tm {};
    tm.tm_year = (int)dt.GetYear() - 1900;
    tm.tm_mon = (int)dt.GetMonth() - 1;
    tm.tm_mday = (int)dt.GetDay();
    tm.tm_hour = (int)dt.GetHour();
    tm.tm_min = (int)dt.GetMinutes();
    tm.tm_sec = (int)dt.GetSeconds();
    ClockTarget t;
    if (dt.HasUtcOffset()) {
        // The value says which zone its fields are in: the instant follows
        // from them and that offset, whatever the host's own zone is.
        time_t utc = timegm(&tm);
        if (utc == (time_t)-1)
            return KX_ERR_GENERR;
        // Signed minutes east of UTC. 12:00 at +2:30 gives east = 150, so the instant is 12:00
        // minus 9000 s, or 09:30 UTC, and minutesWest is -150.
        int east = (int)(dt.GetHoursFromUTC() * 60 + dt.GetMinutesFromUTC());
        if (dt.GetDirection() == '-')
            east = -east;
        t.when = utc - (time_t)east * 60;
        t.hasZone = true;
        t.minutesWest = -east;
    } else {
        // -1 makes mktime work out whether daylight saving applies at that local time.
        tm.tm_isdst = -1;
        t.when = mktime(&tm);
        if (t.when == (time_t)-1)
            return KX_ERR_GENERR;
    }
    if (target)
        *target = t;
    return 0;
}

int SetHostClock(const ClockTarget& target, ClockUndo* undo)
{
    struct timeval before {};
    struct timezone oldZone {};
    gettimeofday(&before, &oldZone);
    struct timeval tv {};
    tv.tv_sec = target.when;
    tv.tv_usec = 0;
    struct timezone tz {};
    tz.tz_minuteswest = target.minutesWest;
    tz.tz_dsttime = 0;
    if (g_setter(&tv, target.hasZone ? &tz : nullptr) != 0)
        return KX_ERR_GENERR;
    if (undo) {
        undo->valid = true;
        undo->movedBy = (int64_t)target.when - (int64_t)before.tv_sec;
        undo->zoneChanged = target.hasZone;
        undo->oldZone = oldZone;
    }
    return 0;
}

void UndoHostClock(ClockUndo* undo)
{
    if (!undo || !undo->valid)
        return;
    struct timeval now {};
    gettimeofday(&now, nullptr);
    // Subtracts the shift rather than restoring the old time, so time that has passed since is
    // kept: set from 1000 to 5000 and undone at 5010, the clock goes to 1010.
    now.tv_sec -= (time_t)undo->movedBy;
    g_setter(&now, undo->zoneChanged ? &undo->oldZone : nullptr);
    undo->valid = false;
}

} // namespace tessarc
