// Captured frames into the traffic modules at once: rmon2 (protocol
// distribution, address map, host and matrix tables, both top-N reports),
// appflow's conversations, svcdiscovery and svrsecurity's SYN-flood,
// ping-flood and port-scan detectors, all loaded as plug-ins with their rows
// made from saved-state lines on a capture-file interface of the target's
// own. Frames take the core's capture path (the delivery live and file
// sources use).
//
// An input is a sequence of records, each
//   step (2 octets, milliseconds since the frame before),
//   captured length (2), octets more on the wire than captured (2),
//   the captured octets,
// all big-endian; a record cut short by the end of the input takes what is
// left. A record of no captured octets and 0xff00 or more on the wire is no
// frame but a change of the protocol directory the modules follow (an
// entry's host, matrix or address-map setting, its status, a manager's
// entry for tcp port 8080 made or deleted: its low octet chooses); the
// directory is put back after the input. The records' times start at the agent's uptime with each input and
// move by the steps only, so one input can span a conversation's minutes
// (and the next input starts back at the uptime); the modules' timers keep
// the real clock and run after every input when due. Records thus run
// ahead of the uptime and step back between inputs, which the modules take
// as they must take the uptime's wrap every 497 days.
//
// Memory: the modules cap their tables (host and matrix entries, live
// conversations, histories, logs, svcdiscovery's connections and
// services); besides, the rmon2, appflow and svrsecurity rows are set
// notInService and active again every kResetTicks of real time, which
// empties their tables, so a long run stays flat. Real time rather than a
// count of inputs, so the one-second top-N reports and the detectors'
// two-second evaluations still come between two resets. The svcdiscovery
// row is left to its own two-minute ageing, which a reset would never let
// come.
//
// Leaks: the tables keep what frames add, so to libFuzzer's check after each
// input every input looks like a leak, and each check scans the whole heap
// (its first thousand inputs ran some twenty times slower). The target
// turns that check off unless the command line names -detect_leaks; the
// sanitizer's check at exit still reports what was leaked.
#include "fuzz_core.h"
#include "console/console.h"
#include "host/capture.h"

#include <kx/kx.h>
#include <kx/pdir.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr int kIfIndex = 900;
constexpr int kMaxFrames = 256;
constexpr uint32_t kResetTicks = 500;

// Rows of every table that reads frames, as agent.save holds them; the
// interface's own address (10.9.0.1) is what the detectors watch.
const char* const kRows[] = {
    "protocoldist create index=1 owner=\"fuzz\" datasource=.1.3.6.1.2.1.2.2.1.1.900",
    "addressmap create index=1 owner=\"fuzz\" datasource=.1.3.6.1.2.1.2.2.1.1.900",
    "hlhost create index=1 owner=\"fuzz\" datasource=.1.3.6.1.2.1.2.2.1.1.900 nlmax=64 almax=128",
    "hlmatrix create index=1 owner=\"fuzz\" datasource=.1.3.6.1.2.1.2.2.1.1.900 nlmax=64 almax=128",
    "nlmatrixtopn create index=1 owner=\"fuzz\" matrixindex=1 ratebase=2 time=1 size=5",
    "almatrixtopn create index=1 owner=\"fuzz\" matrixindex=1 ratebase=3 time=1 size=5",
    "appflow create index=1 owner=\"fuzz\" datasource=.1.3.6.1.2.1.2.2.1.1.900 client=\"*\" server=\"*\" "
    "minport=1 maxport=65535 buckets=4 summary=1 history=32 timeout=30",
    "svcdisc create index=1 owner=\"fuzz\" datasource=.1.3.6.1.2.1.2.2.1.1.900 clients=on "
    "trans=all minport=1 maxport=65535 window=100 thresh=2 sample=1 timeout=60",
    "svrsecurityParam reset",
    "svrsecurityParam store index=1 detectorindex=1 param1=1 param2=2",
    "svrsecurityParam store index=2 detectorindex=2 param1=1 param2=50 param3=10",
    "svrsecurityParam store index=3 detectorindex=4 param1=1 param2=3",
    "svrsecurity create index=1 owner=\"fuzz\" datasource=.1.3.6.1.2.1.2.2.1.1.900 buckets=8",
};

