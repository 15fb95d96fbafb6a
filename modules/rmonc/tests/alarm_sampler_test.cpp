/*
 * Tests the alarm sampler's threshold logic by feeding it samples directly, with no agent or
 * timer. A table of sequences runs through a helper that turns the events of each sample into
 * text. The other tests cover the current value and reset, the delta arithmetic on wrapping
 * counters, and the conversion of an interval to ticks. A sampler carries state from one sample to
 * the next, so the order of the samples is part of each expectation.
 */
#include "alarm_sampler.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

using namespace rmonc;

namespace {

// The events of each sample as text: "" none, "R" rising, "F" falling, "FR" both.
std::vector<std::string> Drive(AlarmSampler& s, const AlarmParams& p, const std::vector<int32_t>& samples)
{
    std::vector<std::string> out;
    for (int32_t v : samples) {
        AlarmEvents e = s.Sample(v, p);
        std::string t;
        for (int i = 0; i < e.count; ++i)
            t += e.kind[i] == ALARM_RISING ? "R" : "F";
        // Silent samples add an empty string, which keeps the result aligned with the samples one
        // to one.
        out.push_back(t);
    }
    return out;
}

// Both event indexes default to nonzero, because index 0 silences later rising events; the one
// case about that passes 0 itself.
AlarmParams Params(int type, int startup, int32_t rise, int32_t fall, int32_t riseEvent = 1, int32_t fallEvent = 2)
{
    AlarmParams p;
    p.sampleType = type;
    p.startupAlarm = startup;
    p.risingThreshold = rise;
    p.fallingThreshold = fall;
    p.risingEventIndex = riseEvent;
    p.fallingEventIndex = fallEvent;
    return p;
}

struct Case {
    const char* name;
    AlarmParams params;
    std::vector<int32_t> samples;
    std::vector<std::string> events;
};

}  // namespace

TEST(AlarmSampler, ThresholdSequences)
{
    // In the first case 12 rises at startup, 8 lies between the thresholds, and 11 and 12 stay
    // silent because no fall came since. Then 5 falls, which re-arms the rise at 10. Reaching a
    // threshold exactly counts as crossing it.
    const std::vector<Case> cases = {
        {"absolute with hysteresis, startup rising", Params(SAMPLE_ABSOLUTE, STARTUP_RISING, 10, 5),
         {12, 8, 11, 12, 5, 9, 10}, {"R", "", "", "", "F", "", "R"}},
        {"startup falling: the first rise is silent", Params(SAMPLE_ABSOLUTE, STARTUP_FALLING, 10, 5),
         {12, 15, 11, 5, 10}, {"", "", "", "F", "R"}},
        {"startup both, first sample low", Params(SAMPLE_ABSOLUTE, STARTUP_BOTH, 10, 5), {3, 4, 10, 6, 5},
         {"F", "", "R", "", "F"}},
        {"startup rising does not raise a low first sample", Params(SAMPLE_ABSOLUTE, STARTUP_RISING, 10, 5),
         {3, 10}, {"", "R"}},
        {"first sample between thresholds, then rise", Params(SAMPLE_ABSOLUTE, STARTUP_BOTH, 10, 5), {7, 10, 11},
         {"", "R", ""}},
        {"an unchanged sample raises nothing", Params(SAMPLE_ABSOLUTE, STARTUP_RISING, 10, 5), {12, 12, 5, 5},
         {"R", "", "F", ""}},
        {"fall >= rise: both flags after the first sample", Params(SAMPLE_ABSOLUTE, STARTUP_RISING, 5, 10),
         {7, 4, 11, 3}, {"R", "", "R", "F"}},
        // The startup event is reported whatever its index (the row then pulses
        // nothing for index 0); later rising events need an index.
        {"rising event 0: the flags still move", Params(SAMPLE_ABSOLUTE, STARTUP_RISING, 10, 5, 0, 2),
         {12, 5, 12, 5}, {"R", "F", "", "F"}},
        {"delta: first sample raises nothing, second tests both", Params(SAMPLE_DELTA, STARTUP_RISING, 100, 10),
         {1000, 1005}, {"", "F"}},
        {"delta: a drop reads as its magnitude", Params(SAMPLE_DELTA, STARTUP_RISING, 100, 10),
         {1000, 1500, 1400, 1395}, {"", "R", "", "F"}},
    };
    for (const Case& c : cases) {
        // A fresh sampler for each case, as leftover flags or a previous sample would change the
        // first events.
        AlarmSampler s;
        EXPECT_EQ(Drive(s, c.params, c.samples), c.events) << c.name;
    }
}

