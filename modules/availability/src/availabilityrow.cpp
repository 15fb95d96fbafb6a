// The availability control row: settings, test statistics, history buckets
// and the events of failed tests and result changes.
#include "availability.h"

#include <varnex/events.h>

#include <atomic>
#include <unordered_map>

using availability::CAvailabilityHistData;
using availability::ProbeResult;

namespace {

// These numbers are the selectors stored as the last field of each m_vars entry in module.cpp, so
// both lists must change together. Control columns run from 1 to 18, status columns from 21 to 24
// and history columns from 31 to 35; GetCtrlVar relies on the status block being contiguous.
enum {
    COL_INDEX = 1,
    COL_DEST,
    COL_PORT,
    COL_METHOD,
    COL_SAMPLE,
    COL_DATACONTROL,
    COL_ONEVENT,
    COL_OFFEVENT,
    COL_EVENT,
    COL_EVENTSTATUS,
    COL_BUCKETSREQ,
    COL_BUCKETSGRANTED,
    COL_HISTORY,
    COL_CREATETIME,
    COL_OWNER,
    COL_STATUS,
    COL_PASSEVENT,
    COL_FAILEVENT,
    ST_TIME = 21,
    ST_RESULT,
    ST_PERCENT,
    ST_AVERAGE,
    HI_NUMBER = 31,
    HI_START,
    HI_LASTTEST,
    HI_PERCENT,
    HI_AVERAGE
};

// Rows as probe threads and event handlers reach them. A row leaves the map
// before it is destroyed; a delivery holds the map's lock while it takes the
// row's, so a row is never destroyed under a running delivery.
std::mutex g_rowsMutex;
std::unordered_map<uint64_t, CAvailabilityGrpRow*> g_rows;
// Cookies count up from 1 and are not reused. A callback that arrives after its row is gone finds
// no entry, even if a new row was allocated at the same address.
std::atomic<uint64_t> g_nextCookie{1};

// Turns the cookie in a callback's user pointer back into a row and runs f on it, or does nothing
// if the row has left the map. f runs with g_rowsMutex held, and that mutex is not recursive: f
// must not create or destroy a row, call WithRow again, or pulse an event whose handler does. The
// lock order is the map first, then the row.
template <class F> void WithRow(void* user, F f)
{
    std::lock_guard<std::mutex> g(g_rowsMutex);
    auto it = g_rows.find((uint64_t)(uintptr_t)user);
    if (it != g_rows.end())
        f(it->second);
}

// Event 0 means that no event is configured, so it passes without a lookup.
bool EventOk(int32_t e)
{
    // Saved rows are replayed before the saved events exist, so the check
    // waits until the agent has booted.
    return e == 0 || !KXMasterBooted() || KXEventVerify(e);
}

}  // namespace

namespace availability {

// Whole percentage of passed tests, cut and not rounded: 2 passes and 1 failure give 66. With no
// tests at all it is 0, the same as when every test failed.
int32_t Percent(uint32_t passes, uint32_t failures)
{
    // Widened before adding, so two large 32-bit counts cannot wrap to a small total.
    uint64_t total = (uint64_t)passes + failures;
    if (total == 0)
        return 0;
    return (int32_t)((float)passes / (float)total * 100.0f);
}

// Mean response time in milliseconds, rounded down. The value -1 stands for an interval without a
// passed test, which keeps it apart from a real mean of 0.
int32_t Average(uint64_t sum, uint32_t count)
{
    return count ? (int32_t)(sum / count) : -1;
}

}  // namespace availability

// Factory handed to CCtrlGroup by the CAvailabilityGrp constructor, which is how the generic table
// code gets rows of this type.
CCtrlRow* CAvailabilityGrpRow::New(int index)
{
    return new CAvailabilityGrpRow(index);
}

// Publishes the row in g_rows under a fresh cookie. Probe and event callbacks are given this
// cookie instead of the row's address.
CAvailabilityGrpRow::CAvailabilityGrpRow(int index) : CCtrlRow(index, CTRLROW_ROWSTATUS)
{
    m_cookie = g_nextCookie.fetch_add(1);
    std::lock_guard<std::mutex> g(g_rowsMutex);
    g_rows[m_cookie] = this;
}

