// Capture sources, packet registrations and their delivery.
//
// Threads. Registrations may come from any thread; they change the
// registration lists under g_mu only, never under the dispatch lock, so a
// module thread that deregisters never waits for a running callback. The
// core thread opens and closes handles (CaptureTurn, under the dispatch
// lock) and delivers frames from a snapshot of each source's list; a
// registration removed meanwhile is skipped through its alive flag, so no
// callback starts after KXNetifDeregister has returned. Lock order:
// dispatch lock, then g_mu; nothing that takes the dispatch lock is called
// with g_mu held.
#include "host/capture.h"
#include "host/protocol_dir.h"

#include "agent/config_store.h"
#include "agent/engine.h"
#include "console/console.h"

#include <kx/kx.h>

#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <net/ethernet.h>
#include <pcap/pcap.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace corvel {
namespace {

constexpr int kBudget = 1024;                // frames per source and loop turn
constexpr uint32_t kSnapLen = 262144;        // captured length = wire length
// Kernel ring per captured interface, mapped into the agent (counts in its
// RSS): the smallest that lost no frame in bench/capture.sh's live run.
constexpr int kDefaultBufferKB = 2048;
constexpr uint64_t kFileCheckUs = 100000;    // how often a capture file's path is looked at
constexpr uint64_t kRetryUs = 5000000;       // a live handle that failed to open
constexpr uint64_t kConfigCheckUs = 1000000;

uint64_t NowUs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000u + uint64_t(ts.tv_nsec) / 1000u;
}

struct Reg {
    int id = 0;
    KX_NETIF_FILTER_T filter{};
    KX_PACKET_FN cb = nullptr;
    void* user = nullptr;
    bool frag = false;
    bool appLayer = false;   // KX_NETIF_APPLICATION_LAYER
    std::atomic<bool> alive{true};
};
using RegList = std::vector<std::shared_ptr<Reg>>;

struct FileId {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    int64_t mtimeNs = 0;
    bool exists = false;
    bool operator==(const FileId& o) const
    {
        return exists == o.exists && dev == o.dev && ino == o.ino && size == o.size && mtimeNs == o.mtimeNs;
    }
};

FileId StatFile(const std::string& path)
{
    FileId id;
    struct stat st;
    if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        id.exists = true;
        id.dev = st.st_dev;
        id.ino = st.st_ino;
        id.size = st.st_size;
        id.mtimeNs = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    }
    return id;
}

struct Source {
    uint32_t ifIndex = 0;
    std::string name;
    bool isFile = false;
    KX_NETIF_IF_T* rec = nullptr;

    // under g_mu
    RegList regs;
    std::shared_ptr<const RegList> snapshot = std::make_shared<RegList>();

    std::atomic<uint64_t> received{0};
    std::atomic<uint64_t> kernelDrops{0};
    std::atomic<uint64_t> notDelivered{0};

    // core thread only from here on
    int promiscFd = -1;                 // holds the interface promiscuous (g_mu)
    pcap_t* live = nullptr;
    int liveFd = -1;
    uint64_t dropsBase = 0;             // drops of handles closed earlier
    uint64_t retryAtUs = 0;
    bool more = false;                  // the last read used the whole budget

    std::string path;
    bool paced = false;
    FileId seen;                        // the file last replayed or passed over
    bool bootPending = true;            // the file found at start not yet handled
    uint64_t nextCheckUs = 0;
    pcap_t* file = nullptr;
    bool havePending = false;
    pcap_pkthdr* pendHdr = nullptr;
    const u_char* pendData = nullptr;
    uint64_t firstTs = 0;
    uint64_t startUs = 0;
    uint64_t replayFrames = 0;
    uint64_t replays = 0;
    uint64_t lastReplayFrames = 0;
    uint64_t lastReplayUs = 0;

    // The core thread closes the handles of a source it stops using; those
    // still open when the process ends go with the source.
    ~Source()
    {
        if (live)
            pcap_close(live);
        if (file)
            pcap_close(file);
    }
};
using SourcePtr = std::shared_ptr<Source>;

