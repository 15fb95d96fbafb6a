/*
 * Runs an entry's program or console lines on a detached thread that works through a queue of
 * runs, and reports the result as output lines, an end state, an exit code and events. Callers
 * change the state, the queue and the flags under m_mutex; the thread pops a run, copies the
 * configuration to m_runCfg and does the slow work without the lock. A program run builds a
 * command, starts the child, moves data through its pipes and reaps it, while a console run hands
 * lines to the agent one at a time. One thread at a time serves an entry's queue and settles the
 * end state under the lock as it leaves. The thread holds a shared pointer to its runner, and a
 * process-wide count lets WaitAllIdle wait for such threads.
 */
#include "runner.h"

#include "command_line.h"
#include "config_files.h"
#include "process.h"
#include "row_authority.h"

#include <sarn/wstring.h>
#include <varnex/events.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <system_error>

namespace programmable {

namespace {

const char* const kEntry = ".1.3.6.1.4.1.1977.2.3.1";
const char* const kEnterprise = ".1.3.6.1.4.1.1977";
constexpr size_t kReadChunk = 10000;
// Counts wide characters, not bytes: it sizes the wchar_t buffer that takes the output of one
// console line.
constexpr int kConsoleOutput = 10000;
// Also the step by which Communicate counts silence, so the quiet limit is kept in multiples of
// it.
constexpr int kPollMs = 100;
// once the program has ended, its pipes are read until they close or stay
// silent this long (a child it left behind may hold them)
constexpr int kQuietAfterExitMs = 2000;

// The count of runner threads. Never destroyed: a detached thread may
// still be leaving it while the process exits.
struct ThreadCount {
    std::mutex mutex;
    std::condition_variable done;
    int running = 0;
};

ThreadCount& Threads()
{
    static ThreadCount* count = new ThreadCount;
    return *count;
}

// Takes +1 before a thread is created and -1 when creation fails or as the thread's last act, so
// the count never misses a thread that is still starting or leaving.
void AddThread(int delta)
{
    ThreadCount& t = Threads();
    std::lock_guard<std::mutex> lock(t.mutex);
    t.running += delta;
    if (t.running == 0)
        t.done.notify_all();
}

// A given text makes an octet string and intValue is then ignored; without one the binding is an
// integer. The caller must have grown the list beyond i first.
void AddBinding(KX_VARBINDLIST_T* list, int i, const std::string& oid, int intValue, const std::string* text)
{
    KX_VARBIND_T* vb = &list->list[i];
    KXObjidSetStr(&vb->oid, oid.c_str());
    if (text)
        KXVarBindSetOctets(vb, KX_ASN_OCTETSTRING, text->data(), int(text->size()));
    else
        KXVarBindSetInt(vb, KX_ASN_INTEGER, intValue);
}

// Column 5 of entry 7 gives .1.3.6.1.4.1.1977.2.3.1.5.7: the column comes before the row index.
std::string Column(int column, int index)
{
    return std::string(kEntry) + "." + std::to_string(column) + "." + std::to_string(index);
}

// Carries a completion from the runner thread to the timer callback. Complete allocates it; once
// the timer is accepted, CompletionTimer owns it and frees both the bindings and the record.
struct CompletionRecord {
    int event;
    KX_VARBINDLIST_T binds;
};

int CompletionTimer(uint32_t, uint32_t, void* user)
{
    auto* rec = static_cast<CompletionRecord*>(user);
    KX_OBJID_T trapOid, enterprise;
    KXObjidSetStr(&trapOid, ".1.3.6.1.4.1.1977.0.5");
    KXObjidSetStr(&enterprise, kEnterprise);
    // The specific trap number repeats the last arc of the trap OID, here 5, as it does for 58 and
    // 59 in the other two traps. Keep the pair in step.
    KXEventPulse(rec->event, &trapOid, &enterprise, 5, &rec->binds, nullptr);
    KXVarBindListFree(&rec->binds);
    // The record is gone after this, so the timer must not come round again with the same pointer.
    delete rec;
    return -1;
}

std::wstring Widen(const std::string& s)
{
    return sarn::Utf8ToWide(s);
}

std::string Narrow(const wchar_t* w)
{
    return sarn::WideToUtf8(w);
}

std::string Lower(std::string s)
{
    // tolower is undefined for negative values other than EOF, and bytes of UTF-8 text above 127
    // are negative where char is signed, hence the unsigned char parameter.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return s;
}

// A word filter. It keeps a console entry from unloading this
// module or stopping the agent by accident; it is no protection, which is
// why console kinds need their own init.cfg key.
bool RefusedConsoleLine(const std::string& line)
{
    std::string l = Lower(line);
    if (l.find("terminate") != std::string::npos)
        return true;
    // All three words must appear, in any order: "subagent unload programmable" is refused, while
    // "subagent load programmable" passes because "unload" is not in it.
    return l.find("subagent") != std::string::npos && l.find("unload") != std::string::npos &&
           l.find("programmable") != std::string::npos;
}

std::string InName(int index)
{
    return "in" + std::to_string(index) + ".txt";
}

std::string OutName(int index)
{
    return "out" + std::to_string(index) + ".txt";
}

}  // namespace

bool ConsoleKindsAllowed()
{
    // Starts at 0, so an absent key counts as not allowed. RunConsole asks again on each run, so
    // an entry configured earlier is still subject to the present setting.
    int flag = 0;
    return KXGetIniFlag("ProgrammableAllowConsole", &flag) && flag;
}

ProgramRunner::ProgramRunner(int index) : m_index(index)
{
    // Only the output lines get a listener, so text on the error stream raises no line events
    // through OnNewLine.
    m_out.SetListener(this);
}

ProgramRunner::~ProgramRunner()
{
    m_out.SetListener(nullptr);
}

ProgramConfig ProgramRunner::Config() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_cfg;
}

