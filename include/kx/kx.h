/* The core interface: the records and functions every deliverable uses to
 * reach the master-agent core (libcorvel). C linkage, so plug-ins written in
 * C and C++ alike find the same symbols.
 *
 * Ownership across the boundary:
 *  - octet-string buffers come from KXMalloc and are released by the core's
 *    free functions (KXOctetStringFree, KXVarBindFree, KXVarBindListFree);
 *  - object identifiers are held inline (no allocation);
 *  - texts the core returns (KXGetIniString, KXOctetStringToCStr, ...) stay
 *    the core's: use them at once or copy them, never free them.
 *
 * Thread safety: the value, logging, uptime, trap, timer, internal-request
 * and console-execute functions may be called from module threads. Those
 * that enter the core (KXMib*, KXTimer*, KXSendTrap, KXConsoleExecute*)
 * take the core's recursive dispatch lock, which the core thread holds while
 * it runs a callback: a module thread must not hold a lock of its own that a
 * callback of the same module may take while it calls them.
 */
#ifndef KX_KX_H
#define KX_KX_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <wchar.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- ASN.1 tags ------------------------------------------------------- */
enum {
    KX_ASN_INTEGER = 0x02,
    KX_ASN_BITSTRING = 0x03,
    KX_ASN_OCTETSTRING = 0x04,
    KX_ASN_NULL = 0x05,
    KX_ASN_OBJID = 0x06,
    KX_ASN_IPADDRESS = 0x40,
    KX_ASN_COUNTER32 = 0x41,
    KX_ASN_GAUGE32 = 0x42,
    KX_ASN_TIMETICKS = 0x43,
    KX_ASN_OPAQUE = 0x44,
    KX_ASN_COUNTER64 = 0x46,
    KX_ASN_UNSIGNED32 = 0x42,
    /* exceptions written into a binding's type */
    KX_ASN_NOSUCHOBJECT = 0x80,
    KX_ASN_NOSUCHINSTANCE = 0x81,
    KX_ASN_ENDOFMIBVIEW = 0x82
};

/* SMIv2 access of a variable record */
enum {
    KX_ACCESS_NOT_ACCESSIBLE = 1,
    KX_ACCESS_NOTIFY = 2,
    KX_ACCESS_READ_ONLY = 3,
    KX_ACCESS_READ_WRITE = 4,
    KX_ACCESS_READ_CREATE = 5
};

/* RFC 3416 error-status values */
enum {
    KX_ERR_NOERROR = 0,
    KX_ERR_TOOBIG = 1,
    KX_ERR_NOSUCHNAME = 2,
    KX_ERR_BADVALUE = 3,
    KX_ERR_READONLY = 4,
    KX_ERR_GENERR = 5,
    KX_ERR_NOACCESS = 6,
    KX_ERR_WRONGTYPE = 7,
    KX_ERR_WRONGLENGTH = 8,
    KX_ERR_WRONGENCODING = 9,
    KX_ERR_WRONGVALUE = 10,
    KX_ERR_NOCREATION = 11,
    KX_ERR_INCONSISTENTVALUE = 12,
    KX_ERR_RESOURCEUNAVAILABLE = 13,
    KX_ERR_COMMITFAILED = 14,
    KX_ERR_UNDOFAILED = 15,
    KX_ERR_AUTHORIZATIONERROR = 16,
    KX_ERR_NOTWRITABLE = 17,
    KX_ERR_INCONSISTENTNAME = 18
};

/* value min of an octet-string record marking a password column */
#define KX_PASSWORD_MARKER (-1234)

/* removal permission carried by requests authorised to write */
#define KX_REMOVE_PERMITTED 5

/* ---- values -------------------------------------------------------------- */
#define KX_MAX_OID_LEN 128

typedef struct KX_OBJID_T {
    uint32_t len;                     /* number of sub-identifiers */
    uint32_t ids[KX_MAX_OID_LEN];
} KX_OBJID_T;

typedef struct KX_OCTETSTRING_T {
    unsigned char* data;              /* KXMalloc'd, NUL-terminated; may be null when len is 0 */
    uint32_t len;
} KX_OCTETSTRING_T;

