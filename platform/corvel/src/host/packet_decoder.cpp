// The frame decoder: Ethernet II, then IPv4 or ARP, then TCP, UDP or ICMP.
// Frames come from the wire or from files anybody can write, so every
// header is checked against the captured length before it is read, and a
// header whose own length fields do not fit ends the layer list there.
// A file written with a short snap length keeps only the start of each
// frame: length fields are judged against the wire length, and a layer is
// named when its whole header was captured.
#include "host/capture.h"

#include <algorithm>
#include <cstring>

namespace corvel {
namespace {

constexpr uint32_t kEtherLen = 14;
constexpr uint32_t kIpv4MinLen = 20;
constexpr uint32_t kArpIpv4Len = 28;
constexpr uint32_t kTcpMinLen = 20;
constexpr uint32_t kUdpLen = 8;
constexpr uint32_t kIcmpLen = 8;

uint16_t Be16(const unsigned char* p)
{
    return uint16_t(p[0] << 8 | p[1]);
}

void AddLayer(KX_PACKET_T* pkt, uint32_t proto, uint32_t offset)
{
    if (pkt->layerCount >= KX_PACKET_MAX_LAYERS)
        return;
    pkt->layerProto[pkt->layerCount] = proto;
    pkt->layerOffset[pkt->layerCount] = offset;
    ++pkt->layerCount;
}

// The transport header at off, inside the IPv4 datagram that ends at end
// (on the wire), of which the octets before caplen were captured.
void DecodeTransport(const unsigned char* frame, uint32_t off, uint32_t end, uint32_t caplen, uint8_t proto,
                     KX_PACKET_T* pkt)
{
    // the header must lie inside the datagram and inside what was captured
    const uint32_t room = std::min(end, caplen) - off;
    switch (proto) {
    case 6:
        if (room >= kTcpMinLen) {
            const uint32_t doff = uint32_t(frame[off + 12] >> 4) * 4;
            if (doff >= kTcpMinLen && doff <= room)
                AddLayer(pkt, kProtoTcp, off);
        }
        break;
    case 17:
        if (room >= kUdpLen)
            AddLayer(pkt, kProtoUdp, off);
        break;
    case 1:
        if (room >= kIcmpLen)
            AddLayer(pkt, kProtoIcmp, off);
        break;
    default:
        break;
    }
}

DecodeResult DecodeIpv4(const unsigned char* frame, uint32_t caplen, uint32_t wirelen, KX_PACKET_T* pkt)
{
    const uint32_t off = kEtherLen;
    if (caplen - off < kIpv4MinLen)
        return DecodeResult::Deliver;
    const unsigned char* ip = frame + off;
    if (ip[0] >> 4 != 4)
        return DecodeResult::Deliver;
    const uint32_t ihl = uint32_t(ip[0] & 0x0f) * 4;
    const uint32_t total = Be16(ip + 2);
    // The datagram must hold its own header and lie inside the frame
    // (Ethernet padding after it is allowed); its header must be captured.
    if (ihl < kIpv4MinLen || total < ihl || total > wirelen - off || ihl > caplen - off)
        return DecodeResult::Deliver;
    AddLayer(pkt, kProtoIpv4, off);
    pkt->networkLayer = pkt->layerCount - 1;
    pkt->addrLength = 4;
    memcpy(pkt->srcAddr, ip + 12, 4);
    memcpy(pkt->dstAddr, ip + 16, 4);
    if ((Be16(ip + 6) & 0x1fff) != 0)
        return DecodeResult::NonFirstFragment;   // no transport header in it
    DecodeTransport(frame, off + ihl, off + total, caplen, ip[9], pkt);
    return DecodeResult::Deliver;
}

void DecodeArp(const unsigned char* frame, uint32_t caplen, KX_PACKET_T* pkt)
{
    const uint32_t off = kEtherLen;
    if (caplen - off < kArpIpv4Len)
        return;
    const unsigned char* arp = frame + off;
    // Ethernet hardware and IPv4 protocol addresses only.
    if (Be16(arp) != 1 || Be16(arp + 2) != 0x0800 || arp[4] != 6 || arp[5] != 4)
        return;
    AddLayer(pkt, kProtoArp, off);
    pkt->networkLayer = pkt->layerCount - 1;
    pkt->addrLength = 4;
    memcpy(pkt->srcAddr, arp + 14, 4);   // sender protocol address
    memcpy(pkt->dstAddr, arp + 24, 4);   // target protocol address
}

}  // namespace

DecodeResult DecodeFrame(const unsigned char* frame, uint32_t caplen, uint32_t wirelen, KX_PACKET_T* pkt)
{
    if (caplen > INT32_MAX)
        caplen = INT32_MAX;
    // a record claiming fewer octets on the wire than it holds is taken as whole
    wirelen = std::clamp(wirelen, caplen, uint32_t(INT32_MAX));
    pkt->frame = frame;
    pkt->length = int32_t(caplen);
    pkt->wireLength = int32_t(wirelen);
    pkt->layerCount = 0;
    memset(pkt->layerOffset, 0, sizeof pkt->layerOffset);
    memset(pkt->layerProto, 0, sizeof pkt->layerProto);
    memset(pkt->pdirEntry, 0, sizeof pkt->pdirEntry);
    pkt->flags = 0;
    memset(pkt->srcMac, 0, sizeof pkt->srcMac);
    pkt->networkLayer = -1;
    pkt->addrLength = 0;
    memset(pkt->srcAddr, 0, sizeof pkt->srcAddr);
    memset(pkt->dstAddr, 0, sizeof pkt->dstAddr);
    if (!frame || caplen < kEtherLen)
        return DecodeResult::Deliver;   // too short to name anything

    static const unsigned char kBroadcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    if (memcmp(frame, kBroadcast, 6) == 0)
        pkt->flags |= 0x2;
    else if (frame[0] & 1)
        pkt->flags |= 0x4;
    memcpy(pkt->srcMac, frame + 6, 6);

    const uint16_t type = Be16(frame + 12);
    if (type == 0x8100 || type == 0x88a8 || type == 0x9100)
        return DecodeResult::Drop;   // VLAN tags would shift every offset the modules read
    if (type < 0x0600)
        return DecodeResult::Deliver;   // 802.3 length field: not Ethernet II
    AddLayer(pkt, kProtoEther2, 0);
    if (type == 0x0800)
        return DecodeIpv4(frame, caplen, wirelen, pkt);
    if (type == 0x0806)
        DecodeArp(frame, caplen, pkt);
    return DecodeResult::Deliver;
}

bool FilterValid(const KX_NETIF_FILTER_T& filter)
{
    if (filter.mode == 1)
        return true;
    return filter.mode == 2 && filter.count >= 0 && filter.count <= KX_NETIF_FILTER_MAX;
}

bool FilterMatches(const KX_NETIF_FILTER_T& filter, const KX_PACKET_T& pkt)
{
    if (filter.mode == 1)
        return true;
    if (filter.count > pkt.layerCount)
        return false;
    for (int i = 0; i < filter.count; ++i)
        if (pkt.layerProto[i] != filter.entries[i].protocolId)
            return false;
    return true;
}

}  // namespace corvel
