// The eight MIB-2 groups. Each is one scalar group of the control-table
// framework: one instance (m_this), a static array of variable records with
// absolute identifiers (m_vars) whose user data is the selector, and static
// callbacks that forward to the instance. Callbacks arrive one at a time on
// the core's thread, so the groups take no locks.
#ifndef MIB2_GROUPS_H
#define MIB2_GROUPS_H

#include "mib2.h"
#include "procnet.h"

#include <kx/kx.h>
#include <pordel/mibgroup.h>
#include <pordel/updatecheck.h>

#include <cstdio>
#include <string>
#include <vector>

namespace temib2 {

// Copies the columns names[i] of one /proc/net/snmp section ("Tcp") into
// values[i]; a null name is skipped. An unreadable file, or a missing
// column, keeps the last values. False when the section is not there.
template <typename T, size_t N>
bool LoadSnmpColumns(const char* section, const char* const (&names)[N], T (&values)[N])
{
    std::string text;
    // This also returns false, so a caller cannot tell an unreadable file from a missing section;
    // in both cases values is untouched.
    if (!ReadProc("net/snmp", &text))
        return false;
    SnmpStats stats = ParseNetSnmp(text);
    auto found = stats.find(section);
    if (found == stats.end())
        return false;
    for (size_t i = 0; i < N; ++i) {
        // Position i means the same object in both arrays, so a null name holds the place of a
        // value that is filled elsewhere.
        if (!names[i])
            continue;
        auto v = found->second.find(names[i]);
        // The cast goes to the caller's element type. For a uint32_t array it keeps the low 32
        // bits, which matches how a Counter32 wraps.
        if (v != found->second.end())
            values[i] = T(v->second);
    }
    return true;
}

// Calls add for every IPv4 socket of the IPv4 and IPv6 socket files of a
// protocol ("net/tcp", "net/tcp6"); an unreadable file is passed over.
template <typename F>
void ForEachSock(const char* v4File, const char* v6File,
                 std::vector<SockEntry> (*parse)(const std::string&), F add)
{
    // One parse function serves both files, so it has to cope with both address widths. The IPv4
    // file goes first.
    for (const char* file : {v4File, v6File}) {
        std::string text;
        if (!ReadProc(file, &text))
            continue;
        // The parsed list lives until this loop ends, so add must copy whatever it wants to keep
        // from the entry.
        for (const SockEntry& s : parse(text))
            add(s);
    }
}

// Registers records under one name; the handle, 0 when refused.
int RegisterGroup(KX_MIBVAR_T* vars, int count, const char* name, const char* description);

// ---- system -----------------------------------------------------------------------------
class CSystemGrp : public CMibGroup {
public:
    CSystemGrp();
    ~CSystemGrp() override;
    bool Init();
    // sysDescr and sysServices from the host
    void Update();
    void SaveState(FILE* out) override;
    int GetScalarVar(KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx) const override;
    int SetScalarVar(KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx, KX_SNMPERROR_T* err) override;

    // The variable records hold plain function pointers, which is why the callbacks are static and
    // find their object through m_this.
    static int Get(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx);
    static int GetNext(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx);
    static int Set(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx, KX_SNMPERROR_T* err);

    static CSystemGrp* m_this;
    static KX_MIBVAR_T m_vars[8];

    std::string m_descr;
    std::string m_contact;
    std::string m_name;
    std::string m_location;
    KX_OBJID_T m_objectId;
    int32_t m_services = 0;
    uint32_t m_orLastChange = 0;

    // Which of sysContact, sysName and sysLocation a manager has set: only
    // those are saved, so an unset sysName keeps following the host name.
    bool IsSet(int selector) const;

private:
    std::string* Text(int selector);
    int m_handle = 0;
    // One flag each for sysContact, sysName and sysLocation.
    bool m_set[3] = {};
    bool m_setBefore[3] = {};   // at reserve, for the undo
};

// ---- interfaces ----------------------------------------------------------------------------
struct INTERFACES_ENTRY_T {
    int32_t ifIndex = 0;
    std::string ifDescr;
    // Type 1 is "other" in the MIB, and status 2 below is "down": an entry claims nothing until
    // LoadRows fills it.
    int32_t ifType = 1;
    int32_t ifMtu = 0;
    uint32_t ifSpeed = 0;
    uint8_t ifPhysAddress[6] = {};
    int32_t ifAdminStatus = 2;
    int32_t ifOperStatus = 2;
    uint32_t ifLastChange = 0;
    // LoadRows makes new entries at each refresh, so the counters read 0 for an interface that
    // /proc/net/dev does not list, or when that file cannot be read.
    uint32_t ifInOctets = 0, ifInUcastPkts = 0, ifInNUcastPkts = 0, ifInDiscards = 0,
             ifInErrors = 0, ifInUnknownProtos = 0;
    uint32_t ifOutOctets = 0, ifOutUcastPkts = 0, ifOutNUcastPkts = 0, ifOutDiscards = 0,
             ifOutErrors = 0, ifOutQLen = 0;
    // Holds the ifIndex alone; SortRows puts the rows in order for GetNext.
    RowIndex idx;
};

// Serves ifNumber and ifTable from one vector of rows. Get and GetNext refresh it when due before
// they look at the selector, so the count and the table come from the same rows.
class CInterfacesGrp : public CMibGroup {
public:
    CInterfacesGrp();
    ~CInterfacesGrp() override;
    // Loads the rows but not the counters, which stay 0 until a query runs UpdateTable.
    bool Init();
    // rows from the core's interface list as it is now
    void LoadRows();
    // the rows again, counters from /proc/net/dev, status and queue length
    // from ioctls
    void UpdateTable();
    int GetScalarVar(KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx) const override;
    // Takes the bare column number, so the callbacks subtract kIfTable from the selector first:
    // 102 asks for column 2, ifDescr. An unknown column returns 0.
    int Value(const INTERFACES_ENTRY_T& e, int col, KX_VARBIND_T* vb) const;
    // The entries are replaced at each refresh, so don't hold a pointer or reference to one across
    // a query.
    const std::vector<INTERFACES_ENTRY_T>& Rows() const { return m_rows; }

