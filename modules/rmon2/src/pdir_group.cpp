/*
 * Answers SNMP requests for the protocol directory and turns SETs into calls on the core that
 * keeps the entries. Plain handlers forward each varbind to the single group object through
 * m_this. Set runs once per binding and phase: reserve validates, consistent checks that a new
 * index is being created, commit changes the core and records what was there before, and undo
 * plays that record back. m_creating carries facts from reserve to consistent and m_changes from
 * commit to undo; each belongs to one request id and is emptied when another arrives, so the
 * phases of two requests must not interleave.
 */
#include "pdir_group.h"

#include <varnex/probecap.h>

#include <cstring>

// Set in the constructor and cleared last in the destructor. The handlers below test it, so a call
// that comes when no group exists returns 0.
CProtocolDirGrp* CProtocolDirGrp::m_this = nullptr;

namespace {

// The scalar takes 1, so a table column's value is its sub-identifier plus one: kId is 2 for
// column .1 and kStatus is 11 for column .10. Code that compares columns must use these values,
// not the sub-identifiers.
enum {
    kLastChange = 1,
    kId = 2,
    kParameters = 3,
    kLocalIndex = 4,
    kDescr = 5,
    kType = 6,
    kAddressMapConfig = 7,
    kHostConfig = 8,
    kMatrixConfig = 9,
    kOwner = 10,
    kStatus = 11
};

// sub-identifiers of the column identifier before the index
constexpr uint32_t kColumnLength = 11;

// The variable table holds plain function pointers, so these five functions stand between it and
// the member functions.
int ScalarGetProc(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx)
{
    return CProtocolDirGrp::m_this ? CProtocolDirGrp::m_this->GetScalar(vb, ctx) : 0;
}
int ScalarGetNextProc(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx)
{
    return CProtocolDirGrp::m_this ? CProtocolDirGrp::m_this->GetNextScalar(vb, ctx) : 0;
}
int GetProc(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx)
{
    return CProtocolDirGrp::m_this ? CProtocolDirGrp::m_this->Get(vb, ctx) : 0;
}
int GetNextProc(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx)
{
    return CProtocolDirGrp::m_this ? CProtocolDirGrp::m_this->GetNext(vb, ctx) : 0;
}
int SetProc(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx, KX_SNMPERROR_T* err)
{
    return CProtocolDirGrp::m_this ? CProtocolDirGrp::m_this->Set(vb, ctx, err) : 0;
}

// the index octets of an index the caller checked
std::string KeyOf(const uint32_t* ids, int count)
{
    // Each sub-identifier is cut to one octet, so 256 would give the same key as 0. That is why
    // the index has to be checked before it comes here.
    std::string key;
    for (int i = 0; i < count; ++i)
        key.push_back(char(ids[i]));
    return key;
}

// Looks the entry up anew from its octets. Commit and Undo rely on this because an earlier binding
// of the same request may have made or deleted the entry, and a kept pointer could be stale.
PDIR_ENTRY_T* FindByKey(const std::string& key)
{
    uint32_t ids[KX_PDIR_MAX_INDEX];
    // The cast through unsigned char matters where char is signed: octet 200 would otherwise widen
    // to a huge sub-identifier instead of 200.
    for (size_t i = 0; i < key.size() && i < KX_PDIR_MAX_INDEX; ++i)
        ids[i] = (unsigned char)key[i];
    COctetString k;
    if (k.Set(ids, int(key.size())) != 0)
        return nullptr;
    return KXPDirGetTable()->Find(k);
}

// Copies the value into a terminated string, since the octets come with a length and the core's
// setters are handed a C string. Null data gives an empty string.
std::string Text(const KX_VARBIND_T* vb)
{
    const KX_OCTETSTRING_T& os = vb->value.v.os;
    return os.data ? std::string(reinterpret_cast<const char*>(os.data), os.len) : std::string();
}

// Lets Reserve and Undo read a setting by column, from a live entry, a preview or a saved copy
// alike. Any other column falls through to matrixCfg, so pass only the three setting columns.
int32_t PDIR_ENTRY_T::*SettingField(int column)
{
    switch (column) {
    case kAddressMapConfig:
        return &PDIR_ENTRY_T::addressMapCfg;
    case kHostConfig:
        return &PDIR_ENTRY_T::hostCfg;
    default:
        return &PDIR_ENTRY_T::matrixCfg;
    }
}

// Writes go through the core's setters and not through SettingField, which is used for reading
// only. A result of 0 is taken as failure by Commit.
int ApplySetting(PDIR_ENTRY_T* e, int column, int value)
{
    switch (column) {
    case kAddressMapConfig:
        return KXPDirSetAddressMapCfg(e, value);
    case kHostConfig:
        return KXPDirSetHostCfg(e, value);
    default:
        return KXPDirSetMatrixCfg(e, value);
    }
}

}  // namespace

