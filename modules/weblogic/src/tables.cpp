// Name tables (10.1 types, 11.1 attributes, 12.1 instances), the control
// table (13.1) and the data table (14.1) with its update after each poll.
#include "weblogic.h"

#include "asn_text.h"

#include <limits>

namespace weblogic {

// Numbers the names found in the documents and turns samples into data rows. The parser adds
// types, attributes and instances to the name tables; after a good poll UpdateTables walks the
// active control rows, looks up the samples of their attributes and lets each row compute one
// value per matching instance. A data row keeps its raw samples, so the next poll can form
// differences. The poll's stamp marks the rows just refreshed, and a final filter pass tells them
// from the stale ones.
CWlNameTable* g_beantypetable = nullptr;
CWlNameTable* g_beanattrtable = nullptr;
CWlNameTable* g_beaninsttable = nullptr;
CWlControlTable* g_controltable = nullptr;
CWlDataTable* g_datatable = nullptr;

namespace {

using asntext::SetText;
using asntext::Text;

constexpr melis::IMelisGroup::var_t kNameVars[] = {
    {2, KX_ASN_OCTETSTRING, KX_ACCESS_READ_ONLY, 0, 0},
    {0, 0, 0, 0, 0}};

// The last two fields bound the value or the length; column 7's 1 to 5 are the members of
// formula_t. An all-zero entry ends the list.
constexpr melis::IMelisGroup::var_t kControlVars[] = {
    {2, KX_ASN_INTEGER, KX_ACCESS_READ_CREATE, 1, 6},
    {3, KX_ASN_OCTETSTRING, KX_ACCESS_READ_CREATE, 0, 127},
    {4, KX_ASN_OCTETSTRING, KX_ACCESS_READ_CREATE, 0, 255},
    {5, KX_ASN_OCTETSTRING, KX_ACCESS_READ_CREATE, 0, 255},
    {6, KX_ASN_OCTETSTRING, KX_ACCESS_READ_CREATE, 0, 255},
    {7, KX_ASN_INTEGER, KX_ACCESS_READ_CREATE, 1, 5},
    {8, KX_ASN_OCTETSTRING, KX_ACCESS_READ_CREATE, 0, 255},
    {9, KX_ASN_TIMETICKS, KX_ACCESS_READ_ONLY, 0, 0},
    {0, 0, 0, 0, 0}};

constexpr melis::IMelisGroup::var_t kDataVars[] = {
    {1, KX_ASN_INTEGER, KX_ACCESS_READ_ONLY, 0, 0},
    {2, KX_ASN_COUNTER64, KX_ACCESS_READ_ONLY, 0, 0},
    {0, 0, 0, 0, 0}};

// Differences are formed in 128 bits, where they cannot overflow, and cut to the 64-bit range only
// here: the largest int64_t minus -1 gives the largest int64_t.
int64_t Clamp(__int128 v)
{
    if (v > std::numeric_limits<int64_t>::max())
        return std::numeric_limits<int64_t>::max();
    if (v < std::numeric_limits<int64_t>::min())
        return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(v);
}

}  // namespace

// ---- name tables ---------------------------------------------------------------------------

void CWlNameRow::Get(int column, KX_ASNVALUE_T* value) const
{
    if (column == 2)
        SetText(value, m_name);
}

CWlNameTable::CWlNameTable(int indexLength) : IMelisTable(kNameVars, indexLength, 0, true, true, 0, 0) {}

// Numbers count from 1 separately under each parent: the first two attributes of type 3 get 1 and
// 2, and the first of type 4 gets 1 again. A known name keeps its number, so indexes stay stable
// between polls.
int CWlNameTable::AddName(const char* name, int parent)
{
    const std::string n = name ? name : "";
    auto it = m_numbers.find({parent, n});
    if (it != m_numbers.end())
        return it->second;
    const int last = m_last[parent];
    if (last >= std::numeric_limits<int32_t>::max())
        return 0;
    const int number = last + 1;
    auto* row = new CWlNameRow(n);
    // Types have parent 0 and a one-part index; the other names carry their type number in front,
    // as the index lengths given in KXSubAgentInit require.
    const bool added = parent == 0 ? AddRow(row, number) : AddRow(row, parent, number);
    if (!added) {
        // A row that was not added still belongs to this method. Its number is not recorded, so
        // the next new name can take it.
        delete row;
        return 0;
    }
    m_numbers[{parent, n}] = number;
    m_last[parent] = number;
    return number;
}

int CWlNameTable::FindName(const std::string& name, int parent) const
{
    auto it = m_numbers.find({parent, name});
    return it == m_numbers.end() ? 0 : it->second;
}

// ---- data rows -------------------------------------------------------------------------------

void CWlDataRow::Get(int column, KX_ASNVALUE_T* value) const
{
    // A value of 4294967301 shows as 5 here, and as high 1, low 5 in column 2.
    if (column == 1) {
        value->v.i = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(m_value)));
    } else if (column == 2) {
        // a negative value (a falling delta) has no Counter64 form
        const uint64_t v = m_value < 0 ? 0 : static_cast<uint64_t>(m_value);
        value->v.c64.high = static_cast<uint32_t>(v >> 32);
        value->v.c64.low = static_cast<uint32_t>(v);
    }
}

