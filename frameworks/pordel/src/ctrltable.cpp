/*
 * Keeps control rows in a map ordered by index and answers SNMP reads, walks and sets from it, as
 * well as handing packets to active rows. A set reaches Set phase by phase: reserve may create a
 * row, commit either commits it and passes it to the purger or buries it, and undo deletes a row
 * the request made or brings a buried one back. Buried rows wait in m_destroyed, tagged with their
 * request, until a later request or the flush timer deletes them. The table owns the rows in both
 * containers, and a row sits in one of them at a time.
 */
#include <pordel/ctrltable.h>
#include <pordel/ctrltablepurger.h>
#include <pordel/mibgroup.h>

#include <climits>

namespace {

// Length of a data source OID that ends in an interface number; ProcessPkt reads that number at
// ids[10], the last position.
constexpr uint32_t kIfIndexLength = 11;

// the instance's first sub-identifier as a row index; -1 when it cannot be one
int64_t RowIndexAt(const KX_VARBIND_T* vb, uint32_t pos)
{
    if (vb->oid.len <= pos)
        return -1;
    uint32_t v = vb->oid.ids[pos];
    // Row keys are int, so 2147483648 has to be refused here; a plain cast would turn it into a
    // negative index.
    return v > (uint32_t)INT32_MAX ? -1 : (int64_t)v;
}

}  // namespace

CCtrlTable::CCtrlTable(CTRLROW_FACTORY_T factory) : m_factory(std::move(factory))
{
    m_purger = new CCtrlTablePurger(this);
}

CCtrlTable::~CCtrlTable()
{
    // the purger's timers go first, so none fires into a half-gone table
    delete m_purger;
    // Clear reaches DeleteRow, which tests this pointer before using it, so it must not be left
    // dangling.
    m_purger = nullptr;
    Clear();
    // The timer carries this table as its user pointer and must not outlive it.
    if (m_flushTimer)
        KXTimerRemove(m_flushTimer);
    FlushDestroyed(0, false);
}

// ---- rows ----------------------------------------------------------------------

CCtrlRow* CCtrlTable::FindRow(int index) const
{
    auto it = m_rows.find(index);
    return it == m_rows.end() ? nullptr : it->second;
}

CCtrlRow* CCtrlTable::FirstRow() const
{
    return m_rows.empty() ? nullptr : m_rows.begin()->second;
}

// The index is 64 bits wide so that callers can pass a raw sub-identifier. With rows 3, 5 and 9,
// index 5 gives 5 when inclusive and 9 when not; 2147483648 gives null instead of wrapping to a
// negative key and finding the first row.
CCtrlRow* CCtrlTable::FindNextRow(int64_t index, bool inclusive) const
{
    if (index > INT32_MAX || (!inclusive && index == INT32_MAX))
        return nullptr;
    if (index < INT32_MIN)
        return FirstRow();
    auto it = inclusive ? m_rows.lower_bound((int)index) : m_rows.upper_bound((int)index);
    return it == m_rows.end() ? nullptr : it->second;
}

CCtrlRow* CCtrlTable::FindRowCB(void* arg, bool (*predicate)(CCtrlRow* row, void* arg)) const
{
    if (!predicate)
        return nullptr;
    for (const auto& [index, row] : m_rows)
        if (predicate(row, arg))
            return row;
    return nullptr;
}

// Null means a duplicate index, no factory, or a factory that made nothing; the table is then
// unchanged.
CCtrlRow* CCtrlTable::AddRow(int index)
{
    if (m_rows.count(index) || !m_factory)
        return nullptr;
    CCtrlRow* row = m_factory(index);
    if (!row)
        return nullptr;
    row->m_index = index;
    m_rows.emplace(index, row);
    return row;
}

CCtrlRow* CCtrlTable::AddAutoRow(int index)
{
    CCtrlRow* row = AddRow(index);
    if (row) {
        // Committed directly and not submitted to the purger, so no time-out starts here even if
        // the row stays inactive.
        row->Commit();
        row->m_createdByAgent = true;
    }
    return row;
}

