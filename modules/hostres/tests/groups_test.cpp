// hostres in process, registered with the real core and asked through its
// internal GET and GETNEXT, over fixture host files (/proc, /etc/mtab,
// /etc/printcap) below a temporary root. The interface list is the host's.
#include "agent/config_store.h"
#include "groups.h"
#include "agent/log_sink.h"

#include <kx/kx.h>
#include <kx/module.h>
#include <kx_wait.h>

#include <gtest/gtest.h>

#include <net/if.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/times.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

using namespace tehostres;
namespace fs = std::filesystem;

namespace {

struct Vb {
    KX_VARBIND_T vb;
    explicit Vb(const std::string& oid)
    {
        KXVarBindInit(&vb);
        EXPECT_TRUE(KXObjidSetStr(&vb.oid, oid.c_str())) << oid;
    }
    ~Vb() { KXVarBindFree(&vb); }
    Vb(const Vb&) = delete;
    Vb& operator=(const Vb&) = delete;
    int type() const { return vb.value.type; }
    int32_t i() const { return vb.value.v.i; }
    std::string str() const
    {
        return std::string(reinterpret_cast<const char*>(vb.value.v.os.data), vb.value.v.os.len);
    }
    std::string oid() const
    {
        char buf[KX_MAX_OID_LEN * 11 + 2];
        KXObjidSprint(buf, sizeof buf, &vb.oid);
        return buf;
    }
    std::string oidValue() const
    {
        char buf[KX_MAX_OID_LEN * 11 + 2];
        KXObjidSprint(buf, sizeof buf, &vb.value.v.oid);
        return buf;
    }
};

std::string ReadAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

uint32_t g_now = 1000;
uint32_t FakeUptime()
{
    return g_now;
}

const char kCpuInfo[] =
    "processor\t: 0\nvendor_id\t: GenuineIntel\nmodel name\t: Xeon\ncpu MHz\t\t: 2397.1\n\n"
    "processor\t: 1\nvendor_id\t: GenuineIntel\nmodel name\t: Xeon\ncpu MHz\t\t: 2397.1\n\n";
const char kPartitions[] =
    "major minor  #blocks  name\n\n"
    "   8        0  1000 sda\n   8        1   600 sda1\n   8       16  2000 sdb\n   8       17  1500 sdb1\n"
    "   9        0   400 md0\n  10        0   100 xda\n   9      256   100 md256\n";

// The interfaces the core would list, for the tests that make and delete them.
std::vector<KX_NETIF_IF_T> g_ifs;
int FakeInterfaces(KX_NETIF_EACH_FN cb, void* user)
{
    int n = 0;
    for (KX_NETIF_IF_T& i : g_ifs) {
        ++n;
        if (!cb(&i, user))
            break;
    }
    return n;
}
KX_NETIF_IF_T If(uint32_t index, const char* name)
{
    KX_NETIF_IF_T i{};
    i.ifIndex = index;
    snprintf(i.name, sizeof i.name, "%s", name);
    return i;
}

class Hostres : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/hostres-test-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
        for (const char* d : {"/cfg", "/host/proc", "/host/etc", "/host/dev", "/mnt", "/host/sys/dev/block"})
            fs::create_directories(m_dir + d);
        WriteHost("/proc/cpuinfo", kCpuInfo);
        BlockDev("sda", 8, 0);
        BlockDev("sda1", 8, 1, "sda");
        BlockDev("sdb", 8, 16);
        BlockDev("sdb1", 8, 17, "sdb");
        BlockDev("md0", 9, 0);
        WriteStat(1000, 2000);
        WriteHost("/proc/meminfo", "MemTotal: 1000 kB\nMemFree:  400 kB\nBuffers: 40 kB\nCached: 120 kB\n");
        WriteHost("/proc/swaps", "Filename Type Size Used Priority\n/dev/sdz2 partition 8192 4096 -2\n");
        WriteHost("/proc/partitions", kPartitions);
        WriteHost("/etc/mtab",
                  "/dev/sda1 / ext4 rw,relatime 0 0\n"
                  "/dev/sdb1 " + m_dir + "/mnt ext4 ro,relatime 0 0\n"
                  "server:/export /srv/nfs nfs4 rw 0 0\n");
        WriteHost("/etc/printcap", "lp|Office laser:\\\n\t:sd=/var/spool:\n# comment\ncolor|Colour:\n");
        // a block device node for the type of the file system on sdb1
        ASSERT_EQ(mknod((m_dir + "/host/dev/sdb1").c_str(), S_IFBLK | 0600, makedev(8, 17)), 0);
        SetHostRoot(m_dir + "/host");
        Uptime = FakeUptime;
        g_now = 1000;
        m_wallClock = WallClock;
        corvel::LogSetLevel(5);
    }
    void TearDown() override
    {
        if (m_started)
            KXSubAgentClose();
        SetHostRoot("");
        ForEachInterface = KXNetifForEachIf;
        WallClock = m_wallClock;
        fs::remove_all(m_dir);
    }
    void WriteHost(const std::string& rel, const std::string& text)
    {
        std::ofstream(m_dir + "/host" + rel, std::ios::trunc) << text;
    }
    // A block device as sysfs shows it: its directory (inside its disk's
    // for a partition) and the /sys/dev/block link to it.
    void BlockDev(const std::string& name, unsigned major, unsigned minor, const std::string& disk = "",
                  const char* removable = "0")
    {
        const std::string rel = "/sys/devices/block/" + (disk.empty() ? name : disk + "/" + name);
        fs::create_directories(m_dir + "/host" + rel);
        WriteHost(rel + "/dev", std::to_string(major) + ":" + std::to_string(minor) + "\n");
        if (!disk.empty())
            WriteHost(rel + "/partition", std::to_string(minor & 15) + "\n");
        else
            WriteHost(rel + "/removable", std::string(removable) + "\n");
        fs::create_symlink("../.." + rel.substr(4),
                           m_dir + "/host/sys/dev/block/" + std::to_string(major) + ":" + std::to_string(minor));
    }
    void WriteStat(uint64_t idle0, uint64_t idle1)
    {
        WriteHost("/proc/stat", "cpu  10 0 10 " + std::to_string(idle0 + idle1) + " 0 0 0\ncpu0 5 0 5 " +
                                    std::to_string(idle0) + " 0 0 0\ncpu1 5 0 5 " + std::to_string(idle1) +
                                    " 0 0 0\nintr 1 2 3\n");
    }
    void Config(const std::string& text)
    {
        std::ofstream(m_dir + "/cfg/init.cfg") << text;
        ASSERT_TRUE(corvel::ConfigSetDir((m_dir + "/cfg").c_str()));
        corvel::ConfigLoad();
    }
    void Start(const std::string& cfg = "")
    {
        Config(cfg);
        ASSERT_EQ(KXSubAgentInit(1), 1);
        m_started = true;
    }
    // "instance -> value text" of one column, by GETNEXT
    std::map<std::string, std::string> WalkColumn(const std::string& column)
    {
        std::map<std::string, std::string> out;
        Vb v(column);
        KX_OBJID_T root = v.vb.oid;
        while (KXMibGetNext(&v.vb) && KXObjidIsPrefix(&root, &v.vb.oid) && out.size() < 1000) {
            char val[512];
            KXAsnValueSprint(&v.vb.value, val, sizeof val);
            out[v.oid().substr(column.size() + 1)] = val;
        }
        return out;
    }
    std::string Cfg(const std::string& name) { return m_dir + "/cfg/" + name; }

    std::string m_dir;
    bool m_started = false;
    int64_t (*m_wallClock)() = nullptr;
};

