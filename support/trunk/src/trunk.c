/*
 * Writes log lines to a handle's targets, with a prefix per target, size-based file rotation and
 * folding of repeated lines. Calls that change or use the handle run between Enter and Leave,
 * which make its mutex re-entrant for the owning thread. Formatted writes pass through TrunkWritev
 * into TrunkWritez, which gathers text, folds repeats, builds prefixes and hands the line to each
 * accepting target. Folding re-enters TrunkWritez through FlushRepeated, so that path depends on
 * the nesting depth. TrunkInit must come first; after TrunkFree a target count of -1 turns later
 * calls away before they touch the destroyed mutex.
 */
#define _GNU_SOURCE
#include "trunk/trunk.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#define PREFIX_MAX 511
#define ROTATED_NAME_MAX 511
/* Formatted lines are cut to this many bytes. Text given straight to TrunkWritez has no such
   limit. */
#define FORMATTED_MAX 1535
#define REPEATED_MAX 254

static const char kBuiltinPrefix[] = "%Y-%m-%d %H:%M:%S: ";

/* openlog keeps the identity pointer, and the system log is one per
 * process: keep our own copy for as long as it is open. */
static pthread_mutex_t g_identMutex = PTHREAD_MUTEX_INITIALIZER;
static char* g_ident;

/* ---- taking the handle ---------------------------------------------------
 * depth and owner are read by threads that do not hold the mutex, to tell
 * whether they already own it: atomic accesses keep that read well defined. */

static int OwnedByMe(TRUNK_T* h) {
  /* A thread that sees another's depth above 0 also sees the owner stored before it, so a stale
     owner value from its own earlier hold cannot pass for current ownership. */
  return __atomic_load_n(&h->depth, __ATOMIC_ACQUIRE) > 0 &&
         pthread_equal(__atomic_load_n(&h->owner, __ATOMIC_RELAXED), pthread_self());
}

static void Enter(TRUNK_T* h) {
  if (!OwnedByMe(h)) {
    pthread_mutex_lock(&h->mutex);
    /* The owner is stored before the depth is raised, because the release store of depth is what
       publishes it to OwnedByMe. */
    __atomic_store_n(&h->owner, pthread_self(), __ATOMIC_RELAXED);
  }
  __atomic_store_n(&h->depth, h->depth + 1, __ATOMIC_RELEASE);
}

/* Returns the depth still open. */
static int Leave(TRUNK_T* h) {
  const int32_t depth = h->depth - 1;
  /* The depth must reach 0 before the unlock. Stored afterwards, it could overwrite the depth of a
     thread that has just taken the mutex. */
  __atomic_store_n(&h->depth, depth, __ATOMIC_RELEASE);
  if (depth == 0) pthread_mutex_unlock(&h->mutex);
  return depth;
}

static int ValidIndex(const TRUNK_T* h, int index) {
  return index >= 0 && index < h->targetCount;
}

/* Returns a non-empty string for any level, which lets BuildPrefix take its first character for
   "!l" without a check. */
static const char* LevelName(int level) {
  switch (level) {
    case 0: return "Crit";
    case 1: return "Warn";
    case 2: return "Info";
    case 3: return "Debg";
    default: return "?";
  }
}

/* ---- set-up ---------------------------------------------------------------- */

int TrunkInit(TRUNK_T* h) {
  memset(h, 0, sizeof(*h));
  pthread_mutex_init(&h->mutex, NULL);
  h->owner = pthread_self();
  h->depth = 0;
  /* The built-in prefix is not heap memory. The code that replaces or releases defaultPrefix
     compares the pointer with kBuiltinPrefix first and frees only other values. */
  h->defaultPrefix = (char*)kBuiltinPrefix;
  h->lastLevel = -1;
  h->defaultMin = 0;
  h->defaultMax = 3;
  return 0;
}

static void CloseSyslogTarget(TRUNK_T* h) {
  if (h->syslogTargets > 0 && --h->syslogTargets == 0) {
    pthread_mutex_lock(&g_identMutex);
    /* The log is closed before the identity is freed, since openlog kept that pointer. */
    closelog();
    free(g_ident);
    g_ident = NULL;
    pthread_mutex_unlock(&g_identMutex);
  }
}

/* Needs the type still set, to give back the system-log count. The zeroed slot has null pointers,
   so TrunkFree can run this over slots that are already free. */
static void ClearSlot(TRUNK_T* h, TRUNK_TARGET_T* t) {
  if (t->type == TRUNK_TARGET_SYSLOG) CloseSyslogTarget(h);
  free(t->path);
  free(t->prefix);
  memset(t, 0, sizeof(*t));
  t->type = TRUNK_TARGET_FREE;
}

