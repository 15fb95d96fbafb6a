// The protocol directory: built-in entries for what the decoder recognises,
// entries managers add, listeners, the lookups by number, the per-packet
// classification and the saved file.
//
// Everything runs under the dispatch lock, so module callbacks (which hold
// it already) see one consistent directory and listeners run on the same
// thread as the change that fired them.
#include "host/protocol_dir.h"

#include "agent/engine.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <sstream>
#include <vector>

namespace corvel {
namespace {

// Keeps protocol entries keyed by a layer path such as ether2, ip, tcp, 80, held in two maps to
// the same objects: one ordered by index octets, one by local index. D() creates the state on
// first use, adds the built-ins and then applies the saved lines. Insert and KXPDirDelete change
// both maps and call RebuildCaches, so PDirClassify and PDirAddApplicationLayer can label packets
// from plain pointers without searching. The public setters check the entry, change it and then
// call Notify, while PDirSave writes the committed entries in the form PDirLoadText reads back.
constexpr uint32_t kEther2 = 1, kIp = 0x0800, kArp = 0x0806, kIcmp = 1, kTcp = 6, kUdp = 17;
// Insert refuses to grow past this and KXPDirPreviewProto answers 0 at the same point, so the two
// must go on testing the same limit.
constexpr int kMaxEntries = 4096;

struct Listener {
    KX_PDIR_USER_FN cb;
    void* user;
};

// Well-known application protocols of the built-in directory.
struct App {
    uint32_t transport;
    uint16_t port;
    const char* name;
};
// Table order decides local indexes: the six lower entries take 1 to 6, ftp-data 7 and syslog 29,
// so the first manager entry gets 30. A row added here takes 30 itself, and a saved manager entry
// numbered 30 then clashes on loading and is skipped. Each pair of transport and port may appear
// once.
const App kApps[] = {
    {kTcp, 20, "ftp-data"}, {kTcp, 21, "ftp"},     {kTcp, 22, "ssh"},     {kTcp, 23, "telnet"},
    {kTcp, 25, "smtp"},     {kTcp, 53, "dns"},     {kTcp, 80, "http"},    {kTcp, 110, "pop3"},
    {kTcp, 119, "nntp"},    {kTcp, 143, "imap"},   {kTcp, 179, "bgp"},    {kTcp, 389, "ldap"},
    {kTcp, 443, "https"},   {kTcp, 445, "smb"},    {kTcp, 3306, "mysql"}, {kUdp, 53, "dns"},
    {kUdp, 67, "bootps"},   {kUdp, 68, "bootpc"},  {kUdp, 69, "tftp"},    {kUdp, 123, "ntp"},
    {kUdp, 161, "snmp"},    {kUdp, 162, "snmptrap"}, {kUdp, 514, "syslog"},
};

// Owns the entries through plain pointers: both maps hold the same objects, and nothing is freed
// when a Dir is destroyed, so whoever deletes one must delete the entries first.
struct Dir {
    // index octets -> entry; std::string compares its bytes unsigned, a prefix first
    std::map<std::string, PDIR_ENTRY_T*> byIndex;
    std::map<int, PDIR_ENTRY_T*> byLocal;
    // Grows past every index used and never goes back, so a deleted entry's local index is not
    // given out again while this Dir lives.
    int nextLocal = 1;
    int nextNl = 0;
    std::map<int, int> nextAl;   // network-layer number -> next application-layer number
    std::map<uint32_t, Listener> listeners;
    // Zero is kept out of the sequence because KXPDirRegisterUser answers 0 for failure.
    uint32_t nextListener = 1;
    // what the decoder's layers map to
    PDIR_ENTRY_T* ether2 = nullptr;
    PDIR_ENTRY_T* ip = nullptr;
    PDIR_ENTRY_T* arp = nullptr;
    PDIR_ENTRY_T* icmp = nullptr;
    PDIR_ENTRY_T* tcp = nullptr;
    PDIR_ENTRY_T* udp = nullptr;
    // One slot per port number, null where no entry names the port. Slot 0 stays null because
    // Recognised asks for a port of at least 1.
    std::unique_ptr<PDIR_ENTRY_T*[]> tcpPort{new PDIR_ENTRY_T*[65536]()};
    std::unique_ptr<PDIR_ENTRY_T*[]> udpPort{new PDIR_ENTRY_T*[65536]()};
    int saveWriter = 0;
};

Dir* g_dir = nullptr;

std::string Key(const PDIR_ENTRY_T* e)
{
    return std::string(reinterpret_cast<const char*>(e->index), size_t(e->indexLen));
}

// Each identifier is four octets, high octet first, after the leading length octet: layer 1 starts
// at octet 5, and 0 0 8 0 there reads as 0x0800.
uint32_t LayerId(const unsigned char* index, int layer)
{
    const unsigned char* p = index + 1 + 4 * layer;
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// The parameters follow the identifiers and a second count octet, so their place depends on the
// number of layers: with two layers they are octets 10 and 11.
unsigned char LayerParam(const unsigned char* index, int layers, int layer)
{
    return index[1 + 4 * layers + 1 + layer];
}

// The index octets of a layer path with zero parameters.
std::string PathIndex(std::initializer_list<uint32_t> ids)
{
    // For ether2, ip, tcp, 80 this gives 16, then 0 0 0 1, 0 0 8 0, 0 0 0 6, 0 0 0 80, then 4 and
    // four zeros: 22 octets.
    std::string s;
    s.push_back(char(4 * ids.size()));
    for (uint32_t id : ids) {
        s.push_back(char(id >> 24));
        s.push_back(char(id >> 16));
        s.push_back(char(id >> 8));
        s.push_back(char(id));
    }
    s.push_back(char(ids.size()));
    s.append(ids.size(), '\0');
    return s;
}

// Checks the form 4n, 4n octets, n, n octets (every sub-identifier an
// octet); fills octets and the layer count.
bool ParseIndex(const uint32_t* ids, int count, unsigned char* octets, int* layers)
{
    // Seven is the shortest valid form, one layer: 4, four octets, 1, one parameter.
    if (!ids || count < 7 || count > KX_PDIR_MAX_INDEX)
        return false;
    if (ids[0] == 0 || ids[0] % 4 != 0)
        return false;
    const uint32_t n = ids[0] / 4;
    // The order matters: bounding n first keeps 5 * n from wrapping, and the length test makes
    // sure ids[1 + 4 * n] lies inside the array before it is read.
    if (n > KX_PDIR_MAX_LAYERS || uint32_t(count) != 5 * n + 2 || ids[1 + 4 * n] != n)
        return false;
    for (int i = 0; i < count; ++i) {
        if (ids[i] > 255)
            return false;
        octets[i] = (unsigned char)ids[i];
    }
    *layers = int(n);
    return true;
}

// Whether the decoder recognises the protocol: a path it decodes, with no
// parameter bit (none is offered).
bool Recognised(const unsigned char* index, int layers)
{
    // One non-zero parameter makes the whole path unrecognised, which also keeps such an entry out
    // of the port caches.
    for (int i = 0; i < layers; ++i)
        if (LayerParam(index, layers, i) != 0)
            return false;
    if (LayerId(index, 0) != kEther2)
        return false;
    if (layers == 1)
        return true;
    const uint32_t net = LayerId(index, 1);
    if (net == kArp)
        return layers == 2;
    if (net != kIp)
        return false;
    if (layers == 2)
        return true;
    const uint32_t tr = LayerId(index, 2);
    if (tr == kIcmp)
        return layers == 3;
    if (tr != kTcp && tr != kUdp)
        return false;
    if (layers == 3)
        return true;
    const uint32_t port = LayerId(index, 3);
    return layers == 4 && port >= 1 && port <= 65535;
}

// The same number means different things at different layers: 1 is ether2 at layer 0 and icmp at
// layer 2, so the position has to be passed along.
const char* LayerName(uint32_t id, int layer)
{
    switch (layer) {
    case 0:
        return id == kEther2 ? "ether2" : nullptr;
    case 1:
        return id == kIp ? "ip" : id == kArp ? "arp" : nullptr;
    case 2:
        return id == kIcmp ? "icmp" : id == kTcp ? "tcp" : id == kUdp ? "udp" : nullptr;
    default:
        return nullptr;
    }
}

// A description for an entry a manager made without one: the layers by name
// where known, else their identifiers.
std::string DefaultDescr(const unsigned char* index, int layers)
{
    std::string out;
    for (int i = 0; i < layers; ++i) {
        const uint32_t id = LayerId(index, i);
        const char* name = LayerName(id, i);
        if (!out.empty())
            out += '.';
        out += name ? name : std::to_string(id);
    }
    // Describe copies this with its terminating zero into descr, so the cut bounds that copy at 65
    // bytes.
    if (out.size() > 64)
        out.resize(64);
    return out;
}

// Parameters must match as well as identifiers, so an ip entry with another parameter octet is not
// the parent. Answers null when the directory has no such entry.
PDIR_ENTRY_T* ParentOf(const PDIR_ENTRY_T& e, int layers)
{
    // the same path and parameters, cut to that many layers
    const int n = e.layerCount;
    std::string k;
    k.push_back(char(4 * layers));
    k.append(reinterpret_cast<const char*>(e.index + 1), size_t(4 * layers));
    k.push_back(char(layers));
    k.append(reinterpret_cast<const char*>(e.index + 1 + 4 * n + 1), size_t(layers));
    auto it = g_dir->byIndex.find(k);
    return it == g_dir->byIndex.end() ? nullptr : it->second;
}

// Fills everything but the local index and the numbers.
void Describe(PDIR_ENTRY_T* e, const unsigned char* octets, int count, int layers)
{
    // Clears the local index, type, owner and the committed and undeletable marks too, so callers
    // set those afterwards.
    memset(e, 0, sizeof *e);
    memcpy(e->index, octets, size_t(count));
    e->indexLen = count;
    e->layerCount = layers;
    e->status = 2;
    // Zero is a real number for both, so -1 marks an entry that has none. Link entries keep -1 in
    // both.
    e->nlNumber = -1;
    e->alNumber = -1;
    const bool known = Recognised(octets, layers);
    e->addressMapCfg = e->hostCfg = e->matrixCfg = KX_PDIR_NOTSUPPORTED;
    if (layers == 1) {
        e->kind = LayerId(octets, 0) == kEther2 ? KX_PDIR_KIND_LINK : KX_PDIR_KIND_UNKNOWN;
    } else if (layers == 2) {
        e->kind = KX_PDIR_KIND_NETWORK;
        // Any two-layer path counts as a network entry, but only ip and arp get an address length
        // and settings that can be switched on. For the rest all three settings stay unsupported,
        // and SetCfg will not change them.
        if (known) {
            e->addrLength = 4;
            e->addressMapCfg = e->hostCfg = e->matrixCfg = KX_PDIR_SUPPORTEDOFF;
        }
    } else {
        e->kind = KX_PDIR_KIND_ABOVE_NETWORK;
        if (known)
            e->hostCfg = e->matrixCfg = KX_PDIR_SUPPORTEDOFF;
    }
    std::string d = DefaultDescr(octets, layers);
    memcpy(e->descr, d.c_str(), d.size() + 1);
}

// Network-layer and application-layer numbers of a new entry; numbers grow
// with the local index because entries are numbered as they come.
void Number(PDIR_ENTRY_T* e)
{
    // With the built-ins, ip gets network number 0 and arp 1; under ip, icmp gets application
    // number 0, tcp 1, udp 2 and ftp-data 3.
    if (e->layerCount == 2) {
        e->nlNumber = g_dir->nextNl++;
        return;
    }
    if (e->layerCount < 3)
        return;
    PDIR_ENTRY_T* net = ParentOf(*e, 2);
    // An entry made before its network entry becomes unknown and stays unnumbered even if that
    // network entry is added later, since numbering happens once, in Insert.
    if (!net || net->nlNumber < 0) {
        e->kind = KX_PDIR_KIND_UNKNOWN;
        return;
    }
    e->nlNumber = net->nlNumber;
    // The map starts a missing counter at 0, so each network entry has its own sequence from 0.
    e->alNumber = g_dir->nextAl[net->nlNumber]++;
}

// Must run after each change to byIndex. Otherwise a new port would go unseen by the packet path,
// and a deleted entry would leave a dangling pointer in a cache.
void RebuildCaches()
{
    Dir& d = *g_dir;
    auto find = [&](std::initializer_list<uint32_t> ids) -> PDIR_ENTRY_T* {
        auto it = d.byIndex.find(PathIndex(ids));
        return it == d.byIndex.end() ? nullptr : it->second;
    };
    d.ether2 = find({kEther2});
    d.ip = find({kEther2, kIp});
    d.arp = find({kEther2, kArp});
    d.icmp = find({kEther2, kIp, kIcmp});
    d.tcp = find({kEther2, kIp, kTcp});
    d.udp = find({kEther2, kIp, kUdp});
    std::fill(d.tcpPort.get(), d.tcpPort.get() + 65536, nullptr);
    std::fill(d.udpPort.get(), d.udpPort.get() + 65536, nullptr);
    for (auto& [key, e] : d.byIndex) {
        // Recognised also guarantees a port from 1 to 65535, which keeps the array index below in
        // range.
        if (e->layerCount != 4 || !Recognised(e->index, 4))
            continue;
        const uint32_t port = LayerId(e->index, 3);
        (LayerId(e->index, 2) == kTcp ? d.tcpPort : d.udpPort)[port] = e;
    }
}

// Calls listeners in order of id, working from a list of ids taken beforehand because a callback
// may register or deregister. A listener added during the round is not called for this event.
void Notify(int kind, PDIR_ENTRY_T* e)
{
    std::vector<uint32_t> ids;
    for (auto& [id, l] : g_dir->listeners)
        ids.push_back(id);
    for (uint32_t id : ids) {
        auto it = g_dir->listeners.find(id);   // a listener may remove others
        if (it == g_dir->listeners.end())
            continue;
        // Copied because the callback may deregister itself, which destroys the map node while the
        // call is still running.
        Listener l = it->second;
        l.cb(kind, e, l.user);
    }
}

// Makes an entry, or answers null with nothing changed when the directory is full, the path exists
// or the local index is taken. A localIndex of 0 or less asks for the next free one; the loader
// passes the saved one. The entry starts inactive and uncommitted, and no listener is told: that
// is left to the caller.
PDIR_ENTRY_T* Insert(const unsigned char* octets, int count, int layers, int localIndex)
{
    Dir& d = *g_dir;
    if (int(d.byIndex.size()) >= kMaxEntries)
        return nullptr;
    std::string key(reinterpret_cast<const char*>(octets), size_t(count));
    if (d.byIndex.count(key))
        return nullptr;
    if (localIndex <= 0) {
        if (d.nextLocal >= INT32_MAX)
            return nullptr;
        localIndex = d.nextLocal;
    }
    if (d.byLocal.count(localIndex))
        return nullptr;
    auto* e = new PDIR_ENTRY_T;
    Describe(e, octets, count, layers);
    e->localIndex = localIndex;
    // Number looks up the network entry through byIndex, so that entry has to be in the map
    // already.
    Number(e);
    d.byIndex[key] = e;
    d.byLocal[localIndex] = e;
    if (localIndex >= d.nextLocal)
        d.nextLocal = localIndex + 1;
    RebuildCaches();
    return e;
}

// Insert's result is used directly, so each path must be new and the directory must have room. Its
// values replace the defaults set by Describe and make the entry active, saved and impossible to
// delete.
PDIR_ENTRY_T* AddBuiltin(std::initializer_list<uint32_t> ids, const char* descr, unsigned char type, int amap,
                         int host, int matrix)
{
    std::string k = PathIndex(ids);
    PDIR_ENTRY_T* e = Insert(reinterpret_cast<const unsigned char*>(k.data()), int(k.size()), int(ids.size()), 0);
    snprintf(e->descr, sizeof e->descr, "%s", descr);
    e->type = type;
    e->addressMapCfg = amap;
    e->hostCfg = host;
    e->matrixCfg = matrix;
    e->status = 1;
    e->committed = 1;
    e->undeletable = 1;
    return e;
}

// Lower layers come first, because Number needs ip in place before it can number what runs over
// it.
void Builtins()
{
    const int NS = KX_PDIR_NOTSUPPORTED, ON = KX_PDIR_SUPPORTEDON;
    const unsigned char X = KX_PDIR_TYPE_EXTENSIBLE, A = KX_PDIR_TYPE_ADDRESS_RECOGNITION;
    AddBuiltin({kEther2}, "ether2", X, NS, NS, NS);
    AddBuiltin({kEther2, kIp}, "ip", X | A, ON, ON, ON);
    AddBuiltin({kEther2, kArp}, "arp", A, ON, ON, ON);
    AddBuiltin({kEther2, kIp, kIcmp}, "icmp", 0, NS, ON, ON);
    AddBuiltin({kEther2, kIp, kTcp}, "tcp", X, NS, ON, ON);
    AddBuiltin({kEther2, kIp, kUdp}, "udp", X, NS, ON, ON);
    for (const App& a : kApps)
        AddBuiltin({kEther2, kIp, a.transport, a.port}, a.name, 0, NS, ON, ON);
}

std::string ConfigPath()
{
    const char* dir = KXGetConfigDir();
    if (!dir || !*dir)
        return "";
    std::string path = dir;
    if (path.back() != '/')
        path += '/';
    return path + kPDirSaveFile;
}

// A missing file is the normal state before the first save and is not logged. Reading stops once
// about 4 MiB have been collected.
void LoadSaved()
{
    std::string path = ConfigPath();
    if (path.empty())
        return;
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno != ENOENT)
            KXLog(2, "Protocol directory: cannot read %s: %s", path.c_str(), strerror(errno));
        return;
    }
    std::string text;
    char buf[8192];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0 && text.size() < (4u << 20))
        text.append(buf, size_t(n));
    close(fd);
    PDirLoadText(text);
}

