// weblogic-module entry points: the poller, the settings, the name tables,
// the control and data tables under .1.3.6.1.4.1.1977.22.12, and the
// configurators through which settings (password encoded) and control rows
// are saved.
#include "weblogic.h"
#include "server_settings.h"

#include <kx/configurator.h>
#include <kx/module.h>
#include <melis/module.h>

// Creates the settings group and five tables, starts the poll thread that fills them, and
// publishes them all through one CMelisModule. Once registration has succeeded, two configurators
// are set up, and these later write the control rows and settings out on a save. The
// namespace-level pointers are shared by the entry points, so initialisation has to come before
// saving or closing. Closing stops the thread first, then empties and deletes what it was using.
#define WEBLOGIC_EXPORT __attribute__((visibility("default")))

namespace {

using tessaro::IConfigurator;

melis::CMelisModule* g_module = nullptr;
IConfigurator* g_scalarcfg = nullptr;
IConfigurator* g_controlcfg = nullptr;

const KX_SUBAGENT_INFO_T g_info = {"WebLogic MIB", KX_MODULE_VENDOR, KX_MODULE_BUILD, KX_MODULE_BUILD_DATE};

void CreateConfigurators()
{
    g_scalarcfg = weblogic::CreateSettingsConfigurator("weblogicglobal", "WebLogic global scalars",
                                                       ".1.3.6.1.4.1.1977.22.12");
    g_controlcfg = IConfigurator::Create("weblogic", "WebLogic control table", ".1.3.6.1.4.1.1977.22.12.13.1",
                                         IConfigurator::ROW_STATUS, 2, 3);
    // The columns listed here are the ones CWlControlRow::Assign stores beyond the owner; column 9
    // is read-only and so is not among them.
    if (g_controlcfg) {
        IConfigurator* c = g_controlcfg;
        c->AddString(4, "beantype", "Bean type name");
        c->AddString(5, "beaninst", "Regex to match bean instance name");
        c->AddString(6, "beanattr1", "Bean attribute name #1");
        c->AddInteger(7, "formula", "Data value calculation formula");
        // The numbers must stay equal to formula_t and within the 1 to 5 that kControlVars gives
        // for column 7.
        c->AddEnum(7, 1, "raw");
        c->AddEnum(7, 2, "delta");
        c->AddEnum(7, 3, "percentage");
        c->AddEnum(7, 4, "deltaratio");
        c->AddEnum(7, 5, "rate");
        c->AddString(8, "beanattr2", "Bean attribute name #2");
    }
    if (g_scalarcfg)
        g_scalarcfg->Commit();
    if (g_controlcfg)
        g_controlcfg->Commit();
}

// Only clears the pointers and deletes nothing. RemoveDataRows and the parser's handlers test some
// of them for null before use.
void ForgetTables()
{
    weblogic::g_scalars = nullptr;
    weblogic::g_beantypetable = nullptr;
    weblogic::g_beanattrtable = nullptr;
    weblogic::g_beaninsttable = nullptr;
    weblogic::g_controltable = nullptr;
    weblogic::g_datatable = nullptr;
}

}  // namespace

extern "C" WEBLOGIC_EXPORT int KXSubAgentInit(int)
{
    // read only when the server settings change: asked for now, so not reported as unknown
    KXGetIniString("WeblogicURLPort", nullptr);
    weblogic::g_scalars = new weblogic::CServerSettingsGroup;
    // The argument is the number of index parts: a type is found by its own number, an attribute
    // or instance by type number and then its own.
    weblogic::g_beantypetable = new weblogic::CWlNameTable(1);
    weblogic::g_beanattrtable = new weblogic::CWlNameTable(2);
    weblogic::g_beaninsttable = new weblogic::CWlNameTable(2);
    weblogic::g_controltable = new weblogic::CWlControlTable;
    weblogic::g_datatable = new weblogic::CWlDataTable;
    // The tables must exist by now, because UpdateTables locks them without testing the pointers.
    weblogic::StartPoller();
    g_module = new melis::CMelisModule(".1.3.6.1.4.1.1977.22.12", "weblogic", "");
    g_module->Add("", weblogic::g_scalars);
    g_module->Add("10.1", weblogic::g_beantypetable);
    g_module->Add("11.1", weblogic::g_beanattrtable);
    g_module->Add("12.1", weblogic::g_beaninsttable);
    g_module->Add("13.1", weblogic::g_controltable);
    g_module->Add("14.1", weblogic::g_datatable);
    if (!g_module->Register()) {
        KXLog(3, "weblogic: the tables could not be registered");
        // The thread is joined before the module goes, so no poll can be updating tables during
        // the deletion.
        weblogic::StopPoller();
        delete g_module;
        g_module = nullptr;
        ForgetTables();
        return 0;
    }
    CreateConfigurators();
    return 1;
}

extern "C" WEBLOGIC_EXPORT const KX_SUBAGENT_INFO_T* KXSubAgentInfo(void)
{
    return &g_info;
}

extern "C" WEBLOGIC_EXPORT int KXSubAgentSave(int, FILE* out)
{
    if (!out)
        return 0;
    if (g_controlcfg)
        g_controlcfg->Save(out);
    if (g_scalarcfg)
        g_scalarcfg->Save(out);
    return 1;
}

extern "C" WEBLOGIC_EXPORT int KXSubAgentClose(void)
{
    // After this returns the poll thread has ended, and no further samples reach the tables.
    weblogic::StopPoller();
    delete g_scalarcfg;
    g_scalarcfg = nullptr;
    delete g_controlcfg;
    g_controlcfg = nullptr;
    if (g_module) {
        g_module->Deregister();
        {
            // control rows remove their data rows while the data table exists
            melis::GroupLock l(*weblogic::g_controltable);
            // Removing a control row locks the data table while the control table is held, which
            // keeps to the lock order in weblogic.h.
            weblogic::g_controltable->ClearTable();
        }
        delete g_module;
        g_module = nullptr;
    }
    ForgetTables();
    return 1;
}
