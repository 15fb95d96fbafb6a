// hostres-module in the running agent: the storage and device groups of the
// live host against Net-SNMP's snmpd read at the same moment; mounts made in
// a private mount namespace; indexes across restarts; a processor kept busy;
// an interface going down in a network namespace of the test's own; and a
// registration that fails; the software and system groups against snmpd and
// the host, a process ended through its row, packages coming and going with
// Debian's rpm.
//
// The whole program runs in a private mount namespace (made before any test,
// when the kernel allows it), so the mounts the tests make are seen only by
// the agents and tools they start.
#include "agent_process.h"
#include "kx_range.h"
#include "kx_skip.h"
#include "loop_disk.h"
#include "netns.h"
#include "snmpd.h"
#include "text.h"

#include <gtest/gtest.h>
#include <kx_skip.h>
#include <kx_wait.h>

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

using namespace std::chrono_literals;
using kxe2e::AgentProcess;
using kxe2e::ReadFile;
using kxe2e::Split;
using kxe2e::Trim;
using kxe2e::Words;
namespace fs = std::filesystem;

namespace {

const std::string kStorage = ".1.3.6.1.2.1.25.2.3.1";
const std::string kDevice = ".1.3.6.1.2.1.25.3.2.1";
const std::string kProcessor = ".1.3.6.1.2.1.25.3.3.1";
const std::string kNetwork = ".1.3.6.1.2.1.25.3.4.1";
const std::string kPrinter = ".1.3.6.1.2.1.25.3.5.1";
const std::string kFs = ".1.3.6.1.2.1.25.3.8.1";

bool g_privateMounts = false;

// ---- walks ----------------------------------------------------------------------------

using Values = std::map<std::string, std::string>;   // numeric OID -> value text

std::string Unquote(const std::string& v)
{
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"')
        return v.substr(1, v.size() - 2);
    return v;
}

Values ParseWalk(const std::string& out)
{
    Values v;
    std::string last;
    for (const std::string& line : Split(out, '\n')) {
        if (line.find(" No more variables left in this MIB View") != std::string::npos)
            continue;   // the end of the agent's whole MIB, not an object
        if (!line.empty() && line[0] == '.') {
            size_t sp = line.find(' ');
            last = line.substr(0, sp);
            v[last] = sp == std::string::npos ? "" : Unquote(Trim(line.substr(sp + 1)));
        } else if (!last.empty() && !Trim(line).empty()) {
            v[last] += " " + Trim(line);
        }
    }
    return v;
}

Values Walk(const std::string& target, const std::string& oid, const char* tool = "snmpwalk")
{
    kxe2e::RunResult r = kxe2e::RunShell(std::string(tool) + " -v2c -c public -On -Oq -Ot -Oe -t 10 -r 1 " +
                                         target + " " + oid);
    EXPECT_EQ(r.exitCode, 0) << tool << " " << target << " " << oid << ": " << r.err;
    return ParseWalk(r.out);
}

// The values under prefix.column, by instance.
std::map<std::string, std::string> Col(const Values& v, const std::string& prefix, int column)
{
    std::map<std::string, std::string> out;
    std::string p = prefix + "." + std::to_string(column) + ".";
    for (auto it = v.lower_bound(p); it != v.end() && it->first.compare(0, p.size(), p) == 0; ++it)
        out[it->first.substr(p.size())] = it->second;
    return out;
}

uint64_t U64(const std::string& s)
{
    return s.empty() ? 0 : std::stoull(s);
}

// A storage row by what it holds.
struct StorageRow {
    std::string index, type, descr;
    uint64_t units = 0, size = 0, used = 0;
    uint64_t Bytes() const { return units * size; }
    uint64_t UsedBytes() const { return units * used; }
};

std::vector<StorageRow> StorageRows(const Values& v)
{
    std::vector<StorageRow> rows;
    auto type = Col(v, kStorage, 2), descr = Col(v, kStorage, 3), units = Col(v, kStorage, 4),
         size = Col(v, kStorage, 5), used = Col(v, kStorage, 6);
    for (auto& [i, d] : descr)
        rows.push_back({i, type[i], d, U64(units[i]), U64(size[i]), U64(used[i])});
    return rows;
}

const StorageRow* FindRow(const std::vector<StorageRow>& rows, const std::string& type, const std::string& descr)
{
    for (const StorageRow& r : rows)
        if ((type.empty() || r.type == type) && (descr.empty() || r.descr == descr))
            return &r;
    return nullptr;
}

std::string SetOf(const std::map<std::string, std::string>& m)
{
    std::set<std::string> s;
    for (auto& [k, v] : m)
        s.insert(v);
    std::string out;
    for (const std::string& x : s)
        out += x + " ";
    return out;
}

// ---- the kernel's view ---------------------------------------------------------------------

struct MemReading {
    uint64_t totalKb = 0, usedKb = 0;   // used: neither free, buffers nor page cache
};

MemReading ReadMem()
{
    std::map<std::string, uint64_t> kb;
    for (const std::string& line : Split(ReadFile("/proc/meminfo"), '\n')) {
        std::vector<std::string> w = Words(line);
        if (w.size() >= 2)
            kb[w[0]] = std::stoull(w[1]);
    }
    MemReading m;
    m.totalKb = kb["MemTotal:"];
    m.usedKb = m.totalKb - kb["MemFree:"] - kb["Buffers:"] - kb["Cached:"];
    return m;
}

// The least and most memory the kernel counted as used while it lived.
kxtest::RangeSampler<1>::Reading UsedKb()
{
    return {(long long)ReadMem().usedKb};
}

struct FsReading {
    uint64_t frsize = 0, blocks = 0, bfree = 0, bavail = 0;
    uint64_t UsedBytes() const { return (blocks - bfree) * frsize; }
};

std::map<std::string, FsReading> ReadFs()
{
    std::map<std::string, FsReading> out;
    for (const std::string& line : Split(ReadFile("/proc/self/mounts"), '\n')) {
        std::vector<std::string> w = Words(line);
        struct statvfs st;
        if (w.size() >= 2 && statvfs(w[1].c_str(), &st) == 0)
            out[w[1]] = {st.f_frsize, st.f_blocks, st.f_bfree, st.f_bavail};
    }
    return out;
}

// v lies between two readings, widened by what moved between them and a
// floor for the churn of a busy machine.
void ExpectWithin(const std::string& what, uint64_t v, uint64_t r0, uint64_t r1, uint64_t floor)
{
    const uint64_t lo = std::min(r0, r1), hi = std::max(r0, r1);
    const uint64_t slack = std::max(hi - lo, floor);
    EXPECT_GE(v + slack, lo) << what << ": " << v << " not in [" << r0 << ", " << r1 << "]";
    EXPECT_LE(v, hi + slack) << what << ": " << v << " not in [" << r0 << ", " << r1 << "]";
}

using kxe2e::Snmpd;

// ---- one agent for the cases that need no agent of their own -----------------------------------

class HostresE2E : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // the processor a test keeps busy: the highest one we may use
        cpu_set_t set;
        CPU_ZERO(&set);
        s_cpu = 0;
        if (sched_getaffinity(0, sizeof set, &set) == 0)
            for (int c = 0; c < CPU_SETSIZE; ++c)
                if (CPU_ISSET(c, &set))
                    s_cpu = c;
        s_agent = new AgentProcess(std::vector<std::string>{"Modules=hostres", "LogLevel=5", "WriteCommunity=private"});
        s_started = s_agent->start();
    }
    static void TearDownTestSuite()
    {
        delete s_agent;
        s_agent = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(s_started) << s_agent->log(); }

    static AgentProcess* s_agent;
    static bool s_started;
    static int s_cpu;
};