// ---- the index files ----------------------------------------------------------------------

TEST_F(Hostres, DuplicatedIndexIsRenumberedAndTheFileRewrittenAtomically)
{
    Config("");
    std::ofstream(Cfg("hrtest.idx")) << "3 /home\n3 /boot\n1 /\n";
    {
        CUniqueTable t("hrtest", 1);
        EXPECT_EQ(t.FindIndex("/boot"), 3u);
        EXPECT_EQ(t.FindIndex("/home"), 4u);
        EXPECT_EQ(ReadAll(Cfg("hrtest.idx")), "1 /\n3 /boot\n4 /home\n");
        EXPECT_EQ(t.AllocateIndex("/new"), 5u);
        EXPECT_EQ(t.AllocateIndex("/boot"), 3u);
        EXPECT_EQ(ReadAll(Cfg("hrtest.idx")), "1 /\n3 /boot\n4 /home\n5 /new\n");
        EXPECT_FALSE(fs::exists(Cfg("hrtest.idx.tmp")));
    }
    // a restart keeps every index; new names go above all of them
    CUniqueTable again("hrtest", 1);
    EXPECT_EQ(again.FindIndex("/new"), 5u);
    EXPECT_EQ(again.FindIndex("/home"), 4u);
    EXPECT_EQ(again.AllocateIndex("/later"), 6u);
}

TEST_F(Hostres, HostileIndexFileLinesAreSkipped)
{
    Config("");
    std::ofstream(Cfg("hrtest.idx")) << "0 /zero\n-5 /neg\nabc\n7\n7 \n99999999999 /big\n"
                                     << "2 /ctl\x01name\n 4 /lead\n2 /good\n" << std::string(5000, 'x') << "\n"
                                     << "9 /last";
    CUniqueTable t("hrtest", 1);
    std::map<std::string, uint32_t> want = {{"/good", 2}, {"/last", 9}};
    EXPECT_EQ(t.Indexes(), want);
    EXPECT_EQ(t.AllocateIndex("/next"), 10u);
}

TEST_F(Hostres, NoIndexBeyondInteger32)
{
    Config("");
    // the second name's duplicate cannot be renumbered: it is dropped
    std::ofstream(Cfg("hrtest.idx")) << "2147483647 /max\n2147483647 /other\n";
    CUniqueTable t("hrtest", 1);
    EXPECT_EQ(t.Indexes(), (std::map<std::string, uint32_t>{{"/max", 2147483647u}}));
    EXPECT_EQ(ReadAll(Cfg("hrtest.idx")), "2147483647 /max\n");
    EXPECT_EQ(t.AllocateIndex("/other"), 0u);
    EXPECT_EQ(t.AllocateIndex("/more"), 0u);
    EXPECT_EQ(t.FindIndex("/more"), 0u);
    EXPECT_EQ(ReadAll(Cfg("hrtest.idx")), "2147483647 /max\n");
}

TEST_F(Hostres, NameWithControlCharacterGetsNoIndexAndOneLogLine)
{
    Config("");
    CUniqueTable t("hrtest", 1);
    testing::internal::CaptureStderr();
    EXPECT_EQ(t.AllocateIndex("/mnt/a\nb"), 0u);
    EXPECT_EQ(t.AllocateIndex("/mnt/a\nb"), 0u);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(log.find("control character"), log.rfind("control character")) << log;
    EXPECT_NE(log.find("/mnt/a\\x0ab"), std::string::npos) << log;
    EXPECT_FALSE(fs::exists(Cfg("hrtest.idx")));
    EXPECT_EQ(t.AllocateIndex("/mnt/ok"), 1u);
    EXPECT_EQ(ReadAll(Cfg("hrtest.idx")), "1 /mnt/ok\n");
}

// A write that fails is logged once, and again only after one succeeded
// (a directory where the temporary file goes makes it fail, for root too).
TEST_F(Hostres, FailedIndexFileWritesAreLoggedOncePerFailure)
{
    Config("");
    CUniqueTable t("hrtest", 1);
    const std::string line = "Cannot write the index file " + Cfg("hrtest.idx");
    auto count = [&line](const std::string& log) {
        size_t n = 0;
        for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1))
            ++n;
        return n;
    };
    fs::create_directory(Cfg("hrtest.idx.tmp"));
    testing::internal::CaptureStderr();
    EXPECT_EQ(t.AllocateIndex("/a"), 1u);
    EXPECT_EQ(t.AllocateIndex("/b"), 2u);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(count(log), 1u) << log;
    EXPECT_FALSE(fs::exists(Cfg("hrtest.idx")));

    fs::remove(Cfg("hrtest.idx.tmp"));
    testing::internal::CaptureStderr();
    EXPECT_EQ(t.AllocateIndex("/c"), 3u);
    fs::create_directory(Cfg("hrtest.idx.tmp"));
    EXPECT_EQ(t.AllocateIndex("/d"), 4u);
    log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(count(log), 1u) << log;
    EXPECT_EQ(ReadAll(Cfg("hrtest.idx")), "1 /a\n2 /b\n3 /c\n");
}