// Leaves the map first, which waits for a running delivery to finish and hides the row from later
// ones. Then it releases whatever is still held. After OnDeactivate the timer and handler fields
// are zero, so nothing is removed twice.
CAvailabilityGrpRow::~CAvailabilityGrpRow()
{
    {
        // This lock is dropped before the row's own is taken. Holding the row's lock while waiting
        // for the map's would reverse the order WithRow uses and could deadlock.
        std::lock_guard<std::mutex> g(g_rowsMutex);
        g_rows.erase(m_cookie);
    }
    std::lock_guard<std::recursive_mutex> g(m_mutex);
    if (m_sampleTimer)
        KXTimerRemove(m_sampleTimer);
    if (m_historyTimer)
        KXTimerRemove(m_historyTimer);
    if (m_onHandler)
        KXEventDeregister(m_onHandler);
    if (m_offHandler)
        KXEventDeregister(m_offHandler);
    availability::TerminateThread(m_params);
}

// Tells whether the settings fit together well enough to run. Columns are set one at a time, so
// combinations are judged here: a usable destination, a port for TCP, and distinct on and off
// events unless both are 0.
bool CAvailabilityGrpRow::IsReady() const
{
    std::lock_guard<std::recursive_mutex> g(m_mutex);
    if (m_dest == 0 || m_dest == 0xffffffffu)
        return false;
    if (m_method == 1 && m_port == 0)
        return false;
    if (m_onEvent == m_offEvent && m_onEvent != 0)
        return false;
    // A history interval needs tests to summarise and must be at least one sample long. Sample 60
    // with history 3600 is ready, sample 60 with history 30 is not, and history 0 accepts any
    // sample value.
    if (m_history != 0 && m_sample == 0)
        return false;
    return m_history == 0 || m_sample <= m_history;
}

// ---- activation -------------------------------------------------------------------------

void CAvailabilityGrpRow::OnActivate()
{
    // Held to the end, so an on or off event that fires right after its handler is registered
    // waits until the row is fully set up.
    std::lock_guard<std::recursive_mutex> g(m_mutex);
    m_passes = m_failures = 0;
    m_responseSum = 0;
    m_responseCount = 0;
    m_percent = 0;
    // -1 reads as no average yet; see Average.
    m_average = -1;
    m_testStart = 0;
    // The result column shows failed until the first test passes.
    m_lastResult = 2;
    // 0 is neither passed (1) nor failed (2), so the first result after activation does not count
    // as a change and raises no pass or fail event.
    m_prevState = 0;
    m_bucketCounter = 0;
    m_loggedNoSocket = false;
    void* user = (void*)(uintptr_t)m_cookie;
    if (m_onEvent > 0)
        m_onHandler = KXEventRegister(m_onEvent, OnTurnOnHandler, user);
    if (m_offEvent > 0)
        m_offHandler = KXEventRegister(m_offEvent, OnTurnOffHandler, user);
    // The sample timer runs while the row is active; data control decides
    // whether its ticks test. Event handlers on other threads then only
    // switch the flag and the probe, never the core's timers.
    if (m_sample > 0) {
        // Seconds become hundredths: a sample of 60 gives 6000. The timer is given the row itself
        // and not the cookie, so it must be removed before the row goes away.
        m_sampleTimer = KXTimerAddDebug(SampleCallback, (uint32_t)m_sample * 100, this, "COMPONENT",
                                        "availabilityrow", 946);
        if (!m_sampleTimer)
            KXLog(2, "Availability %d: no timer for its tests", m_index);
    }
    // Starts the first test at once instead of after a full sample period. With data control off,
    // the row waits for the on event or for a set of the column.
    if (m_dataControl == 1)
        NormalActivate();
    if (m_history > 0) {
        m_historyTimer = KXTimerAddDebug(HistoryCallback, (uint32_t)m_history * 100, this, "COMPONENT",
                                         "availabilityrow", 989);
        if (!m_historyTimer)
            KXLog(2, "Availability %d: no timer for its history", m_index);
    }
}

