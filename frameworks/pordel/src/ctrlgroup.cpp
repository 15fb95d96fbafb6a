/*
 * Owns one control table, built from a row factory and deleted with the group, hands SaveState and
 * FlushHistory on to its rows, and answers the flush scalar.
 */
#include <pordel/ctrlgroup.h>

CCtrlGroup::CCtrlGroup(CTRLROW_FACTORY_T factory) : m_table(nullptr)
{
    m_table = CreateTable(std::move(factory));
}

CCtrlGroup::~CCtrlGroup()
{
    delete m_table;
}

CCtrlTable* CCtrlGroup::CreateTable(CTRLROW_FACTORY_T factory)
{
    return new CCtrlTable(std::move(factory));
}

void CCtrlGroup::SaveState(FILE* out)
{
    for (CCtrlRow* row = m_table->FirstRow(); row; row = m_table->FindNextRow(row->GetIndex(), false))
        row->SaveState(out);
}

void CCtrlGroup::FlushHistory()
{
    for (CCtrlRow* row = m_table->FirstRow(); row; row = m_table->FindNextRow(row->GetIndex(), false))
        row->FlushHistory();
}

bool CCtrlGroup::GetBaseScalarVar(KX_VARBIND_T* vb, int scalar) const
{
    if (scalar != FLUSH_SCALAR)
        return false;
    KXVarBindSetInt(vb, KX_ASN_INTEGER, 1);
    return true;
}

bool CCtrlGroup::SetBaseScalarVar(KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx, int scalar, KX_SNMPERROR_T* err)
{
    // Any other scalar answers false, so the caller must handle it. Every value reports success,
    // but only an integer 2 at commit flushes the rows.
    if (scalar != FLUSH_SCALAR)
        return false;
    if (err)
        err->status = 0;
    if (ctx && ctx->phase == KX_PHASE_COMMIT && vb->value.type == KX_ASN_INTEGER && vb->value.v.i == 2)
        FlushHistory();
    return true;
}