TEST(AlarmSampler, ValueAndReset)
{
    AlarmParams p = Params(SAMPLE_DELTA, STARTUP_RISING, 100, 10);
    AlarmSampler s;
    s.Sample(1000, p);
    EXPECT_EQ(s.Value(), 0);   // the first delta is formed at the next sample
    s.Sample(1005, p);
    EXPECT_EQ(s.Value(), 5);
    EXPECT_TRUE(s.Falling());
    // The falling flag must go too: below, 5 is the new base and 6 gives a delta of 1, which could
    // not raise a second fall while the flag was still set.
    s.Reset();
    EXPECT_FALSE(s.Sampled());
    EXPECT_EQ(s.Value(), 0);
    EXPECT_FALSE(s.Falling());
    // after a reset the next sample is a first sample again: no event
    EXPECT_EQ(Drive(s, p, {5, 6}), (std::vector<std::string>{"", "F"}));

    // An absolute sample is its own value from the first one on, and keeps its sign.
    AlarmParams a = Params(SAMPLE_ABSOLUTE, STARTUP_RISING, 10, 5);
    AlarmSampler t;
    t.Sample(-7, a);
    EXPECT_EQ(t.Value(), -7);
}

TEST(AlarmSampler, DeltaMagnitudeWrapsAndSaturates)
{
    // Unsigned fields let the table spell out counter values above INT32_MAX; the casts below keep
    // their bits. 10 - 4294967290 is 16 modulo 2^32.
    struct {
        uint32_t before, now;
        int32_t magnitude;
    } cases[] = {
        {4294967290u, 10u, 16},                // a Counter32 that wrapped once
        {10u, 4294967290u, 16},                // the same drop reads as its size
        {0u, 0x80000000u, INT32_MAX},          // magnitude 2^31 saturates
        {0x80000000u, 0u, INT32_MAX},
        {0x7FFFFFFFu, 0x80000000u, 1},
        {5u, 5u, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(AlarmSampler::DeltaMagnitude((int32_t)c.before, (int32_t)c.now), c.magnitude)
            << c.before << " -> " << c.now;

    // The same wrap through Sample: 4294967290 is -6 as a signed value, and 10 is 16 above it.
    AlarmSampler s;
    AlarmParams p = Params(SAMPLE_DELTA, STARTUP_RISING, 100, 10);
    s.Sample((int32_t)4294967290u, p);
    s.Sample(10, p);
    EXPECT_EQ(s.Value(), 16);
}

TEST(AlarmSampler, PeriodIsClamped)
{
    // One second is 100 ticks. 21474836 seconds still fit as 2147483600, while one more would pass
    // INT32_MAX and is capped there. Zero and negative intervals give 1 tick, so the period is
    // never 0.
    EXPECT_EQ(AlarmPeriodTicks(1), 100u);
    EXPECT_EQ(AlarmPeriodTicks(1800), 180000u);
    EXPECT_EQ(AlarmPeriodTicks(0), 1u);
    EXPECT_EQ(AlarmPeriodTicks(-5), 1u);
    EXPECT_EQ(AlarmPeriodTicks(21474836), 2147483600u);
    EXPECT_EQ(AlarmPeriodTicks(21474837), (uint32_t)INT32_MAX);
    EXPECT_EQ(AlarmPeriodTicks(INT32_MAX), (uint32_t)INT32_MAX);
}
