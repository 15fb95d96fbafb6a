// Higher-layer host tables: per control row and network-layer protocol the
// hosts seen on an interface, and under each host the application-layer
// protocols it used. nlHostTable and alHostTable are two views of the same
// per-row data.
#ifndef RMON2_HLHOST_GROUP_H
#define RMON2_HLHOST_GROUP_H

#include "hl_common.h"

#include <kx/configurator.h>

class CHlHostData : public CRadixTreeData {
public:
    struct AlEntry {
        uint32_t inPkts = 0, outPkts = 0, inOctets = 0, outOctets = 0;
        uint32_t createTime = 0;
        int32_t alNumber = -1;
        uint32_t lastChange = 0;
    };
    static CRadixTreeData* New(const unsigned char* key, int length);
    // the entry of that number, or null
    AlEntry* Find(int32_t alNumber);
    // a new zeroed entry at its sorted place
    AlEntry* Insert(int32_t alNumber, uint32_t createTime);
    // the first entry of that number goes; answers whether one did
    bool Remove(int32_t alNumber);

    uint32_t inPkts = 0, outPkts = 0, inOctets = 0, outOctets = 0, outMacNonUnicastPkts = 0;
    uint32_t createTime = 0;
    uint32_t lastChange = 0;
    std::vector<AlEntry> al;   // by application-layer number
};

class CHlHostRow : public CCtrlRow {
public:
    explicit CHlHostRow(int index);
    ~CHlHostRow() override;
    static CCtrlRow* New(int index);

    int GetCtrlVar(KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx) const override;
    int SetCtrlVar(KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx, KX_SNMPERROR_T* err) override;
    int GetData(KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx) const override;
    int GetNextData(KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx) const override;
    void ProcessPkt(const KX_PACKET_T* pkt, void* user) override;
    void OnActivate() override;
    void OnDeactivate() override;
    bool IsReady() const override;

    static void PktProc(const KX_PACKET_T* pkt, void* row);
    static void PDirChangeProc(int kind, PDIR_ENTRY_T* e, void* row);
    void OnPDirChange(int kind, const PDIR_ENTRY_T* e);

private:
    void Unregister();
    // fills the binding from a host (alEntry null: its network-layer values)
    void Answer(KX_VARBIND_T* vb, int column, uint32_t timeMark, const unsigned char* addr, int alen,
                const CHlHostData& host, const CHlHostData::AlEntry* alEntry) const;

    uint32_t m_nlDropped = 0, m_nlInserts = 0, m_nlDeletes = 0;
    int32_t m_nlMax = 500;
    uint32_t m_alDropped = 0, m_alInserts = 0, m_alDeletes = 0;
    int32_t m_alMax = 1500;
    int32_t m_nlMaxBefore = 500, m_alMaxBefore = 1500;
    uint32_t m_nlCount = 0, m_alCount = 0;
    mutable rmon2::TreeArray m_trees;
    int m_reg = 0;
    uint32_t m_listener = 0;
};

class CHlHostGrp : public CCtrlGroup {
public:
    CHlHostGrp();
    ~CHlHostGrp() override;
    bool Init();
    void SaveState(FILE* out) override;

    static CHlHostGrp* m_this;
    static KX_MIBVAR_T m_vars[];
    static const int m_varCount;

private:
    int m_handle = 0;
    tessaro::IConfigurator* m_config = nullptr;
};

#endif
