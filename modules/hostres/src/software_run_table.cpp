// hrSWOSIndex, hrSWRunTable and hrSWRunPerfTable: one row per process from
// libvesk snapshots, read again on a worker thread when a request finds the
// rows 10 s old (process_worker.h). A manager ends a process by writing
// invalid(4) to hrSWRunStatus.
#include "groups.h"
#include "process_worker.h"

#include <unistd.h>

namespace tehostres {
namespace {

// Compared against Uptime(), which counts hundredths of a second, so 1000 is the 10 s after which
// rows count as old. Both tables use it.
constexpr uint32_t kPeriod = 1000;
constexpr int kOsIndex = 100;          // user data of the hrSWOSIndex record
// Handed to Kill in the commit phase of a SET, in milliseconds.
constexpr int kGraceMs = 500;
// How long Init waits for the first reading, so the tables are filled when
// the agent starts answering; a reading still under way then (tens of
// thousands of processes) fills them when it ends.
constexpr int kFirstReadingMs = 1000;

enum {
    COL_INDEX = 1, COL_NAME, COL_ID, COL_PATH, COL_PARAMETERS, COL_TYPE, COL_STATUS
};
enum { PERF_CPU = 1, PERF_MEM };

// hrSWRunStatus by process state (zombie, stopped, waiting, sleeping, running)
const uint32_t kStatus[] = {3, 3, 3, 2, 1};
constexpr uint32_t kInvalid = 4;

// c is used twice: #c pastes it into the OID as the column's last arc, and the bare c becomes the
// user data that ColumnOf returns. It has to be a literal digit, because an enum name such as
// COL_NAME would be pasted into the OID as text.
#define RUN_COL(c, type) \
    ColumnVar(".1.3.6.1.2.1.25.4.2.1." #c, type, c, CHrSWRun::GetProc, CHrSWRun::GetNextProc)
#define PERF_COL(c) \
    ColumnVar(".1.3.6.1.2.1.25.5.1.1." #c, KX_ASN_INTEGER, c, CHrSWRunPerf::GetProc, CHrSWRunPerf::GetNextProc)

// Starts from the read-only form of column 7, then adds what a writable variable needs. The range
// 1 to 4 admits every status value; SetTableVar narrows that to invalid(4).
KX_MIBVAR_T StatusVar()
{
    KX_MIBVAR_T v = RUN_COL(7, KX_ASN_INTEGER);
    v.access = KX_ACCESS_READ_WRITE;
    v.minValue = 1;
    v.maxValue = 4;
    v.set = CHrSWRun::SetProc;
    return v;
}

// Indexes are Integer32: a larger sub-identifier from a request sorts after
// every row instead of wrapping to a negative key.
int32_t IndexKey(uint32_t index)
{
    return index > 2147483647u ? 2147483647 : static_cast<int32_t>(index);
}

// Builds a search key with only the index filled in, which is enough because Compare looks at no
// other field.
HRSWRUN_ENTRY_T RunKey(uint32_t index)
{
    HRSWRUN_ENTRY_T k;
    k.hrSWRunIndex = IndexKey(index);
    return k;
}

HRSWRUNPERF_ENTRY_T PerfKey(uint32_t index)
{
    HRSWRUNPERF_ENTRY_T k;
    k.index = IndexKey(index);
    return k;
}

// strnlen stops after n bytes, so a text that fills its field without a terminating NUL is not
// read past that limit, and a longer one is cut to n bytes.
std::string Cut(const char* text, size_t n)
{
    return std::string(text, strnlen(text, n));
}

// Unlike the table callbacks, the scalar pair does not call Update itself, so hrSWOSIndex goes
// with whichever reading was adopted last.
int ScalarGet(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx)
{
    return CHrSWRun::m_this ? CHrSWRun::m_this->GetScalar(vb, ctx) : 0;
}

int ScalarNext(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx)
{
    return CHrSWRun::m_this ? CHrSWRun::m_this->GetNextScalar(vb, ctx) : 0;
}

// Compares rather than subtracts, since a difference of two int32_t values can overflow.
int CompareIndex(int32_t a, int32_t b)
{
    return a < b ? -1 : (a > b ? 1 : 0);
}

}  // namespace

// A reading's rows, in its table's order: by the index column.
template <class Row, int32_t Row::*Index>
struct RowsByIndex : CBinList<Row> {
    // Must give the same order as the table's own Compare, because Adopt swaps these rows into the
    // table. Both go through CompareIndex for that reason.
    int Compare(const Row& a, const Row& b) const override { return CompareIndex(a.*Index, b.*Index); }
};

// One finished reading: Read fills rows and osIndex on the worker thread, and Adopt moves them
// into the table. The stamp is not set by Read; Adopt takes it over as the time of the last
// rebuild.
struct RunSnapshot {
    RowsByIndex<HRSWRUN_ENTRY_T, &HRSWRUN_ENTRY_T::hrSWRunIndex> rows;
    uint32_t osIndex = 0;
    uint32_t stamp = 0;
};

struct PerfSnapshot {
    RowsByIndex<HRSWRUNPERF_ENTRY_T, &HRSWRUNPERF_ENTRY_T::index> rows;
    uint32_t stamp = 0;
};

// A row index must be at least 1, so pid 0 is moved to the top of the Integer32 range: 0 becomes
// 2147483647 and sorts last, while 1234 stays 1234. DecodePid reverses this, and the two must be
// changed together.
uint32_t EncodePid(int pid)
{
    return pid == 0 ? 2147483647u : static_cast<uint32_t>(pid);
}

int DecodePid(uint32_t index)
{
    return index == 2147483647u ? 0 : static_cast<int>(index);
}

// ---- hrSWRunTable ------------------------------------------------------------------------------

CHrSWRun* CHrSWRun::m_this = nullptr;
// Called through a pointer, so another function can be put in its place. SetTableVar takes any
// result but 0 as a failure.
int (*CHrSWRun::Kill)(int, int) = VeskBackgroundKill;
// Optional hook, run on the worker thread before each hrSWRunTable reading. It is given the stop
// flag so that a hook that waits can end early when the worker is shut down.
void (*CHrSWRun::BeforeRead)(const std::atomic<bool>&) = nullptr;

KX_MIBVAR_T CHrSWRun::m_vars[] = {
    ColumnVar(".1.3.6.1.2.1.25.4.1", KX_ASN_INTEGER, kOsIndex, ScalarGet, ScalarNext),
    RUN_COL(1, KX_ASN_INTEGER),
    RUN_COL(2, KX_ASN_OCTETSTRING),
    RUN_COL(3, KX_ASN_OBJID),
    RUN_COL(4, KX_ASN_OCTETSTRING),
    RUN_COL(5, KX_ASN_OCTETSTRING),
    RUN_COL(6, KX_ASN_INTEGER),
    StatusVar(),
};
const int CHrSWRun::m_varCount = sizeof(m_vars) / sizeof(m_vars[0]);

// The list is initialised before the worker that reads through it is created. The callback
// captures this, so the worker must not outlive the object; the destructor sees to that by
// resetting it first.
CHrSWRun::CHrSWRun()
{
    m_this = this;
    VeskInitList(&m_list);
    m_worker = std::make_unique<CProcessWorker<RunSnapshot>>(
        [this](RunSnapshot* out, const std::atomic<bool>& stop) {
            if (BeforeRead)
                BeforeRead(stop);
            return Read(&m_list, out, stop);
        },
        kPeriod);
}

CHrSWRun::~CHrSWRun()
{
    m_worker.reset();   // joins the thread: the list below is its
    Empty();
    if (m_handle > 0)
        KXMibModuleDeregister(m_handle);
    VeskDestroyList(&m_list);
    // Cleared only if it still points here, so destroying an older instance does not disconnect a
    // newer one.
    if (m_this == this)
        m_this = nullptr;
}

// Registration comes last, so no request reaches the table before the first reading has had its
// chance to be adopted. If the wait runs out, Adopt finds nothing to take, the table starts empty,
// and a later Update picks the reading up.
bool CHrSWRun::Init()
{
    if (!m_worker->Start("hrSWRunTable"))
        return false;
    m_worker->WaitReady(kFirstReadingMs);
    Adopt();
    m_handle = Register(m_vars, m_varCount, "hrSWRun", "Host Resources Run Table");
    return m_handle > 0;
}

int CHrSWRun::Compare(const HRSWRUN_ENTRY_T& a, const HRSWRUN_ENTRY_T& b) const
{
    return CompareIndex(a.hrSWRunIndex, b.hrSWRunIndex);
}

// Takes over a finished reading, if there is one, by swapping rows instead of copying them.
// Without one, the rows, the OS index and the stamp all stay as they were, so the three always
// belong to the same reading.
void CHrSWRun::Adopt()
{
    if (std::unique_ptr<RunSnapshot> s = m_worker->Take()) {
        SwapRows(s->rows);
        m_osIndex = s->osIndex;
        m_lastRebuild = s->stamp;
        m_worker->Recycle(std::move(s));   // now holding the rows replaced
    }
}

// Adopts first, so that the age given to the worker is that of the newest rows. The request is
// answered from the rows at hand without waiting; a reading it sets off is seen by a later
// request.
void CHrSWRun::Update()
{
    Adopt();
    m_worker->Used(Uptime(), m_lastRebuild);
}

// Runs on the worker thread and touches only the list and the snapshot, not the table's rows. It
// returns false when told to stop, as the rows are then incomplete.
bool CHrSWRun::Read(VESK_LIST* list, RunSnapshot* out, const std::atomic<bool>& stop)
{
    VeskRefreshList(list);
    bool any = false;
    int lowest = 0;
    const unsigned mask = VESK_PID | VESK_STATE | VESK_FLAGS | VESK_NAME | VESK_ARGS | VESK_PATH;
    while (VeskStep(list)) {
        if (stop)
            return false;
        VESK_PROC p;
        // The result tells which of the requested fields were filled in. Without a pid there is no
        // index, so the process is left out; other missing fields fall back to an empty text or a
        // default value.
        unsigned got = VeskGet(list, mask, &p);
        if (!(got & VESK_PID))
            continue;
        auto row = std::make_unique<HRSWRUN_ENTRY_T>();
        row->hrSWRunIndex = static_cast<int32_t>(EncodePid(p.pid));
        row->hrSWRunName = (got & VESK_NAME) ? Cut(p.name, 64) : std::string();
        row->hrSWRunPath = (got & VESK_PATH) ? Cut(p.path, 128) : std::string();
        row->hrSWRunParameters = (got & VESK_ARGS) ? Cut(p.args, 128) : std::string();
        // 2 is operatingSystem and 4 is application. A process whose flags could not be read
        // counts as an application.
        row->hrSWRunType = (got & VESK_FLAGS) && (p.flags & VESK_FLAG_SYSTEM) ? 2 : 4;
        // The range check keeps the lookup inside the five entries of kStatus: state 4 gives 1
        // (running), state 3 gives 2 (runnable), and an unknown or missing state gives 3
        // (notRunnable).
        row->hrSWRunStatus = (got & VESK_STATE) && p.state >= 0 && p.state <= 4 ? kStatus[p.state] : 3;
        out->rows.Insert(std::move(row));
        // The flag is needed because lowest starts at 0, which is itself a possible pid.
        if (!any || p.pid < lowest)
            lowest = p.pid;
        any = true;
    }
    // The lowest pid stands for the operating system. With pids 0, 1 and 50 the result is
    // 2147483647, the encoded 0; with 1 and 50 it is 1. The comparison is made on pids, since
    // encoded values would put pid 0 last.
    out->osIndex = any ? EncodePid(lowest) : 0;
    return !stop;
}

int CHrSWRun::GetScalarVar(KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx) const
{
    if (ColumnOf(ctx) != kOsIndex)
        return 0;
    return PutInt(vb, m_osIndex);
}

int CHrSWRun::GetTableVar(KX_VARBIND_T* vb, int column, const HRSWRUN_ENTRY_T& row) const
{
    switch (column) {
    case COL_INDEX: return PutInt(vb, row.hrSWRunIndex);
    case COL_NAME: return PutText(vb, row.hrSWRunName);
    case COL_ID: return PutZeroDotZero(vb);
    case COL_PATH: return PutText(vb, row.hrSWRunPath);
    case COL_PARAMETERS: return PutText(vb, row.hrSWRunParameters);
    case COL_TYPE: return PutInt(vb, row.hrSWRunType);
    case COL_STATUS: return PutInt(vb, row.hrSWRunStatus);
    }
    return 0;
}

// hrSWRunStatus: only invalid(4) is taken, and never for pid 1 and below,
// the agent itself or its process group. The row is left as it is; the next
// rebuild shows whether the process went.
int CHrSWRun::SetTableVar(KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx, KX_SNMPERROR_T* err)
{
    if (ctx->phase == KX_PHASE_UNDO)
        return 1;   // an ended process cannot be brought back
    // The registered OID includes the column, so the row index is the single sub-identifier after
    // it. For .1.3.6.1.2.1.25.4.2.1.7 base is 11, the full OID must have 12 parts, and ids[11] is
    // the index. The length is tested first, before ids[base] is read.
    const uint32_t base = ctx->regOid->len;
    if (vb->oid.len != base + 1 || !FindRow(RunKey(vb->oid.ids[base]))) {
        err->status = KX_ERR_NOCREATION;   // no row is ever made by a SET
        return 1;
    }
    const int pid = DecodePid(vb->oid.ids[base]);
    switch (ctx->phase) {
    // Value and target are judged here, before anything is done. The commit phase does not repeat
    // these tests and relies on this phase having passed. Pid 0, listed as 2147483647, is decoded
    // to 0 and refused with pid 1.
    case KX_PHASE_CONSISTENT:
        if (vb->value.v.i != int32_t(kInvalid))
            err->status = KX_ERR_WRONGVALUE;
        else if (pid <= 1 || pid == getpid() || pid == getpgrp())
            err->status = KX_ERR_INCONSISTENTVALUE;
        break;
    case KX_PHASE_COMMIT:
        if (Kill(pid, kGraceMs) != 0) {
            KXLog(3, "hostres: process %d could not be ended", pid);
            err->status = KX_ERR_COMMITFAILED;
        }
        break;
    default:
        break;
    }
    return 1;
}

int CHrSWRun::GetProc(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx)
{
    if (!m_this)
        return 0;
    m_this->Update();
    return QueryTable<HRSWRUN_ENTRY_T>(*m_this, vb, ctx, RunKey,
        [](const HRSWRUN_ENTRY_T& r, int c, KX_VARBIND_T* v) { return m_this->GetTableVar(v, c, r); });
}

int CHrSWRun::GetNextProc(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx)
{
    if (!m_this)
        return 0;
    m_this->Update();
    // The extra function gives the index of the row found, for the OID of the answer. Indexes are
    // not negative, so the cast keeps their value.
    return QueryNextTable<HRSWRUN_ENTRY_T>(*m_this, vb, ctx, RunKey,
        [](const HRSWRUN_ENTRY_T& r) { return static_cast<uint32_t>(r.hrSWRunIndex); },
        [](const HRSWRUN_ENTRY_T& r, int c, KX_VARBIND_T* v) { return m_this->GetTableVar(v, c, r); });
}

int CHrSWRun::SetProc(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx, KX_SNMPERROR_T* err)
{
    if (!m_this)
        return 0;
    // Rows are refreshed only in the first phase, so SetProc does not itself replace them between
    // the checks and the commit of one SET.
    if (ctx->phase == KX_PHASE_RESERVE)
        m_this->Update();
    return m_this->SetTableVar(vb, ctx, err);
}

// ---- hrSWRunPerfTable --------------------------------------------------------------------------

CHrSWRunPerf* CHrSWRunPerf::m_this = nullptr;

KX_MIBVAR_T CHrSWRunPerf::m_vars[] = {
    PERF_COL(1),
    PERF_COL(2),
};
const int CHrSWRunPerf::m_varCount = sizeof(m_vars) / sizeof(m_vars[0]);

#undef RUN_COL
#undef PERF_COL

// This table has its own list and worker, so its readings are taken apart from those of
// hrSWRunTable. For a while a new or ended process may appear in one table and not in the other.
CHrSWRunPerf::CHrSWRunPerf()
{
    m_this = this;
    VeskInitList(&m_list);
    m_worker = std::make_unique<CProcessWorker<PerfSnapshot>>(
        [this](PerfSnapshot* out, const std::atomic<bool>& stop) { return Read(&m_list, out, stop); }, kPeriod);
}

CHrSWRunPerf::~CHrSWRunPerf()
{
    m_worker.reset();   // joins the thread: the list below is its
    Empty();
    if (m_handle > 0)
        KXMibModuleDeregister(m_handle);
    VeskDestroyList(&m_list);
    if (m_this == this)
        m_this = nullptr;
}

// The first reading starts here rather than at the first request, which
// would otherwise find the table empty.
bool CHrSWRunPerf::Init()
{
    if (!m_worker->Start("hrSWRunPerfTable"))
        return false;
    m_worker->WaitReady(kFirstReadingMs);
    Adopt();
    m_handle = Register(m_vars, m_varCount, "hrSWRunPerf", "Host Resources Run Performance Table");
    return m_handle > 0;
}

int CHrSWRunPerf::Compare(const HRSWRUNPERF_ENTRY_T& a, const HRSWRUNPERF_ENTRY_T& b) const
{
    return CompareIndex(a.index, b.index);
}

void CHrSWRunPerf::Adopt()
{
    if (std::unique_ptr<PerfSnapshot> s = m_worker->Take()) {
        SwapRows(s->rows);
        m_lastRebuild = s->stamp;
        m_worker->Recycle(std::move(s));   // now holding the rows replaced
    }
}

// As in CHrSWRun, the newest finished rows are adopted before their age is reported, and the
// request does not wait for a new reading.
void CHrSWRunPerf::Update()
{
    Adopt();
    m_worker->Used(Uptime(), m_lastRebuild);
}

// hrSWRunPerfMem is the resident size: RFC 2790's "real system memory".
bool CHrSWRunPerf::Read(VESK_LIST* list, PerfSnapshot* out, const std::atomic<bool>& stop)
{
    VeskRefreshList(list);
    const unsigned mask = VESK_PID | VESK_MEM_RESIDENT | VESK_USER_TIME | VESK_SYSTEM_TIME;
    while (VeskStep(list)) {
        if (stop)
            return false;
        VESK_PROC p;
        unsigned got = VeskGet(list, mask, &p);
        if (!(got & VESK_PID))
            continue;
        auto row = std::make_unique<HRSWRUNPERF_ENTRY_T>();
        row->index = static_cast<int32_t>(EncodePid(p.pid));
        // The sum is formed in 64 bits and its low 32 bits are kept, so a total past 4294967295
        // starts again from 0: 4294967295 + 2 is stored as 1.
        row->hrSWRunPerfCPU = static_cast<uint32_t>(uint64_t(p.userTime) + p.systemTime);
        row->hrSWRunPerfMem = p.memSecond;
        out->rows.Insert(std::move(row));
    }
    // A stop raised after the last process still discards the reading.
    return !stop;
}
// The index has no column here because the MIB defines this table as an extension of hrSWRunTable;
// column 1 is already the CPU time.
int CHrSWRunPerf::GetTableVar(KX_VARBIND_T* vb, int column, const HRSWRUNPERF_ENTRY_T& row) const
{
    switch (column) {
    case PERF_CPU: return PutInt(vb, row.hrSWRunPerfCPU);
    case PERF_MEM: return PutInt(vb, row.hrSWRunPerfMem);
    }
    return 0;
}

int CHrSWRunPerf::GetProc(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx)
{
    if (!m_this)
        return 0;
    m_this->Update();
    return QueryTable<HRSWRUNPERF_ENTRY_T>(*m_this, vb, ctx, PerfKey,
        [](const HRSWRUNPERF_ENTRY_T& r, int c, KX_VARBIND_T* v) { return m_this->GetTableVar(v, c, r); });
}

int CHrSWRunPerf::GetNextProc(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx)
{
    if (!m_this)
        return 0;
    m_this->Update();
    // The index serves only to build the OID of the next row, which is how a walk still shows the
    // pid although no column carries it.
    return QueryNextTable<HRSWRUNPERF_ENTRY_T>(*m_this, vb, ctx, PerfKey,
        [](const HRSWRUNPERF_ENTRY_T& r) { return static_cast<uint32_t>(r.index); },
        [](const HRSWRUNPERF_ENTRY_T& r, int c, KX_VARBIND_T* v) { return m_this->GetTableVar(v, c, r); });
}

}  // namespace tehostres
