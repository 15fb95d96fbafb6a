// Configurators: modules describe their control tables and scalar groups by
// keyword columns; the core offers console commands for them, saves their
// rows as console lines and applies or withdraws configuration files by
// owner. Every value goes through the agent's request routing, so a
// configurator can do nothing a console "snmp set" could not.
//
// Saved form of a table row (replayed at start):
//   NAME reset
//   CHILD store index=K key=value ...        child rows, before their parent
//   NAME create index=N owner="..." status=inactive key=value ...
// and, after every module's state, one activation pass:
//   NAME N activate
// Creating every row before any row is activated lets rows name rows of
// other tables (an alarm naming an event) whatever order they are saved in.
#include <kx/configurator.h>

#include "console/console.h"
#include "agent/engine.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <set>

namespace corvel {
namespace {

enum class Kind { Integer, TimeTicks, String };
enum class Form { Table, Scalars, Child };

// RowStatus and EntryStatus values used here
constexpr int kActive = 1;             // RowStatus active, EntryStatus valid
constexpr int kNotInService = 2;       // RowStatus
constexpr int kCreateAndWait = 5;      // RowStatus
constexpr int kRowDestroy = 6;         // RowStatus
constexpr int kCreateRequest = 2;      // EntryStatus
constexpr int kEntryInvalid = 4;       // EntryStatus

constexpr size_t kMaxPendingChildren = 4096;

struct Column {
    int col = 0;
    std::string keyword;
    std::string descr;
    Kind kind = Kind::Integer;
    int format = 0;
    bool saved = true;
    std::vector<std::pair<int, std::string>> labels;   // written and read
    std::vector<std::pair<int, std::string>> second;   // read only
};

// A binding value that owns its buffers.
class Value {
public:
    Value() { KXAsnValueInit(&m_v); }
    Value(const Value& o)
    {
        KXAsnValueInit(&m_v);
        KXAsnValueCopy(&m_v, &o.m_v);
    }
    Value& operator=(const Value& o)
    {
        if (this != &o) {
            KXAsnValueFree(&m_v);
            KXAsnValueInit(&m_v);
            KXAsnValueCopy(&m_v, &o.m_v);
        }
        return *this;
    }
    ~Value() { KXAsnValueFree(&m_v); }
    KX_ASNVALUE_T& v() { return m_v; }
    const KX_ASNVALUE_T& v() const { return m_v; }

private:
    KX_ASNVALUE_T m_v;
};

struct KeyValue {
    std::string key;
    std::string text;
    bool hex = false;
};

using Index = std::vector<uint32_t>;

std::string IndexText(const Index& idx)
{
    std::string s;
    for (size_t i = 0; i < idx.size(); ++i) {
        if (i)
            s += '.';
        s += std::to_string(idx[i]);
    }
    return s;
}

bool ParseIndex(const std::string& text, Index* out)
{
    out->clear();
    if (text.empty() || text.size() > 1400)
        return false;
    if (!ParseDottedArcs(text, 0, [out](uint32_t arc) {
            out->push_back(arc);
            return true;
        }))
        return false;
    return out->size() <= 64;
}

bool ParseNumber(const std::string& text, bool isSigned, long long* out)
{
    if (text.empty() || text.size() > 20 || text.find('\0') != std::string::npos)
        return false;
    size_t i = (text[0] == '-' && isSigned) || text[0] == '+' ? 1 : 0;
    if (i >= text.size())
        return false;
    for (size_t k = i; k < text.size(); ++k)
        if (text[k] < '0' || text[k] > '9')
            return false;
    errno = 0;
    char* end = nullptr;
    long long v = strtoll(text.c_str(), &end, 10);
    if (errno || *end)
        return false;
    if (isSigned ? (v < INT32_MIN || v > INT32_MAX) : (v < 0 || v > UINT32_MAX))
        return false;
    *out = v;
    return true;
}

// key=value, key="quoted", key=x"AB CD"
bool ParseKeyValue(const Token& tok, KeyValue* kv)
{
    if (tok.parts.empty() || tok.parts[0].quoted)
        return false;
    const std::string& first = tok.parts[0].text;
    size_t eq = first.find('=');
    if (eq == std::string::npos || eq == 0)
        return false;
    kv->key = first.substr(0, eq);
    if (kv->key.find('\0') != std::string::npos)
        return false;
    std::string head = first.substr(eq + 1);
    kv->hex = false;
    if (head == "x" && tok.parts.size() == 2 && tok.parts[1].quoted) {
        kv->hex = true;
        kv->text = tok.parts[1].text;
        return true;
    }
    kv->text = head;
    for (size_t i = 1; i < tok.parts.size(); ++i)
        kv->text += tok.parts[i].text;
    return true;
}

bool IsUnsignedType(int t)
{
    return t == KX_ASN_COUNTER32 || t == KX_ASN_GAUGE32 || t == KX_ASN_TIMETICKS;
}

bool IsIndexWord(const Token& tok)
{
    if (!tok.IsWord())
        return false;
    std::string t = tok.Text();
    return !t.empty() && t[0] >= '0' && t[0] <= '9';
}

class Configurator;

struct PendingChild {
    Configurator* child = nullptr;
    bool hasIndex = false;
    Index index;   // the part after the parent's index
    std::vector<std::pair<int, Value>> values;
};

struct Registry {
    std::vector<Configurator*> all;   // creation order
    // rows created while an owner was pushed: owner -> (configurator, index)
    std::map<std::string, std::vector<std::pair<std::string, Index>>> applied;
    bool writerInstalled = false;
    FILE* saving = nullptr;
    std::string activations;
};

Registry& R()
{
    static Registry* r = new Registry();
    return *r;
}

void InstallWriterOnce()
{
    Registry& r = R();
    if (r.writerInstalled)
        return;
    r.writerInstalled = true;
    SaveStateAddWriter([](FILE* out) {
        DispatchGuard g(DispatchMutex());
        Registry& reg = R();
        std::string activations = reg.saving == out ? reg.activations : std::string();
        ConsoleWriteKeptState(out, &activations);
        if (!activations.empty())
            fprintf(out, "# activation of configurator rows\n%s", activations.c_str());
        reg.saving = nullptr;
        reg.activations.clear();
    });
}

class Configurator final : public tessaro::IConfigurator {
public:
    Configurator(Form form, const std::string& name, const std::string& descr, const KX_OBJID_T& entry)
        : m_form(form), m_name(name), m_descr(descr), m_entry(entry)
    {
        R().all.push_back(this);
        InstallWriterOnce();
    }

