// teagentmib::CAgentMib: the agent's own scalars under .1.3.6.1.4.1.1977.1
// (identity, location, master address, switches acting on the master agent,
// the host clock, the heartbeat trap and the event pulse).
//
// Values are checked at reserve and act at commit; the undo of a failed
// request puts back what its commit changed.
#ifndef AGENTINFO_AGENTMIB_H
#define AGENTINFO_AGENTMIB_H

#include "angle.h"

#include <kx/configurator.h>
#include <tessarc/host_clock.h>
#include <pordel/mibgroup.h>

#include <bitset>
#include <string>

namespace teagentmib {

using tessarc::CheckDateTime;
using tessarc::ClockTarget;
using tessarc::ClockUndo;
using tessarc::SetHostClock;
using tessarc::UndoHostClock;

// the init.cfg key of the heartbeat's community, and its default
extern const char kHeartbeatCommunityKey[];
extern const char kDefaultHeartbeatCommunity[];

class CAgentMib : public CMibGroup {
public:
    // user data of the records
    enum Scalar {
        S_TEXT1 = 1, S_TEXT2, S_TEXT3, S_TEXT4,
        S_UNIQUEID, S_MASTERIP, S_MASTERADDR, S_PLATFORM, S_PLATFORMNAME,
        S_LOCATION, S_LATITUDE, S_LONGITUDE, S_BADIP,
        S_RESTORE, S_PROMISC, S_HBINTERVAL, S_HBCOMMUNITY, S_DATETIME, S_TRAPS,
        S_COLDBOOT, S_SAVE, S_PULSE,
        S_COUNT
    };
    static constexpr int kVarCount = 22;

    CAgentMib();
    ~CAgentMib() override;

    bool Init();
    void SaveState(FILE* out) override;
    int GetScalarVar(KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx) const override;
    int SetScalarVar(KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx, KX_SNMPERROR_T* err) override;

    void SendHeartBeat();
    void PulseEvent(int index);

    static int GetScalarProc(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx);
    static int GetScalarNextProc(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx);
    static int SetScalarProc(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx, KX_SNMPERROR_T* err);

    static CAgentMib* m_this;
    static KX_MIBVAR_T m_vars[kVarCount];

private:
    void InitPlatform();
    void InitUniqueId();
    void CreateConfigurators();
    // 0 or the error that refuses the value
    int Check(int scalar, const KX_VARBIND_T* vb, ClockTarget* when) const;
    // makes the value take effect; 0 or the error
    int Apply(int scalar, const KX_VARBIND_T* vb, bool undo);
    void SetHeartbeatInterval(int seconds);
    static int HeartbeatTimer(uint32_t id, uint32_t now, void* user);

    int m_platformCode = 0;
    std::string m_platformName;
    std::string m_uniqueId;
    std::string m_masterText[4];
    int m_pulseEvent = 0;
    std::string m_location;
    CDecimalAngle m_latitude{CDecimalAngle::LATITUDE};
    CDecimalAngle m_longitude{CDecimalAngle::LONGITUDE};
    int m_hbInterval = 0;
    std::string m_hbCommunity;
    uint32_t m_hbTimer = 0;
    int m_traps = 1;
    int m_handle = 0;
    tessaro::IConfigurator* m_locConfig = nullptr;
    tessaro::IConfigurator* m_agentConfig = nullptr;

    // the request whose commit ran, and what it changed, for its undo
    uint64_t m_request = 0;
    std::bitset<S_COUNT> m_committed;
    int m_pulseBefore = 0;
    ClockTarget m_clockTarget;
    ClockUndo m_clockUndo;
};

} // namespace teagentmib

#endif
