// srSystem: host-wide scalars refreshed at most once per update interval,
// and the whole-system CPU ring sampled every 10 s.
#include "sysres.h"

#include <sys/sysinfo.h>
#include <sys/utsname.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <set>
#include <sstream>

namespace te_sysres {

CSystem* CSystem::m_this = nullptr;
bool CSystem::m_updating = false;

namespace {

const char kBase[] = ".1.3.6.1.4.1.1977.9";
const char kDeviceType[] = ".1.3.6.1.2.1.25.3.2.1.2";
const char kStorageType[] = ".1.3.6.1.2.1.25.2.3.1.2";
const char kStorageUnits[] = ".1.3.6.1.2.1.25.2.3.1.4";
const char kStorageSize[] = ".1.3.6.1.2.1.25.2.3.1.5";
const char kStorageUsed[] = ".1.3.6.1.2.1.25.2.3.1.6";
const char kStorageDescr[] = ".1.3.6.1.2.1.25.2.3.1.3";

// scalars that are counters; the others are Integer32
bool IsCounter(int n)
{
    switch (n) {
    case 11: case 12: case 17: case 18: case 21: case 22: case 24: case 25:
        return true;
    }
    return false;
}

bool Registered(int n)
{
    return n >= 1 && n <= 36 && n != 9 && n != 10 && n != 13 && n != 14 && n != 19 && n != 20 && n != 23;
}

int32_t Clamp32(uint64_t v)
{
    return v > INT32_MAX ? INT32_MAX : int32_t(v);
}

int TimerProc(uint32_t, uint32_t, void* user)
{
    static_cast<CSystem*>(user)->UpdateCpuUsage();
    return 0;
}

} // namespace

// ---- helpers shared by the tables ---------------------------------------------------------------

void WalkColumn(const char* column, const std::function<void(const KX_VARBIND_T&)>& f)
{
    KX_OBJID_T root;
    KXObjidInit(&root);
    if (!KXObjidSetStr(&root, column))
        return;
    KX_VARBIND_T vb;
    KXVarBindInit(&vb);
    KXObjidCopy(&vb.oid, &root);
    for (int n = 0; n < 1000000 && KXMibGetNext(&vb); ++n) {
        if (vb.oid.len <= root.len || KXObjidCompareN(&root, &vb.oid, int(root.len)) != 0)
            break;
        f(vb);
    }
    KXVarBindFree(&vb);
}

KX_MIBVAR_T MakeVar(const char* oid, int type, int access, int userData, KX_GET_FN get, KX_GET_FN next,
                    KX_SET_FN set)
{
    KX_MIBVAR_T v{};
    v.oid = const_cast<char*>(oid);
    v.type = type;
    v.access = access;
    v.get = get;
    v.getNext = next;
    v.set = set;
    v.userData = reinterpret_cast<void*>(intptr_t(userData));
    return v;
}

int IndexedGet(KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx, const std::vector<uint32_t>& keys,
               const std::function<void(uint32_t)>& fill)
{
    if (CMibGroup::HasInstance(vb, ctx, 1)) {
        const uint32_t k = vb->oid.ids[ctx->regOid->len];
        for (uint32_t key : keys)
            if (key == k) {
                fill(key);
                return 1;
            }
    }
    KXVarBindSetType(vb, KX_ASN_NOSUCHINSTANCE);
    return 1;
}

int IndexedGetNext(KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx, const std::vector<uint32_t>& keys,
                   const std::function<void(uint32_t)>& fill)
{
    const KX_OBJID_T& reg = *ctx->regOid;
    const bool inside = vb->oid.len > reg.len && KXObjidCompareN(&reg, &vb->oid, int(reg.len)) == 0;
    const uint32_t* next = nullptr;
    for (const uint32_t& key : keys)
        // keys are increasing: the first one after the asked instance
        if (ctx->before || !inside || key > vb->oid.ids[reg.len]) {
            next = &key;
            break;
        }
    if (!next || reg.len >= KX_MAX_OID_LEN) {
        KXVarBindSetType(vb, KX_ASN_ENDOFMIBVIEW);
        return 1;
    }
    KXObjidCopy(&vb->oid, &reg);
    KXObjidAppend(&vb->oid, next, 1);
    fill(*next);
    return 1;
}

// ---- srSystem ----------------------------------------------------------------------------------

CSystem::CSystem() : m_cacheThreshold(g_interval), m_cpu(int(g_interval / 100))
{
    m_this = this;
    m_v[34] = m_cpu.Period();
    m_savedPeriod = m_v[34];
    VeskInitList(&m_list);
    static const char* const kOids[] = {nullptr, "1.1", "1.2", "1.3", "1.4", "1.5", "1.6", "1.7", "1.8", "1.9",
                                        "1.10", "1.11", "1.12", "1.13", "1.14", "1.15", "1.16", "1.17", "1.18",
                                        "1.19", "1.20", "1.21", "1.22", "1.23", "1.24", "1.25", "1.26", "1.27",
                                        "1.28", "1.29", "1.30", "1.31", "1.32", "1.33", "1.34", "1.35", "1.36"};
    for (int n = 1; n <= 36; ++n) {
        if (!Registered(n))
            continue;
        KX_MIBVAR_T v = MakeVar(kOids[n], IsCounter(n) ? KX_ASN_COUNTER32 : KX_ASN_INTEGER,
                                n == 34 ? KX_ACCESS_READ_WRITE : KX_ACCESS_READ_ONLY, n, GetProc, GetNextProc,
                                n == 34 ? SetProc : nullptr);
        if (n == 34) {
            v.minValue = 1;
            v.maxValue = 86400;
        }
        m_vars.push_back(v);
    }
}

CSystem::~CSystem()
{
    if (m_timer)
        KXTimerRemove(m_timer);
    if (m_handle > 0)
        KXMibModuleDeregister(m_handle);
    VeskDestroyList(&m_list);
    if (m_this == this)
        m_this = nullptr;
}

CSystem* CSystem::Instantiate()
{
    return new CSystem();
}

bool CSystem::Init()
{
    m_handle = KXMibModuleRegister_cpp(kBase, m_vars.data(), int(m_vars.size()), nullptr, "srSystem",
                                       "System Resources System Group");
    if (m_handle < 1)
        return false;
    m_timer = KXTimerAddDebug(TimerProc, 1000, this, "COMPONENT", "sr_system", 216);
    if (m_timer == 0)
        return false;
    UpdateCpuUsage();   // the first reading only sets the base
    Update();
    return true;
}

int CSystem::GetProc(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx)
{
    return m_this ? m_this->GetScalar(vb, ctx) : 0;
}

int CSystem::GetNextProc(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx)
{
    return m_this ? m_this->GetNextScalar(vb, ctx) : 0;
}

int CSystem::SetProc(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx, KX_SNMPERROR_T* err)
{
    return m_this ? m_this->SetScalar(vb, ctx, err) : 0;
}

bool CSystem::Value(int n, KX_VARBIND_T* vb) const
{
    if (!Registered(n))
        return false;
    if (n == 35)
        KXVarBindSetInt(vb, KX_ASN_INTEGER, Clamp32(VeskUpTimeSec()));
    else if (n == 29)
        KXVarBindSetInt(vb, KX_ASN_INTEGER, m_cpu.IntervalAverage());
    else if (n == 33)
        KXVarBindSetInt(vb, KX_ASN_INTEGER, m_cpu.PeriodAverage());
    else if (n == 34)
        KXVarBindSetInt(vb, KX_ASN_INTEGER, m_cpu.Period());
    else if (IsCounter(n))
        KXVarBindSetUInt(vb, KX_ASN_COUNTER32, uint32_t(m_v[n]));
    else
        KXVarBindSetInt(vb, KX_ASN_INTEGER, m_v[n]);
    return true;
}

int CSystem::GetScalarVar(KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx) const
{
    auto* self = const_cast<CSystem*>(this);
    const uint32_t now = KXGetSysUpTime();
    if (!m_refreshed || now - m_lastRefresh > g_interval) {
        self->Update();
        self->m_lastRefresh = KXGetSysUpTime();
        self->m_refreshed = true;
    }
    return Value(Column(ctx), vb) ? 1 : 0;
}

int CSystem::SetScalarVar(KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx, KX_SNMPERROR_T* err)
{
    if (Column(ctx) != 34) {
        if (ctx->phase != KX_PHASE_UNDO)
            err->status = KX_ERR_INCONSISTENTVALUE;
        return 1;
    }
    switch (ctx->phase) {
    case KX_PHASE_RESERVE:
    case KX_PHASE_CONSISTENT:
        if (vb->value.type != KX_ASN_INTEGER)
            err->status = KX_ERR_WRONGTYPE;
        else if (vb->value.v.i < 1 || vb->value.v.i > 86400)
            err->status = KX_ERR_WRONGVALUE;
        break;
    case KX_PHASE_COMMIT:
        m_savedPeriod = m_cpu.Period();
        AdjustCpuSamplePeriod(vb->value.v.i);
        break;
    case KX_PHASE_UNDO:
        AdjustCpuSamplePeriod(m_savedPeriod);
        break;
    default:
        // a write outside the phased protocol (console, internal) applies at once
        if (vb->value.type == KX_ASN_INTEGER && vb->value.v.i >= 1 && vb->value.v.i <= 86400)
            AdjustCpuSamplePeriod(vb->value.v.i);
        else
            err->status = KX_ERR_WRONGVALUE;
    }
    return 1;
}

void CSystem::UpdateCpuUsage()
{
    m_cpu.Sample(VeskProcessorTime(), VeskIdleTime());
}

void CSystem::Update()
{
    if (m_updating)
        return;
    m_updating = true;
    UpdateRunVars();
    const uint32_t now = KXGetSysUpTime();
    if (!m_diskWalked || now - m_lastDiskWalk > m_cacheThreshold) {
        GetDeviceCount();
        GetDiskStats();
        const uint32_t after = KXGetSysUpTime();
        m_lastDiskWalk = after;
        m_diskWalked = true;
        const uint32_t took = after - now;
        if (m_cacheThreshold >= 200 && took > m_cacheThreshold - 200) {
            const uint64_t next = uint64_t(took) * 50;
            m_cacheThreshold = next > UINT32_MAX ? UINT32_MAX : uint32_t(next);
            KXError(3,
                    L"srSystem: Last disk stat update from hostres took too long (%ld.%02ld sec). Increasing "
                    L"device cache threshold to %ld.%02ld sec.",
                    long(took / 100), long(took % 100), long(m_cacheThreshold / 100), long(m_cacheThreshold % 100));
        }
    }
    UpdatePlatform();
    m_updating = false;
    m_v[36] = int32_t(int64_t(VeskMemorySize()) - m_v[3]);
}

void CSystem::UpdateRunVars()
{
    int total = 0, running = 0, swappedRun = 0, other = 0;
    uint64_t resident = 0;
    VeskRefreshList(&m_list);
    const int self = VeskSelf();
    while (VeskStep(&m_list)) {
        ++total;
        VESK_PROC p{};
        if (VeskGet(&m_list, 0x3069, &p) == 0)
            continue;
        const bool swapped = p.memSecond == 0 && p.memFirst != 0;
        if (p.state == VESK_STATE_RUNNING && p.pid != self && !(p.flags & VESK_FLAG_NOT_COUNTED)) {
            ++running;
            resident += p.memSecond;
            if (swapped)
                ++swappedRun;
        } else if (!swapped) {
            ++other;
        }
    }
    m_v[1] = total;
    m_v[8] = running;
    m_v[4] = Clamp32(resident);
    m_v[15] = swappedRun;
    m_v[16] = other;
}

void CSystem::GetDeviceCount()
{
    int n = 0;
    WalkColumn(kDeviceType, [&](const KX_VARBIND_T&) { ++n; });
    m_v[30] = n;
}

namespace {
// Mount point -> "major:minor" of the file system mounted there, from
// /proc/self/mountinfo (fields 3 and 5; the mount point has blanks and
// backslashes written as \ooo). A later line for a mount point wins, as the
// later mount is the one seen there.
std::map<std::string, std::string> MountDevices()
{
    std::map<std::string, std::string> out;
    std::string text;
    if (!ReadWhole(ProcPath("self/mountinfo"), &text))
        return out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string id, parent, dev, root, dir;
        if (!(f >> id >> parent >> dev >> root >> dir))
            continue;
        std::string path;
        for (size_t i = 0; i < dir.size(); ++i) {
            auto octal = [&](size_t k) { return k < dir.size() && dir[k] >= '0' && dir[k] <= '7'; };
            if (dir[i] == '\\' && octal(i + 1) && octal(i + 2) && octal(i + 3)) {
                path += char(((dir[i + 1] - '0') << 6) | ((dir[i + 2] - '0') << 3) | (dir[i + 3] - '0'));
                i += 3;
            } else {
                path += dir[i];
            }
        }
        out[path] = dev;
    }
    return out;
}
}  // namespace