    static int Get(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx);
    static int GetNext(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx);

    static CInterfacesGrp* m_this;
    // ifNumber and the 22 columns of ifTable.
    static KX_MIBVAR_T m_vars[23];

private:
    void RefreshIfDue(const KX_QUERY_CONTEXT_T* ctx);
    std::vector<INTERFACES_ENTRY_T> m_rows;
    // Needed beside m_lastRefresh because a time of 0 cannot by itself say that no refresh has
    // happened. Init leaves it false.
    bool m_refreshed = false;
    // Compared with the request time of the query, in the same ticks.
    uint32_t m_lastRefresh = 0;
    int m_handle = 0;
};

// ---- at -----------------------------------------------------------------------------------
struct CAtEntry {
    int32_t ifIndex = 0;
    uint8_t physAddress[6] = {};
    uint8_t netAddress[4] = {};
    RowIndex idx;
};

// Update builds the rows and sorts them; both callbacks call it when m_check says so and then look
// the instance up in m_rows.
class CAtGrp : public CMibGroup {
public:
    CAtGrp();
    ~CAtGrp() override;
    bool Init();
    void Update();
    const std::vector<CAtEntry>& Rows() const { return m_rows; }

    static int Get(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx);
    static int GetNext(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx);

    static CAtGrp* m_this;
    static KX_MIBVAR_T m_vars[3];

private:
    int Value(const CAtEntry& e, int col, KX_VARBIND_T* vb) const;
    std::vector<CAtEntry> m_rows;
    // In hundredths of a second, so five seconds between rebuilds.
    CUpdateCheck m_check{500};
    int m_handle = 0;
};

// ---- ip -------------------------------------------------------------------------------------
struct IP_ADDRENTRY_T {
    uint8_t addr[4] = {};
    int32_t ifIndex = 0;
    uint8_t netMask[4] = {};
    // MIB-2 defines this as the value of the lowest bit of the broadcast address, so it is a
    // number and not four octets.
    int32_t bcastAddr = 0;
    int32_t reasmMaxSize = 0;
    RowIndex idx;
};

struct IP_ROUTEENTRY_T {
    uint8_t dest[4] = {};
    int32_t ifIndex = 0;
    // -1 is the MIB's mark for a metric that is not used. The first metric starts at 0 instead.
    int32_t metric1 = 0, metric2 = -1, metric3 = -1, metric4 = -1;
    uint8_t nextHop[4] = {};
    // In the MIB's numbering, type 2 is "invalid" and proto 2 is "local".
    int32_t type = 2, proto = 2, age = 0;
    uint8_t mask[4] = {};
    int32_t metric5 = -1;
    RowIndex idx;
};

struct IP_NETTOMEDIAENTRY_T {
    int32_t ifIndex = 0;
    uint8_t physAddress[6] = {};
    uint8_t netAddress[4] = {};
    // 3 is "dynamic" in the MIB's numbering.
    int32_t type = 3;
    RowIndex idx;
};

// Holds scalars and three tables, each with its own update method and its own refresh state, so
// that one part can be brought up to date without the others.
class CIpGrp : public CMibGroup {
public:
    CIpGrp();
    ~CIpGrp() override;
    bool Init();
    void UpdateScalars();
    void UpdateAddrTable();
    void UpdateRouteTable();
    void UpdateNetToMediaTable();
    int GetScalarVar(KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx) const override;
    const std::vector<IP_ADDRENTRY_T>& AddrRows() const { return m_addrs; }
    const std::vector<IP_ROUTEENTRY_T>& RouteRows() const { return m_routes; }
    const std::vector<IP_NETTOMEDIAENTRY_T>& MediaRows() const { return m_media; }