    ~Configurator() override
    {
        DispatchGuard g(DispatchMutex());
        if (m_committed)
            ConsoleRemoveCommand(m_name);
        auto& all = R().all;
        all.erase(std::remove(all.begin(), all.end(), this), all.end());
        for (auto& [child, col] : m_children)
            if (child->m_parent == this)
                child->m_parent = nullptr;
        if (m_parent) {
            auto& ch = m_parent->m_children;
            ch.erase(std::remove_if(ch.begin(), ch.end(), [this](auto& p) { return p.first == this; }), ch.end());
            auto& pc = m_parent->m_pendingChildren;
            pc.erase(std::remove_if(pc.begin(), pc.end(), [this](auto& p) { return p.child == this; }), pc.end());
        }
    }

    void SetStatus(int kind, int statusCol, int ownerCol)
    {
        m_statusKind = kind;
        m_statusCol = statusCol;
        m_ownerCol = ownerCol;
    }
    void SetParent(Configurator* parent) { m_parent = parent; }

    const std::string& Name() const { return m_name; }
    Form GetForm() const { return m_form; }
    bool Committed() const { return m_committed; }

    // ---- slots -------------------------------------------------------------------------------
    bool Commit() override
    {
        DispatchGuard g(DispatchMutex());
        if (m_committed)
            return true;
        std::string usage;
        switch (m_form) {
        case Form::Table:
            usage = m_name + " create|reset|list|<index> ... | key=value ...";
            break;
        case Form::Scalars:
            usage = m_name + " key=value ... | list";
            break;
        case Form::Child:
            usage = m_name + " store key=value ... | list";
            break;
        }
        if (!ConsoleAddCommand(m_name, m_descr, usage, [this](const CommandCall& c) { return Command(c); }, true)) {
            KXLog(2, "Configurator %s: the name is already a console command", m_name.c_str());
            return false;
        }
        m_committed = true;
        return true;
    }

    void Save(FILE* out) override
    {
        if (!out)
            return;
        DispatchGuard g(DispatchMutex());
        SetLocation("configurator save", m_name.c_str());
        switch (m_form) {
        case Form::Scalars:
            SaveScalars(out);
            break;
        case Form::Table:
            SaveTable(out);
            break;
        case Form::Child:
            // child rows are written with their parent's rows
            break;
        }
    }

    bool AddChild(IConfigurator* childIn, int countColumn) override
    {
        DispatchGuard g(DispatchMutex());
        auto* child = dynamic_cast<Configurator*>(childIn);
        if (!child || child == this || m_form != Form::Table || child->m_form != Form::Child || countColumn < 0)
            return false;
        for (auto& [c, col] : m_children)
            if (c == child)
                return false;
        child->m_parent = this;
        m_children.emplace_back(child, countColumn);
        return true;
    }

    bool AddInteger(int column, const char* keyword, const char* descr) override
    {
        return AddColumn(column, keyword, descr, Kind::Integer);
    }
    bool AddTimeTicks(int column, const char* keyword, const char* descr) override
    {
        return AddColumn(column, keyword, descr, Kind::TimeTicks);
    }
    bool AddString(int column, const char* keyword, const char* descr) override
    {
        return AddColumn(column, keyword, descr, Kind::String);
    }

    bool AddAlias(const char* keyword, const char* alias) override
    {
        DispatchGuard g(DispatchMutex());
        if (!keyword || !alias || !ValidKeyword(alias))
            return false;
        auto it = m_keywords.find(keyword);
        if (it == m_keywords.end() || m_keywords.count(alias))
            return false;
        m_keywords[alias] = it->second;
        return true;
    }

    bool SetFormat(int column, int format) override
    {
        DispatchGuard g(DispatchMutex());
        Column* c = FindColumn(column);
        if (!c || format < 0 || format > 2)
            return false;
        c->format = format;
        return true;
    }

    bool AddEnum(int column, int value, const char* label) override
    {
        DispatchGuard g(DispatchMutex());
        Column* c = FindColumn(column);
        if (!c || !label || !*label || strchr(label, ' ') || strchr(label, '"'))
            return false;
        for (auto& l : c->labels)
            if (l.second == label)
                return false;
        for (auto& l : c->second)
            if (l.second == label)
                return false;
        if (value < 0 && value != INT_MIN)
            c->second.emplace_back(-value, label);
        else
            c->labels.emplace_back(value, label);
        return true;
    }

    bool SetSaved(int column, int saved) override
    {
        DispatchGuard g(DispatchMutex());
        Column* c = FindColumn(column);
        if (!c)
            return false;
        c->saved = saved != 0;
        return true;
    }

    // ---- console ----------------------------------------------------------------------------------
    bool Command(const CommandCall& call)
    {
        size_t n = call.ArgCount();
        if (n == 0)
            return Help();
        const Token& a0 = call.Arg(0);
        std::string verb = a0.IsWord() ? a0.Text() : std::string();
        if (verb == "help" && n == 1)
            return Help();
        if (verb == "list" && n == 1)
            return List();
        if (verb == "reset" && n == 1) {
            ResetPending();
            return true;
        }
        if (verb == "create")
            return Create(call, 1);
        if (verb == "store")
            return Store(call, 1);
        if (IsIndexWord(a0) && m_form != Form::Scalars)
            return RowCommand(call);
        return SetPendingOrScalars(call, 0);
    }

    void ResetPending()
    {
        m_pending.clear();
        m_pendingChildren.clear();
    }

    // Destroys the rows of this table whose owner column holds owner;
    // returns how many went.
    int DestroyOwned(const std::string& owner)
    {
        if (m_form != Form::Table || m_ownerCol <= 0)
            return 0;
        int count = 0;
        for (const Index& idx : Rows()) {
            Value v;
            if (Get(m_ownerCol, idx, &v) && v.v().type == KX_ASN_OCTETSTRING &&
                Bytes(v.v()) == owner && Destroy(idx) == KX_ERR_NOERROR)
                ++count;
        }
        return count;
    }

    bool RowExists(const Index& idx)
    {
        Value v;
        return Get(m_form == Form::Child ? FirstColumn() : m_statusCol, idx, &v);
    }

