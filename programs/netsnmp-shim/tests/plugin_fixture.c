/* A plug-in written against Net-SNMP's agent headers, as a third party
 * would write it: its tables go through the shim's register_mib and its
 * find-variable function uses the shim's header_generic. */
#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
#include <net-snmp/agent/net-snmp-agent-includes.h>

/* as Net-SNMP's util_funcs/header_generic.h declares it */
int header_generic(struct variable* vp, oid* name, size_t* length, int exact, size_t* var_len,
                   WriteMethod** write_method);

/* Static because var_demo returns its address, which must outlive the call. Each successful call
   overwrites the previous value. */
static long demo_value;

static u_char* var_demo(struct variable* vp, oid* name, size_t* length, int exact, size_t* var_len,
                        WriteMethod** write_method)
{
    if (header_generic(vp, name, length, exact, var_len, write_method) == MATCH_FAILED)
        return NULL;
    /* Makes the answer show which variable was asked: magic 1 gives 10. */
    demo_value = vp->magic * 10;
    return (u_char*)&demo_value;
}

/* Magic 1, 2 and 5 become records. The others are skipped: 3 has no access, 4 an unknown access
   value, 6 a sub-identifier one above the 32-bit maximum, and 7 claims five sub-identifiers where
   variable2 has room for two. */
static struct variable2 demo_vars[] = {
    {1, ASN_INTEGER, NETSNMP_OLDAPI_RONLY, var_demo, 2, {4, 1}},
    {2, ASN_OCTET_STR, NETSNMP_OLDAPI_RWRITE, var_demo, 2, {4, 2}},
    {3, ASN_INTEGER, NETSNMP_OLDAPI_NOACCESS, var_demo, 2, {4, 3}},
    {4, ASN_COUNTER, 3, var_demo, 2, {4, 4}},
    {5, ASN_GAUGE, NETSNMP_OLDAPI_RONLY, var_demo, 2, {4294967295UL, 7}},
    {6, ASN_INTEGER, NETSNMP_OLDAPI_RONLY, var_demo, 2, {4294967296UL, 1}},
    {7, ASN_INTEGER, NETSNMP_OLDAPI_RONLY, var_demo, 5, {4, 7}}, /* name longer than its record */
};
static oid demo_base[] = {1, 3, 6, 1, 3, 5};

/* Uses the larger variable4, so the shim has to step by the record size it is given. */
static struct variable4 deep_vars[] = {
    {8, ASN_TIMETICKS, NETSNMP_OLDAPI_RONLY, var_demo, 3, {9, 1, 2}},
    {9, ASN_IPADDRESS, NETSNMP_OLDAPI_RWRITE, var_demo, 4, {9, 1, 2, 3}},
};
static oid deep_base[] = {1, 3, 6, 1, 3, 6};

int fixture_register_demo(void)
{
    /* The cast hides the real record type, so sizeof(struct variable2) must go along as the step
       between records. */
    return register_mib("demo", (struct variable*)demo_vars, sizeof(struct variable2),
                        sizeof(demo_vars) / sizeof(demo_vars[0]), demo_base, OID_LENGTH(demo_base));
}

int fixture_register_deep(void)
{
    return register_mib("deep", (struct variable*)deep_vars, sizeof(struct variable4),
                        sizeof(deep_vars) / sizeof(deep_vars[0]), deep_base, OID_LENGTH(deep_base));
}

int fixture_unregister_demo(void)
{
    return unregister_mib(demo_base, OID_LENGTH(demo_base));
}

void* fixture_find_function(void)
{
    /* Lets the C++ test compare this address with the findVar kept by the shim, as var_demo is
       static. */
    return (void*)var_demo;
}
