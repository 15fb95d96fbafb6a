// The scalar groups: engine, message-processing and USM counters, the
// target scalars and the three spin locks.
#include "snmpv3.h"

#include <kx/kx.h>

namespace snmpv3 {

namespace {

using var_t = melis::IMelisGroup::var_t;

// Answers reads of single SNMPv3 values and runs the spin locks that managers use to coordinate
// their SETs. Counters are fetched from the core's statistics array by word number when a request
// comes in, while the engine ID, boot count and message size are copied once in the constructor.
// For a spin lock, Consistent compares the offered value and Commit then advances the lock held in
// the group object. CTargetScalars mixes both kinds, passing column 1 to its base class and
// reading the rest from the statistics.
const var_t kEngineVars[] = {
    {1, KX_ASN_OCTETSTRING, 3, 0, 0},   // snmpEngineID
    {2, KX_ASN_INTEGER, 3, 0, 0},       // snmpEngineBoots
    {3, KX_ASN_INTEGER, 3, 0, 0},       // snmpEngineTime
    {4, KX_ASN_INTEGER, 3, 0, 0},       // snmpEngineMaxMessageSize
    {0, 0, 0, 0, 0}};

const var_t kUsmStatsVars[] = {
    {1, KX_ASN_COUNTER32, 3, 0, 0},   // usmStatsUnsupportedSecLevels
    {2, KX_ASN_COUNTER32, 3, 0, 0},   // usmStatsNotInTimeWindows
    {3, KX_ASN_COUNTER32, 3, 0, 0},   // usmStatsUnknownUserNames
    {4, KX_ASN_COUNTER32, 3, 0, 0},   // usmStatsUnknownEngineIDs
    {5, KX_ASN_COUNTER32, 3, 0, 0},   // usmStatsWrongDigests
    {6, KX_ASN_COUNTER32, 3, 0, 0},   // usmStatsDecryptionErrors
    {0, 0, 0, 0, 0}};

const var_t kMpdVars[] = {
    {1, KX_ASN_COUNTER32, 3, 0, 0},   // snmpUnknownSecurityModels
    {2, KX_ASN_COUNTER32, 3, 0, 0},   // snmpInvalidMsgs
    {3, KX_ASN_COUNTER32, 3, 0, 0},   // snmpUnknownPDUHandlers
    {0, 0, 0, 0, 0}};

// Numbers 2 and 3 are absent because in the MIB they are the target address and parameter tables.
const var_t kTargetVars[] = {
    {1, KX_ASN_INTEGER, 4, 0, 0},     // snmpTargetSpinLock
    {4, KX_ASN_COUNTER32, 3, 0, 0},   // snmpUnavailableContexts
    {5, KX_ASN_COUNTER32, 3, 0, 0},   // snmpUnknownContexts
    {0, 0, 0, 0, 0}};

// Two groups share this list, yet each object has its own lock value.
const var_t kSpinLockVars[] = {
    {1, KX_ASN_INTEGER, 4, 0, 0},     // usmUserSpinLock, vacmViewSpinLock
    {0, 0, 0, 0, 0}};

}  // namespace

// ---- engine -------------------------------------------------------------------------

SnmpEngineGroup::SnmpEngineGroup() : IMelisScalarGroup(kEngineVars, 0, false)
{
    const unsigned char* id = nullptr;
    uint32_t len = KXGetEngineId(&id);
    // The ID is binary, so it is copied by length; a null pointer or zero length leaves it empty.
    if (id && len)
        m_engineId.assign(reinterpret_cast<const char*>(id), len);
    m_boots = KXGetEngineBoots();
    m_maxMessageSize = KXGetMaxMessageSize();
}

void SnmpEngineGroup::Get(int column, KX_ASNVALUE_T* value) const
{
    switch (column) {
    case 1:
        KXOctetStringSetN(&value->v.os, m_engineId.data(), int(m_engineId.size()));
        break;
    case 2:
        value->v.i = int32_t(m_boots);
        break;
    case 3:
        // Worked out on each read, unlike the other engine values. Hundredths become whole
        // seconds: 12345 gives 123.
        value->v.i = int32_t(KXGetSysUpTime() / 100u);
        break;
    case 4:
        value->v.i = int32_t(m_maxMessageSize);
        break;
    }
}

// ---- counters -------------------------------------------------------------------------

CUSMScalars::CUSMScalars() : IMelisScalarGroup(kUsmStatsVars, 0, false), m_stats(KXSnmpGetStatistics())
{
}

void CUSMScalars::Get(int column, KX_ASNVALUE_T* value) const
{
    // Column 1 reads word 35 and column 6 word 40. Another column or a null array reads as 0.
    value->v.u = m_stats && column >= 1 && column <= 6 ? m_stats[34 + column] : 0;
}

MPMGroup::MPMGroup() : IMelisScalarGroup(kMpdVars, 0, false) {}

void MPMGroup::Get(int column, KX_ASNVALUE_T* value) const
{
    const uint32_t* stats = KXSnmpGetStatistics();
    // Column 1 maps to word 32 and column 3 to word 34; the range test keeps the index inside that
    // span.
    value->v.u = stats && column >= 1 && column <= 3 ? stats[31 + column] : 0;
}

// ---- spin locks -----------------------------------------------------------------------

void SpinLockGroup::Get(int column, KX_ASNVALUE_T* value) const
{
    if (column == 1)
        value->v.i = int32_t(m_lock.Value());
}

bool SpinLockGroup::Consistent(int column, const KX_ASNVALUE_T* value) const
{
    // Only column 1 can be written, and a negative value never matches.
    return column == 1 && m_lock.Matches(value);
}

bool SpinLockGroup::Commit(int column, const KX_ASNVALUE_T*)
{
    if (column == 1)
        m_lock.Advance();
    return true;
}

bool SpinLockGroup::Undo(int, const KX_ASNVALUE_T*)
{
    // If Commit had already run, the manager must read the new value before it tries again.
    return true;   // a spin lock is not put back
}

CTargetScalars::CTargetScalars() : SpinLockGroup(kTargetVars) {}

void CTargetScalars::Get(int column, KX_ASNVALUE_T* value) const
{
    if (column == 1) {
        SpinLockGroup::Get(column, value);
        return;
    }
    // the requests the core dropped for their context
    const uint32_t* stats = KXSnmpGetStatistics();
    // Column 4 picks the unavailable contexts; what remains is column 5.
    const int word = column == 4 ? KX_STAT_UNAVAILABLE_CONTEXTS : KX_STAT_UNKNOWN_CONTEXTS;
    value->v.u = stats ? stats[word] : 0;
}

CUSMUserSpinLock::CUSMUserSpinLock() : SpinLockGroup(kSpinLockVars) {}

VacmViewTreeFamilySpinlock::VacmViewTreeFamilySpinlock() : SpinLockGroup(kSpinLockVars) {}

}  // namespace snmpv3
