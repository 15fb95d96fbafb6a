// Control table .1.3.6.1.4.1.1977.30.1.1: one row per monitored file
// pattern, its SET rules, the start and stop of monitoring, the engine's
// callback and the row's events.
//
// Patterns on an active row never change: a running client matches with
// them on its monitor thread. Data control acts at commit, so a SET that
// fails in a later binding leaves monitoring as it was. Events are queued in
// the callback and pulsed after it returns, with no lock of the module held.
#include "engine.h"
#include "tables.h"

#include <varnex/events.h>
#include <zeb/environment.h>

#include <cstring>
#include <string>
#include <vector>

namespace logMonEx {

namespace {

// A SET passes through Reserve, Assign, Consistent and Commit; activation, or a commit of column
// 18 on an active row, calls StartMonitoring, which hands the engine a ClientInfo pointing back at
// the row. The engine calls Cbk on its monitor threads, where ProcessCbk brings the stats row up
// to date, then adds or clears history rows and queues events in t_pending for FlushEvents to send
// from the same thread. m_cbMutex guards the event status, last event time and sequence counters
// shared by those threads and the SET and GET side. Where a table's group lock is needed too, it
// is taken first.
const var_t kControlVars[] = {
    {1, KX_ASN_INTEGER, KX_ACCESS_NOT_ACCESSIBLE, 1, 65535},
    {2, KX_ASN_INTEGER, KX_ACCESS_READ_CREATE, 1, 6},
    {3, KX_ASN_OCTETSTRING, KX_ACCESS_READ_CREATE, 0, 1023},
    {4, KX_ASN_OCTETSTRING, KX_ACCESS_READ_CREATE, 0, 1023},
    {5, KX_ASN_OCTETSTRING, KX_ACCESS_READ_CREATE, 0, 1023},
    {6, KX_ASN_OCTETSTRING, KX_ACCESS_READ_CREATE, 0, 1023},
    {7, KX_ASN_INTEGER, KX_ACCESS_READ_CREATE, 1, 2147483647},
    {8, KX_ASN_INTEGER, KX_ACCESS_READ_CREATE, 0, 4096},
    {9, KX_ASN_INTEGER, KX_ACCESS_READ_CREATE, 0, 2147483647},
    {10, KX_ASN_INTEGER, KX_ACCESS_READ_CREATE, 0, 65535},
    {11, KX_ASN_INTEGER, KX_ACCESS_READ_CREATE, 1, 3},
    {12, KX_ASN_TIMETICKS, KX_ACCESS_READ_ONLY, 0, 0},
    {13, KX_ASN_TIMETICKS, KX_ACCESS_READ_ONLY, 0, 0},
    {14, KX_ASN_OCTETSTRING, KX_ACCESS_READ_CREATE, 0, 255},
    {15, KX_ASN_OCTETSTRING, KX_ACCESS_READ_CREATE, 0, 255},
    {16, KX_ASN_INTEGER, KX_ACCESS_READ_CREATE, 1, 4},
    {17, KX_ASN_INTEGER, KX_ACCESS_READ_CREATE, 1, 2},
    {18, KX_ASN_INTEGER, KX_ACCESS_READ_CREATE, 1, 2},
    {19, KX_ASN_OCTETSTRING, KX_ACCESS_READ_CREATE, 0, 1023},
    {20, KX_ASN_OCTETSTRING, KX_ACCESS_READ_CREATE, 0, 1023},
    {21, KX_ASN_OCTETSTRING, KX_ACCESS_READ_CREATE, 0, 1023},
    {0, 0, 0, 0, 0},
};

// Prefixes for the event bindings. A full name is the entry, then ".column", then the row index:
// column 3 of control row 7 becomes .1.3.6.1.4.1.1977.30.1.1.3.7.
constexpr const char* kEnterprise = ".1.3.6.1.4.1.1977";
constexpr const char* kControlEntry = ".1.3.6.1.4.1.1977.30.1.1";
constexpr const char* kStatsEntry = ".1.3.6.1.4.1.1977.30.2.1";
constexpr const char* kHistoryEntry = ".1.3.6.1.4.1.1977.30.3.1";

// Takes the length from the value rather than from a terminator, so embedded NUL bytes stay in the
// string. Null data and zero length both give an empty string.
std::string Text(const KX_ASNVALUE_T* v)
{
    if (!v->v.os.data || v->v.os.len == 0)
        return std::string();
    return std::string(reinterpret_cast<const char*>(v->v.os.data), v->v.os.len);
}

void PutText(KX_ASNVALUE_T* v, const std::string& s)
{
    KXOctetStringSetN(&v->v.os, s.data(), static_cast<int>(s.size()));
}

// These texts let any piece begin an entry, so StartMonitoring leaves info.begin null for them
// instead of passing the compiled pattern. The comparison is literal: another spelling such as
// "^.*$" still goes through the matcher.
bool IsBeginAny(const std::string& s)
{
    return s == "^" || s == "^.+" || s == "^.*" || s == "^.";
}

// An event waiting to be pulsed by the thread that queued it.
struct PendingEvent {
    int event = 0;
    int specific = 0;
    // Copying a PendingEvent copies the list head only, not the bindings. The copy in t_pending is
    // the one that FlushEvents frees, so the local it was pushed from must not be freed as well.
    KX_VARBINDLIST_T vbl{};
};
// Thread-local, so the queue needs no lock, but FlushEvents must run on the thread that ran the
// callback or it finds nothing to send.
thread_local std::vector<PendingEvent> t_pending;

// Grows the list by one binding and names it base plus ids. The pointer leads into the list's
// array, which the next call may move, so fill the binding before asking for another. On null,
// callers leave that binding out and still send the rest.
KX_VARBIND_T* NewBinding(KX_VARBINDLIST_T& vbl, const std::string& base, const std::vector<uint32_t>& ids)
{
    if (!KXVarBindListRealloc(&vbl, vbl.count + 1))
        return nullptr;
    KX_VARBIND_T* vb = &vbl.list[vbl.count - 1];
    KXObjidSetStr(&vb->oid, base.c_str());
    if (!ids.empty())
        KXObjidAppend(&vb->oid, ids.data(), static_cast<int>(ids.size()));
    return vb;
}

void AddOctets(KX_VARBINDLIST_T& vbl, const std::string& base, const std::vector<uint32_t>& ids, const char* data,
               size_t n)
{
    if (KX_VARBIND_T* vb = NewBinding(vbl, base, ids))
        KXVarBindSetOctets(vb, KX_ASN_OCTETSTRING, data, static_cast<int>(n));
}

} // namespace

// ---- table --------------------------------------------------------------------------------

LogMonExControlTable* LogMonExControlTable::_instance = nullptr;

LogMonExControlTable::LogMonExControlTable() : IMelisBasicControlTable(kControlVars, 2, 0, 0, false) {}

melis::IMelisRow* LogMonExControlTable::CreateRow()
{
    return new LogMonExControlRow();
}

LogMonExControlTable* LogMonExControlTable::Instance()
{
    if (!_instance)
        _instance = new LogMonExControlTable();
    return _instance;
}

// Predestruct runs while the object is still complete; inside a base class destructor, virtual
// calls no longer reach this class. Clearing _instance lets a later Instance() build a new table.
void LogMonExControlTable::DeleteInstance()
{
    if (_instance)
        _instance->Predestruct();
    delete _instance;
    _instance = nullptr;
}

// ---- row ------------------------------------------------------------------------------------

LogMonExControlRow::LogMonExControlRow()
{
    // The initial texts are compiled at once, so a row whose SET never touches columns 4 to 6
    // still has patterns to start with.
    m_cFilter = log_monitor::CompilePattern(m_filter);
    m_cBegin = log_monitor::CompilePattern(m_begin);
    m_cEnd = log_monitor::CompilePattern(m_end);
}

// The engine holds this row's address as the callback owner, so the registration has to be gone
// before the memory is.
LogMonExControlRow::~LogMonExControlRow()
{
    StopMonitoring();
}

void LogMonExControlRow::Get(int column, KX_ASNVALUE_T* v) const
{
    switch (column) {
    case 1: v->v.i = static_cast<int32_t>(GetIndex()); break;
    case 3: PutText(v, m_logfile); break;
    case 4: PutText(v, m_filter); break;
    case 5: PutText(v, m_begin); break;
    case 6: PutText(v, m_end); break;
    case 7: v->v.i = m_interval; break;
    case 8: v->v.i = m_displayLimit; break;
    case 9: v->v.i = m_window; break;
    case 10: v->v.i = m_event; break;
    case 11: v->v.i = EventStatus(); break;
    case 12: {
        // Monitor threads write this value in TakeEvent, hence the lock; column 11 gets the same
        // protection through EventStatus().
        std::lock_guard<std::mutex> g(m_cbMutex);
        v->v.u = m_lastEvent;
        break;
    }
    case 13: v->v.u = m_activated; break;
    case 14: PutText(v, m_descr); break;
    case 15: PutText(v, m_owner); break;
    case 16: v->v.i = m_level; break;
    case 17: v->v.i = m_mode; break;
    case 18: v->v.i = m_dataControl; break;
    case 19: PutText(v, m_reverse); break;
    case 20: PutText(v, m_rolled); break;
    case 21: PutText(v, m_brackets); break;
    }
}

int LogMonExControlRow::EventStatus() const
{
    std::lock_guard<std::mutex> g(m_cbMutex);
    return m_eventStatus;
}

// The first path of a pattern ('|' between paths, environment variables
// expanded as monitoring does) that leads to one of the agent's own files.
static bool NamesAgentFile(const std::string& pattern, std::string* which)
{
    std::string expanded;
    // When expansion fails the raw text is used, the same fallback as in StartMonitoring, so the
    // check and the monitoring look at the same paths.
    if (!zeb::ExpandEnvironment(pattern, expanded))
        expanded = pattern;
    // Each part is judged separately: "/var/log/a.log|/var/log/b.log" gives two checks, and one
    // hit refuses the whole value.
    for (const std::string& path : log_monitor::SplitGlobs(expanded)) {
        if (KXIsAgentPath(path.c_str())) {
            *which = path;
            return true;
        }
    }
    return false;
}

int LogMonExControlRow::Reserve(int column, const KX_ASNVALUE_T* v)
{
    // Judged once per request; every open judges the file again, and the
    // files a wildcard finds are judged as they are found.
    std::string own;
    // On an active row the check is skipped because Consistent refuses column 3 there anyway.
    if (column == 3 && v->type == KX_ASN_OCTETSTRING && GetStatus() != melis::RS_ACTIVE &&
        NamesAgentFile(Text(v), &own)) {
        KXLog(2, "[LOGMONX] Row %u refused: %s leads to one of the agent's own files", GetIndex(), own.c_str());
        return KX_ERR_WRONGVALUE;
    }
    return melis::IMelisBasicControlRow::Reserve(column, v);
}

// Stores the new value in the row. For pattern columns the text is compiled first, and text and
// pattern are replaced only if that succeeds, so a refused pattern leaves both members as they
// were.
bool LogMonExControlRow::Assign(int column, const KX_ASNVALUE_T* v)
{
    if (GetStatus() == melis::RS_ACTIVE && column != 11 && column != 18)
        return true;  // Consistent refuses it; the running client keeps its patterns
    switch (column) {
    case 3: m_logfile = Text(v); break;
    case 14: m_descr = Text(v); break;
    case 15: m_owner = Text(v); break;
    case 20: m_rolled = Text(v); break;
    case 21: m_brackets = Text(v); break;
    case 4: {
        auto p = log_monitor::CompilePattern(Text(v));
        if (!p)
            return false;
        // Replacing the shared pointer does not free a pattern that a client still references; the
        // last holder does that.
        m_cFilter = p;
        m_filter = Text(v);
        break;
    }
    case 5: {
        auto p = log_monitor::CompilePattern(Text(v));
        if (!p)
            return false;
        m_cBegin = p;
        m_begin = Text(v);
        break;
    }
    case 6: {
        std::string t = Text(v);
        // An empty end text is legal and means "use the begin pattern". The copy compiled here may
        // fall behind a later change of column 5, which is why StartMonitoring takes m_cBegin
        // itself when m_end is empty.
        auto p = log_monitor::CompilePattern(t.empty() ? m_begin : t);
        if (!p)
            return false;
        m_cEnd = p;
        m_end = t;
        break;
    }
    case 19: {
        std::string t = Text(v);
        // Empty switches the reverse pattern off. Consistent relies on the pairing kept here:
        // empty text with a null pointer, or text with a compiled pattern.
        if (t.empty()) {
            m_cReverse.reset();
        } else {
            auto p = log_monitor::CompilePattern(t);
            if (!p)
                return false;
            m_cReverse = p;
        }
        m_reverse = t;
        break;
    }
    case 2: break;
    case 7: m_interval = v->v.i; break;
    case 8: m_displayLimit = v->v.i; break;
    case 9: m_window = v->v.i; break;
    case 10: m_event = v->v.i; break;
    case 11: {
        // TakeEvent may be moving the status from 1 to 2 on a monitor thread at this moment.
        std::lock_guard<std::mutex> g(m_cbMutex);
        m_eventStatus = v->v.i;
        break;
    }
    case 16: m_level = v->v.i; break;
    case 17: m_mode = v->v.i; break;
    case 18: m_dataControl = v->v.i; break;
    default: break;
    }
    return true;
}

bool LogMonExControlRow::Consistent(int column, const KX_ASNVALUE_T* v) const
{
    // Only the event status and data control may change while the row is active; neither alters
    // what the running client matches with.
    if (GetStatus() == melis::RS_ACTIVE)
        return column == 11 || column == 18;
    switch (column) {
    case 4: return m_cFilter != nullptr;
    case 5: return m_cBegin != nullptr;
    // Saved rows are replayed before the saved events are activated, so the
    // event is checked only once the agent has booted.
    case 10: {
        // Event 0 means no event and passes at any time. While the engine reports that boot is not
        // finished, any number in range passes; afterwards, or without an engine, the event must
        // exist.
        auto* engine = log_monitor::CLogMonitorEngine::Instance();
        return v->v.i == 0 || (engine && !engine->Booted()) || KXEventVerify(v->v.i);
    }
    case 19: return m_reverse.empty() == (m_cReverse == nullptr);
    default: return true;
    }
}

bool LogMonExControlRow::Commit(int column, const KX_ASNVALUE_T*)
{
    // Assign has already stored the new value. The m_monitoring tests make a repeated SET of the
    // same value do nothing. On a row that is not active the value just waits for OnActivate.
    if (column == 18 && GetStatus() == melis::RS_ACTIVE) {
        if (m_dataControl == 1 && !m_monitoring)
            StartMonitoring();
        else if (m_dataControl == 2 && m_monitoring)
            StopMonitoring();
    }
    return true;
}

bool LogMonExControlRow::IsReady() const
{
    return !m_logfile.empty() && m_cFilter && m_cBegin;
}

// Starts monitoring only when data control is 1; with 2 the row becomes active but idle, and a
// later commit of column 18 starts it.
bool LogMonExControlRow::OnActivate()
{
    {
        std::lock_guard<std::mutex> g(m_cbMutex);
        // Stats indexes start again at 1 for each activation.
        m_statsSeq = 0;
    }
    m_activated = KXGetSysUpTime();
    if (m_dataControl == 1)
        return StartMonitoring();
    return true;
}

void LogMonExControlRow::OnDeactivate()
{
    // Order matters: once the client is detached no callback can reach this row, so nothing adds
    // data rows behind the removal.
    StopMonitoring();
    RemoveDataRows();
}

// Removes every stats and history row whose index begins with this row's index, then resets the
// counters that numbered them. The two group locks are taken one after the other, never together.
void LogMonExControlRow::RemoveDataRows()
{
    const uint32_t r = GetIndex();
    if (LogMonExStatsTable* st = LogMonExStatsTable::_instance) {
        melis::GroupLock lock(*st);
        while (st->RemoveRowWithPrefix(r)) {
        }
    }
    if (LogMonExHistoryTable* ht = LogMonExHistoryTable::_instance) {
        melis::GroupLock lock(*ht);
        while (ht->RemoveRowWithPrefix(r)) {
        }
    }
    std::lock_guard<std::mutex> g(m_cbMutex);
    m_statsSeq = 0;
    m_historySeq.clear();
}

// Turns the row's columns into a ClientInfo and registers it with the engine. Returns true if
// monitoring already runs, and false without an engine or when the engine refuses the pattern.
bool LogMonExControlRow::StartMonitoring()
{
    auto* engine = log_monitor::CLogMonitorEngine::Instance();
    if (!engine || m_monitoring)
        return m_monitoring;
    // The expanded text is kept because it is part of the key under which the engine files the
    // client; StopMonitoring must present the same one, even if the environment has changed since.
    if (!zeb::ExpandEnvironment(m_logfile, m_expanded))
        m_expanded = m_logfile;
    log_monitor::ClientInfo info;
    info.pattern = m_expanded;
    info.filter = m_cFilter;
    info.interval = m_interval;
    info.mode = m_mode;
    info.callback = &LogMonExControlRow::Cbk;
    info.after = &LogMonExControlRow::FlushEvents;
    info.level = m_level;
    info.owner = this;
    info.catchUp = true;
    info.reverse = m_cReverse;
    info.rolled = m_rolled;
    info.brackets = m_brackets;
    if (!IsBeginAny(m_begin))
        info.begin = m_cBegin;
    // Leaving info.end null selects line-break mode, and keepTerminator says whether the line's
    // terminator stays in the entry. Any other text ends entries by pattern, with the begin
    // pattern doubling as the end when the text is empty.
    if (m_end == "$") {
        info.keepTerminator = false;
    } else if (m_end == "\r?\n" || m_end == "\r?\n$") {
        info.keepTerminator = true;
    } else {
        info.end = m_end.empty() ? m_cBegin : m_cEnd;
    }
    // Remembered because the interval picks the engine thread to search on removal, while
    // m_interval may be set anew once the row is inactive.
    m_runInterval = m_interval;
    m_monitoring = engine->Add(info);
    return m_monitoring;
}

// Safe to call repeatedly: the destructor, OnDeactivate and Commit may each get here, and only a
// call that finds monitoring running reaches the engine.
void LogMonExControlRow::StopMonitoring()
{
    if (!m_monitoring)
        return;
    m_monitoring = false;
    if (auto* engine = log_monitor::CLogMonitorEngine::Instance())
        engine->RemoveMonitor(m_expanded, m_runInterval, this);
}

// ---- callback (monitor threads) ----------------------------------------------------------------

void LogMonExControlRow::Cbk(const log_monitor::match_info_t& info, void* owner)
{
    static_cast<LogMonExControlRow*>(owner)->ProcessCbk(info);
}

// Runs on a monitor thread with the client's link held. The stats row comes first for every kind,
// because its index s is needed to number, name or find the history rows.
void LogMonExControlRow::ProcessCbk(const log_monitor::match_info_t& info)
{
    const std::string path = info.path ? info.path : "";
    const uint32_t s = ProcessStatsRow(info);
    switch (info.kind) {
    case log_monitor::KIND_MATCH: {
        uint32_t q = ProcessHistoryRow(info, s);
        SendFileMatchTrap(path, s, q, info.text, info.textLen, info.level);
        break;
    }
    case log_monitor::KIND_ERROR: SendErrorTrap(path, info.errorText ? info.errorText : ""); break;
    case log_monitor::KIND_MISSING: {
        // The event is queued before the rows go, and it carries its own copy of the path, so the
        // cleanup below does not affect it.
        SendChangeEvent(44, path);
        if (LogMonExHistoryTable* ht = LogMonExHistoryTable::_instance) {
            melis::GroupLock lock(*ht);
            const uint32_t prefix[2] = {GetIndex(), s};
            for (;;) {
                auto it = ht->FindRowIt(prefix, 2, true);
                // Stops when no row of (r, s) is left, and also when a removal fails, which would
                // otherwise repeat forever on the same row.
                if (it == ht->end() || !ht->RemoveThisRow(*it))
                    break;
            }
        }
        {
            std::lock_guard<std::mutex> g(m_cbMutex);
            // Without this the counter would outlive its rows. If the path turns up again it gets
            // a new stats index, and its history starts at 1.
            m_historySeq.erase(s);
        }
        RemoveStatsRow(GetIndex(), path);
        break;
    }
    case log_monitor::KIND_CREATED: SendChangeEvent(45, path); break;
    default: break;
    }
}

// Finds or creates the stats row for this control row and path, and returns its index. The group
// lock covers lookup and insertion together, so two threads cannot both add the same path. Without
// a table or a path the result is 0.
uint32_t LogMonExControlRow::ProcessStatsRow(const log_monitor::match_info_t& info)
{
    LogMonExStatsTable* st = LogMonExStatsTable::_instance;
    if (!st || !info.path)
        return 0;
    auto ids = StatsIndex(GetIndex(), info.path);
    melis::GroupLock lock(*st);
    auto* row = dynamic_cast<LogMonExStatsRow*>(st->FindRow(ids.data(), static_cast<int>(ids.size())));
    if (!row) {
        uint32_t n;
        {
            std::lock_guard<std::mutex> g(m_cbMutex);
            // Index 0 is left out on wrap-around, since 0 is the answer for "no stats row".
            if (++m_statsSeq == 0)
                m_statsSeq = 1;
            n = m_statsSeq;
        }
        row = new LogMonExStatsRow(n, info);
        if (!st->AddRow(row, ids.data(), static_cast<int>(ids.size()))) {
            // A row the table did not take still belongs to this method. The number is returned
            // all the same, so the event can go out.
            delete row;
            return n;
        }
    }
    row->UpdateInfo(info);
    return row->StatsIndex();
}

// Adds the matched entry to the history and returns its sequence number q. With a window below 1
// nothing is stored, and the 1 returned serves only to complete the index in the event.
uint32_t LogMonExControlRow::ProcessHistoryRow(const log_monitor::match_info_t& info, uint32_t s)
{
    LogMonExHistoryTable* ht = LogMonExHistoryTable::_instance;
    if (m_window < 1 || !ht)
        return 1;
    melis::GroupLock lock(*ht);
    uint32_t q;
    {
        std::lock_guard<std::mutex> g(m_cbMutex);
        auto it = m_historySeq.find(s);
        if (it == m_historySeq.end()) {
            q = m_historySeq[s] = 1;
        } else {
            // Keeps at most m_window rows per file. With a window of 3 and the counter at 3, row 1
            // is removed and row 4 added, leaving 2, 3 and 4; the next match removes row 2. The
            // numbers keep rising and are not reused within the window.
            if (it->second >= static_cast<uint32_t>(m_window)) {
                // The oldest row of (r, s) is the first in index order.
                const uint32_t prefix[2] = {GetIndex(), s};
                auto first = ht->FindRowIt(prefix, 2, true);
                if (first != ht->end())
                    ht->RemoveThisRow(*first);
            }
            q = ++it->second;
        }
    }
    // The display limit cuts the stored text: with a limit of 100, a 250-byte entry keeps 100
    // bytes and a 40-byte entry all 40. A limit of 0 stores an empty text.
    size_t n = info.textLen < static_cast<size_t>(m_displayLimit) ? info.textLen : static_cast<size_t>(m_displayLimit);
    auto* row = new LogMonExHistoryRow(info.text, n, info.level);
    if (!ht->AddRow(row, GetIndex(), s, q))
        delete row;
    return q;
}

bool LogMonExControlRow::RemoveStatsRow(uint32_t r, const std::string& path)
{
    LogMonExStatsTable* st = LogMonExStatsTable::_instance;
    if (!st)
        return false;
    auto ids = StatsIndex(r, path);
    melis::GroupLock lock(*st);
    return st->RemoveRow(ids.data(), static_cast<int>(ids.size()));
}

// ---- events -------------------------------------------------------------------------------------

bool LogMonExControlRow::TakeEvent(int* event)
{
    // An event that does not exist sends nothing, so the row does not turn fired.
    if (m_event < 1 || !KXEventVerify(m_event))
        return false;
    // Test and change happen under one lock, so two monitor threads cannot both use up the single
    // event that status 1 allows.
    std::lock_guard<std::mutex> g(m_cbMutex);
    if (m_event < 1 || (m_eventStatus != 1 && m_eventStatus != 3))
        return false;
    *event = m_event;
    m_lastEvent = KXGetSysUpTime();
    // Status 1 gives one event and then becomes 2, which gives none until column 11 is set again;
    // status 3 keeps giving events.
    if (m_eventStatus == 1)
        m_eventStatus = 2;
    return true;
}

void LogMonExControlRow::SendChangeEvent(int specific, const std::string& path)
{
    PendingEvent pe;
    if (!TakeEvent(&pe.event))
        return;
    pe.specific = specific;
    const uint32_t r = GetIndex();
    // The binding is named after the row's file column, but its value is the actual path
    // concerned, not the pattern stored there.
    AddOctets(pe.vbl, std::string(kControlEntry) + ".3", {r}, path.data(), path.size());
    AddOctets(pe.vbl, std::string(kControlEntry) + ".14", {r}, m_descr.data(), m_descr.size());
    t_pending.push_back(pe);
}

void LogMonExControlRow::SendFileMatchTrap(const std::string& path, uint32_t s, uint32_t q, const char* text,
                                           size_t len, int level)
{
    PendingEvent pe;
    if (!TakeEvent(&pe.event))
        return;
    pe.specific = 46;
    const uint32_t r = GetIndex();
    // Same cut as in ProcessHistoryRow, so the event shows the text that the history row holds.
    size_t n = len < static_cast<size_t>(m_displayLimit) ? len : static_cast<size_t>(m_displayLimit);
    AddOctets(pe.vbl, std::string(kControlEntry) + ".3", {r}, path.data(), path.size());
    AddOctets(pe.vbl, std::string(kHistoryEntry) + ".3", {r, s, q}, text ? text : "", text ? n : 0);
    // Names column 4 of the same history row as the text before it. With history switched off, the
    // index (r, s, 1) has no row behind it.
    if (KX_VARBIND_T* vb = NewBinding(pe.vbl, std::string(kHistoryEntry) + ".4", {r, s, q}))
        KXVarBindSetInt(vb, KX_ASN_INTEGER, level);
    AddOctets(pe.vbl, std::string(kControlEntry) + ".14", {r}, m_descr.data(), m_descr.size());
    t_pending.push_back(pe);
}

void LogMonExControlRow::SendErrorTrap(const std::string& path, const char* error)
{
    PendingEvent pe;
    if (!TakeEvent(&pe.event))
        return;
    pe.specific = 47;
    const uint32_t r = GetIndex();
    AddOctets(pe.vbl, std::string(kControlEntry) + ".3", {r}, path.data(), path.size());
    // Indexed by control row and path through StatsIndex, the index under which ProcessStatsRow
    // files the row.
    AddOctets(pe.vbl, std::string(kStatsEntry) + ".7", StatsIndex(r, path), error, std::strlen(error));
    AddOctets(pe.vbl, std::string(kControlEntry) + ".14", {r}, m_descr.data(), m_descr.size());
    t_pending.push_back(pe);
}

void LogMonExControlRow::FlushEvents()
{
    std::vector<PendingEvent> batch;
    // Emptying the queue first means that an event queued while these are being sent lands in a
    // fresh list and cannot disturb the loop.
    batch.swap(t_pending);
    for (auto& pe : batch) {
        KX_OBJID_T trap{}, ent{};
        // The trap name is the enterprise, a 0 and the specific number: 46 gives
        // .1.3.6.1.4.1.1977.0.46.
        const std::string trapText = std::string(kEnterprise) + ".0." + std::to_string(pe.specific);
        KXObjidSetStr(&trap, trapText.c_str());
        KXObjidSetStr(&ent, kEnterprise);
        KXEventPulse(pe.event, &trap, &ent, pe.specific, &pe.vbl, nullptr);
        KXVarBindListFree(&pe.vbl);
    }
}

} // namespace logMonEx
