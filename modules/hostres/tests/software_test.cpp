// hostres's software and system groups in process, registered with the real
// core, over a fixture /proc, a fixture rpm program, a fixture dpkg database
// and a clock setter that records instead of moving the machine's clock.
#include "agent/config_store.h"
#include "agent/log_sink.h"
#include "groups.h"
#include "kx_wait.h"

#include <kx/kx.h>
#include <kx/module.h>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

using namespace tehostres;
namespace fs = std::filesystem;
using namespace std::string_literals;

namespace {

// Runs the module's tables and scalars through the KX get, get-next and set calls and checks the
// answers. A test shapes the fixture tree, calls Start, and then lets time pass by raising g_now,
// which counts hundredths of a second. Requests go through Vb, a varbind set up from an OID string
// and freed with its scope, and WalkColumn gathers a whole column with it. The hooks for kills,
// clock settings and held readings share globals with the tests, so SetUp clears them and TearDown
// takes those hooks out again.
struct Vb {
    KX_VARBIND_T vb;
    explicit Vb(const std::string& oid)
    {
        KXVarBindInit(&vb);
        EXPECT_TRUE(KXObjidSetStr(&vb.oid, oid.c_str())) << oid;
    }
    ~Vb() { KXVarBindFree(&vb); }
    int type() const { return vb.value.type; }
    // i(), u() and str() each read one member of the value's union without looking at the type, so
    // the request must first have been answered with that type.
    int32_t i() const { return vb.value.v.i; }
    uint32_t u() const { return vb.value.v.u; }
    std::string str() const
    {
        // Built from pointer and length, since octet strings such as dates hold zero bytes in the
        // middle.
        return std::string(reinterpret_cast<const char*>(vb.value.v.os.data), vb.value.v.os.len);
    }
    std::string oid() const
    {
        // A sub-identifier has at most ten digits (4294967295) and a dot, hence 11 characters for
        // each, with two spare.
        char buf[KX_MAX_OID_LEN * 11 + 2];
        KXObjidSprint(buf, sizeof buf, &vb.oid);
        return buf;
    }
};

// read by the process tables' worker threads too
std::atomic<uint32_t> g_now{1000};
uint32_t FakeUptime()
{
    return g_now;
}

// Each pid and grace the module passed to its kill hook, in call order; the signal itself is never
// sent.
std::vector<std::pair<int, int>> g_kills;
// What RecordKill returns; a test sets it to -1 to make the kill fail.
int g_killAnswer = 0;
int RecordKill(int pid, int grace)
{
    g_kills.emplace_back(pid, grace);
    return g_killAnswer;
}

int g_clockCalls = 0;
struct timeval g_clockSet {};
// Takes the place of the real clock setter and answers 0 for success, so a set of the date
// completes and leaves its time in g_clockSet.
int RecordClock(const struct timeval* tv, const struct timezone*)
{
    ++g_clockCalls;
    g_clockSet = *tv;
    return 0;
}

// A reading of hrSWRunTable held until the test releases it or the group
// stops its worker; given up (and noted) after a minute.
std::atomic<bool> g_held{false}, g_release{false}, g_sawStop{false}, g_gaveUp{false};
// Runs on the table's worker thread, so it talks to the test through atomics alone. g_held tells
// the test that the reading has begun; g_sawStop keeps whether the stop flag was up when the wait
// ended, which separates an unload from a release.
void HoldReading(const std::atomic<bool>& stop)
{
    g_held = true;
    if (!kxtest::Eventually([&] { return g_release.load() || stop.load(); }, 60000))
        g_gaveUp = true;
    g_sawStop = stop.load();
}

// Builds a line in the field order of /proc/<pid>/stat. The tests rely on 300 user and 100 system
// ticks, fields 14 and 15. The resident size here, 100 pages, differs on purpose from the 512 in
// statm, so a test can tell which file was used.
std::string StatLine(int pid, const std::string& name, char state, unsigned long flags)
{
    return std::to_string(pid) + " (" + name + ") " + state + " 1 1 1 0 -1 " + std::to_string(flags) +
           " 10 0 0 0 300 100 0 0 20 0 1 0 50 1000 100 0\n";
}

// Entry prefixes: a column number and then the row index follow, as in kRun + ".7.1234" for the
// status of process 1234.
const std::string kRun = ".1.3.6.1.2.1.25.4.2.1";
const std::string kPerf = ".1.3.6.1.2.1.25.5.1.1";
const std::string kInst = ".1.3.6.1.2.1.25.6.3.1";

// Owns one temporary tree for each test: the agent's configuration, the host root and the fake
// rpm. Everything the module reads at its start must be written before Start is called.
class Software : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/hostres-sw-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
        fs::create_directories(m_dir + "/cfg");
        fs::create_directories(m_dir + "/host/etc");
        fs::create_directories(m_dir + "/host/devices/pci0/block/sda/sda1");
        fs::create_directories(m_dir + "/host/sys/class/block");
        // Two rows are mounted on /, and the real device is the second, after the rootfs entry.
        WriteHost("/etc/mtab", "rootfs / rootfs rw 0 0\n/dev/sda1 / ext4 rw 0 0\n");
        WriteHost("/devices/pci0/block/sda/dev", "8:0\n");
        WriteHost("/devices/pci0/block/sda/sda1/dev", "8:1\n");
        WriteHost("/devices/pci0/block/sda/sda1/partition", "1\n");
        // As in sysfs, the class entries are links into the device tree, and sda1's directory lies
        // inside sda's, so the whole disk can be reached from its partition.
        fs::create_directory_symlink(m_dir + "/host/devices/pci0/block/sda", m_dir + "/host/sys/class/block/sda");
        fs::create_directory_symlink(m_dir + "/host/devices/pci0/block/sda/sda1",
                                     m_dir + "/host/sys/class/block/sda1");
        fs::create_directories(m_dir + "/host/proc");
        // The blanks before the line end are there for SystemScalars, which expects them cut off.
        WriteHost("/proc/cmdline", "BOOT_IMAGE=/vmlinuz root=/dev/sda1 ro quiet  \n");
        WriteHost("/proc/uptime", "500.25 100.00\n");
        // The s suffix keeps the zero bytes between arguments; as a plain literal the text would
        // end at the first one, after "/sbin/init".
        Proc(1, StatLine(1, "init", 'S', 0), "/sbin/init\0splash\0"s);
        Proc(2, StatLine(2, "kthreadd", 'S', 0x208040), "");
        Proc(77, StatLine(77, "zombie", 'Z', 0), "");
        Proc(1234, StatLine(1234, "prog", 'R', 0), "/usr/bin/prog\0-x\0--long\0"s);
        // The test's own pid needs a row so that EndingAProcess can ask the agent to end itself.
        // This makes five processes, the count the tests wait for.
        Proc(getpid(), StatLine(getpid(), "agent", 'S', 0), "agent\0"s);
        SetHostRoot(m_dir + "/host");
        VeskSetProcRoot((m_dir + "/host/proc").c_str());
        Uptime = FakeUptime;
        g_now = 1000;
        g_kills.clear();
        g_killAnswer = 0;
        CHrSWRun::Kill = RecordKill;
        g_held = g_release = g_sawStop = g_gaveUp = false;
        tessarc::SetClockSetter(RecordClock);
        g_clockCalls = 0;
        // By default rpm is recent enough but lists nothing, so no test depends on packages of the
        // machine it runs on.
        Rpm("4.18.0", "");
        corvel::LogSetLevel(5);
    }
    void TearDown() override
    {
        // The close comes first because worker threads may still be using the fixture files and
        // the hooks reset below.
        if (m_started)
            KXSubAgentClose();
        SetHostRoot("");
        VeskSetProcRoot(nullptr);
        CHrSWRun::Kill = VeskBackgroundKill;
        CHrSWRun::BeforeRead = nullptr;
        tessarc::SetClockSetter(nullptr);
        CHrSWInst::RpmProgram = "/bin/rpm";
        fs::remove_all(m_dir);
    }
    // Replaces the whole file. The parent directory must exist already: the stream does not create
    // it, and a failed write is not reported.
    void WriteHost(const std::string& rel, const std::string& text)
    {
        std::ofstream(m_dir + "/host" + rel, std::ios::trunc | std::ios::binary) << text;
    }
    // Adds or overwrites one process. A running agent shows the change once its rows have aged and
    // been read again.
    void Proc(int pid, const std::string& stat, const std::string& cmdline)
    {
        std::string d = "/proc/" + std::to_string(pid);
        fs::create_directories(m_dir + "/host" + d);
        WriteHost(d + "/stat", stat);
        WriteHost(d + "/statm", "2048 512 0 0 0 0 0\n");
        WriteHost(d + "/cmdline", cmdline);
    }
    // A stand-in rpm: its version answer, and the listing it prints from a
    // file the test rewrites.
    void Rpm(const std::string& version, const std::string& listing)
    {
        std::string script = m_dir + "/rpm";
        // The temporary stream is closed at the end of the statement, so the script is complete
        // and no longer open for writing when it is run.
        std::ofstream(script) << "#!/bin/sh\nif [ \"$1\" = --version ]; then echo 'RPM version " << version
                              << "'; exit 0; fi\ncat " << m_dir << "/listing\n";
        chmod(script.c_str(), 0755);
        std::ofstream(m_dir + "/listing") << listing;
        CHrSWInst::RpmProgram = script;
    }
    // Can be called again after KXSubAgentClose, which the tests that loop over rpm versions do. A
    // failed assertion here leaves this helper, not the test that called it.
    void Start()
    {
        std::ofstream(m_dir + "/cfg/init.cfg") << "";
        ASSERT_TRUE(corvel::ConfigSetDir((m_dir + "/cfg").c_str()));
        corvel::ConfigLoad();
        ASSERT_EQ(KXSubAgentInit(1), 1);
        // Set after the start has succeeded, so TearDown closes just what was opened.
        m_started = true;
    }
    // The first readings of the process tables are in (the start waits a
    // bounded time for them).
    void WaitForProcessRows()
    {
        // Both tables are checked because having the rows of one does not show that the other has
        // its rows too.
        ASSERT_TRUE(kxtest::Eventually(
            [&] { return WalkColumn(kRun + ".1").size() == 5 && WalkColumn(kPerf + ".1").size() == 5; }, 30000));
    }
    // Returns index to printed value, so for column kRun + ".2" the row kRun + ".2.1234" gets the
    // key "1234", and an integer 4 reads "4". Keys sort as text, and looking up a missing index
    // with [] gives an empty string.
    std::map<std::string, std::string> WalkColumn(const std::string& column)
    {
        std::map<std::string, std::string> out;
        Vb v(column);
        // Copied before the loop, since get-next overwrites the OID in v, which is the answer and
        // the next question at once.
        KX_OBJID_T root = v.vb.oid;
        // The walk ends when the answer leaves the column; the limit of 1000 rows keeps an
        // unexpectedly long table from filling the map without end.
        while (KXMibGetNext(&v.vb) && KXObjidIsPrefix(&root, &v.vb.oid) && out.size() < 1000) {
            char val[512];
            KXAsnValueSprint(&v.vb.value, val, sizeof val);
            out[v.oid().substr(column.size() + 1)] = val;
        }
        return out;
    }
    // Returns the status of the set as the tests compare it; the details in err are dropped.
    int Set(const std::string& oid, int type, int32_t value)
    {
        Vb v(oid);
        KXVarBindSetInt(&v.vb, type, value);
        KX_SNMPERROR_T err{};
        return KXMibSet(&v.vb, &err);
    }
    int SetOctets(const std::string& oid, const std::vector<unsigned char>& bytes)
    {
        Vb v(oid);
        KXVarBindSetOctets(&v.vb, KX_ASN_OCTETSTRING, bytes.data(), int(bytes.size()));
        KX_SNMPERROR_T err{};
        return KXMibSet(&v.vb, &err);
    }

    std::string m_dir;
    bool m_started = false;
};

