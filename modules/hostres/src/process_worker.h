// hostres-module: the process tables' readings, kept off the core thread.
//
// Reading /proc costs tens of microseconds a process: at ten thousand
// processes a reading made on a request would hold every other request for
// most of a second. Each process group has a worker thread of its own that
// reads the process table into a fresh snapshot; the core thread takes a
// finished snapshot over at its next request (a pointer move under a short
// lock) and hands the rows it replaces back to the worker, which frees them.
// Requests answer from the rows they have and never wait for a reading:
//  - a request that finds its rows a period old asks for a reading;
//  - while the table is being read (a request within the last 10 minutes)
//    the worker also reads again whenever its last reading is a period old,
//    so a manager that keeps polling gets rows no older than the period and
//    one reading; after a longer quiet spell the first request answers from
//    the last reading and asks for a new one.
// The worker holds its lock only to hand snapshots over, never while it
// reads or asks the core for the uptime (a module thread must not hold its
// own lock while it calls into the core).
#ifndef HOSTRES_PROCESS_WORKER_H
#define HOSTRES_PROCESS_WORKER_H

#include "hostres.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace tehostres {

// Snapshot: the rows of one reading, with a member `uint32_t stamp` (the
// uptime when the reading ended, never 0) that the worker fills in.
template <class Snapshot>
class CProcessWorker {
public:
    // Reads into a fresh snapshot, on the worker thread; false when stop
    // turned true before the reading ended (the snapshot is then dropped).
    using Read = std::function<bool(Snapshot* out, const std::atomic<bool>& stop)>;

    // After this long without a request (hundredths of a second) the worker
    // stops reading on its own.
    static constexpr uint32_t kKeepReading = 60000;
    // The worker's nice value (Linux: per thread).
    static constexpr int kNice = 10;

    CProcessWorker(Read read, uint32_t period) : m_read(std::move(read)), m_period(period) {}
    ~CProcessWorker() { Stop(); }
    CProcessWorker(const CProcessWorker&) = delete;
    CProcessWorker& operator=(const CProcessWorker&) = delete;

    // Starts the thread with its first reading; false (logged) when no
    // thread could be made.
    bool Start(const char* what)
    {
        std::lock_guard<std::mutex> g(m_lock);
        m_wanted = true;
        try {
            m_thread = std::thread(&CProcessWorker::Run, this);
        } catch (...) {
            KXLog(2, "hostres: no thread could be started to read %s", what);
            return false;
        }
        return true;
    }

    // Waits up to ms milliseconds for a finished reading; true when one is
    // ready to take.
    bool WaitReady(int ms)
    {
        std::unique_lock<std::mutex> lk(m_lock);
        return m_done.wait_for(lk, std::chrono::milliseconds(ms), [this] { return m_ready != nullptr; });
    }

    // Core thread, at every request: the finished reading not taken yet,
    // else null.
    std::unique_ptr<Snapshot> Take()
    {
        std::lock_guard<std::mutex> g(m_lock);
        return std::move(m_ready);
    }

    // Core thread: rows taken earlier and now replaced; the worker frees
    // them.
    void Recycle(std::unique_ptr<Snapshot> old)
    {
        if (!old)
            return;
        {
            std::lock_guard<std::mutex> g(m_lock);
            if (!m_stop) {
                std::swap(m_spent, old);   // old: null, or rows not freed yet
                m_wake.notify_one();
            }
        }
        // what is left in old is freed here, outside the lock
    }

    // Core thread, at every request after Take: its uptime and the stamp of
    // the rows it answers from (0: none yet). Asks for a reading when those
    // rows are a period old and none is under way or waiting.
    void Used(uint32_t now, uint32_t stamp)
    {
        std::lock_guard<std::mutex> g(m_lock);
        m_lastUse = now;
        bool wake = !m_reading;      // the worker starts pacing its readings
        m_reading = true;
        if (Stale(stamp, now, m_period) && !m_busy && !m_ready && !m_wanted) {
            m_wanted = true;
            wake = true;
        }
        if (wake)
            m_wake.notify_one();
    }

    // Ends the thread: a reading under way gives up at its next process.
    // Idempotent.
    void Stop()
    {
        {
            std::lock_guard<std::mutex> g(m_lock);
            m_stop = true;
            m_wake.notify_one();
        }
        if (m_thread.joinable())
            m_thread.join();
        std::lock_guard<std::mutex> g(m_lock);
        m_ready.reset();
        m_spent.reset();
    }

private:
    using Clock = std::chrono::steady_clock;

    Clock::duration Period() const { return std::chrono::milliseconds(uint64_t(m_period) * 10); }

    void Run()
    {
        // A reading is background work: on a busy host it gives way to the
        // core thread (and to the rest of the host) rather than taking half
        // of the agent's share of a processor while requests wait.
        setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), kNice);
        std::unique_lock<std::mutex> lk(m_lock);
        while (!m_stop) {
            if (m_spent) {
                std::unique_ptr<Snapshot> spent = std::move(m_spent);
                lk.unlock();
                spent.reset();
                lk.lock();
                continue;
            }
            if (!m_wanted) {
                if (!m_reading) {
                    m_wake.wait(lk);
                    continue;
                }
                if (Clock::now() < m_nextCheck) {
                    m_wake.wait_until(lk, m_nextCheck);
                    continue;
                }
                // a request came within kKeepReading: read again when the
                // last reading is a period old
                m_nextCheck = Clock::now() + Period();
                lk.unlock();
                const uint32_t now = Uptime();
                lk.lock();
                if (now - m_lastUse >= kKeepReading)
                    m_reading = false;
                else if (!m_ready && !m_wanted && Stale(m_made, now, m_period))
                    m_wanted = true;
                continue;
            }
            m_wanted = false;
            m_busy = true;
            lk.unlock();
            auto snap = std::make_unique<Snapshot>();
            const bool done = m_read(snap.get(), m_stop);
            if (done) {
                const uint32_t now = Uptime();
                snap->stamp = now ? now : 1;   // 0 means never
            }
            lk.lock();
            m_busy = false;
            m_nextCheck = Clock::now() + Period();
            if (done) {
                m_made = snap->stamp;
                std::swap(m_ready, snap);   // an untaken one is never left: see Used
                m_done.notify_all();
            }
            lk.unlock();
            snap.reset();
            lk.lock();
        }
    }

    const Read m_read;
    const uint32_t m_period;
    // set under m_lock (so no wait misses it); a reading checks it between
    // processes without the lock
    std::atomic<bool> m_stop{false};
    std::mutex m_lock;
    std::condition_variable m_wake;        // the worker waits here
    std::condition_variable m_done;        // WaitReady waits here
    // guarded by m_lock
    bool m_wanted = false;                 // a reading was asked for
    bool m_busy = false;                   // a reading is under way
    bool m_reading = false;                // requests came recently: read every period
    uint32_t m_lastUse = 0;                // uptime of the last request
    uint32_t m_made = 0;                   // stamp of the last finished reading
    Clock::time_point m_nextCheck{};
    std::unique_ptr<Snapshot> m_ready;     // finished, not taken yet
    std::unique_ptr<Snapshot> m_spent;     // replaced rows to free
    std::thread m_thread;                  // last: started after the rest is made
};

}  // namespace tehostres

#endif
