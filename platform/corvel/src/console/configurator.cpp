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

#include "console/configurator.h"

namespace corvel {
namespace cfg {

// The registry is allocated once and never deleted, so a configurator destroyed during static
// teardown can still take itself off the list, whatever order static objects go in.
Registry& R()
{
    static Registry* r = new Registry();
    return *r;
}

// Both the constructor and ConfiguratorInstallSaveWriter call this; the flag keeps it to one
// writer, since a second would write the kept state twice in each save.
void InstallWriterOnce()
{
    Registry& r = R();
    if (r.writerInstalled)
        return;
    r.writerInstalled = true;
    SaveStateAddWriter([](FILE* out) {
        DispatchGuard g(DispatchMutex());
        Registry& reg = R();
        // Activation lines gathered for another stream are not written into this one.
        // ConsoleWriteKeptState gets the string by pointer before the emptiness test, so lines it
        // appends are printed as well.
        std::string activations = reg.saving == out ? reg.activations : std::string();
        ConsoleWriteKeptState(out, &activations);
        if (!activations.empty())
            fprintf(out, "# activation of configurator rows\n%s", activations.c_str());
        // Both are cleared after the write, so a later save that does not go through
        // ConfiguratorSaveBegin cannot repeat these activations.
        reg.saving = nullptr;
        reg.activations.clear();
    });
}

// Construction puts the object on the registry's list but gives it no console command; that waits
// for Commit, when the columns have been described. The constructor takes no lock itself: the
// Create functions hold the dispatch mutex around it.
Configurator::Configurator(Form form, const std::string& name, const std::string& descr, const KX_OBJID_T& entry)
    : m_form(form), m_name(name), m_descr(descr), m_entry(entry)
{
    R().all.push_back(this);
    InstallWriterOnce();
}

// Unlinks the object from everything that holds a raw pointer to it: the console command, whose
// handler captured this, the registry list, its children and its parent. It deletes no other
// configurator.
Configurator::~Configurator()
{
    DispatchGuard g(DispatchMutex());
    if (m_committed)
        ConsoleRemoveCommand(m_name);
    auto& all = R().all;
    all.erase(std::remove(all.begin(), all.end(), this), all.end());
    // A child that has since been added to another table points to that one, so only links that
    // still lead here are cleared.
    for (auto& [child, col] : m_children)
        if (child->m_parent == this)
            child->m_parent = nullptr;
    if (m_parent) {
        auto& ch = m_parent->m_children;
        ch.erase(std::remove_if(ch.begin(), ch.end(), [this](auto& p) { return p.first == this; }), ch.end());
        // The parent's pending list holds child pointers too, and would be left dangling if only
        // m_children were pruned.
        auto& pc = m_parent->m_pendingChildren;
        pc.erase(std::remove_if(pc.begin(), pc.end(), [this](auto& p) { return p.child == this; }), pc.end());
    }
}

void Configurator::SetStatus(int kind, int statusCol, int ownerCol)
{
    m_statusKind = kind;
    m_statusCol = statusCol;
    m_ownerCol = ownerCol;
}

// Makes the configurator usable from the console. A second call returns true without registering
// again. After a name clash m_committed stays false, so the destructor will not remove a command
// that belongs to someone else.
bool Configurator::Commit()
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

// Writes the saved form according to the object's form, under the dispatch lock. Calling it for a
// child writes nothing, and a null stream is ignored.
void Configurator::Save(FILE* out)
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

// Links a child table to this one, with the column of this link's row count. The forms are checked
// on both sides, so nesting stops at two levels: a child cannot have children. The pair holds a
// plain pointer and takes no ownership. Self, foreign implementations, negative columns and
// duplicates return false.
bool Configurator::AddChild(IConfigurator* childIn, int countColumn)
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

bool Configurator::AddInteger(int column, const char* keyword, const char* descr)
{
    return AddColumn(column, keyword, descr, Kind::Integer);
}

bool Configurator::AddTimeTicks(int column, const char* keyword, const char* descr)
{
    return AddColumn(column, keyword, descr, Kind::TimeTicks);
}

bool Configurator::AddString(int column, const char* keyword, const char* descr)
{
    return AddColumn(column, keyword, descr, Kind::String);
}

// The alias maps straight to the column number rather than to the other keyword, so an alias of an
// alias also works. Aliases and keywords share one map, and a word already in it is refused.
bool Configurator::AddAlias(const char* keyword, const char* alias)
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

bool Configurator::SetFormat(int column, int format)
{
    DispatchGuard g(DispatchMutex());
    Column* c = FindColumn(column);
    if (!c || format < 0 || format > 2)
        return false;
    c->format = format;
    return true;
}

// Adds a label for a value of an already declared column. Labels must be unique across both lists,
// but one value may have several. Spaces and quotes are refused because a label has to stand as a
// single key=value word on a console line.
bool Configurator::AddEnum(int column, int value, const char* label)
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
    // Negative values go to the second list without their sign: -3 with label "x" is stored there
    // as (3, "x"), while 3 would go to labels. INT_MIN cannot be negated without overflow and
    // stays in labels as it is.
    if (value < 0 && value != INT_MIN)
        c->second.emplace_back(-value, label);
    else
        c->labels.emplace_back(value, label);
    return true;
}

bool Configurator::SetSaved(int column, int saved)
{
    DispatchGuard g(DispatchMutex());
    Column* c = FindColumn(column);
    if (!c)
        return false;
    c->saved = saved != 0;
    return true;
}

// Letters, digits, '_', '-' and '.' are accepted, up to 64 characters. Leaving out '=', spaces and
// quotes keeps key=value words easy to split.
bool Configurator::ValidKeyword(const char* k)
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

// Common path of the three typed Add methods. Column number and keyword must both be new, so
// either one identifies a single column. The kind given here is what TypeOf falls back on when the
// registered object has no type.
bool Configurator::AddColumn(int column, const char* keyword, const char* descr, Kind kind)
{
    DispatchGuard g(DispatchMutex());
    if (column <= 0 || !ValidKeyword(keyword) || m_keywords.count(keyword) || FindColumn(column))
        return false;
    // the words the commands give a meaning of their own
    static const std::set<std::string> reserved = {"index", "owner", "status", "authority"};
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

// Returns the stored element, not a copy, so the setters change the column in place; null means
// the column was never declared.
Column* Configurator::FindColumn(int column)
{
    for (auto& c : m_columns)
        if (c.col == column)
            return &c;
    return nullptr;
}

// Builds the full object name from the entry, the column and the instance. With column 3, a scalar
// gives entry.3.0 and ignores idx, a row with index {5} gives entry.3.5, and a table with an empty
// index gives just entry.3.
KX_OBJID_T Configurator::Oid(int column, const Index& idx) const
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
int Configurator::TypeOf(const Column& c) const
{
    // The lookup uses the column object without an index, as the registration describes the whole
    // column and not one row.
    KX_OBJID_T o = m_entry;
    uint32_t col = uint32_t(c.col);
    KXObjidAppend(&o, &col, 1);
    KX_MIBVAR_T* rec = KXMibGetReg(o.ids, int(o.len));
    if (rec && rec->type != 0)
        return rec->type;
    return c.kind == Kind::Integer ? KX_ASN_INTEGER : c.kind == Kind::TimeTicks ? KX_ASN_TIMETICKS
                                                                                : KX_ASN_OCTETSTRING;
}

// The marker sits in minValue and counts only for octet string and opaque types; in a numeric
// object the same number could be a real lower bound. An unregistered column is not a password.
bool Configurator::IsPassword(const Column& c) const
{
    KX_OBJID_T o = m_entry;
    uint32_t col = uint32_t(c.col);
    KXObjidAppend(&o, &col, 1);
    KX_MIBVAR_T* rec = KXMibGetReg(o.ids, int(o.len));
    return rec && rec->minValue == KX_PASSWORD_MARKER &&
           (rec->type == KX_ASN_OCTETSTRING || rec->type == KX_ASN_OPAQUE);
}

// Needs both a set handler and an access that permits writing. A column whose object is not
// registered yet counts as not writable, so the answer can change as modules register.
bool Configurator::Writable(const Column& c) const
{
    KX_OBJID_T o = m_entry;
    uint32_t col = uint32_t(c.col);
    KXObjidAppend(&o, &col, 1);
    KX_MIBVAR_T* rec = KXMibGetReg(o.ids, int(o.len));
    return rec && rec->set && (rec->access == KX_ACCESS_READ_WRITE || rec->access == KX_ACCESS_READ_CREATE);
}

// Takes the length from the value rather than looking for a terminator, so zero bytes are kept. It
// reads the octet string member, so the value must be of such a type; a null data pointer gives an
// empty string.
std::string Configurator::Bytes(const KX_ASNVALUE_T& v)
{
    if (!v.v.os.data)
        return std::string();
    return std::string(reinterpret_cast<const char*>(v.v.os.data), v.v.os.len);
}

// Reads one instance through the normal routing as a console request, with saveRead telling the
// handler side that the read is for saving. On failure it returns false and leaves *out untouched.
bool Configurator::Get(int column, const Index& idx, Value* out, bool saveRead)
{
    KX_VARBIND_T vb;
    KXVarBindInit(&vb);
    vb.oid = Oid(column, idx);
    RequestInfo ri = ConsoleRequest();
    ri.saveRead = saveRead;
    RouteGet(&vb, ri);
    int t = vb.value.type;
    // A missing object or row is reported as an exception type in the value, so the type is what
    // decides success here.
    bool ok = t != KX_ASN_NOSUCHOBJECT && t != KX_ASN_NOSUCHINSTANCE && t != KX_ASN_ENDOFMIBVIEW;
    // The copy has to be made before KXVarBindFree releases the storage of the varbind.
    if (ok)
        KXAsnValueCopy(&out->v(), &vb.value);
    KXVarBindFree(&vb);
    return ok;
}

// Sends the given columns of one row as a single set request, so they are presented together
// rather than one after another. The return value is RouteSet's error status, KX_ERR_NOERROR on
// success, and errIndex is handed to RouteSet to report the varbind at fault. The varbinds are
// freed whatever the outcome.
int Configurator::SetValues(const std::vector<std::pair<int, Value>>& values, const Index& idx, int* errIndex)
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

int Configurator::SetOne(int column, const Index& idx, int32_t value)
{
    Value v;
    v.v().type = KX_ASN_INTEGER;
    v.v().v.i = value;
    int err = 0;
    return SetValues({{column, v}}, idx, &err);
}

// The octets are built in a temporary varbind and copied into the Value before it is freed. Call
// this only when m_ownerCol is nonzero: Create accepts 0, and the set would then address column 0.
int Configurator::SetOwner(const Index& idx, const std::string& owner)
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

// Stricter than ValidKeyword, as the name becomes a console command: no dots and no leading digit.
// "alarm-2" passes; "2alarm" and "alarm.2" do not.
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
    // The parse must come first, as oid->len has no meaning until it succeeds. The length test
    // leaves room for the column and one further number, such as the .0 of a scalar.
    return ConsoleParseOid(t, oid) && oid->len + 2 < KX_MAX_OID_LEN;
}

// Returns the first match in registration order, committed or not, so callers that need a working
// command also check Committed().
Configurator* FindByName(const std::string& name)
{
    for (Configurator* c : R().all)
        if (c->Name() == name)
            return c;
    return nullptr;
}

}  // namespace cfg

