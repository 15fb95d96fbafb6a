// The system resources MIB under .1.3.6.1.4.1.1977.9: host scalars (.1),
// processors (.2.1), disks (.3.1) and logins (.5.1.1). Figures come from
// /proc, libvesk, and hostres's rows read back through KXMibGetNext.
#ifndef SYSRES_SYSRES_H
#define SYSRES_SYSRES_H

#include <kx/kx.h>
#include <melis/melis.h>
#include <pordel/mibgroup.h>
#include <vesk/vesk.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace te_sysres {

// update interval in hundredths of a second
extern uint32_t g_interval;
// sysresUpdateInterval seconds -> hundredths, 20 s when 0, clamped to 32 bits
uint32_t IntervalTicks(unsigned seconds);

// ---- /proc readers (pure parsers over file contents) -----------------------------------------
// Tests point the readers at a fixture tree; libvesk has its own root.
void SetProcRoot(const char* root);
std::string ProcPath(const char* rel);
bool ReadWhole(const std::string& path, std::string* out);

struct StatFigures {
    uint32_t intr = 0, ctxt = 0, swapIn = 0, swapOut = 0, pageIn = 0, pageOut = 0;
};
// /proc/stat: intr sums the 16 counters after the total (fewer when the
// line has fewer); lines that are absent leave their figures unchanged.
void ParseStat(const std::string& text, StatFigures* f);
// MemTotal - MemFree - Buffers - Cached, in kB (0 when negative)
uint64_t ParseMemUsed(const std::string& text);
bool ParseFileNr(const std::string& text, int32_t* open);
// the three load averages times 100; false unless all six numbers parse
bool ParseLoadavg(const std::string& text, int32_t out[3]);
// children's minor and major faults of a /proc/<pid>/stat line
bool ParseChildFaults(const std::string& text, uint32_t* minflt, uint32_t* majflt);

struct CpuTimes {
    uint64_t user = 0, nice = 0, system = 0, idle = 0, wait = 0;
    int count = 0;   // numbers read
};
// the "cpu<n> " line of /proc/stat (n < 0: the "cpu " total line)
bool ParseCpuLine(const std::string& stat, int cpu, CpuTimes* t);

struct DiskCounters {
    uint64_t reads = 0, sectorsRead = 0, writes = 0, sectorsWritten = 0, ioMs = 0, weightedMs = 0;
};
// the line of device major:minor; skipLines: header lines (/proc/partitions)
bool ParseDiskLine(const std::string& text, unsigned major, unsigned minor, bool partitions,
                   DiskCounters* c);

// Linux 2.2: the disk_rio, disk_wio, disk_rblk and disk_wblk lines of
// /proc/stat, one column per disk. ordinal picks the column and moves on
// while the columns it finds are all zero (at most 16 passes).
void ParseStat22(const std::string& text, int* ordinal, DiskCounters* c);

// ---- whole-system CPU ring ---------------------------------------------------------------------
class CCpuRing {
public:
    static constexpr int kSize = 8640;
    explicit CCpuRing(int intervalSeconds);
    // one 10 s sample from cumulative processor and idle times
    void Sample(uint64_t processor, uint64_t idle);
    void AdjustPeriod(int seconds);
    int32_t IntervalAverage() const { return m_intervalAvg; }
    int32_t PeriodAverage() const { return m_periodAvg; }
    int32_t Period() const { return m_period; }
    static int32_t RoundPeriod(int32_t seconds);

private:
    int m_window;
    std::vector<int64_t> m_ring;
    int m_next = 0;
    uint64_t m_prevP = 0, m_prevI = 0;
    int m_intervalCount = 0, m_periodCount = 0;
    int64_t m_intervalSum = 0, m_periodSum = 0;
    int32_t m_intervalAvg = 0, m_periodAvg = 0;
    int32_t m_period = 600;
};

