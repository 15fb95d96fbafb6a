/*
 * Serves three SNMP tables: configuration rows, the variables belonging to them, and a read-only
 * view of init.cfg. A configuration row names a file; when the row is active and its control is 1,
 * its variables are set on the console and the file is applied under an owner name, which later
 * serves to clear it again. Changes pass through reserve, commit and, on failure, undo, with the
 * old values kept in the row per request. Each row also carries an authority that narrows with
 * every requester who changes it or its variables, and the file is applied with that authority.
 */
#include "configtable.h"

#include "checks.h"

#include <cstring>

namespace teagentmib {

namespace {

using var_t = melis::IMelisGroup::var_t;

// The first number of each entry is the column that the switches in CConfigEntry test. Column 2,
// which CreateConfig names together with ROW_STATUS, has no case of its own there.
const var_t kConfigVars[] = {
    {1, KX_ASN_INTEGER, KX_ACCESS_NOTIFY, 1, 65535},
    {2, KX_ASN_INTEGER, KX_ACCESS_READ_CREATE, 1, 6},
    {3, KX_ASN_OCTETSTRING, KX_ACCESS_READ_CREATE, 1, 127},
    {4, KX_ASN_TIMETICKS, KX_ACCESS_READ_ONLY, 0, 0},
    {5, KX_ASN_OCTETSTRING, KX_ACCESS_READ_CREATE, 1, 127},
    {6, KX_ASN_INTEGER, KX_ACCESS_READ_CREATE, 1, 2},
    {7, KX_ASN_TIMETICKS, KX_ACCESS_READ_ONLY, 0, 0},
    {8, KX_ASN_INTEGER, KX_ACCESS_READ_CREATE, 0, kMaxConfigVars},
    {0, 0, 0, 0, 0},
};

const var_t kConfigVarVars[] = {
    {1, KX_ASN_INTEGER, KX_ACCESS_NOT_ACCESSIBLE, 1, 65535},
    {2, KX_ASN_OCTETSTRING, KX_ACCESS_READ_WRITE, 0, 127},
    {3, KX_ASN_OCTETSTRING, KX_ACCESS_READ_WRITE, 0, 127},
    {0, 0, 0, 0, 0},
};

// The bounds 127 and 255 match the 128 and 256 byte buffers that Refresh reads names and values
// into.
const var_t kInivarVars[] = {
    {1, KX_ASN_OCTETSTRING, KX_ACCESS_READ_ONLY, 0, 127},
    {2, KX_ASN_OCTETSTRING, KX_ACCESS_READ_ONLY, 0, 255},
    {0, 0, 0, 0, 0},
};

void SetText(KX_ASNVALUE_T* value, const std::string& s)
{
    if (value->type == KX_ASN_OCTETSTRING)
        KXOctetStringSetN(&value->v.os, s.data(), (int)s.size());
}

std::string TextOf(const KX_ASNVALUE_T* value)
{
    // A wrong type and an empty string both give "", so callers that must tell them apart check
    // the type first, as the Reserve methods do.
    if (value->type != KX_ASN_OCTETSTRING || !value->v.os.len)
        return {};
    return std::string(reinterpret_cast<const char*>(value->v.os.data), value->v.os.len);
}

// Console variable names: letters, digits and '_' only, so a name can
// never change what the lines that use it mean.
bool VarNameValid(const std::string& name)
{
    // The empty name passes too; ApplyConfig skips variables that have none.
    for (unsigned char c : name)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'))
            return false;
    return true;
}

}  // namespace

// ---- configuration rows ---------------------------------------------------------------

uint64_t CConfigEntry::RequestId() const
{
    // Gives 0 when the row is in no table or no request is being handled.
    const melis::IMelisTable* t = GetTable();
    const KX_QUERY_CONTEXT_T* ctx = t ? t->GetQueryContext() : nullptr;
    return ctx ? ctx->requestId : 0;
}

void CConfigEntry::Get(int column, KX_ASNVALUE_T* value) const
{
    switch (column) {
    case 1: value->v.i = (int32_t)GetIndex(); break;
    case 3: SetText(value, m_owner); break;
    case 4: value->v.u = m_activationTime; break;
    case 5: SetText(value, m_file); break;
    case 6: value->v.i = m_control; break;
    case 7: value->v.u = m_appliedTime; break;
    case 8: value->v.i = (int32_t)m_varCount; break;
    default: break;
    }
}

int CConfigEntry::Reserve(int column, const KX_ASNVALUE_T* value)
{
    // The first reserve of a new request drops the marks of the previous one, so that Undo
    // restores only what the current request changed.
    const uint64_t request = RequestId();
    if (request != m_request) {
        m_request = request;
        m_fileChanged = m_controlChanged = m_countChanged = false;
    }
    switch (column) {
    case 3:
        return value->type == KX_ASN_OCTETSTRING ? 0 : KX_ERR_WRONGTYPE;
    case 5: {
        if (value->type != KX_ASN_OCTETSTRING)
            return KX_ERR_WRONGTYPE;
        if (!ConfigFileNameValid(value->v.os.data, value->v.os.len))
            return KX_ERR_WRONGVALUE;
        std::string file = TextOf(value);
        // A well-formed name is not enough: the agent's own files must not be applied through a
        // row either, and IsReady repeats both tests.
        if (KXIsAgentFile(file.c_str())) {
            KXLog(3, "agentinfo: configuration file %s refused: it is one of the agent's own files", file.c_str());
            return KX_ERR_WRONGVALUE;
        }
        // The name is stored at reserve already, so an IsReady call before the commit sees the new
        // file. The old name is saved only once: if one request sets b and then c over a, Undo
        // goes back to a.
        if (file != m_file) {
            if (!m_fileChanged) {
                m_oldFile = m_file;
                m_fileChanged = true;
            }
            m_file = file;
        }
        return 0;
    }
    case 6:
        return value->type == KX_ASN_INTEGER && (value->v.i == 1 || value->v.i == 2) ? 0 : KX_ERR_WRONGVALUE;
    case 8:
        // The number of variables is fixed while the row is active; the row has to be taken out of
        // service to change it.
        if (IsActiveRow())
            return KX_ERR_INCONSISTENTVALUE;
        return value->type == KX_ASN_INTEGER && value->v.i >= 0 && value->v.i <= kMaxConfigVars
                   ? 0
                   : KX_ERR_WRONGVALUE;
    default:
        return IsActiveRow() ? KX_ERR_INCONSISTENTVALUE : 0;
    }
}

// The file, the control and the owner may change while the row is active.
bool CConfigEntry::Consistent(int, const KX_ASNVALUE_T*) const
{
    return true;
}

bool CConfigEntry::Commit(int column, const KX_ASNVALUE_T* value)
{
    // Must come before the switch, because a control change below may call ApplyConfig, which
    // passes m_authority on. Noting the requester later would apply the file without that
    // requester's bound.
    NoteRequester();
    switch (column) {
    case 3:
        m_owner = TextOf(value);
        return true;
    case 5: {
        std::string file = TextOf(value);
        if (file != m_file)
            m_file = file;
        return true;
    }
    case 6: {
        // Writing the same control again does nothing; in particular it does not apply the file a
        // second time.
        if (value->v.i == m_control)
            return true;
        if (!m_controlChanged) {
            m_oldControl = m_control;
            m_controlChanged = true;
        }
        m_control = value->v.i;
        // In a row that is not active the new control is only remembered; OnActivate looks at it
        // when the row comes up.
        if (IsActiveRow()) {
            if (m_control == 1)
                ApplyConfig();
            else
                tessaro::IConfigurator::ClearConfig(m_appliedOwner.c_str());
        }
        return true;
    }
    case 8:
        if (!m_countChanged) {
            m_oldCount = m_varCount;
            m_countChanged = true;
        }
        // Takes effect at once. Reserve has already limited the value to 0 through kMaxConfigVars.
        ResizeVarTable((uint32_t)value->v.i);
        return true;
    default:
        return true;
    }
}

bool CConfigEntry::Undo(int column, const KX_ASNVALUE_T* old)
{
    // The saved values belong to the request seen by the last reserve; for another request there
    // is nothing here to put back.
    if (RequestId() != m_request)
        return true;
    switch (column) {
    case 3:
        if (old->type == KX_ASN_OCTETSTRING)
            m_owner = TextOf(old);
        return true;
    case 5:
        if (m_fileChanged)
            m_file = m_oldFile;
        m_fileChanged = false;
        return true;
    case 6:
        // Putting the control back also reverses its effect: a failed change from 1 to 2 applies
        // the file again, one from 2 to 1 clears what it had applied.
        if (m_controlChanged && m_control != m_oldControl) {
            m_control = m_oldControl;
            if (IsActiveRow()) {
                if (m_control == 1)
                    ApplyConfig();
                else
                    tessaro::IConfigurator::ClearConfig(m_appliedOwner.c_str());
            }
        }
        m_controlChanged = false;
        return true;
    case 8:
        if (m_countChanged)
            ResizeVarTable(m_oldCount);
        m_countChanged = false;
        return true;
    default:
        return true;
    }
}

bool CConfigEntry::IsReady() const
{
    // The tests of Reserve are made again on the stored name, which also refuses a row whose file
    // was never set, since an empty name is not valid.
    if (!ConfigFileNameValid(reinterpret_cast<const unsigned char*>(m_file.data()), m_file.size()) ||
        KXIsAgentFile(m_file.c_str()))
        return false;
    // Opening the file for reading proves that it exists and can be read now; it is closed again
    // without being used.
    FILE* f = KXOpenConfigFile(m_file.c_str(), "r");
    if (!f)
        return false;
    KXCloseConfigFile(f);
    return true;
}

bool CConfigEntry::OnActivate()
{
    // As in Commit, the requester is noted before ApplyConfig reads m_authority.
    NoteRequester();
    m_activationTime = KXGetSysUpTime();
    if (m_control == 1)
        ApplyConfig();
    return true;
}

void CConfigEntry::OnDeactivate()
{
    // With control 2 the configuration was never applied or has been cleared already, so there is
    // nothing to clear.
    if (m_control == 1)
        tessaro::IConfigurator::ClearConfig(m_appliedOwner.c_str());
}

void CConfigEntry::OnRemoval()
{
    // The empty text replaces the authority that NoteRequester recorded under this index. The
    // variable rows go last, when ResizeVarTable(0) removes every k from 1 to m_varCount.
    const uint32_t index = GetIndex();
    tessaro::IConfigurator::SetRowAuthority("agentconfig", &index, 1, "");
    melis::IMelisBasicControlRow::OnRemoval();
    ResizeVarTable(0);
}

void CConfigEntry::ApplyConfig()
{
    m_appliedTime = KXGetSysUpTime();
    // Variables are set before the file is applied, since its lines may use them. Rows that are
    // missing or still unnamed are passed over.
    for (uint32_t k = 1; k <= m_varCount; ++k) {
        auto* var = static_cast<CConfigVarEntry*>(m_vars->FindRow(GetIndex(), k));
        if (!var || var->Name().empty())
            continue;
        // The console puts a variable's value into a line only after it has
        // split the line into arguments, so the value stays inside the one
        // argument that names it and cannot end the line or add another.
        // Quoting it here as well would put the quotes into the value.
        KXConsoleSetValue(var->Name().c_str(), var->Value().c_str());
    }
    // The longest text, with a ten-digit index, takes 23 characters and the terminator, so 32
    // bytes are enough.
    char owner[32];
    snprintf(owner, sizeof owner, "agentconfig(%u)", GetIndex());
    KXConsolePushOwner(owner);
    // The owner is read back after the push and kept, because ClearConfig must later be given the
    // name that was in force while the file ran. The pushed text serves only if the console
    // returns null.
    const char* current = KXConsoleGetOwner();
    m_appliedOwner = current ? current : owner;
    tessaro::IConfigurator::ApplyConfigAs(m_file.c_str(), m_authority.c_str());
    // Balances the push above; without it, later console work would still run under this row's
    // owner.
    KXConsolePopOwner();
}

// Whoever changes the row bounds what its file may do from then on, also
// when it is applied again later (next start, a control switch by someone
// else): the row keeps every requester that changed it, and a line of the
// file must be within the rights of each. The console adds no bound.
void CConfigEntry::NoteRequester()
{
    // False means that the authority did not change, so repeated changes by the same requester
    // record nothing new.
    if (!NarrowAuthority(&m_authority, KXGetRequestAuthority()))
        return;
    const uint32_t index = GetIndex();
    tessaro::IConfigurator::SetRowAuthority("agentconfig", &index, 1, m_authority.c_str());
}

// A destroyed row's variables are hidden, not removed, so that they can come back with their
// contents if the destruction is taken back. While hidden, CConfigVarEntry::Reserve refuses to set
// them.
void CConfigEntry::OnDestroyed(bool destroyed)
{
    for (uint32_t k = 1; k <= m_varCount; ++k) {
        melis::IMelisRow* var = m_vars->FindRow(GetIndex(), k);
        if (!var)
            continue;
        if (destroyed)
            var->AddFlags(melis::IMelisRow::FLAG_HIDDEN);
        else
            var->RemoveFlags(melis::IMelisRow::FLAG_HIDDEN);
    }
}

void CConfigEntry::ResizeVarTable(uint32_t count)
{
    if (count > (uint32_t)kMaxConfigVars)
        count = kMaxConfigVars;
    // Only the difference is touched: going from 2 to 4 adds rows 3 and 4 and leaves 1 and 2 with
    // their names and values. Going from 4 to 2 skips this loop, and the next one removes 3 and 4.
    for (uint32_t k = m_varCount + 1; k <= count; ++k) {
        auto* row = new CConfigVarEntry(this);
        // A row that the table did not take still belongs to this function and is deleted here.
        // m_varCount counts it all the same, which is why loops over the variables test FindRow
        // for null.
        if (!m_vars->AddRow(row, GetIndex(), k))
            delete row;
    }
    for (uint32_t k = count + 1; k <= m_varCount; ++k)
        m_vars->RemoveRow(GetIndex(), k);
    m_varCount = count;
}

// ---- variable rows ----------------------------------------------------------------------

void CConfigVarEntry::Get(int column, KX_ASNVALUE_T* value) const
{
    switch (column) {
    case 1: {
        // Rows are added under the configuration row's index followed by k, so the first part
        // shown here is the configuration row, not the variable's number.
        const uint32_t* ids = GetVIndex();
        value->v.i = ids ? (int32_t)ids[0] : 0;
        break;
    }
    case 2: SetText(value, m_name); break;
    case 3: SetText(value, m_value); break;
    default: break;
    }
}

int CConfigVarEntry::Reserve(int column, const KX_ASNVALUE_T* value)
{
    // Only the name and the value can be set; the index column is refused.
    if (column != 2 && column != 3)
        return KX_ERR_INCONSISTENTVALUE;
    if (value->type != KX_ASN_OCTETSTRING)
        return KX_ERR_WRONGTYPE;
    // the variable of a row destroyed by this request's earlier bindings
    if (GetFlags() & FLAG_HIDDEN)
        return KX_ERR_NOCREATION;
    if (column == 2 && !VarNameValid(TextOf(value)))
        return KX_ERR_WRONGVALUE;
    // a variable changes what the row's file does
    if (m_config)
        m_config->NoteRequester();
    return Assign(column, value) ? 0 : KX_ERR_WRONGVALUE;
}

bool CConfigVarEntry::Assign(int column, const KX_ASNVALUE_T* value)
{
    if (value->type != KX_ASN_OCTETSTRING)
        return false;
    // The type was checked above, so an empty text here really means an empty name or value and is
    // stored as such.
    if (column == 2)
        m_name = TextOf(value);
    else if (column == 3)
        m_value = TextOf(value);
    else
        return false;
    return true;
}

CConfigVarTable::CConfigVarTable() : melis::IMelisTable(kConfigVarVars, 2, 0, false, true, 0, 0) {}

// ---- configuration table ------------------------------------------------------------------

CConfigTable::CConfigTable(CConfigVarTable* vars)
    : melis::IMelisBasicControlTable(kConfigVars, 2, 0, 0, false), m_vars(vars)
{
}

CConfigTable::~CConfigTable()
{
    // The variable configurator was created with m_config as its parent, so it is deleted first.
    delete m_varConfig;
    delete m_config;
}

melis::IMelisRow* CConfigTable::CreateRow()
{
    return new CConfigEntry(m_vars);
}

void CConfigTable::CreateConfig()
{
    m_config = tessaro::IConfigurator::Create("agentconfig", "agent configuration table", ".1.3.6.1.4.1.1977.1.9.1",
                                              tessaro::IConfigurator::ROW_STATUS, 2, 3);
    // Without the main configurator there is no parent for the variable one, and LocalSaveState
    // then writes nothing.
    if (!m_config)
        return;
    m_varConfig = tessaro::IConfigurator::Create("agentconfigvar", "agent configuration variable table",
                                                 ".1.3.6.1.4.1.1977.1.10.1", m_config);
    // Ties the variables to column 8, the column that holds how many of them a row has. The table
    // still works without the variable configurator, hence the repeated null tests.
    if (m_varConfig)
        m_config->AddChild(m_varConfig, 8);
    m_config->AddString(5, "file", "Configuration filename");
    m_config->AddInteger(6, "control", "Control");
    m_config->AddEnum(6, 1, "active");
    m_config->AddEnum(6, 2, "inactive");
    if (m_varConfig) {
        m_varConfig->AddString(2, "name", "Variable name");
        m_varConfig->AddString(3, "value", "Value");
    }
    // The columns and enum texts are added before Commit, and the parent is committed before its
    // child.
    m_config->Commit();
    if (m_varConfig)
        m_varConfig->Commit();
}

void CConfigTable::LocalSaveState(FILE* out)
{
    if (m_config)
        m_config->Save(out);
}

// ---- init.cfg variables --------------------------------------------------------------------

std::string CInivarEntry::GetIndexAsString() const
{
    std::string name;
    const uint32_t* ids = GetVIndex();
    // Starts at 1 because ids[0] is the length: 2, 97, 98 gives "ab".
    for (int i = 1; ids && i < GetIndexLen(); ++i)
        name += (char)(unsigned char)ids[i];
    return name;
}

void CInivarEntry::Get(int column, KX_ASNVALUE_T* value) const
{
    // The name is not stored in the row but rebuilt from the index, so the two cannot differ.
    if (column == 1)
        SetText(value, GetIndexAsString());
    else if (column == 2)
        SetText(value, m_value);
}

CInivarTable::CInivarTable() : melis::IMelisTable(kInivarVars, 0, -10, false, true, 0, 0) {}

void CInivarTable::Refresh()
{
    // Between reserve and commit or undo the rows must stay: ClearTable would drop the row that
    // the pending request is working on.
    if (m_setInProgress)
        return;
    ClearTable();
    char name[128] = "";
    char value[256] = "";
    while (KXGetNextIniVar(name, value)) {
        std::vector<uint32_t> ids = IniNameToIndex(name);
        // An empty or overlong name has no index, so it is left out of the table.
        if (ids.empty())
            continue;
        // The value is masked before the row is built, so a secret that IniDisplayValue recognises
        // never gets into the table.
        auto* row = new CInivarEntry(IniDisplayValue(name, value));
        if (!AddRow(row, ids.data(), (int)ids.size()))
            delete row;
    }
}

int CInivarTable::Reserve(melis::IMelisRow* row, int column, const KX_ASNVALUE_T* value)
{
    // Raised before the base class is called, so that no refresh can replace the rows from this
    // point on.
    m_setInProgress = true;
    return melis::IMelisTable::Reserve(row, column, value);
}

bool CInivarTable::Commit(melis::IMelisRow* row, int column, const KX_ASNVALUE_T* value)
{
    bool ok = melis::IMelisTable::Commit(row, column, value);
    // Lowered whether or not the commit succeeded; left up, it would stop every later refresh.
    m_setInProgress = false;
    return ok;
}

// A request that fails after its reserve ends here: the table must refresh again.
bool CInivarTable::Undo(melis::IMelisRow* row, int column, const KX_ASNVALUE_T* old)
{
    bool ok = melis::IMelisTable::Undo(row, column, old);
    m_setInProgress = false;
    return ok;
}

bool CInivarTable::ValidIndex(const uint32_t* ids, int count) const
{
    // Passing null asks only for the check: the length must fit the count, and each later part
    // must be 1 to 255.
    return IniIndexToName(ids, count, nullptr);
}

// ---- the module ------------------------------------------------------------------------------

bool CreateConfigTables(ConfigTables* out)
{
    auto* module = new melis::CMelisModule(".1.3.6.1.4.1.1977.1", "configtable", "Agent Configuration Table");
    auto* vars = new CConfigVarTable();
    // The configuration table gets the variable table because its rows add, find and remove their
    // variables there.
    auto* config = new CConfigTable(vars);
    auto* inivars = new CInivarTable();
    module->Add("9.1", config, 0);
    module->Add("10.1", vars, 0);
    module->Add("11.1", inivars, 0);
    // On failure *out is left untouched, and the configurators do not exist yet, as CreateConfig
    // runs only after registration.
    if (!module->Register()) {
        delete module;
        return false;
    }
    config->CreateConfig();
    out->module = module;
    out->config = config;
    return true;
}

void DestroyConfigTables(ConfigTables* tables)
{
    // Clearing both pointers makes a second call harmless, as deleting null does nothing, and
    // leaves no pointer to the old tables behind.
    delete tables->module;
    tables->module = nullptr;
    tables->config = nullptr;
}

} // namespace teagentmib
