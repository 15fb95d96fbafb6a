// melis control tables: writable tables whose rows are created, filled and
// activated through a RowStatus column, removed when left inactive for the
// configured idle time-out, and saved as console "snmp set" lines.
#ifndef MELIS_CONTROL_H
#define MELIS_CONTROL_H

#include <melis/table.h>

namespace melis {

enum rowstatus_t {
    RS_ACTIVE = 1,
    RS_NOTINSERVICE = 2,
    RS_NOTREADY = 3,
    RS_CREATEANDGO = 4,
    RS_CREATEANDWAIT = 5,
    RS_DESTROY = 6
};

// A SET accepts volatile and nonVolatile; rows start nonVolatile and
// volatile rows are not saved.
enum storage_type_t {
    ST_OTHER = 1,
    ST_VOLATILE = 2,
    ST_NONVOLATILE = 3,
    ST_PERMANENT = 4,
    ST_READONLY = 5
};

// Idle time-out of inactive control rows in hundredths of a second; 0 never.
// Set from the init.cfg key "ControlRowTimeout" (seconds) by every control
// table constructed.
extern uint32_t timeoutinterval;

class IMelisControlTable;

class IMelisControlRow : public IMelisRow {
public:
    IMelisControlRow();
    ~IMelisControlRow() override;

    // Changes of other columns are refused while the row is active.
    bool Consistent(int column, const KX_ASNVALUE_T* value) const override;
    void OnRemoval() override;

    virtual void SaveState(FILE* out) const;
    virtual bool OnActivate() = 0;
    virtual void OnDeactivate() = 0;
    virtual bool IsReady() const = 0;
    virtual bool IsBusy() const;
    // A request destroyed the row (true), or that request was undone
    // (false). The table keeps the row until the request is over; rows of
    // other tables that belong to it are hidden and shown again here.
    virtual void OnDestroyed(bool destroyed);

    // 0 (not yet set), active, notInService or notReady; an inactive row is
    // first brought up to date from IsReady.
    int GetStatus() const;
    // For modules that activate rows themselves: active, then OnActivate
    // (false leaves the row notReady).
    bool Activate();
    void Deactivate();

    int ReserveStatus(int value);
    bool CheckStatus(int value) const;
    bool CommitStatus(int value);
    // Restores the status the row had when the request reserved it.
    bool UndoStatus();
    // After a commit: an active row loses its idle timer; an inactive one
    // becomes notInService or notReady and, with a time-out configured,
    // gets an idle timer unless it has one.
    void UpdateStatus(IMelisControlTable* table);
    bool RemoveFromTable();

    bool HasIdleTimer() const { return m_timer != 0; }

private:
    friend class IMelisControlTable;
    friend int TimeoutCallback(uint32_t id, uint32_t now, void* user);
    void RemoveTimer();
    void StartTimer();
    IMelisControlTable* ControlTable() const;

    mutable int m_status = 0;
    bool m_guard = false;
    uint32_t m_timer = 0;
    // Status before the request m_undoRequest, for its undo.
    bool m_undoSaved = false;
    uint64_t m_undoRequest = 0;
    int m_undoStatus = 0;
    bool m_destroyed = false;   // by the request under way, until its undo
};

class IMelisControlTable : public IMelisTable {
public:
    IMelisControlTable(const var_t* vars, int indexLen, int statusColumn, int storageColumn,
                       int refresh, bool locking);

    void SaveState(FILE* out) override;
    void Get(IMelisRow* row, int column, KX_ASNVALUE_T* value) const override;
    int Reserve(IMelisRow* row, int column, const KX_ASNVALUE_T* value) override;
    bool Consistent(IMelisRow* row, int column, const KX_ASNVALUE_T* value) const override;
    bool Commit(IMelisRow* row, int column, const KX_ASNVALUE_T* value) override;
    bool Undo(IMelisRow* row, int column, const KX_ASNVALUE_T* old) override;
    bool ValidIndex(const uint32_t* ids, int count) const override = 0;
    IMelisRow* CreateRow() override = 0;

    int GetStatusColumn() const { return m_statusColumn; }

private:
    friend class IMelisControlRow;
    int m_statusColumn;
};

// Control table with one non-zero index sub-identifier, within the bounds
// of the index column (column 1, not-accessible or accessible-for-notify)
// when the column list gives it bounds.
class IMelisBasicControlTable : public IMelisControlTable {
public:
    IMelisBasicControlTable(const var_t* vars, int statusColumn, int storageColumn, int refresh,
                            bool locking);
    bool ValidIndex(const uint32_t* ids, int count) const override;
};

class IMelisBasicControlRow : public IMelisControlRow {
public:
    void SetIndexLen(int n) override;
    int GetIndexLen() const override;
    uint32_t* GetVIndex() const override;
    uint32_t GetIndex() const { return m_vindex; }

protected:
    void ClearIndex() override { m_vindex = 0; }

private:
    mutable uint32_t m_vindex = 0;
};

// The idle timer's callback: removes a row still inactive.
int TimeoutCallback(uint32_t id, uint32_t now, void* user);

} // namespace melis

#endif
