// Higher-layer matrix tables: per control row and network-layer protocol
// the conversations between address pairs in each direction, and under
// each pair the application-layer protocols seen in that direction. The SD
// and DS tables are two orders of the same data.
#ifndef RMON2_HLMATRIX_GROUP_H
#define RMON2_HLMATRIX_GROUP_H

#include "hl_common.h"

#include <kx/configurator.h>

class CHlMatrixData : public CRadixTreeData {
public:
    struct AlEntry {
        uint32_t pkts = 0, octets = 0;
        uint32_t createTime = 0;
        int32_t alNumber = -1;
        uint32_t lastChange = 0;
    };
    static CRadixTreeData* New(const unsigned char* key, int length);
    ~CHlMatrixData() override;
    AlEntry* Find(int32_t alNumber);
    const AlEntry* Find(int32_t alNumber) const;
    AlEntry* Insert(int32_t alNumber, uint32_t createTime);
    bool Remove(int32_t alNumber);

    // traffic from the key's first address to its second
    uint32_t pkts = 0, octets = 0;
    uint32_t createTime = 0;
    uint32_t lastChange = 0;
    std::vector<AlEntry> al;   // by application-layer number
    CHlMatrixData* mirror = nullptr;   // the reverse pair, in the same tree
    int32_t nlNumber = -1;
};

class CHlMatrixRow : public CHlCtrlRow {
public:
    explicit CHlMatrixRow(int index);
    static CCtrlRow* New(int index);

    int GetData(KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx) const override;
    int GetNextData(KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx) const override;
    void ProcessPkt(const KX_PACKET_T* pkt, void* user) override;

    static void PktProc(const KX_PACKET_T* pkt, void* row);
    void OnPDirChange(int kind, const PDIR_ENTRY_T* e) override;

    rmon2::TreeArray& GetTrees() const { return m_trees; }
    uint32_t NlCount() const { return m_nlCount; }
    uint32_t AlCount() const { return m_alCount; }

private:
    void Answer(KX_VARBIND_T* vb, int column, uint32_t timeMark, const CHlMatrixData& d,
                const CHlMatrixData::AlEntry* a) const;
};

class CHlMatrixGrp : public CCtrlGroup {
public:
    CHlMatrixGrp();
    ~CHlMatrixGrp() override;
    bool Init();
    void SaveState(FILE* out) override;

    static CHlMatrixGrp* m_this;
    static KX_MIBVAR_T m_vars[];
    static const int m_varCount;

private:
    int m_handle = 0;
    tessaro::IConfigurator* m_config = nullptr;
};

#endif
