// Parsers of the /proc files the module reads, and the CPU sample ring.
// Files are read whole and split into lines, so long lines (the "intr"
// line has thousands of numbers) are never cut.
#include "sysres.h"

#include <cctype>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

namespace te_sysres {

uint32_t g_interval = 2000;

namespace {
std::string g_procRoot = "/proc";

bool StartsWith(const std::string& s, const char* p)
{
    return s.compare(0, strlen(p), p) == 0;
}

template <class F>
void ForLines(const std::string& text, F f)
{
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        if (!f(line))
            break;
}
} // namespace

uint32_t IntervalTicks(unsigned seconds)
{
    if (seconds == 0)
        seconds = 20;
    uint64_t t = uint64_t(seconds) * 100;
    return t > UINT32_MAX ? UINT32_MAX : uint32_t(t);
}

void SetProcRoot(const char* root)
{
    g_procRoot = root ? root : "/proc";
}

std::string ProcPath(const char* rel)
{
    return g_procRoot + "/" + rel;
}

bool ReadWhole(const std::string& path, std::string* out)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    std::ostringstream ss;
    ss << in.rdbuf();
    *out = ss.str();
    return true;
}

void ParseStat(const std::string& text, StatFigures* f)
{
    f->intr = 0;
    ForLines(text, [&](const std::string& line) {
        unsigned long a = 0, b = 0;
        if (StartsWith(line, "intr ")) {
            std::istringstream in(line.substr(5));
            unsigned long long total, v;
            uint32_t sum = 0;
            if (in >> total)
                for (int i = 0; i < 16 && in >> v; ++i)
                    sum += uint32_t(v);
            f->intr = sum;
        } else if (StartsWith(line, "swap ") && sscanf(line.c_str(), "swap %lu %lu", &a, &b) == 2) {
            f->swapIn = uint32_t(a);
            f->swapOut = uint32_t(b);
        } else if (StartsWith(line, "page ") && sscanf(line.c_str(), "page %lu %lu", &a, &b) == 2) {
            f->pageIn = uint32_t(a);
            f->pageOut = uint32_t(b);
        } else if (StartsWith(line, "ctxt ") && sscanf(line.c_str(), "ctxt %lu", &a) == 1) {
            f->ctxt = uint32_t(a);
        }
        return true;
    });
}

uint64_t ParseMemUsed(const std::string& text)
{
    unsigned long long total = 0, free = 0, buffers = 0, cached = 0, v;
    ForLines(text, [&](const std::string& line) {
        if (sscanf(line.c_str(), "MemTotal: %llu kB", &v) == 1)
            total = v;
        else if (sscanf(line.c_str(), "MemFree: %llu kB", &v) == 1)
            free = v;
        else if (sscanf(line.c_str(), "Buffers: %llu kB", &v) == 1)
            buffers = v;
        else if (sscanf(line.c_str(), "Cached: %llu kB", &v) == 1) {
            cached = v;
            return false;
        }
        return true;
    });
    unsigned long long taken = free + buffers + cached;
    return taken >= total ? 0 : total - taken;
}

bool ParseFileNr(const std::string& text, int32_t* open)
{
    long long a, b;
    if (sscanf(text.c_str(), "%lld %lld", &a, &b) != 2)
        return false;
    long long d = a - b;
    *open = d > INT32_MAX ? INT32_MAX : (d < INT32_MIN ? INT32_MIN : int32_t(d));
    return true;
}

bool ParseLoadavg(const std::string& text, int32_t out[3])
{
    int w[3], f[3];
    if (sscanf(text.c_str(), "%d.%d %d.%d %d.%d", &w[0], &f[0], &w[1], &f[1], &w[2], &f[2]) != 6)
        return false;
    for (int i = 0; i < 3; ++i)
        out[i] = w[i] * 100 + f[i];
    return true;
}

