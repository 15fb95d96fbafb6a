// Net-SNMP's snmpd on a loopback port of its own, with a throw-away
// configuration (read community "public" from 127.0.0.1), for tests that
// compare the agent's answers with snmpd's read at the same moment.
#ifndef KX_E2E_SNMPD_H
#define KX_E2E_SNMPD_H

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace kxe2e {

class Snmpd {
public:
    Snmpd() = default;
    ~Snmpd();
    Snmpd(const Snmpd&) = delete;
    Snmpd& operator=(const Snmpd&) = delete;

    // Starts it and waits until it answers; false when it does not.
    bool Start();
    std::string Target() const { return "127.0.0.1:" + std::to_string(m_port); }
    std::string Log() const;

private:
    pid_t m_pid = -1;
    uint16_t m_port = 0;
    std::string m_dir;
};

} // namespace kxe2e

#endif
