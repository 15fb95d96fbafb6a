/* A plug-in written against Net-SNMP's agent headers, as a third party
 * would write it: a scalar group registered with REGISTER_MIB, answered by
 * a find-variable function built on header_generic, with old-style write
 * methods. It links netsnmp-shim instead of Net-SNMP's agent library.
 *
 * Built twice: as a Net-SNMP dynamic module (init_nsdemo, deinit_nsdemo,
 * which withdraws its registration), and with NSDEMO_KX_FORM as a module
 * with the agent's own entry points that never calls unregister_mib. */
#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
#include <net-snmp/agent/net-snmp-agent-includes.h>

#include <string.h>

/* as Net-SNMP's util_funcs/header_generic.h declares it */
int header_generic(struct variable* vp, oid* name, size_t* length, int exact, size_t* var_len,
                   WriteMethod** write_method);

enum {
    DEMO_INTEGER = 1,
    DEMO_TEXT,
    DEMO_COUNTER,
    DEMO_GAUGE,
    DEMO_TICKS,
    DEMO_ADDRESS,
    DEMO_OBJID,
    DEMO_COUNTER64,
    DEMO_LIMIT,
    DEMO_JUNK_TEXT,
    DEMO_JUNK_INTEGER,
    DEMO_PHASES
};

static char text_value[64] = "hello";
static long limit_value = 5;
/* every write-method call: a letter for the object, a digit for the action */
static char phases[256];

static void note(char object, int action)
{
    size_t n = strlen(phases);
    if (n + 4 < sizeof phases) {
        phases[n] = object;
        phases[n + 1] = (char)('0' + action);
        phases[n + 2] = ' ';
        phases[n + 3] = 0;
    }
}

static int write_text(int action, u_char* var_val, u_char var_val_type, size_t var_val_len, u_char* statP,
                      oid* name, size_t name_len)
{
    static char pending[64], old[64];
    (void)statP;
    (void)name;
    (void)name_len;
    note('T', action);
    switch (action) {
    case RESERVE1:
        if (var_val_type != ASN_OCTET_STR)
            return SNMP_ERR_WRONGTYPE;
        if (var_val_len >= sizeof pending)
            return SNMP_ERR_WRONGLENGTH;
        break;
    case RESERVE2:
        memcpy(pending, var_val, var_val_len);
        pending[var_val_len] = 0;
        break;
    case ACTION:
        strcpy(old, text_value);
        strcpy(text_value, pending);
        break;
    case UNDO:
        strcpy(text_value, old);
        break;
    default:
        break;
    }
    return SNMP_ERR_NOERROR;
}

static int write_limit(int action, u_char* var_val, u_char var_val_type, size_t var_val_len, u_char* statP,
                       oid* name, size_t name_len)
{
    static long old;
    long value;
    (void)statP;
    (void)name;
    (void)name_len;
    note('L', action);
    if (var_val_type != ASN_INTEGER || var_val_len != sizeof(long))
        return SNMP_ERR_WRONGTYPE;
    value = *(long*)var_val;
    switch (action) {
    case RESERVE1:
        if (value < 0)
            return SNMP_ERR_WRONGVALUE;
        break;
    case ACTION:
        /* UNDO follows a failed ACTION too, so the old value is kept first */
        old = limit_value;
        /* only found out when acting, so earlier bindings must be undone */
        if (value > 100)
            return SNMP_ERR_INCONSISTENTVALUE;
        limit_value = value;
        break;
    case UNDO:
        limit_value = old;
        break;
    default:
        break;
    }
    return SNMP_ERR_NOERROR;
}

/* writing anything clears the record of write-method calls */
static int write_phases(int action, u_char* var_val, u_char var_val_type, size_t var_val_len, u_char* statP,
                        oid* name, size_t name_len)
{
    (void)var_val;
    (void)var_val_len;
    (void)statP;
    (void)name;
    (void)name_len;
    if (action == RESERVE1 && var_val_type != ASN_OCTET_STR)
        return SNMP_ERR_WRONGTYPE;
    if (action == COMMIT)
        phases[0] = 0;
    return SNMP_ERR_NOERROR;
}