#define C RMON2_COL
// Each row ends with the enum value that Column() is compared against. The limits before the
// handlers matter: Reserve does no range check of its own on the three settings, so 1 to 3 is
// written down only here. Only read-create columns carry SetProc.
KX_MIBVAR_T CProtocolDirGrp::m_vars[] = {
    {(char*)".1.3.6.1.2.1.16.11.1", KX_ASN_TIMETICKS, KX_ACCESS_READ_ONLY, 0, 0, 0, 0, ScalarGetProc,
     ScalarGetNextProc, nullptr, C(kLastChange)},
    {(char*)".1.3.6.1.2.1.16.11.2.1.1", KX_ASN_OCTETSTRING, KX_ACCESS_NOT_ACCESSIBLE, 0, 0, 0, 0, GetProc,
     GetNextProc, nullptr, C(kId)},
    {(char*)".1.3.6.1.2.1.16.11.2.1.2", KX_ASN_OCTETSTRING, KX_ACCESS_NOT_ACCESSIBLE, 0, 0, 0, 0, GetProc,
     GetNextProc, nullptr, C(kParameters)},
    {(char*)".1.3.6.1.2.1.16.11.2.1.3", KX_ASN_INTEGER, KX_ACCESS_READ_ONLY, 0, 0, 0, 0, GetProc, GetNextProc,
     nullptr, C(kLocalIndex)},
    // an empty description is taken and changes nothing
    {(char*)".1.3.6.1.2.1.16.11.2.1.4", KX_ASN_OCTETSTRING, KX_ACCESS_READ_CREATE, 0, 0, 0, 64, GetProc,
     GetNextProc, SetProc, C(kDescr)},
    {(char*)".1.3.6.1.2.1.16.11.2.1.5", KX_ASN_OCTETSTRING, KX_ACCESS_READ_ONLY, 0, 0, 0, 0, GetProc, GetNextProc,
     nullptr, C(kType)},
    {(char*)".1.3.6.1.2.1.16.11.2.1.6", KX_ASN_INTEGER, KX_ACCESS_READ_CREATE, 1, 3, 0, 0, GetProc, GetNextProc,
     SetProc, C(kAddressMapConfig)},
    {(char*)".1.3.6.1.2.1.16.11.2.1.7", KX_ASN_INTEGER, KX_ACCESS_READ_CREATE, 1, 3, 0, 0, GetProc, GetNextProc,
     SetProc, C(kHostConfig)},
    {(char*)".1.3.6.1.2.1.16.11.2.1.8", KX_ASN_INTEGER, KX_ACCESS_READ_CREATE, 1, 3, 0, 0, GetProc, GetNextProc,
     SetProc, C(kMatrixConfig)},
    {(char*)".1.3.6.1.2.1.16.11.2.1.9", KX_ASN_OCTETSTRING, KX_ACCESS_READ_CREATE, 0, 0, 0, 127, GetProc,
     GetNextProc, SetProc, C(kOwner)},
    {(char*)".1.3.6.1.2.1.16.11.2.1.10", KX_ASN_INTEGER, KX_ACCESS_READ_CREATE, 1, 6, 0, 0, GetProc, GetNextProc,
     SetProc, C(kStatus)},
};
#undef C
const int CProtocolDirGrp::m_varCount = int(sizeof m_vars / sizeof m_vars[0]);