// Callers hold the dispatch lock, and the first call takes it again through LoadSaved and
// PDirLoadText, so that lock must allow re-entry by the same thread.
Dir& D()
{
    if (!g_dir) {
        // Set before the two calls below, since Builtins works on g_dir and PDirLoadText calls D()
        // again, which would otherwise start over without end.
        g_dir = new Dir;
        Builtins();
        LoadSaved();
        // The writer ignores the stream it is given, because the directory goes to a file of its
        // own.
        g_dir->saveWriter = SaveStateAddWriter([](FILE*) { PDirSave(); });
    }
    return *g_dir;
}

// Compares the pointer itself and not just the index, so an entry filled by KXPDirPreviewProto,
// whose local index is 0, is refused by the setters.
bool Valid(const PDIR_ENTRY_T* e)
{
    if (!e)
        return false;
    auto it = D().byLocal.find(e->localIndex);
    return it != D().byLocal.end() && it->second == e;
}

// The three public setters share this through a member pointer. An unsupported setting cannot be
// turned into a supported one, and setting the present value succeeds without a notification.
int SetCfg(PDIR_ENTRY_T* e, int32_t PDIR_ENTRY_T::*field, int value)
{
    DispatchGuard g(DispatchMutex());
    if (!Valid(e) || (value != 2 && value != 3) || e->*field == KX_PDIR_NOTSUPPORTED)
        return 0;
    if (e->*field == value)
        return 1;
    e->*field = value;
    Notify(KX_PDIR_CHANGED, e);
    return 1;
}

