// The groups of hostres-module. Each is one process-wide object reached by
// its static m_this, with a static array of variable records (m_vars,
// declared once per table from its column list) and static callbacks that
// forward to it.
#ifndef HOSTRES_GROUPS_H
#define HOSTRES_GROUPS_H

#include "hostres.h"

#include <pordel/mibgroup.h>
#include <tessarc/host_clock.h>
#include <vesk/vesk.h>

#include <sys/stat.h>

#include <atomic>

namespace tehostres {

// ---- parsers of host files (pure; the groups feed them the file's text) ------------------------
struct MountEntry {
    std::string device;      // mnt_fsname
    std::string dir;         // mnt_dir
    std::string type;        // mnt_type
    std::string options;     // mnt_opts
};
// The mount table (HostPath("/etc/mtab")); false when it cannot be opened.
bool ReadMounts(std::vector<MountEntry>* out);
// True when the option list holds the option ("ro" in "rw,ro" but not in "errors=remount-ro").
bool HasMountOption(const std::string& options, const char* option);
// File systems on another host: left out unless MonitorRemoteFS is on.
bool IsRemote(const std::string& type);
// The "major,type" lines of hrdevicetypes.csv (path names it in log lines)
// into types, where a major's first entry stays, and every major named into
// majors.
void ReadDeviceTypes(FILE* f, const char* path, std::map<uint8_t, int>* types, std::set<uint8_t>* majors);
// File system types that hold no storage (proc, sysfs, cgroup, nsfs ...):
// they get neither a storage nor a file-system row.
bool HoldsNoStorage(const std::string& type);
// Mounts the storage and file-system tables leave out: those holding no
// storage, and remote ones unless they are monitored.
bool SkippedMount(const MountEntry& m, bool monitorRemote);
// A mount without a backing device whose statfs shows no blocks holds no
// storage either (a FUSE control mount, a pseudo file system not listed
// above); tmpfs, which has a size, stays.
bool IsEmptyWithoutDevice(const MountEntry& m, uint64_t blocks);
// statfs type numbers of network file systems (NFS, SMB, CIFS, SMB2/3).
bool IsNetworkMagic(uint64_t magic);

struct PartitionLine {
    int major;
    int minor;
    uint64_t kbytes;
    std::string name;
};
// /proc/partitions after its header line, up to the first line that is not
// "major minor blocks name".
std::vector<PartitionLine> ParsePartitions(const std::string& text);
// True when the line is a whole disk rather than a partition of one.
bool IsWholeDisk(const PartitionLine& p, bool haveSysfs);

struct CpuInfo {
    int number;              // "processor" number
    std::string text;        // vendor, model, cache and clock
};
// One entry per processor block of /proc/cpuinfo.
std::vector<CpuInfo> ParseCpuInfo(const std::string& text);
// A clock in MHz rounded to what the part is sold as (2397 -> 2400, 1832 -> 1833).
int NormaliseMhz(int mhz);

struct CpuIdle {
    bool hasTotal = false;
    uint64_t total = 0;                  // idle count of the "cpu" line
    std::map<int, uint64_t> perCpu;      // "cpuN" lines
};
CpuIdle ParseProcStatIdle(const std::string& text);

// The printer descriptions of a printcap text, in file order.
std::vector<std::string> ParsePrintcap(const std::string& text);

// ---- storage: hrMemorySize and hrStorageTable ----------------------------------------------
enum StorageType : uint32_t {
    ST_OTHER = 1, ST_RAM, ST_VIRTUAL, ST_FIXED, ST_REMOVABLE, ST_FLOPPY, ST_CD, ST_RAMDISK, ST_FLASH, ST_NETWORK
};

struct HRSTORAGE_ENTRY_T {
    uint32_t hrStorageIndex = 0;
    uint32_t hrStorageType = ST_OTHER;
    std::string hrStorageDescr;
    uint32_t hrStorageAllocationUnits = 1;
    uint32_t hrStorageSize = 0;
    uint32_t hrStorageUsed = 0;
    uint32_t hrStorageAllocationFailures = 0;
};

class CHrStorage : public IHrGroup, public CBinList<HRSTORAGE_ENTRY_T>, public CMibGroup, public CUniqueTable {
public:
    explicit CHrStorage(bool monitorRemote);
    ~CHrStorage() override;
    bool Init() override;
    int Compare(const HRSTORAGE_ENTRY_T& a, const HRSTORAGE_ENTRY_T& b) const override;

