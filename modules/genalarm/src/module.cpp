// genalarm-module entry points: loads "rmonc" (whose event table defines the
// events the alarms raise), registers the three tables under
// .1.3.6.1.4.1.1977.25 and describes the control and binding tables to the
// console ("genalarm", "genalarmvb"), through which they are saved.
#include "genalarm.h"

#include <kx/configurator.h>
#include <kx/module.h>

// Keeps the entry points visible to the loader even when the rest of the library is built with
// hidden symbols.
#define GENALARM_EXPORT __attribute__((visibility("default")))

namespace {

using tessaro::IConfigurator;

melis::CMelisModule* g_module = nullptr;
IConfigurator* g_config = nullptr;
IConfigurator* g_configVb = nullptr;
int g_ownId = 0;
// -1 stands for "rmonc not held"; KXSubAgentClose unloads it only for another value.
int g_rmoncId = -1;

const KX_SUBAGENT_INFO_T g_info = {"Generic Alarm MIB", KX_MODULE_VENDOR, KX_MODULE_BUILD, KX_MODULE_BUILD_DATE};

// Names the four severity numbers for one column; the rising, falling and match severity columns
// share it so that their names stay the same.
void AddSeverity(IConfigurator* c, int column)
{
    c->AddEnum(column, 1, "info");
    c->AddEnum(column, 2, "warning");
    c->AddEnum(column, 3, "severe");
    c->AddEnum(column, 4, "critical");
}

// Builds the console descriptions. If the control configurator cannot be created nothing is
// described, and KXSubAgentSave then writes nothing; if only the binding one fails, the control
// table is still described and committed without it.
void CreateConfigurators()
{
    g_config = IConfigurator::Create("genalarm", "generic alarm control table", ".1.3.6.1.4.1.1977.25.1.1",
                                     IConfigurator::ROW_STATUS, 2, 3);
    if (!g_config)
        return;
    g_configVb = IConfigurator::Create("genalarmvb", "generic alarm varbind table", ".1.3.6.1.4.1.1977.25.3.1",
                                       g_config);
    // Column 20 of a control row is its number of bindings, so the binding rows hang below that
    // column. This is also why the list below goes from 19 to 21.
    if (g_configVb)
        g_config->AddChild(g_configVb, 20);
    IConfigurator* c = g_config;
    c->AddString(4, "var", "Sampled variable");
    c->AddString(5, "vardescr", "Description of sampled variable");
    c->AddInteger(6, "interval", "Sample interval");
    c->AddInteger(7, "type", "Sample type");
    c->AddEnum(7, 1, "absolute");
    c->AddEnum(7, 2, "delta");
    c->AddInteger(8, "startup", "Startup alarm");
    c->AddEnum(8, 1, "rising");
    c->AddEnum(8, 2, "falling");
    c->AddEnum(8, 3, "risingOrFalling");
    c->AddInteger(9, "mode", "Alarm mode");
    c->AddEnum(9, 1, "hysteresis");
    c->AddEnum(9, 2, "risingContinuous");
    c->AddEnum(9, 3, "singleEdge");
    c->AddEnum(9, 4, "fallingContinuous");
    c->AddEnum(9, 5, "match");
    c->AddEnum(9, 6, "push");
    c->AddInteger(10, "risethresh", "Rising threshold");
    c->AddInteger(11, "fallthresh", "Falling threshold");
    c->AddInteger(12, "riseduration", "Rising duration");
    c->AddInteger(13, "fallduration", "Falling duration");
    c->AddInteger(14, "riseevent", "Rising event index");
    c->AddInteger(15, "fallevent", "Falling event index");
    c->AddInteger(16, "riseseverity", "Rising severity");
    AddSeverity(c, 16);
    c->AddInteger(17, "fallseverity", "Falling severity");
    AddSeverity(c, 17);
    c->AddString(18, "risedescr", "Rising description");
    c->AddString(19, "falldescr", "Falling description");
    c->AddInteger(21, "matchvalue", "Match value");
    c->AddInteger(22, "matchduration", "Match duration");
    c->AddInteger(23, "matchevent", "Match event index");
    c->AddInteger(24, "matchseverity", "Match severity");
    AddSeverity(c, 24);
    c->AddString(25, "matchdescr", "Match description");
    c->AddInteger(27, "datacontrol", "Data Control");
    c->AddEnum(27, 1, "on");
    c->AddEnum(27, 2, "off");
    if (g_configVb)
        g_configVb->AddString(2, "oid", "Object to be included in genalarm trap");
    // Commit comes after the last column has been added to either configurator.
    g_config->Commit();
    if (g_configVb)
        g_configVb->Commit();
}

// Clearing the pointers makes a second call harmless, since deleting null does nothing, and makes
// a later save skip the tables.
void DeleteConfigurators()
{
    delete g_config;
    g_config = nullptr;
    delete g_configVb;
    g_configVb = nullptr;
}

}  // namespace

