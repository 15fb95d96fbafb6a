// Shared pieces of the higher-layer host and matrix tables: per-protocol
// address trees indexed by network-layer number, and the instance helpers
// their GETNEXT walks use.
#ifndef RMON2_HL_COMMON_H
#define RMON2_HL_COMMON_H

#include "rmon2.h"

#include <kx/configurator.h>
#include <pordel/radixtree.h>

#include <algorithm>
#include <memory>
#include <vector>

namespace rmon2 {

constexpr int kCapNlHost = 0x200000;
constexpr int kCapAlHost = 0x800000;
constexpr int kCapNlMatrix = 0x400000;
constexpr int kCapAlMatrix = 0x1000000;
constexpr int kCapUsrHistory = 0x2000000;

constexpr int kMaxAddrLen = 16;

// One tree per network-layer number. Protocols made after the array was
// sized get their tree on first use; numbers beyond any sane directory are
// refused, so an entry number never indexes past the array.
class TreeArray {
public:
    static constexpr int kMaxTrees = 65536;
    explicit TreeArray(CRadixTree::Factory factory);
    CRadixTree* Tree(int nlNumber, bool create);
    void ResetAll();
    void Reset(int nlNumber);
    int Count() const { return int(m_trees.size()); }
    CRadixTree* At(int nlNumber) const { return m_trees[size_t(nlNumber)].get(); }

private:
    CRadixTree::Factory m_factory;
    std::vector<std::unique_ptr<CRadixTree>> m_trees;
};

// Lexicographic order of sub-identifier sequences (a prefix sorts first).
int CompareIds(const uint32_t* a, int na, const uint32_t* b, int nb);

// The smallest key a GETNEXT may answer for an instance tail of
// `segments` addresses, each written as length then octets; any key below
// it names an instance at or before the request.
void LowerBoundKey(const uint32_t* ids, int count, int addrLen, int segments, unsigned char* key);

// The request's place inside a row's data table, as the walks need it.
struct WalkStart {
    uint32_t timeMark = 0;
    const uint32_t* rest = nullptr;   // after the time mark
    int restLen = 0;
};
// Tail of the request after the row index when it names this row (and is
// not a request before the object); empty otherwise.
WalkStart StartOf(const KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx, int rowIndex);

// object.row.timeMark.tail
void AnswerOid(KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx, int rowIndex, uint32_t timeMark,
               const uint32_t* tail, int n);

// Sub-identifier at position i as a local index (0 when out of range).
inline int LocalAt(const uint32_t* ids, uint32_t len, uint32_t i)
{
    return i < len && ids[i] <= 0x7fffffff ? int(ids[i]) : 0;
}

// An integer column taken at commit and given back by the undo.
inline void SetAtCommit(int32_t& value, int32_t& before, const KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx)
{
    if (ctx->phase == KX_PHASE_COMMIT) {
        before = value;
        value = vb->value.v.i;
    } else if (ctx->phase == KX_PHASE_UNDO) {
        value = before;
    }
}

// Reads `alen` octets from ids; false when one is above 255.
bool ReadAddr(const uint32_t* ids, int alen, unsigned char* out);

// Application-layer entries under a host or pair, kept sorted by protocol
// number (E has alNumber and createTime).
template <class E>
E* FindAl(std::vector<E>& al, int32_t n)
{
    auto it = std::lower_bound(al.begin(), al.end(), n, [](const E& e, int32_t v) { return e.alNumber < v; });
    return it != al.end() && it->alNumber == n ? &*it : nullptr;
}
// after any equal numbers
template <class E>
E* InsertAl(std::vector<E>& al, int32_t n, uint32_t createTime)
{
    auto it = std::upper_bound(al.begin(), al.end(), n, [](int32_t v, const E& e) { return v < e.alNumber; });
    E e;
    e.alNumber = n;
    e.createTime = createTime;
    return &*al.insert(it, e);
}
// the first entry of that number; answers whether one went
template <class E>
bool RemoveAl(std::vector<E>& al, int32_t n)
{
    for (auto it = al.begin(); it != al.end(); ++it) {
        if (it->alNumber == n) {
            al.erase(it);
            return true;
        }
    }
    return false;
}

}  // namespace rmon2

// Control row of the higher-layer host and matrix tables. Both share the
// control columns (Column), the per-protocol trees and, while active, the
// packet and directory registrations; each table keeps its own packet
// filter and data.
class CHlCtrlRow : public CCtrlRow {
public:
    enum Column {
        kIndex = 1,
        kDataSource,
        kNlDropped,
        kNlInserts,
        kNlDeletes,
        kNlMax,
        kAlDropped,
        kAlInserts,
        kAlDeletes,
        kAlMax,
        kOwner,
        kStatus
    };

    int GetCtrlVar(KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx) const override;
    int SetCtrlVar(KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx, KX_SNMPERROR_T* err) override;
    void OnActivate() override;
    void OnDeactivate() override;
    bool IsReady() const override;

    static void PDirChangeProc(int kind, PDIR_ENTRY_T* e, void* row);
    virtual void OnPDirChange(int kind, const PDIR_ENTRY_T* e) = 0;

    // The configurator of such a control table, its keywords made; null
    // when none could be made.
    static tessaro::IConfigurator* CreateConfig(const char* name, const char* help, const char* entryOid);

protected:
    // pktProc gets the row as a CHlCtrlRow*
    CHlCtrlRow(int index, CRadixTree::Factory factory, KX_PACKET_FN pktProc, int32_t nlMax, int32_t alMax);
    ~CHlCtrlRow() override;
    void Unregister();

    // The row a frame is for when its network-layer protocol has the given
    // directory setting on; null otherwise.
    static CHlCtrlRow* Counting(const KX_PACKET_T* pkt, void* row, int32_t PDIR_ENTRY_T::*setting);
    // The tree of a frame's network-layer protocol, made on first use; null
    // when that layer is not among the `activePrefix` active ones or the
    // frame's addresses do not have the protocol's length.
    CRadixTree* NetworkTree(const KX_PACKET_T* pkt, int activePrefix);

    uint32_t m_nlDropped = 0, m_nlInserts = 0, m_nlDeletes = 0;
    int32_t m_nlMax;
    uint32_t m_alDropped = 0, m_alInserts = 0, m_alDeletes = 0;
    int32_t m_alMax;
    int32_t m_nlMaxBefore, m_alMaxBefore;
    uint32_t m_nlCount = 0, m_alCount = 0;
    mutable rmon2::TreeArray m_trees;

private:
    KX_PACKET_FN m_pktProc;
    int m_reg = 0;
    uint32_t m_listener = 0;
};

#endif
