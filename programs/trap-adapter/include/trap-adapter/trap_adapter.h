/* The entry points of an adapter that would forward traps to an event
 * console. This build forwards nothing: every entry point answers at once. */
#ifndef TRAP_ADAPTER_H
#define TRAP_ADAPTER_H

#ifdef __cplusplus
extern "C" {
#endif

/* 2: not supported */
int snmp2YaroAdapter_init(void);
/* 2: not supported (the export is spelled so) */
int snmp2YaroAdapter_nofity(void);
/* 0 */
int snmp2YaroAdapter_cleanup(void);

#ifdef __cplusplus
}
#endif

#endif
