// The user store: the engine's USM users as modules see and change them,
// and the users file that keeps them across restarts.
//
// The file ("usm.users" beside init.cfg, mode 0600) holds one line per user
// made over SNMP and one per user of init.cfg that was changed over SNMP:
// engine identifier, name, protocols, the localized keys, enabled and
// usmUserPublic, each in hex. Passphrases never reach it. A line of an
// init.cfg user carries a digest of what init.cfg made of that user; when
// init.cfg now makes something else (a new passphrase, a new protocol), the
// line is stale and init.cfg wins. Volatile users are not written.
#include "snmp/user_store.h"
#include "snmp/request.h"

#include <kx/userstore.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <sstream>
#include <vector>

namespace corvel {

namespace {

const char kUsersFile[] = "usm.users";
// Longest line Load takes, without its newline. Load reads into 4096 + 2 bytes: fgets fills at
// most 4097 characters, so a line of 4096 still comes in with its newline, and one of 4097 comes
// in without it and counts as too long.
constexpr size_t kMaxLine = 4096;

std::string Octets(const u_char* p, size_t n)
{
    return p && n ? std::string(reinterpret_cast<const char*>(p), n) : std::string();
}

// Maps the engine's protocol OID to the number the snmp classes use. A missing, overlong or
// unknown OID becomes 1, the value SetKey and SetProtocol treat as no protocol.
int ProtocolNumber(const oid* ids, size_t n, bool auth)
{
    if (!ids || n == 0 || n > 32)
        return 1;
    // The engine's oid type may be wider than the 32-bit identifiers the lookup takes, so each one
    // is copied over; the length check above keeps the loop within the array.
    uint32_t v[32];
    for (size_t i = 0; i < n; ++i)
        v[i] = uint32_t(ids[i]);
    int num = auth ? snmp::AuthProtocolNumber(v, n) : snmp::PrivProtocolNumber(v, n);
    return num ? num : 1;
}

std::vector<oid> ToOids(const snmp::ObjectId& o)
{
    return std::vector<oid>(o.Ids(), o.Ids() + o.Length());
}

// Length of a localized authentication key, at least length of a privacy
// key; 0 for a protocol number the engine does not know.
size_t AuthKeyLength(int proto)
{
    std::vector<oid> o = ToOids(snmp::AuthProtocolOid(proto));
    if (o.empty() || proto == snmp::USM_AUTH_NONE)
        return 0;
    // A result of zero or less becomes 0. Cast as it is, a negative one would turn into a huge
    // size_t, and KeysFit could not tell it from a real length.
    int n = sc_get_properlength(o.data(), o.size());
    return n > 0 ? size_t(n) : 0;
}

size_t PrivKeyMinimum(int proto)
{
    std::vector<oid> o = ToOids(snmp::PrivProtocolOid(proto));
    if (o.empty() || proto == snmp::USM_PRIV_NONE)
        return 0;
    int n = sc_get_proper_priv_length(o.data(), o.size());
    return n > 0 ? size_t(n) : 0;
}

bool ProtocolKnown(int proto, bool auth)
{
    return !(auth ? snmp::AuthProtocolOid(proto) : snmp::PrivProtocolOid(proto)).Empty();
}

// Keys that the protocols can work with; privacy needs authentication.
bool KeysFit(int auth, int priv, const std::string& authKey, const std::string& privKey)
{
    if (!ProtocolKnown(auth, true) || !ProtocolKnown(priv, false))
        return false;
    if (auth == snmp::USM_AUTH_NONE)
        return priv == snmp::USM_PRIV_NONE;
    // The authentication key must have exactly the protocol's length, while a privacy key may be
    // longer than its minimum, up to 64 octets. If the minimum is 16, a key of 20 octets fits and
    // one of 12 does not.
    size_t need = AuthKeyLength(auth);
    if (need == 0 || authKey.size() != need)
        return false;
    if (priv == snmp::USM_PRIV_NONE)
        return true;
    size_t min = PrivKeyMinimum(priv);
    return min != 0 && privKey.size() >= min && privKey.size() <= 64;
}

// Everything the store keeps of one user.
struct UserState {
    std::string engineId;
    std::string name;
    int auth = snmp::USM_AUTH_NONE;
    int priv = snmp::USM_PRIV_NONE;
    std::string authKey;
    std::string privKey;
    std::string pub;
    bool enabled = false;
    int storage = ST_NONVOLATILE;