std::string Hex(const unsigned char* p, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        out += digits[p[i] >> 4];
        out += digits[p[i] & 15];
    }
    // A dash stands for an empty text, since an empty word would vanish when the loader splits the
    // line at spaces.
    return out.empty() ? "-" : out;
}

// Takes lower-case digits only, as Hex writes them, and max counts octets, not digits.
bool Unhex(const std::string& text, std::string* out, size_t max)
{
    out->clear();
    if (text == "-")
        return true;
    if (text.size() % 2 || text.size() / 2 > max)
        return false;
    for (size_t i = 0; i < text.size(); i += 2) {
        int v = 0;
        for (size_t j = i; j < i + 2; ++j) {
            char c = text[j];
            int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
            if (d < 0)
                return false;
            v = v * 16 + d;
        }
        out->push_back(char(v));
    }
    return true;
}

bool ParseInt(const std::string& s, long lo, long hi, long* out)
{
    // Ten characters are enough for the largest 32-bit index, 2147483647.
    if (s.empty() || s.size() > 10)
        return false;
    char* end = nullptr;
    errno = 0;
    long v = strtol(s.c_str(), &end, 10);
    if (errno || *end || v < lo || v > hi)
        return false;
    *out = v;
    return true;
}

// Texts are kept as C strings.
bool NoNul(const std::string& s)
{
    return s.find('\0') == std::string::npos;
}

}  // namespace

