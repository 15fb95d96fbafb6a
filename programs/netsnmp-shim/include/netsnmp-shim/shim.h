// The Net-SNMP agent functions netsnmp-shim offers to plug-ins written
// against that interface (plug-ins themselves include Net-SNMP's headers;
// this declaration is for the shim and its tests).
#ifndef NETSNMP_SHIM_H
#define NETSNMP_SHIM_H

#include <kx/netsnmp_adapter.h>

extern "C" {

// Builds one record per variable and keeps them until unregister_mib.
// 0 (MIB_REGISTERED_OK), or -2 (MIB_REGISTRATION_FAILED) when nothing could
// be registered.
int register_mib(const char* moduleName, const netsnmp::variable* var, size_t varsize, size_t numvars,
                 const netsnmp::oid* mibloc, size_t mibloclen);
// Withdraws every registration at that base location: 0, or -1
// (MIB_NO_SUCH_REGISTRATION).
int unregister_mib(netsnmp::oid* name, size_t len);
// Scalar matching: 0 (MATCH_SUCCEEDED) with name set to the instance, or -1.
int header_generic(netsnmp::variable* vp, netsnmp::oid* name, size_t* length, int exact, size_t* var_len,
                   netsnmp::WriteMethod** write_method);
int snmp_oid_compare(const netsnmp::oid* name1, size_t len1, const netsnmp::oid* name2, size_t len2);
int snmp_get_do_debugging(void);
int snmp_log(int priority, const char* format, ...);
void debugmsg(const char* token, const char* format, ...);
void debugmsgtoken(const char* token, const char* format, ...);
void snmp_set_detail(const char* detail);

}

#endif
