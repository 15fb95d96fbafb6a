#include "signals.h"

#include <kx/kx.h>

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

namespace master_agent {
namespace {

// Everything a handler touches is a lock-free atomic, which is safe to use
// from signal context.
static_assert(std::atomic<int>::is_always_lock_free);
static_assert(std::atomic<bool>::is_always_lock_free);
static_assert(std::atomic<tessaro::CMasterAgent*>::is_always_lock_free);

std::atomic<tessaro::CMasterAgent*> g_agent{nullptr};
std::atomic<bool> g_quiet{false};             // after the loop: handlers do nothing
std::atomic<int> g_shutdownSignal{0};         // the first shutdown signal; never cleared
std::atomic<bool> g_shutdownLogged{false};
std::atomic<int> g_coldBootRequests{0};
std::atomic<int> g_coldBootSignal{0};
std::atomic<bool> g_refreshPending{false};

int g_coldBootsLogged = 0;                    // loop thread only
pthread_t g_loopThread;
void (*g_refresh)() = nullptr;

// A signal taken on another thread does not interrupt the loop's poll, so
// it is passed on to the loop thread. Only for requests that are idempotent
// flags: the loop thread's handler sets the same flag again.
void WakeLoop(int sig) {
    if (!pthread_equal(pthread_self(), g_loopThread))
        pthread_kill(g_loopThread, sig);
}

void OnShutdown(int sig) {
    int none = 0;
    if (g_quiet.load() || !g_shutdownSignal.compare_exchange_strong(none, sig))
        return;
    if (tessaro::CMasterAgent* agent = g_agent.load())
        agent->Terminate();
}

void OnColdBoot(int sig) {
    if (g_quiet.load() || g_shutdownSignal.load() != 0)
        return;
    g_coldBootSignal.store(sig);
    g_coldBootRequests.fetch_add(1);
    if (tessaro::CMasterAgent* agent = g_agent.load())
        agent->ColdBoot();
}

// The core answers from a thread of its own, so the answer comes even while
// the loop thread is stuck in a callback.
void OnLocate(int) {
    if (g_quiet.load())
        return;
    if (tessaro::CMasterAgent* agent = g_agent.load())
        agent->RequestLocate();
}

void OnRefresh(int sig) {
    if (g_quiet.load())
        return;
    g_refreshPending.store(true);
    WakeLoop(sig);
}

void OnPipe(int) {}

// No logging here: the logger may hold locks or be the thing that crashed.
void OnCrash(int sig) {
    char line[64];
    int n = FormatCrashLine(sig, line, sizeof line);
    ssize_t rc = write(STDERR_FILENO, line, static_cast<size_t>(n));
    (void)rc;
    signal(SIGABRT, SIG_DFL);
    abort();
}

void Install(int sig, void (*handler)(int), int flags) {
    struct sigaction sa {};
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = flags;
    sigaction(sig, &sa, nullptr);
}

}  // namespace

int FormatCrashLine(int sig, char* buf, int size) {
    static const char prefix[] = "CRASH: Fatal signal ";
    char digits[12];
    int nd = 0;
    unsigned v = sig < 0 ? 0u - static_cast<unsigned>(sig) : static_cast<unsigned>(sig);
    do {
        digits[nd++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v && nd < static_cast<int>(sizeof digits));
    int n = 0;
    for (const char* p = prefix; *p && n < size - 1; ++p)
        buf[n++] = *p;
    if (sig < 0 && n < size - 1)
        buf[n++] = '-';
    while (nd > 0 && n < size - 1)
        buf[n++] = digits[--nd];
    if (n < size - 1)
        buf[n++] = '\n';
    if (size > 0)
        buf[n] = '\0';
    return n;
}

void ResetChildSignal() {
    struct sigaction sa {};
    sa.sa_handler = SIG_DFL;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGCHLD, &sa, nullptr);
}

void InstallSignalHandlers(tessaro::CMasterAgent* agent, bool serviceMode, bool crashHandlers,
                           void (*refresh)()) {
    g_agent.store(agent);
    g_loopThread = pthread_self();
    g_refresh = refresh;

    // SA_RESTART spares module threads spurious EINTR failures; the loop's
    // poll is interrupted all the same (poll is never restarted).
    const int flags = SA_RESTART;
    if (crashHandlers) {
        // A fault inside the crash handler ends the process at once.
        for (int sig : {SIGSEGV, SIGILL, SIGBUS, SIGFPE})
            Install(sig, OnCrash, SA_RESETHAND | SA_NODEFER);
    }
    for (int sig : {SIGINT, SIGTERM, SIGQUIT, SIGHUP})
        Install(sig, OnShutdown, flags);
    if (serviceMode)
        Install(SIGHUP, OnColdBoot, flags);
    Install(SIGPIPE, OnPipe, flags);
    Install(SIGUSR1, OnLocate, flags);
    Install(SIGUSR2, OnRefresh, flags);
}

void ServicePendingSignals() {
    if (int sig = g_shutdownSignal.load(); sig > 0 && !g_shutdownLogged.exchange(true))
        KXError(3, L"Received signal %d; shutting down...", sig);
    for (int requested = g_coldBootRequests.load(); g_coldBootsLogged < requested; ++g_coldBootsLogged)
        KXError(3, L"Received signal %d; coldbooting...", g_coldBootSignal.load());
    if (g_refreshPending.exchange(false) && g_refresh)
        g_refresh();
}

bool ShutdownRequested() { return g_shutdownSignal.load() != 0; }

void QuiesceSignals() {
    g_quiet.store(true);
    for (int sig : {SIGINT, SIGTERM, SIGQUIT, SIGHUP, SIGUSR1, SIGUSR2, SIGPIPE})
        Install(sig, SIG_IGN, 0);
    g_agent.store(nullptr);
}

}  // namespace master_agent
