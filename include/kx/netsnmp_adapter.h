// Plug-ins written against the Net-SNMP agent registration interface.
//
// Such a plug-in calls register_mib (netsnmp-shim) from its init function;
// the shim turns its variable table into the agent's variable records, whose
// callbacks are the core's adapters below and whose user data is the
// plug-in's variable with its full name. The core then:
//  1. reads the registration back (getLastPluginRegInfo, getLastPluginVarCount,
//     getLastPluginName) and registers the records with a null base (their
//     identifier texts are absolute);
//  2. tells the shim the handle it got (netsnmpSetPluginHandle), so that the
//     plug-in's unregister_mib can withdraw the records;
//  3. answers requests through GetCallback, GetNextCallback and SetCallback:
//     they call the variable's find-variable function with the variable
//     (ctx->record->userData) and exact 1 or 0, convert between the 32-bit
//     KX_OBJID_T and 64-bit oid names (name buffers hold MAX_OID_LEN
//     sub-identifiers) and between the returned value and KX_ASNVALUE_T, and
//     run SETs through the returned write method with Net-SNMP's phases
//     (RESERVE1, RESERVE2, ACTION, COMMIT, FREE, UNDO) mapped from the four
//     phases of the core;
//  4. deregisters the records before it unloads the plug-in, whether or not
//     the plug-in called unregister_mib.
//
// The records and their user data stay valid until unregister_mib withdraws
// them.
#ifndef KX_NETSNMP_ADAPTER_H
#define KX_NETSNMP_ADAPTER_H

#include <kx/kx.h>

#include <cstddef>

namespace netsnmp {

// Net-SNMP's oid on x86-64 Linux
using oid = unsigned long;
constexpr int MAX_OID_LEN = 128;

struct variable;
using WriteMethod = int(int action, unsigned char* var_val, unsigned char var_val_type, size_t var_val_len,
                        unsigned char* statP, oid* name, size_t length);
using FindVarMethod = unsigned char*(variable* vp, oid* name, size_t* length, int exact, size_t* var_len,
                                     WriteMethod** write_method);

// Net-SNMP's struct variable. Plug-ins pass arrays of shorter variants
// (struct variable2, variable4, ...: the same fields with a shorter name
// array), records the given size apart.
struct variable {
    unsigned char magic;
    char type;
    unsigned short acl;  // 1 read-only, 2 read-write
    FindVarMethod* findVar;
    unsigned char namelen;
    oid name[MAX_OID_LEN];
};
static_assert(offsetof(variable, acl) == 2 && offsetof(variable, findVar) == 8 &&
                  offsetof(variable, namelen) == 16 && offsetof(variable, name) == 24,
              "the layout of Net-SNMP's struct variable");

// The core's adapters (libcorvel).
int GetCallback(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx);
int GetNextCallback(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx);
int SetCallback(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx, KX_SNMPERROR_T* err);

}  // namespace netsnmp

// Exported by netsnmp-shim for the core.
extern "C" {
// the records of the most recent registration still in place, or null
KX_MIBVAR_T* getLastPluginRegInfo(void);
int getLastPluginVarCount(void);
// its plug-in name ("" when none)
const char* getLastPluginName(void);
// The core registered records under handle; 1 when the records are the
// shim's.
int netsnmpSetPluginHandle(const KX_MIBVAR_T* records, int handle);
}

#endif