bool ParseChildFaults(const std::string& text, uint32_t* minflt, uint32_t* majflt)
{
    // the command name may hold blanks and parentheses: fields follow the last ')'
    size_t p = text.rfind(')');
    if (p == std::string::npos)
        return false;
    unsigned long long cmin, cmaj;
    if (sscanf(text.c_str() + p + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %llu %*u %llu", &cmin, &cmaj) != 2)
        return false;
    *minflt = uint32_t(cmin);
    *majflt = uint32_t(cmaj);
    return true;
}

bool ParseCpuLine(const std::string& stat, int cpu, CpuTimes* t)
{
    const std::string prefix = cpu < 0 ? "cpu " : "cpu" + std::to_string(cpu) + " ";
    bool found = false;
    ForLines(stat, [&](const std::string& line) {
        if (line.compare(0, prefix.size(), prefix) != 0)
            return true;
        unsigned long long v[5];
        int n = sscanf(line.c_str() + prefix.size(), "%llu %llu %llu %llu %llu", &v[0], &v[1], &v[2], &v[3], &v[4]);
        t->count = n < 0 ? 0 : n;
        if (n >= 4) {
            t->user = v[0];
            t->nice = v[1];
            t->system = v[2];
            t->idle = v[3];
            if (n >= 5)
                t->wait = v[4];
        }
        found = true;
        return false;
    });
    return found;
}

bool ParseDiskLine(const std::string& text, unsigned major, unsigned minor, bool partitions, DiskCounters* c)
{
    bool found = false;
    bool first = true;
    ForLines(text, [&](const std::string& line) {
        if (partitions && first) {
            first = false;
            return true;
        }
        unsigned ma, mi;
        int used = 0;
        if (sscanf(line.c_str(), " %u %u%n", &ma, &mi, &used) != 2 || ma != major || mi != minor)
            return true;
        unsigned long long v[6];
        const char* fmt = partitions ? " %*u %*s %llu %*u %llu %*u %llu %*u %llu %*u %*u %llu %llu"
                                     : " %*s %llu %*u %llu %*u %llu %*u %llu %*u %*u %llu %llu";
        if (sscanf(line.c_str() + used, fmt, &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]) == 6) {
            c->reads = v[0];
            c->sectorsRead = v[1];
            c->writes = v[2];
            c->sectorsWritten = v[3];
            c->ioMs = v[4];
            c->weightedMs = v[5];
            found = true;
        }
        return false;
    });
    return found;
}

void ParseStat22(const std::string& text, int* ordinal, DiskCounters* c)
{
    for (int pass = 0;; ++pass) {
        uint64_t v[4] = {};   // rio, wio, rblk, wblk
        bool last = false;
        std::istringstream in(text);
        std::string word;
        while (in >> word) {
            static const char* const kNames[] = {"disk_rio", "disk_wio", "disk_rblk", "disk_wblk"};
            int which = -1;
            for (int k = 0; k < 4; ++k)
                if (word == kNames[k])
                    which = k;
            if (which < 0)
                continue;
            std::vector<uint64_t> nums;
            while (in >> word && !word.empty() && isdigit((unsigned char)word[0]))
                nums.push_back(std::stoull(word.substr(0, 19)));
            if (size_t(*ordinal) < nums.size())
                v[which] = nums[*ordinal];
            else
                last = true;
            // the word that ended the numbers may name the next line
            for (int k = 0; k < 4; ++k)
                if (word == kNames[k])
                    in.seekg(-std::streamoff(word.size()), std::ios::cur);
        }
        c->reads = v[0];
        c->writes = v[1];
        c->sectorsRead = v[2];
        c->sectorsWritten = v[3];
        if (last || v[0] || v[1] || v[2] || v[3] || pass + 1 >= 16)
            return;
        ++*ordinal;
    }
}

// ---- CPU ring ----------------------------------------------------------------------------------

CCpuRing::CCpuRing(int intervalSeconds) : m_window(intervalSeconds / 10 < 1 ? 1 : intervalSeconds / 10), m_ring(kSize, 0)
{
    if (m_window > kSize)
        m_window = kSize;
}

int32_t CCpuRing::RoundPeriod(int32_t seconds)
{
    int32_t p = seconds / 10 * 10;
    if (p < 10)
        p = 10;
    return p > kSize * 10 ? kSize * 10 : p;
}

void CCpuRing::Sample(uint64_t p, uint64_t i)
{
    if (m_prevP == 0) {
        m_prevP = p;
        m_prevI = i;
        return;
    }
    int64_t s = 10000;
    if (p != m_prevP) {
        const uint64_t dp = p - m_prevP, di = i - m_prevI;
        // idle ahead of processor time (counters read apart) is no load, not a wrapped one
        s = di >= dp ? 0 : int64_t((dp - di) * 10000 / dp);
        s = s > 10000 ? 10000 : s;
    }
    auto window = [&](int w, int& count, int64_t& sum, int32_t& avg) {
        sum += s;
        int n = w;
        if (w > count) {
            n = ++count;
        } else {
            sum -= m_ring[(m_next - w + kSize) % kSize];
        }
        avg = int32_t(sum / (int64_t(n) * 100));
    };
    window(m_window, m_intervalCount, m_intervalSum, m_intervalAvg);
    window(m_period / 10, m_periodCount, m_periodSum, m_periodAvg);
    m_ring[m_next] = s;
    m_next = (m_next + 1) % kSize;
    m_prevP = p;
    m_prevI = i;
}

void CCpuRing::AdjustPeriod(int seconds)
{
    m_period = RoundPeriod(seconds);
    const int pw = m_period / 10;
    const int n = m_periodCount < pw ? m_periodCount : pw;
    int64_t sum = 0;
    for (int k = 1; k <= n; ++k)
        sum += m_ring[(m_next - k + kSize) % kSize];
    // the count stays: a longer period grows its window one sample at a time
    m_periodSum = sum;
    m_periodAvg = n ? int32_t(sum / (int64_t(n) * 100)) : 0;
}

} // namespace te_sysres
