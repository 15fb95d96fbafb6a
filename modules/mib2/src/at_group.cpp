// The address translation group: atTable from /proc/net/arp, rebuilt at
// most every five seconds on access. The instance is the ifIndex followed
// directly by the four address octets.
#include "groups.h"
#include "procnet.h"

namespace temib2 {
namespace {

enum { AT_IFINDEX = 1, AT_PHYSADDRESS, AT_NETADDRESS };

}  // namespace

CAtGrp* CAtGrp::m_this = nullptr;

KX_MIBVAR_T CAtGrp::m_vars[3] = {
    Var(".1.3.6.1.2.1.3.1.1.1", KX_ASN_INTEGER, KX_ACCESS_READ_ONLY, AT_IFINDEX, Get, GetNext),
    Var(".1.3.6.1.2.1.3.1.1.2", KX_ASN_OCTETSTRING, KX_ACCESS_READ_ONLY, AT_PHYSADDRESS, Get,
        GetNext),
    Var(".1.3.6.1.2.1.3.1.1.3", KX_ASN_IPADDRESS, KX_ACCESS_READ_ONLY, AT_NETADDRESS, Get, GetNext),
};

CAtGrp::CAtGrp()
{
    m_this = this;
}

CAtGrp::~CAtGrp()
{
    if (m_handle > 0)
        KXMibModuleDeregister(m_handle);
    if (m_this == this)
        m_this = nullptr;
}

bool CAtGrp::Init()
{
    Update();
    m_handle = RegisterGroup(m_vars, 3, "at", "MIB2 Address Translation Group");
    return m_handle > 0;
}

// An unreadable file keeps the last rows; entries on devices the core does
// not list are left out.
void CAtGrp::Update()
{
    std::string text;
    if (!ReadProc("net/arp", &text))
        return;
    std::map<std::string, int> ifs = IfIndexByName();
    m_rows.clear();
    for (const ArpEntry& a : ParseNetArp(text)) {
        auto it = ifs.find(a.device);
        if (it == ifs.end() || it->second < 1)
            continue;
        CAtEntry e;
        e.ifIndex = it->second;
        memcpy(e.physAddress, a.mac, 6);
        memcpy(e.netAddress, a.ip, 4);
        e.idx.Add(uint32_t(e.ifIndex));
        e.idx.AddOctets(e.netAddress, 4);
        m_rows.push_back(e);
    }
    SortRows(m_rows);
}

int CAtGrp::Value(const CAtEntry& e, int col, KX_VARBIND_T* vb) const
{
    switch (col) {
    case AT_IFINDEX: return PutInt(vb, e.ifIndex);
    case AT_PHYSADDRESS: return PutOctets(vb, e.physAddress, 6);
    case AT_NETADDRESS: return PutIp(vb, e.netAddress);
    default: return 0;
    }
}

int CAtGrp::Get(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx)
{
    CAtGrp* g = m_this;
    if (!g)
        return 0;
    if (g->m_check.IsUpdateTime(ctx))
        g->Update();
    int col = Column(ctx);
    return TableGet(g->m_rows, 5, vb, ctx, [&](const CAtEntry& e) { return g->Value(e, col, vb); });
}

int CAtGrp::GetNext(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx)
{
    CAtGrp* g = m_this;
    if (!g)
        return 0;
    if (g->m_check.IsUpdateTime(ctx))
        g->Update();
    int col = Column(ctx);
    return TableGetNext(g->m_rows, vb, ctx, [&](const CAtEntry& e) { return g->Value(e, col, vb); });
}

}  // namespace temib2
