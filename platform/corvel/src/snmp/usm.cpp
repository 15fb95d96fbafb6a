// The SNMPv3 engine of the agent: its identifier and boots (kept in
// "engine.state" beside init.cfg), libnetsnmp's USM set up as the
// authoritative engine, and the users and access grants of init.cfg (the
// user store, user_store.cpp, adds what was made over SNMP).
//
// Secrets: passphrases come only from init.cfg keys that the store treats
// as secret; they go to libnetsnmp to be localized and are never logged,
// shown or saved. Only the engine identifier and boots are written here.
// The access grants of init.cfg are readOnly: SNMP can neither change nor
// remove them, and they go when their lines go.
#include "agent/config_store.h"
#include "snmp/request.h"
#include "snmp/user_store.h"

#include <wexel/vacm.h>

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <sstream>

namespace corvel {

namespace {

constexpr uint32_t kMaxBoots = 2147483647;
const char kStateFile[] = "engine.state";
// The write view of read-only grants: it exists and holds nothing, so a
// SET is refused per binding with noAccess.
const char kNoneView[] = "cfg-none";

struct Engine {
    bool enabled = false;
    bool started = false;
    std::string id;        // octets
    uint32_t boots = 0;
    netsnmp_session session;
} g_engine;

}  // namespace

std::string V3Hex(const std::string& octets)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (unsigned char c : octets) {
        s += digits[c >> 4];
        s += digits[c & 15];
    }
    return s;
}

