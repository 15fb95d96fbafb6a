// The parsers of the /proc files, the CPU ring, the processor percentages,
// the disk sample arithmetic and the login enumeration, on fixture files.
#include "sysres.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <utmp.h>

#include <cstring>
#include <fstream>
#include <map>
#include <string>

using namespace te_sysres;

// Sums are checked in figures that tell a right reading from a near miss: adding up all 300
// counters would give 45150000, and taking the total would give 999999. The figures after the long
// line prove that the parser finds its way past it.
TEST(SysresParse, StatReadsWholeLongLines)
{
    // a long intr line: the 16 counters after the total, the rest ignored
    std::string intr = "intr 999999";
    // The 300 counters make a line of about 2000 characters, and the ctxt, page and swap lines
    // stand behind it, so a reader that cut lines at a small fixed length would lose or misread
    // them.
    for (int i = 1; i <= 300; ++i)
        intr += " " + std::to_string(i * 1000);
    const std::string text = "cpu  1 2 3 4 5\n" + intr + "\nctxt 4294967301\npage 7 8\nswap 9 10\n";
    StatFigures f;
    ParseStat(text, &f);
    EXPECT_EQ(f.intr, 136000u);   // 1000 + ... + 16000
    // 4294967301 is 2^32 + 5, so the wrap to 32 bits leaves 5.
    EXPECT_EQ(f.ctxt, 5u);        // kept in 32 bits
    EXPECT_EQ(f.pageIn, 7u);
    EXPECT_EQ(f.pageOut, 8u);
    EXPECT_EQ(f.swapIn, 9u);
    EXPECT_EQ(f.swapOut, 10u);

    // absent lines keep their figures, intr starts at 0
    StatFigures g;
    // Both fields get a value beforehand, so the test can tell a figure that was kept from one
    // that was set. The bare "intr" line holds no counters and gives 0 in place of 5, while ctxt
    // has no line and stays 42.
    g.ctxt = 42;
    g.intr = 5;
    ParseStat("intr\nbogus 1 2\n", &g);
    EXPECT_EQ(g.intr, 0u);
    EXPECT_EQ(g.ctxt, 42u);
}

TEST(SysresParse, SmallFiles)
{
    // Used memory is the total less free, buffers and cached: 1000 - 100 - 50 - 250 = 600. The
    // SwapCached line must not be taken for Cached, which is why it carries a figure that would
    // spoil the result.
    EXPECT_EQ(ParseMemUsed("MemTotal:  1000 kB\nMemFree: 100 kB\nBuffers: 50 kB\nCached: 250 kB\n"
                           "SwapCached: 999 kB\n"),
              600u);
    // More free than total would give a negative number, which in an unsigned result would be
    // huge; the answer is held at 0.
    EXPECT_EQ(ParseMemUsed("MemTotal: 10 kB\nMemFree: 100 kB\n"), 0u);
    EXPECT_EQ(ParseMemUsed(""), 0u);

    int32_t open = 0;
    // Open files are the allocated handles less the unused ones, 2304 - 10 = 2294. The third
    // number is the system limit; it exceeds 32 bits and must not make the parse fail.
    EXPECT_TRUE(ParseFileNr("2304\t10\t9223372036854775807\n", &open));
    EXPECT_EQ(open, 2294);
    EXPECT_FALSE(ParseFileNr("x", &open));

    int32_t l[3] = {};
    // Load averages are kept as integers in hundredths, so 12.30 becomes 1230. The parse succeeds
    // only with all three numbers present, as the two-number line below shows.
    EXPECT_TRUE(ParseLoadavg("0.52 1.05 12.30 2/345 6789\n", l));
    EXPECT_EQ(l[0], 52);
    EXPECT_EQ(l[1], 105);
    EXPECT_EQ(l[2], 1230);
    EXPECT_FALSE(ParseLoadavg("0.52 1.05\n", l));
    EXPECT_FALSE(ParseLoadavg("", l));

    uint32_t cmin = 0, cmaj = 0;
    // The process name is in parentheses and may hold spaces, so fields can only be counted from
    // behind the closing one. After the state letter S, the children's minor faults are the eighth
    // number (7000) and their major faults the tenth (40); the process's own faults, 50 and 3, are
    // the decoys beside them.
    EXPECT_TRUE(ParseChildFaults("1 (sys temd) S 0 1 1 0 -1 4194560 50 7000 3 40 1 2\n", &cmin, &cmaj));
    EXPECT_EQ(cmin, 7000u);
    EXPECT_EQ(cmaj, 40u);
    EXPECT_FALSE(ParseChildFaults("garbage", &cmin, &cmaj));
    EXPECT_FALSE(ParseChildFaults("1 (x) S", &cmin, &cmaj));
}

// Lines are selected by the whole label: 1 must not match "cpu10" or "cpu12", and -1 stands for
// the total line "cpu". The count field tells how many numbers the line held, which lets a caller
// know whether later figures such as wait were there at all.
TEST(SysresParse, CpuLinesMatchExactly)
{
    const std::string stat = "cpu  100 5 30 900 7 0 0\ncpu1 10 1 3 90 2\ncpu10 20 2 6 180\ncpu12 1 1\n";
    CpuTimes t;
    ASSERT_TRUE(ParseCpuLine(stat, 1, &t));
    EXPECT_EQ(t.user, 10u);
    EXPECT_EQ(t.idle, 90u);
    EXPECT_EQ(t.wait, 2u);
    EXPECT_EQ(t.count, 5);
    CpuTimes t10;
    ASSERT_TRUE(ParseCpuLine(stat, 10, &t10));   // not "cpu1" again
    EXPECT_EQ(t10.user, 20u);
    EXPECT_EQ(t10.count, 4);
    CpuTimes total;
    ASSERT_TRUE(ParseCpuLine(stat, -1, &total));
    EXPECT_EQ(total.system, 30u);
    CpuTimes none;
    EXPECT_FALSE(ParseCpuLine(stat, 0, &none));   // the total line is not CPU 0
    CpuTimes shortLine;
    // Two numbers are enough for the line to be found. The call reports success, and it is left to
    // count to say that the system and idle figures were missing.
    ASSERT_TRUE(ParseCpuLine(stat, 12, &shortLine));
    EXPECT_EQ(shortLine.count, 2);
}