// A run in progress goes on with the copy in m_runCfg; the new values serve the next run. Complete
// is the exception: it reads m_cfg, so a change to the completion settings counts even for the run
// now ending.
void ProgramRunner::SetConfig(const ProgramConfig& cfg)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_cfg = cfg;
}

int ProgramRunner::State() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_state;
}

int ProgramRunner::ExitCode() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_exitCode;
}

// Not the same as a running state: after an abort the state is already STATE_ABORTED while the
// thread may still be cleaning up, and this stays true until Loop leaves.
bool ProgramRunner::Busy() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_threadRunning;
}

// TurnOn honours this flag, while RequestRun does not look at it.
void ProgramRunner::SetActive(bool active)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_active = active;
}

// ---- requests -------------------------------------------------------------------------------

void ProgramRunner::StartLocked()
{
    // The caller holds m_mutex and has already queued the run. If a thread is still there, for
    // example finishing an aborted run, it finds the new item when it next looks at the queue, so
    // no second one is started.
    m_state = STATE_RUNNING;
    if (m_threadRunning)
        return;
    AddThread(1);
    try {
        std::thread t(ThreadMain, shared_from_this());
        // The new thread may already be in Loop, but it blocks there on m_mutex, which the caller
        // holds. It therefore cannot clear m_threadId and m_threadRunning before they are set
        // here.
        m_threadId = t.get_id();
        m_threadRunning = true;
        t.detach();
    } catch (const std::system_error&) {
        AddThread(-1);
        // No thread will ever take the queued run, so it is dropped; otherwise it would be carried
        // out together with the next request.
        m_queue.clear();
        m_state = STATE_FAILED;
        KXLog(3, "programmable: entry %d: no thread for its run", m_index);
    }
}