CProtocolDirGrp::CProtocolDirGrp()
{
    m_this = this;
}

// m_this is cleared after deregistration, so a handler called while the module is still registered
// finds the object.
CProtocolDirGrp::~CProtocolDirGrp()
{
    RmonRemoveProbeCap(rmon2::kCapProtocolDir);
    KXMibModuleDeregister(m_handle);
    m_this = nullptr;
}

bool CProtocolDirGrp::Init()
{
    m_handle = KXMibModuleRegister_cpp(nullptr, m_vars, m_varCount, ".1.3.6.1.2.1.16.20.2.1", "protocolDir",
                                       "RMON2 Protocol Directory Group");
    if (m_handle <= 0)
        return false;
    // The capability bit is added only once the variables are registered, so a failed Init does
    // not announce the group.
    RmonAddProbeCap(rmon2::kCapProtocolDir);
    return true;
}

int CProtocolDirGrp::GetScalarVar(KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx) const
{
    if (Column(ctx) != kLastChange)
        return 0;
    KXVarBindSetUInt(vb, KX_ASN_TIMETICKS, m_lastChange);
    return 1;
}

// The stored index has the layout 4n, 4n octets, n, n octets, and both index columns are cut out
// of it. With n = 3, index[0] is 12, the identifier is index[1] to index[12], index[13] is 3 and
// the parameters start at 2 + 12 = 14.
void CProtocolDirGrp::Answer(KX_VARBIND_T* vb, int column, const PDIR_ENTRY_T* e) const
{
    const int n = e->layerCount;
    switch (column) {
    case kId:
        KXVarBindSetOctets(vb, KX_ASN_OCTETSTRING, e->index + 1, 4 * n);
        break;
    case kParameters:
        KXVarBindSetOctets(vb, KX_ASN_OCTETSTRING, e->index + 2 + 4 * n, n);
        break;
    case kLocalIndex:
        KXVarBindSetInt(vb, KX_ASN_INTEGER, e->localIndex);
        break;
    case kDescr:
        KXVarBindSetOctets(vb, KX_ASN_OCTETSTRING, e->descr, int(strlen(e->descr)));
        break;
    case kType:
        KXVarBindSetOctets(vb, KX_ASN_OCTETSTRING, &e->type, 1);
        break;
    case kAddressMapConfig:
        KXVarBindSetInt(vb, KX_ASN_INTEGER, e->addressMapCfg);
        break;
    case kHostConfig:
        KXVarBindSetInt(vb, KX_ASN_INTEGER, e->hostCfg);
        break;
    case kMatrixConfig:
        KXVarBindSetInt(vb, KX_ASN_INTEGER, e->matrixCfg);
        break;
    case kOwner:
        KXVarBindSetOctets(vb, KX_ASN_OCTETSTRING, e->owner, int(strlen(e->owner)));
        break;
    case kStatus:
        KXVarBindSetInt(vb, KX_ASN_INTEGER, e->status);
        break;
    default:
        KXVarBindSetType(vb, KX_ASN_NOSUCHINSTANCE);
        break;
    }
}