std::mutex g_mu;
std::vector<SourcePtr> g_sources;                       // g_mu
std::vector<SourcePtr> g_retired;                       // g_mu: to close on the core thread
std::map<int, std::pair<SourcePtr, std::shared_ptr<Reg>>> g_regs;   // g_mu
int g_nextId = 1;                                       // g_mu
std::string g_fingerprint;                              // g_mu
// g_mu: the interface names the last build captured on (or looked for) and
// the kernel's ifIndex each had then, so a build follows an interface that
// goes away or is made (again) after start.
std::vector<std::string> g_captureNames;
std::string g_interfacesSeen;
bool g_configured = false;                              // g_mu
std::atomic<int> g_promisc{1};
int g_bufferKB = kDefaultBufferKB;                      // g_mu
// g_mu. Callers keep the records for good, so neither they nor the map are
// ever freed (as the kernel's records).
std::map<uint32_t, KX_NETIF_IF_T*>& g_fileRecords = *new std::map<uint32_t, KX_NETIF_IF_T*>;
std::atomic<bool> g_needSync{true};
uint64_t g_nextConfigCheckUs = 0;                       // core thread
bool g_commandAdded = false;                            // core thread

std::string Trim(const std::string& s)
{
    size_t a = s.find_first_not_of(" \t"), b = s.find_last_not_of(" \t");
    return a == std::string::npos ? "" : s.substr(a, b - a + 1);
}

std::vector<std::string> SplitList(const std::string& text, const char* seps)
{
    std::vector<std::string> out;
    size_t i = 0;
    while (i <= text.size()) {
        size_t j = text.find_first_of(seps, i);
        if (j == std::string::npos)
            j = text.size();
        std::string part = Trim(text.substr(i, j - i));
        out.push_back(part);
        i = j + 1;
    }
    return out;
}

std::string Fingerprint()
{
    std::string fp;
    for (const char* key : {"CaptureInterfaces", "CaptureFile", "PromiscuousMode", "CaptureBufferKB"}) {
        std::vector<std::string> all = ConfigGetAll(key);
        fp += key;
        fp += all.empty() ? std::string("\x01") : std::string("=");
        for (const std::string& v : all)
            fp += v + '\n';
    }
    return fp;
}

// "name=ifIndex;" of each name as the kernel lists it now (0: absent).
std::string InterfacesSeen(const std::vector<std::string>& names, const std::vector<KX_NETIF_IF_T*>& kernel)
{
    std::string out;
    for (const std::string& n : names) {
        uint32_t idx = 0;
        for (KX_NETIF_IF_T* k : kernel)
            if (n == k->name)
                idx = k->ifIndex;
        out += n + "=" + std::to_string(idx) + ";";
    }
    return out;
}

bool Listed(const KX_NETIF_IF_T* rec, const std::vector<KX_NETIF_IF_T*>& kernel)
{
    return std::find(kernel.begin(), kernel.end(), rec) != kernel.end();
}

void RebuildSnapshot(Source& s)
{
    s.snapshot = std::make_shared<RegList>(s.regs);
}

// Promiscuous mode through a socket of its own that receives nothing: the
// interface stays promiscuous exactly while the setting says so, whether or
// not a capture handle is open. Caller holds g_mu.
void ApplyPromiscLocked()
{
    const bool want = g_promisc.load() == 2;
    for (const SourcePtr& s : g_sources) {
        if (s->isFile)
            continue;
        if (want && s->promiscFd < 0) {
            int fd = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
            if (fd < 0) {
                KXLog(2, "Cannot make %s promiscuous: %s", s->name.c_str(), strerror(errno));
                continue;
            }
            packet_mreq mr{};
            mr.mr_ifindex = int(s->ifIndex);
            mr.mr_type = PACKET_MR_PROMISC;
            if (setsockopt(fd, SOL_PACKET, PACKET_ADD_MEMBERSHIP, &mr, sizeof mr) != 0) {
                KXLog(2, "Cannot make %s promiscuous: %s", s->name.c_str(), strerror(errno));
                close(fd);
                continue;
            }
            s->promiscFd = fd;
        } else if (!want && s->promiscFd >= 0) {
            close(s->promiscFd);   // the membership goes with the socket
            s->promiscFd = -1;
        }
    }
}

bool CanCapture()
{
    int fd = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    close(fd);
    return true;
}

