// Readers of the captured frame that the packet detectors share. Frames come
// from the wire or from capture files anybody can write, so every header is
// checked against the captured length before a byte of it is read; a frame
// whose headers do not fit is of no type (255).
#ifndef SVRSECURITY_PACKET_H
#define SVRSECURITY_PACKET_H

#include <kx/kx.h>

#include <cstdint>

namespace security {

enum : uint32_t {
    PKT_ICMP = 1,
    PKT_TCP = 2,
    PKT_UDP = 4,
    PKT_ARP = 8,
    PKT_NONE = 255
};

enum : uint8_t {
    TCP_FIN = 0x01,
    TCP_SYN = 0x02,
    TCP_RST = 0x04,
    TCP_PSH = 0x08,
    TCP_ACK = 0x10,
    TCP_URG = 0x20
};

// ICMP, TCP, UDP or ARP by the Ethernet type and the IPv4 protocol; an IPv4
// transport type only when its whole minimal header was captured (so never
// for a fragment after the first).
uint32_t GetPacketType(const KX_PACKET_T* pkt);
// Null when the header is not wholly inside the captured frame.
const unsigned char* GetIPPDU(const KX_PACKET_T* pkt);
const unsigned char* GetTCPPDU(const KX_PACKET_T* pkt);
const unsigned char* GetICMPPDU(const KX_PACKET_T* pkt);
// 0 when the frame holds no TCP or ICMP header.
uint8_t GetTCPFlags(const KX_PACKET_T* pkt);
int GetICMPType(const KX_PACKET_T* pkt);   // -1 without an ICMP header
uint16_t GetTCPSourcePort(const KX_PACKET_T* pkt);
uint16_t GetTCPDestPort(const KX_PACKET_T* pkt);
// The 4 address bytes as the record holds them (network order).
uint32_t GetIPSourceAddress(const KX_PACKET_T* pkt);
uint32_t GetIPDestAddress(const KX_PACKET_T* pkt);
// Whether the frame leaves or reaches the capturing interface's own IPv4
// address; false when the interface has none.
bool IsOutgoing(const KX_PACKET_T* pkt);
bool IsIncoming(const KX_PACKET_T* pkt);
bool IsDirected(const KX_PACKET_T* pkt);

// "a.b.c.d" of 4 address bytes in network order.
const char* DottedAddress(uint32_t netOrder, char* buf, size_t size);

}  // namespace security

#endif