TEST_F(Software, RunningSoftwareRowsFromTheProcessTable)
{
    Start();
    WaitForProcessRows();
    // The five fixture processes have distinct pids as row indexes, and the name comes from the
    // stat line, not from the command line.
    auto names = WalkColumn(kRun + ".2");
    EXPECT_EQ(names.size(), 5u);
    EXPECT_EQ(names["1234"], "prog");
    EXPECT_EQ(WalkColumn(kRun + ".4")["1234"], "/usr/bin/prog");
    EXPECT_EQ(WalkColumn(kRun + ".5")["1234"], "-x --long");
    auto types = WalkColumn(kRun + ".6");
    // Pid 77 has an empty command line as well, so the flags in the stat line are what sets pid 2
    // apart.
    EXPECT_EQ(types["2"], "2");      // kernel thread: operatingSystem
    EXPECT_EQ(types["1234"], "4");
    auto status = WalkColumn(kRun + ".7");
    EXPECT_EQ(status["1234"], "1");  // running
    EXPECT_EQ(status["1"], "2");     // sleeping: runnable
    EXPECT_EQ(status["77"], "3");    // zombie: notRunnable
    Vb os(".1.3.6.1.2.1.25.4.1.0");
    ASSERT_EQ(KXMibGet(&os.vb), 1);
    EXPECT_EQ(os.i(), 1);

    long hz = sysconf(_SC_CLK_TCK);
    auto cpu = WalkColumn(kPerf + ".1");
    // 300 + 100 ticks turned into hundredths of a second: at 100 ticks a second that is 400.
    EXPECT_EQ(cpu["1234"], std::to_string(400 * 100 / hz));
    // the resident size, in kB
    EXPECT_EQ(WalkColumn(kPerf + ".2")["1234"], std::to_string(512 * sysconf(_SC_PAGESIZE) / 1024));

    // a process started after the reading shows only once 10 s have passed
    Proc(4321, StatLine(4321, "late", 'S', 0), "late\0"s);
    // Asked at an unchanged g_now, so the rows of the first reading still answer.
    EXPECT_EQ(WalkColumn(kRun + ".2").count("4321"), 0u);
    // 1000 hundredths are the 10 s after which rows count as old. The walk that notices this still
    // gets the old rows, so the new one is polled for, in each table separately.
    g_now += 1000;
    EXPECT_TRUE(kxtest::Eventually([&] { return WalkColumn(kRun + ".2").count("4321") == 1; }, 30000));
    EXPECT_TRUE(kxtest::Eventually([&] { return WalkColumn(kPerf + ".1").count("4321") == 1; }, 30000));

    // an index past every row, and one too large for Integer32
    Vb past(kRun + ".2.4294967295");
    ASSERT_EQ(KXMibGetNext(&past.vb), 1);
    // Nothing follows in column 2, so get-next goes on to the first row of column 3, which is pid
    // 1.
    EXPECT_EQ(past.oid(), kRun + ".3.1");
    Vb deep(kRun + ".2.1234.5");
    KXMibGet(&deep.vb);
    // Row 1234 exists, but an index with one more number behind it names no instance.
    EXPECT_EQ(deep.type(), KX_ASN_NOSUCHINSTANCE);
}

