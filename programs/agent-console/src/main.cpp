// agent-console: the operator's client for the agent's console. It listens
// on a TCP port of its own, knocks at the agent's SNMP port, and runs the
// console over the connection the agent makes back.
#include "console.h"
#include "knock.h"
#include "options.h"

#include <qen/qen.h>
#include <quem/stash.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include <arpa/inet.h>
#include <netdb.h>
#include <termios.h>
#include <unistd.h>

using namespace console;

namespace {

termios g_saved;
bool g_haveSaved = false;

void RestoreTerminal() {
    if (g_haveSaved)
        tcsetattr(0, TCSANOW, &g_saved);
}

void OnSignal(int sig) {
    RestoreTerminal();
    _exit(sig == SIGINT ? kExitOk : 128 + sig);
}

void RawMode() {
    if (!g_haveSaved)
        return;
    termios t = g_saved;
    t.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 1;
    tcsetattr(0, TCSANOW, &t);
}

// First line of the file, without its line ends. Returns 0 or the exit code
// after printing why.
int ReadPasswordFile(const std::string& path, std::string* pw) {
    if (path.empty()) {
        fprintf(stderr, "Password File '': File not found or unable to be opened.\n");
        return kExitRefused;
    }
    FILE* f = fopen(path.c_str(), "r");
    if (!f) {
        fprintf(stderr, "Password File '%s': File not found or unable to be opened.\n", path.c_str());
        return kExitRefused;
    }
    char buf[256];
    char* line = fgets(buf, sizeof buf, f);
    const bool failed = ferror(f);
    fclose(f);
    if (failed) {
        fprintf(stderr, "Password File '%s': Unknown error.\n", path.c_str());
        return kExitRefused;
    }
    size_t len = line ? strlen(buf) : 0;
    while (len > 0 && (buf[len - 1] == '\n' || buf[len - 1] == '\r'))
        --len;
    int code = 0;
    if (len == 0) {
        fprintf(stderr, "Password File '%s': No password found in file.\n", path.c_str());
        code = kExitRefused;
    } else if (len > QEN_MAX_PASSWORD) {
        fprintf(stderr, "Password File '%s': Password is too long (> 128 characters).\n", path.c_str());
        code = kExitRefused;
    } else {
        pw->assign(buf, len);
    }
    QenWipe(buf, sizeof buf);
    return code;
}

// The agent's address and the name to show. Returns 0 or the exit code.
int AgentAddress(const Options& o, in_addr* addr, std::string* name) {
    if (o.noResolve) {
        if (!ParseDottedQuad(o.host, addr)) {
            fprintf(stderr, "Invalid IP address: %s\n", o.host.c_str());
            return kExitRefused;
        }
        *name = o.host;
        return 0;
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_flags = AI_CANONNAME;
    addrinfo* res = nullptr;
    if (getaddrinfo(o.host.c_str(), nullptr, &hints, &res) != 0 || !res) {
        fprintf(stderr, "Failed to resolve hostname \"%s\"\n", o.host.c_str());
        return kExitRefused;
    }
    *addr = reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr;
    *name = res->ai_canonname ? res->ai_canonname : o.host;
    freeaddrinfo(res);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    StashSetExecName(argv[0]);
    const bool inTty = isatty(0);
    const bool outTty = isatty(1);
    if (inTty && tcgetattr(0, &g_saved) == 0)
        g_haveSaved = true;
    signal(SIGINT, OnSignal);
    signal(SIGTERM, OnSignal);
    signal(SIGHUP, OnSignal);
    signal(SIGPIPE, SIG_IGN);

    Options opt;
    ParseResult pr = ParseOptions(argc, argv, &opt);
    if (!pr.ok) {
        if (!pr.error.empty())
            fputs(pr.error.c_str(), stderr);
        if (pr.showUsage)
            fputs(UsageText(argv[0]).c_str(), pr.exitCode == kExitOk ? stdout : stderr);
        return pr.exitCode;
    }

    // The agent takes lines of at most QEN_MAX_LINE - 1 bytes and would end
    // the session over a longer one; a line break would make two commands.
    if (opt.haveCommand) {
        if (opt.command.size() >= QEN_MAX_LINE) {
            fprintf(stderr, "Command too long (%zu bytes; at most %d); not sent\n", opt.command.size(),
                    QEN_MAX_LINE - 1);
            return kExitUsage;
        }
        if (opt.command.find_first_of("\r\n") != std::string::npos) {
            fprintf(stderr, "Command holds a line break; not sent\n");
            return kExitUsage;
        }
    }

    std::string password;
    if (opt.havePasswordFile) {
        int code = ReadPasswordFile(opt.passwordFile, &password);
        if (code)
            return code;
    }

    in_addr agent{};
    std::string name;
    if (int code = AgentAddress(opt, &agent, &name))
        return code;
    // Only an agent at the loopback address counts as local: it is called
    // back on loopback, may skip encryption, and is offered the temporary
    // password that this host's agent publishes. Anything else is remote.
    const bool local = agent.s_addr == htonl(INADDR_LOOPBACK);
    in_addr listenAddr{};
    listenAddr.s_addr = local ? htonl(INADDR_LOOPBACK) : htonl(INADDR_ANY);

    int udpPort = opt.port ? opt.port : UdpPortFromConfigFile("../config/init.cfg", 161);

    uint16_t listenPort = 0;
    int listener = OpenListener(listenAddr, static_cast<uint16_t>(opt.listenPort), &listenPort);
    if (listener < 0)
        return kExitNetwork;

    printf("Connecting to agent: %s:%hu", name.c_str(), static_cast<unsigned short>(udpPort));
    fflush(stdout);
    int conn = KnockAndAccept(listener, listenAddr, agent, static_cast<uint16_t>(udpPort), listenPort,
                              opt.retries, opt.timeout);
    if (conn < 0) {
        close(listener);
        if (conn == -2)
            return kExitNetwork;
        printf(" Timed out.\n");
        return kExitTimedOut;
    }
    printf(" Connected.\n");
    fflush(stdout);

    ConsoleConfig cfg;
    cfg.sock = conn;
    cfg.encrypt = !local || opt.encrypt;
    cfg.useStashPassword = local;
    cfg.udpPort = udpPort;
    cfg.havePassword = opt.havePasswordFile;
    cfg.password = password;
    QenWipe(password.data(), static_cast<int>(password.size()));
    cfg.haveCommand = opt.haveCommand;
    cfg.command = opt.command;
    cfg.inTty = inTty;
    cfg.outTty = outTty;
    cfg.erase = g_haveSaved ? g_saved.c_cc[VERASE] : 127;

    RawMode();
    int code = RunConsole(cfg);
    RestoreTerminal();
    close(conn);
    close(listener);
    return code;
}