int64_t g_wall = 1700000000;
int64_t FakeWallClock()
{
    return g_wall;
}

// A name missed by a complete listing is stamped with the second it was
// first missed, keeps its index (across a restart too) and is forgotten
// once missed for the documented time; listed again, it loses the stamp.
TEST_F(Hostres, MissedNamesAreForgottenAfterTheirTime)
{
    Config("");
    WallClock = FakeWallClock;
    const int64_t start = g_wall;
    {
        CUniqueTable t("hrtest", 1);
        EXPECT_EQ(t.AllocateIndex("/keep"), 1u);
        EXPECT_EQ(t.AllocateIndex("/gone"), 2u);
        EXPECT_EQ(t.AllocateIndex("/back"), 3u);
        t.Retain({"/keep"});
        EXPECT_EQ(ReadAll(Cfg("hrtest.idx")), "3 /back\t" + std::to_string(start) + "\n2 /gone\t" +
                                                  std::to_string(start) + "\n1 /keep\n");
        g_wall += 100;
        t.Retain({"/keep"});   // the first stamp stays
        EXPECT_NE(ReadAll(Cfg("hrtest.idx")).find("/gone\t" + std::to_string(start)), std::string::npos);
    }
    CUniqueTable t("hrtest", 1);
    EXPECT_EQ(t.Indexes(), (std::map<std::string, uint32_t>{{"/back", 3}, {"/gone", 2}, {"/keep", 1}}));
    g_wall = start + CUniqueTable::kForgetSeconds - 1;
    t.Retain({"/keep", "/back"});
    EXPECT_EQ(t.FindIndex("/gone"), 2u);
    g_wall = start + CUniqueTable::kForgetSeconds;
    t.Retain({"/keep", "/back"});
    EXPECT_EQ(t.FindIndex("/gone"), 0u);
    EXPECT_EQ(ReadAll(Cfg("hrtest.idx")), "3 /back\n1 /keep\n");
    // no index comes back while the table lives
    EXPECT_EQ(t.AllocateIndex("/gone"), 4u);
    // a clock set back keeps a stamp from the future until it has passed
    g_wall = start;
    t.Retain({"/keep"});
    g_wall = start - CUniqueTable::kForgetSeconds;
    t.Retain({"/keep"});
    EXPECT_EQ(t.FindIndex("/back"), 3u);
}

// ---- the module over the fixture host --------------------------------------------------------

TEST_F(Hostres, WithoutKeysBothMessagesAndNoRemoteOrPrinterRows)
{
    testing::internal::CaptureStderr();
    Start();
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("hostres: Remote (network) file system monitoring is disabled in order to conserve system "
                       "resources. To enable it, set MonitorRemoteFS=on in init.cfg"),
              std::string::npos) << log;
    EXPECT_NE(log.find("hostres: Printer monitoring is disabled in order to conserve system resources. To enable "
                       "it, set HostresMonitorPrinters=on in init.cfg"),
              std::string::npos) << log;
    auto descr = WalkColumn(".1.3.6.1.2.1.25.2.3.1.3");
    std::set<std::string> names;
    for (auto& [i, d] : descr)
        names.insert(d);
    EXPECT_TRUE(names.count("Physical Memory")) << testing::PrintToString(names);
    EXPECT_TRUE(names.count("Swap device /dev/sdz2"));
    EXPECT_TRUE(names.count("/"));
    EXPECT_FALSE(names.count("/srv/nfs"));
    EXPECT_TRUE(WalkColumn(".1.3.6.1.2.1.25.3.5.1.1").empty());
    for (auto& [i, t] : WalkColumn(".1.3.6.1.2.1.25.3.2.1.2"))
        EXPECT_NE(t, ".1.3.6.1.2.1.25.3.1.5") << i;
}

TEST_F(Hostres, StorageRowsFromTheFixture)
{
    // an over-long line stays one line: its tail is not read as "77,8"
    std::ofstream(Cfg("hrdevicetypes.csv")) << "8,5\n200,9\nno comma here\n8,4\n" << std::string(511, 'x')
                                            << "77,8\n";
    testing::internal::CaptureStderr();
    Start();
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(log.find("Unable to open device type override file"), std::string::npos) << log;
    EXPECT_NE(log.find("[HOSTRES] Invalid line reading the file " + Cfg("hrdevicetypes.csv")), std::string::npos)
        << log;
    EXPECT_EQ(hrstorage->DeviceTypes().at(8), 5);     // the file's first line for a major counts
    EXPECT_EQ(hrstorage->DeviceTypes().at(200), 9);
    EXPECT_EQ(hrstorage->DeviceTypes().at(3), -4);    // built-in entries stay for other majors
    EXPECT_EQ(hrstorage->DeviceTypes().count(77), 0u);

    const long page = sysconf(_SC_PAGESIZE);
    std::map<std::string, uint32_t> idx = hrstorage->Indexes();
    const std::string mem = std::to_string(idx.at("Physical Memory"));
    const std::string swap = std::to_string(idx.at("Swap device /dev/sdz2"));
    const std::string root = std::to_string(idx.at("/"));
    const std::string ro = std::to_string(idx.at(m_dir + "/mnt"));
    auto type = WalkColumn(".1.3.6.1.2.1.25.2.3.1.2");
    EXPECT_EQ(type[mem], ".1.3.6.1.2.1.25.2.1.2");
    EXPECT_EQ(type[swap], ".1.3.6.1.2.1.25.2.1.3");
    EXPECT_EQ(type[root], ".1.3.6.1.2.1.25.2.1.4");   // its device cannot be looked at: "/" is a fixed disk
    EXPECT_EQ(type[ro], ".1.3.6.1.2.1.25.2.1.5");     // major 8 made removable by the file
    auto units = WalkColumn(".1.3.6.1.2.1.25.2.3.1.4");
    auto size = WalkColumn(".1.3.6.1.2.1.25.2.3.1.5");
    auto used = WalkColumn(".1.3.6.1.2.1.25.2.3.1.6");
    EXPECT_EQ(units[mem], std::to_string(page));
    EXPECT_EQ(size[mem], std::to_string(sysconf(_SC_PHYS_PAGES)));
    EXPECT_EQ(used[mem], std::to_string(sysconf(_SC_PHYS_PAGES) - 560 / (page / 1024)));
    EXPECT_EQ(size[swap], std::to_string(8192 * 1024 / page));
    EXPECT_EQ(used[swap], std::to_string(4096 * 1024 / page));

    Vb memSize(".1.3.6.1.2.1.25.2.2.0");
    ASSERT_EQ(KXMibGet(&memSize.vb), 1);
    EXPECT_EQ(uint64_t(memSize.i()), uint64_t(sysconf(_SC_PHYS_PAGES)) * page / 1024);
}

