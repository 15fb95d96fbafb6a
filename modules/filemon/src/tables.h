// The file monitoring MIB under .1.3.6.1.4.1.1977.48: the control table
// (1.1), one row per watched directory and attribute, and the data table
// (2.1), the last value and event count of every watched path.
#ifndef FILEMON_TABLES_H
#define FILEMON_TABLES_H

#include "listener.h"
#include "monitor.h"

#include <brenic/pool.h>
#include <kx/configurator.h>
#include <melis/melis.h>

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>

namespace filemon {

using var_t = melis::IMelisGroup::var_t;

// Until the agent has booted, saved rows are replayed before the events
// they name exist, so checks against rmonc's events wait until then.
void SetBootedCheck(bool (*booted)());
bool Booted();

class FmControlRow : public melis::IMelisBasicControlRow {
public:
    FmControlRow();
    ~FmControlRow() override;

    void Get(int column, KX_ASNVALUE_T* value) const override;
    bool Consistent(int column, const KX_ASNVALUE_T* value) const override;
    int Reserve(int column, const KX_ASNVALUE_T* value) override;
    bool Assign(int column, const KX_ASNVALUE_T* value) override;
    bool Commit(int column, const KX_ASNVALUE_T* value) override;
    bool Undo(int column, const KX_ASNVALUE_T* old) override;
    bool OnActivate() override;
    void OnDeactivate() override;
    bool IsReady() const override;

    bool MonitorFS() const;
    bool StartMonitoring();
    void StopMonitoring();
    // A trigger (timer or event): runs the current monitor again when its
    // previous run has ended.
    void OnTimer();

    static int TimerCallBack(uint32_t id, uint32_t now, void* user);
    static void EventHandler(int index, void* user, void* context, const KX_VARBINDLIST_T* binds);

    // For tests: the row's shared counters.
    const std::shared_ptr<RowShared>& Shared() const { return m_shared; }

private:
    // Starts or stops monitoring to match data control on an active row;
    // false when monitoring could not start.
    bool ApplyDataControl();
    int TriggerEvent() const;

    std::string m_owner = "default";
    std::string m_description;
    std::string m_directory;
    std::string m_filename = "*";
    int m_fileType = 1;
    int m_attribute = ATTR_SIZE;
    int m_interval = 300;
    int m_event = 0;
    std::string m_nameFilter = ".*";
    int m_filterMode = 1;
    int m_dataControl = 1;
    int m_maxMatches = 1000;
    int m_severity = 1;
    int m_followLinks = 2;
    uint32_t m_createTime;

    int m_triggerEvent = 0;
    uint32_t m_timer = 0;
    int m_handler = 0;
    mutable std::recursive_mutex m_mutex;
    Monitor* m_monitor = nullptr;
    bool m_monitoring = false;
    bool m_active = false;   // between a successful OnActivate and OnDeactivate
    std::shared_ptr<RowShared> m_shared;
    uint64_t m_token;
};

class FmControlTable : public melis::IMelisBasicControlTable {
public:
    FmControlTable();
    ~FmControlTable() override;
    melis::IMelisRow* CreateRow() override;
    tessaro::IConfigurator* CreateConfigurator();

    brenic::ThreadPool* Pool() const { return m_pool; }
    bool RemoteMonitored() const { return m_remote; }
    bool DataTableEnabled() const { return m_dataTable; }

    // Stopped monitors wait here until neither they nor their watchers run.
    void Retire(Monitor* monitor);
    // Deletes the retired monitors that are idle; the number still busy.
    size_t ReapRetired();

    static FmControlTable* _instance;
    // How long closing waits for monitors still running, in milliseconds,
    // and how many are left to end in the background after a close.
    static int s_closeWaitMs;
    static std::atomic<size_t> s_left;

private:
    brenic::ThreadPool* m_pool;
    bool m_remote = false;
    bool m_dataTable = true;
    std::mutex m_retiredMutex;
    std::list<Monitor*> m_retired;
};

class FmDataRow : public melis::IMelisRow {
public:
    FmDataRow();
    void Get(int column, KX_ASNVALUE_T* value) const override;
    void ClearAll();
    void UpdateAttribute(const Message& message);
    void UpdateEvent(const Message& message, uint32_t time, bool fired);

private:
    uint32_t m_eventCount = 0;
    uint32_t m_kind = 0;
    uint64_t m_entries = 0;
    uint64_t m_size = 0;
    uint32_t m_lastEvent = 0;
    KX_DATETIME_T m_access{}, m_modify{}, m_create{}, m_change{};
    uint32_t m_attribute = 0;
    std::string m_digest, m_security, m_deleted, m_new;
    uint32_t m_relative = 0;
};

class FmDataTable : public melis::IMelisTable {
public:
    FmDataTable();
    ~FmDataTable() override;
    static FmDataTable* _instance;
};

} // namespace filemon

#endif