// The fixed-disk rows, each file system counted once: a bind mount (as
// /run/netns is of "/") shows the same device under another mount point.
void CSystem::GetDiskStats()
{
    std::vector<uint32_t> fixed;
    WalkColumn(kStorageType, [&](const KX_VARBIND_T& vb) {
        if (vb.value.type == KX_ASN_OBJID && vb.value.v.oid.len > 0 && vb.value.v.oid.ids[vb.value.v.oid.len - 1] == 4)
            fixed.push_back(vb.oid.ids[vb.oid.len - 1]);
    });
    auto isFixed = [&](uint32_t i) { return std::find(fixed.begin(), fixed.end(), i) != fixed.end(); };
    // the first row of each device stands for it; a row whose mount point
    // is not in the mount list is a device of its own
    const std::map<std::string, std::string> devices = MountDevices();
    std::set<std::string> seen;
    std::set<uint32_t> counted;
    WalkColumn(kStorageDescr, [&](const KX_VARBIND_T& vb) {
        const uint32_t i = vb.oid.ids[vb.oid.len - 1];
        if (!isFixed(i) || vb.value.type != KX_ASN_OCTETSTRING)
            return;
        const std::string dir(reinterpret_cast<const char*>(vb.value.v.os.data), vb.value.v.os.len);
        auto d = devices.find(dir);
        if (d == devices.end() || seen.insert(d->second).second)
            counted.insert(i);
    });
    std::map<uint32_t, uint64_t> units;
    WalkColumn(kStorageUnits, [&](const KX_VARBIND_T& vb) {
        uint32_t i = vb.oid.ids[vb.oid.len - 1];
        if (counted.count(i) && vb.value.v.i > 0)
            units[i] = uint64_t(vb.value.v.i);
    });
    // megabytes of units x blocks, in 64 bits so large disks do not wrap
    auto sumMb = [&](const char* column) {
        uint64_t bytes = 0;
        WalkColumn(column, [&](const KX_VARBIND_T& vb) {
            auto it = units.find(vb.oid.ids[vb.oid.len - 1]);
            if (it != units.end())
                bytes += uint64_t(vb.value.v.u) * it->second;
        });
        return Clamp32(bytes >> 20);
    };
    m_v[31] = sumMb(kStorageSize);
    m_v[32] = sumMb(kStorageUsed);
}