void ProgramRunner::RequestRun()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // A request during a run is ignored, not queued as in TurnOn. After an abort the state is no
    // longer running, so a new request is accepted even though the old thread has not finished.
    if (m_retired || m_state == STATE_RUNNING)
        return;
    m_out.Clear();
    m_err.Clear();
    m_resetPending = false;
    // An empty list of binding texts: this run was not caused by an event.
    m_queue.emplace_back();
    StartLocked();
}

void ProgramRunner::TurnOn(const KX_VARBINDLIST_T* binds)
{
    // OnNewLine pulses its event on the runner thread. If that pulse leads straight back here, the
    // thread id matches and the event is dropped, as the entry would otherwise keep feeding
    // itself. The lambda releases the lock before the comparison, because m_mutex is taken again
    // below and is not recursive.
    if (std::this_thread::get_id() == [this] {
            std::lock_guard<std::mutex> lock(m_mutex);
            return m_threadId;
        }()) {
        KXLog(5, "[PROGRAMMABLE] Event feedback cycle detected. This event will be ignored.");
        return;
    }
    // The run happens later on another thread, so the bindings are turned into strings of our own
    // while the caller's list is still valid. This is done before taking the lock.
    std::vector<std::string> texts;
    if (binds) {
        std::vector<char> buf(kMaxTemplateBytes + 1);
        for (int i = 0; i < binds->count && binds->list; ++i) {
            KXAsnValueSprint(&binds->list[i].value, buf.data(), int(buf.size()));
            texts.emplace_back(buf.data());
        }
    }
    bool queueTrap = false;
    ProgramConfig cfg;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_active || m_retired)
            return;
        cfg = m_cfg;
        if (m_state == STATE_RUNNING) {
            // The trap goes out for each event that meets a running entry, including one whose run
            // is then dropped because the queue is full.
            queueTrap = true;
            if (m_queue.size() >= kMaxQueuedRuns) {
                KXLog(3, "programmable: entry %d: %zu runs already queued, this event is dropped", m_index,
                      m_queue.size());
            } else {
                m_queue.push_back(std::move(texts));
            }
        } else {
            m_out.Clear();
            m_err.Clear();
            m_resetPending = false;
            m_queue.push_back(std::move(texts));
            StartLocked();
        }
    }
    // Sent from the copied configuration after the lock is released, so a slow send does not hold
    // up State, Abort or the runner thread.
    if (queueTrap)
        SendQueueTrap(cfg);
}

bool ProgramRunner::Abort()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_state != STATE_RUNNING)
        return false;
    m_queue.clear();
    // Two flags with different lives: m_aborted tells the current run to stop and is cleared when
    // the next one starts, while m_abortedRun lets Loop report STATE_ABORTED if nothing follows.
    m_aborted = true;
    // The check for a positive pid matters: kill with 0 signals the caller's own process group,
    // which here would be the agent's.
    if (m_pid > 0 && m_pid != getpid()) {
        // The child leads its own group: whatever it started goes too.
        kill(-m_pid, SIGKILL);
        // Reaches the child itself even if the group signal found no such group.
        kill(m_pid, SIGKILL);
    }
    m_state = STATE_ABORTED;
    m_abortedRun = true;
    return true;
}

void ProgramRunner::ResetIdle()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_state == STATE_IDLE || m_state == STATE_RUNNING)
        return;
    m_out.Clear();
    m_err.Clear();
    m_vars.Clear();
    m_exitCode = 0;
    m_state = STATE_IDLE;
    m_abortedRun = false;
    // A thread that is still finishing would write its own end state and perhaps more output over
    // this reset. The flag makes Loop clear the output again and settle on idle when it leaves; a
    // new run request cancels it.
    m_resetPending = m_threadRunning;
}

void ProgramRunner::Deactivate()
{
    // Abort takes m_mutex itself, so it has to come before the lock below.
    Abort();
    std::lock_guard<std::mutex> lock(m_mutex);
    m_active = false;
    m_out.Clear();
    m_err.Clear();
    m_state = STATE_IDLE;
    m_exitCode = 0;
    m_abortedRun = false;
    m_resetPending = m_threadRunning;
}