AgentProcess* HostresE2E::s_agent = nullptr;
bool HostresE2E::s_started = false;
int HostresE2E::s_cpu = 0;

// The index file's lines as name -> index (a name no longer listed carries
// the second it was first missed after a tab).
std::map<std::string, uint32_t> IndexFile(const std::string& path)
{
    std::map<std::string, uint32_t> out;
    for (const std::string& line : Split(ReadFile(path), '\n')) {
        size_t sp = line.find(' ');
        if (sp != std::string::npos && sp > 0)
            out[line.substr(sp + 1, line.find('\t', sp) - sp - 1)] = uint32_t(std::stoul(line.substr(0, sp)));
    }
    return out;
}

uint32_t MaxIndex(const std::map<std::string, uint32_t>& m)
{
    uint32_t v = 0;
    for (auto& [n, i] : m)
        v = std::max(v, i);
    return v;
}

// The index whose value in the column is text ("" when none).
std::string IndexOf(const std::map<std::string, std::string>& column, const std::string& text)
{
    for (auto& [i, v] : column)
        if (v == text)
            return i;
    return "";
}

// ---- tests --------------------------------------------------------------------------------------

// For the objects both agents serve, ours agree with snmpd's read at the
// same moment. What legitimately differs, and is therefore not compared:
//  - indexes: snmpd numbers storage rows by its own scheme and devices by
//    type * 65536 + n; ours come from the index files, processors are
//    1..N, interfaces ifIndex + 99 and disks their device numbers;
//  - descriptions: "Physical memory" vs "Physical Memory", snmpd's
//    processor and interface texts vs ours, and snmpd's extra memory rows
//    (virtual, buffers, cached, shared, available memory);
//  - hrStorageUsed of physical memory: snmpd counts by a formula of its
//    own; ours (neither free nor buffers nor page cache) is compared with
//    the kernel's counts instead;
//  - hrStorageSize of a file system: ours leaves out the blocks reserved
//    for root (used + available), snmpd's is every block, so ours is
//    snmpd's less the reserved blocks;
//  - hrStorageType of file systems: ours follows the device (its major
//    number, else what sysfs says of it), snmpd's its own list of
//    file-system types, so only the root file system's, on a disk for
//    both, is compared; swap: snmpd sums every swap device into one row,
//    ours has one row per device, so the sums are compared;
//  - hrProcessorLoad: each agent's own sampling;
//  - which file systems are listed: both leave out pseudo file systems,
//    each by its own list, so snmpd's must be a subset of ours;
//  - hrDiskStorage, hrPartition and the device rows of disks: snmpd shows
//    none on this kind of host (EveryDiskAndItsPartitions checks them
//    against the kernel's list).
// The kernel's interface indexes.
std::set<std::string> KernelIfs()
{
    std::set<std::string> out;
    for (const auto& [index, name] : kxe2e::KernelInterfaces())
        out.insert(index);
    return out;
}

TEST_F(HostresE2E, AgreesWithSnmpdReadAtTheSameMoment)
{
    const MemReading m0 = ReadMem();
    kxtest::RangeSampler<1> used(UsedKb);
    const auto fs0 = ReadFs();
    const std::set<std::string> kernelIfs0 = KernelIfs();
    AgentProcess ours({"Modules=hostres"});   // a fresh agent: its tables are read at start
    ASSERT_TRUE(ours.start()) << ours.log();
    Snmpd snmpd;
    ASSERT_TRUE(snmpd.Start()) << snmpd.Log();
    Values theirs = Walk(snmpd.Target(), ".1.3.6.1.2.1.25.2");
    Values theirs3 = Walk(snmpd.Target(), ".1.3.6.1.2.1.25.3");
    theirs.insert(theirs3.begin(), theirs3.end());
    Values mine = Walk(ours.agentAddress(), ".1.3.6.1.2.1.25");
    used.Stop();
    const auto fs1 = ReadFs();
    Values bulk = Walk(ours.agentAddress(), ".1.3.6.1.2.1.25", "snmpbulkwalk");

    // GETNEXT and GETBULK walk the same objects
    std::set<std::string> a, b;
    for (auto& [o, v] : mine)
        a.insert(o);
    for (auto& [o, v] : bulk)
        b.insert(o);
    EXPECT_EQ(a, b);

    // hrMemorySize
    EXPECT_EQ(mine[".1.3.6.1.2.1.25.2.2.0"], theirs[".1.3.6.1.2.1.25.2.2.0"]);
    EXPECT_EQ(U64(mine[".1.3.6.1.2.1.25.2.2.0"]), m0.totalKb);

    std::vector<StorageRow> myRows = StorageRows(mine), theirRows = StorageRows(theirs);
    // memory
    const StorageRow* myMem = FindRow(myRows, ".1.3.6.1.2.1.25.2.1.2", "");
    const StorageRow* theirMem = FindRow(theirRows, ".1.3.6.1.2.1.25.2.1.2", "Physical memory");
    ASSERT_TRUE(myMem && theirMem);
    EXPECT_EQ(myMem->descr, "Physical Memory");
    EXPECT_EQ(myMem->Bytes(), theirMem->Bytes());
    ExpectWithin("memory used (kB)", myMem->UsedBytes() / 1024, used.lo(), used.hi(), 65536);
    // swap: the sum of our devices is snmpd's one row
    uint64_t swapBytes = 0, swapUsed = 0;
    for (const StorageRow& r : myRows)
        if (r.type == ".1.3.6.1.2.1.25.2.1.3") {
            EXPECT_EQ(r.descr.rfind("Swap device ", 0), 0u) << r.descr;
            swapBytes += r.Bytes();
            swapUsed += r.UsedBytes();
        }
    if (const StorageRow* theirSwap = FindRow(theirRows, ".1.3.6.1.2.1.25.2.1.3", "Swap space")) {
        EXPECT_EQ(swapBytes, theirSwap->Bytes());
        ExpectWithin("swap used", swapUsed, theirSwap->UsedBytes(), theirSwap->UsedBytes(), 64u << 20);
    }
    // file systems, matched by mount point
    int compared = 0;
    for (const StorageRow& t : theirRows) {
        if (t.descr.empty() || t.descr[0] != '/')
            continue;
        const StorageRow* m = FindRow(myRows, "", t.descr);
        ASSERT_TRUE(m) << "no storage row for " << t.descr;
        ASSERT_TRUE(fs0.count(t.descr) && fs1.count(t.descr)) << t.descr;
        const FsReading& k0 = fs0.at(t.descr);
        const FsReading& k1 = fs1.at(t.descr);
        EXPECT_EQ(t.Bytes(), k0.blocks * k0.frsize) << t.descr;
        EXPECT_EQ(m->Bytes(), t.Bytes() - (k0.bfree - k0.bavail) * k0.frsize) << t.descr;
        ExpectWithin(t.descr + " used", m->UsedBytes(), k0.UsedBytes(), k1.UsedBytes(), 64u << 20);
        ExpectWithin(t.descr + " used by snmpd", t.UsedBytes(), k0.UsedBytes(), k1.UsedBytes(), 64u << 20);
        ++compared;
    }
    EXPECT_GT(compared, 0);
    // the root file system lies on a disk: a fixed disk for both agents
    struct stat rootSt {};
    ASSERT_EQ(stat("/", &rootSt), 0);
    const StorageRow* myRoot = FindRow(myRows, "", "/");
    const StorageRow* theirRoot = FindRow(theirRows, "", "/");
    ASSERT_TRUE(myRoot && theirRoot);
    EXPECT_EQ(myRoot->type, theirRoot->type);
    if (major(rootSt.st_dev) != 0) {
        EXPECT_EQ(myRoot->type, ".1.3.6.1.2.1.25.2.1.4");
    }

    // processors: as many rows as snmpd and the kernel
    auto myCpus = Col(mine, kProcessor, 1), theirCpus = Col(theirs, kProcessor, 1);
    EXPECT_EQ(myCpus.size(), theirCpus.size());
    EXPECT_EQ(myCpus.size(), kxe2e::Count(ReadFile("/proc/cpuinfo"), "processor\t:"));
    // network interfaces: the kernel's interface indexes, each device index + 99
    auto myNet = Col(mine, kNetwork, 1), theirNet = Col(theirs, kNetwork, 1);
    const std::set<std::string> kernelIfs = KernelIfs();
    std::set<std::string> myIfs, theirIfs;
    for (auto& [i, v] : myNet) {
        myIfs.insert(v);
        EXPECT_EQ(std::stoul(i), std::stoul(v) + 99);
        EXPECT_EQ(mine[kDevice + ".2." + i], ".1.3.6.1.2.1.25.3.1.4");
    }
    for (auto& [i, v] : theirNet)
        theirIfs.insert(v);
    // when other programs made or deleted interfaces meanwhile, the lists differ by right
    if (kernelIfs0 == kernelIfs) {
        EXPECT_EQ(myIfs, kernelIfs);
        EXPECT_EQ(myIfs, theirIfs);
    }
    // file systems: snmpd's mount points are ours, with the same access
    auto myMount = Col(mine, kFs, 2), theirMount = Col(theirs, kFs, 2);
    auto myAccess = Col(mine, kFs, 5), theirAccess = Col(theirs, kFs, 5);
    EXPECT_FALSE(theirMount.empty());
    for (auto& [i, mount] : theirMount) {
        std::string mi = IndexOf(myMount, mount);
        ASSERT_NE(mi, "") << mount << " missing from our hrFSTable: " << SetOf(myMount);
        EXPECT_EQ(myAccess[mi], theirAccess[i]) << mount;
    }
}