// The process table is read on a worker thread: requests answer from the
// rows they have while a reading is under way, however long it takes, and
// the finished reading replaces them.
TEST_F(Software, RequestsDoNotWaitForAReading)
{
    Start();
    WaitForProcessRows();
    Proc(4321, StatLine(4321, "late", 'S', 0), "late\0"s);
    // Set before the time moves, so the reading that the next walk asks for is the one held.
    CHrSWRun::BeforeRead = HoldReading;
    g_now += 1000;
    // stale: this walk asks for a reading and answers from the rows it has
    EXPECT_EQ(WalkColumn(kRun + ".2").count("4321"), 0u);
    // From here the worker is known to sit in the hook; without this wait the requests below could
    // run before the reading had begun.
    ASSERT_TRUE(kxtest::Eventually(g_held, 30000));
    auto names = WalkColumn(kRun + ".2");
    Vb status(kRun + ".7.1234");
    EXPECT_EQ(KXMibGet(&status.vb), 1);
    EXPECT_EQ(status.i(), 1);
    // A set must get through as well; RecordKill takes it, so the row for 1234 stays.
    EXPECT_EQ(Set(kRun + ".7.1234", KX_ASN_INTEGER, 4), KX_ERR_NOERROR);
    // all answered while the reading was still held
    EXPECT_FALSE(g_gaveUp);
    EXPECT_FALSE(g_release);
    EXPECT_EQ(names.size(), 5u);
    EXPECT_EQ(names.count("4321"), 0u);

    // Stays true for the rest of the test, so later readings pass through the hook without a wait.
    g_release = true;
    EXPECT_TRUE(kxtest::Eventually([&] { return WalkColumn(kRun + ".2").count("4321") == 1; }, 30000));
    EXPECT_EQ(WalkColumn(kRun + ".2")["4321"], "late");
    EXPECT_EQ(WalkColumn(kRun + ".2").size(), 6u);
    Vb os(".1.3.6.1.2.1.25.4.1.0");
    ASSERT_EQ(KXMibGet(&os.vb), 1);
    EXPECT_EQ(os.i(), 1);
    EXPECT_FALSE(g_gaveUp);
}