// The status column of the rows above that are set notInService and active
// again.
const char* const kStatus[] = {
    ".1.3.6.1.2.1.16.12.1.1.6.1",     ".1.3.6.1.2.1.16.13.4.1.5.1",  ".1.3.6.1.2.1.16.14.1.1.12.1",
    ".1.3.6.1.2.1.16.15.1.1.12.1",    ".1.3.6.1.2.1.16.15.4.1.11.1", ".1.3.6.1.2.1.16.17.3.1.11.1",
    ".1.3.6.1.4.1.1977.7.1.1.20.1",   ".1.3.6.1.4.1.1977.24.1.1.2.1",
};

void RunLine(const std::string& line)
{
    corvel::CollectOutput out(4096);
    corvel::OutputScope scope(&out);
    corvel::RunOptions opts;
    opts.stateOnly = true;
    if (!corvel::ConsoleRunLine(line, opts)) {
        fprintf(stderr, "traffic_fuzz: \"%s\" failed: %s\n", line.c_str(), out.text.c_str());
        abort();
    }
}

int SetStatus(const char* oid, int value)
{
    KX_VARBIND_T vb;
    KXVarBindInit(&vb);
    KXObjidSetStr(&vb.oid, oid);
    KXVarBindSetInt(&vb, KX_ASN_INTEGER, value);
    KX_SNMPERROR_T err{};
    const int rc = KXMibSet(&vb, &err);
    KXVarBindFree(&vb);
    return rc;
}

void ResetRows()
{
    for (const char* oid : kStatus)
        if (SetStatus(oid, 2) != 0 || SetStatus(oid, 1) != 0) {
            fprintf(stderr, "traffic_fuzz: row %s did not restart\n", oid);
            abort();
        }
}

uint16_t Be16(const uint8_t* p)
{
    return uint16_t(p[0] << 8 | p[1]);
}

uint32_t g_resetAt = 0;   // uptime of the last reset

// ---- protocol directory changes --------------------------------------------------------------

// Built-in entries a change may touch (by their layer identifiers, ether2
// being 1), with their settings at start.
struct DirEntry {
    std::vector<uint32_t> path;
    PDIR_ENTRY_T* e = nullptr;
    int status = 0, host = 0, matrix = 0, addressMap = 0;
};
std::vector<DirEntry>& Dir()
{
    static std::vector<DirEntry>& dir = *new std::vector<DirEntry>{
        {{1, 0x0800}},     {{1, 0x0806}},         {{1, 0x0800, 1}},       {{1, 0x0800, 6}},
        {{1, 0x0800, 17}}, {{1, 0x0800, 6, 80}}, {{1, 0x0800, 17, 53}},
    };
    return dir;
}
PDIR_ENTRY_T* g_made = nullptr;   // the manager's entry, while it exists
bool g_dirChanged = false;

// The index of a layer path with no parameters, as the table's instance.
std::vector<uint32_t> PathIndex(const std::vector<uint32_t>& path)
{
    std::vector<uint32_t> ids{uint32_t(4 * path.size())};
    for (uint32_t id : path)
        for (int shift : {24, 16, 8, 0})
            ids.push_back((id >> shift) & 0xff);
    ids.push_back(uint32_t(path.size()));
    ids.insert(ids.end(), path.size(), 0);
    return ids;
}

void FindDirEntries()
{
    const int highest = KXPDirGetHighestIndex();
    for (DirEntry& d : Dir()) {
        const std::vector<uint32_t> want = PathIndex(d.path);
        for (int i = 1; i <= highest && !d.e; ++i) {
            PDIR_ENTRY_T* e = KXPDirFindProto(i);
            if (e && e->indexLen == int(want.size()) &&
                std::equal(want.begin(), want.end(), e->index, [](uint32_t a, unsigned char b) { return a == b; }))
                d.e = e;
        }
        if (!d.e) {
            fprintf(stderr, "traffic_fuzz: no built-in directory entry of %zu layers\n", d.path.size());
            abort();
        }
        d.status = d.e->status;
        d.host = d.e->hostCfg;
        d.matrix = d.e->matrixCfg;
        d.addressMap = d.e->addressMapCfg;
    }
}