// For an entry that is going away. Nothing in this file sets m_retired back, so no later request
// or completion event gets through; the thread may outlive the row, since it holds its own
// reference.
void ProgramRunner::Retire()
{
    Abort();
    std::lock_guard<std::mutex> lock(m_mutex);
    m_retired = true;
    m_active = false;
    m_queue.clear();
}

bool ProgramRunner::AbortRequested() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_aborted || m_retired;
}

bool ProgramRunner::WaitAllIdle(int ms)
{
    ThreadCount& t = Threads();
    std::unique_lock<std::mutex> lock(t.mutex);
    // True once no runner thread is left in the process, whichever entry it belonged to; false if
    // some are still running after ms milliseconds.
    return t.done.wait_for(lock, std::chrono::milliseconds(ms), [&t] { return t.running == 0; });
}

// ---- the runner thread ------------------------------------------------------------------------

void ProgramRunner::ThreadMain(std::shared_ptr<ProgramRunner> self)
{
    // a write to a program that closed its input fails with EPIPE instead
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    self->Loop();
    // The reference goes before the count: if it is the last one, the runner is destroyed here, so
    // WaitAllIdle does not report idle while a destructor is still running.
    self.reset();
    AddThread(-1);
}

void ProgramRunner::Loop()
{
    bool lastSuccess = false;
    bool ranAny = false;
    for (;;) {
        std::vector<std::string> binds;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // The empty queue, the end state and m_threadRunning are handled under one lock. A
            // request therefore either queues its run before this check, or sees no thread and
            // starts a new one; none is left behind. The order of the cases counts too: a pending
            // reset wins over an abort, and an abort over the last run's result.
            if (m_queue.empty() || m_retired) {
                if (m_resetPending) {
                    m_out.Clear();
                    m_err.Clear();
                    m_state = STATE_IDLE;
                    m_exitCode = 0;
                } else if (m_abortedRun) {
                    m_state = STATE_ABORTED;
                } else if (ranAny) {
                    m_state = lastSuccess ? STATE_SUCCEEDED : STATE_FAILED;
                }
                m_abortedRun = false;
                m_resetPending = false;
                m_threadRunning = false;
                m_threadId = std::thread::id();
                return;
            }
            binds = std::move(m_queue.front());
            m_queue.pop_front();
            // From here to the next pop the thread reads m_runCfg without the lock, which works
            // because nothing else writes it.
            m_runCfg = m_cfg;
            m_state = STATE_RUNNING;
            m_aborted = false;
            m_abortedRun = false;
        }
        const bool keep = m_runCfg.kind != KIND_IOEVENT && m_runCfg.kind != KIND_OEVENT;
        m_out.Clear();
        m_err.Clear();
        m_out.SetDataControl(keep);
        m_err.SetDataControl(keep);

        int exitCode = 0;
        Outcome outcome = RunOnce(m_runCfg, binds, &exitCode);
        bool aborted;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            aborted = m_aborted || m_retired;
            // An aborted run shows exit code 0, not the 137 that a child ended by SIGKILL would
            // give.
            m_exitCode = aborted ? 0 : exitCode;
        }
        ranAny = true;
        // OUT_NORUN also counts as no success, so the entry ends as STATE_FAILED; it differs from
        // OUT_FAILURE in raising no completion event.
        lastSuccess = outcome == OUT_SUCCESS;
        // an aborted run is neither a success nor a failure: no event
        if (!aborted && outcome != OUT_NORUN)
            Complete(lastSuccess, exitCode);
    }
}

