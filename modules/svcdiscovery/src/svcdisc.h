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
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#define SVCDISC_EXPORT __attribute__((visibility("default")))

namespace tesvcdiscovery {

class CSdGrpRow;
class CArchive;
struct CSdIfPool;

// Caps on what all rows capturing on one interface hold together, whatever
// the number of rows: outside traffic's half-open connections, candidate
// services and the connection times they count (the least recently counted
// candidate makes room, and a candidate alone keeps only its newest times),
// and discovered services (one beyond the cap is not kept).
constexpr size_t kMaxPendingConns = 65536;
constexpr size_t kMaxCandidates = 16384;
constexpr size_t kMaxConnTimes = 1048576;
constexpr size_t kMaxDiscovered = 16384;
// Records of the rows' own tables (services, clients and client history)
// on one interface together; beyond it a client is not listed and history
// gives up the row's oldest interval.
constexpr size_t kMaxIfRecords = 131072;
// Caps on what one row keeps: a client beyond the first is not listed, and
// the oldest history interval makes room for the newest.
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
    // takes ownership; false (record untouched) when the key is present or
    // the interface's records are at their cap
    bool Insert(CSdSvcType* rec);
    void Erase(size_t pos);                    // deletes the record
    CSdSvcType* Take(size_t pos);              // gives it up
    std::vector<CSdSvcType*> TakeAll();        // gives every record up, in order
    void EraseFirst(size_t n);                 // deletes the first n in one step
    // deletes, in one step, those the predicate names; answers how many
    template <class Pred> size_t EraseIf(Pred pred);
    void Clear();
    size_t Size() const { return m_items.size(); }
    CSdSvcType* At(size_t i) const { return m_items[i]; }
    Kind GetKind() const { return m_kind; }
    // the interface whose record cap the list counts against (none: no cap)
    void SetPool(std::shared_ptr<CSdIfPool> pool);
    // the interface's records are at their cap
    bool Full() const;

    // Data-table requests below one control row. base: the registered
    // column's identifier followed by the control index.
    int GetData(KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx, int rowIndex) const;
    int GetNextData(KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx, int rowIndex) const;

protected:
    bool FillColumn(KX_VARBIND_T* vb, int column, const CSdSvcType& r) const;
    std::vector<uint32_t> Suffix(const CSdSvcType& r) const;

    Kind m_kind;
    std::vector<CSdSvcType*> m_items;
    std::shared_ptr<CSdIfPool> m_pool;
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
    bool operator==(const MonitorSettings& o) const;
    // the address every frame of the filter carries (network order), 0 when
    // it names no address
    uint32_t AddressKey() const;
};

// A service seen established but not yet discovered.
struct CSdSvcMonElem {
    CSdSvcType svc;
    std::deque<uint32_t> times;        // connections of the current window
    std::vector<uint32_t> samples;     // oldest connection of each window that made the threshold
    uint32_t lastSeen = 0;
    int InExpectedWindow(uint32_t t, uint32_t window) const;
    uint32_t Reference(uint32_t t) const;
};

// A report of a discovery or an expiry; after a timer run's expiries, one
// call with a null record ends them.
typedef void (*SD_SERVICE_FN)(CSdSvcType* rec, void* user, bool discovered);

class CSdSvcMonitor;

struct SdConnKey {
    uint32_t low, high;
    uint16_t lowPort, highPort;
    uint8_t protocol;
    bool operator==(const SdConnKey& o) const
    {
        return low == o.low && high == o.high && lowPort == o.lowPort && highPort == o.highPort &&
               protocol == o.protocol;
    }
};

// What the monitors and row tables of one interface hold together, with the
// order in which entries of any monitor make room at a cap. A monitor made
// alone (tests) has a pool of its own.
struct CSdIfPool {
    struct Pending {
        CSdSvcMonitor* owner;
        SdConnKey key;
        CSdSvcConn conn;
    };
    struct Candidate {
        CSdSvcMonitor* owner;
        CSdSvcMonElem elem;
    };
    std::list<Pending> pending;          // oldest packet first
    std::list<Candidate> candidates;     // least recently counted first
    size_t times = 0;                    // connection times the candidates hold
    size_t discovered = 0;
    size_t records = 0;                  // records of the rows' tables
    bool fullLogged = false;
    // the pool of an interface, made when first asked for; it goes with the
    // last row table or monitor that holds it
    static std::shared_ptr<CSdIfPool> For(int ifIndex);
};

