// The log monitor engine: clients grouped by update interval, one monitor
// thread per interval holding one logger per file pattern, a deletion
// thread for threads left without clients, the read positions kept in the
// state file, and the re-read requests of the statistics table.
//
// Clients are detached synchronously: once RemoveMonitor returns, no
// callback reaches the owner. Callbacks run on monitor threads with no
// engine lock held.
#ifndef LOGMONX_ENGINE_H
#define LOGMONX_ENGINE_H

#include "client.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <istream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace log_monitor {

class CMultiLine;
class CLogMonitorEngine;

class CMonitorThread {
public:
    CMonitorThread(CLogMonitorEngine* engine, int interval);
    ~CMonitorThread();
    CMonitorThread(const CMonitorThread&) = delete;
    CMonitorThread& operator=(const CMonitorThread&) = delete;

    void Start();
    void Add(const ClientInfo& info);
    // Runs a pass now instead of at the end of the period.
    void Kick();
    // Asks the thread to end; Join waits at most ms milliseconds for it.
    void RequestStop();
    bool Join(int ms);
    uint64_t Passes() const { return m_passes.load(); }
    int Interval() const { return m_interval; }

    // Clients registered with this thread (engine lock).
    std::map<std::pair<void*, std::string>, ClientLinkPtr> registrations;

private:
    void Run();
    void MergePending();
    void Pass();

    CLogMonitorEngine* m_engine;
    int m_interval;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<ClientInfo> m_pending;
    bool m_stop = false;
    bool m_kick = false;
    std::atomic<uint64_t> m_passes{0};
    std::atomic<bool> m_finished{false};
    std::map<std::string, std::unique_ptr<CMultiLine>> m_loggers;  // monitor thread only
    std::thread m_thread;
};

class CLogMonitorEngine {
public:
    // stateFile: full path of the state file, empty for none. booted: true
    // once the agent has finished starting (clients added before then catch
    // up on what was written while the agent was down).
    static CLogMonitorEngine* Init(const std::string& stateFile, bool (*booted)());
    static void Destroy();
    static CLogMonitorEngine* Instance() { return _instance; }
    // Whether the agent has finished starting (and replaying its saved state).
    bool Booted() const { return !m_booted || m_booted(); }

    // False when the pattern names no file pattern.
    bool Add(ClientInfo info);
    bool RemoveMonitor(const std::string& pattern, int interval, void* owner);

    bool GetOldPosition(const std::string& path, int64_t& pos) const;
    void SetNewPosition(const std::string& path, void* owner, int64_t value);
    bool PeekNewPosition(const std::string& path, void* owner, int64_t& value) const;
    bool GetNewPosition(const std::string& path, void* owner, int64_t& value);
    void UpdateStateFile(const std::map<std::string, int64_t>& positions);

    static int MonitorType(const std::string& pattern);

    // For tests: run a pass of every thread now; number of threads; passes of one.
    void KickAll();
    size_t ThreadCount();
    uint64_t Passes(int interval);

    // State file lines of the older form (files without the quoted-keys
    // header): "path=position", split at the last '='.
    static bool ParseStateLine(const std::string& line, std::string& path, int64_t& pos);
    // The positions of a state file of either form.
    static void ReadState(std::istream& in, std::map<std::string, int64_t>& out);

private:
    CLogMonitorEngine(const std::string& stateFile, bool (*booted)());
    ~CLogMonitorEngine();
    void ReadStateFile();
    void DeletionLoop();

    static CLogMonitorEngine* _instance;

    std::string m_stateFile;
    bool (*m_booted)();
    std::map<std::string, int64_t> m_old;
    std::map<std::string, int64_t> m_state;
    std::mutex m_stateMutex;
    mutable std::mutex m_requestMutex;
    std::map<std::pair<void*, std::string>, int64_t> m_requests;
    std::mutex m_mutex;  // threads, registrations, dying
    std::map<int, std::unique_ptr<CMonitorThread>> m_threads;
    std::vector<std::unique_ptr<CMonitorThread>> m_dying;
    bool m_beforeBoot = true;
    bool m_stop = false;
    std::condition_variable m_deletionCv;
    std::thread m_deletion;
};

} // namespace log_monitor

#endif
