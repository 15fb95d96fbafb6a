// hrPartitionTable: the partitions of /proc/partitions, indexed by the
// disk's device index and the partition's, each linked to the file system
// mounted from it. Rebuilt at most every 5 s, with the disks.
#include "groups.h"

#include <sys/stat.h>

#include <cstdio>

namespace tehostres {
namespace {

constexpr uint32_t kPeriod = 500;

enum { COL_INDEX = 1, COL_LABEL, COL_ID, COL_SIZE, COL_FSINDEX };

#define PARTITION_COL(c, type) \
    ColumnVar(".1.3.6.1.2.1.25.3.7.1." #c, type, c, CHrPartition::GetProc, CHrPartition::GetNextProc)

HRPARTITION_ENTRY_T PartitionKey(uint32_t device, uint32_t partition)
{
    HRPARTITION_ENTRY_T k;
    k.hrDeviceIndex = device;
    k.hrPartitionIndex = partition;
    return k;
}

}  // namespace

// Where sysfs tells, whatever it does not mark as a partition is a disk
// (sdb, minor 16, is a disk of its own); without it, minor 0 stands for the
// disk.
bool IsWholeDisk(const PartitionLine& p, bool haveSysfs)
{
    if (!haveSysfs)
        return p.minor == 0;
    return !IsSysPartition(unsigned(p.major), unsigned(p.minor));
}

std::vector<PartitionLine> ParsePartitions(const std::string& text)
{
    std::vector<PartitionLine> out;
    std::vector<std::string> lines = SplitLines(text);
    for (size_t i = 1; i < lines.size(); ++i) {
        if (lines[i].empty() && i == 1)
            continue;   // the blank line after the header
        int major, minor;
        unsigned long long kb;
        char name[256];
        if (lines[i].size() >= sizeof name ||
            sscanf(lines[i].c_str(), "%d %d %llu %255s", &major, &minor, &kb, name) != 4 || major < 0 || minor < 0)
            break;
        out.push_back({major, minor, kb, name});
    }
    return out;
}

CHrPartition* CHrPartition::m_this = nullptr;

KX_MIBVAR_T CHrPartition::m_vars[] = {
    PARTITION_COL(1, KX_ASN_INTEGER),
    PARTITION_COL(2, KX_ASN_OCTETSTRING),
    PARTITION_COL(3, KX_ASN_OCTETSTRING),
    PARTITION_COL(4, KX_ASN_INTEGER),
    PARTITION_COL(5, KX_ASN_INTEGER),
};
const int CHrPartition::m_varCount = sizeof(m_vars) / sizeof(m_vars[0]);

#undef PARTITION_COL

CHrPartition::CHrPartition()
{
    m_this = this;
}

CHrPartition::~CHrPartition()
{
    Empty();
    if (m_handle > 0)
        KXMibModuleDeregister(m_handle);
    if (m_this == this)
        m_this = nullptr;
}

bool CHrPartition::Init()
{
    Rebuild();
    m_handle = Register(m_vars, m_varCount, "hrPartitionTable", "Host Resources Partition Table");
    return m_handle > 0;
}

int CHrPartition::Compare(const HRPARTITION_ENTRY_T& a, const HRPARTITION_ENTRY_T& b) const
{
    int c = Cmp(a.hrDeviceIndex, b.hrDeviceIndex);
    return c ? c : Cmp(a.hrPartitionIndex, b.hrPartitionIndex);
}

void CHrPartition::Update()
{
    if (Stale(m_lastRebuild, Uptime(), kPeriod))
        Rebuild();
}

void CHrPartition::Rebuild()
{
    m_lastRebuild = Uptime();
    Empty();
    std::string text;
    const bool haveText = ReadHostFile("/proc/partitions", &text);
    // the disks follow the same list at the same time, so every partition
    // lies on a disk with a row
    if (hrdiskstorage)
        hrdiskstorage->Rebuild(haveText ? &text : nullptr);
    if (!haveText)
        return;
    // mounted device -> hrFSIndex of its mount point (a later mount wins)
    std::map<std::string, uint32_t> fsIndex;
    std::vector<MountEntry> mounts;
    if (ReadMounts(&mounts))
        for (const MountEntry& m : mounts)
            fsIndex[m.device] = hrfstable ? hrfstable->FindIndex(m.dir) : 0;
    const bool haveSysfs = HaveSysBlock();
    for (const PartitionLine& p : ParsePartitions(text)) {
        uint32_t partition;
        unsigned diskMajor = unsigned(p.major), diskMinor = 0, partNumber;
        if (p.major == 9) {
            diskMinor = unsigned(p.minor);
            partition = 1;
        } else {
            if (IsWholeDisk(p, haveSysfs))
                continue;
            partition = uint32_t(p.minor);
            if (haveSysfs && SysParentDisk(unsigned(p.major), unsigned(p.minor), &diskMajor, &diskMinor, &partNumber)) {
                // under the disk it lies on (sdb1 is partition 1 of sdb, 8:16)
                partition = partNumber ? partNumber : uint32_t(p.minor) - std::min(uint32_t(p.minor), diskMinor);
            } else if (p.name.compare(0, 2, "hd") == 0) {
                if (p.minor == 64)
                    continue;   // the second drive of the channel
                diskMinor = partition & 0x40;
                partition &= ~0x40u;
            }
            if (p.name[0] == 'h' && p.name.size() >= 3) {
                char path[64];
                snprintf(path, sizeof path, "/proc/ide/hd%c/media", p.name[2]);
                FILE* f = fopen(HostPath(path).c_str(), "re");
                if (f) {
                    char line[64];
                    bool read = fgets(line, sizeof line, f) != nullptr;
                    fclose(f);
                    if (read && strncmp(line, "disk", 4) != 0)
                        continue;
                }
            }
        }
        // the disk's row gives the index; a partition of a disk without one
        // would name no device (or another one)
        const uint64_t diskNumber = uint64_t(diskMajor) * 256 + diskMinor;
        const uint32_t device = hrdiskstorage ? hrdiskstorage->IndexOf(diskMajor, diskMinor)
                                              : (diskNumber <= uint64_t(INT32_MAX) ? uint32_t(diskNumber) : 0);
        if (device == 0)
            continue;
        auto row = std::make_unique<HRPARTITION_ENTRY_T>();
        row->hrDeviceIndex = device;
        row->hrPartitionIndex = partition;
        row->hrPartitionLabel = p.name;
        const uint32_t number = uint32_t(p.major) * 256 + uint32_t(p.minor);
        row->hrPartitionID[0] = uint8_t(number & 0xff);
        row->hrPartitionID[1] = uint8_t((number >> 8) & 0xff);
        row->hrPartitionSize = uint32_t(std::min<uint64_t>(p.kbytes, INT32_MAX));
        auto fs = fsIndex.find("/dev/" + p.name);
        row->hrPartitionFSIndex = fs == fsIndex.end() ? 0 : fs->second;
        Insert(std::move(row));
    }
}

int CHrPartition::GetTableVar(KX_VARBIND_T* vb, int column, const HRPARTITION_ENTRY_T& row) const
{
    switch (column) {
    case COL_INDEX: return PutInt(vb, row.hrPartitionIndex);
    case COL_LABEL: return PutText(vb, row.hrPartitionLabel);
    case COL_ID: return PutOctets(vb, row.hrPartitionID, 2);
    case COL_SIZE: return PutInt(vb, row.hrPartitionSize);
    case COL_FSINDEX: return PutInt(vb, row.hrPartitionFSIndex);
    }
    return 0;
}

// Two index sub-identifiers: the disk's device index and the partition's.
int CHrPartition::GetProc(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx)
{
    if (!m_this)
        return 0;
    m_this->Update();
    const uint32_t base = ctx->regOid->len;
    if (vb->oid.len != base + 2)
        return NoSuchInstance(vb);
    HRPARTITION_ENTRY_T* row = m_this->FindRow(PartitionKey(vb->oid.ids[base], vb->oid.ids[base + 1]));
    if (!row || !m_this->GetTableVar(vb, ColumnOf(ctx), *row))
        return NoSuchInstance(vb);
    return 1;
}

int CHrPartition::GetNextProc(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx)
{
    if (!m_this)
        return 0;
    m_this->Update();
    const uint32_t base = ctx->regOid->len;
    CBinList<HRPARTITION_ENTRY_T>::iterator it;
    int found;
    if (vb->oid.len > base && !ctx->before) {
        const uint32_t partition = vb->oid.len > base + 1 ? vb->oid.ids[base + 1] : 0;
        found = m_this->FindFirst(PartitionKey(vb->oid.ids[base], partition), true, &it);
    } else {
        found = ((it = m_this->Begin()) != m_this->End()) ? 1 : -1;
    }
    if (found < 0)
        return EndOfView(vb);
    const uint32_t index[2] = {(*it)->hrDeviceIndex, (*it)->hrPartitionIndex};
    KXObjidCopy(&vb->oid, ctx->regOid);
    KXObjidAppend(&vb->oid, index, 2);
    if (!m_this->GetTableVar(vb, ColumnOf(ctx), **it))
        return EndOfView(vb);
    return 1;
}

}  // namespace tehostres
