// The host's network interfaces as the kernel lists them: one record per
// interface, numbered by the kernel's own ifIndex (the numbers `ip link`
// and other agents show), so the indexes can have gaps.
//
// Records are allocated once per ifIndex and never freed: callers keep the
// pointers (packet records, control rows). An interface that goes away is
// no longer listed; its record stays valid. The list is scanned again on
// access when the last scan is older than kRescanTicks. A scan changes a
// record's fields only where the kernel's values changed, and only under
// the dispatch lock, so callbacks on the core thread always read a record
// that stays still for the whole callback.
#include "agent/engine.h"
#include "host/capture.h"

#include <kx/kx.h>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if_arp.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace corvel {
namespace {

constexpr uint32_t kRescanTicks = 500;

struct NetifState {
    std::mutex mutex;                            // guards the maps and scan times
    std::map<uint32_t, KX_NETIF_IF_T*> records;  // every record ever made
    std::vector<KX_NETIF_IF_T*> live;            // listed now, by ifIndex
    bool scanned = false;
    uint32_t lastScan = 0;
};

NetifState& State()
{
    static NetifState* s = new NetifState;   // never destroyed: records outlive static teardown
    return *s;
}

// IANAifType of a kernel link type (ARPHRD_*).
int32_t IanaType(unsigned short arphrd)
{
    switch (arphrd) {
    case ARPHRD_ETHER:
    case ARPHRD_EETHER:
        return 6;     // ethernetCsmacd
    case ARPHRD_IEEE802:
        return 9;     // iso88025TokenRing
    case ARPHRD_FDDI:
        return 15;
    case ARPHRD_PPP:
        return 23;
    case ARPHRD_LOOPBACK:
        return 24;    // softwareLoopback
    case ARPHRD_SLIP:
    case ARPHRD_CSLIP:
        return 28;
    case ARPHRD_ATM:
        return 37;
    case ARPHRD_IEEE80211:
        return 71;
    case ARPHRD_TUNNEL:
    case ARPHRD_TUNNEL6:
    case ARPHRD_SIT:
    case ARPHRD_IPGRE:
        return 131;   // tunnel
    case ARPHRD_IEEE1394:
        return 144;
    case ARPHRD_INFINIBAND:
        return 199;
    default:
        return 1;     // other
    }
}

// Link speed in bits per second from sysfs (megabits there), saturated;
// 0 when the kernel does not know it.
uint32_t LinkSpeed(const char* name)
{
    char path[128];
    snprintf(path, sizeof path, "/sys/class/net/%s/speed", name);
    FILE* f = fopen(path, "re");
    if (!f)
        return 0;
    char buf[32] = "";
    bool got = fgets(buf, sizeof buf, f) != nullptr;
    fclose(f);
    if (!got)
        return 0;
    char* end = nullptr;
    errno = 0;
    long long mbps = strtoll(buf, &end, 10);
    if (errno || end == buf || mbps <= 0)
        return 0;
    if (mbps > (long long)(UINT32_MAX / 1000000ull))
        return UINT32_MAX;
    return uint32_t(mbps * 1000000ll);
}

struct Probe {
    uint32_t ifIndex = 0;
    std::string name;
    int32_t type = 1;
    uint32_t mtu = 0;
    uint32_t speed = 0;
    unsigned char mac[6] = {};
    int32_t admin = 2;
    int32_t oper = 2;
    bool haveIp = false;
    unsigned char ip[4] = {};
};

void ProbeIoctls(int sock, Probe* p)
{
    ifreq req{};
    snprintf(req.ifr_name, sizeof req.ifr_name, "%s", p->name.c_str());
    if (ioctl(sock, SIOCGIFFLAGS, &req) == 0) {
        short flags = req.ifr_flags;
        p->admin = (flags & IFF_UP) ? 1 : 2;
        p->oper = ((flags & IFF_UP) && (flags & IFF_RUNNING)) ? 1 : 2;
    }
    memset(&req.ifr_ifru, 0, sizeof req.ifr_ifru);
    if (ioctl(sock, SIOCGIFMTU, &req) == 0 && req.ifr_mtu > 0)
        p->mtu = uint32_t(req.ifr_mtu);
    memset(&req.ifr_ifru, 0, sizeof req.ifr_ifru);
    if (ioctl(sock, SIOCGIFHWADDR, &req) == 0) {
        p->type = IanaType(req.ifr_hwaddr.sa_family);
        memcpy(p->mac, req.ifr_hwaddr.sa_data, 6);
    }
}

// Every interface the kernel lists now, by ifIndex.
std::vector<Probe> ScanKernel()
{
    std::vector<Probe> out;
    struct if_nameindex* names = if_nameindex();
    if (!names)
        return out;
    int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    for (struct if_nameindex* n = names; n->if_index != 0 && n->if_name; ++n) {
        size_t len = strnlen(n->if_name, IF_NAMESIZE);
        if (len == 0 || len >= IF_NAMESIZE || strchr(n->if_name, '/'))
            continue;
        Probe p;
        p.ifIndex = n->if_index;
        p.name.assign(n->if_name, len);
        if (sock >= 0)
            ProbeIoctls(sock, &p);
        p.speed = LinkSpeed(p.name.c_str());
        out.push_back(std::move(p));
    }
    if (sock >= 0)
        close(sock);
    if_freenameindex(names);

    // The first IPv4 address of each interface (the kernel lists the
    // primary address first).
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) == 0) {
        for (ifaddrs* a = list; a; a = a->ifa_next) {
            if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET || !a->ifa_name)
                continue;
            for (Probe& p : out) {
                if (!p.haveIp && p.name == a->ifa_name) {
                    memcpy(p.ip, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, 4);
                    p.haveIp = true;
                }
            }
        }
        freeifaddrs(list);
    }
    std::sort(out.begin(), out.end(),
              [](const Probe& a, const Probe& b) { return a.ifIndex < b.ifIndex; });
    return out;
}

