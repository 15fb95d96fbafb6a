// appflow-module: TCP conversations between chosen clients and servers on a
// monitored interface, with response times, flow summaries and history, and
// threshold alarms over them. Everything runs in the core's request, packet
// and timer callbacks (one at a time); only the name resolver calls back
// from its own thread, and its host entries are read under its mutex.
#ifndef APPFLOW_APPFLOW_H
#define APPFLOW_APPFLOW_H

#include "conversation.h"

#include <kx/kx.h>
#include <pordel/ctrlgroup.h>
#include <pordel/ctrlrow.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#define APPFLOW_EXPORT __attribute__((visibility("default")))

class CVecDns;
class CVecDnsEntry;

namespace tessaro {
class IConfigurator;
}

namespace teappflow {

// Record user data: table * 100 + column; 98 the flush scalar.
enum { T_CTRL = 1, T_SUMM = 2, T_SUMMHIST = 3, T_LIVE = 4, T_HIST = 5, T_ALARM = 6 };

// Summary intervals whose period in hundredths of a second fits 32 bits.
constexpr int32_t kMaxSummaryInterval = 42949672;

// Live conversations one row holds at most ("AppflowMaxConversations"):
// a SYN flood must not take the agent's memory. About 800 octets each.
constexpr int32_t kDefaultMaxConversations = 20000;
constexpr int32_t kMaxMaxConversations = 1000000;

class CAppflowGrpRow;

// An event to pulse once the callback that raised it has done its work.
struct PendingPulse {
    int event;
    uint32_t trapNumber;
    KX_VARBINDLIST_T binds;
};
void QueuePulse(int event, uint32_t trapNumber, KX_VARBINDLIST_T binds);
// Pulses what was queued; the last thing a callback does.
void FlushPulses();

// Summary samples of one row, by sample number.
class CAppflowSummHistTable {
public:
    explicit CAppflowSummHistTable(CAppflowGrpRow* row) : m_row(row) {}
    ~CAppflowSummHistTable() { StopDataCollection(); }
    void SetMaxSize(int n) { m_max = n; }
    void NormalActivate();
    void StopDataCollection();
    void Add(uint32_t time, const CAppflowSummElement& e);
    void Flush() { m_samples.clear(); }
    int GetData(KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx) const;
    int GetNextData(KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx) const;
    size_t Size() const { return m_samples.size(); }

private:
    struct Sample {
        uint32_t time;
        CAppflowSummElement e;
    };
    static int TimerProc(uint32_t id, uint32_t now, void* user);
    void Answer(KX_VARBIND_T* vb, int column, int32_t number, const Sample& s) const;

    CAppflowGrpRow* m_row;
    int m_max = -1;
    uint32_t m_timer = 0;
    int32_t m_last = 0;
    std::map<int32_t, Sample> m_samples;
};

// Finished conversations of one row, oldest ending first out.
class CAppflowConnHistTable {
public:
    explicit CAppflowConnHistTable(CAppflowGrpRow* row) : m_row(row) {}
    void SetMaxSize(int n) { m_max = n; }
    // takes the conversation; false when refused (it is then deleted)
    bool Insert(std::unique_ptr<CAppflowConversation> c);
    void Flush();
    size_t Size() const { return m_entries.size(); }
    int GetData(KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx) const;
    int GetNextData(KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx) const;

private:
    struct Entry {
        uint64_t order;
        std::unique_ptr<CAppflowConversation> conv;
    };
    CAppflowGrpRow* m_row;
    int m_max = -1;
    uint64_t m_nextOrder = 0;
    std::map<ConvKey, Entry> m_entries;
    std::map<uint64_t, ConvKey> m_byOrder;
};

// Live conversations of one row.
class CAppflowConnTable {
public:
    explicit CAppflowConnTable(CAppflowGrpRow* row) : m_row(row) {}
    ~CAppflowConnTable();
    void OnActivate(int minPort, int maxPort)
    {
        m_minPort = minPort;
        m_maxPort = maxPort;
    }
    void NormalActivate();
    void StopDataCollection();
    void OnPacket(const KX_PACKET_T* pkt);
    void OnTimer(uint32_t now);
    int GetSize() const { return int(m_byEnds.size()); }
    template <class F> void ForEvery(F f)
    {
        for (auto& [key, conv] : m_byKey)
            f(conv);
    }
    int GetData(KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx) const;
    int GetNextData(KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx) const;