// Covers three layouts of the same counters: the diskstats lines, the partitions table with its
// extra block count before the name, and the per-disk columns in the 2.2 stat file. SourceFor
// picks among them by kernel version.
TEST(SysresParse, DiskLines)
{
    const std::string ds = "   8       0 sda 100 5 2000 300 50 6 800 400 0 350 700 0 0 0 0\n"
                           "   8       1 sda1 90 5 1800 290 50 6 800 400 0 340 690\n"
                           " 259       0 nvme0n1 1 2 3 4 5 6 7 8 9 10 11\n";
    DiskCounters c;
    // The figures follow the name in the order reads, merged, sectors, time, then the same for
    // writes, then requests in progress, busy time and weighted time. The four extra zeros at the
    // end of the sda line must be ignored.
    ASSERT_TRUE(ParseDiskLine(ds, 8, 0, false, &c));
    EXPECT_EQ(c.reads, 100u);
    EXPECT_EQ(c.sectorsRead, 2000u);
    EXPECT_EQ(c.writes, 50u);
    EXPECT_EQ(c.sectorsWritten, 800u);
    EXPECT_EQ(c.ioMs, 350u);
    EXPECT_EQ(c.weightedMs, 700u);
    EXPECT_FALSE(ParseDiskLine(ds, 8, 2, false, &c));
    // A line for the right device with only two figures is refused as a whole, not filled in part.
    EXPECT_FALSE(ParseDiskLine("8 0 sda 1 2\n", 8, 0, false, &c));
    EXPECT_FALSE(ParseDiskLine("", 8, 0, false, &c));
    const std::string parts = "major minor  #blocks  name rio rmerge rsect ruse wio wmerge wsect wuse running use aveq\n"
                              "   3     0   1000 hda 11 0 22 0 33 0 44 0 0 55 66\n";
    DiskCounters p;
    // The true argument selects the partitions layout, in which the block count 1000 sits between
    // the minor number and the name. Read as a diskstats line, the figures would be shifted by
    // one.
    ASSERT_TRUE(ParseDiskLine(parts, 3, 0, true, &p));
    EXPECT_EQ(p.reads, 11u);
    EXPECT_EQ(p.sectorsWritten, 44u);
    EXPECT_EQ(p.weightedMs, 66u);

    EXPECT_EQ(SourceFor(6, 1), DiskSource::Diskstats);
    EXPECT_EQ(SourceFor(4, 19), DiskSource::Diskstats);
    EXPECT_EQ(SourceFor(2, 6), DiskSource::Diskstats);
    EXPECT_EQ(SourceFor(2, 4), DiskSource::Partitions);
    EXPECT_EQ(SourceFor(2, 2), DiskSource::Stat22);
    // A 2.5 kernel has no source at all, so the choice is not a plain "at least this version"
    // ladder from 2.4 upwards.
    EXPECT_EQ(SourceFor(2, 5), DiskSource::None);

    // 2.2: the column of the disk; an all-zero column moves on to the next
    const std::string stat22 = "cpu 1 2 3 4\ndisk 1 2 3 4\ndisk_rio 0 10 20 0\ndisk_wio 0 11 21 0\n"
                               "disk_rblk 0 12 22 0\ndisk_wblk 0 13 23 0\nctxt 5\n";
    int ord = 0;
    DiskCounters d;
    // The ordinal goes in as the wanted column, counted from 0, and comes back as the column used.
    // Column 0 is zero in all four disk_ lines, so 0 becomes 1 and the figures are 10, 11, 12 and
    // 13.
    ParseStat22(stat22, &ord, &d);
    EXPECT_EQ(ord, 1);
    EXPECT_EQ(d.reads, 10u);
    EXPECT_EQ(d.writes, 11u);
    EXPECT_EQ(d.sectorsRead, 12u);
    EXPECT_EQ(d.sectorsWritten, 13u);
    ord = 2;
    ParseStat22(stat22, &ord, &d);
    EXPECT_EQ(ord, 2);
    EXPECT_EQ(d.reads, 20u);
    // an all-zero last column moves past the end: zeros, no further passes
    ord = 3;
    ParseStat22(stat22, &ord, &d);
    EXPECT_EQ(ord, 4);
    EXPECT_EQ(d.reads, 0u);
    // Column 7 lies beyond the four in the file, so the ordinal is left alone and the counters,
    // still holding earlier figures, must come back as zeros.
    ord = 7;
    ParseStat22(stat22, &ord, &d);
    EXPECT_EQ(ord, 7);
    EXPECT_EQ(d.writes, 0u);
    // no disk lines at all
    ord = 0;
    ParseStat22("cpu 1 2\n", &ord, &d);
    // With no disk lines the exact ordinal does not matter; what is checked is that the search for
    // a non-zero column stops at a bound.
    EXPECT_LE(ord, 16);
}