// ---- helpers shared by the static tables ------------------------------------------------------
// Calls f(instance, binding) for every object under column that the agent answers.
void WalkColumn(const char* column, const std::function<void(const KX_VARBIND_T&)>& f);
KX_MIBVAR_T MakeVar(const char* oid, int type, int access, int userData, KX_GET_FN get, KX_GET_FN next,
                    KX_SET_FN set = nullptr);
// GET and GETNEXT of a table indexed by one integer whose keys are given in
// increasing order; fill writes the column of a key into the binding.
int IndexedGet(KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx, const std::vector<uint32_t>& keys,
               const std::function<void(uint32_t)>& fill);
int IndexedGetNext(KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx, const std::vector<uint32_t>& keys,
                   const std::function<void(uint32_t)>& fill);

// ---- srSystem ------------------------------------------------------------------------------
class CSystem : public CMibGroup {
public:
    CSystem();
    ~CSystem() override;
    static CSystem* Instantiate();
    bool Init();
    int GetScalarVar(KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx) const override;
    int SetScalarVar(KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx, KX_SNMPERROR_T* err) override;
    void Update();
    void UpdateCpuUsage();
    void AdjustCpuSamplePeriod(int seconds) { m_cpu.AdjustPeriod(seconds); }
    const CCpuRing& Cpu() const { return m_cpu; }
    // the value of scalar n (false: not one of ours)
    bool Value(int n, KX_VARBIND_T* vb) const;

    static int GetProc(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx);
    static int GetNextProc(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx);
    static int SetProc(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx, KX_SNMPERROR_T* err);

    static CSystem* m_this;

private:
    void UpdateRunVars();
    void GetDeviceCount();
    void GetDiskStats();
    void UpdatePlatform();

    static bool m_updating;
    int32_t m_v[37] = {};
    int m_handle = 0;
    uint32_t m_lastRefresh = 0;
    bool m_refreshed = false;
    uint32_t m_lastDiskWalk = 0;
    bool m_diskWalked = false;
    uint32_t m_cacheThreshold;
    VESK_LIST m_list;
    CCpuRing m_cpu;
    uint32_t m_timer = 0;
    int32_t m_savedPeriod = 600;
    std::vector<KX_MIBVAR_T> m_vars;
};

// ---- processors ----------------------------------------------------------------------------
struct CpuPercent {
    uint32_t idle = 100, user = 0, system = 0, wait = 0;
};
CpuPercent Percentages(uint64_t dIdle, uint64_t dUser, uint64_t dSystem, uint64_t dWait);

class CSampledProcessor {
public:
    explicit CSampledProcessor(int cpu);
    void Sample();
    uint32_t idle = 0, user = 0, system = 0, wait = 0;   // cumulative, last read
    uint32_t lastUpdate = 0;
    CpuPercent pct;

private:
    int m_cpu;
    uint64_t m_prev[4] = {};   // idle, user, system, wait
    uint64_t m_wait = 0;
};

class CProcessorTable {
public:
    ~CProcessorTable();
    bool Init();
    size_t Rows() const { return m_rows.size(); }
    static int TableGetProc(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx);
    static int TableGetNextProc(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx);
    static CProcessorTable* m_this;

private:
    static int Timer(uint32_t, uint32_t, void*);
    void Fill(KX_VARBIND_T* vb, int column, uint32_t key) const;
    std::map<uint32_t, CSampledProcessor*> m_rows;
    std::vector<uint32_t> m_keys;
    int m_handle = 0;
    uint32_t m_timer = 0;
    KX_MIBVAR_T m_vars[10];
};

// ---- disks ---------------------------------------------------------------------------------
enum class DiskSource { None, Stat22, Partitions, Diskstats };
DiskSource SourceFor(int major, int minor);