ProgramRunner::Outcome ProgramRunner::RunOnce(const ProgramConfig& cfg, const std::vector<std::string>& binds,
                                              int* exitCode)
{
    *exitCode = 0;
    const int kind = cfg.kind;
    const bool readsInFile = kind == KIND_IFILE || kind == KIND_IOFILE || kind == KIND_CONSOLE_IFILE ||
                             kind == KIND_CONSOLE_IOFILE || kind == KIND_IOEVENT;
    const bool writesOutFile = kind == KIND_IOFILE || kind == KIND_OFILE || kind == KIND_CONSOLE_IOFILE ||
                               kind == KIND_CONSOLE_OFILE;
    // An empty directory stops the file kinds right here. Other kinds go on, and RunProgram checks
    // again if the command template itself asks for an input or output file.
    const std::string dir = SafeConfigDir();
    if ((readsInFile || writesOutFile) && dir.empty()) {
        KXLog(3, "programmable: entry %d: the configuration directory is missing or writable by others", m_index);
        return OUT_NORUN;
    }
    if (readsInFile) {
        std::vector<std::string> lines;
        if (!RowFileName(cfg.inFile) || !ReadLinesFile(dir, cfg.inFile, &lines)) {
            KXLog(3, "programmable: entry %d: cannot read the input file %s", m_index, cfg.inFile.c_str());
            return OUT_NORUN;
        }
        // Replaces the entry's input lines with the file's. Kinds that read no file use the lines
        // already in m_in.
        m_in.SetLines(std::move(lines));
    }
    if (IsConsoleKind(kind))
        return RunConsole(cfg, dir);
    return RunProgram(cfg, binds, dir, exitCode);
}

