// The module's groups in their order: targets, engine, notifications, USM,
// message processing, VACM. The order is also that of registration and of
// the saved state.
#include "snmpv3.h"
#include "targets.h"

#include <kx/kx.h>

#include "usm_table.h"
#include "vacm_tables.h"

// Set by InitMPM and reset to null wherever the module is deleted, so it must be checked before
// use outside the module's lifetime.
snmpv3::MPMGroup* _mpmGroup = nullptr;

namespace snmpv3 {

// The two tables are also kept in globals for code that needs them directly; CreateModule clears
// both again on failure.
bool InitTarget(melis::CMelisModule* module)
{
    module->Add("12.1", new CTargetScalars());
    g_addrtable = new CTargetAddressTable();
    module->Add("12.1.2.1", g_addrtable);
    g_paramtable = new CTargetParamTable();
    module->Add("12.1.3.1", g_paramtable);
    return true;
}

bool InitNotification(melis::CMelisModule* module)
{
    module->Add("13.1.1.1", new CNotifyTable());
    return true;
}

bool InitUSM(melis::CMelisModule* module)
{
    module->Add("15.1.1", new CUSMScalars());
    module->Add("15.1.2", new CUSMUserSpinLock());
    module->Add("15.1.2.2.1", new CUSMUserTable());
    return true;
}

bool InitVACM(melis::CMelisModule* module)
{
    module->Add("16.1.1.1", new VacmContextTable());
    module->Add("16.1.2.1", new VacmSecurityToGroupTable());
    module->Add("16.1.4.1", new VacmAccessTable());
    module->Add("16.1.5", new VacmViewTreeFamilySpinlock());
    module->Add("16.1.5.2.1", new VacmViewTreeFamilyTable());
    return true;
}

melis::CMelisModule* CreateModule()
{
    auto* module = new melis::CMelisModule(".1.3.6.1.6.3", "snmpv3", "subagent");
    struct Step {
        bool (*init)(melis::CMelisModule*);
        const char* failure;
    };
    // The steps run from top to bottom, so moving an entry changes the order of registration and
    // of the saved state.
    static const Step kSteps[] = {
        {InitTarget, "[SNMPV3] Failed to init Target group"},
        {::InitFramework, "[SNMPV3] Failed to init Framework group"},
        {InitNotification, "[SNMPV3] Failed to init Notification group"},
        {InitUSM, "[SNMPV3] Failed to init USM group"},
        {::InitMPM, "[SNMPV3] Failed to init MPM group"},
        {InitVACM, "[SNMPV3] Failed to init VACM group"},
    };
    // The first failing step ends the setup before anything is registered. The globals are cleared
    // with the module, including those a later step would have set, so none outlives it.
    for (const Step& s : kSteps) {
        if (!s.init(module)) {
            KXLog(5, "%s", s.failure);
            delete module;
            _mpmGroup = nullptr;
            g_addrtable = nullptr;
            g_paramtable = nullptr;
            return nullptr;
        }
    }
    // Registration comes last, once every group has been added.
    if (!module->Register()) {
        KXLog(5, "[SNMPV3] Failed to register module");
        delete module;
        _mpmGroup = nullptr;
        g_addrtable = nullptr;
        g_paramtable = nullptr;
        return nullptr;
    }
    return module;
}

}  // namespace snmpv3

bool InitFramework(melis::CMelisModule* module)
{
    module->Add("10.2.1", new snmpv3::SnmpEngineGroup());
    return true;
}

// The group is kept in the global as well as added to the module.
bool InitMPM(melis::CMelisModule* module)
{
    _mpmGroup = new snmpv3::MPMGroup();
    module->Add("11.2.1", _mpmGroup);
    return true;
}