    void GetInitLoadInfo();
    void Update();                        // rebuild when stale
    void Rebuild();
    void UpdateDeviceIndexMap();
    // storage type of a block device by its major number
    int StorageTypeIndex(const struct stat& st) const;
    const std::map<uint8_t, int>& DeviceTypes() const { return m_deviceTypes; }
    uint32_t MemorySize() const { return m_memorySize; }

    int GetScalarVar(KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx) const override;
    int GetTableVar(KX_VARBIND_T* vb, int column, const HRSTORAGE_ENTRY_T& row) const;

    static int GetProc(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx);
    static int GetNextProc(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx);
    static int GetStorageTableProc(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx);
    static int GetStorageTableNextProc(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx);

    static CHrStorage* m_this;
    static KX_MIBVAR_T m_vars[];
    static const int m_varCount;

private:
    uint32_t DecideType(const MountEntry& m, uint64_t magic) const;
    void AddRow(std::unique_ptr<HRSTORAGE_ENTRY_T> row);

    int m_handle = 0;
    bool m_monitorRemote;
    uint32_t m_memorySize = 0;
    uint32_t m_lastRebuild = 0;
    std::map<uint8_t, int> m_deviceTypes;
    std::set<uint8_t> m_fileMajors;       // majors hrdevicetypes.csv names
};

// ---- processors ---------------------------------------------------------------------------
struct HRPROCESSOR_ENTRY_T {
    uint32_t hrProcessorLoad = 0;
    uint32_t samples[12] = {};
    uint32_t ring = 0;
    HRDEVICETABLE_ENTRY_T dev;
    int number = 0;
    uint64_t lastIdle = 0;
    uint64_t lastTicks = 0;
};

class CHrProcessor : public IHrGroup, public CBinList<HRPROCESSOR_ENTRY_T> {
public:
    CHrProcessor();
    ~CHrProcessor() override;
    bool Init() override;
    int Compare(const HRPROCESSOR_ENTRY_T& a, const HRPROCESSOR_ENTRY_T& b) const override;

    void GetInitLoadInfo();
    // One load sample of every processor (the timer's work).
    void Sample();
    void UpdateDeviceInfo(CHrDeviceTable* devices);
    int GetTableVar(KX_VARBIND_T* vb, int column, const HRPROCESSOR_ENTRY_T& row) const;
    int ProcessorCount() const { return m_count; }

    static int TimerProc(uint32_t id, uint32_t now, void* group);
    static int GetProc(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx);
    static int GetNextProc(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx);

    static CHrProcessor* m_this;
    static KX_MIBVAR_T m_vars[];
    static const int m_varCount;

private:
    int m_handle = 0;
    uint32_t m_timer = 0;
    int m_count = 1;
    int m_samplesTaken = 0;
};

// ---- network interfaces --------------------------------------------------------------------
struct HRNETWORK_ENTRY_T {
    HRDEVICETABLE_ENTRY_T dev;
    uint32_t hrNetworkIfIndex = 0;
};

class CHrNetwork : public IHrGroup, public CBinList<HRNETWORK_ENTRY_T> {
public:
    CHrNetwork();
    ~CHrNetwork() override;
    bool Init() override;
    int Compare(const HRNETWORK_ENTRY_T& a, const HRNETWORK_ENTRY_T& b) const override;

    void GetInitLoadInfo();
    // Rebuilds when stale; true when it did.
    bool Update();
    void UpdateDeviceInfo(CHrDeviceTable* devices);
    int GetTableVar(KX_VARBIND_T* vb, int column, const HRNETWORK_ENTRY_T& row) const;

    static int GetProc(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx);
    static int GetNextProc(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx);

    static CHrNetwork* m_this;
    static KX_MIBVAR_T m_vars[];
    static const int m_varCount;

private:
    int m_handle = 0;
    uint32_t m_lastRebuild = 0;
};

// ---- printers --------------------------------------------------------------------------------
struct HRPRINTER_ENTRY_T {
    HRDEVICETABLE_ENTRY_T dev;
    uint32_t hrPrinterStatus = 2;          // unknown
    std::string hrPrinterDetectedErrorState;
};

class CHrPrinter : public IHrGroup, public CBinList<HRPRINTER_ENTRY_T>, public CUniqueTable {
public:
    explicit CHrPrinter(bool monitorPrinters);
    ~CHrPrinter() override;
    bool Init() override;
    int Compare(const HRPRINTER_ENTRY_T& a, const HRPRINTER_ENTRY_T& b) const override;

