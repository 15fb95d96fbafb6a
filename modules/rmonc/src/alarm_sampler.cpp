/*
 * Turns the successive samples of one alarm into rising and falling events. Sample hands the first
 * value to First, which for absolute sampling applies the startup alarm, and every later one to
 * Hysteresis as a value or a delta. The two flags carry the side last reached from sample to
 * sample, so a repeat of one event needs the opposite threshold to be reached in between.
 */
#include "alarm_sampler.h"

#include <climits>

namespace rmonc {

void AlarmSampler::Reset()
{
    m_sampled = false;
    m_previous = 0;
    m_value = 0;
    m_rising = false;
    m_falling = false;
    m_unchanged = false;
}

int32_t AlarmSampler::DeltaMagnitude(int32_t before, int32_t now)
{
    // Unsigned arithmetic: a counter that wrapped once yields its increase,
    // and the magnitude of -2^31 is formed without signed overflow.
    uint32_t diff = (uint32_t)now - (uint32_t)before;
    // A set top bit means the value dropped: from 10 to 4 diff is 0xFFFFFFFA, and negating it
    // gives 6.
    uint32_t magnitude = (diff & 0x80000000u) ? 0u - diff : diff;
    return magnitude > (uint32_t)INT32_MAX ? INT32_MAX : (int32_t)magnitude;
}

AlarmEvents AlarmSampler::First(int32_t v, const AlarmParams& p)
{
    AlarmEvents out;
    m_sampled = true;
    m_previous = v;
    if (p.sampleType == SAMPLE_DELTA) {
        // the first delta is formed at the next sample
        m_rising = false;
        m_falling = false;
        return out;
    }
    m_value = v;
    m_rising = v >= p.risingThreshold;
    m_falling = v <= p.fallingThreshold;
    if (m_rising && (p.startupAlarm == STARTUP_RISING || p.startupAlarm == STARTUP_BOTH))
        out.Add(ALARM_RISING);
    if (m_falling && (p.startupAlarm == STARTUP_FALLING || p.startupAlarm == STARTUP_BOTH))
        out.Add(ALARM_FALLING);
    return out;
}

AlarmEvents AlarmSampler::Sample(int32_t v, const AlarmParams& p)
{
    if (!m_sampled)
        return First(v, p);
    if (p.sampleType == SAMPLE_DELTA) {
        m_value = DeltaMagnitude(m_previous, v);
        m_unchanged = false;
        m_previous = v;
    } else {
        // Compared before m_value is overwritten. Deltas never count as unchanged, since two equal
        // deltas are still two separate changes.
        m_unchanged = v == m_value;
        m_previous = m_value;
        m_value = v;
    }
    AlarmEvents out;
    Hysteresis(p, out);
    return out;
}

void AlarmSampler::Hysteresis(const AlarmParams& p, AlarmEvents& out)
{
    const int32_t rise = p.risingThreshold;
    const int32_t fall = p.fallingThreshold;
    if (m_rising && m_falling) {
        // both set after an absolute first sample with fall >= rise
        if (m_value < fall)
            m_rising = false;
        else if (m_value > rise)
            m_falling = false;
        return;
    }
    if (m_rising) {
        if (m_unchanged)
            return;
        if (m_value <= fall) {
            // The flags flip even when the event index is 0 and no event is raised.
            if (p.fallingEventIndex > 0)
                out.Add(ALARM_FALLING);
            m_falling = true;
            m_rising = false;
        }
        return;
    }
    if (m_falling) {
        if (m_unchanged)
            return;
        if (m_value >= rise) {
            if (p.risingEventIndex > 0)
                out.Add(ALARM_RISING);
            m_rising = true;
            m_falling = false;
        }
        return;
    }
    // Neither flag is set yet. Both tests run, so with rising 10 and falling 50 a value of 30
    // raises falling, then rising, and ends with m_rising set.
    if (m_value <= fall) {
        if (p.fallingEventIndex > 0)
            out.Add(ALARM_FALLING);
        m_falling = true;
        m_rising = false;
    }
    if (m_value >= rise) {
        if (p.risingEventIndex > 0)
            out.Add(ALARM_RISING);
        m_rising = true;
        m_falling = false;
    }
}

uint32_t AlarmPeriodTicks(int64_t intervalSeconds)
{
    // Tick times are compared by their signed 32-bit difference, so a period
    // stays below 2^31 ticks.
    constexpr int64_t kMaxTicks = INT32_MAX;
    if (intervalSeconds < 1)
        return 1;
    // Tested before multiplying: 21474836 seconds still gives 2147483600 ticks, one second more is
    // clamped.
    if (intervalSeconds > kMaxTicks / 100)
        return (uint32_t)kMaxTicks;
    return (uint32_t)(intervalSeconds * 100);
}

}  // namespace rmonc
