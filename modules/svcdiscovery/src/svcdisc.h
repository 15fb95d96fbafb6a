// Passive service discovery: control rows that watch an interface, find the
// TCP and UDP services that answer there and their clients, keep a client
// history, create agent configuration rows for services on this host, and
// keep what they found across restarts in "svcdisc.<row>" files.
#ifndef SVCDISC_SVCDISC_H
#define SVCDISC_SVCDISC_H

#include <kx/kx.h>
#include <pordel/ctrlgroup.h>
#include <pordel/ctrlrow.h>
#include <sarn/resolver.h>

#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#define SVCDISC_EXPORT __attribute__((visibility("default")))

namespace tesvcdiscovery {

class CSdGrpRow;
class CArchive;

// Caps on what outside traffic can make the monitor hold; the oldest entry
// goes when a cap is reached.
constexpr size_t kMaxPendingConns = 65536;
constexpr size_t kMaxCandidates = 16384;
// Caps on what a row keeps of discovered services: a service discovered
// beyond the first cap is not kept, a client beyond the second is not
// listed, and the oldest history interval makes room for the newest.
constexpr size_t kMaxDiscovered = 16384;
constexpr size_t kMaxClients = 65536;
constexpr size_t kMaxHistoryClients = 65536;
// Longest name kept in a record or read back from a record file.
constexpr uint32_t kMaxNameLength = 255;
// Seconds whose hundredths still fit a 32-bit tick count.
constexpr int64_t kMaxSeconds = 42949672;

// The console calls of the automatic configuration; tests replace them.
struct ConsoleOps {
    int (*execute)(const char* line);
    int (*getValue)(const char* name, char* buf, int size);
    // the owner text of agent configuration row n; false when there is none
    bool (*configOwner)(int row, std::string* owner);
    // the configuration row after row (0: the first) and its owner; false at the end
    bool (*nextConfigRow)(int after, int* row, std::string* owner);
};
ConsoleOps& Console();
// Text quoted for a console line so it stays one argument.
std::string Quote(const std::string& text);

// One service, client or client-history entry.
class CSdSvcType {
public:
    CSdSvcType() = default;
    CSdSvcType(const CSdSvcType& other) { *this = other; }
    CSdSvcType& operator=(const CSdSvcType& other);
    ~CSdSvcType();

    void ResetTimeInactive();
    void ResetTimeInactive(uint32_t now);
    uint32_t TimeInactive(uint32_t now) const { return now - lastActive; }
    bool Expired(uint32_t now) const { return uint32_t(now - lastActive) >= timeout; }

    // -1/0/1; keyLength -1: 12 without the client, 16 with it
    int Compare(const CSdSvcType& other, int keyLength, bool withClient) const;
    // index sub-identifiers after the control index
    void BuildOID(std::vector<uint32_t>* out, bool withClient, bool withTime) const;

    void ResolveAddrs(sarn::CKXResolver* resolver);
    std::string ClientName() const;
    std::string ServerName() const;
    void SetNames(const std::string& client, const std::string& server);

    // automatic configuration rows (only for this host's own address), made
    // and destroyed with the rights of the control row's requesters
    // (authority: KXGetRequestAuthority texts joined)
    void CreateServerConfigEntry(const std::string& owner, const KX_OBJID_T& dataSource,
                                 const std::string& authority);
    void CreateClientConfigEntry(const std::string& owner, const KX_OBJID_T& dataSource,
                                 const std::string& authority);
    int ConfigRow() const { return configRow; }
    // Destroys the configuration rows made for control rows of this owner
    // that no record of this process holds: rows saved with the agent's
    // state while their records lived, which would otherwise come back
    // beside new ones.
    static void RemoveStrayConfigRows(const std::string& owner, const std::string& authority);

    void Store(CArchive& ar) const;
    bool Load(CArchive& ar);

    static void Configure();
    static std::string m_serverCfgFile, m_clientCfgFile;
    static unsigned char m_masterIp[4];