// ---- classification ----------------------------------------------------------------------------

void PDirClassify(KX_PACKET_T* pkt)
{
    // Takes no lock itself, so the caller must hold the dispatch lock while this runs and while it
    // uses the entry pointers, which KXPDirDelete can free.
    Dir& d = D();
    for (int i = 0; i < pkt->layerCount; ++i) {
        PDIR_ENTRY_T* e = nullptr;
        // Number and position must both fit, as 6 means tcp only in the third layer. Any other
        // layer gets a null entry. Whether an entry is active is not looked at here.
        switch (pkt->layerProto[i]) {
        case 0x01000001:
            e = i == 0 ? d.ether2 : nullptr;
            break;
        case kIp:
            e = i == 1 ? d.ip : nullptr;
            break;
        case kArp:
            e = i == 1 ? d.arp : nullptr;
            break;
        case kIcmp:
            e = i == 2 ? d.icmp : nullptr;
            break;
        case kTcp:
            e = i == 2 ? d.tcp : nullptr;
            break;
        case kUdp:
            e = i == 2 ? d.udp : nullptr;
            break;
        default:
            break;
        }
        pkt->pdirEntry[i] = e;
    }
}

void PDirAddApplicationLayer(KX_PACKET_T* pkt)
{
    Dir& d = D();
    // An application layer over tcp or udp, named by the lower of its known ports.
    const int t = pkt->layerCount - 1;
    // Only a frame with exactly three layers goes on, and there must be room for a fourth.
    if (t != 2 || pkt->layerCount >= KX_PACKET_MAX_LAYERS)
        return;
    const uint32_t proto = pkt->layerProto[t];
    if (proto != kTcp && proto != kUdp)
        return;
    const uint32_t off = pkt->layerOffset[t];
    // The frame must hold the transport header: octets 0 to 3 are read for both protocols, and
    // octet 12 for tcp as well.
    const unsigned char* h = pkt->frame + off;
    const uint32_t sport = uint32_t(h[0] << 8 | h[1]), dport = uint32_t(h[2] << 8 | h[3]);
    PDIR_ENTRY_T** ports = proto == kTcp ? d.tcpPort.get() : d.udpPort.get();
    const uint32_t lo = std::min(sport, dport), hi = std::max(sport, dport);
    // Ports 51000 and 443 give https through the lower one; 1024 and 3306 give mysql, because the
    // lower one has no entry. With 22 and 80 both known, ssh wins.
    PDIR_ENTRY_T* e = ports[lo] ? ports[lo] : ports[hi];
    if (!e)
        return;
    // The upper half of octet 12 counts 32-bit words, so 0x50 gives 5 * 4 = 20 octets; a udp
    // header is always 8.
    const uint32_t hdr = proto == kTcp ? uint32_t(h[12] >> 4) * 4 : 8u;
    pkt->layerProto[t + 1] = ports[lo] ? lo : hi;
    pkt->layerOffset[t + 1] = off + hdr;
    pkt->pdirEntry[t + 1] = e;
    ++pkt->layerCount;
}

