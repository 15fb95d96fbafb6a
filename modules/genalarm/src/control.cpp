// The generic alarm control table (.1.3.6.1.4.1.1977.25.1.1): the column
// rules, readiness with the dependency chain through the table itself, the
// sampling timer and the extra-binding rows made by column 20.
#include "genalarm.h"

#include <varnex/events.h>

#include <algorithm>
#include <cstring>
#include <set>

namespace genAlarm {

namespace {

// Each entry holds column number, type, access and two limits, a value range for integers and a
// length range for octet strings; the zero entry ends the list. The limit of column 20 bounds how
// many rows SyncVarBinds makes.
const var_t kControlVars[] = {
    {1, KX_ASN_INTEGER, KX_ACCESS_READ_ONLY, 0, 0},
    {2, KX_ASN_INTEGER, KX_ACCESS_READ_CREATE, 1, 6},
    {3, KX_ASN_OCTETSTRING, KX_ACCESS_READ_CREATE, 0, 127},
    {4, KX_ASN_OCTETSTRING, KX_ACCESS_READ_CREATE, 0, 1024},
    {5, KX_ASN_OCTETSTRING, KX_ACCESS_READ_CREATE, 0, 127},
    {6, KX_ASN_INTEGER, KX_ACCESS_READ_CREATE, 1, 2147483647},
    {7, KX_ASN_INTEGER, KX_ACCESS_READ_CREATE, 1, 2},
    {8, KX_ASN_INTEGER, KX_ACCESS_READ_CREATE, 1, 4},
    {9, KX_ASN_INTEGER, KX_ACCESS_READ_CREATE, 1, 6},
    {10, KX_ASN_INTEGER, KX_ACCESS_READ_CREATE, -2147483647, 2147483647},
    {11, KX_ASN_INTEGER, KX_ACCESS_READ_CREATE, -2147483647, 2147483647},
    {12, KX_ASN_INTEGER, KX_ACCESS_READ_CREATE, 0, 2147483647},
    {13, KX_ASN_INTEGER, KX_ACCESS_READ_CREATE, 0, 2147483647},
    {14, KX_ASN_INTEGER, KX_ACCESS_READ_CREATE, 0, 65535},
    {15, KX_ASN_INTEGER, KX_ACCESS_READ_CREATE, 0, 65535},
    {18, KX_ASN_OCTETSTRING, KX_ACCESS_READ_CREATE, 0, 127},
    {19, KX_ASN_OCTETSTRING, KX_ACCESS_READ_CREATE, 0, 127},
    {16, KX_ASN_INTEGER, KX_ACCESS_READ_CREATE, 1, 4},
    {17, KX_ASN_INTEGER, KX_ACCESS_READ_CREATE, 1, 4},
    {20, KX_ASN_INTEGER, KX_ACCESS_READ_CREATE, 0, kMaxExtraBindings},
    {21, KX_ASN_INTEGER, KX_ACCESS_READ_CREATE, -2147483647, 2147483647},
    {22, KX_ASN_INTEGER, KX_ACCESS_READ_CREATE, 0, 65535},
    {23, KX_ASN_INTEGER, KX_ACCESS_READ_CREATE, 0, 65535},
    {24, KX_ASN_INTEGER, KX_ACCESS_READ_CREATE, 1, 4},
    {25, KX_ASN_OCTETSTRING, KX_ACCESS_READ_CREATE, 0, 127},
    {26, KX_ASN_INTEGER, KX_ACCESS_READ_ONLY, 0, 0},
    {27, KX_ASN_INTEGER, KX_ACCESS_READ_CREATE, 1, 2},
    {0, 0, 0, 0, 0},
};

// 1.3.6.1.4.1.1977.25.1.1: a pattern naming this very table
const uint32_t kControlEntry[] = {1, 3, 6, 1, 4, 1, 1977, 25, 1, 1};

std::string Octets(const KX_ASNVALUE_T* v)
{
    if (!v->v.os.data || v->v.os.len == 0)
        return std::string();
    return std::string(reinterpret_cast<const char*>(v->v.os.data), v->v.os.len);
}

// descriptions are text: they end at the first NUL byte
std::string Text(const KX_ASNVALUE_T* v)
{
    std::string s = Octets(v);
    const size_t nul = s.find('\0');
    return nul == std::string::npos ? s : s.substr(0, nul);
}

void PutOctets(KX_ASNVALUE_T* v, const std::string& s)
{
    KXOctetStringSetN(&v->v.os, s.data(), static_cast<int>(s.size()));
}

bool WritableWhileActive(int column)
{
    // Assign and Consistent both ask this, so what one refuses in an active row the other does not
    // store. Apart from texts it lets through column 27, which pauses and resumes sampling.
    return column == 3 || column == 5 || column == 18 || column == 19 || column == 25 || column == 27;
}

// Timer ticks are compared by their signed difference: stay below 2^31.
uint32_t PeriodTicks(int seconds)
{
    // The product is formed in 64 bits because 2147483647 seconds times 100 does not fit in 32. 60
    // seconds give 6000 ticks; from 21474837 seconds on the period stays at INT32_MAX.
    const int64_t ticks = int64_t(seconds < 1 ? 1 : seconds) * 100;
    return ticks > INT32_MAX ? uint32_t(INT32_MAX) : uint32_t(ticks);
}

}  // namespace

// ---- table ---------------------------------------------------------------------------------

CGenAlarmControlTable* CGenAlarmControlTable::_instance = nullptr;

CGenAlarmControlTable::CGenAlarmControlTable() : IMelisBasicControlTable(kControlVars, 2, 0, 0, false)
{
    _instance = this;
}

CGenAlarmControlTable::~CGenAlarmControlTable()
{
    // rows leave while the data and binding tables still exist
    ClearTable();
    // Another table may have registered itself since; its pointer must stay.
    if (_instance == this)
        _instance = nullptr;
}

melis::IMelisRow* CGenAlarmControlTable::CreateRow()
{
    return new CGenAlarmControlRow();
}

CGenAlarmControlRow* CGenAlarmControlTable::Row(uint32_t index) const
{
    // 0 is the wildcard of the table's own lookups, never a row
    if (index == 0)
        return nullptr;
    return dynamic_cast<CGenAlarmControlRow*>(FindRow(index));
}

// ---- row -------------------------------------------------------------------------------------

CGenAlarmControlRow::CGenAlarmControlRow() = default;

CGenAlarmControlRow::~CGenAlarmControlRow()
{
    // TimerProc gets this row as its user pointer, so the timer has to go before the row does.
    StopTimer();
    if (m_active)
        RemoveDataRows();
    if (CGenAlarmVarBindTable* vt = CGenAlarmVarBindTable::_instance) {
        // Index 0 is a wildcard in table lookups, so a row without an index must not remove
        // bindings by it. For a real index the loop below calls again until no binding row is
        // left.
        const uint32_t c = GetIndex();
        if (c != 0)
            while (vt->RemoveRowWithPrefix(c)) {
            }
    }
}

int CGenAlarmControlRow::EventIndex(int kind) const
{
    switch (kind) {
    case EVENT_RISING: return m_riseEvent;
    case EVENT_FALLING: return m_fallEvent;
    default: return m_matchEvent;
    }
}

void CGenAlarmControlRow::Get(int column, KX_ASNVALUE_T* v) const
{
    switch (column) {
    case 1: v->v.i = static_cast<int32_t>(GetIndex()); break;
    case 3: PutOctets(v, m_owner); break;
    case 4: PutOctets(v, m_var); break;
    case 5: PutOctets(v, m_varDescr); break;
    case 6: v->v.i = m_s.interval; break;
    case 7: v->v.i = m_s.sampleType; break;
    case 8: v->v.i = m_s.startup; break;
    case 9: v->v.i = m_mode; break;
    case 10: v->v.i = m_s.rising; break;
    case 11: v->v.i = m_s.falling; break;
    case 12: v->v.i = m_s.risingDuration; break;
    case 13: v->v.i = m_s.fallingDuration; break;
    case 14: v->v.i = m_riseEvent; break;
    case 15: v->v.i = m_fallEvent; break;
    case 16: v->v.i = m_riseSeverity; break;
    case 17: v->v.i = m_fallSeverity; break;
    case 18: PutOctets(v, m_riseDescr); break;
    case 19: PutOctets(v, m_fallDescr); break;
    case 20: v->v.i = m_count; break;
    case 21: v->v.i = m_s.matchValue; break;
    case 22: v->v.i = m_s.matchDuration; break;
    case 23: v->v.i = m_matchEvent; break;
    case 24: v->v.i = m_matchSeverity; break;
    case 25: PutOctets(v, m_matchDescr); break;
    case 26: v->v.i = m_lastPass; break;
    case 27: v->v.i = m_dataControl; break;
    default: break;
    }
}

// Each path returns true: refusing a value is the task of Consistent, and here an unusable one
// simply leaves the row as it was.
bool CGenAlarmControlRow::Assign(int column, const KX_ASNVALUE_T* v)
{
    // Consistent refuses what may not change now; nothing is stored for it.
    if (m_active && !WritableWhileActive(column))
        return true;
    const int32_t i = v->type == KX_ASN_INTEGER ? v->v.i : 0;
    switch (column) {
    case 3: m_owner = Octets(v); break;
    case 4: {
        const std::string text = Octets(v);
        // Compiled into a local object, so that text and compiled pattern change together or not
        // at all.
        CompiledPattern p;
        if (!PatternSyntaxOk(text) || !p.Compile(text))
            return true;  // refused by Consistent; the old pattern stays
        m_var = text;
        m_pattern = p;
        break;
    }
    case 5: m_varDescr = Text(v); break;
    case 6: m_s.interval = i; break;
    case 7: m_s.sampleType = i; break;
    case 8: m_s.startup = i; break;
    case 9: m_mode = i; break;
    case 10: m_s.rising = i; break;
    case 11: m_s.falling = i; break;
    case 12: m_s.risingDuration = i; break;
    case 13: m_s.fallingDuration = i; break;
    case 14: m_riseEvent = i; break;
    case 15: m_fallEvent = i; break;
    case 16: m_riseSeverity = i; break;
    case 17: m_fallSeverity = i; break;
    case 18: m_riseDescr = Text(v); break;
    case 19: m_fallDescr = Text(v); break;
    case 20: m_count = i; break;
    case 21: m_s.matchValue = i; break;
    case 22: m_s.matchDuration = i; break;
    case 23: m_matchEvent = i; break;
    case 24: m_matchSeverity = i; break;
    case 25: m_matchDescr = Text(v); break;
    case 27: m_dataControl = i; break;
    default: break;
    }
    return true;
}

bool CGenAlarmControlRow::Consistent(int column, const KX_ASNVALUE_T* v) const
{
    // In an active row the column alone decides. The value checks below concern columns that
    // cannot be written then, so none is skipped.
    if (m_active)
        return WritableWhileActive(column);
    switch (column) {
    case 14:
    case 15:
    case 23:
        // Saved rows are replayed before the saved events exist again, so
        // the event check waits until the agent has booted.
        return v->v.i == 0 || !KXMasterBooted() || KXEventVerify(v->v.i);
    case 4: {
        const std::string text = Octets(v);
        CompiledPattern p;
        return PatternSyntaxOk(text) && p.Compile(text);
    }
    default:
        return true;
    }
}

bool CGenAlarmControlRow::Commit(int column, const KX_ASNVALUE_T*)
{
    switch (column) {
    case 9:
        // Hysteresis does not go with startup value 4, which falls back to 1; startup value 3 is
        // the one IsReady accepts only with hysteresis.
        if (m_s.startup == 4 && m_mode == MODE_HYSTERESIS)
            m_s.startup = 1;
        break;
    case 20:
        SyncVarBinds();
        break;
    case 27:
        ApplyDataControl();
        break;
    default:
        break;
    }
    return true;
}

bool CGenAlarmControlRow::Undo(int column, const KX_ASNVALUE_T* old)
{
    // Putting the value back is not enough for columns 20 and 27, whose Commit also acted on
    // binding rows or the timer, so that step is repeated with the old value: going back from 4
    // bindings to 2 removes rows 3 and 4.
    Assign(column, old);
    if (column == 20)
        SyncVarBinds();
    else if (column == 27)
        ApplyDataControl();
    return true;
}

void CGenAlarmControlRow::SyncVarBinds()
{
    CGenAlarmVarBindTable* vt = CGenAlarmVarBindTable::_instance;
    const uint32_t c = GetIndex();
    if (!vt || c == 0)
        return;
    // Rows already there are kept, so raising the count from 2 to 4 adds only rows 3 and 4. AddRow
    // takes over the new row when it succeeds; otherwise it is deleted here.
    for (int n = 1; n <= m_count; ++n) {
        if (vt->FindRow(c, uint32_t(n)))
            continue;
        auto* row = new CGenAlarmVarBindRow(this);
        if (!vt->AddRow(row, c, uint32_t(n)))
            delete row;
    }
    // The walk ends at the first missing number and so relies on the rows being numbered without
    // gaps.
    for (uint32_t n = uint32_t(m_count) + 1; vt->FindRow(c, n); ++n)
        vt->RemoveRow(c, n);
}

bool CGenAlarmControlRow::StartTimer()
{
    if (m_timer)
        return true;
    m_busy = false;
    m_timer = KXTimerAddDebug(TimerProc, PeriodTicks(m_s.interval), this, "COMPONENT", "genalarmrow", 1);
    return m_timer != 0;
}

void CGenAlarmControlRow::StopTimer()
{
    if (m_timer)
        KXTimerRemove(m_timer);
    m_timer = 0;
}

void CGenAlarmControlRow::ApplyDataControl()
{
    // For an inactive row the stored value is enough, since OnActivate reads it. Pausing an active
    // row stops the timer but keeps its data rows, which OnDeactivate removes.
    if (!m_active)
        return;
    if (m_dataControl == 1) {
        if (!StartTimer())
            KXLog(2, "genalarm row %u: no timer for its samples", GetIndex());
    } else {
        StopTimer();
    }
}

bool CGenAlarmControlRow::OnActivate()
{
    resume.clear();
    budgetLogged = false;
    longLogged = false;
    // The timer is started before m_active is set, so a failure leaves the row inactive.
    if (m_dataControl == 1 && !StartTimer())
        return false;
    m_active = true;
    return true;
}

void CGenAlarmControlRow::OnDeactivate()
{
    // Stopped first, so that no sample can add data rows after they have been removed.
    StopTimer();
    m_active = false;
    m_lastPass = 0;
    RemoveDataRows();
}

void CGenAlarmControlRow::RemoveDataRows()
{
    if (CGenAlarmDataTable* dt = CGenAlarmDataTable::_instance)
        dt->RemoveRowsOf(GetIndex());
}

int CGenAlarmControlRow::TimerProc(uint32_t, uint32_t, void* user)
{
    auto* row = static_cast<CGenAlarmControlRow*>(user);
    CGenAlarmDataTable* dt = CGenAlarmDataTable::_instance;
    if (!row || !dt)
        return -1;
    row->m_busy = true;
    // The row is written to again after the pass, so it must not be deleted during it. The result
    // is what column 26 shows.
    const int n = dt->OnAlarmInterval(row->GetIndex(), row);
    row->m_busy = false;
    row->m_lastPass = n;
    return 0;
}

bool CGenAlarmControlRow::IsReady() const
{
    if (m_var.empty())
        return false;
    if (m_s.startup == 3 && m_mode != MODE_HYSTERESIS)
        return false;
    const CGenAlarmControlTable* table = CGenAlarmControlTable::_instance;
    // A pattern that points into this table makes its row depend on the row it names. The loop
    // follows these links until a pattern lies outside the table, which means ready, or a link
    // cannot be followed; seen stops it when row 1 samples row 2 and row 2 samples row 1.
    std::set<const CGenAlarmControlRow*> seen;
    const CGenAlarmControlRow* r = this;
    for (;;) {
        if (!seen.insert(r).second) {
            KXLog(3, "Cyclic dependency found in genalarm row %i", static_cast<int>(r->GetIndex()));
            return false;
        }
        const Ids& p = r->m_pattern.prefix;
        // Fewer than ten numbers cannot name an entry of this table, and the size test also keeps
        // the comparison within the prefix.
        if (p.size() <= 9 || !std::equal(kControlEntry, kControlEntry + 10, p.begin()))
            return true;
        // After the ten numbers of the entry come the column at p[10] and the row index at p[11],
        // so an ending of 10.7 leads to row 7. A wildcard or a prefix without an index names no
        // single row to follow.
        if (r->m_pattern.wildcard || p.size() <= 11)
            return false;
        const CGenAlarmControlRow* next = table ? table->Row(p[11]) : nullptr;
        if (!next)
            return false;
        r = next;
    }
}

}  // namespace genAlarm