// Hex digits, optionally after "0x" and with ':' or blanks between octets.
bool V3FromHex(const std::string& text, std::string* out)
{
    std::string t = text;
    if (t.size() >= 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X'))
        t = t.substr(2);
    std::string digits;
    for (char c : t) {
        if (c == ':' || c == ' ' || c == '\t')
            continue;
        if (!isxdigit(static_cast<unsigned char>(c)))
            return false;
        digits += c;
    }
    if (digits.empty() || digits.size() % 2)
        return false;
    out->clear();
    for (size_t i = 0; i < digits.size(); i += 2)
        out->push_back(char(std::stoi(digits.substr(i, 2), nullptr, 16)));
    return true;
}

const std::string& V3EngineId()
{
    return g_engine.id;
}

namespace {

std::string StatePath()
{
    const char* dir = KXGetConfigDir();
    return std::string(dir && *dir ? dir : ".") + "/" + kStateFile;
}

// RFC 3411 form: enterprise 1977 with the high bit, format 5 (octets), and
// eight random octets.
bool GenerateId(std::string* id)
{
    unsigned char rnd[8];
    if (getrandom(rnd, sizeof rnd, 0) != ssize_t(sizeof rnd))
        return false;
    *id = std::string("\x80\x00\x07\xb9\x05", 5) + std::string(reinterpret_cast<char*>(rnd), sizeof rnd);
    return true;
}


// Temporary file, fsync, rename, fsync of the directory: a crash leaves the
// old state or the new one, never a torn file.
bool WriteState(const std::string& id, uint32_t boots, std::string* error)
{
    std::string path = StatePath();
    std::string tmp = path + ".tmp";
    unlink(tmp.c_str());
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        *error = strerror(errno);
        return false;
    }
    std::string text = "# SNMPv3 engine of the agent; written at every start\nEngineID=" + V3Hex(id) +
                       "\nEngineBoots=" + std::to_string(boots) + "\n";
    bool ok = fchmod(fd, 0600) == 0 && write(fd, text.data(), text.size()) == ssize_t(text.size()) &&
              fsync(fd) == 0;
    if (!ok)
        *error = strerror(errno);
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
    int dfd = open(slash == std::string::npos ? "." : path.substr(0, slash).c_str(),
                   O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        fsync(dfd);
        close(dfd);
    }
    return true;
}

std::vector<std::string> Words(const std::string& line)
{
    std::vector<std::string> w;
    std::istringstream in(line);
    std::string t;
    while (in >> t)
        w.push_back(t);
    return w;
}

// One "V3UserSecret" line: "[-e ENGINEID] NAME AUTH AUTHPASS [PRIV [PRIVPASS]]".
// The name of a user the line failed to make goes to *failed.
void CreateUser(const std::string& line, std::set<std::string>* failed)
{
    std::vector<std::string> w = Words(line);
    std::string engine = g_engine.id;
    size_t at = 0;
    if (w.size() >= 2 && w[0] == "-e") {
        if (!V3FromHex(w[1], &engine) || engine.size() < 5 || engine.size() > 32) {
            KXLog(2, "V3UserSecret: the engine identifier is not 5 to 32 octets in hex; user ignored");
            if (w.size() > 2)
                failed->insert(w[2]);
            return;
        }
        at = 2;
    }
    if (w.size() < at + 1) {
        KXLog(2, "V3UserSecret: no user name; line ignored");
        return;
    }
    const std::string& name = w[at];
    const u_char* eid = reinterpret_cast<const u_char*>(engine.data());
    if (name.size() > 32) {
        KXLog(2, "V3UserSecret: user names have at most 32 octets; user ignored");
        failed->insert(name);
        return;
    }
    if (usm_get_user(eid, engine.size(), name.c_str())) {
        KXLog(2, "V3UserSecret: user %s is defined twice; the first definition holds", name.c_str());
        return;
    }
    std::vector<char> buf(line.begin(), line.end());
    buf.push_back('\0');
    usm_parse_create_usmUser("createUser", buf.data());
    explicit_bzero(buf.data(), buf.size());
    usmUser* user = usm_get_user(eid, engine.size(), name.c_str());
    if (!user) {
        KXLog(2, "V3UserSecret: user %s not created (known protocols are MD5, SHA, SHA-224, SHA-256, "
                 "SHA-384, SHA-512, DES, AES, AES-192, AES-256; passphrases need 8 characters or more)",
              name.c_str());
        failed->insert(name);
        return;
    }
    user->userStorageType = ST_PERMANENT;
    KXLog(3, "SNMPv3 user %s created", name.c_str());
}

struct GrantViews {
    int index = 0;
    std::vector<snmp::ObjectId> read;
    std::vector<snmp::ObjectId> write;
};

// "V3ReadUser" and "V3WriteUser" lines: "NAME [noauth|auth|priv] [SUBTREE]".
// Only a user that exists at start (made by a V3UserSecret line or kept in
// the users file) gets a grant: another user of that name, made later over
// SNMP by whoever may make users, would inherit it.
void CollectGrant(const std::string& line, bool write, const std::set<std::string>& failed,
                  std::map<std::pair<std::string, int>, GrantViews>* grants)
{
    const char* key = write ? "V3WriteUser" : "V3ReadUser";
    std::vector<std::string> w = Words(line);
    if (w.empty() || w.size() > 3 || w[0].size() > 32) {
        KXLog(2, "%s: \"%s\" is not \"user [noauth|auth|priv] [subtree]\"; ignored", key, line.c_str());
        return;
    }
    if (failed.count(w[0])) {
        KXLog(2, "%s: \"%s\" ignored: user %s was not created", key, line.c_str(), w[0].c_str());
        return;
    }
    const std::string& engine = g_engine.id;
    if (!usm_get_user(reinterpret_cast<const u_char*>(engine.data()), engine.size(), w[0].c_str())) {
        KXLog(2, "%s: \"%s\" ignored: no V3UserSecret line or saved user defines %s", key, line.c_str(),
              w[0].c_str());
        return;
    }
    int level = vacm::VACM_AUTHNOPRIV;
    snmp::ObjectId subtree{1};
    for (size_t i = 1; i < w.size(); ++i) {
        if (w[i] == "noauth")
            level = vacm::VACM_NOAUTH;
        else if (w[i] == "auth")
            level = vacm::VACM_AUTHNOPRIV;
        else if (w[i] == "priv")
            level = vacm::VACM_AUTHPRIV;
        else if (!subtree.Parse(w[i])) {
            KXLog(2, "%s: \"%s\" is not a level or an object identifier; line ignored", key, w[i].c_str());
            return;
        }
    }
    GrantViews& g = (*grants)[{w[0], level}];
    if (g.index == 0)
        g.index = int(grants->size());
    g.read.push_back(subtree);
    if (write)
        g.write.push_back(subtree);
}

void ApplyGrants(const std::set<std::string>& failed)
{
    std::map<std::pair<std::string, int>, GrantViews> grants;
    for (const std::string& l : ConfigGetAll("V3ReadUser"))
        CollectGrant(l, false, failed, &grants);
    for (const std::string& l : ConfigGetAll("V3WriteUser"))
        CollectGrant(l, true, failed, &grants);
    auto* groups = vacm::VACMGetSecurityGroup();
    auto* access = vacm::VACMGetAccessGroup();
    auto* views = vacm::VACMGetMibViewGroup();
    for (auto& [key, g] : grants) {
        const std::string& user = key.first;
        // each user is a group of its own
        groups->AddTuple(user, user, 3, vacm::VACM_STORAGE_READONLY);
        std::string readView = "cfg" + std::to_string(g.index) + "r";
        std::string writeView = g.write.empty() ? kNoneView : "cfg" + std::to_string(g.index) + "w";
        for (const snmp::ObjectId& s : g.read)
            views->AddView(readView, s, snmp::ObjectId(), vacm::VACM_VIEW_INCLUDED, vacm::VACM_STORAGE_READONLY);
        for (const snmp::ObjectId& s : g.write)
            views->AddView(writeView, s, snmp::ObjectId(), vacm::VACM_VIEW_INCLUDED, vacm::VACM_STORAGE_READONLY);
        if (g.write.empty())
            views->AddView(kNoneView, snmp::ObjectId(), snmp::ObjectId(), vacm::VACM_VIEW_EXCLUDED,
                           vacm::VACM_STORAGE_READONLY);
        access->AddEntry(user, "", 3, key.second, vacm::VACM_CONTEXT_EXACT, readView, writeView, "",
                         vacm::VACM_STORAGE_READONLY);
    }
}

}  // namespace

