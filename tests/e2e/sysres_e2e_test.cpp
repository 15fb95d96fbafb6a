// sysres in the running agent (update interval 5 s): the scalars against
// /proc read at the same moment, the settable CPU period, a processor kept
// busy, direct disk I/O, logins from a utmp fixture in a private mount
// namespace, a loop disk attached and detached, and the module without
// hostres.
#include "agent_fixture.h"
#include "agent_process.h"
#include "kx_range.h"
#include "kx_skip.h"
#include "kx_wait.h"
#include "loop_disk.h"
#include "text.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysinfo.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utmp.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>

namespace fs = std::filesystem;

namespace {

using Column = std::map<std::string, std::string>;   // instance -> value

const std::string kSys = ".1.3.6.1.4.1.1977.9.1";
const std::string kProc = ".1.3.6.1.4.1.1977.9.2.1";
const std::string kDisk = ".1.3.6.1.4.1.1977.9.3.1";
const std::string kLogin = ".1.3.6.1.4.1.1977.9.5.1.1";

Column WalkWith(const kxe2e::AgentProcess& agent, const std::string& column)
{
    Column out;
    auto full = agent.run("snmpbulkwalk -v2c -c public -On -Oq -Oe -Ot {agent} " + column);
    for (const std::string& line : kxe2e::Lines(full.out)) {
        size_t sp = line.find(' ');
        if (line.compare(0, column.size() + 1, column + ".") != 0 || sp == std::string::npos)
            continue;
        out[line.substr(column.size() + 1, sp - column.size() - 1)] = kxe2e::Trim(line.substr(sp + 1));
    }
    return out;
}

long long Num(const Column& c, const std::string& k)
{
    auto it = c.find(k);
    return it == c.end() ? -999999 : std::stoll(it->second);
}

std::string Slurp(const std::string& path)
{
    return kxe2e::ReadFile(path);
}

long long StatLine(const std::string& key)
{
    for (const std::string& l : kxe2e::Lines(Slurp("/proc/stat")))
        if (l.compare(0, key.size() + 1, key + " ") == 0)
            return std::stoll(kxe2e::Words(l)[1]);
    return -1;
}

long long MemUsed()
{
    std::map<std::string, long long> m;
    for (const std::string& l : kxe2e::Lines(Slurp("/proc/meminfo"))) {
        auto w = kxe2e::Words(l);
        if (w.size() >= 2)
            m[w[0]] = std::stoll(w[1]);
    }
    return m["MemTotal:"] - m["MemFree:"] - m["Buffers:"] - m["Cached:"];
}

// processes, as /proc lists them (a directory per process, named by its id)
long long ProcessCount()
{
    long long n = 0;
    if (DIR* d = opendir("/proc")) {
        while (dirent* e = readdir(d))
            n += std::all_of(e->d_name, e->d_name + strlen(e->d_name),
                             [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
        closedir(d);
    }
    return n;
}

// open file handles: allocated less free, from file-nr
long long OpenFiles()
{
    auto nr = kxe2e::Words(Slurp("/proc/sys/fs/file-nr"));
    return nr.size() >= 2 ? std::stoll(nr[0]) - std::stoll(nr[1]) : -1;
}

// What the host counts as a whole: processes, used memory, open files and
// the load averages (times 100).
enum HostFigure { kProcesses, kMemUsed, kOpenFiles, kLoad1, kLoad5, kLoad15, kHostFigures };

std::array<long long, kHostFigures> ReadHost()
{
    std::array<long long, kHostFigures> f{};
    f[kProcesses] = ProcessCount();
    f[kMemUsed] = MemUsed();
    f[kOpenFiles] = OpenFiles();
    auto load = kxe2e::Words(Slurp("/proc/loadavg"));
    for (int i = 0; i < 3; ++i)
        f[kLoad1 + i] = i < int(load.size()) ? std::llround(std::stod(load[i]) * 100) : -1;
    return f;
}

// The least and most of each host figure while it lived; v lies within the
// range seen, widened by slack for what moved between two readings.
using HostRange = kxtest::RangeSampler<kHostFigures>;

void ExpectWithin(const HostRange& r, const char* what, HostFigure f, long long v, long long slack)
{
    EXPECT_GE(v, r.lo(f) - slack) << what << ": " << v << " not in [" << r.lo(f) << ", " << r.hi(f) << "]";
    EXPECT_LE(v, r.hi(f) + slack) << what << ": " << v << " not in [" << r.lo(f) << ", " << r.hi(f) << "]";
}

// the kernel's counters of a disk: reads, writes, sectors read + written
bool DiskCounters(unsigned major, unsigned minor, long long* reads, long long* writes, long long* sectors)
{
    for (const std::string& l : kxe2e::Lines(Slurp("/proc/diskstats"))) {
        auto w = kxe2e::Words(l);
        if (w.size() >= 10 && std::stoul(w[0]) == major && std::stoul(w[1]) == minor) {
            *reads = std::stoll(w[3]);
            *writes = std::stoll(w[7]);
            *sectors = std::stoll(w[5]) + std::stoll(w[9]);
            return true;
        }
    }
    return false;
}

// the 16 interrupt counters after the total, summed in 32 bits
uint32_t IntrSum()
{
    for (const std::string& l : kxe2e::Lines(Slurp("/proc/stat")))
        if (l.compare(0, 5, "intr ") == 0) {
            auto w = kxe2e::Words(l);
            uint32_t sum = 0;
            for (size_t i = 2; i < w.size() && i < 18; ++i)
                sum += uint32_t(std::stoull(w[i]));
            return sum;
        }
    return 0;
}

// children's minor and major faults of init
std::pair<uint32_t, uint32_t> InitFaults()
{
    std::string t = Slurp("/proc/1/stat");
    auto w = kxe2e::Words(t.substr(t.rfind(')') + 2));
    return {uint32_t(std::stoull(w[8])), uint32_t(std::stoull(w[10]))};
}

// a 32-bit counter read between two readings
bool Between(uint32_t v, uint32_t a, uint32_t b)
{
    return uint32_t(v - a) <= uint32_t(b - a);
}

class SysresE2e : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // logins come from a utmp fixture that only the agent's mount namespace
        // sees; without the right to make one (not root) the login case skips
        char tmpl[] = "/tmp/sysres-run-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        runDir_ = tmpl;
        utmp_ = runDir_ + "/utmp";
        std::ofstream(utmp_).close();
        if (unshare(CLONE_NEWNS) == 0) {
            ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << strerror(errno);
            if (fs::exists("/run/utmp"))
                ASSERT_EQ(mount(utmp_.c_str(), "/run/utmp", nullptr, MS_BIND, nullptr), 0) << strerror(errno);
            else
                ASSERT_EQ(mount(runDir_.c_str(), "/run", nullptr, MS_BIND, nullptr), 0) << strerror(errno);
            private_ = true;
        }
        agent_ = new kxe2e::AgentProcess(
            std::vector<std::string>{"Modules=sysres", "WriteCommunity=private", "sysresUpdateInterval=5", "LogLevel=5"});
        ASSERT_TRUE(agent_->start()) << agent_->log();
    }
    static void TearDownTestSuite()
    {
        EXPECT_EQ(agent_->stop(), 0) << agent_->log();
        delete agent_;
        agent_ = nullptr;
        if (private_) {
            umount2("/run/utmp", MNT_DETACH);
            umount2("/run", MNT_DETACH);
        }
        fs::remove_all(runDir_);
    }
    Column Walk(const std::string& c) const { return WalkWith(*agent_, c); }
    kxe2e::RunResult Get(const std::string& oids) const
    {
        return agent_->run("snmpget -v2c -c public -On -Oe -Oq -Ot {agent} " + oids);
    }
    kxe2e::RunResult Set(const std::string& args) const
    {
        return agent_->run("snmpset -v2c -c private -On -Oe -Oq {agent} " + args);
    }

    static kxe2e::AgentProcess* agent_;
    static std::string runDir_, utmp_;
    static bool private_;
};

bool SysresE2e::private_ = false;

kxe2e::AgentProcess* SysresE2e::agent_ = nullptr;
std::string SysresE2e::runDir_;
std::string SysresE2e::utmp_;

TEST_F(SysresE2e, ScalarsAgreeWithProc)
{
    // sizes of what moves, read around the agent's refresh
    // the figures may be up to one interval old: read until a walk finds a
    // refresh made after the readings before it
    long long ctxt0 = 0, up0 = 0, ctxt1 = 0;
    uint32_t intr0 = 0, intr1 = 0;
    std::pair<uint32_t, uint32_t> faults0, faults1;
    std::unique_ptr<HostRange> host;
    Column s;
    const bool fresh = kxtest::Eventually(
        [&] {
            host = std::make_unique<HostRange>(ReadHost);
            ctxt0 = StatLine("ctxt");
            struct sysinfo u {};
            sysinfo(&u);
            up0 = u.uptime;
            intr0 = IntrSum();
            faults0 = InitFaults();
            s = Walk(kSys);
            ctxt1 = StatLine("ctxt");
            intr1 = IntrSum();
            faults1 = InitFaults();
            host->Stop();
            return Between(uint32_t(Num(s, "12.0")), uint32_t(ctxt0), uint32_t(ctxt1));
        },
        15000);
    EXPECT_TRUE(fresh);
    struct sysinfo si {};
    ASSERT_EQ(sysinfo(&si), 0);

    // the registered scalars, and no others
    for (int n : {1, 2, 3, 4, 5, 6, 7, 8, 11, 12, 15, 16, 17, 18, 21, 22, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34,
                  35, 36})
        EXPECT_TRUE(s.count(std::to_string(n) + ".0")) << n;
    EXPECT_EQ(s.size(), 29u);

    EXPECT_GT(Num(s, "1.0"), 10);
    EXPECT_GE(Num(s, "1.0"), Num(s, "8.0") + Num(s, "16.0"));
    EXPECT_GT(Num(s, "2.0"), 0);
    // the host-wide figures the agent read at its refresh, within the range
    // seen around it (the refresh came after the first readings: the context
    // switches lie between), with a margin for what moved between two
    // readings of the range
    ExpectWithin(*host, "used memory (kB)", kMemUsed, Num(s, "3.0"), 65536);
    ExpectWithin(*host, "processes", kProcesses, Num(s, "1.0"), 50);
    ExpectWithin(*host, "open files", kOpenFiles, Num(s, "2.0"), 2000);
    for (int i = 0; i < 3; ++i)
        ExpectWithin(*host, "load average", HostFigure(kLoad1 + i), Num(s, std::to_string(26 + i) + ".0"), 100);
    // swap from sysinfo
    const long long swapTotal = (long long)si.totalswap * si.mem_unit / 1024;
    EXPECT_EQ(Num(s, "6.0"), swapTotal);
    if (swapTotal == 0) {
        EXPECT_EQ(Num(s, "5.0"), 0);
        EXPECT_EQ(Num(s, "7.0"), 0);
    }
    // counters: within what moved (32-bit)
    const uint32_t c = uint32_t(Num(s, "12.0"));
    EXPECT_TRUE(Between(c, uint32_t(ctxt0), uint32_t(ctxt1))) << c << " " << ctxt0 << " " << ctxt1;
    EXPECT_TRUE(Between(uint32_t(Num(s, "11.0")), intr0, intr1)) << Num(s, "11.0") << " " << intr0 << " " << intr1;
    EXPECT_TRUE(Between(uint32_t(Num(s, "25.0")), faults0.first, faults1.first));
    EXPECT_TRUE(Between(uint32_t(Num(s, "24.0")), faults0.second, faults1.second));
    // uptime read at the request
    EXPECT_GE(Num(s, "35.0"), up0 - 1);
    EXPECT_LE(Num(s, "35.0"), up0 + 10);
    // free memory: physical memory less scalar 3
    EXPECT_EQ(Num(s, "36.0"), (long long)(si.totalram * si.mem_unit / 1024) - Num(s, "3.0"));
    EXPECT_EQ(Num(s, "34.0"), 600);
    // within one update interval the figures do not move: two reads right after
    // a refresh agree (the first pair may straddle one)
    auto ctxtNow = [&] { return Get(kSys + ".12.0").out; };
    std::string a = ctxtNow(), b = ctxtNow();
    if (a != b) {
        a = ctxtNow();
        b = ctxtNow();
    }
    EXPECT_EQ(a, b);

    // device count and fixed-disk sums from hostres's rows
    Column devices = Walk(".1.3.6.1.2.1.25.3.2.1.2");
    EXPECT_GT(devices.size(), 0u);
    EXPECT_EQ(Num(s, "30.0"), (long long)devices.size());
    // each file system on a fixed disk counted once, however many mount
    // points show it (a bind mount such as /run/netns shows "/" again),
    // from the kernel's own figures (size leaves the reserved blocks out)
    Column type = Walk(".1.3.6.1.2.1.25.2.3.1.2"), descr = Walk(".1.3.6.1.2.1.25.2.3.1.3");
    unsigned long long total = 0, usedBytes = 0;
    std::set<dev_t> fileSystems;
    bool rootFixed = false;
    for (auto& [i, t] : type) {
        std::string dir = descr[i];
        if (dir.size() >= 2 && dir.front() == '"' && dir.back() == '"')
            dir = dir.substr(1, dir.size() - 2);
        struct stat st {};
        struct statvfs vfs {};
        if (t != ".1.3.6.1.2.1.25.2.1.4" || stat(dir.c_str(), &st) != 0 || statvfs(dir.c_str(), &vfs) != 0 ||
            !fileSystems.insert(st.st_dev).second)
            continue;
        rootFixed = rootFixed || dir == "/";
        total += (unsigned long long)(vfs.f_blocks - vfs.f_bfree + vfs.f_bavail) * vfs.f_frsize;
        usedBytes += (unsigned long long)(vfs.f_blocks - vfs.f_bfree) * vfs.f_frsize;
    }
    // "/" on a disk is a fixed disk, whatever its driver's major number
    struct stat root {};
    ASSERT_EQ(stat("/", &root), 0);
    if (major(root.st_dev) != 0) {
        EXPECT_TRUE(rootFixed) << "no fixed-disk storage row for /";
    }
    EXPECT_EQ(Num(s, "31.0"), (long long)(total >> 20));
    // used space moves; the agent's figure is at most 5 s old
    EXPECT_NEAR(double(Num(s, "32.0")), double(usedBytes >> 20), 512.0);
}

TEST_F(SysresE2e, SamplePeriodIsSettableAtInstanceZeroOnly)
{
    struct {
        std::string value;
        std::string expect;
    } cases[] = {{"25", "20"}, {"5", "10"}, {"86400", "86400"}, {"600", "600"}};
    for (auto& c : cases) {
        auto r = Set(kSys + ".34.0 i " + c.value);
        EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
        EXPECT_NE(Get(kSys + ".34.0").out.find(" " + c.expect), std::string::npos) << c.value;
    }
    auto bad = Set(kSys + ".34.1 i 30");
    EXPECT_NE((bad.out + bad.err).find("noCreation"), std::string::npos) << bad.out << bad.err;
    auto range = Set(kSys + ".34.0 i 0");
    EXPECT_NE((range.out + range.err).find("wrongValue"), std::string::npos) << range.out << range.err;
    auto ro = Set(kSys + ".1.0 i 3");
    EXPECT_NE(ro.exitCode, 0);
    EXPECT_NE(Get(kSys + ".34.0").out.find(" 600"), std::string::npos);
}

TEST_F(SysresE2e, BusyProcessorShows)
{
    Column rows = Walk(kProc + ".7");
    Column devices = Walk(".1.3.6.1.2.1.25.3.3.1.2");
    ASSERT_EQ(rows.size(), devices.size());
    ASSERT_FALSE(rows.empty());
    // keep the last processor busy for at most 40 s
    const std::string index = rows.rbegin()->first;
    const int cpu = std::stoi(index) - 1;
    pid_t busy = fork();
    ASSERT_GE(busy, 0);
    if (busy == 0) {
        execlp("timeout", "timeout", "40", "taskset", "-c", std::to_string(cpu).c_str(), "sh", "-c",
               "while :; do :; done", (char*)nullptr);
        _exit(127);
    }
    long long user = 0, sys = 0, all = 0;
    const bool seen = kxtest::Eventually(
        [&] {
            Column u = Walk(kProc + ".7"), s = Walk(kProc + ".8");
            user = Num(u, index);
            sys = Num(s, index);
            return user + sys >= 90;
        },
        25000);
    const long long floor = 100 / get_nprocs() - 2;
    const bool systemBusy = kxtest::Eventually(
        [&] {
            all = Num(Walk(kSys), "29.0");
            return all >= floor;
        },
        25000);
    kill(busy, SIGTERM);
    waitpid(busy, nullptr, 0);
    EXPECT_TRUE(seen) << "cpu " << cpu << " user " << user << " system " << sys;
    EXPECT_TRUE(systemBusy) << all << " < " << floor;
    // percentages add up to 100 and the times are cumulative
    Column idle = Walk(kProc + ".6"), u = Walk(kProc + ".7"), s = Walk(kProc + ".8"), w = Walk(kProc + ".9");
    for (auto& [i, v] : idle)
        EXPECT_EQ(std::stoll(v) + Num(u, i) + Num(s, i) + Num(w, i), 100) << i;
    // a GETNEXT between rows answers the next row; past the end leaves the table
    auto next = agent_->run("snmpgetnext -v2c -c public -On -Oq {agent} " + kProc + ".7.0");
    EXPECT_NE(next.out.find(kProc + ".7." + rows.begin()->first + " "), std::string::npos) << next.out;
    // an instance between rows (3.5 lies between 3 and 4) answers the next row
    auto it = rows.begin();
    const std::string firstIndex = it->first;
    if (rows.size() > 1) {
        const std::string second = (++it)->first;
        auto between = agent_->run("snmpgetnext -v2c -c public -On -Oq {agent} " + kProc + ".7." + firstIndex + ".5");
        EXPECT_NE(between.out.find(kProc + ".7." + second + " "), std::string::npos) << between.out;
    }
    auto end = agent_->run("snmpgetnext -v2c -c public -On -Oq {agent} " + kProc + ".10.999999");
    EXPECT_EQ(end.out.find(kProc + ".10."), std::string::npos) << end.out;
}

TEST_F(SysresE2e, DirectIoShowsInDiskTable)
{
    struct stat st {};
    ASSERT_EQ(stat("/", &st), 0);
    unsigned major = ::major(st.st_dev), minor = ::minor(st.st_dev);
    KX_REQUIRE(major != 0, "a root file system on a block device");
    // a partition's disk is its parent in sysfs
    const std::string sys = "/sys/dev/block/" + std::to_string(major) + ":" + std::to_string(minor);
    if (fs::exists(sys + "/partition")) {
        std::string dev = kxe2e::Trim(Slurp(fs::canonical(sys).parent_path().string() + "/dev"));
        major = std::stoul(dev.substr(0, dev.find(':')));
        minor = std::stoul(dev.substr(dev.find(':') + 1));
    }
    const std::string index = std::to_string(major * 256 + minor);
    Column reads = Walk(kDisk + ".5");
    ASSERT_TRUE(reads.count(index)) << "no row " << index;
    EXPECT_EQ(reads.size(), Walk(".1.3.6.1.2.1.25.3.6.1.2").size() -
                                0);   // every disk hostres lists (all hard disks here)

    const std::string file = "/var/tmp/sysres-e2e-" + std::to_string(getpid());
    long long r0, w0, s0;
    ASSERT_TRUE(DiskCounters(major, minor, &r0, &w0, &s0));
    auto dd = kxe2e::RunShell("dd if=/dev/zero of=" + file + " bs=64k count=256 oflag=direct 2>&1");
    fs::remove(file);
    ASSERT_EQ(dd.exitCode, 0) << dd.out;
    long long r1, w1, s1;
    ASSERT_TRUE(DiskCounters(major, minor, &r1, &w1, &s1));
    ASSERT_GE(w1 - w0, 50) << "the writes did not reach the disk";
    // the next sample shows them; counts agree with the kernel's around it
    long long writes = 0;
    const bool seen = kxtest::Eventually(
        [&] {
            writes = Num(Walk(kDisk + ".6"), index);
            return writes >= w1;
        },
        15000);
    EXPECT_TRUE(seen) << writes << " < " << w1;
    Column d5 = Walk(kDisk + ".5"), d6 = Walk(kDisk + ".6"), d7 = Walk(kDisk + ".7"), d8 = Walk(kDisk + ".8");
    long long r2, w2, s2;
    ASSERT_TRUE(DiskCounters(major, minor, &r2, &w2, &s2));
    EXPECT_LE(Num(d6, index), w2);
    EXPECT_GE(Num(d5, index), r0);
    EXPECT_LE(Num(d5, index), r2);
    EXPECT_EQ(Num(d7, index), Num(d5, index) + Num(d6, index));
    EXPECT_GE(Num(d8, index), s1 / 2 - 1);
    EXPECT_LE(Num(d8, index), s2 / 2);
    // a GETNEXT from below the row, or between its index and the next, answers it or the next
    auto below = agent_->run("snmpgetnext -v2c -c public -On -Oq {agent} " + kDisk + ".5." +
                             std::to_string(major * 256 + minor - 1) + ".7");
    EXPECT_NE(below.out.find(kDisk + ".5." + index + " "), std::string::npos) << below.out;
    auto noRow = agent_->run("snmpget -v2c -c public -On -Oq {agent} " + kDisk + ".5." + index + "1");
    EXPECT_NE(noRow.out.find("No Such Instance"), std::string::npos) << noRow.out;
    Column util = Walk(kDisk + ".3");
    EXPECT_GE(Num(util, index), 0);
    EXPECT_LE(Num(util, index), 100);
    EXPECT_EQ(kxe2e::Count(agent_->log(), "Using linux"), 1u) << agent_->log();
}

// A loop disk attached while the agent runs gets a row under the
// hrDeviceIndex hostres gives it, with the kernel's counts of that device;
// detached, the row leaves.
TEST_F(SysresE2e, LoopDiskAttachedAndDetachedWhileRunning)
{
    KX_REQUIRE(kxe2e::LoopDisk::Possible(), "loop devices (root and /dev/loop-control)");
    kxe2e::LoopDisk disk("sysres-hotloop");
    // a walk first, so the table has listed the disks before this one exists
    ASSERT_FALSE(Walk(kDisk + ".5").empty());
    kxe2e::RunResult r = disk.Attach();
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    const std::string name = disk.name();
    const std::string dev = kxe2e::Trim(Slurp("/sys/block/" + name + "/dev"));
    const unsigned major = std::stoul(dev.substr(0, dev.find(':'))), minor = std::stoul(dev.substr(dev.find(':') + 1));

    std::string index;
    Column rows;
    EXPECT_TRUE(kxtest::Eventually(
        [&] {
            index.clear();
            for (const auto& [i, descr] : Walk(".1.3.6.1.2.1.25.3.2.1.3"))
                if (descr == "\"" + name + "\"" || descr == name)
                    index = i;
            rows = Walk(kDisk + ".5");
            return index != "" && rows.count(index);
        },
        30000)) << name << " index " << index;
    ASSERT_NE(index, "");

    // writes to this device show in its own row
    auto dd = kxe2e::RunShell("dd if=/dev/zero of=" + disk.device() + " bs=4k count=64 oflag=direct 2>&1");
    ASSERT_EQ(dd.exitCode, 0) << dd.out;
    long long r1, w1, s1;
    ASSERT_TRUE(DiskCounters(major, minor, &r1, &w1, &s1));
    ASSERT_GE(w1, 64);
    long long writes = 0;
    EXPECT_TRUE(kxtest::Eventually(
        [&] {
            writes = Num(Walk(kDisk + ".6"), index);
            return writes >= w1;
        },
        30000)) << writes << " < " << w1;
    long long r2, w2, s2;
    ASSERT_TRUE(DiskCounters(major, minor, &r2, &w2, &s2));
    EXPECT_LE(writes, w2);

    ASSERT_TRUE(disk.Detach());
    EXPECT_TRUE(kxtest::Eventually([&] { return !Walk(kDisk + ".5").count(index); }, 30000)) << index;
}

namespace {
struct utmp Entry(int pid, const char* line)
{
    struct utmp u;
    memset(&u, 0, sizeof u);
    u.ut_type = USER_PROCESS;
    u.ut_pid = pid;
    strncpy(u.ut_user, "root", sizeof u.ut_user);
    strncpy(u.ut_line, line, sizeof u.ut_line);
    strncpy(u.ut_host, "192.0.2.7", sizeof u.ut_host);
    u.ut_tv.tv_sec = int32_t(time(nullptr));
    return u;
}
} // namespace

TEST_F(SysresE2e, LoginsFromUtmp)
{
    KX_REQUIRE(private_, "a private mount namespace (root)");
    // a shell waiting on its input: no children yet
    int in[2];
    ASSERT_EQ(pipe(in), 0);
    pid_t sh = fork();
    ASSERT_GE(sh, 0);
    if (sh == 0) {
        dup2(in[0], 0);
        close(in[1]);
        execl("/bin/sh", "sh", (char*)nullptr);
        _exit(127);
    }
    close(in[0]);
    {
        // written in place: the bind mount holds this inode
        std::fstream out(utmp_, std::ios::binary | std::ios::in | std::ios::out | std::ios::trunc);
        struct utmp e[] = {Entry(sh, "pts/7"), Entry(sh, "pts/8")};
        out.write(reinterpret_cast<const char*>(e), sizeof e);
    }
    const std::string shIndex = std::to_string(sh);
    Column pid, newest;
    // the table is rebuilt at most every 10 s
    const bool listed = kxtest::Eventually(
        [&] {
            pid = Walk(kLogin + ".7");
            return pid.count(shIndex) && pid.count("2147483647");
        },
        15000);
    EXPECT_TRUE(listed) << pid.size();
    newest = Walk(kLogin + ".8");
    EXPECT_EQ(newest[shIndex], shIndex);
    Column user = Walk(kLogin + ".2"), device = Walk(kLogin + ".5"), origin = Walk(kLogin + ".6");
    EXPECT_EQ(user[shIndex], "\"root\"");
    EXPECT_EQ(device[shIndex], "\"pts/7\"");
    EXPECT_EQ(device["2147483647"], "\"pts/8\"");
    EXPECT_EQ(origin[shIndex], "\"192.0.2.7\"");
    EXPECT_EQ(pid["2147483647"], shIndex);

    // the shell starts a child: it becomes the newest process after a rebuild
    const std::string pidFile = runDir_ + "/child.pid";
    const std::string cmd = "sleep 60 & echo $! > " + pidFile + "\n";
    ASSERT_EQ(write(in[1], cmd.data(), cmd.size()), ssize_t(cmd.size()));
    ASSERT_TRUE(kxtest::Eventually([&] { return !kxe2e::Trim(Slurp(pidFile)).empty(); }, 5000));
    const std::string child = kxe2e::Trim(Slurp(pidFile));
    const bool follows = kxtest::Eventually(
        [&] {
            newest = Walk(kLogin + ".8");
            return newest[shIndex] == child;
        },
        25000);
    EXPECT_TRUE(follows) << newest[shIndex] << " != " << child;
    kill(std::stoi(child), SIGTERM);
    close(in[1]);
    waitpid(sh, nullptr, 0);
    std::ofstream(utmp_, std::ios::trunc).close();
}

TEST(SysresWithoutHostres, TablesEmptyAndSizesZero)
{
    char tmpl[] = "/tmp/sysres-mods-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    fs::create_directory(dir + "/modules");
    for (const char* m : {"sysres.so", "rmonc.so"})
        fs::create_symlink(kxe2e::StageDir() + "/modules/" + m, dir + "/modules/" + m);
    fs::create_directory_symlink(kxe2e::StageDir() + "/lib", dir + "/lib");
    {
        kxe2e::AgentProcess agent(std::vector<std::string>{"Modules=sysres", "ModuleDir=" + dir + "/modules",
                                                           "sysresUpdateInterval=5"});
        ASSERT_TRUE(agent.start()) << agent.log();
        EXPECT_TRUE(agent.waitForLog("sysres: Failed to load hostres subagent. srDiskTable will be empty but the "
                                     "other groups are still fully operational."))
            << agent.log();
        Column s = WalkWith(agent, kSys);
        EXPECT_EQ(s.size(), 29u);
        for (const char* k : {"30.0", "31.0", "32.0"})
            EXPECT_EQ(Num(s, k), 0) << k;
        EXPECT_GT(Num(s, "1.0"), 0);
        EXPECT_TRUE(WalkWith(agent, kProc).empty());
        EXPECT_TRUE(WalkWith(agent, kDisk).empty());
        // a GETNEXT into the empty tables leaves them
        auto next = agent.run("snmpgetnext -v2c -c public -On -Oq {agent} " + kProc + ".2 " + kDisk + ".5");
        EXPECT_EQ(next.out.find(kProc + ".2."), std::string::npos) << next.out;
        EXPECT_EQ(next.out.find(kDisk + ".5."), std::string::npos) << next.out;
        // a clean close: groups deleted, rmonc unloaded
        EXPECT_EQ(agent.stop(), 0) << agent.log();
    }
    fs::remove_all(tmpl);
}

TEST(SysresWithoutRmonc, DoesNotStart)
{
    char tmpl[] = "/tmp/sysres-mods-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    fs::create_directory(dir + "/modules");
    fs::create_symlink(kxe2e::StageDir() + "/modules/sysres.so", dir + "/modules/sysres.so");
    fs::create_directory_symlink(kxe2e::StageDir() + "/lib", dir + "/lib");
    {
        kxe2e::AgentProcess agent(std::vector<std::string>{"Modules=sysres", "ModuleDir=" + dir + "/modules"});
        ASSERT_TRUE(agent.start()) << agent.log();
        auto r = agent.run("snmpget -v2c -c public -On {agent} " + kSys + ".1.0");
        EXPECT_NE(r.out.find("No Such Object"), std::string::npos) << r.out;
        EXPECT_EQ(agent.stop(), 0) << agent.log();
    }
    fs::remove_all(tmpl);
}

} // namespace
