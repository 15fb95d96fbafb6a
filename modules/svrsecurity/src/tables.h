// The server security MIB under .1.3.6.1.4.1.1977.24:
//   1.1 control table: a watch on one interface and log, with its events;
//   2.1 detector table: the detector kinds, read only;
//   3.1 parameter table: which detectors a watch uses, with their parameters;
//   4.1 intrusion log: what the detectors found, one row per intrusion.
// Requests, timers and frames all arrive on the core thread; the log table
// has the group lock because the log is also read when a trap is built.
#ifndef SVRSECURITY_TABLES_H
#define SVRSECURITY_TABLES_H

#include <melis/melis.h>

#include <cstdint>
#include <ctime>
#include <string>

namespace security {

using var_t = melis::IMelisGroup::var_t;

class CSecurityControlRow : public melis::IMelisBasicControlRow {
public:
    CSecurityControlRow();
    ~CSecurityControlRow() override;

    void Get(int column, KX_ASNVALUE_T* value) const override;
    bool Assign(int column, const KX_ASNVALUE_T* value) override;
    bool Consistent(int column, const KX_ASNVALUE_T* value) const override;
    bool Commit(int column, const KX_ASNVALUE_T* value) override;
    bool Undo(int column, const KX_ASNVALUE_T* old) override;
    bool OnActivate() override;
    void OnDeactivate() override;
    bool IsReady() const override;

    // A detector's report: a log row, and the row's event when it is armed.
    void AddNewDataRow(const char* message, uint32_t detector);
    int GetDataSourceIndex() const;
    uint32_t GetNextDataIndex() { return m_nextLog++; }
    uint64_t Serial() const { return m_serial; }
    bool IsActiveRow() const { return m_active; }
    int ParamCount() const { return m_paramCount; }
    // Switches the detectors of an active row with its data-control flag.
    void SetDataControl(bool on);

    static void OnTurnOnHandler(int event, void* user, void* context);
    static void OnTurnOffHandler(int event, void* user, void* context);

private:
    void SetupParamTable();
    void SyncDetectors();
    void RemoveLogRows();
    void DeregisterHandlers();

    KX_OBJID_T m_dataSource;
    bool m_dataControl = true;
    std::string m_owner = "Default Owner";
    std::string m_description = "Default Description";
    uint32_t m_activated = 0;
    int32_t m_bucketsRequested = 0;
    int32_t m_bucketsGranted = 0;
    int32_t m_onEvent = 0, m_offEvent = 0, m_event = 0;
    int32_t m_eventStatus = 1;
    int32_t m_paramCount = 0;
    int32_t m_paramRows = 0;   // the count the parameter rows were made for
    uint32_t m_logCount = 0;
    uint32_t m_nextLog = 1;
    int m_onHandler = 0, m_offHandler = 0;
    bool m_active = false;
    bool m_detectorsOn = false;
    uint64_t m_serial;
};

class CSecurityControlTable : public melis::IMelisBasicControlTable {
public:
    CSecurityControlTable();
    melis::IMelisRow* CreateRow() override;
    CSecurityControlRow* Row(uint32_t index) const;
};

class CSecurityParamRow : public melis::IMelisRow {
public:
    void Get(int column, KX_ASNVALUE_T* value) const override;
    int Reserve(int column, const KX_ASNVALUE_T* value) override;
    bool Assign(int column, const KX_ASNVALUE_T* value) override;
    bool Consistent(int column, const KX_ASNVALUE_T* value) const override;

    int32_t detector = 0;
    std::string paramA, paramB;
    int32_t param1 = 0, param2 = 0, param3 = 0;
};

class CSecurityParamTable : public melis::IMelisTable {
public:
    CSecurityParamTable();
    // Rows come only from the control row's count column.
    bool ValidIndex(const uint32_t* ids, int count) const override;
    CSecurityParamRow* Row(uint32_t control, uint32_t k) const;
};

class CSecurityDetectorRow : public melis::IMelisBasicRow {
public:
    explicit CSecurityDetectorRow(const char* name) : m_name(name) {}
    void Get(int column, KX_ASNVALUE_T* value) const override;
    bool Commit(int column, const KX_ASNVALUE_T* value) override;

private:
    std::string m_name;
};

class CSecurityDetectorTable : public melis::IMelisTable {
public:
    CSecurityDetectorTable();
    bool Init() override;
};

class CSecurityLogRow : public melis::IMelisRow {
public:
    // The message is cut to the column's 255 octets.
    static constexpr size_t kMaxMessage = 255;
    CSecurityLogRow(const char* message, time_t when);
    void Get(int column, KX_ASNVALUE_T* value) const override;
    const std::string& Message() const { return m_message; }

private:
    std::string m_message;
    time_t m_time;
};

class CSecurityLogTable : public melis::IMelisTable {
public:
    CSecurityLogTable();
    bool Init() override { return true; }
};

extern CSecurityControlTable* g_control_table;
extern CSecurityLogTable* g_log_table;
extern CSecurityDetectorTable* g_detector_table;
extern CSecurityParamTable* g_param_table;

void Create();
void Destroy();

// Data-control switches raised by event handlers are applied by a core
// timer once the current callback is over, whatever thread pulsed.
void QueueDataControl(uint32_t control, bool on);
void CancelQueuedDataControl();

}  // namespace security

#endif
