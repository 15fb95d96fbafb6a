// The six alarm modes of the generic alarm table. A mode object belongs to
// one data row (one sampled instance); it turns each sample into the
// computed value and decides which events the sample raises.
#ifndef GENALARM_MODES_H
#define GENALARM_MODES_H

#include "bigint.h"

#include <cstdint>

namespace genAlarm {

enum { MODE_HYSTERESIS = 1, MODE_RISING_CONTINUOUS, MODE_SINGLE_EDGE, MODE_FALLING_CONTINUOUS, MODE_MATCH, MODE_PUSH };
enum { EVENT_RISING = 1, EVENT_FALLING = 2, EVENT_MATCH = 3, EVENT_PUSH = 4 };

// The control row's settings a mode reads.
struct AlarmSettings {
    int interval = 1800;       // seconds
    int sampleType = 1;        // 1 absolute, 2 delta
    int startup = 1;           // 1 rising, 2 falling, 3 both, 4 none
    int32_t rising = 0, falling = 0;
    int32_t risingDuration = 0, fallingDuration = 0;
    int32_t matchValue = 0, matchDuration = 0;
};

// What a mode acts on: its data row.
class IAlarmTarget {
public:
    virtual ~IAlarmTarget() = default;
    virtual const AlarmSettings& Settings() const = 0;
    virtual void SetValue(const BigInt& v) = 0;
    virtual void GenerateEvent(int kind) = 0;
};

class CGenAlarmMode {
public:
    explicit CGenAlarmMode(IAlarmTarget* target) : m_target(target) {}
    virtual ~CGenAlarmMode() = default;
    CGenAlarmMode(const CGenAlarmMode&) = delete;
    CGenAlarmMode& operator=(const CGenAlarmMode&) = delete;

    virtual void InitState();
    // true when the sample generated an event
    virtual bool ProcessSample(const BigInt& sample);
    virtual bool ExceedFallingDuration() const;
    virtual bool ExceedRisingDuration() const;

    // A mode object for the mode number (hysteresis for unknown numbers),
    // already initialised.
    static CGenAlarmMode* Create(int mode, IAlarmTarget* target);

protected:
    // Computes v from the raw sample (absolute or delta) and publishes it;
    // false for the first delta sample, which only primes the difference.
    bool Compute(const BigInt& sample);
    virtual bool Judge() = 0;
    void AddRising();
    void AddFalling();
    void Generate(int kind);
    const AlarmSettings& S() const { return m_target->Settings(); }

    IAlarmTarget* m_target;
    int64_t m_risingAcc = 0;
    int64_t m_fallingAcc = 0;   // also the match accumulator
    bool m_first = true;
    BigInt m_previous;
    BigInt m_v;
};

class CGenAlarmHysteresis : public CGenAlarmMode {
public:
    using CGenAlarmMode::CGenAlarmMode;
    void InitState() override;
    bool ProcessSample(const BigInt& sample) override;

protected:
    bool Judge() override;

private:
    enum { STARTUP, AFTER_RISING, AFTER_FALLING } m_state = STARTUP;
    BigInt m_last;
};

class CGenAlarmRisingContinuous : public CGenAlarmMode {
public:
    using CGenAlarmMode::CGenAlarmMode;
    void InitState() override;

protected:
    bool Judge() override;

private:
    bool m_fallingDone = true;
};

class CGenAlarmFallingContinuous : public CGenAlarmMode {
public:
    using CGenAlarmMode::CGenAlarmMode;
    void InitState() override;

protected:
    bool Judge() override;

private:
    bool m_risingDone = true;
};

class CGenAlarmSingleEdge : public CGenAlarmMode {
public:
    using CGenAlarmMode::CGenAlarmMode;
    void InitState() override;
    bool ExceedFallingDuration() const override;
    bool ExceedRisingDuration() const override;

protected:
    bool Judge() override;

private:
    enum { NEUTRAL, AFTER_RISING, AFTER_FALLING } m_state = NEUTRAL;
    bool m_noRiseYet = true;
};

class CGenAlarmMatch : public CGenAlarmMode {
public:
    using CGenAlarmMode::CGenAlarmMode;

protected:
    bool Judge() override;
};

class CGenAlarmPush : public CGenAlarmMode {
public:
    using CGenAlarmMode::CGenAlarmMode;
    bool ProcessSample(const BigInt& sample) override;

protected:
    bool Judge() override;
};

}  // namespace genAlarm

#endif
