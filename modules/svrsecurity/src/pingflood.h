// Ping flood: echo requests reaching the host's own address per period, with
// the hosts that sent them; a period above the absolute threshold, or far
// above the last ten quiet periods, is reported.
#ifndef SVRSECURITY_PINGFLOOD_H
#define SVRSECURITY_PINGFLOOD_H

#include "detector.h"

#include <deque>
#include <set>

namespace security {

class CPingFloodInstance : public CInstance {
public:
    // Only the lowest source addresses can fit in a message, so no more are
    // kept: the message is the same and a spoofed flood costs no memory.
    static constexpr size_t kMaxSources = 64;
    // The intrusion log's message column holds 255 octets: list only the
    // addresses that fit there whole rather than cut one in the middle.
    static constexpr size_t kMessageSize = 256;

    using CInstance::CInstance;
    uint32_t Period() const;           // param1, 10 below 1
    uint64_t Threshold() const;        // param2, 500 when not above 0
    uint64_t LowerBound() const;       // param3, 100 when not above 0
    void OnEchoRequest(uint32_t source);
    bool Tick(std::vector<std::string>* out);
    void Evaluate(std::vector<std::string>* out);
    std::string FormatIntrusionMessage(size_t size = kMessageSize) const;
    const std::deque<uint64_t>& History() const { return m_history; }
    uint64_t Count() const { return m_count; }

private:
    uint64_t m_count = 0;
    std::deque<uint64_t> m_history;
    std::set<uint64_t> m_sources;
    uint32_t m_ticks = 0;
};

class CPingFlood : public IPacketDetector {
public:
    CPingFlood();
    ~CPingFlood() override;
    static IDetector* Create();
    CInstance* CreateInstance(CSecurityControlRow* row, CSecurityParamRow* param) override;
    void OnPacket(const KX_PACKET_T* pkt) override;
    void OnStart() override;
    void OnStop() override;

protected:
    void Tick(std::vector<Intrusion>* found) override;
};

}  // namespace security

#endif