// ---- saved state -------------------------------------------------------------------------------

std::string PDirSaveText()
{
    DispatchGuard g(DispatchMutex());
    std::ostringstream out;
    out << "# protocol directory: local index, status, address map, host and matrix settings, index, "
           "description, owner (hex)\n";
    for (auto& [local, e] : D().byLocal) {
        // An entry from KXPDirCreateProto starts uncommitted and is left out until its committed
        // field is set. Network and application numbers are not saved either; loading hands them
        // out afresh in line order.
        if (!e->committed)
            continue;
        // Description and owner go out in hex so that spaces or line breaks in them cannot split
        // the line.
        out << "proto " << e->localIndex << ' ' << int(e->status) << ' ' << e->addressMapCfg << ' ' << e->hostCfg
            << ' ' << e->matrixCfg << ' ' << Hex(e->index, size_t(e->indexLen)) << ' '
            << Hex(reinterpret_cast<const unsigned char*>(e->descr), strlen(e->descr)) << ' '
            << Hex(reinterpret_cast<const unsigned char*>(e->owner), strlen(e->owner)) << '\n';
    }
    return out.str();
}

bool PDirSave()
{
    std::string path = ConfigPath();
    if (path.empty())
        return false;
    std::string text = PDirSaveText();
    // The text goes to a temporary file beside the real one, which is replaced by rename only
    // after a full write and fsync. A failure on the way leaves the previous file as it was.
    std::string tmp = path + ".tmp";
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        KXLogStateWrite(path.c_str(), 0, (tmp + ": " + strerror(errno)).c_str());
        return false;
    }
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += size_t(n);
    }
    bool ok = done == text.size() && fsync(fd) == 0;
    // close comes first in the expression so the descriptor is released even when the write has
    // failed.
    ok = close(fd) == 0 && ok;
    if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
        KXLogStateWrite(path.c_str(), 0, strerror(errno));
        unlink(tmp.c_str());
        return false;
    }
    KXLogStateWrite(path.c_str(), 1, nullptr);
    return true;
}

