// hrSWInstalledLastChange, hrSWInstalledLastUpdateTime and
// hrSWInstalledTable: the packages the rpm command lists, refreshed at most
// every 60 s on access. Rows are ordered by "name version"; the index is a
// row's position in that order, so indexes move when packages come and go.
#include "groups.h"

#include <cstdio>
#include <ctime>

namespace tehostres {
namespace {

constexpr uint32_t kPeriod = 6000;
constexpr int kLastChange = 1;
constexpr int kLastUpdate = 2;

enum { COL_INDEX = 1, COL_NAME, COL_ID, COL_TYPE, COL_DATE };

#define INST_COL(c, type) \
    ColumnVar(".1.3.6.1.2.1.25.6.3.1." #c, type, c, CHrSWInst::GetProc, CHrSWInst::GetNextProc)

int ScalarGet(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx)
{
    return CHrSWInst::m_this ? CHrSWInst::m_this->GetScalar(vb, ctx) : 0;
}

int ScalarNext(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx)
{
    return CHrSWInst::m_this ? CHrSWInst::m_this->GetNextScalar(vb, ctx) : 0;
}

// The output of a command, or false when it could not be started.
bool RunCommand(const std::string& command, std::string* out)
{
    FILE* p = popen(command.c_str(), "re");
    if (!p)
        return false;
    out->clear();
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0 && out->size() < (64u << 20))
        out->append(buf, n);
    pclose(p);
    return true;
}

}  // namespace

bool RpmVersionUsable(const std::string& output, int version[3], int* count)
{
    version[0] = version[1] = version[2] = 0;
    *count = sscanf(output.c_str(), "RPM version %d.%d.%d", &version[0], &version[1], &version[2]);
    if (*count < 0)
        *count = 0;
    if (*count < 2)
        return false;
    return version[0] > 4 || (version[0] == 4 && version[1] >= 3);
}

bool ParseRpmLine(const std::string& line, std::string* name, long* installTime)
{
    // "name version time"; missing fields stay empty (the time 0)
    char n[256] = "", v[256] = "";
    long t = 0;
    std::string cut = line.substr(0, 255);
    int got = sscanf(cut.c_str(), "%255s %255s %ld", n, v, &t);
    if (got < 1)
        return false;
    *name = std::string(n) + " " + v;
    *installTime = got >= 3 ? t : 0;
    return true;
}

void LocalDateAndTime(long when, unsigned char out[8])
{
    memset(out, 0, 8);
    struct tm tm {};
    time_t t = static_cast<time_t>(when);
    if (when < 0 || !localtime_r(&t, &tm)) {
        out[2] = 1;
        out[3] = 1;
        return;
    }
    int year = tm.tm_year + 1900;
    out[0] = static_cast<unsigned char>(year >> 8);
    out[1] = static_cast<unsigned char>(year & 0xff);
    out[2] = static_cast<unsigned char>(tm.tm_mon + 1);
    out[3] = static_cast<unsigned char>(tm.tm_mday);
    out[4] = static_cast<unsigned char>(tm.tm_hour);
    out[5] = static_cast<unsigned char>(tm.tm_min);
    out[6] = static_cast<unsigned char>(tm.tm_sec);
}

CHrSWInst* CHrSWInst::m_this = nullptr;
std::string CHrSWInst::RpmProgram = "/bin/rpm";

KX_MIBVAR_T CHrSWInst::m_vars[] = {
    ColumnVar(".1.3.6.1.2.1.25.6.1", KX_ASN_TIMETICKS, kLastChange, ScalarGet, ScalarNext),
    ColumnVar(".1.3.6.1.2.1.25.6.2", KX_ASN_TIMETICKS, kLastUpdate, ScalarGet, ScalarNext),
    INST_COL(1, KX_ASN_INTEGER),
    INST_COL(2, KX_ASN_OCTETSTRING),
    INST_COL(3, KX_ASN_OBJID),
    INST_COL(4, KX_ASN_INTEGER),
    INST_COL(5, KX_ASN_OCTETSTRING),
};
const int CHrSWInst::m_varCount = sizeof(m_vars) / sizeof(m_vars[0]);

#undef INST_COL

CHrSWInst::CHrSWInst()
{
    m_this = this;
}

CHrSWInst::~CHrSWInst()
{
    Empty();
    if (m_handle > 0)
        KXMibModuleDeregister(m_handle);
    if (m_this == this)
        m_this = nullptr;
}

bool CHrSWInst::Init()
{
    GetInitLoadInfo();
    m_handle = Register(m_vars, m_varCount, "hrSWInstalled", "Host Resources Software Installed Table");
    return m_handle > 0;
}

int CHrSWInst::Compare(const HRSWINSTALLED_ENTRY_T& a, const HRSWINSTALLED_ENTRY_T& b) const
{
    int c = a.hrSWInstalledName.compare(b.hrSWInstalledName);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

void CHrSWInst::GetInitLoadInfo()
{
    m_disabled = true;
    std::string out;
    int version[3] = {0, 0, 0};
    int count = 0;
    bool started = RunCommand(RpmProgram + " --version 2>/dev/null", &out);
    if (started && RpmVersionUsable(out, version, &count)) {
        m_disabled = false;
    } else if (started && count >= 2) {
        KXError(3, L"hostres: hrSWInstalledTable has been disabled because a buggy version of RPM is installed "
                   L"(%d.%d.%d). Please upgrade to 4.3 or later in order to use hrSWInstalledTable.",
                version[0], version[1], version[2]);
    } else {
        KXError(3, L"hostres: hrSWInstalledTable has been disabled because the agent is unable to determine "
                   L"what version of RPM is installed. The agent requires RPM version 4.3 or later in order to "
                   L"use hrSWInstalledTable.");
    }
    Empty();
    m_lastRefresh = 0;
    Update();
}

void CHrSWInst::Update()
{
    uint32_t now = Uptime();
    if (!Stale(m_lastRefresh, now, kPeriod))
        return;
    if (m_disabled) {
        m_lastRefresh = now ? now : 1;
        m_lastUpdate = now;
        return;
    }
    std::string listing;
    bool started =
        RunCommand(RpmProgram + " -q -a --qf \"%{NAME} %{VERSION} %{INSTALLTIME}\\n\" 2>/dev/null", &listing);
    Refresh(started ? &listing : nullptr, now);
}

void CHrSWInst::Refresh(const std::string* listing, uint32_t now)
{
    // 0 means "never refreshed"; a refresh at uptime 0 counts as 1
    const uint32_t stamp = now ? now : 1;
    m_lastRefresh = stamp;
    m_lastUpdate = now;
    if (!listing) {
        Empty();
        m_lastChange = now;
        return;
    }
    for (const std::string& line : SplitLines(*listing)) {
        auto row = std::make_unique<HRSWINSTALLED_ENTRY_T>();
        long when = 0;
        if (!ParseRpmLine(line, &row->hrSWInstalledName, &when))
            continue;
        LocalDateAndTime(when, row->hrSWInstalledDate);
        row->listed = stamp;
        if (HRSWINSTALLED_ENTRY_T* old = FindRow(*row)) {
            old->listed = stamp;
            if (memcmp(old->hrSWInstalledDate, row->hrSWInstalledDate, 8) < 0) {
                memcpy(old->hrSWInstalledDate, row->hrSWInstalledDate, 8);
                m_lastChange = now;
            }
        } else if (Insert(std::move(row))) {
            m_lastChange = now;
        }
    }
    std::vector<HRSWINSTALLED_ENTRY_T> gone;
    ForEvery([&](HRSWINSTALLED_ENTRY_T& r) {
        if (r.listed != stamp)
            gone.push_back(r);
    });
    for (const auto& r : gone) {
        Remove(r);
        m_lastChange = now;
    }
}

int CHrSWInst::GetScalarVar(KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx) const
{
    const_cast<CHrSWInst*>(this)->Update();
    switch (ColumnOf(ctx)) {
    case kLastChange:
        KXVarBindSetUInt(vb, KX_ASN_TIMETICKS, m_lastChange);
        return 1;
    case kLastUpdate:
        KXVarBindSetUInt(vb, KX_ASN_TIMETICKS, m_lastUpdate);
        return 1;
    }
    return 0;
}

int CHrSWInst::GetTableVar(KX_VARBIND_T* vb, int column, uint32_t index, const HRSWINSTALLED_ENTRY_T& row) const
{
    switch (column) {
    case COL_INDEX: return PutInt(vb, index);
    case COL_NAME: return PutText(vb, row.hrSWInstalledName);
    case COL_ID: return PutZeroDotZero(vb);
    case COL_TYPE: return PutInt(vb, 4);
    case COL_DATE: return PutOctets(vb, row.hrSWInstalledDate, 8);
    }
    return 0;
}

int CHrSWInst::GetProc(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx)
{
    if (!m_this)
        return 0;
    m_this->Update();
    const uint32_t base = ctx->regOid->len;
    if (vb->oid.len != base + 1)
        return NoSuchInstance(vb);
    uint32_t index = vb->oid.ids[base];
    if (index < 1 || index > m_this->GetSize())
        return NoSuchInstance(vb);
    auto it = m_this->Begin() + (index - 1);
    if (!m_this->GetTableVar(vb, ColumnOf(ctx), index, **it))
        return NoSuchInstance(vb);
    return 1;
}

int CHrSWInst::GetNextProc(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx)
{
    if (!m_this)
        return 0;
    m_this->Update();
    const uint32_t size = static_cast<uint32_t>(m_this->GetSize());
    if (size == 0)
        return EndOfView(vb);
    const uint32_t base = ctx->regOid->len;
    uint64_t next = 1;
    if (vb->oid.len > base && !ctx->before)
        next = uint64_t(vb->oid.ids[base]) + 1;
    if (next < 1 || next > size)
        return EndOfView(vb);
    const uint32_t index = static_cast<uint32_t>(next);
    KXObjidCopy(&vb->oid, ctx->regOid);
    KXObjidAppend(&vb->oid, &index, 1);
    if (!m_this->GetTableVar(vb, ColumnOf(ctx), index, **(m_this->Begin() + (index - 1))))
        return EndOfView(vb);
    return 1;
}

}  // namespace tehostres
