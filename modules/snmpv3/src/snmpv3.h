// snmpv3-module: the groups of the SNMPv3 MIBs. Every group shows a store
// of the core or of libwexel; the module keeps no configuration of its own.
#ifndef SNMPV3_SNMPV3_H
#define SNMPV3_SNMPV3_H

#include <melis/module.h>

#include <cstdint>
#include <string>

namespace snmpv3 {

// snmpEngine group (RFC 3411): the identity is taken once, at creation.
class SnmpEngineGroup : public melis::IMelisScalarGroup {
public:
    SnmpEngineGroup();
    void Get(int column, KX_ASNVALUE_T* value) const override;

private:
    std::string m_engineId;
    uint32_t m_boots;
    uint32_t m_maxMessageSize;
};

// usmStats (RFC 3414): words 35 to 40 of the core's counters.
class CUSMScalars : public melis::IMelisScalarGroup {
public:
    CUSMScalars();
    void Get(int column, KX_ASNVALUE_T* value) const override;

private:
    const uint32_t* m_stats;
};

// snmpMPDStats (RFC 3412): words 32 to 34, read again on every request.
class MPMGroup : public melis::IMelisScalarGroup {
public:
    MPMGroup();
    void Get(int column, KX_ASNVALUE_T* value) const override;
};

// A TestAndIncr spin lock (RFC 2579): a SET must name the current value,
// which the commit then advances. It guards nothing inside the module.
class SpinLock {
public:
    uint32_t Value() const { return m_value; }
    bool Matches(const KX_ASNVALUE_T* v) const { return v->v.i >= 0 && uint32_t(v->v.i) == m_value; }
    void Advance() { m_value = m_value >= 2147483647u ? 0 : m_value + 1; }
    void SetForTest(uint32_t v) { m_value = v; }

private:
    uint32_t m_value = 0;
};

class SpinLockGroup : public melis::IMelisScalarGroup {
public:
    explicit SpinLockGroup(const var_t* vars) : IMelisScalarGroup(vars, 0, false) {}
    void Get(int column, KX_ASNVALUE_T* value) const override;
    bool Consistent(int column, const KX_ASNVALUE_T* value) const override;
    bool Commit(int column, const KX_ASNVALUE_T* value) override;
    bool Undo(int column, const KX_ASNVALUE_T* old) override;
    SpinLock& Lock() { return m_lock; }

private:
    SpinLock m_lock;
};

// snmpTargetSpinLock and the two context counters (RFC 3413).
class CTargetScalars : public SpinLockGroup {
public:
    CTargetScalars();
    void Get(int column, KX_ASNVALUE_T* value) const override;
};

class CUSMUserSpinLock : public SpinLockGroup {
public:
    CUSMUserSpinLock();
};

class VacmViewTreeFamilySpinlock : public SpinLockGroup {
public:
    VacmViewTreeFamilySpinlock();
};

// The groups of each part of the module, added in the module's order.
bool InitTarget(melis::CMelisModule* module);
bool InitNotification(melis::CMelisModule* module);
bool InitUSM(melis::CMelisModule* module);
bool InitVACM(melis::CMelisModule* module);

}  // namespace snmpv3

bool InitFramework(melis::CMelisModule* module);
bool InitMPM(melis::CMelisModule* module);

extern snmpv3::MPMGroup* _mpmGroup;

namespace snmpv3 {
// The module with all its groups, or null (and logged) when a part or the
// registration failed.
melis::CMelisModule* CreateModule();
}  // namespace snmpv3

#endif