    static int Get(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx);
    static int GetNext(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx);
    static int Set(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx, KX_SNMPERROR_T* err);

    static CIpGrp* m_this;
    static KX_MIBVAR_T m_vars[42];

private:
    // Common path for both kinds of read; next tells GetNext from Get.
    int Answer(KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx, bool next);
    uint32_t m_scalars[19] = {};
    std::vector<IP_ADDRENTRY_T> m_addrs;
    // The address table keeps a flag and a time, as the interfaces group does, where the other
    // three parts use a CUpdateCheck.
    bool m_addrsRefreshed = false;
    uint32_t m_addrsLast = 0;
    std::vector<IP_ROUTEENTRY_T> m_routes;
    std::vector<IP_NETTOMEDIAENTRY_T> m_media;
    CUpdateCheck m_scalarCheck{500};
    CUpdateCheck m_routeCheck{500};
    CUpdateCheck m_mediaCheck{500};
    int m_handle = 0;
};

// ---- icmp ------------------------------------------------------------------------------------
class CIcmpGrp : public CMibGroup {
public:
    CIcmpGrp();
    ~CIcmpGrp() override;
    bool Init();
    void Update();
    int GetScalarVar(KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx) const override;

    static int Get(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx);
    static int GetNext(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx);

    static CIcmpGrp* m_this;
    static KX_MIBVAR_T m_vars[26];

private:
    // Indexed by object number less one, in the order of the names passed to LoadSnmpColumns.
    uint32_t m_counters[26] = {};
    CUpdateCheck m_check{500};
    int m_handle = 0;
};

// ---- tcp ---------------------------------------------------------------------------------------
struct TCP_CONNENTRY_T {
    // 1 is "closed" in the MIB's numbering.
    int32_t state = 1;
    uint8_t localAddress[4] = {};
    // Ports run to 65535, which a signed 16-bit field could not hold.
    int32_t localPort = 0;
    uint8_t remAddress[4] = {};
    int32_t remPort = 0;
    RowIndex idx;
};

class CTcpGrp : public CMibGroup {
public:
    CTcpGrp();
    ~CTcpGrp() override;
    bool Init();
    void UpdateScalars();
    void UpdateConnTable();
    int GetScalarVar(KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx) const override;
    const std::vector<TCP_CONNENTRY_T>& Rows() const { return m_conns; }

    static int Get(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx);
    static int GetNext(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx);
    static int Set(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx, KX_SNMPERROR_T* err);

    static CTcpGrp* m_this;
    static KX_MIBVAR_T m_vars[19];

private:
    int Answer(KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx, bool next);
    // Sixteen places let object number 15 be used as an index directly. The 64-bit type holds a
    // full unsigned 32-bit counter as well as the -1 that tcpMaxConn may have.
    int64_t m_scalars[16] = {};   // by tcp object number
    std::vector<TCP_CONNENTRY_T> m_conns;
    // Scalars and connections have separate flags and times, because they have separate update
    // methods.
    bool m_scalarsDone = false, m_tableDone = false;
    uint32_t m_scalarsLast = 0, m_tableLast = 0;
    int m_handle = 0;
};

// ---- udp ---------------------------------------------------------------------------------------
struct UDP_ENTRY_T {
    uint8_t localAddress[4] = {};
    int32_t localPort = 0;
    RowIndex idx;
};

// Built like the tcp group: scalars and socket rows are refreshed separately, and Answer takes
// both kinds of read.
class CUdpGrp : public CMibGroup {
public:
    CUdpGrp();
    ~CUdpGrp() override;
    bool Init();
    void UpdateScalars();
    void UpdateTable();
    int GetScalarVar(KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx) const override;
    const std::vector<UDP_ENTRY_T>& Rows() const { return m_rows; }

    static int Get(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx);
    static int GetNext(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx);

    static CUdpGrp* m_this;
    static KX_MIBVAR_T m_vars[6];

private:
    int Answer(KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx, bool next);
    uint32_t m_scalars[5] = {};
    std::vector<UDP_ENTRY_T> m_rows;
    bool m_scalarsDone = false, m_tableDone = false;
    uint32_t m_scalarsLast = 0, m_tableLast = 0;
    int m_handle = 0;
};

// ---- snmp ---------------------------------------------------------------------------------------
class CSnmpGrp : public CMibGroup {
public:
    // This group has no update method and stores no values, so there is no refresh interval to
    // respect; the handle is its one instance field.
    CSnmpGrp();
    ~CSnmpGrp() override;
    bool Init();
    int GetScalarVar(KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx) const override;
    int SetScalarVar(KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx, KX_SNMPERROR_T* err) override;

    static int Get(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx);
    static int GetNext(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx);
    static int Set(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx, KX_SNMPERROR_T* err);

    static CSnmpGrp* m_this;
    static KX_MIBVAR_T m_vars[30];

private:
    int m_handle = 0;
};

}  // namespace temib2

#endif
