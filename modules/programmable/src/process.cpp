/*
 * Runs a program by fork and execv with its three standard streams on pipes, and lets the caller
 * follow it to its end. StartChild returns before the exec outcome is known; ExecResult reads that
 * outcome from a status pipe, where end of file without data means success. WaitEnded and HasEnded
 * look at the exit but leave the zombie in place. Reap frees the pid, so it has to come after the
 * last signal sent to it.
 */
#include "process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

namespace programmable {

namespace {

constexpr rlim_t kStackBytes = 10485760;

// Child side only: async-signal-safe calls from here on.
[[noreturn]] void ChildFail(int statusFd, int error)
{
    ssize_t ignored = write(statusFd, &error, sizeof error);
    (void)ignored;
    _exit(127);
}

void CloseFrom(int lowest, int keep)
{
#ifdef SYS_close_range
    // With lowest 3 and keep 10, the first call closes 3 to 9 and the second closes 11 and up.
    if (keep > lowest) {
        if (syscall(SYS_close_range, (unsigned)lowest, (unsigned)keep - 1, 0u) == 0 &&
            syscall(SYS_close_range, (unsigned)keep + 1, ~0u, 0u) == 0)
            return;
    } else if (syscall(SYS_close_range, (unsigned)lowest, ~0u, 0u) == 0) {
        return;
    }
#endif
    struct rlimit rl;
    long max = getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY ? (long)rl.rlim_cur : 65536;
    // Caps the fallback loop, which would take very long under a huge descriptor limit.
    if (max > 1048576)
        max = 1048576;
    for (long fd = lowest; fd < max; ++fd)
        if (fd != keep)
            close((int)fd);
}

[[noreturn]] void RunChild(char* const* argv, int in, int out, int err, int statusFd)
{
    // A blocked mask and ignored signals survive execv, so the program would inherit them from the
    // agent.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig)
        if (sig != SIGKILL && sig != SIGSTOP)
            sigaction(sig, &dfl, nullptr);

    setpgid(0, 0);
    // Moved above 2 first, so that no end is overwritten by another's dup2.
    int ends[3] = {in, out, err};
    for (int& fd : ends) {
        // dup2 of a descriptor onto itself does nothing and would leave close-on-exec set, so
        // execv would close that stream.
        if (fd <= 2) {
            int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
            if (moved < 0)
                ChildFail(statusFd, errno);
            fd = moved;
        }
    }
    for (int target = 0; target < 3; ++target)
        if (dup2(ends[target], target) < 0)
            ChildFail(statusFd, errno);
    CloseFrom(3, statusFd);

    struct rlimit rl;
    if (getrlimit(RLIMIT_STACK, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY && rl.rlim_cur < kStackBytes) {
        // only the soft limit, and never past the hard one
        rl.rlim_cur = rl.rlim_max == RLIM_INFINITY || rl.rlim_max > kStackBytes ? kStackBytes : rl.rlim_max;
        setrlimit(RLIMIT_STACK, &rl);
    }
    execv(argv[0], argv);
    ChildFail(statusFd, errno);
}

}  // namespace

void CloseFd(int* fd)
{
    if (*fd >= 0)
        close(*fd);
    *fd = -1;
}

int StartChild(const std::vector<std::string>& args, Child* child, int* execStatusFd)
{
    *child = Child{};
    *execStatusFd = -1;
    if (args.empty())
        return ENOENT;
    // Built before the fork, because allocating in the child could wait on a lock held by another
    // thread.
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    // The -1 entries let a failure halfway through close just the pipes already made.
    int p[4][2] = {{-1, -1}, {-1, -1}, {-1, -1}, {-1, -1}};
    for (auto& pair : p) {
        if (pipe2(pair, O_CLOEXEC) != 0) {
            int e = errno;
            for (auto& q : p) {
                CloseFd(&q[0]);
                CloseFd(&q[1]);
            }
            return e;
        }
    }
    pid_t pid = fork();
    if (pid < 0) {
        int e = errno;
        for (auto& q : p) {
            CloseFd(&q[0]);
            CloseFd(&q[1]);
        }
        return e;
    }
    if (pid == 0)
        RunChild(argv.data(), p[0][0], p[1][1], p[2][1], p[3][1]);

    // Also here, so that the group exists whichever side runs first.
    setpgid(pid, pid);
    // While the parent held these ends, its reads would not reach end of file and ExecResult would
    // block.
    CloseFd(&p[0][0]);
    CloseFd(&p[1][1]);
    CloseFd(&p[2][1]);
    CloseFd(&p[3][1]);
    child->pid = pid;
    child->in = p[0][1];
    child->out = p[1][0];
    child->err = p[2][0];
    *execStatusFd = p[3][0];
    return 0;
}

int ExecResult(int execStatusFd)
{
    int error = 0;
    size_t got = 0;
    while (got < sizeof error) {
        ssize_t n = read(execStatusFd, reinterpret_cast<char*>(&error) + got, sizeof error - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += size_t(n);
    }
    close(execStatusFd);
    if (got == 0)
        return 0;
    // A partial message or a zero counts as EIO, so a broken report is not taken for success.
    return error != 0 ? error : EIO;
}

bool WaitEnded(pid_t pid)
{
    siginfo_t info;
    for (;;) {
        info.si_pid = 0;
        if (waitid(P_PID, (id_t)pid, &info, WEXITED | WNOWAIT) == 0)
            return true;
        if (errno != EINTR)
            return false;
    }
}

bool HasEnded(pid_t pid)
{
    siginfo_t info;
    info.si_pid = 0;
    // With WNOHANG a child still running also gives success, but si_pid then stays 0. ECHILD
    // counts as ended.
    if (waitid(P_PID, (id_t)pid, &info, WEXITED | WNOWAIT | WNOHANG) != 0)
        return errno == ECHILD;
    return info.si_pid == pid;
}

bool Reap(pid_t pid, int* status)
{
    for (;;) {
        pid_t r = waitpid(pid, status, 0);
        if (r == pid)
            return true;
        if (r < 0 && errno == EINTR)
            continue;
        return false;
    }
}

}  // namespace programmable