    ~UserState()
    {
        // explicit_bzero is used because a plain memset just before the memory is released may be
        // optimised away.
        explicit_bzero(authKey.data(), authKey.size());
        explicit_bzero(privKey.data(), privKey.size());
    }
};

void Snapshot(const usmUser* u, UserState* s)
{
    s->engineId = Octets(u->engineID, u->engineIDLen);
    s->name = u->name ? u->name : "";
    s->auth = ProtocolNumber(u->authProtocol, u->authProtocolLen, true);
    s->priv = ProtocolNumber(u->privProtocol, u->privProtocolLen, false);
    s->authKey = Octets(u->authKey, u->authKeyLen);
    s->privKey = Octets(u->privKey, u->privKeyLen);
    s->pub = Octets(u->userPublicString, u->userPublicStringLen);
    // Any row status other than active reads as disabled, and Apply writes a disabled user back as
    // notInService.
    s->enabled = u->userStatus == RS_ACTIVE;
    s->storage = u->userStorageType;
}

bool SetOid(oid** field, size_t* len, const snmp::ObjectId& o)
{
    std::vector<oid> ids = ToOids(o);
    if (ids.empty())
        return false;
    // The copy is made before the old value is freed, so when memory runs out the field keeps its
    // old OID. SetBytes follows the same order.
    oid* copy = snmp_duplicate_objid(ids.data(), ids.size());
    if (!copy)
        return false;
    free(*field);
    *field = copy;
    *len = ids.size();
    return true;
}

bool SetBytes(u_char** field, size_t* len, const std::string& v)
{
    u_char* copy = nullptr;
    // An empty value is stored as a null pointer with length 0. That path allocates nothing and
    // cannot fail, which is why DropMasterKeys can ignore the result.
    if (!v.empty()) {
        copy = static_cast<u_char*>(malloc(v.size()));
        if (!copy)
            return false;
        memcpy(copy, v.data(), v.size());
    }
    if (*field) {
        // The old value may be a key, so it is wiped before it is freed. This has to happen while
        // *len still holds the old length.
        explicit_bzero(*field, *len);
        free(*field);
    }
    *field = copy;
    *len = v.size();
    return true;
}

// The master keys a passphrase gave are not kept once a key was changed.
void DropMasterKeys(usmUser* u)
{
    SetBytes(&u->authKeyKu, &u->authKeyKuLen, "");
    SetBytes(&u->privKeyKu, &u->privKeyKuLen, "");
}

// Writes a state into the engine's user. On failure some fields may already have changed, so the
// caller has to put an earlier state back or discard the user: Change and LoadLine apply the old
// state, and MakeUser frees the new user.
bool Apply(usmUser* u, const UserState& s)
{
    bool ok = SetOid(&u->authProtocol, &u->authProtocolLen, snmp::AuthProtocolOid(s.auth)) &&
              SetOid(&u->privProtocol, &u->privProtocolLen, snmp::PrivProtocolOid(s.priv));
    std::string authKey = Octets(u->authKey, u->authKeyLen);
    std::string privKey = Octets(u->privKey, u->privKeyLen);
    // Keys are touched only when one of them differs. Enabling a user or setting its public string
    // therefore leaves the master keys in place.
    if (authKey != s.authKey || privKey != s.privKey) {
        // The call stands before "&& ok" so that it runs even after an earlier failure; in the
        // other order one failed field would keep the rest from being set.
        ok = SetBytes(&u->authKey, &u->authKeyLen, s.authKey) && ok;
        ok = SetBytes(&u->privKey, &u->privKeyLen, s.privKey) && ok;
        DropMasterKeys(u);
    }
    explicit_bzero(authKey.data(), authKey.size());
    explicit_bzero(privKey.data(), privKey.size());
    ok = SetBytes(&u->userPublicString, &u->userPublicStringLen, s.pub) && ok;
    u->userStatus = s.enabled ? RS_ACTIVE : RS_NOTINSERVICE;
    u->userStorageType = s.storage;
    return ok;
}

// Builds a user and hands it to the engine's list. Before usm_add_user nothing else refers to it,
// so a half-built one can simply be freed.
usmUser* MakeUser(const UserState& s)
{
    usmUser* u = usm_create_user();
    if (!u)
        return nullptr;
    u->engineID = static_cast<u_char*>(netsnmp_memdup(s.engineId.data(), s.engineId.size()));
    u->engineIDLen = s.engineId.size();
    u->name = strdup(s.name.c_str());
    u->secName = strdup(s.name.c_str());
    if (!u->engineID || !u->name || !u->secName || !Apply(u, s)) {
        usm_free_user(u);
        return nullptr;
    }
    usm_add_user(u);
    return u;
}

usmUser* Lookup(const std::string& engineId, const std::string& name)
{
    // The engine takes the name as a C string, so an embedded NUL would cut it short: "ab\0c"
    // would find the user "ab".
    if (name.empty() || name.find('\0') != std::string::npos)
        return nullptr;
    return usm_get_user(reinterpret_cast<const u_char*>(engineId.data()), engineId.size(), name.c_str());
}

// A digest of what init.cfg made of a user: protocols and keys.
std::string Digest(const UserState& s)
{
    // Enabled and usmUserPublic are left out, so the digest changes only when init.cfg gives the
    // user other protocols or keys. The text starts "1:1:" for a user without protocols.
    std::string text = std::to_string(s.auth) + ":" + std::to_string(s.priv) + ":" + V3Hex(s.authKey) + ":" +
                       V3Hex(s.privKey);
    u_char out[64];
    size_t outLen = sizeof out;
    int rc = sc_hash(usmHMACSHA1AuthProtocol, OID_LENGTH(usmHMACSHA1AuthProtocol),
                     reinterpret_cast<const u_char*>(text.data()), text.size(), out, &outLen);
    explicit_bzero(text.data(), text.size());
    // An empty string means the hash failed. Save then writes no line for the user, and LoadLine
    // finds no match, because ParseLine refuses an empty base.
    return rc == SNMPERR_SUCCESS ? std::string(reinterpret_cast<char*>(out), outLen) : std::string();
}

std::string HexField(const std::string& octets)
{
    // "-" stands for an empty value, so that the field always has visible text; FieldOctets turns
    // it back into an empty string.
    return octets.empty() ? "-" : V3Hex(octets);
}

bool FieldOctets(const std::string& text, std::string* out)
{
    if (text == "-") {
        out->clear();
        return true;
    }
    return V3FromHex(text, out);
}

// Writes the fields ParseLine reads back, so the two must change together. The base is given only
// for lines of kind "config"; ParseLine refuses it on "user" lines and requires it on "config"
// lines.
std::string Line(const char* kind, const UserState& s, const std::string& base)
{
    std::string line = std::string(kind) + " engine=" + V3Hex(s.engineId) + " name=" + V3Hex(s.name) +
                       " auth=" + std::to_string(s.auth) + " priv=" + std::to_string(s.priv) +
                       " authkey=" + HexField(s.authKey) + " privkey=" + HexField(s.privKey) +
                       " enabled=" + (s.enabled ? "1" : "0") + " public=" + HexField(s.pub);
    if (!base.empty())
        line += " base=" + V3Hex(base);
    return line + "\n";
}

// One line of the file; false (with the reason) for anything malformed.
bool ParseLine(const std::string& line, std::string* kind, UserState* s, std::string* base, std::string* why)
{
    std::istringstream in(line);
    std::map<std::string, std::string> f;
    std::string word;
    in >> *kind;
    if (*kind != "user" && *kind != "config") {
        *why = "unknown line";
        return false;
    }
    while (in >> word) {
        size_t eq = word.find('=');
        // A word needs a name before its "=", and a field given twice spoils the whole line, so
        // neither of two values is picked silently. Fields with unknown names are collected but
        // otherwise ignored.
        if (eq == std::string::npos || eq == 0 || f.count(word.substr(0, eq))) {
            *why = "malformed field";
            return false;
        }
        f[word.substr(0, eq)] = word.substr(eq + 1);
    }
    auto number = [&](const char* key, int lo, int hi, int* out) {
        auto it = f.find(key);
        // With at most two characters, all of them digits, std::stoi can neither throw nor
        // overflow. "07" is read as 7; "100" and "-1" are refused.
        if (it == f.end() || it->second.empty() || it->second.size() > 2)
            return false;
        for (char c : it->second)
            if (c < '0' || c > '9')
                return false;
        *out = std::stoi(it->second);
        return *out >= lo && *out <= hi;
    };
    auto octets = [&](const char* key, std::string* out) {
        auto it = f.find(key);
        return it != f.end() && FieldOctets(it->second, out);
    };
    int enabled = 0;
    // 5 to 32 octets is the range SNMP allows for an engine identifier. AddUser checks the same
    // limits, so what it accepts can be read back here.
    if (!octets("engine", &s->engineId) || s->engineId.size() < 5 || s->engineId.size() > 32) {
        *why = "engine identifier";
        return false;
    }
    if (!octets("name", &s->name) || s->name.empty() || s->name.size() > 32 ||
        s->name.find('\0') != std::string::npos) {
        *why = "user name";
        return false;
    }
    if (!number("auth", 1, 99, &s->auth) || !number("priv", 1, 99, &s->priv) ||
        !number("enabled", 0, 1, &enabled)) {
        *why = "protocol or enabled";
        return false;
    }
    s->enabled = enabled == 1;
    // KeysFit needs both protocol numbers, so the keys are checked only after those have been
    // parsed. It also refuses numbers the engine does not know, which the range 1 to 99 lets
    // through.
    if (!octets("authkey", &s->authKey) || !octets("privkey", &s->privKey) ||
        !KeysFit(s->auth, s->priv, s->authKey, s->privKey)) {
        *why = "keys do not fit the protocols";
        return false;
    }
    if (!octets("public", &s->pub) || s->pub.size() > 32) {
        *why = "usmUserPublic";
        return false;
    }
    base->clear();
    if (*kind == "config" && (!octets("base", base) || base->empty())) {
        *why = "no digest of init.cfg's user";
        return false;
    }
    if (*kind == "user" && f.count("base")) {
        *why = "malformed field";
        return false;
    }
    return true;
}

// Writes the text to a temporary file beside the target and renames it over the target. Up to the
// rename the old file stays whole, so a failed save leaves the previous users on disk, as the
// callers that undo their change expect.
bool WriteFileAtomically(const std::string& path, const std::string& text, std::string* error)
{
    std::string tmp = path + ".tmp";
    // A temporary file left by an interrupted run is removed first; otherwise O_EXCL would make
    // this and each later save fail.
    unlink(tmp.c_str());
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        *error = strerror(errno);
        return false;
    }
    // fchmod sets the mode exactly, whatever the umask took from the mode given to open. The fsync
    // comes before the rename so that after a crash the final name does not point to data that
    // never reached the disk.
    bool ok = fchmod(fd, 0600) == 0 && write(fd, text.data(), text.size()) == ssize_t(text.size()) &&
              fsync(fd) == 0;
    if (!ok)
        *error = strerror(errno);
    // close runs in either case so the descriptor is not leaked, but its error is reported only
    // when nothing failed earlier; the first error is the one the caller sees.
    if (close(fd) != 0 && ok) {
        *error = strerror(errno);
        ok = false;
    }
    if (ok && rename(tmp.c_str(), path.c_str()) != 0) {
        *error = strerror(errno);
        ok = false;
    }
    if (!ok) {
        unlink(tmp.c_str());
        return false;
    }
    size_t slash = path.rfind('/');
    // Syncing the directory makes the rename itself last through a crash. Its result is ignored
    // because the new file is already in place. The path keeps its slash: "/a/usm.users" gives
    // "/a/".
    int dfd = open(slash == std::string::npos ? "." : path.substr(0, slash + 1).c_str(),
                   O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        fsync(dfd);
        close(dfd);
    }
    return true;
}

// Shows the engine's user list to modules as Target objects and turns their changes into changes
// of that list. The list is the one source of truth: m_entries only mirrors it for callers, and
// Save writes the file from it. The public methods hold the dispatch lock, and some call each
// other while holding it, so the lock must allow the same thread to take it again.
class CoreUserStore final : public tessaro::UserStore {
public:
    CoreUserStore() : m_defaultAttr(snmp::USM_AUTH_NONE, snmp::USM_PRIV_NONE)
    {
        m_defaultAttr.SetEnabled(0);
        m_default.SetAttributes(&m_defaultAttr);
        m_default.SetVersion(3);
    }