// "<ifIndex>, <name>, <path>, <IPv4 address>, paced|fast"
SourcePtr ParseFileLine(const std::string& line, const std::vector<KX_NETIF_IF_T*>& kernel,
                        const std::vector<SourcePtr>& made)
{
    std::vector<std::string> f = SplitList(line, ",");
    if (f.size() != 5) {
        KXLog(2, "CaptureFile \"%s\" needs: ifIndex, name, path, IPv4 address, paced or fast; ignored",
              line.c_str());
        return nullptr;
    }
    char* end = nullptr;
    errno = 0;
    long idx = strtol(f[0].c_str(), &end, 10);
    if (errno || f[0].empty() || *end || idx < 1 || idx > INT32_MAX) {
        KXLog(2, "CaptureFile \"%s\": \"%s\" is not an ifIndex; ignored", line.c_str(), f[0].c_str());
        return nullptr;
    }
    for (KX_NETIF_IF_T* k : kernel) {
        if (k->ifIndex == uint32_t(idx)) {
            KXLog(2, "CaptureFile \"%s\": the kernel has ifIndex %ld (%s); ignored", line.c_str(), idx, k->name);
            return nullptr;
        }
    }
    for (const SourcePtr& m : made) {
        if (m->ifIndex == uint32_t(idx)) {
            KXLog(2, "CaptureFile \"%s\": ifIndex %ld is taken; ignored", line.c_str(), idx);
            return nullptr;
        }
    }
    if (f[1].empty() || f[1].size() >= sizeof(((KX_NETIF_IF_T*)nullptr)->name) || f[2].empty()) {
        KXLog(2, "CaptureFile \"%s\": a name of 1 to 63 characters and a path are needed; ignored", line.c_str());
        return nullptr;
    }
    in_addr addr;
    if (inet_pton(AF_INET, f[3].c_str(), &addr) != 1) {
        KXLog(2, "CaptureFile \"%s\": \"%s\" is not an IPv4 address; ignored", line.c_str(), f[3].c_str());
        return nullptr;
    }
    if (f[4] != "paced" && f[4] != "fast") {
        KXLog(2, "CaptureFile \"%s\": the pace is \"paced\" or \"fast\"; ignored", line.c_str());
        return nullptr;
    }
    auto s = std::make_shared<Source>();
    s->ifIndex = uint32_t(idx);
    s->name = f[1];
    s->isFile = true;
    s->paced = f[4] == "paced";
    s->path = f[2][0] == '/' ? f[2] : std::string(KXGetConfigDir()) + "/" + f[2];

    KX_NETIF_IF_T*& rec = g_fileRecords[s->ifIndex];
    if (!rec) {
        rec = static_cast<KX_NETIF_IF_T*>(calloc(1, sizeof(KX_NETIF_IF_T)));
        if (!rec) {
            g_fileRecords.erase(s->ifIndex);
            return nullptr;
        }
        rec->ipAddr.data = static_cast<unsigned char*>(KXMalloc(5));
        if (rec->ipAddr.data)
            memset(rec->ipAddr.data, 0, 5);
    }
    rec->ifIndex = s->ifIndex;
    snprintf(rec->name, sizeof rec->name, "%s", s->name.c_str());
    rec->type = 6;
    rec->mtu = 1500;
    rec->adminStatus = 1;
    rec->operStatus = 1;
    if (rec->ipAddr.data) {
        memcpy(rec->ipAddr.data, &addr.s_addr, 4);
        rec->ipAddr.len = 4;
    }
    s->rec = rec;
    return s;
}

