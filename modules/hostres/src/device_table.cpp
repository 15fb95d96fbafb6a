// hrDeviceTable: every device the processor, disk storage, network and
// printer groups know, matched to its group's row by description. A refresh
// first marks every row down, so a device its group no longer lists keeps
// its row with status down.
#include "groups.h"

namespace tehostres {
namespace {

constexpr uint32_t kPeriod = 501;
constexpr const char* kTypeBase = ".1.3.6.1.2.1.25.3.1";

enum { COL_INDEX = 1, COL_TYPE, COL_DESCR, COL_ID, COL_STATUS, COL_ERRORS };

#define DEVICE_COL(c, type) \
    ColumnVar(".1.3.6.1.2.1.25.3.2.1." #c, type, c, CHrDeviceTable::GetProc, CHrDeviceTable::GetNextProc)

HRDEVICETABLE_ENTRY_T DeviceKey(uint32_t index)
{
    HRDEVICETABLE_ENTRY_T k;
    k.hrDeviceIndex = index;
    return k;
}

}  // namespace

CHrDeviceTable* CHrDeviceTable::m_this = nullptr;

KX_MIBVAR_T CHrDeviceTable::m_vars[] = {
    DEVICE_COL(1, KX_ASN_INTEGER),
    DEVICE_COL(2, KX_ASN_OBJID),
    DEVICE_COL(3, KX_ASN_OCTETSTRING),
    DEVICE_COL(4, KX_ASN_OBJID),
    DEVICE_COL(5, KX_ASN_INTEGER),
    DEVICE_COL(6, KX_ASN_COUNTER32),
};
const int CHrDeviceTable::m_varCount = sizeof(m_vars) / sizeof(m_vars[0]);

#undef DEVICE_COL

CHrDeviceTable::CHrDeviceTable()
{
    m_this = this;
}

CHrDeviceTable::~CHrDeviceTable()
{
    Empty();
    if (m_handle > 0)
        KXMibModuleDeregister(m_handle);
    if (m_this == this)
        m_this = nullptr;
}

bool CHrDeviceTable::Init()
{
    GetInitLoadInfo();
    m_handle = Register(m_vars, m_varCount, "hrDeviceTable", "Host Resources Device Table");
    return m_handle > 0;
}

int CHrDeviceTable::Compare(const HRDEVICETABLE_ENTRY_T& a, const HRDEVICETABLE_ENTRY_T& b) const
{
    return Cmp(a.hrDeviceIndex, b.hrDeviceIndex);
}

const char* CHrDeviceTable::GetDescription(const HRDEVICETABLE_ENTRY_T& row) const
{
    return row.hrDeviceDescr.c_str();
}

// Every group's rows in the order processors, disks, network interfaces,
// printers; the refresh time stays unstamped, so the first request
// refreshes again.
void CHrDeviceTable::GetInitLoadInfo()
{
    if (hrprocessor)
        hrprocessor->UpdateDeviceInfo(this);
    if (hrdiskstorage)
        hrdiskstorage->UpdateDeviceInfo(this);
    if (hrnetwork)
        hrnetwork->UpdateDeviceInfo(this);
    if (hrprinter)
        hrprinter->UpdateDeviceInfo(this);
}

void CHrDeviceTable::Update()
{
    if (Stale(m_lastRefresh, Uptime(), kPeriod))
        Refresh();
}

void CHrDeviceTable::Refresh()
{
    m_lastRefresh = Uptime();
    ForEvery([](HRDEVICETABLE_ENTRY_T& r) { r.hrDeviceStatus = DEV_DOWN; });
    GetInitLoadInfo();
}

HRDEVICETABLE_ENTRY_T* CHrDeviceTable::FindByDescr(const std::string& descr)
{
    return FindByDescription(descr.c_str());
}

void CHrDeviceTable::RemoveAndFree(uint32_t index)
{
    Remove(DeviceKey(index));
}

void CHrDeviceTable::UpdateDeviceElement(const HRDEVICETABLE_ENTRY_T& dev)
{
    if (HRDEVICETABLE_ENTRY_T* row = FindByDescr(dev.hrDeviceDescr)) {
        row->hrDeviceStatus = dev.hrDeviceStatus;
        row->hrDeviceErrors = dev.hrDeviceErrors;
        return;
    }
    Insert(std::make_unique<HRDEVICETABLE_ENTRY_T>(dev));
}

void CHrDeviceTable::UpdateDiskElement(const HRDEVICETABLE_ENTRY_T& dev)
{
    HRDEVICETABLE_ENTRY_T* row = FindByDescr(dev.hrDeviceDescr);
    if (row && row->hrDeviceIndex == dev.hrDeviceIndex) {
        row->hrDeviceStatus = dev.hrDeviceStatus;
        row->hrDeviceErrors = dev.hrDeviceErrors;
        return;
    }
    if (row)
        Remove(*row);
    Insert(std::make_unique<HRDEVICETABLE_ENTRY_T>(dev));
}

int CHrDeviceTable::GetTableVar(KX_VARBIND_T* vb, int column, const HRDEVICETABLE_ENTRY_T& row) const
{
    switch (column) {
    case COL_INDEX: return PutInt(vb, row.hrDeviceIndex);
    case COL_TYPE: return PutOidArc(vb, kTypeBase, row.hrDeviceType);
    case COL_DESCR: return PutText(vb, row.hrDeviceDescr);
    case COL_ID: return PutZeroDotZero(vb);
    case COL_STATUS: return PutInt(vb, row.hrDeviceStatus);
    case COL_ERRORS: return PutCounter(vb, row.hrDeviceErrors);
    }
    return 0;
}

int CHrDeviceTable::GetProc(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx)
{
    if (!m_this)
        return 0;
    m_this->Update();
    return QueryTable<HRDEVICETABLE_ENTRY_T>(*m_this, vb, ctx, DeviceKey,
        [](const HRDEVICETABLE_ENTRY_T& r, int c, KX_VARBIND_T* v) { return m_this->GetTableVar(v, c, r); });
}

int CHrDeviceTable::GetNextProc(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx)
{
    if (!m_this)
        return 0;
    m_this->Update();
    return QueryNextTable<HRDEVICETABLE_ENTRY_T>(*m_this, vb, ctx, DeviceKey,
        [](const HRDEVICETABLE_ENTRY_T& r) { return r.hrDeviceIndex; },
        [](const HRDEVICETABLE_ENTRY_T& r, int c, KX_VARBIND_T* v) { return m_this->GetTableVar(v, c, r); });
}

}  // namespace tehostres
