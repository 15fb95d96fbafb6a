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
#include <sys/stat.h>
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
constexpr const char* kPidRecordPrefix = "BrivaneTamselPID_";   // then the port
// Period of the loop-thread check for signals whose wake-up was lost, in
// hundredths of a second. Only a refresh taken by the loop thread just
// before it sleeps is lost that way, so a rare check keeps the idle agent
// asleep.
constexpr uint32_t kSignalCheckPeriod = 1000;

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
    STASH_T* record = StashOpen(kPidRecordFlags, "%s%d", kPidRecordPrefix, g_pidRecordPort);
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

// An agent that was killed could not remove its record; left there, such
// records pile up. Each names its process, so the dead ones can go.
void RemoveStalePidRecords() {
    const int removed = StashRemoveStale(STASH_STALE_SUFFIX, kPidRecordPrefix);
    if (removed > 0)
        KXLog(3, "Removed %d PID record(s) of agents that have ended", removed);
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

// 0 when the port can be bound, else the errno of the failure.
int PortBindError(uint16_t port) {
    int fd = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (fd < 0)
        return errno;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_ANY);
    sa.sin_port = htons(port);
    int err = bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 ? 0 : errno;
    close(fd);
    return err;
}

// A relative directory as the agent resolves it, so the message shows
// where it looked (the usual mistake is starting it outside bin/).
std::string Resolved(const std::string& dir) {
    if (!dir.empty() && dir[0] == '/')
        return dir;
    char cwd[PATH_MAX];
    if (!getcwd(cwd, sizeof cwd))
        return dir;
    return std::string(cwd) + "/" + dir;
}

// Why the configuration directory or its init.cfg cannot be used; "" when
// both can. An agent started on defaults answers nobody, so either problem
// stops the start.
std::string ConfigProblem(const std::string& dir) {
    const bool relative = dir.empty() || dir[0] != '/';
    const std::string shown = "\"" + dir + "\"" + (relative ? " (" + Resolved(dir) + ")" : "");
    struct stat st {};
    if (stat(dir.c_str(), &st) != 0)
        return "Configuration directory " + shown + ": " + strerror(errno) +
               (relative ? "; start master-agent from its bin/ folder or name the directory with -f" : "");
    if (!S_ISDIR(st.st_mode))
        return "Configuration directory " + shown + ": " + strerror(ENOTDIR);
    if (access(dir.c_str(), R_OK | X_OK) != 0)
        return "Configuration directory " + shown + ": " + strerror(errno);
    const std::string cfg = dir + (dir.back() == '/' ? "" : "/") + "init.cfg";
    int fd = open(cfg.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return "Configuration file " + Resolved(cfg) + " could not be opened: " + strerror(errno);
    std::string why;
    char byte;
    if (fstat(fd, &st) != 0)
        why = strerror(errno);
    else if (!S_ISREG(st.st_mode))
        why = "not a regular file";
    else if (pread(fd, &byte, 1, 0) < 0)
        why = strerror(errno);
    close(fd);
    return why.empty() ? "" : "Configuration file " + Resolved(cfg) + " could not be read: " + why;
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
    std::string error;
    const char* program = argc > 0 ? argv[0] : nullptr;
    switch (ParseOptions(argc, argv, &opts, &error)) {
    case ParseResult::Version:
        PrintVersion(agent);
        KXMasterDestroy(agent);
        return 0;
    case ParseResult::Help:
        fputs(UsageText(program).c_str(), stdout);
        KXMasterDestroy(agent);
        return 0;
    case ParseResult::Usage:
        fprintf(stderr, "%s: %s\n\n%s", program ? program : "master-agent", error.c_str(),
                UsageText(program).c_str());
        KXMasterDestroy(agent);
        return -1;
    case ParseResult::Run:
        break;
    }
    if (opts.havePort)
        agent->SetServicePort(opts.port);
    if (opts.noSnmpPort)
        agent->m_noSnmpPort = 1;
    const std::string problem = ConfigProblem(opts.configDir);
    if (!problem.empty() || !agent->SetConfigDir(opts.configDir.c_str())) {
        KXLog(1, "%s", problem.empty() ? ("Configuration directory " + Resolved(opts.configDir) +
                                          " cannot be used").c_str()
                                       : problem.c_str());
        KXMasterDestroy(agent);
        return -1;
    }

    const bool root = geteuid() == 0;
    agent->SetRootUser(root);
    if (!agent->ReadCfg()) {
        KXLog(1, "Configuration file %s/init.cfg could not be read or holds a value the agent cannot start with; "
                 "not started",
              Resolved(opts.configDir).c_str());
        KXMasterDestroy(agent);
        return -1;
    }

    if (!agent->m_noSnmpPort) {
        const uint16_t port = agent->GetServicePort();
        if (int err = PortBindError(port)) {
            if (!root && port <= 1023)
                KXError(1, L"Failed to bind to port %u: %s. You need to be root to bind to ports less than 1024 "
                           L"(choose another with -p or UdpPort in init.cfg)",
                        static_cast<unsigned>(port), strerror(err));
            else
                KXError(1, L"Failed to bind to port %u: %s (choose another with -p or UdpPort in init.cfg)",
                        static_cast<unsigned>(port), strerror(err));
            KXMasterDestroy(agent);
            return -1;
        }
    }

    agent->m_mode = opts.service ? 1 : 0;
    if (opts.service)
        Daemonize();

    agent->m_pid = static_cast<int>(getpid());
    g_pidRecordPort = agent->m_noSnmpPort ? 0 : agent->GetServicePort();
    RemoveStalePidRecords();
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