using namespace cfg;

// Call this before the configurators' Save calls for the same stream. It drops activations left
// from an earlier save and marks whose stream the next ones belong to.
void ConfiguratorSaveBegin(FILE* out)
{
    DispatchGuard g(DispatchMutex());
    R().saving = out;
    R().activations.clear();
}

// Lets the writer be installed without any configurator being created, so the console's kept state
// is still saved then.
void ConfiguratorInstallSaveWriter()
{
    DispatchGuard g(DispatchMutex());
    InstallWriterOnce();
}

// A configurator that exists but has not been committed counts as absent, because its command
// cannot be used yet.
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
using namespace corvel::cfg;

namespace tessaro {

// Creates a table configurator; columns and Commit must follow before the console knows it. The
// status column is required, while the owner column may be 0 but not the same as the status
// column. Arguments are checked before anything is allocated, and null is returned for a refusal
// or a failed allocation.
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

// Creates a scalar group. It has no rows, so no status or owner column is set.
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

// Creates a child of an existing table configurator. The cast yields null for a null parent and
// for another implementation of the interface, and both are refused. The count column is not given
// here but through AddChild.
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
    ApplyConfigAs(file, nullptr);
}

// Runs a configuration file as a console script, holding the dispatch lock until the last line is
// done. Files the agent keeps for itself are refused before they are opened. Problems are only
// logged, as the caller gets no result.
void IConfigurator::ApplyConfigAs(const char* file, const char* authorityText)
{
    if (!file || !*file)
        return;
    DispatchGuard g(DispatchMutex());
    if (KXIsAgentFile(file)) {
        KXLog(2, "Configuration file %s is not applied: it is one of the agent's own files", file);
        return;
    }
    FILE* in = KXOpenConfigFile(file, "r");
    if (!in) {
        KXLog(3, "Configuration file %s cannot be applied: it cannot be opened", file);
        return;
    }
    Authority given;
    if (authorityText && *authorityText && !AuthorityParse(authorityText, &given))
        KXLog(2, "Configuration file %s: unreadable rights \"%s\"; it is applied with none", file, authorityText);
    AuthorityScope scope(given, true);
    // Read after the scope is opened, so the log line and the run options reflect the authority
    // actually in force for the script.
    const Authority bound = CurrentAuthority();
    std::string owner = KXConsoleGetOwner();
    KXLog(3, "Applying configuration file %s%s%s%s%s", file, owner.empty() ? "" : " for ", owner.c_str(),
          bound.empty() ? "" : " with the rights of ", bound.empty() ? "" : AuthorityDescribe(bound).c_str());
    RunOptions opts;
    opts.substitute = true;
    opts.routedOnly = !bound.empty();
    // The result is a count of failed lines. Nothing here undoes the lines that succeeded;
    // ClearConfig withdraws rows by owner.
    int failed = ConsoleRunScript(in, file, opts);
    KXCloseConfigFile(in);
    if (failed > 0)
        KXLog(3, "Configuration file %s: %d line(s) failed", file, failed);
}

