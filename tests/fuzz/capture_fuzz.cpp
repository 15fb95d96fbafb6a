// Frames into the capture path: the decoder alone, then the whole delivery a
// live or file source makes (decoding, protocol classification, filters,
// fragment and application-layer registrations) on a capture-file interface
// of the target's own. An input is two octets of how many more octets the
// frame had on the wire than were captured (big-endian), then the frame.
//
// Besides the sanitizers' checks: every layer the decoder reports lies inside
// the captured bytes with room for its minimal header (also when the frame
// was longer on the wire than what was captured); a record passes exactly the
// filters whose path is a prefix of its layers; later fragments reach only
// the fragment registrations; every registration sees the record the decoder
// made, classified, and an application layer only over a tcp or udp port
// the directory names.
#include "fuzz_core.h"
#include "host/capture.h"

#include <kx/kx.h>
#include <kx/pdir.h>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

constexpr int kIfIndex = 900;

size_t MinHeader(uint32_t proto)
{
    switch (proto) {
    case corvel::kProtoEther2: return 14;
    case corvel::kProtoIpv4: return 20;
    case corvel::kProtoArp: return 28;
    case corvel::kProtoTcp: return 20;
    case corvel::kProtoUdp: return 8;
    case corvel::kProtoIcmp: return 8;
    default: return 0;
    }
}

KX_NETIF_FILTER_T Path(std::initializer_list<uint32_t> ids)
{
    KX_NETIF_FILTER_T f{};
    for (uint32_t id : ids)
        f.entries[f.count++].protocolId = id;
    f.mode = 2;
    return f;
}

KX_NETIF_FILTER_T Every()
{
    KX_NETIF_FILTER_T f{};
    f.mode = 1;
    return f;
}

bool Prefix(const KX_NETIF_FILTER_T& f, const KX_PACKET_T& pkt)
{
    if (f.mode == 1)
        return true;
    bool prefix = f.count <= pkt.layerCount;
    for (int i = 0; prefix && i < f.count; ++i)
        prefix = pkt.layerProto[i] == f.entries[i].protocolId;
    return prefix;
}

// The layer invariants of a decoded record of size captured octets.
void CheckLayers(const KX_PACKET_T& pkt, size_t size, uint32_t wire)
{
    if (pkt.layerCount < 0 || pkt.layerCount > KX_PACKET_MAX_LAYERS || pkt.length != int32_t(size) ||
        pkt.wireLength != int32_t(wire < size ? size : wire))
        abort();
    uint32_t prev = 0;
    for (int i = 0; i < pkt.layerCount; ++i) {
        if (pkt.layerOffset[i] < prev || pkt.layerOffset[i] + MinHeader(pkt.layerProto[i]) > size)
            abort();
        prev = pkt.layerOffset[i];
    }
    if (pkt.networkLayer >= pkt.layerCount || (pkt.networkLayer >= 0) != (pkt.addrLength == 4))
        abort();
}

const uint32_t E = corvel::kProtoEther2, IP = corvel::kProtoIpv4;
const KX_NETIF_FILTER_T kFilters[] = {
    Path({}), Path({E}), Path({E, IP}), Path({E, IP, 6}), Path({E, IP, 17}), Path({E, IP, 1}), Path({E, 0x806}),
};

// One decode of the frame as a record of wire octets on the wire.
corvel::DecodeResult Check(const std::vector<uint8_t>& frame, uint32_t wire, KX_PACKET_T* pkt)
{
    const size_t size = frame.size();
    corvel::DecodeResult r = corvel::DecodeFrame(frame.empty() ? nullptr : frame.data(), uint32_t(size), wire, pkt);
    if (r == corvel::DecodeResult::Drop)
        return r;
    CheckLayers(*pkt, size, wire);
    if (r == corvel::DecodeResult::NonFirstFragment && pkt->layerCount != 2)
        abort();
    for (const KX_NETIF_FILTER_T& f : kFilters)
        if (corvel::FilterMatches(f, *pkt) != Prefix(f, *pkt))
            abort();
    return r;
}

// A registration of the target and what it expects of the next frame.
struct Reg {
    KX_NETIF_FILTER_T filter;
    bool frag;
    bool app;
    int calls = 0;
};

struct Expect {
    const KX_PACKET_T* decoded = nullptr;   // the target's own decode
    size_t size = 0;
    uint32_t wire = 0;
    uint64_t stampUs = 0;
} g_expect;

