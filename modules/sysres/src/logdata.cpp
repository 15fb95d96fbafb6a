// srLogData (.1.3.6.1.4.1.1977.9.4.3.1): the selected lines of every log
// row, indexed by row and line number. Written by update threads, read by
// requests; one mutex covers the map.
#include "logmon.h"

#include <pordel/mibgroup.h>

#include <climits>

namespace te_sysres {

// The static callbacks reach the table through this pointer. The constructor sets it and the
// destructor clears it; while it is null, both callbacks return 0.
CLogDataTab* CLogDataTab::m_this = nullptr;

// All columns share the same two callbacks and have no set callback; the column number travels in
// the last field, cast to a pointer.
#define LD_VAR(oid, type, access, col)                                                                           \
    {(char*)oid, type, access, 0, 0, 0, 0, CLogDataTab::FileGetProc, CLogDataTab::FileGetNextProc, nullptr, \
     (void*)(intptr_t)col}

// The column numbers here, the cases in Fill, the 1 to 4 range checks in GetProc and GetNextProc
// and the count 4 passed by Init must change together.
KX_MIBVAR_T CLogDataTab::m_vars[4] = {
    LD_VAR("4.3.1.1", KX_ASN_INTEGER, KX_ACCESS_NOT_ACCESSIBLE, 1),
    LD_VAR("4.3.1.2", KX_ASN_TIMETICKS, KX_ACCESS_READ_ONLY, 2),
    LD_VAR("4.3.1.3", KX_ASN_OCTETSTRING, KX_ACCESS_READ_ONLY, 3),
    LD_VAR("4.3.1.4", KX_ASN_INTEGER, KX_ACCESS_READ_ONLY, 4),
};

CLogDataTab::CLogDataTab()
{
    m_this = this;
}

CLogDataTab::~CLogDataTab()
{
    // Deregistering comes before the map is emptied and m_this is cleared. A handle of 0 or below
    // means there is no registration to undo.
    if (m_handle > 0)
        KXMibModuleDeregister(m_handle);
    m_handle = 0;
    std::lock_guard<std::mutex> g(m_mutex);
    m_map.clear();
    m_counts.clear();
    // A table constructed later may already have taken the pointer, and then it must stay.
    if (m_this == this)
        m_this = nullptr;
}

bool CLogDataTab::Init()
{
    m_handle = KXMibModuleRegister_cpp(".1.3.6.1.4.1.1977.9", m_vars, 4, nullptr, "srLogData",
                                       "System Resources Log Data Table");
    return m_handle > 0;
}

void CLogDataTab::AddRow(int32_t row, uint32_t line, const std::string& text, int32_t level, uint32_t window)
{
    CLogDataEntry e;
    e.time = KXGetSysUpTime();
    e.text = text.substr(0, kStoredText);
    e.level = level;
    const CLogDataIndex key{row, static_cast<int32_t>(line)};
    std::lock_guard<std::mutex> g(m_mutex);
    auto same = m_map.find(key);
    // A line number stored already is overwritten in place, so neither the count nor any other
    // line changes.
    if (same != m_map.end()) {
        same->second = std::move(e);
        return;
    }
    uint32_t& count = m_counts[row];
    // The test for count > 0 lets the first line of a row in even when window is 0, so such a row
    // holds one line.
    if (count >= window && count > 0) {
        // Keys sort by row, then line, so this finds the row's lowest line number, which is taken
        // as its oldest line.
        auto oldest = m_map.lower_bound(CLogDataIndex{row, INT32_MIN});
        if (oldest != m_map.end() && oldest->first.row == row)
            m_map.erase(oldest);
    } else {
        // Only an insert that displaced nothing raises the count, which keeps it equal to the
        // row's entries in m_map.
        ++count;
    }
    m_map.emplace(key, std::move(e));
}

void CLogDataTab::ReplaceLastRow(int32_t row, uint32_t line, const std::string& text)
{
    std::lock_guard<std::mutex> g(m_mutex);
    auto it = m_map.find(CLogDataIndex{row, static_cast<int32_t>(line)});
    // The window may have pushed the line out since it was stored; it is not put back then.
    if (it == m_map.end())
        return;
    it->second.text = text.substr(0, kStoredText);
    it->second.time = KXGetSysUpTime();
}

void CLogDataTab::RemoveCtrlRow(int32_t row)
{
    std::lock_guard<std::mutex> g(m_mutex);
    auto it = m_map.lower_bound(CLogDataIndex{row, INT32_MIN});
    while (it != m_map.end() && it->first.row == row)
        it = m_map.erase(it);
    // A count left behind would make the next AddRow for this row drop lines before its window is
    // full.
    m_counts.erase(row);
}

uint32_t CLogDataTab::NumberCtrlRow(int32_t row) const
{
    std::lock_guard<std::mutex> g(m_mutex);
    auto it = m_counts.find(row);
    return it == m_counts.end() ? 0 : it->second;
}

bool CLogDataTab::Exists(const CLogDataIndex& index) const
{
    std::lock_guard<std::mutex> g(m_mutex);
    return m_map.count(index) != 0;
}

// The entry is copied under the lock, so the caller can use it after an update has erased the
// original.
bool CLogDataTab::Entry(const CLogDataIndex& index, CLogDataEntry* out) const
{
    std::lock_guard<std::mutex> g(m_mutex);
    auto it = m_map.find(index);
    if (it == m_map.end())
        return false;
    *out = it->second;
    return true;
}

std::vector<CLogDataIndex> CLogDataTab::Keys() const
{
    std::lock_guard<std::mutex> g(m_mutex);
    std::vector<CLogDataIndex> keys;
    for (auto& e : m_map)
        keys.push_back(e.first);
    return keys;
}

// Both callers hold m_mutex, since e refers into m_map, and have checked that column is 1 to 4;
// the default case is therefore column 4.
void CLogDataTab::Fill(KX_VARBIND_T* vb, int column, const CLogDataIndex& index, const CLogDataEntry& e) const
{
    switch (column) {
    case 1:
        KXVarBindSetInt(vb, KX_ASN_INTEGER, index.line);
        break;
    case 2:
        KXVarBindSetUInt(vb, KX_ASN_TIMETICKS, e.time);
        break;
    case 3:
        KXVarBindSetOctets(vb, KX_ASN_OCTETSTRING, e.text.data(), static_cast<int>(e.text.size()));
        break;
    default:
        KXVarBindSetInt(vb, KX_ASN_INTEGER, e.level);
        break;
    }
}

// Returns 0 with vb untouched for an unknown column and 1 once vb is answered, also when the
// answer is that no such instance exists.
int CLogDataTab::GetProc(KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx) const
{
    const int column = CMibGroup::Column(ctx);
    if (column < 1 || column > 4)
        return 0;
    if (CMibGroup::HasInstance(vb, ctx, 2)) {
        const uint32_t n = ctx->regOid->len;
        // The casts run before the range check, so 4294967295 becomes -1 here, but such a key is
        // never looked up.
        const CLogDataIndex key{static_cast<int32_t>(vb->oid.ids[n]), static_cast<int32_t>(vb->oid.ids[n + 1])};
        // instances above Integer32 name no row
        if (vb->oid.ids[n] <= INT32_MAX && vb->oid.ids[n + 1] <= INT32_MAX) {
            std::lock_guard<std::mutex> g(m_mutex);
            auto it = m_map.find(key);
            if (it != m_map.end()) {
                Fill(vb, column, it->first, it->second);
                return 1;
            }
        }
    }
    KXVarBindSetType(vb, KX_ASN_NOSUCHINSTANCE);
    return 1;
}

// Finds the first key after the asked name, then writes that key's full name and value into vb.
// The lock is held to the end because the iterator is used until Fill returns.
int CLogDataTab::GetNextProc(KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx) const
{
    const int column = CMibGroup::Column(ctx);
    if (column < 1 || column > 4)
        return 0;
    const KX_OBJID_T& reg = *ctx->regOid;
    // Any name not strictly below this column's OID starts at the first stored line.
    const bool inside = !ctx->before && vb->oid.len > reg.len && KXObjidCompareN(&reg, &vb->oid, int(reg.len)) == 0;
    std::lock_guard<std::mutex> g(m_mutex);
    auto it = m_map.begin();
    if (inside) {
        // The first stored line after the asked instance, whether or not
        // that instance is stored; sub-identifiers compare unsigned.
        const uint64_t row = vb->oid.ids[reg.len];
        const bool hasLine = vb->oid.len > reg.len + 1;
        const uint64_t line = hasLine ? vb->oid.ids[reg.len + 1] : 0;
        if (row > INT32_MAX) {
            it = m_map.end();
        } else if (!hasLine) {
            // "col.row" lies before every line of that row
            it = m_map.lower_bound(CLogDataIndex{static_cast<int32_t>(row), INT32_MIN});
        } else if (line > INT32_MAX) {
            it = row == INT32_MAX ? m_map.end()
                                  : m_map.lower_bound(CLogDataIndex{static_cast<int32_t>(row) + 1, INT32_MIN});
        } else {
            // "col.row.line.more" also lies after "col.row.line"
            it = m_map.upper_bound(CLogDataIndex{static_cast<int32_t>(row), static_cast<int32_t>(line)});
        }
    }
    if (it == m_map.end() || reg.len + 2 > KX_MAX_OID_LEN) {
        KXVarBindSetType(vb, KX_ASN_ENDOFMIBVIEW);
        return 1;
    }
    KXObjidCopy(&vb->oid, &reg);
    const uint32_t ids[2] = {static_cast<uint32_t>(it->first.row), static_cast<uint32_t>(it->first.line)};
    KXObjidAppend(&vb->oid, ids, 2);
    Fill(vb, column, it->first, it->second);
    return 1;
}

int CLogDataTab::FileGetProc(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx)
{
    return m_this ? m_this->GetProc(vb, ctx) : 0;
}

int CLogDataTab::FileGetNextProc(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx)
{
    return m_this ? m_this->GetNextProc(vb, ctx) : 0;
}

} // namespace te_sysres
