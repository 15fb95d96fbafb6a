// hrProcessorTable: one row per processor block of /proc/cpuinfo (device
// index = processor number + 1), made once at start. A timer samples each
// processor's busy share every 5 s from its /proc/stat idle count;
// hrProcessorLoad is the mean of the last 12 samples (the last minute).
#include "groups.h"

#include <sys/times.h>

#include <cstdio>
#include <cstdlib>

namespace tehostres {
namespace {

// In hundredths of a second: 12 samples 500 apart span 6000, one minute.
constexpr uint32_t kSamplePeriod = 500;
// Also the length of the ring in each row: Sample writes samples[0] to samples[11], so the array
// must hold at least this many.
constexpr int kSamples = 12;
// Exclusive limit for the processor numbers both parsers accept; it keeps number + 1 well inside
// an int.
constexpr long kMaxProcessors = 1 << 20;

enum { COL_FRWID = 1, COL_LOAD };

#define PROCESSOR_COL(c, type) \
    ColumnVar(".1.3.6.1.2.1.25.3.3.1." #c, type, c, CHrProcessor::GetProc, CHrProcessor::GetNextProc)

bool StartsWith(const std::string& s, const char* prefix)
{
    return s.compare(0, strlen(prefix), prefix) == 0;
}

// The check is needed because substr throws when pos lies past the end, as it would for a field
// line cut off before its value.
std::string From(const std::string& s, size_t pos)
{
    return pos < s.size() ? s.substr(pos) : std::string();
}

// times() counts clock ticks from an arbitrary point, so only the difference between two calls
// means anything. The idle counts of /proc/stat use the same unit, which lets Sample compare the
// two.
uint64_t Ticks()
{
    struct tms t;
    return uint64_t(times(&t));
}

HRPROCESSOR_ENTRY_T ProcessorKey(uint32_t index)
{
    HRPROCESSOR_ENTRY_T k;
    k.dev.hrDeviceIndex = index;
    return k;
}

// Idle count of a processor: the "cpu" line on a one-processor host,
// its own "cpuN" line otherwise.
bool IdleOf(const CpuIdle& idle, int count, int number, uint64_t* out)
{
    // count is the highest processor number plus one, not the number of rows. On false, *out is
    // left untouched.
    if (count < 2) {
        if (!idle.hasTotal)
            return false;
        *out = idle.total;
        return true;
    }
    auto it = idle.perCpu.find(number);
    if (it == idle.perCpu.end())
        return false;
    *out = it->second;
    return true;
}

}  // namespace

// ---- parsers ----------------------------------------------------------------------------------
int NormaliseMhz(int mhz)
{
    // Rounds a measured clock to the nearest usual figure: 97 to 99 go up to the next hundred
    // (2399 gives 2400), and endings within 3 of 0, 33, 50 or 66 snap to it (2667 gives 2666).
    // Others stay as they are, such as 2420.
    int r = mhz % 100;
    if (r > 96)
        return mhz - r + 100;
    int best = -1, bestDist = 4;
    for (int c : {0, 50, 33, 66}) {
        int d = std::abs(r - c);
        if (d < bestDist) {
            best = c;
            bestDist = d;
        }
    }
    return best < 0 ? mhz : mhz - r + best;
}

std::vector<CpuInfo> ParseCpuInfo(const std::string& text)
{
    std::vector<CpuInfo> out;
    std::vector<std::string> lines = SplitLines(text);
    // Lives across blocks: a vendor_id or cpu line starts the text afresh, and the other fields
    // append to it in the order they appear. Lines "V", "M", 2399.998 MHz and "512 KB" give "V M,
    // 2400 MHz, 512 KB cache".
    std::string descr;
    size_t i = 0;
    while (true) {
        int number = -1;
        bool sawLine = false;
        for (; i < lines.size() && !lines[i].empty(); ++i) {
            const std::string& line = lines[i];
            sawLine = true;
            int mhz;
            long n;
            // A blank in a scanf format matches any run of white space, so the tabs before the
            // colon fit as well.
            if (sscanf(line.c_str(), "processor : %ld", &n) == 1) {
                if (n >= 0 && n < kMaxProcessors)
                    number = int(n);
                continue;
            }
            // Fields count only after a valid processor line in the same block; an out-of-range
            // number does not set one.
            if (number < 0)
                continue;
            if (StartsWith(line, "vendor_id\t:")) {
                // The offsets here and below are the prefix length plus one for the blank after
                // the colon: "vendor_id\t:" is 11 characters, so the value starts at 12.
                descr = From(line, 12);
            } else if (StartsWith(line, "model name\t:")) {
                size_t p = 13;
                if (p < line.size() && (line[p] == ' ' || line[p] == '\t'))
                    p = line.find_first_not_of(" \t", p);
                descr += " " + (p == std::string::npos ? std::string() : From(line, p));
            } else if (StartsWith(line, "cache size\t:")) {
                descr += ", " + From(line, 13) + " cache";
            } else if (sscanf(line.c_str(), "cpu MHz : %d.", &mhz) == 1 ||
                       sscanf(line.c_str(), "clock\t\t: %d", &mhz) == 1) {
                descr += ", " + std::to_string(NormaliseMhz(mhz)) + " MHz";
            } else if (StartsWith(line, "cpu\t\t:")) {
                descr = From(line, 7);
            } else if (StartsWith(line, "revision\t:")) {
                descr += ", Revision " + From(line, 11);
            }
        }
        // The last pass adds an entry if there is none yet, so the result is never empty, even for
        // empty text.
        const bool ended = i >= lines.size();
        if (number >= 0)
            out.push_back({number, descr});
        else if (ended && (sawLine || out.empty()))
            out.push_back({0, descr});    // a trailing block without a processor line stands for processor 0
        if (ended)
            break;
        ++i;   // the empty line
    }
    return out;
}

CpuIdle ParseProcStatIdle(const std::string& text)
{
    CpuIdle idle;
    for (const std::string& line : SplitLines(text)) {
        if (!StartsWith(line, "cpu"))
            continue;
        // The character after "cpu" tells the lines apart: a blank means the total over all
        // processors, a digit one processor, and anything else is skipped.
        const char* p = line.c_str() + 3;
        int number = -1;
        if (*p >= '0' && *p <= '9') {
            char* end;
            long v = strtol(p, &end, 10);
            if (v < 0 || v >= kMaxProcessors || (*end != ' ' && *end != '\t'))
                continue;
            number = int(v);
            // Past the number, so that the counters are read the same way for both kinds of line:
            // "cpu3 10 0 5 900" stores 900, the fourth counter, under 3.
            p = end;
        } else if (*p != ' ' && *p != '\t') {
            continue;
        }
        unsigned long long user, nice, system, idleCount;
        if (sscanf(p, "%llu %llu %llu %llu", &user, &nice, &system, &idleCount) != 4)
            continue;
        if (number < 0) {
            idle.hasTotal = true;
            idle.total = idleCount;
        } else {
            idle.perCpu[number] = idleCount;
        }
    }
    return idle;
}

// ---- the group ----------------------------------------------------------------------------------
CHrProcessor* CHrProcessor::m_this = nullptr;

KX_MIBVAR_T CHrProcessor::m_vars[] = {
    PROCESSOR_COL(1, KX_ASN_OBJID),
    PROCESSOR_COL(2, KX_ASN_INTEGER),
};
const int CHrProcessor::m_varCount = sizeof(m_vars) / sizeof(m_vars[0]);

#undef PROCESSOR_COL

CHrProcessor::CHrProcessor()
{
    m_this = this;
}

CHrProcessor::~CHrProcessor()
{
    // The timer goes first, as its callback holds this object and walks the rows freed below.
    if (m_timer)
        KXTimerRemove(m_timer);
    if (m_handle > 0)
        KXMibModuleDeregister(m_handle);
    Empty();
    if (m_this == this)
        m_this = nullptr;
}

bool CHrProcessor::Init()
{
    GetInitLoadInfo();
    m_handle = Register(m_vars, m_varCount, "hrProcessorTable", "Host Resources Processor Table");
    // Sampling starts only once the table is registered, and after GetInitLoadInfo has set the
    // counts the first sample is measured against.
    if (m_handle > 0)
        m_timer = KXTimerAddDebug(TimerProc, kSamplePeriod, this, "COMPONENT", "hr_processor", 108);
    return m_handle > 0;
}

int CHrProcessor::Compare(const HRPROCESSOR_ENTRY_T& a, const HRPROCESSOR_ENTRY_T& b) const
{
    return Cmp(a.dev.hrDeviceIndex, b.dev.hrDeviceIndex);
}

void CHrProcessor::GetInitLoadInfo()
{
    std::string cpuinfo, stat;
    std::vector<CpuInfo> cpus;
    if (ReadHostFile("/proc/cpuinfo", &cpuinfo))
        cpus = ParseCpuInfo(cpuinfo);
    // Covers an unreadable cpuinfo: the host still gets processor 0, with an empty description.
    if (cpus.empty())
        cpus.push_back({0, ""});
    // Highest number plus one, so processors 0 and 2 give 3 and IdleOf looks for "cpuN" lines.
    // Sample relies on this value later, so it must match the rows.
    m_count = 1;
    for (const CpuInfo& c : cpus)
        m_count = std::max(m_count, c.number + 1);
    const bool haveStat = ReadHostFile("/proc/stat", &stat);
    const CpuIdle idle = ParseProcStatIdle(stat);
    const uint64_t ticks = Ticks();
    for (const CpuInfo& c : cpus) {
        auto row = std::make_unique<HRPROCESSOR_ENTRY_T>();
        row->number = c.number;
        row->dev.hrDeviceIndex =
            ClaimDeviceIndex(DEVTYPE_PROCESSOR, uint32_t(c.number) + 1, "CPU " + std::to_string(c.number));
        if (row->dev.hrDeviceIndex == 0)
            continue;
        row->dev.hrDeviceType = DEVTYPE_PROCESSOR;
        char descr[64];
        // Cut to 63 characters and the terminator when the processor text is longer.
        snprintf(descr, sizeof descr, "CPU %i: %s", c.number, c.text.c_str());
        row->dev.hrDeviceDescr = descr;
        row->dev.hrDeviceStatus = DEV_RUNNING;
        row->lastTicks = ticks;
        row->lastIdle = ticks;
        uint64_t v;
        if (haveStat && IdleOf(idle, m_count, c.number, &v))
            row->lastIdle = v;
        Insert(std::move(row));
    }
}

void CHrProcessor::Sample()
{
    // Shared by all rows and raised before the mean is taken, so the divisor below is at least 1
    // and the first minute averages only the samples made so far.
    if (m_samplesTaken < kSamples)
        ++m_samplesTaken;
    std::string stat;
    const bool haveStat = ReadHostFile("/proc/stat", &stat);
    const CpuIdle idle = ParseProcStatIdle(stat);
    const uint64_t ticks = Ticks();
    ForEvery([&](HRPROCESSOR_ENTRY_T& r) {
        HRPROCESSOR_ENTRY_T* row = &r;
        uint32_t load = 0;
        uint64_t now;
        if (haveStat && IdleOf(idle, m_count, row->number, &now)) {
            const uint64_t elapsed = ticks - row->lastTicks, idleDelta = now - row->lastIdle;
            // An elapsed time of 500 ticks with 400 idle gives a load of 20. The comparison also
            // rules out a division by zero, and an idle count that went backwards wraps to a huge
            // delta and leaves the load at 0.
            if (idleDelta < elapsed)
                load = uint32_t((elapsed - idleDelta) * 100 / elapsed);
            // Moved only when a count was read: after a failed read, which records a load of 0,
            // the next sample covers both intervals.
            row->lastTicks = ticks;
            row->lastIdle = now;
        }
        row->samples[row->ring] = load;
        // Slot 11 is followed by slot 0, so from the 13th sample on the oldest one is overwritten.
        row->ring = (row->ring + 1) % kSamples;
        uint64_t sum = 0;
        for (int s = 0; s < m_samplesTaken; ++s)
            sum += row->samples[s];
        // Whole-number mean: samples of 20, 40 and 31 give 91 / 3 = 30.
        row->hrProcessorLoad = uint32_t(sum / uint64_t(m_samplesTaken));
    });
}

int CHrProcessor::TimerProc(uint32_t, uint32_t, void* group)
{
    if (group)
        static_cast<CHrProcessor*>(group)->Sample();
    return 0;
}

// Nothing is refreshed first, unlike in the printer table: the rows are made once and the timer
// alone changes their load.
void CHrProcessor::UpdateDeviceInfo(CHrDeviceTable* devices)
{
    ForEvery([devices](HRPROCESSOR_ENTRY_T& r) { devices->UpdateDeviceElement(r.dev); });
}

int CHrProcessor::GetTableVar(KX_VARBIND_T* vb, int column, const HRPROCESSOR_ENTRY_T& row) const
{
    switch (column) {
    // The null object identifier: no firmware identity is read for a processor.
    case COL_FRWID: return PutZeroDotZero(vb);
    case COL_LOAD: return PutInt(vb, row.hrProcessorLoad);
    }
    return 0;
}

// Answers from the last timer sample without reading /proc, so a request costs only the lookup.
int CHrProcessor::GetProc(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx)
{
    if (!m_this)
        return 0;
    return QueryTable<HRPROCESSOR_ENTRY_T>(*m_this, vb, ctx, ProcessorKey,
        [](const HRPROCESSOR_ENTRY_T& r, int c, KX_VARBIND_T* v) { return m_this->GetTableVar(v, c, r); });
}

int CHrProcessor::GetNextProc(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx)
{
    if (!m_this)
        return 0;
    return QueryNextTable<HRPROCESSOR_ENTRY_T>(*m_this, vb, ctx, ProcessorKey,
        [](const HRPROCESSOR_ENTRY_T& r) { return r.dev.hrDeviceIndex; },
        [](const HRPROCESSOR_ENTRY_T& r, int c, KX_VARBIND_T* v) { return m_this->GetTableVar(v, c, r); });
}

}  // namespace tehostres
