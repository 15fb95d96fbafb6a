// Port scan: per remote host and period, the patterns scans leave (incoming
// SYN, FIN and flagless probes, the host's own resets and port-unreachable
// replies), judged against fixed thresholds during a host's first ten quiet
// periods and against its own history afterwards.
#ifndef SVRSECURITY_PORTSCAN_H
#define SVRSECURITY_PORTSCAN_H

#include "detector.h"

#include <deque>
#include <unordered_map>

namespace security {

class CHostProps {
public:
    enum { SYN, FIN, RST, NUL, UNREACH, KINDS };
    static constexpr int kRing = 10;

    void Reset();
    void AddSample();
    void SeePort(uint16_t port);
    uint32_t PortRange() const { return m_havePort ? uint32_t(m_highest - m_lowest) : 0; }

    uint32_t ring[KINDS][kRing] = {};
    uint64_t count[KINDS] = {};
    uint32_t samples = 1;
    uint32_t packets = 0;
    bool idle = false;
    uint64_t seq = 0;   // order of arrival, for eviction

private:
    bool m_havePort = false;
    uint16_t m_lowest = 0, m_highest = 0;
};

class CPortScanInstance : public CInstance {
public:
    // Spoofed sources must not grow the map without end: past this many
    // hosts the one that arrived first is dropped.
    static constexpr size_t kMaxHosts = 10000;

    using CInstance::CInstance;
    uint32_t Period() const;          // param1, 10 when not above 0
    uint32_t CleanPeriod() const;     // param2, 60 when not above 0
    using HostMap = std::unordered_map<uint64_t, CHostProps>;
    CHostProps* Host(uint32_t address);
    // One tick: clean-up and evaluation when due; messages to *out.
    void Tick(std::vector<std::string>* out);
    void UpdateClean();
    void Evaluate(std::vector<std::string>* out);
    const HostMap& Hosts() const { return m_hosts; }

private:
    void Evict();
    uint32_t m_ticks = 0;
    uint32_t m_cleanTicks = 0;
    uint64_t m_nextSeq = 0;
    // Hashed, so a stream of new sources costs no tree walk; evaluation
    // sorts the addresses.
    HostMap m_hosts;
    // (seq, address) in order of arrival; entries of hosts already gone are
    // skipped when they come up, and dropped when the queue grows too long.
    std::deque<std::pair<uint64_t, uint64_t>> m_arrivals;
};

class CPortScan : public IPacketDetector {
public:
    CPortScan();
    ~CPortScan() override;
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
