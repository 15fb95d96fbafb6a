// CTopN: the N entries with the largest change between two samples, as the
// RMON top-N reports need. The derived class fills the current sample
// (TakeSample) before FindTopN and afterwards makes it the previous sample
// of the next computation (RotateSamples).
#ifndef PORDEL_TOPN_H
#define PORDEL_TOPN_H

#include <cstdint>
#include <vector>

class CTopNEntry {
public:
    CTopNEntry() = default;
    virtual ~CTopNEntry();
    // same subject (for example the same address pair)
    virtual bool Matches(const CTopNEntry& other) const = 0;
    // subtracts the other's values
    virtual CTopNEntry& operator-=(const CTopNEntry& other) = 0;
    virtual CTopNEntry& operator=(const CTopNEntry& other) = 0;

    // The quantity ranked. Signed: a counter that went down (after a reset)
    // ranks below every entry that grew instead of above them.
    int64_t m_value = 0;

protected:
    CTopNEntry(const CTopNEntry&) = default;
};

class CTopN {
public:
    CTopN();
    virtual ~CTopN();
    CTopN(const CTopN&) = delete;
    CTopN& operator=(const CTopN&) = delete;

    virtual CTopNEntry* NewEntry() = 0;
    virtual CTopNEntry* NewEntry(const CTopNEntry& entry) = 0;
    virtual void TakeSample(int sampleType) = 0;
    // Ranks the current sample's growth over the previous sample and deletes
    // the previous sample. Answers whether any result is left.
    virtual bool FindTopN();

    void SetN(int n) { m_n = n; }
    int GetN() const { return m_n; }
    int GetResultCount() const { return (int)m_results.size(); }
    const CTopNEntry* GetResult(int i) const { return m_results[i]; }

    // the current sample (filled by the derived class); the list owns the entries
    void AddSample(CTopNEntry* entry) { m_current.push_back(entry); }
    int GetSampleCount() const { return (int)m_current.size(); }
    // The current sample becomes the previous one (the old previous sample
    // is deleted when one is left).
    void RotateSamples();
    // deletes both samples and the results
    void Clear();

protected:
    std::vector<CTopNEntry*> m_previous;
    std::vector<CTopNEntry*> m_current;
    std::vector<CTopNEntry*> m_results;
    int m_n = 0;
};

#endif
