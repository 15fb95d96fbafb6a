// The 6-octet trapDestAddress value: the IPv4 address in network order, then
// the UDP port, high octet first.
#ifndef RMONC_TRAPDEST_ADDRESS_H
#define RMONC_TRAPDEST_ADDRESS_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace rmonc {

constexpr uint16_t kDefaultTrapPort = 162;

struct TrapDestAddress {
    uint32_t address = 0;   // network byte order
    uint16_t port = 0;      // host order
};

// Checks a value written by a manager. Answers 0 and fills out, or the SET
// error: wrongLength (8) for anything but 6 octets (a null pointer counts as
// none), wrongValue (10) for a broadcast address: 255.255.255.255 or one of
// the given directed broadcast addresses (network order). Port 0 means the
// standard trap port 162.
int ParseTrapDestAddress(const unsigned char* bytes, size_t len, const std::vector<uint32_t>& broadcasts,
                         TrapDestAddress& out);
// The same against the broadcast addresses of this host's interfaces.
int ParseTrapDestAddress(const unsigned char* bytes, size_t len, TrapDestAddress& out);

// The directed broadcast addresses of the host's IPv4 interfaces.
std::vector<uint32_t> LocalBroadcastAddresses();

void EncodeTrapDestAddress(const TrapDestAddress& a, unsigned char out[6]);

}  // namespace rmonc

#endif