    int Destroy(const Index& idx)
    {
        return SetOne(m_statusCol, idx, m_statusKind == ROW_STATUS ? kRowDestroy : kEntryInvalid);
    }

private:
    // ---- columns --------------------------------------------------------------------------------------
    static bool ValidKeyword(const char* k)
    {
        if (!k || !*k || strlen(k) > 64)
            return false;
        for (const char* p = k; *p; ++p) {
            char c = *p;
            bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                      c == '-' || c == '.';
            if (!ok)
                return false;
        }
        return true;
    }

    bool AddColumn(int column, const char* keyword, const char* descr, Kind kind)
    {
        DispatchGuard g(DispatchMutex());
        if (column <= 0 || !ValidKeyword(keyword) || m_keywords.count(keyword) || FindColumn(column))
            return false;
        // the words the commands give a meaning of their own
        static const std::set<std::string> reserved = {"index", "owner", "status"};
        if (reserved.count(keyword)) {
            KXLog(2, "Configurator %s: keyword \"%s\" is reserved", m_name.c_str(), keyword);
            return false;
        }
        Column c;
        c.col = column;
        c.keyword = keyword;
        c.descr = descr ? descr : "";
        c.kind = kind;
        m_columns.push_back(c);
        m_keywords[keyword] = column;
        return true;
    }

    Column* FindColumn(int column)
    {
        for (auto& c : m_columns)
            if (c.col == column)
                return &c;
        return nullptr;
    }

    int FirstColumn() const { return m_columns.empty() ? 1 : m_columns.front().col; }

    KX_OBJID_T Oid(int column, const Index& idx) const
    {
        KX_OBJID_T o = m_entry;
        uint32_t c = uint32_t(column);
        KXObjidAppend(&o, &c, 1);
        if (m_form == Form::Scalars) {
            uint32_t zero = 0;
            KXObjidAppend(&o, &zero, 1);
        } else if (!idx.empty()) {
            KXObjidAppend(&o, idx.data(), int(idx.size()));
        }
        return o;
    }

    // the type the registered object takes; the declared kind when unknown
    int TypeOf(const Column& c) const
    {
        KX_OBJID_T o = m_entry;
        uint32_t col = uint32_t(c.col);
        KXObjidAppend(&o, &col, 1);
        KX_MIBVAR_T* rec = KXMibGetReg(o.ids, int(o.len));
        if (rec && rec->type != 0)
            return rec->type;
        return c.kind == Kind::Integer ? KX_ASN_INTEGER : c.kind == Kind::TimeTicks ? KX_ASN_TIMETICKS
                                                                                    : KX_ASN_OCTETSTRING;
    }

    bool Writable(const Column& c) const
    {
        KX_OBJID_T o = m_entry;
        uint32_t col = uint32_t(c.col);
        KXObjidAppend(&o, &col, 1);
        KX_MIBVAR_T* rec = KXMibGetReg(o.ids, int(o.len));
        return rec && rec->set && (rec->access == KX_ACCESS_READ_WRITE || rec->access == KX_ACCESS_READ_CREATE);
    }

    static std::string Bytes(const KX_ASNVALUE_T& v)
    {
        if (!v.v.os.data)
            return std::string();
        return std::string(reinterpret_cast<const char*>(v.v.os.data), v.v.os.len);
    }

    bool Get(int column, const Index& idx, Value* out)
    {
        KX_VARBIND_T vb;
        KXVarBindInit(&vb);
        vb.oid = Oid(column, idx);
        RouteGet(&vb, ConsoleRequest());
        int t = vb.value.type;
        bool ok = t != KX_ASN_NOSUCHOBJECT && t != KX_ASN_NOSUCHINSTANCE && t != KX_ASN_ENDOFMIBVIEW;
        if (ok)
            KXAsnValueCopy(&out->v(), &vb.value);
        KXVarBindFree(&vb);
        return ok;
    }

    int SetValues(const std::vector<std::pair<int, Value>>& values, const Index& idx, int* errIndex)
    {
        std::vector<KX_VARBIND_T> vbs(values.size());
        for (size_t i = 0; i < values.size(); ++i) {
            KXVarBindInit(&vbs[i]);
            vbs[i].oid = Oid(values[i].first, idx);
            KXAsnValueCopy(&vbs[i].value, &values[i].second.v());
        }
        int status = RouteSet(vbs.data(), int(vbs.size()), ConsoleRequest(), errIndex);
        for (auto& vb : vbs)
            KXVarBindFree(&vb);
        return status;
    }

    int SetOne(int column, const Index& idx, int32_t value)
    {
        Value v;
        v.v().type = KX_ASN_INTEGER;
        v.v().v.i = value;
        int err = 0;
        return SetValues({{column, v}}, idx, &err);
    }

    int SetOwner(const Index& idx, const std::string& owner)
    {
        Value v;
        KX_VARBIND_T vb;
        KXVarBindInit(&vb);
        KXVarBindSetOctets(&vb, KX_ASN_OCTETSTRING, owner.data(), int(owner.size()));
        KXAsnValueCopy(&v.v(), &vb.value);
        KXVarBindFree(&vb);
        int err = 0;
        return SetValues({{m_ownerCol, v}}, idx, &err);
    }

    // ---- values -------------------------------------------------------------------------------------
    bool Convert(const Column& c, const KeyValue& kv, Value* out, std::string* error) const
    {
        int type = TypeOf(c);
        KX_VARBIND_T vb;
        KXVarBindInit(&vb);
        bool ok = ConvertTo(c, type, kv, &vb, error);
        if (ok)
            KXAsnValueCopy(&out->v(), &vb.value);
        KXVarBindFree(&vb);
        return ok;
    }

