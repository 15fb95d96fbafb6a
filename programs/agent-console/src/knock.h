// Finding the agent and getting it to call back: the agent's address and
// UDP port, the knock datagram and the call-back listener.
#ifndef AGENT_CONSOLE_KNOCK_H
#define AGENT_CONSOLE_KNOCK_H

#include <array>
#include <cstdint>
#include <string>

#include <netinet/in.h>

namespace console {

constexpr size_t kKnockSize = 11;
// 0x00, "VeloCons", the listening port most significant byte first.
std::array<uint8_t, kKnockSize> BuildKnock(uint16_t listenPort);

// "a.b.c.d" with four decimal parts below 256, not 0.0.0.0; network order.
bool ParseDottedQuad(const std::string& text, in_addr* out);

// The last "UdpPort" line of an init.cfg text: key after leading blanks,
// ended by a blank or "=", then blanks and "=" skipped and a decimal number.
// Lines whose value is not a port (1..65535) are skipped. fallback when none.
int UdpPortFromConfigText(const std::string& text, int fallback);
// The same for a file; fallback when it cannot be read.
int UdpPortFromConfigFile(const char* path, int fallback);

// Listening socket on addr:port (0: any port), backlog 1. Returns the socket,
// or -1 after printing the failure to stderr. *bound receives the port.
int OpenListener(const in_addr& addr, uint16_t port, uint16_t* bound);

// Knocks up to retries + 1 times, waiting timeoutSec after each for a call
// back from `agent` (connections from any other address are closed). Prints
// "." per knock. Returns the accepted socket, -1 on time-out, -2 when the
// UDP socket cannot be made or used (printed).
int KnockAndAccept(int listener, const in_addr& listenAddr, const in_addr& agent, uint16_t agentPort,
                   uint16_t listenPort, int retries, int timeoutSec);

}  // namespace console

#endif