// Apply turns running totals into rates over the time since the previous call. Its second argument
// is a clock in hundredths of a second, so 1000 to 1500 is 5 s, or 5000 ms, to set against the
// millisecond counters.
TEST(SysresDisk, SampleArithmetic)
{
    CLinuxDisk d(0x800, 8, 0, 0);
    // Before any sample the queue is -1, which keeps "not measured yet" apart from the 0 that the
    // first sample sets.
    EXPECT_EQ(d.queue, -1);
    DiskCounters c{100, 2000, 50, 800, 350, 700};
    d.Apply(&c, 1000);
    // first sample: counts only
    EXPECT_EQ(d.reads, 100u);
    EXPECT_EQ(d.accesses, 150u);
    // A sector is 512 bytes, so (2000 + 800) / 2 = 1400 KB.
    EXPECT_EQ(d.kb, 1400u);
    EXPECT_EQ(d.queue, 0);
    EXPECT_EQ(d.util, 0);
    EXPECT_EQ(d.access, 0);
    // 5 s later: 10 more requests, 500 ms busy, 2500 weighted ms
    DiskCounters c2{105, 2100, 55, 900, 850, 3200};
    d.Apply(&c2, 1500);
    EXPECT_EQ(d.queue, 0);   // 2500 / 5000
    // Busy time rose from 350 to 850 ms, and 500 of 5000 ms is 10 percent.
    EXPECT_EQ(d.util, 10);
    // The access time is busy time per finished request, 500 / 10 = 50 ms. Weighted time would
    // have given 250.
    EXPECT_EQ(d.access, 50);
    // busier than the elapsed time: utilization capped at 100
    DiskCounters c3{105, 2100, 55, 900, 2000, 20000};
    d.Apply(&c3, 1600);
    // Only 1 s has passed, but busy time grew by 2000 - 850 = 1150 ms, which is 115 percent before
    // the cap.
    EXPECT_EQ(d.util, 100);
    // Weighted time grew by 20000 - 3200 = 16800 ms over 1000 ms, and the integer division drops
    // the fraction of 16.8.
    EXPECT_EQ(d.queue, 16);
    EXPECT_EQ(d.access, 0);   // no request completed
    // the disk went away: zeros
    d.Apply(nullptr, 1700);
    EXPECT_EQ(d.reads, 0u);
    EXPECT_EQ(d.lastUpdate, 1700u);
}

// Find goes by name first and falls back on the number, read as major x 256 + minor. Since a minor
// can exceed 255, two devices can share one number, and then the number alone must not decide.
TEST(SysresDisk, DeviceNumbersByNameOrNumber)
{
    const std::string ds = "   8       0 sda 1 0 2 0 3 0 4 0 0 5 6\n"
                           "   8       1 sda1 1 0 2 0 3 0 4 0 0 5 6\n"
                           " 259     300 nvme0n1 1 0 2 0 3 0 4 0 0 5 6\n"
                           "   7     257 loop9 1 0 2 0 3 0 4 0 0 5 6\n";   // 7 x 256 + 257 = 8 x 256 + 1
    const std::string parts = "major minor  #blocks  name\n\n   8        0   1048576 sda\n 252   16 2048 vdb\n";
    struct {
        const std::string* text;
        bool partitions;
        const char* name;
        uint32_t number;
        bool found;
        unsigned major, minor;
    } cases[] = {
        {&ds, false, "nvme0n1", 1000000000, true, 259, 300},   // by name, whatever the index
        {&ds, false, "", 2048, true, 8, 0},                    // no name: the one line of that number
        {&ds, false, "gone", 2048, true, 8, 0},
        {&ds, false, "", 2049, false, 0, 0},                   // two lines of that number
        {&ds, false, "loop9", 2049, true, 7, 257},
        {&ds, false, "sd", 1, false, 0, 0},                    // names match whole
        {&parts, true, "vdb", 0, true, 252, 16},
        {&parts, true, "", 2048, true, 8, 0},
        {&parts, true, "name", 0, false, 0, 0},                // the header is no disk
    };
    for (const auto& c : cases) {
        // Both start at 0 and the failing cases expect 0, so a failed Find must leave the caller's
        // numbers untouched.
        unsigned major = 0, minor = 0;
        EXPECT_EQ(CDiskDevices(*c.text, c.partitions).Find(c.name, c.number, &major, &minor), c.found)
            << c.name << " " << c.number;
        EXPECT_EQ(major, c.major) << c.name;
        EXPECT_EQ(minor, c.minor) << c.name;
    }
}

// hrDiskStorageMedia and hrDeviceDescr as hostres would serve them.
namespace {
struct FakeDisk {
    uint32_t index;
    int32_t media;
    std::string descr;
};
// The keys are handed to the lookup in this order, and a walk moves to the next higher index, so
// every change to the list has to keep it ascending.
std::vector<FakeDisk> g_fakeDisks;   // in index order
uint32_t g_fakeClock = 1000;

std::vector<uint32_t> FakeDiskKeys()
{
    std::vector<uint32_t> keys;
    for (const FakeDisk& d : g_fakeDisks)
        keys.push_back(d.index);
    return keys;
}

void FakeDiskFill(KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx, uint32_t key)
{
    for (const FakeDisk& d : g_fakeDisks)
        if (d.index == key) {
            // One pair of handlers serves both columns. The userData given to MakeVar, 2 or 3, is
            // the column number and decides between media type and description.
            if (intptr_t(ctx->record->userData) == 2)
                KXVarBindSetInt(vb, KX_ASN_INTEGER, d.media);
            else
                KXVarBindSetOctets(vb, KX_ASN_OCTETSTRING, d.descr.data(), int(d.descr.size()));
        }
}

int FakeDiskGet(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx)
{
    return IndexedGet(vb, ctx, FakeDiskKeys(), [&](uint32_t k) { FakeDiskFill(vb, ctx, k); });
}

int FakeDiskNext(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx)
{
    return IndexedGetNext(vb, ctx, FakeDiskKeys(), [&](uint32_t k) { FakeDiskFill(vb, ctx, k); });
}

// a /proc/diskstats line whose reads are n (writes n + 1)
std::string StatLine(unsigned major, unsigned minor, const std::string& name, unsigned n)
{
    return std::to_string(major) + " " + std::to_string(minor) + " " + name + " " + std::to_string(n) +
           " 0 10 0 " + std::to_string(n + 1) + " 0 20 0 0 30 40\n";
}
} // namespace