// Builds the sources from init.cfg. The kernel's interfaces are read by the
// caller before g_mu is taken (reading them takes the dispatch lock).
// The monitored flags to set are returned in *flags: records are changed
// only under the dispatch lock, which g_mu must not be held to take.
void RebuildLocked(const std::string& fp, const std::vector<KX_NETIF_IF_T*>& kernel, KX_NETIF_IF_T* dflt,
                   std::vector<std::pair<KX_NETIF_IF_T*, int>>* flags)
{
    std::vector<SourcePtr> made;

    std::vector<std::string> names;
    if (ConfigGetAll("CaptureInterfaces").empty()) {
        if (dflt)
            names.push_back(dflt->name);
    } else {
        for (const std::string& n : SplitList(ConfigGetString("CaptureInterfaces", ""), ", \t"))
            if (!n.empty() && n != "none")
                names.push_back(n);
    }
    const bool permitted = names.empty() || CanCapture();
    for (const std::string& n : names) {
        KX_NETIF_IF_T* rec = nullptr;
        for (KX_NETIF_IF_T* k : kernel)
            if (n == k->name)
                rec = k;
        if (!rec) {
            KXLog(2, "Capture interface %s does not exist; it is not monitored", n.c_str());
            continue;
        }
        // lo is Ethernet-framed on Linux too; anything else is not
        if (rec->type != 6 && rec->type != 24) {
            KXLog(2, "Capture interface %s is not an Ethernet interface; it is not monitored", n.c_str());
            continue;
        }
        if (!permitted) {
            KXLog(2, "Capturing on %s needs CAP_NET_RAW; it is not monitored", n.c_str());
            continue;
        }
        bool dup = false;
        for (const SourcePtr& m : made)
            dup = dup || m->ifIndex == rec->ifIndex;
        if (dup)
            continue;
        auto s = std::make_shared<Source>();
        s->ifIndex = rec->ifIndex;
        s->name = rec->name;
        s->rec = rec;
        made.push_back(s);
    }
    for (const std::string& line : ConfigGetAll("CaptureFile"))
        if (SourcePtr s = ParseFileLine(line, kernel, made))
            made.push_back(s);

    int buf = kDefaultBufferKB;
    std::string bufText = ConfigGetString("CaptureBufferKB", "");
    if (!bufText.empty()) {
        char* end = nullptr;
        long v = strtol(bufText.c_str(), &end, 10);
        if (*end || v < 256 || v > 1048576)
            KXLog(2, "CaptureBufferKB %s is outside 256..1048576; %d is used", bufText.c_str(), kDefaultBufferKB);
        else
            buf = int(v);
    }
    g_bufferKB = buf;

    // Registrations made before a cold boot stay with their interface; those
    // on an interface that went away end with it (its rows see it gone).
    for (const SourcePtr& old : g_sources) {
        SourcePtr keep;
        for (const SourcePtr& s : made)
            if (s->ifIndex == old->ifIndex && s->isFile == old->isFile)
                keep = s;
        if (!old->isFile && !Listed(old->rec, kernel))
            KXLog(2, "Capture interface %s (ifIndex %u) went away; it is not monitored and rows on it are notReady",
                  old->name.c_str(), old->ifIndex);
        for (const std::shared_ptr<Reg>& r : old->regs) {
            if (keep) {
                keep->regs.push_back(r);
                g_regs[r->id].first = keep;
            } else {
                r->alive = false;
                g_regs.erase(r->id);
            }
        }
        old->regs.clear();
        RebuildSnapshot(*old);
        if (old->promiscFd >= 0) {
            close(old->promiscFd);
            old->promiscFd = -1;
        }
        if (old->rec)
            flags->push_back({old->rec, 0});
        g_retired.push_back(old);
    }
    for (const SourcePtr& s : made) {
        RebuildSnapshot(*s);
        flags->push_back({s->rec, 1});
        s->seen = s->isFile ? StatFile(s->path) : FileId();
    }
    g_sources = std::move(made);

    int mode = 1;
    std::string modeText = ConfigGetString("PromiscuousMode", "");
    if (!modeText.empty()) {
        if (modeText == "1" || modeText == "2")
            mode = modeText[0] - '0';
        else
            KXLog(2, "PromiscuousMode %s is not taken (1 off, 2 on); 1 is used", modeText.c_str());
    }
    g_promisc = mode;
    ApplyPromiscLocked();
    g_captureNames = names;
    g_interfacesSeen = InterfacesSeen(names, kernel);
    g_fingerprint = fp;
    g_configured = true;
    g_needSync = true;
}

SourcePtr FindSourceLocked(uint32_t ifIndex)
{
    for (const SourcePtr& s : g_sources)
        if (s->ifIndex == ifIndex)
            return s;
    return nullptr;
}

// ---- delivery (core thread) ------------------------------------------------------------------

