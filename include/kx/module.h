/* Entry points every plug-in module exports; the core finds them by name. */
#ifndef KX_MODULE_H
#define KX_MODULE_H

#include <kx/kx.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ownId: the module's sub-agent id, passed as the requester when it loads
 * or unloads other modules. Answers 1 when started, 0 when it failed. */
int KXSubAgentInit(int ownId);
/* the module's static information record */
const KX_SUBAGENT_INFO_T* KXSubAgentInfo(void);
/* optional: writes the module's state into out (console command lines) */
int KXSubAgentSave(int reserved, FILE* out);
/* deregisters, stops timers and threads, saves its own files, unloads what it loaded */
int KXSubAgentClose(void);

#ifdef __cplusplus
}
#endif

/* the values every module gives in its information record */
#define KX_MODULE_VENDOR "Zelkor Corporation"
#define KX_MODULE_BUILD "78"
#define KX_MODULE_BUILD_DATE "May 17 2013"

#endif
