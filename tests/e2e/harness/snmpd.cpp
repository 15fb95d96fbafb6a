/*
 * Runs snmpd as a child process on a loopback port, with its configuration, log and persistent
 * state in one temporary directory. Start() writes the configuration, forks, then polls until the
 * daemon answers an SNMP probe or exits. A positive m_pid means a child still to be reaped, which
 * the destructor does before it removes the directory.
 */
#include "snmpd.h"

#include "agent_process.h"
#include "text.h"

#include <kx_wait.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

namespace kxe2e {

using namespace std::chrono_literals;

Snmpd::~Snmpd()
{
    if (m_pid > 0) {
        kill(m_pid, SIGTERM);
        // Polling with WNOHANG bounds the wait for a clean exit; after SIGKILL the blocking
        // waitpid can be relied on to return.
        bool gone = kxtest::Eventually([&] { return waitpid(m_pid, nullptr, WNOHANG) == m_pid; }, 2000);
        if (!gone) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
    }
    if (!m_dir.empty())
        std::filesystem::remove_all(m_dir);
}

bool Snmpd::Start()
{
    char tmpl[] = "/tmp/snmpd-e2e-XXXXXX";
    if (!mkdtemp(tmpl))
        return false;
    m_dir = tmpl;
    m_port = FreeUdpPort();
    std::ofstream(m_dir + "/snmpd.conf") << "agentaddress udp:127.0.0.1:" << m_port << "\n"
                                         << "rocommunity public 127.0.0.1\n";
    std::string conf = m_dir + "/snmpd.conf", log = m_dir + "/snmpd.log";
    m_pid = fork();
    if (m_pid == 0) {
        int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd >= 0) {
            dup2(fd, 1);
            dup2(fd, 2);
        }
        // state of its own in the throw-away directory; no SMUX port
        setenv("SNMP_PERSISTENT_DIR", m_dir.c_str(), 1);
        setenv("MIBS", "", 1);
        execl("/usr/sbin/snmpd", "snmpd", "-f", "-Lo", "-C", "-c", conf.c_str(), "-I", "-smux",
              static_cast<char*>(nullptr));
        // Reached only when execl fails; _exit skips the exit handlers and stream buffers copied
        // from the test process.
        _exit(127);
    }
    if (m_pid <= 0)
        return false;
    bool exited = false;
    bool ready = kxtest::Eventually(
        [&] {
            if (waitpid(m_pid, nullptr, WNOHANG) == m_pid) {
                exited = true;
                return true;
            }
            return ProbeSnmp(m_port, "public", 200ms);
        },
        10000);
    // The child is already reaped and its pid may be reused, so the destructor must not signal it.
    if (exited)
        m_pid = -1;
    return ready && !exited;
}

std::string Snmpd::Log() const
{
    return ReadFile(m_dir + "/snmpd.log");
}

} // namespace kxe2e
