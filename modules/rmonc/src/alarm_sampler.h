// AlarmSampler: the sampling state of one alarm row and the threshold rules
// that turn samples into rising and falling events. Kept free of the core so
// the rules can be driven sample by sample.
//
// Deliberate differences from RFC 2819: a delta is the magnitude of the
// change (a drop reads as a rise of the same size); with delta sampling the
// startup alarm is not consulted and the first delta is tested against both
// thresholds, the falling one first.
#ifndef RMONC_ALARM_SAMPLER_H
#define RMONC_ALARM_SAMPLER_H

#include <cstdint>

namespace rmonc {

enum AlarmSampleType { SAMPLE_ABSOLUTE = 1, SAMPLE_DELTA = 2 };
enum AlarmStartup { STARTUP_RISING = 1, STARTUP_FALLING = 2, STARTUP_BOTH = 3 };
enum AlarmEventKind { ALARM_RISING = 1, ALARM_FALLING = 2 };

struct AlarmParams {
    int sampleType = SAMPLE_ABSOLUTE;
    int startupAlarm = STARTUP_RISING;
    int32_t risingThreshold = 0;
    int32_t fallingThreshold = 0;
    int32_t risingEventIndex = 0;
    int32_t fallingEventIndex = 0;
};

// The events one sample raised, in the order they are to be generated.
struct AlarmEvents {
    int count = 0;
    int kind[2] = {0, 0};
    void Add(int k)
    {
        if (count < 2)
            kind[count++] = k;
    }
};

class AlarmSampler {
public:
    // Forgets every sample: the next one is a first sample again.
    void Reset();
    // Takes one sample (the fetched value's 32 bits read as signed) and
    // answers the events it raises.
    AlarmEvents Sample(int32_t v, const AlarmParams& p);

    int32_t Value() const { return m_value; }
    bool Sampled() const { return m_sampled; }
    bool Rising() const { return m_rising; }
    bool Falling() const { return m_falling; }

    // The magnitude of (now - before) taken in 32-bit wrap-around arithmetic,
    // saturated at INT32_MAX (the magnitude of -2^31 does not fit).
    static int32_t DeltaMagnitude(int32_t before, int32_t now);

private:
    AlarmEvents First(int32_t v, const AlarmParams& p);
    void Hysteresis(const AlarmParams& p, AlarmEvents& out);

    int32_t m_value = 0;
    int32_t m_previous = 0;
    bool m_rising = false;
    bool m_falling = false;
    bool m_unchanged = false;
    bool m_sampled = false;
};

// Sampling period in ticks for an interval in seconds: computed in 64 bits and
// clamped to what a tick timer can hold (at least 1).
uint32_t AlarmPeriodTicks(int64_t intervalSeconds);

}  // namespace rmonc

#endif