// now: the uptime when this batch of frames began, so a record's time is
// never ahead of the agent's uptime.
void Deliver(Source& s, const RegList& regs, const u_char* data, const pcap_pkthdr& h, uint64_t stampUs,
             uint32_t now)
{
    s.received.fetch_add(1, std::memory_order_relaxed);
    KX_PACKET_T pkt;
    DecodeResult r = DecodeFrame(data, h.caplen, h.len, &pkt);
    if (r == DecodeResult::Drop) {
        s.notDelivered.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    PDirClassify(&pkt);
    pkt.netif = s.rec;
    pkt.stampUs = stampUs;
    pkt.time = now;
    // the same frame with its application layer, made for the first
    // registration that asks for it
    KX_PACKET_T app;
    bool appMade = false;
    bool any = false;
    for (const std::shared_ptr<Reg>& reg : regs) {
        if (r == DecodeResult::NonFirstFragment && !reg->frag)
            continue;
        if (!FilterMatches(reg->filter, pkt))
            continue;
        if (!reg->alive.load(std::memory_order_acquire))
            continue;
        any = true;
        if (reg->appLayer) {
            if (!appMade) {
                app = pkt;
                PDirAddApplicationLayer(&app);
                appMade = true;
            }
            reg->cb(&app, reg->user);
            continue;
        }
        reg->cb(&pkt, reg->user);
    }
    if (!any)
        s.notDelivered.fetch_add(1, std::memory_order_relaxed);
}

std::shared_ptr<const RegList> Snapshot(const Source& s)
{
    std::lock_guard<std::mutex> g(g_mu);
    return s.snapshot;
}

struct LiveCtx {
    Source* src;
    const RegList* regs;
    uint32_t now;
};

void OnLiveFrame(u_char* user, const pcap_pkthdr* h, const u_char* data)
{
    auto* ctx = reinterpret_cast<LiveCtx*>(user);
    uint64_t stamp = uint64_t(h->ts.tv_sec) * 1000000u + uint64_t(h->ts.tv_usec);
    Deliver(*ctx->src, *ctx->regs, data, *h, stamp, ctx->now);
}

void CloseLive(Source& s);

void ReadLive(const SourcePtr& sp)
{
    Source& s = *sp;
    if (!s.live)
        return;
    std::shared_ptr<const RegList> regs = Snapshot(s);
    LiveCtx ctx{&s, regs.get(), KXGetSysUpTime()};
    SetLocation("capture", s.name.c_str());
    int n = pcap_dispatch(s.live, kBudget, OnLiveFrame, reinterpret_cast<u_char*>(&ctx));
    s.more = n >= kBudget;
    if (n == PCAP_ERROR) {
        KXLog(2, "Capture on %s failed: %s", s.name.c_str(), pcap_geterr(s.live));
        CloseLive(s);
        s.retryAtUs = NowUs() + kRetryUs;
        g_needSync = true;
    }
}

void RefreshDrops(Source& s)
{
    if (!s.live)
        return;
    pcap_stat st{};
    if (pcap_stats(s.live, &st) == 0)
        s.kernelDrops = s.dropsBase + st.ps_drop + st.ps_ifdrop;
}

void CloseLive(Source& s)
{
    if (!s.live)
        return;
    RefreshDrops(s);
    s.dropsBase = s.kernelDrops.load();
    if (s.liveFd >= 0)
        LoopRemoveFd(s.liveFd);
    pcap_close(s.live);
    s.live = nullptr;
    s.liveFd = -1;
    s.more = false;
}

void OpenLive(const SourcePtr& sp, int bufferKB)
{
    Source& s = *sp;
    // An interface made again under this name is another one (a new
    // ifIndex): the next build gives it a source of its own.
    if (if_nametoindex(s.name.c_str()) != s.ifIndex) {
        s.retryAtUs = NowUs() + kRetryUs;
        return;
    }
    char err[PCAP_ERRBUF_SIZE] = "";
    pcap_t* p = pcap_create(s.name.c_str(), err);
    if (!p) {
        KXLog(2, "Cannot capture on %s: %s", s.name.c_str(), err);
        s.retryAtUs = NowUs() + kRetryUs;
        return;
    }
    pcap_set_snaplen(p, int(kSnapLen));
    pcap_set_promisc(p, 0);   // promiscuity is held by its own socket
    pcap_set_timeout(p, 10);
    pcap_set_buffer_size(p, bufferKB * 1024);
    int rc = pcap_activate(p);
    if (rc < 0) {
        KXLog(2, "Cannot capture on %s: %s", s.name.c_str(),
              rc == PCAP_ERROR_PERM_DENIED ? "CAP_NET_RAW is needed" : pcap_geterr(p));
        pcap_close(p);
        s.retryAtUs = NowUs() + kRetryUs;
        return;
    }
    if (pcap_datalink(p) != DLT_EN10MB) {
        KXLog(2, "Capture interface %s is not Ethernet-framed; nothing is captured", s.name.c_str());
        pcap_close(p);
        s.retryAtUs = UINT64_MAX;
        return;
    }
    pcap_setdirection(p, PCAP_D_INOUT);
    if (pcap_setnonblock(p, 1, err) != 0 || pcap_get_selectable_fd(p) < 0) {
        KXLog(2, "Cannot capture on %s: %s", s.name.c_str(), err);
        pcap_close(p);
        s.retryAtUs = NowUs() + kRetryUs;
        return;
    }
    s.live = p;
    s.liveFd = pcap_get_selectable_fd(p);
    std::weak_ptr<Source> weak = sp;
    LoopAddFd(s.liveFd, POLLIN, [weak](int, short) {
        if (SourcePtr src = weak.lock())
            ReadLive(src);
    });
}

void EndReplay(Source& s)
{
    if (s.file) {
        pcap_close(s.file);
        s.file = nullptr;
    }
    s.havePending = false;
}

void StartReplay(Source& s)
{
    EndReplay(s);
    char err[PCAP_ERRBUF_SIZE] = "";
    pcap_t* f = pcap_open_offline_with_tstamp_precision(s.path.c_str(), PCAP_TSTAMP_PRECISION_MICRO, err);
    if (!f) {
        KXLog(2, "Cannot replay %s on %s: %s", s.path.c_str(), s.name.c_str(), err);
        return;
    }
    if (pcap_datalink(f) != DLT_EN10MB) {
        KXLog(2, "Cannot replay %s on %s: not an Ethernet capture", s.path.c_str(), s.name.c_str());
        pcap_close(f);
        return;
    }
    s.file = f;
    s.replayFrames = 0;
    s.startUs = NowUs();
    s.firstTs = 0;
    ++s.replays;
}

// Reads up to the budget from the file being replayed; returns the
// microseconds until its next frame is due (0: more now), or UINT64_MAX.
uint64_t ReadFile(Source& s)
{
    if (!s.file)
        return UINT64_MAX;
    std::shared_ptr<const RegList> regs = Snapshot(s);
    SetLocation("capture file", s.name.c_str());
    const uint32_t uptime = KXGetSysUpTime();
    for (int n = 0; n < kBudget; ++n) {
        if (!s.havePending) {
            int rc = pcap_next_ex(s.file, &s.pendHdr, &s.pendData);
            if (rc != 1) {
                if (rc == PCAP_ERROR)
                    KXLog(2, "Replay of %s on %s stopped: %s", s.path.c_str(), s.name.c_str(), pcap_geterr(s.file));
                s.lastReplayFrames = s.replayFrames;
                s.lastReplayUs = NowUs() - s.startUs;
                EndReplay(s);
                return UINT64_MAX;
            }
            s.havePending = true;
        }
        const uint64_t ts = uint64_t(s.pendHdr->ts.tv_sec) * 1000000u + uint64_t(s.pendHdr->ts.tv_usec);
        if (s.replayFrames == 0)
            s.firstTs = ts;
        if (s.paced) {
            uint64_t due = s.startUs + (ts > s.firstTs ? ts - s.firstTs : 0);
            uint64_t now = NowUs();
            if (due > now)
                return due - now;
        }
        s.havePending = false;
        ++s.replayFrames;
        Deliver(s, *regs, s.pendData, *s.pendHdr, ts, uptime);
    }
    return 0;
}

// What a file source does this turn; returns microseconds until it next
// needs a turn.
uint64_t TurnFile(Source& s, bool needed, uint64_t now)
{
    if (now >= s.nextCheckUs || s.bootPending) {
        s.nextCheckUs = now + kFileCheckUs;
        FileId id = StatFile(s.path);
        bool fresh = s.bootPending ? id.exists : (id.exists && !(id == s.seen));
        s.bootPending = false;
        if (fresh) {
            s.seen = id;
            if (needed)
                StartReplay(s);
        } else if (!id.exists) {
            s.seen = id;
        }
    }
    if (!needed) {
        EndReplay(s);
        return s.nextCheckUs - now;
    }
    uint64_t wait = ReadFile(s);
    return std::min(wait, s.nextCheckUs > now ? s.nextCheckUs - now : 0);
}

uint64_t g_nextDueUs = UINT64_MAX;   // core thread

}  // namespace