    uint32_t histTime = 0;
    unsigned char server[4] = {0, 0, 0, 0};
    unsigned char client[4] = {0, 0, 0, 0};
    int32_t port = 0;
    std::string descr;
    int32_t transport = 0;       // 2 TCP, 3 UDP
    uint32_t timeout = 0;        // ticks
    uint32_t lastActive = 0;

private:
    static void ResolverProc(std::string address, const hostent* result, void* user, unsigned id);
    void CreateConfigEntry(const std::string& file, const std::string& owner, const KX_OBJID_T& dataSource,
                           const std::string& authority);
    void RemoveConfigEntry();
    void CancelLookups();

    // guarded by the names lock: the resolver's thread writes them
    std::string clientName, serverName;
    // Each lookup's answer names the slot it fills, so no lock is held while
    // a lookup is queued (the resolver answers under its own lock).
    struct Slot {
        CSdSvcType* rec;
        bool client;
    };
    Slot slots[2] = {{nullptr, true}, {nullptr, false}};
    // the core's thread alone uses these
    sarn::CKXResolver* resolver = nullptr;
    unsigned cliLookup = 0, srvLookup = 0;
    int configRow = 0;
    std::string configOwner;
    std::string configAuthority;
};

// A sorted list of owned records, in the order of their index.
class CSdRecList {
public:
    enum Kind { SERVICE, CLIENT, HISTORY };
    explicit CSdRecList(Kind kind) : m_kind(kind) {}
    virtual ~CSdRecList() { Clear(); }
    CSdRecList(const CSdRecList&) = delete;
    CSdRecList& operator=(const CSdRecList&) = delete;

    int Compare(const CSdSvcType& a, const CSdSvcType& b, int keyLength = -1) const;
    // position of an equal record, or -1
    int Find(const CSdSvcType& key) const;
    // takes ownership; false (record untouched) when the key is present
    bool Insert(CSdSvcType* rec);
    void Erase(size_t pos);                    // deletes the record
    CSdSvcType* Take(size_t pos);              // gives it up
    std::vector<CSdSvcType*> TakeAll();        // gives every record up, in order
    void EraseFirst(size_t n);                 // deletes the first n in one step
    void Clear();
    size_t Size() const { return m_items.size(); }
    CSdSvcType* At(size_t i) const { return m_items[i]; }
    Kind GetKind() const { return m_kind; }

    // Data-table requests below one control row. base: the registered
    // column's identifier followed by the control index.
    int GetData(KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx, int rowIndex) const;
    int GetNextData(KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx, int rowIndex) const;

protected:
    bool FillColumn(KX_VARBIND_T* vb, int column, const CSdSvcType& r) const;
    std::vector<uint32_t> Suffix(const CSdSvcType& r) const;

    Kind m_kind;
    std::vector<CSdSvcType*> m_items;
};

// ---- the packet monitor -------------------------------------------------------------------

// One packet of a connection, end points in address order.
struct CSdSvcConn {
    uint32_t low = 0, high = 0;        // network order
    uint16_t lowPort = 0, highPort = 0;
    uint32_t time = 0;
    uint8_t protocol = 0;
    uint8_t flags = 0;
    bool replySeen = false;
    int32_t payload = 0;
    bool direction = false;            // true: the first packet went high to low

