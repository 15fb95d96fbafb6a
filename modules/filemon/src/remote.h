// Which file systems count as remote, and the statistics call used to tell.
#ifndef FILEMON_REMOTE_H
#define FILEMON_REMOTE_H

#include <brenic/syscall.h>

#include <cstdint>

namespace filemon {

// NFS, SMB, CIFS, SMB2, Ceph, AFS, 9P and Coda, by their statfs magic numbers.
bool IsRemoteFsType(uint64_t type);

// The time-limited statistics call (brenic::Statfs unless a test puts its
// own in; null puts it back).
using StatfsFn = int (*)(const char* path, brenic::brenic_statfs_t* record, int waitMs, uint64_t slowMs);
int CallStatfs(const char* path, brenic::brenic_statfs_t* record, int waitMs, uint64_t slowMs);
void SetStatfsForTest(StatfsFn fn);

} // namespace filemon

#endif
