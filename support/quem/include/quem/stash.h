/* Stash records: small files under /var/tmp that several processes share,
 * guarded by whole-file fcntl locks. A record may carry a header that counts
 * the handles holding it open.
 *
 * Records live in a world-writable directory under predictable names, so
 * the library trusts nothing it finds there:
 *  - the last path component is never followed when it is a symbolic link;
 *  - a record opened for writing must be a regular file with one link,
 *    owned by the effective user; one opened for reading must be a regular
 *    file owned by the effective user or by root;
 *  - permissions are set only on a file this handle created;
 *  - lock waits are bounded (StashSetLockTimeout), and a wait that runs out
 *    fails the operation instead of hanging;
 *  - a closing handle removes only its own path, and only while that path
 *    still names the file it opened; paths stored inside a record are never
 *    acted on.
 * Failures are reported: StashStatus tells whether a handle is usable.
 */
#ifndef QUEM_STASH_H
#define QUEM_STASH_H

#ifdef __cplusplus
extern "C" {
#endif

/* Flags of StashOpen. */
enum {
    STASH_INSTALLATION = 0x0001,   /* low four bits equal to 1: per-installation suffix */
    STASH_HEADER = 0x0002,         /* the record has a header with an open count */
    STASH_FULLPATH = 0x0200,       /* the format is the whole path, used as it is */
    STASH_EXCLUSIVE = 0x0400,      /* fail when the record exists */
    STASH_MODE_0644 = 0x2000,      /* permissions set when the record is created */
    STASH_MODE_0666 = 0x4000,      /* wins over STASH_MODE_0644 */
    STASH_OWN = 0x8000             /* read-write, create when absent, removed on close */
};

/* Flags of StashRemoveStale. */
enum {
    STASH_STALE_PID_IN_NAME = 0x0001,  /* the digits after the prefix are the process id */
    STASH_STALE_SUFFIX = 0x0002        /* names may end in "@" and an installation suffix */
};

/* Longest record path and name, in characters. */
#define STASH_PATH_MAX 1023

typedef struct STASH_T STASH_T;

/* Records the real path of the executable; it names per-installation
 * records. Returns that path, or null when it cannot be resolved (then "."
 * is recorded). Call once at start, before other threads run. */
const char* StashSetExecName(const char* path);
/* The recorded executable path ("." until set or when unresolved). */
const char* StashGetExecName(void);

/* Points the library at another record directory (null: back to
 * "/var/tmp"); for tests. Returns the directory in effect. Call before
 * other threads run. */
const char* StashSetDirectory(const char* dir);

/* Opens a record; the name is the format applied to the arguments (or the
 * whole path with STASH_FULLPATH). Returns a handle even when the record
 * could not be opened or prepared: StashStatus then reports why and every
 * other operation on it fails. Null only when memory runs out. */
STASH_T* StashOpen(unsigned flags, const char* fmt, ...)
    __attribute__((format(printf, 2, 3)));

/* 0 when the handle is usable, else an errno value (ENOENT, ELOOP for a
 * symbolic link, EPERM for a foreign or unsafe file, ETIMEDOUT for a lock
 * held too long, ENAMETOOLONG, EEXIST with STASH_EXCLUSIVE, ...). */
int StashStatus(const STASH_T* h);
/* The record's path ("" for a null handle). */
const char* StashPath(const STASH_T* h);

/* Reads up to size data bytes under a shared lock. Returns the count read;
 * 0 when the record could not be locked or its header is missing or bad. */
int StashGet(STASH_T* h, void* buf, int size);
/* Replaces the data under an exclusive lock and truncates the file after it.
 * 1 on success, 0 when the record could not be locked, its header is
 * missing or bad, or the write failed. */
int StashPut(STASH_T* h, const void* data, int size);
/* Closes the handle and, when the rules say so, removes the record; frees
 * the handle. With a header the record goes when the open count reaches 0,
 * when this handle created it, or when it was opened with STASH_OWN. A null
 * handle is ignored. */
void StashClose(STASH_T* h);
/* Re-creates the record at the handle's path with the same content (for a
 * record that someone removed) and replaces the handle. Returns 1 when
 * done; 0 leaves the old handle in place. */
int StashRecover(STASH_T** h);

/* Removes the records a process left behind when it ended without closing
 * them (killed, crashed). A record qualifies only when its name is prefix,
 * a process id or port in decimal (no leading zero) and, with
 * STASH_STALE_SUFFIX, optionally "@" and a suffix; when it is a regular
 * file with one link owned by the effective user (links are never
 * followed); and when its process is gone. The process id is the name's
 * number with STASH_STALE_PID_IN_NAME, otherwise the record's data: decimal
 * digits and an optional line end. A record whose process id cannot be
 * read, whose process exists (whoever owns it) or that someone holds locked
 * stays. Returns the number removed, -1 when the directory cannot be read. */
int StashRemoveStale(unsigned flags, const char* prefix);

/* Whole-file lock on a descriptor: kind 0 shared, 1 exclusive, 2 release.
 * Waits at most the stash lock timeout (signals do not cut the wait short).
 * 1 when done, 0 on failure (errno says why; ETIMEDOUT when the wait ran
 * out). */
int LockFile(int fd, int kind);
/* The same with an explicit limit in milliseconds (negative: no limit). */
int LockFileTimed(int fd, int kind, int timeoutMs);
/* Sets the process-wide lock wait limit in milliseconds (default 1000);
 * returns the previous one. */
int StashSetLockTimeout(int timeoutMs);

#ifdef __cplusplus
}
#endif

#endif
