// hrSWInstalledLastChange, hrSWInstalledLastUpdateTime and
// hrSWInstalledTable: the packages the rpm command lists or, where rpm is
// missing or lists none (a Debian host), the packages dpkg records as
// installed; refreshed at most every 60 s on access. Rows are ordered by
// "name version"; the index is a row's position in that order, so indexes
// move when packages come and go.
#include "groups.h"

#include <strings.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>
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

constexpr const char* kDpkgStatus = "/var/lib/dpkg/status";
constexpr const char* kDpkgInfo = "/var/lib/dpkg/info";

// Bounds on what one refresh reads of dpkg's status file: the status file
// of a large host is a few megabytes with lines of a few kilobytes
// (Description, Conffiles), and only short fields are used.
constexpr size_t kDpkgMaxFile = 64u << 20;
constexpr size_t kDpkgMaxLine = 1024;
constexpr size_t kDpkgMaxField = 255;

// Up to max bytes, the first a letter or digit, the others letters, digits
// or one of extra.
bool AllOf(const std::string& text, size_t max, const char* extra)
{
    if (text.empty() || text.size() > max || !isalnum(static_cast<unsigned char>(text[0])))
        return false;
    // a NUL byte is no character of extra, though strchr matches the terminator
    for (char c : text)
        if (!isalnum(static_cast<unsigned char>(c)) && (c == '\0' || !strchr(extra, c)))
            return false;
    return true;
}

// One stanza of the status file, its fields as they are read.
struct DpkgStanza {
    std::string package, version, status, arch, multiArch;
    bool any = false;
};

class DpkgStatusParser {
public:
    DpkgStatusParser(const std::string& infoDir, std::vector<InstalledPackage>* out) : m_info(infoDir), m_out(out) {}

    void Line(const std::string& line)
    {
        if (line.empty() || line == "\r") {
            End();
            return;
        }
        if (line[0] == ' ' || line[0] == '\t')
            return;   // a continuation of a long field
        size_t colon = line.find(':');
        if (colon == std::string::npos)
            return;
        const std::string field = line.substr(0, colon);
        size_t b = line.find_first_not_of(" \t", colon + 1), e = line.find_last_not_of(" \t\r");
        const std::string value = b == std::string::npos || e < b ? std::string() : line.substr(b, e - b + 1);
        m_stanza.any = true;
        if (strcasecmp(field.c_str(), "Package") == 0)
            m_stanza.package = value;
        else if (strcasecmp(field.c_str(), "Version") == 0)
            m_stanza.version = value;
        else if (strcasecmp(field.c_str(), "Status") == 0)
            m_stanza.status = value;
        else if (strcasecmp(field.c_str(), "Architecture") == 0)
            m_stanza.arch = value;
        else if (strcasecmp(field.c_str(), "Multi-Arch") == 0)
            m_stanza.multiArch = value;
    }

    // The end of a stanza: a blank line or the end of the file.
    void End()
    {
        DpkgStanza st = std::move(m_stanza);
        m_stanza = DpkgStanza();
        if (!st.any)
            return;
        // "want flag status": only the third word says what is on disk
        char want[32] = "", flag[32] = "", status[32] = "", more[2] = "";
        if (sscanf(st.status.c_str(), "%31s %31s %31s %1s", want, flag, status, more) != 3 ||
            strcmp(status, "installed") != 0)
            return;
        // the name goes into a file name below: only what dpkg itself allows
        if (!AllOf(st.package, kDpkgMaxField, "+-.") || !AllOf(st.version, kDpkgMaxField, ".+~:-_"))
            return;
        const bool archValid = AllOf(st.arch, 64, "-");
        std::string name = st.package;
        if (archValid && strcasecmp(st.multiArch.c_str(), "same") == 0)
            name += ":" + st.arch;
        InstalledPackage p;
        p.name = name + " " + st.version;
        p.installTime = ListTime(name);
        if (p.installTime < 0 && name != st.package)
            p.installTime = ListTime(st.package);
        else if (p.installTime < 0 && archValid)
            p.installTime = ListTime(st.package + ":" + st.arch);
        m_out->push_back(std::move(p));
    }

private:
    long ListTime(const std::string& name) const
    {
        struct stat sb {};
        if (stat((m_info + "/" + name + ".list").c_str(), &sb) != 0)
            return -1;
        return static_cast<long>(sb.st_mtime);
    }

