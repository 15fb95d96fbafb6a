// CCtrlRow: the base of RMON-style control rows. A manager creates a row
// with an integer index, sets its data source (the interface to watch),
// owner and data control, and activates it through its status column, an
// SMIv2 RowStatus or an RMON EntryStatus. An active row collects data into a
// data table of its own, answered under object.row-index.data-index.
//
// Undo of a failed request restores what the request changed in the base
// columns: status (with OnActivate or OnDeactivate as needed), data source,
// data control and owner, as they were before the request's first reserve.
#ifndef PORDEL_CTRLROW_H
#define PORDEL_CTRLROW_H

#include <kx/kx.h>

#include <cstdint>
#include <cstdio>

enum CTRLROW_STATUSTYPE_T { CTRLROW_ROWSTATUS = 1, CTRLROW_ENTRYSTATUS = 2 };

enum CTRLROW_ROWSTATUS_T {
    ROWSTATUS_ACTIVE = 1,
    ROWSTATUS_NOTINSERVICE = 2,
    ROWSTATUS_NOTREADY = 3,
    ROWSTATUS_CREATEANDGO = 4,
    ROWSTATUS_CREATEANDWAIT = 5,
    ROWSTATUS_DESTROY = 6
};

enum CTRLROW_ENTRYSTATUS_T {
    ENTRYSTATUS_VALID = 1,
    ENTRYSTATUS_CREATEREQUEST = 2,
    ENTRYSTATUS_UNDERCREATION = 3,
    ENTRYSTATUS_INVALID = 4
};

// the base control columns every row has
enum CTRLROW_BASEVAR_T {
    CTRLROW_INDEX = 0,
    CTRLROW_DATASOURCE = 1,
    CTRLROW_DATACONTROL = 2,
    CTRLROW_CREATETIME = 3,
    CTRLROW_DROPPEDFRAMES = 4,
    CTRLROW_OWNER = 5,
    CTRLROW_STATUS = 6
};

class CCtrlTable;

class CCtrlRow {
public:
    CCtrlRow(int index, CTRLROW_STATUSTYPE_T kind);
    virtual ~CCtrlRow();
    CCtrlRow(const CCtrlRow&) = delete;
    CCtrlRow& operator=(const CCtrlRow&) = delete;

    virtual void SaveState(FILE* out);
    // the module's columns; the column is CMibGroup::Column(ctx)
    virtual int GetCtrlVar(KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx) const = 0;
    virtual int SetCtrlVar(KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx, KX_SNMPERROR_T* err) = 0;
    // One data-table value. entry: the data index for rows whose data table
    // is an array; for tree rows the data object (see CTreeCtrlRow).
    virtual int GetDataVar(KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx, intptr_t entry) const;
    virtual int GetData(KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx) const;
    virtual int GetNextData(KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx) const;
    virtual int GetFirstDataIndex() const;
    virtual int GetTableSize() const;
    virtual void ProcessPkt(const KX_PACKET_T* pkt, void* user);
    virtual void FlushHistory();
    virtual void OnActivate();
    virtual void OnDeactivate();
    virtual void OnDataControlOn();
    virtual void OnDataControlOff();
    virtual bool IsReady() const;

    // Fills the binding with a base column; false for any other number.
    // The status is brought up to date first.
    bool GetBaseCtrlVar(KX_VARBIND_T* vb, CTRLROW_BASEVAR_T which) const;
    // SET of a base column; false for the index, create time and dropped
    // frames, which the module handles or refuses.
    bool SetBaseCtrlVar(KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx, CTRLROW_BASEVAR_T which,
                        KX_SNMPERROR_T* err);
    // the RowStatus and EntryStatus rules of reserve, consistent and commit;
    // answer the error (0 when none)
    int SetRowStatus(int value, int phase);
    int SetEntryStatus(int value, int phase);

    void Activate();
    void Deactivate();
    void UpdateStatus();
    void Commit();
    bool IsActive() const { return m_status == 1; }
    // The data source names a known, monitored interface of that type (55: any).
    bool DataSourceValid(int ifType) const;
    void SetOwner(const char* text);
    void SetOwner(const KX_OCTETSTRING_T* owner);

    int GetIndex() const { return m_index; }
    int GetStatus() const { return m_status; }
    CTRLROW_STATUSTYPE_T GetStatusType() const { return m_statusType; }
    const KX_OBJID_T& GetDataSource() const { return m_dataSource; }
    int GetDataControl() const { return m_dataControl; }
    const KX_OCTETSTRING_T& GetOwner() const { return m_owner; }
    uint32_t GetCreateTime() const { return m_createTime; }
    uint32_t GetDroppedFrames() const { return m_droppedFrames; }
    bool IsCommitted() const { return m_committed; }
    bool IsDestroyPending() const { return m_destroyPending; }
    bool IsCreatedByAgent() const { return m_createdByAgent; }

protected:
    int32_t m_index;
    KX_OBJID_T m_dataSource;
    int m_dataControl = 1;         // 1 on, 2 off
    uint32_t m_createTime = 0;     // uptime of the last activation
    uint32_t m_droppedFrames = 0;
    KX_OCTETSTRING_T m_owner;
    CTRLROW_STATUSTYPE_T m_statusType;
    int m_status = 3;              // notReady or underCreation
    bool m_committed = false;
    bool m_destroyPending = false;
    bool m_createdByAgent = false;

private:
    friend class CCtrlTable;

    // The base values before a request's first change, for its undo.
    struct Saved {
        uint64_t requestId = 0;
        bool valid = false;
        int status = 0;
        bool committed = false;
        bool destroyPending = false;
        int dataControl = 1;
        uint32_t createTime = 0;
        KX_OBJID_T dataSource;
        KX_OCTETSTRING_T owner;
    };
    void Remember(uint64_t requestId);
    bool Remembered(uint64_t requestId) const { return m_saved.valid && m_saved.requestId == requestId; }
    void RestoreStatus();
    void SetDataControl(int value);

    Saved m_saved;
    // the request that created the row by SET, for undo
    uint64_t m_createdBy = 0;
    bool m_createdBySet = false;
};

// The identifier is an ifIndex instance (.1.3.6.1.2.1.2.2.1.1.N) naming an
// interface the core knows and monitors.
bool IsMonitoredDataSource(const KX_OBJID_T* oid);
// The identifier has the form of an ifIndex instance, whatever the core
// knows of the interface.
bool IsIfIndexInstance(const KX_OBJID_T* oid);
// A data source a SET may give a row: a monitored interface, or while the
// saved rows are replayed at start any ifIndex instance, so that a row whose
// interface is not monitored at this start comes back (notReady until it is).
bool DataSourceAccepted(const KX_OBJID_T* oid);
// Logs, for a row given an accepted data source that is not monitored, why
// it stays notReady; call it once, in the commit phase.
void NoteUnmonitoredDataSource(const char* module, int index, const KX_OBJID_T* oid);
// The identifier names an interface by ifIndex that is not monitored: a row
// on it cannot run.
bool DataSourceWaits(const KX_OBJID_T* oid);

#endif
