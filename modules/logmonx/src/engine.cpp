/*
 * Polls log files on one monitor thread per interval and remembers how far each file was read. Add
 * registers a client under (owner, pattern) and queues it on its interval's thread, where
 * MergePending attaches it to the logger for that pattern and Pass polls the loggers and collects
 * positions for UpdateStateFile. RemoveMonitor only detaches the client's link; the thread drops
 * the client on a later pass, and a thread without registrations goes to the deletion thread, so
 * the caller does not wait for it to end. Separate mutexes guard the threads with their
 * registrations, the position requests and the state map.
 */
#include "engine.h"

#include "logger.h"

#include <kx/kx.h>
#include <kx/statefile.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace log_monitor {

namespace {
// Longest wait between passes; intervals are bounded by the MIB, this keeps
// the deadline arithmetic far from overflow.
constexpr int64_t kMaxPeriodSeconds = int64_t(10) * 366 * 24 * 3600;
// How long closing waits for a monitor thread stuck in a read.
constexpr int kJoinMs = 10000;
// Longest state file line read: a path of PATH_MAX bytes, each quoted as \xHH.
constexpr size_t kMaxStateLine = 4 * 4096 + 64;
} // namespace

CLogMonitorEngine* CLogMonitorEngine::_instance = nullptr;

// ---- monitor thread ---------------------------------------------------------------------

CMonitorThread::CMonitorThread(CLogMonitorEngine* engine, int interval) : m_engine(engine), m_interval(interval)
{
    KXLog(5, "[LOGMON] Creating new monitor thread");
}

CMonitorThread::~CMonitorThread()
{
    KXLog(5, "[LOGMON] Deleting monitor thread");
}

void CMonitorThread::Start()
{
    m_thread = std::thread([this] { Run(); });
}

void CMonitorThread::Add(const ClientInfo& info)
{
    std::lock_guard<std::mutex> g(m_mutex);
    m_pending.push_back(info);
    m_cv.notify_all();
}

// The flag stays set until the next wait, so a kick during a pass leads to another pass right
// after it; several kicks before then count as one.
void CMonitorThread::Kick()
{
    std::lock_guard<std::mutex> g(m_mutex);
    m_kick = true;
    m_cv.notify_all();
}

// Looked at only between passes: a pass under way is finished first, and even a thread stopped at
// once makes one pass.
void CMonitorThread::RequestStop()
{
    std::lock_guard<std::mutex> g(m_mutex);
    m_stop = true;
    m_cv.notify_all();
}

// std::thread has no timed join, so this polls m_finished, which Run sets last. On false the
// thread has been detached and still uses this object, so the caller must release the object
// instead of deleting it.
bool CMonitorThread::Join(int ms)
{
    if (!m_thread.joinable())
        return true;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!m_finished.load()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            KXLog(2, "[LOGMON] Monitor thread of interval %d does not end; left running", m_interval);
            m_thread.detach();
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    m_thread.join();
    return true;
}

void CMonitorThread::MergePending()
{
    std::vector<ClientInfo> pending;
    {
        std::lock_guard<std::mutex> g(m_mutex);
        // Taking the whole list keeps the lock short; loggers are then built and initialised
        // without blocking Add, Kick or RequestStop.
        pending.swap(m_pending);
    }
    for (auto& info : pending) {
        // The row may have been removed between Add and this point, in which case no client is
        // made.
        if (!info.link->Alive())
            continue;
        auto it = m_loggers.find(info.pattern);
        if (it == m_loggers.end()) {
            auto logger = std::make_unique<CMultiLine>(m_engine, info.pattern, info.rolled);
            auto client = std::make_unique<CMonitorClient>(info);
            logger->AddClient(std::move(client));
            logger->Init();
            m_loggers.emplace(info.pattern, std::move(logger));
        } else {
            auto client = std::make_unique<CMonitorClient>(info);
            // The raw pointer is fetched before the move empties the unique_ptr, and used only if
            // the logger accepted the client.
            CMonitorClient* c = client.get();
            if (it->second->AddClient(std::move(client)))
                it->second->Introduce(c);
        }
    }
}

void CMonitorThread::Pass()
{
    MergePending();
    const uint32_t now = KXGetSysUpTime();
    std::map<std::string, int64_t> positions;
    for (auto it = m_loggers.begin(); it != m_loggers.end();) {
        // Detached clients go before the update, so a logger left with none is dropped unpolled.
        // The second call below catches those detached meanwhile; a logger emptied there is erased
        // on the next pass.
        it->second->ReapClients();
        if (it->second->Count() == 0) {
            KXLog(5, "[LOGMON] Deleting logger for file '%s'", it->first.c_str());
            it = m_loggers.erase(it);
            continue;
        }
        it->second->Update(now);
        it->second->ReapClients();
        it->second->Serialize(positions);
        ++it;
    }
    m_engine->UpdateStateFile(positions);
    // Counted after the state file update, so a raised count means that the pass's positions were
    // handed over.
    ++m_passes;
}