    // false for anything but a whole IPv4 TCP or UDP header (fragments
    // after the first, short or inconsistent headers)
    bool Create(const KX_PACKET_T* pkt);
    void Update(const CSdSvcConn& other);
    bool IsConnStart() const;
    bool IsConnEstablished() const;
    uint32_t ServerAddr() const { return direction ? low : high; }
    uint32_t ClientAddr() const { return direction ? high : low; }
    uint16_t ServerPort() const { return direction ? lowPort : highPort; }
    int Transport() const { return protocol == 6 ? 2 : 3; }
};

struct MonitorSettings {
    unsigned char client[4] = {0, 0, 0, 0};
    unsigned char server[4] = {0, 0, 0, 0};
    int transport = 1;
    int minPort = 0, maxPort = 65535;
    uint32_t window = 0, timeout = 0;  // ticks
    uint32_t threshold = 1, samples = 1;
};

// A service seen established but not yet discovered.
struct CSdSvcMonElem {
    CSdSvcType svc;
    std::vector<uint32_t> times;       // connections of the current window
    std::vector<uint32_t> samples;     // oldest connection of each window that made the threshold
    uint32_t lastSeen = 0;
    int InExpectedWindow(uint32_t t, uint32_t window) const;
    uint32_t Reference(uint32_t t) const;
};

typedef void (*SD_SERVICE_FN)(CSdSvcType* rec, void* user, bool discovered);

class CSdSvcMonitor;

// The rows capturing on one interface share one packet registration: a
// frame is decoded once and offered only to the rows whose address filter
// it can match, so rows watching other hosts cost a busy interface nothing.
// Rows are offered a frame in the order they joined, as their own
// registrations would have been.
class CSdIfDispatch {
public:
    explicit CSdIfDispatch(int ifIndex = 0) : m_ifIndex(ifIndex) {}
    ~CSdIfDispatch();
    CSdIfDispatch(const CSdIfDispatch&) = delete;
    CSdIfDispatch& operator=(const CSdIfDispatch&) = delete;

    void Add(CSdSvcMonitor* m);
    void Remove(CSdSvcMonitor* m);
    bool Empty() const { return m_members == 0; }
    void OnPacket(const KX_PACKET_T* pkt);
    // rows a frame was offered to, for tests and measurements
    uint64_t Offered() const { return m_offered; }

    // The interface's dispatcher, registered with the core when its first
    // row joins; it goes when its last row leaves. The core's thread alone
    // calls these, as it alone delivers frames.
    static void Attach(int ifIndex, CSdSvcMonitor* m);
    static void Detach(int ifIndex, CSdSvcMonitor* m);

private:
    struct Member {
        CSdSvcMonitor* mon;
        uint64_t seq;
    };
    using Members = std::vector<Member>;
    static void PktProc(const KX_PACKET_T* pkt, void* user);
    Members& ListFor(uint32_t key) { return key ? m_byAddr[key] : m_any; }
    void Compact();

    int m_ifIndex;
    int m_pktId = 0;
    Members m_any;                                     // rows without an address filter
    std::unordered_map<uint32_t, Members> m_byAddr;    // by the address a frame must carry
    size_t m_members = 0;
    uint64_t m_nextSeq = 0;
    uint64_t m_offered = 0;
    bool m_busy = false;                               // a frame is being offered
    bool m_removed = false;                            // members left during it
};

class CSdSvcMonitor {
public:
    CSdSvcMonitor() = default;
    ~CSdSvcMonitor();
    CSdSvcMonitor(const CSdSvcMonitor&) = delete;
    CSdSvcMonitor& operator=(const CSdSvcMonitor&) = delete;

    // settings only (tests feed packets and timer runs themselves)
    void Configure(const MonitorSettings& s, SD_SERVICE_FN cb, void* user);
    // settings from the row, then the core's timer and packet registration
    void Create(const CSdGrpRow& row, SD_SERVICE_FN cb, void* user);

    void OnPacket(const KX_PACKET_T* pkt);
    // a frame already decoded
    void OnConn(const CSdSvcConn& c);
    void OnTimer(uint32_t now);
    // the address every frame of the row's filter carries (network order),
    // 0 when its filter names no address
    uint32_t AddressKey() const;