TEST_F(Hostres, StorageIsRebuiltOnlyWhenStale)
{
    Start();
    const std::string oid = ".1.3.6.1.2.1.25.2.3.1.6." + std::to_string(hrstorage->FindIndex("Physical Memory"));
    auto used = [&] {
        Vb v(oid);
        EXPECT_EQ(KXMibGet(&v.vb), 1);
        return v.i();
    };
    const int32_t first = used();
    const long kbPerPage = sysconf(_SC_PAGESIZE) / 1024;
    WriteHost("/proc/meminfo", "MemFree: 0 kB\nBuffers: 0 kB\nCached: 0 kB\n");
    g_now += 999;
    EXPECT_EQ(used(), first);
    g_now += 1;
    EXPECT_EQ(used(), first + 560 / kbPerPage);
    // the uptime wrapped: stale as well
    WriteHost("/proc/meminfo", "MemFree: 400 kB\nBuffers: 40 kB\nCached: 120 kB\n");
    g_now = 5;
    EXPECT_EQ(used(), first);
}

TEST_F(Hostres, FileSystemRows)
{
    Start("MonitorRemoteFS=on\n");
    const std::string root = std::to_string(hrfstable->FindIndex("/"));
    const std::string ro = std::to_string(hrfstable->FindIndex(m_dir + "/mnt"));
    ASSERT_NE(root, "0");
    ASSERT_NE(ro, "0");
    auto mount = WalkColumn(".1.3.6.1.2.1.25.3.8.1.2");
    EXPECT_EQ(mount[root], "/");
    EXPECT_EQ(mount[ro], m_dir + "/mnt");
    EXPECT_EQ(WalkColumn(".1.3.6.1.2.1.25.3.8.1.5")[ro], "2");        // read-only
    EXPECT_EQ(WalkColumn(".1.3.6.1.2.1.25.3.8.1.5")[root], "1");
    EXPECT_EQ(WalkColumn(".1.3.6.1.2.1.25.3.8.1.6")[root], "1");      // bootable
    EXPECT_EQ(WalkColumn(".1.3.6.1.2.1.25.3.8.1.6")[ro], "2");
    EXPECT_EQ(WalkColumn(".1.3.6.1.2.1.25.3.8.1.7")[ro], std::to_string(hrstorage->FindIndex(m_dir + "/mnt")));
    EXPECT_EQ(WalkColumn(".1.3.6.1.2.1.25.3.8.1.8")[root], "00 00 01 01 00 00 00 00");
    // the remote mount's directory does not exist: no statistics, no row
    EXPECT_EQ(hrfstable->FindIndex("/srv/nfs"), 0u);
    // but it has a storage row (type other, nothing known) with the key on
    EXPECT_NE(hrstorage->FindIndex("/srv/nfs"), 0u);
}

// Pseudo file systems hold no storage: by their type, or with no device
// and no blocks (the real /proc under a type nothing lists), they get no
// storage row, no file-system row and no saved index; tmpfs stays. A mount
// gone from the table keeps its index, stamped, until forgotten.
TEST_F(Hostres, FileSystemsWithoutStorageGetNoRows)
{
    WallClock = FakeWallClock;
    const std::string shm = m_dir + "/shm", gone = m_dir + "/gone";
    fs::create_directories(shm);
    fs::create_directories(gone);
    const std::string base = ReadAll(m_dir + "/host/etc/mtab") + "tmpfs " + shm + " tmpfs rw 0 0\n";
    std::string pseudo;
    for (const char* t : {"proc", "sysfs", "devpts", "cgroup", "cgroup2", "nsfs", "mqueue", "debugfs", "tracefs",
                          "securityfs", "bpf", "configfs", "fusectl"})
        pseudo += std::string(t) + " " + m_dir + " " + t + " rw 0 0\n";   // a directory with storage
    pseudo += "nsfs /run/netns/hrt nsfs rw 0 0\nnone /proc hrtpseudo rw 0 0\n";
    WriteHost("/etc/mtab", base + pseudo + "/dev/sdb1 " + gone + " ext4 rw 0 0\n");
    Start();
    auto storage = WalkColumn(".1.3.6.1.2.1.25.2.3.1.3");
    auto mounts = WalkColumn(".1.3.6.1.2.1.25.3.8.1.2");
    std::set<std::string> names, points;
    for (auto& [i, d] : storage)
        names.insert(d);
    for (auto& [i, d] : mounts)
        points.insert(d);
    EXPECT_EQ(names, (std::set<std::string>{"Physical Memory", "Swap device /dev/sdz2", "/", m_dir + "/mnt", shm,
                                            gone}));
    EXPECT_EQ(points, (std::set<std::string>{"/", m_dir + "/mnt", shm, gone}));
    for (const char* file : {"hrstorage.idx", "hrfstable.idx"}) {
        const std::string text = ReadAll(Cfg(file));
        EXPECT_EQ(text.find(m_dir + "\n"), std::string::npos) << file << ": " << text;
        EXPECT_EQ(text.find("/proc"), std::string::npos) << file << ": " << text;
        EXPECT_EQ(text.find("netns"), std::string::npos) << file << ": " << text;
    }

    // unmounted: no row, the index stays stamped, then it is forgotten
    WriteHost("/etc/mtab", base);
    const uint32_t storageIndex = hrstorage->FindIndex(gone), fsIndex = hrfstable->FindIndex(gone);
    g_now += 1000;
    EXPECT_EQ(WalkColumn(".1.3.6.1.2.1.25.3.8.1.2").count(std::to_string(fsIndex)), 0u);
    EXPECT_EQ(WalkColumn(".1.3.6.1.2.1.25.2.3.1.3").count(std::to_string(storageIndex)), 0u);
    EXPECT_NE(ReadAll(Cfg("hrfstable.idx")).find(gone + "\t" + std::to_string(g_wall)), std::string::npos);
    EXPECT_EQ(hrstorage->FindIndex(gone), storageIndex);
    g_wall += CUniqueTable::kForgetSeconds;
    g_now += 1000;
    WalkColumn(".1.3.6.1.2.1.25.3.8.1.2");
    WalkColumn(".1.3.6.1.2.1.25.2.3.1.3");
    EXPECT_EQ(hrfstable->FindIndex(gone), 0u);
    EXPECT_EQ(hrstorage->FindIndex(gone), 0u);
    EXPECT_EQ(ReadAll(Cfg("hrfstable.idx")).find(gone), std::string::npos);
    EXPECT_NE(hrfstable->FindIndex(shm), 0u);
}

