// protocolDistControlTable and protocolDistStatsTable: per control row
// (one monitored interface) packets and octets of every protocol layer seen.
#ifndef RMON2_PDIST_GROUP_H
#define RMON2_PDIST_GROUP_H

#include "rmon2.h"

#include <kx/configurator.h>

#include <map>

// One control row and its counters. The static procs are the callbacks given to the packet and
// directory registrations; they turn the user pointer back into the row.
class CProtocolDistRow : public CCtrlRow {
public:
    explicit CProtocolDistRow(int index);
    ~CProtocolDistRow() override;
    static CCtrlRow* New(int index);

    int GetCtrlVar(KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx) const override;
    int SetCtrlVar(KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx, KX_SNMPERROR_T* err) override;
    int GetDataVar(KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx, intptr_t entry) const override;
    // walks the protocols seen rather than every local index up to the highest
    int GetNextData(KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx) const override;
    // Local indexes start at 1; GetDataVar and GetNextData reject lower ones.
    int GetFirstDataIndex() const override { return 1; }
    int GetTableSize() const override;
    void ProcessPkt(const KX_PACKET_T* pkt, void* user) override;
    void OnActivate() override;
    void OnDeactivate() override;
    bool IsReady() const override;

    static void PktProc(const KX_PACKET_T* pkt, void* row);
    static void PDirChangeProc(int kind, PDIR_ENTRY_T* e, void* row);
    void OnPDirChange(int kind, const PDIR_ENTRY_T* e);

    struct Counts {
        uint32_t pkts = 0;
        uint32_t octets = 0;
    };
    // Gives a reference to the live map, which changes as packets arrive.
    const std::map<int, Counts>& GetCounts() const { return m_counts; }

private:
    void Unregister();

    std::map<int, Counts> m_counts;   // protocol local index -> counters (wrapping)
    // Packet and directory registrations, held from OnActivate until Unregister; 0 means none.
    int m_reg = 0;
    uint32_t m_listener = 0;
};

// Owns the table's registration and configurator, and passes CProtocolDistRow::New to the base
// class.
class CProtocolDistGrp : public CCtrlGroup {
public:
    CProtocolDistGrp();
    ~CProtocolDistGrp() override;
    bool Init();
    void SaveState(FILE* out) override;

    static CProtocolDistGrp* m_this;
    static KX_MIBVAR_T m_vars[];
    static const int m_varCount;

private:
    // Set by Init; zero or less means registration did not succeed.
    int m_handle = 0;
    // Owned and deleted in the destructor; null when Init did not get that far or Create returned
    // nothing.
    tessaro::IConfigurator* m_config = nullptr;
};

#endif
