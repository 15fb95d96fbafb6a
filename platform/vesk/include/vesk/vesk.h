/* libvesk: the host's process table and a few host-wide figures, read from
 * /proc.
 *
 * A process list is a snapshot of the process ids present when it was last
 * refreshed; the fields of the current process are read when asked for, so a
 * process that ended since the refresh answers no fields (VeskGet returns 0)
 * and callers skip it. A list lives in caller storage (VESK_LIST, 5024 bytes)
 * and is used by one thread at a time; the module-level functions
 * (VeskUpTime, VeskMemorySize, ...) may be called from any thread at once.
 */
#ifndef VESK_VESK_H
#define VESK_VESK_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VESK_LIST_SIZE 5024

/* Opaque list storage: a pointer to the snapshot, padded to the size the
 * callers reserve. */
typedef struct VESK_LIST {
    void* impl;
    unsigned char reserved[VESK_LIST_SIZE - sizeof(void*)];
} VESK_LIST;

/* Field bits of VeskGet. */
enum {
    VESK_PID = 0x1,            /* pid */
    VESK_PPID = 0x2,           /* ppid */
    VESK_STATE = 0x8,          /* state: VESK_STATE_* */
    VESK_MEM_VIRTUAL = 0x20,   /* memFirst: virtual size, kB */
    VESK_MEM_RESIDENT = 0x40,  /* memSecond: resident size, kB */
    VESK_USER_TIME = 0x80,     /* userTime: hundredths of a second */
    VESK_SYSTEM_TIME = 0x100,  /* systemTime: hundredths of a second */
    VESK_COUNT = 0x1000,       /* count: threads of the process */
    VESK_FLAGS = 0x2000,       /* flags: VESK_FLAG_* */
    VESK_START = 0x8000,       /* startTime: clock ticks after boot; compare
                                  only with other start times */
    VESK_NAME = 0x10000,       /* name: the kernel's command name */
    VESK_ARGS = 0x40000,       /* args: the arguments after the program,
                                  separated by one blank */
    VESK_PATH = 0x80000        /* path: the program as started (argv[0]) */
};

/* Process states, from the least to the most active. */
enum {
    VESK_STATE_ZOMBIE = 0,     /* Z, X */
    VESK_STATE_STOPPED = 1,    /* T, t */
    VESK_STATE_WAITING = 2,    /* D: uninterruptible wait */
    VESK_STATE_SLEEPING = 3,   /* S, I and anything else */
    VESK_STATE_RUNNING = 4     /* R */
};

/* Flag bits. A kernel thread carries both: it is part of the operating
 * system and is never counted among the running user processes. */
enum {
    VESK_FLAG_SYSTEM = 0x1,
    VESK_FLAG_NOT_COUNTED = 0x2
};

#define VESK_NAME_MAX 255
#define VESK_TEXT_MAX 1023

typedef struct VESK_PROC {
    int pid;
    int ppid;
    int state;
    unsigned memFirst;
    unsigned memSecond;
    unsigned userTime;
    unsigned systemTime;
    unsigned count;
    unsigned flags;
    uint64_t startTime;
    char name[VESK_NAME_MAX + 1];
    char args[VESK_TEXT_MAX + 1];   /* cut at VESK_TEXT_MAX bytes */
    char path[VESK_TEXT_MAX + 1];
} VESK_PROC;

void VeskInitList(VESK_LIST* list);
void VeskDestroyList(VESK_LIST* list);
/* A new snapshot, rewound to before its first process. Returns the number of
 * processes, or -1 when /proc cannot be read (the list is then empty). */
int VeskRefreshList(VESK_LIST* list);
/* Moves to the next process: non-zero when there is one, 0 at the end. */
int VeskStep(VESK_LIST* list);
/* Fills the fields of the current process that mask names and returns the
 * bits it filled; 0 when there is no current process or it has ended. A text
 * the kernel does not give (a kernel thread's arguments) is empty and its
 * bit is not returned. */
unsigned VeskGet(VESK_LIST* list, unsigned mask, VESK_PROC* rec);

/* Ends process pid without making the caller wait: SIGTERM now, SIGKILL
 * after graceMs milliseconds if it still runs (graceMs <= 0: SIGKILL at
 * once). Refuses pid 1 and below, this process and its process group.
 * Returns 0 when the signal went out, -1 otherwise (errno says why). The
 * SIGKILL comes from a thread of the library's own, so the first call with a
 * grace keeps the library loaded until the process ends. */
int VeskBackgroundKill(int pid, int graceMs);

unsigned VeskUpTime(void);        /* host uptime, hundredths of a second */
unsigned VeskUpTimeSec(void);     /* host uptime, seconds */
int VeskSelf(void);               /* this process's pid */
unsigned VeskMemorySize(void);    /* physical memory, kB */
/* Cumulative processor time of all CPUs and its idle part, in one unit
 * (clock ticks); only differences mean anything. */
uint64_t VeskProcessorTime(void);
uint64_t VeskIdleTime(void);

/* Tests: read another directory in place of /proc (NULL: /proc again). */
void VeskSetProcRoot(const char* root);

#ifdef __cplusplus
}
#endif

#endif
