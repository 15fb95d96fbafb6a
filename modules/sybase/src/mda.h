// The MDA control table (one row per monitored server) and the 31 data
// tables built from the monitoring-table list of mda_list.h.
#ifndef SYBASE_MDA_H
#define SYBASE_MDA_H

#include "control_columns.h"
#include "job.h"
#include "mda_list.h"

#include <kx/kx.h>
#include <melis/melis.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace tessaro {
class IConfigurator;
}

namespace sybase {

using var_t = melis::IMelisGroup::var_t;

// One published value of a data row.
struct MDAValue {
    MDAKind kind = MDAKind::Integer;
    int32_t i = 0;
    std::string s;
    KX_DATETIME_T d{};
};

class MDADataRow : public melis::IMelisRow {
public:
    MDADataRow(const MDATableDef& def, const std::vector<MDAKind>& kinds, const sybaseDBI::Row& fetched);
    void Get(int column, KX_ASNVALUE_T* value) const override;
    // The Engine table's busy percentage from its CPU times (0 when absent).
    static int32_t BusyPercent(int32_t cpu, int32_t system, int32_t user);

private:
    const MDATableDef& m_def;
    std::vector<MDAValue> m_values;
    int32_t m_busy = 0;
};

class MDATable : public melis::IMelisTable {
public:
    explicit MDATable(const MDATableDef& def);
    bool ValidIndex(const uint32_t*, int) const override { return false; }

    const char* Query() const { return m_def.select; }
    const char* Description() const { return m_def.description; }
    const MDATableDef& Def() const { return m_def; }
    MDADataRow* CreateDataRow(const sybaseDBI::Row& fetched) const;
    // Files a row under (control) or (control, row number); a refused row
    // is logged and deleted. Caller holds the lock.
    void AddDataRow(melis::IMelisRow* row, int controlIndex, int rowNumber);
    void RemoveServerRows(uint32_t controlIndex);

    // The column descriptors of a def, built once.
    static const var_t* Vars(const MDATableDef& def);

private:
    const MDATableDef& m_def;
    std::vector<MDAKind> m_kinds;
};

class SybaseMDAControlRow : public ServerControlRow {
public:
    SybaseMDAControlRow() = default;
    ~SybaseMDAControlRow() override;

    void Get(int column, KX_ASNVALUE_T* value) const override;
    bool Assign(int column, const KX_ASNVALUE_T* value) override;
    bool Commit(int column, const KX_ASNVALUE_T* value) override;
    bool Undo(int column, const KX_ASNVALUE_T* old) override;
    void OnDeactivate() override;
    bool IsReady() const override;

    void StartMonitoring() override;
    void StartSybaseMDAJob(unsigned);
    static int StartSybaseMDAJobProc(unsigned timer, unsigned now, void* row);
    static void Callback(SQLQueryJob* job, void* row, bool cancelled, int status);
    void QueryFinished(SQLQueryJob* job, bool cancelled, int status);
    void ClearDataTable();

private:
    int32_t m_interval = 300;

    uint32_t m_start = 0;
    uint32_t m_duration = 0;
};

class SybaseMDAControlTable : public melis::IMelisBasicControlTable {
public:
    SybaseMDAControlTable();
    melis::IMelisRow* CreateRow() override;
    void RegisterMDATable(MDATable* table) { m_tables.push_back(table); }
    const std::vector<MDATable*>& MDATables() const { return m_tables; }
    static tessaro::IConfigurator* CreateConfigurator();

    static SybaseMDAControlTable* _instance;

private:
    std::vector<MDATable*> m_tables;
};

}  // namespace sybase

#endif
