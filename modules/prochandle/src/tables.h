// The process handle MIB under .1.3.6.1.4.1.1977.49: the control table (1.1),
// one data row per handle found (2.1) and the same handles by port (3.1),
// and the monitor whose one thread refreshes every active row.
#ifndef PROCHANDLE_TABLES_H
#define PROCHANDLE_TABLES_H

#include "scanner.h"

#include <mav/mav.h>
#include <melis/melis.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace prochandle {

using var_t = melis::IMelisGroup::var_t;

// Intervals are kept below this many seconds so that every period and wait
// computed from them fits comfortably.
constexpr int32_t kMaxInterval = 2147483647;

class PhControlRow : public melis::IMelisBasicControlRow {
public:
    PhControlRow();
    ~PhControlRow() override;

    void Get(int column, KX_ASNVALUE_T* value) const override;
    bool Assign(int column, const KX_ASNVALUE_T* value) override;
    bool Consistent(int column, const KX_ASNVALUE_T* value) const override;
    bool IsReady() const override;
    bool OnActivate() override;
    void OnDeactivate() override;

    // From the monitor, with the control table locked.
    void Update(uint32_t count, uint32_t time);
    uint32_t Stamp() const { return m_stamp; }

private:
    bool StartMonitoring();
    void StopMonitoring();

    std::string m_owner = "default", m_descr, m_process = ".*", m_filter = "ANY:*";
    int32_t m_interval = 3600;
    int32_t m_dataControl = 1;
    uint32_t m_lastUpdate = 0, m_count = 0;
    MAV* m_expr = nullptr;
    uint32_t m_stamp = 0;
};

class PhControlTable : public melis::IMelisBasicControlTable {
public:
    PhControlTable();
    melis::IMelisRow* CreateRow() override;
    static PhControlTable* Instance();
    static PhControlTable* Current() { return _instance; }
    static void DeleteInstance();

private:
    static PhControlTable* _instance;
};

// A handle as a row: the data table keys it by (control, sequence), the port
// table by (control, port, pid, descriptor).
struct HandleView {
    std::string name, local, remote;
    int32_t pid = 0, type = 0, fd = 0;
};

class PhDataRow : public melis::IMelisRow {
public:
    explicit PhDataRow(const HandleView& h) : m_h(h) {}
    void Get(int column, KX_ASNVALUE_T* value) const override;

private:
    HandleView m_h;
};

class PhPortRow : public melis::IMelisRow {
public:
    explicit PhPortRow(const HandleView& h) : m_h(h) {}
    void Get(int column, KX_ASNVALUE_T* value) const override;

private:
    HandleView m_h;
};

class PhDataTable : public melis::IMelisTable {
public:
    PhDataTable();
    static PhDataTable* Instance();
    static PhDataTable* Current() { return _instance; }
    static void DeleteInstance();

private:
    static PhDataTable* _instance;
};

class PhPortTable : public melis::IMelisTable {
public:
    PhPortTable();
    static PhPortTable* Instance();
    static PhPortTable* Current() { return _instance; }
    static void DeleteInstance();

private:
    static PhPortTable* _instance;
};

// Removes every data and port row of one control row (tables locked here).
void RemoveHandleRows(uint32_t control);

class PhMonitor {
public:
    static PhMonitor* Instance();
    // The monitor when there is one; never creates it.
    static PhMonitor* Current() { return _instance; }
    // Stops the thread and destroys the monitor; a no-op without one.
    static void Stop();

    bool Start();
    // interval in hundredths of a second; the monitor owns expression and
    // filter from here on, whatever it answers.
    bool Register(uint32_t index, uint64_t interval, MAV* expression, ph_filter_t* filter, int count,
                  uint32_t stamp);
    void DeRegister(uint32_t index);

private:
    struct Client {
        uint64_t interval = 0;
        uint32_t stamp = 0;
        ph_filter_t* filter = nullptr;
        int count = 0;
        MAV* expression = nullptr;
        uint32_t lastUpdate = 0;
        bool updated = false;
    };

    PhMonitor() = default;
    ~PhMonitor();
    static void Release(Client& c);
    void UpdateThread();
    void UpdateTables(uint32_t now, const std::vector<ph_handle_t>& handles);

    static PhMonitor* _instance;
    std::atomic<bool> m_running{false};
    std::thread m_thread;
    std::mutex m_mutex;
    std::condition_variable m_cond;
    bool m_wake = false;
    std::map<uint32_t, Client> m_clients;
    std::map<uint32_t, Client> m_retired;
};

} // namespace prochandle

#endif