static void FlushRepeated(TRUNK_T* h);

/* The pending summary goes out first, while targets, prefix and contexts still exist. The mutex is
   released before it is destroyed, as destroying a locked one is undefined. A second call returns
   EINVAL. */
int TrunkFree(TRUNK_T* h) {
  if (h->targetCount < 0) return EINVAL;
  Enter(h);
  FlushRepeated(h);
  for (int i = 0; i < h->targetCount; ++i) ClearSlot(h, &h->targets[i]);
  free(h->targets);
  h->targets = NULL;
  h->targetCount = -1;
  if (h->defaultPrefix != kBuiltinPrefix) free(h->defaultPrefix);
  h->defaultPrefix = NULL;
  free(h->lastText);
  h->lastText = NULL;
  for (int i = 0; i < h->contextCount; ++i) free(h->contexts[i]);
  free(h->contexts);
  h->contexts = NULL;
  h->contextCount = 0;
  free(h->gathered);
  h->gathered = NULL;
  h->gatheredLength = 0;
  Leave(h);
  return pthread_mutex_destroy(&h->mutex);
}

/* Reuses the first free slot before growing the array, so existing indexes keep their meaning.
   Growing may move the array, so a target pointer must not be kept across this call. */
int TrunkAddTarget(TRUNK_T* h, int type, const char* name) {
  if (h->targetCount < 0 || type < TRUNK_TARGET_FILE || type > TRUNK_TARGET_STDERR) return -1;
  if ((type == TRUNK_TARGET_FILE || type == TRUNK_TARGET_SYSLOG) && name == NULL) return -1;
  Enter(h);
  int index = -1;
  for (int i = 0; i < h->targetCount; ++i) {
    if (h->targets[i].type == TRUNK_TARGET_FREE) {
      index = i;
      break;
    }
  }
  if (index < 0) {
    TRUNK_TARGET_T* grown = realloc(h->targets, sizeof(TRUNK_TARGET_T) * (size_t)(h->targetCount + 1));
    if (grown == NULL) {
      Leave(h);
      return -1;
    }
    h->targets = grown;
    index = h->targetCount++;
  }
  TRUNK_TARGET_T* t = &h->targets[index];
  /* A slot fresh from realloc holds indeterminate bytes; zeroing also gives no rotation and the
     default prefix. */
  memset(t, 0, sizeof(*t));
  t->minLevel = h->defaultMin;
  t->maxLevel = h->defaultMax;
  if (type == TRUNK_TARGET_FILE) {
    t->path = strdup(name);
    if (t->path == NULL) {
      t->type = TRUNK_TARGET_FREE;
      Leave(h);
      return -1;
    }
  } else if (type == TRUNK_TARGET_SYSLOG) {
    /* The first system-log target of the handle opens the log with its name; further ones just
       raise the count and their names are not used. */
    if (h->syslogTargets == 0) {
      char* ident = strdup(name);
      if (ident == NULL) {
        t->type = TRUNK_TARGET_FREE;
        Leave(h);
        return -1;
      }
      pthread_mutex_lock(&g_identMutex);
      openlog(ident, LOG_PID, LOG_DAEMON);
      /* The old identity is freed only after openlog has switched to the new one, so the system
         log does not hold a dangling pointer. */
      free(g_ident);
      g_ident = ident;
      pthread_mutex_unlock(&g_identMutex);
    }
    ++h->syslogTargets;
  }
  /* The type is set last: a failure above leaves the slot free, to be reused by a later call. */
  t->type = type;
  Leave(h);
  return index;
}

/* The slot is emptied but stays in the array, so the indexes of the other targets do not shift. */
void TrunkRemoveTarget(TRUNK_T* h, int index) {
  if (h->targetCount < 0) return;
  Enter(h);
  if (ValidIndex(h, index) && h->targets[index].type != TRUNK_TARGET_FREE)
    ClearSlot(h, &h->targets[index]);
  Leave(h);
}

void TrunkSetFileRotation(TRUNK_T* h, int index, uint64_t maxSize, int keptFiles) {
  if (h->targetCount < 0) return;
  Enter(h);
  if (ValidIndex(h, index) && h->targets[index].type == TRUNK_TARGET_FILE) {
    h->targets[index].maxSize = maxSize;
    /* A negative count becomes 0, which Rotate takes as its 9999999 limit. */
    h->targets[index].keptFiles = keptFiles < 0 ? 0 : keptFiles;
  }
  Leave(h);
}