void CAvailabilityGrpRow::OnDeactivate()
{
    // Collecting stops before the timers go, and every handle is zeroed after its release so that
    // the destructor does not release it again. The history is dropped as well, and OnActivate
    // restarts bucket numbers at 1.
    std::lock_guard<std::recursive_mutex> g(m_mutex);
    StopDataCollecting();
    if (m_sampleTimer)
        KXTimerRemove(m_sampleTimer);
    m_sampleTimer = 0;
    if (m_historyTimer)
        KXTimerRemove(m_historyTimer);
    m_historyTimer = 0;
    if (m_onHandler)
        KXEventDeregister(m_onHandler);
    if (m_offHandler)
        KXEventDeregister(m_offHandler);
    m_onHandler = m_offHandler = 0;
    m_buckets.clear();
}

// Begins collecting on activation, on the on event or when data control is set to 1. The caller
// holds the row's lock.
void CAvailabilityGrpRow::NormalActivate()
{
    // The timeout is one second less than the period, so a test normally ends before the next
    // tick: sample 10 gives 9000 ms. It does not go below 2000 ms, so with sample 1 a slow probe
    // is still running at the next tick and ProcessSample counts it as failed.
    m_timeoutMs = m_sample > 2 ? ((int64_t)m_sample - 1) * 1000 : 2000;
    m_collecting = true;
    StartAppAvail();
}

// The test is queued for the probe pool; it starts, and its start time is
// taken, when a worker is free.
void CAvailabilityGrpRow::StartAppAvail()
{
    // Gives up any earlier probe before its record is replaced. The caller holds the row's lock,
    // so a worker that starts the new probe at once waits in ProbeStartedWrapper until m_params is
    // assigned, and its record then matches.
    availability::TerminateThread(m_params);
    void* user = (void*)(uintptr_t)m_cookie;
    if (m_method == 1)
        m_params = availability::StartTCPAppAvail(m_dest, (uint16_t)m_port, m_timeoutMs, AppAvailCallbackWrapper,
                                                  user, ProbeStartedWrapper);
    else
        m_params = availability::StartICMPAppAvail(m_dest, m_timeoutMs, AppAvailCallbackWrapper, user,
                                                   ProbeStartedWrapper);
    if (!m_params)
        KXLog(2, "Availability %d: no probe worker for its test", m_index);
}

// Ends collecting without counting the running test. With m_params empty, a late delivery no
// longer matches and is dropped. The sample timer keeps ticking but finds m_collecting false; the
// counters keep their values.
void CAvailabilityGrpRow::StopDataCollecting()
{
    m_collecting = false;
    availability::TerminateThread(m_params);
    m_params.reset();
}

// ---- results ------------------------------------------------------------------------------

void CAvailabilityGrpRow::ProbeStartedWrapper(void* user, availability::CThreadParams* rec)
{
    // Runs on a probe worker. The start time is taken here and not when the test was queued, so
    // waiting for a worker does not add to the response time.
    WithRow(user, [&](CAvailabilityGrpRow* row) {
        std::lock_guard<std::recursive_mutex> g(row->m_mutex);
        // A probe that was replaced while it was starting must not overwrite the start time of its
        // successor.
        if (row->m_params.get() == rec)
            row->m_testStart = KXGetSysUpTime();
    });
}

// Receives a finished probe on its worker. Pulses are gathered while the map and the row are
// locked and sent after both are free, because a pulse can run OnTurnOnHandler or
// OnTurnOffHandler, and these take g_rowsMutex.
void CAvailabilityGrpRow::AppAvailCallbackWrapper(const ProbeResult& r, void* user, availability::CThreadParams* rec)
{
    std::vector<Pulse> pulses;
    WithRow(user, [&](CAvailabilityGrpRow* row) {
        std::lock_guard<std::recursive_mutex> g(row->m_mutex);
        // a probe the row gave up meanwhile delivers nothing
        if (row->m_params.get() != rec)
            return;
        // The record goes before the result is counted, so the next sample tick does not find this
        // probe and count it a second time as overdue.
        row->m_params.reset();
        row->AppAvailCallback(r, pulses);
    });
    SendPulses(pulses);
}

// Decides whether a probe passed. The reply must be of an accepted kind, carry a valid time and
// come from the configured destination; an answer from another address is a failure.
void CAvailabilityGrpRow::AppAvailCallback(const ProbeResult& r, std::vector<Pulse>& out)
{
    // Logged once per activation, as OnActivate clears the flag; otherwise every tick would repeat
    // the message.
    if (r.noRawSocket && m_method == 2 && !m_loggedNoSocket) {
        m_loggedNoSocket = true;
        KXLog(2, "Availability %d: ICMP test failed: no raw socket (needs root or CAP_NET_RAW)", m_index);
    }
    const bool pass = (r.type == availability::kReplyEcho || r.type == availability::kReplyConnected) &&
                      r.responseMs >= 0 && r.responder == m_dest;
    CountResult(pass, KXGetSysUpTime(), out);
}