    // An empty name means the default target, not a user of the engine. The pointer returned
    // belongs to the store and is refreshed on each lookup of the same user, so callers must not
    // free it, nor use it after the user is removed.
    snmp::Target* FindUser(const std::string& engineId, const std::string& userName) override
    {
        DispatchGuard g(DispatchMutex());
        if (userName.empty())
            return Default();
        usmUser* u = Lookup(engineId, userName);
        return u ? Wrap(u) : nullptr;
    }

    // Walks the default target first, then the engine's list in its own order. Null starts the
    // walk, and null is returned at its end or when prev no longer belongs to a listed user.
    snmp::Target* FindNextUser(const snmp::Target* prev) override
    {
        DispatchGuard g(DispatchMutex());
        if (!prev) {
            // Entries of vanished users are cleared only at the start of a walk, so targets handed
            // out during a walk are not freed by its later steps.
            Prune();
            return Default();
        }
        usmUser* next;
        if (prev == &m_default) {
            next = usm_get_userList();
        } else {
            usmUser* at = nullptr;
            // The target is matched by address and not read, so a pointer whose entry has gone
            // just finds nothing. Listed then makes sure the user is still in the engine's list
            // before its next pointer is followed.
            for (auto& [u, e] : m_entries)
                if (&e->target == prev)
                    at = u;
            if (!at || !Listed(at))
                return nullptr;
            next = at->next;
        }
        return next ? Wrap(next) : nullptr;
    }

