/*
 * Answers SNMP reads and writes for nine scalars that describe the probe and let a manager set its
 * clock or restart it. The records in m_vars name free callbacks, which forward through m_this
 * into the group, where GetScalarVar and SetScalarVar switch on the record's column number. Only
 * the date and reset scalars can be written, and both keep their earlier state in members between
 * commit and undo. One pending state is enough because requests arrive one at a time on the core
 * thread. Init must run before the core knows the records.
 */
#include "probecfg_group.h"

#include <tessarc/snmp_datetime.h>
#include <varnex/probecap.h>

CProbeConfigGrp* CProbeConfigGrp::m_this = nullptr;

namespace {

// The values equal the last arc of each scalar's OID in m_vars and travel as the record's user
// data: 4 is both .16.19.4 and kDateTime. Reordering the names would make GetScalarVar answer a
// different object.
enum {
    kCapabilities = 1,
    kSoftwareRev,
    kHardwareRev,
    kDateTime,
    kResetControl,
    kDownloadFile,
    kDownloadServer,
    kDownloadAction,
    kDownloadStatus
};

// With no group alive the callbacks answer 0 rather than follow a null pointer.
int ScalarGetProc(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx)
{
    return CProbeConfigGrp::m_this ? CProbeConfigGrp::m_this->GetScalar(vb, ctx) : 0;
}
int ScalarGetNextProc(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx)
{
    return CProbeConfigGrp::m_this ? CProbeConfigGrp::m_this->GetNextScalar(vb, ctx) : 0;
}
int ScalarSetProc(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx, KX_SNMPERROR_T* err)
{
    return CProbeConfigGrp::m_this ? CProbeConfigGrp::m_this->SetScalar(vb, ctx, err) : 0;
}

}  // namespace

#define C RMON2_COL
// Records without a set callback are read-only. The reset scalar carries the range 1 to 3 here,
// and SetScalarVar makes no range check of its own.
KX_MIBVAR_T CProbeConfigGrp::m_vars[] = {
    {(char*)".1.3.6.1.2.1.16.19.1", KX_ASN_OCTETSTRING, KX_ACCESS_READ_ONLY, 0, 0, 0, 0, ScalarGetProc,
     ScalarGetNextProc, nullptr, C(kCapabilities)},
    {(char*)".1.3.6.1.2.1.16.19.2", KX_ASN_OCTETSTRING, KX_ACCESS_READ_ONLY, 0, 0, 0, 0, ScalarGetProc,
     ScalarGetNextProc, nullptr, C(kSoftwareRev)},
    {(char*)".1.3.6.1.2.1.16.19.3", KX_ASN_OCTETSTRING, KX_ACCESS_READ_ONLY, 0, 0, 0, 0, ScalarGetProc,
     ScalarGetNextProc, nullptr, C(kHardwareRev)},
    {(char*)".1.3.6.1.2.1.16.19.4", KX_ASN_OCTETSTRING, KX_ACCESS_READ_WRITE, 0, 0, 0, 0, ScalarGetProc,
     ScalarGetNextProc, ScalarSetProc, C(kDateTime)},
    {(char*)".1.3.6.1.2.1.16.19.5", KX_ASN_INTEGER, KX_ACCESS_READ_WRITE, 1, 3, 0, 0, ScalarGetProc,
     ScalarGetNextProc, ScalarSetProc, C(kResetControl)},
    {(char*)".1.3.6.1.2.1.16.19.6", KX_ASN_OCTETSTRING, KX_ACCESS_READ_ONLY, 0, 0, 0, 0, ScalarGetProc,
     ScalarGetNextProc, nullptr, C(kDownloadFile)},
    {(char*)".1.3.6.1.2.1.16.19.7", KX_ASN_IPADDRESS, KX_ACCESS_READ_ONLY, 0, 0, 0, 0, ScalarGetProc,
     ScalarGetNextProc, nullptr, C(kDownloadServer)},
    {(char*)".1.3.6.1.2.1.16.19.8", KX_ASN_INTEGER, KX_ACCESS_READ_ONLY, 0, 0, 0, 0, ScalarGetProc,
     ScalarGetNextProc, nullptr, C(kDownloadAction)},
    {(char*)".1.3.6.1.2.1.16.19.9", KX_ASN_INTEGER, KX_ACCESS_READ_ONLY, 0, 0, 0, 0, ScalarGetProc,
     ScalarGetNextProc, nullptr, C(kDownloadStatus)},
};
#undef C
const int CProbeConfigGrp::m_varCount = int(sizeof m_vars / sizeof m_vars[0]);

