// sp_sysmon reports: control rows run the procedure on their server every
// sample interval, the report lines come back as server messages, and each
// row's match rules pick lines and turn their numbers into data rows named
// after the rule's header.
//   4.1.1 headers, 4.2.1 control, 4.3.1 match rules, 4.4.1 data
#ifndef SYBASE_SYSMON_H
#define SYBASE_SYSMON_H

#include "control_columns.h"
#include "job.h"
#include "report_scan.h"

#include <kx/kx.h>
#include <mav/mav.h>
#include <melis/melis.h>

#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace tessaro {
class IConfigurator;
}

namespace sybase {

// Ready depends on the format alone: activation has no condition of its own and deactivation
// releases nothing, so a row with an empty m_format can be active and still not ready.
class SybaseSysMonHeaderRow : public melis::IMelisBasicControlRow {
public:
    void Get(int column, KX_ASNVALUE_T* value) const override;
    bool Assign(int column, const KX_ASNVALUE_T* value) override;
    bool OnActivate() override { return true; }
    void OnDeactivate() override {}
    bool IsReady() const override { return !m_format.empty(); }
    bool IsBusy() const override;
    const std::string& Format() const { return m_format; }

private:
    std::string m_owner, m_format, m_description;
};

class SybaseSysMonHeaderTable : public melis::IMelisBasicControlTable {
public:
    SybaseSysMonHeaderTable();
    melis::IMelisRow* CreateRow() override { return new SybaseSysMonHeaderRow(); }
    static tessaro::IConfigurator* CreateConfigurator();
    // Null until CreateTables makes the table. TearDownTables deletes it and sets it back to null,
    // so code that can run outside that span must test the pointer first.
    static SybaseSysMonHeaderTable* _instance;
};

class SybaseSysMonMatchRow : public melis::IMelisRow {
public:
    ~SybaseSysMonMatchRow() override;
    void Get(int column, KX_ASNVALUE_T* value) const override;
    // An expression that does not compile is refused (wrongValue).
    bool Assign(int column, const KX_ASNVALUE_T* value) override;
    bool Consistent(int column, const KX_ASNVALUE_T* value) const override;
    void ResetMatcher();
    void ProcessMessage(const char* line, int length);
    int32_t Header() const { return m_header; }
    bool HasExpression() const { return !m_expr.empty(); }

private:
    bool SetExpression(const std::string& text);

    std::string m_description, m_expr;
    int32_t m_header = 0;
    // Both handles are plain pointers that start null, so a row without an expression has nothing
    // to search with. A member-wise copy of a row would leave two rows holding the same handles.
    MAV* m_compiled = nullptr;
    MAV_SEARCH* m_search = nullptr;
    std::vector<std::string> m_names;
};

class SybaseSysMonMatchTable : public melis::IMelisTable {
public:
    SybaseSysMonMatchTable();
    bool ValidIndex(const uint32_t* ids, int count) const override;
    // The rows of one control row are made and removed together under its index. A restore must
    // therefore bring back the control row's rule count before it assigns to the rules.
    void CreateRows(unsigned controlIndex, int count);
    void RemoveRows(unsigned controlIndex);
    bool IsReady(unsigned controlIndex);
    // The parent is the control table's configurator. CreateConfigurators attaches the result to
    // it as a child and commits the parent first.
    static tessaro::IConfigurator* CreateConfigurator(tessaro::IConfigurator* parent);
    static SybaseSysMonMatchTable* _instance;
};

class SybaseSysMonDataRow : public melis::IMelisRow {
public:
    // Name and value are fixed here. The class has no Assign of its own, so a new result means a
    // new row.
    SybaseSysMonDataRow(const std::string& name, int value) : m_name(name), m_value(value) {}
    void Get(int column, KX_ASNVALUE_T* value) const override;

private:
    std::string m_name;
    int32_t m_value;
};

class SybaseSysMonDataTable : public melis::IMelisTable {
public:
    SybaseSysMonDataTable();
    // Refuses whatever index it is asked about, which is why the parameters have no names.
    bool ValidIndex(const uint32_t*, int) const override { return false; }
    void RemoveRows(unsigned controlIndex);
    static SybaseSysMonDataTable* _instance;
};

// Control rows remove their own rules and data when they go. TearDownTables therefore deletes this
// table while the match and data tables still exist.
class SybaseSysMonControlRow : public ServerControlRow {
public:
    ~SybaseSysMonControlRow() override;
    void Get(int column, KX_ASNVALUE_T* value) const override;
    bool Assign(int column, const KX_ASNVALUE_T* value) override;
    bool Commit(int column, const KX_ASNVALUE_T* value) override;
    bool Undo(int column, const KX_ASNVALUE_T* old) override;
    void OnDeactivate() override;
    bool IsReady() const override;
    bool IsActiveRow() const { return m_active; }

    void StartMonitoring() override;
    // The static procedures get the row as a void pointer, because timers and jobs take plain
    // functions. The row must outlive a timer or job that still holds that pointer.
    static int SysMonTimerProc(uint32_t timer, uint32_t now, void* row);
    void RunSysMon();
    static void StoredProcProc(CS_SERVERMSG* message, void* row);
    void OnStoredProcMsg(CS_SERVERMSG* message);
    static void QueryCbk(SQLQueryJob* job, void* row, bool cancelled, int status);
    void OnQueryFinished(SQLQueryJob* job, bool cancelled, int status);
    void ProcessOutput();

private:
    void SetupRules();

    int32_t m_sample = 3600;
    int32_t m_ruleCount = 0;
    int32_t m_ruleRows = 0;
    int32_t m_duration = 300;

    uint32_t m_finished = 0;
    uint32_t m_lastDuration = 0;

    uint32_t m_start = 0;
    // Shared between the running job and the row, so it must not be read or cleared while a job
    // can still add lines.
    std::list<std::string> m_report;  // filled by the running job
};

class SybaseSysMonControlTable : public melis::IMelisBasicControlTable {
public:
    SybaseSysMonControlTable();
    melis::IMelisRow* CreateRow() override { return new SybaseSysMonControlRow(); }
    static tessaro::IConfigurator* CreateConfigurator();
    static SybaseSysMonControlTable* _instance;
};

}  // namespace sybase

#endif