typedef struct KX_COUNTER64_T {
    uint32_t high;
    uint32_t low;
} KX_COUNTER64_T;

typedef struct KX_ASNVALUE_T {
    uint8_t type;                     /* KX_ASN_* tag or exception */
    union {
        int32_t i;                    /* INTEGER */
        uint32_t u;                   /* Counter32, Gauge32, TimeTicks, Unsigned32 */
        uint32_t ip;                  /* IpAddress, network byte order */
        KX_COUNTER64_T c64;
        KX_OCTETSTRING_T os;          /* OCTET STRING, BITS, Opaque */
        KX_OBJID_T oid;
    } v;
} KX_ASNVALUE_T;

typedef struct KX_VARBIND_T {
    KX_OBJID_T oid;
    KX_ASNVALUE_T value;
} KX_VARBIND_T;

typedef struct KX_VARBINDLIST_T {
    KX_VARBIND_T* list;               /* KXMalloc'd array */
    int count;
} KX_VARBINDLIST_T;

/* RFC 2579 DateAndTime */
typedef struct KX_DATETIME_T {
    uint16_t year;
    uint8_t month;                    /* 1-12 */
    uint8_t day;
    uint8_t hour;
    uint8_t minute;
    uint8_t second;
    uint8_t decisecond;
    char utcDirection;                /* '+', '-', or 0 when no offset is known */
    uint8_t utcHours;
    uint8_t utcMinutes;
} KX_DATETIME_T;

/* ---- requests -------------------------------------------------------------- */
typedef enum KX_SETPHASE_T {
    KX_PHASE_NONE = 0,
    KX_PHASE_RESERVE = 1,
    KX_PHASE_CONSISTENT = 2,
    KX_PHASE_COMMIT = 3,
    KX_PHASE_UNDO = 4
} KX_SETPHASE_T;

typedef struct KX_SNMPERROR_T {
    int status;                       /* RFC 3416 error status */
    int index;                        /* 1-based binding index, set by the core */
} KX_SNMPERROR_T;

struct KX_MIBVAR_T;

typedef struct KX_QUERY_CONTEXT_T {
    uint64_t requestId;               /* the same for every binding and phase of one request */
    uint32_t requestTime;             /* uptime ticks when the request arrived */
    const KX_OBJID_T* regOid;         /* full identifier of the registered object */
    struct KX_MIBVAR_T* record;       /* the registered record; record->userData names the owner */
    int before;                       /* GETNEXT: the request lies before the object */
    KX_SETPHASE_T phase;
    int removePermission;             /* KX_REMOVE_PERMITTED for requests authorised to write */
    const char* securityName;         /* community or user name; "" for internal requests */
    int securityModel;                /* 1 v1, 2 v2c, 3 USM, 0 internal or console */
    /* 1 only for the core's own reads that never leave the process: the
     * configurator saving a row and the old values kept for a SET's undo.
     * Such a read wants the value to set again: a password column answers
     * its stored value (a zero-length string to every other read), a
     * column that counts down a running report answers the report's
     * length. */
    int saveRead;
} KX_QUERY_CONTEXT_T;

typedef int (*KX_GET_FN)(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx);
typedef int (*KX_SET_FN)(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx, KX_SNMPERROR_T* err);

/* The 64-byte variable record of registration. */
typedef struct KX_MIBVAR_T {
    char* oid;                        /* dotted text, relative to the base (absolute when the base is null) */
    int32_t type;                     /* ASN.1 tag */
    int32_t access;                   /* KX_ACCESS_* */
    int32_t minValue;                 /* 0/0: no bounds; KX_PASSWORD_MARKER: password column */
    int32_t maxValue;
    uint32_t minLength;               /* octet strings and BITS */
    uint32_t maxLength;
    KX_GET_FN get;
    KX_GET_FN getNext;
    KX_SET_FN set;                    /* null: not writable */
    void* userData;
} KX_MIBVAR_T;

#ifdef __cplusplus
static_assert(sizeof(KX_MIBVAR_T) == 64, "variable records are 64 bytes");
#endif

