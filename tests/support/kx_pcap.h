// Capture files for packet tests: frames built field by field (Ethernet,
// IPv4 with fragments and bad header lengths, TCP, UDP, ICMP, ARP) and
// written as a classic pcap file (microsecond stamps, Ethernet link type),
// the format the core replays through a capture-file interface.
//
//   kxtest::PcapWriter w;
//   auto f = kxtest::Frame::Tcp(kxtest::Ip4("10.0.0.1"), 40000, kxtest::Ip4("10.0.0.2"), 80,
//                               kxtest::kSyn);
//   w.Add(f, 1000000);              // stamp in microseconds
//   ASSERT_TRUE(w.WriteAtomically(path));   // written beside, then renamed in
#ifndef KX_TESTS_PCAP_H
#define KX_TESTS_PCAP_H

#include <arpa/inet.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace kxtest {

using Bytes = std::vector<uint8_t>;

enum TcpFlag : uint8_t { kFin = 1, kSyn = 2, kRst = 4, kPsh = 8, kAck = 0x10, kUrg = 0x20 };

inline uint32_t Ip4(const char* text)   // network order
{
    in_addr a{};
    inet_pton(AF_INET, text, &a);
    return a.s_addr;
}

struct Mac {
    uint8_t b[6];
};
inline constexpr Mac kMacA{{0x02, 0x00, 0x00, 0x00, 0x00, 0x0a}};
inline constexpr Mac kMacB{{0x02, 0x00, 0x00, 0x00, 0x00, 0x0b}};
inline constexpr Mac kBroadcastMac{{0xff, 0xff, 0xff, 0xff, 0xff, 0xff}};
inline constexpr Mac kMulticastMac{{0x01, 0x00, 0x5e, 0x00, 0x00, 0x01}};

inline void Put16(Bytes& b, uint16_t v)
{
    b.push_back(uint8_t(v >> 8));
    b.push_back(uint8_t(v));
}
inline void Put32(Bytes& b, uint32_t v)
{
    Put16(b, uint16_t(v >> 16));
    Put16(b, uint16_t(v));
}
inline void PutAddr(Bytes& b, uint32_t netOrder)
{
    const uint8_t* p = reinterpret_cast<const uint8_t*>(&netOrder);
    b.insert(b.end(), p, p + 4);
}

inline uint16_t Checksum(const uint8_t* p, size_t n, uint32_t sum = 0)
{
    for (size_t i = 0; i + 1 < n; i += 2)
        sum += uint32_t(p[i] << 8 | p[i + 1]);
    if (n & 1)
        sum += uint32_t(p[n - 1] << 8);
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return uint16_t(~sum);
}

// IPv4 header fields a test may bend.
struct Ip4Opts {
    uint16_t id = 1;
    uint16_t fragOffset = 0;   // in 8-octet units
    bool moreFragments = false;
    int ihl = 5;               // header length in words, as written (options are zeros)
    int totalLength = -1;      // -1: the real length
    uint8_t ttl = 64;
};

struct Frame {
    static Bytes Ether(const Mac& dst, const Mac& src, uint16_t type, const Bytes& payload)
    {
        Bytes b(dst.b, dst.b + 6);
        b.insert(b.end(), src.b, src.b + 6);
        Put16(b, type);
        b.insert(b.end(), payload.begin(), payload.end());
        return b;
    }

    static Bytes Ipv4(uint32_t src, uint32_t dst, uint8_t proto, const Bytes& payload, const Ip4Opts& o = {})
    {
        const int hdrWords = o.ihl < 5 ? 5 : o.ihl;   // room is still made for a real header
        Bytes b;
        b.push_back(uint8_t(0x40 | (o.ihl & 0x0f)));
        b.push_back(0);
        Put16(b, uint16_t(o.totalLength >= 0 ? o.totalLength : hdrWords * 4 + int(payload.size())));
        Put16(b, o.id);
        Put16(b, uint16_t((o.moreFragments ? 0x2000 : 0) | (o.fragOffset & 0x1fff)));
        b.push_back(o.ttl);
        b.push_back(proto);
        Put16(b, 0);
        PutAddr(b, src);
        PutAddr(b, dst);
        b.resize(size_t(hdrWords) * 4, 0);
        uint16_t sum = Checksum(b.data(), b.size());
        b[10] = uint8_t(sum >> 8);
        b[11] = uint8_t(sum);
        b.insert(b.end(), payload.begin(), payload.end());
        return b;
    }

    static Bytes TcpHeader(uint16_t sport, uint16_t dport, uint8_t flags, const Bytes& data = {}, int dataOffset = 5,
                           uint32_t seq = 1000, uint32_t ack = 0)
    {
        Bytes b;
        Put16(b, sport);
        Put16(b, dport);
        Put32(b, seq);
        Put32(b, ack);
        b.push_back(uint8_t((dataOffset & 0x0f) << 4));
        b.push_back(flags);
        Put16(b, 65535);
        Put16(b, 0);
        Put16(b, 0);
        if (dataOffset > 5)
            b.resize(size_t(dataOffset) * 4, 0);
        b.insert(b.end(), data.begin(), data.end());
        return b;
    }