void CWlDataRow::Update(int64_t raw1, int64_t raw2, int64_t value, uint32_t stamp)
{
    m_prev1 = raw1;
    m_prev2 = raw2;
    m_value = value;
    m_stamp = stamp;
}

// The stamp travels as a pointer-sized number and is never dereferenced. Rows that the current
// poll did not refresh answer 2.
int CWlDataRow::OnFilter(void* stamp) const
{
    return m_stamp != static_cast<uint32_t>(reinterpret_cast<uintptr_t>(stamp)) ? 2 : 1;
}

// The three index parts are control row, type number and instance number, in the order
// CWlControlRow::Update builds them.
CWlDataTable::CWlDataTable() : IMelisTable(kDataVars, 3, 0, true, true, 0, 0) {}

// ---- control rows -------------------------------------------------------------------------------

CWlControlTable::CWlControlTable() : IMelisBasicControlTable(kControlVars, 2, 0, 0, true) {}

void CWlControlRow::Get(int column, KX_ASNVALUE_T* value) const
{
    switch (column) {
    case 3:
        SetText(value, m_owner);
        break;
    case 4:
        SetText(value, m_beantype);
        break;
    case 5:
        SetText(value, m_instexpr.Text());
        break;
    case 6:
        SetText(value, m_attr1);
        break;
    case 7:
        value->v.i = m_formula;
        break;
    case 8:
        SetText(value, m_attr2);
        break;
    case 9:
        value->v.u = m_lastUpdate;
        break;
    default:
        break;
    }
}

bool CWlControlRow::Assign(int column, const KX_ASNVALUE_T* value)
{
    switch (column) {
    case 3:
        m_owner = Text(value);
        break;
    case 4:
        m_beantype = Text(value);
        break;
    case 5:
        // An expression that cannot be taken makes the whole assignment fail.
        if (!m_instexpr.Assign(Text(value)))
            return false;
        break;
    case 6:
        m_attr1 = Text(value);
        break;
    case 7:
        m_formula = value->v.i;
        break;
    case 8:
        m_attr2 = Text(value);
        break;
    default:
        break;
    }
    return true;
}

bool CWlControlRow::Commit(int column, const KX_ASNVALUE_T*)
{
    // Attribute numbers are counted per type, so a new type makes all three cached numbers stale,
    // while a new attribute name affects only its own.
    if (column == 4) {
        m_typeIndex = 0;
        m_attr1Index = 0;
        m_attr2Index = 0;
    } else if (column == 6) {
        m_attr1Index = 0;
    } else if (column == 8) {
        m_attr2Index = 0;
    }
    return true;
}

void CWlControlRow::OnDeactivate()
{
    RemoveDataRows();
    m_lastUpdate = 0;
}

void CWlControlRow::OnRemoval()
{
    IMelisBasicControlRow::OnRemoval();
    RemoveDataRows();
}

void CWlControlRow::RemoveDataRows()
{
    if (!g_datatable || GetIndex() == 0)
        return;
    melis::GroupLock lock(*g_datatable);
    // Each call takes away rows under this control index; the loop ends when none is left.
    while (g_datatable->RemoveRowWithPrefix(GetIndex())) {
    }
}

int CWlControlRow::GetTypeIndex()
{
    // Only a found number is cached. While the type is unknown the lookup repeats, so a type first
    // seen in a later document is picked up then.
    if (m_typeIndex == 0 && g_beantypetable)
        m_typeIndex = g_beantypetable->FindName(m_beantype, 0);
    return m_typeIndex;
}

int CWlControlRow::GetAttr1Index()
{
    if (m_attr1Index == 0 && g_beanattrtable && GetTypeIndex() != 0)
        m_attr1Index = g_beanattrtable->FindName(m_attr1, GetTypeIndex());
    return m_attr1Index;
}

int CWlControlRow::GetAttr2Index()
{
    if (m_attr2Index == 0 && g_beanattrtable && GetTypeIndex() != 0)
        m_attr2Index = g_beanattrtable->FindName(m_attr2, GetTypeIndex());
    return m_attr2Index;
}

