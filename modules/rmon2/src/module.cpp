// rmon2-module entry points. The groups are built in a fixed order after
// rmonc-module (whose event machinery and capability set they share) is
// loaded, and torn down in the reverse order. Groups of the other RMON2
// tables take their places in the two lists below.
#include "addrmap_group.h"
#include "hlhost_group.h"
#include "hlmatrix_group.h"
#include "matrixtopn_group.h"
#include "usrhistory_group.h"
#include "pdir_group.h"
#include "pdist_group.h"
#include "probecfg_group.h"

#include <kx/module.h>
#include <varnex/probecap.h>

extern "C" {
volatile unsigned char rmon_shutdown = 0;
CProtocolDirGrp* rmon_pdir = nullptr;
CProtocolDistGrp* rmon_pdist = nullptr;
CAddressMapGrp* rmon_addressmap = nullptr;
CHlHostGrp* rmon_hlhost = nullptr;
CHlMatrixGrp* rmon_hlmatrix = nullptr;
CNlMatrixTopNGrp* rmon_nlmatrixtopn = nullptr;
CAlMatrixTopNGrp* rmon_almatrixtopn = nullptr;
CUsrHistoryGrp* rmon_usrhistory = nullptr;
CProbeConfigGrp* rmon_probeconfig = nullptr;
}

namespace {

const KX_SUBAGENT_INFO_T g_info = {"RMON2 MIB", KX_MODULE_VENDOR, KX_MODULE_BUILD, KX_MODULE_BUILD_DATE};
int g_ownId = 0;
int g_rmoncId = -1;

template <class G>
bool Make(G*& slot)
{
    slot = new G();
    return slot->Init();
}

template <class G>
void Drop(G*& slot)
{
    delete slot;
    slot = nullptr;
}

bool CreateGroups()
{
    return Make(rmon_pdir) && Make(rmon_pdist) && Make(rmon_addressmap) && Make(rmon_hlhost) && Make(rmon_hlmatrix) &&
           Make(rmon_nlmatrixtopn) && Make(rmon_almatrixtopn) && Make(rmon_usrhistory) && Make(rmon_probeconfig);
}

void TearDown()
{
    Drop(rmon_usrhistory);
    Drop(rmon_almatrixtopn);
    Drop(rmon_nlmatrixtopn);
    Drop(rmon_hlmatrix);
    Drop(rmon_hlhost);
    Drop(rmon_addressmap);
    Drop(rmon_pdist);
    Drop(rmon_pdir);
    Drop(rmon_probeconfig);
}

}  // namespace

extern "C" RMON2_EXPORT int KXSubAgentInit(int ownId)
{
    g_ownId = ownId;
    rmon_shutdown = 0;
    // rmonc's alarm and event groups have published their capability bits
    // by now; this module adds its own beside them.
    g_rmoncId = KXSubAgentLoad("rmonc", ownId);
    if (g_rmoncId < 0) {
        KXLog(2, "rmon2: the rmonc module could not be loaded; RMON2 is not served");
        return 0;
    }
    if (!CreateGroups()) {
        rmon_shutdown = 1;
        TearDown();
        rmon_shutdown = 0;
        return 0;
    }
    return 1;
}

extern "C" RMON2_EXPORT const KX_SUBAGENT_INFO_T* KXSubAgentInfo(void)
{
    return &g_info;
}

extern "C" RMON2_EXPORT int KXSubAgentSave(int, FILE* out)
{
    if (!out)
        return 0;
    if (rmon_pdist)
        rmon_pdist->SaveState(out);
    if (rmon_addressmap)
        rmon_addressmap->SaveState(out);
    if (rmon_hlhost)
        rmon_hlhost->SaveState(out);
    if (rmon_hlmatrix)
        rmon_hlmatrix->SaveState(out);
    if (rmon_nlmatrixtopn)
        rmon_nlmatrixtopn->SaveState(out);
    if (rmon_almatrixtopn)
        rmon_almatrixtopn->SaveState(out);
    if (rmon_usrhistory)
        rmon_usrhistory->SaveState(out);
    return 1;
}

extern "C" RMON2_EXPORT int KXSubAgentClose(void)
{
    rmon_shutdown = 1;
    TearDown();
    if (g_rmoncId >= 0)
        KXSubAgentUnload(g_rmoncId, g_ownId);
    g_rmoncId = -1;
    return 1;
}