// Keeps the authority text for one row, under the configurator's name and a copy of the index. The
// text is not parsed here, and the name need not belong to an existing configurator. Null or empty
// text removes the entry.
void IConfigurator::SetRowAuthority(const char* name, const uint32_t* index, int len, const char* authority)
{
    if (!name || !index || len <= 0)
        return;
    DispatchGuard g(DispatchMutex());
    Index idx(index, index + len);
    auto& rows = R().rowAuthority[name];
    if (!authority || !*authority)
        rows.erase(idx);
    else
        rows[idx] = authority;
}

// Withdraws an owner's rows in two passes: first those recorded as applied for the owner, then
// those that DestroyOwned finds in each committed configurator. If three are recorded, one of them
// already gone, and the second pass destroys two more, the log says 4.
void IConfigurator::ClearConfig(const char* ownerIn)
{
    if (!ownerIn || !*ownerIn)
        return;
    DispatchGuard g(DispatchMutex());
    std::string owner = ownerIn;
    int count = 0;
    // The list is copied and its entry erased before any row is destroyed, so the loop does not
    // depend on the registry's own container staying unchanged.
    auto tracked = R().applied[owner];
    R().applied.erase(owner);
    for (auto& [name, idx] : tracked) {
        // Rows are recorded by configurator name, not pointer, so one deleted since then is simply
        // not found.
        Configurator* c = FindByName(name);
        // The order matters: existence is tested before Destroy, so a row already removed by other
        // means is neither destroyed nor counted.
        if (c && c->Committed() && c->RowExists(idx) && c->Destroy(idx) == KX_ERR_NOERROR)
            ++count;
    }
    // The loop walks a copy so that a change to the registry's list during a withdrawal does not
    // invalidate the iteration.
    std::vector<Configurator*> all = R().all;
    for (Configurator* c : all)
        if (c->Committed())
            count += c->DestroyOwned(owner);
    KXLog(3, "Withdrew %d configuration row(s) of %s", count, owner.c_str());
}

}  // namespace tessaro
