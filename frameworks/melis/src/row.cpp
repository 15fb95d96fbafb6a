/*
 * Holds what table rows share: their index, storage type, own refresh period and the building of
 * variable bindings from their columns. A row owns its index array, while the basic row keeps a
 * single number inline and ignores length changes. AppendVbl needs a row that is in a table, since
 * the table supplies the column types, the name prefix and the values.
 */
#include <melis/table.h>

#include <cstdarg>

namespace melis {

IMelisRow::IMelisRow(unsigned period) : m_period(period) {}

IMelisRow::~IMelisRow() = default;

void IMelisRow::SetIndexLen(int n)
{
    // The same length keeps the index as it is; a new length gives a fresh array of zeros.
    if (n == m_indexLen && m_index)
        return;
    m_index.reset(n > 0 ? new uint32_t[static_cast<size_t>(n)]() : nullptr);
    m_indexLen = n > 0 ? n : 0;
}

int IMelisRow::GetIndexLen() const
{
    return m_indexLen;
}

void IMelisRow::OnRemoval() {}

int IMelisRow::OnFilter(void*) const
{
    return 0;
}

void IMelisRow::OnAdd() {}

uint32_t* IMelisRow::GetVIndex() const
{
    return m_index.get();
}

void IMelisRow::Refresh() {}

void IMelisRow::ClearIndex()
{
    m_index.reset();
    m_indexLen = 0;
}

bool IMelisRow::CheckStorageType(int value) const
{
    // Only 2 and 3 (volatile and nonVolatile in RFC 2579) can be exchanged; a row that holds 4
    // refuses every change.
    auto settable = [](int v) { return v == 2 || v == 3; };
    return settable(value) && settable(m_storageType);
}

bool IMelisRow::CommitStorageType(int value)
{
    m_storageType = value;
    return true;
}

void IMelisRow::MaybeRefresh()
{
    // A period of 0 refreshes at each call and keeps no time.
    if (m_period == 0) {
        Refresh();
        return;
    }
    if (!m_everRefreshed || static_cast<uint32_t>(Uptime() - m_lastRefresh) > m_period) {
        Refresh();
        m_lastRefresh = Uptime();
        m_everRefreshed = true;
    }
}

bool IMelisRow::AppendVbl(KX_VARBINDLIST_T* vbl, int column, ...) const
{
    if (!vbl || !m_table)
        return false;
    IMelisRow* self = const_cast<IMelisRow*>(this);
    bool ok = true;
    va_list ap;
    va_start(ap, column);
    // The column list ends with 0, which callers must pass last.
    for (int col = column; col != 0; col = va_arg(ap, int)) {
        const IMelisGroup::var_t* var = m_table->FindVar(col);
        if (!var) {
            ok = false;
            break;
        }
        const int n = vbl->count;
        if (!KXVarBindListRealloc(vbl, n + 1)) {
            ok = false;
            break;
        }
        KX_VARBIND_T* vb = &vbl->list[n];
        KXVarBindSetType(vb, var->type);
        const uint32_t c = static_cast<uint32_t>(col);
        if (!KXObjidSetStr(&vb->oid, m_table->GetRegInfo()) || !KXObjidAppend(&vb->oid, &c, 1) ||
            !KXObjidAppend(&vb->oid, GetVIndex(), GetIndexLen())) {
            // Cuts off the half-built binding; those added before it stay in the list although the
            // result is false.
            KXVarBindListRealloc(vbl, n);
            ok = false;
            break;
        }
        m_table->Get(self, col, &vb->value);
    }
    va_end(ap);
    return ok;
}

// ---- rows with one inline index ----------------------------------------------------

void IMelisBasicRow::SetIndexLen(int) {}

int IMelisBasicRow::GetIndexLen() const
{
    return 1;
}

uint32_t* IMelisBasicRow::GetVIndex() const
{
    return &m_vindex;
}

} // namespace melis