bool CCtrlTable::DeleteRow(int index)
{
    auto it = m_rows.find(index);
    if (it == m_rows.end())
        return false;
    CCtrlRow* row = it->second;
    // A timer left under this index could later delete a new row that reuses it.
    if (m_purger)
        m_purger->Remove(index);
    // The row leaves the map before Deactivate, so a lookup made while it shuts down no longer
    // finds it.
    m_rows.erase(it);
    if (row->IsActive())
        row->Deactivate();
    delete row;
    return true;
}

void CCtrlTable::Clear()
{
    // DeleteRow invalidates the iterator, so each pass asks for the first row again.
    while (!m_rows.empty())
        DeleteRow(m_rows.begin()->first);
    FlushDestroyed(0, false);
}

// Rows 1, 2, 3 and 7 give 4, and rows 5 and 6 give 7: the search starts at the lowest row, not at
// 1. Zero means that no index is free.
int CCtrlTable::GetNextId() const
{
    if (m_rows.empty())
        return 1;
    // one past the first run of consecutive indices from the lowest
    auto it = m_rows.begin();
    // Counted in 64 bits, since one past INT32_MAX would overflow an int.
    int64_t next = (int64_t)it->first + 1;
    for (++it; it != m_rows.end() && it->first == next; ++it)
        ++next;
    if (next <= INT32_MAX)
        return (int)next;
    // the run reaches the largest index: the lowest free one from 1
    int64_t candidate = 1;
    // With only 2147483646 and 2147483647 in use, the first row is already above candidate 1, so 1
    // is returned. Indices below the candidate are passed over.
    for (const auto& [index, row] : m_rows) {
        if (index > candidate)
            break;
        if (index == candidate)
            ++candidate;
    }
    return candidate <= INT32_MAX ? (int)candidate : 0;
}

// ---- destroyed rows --------------------------------------------------------------------

void CCtrlTable::Bury(CCtrlRow* row, uint64_t requestId)
{
    // Only the map entry goes now; the object has to survive so that Resurrect can return it if
    // the same request is undone.
    m_rows.erase(row->GetIndex());
    if (row->IsActive())
        row->Deactivate();
    m_destroyed.push_back({requestId, row});
    // Deleted once the request is over: the core runs the whole request
    // before any timer.
    if (!m_flushTimer)
        m_flushTimer = KXTimerAddDebug(FlushTimer, 1, this, "COMPONENT", "ctrltable", __LINE__);
}

// The request must match, and a live row already holding the index takes precedence. The row comes
// back as Bury left it, deactivated, and no longer listed for deletion.
CCtrlRow* CCtrlTable::Resurrect(int index, uint64_t requestId)
{
    for (auto it = m_destroyed.begin(); it != m_destroyed.end(); ++it) {
        CCtrlRow* row = it->row;
        if (it->requestId == requestId && row->GetIndex() == index && !m_rows.count(index)) {
            m_destroyed.erase(it);
            m_rows.emplace(index, row);
            return row;
        }
    }
    return nullptr;
}

// With keep set, rows buried by keepRequestId survive, because that request may still undo them;
// otherwise the id is ignored and every buried row is deleted.
void CCtrlTable::FlushDestroyed(uint64_t keepRequestId, bool keep)
{
    for (auto it = m_destroyed.begin(); it != m_destroyed.end();) {
        if (keep && it->requestId == keepRequestId) {
            ++it;
        } else {
            delete it->row;
            it = m_destroyed.erase(it);
        }
    }
}

int CCtrlTable::FlushTimer(uint32_t, uint32_t, void* user)
{
    auto* table = static_cast<CCtrlTable*>(user);
    // Cleared so that the next Bury starts a new timer and the destructor does not try to remove
    // this one.
    table->m_flushTimer = 0;
    table->FlushDestroyed(0, false);
    return -1;
}

// ---- SNMP access ----------------------------------------------------------------------

int CCtrlTable::Get(KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx) const
{
    if (CMibGroup::HasInstance(vb, ctx, 1)) {
        int64_t index = RowIndexAt(vb, ctx->regOid->len);
        CCtrlRow* row = index >= 0 ? FindRow((int)index) : nullptr;
        if (row)
            return row->GetCtrlVar(vb, ctx);
    }
    KXVarBindSetType(vb, KX_ASN_NOSUCHINSTANCE);
    return 1;
}