// The block devices of /proc/diskstats or /proc/partitions (partitions: one
// header line), read once per listing of the disks.
class CDiskDevices {
public:
    CDiskDevices(const std::string& text, bool partitions);
    // The device numbers of a disk: the line named name when there is one,
    // else the one line whose major x 256 + minor is number (the numbering
    // hostres gives a disk whose number is free). False when neither is found.
    bool Find(const std::string& name, uint32_t number, unsigned* major, unsigned* minor) const;

private:
    struct Numbered {
        unsigned major = 0, minor = 0;   // of the last such line
        int lines = 0;                   // lines whose major x 256 + minor gives the number
    };
    std::map<std::string, std::pair<unsigned, unsigned>> m_byName;
    std::map<uint64_t, Numbered> m_byNumber;
};

class CLinuxDisk {
public:
    CLinuxDisk(uint32_t index, unsigned major, unsigned minor, int ordinal)
        : m_index(index), m_major(major), m_minor(minor), m_ordinal(ordinal) {}
    uint32_t Index() const { return m_index; }
    unsigned Major() const { return m_major; }
    unsigned Minor() const { return m_minor; }
    // one sample: counters parsed (or not) at now
    void Apply(const DiskCounters* c, uint32_t now);
    void Sample(DiskSource src, uint32_t now);
    // one sample from the text of the source's file (diskstats or
    // partitions), read once for every disk
    void Sample(DiskSource src, const std::string& text, uint32_t now);
    int32_t queue = -1, util = -1, access = -1;
    uint32_t reads = 0, writes = 0, accesses = 0, kb = 0, lastUpdate = 0;

private:
    uint32_t m_index;
    unsigned m_major, m_minor;
    int m_ordinal;
    bool m_sampled = false;
    uint64_t m_prevWeighted = 0, m_prevIo = 0;
};

class CDiskTable {
public:
    // hostres's disks are listed again at most this often (hundredths of a second)
    static constexpr uint32_t kRefreshTicks = 500;
    ~CDiskTable();
    bool Init();
    // lists the disks again when the last listing is kRefreshTicks old
    void TryUpdate();
    const std::vector<CLinuxDisk*>* Disks() const { return m_built ? &m_disks : nullptr; }
    static int TableGetProc(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx);
    static int TableGetNextProc(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx);
    static CDiskTable* m_this;
    // agent uptime; tests replace it
    static uint32_t (*Now)();

private:
    static int Timer(uint32_t, uint32_t, void*);
    void Refresh(uint32_t now);
    void ChooseSource();
    // the text of /proc/diskstats or /proc/partitions, whichever is the
    // source; false for another source or when it could not be read
    bool ReadDeviceList(std::string* text) const;
    void Fill(KX_VARBIND_T* vb, int column, uint32_t key) const;
    std::vector<CLinuxDisk*> m_disks;
    std::vector<uint32_t> m_keys;
    bool m_built = false;
    uint32_t m_lastRefresh = 0;
    bool m_sourceChosen = false;
    DiskSource m_source = DiskSource::None;
    int m_handle = 0;
    uint32_t m_timer = 0;
    KX_MIBVAR_T m_vars[9];
};

// ---- logins --------------------------------------------------------------------------------
struct LoginRec {
    uint32_t index = 0;
    std::string user, description, device, origin;
    int64_t time = 0;
    int pid = 0;
};
void SetUtmpPath(const char* path);
// USER_PROCESS entries in file order; a pid met again takes 2147483647, then downwards
std::vector<LoginRec> ReadLogins();
struct ProcNode {
    int ppid;
    uint64_t start;
};
// the latest-started process whose parent chain reaches loginPid; loginPid when none
int NewestDescendant(const std::map<int, ProcNode>& procs, int loginPid);

class CLoginTable : public melis::IMelisTable {
public:
    CLoginTable();
    ~CLoginTable() override;
    void Refresh() override;

private:
    uint32_t m_lastRebuild = 0;
    bool m_rebuilt = false;
    int64_t m_agentStart;
    VESK_LIST m_list;
};

} // namespace te_sysres

#endif