template <class T>
void Put(T& field, const T& value)
{
    if (field != value)
        field = value;
}

// Brings the records in line with the kernel. Caller holds the dispatch
// lock and the state mutex.
void ApplyScan(NetifState& s, const std::vector<Probe>& probes, uint32_t now)
{
    bool first = !s.scanned;
    std::vector<KX_NETIF_IF_T*> live;
    for (const Probe& p : probes) {
        KX_NETIF_IF_T*& rec = s.records[p.ifIndex];
        bool fresh = rec == nullptr;
        if (fresh) {
            rec = static_cast<KX_NETIF_IF_T*>(calloc(1, sizeof(KX_NETIF_IF_T)));
            if (!rec) {
                s.records.erase(p.ifIndex);
                continue;
            }
            rec->ifIndex = p.ifIndex;
            // Allocated once, so a reader never sees the buffer move.
            rec->ipAddr.data = static_cast<unsigned char*>(KXMalloc(5));
            if (rec->ipAddr.data)
                memset(rec->ipAddr.data, 0, 5);
            rec->lastChange = first ? 0 : now;
            rec->operStatus = p.oper;
        }
        if (strncmp(rec->name, p.name.c_str(), sizeof rec->name) != 0)
            snprintf(rec->name, sizeof rec->name, "%s", p.name.c_str());
        Put(rec->type, p.type);
        Put(rec->mtu, p.mtu);
        Put(rec->speed, p.speed);
        if (memcmp(rec->mac, p.mac, 6) != 0)
            memcpy(rec->mac, p.mac, 6);
        Put(rec->adminStatus, p.admin);
        if (rec->operStatus != p.oper) {
            rec->operStatus = p.oper;
            rec->lastChange = now;
        }
        if (rec->ipAddr.data) {
            uint32_t len = p.haveIp ? 4 : 0;
            if (p.haveIp && memcmp(rec->ipAddr.data, p.ip, 4) != 0)
                memcpy(rec->ipAddr.data, p.ip, 4);
            Put(rec->ipAddr.len, len);
        }
        live.push_back(rec);
    }
    s.live.swap(live);
    s.scanned = true;
    s.lastScan = now;
}