    // A per-conversation alarm only has something new to say about a
    // conversation whose values changed or whose last evaluation changed
    // its alarm state or raised an event; every other evaluation would
    // repeat the last one and do nothing. So the alarms look at the
    // conversation a segment touches plus the ones kept pending here.
    // Answers them in table order and clears their mark.
    std::vector<CAppflowConversation*> TakeAlarmCandidates(CAppflowConversation* touched);
    void KeepAlarmPending(CAppflowConversation* c);
    // an alarm was armed or re-armed: every conversation is new to it
    void MarkAllAlarmPending();

    static KX_NETIF_FILTER_T m_filter;
    static int32_t m_maxLive;   // per row, from "AppflowMaxConversations"

private:
    using ByEnds = std::map<EndPoints, std::unique_ptr<CAppflowConversation>>;
    static void PktProc(const KX_PACKET_T* pkt, void* user);
    static int TimerProc(uint32_t id, uint32_t now, void* user);
    static int CatchUpProc(uint32_t id, uint32_t now, void* user);
    // ends at most a bound of the conversations due; true when it ended
    // that many (more may be due)
    bool ExpireBatch(uint32_t now);
    void MoveToHistory(ByEnds::iterator it);

    CAppflowGrpRow* m_row;
    ByEnds m_byEnds;   // owns
    std::map<ConvKey, CAppflowConversation*> m_byKey;
    std::map<ConvKey, CAppflowConversation*> m_pending;
    CExpiryIndex m_expiry;
    int m_minPort = 0, m_maxPort = 65535;
    uint32_t m_timer = 0;
    uint32_t m_catchUp = 0;   // while time-outs are left over from a full run
    int m_reg = 0;
};

class CAppflowGrpRow : public CCtrlRow {
public:
    static CCtrlRow* New(int index);
    CAppflowGrpRow(int index, CVecDns* dns);
    ~CAppflowGrpRow() override;

    int GetCtrlVar(KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx) const override;
    int SetCtrlVar(KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx, KX_SNMPERROR_T* err) override;
    int GetData(KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx) const override;
    int GetNextData(KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx) const override;
    void FlushHistory() override;
    void OnActivate() override;
    void OnDeactivate() override;
    bool IsReady() const override;
    void NormalActivate();
    void StopDataCollection();

    // The packet's addresses are in the row's client and server sets
    // (bothWays: in either order).
    bool FilterPkt(const KX_PACKET_T* pkt, bool bothWays) const;
    void DoSummHist(uint32_t now);
    // applies a data-control switch an event handler asked for
    void ApplySwitch(int value);
    // true while an event handler the row needs is still missing
    bool RetryHandlers();

    CAppflowSummTable* Summary() const { return m_summ.get(); }
    CAppflowSummHistTable* SummHist() const { return m_summHist.get(); }
    CAppflowConnTable* Connections() const { return m_conn.get(); }
    CAppflowConnHistTable* History() const { return m_hist.get(); }
    int32_t SummaryInterval() const { return m_summary; }
    int32_t BucketsGranted() const { return m_bucketsGranted; }
    int32_t HistorySize() const { return m_history; }
    int32_t Timeout() const { return m_timeout; }
    // a SYN the live-conversation cap turned away
    void CountRefused();
    uint32_t Generation() const { return m_generation; }

    static void ResolveCallback(CVecDnsEntry* entry, void* row, unsigned reserved);
    static bool m_debug;

private:
    static void OnTurnOnHandler(int event, void* user, void* context);
    static void OnTurnOffHandler(int event, void* user, void* context);
    static bool AddressMatches(const CVecDnsEntry* e, const std::string& text, uint32_t local, uint32_t addr);
    void Resolve(bool client);
    void Release(bool client);
    uint32_t LocalAddress() const;