// A mount the file-system table lists before the storage table has seen it
// links to its storage row once that row exists.
TEST_F(Hostres, NewMountLinksToItsStorageRowWhicheverTableSeesItFirst)
{
    Start();
    const std::string dir = m_dir + "/mnt2";
    fs::create_directories(dir);
    WriteHost("/etc/mtab", ReadAll(m_dir + "/host/etc/mtab") + "tmpfs " + dir + " tmpfs rw 0 0\n");
    g_now += 1000;
    auto link = WalkColumn(".1.3.6.1.2.1.25.3.8.1.7");   // the file systems first
    const std::string fsRow = std::to_string(hrfstable->FindIndex(dir));
    ASSERT_NE(fsRow, "0");
    EXPECT_EQ(link[fsRow], "0");   // the storage table has not seen it yet
    auto descr = WalkColumn(".1.3.6.1.2.1.25.2.3.1.3");
    const std::string storageRow = std::to_string(hrstorage->FindIndex(dir));
    ASSERT_NE(storageRow, "0");
    EXPECT_EQ(descr[storageRow], dir);
    EXPECT_EQ(WalkColumn(".1.3.6.1.2.1.25.3.8.1.7")[fsRow], storageRow);
}

// Every whole disk sysfs lists is a disk of its own (sdb at 8:16, a second
// NVMe namespace), each partition is filed under the disk it lies on, and
// loop devices without a backing file and RAM disks are left out.
TEST_F(Hostres, DisksPartitionsAndCollisions)
{
    WriteHost("/proc/partitions", std::string(kPartitions) +
                                      "   7        0   300 loop0\n   7        1     0 loop1\n   1        0  4096 ram0\n"
                                      " 259        0  5000 nvme0n1\n 259        1  4000 nvme0n1p1\n"
                                      " 259        2  6000 nvme1n1\n");
    BlockDev("loop0", 7, 0);
    fs::create_directories(m_dir + "/host/sys/devices/block/loop0/loop");
    WriteHost("/sys/devices/block/loop0/loop/backing_file", "/var/lib/image\n");
    BlockDev("loop1", 7, 1);
    BlockDev("ram0", 1, 0);
    BlockDev("nvme0n1", 259, 0);
    BlockDev("nvme0n1p1", 259, 1, "nvme0n1");
    BlockDev("nvme1n1", 259, 2);
    testing::internal::CaptureStderr();
    Start();
    std::string log = testing::internal::GetCapturedStderr();
    // (9,256) and (10,0) share 2560: the first disk keeps it, the second
    // gets the first alternate index, and one line says so
    EXPECT_NE(log.find("Device index 2560 is held by another device; \"md256 9:256\" gets 1000000000"),
              std::string::npos) << log;

    auto media = WalkColumn(".1.3.6.1.2.1.25.3.6.1.2");
    EXPECT_EQ(media, (std::map<std::string, std::string>{{"1792", "3"}, {"2048", "3"}, {"2064", "3"}, {"2304", "3"},
                                                         {"2560", "3"}, {"66304", "3"}, {"66306", "3"},
                                                         {"1000000000", "3"}}));
    EXPECT_EQ(WalkColumn(".1.3.6.1.2.1.25.3.6.1.4")["2048"], "1000");
    EXPECT_EQ(WalkColumn(".1.3.6.1.2.1.25.3.6.1.4")["2064"], "2000");
    auto descr = WalkColumn(".1.3.6.1.2.1.25.3.2.1.3");
    EXPECT_EQ(descr["2064"], "sdb");
    EXPECT_EQ(descr["66306"], "nvme1n1");

    auto label = WalkColumn(".1.3.6.1.2.1.25.3.7.1.2");
    EXPECT_EQ(label, (std::map<std::string, std::string>{{"2048.1", "sda1"},
                                                         {"2064.1", "sdb1"},
                                                         {"2304.1", "md0"},
                                                         {"1000000000.1", "md256"},
                                                         {"66304.1", "nvme0n1p1"}}));
    Vb id(".1.3.6.1.2.1.25.3.7.1.3.2048.1");
    ASSERT_EQ(KXMibGet(&id.vb), 1);
    EXPECT_EQ(id.str(), std::string("\x01\x08", 2));
    Vb id2(".1.3.6.1.2.1.25.3.7.1.3.2064.1");
    ASSERT_EQ(KXMibGet(&id2.vb), 1);
    EXPECT_EQ(id2.str(), std::string("\x11\x08", 2));   // the partition's own device number
    auto fsIndex = WalkColumn(".1.3.6.1.2.1.25.3.7.1.5");
    EXPECT_EQ(fsIndex["2048.1"], std::to_string(hrfstable->FindIndex("/")));
    EXPECT_EQ(fsIndex["2064.1"], std::to_string(hrfstable->FindIndex(m_dir + "/mnt")));
    EXPECT_EQ(fsIndex["2304.1"], "0");

    // GET needs both index parts; GETNEXT from a disk alone starts at its first partition
    Vb one(".1.3.6.1.2.1.25.3.7.1.2.2048");
    KXMibGet(&one.vb);
    EXPECT_EQ(one.type(), KX_ASN_NOSUCHINSTANCE);
    Vb next(".1.3.6.1.2.1.25.3.7.1.2.2048");
    ASSERT_EQ(KXMibGetNext(&next.vb), 1);
    EXPECT_EQ(next.oid(), ".1.3.6.1.2.1.25.3.7.1.2.2048.1");
    Vb after(".1.3.6.1.2.1.25.3.7.1.2.2048.1.5");
    ASSERT_EQ(KXMibGetNext(&after.vb), 1);
    EXPECT_EQ(after.oid(), ".1.3.6.1.2.1.25.3.7.1.2.2064.1");
}