CProbeConfigGrp::CProbeConfigGrp()
{
    m_this = this;
}

CProbeConfigGrp::~CProbeConfigGrp()
{
    // Cleared before deregistering, so a callback arriving in between would answer 0 instead of
    // entering an object under destruction.
    m_this = nullptr;
    KXMibModuleDeregister(m_handle);
}

bool CProbeConfigGrp::Init()
{
    const KX_MASTER_INFO_T* info = KXGetMasterInfo(0);
    // A missing info block or text yields an empty revision, since a std::string must not be
    // assigned a null pointer.
    m_softwareRev = info && info->text[3] ? info->text[3] : "";
    m_handle = KXMibModuleRegister_cpp(nullptr, m_vars, m_varCount, ".1.3.6.1.2.1.16.20.2.9", "probecfg",
                                       "RMON2 Probe Configuration Group");
    return m_handle > 0;
}

int CProbeConfigGrp::GetScalarVar(KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx) const
{
    switch (Column(ctx)) {
    case kCapabilities: {
        KX_OCTETSTRING_T caps;
        KXOctetStringInit(&caps);
        RmonGetProbeCap(&caps, nullptr);
        KXVarBindSetOctets(vb, KX_ASN_OCTETSTRING, caps.data, int(caps.len));
        KXOctetStringFree(&caps);
        return 1;
    }
    case kSoftwareRev:
        KXVarBindSetOctets(vb, KX_ASN_OCTETSTRING, m_softwareRev.data(), int(m_softwareRev.size()));
        return 1;
    case kHardwareRev:
    case kDownloadFile:
        KXVarBindSetOctets(vb, KX_ASN_OCTETSTRING, "", 0);
        return 1;
    case kDateTime: {
        tessarc::CSnmpDateTime now;
        now.SetNow();
        // The buffer size, the format and the length passed on must agree at 11 octets.
        unsigned char out[11];
        now.ToString(out, tessarc::CSnmpDateTime::FORMAT_11);
        KXVarBindSetOctets(vb, KX_ASN_OCTETSTRING, out, 11);
        return 1;
    }
    case kResetControl:
        KXVarBindSetInt(vb, KX_ASN_INTEGER, m_resetControl);
        return 1;
    case kDownloadServer:
        KXVarBindSetUInt(vb, KX_ASN_IPADDRESS, 0);
        return 1;
    case kDownloadAction:
    case kDownloadStatus:
        KXVarBindSetInt(vb, KX_ASN_INTEGER, 1);
        return 1;
    default:
        return 0;
    }
}

int CProbeConfigGrp::SetScalarVar(KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx, KX_SNMPERROR_T* err)
{
    switch (Column(ctx)) {
    case kDateTime:
        // Checked before commit; the clock moves only at commit, to the
        // instant the value names, and the kernel's zone is left alone.
        if (ctx->phase == KX_PHASE_RESERVE) {
            m_clockUndo = tessarc::ClockUndo();   // nothing to take back unless this request commits
            // The parsed instant is kept in m_clockTarget because commit works from it and does
            // not read the octets again; a non-zero result becomes the error status of the
            // request.
            int rc = tessarc::CheckDateTime(vb->value.v.os.data, vb->value.v.os.len, &m_clockTarget);
            if (rc)
                err->status = rc;
        } else if (ctx->phase == KX_PHASE_COMMIT) {
            tessarc::ClockTarget target = m_clockTarget;
            target.hasZone = false;
            // Emptied again so that an undo after a failed commit holds only what this call to
            // SetHostClock recorded.
            m_clockUndo = tessarc::ClockUndo();
            if (tessarc::SetHostClock(target, &m_clockUndo) != 0) {
                KXLog(2, "rmon2: probeDateTime could not set the clock");
                err->status = KX_ERR_COMMITFAILED;
            }
        } else if (ctx->phase == KX_PHASE_UNDO) {
            tessarc::UndoHostClock(&m_clockUndo);
        }
        return 1;
    case kResetControl:
        if (ctx->phase == KX_PHASE_COMMIT) {
            // Saved before the overwrite so that undo can put back the value reads gave before
            // this request.
            m_resetBefore = m_resetControl;
            m_resetControl = vb->value.v.i;
            // the core restarts after this request has been answered
            if (m_resetControl == 3)
                KXMasterColdBoot();
            else if (m_resetControl == 2)
                KXMasterWarmBoot();
        } else if (ctx->phase == KX_PHASE_UNDO) {
            m_resetControl = m_resetBefore;
        }
        return 1;
    default:
        return 0;
    }
}
