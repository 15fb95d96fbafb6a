// The engine of one program entry: its settings, state, request queue and
// line tables, and the runner thread that works through the queue.
//
// Threads: SET callbacks on the core thread, event handlers on whatever
// thread pulsed, and one runner thread per entry while it has work. Runs of
// every kind, console lines included, happen on the runner thread, so no
// request or pulse ever waits for a program or for the core's dispatch lock
// held by someone waiting on it. Nothing here joins a thread: the runner
// thread owns a reference to its entry and ends on its own, also when the
// entry is gone (it is then retired and only reaps its child).
//
// The entry's mutex guards settings, state, queue and process id; the line
// tables have their own. No lock of the entry is held while it calls into
// the core.
#ifndef PROGRAMMABLE_RUNNER_H
#define PROGRAMMABLE_RUNNER_H

#include "line_table.h"

#include <kx/kx.h>

#include <sys/types.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace programmable {

enum RunState { STATE_IDLE = 1, STATE_RUNNING = 2, STATE_SUCCEEDED = 3, STATE_FAILED = 4, STATE_ABORTED = 5 };

enum RunKind {
    KIND_NORM = 1,
    KIND_IFILE,
    KIND_IOFILE,
    KIND_OFILE,
    KIND_CONSOLE,
    KIND_CONSOLE_IFILE,
    KIND_CONSOLE_IOFILE,
    KIND_CONSOLE_OFILE,
    KIND_IOEVENT,
    KIND_OEVENT
};

constexpr size_t kMaxQueuedRuns = 100;

struct ProgramConfig {
    int kind = KIND_NORM;
    std::string application = "no program";
    std::string inFile = "no file";
    std::string outFile = "no file";
    int onEvent = 0;
    int offEvent = 0;
    int completionEvent = 0;
    int eventStatus = 1;        // 1 ready, 2 fired, 3 always ready
    std::string community;
    std::string description = "no description";
    int condition = 1;          // 1 on success, 2 on failure, 3 either
    int lineEvent = 0;
    // Console lines run with the rights of every requester that made or
    // changed the entry (KXGetRequestAuthority texts joined); "" for the
    // console's own entries.
    std::string authority;
};

inline bool IsConsoleKind(int kind)
{
    return kind >= KIND_CONSOLE && kind <= KIND_CONSOLE_OFILE;
}

// "ProgrammableAllowConsole": console kinds run console commands (with the
// rights of the requesters that made the entry), so they need a key of
// their own.
bool ConsoleKindsAllowed();

class ProgramRunner : public CSubListener, public std::enable_shared_from_this<ProgramRunner> {
public:
    explicit ProgramRunner(int index);
    ~ProgramRunner() override;

    int Index() const { return m_index; }
    ProgramConfig Config() const;
    void SetConfig(const ProgramConfig& cfg);
    int State() const;
    int ExitCode() const;
    bool Busy() const;

    CSubTable& In() { return m_in; }
    CSubTable& Out() { return m_out; }
    CSubTable& Err() { return m_err; }
    CDataTable& Vars() { return m_vars; }

    void SetActive(bool active);
    // SET of state 2: a run unless one is running
    void RequestRun();
    // the turn-on handler: queues a run with the event's bindings
    void TurnOn(const KX_VARBINDLIST_T* binds);
    // SET of state 5 and the turn-off handler; false when nothing runs
    bool Abort();
    // SET of state 1: a finished entry back to idle
    void ResetIdle();
    // deactivation: abort, then idle with no output
    void Deactivate();
    // the entry is gone: abort, and let the runner thread only clean up
    void Retire();

    // Waits up to ms for every runner thread of the process to end.
    static bool WaitAllIdle(int ms);

    void OnNewLine(uint32_t number, const std::string& text) override;

private:
    enum Outcome { OUT_SUCCESS, OUT_FAILURE, OUT_NORUN };

    void StartLocked();
    static void ThreadMain(std::shared_ptr<ProgramRunner> self);
    void Loop();
    Outcome RunOnce(const ProgramConfig& cfg, const std::vector<std::string>& binds, int* exitCode);
    Outcome RunProgram(const ProgramConfig& cfg, const std::vector<std::string>& binds, const std::string& dir,
                       int* exitCode);
    Outcome RunConsole(const ProgramConfig& cfg, const std::string& dir);
    void Communicate(pid_t pid, int in, int out, int err, const std::string& input);
    void Complete(bool success, int exitCode);
    void SendQueueTrap(const ProgramConfig& cfg);
    bool AbortRequested() const;

    const int m_index;
    mutable std::mutex m_mutex;
    ProgramConfig m_cfg;
    int m_state = STATE_IDLE;
    int m_exitCode = 0;
    std::deque<std::vector<std::string>> m_queue;
    bool m_threadRunning = false;
    std::thread::id m_threadId;
    pid_t m_pid = 0;
    bool m_aborted = false;       // the current run was aborted
    bool m_abortedRun = false;    // the loop ends in state 5
    bool m_resetPending = false;  // the loop ends in state 1, without output
    bool m_active = false;
    bool m_retired = false;

    // the settings of the current run (runner thread only)
    ProgramConfig m_runCfg;

    CSubTable m_in, m_out, m_err;
    CDataTable m_vars;
};

}  // namespace programmable

#endif
