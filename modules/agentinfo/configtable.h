// The agent configuration tables under .1.3.6.1.4.1.1977.1:
//  - 9.1 configuration table: each row names a configuration file in the
//    configuration directory; while the row is active and its control is
//    1, the file's console lines are applied under an owner of the row's
//    own and withdrawn again when the row stops;
//  - 10.1 configuration variables: name and value pairs of a configuration
//    row, set as console variables just before its file is applied;
//  - 11.1 init.cfg variables: a read-only view of init.cfg, indexed by the
//    key's name, with the values of secret keys masked.
#ifndef AGENTINFO_CONFIGTABLE_H
#define AGENTINFO_CONFIGTABLE_H

#include <kx/configurator.h>
#include <melis/control.h>
#include <melis/module.h>

#include <string>

namespace teagentmib {

// a configuration row has at most this many variable rows
constexpr int kMaxConfigVars = 64;

class CConfigVarTable;

class CConfigEntry : public melis::IMelisBasicControlRow {
public:
    explicit CConfigEntry(CConfigVarTable* vars) : m_vars(vars) {}

    void Get(int column, KX_ASNVALUE_T* value) const override;
    int Reserve(int column, const KX_ASNVALUE_T* value) override;
    bool Consistent(int column, const KX_ASNVALUE_T* value) const override;
    bool Commit(int column, const KX_ASNVALUE_T* value) override;
    bool Undo(int column, const KX_ASNVALUE_T* old) override;
    bool OnActivate() override;
    void OnDeactivate() override;
    bool IsReady() const override;
    void OnRemoval() override;
    // its variable rows go and come back with it
    void OnDestroyed(bool destroyed) override;

    void ApplyConfig();
    void ResizeVarTable(uint32_t count);
    void NoteRequester();

private:
    bool IsActiveRow() const { return GetStatus() == melis::RS_ACTIVE; }
    uint64_t RequestId() const;

    CConfigVarTable* m_vars;
    std::string m_owner = "unknown";
    uint32_t m_activationTime = 0;
    std::string m_appliedOwner;
    std::string m_file;
    int m_control = 2;
    uint32_t m_appliedTime = 0;
    uint32_t m_varCount = 0;
    std::string m_authority;   // the requesters that changed the row (KXGetRequestAuthority texts)

    // what the current request changed, for its undo
    uint64_t m_request = 0;
    std::string m_oldFile;
    bool m_fileChanged = false;
    int m_oldControl = 2;
    bool m_controlChanged = false;
    uint32_t m_oldCount = 0;
    bool m_countChanged = false;
};

class CConfigVarEntry : public melis::IMelisRow {
public:
    explicit CConfigVarEntry(CConfigEntry* config) : m_config(config) {}

    void Get(int column, KX_ASNVALUE_T* value) const override;
    int Reserve(int column, const KX_ASNVALUE_T* value) override;
    bool Assign(int column, const KX_ASNVALUE_T* value) override;

    const std::string& Name() const { return m_name; }
    const std::string& Value() const { return m_value; }

private:
    CConfigEntry* m_config;
    std::string m_name;
    std::string m_value;
};

class CConfigVarTable : public melis::IMelisTable {
public:
    CConfigVarTable();
    // rows come only from the configuration rows' variable counts
    melis::IMelisRow* CreateRow() override { return nullptr; }
};

class CConfigTable : public melis::IMelisBasicControlTable {
public:
    explicit CConfigTable(CConfigVarTable* vars);
    ~CConfigTable() override;

    melis::IMelisRow* CreateRow() override;
    void CreateConfig();
    void LocalSaveState(FILE* out);

private:
    CConfigVarTable* m_vars;
    tessaro::IConfigurator* m_config = nullptr;
    tessaro::IConfigurator* m_varConfig = nullptr;
};

class CInivarEntry : public melis::IMelisRow {
public:
    explicit CInivarEntry(std::string value = {}) : m_value(std::move(value)) {}
    void Get(int column, KX_ASNVALUE_T* value) const override;
    std::string GetIndexAsString() const;

private:
    std::string m_value;
};

class CInivarTable : public melis::IMelisTable {
public:
    CInivarTable();

    void Refresh() override;
    int Reserve(melis::IMelisRow* row, int column, const KX_ASNVALUE_T* value) override;
    bool Commit(melis::IMelisRow* row, int column, const KX_ASNVALUE_T* value) override;
    bool Undo(melis::IMelisRow* row, int column, const KX_ASNVALUE_T* old) override;
    bool ValidIndex(const uint32_t* ids, int count) const override;
    // the table is read-only: a SET never creates a row
    melis::IMelisRow* CreateRow() override { return nullptr; }

private:
    bool m_setInProgress = false;
};

// The "configtable" module with its three tables; null when registration
// fails.
struct ConfigTables {
    melis::CMelisModule* module = nullptr;
    CConfigTable* config = nullptr;
};
bool CreateConfigTables(ConfigTables* out);
void DestroyConfigTables(ConfigTables* tables);

} // namespace teagentmib

#endif
