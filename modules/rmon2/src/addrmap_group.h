// The address map: which physical address each network address was last
// seen with, per interface. All control rows feed one set of per-protocol
// trees owned by the group; each learned entry remembers its interface.
#ifndef RMON2_ADDRMAP_GROUP_H
#define RMON2_ADDRMAP_GROUP_H

#include "rmon2.h"

#include <kx/configurator.h>
#include <pordel/radixtree.h>

#include <memory>
#include <vector>

class CAddressMapData : public CRadixTreeData {
public:
    struct Entry {
        unsigned char mac[6];
        uint32_t lastChange;
        int32_t ifIndex;
    };
    static CRadixTreeData* New(const unsigned char* key, int length);
    std::vector<Entry> m_entries;   // by ifIndex, ascending
};

class CAddressMapRow : public CCtrlRow {
public:
    explicit CAddressMapRow(int index);
    ~CAddressMapRow() override;
    static CCtrlRow* New(int index);

    int GetCtrlVar(KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx) const override;
    int SetCtrlVar(KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx, KX_SNMPERROR_T* err) override;
    void OnActivate() override;
    void OnDeactivate() override;
    bool IsReady() const override;
    static void PktProc(const KX_PACKET_T* pkt, void* row);

private:
    int m_reg = 0;
};

class CAddressMapGrp : public CCtrlGroup {
public:
    CAddressMapGrp();
    ~CAddressMapGrp() override;
    bool Init();
    void SaveState(FILE* out) override;

    int GetScalarVar(KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx) const override;
    int SetScalarVar(KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx, KX_SNMPERROR_T* err) override;
    int GetData(KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx) const;
    int GetNextData(KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx) const;

    // 1 when the frame was taken or ignored, 0 when a new entry was refused
    // because the table is full.
    int ProcessPkt(const KX_PACKET_T* pkt);
    // drops every entry learned on that interface
    void RemoveEntries(int ifIndex);

    uint32_t Inserts() const { return m_inserts; }
    uint32_t Deletes() const { return m_deletes; }
    uint32_t EntryCount() const { return m_entryCount; }

    static CAddressMapGrp* m_this;
    static KX_MIBVAR_T m_vars[];
    static const int m_varCount;

private:
    static void PDirChangeProc(int kind, PDIR_ENTRY_T* e, void* user);
    void OnPDirChange(int kind, const PDIR_ENTRY_T* e);
    bool Full() const;
    // the tree of a network-layer number, grown on demand; null for a number
    // no tree can have
    CRadixTree* Tree(int nlNumber, bool create) const;
    void Answer(KX_VARBIND_T* vb, int column, uint32_t timeMark, const CAddressMapData::Entry& entry,
                const unsigned char* addr, int addrLen) const;

    int m_handle = 0;
    tessaro::IConfigurator* m_config = nullptr;
    tessaro::IConfigurator* m_globalConfig = nullptr;
    uint32_t m_inserts = 0;
    uint32_t m_deletes = 0;
    int32_t m_maxDesired = 500;
    int32_t m_maxDesiredBefore = 500;
    uint32_t m_entryCount = 0;
    mutable std::vector<std::unique_ptr<CRadixTree>> m_trees;   // by network-layer number
    uint32_t m_listener = 0;
};

#endif
