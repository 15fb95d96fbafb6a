// CCtrlGroup: a scalar group that owns one control table.
#ifndef PORDEL_CTRLGROUP_H
#define PORDEL_CTRLGROUP_H

#include <pordel/ctrltable.h>
#include <pordel/mibgroup.h>

class CCtrlGroup : public CMibGroup {
public:
    // the group's scalar that flushes every row's history when set to 2
    static constexpr int FLUSH_SCALAR = 98;

    explicit CCtrlGroup(CTRLROW_FACTORY_T factory);
    ~CCtrlGroup() override;

    // every row's SaveState, in index order
    void SaveState(FILE* out) override;
    // every row's FlushHistory, in index order
    virtual void FlushHistory();
    virtual CCtrlTable* CreateTable(CTRLROW_FACTORY_T factory);

    // scalar 98 reads 1; any other scalar: false
    bool GetBaseScalarVar(KX_VARBIND_T* vb, int scalar) const;
    // scalar 98: 2 flushes the history at commit; any other scalar: false
    bool SetBaseScalarVar(KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx, int scalar, KX_SNMPERROR_T* err);

    CCtrlTable* GetTable() const { return m_table; }

protected:
    CCtrlTable* m_table;
};

#endif