    void Update();
    void UpdateDeviceInfo(CHrDeviceTable* devices);
    int GetTableVar(KX_VARBIND_T* vb, int column, const HRPRINTER_ENTRY_T& row) const;

    static int GetProc(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx);
    static int GetNextProc(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx);

    static CHrPrinter* m_this;
    static KX_MIBVAR_T m_vars[];
    static const int m_varCount;

private:
    int m_handle = 0;
    uint32_t m_lastRebuild = 0;
    bool m_monitorPrinters;
};

// ---- file systems ------------------------------------------------------------------------------
struct HRFSTABLE_ENTRY_T {
    uint32_t hrFSIndex = 0;
    std::string hrFSMountPoint;
    std::string hrFSRemoteMountPoint;
    uint32_t hrFSType = 2;                  // last arc of .1.3.6.1.2.1.25.3.9.n
    uint32_t hrFSAccess = 1;
    uint32_t hrFSBootable = 2;
};
// statfs type number -> hrFSTypes number (2, unknown, when not listed)
uint32_t FsTypeOf(uint64_t magic);

class CHrFSTable : public IHrGroup, public CBinList<HRFSTABLE_ENTRY_T>, public CUniqueTable {
public:
    explicit CHrFSTable(bool monitorRemote);
    ~CHrFSTable() override;
    bool Init() override;
    int Compare(const HRFSTABLE_ENTRY_T& a, const HRFSTABLE_ENTRY_T& b) const override;

    void Update();
    void Rebuild();
    int GetTableVar(KX_VARBIND_T* vb, int column, const HRFSTABLE_ENTRY_T& row) const;

    static int GetProc(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx);
    static int GetNextProc(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx);

    static CHrFSTable* m_this;
    static KX_MIBVAR_T m_vars[];
    static const int m_varCount;

private:
    int m_handle = 0;
    uint32_t m_lastRebuild = 0;
    bool m_monitorRemote;
};

// ---- disk storage ------------------------------------------------------------------------------
struct HRDISKSTOR_ENTRY_T {
    HRDEVICETABLE_ENTRY_T dev;
    uint32_t hrDiskStorageAccess = 1;
    uint32_t hrDiskStorageMedia = 3;
    uint32_t hrDiskStorageRemoveble = 2;
    uint32_t hrDiskStorageCapacity = 0;
    unsigned major = 0, minor = 0;      // the device number
    std::string name;                   // the kernel's name (sda, md0, fd0)
    bool listed = false;                // from /proc/partitions, so refreshed with it
};

class CHrDiskStorage : public CBinList<HRDISKSTOR_ENTRY_T>, public IHrGroup {
public:
    CHrDiskStorage();
    ~CHrDiskStorage() override;
    bool Init() override;
    int Compare(const HRDISKSTOR_ENTRY_T& a, const HRDISKSTOR_ENTRY_T& b) const override;

    void GetInitLoadInfo();
    // Rebuild when stale.
    void Update();
    // The disks of /proc/partitions again, from its text as just read (null:
    // it could not be read; the disks stay). Floppy and IDE drives are probed
    // once, at start: probing a floppy can take a second. The device table
    // gets the new rows at once.
    void Rebuild(const std::string* partitions);
    void UpdateDeviceInfo(CHrDeviceTable* devices);
    int GetTableVar(KX_VARBIND_T* vb, int column, const HRDISKSTOR_ENTRY_T& row) const;
    // Adds a disk row under the index its device number gets; a second row
    // for the same device is dropped.
    void AddDisk(std::unique_ptr<HRDISKSTOR_ENTRY_T> row);
    // The rows of /proc/partitions (whole disks and md arrays).
    void LoadPartitions(const std::string& text);
    // The device index of the disk with this device number, 0 when it has no row.
    uint32_t IndexOf(unsigned major, unsigned minor);