// Disks hostres lists after the first request get rows, disks it no longer
// lists leave, at most one listing per 5 s; each row reads the kernel line
// of its own device, whatever its index (an alternate given on a collision,
// or a number that cannot hold a minor above 255).
TEST(SysresDisk, TableFollowsHostresDisksAndReadsTheirOwnLines)
{
    char tmpl[] = "/tmp/sysres-disk-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string root = tmpl;
    // The decoys catch a row that derives its device from the index. 66604 splits into 260 and 44
    // and would read 99 instead of 22; 1000000000 splits into 3906250 and 0 and would read 98
    // instead of 33.
    std::map<std::string, std::string> lines = {
        {"sda", StatLine(8, 0, "sda", 11)},
        {"sda1", StatLine(8, 1, "sda1", 12)},
        {"nvme0n1", StatLine(259, 300, "nvme0n1", 22)},
        {"decoy", StatLine(260, 44, "decoy", 99)},   // what 259 x 256 + 300 splits into
        {"vdb", StatLine(252, 16, "vdb", 33)},
        {"decoy2", StatLine(1000000000u >> 8, 1000000000u & 255, "decoy2", 98)},
    };
    // The file is written anew from the map each time, so erasing an entry and calling this
    // removes the line from the fixture.
    auto writeStats = [&] {
        std::ofstream out(root + "/diskstats");
        for (const auto& [name, line] : lines)
            out << line;
    };
    writeStats();
    SetProcRoot(tmpl);
    g_fakeDisks = {{2048, 3, "sda"},
                   {66604, 3, "nvme0n1"},
                   {66605, 5, "sr0"},   // not a hard disk
                   {1000000000, 3, "vdb"}};
    static KX_MIBVAR_T media[] = {
        MakeVar(".1.3.6.1.2.1.25.3.6.1.2", KX_ASN_INTEGER, KX_ACCESS_READ_ONLY, 2, FakeDiskGet, FakeDiskNext)};
    static KX_MIBVAR_T descr[] = {
        MakeVar(".1.3.6.1.2.1.25.3.2.1.3", KX_ASN_OCTETSTRING, KX_ACCESS_READ_ONLY, 3, FakeDiskGet, FakeDiskNext)};
    const int mediaHandle = KXMibModuleRegister_cpp(nullptr, media, 1, nullptr, "hrDiskStorageTable", "disks");
    const int descrHandle = KXMibModuleRegister_cpp(nullptr, descr, 1, nullptr, "hrDeviceTable", "devices");
    ASSERT_GT(mediaHandle, 0);
    ASSERT_GT(descrHandle, 0);
    // The table takes its time from this hook, so the test can step over the refresh limit without
    // waiting. The real clock is put back once the table is gone.
    CDiskTable::Now = [] { return g_fakeClock; };
    {
        CDiskTable table;
        ASSERT_TRUE(table.Init());
        // The column's identifier has 11 parts, at positions 0 to 10, so position 11 holds the row
        // index.
        auto reads = [] {
            std::map<uint32_t, uint32_t> out;
            WalkColumn(".1.3.6.1.4.1.1977.9.3.1.5",
                       [&](const KX_VARBIND_T& vb) { out[vb.oid.ids[11]] = vb.value.v.u; });
            return out;
        };
        using Rows = std::map<uint32_t, uint32_t>;
        EXPECT_EQ(reads(), (Rows{{2048, 11}, {66604, 22}, {1000000000, 33}}));

        // sdb attached: listed at the next refresh, not before
        g_fakeDisks.insert(g_fakeDisks.begin() + 1, FakeDisk{2064, 3, "sdb"});
        lines["sdb"] = StatLine(8, 16, "sdb", 44);
        writeStats();
        // One tick short of the limit the old listing must still be served; the single tick added
        // below reaches it exactly, which pins the boundary as inclusive.
        g_fakeClock += CDiskTable::kRefreshTicks - 1;
        EXPECT_EQ(reads().count(2064), 0u);
        g_fakeClock += 1;
        EXPECT_EQ(reads(), (Rows{{2048, 11}, {2064, 44}, {66604, 22}, {1000000000, 33}}));

        // sda detached: its row leaves
        g_fakeDisks.erase(g_fakeDisks.begin());
        lines.erase("sda");
        lines.erase("sda1");
        writeStats();
        g_fakeClock += CDiskTable::kRefreshTicks;
        EXPECT_EQ(reads(), (Rows{{2064, 44}, {66604, 22}, {1000000000, 33}}));

        // hostres lists no disk at all: the table empties
        g_fakeDisks.clear();
        g_fakeClock += CDiskTable::kRefreshTicks;
        // The kernel lines of sdb, nvme0n1 and vdb are still in the file, so the empty result
        // shows that the listing, not the file, decides which rows exist.
        EXPECT_TRUE(reads().empty());
    }
    CDiskTable::Now = [] { return KXGetSysUpTime(); };
    KXMibModuleDeregister(mediaHandle);
    KXMibModuleDeregister(descrHandle);
    SetProcRoot(nullptr);
    std::string cmd = "rm -rf " + root;
    system(cmd.c_str());
}