    bool AddUser(snmp::USMAttributes* attributes, snmp::Target* target) override
    {
        // Ownership of both objects passes to this method at once, so they are freed on each path,
        // including refusals; the caller must not use them afterwards.
        std::unique_ptr<snmp::USMAttributes> a(attributes);
        std::unique_ptr<snmp::Target> t(target);
        if (!a || !t)
            return false;
        DispatchGuard g(DispatchMutex());
        UserState s;
        s.engineId = t->GetEngineId();
        s.name = a->GetUserName();
        s.auth = a->GetAuthProto();
        s.priv = a->GetPrivProto();
        s.authKey = s.auth == snmp::USM_AUTH_NONE ? std::string() : t->GetAuthKey();
        s.privKey = s.priv == snmp::USM_PRIV_NONE ? std::string() : t->GetPrivKey();
        s.enabled = a->GetEnabled() != 0;
        // Permanent is kept for users of init.cfg. Any storage type but volatile becomes
        // nonvolatile, so that Save writes the user as a "user" line.
        s.storage = a->GetStorageType() == ST_VOLATILE ? ST_VOLATILE : ST_NONVOLATILE;
        if (s.name.empty() || s.name.size() > 32 || s.name.find('\0') != std::string::npos ||
            s.engineId.size() < 5 || s.engineId.size() > 32 || !KeysFit(s.auth, s.priv, s.authKey, s.privKey) ||
            Lookup(s.engineId, s.name))
            return false;
        usmUser* u = MakeUser(s);
        if (!u)
            return false;
        // Save reads the engine's list, so the user has to be in it first and is taken out again
        // when the file cannot be written.
        if (!Save()) {
            Drop(u);
            return false;
        }
        return true;
    }