    static int GetProc(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx);
    static int GetNextProc(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx);

    static CHrDiskStorage* m_this;
    static KX_MIBVAR_T m_vars[];
    static const int m_varCount;

private:
    void LoadFloppies();
    void LoadIde();

    int m_handle = 0;
    uint32_t m_lastRebuild = 0;
};

// ---- device indexes ------------------------------------------------------------------------------
// Every hrDeviceIndex names one device. Each group proposes its device's
// usual number (processor number + 1, interface index + 99, major x 256 +
// minor, a printer's saved index) under an identity of its own; the number
// is kept while no other device holds it. A device whose number another
// device holds gets an alternate index from kAlternateBase up, kept in
// "hrdevmap.idx" as "index type number identity", so it keeps it across
// restarts (and a later holder of its number does not take it over).
class CDeviceIndexes : public CUniqueTable {
public:
    static constexpr uint32_t kAlternateBase = 1000000000;
    CDeviceIndexes();

    // The device's index (the same while it holds one); 0 when none is left.
    uint32_t Claim(uint32_t type, uint32_t number, const std::string& identity);
    // Frees every held index the device table no longer has a row of that type for.
    void ReleaseUnlisted(const std::function<bool(uint32_t index, uint32_t type)>& listed);
    size_t HeldCount() const { return m_holders.size(); }

private:
    struct Holder {
        uint32_t type;
        std::string key;
    };
    std::map<uint32_t, Holder> m_holders;      // index -> device holding it
    std::map<std::string, uint32_t> m_byKey;   // device -> index it holds
};
// The index a group's device gets (its number when no index table exists).
uint32_t ClaimDeviceIndex(uint32_t type, uint32_t number, const std::string& identity);
extern CDeviceIndexes* hrdeviceindexes;

// ---- devices -------------------------------------------------------------------------------------
class CHrDeviceTable : public CBinList<HRDEVICETABLE_ENTRY_T>, public IHrGroup {
public:
    CHrDeviceTable();
    ~CHrDeviceTable() override;
    bool Init() override;
    int Compare(const HRDEVICETABLE_ENTRY_T& a, const HRDEVICETABLE_ENTRY_T& b) const override;
    const char* GetDescription(const HRDEVICETABLE_ENTRY_T& row) const override;

    void GetInitLoadInfo();
    void Update();
    void Refresh();
    HRDEVICETABLE_ENTRY_T* FindByDescr(const std::string& descr);
    void RemoveAndFree(uint32_t index);
    // A processor, disk, network or printer row: added when its description
    // is new, else its status and errors copied; moved to the group's index
    // when its description is known under another one.
    void UpdateDeviceElement(const HRDEVICETABLE_ENTRY_T& dev);
    // The device's row, if it is of that type, says down.
    void MarkDown(uint32_t index, uint32_t type);
    // Drops the rows of network interfaces and disks no group has listed
    // for a while, and frees their indexes.
    void RemoveGone(uint32_t now);
    int GetTableVar(KX_VARBIND_T* vb, int column, const HRDEVICETABLE_ENTRY_T& row) const;

    static int GetProc(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx);
    static int GetNextProc(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx);

    static CHrDeviceTable* m_this;
    static KX_MIBVAR_T m_vars[];
    static const int m_varCount;

private:
    int m_handle = 0;
    uint32_t m_lastRefresh = 0;
    std::map<uint32_t, uint32_t> m_listed;   // device index -> uptime a group last listed it
};

// ---- partitions ----------------------------------------------------------------------------------
struct HRPARTITION_ENTRY_T {
    uint32_t hrDeviceIndex = 0;
    uint32_t hrPartitionIndex = 0;
    std::string hrPartitionLabel;
    uint8_t hrPartitionID[2] = {};
    uint32_t hrPartitionSize = 0;
    uint32_t hrPartitionFSIndex = 0;
};

class CHrPartition : public IHrGroup, public CBinList<HRPARTITION_ENTRY_T> {
public:
    CHrPartition();
    ~CHrPartition() override;
    bool Init() override;
    int Compare(const HRPARTITION_ENTRY_T& a, const HRPARTITION_ENTRY_T& b) const override;

    void Update();
    void Rebuild();
    int GetTableVar(KX_VARBIND_T* vb, int column, const HRPARTITION_ENTRY_T& row) const;