// Books one result, updates the figures and queues the events it causes. Both finished probes and
// overdue ones pass through here. The caller holds the row's lock and sends the pulses later, so
// each pulse copies the values it needs.
void CAvailabilityGrpRow::CountResult(bool pass, uint32_t now, std::vector<Pulse>& out)
{
    if (pass) {
        ++m_passes;
        ++m_responseCount;
        m_lastResult = 1;
        // Uptime ticks are hundredths of a second, hence the factor 10: start 5000 and now 5012
        // add 120 ms. The unsigned 32-bit difference stays right when the uptime wraps: start
        // 0xFFFFFFFE and now 3 give 5 ticks, or 50 ms.
        m_responseSum += (uint64_t)(uint32_t)(now - m_testStart) * 10;
    } else {
        ++m_failures;
        m_lastResult = 2;
    }
    m_average = availability::Average(m_responseSum, m_responseCount);
    m_percent = availability::Percent(m_passes, m_failures);
    if (!pass) {
        // Raised on the step from passed to failed, so a run of failures yields one such event.
        if (m_prevState == 1 && m_failEvent > 0)
            out.push_back({m_failEvent, 2, m_testStart, m_percent, m_index, m_dest, m_port, m_method});
        // The general failure event is governed by m_eventStatus. At 1 it fires once and moves to
        // 2, which blocks it until a manager sets the column again; at 3 it fires on every
        // failure.
        if (m_event > 0 && m_eventStatus != 2) {
            out.push_back({m_event, 0, m_testStart, m_percent, m_index, m_dest, m_port, m_method});
            if (m_eventStatus == 1)
                m_eventStatus = 2;
        }
        m_prevState = 2;
    } else {
        // The counterpart for recovery: only a pass that follows a failure raises it.
        if (m_prevState == 2 && m_passEvent > 0)
            out.push_back({m_passEvent, 1, m_testStart, m_percent, m_index, m_dest, m_port, m_method});
        m_prevState = 1;
    }
}

// Turns queued pulses into events with their variables. It works on the copies alone and must be
// called with neither the row's nor the map's lock held.
void CAvailabilityGrpRow::SendPulses(const std::vector<Pulse>& pulses)
{
    KX_OBJID_T enterprise;
    KXObjidSetStr(&enterprise, ".1.3.6.1.4.1.1977");
    for (const Pulse& p : pulses) {
        KX_VARBINDLIST_T list;
        KXVarBindListInit(&list);
        // Kind 0, the general failure event, carries five variables. The change events add a
        // sixth, the new result, where kind 1 is passed and kind 2 failed.
        const int n = p.kind == 0 ? 5 : 6;
        // If the list cannot be sized, the event is still pulsed, just without these values.
        if (KXVarBindListRealloc(&list, n)) {
            static const char* const kOids[6] = {".1.3.6.1.4.1.1977.6.1.1.2", ".1.3.6.1.4.1.1977.6.1.1.3",
                                                 ".1.3.6.1.4.1.1977.6.1.1.4", ".1.3.6.1.4.1.1977.6.2.1.1",
                                                 ".1.3.6.1.4.1.1977.6.2.1.3", ".1.3.6.1.4.1.1977.6.2.1.2"};
            uint32_t idx = (uint32_t)p.index;
            for (int i = 0; i < n; ++i) {
                KXObjidSetStr(&list.list[i].oid, kOids[i]);
                // Completes each name with the row's index as its instance: for row 7 the
                // destination column's name ends in .2.7.
                KXObjidAppend(&list.list[i].oid, &idx, 1);
            }
            KXVarBindSetUInt(&list.list[0], KX_ASN_IPADDRESS, p.dest);
            list.list[0].value.v.ip = p.dest;
            KXVarBindSetInt(&list.list[1], KX_ASN_INTEGER, p.port);
            KXVarBindSetInt(&list.list[2], KX_ASN_INTEGER, p.method);
            KXVarBindSetUInt(&list.list[3], KX_ASN_TIMETICKS, p.time);
            KXVarBindSetInt(&list.list[4], KX_ASN_INTEGER, p.percent);
            if (n == 6)
                KXVarBindSetInt(&list.list[5], KX_ASN_INTEGER, p.kind);
        }
        // Kinds 0, 1 and 2 map to the specific trap numbers 2, 25 and 26. The same number is
        // appended to the trap name, so a pass event ends in .0.25.
        const int specific = p.kind == 0 ? 2 : (p.kind == 1 ? 25 : 26);
        KX_OBJID_T trap;
        KXObjidSetStr(&trap, ".1.3.6.1.4.1.1977.0");
        uint32_t s = (uint32_t)specific;
        KXObjidAppend(&trap, &s, 1);
        KXEventPulse(p.event, &trap, &enterprise, specific, &list, nullptr);
        KXVarBindListFree(&list);
    }
}