int CCtrlTable::GetNext(KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx) const
{
    // The length check leaves room for the row index appended below.
    if (!ctx || !ctx->regOid || ctx->regOid->len >= KX_MAX_OID_LEN) {
        KXVarBindSetType(vb, KX_ASN_ENDOFMIBVIEW);
        return 1;
    }
    const uint32_t L = ctx->regOid->len;
    CCtrlRow* row;
    // Starting after 0 means that the walk returns rows from index 1 upwards.
    if (ctx->before || vb->oid.len <= L)
        row = FindNextRow(0, false);
    else
        row = FindNextRow((int64_t)vb->oid.ids[L], false);  // 2^31 and above: no row follows

    // A row that has no instance overwrites the type, so the original is put back before each row
    // is asked.
    const int arrival = vb->value.type;
    while (row) {
        KXVarBindSetType(vb, arrival);
        int rc = row->GetCtrlVar(vb, ctx);
        // This row lacks the column's instance, but a later one may have it.
        if (rc == 1 && vb->value.type == KX_ASN_NOSUCHINSTANCE) {
            row = FindNextRow(row->GetIndex(), false);
            continue;
        }
        if (rc == 1 && vb->value.type != KX_ASN_ENDOFMIBVIEW && vb->value.type != KX_ASN_NOSUCHOBJECT) {
            uint32_t index = (uint32_t)row->GetIndex();
            // The OID is rewritten only after a row has answered; until then it still holds the
            // requested name, which is also what the caller keeps at the end of the column.
            KXObjidCopy(&vb->oid, ctx->regOid);
            KXObjidAppend(&vb->oid, &index, 1);
            return 1;
        }
        break;
    }
    KXVarBindSetType(vb, KX_ASN_ENDOFMIBVIEW);
    return 1;
}

int CCtrlTable::Set(KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx, KX_SNMPERROR_T* err)
{
    if (!vb || !ctx || !err)
        return 0;
    const int phase = ctx->phase;
    // rows destroyed by an earlier request are gone for good now
    FlushDestroyed(ctx->requestId, true);

    if (!CMibGroup::HasInstance(vb, ctx, 1)) {
        if (phase == KX_PHASE_UNDO)
            return 1;
        err->status = KX_ERR_NOCREATION;
        return 0;
    }
    const int64_t index = RowIndexAt(vb, ctx->regOid->len);
    // Index 0 and the -1 from RowIndexAt are never looked up, so a set cannot touch a row below 1.
    CCtrlRow* row = index >= 1 ? FindRow((int)index) : nullptr;
    bool created = false;

    if (!row) {
        if (phase == KX_PHASE_UNDO) {
            // a row this request destroyed comes back for its undo; a row
            // this request created and already removed needs nothing
            row = index >= 1 ? Resurrect((int)index, ctx->requestId) : nullptr;
            if (!row)
                return 1;
        } else if (phase == KX_PHASE_RESERVE) {
            // New rows come only from reserve and only through a read-create
            // column, so failed or read-only requests leave nothing behind.
            if (index < 1 || index > kMaxRowIndex || !ctx->record ||
                ctx->record->access != KX_ACCESS_READ_CREATE) {
                err->status = KX_ERR_NOCREATION;
                return 0;
            }
            row = AddRow((int)index);
            if (!row) {
                err->status = KX_ERR_RESOURCEUNAVAILABLE;
                return 0;
            }
            // Marks the row as this request's own, which is how the undo branch below knows to
            // delete it rather than restore it.
            row->m_createdBy = ctx->requestId;
            row->m_createdBySet = true;
            created = true;
        } else {
            // destroyed by an earlier binding of this request: nothing left to do
            for (const auto& d : m_destroyed)
                if (d.requestId == ctx->requestId && d.row->GetIndex() == index)
                    return 1;
            err->status = KX_ERR_GENERR;
            return 1;
        }
    }

    // Runs ahead of SetCtrlVar, so the row learns of the request before it is given any of its
    // values.
    if (phase == KX_PHASE_RESERVE)
        row->Remember(ctx->requestId);

    // Undoing a creation removes the whole row. If two bindings built row 5, the first undo
    // deletes it and the second finds neither a live nor a buried row and returns 1 above.
    if (phase == KX_PHASE_UNDO && row->m_createdBySet && row->m_createdBy == ctx->requestId) {
        DeleteRow(row->GetIndex());
        return 1;
    }

    // At undo, a noSuchInstance binding carries no value to hand back, so the row is not called.
    if (!(phase == KX_PHASE_UNDO && vb->value.type == KX_ASN_NOSUCHINSTANCE)) {
        int rc = row->SetCtrlVar(vb, ctx, err);
        if (rc != 1) {
            // Only the binding that created the row drops it here; a row made by an earlier
            // binding stays until that request is undone.
            if (created)
                DeleteRow(row->GetIndex());
            return rc;
        }
    }
    if (err->status != 0 && phase != KX_PHASE_UNDO) {
        if (created)
            DeleteRow(row->GetIndex());
        return 1;
    }

    if (phase == KX_PHASE_COMMIT) {
        if (row->IsDestroyPending()) {
            // Bury does not touch the purger, so the timer has to be cancelled here, before the
            // index becomes free for another row.
            m_purger->Remove(row);
            Bury(row, ctx->requestId);
        } else {
            row->Commit();
            // Follows Commit because the purger decides by whether the row is active.
            m_purger->Submit(row);
        }
    }
    return 1;
}

