/* The core's classes: the master-agent object the daemon drives, the
 * configurator through which modules describe their control tables for the
 * console and for saved state, and the notify table of the trap sender. */
#ifndef KX_TESSARO_H
#define KX_TESSARO_H

#include <kx/kx.h>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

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

// PDU types of notify entries.
enum : uint32_t { NOTIFY_INFORM = 0xA6, NOTIFY_TRAP = 0xA7 };

// One notify entry (RFC 3413 snmpNotifyEntry): its tag selects the named
// trap targets whose tag lists hold it; the PDU type says trap or inform.
class NotifyData {
public:
    NotifyData() = default;
    NotifyData(const std::string& name, const std::string& tag, uint32_t pduType, uint8_t flag = 1)
        : m_name(name), m_tag(tag), m_pduType(pduType), m_flag(flag)
    {
    }

    std::string m_name;
    std::string m_tag;
    uint32_t m_pduType = NOTIFY_TRAP;
    uint8_t m_flag = 0;
};

// The agent's notify entries, keyed by name. Every call locks the table;
// pointers it hands out stay valid until that entry is removed (callers on
// the core's request, console or timer callbacks are serialised by the core).
class NotifyTable {
public:
    NotifyTable();
    NotifyTable(const NotifyTable&) = delete;
    NotifyTable& operator=(const NotifyTable&) = delete;

    // Fills the list (cleared first) in name order; true.
    virtual bool List(std::vector<NotifyData*>& out);
    // Takes the record in every case: true when added under name (the
    // record's name becomes name), false (the record is freed) for a null
    // record, an empty name or a name already present.
    virtual bool Add(const std::string& name, NotifyData* data);
    // flags: 0. true when an entry of that name was removed and freed.
    virtual bool Remove(const std::string& name, int flags);
    virtual NotifyData* Find(const std::string& name);
    virtual ~NotifyTable();

    // Copies of every entry, for senders outside the core thread's callbacks.
    std::vector<NotifyData> Snapshot();

private:
    std::mutex m_mutex;
    std::vector<std::unique_ptr<NotifyData>> m_entries;
};

} // namespace tessaro

extern "C" {
tessaro::CMasterAgent* KXMasterCreate(void);
void KXMasterDestroy(tessaro::CMasterAgent* agent);
// The agent's one notify table.
tessaro::NotifyTable* KXGetNotifyTable(void);
}

#endif