ProgramRunner::Outcome ProgramRunner::RunProgram(const ProgramConfig& cfg, const std::vector<std::string>& binds,
                                                 const std::string& dir, int* exitCode)
{
    CommandEnv env;
    // Entry 7 uses in7.txt and out7.txt in this directory, so entries running at the same time do
    // not share files.
    env.inPath = dir.empty() ? std::string() : dir + "/" + InName(m_index);
    env.outPath = dir.empty() ? std::string() : dir + "/" + OutName(m_index);
    const char* root = KXGetRootDir();
    env.agentDir = root ? root : "";
    const char* configDir = KXGetConfigDir();
    env.hasConfigDir = configDir != nullptr;
    env.configDir = configDir ? configDir : "";
    env.getenv = [](const std::string& name) -> const char* { return ::getenv(name.c_str()); };
    CommandLine cmd = BuildCommand(cfg.application, binds, env);

    // Logs name the template, never its expansion, which holds the
    // environment's values and the bindings.
    const char* tmpl = cfg.application.c_str();
    if (cmd.args.empty() || cmd.programFromBinding || !IsExecutableFile(cmd.args[0])) {
        KXLog(3, "programmable: entry %d: no executable program in %s", m_index, tmpl);
        return OUT_FAILURE;
    }
    if ((cmd.inParam || cmd.outParam) && dir.empty()) {
        KXLog(3, "programmable: entry %d: the configuration directory is missing or writable by others", m_index);
        return OUT_FAILURE;
    }
    if (cmd.inParam && !WriteLinesFile(dir, InName(m_index), m_in.Lines())) {
        KXLog(3, "programmable: entry %d: cannot write %s", m_index, InName(m_index).c_str());
        return OUT_FAILURE;
    }
    // Removes the file of an earlier run; if this program writes none, its old content would
    // otherwise be read below as new output.
    if (cmd.outParam)
        RemoveFile(dir, OutName(m_index));

    Child child;
    int statusFd = -1;
    int startError;
    {
        // The abort check and the recording of the pid share one lock with the start. An abort
        // comes either before, and no child is started, or after, and finds m_pid to signal.
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_aborted || m_retired) {
            KXLog(5, "programmable: Execution was aborted before process has been spawned: %s", tmpl);
            return OUT_FAILURE;
        }
        startError = StartChild(cmd.args, &child, &statusFd);
        if (startError == 0)
            m_pid = child.pid;
    }
    if (startError != 0) {
        KXLog(3, "programmable: entry %d: cannot start %s: %s", m_index, tmpl, strerror(startError));
        return OUT_FAILURE;
    }
    // A child can be started and still fail to execute the program. It exists all the same, so
    // this path closes the pipes and goes on to wait for it and reap it instead of returning.
    const int execError = ExecResult(statusFd);
    if (execError != 0) {
        KXLog(3, "programmable: entry %d: cannot execute %s: %s", m_index, tmpl, strerror(execError));
        CloseFd(&child.in);
        CloseFd(&child.out);
        CloseFd(&child.err);
    } else {
        // With an input file in the command the lines travel there, and input stays empty so that
        // Communicate closes the child's standard input at once.
        std::string input;
        if (!cmd.inParam)
            for (const std::string& line : m_in.Lines())
                input += line + "\n";
        Communicate(child.pid, child.in, child.out, child.err, input);
    }
    m_out.AppendLast();
    m_err.AppendLast();

    // The pid stays recorded (and may be signalled) until the child has
    // ended; it is cleared before the reap, so an abort never signals a
    // reused pid.
    bool ended = WaitEnded(child.pid);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_pid = 0;
    }
    int status = 0;
    bool reaped = ended && Reap(child.pid, &status);
    if (!reaped) {
        KXLog(3, "programmable: entry %d: lost the status of %s", m_index, tmpl);
        return OUT_FAILURE;
    }
    // The errno of the failed exec becomes the exit code, for example 2 (ENOENT) on Linux when the
    // program is not found.
    if (execError != 0) {
        *exitCode = execError;
        return OUT_FAILURE;
    }
    bool success = false;
    // An exit with 3 gives code 3 and failure. A child ended by a signal gives 128 plus its
    // number, as shells do: SIGSEGV, 11, gives 139.
    if (WIFEXITED(status)) {
        *exitCode = WEXITSTATUS(status);
        success = *exitCode == 0;
    } else if (WIFSIGNALED(status)) {
        *exitCode = 128 + WTERMSIG(status);
    }
    // After an abort neither the program's output file is read nor the entry's output file
    // written.
    if (AbortRequested())
        return OUT_FAILURE;

    if (cmd.outParam) {
        std::vector<std::string> lines;
        ReadLinesFile(dir, OutName(m_index), &lines);
        // The file's lines take the place of what was captured from standard output; a file that
        // is missing leaves the output empty.
        m_out.SetLines(std::move(lines));
    }
    // A failed write is logged but does not change the outcome: the result stays that of the
    // program.
    if ((cfg.kind == KIND_IOFILE || cfg.kind == KIND_OFILE) &&
        (!RowFileName(cfg.outFile) || !WriteLinesFile(dir, cfg.outFile, m_out.Lines())))
        KXLog(3, "programmable: entry %d: cannot write the output file %s", m_index, cfg.outFile.c_str());
    return success ? OUT_SUCCESS : OUT_FAILURE;
}

