// CCtrlTable: an integer-keyed control table with SNMP access, data tables
// below its rows and packet routing. The table owns its rows and its purger.
// Like every module callback it runs on the core thread; it has no lock.
//
// SET creates a missing row only in the reserve phase, only through a
// read-create column and only with an index of 1..kMaxRowIndex (the RMON
// range, which is also all a column naming a control row, such as a top-N
// row's matrix index, can hold); a row created by a request that then fails
// is removed by its undo. A row destroyed by a committed request leaves the
// table at once (deactivated first) and is deleted once the request is over,
// so the request's undo can still bring it back.
#ifndef PORDEL_CTRLTABLE_H
#define PORDEL_CTRLTABLE_H

#include <pordel/ctrlrow.h>

#include <functional>
#include <map>
#include <memory>
#include <vector>

class CCtrlTablePurger;

// Makes the row of a new index; it must return a row.
using CTRLROW_FACTORY_T = std::function<CCtrlRow*(int index)>;

class CCtrlTable {
public:
    // the largest index a SET may create
    static constexpr int64_t kMaxRowIndex = 65535;

    explicit CCtrlTable(CTRLROW_FACTORY_T factory);
    virtual ~CCtrlTable();
    CCtrlTable(const CCtrlTable&) = delete;
    CCtrlTable& operator=(const CCtrlTable&) = delete;

    // Every active row watching the packet's interface (or, for a packet of
    // interface 0, every active row not watching an ifIndex instance).
    virtual void ProcessPkt(const KX_PACKET_T* pkt, void* user);
    // control columns: object.row-index
    virtual int Get(KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx) const;
    virtual int GetNext(KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx) const;
    virtual int Set(KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx, KX_SNMPERROR_T* err);
    // data tables: object.row-index.data-index...
    virtual int GetData(KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx) const;
    virtual int GetNextData(KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx) const;

    CCtrlRow* FindRow(int index) const;
    CCtrlRow* FirstRow() const;
    // the first row with an index at or above (inclusive) or above the given one
    CCtrlRow* FindNextRow(int64_t index, bool inclusive) const;
    // the first row, in index order, for which the predicate answers true
    CCtrlRow* FindRowCB(void* arg, bool (*predicate)(CCtrlRow* row, void* arg)) const;
    // a new row from the factory; null when the index exists
    CCtrlRow* AddRow(int index);
    // AddRow, then the row's Commit, marked as created by the agent
    CCtrlRow* AddAutoRow(int index);
    // deactivates an active row first
    bool DeleteRow(int index);
    void Clear();
    // the index to give a new row
    int GetNextId() const;
    int GetRowCount() const { return (int)m_rows.size(); }
    CCtrlTablePurger* GetPurger() const { return m_purger; }

private:
    // Destroyed rows of the last request, kept for its undo.
    struct Destroyed {
        uint64_t requestId;
        CCtrlRow* row;
    };
    void Bury(CCtrlRow* row, uint64_t requestId);
    CCtrlRow* Resurrect(int index, uint64_t requestId);
    void FlushDestroyed(uint64_t keepRequestId, bool keep);
    static int FlushTimer(uint32_t id, uint32_t now, void* user);

    std::map<int, CCtrlRow*> m_rows;
    CTRLROW_FACTORY_T m_factory;
    CCtrlTablePurger* m_purger;
    std::vector<Destroyed> m_destroyed;
    uint32_t m_flushTimer = 0;
};

#endif