// Unloading the module ends a reading under way instead of waiting for it
// (or leaving its thread behind).
TEST_F(Software, UnloadStopsAReadingUnderWay)
{
    Start();
    WaitForProcessRows();
    CHrSWRun::BeforeRead = HoldReading;
    g_now += 1000;
    // The walk's result does not matter: it is there to make the stale table start a reading.
    WalkColumn(kRun + ".2");
    ASSERT_TRUE(kxtest::Eventually(g_held, 30000));
    KXSubAgentClose();
    // Keeps TearDown from closing the agent a second time.
    m_started = false;
    // the reading saw the stop, nobody released it, and the thread was
    // joined before the close returned
    EXPECT_TRUE(g_sawStop);
    EXPECT_FALSE(g_release);
    EXPECT_FALSE(g_gaveUp);
    Vb gone(kRun + ".2.1");
    KXMibGet(&gone.vb);
    // No such object, rather than no such instance, shows that the column itself is gone and not
    // just its row.
    EXPECT_EQ(gone.type(), KX_ASN_NOSUCHOBJECT);
}

TEST_F(Software, EndingAProcess)
{
    Start();
    WaitForProcessRows();
    // 4 is the one value accepted for the status column. It is refused for pid 1 and for the agent
    // itself, and an index without a row cannot be created. The order matters: the last case has
    // to be the second successful kill checked below.
    struct Case {
        std::string instance;
        int32_t value;
        int status;
    } cases[] = {
        {"1234", 2, KX_ERR_WRONGVALUE},
        {"1", 4, KX_ERR_INCONSISTENTVALUE},
        {"2", 4, KX_ERR_NOERROR},
        {std::to_string(getpid()), 4, KX_ERR_INCONSISTENTVALUE},
        {"777", 4, KX_ERR_NOCREATION},
        {"1234.1", 4, KX_ERR_NOCREATION},
        {"1234", 4, KX_ERR_NOERROR},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Set(kRun + ".7." + c.instance, KX_ASN_INTEGER, c.value), c.status) << c.instance;
    // Pid 2 and then 1234: the refused requests never got as far as the kill hook.
    ASSERT_EQ(g_kills.size(), 2u);
    EXPECT_EQ(g_kills[1], std::make_pair(1234, 500));
    // a kill that cannot start fails the commit
    g_killAnswer = -1;
    // The value and the row are fine, so the failure shows up when the set is carried out.
    EXPECT_EQ(Set(kRun + ".7.1234", KX_ASN_INTEGER, 4), KX_ERR_COMMITFAILED);
}

