// The machinery every detector shares: the instance a control row gets in a
// detector, the detector base with its active and inactive instances, the
// packet-detector base that registers for captured frames on the instances'
// interfaces, the monitor base that runs a detector as a task of its own,
// and the manager with its static table of detector kinds.
//
// Threads: requests, captured frames and timers arrive on the core thread one
// at a time; only the log-in monitor reads on a thread of its own. An
// intrusion is never reported while a detector holds its mutex: detectors
// collect what they found and report it once the mutex is released, and the
// monitor's thread hands its findings to a core timer. Reporting pulses
// events, whose handlers may deactivate or destroy the very rows a detector
// was walking.
#ifndef SVRSECURITY_DETECTOR_H
#define SVRSECURITY_DETECTOR_H

#include <kx/kx.h>
#include <sarn/taskmanager.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace security {

class CSecurityControlRow;
class CSecurityParamRow;

enum __DETECTOR_ID___ : uint32_t {
    DETECTOR_SYNFLOOD = 1,
    DETECTOR_PINGFLOOD = 2,
    DETECTOR_PORTSCAN = 5,
    DETECTOR_LOGIN = 6
};

// What a detector found, for the control row that was its client when it
// was found (the row's serial tells a re-created row of the same index).
struct Intrusion {
    uint32_t control = 0;
    uint64_t serial = 0;
    uint32_t detector = 0;
    std::string message;
};

// Writes each intrusion into the log of its control row when that row is
// still the same and active. Core thread only.
void RaiseIntrusions(const std::vector<Intrusion>& found);

// The parameters of a parameter row, copied when the instance is made (the
// row cannot change while its control row is active).
struct InstanceParams {
    std::string paramA, paramB;
    int32_t param1 = 0, param2 = 0, param3 = 0;
};

class CInstance {
public:
    // Null rows are allowed for tests: index 0, ifIndex 0.
    CInstance(CSecurityControlRow* row, CSecurityParamRow* param);
    virtual ~CInstance();
    CInstance(const CInstance&) = delete;
    CInstance& operator=(const CInstance&) = delete;

    CSecurityControlRow* Row() const { return m_row; }
    uint32_t ControlIndex() const { return m_control; }
    uint64_t Serial() const { return m_serial; }
    // The ifIndex of the row's data source (0 matches no frame).
    int IfIndex() const { return m_ifIndex; }
    const InstanceParams& Params() const { return m_params; }
    Intrusion Found(uint32_t detector, std::string message) const;

    // For tests without tables.
    void SetIdentity(uint32_t control, uint64_t serial, int ifIndex);
    void SetParams(const InstanceParams& p) { m_params = p; }

private:
    CSecurityControlRow* m_row;
    uint32_t m_control = 0;
    uint64_t m_serial = 0;
    int m_ifIndex = 0;
    InstanceParams m_params;
};

class IDetector {
public:
    explicit IDetector(uint32_t id);
    virtual ~IDetector();
    IDetector(const IDetector&) = delete;
    IDetector& operator=(const IDetector&) = delete;

    virtual bool Start() = 0;
    virtual bool Stop() = 0;
    virtual CInstance* CreateInstance(CSecurityControlRow* row, CSecurityParamRow* param);

    bool RegisterClient(CSecurityControlRow* row, CSecurityParamRow* param);
    bool DeregisterClient(CSecurityControlRow* row);
    bool Activate(CSecurityControlRow* row);
    bool Deactivate(CSecurityControlRow* row);
    bool HasClients();
    bool isNotifying(CSecurityControlRow* row);
    size_t ActiveCount();

    void SetDetectorIndex(uint32_t d) { m_detectorIndex = d; }
    uint32_t GetDetectorIndex() const { return m_detectorIndex; }
    uint32_t GetDetectorId() const { return m_id; }

protected:
    using Lock = std::lock_guard<std::recursive_mutex>;
    static CInstance* Take(std::list<CInstance*>& from, CSecurityControlRow* row);

    uint32_t m_detectorIndex = 0;
    std::list<CInstance*> m_active;
    std::list<CInstance*> m_inactive;
    uint32_t m_id;
    std::recursive_mutex m_mutex;
};

class IPacketDetector : public IDetector {
public:
    IPacketDetector(uint32_t id, const KX_NETIF_FILTER_T& filter);
    ~IPacketDetector() override;
    bool Start() override;
    bool Stop() override;
    virtual void OnPacket(const KX_PACKET_T* pkt) = 0;
    virtual void OnStart() = 0;
    virtual void OnStop() = 0;

    // The callback handed to the core: frames to or from the interface's own
    // address reach the detector, others are dropped.
    static void PacketProc(const KX_PACKET_T* pkt, void* user);

protected:
    // A one-second timer calling Update, for the detectors' OnStart.
    void StartTimer(const char* source, int line);
    void StopTimer();
    // Under the mutex: the intrusions of one tick.
    virtual void Tick(std::vector<Intrusion>* found) = 0;

private:
    static int TimerProc(uint32_t id, uint32_t now, void* user);
    std::map<int, int> m_registrations;   // ifIndex -> registration id
    KX_NETIF_FILTER_T m_filter;
    uint32_t m_timer = 0;
};

class IMonitor : public sarn::ITask, public IDetector {
public:
    IMonitor(uint32_t id, const char* description);
    ~IMonitor() override;
    bool Start() override;
    bool Stop() override;
    bool Cancel() override;
    int Status() const override { return m_status.load(); }
    const std::string& Description() override { return m_description; }

protected:
    // Waits up to ms, false once the task was cancelled.
    bool Pause(int ms);
    bool Running() const { return m_running.load(); }
    void SetStatus(int s) { m_status = s; }
    // From the task's thread: handed to the core thread within a moment.
    void Report(std::vector<Intrusion>&& found);
    void MarkTaskThread() { m_taskThread = std::this_thread::get_id(); }

private:
    static int DrainProc(uint32_t id, uint32_t now, void* user);
    std::string m_description;
    int m_taskId = 0;
    std::atomic<bool> m_running{false};
    std::atomic<int> m_status{3};
    std::mutex m_pauseMutex;
    std::condition_variable m_pauseCv;
    std::atomic<std::thread::id> m_taskThread{};
    std::mutex m_queueMutex;
    std::vector<Intrusion> m_queue;
    uint32_t m_drainTimer = 0;
};

// The "Security Tasks" task manager shared by the monitors.
class CSecurityTaskManager {
public:
    static sarn::ITaskManager* Instance();
    static void Destroy();

private:
    static sarn::ITaskManager* m_instance;
};

class CDetectorManager {
public:
    struct entry_t {
        const char* name;
        uint32_t kind;   // 1 packet detector, 2 task monitor
        uint32_t id;
        IDetector* (*factory)();
    };
    static const entry_t m_detector_table[];
    static const uint32_t m_detector_table_size;

    CDetectorManager();
    ~CDetectorManager();
    CDetectorManager(const CDetectorManager&) = delete;
    CDetectorManager& operator=(const CDetectorManager&) = delete;

    bool Register(CSecurityControlRow* row, uint32_t d, CSecurityParamRow* param);
    void Deregister(CSecurityControlRow* row, uint32_t d);
    bool Activate(CSecurityControlRow* row);
    void Deactivate(CSecurityControlRow* row);
    IDetector* Detector(uint32_t d) const;

private:
    std::vector<IDetector*> m_detectors;
};

extern CDetectorManager* g_detector_manager;

}  // namespace security

#endif
