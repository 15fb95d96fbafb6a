// hrMemorySize and hrStorageTable: physical memory, each active swap device
// and each mounted file system. Indexes come from "hrstorage.idx"; a file
// system's type is decided by its device's major number through a built-in
// table that hrdevicetypes.csv in the configuration directory overrides.
#include "groups.h"

#include <brenic/syscall.h>

#include <fcntl.h>
#include <linux/hdreg.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>

namespace tehostres {
namespace {

constexpr uint32_t kPeriod = 1000;          // rebuilt at most every 10 s
constexpr uint32_t kStatfsBudget = 500;     // all file systems together wait at most 5 s
constexpr int kProbe = -4;                  // device-type value: probe the device
constexpr const char* kTypeBase = ".1.3.6.1.2.1.25.2.1";

enum { COL_INDEX = 1, COL_TYPE, COL_DESCR, COL_UNITS, COL_SIZE, COL_USED, COL_FAILURES };
constexpr int kMemorySize = 2;              // user data of the hrMemorySize record

// major number -> storage type (kProbe: ask the device)
const std::pair<int, int> kDeviceTypes[] = {
    {1, 8},  {2, 6},  {3, kProbe},  {8, 4},  {9, 4},  {11, 7}, {22, kProbe},
    {31, 9}, {33, kProbe}, {34, kProbe}, {40, 5}, {45, kProbe}, {47, 5}, {48, 4},
    {56, kProbe}, {57, kProbe}, {58, 4}, {65, 4}, {66, 4}, {67, 4}, {68, 4},
    {69, 4}, {70, 4}, {71, 4}, {88, kProbe}, {89, kProbe}, {90, kProbe}, {91, kProbe},
};

#define STORAGE_COL(c, type) \
    ColumnVar(".1.3.6.1.2.1.25.2.3.1." #c, type, c, CHrStorage::GetStorageTableProc, CHrStorage::GetStorageTableNextProc)

// An IDE drive answers whether it is fixed or removable.
uint32_t ProbeIde(const std::string& device)
{
    if (device.compare(0, 7, "/dev/hd") != 0 || device.size() < 8)
        return ST_FIXED;
    std::string path = "/dev/hdx";
    path[7] = device[7];
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return ST_FIXED;
    hd_driveid id{};
    int rc = ioctl(fd, HDIO_GET_IDENTITY, &id);
    close(fd);
    if (rc != 0)
        return ST_FIXED;
    return (id.config & 0x40) ? ST_FIXED : ST_REMOVABLE;
}

}  // namespace

CHrStorage* CHrStorage::m_this = nullptr;

KX_MIBVAR_T CHrStorage::m_vars[] = {
    ColumnVar(".1.3.6.1.2.1.25.2.2", KX_ASN_INTEGER, kMemorySize, CHrStorage::GetProc, CHrStorage::GetNextProc),
    STORAGE_COL(1, KX_ASN_INTEGER),
    STORAGE_COL(2, KX_ASN_OBJID),
    STORAGE_COL(3, KX_ASN_OCTETSTRING),
    STORAGE_COL(4, KX_ASN_INTEGER),
    STORAGE_COL(5, KX_ASN_INTEGER),
    STORAGE_COL(6, KX_ASN_INTEGER),
    STORAGE_COL(7, KX_ASN_COUNTER32),
};
const int CHrStorage::m_varCount = sizeof(m_vars) / sizeof(m_vars[0]);

#undef STORAGE_COL

CHrStorage::CHrStorage(bool monitorRemote) : CUniqueTable("hrstorage", 1), m_monitorRemote(monitorRemote)
{
    m_this = this;
}

CHrStorage::~CHrStorage()
{
    Empty();
    if (m_handle > 0)
        KXMibModuleDeregister(m_handle);
    if (m_this == this)
        m_this = nullptr;
}

void ReadDeviceTypes(FILE* f, const char* path, std::map<uint8_t, int>* types, std::set<uint8_t>* majors)
{
    // a line ends at its line break, not at a NUL before it: the buffer is
    // cleared before each read so the break is searched in what was read
    char line[512] = {};
    auto whole = [&line] { return memchr(line, '\n', sizeof line) != nullptr; };
    while (fgets(line, sizeof line, f)) {
        int major, type;
        if (sscanf(line, "%d,%d", &major, &type) == 2) {
            types->emplace(uint8_t(major & 0xff), type);
            majors->insert(uint8_t(major & 0xff));
        }
        else
            KXLog(5, "[HOSTRES] Invalid line reading the file %s", path);
        // the rest of an over-long line is not a line of its own
        while (!whole()) {
            memset(line, 0, sizeof line);
            if (!fgets(line, sizeof line, f))
                break;
        }
        memset(line, 0, sizeof line);
    }
}

bool CHrStorage::Init()
{
    GetInitLoadInfo();
    m_handle = Register(m_vars, m_varCount, "hrStorageTable", "Host Resources Storage Group");
    return m_handle > 0;
}

int CHrStorage::Compare(const HRSTORAGE_ENTRY_T& a, const HRSTORAGE_ENTRY_T& b) const
{
    return Cmp(a.hrStorageIndex, b.hrStorageIndex);
}

void CHrStorage::GetInitLoadInfo()
{
    const long pages = sysconf(_SC_PHYS_PAGES), pageSize = sysconf(_SC_PAGESIZE);
    m_memorySize = uint32_t(std::min<uint64_t>(uint64_t(pages) * uint64_t(pageSize) / 1024, UINT32_MAX));
    UpdateDeviceIndexMap();
    for (const auto& [major, type] : kDeviceTypes)
        m_deviceTypes.emplace(uint8_t(major), type);   // the file's lines win
    Rebuild();
}

void CHrStorage::UpdateDeviceIndexMap()
{
    const char* dir = KXGetConfigDir();
    if (!dir)
        return;
    const std::string path = std::string(dir) + "/hrdevicetypes.csv";
    FILE* f = fopen(path.c_str(), "re");
    if (!f) {
        KXLog(5, "[HOSTRES] Unable to open device type override file %s", path.c_str());
        return;
    }
    ReadDeviceTypes(f, path.c_str(), &m_deviceTypes, &m_fileMajors);
    fclose(f);
}

// The map knows the majors that were fixed long ago. Virtio, device-mapper,
// NVMe, Xen and MMC majors are handed out at boot (or lie above 255, where
// the map's 8-bit key would name another driver), so for a major the map
// does not hold, or a wide major the file does not name, sysfs says what
// the device is. hrdevicetypes.csv wins over both.
int CHrStorage::StorageTypeIndex(const struct stat& st) const
{
    if (!S_ISBLK(st.st_mode))
        return ST_OTHER;
    const unsigned maj = major(st.st_rdev), min = minor(st.st_rdev);
    auto it = m_deviceTypes.find(uint8_t(maj & 0xff));
    if (it == m_deviceTypes.end() || (maj > 0xff && !m_fileMajors.count(uint8_t(maj & 0xff)))) {
        const uint32_t type = SysStorageType(maj, min);
        return type ? int(type) : int(ST_OTHER);
    }
    if (it->second >= 0 || it->second == kProbe)
        return it->second;
    return -it->second;
}

uint32_t CHrStorage::DecideType(const MountEntry& m, uint64_t magic) const
{
    // only a path names a device ("tmpfs" would be looked up in the working directory)
    struct stat st;
    if (m.device.empty() || m.device[0] != '/' || stat(HostPath(m.device.c_str()).c_str(), &st) != 0) {
        if (IsNetworkMagic(magic))
            return ST_NETWORK;
        return m.dir == "/" ? ST_FIXED : ST_OTHER;
    }
    int type = StorageTypeIndex(st);
    if (type != kProbe)
        return type > 0 ? uint32_t(type) : ST_OTHER;
    if (magic == 0x9660)
        return ST_CD;
    return ProbeIde(m.device);
}

void CHrStorage::AddRow(std::unique_ptr<HRSTORAGE_ENTRY_T> row)
{
    row->hrStorageIndex = AllocateIndex(row->hrStorageDescr);
    if (row->hrStorageIndex != 0)
        Insert(std::move(row));
}

void CHrStorage::Update()
{
    if (Stale(m_lastRebuild, Uptime(), kPeriod))
        Rebuild();
}

void CHrStorage::Rebuild()
{
    Empty();
    std::set<std::string> listed;   // every name this rebuild lists, kept in the index file
    const uint64_t pageSize = uint64_t(sysconf(_SC_PAGESIZE));
    const uint64_t pages = uint64_t(sysconf(_SC_PHYS_PAGES));

    // physical memory: what is neither free nor buffers nor page cache is used
    {
        auto row = std::make_unique<HRSTORAGE_ENTRY_T>();
        row->hrStorageType = ST_RAM;
        row->hrStorageDescr = "Physical Memory";
        uint64_t unused = 0;
        std::string text;
        if (ReadHostFile("/proc/meminfo", &text)) {
            for (const std::string& line : SplitLines(text)) {
                unsigned long long kb;
                if (sscanf(line.c_str(), "MemFree: %llu kB", &kb) == 1 ||
                    sscanf(line.c_str(), "Buffers: %llu kB", &kb) == 1)
                    unused += kb;
                else if (sscanf(line.c_str(), "Cached: %llu kB", &kb) == 1) {
                    unused += kb;
                    break;
                }
            }
        }
        const uint64_t unusedPages = unused / (pageSize / 1024);
        StorageAmount a = ScaleStorage(pageSize, pages, pages > unusedPages ? pages - unusedPages : 0);
        row->hrStorageAllocationUnits = a.units;
        row->hrStorageSize = a.size;
        row->hrStorageUsed = a.used;
        listed.insert(row->hrStorageDescr);
        AddRow(std::move(row));
    }

    // swap devices
    std::string swaps;
    const bool haveSwaps = ReadHostFile("/proc/swaps", &swaps);
    if (haveSwaps) {
        std::vector<std::string> lines = SplitLines(swaps);
        for (size_t i = 1; i < lines.size(); ++i) {
            char name[512];
            long long sizeKb, usedKb;
            if (lines[i].size() >= sizeof name ||
                sscanf(lines[i].c_str(), "%511s %*s %lld %lld", name, &sizeKb, &usedKb) != 3 || sizeKb < 0 ||
                usedKb < 0)
                continue;
            auto row = std::make_unique<HRSTORAGE_ENTRY_T>();
            row->hrStorageType = ST_VIRTUAL;
            row->hrStorageDescr = std::string("Swap device ") + name;
            StorageAmount a = ScaleStorage(pageSize, uint64_t(sizeKb) * 1024 / pageSize,
                                           uint64_t(usedKb) * 1024 / pageSize);
            row->hrStorageAllocationUnits = a.units;
            row->hrStorageSize = a.size;
            row->hrStorageUsed = a.used;
            listed.insert(row->hrStorageDescr);
            AddRow(std::move(row));
        }
    }

    // mounted file systems: every statistics call starts at once, then each
    // is waited for within one shared budget
    std::vector<MountEntry> mounts;
    if (!ReadMounts(&mounts)) {
        m_lastRebuild = Uptime();
        return;
    }
    auto skipped = [this](const MountEntry& m) { return SkippedMount(m, m_monitorRemote); };
    for (const MountEntry& m : mounts)
        if (!skipped(m))
            brenic::Statfs(m.dir.c_str(), nullptr, 0, uint64_t(-1));
    const uint32_t deadline = Uptime() + kStatfsBudget;
    for (const MountEntry& m : mounts) {
        if (skipped(m))
            continue;
        const int32_t left = int32_t(deadline - Uptime());
        brenic::brenic_statfs_t st{};
        auto row = std::make_unique<HRSTORAGE_ENTRY_T>();
        row->hrStorageDescr = m.dir;
        if (brenic::Statfs(m.dir.c_str(), &st, left > 0 ? left * 10 : 0, uint64_t(-1)) != 0) {
            row->hrStorageType = ST_OTHER;
            row->hrStorageAllocationUnits = 1;
        } else if (IsEmptyWithoutDevice(m, st.f_blocks)) {
            continue;
        } else {
            row->hrStorageType = DecideType(m, st.f_type);
            if (st.f_blocks > 0 && st.f_bfree <= st.f_blocks) {
                StorageAmount a = ScaleStorage(st.f_frsize, st.f_blocks - st.f_bfree + st.f_bavail,
                                               st.f_blocks - st.f_bfree);
                row->hrStorageAllocationUnits = a.units;
                row->hrStorageSize = a.size;
                row->hrStorageUsed = a.used;
            } else {
                row->hrStorageAllocationUnits = st.f_frsize > 0 ? ScaleStorage(st.f_frsize, 0, 0).units : 1;
            }
        }
        listed.insert(row->hrStorageDescr);
        AddRow(std::move(row));
    }
    // a swap list that could not be read says nothing about its devices
    if (!haveSwaps)
        for (const auto& [name, index] : Indexes())
            if (name.compare(0, 12, "Swap device ") == 0)
                listed.insert(name);
    Retain(listed);
    m_lastRebuild = Uptime();
}

int CHrStorage::GetScalarVar(KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx) const
{
    if (ColumnOf(ctx) != kMemorySize)
        return 0;
    return PutInt(vb, m_memorySize);
}

int CHrStorage::GetTableVar(KX_VARBIND_T* vb, int column, const HRSTORAGE_ENTRY_T& row) const
{
    switch (column) {
    case COL_INDEX: return PutInt(vb, row.hrStorageIndex);
    case COL_TYPE: return PutOidArc(vb, kTypeBase, row.hrStorageType);
    case COL_DESCR: return PutText(vb, row.hrStorageDescr);
    case COL_UNITS: return PutInt(vb, row.hrStorageAllocationUnits);
    case COL_SIZE: return PutInt(vb, row.hrStorageSize);
    case COL_USED: return PutInt(vb, row.hrStorageUsed);
    case COL_FAILURES: return PutCounter(vb, row.hrStorageAllocationFailures);
    }
    return 0;
}

// hrMemorySize through the scalar base; the table is rebuilt first when stale.
int CHrStorage::GetProc(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx)
{
    if (!m_this)
        return 0;
    m_this->Update();
    return m_this->GetScalar(vb, ctx);
}

int CHrStorage::GetNextProc(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx)
{
    if (!m_this)
        return 0;
    m_this->Update();
    return m_this->GetNextScalar(vb, ctx);
}

namespace {
HRSTORAGE_ENTRY_T StorageKey(uint32_t index)
{
    HRSTORAGE_ENTRY_T k;
    k.hrStorageIndex = index;
    return k;
}
}  // namespace

int CHrStorage::GetStorageTableProc(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx)
{
    if (!m_this)
        return 0;
    m_this->Update();
    return QueryTable<HRSTORAGE_ENTRY_T>(*m_this, vb, ctx, StorageKey,
        [](const HRSTORAGE_ENTRY_T& r, int c, KX_VARBIND_T* v) { return m_this->GetTableVar(v, c, r); });
}

int CHrStorage::GetStorageTableNextProc(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx)
{
    if (!m_this)
        return 0;
    m_this->Update();
    return QueryNextTable<HRSTORAGE_ENTRY_T>(*m_this, vb, ctx, StorageKey,
        [](const HRSTORAGE_ENTRY_T& r) { return r.hrStorageIndex; },
        [](const HRSTORAGE_ENTRY_T& r, int c, KX_VARBIND_T* v) { return m_this->GetTableVar(v, c, r); });
}

}  // namespace tehostres