// The four results must add up to 100 in spite of rounding. User, system and wait are rounded down
// and idle takes the rest: three equal shares of 33 leave idle 1 even though no idle time passed,
// and 999 of 1000 for system gives 99 and 1. With no time at all, idle is 100.
TEST(SysresCpu, Percentages)
{
    struct {
        uint64_t idle, user, system, wait;
        uint32_t pi, pu, ps, pw;
    } cases[] = {
        {0, 0, 0, 0, 100, 0, 0, 0},        {50, 25, 15, 10, 50, 25, 15, 10}, {0, 100, 0, 0, 0, 100, 0, 0},
        {0, 1, 1, 1, 1, 33, 33, 33},       {1, 0, 999, 0, 1, 0, 99, 0},       {0, 1, 1, 0, 0, 50, 50, 0},      {2, 1, 0, 0, 67, 33, 0, 0},
    };
    for (auto& c : cases) {
        CpuPercent p = Percentages(c.idle, c.user, c.system, c.wait);
        EXPECT_EQ(p.idle, c.pi) << c.idle << " " << c.user;
        EXPECT_EQ(p.user, c.pu);
        EXPECT_EQ(p.system, c.ps);
        EXPECT_EQ(p.wait, c.pw);
        EXPECT_EQ(p.idle + p.user + p.system + p.wait, 100u);
    }
}

// Sample takes two running totals, processor time and idle time, and stores the busy percentage of
// the difference from the previous call. Samples count as 10 s apart, so a period of 20 covers two
// of them.
TEST(SysresCpu, RingWindows)
{
    CCpuRing r(5);   // interval 5 s: a window of one sample
    // The first call only sets the base for later differences and stores no percentage.
    r.Sample(1000, 500);
    EXPECT_EQ(r.IntervalAverage(), 0);
    // Processor time grew by 1000 and idle by 750, which leaves 25 percent busy.
    r.Sample(2000, 1250);   // 25 percent busy
    EXPECT_EQ(r.IntervalAverage(), 25);
    EXPECT_EQ(r.PeriodAverage(), 25);
    r.Sample(2000, 1250);   // no time passed counts as fully busy
    EXPECT_EQ(r.IntervalAverage(), 100);
    // Averages drop the fraction: (25 + 100) / 2 is 62, and with the next sample 125 / 3 is 41.
    EXPECT_EQ(r.PeriodAverage(), 62);
    r.Sample(3000, 3250);   // idle ahead of processor time: clamped to 0
    EXPECT_EQ(r.IntervalAverage(), 0);
    EXPECT_EQ(r.PeriodAverage(), 41);

    // period changes: rounded down to tens, at least 10, average recomputed at once
    EXPECT_EQ(CCpuRing::RoundPeriod(25), 20);
    EXPECT_EQ(CCpuRing::RoundPeriod(5), 10);
    EXPECT_EQ(CCpuRing::RoundPeriod(86400), 86400);
    r.AdjustPeriod(20);   // the two newest: 100 and 0
    EXPECT_EQ(r.Period(), 20);
    EXPECT_EQ(r.PeriodAverage(), 50);
    // The 5 is raised to 10, a window of one sample, so only the newest sample, 0, is left.
    r.AdjustPeriod(5);
    EXPECT_EQ(r.Period(), 10);
    EXPECT_EQ(r.PeriodAverage(), 0);
    // Shrinking the period must not discard samples: the older 25 and 100 are needed again here.
    r.AdjustPeriod(86400);   // back to all three samples taken
    EXPECT_EQ(r.PeriodAverage(), 41);
    r.Sample(4000, 3250);   // 100 percent: the window grows
    EXPECT_EQ(r.PeriodAverage(), 56);

    CCpuRing twenty(20);   // default interval: a window of two samples
    twenty.Sample(100, 0);
    twenty.Sample(200, 100);    // 0
    twenty.Sample(300, 100);    // 100
    twenty.Sample(400, 150);    // 50
    // The window holds the two newest samples, (100 + 50) / 2 = 75; the first 0 has dropped out.
    EXPECT_EQ(twenty.IntervalAverage(), 75);
}

TEST(SysresInterval, TicksClamped)
{
    // Seconds become hundredths: 0 stands for the default of 20 s, and 4000000000 x 100 does not
    // fit 32 bits, so the result stays at the largest value instead of wrapping.
    EXPECT_EQ(IntervalTicks(0), 2000u);
    EXPECT_EQ(IntervalTicks(5), 500u);
    EXPECT_EQ(IntervalTicks(4000000000u), 0xffffffffu);
}

// Each entry is a process id with its parent and start time. The search covers the whole subtree:
// among the children of 100, 250 is newer than 200, yet the answer is 300, a child of 200 with the
// latest start. 400 is newer still but hangs under 1.
TEST(SysresLogin, NewestDescendant)
{
    std::map<int, ProcNode> p = {
        {1, {0, 1}},    {100, {1, 10}}, {200, {100, 20}}, {300, {200, 40}},
        {250, {100, 30}}, {400, {1, 50}}, {500, {500, 60}},   // a process its own parent
    };
    EXPECT_EQ(NewestDescendant(p, 100), 300);
    EXPECT_EQ(NewestDescendant(p, 300), 300);    // no children: itself
    EXPECT_EQ(NewestDescendant(p, 9999), 9999);  // gone from the snapshot
    // a cycle in a hostile snapshot ends
    std::map<int, ProcNode> cyc = {{10, {11, 1}}, {11, {10, 2}}, {12, {10, 3}}};
    EXPECT_EQ(NewestDescendant(cyc, 99), 99);
    // 10 and 11 are each other's parent, so the walk has to remember where it has been; 12,
    // started at 3, is the newest one reached.
    EXPECT_EQ(NewestDescendant(cyc, 10), 12);
}