// ---- timers ----------------------------------------------------------------------------------

int CAvailabilityGrpRow::SampleCallback(uint32_t, uint32_t, void* user)
{
    // The timers hold the row's address, so no map lookup is needed here. As with probe results,
    // the pulses leave after the lock is released.
    auto* row = static_cast<CAvailabilityGrpRow*>(user);
    std::vector<Pulse> pulses;
    {
        std::lock_guard<std::recursive_mutex> g(row->m_mutex);
        // With data control off the tick does nothing; the timer itself keeps running.
        if (row->m_collecting)
            row->ProcessSample(pulses);
    }
    SendPulses(pulses);
    return 0;
}

// One sample tick: leave a queued test alone, count a running one as failed, then start the next.
// The caller holds the row's lock.
void CAvailabilityGrpRow::ProcessSample(std::vector<Pulse>& out)
{
    // A test still waiting for a probe worker is late, not failed: it keeps
    // its place in the queue and no second one is asked for.
    if (availability::Waiting(m_params))
        return;
    // a probe that outlived its period counts as a failed test, dated now
    // (its events carry the test start)
    if (availability::TerminateThread(m_params)) {
        const uint32_t now = KXGetSysUpTime();
        m_testStart = now;
        CountResult(false, now, out);
    }
    // Once the record is dropped, a late delivery from the old probe fails the check in
    // AppAvailCallbackWrapper, so its test is not counted twice.
    m_params.reset();
    StartAppAvail();
}

// Closing an interval raises no events, so the lock can be held throughout.
int CAvailabilityGrpRow::HistoryCallback(uint32_t, uint32_t, void* user)
{
    auto* row = static_cast<CAvailabilityGrpRow*>(user);
    std::lock_guard<std::recursive_mutex> g(row->m_mutex);
    row->ProcessHistory();
    return 0;
}

// Closes a history interval: stores its figures as a bucket if any are granted, then clears the
// counters for the next.
void CAvailabilityGrpRow::ProcessHistory()
{
    // The number advances even when no bucket is stored, so it counts intervals since activation.
    const int32_t n = ++m_bucketCounter;
    if (m_bucketsGranted > 0) {
        CAvailabilityHistData& b = m_buckets[n];
        b.number = n;
        // The interval began one history period ago: a history of 3600 seconds puts the start
        // 360000 ticks before now.
        b.intervalStart = KXGetSysUpTime() - (uint32_t)m_history * 100;
        b.lastTestStart = m_testStart;
        b.percent = availability::Percent(m_passes, m_failures);
        b.average = availability::Average(m_responseSum, m_responseCount);
        // The map is ordered by number, so its first entry is the oldest. With 3 granted and
        // buckets 1 to 3 present, adding 4 drops 1.
        while ((int32_t)m_buckets.size() > m_bucketsGranted)
            m_buckets.erase(m_buckets.begin());
    }
    // each interval's figures stand alone, with or without buckets
    m_passes = m_failures = 0;
    // m_percent and m_average are left alone, so the status columns keep the last figures until
    // the next result. From then on they cover the new interval only. With history 0 this code
    // does not run and they cover the time since activation.
    m_responseSum = 0;
    m_responseCount = 0;
}

// ---- event handlers (any thread) ---------------------------------------------------------