    static int GetProc(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx);
    static int GetNextProc(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx);

    static CHrPartition* m_this;
    static KX_MIBVAR_T m_vars[];
    static const int m_varCount;

private:
    int m_handle = 0;
    uint32_t m_lastRebuild = 0;
};


// ---- software: hrSWRun, hrSWRunPerf, hrSWInstalled ----------------------------------------------
// Process index: the pid, except that pid 0 becomes 2147483647.
uint32_t EncodePid(int pid);
int DecodePid(uint32_t index);

struct HRSWRUN_ENTRY_T {
    int32_t hrSWRunIndex = 0;
    std::string hrSWRunName, hrSWRunPath, hrSWRunParameters;
    uint32_t hrSWRunType = 4;
    uint32_t hrSWRunStatus = 3;
};

// The rows of one reading of the process table, made on a worker thread
// (process_worker.h) and swapped into the group's list.
template <class Snapshot> class CProcessWorker;
struct RunSnapshot;
struct PerfSnapshot;

class CHrSWRun : public IHrGroup, public CBinList<HRSWRUN_ENTRY_T>, public CMibGroup {
public:
    CHrSWRun();
    ~CHrSWRun() override;
    bool Init() override;
    int Compare(const HRSWRUN_ENTRY_T& a, const HRSWRUN_ENTRY_T& b) const override;
    int GetScalarVar(KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx) const override;

    // Takes a finished reading over and asks for one when the rows are a
    // period old; never waits for a reading.
    void Update();
    // One reading of the process table, on the worker thread; false when
    // stop turned true before it ended.
    static bool Read(VESK_LIST* list, RunSnapshot* out, const std::atomic<bool>& stop);
    int GetTableVar(KX_VARBIND_T* vb, int column, const HRSWRUN_ENTRY_T& row) const;
    int SetTableVar(KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx, KX_SNMPERROR_T* err);

    static int GetProc(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx);
    static int GetNextProc(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx);
    static int SetProc(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx, KX_SNMPERROR_T* err);

    static CHrSWRun* m_this;
    static KX_MIBVAR_T m_vars[];
    static const int m_varCount;
    // Ends a process (tests record instead); 0 when the signal went out.
    static int (*Kill)(int pid, int graceMs);
    // Runs on the worker thread before each reading (null: nothing); tests
    // hold a reading there.
    static void (*BeforeRead)(const std::atomic<bool>& stop);

private:
    int m_handle = 0;
    uint32_t m_osIndex = 0;
    uint32_t m_lastRebuild = 0;
    VESK_LIST m_list;     // the worker's only
    std::unique_ptr<CProcessWorker<RunSnapshot>> m_worker;

    void Adopt();         // takes a finished reading over
};

struct HRSWRUNPERF_ENTRY_T {
    int32_t index = 0;
    uint32_t hrSWRunPerfCPU = 0;
    uint32_t hrSWRunPerfMem = 0;
};

class CHrSWRunPerf : public IHrGroup, public CBinList<HRSWRUNPERF_ENTRY_T> {
public:
    CHrSWRunPerf();
    ~CHrSWRunPerf() override;
    bool Init() override;
    int Compare(const HRSWRUNPERF_ENTRY_T& a, const HRSWRUNPERF_ENTRY_T& b) const override;

    void Update();
    static bool Read(VESK_LIST* list, PerfSnapshot* out, const std::atomic<bool>& stop);
    int GetTableVar(KX_VARBIND_T* vb, int column, const HRSWRUNPERF_ENTRY_T& row) const;

    static int GetProc(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx);
    static int GetNextProc(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx);

    static CHrSWRunPerf* m_this;
    static KX_MIBVAR_T m_vars[];
    static const int m_varCount;

private:
    int m_handle = 0;
    uint32_t m_lastRebuild = 0;
    VESK_LIST m_list;     // the worker's only
    std::unique_ptr<CProcessWorker<PerfSnapshot>> m_worker;