namespace {
struct utmp Entry(short type, int pid, const char* user, const char* line, const char* host, long t)
{
    struct utmp u;
    // Cleared first, so that the bytes behind short strings and the fields not set here are zero
    // in the file.
    memset(&u, 0, sizeof u);
    u.ut_type = type;
    u.ut_pid = pid;
    strncpy(u.ut_user, user, sizeof u.ut_user);
    strncpy(u.ut_line, line, sizeof u.ut_line);
    strncpy(u.ut_host, host, sizeof u.ut_host);
    u.ut_tv.tv_sec = int32_t(t);
    return u;
}
} // namespace

// Only USER_PROCESS entries count as logins, so three of the five records remain, in file order.
// The process id serves as index, and it has to be unique although all three share 1234.
TEST(SysresLogin, UtmpEntries)
{
    char path[] = "/tmp/sysres-utmp-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    {
        // The inner block closes the stream, so the records are on disk before ReadLogins opens
        // the file.
        std::ofstream out(path, std::ios::binary);
        std::string longUser(40, 'u');   // the field holds 32 bytes, no terminator
        struct utmp e[] = {
            Entry(BOOT_TIME, 0, "reboot", "~", "6.1", 100),
            Entry(USER_PROCESS, 1234, "root", "pts/0", "10.0.0.1", 1000),
            Entry(DEAD_PROCESS, 1235, "", "pts/1", "", 1000),
            Entry(USER_PROCESS, 1234, "nosuchuser-x", "pts/2", "", 2000),
            Entry(USER_PROCESS, 1234, longUser.c_str(), "tty1", "", 3000),
        };
        out.write(reinterpret_cast<const char*>(e), sizeof e);
    }
    SetUtmpPath(path);
    std::vector<LoginRec> l = ReadLogins();
    // The override is dropped before any check, so a failing ASSERT cannot leave later tests
    // reading this path.
    SetUtmpPath(nullptr);
    unlink(path);
    ASSERT_EQ(l.size(), 3u);
    EXPECT_EQ(l[0].index, 1234u);
    EXPECT_EQ(l[0].user, "root");
    EXPECT_EQ(l[0].device, "pts/0");
    EXPECT_EQ(l[0].origin, "10.0.0.1");
    EXPECT_EQ(l[0].time, 1000);
    // The first login with 1234 keeps it; later ones get substitutes counting down from
    // 2147483647, the largest signed 32-bit number.
    EXPECT_EQ(l[1].index, 2147483647u);
    // The user name has no account, so there is no description to look up and it stays empty.
    EXPECT_EQ(l[1].description, "");
    EXPECT_EQ(l[2].index, 2147483646u);
    EXPECT_EQ(l[2].user, std::string(32, 'u'));
}

// Drives SetScalar through the phases of a set request by hand, without an agent. The context is
// shared by all calls; the helper changes only the phase and the value.
TEST(SysresSystem, SamplePeriodSetPhases)
{
    CSystem sys;
    KX_MIBVAR_T rec = MakeVar("1.34", KX_ASN_INTEGER, KX_ACCESS_READ_WRITE, 34, nullptr, nullptr);
    KX_OBJID_T reg;
    KXObjidInit(&reg);
    KXObjidSetStr(&reg, ".1.3.6.1.4.1.1977.9.1.34");
    KX_QUERY_CONTEXT_T ctx{};
    ctx.record = &rec;
    ctx.regOid = &reg;
    KX_VARBIND_T vb;
    KXVarBindInit(&vb);
    KXObjidSetStr(&vb.oid, ".1.3.6.1.4.1.1977.9.1.34.0");
    auto run = [&](KX_SETPHASE_T phase, int32_t v) {
        ctx.phase = phase;
        KXVarBindSetInt(&vb, KX_ASN_INTEGER, v);
        // The status starts at 0, so a 0 returned means that SetScalar reported no error.
        KX_SNMPERROR_T err{};
        sys.SetScalar(&vb, &ctx, &err);
        return err.status;
    };
    // checked at reserve and consistent, nothing applied before commit
    EXPECT_EQ(run(KX_PHASE_RESERVE, 0), KX_ERR_WRONGVALUE);
    EXPECT_EQ(run(KX_PHASE_CONSISTENT, 86401), KX_ERR_WRONGVALUE);
    EXPECT_EQ(run(KX_PHASE_RESERVE, 25), 0);
    EXPECT_EQ(run(KX_PHASE_CONSISTENT, 25), 0);
    EXPECT_EQ(sys.Cpu().Period(), 600);
    EXPECT_EQ(run(KX_PHASE_COMMIT, 25), 0);
    EXPECT_EQ(sys.Cpu().Period(), 20);
    // undo puts the period before the commit back
    EXPECT_EQ(run(KX_PHASE_UNDO, 25), 0);
    EXPECT_EQ(sys.Cpu().Period(), 600);
    // another instance: noCreation, and nothing changes
    KXObjidSetStr(&vb.oid, ".1.3.6.1.4.1.1977.9.1.34.1");
    EXPECT_EQ(run(KX_PHASE_RESERVE, 30), KX_ERR_NOCREATION);
    EXPECT_EQ(run(KX_PHASE_COMMIT, 30), KX_ERR_NOCREATION);
    EXPECT_EQ(sys.Cpu().Period(), 600);
    // a read-only scalar is never written
    KX_MIBVAR_T ro = MakeVar("1.1", KX_ASN_INTEGER, KX_ACCESS_READ_ONLY, 1, nullptr, nullptr);
    KXObjidSetStr(&reg, ".1.3.6.1.4.1.1977.9.1.1");
    KXObjidSetStr(&vb.oid, ".1.3.6.1.4.1.1977.9.1.1.0");
    ctx.record = &ro;
    EXPECT_EQ(run(KX_PHASE_RESERVE, 3), KX_ERR_INCONSISTENTVALUE);
    KXVarBindFree(&vb);
}