template <class Pred> size_t CSdRecList::EraseIf(Pred pred)
{
    size_t kept = 0;
    for (CSdSvcType* r : m_items) {
        if (pred(*r))
            delete r;
        else
            m_items[kept++] = r;
    }
    const size_t gone = m_items.size() - kept;
    m_items.resize(kept);
    if (m_pool)
        m_pool->records -= gone;
    return gone;
}

// The rows capturing on one interface share one packet registration, and
// rows whose monitor settings are equal share one monitor: a frame is
// decoded once and offered once to each distinct monitor whose address
// filter it can match, so neither the work per frame nor what the rows
// hold grows with rows that do the same thing. Monitors are offered a frame
// in the order they were made; a monitor reports to its rows in the order
// they joined.
class CSdIfDispatch {
public:
    // pool: what its monitors hold counts against it; none: a pool of its own
    explicit CSdIfDispatch(int ifIndex = 0, std::shared_ptr<CSdIfPool> pool = nullptr);
    ~CSdIfDispatch();
    CSdIfDispatch(const CSdIfDispatch&) = delete;
    CSdIfDispatch& operator=(const CSdIfDispatch&) = delete;

    // The monitor of these settings, made (without a timer) when no row
    // has them yet; the callback and user join its reports.
    CSdSvcMonitor* Join(const MonitorSettings& s, SD_SERVICE_FN cb, void* user);
    // The user leaves; a monitor left without users goes (once its
    // callbacks have returned).
    void Leave(CSdSvcMonitor* m, void* user);
    bool Empty() const { return m_members == 0; }
    void OnPacket(const KX_PACKET_T* pkt);
    // frames decoded, and monitors a frame was offered to, for tests and measurements
    uint64_t Decoded() const { return m_decoded; }
    uint64_t Offered() const { return m_offered; }
    size_t Monitors() const { return m_members; }
    const std::shared_ptr<CSdIfPool>& Pool() const { return m_pool; }

    // The interface's dispatcher, registered with the core when its first
    // row joins; it goes when its last row leaves. The core's thread alone
    // calls these, as it alone delivers frames.
    static CSdSvcMonitor* Attach(int ifIndex, const MonitorSettings& s, SD_SERVICE_FN cb, void* user);
    static void Detach(int ifIndex, CSdSvcMonitor* m, void* user);

private:
    struct Member {
        CSdSvcMonitor* mon;
        uint64_t seq;
    };
    using Members = std::vector<Member>;
    static void PktProc(const KX_PACKET_T* pkt, void* user);
    Members& ListFor(uint32_t key) { return key ? m_byAddr[key] : m_any; }
    void Remove(CSdSvcMonitor* m);
    void Compact();

    int m_ifIndex;
    int m_pktId = 0;
    std::shared_ptr<CSdIfPool> m_pool;
    Members m_any;                                     // monitors without an address filter
    std::unordered_map<uint32_t, Members> m_byAddr;    // by the address a frame must carry
    size_t m_members = 0;
    uint64_t m_nextSeq = 0;
    uint64_t m_decoded = 0;
    uint64_t m_offered = 0;
    bool m_busy = false;                               // a frame is being offered
    bool m_removed = false;                            // members left during it
};

class CSdSvcMonitor {
public:
    // pool: what the monitor holds counts against it; none: a pool of its own
    explicit CSdSvcMonitor(std::shared_ptr<CSdIfPool> pool = nullptr);
    ~CSdSvcMonitor();
    CSdSvcMonitor(const CSdSvcMonitor&) = delete;
    CSdSvcMonitor& operator=(const CSdSvcMonitor&) = delete;

    // settings and the first user (tests feed packets and timer runs themselves)
    void Configure(const MonitorSettings& s, SD_SERVICE_FN cb, void* user);
    // the monitor settings of a row
    static MonitorSettings SettingsOf(const CSdGrpRow& row);
    const MonitorSettings& Settings() const { return m_set; }
    void Subscribe(SD_SERVICE_FN cb, void* user);
    // false once no user is left
    bool Unsubscribe(void* user);
    // the core's timer, for a monitor of the core's packets (once: again, a no-op)
    void StartTimer();