    bool EnableUser(const std::string& engineId, const std::string& userName) override
    {
        return Change(engineId, userName, [](UserState& s) {
            s.enabled = true;
            return true;
        });
    }

    bool DisableUser(const std::string& engineId, const std::string& userName) override
    {
        return Change(engineId, userName, [](UserState& s) {
            s.enabled = false;
            return true;
        });
    }

    bool RemoveUser(const std::string& engineId, const std::string& userName) override
    {
        DispatchGuard g(DispatchMutex());
        usmUser* u = Lookup(engineId, userName);
        if (!u)
            return false;
        UserState before;
        // The state is copied before Drop frees the user. If the save fails, MakeUser builds a new
        // engine user from it, so targets handed out earlier for this user are not valid again.
        Snapshot(u, &before);
        Drop(u);
        CancelAll(engineId, userName);
        if (!Save()) {
            MakeUser(before);
            return false;
        }
        return true;
    }

    // Queues a new key until ApplyDeferred runs; until then the user keeps the old one. The key is
    // tested here on a copy of the user's present state, so one that does not fit is refused to
    // the caller straight away.
    bool DeferKeyChange(const std::string& engineId, const std::string& userName, const std::string& newKey,
                        int which) override
    {
        DispatchGuard g(DispatchMutex());
        usmUser* u = Lookup(engineId, userName);
        if (!u || (which != KEY_AUTH && which != KEY_PRIV))
            return false;
        UserState s;
        Snapshot(u, &s);
        (which == KEY_AUTH ? s.authKey : s.privKey) = newKey;
        if (!KeysFit(s.auth, s.priv, s.authKey, s.privKey))
            return false;
        // A newer key replaces one still waiting for the same user and kind, so at most one
        // authentication and one privacy key wait per user.
        CancelKeyChange(engineId, userName, which);
        m_pending.push_back({engineId, userName, newKey, which});
        return true;
    }

