// Packet capture inside the core: the checked frame decoder, filter
// matching, and the hooks by which the main loop and the interface list
// drive capture.
//
// Sources are the host's Ethernet-framed interfaces named by the init.cfg
// key "CaptureInterfaces" (libpcap) and capture files configured as
// interfaces of their own ("CaptureFile" lines). A source is read only
// while a registration needs it. Every packet callback runs on the core
// thread under the dispatch lock, at most a budget of frames per source
// and loop turn.
#ifndef CORVEL_HOST_CAPTURE_H
#define CORVEL_HOST_CAPTURE_H

#include <kx/kx.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace corvel {

// Protocol identifiers of the layers the decoder knows (filter entries use
// the same values).
enum : uint32_t {
    kProtoEther2 = 0x01000001,
    kProtoIpv4 = 0x0800,
    kProtoArp = 0x0806,
    kProtoIcmp = 1,
    kProtoTcp = 6,
    kProtoUdp = 17,
};

enum class DecodeResult {
    Deliver,           // a packet record for the registrations
    NonFirstFragment,  // an IPv4 fragment past offset 0: only for Frag registrations
    Drop,              // not delivered at all (802.1Q-tagged)
};

// Fills the layer fields of *pkt from frame[0..caplen) of a frame that had
// wirelen octets on the wire: lengths, layers, offsets, flags, source MAC,
// network layer and addresses. No read goes past caplen; a header that was
// not captured whole, or whose length fields disagree with the frame, ends
// the layer list before it. Leaves netif, time and stampUs to the caller.
DecodeResult DecodeFrame(const unsigned char* frame, uint32_t caplen, uint32_t wirelen, KX_PACKET_T* pkt);
// A frame captured whole.
inline DecodeResult DecodeFrame(const unsigned char* frame, uint32_t caplen, KX_PACKET_T* pkt)
{
    return DecodeFrame(frame, caplen, caplen, pkt);
}

// Whether a decoded record passes a registration's filter: mode 1 takes
// every frame, mode 2 the frames whose leading layers are the filter's path.
bool FilterMatches(const KX_NETIF_FILTER_T& filter, const KX_PACKET_T& pkt);
// A filter a registration may use (mode 1 or 2, count within bounds).
bool FilterValid(const KX_NETIF_FILTER_T& filter);

// ---- loop hooks (core thread, dispatch lock held) ----------------------------------------
// Opens and closes sources as registrations need them, reads the files
// that are due and refreshes counters. Called once per loop turn.
void CaptureTurn();
// Milliseconds until CaptureTurn has work (0: now), -1 when it has none.
int CaptureNextDueMs();

// Hands one frame to the registrations on the interface ifIndex exactly as
// a live or file source does (decoding, classification, filters,
// callbacks), for programs that feed frames of their own. time is the
// record's uptime in ticks (the sources give the uptime their batch began
// at). Core thread with the dispatch lock held. false when no source has
// that ifIndex.
bool CaptureDeliverFrame(uint32_t ifIndex, const unsigned char* frame, uint32_t caplen, uint32_t wirelen,
                         uint64_t stampUs, uint32_t time);

// ---- interface list ------------------------------------------------------------------------
// The records of the configured capture-file interfaces (never freed).
std::vector<KX_NETIF_IF_T*> CaptureFileInterfaces();
// Kernel interfaces only (no capture files), from host/netif.cpp.
std::vector<KX_NETIF_IF_T*> NetifKernelList();
KX_NETIF_IF_T* NetifKernelDefault();

// ---- operator view ---------------------------------------------------------------------------
// One line per capture source with its counters (the "capture stats" command).
std::string CaptureStatsText();

// Re-reads the capture keys of init.cfg when they changed (start, cold boot).
void CaptureConfigure();

}  // namespace corvel

#endif