// s1 must not be null; s2 is null when there is no second sample. isDelta tells the caller that
// the result depends on a previous sample.
int64_t CWlControlRow::DataValue(int64_t previous1, int64_t previous2, const sample_t* s1, const sample_t* s2,
                                 uint32_t elapsed, bool* isDelta) const
{
    const __int128 v1 = *s1;
    *isDelta = false;
    switch (m_formula) {
    case F_RAW:
        return *s1;
    case F_DELTA:
        *isDelta = true;
        return Clamp(v1 - previous1);
    case F_PERCENTAGE: {
        if (!s2 || *s2 == 0)
            return 0;
        // Whole percent, rounded down and held to 0 to 100: 3 of 8 gives 300 / 8 = 37.
        const __int128 p = v1 * 100 / *s2;
        return p < 0 ? 0 : p > 100 ? 100 : static_cast<int64_t>(p);
    }
    case F_DELTARATIO: {
        *isDelta = true;
        if (!s2)
            return 0;
        const __int128 d2 = static_cast<__int128>(*s2) - previous2;
        if (d2 == 0)
            return 0;
        // Change over change, as a whole number: 100 to 160 against 10 to 40 gives 60 / 30 = 2.
        return Clamp((v1 - previous1) / d2);
    }
    case F_RATE:
        // per second over the time that really passed between the samples
        *isDelta = true;
        if (elapsed == 0)
            return 0;
        // Times 100 because elapsed is in hundredths: a rise of 300 over 6000 gives 30000 / 6000 =
        // 5 per second.
        return Clamp((v1 - previous1) * 100 / elapsed);
    default:
        return 0;
    }
}

void CWlControlRow::Update(const std::string& instance, const sample_t* s1, const sample_t* s2, uint32_t stamp)
{
    // Set before the match, so the column moves even when no instance fits the expression.
    m_lastUpdate = stamp;
    if (!m_instexpr.Matches(instance))
        return;
    const int inst = g_beaninsttable->FindName(instance, GetTypeIndex());
    if (inst == 0)
        return;
    const uint32_t ids[3] = {GetIndex(), static_cast<uint32_t>(GetTypeIndex()), static_cast<uint32_t>(inst)};
    auto* row = dynamic_cast<CWlDataRow*>(g_datatable->FindRow(ids, 3));
    bool isDelta = false;
    if (row) {
        // Must come before the row's Update, which overwrites the previous samples. The unsigned
        // subtraction holds when the up-time wraps: 50 - 4294967246 gives 100.
        const int64_t v = DataValue(row->Previous1(), row->Previous2(), s1, s2, stamp - row->Stamp(), &isDelta);
        row->RemoveFlags(melis::IMelisRow::FLAG_HIDDEN);
        row->Update(*s1, s2 ? *s2 : 0, v, stamp);
        return;
    }
    row = new CWlDataRow;
    if (!g_datatable->AddRow(row, ids, 3)) {
        delete row;
        return;
    }
    // With zeros as predecessors a delta formula gives no meaningful value yet; the raw samples
    // stored below are what the next poll needs.
    const int64_t v = DataValue(0, 0, s1, s2, 0, &isDelta);
    // a delta has no predecessor yet: the row shows from the next poll on
    if (isDelta)
        row->AddFlags(melis::IMelisRow::FLAG_HIDDEN);
    else
        row->RemoveFlags(melis::IMelisRow::FLAG_HIDDEN);
    row->Update(*s1, s2 ? *s2 : 0, v, stamp);
}

// Holds all five locks for the whole pass, because the rows' lookups in the name and data tables
// take none themselves.
void UpdateTables(const samples_t& samples, uint32_t stamp)
{
    melis::GroupLock l1(*g_controltable);
    melis::GroupLock l2(*g_datatable);
    melis::GroupLock l3(*g_beantypetable);
    melis::GroupLock l4(*g_beanattrtable);
    melis::GroupLock l5(*g_beaninsttable);
    for (melis::IMelisRow* r : *g_controltable) {
        auto* row = static_cast<CWlControlRow*>(r);
        if (row->GetStatus() != melis::RS_ACTIVE)
            continue;
        // An unknown type or attribute has number 0 and finds nothing, since the parser stores
        // samples only under non-zero numbers.
        auto a1 = samples.find({row->GetTypeIndex(), row->GetAttr1Index()});
        if (a1 == samples.end())
            continue;
        // The second attribute is optional; without it s2 stays null and the ratio formulas yield
        // 0.
        auto a2 = samples.find({row->GetTypeIndex(), row->GetAttr2Index()});
        for (const auto& [instance, s1] : a1->second) {
            const sample_t* s2 = nullptr;
            if (a2 != samples.end()) {
                auto it = a2->second.find(instance);
                if (it != a2->second.end())
                    s2 = &it->second;
            }
            row->Update(instance, &s1, s2, stamp);
        }
    }
    // Runs last, once the refreshed rows carry the new stamp. Rows of inactive control rows or of
    // vanished instances still carry an older one.
    g_datatable->Filter(reinterpret_cast<void*>(static_cast<uintptr_t>(stamp)), 0);
}

}  // namespace weblogic