TEST_F(Software, InstalledPackagesFollowTheListing)
{
    Rpm("4.18.0", "zlib 1.2 1600000000\nbash 5.2 1600000100\n");
    Start();
    auto names = WalkColumn(kInst + ".2");
    ASSERT_EQ(names.size(), 2u);
    // Indexes follow the sorted names and not the order of the listing, which has zlib first.
    EXPECT_EQ(names["1"], "bash 5.2");
    EXPECT_EQ(names["2"], "zlib 1.2");
    Vb change(".1.3.6.1.2.1.25.6.1.0");
    ASSERT_EQ(KXMibGet(&change.vb), 1);
    // Kept to compare with the time of change after the listing has grown.
    const uint32_t first = change.u();

    // a new package moves the indexes after it, but only after 60 s
    std::ofstream(m_dir + "/listing") << "zlib 1.2 1600000000\nbash 5.2 1600000100\ncurl 8.0 1700000000\n";
    // 10 s are too few for a new listing. The next step brings the total to 60 s, so the walk in
    // between must not have restarted the interval.
    g_now += 1000;
    EXPECT_EQ(WalkColumn(kInst + ".2").size(), 2u);
    g_now += 5000;
    names = WalkColumn(kInst + ".2");
    ASSERT_EQ(names.size(), 3u);
    // curl sorts between bash and zlib, so zlib moves from index 2 to 3.
    EXPECT_EQ(names["2"], "curl 8.0");
    EXPECT_EQ(names["3"], "zlib 1.2");
    Vb again(".1.3.6.1.2.1.25.6.1.0");
    ASSERT_EQ(KXMibGet(&again.vb), 1);
    EXPECT_GT(again.u(), first);

    // past the last package, and extra sub-identifiers behind an index
    Vb last(kInst + ".2.3");
    ASSERT_EQ(KXMibGetNext(&last.vb), 1);
    EXPECT_EQ(last.oid(), kInst + ".3.1");
    Vb extra(kInst + ".2.1.9.9");
    ASSERT_EQ(KXMibGetNext(&extra.vb), 1);
    EXPECT_EQ(extra.oid(), kInst + ".2.2");

    // removed
    std::ofstream(m_dir + "/listing", std::ios::trunc) << "bash 5.2 1600000100\n";
    g_now += 6000;
    EXPECT_EQ(WalkColumn(kInst + ".2").size(), 1u);
    Vb gone(kInst + ".2.2");
    KXMibGet(&gone.vb);
    // The column still exists with bash in it; just the instance is missing.
    EXPECT_EQ(gone.type(), KX_ASN_NOSUCHINSTANCE);
}