void CAvailabilityGrpRow::OnTurnOnHandler(int, void* user, void*)
{
    WithRow(user, [](CAvailabilityGrpRow* row) {
        std::lock_guard<std::recursive_mutex> g(row->m_mutex);
        // Acts only on a switch from off to on, so a repeated event does not restart a test in
        // progress. IsActive is checked because a pulse already under way may arrive after
        // deactivation.
        if (row->m_dataControl == 2 && row->IsActive()) {
            row->m_dataControl = 1;
            row->NormalActivate();
        }
    });
}

// Mirror of OnTurnOnHandler: a running test is given up uncounted, and the new state shows in the
// data control column.
void CAvailabilityGrpRow::OnTurnOffHandler(int, void* user, void*)
{
    WithRow(user, [](CAvailabilityGrpRow* row) {
        std::lock_guard<std::recursive_mutex> g(row->m_mutex);
        if (row->m_dataControl == 1 && row->IsActive()) {
            row->m_dataControl = 2;
            row->StopDataCollecting();
        }
    });
}

// ---- history table ------------------------------------------------------------------------

int CAvailabilityGrpRow::GetFirstDataIndex() const
{
    std::lock_guard<std::recursive_mutex> g(m_mutex);
    // Bucket numbers start at 1, so that is also the answer for an empty history.
    return m_buckets.empty() ? 1 : m_buckets.begin()->first;
}

// Size as the span of bucket numbers: buckets 5 to 8 give 8 - 5 + 1 = 4. With one bucket or none
// the map's size is already the answer.
int CAvailabilityGrpRow::GetTableSize() const
{
    std::lock_guard<std::recursive_mutex> g(m_mutex);
    if (m_buckets.size() >= 2)
        return m_buckets.rbegin()->first - m_buckets.begin()->first + 1;
    return (int)m_buckets.size();
}

// Empties the stored buckets but leaves the counter and the running interval alone: if the last
// bucket was 8, the next is 9.
void CAvailabilityGrpRow::FlushHistory()
{
    std::lock_guard<std::recursive_mutex> g(m_mutex);
    m_buckets.clear();
}

// Reads one column of one bucket, where entry is the bucket number. A number that is not stored,
// because it was dropped, flushed or not yet reached, answers noSuchInstance and still counts as
// handled; 0 is returned for an unknown column.
int CAvailabilityGrpRow::GetDataVar(KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx, intptr_t entry) const
{
    std::lock_guard<std::recursive_mutex> g(m_mutex);
    auto it = m_buckets.find((int32_t)entry);
    if (it == m_buckets.end()) {
        KXVarBindSetType(vb, KX_ASN_NOSUCHINSTANCE);
        return 1;
    }
    const CAvailabilityHistData& b = it->second;
    switch (CMibGroup::Column(ctx)) {
    case HI_NUMBER:
        KXVarBindSetInt(vb, KX_ASN_INTEGER, b.number);
        return 1;
    case HI_START:
        KXVarBindSetUInt(vb, KX_ASN_TIMETICKS, b.intervalStart);
        return 1;
    case HI_LASTTEST:
        KXVarBindSetUInt(vb, KX_ASN_TIMETICKS, b.lastTestStart);
        return 1;
    case HI_PERCENT:
        KXVarBindSetInt(vb, KX_ASN_INTEGER, b.percent);
        return 1;
    case HI_AVERAGE:
        KXVarBindSetInt(vb, KX_ASN_INTEGER, b.average);
        return 1;
    default:
        return 0;
    }
}

// ---- control and status columns ------------------------------------------------------------

int CAvailabilityGrpRow::GetStatusVar(KX_VARBIND_T* vb, int column) const
{
    std::lock_guard<std::recursive_mutex> g(m_mutex);
    // The status table has instances only for active rows. The control columns in GetCtrlVar stay
    // readable in any state.
    if (!IsActive()) {
        KXVarBindSetType(vb, KX_ASN_NOSUCHINSTANCE);
        return 1;
    }
    switch (column) {
    case ST_TIME:
        KXVarBindSetUInt(vb, KX_ASN_TIMETICKS, m_testStart);
        return 1;
    case ST_RESULT:
        KXVarBindSetInt(vb, KX_ASN_INTEGER, m_lastResult);
        return 1;
    case ST_PERCENT:
        KXVarBindSetInt(vb, KX_ASN_INTEGER, m_percent);
        return 1;
    case ST_AVERAGE:
        KXVarBindSetInt(vb, KX_ASN_INTEGER, m_average);
        return 1;
    default:
        return 0;
    }
}

