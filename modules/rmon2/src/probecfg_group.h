// The probe configuration scalars: capabilities, revisions, date and time,
// reset control and the (fixed) download scalars.
#ifndef RMON2_PROBECFG_GROUP_H
#define RMON2_PROBECFG_GROUP_H

#include "rmon2.h"

#include <pordel/mibgroup.h>
#include <tessarc/host_clock.h>

#include <string>

class CProbeConfigGrp : public CMibGroup {
public:
    CProbeConfigGrp();
    ~CProbeConfigGrp() override;
    bool Init();

    int GetScalarVar(KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx) const override;
    int SetScalarVar(KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx, KX_SNMPERROR_T* err) override;

    static CProbeConfigGrp* m_this;
    static KX_MIBVAR_T m_vars[];
    static const int m_varCount;

private:
    int m_handle = 0;
    std::string m_softwareRev;
    int32_t m_resetControl = 1;
    int32_t m_resetBefore = 1;
    // probeDateTime: the instant checked at reserve, set at commit, for undo
    tessarc::ClockTarget m_clockTarget;
    tessarc::ClockUndo m_clockUndo;
};

#endif