// Applies what it can line by line and tells no listener about the changes. Loading the same text
// twice is harmless: entries already there are matched by index and set again.
int PDirLoadText(const std::string& text)
{
    DispatchGuard g(DispatchMutex());
    Dir& d = D();
    std::istringstream in(text);
    std::string line;
    int taken = 0, lineNo = 0;
    while (std::getline(in, line)) {
        ++lineNo;
        if (line.empty() || line[0] == '#')
            continue;
        std::istringstream words(line);
        std::string w[9], extra;
        for (auto& s : w)
            words >> s;
        long local, status, amap, host, matrix;
        std::string index, descr, owner;
        // The local index stops one short of INT32_MAX so that Insert can still add 1 to it, and a
        // tenth word rejects the line.
        bool ok = !(words >> extra) && w[0] == "proto" && ParseInt(w[1], 1, INT32_MAX - 1, &local) &&
                  ParseInt(w[2], 1, 2, &status) && ParseInt(w[3], 1, 3, &amap) && ParseInt(w[4], 1, 3, &host) &&
                  ParseInt(w[5], 1, 3, &matrix) && Unhex(w[6], &index, KX_PDIR_MAX_INDEX) &&
                  Unhex(w[7], &descr, 64) && Unhex(w[8], &owner, 127) && NoNul(descr) && NoNul(owner);
        uint32_t ids[KX_PDIR_MAX_INDEX];
        unsigned char octets[KX_PDIR_MAX_INDEX];
        int layers = 0;
        if (ok) {
            for (size_t i = 0; i < index.size(); ++i)
                ids[i] = (unsigned char)index[i];
            ok = ParseIndex(ids, int(index.size()), octets, &layers);
        }
        if (!ok) {
            KXLog(2, "Protocol directory: saved line %d does not parse; skipped", lineNo);
            continue;
        }
        PDIR_ENTRY_T* e = nullptr;
        auto it = d.byIndex.find(index);
        if (it != d.byIndex.end()) {
            e = it->second;
            // A built-in keeps its present local index whatever the line says, so its saved
            // settings still apply after the table has been renumbered. For other entries a
            // different index means a second line for the same path.
            if (!e->undeletable && e->localIndex != local) {
                KXLog(2, "Protocol directory: saved line %d names an entry twice; skipped", lineNo);
                continue;
            }
        } else {
            e = Insert(octets, int(index.size()), layers, int(local));
            if (!e) {
                KXLog(2, "Protocol directory: saved line %d clashes with another entry; skipped", lineNo);
                continue;
            }
            e->committed = 1;
        }
        e->status = (unsigned char)status;
        // A setting changes only if both the directory and the line call it supported, so a saved
        // file cannot enable what the entry does not offer.
        for (auto [field, v] : {std::pair{&PDIR_ENTRY_T::addressMapCfg, amap}, {&PDIR_ENTRY_T::hostCfg, host},
                                {&PDIR_ENTRY_T::matrixCfg, matrix}})
            if (e->*field != KX_PDIR_NOTSUPPORTED && v != KX_PDIR_NOTSUPPORTED)
                e->*field = int32_t(v);
        // An empty description keeps the present one, while an empty owner below clears the owner.
        if (!descr.empty())
            snprintf(e->descr, sizeof e->descr, "%s", descr.c_str());
        snprintf(e->owner, sizeof e->owner, "%s", owner.c_str());
        ++taken;
    }
    return taken;
}

// Frees the entries, so pointers from before are dead. The new Dir neither reads the saved file
// nor registers a writer, which keeps tests apart from the configuration directory.
void PDirResetForTests()
{
    DispatchGuard g(DispatchMutex());
    if (g_dir) {
        SaveStateRemoveWriter(g_dir->saveWriter);
        for (auto& [k, e] : g_dir->byIndex)
            delete e;
        delete g_dir;
        g_dir = nullptr;
    }
    g_dir = new Dir;
    Builtins();
}

}  // namespace corvel

using namespace corvel;

// ---- keys and ordered lookups ------------------------------------------------------------------