static u_char* var_demo(struct variable* vp, oid* name, size_t* length, int exact, size_t* var_len,
                        WriteMethod** write_method)
{
    static long long_ret;
    static u_long ulong_ret;
    static u_char address[4] = {127, 0, 0, 1};
    static oid objid[] = {1, 3, 6, 1, 4, 1, 8072, 3};
    static struct counter64 c64;

    if (header_generic(vp, name, length, exact, var_len, write_method) == MATCH_FAILED)
        return NULL;
    switch (vp->magic) {
    case DEMO_INTEGER:
        long_ret = 42;
        return (u_char*)&long_ret;
    case DEMO_TEXT:
        *write_method = write_text;
        *var_len = strlen(text_value);
        return (u_char*)text_value;
    case DEMO_COUNTER:
        ulong_ret = 4000000000UL;
        return (u_char*)&ulong_ret;
    case DEMO_GAUGE:
        ulong_ret = 7;
        return (u_char*)&ulong_ret;
    case DEMO_TICKS:
        ulong_ret = 12345;
        return (u_char*)&ulong_ret;
    case DEMO_ADDRESS:
        *var_len = sizeof address;
        return address;
    case DEMO_OBJID:
        *var_len = sizeof objid;
        return (u_char*)objid;
    case DEMO_COUNTER64:
        c64.high = 1;
        c64.low = 2;
        *var_len = sizeof c64;
        return (u_char*)&c64;
    case DEMO_LIMIT:
        *write_method = write_limit;
        return (u_char*)&limit_value;
    case DEMO_JUNK_TEXT:
        /* a length far past the buffer */
        *var_len = (size_t)1 << 40;
        return (u_char*)text_value;
    case DEMO_JUNK_INTEGER:
        long_ret = 9;
        *var_len = 3;
        return (u_char*)&long_ret;
    case DEMO_PHASES:
        *write_method = write_phases;
        *var_len = strlen(phases);
        return (u_char*)phases;
    default:
        return NULL;
    }
}

static struct variable2 demo_vars[] = {
    {DEMO_INTEGER, ASN_INTEGER, NETSNMP_OLDAPI_RONLY, var_demo, 1, {1}},
    {DEMO_TEXT, ASN_OCTET_STR, NETSNMP_OLDAPI_RWRITE, var_demo, 1, {2}},
    {DEMO_COUNTER, ASN_COUNTER, NETSNMP_OLDAPI_RONLY, var_demo, 1, {3}},
    {DEMO_GAUGE, ASN_GAUGE, NETSNMP_OLDAPI_RONLY, var_demo, 1, {4}},
    {DEMO_TICKS, ASN_TIMETICKS, NETSNMP_OLDAPI_RONLY, var_demo, 1, {5}},
    {DEMO_ADDRESS, ASN_IPADDRESS, NETSNMP_OLDAPI_RONLY, var_demo, 1, {6}},
    {DEMO_OBJID, ASN_OBJECT_ID, NETSNMP_OLDAPI_RONLY, var_demo, 1, {7}},
    {DEMO_COUNTER64, ASN_COUNTER64, NETSNMP_OLDAPI_RONLY, var_demo, 1, {8}},
    {DEMO_LIMIT, ASN_INTEGER, NETSNMP_OLDAPI_RWRITE, var_demo, 1, {9}},
    {DEMO_JUNK_TEXT, ASN_OCTET_STR, NETSNMP_OLDAPI_RONLY, var_demo, 1, {10}},
    {DEMO_JUNK_INTEGER, ASN_INTEGER, NETSNMP_OLDAPI_RONLY, var_demo, 1, {11}},
    {DEMO_PHASES, ASN_OCTET_STR, NETSNMP_OLDAPI_RWRITE, var_demo, 1, {12}},
};

static oid demo_base[] = {1, 3, 6, 1, 3, 77};

static void register_demo(void)
{
    REGISTER_MIB("nsdemo", demo_vars, variable2, demo_base);
}

#ifndef NSDEMO_KX_FORM

void init_nsdemo(void)
{
    register_demo();
}

void deinit_nsdemo(void)
{
    unregister_mib(demo_base, OID_LENGTH(demo_base));
}

#else

#include <kx/module.h>

static const KX_SUBAGENT_INFO_T demo_info = {"Net-SNMP plug-in demo", KX_MODULE_VENDOR, KX_MODULE_BUILD,
                                             KX_MODULE_BUILD_DATE};

int KXSubAgentInit(int ownId)
{
    (void)ownId;
    register_demo();
    return 1;
}

const KX_SUBAGENT_INFO_T* KXSubAgentInfo(void)
{
    return &demo_info;
}

/* leaves its registration in place: the agent withdraws it */
int KXSubAgentClose(void)
{
    return 1;
}

#endif