    size_t PendingCount() const { return m_pending.size(); }
    size_t CandidateCount() const { return m_candidates.size(); }
    size_t DiscoveredCount() const { return m_discovered.Size(); }

private:
    struct ConnKey {
        uint32_t low, high;
        uint16_t lowPort, highPort;
        uint8_t protocol;
        bool operator==(const ConnKey& o) const
        {
            return low == o.low && high == o.high && lowPort == o.lowPort && highPort == o.highPort &&
                   protocol == o.protocol;
        }
    };
    struct ConnHash {
        size_t operator()(const ConnKey& k) const
        {
            uint64_t h = (uint64_t(k.low) << 32 | k.high) * 0x9E3779B97F4A7C15ull;
            h ^= (uint64_t(k.lowPort) << 24 | uint64_t(k.highPort) << 8 | k.protocol) * 0xC2B2AE3D27D4EB4Full;
            return size_t(h ^ (h >> 29));
        }
    };
    using ConnList = std::list<std::pair<ConnKey, CSdSvcConn>>;   // oldest packet first
    using ElemList = std::list<CSdSvcMonElem>;                    // least recently counted first
    struct SvcKey {
        uint32_t server;
        uint16_t port;
        uint8_t transport;
        bool operator==(const SvcKey& o) const
        {
            return server == o.server && port == o.port && transport == o.transport;
        }
    };
    struct SvcHash {
        size_t operator()(const SvcKey& k) const
        {
            uint64_t h = (uint64_t(k.server) << 24 | uint64_t(k.port) << 8 | k.transport) * 0x9E3779B97F4A7C15ull;
            return size_t(h ^ (h >> 31));
        }
    };

    static int TimerProc(uint32_t id, uint32_t now, void* user);
    bool FilterPkt(const CSdSvcConn& c) const;
    void ProcessServiceList(const CSdSvcConn& c);
    void Report(CSdSvcType* known, const CSdSvcConn& c);

    MonitorSettings m_set;
    SD_SERVICE_FN m_cb = nullptr;
    void* m_user = nullptr;
    int m_ifIndex = 0;
    bool m_attached = false;
    uint32_t m_timerId = 0;
    ConnList m_pendingOrder;
    std::unordered_map<ConnKey, ConnList::iterator, ConnHash> m_pending;
    ElemList m_candOrder;
    std::unordered_map<SvcKey, ElemList::iterator, SvcHash> m_candidates;
    CSdRecList m_discovered{CSdRecList::SERVICE};
    bool m_fullLogged = false;
};

// ---- the tables of a row ---------------------------------------------------------------------

class CSdSvcTable : public CSdRecList {
public:
    explicit CSdSvcTable(CSdGrpRow* row) : CSdRecList(SERVICE), m_row(row) {}
    ~CSdSvcTable() override;
    void NormalActivate();
    void StopDataCollection();
    void OnService(CSdSvcType* rec, bool discovered);
    bool Load(CArchive& ar);
    CSdSvcMonitor* Monitor() const { return m_monitor; }

private:
    static void ServiceProc(CSdSvcType* rec, void* user, bool discovered);
    CSdGrpRow* m_row;
    CSdSvcMonitor* m_monitor = nullptr;
};

class CSdSvcCliTable : public CSdRecList {
public:
    explicit CSdSvcCliTable(CSdGrpRow* row) : CSdRecList(CLIENT), m_row(row) {}
    void Add(const CSdSvcType& rec);
    void Remove(const CSdSvcType& rec);
    void Store(CArchive& ar) const;

private:
    CSdGrpRow* m_row;
};

class CSdSvcCliHistTable : public CSdRecList {
public:
    explicit CSdSvcCliHistTable(CSdGrpRow* row) : CSdRecList(HISTORY), m_row(row) {}
    ~CSdSvcCliHistTable() override { StopDataCollection(); }
    void NormalActivate();
    void StopDataCollection();
    void OnTimer(uint32_t now);
    void SetIntervalStart(uint32_t t) { m_start = t; }
    uint32_t IntervalStart() const { return m_start; }
    // deletes the records of the oldest interval
    void DropOldestInterval();

private:
    static int TimerProc(uint32_t id, uint32_t now, void* user);
    CSdGrpRow* m_row;
    uint32_t m_start = 0;
    int32_t m_steps = 0;
    uint32_t m_timerId = 0;
};

// ---- the control row and group ---------------------------------------------------------------

struct RowSettings {
    std::string descr = "Unknown";
    unsigned char client[4] = {0, 0, 0, 0};
    unsigned char server[4] = {0, 0, 0, 0};
    int32_t transport = 1;
    int32_t minPort = 0, maxPort = 65535;
    int32_t bucketsRequested = 0, bucketsGranted = 0;
    int32_t history = 0, window = 3600, threshold = 20, samples = 1, timeout = 86400;
    int32_t clients = 1;
};

class CSdGrpRow : public CCtrlRow {
public:
    CSdGrpRow(int index, sarn::CKXResolver* resolver);
    ~CSdGrpRow() override;
    static CCtrlRow* New(int index);