int CCtrlTable::GetData(KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx) const
{
    // Data instances need the row index and at least one more sub-identifier, hence the two extra.
    if (!m_rows.empty() && ctx && ctx->regOid && vb->oid.len >= ctx->regOid->len + 2 &&
        KXObjidIsPrefix(ctx->regOid, &vb->oid)) {
        int64_t index = RowIndexAt(vb, ctx->regOid->len);
        CCtrlRow* row = index >= 0 ? FindRow((int)index) : nullptr;
        if (row)
            return row->GetData(vb, ctx);
    }
    KXVarBindSetType(vb, KX_ASN_NOSUCHINSTANCE);
    return 1;
}

int CCtrlTable::GetNextData(KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx) const
{
    if (m_rows.empty() || !ctx || !ctx->regOid) {
        KXVarBindSetType(vb, KX_ASN_ENDOFMIBVIEW);
        return 1;
    }
    const uint32_t L = ctx->regOid->len;
    // Unlike GetNext, the search includes the starting row: a name inside row 3's data may have
    // further entries in row 3.
    int64_t start = 0;
    if (!ctx->before && vb->oid.len > L)
        start = vb->oid.ids[L];
    const uint32_t lengthBefore = vb->oid.len;
    const int arrival = vb->value.type;
    for (CCtrlRow* row = FindNextRow(start, true); row; row = FindNextRow(row->GetIndex(), false)) {
        KXVarBindSetType(vb, arrival);
        int rc = row->GetNextData(vb, ctx);
        // Any other result is handed to the caller at once, without trying the next row.
        if (rc != 1)
            return rc;
        if (vb->value.type != KX_ASN_ENDOFMIBVIEW)
            return 1;
        // the next row starts at its first entry
        if (vb->oid.len > L)
            vb->oid.len = L;
    }
    // The loop shortened only the length, so putting it back undoes that cut.
    vb->oid.len = lengthBefore;
    KXVarBindSetType(vb, KX_ASN_ENDOFMIBVIEW);
    return 1;
}

// ---- packets ----------------------------------------------------------------------------

void CCtrlTable::ProcessPkt(const KX_PACKET_T* pkt, void* user)
{
    if (!pkt)
        return;
    // A packet without an interface counts as interface 0.
    uint32_t ifIndex = pkt->netif ? pkt->netif->ifIndex : 0;
    for (CCtrlRow* row = FirstRow(); row;) {
        // Saved before the call, and the next row is looked up by index, so the loop does not
        // depend on this row still existing afterwards.
        int index = row->GetIndex();
        if (row->IsActive()) {
            const KX_OBJID_T& ds = row->GetDataSource();
            // A data source ending in 3 matches packets from interface 3. One of any other length
            // matches only packets whose index is 0.
            bool watches = ds.len == kIfIndexLength ? ds.ids[10] == ifIndex : ifIndex == 0;
            if (watches)
                row->ProcessPkt(pkt, user);
        }
        row = FindNextRow(index, false);
    }
}