// dpkg's status file as a Debian host has it, with hostile stanzas among
// the good ones: every stanza's package and version go into rows, the
// install time is that of the package's file list.
const std::string kHugeLine(200000, 'a');
// Four of these stanzas become rows: bash, libc6, held and last. The others lack a field, have
// another status or an extra word in it, or carry a path, an overlong text or a zero byte in the
// name or version. held also shows that field names match in either case and in any order.
std::string DpkgStatus()
{
    // The 200000-character line and the " ." line begin with a space, so they continue the
    // description and are no fields of their own.
    return "Package: bash\nStatus: install ok installed\nArchitecture: amd64\nVersion: 5.2.15-2+b2\n"
           "Description: shell\n " + kHugeLine + "\n .\n\n"
           "Package: libc6\nStatus: install ok installed\nArchitecture: amd64\nMulti-Arch: same\n"
           "Version: 2.36-9\n\n"
           "Package: removed\nStatus: deinstall ok config-files\nVersion: 1.0\n\n"
           "Package: unpacked\nStatus: install ok half-configured\nVersion: 1.0\n\n"
           "Package: no-version\nStatus: install ok installed\n\n"
           "Status: install ok installed\nVersion: 1.0\n\n"
           "Package: ../../../etc/shadow\nStatus: install ok installed\nVersion: 1\n\n"
           "Package: long-version\nStatus: install ok installed\nVersion: 1." + std::string(300, '1') + "\n\n"
           "Package: " + kHugeLine + "\nStatus: install ok installed\nVersion: 1\n\n"
           "Package: bad-status\nStatus: install ok installed extra\nVersion: 1\n\n"
           "Package: nul"s + '\0' + "byte\nStatus: install ok installed\nVersion: 1\n\n"
           "Package: nul-version\nStatus: install ok installed\nVersion: 1"s + '\0' + "x\n\n"
           "\n\n"
           "status: hold ok installed\nVERSION: 2.0\npackage: held\nMulti-Arch: same\n\n"
           "Package: last\nStatus: install ok installed\nVersion: 9.9";   // no line end: the file ends in the stanza
}

void WriteDpkg(const std::string& root)
{
    fs::create_directories(root + "/var/lib/dpkg/info");
    std::ofstream(root + "/var/lib/dpkg/status", std::ios::binary) << DpkgStatus();
    // A Multi-Arch: same package has its architecture in the name of its file list, so libc6 needs
    // libc6:amd64.list while bash uses the plain name.
    struct List {
        const char* name;
        time_t when;
    } lists[] = {{"bash", 1600000000}, {"libc6:amd64", 1700000000}};
    for (const List& l : lists) {
        const std::string path = root + "/var/lib/dpkg/info/" + l.name + ".list";
        std::ofstream(path) << "/.\n";
        struct utimbuf t {l.when, l.when};
        // Done after the file is written and closed, as writing would set the time to now.
        utime(path.c_str(), &t);
    }
}

