/*
 * Runs the detectors that control rows ask for and brings their findings back to those rows. The
 * manager creates a detector when the first row registers with it and deletes it when the last row
 * leaves; in between, each row's instance moves between an inactive and an active list. Activation
 * starts the work and the last deactivation stops it. Packet detectors are fed by network
 * callbacks and a timer, while monitors run as a task that queues its findings for a timer. Both
 * timers pass the findings to RaiseIntrusions with no lock held, because events raised there may
 * lead back into the detectors.
 */
#include "detector.h"

#include "loginmonitor.h"
#include "packet.h"
#include "pingflood.h"
#include "portscan.h"
#include "synflood.h"
#include "tables.h"

namespace security {

CDetectorManager* g_detector_manager = nullptr;

// ---- instances -------------------------------------------------------------------------------

CInstance::CInstance(CSecurityControlRow* row, CSecurityParamRow* param) : m_row(row)
{
    if (row) {
        m_control = row->GetIndex();
        m_serial = row->Serial();
        m_ifIndex = row->GetDataSourceIndex();
    }
    // The settings are copied once, at registration; the row pointer then serves as the key for
    // finding the instance again.
    if (param) {
        m_params.paramA = param->paramA;
        m_params.paramB = param->paramB;
        m_params.param1 = param->param1;
        m_params.param2 = param->param2;
        m_params.param3 = param->param3;
    }
}

CInstance::~CInstance() = default;

void CInstance::SetIdentity(uint32_t control, uint64_t serial, int ifIndex)
{
    m_control = control;
    m_serial = serial;
    m_ifIndex = ifIndex;
}

Intrusion CInstance::Found(uint32_t detector, std::string message) const
{
    Intrusion i;
    i.control = m_control;
    // The serial travels with the finding, so RaiseIntrusions can tell the row it was made for
    // from a later one with the same index.
    i.serial = m_serial;
    i.detector = detector;
    i.message = std::move(message);
    return i;
}

// ---- detectors -------------------------------------------------------------------------------

IDetector::IDetector(uint32_t id) : m_id(id) {}

IDetector::~IDetector()
{
    for (CInstance* i : m_active)
        delete i;
    for (CInstance* i : m_inactive)
        delete i;
}

CInstance* IDetector::CreateInstance(CSecurityControlRow* row, CSecurityParamRow* param)
{
    return new CInstance(row, param);
}

// Called with m_mutex held. The instance leaves the list but is not deleted, so the caller has to
// put it in the other list or delete it; null means the row has none there.
CInstance* IDetector::Take(std::list<CInstance*>& from, CSecurityControlRow* row)
{
    for (auto it = from.begin(); it != from.end(); ++it)
        if ((*it)->Row() == row) {
            CInstance* i = *it;
            from.erase(it);
            return i;
        }
    return nullptr;
}

bool IDetector::RegisterClient(CSecurityControlRow* row, CSecurityParamRow* param)
{
    CInstance* inst = CreateInstance(row, param);
    Lock g(m_mutex);
    m_inactive.push_back(inst);
    return true;
}

bool IDetector::DeregisterClient(CSecurityControlRow* row)
{
    CInstance* inst;
    {
        Lock g(m_mutex);
        inst = Take(m_active, row);
        if (!inst)
            inst = Take(m_inactive, row);
    }
    delete inst;
    return inst != nullptr;
}

bool IDetector::Activate(CSecurityControlRow* row)
{
    {
        Lock g(m_mutex);
        CInstance* inst = Take(m_inactive, row);
        if (!inst)
            return false;
        m_active.push_back(inst);
    }
    // Runs on each activation, also when the detector is already working, so a Start has to cope
    // with repeats: packet detectors skip known interfaces, monitors return when a task exists.
    return Start();
}

bool IDetector::Deactivate(CSecurityControlRow* row)
{
    bool stop;
    {
        Lock g(m_mutex);
        CInstance* inst = Take(m_active, row);
        if (!inst)
            return false;
        m_inactive.push_back(inst);
        // With rows A and B active, taking out A leaves the detector running and taking out B
        // stops it.
        stop = m_active.empty();
    }
    // a monitor's Stop waits for its task, whose loop takes the mutex
    if (stop)
        Stop();
    return true;
}

bool IDetector::HasClients()
{
    Lock g(m_mutex);
    return !m_active.empty() || !m_inactive.empty();
}

bool IDetector::isNotifying(CSecurityControlRow* row)
{
    Lock g(m_mutex);
    for (CInstance* i : m_active)
        if (i->Row() == row)
            return true;
    for (CInstance* i : m_inactive)
        if (i->Row() == row)
            return true;
    return false;
}

size_t IDetector::ActiveCount()
{
    Lock g(m_mutex);
    return m_active.size();
}

// ---- packet detectors ------------------------------------------------------------------------

IPacketDetector::IPacketDetector(uint32_t id, const KX_NETIF_FILTER_T& filter) : IDetector(id), m_filter(filter) {}

IPacketDetector::~IPacketDetector()
{
    StopTimer();
}

bool IPacketDetector::Start()
{
    OnStart();
    Lock g(m_mutex);
    bool ok = false, tried = false;
    for (CInstance* i : m_active) {
        const int ifIndex = i->IfIndex();
        // One registration serves every instance on an interface: two rows on interface 2 register
        // once.
        if (m_registrations.count(ifIndex))
            continue;
        tried = true;
        const int id = KXNetifRegister(ifIndex, m_filter, PacketProc, this, 0);
        ok = id != 0;
        if (ok)
            m_registrations[ifIndex] = id;
    }
    return tried && ok;
}

bool IPacketDetector::Stop()
{
    {
        Lock g(m_mutex);
        for (auto it = m_registrations.rbegin(); it != m_registrations.rend(); ++it)
            KXNetifDeregister(it->second);
        m_registrations.clear();
    }
    OnStop();
    return true;
}

void IPacketDetector::PacketProc(const KX_PACKET_T* pkt, void* user)
{
    if (IsDirected(pkt))
        static_cast<IPacketDetector*>(user)->OnPacket(pkt);
}

void IPacketDetector::StartTimer(const char* source, int line)
{
    StopTimer();
    m_timer = KXTimerAddDebug(TimerProc, 100, this, "COMPONENT", source, line);
}

void IPacketDetector::StopTimer()
{
    if (m_timer)
        KXTimerRemove(m_timer);
    m_timer = 0;
}

int IPacketDetector::TimerProc(uint32_t, uint32_t, void* user)
{
    std::vector<Intrusion> found;
    {
        auto* self = static_cast<IPacketDetector*>(user);
        Lock g(self->m_mutex);
        self->Tick(&found);
    }
    // The handlers of these reports may stop or delete this detector: from
    // here on nothing of it is touched.
    RaiseIntrusions(found);
    return 0;
}

// ---- monitors --------------------------------------------------------------------------------

sarn::ITaskManager* CSecurityTaskManager::m_instance = nullptr;

sarn::ITaskManager* CSecurityTaskManager::Instance()
{
    if (!m_instance)
        m_instance = sarn::CTaskManagerFactory::Create("Security Tasks");
    return m_instance;
}

void CSecurityTaskManager::Destroy()
{
    if (m_instance)
        m_instance->Shutdown();
    sarn::CTaskManagerFactory::Destroy(m_instance);
    m_instance = nullptr;
}

IMonitor::IMonitor(uint32_t id, const char* description) : IDetector(id), m_description(description) {}

IMonitor::~IMonitor()
{
    if (m_drainTimer)
        KXTimerRemove(m_drainTimer);
}

bool IMonitor::Start()
{
    if (m_taskId != 0)
        return true;
    // Set before Submit, since the task may run at once and its Pause would otherwise report that
    // it should end.
    m_running = true;
    m_status = 0;
    sarn::ITaskManager* tm = CSecurityTaskManager::Instance();
    m_taskId = tm ? tm->Submit(*this) : 0;
    if (m_taskId == 0) {
        m_running = false;
        KXLog(2, "svrsecurity: the %s task could not be started", m_description.c_str());
        return false;
    }
    if (m_drainTimer == 0)
        m_drainTimer = KXTimerAdd(DrainProc, 50, this);
    return true;
}

bool IMonitor::Stop()
{
    if (m_taskId != 0) {
        sarn::ITaskManager* tm = CSecurityTaskManager::Instance();
        tm->Cancel(m_taskId);
        // the task's own thread never waits for itself
        if (std::this_thread::get_id() != m_taskThread.load())
            tm->Join(m_taskId, false);
        m_taskId = 0;
    }
    m_status = 3;
    if (m_drainTimer)
        KXTimerRemove(m_drainTimer);
    m_drainTimer = 0;
    // The timer is gone by now, so findings still queued would reach nobody; they are dropped and
    // do not show up after a restart.
    std::lock_guard<std::mutex> g(m_queueMutex);
    m_queue.clear();
    return true;
}

bool IMonitor::Cancel()
{
    if (!m_running.exchange(false))
        return false;
    m_status = 2;
    // Taking the mutex before the notify closes the gap in which Pause has tested m_running but is
    // not yet waiting, and would then sleep out its full time.
    std::lock_guard<std::mutex> g(m_pauseMutex);
    m_pauseCv.notify_all();
    return true;
}

// Sleeps for up to ms milliseconds, but Cancel ends the wait early. False tells the task to leave
// its loop.
bool IMonitor::Pause(int ms)
{
    std::unique_lock<std::mutex> g(m_pauseMutex);
    m_pauseCv.wait_for(g, std::chrono::milliseconds(ms), [this] { return !m_running.load(); });
    return m_running.load();
}

void IMonitor::Report(std::vector<Intrusion>&& found)
{
    if (found.empty())
        return;
    std::lock_guard<std::mutex> g(m_queueMutex);
    for (Intrusion& i : found)
        m_queue.push_back(std::move(i));
}

int IMonitor::DrainProc(uint32_t, uint32_t, void* user)
{
    auto* self = static_cast<IMonitor*>(user);
    std::vector<Intrusion> found;
    {
        std::lock_guard<std::mutex> g(self->m_queueMutex);
        // Swapping keeps the lock short, so a monitor's Report is not held up while events are
        // raised.
        found.swap(self->m_queue);
    }
    RaiseIntrusions(found);
    return 0;
}

// ---- manager ---------------------------------------------------------------------------------

const CDetectorManager::entry_t CDetectorManager::m_detector_table[] = {
    {"SYN flood", 1, DETECTOR_SYNFLOOD, CSYNFlood::Create},
    {"Ping flood", 1, DETECTOR_PINGFLOOD, CPingFlood::Create},
    {"Login monitor", 2, DETECTOR_LOGIN, CLoginMonitor::Create},
    {"Port Scan", 1, DETECTOR_PORTSCAN, CPortScan::Create},
};
// Has to equal the number of entries above: it sizes m_detectors, and Register uses the same
// position in both.
const uint32_t CDetectorManager::m_detector_table_size = 4;

CDetectorManager::CDetectorManager() : m_detectors(m_detector_table_size, nullptr) {}

CDetectorManager::~CDetectorManager()
{
    for (IDetector*& d : m_detectors) {
        if (d) {
            // Stop is called while the object is still whole; from a base destructor the derived
            // OnStop could no longer be reached. The task manager goes last because stopping a
            // monitor uses it.
            d->Stop();
            delete d;
            d = nullptr;
        }
    }
    CSecurityTaskManager::Destroy();
}

IDetector* CDetectorManager::Detector(uint32_t d) const
{
    // Detector numbers start at 1: 4 is in slot 3, while 0 and 5 give null.
    return d >= 1 && d <= m_detectors.size() ? m_detectors[d - 1] : nullptr;
}

bool CDetectorManager::Register(CSecurityControlRow* row, uint32_t d, CSecurityParamRow* param)
{
    if (d < 1 || d > m_detectors.size())
        return false;
    IDetector*& det = m_detectors[d - 1];
    if (!det) {
        det = m_detector_table[d - 1].factory();
        det->SetDetectorIndex(d);
    }
    return det->RegisterClient(row, param);
}

void CDetectorManager::Deregister(CSecurityControlRow* row, uint32_t d)
{
    IDetector* det = Detector(d);
    if (!det)
        return;
    det->DeregisterClient(row);
    // Inactive clients count too, so a detector that is merely switched off stays until its last
    // row deregisters.
    if (!det->HasClients()) {
        det->Stop();
        delete det;
        m_detectors[d - 1] = nullptr;
    }
}

bool CDetectorManager::Activate(CSecurityControlRow* row)
{
    // Each detector is asked; one without an inactive instance for this row returns false, which
    // is ignored.
    for (IDetector* d : m_detectors)
        if (d)
            d->Activate(row);
    return true;
}

void CDetectorManager::Deactivate(CSecurityControlRow* row)
{
    for (IDetector* d : m_detectors)
        if (d)
            d->Deactivate(row);
}

}  // namespace security