    void CancelKeyChange(const std::string& engineId, const std::string& userName, int which) override
    {
        DispatchGuard g(DispatchMutex());
        for (auto it = m_pending.begin(); it != m_pending.end();) {
            if (it->engineId == engineId && it->name == userName && it->which == which) {
                explicit_bzero(it->key.data(), it->key.size());
                it = m_pending.erase(it);
            } else {
                ++it;
            }
        }
    }

    bool SetKey(const std::string& engineId, const std::string& userName, const std::string& key,
                int which) override
    {
        if (which != KEY_AUTH && which != KEY_PRIV)
            return false;
        return Change(engineId, userName, [&](UserState& s) {
            std::string& k = which == KEY_AUTH ? s.authKey : s.privKey;
            int proto = which == KEY_AUTH ? s.auth : s.priv;
            // with no protocol the key is only kept for a protocol put back
            k = key;
            // Without a protocol there is no length to check against, so only the limit of 64
            // octets holds. Otherwise the key must fit the protocol at once, or Change leaves the
            // user as it was.
            return proto == 1 ? key.size() <= 64 : KeysFit(s.auth, s.priv, s.authKey, s.privKey);
        });
    }

    bool SetProtocol(const std::string& engineId, const std::string& userName, int which, int protocol) override
    {
        if (which != KEY_AUTH && which != KEY_PRIV)
            return false;
        // The keys must fit the state after the change. Authentication cannot be turned off while
        // privacy is on, so privacy has to go first; and a protocol that needs another key length
        // is refused while the old key is there. A key for a protocol being turned on must be set
        // beforehand.
        return Change(engineId, userName, [&](UserState& s) {
            (which == KEY_AUTH ? s.auth : s.priv) = protocol;
            if (protocol == 1)
                (which == KEY_AUTH ? s.authKey : s.privKey).clear();
            return KeysFit(s.auth, s.priv, s.authKey, s.privKey);
        });
    }

    bool GetPublic(const std::string& engineId, const std::string& userName, std::string* value) override
    {
        DispatchGuard g(DispatchMutex());
        usmUser* u = Lookup(engineId, userName);
        if (!u || !value)
            return false;
        *value = Octets(u->userPublicString, u->userPublicStringLen);
        return true;
    }

    bool SetPublic(const std::string& engineId, const std::string& userName, const std::string& value) override
    {
        return Change(engineId, userName, [&](UserState& s) {
            s.pub = value;
            return value.size() <= 32;
        });
    }

    bool SetStorageType(const std::string& engineId, const std::string& userName, int storageType) override
    {
        return Change(engineId, userName, [&](UserState& s) {
            // A permanent or read-only user keeps its storage type; asking for the type it already
            // has succeeds, anything else is refused.
            if (s.storage == ST_PERMANENT || s.storage == ST_READONLY)
                return storageType == s.storage;
            s.storage = storageType;
            return storageType == ST_VOLATILE || storageType == ST_NONVOLATILE;
        });
    }

    void ApplyDeferred()
    {
        DispatchGuard g(DispatchMutex());
        std::vector<Pending> pending;
        // The queue is emptied before the keys are applied, so each one is tried once and a failed
        // one does not come back on the next call.
        pending.swap(m_pending);
        for (Pending& p : pending) {
            // SetKey checks the key again, since the user may have been removed or given another
            // protocol after the key was queued.
            if (!SetKey(p.engineId, p.name, p.key, p.which))
                KXLog(2, "[SNMPv3] The new %s key of user %s could not be taken or saved; the old key stays",
                      p.which == KEY_AUTH ? "authentication" : "privacy", p.name.c_str());
            explicit_bzero(p.key.data(), p.key.size());
        }
    }