// Takes over the three descriptors and closes them on the way out. The loop relies on CloseFd
// leaving a variable negative, which drops that pipe from the next poll and ends the loop once
// both output pipes are closed. Reaping the child is left to RunProgram.
void ProgramRunner::Communicate(pid_t pid, int in, int out, int err, const std::string& input)
{
    size_t written = 0;
    // With no input the child sees end of file at once. Otherwise writes must not block: a child
    // stuck on a full output pipe would stop reading its input, and both sides would wait for each
    // other.
    if (input.empty())
        CloseFd(&in);
    else
        fcntl(in, F_SETFL, fcntl(in, F_GETFL) | O_NONBLOCK);
    std::vector<char> buf(kReadChunk);
    bool ended = false;
    int quietMs = 0;
    while (out >= 0 || err >= 0) {
        pollfd fds[3];
        int n = 0;
        int slot[3] = {-1, -1, -1};
        if (in >= 0) {
            slot[0] = n;
            fds[n++] = {in, POLLOUT, 0};
        }
        if (out >= 0) {
            slot[1] = n;
            fds[n++] = {out, POLLIN, 0};
        }
        if (err >= 0) {
            slot[2] = n;
            fds[n++] = {err, POLLIN, 0};
        }
        int ready = poll(fds, nfds_t(n), kPollMs);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        // Whether the child has ended is asked only in a silent turn. The turn that finds it ended
        // adds nothing; after that each silent turn adds 100 ms, so the 20th in a row reaches 2000
        // and stops the reading. Any pipe activity sets the count back to 0.
        if (ready == 0) {
            if (!ended)
                ended = HasEnded(pid);
            else if ((quietMs += kPollMs) >= kQuietAfterExitMs)
                break;
            continue;
        }
        quietMs = 0;
        if (slot[0] >= 0 && fds[slot[0]].revents) {
            // A pipe may take part of the data: if 4096 of 10000 bytes are written, the next turn
            // goes on from offset 4096. When the child has closed its end, the write fails with
            // EPIPE and the input is closed, while its output is still read.
            ssize_t w = write(in, input.data() + written, input.size() - written);
            if (w > 0)
                written += size_t(w);
            else if (w < 0 && errno != EINTR && errno != EAGAIN)
                CloseFd(&in);
            if (written >= input.size())
                CloseFd(&in);
        }
        for (int k = 1; k <= 2; ++k) {
            // Any event leads to a read, including a bare POLLHUP: data still in the pipe is taken
            // first, and the read that returns 0 closes it.
            if (slot[k] < 0 || !fds[slot[k]].revents)
                continue;
            int* fd = k == 1 ? &out : &err;
            ssize_t r = read(*fd, buf.data(), buf.size());
            if (r > 0)
                (k == 1 ? m_out : m_err).AppendOutput(buf.data(), r);
            else if (r == 0 || (errno != EINTR && errno != EAGAIN))
                CloseFd(fd);
        }
    }
    CloseFd(&in);
    CloseFd(&out);
    CloseFd(&err);
}

ProgramRunner::Outcome ProgramRunner::RunConsole(const ProgramConfig& cfg, const std::string& dir)
{
    if (!ConsoleKindsAllowed()) {
        KXLog(3, "programmable: entry %d: console entries need ProgrammableAllowConsole=true in init.cfg", m_index);
        return OUT_FAILURE;
    }
    bool ok = true;
    std::string collected;
    std::vector<wchar_t> buf(kConsoleOutput);
    for (const std::string& line : m_in.Lines()) {
        // A console run has no child to signal, so an abort takes effect here, between two lines;
        // a line already handed over runs to its end.
        if (AbortRequested()) {
            ok = false;
            break;
        }
        if (RefusedConsoleLine(line)) {
            KXLog(3, "programmable: entry %d: console line refused", m_index);
            ok = false;
            break;
        }
        // A command that prints nothing could otherwise leave the previous line's text to be
        // collected twice.
        buf[0] = L'\0';
        // A line writes nothing the entry's requesters could not write.
        int ran;
        {
            // The rights cover just the command. They end before AppendOutput, whose line events
            // are therefore pulsed outside this scope.
            rowauthority::Scope rights(cfg.authority);
            ran = KXConsoleExecuteCommandCollect(Widen(line).c_str(), buf.data(), kConsoleOutput, nullptr);
        }
        if (!ran) {
            ok = false;
            break;
        }
        std::string text = Narrow(buf.data());
        m_out.AppendOutput(text.data(), ptrdiff_t(text.size()));
        collected += text;
    }
    m_out.AppendLast();
    // Also reached after a refused, failed or aborted line: the file then gets the text collected
    // up to that point.
    if (cfg.kind == KIND_CONSOLE_IOFILE || cfg.kind == KIND_CONSOLE_OFILE) {
        if (!RowFileName(cfg.outFile) || !WriteTextFile(dir, cfg.outFile, collected))
            KXLog(3, "programmable: entry %d: cannot write the output file %s", m_index, cfg.outFile.c_str());
    }
    KXConsoleReset();
    return ok ? OUT_SUCCESS : OUT_FAILURE;
}

