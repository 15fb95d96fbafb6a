// The hrSystem scalars: host uptime, date and time (settable), the boot
// disk and kernel parameters, logged-in users, the process count and the
// process limit.
#include "groups.h"

#include <sys/resource.h>
#include <unistd.h>
#include <utmp.h>

#include <climits>
#include <cstdlib>
#include <ctime>

namespace tehostres {
namespace {

constexpr uint32_t kPeriod = 1000;

enum {
    SYS_UPTIME = 1, SYS_DATE, SYS_LOAD_DEVICE, SYS_LOAD_PARAMETERS, SYS_USERS, SYS_PROCESSES, SYS_MAX_PROCESSES
};

#define SYS_VAR(n, type) \
    ColumnVar(".1.3.6.1.2.1.25.1." #n, type, n, CHrSystem::GetProc, CHrSystem::GetNextProc)

KX_MIBVAR_T DateVar()
{
    KX_MIBVAR_T v = SYS_VAR(2, KX_ASN_OCTETSTRING);
    v.access = KX_ACCESS_READ_WRITE;
    v.minLength = 8;
    v.maxLength = 11;
    v.set = CHrSystem::SetProc;
    return v;
}

std::string TrimRight(std::string s)
{
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r'))
        s.pop_back();
    return s;
}

// The last component of a path.
std::string BaseName(const std::string& path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

uint32_t CountUsers()
{
    std::string path = HostPath("/var/run/utmp");
    if (utmpname(path.c_str()) != 0)
        return 0;
    setutent();
    uint32_t users = 0;
    struct utmp entry;
    struct utmp* e = nullptr;
    while (getutent_r(&entry, &e) == 0 && e)
        if (e->ut_type == USER_PROCESS)
            ++users;
    endutent();
    return users;
}

}  // namespace

CHrSystem* CHrSystem::m_this = nullptr;

KX_MIBVAR_T CHrSystem::m_vars[] = {
    SYS_VAR(1, KX_ASN_TIMETICKS),
    DateVar(),
    SYS_VAR(3, KX_ASN_INTEGER),
    SYS_VAR(4, KX_ASN_OCTETSTRING),
    SYS_VAR(5, KX_ASN_GAUGE32),
    SYS_VAR(6, KX_ASN_GAUGE32),
    SYS_VAR(7, KX_ASN_INTEGER),
};
const int CHrSystem::m_varCount = sizeof(m_vars) / sizeof(m_vars[0]);

#undef SYS_VAR

CHrSystem::CHrSystem()
{
    m_this = this;
    VeskInitList(&m_list);
}

CHrSystem::~CHrSystem()
{
    if (m_handle > 0)
        KXMibModuleDeregister(m_handle);
    VeskDestroyList(&m_list);
    if (m_this == this)
        m_this = nullptr;
}

bool CHrSystem::Init()
{
    GetInitLoadInfo();
    m_handle = Register(m_vars, m_varCount, "hrSystem", "Host Resources System Group");
    return m_handle > 0;
}

// The disk holding "/": a partition's device is followed to its disk in
// /sys/class/block, so the answer is that disk's hrDeviceIndex whatever the
// device is called (sda1, nvme0n1p2, mmcblk0p1, a mapper name).
uint32_t CHrSystem::GetLoadDevice()
{
    std::vector<MountEntry> mounts;
    if (!ReadMounts(&mounts))
        return 0;
    // the last mount of "/" is the one in use (an early "rootfs" entry, or
    // one mounted over, is hidden by it)
    const MountEntry* root = nullptr;
    for (const MountEntry& m : mounts)
        if (m.dir == "/")
            root = &m;
    if (!root || root->device.compare(0, 5, "/dev/") != 0)
        return 0;
    char real[PATH_MAX];
    std::string dev = realpath(HostPath(root->device.c_str()).c_str(), real) ? BaseName(real) : BaseName(root->device);
    if (dev.empty() || dev == "." || dev == "..")
        return 0;
    std::string sys = HostPath(("/sys/class/block/" + dev).c_str());
    std::string disk = dev;
    if (access((sys + "/partition").c_str(), F_OK) == 0 && realpath(sys.c_str(), real)) {
        std::string r = real;
        disk = BaseName(r.substr(0, r.rfind('/')));
    }
    std::string numbers;
    if (!ReadHostFile(("/sys/class/block/" + disk + "/dev").c_str(), &numbers))
        return 0;
    unsigned major = 0, minor = 0;
    if (sscanf(numbers.c_str(), "%u:%u", &major, &minor) != 2 || major > 0x7fffff)
        return 0;
    // the disk's row knows its index (another one when a device held its number)
    if (hrdiskstorage)
        if (const uint32_t listed = hrdiskstorage->IndexOf(major, minor))
            return listed;
    uint64_t index = uint64_t(major) * 256 + minor;
    return index >= 1 && index <= 2147483647u ? uint32_t(index) : 0;
}

void CHrSystem::GetInitLoadInfo()
{
    m_loadDevice = GetLoadDevice();
    std::string cmdline;
    if (ReadHostFile("/proc/cmdline", &cmdline)) {
        // RFC 2790 sizes the object at 128 octets at most
        cmdline = cmdline.substr(0, cmdline.find('\n')).substr(0, 128);
        m_loadParameters = TrimRight(cmdline);
    }
    struct rlimit lim {};
    if (getrlimit(RLIMIT_NPROC, &lim) == 0)
        m_maxProcesses = lim.rlim_max == RLIM_INFINITY ? 0xffffffffu : uint32_t(lim.rlim_max);
}

void CHrSystem::Update()
{
    m_uptime = VeskUpTime();
    LocalDateAndTime(static_cast<long>(time(nullptr)), m_date);
    m_numUsers = CountUsers();
}

void CHrSystem::UpdateProcesses()
{
    VeskRefreshList(&m_list);
    uint32_t count = 0;
    while (VeskStep(&m_list))
        ++count;
    m_processes = count;
}

int CHrSystem::GetScalarVar(KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx) const
{
    auto* self = const_cast<CHrSystem*>(this);
    const int scalar = ColumnOf(ctx);
    const uint32_t now = Uptime();
    const bool stale = Stale(m_lastCount, now, kPeriod + 1);
    if (scalar == SYS_DATE)
        self->Update();
    if (stale) {
        if (scalar != SYS_DATE)
            self->Update();
        self->UpdateProcesses();
        self->m_lastCount = now ? now : 1;
    }
    switch (scalar) {
    case SYS_UPTIME:
        KXVarBindSetUInt(vb, KX_ASN_TIMETICKS, m_uptime);
        return 1;
    case SYS_DATE: return PutOctets(vb, m_date, sizeof m_date);
    case SYS_LOAD_DEVICE: return PutInt(vb, m_loadDevice);
    case SYS_LOAD_PARAMETERS: return PutText(vb, m_loadParameters);
    case SYS_USERS:
        KXVarBindSetUInt(vb, KX_ASN_GAUGE32, m_numUsers);
        return 1;
    case SYS_PROCESSES:
        KXVarBindSetUInt(vb, KX_ASN_GAUGE32, m_processes);
        return 1;
    case SYS_MAX_PROCESSES:
        KXVarBindSetInt(vb, KX_ASN_INTEGER, static_cast<int32_t>(m_maxProcesses));
        return 1;
    }
    return 0;
}

// hrSystemDate: the value is checked when the request reserves it, the clock
// is set at commit (the value's UTC offset applied to the instant) and moved
// back by undo when a later binding fails.
int CHrSystem::SetScalarVar(KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx, KX_SNMPERROR_T* err)
{
    if (ColumnOf(ctx) != SYS_DATE)
        return 0;
    switch (ctx->phase) {
    case KX_PHASE_RESERVE:
    case KX_PHASE_CONSISTENT: {
        // an earlier request's move is not this request's to take back
        if (ctx->phase == KX_PHASE_RESERVE)
            m_clockUndo = tessarc::ClockUndo();
        const unsigned len = vb->value.v.os.len;
        if (len != 8 && len != 11) {
            err->status = KX_ERR_WRONGLENGTH;
            break;
        }
        int e = tessarc::CheckDateTime(vb->value.v.os.data, len, &m_clockTarget);
        if (e != 0)
            err->status = e == KX_ERR_WRONGVALUE ? KX_ERR_WRONGVALUE : KX_ERR_INCONSISTENTVALUE;
        break;
    }
    case KX_PHASE_COMMIT:
        if (tessarc::SetHostClock(m_clockTarget, &m_clockUndo) != 0) {
            KXLog(3, "hostres: the system clock could not be set");
            err->status = KX_ERR_COMMITFAILED;
        }
        break;
    case KX_PHASE_UNDO:
        tessarc::UndoHostClock(&m_clockUndo);
        break;
    default:
        break;
    }
    return 1;
}

int CHrSystem::GetProc(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx)
{
    return m_this ? m_this->GetScalar(vb, ctx) : 0;
}

int CHrSystem::GetNextProc(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx)
{
    return m_this ? m_this->GetNextScalar(vb, ctx) : 0;
}

int CHrSystem::SetProc(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx, KX_SNMPERROR_T* err)
{
    return m_this ? m_this->SetScalar(vb, ctx, err) : 0;
}

}  // namespace tehostres