TEST(DpkgStatus, InstalledPackagesFromHostileStatusFile)
{
    char tmpl[] = "/tmp/hostres-dpkg-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string root = tmpl;
    WriteDpkg(root);
    std::vector<InstalledPackage> got;
    ASSERT_TRUE(ReadDpkgStatus(root + "/var/lib/dpkg/status", root + "/var/lib/dpkg/info", &got));
    // Keyed by name, so the comparison does not depend on the order in which the rows come back.
    std::map<std::string, long> rows;
    for (const InstalledPackage& p : got)
        rows[p.name] = p.installTime;
    // held: installed, held back, and no file list (Multi-Arch without an
    // architecture keeps the plain name)
    EXPECT_EQ(rows, (std::map<std::string, long>{{"bash 5.2.15-2+b2", 1600000000},
                                                 {"held 2.0", -1},
                                                 {"last 9.9", -1},
                                                 {"libc6:amd64 2.36-9", 1700000000}}));
    // got still holds the four rows here; a file that cannot be read must empty it as well as
    // return false.
    EXPECT_FALSE(ReadDpkgStatus(root + "/nothing", root, &got));
    EXPECT_TRUE(got.empty());
    fs::remove_all(root);
}

// rpm stays first where it lists packages; dpkg's where rpm is missing, too
// old or lists none.
TEST_F(Software, DpkgPackagesWhereRpmListsNone)
{
    WriteDpkg(m_dir + "/host");
    // With a usable rpm that lists zlib, the dpkg packages stay out entirely; the two sources are
    // not merged.
    struct Case {
        const char* version;
        const char* listing;
        std::vector<std::string> names;
    } cases[] = {
        {"4.18.0", "", {"bash 5.2.15-2+b2", "held 2.0", "last 9.9", "libc6:amd64 2.36-9"}},
        {"4.18.0", "zlib 1.2 1600000000\n", {"zlib 1.2"}},
        {"4.2.1", "zlib 1.2 1600000000\n", {"bash 5.2.15-2+b2", "held 2.0", "last 9.9", "libc6:amd64 2.36-9"}},
    };
    for (const Case& c : cases) {
        // Comes before Start, so each case runs a newly started agent against its own rpm.
        Rpm(c.version, c.listing);
        Start();
        std::vector<std::string> names;
        for (auto& [index, name] : WalkColumn(kInst + ".2"))
            names.push_back(name);
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, c.names) << c.version << " " << c.listing;
        // Four rows mean that dpkg supplied them; the rpm case has one.
        if (names.size() == 4) {
            EXPECT_EQ(WalkColumn(kInst + ".4")["1"], "4");   // application
            // bash's date is its file list's time; last's is unknown
            unsigned char date[8];
            // Computed here because the bytes depend on the time zone of the machine running the
            // test.
            LocalDateAndTime(1600000000, date);
            // Indexes follow the names: bash 1, held 2, last 3, libc6 4.
            Vb bash(kInst + ".5.1"), last(kInst + ".5.3");
            ASSERT_EQ(KXMibGet(&bash.vb), 1);
            ASSERT_EQ(KXMibGet(&last.vb), 1);
            EXPECT_EQ(bash.str(), std::string(reinterpret_cast<char*>(date), 8));
            // The length is given because the text begins with a zero byte.
            EXPECT_EQ(last.str(), std::string("\x00\x00\x01\x01\x00\x00\x00\x00", 8));
        }
        KXSubAgentClose();
        m_started = false;
    }
}

// No dpkg database is written here, so nothing can step in for the rpm that is refused. The
// listing has a package, which shows that the version alone decides.
TEST_F(Software, OldOrUnknownRpmDisablesTheTable)
{
    for (const char* version : {"4.2.1", "garbage"}) {
        Rpm(version, "bash 5.2 1600000100\n");
        Start();
        EXPECT_TRUE(hrswinst->Disabled()) << version;
        EXPECT_TRUE(WalkColumn(kInst + ".2").empty());
        Vb update(".1.3.6.1.2.1.25.6.2.0");
        ASSERT_EQ(KXMibGet(&update.vb), 1);
        // Even the disabled table reports an update time, and it equals the fake uptime at the
        // start.
        EXPECT_EQ(update.u(), g_now.load());
        KXSubAgentClose();
        m_started = false;
    }
    int v[3];
    int n = 0;
    // The numbers found are handed out even when the version is refused: 4.2.1 gives n = 3. A
    // missing third number counts as 0, as in 4.18, but a lone major number such as 5 is not
    // enough.
    EXPECT_FALSE(RpmVersionUsable("RPM version 4.2.1\n", v, &n));
    EXPECT_EQ(n, 3);
    EXPECT_EQ(v[2], 1);
    EXPECT_TRUE(RpmVersionUsable("RPM version 4.18\n", v, &n));
    EXPECT_EQ(v[2], 0);
    EXPECT_FALSE(RpmVersionUsable("RPM version 5\n", v, &n));
    EXPECT_EQ(n, 1);
    unsigned char date[8];
    LocalDateAndTime(-5, date);
    // A negative time gives the same fixed date as a package whose install time is unknown.
    EXPECT_EQ(std::vector<unsigned char>(date, date + 8), (std::vector<unsigned char>{0, 0, 1, 1, 0, 0, 0, 0}));
}