void TrunkSetTargetLevel(TRUNK_T* h, int index, int minLevel, int maxLevel) {
  if (h->targetCount < 0) return;
  Enter(h);
  if (ValidIndex(h, index)) {
    if (minLevel >= 0) h->targets[index].minLevel = minLevel;
    if (maxLevel >= 0) h->targets[index].maxLevel = maxLevel;
  }
  Leave(h);
}

/* Affects targets added later; existing ones keep the range copied when they were added. Reversed
   bounds are swapped, so 3 and 1 are stored as 1 and 3. */
void TrunkSetDefaultLevels(TRUNK_T* h, int minLevel, int maxLevel) {
  if (h->targetCount < 0) return;
  Enter(h);
  if (minLevel > maxLevel) {
    const int swap = minLevel;
    minLevel = maxLevel;
    maxLevel = swap;
  }
  h->defaultMin = minLevel;
  h->defaultMax = maxLevel;
  Leave(h);
}

void TrunkSetTargetPrefix(TRUNK_T* h, int index, const char* format) {
  if (h->targetCount < 0) return;
  Enter(h);
  if (ValidIndex(h, index)) {
    char* copy = format ? strdup(format) : NULL;
    /* If the copy fails, the previous prefix stays in use. A null format frees it and stores null. */
    if (format == NULL || copy != NULL) {
      free(h->targets[index].prefix);
      h->targets[index].prefix = copy;
    }
  }
  Leave(h);
}

void TrunkSetDefaultPrefix(TRUNK_T* h, const char* format) {
  if (h->targetCount < 0 || format == NULL) return;
  Enter(h);
  char* copy = strdup(format);
  if (copy != NULL) {
    if (h->defaultPrefix != kBuiltinPrefix) free(h->defaultPrefix);
    h->defaultPrefix = copy;
  }
  Leave(h);
}

/* Reads without the mutex, which is why flags are stored atomically elsewhere. */
uint32_t TrunkGetFlags(TRUNK_T* h) { return __atomic_load_n(&h->flags, __ATOMIC_RELAXED); }

void TrunkSetFlags(TRUNK_T* h, uint32_t flags) {
  if (h->targetCount < 0) return;
  Enter(h);
  __atomic_store_n(&h->flags, flags, __ATOMIC_RELAXED);
  Leave(h);
}

/* ---- contexts -------------------------------------------------------------- */

static const char* PushContextLocked(TRUNK_T* h, const char* text) {
  /* The handle owns this copy, and the returned pointer lasts until the context is popped or the
     handle freed. Null text is stored as an empty string. */
  char* copy = strdup(text ? text : "");
  if (copy == NULL) return NULL;
  char** grown = realloc(h->contexts, sizeof(char*) * (size_t)(h->contextCount + 1));
  if (grown == NULL) {
    free(copy);
    return NULL;
  }
  h->contexts = grown;
  h->contexts[h->contextCount++] = copy;
  return copy;
}

static void PopContextLocked(TRUNK_T* h) {
  if (h->contextCount > 0) free(h->contexts[--h->contextCount]);
}

const char* TrunkPushContext(TRUNK_T* h, const char* text) {
  if (h->targetCount < 0) return NULL;
  Enter(h);
  const char* copy = PushContextLocked(h, text);
  Leave(h);
  return copy;
}

void TrunkPopContext(TRUNK_T* h) {
  if (h->targetCount < 0) return;
  Enter(h);
  PopContextLocked(h);
  Leave(h);
}

const char* TrunkGetContext(TRUNK_T* h) {
  if (h->targetCount < 0) return NULL;
  Enter(h);
  const char* text = h->contextCount > 0 ? h->contexts[h->contextCount - 1] : NULL;
  Leave(h);
  return text;
}

/* ---- prefixes -------------------------------------------------------------- */

static void Append(char* out, size_t* n, const char* text) {
  while (*text && *n < PREFIX_MAX) out[(*n)++] = *text++;
}

/* strftime runs before the "!" escapes, so percent signs in the context text are not expanded.
   With level 1, "[!l!n] " becomes "[W1] ". The result is cut at PREFIX_MAX bytes, and a lone "!"
   at the end is dropped. */