int COctetString::Set(const uint32_t* ids, int count)
{
    m_len = 0;
    // Keeps the identifiers even when they form no complete index, because the ordered lookups
    // accept partial keys. One more than the longest index is kept, so an overlong key still sorts
    // after an entry it begins with.
    for (int i = 0; ids && i < count && i < KX_PDIR_MAX_INDEX + 1; ++i)
        m_ids[m_len++] = ids[i];
    unsigned char octets[KX_PDIR_MAX_INDEX];
    int layers = 0;
    m_complete = ParseIndex(ids, count, octets, &layers);
    return m_complete ? 0 : -1;
}

// Negative means the key sorts before the octets. A prefix comes first, the same order as byIndex,
// and the ordered lookups depend on that agreement.
int COctetString::Compare(const unsigned char* octets, int length) const
{
    for (int i = 0; i < m_len && i < length; ++i)
        if (m_ids[i] != octets[i])
            return m_ids[i] < octets[i] ? -1 : 1;
    return m_len < length ? -1 : m_len > length ? 1 : 0;
}

PDIR_ENTRY_T* CPDirTable::FindFirst() const
{
    DispatchGuard g(DispatchMutex());
    Dir& d = D();
    return d.byIndex.empty() ? nullptr : d.byIndex.begin()->second;
}

PDIR_ENTRY_T* CPDirTable::Find(const COctetString& key) const
{
    DispatchGuard g(DispatchMutex());
    if (!key.Complete())
        return nullptr;
    for (auto& [k, e] : D().byIndex)
        if (key.Compare(e->index, e->indexLen) == 0)
            return e;
    return nullptr;
}

// The map is walked in index order, so the first entry not before the key is the answer. An empty
// key gives the first entry.
PDIR_ENTRY_T* CPDirTable::FindAtOrAfter(const COctetString& key) const
{
    DispatchGuard g(DispatchMutex());
    for (auto& [k, e] : D().byIndex)
        if (key.Compare(e->index, e->indexLen) <= 0)
            return e;
    return nullptr;
}

// Passing each result's index back in walks the whole directory, and the walk goes on even if that
// entry has been deleted in between.
PDIR_ENTRY_T* CPDirTable::FindAfter(const COctetString& key) const
{
    DispatchGuard g(DispatchMutex());
    for (auto& [k, e] : D().byIndex)
        if (key.Compare(e->index, e->indexLen) < 0)
            return e;
    return nullptr;
}

CPDirTable* KXPDirGetTable()
{
    static CPDirTable table;
    return &table;
}

// ---- entries ---------------------------------------------------------------------------------------

extern "C" PDIR_ENTRY_T* KXPDirCreateProto(const uint32_t* ids, int count)
{
    DispatchGuard g(DispatchMutex());
    unsigned char octets[KX_PDIR_MAX_INDEX];
    int layers = 0;
    if (!ParseIndex(ids, count, octets, &layers))
        return nullptr;
    // Insert uses g_dir directly, so the directory has to exist before it is called.
    D();
    PDIR_ENTRY_T* e = Insert(octets, count, layers, 0);
    if (e)
        Notify(KX_PDIR_CREATED, e);
    return e;
}

// Answers whether KXPDirCreateProto would succeed and, if out is given, shows the defaults without
// adding anything. Local index and numbers stay unset, and the kind may still become unknown on
// creation if the network entry is missing.
extern "C" int KXPDirPreviewProto(const uint32_t* ids, int count, PDIR_ENTRY_T* out)
{
    DispatchGuard g(DispatchMutex());
    unsigned char octets[KX_PDIR_MAX_INDEX];
    int layers = 0;
    if (!ParseIndex(ids, count, octets, &layers))
        return 0;
    Dir& d = D();
    if (d.byIndex.count(std::string(reinterpret_cast<const char*>(octets), size_t(count))) ||
        int(d.byIndex.size()) >= kMaxEntries || d.nextLocal >= INT32_MAX)
        return 0;
    if (out)
        Describe(out, octets, count, layers);
    return 1;
}

// Text too long for the field is cut, and listeners are told even when the text is unchanged. The
// directory keeps its own copy.
extern "C" int KXPDirSetDescr(PDIR_ENTRY_T* e, const char* text)
{
    DispatchGuard g(DispatchMutex());
    if (!Valid(e) || !text)
        return 0;
    snprintf(e->descr, sizeof e->descr, "%s", text);
    Notify(KX_PDIR_CHANGED, e);
    return 1;
}

extern "C" int KXPDirSetOwner(PDIR_ENTRY_T* e, const char* text)
{
    DispatchGuard g(DispatchMutex());
    if (!Valid(e) || !text)
        return 0;
    snprintf(e->owner, sizeof e->owner, "%s", text);
    Notify(KX_PDIR_CHANGED, e);
    return 1;
}

extern "C" int KXPDirSetAddressMapCfg(PDIR_ENTRY_T* e, int value)
{
    return SetCfg(e, &PDIR_ENTRY_T::addressMapCfg, value);
}

extern "C" int KXPDirSetHostCfg(PDIR_ENTRY_T* e, int value)
{
    return SetCfg(e, &PDIR_ENTRY_T::hostCfg, value);
}

extern "C" int KXPDirSetMatrixCfg(PDIR_ENTRY_T* e, int value)
{
    return SetCfg(e, &PDIR_ENTRY_T::matrixCfg, value);
}

