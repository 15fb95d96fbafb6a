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

class CHlHostRow : public CHlCtrlRow {
public:
    explicit CHlHostRow(int index);
    static CCtrlRow* New(int index);

    int GetData(KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx) const override;
    int GetNextData(KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx) const override;
    void ProcessPkt(const KX_PACKET_T* pkt, void* user) override;

    static void PktProc(const KX_PACKET_T* pkt, void* row);
    void OnPDirChange(int kind, const PDIR_ENTRY_T* e) override;

private:
    // fills the binding from a host (alEntry null: its network-layer values)
    void Answer(KX_VARBIND_T* vb, int column, uint32_t timeMark, const unsigned char* addr, int alen,
                const CHlHostData& host, const CHlHostData::AlEntry* alEntry) const;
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
