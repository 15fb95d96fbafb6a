// Frames into the capture decoder and the filter paths the traffic modules
// use. Besides the sanitizers' checks, every layer the decoder reports must
// lie inside the captured bytes with room for its minimal header (also when
// the frame was longer on the wire than what was captured), and a
// record must pass exactly the filters whose path is a prefix of its layers.
#include "host/capture.h"

#include <kx/kx.h>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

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

// One decode of the frame as a record of wire octets on the wire.
void Check(const std::vector<uint8_t>& frame, uint32_t wire)
{
    const size_t size = frame.size();
    KX_PACKET_T pkt;
    corvel::DecodeResult r = corvel::DecodeFrame(frame.empty() ? nullptr : frame.data(), uint32_t(size), wire, &pkt);
    if (r == corvel::DecodeResult::Drop)
        return;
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
    if (r == corvel::DecodeResult::NonFirstFragment && pkt.layerCount != 2)
        abort();
    const uint32_t E = corvel::kProtoEther2, IP = corvel::kProtoIpv4;
    static const KX_NETIF_FILTER_T filters[] = {
        Path({}), Path({E}), Path({E, IP}), Path({E, IP, 6}), Path({E, IP, 17}), Path({E, IP, 1}), Path({E, 0x806}),
    };
    for (const KX_NETIF_FILTER_T& f : filters) {
        bool prefix = f.count <= pkt.layerCount;
        for (int i = 0; prefix && i < f.count; ++i)
            prefix = pkt.layerProto[i] == f.entries[i].protocolId;
        if (corvel::FilterMatches(f, pkt) != prefix)
            abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // an exact-size copy, so reading one byte past the frame is caught
    const std::vector<uint8_t> frame(data, data + size);
    Check(frame, uint32_t(size));
    // the same octets as the start of a longer frame, cut by a snap length
    Check(frame, 65535);
    return 0;
}