// Without sysfs minor 0 stands for the disk and partitions go by major.
TEST_F(Hostres, DisksWithoutSysfs)
{
    fs::remove_all(m_dir + "/host/sys");
    Start();
    EXPECT_EQ(WalkColumn(".1.3.6.1.2.1.25.3.6.1.2"),
              (std::map<std::string, std::string>{{"2048", "3"}, {"2304", "3"}, {"2560", "3"}, {"1000000000", "3"}}));
    auto label = WalkColumn(".1.3.6.1.2.1.25.3.7.1.2");
    EXPECT_EQ(label["2048.17"], "sdb1");
}

// A file system's type by its device: the built-in table and
// hrdevicetypes.csv for the majors they know, sysfs for the others (virtio,
// device-mapper over its disks, a CD-ROM drive, a major above 255); what
// nothing tells about is "other".
TEST_F(Hostres, StorageTypesFromSysfs)
{
    BlockDev("vda", 254, 0);
    BlockDev("vda2", 254, 2, "vda");
    BlockDev("vdb", 254, 16, "", "1");
    BlockDev("vdb1", 254, 17, "vdb");
    BlockDev("dm-0", 253, 0);
    BlockDev("dm-1", 253, 1);
    fs::create_directories(m_dir + "/host/sys/devices/block/dm-0/slaves");
    fs::create_directories(m_dir + "/host/sys/devices/block/dm-1/slaves");
    fs::create_symlink("../../vda/vda2", m_dir + "/host/sys/devices/block/dm-0/slaves/vda2");
    fs::create_symlink("../../vdb/vdb1", m_dir + "/host/sys/devices/block/dm-1/slaves/vdb1");
    BlockDev("sr1", 250, 0, "", "1");
    fs::create_directories(m_dir + "/host/sys/devices/block/sr1/device");
    WriteHost("/sys/devices/block/sr1/device/type", "5\n");
    BlockDev("wide0", 257, 0);
    BlockDev("mmcblk0", 179, 0, "", "1");
    BlockDev("mmcblk0p1", 179, 1, "mmcblk0");
    struct Case {
        const char* node;
        unsigned major, minor;
        const char* type;
    } cases[] = {
        {"vda", 254, 0, "4"},  {"vdb1", 254, 17, "5"},    {"dm-0", 253, 0, "4"},     {"dm-1", 253, 1, "5"},
        {"sr1", 250, 0, "7"},  {"wide0", 257, 0, "4"},    {"mmcblk0p1", 179, 1, "9"}, {"odd", 249, 0, "1"},
    };
    std::string mtab;
    for (const Case& c : cases) {
        const std::string dir = m_dir + "/mnt/" + c.node;
        fs::create_directories(dir);
        ASSERT_EQ(mknod((m_dir + "/host/dev/" + c.node).c_str(), S_IFBLK | 0600, makedev(c.major, c.minor)), 0);
        mtab += "/dev/" + std::string(c.node) + " " + dir + " ext4 rw 0 0\n";
    }
    WriteHost("/etc/mtab", mtab);
    std::ofstream(Cfg("hrdevicetypes.csv")) << "179,9\n";   // the file wins over sysfs
    Start();
    auto type = WalkColumn(".1.3.6.1.2.1.25.2.3.1.2");
    for (const Case& c : cases) {
        const uint32_t index = hrstorage->FindIndex(m_dir + "/mnt/" + c.node);
        ASSERT_NE(index, 0u) << c.node;
        EXPECT_EQ(type[std::to_string(index)], std::string(".1.3.6.1.2.1.25.2.1.") + c.type) << c.node;
    }
}

// An interface deleted and made again under its name moves its device row
// to its new index; a renamed one takes its index over; one gone for ten
// minutes loses its row, while one that is only down keeps it.
TEST_F(Hostres, InterfacesThatComeAndGo)
{
    ForEachInterface = FakeInterfaces;
    g_ifs = {If(1, "lo"), If(5, "hrtv0")};
    Start();
    auto descr = WalkColumn(".1.3.6.1.2.1.25.3.2.1.3");
    EXPECT_EQ(descr["100"], "lo");
    EXPECT_EQ(descr["104"], "hrtv0");

    // made again: the network table, asked first, hands its rows over at once
    g_ifs = {If(1, "lo"), If(9, "hrtv0")};
    g_now += 500;
    EXPECT_EQ(WalkColumn(".1.3.6.1.2.1.25.3.4.1.1"), (std::map<std::string, std::string>{{"100", "1"}, {"108", "9"}}));
    descr = WalkColumn(".1.3.6.1.2.1.25.3.2.1.3");
    EXPECT_EQ(descr.count("104"), 0u);
    EXPECT_EQ(descr["108"], "hrtv0");

    // renamed: the index stays, the row of the old name gives it up
    g_ifs = {If(1, "lo"), If(9, "hrtw0")};
    g_now += 501;
    descr = WalkColumn(".1.3.6.1.2.1.25.3.2.1.3");
    EXPECT_EQ(descr["108"], "hrtw0");
    for (auto& [i, d] : descr)
        EXPECT_NE(d, "hrtv0") << i;

    // gone: down for a while, then no row; a listed interface stays
    g_ifs = {If(1, "lo"), If(7, "hrtd0")};
    g_now += 501;
    descr = WalkColumn(".1.3.6.1.2.1.25.3.2.1.3");
    EXPECT_EQ(descr["108"], "hrtw0");
    EXPECT_EQ(WalkColumn(".1.3.6.1.2.1.25.3.2.1.5")["108"], "5");
    g_now += 60000 - 501;
    descr = WalkColumn(".1.3.6.1.2.1.25.3.2.1.3");
    EXPECT_EQ(descr.count("108"), 0u);
    EXPECT_EQ(descr["106"], "hrtd0");
    EXPECT_EQ(descr["100"], "lo");
}