void CSystem::UpdatePlatform()
{
    struct sysinfo si {};
    sysinfo(&si);
    uint64_t unit = si.mem_unit ? si.mem_unit : 1;
    struct utsname un {};
    if (uname(&un) != 0) {
        KXError(2, L"Failure on calling uname %d\n", errno);
        unit = 1;
    } else {
        int a = 0, b = 0, c = 0;
        if (sscanf(un.release, "%d.%d.%d", &a, &b, &c) == 3 && (a < 2 || (a == 2 && (b < 3 || (b == 3 && c < 17)))))
            unit = 1;
    }
    std::string text;
    m_v[3] = ReadWhole(ProcPath("meminfo"), &text) ? Clamp32(ParseMemUsed(text)) : 0;

    const uint64_t swapTotal = uint64_t(si.totalswap) * unit;
    if (swapTotal == 0) {
        m_v[5] = m_v[6] = m_v[7] = 0;
    } else {
        const uint64_t used = (uint64_t(si.totalswap) - uint64_t(si.freeswap)) * unit;
        m_v[6] = Clamp32(swapTotal / 1024);
        m_v[5] = Clamp32(used / 1024);
        m_v[7] = Clamp32(used * 100 / swapTotal);
    }

    int32_t open = 0;
    m_v[2] = ReadWhole(ProcPath("sys/fs/file-nr"), &text) && ParseFileNr(text, &open) ? open : 0;

    StatFigures f;
    f.ctxt = uint32_t(m_v[12]);
    f.swapIn = uint32_t(m_v[17]);
    f.swapOut = uint32_t(m_v[18]);
    f.pageIn = uint32_t(m_v[21]);
    f.pageOut = uint32_t(m_v[22]);
    if (ReadWhole(ProcPath("stat"), &text))
        ParseStat(text, &f);
    else
        f.intr = 0;
    m_v[11] = int32_t(f.intr);
    m_v[12] = int32_t(f.ctxt);
    m_v[17] = int32_t(f.swapIn);
    m_v[18] = int32_t(f.swapOut);
    m_v[21] = int32_t(f.pageIn);
    m_v[22] = int32_t(f.pageOut);

    uint32_t cmin = 0, cmaj = 0;
    if (!(ReadWhole(ProcPath("1/stat"), &text) && ParseChildFaults(text, &cmin, &cmaj)))
        cmin = cmaj = 0;
    m_v[25] = int32_t(cmin);
    m_v[24] = int32_t(cmaj);

    int32_t load[3] = {-1, -1, -1};
    if (!(ReadWhole(ProcPath("loadavg"), &text) && ParseLoadavg(text, load)))
        load[0] = load[1] = load[2] = -1;
    m_v[26] = load[0];
    m_v[27] = load[1];
    m_v[28] = load[2];
}

} // namespace te_sysres
