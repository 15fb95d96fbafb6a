// hostres-module ("hostres"): entry points. The groups live in twelve slots
// in a fixed order; they are created in that order and then initialised in
// that order, because the disks claim their device numbers first (so a
// network interface, not a disk, moves when the two meet), the device table
// collects the rows of the processor, disk storage, network and printer
// groups, the file-system table looks up the storage indexes and the
// partition table the file-system indexes.
// The module has no save entry: its state is its index files.
#include "groups.h"

#include <brenic/syscall.h>
#include <kx/module.h>


namespace tehostres {

namespace {

struct Flags {
    bool monitorRemote = false;
    bool monitorPrinters = false;
};

// A slot: how its group is made and which named pointer reaches it.
struct Slot {
    IHrGroup* (*make)(const Flags&);
    void (*publish)(IHrGroup*);      // sets (or clears, with null) the named pointer
    IHrGroup* group;
};

template <class G, G*& named>
void Publish(IHrGroup* g)
{
    named = static_cast<G*>(g);
}

Slot g_slots[12] = {
    {[](const Flags& f) -> IHrGroup* { return new CHrStorage(f.monitorRemote); }, Publish<CHrStorage, hrstorage>, nullptr},
    {[](const Flags&) -> IHrGroup* { return new CHrDiskStorage(); }, Publish<CHrDiskStorage, hrdiskstorage>, nullptr},
    {[](const Flags&) -> IHrGroup* { return new CHrProcessor(); }, Publish<CHrProcessor, hrprocessor>, nullptr},
    {[](const Flags&) -> IHrGroup* { return new CHrNetwork(); }, Publish<CHrNetwork, hrnetwork>, nullptr},
    {[](const Flags& f) -> IHrGroup* { return new CHrPrinter(f.monitorPrinters); }, Publish<CHrPrinter, hrprinter>, nullptr},
    {[](const Flags& f) -> IHrGroup* { return new CHrFSTable(f.monitorRemote); }, Publish<CHrFSTable, hrfstable>, nullptr},
    {[](const Flags&) -> IHrGroup* { return new CHrDeviceTable(); }, Publish<CHrDeviceTable, hrdevicetable>, nullptr},
    {[](const Flags&) -> IHrGroup* { return new CHrPartition(); }, Publish<CHrPartition, hrpartition>, nullptr},
    {[](const Flags&) -> IHrGroup* { return new CHrSWRun(); }, Publish<CHrSWRun, hrswrun>, nullptr},
    {[](const Flags&) -> IHrGroup* { return new CHrSWRunPerf(); }, Publish<CHrSWRunPerf, hrswrunperf>, nullptr},
    {[](const Flags&) -> IHrGroup* { return new CHrSWInst(); }, Publish<CHrSWInst, hrswinst>, nullptr},
    {[](const Flags&) -> IHrGroup* { return new CHrSystem(); }, Publish<CHrSystem, hrsystem>, nullptr},
};

// The statistics jobs run on libbrenic's shared worker pool and may still
// be running (a hung mount) when the module is unloaded: the library must
// stay mapped even when this module was its only user.
void PinStatisticsLibrary()
{
    static bool pinned = false;
    if (!pinned)
        pinned = KXKeepLoaded(reinterpret_cast<void*>(&brenic::Statfs), "hostres statistics library") != 0;
}

bool ReadFlag(const char* key)
{
    int value = 0;
    return KXGetIniFlag(key, &value) == 1 && value != 0;
}

// Each group's destructor deregisters what it registered.
void DestroyAll()
{
    for (Slot& s : g_slots) {
        if (!s.group)
            continue;
        if (s.publish)
            s.publish(nullptr);
        delete s.group;
        s.group = nullptr;
    }
    delete hrdeviceindexes;
    hrdeviceindexes = nullptr;
}

const KX_SUBAGENT_INFO_T kInfo = {"Host Resources MIB", KX_MODULE_VENDOR, KX_MODULE_BUILD, KX_MODULE_BUILD_DATE};

}  // namespace
}  // namespace tehostres

using namespace tehostres;

extern "C" int KXSubAgentInit(int)
{
    PinStatisticsLibrary();
    // the tables' index files (CUniqueTable backups) are the agent's own
    KXRegisterAgentFile("hr*.idx");
    Flags flags;
    flags.monitorRemote = ReadFlag("MonitorRemoteFS");
    if (!flags.monitorRemote)
        KXLog(3, "hostres: Remote (network) file system monitoring is disabled in order to conserve system "
                 "resources. To enable it, set MonitorRemoteFS=on in init.cfg");
    flags.monitorPrinters = ReadFlag("HostresMonitorPrinters");
    if (!flags.monitorPrinters)
        KXLog(3, "hostres: Printer monitoring is disabled in order to conserve system resources. To enable it, "
                 "set HostresMonitorPrinters=on in init.cfg");

    hrdeviceindexes = new CDeviceIndexes();
    for (Slot& s : g_slots) {
        if (!s.make)
            continue;
        s.group = s.make(flags);
        s.publish(s.group);
    }
    for (Slot& s : g_slots) {
        if (s.group && !s.group->Init()) {
            DestroyAll();
            return 0;
        }
    }
    return 1;
}

extern "C" const KX_SUBAGENT_INFO_T* KXSubAgentInfo(void)
{
    return &kInfo;
}

extern "C" int KXSubAgentClose(void)
{
    DestroyAll();
    return 1;
}
