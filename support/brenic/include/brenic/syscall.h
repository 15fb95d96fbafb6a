// Time-limited system calls of libbrenic. Calls that can block for long (the
// statistics of a hung network mount, an open of a device, a name lookup) run
// as jobs on one shared worker pool; the caller waits only as long as it
// allows. When the call has not finished in time the answer is
// BRENIC_NOT_FINISHED (-1000) and the job stays registered under a key built
// from the arguments, so the next call with the same arguments collects its
// result instead of starting another blocked call.
//
// Slow threshold (milliseconds, unsigned): when a finished call took at least
// that long it is started again in the background, so the next caller gets a
// fresh result at once; the largest value (-1) never re-runs.
//
// No wait holds a lock that other callers need: a call blocked on one path
// never delays calls for other paths. At most kMaxUnfinishedCalls calls may be
// outstanding at once; beyond that a new call is not started (it answers -1000
// and is logged), so hung calls cannot use up the pool.
#pragma once

#include <netdb.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/types.h>

namespace brenic {

constexpr int BRENIC_NOT_FINISHED = -1000;
constexpr int kMaxUnfinishedCalls = 64;

// File-system statistics. When the total block count exceeds 0x7fffffff the
// block counts are halved and the fragment size doubled until it fits.
struct brenic_statfs_t {
  uint64_t f_frsize;  // fragment size
  uint64_t f_blocks;  // total blocks
  uint64_t f_bfree;   // free blocks
  uint64_t f_bavail;  // blocks available to unprivileged users
  uint64_t f_files;   // total inodes
  uint64_t f_ffree;   // free inodes
  uint64_t f_favail;  // inodes available to unprivileged users
  uint64_t f_type;    // file-system type (statfs magic, e.g. 0x6969 NFS)
  uint32_t f_fsid;    // first word of the file-system id
};

enum brenic_syscall_error_t { SYSCALL_FOUND = 0, SYSCALL_FAILED = 1, SYSCALL_NOT_FINISHED = 2 };

// 0 with the record filled, -1 when the statistics calls failed, or -1000.
// With a null record the call is only started.
int Statfs(const char* path, brenic_statfs_t* record, int waitMs, uint64_t slowMs);

// ioctl on a duplicate of fd with a copy of the caller's buffer (size bytes,
// copied in before and out after the call). The key is the request and
// name. A call still running answers -1000 at once.
int Ioctl(const char* name, int fd, unsigned long request, void* buffer, size_t size, int waitMs,
          uint64_t slowMs);

// open(path, flags) in the background; answers the descriptor, -1, or -1000.
// With O_NONBLOCK in flags the caller never waits (the open itself is made
// without it) and collects the descriptor on a later call. A created file
// gets mode 0600.
int Open(const char* path, int flags, int waitMs, uint64_t slowMs);

// Mode bits of the lookups.
constexpr int HOSTENT_FORWARD = 0x1;  // name to addresses
constexpr int HOSTENT_REVERSE = 0x2;  // dotted IPv4 text to name

// Called once per call, on the pool's worker or on the caller's thread, with
// the host text, the entry found (null when none; valid during the call only)
// and the caller's texts.
typedef void (*hostent_callback_t)(const char* host, const struct hostent* entry, int count,
                                   const char* const* texts);

// Looks host up in the background and waits up to waitMs. The error code
// (when err is not null) is SYSCALL_FOUND, SYSCALL_FAILED or
// SYSCALL_NOT_FINISHED. Answers a copy of the entry found, owned by the
// caller (FreeHostEnt), or null.
struct hostent* GetHostEnt(const char* host, int waitMs, brenic_syscall_error_t* err, int mode,
                           hostent_callback_t callback, int count, const char* const* texts);
struct hostent* GetHostEntV(const char* host, int waitMs, brenic_syscall_error_t* err, int mode,
                            hostent_callback_t callback, int count, ...);
// A deep copy in one allocation; null for null.
struct hostent* CopyHostEnt(const struct hostent* entry);
void FreeHostEnt(struct hostent* entry);

// Runs a command line: blanks separate arguments outside double quotes,
// double quotes group (and are dropped), a backslash takes the next
// character literally; at most 255 arguments within 4096 bytes (-1, E2BIG
// beyond). The program is found through PATH; the child keeps only the
// standard descriptors and exits with 69 when it cannot run the program.
// Answers the child's process id, or -1.
pid_t Spawn(const char* commandLine);
FILE* Popen(const char* command, const char* mode);
pid_t Fork();

// Splits a command line as Spawn does; false when it exceeds the limits.
bool SplitCommandLine(const char* commandLine, char* buffer, size_t bufferSize, char** argv,
                      int maxArgs, int* argc);

}  // namespace brenic
