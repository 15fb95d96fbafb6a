// User SQL queries: a control row names a server, a log-in and an interval,
// owns the query's text as numbered lines and publishes every cell of the
// last run's result sets.
//   3.1.1 control table, 3.2.1 text lines, 3.3.1 result cells
// below .1.3.6.1.4.1.1977.22.14.
#ifndef SYBASE_SQLQUERY_H
#define SYBASE_SQLQUERY_H

#include "control_columns.h"
#include "job.h"

#include <kx/kx.h>
#include <melis/melis.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <utility>

namespace tessaro {
class IConfigurator;
}

namespace sybase {

using var_t = melis::IMelisGroup::var_t;

// Interval and sample columns: the largest value whose period in
// hundredths still fits a timer.
constexpr int32_t kMaxIntervalSeconds = 21474836;

class SybaseSQLQueryControlRow : public ServerControlRow {
public:
    SybaseSQLQueryControlRow();
    ~SybaseSQLQueryControlRow() override;

    void Get(int column, KX_ASNVALUE_T* value) const override;
    bool Assign(int column, const KX_ASNVALUE_T* value) override;
    bool Commit(int column, const KX_ASNVALUE_T* value) override;
    bool Undo(int column, const KX_ASNVALUE_T* old) override;
    bool OnActivate() override;
    void OnDeactivate() override;
    bool IsReady() const override;

    void StartMonitoring() override;
    void StartSybaseSQLQueryJob(uint32_t now);
    static int StartSybaseSQLQueryJobProc(uint32_t timer, uint32_t now, void* row);
    static void Callback(SQLQueryJob* job, void* row, bool cancelled, int status);
    void QueryFinished(SQLQueryJob* job, bool cancelled, int status);
    static void SPCallback(CS_SERVERMSG* message, void* row);
    void ClearDataTable();
    void ClearInTable();

private:
    void SetupLines();

    int32_t m_interval = 300;
    int32_t m_lineCount = 0;
    int32_t m_lineRows = 0;  // the count the text lines were made for

    int32_t m_resultRows = 0;  // under m_mutex, as the two times
    uint32_t m_finished = 0;
    uint32_t m_duration = 0;

    uint32_t m_submitted = 0;
    std::string m_batchName;
};

class SybaseSQLQueryControlTable : public melis::IMelisBasicControlTable {
public:
    SybaseSQLQueryControlTable();
    melis::IMelisRow* CreateRow() override;
    static tessaro::IConfigurator* CreateConfigurator();
};

class SybaseSQLQueryInRow : public melis::IMelisRow {
public:
    void Get(int column, KX_ASNVALUE_T* value) const override;
    bool Assign(int column, const KX_ASNVALUE_T* value) override;
    bool Consistent(int, const KX_ASNVALUE_T*) const override { return true; }
    const std::string& Text() const { return m_text; }

private:
    std::string m_text;
};

class SybaseSQLQueryInTable : public melis::IMelisTable {
public:
    SybaseSQLQueryInTable();
    // Rows come only from the control row's line count.
    bool ValidIndex(const uint32_t* ids, int count) const override;
    void CreateQueryRows(uint32_t index, int count);
    void RemoveQueryRows(uint32_t index);
    bool IsReady(uint32_t index);
    // The lines of the query joined, each followed by one blank.
    std::string JoinedText(uint32_t index);
    static tessaro::IConfigurator* CreateConfigurator(tessaro::IConfigurator* parent);
};

class SybaseSQLQueryResultsRow : public melis::IMelisRow {
public:
    SybaseSQLQueryResultsRow(const std::string& name, int value, const std::string& text,
                             const KX_DATETIME_T* when);
    void Get(int column, KX_ASNVALUE_T* value) const override;

private:
    std::string m_name;
    int32_t m_value;
    std::string m_text;
    KX_DATETIME_T m_when;
};

class SybaseSQLQueryResultsTable : public melis::IMelisTable {
public:
    SybaseSQLQueryResultsTable();
    bool ValidIndex(const uint32_t*, int) const override { return false; }
    // Fills the cells of one query from its result sets, in order; null
    // tables are skipped. The number of data rows. Caller holds the lock.
    uint32_t Populate(uint32_t index,
                      std::pair<SQLQueryJob::Results::const_iterator, SQLQueryJob::Results::const_iterator> results);
    void RemoveQueryRows(uint32_t index);
};

extern SybaseSQLQueryControlTable* g_sqlControlTable;
extern SybaseSQLQueryInTable* g_sqlInTable;
extern SybaseSQLQueryResultsTable* g_sqlResultsTable;

}  // namespace sybase

#endif
