/*
 * Keeps a table's rows in a map ordered by their index and answers SNMP GET, GETNEXT and SET over
 * it. A SET arrives in phases: reserve may create a row, commit may take one out of the map into
 * the destroyed list, and undo reverses either. The request ids stored with created and destroyed
 * rows tie these phases together. Destroyed rows are deleted later, by a timer, by a SET of
 * another request or when the table is cleared. The three request callbacks and the flush timer
 * take the group lock; the other methods here do not take it themselves.
 */
#include <melis/table.h>

#include "internal.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <vector>

namespace melis {

// ---- keys ------------------------------------------------------------------------

bool IMelisTable::CKey::Skipped(const CKey& other, int i) const
{
    // A position counts as equal if either key is a wildcard key and holds its wildcard value
    // there. With wildcard value 0, pattern {5,0} against {5,7} skips position 1.
    return (m_wildcard && m_ids[i] == m_wildcardValue) ||
           (other.m_wildcard && other.m_ids[i] == other.m_wildcardValue);
}

// Lexicographic order in which a prefix sorts before its extensions: {5} < {5,0} < {5,7} < {6}.
// The prefix searches below rely on this. Keys used to search the map must not be wildcard keys:
// {5,0} would then equal both {5,7} and {5,8}, which differ from each other, and that is no valid
// ordering.
bool IMelisTable::CKey::operator<(const CKey& other) const
{
    const int n = std::min(m_len, other.m_len);
    for (int i = 0; i < n; ++i) {
        if (Skipped(other, i) || m_ids[i] == other.m_ids[i])
            continue;
        return m_ids[i] < other.m_ids[i];
    }
    return m_len < other.m_len;
}

// Lengths must agree, so a wildcard stands for exactly one sub-identifier and not for a tail of
// any length.
bool IMelisTable::CKey::Matches(const CKey& other) const
{
    if (m_len != other.m_len)
        return false;
    for (int i = 0; i < m_len; ++i)
        if (!Skipped(other, i) && m_ids[i] != other.m_ids[i])
            return false;
    return true;
}

// ---- tables -------------------------------------------------------------------------

IMelisTable::IMelisTable(const var_t* vars, int indexLen, int refresh, bool locking, bool wildcard,
                         uint32_t wildcardValue, int storageColumn)
    : IMelisGroup(vars, refresh, locking), m_indexLen(indexLen), m_storageColumn(storageColumn),
      m_wildcard(wildcard), m_wildcardValue(wildcardValue)
{
}

IMelisTable::~IMelisTable()
{
    // Rows go first, then the timer: the timer's callback gets this table as its argument and must
    // not outlive it.
    ClearTable();
    if (m_flushTimer != 0)
        KXTimerRemove(m_flushTimer);
}

// Empties the table like the destructor does, but as a separate call it can run while the derived
// object is still whole and usable from the rows' OnRemoval.
void IMelisTable::Predestruct()
{
    ClearTable();
}

bool IMelisTable::ValidIndex(const uint32_t*, int count) const
{
    // An index length of 1 or more is fixed; anything lower means variable length, where only an
    // empty index is refused.
    return m_indexLen >= 1 ? count == m_indexLen : count >= 1;
}

// The default makes no rows, so a SET that would need a new one ends in resourceUnavailable.
IMelisRow* IMelisTable::CreateRow()
{
    return nullptr;
}

// The storage column is answered from the row base and needs no refresh. Other columns refresh the
// row first, then ask it.
void IMelisTable::Get(IMelisRow* row, int column, KX_ASNVALUE_T* value) const
{
    if (IsStorageColumn(column)) {
        if (value->type == KX_ASN_INTEGER)
            value->v.i = row->GetStorageType();
        return;
    }
    row->MaybeRefresh();
    row->Get(column, value);
}

int IMelisTable::Reserve(IMelisRow* row, int column, const KX_ASNVALUE_T* value)
{
    // Nothing is checked here for the storage column; its type and value are judged in Consistent.
    if (IsStorageColumn(column))
        return KX_ERR_NOERROR;
    return row->Reserve(column, value);
}

bool IMelisTable::Consistent(IMelisRow* row, int column, const KX_ASNVALUE_T* value) const
{
    if (IsStorageColumn(column))
        return value->type == KX_ASN_INTEGER && row->CheckStorageType(value->v.i);
    return row->Consistent(column, value);
}

bool IMelisTable::Commit(IMelisRow* row, int column, const KX_ASNVALUE_T* value)
{
    if (IsStorageColumn(column))
        return value->type == KX_ASN_INTEGER && row->CommitStorageType(value->v.i);
    return row->Commit(column, value);
}

bool IMelisTable::Undo(IMelisRow* row, int column, const KX_ASNVALUE_T* old)
{
    // The StorageType lives in the row base, which the module's Undo does
    // not know: restore it here.
    if (IsStorageColumn(column))
        return old->type != KX_ASN_INTEGER || row->CommitStorageType(old->v.i);
    return row->Undo(column, old);
}

// On success the table owns the row and deletes it on removal. On failure the caller still owns
// it, as SetCallback shows by deleting it. A row that already belongs to a table is refused.
bool IMelisTable::AddRow(IMelisRow* row, const uint32_t* ids, int count)
{
    if (!row || !ids || count <= 0 || row->m_table != nullptr)
        return false;
    if (m_indexLen >= 1 && count != m_indexLen)
        return false;
    row->SetIndexLen(count);
    // The row has to accept this length and offer room for it before the ids are copied in.
    if (row->GetIndexLen() != count || row->GetVIndex() == nullptr)
        return false;
    // The key is built from the row's own copy of the index, so it does not depend on the caller's
    // array.
    std::memcpy(row->GetVIndex(), ids, sizeof(uint32_t) * static_cast<size_t>(count));
    // A duplicate index leaves the existing row in place and fails.
    if (!m_rows.emplace(CKey(row->GetVIndex(), count), row).second)
        return false;
    // Set before OnAdd, so the hook already sees the row attached to its table.
    row->m_table = this;
    row->OnAdd();
    return true;
}

// The map is ordered exactly; a wildcard lookup tries the exact index and
// then scans the rows that share the sub-identifiers before the first
// wildcard position.
IMelisTable::rowmap_t::iterator IMelisTable::FindWild(const uint32_t* ids, int count)
{
    if (!ids || count <= 0)
        return m_rows.end();
    auto it = m_rows.find(CKey(ids, count));
    if (it != m_rows.end() || !m_wildcard)
        return it;
    // With wildcard value 0 and ids {5,0}, fixed is 1: the scan starts at lower_bound({5}) and can
    // return {5,7}. If ids hold no wildcard, the exact miss above is final.
    const int fixed = static_cast<int>(std::find(ids, ids + count, m_wildcardValue) - ids);
    if (fixed == count)
        return m_rows.end();
    const CKey pattern(ids, count, true, m_wildcardValue);
    for (it = fixed > 0 ? m_rows.lower_bound(CKey(ids, fixed)) : m_rows.begin(); it != m_rows.end(); ++it) {
        const CKey& k = it->first;
        // Rows sharing a prefix are adjacent, so the first one without it ends the scan. The
        // length test comes first to keep std::equal within the key.
        if (fixed > 0 && (k.Len() < fixed || !std::equal(ids, ids + fixed, k.Ids())))
            break;
        if (pattern.Matches(k))
            return it;
    }
    return m_rows.end();
}

IMelisTable::rowmap_t::const_iterator IMelisTable::FindWild(const uint32_t* ids, int count) const
{
    return const_cast<IMelisTable*>(this)->FindWild(ids, count);
}

IMelisRow* IMelisTable::FindRow(const uint32_t* ids, int count) const
{
    auto it = FindWild(ids, count);
    return it == m_rows.end() ? nullptr : it->second;
}

// With prefix set, ids may be shorter than a row's index: {5} finds the first row under 5, such as
// {5,7}. Null or empty ids give the first row of the table.
IMelisTable::iterator IMelisTable::FindRowIt(const uint32_t* ids, int count, bool prefix)
{
    if (!prefix)
        return iterator(FindWild(ids, count));
    if (!ids || count <= 0)
        return begin();
    const int fixed = m_wildcard ? static_cast<int>(std::find(ids, ids + count, m_wildcardValue) - ids)
                                 : count;
    for (auto it = fixed > 0 ? m_rows.lower_bound(CKey(ids, fixed)) : m_rows.begin(); it != m_rows.end();
         ++it) {
        const CKey& k = it->first;
        if (fixed > 0 && (k.Len() < fixed || !std::equal(ids, ids + fixed, k.Ids())))
            break;
        // The row's key is cut to count ids because Matches demands equal lengths.
        if (k.Len() >= count && CKey(ids, count, m_wildcard, m_wildcardValue).Matches(CKey(k.Ids(), count)))
            return iterator(it);
    }
    return end();
}

bool IMelisTable::CreatedByRequest(const IMelisRow* row) const
{
    const KX_QUERY_CONTEXT_T* ctx = GetQueryContext();
    // m_created describes only the request in m_createdRequest, so a different current request
    // gets false even if the row is still listed.
    return ctx && ctx->requestId == m_createdRequest && m_created.count(row) != 0;
}

void IMelisTable::RemoveAt(rowmap_t::iterator it)
{
    IMelisRow* row = it->second;
    row->OnRemoval();
    // OnRemoval is the module's: it may have changed the table, so the
    // row's entry is looked up again.
    it = m_rows.find(CKey(row->GetVIndex(), row->GetIndexLen()));
    // Erases only an entry that still holds this row; the hook may have put another one at the
    // same index.
    if (it != m_rows.end() && it->second == row)
        m_rows.erase(it);
    // The bare pointer has to leave m_created before the delete, or a new row at the same address
    // would pass for one created by the request.
    m_created.erase(row);
    row->m_table = nullptr;
    delete row;
}

bool IMelisTable::RemoveThisRow(IMelisRow* row)
{
    if (!row || row->m_table != this)
        return false;
    auto it = m_rows.find(CKey(row->GetVIndex(), row->GetIndexLen()));
    // A buried row still has m_table set but is no longer in the map. It is refused here and left
    // to FlushDestroyed.
    if (it == m_rows.end() || it->second != row)
        return false;
    RemoveAt(it);
    return true;
}

bool IMelisTable::RemoveRow(const uint32_t* ids, int count)
{
    // The wildcard rule applies, and only the first matching row is removed.
    auto it = FindWild(ids, count);
    if (it == m_rows.end())
        return false;
    RemoveAt(it);
    return true;
}

bool IMelisTable::RemoveRowWithPrefix(uint32_t first)
{
    // Removes at most one row, the lowest under first. Reading Ids()[0] is valid because AddRow
    // refuses empty indexes.
    auto it = m_rows.lower_bound(CKey(&first, 1));
    if (it == m_rows.end() || it->first.Ids()[0] != first)
        return false;
    RemoveAt(it);
    return true;
}

void IMelisTable::ClearTable()
{
    // Zero keeps nothing back, so buried rows of every request are deleted too.
    FlushDestroyed(0);
    while (!m_rows.empty()) {
        // Fetched anew each round, since OnRemoval may have changed the map.
        auto it = m_rows.begin();
        it->second->AddFlags(IMelisRow::FLAG_CLEARING);
        RemoveAt(it);
    }
}

// Visits the rows whose index starts with first, or all rows if first is 0 or the wildcard value.
// OnFilter asks for removal by returning 2; it must not remove its own row, because the iterator
// is used again afterwards.
void IMelisTable::Filter(void* arg, uint32_t first)
{
    const bool all = first == 0 || (m_wildcard && first == m_wildcardValue);
    auto it = all ? m_rows.begin() : m_rows.lower_bound(CKey(&first, 1));
    while (it != m_rows.end()) {
        if (!all && it->first.Ids()[0] != first)
            break;
        if (it->second->OnFilter(arg) != 2) {
            ++it;
            continue;
        }
        // The key is copied because RemoveAt destroys the entry. The walk then resumes at the
        // first row after that index, which holds even if OnRemoval changed other rows.
        const std::vector<uint32_t> key(it->first.Ids(), it->first.Ids() + it->first.Len());
        RemoveAt(it);
        it = m_rows.upper_bound(CKey(key.data(), static_cast<int>(key.size())));
    }
}

// The same walk as Filter over the whole table, with the row method chosen by the caller.
void IMelisTable::FilterRows(filterfn_t fn, void* arg)
{
    auto it = m_rows.begin();
    while (it != m_rows.end()) {
        if ((it->second->*fn)(arg) != FILTER_REMOVE) {
            ++it;
            continue;
        }
        const std::vector<uint32_t> key(it->first.Ids(), it->first.Ids() + it->first.Len());
        RemoveAt(it);
        it = m_rows.upper_bound(CKey(key.data(), static_cast<int>(key.size())));
    }
}

// Inserts row at the first index below the prefix ids and moves each row there one index further;
// the last one falls out and is returned to the caller, who then owns it. With {5,1}=A and
// {5,2}=B, shifting R in under {5} gives {5,1}=R and {5,2}=A and returns B. The set of indexes
// stays the same. If no row lies below the prefix, row itself comes back.
IMelisRow* IMelisTable::ShiftDown(const uint32_t* ids, int count, IMelisRow* row)
{
    if (!row)
        return nullptr;
    if (!ids || count < 0)
        count = 0;
    auto hasPrefix = [&](rowmap_t::iterator it) {
        return it->first.Len() >= count && std::equal(ids, ids + count, it->first.Ids());
    };
    // An empty prefix sorts before every row, so count 0 shifts the whole table.
    auto it = m_rows.upper_bound(CKey(ids, count));
    IMelisRow* carried = row;
    while (it != m_rows.end() && hasPrefix(it)) {
        IMelisRow* displaced = it->second;
        const int n = it->first.Len();
        carried->SetIndexLen(n);
        if (carried->GetIndexLen() != n || carried->GetVIndex() == nullptr)
            break;
        std::memcpy(carried->GetVIndex(), it->first.Ids(), sizeof(uint32_t) * static_cast<size_t>(n));
        // The increment happens before the extraction, so the iterator stays valid and points at
        // the place to reinsert.
        auto node = m_rows.extract(it++);
        // The key has the same numbers as before, so the order holds. It is taken from the carried
        // row because the displaced row's index is overwritten in the next round.
        node.key() = CKey(carried->GetVIndex(), n);
        node.mapped() = carried;
        m_rows.insert(it, std::move(node));
        carried->m_table = this;
        carried = displaced;
    }
    // Only a row that was in the table gets OnRemoval; a row that never got in does not.
    if (carried != row) {
        carried->OnRemoval();
        m_created.erase(carried);
    }
    carried->m_table = nullptr;
    carried->ClearIndex();
    return carried;
}

// ---- rows destroyed by a request ---------------------------------------------------------

void IMelisTable::Bury(IMelisRow* row, uint64_t request)
{
    auto it = m_rows.find(CKey(row->GetVIndex(), row->GetIndexLen()));
    if (it == m_rows.end() || it->second != row)
        return;
    // The row leaves the map, so lookups miss it, but the object and its m_table stay intact for a
    // possible undo. OnRemoval waits until FlushDestroyed.
    m_rows.erase(it);
    m_destroyed.emplace_back(request, row);
    // Deleted once the request is over: the core runs a whole request
    // before any timer.
    if (m_flushTimer == 0)
        m_flushTimer = KXTimerAddDebug(FlushTimer, 1, this, "COMPONENT", "melistable", __LINE__);
}

IMelisRow* IMelisTable::Resurrect(const uint32_t* ids, int count, uint64_t request)
{
    const CKey key(ids, count);
    for (auto it = m_destroyed.begin(); it != m_destroyed.end(); ++it) {
        IMelisRow* row = it->second;
        const CKey k(row->GetVIndex(), row->GetIndexLen());
        // Neither key being less means they are equal. Rows buried by another request cannot come
        // back.
        if (it->first != request || k < key || key < k)
            continue;
        // If the index has been taken meanwhile, the row stays in the destroyed list and the undo
        // finds nothing.
        if (!m_rows.emplace(k, row).second)
            return nullptr;
        m_destroyed.erase(it);
        return row;
    }
    return nullptr;
}

bool IMelisTable::Buried(const uint32_t* ids, int count, uint64_t request) const
{
    const CKey key(ids, count);
    for (const auto& [req, row] : m_destroyed) {
        const CKey k(row->GetVIndex(), row->GetIndexLen());
        if (req == request && !(k < key) && !(key < k))
            return true;
    }
    return false;
}

// Deletes buried rows, except those of request keep; 0 keeps none.
void IMelisTable::FlushDestroyed(uint64_t keep)
{
    // The rows are collected first and their hooks run afterwards, so a hook that changes the
    // table cannot disturb the loop over m_destroyed.
    std::vector<IMelisRow*> gone;
    for (auto it = m_destroyed.begin(); it != m_destroyed.end();) {
        if (keep != 0 && it->first == keep) {
            ++it;
            continue;
        }
        gone.push_back(it->second);
        it = m_destroyed.erase(it);
    }
    for (IMelisRow* row : gone) {
        row->OnRemoval();
        m_created.erase(row);
        row->m_table = nullptr;
        delete row;
    }
}

int IMelisTable::FlushTimer(uint32_t, uint32_t, void* user)
{
    IMelisTable* table = static_cast<IMelisTable*>(user);
    GroupLock lock(*table);
    // Cleared before the flush: Bury starts a timer only when this is 0, so a row buried from now
    // on gets its own.
    table->m_flushTimer = 0;
    table->FlushDestroyed(0);
    return -1;
}

// ---- request callbacks ------------------------------------------------------------------

int IMelisTable::GetCallback(KX_VARBIND_T* vb)
{
    GroupLock lock(*this);
    MaybeRefresh();
    const int off = GetIndexOffset();
    const int n = static_cast<int>(vb->oid.len) - off;
    rowmap_t::iterator it = m_rows.end();
    // The column sits just before the index, at ids[off - 1], hence off >= 1. The lookup is exact,
    // without wildcards.
    if (off >= 1 && n > 0)
        it = m_rows.find(CKey(&vb->oid.ids[off], n));
    if (it == m_rows.end() || (it->second->GetFlags() & IMelisRow::FLAG_HIDDEN)) {
        KXVarBindSetType(vb, KX_ASN_NOSUCHINSTANCE);
        return 1;
    }
    const int type = detail::RecordType(GetQueryContext(), vb);
    KXVarBindSetType(vb, type);
    Get(it->second, static_cast<int>(vb->oid.ids[off - 1]), &vb->value);
    KXVarBindSetType(vb, type);
    detail::HidePassword(GetQueryContext(), vb);
    return 1;
}

int IMelisTable::GetNextCallback(KX_VARBIND_T* vb)
{
    GroupLock lock(*this);
    MaybeRefresh();
    const KX_QUERY_CONTEXT_T* ctx = GetQueryContext();
    // The answer's identifier is built from regOid, so nothing can be returned without one.
    if (!ctx || !ctx->regOid || ctx->regOid->len == 0) {
        KXVarBindSetType(vb, KX_ASN_ENDOFMIBVIEW);
        return 1;
    }
    const int off = GetIndexOffset();
    const int n = static_cast<int>(vb->oid.len) - off;
    // Finds the first row strictly after the requested index. With rows {5,7} and {6,1}, asking
    // from {5} gives {5,7}, and asking from {5,7} gives {6,1}.
    auto it = ctx->before || n <= 0 ? m_rows.begin() : m_rows.upper_bound(CKey(&vb->oid.ids[off], n));
    for (; it != m_rows.end(); ++it) {
        if (it->second->GetFlags() & IMelisRow::FLAG_HIDDEN)
            continue;
        // An index too long for an identifier cannot be answered.
        if (ctx->regOid->len + static_cast<uint32_t>(it->first.Len()) <= KX_MAX_OID_LEN)
            break;
    }
    if (it == m_rows.end()) {
        KXVarBindSetType(vb, KX_ASN_ENDOFMIBVIEW);
        return 1;
    }
    // The answer is the registered identifier, whose last number is the column, followed by the
    // row's index: a registration ending in .8 and row {5,7} give .8.5.7.
    KXObjidCopy(&vb->oid, ctx->regOid);
    KXObjidAppend(&vb->oid, it->first.Ids(), it->first.Len());
    const int type = detail::RecordType(ctx, vb);
    KXVarBindSetType(vb, type);
    Get(it->second, static_cast<int>(ctx->regOid->ids[ctx->regOid->len - 1]), &vb->value);
    KXVarBindSetType(vb, type);
    detail::HidePassword(ctx, vb);
    return 1;
}

// Runs once per binding and phase, and returns the outcome in err->status.
int IMelisTable::SetCallback(KX_VARBIND_T* vb, KX_SNMPERROR_T* err)
{
    GroupLock lock(*this);
    MaybeRefresh();
    const KX_QUERY_CONTEXT_T* ctx = GetQueryContext();
    const int off = GetIndexOffset();
    const int n = static_cast<int>(vb->oid.len) - off;
    const uint32_t* idx = n > 0 ? &vb->oid.ids[off] : nullptr;
    if (off < 1 || n <= 0 || !ValidIndex(idx, n)) {
        err->status = KX_ERR_NOCREATION;
        return 1;
    }
    const int column = static_cast<int>(vb->oid.ids[off - 1]);
    // A SET addresses exactly the row it names; the wildcard rule is only for
    // the module's own lookups.
    auto it = m_rows.find(CKey(idx, n));
    IMelisRow* row = it == m_rows.end() ? nullptr : it->second;
    err->status = KX_ERR_NOERROR;
    // Commit's result is followed by a look at this flag, so a value left by another binding must
    // not survive.
    m_destroyPending = false;
    // rows destroyed by an earlier request are gone for good now
    if (!m_destroyed.empty())
        FlushDestroyed(ctx ? ctx->requestId : 0);

    switch (ctx ? ctx->phase : KX_PHASE_NONE) {
    case KX_PHASE_RESERVE: {
        // The first reserve of a new request forgets the rows created by the previous one; its
        // later bindings add to the same set.
        if (ctx->requestId != m_createdRequest) {
            m_created.clear();
            m_createdRequest = ctx->requestId;
        }
        bool created = false;
        if (!row) {
            if (!ctx->record || ctx->record->access != KX_ACCESS_READ_CREATE) {
                err->status = KX_ERR_NOCREATION;
                break;
            }
            row = CreateRow();
            if (!row) {
                err->status = KX_ERR_RESOURCEUNAVAILABLE;
                break;
            }
            if (!AddRow(row, idx, n)) {
                delete row;
                err->status = KX_ERR_RESOURCEUNAVAILABLE;
                break;
            }
            created = true;
            m_created.insert(row);
        }
        err->status = Reserve(row, column, &vb->value);
        // Only a row made by this very binding is taken back here. One made by an earlier binding
        // stays for that binding's undo.
        if (err->status != KX_ERR_NOERROR && created)
            RemoveThisRow(row);
        break;
    }
    case KX_PHASE_CONSISTENT:
        if (!row)
            err->status = KX_ERR_GENERR;
        else if (!Consistent(row, column, &vb->value))
            err->status = KX_ERR_INCONSISTENTVALUE;
        break;
    case KX_PHASE_COMMIT:
        if (!row) {
            // destroyed by an earlier binding of this request: nothing left to do
            if (!Buried(idx, n, ctx->requestId))
                err->status = KX_ERR_GENERR;
        } else if (Commit(row, column, &vb->value)) {
            SetRefreshPending();
            if (m_destroyPending) {
                // Buried instead of deleted, because a later binding may still fail and undo has
                // to bring the row back.
                Bury(row, ctx->requestId);
                m_destroyPending = false;
            }
        } else {
            err->status = KX_ERR_COMMITFAILED;
        }
        break;
    case KX_PHASE_UNDO:
        // a row this request destroyed comes back for its undo
        if (!row)
            row = Resurrect(idx, n, ctx->requestId);
        if (row) {
            // The first undo of a created row removes it. Further bindings of that row then find
            // none, which is no error as long as their old value is noSuchInstance.
            if (ctx->requestId == m_createdRequest && m_created.count(row)) {
                // Undo of the request that created the row removes it.
                RemoveThisRow(row);
            } else if (vb->value.type == KX_ASN_NOSUCHINSTANCE) {
                // The row existed before this request but was not visible
                // (a hidden row): there is no old value to put back, and the
                // row is not this request's to remove.
            } else if (!Undo(row, column, &vb->value)) {
                err->status = KX_ERR_UNDOFAILED;
            }
        } else if (vb->value.type != KX_ASN_NOSUCHINSTANCE) {
            err->status = KX_ERR_GENERR;
        }
        break;
    // Also reached without a query context, since the phase then counts as none.
    default:
        err->status = KX_ERR_GENERR;
        break;
    }
    return 1;
}

} // namespace melis