// A disk attached after start gets its disk and device rows at the refresh
// that lists its partitions; detached, its disk and partition rows leave at
// once and its device row, down, leaves as a gone interface's does.
TEST_F(Hostres, DisksThatComeAndGo)
{
    Start();
    const std::string withSdc = std::string(kPartitions) + "   8       32  3000 sdc\n   8       33  2500 sdc1\n";
    BlockDev("sdc", 8, 32);
    BlockDev("sdc1", 8, 33, "sdc");
    WriteHost("/proc/partitions", withSdc);
    g_now += 500;
    // the partitions first: their disk is there in the same refresh
    EXPECT_EQ(WalkColumn(".1.3.6.1.2.1.25.3.7.1.2")["2080.1"], "sdc1");
    EXPECT_EQ(WalkColumn(".1.3.6.1.2.1.25.3.6.1.4")["2080"], "3000");
    EXPECT_EQ(WalkColumn(".1.3.6.1.2.1.25.3.2.1.3")["2080"], "sdc");
    EXPECT_EQ(WalkColumn(".1.3.6.1.2.1.25.3.2.1.5")["2080"], "2");

    // grown, then detached: sdb's capacity follows, sdc's rows leave
    fs::remove(m_dir + "/host/sys/dev/block/8:32");
    fs::remove(m_dir + "/host/sys/dev/block/8:33");
    std::string text = kPartitions;
    text.replace(text.find("  2000 sdb"), 10, "  2200 sdb");
    WriteHost("/proc/partitions", text);
    g_now += 500;
    auto capacity = WalkColumn(".1.3.6.1.2.1.25.3.6.1.4");
    EXPECT_EQ(capacity.count("2080"), 0u);
    EXPECT_EQ(capacity["2064"], "2200");
    EXPECT_EQ(WalkColumn(".1.3.6.1.2.1.25.3.7.1.2").count("2080.1"), 0u);
    EXPECT_EQ(WalkColumn(".1.3.6.1.2.1.25.3.2.1.5")["2080"], "5");
    EXPECT_EQ(WalkColumn(".1.3.6.1.2.1.25.3.2.1.5")["2048"], "2");
    g_now += 60000;
    EXPECT_EQ(WalkColumn(".1.3.6.1.2.1.25.3.2.1.3").count("2080"), 0u);
    EXPECT_EQ(WalkColumn(".1.3.6.1.2.1.25.3.2.1.3")["2048"], "sda");
}

// An interface whose index + 99 is a disk's device number: the disk keeps
// it at start and the interface gets an alternate; a disk attached later
// onto an interface's number gets one instead. Both stay across a restart.
TEST_F(Hostres, DeviceIndexCollisions)
{
    ForEachInterface = FakeInterfaces;
    g_ifs = {If(1, "lo"), If(1949, "hrtc0"), If(1965, "hrtc1")};   // 2048 is sda's, 2064 free until sdc
    WriteHost("/proc/partitions", "major minor  #blocks  name\n\n   8        0  1000 sda\n   8        1   600 sda1\n");
    Start();
    auto descr = WalkColumn(".1.3.6.1.2.1.25.3.2.1.3");
    EXPECT_EQ(descr["2048"], "sda");
    EXPECT_EQ(descr["1000000000"], "hrtc0");
    EXPECT_EQ(descr["2064"], "hrtc1");
    EXPECT_EQ(WalkColumn(".1.3.6.1.2.1.25.3.4.1.1"),
              (std::map<std::string, std::string>{{"100", "1"}, {"1000000000", "1949"}, {"2064", "1965"}}));

    // sdb (8:16) attached: its number is hrtc1's
    WriteHost("/proc/partitions", kPartitions);
    g_now += 500;
    EXPECT_EQ(WalkColumn(".1.3.6.1.2.1.25.3.7.1.2")["1000000001.1"], "sdb1");
    EXPECT_EQ(WalkColumn(".1.3.6.1.2.1.25.3.6.1.4")["1000000001"], "2000");
    descr = WalkColumn(".1.3.6.1.2.1.25.3.2.1.3");
    EXPECT_EQ(descr["1000000001"], "sdb");
    EXPECT_EQ(descr["2064"], "hrtc1");
    // (md256 meets xda, as in the fixture)
    EXPECT_EQ(ReadAll(Cfg("hrdevmap.idx")),
              "1000000000 4 2048 interface 1949\n1000000001 6 2064 sdb 8:16\n1000000002 6 2560 md256 9:256\n");

    // restarted with the same devices: every index as before
    KXSubAgentClose();
    ASSERT_EQ(KXSubAgentInit(1), 1);
    descr = WalkColumn(".1.3.6.1.2.1.25.3.2.1.3");
    EXPECT_EQ(descr["2048"], "sda");
    EXPECT_EQ(descr["1000000000"], "hrtc0");
    EXPECT_EQ(descr["2064"], "hrtc1");
    EXPECT_EQ(descr["1000000001"], "sdb");
    EXPECT_EQ(WalkColumn(".1.3.6.1.2.1.25.3.7.1.2")["1000000001.1"], "sdb1");
    // every index names one device: no descriptions went missing
    std::set<std::string> names;
    for (auto& [i, d] : descr)
        names.insert(d);
    EXPECT_EQ(names.size(), descr.size());
}

// Reading the groups can take more than a tick: the interfaces listed by a
// refresh keep their device rows however long the refresh took.
TEST_F(Hostres, InterfacesListedWhileTheClockTicksKeepTheirRows)
{
    ForEachInterface = [](KX_NETIF_EACH_FN cb, void* user) {
        ++g_now;
        return FakeInterfaces(cb, user);
    };
    g_ifs = {If(1, "lo"), If(5, "hrtv0")};
    Start();
    for (int round = 0; round < 3; ++round) {
        auto type = WalkColumn(".1.3.6.1.2.1.25.3.2.1.2");
        EXPECT_EQ(type["100"], ".1.3.6.1.2.1.25.3.1.4") << round;
        EXPECT_EQ(type["104"], ".1.3.6.1.2.1.25.3.1.4") << round;
        g_now += 501;
    }
}

