// snmpTargetAddrTable and snmpTargetParamsTable (RFC 3413): views and
// editors of the core's trap table. Only targets that name a parameter
// record are shown, so the community destinations of the trap destination
// table stay out. Every list, find, add and remove holds the trap table's
// lock, which the core's trap sender and rmonc share.
#include "targets.h"

#include <kx/kx.h>

#include <arpa/inet.h>

#include <cstring>
#include <memory>

namespace snmpv3 {

// Maps two kinds of trap table records, targets and their parameters, to SNMP rows and back. A new
// row collects values until it is activated, when AddTarget or AddParam creates the record or
// accepts an equal one. Later changes to an active address row replace the whole record, while an
// active parameter row refuses changes. Refresh takes the lock, lets Filter drop active rows that
// no longer match their record, and builds rows from the records left without one. The owner
// string decides whether such a row is nonvolatile or read-only. The tag, index and quoting
// helpers are shared with the notify table.
const char* const kOwner = "snmpv3";

CTargetAddressTable* g_addrtable = nullptr;
CTargetParamTable* g_paramtable = nullptr;

namespace {

using melis::IMelisGroup;
using melis::IMelisRow;
using melis::IMelisTable;

// Column 1, the name, is the index and so is not listed. Columns 8 and 9 are the storage type and
// row status, as the table's constructor repeats. The zero row ends the list.
const IMelisGroup::var_t kAddrVars[] = {
    {2, KX_ASN_OBJID, KX_ACCESS_READ_CREATE, 0, 0},
    {3, KX_ASN_OCTETSTRING, KX_ACCESS_READ_CREATE, 1, 255},
    {4, KX_ASN_INTEGER, KX_ACCESS_READ_CREATE, 0, 0},
    {5, KX_ASN_INTEGER, KX_ACCESS_READ_CREATE, 0, 255},
    {6, KX_ASN_OCTETSTRING, KX_ACCESS_READ_CREATE, 0, 255},
    {7, KX_ASN_OCTETSTRING, KX_ACCESS_READ_CREATE, 1, 32},
    {8, KX_ASN_INTEGER, KX_ACCESS_READ_CREATE, 1, 5},
    {9, KX_ASN_INTEGER, KX_ACCESS_READ_CREATE, 1, 6},
    {0, 0, 0, 0, 0},
};

// Here the storage type is column 6 and the row status column 7, matching the numbers given to the
// constructor.
const IMelisGroup::var_t kParamVars[] = {
    {2, KX_ASN_INTEGER, KX_ACCESS_READ_CREATE, 0, 2147483647},
    {3, KX_ASN_INTEGER, KX_ACCESS_READ_CREATE, 0, 2147483647},
    {4, KX_ASN_OCTETSTRING, KX_ACCESS_READ_CREATE, 0, 255},
    {5, KX_ASN_INTEGER, KX_ACCESS_READ_CREATE, 1, 3},
    {6, KX_ASN_INTEGER, KX_ACCESS_READ_CREATE, 1, 5},
    {7, KX_ASN_INTEGER, KX_ACCESS_READ_CREATE, 1, 6},
    {0, 0, 0, 0, 0},
};

// Ties a transport domain OID to the core's transport number. Only the first len ids count; nine
// is the longest in use.
struct Domain {
    uint32_t ids[9];
    uint32_t len;
    uint32_t transport;
};

// The order matters: a new address row takes its default domain from the first entry.
const Domain kDomains[] = {
    {{1, 3, 6, 1, 6, 1, 1}, 7, tessaro::TRAP_TRANSPORT_UDP},                   // snmpUDPDomain
    {{1, 3, 6, 1, 4, 1, 1977, 200, 1}, 9, tessaro::TRAP_TRANSPORT_TCP},
    {{1, 3, 6, 1, 4, 1, 1977, 200, 2}, 9, tessaro::TRAP_TRANSPORT_OTHER},
};

const Domain* DomainOfOid(const KX_OBJID_T& oid)
{
    // The length is compared first, so an OID that merely begins with a listed domain does not
    // match.
    for (const Domain& d : kDomains)
        if (oid.len == d.len && std::memcmp(oid.ids, d.ids, d.len * sizeof(uint32_t)) == 0)
            return &d;
    return nullptr;
}

const Domain* DomainOfTransport(uint32_t transport)
{
    for (const Domain& d : kDomains)
        if (d.transport == transport)
            return &d;
    // A transport outside the list has no OID; From then leaves the row's domain empty.
    return nullptr;
}

std::string Octets(const KX_ASNVALUE_T* v)
{
    return v->v.os.data ? std::string(reinterpret_cast<const char*>(v->v.os.data), v->v.os.len) : std::string();
}

void PutOctets(KX_ASNVALUE_T* v, const std::string& s)
{
    KXOctetStringSetN(&v->v.os, s.data(), static_cast<int>(s.size()));
}

bool IsActive(const melis::IMelisControlRow* row)
{
    return row->GetStatus() == melis::RS_ACTIVE;
}

bool Activating(int column, int statusColumn, const KX_ASNVALUE_T* value)
{
    // The type is tested before the integer is read. Both active and createAndGo lead to an active
    // row, so both need the check against the store.
    return column == statusColumn && value->type == KX_ASN_INTEGER &&
           (value->v.i == melis::RS_ACTIVE || value->v.i == melis::RS_CREATEANDGO);
}

// Holds the trap table's lock for a scope.
class StoreLock {
public:
    // The table must outlive this object, which keeps only the pointer. Unlocking in the
    // destructor covers each early return in the callers.
    explicit StoreLock(tessaro::TrapTable* t) : m_t(t) { m_t->Lock(); }
    ~StoreLock() { m_t->Unlock(); }
    // A copy would unlock the table a second time.
    StoreLock(const StoreLock&) = delete;
    StoreLock& operator=(const StoreLock&) = delete;

private:
    tessaro::TrapTable* m_t;
};

std::string RowName(const melis::IMelisRow* row)
{
    return IndexName(row->GetVIndex(), row->GetIndexLen());
}

// Only rows made through this module are saved.
void SaveRows(const IMelisTable& table, FILE* out)
{
    for (const IMelisRow* row : table) {
        const auto* cr = dynamic_cast<const melis::IMelisControlRow*>(row);
        // Rows with another storage type, such as read-only ones mirroring a foreign record, are
        // passed over.
        if (cr && cr->GetStorageType() == melis::ST_NONVOLATILE)
            cr->SaveState(out);
    }
}

}  // namespace

// ---- shared helpers --------------------------------------------------------------------

bool IsTagDelimiter(char c)
{
    return c == 0x20 || c == 0x09 || c == 0x0D || c == 0x0B;
}

bool TagListAcceptable(const std::string& list)
{
    // An empty list is valid and stands for no tags.
    if (list.empty())
        return true;
    // A delimiter at either end is refused: "a b" passes, " a" and "a " do not.
    if (IsTagDelimiter(list.front()) || IsTagDelimiter(list.back()))
        return false;
    for (size_t i = 1; i < list.size(); ++i)
        if (IsTagDelimiter(list[i]) && list[i] == list[i - 1])
            return false;
    return true;
}

std::vector<std::string> SplitTags(const std::string& list)
{
    // For "a b" the delimiter at position 1 closes "a" and moves start to 2, and the rest gives
    // "b". An empty list gives an empty vector, which MakeTarget and SameAs turn into one empty
    // tag.
    std::vector<std::string> tags;
    size_t start = 0;
    for (size_t i = 0; i < list.size(); ++i) {
        if (!IsTagDelimiter(list[i]))
            continue;
        tags.push_back(list.substr(start, i - start));
        start = i + 1;
    }
    if (start < list.size())
        tags.push_back(list.substr(start));
    return tags;
}

std::string IndexName(const uint32_t* ids, int n)
{
    std::string name;
    // Each id becomes one byte, so 97, 98 gives "ab". Null ids give an empty name, which AddTarget
    // and AddParam refuse to create.
    for (int i = 0; ids && i < n; ++i)
        name += static_cast<char>(ids[i] & 0xff);
    return name;
}

bool NameIndex(const std::string& name, std::vector<uint32_t>* ids)
{
    ids->clear();
    // The unsigned char keeps bytes from 0x80 up positive; as signed values they would turn into
    // huge ids.
    for (unsigned char c : name)
        ids->push_back(c);
    // The ids are filled in even when the result is false, so callers must test it before using
    // them.
    return NameIndexValid(ids->data(), static_cast<int>(ids->size()));
}

bool NameIndexValid(const uint32_t* ids, int count)
{
    // An empty name cannot be an index, and 255 ids is the upper limit for both target tables.
    if (!ids || count < 1 || count > 255)
        return false;
    for (int i = 0; i < count; ++i)
        if (ids[i] == 0 || ids[i] > 255)
            return false;
    return true;
}

std::string QuotedValue(const std::string& text)
{
    // The first call, without a buffer, asks for the length; the second writes the text.
    const int need = KXConsoleQuote(text.data(), static_cast<int>(text.size()), nullptr, 0);
    if (need < 2)
        return " s \"\"";
    // One byte more than the quoted text is reserved for the second call, and the resize below
    // drops it again.
    std::string quoted(static_cast<size_t>(need) + 1, '\0');
    KXConsoleQuote(text.data(), static_cast<int>(text.size()), quoted.data(), need + 1);
    quoted.resize(static_cast<size_t>(need));
    return " s " + quoted;
}

std::string IndexText(const uint32_t* ids, int n)
{
    std::string text;
    // Each id gets a leading dot, so 97, 98 gives ".97.98" and can follow a column number
    // directly.
    for (int i = 0; ids && i < n; ++i)
        text += "." + std::to_string(ids[i]);
    return text;
}

melis::IMelisRow* ExactRow(melis::IMelisTable* table, const uint32_t* ids, int n)
{
    IMelisRow* row = table->FindRow(ids, n);
    // The row found is accepted only if its whole index equals the one asked for, both in length
    // and in each id.
    if (!row || row->GetIndexLen() != n || std::memcmp(row->GetVIndex(), ids, sizeof(uint32_t) * size_t(n)) != 0)
        return nullptr;
    return row;
}

// ---- rows mirroring a store record --------------------------------------------------------

int CStoreRow::Reserve(int column, const KX_ASNVALUE_T* value)
{
    // Without this reset a flag from an earlier SET would make UndoStore rewrite a record the
    // present one never touched.
    m_storeWritten = false;   // a new request
    return IMelisControlRow::Reserve(column, value);
}

bool CStoreRow::Commit(int, const KX_ASNVALUE_T*)
{
    // An inactive row has nothing in the store to change; its values go there on activation.
    if (!IsActive(this))
        return true;
    if (!Replace())
        return false;
    // Set only after Replace succeeded, so UndoStore knows there is a change to take back.
    m_storeWritten = true;
    return true;
}

bool CStoreRow::UndoStore()
{
    // The caller must have restored the row's members first, because Replace writes whatever they
    // hold. With nothing written, there is nothing to undo and the result is true.
    return !IsActive(this) || !m_storeWritten || Replace();
}

// ---- address rows ------------------------------------------------------------------------

CTargetAddressEntry::CTargetAddressEntry()
{
    // A new row starts out with the UDP domain, so a manager may leave column 2 unset.
    m_domain.len = kDomains[0].len;
    std::memcpy(m_domain.ids, kDomains[0].ids, kDomains[0].len * sizeof(uint32_t));
}

CTargetAddressEntry::~CTargetAddressEntry() = default;

std::string CTargetAddressEntry::Name() const
{
    return RowName(this);
}

static tessaro::TrapTable* AddrStore(const melis::IMelisRow* row)
{
    // If the row's table is null or of another kind, the cast gives null and the core's own trap
    // table is used.
    auto* table = dynamic_cast<CTargetAddressTable*>(row->GetTable());
    return table ? table->Store() : KXSnmpGetTrapTable();
}

void CTargetAddressEntry::Get(int column, KX_ASNVALUE_T* value) const
{
    switch (column) {
    case 2: value->v.oid = m_domain; break;
    case 3: PutOctets(value, m_taddress); break;
    case 4: value->v.i = m_timeout; break;
    case 5: value->v.i = m_retryCount; break;
    case 6: PutOctets(value, m_tagList); break;
    case 7: PutOctets(value, m_params); break;
    }
}

bool CTargetAddressEntry::Assign(int column, const KX_ASNVALUE_T* value)
{
    switch (column) {
    case 2: {
        // Only listed domains are accepted. The lookup comes before the members change, so a
        // refused value leaves the row as it was.
        const Domain* d = value->type == KX_ASN_OBJID ? DomainOfOid(value->v.oid) : nullptr;
        if (!d)
            return false;
        m_domain = value->v.oid;
        m_transport = d->transport;
        return true;
    }
    case 3:
        m_taddress = Octets(value);
        // Four address octets and a port, high byte first: 00 A2 gives 0 * 256 + 162 = 162. Other
        // lengths are kept as text but leave address and port alone, and IsReady then holds back
        // activation.
        if (m_taddress.size() == 6) {
            std::memcpy(&m_address, m_taddress.data(), 4);
            m_port = static_cast<uint16_t>((uint8_t(m_taddress[4]) << 8) | uint8_t(m_taddress[5]));
        }
        return true;
    case 4: m_timeout = value->v.i; return true;
    case 5: m_retryCount = value->v.i; return true;
    case 6: m_tagList = Octets(value); return true;
    case 7: m_params = Octets(value); return true;
    }
    return false;
}

bool CTargetAddressEntry::Consistent(int column, const KX_ASNVALUE_T* value) const
{
    // Domain and address are fixed while the row is active; a manager has to take it out of
    // service to change them.
    if ((column == 2 || column == 3) && IsActive(this))
        return false;
    if (column == 6)
        return TagListAcceptable(Octets(value));
    return true;
}

bool CTargetAddressEntry::Undo(int column, const KX_ASNVALUE_T* old)
{
    if (column == 2) {
        // the old domain may be one no SET could give (a store target's)
        m_domain = old->v.oid;
        // Assign would refuse an OID that is not in the list, such as the empty one From leaves
        // for an unknown transport.
        const Domain* d = DomainOfOid(old->v.oid);
        if (d)
            m_transport = d->transport;
    } else {
        Assign(column, old);
    }
    return UndoStore();
}

// The new target goes in for the old one; when the table refuses it the
// old one is put back, so a failed change never loses the target.
bool CTargetAddressEntry::Replace()
{
    tessaro::TrapTable* store = AddrStore(this);
    // Held from the lookup to the last add, so other users of the lock never see the table between
    // removal and replacement.
    StoreLock lock(store);
    const std::string name = Name();
    std::unique_ptr<tessaro::TrapTarget> backup;
    if (tessaro::TrapTarget* old = store->FindTarget(name)) {
        // The copy is made before the removal, after which the old pointer must not be used.
        backup = std::make_unique<tessaro::TrapTarget>(*old);
        if (!store->RemoveTarget(name))
            return false;
    }
    tessaro::TrapTarget* fresh = MakeTarget();
    if (store->AddTarget(fresh))
        return true;
    // A target the table refused still belongs to this method.
    delete fresh;
    // Ownership is given up only once the table has taken the backup; otherwise the unique_ptr
    // frees it.
    if (backup && store->AddTarget(backup.get()))
        backup.release();
    return false;
}

void CTargetAddressEntry::From(const tessaro::TrapTarget& t)
{
    m_timeout = t.m_timeout;
    m_retryCount = t.m_retryCount;
    m_params = t.m_paramsName;
    // The address stays in network byte order, as MakeTarget puts it straight into s_addr and the
    // copy below takes its bytes unchanged.
    m_address = t.m_address.GetAddr();
    m_port = t.m_port;
    m_transport = t.m_transport;
    const Domain* d = DomainOfTransport(t.m_transport);
    // Length 0 marks an unknown transport, and SaveState then writes no domain line.
    m_domain.len = 0;
    if (d) {
        m_domain.len = d->len;
        std::memcpy(m_domain.ids, d->ids, d->len * sizeof(uint32_t));
    }
    uint8_t octets[6];
    std::memcpy(octets, &m_address, 4);
    // The reverse of the split in Assign: port 162 becomes 00 A2.
    octets[4] = static_cast<uint8_t>(m_port >> 8);
    octets[5] = static_cast<uint8_t>(m_port & 0xff);
    m_taddress.assign(reinterpret_cast<char*>(octets), 6);
    m_tagList.clear();
    // Tags "a" and "b" become "a b". The space is a delimiter, so SplitTags gives back the same
    // tags and SameAs finds the row equal to its target.
    for (size_t i = 0; i < t.m_tags.size(); ++i)
        m_tagList += (i ? " " : "") + t.m_tags[i];
}

tessaro::TrapTarget* CTargetAddressEntry::MakeTarget() const
{
    // The caller owns the result until AddTarget accepts it.
    auto* t = new tessaro::TrapTarget(Name());
    in_addr a;
    a.s_addr = m_address;
    t->m_address = zeb::IpAddr(a);
    t->m_port = m_port;
    t->m_transport = m_transport;
    t->m_timeout = m_timeout;
    t->m_retryCount = m_retryCount;
    t->m_paramsName = m_params;
    t->m_tags = SplitTags(m_tagList);
    // A target made here has at least one tag, if only an empty one.
    if (t->m_tags.empty())
        t->m_tags.emplace_back();
    // Refresh recognises the module's own targets by this owner and shows them as nonvolatile.
    t->m_owner = kOwner;
    return t;
}

bool CTargetAddressEntry::SameAs(const tessaro::TrapTarget& t) const
{
    std::vector<std::string> tags = SplitTags(m_tagList);
    if (tags.empty())
        tags.emplace_back();
    // An empty vector and a single empty tag count as equal, so a row without tags matches its
    // target in either form. The order of the tags matters, and the owner is not compared.
    std::vector<std::string> theirs = t.m_tags;
    if (theirs.empty())
        theirs.emplace_back();
    return t.m_address.GetAddr() == m_address && t.m_port == m_port && t.m_transport == m_transport &&
           t.m_timeout == m_timeout && t.m_retryCount == m_retryCount && t.m_paramsName == m_params && tags == theirs;
}

bool CTargetAddressEntry::IsReady() const
{
    // Six octets are needed to have set address and port. The parameter name is needed because
    // Refresh shows no target without one.
    return m_taddress.size() == 6 && !m_params.empty();
}

bool CTargetAddressEntry::OnActivate()
{
    return AddTarget();
}

void CTargetAddressEntry::OnDeactivate()
{
    // The store is left alone when the table is being cleared, and also when Filter drops the row
    // because its target changed; removing by name would then delete the newer target.
    if ((GetFlags() & melis::IMelisRow::FLAG_CLEARING) || m_changed)
        return;
    RemoveTarget();
}

bool CTargetAddressEntry::AddTarget()
{
    tessaro::TrapTable* store = AddrStore(this);
    StoreLock lock(store);
    const std::string name = Name();
    // A target of that name already there: this row shows it, or the
    // activation fails when the two differ.
    if (const tessaro::TrapTarget* t = store->FindTarget(name))
        return SameAs(*t);
    // Tested after the lookup, so it only stops the creation of a target without a name.
    if (name.empty())
        return false;
    tessaro::TrapTarget* t = MakeTarget();
    if (store->AddTarget(t))
        return true;
    // Ownership passes to the table on success only.
    delete t;
    return false;
}

bool CTargetAddressEntry::RemoveTarget()
{
    tessaro::TrapTable* store = AddrStore(this);
    StoreLock lock(store);
    return store->RemoveTarget(Name());
}

melis::IMelisTable::filteraction_t CTargetAddressEntry::Filter(void*)
{
    if (!IsActive(this))
        return IMelisTable::FILTER_KEEP;
    // No lock is taken here: Refresh already holds it while it filters.
    const tessaro::TrapTarget* t = AddrStore(this)->FindTarget(Name());
    if (t && SameAs(*t))
        return IMelisTable::FILTER_KEEP;
    // Must be set before the row is removed, since OnDeactivate reads it. If the target still
    // exists with other values, the same Refresh builds a new row for it.
    m_changed = true;
    return IMelisTable::FILTER_REMOVE;
}

void CTargetAddressEntry::SaveState(FILE* out) const
{
    if (!out)
        return;
    const std::string idx = IndexText(GetVIndex(), GetIndexLen());
    const std::string col = ".1.3.6.1.6.3.12.1.2.1.";
    if (m_domain.len > 0) {
        std::string dotted;
        for (uint32_t i = 0; i < m_domain.len; ++i)
            dotted += "." + std::to_string(m_domain.ids[i]);
        std::fprintf(out, "snmp set %s2%s o %s\n", col.c_str(), idx.c_str(), dotted.c_str());
    }
    if (!m_taddress.empty()) {
        // every octet, whatever the length
        std::string hex;
        // Room for a space, two hex digits and the terminator.
        char pair[4];
        for (size_t i = 0; i < m_taddress.size(); ++i) {
            // The cast keeps octets from 0x80 up to two digits; a negative char would print as
            // eight. Octets 00 A2 give "00 A2".
            std::snprintf(pair, sizeof pair, "%s%02X", i ? " " : "", uint8_t(m_taddress[i]));
            hex += pair;
        }
        std::fprintf(out, "snmp set %s3%s x \"%s\"\n", col.c_str(), idx.c_str(), hex.c_str());
    }
    std::fprintf(out, "snmp set %s4%s i %i\n", col.c_str(), idx.c_str(), m_timeout);
    std::fprintf(out, "snmp set %s5%s i %i\n", col.c_str(), idx.c_str(), m_retryCount);
    std::fprintf(out, "snmp set %s6%s%s\n", col.c_str(), idx.c_str(), QuotedValue(m_tagList).c_str());
    // An empty name is left out, as column 7 takes at least one character.
    if (!m_params.empty())
        std::fprintf(out, "snmp set %s7%s%s\n", col.c_str(), idx.c_str(), QuotedValue(m_params).c_str());
    std::fprintf(out, "snmp set %s8%s i %i\n", col.c_str(), idx.c_str(), GetStorageType());
    // Written after the other columns, because activation needs the address and the parameter name
    // in place.
    if (IsActive(this))
        std::fprintf(out, "snmp set %s9%s i 1\n", col.c_str(), idx.c_str());
}

// ---- address table -------------------------------------------------------------------------

CTargetAddressTable::CTargetAddressTable()
    : IMelisControlTable(kAddrVars, 0, 9, 8, -100, false), m_store(KXSnmpGetTrapTable())
{
}

bool CTargetAddressTable::Init()
{
    return true;
}

void CTargetAddressTable::Refresh()
{
    StoreLock lock(m_store);
    // Outdated rows have to go before the list is walked, or ExactRow would find them and their
    // targets would get no fresh row.
    FilterRows(&CTargetAddressEntry::Filter, nullptr);
    std::vector<const tessaro::TrapTarget*> list;
    if (!m_store->ListTargets(list))
        return;
    std::vector<uint32_t> ids;
    for (const tessaro::TrapTarget* t : list) {
        // community destinations (no parameters) are not shown here
        if (t->m_paramsName.empty() || t->m_index != 0 || !NameIndex(t->m_name, &ids))
            continue;
        if (ExactRow(this, ids.data(), int(ids.size())))
            continue;
        auto* row = new CTargetAddressEntry();
        row->From(*t);
        row->InitStorageType(t->m_owner == kOwner ? melis::ST_NONVOLATILE : melis::ST_READONLY);
        // The table owns the row only if it accepts it.
        if (!AddRow(row, ids.data(), int(ids.size()))) {
            delete row;
            continue;
        }
        row->Activate();
    }
}

bool CTargetAddressTable::ValidIndex(const uint32_t* ids, int count) const
{
    return NameIndexValid(ids, count);
}

melis::IMelisRow* CTargetAddressTable::CreateRow()
{
    return new CTargetAddressEntry();
}

bool CTargetAddressTable::Consistent(melis::IMelisRow* row, int column, const KX_ASNVALUE_T* value) const
{
    // rows of targets this module did not make cannot be changed here
    if (row->GetStorageType() == melis::ST_READONLY)
        return false;
    if (Activating(column, GetStatusColumn(), value) && !IsActive(static_cast<melis::IMelisControlRow*>(row))) {
        auto* entry = static_cast<CTargetAddressEntry*>(row);
        // Covers just the lookup and comparison; it is released at the end of this block, before
        // the base class is called.
        StoreLock lock(m_store);
        const tessaro::TrapTarget* t = m_store->FindTarget(entry->Name());
        // AddTarget would refuse the same conflict later; here the SET fails before anything is
        // committed. A missing or equal target is fine.
        if (t && !entry->SameAs(*t))
            return false;
    }
    return IMelisControlTable::Consistent(row, column, value);
}

void CTargetAddressTable::SaveState(FILE* out)
{
    SaveRows(*this, out);
}

// ---- parameter rows --------------------------------------------------------------------------

std::string CTargetParamEntry::Name() const
{
    return RowName(this);
}

static tessaro::TrapTable* ParamStore(const melis::IMelisRow* row)
{
    auto* table = dynamic_cast<CTargetParamTable*>(row->GetTable());
    return table ? table->Store() : KXSnmpGetTrapTable();
}

void CTargetParamEntry::Get(int column, KX_ASNVALUE_T* value) const
{
    switch (column) {
    case 2: value->v.i = m_mpModel; break;
    case 3: value->v.i = m_securityModel; break;
    case 4: PutOctets(value, m_securityName); break;
    case 5: value->v.i = m_securityLevel; break;
    }
}

bool CTargetParamEntry::Assign(int column, const KX_ASNVALUE_T* value)
{
    // Values are stored unchecked; Consistent holds the rules for a single column and IsReady
    // those for columns taken together.
    switch (column) {
    case 2: m_mpModel = value->v.i; return true;
    case 3: m_securityModel = value->v.i; return true;
    case 4: m_securityName = Octets(value); return true;
    case 5: m_securityLevel = value->v.i; return true;
    }
    return false;
}

bool CTargetParamEntry::Consistent(int column, const KX_ASNVALUE_T* value) const
{
    // An active row takes no new values, so its record never needs replacing; it has to be
    // deactivated first.
    if (IsActive(this))
        return false;
    if (column == 2)
        return value->v.i == 1 || value->v.i == 3;
    if (column == 3)
        return value->v.i == 0 || value->v.i == 2 || value->v.i == 3;
    return true;
}

bool CTargetParamEntry::IsReady() const
{
    // A security name is required whatever the model.
    if (m_securityName.empty())
        return false;
    // Models must fit together: security model 2 needs message model 1 and level 1 (noAuthNoPriv),
    // and 3 needs message model 3. So 3 with 3 is ready, 3 with 1 is not. Security model 0 sets no
    // further condition.
    return m_securityModel == 0 || (m_securityModel == 2 && m_mpModel == 1 && m_securityLevel == 1) ||
           (m_securityModel == 3 && m_mpModel == 3);
}

void CTargetParamEntry::From(const tessaro::TrapParams& p)
{
    m_mpModel = p.m_mpModel;
    m_securityModel = p.m_securityModel;
    m_securityName = p.m_securityName;
    m_securityLevel = p.m_securityLevel;
}

bool CTargetParamEntry::SameAs(const tessaro::TrapParams& p) const
{
    // The owner is not compared, so a row also matches an equal record made elsewhere.
    return p.m_mpModel == m_mpModel && p.m_securityModel == m_securityModel && p.m_securityName == m_securityName &&
           p.m_securityLevel == m_securityLevel;
}

bool CTargetParamEntry::OnActivate()
{
    return AddParam();
}

void CTargetParamEntry::OnDeactivate()
{
    // As for address rows, a record that changed in the core must survive the removal of its
    // outdated row.
    if ((GetFlags() & melis::IMelisRow::FLAG_CLEARING) || m_changed)
        return;
    RemoveParam();
}

bool CTargetParamEntry::AddParam()
{
    tessaro::TrapTable* store = ParamStore(this);
    StoreLock lock(store);
    const std::string name = Name();
    // An equal record is taken over as it is, with its owner unchanged; a different one makes the
    // activation fail.
    if (const tessaro::TrapParams* p = store->FindParams(name))
        return SameAs(*p);
    if (name.empty())
        return false;
    auto* p = new tessaro::TrapParams(name);
    p->m_mpModel = m_mpModel;
    p->m_securityModel = m_securityModel;
    p->m_securityName = m_securityName;
    p->m_securityLevel = m_securityLevel;
    // Lets Refresh tell this record from those of other owners and show it as nonvolatile.
    p->m_owner = kOwner;
    if (store->AddParams(p))
        return true;
    delete p;
    return false;
}

bool CTargetParamEntry::RemoveParam()
{
    tessaro::TrapTable* store = ParamStore(this);
    StoreLock lock(store);
    return store->RemoveParams(Name());
}

melis::IMelisTable::filteraction_t CTargetParamEntry::Filter(void*)
{
    if (!IsActive(this))
        return IMelisTable::FILTER_KEEP;
    // Relies on the lock that Refresh holds around the filtering.
    const tessaro::TrapParams* p = ParamStore(this)->FindParams(Name());
    if (p && SameAs(*p))
        return IMelisTable::FILTER_KEEP;
    // Tells OnDeactivate to leave the record in the store.
    m_changed = true;
    return IMelisTable::FILTER_REMOVE;
}

// ---- parameters table --------------------------------------------------------------------------

CTargetParamTable::CTargetParamTable()
    : IMelisControlTable(kParamVars, 0, 7, 6, -100, false), m_store(KXSnmpGetTrapTable())
{
}

bool CTargetParamTable::Init()
{
    return true;
}

void CTargetParamTable::Refresh()
{
    // Held to the end, because the list contains pointers to records that belong to the table.
    StoreLock lock(m_store);
    FilterRows(&CTargetParamEntry::Filter, nullptr);
    std::vector<const tessaro::TrapParams*> list;
    if (!m_store->ListParams(list))
        return;
    std::vector<uint32_t> ids;
    for (const tessaro::TrapParams* p : list) {
        // Unlike targets, parameter records are skipped only for a name that cannot be an index or
        // that already has a row.
        if (!NameIndex(p->m_name, &ids) || ExactRow(this, ids.data(), int(ids.size())))
            continue;
        auto* row = new CTargetParamEntry();
        row->From(*p);
        // Must come from the record's owner, as Consistent refuses each change to a read-only row.
        row->InitStorageType(p->m_owner == kOwner ? melis::ST_NONVOLATILE : melis::ST_READONLY);
        if (!AddRow(row, ids.data(), int(ids.size()))) {
            delete row;
            continue;
        }
        row->Activate();
    }
}

bool CTargetParamTable::ValidIndex(const uint32_t* ids, int count) const
{
    return NameIndexValid(ids, count);
}

melis::IMelisRow* CTargetParamTable::CreateRow()
{
    return new CTargetParamEntry();
}

bool CTargetParamTable::Consistent(melis::IMelisRow* row, int column, const KX_ASNVALUE_T* value) const
{
    if (row->GetStorageType() == melis::ST_READONLY)
        return false;
    // Only the step from inactive to active is compared with the store; an active row already has
    // its record.
    if (Activating(column, GetStatusColumn(), value) && !IsActive(static_cast<melis::IMelisControlRow*>(row))) {
        auto* entry = static_cast<CTargetParamEntry*>(row);
        StoreLock lock(m_store);
        // Looked up under the lock, and compared before it is released, so the record cannot
        // change in between for users of that lock.
        const tessaro::TrapParams* p = m_store->FindParams(entry->Name());
        if (p && !entry->SameAs(*p))
            return false;
    }
    return IMelisControlTable::Consistent(row, column, value);
}

void CTargetParamTable::SaveState(FILE* out)
{
    SaveRows(*this, out);
}

}  // namespace snmpv3
