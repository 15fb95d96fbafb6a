// Control, data and port tables of the process handle MIB.
//
// A control row with data control on is a client of the monitor exactly while
// it is active. The monitor gets its own copies of the row's expression and
// filter, so a row never frees what the monitor thread may be using.
#include "tables.h"

#include <algorithm>
#include <climits>
#include <cstring>

namespace prochandle {

namespace {

// Serves the control, data and port tables that publish the handles found for each control row. A
// control row takes its settings through Assign; while it is active with data control 1, it is
// registered with PhMonitor under its index, and Update brings back the handle count and time.
// Data and port rows are read-only, and each answers from its own HandleView copy. Deactivation
// leaves the monitor first, then removes the handle rows kept under the control index and clears
// the count. Each table is built by the first Instance() call and lives until DeleteInstance().
const var_t kControlVars[] = {
    {1, KX_ASN_INTEGER, KX_ACCESS_NOT_ACCESSIBLE, 1, INT32_MAX},
    {2, KX_ASN_INTEGER, KX_ACCESS_READ_CREATE, 1, 6},
    {3, KX_ASN_OCTETSTRING, KX_ACCESS_READ_CREATE, 0, 127},
    {4, KX_ASN_OCTETSTRING, KX_ACCESS_READ_CREATE, 0, 255},
    {5, KX_ASN_OCTETSTRING, KX_ACCESS_READ_CREATE, 0, 1023},
    {6, KX_ASN_OCTETSTRING, KX_ACCESS_READ_CREATE, 0, 1023},
    {7, KX_ASN_INTEGER, KX_ACCESS_READ_CREATE, 1, kMaxInterval},
    {8, KX_ASN_INTEGER, KX_ACCESS_READ_CREATE, 1, 2},
    {9, KX_ASN_TIMETICKS, KX_ACCESS_READ_ONLY, 0, 0},
    {10, KX_ASN_INTEGER, KX_ACCESS_READ_ONLY, 0, 0},
    {0, 0, 0, 0, 0},
};

// Column 1 is part of the index, so PhDataRow::Get has no case for it. The zero entry closes the
// list, as the table's constructor is given no length.
const var_t kDataVars[] = {
    {1, KX_ASN_INTEGER, KX_ACCESS_NOT_ACCESSIBLE, 0, 0},
    {2, KX_ASN_OCTETSTRING, KX_ACCESS_READ_ONLY, 0, 0},
    {3, KX_ASN_INTEGER, KX_ACCESS_READ_ONLY, 0, 0},
    {4, KX_ASN_INTEGER, KX_ACCESS_READ_ONLY, 1, 4},
    {5, KX_ASN_INTEGER, KX_ACCESS_READ_ONLY, 0, 0},
    {6, KX_ASN_OCTETSTRING, KX_ACCESS_READ_ONLY, 0, 0},
    {7, KX_ASN_OCTETSTRING, KX_ACCESS_READ_ONLY, 0, 0},
    {0, 0, 0, 0, 0},
};

// Columns 1 to 3 follow the control number in the index: instance 1.8080.4242.4 is control row 1,
// port 8080, pid 4242, descriptor 4. A manager reads them from the instance name, so
// PhPortRow::Get starts at column 4.
const var_t kPortVars[] = {
    {1, KX_ASN_INTEGER, KX_ACCESS_NOT_ACCESSIBLE, 0, 0},
    {2, KX_ASN_INTEGER, KX_ACCESS_NOT_ACCESSIBLE, 0, 0},
    {3, KX_ASN_INTEGER, KX_ACCESS_NOT_ACCESSIBLE, 0, 0},
    {4, KX_ASN_INTEGER, KX_ACCESS_READ_ONLY, 1, 4},
    {5, KX_ASN_OCTETSTRING, KX_ACCESS_READ_ONLY, 0, 0},
    {6, KX_ASN_OCTETSTRING, KX_ACCESS_READ_ONLY, 0, 0},
    {7, KX_ASN_OCTETSTRING, KX_ACCESS_READ_ONLY, 0, 0},
    {0, 0, 0, 0, 0},
};

// Text columns hold text up to their first NUL byte.
std::string Text(const KX_ASNVALUE_T* v)
{
    if (!v->v.os.data || v->v.os.len == 0)
        return std::string();
    // The length bounds the search, since an octet string need not end in a NUL. Six bytes holding
    // "sshd", a NUL and "x" give "sshd".
    const char* p = reinterpret_cast<const char*>(v->v.os.data);
    return std::string(p, strnlen(p, size_t(v->v.os.len)));
}

void PutText(KX_ASNVALUE_T* v, const std::string& s)
{
    KXOctetStringSetN(&v->v.os, s.data(), static_cast<int>(s.size()));
}

MAV* Compile(const std::string& pattern)
{
    // The caller owns the result and frees it with mavFree. Null means the pattern did not
    // compile.
    return mavCompile(pattern.data(), static_cast<int>(pattern.size()), MAV_EXTENDED);
}

} // namespace

// ---- control table --------------------------------------------------------------------------

PhControlTable* PhControlTable::_instance = nullptr;

PhControlTable::PhControlTable() : IMelisBasicControlTable(kControlVars, 2, 0, 0, true) {}

melis::IMelisRow* PhControlTable::CreateRow()
{
    return new PhControlRow();
}

PhControlTable* PhControlTable::Instance()
{
    if (!_instance)
        _instance = new PhControlTable();
    return _instance;
}

void PhControlTable::DeleteInstance()
{
    // Predestruct runs while the table is still whole, before delete takes it apart. Clearing the
    // pointer afterwards lets a later Instance() build a new table in the same process.
    if (_instance)
        _instance->Predestruct();
    delete _instance;
    _instance = nullptr;
}

// m_process is declared before m_expr, so its default ".*" is already set when it is compiled
// here. Changing the order of those members would compile an unconstructed string.
PhControlRow::PhControlRow() : m_expr(Compile(m_process)) {}

PhControlRow::~PhControlRow()
{
    // Covers a row destroyed while it is still registered. The monitor has its own compiled
    // expression, so freeing m_expr does not touch it.
    StopMonitoring();
    mavFree(m_expr);
}

void PhControlRow::Get(int column, KX_ASNVALUE_T* v) const
{
    switch (column) {
    case 1: v->v.i = static_cast<int32_t>(GetIndex()); break;
    case 3: PutText(v, m_owner); break;
    case 4: PutText(v, m_descr); break;
    case 5: PutText(v, m_process); break;
    case 6: PutText(v, m_filter); break;
    case 7: v->v.i = m_interval; break;
    case 8: v->v.i = m_dataControl; break;
    case 9: v->v.u = m_lastUpdate; break;
    // The column is a signed 32-bit integer, so a larger count is reported as 2147483647 instead
    // of turning negative.
    case 10: v->v.i = static_cast<int32_t>(std::min<uint32_t>(m_count, INT32_MAX)); break;
    }
}

bool PhControlRow::Consistent(int column, const KX_ASNVALUE_T* value) const
{
    // Data control is the one setting that may change on an active row, as Assign then starts or
    // stops monitoring.
    if (column == 8)
        return true;
    return IMelisBasicControlRow::Consistent(column, value);
}

bool PhControlRow::Assign(int column, const KX_ASNVALUE_T* v)
{
    if (GetStatus() == melis::RS_ACTIVE && column != 8)
        return true;   // Consistent refuses it; the monitor keeps its copies
    switch (column) {
    case 3: m_owner = Text(v); break;
    case 4: m_descr = Text(v); break;
    case 5: {
        std::string text = Text(v);
        // The new pattern is compiled before the old one is freed, so a refused value leaves both
        // m_expr and m_process as they were.
        MAV* e = Compile(text);
        if (!e)
            return false;
        mavFree(m_expr);
        m_expr = e;
        m_process = text;
        break;
    }
    case 6: m_filter = Text(v); break;
    case 7: m_interval = v->v.i; break;
    case 8: {
        int32_t old = m_dataControl;
        m_dataControl = v->v.i;
        // Writing the same value again does not register the row twice. On an inactive row the
        // value is only stored, and OnActivate acts on it later.
        if (GetStatus() == melis::RS_ACTIVE && old != m_dataControl) {
            if (m_dataControl == 1)
                StartMonitoring();
            else
                StopMonitoring();
        }
        break;
    }
    }
    return true;
}

bool PhControlRow::IsReady() const
{
    int count = 0;
    // Assign stores any filter text unchecked, so this is where a bad one keeps the row from being
    // ready. The entries are only counted and dropped; StartMonitoring compiles its own.
    ph_filter_t* f = PhCompileFilter(m_filter.c_str(), &count);
    PhFreeFilter(f);
    return count > 0;
}

bool PhControlRow::OnActivate()
{
    if (m_dataControl == 1)
        StartMonitoring();
    return true;
}

void PhControlRow::OnDeactivate()
{
    if (m_dataControl == 1)
        StopMonitoring();
    m_lastUpdate = 0;
    RemoveHandleRows(GetIndex());
    m_count = 0;
}

void PhControlRow::Update(uint32_t count, uint32_t time)
{
    m_count = count;
    m_lastUpdate = time;
}

bool PhControlRow::StartMonitoring()
{
    PhMonitor* m = PhMonitor::Instance();
    if (!m)
        return false;
    m->Start();
    int count = 0;
    ph_filter_t* filter = PhCompileFilter(m_filter.c_str(), &count);
    MAV* expr = Compile(m_process);
    // Either one can fail alone, so both are released here, before Register takes them over.
    if (!filter || !expr) {
        PhFreeFilter(filter);
        mavFree(expr);
        return false;
    }
    // The row and its registration carry the same stamp. With the default interval of 3600
    // seconds, Register gets 360000 hundredths.
    m_stamp = KXGetSysUpTime();
    // 64 bits: the largest interval times 100 does not fit 32
    return m->Register(GetIndex(), uint64_t(uint32_t(m_interval)) * 100u, expr, filter, count, m_stamp);
}

void PhControlRow::StopMonitoring()
{
    m_stamp = 0;
    // Current() is used because Instance() could create a monitor just to leave it.
    if (PhMonitor* m = PhMonitor::Current())
        m->DeRegister(GetIndex());
}

// ---- data and port tables ------------------------------------------------------------------------

void PhDataRow::Get(int column, KX_ASNVALUE_T* v) const
{
    switch (column) {
    case 2: PutText(v, m_h.name); break;
    case 3: v->v.i = m_h.pid; break;
    case 4: v->v.i = m_h.type; break;
    case 5: v->v.i = m_h.fd; break;
    case 6: PutText(v, m_h.local); break;
    case 7: PutText(v, m_h.remote); break;
    }
}

void PhPortRow::Get(int column, KX_ASNVALUE_T* v) const
{
    switch (column) {
    case 4: v->v.i = m_h.type; break;
    case 5: PutText(v, m_h.name); break;
    case 6: PutText(v, m_h.local); break;
    case 7: PutText(v, m_h.remote); break;
    }
}

PhDataTable* PhDataTable::_instance = nullptr;
PhPortTable* PhPortTable::_instance = nullptr;

PhDataTable::PhDataTable() : IMelisTable(kDataVars, 2, 0, true, true, 0, 0) {}
PhPortTable::PhPortTable() : IMelisTable(kPortVars, 4, 0, true, true, 0, 0) {}

PhDataTable* PhDataTable::Instance()
{
    if (!_instance)
        _instance = new PhDataTable();
    return _instance;
}

void PhDataTable::DeleteInstance()
{
    if (_instance)
        _instance->Predestruct();
    delete _instance;
    _instance = nullptr;
}

PhPortTable* PhPortTable::Instance()
{
    if (!_instance)
        _instance = new PhPortTable();
    return _instance;
}

void PhPortTable::DeleteInstance()
{
    if (_instance)
        _instance->Predestruct();
    delete _instance;
    _instance = nullptr;
}

void RemoveHandleRows(uint32_t control)
{
    // The control number comes first in the index of both tables, so it serves as the prefix for
    // both. Each lock ends with its own block, so the two tables are never locked together here.
    if (PhDataTable* d = PhDataTable::Current()) {
        melis::GroupLock g(*d);
        while (d->RemoveRowWithPrefix(control)) {
        }
    }
    if (PhPortTable* p = PhPortTable::Current()) {
        melis::GroupLock g(*p);
        while (p->RemoveRowWithPrefix(control)) {
        }
    }
}

} // namespace prochandle