TEST(SysresSystem, ScalarsFromFixtureProc)
{
    char tmpl[] = "/tmp/sysres-proc-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string root = tmpl;
    auto put = [&](const std::string& rel, const std::string& text) {
        std::string path = root + "/" + rel;
        std::string dir = path.substr(0, path.rfind('/'));
        std::string cmd = "mkdir -p " + dir;
        // An ASSERT in a lambda leaves only the lambda: the failure is recorded, but the test goes
        // on.
        ASSERT_EQ(system(cmd.c_str()), 0);
        std::ofstream(path) << text;
    };
    put("meminfo", "MemTotal: 8000 kB\nMemFree: 1000 kB\nBuffers: 500 kB\nCached: 1500 kB\n");
    put("sys/fs/file-nr", "1500 200 100000\n");
    put("stat", "cpu  1 2 3 4\nintr 50 1 2 3\nctxt 77\npage 5 6\nswap 7 8\n");
    put("1/stat", "1 (init) S 0 1 1 0 -1 0 10 20 30 40 0 0\n");
    put("loadavg", "1.50 0.25 0.05 1/100 999\n");
    SetProcRoot(tmpl);
    {
        CSystem sys;
        sys.Update();   // no agent: the hostres walks find nothing
        KX_VARBIND_T vb;
        KXVarBindInit(&vb);
        // Derived values: 2 is 1500 - 200 open files, 3 is 8000 - 1000 - 500 - 1500 KB, 11 is 1 +
        // 2 + 3 without the total of 50. 24 and 25 are the children's major and minor faults, and
        // 26 to 28 are the load averages in hundredths.
        struct {
            int n;
            int32_t v;
        } cases[] = {{2, 1300}, {3, 5000}, {11, 6}, {12, 77}, {17, 7}, {18, 8}, {21, 5}, {22, 6}, {24, 40},
                     {25, 20},  {26, 150}, {27, 25}, {28, 5}, {30, 0},  {31, 0}, {32, 0}};
        for (auto& c : cases) {
            ASSERT_TRUE(sys.Value(c.n, &vb)) << c.n;
            EXPECT_EQ(vb.value.v.i, c.v) << c.n;
        }
        EXPECT_FALSE(sys.Value(9, &vb));
        EXPECT_FALSE(sys.Value(37, &vb));
        ASSERT_TRUE(sys.Value(36, &vb));
        EXPECT_EQ(vb.value.v.i, int32_t(VeskMemorySize()) - 5000);
        // unreadable files: zeros, -1 for the load averages, /proc/stat counters kept but interrupts
        unlink((root + "/loadavg").c_str());
        unlink((root + "/meminfo").c_str());
        unlink((root + "/stat").c_str());
        put("1/stat", "garbage");
        // The same object is updated again, since the point is what survives from the first
        // update: the 77 context switches stay.
        sys.Update();
        struct {
            int n;
            int32_t v;
        } gone[] = {{3, 0}, {11, 0}, {12, 77}, {24, 0}, {25, 0}, {26, -1}, {27, -1}, {28, -1}};
        for (auto& c : gone) {
            ASSERT_TRUE(sys.Value(c.n, &vb)) << c.n;
            EXPECT_EQ(vb.value.v.i, c.v) << c.n;
        }
        KXVarBindFree(&vb);
    }
    SetProcRoot(nullptr);
    std::string cmd = "rm -rf " + root;
    system(cmd.c_str());
}

// Fixed-disk storage rows as hostres would serve them, for the disk sums.
namespace {
struct FakeStorage {
    uint32_t index, type;
    const char* descr;
    int32_t units, size, used;
};
const FakeStorage kFakeStorage[] = {
    {1, 4, "/", 4096, 262144, 131072},            // 1024 MB, 512 used
    {2, 4, "/run/netns", 4096, 262144, 131072},   // a bind mount of "/"
    {3, 4, "/data", 1024, 1048576, 0},            // 1024 MB of another disk
    {4, 1, "/dev/shm", 4096, 262144, 262144},     // not a fixed disk
    {5, 4, "/mnt/with space", 1024, 1048576, 0},  // "/data" again, its name escaped in the mount list
    {6, 4, "/unlisted", 1048576, 1, 1},           // not in the mount list: a device of its own
};

int FakeStorageFill(KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx, uint32_t key)
{
    // The key is used as a position, so the indexes in the table must run from 1 without gaps and
    // match kFakeKeys.
    const FakeStorage& r = kFakeStorage[key - 1];
    switch (intptr_t(ctx->record->userData)) {
    case 2: {
        KX_OBJID_T oid;
        KXObjidInit(&oid);
        KXObjidSetStr(&oid, (".1.3.6.1.2.1.25.2.1." + std::to_string(r.type)).c_str());
        KXVarBindSetObjid(vb, &oid);
        break;
    }
    case 3: KXVarBindSetOctets(vb, KX_ASN_OCTETSTRING, r.descr, int(strlen(r.descr))); break;
    case 4: KXVarBindSetInt(vb, KX_ASN_INTEGER, r.units); break;
    case 5: KXVarBindSetInt(vb, KX_ASN_INTEGER, r.size); break;
    case 6: KXVarBindSetInt(vb, KX_ASN_INTEGER, r.used); break;
    }
    return 1;
}

const std::vector<uint32_t> kFakeKeys = {1, 2, 3, 4, 5, 6};

int FakeStorageGet(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx)
{
    return IndexedGet(vb, ctx, kFakeKeys, [&](uint32_t k) { FakeStorageFill(vb, ctx, k); });
}

int FakeStorageNext(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx)
{
    return IndexedGetNext(vb, ctx, kFakeKeys, [&](uint32_t k) { FakeStorageFill(vb, ctx, k); });
}
} // namespace

