// Starting a program with three pipes in a process group of its own, and
// waiting for it.
//
// Between fork and exec the child makes only async-signal-safe calls: the
// agent has other threads, and a lock one of them held at the fork would
// never be released in the child. It resets its signal mask and
// dispositions, leads a new process group (so the daemon never reaps it and
// an abort can kill everything it started), moves the pipes onto 0, 1 and 2,
// closes every other descriptor, raises its soft stack limit and calls
// execv. An exec failure travels back through a close-on-exec pipe.
#ifndef PROGRAMMABLE_PROCESS_H
#define PROGRAMMABLE_PROCESS_H

#include <sys/types.h>

#include <string>
#include <vector>

namespace programmable {

struct Child {
    pid_t pid = -1;
    int in = -1;      // write end of the child's standard input
    int out = -1;     // read end of its standard output
    int err = -1;     // read end of its standard error
};

// Forks and executes args[0] with args (no shell, no PATH search). Called
// with the caller's process lock held, so that an abort sees the pid as soon
// as it exists: *child is filled before the exec result is known. Returns 0,
// or an errno value (pipes or fork failed: nothing to wait for).
int StartChild(const std::vector<std::string>& args, Child* child, int* execStatusFd);
// After StartChild, without the lock: 0 when the program runs, else the
// errno of the failed exec (the child has then exited). Closes the fd.
int ExecResult(int execStatusFd);

// Blocks until the child has ended without reaping it, so its pid cannot
// be reused while the caller still may signal it. False on ECHILD.
bool WaitEnded(pid_t pid);
// Reaps the child: true with its wait status.
bool Reap(pid_t pid, int* status);
// True when the child has ended (not reaped).
bool HasEnded(pid_t pid);

void CloseFd(int* fd);

}  // namespace programmable

#endif