void V3ReadState(std::string* id, uint32_t* boots)
{
    FILE* f = fopen(StatePath().c_str(), "re");
    if (!f)
        return;
    char line[256];
    while (fgets(line, sizeof line, f)) {
        std::string l(line);
        while (!l.empty() && (l.back() == '\n' || l.back() == '\r'))
            l.pop_back();
        if (l.rfind("EngineID=", 0) == 0) {
            std::string octets;
            if (V3FromHex(l.substr(9), &octets) && octets.size() >= 5 && octets.size() <= 32)
                *id = octets;
        } else if (l.rfind("EngineBoots=", 0) == 0) {
            char* end = nullptr;
            unsigned long v = strtoul(l.c_str() + 12, &end, 10);
            if (end && *end == '\0' && v <= kMaxBoots)
                *boots = uint32_t(v);
        }
    }
    fclose(f);
}

bool V3Enabled()
{
    return g_engine.enabled;
}

netsnmp_session* V3Session()
{
    return &g_engine.session;
}

bool V3Start()
{
    DispatchGuard g(DispatchMutex());
    if (g_engine.started)
        return g_engine.enabled;
    g_engine.started = true;
    NetSnmpInit();

    std::string stored;
    uint32_t boots = 0;
    V3ReadState(&stored, &boots);
    std::string id = stored;
    std::string configured = ConfigGetString("EngineID", "");
    if (!configured.empty()) {
        std::string octets;
        if (V3FromHex(configured, &octets) && octets.size() >= 5 && octets.size() <= 32)
            id = octets;
        else
            KXLog(2, "EngineID \"%s\" is not 5 to 32 octets in hex; ignored", configured.c_str());
    }
    if (id.empty() && !GenerateId(&id)) {
        KXLog(2, "SNMPv3 is off: no random octets for an engine identifier");
        return false;
    }
    // Boots count per engine identifier: a new identifier starts again at 1.
    if (id != stored)
        boots = 0;
    if (boots < kMaxBoots)
        ++boots;
    std::string error;
    if (!WriteState(id, boots, &error)) {
        KXLog(2, "SNMPv3 is off: the engine boots cannot be saved in %s: %s", StatePath().c_str(),
              error.c_str());
        return false;
    }
    g_engine.id = id;
    g_engine.boots = boots;

    const u_char* eid = reinterpret_cast<const u_char*>(id.data());
    if (set_exact_engineID(eid, id.size()) != SNMPERR_SUCCESS) {
        KXLog(2, "SNMPv3 is off: the engine identifier was refused");
        return false;
    }
    // The library counts one more than the saved value it is given.
    std::string previous = std::to_string(boots - 1);
    engineBoots_conf("engineBoots", previous.data());
    // USM reports and answers with the agent's up time, which is what
    // snmpEngineTime shows; the library's own clock, against which it
    // checks the time window, started within the same second.
    set_enginetime(eid, u_int(id.size()), u_int(boots), u_int(KXGetSysUpTime() / 100), TRUE);

    snmp_sess_init(&g_engine.session);
    g_engine.session.version = SNMP_VERSION_3;
    g_engine.session.isAuthoritative = SNMP_SESS_AUTHORITATIVE;
    g_engine.session.rcvMsgMaxSize = SnmpGetMaxMessageSize();
    g_engine.session.sndMsgMaxSize = SnmpGetMaxMessageSize();

    std::set<std::string> failed;
    for (const std::string& line : ConfigGetAll("V3UserSecret"))
        CreateUser(line, &failed);
    // a later line may have made the user after all
    for (auto it = failed.begin(); it != failed.end();)
        it = usm_get_user(eid, id.size(), it->c_str()) ? failed.erase(it) : std::next(it);
    UsersLoad();
    ApplyGrants(failed);
    g_engine.enabled = true;
    KXLog(3, "SNMPv3 engine %s, boots %u", V3Hex(id).c_str(), boots);
    return true;
}

}  // namespace corvel

extern "C" uint32_t KXGetEngineId(const unsigned char** out)
{
    corvel::DispatchGuard g(corvel::DispatchMutex());
    if (out)
        *out = reinterpret_cast<const unsigned char*>(corvel::g_engine.id.data());
    return uint32_t(corvel::g_engine.id.size());
}

extern "C" uint32_t KXGetEngineBoots(void)
{
    return corvel::g_engine.boots;
}

extern "C" uint32_t KXGetMaxMessageSize(void)
{
    return uint32_t(corvel::SnmpGetMaxMessageSize());
}
