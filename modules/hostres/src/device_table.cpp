// hrDeviceTable: every device the processor, disk storage, network and
// printer groups know, matched to its group's row by description. A refresh
// first marks every row down, so a device its group no longer lists keeps
// its row with status down (a network interface or a disk only for a while).
#include "groups.h"

namespace tehostres {
namespace {

constexpr uint32_t kPeriod = 501;
// A network interface or disk no group has listed for this long (10
// minutes) loses its row: hosts that make and delete interfaces or attach
// and detach disks all day (containers, VPN links, hot-plugged disks) would
// otherwise grow the table without bound. Interfaces that are only down
// stay listed.
constexpr uint32_t kGoneTicks = 60000;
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
    // the clock read after the groups have listed their devices: reading
    // them can take a tick or more, and a listing stamped after the time
    // compared with would wrap to a huge age and drop the row just listed
    RemoveGone(Uptime());
}

void CHrDeviceTable::RemoveGone(uint32_t now)
{
    std::vector<uint32_t> gone;
    ForEvery([&](HRDEVICETABLE_ENTRY_T& r) {
        if (r.hrDeviceType != DEVTYPE_NETWORK && r.hrDeviceType != DEVTYPE_DISK)
            return;
        auto it = m_listed.find(r.hrDeviceIndex);
        if (it != m_listed.end() && now - it->second >= kGoneTicks)
            gone.push_back(r.hrDeviceIndex);
    });
    for (uint32_t index : gone)
        RemoveAndFree(index);
    // only rows still here keep a time, so the map stays as small as the table
    for (auto it = m_listed.begin(); it != m_listed.end();)
        it = FindRow(DeviceKey(it->first)) ? std::next(it) : m_listed.erase(it);
    // an index is held while its device has a row here, down or not
    if (hrdeviceindexes)
        hrdeviceindexes->ReleaseUnlisted([this](uint32_t index, uint32_t type) {
            const HRDEVICETABLE_ENTRY_T* row = FindRow(DeviceKey(index));
            return row && row->hrDeviceType == type;
        });
}

HRDEVICETABLE_ENTRY_T* CHrDeviceTable::FindByDescr(const std::string& descr)
{
    return FindByDescription(descr.c_str());
}

void CHrDeviceTable::RemoveAndFree(uint32_t index)
{
    Remove(DeviceKey(index));
}

// A group's row and its device row share one index. An interface deleted
// and made again under its name gets a new interface index, so its device
// row moves there; a row of the same kind that holds that index belongs to
// a device gone since (or renamed), and gives it up. Rows of other kinds
// keep their indexes: the groups' indexes never name two devices.
void CHrDeviceTable::UpdateDeviceElement(const HRDEVICETABLE_ENTRY_T& dev)
{
    m_listed[dev.hrDeviceIndex] = Uptime();
    HRDEVICETABLE_ENTRY_T* row = FindByDescr(dev.hrDeviceDescr);
    if (row && row->hrDeviceIndex == dev.hrDeviceIndex) {
        row->hrDeviceStatus = dev.hrDeviceStatus;
        row->hrDeviceErrors = dev.hrDeviceErrors;
        return;
    }
    if (row && row->hrDeviceType == dev.hrDeviceType)
        Remove(*row);
    HRDEVICETABLE_ENTRY_T* holder = FindRow(DeviceKey(dev.hrDeviceIndex));
    if (holder && holder->hrDeviceType == dev.hrDeviceType)
        Remove(*holder);
    Insert(std::make_unique<HRDEVICETABLE_ENTRY_T>(dev));
}

void CHrDeviceTable::MarkDown(uint32_t index, uint32_t type)
{
    HRDEVICETABLE_ENTRY_T* row = FindRow(DeviceKey(index));
    if (row && row->hrDeviceType == type)
        row->hrDeviceStatus = DEV_DOWN;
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