// An exact read needs a complete, well-formed index. Anything else, and an index with no entry,
// gives noSuchInstance with a return of 1, because the request itself was handled.
int CProtocolDirGrp::Get(KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx) const
{
    const uint32_t len = vb->oid.len;
    const uint32_t* ids = vb->oid.ids;
    PDIR_ENTRY_T* e = nullptr;
    // The lengths are checked before the directory is asked.
    if (len > kColumnLength + 1) {
        const uint32_t L = ids[kColumnLength];
        // For two layers L is 8: the length must be 13 + 8 + 2 = 23 and ids[20] must be 2. The
        // length test stands before the read of ids[12 + L], which keeps that read inside the
        // identifier.
        if (L % 4 == 0 && L <= 4 * KX_PDIR_MAX_LAYERS && len == 13 + L + L / 4 && ids[12 + L] == L / 4) {
            COctetString key;
            if (key.Set(ids + kColumnLength, int(len - kColumnLength)) == 0)
                e = KXPDirGetTable()->Find(key);
        }
    }
    if (!e) {
        KXVarBindSetType(vb, KX_ASN_NOSUCHINSTANCE);
        return 1;
    }
    Answer(vb, Column(ctx), e);
    return 1;
}

// Unlike Get, this takes a partial or malformed index, since a walk may start anywhere. The
// answer's identifier is rebuilt from the registered column and the found entry's index.
int CProtocolDirGrp::GetNext(KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx) const
{
    CPDirTable* table = KXPDirGetTable();
    PDIR_ENTRY_T* e;
    // With nothing after the column there is no key to search from, so the walk begins at the
    // first entry.
    if (ctx->before || vb->oid.len < kColumnLength + 1) {
        e = table->FindFirst();
    } else {
        COctetString key;
        // A key that Set refuses goes to FindAtOrAfter, so the walk goes on from there instead of
        // failing.
        if (key.Set(vb->oid.ids + kColumnLength, int(vb->oid.len - kColumnLength)) == 0)
            e = table->FindAfter(key);
        else
            e = table->FindAtOrAfter(key);
    }
    if (!e) {
        KXVarBindSetType(vb, KX_ASN_ENDOFMIBVIEW);
        return 1;
    }
    Answer(vb, Column(ctx), e);
    KXObjidCopy(&vb->oid, ctx->regOid);
    uint32_t tail[KX_PDIR_MAX_INDEX];
    for (int i = 0; i < e->indexLen; ++i)
        tail[i] = e->index[i];
    KXObjidAppend(&vb->oid, tail, e->indexLen);
    return 1;
}

// Judges one binding without changing anything. e is null for a new index; state is then the
// previewed entry, so settings are checked against what the new entry would support.
int CProtocolDirGrp::Reserve(const KX_VARBIND_T* vb, int column, const PDIR_ENTRY_T* e,
                             const PDIR_ENTRY_T& state) const
{
    switch (column) {
    case kDescr:
    case kOwner:
        return KXDisplayStringCheck(&vb->value.v.os) ? 0 : KX_ERR_WRONGVALUE;
    case kAddressMapConfig:
    case kHostConfig:
    case kMatrixConfig: {
        const int value = vb->value.v.i;
        // Support for a setting is fixed: an unsupported one accepts only notSupported again, and
        // a supported one can be turned on or off but never made unsupported.
        if (state.*SettingField(column) == KX_PDIR_NOTSUPPORTED)
            return value == KX_PDIR_NOTSUPPORTED ? 0 : KX_ERR_WRONGVALUE;
        return value == KX_PDIR_NOTSUPPORTED ? KX_ERR_WRONGVALUE : 0;
    }
    case kStatus: {
        const int value = vb->value.v.i;
        if (value == 3)
            return KX_ERR_WRONGVALUE;   // notReady is never set
        // A new index can be created with 4 or 5. Destroying it with 6 also passes and does
        // nothing at commit, while 1 and 2 need an entry that exists.
        if (!e)   // a new index
            return value == 4 || value == 5 || value == 6 ? 0 : KX_ERR_INCONSISTENTVALUE;
        if (!e->committed)
            return 0;
        // A committed entry can be switched between 1 and 2, or destroyed unless it is marked
        // undeletable. Creating it a second time is inconsistent.
        switch (value) {
        case 1:
        case 2:
            return 0;
        case 6:
            return e->undeletable ? KX_ERR_INCONSISTENTVALUE : 0;
        default:
            return KX_ERR_INCONSISTENTVALUE;
        }
    }
    default:
        return KX_ERR_NOTWRITABLE;
    }
}