/* ---- memory ---------------------------------------------------------------- */
void* KXMalloc(size_t size);
void KXFree(void* p);

/* ---- object identifiers ------------------------------------------------------- */
void KXObjidInit(KX_OBJID_T* oid);
/* 1 when set; 0 when n is over KX_MAX_OID_LEN (oid unchanged) */
int KXObjidSet(KX_OBJID_T* oid, const uint32_t* ids, int n);
/* dotted text, leading dot optional; non-zero when valid, 0 when not (oid unchanged) */
int KXObjidSetStr(KX_OBJID_T* oid, const char* dotted);
int KXObjidCopy(KX_OBJID_T* dst, const KX_OBJID_T* src);
/* 1 when appended, 0 when the result would be too long */
int KXObjidAppend(KX_OBJID_T* oid, const uint32_t* ids, int n);
/* <0, 0, >0; sub-identifiers compared unsigned, a prefix sorts first */
int KXObjidCompare(const KX_OBJID_T* a, const KX_OBJID_T* b);
/* 0 when the first n sub-identifiers are equal (both must have n) */
int KXObjidCompareN(const KX_OBJID_T* a, const KX_OBJID_T* b, int n);
/* 1 when prefix is a prefix of oid */
int KXObjidIsPrefix(const KX_OBJID_T* prefix, const KX_OBJID_T* oid);
/* dotted text with a leading dot into buf (size bytes); returns the length written */
int KXObjidSprint(char* buf, size_t size, const KX_OBJID_T* oid);
/* buf holds >= 1408 bytes; the one identifier whose text needs 1409 (128
 * ten-digit parts) loses its last part instead of overrunning */
int KXObjidSprintf(char* buf, const KX_OBJID_T* oid);
int KXObjidSprintfN(char* buf, const uint32_t* ids, int n);          /* buf holds >= 11*n+1 bytes */
/* sub-identifiers to bytes; stops at the first sub-identifier over 255; returns bytes written */
int KXObjidToUChar(const uint32_t* ids, int n, unsigned char* out, int max);

/* ---- octet strings ------------------------------------------------------------ */
void KXOctetStringInit(KX_OCTETSTRING_T* os);
/* os must be initialised; its old buffer is released. 1 ok, 0 no memory or bad arguments (os unchanged) */
int KXOctetStringSetN(KX_OCTETSTRING_T* os, const void* bytes, int n);
int KXOctetStringSet(KX_OCTETSTRING_T* os, const char* text);
int KXOctetStringCopy(KX_OCTETSTRING_T* dst, const KX_OCTETSTRING_T* src);
void KXOctetStringFree(KX_OCTETSTRING_T* os);
/* bytes compared unsigned; a prefix sorts first */
int KXOctetStringCompare(const KX_OCTETSTRING_T* a, const KX_OCTETSTRING_T* b);
/* hex pairs separated by blanks, cut to size */
int KXOctetStringSprintHexN(char* buf, int size, const KX_OCTETSTRING_T* os);
/* NUL-terminated text of the string (stops at an embedded NUL); never null */
const char* KXOctetStringToCStr(const KX_OCTETSTRING_T* os);
/* 1 when the value is an RFC 2579 DisplayString (the length bound is the record's) */
int KXDisplayStringCheck(const KX_OCTETSTRING_T* os);

/* ---- values and bindings ----------------------------------------------------- */
void KXAsnValueInit(KX_ASNVALUE_T* v);
int KXAsnValueCopy(KX_ASNVALUE_T* dst, const KX_ASNVALUE_T* src);
void KXAsnValueFree(KX_ASNVALUE_T* v);
/* value as text; returns the length written (cut to size) */
int KXAsnValueSprint(const KX_ASNVALUE_T* v, char* buf, int size);
/* extended form: with flags 1 the type is named too ("INTEGER: 5") */
int KXAsnValueSprintX(const KX_ASNVALUE_T* v, char* buf, int size, int flags);