TEST_F(Software, SystemScalars)
{
    Start();
    Vb params(".1.3.6.1.2.1.25.1.4.0");
    ASSERT_EQ(KXMibGet(&params.vb), 1);
    EXPECT_EQ(params.str(), "BOOT_IMAGE=/vmlinuz root=/dev/sda1 ro quiet");
    Vb device(".1.3.6.1.2.1.25.1.3.0");
    ASSERT_EQ(KXMibGet(&device.vb), 1);
    // sda is 8:0, and 8 * 256 + 0 = 2048; the partition's 8:1 would give 2049.
    EXPECT_EQ(device.i(), 2048);   // sda, found from its partition sda1
    Vb uptime(".1.3.6.1.2.1.25.1.1.0");
    ASSERT_EQ(KXMibGet(&uptime.vb), 1);
    // 500.25 s from the fixture's /proc/uptime in hundredths, not the 1000 that FakeUptime
    // returns.
    EXPECT_EQ(uptime.u(), 50025u);
    Vb procs(".1.3.6.1.2.1.25.1.6.0");
    ASSERT_EQ(KXMibGet(&procs.vb), 1);
    EXPECT_EQ(procs.u(), 5u);
    // the count is kept for 10 s
    Proc(4321, StatLine(4321, "late", 'S', 0), "late\0"s);
    Vb again(".1.3.6.1.2.1.25.1.6.0");
    ASSERT_EQ(KXMibGet(&again.vb), 1);
    EXPECT_EQ(again.u(), 5u);
    // Just over 10 s, so the count is taken again and includes the sixth process.
    g_now += 1002;
    Vb later(".1.3.6.1.2.1.25.1.6.0");
    ASSERT_EQ(KXMibGet(&later.vb), 1);
    EXPECT_EQ(later.u(), 6u);
}

TEST_F(Software, SettingTheDate)
{
    Start();
    const std::string date = ".1.3.6.1.2.1.25.1.2.0";
    // The year is two bytes, high first: 7 * 256 + 234 = 2026. A value has 8 bytes, or 11 with a
    // zone, so 9 are a wrong length. Month 13, 30 February and a zone sign of 'x' have a good
    // length but a wrong value.
    struct Case {
        std::string oid;
        std::vector<unsigned char> value;
        int status;
    } cases[] = {
        {date, {7, 234, 6, 1, 12, 0, 0, 0, 0}, KX_ERR_WRONGLENGTH},
        {date, {7, 234, 13, 1, 12, 0, 0, 0}, KX_ERR_WRONGVALUE},
        {date, {7, 234, 2, 30, 12, 0, 0, 0}, KX_ERR_WRONGVALUE},
        {date, {7, 234, 6, 1, 12, 0, 0, 0, 'x', 1, 0}, KX_ERR_WRONGVALUE},
        {".1.3.6.1.2.1.25.1.2.7", {7, 234, 6, 1, 12, 0, 0, 0}, KX_ERR_NOCREATION},
    };
    for (const Case& c : cases)
        EXPECT_EQ(SetOctets(c.oid, c.value), c.status) << c.oid << " " << c.value.size();
    // None of the refused sets may have reached the clock.
    EXPECT_EQ(g_clockCalls, 0);
    // 2026-06-01 12:00:00 +02:00 is 10:00:00 UTC
    EXPECT_EQ(SetOctets(date, {7, 234, 6, 1, 12, 0, 0, 0, '+', 2, 0}), KX_ERR_NOERROR);
    EXPECT_EQ(g_clockCalls, 1);
    EXPECT_EQ(g_clockSet.tv_sec, 1780308000);
    // read-only scalars are not writable
    EXPECT_EQ(Set(".1.3.6.1.2.1.25.1.3.0", KX_ASN_INTEGER, 5), KX_ERR_NOTWRITABLE);
}

}  // namespace