void CMonitorThread::Run()
{
    // Keeps the wait between 1 second and 316224000 seconds: an interval of 0 becomes 1, and
    // 2147483647 is cut to the upper bound.
    const int64_t seconds = m_interval < 1 ? 1 : (m_interval > kMaxPeriodSeconds ? kMaxPeriodSeconds : m_interval);
    for (;;) {
        const auto t0 = std::chrono::steady_clock::now();
        Pass();
        // Measured from the start of the pass: at 60 seconds, a pass of 5 leaves 55 to wait, and
        // one longer than the interval is followed by the next immediately.
        const auto deadline = t0 + std::chrono::seconds(seconds);
        std::unique_lock<std::mutex> lk(m_mutex);
        while (!m_stop && !m_kick) {
            if (!m_pending.empty()) {
                // Take new clients in at once so their files are positioned now.
                lk.unlock();
                // MergePending takes m_mutex itself, hence the unlock. The deadline stays as it
                // was, so new clients do not delay the next pass.
                MergePending();
                lk.lock();
                continue;
            }
            if (m_cv.wait_until(lk, deadline) == std::cv_status::timeout)
                break;
        }
        m_kick = false;
        if (m_stop)
            break;
    }
    // Loggers and their clients are destroyed on this thread before m_finished is set, so a
    // successful Join means they are gone.
    m_loggers.clear();
    m_finished = true;
}

// ---- engine -------------------------------------------------------------------------------

CLogMonitorEngine* CLogMonitorEngine::Init(const std::string& stateFile, bool (*booted)())
{
    // The arguments count only in the call that creates the engine; later calls return the
    // existing one unchanged.
    if (!_instance)
        _instance = new CLogMonitorEngine(stateFile, booted);
    return _instance;
}

void CLogMonitorEngine::Destroy()
{
    delete _instance;
    _instance = nullptr;
}

CLogMonitorEngine::CLogMonitorEngine(const std::string& stateFile, bool (*booted)())
    : m_stateFile(stateFile), m_booted(booted)
{
    ReadStateFile();
    // m_old stays as read at start and answers GetOldPosition without a lock, while m_state takes
    // in new positions. Starting from the copy keeps entries of files not monitored at present.
    m_state = m_old;
    m_deletion = std::thread([this] { DeletionLoop(); });
}

CLogMonitorEngine::~CLogMonitorEngine()
{
    std::vector<std::unique_ptr<CMonitorThread>> all;
    {
        std::lock_guard<std::mutex> g(m_mutex);
        for (auto& t : m_threads) {
            // Links are detached first, so no callback reaches a row from here on, even from a
            // thread that fails to end in time.
            for (auto& r : t.second->registrations)
                r.second->Detach();
            all.push_back(std::move(t.second));
        }
        m_threads.clear();
        m_stop = true;
        m_deletionCv.notify_all();
    }
    // DeletionLoop empties m_dying before it looks at m_stop, so threads retired earlier are
    // finished off too.
    m_deletion.join();
    // All are asked to stop before any is waited for, so they wind down side by side.
    for (auto& t : all)
        t->RequestStop();
    for (auto& t : all) {
        if (!t->Join(kJoinMs))
            (void)t.release();  // still running: its object must outlive it
    }
}

int CLogMonitorEngine::MonitorType(const std::string& pattern)
{
    return pattern.empty() ? 1 : 2;
}

bool CLogMonitorEngine::Add(ClientInfo info)
{
    // A pattern that is empty or made only of '|' names no file.
    if (MonitorType(info.pattern) != 2 || info.pattern.find_first_not_of('|') == std::string::npos)
        return false;
    // A one-way switch: once boot is reported, or when there is no function to ask, it stays off.
    // Clients added before that have catchUp set, whatever the caller put there.
    if (m_beforeBoot && (!m_booted || m_booted()))
        m_beforeBoot = false;
    // Held from the lookup to the registration, so RemoveMonitor cannot retire the thread in
    // between.
    std::lock_guard<std::mutex> g(m_mutex);
    info.catchUp = m_beforeBoot;
    auto it = m_threads.find(info.interval);
    if (it == m_threads.end()) {
        auto t = std::make_unique<CMonitorThread>(this, info.interval);
        it = m_threads.emplace(info.interval, std::move(t)).first;
        it->second->Start();
    }
    auto key = std::make_pair(info.owner, info.pattern);
    // A second registration of the same owner and pattern at this interval counts as success but
    // changes nothing; the first client keeps its settings.
    if (it->second->registrations.count(key))
        return true;
    // The link must be in place before the info is queued, because MergePending asks it whether
    // the client is still wanted.
    info.link = std::make_shared<ClientLink>(info.callback, info.owner, info.after);
    it->second->registrations.emplace(key, info.link);
    it->second->Add(info);
    return true;
}

