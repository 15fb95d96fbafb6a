// genalarm-module: generic alarms over any MIB object of the agent, or over
// every instance matching a pattern, under .1.3.6.1.4.1.1977.25:
//   1.1 control table (one row per alarm definition),
//   2.1 data table (one row per sampled instance),
//   3.1 extra trap bindings of each control row.
// Everything runs in the core's request and timer callbacks, one at a time,
// so the tables take no lock.
#ifndef GENALARM_GENALARM_H
#define GENALARM_GENALARM_H

#include "bigint.h"
#include "modes.h"
#include "pattern.h"

#include <melis/melis.h>

#include <cstdint>
#include <memory>
#include <string>

namespace genAlarm {

using var_t = melis::IMelisGroup::var_t;

// Extra bindings a row may ask for (column 20). A trap leaves in one UDP
// datagram, at most 65507 bytes over IPv4. The message header and the row's
// own ten bindings take up to 4096 bytes with texts of usual length, and
// the smallest extra binding, zeroDotZero without a value, takes 7. A row
// asking for more could never send its trap, yet every event would still
// collect them all.
constexpr int kMaxTrapMessage = 65507;
constexpr int kOwnBindingBytes = 4096;
constexpr int kMinBindingBytes = 7;
constexpr int kMaxExtraBindings = (kMaxTrapMessage - kOwnBindingBytes) / kMinBindingBytes;

class CGenAlarmControlRow : public melis::IMelisBasicControlRow {
public:
    CGenAlarmControlRow();
    ~CGenAlarmControlRow() override;

    void Get(int column, KX_ASNVALUE_T* value) const override;
    bool Assign(int column, const KX_ASNVALUE_T* value) override;
    bool Consistent(int column, const KX_ASNVALUE_T* value) const override;
    bool Commit(int column, const KX_ASNVALUE_T* value) override;
    bool Undo(int column, const KX_ASNVALUE_T* old) override;
    bool OnActivate() override;
    void OnDeactivate() override;
    bool IsReady() const override;
    bool IsBusy() const override { return m_busy; }

    static int TimerProc(uint32_t id, uint32_t now, void* user);

    const AlarmSettings& Settings() const { return m_s; }
    const CompiledPattern& Pattern() const { return m_pattern; }
    int Mode() const { return m_mode; }
    int BindingCount() const { return m_count; }
    int EventIndex(int kind) const;
    bool SamplingOn() const { return m_timer != 0; }
    bool IsActiveRow() const { return m_active; }

    // Where an interrupted wildcard walk goes on (empty: from the start), and
    // the once-per-activation log flags of the sampling pass.
    Ids resume;
    bool budgetLogged = false;
    bool longLogged = false;

private:
    bool StartTimer();
    void StopTimer();
    void ApplyDataControl();
    void SyncVarBinds();
    void RemoveDataRows();

    std::string m_owner = "default owner";
    std::string m_var;
    std::string m_varDescr = "genAlarm monitor";
    AlarmSettings m_s;
    int m_mode = MODE_HYSTERESIS;
    int m_riseEvent = 0, m_fallEvent = 0, m_matchEvent = 0;
    int m_riseSeverity = 2, m_fallSeverity = 2, m_matchSeverity = 2;
    std::string m_riseDescr = "genAlarm rising event";
    std::string m_fallDescr = "genAlarm falling event";
    std::string m_matchDescr = "genAlarm match/push event";
    int m_count = 0;
    int m_lastPass = 0;
    int m_dataControl = 1;

    CompiledPattern m_pattern;
    uint32_t m_timer = 0;
    bool m_busy = false;
    bool m_active = false;
};

class CGenAlarmControlTable : public melis::IMelisBasicControlTable {
public:
    CGenAlarmControlTable();
    ~CGenAlarmControlTable() override;
    melis::IMelisRow* CreateRow() override;
    CGenAlarmControlRow* Row(uint32_t index) const;
    static CGenAlarmControlTable* _instance;
};

class CGenAlarmDataRow : public melis::IMelisRow, public IAlarmTarget {
public:
    CGenAlarmDataRow(CGenAlarmControlRow* control, const uint32_t* x, int n);
    ~CGenAlarmDataRow() override;

    void Get(int column, KX_ASNVALUE_T* value) const override;
    const AlarmSettings& Settings() const override { return m_control->Settings(); }
    void SetValue(const BigInt& v) override { m_value = v; }
    void GenerateEvent(int kind) override;

    // The sample of a GET answer: true with *sample for numbers; an absent
    // instance resets the mode.
    bool Sample(const KX_ASNVALUE_T& value, BigInt* sample);
    CGenAlarmMode* ModeObject() const { return m_mode.get(); }
    const BigInt& Value() const { return m_value; }
    uint32_t EventCount() const { return m_events; }

private:
    CGenAlarmControlRow* m_control;
    Ids m_instance;
    BigInt m_value;
    uint32_t m_events = 0;
    uint32_t m_lastEvent = 0;
    std::unique_ptr<CGenAlarmMode> m_mode;
};

class CGenAlarmDataTable : public melis::IMelisTable {
public:
    // A pass stops after this many instances or milliseconds and goes on at
    // the next interval, so one alarm cannot hold the agent.
    static constexpr int PASS_STEP_BUDGET = 2000;
    static constexpr int PASS_TIME_BUDGET_MS = 100;

    CGenAlarmDataTable();
    ~CGenAlarmDataTable() override;
    // One sampling pass of control row c: the number of instances whose
    // sample raised an event.
    int OnAlarmInterval(uint32_t c, CGenAlarmControlRow* control);
    void RemoveRowsOf(uint32_t c);
    // At least count empty bindings for one event's trap, given back empty
    // and kept for the next: as many as the largest trap so far needed (at
    // most the row's own ten and kMaxExtraBindings). Null while taken or
    // when they cannot be had.
    KX_VARBIND_T* TakeBindings(int count);
    void ReturnBindings() { m_bindingsTaken = false; }
    static CGenAlarmDataTable* _instance;

private:
    KX_VARBINDLIST_T m_bindings;
    bool m_bindingsTaken = false;
    bool Process(uint32_t c, CGenAlarmControlRow* control, const KX_OBJID_T& x, const KX_ASNVALUE_T& value);
};

class CGenAlarmVarBindRow : public melis::IMelisRow {
public:
    explicit CGenAlarmVarBindRow(CGenAlarmControlRow* control) : m_control(control) {}
    void Get(int column, KX_ASNVALUE_T* value) const override;
    int Reserve(int column, const KX_ASNVALUE_T* value) override;
    bool Assign(int column, const KX_ASNVALUE_T* value) override;
    const VarBindSpec& Spec() const { return m_spec; }
    bool IsSet() const { return !m_text.empty(); }

private:
    CGenAlarmControlRow* m_control;
    std::string m_text;
    VarBindSpec m_spec;
};

class CGenAlarmVarBindTable : public melis::IMelisTable {
public:
    CGenAlarmVarBindTable();
    ~CGenAlarmVarBindTable() override;
    static CGenAlarmVarBindTable* _instance;
};

}  // namespace genAlarm

#endif