void KXVarBindInit(KX_VARBIND_T* vb);
void KXVarBindFree(KX_VARBIND_T* vb);
int KXVarBindCopy(KX_VARBIND_T* dst, const KX_VARBIND_T* src);
/* sets the type and releases a value of another kind */
void KXVarBindSetType(KX_VARBIND_T* vb, int type);
void KXVarBindSetInt(KX_VARBIND_T* vb, int type, int32_t value);
void KXVarBindSetUInt(KX_VARBIND_T* vb, int type, uint32_t value);
void KXVarBindSetCounter64(KX_VARBIND_T* vb, uint64_t value);
int KXVarBindSetOctets(KX_VARBIND_T* vb, int type, const void* bytes, int n);
int KXVarBindSetObjid(KX_VARBIND_T* vb, const KX_OBJID_T* value);

void KXVarBindListInit(KX_VARBINDLIST_T* vbl);
/* grows or shrinks, keeping existing bindings; new ones are initialised. 1 ok */
int KXVarBindListRealloc(KX_VARBINDLIST_T* vbl, int count);
int KXVarBindListCopy(KX_VARBINDLIST_T* dst, const KX_VARBINDLIST_T* src);
/* frees the bindings and the array, not the list record itself */
void KXVarBindListFree(KX_VARBINDLIST_T* vbl);

/* ---- dates --------------------------------------------------------------------- */
/* local time with its offset from UTC */
void KXDateTimeFromCTime(KX_DATETIME_T* dt, time_t t);
/* 1 when the fields are valid (all zero is the "no date" value), else 0 with dt
 * all zero. flags 1: the fields are local time and get the local UTC offset. */
int KXDateTimeSet(KX_DATETIME_T* dt, int year, int month, int day, int hour, int minute,
                  int second, int decisecond, int flags);
/* 8 octets, or 11 when the offset is known */
int KXDateTimeToOctetString(const KX_DATETIME_T* dt, KX_OCTETSTRING_T* os);

/* ---- configuration ---------------------------------------------------------------- */
/* 1 when the key is set (out then points to core-owned text), else 0, out untouched */
int KXGetIniString(const char* key, const char** out);
/* numbers that do not parse count as not set */
int KXGetIniInteger(const char* key, int* out);
int KXGetIniUnsigned(const char* key, unsigned* out);
/* true for "true", "yes", "on", "1" (any case) */
int KXGetIniFlag(const char* key, int* out);
/* iterates the keys: name "" gives the first; name holds 128 bytes, value 256.
 * Returns 1 with the next pair, 0 at the end. */
int KXGetNextIniVar(char* name, char* value);
/* 1 when set (replacing every value of a repeated key); 0 for a key with blanks
 * or "=", or over 127 bytes, and for a value with a line break */
int KXSetIniVar(const char* key, const char* value);
/* 1 when the key holds a secret (its value is never shown): its name contains
 * "Community", "Password", "Secret" or "Key", in any case */
int KXIniKeyIsSecret(const char* key);
/* what a reader that may not write a secret (a community, a password) sees
 * in its place */
#define KX_MASKED_SECRET "********"
/* 1 when the request may read the secrets it could write: requests authorised
 * to write (the console included) and the core's own reads (saving, undo);
 * 0 for any other request and for a null context */
int KXMayReadSecret(const KX_QUERY_CONTEXT_T* ctx);
/* null until the agent has set them */
const char* KXGetConfigDir(void);
const char* KXGetRootDir(void);
/* opens a plain name inside the configuration directory; null for names with
 * "/" or "..". Files it creates are not world-readable (0640). */
FILE* KXOpenConfigFile(const char* name, const char* mode);
int KXCloseConfigFile(FILE* f);                   /* 1 when closed cleanly */
/* 1 when a name in the configuration directory is one of the agent's own
 * files (configuration, saved state, keys, users, modules' state and
 * records, the log): never a file a manager may name, to apply, read or
 * write. "./", trailing dots or blanks, case and links to an own file do
 * not hide one. A name that is not plain ("/", "..") counts as own too. */
int KXIsAgentFile(const char* name);
/* A module names a file it keeps in the configuration directory: a plain
 * name or a pattern with '*' and '?' ("svcdisc.*"). The name also covers
 * its temporary and backup forms (the name followed by "." and anything).
 * Kept for the life of the process. 1 when registered. */
