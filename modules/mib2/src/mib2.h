// Shared pieces of the MIB-2 groups: where /proc is read, variable
// records, answers, and table lookups by instance.
//
// Every table is a vector of rows kept sorted by the row's index (its
// instance sub-identifiers). GET takes the row whose index equals the
// instance; GETNEXT the first row whose index follows the requested
// instance in object-identifier order, where an instance cut short sorts
// before every row that begins with it.
#ifndef MIB2_MIB2_H
#define MIB2_MIB2_H

#include <kx/kx.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace temib2 {

// ---- sources -----------------------------------------------------------------------
// The directory read as /proc ("/proc"); tests point it at fixtures.
void SetProcRoot(const std::string& root);
const std::string& ProcRoot();
// The whole of a /proc file ("net/snmp"), at most a few megabytes; false
// when it cannot be read.
bool ReadProc(const std::string& rel, std::string* out);
// The core's interfaces by name (the last of equal names wins).
std::map<std::string, int> IfIndexByName();

// True when the refresh is due: never done, or more than `interval` ticks
// since the last one (compared unsigned, so the uptime may wrap).
inline bool RefreshDue(bool done, uint32_t last, uint32_t now, uint32_t interval)
{
    return !done || now - last > interval;
}

// Runs update when RefreshDue says so, then marks it done at the uptime
// it finished.
template <typename F> void RefreshWhenDue(bool& done, uint32_t& last, uint32_t now, uint32_t interval, F update)
{
    if (RefreshDue(done, last, now, interval)) {
        update();
        done = true;
        last = KXGetSysUpTime();
    }
}

// ---- records ---------------------------------------------------------------------------
KX_MIBVAR_T Var(const char* oid, int type, int access, int selector, KX_GET_FN get,
                KX_GET_FN getNext, KX_SET_FN set = nullptr, int32_t minValue = 0,
                int32_t maxValue = 0, uint32_t minLength = 0, uint32_t maxLength = 0);

// ---- answers ----------------------------------------------------------------------------
inline int PutInt(KX_VARBIND_T* vb, int32_t v)
{
    KXVarBindSetInt(vb, KX_ASN_INTEGER, v);
    return 1;
}
inline int PutUnsigned(KX_VARBIND_T* vb, int type, uint32_t v)
{
    KXVarBindSetUInt(vb, type, v);
    return 1;
}
inline int PutIp(KX_VARBIND_T* vb, const uint8_t octets[4])
{
    KXVarBindSetType(vb, KX_ASN_IPADDRESS);
    memcpy(&vb->value.v.ip, octets, 4);
    return 1;
}
int PutOctets(KX_VARBIND_T* vb, const void* bytes, size_t n);
int PutText(KX_VARBIND_T* vb, const std::string& text);
int PutOid(KX_VARBIND_T* vb, const KX_OBJID_T& oid);
// { 0 0 }: what RFC 1213 answers for ifSpecific and ipRouteInfo when there
// is nothing more specific (an identifier cannot be empty on the wire)
const KX_OBJID_T& ZeroDotZero();
inline int NoSuchInstance(KX_VARBIND_T* vb)
{
    KXVarBindSetType(vb, KX_ASN_NOSUCHINSTANCE);
    return 1;
}
inline int EndOfView(KX_VARBIND_T* vb)
{
    KXVarBindSetType(vb, KX_ASN_ENDOFMIBVIEW);
    return 1;
}

// ---- table rows ----------------------------------------------------------------------------
struct RowIndex {
    uint32_t ids[10] = {};
    uint32_t len = 0;

    void Add(uint32_t v)
    {
        if (len < 10)
            ids[len++] = v;
    }
    void AddOctets(const uint8_t* octets, int n)
    {
        for (int i = 0; i < n; ++i)
            Add(octets[i]);
    }
};

// Object-identifier order: sub-identifiers unsigned, a prefix first.
int CompareIds(const uint32_t* a, uint32_t na, const uint32_t* b, uint32_t nb);

struct Instance {
    const uint32_t* ids = nullptr;
    uint32_t len = 0;
};
// The sub-identifiers after the registered object (none when the binding
// does not lie inside it).
Instance InstanceOf(const KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx);
// The answer's identifier: the registered object followed by the index.
bool AnswerOid(KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx, const RowIndex& idx);

// Sorts rows by their `idx`; rows with equal indexes keep their order.
template <class Row>
void SortRows(std::vector<Row>& rows)
{
    std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
        return CompareIds(a.idx.ids, a.idx.len, b.idx.ids, b.idx.len) < 0;
    });
}

// The first row whose index is the instance (which must have indexLen
// sub-identifiers), or null.
template <class Row>
const Row* FindRow(const std::vector<Row>& rows, const KX_VARBIND_T* vb,
                   const KX_QUERY_CONTEXT_T* ctx, uint32_t indexLen)
{
    Instance in = InstanceOf(vb, ctx);
    if (in.len != indexLen)
        return nullptr;
    auto it = std::lower_bound(rows.begin(), rows.end(), in, [](const Row& r, const Instance& i) {
        return CompareIds(r.idx.ids, r.idx.len, i.ids, i.len) < 0;
    });
    if (it == rows.end() || CompareIds(it->idx.ids, it->idx.len, in.ids, in.len) != 0)
        return nullptr;
    return &*it;
}

// The first row after the requested instance (the first row when the
// request lies before the object), or null.
template <class Row>
const Row* NextRow(const std::vector<Row>& rows, const KX_VARBIND_T* vb,
                   const KX_QUERY_CONTEXT_T* ctx)
{
    if (rows.empty())
        return nullptr;
    if (ctx->before)
        return &rows.front();
    Instance in = InstanceOf(vb, ctx);
    auto it = std::upper_bound(rows.begin(), rows.end(), in, [](const Instance& i, const Row& r) {
        return CompareIds(i.ids, i.len, r.idx.ids, r.idx.len) < 0;
    });
    return it == rows.end() ? nullptr : &*it;
}

// GET and GETNEXT of a table column: fill(row) answers the value.
template <class Row, class Fill>
int TableGet(const std::vector<Row>& rows, uint32_t indexLen, KX_VARBIND_T* vb,
             const KX_QUERY_CONTEXT_T* ctx, Fill fill)
{
    const Row* r = FindRow(rows, vb, ctx, indexLen);
    return r ? fill(*r) : NoSuchInstance(vb);
}

template <class Row, class Fill>
int TableGetNext(const std::vector<Row>& rows, KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx,
                 Fill fill)
{
    const Row* r = NextRow(rows, vb, ctx);
    if (!r || !AnswerOid(vb, ctx, r->idx))
        return EndOfView(vb);
    return fill(*r);
}

}  // namespace temib2

#endif
