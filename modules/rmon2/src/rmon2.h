// rmon2-module: the RMON2 groups on the packets the core captures. Every
// group is one class with a static array of variable records whose user
// data is a column number, and static callbacks that forward through the
// group's single instance (m_this). The groups live from KXSubAgentInit to
// KXSubAgentClose and reach each other through the exported pointers.
//
// No locks: requests, packets, timers and directory notices all arrive on
// the core thread, one at a time.
#ifndef RMON2_RMON2_H
#define RMON2_RMON2_H

#include <kx/kx.h>
#include <kx/pdir.h>
#include <pordel/ctrlgroup.h>

#include <cstdint>
#include <cstdio>

#define RMON2_EXPORT __attribute__((visibility("default")))

class CProtocolDirGrp;
class CProtocolDistGrp;
class CAddressMapGrp;
class CProbeConfigGrp;
class CHlHostGrp;
class CHlMatrixGrp;
class CUsrHistoryGrp;
class CNlMatrixTopNGrp;
class CAlMatrixTopNGrp;

extern "C" {
extern RMON2_EXPORT volatile unsigned char rmon_shutdown;
extern RMON2_EXPORT CProtocolDirGrp* rmon_pdir;
extern RMON2_EXPORT CProtocolDistGrp* rmon_pdist;
extern RMON2_EXPORT CAddressMapGrp* rmon_addressmap;
extern RMON2_EXPORT CProbeConfigGrp* rmon_probeconfig;
extern RMON2_EXPORT CHlHostGrp* rmon_hlhost;
extern RMON2_EXPORT CHlMatrixGrp* rmon_hlmatrix;
extern RMON2_EXPORT CNlMatrixTopNGrp* rmon_nlmatrixtopn;
extern RMON2_EXPORT CAlMatrixTopNGrp* rmon_almatrixtopn;
extern RMON2_EXPORT CUsrHistoryGrp* rmon_usrhistory;
}

namespace rmon2 {

// probeCapabilities bits of the groups
constexpr int kCapProtocolDir = 0x40000;
constexpr int kCapProtocolDist = 0x80000;
constexpr int kCapAddressMap = 0x100000;

// The ifIndex instance prefix of data sources, .1.3.6.1.2.1.2.2.1.1
extern const uint32_t kIfIndexPrefix[10];

// The interface a data source names: N of .1.3.6.1.2.1.2.2.1.1.N, else 0.
int DataSourceIfIndex(const KX_OBJID_T& source);

// SET of a control row's data source: before commit a value that is no
// monitored ifIndex instance is inconsistentValue (saved rows replayed at
// start may also name no interface, ".0.0"). Answers true when the
// binding was refused here (err set).
bool RefuseDataSource(const KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx, KX_SNMPERROR_T* err);

// Registers a row for every frame of its data source's interface; 0 when
// the interface is unknown.
int RegisterRowPackets(const CCtrlRow* row, KX_PACKET_FN cb, void* user);

// How many leading layers have active directory entries.
int ActivePrefix(const KX_PACKET_T* pkt);

inline const PDIR_ENTRY_T* LayerEntry(const KX_PACKET_T* pkt, int layer)
{
    return static_cast<const PDIR_ENTRY_T*>(pkt->pdirEntry[layer]);
}

// Record callbacks of a control table: forward to the table of group G's
// instance; no instance (before init, after close) answers nothing.
template <class G>
int GetProc(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx)
{
    return G::m_this ? G::m_this->GetTable()->Get(vb, ctx) : 0;
}
template <class G>
int GetNextProc(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx)
{
    return G::m_this ? G::m_this->GetTable()->GetNext(vb, ctx) : 0;
}
template <class G>
int SetProc(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx, KX_SNMPERROR_T* err)
{
    return G::m_this ? G::m_this->GetTable()->Set(vb, ctx, err) : 0;
}
template <class G>
int GetDataProc(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx)
{
    return G::m_this ? G::m_this->GetTable()->GetData(vb, ctx) : 0;
}
template <class G>
int GetNextDataProc(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx)
{
    return G::m_this ? G::m_this->GetTable()->GetNextData(vb, ctx) : 0;
}

// The user data of a record as a column number.
#define RMON2_COL(n) reinterpret_cast<void*>(static_cast<intptr_t>(n))

}  // namespace rmon2

#endif