    void OnPacket(const KX_PACKET_T* pkt);
    // a frame already decoded
    void OnConn(const CSdSvcConn& c);
    void OnTimer(uint32_t now);

    size_t PendingCount() const { return m_pending.size(); }
    size_t CandidateCount() const { return m_candidates.size(); }
    size_t DiscoveredCount() const { return m_discovered.Size(); }
    size_t TimesCount() const;

    // Left by its last user during one of its own callbacks: it goes once
    // they have returned.
    bool Orphaned() const { return m_orphan && m_depth == 0; }
    void Orphan() { m_orphan = true; }
    bool InCallback() const { return m_depth > 0; }

private:
    struct ConnHash {
        size_t operator()(const SdConnKey& k) const
        {
            uint64_t h = (uint64_t(k.low) << 32 | k.high) * 0x9E3779B97F4A7C15ull;
            h ^= (uint64_t(k.lowPort) << 24 | uint64_t(k.highPort) << 8 | k.protocol) * 0xC2B2AE3D27D4EB4Full;
            return size_t(h ^ (h >> 29));
        }
    };
    using ConnList = std::list<CSdIfPool::Pending>;
    using ElemList = std::list<CSdIfPool::Candidate>;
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
    struct Subscriber {
        SD_SERVICE_FN cb;
        void* user;
    };

    static int TimerProc(uint32_t id, uint32_t now, void* user);
    bool FilterPkt(const CSdSvcConn& c) const;
    void ProcessServiceList(const CSdSvcConn& c);
    void Report(CSdSvcType* known, const CSdSvcConn& c);
    void Notify(CSdSvcType* rec, bool discovered);
    void CompactSubs();
    static SvcKey KeyOf(const CSdSvcType& r);
    // candidates leave through here, so the pool's counts stay right
    void DropCandidate(ElemList::iterator it);
    void DropPending(ConnList::iterator it);
    void DropOldestTime(CSdSvcMonElem& e);

    MonitorSettings m_set;
    std::vector<Subscriber> m_subs;
    bool m_subsRemoved = false;
    int m_depth = 0;
    bool m_orphan = false;
    uint32_t m_timerId = 0;
    std::shared_ptr<CSdIfPool> m_pool;
    std::unordered_map<SdConnKey, ConnList::iterator, ConnHash> m_pending;
    std::unordered_map<SvcKey, ElemList::iterator, SvcHash> m_candidates;
    CSdRecList m_discovered{CSdRecList::SERVICE};
};

// ---- the tables of a row ---------------------------------------------------------------------

class CSdSvcTable : public CSdRecList {
public:
    explicit CSdSvcTable(CSdGrpRow* row) : CSdRecList(SERVICE), m_row(row) {}
    ~CSdSvcTable() override;
    void NormalActivate();
    void StopDataCollection();
    // an expiry takes effect at FlushExpired, which the monitor's timer run
    // calls (a null record) once it has reported them all
    void OnService(CSdSvcType* rec, bool discovered);
    void FlushExpired();
    bool Load(CArchive& ar);
    CSdSvcMonitor* Monitor() const { return m_monitor; }

private:
    static void ServiceProc(CSdSvcType* rec, void* user, bool discovered);
    CSdGrpRow* m_row;
    CSdSvcMonitor* m_monitor = nullptr;   // shared with the rows of equal settings
    int m_ifIndex = 0;
    std::vector<uint64_t> m_expired;      // services whose expiry is reported
};

class CSdSvcCliTable : public CSdRecList {
public:
    explicit CSdSvcCliTable(CSdGrpRow* row) : CSdRecList(CLIENT), m_row(row) {}
    void Add(const CSdSvcType& rec);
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
    // a report of a discovered service: its client is listed
    void OnService(CSdSvcType* rec);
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
    // the interface the data source names (0 for the default source)
    int IfIndex() const;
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
    // the data source was named by a request or the saved rows
    bool m_sourceNamed = false;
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
