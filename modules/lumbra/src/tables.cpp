// The four tables: collections found in the documents (10.1), the
// operator's requests (11.1) with their counter names (12.1), and one value
// per request, counter and matching collection (13.1).
#include "lumbra.h"

#include "asn_text.h"

#include <set>

namespace lumbra {

// Holds the rows behind the four tables and fills them from the shared collections. The request
// thread creates and changes control and counter rows, while the poll thread calls UpdateTables,
// which numbers new collections, fills in automatic counter names and writes data rows. Rows are
// tied together by index: a counter row starts with its control row's number, and a data row adds
// the counter and collection numbers. That shared prefix is what lets a control row hide or remove
// the rows that depend on it.
CLbCollectionTable* g_collectiontable = nullptr;
CLbControlTable* g_controltable = nullptr;
CLbCounterTable* g_countertable = nullptr;
CLbDataTable* g_datatable = nullptr;

collections_t g_collections;
std::mutex g_collmutex;

namespace {

using asntext::SetText;
using asntext::Text;

constexpr melis::IMelisGroup::var_t kCollectionVars[] = {
    {2, KX_ASN_OCTETSTRING, KX_ACCESS_READ_ONLY, 0, 0},
    {0, 0, 0, 0, 0}};

// The column numbers must agree with those that CLbControlRow handles in Get, Assign and Commit.
// An all-zero entry closes the list.
constexpr melis::IMelisGroup::var_t kControlVars[] = {
    {2, KX_ASN_INTEGER, KX_ACCESS_READ_CREATE, 1, 6},
    {3, KX_ASN_OCTETSTRING, KX_ACCESS_READ_CREATE, 0, 127},
    {4, KX_ASN_OCTETSTRING, KX_ACCESS_READ_CREATE, 0, 255},
    {5, KX_ASN_INTEGER, KX_ACCESS_READ_CREATE, 1, 2},
    {0, 0, 0, 0, 0}};

constexpr melis::IMelisGroup::var_t kCounterVars[] = {
    {2, KX_ASN_OCTETSTRING, KX_ACCESS_READ_CREATE, 0, 255},
    {0, 0, 0, 0, 0}};

constexpr melis::IMelisGroup::var_t kDataVars[] = {
    {1, KX_ASN_INTEGER, KX_ACCESS_READ_ONLY, 0, 0},
    {2, KX_ASN_INTEGER, KX_ACCESS_READ_ONLY, 0, 0},
    {0, 0, 0, 0, 0}};

}  // namespace

// ---- collection table ---------------------------------------------------------------------

void CLbCollectionRow::Get(int column, KX_ASNVALUE_T* value) const
{
    if (column == 2)
        SetText(value, m_key);
}

CLbCollectionTable::CLbCollectionTable() : IMelisTable(kCollectionVars, 1, 0, true, true, 0, 0) {}

// Numbers start at 1 and a number is used up only when the row was added. On failure the row is
// still owned here, so it is deleted, and ~0u tells UpdateTables to pass over the collection.
unsigned CLbCollectionTable::AddName(const char* key)
{
    const int32_t n = m_last + 1;
    auto* row = new CLbCollectionRow(key ? key : "");
    if (n <= 0 || !AddRow(row, n)) {
        delete row;
        return ~0u;
    }
    m_last = n;
    return static_cast<unsigned>(n);
}

// Numbering restarts at 1, so indexes stored in g_collections become meaningless. PollThread
// therefore clears the collections in the same step.
void CLbCollectionTable::ClearNames()
{
    ClearTable();
    m_last = 0;
}

// ---- control table ------------------------------------------------------------------------

CLbControlTable::CLbControlTable() : IMelisBasicControlTable(kControlVars, 2, 0, 0, true) {}

void CLbControlRow::Get(int column, KX_ASNVALUE_T* value) const
{
    switch (column) {
    case 3:
        SetText(value, m_owner);
        break;
    case 4:
        SetText(value, m_expression.Text());
        break;
    case 5:
        value->v.i = m_countermode;
        break;
    default:
        break;
    }
}

bool CLbControlRow::Assign(int column, const KX_ASNVALUE_T* value)
{
    switch (column) {
    case 3:
        m_owner = Text(value);
        return true;
    case 4:
        // The expression decides whether the text is acceptable, and a false result is passed on
        // as a refusal of the value.
        return m_expression.Assign(Text(value));
    case 5:
        m_countermode = value->v.i;
        return true;
    default:
        return true;
    }
}

bool CLbControlRow::Commit(int column, const KX_ASNVALUE_T*)
{
    // In automatic mode the names depend on the expression, so a change of column 4 or 5 discards
    // the counter rows and builds them again. In mode 1 the names belong to the operator and stay.
    // Relies on the new value having been assigned already.
    if ((column == 4 || column == 5) && m_countermode == 2) {
        RemoveCounterRows();
        // The collections are locked here because, unlike the poll thread in UpdateTables, this
        // caller does not hold g_collmutex.
        m_populated = PopulateAutoCounters(static_cast<int>(GetIndex()), m_expression.Compiled(), true);
    }
    return true;
}

// Counter rows stay, so the next update after reactivation can fill the data rows again.
void CLbControlRow::OnDeactivate()
{
    RemoveDataRows();
}

void CLbControlRow::OnRemoval()
{
    IMelisBasicControlRow::OnRemoval();
    RemoveDataRows();
    RemoveCounterRows();
}

namespace {

// Starts at the first row whose index begins with the given number and stops at the first that
// differs, which relies on the table's index order. For control row 2 it visits 2.1 and 2.2 and
// ends at 3.1.
void HideRowsWithPrefix(melis::IMelisTable* table, uint32_t first, bool hide)
{
    if (!table || first == 0)
        return;
    melis::GroupLock lock(*table);
    for (auto it = table->FindRowIt(&first, 1, true); it != table->end(); ++it) {
        melis::IMelisRow* row = *it;
        const uint32_t* idx = row->GetVIndex();
        if (!idx || idx[0] != first)
            break;
        if (hide)
            row->AddFlags(melis::IMelisRow::FLAG_HIDDEN);
        else
            row->RemoveFlags(melis::IMelisRow::FLAG_HIDDEN);
    }
}

}  // namespace

// Lock order: counter table, then data table.
void CLbControlRow::OnDestroyed(bool destroyed)
{
    HideRowsWithPrefix(g_countertable, GetIndex(), destroyed);
    HideRowsWithPrefix(g_datatable, GetIndex(), destroyed);
}

bool CLbControlRow::Matches(const std::string& key) const
{
    return m_expression.Matches(key);
}

// Covers automatic rows committed before a document had arrived. Once population has succeeded,
// later samples leave the names alone.
void CLbControlRow::PopulateOnSample(bool lock)
{
    if (m_countermode == 2 && !m_populated)
        m_populated = PopulateAutoCounters(static_cast<int>(GetIndex()), m_expression.Compiled(), lock);
}

void CLbControlRow::RemoveDataRows()
{
    if (!g_datatable || GetIndex() == 0)
        return;
    // Held over the whole loop, so the poll thread cannot add a row for this control between two
    // removals.
    melis::GroupLock lock(*g_datatable);
    while (g_datatable->RemoveRowWithPrefix(GetIndex())) {
    }
}

void CLbControlRow::RemoveCounterRows()
{
    if (!g_countertable || GetIndex() == 0)
        return;
    melis::GroupLock lock(*g_countertable);
    while (g_countertable->RemoveRowWithPrefix(GetIndex())) {
    }
}

// ---- counter table ------------------------------------------------------------------------

CLbCounterTable::CLbCounterTable() : IMelisTable(kCounterVars, 2, 0, true, true, 0, 0) {}

namespace {

// The counter table's checks read the control table without its lock:
// taking it under the counter table's lock would invert the poll thread's
// order, and only the request thread adds, removes or changes control rows.
CLbControlRow* ControlRow(uint32_t index)
{
    if (!g_controltable)
        return nullptr;
    // A dynamic_cast of null yields null, so an index without a row needs no check of its own.
    return dynamic_cast<CLbControlRow*>(g_controltable->FindRow(index));
}

}  // namespace

// Counter numbers stop where saved state stops bringing rows back, so a
// restart never loses counters a manager made.
bool CLbCounterTable::ValidIndex(const uint32_t* ids, int count) const
{
    return count == 2 && ids && ids[0] != 0 && ids[1] >= 1 && ids[1] <= kMaxCounters &&
           ControlRow(ids[0]) != nullptr;
}

// Writing an empty name is how a manager deletes a counter. The row's own Commit ignores the empty
// text, so the old name stays until the row goes.
bool CLbCounterTable::Commit(melis::IMelisRow* row, int column, const KX_ASNVALUE_T* value)
{
    if (!IMelisTable::Commit(row, column, value))
        return false;
    if (column == 2 && value->v.os.len == 0)
        SetDestroyPending();
    return true;
}

void CLbCounterRow::Get(int column, KX_ASNVALUE_T* value) const
{
    if (column == 2)
        SetText(value, m_name);
}

int CLbCounterRow::Reserve(int column, const KX_ASNVALUE_T* value)
{
    // a counter of a control row destroyed by this request's earlier bindings
    if (GetFlags() & FLAG_HIDDEN)
        return KX_ERR_NOCREATION;
    return IMelisRow::Reserve(column, value);
}

// Names can be changed only while the control row exists and is not active. In automatic mode the
// generated names are then closed to changes once populated.
bool CLbCounterRow::Consistent(int, const KX_ASNVALUE_T*) const
{
    const uint32_t* idx = GetVIndex();
    CLbControlRow* ctl = idx ? ControlRow(idx[0]) : nullptr;
    // An automatic row not yet populated takes names too: the saved state
    // restores its counter rows before the first document has arrived,
    // and the population then keeps them.
    return ctl && ctl->GetStatus() != melis::RS_ACTIVE && (ctl->CounterMode() == 1 || !ctl->Populated());
}

bool CLbCounterRow::Commit(int column, const KX_ASNVALUE_T* value)
{
    if (column == 2 && value->v.os.len > 0)
        m_name = Text(value);
    return true;
}

// ---- data table ----------------------------------------------------------------------------

CLbDataTable::CLbDataTable() : IMelisTable(kDataVars, 3, 0, true, true, 0, 0) {}

void CLbDataRow::Get(int column, KX_ASNVALUE_T* value) const
{
    if (column == 1)
        value->v.i = m_counter.type;
    else if (column == 2)
        value->v.i = m_value;
}

// Copies the counter, so the row keeps no pointer into g_collections, which is swapped at every
// poll. A total of 90 over 4 gives 22, and a count of 0 gives 0 instead of a division by zero.
void CLbDataRow::Update(const counter_t* counter)
{
    m_counter = *counter;
    switch (m_counter.type) {
    case CT_COUNT:
    case CT_LEVEL:
        m_value = m_counter.count;
        break;
    case CT_AVERAGE:
        m_value = m_counter.count == 0 ? 0 : ToInt32(m_counter.total / m_counter.count);
        break;
    default:
        break;
    }
}

// ---- population and update -------------------------------------------------------------------

bool PopulateAutoCounters(int controlIndex, const MAV* expression, bool lock)
{
    if (!g_countertable)
        return false;
    // the counter table's lock before g_collmutex, as everywhere
    melis::GroupLock tableLock(*g_countertable);
    std::unique_lock<std::mutex> guard(g_collmutex, std::defer_lock);
    if (lock)
        guard.lock();
    if (g_collections.empty())
        return false;
    std::set<std::string> seen;
    uint32_t n = 0;
    for (const auto& [key, coll] : g_collections) {
        if (!asntext::MatchAnywhere(expression, key))
            continue;
        for (const auto& [name, counter] : coll.counters) {
            if (!seen.insert(name).second)
                continue;
            auto* row = new CLbCounterRow(name);
            // The number moves on only after a successful add, so a failed row leaves no gap.
            if (g_countertable->AddRow(row, static_cast<uint32_t>(controlIndex), n + 1))
                ++n;
            else
                delete row;
        }
    }
    return true;
}

// The caller must hold the locks of all four tables and g_collmutex, as PollThread does. Automatic
// names are filled in first, so that new counter rows receive their values in the same pass.
void UpdateTables()
{
    for (melis::IMelisRow* r : *g_controltable)
        static_cast<CLbControlRow*>(r)->PopulateOnSample(false);
    for (auto& [key, coll] : g_collections) {
        // Row numbers start at 1, so 0 marks a collection without a row. If adding fails the index
        // stays 0 and the next update tries again.
        if (coll.index == 0) {
            const unsigned n = g_collectiontable->AddName(key.c_str());
            if (n == ~0u)
                continue;
            coll.index = static_cast<int32_t>(n);
        }
        for (melis::IMelisRow* r : *g_countertable) {
            auto* counter = static_cast<CLbCounterRow*>(r);
            const uint32_t* idx = counter->GetVIndex();
            auto* ctl = dynamic_cast<CLbControlRow*>(g_controltable->FindRow(idx[0]));
            if (!ctl || ctl->GetStatus() != melis::RS_ACTIVE || !ctl->Matches(key))
                continue;
            auto it = coll.counters.find(counter->Name());
            if (it == coll.counters.end())
                continue;
            // Counter 2 of control row 1 in collection 3 becomes data row 1.2.3. An existing row
            // is updated in place, so its index stays the same from poll to poll.
            const uint32_t ids[3] = {idx[0], idx[1], static_cast<uint32_t>(coll.index)};
            auto* data = dynamic_cast<CLbDataRow*>(g_datatable->FindRow(ids, 3));
            if (!data) {
                data = new CLbDataRow;
                if (!g_datatable->AddRow(data, ids, 3)) {
                    delete data;
                    continue;
                }
            }
            data->Update(&it->second);
        }
    }
}

}  // namespace lumbra