int KXRegisterAgentFile(const char* pattern);
/* A path a manager names for a module to open, list or digest (absolute, or
 * relative to the agent's working directory): 1 when it leads, through
 * links and "..", to one of the agent's own files (the names KXIsAgentFile
 * refuses in the configuration directory, with their temporary and backup
 * forms, the log, the console records under /var/tmp) or is another name of
 * one (a hard link, a bind mount). Checked at the SET (answer wrongValue);
 * the path may become a link later, so every open checks again with
 * KXIsAgentFileFd. Looks at the file system; a null path counts as own. */
int KXIsAgentPath(const char* path);
/* 1 when the file open on fd is one of the agent's own files: by device and
 * inode, and by the name it was opened under. Call it after each open of a
 * path a manager named, before reading: a path that resolves to an own file
 * is never read, whatever link or mount leads there. */
int KXIsAgentFileFd(int fd);
/* The same for a file known by its stat record's st_dev and st_ino (a
 * listing, a glob's results). */
int KXIsAgentFileId(unsigned long long dev, unsigned long long ino);

/* ---- write authority --------------------------------------------------------------- */
/* The write authority of the request being served, as text: "" for the
 * console and the agent itself (everything routing allows), else the
 * requester or requesters whose rights bound it. A module that applies
 * work later on a requester's behalf keeps this text and gives it back
 * (tessaro::IConfigurator::ApplyConfigAs). Core-owned: copy it at once. */
const char* KXGetRequestAuthority(void);

/* ---- work done later with a requester's rights ------------------------------------- */
/* Work a module does on its own because of a manager's row (a console line
 * of a programmed entry, a SET a chain makes, a configuration row made for
 * a discovery) runs with the rights of whoever made or changed that row:
 * the module keeps their authority texts (KXGetRequestAuthority, joined
 * with KXAuthorityJoin) with the row, saves them with it
 * (tessaro::IConfigurator::SetRowAuthority) and runs the work between
 * KXAuthorityPush and KXAuthorityPop. Inside, every SET routed (modules'
 * KXMibSet, console lines) is bounded by that authority, refused beyond it
 * with noAccess and a log line, console commands outside request routing
 * (loading modules, saving, stopping) do not run, and
 * KXGetRequestAuthority answers it, so rows made inside keep it too.
 * "" or null adds no bound (the console's and the agent's own work);
 * text that is not an authority bounds to nothing at all, and Push then
 * returns 0 (it still pushes: Pop it as usual). Push takes the core's
 * dispatch lock and Pop gives it back: pair them on one thread, around
 * short work, with nothing in between that waits on another thread. */
int KXAuthorityPush(const char* authority);
void KXAuthorityPop(void);
/* The requesters of both texts, each once (a bound by both): core-owned
 * text, copy it at once. Past the core's limit of requesters the result
 * allows nothing ("nobody"). Text that is not an authority gives
 * "nobody". */
const char* KXAuthorityJoin(const char* a, const char* b);

