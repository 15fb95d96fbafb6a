#include "hl_common.h"

#include <algorithm>
#include <cstring>

namespace rmon2 {

TreeArray::TreeArray(CRadixTree::Factory factory) : m_factory(std::move(factory))
{
    const int count = std::min(KXPDirGetNlCount(), kMaxTrees);
    for (int i = 0; i < count; ++i)
        m_trees.emplace_back(new CRadixTree(m_factory));
}

CRadixTree* TreeArray::Tree(int nlNumber, bool create)
{
    if (nlNumber < 0 || nlNumber >= kMaxTrees)
        return nullptr;
    if (size_t(nlNumber) >= m_trees.size()) {
        if (!create)
            return nullptr;
        while (m_trees.size() <= size_t(nlNumber))
            m_trees.emplace_back(new CRadixTree(m_factory));
    }
    return m_trees[size_t(nlNumber)].get();
}

void TreeArray::ResetAll()
{
    for (auto& t : m_trees)
        t->Reset();
}

void TreeArray::Reset(int nlNumber)
{
    if (CRadixTree* t = Tree(nlNumber, false))
        t->Reset();
}

int CompareIds(const uint32_t* a, int na, const uint32_t* b, int nb)
{
    const int n = std::min(na, nb);
    for (int i = 0; i < n; ++i)
        if (a[i] != b[i])
            return a[i] < b[i] ? -1 : 1;
    return na < nb ? -1 : na > nb ? 1 : 0;
}

void LowerBoundKey(const uint32_t* ids, int count, int addrLen, int segments, unsigned char* key)
{
    memset(key, 0, size_t(addrLen * segments));
    int p = 0;
    for (int s = 0; s < segments; ++s) {
        if (p >= count || ids[p] != uint32_t(addrLen))
            return;
        ++p;
        for (int i = 0; i < addrLen; ++i, ++p) {
            if (p >= count)
                return;
            key[s * addrLen + i] = (unsigned char)std::min<uint32_t>(ids[p], 255);
            if (ids[p] > 255)
                return;
        }
    }
}

WalkStart StartOf(const KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx, int rowIndex)
{
    WalkStart w;
    const uint32_t L = ctx->regOid->len;
    if (ctx->before || vb->oid.len <= L || vb->oid.ids[L] != uint32_t(rowIndex) ||
        !KXObjidIsPrefix(ctx->regOid, &vb->oid))
        return w;
    if (vb->oid.len > L + 1)
        w.timeMark = vb->oid.ids[L + 1];
    if (vb->oid.len > L + 2) {
        w.rest = vb->oid.ids + L + 2;
        w.restLen = int(vb->oid.len - L - 2);
    }
    return w;
}

void AnswerOid(KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx, int rowIndex, uint32_t timeMark,
               const uint32_t* tail, int n)
{
    KXObjidCopy(&vb->oid, ctx->regOid);
    const uint32_t head[2] = {uint32_t(rowIndex), timeMark};
    KXObjidAppend(&vb->oid, head, 2);
    KXObjidAppend(&vb->oid, tail, n);
}

bool ReadAddr(const uint32_t* ids, int alen, unsigned char* out)
{
    for (int i = 0; i < alen; ++i) {
        if (ids[i] > 255)
            return false;
        out[i] = (unsigned char)ids[i];
    }
    return true;
}

}  // namespace rmon2