    static bool ConvertTo(const Column& c, int type, const KeyValue& kv, KX_VARBIND_T* vb, std::string* error)
    {
        const std::string& text = kv.text;
        if (kv.hex && type != KX_ASN_OCTETSTRING && type != KX_ASN_OPAQUE && type != KX_ASN_BITSTRING) {
            *error = "a hex value fits only octet-string columns";
            return false;
        }
        if (type == KX_ASN_OCTETSTRING || type == KX_ASN_OPAQUE || type == KX_ASN_BITSTRING) {
            std::string bytes;
            if (kv.hex) {
                if (!ConsoleParseHex(text, &bytes)) {
                    *error = "bad hex value";
                    return false;
                }
            } else if (c.format == FORMAT_ANGLE) {
                if (!ParseAngle(text, &bytes)) {
                    *error = "not an angle ([+-]DDDMMSS[.hh])";
                    return false;
                }
            } else if (c.format == FORMAT_ADDRESS_PORT) {
                if (!ParseAddressPort(text, &bytes)) {
                    *error = "not an address and port (a.b.c.d:port)";
                    return false;
                }
            } else {
                bytes = text;
            }
            if (bytes.size() > 65535) {
                *error = "value too long";
                return false;
            }
            KXVarBindSetOctets(vb, type, bytes.data(), int(bytes.size()));
            return true;
        }
        if (text.find('\0') != std::string::npos) {
            *error = "value holds a NUL byte";
            return false;
        }
        if (type == KX_ASN_OBJID) {
            KX_OBJID_T o;
            KXObjidInit(&o);
            if (!text.empty()) {
                Token t;
                t.parts.push_back(TokenPart{text, false});
                if (!ConsoleParseOid(t, &o)) {
                    *error = "not an object identifier";
                    return false;
                }
            }
            KXVarBindSetObjid(vb, &o);
            return true;
        }
        if (type == KX_ASN_IPADDRESS) {
            in_addr a;
            if (inet_pton(AF_INET, text.c_str(), &a) != 1) {
                *error = "not an IPv4 address";
                return false;
            }
            KXVarBindSetUInt(vb, KX_ASN_IPADDRESS, a.s_addr);
            return true;
        }
        if (type == KX_ASN_INTEGER) {
            for (auto& l : c.labels)
                if (l.second == text) {
                    KXVarBindSetInt(vb, KX_ASN_INTEGER, l.first);
                    return true;
                }
            for (auto& l : c.second)
                if (l.second == text) {
                    KXVarBindSetInt(vb, KX_ASN_INTEGER, l.first);
                    return true;
                }
            long long n = 0;
            if (!ParseNumber(text, true, &n)) {
                *error = c.labels.empty() ? "not a number" : "not a number or a label of this keyword";
                return false;
            }
            KXVarBindSetInt(vb, KX_ASN_INTEGER, int32_t(n));
            return true;
        }
        if (IsUnsignedType(type)) {
            long long n = 0;
            if (!ParseNumber(text, false, &n)) {
                *error = "not an unsigned number";
                return false;
            }
            KXVarBindSetUInt(vb, type, uint32_t(n));
            return true;
        }
        *error = "the column's type has no console form";
        return false;
    }

    static bool ParseAngle(const std::string& t, std::string* bytes)
    {
        if ((t.size() != 8 && t.size() != 11) || (t[0] != '+' && t[0] != '-'))
            return false;
        for (size_t i = 1; i < 8; ++i)
            if (t[i] < '0' || t[i] > '9')
                return false;
        int deg = (t[1] - '0') * 100 + (t[2] - '0') * 10 + (t[3] - '0');
        int min = (t[4] - '0') * 10 + (t[5] - '0');
        int sec = (t[6] - '0') * 10 + (t[7] - '0');
        if (deg > 255)
            return false;
        *bytes = std::string(1, t[0]);
        *bytes += char(deg);
        *bytes += char(min);
        *bytes += char(sec);
        if (t.size() == 11) {
            if (t[8] != '.' || t[9] < '0' || t[9] > '9' || t[10] < '0' || t[10] > '9')
                return false;
            *bytes += char((t[9] - '0') * 10 + (t[10] - '0'));
        } else {
            *bytes += char(0);
        }
        return true;
    }

    static bool ParseAddressPort(const std::string& t, std::string* bytes)
    {
        size_t colon = t.rfind(':');
        if (colon == std::string::npos)
            return false;
        in_addr a;
        if (inet_pton(AF_INET, t.substr(0, colon).c_str(), &a) != 1)
            return false;
        long long port = 0;
        if (!ParseNumber(t.substr(colon + 1), false, &port) || port > 65535)
            return false;
        bytes->assign(reinterpret_cast<const char*>(&a.s_addr), 4);
        *bytes += char(port >> 8);
        *bytes += char(port & 0xff);
        return true;
    }