extern "C" int KXPDirActivate(PDIR_ENTRY_T* e)
{
    DispatchGuard g(DispatchMutex());
    if (!Valid(e))
        return 0;
    if (e->status != 1) {
        e->status = 1;
        Notify(KX_PDIR_CHANGED, e);
    }
    return 1;
}

extern "C" int KXPDirDeactivate(PDIR_ENTRY_T* e)
{
    DispatchGuard g(DispatchMutex());
    if (!Valid(e))
        return 0;
    if (e->status != 2) {
        e->status = 2;
        Notify(KX_PDIR_CHANGED, e);
    }
    return 1;
}

extern "C" int KXPDirDelete(PDIR_ENTRY_T* e)
{
    DispatchGuard g(DispatchMutex());
    if (!Valid(e) || e->undeletable)
        return 0;
    // Sent while the entry is still in both maps, so listeners can look it up as well as read it.
    Notify(KX_PDIR_DELETED, e);   // listeners still read it
    Dir& d = D();
    d.byIndex.erase(Key(e));
    d.byLocal.erase(e->localIndex);
    // Comes before the delete so that no cache still points at the entry when it is freed. Entries
    // layered above it stay and keep their numbers.
    RebuildCaches();
    delete e;
    return 1;
}

// ---- listeners ---------------------------------------------------------------------------------------

extern "C" uint32_t KXPDirRegisterUser(KX_PDIR_USER_FN cb, void* user)
{
    DispatchGuard g(DispatchMutex());
    if (!cb)
        return 0;
    Dir& d = D();
    uint32_t id = d.nextListener++;
    // After the counter wraps it restarts at 1, as 0 must stay free to mean failure.
    if (d.nextListener == 0)
        d.nextListener = 1;
    d.listeners[id] = {cb, user};
    return id;
}

extern "C" void KXPDirDeregisterUser(uint32_t id)
{
    if (id == 0)
        return;
    DispatchGuard g(DispatchMutex());
    D().listeners.erase(id);
}

// ---- numbers -------------------------------------------------------------------------------------------

extern "C" int KXPDirGetNlCount(void)
{
    DispatchGuard g(DispatchMutex());
    return D().nextNl;
}

extern "C" int KXPDirGetHighestIndex(void)
{
    DispatchGuard g(DispatchMutex());
    Dir& d = D();
    return d.byLocal.empty() ? 0 : d.byLocal.rbegin()->first;
}

extern "C" PDIR_ENTRY_T* KXPDirFindProto(int localIndex)
{
    DispatchGuard g(DispatchMutex());
    auto& m = D().byLocal;
    auto it = m.find(localIndex);
    return it == m.end() ? nullptr : it->second;
}

// Answers the entry with the smallest number at or above the one asked for, stepping over gaps: if
// 2 was deleted, asking for 2 gives 3. All entries are scanned because loaded lines may bring
// numbers out of local index order.
extern "C" PDIR_ENTRY_T* KXPDirFindNetProto(int nlNumber)
{
    DispatchGuard g(DispatchMutex());
    PDIR_ENTRY_T* best = nullptr;
    for (auto& [local, e] : D().byLocal)
        if (e->kind == KX_PDIR_KIND_NETWORK && e->nlNumber >= nlNumber && (!best || e->nlNumber < best->nlNumber))
            best = e;
    return best;
}

// Searches by local index, not network number: with the built-ins, 1 gives ip, which has local
// index 2.
extern "C" PDIR_ENTRY_T* KXPDirFindFirstNetProto(int localIndex)
{
    DispatchGuard g(DispatchMutex());
    auto& m = D().byLocal;
    for (auto it = m.lower_bound(localIndex); it != m.end(); ++it)
        if (it->second->kind == KX_PDIR_KIND_NETWORK)
            return it->second;
    return nullptr;
}

extern "C" PDIR_ENTRY_T* KXPDirFindAppProto(int nlNumber, int alNumber)
{
    DispatchGuard g(DispatchMutex());
    // Without this, asking for -1 and -1 would match the unnumbered link entry.
    if (nlNumber < 0 || alNumber < 0)
        return nullptr;
    for (auto& [local, e] : D().byLocal)
        if (e->nlNumber == nlNumber && e->alNumber == alNumber)
            return e;
    return nullptr;
}

// Any entry further up the same path counts, not just the next layer. A null entry is answered as
// terminal.
extern "C" int KXPDirIsTerminal(const PDIR_ENTRY_T* e)
{
    DispatchGuard g(DispatchMutex());
    if (!e)
        return 1;
    const int n = e->layerCount;
    for (auto& [k, c] : D().byIndex) {
        if (c == e || c->layerCount <= n)
            continue;
        const int m = c->layerCount;
        // The parameters start at different places in the two indexes: comparing ip with tcp, the
        // two parameter octets begin at 10 in one and 14 in the other.
        if (memcmp(c->index + 1, e->index + 1, size_t(4 * n)) == 0 &&
            memcmp(c->index + 1 + 4 * m + 1, e->index + 1 + 4 * n + 1, size_t(n)) == 0)
            return 0;
    }
    return 1;
}