// ---- loop hooks -----------------------------------------------------------------------------

// The sources are built again when the configuration changed or when an
// interface they capture on (or wait for) went away or was made after the
// last build: the kernel gives an interface made again a new ifIndex.
void CaptureConfigure()
{
    std::string fp = Fingerprint();
    std::vector<KX_NETIF_IF_T*> kernel = NetifKernelList();
    auto current = [&] {
        return g_configured && fp == g_fingerprint && InterfacesSeen(g_captureNames, kernel) == g_interfacesSeen;
    };
    {
        std::lock_guard<std::mutex> g(g_mu);
        if (current())
            return;
    }
    KX_NETIF_IF_T* dflt = NetifKernelDefault();
    std::vector<std::pair<KX_NETIF_IF_T*, int>> flags;
    {
        std::lock_guard<std::mutex> g(g_mu);
        if (current())
            return;
        RebuildLocked(fp, kernel, dflt, &flags);
    }
    {
        DispatchGuard dg(DispatchMutex());
        for (auto& [rec, on] : flags)
            rec->monitored = on;
    }
    LoopWake();
}

void CaptureTurn()
{
    const uint64_t now = NowUs();
    if (!g_commandAdded) {
        g_commandAdded = true;
        ConsoleAddCommand("capture stats", "Show the capture counters of each monitored interface.",
                          "capture stats", [](const CommandCall&) {
                              ConsoleWrite(CaptureStatsText());
                              return true;
                          });
    }
    if (now >= g_nextConfigCheckUs) {
        g_nextConfigCheckUs = now + kConfigCheckUs;
        CaptureConfigure();
    }

    std::vector<SourcePtr> sources, retired;
    std::vector<bool> needed;
    int bufferKB;
    {
        std::lock_guard<std::mutex> g(g_mu);
        sources = g_sources;
        retired.swap(g_retired);
        for (const SourcePtr& s : sources)
            needed.push_back(!s->regs.empty());
        bufferKB = g_bufferKB;
        g_needSync = false;
    }
    for (const SourcePtr& s : retired) {
        CloseLive(*s);
        EndReplay(*s);
    }

    uint64_t next = UINT64_MAX;
    for (size_t i = 0; i < sources.size(); ++i) {
        Source& s = *sources[i];
        if (s.isFile) {
            next = std::min(next, TurnFile(s, needed[i], now));
            continue;
        }
        if (needed[i] && !s.live) {
            if (now >= s.retryAtUs)
                OpenLive(sources[i], bufferKB);
            if (!s.live && s.retryAtUs != UINT64_MAX)
                next = std::min(next, s.retryAtUs > now ? s.retryAtUs - now : 0);
        } else if (!needed[i] && s.live) {
            CloseLive(s);
        }
        if (s.live && s.more)
            ReadLive(sources[i]);
        if (s.live && s.more)
            next = 0;
    }
    g_nextDueUs = next == UINT64_MAX ? UINT64_MAX : NowUs() + next;
}

