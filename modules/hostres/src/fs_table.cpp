// hrFSTable: the mounted file systems, indexes from "hrfstable.idx", each
// linked to its storage row. Rebuilt at most every 10 s; a file system whose
// statistics do not arrive within the shared 5 s budget is left out of
// that rebuild.
#include "groups.h"

#include <brenic/syscall.h>

namespace tehostres {
namespace {

// Counted in hundredths of a second, as is kStatfsBudget: 1000 is 10 s and 500 is 5 s.
constexpr uint32_t kPeriod = 1000;
constexpr uint32_t kStatfsBudget = 500;
constexpr const char* kTypeBase = ".1.3.6.1.2.1.25.3.9";
// year 0, January 1, 00:00:00.0: no backup known
const uint8_t kNoBackup[8] = {0, 0, 1, 1, 0, 0, 0, 0};

// These values must equal the column numbers given to FS_COL, because GetTableVar switches on
// them.
enum {
    COL_INDEX = 1, COL_MOUNTPOINT, COL_REMOTE, COL_TYPE, COL_ACCESS, COL_BOOTABLE, COL_STORAGEINDEX,
    COL_FULLBACKUP, COL_PARTIALBACKUP
};

// c is used both as text and as a number, so it must be a plain literal: FS_COL(4, ...) yields the
// OID ending in ".25.3.8.1.4" and column 4. An enumerator name would be pasted into the OID as
// text.
#define FS_COL(c, type) ColumnVar(".1.3.6.1.2.1.25.3.8.1." #c, type, c, CHrFSTable::GetProc, CHrFSTable::GetNextProc)

// Builds a search key. Compare looks at hrFSIndex alone, so the other fields can keep their
// defaults.
HRFSTABLE_ENTRY_T FsKey(uint32_t index)
{
    HRFSTABLE_ENTRY_T k;
    k.hrFSIndex = index;
    return k;
}

}  // namespace

uint32_t FsTypeOf(uint64_t magic)
{
    static const std::pair<uint64_t, uint32_t> kTypes[] = {
        {0x2f, 1},      {0x137d, 1},    {0x137f, 1},    {0x138f, 1},    {0x2468, 1},    {0x2478, 1},
        {0x4822, 7},    {0x4d44, 5},    {0x517b, 1},    {0x564c, 1},    {0x6969, 14},   {0x9660, 12},
        {0x9fa0, 1},    {0xadf5, 1},    {0xadff, 16},   {0xef51, 23},   {0xef53, 23},   {0x11954, 1},
        {0x12fd16d, 1}, {0x12ff7b4, 1}, {0x12ff7b5, 1}, {0x12ff7b6, 1}, {0x12ff7b7, 1}, {0xf995e849, 6},
    };
    // A linear search: 0xef53 gives 23 and 0x6969 gives 14, while a number not in the list falls
    // through to 2.
    for (const auto& [m, t] : kTypes)
        if (m == magic)
            return t;
    return 2;
}

CHrFSTable* CHrFSTable::m_this = nullptr;

KX_MIBVAR_T CHrFSTable::m_vars[] = {
    FS_COL(1, KX_ASN_INTEGER),
    FS_COL(2, KX_ASN_OCTETSTRING),
    FS_COL(3, KX_ASN_OCTETSTRING),
    FS_COL(4, KX_ASN_OBJID),
    FS_COL(5, KX_ASN_INTEGER),
    FS_COL(6, KX_ASN_INTEGER),
    FS_COL(7, KX_ASN_INTEGER),
    FS_COL(8, KX_ASN_OCTETSTRING),
    FS_COL(9, KX_ASN_OCTETSTRING),
};
// Has to stay below the array's definition, since the class declares m_vars without a size.
const int CHrFSTable::m_varCount = sizeof(m_vars) / sizeof(m_vars[0]);

#undef FS_COL

CHrFSTable::CHrFSTable(bool monitorRemote) : CUniqueTable("hrfstable", 1), m_monitorRemote(monitorRemote)
{
    m_this = this;
}

CHrFSTable::~CHrFSTable()
{
    Empty();
    if (m_handle > 0)
        KXMibModuleDeregister(m_handle);
    // Another instance may have set m_this since, and its pointer must survive this destructor.
    if (m_this == this)
        m_this = nullptr;
}

bool CHrFSTable::Init()
{
    // Filled before registering, so the rows are in place when the first request arrives.
    Rebuild();
    m_handle = Register(m_vars, m_varCount, "hrFSTable", "Host Resources File System Table");
    return m_handle > 0;
}

int CHrFSTable::Compare(const HRFSTABLE_ENTRY_T& a, const HRFSTABLE_ENTRY_T& b) const
{
    return Cmp(a.hrFSIndex, b.hrFSIndex);
}

void CHrFSTable::Update()
{
    if (Stale(m_lastRebuild, Uptime(), kPeriod))
        Rebuild();
}

void CHrFSTable::Rebuild()
{
    Empty();
    std::vector<MountEntry> mounts;
    if (!ReadMounts(&mounts)) {
        // A failed read also counts as a rebuild: the table stays empty for a period instead of
        // the read being retried on every request. Retain is not reached, so the saved indexes are
        // not pruned.
        m_lastRebuild = Uptime();
        return;
    }
    auto skipped = [this](const MountEntry& m) { return SkippedMount(m, m_monitorRemote); };
    std::set<std::string> listed;   // a mount whose statistics are late keeps its index
    // This pass takes no result and waits for none (null buffer, zero timeout). It puts the
    // question for all mounts before the clock starts, so that one slow file system need not hold
    // up the others.
    for (const MountEntry& m : mounts)
        if (!skipped(m))
            brenic::Statfs(m.dir.c_str(), nullptr, 0, uint64_t(-1));
    const uint32_t deadline = Uptime() + kStatfsBudget;
    for (const MountEntry& m : mounts) {
        if (skipped(m))
            continue;
        // The signed difference stays right when the uptime counter wraps. With 120 ticks left the
        // call may wait 1200 ms; once the deadline has passed the wait is 0, and only an answer
        // that is already there counts.
        const int32_t left = int32_t(deadline - Uptime());
        brenic::brenic_statfs_t st{};
        const bool answered = brenic::Statfs(m.dir.c_str(), &st, left > 0 ? left * 10 : 0, uint64_t(-1)) == 0;
        // Must come before the insert into listed: such a mount gets no row and its index is not
        // retained.
        if (answered && IsEmptyWithoutDevice(m, st.f_blocks))
            continue;
        listed.insert(m.dir);
        if (!answered)
            continue;
        auto row = std::make_unique<HRFSTABLE_ENTRY_T>();
        row->hrFSIndex = AllocateIndex(m.dir);
        // Index 0 means none could be allocated, so the mount goes without a row.
        if (row->hrFSIndex == 0)
            continue;
        row->hrFSMountPoint = m.dir;
        // Stays empty for a local file system.
        if (IsNetworkMagic(st.f_type))
            row->hrFSRemoteMountPoint = m.device;
        row->hrFSType = FsTypeOf(st.f_type);
        row->hrFSAccess = HasMountOption(m.options, "ro") ? 2 : 1;
        row->hrFSBootable = m.dir == "/" ? 1 : 2;
        Insert(std::move(row));
    }
    // Runs after the loop, when listed also holds the mounts that did not answer in time.
    Retain(listed);
    m_lastRebuild = Uptime();
}

int CHrFSTable::GetTableVar(KX_VARBIND_T* vb, int column, const HRFSTABLE_ENTRY_T& row) const
{
    switch (column) {
    case COL_INDEX: return PutInt(vb, row.hrFSIndex);
    case COL_MOUNTPOINT: return PutText(vb, row.hrFSMountPoint);
    case COL_REMOTE: return PutText(vb, row.hrFSRemoteMountPoint);
    case COL_TYPE: return PutOidArc(vb, kTypeBase, row.hrFSType);
    case COL_ACCESS: return PutInt(vb, row.hrFSAccess);
    case COL_BOOTABLE: return PutInt(vb, row.hrFSBootable);
    // looked up when asked: the storage table rebuilds on its own clock and
    // may list a new mount only after this table has
    case COL_STORAGEINDEX: return PutInt(vb, hrstorage ? hrstorage->FindIndex(row.hrFSMountPoint) : 0);
    case COL_FULLBACKUP:
    case COL_PARTIALBACKUP: return PutOctets(vb, kNoBackup, sizeof kNoBackup);
    }
    return 0;
}

int CHrFSTable::GetProc(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx)
{
    if (!m_this)
        return 0;
    // Update comes before the lookup because a rebuild empties the list and would invalidate a row
    // already found.
    m_this->Update();
    return QueryTable<HRFSTABLE_ENTRY_T>(*m_this, vb, ctx, FsKey,
        [](const HRFSTABLE_ENTRY_T& r, int c, KX_VARBIND_T* v) { return m_this->GetTableVar(v, c, r); });
}

int CHrFSTable::GetNextProc(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx)
{
    if (!m_this)
        return 0;
    m_this->Update();
    // Unlike GetProc, this also passes a function that reads a row's index, needed to name the row
    // that follows.
    return QueryNextTable<HRFSTABLE_ENTRY_T>(*m_this, vb, ctx, FsKey,
        [](const HRFSTABLE_ENTRY_T& r) { return r.hrFSIndex; },
        [](const HRFSTABLE_ENTRY_T& r, int c, KX_VARBIND_T* v) { return m_this->GetTableVar(v, c, r); });
}

}  // namespace tehostres
