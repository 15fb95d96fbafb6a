/* libtrunk: a small C logging library. A caller sets up a handle (storage of
 * its own), adds output targets (a file with size-based rotation, the system
 * log, standard output, standard error), each with a range of levels and an
 * optional prefix format, and writes lines at a level.
 *
 * Prefix formats are expanded with strftime for the local time of the write,
 * then these escapes apply: "!!" an exclamation mark, "!L" the level name,
 * "!l" its first letter, "!n" the level number, "!c" the innermost context
 * text, "!s" a space; any other "!x" is dropped.
 *
 * With TRUNK_FLAG_FOLD, a run of identical lines at one level is written once
 * and summed up as "Repeated N times: ..." before the next different line
 * (or when the handle is freed).
 *
 * Writes from several threads are serialised by the handle's mutex; the
 * setters take it too. A write nested inside a write on the same thread
 * does not lock again.
 */
#ifndef TRUNK_TRUNK_H
#define TRUNK_TRUNK_H

#include <pthread.h>
#include <stdarg.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
  TRUNK_TARGET_FREE = 0,
  TRUNK_TARGET_FILE = 1,
  TRUNK_TARGET_SYSLOG = 2,
  TRUNK_TARGET_STDOUT = 3,
  TRUNK_TARGET_STDERR = 4
};

/* Levels; -1 gathers text for a later write instead of writing. */
enum {
  TRUNK_LEVEL_GATHER = -1,
  TRUNK_LEVEL_CRIT = 0,
  TRUNK_LEVEL_WARN = 1,
  TRUNK_LEVEL_INFO = 2,
  TRUNK_LEVEL_DEBUG = 3
};

#define TRUNK_FLAG_FOLD 0x1u

typedef struct TRUNK_TARGET_T {
  int32_t type;       /* TRUNK_TARGET_* */
  char* path;         /* file targets: owned copy */
  uint64_t maxSize;   /* bytes; 0: no rotation */
  int32_t keptFiles;  /* rotated files kept; 0: 9999999 */
  int32_t minLevel;
  int32_t maxLevel;
  char* prefix;       /* owned copy, or null for the handle's default */
} TRUNK_TARGET_T;

typedef struct TRUNK_T {
  pthread_mutex_t mutex;
  pthread_t owner;         /* thread holding the mutex */
  int32_t depth;           /* nesting of writes on the owning thread */
  TRUNK_TARGET_T* targets;
  int32_t targetCount;     /* slots, free ones included; -1 after TrunkFree */
  char* defaultPrefix;
  char* lastText;          /* last line written while folding */
  int32_t lastLevel;
  int32_t repeatCount;
  int32_t defaultMin;
  int32_t defaultMax;
  char** contexts;         /* innermost last */
  int32_t contextCount;
  int32_t syslogTargets;
  uint32_t flags;          /* TRUNK_FLAG_FOLD */
  char* gathered;
  int32_t gatheredLength;
} TRUNK_T;

int TrunkInit(TRUNK_T* h);
/* Writes a pending "Repeated" line, releases everything, destroys the mutex
 * and returns the result of that. */
int TrunkFree(TRUNK_T* h);

/* name: the path of a file target, the identity of a system-log target
 * (copied). Returns the slot index, or -1. */
int TrunkAddTarget(TRUNK_T* h, int type, const char* name);
void TrunkRemoveTarget(TRUNK_T* h, int index);
void TrunkSetFileRotation(TRUNK_T* h, int index, uint64_t maxSize, int keptFiles);
/* Negative bounds are left unchanged. */
void TrunkSetTargetLevel(TRUNK_T* h, int index, int minLevel, int maxLevel);
void TrunkSetDefaultLevels(TRUNK_T* h, int minLevel, int maxLevel);
/* A null format returns the target to the handle's default prefix. */
void TrunkSetTargetPrefix(TRUNK_T* h, int index, const char* format);
void TrunkSetDefaultPrefix(TRUNK_T* h, const char* format);
uint32_t TrunkGetFlags(TRUNK_T* h);
void TrunkSetFlags(TRUNK_T* h, uint32_t flags);

const char* TrunkPushContext(TRUNK_T* h, const char* text);
void TrunkPopContext(TRUNK_T* h);
const char* TrunkGetContext(TRUNK_T* h);

/* A null text writes the gathered text (and releases it). Returns 0 for the
 * outermost write, else the nesting depth still open; -1 for a freed handle. */
int TrunkWritez(TRUNK_T* h, int level, const char* text);
int TrunkWrite(TRUNK_T* h, int level, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
int TrunkWritev(TRUNK_T* h, int level, const char* format, va_list args);

#ifdef __cplusplus
}
#endif

#endif
