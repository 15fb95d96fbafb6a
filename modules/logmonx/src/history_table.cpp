// History table .1.3.6.1.4.1.1977.30.3.1: the last entries per control row
// and file, indexed (r, s, q).
#include "tables.h"

#include <ctime>

namespace logMonEx {

namespace {
// The numbers in the first field are the ones LogMonExHistoryRow::Get switches on, so a column
// added here needs a case there.
const var_t kHistoryVars[] = {
    {1, KX_ASN_INTEGER, KX_ACCESS_NOT_ACCESSIBLE, 0, 0},
    {2, KX_ASN_OCTETSTRING, KX_ACCESS_READ_ONLY, 0, 0},
    {3, KX_ASN_OCTETSTRING, KX_ACCESS_READ_ONLY, 0, 0},
    {4, KX_ASN_INTEGER, KX_ACCESS_READ_ONLY, 0, 0},
    {0, 0, 0, 0, 0},
};
} // namespace

LogMonExHistoryTable* LogMonExHistoryTable::_instance = nullptr;

// The row is stamped with the time it is built, not with a time taken from the entry. Null text
// gives an empty string whatever len says; otherwise len bytes are copied, zero bytes included.
LogMonExHistoryRow::LogMonExHistoryRow(const char* text, size_t len, int level)
    : m_time(time(nullptr)), m_text(text ? std::string(text, len) : std::string()), m_level(level)
{
}

// A column without a case leaves v as the caller passed it.
void LogMonExHistoryRow::Get(int column, KX_ASNVALUE_T* v) const
{
    switch (column) {
    case 1: {
        const uint32_t* ids = GetVIndex();
        v->v.i = ids ? static_cast<int32_t>(ids[0]) : 0;
        break;
    }
    case 2: {
        KX_DATETIME_T dt{};
        KXDateTimeFromCTime(&dt, m_time);
        KXDateTimeToOctetString(&dt, &v->v.os);
        break;
    }
    case 3: KXOctetStringSetN(&v->v.os, m_text.data(), static_cast<int>(m_text.size())); break;
    case 4: v->v.i = m_level; break;
    }
}

LogMonExHistoryTable::LogMonExHistoryTable() : IMelisTable(kHistoryVars, 3, 0, true, false, 0, 0) {}

LogMonExHistoryTable* LogMonExHistoryTable::Instance()
{
    if (!_instance)
        _instance = new LogMonExHistoryTable();
    return _instance;
}

void LogMonExHistoryTable::DeleteInstance()
{
    // Predestruct needs the live object, so it runs before the delete. Clearing the pointer lets a
    // later Instance() build a new table.
    if (_instance)
        _instance->Predestruct();
    delete _instance;
    _instance = nullptr;
}

} // namespace logMonEx
