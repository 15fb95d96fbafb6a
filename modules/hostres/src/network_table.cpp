// hrNetworkTable: one row per interface the core knows, device index =
// interface index + 99 (another index when a device holds that one),
// rebuilt at most every 5 s with the interface's up flag as its device
// status.
#include "groups.h"

#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tehostres {
namespace {

constexpr uint32_t kPeriod = 500;
constexpr uint32_t kIndexOffset = 99;

enum { COL_IFINDEX = 1 };

#define NETWORK_COL(c, type) \
    ColumnVar(".1.3.6.1.2.1.25.3.4.1." #c, type, c, CHrNetwork::GetProc, CHrNetwork::GetNextProc)

HRNETWORK_ENTRY_T NetworkKey(uint32_t index)
{
    HRNETWORK_ENTRY_T k;
    k.dev.hrDeviceIndex = index;
    return k;
}

// Null when no device index is left for the interface.
std::unique_ptr<HRNETWORK_ENTRY_T> MakeRow(const KX_NETIF_IF_T* nif)
{
    auto row = std::make_unique<HRNETWORK_ENTRY_T>();
    // the interface index names the interface while it exists (a rename keeps it)
    const uint64_t number = uint64_t(nif->ifIndex) + kIndexOffset;
    row->dev.hrDeviceIndex = ClaimDeviceIndex(DEVTYPE_NETWORK, number <= uint64_t(INT32_MAX) ? uint32_t(number) : 0,
                                              "interface " + std::to_string(nif->ifIndex));
    if (row->dev.hrDeviceIndex == 0)
        return nullptr;
    row->dev.hrDeviceType = DEVTYPE_NETWORK;
    row->dev.hrDeviceDescr.assign(nif->name, strnlen(nif->name, sizeof nif->name));
    row->dev.hrDeviceStatus = DEV_RUNNING;
    row->hrNetworkIfIndex = nif->ifIndex;
    return row;
}

bool IsInterfaceUp(int sock, const std::string& name)
{
    if (name.empty())
        return false;
    ifreq req{};
    snprintf(req.ifr_name, sizeof req.ifr_name, "%s", name.c_str());
    return ioctl(sock, SIOCGIFFLAGS, &req) == 0 && (req.ifr_flags & IFF_UP);
}

}  // namespace

CHrNetwork* CHrNetwork::m_this = nullptr;

KX_MIBVAR_T CHrNetwork::m_vars[] = {
    NETWORK_COL(1, KX_ASN_INTEGER),
};
const int CHrNetwork::m_varCount = sizeof(m_vars) / sizeof(m_vars[0]);

#undef NETWORK_COL

CHrNetwork::CHrNetwork()
{
    m_this = this;
}

CHrNetwork::~CHrNetwork()
{
    Empty();
    if (m_handle > 0)
        KXMibModuleDeregister(m_handle);
    if (m_this == this)
        m_this = nullptr;
}

bool CHrNetwork::Init()
{
    GetInitLoadInfo();
    m_handle = Register(m_vars, m_varCount, "hrNetworkTable", "Host Resources Network Group");
    return m_handle > 0;
}

int CHrNetwork::Compare(const HRNETWORK_ENTRY_T& a, const HRNETWORK_ENTRY_T& b) const
{
    return Cmp(a.dev.hrDeviceIndex, b.dev.hrDeviceIndex);
}

// The first rows, all running; the first request refreshes their status.
void CHrNetwork::GetInitLoadInfo()
{
    ForEachInterface(
        [](KX_NETIF_IF_T* nif, void* self) {
            static_cast<CHrNetwork*>(self)->Insert(MakeRow(nif));
            return 1;
        },
        this);
}

bool CHrNetwork::Update()
{
    if (!Stale(m_lastRebuild, Uptime(), kPeriod))
        return false;
    m_lastRebuild = Uptime();
    Empty();
    int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sock < 0)
        return true;   // no interface gets a row until the next rebuild
    struct Ctx {
        CHrNetwork* self;
        int sock;
    } ctx{this, sock};
    ForEachInterface(
        [](KX_NETIF_IF_T* nif, void* user) {
            auto* c = static_cast<Ctx*>(user);
            auto row = MakeRow(nif);
            if (!row)
                return 1;
            row->dev.hrDeviceStatus = IsInterfaceUp(c->sock, row->dev.hrDeviceDescr) ? DEV_RUNNING : DEV_DOWN;
            c->self->Insert(std::move(row));
            return 1;
        },
        &ctx);
    close(sock);
    return true;
}

void CHrNetwork::UpdateDeviceInfo(CHrDeviceTable* devices)
{
    Update();
    ForEvery([devices](HRNETWORK_ENTRY_T& r) { devices->UpdateDeviceElement(r.dev); });
}

namespace {
// A rebuild reached through this table hands its rows to the device table
// at once, so every row here has its device row under the same index.
void RefreshNetwork()
{
    if (CHrNetwork::m_this->Update() && hrdevicetable)
        CHrNetwork::m_this->ForEvery([](HRNETWORK_ENTRY_T& r) { hrdevicetable->UpdateDeviceElement(r.dev); });
}
}  // namespace

int CHrNetwork::GetTableVar(KX_VARBIND_T* vb, int column, const HRNETWORK_ENTRY_T& row) const
{
    if (column == COL_IFINDEX)
        return PutInt(vb, row.hrNetworkIfIndex);
    return 0;
}

int CHrNetwork::GetProc(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx)
{
    if (!m_this)
        return 0;
    RefreshNetwork();
    return QueryTable<HRNETWORK_ENTRY_T>(*m_this, vb, ctx, NetworkKey,
        [](const HRNETWORK_ENTRY_T& r, int c, KX_VARBIND_T* v) { return m_this->GetTableVar(v, c, r); });
}

int CHrNetwork::GetNextProc(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx)
{
    if (!m_this)
        return 0;
    RefreshNetwork();
    return QueryNextTable<HRNETWORK_ENTRY_T>(*m_this, vb, ctx, NetworkKey,
        [](const HRNETWORK_ENTRY_T& r) { return r.dev.hrDeviceIndex; },
        [](const HRNETWORK_ENTRY_T& r, int c, KX_VARBIND_T* v) { return m_this->GetTableVar(v, c, r); });
}

}  // namespace tehostres
