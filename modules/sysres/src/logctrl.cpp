// srLogControlTable (.1.3.6.1.4.1.1977.9.4.1.1) and its status table
// (.9.4.2.1): one row per followed file, a core timer per collecting row
// and one update thread per tick, events for stored lines and for the file
// vanishing and coming back, and the "logmon" configurator.
#include "logmon.h"

#include <kx/configurator.h>
#include <varnex/events.h>

#include <algorithm>
#include <climits>

namespace te_sysres {

namespace {

// Follows log files and reports their lines through SNMP and events. CLogCtrlTab passes requests
// to its rows; activating a row creates its source, and with data control on a timer starts
// threads that run Update. The source hands lines to Sink, which fills the data table and collects
// events, and these wait in g_pulses until PulseTimer or UpdateNow sends them. Where a row needs
// both locks, m_update, which guards the source, is taken before m_fields, which guards the column
// values. A row's timer and thread have to end before the row is freed.
enum {
    COL_INDEX = 1,
    COL_FILE,
    COL_FILTER,
    COL_INTERVAL,
    COL_WINDOW,
    COL_EVENT,
    COL_EVENTSTATUS,
    COL_LASTEVENT,
    COL_ACTIVATED,
    COL_DESCR,
    COL_OWNER,
    COL_STATUS,
    COL_LEVEL,
    COL_MODE,
    COL_POSITION,
    COL_DATACONTROL,
    ST_COUNT = 17,
    ST_LASTLINE,
    ST_OFFSET,
    ST_LASTOPEN,
    ST_TEXT
};

// Guards g_pulses, which update threads append to while another thread may be draining it.
std::mutex g_pulseMutex;
std::vector<LogPulse> g_pulses;
// Update threads still running; they queue their events before they leave.
std::atomic<int> g_updating{0};

// 0 stands for no event and passes without a lookup; RaiseEvent ignores it too.
bool EventOk(int32_t e)
{
    // Saved rows are replayed before the saved events exist.
    return e == 0 || !KXMasterBooted() || KXEventVerify(e);
}

// Copies by length, and a null or empty value gives an empty string.
std::string Text(const KX_VARBIND_T* vb)
{
    const KX_OCTETSTRING_T& os = vb->value.v.os;
    return os.len && os.data ? std::string(reinterpret_cast<const char*>(os.data), os.len) : std::string();
}

void SetText(KX_VARBIND_T* vb, const std::string& s)
{
    KXVarBindSetOctets(vb, KX_ASN_OCTETSTRING, s.data(), static_cast<int>(s.size()));
}

// Offsets have 64 bits and the position column 32: 3000000000 reads as 2147483647.
int32_t Saturate(int64_t v)
{
    return v > INT32_MAX ? INT32_MAX : (v < INT32_MIN ? INT32_MIN : static_cast<int32_t>(v));
}

} // namespace

// Timers count hundredths of a second: 30 gives 3000, and 0 is raised to one second, so 100. The
// product is formed in 64 bits, as the largest interval would overflow 32 before it could be cut
// to kMaxPeriod.
uint32_t PeriodTicks(int64_t seconds)
{
    if (seconds < 1)
        seconds = 1;
    const int64_t ticks = seconds * 100;
    return ticks > static_cast<int64_t>(kMaxPeriod) ? kMaxPeriod : static_cast<uint32_t>(ticks);
}

// Refuses control characters, DEL and the equals sign. Bytes from 0x80 up pass, so UTF-8 names are
// accepted, and so does an empty path.
bool PathAcceptable(const unsigned char* bytes, size_t n)
{
    for (size_t i = 0; i < n; ++i)
        if (bytes[i] < 0x20 || bytes[i] == 0x7f || bytes[i] == '=')
            return false;
    return true;
}

// Null tells the caller that the pattern does not compile. Otherwise the pointer carries mavFree
// as its deleter, so replacing a filter releases the old one.
FilterPtr CompileFilter(const std::string& text)
{
    MAV* m = mavCompile(text.data(), static_cast<int>(text.size()), MAV_EXTENDED);
    if (!m)
        return nullptr;
    return FilterPtr(m, mavFree);
}

// ---- the row ---------------------------------------------------------------------------------

class CLogCtrlEntry::Sink : public LineSink {
public:
    // Made on the stack for a single Update call; both pointers are borrowed and must outlive it.
    Sink(CLogCtrlEntry* row, std::vector<LogPulse>* out) : m_row(row), m_out(out) {}
    // Called by the source while it reads, so with m_update held. Without a data table the line is
    // not kept, but its event is still raised.
    void Store(uint32_t line, const std::string& text) override
    {
        if (CLogDataTab::m_this)
            CLogDataTab::m_this->AddRow(m_row->GetIndex(), line, text, m_row->m_level,
                                        static_cast<uint32_t>(m_row->m_window));
        m_row->RaiseEvent(*m_out, 13, line, text);
    }
    // The line has been reported already, so only its stored text changes and no second event is
    // raised.
    void Replace(uint32_t line, const std::string& text) override
    {
        if (CLogDataTab::m_this)
            CLogDataTab::m_this->ReplaceLastRow(m_row->GetIndex(), line, text);
    }
    // Line numbers start over after this, so lines stored under the old numbers have to go first.
    void Restart() override
    {
        if (CLogDataTab::m_this)
            CLogDataTab::m_this->RemoveCtrlRow(m_row->GetIndex());
    }

private:
    CLogCtrlEntry* m_row;
    std::vector<LogPulse>* m_out;
};

CCtrlRow* CLogCtrlEntry::New(int index)
{
    return new CLogCtrlEntry(index);
}

// A filter is in place from the start, so Update has one to pass even when the filter column is
// never set.
CLogCtrlEntry::CLogCtrlEntry(int index) : CCtrlRow(index, CTRLROW_ROWSTATUS), m_filter(CompileFilter(".*"))
{
}

CLogCtrlEntry::~CLogCtrlEntry()
{
    // a row deleted without deactivation still leaves nothing running
    if (m_timer)
        KXTimerRemove(m_timer);
    m_timer = 0;
    if (m_source)
        m_source->Stop();
    // Destroying a std::thread that is still joinable would terminate the process, so even a
    // finished one has to be joined.
    if (m_thread.joinable())
        m_thread.join();
}

std::string CLogCtrlEntry::Path() const
{
    return m_path;
}

int64_t CLogCtrlEntry::ColumnPosition() const
{
    std::lock_guard<std::mutex> f(m_fields);
    return m_position;
}

bool CLogCtrlEntry::HasSource() const
{
    // Waits for a running update, which holds this lock while it reads.
    std::lock_guard<std::mutex> u(m_update);
    return m_source != nullptr;
}

int CLogCtrlEntry::GetTableSize() const
{
    return CLogDataTab::m_this ? static_cast<int>(CLogDataTab::m_this->NumberCtrlRow(GetIndex())) : 0;
}

// The event status works as a trigger: 1 fires once and turns to 2, which blocks further events
// until it is set again, while 3 fires every time. With status 1, ten matching lines in one update
// give one event.
void CLogCtrlEntry::RaiseEvent(std::vector<LogPulse>& out, int specific, uint32_t line, const std::string& text)
{
    std::lock_guard<std::mutex> f(m_fields);
    if (m_event <= 0 || (m_eventStatus != 1 && m_eventStatus != 3))
        return;
    LogPulse p;
    // The values are copied under the lock, so the event can be sent later even if the row has
    // been changed or deleted by then.
    p.event = m_event;
    p.specific = specific;
    p.row = GetIndex();
    p.line = line;
    p.level = m_level;
    p.path = m_path;
    p.text = text.substr(0, kEventText);
    p.description = m_description;
    out.push_back(std::move(p));
    m_lastEvent = KXGetSysUpTime();
    if (m_eventStatus == 1)
        m_eventStatus = 2;
}

// Reads what is new in the file and publishes the result. Events gather in a local list, and the
// live position and the shared queue are updated only after both locks are released, so a slow
// call there does not block requests for the row.
void CLogCtrlEntry::Update()
{
    std::vector<LogPulse> pulses;
    bool publish = false;
    int64_t offset = 0;
    std::string path;
    {
        std::lock_guard<std::mutex> u(m_update);
        if (!m_source)
            return;
        Sink sink(this, &pulses);
        const int state = m_source->Update(m_filter.get(), m_mode, &sink);
        const int previous = m_lastState;
        // Only a change between two updates raises an event, so a file missing for ten updates in
        // a row raises 19 at most once.
        if (state == LOG_MISSING && previous == LOG_READ)
            RaiseEvent(pulses, 19, 0, std::string());
        if (state == LOG_READ && previous == LOG_MISSING)
            RaiseEvent(pulses, 18, 0, std::string());
        m_lastState = state;
        offset = m_source->GetCurrentPosition();
        // Locked only now, because RaiseEvent above takes the same mutex and a std::mutex cannot
        // be locked twice by one thread.
        std::lock_guard<std::mutex> f(m_fields);
        path = m_path;
        // While the file cannot be read, the status columns keep the values of the last good read.
        if (state == LOG_READ) {
            m_status[0] = m_source->matchCount;
            m_status[1] = m_source->lastMatchTime;
            m_statusOffset = offset;
            m_status[3] = m_source->lastOpenTime;
        }
        // Compared before m_position is overwritten, so an unchanged offset is not published
        // again.
        publish = m_position != offset;
        m_position = offset;
    }
    if (publish)
        CLogCtrlTab::LivePosition(GetIndex(), path, offset);
    CLogCtrlTab::QueuePulses(pulses);
}

// Updates in the caller's thread and sends at once. The queue is shared, so events of other rows
// go out with it.
void CLogCtrlEntry::UpdateNow()
{
    Update();
    CLogCtrlTab::SendPulses();
}

// Starts an update thread unless the last one is still at work. The lock is only tried, so a busy
// row skips this tick instead of holding up the caller.
int CLogCtrlEntry::TimerProc(uint32_t, uint32_t, void* user)
{
    auto* row = static_cast<CLogCtrlEntry*>(user);
    std::unique_lock<std::mutex> u(row->m_update, std::try_to_lock);
    // m_running covers the moments when a thread exists but does not hold m_update: before Update
    // has locked it and after it has let go.
    if (!u.owns_lock() || !row->m_source || row->m_running.load())
        return 0;
    // the last update has ended; collect its thread
    if (row->m_thread.joinable())
        row->m_thread.join();
    // Both marks are set before the thread exists, or it could finish and clear them first. The
    // catch block takes them back.
    row->m_running.store(true);
    ++g_updating;
    try {
        // The new thread may start at once, but its Update waits for m_update until this function
        // returns.
        row->m_thread = std::thread([row] {
            row->Update();
            --g_updating;
            row->m_running.store(false);
        });
    } catch (...) {
        // tried again at the next tick
        --g_updating;
        row->m_running.store(false);
        KXLog(2, "sysres: No thread for the update of log row %d", row->GetIndex());
        return 0;
    }
    // Started only after a successful launch, so a failed one leaves no drain timer behind.
    CLogCtrlTab::WatchPulses();
    return 0;
}

// Runs with a new source after OnActivate, or with the existing one when data control is switched
// on for an active row.
void CLogCtrlEntry::NormalActivate()
{
    {
        std::lock_guard<std::mutex> u(m_update);
        if (m_source)
            m_source->Restart();
    }
    // Starts the first update now instead of one interval later. The lock above has to be released
    // by then, as TimerProc tries to take it.
    TimerProc(0, 0, this);
    if (m_timer)
        KXTimerRemove(m_timer);
    // The timer holds a plain pointer to the row, so it has to be removed before the row is freed.
    m_timer = KXTimerAddDebug(TimerProc, PeriodTicks(m_interval), this, "COMPONENT", "sr_logctrlentry", 397);
    if (!m_timer)
        KXLog(2, "sysres: No timer for log row %d", GetIndex());
}

// With the timer gone, no new thread can replace the one being waited for. The first Stop is
// called without m_update, because the update holds that lock for its whole read and could not be
// told to end early otherwise.
void CLogCtrlEntry::StopDataCollecting()
{
    if (m_timer)
        KXTimerRemove(m_timer);
    m_timer = 0;
    // The update ends at its next line. It never waits for the core, so
    // this thread (the core's) can wait for it.
    if (m_source)
        m_source->Stop();
    if (m_thread.joinable())
        m_thread.join();
    std::lock_guard<std::mutex> u(m_update);
    if (m_source)
        m_source->Stop();
}

void CLogCtrlEntry::OnActivate()
{
    int64_t start = ColumnPosition();
    bool fromStateFile = false;
    int64_t saved = 0;
    // A saved offset counts only while the agent is starting and then wins over the position
    // column; a row activated later starts from the column.
    if (!KXMasterBooted() && CLogCtrlTab::GetFilePointer(m_path, saved)) {
        start = saved;
        fromStateFile = true;
        KXLog(5, "sysres: Starting from offset %lld for monitored file %s", static_cast<long long>(start),
              m_path.c_str());
    }
    int64_t offset;
    {
        std::lock_guard<std::mutex> u(m_update);
        m_source.reset(ILogSource::Create(m_path, start, fromStateFile));
        m_lastState = 0;
        offset = m_source->GetCurrentPosition();
    }
    {
        std::lock_guard<std::mutex> f(m_fields);
        // The column now shows the source's own position instead of the requested start.
        m_position = offset;
    }
    CLogCtrlTab::LivePosition(GetIndex(), m_path, offset);
    // With data control off the row has a source but neither timer nor thread; setting it to 1
    // later starts both.
    if (m_dataControl == 1)
        NormalActivate();
}

void CLogCtrlEntry::OnDeactivate()
{
    // Saved offsets are looked up only before the agent has booted, so after that they can be
    // dropped.
    if (KXMasterBooted())
        CLogCtrlTab::ClearPositionMap();
    if (m_dataControl == 1)
        StopDataCollecting();
    {
        std::lock_guard<std::mutex> u(m_update);
        // Freed under the lock, so an update in progress ends first and a later one finds null and
        // returns.
        m_source.reset();
    }
    {
        std::lock_guard<std::mutex> f(m_fields);
        m_status[0] = m_status[1] = m_status[3] = 0;
        m_statusOffset = 0;
    }
    if (CLogDataTab::m_this)
        CLogDataTab::m_this->RemoveCtrlRow(GetIndex());
    CLogCtrlTab::LiveRemove(GetIndex());
}

// Reads under m_fields, so a running update cannot change a value halfway through. It does not
// take m_update, and a request therefore need not wait for a long read of the file.
int CLogCtrlEntry::GetCtrlVar(KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx) const
{
    const int col = CMibGroup::Column(ctx);
    std::lock_guard<std::mutex> f(m_fields);
    switch (col) {
    case COL_INDEX:
        return GetBaseCtrlVar(vb, CTRLROW_INDEX) ? 1 : 0;
    case COL_FILE:
        SetText(vb, m_path);
        return 1;
    case COL_FILTER:
        SetText(vb, m_filterText);
        return 1;
    case COL_INTERVAL:
        KXVarBindSetInt(vb, KX_ASN_INTEGER, m_interval);
        return 1;
    case COL_WINDOW:
        KXVarBindSetInt(vb, KX_ASN_INTEGER, m_window);
        return 1;
    case COL_EVENT:
        KXVarBindSetInt(vb, KX_ASN_INTEGER, m_event);
        return 1;
    case COL_EVENTSTATUS:
        KXVarBindSetInt(vb, KX_ASN_INTEGER, m_eventStatus);
        return 1;
    case COL_LASTEVENT:
        KXVarBindSetUInt(vb, KX_ASN_TIMETICKS, m_lastEvent);
        return 1;
    case COL_ACTIVATED:
        KXVarBindSetUInt(vb, KX_ASN_TIMETICKS, GetCreateTime());
        return 1;
    case COL_DESCR:
        SetText(vb, m_description);
        return 1;
    case COL_OWNER:
        return GetBaseCtrlVar(vb, CTRLROW_OWNER) ? 1 : 0;
    case COL_STATUS:
        return GetBaseCtrlVar(vb, CTRLROW_STATUS) ? 1 : 0;
    case COL_LEVEL:
        KXVarBindSetInt(vb, KX_ASN_INTEGER, m_level);
        return 1;
    case COL_MODE:
        KXVarBindSetInt(vb, KX_ASN_INTEGER, m_mode);
        return 1;
    case COL_POSITION:
        KXVarBindSetInt(vb, KX_ASN_INTEGER, Saturate(m_position));
        return 1;
    case COL_DATACONTROL:
        KXVarBindSetInt(vb, KX_ASN_INTEGER, m_dataControl);
        return 1;
    case ST_COUNT:
        KXVarBindSetUInt(vb, KX_ASN_COUNTER32, m_status[0]);
        return 1;
    case ST_LASTLINE:
        KXVarBindSetUInt(vb, KX_ASN_TIMETICKS, m_status[1]);
        return 1;
    case ST_OFFSET:
        // Offsets beyond 32 bits show the largest gauge value: 5000000000 reads as 4294967295.
        KXVarBindSetUInt(vb, KX_ASN_GAUGE32,
                         m_statusOffset > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(m_statusOffset));
        return 1;
    case ST_LASTOPEN:
        KXVarBindSetUInt(vb, KX_ASN_TIMETICKS, m_status[3]);
        return 1;
    case ST_TEXT:
        SetText(vb, std::string());
        return 1;
    default:
        return 0;
    }
}

// Called for the phases of a set. A refusal is reported in err->status while the return value
// stays 1. Undo skips the value checks below, since it brings back a value the row held before.
int CLogCtrlEntry::SetCtrlVar(KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx, KX_SNMPERROR_T* err)
{
    err->status = 0;
    // the undo of a value that did not exist
    if (vb->value.type == KX_ASN_NOSUCHINSTANCE)
        return 1;
    const int col = CMibGroup::Column(ctx);
    const int phase = ctx->phase;
    const bool undo = phase == KX_PHASE_UNDO;
    const bool checking = phase == KX_PHASE_RESERVE || phase == KX_PHASE_CONSISTENT;

    // Handed to the base class before the checks below, which know nothing of row status values.
    if (col == COL_STATUS)
        return SetBaseCtrlVar(vb, ctx, CTRLROW_STATUS, err) ? 1 : 0;

    bool text = false;
    switch (col) {
    case COL_FILE:
    case COL_FILTER:
    case COL_DESCR:
    case COL_OWNER:
        text = true;
        break;
    case COL_INTERVAL:
    case COL_WINDOW:
    case COL_EVENT:
    case COL_EVENTSTATUS:
    case COL_LEVEL:
    case COL_MODE:
    case COL_POSITION:
    case COL_DATACONTROL:
        break;
    default:
        if (!undo)
            err->status = KX_ERR_INCONSISTENTVALUE;
        return 1;
    }
    // The type decides which member of the value may be read, so it is tested before the number or
    // the octets are used.
    if (vb->value.type != (text ? KX_ASN_OCTETSTRING : KX_ASN_INTEGER)) {
        if (!undo)
            err->status = KX_ERR_WRONGTYPE;
        return 1;
    }
    const int32_t v = text ? 0 : vb->value.v.i;

    // The limits repeat those in m_vars, so a change has to be made in both places. The position
    // has none: negative starts are allowed.
    if (!undo) {
        bool bad = false;
        switch (col) {
        case COL_FILE:
            bad = vb->value.v.os.len > 255 || !PathAcceptable(vb->value.v.os.data, vb->value.v.os.len);
            // judged once per request; every open judges the file again
            if (!bad && phase == KX_PHASE_RESERVE && KXIsAgentPath(Text(vb).c_str())) {
                KXLog(2, "sysres: Log row %d refused: %s leads to one of the agent's own files", GetIndex(),
                      Text(vb).c_str());
                bad = true;
            }
            break;
        case COL_FILTER:
            bad = vb->value.v.os.len > 1023;
            break;
        case COL_DESCR:
        case COL_OWNER:
            bad = vb->value.v.os.len > 255;
            break;
        case COL_INTERVAL:
        case COL_WINDOW:
            bad = v < 1;
            break;
        case COL_EVENT:
            bad = v < 0 || v > 65535;
            break;
        case COL_EVENTSTATUS:
            bad = v < 1 || v > 3;
            break;
        case COL_LEVEL:
            bad = v < 1 || v > 4;
            break;
        case COL_MODE:
        case COL_DATACONTROL:
            bad = v < 1 || v > 2;
            break;
        default:
            break;
        }
        if (bad) {
            err->status = KX_ERR_WRONGVALUE;
            return 1;
        }
    }

    // Handled before the active test, so a fired event can be set from 2 back to 1 without
    // deactivating the row.
    if (col == COL_EVENTSTATUS) {
        std::lock_guard<std::mutex> f(m_fields);
        m_eventStatus = v;
        return 1;
    }

    if (IsActive()) {
        if (col == COL_DATACONTROL) {
            // Starting or stopping is a real action, so it waits for commit; setting the present
            // value again does nothing.
            if (phase == KX_PHASE_COMMIT && v != m_dataControl) {
                m_dataControl = v;
                if (v == 1)
                    NormalActivate();
                else
                    StopDataCollecting();
            }
            return 1;
        }
        // A row activated earlier in this request took its values at
        // reserve: the later phases find them in place.
        bool same = false;
        {
            std::lock_guard<std::mutex> f(m_fields);
            switch (col) {
            case COL_FILE: same = Text(vb) == m_path; break;
            case COL_FILTER: same = Text(vb) == m_filterText; break;
            case COL_DESCR: same = Text(vb) == m_description; break;
            case COL_INTERVAL: same = v == m_interval; break;
            case COL_WINDOW: same = v == m_window; break;
            case COL_EVENT: same = v == m_event; break;
            case COL_LEVEL: same = v == m_level; break;
            case COL_MODE: same = v == m_mode; break;
            // Activation has replaced the position with the source's own, so a comparison with the
            // requested value would fail for no reason.
            case COL_POSITION: same = true; break;
            default: break;
            }
        }
        // The owner is kept by the base class, so it is compared here, outside the lock. The
        // length is tested first, which keeps std::equal within both buffers.
        if (col == COL_OWNER) {
            KX_OCTETSTRING_T o = GetOwner();
            same = o.len == vb->value.v.os.len && (o.len == 0 || std::equal(o.data, o.data + o.len, vb->value.v.os.data));
        }
        // In the two checking phases even an unchanged value is refused on an active row; in later
        // phases only a different one is.
        if (!undo && (checking || !same))
            err->status = KX_ERR_INCONSISTENTVALUE;
        return 1;
    }

    if (col == COL_OWNER)
        return SetBaseCtrlVar(vb, ctx, CTRLROW_OWNER, err) ? 1 : 0;

    // Undo runs through the same assignments with the old value in vb, so it needs no code of its
    // own.
    std::lock_guard<std::mutex> f(m_fields);
    switch (col) {
    case COL_FILE:
        m_path = Text(vb);
        break;
    case COL_FILTER: {
        const std::string t = Text(vb);
        // Compiled once per request rather than in each phase, and again at undo to bring the old
        // pattern back. A pattern that does not compile leaves m_filter and m_filterText as they
        // are.
        if (phase == KX_PHASE_CONSISTENT || undo) {
            FilterPtr compiled = CompileFilter(t);
            if (!compiled) {
                if (!undo)
                    err->status = KX_ERR_WRONGVALUE;
                return 1;
            }
            m_filter = std::move(compiled);
        }
        m_filterText = t;
        break;
    }
    case COL_DESCR:
        m_description = Text(vb);
        break;
    case COL_INTERVAL:
        m_interval = v;
        break;
    case COL_WINDOW:
        m_window = v;
        break;
    case COL_EVENT:
        if (!undo && !EventOk(v)) {
            err->status = KX_ERR_INCONSISTENTVALUE;
            return 1;
        }
        m_event = v;
        break;
    case COL_LEVEL:
        m_level = v;
        break;
    case COL_MODE:
        m_mode = v;
        break;
    case COL_POSITION:
        m_position = v;
        break;
    case COL_DATACONTROL:
        // The other columns take their value in earlier phases too; this one waits for commit, as
        // it does on an active row.
        if (phase == KX_PHASE_COMMIT)
            m_dataControl = v;
        break;
    default:
        break;
    }
    return 1;
}

// ---- the table -------------------------------------------------------------------------------

CLogCtrlTab* CLogCtrlTab::m_this = nullptr;

// Only read-create columns get a set handler. lo and hi limit a number, llo and lhi the length of
// a string, and col is the number that GetCtrlVar and SetCtrlVar switch on.
#define LC_VAR(oid, type, access, lo, hi, llo, lhi, col)                                                       \
    {(char*)oid, type, access, lo, hi, llo, lhi, CLogCtrlTab::FileGetProc, CLogCtrlTab::FileGetNextProc,   \
     (access) == KX_ACCESS_READ_CREATE ? CLogCtrlTab::FileSetProc : nullptr, (void*)(intptr_t)col}
#define LC_RC(oid, type, lo, hi, llo, lhi, col) LC_VAR(oid, type, KX_ACCESS_READ_CREATE, lo, hi, llo, lhi, col)
#define LC_RO(oid, type, col) LC_VAR(oid, type, KX_ACCESS_READ_ONLY, 0, 0, 0, 0, col)

// The status table's columns 1 to 5 carry on the numbering as 17 to 21, so one pair of get
// handlers serves both tables. Init passes the count of 21 again and has to follow a change here.
KX_MIBVAR_T CLogCtrlTab::m_vars[21] = {
    LC_VAR("4.1.1.1", KX_ASN_INTEGER, KX_ACCESS_NOT_ACCESSIBLE, 0, 0, 0, 0, 1),
    LC_RC("4.1.1.2", KX_ASN_OCTETSTRING, 0, 0, 0, 255, 2),
    LC_RC("4.1.1.3", KX_ASN_OCTETSTRING, 0, 0, 0, 1023, 3),
    LC_RC("4.1.1.4", KX_ASN_INTEGER, 1, 2147483647, 0, 0, 4),
    LC_RC("4.1.1.5", KX_ASN_INTEGER, 1, 2147483647, 0, 0, 5),
    LC_RC("4.1.1.6", KX_ASN_INTEGER, 0, 65535, 0, 0, 6),
    LC_RC("4.1.1.7", KX_ASN_INTEGER, 1, 3, 0, 0, 7),
    LC_RO("4.1.1.8", KX_ASN_TIMETICKS, 8),
    LC_RO("4.1.1.9", KX_ASN_TIMETICKS, 9),
    LC_RC("4.1.1.10", KX_ASN_OCTETSTRING, 0, 0, 0, 255, 10),
    LC_RC("4.1.1.11", KX_ASN_OCTETSTRING, 0, 0, 0, 255, 11),
    LC_RC("4.1.1.12", KX_ASN_INTEGER, 1, 6, 0, 0, 12),
    LC_RC("4.1.1.13", KX_ASN_INTEGER, 1, 4, 0, 0, 13),
    LC_RC("4.1.1.14", KX_ASN_INTEGER, 1, 2, 0, 0, 14),
    LC_RC("4.1.1.15", KX_ASN_INTEGER, 0, 0, 0, 0, 15),
    LC_RC("4.1.1.16", KX_ASN_INTEGER, 1, 2, 0, 0, 16),
    LC_RO("4.2.1.1", KX_ASN_COUNTER32, 17),
    LC_RO("4.2.1.2", KX_ASN_TIMETICKS, 18),
    LC_RO("4.2.1.3", KX_ASN_GAUGE32, 19),
    LC_RO("4.2.1.4", KX_ASN_TIMETICKS, 20),
    LC_RO("4.2.1.5", KX_ASN_OCTETSTRING, 21),
};

CLogCtrlTab::CLogCtrlTab() : CCtrlGroup(CLogCtrlEntry::New)
{
    // Set before Init registers the static callbacks, which find the table through it.
    m_this = this;
}

CLogCtrlTab::~CLogCtrlTab()
{
    // Deregistered first, so no request reaches the rows while they are being deleted.
    if (m_handle > 0)
        KXMibModuleDeregister(m_handle);
    m_handle = 0;
    // rows first: their deactivation ends the update threads
    delete m_table;
    m_table = nullptr;
    if (m_pulseTimer)
        KXTimerRemove(m_pulseTimer);
    m_pulseTimer = 0;
    {
        std::lock_guard<std::mutex> g(g_pulseMutex);
        // Cleared after the rows are gone, when none of their threads can add to it; events still
        // waiting are dropped.
        g_pulses.clear();
    }
    delete m_config;
    m_config = nullptr;
    if (m_this == this)
        m_this = nullptr;
}

bool CLogCtrlTab::Init()
{
    m_handle = KXMibModuleRegister_cpp(".1.3.6.1.4.1.1977.9", m_vars, 21, nullptr, "srLogControlTable",
                                       "System Resources Log Control Table");
    if (m_handle <= 0)
        return false;
    using tessaro::IConfigurator;
    // 12 and 11 are the status and owner columns; the numbers in the calls below are column
    // numbers as well.
    IConfigurator* c = IConfigurator::Create("logmon", "log monitor control table", ".1.3.6.1.4.1.1977.9.4.1.1",
                                             IConfigurator::ROW_STATUS, 12, 11);
    // Without a configurator the table still works and Init succeeds; SaveCtrlState then writes
    // nothing.
    if (c) {
        c->AddString(2, "file", "File to monitor");
        c->AddString(3, "filter", "Line match filter");
        c->AddInteger(4, "interval", "Update interval");
        c->AddInteger(5, "windowsize", "Window size");
        c->AddInteger(6, "event", "Index of event to be fired on a match");
        c->AddInteger(7, "eventstatus", "Event status");
        c->AddEnum(7, 1, "ready");
        c->AddEnum(7, 2, "fired");
        c->AddEnum(7, -3, "alwaysReady");
        c->AddEnum(7, 3, "alwaysready");
        c->AddString(10, "description", "Monitor description");
        c->AddAlias("description", "descr");
        c->AddInteger(13, "deflevel", "Default severity level");
        c->AddEnum(13, 1, "unknown");
        c->AddEnum(13, 2, "information");
        c->AddEnum(13, 3, "warning");
        c->AddEnum(13, 4, "error");
        c->AddInteger(14, "mode", "Filter match mode");
        c->AddEnum(14, 1, "include");
        c->AddEnum(14, 2, "exclude");
        c->AddInteger(16, "datacontrol", "Data control");
        c->AddAlias("datacontrol", "datactrl");
        c->AddEnum(16, 1, "on");
        c->AddEnum(16, 2, "off");
        c->AddInteger(15, "position", "Set the initial file position pointer");
        c->Commit();
    }
    m_config = c;
    return true;
}

void CLogCtrlTab::SaveCtrlState(FILE* file, bool keepPositions)
{
    if (!m_config || !file)
        return;
    // Column 15 is the file position. Whether it is saved is set anew on every call, so an earlier
    // save has no effect on this one.
    m_config->SetSaved(15, keepPositions ? 1 : 0);
    m_config->Save(file);
}

int CLogCtrlTab::FileGetProc(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx)
{
    // m_table is tested too, because the destructor clears it while m_this still points here.
    return m_this && m_this->m_table ? m_this->m_table->Get(vb, ctx) : 0;
}

int CLogCtrlTab::FileGetNextProc(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx)
{
    return m_this && m_this->m_table ? m_this->m_table->GetNext(vb, ctx) : 0;
}

int CLogCtrlTab::FileSetProc(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx, KX_SNMPERROR_T* err)
{
    return m_this && m_this->m_table ? m_this->m_table->Set(vb, ctx, err) : 0;
}

// ---- events ----------------------------------------------------------------------------------

void CLogCtrlTab::QueuePulses(std::vector<LogPulse>& pulses)
{
    if (pulses.empty())
        return;
    std::lock_guard<std::mutex> g(g_pulseMutex);
    // a core that cannot keep up loses the oldest events, not its memory
    constexpr size_t kMaxQueued = 10000;
    for (auto& p : pulses)
        g_pulses.push_back(std::move(p));
    // Added first and trimmed afterwards, so the newest events survive: with 10250 waiting, the
    // first 250 go.
    if (g_pulses.size() > kMaxQueued) {
        KXLog(2, "sysres: %zu log events dropped", g_pulses.size() - kMaxQueued);
        g_pulses.erase(g_pulses.begin(), g_pulses.begin() + static_cast<long>(g_pulses.size() - kMaxQueued));
    }
    pulses.clear();
}

// Events are drained while updates run and stop with the last of them: an
// idle module keeps no timer.
void CLogCtrlTab::WatchPulses()
{
    // One timer drains the queue for all rows, ten times a second; while it exists, further calls
    // do nothing.
    if (m_this && !m_this->m_pulseTimer)
        m_this->m_pulseTimer = KXTimerAddDebug(PulseTimer, 10, nullptr, "COMPONENT", "sr_logctrltab", 120);
}

int CLogCtrlTab::PulseTimer(uint32_t, uint32_t, void*)
{
    // read before draining: a thread that has left queued its events first
    const bool busy = g_updating.load() > 0;
    SendPulses();
    if (busy)
        return 0;
    // Forgetting the timer lets WatchPulses add a new one at the next update, while the -1 ends
    // this one.
    if (m_this)
        m_this->m_pulseTimer = 0;
    return -1;
}

void CLogCtrlTab::SendPulses()
{
    std::vector<LogPulse> pulses;
    {
        std::lock_guard<std::mutex> g(g_pulseMutex);
        // Swapping the queue out keeps the lock short: update threads can go on queuing while the
        // events are built and sent.
        pulses.swap(g_pulses);
    }
    KX_OBJID_T enterprise;
    KXObjidInit(&enterprise);
    KXObjidSetStr(&enterprise, ".1.3.6.1.4.1.1977");
    for (const LogPulse& p : pulses) {
        // 13 reports a stored line and carries path, text, level and description. The others, 18
        // and 19, report the file coming back or vanishing and carry only path and description.
        const bool line = p.specific == 13;
        KX_VARBINDLIST_T list;
        KXVarBindListInit(&list);
        const uint32_t row = static_cast<uint32_t>(p.row);
        const uint32_t rowLine[2] = {row, p.line};
        // If the list cannot be sized, the event is still pulsed, but without these values.
        if (KXVarBindListRealloc(&list, line ? 4 : 2)) {
            int i = 0;
            KXObjidSetStr(&list.list[i].oid, ".1.3.6.1.4.1.1977.9.4.1.1.2");
            KXObjidAppend(&list.list[i].oid, &row, 1);
            KXVarBindSetOctets(&list.list[i++], KX_ASN_OCTETSTRING, p.path.data(), static_cast<int>(p.path.size()));
            if (line) {
                KXObjidSetStr(&list.list[i].oid, ".1.3.6.1.4.1.1977.9.4.3.1.3");
                KXObjidAppend(&list.list[i].oid, rowLine, 2);
                KXVarBindSetOctets(&list.list[i++], KX_ASN_OCTETSTRING, p.text.data(),
                                   static_cast<int>(p.text.size()));
                KXObjidSetStr(&list.list[i].oid, ".1.3.6.1.4.1.1977.9.4.3.1.4");
                KXObjidAppend(&list.list[i].oid, rowLine, 2);
                KXVarBindSetInt(&list.list[i++], KX_ASN_INTEGER, p.level);
            }
            KXObjidSetStr(&list.list[i].oid, ".1.3.6.1.4.1.1977.9.4.1.1.10");
            KXObjidAppend(&list.list[i].oid, &row, 1);
            KXVarBindSetOctets(&list.list[i], KX_ASN_OCTETSTRING, p.description.data(),
                               static_cast<int>(p.description.size()));
        }
        // The trap's OID is the enterprise, a 0 and the specific number, the usual SNMPv2 form of
        // an enterprise trap: a stored line gives .1.3.6.1.4.1.1977.0.13.
        KX_OBJID_T trap;
        KXObjidInit(&trap);
        KXObjidSetStr(&trap, ".1.3.6.1.4.1.1977.0");
        const uint32_t s = static_cast<uint32_t>(p.specific);
        KXObjidAppend(&trap, &s, 1);
        KXEventPulse(p.event, &trap, &enterprise, p.specific, &list, nullptr);
        // Freed only after the pulse has used it; each event builds its own list.
        KXVarBindListFree(&list);
    }
}

} // namespace te_sysres
