// The table and configurator lists of the module, in registration and
// tear-down order.
#include "tables.h"

#include "mda.h"
#include "sqlquery.h"
#include "sysmon.h"

#include <vector>

#include <kx/configurator.h>
#include <melis/module.h>

namespace sybase {

namespace {

tessaro::IConfigurator* g_sqlConfig = nullptr;
tessaro::IConfigurator* g_sqlInConfig = nullptr;
tessaro::IConfigurator* g_mdaConfig = nullptr;
tessaro::IConfigurator* g_headerConfig = nullptr;
tessaro::IConfigurator* g_sysmonConfig = nullptr;
tessaro::IConfigurator* g_matchConfig = nullptr;
std::vector<MDATable*> g_mdaTables;

}  // namespace

int CreateTables(melis::CMelisModule& module)
{
    const unsigned notOwned = melis::CMelisModule::GROUP_NOT_OWNED;
    int added = 0;
    // the MDA control table first: each data table registers with it
    if (!SybaseMDAControlTable::_instance)
        SybaseMDAControlTable::_instance = new SybaseMDAControlTable();
    module.Add("2.1.1", SybaseMDAControlTable::_instance, notOwned);
    ++added;
    if (g_mdaTables.empty())
        for (const MDATableDef& def : kMDATables)
            g_mdaTables.push_back(new MDATable(def));
    for (MDATable* t : g_mdaTables) {
        module.Add(t->Def().subid, t, notOwned);
        ++added;
    }
    // the child tables first: control rows reach them from their first SET
    if (!g_sqlInTable)
        g_sqlInTable = new SybaseSQLQueryInTable();
    if (!g_sqlResultsTable)
        g_sqlResultsTable = new SybaseSQLQueryResultsTable();
    if (!g_sqlControlTable)
        g_sqlControlTable = new SybaseSQLQueryControlTable();
    module.Add("3.1.1", g_sqlControlTable, notOwned);
    module.Add("3.2.1", g_sqlInTable, notOwned);
    module.Add("3.3.1", g_sqlResultsTable, notOwned);
    added += 3;

    if (!SybaseSysMonHeaderTable::_instance)
        SybaseSysMonHeaderTable::_instance = new SybaseSysMonHeaderTable();
    if (!SybaseSysMonMatchTable::_instance)
        SybaseSysMonMatchTable::_instance = new SybaseSysMonMatchTable();
    if (!SybaseSysMonDataTable::_instance)
        SybaseSysMonDataTable::_instance = new SybaseSysMonDataTable();
    if (!SybaseSysMonControlTable::_instance)
        SybaseSysMonControlTable::_instance = new SybaseSysMonControlTable();
    module.Add("4.1.1", SybaseSysMonHeaderTable::_instance, notOwned);
    module.Add("4.2.1", SybaseSysMonControlTable::_instance, notOwned);
    module.Add("4.3.1", SybaseSysMonMatchTable::_instance, notOwned);
    module.Add("4.4.1", SybaseSysMonDataTable::_instance, notOwned);
    added += 4;
    return added;
}

void TearDownTables()
{
    // control rows stop their queries and remove their lines and cells
    if (g_sqlControlTable) {
        g_sqlControlTable->Predestruct();
        delete g_sqlControlTable;
        g_sqlControlTable = nullptr;
    }
    delete g_sqlResultsTable;
    g_sqlResultsTable = nullptr;
    delete g_sqlInTable;
    g_sqlInTable = nullptr;
    // control rows clear their servers' data rows as they go
    if (SybaseMDAControlTable::_instance) {
        SybaseMDAControlTable::_instance->Predestruct();
        delete SybaseMDAControlTable::_instance;
        SybaseMDAControlTable::_instance = nullptr;
    }
    for (MDATable* t : g_mdaTables)
        delete t;
    g_mdaTables.clear();
    // control rows stop their reports and remove their rules and data
    if (SybaseSysMonControlTable::_instance) {
        SybaseSysMonControlTable::_instance->Predestruct();
        delete SybaseSysMonControlTable::_instance;
        SybaseSysMonControlTable::_instance = nullptr;
    }
    delete SybaseSysMonMatchTable::_instance;
    SybaseSysMonMatchTable::_instance = nullptr;
    delete SybaseSysMonDataTable::_instance;
    SybaseSysMonDataTable::_instance = nullptr;
    if (SybaseSysMonHeaderTable::_instance) {
        SybaseSysMonHeaderTable::_instance->Predestruct();
        delete SybaseSysMonHeaderTable::_instance;
        SybaseSysMonHeaderTable::_instance = nullptr;
    }
}

void CreateConfigurators()
{
    g_mdaConfig = SybaseMDAControlTable::CreateConfigurator();
    if (g_mdaConfig)
        g_mdaConfig->Commit();
    g_headerConfig = SybaseSysMonHeaderTable::CreateConfigurator();
    if (g_headerConfig)
        g_headerConfig->Commit();
    g_sysmonConfig = SybaseSysMonControlTable::CreateConfigurator();
    if (g_sysmonConfig) {
        g_matchConfig = SybaseSysMonMatchTable::CreateConfigurator(g_sysmonConfig);
        // the rule count makes the rules, so it is restored before them
        if (g_matchConfig)
            g_sysmonConfig->AddChild(g_matchConfig, 9);
        g_sysmonConfig->Commit();
        if (g_matchConfig)
            g_matchConfig->Commit();
    }
    g_sqlConfig = SybaseSQLQueryControlTable::CreateConfigurator();
    if (g_sqlConfig) {
        g_sqlInConfig = SybaseSQLQueryInTable::CreateConfigurator(g_sqlConfig);
        // the line count makes the lines, so it is restored before them
        if (g_sqlInConfig)
            g_sqlConfig->AddChild(g_sqlInConfig, 9);
        g_sqlConfig->Commit();
        if (g_sqlInConfig)
            g_sqlInConfig->Commit();
    }
}

void SaveConfigurators(FILE* stream)
{
    if (stream && g_mdaConfig)
        g_mdaConfig->Save(stream);
    // headers before the control rows whose rules name them
    if (stream && g_headerConfig)
        g_headerConfig->Save(stream);
    if (stream && g_sysmonConfig)
        g_sysmonConfig->Save(stream);
    if (stream && g_sqlConfig)
        g_sqlConfig->Save(stream);
}

void DestroyConfigurators()
{
    delete g_mdaConfig;
    g_mdaConfig = nullptr;
    delete g_matchConfig;
    g_matchConfig = nullptr;
    delete g_sysmonConfig;
    g_sysmonConfig = nullptr;
    delete g_headerConfig;
    g_headerConfig = nullptr;
    delete g_sqlInConfig;
    g_sqlInConfig = nullptr;
    delete g_sqlConfig;
    g_sqlConfig = nullptr;
}

}  // namespace sybase