// Returns 1 when the module is up and 0 when it is not. The steps build on each other: rmonc
// first, then the tables and their registration, then the console descriptions; KXSubAgentClose
// undoes them in reverse.
extern "C" GENALARM_EXPORT int KXSubAgentInit(int ownId)
{
    g_ownId = ownId;
    g_rmoncId = KXSubAgentLoad("rmonc", ownId);
    if (g_rmoncId < 0) {
        // Any negative result becomes -1, the one value KXSubAgentClose takes as nothing to
        // unload.
        g_rmoncId = -1;
        return 0;
    }
    // the module owns the tables and deletes them in this order
    auto* control = genAlarm::CGenAlarmControlTable::_instance ? genAlarm::CGenAlarmControlTable::_instance
                                                               : new genAlarm::CGenAlarmControlTable();
    auto* data = genAlarm::CGenAlarmDataTable::_instance ? genAlarm::CGenAlarmDataTable::_instance
                                                         : new genAlarm::CGenAlarmDataTable();
    auto* vb = genAlarm::CGenAlarmVarBindTable::_instance ? genAlarm::CGenAlarmVarBindTable::_instance
                                                          : new genAlarm::CGenAlarmVarBindTable();
    g_module = new melis::CMelisModule(".1.3.6.1.4.1.1977.25", "genalarm", "GenericAlarm subagent");
    // The suffixes complete the module's identifier: "1.1" gives .1.3.6.1.4.1.1977.25.1.1, the
    // same identifier the "genalarm" configurator is created with. The two must be changed
    // together.
    g_module->Add("1.1", control);
    g_module->Add("2.1", data);
    g_module->Add("3.1", vb);
    if (!g_module->Register()) {
        KXLog(2, "genalarm: the tables could not be registered");
        // Deleting the module also deletes the tables it owns. The load of rmonc is then given
        // back, so a failed start leaves neither behind.
        delete g_module;
        g_module = nullptr;
        KXSubAgentUnload(g_rmoncId, g_ownId);
        g_rmoncId = -1;
        return 0;
    }
    CreateConfigurators();
    return 1;
}

extern "C" GENALARM_EXPORT const KX_SUBAGENT_INFO_T* KXSubAgentInfo(void)
{
    return &g_info;
}

// Only the control configurator is saved directly; the binding table was attached to it as a
// child. The result is 1 even when there was nothing to write.
extern "C" GENALARM_EXPORT int KXSubAgentSave(int, FILE* out)
{
    if (g_config && out)
        g_config->Save(out);
    return 1;
}

extern "C" GENALARM_EXPORT int KXSubAgentClose(void)
{
    // The configurators describe the tables, so they go before the module that owns those tables.
    DeleteConfigurators();
    if (g_module) {
        g_module->Deregister();
        delete g_module;
        g_module = nullptr;
    }
    // rmonc is released last, after the tables whose alarms use its events are gone.
    if (g_rmoncId != -1)
        KXSubAgentUnload(g_rmoncId, g_ownId);
    g_rmoncId = -1;
    return 1;
}