int CaptureNextDueMs()
{
    if (g_needSync.load())
        return 0;
    if (g_nextDueUs == UINT64_MAX)
        return -1;
    uint64_t now = NowUs();
    if (g_nextDueUs <= now)
        return 0;
    return int(std::min<uint64_t>((g_nextDueUs - now + 999) / 1000, 60000));
}

bool CaptureDeliverFrame(uint32_t ifIndex, const unsigned char* frame, uint32_t caplen, uint32_t wirelen,
                         uint64_t stampUs, uint32_t time)
{
    SourcePtr s;
    {
        std::lock_guard<std::mutex> g(g_mu);
        s = FindSourceLocked(ifIndex);
    }
    if (!s)
        return false;
    std::shared_ptr<const RegList> regs = Snapshot(*s);
    pcap_pkthdr h{};
    h.caplen = caplen;
    h.len = wirelen;
    Deliver(*s, *regs, frame, h, stampUs, time);
    return true;
}

std::vector<KX_NETIF_IF_T*> CaptureFileInterfaces()
{
    std::vector<KX_NETIF_IF_T*> out;
    std::lock_guard<std::mutex> g(g_mu);
    for (const SourcePtr& s : g_sources)
        if (s->isFile)
            out.push_back(s->rec);
    return out;
}