// Reads a control or status column. Plain integer columns fall out of the switch with their value
// in v and share the assignment at the end, while the others return on their own.
int CAvailabilityGrpRow::GetCtrlVar(KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx) const
{
    const int col = CMibGroup::Column(ctx);
    if (col >= ST_TIME && col <= ST_AVERAGE)
        return GetStatusVar(vb, col);
    std::lock_guard<std::recursive_mutex> g(m_mutex);
    int32_t v;
    switch (col) {
    case COL_INDEX:
        return GetBaseCtrlVar(vb, CTRLROW_INDEX) ? 1 : 0;
    case COL_DEST:
        KXVarBindSetUInt(vb, KX_ASN_IPADDRESS, m_dest);
        vb->value.v.ip = m_dest;
        return 1;
    case COL_PORT: v = m_port; break;
    case COL_METHOD: v = m_method; break;
    case COL_SAMPLE: v = m_sample; break;
    case COL_DATACONTROL: v = m_dataControl; break;
    case COL_ONEVENT: v = m_onEvent; break;
    case COL_OFFEVENT: v = m_offEvent; break;
    case COL_EVENT: v = m_event; break;
    case COL_EVENTSTATUS: v = m_eventStatus; break;
    case COL_BUCKETSREQ: v = m_bucketsRequested; break;
    case COL_BUCKETSGRANTED: v = m_bucketsGranted; break;
    case COL_HISTORY: v = m_history; break;
    case COL_PASSEVENT: v = m_passEvent; break;
    case COL_FAILEVENT: v = m_failEvent; break;
    case COL_CREATETIME:
        return GetBaseCtrlVar(vb, CTRLROW_CREATETIME) ? 1 : 0;
    case COL_OWNER:
        return GetBaseCtrlVar(vb, CTRLROW_OWNER) ? 1 : 0;
    case COL_STATUS:
        return GetBaseCtrlVar(vb, CTRLROW_STATUS) ? 1 : 0;
    default:
        return 0;
    }
    KXVarBindSetInt(vb, KX_ASN_INTEGER, v);
    return 1;
}

