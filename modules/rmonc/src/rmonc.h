// rmonc-module: the RMON event and log tables, the alarm table and the trap
// destination table. The event table decides which events exist in the
// process's event manager.
#ifndef RMONC_RMONC_H
#define RMONC_RMONC_H

#include "alarm_sampler.h"
#include "configurators.h"
#include "event_log.h"
#include "trapdest_address.h"

#include <kx/kx.h>
#include <pordel/ctrlgroup.h>
#include <pordel/ctrlrow.h>
#include <varnex/eventmanager.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

class CTrapDestGrp;
class CAlarmGrp;
class CEventGrp;

#define RMONC_EXPORT __attribute__((visibility("default")))

extern "C" {
extern RMONC_EXPORT CTrapDestGrp* kxievent_trapdest;
extern RMONC_EXPORT CAlarmGrp* kxievent_alarm;
extern RMONC_EXPORT CEventGrp* kxievent_event;
// 0 while the module runs; 1 from the start of its close (and of the teardown
// of a failed start): deactivated trap destination rows then leave the core's
// targets in place.
extern RMONC_EXPORT volatile unsigned char kxievent_shutdown;
}

namespace rmonc {

// The community of new event and trap destination rows: the init.cfg key
// "EventCommunity", "talsom" when it is not set.
std::string DefaultCommunity();
std::string ToString(const KX_OCTETSTRING_T& os);

// A group's teardown: deletes its configurator and deregisters its MIB
// variables, leaving both unset.
inline void ReleaseGroup(tessaro::IConfigurator*& config, int& handle)
{
    DeleteConfigurator(config);
    config = nullptr;
    if (handle > 0)
        KXMibModuleDeregister(handle);
    handle = 0;
}

}  // namespace rmonc

// ---- event and log tables ---------------------------------------------------------

class CEventRow : public CCtrlRow {
public:
    static CCtrlRow* New(int index);
    explicit CEventRow(int index);
    ~CEventRow() override;

    int GetCtrlVar(KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx) const override;
    int SetCtrlVar(KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx, KX_SNMPERROR_T* err) override;
    int GetDataVar(KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx, intptr_t entry) const override;
    int GetFirstDataIndex() const override;
    int GetTableSize() const override;
    void OnActivate() override;
    void OnDeactivate() override;
    bool IsReady() const override { return true; }

    // The listener's part of a pulse at uptime now; any thread, with the
    // group's pulse mutex held.
    void Pulsed(uint32_t now);

    int Type() const { return m_type.load(); }
    uint32_t LastTimeSent() const { return m_lastTimeSent.load(); }
    const rmonc::EventLog& Log() const { return m_log; }

private:
    void UpdateManager();

    KX_OCTETSTRING_T m_description;
    std::atomic<int> m_type{2};
    KX_OCTETSTRING_T m_community;
    std::atomic<uint32_t> m_lastTimeSent{0};
    rmonc::EventLog m_log;
    std::atomic<bool> m_valid{false};
};

class CEventGrp : public CCtrlGroup, public EventListener {
public:
    CEventGrp();
    ~CEventGrp() override;
    bool Init();
    void SaveState(FILE* out) override;
    void Pulse(int index) override;

    static int GetProc(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx);
    static int GetNextProc(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx);
    static int SetProc(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx, KX_SNMPERROR_T* err);
    static int GetDataProc(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx);
    static int GetNextDataProc(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx);

    static CEventGrp* m_this;
    static KX_MIBVAR_T m_vars[11];

    // Rows by index as pulses see them. Pulses come from any thread while
    // the core thread creates and deletes rows, so pulses look rows up here,
    // under this mutex, never in the table's own map; a row leaves the map
    // (waiting for a running pulse) before it is destroyed.
    static std::mutex s_pulseMutex;
    static std::map<int, CEventRow*> s_rows;

private:
    int m_handle = 0;
    tessaro::IConfigurator* m_config = nullptr;
    bool m_listening = false;
};

// ---- alarm table ---------------------------------------------------------------------

class CAlarmRow : public CCtrlRow {
public:
    static CCtrlRow* New(int index);
    explicit CAlarmRow(int index);
    ~CAlarmRow() override;

    int GetCtrlVar(KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx) const override;
    int SetCtrlVar(KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx, KX_SNMPERROR_T* err) override;
    void OnActivate() override;
    void OnDeactivate() override;
    bool IsReady() const override;

    static int TimerCallback(uint32_t id, uint32_t now, void* user);
    void OnAlarmInterval();

private:
    // 1 with the sample in *v; 0x80 or 0x81 for a missing object or instance
    int Fetch(int32_t* v) const;
    void Take(int32_t v);
    void GenerateEvent(int kind);

    int32_t m_interval = 1800;
    KX_OBJID_T m_variable;
    rmonc::AlarmParams m_params;
    rmonc::AlarmSampler m_sampler;
    uint32_t m_timer = 0;
};

class CAlarmGrp : public CCtrlGroup {
public:
    CAlarmGrp();
    ~CAlarmGrp() override;
    bool Init();
    void SaveState(FILE* out) override;

    static int GetProc(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx);
    static int GetNextProc(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx);
    static int SetProc(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx, KX_SNMPERROR_T* err);

    static CAlarmGrp* m_this;
    static KX_MIBVAR_T m_vars[12];

private:
    int m_handle = 0;
    tessaro::IConfigurator* m_config = nullptr;
};

// ---- trap destination table -----------------------------------------------------------

namespace tessaro {
class TrapTarget;
}

class CTrapDestRow : public CCtrlRow {
public:
    static CCtrlRow* New(int index);
    explicit CTrapDestRow(int index);

    int GetCtrlVar(KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx) const override;
    int SetCtrlVar(KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx, KX_SNMPERROR_T* err) override;
    void OnActivate() override;
    void OnDeactivate() override;
    bool IsReady() const override { return m_protocol == 1; }

    // Copies a core target into the row and activates it once when ready.
    void Update(const tessaro::TrapTarget& target);

private:
    std::string m_community;
    int m_protocol = 1;
    rmonc::TrapDestAddress m_address;
    int m_transport = 1;
    int m_version = 1;
    // the core holds a target for this row (added or found at activation)
    bool m_hasTarget = false;
    // the core refused the target at the last activation
    bool m_refused = false;
};

class CTrapDestGrp : public CCtrlGroup {
public:
    CTrapDestGrp();
    ~CTrapDestGrp() override;
    bool Init();
    void SaveState(FILE* out) override;
    // Mirrors the core's trap targets; with drop, active rows whose target
    // is gone are deleted.
    void Update(bool drop);

    static int GetProc(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx);
    static int GetNextProc(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx);
    static int SetProc(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx, KX_SNMPERROR_T* err);

    static CTrapDestGrp* m_this;
    static KX_MIBVAR_T m_vars[13];
    static uint64_t m_lastReqId;

private:
    // the core's target of that index comes from its own configuration file
    static bool FromCoreConfig(int index);
    static bool s_saving;

    int m_handle = 0;
    tessaro::IConfigurator* m_config = nullptr;
};

#endif
