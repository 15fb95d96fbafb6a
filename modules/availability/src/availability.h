// availability-module: tests whether services answer, by TCP connect or ICMP
// echo, with pass rate, response time, history buckets and events.
#ifndef AVAILABILITY_AVAILABILITY_H
#define AVAILABILITY_AVAILABILITY_H

#include "probe.h"

#include <kx/kx.h>
#include <pordel/ctrlgroup.h>
#include <pordel/ctrlrow.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#define AVAILABILITY_EXPORT __attribute__((visibility("default")))

namespace tessaro {
class IConfigurator;
}

namespace availability {

// Intervals whose period in hundredths of a second still fits 32 bits.
constexpr int32_t kMaxInterval = 21474836;

struct CAvailabilityHistData {
    int32_t number = 0;
    uint32_t intervalStart = 0;
    uint32_t lastTestStart = 0;
    int32_t percent = 0;
    int32_t average = -1;
};

// Pass rate and average of passes and failures (integer per cent, -1 for no
// passed test).
int32_t Percent(uint32_t passes, uint32_t failures);
int32_t Average(uint64_t sum, uint32_t count);

}  // namespace availability

class CAvailabilityGrpRow : public CCtrlRow {
public:
    static CCtrlRow* New(int index);
    explicit CAvailabilityGrpRow(int index);
    ~CAvailabilityGrpRow() override;

    int GetCtrlVar(KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx) const override;
    int SetCtrlVar(KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx, KX_SNMPERROR_T* err) override;
    int GetDataVar(KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx, intptr_t entry) const override;
    int GetFirstDataIndex() const override;
    int GetTableSize() const override;
    void FlushHistory() override;
    void OnActivate() override;
    void OnDeactivate() override;
    bool IsReady() const override;

    // status table (column 1..4) of this row; 0 for an inactive row
    int GetStatusVar(KX_VARBIND_T* vb, int column) const;

    static void AppAvailCallbackWrapper(const availability::ProbeResult& r, void* user,
                                        availability::CThreadParams* rec);
    static void ProbeStartedWrapper(void* user, availability::CThreadParams* rec);

private:
    struct Pulse {
        int event;
        int kind;                   // 0 failure, 1 to pass, 2 to fail
        uint32_t time;
        int32_t percent;
        // the row as it was, so that the pulse needs no row
        int32_t index;
        uint32_t dest;
        int32_t port;
        int32_t method;
    };

    static int SampleCallback(uint32_t id, uint32_t now, void* user);
    static int HistoryCallback(uint32_t id, uint32_t now, void* user);
    static void OnTurnOnHandler(int index, void* user, void* context);
    static void OnTurnOffHandler(int index, void* user, void* context);

    // with m_mutex held; the events to pulse once it is released
    void AppAvailCallback(const availability::ProbeResult& r, std::vector<Pulse>& out);
    void CountResult(bool pass, uint32_t now, std::vector<Pulse>& out);
    void NormalActivate();
    void StartAppAvail();
    void StopDataCollecting();
    void ProcessSample(std::vector<Pulse>& out);
    void ProcessHistory();
    static void SendPulses(const std::vector<Pulse>& pulses);

    // serialises the statistics and switches against probe threads and
    // event handlers on other threads
    mutable std::recursive_mutex m_mutex;
    uint64_t m_cookie;

    uint32_t m_dest = 0;            // network order
    int32_t m_port = 7;
    int32_t m_method = 1;
    int32_t m_sample = 0;
    int32_t m_onEvent = 0;
    int32_t m_offEvent = 0;
    int32_t m_event = 0;
    int32_t m_eventStatus = 1;
    int32_t m_bucketsRequested = 0;
    int32_t m_bucketsGranted = 0;
    int32_t m_history = 0;
    int32_t m_passEvent = 0;
    int32_t m_failEvent = 0;

    uint32_t m_testStart = 0;
    int32_t m_lastResult = 2;
    int32_t m_percent = 0;
    int32_t m_average = -1;
    uint64_t m_responseSum = 0;
    uint32_t m_responseCount = 0;
    uint32_t m_passes = 0;
    uint32_t m_failures = 0;
    int m_prevState = 0;            // 0 none, 1 pass, 2 fail
    int32_t m_bucketCounter = 0;
    bool m_collecting = false;
    bool m_loggedNoSocket = false;
    uint32_t m_sampleTimer = 0;
    uint32_t m_historyTimer = 0;
    int m_onHandler = 0;
    int m_offHandler = 0;
    int64_t m_timeoutMs = 2000;
    availability::ParamsPtr m_params;
    std::map<int32_t, availability::CAvailabilityHistData> m_buckets;
};

class CAvailabilityGrp : public CCtrlGroup {
public:
    CAvailabilityGrp();
    ~CAvailabilityGrp() override;
    bool Init();
    void SaveState(FILE* out) override;
    int GetScalarVar(KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx) const override;
    int SetScalarVar(KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx, KX_SNMPERROR_T* err) override;

    static int GetProc(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx);
    static int GetNextProc(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx);
    static int SetProc(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx, KX_SNMPERROR_T* err);
    static int GetDataProc(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx);
    static int GetNextDataProc(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx);
    static int GetScalarProc(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx);
    static int GetNextScalarProc(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx);
    static int SetScalarProc(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx, KX_SNMPERROR_T* err);

    static CAvailabilityGrp* m_this;
    static KX_MIBVAR_T m_vars[28];

private:
    int m_handle = 0;
    tessaro::IConfigurator* m_config = nullptr;
};

extern "C" {
extern AVAILABILITY_EXPORT CAvailabilityGrp* availability_grp;
}

#endif