    // Expects the users of init.cfg to be in the engine's list already. Their state is recorded in
    // m_cfg before any line of the file is applied, because LoadLine and Save compare against what
    // init.cfg made. Load does not rewrite the file: lines it skips disappear at the next Save.
    void Load()
    {
        DispatchGuard g(DispatchMutex());
        m_cfg.clear();
        for (usmUser* u = usm_get_userList(); u; u = u->next) {
            if (u->userStorageType != ST_PERMANENT || !u->name)
                continue;
            auto s = std::make_unique<UserState>();
            Snapshot(u, s.get());
            m_cfg[{s->engineId, s->name}] = std::move(s);
        }
        FILE* f = fopen(UsersPath().c_str(), "re");
        // A file that cannot be opened, as when nothing has been saved yet, leaves just the users
        // of init.cfg.
        if (!f)
            return;
        std::vector<char> buf(kMaxLine + 2);
        int lineNo = 0;
        while (fgets(buf.data(), int(buf.size()), f)) {
            ++lineNo;
            std::string line(buf.data());
            // No newline means either an overlong line or a last line that ends with the file; the
            // feof test tells them apart, so a last line without a newline is still read.
            bool whole = !line.empty() && line.back() == '\n';
            explicit_bzero(buf.data(), buf.size());
            if (!whole && !feof(f)) {
                // the rest of an overlong line is skipped with it
                int c;
                while ((c = fgetc(f)) != EOF && c != '\n') {
                }
                KXLog(2, "%s line %d: too long; skipped", kUsersFile, lineNo);
                continue;
            }
            while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
                line.pop_back();
            size_t start = line.find_first_not_of(" \t");
            if (start == std::string::npos || line[start] == '#')
                continue;
            LoadLine(line, lineNo);
            explicit_bzero(line.data(), line.size());
        }
        fclose(f);
    }

private:
    // The target is given the address of attr, so attr is declared first and is destroyed last.
    // Entries live behind unique_ptr and keep their address while the map changes, which
    // FindNextUser relies on.
    struct Entry {
        Entry() : attr(snmp::USM_AUTH_NONE, snmp::USM_PRIV_NONE) { target.SetAttributes(&attr); }
        snmp::USMAttributes attr;
        snmp::Target target;
    };
    struct Pending {
        std::string engineId;
        std::string name;
        std::string key;
        int which;
    };

    void LoadLine(const std::string& line, int lineNo)
    {
        std::string kind, base, why;
        UserState s;
        if (!ParseLine(line, &kind, &s, &base, &why)) {
            KXLog(2, "%s line %d: %s; skipped", kUsersFile, lineNo, why.c_str());
            return;
        }
        usmUser* u = Lookup(s.engineId, s.name);
        if (kind == "user") {
            // The user already in the engine wins, so init.cfg goes before the file, and the first
            // of two lines for the same user counts.
            if (u) {
                KXLog(2, "%s line %d: user %s exists already (init.cfg or an earlier line); skipped", kUsersFile,
                      lineNo, s.name.c_str());
                return;
            }
            s.storage = ST_NONVOLATILE;
            if (!MakeUser(s))
                KXLog(2, "%s line %d: user %s could not be made", kUsersFile, lineNo, s.name.c_str());
            return;
        }
        auto it = m_cfg.find({s.engineId, s.name});
        if (!u || it == m_cfg.end()) {
            KXLog(3, "%s line %d: user %s is no longer in init.cfg; dropped", kUsersFile, lineNo, s.name.c_str());
            return;
        }
        // base is the digest of the init.cfg user at the time the line was written. A new
        // passphrase there gives other keys and so another digest, and the line is left unused.
        if (Digest(*it->second) != base) {
            KXLog(3, "%s line %d: init.cfg now gives user %s other keys; the changes made over SNMP are dropped",
                  kUsersFile, lineNo, s.name.c_str());
            return;
        }
        // The line carries no storage type and UserState starts as nonvolatile. Left so, the next
        // Save would write this user as a "user" line, which Load would skip because init.cfg
        // makes the user first.
        s.storage = ST_PERMANENT;
        if (!Apply(u, s))
            Apply(u, *it->second);
    }

    snmp::Target* Default()
    {
        // Set on each call, so the default target carries the engine identifier in force now and
        // not the one at construction.
        m_default.SetEngineId(V3EngineId());
        return &m_default;
    }

    // Compares addresses without reading through u, so it can be asked about a user the engine has
    // already freed.
    static bool Listed(usmUser* u)
    {
        for (usmUser* p = usm_get_userList(); p; p = p->next)
            if (p == u)
                return true;
        return false;
    }

    void Prune()
    {
        for (auto it = m_entries.begin(); it != m_entries.end();)
            it = Listed(it->first) ? std::next(it) : m_entries.erase(it);
    }

    // Finds or makes the entry for a user and copies the engine's present values into it. The same
    // user gets the same Target each time, and one obtained earlier shows the new values too.
    snmp::Target* Wrap(usmUser* u)
    {
        std::unique_ptr<Entry>& e = m_entries[u];
        if (!e)
            e = std::make_unique<Entry>();
        e->attr.SetUserName(u->name ? u->name : "");
        e->attr.SetAuthType(ProtocolNumber(u->authProtocol, u->authProtocolLen, true));
        e->attr.SetPrivType(ProtocolNumber(u->privProtocol, u->privProtocolLen, false));
        e->attr.SetEnabled(u->userStatus == RS_ACTIVE ? 1 : 0);
        e->attr.SetStorageType(u->userStorageType);
        e->target.SetVersion(3);
        e->target.SetEngineId(Octets(u->engineID, u->engineIDLen));
        e->target.SetAuthKey(Octets(u->authKey, u->authKeyLen));
        e->target.SetPrivKey(Octets(u->privKey, u->privKeyLen));
        return &e->target;
    }

