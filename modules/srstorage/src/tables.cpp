// The three tables, each rebuilt or updated on access at most every 5 s
// from the Host Resources columns.
#include "srstorage.h"

#include <brenic/syscall.h>

#include <algorithm>
#include <climits>
#include <cstring>

namespace srstorage {

namespace {

constexpr int kRefresh = -500;
constexpr uint32_t kStatfsWait = 500;   // hundredths of a second for all statistics

const var_t kStorageVars[] = {
    {1, KX_ASN_INTEGER, KX_ACCESS_READ_ONLY, 0, 0},
    {2, KX_ASN_INTEGER, KX_ACCESS_READ_ONLY, 0, 0},
    {0, 0, 0, 0, 0},
};
// Columns 1 and 2 are the storage type and storage index that key a row. They are not accessible,
// so CLogicalRow::Get only has to answer column 3.
const var_t kLogicalVars[] = {
    {1, KX_ASN_INTEGER, KX_ACCESS_NOT_ACCESSIBLE, 0, 0},
    {2, KX_ASN_INTEGER, KX_ACCESS_NOT_ACCESSIBLE, 0, 0},
    {3, KX_ASN_INTEGER, KX_ACCESS_READ_ONLY, 0, 0},
    {0, 0, 0, 0, 0},
};
const var_t kFsVars[] = {
    {1, KX_ASN_INTEGER, KX_ACCESS_READ_ONLY, 0, 0},
    {2, KX_ASN_INTEGER, KX_ACCESS_READ_ONLY, 0, 0},
    {3, KX_ASN_INTEGER, KX_ACCESS_READ_ONLY, 0, 0},
    {4, KX_ASN_INTEGER, KX_ACCESS_READ_ONLY, 0, 0},
    {0, 0, 0, 0, 0},
};

const char kUnits[] = ".1.3.6.1.2.1.25.2.3.1.4";
const char kSize[] = ".1.3.6.1.2.1.25.2.3.1.5";
const char kUsed[] = ".1.3.6.1.2.1.25.2.3.1.6";
const char kType[] = ".1.3.6.1.2.1.25.2.3.1.2";
const char kMountPoint[] = ".1.3.6.1.2.1.25.3.8.1.2";

// Saturates instead of wrapping, so a figure too large for an INTEGER column shows as INT32_MAX
// and not as a negative number.
int32_t Clamp(int64_t v)
{
    return v > INT32_MAX ? INT32_MAX : (v < INT32_MIN ? INT32_MIN : int32_t(v));
}

} // namespace

int32_t UsedMegabytes(int32_t units, uint32_t used)
{
    // 1,000,000 units of 4096 bytes make 4,096,000,000, already too much for int32_t; the shift
    // then gives 3906 and drops the fraction.
    return Clamp((int64_t(units) * int64_t(used)) >> 20);
}

int32_t UsedPercent(uint32_t used, uint32_t size)
{
    if (size == 0)
        return -1;
    // Adding size - 1 rounds up: 1 of 1000 gives 1099 / 1000 = 1, while 0 used stays 0. A used
    // count above the size is capped at 100.
    uint64_t p = (uint64_t(used) * 100 + size - 1) / size;
    return p > 100 ? 100 : int32_t(p);
}

uint32_t StorageTypeKey(const KX_OBJID_T& type)
{
    static const uint32_t kTypes[] = {1, 3, 6, 1, 2, 1, 25, 2, 1};
    // The comparison covers the nine leading arcs and the tenth is the key, so
    // .1.3.6.1.2.1.25.2.1.4 yields 4. The exact length keeps shorter and deeper identifiers out.
    if (type.len == 10 && memcmp(type.ids, kTypes, sizeof kTypes) == 0)
        return type.ids[9];
    return 100;
}

void WalkColumn(const char* column, const std::function<void(uint32_t, const KX_VARBIND_T&)>& f)
{
    KX_OBJID_T root;
    KXObjidInit(&root);
    if (!KXObjidSetStr(&root, column))
        return;
    KX_VARBIND_T vb;
    KXVarBindInit(&vb);
    // The binding is both question and answer: each GETNEXT continues from the identifier the
    // previous one left here.
    KXObjidCopy(&vb.oid, &root);
    // every answer lies after the last, so the walk ends; the cap is a guard
    for (int n = 0; n < 1000000 && KXMibGetNext(&vb); ++n) {
        // GETNEXT runs on into the next column, which ends the walk. The length test also
        // guarantees that ids[root.len], read below, exists.
        if (vb.oid.len <= root.len || !KXObjidIsPrefix(&root, &vb.oid))
            break;
        f(vb.oid.ids[root.len], vb);
    }
    KXVarBindFree(&vb);
}

// ---- storage table ---------------------------------------------------------------------------

void CStorageRow::Get(int column, KX_ASNVALUE_T* v) const
{
    v->v.i = column == 1 ? m_megabytes : m_percent;
}

void CStorageRow::Update(uint32_t used)
{
    m_megabytes = UsedMegabytes(m_units, used);
    m_percent = UsedPercent(used, m_size);
}

CStorageTable::CStorageTable() : IMelisTable(kStorageVars, 1, kRefresh, false, true, 0, 0) {}

void CStorageTable::Refresh()
{
    // Rows are rebuilt from nothing. Only the units walk creates them, as the units are fixed at
    // construction; the later walks skip an index that has no row.
    ClearTable();
    WalkColumn(kUnits, [this](uint32_t index, const KX_VARBIND_T& vb) {
        auto* row = new CStorageRow(vb.value.v.i);
        if (!AddRow(row, index))
            delete row;
    });
    // Sizes must be in place before the used walk, because Update computes the percentage from
    // m_size, and a size still 0 would give -1.
    WalkColumn(kSize, [this](uint32_t index, const KX_VARBIND_T& vb) {
        if (auto* row = static_cast<CStorageRow*>(FindRow(index)))
            row->SetSize(vb.value.v.u);
    });
    WalkColumn(kUsed, [this](uint32_t index, const KX_VARBIND_T& vb) {
        if (auto* row = static_cast<CStorageRow*>(FindRow(index)))
            row->Update(vb.value.v.u);
    });
}

// ---- logical table ---------------------------------------------------------------------------

void CLogicalRow::Get(int column, KX_ASNVALUE_T* v) const
{
    if (column == 3)
        v->v.i = m_percent;
}

// Returns 0 for a row stamped in the current refresh and 2 for a stale one; CLogicalTable::Refresh
// tests for the 2 itself before it calls Filter.
int CLogicalRow::OnFilter(void* arg) const
{
    return m_touched == *static_cast<uint32_t*>(arg) ? 0 : 2;
}

uint32_t CLogicalRow::Type() const
{
    uint32_t* ids = GetVIndex();
    return ids ? ids[0] : 0;
}

CLogicalTable::CLogicalTable() : IMelisTable(kLogicalVars, 2, kRefresh, false, true, 0, 0) {}

void CLogicalTable::ForgetRow(uint32_t type, uint32_t storageIndex)
{
    auto it = m_byIndex.find(storageIndex);
    if (it != m_byIndex.end() && it->second->Type() == type)
        m_byIndex.erase(it);
}

void CLogicalTable::Refresh()
{
    // This time stamps each row seen in the type walk; a row with another stamp counts as gone.
    uint32_t t = KXGetSysUpTime();
    WalkColumn(kType, [&](uint32_t index, const KX_VARBIND_T& vb) {
        if (vb.value.type != KX_ASN_OBJID)
            return;
        const uint32_t type = StorageTypeKey(vb.value.v.oid);
        // The type is part of the key, so a storage entry that changes type gets a new row, and
        // m_byIndex moves on to it while the old row goes untouched.
        auto* row = static_cast<CLogicalRow*>(FindRow(type, index));
        if (!row) {
            row = new CLogicalRow();
            if (!AddRow(row, type, index)) {
                delete row;
                return;
            }
            m_byIndex[index] = row;
        }
        // A kept row falls back to 0 percent until the used walk supplies a figure, so an old
        // percentage does not linger.
        row->ClearRow();
        row->Touch(t);
    });
    // The size and used columns carry only the storage index, so m_byIndex leads to the row
    // without its type. Sizes again come first, for SetUsed.
    WalkColumn(kSize, [&](uint32_t index, const KX_VARBIND_T& vb) {
        auto it = m_byIndex.find(index);
        if (it != m_byIndex.end())
            it->second->SetSize(vb.value.v.u);
    });
    WalkColumn(kUsed, [&](uint32_t index, const KX_VARBIND_T& vb) {
        auto it = m_byIndex.find(index);
        if (it != m_byIndex.end())
            it->second->SetUsed(vb.value.v.u);
    });
    // rows not touched above went with their storage; a row takes its map
    // entry with it while the entry is still its own
    std::vector<std::pair<uint32_t, uint32_t>> gone;
    for (auto it = begin(); it != end(); ++it) {
        auto* row = static_cast<CLogicalRow*>(*it);
        if (row->OnFilter(&t) == 2) {
            uint32_t* ids = row->GetVIndex();
            gone.emplace_back(ids[0], ids[1]);
        }
    }
    // If storage 3 went from type 4 to type 2, row (4, 3) is stale but m_byIndex[3] already points
    // at (2, 3), so that entry stays.
    for (auto& [type, index] : gone) {
        auto m = m_byIndex.find(index);
        if (m != m_byIndex.end() && m->second == FindRow(type, index))
            m_byIndex.erase(m);
    }
    // Comes last because m_byIndex holds bare pointers: entries of stale rows must be out of the
    // map before the rows are filtered.
    Filter(&t, 0);
}

// ---- file-system table ------------------------------------------------------------------------

void CFsRow::Get(int column, KX_ASNVALUE_T* v) const
{
    const int64_t total = m_total;
    const int64_t used = m_used;
    switch (column) {
    case 1: v->v.i = Clamp(total); break;
    case 2: v->v.i = m_used; break;
    case 3: v->v.i = Clamp(total - used); break;
    // Rounds down, unlike UsedPercent: 199 of 1000 inodes gives 19. An empty total gives 0 without
    // dividing.
    case 4: v->v.i = total > 0 && used > 0 ? Clamp(int64_t(uint64_t(used) * 100 / uint64_t(total))) : 0; break;
    }
}

int CFsRow::OnFilter(void* arg) const
{
    return m_touched == *static_cast<uint32_t*>(arg) ? 0 : 2;
}

void CFsRow::BeginUpdate()
{
    // Zeros stand until EndUpdate succeeds, so a file system that fails or does not answer in time
    // reports 0 in all columns.
    m_total = 0;
    m_used = 0;
    brenic::Statfs(m_path.c_str(), nullptr, 0, UINT64_MAX);   // only starts the job
}

void CFsRow::EndUpdate(int waitMs)
{
    brenic::brenic_statfs_t st{};
    if (brenic::Statfs(m_path.c_str(), &st, waitMs, UINT64_MAX) != 0 || st.f_blocks == 0 || st.f_files == 0)
        return;
    m_total = uint32_t(std::min<uint64_t>(st.f_files, UINT32_MAX));
    // The inner minimum keeps the unsigned subtraction from wrapping when more inodes are reported
    // free than exist; used is then 0.
    m_used = Clamp(int64_t(std::min<uint64_t>(st.f_files - std::min(st.f_ffree, st.f_files), INT32_MAX)));
}

CFsTable::CFsTable() : IMelisTable(kFsVars, 1, kRefresh, false, true, 0, 0) {}

void CFsTable::Refresh()
{
    uint32_t t = KXGetSysUpTime();
    WalkColumn(kMountPoint, [&](uint32_t index, const KX_VARBIND_T& vb) {
        if (vb.value.type != KX_ASN_OCTETSTRING)
            return;
        auto* row = static_cast<CFsRow*>(FindRow(index));
        if (!row) {
            std::string path(reinterpret_cast<const char*>(vb.value.v.os.data), vb.value.v.os.len);
            // Built from data and length, as an octet string need not end in a null byte.
            row = new CFsRow(path);
            if (!AddRow(row, index)) {
                delete row;
                return;
            }
        }
        // Each job is started here, before the loop below waits for the first result, so one slow
        // file system does not delay the start of the others.
        row->BeginUpdate();
        row->Touch(t);
    });
    // Filtering before the wait spends none of the time budget on file systems that are gone.
    Filter(&t, 0);
    // all statistics together wait at most 5 s
    const uint32_t t2 = KXGetSysUpTime();
    for (auto it = begin(); it != end(); ++it) {
        uint32_t now = KXGetSysUpTime();
        // Unsigned subtraction stays right even when the uptime counter wraps between the two
        // readings.
        uint32_t elapsed = now - t2;
        // Each row gets what the earlier ones left, turned from hundredths into milliseconds:
        // after 120 ticks, 380 remain, so 3800 ms. Once the budget is spent the wait is 0.
        int wait = elapsed < kStatfsWait ? int(kStatfsWait - elapsed) * 10 : 0;
        static_cast<CFsRow*>(*it)->EndUpdate(wait);
    }
}

} // namespace srstorage
