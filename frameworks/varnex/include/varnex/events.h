/* The event interface of libvarnex. An event is an active RMON event row of
 * rmonc-module; modules raise events with KXEventPulse and register handlers
 * for them. Safe to call from any thread. */
#ifndef VARNEX_EVENTS_H
#define VARNEX_EVENTS_H

#include <kx/kx.h>

#ifndef __cplusplus
#include <stdbool.h>
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* context: whatever the pulsing module passed, handed on unchanged */
typedef void (*KX_EVENT_HANDLER_FN)(int index, void* user, void* context);
typedef void (*KX_EVENT_HANDLERV_FN)(int index, void* user, void* context, const KX_VARBINDLIST_T* binds);

/* Handler ids start at 2; 0 when the event does not exist. */
int KXEventRegister(int index, KX_EVENT_HANDLER_FN handler, void* user);
int KXEventRegisterV(int index, KX_EVENT_HANDLERV_FN handler, void* user);
/* true when a handler was removed. A pulse already running on another
 * thread may still make one last call of it. */
bool KXEventDeregister(int id);
bool KXEventVerify(int index);
/* true and *type (1 none, 2 log, 3 snmp-trap, 4 log-and-trap) when the event
 * exists; *type is left alone otherwise */
bool KXEventType(int index, int* type);
/* Sends the event's trap (types 3 and 4), tells the listener and calls the
 * handlers in registration order; nothing for an index without event.
 * The caller keeps the identifiers and the list. Always 0. */
int KXEventPulse(int index, const KX_OBJID_T* trapOid, const KX_OBJID_T* enterprise, int specific,
                 const KX_VARBINDLIST_T* binds, void* context);

#ifdef __cplusplus
}
#endif

#endif