void ChangeDir(uint8_t what)
{
    g_dirChanged = true;
    const std::vector<DirEntry>& dir = Dir();
    const size_t n = dir.size();
    if (what % (n + 1) == n) {
        // the manager's entry: made and activated, or deleted
        if (g_made) {
            KXPDirDelete(g_made);
            g_made = nullptr;
        } else {
            const std::vector<uint32_t> ids = PathIndex({1, 0x0800, 6, 8080});
            g_made = KXPDirCreateProto(ids.data(), int(ids.size()));
            if (g_made)
                KXPDirActivate(g_made);
        }
        return;
    }
    PDIR_ENTRY_T* e = dir[what % (n + 1)].e;
    const int on = (what / (n + 1)) % 2 ? KX_PDIR_SUPPORTEDON : KX_PDIR_SUPPORTEDOFF;
    switch ((what / (n + 1) / 2) % 4) {
    case 0: KXPDirSetHostCfg(e, on); break;
    case 1: KXPDirSetMatrixCfg(e, on); break;
    case 2: KXPDirSetAddressMapCfg(e, on); break;
    default: on == KX_PDIR_SUPPORTEDON ? KXPDirActivate(e) : KXPDirDeactivate(e); break;
    }
}

void RestoreDir()
{
    if (!g_dirChanged)
        return;
    g_dirChanged = false;
    if (g_made)
        KXPDirDelete(g_made);
    g_made = nullptr;
    for (const DirEntry& d : Dir()) {
        d.status == 1 ? KXPDirActivate(d.e) : KXPDirDeactivate(d.e);
        KXPDirSetHostCfg(d.e, d.host);
        KXPDirSetMatrixCfg(d.e, d.matrix);
        KXPDirSetAddressMapCfg(d.e, d.addressMap);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    FuzzLeakCheckAtExitOnly(argc, argv);

    // an interface of the target's own, whose file never exists: frames come
    // only from the target
    FuzzStartCore("CaptureInterfaces=none\nCaptureFile=900, fuzz0, absent.pcap, 10.9.0.1, fast\n"
                  "AppflowMaxConversations=256\n",
                  "testmod");
    corvel::LoaderSetModuleDir(std::string(KX_STAGE_DIR) + "/modules");
    corvel::DispatchGuard g(corvel::DispatchMutex());
    for (const char* m : {"rmonc", "rmon2", "appflow", "svcdiscovery", "svrsecurity"})
        if (KXSubAgentLoad(m, 0) <= 0) {
            fprintf(stderr, "traffic_fuzz: module %s did not load\n", m);
            abort();
        }
    for (const char* line : kRows)
        RunLine(line);
    ResetRows();   // every status column answers
    // one registration per rmon2 and appflow row and svcdiscovery's
    // interface, one per svrsecurity packet detector
    const std::string stats = corvel::CaptureStatsText();
    if (stats.find(" registrations=9 ") == std::string::npos) {
        fprintf(stderr, "traffic_fuzz: the rows do not all read frames: %s", stats.c_str());
        abort();
    }
    FindDirEntries();
    g_resetAt = KXGetSysUpTime();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    corvel::DispatchGuard g(corvel::DispatchMutex());
    const uint32_t now = KXGetSysUpTime();
    if (now - g_resetAt >= kResetTicks) {
        ResetRows();
        g_resetAt = now;
    }
    uint64_t clockUs = uint64_t(now) * 10000u;
    size_t at = 0;
    for (int n = 0; n < kMaxFrames && at + 6 <= size; ++n) {
        const uint32_t step = Be16(data + at), want = Be16(data + at + 2), extra = Be16(data + at + 4);
        at += 6;
        const size_t caplen = std::min<size_t>(want, size - at);
        // an exact-size copy, so reading one byte past the frame is caught
        const std::vector<uint8_t> frame(data + at, data + at + caplen);
        at += caplen;
        clockUs += uint64_t(step) * 1000u;
        if (caplen == 0 && extra >= 0xff00) {
            ChangeDir(uint8_t(extra));
            continue;
        }
        corvel::CaptureDeliverFrame(kIfIndex, frame.empty() ? nullptr : frame.data(), uint32_t(caplen),
                                    uint32_t(caplen + extra), clockUs, uint32_t(clockUs / 10000u));
    }
    RestoreDir();
    corvel::TimersRunDue();
    return 0;
}
