// SYN flood: per local TCP port, the connection attempts the host has neither
// completed nor refused; a port whose count is above the threshold at the end
// of an evaluation period is reported.
#ifndef SVRSECURITY_SYNFLOOD_H
#define SVRSECURITY_SYNFLOOD_H

#include "detector.h"

namespace security {

struct SYNFLOOD_STATS_T {
    uint32_t open;    // attempts not yet completed or refused
    uint32_t stamp;   // uptime of the last change
};

class CSYNFloodInstance : public CInstance {
public:
    using CInstance::CInstance;
    uint32_t Period() const;      // ticks, param1 (10 below 1)
    uint32_t Threshold() const;   // param2 (20 for 0)
    void OnPacket(bool outgoing, uint16_t port, uint8_t flags, uint32_t now);
    // One timer tick: true when the period ended, with the messages in *out.
    bool Tick(uint32_t now, std::vector<std::string>* out);
    void Evaluate(uint32_t now, std::vector<std::string>* out);
    const std::map<uint32_t, SYNFLOOD_STATS_T>& Ports() const { return m_ports; }

private:
    uint32_t m_ticks = 0;
    std::map<uint32_t, SYNFLOOD_STATS_T> m_ports;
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