// ---- events and traps ----------------------------------------------------------------------------

void ProgramRunner::Complete(bool success, int exitCode)
{
    int event;
    std::string description;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_retired)
            return;
        // Condition 1 reports successes, 2 reports failures, and other values report both.
        const int condition = m_cfg.condition;
        if ((condition == 1 && !success) || (condition == 2 && success))
            return;
        if ((m_cfg.eventStatus != 1 && m_cfg.eventStatus != 3) || m_cfg.completionEvent <= 0)
            return;
        event = m_cfg.completionEvent;
        description = m_cfg.description;
        // Status 1 is good for one event and then becomes 2, which the check above turns away;
        // status 3 stays as it is and fires on each matching completion.
        if (m_cfg.eventStatus == 1)
            m_cfg.eventStatus = 2;
    }
    auto* rec = new CompletionRecord{event, {}};
    KXVarBindListInit(&rec->binds);
    if (KXVarBindListRealloc(&rec->binds, 3)) {
        AddBinding(&rec->binds, 0, Column(2, m_index), success ? STATE_SUCCEEDED : STATE_FAILED, nullptr);
        AddBinding(&rec->binds, 1, Column(5, m_index), exitCode, nullptr);
        AddBinding(&rec->binds, 2, Column(17, m_index), 0, &description);
    }
    // pulsed from the core thread, like every other completion
    if (!KXTimerAddDebug(CompletionTimer, 1, rec, "COMPONENT", __FILE__, __LINE__)) {
        KXVarBindListFree(&rec->binds);
        delete rec;
    }
}

// Called on the runner thread through m_out, with m_mutex free, because AbortRequested takes it.
// It goes by lineEvent and not by the entry's kind, and lines that arrive after an abort raise no
// event.
void ProgramRunner::OnNewLine(uint32_t number, const std::string& text)
{
    if (m_runCfg.lineEvent <= 0 || AbortRequested())
        return;
    KX_VARBINDLIST_T binds;
    KXVarBindListInit(&binds);
    if (KXVarBindListRealloc(&binds, 2)) {
        std::string oid = ".1.3.6.1.4.1.1977.2.6.1.2." + std::to_string(m_index) + "." + std::to_string(number + 1u);
        AddBinding(&binds, 0, oid, 0, &text);
        AddBinding(&binds, 1, Column(17, m_index), 0, &m_runCfg.description);
    }
    KX_OBJID_T trapOid, enterprise;
    KXObjidSetStr(&trapOid, ".1.3.6.1.4.1.1977.0.59");
    KXObjidSetStr(&enterprise, kEnterprise);
    KXEventPulse(m_runCfg.lineEvent, &trapOid, &enterprise, 59, &binds, nullptr);
    KXVarBindListFree(&binds);
}

// Tells that an event arrived while the entry was running. It works from the caller's copy of the
// configuration and needs no lock; an empty community is passed on as a null pointer.
void ProgramRunner::SendQueueTrap(const ProgramConfig& cfg)
{
    KX_VARBINDLIST_T binds;
    KXVarBindListInit(&binds);
    if (KXVarBindListRealloc(&binds, 2)) {
        AddBinding(&binds, 0, Column(8, m_index), cfg.onEvent, nullptr);
        AddBinding(&binds, 1, Column(17, m_index), 0, &cfg.description);
    }
    KX_OBJID_T trapOid, enterprise;
    KXObjidSetStr(&trapOid, ".1.3.6.1.4.1.1977.0.58");
    KXObjidSetStr(&enterprise, kEnterprise);
    KXSendTrap(&trapOid, &enterprise, 6, 58, &binds, cfg.community.empty() ? nullptr : cfg.community.c_str());
    KXVarBindListFree(&binds);
}

}  // namespace programmable
