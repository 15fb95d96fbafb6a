/*
 * Tells remote file systems by their statfs type number, and sends statistics calls through a
 * replaceable function pointer, where null selects brenic::Statfs.
 */
#include "remote.h"

#include <atomic>

namespace filemon {

namespace {

std::atomic<StatfsFn> g_statfs{nullptr};

} // namespace

bool IsRemoteFsType(uint64_t type)
{
    switch (type) {
    case 0x6969:       // NFS
    case 0x517B:       // SMB
    case 0xFF534D42:   // CIFS
    case 0xFE534D42:   // SMB2
    case 0x00C36400:   // Ceph
    case 0x5346414F:   // AFS
    case 0x6B414653:   // kernel AFS
    case 0x01021997:   // 9P
    case 0x73757245:   // Coda
        return true;
    default:
        return false;
    }
}

int CallStatfs(const char* path, brenic::brenic_statfs_t* record, int waitMs, uint64_t slowMs)
{
    // Loaded once, so the null test and the call see the same pointer even if another thread
    // changes it in between.
    StatfsFn fn = g_statfs.load();
    return fn ? fn(path, record, waitMs, slowMs) : brenic::Statfs(path, record, waitMs, slowMs);
}

void SetStatfsForTest(StatfsFn fn)
{
    g_statfs.store(fn);
}

} // namespace filemon
