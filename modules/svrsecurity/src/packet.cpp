/*
 * Classifies captured frames and hands out pointers to their headers for the packet detectors.
 * Reads of the frame beyond the Ethernet header go through Layer, which checks the captured
 * length; Ipv4Header and Transport build on it, and the public readers build on those. Addresses
 * come from the packet record instead of the frame, and the direction tests compare them with the
 * interface's own address. Nothing here keeps state.
 */
#include "packet.h"

#include <cstdio>
#include <cstring>

namespace security {

namespace {

constexpr uint32_t kEtherLen = 14;
constexpr uint32_t kIpv4MinLen = 20;
constexpr uint32_t kTcpMinLen = 20;
constexpr uint32_t kUdpLen = 8;
constexpr uint32_t kIcmpMinLen = 4;

uint32_t CapturedLength(const KX_PACKET_T* pkt)
{
    return pkt && pkt->frame && pkt->length > 0 ? uint32_t(pkt->length) : 0;
}

// The start of layer i when at least need bytes of it were captured.
const unsigned char* Layer(const KX_PACKET_T* pkt, int i, uint32_t need)
{
    if (!pkt || i < 0 || i >= pkt->layerCount || i >= KX_PACKET_MAX_LAYERS)
        return nullptr;
    const uint32_t len = CapturedLength(pkt);
    const uint32_t off = pkt->layerOffset[i];
    // Testing off first keeps len - off from wrapping below zero. With len 54 and off 34, 20 bytes
    // remain, so a need of 20 passes and 21 fails.
    if (off > len || len - off < need)
        return nullptr;
    return pkt->frame + off;
}

// The IPv4 header, its own length checked as well.
const unsigned char* Ipv4Header(const KX_PACKET_T* pkt)
{
    const unsigned char* ip = Layer(pkt, pkt ? pkt->networkLayer : -1, kIpv4MinLen);
    // The low four bits give the header length in 32-bit words: a first byte of 0x45 means version
    // 4 and 5 * 4 = 20 bytes, the least allowed.
    if (!ip || ip[0] >> 4 != 4 || uint32_t(ip[0] & 0x0f) * 4 < kIpv4MinLen)
        return nullptr;
    return ip;
}

// The transport header after the IPv4 layer, need bytes of it; none for a
// later fragment, whose payload starts inside another datagram's header.
const unsigned char* Transport(const KX_PACKET_T* pkt, uint32_t need)
{
    const unsigned char* ip = Ipv4Header(pkt);
    // The fragment offset is the low 5 bits of byte 6 plus byte 7. The flag bits are masked out,
    // so a first fragment, with offset 0 and more to follow, still passes.
    if (!ip || ((ip[6] & 0x1f) | ip[7]) != 0)
        return nullptr;
    return Layer(pkt, pkt->networkLayer + 1, need);
}

uint32_t Addr(const unsigned char* p)
{
    // Copied with memcpy because the bytes may not be aligned for a 32-bit read; their order in
    // memory is kept.
    uint32_t a;
    memcpy(&a, p, 4);
    return a;
}

bool OwnAddress(const KX_PACKET_T* pkt, uint32_t* out)
{
    // On false *out is left unset, so callers must test the result before reading it.
    if (!pkt || !pkt->netif || pkt->netif->ipAddr.len != 4 || !pkt->netif->ipAddr.data || pkt->addrLength != 4)
        return false;
    *out = Addr(pkt->netif->ipAddr.data);
    return true;
}

}  // namespace

uint32_t GetPacketType(const KX_PACKET_T* pkt)
{
    const uint32_t len = CapturedLength(pkt);
    // At least one byte must follow the Ethernet header, which also covers the type field read
    // from bytes 12 and 13.
    if (len < kEtherLen + 1)
        return PKT_NONE;
    const uint16_t type = uint16_t(pkt->frame[12] << 8 | pkt->frame[13]);
    if (type == 0x0806)
        return PKT_ARP;
    if (type != 0x0800)
        return PKT_NONE;
    const unsigned char* ip = Ipv4Header(pkt);
    if (!ip)
        return PKT_NONE;
    switch (ip[9]) {
    case 6: return Transport(pkt, kTcpMinLen) ? PKT_TCP : PKT_NONE;
    case 17: return Transport(pkt, kUdpLen) ? PKT_UDP : PKT_NONE;
    case 1: return Transport(pkt, kIcmpMinLen) ? PKT_ICMP : PKT_NONE;
    default: return PKT_NONE;
    }
}

const unsigned char* GetIPPDU(const KX_PACKET_T* pkt)
{
    return Ipv4Header(pkt);
}

const unsigned char* GetTCPPDU(const KX_PACKET_T* pkt)
{
    const unsigned char* ip = Ipv4Header(pkt);
    return ip && ip[9] == 6 ? Transport(pkt, kTcpMinLen) : nullptr;
}

const unsigned char* GetICMPPDU(const KX_PACKET_T* pkt)
{
    const unsigned char* ip = Ipv4Header(pkt);
    return ip && ip[9] == 1 ? Transport(pkt, kIcmpMinLen) : nullptr;
}

uint8_t GetTCPFlags(const KX_PACKET_T* pkt)
{
    const unsigned char* tcp = GetTCPPDU(pkt);
    // Keeps the six flags named in packet.h. A result of 0 can mean a flagless segment or no TCP
    // header, so callers that care check the packet type first.
    return tcp ? uint8_t(tcp[13] & 0x3f) : 0;
}

int GetICMPType(const KX_PACKET_T* pkt)
{
    const unsigned char* icmp = GetICMPPDU(pkt);
    // -1 marks the absence because 0 is a real ICMP type, the echo reply.
    return icmp ? icmp[0] : -1;
}

uint16_t GetTCPSourcePort(const KX_PACKET_T* pkt)
{
    const unsigned char* tcp = GetTCPPDU(pkt);
    return tcp ? uint16_t(tcp[0] << 8 | tcp[1]) : 0;
}

uint16_t GetTCPDestPort(const KX_PACKET_T* pkt)
{
    const unsigned char* tcp = GetTCPPDU(pkt);
    return tcp ? uint16_t(tcp[2] << 8 | tcp[3]) : 0;
}

uint32_t GetIPSourceAddress(const KX_PACKET_T* pkt)
{
    return pkt ? Addr(pkt->srcAddr) : 0;
}

uint32_t GetIPDestAddress(const KX_PACKET_T* pkt)
{
    return pkt ? Addr(pkt->dstAddr) : 0;
}

bool IsOutgoing(const KX_PACKET_T* pkt)
{
    uint32_t own;
    // An own address of 0 is refused, since it would match any record whose address is also 0.
    return OwnAddress(pkt, &own) && own != 0 && GetIPSourceAddress(pkt) == own;
}

bool IsIncoming(const KX_PACKET_T* pkt)
{
    uint32_t own;
    return OwnAddress(pkt, &own) && own != 0 && GetIPDestAddress(pkt) == own;
}

bool IsDirected(const KX_PACKET_T* pkt)
{
    return IsOutgoing(pkt) || IsIncoming(pkt);
}

const char* DottedAddress(uint32_t netOrder, char* buf, size_t size)
{
    const unsigned char* b = reinterpret_cast<const unsigned char*>(&netOrder);
    // Reads the bytes in memory order, so the result doesn't depend on the host's byte order. The
    // longest text needs 16 bytes with its terminator.
    snprintf(buf, size, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
    return buf;
}

}  // namespace security