    // The text after "key=" in a saved line; empty when the value has no
    // console form.
    static std::string SavedText(const Column& c, const KX_ASNVALUE_T& v)
    {
        char buf[64];
        switch (v.type) {
        case KX_ASN_INTEGER:
            for (auto& l : c.labels)
                if (l.first == v.v.i)
                    return l.second;
            return std::to_string(v.v.i);
        case KX_ASN_COUNTER32:
        case KX_ASN_GAUGE32:
        case KX_ASN_TIMETICKS:
            return std::to_string(v.v.u);
        case KX_ASN_IPADDRESS: {
            const unsigned char* b = reinterpret_cast<const unsigned char*>(&v.v.ip);
            snprintf(buf, sizeof buf, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
            return buf;
        }
        case KX_ASN_OBJID:
            return v.v.oid.len == 0 ? std::string("\"\"") : ConsoleOidText(v.v.oid);
        case KX_ASN_OCTETSTRING:
        case KX_ASN_OPAQUE:
        case KX_ASN_BITSTRING: {
            std::string bytes = Bytes(v);
            const unsigned char* b = reinterpret_cast<const unsigned char*>(bytes.data());
            if (c.format == FORMAT_ANGLE && bytes.size() == 5 && (b[0] == '+' || b[0] == '-') &&
                b[2] <= 99 && b[3] <= 99 && b[4] <= 99) {
                snprintf(buf, sizeof buf, "%c%03u%02u%02u.%02u", b[0], b[1], b[2], b[3], b[4]);
                return buf;
            }
            if (c.format == FORMAT_ADDRESS_PORT && bytes.size() == 6) {
                snprintf(buf, sizeof buf, "%u.%u.%u.%u:%u", b[0], b[1], b[2], b[3], unsigned(b[4]) << 8 | b[5]);
                return buf;
            }
            if (c.format == 0 && ConsoleIsCleanText(bytes))
                return ConsoleQuote(bytes);
            return "x\"" + ConsoleHex(bytes) + "\"";
        }
        default:
            return std::string();
        }
    }

    // "key=value ..." of the saved columns of one row
    std::string SavedColumns(const Index& idx)
    {
        std::string s;
        for (const Column& c : m_columns) {
            if (!c.saved || !Writable(c))
                continue;
            Value v;
            if (!Get(c.col, idx, &v))
                continue;
            std::string text = SavedText(c, v.v());
            if (text.empty())
                continue;
            s += ' ' + c.keyword + '=' + text;
        }
        return s;
    }

    // ---- rows -----------------------------------------------------------------------------------------
    // Indexes of the rows, walking the status column (children: the first
    // column, under prefix when given).
    std::vector<Index> Rows(const Index& prefix = Index())
    {
        std::vector<Index> rows;
        int column = m_form == Form::Child ? FirstColumn() : m_statusCol;
        KX_OBJID_T base = Oid(column, prefix);
        KX_VARBIND_T vb;
        KXVarBindInit(&vb);
        vb.oid = base;
        for (int guard = 0; guard < 1000000; ++guard) {
            if (!RouteGetNext(&vb, ConsoleRequest()) || !KXObjidIsPrefix(&base, &vb.oid) ||
                vb.oid.len == base.len)
                break;
            Index idx(prefix);
            for (uint32_t i = base.len; i < vb.oid.len; ++i)
                idx.push_back(vb.oid.ids[i]);
            rows.push_back(idx);
        }
        KXVarBindFree(&vb);
        return rows;
    }

    Index NextFreeIndex()
    {
        std::set<uint32_t> used;
        for (const Index& idx : Rows())
            if (!idx.empty())
                used.insert(idx[0]);
        uint32_t max = used.empty() ? 0 : *used.rbegin();
        if (max < uint32_t(INT32_MAX))
            return Index{max + 1};
        uint32_t n = 1;
        while (used.count(n))
            ++n;
        return Index{n};
    }

    int StatusOf(const Index& idx)
    {
        Value v;
        if (!Get(m_statusCol, idx, &v) || v.v().type != KX_ASN_INTEGER)
            return 0;
        return v.v().v.i;
    }

    std::string StatusText(int s) const
    {
        static const char* const rowStatus[] = {"", "active", "notInService", "notReady", "createAndGo",
                                                "createAndWait", "destroy"};
        static const char* const entryStatus[] = {"", "valid", "createRequest", "underCreation", "invalid"};
        if (m_statusKind == ROW_STATUS && s >= 1 && s <= 6)
            return rowStatus[s];
        if (m_statusKind == ENTRY_STATUS && s >= 1 && s <= 4)
            return entryStatus[s];
        return std::to_string(s);
    }

    // key=value tokens into column values; false with the message printed
    bool ParseValues(const CommandCall& call, size_t from, std::vector<std::pair<int, Value>>* values,
                     std::map<std::string, KeyValue>* pseudo, const std::set<std::string>& pseudoKeys)
    {
        for (size_t i = from; i < call.ArgCount(); ++i) {
            KeyValue kv;
            if (!ParseKeyValue(call.Arg(i), &kv)) {
                ConsolePrint("Error: argument %zu of %s is not key=value\n", i + 1, m_name.c_str());
                return false;
            }
            if (pseudoKeys.count(kv.key)) {
                (*pseudo)[kv.key] = kv;
                continue;
            }
            auto it = m_keywords.find(kv.key);
            if (it == m_keywords.end()) {
                ConsolePrint("Error: %s has no keyword \"%s\" (try \"%s help\")\n", m_name.c_str(),
                             kv.key.size() > 64 ? "..." : kv.key.c_str(), m_name.c_str());
                return false;
            }
            Column* c = FindColumn(it->second);
            Value v;
            std::string error;
            if (!Convert(*c, kv, &v, &error)) {
                ConsolePrint("Error: %s %s: %s\n", m_name.c_str(), c->keyword.c_str(), error.c_str());
                return false;
            }
            Merge(values, {c->col, v});
        }
        return true;
    }

    bool OwnerText(const KeyValue& kv, std::string* owner)
    {
        if (!kv.hex) {
            *owner = kv.text;
            return true;
        }
        if (ConsoleParseHex(kv.text, owner))
            return true;
        ConsolePrint("Error: %s owner: bad hex value\n", m_name.c_str());
        return false;
    }

    // a later value of the same column replaces the earlier one
    static void Merge(std::vector<std::pair<int, Value>>* values, const std::pair<int, Value>& item)
    {
        for (auto& p : *values) {
            if (p.first == item.first) {
                p.second = item.second;
                return;
            }
        }
        values->push_back(item);
    }

    std::string KeywordOf(int column)
    {
        Column* c = FindColumn(column);
        return c ? c->keyword : std::to_string(column);
    }

    bool SetPendingOrScalars(const CommandCall& call, size_t from)
    {
        if (m_form == Form::Child) {
            ConsolePrint("Error: rows of %s are entered with \"%s store key=value ...\"\n", m_name.c_str(),
                         m_name.c_str());
            return false;
        }
        std::vector<std::pair<int, Value>> values;
        std::map<std::string, KeyValue> pseudo;
        if (!ParseValues(call, from, &values, &pseudo, {}))
            return false;
        if (m_form == Form::Table) {
            if (m_pending.size() + values.size() > 1024) {
                ConsolePrint("Error: too many values entered for %s\n", m_name.c_str());
                return false;
            }
            for (auto& item : values)
                Merge(&m_pending, item);
            return true;
        }
        // scalars: each keyword is its own request, so one refused value
        // leaves the others set
        bool ok = true;
        for (auto& [col, v] : values) {
            int err = 0;
            int status = SetValues({{col, v}}, Index(), &err);
            if (status != KX_ERR_NOERROR) {
                ConsolePrint("Error: %s %s: %s (%d)\n", m_name.c_str(), KeywordOf(col).c_str(),
                             ConsoleErrorName(status), status);
                ok = false;
            }
        }
        return ok;
    }

    bool Store(const CommandCall& call, size_t from)
    {
        bool attached = false;
        if (m_form == Form::Child && m_parent)
            for (auto& [child, col] : m_parent->m_children)
                attached = attached || child == this;
        if (!attached) {
            ConsolePrint("Error: %s is not a child table of a configurator\n", m_name.c_str());
            return false;
        }
        PendingChild pc;
        pc.child = this;
        std::map<std::string, KeyValue> pseudo;
        if (!ParseValues(call, from, &pc.values, &pseudo, {"index"}))
            return false;
        if (pseudo.count("index")) {
            if (!ParseIndex(pseudo["index"].text, &pc.index)) {
                ConsolePrint("Error: %s store: index is numbers separated by dots\n", m_name.c_str());
                return false;
            }
            pc.hasIndex = true;
        }
        if (m_parent->m_pendingChildren.size() >= kMaxPendingChildren) {
            ConsolePrint("Error: too many child rows entered\n");
            return false;
        }
        m_parent->m_pendingChildren.push_back(std::move(pc));
        return true;
    }

    bool Create(const CommandCall& call, size_t from)
    {
        if (m_form != Form::Table) {
            ConsolePrint("Error: %s has no rows to create\n", m_name.c_str());
            return false;
        }
        std::vector<std::pair<int, Value>> values = m_pending;
        std::vector<PendingChild> children = m_pendingChildren;
        // What was entered is used once, whether the row comes or not.
        ResetPending();
        std::map<std::string, KeyValue> pseudo;
        std::vector<std::pair<int, Value>> lineValues;
        if (!ParseValues(call, from, &lineValues, &pseudo, {"index", "owner", "status"}))
            return false;
        for (auto& item : lineValues)
            Merge(&values, item);
        bool activate = true;
        if (pseudo.count("status")) {
            const std::string& s = pseudo["status"].text;
            if (s == "inactive")
                activate = false;
            else if (s != "active") {
                ConsolePrint("Error: status is active or inactive\n");
                return false;
            }
        }
        Index idx;
        if (pseudo.count("index")) {
            if (!ParseIndex(pseudo["index"].text, &idx)) {
                ConsolePrint("Error: index is numbers separated by dots\n");
                return false;
            }
            if (RowExists(idx)) {
                ConsolePrint("Error: %s row %s exists\n", m_name.c_str(), IndexText(idx).c_str());
                return false;
            }
        } else {
            idx = NextFreeIndex();
        }
        // an owner given on the line is kept as it is, even empty
        std::string owner;
        if (pseudo.count("owner")) {
            if (!OwnerText(pseudo["owner"], &owner))
                return false;
        } else {
            owner = KXConsoleGetOwner();
            if (owner.empty())
                owner = "console";
        }

        std::string failure;
        int status = SetOne(m_statusCol, idx, m_statusKind == ROW_STATUS ? kCreateAndWait : kCreateRequest);
        if (status != KX_ERR_NOERROR) {
            ConsolePrint("Error: %s row %s could not be created: %s (%d)\n", m_name.c_str(), IndexText(idx).c_str(),
                         ConsoleErrorName(status), status);
            return false;
        }
        if (m_ownerCol > 0 && (status = SetOwner(idx, owner)) != KX_ERR_NOERROR)
            failure = "owner: " + std::string(ConsoleErrorName(status));
        int errIndex = 0;
        if (failure.empty() && !values.empty() &&
            (status = SetValues(values, idx, &errIndex)) != KX_ERR_NOERROR) {
            std::string kw = errIndex >= 1 && size_t(errIndex) <= values.size() ? KeywordOf(values[errIndex - 1].first)
                                                                                  : std::string("?");
            failure = kw + ": " + ConsoleErrorName(status);
        }
        if (failure.empty())
            failure = CreateChildren(idx, children);
        if (failure.empty() && activate && (status = SetOne(m_statusCol, idx, kActive)) != KX_ERR_NOERROR)
            failure = std::string("activation: ") + ConsoleErrorName(status);
        if (!failure.empty()) {
            Destroy(idx);
            ConsolePrint("Error: %s row %s not created (%s)\n", m_name.c_str(), IndexText(idx).c_str(),
                         failure.c_str());
            return false;
        }
        std::string current = KXConsoleGetOwner();
        if (!current.empty())
            R().applied[current].emplace_back(m_name, idx);
        ConsoleSetVar("?", IndexText(idx));
        ConsolePrint("%s row %s created\n", m_name.c_str(), IndexText(idx).c_str());
        return true;
    }

    std::string CreateChildren(const Index& idx, const std::vector<PendingChild>& children)
    {
        for (auto& [child, countCol] : m_children) {
            std::vector<const PendingChild*> rows;
            for (const PendingChild& pc : children)
                if (pc.child == child)
                    rows.push_back(&pc);
            if (rows.empty())
                continue;
            if (countCol > 0) {
                int status = SetOne(countCol, idx, int32_t(rows.size()));
                if (status != KX_ERR_NOERROR)
                    return child->m_name + " count: " + ConsoleErrorName(status);
            }
            uint32_t k = 0;
            for (const PendingChild* pc : rows) {
                Index sub = pc->hasIndex ? pc->index : Index{++k};
                if (pc->hasIndex && sub.size() == 1)
                    k = sub[0];
                Index full = idx;
                full.insert(full.end(), sub.begin(), sub.end());
                if (pc->values.empty())
                    continue;
                int errIndex = 0;
                int status = child->SetValues(pc->values, full, &errIndex);
                if (status != KX_ERR_NOERROR) {
                    std::string kw = errIndex >= 1 && size_t(errIndex) <= pc->values.size()
                                         ? child->KeywordOf(pc->values[errIndex - 1].first)
                                         : std::string("?");
                    return child->m_name + " " + IndexText(sub) + " " + kw + ": " + ConsoleErrorName(status);
                }
            }
        }
        return std::string();
    }

    bool RowCommand(const CommandCall& call)
    {
        Index idx;
        if (!ParseIndex(call.Arg(0).Text(), &idx)) {
            ConsolePrint("Error: %s: the index is numbers separated by dots\n", m_name.c_str());
            return false;
        }
        if (!RowExists(idx)) {
            ConsolePrint("Error: %s has no row %s\n", m_name.c_str(), IndexText(idx).c_str());
            return false;
        }
        std::string verb = call.ArgCount() >= 2 && call.Arg(1).IsWord() ? call.Arg(1).Text() : "";
        if (call.ArgCount() == 1 || (verb == "show" && call.ArgCount() == 2)) {
            ShowRow(idx);
            return true;
        }
        if (m_form == Form::Table && call.ArgCount() == 2 &&
            (verb == "activate" || verb == "deactivate" || verb == "delete" || verb == "destroy")) {
            int status;
            if (verb == "activate") {
                status = SetOne(m_statusCol, idx, kActive);
            } else if (verb == "deactivate") {
                if (m_statusKind != ROW_STATUS) {
                    ConsolePrint("Error: rows of %s cannot be deactivated, only deleted\n", m_name.c_str());
                    return false;
                }
                status = SetOne(m_statusCol, idx, kNotInService);
            } else {
                status = Destroy(idx);
            }
            if (status != KX_ERR_NOERROR) {
                ConsolePrint("Error: %s row %s %s: %s (%d)\n", m_name.c_str(), IndexText(idx).c_str(), verb.c_str(),
                             ConsoleErrorName(status), status);
                return false;
            }
            return true;
        }
        std::vector<std::pair<int, Value>> values;
        std::map<std::string, KeyValue> pseudo;
        if (!ParseValues(call, 1, &values, &pseudo, {"owner"}))
            return false;
        if (pseudo.count("owner") && m_ownerCol > 0) {
            Value v;
            KX_VARBIND_T vb;
            std::string o;
            if (!OwnerText(pseudo["owner"], &o))
                return false;
            KXVarBindInit(&vb);
            KXVarBindSetOctets(&vb, KX_ASN_OCTETSTRING, o.data(), int(o.size()));
            KXAsnValueCopy(&v.v(), &vb.value);
            KXVarBindFree(&vb);
            values.emplace_back(m_ownerCol, v);
        }
        if (values.empty())
            return true;
        int errIndex = 0;
        int status = SetValues(values, idx, &errIndex);
        // An active row may refuse changes; take it out of service for them.
        if (status != KX_ERR_NOERROR && m_form == Form::Table && m_statusKind == ROW_STATUS &&
            StatusOf(idx) == kActive && SetOne(m_statusCol, idx, kNotInService) == KX_ERR_NOERROR) {
            status = SetValues(values, idx, &errIndex);
            int again = SetOne(m_statusCol, idx, kActive);
            if (status == KX_ERR_NOERROR && again != KX_ERR_NOERROR) {
                ConsolePrint("Error: %s row %s changed but not active again: %s (%d)\n", m_name.c_str(),
                             IndexText(idx).c_str(), ConsoleErrorName(again), again);
                return false;
            }
        }
        if (status != KX_ERR_NOERROR) {
            std::string kw = errIndex >= 1 && size_t(errIndex) <= values.size() ? KeywordOf(values[errIndex - 1].first)
                                                                                  : std::string("?");
            ConsolePrint("Error: %s row %s %s: %s (%d)\n", m_name.c_str(), IndexText(idx).c_str(), kw.c_str(),
                         ConsoleErrorName(status), status);
            return false;
        }
        return true;
    }

    void ShowRow(const Index& idx)
    {
        std::string line = m_name + " " + IndexText(idx);
        if (m_form == Form::Table) {
            line += " status=" + StatusText(StatusOf(idx));
            Value owner;
            if (m_ownerCol > 0 && Get(m_ownerCol, idx, &owner) && owner.v().type == KX_ASN_OCTETSTRING)
                line += " owner=" + ConsoleQuote(Bytes(owner.v()));
        }
        for (const Column& c : m_columns) {
            Value v;
            if (!Get(c.col, idx, &v))
                continue;
            std::string text = SavedText(c, v.v());
            if (!text.empty())
                line += ' ' + c.keyword + '=' + text;
        }
        ConsolePrint("%s\n", line.c_str());
    }

    bool List()
    {
        if (m_form == Form::Scalars) {
            std::string line = m_name;
            for (const Column& c : m_columns) {
                Value v;
                if (Get(c.col, Index(), &v)) {
                    std::string text = SavedText(c, v.v());
                    if (!text.empty())
                        line += ' ' + c.keyword + '=' + text;
                }
            }
            ConsolePrint("%s\n", line.c_str());
            return true;
        }
        for (const Index& idx : Rows())
            ShowRow(idx);
        return true;
    }

    bool Help()
    {
        ConsolePrint("%s: %s\n", m_name.c_str(), m_descr.c_str());
        for (const Column& c : m_columns) {
            std::string aliases;
            for (auto& [kw, col] : m_keywords)
                if (col == c.col && kw != c.keyword)
                    aliases += (aliases.empty() ? " (also " : ", ") + kw;
            if (!aliases.empty())
                aliases += ")";
            ConsolePrint("  %-20s %s%s\n", c.keyword.c_str(), c.descr.c_str(), aliases.c_str());
            if (!c.labels.empty()) {
                std::string labels;
                for (auto& [v, l] : c.labels)
                    labels += (labels.empty() ? "" : ", ") + l + "(" + std::to_string(v) + ")";
                ConsolePrint("  %-20s values: %s\n", "", labels.c_str());
            }
        }
        for (auto& [child, col] : m_children)
            ConsolePrint("  child rows: %s store key=value ...\n", child->m_name.c_str());
        return true;
    }

    // ---- saving ------------------------------------------------------------------------------------------
    bool AppliedRow(const Index& idx) const
    {
        for (auto& [owner, rows] : R().applied)
            for (auto& [name, i] : rows)
                if (name == m_name && i == idx)
                    return true;
        return false;
    }

    void SaveScalars(FILE* out)
    {
        fprintf(out, "# configurator %s\n", m_name.c_str());
        for (const Column& c : m_columns) {
            if (!c.saved || !Writable(c))
                continue;
            Value v;
            if (!Get(c.col, Index(), &v))
                continue;
            std::string text = SavedText(c, v.v());
            if (!text.empty())
                fprintf(out, "%s %s=%s\n", m_name.c_str(), c.keyword.c_str(), text.c_str());
        }
    }

    void SaveTable(FILE* out)
    {
        Registry& r = R();
        bool defer = r.saving == out;
        fprintf(out, "# configurator %s\n", m_name.c_str());
        for (const Index& idx : Rows()) {
            // a row an applied file made comes back when its file is applied again
            if (AppliedRow(idx))
                continue;
            int status = StatusOf(idx);
            bool active = status == kActive;
            fprintf(out, "%s reset\n", m_name.c_str());
            for (auto& [child, countCol] : m_children) {
                std::vector<Index> rows = child->Rows(idx);
                for (const Index& full : rows) {
                    Index sub(full.begin() + long(idx.size()), full.end());
                    fprintf(out, "%s store index=%s%s\n", child->m_name.c_str(), IndexText(sub).c_str(),
                            child->SavedColumns(full).c_str());
                }
            }
            std::string line = m_name + " create index=" + IndexText(idx);
            Value owner;
            if (m_ownerCol > 0 && Get(m_ownerCol, idx, &owner) && owner.v().type == KX_ASN_OCTETSTRING) {
                std::string o = Bytes(owner.v());
                line += " owner=" + (ConsoleIsCleanText(o) ? ConsoleQuote(o) : "x\"" + ConsoleHex(o) + "\"");
            }
            if (defer || !active)
                line += " status=inactive";
            line += SavedColumns(idx);
            fprintf(out, "%s\n", line.c_str());
            if (defer && active)
                r.activations += m_name + " " + IndexText(idx) + " activate\n";
        }
    }

    Form m_form;
    std::string m_name;
    std::string m_descr;
    KX_OBJID_T m_entry;
    int m_statusKind = ROW_STATUS;
    int m_statusCol = 0;
    int m_ownerCol = 0;
    Configurator* m_parent = nullptr;
    std::vector<std::pair<Configurator*, int>> m_children;
    std::vector<Column> m_columns;
    std::map<std::string, int> m_keywords;   // keywords and aliases to columns
    bool m_committed = false;
    std::vector<std::pair<int, Value>> m_pending;
    std::vector<PendingChild> m_pendingChildren;
};

bool ValidName(const char* name)
{
    if (!name || !*name || strlen(name) > 64)
        return false;
    for (const char* p = name; *p; ++p) {
        char c = *p;
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-'))
            return false;
    }
    return !(name[0] >= '0' && name[0] <= '9');
}

bool EntryOid(const char* text, KX_OBJID_T* oid)
{
    if (!text)
        return false;
    Token t;
    t.parts.push_back(TokenPart{text, false});
    return ConsoleParseOid(t, oid) && oid->len + 2 < KX_MAX_OID_LEN;
}

Configurator* FindByName(const std::string& name)
{
    for (Configurator* c : R().all)
        if (c->Name() == name)
            return c;
    return nullptr;
}

}  // namespace

void ConfiguratorSaveBegin(FILE* out)
{
    DispatchGuard g(DispatchMutex());
    R().saving = out;
    R().activations.clear();
}

void ConfiguratorInstallSaveWriter()
{
    DispatchGuard g(DispatchMutex());
    InstallWriterOnce();
}

bool ConfiguratorExists(const std::string& name)
{
    DispatchGuard g(DispatchMutex());
    Configurator* c = name.empty() ? nullptr : FindByName(name);
    return c && c->Committed();
}

void ConfiguratorResetAll()
{
    DispatchGuard g(DispatchMutex());
    for (Configurator* c : R().all)
        c->ResetPending();
}

}  // namespace corvel

using namespace corvel;

namespace tessaro {

IConfigurator* IConfigurator::Create(const char* name, const char* descr, const char* entryOid, int statusKind,
                                     int statusColumn, int ownerColumn)
{
    KX_OBJID_T entry;
    if (!ValidName(name) || !EntryOid(entryOid, &entry) || (statusKind != ENTRY_STATUS && statusKind != ROW_STATUS) ||
        statusColumn <= 0 || ownerColumn < 0 || ownerColumn == statusColumn) {
        KXLog(2, "Configurator %s: refused (name, entry object or columns)", name ? name : "(null)");
        return nullptr;
    }
    DispatchGuard g(DispatchMutex());
    auto* c = new (std::nothrow) Configurator(Form::Table, name, descr ? descr : "", entry);
    if (c)
        c->SetStatus(statusKind, statusColumn, ownerColumn);
    return c;
}

IConfigurator* IConfigurator::Create(const char* name, const char* descr, const char* groupOid)
{
    KX_OBJID_T group;
    if (!ValidName(name) || !EntryOid(groupOid, &group)) {
        KXLog(2, "Configurator %s: refused (name or group object)", name ? name : "(null)");
        return nullptr;
    }
    DispatchGuard g(DispatchMutex());
    return new (std::nothrow) Configurator(Form::Scalars, name, descr ? descr : "", group);
}

IConfigurator* IConfigurator::Create(const char* name, const char* descr, const char* entryOid,
                                     IConfigurator* parent)
{
    KX_OBJID_T entry;
    auto* p = dynamic_cast<Configurator*>(parent);
    if (!ValidName(name) || !EntryOid(entryOid, &entry) || !p || p->GetForm() != Form::Table) {
        KXLog(2, "Configurator %s: refused (name, entry object or parent)", name ? name : "(null)");
        return nullptr;
    }
    DispatchGuard g(DispatchMutex());
    auto* c = new (std::nothrow) Configurator(Form::Child, name, descr ? descr : "", entry);
    if (c)
        c->SetParent(p);
    return c;
}

void IConfigurator::ApplyConfig(const char* file)
{
    if (!file || !*file)
        return;
    DispatchGuard g(DispatchMutex());
    FILE* in = KXOpenConfigFile(file, "r");
    if (!in) {
        KXLog(3, "Configuration file %s cannot be applied: it cannot be opened", file);
        return;
    }
    std::string owner = KXConsoleGetOwner();
    KXLog(3, "Applying configuration file %s%s%s", file, owner.empty() ? "" : " for ", owner.c_str());
    RunOptions opts;
    opts.substitute = true;
    int failed = ConsoleRunScript(in, file, opts);
    KXCloseConfigFile(in);
    if (failed > 0)
        KXLog(3, "Configuration file %s: %d line(s) failed", file, failed);
}

void IConfigurator::ClearConfig(const char* ownerIn)
{
    if (!ownerIn || !*ownerIn)
        return;
    DispatchGuard g(DispatchMutex());
    std::string owner = ownerIn;
    int count = 0;
    auto tracked = R().applied[owner];
    R().applied.erase(owner);
    for (auto& [name, idx] : tracked) {
        Configurator* c = FindByName(name);
        if (c && c->Committed() && c->RowExists(idx) && c->Destroy(idx) == KX_ERR_NOERROR)
            ++count;
    }
    std::vector<Configurator*> all = R().all;
    for (Configurator* c : all)
        if (c->Committed())
            count += c->DestroyOwned(owner);
    KXLog(3, "Withdrew %d configuration row(s) of %s", count, owner.c_str());
}

}  // namespace tessaro