std::string CaptureStatsText()
{
    std::vector<SourcePtr> sources;
    std::vector<size_t> regCounts;
    {
        std::lock_guard<std::mutex> g(g_mu);
        sources = g_sources;
        for (const SourcePtr& s : sources)
            regCounts.push_back(s->regs.size());
    }
    std::string out;
    char line[512];
    if (sources.empty())
        return "no interface is monitored\n";
    for (size_t i = 0; i < sources.size(); ++i) {
        Source& s = *sources[i];
        if (OnCoreThread())
            RefreshDrops(s);
        snprintf(line, sizeof line,
                 "%u %s %s registrations=%zu open=%d received=%llu kernelDrops=%llu notDelivered=%llu",
                 s.ifIndex, s.name.c_str(), s.isFile ? "file" : "live", regCounts[i],
                 s.isFile ? s.file != nullptr : s.live != nullptr,
                 (unsigned long long)s.received.load(), (unsigned long long)s.kernelDrops.load(),
                 (unsigned long long)s.notDelivered.load());
        out += line;
        if (s.isFile) {
            snprintf(line, sizeof line, " replays=%llu lastReplayFrames=%llu lastReplayUs=%llu",
                     (unsigned long long)s.replays, (unsigned long long)s.lastReplayFrames,
                     (unsigned long long)s.lastReplayUs);
            out += line;
        }
        out += "\n";
    }
    return out;
}

}  // namespace corvel

using namespace corvel;

namespace {

int RegisterAny(int ifIndex, const KX_NETIF_FILTER_T& filter, KX_PACKET_FN cb, void* user, bool frag, int flags)
{
    if (!cb || ifIndex <= 0 || !FilterValid(filter))
        return 0;
    CaptureConfigure();
    int id = 0;
    {
        std::lock_guard<std::mutex> g(g_mu);
        SourcePtr src = FindSourceLocked(uint32_t(ifIndex));
        if (!src)
            return 0;
        do {
            id = g_nextId;
            g_nextId = g_nextId == INT32_MAX ? 1 : g_nextId + 1;
        } while (g_regs.count(id));
        auto reg = std::make_shared<Reg>();
        reg->id = id;
        reg->filter = filter;   // the caller's filter may go away
        if (reg->filter.mode == 1)
            reg->filter.count = 0;
        reg->cb = cb;
        reg->user = user;
        reg->frag = frag;
        reg->appLayer = (flags & KX_NETIF_APPLICATION_LAYER) != 0;
        src->regs.push_back(reg);
        RebuildSnapshot(*src);
        g_regs[id] = {src, reg};
        g_needSync = true;
    }
    if (!OnCoreThread())
        LoopWake();
    return id;
}

}  // namespace

extern "C" int KXNetifRegister(int ifIndex, KX_NETIF_FILTER_T filter, KX_PACKET_FN cb, void* user, int flags)
{
    return RegisterAny(ifIndex, filter, cb, user, false, flags);
}

extern "C" int KXNetifRegisterFrag(int ifIndex, KX_NETIF_FILTER_T filter, KX_PACKET_FN cb, void* user, int flags)
{
    return RegisterAny(ifIndex, filter, cb, user, true, flags);
}

extern "C" void KXNetifDeregister(int id)
{
    if (id == 0)
        return;
    bool removed = false;
    {
        std::lock_guard<std::mutex> g(g_mu);
        auto it = g_regs.find(id);
        if (it == g_regs.end())
            return;
        SourcePtr src = it->second.first;
        std::shared_ptr<Reg> reg = it->second.second;
        reg->alive.store(false, std::memory_order_release);
        g_regs.erase(it);
        auto pos = std::find(src->regs.begin(), src->regs.end(), reg);
        if (pos != src->regs.end()) {
            src->regs.erase(pos);
            RebuildSnapshot(*src);
        }
        removed = src->regs.empty();
        g_needSync = true;
    }
    if (removed && !OnCoreThread())
        LoopWake();
}

extern "C" int KXGetPromiscMode(void)
{
    CaptureConfigure();
    return g_promisc.load();
}

extern "C" int KXPromiscModeSupported(int mode)
{
    return mode == 1 || mode == 2;
}

extern "C" void KXSetPromiscMode(int mode)
{
    CaptureConfigure();
    if (!KXPromiscModeSupported(mode)) {
        KXLog(3, "Promiscuous mode %d is not taken (1 off, 2 on)", mode);
        return;
    }
    std::lock_guard<std::mutex> g(g_mu);
    g_promisc = mode;
    ApplyPromiscLocked();
}