void OnFrame(const KX_PACKET_T* pkt, void* user)
{
    Reg& reg = *static_cast<Reg*>(user);
    ++reg.calls;
    const KX_PACKET_T& d = *g_expect.decoded;
    if (pkt->stampUs != g_expect.stampUs || !pkt->netif || pkt->netif->ifIndex != uint32_t(kIfIndex))
        abort();
    CheckLayers(*pkt, g_expect.size, g_expect.wire);
    // the decoder's layers, each classified as the directory names it
    const int base = d.layerCount;
    if (pkt->layerCount != base && !(reg.app && pkt->layerCount == base + 1))
        abort();
    for (int i = 0; i < base; ++i) {
        if (pkt->layerProto[i] != d.layerProto[i] || pkt->layerOffset[i] != d.layerOffset[i])
            abort();
        const auto* e = static_cast<const PDIR_ENTRY_T*>(pkt->pdirEntry[i]);
        if (!e || e->layerCount != i + 1)
            abort();
    }
    if (pkt->layerCount == base + 1) {
        // an application layer over a tcp or udp header whose port it is
        if (base != 3 || (d.layerProto[2] != corvel::kProtoTcp && d.layerProto[2] != corvel::kProtoUdp))
            abort();
        const unsigned char* h = pkt->frame + pkt->layerOffset[2];
        const uint32_t port = pkt->layerProto[3];
        if (port != uint32_t(h[0] << 8 | h[1]) && port != uint32_t(h[2] << 8 | h[3]))
            abort();
        const auto* e = static_cast<const PDIR_ENTRY_T*>(pkt->pdirEntry[3]);
        if (!e || e->layerCount != 4 || pkt->layerOffset[3] > g_expect.size)
            abort();
    }
}

std::vector<Reg>& Regs()
{
    static std::vector<Reg>& regs = *new std::vector<Reg>;
    return regs;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // an interface of the target's own, whose file never exists: frames come
    // only from the target
    FuzzStartCore("CaptureInterfaces=none\nCaptureFile=900, fuzz0, absent.pcap, 10.9.0.1, fast\n", "testmod");
    std::vector<Reg>& regs = Regs();
    for (const KX_NETIF_FILTER_T& f : kFilters)
        for (bool frag : {false, true})
            regs.push_back(Reg{f, frag, false});
    regs.push_back(Reg{Every(), false, true});
    regs.push_back(Reg{Every(), true, true});
    regs.push_back(Reg{Path({E, IP, 6}), false, true});
    regs.push_back(Reg{Every(), false, false});
    corvel::DispatchGuard g(corvel::DispatchMutex());
    for (Reg& r : regs) {
        const int flags = r.app ? KX_NETIF_APPLICATION_LAYER : 0;
        const int id = r.frag ? KXNetifRegisterFrag(kIfIndex, r.filter, OnFrame, &r, flags)
                              : KXNetifRegister(kIfIndex, r.filter, OnFrame, &r, flags);
        if (id <= 0)
            abort();
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    const uint32_t extra = uint32_t(data[0] << 8 | data[1]);
    // an exact-size copy, so reading one byte past the frame is caught
    const std::vector<uint8_t> frame(data + 2, data + size);
    const uint32_t caplen = uint32_t(frame.size());
    KX_PACKET_T whole, cut;
    Check(frame, caplen, &whole);
    // the same octets as the start of a longer frame, cut by a snap length
    Check(frame, 65535, &cut);
    const uint32_t wire = caplen + extra;
    KX_PACKET_T decoded;
    const corvel::DecodeResult r = Check(frame, wire, &decoded);

    corvel::DispatchGuard g(corvel::DispatchMutex());
    g_expect = Expect{&decoded, frame.size(), wire, uint64_t(size) * 1000003u};
    for (Reg& reg : Regs())
        reg.calls = 0;
    if (!corvel::CaptureDeliverFrame(kIfIndex, frame.empty() ? nullptr : frame.data(), caplen, wire,
                                     g_expect.stampUs, KXGetSysUpTime()))
        abort();
    for (const Reg& reg : Regs()) {
        const bool want = r != corvel::DecodeResult::Drop &&
                          (r != corvel::DecodeResult::NonFirstFragment || reg.frag) && Prefix(reg.filter, decoded);
        if (reg.calls != (want ? 1 : 0))
            abort();
    }
    return 0;
}