    void Adopt();
};

struct HRSWINSTALLED_ENTRY_T {
    std::string hrSWInstalledName;      // "name version"
    unsigned char hrSWInstalledDate[8] = {};
    uint32_t listed = 0;                // uptime of the last listing that had it
};

// The RPM version test: true when the table may be used; the numbers read
// (fewer than two: unknown) go to version.
bool RpmVersionUsable(const std::string& output, int version[3], int* count);
// One line of the package listing: name, version and install time.
bool ParseRpmLine(const std::string& line, std::string* name, long* installTime);
// DateAndTime (8 octets, local time) of a time; year 0, January 1 below 0.
void LocalDateAndTime(long when, unsigned char out[8]);

// One package a listing names: "name version" and its install time (below
// 0: unknown).
struct InstalledPackage {
    std::string name;
    long installTime = -1;
};
// The packages dpkg's status file records as installed (Status "... installed"),
// each named "package version" ("package:arch version" for Multi-Arch: same,
// as dpkg names them), installed when its file list in infoDir was written.
// Stanzas without a valid name, version or status are left out; lines are
// read up to a bounded length and the file up to a bounded size. False when
// the file cannot be opened.
bool ReadDpkgStatus(const std::string& statusPath, const std::string& infoDir, std::vector<InstalledPackage>* out);

class CHrSWInst : public IHrGroup, public CBinList<HRSWINSTALLED_ENTRY_T>, public CMibGroup {
public:
    CHrSWInst();
    ~CHrSWInst() override;
    bool Init() override;
    int Compare(const HRSWINSTALLED_ENTRY_T& a, const HRSWINSTALLED_ENTRY_T& b) const override;
    int GetScalarVar(KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx) const override;

    void GetInitLoadInfo();
    void Update();
    // One refresh from the packages listed (null: no listing could be made).
    void Refresh(const std::vector<InstalledPackage>* packages, uint32_t now);
    int GetTableVar(KX_VARBIND_T* vb, int column, uint32_t index, const HRSWINSTALLED_ENTRY_T& row) const;

    static int GetProc(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx);
    static int GetNextProc(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx);

    static CHrSWInst* m_this;
    static KX_MIBVAR_T m_vars[];
    static const int m_varCount;
    // The rpm program; tests point it at a script.
    static std::string RpmProgram;

    bool Disabled() const { return m_disabled; }
    uint32_t LastChange() const { return m_lastChange; }

private:
    int m_handle = 0;
    uint32_t m_lastChange = 0;
    uint32_t m_lastUpdate = 0;
    uint32_t m_lastRefresh = 0;
    bool m_disabled = true;
};

// ---- hrSystem scalars -----------------------------------------------------------------------------
class CHrSystem : public IHrGroup, public CMibGroup {
public:
    CHrSystem();
    ~CHrSystem() override;
    bool Init() override;
    int GetScalarVar(KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx) const override;
    int SetScalarVar(KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx, KX_SNMPERROR_T* err) override;

    void GetInitLoadInfo();
    void Update();
    void UpdateProcesses();
    // hrDeviceIndex (major x 256 + minor) of the disk holding "/", 0 unknown.
    static uint32_t GetLoadDevice();

    static int GetProc(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx);
    static int GetNextProc(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx);
    static int SetProc(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx, KX_SNMPERROR_T* err);

    static CHrSystem* m_this;
    static KX_MIBVAR_T m_vars[];
    static const int m_varCount;

private:
    int m_handle = 0;
    uint32_t m_lastCount = 0;
    VESK_LIST m_list;
    uint32_t m_uptime = 0;
    unsigned char m_date[8] = {};
    uint32_t m_loadDevice = 0;
    std::string m_loadParameters;
    uint32_t m_numUsers = 0, m_processes = 0, m_maxProcesses = 0;
    tessarc::ClockTarget m_clockTarget;
    tessarc::ClockUndo m_clockUndo;
};

// ---- the module's groups -------------------------------------------------------------------------
// Reached by each other through these (null while a group does not exist).
extern CHrStorage* hrstorage;
extern CHrProcessor* hrprocessor;
extern CHrNetwork* hrnetwork;
extern CHrPrinter* hrprinter;
extern CHrFSTable* hrfstable;
extern CHrDiskStorage* hrdiskstorage;
extern CHrDeviceTable* hrdevicetable;
extern CHrPartition* hrpartition;
extern CHrSWRun* hrswrun;
extern CHrSWRunPerf* hrswrunperf;
extern CHrSWInst* hrswinst;
extern CHrSystem* hrsystem;

}  // namespace tehostres

#endif