// Handles a set in its reserve, commit and undo phases. Values are checked, then stored in each
// phase; an undo skips the range checks, so the value it brings is written back as it is. A return
// of 1 means handled, with any failure in err->status.
int CAvailabilityGrpRow::SetCtrlVar(KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx, KX_SNMPERROR_T* err)
{
    std::lock_guard<std::recursive_mutex> g(m_mutex);
    err->status = 0;
    const int col = CMibGroup::Column(ctx);
    const int phase = ctx->phase;
    const bool undo = phase == KX_PHASE_UNDO;

    if (col == COL_OWNER) {
        // The owner is fixed while the row is active, like most settings.
        if (phase == KX_PHASE_RESERVE && IsActive()) {
            err->status = KX_ERR_INCONSISTENTVALUE;
            return 1;
        }
        return SetBaseCtrlVar(vb, ctx, CTRLROW_OWNER, err) ? 1 : 0;
    }
    if (col == COL_STATUS)
        return SetBaseCtrlVar(vb, ctx, CTRLROW_STATUS, err) ? 1 : 0;

    // Lets through the writable columns only. The index, granted buckets, creation time and status
    // table end in the default branch with genErr.
    switch (col) {
    case COL_DEST:
    case COL_PORT:
    case COL_METHOD:
    case COL_SAMPLE:
    case COL_DATACONTROL:
    case COL_ONEVENT:
    case COL_OFFEVENT:
    case COL_EVENT:
    case COL_EVENTSTATUS:
    case COL_BUCKETSREQ:
    case COL_HISTORY:
    case COL_PASSEVENT:
    case COL_FAILEVENT:
        break;
    default:
        err->status = KX_ERR_GENERR;
        return 1;
    }
    const int wanted = col == COL_DEST ? KX_ASN_IPADDRESS : KX_ASN_INTEGER;
    if (vb->value.type != wanted) {
        // An undo with the wrong type is ignored without an error, as there is nothing it could
        // restore.
        if (!undo)
            err->status = KX_ERR_WRONGTYPE;
        return 1;
    }
    // The timers, handlers and probe were set up from these values at activation, so changing them
    // needs an inactive row. Data control and event status take effect on a running row.
    if (phase == KX_PHASE_RESERVE && IsActive() && col != COL_DATACONTROL && col != COL_EVENTSTATUS) {
        err->status = KX_ERR_INCONSISTENTVALUE;
        return 1;
    }
    const int32_t i = vb->value.v.i;
    if (!undo) {
        switch (col) {
        case COL_DEST:
            // a saved row that never had a destination comes back notReady
            if ((vb->value.v.ip == 0 && KXMasterBooted()) || vb->value.v.ip == 0xffffffffu)
                err->status = KX_ERR_WRONGVALUE;
            break;
        case COL_PORT:
        case COL_BUCKETSREQ:
            if (i < 0 || i > 65535)
                err->status = KX_ERR_WRONGVALUE;
            break;
        case COL_METHOD:
        case COL_DATACONTROL:
            if (i < 1 || i > 2)
                err->status = KX_ERR_WRONGVALUE;
            break;
        case COL_EVENTSTATUS:
            if (i < 1 || i > 3)
                err->status = KX_ERR_WRONGVALUE;
            break;
        case COL_SAMPLE:
        case COL_HISTORY:
            // the timers count hundredths of a second in 32 bits
            if (i < 0 || i > availability::kMaxInterval)
                err->status = KX_ERR_WRONGVALUE;
            break;
        // The event must exist, and the two must differ unless 0: setting the on event to 5 while
        // the off event is 5 gives inconsistentValue.
        case COL_ONEVENT:
        case COL_OFFEVENT:
            if (i < 0 || i > 65535)
                err->status = KX_ERR_WRONGVALUE;
            else if (!EventOk(i) || (i != 0 && i == (col == COL_ONEVENT ? m_offEvent : m_onEvent)))
                err->status = KX_ERR_INCONSISTENTVALUE;
            break;
        case COL_EVENT:
        case COL_PASSEVENT:
        case COL_FAILEVENT:
            if (i < 0 || i > 65535)
                err->status = KX_ERR_WRONGVALUE;
            else if (!EventOk(i))
                err->status = KX_ERR_INCONSISTENTVALUE;
            break;
        default:
            break;
        }
        // Leaves before the second switch, so a refused value is not stored.
        if (err->status)
            return 1;
    }

    switch (col) {
    case COL_DEST:
        m_dest = vb->value.v.ip;
        break;
    case COL_PORT:
        m_port = i;
        break;
    case COL_METHOD:
        m_method = i;
        break;
    case COL_SAMPLE:
        m_sample = i;
        // Without samples a history would make IsReady fail, so it is switched off too. This waits
        // for the commit, because undoing the sample column would not bring the old history back.
        if (phase == KX_PHASE_COMMIT && i == 0)
            m_history = 0;
        break;
    case COL_DATACONTROL:
        // acts at commit only; undo of a committed switch is not needed
        // as the switch is the last thing a commit does
        if (phase == KX_PHASE_COMMIT && i != m_dataControl) {
            m_dataControl = i;
            // On an inactive row only the setting is stored, and OnActivate acts on it later.
            // Since an unchanged value is skipped above, setting 1 again does not restart a
            // running test.
            if (IsActive()) {
                if (i == 1)
                    NormalActivate();
                else
                    StopDataCollecting();
            }
        }
        break;
    case COL_ONEVENT:
        m_onEvent = i;
        break;
    case COL_OFFEVENT:
        m_offEvent = i;
        break;
    case COL_EVENT:
        m_event = i;
        break;
    case COL_EVENTSTATUS:
        // Writing 1 rearms a failure event that has fired; this works on an active row.
        m_eventStatus = i;
        break;
    case COL_BUCKETSREQ:
        m_bucketsRequested = i;
        // The grant follows the request up to 65535. It is set at reserve, and an undo sets it
        // again from the value it brings.
        if (phase == KX_PHASE_RESERVE || undo)
            m_bucketsGranted = i > 65535 ? 65535 : i;
        break;
    case COL_HISTORY:
        m_history = i;
        break;
    case COL_PASSEVENT:
        m_passEvent = i;
        break;
    case COL_FAILEVENT:
        m_failEvent = i;
        break;
    default:
        break;
    }
    return 1;
}