// Returns the request's record for this index, adding one on first touch. It must run before the
// entry is changed, because the copy it takes is what Undo restores. The pointer is into a vector
// and holds only until the next record is added.
CProtocolDirGrp::Change* CProtocolDirGrp::Remember(uint64_t requestId, const std::string& key,
                                                   const PDIR_ENTRY_T* e)
{
    // The first commit of a new request drops the previous request's records, after which that
    // request can no longer be undone. The old last-change time is saved before Commit moves it.
    if (requestId != m_request) {
        m_request = requestId;
        m_changes.clear();
        m_lastChangeBefore = m_lastChange;
    }
    // The first record wins. A second binding on the same index would otherwise save a state this
    // request had already altered.
    for (Change& c : m_changes)
        if (c.key == key)
            return &c;
    Change c;
    c.key = key;
    if (e)
        c.before = *e;
    else
        c.created = true;
    m_changes.push_back(c);
    return &m_changes.back();
}

// Applies one binding. Bindings may come in any order: an owner ahead of createAndGo makes the
// entry itself, and the status binding then finds it. Only settings and status move m_lastChange;
// texts do not.
int CProtocolDirGrp::Commit(const KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx, int column, const uint32_t* ids,
                            int count)
{
    const std::string key = KeyOf(ids, count);
    PDIR_ENTRY_T* e = FindByKey(key);
    const int value = vb->value.v.i;
    if (!e) {
        Change* earlier = Remember(ctx->requestId, key, nullptr);
        // After a destroy, later bindings on the same index succeed without effect. Without this
        // test they would create the entry again.
        if (earlier->deleted || (column == kStatus && value == 6))
            return 0;   // destroyed by this request, or destroy of nothing
        earlier->created = true;
        e = KXPDirCreateProto(ids, count);
        if (!e)
            return KX_ERR_COMMITFAILED;
    } else {
        Remember(ctx->requestId, key, e);
    }
    switch (column) {
    case kDescr:
        if (vb->value.v.os.len > 0)
            KXPDirSetDescr(e, Text(vb).c_str());
        return 0;
    case kOwner:
        if (vb->value.v.os.len > 0)
            KXPDirSetOwner(e, Text(vb).c_str());
        return 0;
    case kAddressMapConfig:
    case kHostConfig:
    case kMatrixConfig:
        // notSupported got past Reserve only because the setting already has that value, so there
        // is nothing to apply.
        if (value != KX_PDIR_NOTSUPPORTED && !ApplySetting(e, column, value))
            return KX_ERR_COMMITFAILED;
        m_lastChange = ctx->requestTime;
        return 0;
    case kStatus:
        m_lastChange = ctx->requestTime;
        // First status for an entry still being made: 1 and 4 activate it, 2 and 5 leave it
        // inactive, and 6 deletes it again.
        if (!e->committed) {
            e->committed = 1;
            if (value == 6) {
                // The record is marked deleted so that later bindings of this request do not
                // recreate the entry.
                for (Change& c : m_changes)
                    if (c.key == key)
                        c.deleted = true;
                KXPDirDelete(e);
            } else if (value == 1 || value == 4) {
                KXPDirActivate(e);
            } else {
                KXPDirDeactivate(e);
            }
            return 0;
        }
        if (value == 1)
            KXPDirActivate(e);
        else if (value == 2)
            KXPDirDeactivate(e);
        else if (value == 6) {
            for (Change& c : m_changes)
                if (c.key == key)
                    c.deleted = true;
            KXPDirDelete(e);
        }
        return 0;
    default:
        return KX_ERR_COMMITFAILED;
    }
}

