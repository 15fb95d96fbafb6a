// SYN flood: per local TCP port, the connection attempts the host has neither
// completed nor refused; a port whose count is above the threshold at the end
// of an evaluation period is reported.
#ifndef SVRSECURITY_SYNFLOOD_H
#define SVRSECURITY_SYNFLOOD_H

#include "detector.h"

#include <memory>

namespace security {

struct SYNFLOOD_STATS_T {
    uint32_t open;    // attempts not yet completed or refused
    uint32_t stamp;   // uptime of the last change
};

// The ports with an entry, in a flat table: a flood to random ports costs no
// allocation per frame, and the walk in port order is a walk of the table.
class CSYNFloodInstance : public CInstance {
public:
    using CInstance::CInstance;
    uint32_t Period() const;      // ticks, param1 (10 below 1)
    uint32_t Threshold() const;   // param2 (20 for 0)
    void OnPacket(bool outgoing, uint16_t port, uint8_t flags, uint32_t now);
    // One timer tick: true when the period ended, with the messages in *out.
    bool Tick(uint32_t now, std::vector<std::string>* out);
    void Evaluate(uint32_t now, std::vector<std::string>* out);
    // The port's entry, or null when it has none.
    const SYNFLOOD_STATS_T* Port(uint16_t port) const;
    size_t PortCount() const { return m_count; }

private:
    bool Has(uint16_t port) const { return m_present[port >> 6] >> (port & 63) & 1; }
    uint32_t m_ticks = 0;
    size_t m_count = 0;
    std::unique_ptr<SYNFLOOD_STATS_T[]> m_stats;   // made with the first entry
    uint64_t m_present[65536 / 64] = {};
};

class CSYNFlood : public IPacketDetector {
public:
    CSYNFlood();
    ~CSYNFlood() override;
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
