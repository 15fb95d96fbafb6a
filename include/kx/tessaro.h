/* The core's classes: the master-agent object the daemon drives, and the
 * configurator through which modules describe their control tables for the
 * console and for saved state. */
#ifndef KX_TESSARO_H
#define KX_TESSARO_H

#include <kx/kx.h>
#include <cstdint>
#include <cstdio>

namespace tessaro {

class CMasterAgent {
public:
    // Fields the daemon writes directly; the core reads them in Init.
    uint16_t m_port = 161;
    uint8_t m_noSnmpPort = 0;         // -p -1: no SNMP socket
    int m_mode = 0;                   // 0 foreground, 1 service
    int m_pid = 0;

    virtual ~CMasterAgent() = default;

    virtual void SetServicePort(uint16_t port) = 0;
    virtual uint16_t GetServicePort() const = 0;
    virtual void SetRootUser(bool root) = 0;
    // false when the directory cannot be used
    virtual bool SetConfigDir(const char* dir) = 0;
    virtual void SetRootDir(const char* dir) = 0;
    virtual void SetVendor(const char* maker, const char* enterpriseOid) = 0;
    // reads init.cfg from the configuration directory; false when it cannot
    virtual bool ReadCfg() = 0;
    // opens the SNMP socket, loads modules, replays saved state
    virtual bool Init(int mode) = 0;
    // runs the main loop until Terminate; idle is called on every pass when given
    virtual void Main(void (*idle)()) = 0;
    // Async-signal-safe: only records the request and wakes the loop.
    virtual void Terminate() = 0;
    // Async-signal-safe: the main loop cold-boots on its next pass.
    virtual void ColdBoot() = 0;
    // Async-signal-safe: the main loop logs where it is on its next pass.
    virtual void RequestLocate() = 0;
    // where the core currently is, into buf (512 bytes)
    virtual void Locate(char* buf) = 0;
    virtual const KX_MASTER_INFO_T* AgentInfo(bool which) = 0;
};

} // namespace tessaro

extern "C" {
tessaro::CMasterAgent* KXMasterCreate(void);
void KXMasterDestroy(tessaro::CMasterAgent* agent);
}

#endif