// Takes back all commits of the request in one call, newest first, whichever binding the call came
// for.
void CProtocolDirGrp::Undo(uint64_t requestId)
{
    if (requestId != m_request)
        return;
    for (auto it = m_changes.rbegin(); it != m_changes.rend(); ++it) {
        PDIR_ENTRY_T* e = FindByKey(it->key);
        // An entry the request made has no earlier state, so it is deleted if it is still there.
        if (it->created) {
            if (e)
                KXPDirDelete(e);
            continue;
        }
        if (!e)
            continue;   // a deletion cannot be taken back
        const PDIR_ENTRY_T& b = it->before;
        // Texts and settings go back through the core's setters, and only where they differ, so
        // unchanged values cause no setter calls.
        if (strcmp(e->descr, b.descr) != 0)
            KXPDirSetDescr(e, b.descr);
        if (strcmp(e->owner, b.owner) != 0)
            KXPDirSetOwner(e, b.owner);
        for (int column : {kAddressMapConfig, kHostConfig, kMatrixConfig})
            if (e->*SettingField(column) != b.*SettingField(column))
                ApplySetting(e, column, b.*SettingField(column));
        if (b.status == 1)
            KXPDirActivate(e);
        else
            KXPDirDeactivate(e);
        e->committed = b.committed;
    }
    // With the records gone and m_request at 0, the undo calls for the request's other bindings do
    // not match and return at once.
    m_changes.clear();
    m_lastChange = m_lastChangeBefore;
    m_request = 0;
}

// Always returns 1; a refusal is reported in err->status alone.
int CProtocolDirGrp::Set(KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx, KX_SNMPERROR_T* err)
{
    const int column = Column(ctx);
    const uint32_t len = vb->oid.len;
    const uint32_t* ids = vb->oid.ids;
    // Undo comes before the index is parsed because it works from the saved records and does not
    // need this binding's index.
    if (ctx->phase == KX_PHASE_UNDO) {
        Undo(ctx->requestId);
        return 1;
    }
    // The index: 4n, 4n octets, n, n octets.
    COctetString key;
    if (len <= kColumnLength || key.Set(ids + kColumnLength, int(len - kColumnLength)) != 0) {
        err->status = KX_ERR_NOCREATION;
        return 1;
    }
    const uint32_t* index = ids + kColumnLength;
    const int count = int(len - kColumnLength);
    // The first binding of a new request empties the set, so a creation announced by an earlier
    // request cannot let this one through.
    if (ctx->requestId != m_creatingRequest) {
        m_creatingRequest = ctx->requestId;
        m_creating.clear();
    }
    const std::string octets = KeyOf(index, count);
    switch (ctx->phase) {
    case KX_PHASE_RESERVE: {
        PDIR_ENTRY_T* e = KXPDirGetTable()->Find(key);
        PDIR_ENTRY_T preview;
        // An index the core cannot preview is refused here, before any binding has committed.
        if (!e && !KXPDirPreviewProto(index, count, &preview)) {
            err->status = KX_ERR_NOCREATION;
            return 1;
        }
        // A passed 4 or 5 on a new index is noted in m_creating for the consistent phase. Checking
        // at reserve would be too early, as the status binding may follow the columns that depend
        // on it.
        int rc = Reserve(vb, column, e, e ? *e : preview);
        if (rc)
            err->status = rc;
        else if (!e && column == kStatus && (vb->value.v.i == 4 || vb->value.v.i == 5))
            m_creating.insert(octets);
        return 1;
    }
    case KX_PHASE_CONSISTENT:
        // every reserve has run: a column of a new index needs the request
        // to create it
        if (column != kStatus && !m_creating.count(octets) && !KXPDirGetTable()->Find(key))
            err->status = KX_ERR_NOCREATION;
        return 1;
    case KX_PHASE_COMMIT: {
        int rc = Commit(vb, ctx, column, index, count);
        if (rc)
            err->status = rc;
        return 1;
    }
    default:
        return 1;
    }
}
