// Parsers of the kernel's /proc/net text files that the MIB-2 groups read.
// Pure functions over the file's text, so every rule is tested on fixtures;
// the text is outside input: every field is bounded and checked.
#ifndef MIB2_PROCNET_H
#define MIB2_PROCNET_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace temib2 {

// ---- /proc/net/snmp ------------------------------------------------------------
// Each section is a heading line "Tcp: RtoAlgorithm RtoMin ..." followed by
// a value line "Tcp: 1 200 ...". Values are mapped by their column names,
// so new kernel columns (Icmp InCsumErrors, OutRateLimitGlobal, ...) never
// shift the others. A value that is not a number leaves its column out.
using SnmpSection = std::map<std::string, int64_t>;
using SnmpStats = std::map<std::string, SnmpSection>;   // by section name ("Tcp")
SnmpStats ParseNetSnmp(const std::string& text);

// ---- /proc/net/dev -----------------------------------------------------------------
struct DevCounters {
    std::string name;
    uint64_t rx[8] = {};   // bytes packets errs drop fifo frame compressed multicast
    uint64_t tx[8] = {};   // bytes packets errs drop fifo colls carrier compressed
};
enum { DEV_BYTES = 0, DEV_PACKETS, DEV_ERRS, DEV_DROP, DEV_FIFO, DEV_FRAME_COLLS,
       DEV_COMPRESSED_CARRIER, DEV_MULTICAST_COMPRESSED };
// After the two heading lines, one line per interface; the name runs up to
// the line's last ':'. A line without ':' ends the reading; a line without
// sixteen numbers is skipped.
std::vector<DevCounters> ParseNetDev(const std::string& text);

// ---- /proc/net/tcp, tcp6, udp, udp6 ------------------------------------------------------
struct SockEntry {
    uint8_t local[4] = {};
    uint32_t localPort = 0;
    uint8_t remote[4] = {};
    uint32_t remotePort = 0;
    int state = 0;          // the kernel's state number, low 4 bits
};
// An address field of these files: 8 hex digits (IPv4) or 32 (IPv6), each
// group of 8 a 32-bit word in host byte order. IPv6 addresses count only
// when they are IPv4-mapped (::ffff:a.b.c.d) or IPv4-compatible (::a.b.c.d,
// "::" being 0.0.0.0); "::1" is IPv6 loopback, not 0.0.0.1. false for
// anything else.
bool DecodeAddr(const std::string& hex, uint8_t out[4]);
// Lines that are not IPv4 (native IPv6 addresses) are skipped. A malformed
// line is skipped for TCP and ends the reading for UDP; heading lines are
// skipped either way.
std::vector<SockEntry> ParseNetTcp(const std::string& text);
std::vector<SockEntry> ParseNetUdp(const std::string& text);

// ---- /proc/net/arp ------------------------------------------------------------------------
struct ArpEntry {
    uint8_t ip[4] = {};
    unsigned hwType = 0;
    unsigned flags = 0;
    uint8_t mac[6] = {};
    std::string device;
};
// After the heading line, "a.b.c.d 0xT 0xF xx:xx:xx:xx:xx:xx mask device";
// the first line that does not match ends the reading. Entries the kernel
// has not completed (no ATF_COM: incomplete or failed) are left out.
std::vector<ArpEntry> ParseNetArp(const std::string& text);

// ---- /proc/net/route ----------------------------------------------------------------------
struct RouteEntry {
    std::string iface;
    uint8_t dest[4] = {};
    uint8_t gateway[4] = {};
    unsigned flags = 0;
    int32_t metric = 0;
    uint8_t mask[4] = {};
};
// After the heading line, the eleven fields of each route; the first line
// that does not give all eleven ends the reading.
std::vector<RouteEntry> ParseNetRoute(const std::string& text);

// ---- /proc/<pid>/comm ----------------------------------------------------------------------
// True for the command names of routing daemons.
bool IsRoutingDaemon(const std::string& comm);

}  // namespace temib2

#endif