static void BuildPrefix(char out[PREFIX_MAX + 1], const char* format, time_t now, int level,
                        const char* context) {
  char expanded[4096];
  struct tm tm;
  if (localtime_r(&now, &tm) != NULL) {
    /* A return of 0 means an empty result or one that did not fit; the buffer's contents are then
       unspecified, so it is emptied. */
    if (strftime(expanded, sizeof(expanded), format, &tm) == 0) expanded[0] = '\0';
  } else {
    snprintf(expanded, sizeof(expanded), "%s", format);
  }
  size_t n = 0;
  for (const char* p = expanded; *p && n < PREFIX_MAX; ++p) {
    if (*p != '!') {
      out[n++] = *p;
      continue;
    }
    if (p[1] == '\0') break;
    char number[16];
    switch (*++p) {
      case '!': out[n++] = '!'; break;
      case 'L': Append(out, &n, LevelName(level)); break;
      case 'l': out[n++] = LevelName(level)[0]; break;
      case 'n':
        snprintf(number, sizeof(number), "%d", level);
        Append(out, &n, number);
        break;
      case 'c': Append(out, &n, context); break;
      case 's': out[n++] = ' '; break;
      default: break;
    }
  }
  out[n] = '\0';
}

/* ---- files ----------------------------------------------------------------- */

static int Exists(const char* path) {
  struct stat st;
  return stat(path, &st) == 0;
}

/* Shifts path.1, path.2 and so on up by one, then moves the live file to path.1. With kept 3 and
   files .1 to .3 present, .3 is removed, .2 becomes .3, .1 becomes .2 and the live file becomes
   .1. The search stops at the first missing number, so files beyond a gap stay as they are. */
static void Rotate(const char* path, int kept) {
  const long n = kept == 0 ? 9999999L : kept;
  char from[ROTATED_NAME_MAX + 1], to[ROTATED_NAME_MAX + 1];
  long i = 1;
  for (;; ++i) {
    snprintf(from, sizeof(from), "%s.%ld", path, i);
    if (i >= n || !Exists(from)) break;
  }
  if (i == n && Exists(from)) remove(from);
  /* Runs from the highest number down, so each rename lands on a name just vacated; going upwards
     would overwrite the next file. */
  for (long k = i - 1; k >= 1; --k) {
    snprintf(from, sizeof(from), "%s.%ld", path, k);
    snprintf(to, sizeof(to), "%s.%ld", path, k + 1);
    if (rename(from, to) != 0) return; /* keep writing to the unrotated file */
  }
  snprintf(to, sizeof(to), "%s.1", path);
  rename(path, to);
}

