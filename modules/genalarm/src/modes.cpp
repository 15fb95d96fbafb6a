/*
 * Decides, sample by sample, when a monitored instance raises an event, by one of six rules chosen
 * in Create. ProcessSample has Compute turn the sample into the judged value m_v, which is
 * published to the target, and then Judge compares it with the settings; push skips Compute. A
 * rule that fires goes through Generate, which clears the time gathered and calls the target. The
 * accumulators add one interval per sample, so durations are measured in samples taken and not by
 * a clock. Settings are read afresh through the target each time.
 */
#include "modes.h"

namespace genAlarm {

// ---- base -------------------------------------------------------------------------

CGenAlarmMode* CGenAlarmMode::Create(int mode, IAlarmTarget* target)
{
    CGenAlarmMode* m;
    switch (mode) {
    case MODE_RISING_CONTINUOUS: m = new CGenAlarmRisingContinuous(target); break;
    case MODE_SINGLE_EDGE: m = new CGenAlarmSingleEdge(target); break;
    case MODE_FALLING_CONTINUOUS: m = new CGenAlarmFallingContinuous(target); break;
    case MODE_MATCH: m = new CGenAlarmMatch(target); break;
    case MODE_PUSH: m = new CGenAlarmPush(target); break;
    // A mode number not listed falls back to hysteresis.
    default: m = new CGenAlarmHysteresis(target); break;
    }
    // Run on the finished object, so that the rule's own state is set along with the base's. The
    // caller owns the result.
    m->InitState();
    return m;
}

// Also used when an instance disappears: the target's value goes back to 0 and the time gathered
// so far is lost.
void CGenAlarmMode::InitState()
{
    m_risingAcc = 0;
    m_fallingAcc = 0;
    m_v = 0;
    m_target->SetValue(m_v);
}

// Sample type 2 judges the absolute change: 100 followed by 70 gives 30. The first sample has
// nothing to be compared with, so it is only remembered, 0 is published and false keeps it from
// being judged.
bool CGenAlarmMode::Compute(const BigInt& sample)
{
    if (S().sampleType == 2) {
        if (m_first) {
            m_previous = sample;
            m_first = false;
            m_target->SetValue(BigInt());
            return false;
        }
        m_v = abs(sample - m_previous);
        m_previous = sample;
    } else {
        m_v = sample;
    }
    m_target->SetValue(m_v);
    return true;
}

bool CGenAlarmMode::ProcessSample(const BigInt& sample)
{
    if (!Compute(sample))
        return false;
    return Judge();
}

void CGenAlarmMode::AddRising()
{
    if (S().risingDuration > 0)
        m_risingAcc += S().interval;
}

void CGenAlarmMode::AddFalling()
{
    if (S().fallingDuration > 0)
        m_fallingAcc += S().interval;
}

// A duration of 0 or less fires at once. With interval 10 and duration 30 the third sample in a
// row fires, as the sum reaches 30.
bool CGenAlarmMode::ExceedRisingDuration() const
{
    return S().risingDuration <= 0 || m_risingAcc >= S().risingDuration;
}

bool CGenAlarmMode::ExceedFallingDuration() const
{
    return S().fallingDuration <= 0 || m_fallingAcc >= S().fallingDuration;
}

// The accumulator is cleared before the target is called. Match and push gather their time in
// m_fallingAcc, which is why every kind but rising clears that one.
void CGenAlarmMode::Generate(int kind)
{
    if (kind == EVENT_RISING)
        m_risingAcc = 0;
    else
        m_fallingAcc = 0;
    m_target->GenerateEvent(kind);
}

// ---- hysteresis -----------------------------------------------------------------------

void CGenAlarmHysteresis::InitState()
{
    CGenAlarmMode::InitState();
    m_state = STARTUP;
    m_last = 0;
}

// Updates m_last only after Judge, which needs it to be the sample before this one.
bool CGenAlarmHysteresis::ProcessSample(const BigInt& sample)
{
    if (!Compute(sample))
        return false;
    const bool fired = Judge();
    // "last" follows every sample, also one that ended early with an event
    m_last = m_v;
    return fired;
}

// Rising and falling events alternate. With thresholds 100 and 50, startup 3 and no durations, the
// samples 120, 70, 40, 110 give rising, nothing, falling, rising. Startup 1 lets only a rising
// event come first, 2 only a falling one, 3 either.
bool CGenAlarmHysteresis::Judge()
{
    const BigInt R(S().rising), F(S().falling);
    const int startup = S().startup;
    if (m_v >= R &&
        ((m_state == STARTUP && (startup == 1 || startup == 3)) ||
         (m_state == AFTER_FALLING && (S().risingDuration != 0 || m_v != m_last || m_last < R)))) {
        AddRising();
        m_fallingAcc = 0;
        if (ExceedRisingDuration()) {
            Generate(EVENT_RISING);
            m_state = AFTER_RISING;
            m_risingAcc = 0;
            return true;
        }
    }
    // With no duration, a value that merely repeats does not fire at the threshold: if both
    // thresholds are 100, a steady 100 gives one rising event and no falling one after it.
    if (m_v <= F &&
        ((m_state == STARTUP && (startup == 2 || startup == 3)) ||
         (m_state == AFTER_RISING && (S().fallingDuration != 0 || m_v != m_last || m_last < F)))) {
        AddFalling();
        m_risingAcc = 0;
        if (ExceedFallingDuration()) {
            Generate(EVENT_FALLING);
            m_state = AFTER_FALLING;
            m_fallingAcc = 0;
            return true;
        }
    }
    // Between the thresholds both sums start over, so a duration must be met without a break.
    if (m_v < R && m_v > F) {
        m_risingAcc = 0;
        m_fallingAcc = 0;
    }
    return false;
}

// ---- rising continuous ---------------------------------------------------------------

void CGenAlarmRisingContinuous::InitState()
{
    CGenAlarmMode::InitState();
    // Starts as done, so an instance that is low from the beginning raises no falling event.
    m_fallingDone = true;
}

// Rising repeats while the value stays high: on every sample without a duration, or on the third,
// sixth and ninth with interval 10 and duration 30. Falling fires once per stay at or below its
// threshold.
bool CGenAlarmRisingContinuous::Judge()
{
    const BigInt R(S().rising), F(S().falling);
    bool fired = false;
    if (m_v >= R) {
        m_fallingAcc = 0;
        AddRising();
        if (ExceedRisingDuration()) {
            Generate(EVENT_RISING);
            fired = true;
        }
        m_fallingDone = false;
    } else if (m_v <= F) {
        m_risingAcc = 0;
        AddFalling();
        if (!m_fallingDone && ExceedFallingDuration()) {
            Generate(EVENT_FALLING);
            m_fallingDone = true;
            fired = true;
        }
    } else {
        m_risingAcc = 0;
        m_fallingAcc = 0;
        m_fallingDone = false;
    }
    return fired;
}

// ---- falling continuous ---------------------------------------------------------------

void CGenAlarmFallingContinuous::InitState()
{
    CGenAlarmMode::InitState();
    m_risingDone = true;
}

// The mirror image: falling repeats while the value stays low, rising fires once per stay at or
// above its threshold.
bool CGenAlarmFallingContinuous::Judge()
{
    const BigInt R(S().rising), F(S().falling);
    bool fired = false;
    if (m_v <= F) {
        m_risingAcc = 0;
        AddFalling();
        if (ExceedFallingDuration()) {
            Generate(EVENT_FALLING);
            fired = true;
        }
        m_risingDone = false;
    } else if (m_v >= R) {
        m_fallingAcc = 0;
        AddRising();
        if (!m_risingDone && ExceedRisingDuration()) {
            Generate(EVENT_RISING);
            m_risingDone = true;
            fired = true;
        }
    } else {
        m_risingAcc = 0;
        m_fallingAcc = 0;
        m_risingDone = false;
    }
    return fired;
}

// ---- single edge ------------------------------------------------------------------------

void CGenAlarmSingleEdge::InitState()
{
    CGenAlarmMode::InitState();
    m_state = NEUTRAL;
    // Holds back falling events until a first rising event has been raised.
    m_noRiseYet = true;
}

// single edge fires only once the accumulator is past the duration
bool CGenAlarmSingleEdge::ExceedRisingDuration() const
{
    // Strictly greater, unlike the base: with interval 10 and duration 30 the fourth sample fires,
    // not the third.
    return S().risingDuration <= 0 || m_risingAcc > S().risingDuration;
}

bool CGenAlarmSingleEdge::ExceedFallingDuration() const
{
    return S().fallingDuration <= 0 || m_fallingAcc > S().fallingDuration;
}

bool CGenAlarmSingleEdge::Judge()
{
    const BigInt R(S().rising), F(S().falling);
    if (m_v >= R) {
        m_fallingAcc = 0;
        if (m_state != AFTER_RISING) {
            AddRising();
            if (ExceedRisingDuration()) {
                Generate(EVENT_RISING);
                m_state = AFTER_RISING;
                m_noRiseYet = false;
                return true;
            }
        }
    } else if (m_v <= F) {
        m_risingAcc = 0;
        if (!m_noRiseYet && (m_state == NEUTRAL || m_state == AFTER_RISING)) {
            AddFalling();
            if (ExceedFallingDuration()) {
                Generate(EVENT_FALLING);
                m_state = AFTER_FALLING;
                return true;
            }
        }
    } else {
        // Passing between the thresholds arms both edges again, so 120, 70, 120 against 100 and 50
        // gives two rising events with no falling one between; hysteresis would give one.
        m_state = NEUTRAL;
        m_risingAcc = 0;
        m_fallingAcc = 0;
    }
    return false;
}

// ---- match and push ---------------------------------------------------------------------

namespace {

bool MatchReached(int32_t duration, int64_t acc)
{
    return duration <= 0 || acc >= duration;
}

}  // namespace

bool CGenAlarmMatch::Judge()
{
    if (m_v != BigInt(S().matchValue))
        return false;
    if (S().matchDuration > 0)
        m_fallingAcc += S().interval;
    if (!MatchReached(S().matchDuration, m_fallingAcc))
        return false;
    Generate(EVENT_MATCH);
    return true;
}

bool CGenAlarmPush::ProcessSample(const BigInt& sample)
{
    // push publishes the raw sample whatever the sample type
    m_v = sample;
    m_target->SetValue(m_v);
    return Judge();
}

// Looks at no threshold, only at the time gathered: without a duration every sample fires, with
// interval 10 and duration 60 every sixth.
bool CGenAlarmPush::Judge()
{
    if (S().matchDuration > 0)
        m_fallingAcc += S().interval;
    if (!MatchReached(S().matchDuration, m_fallingAcc))
        return false;
    Generate(EVENT_PUSH);
    return true;
}

}  // namespace genAlarm