    std::string m_info;
    std::vector<InstalledPackage>* m_out;
    DpkgStanza m_stanza;
};

}  // namespace

bool ReadDpkgStatus(const std::string& statusPath, const std::string& infoDir, std::vector<InstalledPackage>* out)
{
    out->clear();
    FILE* f = fopen(statusPath.c_str(), "re");
    if (!f)
        return false;
    DpkgStatusParser parser(infoDir, out);
    std::string line;
    bool cut = false;   // the rest of an over-long line is skipped
    char buf[65536];
    size_t total = 0, n;
    while (total < kDpkgMaxFile && (n = fread(buf, 1, sizeof buf, f)) > 0) {
        total += n;
        for (size_t i = 0; i < n;) {
            const char* nl = static_cast<const char*>(memchr(buf + i, '\n', n - i));
            const size_t end = nl ? static_cast<size_t>(nl - buf) : n;
            if (!cut) {
                const size_t take = std::min(end - i, kDpkgMaxLine - line.size());
                line.append(buf + i, take);
                cut = line.size() >= kDpkgMaxLine && take < end - i;
            }
            if (!nl)
                break;
            parser.Line(line);
            line.clear();
            cut = false;
            i = end + 1;
        }
    }
    fclose(f);
    // the last stanza needs no blank line after it; a line cut by the end of
    // the file counts as read
    if (!line.empty())
        parser.Line(line);
    parser.End();
    return true;
}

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
    // Where dpkg keeps its records the table is filled from them: the
    // messages about rpm would tell of a table that is not disabled.
    const bool dpkg = access(HostPath(kDpkgStatus).c_str(), R_OK) == 0;
    if (started && RpmVersionUsable(out, version, &count)) {
        m_disabled = false;
    } else if (dpkg) {
        KXLog(5, "hostres: hrSWInstalledTable lists the packages dpkg records as installed");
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
    std::vector<InstalledPackage> packages;
    bool listed = false;
    if (!m_disabled) {
        std::string listing;
        listed = RunCommand(RpmProgram + " -q -a --qf \"%{NAME} %{VERSION} %{INSTALLTIME}\\n\" 2>/dev/null", &listing);
        for (const std::string& line : SplitLines(listing)) {
            InstalledPackage p;
            if (ParseRpmLine(line, &p.name, &p.installTime))
                packages.push_back(std::move(p));
        }
    }
    // rpm first; dpkg's records where rpm is missing or knows no package
    if (packages.empty()) {
        std::vector<InstalledPackage> dpkg;
        if (ReadDpkgStatus(HostPath(kDpkgStatus), HostPath(kDpkgInfo), &dpkg)) {
            packages = std::move(dpkg);
            listed = true;
        }
    }
    if (!listed && m_disabled) {
        // nothing to list from: the table stays empty, the update time moves
        m_lastRefresh = now ? now : 1;
        m_lastUpdate = now;
        return;
    }
    Refresh(listed ? &packages : nullptr, now);
}

void CHrSWInst::Refresh(const std::vector<InstalledPackage>* packages, uint32_t now)
{
    // 0 means "never refreshed"; a refresh at uptime 0 counts as 1
    const uint32_t stamp = now ? now : 1;
    m_lastRefresh = stamp;
    m_lastUpdate = now;
    if (!packages) {
        Empty();
        m_lastChange = now;
        return;
    }
    for (const InstalledPackage& p : *packages) {
        auto row = std::make_unique<HRSWINSTALLED_ENTRY_T>();
        row->hrSWInstalledName = p.name;
        LocalDateAndTime(p.installTime, row->hrSWInstalledDate);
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
