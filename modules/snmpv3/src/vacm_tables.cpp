// The VACM tables over libwexel's objects. Lookups are exact: a 0 in an
// index never stands for another row. A change to an active row replaces
// the library's entry, and a replacement that fails puts the old entry back,
// so no failed SET leaves a principal without its access.
#include "vacm_tables.h"

#include <kx/kx.h>

#include <cstring>
#include <list>

namespace snmpv3 {

namespace {

using var_t = melis::IMelisGroup::var_t;

// The fields are column number, ASN.1 type, access, then the lowest and highest integer value or
// string length; the all-zero entry ends the list.
const var_t kContextVars[] = {
    {1, KX_ASN_OCTETSTRING, KX_ACCESS_READ_ONLY, 0, 32},   // vacmContextName
    {0, 0, 0, 0, 0}};

// Columns 1 and 2 form the index and cannot be read, so the row's Get leaves them out. The table's
// constructor names 5 as the status and 4 as the storage column; renumbering here means changing
// those arguments too.
const var_t kSecurityToGroupVars[] = {
    {1, KX_ASN_INTEGER, KX_ACCESS_NOTIFY, 1, 2147483647},   // vacmSecurityModel
    {2, KX_ASN_OCTETSTRING, KX_ACCESS_NOTIFY, 1, 32},       // vacmSecurityName
    {3, KX_ASN_OCTETSTRING, KX_ACCESS_READ_CREATE, 1, 32},  // vacmGroupName
    {4, KX_ASN_INTEGER, KX_ACCESS_READ_CREATE, 1, 5},       // vacmSecurityToGroupStorageType
    {5, KX_ASN_INTEGER, KX_ACCESS_READ_CREATE, 1, 6},       // vacmSecurityToGroupStatus
    {0, 0, 0, 0, 0}};

// Columns 1 to 3 and the group name form the index. Columns 4 to 7 are what the library's entry
// holds besides its key and storage type, hence the range test in the row's Commit and Undo.
const var_t kAccessVars[] = {
    {1, KX_ASN_OCTETSTRING, KX_ACCESS_NOTIFY, 0, 32},       // vacmAccessContextPrefix
    {2, KX_ASN_INTEGER, KX_ACCESS_NOTIFY, 0, 2147483647},   // vacmAccessSecurityModel
    {3, KX_ASN_INTEGER, KX_ACCESS_NOTIFY, 1, 3},            // vacmAccessSecurityLevel
    {4, KX_ASN_INTEGER, KX_ACCESS_READ_CREATE, 1, 2},       // vacmAccessContextMatch
    {5, KX_ASN_OCTETSTRING, KX_ACCESS_READ_CREATE, 0, 32},  // vacmAccessReadViewName
    {6, KX_ASN_OCTETSTRING, KX_ACCESS_READ_CREATE, 0, 32},  // vacmAccessWriteViewName
    {7, KX_ASN_OCTETSTRING, KX_ACCESS_READ_CREATE, 0, 32},  // vacmAccessNotifyViewName
    {8, KX_ASN_INTEGER, KX_ACCESS_READ_CREATE, 1, 5},       // vacmAccessStorageType
    {9, KX_ASN_INTEGER, KX_ACCESS_READ_CREATE, 1, 6},       // vacmAccessStatus
    {0, 0, 0, 0, 0}};

// The highest mask length, 16, is also the longest mask text that MaskFromValue produces from
// bits.
const var_t kViewVars[] = {
    {1, KX_ASN_OCTETSTRING, KX_ACCESS_NOTIFY, 1, 32},       // vacmViewTreeFamilyViewName
    {2, KX_ASN_OBJID, KX_ACCESS_NOTIFY, 0, 0},              // vacmViewTreeFamilySubtree
    {3, KX_ASN_OCTETSTRING, KX_ACCESS_READ_CREATE, 0, 16},  // vacmViewTreeFamilyMask
    {4, KX_ASN_INTEGER, KX_ACCESS_READ_CREATE, 1, 2},       // vacmViewTreeFamilyType
    {5, KX_ASN_INTEGER, KX_ACCESS_READ_CREATE, 1, 5},       // vacmViewTreeFamilyStorageType
    {6, KX_ASN_INTEGER, KX_ACCESS_READ_CREATE, 1, 6},       // vacmViewTreeFamilyStatus
    {0, 0, 0, 0, 0}};

// Key texts come from the index one octet per sub-identifier.
std::string IndexText(const uint32_t* ids, uint32_t n)
{
    std::string s;
    // The cast would fold larger numbers, 321 becoming 65 or 'A', so two indexes could give one
    // name. The ValidIndex methods rule that out beforehand with Octets.
    for (uint32_t i = 0; i < n; ++i)
        s += char(ids[i] & 0xff);
    return s;
}

bool Octets(const uint32_t* ids, uint32_t n)
{
    // An empty run passes, which an empty context prefix relies on.
    for (uint32_t i = 0; i < n; ++i)
        if (ids[i] > 255)
            return false;
    return true;
}

// The value as text, up to its first zero octet.
std::string ValueText(const KX_ASNVALUE_T* value)
{
    if (value->type != KX_ASN_OCTETSTRING || !value->v.os.data)
        return std::string();
    // The data need not end in a zero octet: strnlen stops at the given length. Four octets "ab",
    // 0, "c" give "ab", and a value that starts with a zero octet gives an empty string.
    const char* p = reinterpret_cast<const char*>(value->v.os.data);
    return std::string(p, strnlen(p, value->v.os.len));
}

void SetText(KX_ASNVALUE_T* value, const std::string& s)
{
    KXOctetStringSetN(&value->v.os, s.data(), int(s.size()));
}

snmp::ObjectId MaskOid(const std::string& text)
{
    // One sub-identifier per character: "101" becomes 1.0.1, and an empty text becomes an empty
    // mask.
    snmp::ObjectId mask;
    for (char c : text)
        mask += c == '1' ? 1u : 0u;
    return mask;
}

}  // namespace

// ---- context ---------------------------------------------------------------------------------

void VacmContextRow::Get(int column, KX_ASNVALUE_T* value) const
{
    if (column == 1)
        SetText(value, "");
}

VacmContextTable::VacmContextTable() : IMelisTable(kContextVars, 0, 0, false, true, 0, 0)
{
    // the empty name: its length, 0
    const uint32_t index[] = {0};
    // The table owns the row only once AddRow has taken it; a refused row must be deleted here.
    auto* row = new VacmContextRow();
    if (!AddRow(row, index, 1))
        delete row;
}

// ---- mirrored rows and tables ------------------------------------------------------------------

bool VacmMirrorRow::Consistent(int, const KX_ASNVALUE_T*) const
{
    // Every column of these rows may change while the row is active.
    return true;
}

bool VacmMirrorRow::OnActivate()
{
    // From here on the row stands for the library's entry again, so a later deactivation may
    // remove it. If AddEntry fails, so does the activation.
    m_changed = false;
    return AddEntry();
}

void VacmMirrorRow::OnDeactivate()
{
    // The entry stays in the library in two cases: while the rows are being cleared, and when
    // Filter found that the library no longer agrees with the row. In the second case the entry
    // under this key is newer than the row, and removing it would lose that change.
    if (!(GetFlags() & FLAG_CLEARING) && !m_changed)
        RemoveEntry();
}

melis::IMelisTable::filteraction_t VacmMirrorRow::Filter(void*)
{
    // A row that is not active has no entry to agree with, so it is kept whatever the library
    // holds.
    if (!Active() || Matches())
        return melis::IMelisTable::FILTER_KEEP;
    // This must be set before the row is removed: its deactivation would otherwise delete the
    // library's newer entry, from which Refresh is about to make a new row.
    m_changed = true;
    return melis::IMelisTable::FILTER_REMOVE;
}

VacmMirrorTable::VacmMirrorTable(const var_t* vars, int statusColumn, int storageColumn)
    : IMelisControlTable(vars, 0, statusColumn, storageColumn, -100, false)
{
}

int VacmMirrorTable::Reserve(melis::IMelisRow* row, int column, const KX_ASNVALUE_T* value)
{
    // This comes before the base class so that no column of a read-only row, its storage type and
    // status included, reaches the row's Reserve, which already overwrites fields.
    if (row->GetStorageType() == melis::ST_READONLY)
        return KX_ERR_NOTWRITABLE;
    return IMelisControlTable::Reserve(row, column, value);
}

bool VacmMirrorTable::Consistent(melis::IMelisRow* row, int column, const KX_ASNVALUE_T* value) const
{
    // A permanent row may be changed but not destroyed. The type is tested first because v.i means
    // something only for an integer.
    if (column == GetStatusColumn() && value->type == KX_ASN_INTEGER && value->v.i == melis::RS_DESTROY &&
        row->GetStorageType() == melis::ST_PERMANENT)
        return false;
    return IMelisControlTable::Consistent(row, column, value);
}

bool VacmMirrorTable::Commit(melis::IMelisRow* row, int column, const KX_ASNVALUE_T* value)
{
    if (!IMelisControlTable::Commit(row, column, value))
        return false;
    // The rows' own Commit methods let the storage column pass without writing to the library, so
    // an active row is replaced here. The base class must have run first, as Replace reads the new
    // type from GetStorageType. An inactive row needs nothing: AddEntry passes the type on when it
    // is activated.
    auto* mirror = dynamic_cast<VacmMirrorRow*>(row);
    if (column == GetStorageColumn() && mirror && mirror->GetStatus() == melis::RS_ACTIVE)
        return mirror->Replace();
    return true;
}

bool VacmMirrorTable::Undo(melis::IMelisRow* row, int column, const KX_ASNVALUE_T* old)
{
    // The base class puts the old storage type back first, then Replace writes it to the library.
    // Replace stands before ok in the condition so that it runs even if the base class failed.
    const bool ok = IMelisControlTable::Undo(row, column, old);
    auto* mirror = dynamic_cast<VacmMirrorRow*>(row);
    if (column == GetStorageColumn() && mirror && mirror->GetStatus() == melis::RS_ACTIVE)
        return mirror->Replace() && ok;
    return ok;
}

void VacmMirrorTable::SaveState(FILE* out)
{
    // Only what was made over SNMP: init.cfg's entries come from init.cfg.
    for (const melis::IMelisRow* row : static_cast<const melis::IMelisTable&>(*this)) {
        const auto* cr = dynamic_cast<const melis::IMelisControlRow*>(row);
        if (cr && cr->GetStorageType() == melis::ST_NONVOLATILE)
            cr->SaveState(out);
    }
}

melis::IMelisRow* VacmMirrorTable::FindExact(const uint32_t* ids, int count) const
{
    // FindRow may answer with a row whose index differs, so the result is compared in full. The
    // lengths are compared first, which keeps memcmp within both indexes.
    melis::IMelisRow* row = FindRow(ids, count);
    if (!row || row->GetIndexLen() != count || memcmp(row->GetVIndex(), ids, size_t(count) * sizeof(uint32_t)) != 0)
        return nullptr;
    return row;
}

bool VacmMirrorTable::AddStoreRow(VacmMirrorRow* row, const snmp::ObjectId& index, int storage)
{
    // A storage type outside the range from volatile to read-only, such as 0, is taken as
    // nonvolatile. The row must already hold its non-index columns, since activation compares them
    // with the library.
    row->InitStorageType(storage >= melis::ST_VOLATILE && storage <= melis::ST_READONLY ? storage
                                                                                          : melis::ST_NONVOLATILE);
    // This method takes over the row: it is either added or deleted here, and the caller must not
    // touch it after a false.
    if (!ValidIndex(index.Ids(), int(index.Length())) || !AddRow(row, index.Ids(), int(index.Length()))) {
        delete row;
        return false;
    }
    // For a row copied from the library, AddEntry finds the matching entry in place and adds
    // nothing.
    row->Activate();
    return true;
}

// ---- security to group -------------------------------------------------------------------------

void VacmSecurityToGroupRow::Set(int model, const std::string& name, const std::string& group)
{
    // The group is not part of the index, so OnAdd cannot supply it for a row made from the
    // library.
    m_model = model;
    m_name = name;
    m_group = group;
}

void VacmSecurityToGroupRow::OnAdd()
{
    // The index is the model, the name's length and the name's octets: 3.3.97.98.99 gives model 3
    // and, from the n - 2 = 3 numbers after the length, the name "abc".
    const uint32_t* ids = GetVIndex();
    const int n = GetIndexLen();
    if (!ids || n < 2)
        return;
    m_model = int(ids[0]);
    m_name = IndexText(ids + 2, uint32_t(n - 2));
}

void VacmSecurityToGroupRow::Get(int column, KX_ASNVALUE_T* value) const
{
    if (column == 3)
        SetText(value, m_group);
}

int VacmSecurityToGroupRow::Reserve(int column, const KX_ASNVALUE_T* value)
{
    // The new group is stored already at this stage, so Consistent, IsReady and Commit look at
    // m_group and not at the value. A request that fails later depends on Undo to bring the old
    // one back.
    if (column == 3)
        m_group = ValueText(value);
    return KX_ERR_NOERROR;
}

bool VacmSecurityToGroupRow::Consistent(int column, const KX_ASNVALUE_T*) const
{
    // The length range alone does not ensure a group name, as a value starting with a zero octet
    // ends up empty in ValueText.
    return column != 3 || !m_group.empty();
}

bool VacmSecurityToGroupRow::Commit(int column, const KX_ASNVALUE_T*)
{
    return column != 3 || Rewrite();
}

bool VacmSecurityToGroupRow::Undo(int column, const KX_ASNVALUE_T* old)
{
    if (column != 3)
        return true;
    // An old value of another type holds no group to restore, so m_group then stays as it is.
    if (old->type == KX_ASN_OCTETSTRING)
        m_group = ValueText(old);
    return Rewrite();
}

bool VacmSecurityToGroupRow::IsReady() const
{
    return !m_group.empty();
}

void VacmSecurityToGroupRow::SaveState(FILE* out) const
{
    // A row still waiting for its group comes back from its storage type
    // alone: the empty group is no value a SET takes.
    if (m_group.empty())
        WriteState(out, 4, KX_ASN_INTEGER);
    else
        VacmMirrorRow::SaveState(out);
}

bool VacmSecurityToGroupRow::AddEntry()
{
    vacm::SecurityGroup* store = vacm::VACMGetSecurityGroup();
    std::string current;
    // If the principal is already in this group, that counts as success and nothing is written, so
    // the entry keeps its storage type.
    if (store->GroupName(current, m_model, m_name))
        return current == m_group;   // another group holds this principal
    return store->AddTuple(m_group, m_name, m_model, GetStorageType());
}

bool VacmSecurityToGroupRow::RemoveEntry()
{
    vacm::SecurityGroup* store = vacm::VACMGetSecurityGroup();
    std::string current;
    // Having nothing to remove is a success. A principal now in another group is left there, since
    // that tuple is not this row's.
    if (!store->GroupName(current, m_model, m_name) || current != m_group)
        return true;
    return store->RemoveTuple(current, m_name, m_model);
}

bool VacmSecurityToGroupRow::Replace()
{
    vacm::SecurityGroup* store = vacm::VACMGetSecurityGroup();
    std::string current;
    const bool had = store->GroupName(current, m_model, m_name);
    // The old storage type has to be read before the tuple is removed, as putting the tuple back
    // needs it.
    const int oldStorage = store->StorageType(m_model, m_name);
    // With nothing to change, the principal is not taken out of its group even for a moment.
    if (had && current == m_group && oldStorage == GetStorageType())
        return true;
    // one principal, one group: the new group takes the old one's place
    if (had)
        store->RemoveTuple(current, m_name, m_model);
    // To move "abc" from "ops" to "admin", the tuple with "ops" is gone by now. If this add fails,
    // "ops" returns with its old storage type, and the false tells the caller that the change did
    // not happen.
    if (store->AddTuple(m_group, m_name, m_model, GetStorageType()))
        return true;
    if (had)
        store->AddTuple(current, m_name, m_model, oldStorage);
    return false;
}

bool VacmSecurityToGroupRow::Matches() const
{
    // The storage type is not compared, so a difference in it alone does not make Filter drop the
    // row; Replace checks it separately.
    std::string current;
    return vacm::VACMGetSecurityGroup()->GroupName(current, m_model, m_name) && current == m_group;
}

VacmSecurityToGroupTable::VacmSecurityToGroupTable()
    : VacmMirrorTable(kSecurityToGroupVars, 5, 4), m_store(vacm::VACMGetSecurityGroup())
{
}

bool VacmSecurityToGroupTable::ValidIndex(const uint32_t* ids, int count) const
{
    // The count is tested before ids[1] is read, and the models 1 to 3 are those Refresh has maps
    // for.
    if (!ids || count < 2 || ids[0] < 1 || ids[0] > 3)
        return false;
    const uint32_t n = ids[1];
    // The length must account for the whole index: 3.3.97.98.99 has n = 3 and count 5. As n is at
    // most 32 by then, n + 2 cannot overflow.
    return n >= 1 && n <= 32 && uint32_t(count) == n + 2 && Octets(ids + 2, n);
}

melis::IMelisRow* VacmSecurityToGroupTable::CreateRow()
{
    return new VacmSecurityToGroupRow();
}

void VacmSecurityToGroupTable::Refresh()
{
    // Outdated rows must go first. RefreshMap skips an index that already has a row, so a
    // principal moved to another group would otherwise keep showing the old one.
    FilterRows(&VacmMirrorRow::Filter, m_store);
    vacm::SecurityMap *m1 = nullptr, *m2 = nullptr, *m3 = nullptr;
    m_store->GetData(&m1, &m2, &m3);
    RefreshMap(1, m1);
    RefreshMap(2, m2);
    RefreshMap(3, m3);
}

void VacmSecurityToGroupTable::RefreshMap(int model, const vacm::SecurityMap* map)
{
    if (!map)
        return;
    // a copy: activation may write to the library
    const vacm::SecurityMap pairs = *map;
    for (const auto& [name, group] : pairs) {
        // Builds the form that OnAdd takes apart: model 2 and "abc" give 2.3.97.98.99.
        snmp::ObjectId index{uint32_t(model)};
        index.MakeIndex(name, name.size());
        // A row still waiting for its group also counts, so it is neither replaced nor doubled by
        // an entry of the library.
        if (FindExact(index.Ids(), int(index.Length())))
            continue;
        auto* row = new VacmSecurityToGroupRow();
        row->Set(model, name, group);
        AddStoreRow(row, index, m_store->StorageType(model, name));
    }
}

// ---- access -------------------------------------------------------------------------------------

void VacmAccessRow::Set(const vacm::AccessEntry& e)
{
    m_group = e.groupName;
    m_prefix = e.contextPrefix;
    m_model = e.securityModel;
    m_level = e.securityLevel;
    m_match = e.contextMatch;
    m_read = e.readView;
    m_write = e.writeView;
    m_notify = e.notifyView;
}

void VacmAccessRow::OnAdd()
{
    const uint32_t* ids = GetVIndex();
    const int count = GetIndexLen();
    if (!ids || count < 4)
        return;
    // Group "ops" with an empty prefix, model 3 and level 2 is 3.111.112.115.0.3.2. Here n = 3 and
    // m = ids[4] = 0, so the model is ids[5] and the level ids[6]. The count test above covers
    // only the shortest index; that n and m stay inside it is ValidIndex's work.
    const uint32_t n = ids[0];
    const uint32_t m = ids[n + 1];
    m_group = IndexText(ids + 1, n);
    m_prefix = IndexText(ids + n + 2, m);
    m_model = int(ids[n + m + 2]);
    m_level = int(ids[n + m + 3]);
}

void VacmAccessRow::Get(int column, KX_ASNVALUE_T* value) const
{
    switch (column) {
    case 4:
        value->v.i = m_match;
        break;
    case 5:
        SetText(value, m_read);
        break;
    case 6:
        SetText(value, m_write);
        break;
    case 7:
        SetText(value, m_notify);
        break;
    default:
        break;
    }
}

int VacmAccessRow::Reserve(int column, const KX_ASNVALUE_T* value)
{
    switch (column) {
    case 4:
        // Any value but the prefix match becomes the exact match, the narrower of the two.
        m_match = value->v.i == vacm::VACM_CONTEXT_PREFIX ? vacm::VACM_CONTEXT_PREFIX : vacm::VACM_CONTEXT_EXACT;
        break;
    case 5:
        m_read = ValueText(value);
        break;
    case 6:
        m_write = ValueText(value);
        break;
    case 7:
        m_notify = ValueText(value);
        break;
    default:
        break;
    }
    return KX_ERR_NOERROR;
}

bool VacmAccessRow::Commit(int column, const KX_ASNVALUE_T*)
{
    return column < 4 || column > 7 || Rewrite();
}

bool VacmAccessRow::Undo(int column, const KX_ASNVALUE_T* old)
{
    if (column < 4 || column > 7)
        return true;
    // Reserve does nothing but set the field, so it also serves to restore it. The two types are
    // those of columns 4 to 7; with any other there is no old value to take.
    if (old->type == KX_ASN_INTEGER || old->type == KX_ASN_OCTETSTRING)
        Reserve(column, old);
    return Rewrite();
}

bool VacmAccessRow::IsReady() const
{
    // No column has to be set before activation; empty view names are within the allowed lengths.
    return true;
}

bool VacmAccessRow::AddEntry()
{
    vacm::AccessGroup* store = vacm::VACMGetAccessGroup();
    // An entry already under this key is accepted only if its match and views equal the row's, so
    // activation never overwrites different access rights.
    if (store->Find(m_group, m_prefix, m_model, m_level))
        return Matches();
    return store->AddEntry(m_group, m_prefix, m_model, m_level, m_match, m_read, m_write, m_notify,
                           GetStorageType());
}

bool VacmAccessRow::RemoveEntry()
{
    vacm::AccessGroup* store = vacm::VACMGetAccessGroup();
    // Unlike the group row, this goes by the key alone. The m_changed test in OnDeactivate is what
    // spares an entry whose contents have changed.
    if (!store->Find(m_group, m_prefix, m_model, m_level))
        return true;
    return store->RemoveEntry(m_group, m_prefix, m_model, m_level);
}

bool VacmAccessRow::Replace()
{
    vacm::AccessGroup* store = vacm::VACMGetAccessGroup();
    vacm::AccessEntry old;
    const vacm::AccessEntry* e = store->Find(m_group, m_prefix, m_model, m_level);
    if (e) {
        // The contents are copied while the entry still exists, because the removal below ends it
        // and a failed add needs them.
        old = *e;
        if (Matches() && old.storageType == GetStorageType())
            return true;
        store->RemoveEntry(m_group, m_prefix, m_model, m_level);
    }
    if (store->AddEntry(m_group, m_prefix, m_model, m_level, m_match, m_read, m_write, m_notify,
                        GetStorageType()))
        return true;
    if (e)
        store->AddEntry(old.groupName, old.contextPrefix, old.securityModel, old.securityLevel, old.contextMatch,
                        old.readView, old.writeView, old.notifyView, old.storageType);
    return false;
}

bool VacmAccessRow::Matches() const
{
    const vacm::AccessEntry* e = vacm::VACMGetAccessGroup()->Find(m_group, m_prefix, m_model, m_level);
    return e && e->contextMatch == m_match && e->readView == m_read && e->writeView == m_write &&
           e->notifyView == m_notify;
}

VacmAccessTable::VacmAccessTable() : VacmMirrorTable(kAccessVars, 9, 8), m_store(vacm::VACMGetAccessGroup()) {}

bool VacmAccessTable::ValidIndex(const uint32_t* ids, int count) const
{
    if (!ids || count < 4)
        return false;
    const uint32_t n = ids[0];
    // With count at least n + 4, ids[n + 1] lies inside the index, so the prefix length can be
    // read next.
    if (n < 1 || n > 32 || uint32_t(count) < n + 4)
        return false;
    const uint32_t m = ids[n + 1];
    // Equality leaves exactly two numbers after the prefix, the model and the level.
    if (m > 32 || uint32_t(count) != n + m + 4)
        return false;
    const uint32_t model = ids[n + m + 2];
    const uint32_t level = ids[n + m + 3];
    return model >= 1 && model <= 3 && level >= 1 && level <= 3 && Octets(ids + 1, n) && Octets(ids + n + 2, m);
}

melis::IMelisRow* VacmAccessTable::CreateRow()
{
    return new VacmAccessRow();
}

void VacmAccessTable::Refresh()
{
    FilterRows(&VacmMirrorRow::Filter, m_store);
    std::list<vacm::AccessEntry*> entries;
    m_store->AllEntries(entries);
    // The entries are copied before any row is added, since activating a row may write to the
    // library while the list holds pointers into it.
    std::list<vacm::AccessEntry> copies;
    for (const vacm::AccessEntry* e : entries)
        copies.push_back(*e);
    for (const vacm::AccessEntry& e : copies) {
        snmp::ObjectId index;
        // The order of group, prefix, model and level must stay that of OnAdd and ValidIndex.
        index.MakeIndex(e.groupName, e.groupName.size());
        index.MakeIndex(e.contextPrefix, e.contextPrefix.size());
        index += uint32_t(e.securityModel);
        index += uint32_t(e.securityLevel);
        if (FindExact(index.Ids(), int(index.Length())))
            continue;
        auto* row = new VacmAccessRow();
        row->Set(e);
        AddStoreRow(row, index, e.storageType);
    }
}

// ---- view tree families ---------------------------------------------------------------------------

bool VacmViewTreeFamilyRow::MaskFromValue(const std::string& value, size_t subtreeLength, std::string* text)
{
    // A mask may come as text or as bits. If all octets lie between 0x20 and 0x7e it is taken as
    // text unchanged, and Consistent later refuses characters other than 0 and 1. One octet
    // outside that range makes the whole value bits.
    bool bits = false;
    for (unsigned char c : value)
        bits = bits || c < 0x20 || c > 0x7e;
    if (!bits) {
        *text = value;
        return true;
    }
    // RFC 3415: bit i (from the most significant bit of the first octet)
    // for sub-identifier i; positions past the subtree do not count, and a
    // trailing run of 1s is what an absent mask means anyway.
    std::string t;
    // With a subtree of 11 sub-identifiers, the octets 0xff 0xa0 give "11111111101", and the loop
    // below shortens that to "1111111110".
    for (size_t i = 0; i < value.size() * 8 && i < subtreeLength; ++i)
        t += (static_cast<unsigned char>(value[i / 8]) >> (7 - i % 8)) & 1 ? '1' : '0';
    while (!t.empty() && t.back() == '1')
        t.pop_back();
    // A 0 at the seventeenth position or later cannot be kept in 16 characters. The value is
    // refused rather than cut, as cutting would turn that 0 into a 1, and the caller's text is
    // left unchanged.
    if (t.size() > 16)
        return false;
    *text = t;
    return true;
}

void VacmViewTreeFamilyRow::Set(const vacm::MibViewEntry& e)
{
    m_name = e.viewName;
    m_subtree = e.subtree;
    // The mask is kept as text in the form GetMaskStr gives, which Matches compares with.
    vacm::MibViewGroup::GetMaskStr(e.mask, m_mask);
    m_type = e.type;
}

void VacmViewTreeFamilyRow::OnAdd()
{
    const uint32_t* ids = GetVIndex();
    const int count = GetIndexLen();
    if (!ids || count < 2)
        return;
    // View "all" over 1.3.6 is 3.97.108.108.3.1.3.6: n = 3, and the subtree starts at ids + 5 with
    // 8 - 3 - 2 = 3 numbers. Reserve needs its length to read a mask given as bits.
    const uint32_t n = ids[0];
    m_name = IndexText(ids + 1, n);
    m_subtree.Set(ids + n + 2, size_t(count) - n - 2);
}

void VacmViewTreeFamilyRow::Get(int column, KX_ASNVALUE_T* value) const
{
    // The mask is answered as text of 0s and 1s, not as bits. Undo can therefore pass such a value
    // to Reserve, which takes it unchanged.
    if (column == 3)
        SetText(value, m_mask);
    else if (column == 4)
        value->v.i = m_type;
}

int VacmViewTreeFamilyRow::Reserve(int column, const KX_ASNVALUE_T* value)
{
    if (column == 3) {
        // ValueText will not do here: it stops at a zero octet, which in a mask is eight 0 bits.
        std::string raw = value->v.os.data && value->v.os.len
                              ? std::string(reinterpret_cast<const char*>(value->v.os.data), value->v.os.len)
                              : std::string();
        if (!MaskFromValue(raw, m_subtree.Length(), &m_mask))
            return KX_ERR_WRONGVALUE;
    } else if (column == 4) {
        m_type = value->v.i == vacm::VACM_VIEW_EXCLUDED ? vacm::VACM_VIEW_EXCLUDED : vacm::VACM_VIEW_INCLUDED;
    }
    return KX_ERR_NOERROR;
}

bool VacmViewTreeFamilyRow::Consistent(int column, const KX_ASNVALUE_T*) const
{
    if (column != 3)
        return true;
    // This catches a printable text such as "12", which MaskFromValue lets through. An empty mask
    // passes.
    return m_mask.find_first_not_of("01") == std::string::npos;
}

bool VacmViewTreeFamilyRow::Commit(int column, const KX_ASNVALUE_T*)
{
    return (column != 3 && column != 4) || Rewrite();
}

bool VacmViewTreeFamilyRow::Undo(int column, const KX_ASNVALUE_T* old)
{
    if (column != 3 && column != 4)
        return true;
    if (old->type == KX_ASN_OCTETSTRING || old->type == KX_ASN_INTEGER)
        Reserve(column, old);
    return Rewrite();
}

bool VacmViewTreeFamilyRow::IsReady() const
{
    return true;
}

bool VacmViewTreeFamilyRow::AddEntry()
{
    vacm::MibViewGroup* store = vacm::VACMGetMibViewGroup();
    if (store->Find(m_name, m_subtree))
        return Matches();
    // The library takes the mask as numbers, so the text is converted on the way in.
    return store->AddView(m_name, m_subtree, MaskOid(m_mask), m_type, GetStorageType());
}

bool VacmViewTreeFamilyRow::RemoveEntry()
{
    vacm::MibViewGroup* store = vacm::VACMGetMibViewGroup();
    if (!store->Find(m_name, m_subtree))
        return true;
    return store->RemoveView(m_name, m_subtree);
}

bool VacmViewTreeFamilyRow::Replace()
{
    vacm::MibViewGroup* store = vacm::VACMGetMibViewGroup();
    vacm::MibViewEntry old;
    const vacm::MibViewEntry* e = store->Find(m_name, m_subtree);
    if (e) {
        // The copy holds the library's own form of the mask, so putting the entry back needs no
        // conversion.
        old = *e;
        if (Matches() && old.storageType == GetStorageType())
            return true;
        store->RemoveView(m_name, m_subtree);
    }
    if (store->AddView(m_name, m_subtree, MaskOid(m_mask), m_type, GetStorageType()))
        return true;
    if (e)
        store->AddView(old.viewName, old.subtree, old.mask, old.type, old.storageType);
    return false;
}

bool VacmViewTreeFamilyRow::Matches() const
{
    const vacm::MibViewEntry* e = vacm::VACMGetMibViewGroup()->Find(m_name, m_subtree);
    if (!e)
        return false;
    std::string mask;
    // The library's mask is turned into text first, so that both sides are compared in one form.
    vacm::MibViewGroup::GetMaskStr(e->mask, mask);
    return mask == m_mask && e->type == m_type;
}

VacmViewTreeFamilyTable::VacmViewTreeFamilyTable()
    : VacmMirrorTable(kViewVars, 6, 5), m_store(vacm::VACMGetMibViewGroup())
{
}

bool VacmViewTreeFamilyTable::ValidIndex(const uint32_t* ids, int count) const
{
    if (!ids || count < 2)
        return false;
    const uint32_t n = ids[0];
    // More than n + 1 numbers are needed for the subtree length at ids[n + 1] to exist.
    if (n < 1 || n > 32 || uint32_t(count) <= n + 1)
        return false;
    // The subtree may be empty, and its numbers may exceed 255; only the name is limited to
    // octets.
    return uint32_t(count) == n + 2 + ids[n + 1] && Octets(ids + 1, n);
}

melis::IMelisRow* VacmViewTreeFamilyTable::CreateRow()
{
    return new VacmViewTreeFamilyRow();
}

void VacmViewTreeFamilyTable::Refresh()
{
    FilterRows(&VacmMirrorRow::Filter, m_store);
    std::list<vacm::MibViewEntry*> entries;
    // If the library cannot list its entries, the outdated rows are already gone and no new ones
    // are added.
    if (!m_store->AllEntries(entries))
        return;
    std::list<vacm::MibViewEntry> copies;
    for (const vacm::MibViewEntry* e : entries)
        copies.push_back(*e);
    for (const vacm::MibViewEntry& e : copies) {
        snmp::ObjectId index;
        index.MakeIndex(e.viewName, e.viewName.size());
        // The subtree's length goes in front of it, as ValidIndex and OnAdd expect.
        index += uint32_t(e.subtree.Length());
        index += e.subtree;
        if (FindExact(index.Ids(), int(index.Length())))
            continue;
        auto* row = new VacmViewTreeFamilyRow();
        row->Set(e);
        AddStoreRow(row, index, e.storageType);
    }
}

}  // namespace snmpv3
