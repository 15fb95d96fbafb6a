/*
 * Runs snmptrapd as a child process that writes to a file in a temporary directory, and answers
 * questions about received traps by reading that file. The constructor writes the configuration,
 * forks and waits for the start message; it reports no failure itself, so callers check ready().
 * The log is read again from its start on every query, and the waiting methods poll it. The
 * destructor reaps the child before deleting the directory.
 */
#include "trap_daemon.h"

#include "agent_process.h"
#include "text.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

using namespace std::chrono_literals;

namespace kxe2e {

TrapDaemon::TrapDaemon(const std::string& format) : TrapDaemon(format, {}) {}

TrapDaemon::TrapDaemon(const std::string& format, const std::vector<std::string>& configLines) {
    char tmpl[] = "/tmp/kx_e2e_trapd_XXXXXX";
    // On failure dir_ stays empty and pid_ negative, so log() is empty, ready() is false and the
    // destructor has nothing to do.
    if (!mkdtemp(tmpl))
        return;
    dir_ = tmpl;
    const std::string conf = dir_ + "/snmptrapd.conf";
    {
        // The inner scope closes the stream, so the configuration is written out before the child
        // reads it.
        std::ofstream c(conf);
        c << "disableAuthorization yes\n";
        for (const std::string& line : configLines)
            c << line << "\n";
    }
    port_ = FreeUdpPort();
    const std::string out = dir_ + "/out";
    const std::string listen = "udp:127.0.0.1:" + std::to_string(port_);
    pid_ = fork();
    if (pid_ == 0) {
        // In a process group of its own the daemon misses signals sent to the test's group, such
        // as Ctrl-C.
        setpgid(0, 0);
        prctl(PR_SET_PDEATHSIG, SIGKILL);   // no stray receiver when a test dies
        int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd < 0)
            _exit(127);
        dup2(fd, 1);
        dup2(fd, 2);
        // numeric OIDs only: no MIB files are read
        setenv("MIBS", "", 1);
        setenv("MIBDIRS", "/nonexistent", 1);
        // engine boots and users stay in this receiver's own directory
        setenv("SNMP_PERSISTENT_DIR", dir_.c_str(), 1);
        execlp("snmptrapd", "snmptrapd", "-f", "-Lo", "-C", "-c", conf.c_str(), "-n", "-On", "-F", format.c_str(),
               listen.c_str(), (char*)nullptr);
        _exit(127);
    }
    // At most 500 pauses of 10 ms, so about 5 s, ending early once the start message is logged.
    for (int i = 0; i < 500 && !ready(); ++i)
        std::this_thread::sleep_for(10ms);
}

TrapDaemon::~TrapDaemon() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
    if (!dir_.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
}

bool TrapDaemon::ready() const { return log().find("NET-SNMP version") != std::string::npos; }

std::string TrapDaemon::addressHex() const {
    char buf[16];
    // Port 1162 gives 7f000001048a: 12 digits, which fit buf with the terminator.
    snprintf(buf, sizeof buf, "7f000001%04x", port_);
    return buf;
}

std::string TrapDaemon::log() const { return dir_.empty() ? "" : ReadFile(dir_ + "/out"); }

std::vector<std::string> TrapDaemon::traps() const {
    std::vector<std::string> out;
    for (const std::string& l : Lines(log()))
        if (l.rfind("TRAP ", 0) == 0)
            out.push_back(l);
    return out;
}

std::vector<std::string> TrapDaemon::waitFor(size_t n, std::chrono::milliseconds timeout) const {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // Read before the clock is checked, so a zero timeout still returns what has arrived. After a
    // time-out there can be fewer than n lines, so callers check the size before indexing.
    std::vector<std::string> t = traps();
    while (t.size() < n && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
        t = traps();
    }
    return t;
}

bool TrapDaemon::waitForText(const std::string& text, size_t n, std::chrono::milliseconds timeout) const {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (Count(log(), text) >= n)
            return true;
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

std::string TrapDaemon::Community(const std::string& trap) {
    size_t at = trap.find("community ");
    if (at == std::string::npos)
        return "";
    // Skips the 10 characters of "community ". In "community public|x" at becomes 10 and the bar
    // is at 16, giving 6 characters; without a bar the rest of the line is taken.
    at += 10;
    return trap.substr(at, trap.find('|', at) - at);
}

} // namespace kxe2e