TEST(SysresSystem, DiskSumsCountEachFileSystemOnce)
{
    char tmpl[] = "/tmp/sysres-proc-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string root = tmpl;
    ASSERT_EQ(mkdir((root + "/self").c_str(), 0700), 0);
    // Device numbers tie the paths together: "/" and "/run/netns" are both 254:0, "/data" and
    // "/mnt/with space" both 8:1. The doubled backslash puts a literal \040 in the file, the way
    // the kernel writes a space in a path.
    std::ofstream(root + "/self/mountinfo")
        << "22 1 254:0 / / rw,relatime - ext4 /dev/vda rw\n"
           "30 22 254:0 / /run/netns rw,relatime - ext4 /dev/vda rw\n"
           "31 22 8:1 / /data rw,relatime - ext4 /dev/sda1 rw\n"
           "32 22 8:1 /sub /mnt/with\\040space rw,relatime - ext4 /dev/sda1 rw\n"
           "33 22 0:25 / /dev/shm rw - tmpfs tmpfs rw\n";
    SetProcRoot(tmpl);
    static KX_MIBVAR_T vars[] = {
        MakeVar(".1.3.6.1.2.1.25.2.3.1.2", KX_ASN_OBJID, KX_ACCESS_READ_ONLY, 2, FakeStorageGet, FakeStorageNext),
        MakeVar(".1.3.6.1.2.1.25.2.3.1.3", KX_ASN_OCTETSTRING, KX_ACCESS_READ_ONLY, 3, FakeStorageGet, FakeStorageNext),
        MakeVar(".1.3.6.1.2.1.25.2.3.1.4", KX_ASN_INTEGER, KX_ACCESS_READ_ONLY, 4, FakeStorageGet, FakeStorageNext),
        MakeVar(".1.3.6.1.2.1.25.2.3.1.5", KX_ASN_INTEGER, KX_ACCESS_READ_ONLY, 5, FakeStorageGet, FakeStorageNext),
        MakeVar(".1.3.6.1.2.1.25.2.3.1.6", KX_ASN_INTEGER, KX_ACCESS_READ_ONLY, 6, FakeStorageGet, FakeStorageNext),
    };
    const int handle = KXMibModuleRegister_cpp(nullptr, vars, 5, nullptr, "hrStorageTable", "storage rows");
    ASSERT_GT(handle, 0);
    {
        CSystem sys;
        sys.Update();
        KX_VARBIND_T vb;
        KXVarBindInit(&vb);
        ASSERT_TRUE(sys.Value(31, &vb));
        // One amount per device: 1024 for 254:0, 1024 for 8:1 and 1 for the unlisted path. Adding
        // every fixed-disk row would give 4097.
        EXPECT_EQ(vb.value.v.i, 1024 + 1024 + 1);
        ASSERT_TRUE(sys.Value(32, &vb));
        EXPECT_EQ(vb.value.v.i, 512 + 0 + 1);
        KXVarBindFree(&vb);
    }
    KXMibModuleDeregister(handle);
    SetProcRoot(nullptr);
    std::string cmd = "rm -rf " + root;
    system(cmd.c_str());
}

// The loop checks no results; it passes if every parser returns on every input without crashing or
// hanging.
TEST(SysresParse, HostileInputs)
{
    std::string junk;
    for (int i = 0; i < 4096; ++i)
        junk += char((i * 131 + 7) % 256);
    // The memory text is built with an explicit length because it holds a zero byte, at which a
    // plain C string would end; 50 keeps that byte and one after it.
    const std::string inputs[] = {
        "",
        junk,
        std::string(100000, '9'),
        "intr 99999999999999999999999999 -5 x\nctxt -1\npage\nswap 1\n",
        "cpu0 99999999999999999999999 1 1 1\ncpu0",
        "   8 0 sda\n8 0\n",
        std::string("MemTotal: 18446744073709551615 kB\nMemFree: 1 kB\n\0Cached: 5 kB\n", 50),
        "1 ((((\n",
        "1 (a) b c d e f g h i j k l m n o p\n",
    };
    for (const std::string& in : inputs) {
        StatFigures f;
        ParseStat(in, &f);
        ParseMemUsed(in);
        int32_t v, l[3];
        ParseFileNr(in, &v);
        ParseLoadavg(in, l);
        uint32_t a, b;
        ParseChildFaults(in, &a, &b);
        CpuTimes t;
        ParseCpuLine(in, 0, &t);
        ParseCpuLine(in, -1, &t);
        DiskCounters c;
        ParseDiskLine(in, 8, 0, false, &c);
        ParseDiskLine(in, 8, 0, true, &c);
        int ord = 0;
        ParseStat22(in, &ord, &c);
    }
    // a short line is found, with the count of numbers it held
    CpuTimes t;
    EXPECT_TRUE(ParseCpuLine("cpu3 1 2 3\n", 3, &t));
    EXPECT_EQ(t.count, 3);
}
