// Signal handling of master-agent. The handlers only record what arrived
// and wake the core's loop (through the master object's async-signal-safe
// requests, or by interrupting the loop thread's poll); the messages and the
// PID record refresh are done on the loop thread by ServicePendingSignals.
#ifndef MASTER_AGENT_SIGNALS_H
#define MASTER_AGENT_SIGNALS_H

#include <kx/tessaro.h>

namespace master_agent {

// Leaves SIGCHLD at its default action: children belong to whoever started
// them (a module's popen/pclose keeps its exit status), and an inherited
// "ignore" would make the kernel reap them behind their parents' backs.
void ResetChildSignal();

// Installs the handlers; the calling thread is the one that runs the core's
// loop. refresh runs on that thread after SIGUSR2.
void InstallSignalHandlers(tessaro::CMasterAgent* agent, bool serviceMode, bool crashHandlers,
                           void (*refresh)());

// Logs the messages of signals received since the last call and runs the
// refresh when one was asked for. Loop thread only.
void ServicePendingSignals();

// true once a shutdown signal arrived.
bool ShutdownRequested();

// After the loop: every later signal is ignored, so nothing reaches the
// master object while it is destroyed.
void QuiesceSignals();

// The crash line for a signal number, as the crash handler writes it
// (without allocating). Returns the length.
int FormatCrashLine(int sig, char* buf, int size);

}  // namespace master_agent

#endif
