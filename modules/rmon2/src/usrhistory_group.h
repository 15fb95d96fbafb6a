// User history: a manager names integer-valued objects of the agent; while
// a control row is active they are read every interval through the core's
// own GET and kept as a ring of samples per object, absolute values or
// changes since the previous interval.
#ifndef RMON2_USRHISTORY_GROUP_H
#define RMON2_USRHISTORY_GROUP_H

#include "hl_common.h"

#include <kx/configurator.h>

#include <deque>

class CUsrHistoryGrpRow : public CCtrlRow {
public:
    struct Bucket {
        uint32_t sampleIndex = 0, intervalStart = 0, intervalEnd = 0, absValue = 0;
        int32_t status = 1;   // 1 valueNotAvailable, 2 valuePositive, 3 valueNegative
    };
    struct Object {
        KX_OBJID_T variable{};
        int32_t sampleType = 1;   // 1 absoluteValue, 2 deltaValue
        int32_t index = 0;
        bool variableSet = false;
        uint32_t previous = 0;
        int32_t deltaState = 1;   // 1 no previous value, 2 previous value held
        uint32_t lastSampleIndex = 0;
        uint32_t lastIntervalEnd = 0;
        std::deque<Bucket> buckets;   // oldest first
    };

    explicit CUsrHistoryGrpRow(int index);
    ~CUsrHistoryGrpRow() override;
    static CCtrlRow* New(int index);

    int GetCtrlVar(KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx) const override;
    int SetCtrlVar(KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx, KX_SNMPERROR_T* err) override;
    int GetData(KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx) const override;
    int GetNextData(KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx) const override;
    int GetTableSize() const override { return int(m_objects.size()); }
    void OnActivate() override;
    void OnDeactivate() override;
    bool IsReady() const override;

    // object table SET; objIndex from the instance
    int SetData(KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx, int64_t objIndex, KX_SNMPERROR_T* err);
    void OnInterval(uint32_t now);
    static int TimerCallback(uint32_t id, uint32_t now, void* row);

    const std::vector<Object>& Objects() const { return m_objects; }

private:
    void Resize(int count);
    int GetHistory(KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx) const;
    int GetNextHistory(KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx) const;

    int32_t m_objectCount = 1;
    int32_t m_bucketsRequested = 50;
    int32_t m_bucketsGranted = 50;
    int32_t m_interval = 1800;
    uint32_t m_activationTime = 0;
    uint32_t m_timer = 0;
    std::vector<Object> m_objects;
    size_t m_unset = 0;   // objects whose variable is not set yet, so readiness is O(1)
};

class CUsrHistoryGrp : public CCtrlGroup {
public:
    CUsrHistoryGrp();
    ~CUsrHistoryGrp() override;
    bool Init();
    void SaveState(FILE* out) override;
    int SetData(KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx, KX_SNMPERROR_T* err);

    static CUsrHistoryGrp* m_this;
    static KX_MIBVAR_T m_vars[];
    static const int m_varCount;

private:
    int m_handle = 0;
    tessaro::IConfigurator* m_config = nullptr;
    tessaro::IConfigurator* m_child = nullptr;
};

#endif