// Pattern and interval must be those given to Add, or nothing is found and the result is false.
bool CLogMonitorEngine::RemoveMonitor(const std::string& pattern, int interval, void* owner)
{
    bool found = false;
    {
        std::lock_guard<std::mutex> g(m_mutex);
        auto it = m_threads.find(interval);
        if (it != m_threads.end()) {
            auto r = it->second->registrations.find(std::make_pair(owner, pattern));
            if (r != it->second->registrations.end()) {
                KXLog(5, "[LOGMON] Flagging monitor client to be removed later");
                r->second->Detach();
                it->second->registrations.erase(r);
                found = true;
            }
            // The last client takes the thread with it. Two rows at 60 seconds share one thread:
            // removing the first leaves it running, removing the second retires it, and a later
            // Add at 60 starts a new one.
            if (it->second->registrations.empty()) {
                KXLog(5, "[LOGMON] Flagging monitor thread '%s' for deletion", "logmonx monitor thread");
                m_dying.push_back(std::move(it->second));
                m_threads.erase(it);
                m_deletionCv.notify_all();
            }
        }
    }
    // Requests are keyed by the owner: a later row at the same address must
    // not inherit them.
    std::lock_guard<std::mutex> g(m_requestMutex);
    for (auto it = m_requests.begin(); it != m_requests.end();)
        it = it->first.first == owner ? m_requests.erase(it) : std::next(it);
    return found;
}

void CLogMonitorEngine::DeletionLoop()
{
    KXLog(5, "[LOGMON] Monitor deletion thread starting");
    std::unique_lock<std::mutex> lk(m_mutex);
    for (;;) {
        while (!m_dying.empty()) {
            auto t = std::move(m_dying.back());
            m_dying.pop_back();
            // Joining may take up to kJoinMs, so the lock is released to let Add and RemoveMonitor
            // go on meanwhile.
            lk.unlock();
            t->RequestStop();
            if (!t->Join(kJoinMs))
                (void)t.release();
            t.reset();
            lk.lock();
        }
        if (m_stop)
            break;
        m_deletionCv.wait(lk);
    }
}

bool CLogMonitorEngine::GetOldPosition(const std::string& path, int64_t& pos) const
{
    auto it = m_old.find(path);
    if (it == m_old.end())
        return false;
    pos = it->second;
    return true;
}

void CLogMonitorEngine::SetNewPosition(const std::string& path, void* owner, int64_t value)
{
    std::lock_guard<std::mutex> g(m_requestMutex);
    // A new request replaces one not yet picked up. PeekNewPosition leaves the request in place;
    // GetNewPosition removes it, so it is applied once.
    m_requests[std::make_pair(owner, path)] = value;
}

bool CLogMonitorEngine::PeekNewPosition(const std::string& path, void* owner, int64_t& value) const
{
    std::lock_guard<std::mutex> g(m_requestMutex);
    auto it = m_requests.find(std::make_pair(owner, path));
    if (it == m_requests.end())
        return false;
    value = it->second;
    return true;
}

bool CLogMonitorEngine::GetNewPosition(const std::string& path, void* owner, int64_t& value)
{
    std::lock_guard<std::mutex> g(m_requestMutex);
    auto it = m_requests.find(std::make_pair(owner, path));
    if (it == m_requests.end())
        return false;
    value = it->second;
    m_requests.erase(it);
    return true;
}

// Reads an unquoted "path=position" line. Splitting at the last '=' allows one in the path:
// "/var/log/a=b.log=120" gives "/var/log/a=b.log" and 120. Anything from the first '|' of the path
// on is dropped. Missing, malformed or overflowing numbers give false, and path may already be
// changed then, so use the outputs only on true.
bool CLogMonitorEngine::ParseStateLine(const std::string& line, std::string& path, int64_t& pos)
{
    size_t eq = line.rfind('=');
    if (eq == std::string::npos || eq == 0)
        return false;
    std::string num = line.substr(eq + 1);
    if (!num.empty() && num.back() == '\r')
        num.pop_back();
    if (num.empty())
        return false;
    errno = 0;
    char* endp = nullptr;
    long long v = std::strtoll(num.c_str(), &endp, 10);
    if (errno != 0 || *endp != '\0' || endp == num.c_str())
        return false;
    path = line.substr(0, eq);
    size_t bar = path.find('|');
    if (bar != std::string::npos)
        path.erase(bar);
    if (path.empty())
        return false;
    pos = v;
    return true;
}