TEST_F(HostresE2E, InstancesBeyondTheTable)
{
    kxe2e::RunResult r = s_agent->run("snmpget -v2c -c public -On {agent} " + kDevice + ".3.1.5");
    EXPECT_NE(r.out.find("No Such Instance"), std::string::npos) << r.out << r.err;
    r = s_agent->run("snmpget -v2c -c public -On {agent} " + kStorage + ".3");
    EXPECT_NE(r.out.find("No Such Instance"), std::string::npos) << r.out << r.err;
    // past the last row: the next column's first row
    r = s_agent->run("snmpgetnext -v2c -c public -On {agent} " + kDevice + ".1.4294967295");
    EXPECT_EQ(r.out.rfind(kDevice + ".2.1 = OID: .1.3.6.1.2.1.25.3.1.3", 0), 0u) << r.out << r.err;
    r = s_agent->run("snmpgetnext -v2c -c public -On {agent} " + kProcessor + ".2.4294967295");
    EXPECT_EQ(r.out.rfind(kNetwork + ".1.", 0), 0u) << r.out << r.err;
    // without the keys both notices were logged
    EXPECT_TRUE(s_agent->waitForLog("hostres: Remote (network) file system monitoring is disabled in order to "
                                    "conserve system resources. To enable it, set MonitorRemoteFS=on in init.cfg"));
    EXPECT_TRUE(s_agent->waitForLog("hostres: Printer monitoring is disabled in order to conserve system "
                                    "resources. To enable it, set HostresMonitorPrinters=on in init.cfg"));
    EXPECT_TRUE(Col(Walk(s_agent->agentAddress(), kPrinter), kPrinter, 1).empty());
}

