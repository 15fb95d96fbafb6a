// Service records: keys, inactivity, host-name lookups and the agent
// configuration rows made for services and clients on this host.
#include "row_authority.h"
#include "svcdisc.h"

#include <cstdio>
#include <mutex>
#include <set>
#include <vector>
#include <cstdlib>
#include <cstring>

namespace tesvcdiscovery {

namespace {

// Names are written by the resolver's thread and read by requests. Record
// deletion cancels its lookups first: the resolver runs an answer under its
// own lock, which its Cancel takes, so once Cancel has returned no answer
// for the record is running or will run. This lock is never held while the
// resolver's is taken.
std::mutex& NamesLock()
{
    static std::mutex m;
    return m;
}

bool ConfigOwnerOf(int row, std::string* owner)
{
    KX_VARBIND_T vb;
    KXVarBindInit(&vb);
    std::string oid = ".1.3.6.1.4.1.1977.1.9.1.3." + std::to_string(row);
    bool found = KXObjidSetStr(&vb.oid, oid.c_str()) && KXMibGet(&vb) == 1 &&
                 vb.value.type == KX_ASN_OCTETSTRING;
    if (found)
        owner->assign(reinterpret_cast<const char*>(vb.value.v.os.data ? vb.value.v.os.data : (unsigned char*)""),
                      vb.value.v.os.len);
    KXVarBindFree(&vb);
    return found;
}

bool NextConfigRow(int after, int* row, std::string* owner)
{
    const std::string column = ".1.3.6.1.4.1.1977.1.9.1.3";
    KX_VARBIND_T vb;
    KXVarBindInit(&vb);
    std::string oid = after > 0 ? column + "." + std::to_string(after) : column;
    bool found = false;
    if (KXObjidSetStr(&vb.oid, oid.c_str())) {
        KX_OBJID_T prefix;
        KXObjidSetStr(&prefix, column.c_str());
        found = KXMibGetNext(&vb) == 1 && KXObjidIsPrefix(&prefix, &vb.oid) && vb.oid.len == prefix.len + 1 &&
                vb.value.type == KX_ASN_OCTETSTRING;
        if (found) {
            *row = int(vb.oid.ids[prefix.len]);
            owner->assign(reinterpret_cast<const char*>(vb.value.v.os.data ? vb.value.v.os.data : (unsigned char*)""),
                          vb.value.v.os.len);
        }
    }
    KXVarBindFree(&vb);
    return found;
}

// Configuration rows the records of this process made and still hold.
std::mutex g_heldRowsMutex;
std::set<int> g_heldRows;

// the agent configuration owner column holds 127 octets
std::string ConfigOwnerText(const std::string& owner)
{
    return ("subagent:" + owner).substr(0, 127);
}

std::string AddrText(const unsigned char* a)
{
    char buf[16];
    snprintf(buf, sizeof buf, "%u.%u.%u.%u", a[0], a[1], a[2], a[3]);
    return buf;
}

int Cmp(int64_t a, int64_t b)
{
    return a < b ? -1 : a > b ? 1 : 0;
}

// The first n (1 to 4) octets of two addresses in octet order, as one
// number: every report of every row compares records, so no library call.
int CmpBytes(const unsigned char* a, const unsigned char* b, int n)
{
    uint32_t x = 0, y = 0;
    for (int i = 0; i < 4; ++i) {
        x = x << 8 | (i < n ? a[i] : 0u);
        y = y << 8 | (i < n ? b[i] : 0u);
    }
    return x < y ? -1 : x > y ? 1 : 0;
}

}  // namespace

ConsoleOps& Console()
{
    static ConsoleOps ops{KXConsoleExecute, KXConsoleGetValue, ConfigOwnerOf, NextConfigRow};
    return ops;
}

std::string Quote(const std::string& text)
{
    int need = KXConsoleQuote(text.data(), int(text.size()), nullptr, 0);
    std::string out(size_t(need) + 1, '\0');
    KXConsoleQuote(text.data(), int(text.size()), out.data(), int(out.size()));
    out.resize(size_t(need));
    return out;
}

std::string CSdSvcType::m_serverCfgFile;
std::string CSdSvcType::m_clientCfgFile;
unsigned char CSdSvcType::m_masterIp[4] = {0, 0, 0, 0};

CSdSvcType& CSdSvcType::operator=(const CSdSvcType& other)
{
    if (this == &other)
        return *this;
    memcpy(server, other.server, 4);
    memcpy(client, other.client, 4);
    port = other.port;
    transport = other.transport;
    descr = other.descr;
    timeout = other.timeout;
    std::string c, s;
    {
        std::lock_guard<std::mutex> g(NamesLock());
        c = other.clientName;
        s = other.serverName;
    }
    std::lock_guard<std::mutex> g(NamesLock());
    clientName = std::move(c);
    serverName = std::move(s);
    return *this;
}

CSdSvcType::~CSdSvcType()
{
    CancelLookups();
    RemoveConfigEntry();
}

// Cancel returns only once an answer in progress is delivered, and no
// answer comes after it.
void CSdSvcType::CancelLookups()
{
    if (!resolver)
        return;
    for (unsigned id : {cliLookup, srvLookup})
        if (id)
            resolver->Cancel(id);
    resolver = nullptr;
    cliLookup = srvLookup = 0;
}

void CSdSvcType::ResetTimeInactive()
{
    ResetTimeInactive(KXGetSysUpTime());
}

void CSdSvcType::ResetTimeInactive(uint32_t now)
{
    lastActive = now;
}

int CSdSvcType::Compare(const CSdSvcType& o, int keyLength, bool withClient) const
{
    int len = keyLength < 0 ? (withClient ? 16 : 12) : keyLength;
    int n = len < 4 ? len : 4;
    if (n > 0) {
        int c = CmpBytes(server, o.server, n);
        if (c)
            return c;
    }
    if (len - 4 >= 4) {
        if (int c = Cmp(transport, o.transport))
            return c;
    }
    if (len - 4 >= 8) {
        if (int c = Cmp(port, o.port))
            return c;
    }
    if (withClient && len > 12) {
        int m = len - 12 < 4 ? len - 12 : 4;
        if (int c = CmpBytes(client, o.client, m))
            return c;
    }
    return 0;
}

void CSdSvcType::BuildOID(std::vector<uint32_t>* out, bool withClient, bool withTime) const
{
    if (withTime)
        out->push_back(histTime);
    out->insert(out->end(), server, server + 4);
    out->push_back(uint32_t(transport));
    out->push_back(uint32_t(port));
    if (withClient)
        out->insert(out->end(), client, client + 4);
}

std::string CSdSvcType::ClientName() const
{
    std::lock_guard<std::mutex> g(NamesLock());
    return clientName;
}

std::string CSdSvcType::ServerName() const
{
    std::lock_guard<std::mutex> g(NamesLock());
    return serverName;
}

void CSdSvcType::SetNames(const std::string& c, const std::string& s)
{
    std::lock_guard<std::mutex> g(NamesLock());
    clientName = c.substr(0, kMaxNameLength);
    serverName = s.substr(0, kMaxNameLength);
}

void CSdSvcType::ResolveAddrs(sarn::CKXResolver* r)
{
    if (!r || resolver)
        return;
    resolver = r;
    slots[0].rec = slots[1].rec = this;
    cliLookup = r->Request(reinterpret_cast<const char*>(client), sarn::RESOLVER_ADDR_IPV4, ResolverProc, &slots[0]);
    srvLookup = r->Request(reinterpret_cast<const char*>(server), sarn::RESOLVER_ADDR_IPV4, ResolverProc, &slots[1]);
}

// On the resolver's thread, under the resolver's lock.
void CSdSvcType::ResolverProc(std::string, const hostent* result, void* user, unsigned)
{
    auto* slot = static_cast<Slot*>(user);
    if (!slot || !slot->rec || !result || !result->h_name || !*result->h_name)
        return;
    std::string name = std::string(result->h_name).substr(0, kMaxNameLength);
    std::lock_guard<std::mutex> g(NamesLock());
    (slot->client ? slot->rec->clientName : slot->rec->serverName) = std::move(name);
}

void CSdSvcType::Configure()
{
    const char* v = nullptr;
    m_clientCfgFile.clear();
    m_serverCfgFile.clear();
    if (KXGetIniString("svcdiscClientConfig", &v) && v)
        m_clientCfgFile = v;
    v = nullptr;
    if (KXGetIniString("svcdiscServerConfig", &v) && v)
        m_serverCfgFile = v;
    memset(m_masterIp, 0, 4);
    if (const KX_MASTER_INFO_T* info = KXGetMasterInfo(1))
        memcpy(m_masterIp, info->masterAddr, 4);
}

void CSdSvcType::CreateServerConfigEntry(const std::string& owner, const KX_OBJID_T& dataSource,
                                         const std::string& authority)
{
    if (!m_serverCfgFile.empty() && memcmp(server, m_masterIp, 4) == 0)
        CreateConfigEntry(m_serverCfgFile, owner, dataSource, authority);
}

void CSdSvcType::CreateClientConfigEntry(const std::string& owner, const KX_OBJID_T& dataSource,
                                         const std::string& authority)
{
    if (!m_clientCfgFile.empty() && memcmp(client, m_masterIp, 4) == 0)
        CreateConfigEntry(m_clientCfgFile, owner, dataSource, authority);
}

namespace {

// The console lines of a control row run with the rights of its
// requesters (rowauthority::Scope), though a captured packet starts them:
// the configuration row they make keeps those rights, and so does every
// application of its file.

}  // namespace

// Every text goes into the line quoted, so a value can neither end its
// argument nor add a command.
void CSdSvcType::CreateConfigEntry(const std::string& file, const std::string& owner, const KX_OBJID_T& dataSource,
                                   const std::string& authority)
{
    if (configRow)
        return;
    rowauthority::Scope rights(authority);
    ConsoleOps& con = Console();
    char ds[KX_MAX_OID_LEN * 11 + 2];
    KXObjidSprintfN(ds, dataSource.ids, int(dataSource.len));
    const char* trans = transport == 2 ? "tcp" : transport == 3 ? "udp" : "";
    const std::string var = "agentconfigvar store name=";
    con.execute("agentconfig reset");
    con.execute(("agentconfig file=" + Quote(file) + " control=active").c_str());
    con.execute((var + "DATASOURCE value=" + Quote(ds)).c_str());
    con.execute((var + "CLIENTADDR value=" + Quote(AddrText(client))).c_str());
    con.execute((var + "SERVERADDR value=" + Quote(AddrText(server))).c_str());
    con.execute((var + "TRANSPORT value=" + Quote(trans)).c_str());
    con.execute((var + "SERVERPORT value=" + Quote(std::to_string(port))).c_str());
    const std::string ownerText = ConfigOwnerText(owner);
    // "?" is only this row's index when the create itself succeeded.
    if (con.execute(("agentconfig create owner=" + Quote(ownerText)).c_str()) != 1)
        return;
    char buf[128] = {0};
    if (!con.getValue("?", buf, sizeof buf))
        return;
    char* end = nullptr;
    long n = strtol(buf, &end, 10);
    if (end != buf && *end == '\0' && n > 0 && n <= 65535) {
        configRow = int(n);
        configOwner = ownerText;
        configAuthority = authority;
        std::lock_guard<std::mutex> g(g_heldRowsMutex);
        g_heldRows.insert(configRow);
    }
}

// A manager may have destroyed the row and made another at that index:
// only a row that still carries this record's owner is destroyed.
void CSdSvcType::RemoveConfigEntry()
{
    if (!configRow)
        return;
    const int row = configRow;
    configRow = 0;
    {
        std::lock_guard<std::mutex> g(g_heldRowsMutex);
        g_heldRows.erase(row);
    }
    ConsoleOps& con = Console();
    std::string owner;
    if (!con.configOwner(row, &owner) || owner != configOwner)
        return;
    rowauthority::Scope rights(configAuthority);
    con.execute(("snmp set .1.3.6.1.4.1.1977.1.9.1.2." + std::to_string(row) + " i 6").c_str());
}

void CSdSvcType::RemoveStrayConfigRows(const std::string& owner, const std::string& authority)
{
    const std::string ownerText = ConfigOwnerText(owner);
    ConsoleOps& con = Console();
    if (!con.nextConfigRow)
        return;
    std::vector<int> stray;
    std::string rowOwner;
    for (int row = 0; con.nextConfigRow(row, &row, &rowOwner);) {
        std::lock_guard<std::mutex> g(g_heldRowsMutex);
        if (rowOwner == ownerText && !g_heldRows.count(row))
            stray.push_back(row);
    }
    rowauthority::Scope rights(authority);
    for (int row : stray)
        con.execute(("snmp set .1.3.6.1.4.1.1977.1.9.1.2." + std::to_string(row) + " i 6").c_str());
}

// ---- the record file --------------------------------------------------------------------------

void CSdSvcType::Store(CArchive& ar) const
{
    try {
        ar.Store(std::string(reinterpret_cast<const char*>(server), 4));
        ar.Store(std::string(reinterpret_cast<const char*>(client), 4));
        ar.Store(int64_t(port));
        ar.Store(ClientName());
        ar.Store(ServerName());
        ar.Store(descr);
        ar.Store(int64_t(transport));
        ar.Store(uint64_t(timeout));
        ar.Store(uint64_t(TimeInactive(KXGetSysUpTime())));
        ar.Store(uint64_t(lastActive));
    } catch (const CArchiveException&) {
        KXLog(2, "Cannot store svcdisc client information");
    }
}

bool CSdSvcType::Load(CArchive& ar)
{
    try {
        std::string srv, cli, cname, sname;
        int64_t p = 0, t = 0;
        uint64_t to = 0, inactive = 0, last = 0;
        ar.Load(srv, 4);
        ar.Load(cli, 4);
        if (srv.size() != 4 || cli.size() != 4)
            throw CArchiveException{"an address is not 4 octets"};
        ar.Load(p);
        ar.Load(cname, kMaxNameLength);
        ar.Load(sname, kMaxNameLength);
        ar.Load(descr, kMaxNameLength);
        ar.Load(t);
        ar.Load(to);
        ar.Load(inactive);
        ar.Load(last);
        if (p < 0 || p > 65535 || (t != 2 && t != 3))
            throw CArchiveException{"a port or transport out of range"};
        memcpy(server, srv.data(), 4);
        memcpy(client, cli.data(), 4);
        port = int32_t(p);
        transport = int32_t(t);
        timeout = uint32_t(to);
        SetNames(cname, sname);
        ResetTimeInactive();
        return true;
    } catch (const CArchiveException&) {
        KXLog(2, "Cannot store svcdisc client information");
        return false;
    }
}

} // namespace tesvcdiscovery