void CLogMonitorEngine::ReadStateFile()
{
    if (m_stateFile.empty())
        return;
    std::ifstream in(m_stateFile, std::ios::binary);
    // A file that cannot be opened yields no lines, so the engine simply starts without old
    // positions.
    ReadState(in, m_old);
}

void CLogMonitorEngine::ReadState(std::istream& in, std::map<std::string, int64_t>& out)
{
    std::string line;
    bool first = true, quoted = false;
    while (std::getline(in, line)) {
        if (first) {
            first = false;
            // Only a header on the very first line turns on quoted entries; without it that line
            // is parsed like the rest. Lines that do not parse are skipped, and a path listed
            // twice keeps its last position.
            if (line == tessaro::kStateFileHeader) {
                quoted = true;
                continue;
            }
        }
        std::string path;
        int64_t pos;
        if (quoted && !line.empty() && line[0] == '"') {
            if (line.back() == '\r')
                line.pop_back();
            if (line.size() <= kMaxStateLine && tessaro::ParseStateFileEntry(line, path, pos))
                out[path] = pos;
        } else if (line.size() <= 4096 && ParseStateLine(line, path, pos)) {
            out[path] = pos;
        }
    }
}

void CLogMonitorEngine::UpdateStateFile(const std::map<std::string, int64_t>& positions)
{
    // Held through the whole write, because every monitor thread uses the same temporary name.
    // Each thread brings only its own files, and merging them into m_state keeps the others'
    // entries in the output.
    std::lock_guard<std::mutex> g(m_stateMutex);
    bool changed = false;
    for (auto& p : positions) {
        auto it = m_state.find(p.first);
        if (it == m_state.end() || it->second != p.second) {
            m_state[p.first] = p.second;
            changed = true;
        }
    }
    if (m_stateFile.empty() || !changed)
        return;
    // Written beside the old file and renamed over it, so a crash or a full
    // disk never leaves a torn state file.
    const std::string tmp = m_stateFile + ".tmp";
    // O_TRUNC clears what an interrupted write left behind, and O_NOFOLLOW makes the open fail if
    // the temporary name is a symbolic link.
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0640);
    if (fd < 0) {
        KXLogStateWrite(m_stateFile.c_str(), 0, (tmp + ": " + strerror(errno)).c_str());
        return;
    }
    FILE* f = fdopen(fd, "w");
    if (!f) {
        KXLogStateWrite(m_stateFile.c_str(), 0, strerror(errno));
        // A failed fdopen leaves the descriptor with the caller; after a successful one, fclose
        // closes it.
        close(fd);
        unlink(tmp.c_str());
        return;
    }
    bool ok = std::fprintf(f, "%s\n", tessaro::kStateFileHeader) >= 0;
    for (auto& e : m_state)
        ok = std::fputs(tessaro::StateFileEntry(e.first, e.second).c_str(), f) >= 0 && ok;
    // Each call stands before "&& ok" so that it runs even after an earlier failure; fclose in
    // particular must run to free the stream. The fsync puts the data on disk before the rename
    // makes it the current file.
    ok = std::fflush(f) == 0 && ok;
    ok = fsync(fileno(f)) == 0 && ok;
    ok = std::fclose(f) == 0 && ok;
    if (!ok || std::rename(tmp.c_str(), m_stateFile.c_str()) != 0) {
        KXLogStateWrite(m_stateFile.c_str(), 0, strerror(errno));
        unlink(tmp.c_str());
        return;
    }
    KXLogStateWrite(m_stateFile.c_str(), 1, nullptr);
}

void CLogMonitorEngine::KickAll()
{
    std::lock_guard<std::mutex> g(m_mutex);
    for (auto& t : m_threads)
        t.second->Kick();
}

size_t CLogMonitorEngine::ThreadCount()
{
    std::lock_guard<std::mutex> g(m_mutex);
    return m_threads.size();
}

uint64_t CLogMonitorEngine::Passes(int interval)
{
    std::lock_guard<std::mutex> g(m_mutex);
    auto it = m_threads.find(interval);
    // Zero also means that no thread runs at this interval. The lock keeps the thread object from
    // being retired during the read.
    return it == m_threads.end() ? 0 : it->second->Passes();
}

} // namespace log_monitor
