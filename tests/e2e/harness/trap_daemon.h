// End-to-end harness: Net-SNMP's snmptrapd in the foreground on a free
// loopback UDP port, accepting every community ("disableAuthorization yes"),
// writing one line per trap in a chosen format to a file.
//
//   kxe2e::TrapDaemon trapd;
//   ASSERT_TRUE(trapd.ready());
//   ... a trap destination of 127.0.0.1:trapd.port() ...
//   auto traps = trapd.waitFor(1);
//   EXPECT_EQ(kxe2e::TrapDaemon::Community(traps[0]), "public");
//
// The destructor stops snmptrapd and removes its directory.
#ifndef KX_E2E_TRAP_DAEMON_H
#define KX_E2E_TRAP_DAEMON_H

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kxe2e {

class TrapDaemon {
public:
    // "TRAP <security>|<enterprise>|<generic>|<specific>|<bindings>"
    static constexpr const char* kPipeFormat = "TRAP %P|%N|%w|%q|%v\n";

    // format is snmptrapd's -F; traps() counts the lines it makes that start
    // with "TRAP ".
    explicit TrapDaemon(const std::string& format = kPipeFormat);
    // With these lines added to snmptrapd's configuration (createUser,
    // exactEngineID and the like).
    TrapDaemon(const std::string& format, const std::vector<std::string>& configLines);
    ~TrapDaemon();
    TrapDaemon(const TrapDaemon&) = delete;
    TrapDaemon& operator=(const TrapDaemon&) = delete;

    // True once snmptrapd has announced itself (it listens by then).
    bool ready() const;
    uint16_t port() const { return port_; }
    // 127.0.0.1 and the port as trapDestAddress hex for snmpset's "x" type.
    std::string addressHex() const;
    // All that snmptrapd wrote so far.
    std::string log() const;
    // The trap lines received so far, in order.
    std::vector<std::string> traps() const;
    // Waits until at least n traps arrived; all the trap lines by then.
    std::vector<std::string> waitFor(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
    // Waits until the log holds text at least n times; false on time-out.
    bool waitForText(const std::string& text, size_t n, std::chrono::milliseconds timeout) const;

    // The community of a trap line in kPipeFormat ("" when it names none).
    static std::string Community(const std::string& trap);

private:
    std::string dir_;
    uint16_t port_ = 0;
    pid_t pid_ = -1;
};

} // namespace kxe2e

#endif
