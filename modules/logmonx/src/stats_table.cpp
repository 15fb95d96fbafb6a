// Statistics table .1.3.6.1.4.1.1977.30.2.1: one row per control row and file.
#include "engine.h"
#include "tables.h"

#include <climits>

namespace logMonEx {

namespace {
// Only column 9 can be written, over the full range of a 32-bit integer. The row of zeros ends the
// list and has to stay last.
const var_t kStatsVars[] = {
    {1, KX_ASN_OCTETSTRING, KX_ACCESS_READ_ONLY, 0, 0},
    {2, KX_ASN_INTEGER, KX_ACCESS_READ_ONLY, 0, 0},
    {3, KX_ASN_COUNTER32, KX_ACCESS_READ_ONLY, 0, 0},
    {4, KX_ASN_TIMETICKS, KX_ACCESS_READ_ONLY, 0, 0},
    {5, KX_ASN_GAUGE32, KX_ACCESS_READ_ONLY, 0, 0},
    {6, KX_ASN_TIMETICKS, KX_ACCESS_READ_ONLY, 0, 0},
    {7, KX_ASN_OCTETSTRING, KX_ACCESS_READ_ONLY, 0, 0},
    {8, KX_ASN_OCTETSTRING, KX_ACCESS_READ_ONLY, 0, 0},
    {9, KX_ASN_INTEGER, KX_ACCESS_READ_CREATE, INT32_MIN, INT32_MAX},
    {0, 0, 0, 0, 0},
};

// Limits a 64-bit file offset to what a signed column can show: 5368709120 (5 GiB) becomes
// 2147483647 instead of wrapping round.
int32_t ClampPosition(uint64_t pos)
{
    return pos > static_cast<uint64_t>(INT32_MAX) ? INT32_MAX : static_cast<int32_t>(pos);
}
} // namespace

LogMonExStatsTable* LogMonExStatsTable::_instance = nullptr;

// StatsIndex(7, "/a") gives {7, 2, 47, 97}. The loop takes unsigned char so that a byte such as
// 0xC3 becomes 195 and not a huge sign-extended number, which ValidIndex() would refuse.
std::vector<uint32_t> StatsIndex(uint32_t r, const std::string& path)
{
    std::vector<uint32_t> ids;
    ids.reserve(path.size() + 2);
    ids.push_back(r);
    ids.push_back(static_cast<uint32_t>(path.size()));
    for (unsigned char c : path)
        ids.push_back(c);
    return ids;
}

// A new row starts with no entries and no last entry time, even when a match led to it. Counting
// is left to UpdateInfo().
LogMonExStatsRow::LogMonExStatsRow(uint32_t index, const log_monitor::match_info_t& info)
    : m_index(index), m_position(info.position), m_lastNotify(info.updateTime), m_mtime(info.mtime),
      m_reread(ClampPosition(info.position))
{
}

// Just a match raises the counter, and just an error replaces the error text, which otherwise
// stays. The position and times follow every report, so column 9 returns to the current position
// after a manager has written to it.
void LogMonExStatsRow::UpdateInfo(const log_monitor::match_info_t& info)
{
    if (info.kind == log_monitor::KIND_MATCH) {
        ++m_entries;
        m_lastEntry = info.updateTime;
    } else if (info.kind == log_monitor::KIND_ERROR) {
        m_error = info.errorText ? info.errorText : "";
    }
    m_mtime = info.mtime;
    m_position = info.position;
    m_lastNotify = info.updateTime;
    m_reread = ClampPosition(info.position);
}

// Reverses StatsIndex() by skipping the control index and the length. A row without an index
// yields an empty path.
std::string LogMonExStatsRow::Path() const
{
    const uint32_t* ids = GetVIndex();
    int n = GetIndexLen();
    std::string p;
    for (int i = 2; ids && i < n; ++i)
        p.push_back(static_cast<char>(ids[i]));
    return p;
}

void LogMonExStatsRow::Get(int column, KX_ASNVALUE_T* v) const
{
    switch (column) {
    case 1: {
        std::string p = Path();
        KXOctetStringSetN(&v->v.os, p.data(), static_cast<int>(p.size()));
        break;
    }
    case 2: v->v.i = static_cast<int32_t>(m_index); break;
    case 3: v->v.u = m_entries; break;
    case 4: v->v.u = m_lastEntry; break;
    case 5: v->v.u = static_cast<uint32_t>(m_position); break;  // Gauge32: the low 32 bits
    case 6: v->v.u = m_lastNotify; break;
    case 7: KXOctetStringSetN(&v->v.os, m_error.data(), static_cast<int>(m_error.size())); break;
    case 8: {
        KX_DATETIME_T dt{};
        KXDateTimeFromCTime(&dt, m_mtime);
        KXDateTimeToOctetString(&dt, &v->v.os);
        break;
    }
    case 9: v->v.i = m_reread; break;
    }
}

bool LogMonExStatsRow::Assign(int column, const KX_ASNVALUE_T* v)
{
    if (column != 9)
        return false;
    m_reread = v->v.i;
    return true;
}

// Turns a write to column 9 into a reread request for this file and this control row, whose
// pointer tells the engine which client is meant. If the control row, its table or the engine is
// gone, the write still succeeds and no request is made.
bool LogMonExStatsRow::Commit(int column, const KX_ASNVALUE_T* v)
{
    if (column != 9)
        return true;
    const uint32_t* ids = GetVIndex();
    LogMonExControlTable* ct = LogMonExControlTable::_instance;
    auto* engine = log_monitor::CLogMonitorEngine::Instance();
    if (!ids || !ct || !engine)
        return true;
    if (auto* row = dynamic_cast<LogMonExControlRow*>(ct->FindRow(ids[0])))
        engine->SetNewPosition(Path(), row, v->v.i);
    return true;
}

LogMonExStatsTable::LogMonExStatsTable() : IMelisTable(kStatsVars, 0, 0, true, false, 0, 0) {}

// At least three parts are needed: control index, length and one path byte. {7, 2, 47, 97} passes
// because 4 - 2 equals the stated length 2 and both path values fit a byte, provided control row 7
// exists.
bool LogMonExStatsTable::ValidIndex(const uint32_t* ids, int count) const
{
    if (!ids || count < 3 || ids[1] != static_cast<uint32_t>(count - 2))
        return false;
    for (int i = 2; i < count; ++i)
        if (ids[i] > 255)
            return false;
    LogMonExControlTable* ct = LogMonExControlTable::_instance;
    return ct && ct->FindRow(ids[0]) != nullptr;
}

LogMonExStatsTable* LogMonExStatsTable::Instance()
{
    if (!_instance)
        _instance = new LogMonExStatsTable();
    return _instance;
}

void LogMonExStatsTable::DeleteInstance()
{
    // Predestruct() has to run while the object is still whole, hence before delete. Clearing the
    // pointer makes a repeated call harmless and lets Instance() build a new table.
    if (_instance)
        _instance->Predestruct();
    delete _instance;
    _instance = nullptr;
}

} // namespace logMonEx