    std::unique_ptr<CAppflowSummTable> m_summ;
    std::unique_ptr<CAppflowSummHistTable> m_summHist;
    std::unique_ptr<CAppflowConnTable> m_conn;
    std::unique_ptr<CAppflowConnHistTable> m_hist;
    std::string m_description = "no description";
    int32_t m_minPort = 0, m_maxPort = 65535;
    std::string m_client = "localhost", m_server = "*";
    int32_t m_onEvent = 0, m_offEvent = 0;
    int32_t m_bucketsRequested = 0, m_bucketsGranted = 0;
    int32_t m_summary = 0;
    int32_t m_history = 500;
    int32_t m_timeout = 7200;
    CVecDns* m_dns;
    // written by the resolver's callback, read and written under its mutex
    CVecDnsEntry* m_clientEntry = nullptr;
    CVecDnsEntry* m_serverEntry = nullptr;
    unsigned m_clientRequest = 0, m_serverRequest = 0;
    int m_onHandler = 0, m_offHandler = 0;
    uint32_t m_generation = 0;   // grows at every activation
    uint32_t m_refused = 0;
    bool m_refusedLogged = false;
};

class CAppflowGrp : public CCtrlGroup {
public:
    CAppflowGrp();
    ~CAppflowGrp() override;
    bool Init();
    void SaveState(FILE* out) override;
    int GetScalarVar(KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx) const override;
    int SetScalarVar(KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx, KX_SNMPERROR_T* err) override;
    CAppflowGrpRow* FindRow(int index) const;
    CVecDns* Dns() const { return m_dns; }
    // retries the rows' missing event handlers until none is missing
    void WatchHandlers();

    static int GetProc(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx);
    static int GetNextProc(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx);
    static int SetProc(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx, KX_SNMPERROR_T* err);
    static int GetDataProc(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx);
    static int GetNextDataProc(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx);
    static int GetScalarProc(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx);
    static int GetNextScalarProc(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx);
    static int SetScalarProc(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx, KX_SNMPERROR_T* err);

    static CAppflowGrp* m_this;
    static KX_MIBVAR_T m_vars[125];
    static const int m_numvars = 125;

private:
    static int MaintenanceProc(uint32_t id, uint32_t now, void* user);

    int m_handle = 0;
    tessaro::IConfigurator* m_config = nullptr;
    CVecDns* m_dns = nullptr;
    uint32_t m_maintenance = 0;
};

class CAppflowAlarmGrpRow : public CCtrlRow {
public:
    static CCtrlRow* New(int index);
    explicit CAppflowAlarmGrpRow(int index);

    int GetCtrlVar(KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx) const override;
    int SetCtrlVar(KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx, KX_SNMPERROR_T* err) override;
    void OnActivate() override;
    void OnDeactivate() override;
    bool IsReady() const override;

    // this alarm over the summary or the given conversations; sets
    // changed[i] when conversation i must be looked at again
    void Evaluate(CAppflowGrpRow* row, const std::vector<CAppflowConversation*>& convs, std::vector<char>& changed);
    int32_t ControlIndex() const { return m_control; }
    bool PerConversation() const { return m_metric >= 5 && m_metric <= 21; }

private:
    // true when the evaluation changed anything: the value, a flag, an event
    bool ProcessOneAlarm(CAppflowGrpRow* row, CAppflowConversation* conv);
    bool ProcessEvent(int event, CAppflowGrpRow* row, ALARM_DETAILS_T* d, CAppflowConversation* conv);

    int32_t m_control = 0, m_metric = 0, m_type = 1, m_startup = 1;
    int32_t m_rising = 0, m_falling = 0, m_risingEvent = 0, m_fallingEvent = 0, m_eventStatus = 1;
    bool m_fallingFired = false, m_risingFired = false, m_firstSample = true;
};

class CAppflowAlarmGrp : public CCtrlGroup {
public:
    CAppflowAlarmGrp();
    ~CAppflowAlarmGrp() override;
    bool Init();
    void SaveState(FILE* out) override;
    // the alarms of a control row, after a segment or when `touched` is
    // about to leave; `touched` may be null
    void ProcessAlarm(CAppflowGrpRow* row, CAppflowConversation* touched);

    static int GetProc(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx);
    static int GetNextProc(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx);
    static int SetProc(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx, KX_SNMPERROR_T* err);

    static CAppflowAlarmGrp* m_this;
    static KX_MIBVAR_T m_vars[12];

private:
    int m_handle = 0;
    tessaro::IConfigurator* m_config = nullptr;
};

// Index after the control index: the live (16) or history (20) key, and
// the length of what was given.
int ParseIndex(const KX_OBJID_T* oid, uint32_t at, bool history, ConvKey* key);
void BuildIndex(KX_OBJID_T* oid, const ConvKey& key, bool history);

}  // namespace teappflow

extern "C" {
extern APPFLOW_EXPORT teappflow::CAppflowGrp* appflow;
extern APPFLOW_EXPORT teappflow::CAppflowAlarmGrp* appflow_alarm;
}

#endif
