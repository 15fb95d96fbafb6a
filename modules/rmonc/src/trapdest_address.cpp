/*
 * Converts a trap destination between its 6 octets and an address and port, and refuses broadcast
 * targets on the way in. The shorter parser gathers this host's broadcast addresses afresh on each
 * call and hands them to the longer one, which writes its result only after all checks have
 * passed.
 */
#include "trapdest_address.h"

#include <kx/kx.h>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

namespace rmonc {

int ParseTrapDestAddress(const unsigned char* bytes, size_t len, const std::vector<uint32_t>& broadcasts,
                         TrapDestAddress& out)
{
    if (!bytes || len != 6)
        return KX_ERR_WRONGLENGTH;
    uint32_t address;
    memcpy(&address, bytes, 4);
    // Every trap would go to the whole segment.
    if (address == htonl(INADDR_BROADCAST) ||
        std::find(broadcasts.begin(), broadcasts.end(), address) != broadcasts.end())
        return KX_ERR_WRONGVALUE;
    // High octet first: 0x1F 0x90 gives 0x1F90, port 8080.
    uint16_t port = (uint16_t)((bytes[4] << 8) | bytes[5]);
    out.address = address;
    out.port = port == 0 ? kDefaultTrapPort : port;
    return 0;
}

int ParseTrapDestAddress(const unsigned char* bytes, size_t len, TrapDestAddress& out)
{
    // Tested here too, so that a malformed value is refused before the interfaces are listed.
    if (!bytes || len != 6)
        return KX_ERR_WRONGLENGTH;
    return ParseTrapDestAddress(bytes, len, LocalBroadcastAddresses(), out);
}

std::vector<uint32_t> LocalBroadcastAddresses()
{
    std::vector<uint32_t> out;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        return out;
    for (ifaddrs* i = list; i; i = i->ifa_next) {
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || !(i->ifa_flags & IFF_BROADCAST) ||
            !i->ifa_broadaddr)
            continue;
        uint32_t b = reinterpret_cast<const sockaddr_in*>(i->ifa_broadaddr)->sin_addr.s_addr;
        if (b != 0)
            out.push_back(b);
    }
    freeifaddrs(list);
    return out;
}

void EncodeTrapDestAddress(const TrapDestAddress& a, unsigned char out[6])
{
    memcpy(out, &a.address, 4);
    out[4] = (unsigned char)(a.port >> 8);
    out[5] = (unsigned char)(a.port & 0xFF);
}

}  // namespace rmonc