    void Drop(usmUser* u)
    {
        // The entry goes first, since it is keyed by the user's address; the user then has to
        // leave the engine's list before it is freed, or the list would point to released memory.
        m_entries.erase(u);
        usm_remove_user(u);
        usm_free_user(u);
    }

    void CancelAll(const std::string& engineId, const std::string& userName)
    {
        CancelKeyChange(engineId, userName, KEY_AUTH);
        CancelKeyChange(engineId, userName, KEY_PRIV);
    }

    // Changes one user; when the change is refused or cannot be saved, the
    // user is as before.
    template <class F>
    bool Change(const std::string& engineId, const std::string& userName, F change)
    {
        DispatchGuard g(DispatchMutex());
        usmUser* u = Lookup(engineId, userName);
        if (!u)
            return false;
        UserState before, after;
        Snapshot(u, &before);
        Snapshot(u, &after);
        // The callback edits only the copy, so it may write a value first and then refuse it; the
        // engine's user has not been touched at that point.
        if (!change(after))
            return false;
        // Save runs after Apply because it writes what the engine's list holds. If either fails,
        // the old state is applied again, so engine and file keep agreeing.
        if (!Apply(u, after) || !Save()) {
            Apply(u, before);
            return false;
        }
        return true;
    }

    // Rewrites the whole file from the engine's list. Nonvolatile users get a "user" line, and
    // permanent ones a "config" line only while they differ from init.cfg; a user changed back to
    // its init.cfg state thus loses its line.
    bool Save()
    {
        std::string text = "# SNMPv3 users made or changed over SNMP: localized keys only. Written by the agent.\n";
        for (usmUser* u = usm_get_userList(); u; u = u->next) {
            if (!u->name || !*u->name)
                continue;
            UserState s;
            Snapshot(u, &s);
            if (s.storage == ST_NONVOLATILE) {
                text += Line("user", s, "");
            } else if (s.storage == ST_PERMANENT) {
                auto it = m_cfg.find({s.engineId, s.name});
                if (it == m_cfg.end())
                    continue;
                // Enabled and the public string count here although Digest leaves them out: a user
                // that was only disabled over SNMP needs a line too, or it would be enabled again
                // after a restart.
                const UserState& c = *it->second;
                if (c.auth == s.auth && c.priv == s.priv && c.authKey == s.authKey && c.privKey == s.privKey &&
                    c.enabled == s.enabled && c.pub == s.pub)
                    continue;
                std::string digest = Digest(c);
                if (!digest.empty())
                    text += Line("config", s, digest);
            }
        }
        std::string error;
        bool ok = WriteFileAtomically(UsersPath(), text, &error);
        explicit_bzero(text.data(), text.size());
        if (!ok)
            KXLog(2, "[SNMPv3] The users cannot be saved in %s: %s; the change is not made", UsersPath().c_str(),
                  error.c_str());
        return ok;
    }

    snmp::USMAttributes m_defaultAttr;
    snmp::Target m_default;
    std::map<usmUser*, std::unique_ptr<Entry>> m_entries;
    // Keys accepted by DeferKeyChange and not yet applied. They are held in memory only, so a
    // restart loses them.
    std::vector<Pending> m_pending;
    // the users of init.cfg as init.cfg made them
    std::map<std::pair<std::string, std::string>, std::unique_ptr<UserState>> m_cfg;
};

CoreUserStore& Store()
{
    // Built on first use, so the store is ready whichever entry point below is called first, and
    // they all share the one object.
    static CoreUserStore store;
    return store;
}

}  // namespace

std::string UsersPath()
{
    const char* dir = KXGetConfigDir();
    // Without a configuration directory the path is relative to the working directory:
    // "./usm.users".
    return std::string(dir && *dir ? dir : ".") + "/" + kUsersFile;
}

void UsersLoad()
{
    Store().Load();
}

void UsersApplyDeferred()
{
    Store().ApplyDeferred();
}

}  // namespace corvel

extern "C" tessaro::UserStore* KXGetUserStore(void)
{
    return &corvel::Store();
}
