// The monitoring job of one active control row: each run selects the paths
// of the row's directory, pattern, file type and name filter, keeps one
// watcher per path and submits the idle ones to the worker pool. It is also
// the watchers' listener: values go into the data table, changes become the
// row's event and a count in the data table.
#ifndef FILEMON_MONITOR_H
#define FILEMON_MONITOR_H

#include "listener.h"
#include "watcher.h"

#include <brenic/pool.h>
#include <mav/mav.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace filemon {

class FmDataTable;

// What a control row shares with its monitors, which may outlive it on the
// pool. Only the monitor whose generation is current may report; a stopped
// monitor's reports are dropped, checked under the mutex, so once a row has
// stopped its monitor no report of it touches the row or the data table.
struct RowShared {
    std::mutex mutex;
    uint64_t generation = 0;   // of the monitor that reports; 0 none
    int eventStatus = 1;       // column 11
    uint32_t lastEvent = 0;    // column 18
    int32_t filesMatched = 0;  // column 20
    int32_t eventsSent = 0;    // column 21
    uint64_t runs = 0;         // runs ended, and value reports taken (for tests)
    uint64_t states = 0;
};

// The row's settings as they were when monitoring started (they cannot
// change while the row is active).
struct MonitorConfig {
    uint32_t row = 0;           // the control row's index
    std::string directory;
    std::string pattern = "*";
    std::string description;
    std::string filter = ".*";
    uint32_t period = 300;      // seconds
    uint32_t attribute = ATTR_SIZE;
    uint32_t fileType = 1;
    int32_t maximum = 1000;
    bool followLinks = false;
    bool include = true;
    int event = 0;
    int severity = 1;
    bool dataTable = true;
};

// Index of a path's data row: the control index, n, then the last n octets
// of the path, n at most 115 so that every identifier under the data table
// stays within 128 sub-identifiers.
constexpr size_t kMaxIndexOctets = 115;
std::vector<uint32_t> DataIndex(uint32_t row, const std::string& path);

class Monitor : public brenic::Job, public IFileListener {
public:
    Monitor(const MonitorConfig& config, std::shared_ptr<RowShared> shared, uint64_t generation,
            brenic::ThreadPool* pool, FmDataTable* data);
    ~Monitor() override;

    void Run() override;
    void NotifyOnChange(Message& message) override;
    void NotifyState(Message& message) override;

    void ClearDataList();
    void GetData(std::vector<Message>& out);
    bool DirectoryStillResponds();

    // Takes the monitor and its watchers out of the pool's queue and tells
    // whether none of them is running; only for a stopped monitor.
    bool CancelAndCheckIdle();

    size_t WatcherCount() const { return m_watchers.size(); }

private:
    bool Current();
    // A path found that leads to one of the agent's own files: logged once.
    void RefuseOwn(const std::string& path);
    // Whether this change counts as a sent event (the row names an event
    // that exists and its event status allows it); counts it when it does.
    bool TakeEvent();
    // The trap .0.56 of a counted change, pulsed with no lock held.
    void SendEvent(const Message& message);

    std::recursive_mutex m_listLock;
    MonitorConfig m_config;
    std::vector<Message> m_messages;
    std::map<std::string, FileWatcher*> m_watchers;
    std::set<std::string> m_refused;
    MAV* m_filter = nullptr;
    uint32_t m_matched = 0;
    bool m_firstRun = true;
    std::shared_ptr<RowShared> m_shared;
    uint64_t m_generation;
    brenic::ThreadPool* m_pool;
    FmDataTable* m_data;
};

} // namespace filemon

#endif