    static Bytes UdpHeader(uint16_t sport, uint16_t dport, const Bytes& data = {})
    {
        Bytes b;
        Put16(b, sport);
        Put16(b, dport);
        Put16(b, uint16_t(8 + data.size()));
        Put16(b, 0);
        b.insert(b.end(), data.begin(), data.end());
        return b;
    }

    static Bytes IcmpEcho(uint8_t type, uint16_t id, uint16_t seq, const Bytes& data = Bytes(16, 0x61))
    {
        Bytes b{type, 0, 0, 0};
        Put16(b, id);
        Put16(b, seq);
        b.insert(b.end(), data.begin(), data.end());
        uint16_t sum = Checksum(b.data(), b.size());
        b[2] = uint8_t(sum >> 8);
        b[3] = uint8_t(sum);
        return b;
    }

    // Whole frames, A's MAC to B's unless given.
    static Bytes Tcp(uint32_t src, uint16_t sport, uint32_t dst, uint16_t dport, uint8_t flags,
                     const Bytes& data = {}, const Mac& dmac = kMacB, const Mac& smac = kMacA)
    {
        return Ether(dmac, smac, 0x0800, Ipv4(src, dst, 6, TcpHeader(sport, dport, flags, data)));
    }
    static Bytes Udp(uint32_t src, uint16_t sport, uint32_t dst, uint16_t dport, const Bytes& data = {},
                     const Mac& dmac = kMacB, const Mac& smac = kMacA)
    {
        return Ether(dmac, smac, 0x0800, Ipv4(src, dst, 17, UdpHeader(sport, dport, data)));
    }
    static Bytes Icmp(uint32_t src, uint32_t dst, uint8_t type, uint16_t seq, const Mac& dmac = kMacB,
                      const Mac& smac = kMacA)
    {
        return Ether(dmac, smac, 0x0800, Ipv4(src, dst, 1, IcmpEcho(type, 0x4242, seq)));
    }
    // ARP over Ethernet and IPv4: op 1 request (to broadcast), 2 reply.
    static Bytes Arp(uint16_t op, const Mac& sender, uint32_t senderIp, const Mac& target, uint32_t targetIp)
    {
        Bytes b;
        Put16(b, 1);
        Put16(b, 0x0800);
        b.push_back(6);
        b.push_back(4);
        Put16(b, op);
        b.insert(b.end(), sender.b, sender.b + 6);
        PutAddr(b, senderIp);
        b.insert(b.end(), target.b, target.b + 6);
        PutAddr(b, targetIp);
        return Ether(op == 1 ? kBroadcastMac : target, sender, 0x0806, b);
    }
};

class PcapWriter {
public:
    // stampUs: the capture time in microseconds since the epoch.
    void Add(const Bytes& frame, uint64_t stampUs) { frames_.push_back({frame, stampUs}); }
    size_t Count() const { return frames_.size(); }
    // Keeps only the first n octets of each frame, as a capture with a short
    // snap length does; records still give each frame's length on the wire.
    void SetSnapLen(uint32_t n) { snapLen_ = n; }

    bool Write(const std::string& path) const
    {
        FILE* f = fopen(path.c_str(), "wb");
        if (!f)
            return false;
        const uint32_t global[6] = {0xa1b2c3d4u, 0x00040002u, 0, 0, snapLen_, 1};   // v2.4, Ethernet
        // the version's two 16-bit halves in file order: major 2, minor 4
        const uint16_t version[2] = {2, 4};
        bool ok = fwrite(&global[0], 4, 1, f) == 1 && fwrite(version, 2, 2, f) == 2 &&
                  fwrite(&global[2], 4, 4, f) == 4;
        for (const auto& [bytes, stamp] : frames_) {
            const uint32_t kept = bytes.size() < snapLen_ ? uint32_t(bytes.size()) : snapLen_;
            const uint32_t rec[4] = {uint32_t(stamp / 1000000u), uint32_t(stamp % 1000000u), kept,
                                     uint32_t(bytes.size())};
            ok = ok && fwrite(rec, 4, 4, f) == 4 && (kept == 0 || fwrite(bytes.data(), kept, 1, f) == 1);
        }
        return fclose(f) == 0 && ok;
    }
    // Written beside path and renamed onto it, so a reader never sees half a file.
    bool WriteAtomically(const std::string& path) const
    {
        const std::string tmp = path + ".tmp";
        return Write(tmp) && rename(tmp.c_str(), path.c_str()) == 0;
    }

private:
    std::vector<std::pair<Bytes, uint64_t>> frames_;
    uint32_t snapLen_ = 262144;
};

} // namespace kxtest

#endif
