/*
 * A small probe module built on the pordel control group: a writable scalar, a control table of
 * TestRow rows and a data table whose values are computed from row index and entry. The core calls
 * the static functions listed in m_vars; they forward to the single group in m_this, and the group
 * or its table passes the request on to the scalar or row methods here. Register creates that
 * group and Deregister deletes it, so the static functions may run only between the two. A test
 * can also build a TestGroup of its own without registering it.
 */
#include "testprobe.h"

#include <cstring>

namespace testprobe {

// For an interface with ifIndex 2 the result is ".1.3.6.1.2.1.2.2.1.1.2"; without a default
// interface it is ".0.0".
std::string DefaultDataSource()
{
    KX_NETIF_IF_T* nif = KXNetifGetDefaultIf();
    return nif ? ".1.3.6.1.2.1.2.2.1.1." + std::to_string(nif->ifIndex) : ".0.0";
}

bool DefaultDataSourceMonitored()
{
    KX_NETIF_IF_T* nif = KXNetifGetDefaultIf();
    return nif && nif->monitored;
}

// Shared by all rows and groups of the program, so a test that checks counts calls Reset first.
Counters counters;
TestGroup* m_this = nullptr;
const char* const kBase = ".1.3.6.1.4.1.1977.99.7";

void Counters::Reset()
{
    activations = 0;
    deactivations = 0;
    dataOn = 0;
    dataOff = 0;
    flushes = 0;
    packets = 0;
    destroyed = 0;
}

// ---- rows -----------------------------------------------------------------------

int TestRow::GetCtrlVar(KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx) const
{
    // The result is 1 when the column was answered, even with noSuchInstance, and 0 for a column
    // this row does not know.
    int col = CMibGroup::Column(ctx);
    if (col == 7 && m_hidden) {
        KXVarBindSetType(vb, KX_ASN_NOSUCHINSTANCE);
        return 1;
    }
    // Columns 1 to 7 map to the base variables 0 to 6, so the status in column 7 is base variable
    // 6.
    if (col >= 1 && col <= 7)
        return GetBaseCtrlVar(vb, (CTRLROW_BASEVAR_T)(col - 1)) ? 1 : 0;
    if (col == 8 || col == 9) {
        KXVarBindSetInt(vb, KX_ASN_INTEGER, col == 8 ? m_buckets : 0);
        return 1;
    }
    return 0;
}

int TestRow::SetCtrlVar(KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx, KX_SNMPERROR_T* err)
{
    int col = CMibGroup::Column(ctx);
    if (col >= 2 && col <= 7)
        return SetBaseCtrlVar(vb, ctx, (CTRLROW_BASEVAR_T)(col - 1), err) ? 1 : 0;
    // Accepted in the other phases and failed only at commit, so a request can be made to fail
    // after its earlier bindings have been committed.
    if (col == 9) {
        if (ctx->phase == KX_PHASE_COMMIT)
            err->status = KX_ERR_COMMITFAILED;
        return 1;
    }
    if (col != 8)
        return 0;
    // Taken at reserve so that a status in the same request sees it; undo
    // gets the old value.
    int v = vb->value.v.i;
    // If the row had no earlier value, the varbind does not hold an integer and m_buckets is left
    // as it is.
    if (ctx->phase == KX_PHASE_UNDO) {
        if (vb->value.type == KX_ASN_INTEGER)
            m_buckets = v;
    } else if (v < 1 || v > 10) {
        err->status = KX_ERR_WRONGVALUE;
    } else if (IsActive() && v != m_buckets) {
        // An active row accepts its present value but no other: with 3 buckets, 3 passes and 4 is
        // refused.
        err->status = KX_ERR_INCONSISTENTVALUE;
    } else {
        // Reached at reserve and again at commit. By then an earlier binding may have activated
        // the row, but the value was stored at reserve and equals m_buckets, so the check above
        // lets it through.
        m_buckets = v;
    }
    return 1;
}

int TestRow::GetDataVar(KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx, intptr_t entry) const
{
    // A deliberate gap: a walk has to step from entry 1 to entry 3.
    if (entry == 2) {
        KXVarBindSetType(vb, KX_ASN_NOSUCHINSTANCE);
        return 1;
    }
    switch (CMibGroup::Column(ctx)) {
    case 1:
        KXVarBindSetInt(vb, KX_ASN_INTEGER, (int32_t)entry);
        return 1;
    case 2:
        // Row 5, entry 3 gives 503, so a value shows which row and entry it came from.
        KXVarBindSetInt(vb, KX_ASN_INTEGER, (int32_t)(m_index * 100 + entry));
        return 1;
    default:
        return 0;
    }
}

// ---- group --------------------------------------------------------------------------

TestGroup::TestGroup(CTRLROW_STATUSTYPE_T kind)
    : CCtrlGroup([kind](int index) -> CCtrlRow* { return new TestRow(index, kind); })
{
}

int TestGroup::GetScalarVar(KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx) const
{
    int col = Column(ctx);
    if (col == 1) {
        KXVarBindSetInt(vb, KX_ASN_INTEGER, m_scalar);
        return 1;
    }
    return GetBaseScalarVar(vb, col) ? 1 : 0;
}

int TestGroup::SetScalarVar(KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx, KX_SNMPERROR_T* err)
{
    int col = Column(ctx);
    if (col == 1) {
        // Stored at commit only, so a request refused at an earlier phase leaves the scalar
        // unchanged.
        if (ctx->phase == KX_PHASE_COMMIT)
            m_scalar = vb->value.v.i;
        return 1;
    }
    return SetBaseScalarVar(vb, ctx, col, err) ? 1 : 0;
}

// ---- the module's static callbacks and records ------------------------------------

namespace {

// This and the functions below use m_this without a check, so a group has to be registered
// whenever the core can call them.
int ScalarGet(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx)
{
    return m_this->GetScalar(vb, ctx);
}
int ScalarGetNext(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx)
{
    return m_this->GetNextScalar(vb, ctx);
}
int ScalarSet(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx, KX_SNMPERROR_T* err)
{
    return m_this->SetScalar(vb, ctx, err);
}
int TableGet(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx)
{
    return m_this->GetTable()->Get(vb, ctx);
}
int TableGetNext(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx)
{
    return m_this->GetTable()->GetNext(vb, ctx);
}
int TableSet(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx, KX_SNMPERROR_T* err)
{
    return m_this->GetTable()->Set(vb, ctx, err);
}
int DataGet(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx)
{
    return m_this->GetTable()->GetData(vb, ctx);
}
int DataGetNext(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx)
{
    return m_this->GetTable()->GetNextData(vb, ctx);
}

// Packs the column number into the pointer-sized last field of a record, which lets one function
// serve several columns.
#define COL(n) reinterpret_cast<void*>(static_cast<intptr_t>(n))

// Read-only columns have no set function. The records are not in OID order, as .98 stands before
// .2.1.1, yet a walk reaches .98 only after both tables.
KX_MIBVAR_T m_vars[] = {
    {(char*)".1", KX_ASN_INTEGER, KX_ACCESS_READ_WRITE, 0, 0, 0, 0, ScalarGet, ScalarGetNext, ScalarSet, COL(1)},
    {(char*)".98", KX_ASN_INTEGER, KX_ACCESS_READ_WRITE, 0, 0, 0, 0, ScalarGet, ScalarGetNext, ScalarSet, COL(98)},
    {(char*)".2.1.1", KX_ASN_INTEGER, KX_ACCESS_READ_ONLY, 0, 0, 0, 0, TableGet, TableGetNext, nullptr, COL(1)},
    {(char*)".2.1.2", KX_ASN_OBJID, KX_ACCESS_READ_CREATE, 0, 0, 0, 0, TableGet, TableGetNext, TableSet, COL(2)},
    {(char*)".2.1.3", KX_ASN_INTEGER, KX_ACCESS_READ_CREATE, 0, 0, 0, 0, TableGet, TableGetNext, TableSet, COL(3)},
    {(char*)".2.1.4", KX_ASN_TIMETICKS, KX_ACCESS_READ_ONLY, 0, 0, 0, 0, TableGet, TableGetNext, nullptr, COL(4)},
    {(char*)".2.1.5", KX_ASN_COUNTER32, KX_ACCESS_READ_ONLY, 0, 0, 0, 0, TableGet, TableGetNext, nullptr, COL(5)},
    {(char*)".2.1.6", KX_ASN_OCTETSTRING, KX_ACCESS_READ_CREATE, 0, 0, 0, 127, TableGet, TableGetNext, TableSet,
     COL(6)},
    {(char*)".2.1.7", KX_ASN_INTEGER, KX_ACCESS_READ_CREATE, 0, 0, 0, 0, TableGet, TableGetNext, TableSet, COL(7)},
    {(char*)".2.1.8", KX_ASN_INTEGER, KX_ACCESS_READ_CREATE, 0, 0, 0, 0, TableGet, TableGetNext, TableSet, COL(8)},
    {(char*)".2.1.9", KX_ASN_INTEGER, KX_ACCESS_READ_CREATE, 0, 0, 0, 0, TableGet, TableGetNext, TableSet, COL(9)},
    {(char*)".3.1.1", KX_ASN_INTEGER, KX_ACCESS_READ_ONLY, 0, 0, 0, 0, DataGet, DataGetNext, nullptr, COL(1)},
    {(char*)".3.1.2", KX_ASN_INTEGER, KX_ACCESS_READ_ONLY, 0, 0, 0, 0, DataGet, DataGetNext, nullptr, COL(2)},
};

}  // namespace

KX_MIBVAR_T* Records()
{
    return m_vars;
}

int RecordCount()
{
    return (int)(sizeof m_vars / sizeof m_vars[0]);
}

// The suffix is given without its leading dot, so "2.1.8" finds ".2.1.8". The match is exact, and
// an unknown suffix gives null.
KX_MIBVAR_T* Record(const char* suffix)
{
    for (auto& r : m_vars)
        if (strcmp(r.oid + 1, suffix) == 0)
            return &r;
    return nullptr;
}

// m_this is set before the records are handed to the core, so the callbacks have a group from the
// first request on. The returned handle is the one Deregister needs.
int Register(CTRLROW_STATUSTYPE_T kind)
{
    m_this = new TestGroup(kind);
    return KXMibModuleRegister_cpp(kBase, m_vars, RecordCount(), nullptr, "testprobe", "pordel test probe");
}

// The records leave the core before the group they use is deleted. A handle of 0 skips that step
// and still frees the group.
void Deregister(int handle)
{
    if (handle)
        KXMibModuleDeregister(handle);
    delete m_this;
    m_this = nullptr;
}

KX_OBJID_T Oid(const std::string& dotted)
{
    KX_OBJID_T o;
    KXObjidInit(&o);
    KXObjidSetStr(&o, dotted.c_str());
    return o;
}

std::string Text(const KX_OBJID_T& oid)
{
    // An arc of 32 bits takes up to 10 digits and a dot, 11 characters, and the 2 extra leave room
    // for the terminating null.
    char buf[KX_MAX_OID_LEN * 11 + 2];
    KXObjidSprint(buf, sizeof buf, &oid);
    return buf;
}

}  // namespace testprobe
