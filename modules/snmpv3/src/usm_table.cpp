// usmUserTable: rows mirror the core's user store. A SET cloning a user
// adds it to the store (disabled), key changes re-key it, activation and
// deactivation enable and disable it, destroy deletes it. Every store
// change a failed request made is taken back by its undo.
#include "usm_table.h"

#include <kx/kx.h>

#include <cstring>

namespace snmpv3 {

// Lets SNMP SETs create and change SNMPv3 users held in a shared store, and shows that store as
// table rows. Reserve checks values, clones users and computes new keys; Commit writes protocols,
// keys and the public value; Undo puts back what a per-request record says was changed. The
// table's own Commit and Undo wrap these for destroy and storage type. A row finds its user by the
// engine ID and name decoded from its index, so it must be in the table before its store calls
// work. Refresh first drops rows whose user is gone, then adds rows for new users.
CUSMUserTable* g_user_table = nullptr;

namespace {

using var_t = melis::IMelisGroup::var_t;

// SaveState looks a column up as kUserVars[column - 1], so these numbers must run from 1 without
// gaps and in the order of that array: COL_PUBLIC, 11, reads element 10.
enum {
    COL_ENGINE_ID = 1,
    COL_NAME = 2,
    COL_SECURITY_NAME = 3,
    COL_CLONE_FROM = 4,
    COL_AUTH_PROTOCOL = 5,
    COL_AUTH_KEY_CHANGE = 6,
    COL_OWN_AUTH_KEY_CHANGE = 7,
    COL_PRIV_PROTOCOL = 8,
    COL_PRIV_KEY_CHANGE = 9,
    COL_OWN_PRIV_KEY_CHANGE = 10,
    COL_PUBLIC = 11,
    COL_STORAGE = 12,
    COL_STATUS = 13
};

// The 5 to 32 and 1 to 32 bounds of the engine ID and name columns are the same limits ValidIndex
// applies to the index; change them together.
const var_t kUserVars[] = {
    {COL_ENGINE_ID, KX_ASN_OCTETSTRING, KX_ACCESS_NOTIFY, 5, 32},
    {COL_NAME, KX_ASN_OCTETSTRING, KX_ACCESS_NOTIFY, 1, 32},
    {COL_SECURITY_NAME, KX_ASN_OCTETSTRING, KX_ACCESS_READ_ONLY, 0, 255},
    {COL_CLONE_FROM, KX_ASN_OBJID, KX_ACCESS_READ_CREATE, 0, 0},
    // identifiers of 10 sub-identifiers; libnetsnmp's AES-192/256 have 9
    {COL_AUTH_PROTOCOL, KX_ASN_OBJID, KX_ACCESS_READ_CREATE, 10, 10},
    {COL_AUTH_KEY_CHANGE, KX_ASN_OCTETSTRING, KX_ACCESS_READ_CREATE, 0, 0},
    {COL_OWN_AUTH_KEY_CHANGE, KX_ASN_OCTETSTRING, KX_ACCESS_READ_CREATE, 0, 0},
    {COL_PRIV_PROTOCOL, KX_ASN_OBJID, KX_ACCESS_READ_CREATE, 9, 10},
    {COL_PRIV_KEY_CHANGE, KX_ASN_OCTETSTRING, KX_ACCESS_READ_CREATE, 0, 0},
    {COL_OWN_PRIV_KEY_CHANGE, KX_ASN_OCTETSTRING, KX_ACCESS_READ_CREATE, 0, 0},
    {COL_PUBLIC, KX_ASN_OCTETSTRING, KX_ACCESS_READ_CREATE, 0, 32},
    {COL_STORAGE, KX_ASN_INTEGER, KX_ACCESS_READ_CREATE, 1, 5},
    {COL_STATUS, KX_ASN_INTEGER, KX_ACCESS_READ_CREATE, 1, 6},
    {0, 0, 0, 0, 0}};

// usmUserSecurityName's column: a clone-from value names its source by it.
const uint32_t kCloneFromPrefix[] = {1, 3, 6, 1, 6, 3, 15, 1, 2, 2, 1, 3};
// Counted in sub-identifiers, not bytes. Reserve skips this many to reach the source's index but
// compares with sizeof the array, so it must stay equal to the array's element count.
constexpr uint32_t kCloneFromPrefixLen = 12;

constexpr int kAuth = tessaro::UserStore::KEY_AUTH;
constexpr int kPriv = tessaro::UserStore::KEY_PRIV;

// The destination must have room for all of o. An empty identifier sets the length only, so memcpy
// is not handed a pointer that may be null.
void SetOid(KX_ASNVALUE_T* value, const snmp::ObjectId& o)
{
    value->v.oid.len = uint32_t(o.Length());
    if (o.Length())
        memcpy(value->v.oid.ids, o.Ids(), o.Length() * sizeof(uint32_t));
}

// Built from data and length, so octets of value 0 survive; null or empty input gives an empty
// string.
std::string Text(const KX_OCTETSTRING_T& os)
{
    return os.data && os.len ? std::string(reinterpret_cast<const char*>(os.data), os.len) : std::string();
}

// Empty when the engine reports no ID. Commit compares it with the row's engine ID to tell whether
// the requester is the very user being changed.
std::string OurEngineId()
{
    const unsigned char* id = nullptr;
    uint32_t len = KXGetEngineId(&id);
    return id && len ? std::string(reinterpret_cast<const char*>(id), len) : std::string();
}

bool IsAuthColumn(int column)
{
    return column == COL_AUTH_KEY_CHANGE || column == COL_OWN_AUTH_KEY_CHANGE;
}

// These columns are open only to the user the row names, and Commit defers their key in the store
// instead of setting it at once.
bool IsOwnColumn(int column)
{
    return column == COL_OWN_AUTH_KEY_CHANGE || column == COL_OWN_PRIV_KEY_CHANGE;
}

}  // namespace

// ---- rows ------------------------------------------------------------------------------

void CUSMUserEntry::UndoRecord::Clear()
{
    // The bytes are wiped before the reset because assigning a fresh record only drops or reuses
    // the string buffers and would leave old key material in memory.
    explicit_bzero(oldAuthKey.data(), oldAuthKey.size());
    explicit_bzero(oldPrivKey.data(), oldPrivKey.size());
    *this = UndoRecord();
}

CUSMUserEntry::CUSMUserEntry(tessaro::UserStore* store) : m_store(store) {}

// Wipes both the pending new keys and the old ones kept for undo, for rows that go away in the
// middle of a request.
CUSMUserEntry::~CUSMUserEntry()
{
    m_undo.Clear();
    explicit_bzero(m_newAuthKey.data(), m_newAuthKey.size());
    explicit_bzero(m_newPrivKey.data(), m_newPrivKey.size());
}

// A user already in the store counts as cloned with both keys set, so its protocols are locked as
// after a clone and IsReady holds. The flags do not say a key exists: IsReady looks at them only
// for a protocol in use.
void CUSMUserEntry::FromStore(const snmp::USMAttributes& attributes)
{
    m_auth = attributes.GetAuthProto();
    m_priv = attributes.GetPrivProto();
    m_cloned = m_authKeySet = m_privKeySet = true;
}

const KX_QUERY_CONTEXT_T* CUSMUserEntry::Context() const
{
    return GetTable() ? GetTable()->GetQueryContext() : nullptr;
}

// 0 stands for no request, as when the row is in no table. BeginRequest does not treat two such
// calls as one request, and Undo does not act on store changes under it.
uint64_t CUSMUserEntry::RequestId() const
{
    const KX_QUERY_CONTEXT_T* ctx = Context();
    return ctx ? ctx->requestId : 0;
}

// Each Reserve calls this, but only the first one of a request starts a new record. Later columns
// of the same request must share it, or the notes of an earlier column, such as a clone to be
// removed, would be lost.
void CUSMUserEntry::BeginRequest()
{
    const uint64_t id = RequestId();
    if (m_undo.request == id && id != 0)
        return;
    m_undo.Clear();
    m_undo.request = id;
    // Copied before Reserve can raise the flags, so that undoing a key change also restores
    // whether the row counted as having that key.
    m_undo.authKeySet = m_authKeySet;
    m_undo.privKeySet = m_privKeySet;
}

// Decodes the index into engine ID and name, each preceded by its length. A 5-octet engine ID with
// the name bob gives 5, e1 to e5, 3, 98, 111, 98: ids[1] to ids[5] are the engine ID and the name
// starts at ids[7], which is n + 2.
void CUSMUserEntry::OnAdd()
{
    const uint32_t* ids = GetVIndex();
    const int count = GetIndexLen();
    m_engineId.clear();
    m_userName.clear();
    if (!ids || count < 2)
        return;
    const uint32_t n = ids[0];
    for (uint32_t i = 1; i <= n && int(i) < count; ++i)
        m_engineId += char(ids[i] & 0xff);
    for (int i = int(n) + 2; i < count; ++i)
        m_userName += char(ids[i] & 0xff);
}

void CUSMUserEntry::Get(int column, KX_ASNVALUE_T* value) const
{
    switch (column) {
    // The security name is the user name itself; no separate value is kept.
    case COL_SECURITY_NAME:
        KXOctetStringSetN(&value->v.os, m_userName.data(), int(m_userName.size()));
        break;
    // Reads give 0.0 whatever the user was cloned from, since the source is not remembered.
    case COL_CLONE_FROM:
        SetOid(value, snmp::ObjectId{0, 0});
        break;
    case COL_AUTH_PROTOCOL:
        SetOid(value, snmp::AuthProtocolOid(m_auth));
        break;
    case COL_PRIV_PROTOCOL:
        SetOid(value, snmp::PrivProtocolOid(m_priv));
        break;
    // Keys are write-only: a read returns an empty string and reveals nothing of them.
    case COL_AUTH_KEY_CHANGE:
    case COL_OWN_AUTH_KEY_CHANGE:
    case COL_PRIV_KEY_CHANGE:
    case COL_OWN_PRIV_KEY_CHANGE:
        KXOctetStringSetN(&value->v.os, "", 0);
        break;
    case COL_PUBLIC: {
        // The store's value wins once the user exists. The row's own copy serves a row not cloned
        // yet, and stays in place if the store supplies none.
        std::string pub = m_public;
        if (m_cloned && m_store)
            m_store->GetPublic(m_engineId, m_userName, &pub);
        KXOctetStringSetN(&value->v.os, pub.data(), int(pub.size()));
        break;
    }
    default:
        break;
    }
}

// Does more than check: it sets the row's protocols, adds a cloned user to the store and fills the
// pending keys. Whatever is accepted here therefore relies on Undo when a later column of the
// request fails.
int CUSMUserEntry::Reserve(int column, const KX_ASNVALUE_T* value)
{
    BeginRequest();
    const bool active = GetStatus() == melis::RS_ACTIVE;
    switch (column) {
    case COL_CLONE_FROM: {
        // Cloning onto an existing user succeeds without doing anything, so a repeated clone
        // cannot replace that user's keys.
        if (m_cloned)
            return KX_ERR_NOERROR;
        const KX_OBJID_T& v = value->v.oid;
        // At least one sub-identifier must follow the prefix. For a 5-octet engine ID and the name
        // bob the value has 12 + 10 = 22 sub-identifiers, and FindExact is given the last 10.
        if (v.len <= kCloneFromPrefixLen || memcmp(v.ids, kCloneFromPrefix, sizeof kCloneFromPrefix) != 0)
            return KX_ERR_INCONSISTENTNAME;
        CUSMUserEntry* from = g_user_table ? g_user_table->FindExact(v.ids + kCloneFromPrefixLen,
                                                                      int(v.len - kCloneFromPrefixLen))
                                           : nullptr;
        // Only an active row may be a source, so a disabled or half-made user cannot be copied.
        if (!from || from->GetStatus() != melis::RS_ACTIVE)
            return KX_ERR_INCONSISTENTNAME;
        return CloneUser(v, from);
    }
    case COL_AUTH_PROTOCOL: {
        const KX_OBJID_T& v = value->v.oid;
        const int number = snmp::AuthProtocolNumber(v.ids, v.len);
        if (active || m_cloned) {
            // Once the user exists, only "none" (while privacy is off) or
            // the protocol it has: its key is only good for that one.
            if (number == m_auth)
                return KX_ERR_NOERROR;
            // Privacy needs authentication, so it has to be off already. In a request that turns
            // both off, this succeeds only if the privacy column was reserved first.
            if (number == snmp::USM_AUTH_NONE && m_priv == snmp::USM_PRIV_NONE) {
                m_auth = number;
                return KX_ERR_NOERROR;
            }
            return KX_ERR_INCONSISTENTVALUE;
        }
        // 0 means the identifier names no known protocol. Before the clone any known one is
        // accepted, but CloneUser later overwrites it with the source's protocol.
        if (number == 0)
            return KX_ERR_WRONGVALUE;
        m_auth = number;
        return KX_ERR_NOERROR;
    }
    case COL_PRIV_PROTOCOL: {
        const KX_OBJID_T& v = value->v.oid;
        const int number = snmp::PrivProtocolNumber(v.ids, v.len);
        if (active || m_cloned) {
            if (number == m_priv)
                return KX_ERR_NOERROR;
            // Privacy can be dropped at any time, even on an active user, because authentication
            // does not depend on it. Switching to another privacy protocol is refused.
            if (number == snmp::USM_PRIV_NONE) {
                m_priv = number;
                return KX_ERR_NOERROR;
            }
            return KX_ERR_INCONSISTENTVALUE;
        }
        if (number == 0)
            return KX_ERR_WRONGVALUE;
        m_priv = number;
        return KX_ERR_NOERROR;
    }
    case COL_AUTH_KEY_CHANGE:
    case COL_OWN_AUTH_KEY_CHANGE:
    case COL_PRIV_KEY_CHANGE:
    case COL_OWN_PRIV_KEY_CHANGE:
        return CalculateKeyChange(column, value->v.os);
    default:
        return KX_ERR_NOERROR;
    }
}

bool CUSMUserEntry::Consistent(int, const KX_ASNVALUE_T*) const
{
    // Every column that may change is checked at reserve, active or not.
    return true;
}

// Adds the user to the store already at reserve, so that key changes in the same request find a
// user and its keys to work from. The clone column must therefore be reserved before them.
int CUSMUserEntry::CloneUser(const KX_OBJID_T&, CUSMUserEntry* from)
{
    snmp::Target* source = m_store ? m_store->FindUser(from->m_engineId, from->m_userName) : nullptr;
    if (!source || !source->GetAttributes()) {
        KXLog(3, "[SNMPv3] Error in cloning user. User Attributes for %s do not exist", from->m_userName.c_str());
        return KX_ERR_INCONSISTENTVALUE;
    }
    if (source->GetAttributes()->GetUserName().empty()) {
        KXLog(3, "[SNMPv3] Error in cloning user. Default user cannot be cloned");
        return KX_ERR_INCONSISTENTVALUE;
    }
    // The clone's keys are localized for the source's engine: a row of
    // another engine could never use them.
    if (source->GetEngineId() != m_engineId) {
        KXLog(3, "[SNMPv3] Error in cloning user. %s belongs to another engine than %s", from->m_userName.c_str(),
              m_userName.c_str());
        return KX_ERR_INCONSISTENTVALUE;
    }
    // The clone takes the source's protocols together with its keys, since a key fits only the
    // protocol it was made for.
    m_auth = from->m_auth;
    m_priv = from->m_priv;
    auto* target = new snmp::Target(zeb::IpAddr(source->GetAddress()), source->GetPort());
    target->SetEngineId(source->GetEngineId());
    target->SetVersion(3);
    if (m_auth != snmp::USM_AUTH_NONE)
        target->SetAuthKey(source->GetAuthKey());
    if (m_priv != snmp::USM_PRIV_NONE)
        target->SetPrivKey(source->GetPrivKey());
    auto* attributes = new snmp::USMAttributes(m_auth, m_priv);
    attributes->SetUserName(m_userName);
    // Stays disabled until OnActivate, so nobody can use the clone while it still has its source's
    // keys and the row is being set up.
    attributes->SetEnabled(0);
    // Any storage type other than volatile is stored as nonVolatile, so a clone cannot start out
    // permanent or readOnly.
    attributes->SetStorageType(GetStorageType() == melis::ST_VOLATILE ? melis::ST_VOLATILE : melis::ST_NONVOLATILE);
    if (!m_store->AddUser(attributes, target))
        return KX_ERR_INCONSISTENTVALUE;
    m_cloned = true;
    // Marks a user that has never been active. OnRemoval deletes such a user with its row, and the
    // first activation clears the mark.
    m_ownsNewUser = true;
    m_undo.cloned = true;
    KXLog(3, "[SNMPv3] Cloned user %s", m_userName.c_str());
    return KX_ERR_NOERROR;
}

// Works out the new key from the key now in the store and the received value, but keeps it in the
// row for Commit to write. Doing so at reserve lets a value of the wrong length be refused before
// anything is committed.
int CUSMUserEntry::CalculateKeyChange(int column, const KX_OCTETSTRING_T& value)
{
    // A key change is relative to an existing key, so without a cloned user there is nothing to
    // apply it to.
    if (!m_cloned)
        return KX_ERR_INCONSISTENTNAME;
    if (IsOwnColumn(column)) {
        const KX_QUERY_CONTEXT_T* ctx = Context();
        // Security model 3 is USM. Under any other model, or without a security name, the
        // requester cannot be matched to this user and is refused.
        if (!ctx || ctx->securityModel != 3 || !ctx->securityName || m_userName != ctx->securityName)
            return KX_ERR_NOACCESS;
    }
    const bool auth = IsAuthColumn(column);
    if ((auth ? m_auth : m_priv) == 1)   // no protocol, no key to change
        return KX_ERR_NOERROR;
    snmp::Target* user = m_store ? m_store->FindUser(m_engineId, m_userName) : nullptr;
    if (!user || !user->GetAttributes())
        return KX_ERR_INCONSISTENTVALUE;
    std::string newKey;
    if (!user->GetAttributes()->KeyChangeReceive(auth ? user->GetAuthKey() : user->GetPrivKey(), Text(value),
                                                 newKey))
        return KX_ERR_WRONGLENGTH;
    std::string& slot = auth ? m_newAuthKey : m_newPrivKey;
    // Wiped first because a second change in the same row would otherwise only overwrite or
    // release the earlier key's buffer; the local copy is wiped for the same reason.
    explicit_bzero(slot.data(), slot.size());
    slot = newKey;
    explicit_bzero(newKey.data(), newKey.size());
    (auth ? m_authKeySet : m_privKeySet) = true;
    KXLog(3, auth ? "[SNMPv3] Auth key change for user %s" : "[SNMPv3] Priv key change for user %s",
          m_userName.c_str());
    return KX_ERR_NOERROR;
}

// Writes what Reserve prepared. The protocol and key cases take their value from the row's
// members, and only the public value is read from the SET itself.
bool CUSMUserEntry::Commit(int column, const KX_ASNVALUE_T* value)
{
    // Old values are noted only when the undo record belongs to this request; otherwise they would
    // mix with another request's.
    const bool ours = m_undo.request == RequestId();
    switch (column) {
    case COL_AUTH_PROTOCOL:
    case COL_PRIV_PROTOCOL: {
        if (!m_cloned)
            return true;   // kept in the row until the user is cloned
        snmp::Target* user = m_store->FindUser(m_engineId, m_userName);
        if (!user || !user->GetAttributes())
            return false;
        const bool auth = column == COL_AUTH_PROTOCOL;
        const int now = auth ? user->GetAttributes()->GetAuthProto() : user->GetAttributes()->GetPrivProto();
        const int want = auth ? m_auth : m_priv;
        // The usual case after a clone, where store and row already agree; no undo note is made,
        // so Undo leaves the store's protocol alone.
        if (now == want)
            return true;
        // Read before the protocol changes, because Undo puts the key back along with the
        // protocol.
        const std::string oldKey = auth ? user->GetAuthKey() : user->GetPrivKey();
        // a store change that fails is not made: nothing to undo then
        if (!m_store->SetProtocol(m_engineId, m_userName, auth ? kAuth : kPriv, want))
            return false;
        if (ours) {
            (auth ? m_undo.authProtoCommitted : m_undo.privProtoCommitted) = true;
            (auth ? m_undo.oldAuth : m_undo.oldPriv) = now;
            (auth ? m_undo.oldAuthKey : m_undo.oldPrivKey) = oldKey;
        }
        return true;
    }
    case COL_AUTH_KEY_CHANGE:
    case COL_OWN_AUTH_KEY_CHANGE:
    case COL_PRIV_KEY_CHANGE:
    case COL_OWN_PRIV_KEY_CHANGE: {
        const bool auth = IsAuthColumn(column);
        if ((auth ? m_auth : m_priv) == 1)
            return true;
        const std::string& key = auth ? m_newAuthKey : m_newPrivKey;
        snmp::Target* user = m_store->FindUser(m_engineId, m_userName);
        // An empty pending key means Reserve produced none, and writing it would wipe out the
        // user's key.
        if (!user || key.empty())
            return false;
        // A user changing a key of its own gets the response under the
        // key it sent the request with: the store takes the new key after.
        const KX_QUERY_CONTEXT_T* ctx = Context();
        // A user may also change its own key through the general columns. The engine ID is
        // compared too, because a user of the same name under another engine is a different user.
        const bool self = ctx && ctx->securityModel == 3 && ctx->securityName &&
                          m_userName == ctx->securityName && m_engineId == OurEngineId();
        if (IsOwnColumn(column) || self) {
            if (!m_store->DeferKeyChange(m_engineId, m_userName, key, auth ? kAuth : kPriv))
                return false;
            if (ours)
                (auth ? m_undo.authDeferred : m_undo.privDeferred) = true;
            return true;
        }
        const std::string oldKey = auth ? user->GetAuthKey() : user->GetPrivKey();
        if (!m_store->SetKey(m_engineId, m_userName, key, auth ? kAuth : kPriv))
            return false;
        // Only the first change is noted. If a request changes one key twice, from A to B to C,
        // the record keeps A and Undo goes back to A rather than B.
        if (ours && !(auth ? m_undo.authKeyCommitted : m_undo.privKeyCommitted)) {
            (auth ? m_undo.oldAuthKey : m_undo.oldPrivKey) = oldKey;
            (auth ? m_undo.authKeyCommitted : m_undo.privKeyCommitted) = true;
        }
        return true;
    }
    case COL_PUBLIC: {
        const std::string pub = Text(value->v.os);
        // The old value comes from the store if the user exists, since the row's copy may be out
        // of date or was never filled.
        std::string oldPublic = m_public;
        if (m_cloned)
            m_store->GetPublic(m_engineId, m_userName, &oldPublic);
        if (m_cloned && !m_store->SetPublic(m_engineId, m_userName, pub))
            return false;
        if (ours && !m_undo.publicCommitted) {
            m_undo.publicCommitted = true;
            m_undo.oldPublic = oldPublic;
        }
        m_public = pub;
        return true;
    }
    default:
        return true;
    }
}

// Takes back only what the record marks as done by this request and clears each mark afterwards,
// so a second undo of the same column does not repeat the store change.
bool CUSMUserEntry::Undo(int column, const KX_ASNVALUE_T* old)
{
    const bool ours = m_undo.request == RequestId() && m_undo.request != 0;
    bool ok = true;
    switch (column) {
    case COL_CLONE_FROM:
        if (ours && m_undo.cloned) {
            // The clone was added at reserve, so it has to go even if no column was ever
            // committed.
            m_store->RemoveUser(m_engineId, m_userName);
            m_undo.cloned = false;
            m_cloned = false;
            m_ownsNewUser = false;
        }
        break;
    case COL_AUTH_PROTOCOL:
    case COL_PRIV_PROTOCOL: {
        const bool auth = column == COL_AUTH_PROTOCOL;
        if (ours && (auth ? m_undo.authProtoCommitted : m_undo.privProtoCommitted)) {
            const int which = auth ? kAuth : kPriv;
            // The old key goes back before the old protocol; if the key cannot be set, the
            // protocol is not touched and the undo reports failure.
            ok = m_store->SetKey(m_engineId, m_userName, auth ? m_undo.oldAuthKey : m_undo.oldPrivKey, which) &&
                 m_store->SetProtocol(m_engineId, m_userName, which, auth ? m_undo.oldAuth : m_undo.oldPriv);
            (auth ? m_undo.authProtoCommitted : m_undo.privProtoCommitted) = false;
        }
        // The row's protocol comes from the old value, not from the record, because Reserve
        // changes it even when no commit follows. An identifier that maps to 0 is ignored and the
        // row keeps what it has.
        if (old->type == KX_ASN_OBJID) {
            const int number = auth ? snmp::AuthProtocolNumber(old->v.oid.ids, old->v.oid.len)
                                    : snmp::PrivProtocolNumber(old->v.oid.ids, old->v.oid.len);
            if (number)
                (auth ? m_auth : m_priv) = number;
        }
        break;
    }
    case COL_AUTH_KEY_CHANGE:
    case COL_OWN_AUTH_KEY_CHANGE:
    case COL_PRIV_KEY_CHANGE:
    case COL_OWN_PRIV_KEY_CHANGE: {
        if (!ours)
            break;
        const bool auth = IsAuthColumn(column);
        const int which = auth ? kAuth : kPriv;
        // A deferred key is not in use yet, so cancelling it is enough; a key already written has
        // to be replaced by the old one below.
        if (auth ? m_undo.authDeferred : m_undo.privDeferred) {
            m_store->CancelKeyChange(m_engineId, m_userName, which);
            (auth ? m_undo.authDeferred : m_undo.privDeferred) = false;
        }
        if (auth ? m_undo.authKeyCommitted : m_undo.privKeyCommitted) {
            ok = m_store->SetKey(m_engineId, m_userName, auth ? m_undo.oldAuthKey : m_undo.oldPrivKey, which);
            (auth ? m_undo.authKeyCommitted : m_undo.privKeyCommitted) = false;
        }
        (auth ? m_authKeySet : m_privKeySet) = auth ? m_undo.authKeySet : m_undo.privKeySet;
        std::string& slot = auth ? m_newAuthKey : m_newPrivKey;
        explicit_bzero(slot.data(), slot.size());
        slot.clear();
        break;
    }
    case COL_PUBLIC:
        if (ours && m_undo.publicCommitted) {
            if (m_cloned)
                ok = m_store->SetPublic(m_engineId, m_userName, m_undo.oldPublic);
            // The row's copy is restored as well, because it is what a read falls back on before
            // the user is cloned.
            m_public = m_undo.oldPublic;
            m_undo.publicCommitted = false;
        }
        break;
    default:
        break;
    }
    return ok;
}

// Tells whether the row has enough to go into service. No authentication with no privacy is ready
// without any key change; authentication alone needs its key flag; with both, both flags are
// needed; privacy without authentication never is.
bool CUSMUserEntry::IsReady() const
{
    if (!m_cloned)
        return false;
    if (m_auth == snmp::USM_AUTH_NONE)
        return m_priv == snmp::USM_PRIV_NONE;
    return m_authKeySet && (m_priv == snmp::USM_PRIV_NONE || m_privKeySet);
}

bool CUSMUserEntry::OnActivate()
{
    snmp::Target* user = m_store ? m_store->FindUser(m_engineId, m_userName) : nullptr;
    if (!user || !user->GetAttributes())
        return false;
    // Rows made by AddStoreUsers for users already enabled also pass here, and those are not
    // enabled a second time.
    if (!user->GetAttributes()->GetEnabled() && !m_store->EnableUser(m_engineId, m_userName))
        return false;
    // From now on the user outlives its row: OnRemoval no longer deletes it as an unfinished
    // clone.
    m_ownsNewUser = false;
    return true;
}

// Skipped while the table is being cleared, so closing the module leaves the core's users enabled.
// The result of the disable is not seen here; the table's Commit checks it for a SET to
// notInService.
void CUSMUserEntry::OnDeactivate()
{
    if (!(GetFlags() & FLAG_CLEARING) && m_store)
        m_store->DisableUser(m_engineId, m_userName);
}

void CUSMUserEntry::RemoveUser()
{
    if (m_store && m_cloned)
        m_store->RemoveUser(m_engineId, m_userName);
}

// Not the control row's: removing a row never disables its user first.
void CUSMUserEntry::OnRemoval()
{
    const bool closing = (GetFlags() & FLAG_CLEARING) != 0;
    // Volatile users go with the module; a destroyed row takes its user;
    // a clone that never became active goes with its row, unless the
    // module is only closing.
    if (m_destroyed)
        return;   // its user went with the destroy
    if (GetStorageType() == melis::ST_VOLATILE || (m_ownsNewUser && !closing))
        RemoveUser();
}

// Deletes the user but first keeps a copy, which RestoreUser needs if the request fails later.
// With no user in the store there is nothing to keep, and the destroy still succeeds.
bool CUSMUserEntry::DestroyUser()
{
    m_destroyed = true;
    m_gone.reset();
    snmp::Target* user = m_cloned && m_store ? m_store->FindUser(m_engineId, m_userName) : nullptr;
    if (!user || !user->GetAttributes())
        return true;
    auto gone = std::make_unique<Gone>();
    gone->target = *user;
    // The kept copy holds no attributes. Their values are saved beside it and RestoreUser builds a
    // new object from them, so nothing refers to the removed user's own.
    gone->target.SetAttributes(nullptr);
    gone->auth = user->GetAttributes()->GetAuthProto();
    gone->priv = user->GetAttributes()->GetPrivProto();
    gone->enabled = user->GetAttributes()->GetEnabled();
    gone->storage = user->GetAttributes()->GetStorageType();
    m_store->GetPublic(m_engineId, m_userName, &gone->pub);
    if (!m_store->RemoveUser(m_engineId, m_userName)) {
        // The user is still in the store, so the row must not go on believing it is gone;
        // OnRemoval would then skip it.
        m_destroyed = false;
        return false;
    }
    m_gone = std::move(gone);
    return true;
}

// The counterpart of DestroyUser, run for every undo of the status column. Without a kept copy it
// changes nothing in the store and reports success.
bool CUSMUserEntry::RestoreUser()
{
    m_destroyed = false;
    if (!m_gone)
        return true;
    // Moved out of the member, so that a second undo finds nothing and does not add the user
    // twice.
    std::unique_ptr<Gone> gone = std::move(m_gone);
    auto* attributes = new snmp::USMAttributes(gone->auth, gone->priv);
    attributes->SetUserName(m_userName);
    attributes->SetEnabled(gone->enabled);
    attributes->SetStorageType(gone->storage);
    bool ok = m_store->AddUser(attributes, new snmp::Target(gone->target));
    // AddUser takes no public value, so a non-empty one is set once the user is back.
    if (ok && !gone->pub.empty())
        ok = m_store->SetPublic(m_engineId, m_userName, gone->pub);
    return ok;
}

void CUSMUserEntry::SaveState(FILE* out) const
{
    // The core keeps and saves the users; a row not cloned yet has none and
    // comes back notReady from its own columns.
    if (m_cloned || GetStorageType() != melis::ST_NONVOLATILE)
        return;
    for (int column : {COL_AUTH_PROTOCOL, COL_PRIV_PROTOCOL, COL_PUBLIC, COL_STORAGE})
        WriteState(out, column, kUserVars[column - 1].type);
}

melis::IMelisTable::filteraction_t CUSMUserEntry::Filter(void*)
{
    if (!m_cloned)
        return melis::IMelisTable::FILTER_KEEP;
    // A row whose user is gone goes; an active one by the mirroring rule,
    // one that is not active because it would otherwise stay forever.
    if (!m_store || !m_store->FindUser(m_engineId, m_userName))
        return melis::IMelisTable::FILTER_REMOVE;
    return melis::IMelisTable::FILTER_KEEP;
}

// ---- table ---------------------------------------------------------------------------------

CUSMUserTable::CUSMUserTable()
    : IMelisControlTable(kUserVars, 0, COL_STATUS, COL_STORAGE, -100, false), m_store(KXGetUserStore())
{
    // Reserve looks up the source row of a clone through this pointer; while it is null, cloning
    // is refused with inconsistentName.
    g_user_table = this;
}

CUSMUserTable::~CUSMUserTable()
{
    // The rows go before the pointer does: their removal reads it.
    ClearTable();
    if (g_user_table == this)
        g_user_table = nullptr;
}

bool CUSMUserTable::Init()
{
    AddStoreUsers();
    return true;
}

void CUSMUserTable::Refresh()
{
    // Rows of vanished users go first. AddStoreUsers skips an index that already has a row, so the
    // order keeps stale rows from standing in the way.
    FilterRows(&CUSMUserEntry::Filter, nullptr);
    AddStoreUsers();
}

// Builds the same layout that OnAdd decodes: engine ID, then name, each with its length in front.
// Returns false for a user without attributes or with an empty name.
bool CUSMUserTable::CalculateIndex(const snmp::Target& user, snmp::ObjectId* index)
{
    const snmp::USMAttributes* attributes = user.GetAttributes();
    if (!attributes)
        return false;
    const std::string& eid = user.GetEngineId();
    const std::string& name = attributes->GetUserName();
    // Emptied first because AddStoreUsers reuses one object for all users and MakeIndex adds to
    // what is there.
    index->Resize(0);
    index->MakeIndex(eid, eid.size());
    index->MakeIndex(name, name.size());
    return !name.empty();
}

void CUSMUserTable::AddStoreUsers()
{
    if (!m_store)
        return;
    snmp::ObjectId index;
    for (snmp::Target* user = m_store->FindNextUser(nullptr); user; user = m_store->FindNextUser(user)) {
        const snmp::USMAttributes* attributes = user->GetAttributes();
        // the default user has no name and is never shown
        if (!attributes || attributes->GetUserName().empty() || !CalculateIndex(*user, &index))
            continue;
        // Skipping an index that already has a row is what lets every refresh run this again
        // without duplicates. Users whose engine ID or name breaks the index rules get no row.
        if (!ValidIndex(index.Ids(), int(index.Length())) || FindExact(index.Ids(), int(index.Length())))
            continue;
        auto* row = new CUSMUserEntry(m_store);
        row->FromStore(*attributes);
        const int st = attributes->GetStorageType();
        // A stored type outside the known range becomes nonVolatile. It is set before the row is
        // added and activated.
        row->InitStorageType(st >= melis::ST_VOLATILE && st <= melis::ST_READONLY ? st : melis::ST_NONVOLATILE);
        const bool enabled = attributes->GetEnabled() != 0;
        if (!AddRow(row, index.Ids(), int(index.Length()))) {
            // The table did not take the row, so it is still owned here; the store's user is not
            // touched.
            delete row;
            continue;
        }
        // a user made over SNMP and saved disabled was a notInService row
        if (enabled)
            row->Activate();
        else if (st == melis::ST_NONVOLATILE)
            row->UpdateStatus(this);
    }
}

// FindRow can match a sub-identifier of 0 as a wildcard, so the row found is compared again in
// length and content. Otherwise a clone or a duplicate check could hit another user's row.
CUSMUserEntry* CUSMUserTable::FindExact(const uint32_t* ids, int count) const
{
    melis::IMelisRow* row = FindRow(ids, count);
    if (!row || row->GetIndexLen() != count || memcmp(row->GetVIndex(), ids, size_t(count) * sizeof(uint32_t)) != 0)
        return nullptr;
    return dynamic_cast<CUSMUserEntry*>(row);
}

// Accepts exactly one engine ID and one name, each with its length. For 5 engine octets and the
// name bob, n is 5, m is ids[6] = 3, and the count must be 5 + 3 + 2 = 10.
bool CUSMUserTable::ValidIndex(const uint32_t* ids, int count) const
{
    if (!ids || count < 2)
        return false;
    const uint32_t n = ids[0];
    // The length is checked before ids[n + 1] is read, so that the name's length is sure to lie
    // inside the index.
    if (n < 5 || n > 32 || uint32_t(count) <= n + 1)
        return false;
    const uint32_t m = ids[n + 1];
    if (m < 1 || m > 32 || uint32_t(count) != n + m + 2)
        return false;
    // one octet per sub-identifier: anything larger would name the same
    // user as its low byte
    for (int i = 1; i < count; ++i)
        if (uint32_t(i) != n + 1 && ids[i] > 255)
            return false;
    // user names are C strings in the engine, and they go into log lines
    for (uint32_t i = n + 2; i < uint32_t(count); ++i)
        if (ids[i] < 0x20 || ids[i] == 0x7f)
            return false;
    return true;
}

melis::IMelisRow* CUSMUserTable::CreateRow()
{
    return new CUSMUserEntry(m_store);
}

bool CUSMUserTable::Consistent(melis::IMelisRow* row, int column, const KX_ASNVALUE_T* value) const
{
    // The users of init.cfg are permanent: they can be changed, not deleted.
    if (column == COL_STATUS && value->type == KX_ASN_INTEGER && value->v.i == melis::RS_DESTROY &&
        (row->GetStorageType() == melis::ST_PERMANENT || row->GetStorageType() == melis::ST_READONLY))
        return false;
    return IMelisControlTable::Consistent(row, column, value);
}

// Runs the base class first, which commits the row itself, and then does the store work that
// belongs to the status and storage columns. A false return here makes the SET fail although the
// row has already changed, so Undo must follow.
bool CUSMUserTable::Commit(melis::IMelisRow* row, int column, const KX_ASNVALUE_T* value)
{
    auto* entry = dynamic_cast<CUSMUserEntry*>(row);
    if (!IMelisControlTable::Commit(row, column, value))
        return false;
    if (!entry)
        return true;
    if (column == COL_STATUS && value->v.i == melis::RS_DESTROY && !entry->DestroyUser())
        return false;
    // a user the store could not disable is still in service
    if (column == COL_STATUS && value->v.i == melis::RS_NOTINSERVICE && entry->Cloned()) {
        // OnDeactivate cannot report failure, so the store is asked directly whether the user is
        // still enabled.
        snmp::Target* user = m_store->FindUser(entry->EngineId(), entry->UserName());
        if (user && user->GetAttributes() && user->GetAttributes()->GetEnabled())
            return false;
    }
    if (column == COL_STORAGE && entry->Cloned() &&
        !m_store->SetStorageType(entry->EngineId(), entry->UserName(), value->v.i))
        return false;
    return true;
}

// A destroyed user is put back before the base class restores the row's status, since an
// activation during that step would fail in OnActivate if the user were missing.
bool CUSMUserTable::Undo(melis::IMelisRow* row, int column, const KX_ASNVALUE_T* old)
{
    auto* entry = dynamic_cast<CUSMUserEntry*>(row);
    bool restored = true;
    if (entry && column == COL_STATUS)
        restored = entry->RestoreUser();
    const bool ok = IMelisControlTable::Undo(row, column, old) && restored;
    // Only volatile and nonVolatile are written back to the store; other old types are left alone.
    if (entry && column == COL_STORAGE && entry->Cloned() && old->type == KX_ASN_INTEGER &&
        (old->v.i == melis::ST_VOLATILE || old->v.i == melis::ST_NONVOLATILE))
        m_store->SetStorageType(entry->EngineId(), entry->UserName(), old->v.i);
    return ok;
}

void CUSMUserTable::SaveState(FILE* out)
{
    for (const melis::IMelisRow* row : static_cast<const melis::IMelisTable&>(*this))
        if (const auto* entry = dynamic_cast<const CUSMUserEntry*>(row))
            entry->SaveState(out);
}

}  // namespace snmpv3