/* ---- logging -------------------------------------------------------------------- */
/* levels: 1 fatal, 2 error or warning, 3 notice, 5 trace */
void KXLog(int level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
/* wide format; %s takes narrow text */
void KXError(int level, const wchar_t* fmt, ...);
/* Reports a write of a state file (saved state, read positions, indexes):
 * a failure is logged once per path (level 2, with why), until a write of
 * that path succeeds again (logged at level 3). */
void KXLogStateWrite(const char* path, int ok, const char* why);

/* ---- time and timers --------------------------------------------------------------- */
/* hundredths of a second since the agent started; wraps */
uint32_t KXGetSysUpTime(void);

/* answers 0 to go on, -1 to end the timer */
typedef int (*KX_TIMER_FN)(uint32_t id, uint32_t now, void* user);
/* periodic timer; period in hundredths of a second (at least 1). Returns the id, 0 on failure */
uint32_t KXTimerAddDebug(KX_TIMER_FN cb, uint32_t period, void* user, const char* component,
                         const char* file, int line);
/* safe inside the timer's own callback; the callback never runs again once it returns */
void KXTimerRemove(uint32_t id);
#define KXTimerAdd(cb, period, user) KXTimerAddDebug((cb), (period), (user), "COMPONENT", __FILE__, __LINE__)

/* ---- registration and routing ------------------------------------------------------- */
/* base: dotted prefix of every record's text, or null when the texts are absolute.
 * The caller keeps the array unchanged and alive while registered.
 * Returns a handle above 0, 0 when refused. */
int KXMibModuleRegister_cpp(const char* base, KX_MIBVAR_T* records, int count, const char* group,
                            const char* name, const char* description);
void KXMibModuleDeregister(int handle);
/* internal requests, routed and checked like SNMP ones; re-entrant from callbacks */
int KXMibGet(KX_VARBIND_T* vb);                  /* 1 when a value was found */
int KXMibGetNext(KX_VARBIND_T* vb);              /* 0 at the end (type then 0x82) */
int KXMibSet(KX_VARBIND_T* vb, KX_SNMPERROR_T* err);  /* the error status, 0 on success */
/* the record registered for that identifier, or null */
KX_MIBVAR_T* KXMibGetReg(const uint32_t* ids, int n);

/* ---- modules ------------------------------------------------------------------------ */
typedef struct KX_SUBAGENT_INFO_T {
    const char* description;
    const char* vendor;
    const char* build;
    const char* buildDate;
} KX_SUBAGENT_INFO_T;

/* Loads a module by its name ("rmonc": modules/rmonc.so). Names with "/" or
 * ".." are refused. Returns the module id, negative on failure. */
int KXSubAgentLoad(const char* name, int requester);
void KXSubAgentUnload(int id, int requester);
int KXSubAgentGetNext(int prevId);               /* 0 gives the first; <= 0 at the end */
const char* KXSubAgentGetPath(int id);
const KX_SUBAGENT_INFO_T* KXSubAgentGetInfo(int id);
/* non-zero when the name is a loadable module; runs none of its code */
int KXSubAgentTest(const char* name, int flags);
int MasterGetSubAgentRefCount(int id);
/* Keeps the shared object holding the address mapped until the process
 * ends, for code that another thread may still run after its module closes
 * (late event handlers, jobs stuck in the kernel). "who" names it in the log
 * line when that fails. Returns 1 when kept. */
int KXKeepLoaded(const void* addressInObject, const char* who);

/* ---- traps ---------------------------------------------------------------------------- */
/* Sends to every enabled destination of the trap table, v1 or v2c per
 * destination. community null: the destination's own community. The caller
 * keeps and frees the identifiers and the list. Returns the number of
 * destinations sent to. */
int KXSendTrap(const KX_OBJID_T* trapOid, const KX_OBJID_T* enterprise, int generic, int specific,
               const KX_VARBINDLIST_T* binds, const char* community);
void KXSetTraps(int on);
int KXGetTraps(void);

/* ---- the agent ------------------------------------------------------------------------ */
typedef struct KX_MASTER_INFO_T {
    const char* text[5];              /* description, product, version, revision, build date */
    const char* hostName;
    unsigned char masterAddr[4];      /* network order */
    const char* masterAddrText;
} KX_MASTER_INFO_T;

const KX_MASTER_INFO_T* KXGetMasterInfo(int which);
void KXSetMasterAddr(const char* text);
/* length of the agent's unique identifier and its bytes (core-owned) */
int KXGetAgentId(const unsigned char** out);
/* SNMPv3 engine: the identifier's length with *out at its bytes (core-owned,
 * 5 to 32 octets, stable across restarts; 0 while SNMPv3 is off), the boots
 * counted by this start, and snmpEngineMaxMessageSize */
uint32_t KXGetEngineId(const unsigned char** out);
uint32_t KXGetEngineBoots(void);
uint32_t KXGetMaxMessageSize(void);
/* address (network order) of the last request refused for its community */
uint32_t KXGetLastBadIP(void);
void KXMasterColdBoot(void);
void KXMasterWarmBoot(void);
int KXMasterBooted(void);
int KXMasterGetRestore(void);
void KXMasterSetRestore(int on);
/* counters of the SNMP engine for the agent's life; see KX_STAT_* */
const uint32_t* KXSnmpGetStatistics(void);

/* Indexes into KXSnmpGetStatistics(): word n (2..31) feeds MIB-2 snmp. */
enum {
    KX_STAT_IN_PKTS = 2,              /* snmpInPkts (snmp.1) */
    KX_STAT_OUT_PKTS = 3,             /* snmp.2 */
    KX_STAT_IN_BAD_VERSIONS = 4,      /* snmp.3 */
    KX_STAT_IN_BAD_COMMUNITY_NAMES = 5,
    KX_STAT_IN_BAD_COMMUNITY_USES = 6,
    KX_STAT_IN_ASN_PARSE_ERRS = 7,    /* snmp.6 */
    KX_STAT_IN_TOO_BIGS = 8,          /* snmp.8 */
    KX_STAT_IN_NO_SUCH_NAMES = 9,
    KX_STAT_IN_BAD_VALUES = 10,
    KX_STAT_IN_READ_ONLYS = 11,
    KX_STAT_IN_GEN_ERRS = 12,
    KX_STAT_IN_TOTAL_REQ_VARS = 13,
    KX_STAT_IN_TOTAL_SET_VARS = 14,
    KX_STAT_IN_GET_REQUESTS = 15,
    KX_STAT_IN_GET_NEXTS = 16,
    KX_STAT_IN_SET_REQUESTS = 17,
    KX_STAT_IN_GET_RESPONSES = 18,
    KX_STAT_IN_TRAPS = 19,
    KX_STAT_OUT_TOO_BIGS = 20,
    KX_STAT_OUT_NO_SUCH_NAMES = 21,
    KX_STAT_OUT_BAD_VALUES = 22,      /* snmp.22 */
    KX_STAT_OUT_GEN_ERRS = 24,        /* snmp.24 */
    KX_STAT_OUT_GET_REQUESTS = 25,
    KX_STAT_OUT_GET_NEXTS = 26,
    KX_STAT_OUT_SET_REQUESTS = 27,
    KX_STAT_OUT_GET_RESPONSES = 28,
    KX_STAT_OUT_TRAPS = 29,           /* snmp.29 */
    KX_STAT_SILENT_DROPS = 30,        /* snmp.31 */
    KX_STAT_PROXY_DROPS = 31,         /* snmp.32 */
    KX_STAT_UNKNOWN_SECURITY_MODELS = 32,
    KX_STAT_INVALID_MSGS = 33,
    KX_STAT_UNKNOWN_PDU_HANDLERS = 34,
    KX_STAT_USM_FIRST = 35,           /* 35..40: the usmStats counters in MIB order */
    KX_STAT_UNAVAILABLE_CONTEXTS = 41,
    KX_STAT_UNKNOWN_CONTEXTS = 42,
    KX_STAT_COUNT = 43
};

/* ---- console ------------------------------------------------------------------------- */
/* Runs one console command line as if typed. 1 when the command succeeded. */
int KXConsoleExecute(const char* line);
/* Runs a command, collecting its output into out (outSize wide characters)
 * and, when file is given, writing it there too. Non-zero on success. */
int KXConsoleExecuteCommandCollect(const wchar_t* cmd, wchar_t* out, int outSize, FILE* file);
void KXConsoleReset(void);
int KXConsoleGetValue(const char* name, char* buf, int size);
int KXConsoleSetValue(const char* name, const char* value);
int KXConsolePushOwner(const char* owner);
/* current owner text (core-owned) or "" */
const char* KXConsoleGetOwner(void);
void KXConsolePopOwner(void);
/* arg: the rest of the line after the command words. Answers 1 ok, 0 failed. */
typedef int (*KX_CONSOLE_FN)(const wchar_t* arg, void* user);
int KXConsoleRegisterCommand(const wchar_t* words, const wchar_t* help, const wchar_t* usage,
                             KX_CONSOLE_FN cb, void* user);
int KXConsoleDeregisterCommand(const wchar_t* words);
int KXConsolePrintf(const wchar_t* fmt, ...);
/* Quotes text for a console line: double quotes, with \" \\ \n \r \t and
 * \xHH escapes for anything not printable. Returns the length it needs
 * (excluding the NUL); writes at most size bytes. */
int KXConsoleQuote(const char* bytes, int n, char* out, int size);
/* Reads back the quoted text KXConsoleQuote writes, at the start of text
 * (n bytes). Returns how many bytes of text it took, or -1 when text does
 * not begin with a whole quoted string. The unquoted bytes go to out (at
 * most size - 1 of them, then a NUL) and their count to *length; they are
 * never more than n. */
int KXConsoleUnquote(const char* text, int n, char* out, int size, int* length);

/* ---- interfaces and capture -------------------------------------------------------------- */
typedef struct KX_NETIF_IF_T {
    uint32_t ifIndex;                 /* as the kernel numbers interfaces */
    char name[64];
    int32_t type;                     /* IANAifType */
    uint32_t mtu;
    uint32_t speed;                   /* bits per second, saturated */
    unsigned char mac[6];
    int32_t adminStatus;              /* 1 up, 2 down */
    int32_t operStatus;
    uint32_t lastChange;              /* uptime ticks */
    KX_OCTETSTRING_T ipAddr;          /* 4 octets, or empty */
    int monitored;                    /* captured by the agent */
} KX_NETIF_IF_T;

typedef int (*KX_NETIF_EACH_FN)(KX_NETIF_IF_T* nif, void* user);
int KXNetifForEachIf(KX_NETIF_EACH_FN cb, void* user);
int KXNetifGetNumIfs(void);
KX_NETIF_IF_T* KXNetifGetIfInfo(int ifIndex);
KX_NETIF_IF_T* KXNetifGetDefaultIf(void);
void KXNetifRefreshIpInfo(void);
/* Promiscuous capture: 1 off, 2 on (applied at once to every monitored
 * interface). Other values are not taken: the setting stays as it was. */
int KXGetPromiscMode(void);
void KXSetPromiscMode(int mode);
/* 1 when KXSetPromiscMode takes the value, so a SET can refuse before commit */
int KXPromiscModeSupported(int mode);

#define KX_PACKET_MAX_LAYERS 8

typedef struct KX_PACKET_T {
    const KX_NETIF_IF_T* netif;
    const unsigned char* frame;
    int32_t length;                   /* octets captured: frame[0..length) may be read */
    int32_t layerCount;
    uint32_t layerOffset[KX_PACKET_MAX_LAYERS];
    uint32_t layerProto[KX_PACKET_MAX_LAYERS];
    uint32_t flags;                   /* 0x6: MAC destination not unicast */
    uint32_t time;                    /* uptime ticks */
    uint64_t stampUs;                 /* microseconds, finer stamp */
    unsigned char srcMac[6];
    int32_t networkLayer;             /* layer position of the network protocol, -1 none */
    int32_t addrLength;
    unsigned char srcAddr[16];        /* network order */
    unsigned char dstAddr[16];
    const void* pdirEntry[KX_PACKET_MAX_LAYERS];
    /* Octets the frame had on the wire, never below length: a capture file
     * written with a short snap length keeps only the first length octets,
     * so counts use wireLength and every read stays below length. */
    int32_t wireLength;
} KX_PACKET_T;

#define KX_NETIF_FILTER_MAX 8
typedef struct KX_NETIF_FILTER_T {
    struct {
        uint32_t protocolId;
        uint32_t reserved;
    } entries[KX_NETIF_FILTER_MAX];
    int count;
    int mode;                         /* 2: only frames matching the layer path; 1: every frame */
} KX_NETIF_FILTER_T;

typedef void (*KX_PACKET_FN)(const KX_PACKET_T* pkt, void* user);
int KXNetifRegister(int ifIndex, KX_NETIF_FILTER_T filter, KX_PACKET_FN cb, void* user, int flags);
int KXNetifRegisterFrag(int ifIndex, KX_NETIF_FILTER_T filter, KX_PACKET_FN cb, void* user, int flags);
void KXNetifDeregister(int id);
const char* KXGetProtocolDesc(int port);

#ifdef __cplusplus
}
#endif

#endif
