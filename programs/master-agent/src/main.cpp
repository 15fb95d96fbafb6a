// master-agent: configures the core's master object from the command line,
// checks the SNMP port, detaches in service mode, publishes its process id
// in a stash record and runs the core's main loop until a shutdown signal.
#include "options.h"
#include "signals.h"

#include <kx/kx.h>
#include <kx/tessaro.h>
#include <quem/stash.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

// The master object, under the name other code of the process looks for.
tessaro::CMasterAgent* masterAgent = nullptr;

namespace {

using namespace master_agent;

constexpr const char* kVendor = "Zelkor Corporation";
constexpr const char* kEnterpriseOid = ".1.3.6.1.4.1.1977";
constexpr unsigned kPidRecordFlags = 0xB801;   // own, 0644 on creation, per installation
constexpr const char* kPidRecordName = "BrivaneTamselPID_%d";
// Period of the loop-thread check for signals whose wake-up was lost, in
// hundredths of a second.
constexpr uint32_t kSignalCheckPeriod = 100;

STASH_T* g_pidRecord = nullptr;
int g_pidRecordPort = 0;

// The executable's real directory with a trailing "/", "" when unknown.
// /proc/self/exe also works for a program found through PATH.
std::string RootDir() {
    char real[PATH_MAX];
    if (!realpath("/proc/self/exe", real))
        return "";
    std::string dir = real;
    size_t slash = dir.rfind('/');
    return slash == std::string::npos ? "" : dir.substr(0, slash + 1);
}

bool WritePid(STASH_T* record) {
    char text[32];
    int n = snprintf(text, sizeof text, "%d\n", static_cast<int>(getpid()));
    return StashPut(record, text, n) == 1;
}

void OpenPidRecord() {
    STASH_T* record = StashOpen(kPidRecordFlags, kPidRecordName, g_pidRecordPort);
    if (!record)
        return;
    if (StashStatus(record) != 0 || !WritePid(record)) {
        int err = StashStatus(record) ? StashStatus(record) : EIO;
        KXError(2, L"PID record %s could not be written: %s", StashPath(record), strerror(err));
        StashClose(record);
        return;
    }
    g_pidRecord = record;
}

// SIGUSR2: brings back a record someone removed, with the same content.
void RefreshPidRecord() {
    if (!g_pidRecord) {
        OpenPidRecord();
        return;
    }
    if (!StashRecover(&g_pidRecord))
        KXError(2, L"PID record %s could not be re-created", StashPath(g_pidRecord));
}

void ClosePidRecord() {
    StashClose(g_pidRecord);
    g_pidRecord = nullptr;
}

// Catches signals whose wake-up raced with the loop going to sleep.
int SignalCheckTimer(uint32_t, uint32_t, void*) {
    ServicePendingSignals();
    return 0;
}

bool PortCanBeBound(uint16_t port) {
    int fd = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (fd < 0)
        return false;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_ANY);
    sa.sin_port = htons(port);
    bool ok = bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    close(fd);
    return ok;
}

// Two forks and a new session; standard streams to /dev/null.
void Daemonize() {
    for (int round = 0; round < 2; ++round) {
        pid_t pid = fork();
        if (pid > 0)
            _exit(0);
        if (pid < 0)
            KXError(1, L"Failed to fork - %s", strerror(errno));
        if (round == 0)
            setsid();
    }
    int null = open("/dev/null", O_RDWR);
    close(0);
    close(1);
    close(2);
    if (null >= 0) {
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
        if (null > 2)
            close(null);
    }
}

void PrintVersion(tessaro::CMasterAgent* agent) {
    const KX_MASTER_INFO_T* info = agent->AgentInfo(false);
    auto text = [&](int i) { return info && info->text[i] ? info->text[i] : ""; };
    printf("%s-%s (%s)\n", text(1), text(2), text(4));
    fflush(stdout);
}

int Run(int argc, char** argv) {
    ResetChildSignal();
    StashSetExecName("/proc/self/exe");

    tessaro::CMasterAgent* agent = KXMasterCreate();
    if (!agent) {
        KXError(1, L"Failed to initialize");
        return -1;
    }
    masterAgent = agent;
    agent->m_mode = 0;
    agent->SetRootDir(RootDir().c_str());
    agent->SetVendor(kVendor, kEnterpriseOid);

    Options opts;
    switch (ParseOptions(argc, argv, &opts)) {
    case ParseResult::Version:
        PrintVersion(agent);
        KXMasterDestroy(agent);
        return 0;
    case ParseResult::Usage:
        fputs(UsageText(argc > 0 ? argv[0] : nullptr).c_str(), stderr);
        KXMasterDestroy(agent);
        return -1;
    case ParseResult::Run:
        break;
    }
    if (opts.havePort)
        agent->SetServicePort(opts.port);
    if (opts.noSnmpPort)
        agent->m_noSnmpPort = 1;
    if (!agent->SetConfigDir(opts.configDir.c_str())) {
        KXMasterDestroy(agent);
        return -1;
    }

    const bool root = geteuid() == 0;
    agent->SetRootUser(root);
    if (!agent->ReadCfg())
        KXLog(1, "Config file %s could not be opened. Default settings will be used.", "init.cfg");

    if (!agent->m_noSnmpPort) {
        const uint16_t port = agent->GetServicePort();
        if (!PortCanBeBound(port)) {
            if (!root && port <= 1023)
                KXError(1, L"Failed to bind to port %u. You need to be root to bind to ports less than 1024",
                        static_cast<unsigned>(port));
            else
                KXError(1, L"Failed to bind to port %u", static_cast<unsigned>(port));
            KXMasterDestroy(agent);
            return -1;
        }
    }

    agent->m_mode = opts.service ? 1 : 0;
    if (opts.service)
        Daemonize();

    agent->m_pid = static_cast<int>(getpid());
    g_pidRecordPort = agent->m_noSnmpPort ? 0 : agent->GetServicePort();
    OpenPidRecord();

    InstallSignalHandlers(agent, opts.service, opts.crashHandlers, RefreshPidRecord);

    int code = -1;
    if (agent->Init(agent->m_mode)) {
        uint32_t timer = KXTimerAdd(SignalCheckTimer, kSignalCheckPeriod, nullptr);
        // A shutdown signal during Init must not be lost to a loop that
        // has not started yet.
        if (!ShutdownRequested())
            agent->Main(ServicePendingSignals);
        if (timer)
            KXTimerRemove(timer);
        ServicePendingSignals();
        code = 0;
    }
    QuiesceSignals();
    ClosePidRecord();
    masterAgent = nullptr;
    KXMasterDestroy(agent);
    return code;
}

}  // namespace

int main(int argc, char** argv) {
    return Run(argc, argv);
}