static void WriteFile(TRUNK_TARGET_T* t, const char* prefix, const char* text, const char* ending) {
  const size_t lp = strlen(prefix), lt = strlen(text), le = strlen(ending);
  struct stat st;
  /* Rotates before the line that would pass the limit. With maxSize 1000 and 980 bytes in the
     file, a 20-byte line still fits and a 21-byte one rotates. A missing file needs no rotation. */
  if (t->maxSize != 0 && stat(t->path, &st) == 0 &&
      (uint64_t)st.st_size + lp + lt + le > t->maxSize)
    Rotate(t->path, t->keptFiles);
  /* The path is opened anew for each line, so after a rotation this creates the fresh file. If it
     cannot be opened, the line is dropped for this target. */
  const int fd = open(t->path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  /* One write per line, so lines of concurrent writers never mix. */
  char* line = malloc(lp + lt + le);
  if (line != NULL) {
    memcpy(line, prefix, lp);
    memcpy(line + lp, text, lt);
    memcpy(line + lp + lt, ending, le);
    (void)!write(fd, line, lp + lt + le);
    free(line);
  }
  close(fd);
}

static int SyslogPriority(int level) {
  switch (level) {
    case 0: return LOG_ERR;
    case 1: return LOG_WARNING;
    case 2: return LOG_INFO;
    case 3: return LOG_DEBUG;
    default: return LOG_NOTICE;
  }
}

/* ---- writing --------------------------------------------------------------- */

static int Accepts(const TRUNK_TARGET_T* t, int level) {
  return t->type != TRUNK_TARGET_FREE && level >= t->minLevel && level <= t->maxLevel;
}

/* Writes the "Repeated" line of a folded run; handle held. */
static void FlushRepeated(TRUNK_T* h) {
  if (h->repeatCount <= 0 || h->lastText == NULL) {
    h->repeatCount = 0;
    return;
  }
  char line[REPEATED_MAX + 1];
  size_t lt = strlen(h->lastText);
  if (lt > 0 && h->lastText[lt - 1] == '\n') --lt; /* no blank line after it */
  /* A long text is cut here and loses its final newline; the nested write then adds one. */
  snprintf(line, sizeof(line), "Repeated %d times: %.*s\n", h->repeatCount, (int)lt, h->lastText);
  const uint32_t flags = h->flags;
  h->repeatCount = 0;
  /* The empty context makes "!c" expand to nothing in the summary, rather than to the context of
     whichever write triggered it. */
  PushContextLocked(h, "");
  /* Folding is off during the nested write; otherwise the summary would itself be folded and
     replace lastText. */
  __atomic_store_n(&h->flags, flags & ~TRUNK_FLAG_FOLD, __ATOMIC_RELAXED);
  TrunkWritez(h, h->lastLevel, line);
  __atomic_store_n(&h->flags, flags, __ATOMIC_RELAXED);
  PopContextLocked(h);
}

int TrunkWritez(TRUNK_T* h, int level, const char* text) {
  if (h->targetCount < 0) return -1;
  Enter(h);
  int usedGathered = 0;
  if (text == NULL) {
    if (level == TRUNK_LEVEL_GATHER) return Leave(h); /* nothing to gather */
    usedGathered = h->gathered != NULL;
    text = usedGathered ? h->gathered : "";
  }

  if (level == TRUNK_LEVEL_GATHER) {
    const size_t add = strlen(text);
    /* Pieces are joined without a separator: "ab" then "cd" gives "abcd", length 4. If memory runs
       out, the earlier text is kept and the new piece dropped. */
    char* grown = realloc(h->gathered, (size_t)h->gatheredLength + add + 1);
    if (grown != NULL) {
      memcpy(grown + h->gatheredLength, text, add + 1);
      h->gathered = grown;
      h->gatheredLength += (int32_t)add;
    }
    return Leave(h);
  }

  /* A line that no target accepts skips the folding state as well, so it does not break a run of
     identical lines around it. */
  int any = 0;
  for (int i = 0; i < h->targetCount && !any; ++i) any = Accepts(&h->targets[i], level);
  if (any) {
    const size_t lt = strlen(text);
    const char* ending = lt > 0 && text[lt - 1] == '\n' ? "" : "\n";
    int skip = 0;
    if (h->flags & TRUNK_FLAG_FOLD) {
      /* Three writes of "x" followed by "y" give "x", "Repeated 2 times: x" and "y": the first is
         written, the next two are counted, and the different line flushes the count. */
      if (h->lastText != NULL && level == h->lastLevel && strcmp(text, h->lastText) == 0) {
        ++h->repeatCount;
        skip = 1;
      } else {
        FlushRepeated(h); /* precedes the new line, at the repeated line's level */
        free(h->lastText);
        h->lastText = strdup(text);
        if (h->lastText == NULL) h->repeatCount = 0;
      }
    }
    if (!skip) {
      const char* context = h->contextCount > 0 ? h->contexts[h->contextCount - 1] : "";
      /* One time is taken for the line, so all its targets show the same moment. */
      const time_t now = time(NULL);
      char defaultPrefix[PREFIX_MAX + 1], own[PREFIX_MAX + 1];
      BuildPrefix(defaultPrefix, h->defaultPrefix ? h->defaultPrefix : kBuiltinPrefix, now,
                  level, context);
      for (int i = 0; i < h->targetCount; ++i) {
        TRUNK_TARGET_T* t = &h->targets[i];
        if (!Accepts(t, level)) continue;
        const char* prefix = defaultPrefix;
        if (t->prefix != NULL) {
          BuildPrefix(own, t->prefix, now, level, context);
          prefix = own;
        }
        switch (t->type) {
          case TRUNK_TARGET_FILE: WriteFile(t, prefix, text, ending); break;
          /* The text is passed as an argument, so percent signs in it are not read as formats. The
             line ending is left out here. */
          case TRUNK_TARGET_SYSLOG: syslog(SyslogPriority(level), "%s%s", prefix, text); break;
          case TRUNK_TARGET_STDOUT:
            fputs(prefix, stdout);
            fputs(text, stdout);
            fputs(ending, stdout);
            fflush(stdout);
            break;
          case TRUNK_TARGET_STDERR:
            fputs(prefix, stderr);
            fputs(text, stderr);
            fputs(ending, stderr);
            fflush(stderr);
            break;
          default: break;
        }
      }
    }
    h->lastLevel = level;
  }
  /* Gathered text is released even when no target accepted it, so the next gathering starts empty. */
  if (usedGathered) {
    free(h->gathered);
    h->gathered = NULL;
    h->gatheredLength = 0;
  }
  return Leave(h);
}

int TrunkWritev(TRUNK_T* h, int level, const char* format, va_list args) {
  if (format == NULL) return TrunkWritez(h, level, NULL);
  char line[FORMATTED_MAX + 1];
  vsnprintf(line, sizeof(line), format, args);
  return TrunkWritez(h, level, line);
}

int TrunkWrite(TRUNK_T* h, int level, const char* format, ...) {
  if (format == NULL) return TrunkWritez(h, level, NULL);
  va_list args;
  va_start(args, format);
  const int rc = TrunkWritev(h, level, format, args);
  va_end(args);
  return rc;
}
