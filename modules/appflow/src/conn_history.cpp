// Finished conversations of a row, the one that ended first making room.
#include "index.h"

namespace teappflow {

// ---- finished conversations -------------------------------------------------------------------

bool CAppflowConnHistTable::Insert(std::unique_ptr<CAppflowConversation> c)
{
    // A limit of 0 keeps no history. A negative one, as m_max starts out, sets no limit, because
    // the size check asks for m_max > 0.
    if (m_max == 0)
        return false;
    ConvKey key = c->Key(c->endTime);
    // The end time is part of the key, so the same two end points can be kept many times; only a
    // second ending at the same time is refused.
    if (m_entries.count(key))
        return false;
    if (m_max > 0 && m_entries.size() >= size_t(m_max) && !m_byOrder.empty()) {
        // the conversation that ended first makes room
        auto oldest = m_byOrder.begin();
        m_entries.erase(oldest->second);
        m_byOrder.erase(oldest);
    }
    // m_entries and m_byOrder change together: each order number must lead to its entry, or making
    // room would erase the wrong thing.
    const uint64_t order = m_nextOrder++;
    m_byOrder[order] = key;
    m_entries.emplace(key, Entry{order, std::move(c)});
    return true;
}

void CAppflowConnHistTable::Flush()
{
    m_entries.clear();
    m_byOrder.clear();
}

int CAppflowConnHistTable::GetData(KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx) const
{
    ConvKey key;
    const int len = KeyFor(vb, ctx, m_row->GetIndex(), true, &key);
    // 12 ids are the control index plus the 11 ids of a full key, so a longer name finds nothing.
    auto it =
        len == 20 && vb->oid.len == ctx->regOid->len + 12 ? Exact(m_entries, key, true, vb, ctx) : m_entries.end();
    if (it == m_entries.end() || !it->second.conv->GetColumn(CMibGroup::Column(ctx) % 100, true, vb))
        KXVarBindSetType(vb, KX_ASN_NOSUCHINSTANCE);
    return 1;
}

int CAppflowConnHistTable::GetNextData(KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx) const
{
    ConvKey key;
    const int len = KeyFor(vb, ctx, m_row->GetIndex(), true, &key);
    auto it = Start(m_entries, key, len, true, vb, ctx);
    if (it == m_entries.end() || !it->second.conv->GetColumn(CMibGroup::Column(ctx) % 100, true, vb)) {
        KXVarBindSetType(vb, KX_ASN_ENDOFMIBVIEW);
        return 1;
    }
    AnswerAt(vb, ctx, m_row->GetIndex());
    BuildIndex(&vb->oid, it->first, true);
    return 1;
}

}  // namespace teappflow
