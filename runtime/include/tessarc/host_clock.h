// Setting the host's clock from an SNMP DateAndTime value. The call that
// moves the clock is a seam, so tests put a recorder in its place and never
// move the machine's real clock.
#ifndef TESSARC_HOST_CLOCK_H
#define TESSARC_HOST_CLOCK_H

#include <sys/time.h>

#include <cstdint>
#include <ctime>

namespace tessarc {

using ClockSetFn = int (*)(const struct timeval* tv, const struct timezone* tz);
// null puts settimeofday back
void SetClockSetter(ClockSetFn fn);

struct ClockTarget {
    time_t when = 0;              // the instant the value names
    bool hasZone = false;         // the value carried an offset from UTC
    int minutesWest = 0;          // that offset, minutes west of UTC
};

// 0 when the octets name a time the clock can be set to; wrongValue (10)
// for a value that is no valid DateAndTime, genErr (5) when it cannot be
// converted.
int CheckDateTime(const unsigned char* octets, unsigned length, ClockTarget* target);

// What undo needs to put the clock back: how far it was moved, and the
// kernel's time zone before.
struct ClockUndo {
    bool valid = false;
    int64_t movedBy = 0;          // seconds
    bool zoneChanged = false;
    struct timezone oldZone {};
};

// Sets the clock (and the kernel's zone when the value has one); 0, or
// genErr (5) when the clock call fails (the caller logs it).
int SetHostClock(const ClockTarget& target, ClockUndo* undo);
// Moves the clock back by what SetHostClock moved it, keeping the time
// that passed since.
void UndoHostClock(ClockUndo* undo);

} // namespace tessarc

#endif
