// snmpNotifyTable (RFC 3413): the notify entries of the core's trap sender.
// An entry's tag selects the target addresses whose tag lists hold it, and
// its type says trap or inform.
#include "targets.h"

#include <kx/kx.h>

#include <memory>

namespace snmpv3 {

namespace {

using melis::IMelisGroup;
using melis::IMelisTable;

// Shows the core's notify table as SNMP rows and carries row changes back into it. A SET lands
// first in the row's own members; an active row then swaps its store entry through Replace, while
// an inactive row reaches the store when OnActivate runs AddEntry. Refresh works the other way:
// Filter drops or updates the active rows, then new rows are made for store entries that have
// none. The name that OnAdd builds from the index is the key for the store calls, so it has to be
// set before a row is activated.
const IMelisGroup::var_t kNotifyVars[] = {
    {2, KX_ASN_OCTETSTRING, KX_ACCESS_READ_CREATE, 0, 255},
    {3, KX_ASN_INTEGER, KX_ACCESS_READ_CREATE, 1, 2},
    {4, KX_ASN_INTEGER, KX_ACCESS_READ_CREATE, 1, 5},
    {5, KX_ASN_INTEGER, KX_ACCESS_READ_CREATE, 1, 6},
    {0, 0, 0, 0, 0},
};

std::string Octets(const KX_ASNVALUE_T* v)
{
    // A null data pointer becomes an empty string, since std::string must not be built from null.
    return v->v.os.data ? std::string(reinterpret_cast<const char*>(v->v.os.data), v->v.os.len) : std::string();
}

bool IsActive(const melis::IMelisControlRow* row)
{
    return row->GetStatus() == melis::RS_ACTIVE;
}

int TypeOf(uint32_t pduType)
{
    // 1 is trap and 2 is inform in snmpNotifyType; a PDU type other than inform reads as trap.
    return pduType == tessaro::NOTIFY_INFORM ? 2 : 1;
}

}  // namespace

CNotifyEntry::CNotifyEntry() : m_store(KXGetNotifyTable()) {}

void CNotifyEntry::OnAdd()
{
    // Refresh does not fill in m_name itself, so this hook must have run before the row is
    // activated.
    m_name = IndexName(GetVIndex(), GetIndexLen());
}

void CNotifyEntry::Get(int column, KX_ASNVALUE_T* value) const
{
    if (column == 2)
        KXOctetStringSetN(&value->v.os, m_tag.data(), static_cast<int>(m_tag.size()));
    else if (column == 3)
        value->v.i = m_type;
}

bool CNotifyEntry::Assign(int column, const KX_ASNVALUE_T* value)
{
    if (column == 2) {
        m_tag = Octets(value);
        return true;
    }
    if (column == 3) {
        m_type = value->v.i;
        return true;
    }
    return false;
}

bool CNotifyEntry::Consistent(int column, const KX_ASNVALUE_T* value) const
{
    return column != 2 || TagListAcceptable(Octets(value));
}

bool CNotifyEntry::Undo(int column, const KX_ASNVALUE_T* old)
{
    // The old value goes back into the row first, because UndoStore rebuilds the store entry from
    // the row's members.
    Assign(column, old);
    return UndoStore();
}

// The entry with the row's values goes in for the old one; when the table
// refuses it the old one is put back.
bool CNotifyEntry::Replace()
{
    std::unique_ptr<tessaro::NotifyData> backup;
    if (const tessaro::NotifyData* old = m_store->Find(m_name)) {
        // A copy is taken because the old pointer must not be used once Remove has run.
        backup = std::make_unique<tessaro::NotifyData>(*old);
        if (!m_store->Remove(m_name, 0))
            return false;
    }
    // The last argument is the flag Refresh looks at: an entry with 1 comes back as a nonvolatile
    // row, others as read-only.
    if (m_store->Add(m_name, new tessaro::NotifyData(m_name, m_tag, PduType(), 1)))
        return true;
    if (backup)
        m_store->Add(m_name, backup.release());
    return false;
}

bool CNotifyEntry::IsReady() const
{
    // No column has to be set before activation; tag and type are used as they stand.
    return true;
}

bool CNotifyEntry::AddEntry()
{
    // An entry of that name already there: this row shows it, or the
    // activation fails when the two differ.
    if (const tessaro::NotifyData* d = m_store->Find(m_name))
        return d->m_tag == m_tag && TypeOf(d->m_pduType) == m_type;
    return m_store->Add(m_name, new tessaro::NotifyData(m_name, m_tag, PduType(), 1));
}

bool CNotifyEntry::RemoveEntry()
{
    // A name that is already gone gives false, and OnDeactivate ignores that result.
    if (!m_store->Find(m_name))
        return false;
    return m_store->Remove(m_name, 0);
}

bool CNotifyEntry::OnActivate()
{
    return AddEntry();
}

void CNotifyEntry::OnDeactivate()
{
    // While the flag is set the row goes away but its store entry stays.
    if (GetFlags() & melis::IMelisRow::FLAG_CLEARING)
        return;
    RemoveEntry();
}

melis::IMelisTable::filteraction_t CNotifyEntry::Filter(void*)
{
    // A row that is not active may have no store entry yet, so a missing one is no reason to drop
    // it.
    if (!IsActive(this))
        return IMelisTable::FILTER_KEEP;
    const tessaro::NotifyData* d = m_store->Find(m_name);
    if (!d)
        return IMelisTable::FILTER_REMOVE;
    // a change made in the core is copied, not replayed
    m_tag = d->m_tag;
    m_type = TypeOf(d->m_pduType);
    return IMelisTable::FILTER_KEEP;
}

void CNotifyEntry::SaveState(FILE* out) const
{
    if (!out)
        return;
    const std::string idx = IndexText(GetVIndex(), GetIndexLen());
    std::fprintf(out, "snmp set .1.3.6.1.6.3.13.1.1.1.2%s%s\n", idx.c_str(), QuotedValue(m_tag).c_str());
    // The status line comes last, so the row holds its tag and type when it is activated. For the
    // name "ab" the index part is ".97.98".
    std::fprintf(out, "snmp set .1.3.6.1.6.3.13.1.1.1.3%s i %d\n", idx.c_str(), m_type);
    if (IsActive(this))
        std::fprintf(out, "snmp set .1.3.6.1.6.3.13.1.1.1.5%s i 1\n", idx.c_str());
}

// ---- the table -------------------------------------------------------------------------------

CNotifyTable::CNotifyTable() : IMelisControlTable(kNotifyVars, 0, 5, 4, -100, false) {}

bool CNotifyTable::Init()
{
    return true;
}

void CNotifyTable::Refresh()
{
    FilterRows(&CNotifyEntry::Filter, nullptr);
    tessaro::NotifyTable* store = KXGetNotifyTable();
    std::vector<tessaro::NotifyData*> list;
    if (!store->List(list))
        return;
    std::vector<uint32_t> ids;
    for (const tessaro::NotifyData* d : list) {
        // Names over 32 bytes are skipped, the same limit as in ValidIndex, and so are names that
        // already have a row.
        if (!NameIndex(d->m_name, &ids) || ids.size() > 32 || ExactRow(this, ids.data(), int(ids.size())))
            continue;
        auto* row = new CNotifyEntry();
        row->m_store = store;
        row->m_tag = d->m_tag;
        row->m_type = TypeOf(d->m_pduType);
        row->InitStorageType(d->m_flag == 1 ? melis::ST_NONVOLATILE : melis::ST_READONLY);
        if (!AddRow(row, ids.data(), int(ids.size()))) {
            // A row the table did not take still belongs to this loop.
            delete row;
            continue;
        }
        row->Activate();
    }
}

bool CNotifyTable::ValidIndex(const uint32_t* ids, int count) const
{
    return count <= 32 && NameIndexValid(ids, count);
}

melis::IMelisRow* CNotifyTable::CreateRow()
{
    return new CNotifyEntry();
}

bool CNotifyTable::Consistent(melis::IMelisRow* row, int column, const KX_ASNVALUE_T* value) const
{
    if (row->GetStorageType() == melis::ST_READONLY)
        return false;
    auto* entry = static_cast<CNotifyEntry*>(row);
    if (column == GetStatusColumn() && value->type == KX_ASN_INTEGER && !IsActive(entry) &&
        (value->v.i == melis::RS_ACTIVE || value->v.i == melis::RS_CREATEANDGO)) {
        // This is the comparison AddEntry makes, done early so that a conflicting activation is
        // refused while the SET is still being checked.
        const tessaro::NotifyData* d = entry->m_store->Find(entry->m_name);
        if (d && (d->m_tag != entry->m_tag || TypeOf(d->m_pduType) != entry->m_type))
            return false;
    }
    return IMelisControlTable::Consistent(row, column, value);
}

void CNotifyTable::SaveState(FILE* out)
{
    for (const melis::IMelisRow* row : static_cast<const IMelisTable&>(*this)) {
        const auto* cr = dynamic_cast<const melis::IMelisControlRow*>(row);
        // Read-only rows stand for entries with another flag and are left out of the saved state.
        if (cr && cr->GetStorageType() == melis::ST_NONVOLATILE)
            cr->SaveState(out);
    }
}

}  // namespace snmpv3