// A tmpfs and a read-only bind mount made in the private mount namespace
// appear at the next rebuild, with indexes above every earlier one.
TEST_F(HostresE2E, NewMountsGetNewIndexesAndTheirAccess)
{
    KX_REQUIRE(g_privateMounts, "a private mount namespace");
    const std::string dir = s_agent->configDir();
    const auto storageBefore = IndexFile(dir + "/hrstorage.idx");
    const auto fsBefore = IndexFile(dir + "/hrfstable.idx");
    ASSERT_FALSE(storageBefore.empty());
    ASSERT_FALSE(fsBefore.empty());

    char tmpl[] = "/tmp/hostres-mnt-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string base = tmpl, tmp = base + "/tmpfs", src = base + "/src", ro = base + "/ro";
    for (const std::string& d : {tmp, src, ro})
        fs::create_directory(d);
    ASSERT_EQ(mount("tmpfs", tmp.c_str(), "tmpfs", 0, "size=1m"), 0) << strerror(errno);
    ASSERT_EQ(mount(src.c_str(), ro.c_str(), nullptr, MS_BIND, nullptr), 0) << strerror(errno);
    ASSERT_EQ(mount(nullptr, ro.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0) << strerror(errno);

    Values v;
    std::map<std::string, std::string> descr, mounts;
    EXPECT_TRUE(kxtest::Eventually(
        [&] {
            v = Walk(s_agent->agentAddress(), ".1.3.6.1.2.1.25");
            descr = Col(v, kStorage, 3);
            mounts = Col(v, kFs, 2);
            return IndexOf(descr, tmp) != "" && IndexOf(mounts, tmp) != "" && IndexOf(mounts, ro) != "";
        },
        30000)) << SetOf(descr);
    const std::string st = IndexOf(descr, tmp), fst = IndexOf(mounts, tmp), fro = IndexOf(mounts, ro);
    ASSERT_NE(st, "");
    ASSERT_NE(fst, "");
    ASSERT_NE(fro, "");
    EXPECT_GT(std::stoul(st), MaxIndex(storageBefore));
    EXPECT_GT(std::stoul(fst), MaxIndex(fsBefore));
    EXPECT_GT(std::stoul(fro), MaxIndex(fsBefore));
    EXPECT_EQ(IndexFile(dir + "/hrstorage.idx")[tmp], std::stoul(st));
    EXPECT_EQ(IndexFile(dir + "/hrfstable.idx")[tmp], std::stoul(fst));
    EXPECT_EQ(IndexFile(dir + "/hrfstable.idx")[ro], std::stoul(fro));
    for (auto& [name, index] : storageBefore)
        EXPECT_EQ(IndexFile(dir + "/hrstorage.idx")[name], index) << name;

    EXPECT_EQ(U64(v[kStorage + ".4." + st]) * U64(v[kStorage + ".5." + st]), 1u << 20);   // the tmpfs size
    EXPECT_EQ(v[kFs + ".5." + fro], "2");    // readOnly
    EXPECT_EQ(v[kFs + ".5." + fst], "1");    // readWrite
    EXPECT_EQ(v[kFs + ".6." + fst], "2");
    EXPECT_EQ(v[kFs + ".6." + IndexOf(mounts, "/")], "1");    // "/" is bootable
    EXPECT_EQ(v[kFs + ".7." + fst], st);    // linked to its storage row
    EXPECT_EQ(v[kFs + ".4." + fst], ".1.3.6.1.2.1.25.3.9.2");

    umount2(ro.c_str(), MNT_DETACH);
    umount2(tmp.c_str(), MNT_DETACH);
    fs::remove_all(base);
}

// Printers from a printcap fixture put over /etc/printcap, with the key on.
TEST_F(HostresE2E, PrintersFromPrintcap)
{
    KX_REQUIRE(g_privateMounts, "a private mount namespace");
    char tmpl[] = "/tmp/hostres-etc-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string base = tmpl;
    const std::string printcap = "# printers\nlp|Office laser:\\\n\t:sd=/var/spool/lpd/lp:\\\n\t:mx#0:\n"
                                 "colour|Colour inkjet:lp=/dev/usb/lp0:\n";
    std::string mounted;
    if (fs::exists("/etc/printcap")) {
        std::ofstream(base + "/printcap") << printcap;
        ASSERT_EQ(mount((base + "/printcap").c_str(), "/etc/printcap", nullptr, MS_BIND, nullptr), 0)
            << strerror(errno);
        mounted = "/etc/printcap";
    } else {
        // no file to bind over: /etc gets an overlay that adds one
        fs::create_directories(base + "/upper");
        fs::create_directories(base + "/work");
        std::ofstream(base + "/upper/printcap") << printcap;
        const std::string opts = "lowerdir=/etc,upperdir=" + base + "/upper,workdir=" + base + "/work";
        ASSERT_EQ(mount("overlay", "/etc", "overlay", 0, opts.c_str()), 0) << strerror(errno);
        mounted = "/etc";
    }
    ASSERT_EQ(ReadFile("/etc/printcap"), printcap);
    {
        AgentProcess agent({"Modules=hostres", "HostresMonitorPrinters=on"});
        ASSERT_TRUE(agent.start()) << agent.log();
        Values v = Walk(agent.agentAddress(), ".1.3.6.1.2.1.25.3");
        EXPECT_EQ(Col(v, kPrinter, 1), (std::map<std::string, std::string>{{"200", "2"}, {"201", "2"}}));
        EXPECT_EQ(v[kDevice + ".3.200"], "Office laser");
        EXPECT_EQ(v[kDevice + ".3.201"], "Colour inkjet");
        EXPECT_EQ(v[kDevice + ".2.200"], ".1.3.6.1.2.1.25.3.1.5");
        EXPECT_EQ(v[kDevice + ".5.200"], "1");
        EXPECT_EQ(ReadFile(agent.configDir() + "/hrdevice.idx"), "201 Colour inkjet\n200 Office laser\n");
        EXPECT_EQ(agent.log().find("Printer monitoring is disabled"), std::string::npos);
    }
    umount2(mounted.c_str(), MNT_DETACH);
    fs::remove_all(base);
}

// Indexes survive a restart; a duplicated index in a file is renumbered
// and the file rewritten; hrdevicetypes.csv changes a type and its bad line
// is logged.
TEST_F(HostresE2E, IndexesSurviveARestart)
{
    // A file system mounted from a block device of major 200, which the
    // built-in device-type table does not know ("other"): the device-type
    // file makes it flash memory.
    std::string base, mnt;
    if (g_privateMounts) {
        char tmpl[] = "/tmp/hostres-dev-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        base = tmpl;
        mnt = base + "/mnt";
        fs::create_directory(mnt);
        ASSERT_EQ(mknod((base + "/disk").c_str(), S_IFBLK | 0600, makedev(200, 0)), 0) << strerror(errno);
        ASSERT_EQ(mount((base + "/disk").c_str(), mnt.c_str(), "tmpfs", 0, "size=1m"), 0) << strerror(errno);
    }
    AgentProcess agent({"Modules=hostres", "LogLevel=5"});
    ASSERT_TRUE(agent.start()) << agent.log();
    const std::string csv = agent.configDir() + "/hrdevicetypes.csv";
    EXPECT_TRUE(agent.waitForLog("[HOSTRES] Unable to open device type override file " + csv));
    Values first = Walk(agent.agentAddress(), ".1.3.6.1.2.1.25");
    auto descr = Col(first, kStorage, 3);
    auto mounts = Col(first, kFs, 2);
    const std::string rootFs = IndexOf(mounts, "/");
    ASSERT_NE(rootFs, "");
    if (!mnt.empty()) {
        ASSERT_NE(IndexOf(descr, mnt), "");
        EXPECT_EQ(first[kStorage + ".2." + IndexOf(descr, mnt)], ".1.3.6.1.2.1.25.2.1.1");
    }
    ASSERT_EQ(agent.stop(), 0);

    agent.writeConfigFile("hrdevicetypes.csv", "200,9\nnot a line\n");
    // "/zzz" is given the index of "/": "/" sorts first and keeps it
    const std::string idx = agent.configDir() + "/hrfstable.idx";
    auto before = IndexFile(idx);
    const uint32_t highest = MaxIndex(before);
    std::ofstream(idx, std::ios::app) << rootFs << " /zzz\n";
    ASSERT_TRUE(agent.start()) << agent.log();
    auto after = IndexFile(idx);
    EXPECT_EQ(after["/"], std::stoul(rootFs));
    EXPECT_EQ(after["/zzz"], highest + 1);
    std::set<uint32_t> seen;
    for (auto& [n, i] : after)
        EXPECT_TRUE(seen.insert(i).second) << "index " << i << " twice in " << ReadFile(idx);

    Values second = Walk(agent.agentAddress(), ".1.3.6.1.2.1.25");
    auto descr2 = Col(second, kStorage, 3);
    auto mounts2 = Col(second, kFs, 2);
    for (auto& [i, d] : descr) {
        if (IndexOf(descr2, d) != "") {
            EXPECT_EQ(IndexOf(descr2, d), i) << d;
        }
    }
    for (auto& [i, m] : mounts) {
        if (IndexOf(mounts2, m) != "") {
            EXPECT_EQ(IndexOf(mounts2, m), i) << m;
        }
    }
    EXPECT_EQ(second[kFs + ".2." + rootFs], "/");
    EXPECT_TRUE(agent.waitForLog("[HOSTRES] Invalid line reading the file " + csv));
    if (!mnt.empty()) {
        EXPECT_EQ(second[kStorage + ".2." + IndexOf(descr2, mnt)], ".1.3.6.1.2.1.25.2.1.9");   // flashMemory
        agent.stop();
        umount2(mnt.c_str(), MNT_DETACH);
        fs::remove_all(base);
    }
}

// With the agent in a network namespace of the test's own, a veth end set
// down shows hrDeviceStatus down.
TEST_F(HostresE2E, InterfaceDownInANetworkNamespace)
{
    int home = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(home, 0);
    const bool own = unshare(CLONE_NEWNET) == 0;
    if (!own)
        close(home);
    KX_REQUIRE(own, std::string("a network namespace of the test's own (") + strerror(errno) + ")");
    struct Back {
        int fd;
        ~Back()
        {
            setns(fd, CLONE_NEWNET);
            close(fd);
        }
    } back{home};
    ASSERT_EQ(kxe2e::RunShell("ip link set lo up && ip link add hrv0 type veth peer name hrv1 && "
                              "ip link set hrv0 up && ip link set hrv1 up").exitCode, 0);
    const unsigned idx = if_nametoindex("hrv0");
    ASSERT_NE(idx, 0u);
    const std::string status = kDevice + ".5." + std::to_string(idx + 99);
    AgentProcess agent({"Modules=hostres"});
    ASSERT_TRUE(agent.start()) << agent.log();
    auto get = [&] {
        kxe2e::RunResult r = agent.run("snmpget -v2c -c public -On -Oqv {agent} " + status);
        return Trim(r.out);
    };
    EXPECT_EQ(get(), "2");
    EXPECT_EQ(Trim(agent.run("snmpget -v2c -c public -On -Oqv {agent} " + kNetwork + ".1." +
                             std::to_string(idx + 99)).out), std::to_string(idx));
    ASSERT_EQ(kxe2e::RunShell("ip link set hrv0 down").exitCode, 0);
    std::string last;
    EXPECT_TRUE(kxtest::Eventually([&] { return (last = get()) == "5"; }, 20000)) << last;

    // deleted and made again under its name: a new interface index, and
    // the device row moves with it
    ASSERT_EQ(kxe2e::RunShell("ip link del hrv0 && ip link add hrv0 type veth peer name hrv1 && "
                              "ip link set hrv0 up").exitCode, 0);
    const unsigned again = if_nametoindex("hrv0");
    ASSERT_NE(again, 0u);
    ASSERT_NE(again, idx);
    const std::string now = std::to_string(again + 99), before = std::to_string(idx + 99);
    Values net, dev;
    EXPECT_TRUE(kxtest::Eventually(
        [&] {
            net = Col(Walk(agent.agentAddress(), kNetwork), kNetwork, 1);
            dev = Col(Walk(agent.agentAddress(), kDevice), kDevice, 3);
            return net.count(now) && !net.count(before);
        },
        20000)) << SetOf(net);
    EXPECT_EQ(net[now], std::to_string(again));
    // every network row is a device row of the same index
    for (auto& [i, ifIndex] : net)
        EXPECT_TRUE(dev.count(i)) << "network row " << i << " has no device row";
    EXPECT_EQ(dev[now], "hrv0");
    EXPECT_EQ(dev.count(before), 0u);
    agent.stop();
}

// Two loop devices with backing files (so at least one has a minor other
// than 0) are disks of their own, beside the disk "/" lies on; every
// partition is filed under its disk, by its partition number.
TEST_F(HostresE2E, EveryDiskAndItsPartitions)
{
    kxe2e::LoopDisk a("hostres-loop"), b("hostres-loop");
    KX_REQUIRE(a.Attach().exitCode == 0 && b.Attach().exitCode == 0, "loop devices (root and the loop driver)");
    const std::vector<std::string> loops = {a.device(), b.device()};
    auto number = [](const std::string& sysDir) {
        std::string dev = Trim(ReadFile(sysDir + "/dev"));
        const size_t colon = dev.find(':');
        return std::to_string(std::stoul(dev.substr(0, colon)) * 256 + std::stoul(dev.substr(colon + 1)));
    };
    std::map<std::string, std::string> want;   // device index -> name
    for (const std::string& l : loops)
        want[number("/sys/class/block/" + l.substr(5))] = l.substr(5);
    struct stat rootSt {};
    ASSERT_EQ(stat("/", &rootSt), 0);
    const std::string rootSys =
        "/sys/dev/block/" + std::to_string(major(rootSt.st_dev)) + ":" + std::to_string(minor(rootSt.st_dev));
    const bool rootOnDisk = major(rootSt.st_dev) != 0 && fs::exists(rootSys);
    if (rootOnDisk) {
        const fs::path disk = fs::exists(rootSys + "/partition") ? fs::canonical(rootSys).parent_path()
                                                                 : fs::canonical(rootSys);
        want[number(disk.string())] = disk.filename().string();
    }

    AgentProcess agent({"Modules=hostres"});   // disks are found at start
    ASSERT_TRUE(agent.start()) << agent.log();
    Values v = Walk(agent.agentAddress(), ".1.3.6.1.2.1.25.3");
    auto media = Col(v, ".1.3.6.1.2.1.25.3.6.1", 2);
    for (auto& [index, name] : want) {
        EXPECT_EQ(media[index], "3") << name << " is not disk " << index;
        EXPECT_EQ(v[kDevice + ".3." + index], name);
        EXPECT_EQ(v[kDevice + ".2." + index], ".1.3.6.1.2.1.25.3.1.6");
    }
    // partitions: (the disk's index, the partition's number), as sysfs has them
    auto label = Col(v, ".1.3.6.1.2.1.25.3.7.1", 2);
    for (auto& [key, name] : label) {
        const std::string sys = "/sys/class/block/" + name;
        if (!fs::exists(sys + "/partition"))
            continue;   // an md array is its own partition 1
        const std::string expect = number(fs::canonical(sys).parent_path().string()) + "." +
                                   Trim(ReadFile(sys + "/partition"));
        EXPECT_EQ(key, expect) << name;
    }
}

// A named network namespace is a mount of the nsfs file system: it holds
// no storage and gets no storage or file-system row, while a tmpfs mounted
// with it does.
TEST_F(HostresE2E, NetworkNamespaceMountGetsNoRows)
{
    KX_REQUIRE(g_privateMounts, "a private mount namespace");
    kxe2e::NetNamespace netns("hrtns");
    KX_REQUIRE(netns.refused().empty(), "ip netns (iproute2, root): " + netns.refused());
    const std::string& ns = netns.name();
    char tmpl[] = "/tmp/hostres-nsfs-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string marker = tmpl;
    struct Undo {
        std::string marker;
        ~Undo()
        {
            umount2(marker.c_str(), MNT_DETACH);
            fs::remove_all(marker);
        }
    } undo{marker};
    ASSERT_EQ(mount("tmpfs", marker.c_str(), "tmpfs", 0, "size=1m"), 0) << strerror(errno);
    Values v, descr, mounts;
    EXPECT_TRUE(kxtest::Eventually(
        [&] {
            v = Walk(s_agent->agentAddress(), ".1.3.6.1.2.1.25");
            descr = Col(v, kStorage, 3);
            mounts = Col(v, kFs, 2);
            return IndexOf(descr, marker) != "" && IndexOf(mounts, marker) != "";
        },
        30000)) << SetOf(descr);
    EXPECT_EQ(IndexOf(descr, "/run/netns/" + ns), "");
    EXPECT_EQ(IndexOf(mounts, "/run/netns/" + ns), "");
    for (const char* pseudo : {"/proc", "/sys", "/dev/pts"}) {
        EXPECT_EQ(IndexOf(descr, pseudo), "") << pseudo;
        EXPECT_EQ(IndexOf(mounts, pseudo), "") << pseudo;
    }
    const std::string dir = s_agent->configDir();
    EXPECT_EQ(ReadFile(dir + "/hrstorage.idx").find("/run/netns/" + ns), std::string::npos);
    EXPECT_EQ(ReadFile(dir + "/hrfstable.idx").find("/run/netns/" + ns), std::string::npos);
}

// A loop disk attached while the agent runs gets its disk and device rows,
// running, with its capacity; detached, its disk row leaves and its device
// row says down (then leaves with time, as a gone interface's does).
TEST_F(HostresE2E, LoopDiskAttachedAndDetachedWhileRunning)
{
    KX_REQUIRE(kxe2e::LoopDisk::Possible(), "loop devices (root and /dev/loop-control)");
    kxe2e::LoopDisk disk("hostres-hotloop");
    // a walk first, so the agent has listed the disks before this one exists
    ASSERT_FALSE(Walk(s_agent->agentAddress(), ".1.3.6.1.2.1.25.3.6").empty());
    kxe2e::RunResult r = disk.Attach();
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    const std::string name = disk.name();

    // a walk is no snapshot: the disk list read afresh between two of its
    // requests adds the disk (and sets its device row running) after the
    // walk has passed the device rows, which may still hold a down row of
    // an earlier disk of that name. So wait for the disk row, then read the
    // device row in a walk begun after it.
    Values v, disks, descr;
    std::string index;
    EXPECT_TRUE(kxtest::Eventually(
        [&] {
            v = Walk(s_agent->agentAddress(), ".1.3.6.1.2.1.25.3");
            descr = Col(v, kDevice, 3);
            disks = Col(v, ".1.3.6.1.2.1.25.3.6.1", 4);
            index = IndexOf(descr, name);
            return index != "" && disks.count(index);
        },
        30000)) << name << " not in " << SetOf(descr);
    ASSERT_NE(index, "");
    v = Walk(s_agent->agentAddress(), ".1.3.6.1.2.1.25.3");
    disks = Col(v, ".1.3.6.1.2.1.25.3.6.1", 4);
    EXPECT_EQ(disks[index], "2048");                                 // capacity in KB
    EXPECT_EQ(v[kDevice + ".2." + index], ".1.3.6.1.2.1.25.3.1.6");   // a disk
    EXPECT_EQ(v[kDevice + ".5." + index], "2");                      // running

    ASSERT_TRUE(disk.Detach());
    ASSERT_TRUE(kxtest::Eventually(
        [&] {
            disks = Col(Walk(s_agent->agentAddress(), ".1.3.6.1.2.1.25.3.6"), ".1.3.6.1.2.1.25.3.6.1", 4);
            return !disks.count(index);
        },
        30000)) << SetOf(disks);
    // A walk passes the device rows before the disk rows, and the disk list
    // can be read afresh between the two, so the walk that first misses the
    // disk may still have seen it running. Only walks begun after its disk
    // row went count: there the device row is down (at the latest after the
    // device table's next refresh), and keeps its row while it lasts.
    std::string seen;   // the status in each of those walks, until down
    EXPECT_TRUE(kxtest::Eventually(
        [&] {
            v = Walk(s_agent->agentAddress(), ".1.3.6.1.2.1.25.3");
            seen += "[" + v[kDevice + ".5." + index] + "]";
            return v[kDevice + ".5." + index] == "5";
        },
        30000)) << seen;
    EXPECT_EQ(v[kDevice + ".3." + index], name);
    EXPECT_EQ(Col(v, ".1.3.6.1.2.1.25.3.6.1", 4).count(index), 0u);
    EXPECT_EQ(Col(v, ".1.3.6.1.2.1.25.3.7.1", 2).count(index + ".1"), 0u);
}

// A registration that fails leaves nothing of hostres registered and the
// module unloaded.
TEST_F(HostresE2E, RegistrationFailureUnloadsTheModule)
{
    AgentProcess agent({"Modules=hrclash,hostres"});
    ASSERT_TRUE(agent.start()) << agent.log();
    EXPECT_TRUE(agent.waitForLog("Module hostres failed to initialise")) << agent.log();
    Values v = Walk(agent.agentAddress(), ".1.3.6.1.2.1.25");
    EXPECT_EQ(v, (Values{{kFs + ".1.0", "7"}}));
    EXPECT_EQ(agent.log().find("Loaded module hostres"), std::string::npos);
}

// Busy and idle time of every processor from /proc/stat ("cpuN" lines):
// busy is everything but the idle count, as the agent counts it.
std::map<int, std::pair<uint64_t, uint64_t>> CpuTimes()
{
    std::map<int, std::pair<uint64_t, uint64_t>> out;
    for (const std::string& line : Split(ReadFile("/proc/stat"), '\n')) {
        std::vector<std::string> w = Words(line);
        if (w.size() < 5 || w[0].size() < 4 || w[0].compare(0, 3, "cpu") != 0 || !std::isdigit(w[0][3]))
            continue;
        uint64_t total = 0;
        for (size_t i = 1; i < w.size() && i <= 8; ++i)
            total += std::stoull(w[i]);
        out[std::stoi(w[0].substr(3))] = {total, std::stoull(w[4])};
    }
    return out;
}

// Defined last. Each processor's load is the mean of the last minute, so it
// is compared with the kernel's own figure for that processor over the same
// minute: the busy one near 100, and every other one its own, so reading
// another processor's counts shows wherever the processors differ.
TEST_F(HostresE2E, BusyProcessorLoadNearHundred)
{
    // a busy loop of this test's own on the chosen processor, for the whole minute
    pid_t busy = fork();
    if (busy == 0) {
        const std::string cpu = std::to_string(s_cpu);
        execlp("taskset", "taskset", "-c", cpu.c_str(), "timeout", "100", "sh", "-c", "while :; do :; done",
               static_cast<char*>(nullptr));
        _exit(127);
    }
    ASSERT_GT(busy, 0);
    struct Reap {
        pid_t pid;
        ~Reap()
        {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    } reap{busy};
    const auto t0 = std::chrono::steady_clock::now();
    const auto k0 = CpuTimes();
    // the agent samples every 5 s and averages 12 samples: after 62 s its
    // window lies within the kernel's
    ASSERT_TRUE(kxtest::Eventually([&] { return std::chrono::steady_clock::now() >= t0 + 62s; }, 70000));
    const auto k1 = CpuTimes();
    auto loads = Col(Walk(s_agent->agentAddress(), kProcessor), kProcessor, 2);
    ASSERT_EQ(loads.size(), k1.size());
    for (auto& [cpu, t1] : k1) {
        ASSERT_TRUE(k0.count(cpu)) << cpu;
        const uint64_t total = t1.first - k0.at(cpu).first, idle = t1.second - k0.at(cpu).second;
        ASSERT_GT(total, 0u) << cpu;
        const double kernel = 100.0 * double(total - std::min(idle, total)) / double(total);
        const std::string& mine = loads[std::to_string(cpu + 1)];
        ASSERT_FALSE(mine.empty()) << "no load for processor " << cpu;
        EXPECT_NEAR(std::stod(mine), kernel, 15.0) << "processor " << cpu;
        if (cpu == s_cpu) {
            EXPECT_GE(kernel, 90.0) << "the busy loop did not run";
            EXPECT_GE(std::stoi(mine), 90) << "hrProcessorLoad of CPU " << s_cpu;
        }
    }
}

// ---- software and system groups --------------------------------------------------------------

const std::string kRun = ".1.3.6.1.2.1.25.4.2.1";
const std::string kPerf = ".1.3.6.1.2.1.25.5.1.1";
const std::string kInstalled = ".1.3.6.1.2.1.25.6.3.1";

// For processes present in both readings, hrSWRunTable and hrSWRunPerfTable
// agree with snmpd read at the same moment. Legitimate differences:
//  - hrSWOSIndex: snmpd does not serve it;
//  - hrSWRunStatus and hrSWRunPerfCPU move between the readings, so CPU is
//    only checked not to go backwards;
//  - hrSWRunPerfMem: both answer the resident size, which moves, so within
//    a margin;
//  - kernel worker threads rename themselves as they take work, so only
//    application rows (type 4) have their names compared;
//  - snmpd cuts long argument texts shorter than our 128 octets, so one
//    parameter text must start with the other;
//  - processes that start, end or exec while the agents are read (a busy
//    machine runs many short ones, and pids are reused) are not the same
//    process in both readings: only those with the same start time, name
//    and command line before and after both readings are compared;
//  - hrSWRunPerfMem: a process can grow or shrink by much between the two
//    agents' readings (a compiler beside the tests), so each agent's value
//    is compared with the kernel's resident sizes read before and after.
// rss: each process's resident size in kB, when asked for.
std::map<std::string, std::string> ProcessIdentities(std::map<std::string, long long>* rss = nullptr)
{
    std::map<std::string, std::string> out;
    for (const auto& e : fs::directory_iterator("/proc")) {
        const std::string pid = e.path().filename();
        if (pid.empty() || !std::isdigit(static_cast<unsigned char>(pid[0])))
            continue;
        std::string stat = ReadFile("/proc/" + pid + "/stat");
        size_t close = stat.rfind(')');
        if (close == std::string::npos)
            continue;
        std::vector<std::string> f = Words(stat.substr(close + 1));
        if (f.size() < 20 || f[0] == "Z" || f[0] == "X")
            continue;
        // start time (field 22), name and command line
        out[pid] = f[19] + "|" + stat.substr(0, close) + "|" + ReadFile("/proc/" + pid + "/cmdline");
        if (rss && f.size() > 21)
            (*rss)[pid] = std::stoll(f[21]) * (sysconf(_SC_PAGESIZE) / 1024);   // field 24, in pages
    }
    return out;
}

TEST_F(HostresE2E, SoftwareAgreesWithSnmpd)
{
    Snmpd snmpd;
    ASSERT_TRUE(snmpd.Start()) << snmpd.Log();
    std::map<std::string, long long> rss0, rss1;
    const auto before = ProcessIdentities(&rss0);
    // The agent answers from its last reading, which may be older than
    // `before`: wait until both tables list a process started after it, so
    // no process can change (exec) between our reading and `before`.
    const pid_t marker = fork();
    if (marker == 0) {
        execlp("sleep", "sleep", "600", static_cast<char*>(nullptr));
        _exit(127);
    }
    ASSERT_GT(marker, 0);
    auto get = [&](const std::string& oid) {
        return Trim(s_agent->run("snmpget -v2c -c public -On -Oqv {agent} " + oid).out);
    };
    const std::string m = std::to_string(marker);
    const bool fresh = kxtest::Eventually(
        [&] {
            const std::string kb = get(kPerf + ".2." + m);
            return get(kRun + ".2." + m) == "\"sleep\"" && !kb.empty() && std::isdigit(static_cast<unsigned char>(kb[0]));
        },
        30000);
    kill(marker, SIGKILL);
    int st = 0;
    ASSERT_EQ(waitpid(marker, &st, 0), marker);
    ASSERT_TRUE(fresh) << "the agent's process tables never listed a process started after the first snapshot";
    Values ours = Walk(s_agent->agentAddress(), kRun, "snmpbulkwalk");
    Values theirs = Walk(snmpd.Target(), kRun, "snmpbulkwalk");
    Values oursPerf = Walk(s_agent->agentAddress(), kPerf, "snmpbulkwalk");
    Values theirsPerf = Walk(snmpd.Target(), kPerf, "snmpbulkwalk");
    auto name = Col(ours, kRun, 2), theirName = Col(theirs, kRun, 2);
    auto path = Col(ours, kRun, 4), theirPath = Col(theirs, kRun, 4);
    auto params = Col(ours, kRun, 5), theirParams = Col(theirs, kRun, 5);
    auto type = Col(ours, kRun, 6), theirType = Col(theirs, kRun, 6);
    auto cpu = Col(oursPerf, kPerf, 1), theirCpu = Col(theirsPerf, kPerf, 1);
    auto mem = Col(oursPerf, kPerf, 2), theirMem = Col(theirsPerf, kPerf, 2);
    const auto after = ProcessIdentities(&rss1);
    size_t both = 0;
    for (auto& [pid, n] : name) {
        if (!theirName.count(pid))
            continue;
        auto b0 = before.find(pid), b1 = after.find(pid);
        if (b0 == before.end() || b1 == after.end() || b0->second != b1->second)
            continue;   // not one process through both readings
        ++both;
        EXPECT_EQ(type[pid], theirType[pid]) << pid;
        if (type[pid] == "4") {
            EXPECT_EQ(n, theirName[pid]) << pid;
        }
        EXPECT_EQ(path[pid], theirPath[pid]) << pid;
        const std::string a = Unquote(params[pid]), b = Unquote(theirParams[pid]);
        EXPECT_EQ(a.substr(0, std::min(a.size(), b.size())), b.substr(0, std::min(a.size(), b.size()))) << pid;
        if (cpu.count(pid) && theirCpu.count(pid)) {
            EXPECT_GE(std::stoll(theirCpu[pid]), std::stoll(cpu[pid])) << pid;
        }
        if (mem.count(pid) && theirMem.count(pid) && rss0.count(pid) && rss1.count(pid)) {
            const long long lo = std::min(rss0[pid], rss1[pid]) - 64 * 1024;
            const long long hi = std::max(rss0[pid], rss1[pid]) + 64 * 1024;
            for (const std::string& kb : {mem[pid], theirMem[pid]}) {
                EXPECT_GE(std::stoll(kb), lo) << pid;
                EXPECT_LE(std::stoll(kb), hi) << pid;
            }
        }
    }
    EXPECT_GT(both, 10u);
    auto os = s_agent->run("snmpget -v2c -c public -On -Oqv {agent} .1.3.6.1.2.1.25.4.1.0");
    EXPECT_EQ(Trim(os.out), "1");
}

TEST_F(HostresE2E, EndingAProcessThroughItsRow)
{
    pid_t sleeper = fork();
    if (sleeper == 0) {
        execlp("sleep", "sleep", "600", static_cast<char*>(nullptr));
        _exit(127);
    }
    ASSERT_GT(sleeper, 0);
    const std::string status = kRun + ".7." + std::to_string(sleeper);
    auto get = [&](const std::string& oid) {
        return Trim(s_agent->run("snmpget -v2c -c public -On -Oqv {agent} " + oid).out);
    };
    // rows are rebuilt at most every 10 s
    EXPECT_TRUE(kxtest::Eventually([&] { return get(kRun + ".2." + std::to_string(sleeper)) == "\"sleep\""; },
                                   15000));
    auto set = [&](const std::string& oid, const std::string& value) {
        return s_agent->run("snmpset -v2c -c private -On {agent} " + oid + " i " + value);
    };
    auto r = set(status, "2");
    EXPECT_NE(r.err.find("wrongValue"), std::string::npos) << r.err;
    r = set(kRun + ".7.1", "4");
    EXPECT_NE(r.err.find("inconsistentValue"), std::string::npos) << r.err;
    r = set(kRun + ".7." + std::to_string(s_agent->agentPid()), "4");
    EXPECT_NE(r.err.find("inconsistentValue"), std::string::npos) << r.err;
    r = set(kRun + ".7.2147483646", "4");
    EXPECT_NE(r.err.find("noCreation"), std::string::npos) << r.err;
    r = set(status, "4");
    EXPECT_EQ(r.exitCode, 0) << r.err;
    int st = 0;
    ASSERT_EQ(waitpid(sleeper, &st, 0), sleeper);
    EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGTERM);
    EXPECT_TRUE(kxtest::Eventually([&] { return get(status).find("No Such") != std::string::npos; }, 15000));
}

TEST_F(HostresE2E, SystemScalarsAgreeWithTheHost)
{
    auto get = [&](const std::string& oid) {
        return Trim(s_agent->run("snmpget -v2c -c public -On -Oqv -Ot {agent} " + oid).out);
    };
    double up = std::stod(ReadFile("/proc/uptime"));
    long long ticks = std::stoll(get(".1.3.6.1.2.1.25.1.1.0"));
    EXPECT_NEAR(double(ticks) / 100.0, up, 5.0);
    std::string cmdline = ReadFile("/proc/cmdline");
    cmdline = Trim(cmdline.substr(0, cmdline.find('\n')).substr(0, 128));
    EXPECT_EQ(get(".1.3.6.1.2.1.25.1.4.0"), "\"" + cmdline + "\"");
    std::string limit = Trim(kxe2e::RunShell("bash -c 'ulimit -Hu'").out);
    EXPECT_EQ(get(".1.3.6.1.2.1.25.1.7.0"), limit == "unlimited" ? "-1" : limit);
    // logins come and go: each agent's count lies between who's before and after
    auto who = [] { return std::stoll(Trim(kxe2e::RunShell("who | wc -l").out)); };
    long long users0 = who();
    const std::string users = get(".1.3.6.1.2.1.25.1.5.0");
    long long users1 = who();
    EXPECT_GE(std::stoll(users), std::min(users0, users1)) << users0 << " " << users1;
    EXPECT_LE(std::stoll(users), std::max(users0, users1)) << users0 << " " << users1;
    // the root file system's disk, as its hrDeviceIndex
    std::string device = get(".1.3.6.1.2.1.25.1.3.0");
    EXPECT_FALSE(device.empty());
    Snmpd snmpd;
    ASSERT_TRUE(snmpd.Start()) << snmpd.Log();
    users0 = who();
    auto theirs = Trim(kxe2e::RunShell("snmpget -v2c -c public -On -Oqv -t 10 " + snmpd.Target() +
                                       " .1.3.6.1.2.1.25.1.4.0 .1.3.6.1.2.1.25.1.5.0").out);
    users1 = who();
    const std::string theirCmdline = "\"" + cmdline + "\"\n";
    ASSERT_EQ(theirs.substr(0, theirCmdline.size()), theirCmdline) << theirs;
    const long long theirUsers = std::stoll(theirs.substr(theirCmdline.size()));
    EXPECT_GE(theirUsers, std::min(users0, users1)) << users0 << " " << users1;
    EXPECT_LE(theirUsers, std::max(users0, users1)) << users0 << " " << users1;

    // refusals of hrSystemDate; a valid value is set only through the
    // clock seam of the unit tests, never here
    auto set = [&](const std::string& oid, const std::string& hex) {
        return s_agent->run("snmpset -v2c -c private -On {agent} " + oid + " x " + hex).err;
    };
    const std::string date = ".1.3.6.1.2.1.25.1.2.0";
    EXPECT_NE(set(date, "07EA06010C00000000").find("wrongLength"), std::string::npos);
    EXPECT_NE(set(date, "07EA0D010C000000").find("wrongValue"), std::string::npos);
    EXPECT_NE(set(date, "07EA021E0C000000").find("wrongValue"), std::string::npos);
    EXPECT_NE(set(".1.3.6.1.2.1.25.1.2.7", "07EA06010C000000").find("noCreation"), std::string::npos);
}

// "package version" of every package dpkg records as installed, as
// dpkg-query names them.
std::set<std::string> DpkgInstalled()
{
    auto q = kxe2e::RunShell("dpkg-query -W -f='${db:Status-Status} ${binary:Package} ${Version}\\n'");
    EXPECT_EQ(q.exitCode, 0) << q.err;
    std::set<std::string> out;
    for (const std::string& line : kxe2e::Split(q.out, '\n'))
        if (line.rfind("installed ", 0) == 0)
            out.insert(line.substr(10));
    return out;
}

std::set<std::string> Names(const Values& v)
{
    std::set<std::string> out;
    for (auto& [oid, name] : v)
        out.insert(Unquote(name));
    return out;
}

// On Debian, where rpm knows no package, the table lists what dpkg records
// as installed, each dated by its file list.
TEST(HostresInstalled, DebianPackagesFromDpkg)
{
    ASSERT_TRUE(fs::exists("/var/lib/dpkg/status")) << "a Debian host";
    char tmpl[] = "/tmp/hostres-dpkg-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const char* oldHome = getenv("HOME");
    std::string saved = oldHome ? oldHome : "";
    setenv("HOME", tmpl, 1);   // an rpm database of its own, empty
    AgentProcess agent(std::vector<std::string>{"Modules=hostres"});
    bool started = agent.start();
    if (oldHome)
        setenv("HOME", saved.c_str(), 1);
    ASSERT_TRUE(started) << agent.log();
    const std::set<std::string> before = DpkgInstalled();
    Values v = Walk(agent.agentAddress(), kInstalled + ".2", "snmpbulkwalk");
    const std::set<std::string> after = DpkgInstalled();
    ASSERT_FALSE(before.empty());
    if (before == after) {
        EXPECT_EQ(Names(v), before);
    }
    // dpkg's own row: application, installed when its file list was written
    std::string index;
    for (auto& [oid, name] : v)
        if (Unquote(name).rfind("dpkg ", 0) == 0)
            index = oid.substr(oid.rfind('.') + 1);
    ASSERT_FALSE(index.empty());
    auto type = agent.run("snmpget -v2c -c public -On -Oqve {agent} " + kInstalled + ".4." + index);
    EXPECT_EQ(Trim(type.out), "4");
    auto date = agent.run("snmpget -v2c -c public -On -Oqv -Ox {agent} " + kInstalled + ".5." + index);
    struct stat st {};
    ASSERT_EQ(stat("/var/lib/dpkg/info/dpkg.list", &st), 0);
    struct tm tm {};
    ASSERT_NE(localtime_r(&st.st_mtime, &tm), nullptr);
    char hex[64];
    snprintf(hex, sizeof hex, "%02X %02X %02X %02X %02X %02X %02X %02X", (tm.tm_year + 1900) >> 8,
             (tm.tm_year + 1900) & 0xff, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, 0);
    EXPECT_EQ(Trim(Unquote(Trim(date.out))), hex);
    fs::remove_all(tmpl);
}

// hrSWInstalledTable over Debian's rpm, whose database lives in the HOME of
// the agent: a package the test builds comes and goes, and while it is
// there rpm's listing replaces dpkg's.
TEST(HostresInstalled, PackagesComeAndGoWithRpm)
{
    char tmpl[] = "/tmp/hostres-rpm-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string home = tmpl;
    fs::create_directories(home + "/rpmbuild/SPECS");
    std::ofstream(home + "/rpmbuild/SPECS/kxtiny.spec")
        << "Name: kxtiny\nVersion: 1.0\nRelease: 1\nSummary: tiny\nLicense: none\nBuildArch: noarch\n"
        << "%description\ntiny\n%files\n";
    const std::string env = "HOME=" + home + " ";
    auto built = kxe2e::RunShell(env + "rpmbuild -bb --quiet " + home + "/rpmbuild/SPECS/kxtiny.spec", 120s);
    ASSERT_EQ(built.exitCode, 0) << built.err;
    const char* oldHome = getenv("HOME");
    std::string saved = oldHome ? oldHome : "";
    setenv("HOME", home.c_str(), 1);   // the agent inherits it
    AgentProcess agent(std::vector<std::string>{"Modules=hostres"});
    bool started = agent.start();
    if (oldHome)
        setenv("HOME", saved.c_str(), 1);
    ASSERT_TRUE(started) << agent.log();
    auto walk = [&] { return Walk(agent.agentAddress(), kInstalled + ".2"); };
    auto lastChange = [&] {
        return Trim(agent.run("snmpget -v2c -c public -On -Oqv -Ot {agent} .1.3.6.1.2.1.25.6.1.0").out);
    };
    EXPECT_EQ(Names(walk()), DpkgInstalled());
    const std::string before = lastChange();

    auto installed = kxe2e::RunShell(env + "rpm -i --nodeps " + home + "/rpmbuild/RPMS/noarch/kxtiny-1.0-1.noarch.rpm");
    ASSERT_EQ(installed.exitCode, 0) << installed.err;
    // The listing is refreshed at most every 60 s. Rows are numbered by
    // position, so a walk a refresh cuts short can end after one row of the
    // old listing: the wait is for the new listing itself.
    const std::set<std::string> tiny{"kxtiny 1.0"};
    std::set<std::string> names;
    EXPECT_TRUE(kxtest::Eventually([&] { return (names = Names(walk())) == tiny; }, 75000))
        << names.size() << " names, the first " << (names.empty() ? "" : *names.begin());
    EXPECT_NE(lastChange(), before);

    ASSERT_EQ(kxe2e::RunShell(env + "rpm -e kxtiny").exitCode, 0);
    EXPECT_TRUE(kxtest::Eventually([&] { return Names(walk()) == DpkgInstalled(); }, 75000));
    agent.stop();
    fs::remove_all(home);
}

// The whole program in a private mount namespace, made while it is still
// single-threaded.
class PrivateMounts : public ::testing::Environment {
public:
    void SetUp() override
    {
        g_privateMounts = unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    }
};
const auto* g_env = ::testing::AddGlobalTestEnvironment(new PrivateMounts);

}  // namespace