void Rescan(bool force)
{
    NetifState& s = State();
    uint32_t now = KXGetSysUpTime();
    {
        std::lock_guard<std::mutex> g(s.mutex);
        if (!force && s.scanned && now - s.lastScan <= kRescanTicks)
            return;
    }
    std::vector<Probe> probes = ScanKernel();
    DispatchGuard dg(DispatchMutex());
    std::lock_guard<std::mutex> g(s.mutex);
    ApplyScan(s, probes, now);
}

std::vector<KX_NETIF_IF_T*> KernelLive()
{
    Rescan(false);
    NetifState& s = State();
    std::lock_guard<std::mutex> g(s.mutex);
    return s.live;
}

// The kernel's interfaces and the capture files configured as interfaces.
std::vector<KX_NETIF_IF_T*> Live()
{
    CaptureConfigure();
    std::vector<KX_NETIF_IF_T*> live = KernelLive();
    std::vector<KX_NETIF_IF_T*> files = CaptureFileInterfaces();
    if (files.empty())
        return live;
    live.insert(live.end(), files.begin(), files.end());
    std::sort(live.begin(), live.end(),
              [](const KX_NETIF_IF_T* a, const KX_NETIF_IF_T* b) { return a->ifIndex < b->ifIndex; });
    return live;
}

// The interface of the IPv4 default route, from /proc/net/route.
std::string DefaultRouteIf()
{
    FILE* f = fopen("/proc/net/route", "re");
    if (!f)
        return "";
    char line[512];
    std::string found;
    bool heading = true;
    while (fgets(line, sizeof line, f)) {
        if (heading) {
            heading = false;
            continue;
        }
        char name[IF_NAMESIZE + 1];
        unsigned long dest = 0, gw = 0, flags = 0;
        if (sscanf(line, "%16s %lx %lx %lx", name, &dest, &gw, &flags) == 4 && dest == 0 &&
            (flags & 1)) {
            found = name;
            break;
        }
    }
    fclose(f);
    return found;
}

}  // namespace
}  // namespace corvel

using namespace corvel;

extern "C" int KXNetifForEachIf(KX_NETIF_EACH_FN cb, void* user)
{
    if (!cb)
        return 0;
    int visited = 0;
    for (KX_NETIF_IF_T* rec : Live()) {
        ++visited;
        if (!cb(rec, user))
            break;
    }
    return visited;
}

extern "C" int KXNetifGetNumIfs(void)
{
    return int(Live().size());
}

extern "C" KX_NETIF_IF_T* KXNetifGetIfInfo(int ifIndex)
{
    if (ifIndex <= 0)
        return nullptr;
    for (KX_NETIF_IF_T* rec : Live())
        if (rec->ifIndex == uint32_t(ifIndex))
            return rec;
    return nullptr;
}

std::vector<KX_NETIF_IF_T*> corvel::NetifKernelList()
{
    return KernelLive();
}

// The interface of the default route, else the first one up that is not a
// loopback, else the first listed. Capture files are never the default.
KX_NETIF_IF_T* corvel::NetifKernelDefault()
{
    std::vector<KX_NETIF_IF_T*> live = KernelLive();
    if (live.empty())
        return nullptr;
    std::string name = DefaultRouteIf();
    for (KX_NETIF_IF_T* rec : live)
        if (!name.empty() && name == rec->name)
            return rec;
    for (KX_NETIF_IF_T* rec : live)
        if (rec->type != 24 && rec->adminStatus == 1)
            return rec;
    return live.front();
}

extern "C" KX_NETIF_IF_T* KXNetifGetDefaultIf(void)
{
    CaptureConfigure();
    return NetifKernelDefault();
}

extern "C" void KXNetifRefreshIpInfo(void)
{
    Rescan(true);
}
