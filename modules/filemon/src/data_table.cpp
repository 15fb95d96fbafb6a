// File data table .1.3.6.1.4.1.1977.48.2.1: per watched path, the last
// value reported for its row's attribute and the events counted for it.
// Rows are made and updated by the monitors on the pool's threads under the
// table's lock; managers only read them.
#include "digest.h"
#include "tables.h"

namespace filemon {

namespace {

// Column numbers must match the cases in FmDataRow::Get. Columns 4 to 11 and 14 to 16 hold values,
// of which UpdateAttribute fills one at a time.
const var_t kDataVars[] = {
    {1, KX_ASN_OCTETSTRING, KX_ACCESS_NOT_ACCESSIBLE, 0, 0},
    {2, KX_ASN_INTEGER, KX_ACCESS_READ_ONLY, 1, 15},
    {3, KX_ASN_INTEGER, KX_ACCESS_READ_ONLY, 1, 2},
    {4, KX_ASN_COUNTER64, KX_ACCESS_READ_ONLY, 0, 0},
    {5, KX_ASN_OCTETSTRING, KX_ACCESS_READ_ONLY, 0, 0},
    {6, KX_ASN_OCTETSTRING, KX_ACCESS_READ_ONLY, 0, 0},
    {7, KX_ASN_OCTETSTRING, KX_ACCESS_READ_ONLY, 0, 0},
    {8, KX_ASN_OCTETSTRING, KX_ACCESS_READ_ONLY, 0, 0},
    {9, KX_ASN_COUNTER64, KX_ACCESS_READ_ONLY, 0, 0},
    {10, KX_ASN_OCTETSTRING, KX_ACCESS_READ_ONLY, 0, 0},
    {11, KX_ASN_OCTETSTRING, KX_ACCESS_READ_ONLY, 0, 0},
    {12, KX_ASN_INTEGER, KX_ACCESS_READ_ONLY, 0, 0},
    {13, KX_ASN_INTEGER, KX_ACCESS_READ_ONLY, 0, 0},
    {14, KX_ASN_OCTETSTRING, KX_ACCESS_READ_ONLY, 0, 0},
    {15, KX_ASN_OCTETSTRING, KX_ACCESS_READ_ONLY, 0, 0},
    {16, KX_ASN_INTEGER, KX_ACCESS_READ_ONLY, 0, 0},
    {0, 0, 0, 0, 0},
};

void PutText(KX_ASNVALUE_T* v, const std::string& s)
{
    KXOctetStringSetN(&v->v.os, s.data(), static_cast<int>(s.size()));
}

void PutDate(KX_ASNVALUE_T* v, const KX_DATETIME_T& dt)
{
    KXDateTimeToOctetString(&dt, &v->v.os);
}

// Splits the number into its 32-bit halves. Example: 5368709120 (5 GiB) gives high 1 and low
// 1073741824.
void PutCounter64(KX_ASNVALUE_T* v, uint64_t n)
{
    v->v.c64.high = static_cast<uint32_t>(n >> 32);
    v->v.c64.low = static_cast<uint32_t>(n);
}

KX_DATETIME_T Date(int64_t t)
{
    KX_DATETIME_T dt;
    KXDateTimeFromCTime(&dt, static_cast<time_t>(t));
    return dt;
}

} // namespace

FmDataTable* FmDataTable::_instance = nullptr;

FmDataTable::FmDataTable() : IMelisTable(kDataVars, 0, 0, true, true, 0, 0) {}

FmDataTable::~FmDataTable() = default;

FmDataRow::FmDataRow() : IMelisRow(0)
{
    ClearAll();
}

// Resets the value columns only. Attribute, kind, event count and time of the last event are left
// alone, so the count survives each update.
void FmDataRow::ClearAll()
{
    m_entries = 0;
    m_size = 0;
    m_digest.clear();
    m_security.clear();
    m_deleted.clear();
    m_new.clear();
    KXDateTimeSet(&m_access, 0, 0, 0, 0, 0, 0, 0, 0);
    KXDateTimeSet(&m_modify, 0, 0, 0, 0, 0, 0, 0, 0);
    KXDateTimeSet(&m_create, 0, 0, 0, 0, 0, 0, 0, 0);
    KXDateTimeSet(&m_change, 0, 0, 0, 0, 0, 0, 0, 0);
    m_relative = 0;
}

// Keeps just the value that belongs to the message's attribute. Clearing first means no value of
// an earlier attribute remains: a size message with number 4096 sets column 4 to 4096 and leaves
// the digest, dates and names empty.
void FmDataRow::UpdateAttribute(const Message& m)
{
    ClearAll();
    m_attribute = m.attribute;
    m_kind = m.kind;
    switch (m.attribute) {
    // The three size attributes differ in when they report, but share one column for the value.
    case ATTR_SIZE:
    case ATTR_SIZE_INCREASING:
    case ATTR_SIZE_DECREASING: m_size = m.number; break;
    case ATTR_CONTENTS: HashToString(m.hash, m_digest); break;
    case ATTR_ACCESS_TIME: m_access = Date(m.time); break;
    case ATTR_WRITE_TIME: m_modify = Date(m.time); break;
    case ATTR_CHANGE_TIME: m_change = Date(m.time); break;
    case ATTR_CREATE_TIME: m_create = Date(m.time); break;
    case ATTR_SECURITY: FileWatcher::SecurityToString(m.security, m_security); break;
    // A single new file and a list of new files both arrive as text and share column 15; deletions
    // do the same with column 14.
    case ATTR_NEW_FILES:
    case ATTR_CREATION: m_new = m.text; break;
    case ATTR_DELETED_FILES:
    case ATTR_DELETION: m_deleted = m.text; break;
    case ATTR_NUMBER_OF_FILES: m_entries = m.number; break;
    case ATTR_RELATIVE_UPDATE: m_relative = m.hundredths; break;
    default: break;
    }
}

// Refreshes the value in either case, but counts the event and records its time only if it really
// fired. With fired false, both keep what the last fired event left.
void FmDataRow::UpdateEvent(const Message& m, uint32_t time, bool fired)
{
    ClearAll();
    if (fired) {
        ++m_eventCount;
        m_lastEvent = time;
    }
    UpdateAttribute(m);
}

void FmDataRow::Get(int column, KX_ASNVALUE_T* v) const
{
    switch (column) {
    case 1: {
        // The path's last octets, rebuilt from the index.
        const uint32_t* ids = GetVIndex();
        const int len = GetIndexLen();
        std::string path;
        // The index holds the control row's index, then the path's length, then one number per
        // octet. Example: 3.4.47.116.109.112 has n = 4 and yields "/tmp". With fewer than two
        // numbers there is no length to read, and the path stays empty.
        if (ids && len >= 2) {
            const uint32_t n = ids[1];
            // Bounded by the stated length and by the numbers actually present, so an index
            // shorter than its length says is not read past its end.
            for (uint32_t i = 0; i < n && static_cast<int>(i) + 2 < len; ++i)
                path += static_cast<char>(ids[2 + i] & 0xFF);
        }
        PutText(v, path);
        break;
    }
    case 2: v->v.i = static_cast<int32_t>(m_attribute); break;
    case 3: v->v.i = static_cast<int32_t>(m_kind); break;
    case 4: PutCounter64(v, m_size); break;
    case 5: PutDate(v, m_access); break;
    case 6: PutDate(v, m_modify); break;
    case 7: PutDate(v, m_create); break;
    case 8: PutDate(v, m_change); break;
    case 9: PutCounter64(v, m_entries); break;
    case 10: PutText(v, m_digest); break;
    case 11: PutText(v, m_security); break;
    case 12: v->v.i = static_cast<int32_t>(m_eventCount); break;
    case 13: v->v.i = static_cast<int32_t>(m_lastEvent); break;
    case 14: PutText(v, m_deleted); break;
    case 15: PutText(v, m_new); break;
    case 16: v->v.i = static_cast<int32_t>(m_relative); break;
    default: break;
    }
}

} // namespace filemon