    int GetCtrlVar(KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx) const override;
    int SetCtrlVar(KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx, KX_SNMPERROR_T* err) override;
    int GetData(KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx) const override;
    int GetNextData(KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx) const override;
    bool IsReady() const override;
    void OnActivate() override;
    void OnDeactivate() override;
    void OnDataControlOn() override { NormalActivate(); }
    void OnDataControlOff() override { StopDataCollection(); }

    void NormalActivate();
    void StopDataCollection();
    void OnService(CSdSvcType* rec, bool discovered);
    bool HasData() const;
    void DoHist();

    const RowSettings& Settings() const { return m_set; }
    RowSettings& MutableSettings() { return m_set; }
    std::string OwnerText() const;
    sarn::CKXResolver* Resolver() const { return m_resolver; }
    CSdSvcTable* Services() const { return m_services; }
    CSdSvcCliTable* Clients() const { return m_clients; }
    CSdSvcCliHistTable* History() const { return m_history; }
    std::string RecordPath() const;
    // the requesters that made or changed the row: what it does on its own
    // (configuration rows and their files) has no more than their rights
    const std::string& Authority() const { return m_authority; }

    // the table objects alone, for tests without the core's registration
    void CreateTables();
    void DeleteTables();

private:
    CSdSvcTable* m_services = nullptr;
    CSdSvcCliTable* m_clients = nullptr;
    CSdSvcCliHistTable* m_history = nullptr;
    RowSettings m_set;
    RowSettings m_saved;
    uint64_t m_savedFor = 0;
    bool m_hasSaved = false;
    // the data source came with the saved rows at start, not monitored then
    bool m_sourceWaits = false;
    sarn::CKXResolver* m_resolver;
    std::string m_authority;
};

class CSdGrp : public CCtrlGroup {
public:
    CSdGrp();
    ~CSdGrp() override;
    bool Init();
    sarn::CKXResolver* Resolver() const { return m_resolver; }

    static int GetProc(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx);
    static int GetNextProc(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx);
    static int SetProc(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx, KX_SNMPERROR_T* err);
    static int GetDataProc(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx);
    static int GetNextDataProc(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx);

    static CSdGrp* m_this;
    static KX_MIBVAR_T m_vars[39];

private:
    sarn::CKXResolver* m_resolver;
    int m_handle = 0;
};

// The discovery record file of one row.
class CArchive {
public:
    enum EMode { STORE = 0, LOAD = 1 };
    CArchive(EMode mode, const std::string& path);
    ~CArchive();
    CArchive(const CArchive&) = delete;
    CArchive& operator=(const CArchive&) = delete;

    bool Valid() const { return m_fd >= 0 && !m_bad; }
    // each throws CArchiveException when the archive is not valid for it
    void Store(const std::string& s);
    void Store(uint64_t v);
    void Store(int64_t v);
    // limit: the longest string accepted; a longer one throws
    void Load(std::string& s, uint32_t limit);
    void Load(uint64_t& v);
    void Load(int64_t& v);

private:
    void Write(const void* p, size_t n);
    void Read(void* p, size_t n);
    void CheckStore();
    void CheckLoad();
    EMode m_mode;
    int m_fd = -1;
    bool m_bad = false;
    std::string m_out;
};

struct CArchiveException {
    std::string message;
};

} // namespace tesvcdiscovery

extern "C" {
extern SVCDISC_EXPORT tesvcdiscovery::CSdGrp* svcdiscovery;
extern SVCDISC_EXPORT volatile unsigned char svcdisc_shutdown;
}

#endif
