// Matrix top-N: a control row names a higher-layer matrix row and a rate
// base; every report interval it samples that row's conversations and
// publishes the largest growths since the previous sample, ranked. The
// network-layer and application-layer groups differ only in what a sample
// holds and in their report columns.
#ifndef RMON2_MATRIXTOPN_GROUP_H
#define RMON2_MATRIXTOPN_GROUP_H

#include "hl_common.h"

#include <kx/configurator.h>
#include <pordel/topn.h>

class CMatrixTopNEntry : public CTopNEntry {
public:
    CMatrixTopNEntry() = default;
    bool Matches(const CTopNEntry& other) const override;
    CTopNEntry& operator-=(const CTopNEntry& other) override;
    CTopNEntry& operator=(const CTopNEntry& other) override;

    bool al = false;   // application protocols take part in matching
    uint32_t netLocal = 0, appLocal = 0;
    unsigned char addr[2 * rmon2::kMaxAddrLen] = {};
    int addrLen = 0;   // one address
    uint32_t pkts = 0, octets = 0, reversePkts = 0, reverseOctets = 0;
};

class CMatrixTopNRow : public CCtrlRow, public CTopN {
public:
    CMatrixTopNRow(int index, bool al);
    ~CMatrixTopNRow() override;

    int GetCtrlVar(KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx) const override;
    int SetCtrlVar(KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx, KX_SNMPERROR_T* err) override;
    int GetData(KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx) const override;
    int GetNextData(KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx) const override;
    int GetFirstDataIndex() const override { return 1; }
    int GetTableSize() const override;
    void OnActivate() override;
    void OnDeactivate() override;
    bool IsReady() const override;

    CTopNEntry* NewEntry() override;
    CTopNEntry* NewEntry(const CTopNEntry& entry) override;
    // sample type 1: start, 2: end
    void TakeSample(int sampleType) override;
    // the report of one interval; false when the row is no longer active
    bool Report();
    static int TimerProc(uint32_t id, uint32_t now, void* row);

private:
    void Start();
    void Stop();
    // The report's whole length: the running one's, or what the next
    // activation starts with.
    int32_t WholeTime() const { return IsActive() ? m_duration : m_timeRemaining; }
    void AnswerEntry(KX_VARBIND_T* vb, int column, const CMatrixTopNEntry& e) const;

    bool m_al;
    int32_t m_matrixIndex = 1;
    int32_t m_rateBase = 1;
    mutable int32_t m_timeRemaining = 1800;
    uint32_t m_generatedReports = 0;
    int32_t m_duration = 0;
    int32_t m_requestedSize = 150;
    int32_t m_grantedSize = 150;
    uint32_t m_startTime = 0;
    bool m_inReport = false;
    uint32_t m_timer = 0;
};

class CMatrixTopNGrp : public CCtrlGroup {
public:
    explicit CMatrixTopNGrp(bool al);
    ~CMatrixTopNGrp() override;
    bool Init();
    void SaveState(FILE* out) override;

private:
    bool m_al;
    int m_handle = 0;
    tessaro::IConfigurator* m_config = nullptr;
};

class CNlMatrixTopNGrp : public CMatrixTopNGrp {
public:
    CNlMatrixTopNGrp();
    ~CNlMatrixTopNGrp() override;
    static CNlMatrixTopNGrp* m_this;
    static KX_MIBVAR_T m_vars[];
    static const int m_varCount;
};

class CAlMatrixTopNGrp : public CMatrixTopNGrp {
public:
    CAlMatrixTopNGrp();
    ~CAlMatrixTopNGrp() override;
    static CAlMatrixTopNGrp* m_this;
    static KX_MIBVAR_T m_vars[];
    static const int m_varCount;
};

#endif