TEST_F(Hostres, ProcessorRowsAndLoadSamples)
{
    Start();
    auto descr = WalkColumn(".1.3.6.1.2.1.25.3.2.1.3");
    EXPECT_EQ(descr["1"], "CPU 0: GenuineIntel Xeon, 2400 MHz");
    EXPECT_EQ(descr["2"], "CPU 1: GenuineIntel Xeon, 2400 MHz");
    EXPECT_EQ(WalkColumn(".1.3.6.1.2.1.25.3.3.1.2"),
              (std::map<std::string, std::string>{{"1", "0"}, {"2", "0"}}));

    // cpu0 never idle, cpu1 idle far beyond the elapsed time
    struct tms t;
    const clock_t start = times(&t);
    ASSERT_TRUE(kxtest::Eventually([&] { return times(&t) != start; }, 2000));
    WriteStat(1000, 1000000);
    hrprocessor->Sample();
    EXPECT_EQ(WalkColumn(".1.3.6.1.2.1.25.3.3.1.2"),
              (std::map<std::string, std::string>{{"1", "100"}, {"2", "0"}}));
    // the second sample: cpu0 idle all the time; the mean of the two
    const clock_t second = times(&t);
    ASSERT_TRUE(kxtest::Eventually([&] { return times(&t) != second; }, 2000));
    WriteStat(1000 + 1000000, 1000000);
    hrprocessor->Sample();
    EXPECT_EQ(WalkColumn(".1.3.6.1.2.1.25.3.3.1.2")["1"], "50");
}

TEST_F(Hostres, DeviceTableUnitesTheGroups)
{
    Start("HostresMonitorPrinters=on\n");
    auto type = WalkColumn(".1.3.6.1.2.1.25.3.2.1.2");
    auto descr = WalkColumn(".1.3.6.1.2.1.25.3.2.1.3");
    EXPECT_EQ(type["1"], ".1.3.6.1.2.1.25.3.1.3");
    EXPECT_EQ(type["2048"], ".1.3.6.1.2.1.25.3.1.6");
    EXPECT_EQ(descr["2048"], "sda");
    EXPECT_EQ(descr["200"], "Office laser");
    EXPECT_EQ(descr["201"], "Colour");
    EXPECT_EQ(type["200"], ".1.3.6.1.2.1.25.3.1.5");
    EXPECT_EQ(ReadAll(Cfg("hrdevice.idx")), "201 Colour\n200 Office laser\n");
    EXPECT_EQ(WalkColumn(".1.3.6.1.2.1.25.3.5.1.1"),
              (std::map<std::string, std::string>{{"200", "2"}, {"201", "2"}}));
    // network interfaces: index + 99, hrNetworkIfIndex the index
    const unsigned lo = if_nametoindex("lo");
    ASSERT_NE(lo, 0u);
    EXPECT_EQ(descr[std::to_string(lo + 99)], "lo");
    EXPECT_EQ(WalkColumn(".1.3.6.1.2.1.25.3.4.1.1")[std::to_string(lo + 99)], std::to_string(lo));

    // a printer gone from printcap takes its device row along
    WriteHost("/etc/printcap", "color|Colour:\n");
    g_now += 501;
    EXPECT_EQ(WalkColumn(".1.3.6.1.2.1.25.3.5.1.1"), (std::map<std::string, std::string>{{"201", "2"}}));
    descr = WalkColumn(".1.3.6.1.2.1.25.3.2.1.3");
    EXPECT_EQ(descr.count("200"), 0u);
    EXPECT_EQ(descr["201"], "Colour");
}

TEST_F(Hostres, InstancesOutsideTheTableAndTheNextColumn)
{
    Start();
    Vb extra(".1.3.6.1.2.1.25.3.2.1.3.1.5");
    KXMibGet(&extra.vb);
    EXPECT_EQ(extra.type(), KX_ASN_NOSUCHINSTANCE);
    Vb bare(".1.3.6.1.2.1.25.3.2.1.3");
    KXMibGet(&bare.vb);
    EXPECT_EQ(bare.type(), KX_ASN_NOSUCHINSTANCE);
    Vb first(".1.3.6.1.2.1.25.3.3.1.2");
    ASSERT_EQ(KXMibGetNext(&first.vb), 1);
    EXPECT_EQ(first.oid(), ".1.3.6.1.2.1.25.3.3.1.2.1");
    // past the last processor: the next table's first column
    Vb past(".1.3.6.1.2.1.25.3.3.1.1.4294967295");
    ASSERT_EQ(KXMibGetNext(&past.vb), 1);
    EXPECT_EQ(past.oid(), ".1.3.6.1.2.1.25.3.3.1.2.1");
    Vb end(".1.3.6.1.2.1.25.3.6.1.1.2147483647");
    ASSERT_EQ(KXMibGetNext(&end.vb), 1);
    EXPECT_EQ(end.oid(), ".1.3.6.1.2.1.25.3.6.1.2.2048");
}

TEST_F(Hostres, RegistrationFailureLeavesNothingRegistered)
{
    Config("");
    static KX_MIBVAR_T clash[] = {ColumnVar(".1.3.6.1.2.1.25.3.8.1.1", KX_ASN_INTEGER, 1, nullptr, nullptr)};
    const int handle = KXMibModuleRegister_cpp(nullptr, clash, 1, nullptr, "clash", "clash");
    ASSERT_GT(handle, 0);
    EXPECT_EQ(KXSubAgentInit(1), 0);
    const uint32_t storage[] = {1, 3, 6, 1, 2, 1, 25, 2, 3, 1, 1};
    const uint32_t processor[] = {1, 3, 6, 1, 2, 1, 25, 3, 3, 1, 2};
    EXPECT_EQ(KXMibGetReg(storage, 11), nullptr);
    EXPECT_EQ(KXMibGetReg(processor, 11), nullptr);
    EXPECT_EQ(hrstorage, nullptr);
    EXPECT_EQ(hrdevicetable, nullptr);
    KXMibModuleDeregister(handle);
    // and it starts once the object is free again
    Start();
    EXPECT_NE(KXMibGetReg(storage, 11), nullptr);
}

}  // namespace
